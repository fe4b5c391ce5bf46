/*
 * Brings up a small renderer on a given function table, draws a turning cube into a 64 x 64 image
 * and hands back the pixels of every frame. VkCubeScene holds the Vulkan objects: its constructor
 * creates them and submits the uploads, and drawFrame then works strictly one frame at a time,
 * ending with a fence wait and a read. Any error lands in one sticky string that makes later steps
 * return early, so callers check failure() instead of catching anything. Each object made from the
 * device adds its own destroy call to a list that the destructor walks backwards. runVkCubeScene
 * drives this for a set number of frames and calls the test's hooks.
 */
#pragma once

// A textured, depth-tested cube written once against a VulkanDispatch-shaped table, run the same
// way on the host's driver directly and through a guest's encoder and the decoder: a render pass
// and framebuffer (or dynamic rendering with extended dynamic state), a graphics pipeline,
// vertex and index buffers, a uniform transform, a sampled checker texture and a depth
// attachment; several frames, each submitted behind the previous one's semaphore, waited for
// with a fence and copied out into a host-visible buffer. Every upload travels inside command
// buffers (vkCmdUpdateBuffer), so the scene needs no writes through mapped memory; the frames'
// pixels are read through a hook, by default by mapping the read-back memory.

#include <vulkan/vulkan_core.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"

namespace nimbrel::testing {

inline constexpr uint32_t kCubeExtent = 64;
// Texels on a side, so the checker takes 8 x 8 x 4 = 256 bytes.
inline constexpr uint32_t kCubeTextureExtent = 8;
// 64 x 64 pixels of 4 bytes: 16384 bytes, the size of the read-back buffer and of every frame
// returned.
inline constexpr VkDeviceSize kCubeFrameBytes = kCubeExtent * kCubeExtent * 4;

// The scene copies this struct, but the shader code only by pointer, so the code must stay alive
// until the scene's constructor returns. Both shaders are required: a null pointer or a zero size
// fails the bring-up. The sizes are in bytes, not in 32-bit words.
struct VkCubeOptions {
    uint32_t frames = 3;
    // Dynamic rendering, the extended dynamic state (cull mode, front face, topology, depth
    // test and compare, viewport and scissor counts) and vkCmdBindVertexBuffers2EXT, in place
    // of the render pass, the framebuffer and the pipeline's fixed state.
    bool dynamic = false;
    const uint32_t* vertexCode = nullptr;
    size_t vertexBytes = 0;
    const uint32_t* fragmentCode = nullptr;
    size_t fragmentBytes = 0;
    // Reads `size` bytes of `memory` (host visible) into `out`; null: map, invalidate, copy.
    std::function<bool(VkDevice device, VkDeviceMemory memory, VkDeviceSize size, void* out)>
        readMemory;
    // Records more commands at the end of every frame's command buffer, before its end.
    std::function<void(VkCommandBuffer commandBuffer)> beforeEnd;
    // Called by runVkCubeScene after the last frame, while every object still lives.
    std::function<void()> beforeTearDown;
    // Called by runVkCubeScene once each frame but the last is read back, with the queue idle
    // and no fence or semaphore signalled (a snapshot point). The scene then does again what a
    // snapshot load does not keep: the descriptor writes and the uploads into memory and image,
    // every command buffer recorded anew; the next frame waits for those uploads.
    std::function<void(uint32_t frame)> betweenFrames;
};

struct VkCubeSeen {
    // "" when every step succeeded, else the first step that did not.
    std::string failure;
    // Each frame's colour attachment, RGBA8, row after row.
    std::vector<std::vector<uint8_t>> frames;
};

namespace cube_detail {

// Eight floats, 32 bytes, with the members at offsets 0, 12 and 20. The layout is copied into the
// vertex buffer as it stands, and the pipeline's attributes take their offsets from it.
struct Vertex {
    float position[3];
    float uv[2];
    float shade[3];
};

// Four corners for each of six faces, 24 vertices. Corners are not shared between faces, because
// each face needs its own texture coordinates and shade.
inline std::vector<Vertex> vertices() {
    // Each face: its normal axis, the sign, and a shade of its own.
    struct Face {
        int axis;
        float sign;
        float shade[3];
    } faces[6] = {
        {0, 1, {1.f, .35f, .35f}}, {0, -1, {.35f, 1.f, .35f}}, {1, 1, {.35f, .35f, 1.f}},
        {1, -1, {1.f, 1.f, .35f}}, {2, 1, {1.f, .35f, 1.f}},   {2, -1, {.35f, 1.f, 1.f}},
    };
    // In order around the square, which the index pattern 0, 1, 2, 2, 3, 0 relies on to cover it
    // with two triangles.
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    std::vector<Vertex> out;
    for (const Face& f : faces) {
        // The two axes in the face's plane, taken cyclically: for axis 2, u is 0 and v is 1.
        const int u = (f.axis + 1) % 3, v = (f.axis + 2) % 3;
        for (const auto& c : corners) {
            Vertex x{};
            x.position[f.axis] = f.sign * .5f;
            x.position[u] = c[0] * .5f;
            // Multiplying by the sign mirrors the corners on negative faces, so that opposite
            // faces wind the same way when seen from outside. For the face {0, -1} and the corner
            // {1, -1} the position becomes (-.5, .5, .5), with uv (1, 0).
            x.position[v] = c[1] * .5f * f.sign;
            x.uv[0] = (c[0] + 1) * .5f;
            x.uv[1] = (c[1] + 1) * .5f;
            std::memcpy(x.shade, f.shade, sizeof(x.shade));
            out.push_back(x);
        }
    }
    return out;
}

// Six indices a face, 36 in all, offset by four vertices per face: face 2 gives 8, 9, 10, 10, 11,
// 8. The largest value is 23, well within 16 bits.
inline std::vector<uint16_t> indices() {
    std::vector<uint16_t> out;
    for (uint16_t f = 0; f < 6; ++f) {
        const uint16_t b = static_cast<uint16_t>(f * 4);
        for (uint16_t i : {0, 1, 2, 2, 3, 0}) out.push_back(static_cast<uint16_t>(b + i));
    }
    return out;
}

// Two texels of the checker per texture row pair: black and white squares.
inline std::vector<uint8_t> checker() {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < kCubeTextureExtent; ++y) {
        for (uint32_t x = 0; x < kCubeTextureExtent; ++x) {
            // Halving the coordinates makes the squares two texels wide. At (2, 0) the sum is 1,
            // odd, so 255; at (2, 2) it is 2, even, so 40.
            const uint8_t v = ((x / 2 + y / 2) & 1) ? 255 : 40;
            out.insert(out.end(), {v, v, v, 255});
        }
    }
    return out;
}

using Mat = std::array<float, 16>;   // row after row

// The plain matrix product a * b, with element (r, c) at r * 4 + c. Applied to a column vector, b
// acts first.
inline Mat mul(const Mat& a, const Mat& b) {
    Mat m{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[r * 4 + k] * b[k * 4 + c];
            m[r * 4 + c] = s;
        }
    }
    return m;
}

// The frame's transform: the cube turned about two axes, pushed back, in perspective (clip
// space y down, depth 0..1).
inline Mat transform(uint32_t frame) {
    // The first angle grows by .4 radians a frame: .5 for frame 0, .9 for frame 1, 1.3 for frame
    // 2. The second is fixed. Nothing else depends on the frame, so the same number gives the same
    // picture on each run.
    const float a = .5f + .4f * static_cast<float>(frame), b = .6f;
    const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    const Mat yaw = {ca, 0, sa, 0, 0, 1, 0, 0, -sa, 0, ca, 0, 0, 0, 0, 1};
    const Mat pitch = {1, 0, 0, 0, 0, cb, -sb, 0, 0, sb, cb, 0, 0, 0, 0, 1};
    // Moves the cube 2.2 units down the negative z axis. Its corners lie about .87 from its
    // centre, so it stays between the near and far planes.
    const Mat back = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -2.2f, 0, 0, 0, 1};
    // The near plane is n and the far plane z. Half the field of view is .5 radians, so f is about
    // 1.83.
    const float f = 1.f / std::tan(.5f), n = .1f, z = 10.f;
    // The last row puts -z of the view position into w. A point at distance n then gets depth 0,
    // and one at distance z gets clip z = z and w = z, hence depth 1. The minus before f turns y
    // downwards, as Vulkan's clip space has it.
    const Mat proj = {f, 0, 0, 0, 0, -f, 0, 0, 0, 0, z / (n - z), n * z / (n - z), 0, 0, -1, 0};
    // Read from the right: yaw, then pitch, then the push back, then the projection. Another order
    // would turn the cube about the camera instead of about its own centre.
    return mul(proj, mul(back, mul(pitch, yaw)));
}

// Takes the lowest index that passes both tests. With allowed 0b110, type 0 is never looked at for
// its flags; with flags 0, the first allowed type is enough. Callers must check for UINT32_MAX
// before they allocate.
inline uint32_t memoryType(const VkPhysicalDeviceMemoryProperties& props, uint32_t allowed,
                           VkMemoryPropertyFlags flags) {
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) return i;
    }
    return UINT32_MAX;
}

}  // namespace cube_detail

// The scene in its three steps: the constructor brings it up (instance, device, every object,
// the uploads submitted), drawFrame records, submits, waits for and reads back one frame, the
// destructor tears it down. A failed step is kept (failure()) and every later step is skipped.
class VkCubeScene {
public:
    // Keeps a reference to the function table, which must outlive the scene since the destructor
    // still calls through it. Errors do not leave the constructor as exceptions of its own: look
    // at failure() afterwards.
    VkCubeScene(const zandle_vk::VulkanDispatch& vulkan, const VkCubeOptions& sceneOptions)
        : vk(vulkan), options(sceneOptions) {
        bringUp();
    }
    ~VkCubeScene() {
        if (device) {
            // The uploads are submitted without a fence, so if no frame followed them they may
            // still be running; nothing may be destroyed before the queue is idle.
            vk.vkDeviceWaitIdle(device);
            // Last made, first destroyed: views go before their images, and the pipeline before
            // its layout. The device outlives all of these, and the instance outlives the device.
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
            vk.vkDestroyDevice(device, nullptr);
        }
        if (instance) vk.vkDestroyInstance(instance, nullptr);
    }
    VkCubeScene(const VkCubeScene&) = delete;
    VkCubeScene& operator=(const VkCubeScene&) = delete;

    // "" while every step succeeded, else the first step that did not.
    const std::string& failure() const { return mFailure; }
    // The scene's device (null before it is made), and the first of its memory types that
    // `allowed` names and that has every one of `flags` (UINT32_MAX: none).
    VkDevice deviceHandle() const { return device; }
    uint32_t memoryTypeOf(uint32_t allowed, VkMemoryPropertyFlags flags) const {
        return cube_detail::memoryType(memoryProps, allowed, flags);
    }

    // Frame `frame` (the cube turned by its number) behind the previous one's semaphore (the
    // uploads' for the first), waited for with the fence and read back into `out`
    // (kCubeFrameBytes, RGBA8). The last frame signals nothing.
    bool drawFrame(uint32_t frame, bool last, std::vector<uint8_t>* out) {
        using namespace cube_detail;
        // After any failure some handles may be null, so nothing is recorded any more.
        if (!mFailure.empty()) return false;
        // commands[1] belongs to the frames and commands[0] to the uploads. Reusing it every frame
        // is possible because each frame is waited for before drawFrame returns true.
        VkCommandBuffer cb = commands[1];
        if (!begin(cb)) return false;
        const Mat mvp = transform(frame);
        // Has to come before rendering begins, as vkCmdUpdateBuffer is not allowed inside a render
        // pass. The 64 bytes go out row after row, so the vertex shader must take the matrix in
        // that order.
        vk.vkCmdUpdateBuffer(cb, uniform, 0, sizeof(Mat), mvp.data());
        // Without this the vertex shader could read the uniform before the new matrix has arrived.
        memoryBarrier(cb, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_UNIFORM_READ_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT);
        // The indices match the attachments: 0 is colour, 1 is depth. Depth starts at 1, the far
        // end, so that the LESS test lets the first fragment through.
        VkClearValue clears[2] = {};
        clears[0].color = {{.1f, .1f, .2f, 1.f}};
        clears[1].depthStencil = {1.f, 0};
        if (options.dynamic) {
            // Dynamic rendering changes no layouts by itself, so both images are moved by hand.
            // Starting from UNDEFINED drops the old pixels, which is fine since the attachment is
            // cleared. The source stage is TRANSFER because the copy at the end of the previous
            // frame was the last use of this image.
            imageBarrier(cb, color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
            // The depth image also starts from UNDEFINED each frame; its old contents are never
            // loaded.
            imageBarrier(cb, depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, 0,
                         VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                             VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                         VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                             VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                         VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                             VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT);
            VkRenderingAttachmentInfoKHR colorAttachment{};
            colorAttachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO_KHR;
            colorAttachment.imageView = colorView;
            colorAttachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            colorAttachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            colorAttachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            colorAttachment.clearValue = clears[0];
            // Copied to take over the structure type and the clear on load; what differs for depth
            // is overwritten below.
            VkRenderingAttachmentInfoKHR depthAttachment = colorAttachment;
            depthAttachment.imageView = depthView;
            depthAttachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            // Nobody reads the depth after the frame, so it need not be stored.
            depthAttachment.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            depthAttachment.clearValue = clears[1];
            VkRenderingInfoKHR rendering{};
            rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO_KHR;
            rendering.renderArea = scissor;
            rendering.layerCount = 1;
            rendering.colorAttachmentCount = 1;
            rendering.pColorAttachments = &colorAttachment;
            rendering.pDepthAttachment = &depthAttachment;
            // The cmd pointers are non-null here: with options.dynamic, a missing one made the
            // bring-up fail, and drawFrame returned at its first check.
            cmdBeginRendering(cb, &rendering);
            // The pipeline declares all of these as dynamic, so each must be set before the draw.
            // The values are the same as those in the fixed-state pipeline, which keeps the two
            // modes comparable.
            cmdSetCullMode(cb, VK_CULL_MODE_NONE);
            cmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
            cmdSetTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
            cmdSetDepthTest(cb, VK_TRUE);
            cmdSetDepthWrite(cb, VK_TRUE);
            cmdSetDepthCompare(cb, VK_COMPARE_OP_LESS);
            // The count travels with the call, since the dynamic pipeline is created with zero
            // viewports and scissors.
            cmdSetViewports(cb, 1, &viewport);
            cmdSetScissors(cb, 1, &scissor);
        } else {
            // Here the render pass does the layout changes: from UNDEFINED on entry to its final
            // layouts at the end, so this branch needs no image barriers.
            VkRenderPassBeginInfo info{};
            info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            info.renderPass = renderPass;
            info.framebuffer = framebuffer;
            info.renderArea = scissor;
            info.clearValueCount = 2;
            info.pClearValues = clears;
            vk.vkCmdBeginRenderPass(cb, &info, VK_SUBPASS_CONTENTS_INLINE);
        }
        vk.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vk.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0, 1, &set,
                                   0, nullptr);
        const VkDeviceSize zero = 0;
        if (options.dynamic) {
            // The stride is dynamic state in this mode and must be given with the buffer; the size
            // covers the whole vertex array.
            const VkDeviceSize size = vertexBytes, stride = sizeof(Vertex);
            cmdBindVertexBuffers2(cb, 0, 1, &vertexBuffer, &zero, &size, &stride);
        } else {
            vk.vkCmdBindVertexBuffers(cb, 0, 1, &vertexBuffer, &zero);
        }
        vk.vkCmdBindIndexBuffer(cb, indexBuffer, 0, VK_INDEX_TYPE_UINT16);
        vk.vkCmdDrawIndexed(cb, indexCount, 1, 0, 0, 0);
        if (options.dynamic) {
            cmdEndRendering(cb);
            // Brings the colour image to the layout the copy below expects, which the other branch
            // gets from the render pass's finalLayout.
            imageBarrier(cb, color, VK_IMAGE_ASPECT_COLOR_BIT,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
        } else {
            vk.vkCmdEndRenderPass(cb);
        }
        // bufferRowLength and bufferImageHeight stay 0, which means tightly packed rows: 64 x 4 =
        // 256 bytes each, with no padding to strip later.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {kCubeExtent, kCubeExtent, 1};
        vk.vkCmdCopyImageToBuffer(cb, color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readBack, 1,
                                  &region);
        // Makes the copied bytes available to the host; waiting for the fence would not do that by
        // itself.
        memoryBarrier(cb, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT);
        // Called outside rendering and after the copy, so commands that are not allowed inside a
        // render pass can be added, and drawing to the colour image here would not reach this
        // frame's pixels.
        if (options.beforeEnd) options.beforeEnd(cb);
        if (!step("vkEndCommandBuffer", vk.vkEndCommandBuffer(cb))) return false;

        // Each frame waits for the one before it (the uploads for the first, or for a frame
        // after the uploads were made again) on the GPU, and for the last frame nothing waits:
        // it signals nothing.
        const VkSemaphore waitFor =
            frame == 0 || mUploadsRedone ? uploaded : frameDone[(frame - 1) % 2];
        // Cleared as soon as it is used, because this submit takes the signal of `uploaded` and
        // the next frame must wait for this one instead.
        mUploadsRedone = false;
        // Two semaphores take turns. Frame 3 waits for frameDone[0], which frame 2 signalled, and
        // signals frameDone[1], so a frame never waits for and signals the same one.
        const VkSemaphore signal = frameDone[frame % 2];
        // Blocks all stages of this frame until the wait is met, including the transfer at its
        // start that overwrites the uniform.
        const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &waitFor;
        submit.pWaitDstStageMask = &waitStage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        // With a count of 0 the pointer below is ignored. A signal that no one waits for would
        // leave the semaphore signalled.
        submit.signalSemaphoreCount = last ? 0 : 1;
        submit.pSignalSemaphores = &signal;
        // One fence serves every frame: it is waited for and reset here, so it is unsignalled
        // again for the next submit. The wait has no time limit, so work that never finishes makes
        // this call hang.
        if (!step("vkQueueSubmit", vk.vkQueueSubmit(queue, 1, &submit, fence)) ||
            !step("vkWaitForFences", vk.vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX)) ||
            !step("vkResetFences", vk.vkResetFences(device, 1, &fence))) {
            return false;
        }
        // The pixels are gathered in a local vector, so on failure `out` is left as it was.
        std::vector<uint8_t> pixels(kCubeFrameBytes);
        bool read = false;
        if (options.readMemory) {
            read = options.readMemory(device, readBackMemory, kCubeFrameBytes, pixels.data());
        } else {
            void* mapped = nullptr;
            if (step("vkMapMemory",
                     vk.vkMapMemory(device, readBackMemory, 0, VK_WHOLE_SIZE, 0, &mapped))) {
                // The memory type was chosen for being host visible, which does not promise
                // coherence, so the range is invalidated before the copy. VK_WHOLE_SIZE avoids
                // having to round the size to the device's atom size.
                VkMappedMemoryRange range{};
                range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
                range.memory = readBackMemory;
                range.size = VK_WHOLE_SIZE;
                read = step("vkInvalidateMappedMemoryRanges",
                            vk.vkInvalidateMappedMemoryRanges(device, 1, &range));
                if (read) std::memcpy(pixels.data(), mapped, pixels.size());
                // Done whether or not the invalidate worked, so the memory is not left mapped for
                // the next frame.
                vk.vkUnmapMemory(device, readBackMemory);
            }
        }
        if (!read) {
            // Takes effect only if nothing was recorded before; a failed vkMapMemory keeps its own
            // message.
            fail("the frame could not be read back");
            return false;
        }
        *out = std::move(pixels);
        return true;
    }

    // Writes the set and makes the uploads again, the next frame waiting for them; for after a
    // frame that signalled nothing.
    void redoUploads() {
        // The previous frame must have been drawn with `last` set and must have finished: the set
        // may not be written while in use, and `uploaded` is signalled again here, so its earlier
        // signal must already have been taken by a frame. Calling this twice with no frame between
        // would break that.
        writeSet();
        upload();
        mUploadsRedone = true;
    }

private:
    // Returns whether the whole scene is still without failure, not just this call: after an
    // earlier error even a VK_SUCCESS yields false. Just the first failure is kept.
    bool step(const char* name, VkResult r) {
        if (r != VK_SUCCESS && mFailure.empty()) {
            mFailure = std::string(name) + ": " + std::to_string(static_cast<int>(r));
        }
        return mFailure.empty();
    }
    // Always returns false, so a bool function or lambda can end with it in one line.
    bool fail(const char* why) {
        if (mFailure.empty()) mFailure = why;
        return false;
    }
    bool begin(VkCommandBuffer cb) {
        VkCommandBufferBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        // Each recording is submitted once and then made anew. Beginning a buffer that was
        // recorded before resets it, which the command pool's flags must allow.
        info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        return step("vkBeginCommandBuffer", vk.vkBeginCommandBuffer(cb, &info));
    }
    void imageBarrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect,
                      VkImageLayout from, VkImageLayout to, VkAccessFlags srcAccess,
                      VkAccessFlags dstAccess, VkPipelineStageFlags srcStage,
                      VkPipelineStageFlags dstStage) {
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = srcAccess;
        b.dstAccessMask = dstAccess;
        b.oldLayout = from;
        b.newLayout = to;
        // No change of queue ownership: a single queue does all the work.
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        // One mip level and one layer, which is all that any image of this scene has.
        b.subresourceRange = {aspect, 0, 1, 0, 1};
        vk.vkCmdPipelineBarrier(cb, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &b);
    }
    // A global barrier, not tied to one buffer; the buffers here need no layout, so access and
    // stage masks are enough.
    void memoryBarrier(VkCommandBuffer cb, VkAccessFlags srcAccess, VkAccessFlags dstAccess,
                       VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage) {
        VkMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        b.srcAccessMask = srcAccess;
        b.dstAccessMask = dstAccess;
        vk.vkCmdPipelineBarrier(cb, srcStage, dstStage, 0, 1, &b, 0, nullptr, 0, nullptr);
    }


    // Creates everything in order of dependence. After the device exists, an error no longer
    // returns at once: it is recorded, and each later block tests mFailure and skips itself.
    void bringUp() {
        using namespace cube_detail;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "cube";
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo instanceInfo{};
        instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        instanceInfo.pApplicationInfo = &app;
        if (!step("vkCreateInstance", vk.vkCreateInstance(&instanceInfo, nullptr, &instance))) return;
        // Asks for one device only. If the system has more, the call returns VK_INCOMPLETE with
        // the first one filled in, and that counts as success below.
        uint32_t count = 1;
        VkPhysicalDevice physical = VK_NULL_HANDLE;
        const VkResult enumerated = vk.vkEnumeratePhysicalDevices(instance, &count, &physical);
        if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || !physical) {
            fail("no physical device");
            return;
        }
        vk.vkGetPhysicalDeviceMemoryProperties(physical, &memoryProps);

        const float priority = 1.f;
        VkDeviceQueueCreateInfo queueInfo{};
        queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        // queueFamilyIndex stays 0, and so does the command pool's further down; the two have to
        // agree.
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        // The first two are the ones the scene uses. The other four are there because dynamic
        // rendering depends on depth-stencil resolve, which depends on render pass 2, which in
        // turn depends on multiview and maintenance 2.
        const char* const dynamicExtensions[] = {VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME,
                                                 VK_EXT_EXTENDED_DYNAMIC_STATE_EXTENSION_NAME,
                                                 VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME,
                                                 VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME,
                                                 VK_KHR_MULTIVIEW_EXTENSION_NAME,
                                                 VK_KHR_MAINTENANCE_2_EXTENSION_NAME};
        VkPhysicalDeviceExtendedDynamicStateFeaturesEXT dynamicState{};
        dynamicState.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT;
        dynamicState.extendedDynamicState = VK_TRUE;
        VkPhysicalDeviceDynamicRenderingFeaturesKHR dynamicRendering{};
        dynamicRendering.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES_KHR;
        // Both feature structs hang on one chain, and it reaches the device only through
        // deviceInfo.pNext in dynamic mode. An extension that is enabled without its feature bit
        // may not be used.
        dynamicRendering.pNext = &dynamicState;
        dynamicRendering.dynamicRendering = VK_TRUE;
        VkDeviceCreateInfo deviceInfo{};
        deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        if (options.dynamic) {
            deviceInfo.pNext = &dynamicRendering;
            // Must equal the length of dynamicExtensions.
            deviceInfo.enabledExtensionCount = 6;
            deviceInfo.ppEnabledExtensionNames = dynamicExtensions;
        }
        if (!step("vkCreateDevice", vk.vkCreateDevice(physical, &deviceInfo, nullptr, &device))) {
            // The destructor tests `device`, so it must be null when creation failed.
            device = VK_NULL_HANDLE;
            return;
        }
        vk.vkGetDeviceQueue(device, 0, 0, &queue);
        // No return here: the recorded failure is enough to make the blocks below skip themselves.
        if (!queue) fail("vkGetDeviceQueue: no queue");
        // The extensions' commands: the table's own, else the device's (a loader's global table
        // holds core commands only).
        auto deviceEntry = [&](auto member, const char* name) {
            // Takes a pointer to member, so one generic lambda serves all of the function types,
            // and decltype gives the right cast for each.
            auto entry = vk.*member;
            if (!entry && vk.vkGetDeviceProcAddr) {
                entry = reinterpret_cast<decltype(entry)>(vk.vkGetDeviceProcAddr(device, name));
            }
            // Without dynamic mode a missing entry is no error, since drawFrame does not call it
            // then. The message is the name of the missing command.
            if (!entry && options.dynamic) fail(name);
            return entry;
        };
        using D = zandle_vk::VulkanDispatch;
        cmdBeginRendering = deviceEntry(&D::vkCmdBeginRenderingKHR, "vkCmdBeginRenderingKHR");
        cmdEndRendering = deviceEntry(&D::vkCmdEndRenderingKHR, "vkCmdEndRenderingKHR");
        cmdSetCullMode = deviceEntry(&D::vkCmdSetCullModeEXT, "vkCmdSetCullModeEXT");
        cmdSetFrontFace = deviceEntry(&D::vkCmdSetFrontFaceEXT, "vkCmdSetFrontFaceEXT");
        cmdSetTopology =
            deviceEntry(&D::vkCmdSetPrimitiveTopologyEXT, "vkCmdSetPrimitiveTopologyEXT");
        cmdSetDepthTest =
            deviceEntry(&D::vkCmdSetDepthTestEnableEXT, "vkCmdSetDepthTestEnableEXT");
        cmdSetDepthWrite =
            deviceEntry(&D::vkCmdSetDepthWriteEnableEXT, "vkCmdSetDepthWriteEnableEXT");
        cmdSetDepthCompare =
            deviceEntry(&D::vkCmdSetDepthCompareOpEXT, "vkCmdSetDepthCompareOpEXT");
        cmdSetViewports =
            deviceEntry(&D::vkCmdSetViewportWithCountEXT, "vkCmdSetViewportWithCountEXT");
        cmdSetScissors =
            deviceEntry(&D::vkCmdSetScissorWithCountEXT, "vkCmdSetScissorWithCountEXT");
        cmdBindVertexBuffers2 =
            deviceEntry(&D::vkCmdBindVertexBuffers2EXT, "vkCmdBindVertexBuffers2EXT");

        // What is made is destroyed at the end in reverse order, whether or not the scene got far.
        auto later = [this](std::function<void()> f) { undo.push_back(std::move(f)); };

        // Finds a type and allocates, but does not bind; makeBuffer and makeImage do that
        // themselves with the memory returned.
        auto bindMemory = [&](const VkMemoryRequirements& req, VkMemoryPropertyFlags flags,
                              VkDeviceMemory* memory) {
            VkMemoryAllocateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            info.allocationSize = req.size;
            info.memoryTypeIndex = memoryType(memoryProps, req.memoryTypeBits, flags);
            if (info.memoryTypeIndex == UINT32_MAX) return fail("no memory type");
            if (!step("vkAllocateMemory", vk.vkAllocateMemory(device, &info, nullptr, memory))) return false;
            // Captures the handle by value: `memory` may point to a local of the caller that is
            // long gone when the undo list runs.
            later([this, m = *memory] { vk.vkFreeMemory(device, m, nullptr); });
            return true;
        };
        // Callers below ignore the result, because mFailure carries it: once one buffer fails, the
        // rest return at the first line.
        auto makeBuffer = [&](VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags flags,
                              VkBuffer* buffer, VkDeviceMemory* memory) {
            if (!mFailure.empty()) return false;
            VkBufferCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
            info.size = size;
            info.usage = usage;
            if (!step("vkCreateBuffer", vk.vkCreateBuffer(device, &info, nullptr, buffer))) return false;
            // Registered right after creation and before the memory, so the buffer is destroyed
            // even when the allocation or the bind fails.
            later([this, b = *buffer] { vk.vkDestroyBuffer(device, b, nullptr); });
            VkMemoryRequirements req{};
            vk.vkGetBufferMemoryRequirements(device, *buffer, &req);
            return bindMemory(req, flags, memory) &&
                   step("vkBindBufferMemory", vk.vkBindBufferMemory(device, *buffer, *memory, 0));
        };
        auto makeImage = [&](VkFormat format, uint32_t extent, VkImageUsageFlags usage,
                             VkImageAspectFlags aspect, VkImage* image, VkImageView* view) {
            if (!mFailure.empty()) return false;
            VkImageCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = format;
            info.extent = {extent, extent, 1};
            info.mipLevels = 1;
            info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            info.tiling = VK_IMAGE_TILING_OPTIMAL;
            info.usage = usage;
            if (!step("vkCreateImage", vk.vkCreateImage(device, &info, nullptr, image))) return false;
            later([this, i = *image] { vk.vkDestroyImage(device, i, nullptr); });
            VkMemoryRequirements req{};
            vk.vkGetImageMemoryRequirements(device, *image, &req);
            // Kept just in the undo entry that bindMemory adds; the scene never touches image
            // memory directly.
            VkDeviceMemory memory = VK_NULL_HANDLE;
            // Flags 0 accept any type the image allows, as the image is filled and read through
            // commands, not by mapping.
            if (!bindMemory(req, 0, &memory) ||
                !step("vkBindImageMemory", vk.vkBindImageMemory(device, *image, memory, 0))) {
                return false;
            }
            VkImageViewCreateInfo viewInfo{};
            viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            viewInfo.image = *image;
            viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
            viewInfo.format = format;
            viewInfo.subresourceRange = {aspect, 0, 1, 0, 1};
            if (!step("vkCreateImageView", vk.vkCreateImageView(device, &viewInfo, nullptr, view))) {
                return false;
            }
            later([this, v = *view] { vk.vkDestroyImageView(device, v, nullptr); });
            return true;
        };

        // Kept as members, not locals, since redoUploads records the same data a second time.
        vertexData = vertices();
        indexData = indices();
        texels = checker();
        // 24 vertices of 32 bytes make 768 bytes, and 36 indices of 2 bytes make 72.
        vertexBytes = vertexData.size() * sizeof(Vertex);
        indexBytes = indexData.size() * sizeof(uint16_t);
        indexCount = static_cast<uint32_t>(indexData.size());
        const VkFormat colorFormat = VK_FORMAT_R8G8B8A8_UNORM;
        const VkFormat depthFormat = VK_FORMAT_D32_SFLOAT;

        // Local handles: their memory is needed again only to be freed, which the undo list does.
        // readBackMemory is a member because each frame reads it.
        VkDeviceMemory vertexMemory = VK_NULL_HANDLE, indexMemory = VK_NULL_HANDLE;
        VkDeviceMemory uniformMemory = VK_NULL_HANDLE, stagingMemory = VK_NULL_HANDLE;
        const VkBufferUsageFlags dst = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        // The buffers filled by vkCmdUpdateBuffer need TRANSFER_DST, and they can live in any
        // memory type, since the host never maps them.
        makeBuffer(vertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | dst, 0, &vertexBuffer, &vertexMemory);
        makeBuffer(indexBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT | dst, 0, &indexBuffer, &indexMemory);
        makeBuffer(sizeof(Mat), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | dst, 0, &uniform, &uniformMemory);
        // Both source and destination: the texels are first written into it by a command and then
        // copied from it into the image.
        makeBuffer(texels.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT | dst, 0, &staging, &stagingMemory);
        // The one buffer that must be host visible, as its contents are read on the CPU.
        makeBuffer(kCubeFrameBytes, dst, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, &readBack,
                   &readBackMemory);
        makeImage(VK_FORMAT_R8G8B8A8_UNORM, kCubeTextureExtent,
                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                  &texture, &textureView);
        // TRANSFER_SRC is needed for the copy into the read-back buffer at the end of each frame.
        makeImage(colorFormat, kCubeExtent,
                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                  VK_IMAGE_ASPECT_COLOR_BIT, &color, &colorView);
        makeImage(depthFormat, kCubeExtent, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                  VK_IMAGE_ASPECT_DEPTH_BIT, &depth, &depthView);

        VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
        VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
        VkShaderModule vertexModule = VK_NULL_HANDLE, fragmentModule = VK_NULL_HANDLE;
        VkCommandPool commandPool = VK_NULL_HANDLE;

        if (mFailure.empty()) {
            VkSamplerCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
            // Nearest filtering without mip levels returns stored texels unblended, so the
            // checker's values stay 40 or 255 when sampled.
            info.magFilter = info.minFilter = VK_FILTER_NEAREST;
            info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
            info.addressModeU = info.addressModeV = info.addressModeW =
                VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            info.maxLod = 0.f;
            if (step("vkCreateSampler", vk.vkCreateSampler(device, &info, nullptr, &sampler))) {
                later([this, h = sampler] { vk.vkDestroySampler(device, h, nullptr); });
            }
        }
        if (mFailure.empty()) {
            // Binding 0 is the matrix for the vertex stage and binding 1 the texture for the
            // fragment stage. writeSet uses the same numbers and types, and the shaders must too.
            VkDescriptorSetLayoutBinding bindings[2] = {};
            bindings[0].binding = 0;
            bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            bindings[0].descriptorCount = 1;
            bindings[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
            bindings[1].binding = 1;
            bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            bindings[1].descriptorCount = 1;
            bindings[1].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
            VkDescriptorSetLayoutCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
            info.bindingCount = 2;
            info.pBindings = bindings;
            if (step("vkCreateDescriptorSetLayout",
                     vk.vkCreateDescriptorSetLayout(device, &info, nullptr, &setLayout))) {
                later([this, setLayout] {
                    vk.vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
                });
            }
        }
        if (mFailure.empty()) {
            // Just enough for the scene's single set, which is never freed on its own and goes
            // with the pool.
            VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                             {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
            VkDescriptorPoolCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            info.maxSets = 1;
            info.poolSizeCount = 2;
            info.pPoolSizes = sizes;
            if (step("vkCreateDescriptorPool",
                     vk.vkCreateDescriptorPool(device, &info, nullptr, &descriptorPool))) {
                later([this, descriptorPool] {
                    vk.vkDestroyDescriptorPool(device, descriptorPool, nullptr);
                });
            }
        }
        if (mFailure.empty()) {
            VkDescriptorSetAllocateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            info.descriptorPool = descriptorPool;
            info.descriptorSetCount = 1;
            info.pSetLayouts = &setLayout;
            if (step("vkAllocateDescriptorSets", vk.vkAllocateDescriptorSets(device, &info, &set))) {
                // Possible only now: the uniform buffer, the sampler and the texture view already
                // exist. The image still has its initial layout, which is all right, as the layout
                // named in the set has to hold when the draw runs.
                writeSet();
            }
        }
        if (mFailure.empty()) {
            VkPipelineLayoutCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
            info.setLayoutCount = 1;
            info.pSetLayouts = &setLayout;
            if (step("vkCreatePipelineLayout",
                     vk.vkCreatePipelineLayout(device, &info, nullptr, &pipelineLayout))) {
                later([this, h = pipelineLayout] {
                    vk.vkDestroyPipelineLayout(device, h, nullptr);
                });
            }
        }
        // Dynamic rendering needs neither a render pass nor a framebuffer; both handles then stay
        // null.
        if (mFailure.empty() && !options.dynamic) {
            // initialLayout is left at zero, VK_IMAGE_LAYOUT_UNDEFINED, so the old contents are
            // dropped each time the pass begins, which fits the clear on load.
            VkAttachmentDescription attachments[2] = {};
            attachments[0].format = colorFormat;
            attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
            attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            // The layout the copy in drawFrame names as its source; the two must change together.
            attachments[0].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            // Depth takes over the sample count, the clear and the stencil settings, then replaces
            // what differs.
            attachments[1] = attachments[0];
            attachments[1].format = depthFormat;
            attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            VkAttachmentReference colorRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
            VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
            VkSubpassDescription subpass{};
            subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
            subpass.colorAttachmentCount = 1;
            subpass.pColorAttachments = &colorRef;
            subpass.pDepthStencilAttachment = &depthRef;
            VkRenderPassCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
            info.attachmentCount = 2;
            info.pAttachments = attachments;
            info.subpassCount = 1;
            info.pSubpasses = &subpass;
            if (step("vkCreateRenderPass", vk.vkCreateRenderPass(device, &info, nullptr, &renderPass))) {
                later([this, h = renderPass] { vk.vkDestroyRenderPass(device, h, nullptr); });
                // The order follows the attachment indices: colour 0, depth 1, the same as the
                // clear values in drawFrame.
                VkImageView views[2] = {colorView, depthView};
                VkFramebufferCreateInfo fb{};
                fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
                fb.renderPass = renderPass;
                fb.attachmentCount = 2;
                fb.pAttachments = views;
                fb.width = fb.height = kCubeExtent;
                fb.layers = 1;
                if (step("vkCreateFramebuffer", vk.vkCreateFramebuffer(device, &fb, nullptr, &framebuffer))) {
                    later([this, h = framebuffer] {
                        vk.vkDestroyFramebuffer(device, h, nullptr);
                    });
                }
            }
        }
        auto makeModule = [&](const uint32_t* code, size_t bytes, VkShaderModule* module) {
            if (!mFailure.empty()) return;
            // Caught here because the default options hold null pointers, which must not reach
            // vkCreateShaderModule.
            if (!code || !bytes) {
                fail("no shader code");
                return;
            }
            VkShaderModuleCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
            info.codeSize = bytes;
            info.pCode = code;
            if (step("vkCreateShaderModule", vk.vkCreateShaderModule(device, &info, nullptr, module))) {
                later([this, m = *module] { vk.vkDestroyShaderModule(device, m, nullptr); });
            }
        };
        makeModule(options.vertexCode, options.vertexBytes, &vertexModule);
        makeModule(options.fragmentCode, options.fragmentBytes, &fragmentModule);
        if (mFailure.empty()) {
            VkPipelineShaderStageCreateInfo stages[2] = {};
            for (VkPipelineShaderStageCreateInfo& s : stages) {
                s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
                s.pName = "main";
            }
            stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
            stages[0].module = vertexModule;
            stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
            stages[1].module = fragmentModule;
            VkVertexInputBindingDescription binding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
            // Locations 0, 1 and 2 are position, uv and shade, which the vertex shader's inputs
            // must match. Offsets come from the struct, so reordering its members needs no change
            // here.
            VkVertexInputAttributeDescription attributes[3] = {
                {0, 0, VK_FORMAT_R32G32B32_SFLOAT, offsetof(Vertex, position)},
                {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(Vertex, uv)},
                {2, 0, VK_FORMAT_R32G32B32_SFLOAT, offsetof(Vertex, shade)},
            };
            VkPipelineVertexInputStateCreateInfo input{};
            input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
            input.vertexBindingDescriptionCount = 1;
            input.pVertexBindingDescriptions = &binding;
            input.vertexAttributeDescriptionCount = 3;
            input.pVertexAttributeDescriptions = attributes;
            VkPipelineInputAssemblyStateCreateInfo assembly{};
            assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
            assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
            VkPipelineViewportStateCreateInfo viewportState{};
            viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
            viewportState.viewportCount = 1;
            viewportState.pViewports = &viewport;
            viewportState.scissorCount = 1;
            viewportState.pScissors = &scissor;
            VkPipelineRasterizationStateCreateInfo raster{};
            raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
            raster.polygonMode = VK_POLYGON_MODE_FILL;
            // Both sides are drawn, so the winding of the faces does not decide what is visible;
            // the depth test does.
            raster.cullMode = VK_CULL_MODE_NONE;
            raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
            raster.lineWidth = 1.f;
            VkPipelineMultisampleStateCreateInfo multisample{};
            multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
            multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
            VkPipelineDepthStencilStateCreateInfo depthState{};
            depthState.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
            depthState.depthTestEnable = VK_TRUE;
            depthState.depthWriteEnable = VK_TRUE;
            // Together with the clear to 1, the nearest fragment wins whatever order the faces are
            // drawn in.
            depthState.depthCompareOp = VK_COMPARE_OP_LESS;
            VkPipelineColorBlendAttachmentState blendAttachment{};
            // Enables writing red, green, blue and alpha. With the zero default nothing would
            // reach the image. Blending stays off, so a fragment replaces the pixel.
            blendAttachment.colorWriteMask = 0xF;
            VkPipelineColorBlendStateCreateInfo blend{};
            blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
            blend.attachmentCount = 1;
            blend.pAttachments = &blendAttachment;
            // Every state listed here must be set in drawFrame before the draw. The last one, the
            // stride, comes from the vertex buffer bind and not from a call of its own.
            const VkDynamicState dynamicStates[] = {
                VK_DYNAMIC_STATE_CULL_MODE_EXT,          VK_DYNAMIC_STATE_FRONT_FACE_EXT,
                VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY_EXT, VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE_EXT,
                VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE_EXT, VK_DYNAMIC_STATE_DEPTH_COMPARE_OP_EXT,
                VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT_EXT, VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT_EXT,
                VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE_EXT,
            };
            VkPipelineDynamicStateCreateInfo dynamic{};
            dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
            dynamic.dynamicStateCount = sizeof(dynamicStates) / sizeof(dynamicStates[0]);
            dynamic.pDynamicStates = dynamicStates;
            // Takes the place of the render pass as the source of the attachment formats, which
            // must match the views used in drawFrame.
            VkPipelineRenderingCreateInfoKHR rendering{};
            rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO_KHR;
            rendering.colorAttachmentCount = 1;
            rendering.pColorAttachmentFormats = &colorFormat;
            rendering.depthAttachmentFormat = depthFormat;
            VkGraphicsPipelineCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
            info.stageCount = 2;
            info.pStages = stages;
            info.pVertexInputState = &input;
            info.pInputAssemblyState = &assembly;
            info.pViewportState = &viewportState;
            info.pRasterizationState = &raster;
            info.pMultisampleState = &multisample;
            info.pDepthStencilState = &depthState;
            info.pColorBlendState = &blend;
            info.layout = pipelineLayout;
            // Null in dynamic mode, where the chained rendering struct is used instead.
            info.renderPass = renderPass;
            info.basePipelineIndex = -1;
            if (options.dynamic) {
                info.pNext = &rendering;
                info.pDynamicState = &dynamic;
                // `info` points at viewportState, so changing it after the pointer was stored
                // still counts. Zero is required here because the counts are dynamic too.
                viewportState.viewportCount = viewportState.scissorCount = 0;
                viewportState.pViewports = nullptr;
                viewportState.pScissors = nullptr;
            }
            if (step("vkCreateGraphicsPipelines",
                     vk.vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline))) {
                later([this, h = pipeline] { vk.vkDestroyPipeline(device, h, nullptr); });
            }
        }
        if (mFailure.empty()) {
            VkCommandPoolCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
            // Both command buffers may be recorded more than once, the frames' one for every
            // frame; without this flag beginning them again is not allowed.
            info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
            if (step("vkCreateCommandPool", vk.vkCreateCommandPool(device, &info, nullptr, &commandPool))) {
                later([this, commandPool] { vk.vkDestroyCommandPool(device, commandPool, nullptr); });
                VkCommandBufferAllocateInfo alloc{};
                alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
                alloc.commandPool = commandPool;
                alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
                // One for the uploads and one for the frames: the first frame is recorded while
                // the uploads may still be running, so they cannot share a buffer.
                alloc.commandBufferCount = 2;
                step("vkAllocateCommandBuffers", vk.vkAllocateCommandBuffers(device, &alloc, commands));
            }
        }
        // Stops at the first failure; semaphores made before it are already on the undo list.
        for (VkSemaphore* s : {&uploaded, &frameDone[0], &frameDone[1]}) {
            if (!mFailure.empty()) break;
            VkSemaphoreCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
            if (step("vkCreateSemaphore", vk.vkCreateSemaphore(device, &info, nullptr, s))) {
                later([this, sem = *s] { vk.vkDestroySemaphore(device, sem, nullptr); });
            }
        }
        // Created unsignalled, as the first submit in drawFrame requires.
        if (mFailure.empty()) {
            VkFenceCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
            if (step("vkCreateFence", vk.vkCreateFence(device, &info, nullptr, &fence))) {
                later([this, h = fence] { vk.vkDestroyFence(device, h, nullptr); });
            }
        }


        // Called even after a failure; it checks that itself and does nothing.
        upload();
    }

    // The uploads: vertices, indices and the checker into its image, signalling `uploaded`.
    void upload() {
        using namespace cube_detail;
        if (!mFailure.empty() || !begin(commands[0])) return;
        VkCommandBuffer cb = commands[0];
        // vkCmdUpdateBuffer takes at most 65536 bytes, in multiples of 4. The 768, 72 and 256
        // bytes here fit, but larger geometry or a larger texture could not go this way in one
        // call.
        vk.vkCmdUpdateBuffer(cb, vertexBuffer, 0, vertexBytes, vertexData.data());
        vk.vkCmdUpdateBuffer(cb, indexBuffer, 0, indexBytes, indexData.data());
        vk.vkCmdUpdateBuffer(cb, staging, 0, texels.size(), texels.data());
        // One barrier for three readers: the copy from the staging buffer just below, and the
        // vertex and index fetches of later frames.
        memoryBarrier(cb, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT |
                          VK_ACCESS_INDEX_READ_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_VERTEX_INPUT_BIT);
        // Starting from UNDEFINED also suits a repeated upload: the texture's old contents may be
        // dropped because the copy rewrites all of it.
        imageBarrier(cb, texture, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {kCubeTextureExtent, kCubeTextureExtent, 1};
        vk.vkCmdCopyBufferToImage(cb, staging, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                  &region);
        // Ends in the layout that writeSet names for the texture; the draw samples it in that
        // state.
        imageBarrier(cb, texture, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
        if (step("vkEndCommandBuffer", vk.vkEndCommandBuffer(cb))) {
            VkSubmitInfo submit{};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cb;
            submit.signalSemaphoreCount = 1;
            // The next frame waits for this on the GPU, so the CPU does not wait here and no fence
            // is needed. That frame's own fence then covers the uploads as well.
            submit.pSignalSemaphores = &uploaded;
            step("vkQueueSubmit (uploads)", vk.vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
        }
    }

    // The set's uniform buffer and texture.
    void writeSet() {
        using namespace cube_detail;
        // The two info structs are only pointed to by the writes, so they must live until
        // vkUpdateDescriptorSets returns, which copies them.
        VkDescriptorBufferInfo bufferInfo{uniform, 0, sizeof(Mat)};
        VkDescriptorImageInfo imageInfo{sampler, textureView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet writes[2] = {};
        for (VkWriteDescriptorSet& w : writes) {
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = set;
            w.descriptorCount = 1;
        }
        writes[0].dstBinding = 0;
        writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        writes[0].pBufferInfo = &bufferInfo;
        writes[1].dstBinding = 1;
        writes[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[1].pImageInfo = &imageInfo;
        // Must not run while a submitted command buffer still uses the set. Both callers keep to
        // this: one runs before any frame, the other after a frame that was waited for.
        vk.vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    }

    const zandle_vk::VulkanDispatch& vk;
    // A copy, so the hooks and settings stay valid when the caller's options go away; objects the
    // hooks refer to must still outlive the scene.
    const VkCubeOptions options;
    std::string mFailure;
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memoryProps{};
    // What is made is destroyed at the end in reverse order, whether or not the scene got far.
    std::vector<std::function<void()>> undo;
    // These stay null when neither the table nor the device has the command, and are called in
    // dynamic mode only.
    PFN_vkCmdBeginRenderingKHR cmdBeginRendering = nullptr;
    PFN_vkCmdEndRenderingKHR cmdEndRendering = nullptr;
    PFN_vkCmdSetCullModeEXT cmdSetCullMode = nullptr;
    PFN_vkCmdSetFrontFaceEXT cmdSetFrontFace = nullptr;
    PFN_vkCmdSetPrimitiveTopologyEXT cmdSetTopology = nullptr;
    PFN_vkCmdSetDepthTestEnableEXT cmdSetDepthTest = nullptr;
    PFN_vkCmdSetDepthWriteEnableEXT cmdSetDepthWrite = nullptr;
    PFN_vkCmdSetDepthCompareOpEXT cmdSetDepthCompare = nullptr;
    PFN_vkCmdSetViewportWithCountEXT cmdSetViewports = nullptr;
    PFN_vkCmdSetScissorWithCountEXT cmdSetScissors = nullptr;
    PFN_vkCmdBindVertexBuffers2EXT cmdBindVertexBuffers2 = nullptr;
    std::vector<cube_detail::Vertex> vertexData;
    std::vector<uint16_t> indexData;
    std::vector<uint8_t> texels;
    VkDeviceSize vertexBytes = 0, indexBytes = 0;
    VkBuffer staging = VK_NULL_HANDLE;
    VkImage texture = VK_NULL_HANDLE;
    VkImageView textureView = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    // Set by redoUploads and used up by the next drawFrame, which then waits for `uploaded` in
    // place of the previous frame.
    bool mUploadsRedone = false;
    uint32_t indexCount = 0;
    VkBuffer vertexBuffer = VK_NULL_HANDLE, indexBuffer = VK_NULL_HANDLE, uniform = VK_NULL_HANDLE;
    VkBuffer readBack = VK_NULL_HANDLE;
    VkDeviceMemory readBackMemory = VK_NULL_HANDLE;
    VkImage color = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
    VkImageView colorView = VK_NULL_HANDLE, depthView = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Freed with their command pool, so they have no undo entry.
    VkCommandBuffer commands[2] = {};
    VkSemaphore uploaded = VK_NULL_HANDLE, frameDone[2] = {};
    VkFence fence = VK_NULL_HANDLE;
    // Covers the whole image with depth 0 to 1. It is static, so the pipeline state and the
    // dynamic calls can take its address, and both modes draw to the same area.
    static constexpr VkViewport viewport{0, 0, float(kCubeExtent), float(kCubeExtent), 0, 1};
    static constexpr VkRect2D scissor{{0, 0}, {kCubeExtent, kCubeExtent}};
};

// Asking for 0 frames still brings the scene up and tears it down, which tests the setup alone. On
// a failure the frames read so far are returned along with the reason.
inline VkCubeSeen runVkCubeScene(const zandle_vk::VulkanDispatch& vk, const VkCubeOptions& options) {
    VkCubeSeen seen;
    VkCubeScene scene(vk, options);
    for (uint32_t frame = 0; frame < options.frames && scene.failure().empty(); ++frame) {
        std::vector<uint8_t> pixels;
        const bool last = frame + 1 == options.frames;
        // Before a snapshot point a frame signals nothing, as the last one.
        const bool between = options.betweenFrames && !last;
        // With 3 frames and a betweenFrames hook, frames 0 and 1 signal nothing because of the
        // hook, and frame 2 because it is the last. Without the hook, just frame 2 does.
        if (!scene.drawFrame(frame, last || between, &pixels)) break;
        seen.frames.push_back(std::move(pixels));
        if (between) {
            options.betweenFrames(frame);
            // Needed after each snapshot point: the frame before signalled nothing, so the next
            // one would otherwise wait for a semaphore that never comes. A failure in here ends
            // the loop through its condition.
            scene.redoUploads();
        }
    }
    seen.failure = scene.failure();
    // Also called when a step failed, so the hook must not count on every object having been made.
    // The scene is destroyed after this, when the function returns.
    if (options.beforeTearDown) options.beforeTearDown();
    return seen;
}

}  // namespace nimbrel::testing
