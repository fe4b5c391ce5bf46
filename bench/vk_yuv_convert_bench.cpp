// The Vulkan YUV conversion of a 1920x1080 NV12 guest frame on lavapipe, through a real frame
// buffer's emulation: the converter's drawConvert into a Vulkan-only colour buffer (it makes
// its per-frame objects each call) against the same upload and draw recorded directly with
// every object made once (a mapped staging buffer, the plane images and views, descriptor set,
// framebuffer, pipeline; one command buffer and fence), side by side in one loop. The direct
// pipeline has the converter's state (sampler, culling, dynamic viewport, subpass dependencies,
// indexed quad), so both draws cost the driver the same.
//
// With the two pipelines drawing in turn, llvmpipe keeps compiling shader code, and the first
// direct draw after a conversion pays most of it: timed frame by frame in alternation, the
// direct path read slower than the converter by an amount that followed the machine's load.
// Each path therefore draws one untimed frame before its timed one. The counters give each
// path's time per frame and the ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench/SideBySide.h"
#include "bench/VulkanFrameBufferBench.h"
#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/YUVConverterVk.h"
#include "stream-servers/vulkan/YUVConverterVk_frag.spv.h"
#include "stream-servers/vulkan/YUVConverterVk_vert.spv.h"

namespace {

// Times two ways of turning the same NV12 bytes into RGBA in one colour image. The benchmark
// creates a colour buffer, takes its VkImage out of the global emulation's table, and hands that
// image to both the emulation's converter and a DirectConversion. DirectConversion borrows the
// emulation's device, queue and queue lock, builds its Vulkan objects in the constructor, and on
// each convert call copies the frame to staging memory, records, submits and waits. Because both
// paths write the same image and finish before returning, their frames can follow one another. The
// table lookup and the converter's draw hold the emulation lock, while the direct path locks just
// the queue, and just for its submit.
FrameBuffer* frameBuffer() { return nimbrel::bench::vulkanFrameBuffer(); }

constexpr uint32_t kWidth = 1920, kHeight = 1080;
// Mip level 0 and array layer 0 alone. The plane images are created with exactly one of each, so
// this range covers them completely in both the barriers and the views.
constexpr VkImageSubresourceRange kColor = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// The direct conversion: everything made once, per frame a memcpy, one recording, submit and
// fence wait.
class DirectConversion {
public:
    // The build order follows the handles: planes before their views, views and sampler before the
    // descriptor writes, set layout and render pass before makePipeline, target view before the
    // framebuffer. The target is viewed as R8G8B8A8_UNORM and drawn over the full 1920x1080, so it
    // has to be an image that allows both.
    explicit DirectConversion(VkImage target) {
        VkEmulation* e = getGlobalVkEmulation();
        vk = e->deviceDispatch;
        d = e->device;
        mQueue = e->queue;
        mQueueLock = e->queueLock;
        mProps = e->deviceInfo.memoryProperties;
        // NV12 takes 12 bits per pixel: 1920 * 1080 = 2,073,600 bytes of luma plus half as much
        // interleaved chroma, 1,036,800, which makes 3,110,400 bytes.
        const VkDeviceSize bytes = VkDeviceSize(kWidth) * kHeight * 3 / 2;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = bytes;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        vk->vkCreateBuffer(d, &bi, nullptr, &mStaging);
        VkMemoryRequirements req;
        vk->vkGetBufferMemoryRequirements(d, mStaging, &req);
        // Host-visible memory can be mapped, and host-coherent memory lets convert write through
        // the mapping without flushing ranges before each submit.
        mStagingMemory = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                           VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vk->vkBindBufferMemory(d, mStaging, mStagingMemory, 0);
        // The mapping stays open for the object's whole life, so a frame costs a memcpy and no map
        // or unmap.
        vk->vkMapMemory(d, mStagingMemory, 0, VK_WHOLE_SIZE, 0, &mMapped);
        // The quad's four vertices, then its six indices, in one buffer.
        bi.size = sizeof(kQuad) + sizeof(kIndices);
        // The one buffer is bound twice in convert, as vertices at offset 0 and as indices behind
        // them, so it needs both usage bits.
        bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
        vk->vkCreateBuffer(d, &bi, nullptr, &mQuad);
        vk->vkGetBufferMemoryRequirements(d, mQuad, &req);
        mQuadMemory = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                        VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vk->vkBindBufferMemory(d, mQuad, mQuadMemory, 0);
        void* q = nullptr;
        vk->vkMapMemory(d, mQuadMemory, 0, VK_WHOLE_SIZE, 0, &q);
        std::memcpy(q, kQuad, sizeof(kQuad));
        // The indices start at byte 64, after 4 vertices of 4 floats. convert binds the index
        // buffer with the same sizeof(kQuad) offset, so the two places must change together.
        std::memcpy(static_cast<uint8_t*>(q) + sizeof(kQuad), kIndices, sizeof(kIndices));
        vk->vkUnmapMemory(d, mQuadMemory);

        makePlane(0, kWidth, kHeight, VK_FORMAT_R8_UNORM);
        // Chroma is subsampled by two in both directions, giving 960x540 texels. Each texel is a
        // two-byte pair, hence the two-channel format.
        makePlane(1, kWidth / 2, kHeight / 2, VK_FORMAT_R8G8_UNORM);
        mViews[0] = view(mPlanes[0], VK_FORMAT_R8_UNORM, VK_COMPONENT_SWIZZLE_R);
        // Views 1 and 2 look at the same chroma image. One passes its first channel through as red
        // and the other moves the second channel into red, so all three sampler bindings deliver
        // their plane's value in the red component without a separate image for each chroma
        // channel.
        mViews[1] = view(mPlanes[1], VK_FORMAT_R8G8_UNORM, VK_COMPONENT_SWIZZLE_R);
        mViews[2] = view(mPlanes[1], VK_FORMAT_R8G8_UNORM, VK_COMPONENT_SWIZZLE_G);
        mTargetView = view(target, VK_FORMAT_R8G8B8A8_UNORM, VK_COMPONENT_SWIZZLE_IDENTITY);

        VkSamplerCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        // Linear filtering interpolates the half-size chroma up to the output size. Clamping to
        // the edge keeps samples at the border from blending with the opposite side of the plane.
        si.magFilter = si.minFilter = VK_FILTER_LINEAR;
        si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        si.compareOp = VK_COMPARE_OP_ALWAYS;
        si.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
        vk->vkCreateSampler(d, &si, nullptr, &mSampler);
        VkDescriptorSetLayoutBinding b[3];
        for (uint32_t i = 0; i < 3; ++i) {
            // Bindings 0, 1 and 2 match the order of mViews: luma, first chroma channel, second
            // chroma channel. The descriptor writes below use the same index for both, so
            // reordering the views would swap what the shader samples.
            b[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                    nullptr};
        }
        VkDescriptorSetLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 3;
        li.pBindings = b;
        vk->vkCreateDescriptorSetLayout(d, &li, nullptr, &mSetLayout);
        // Sized for exactly one set of three combined samplers, which is all this object
        // allocates.
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3};
        VkDescriptorPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pi.maxSets = 1;
        pi.poolSizeCount = 1;
        pi.pPoolSizes = &ps;
        vk->vkCreateDescriptorPool(d, &pi, nullptr, &mPool);
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = mPool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &mSetLayout;
        vk->vkAllocateDescriptorSets(d, &ai, &mSet);
        VkDescriptorImageInfo ii[3];
        VkWriteDescriptorSet w[3];
        for (uint32_t i = 0; i < 3; ++i) {
            // This layout is a promise about the planes at draw time. The second barrier in
            // convert keeps it by moving each plane to SHADER_READ_ONLY_OPTIMAL before the render
            // pass begins.
            ii[i] = {mSampler, mViews[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            w[i] = {};
            w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w[i].dstSet = mSet;
            w[i].dstBinding = i;
            w[i].descriptorCount = 1;
            w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w[i].pImageInfo = &ii[i];
        }
        // Written once, since the views and sampler stay the same from frame to frame. The set is
        // not touched again, so no update can collide with a submitted command buffer.
        vk->vkUpdateDescriptorSets(d, 3, w, 0, nullptr);

        // Starting from UNDEFINED discards whatever the target held, which is fine because the
        // clear and the full-size quad replace every pixel. It also means the pass works whatever
        // layout the other conversion path left the image in. The pass itself moves the image to
        // SHADER_READ_ONLY_OPTIMAL at its end, so convert records no barrier for the target.
        VkAttachmentDescription att{0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                    VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
                                    VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                    VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription sub{};
        sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        sub.colorAttachmentCount = 1;
        sub.pColorAttachments = &ref;
        constexpr VkAccessFlags kAttachment =
            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        constexpr VkAccessFlags kMemory = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // The first dependency makes earlier work on the queue finish before the attachment is
        // cleared and drawn; the second makes the finished colour visible to whatever is submitted
        // later. They also order the pass's two implicit layout transitions of the target.
        const VkSubpassDependency deps[2] = {
            {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, kMemory, kAttachment,
             VK_DEPENDENCY_BY_REGION_BIT},
            {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, kAttachment, kMemory,
             VK_DEPENDENCY_BY_REGION_BIT}};
        VkRenderPassCreateInfo rp{};
        rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        rp.attachmentCount = 1;
        rp.pAttachments = &att;
        rp.subpassCount = 1;
        rp.pSubpasses = &sub;
        rp.dependencyCount = 2;
        rp.pDependencies = deps;
        vk->vkCreateRenderPass(d, &rp, nullptr, &mRenderPass);
        VkFramebufferCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fi.renderPass = mRenderPass;
        fi.attachmentCount = 1;
        fi.pAttachments = &mTargetView;
        fi.width = kWidth;
        fi.height = kHeight;
        fi.layers = 1;
        vk->vkCreateFramebuffer(d, &fi, nullptr, &mFramebuffer);
        makePipeline();

        VkCommandPoolCreateInfo cp{};
        cp.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // This flag lets vkBeginCommandBuffer implicitly reset mCb, which is how convert records
        // the same command buffer again for each frame.
        cp.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        cp.queueFamilyIndex = e->queueFamilyIndex;
        vk->vkCreateCommandPool(d, &cp, nullptr, &mCommandPool);
        VkCommandBufferAllocateInfo ca{};
        ca.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ca.commandPool = mCommandPool;
        ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ca.commandBufferCount = 1;
        vk->vkAllocateCommandBuffers(d, &ca, &mCb);
        VkFenceCreateInfo fe{};
        // With no flags the fence starts unsignalled, as vkQueueSubmit requires. convert resets it
        // after each wait to restore that state for the next call.
        fe.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        vk->vkCreateFence(d, &fe, nullptr, &mFence);
    }
    // No device idle wait is needed for this object's own work, since convert returns only after
    // waiting on its fence. Destroying the command pool frees mCb and destroying the descriptor
    // pool frees mSet, so neither is released by itself. Freeing mStagingMemory also ends its
    // mapping. The target image belongs to the colour buffer, so only the view of it is destroyed.
    ~DirectConversion() {
        vk->vkDestroyFence(d, mFence, nullptr);
        vk->vkDestroyCommandPool(d, mCommandPool, nullptr);
        vk->vkDestroyPipeline(d, mPipeline, nullptr);
        vk->vkDestroyPipelineLayout(d, mPipelineLayout, nullptr);
        for (VkShaderModule m : mShaders) vk->vkDestroyShaderModule(d, m, nullptr);
        vk->vkDestroyFramebuffer(d, mFramebuffer, nullptr);
        vk->vkDestroyRenderPass(d, mRenderPass, nullptr);
        vk->vkDestroyDescriptorPool(d, mPool, nullptr);
        vk->vkDestroyDescriptorSetLayout(d, mSetLayout, nullptr);
        vk->vkDestroySampler(d, mSampler, nullptr);
        vk->vkDestroyImageView(d, mTargetView, nullptr);
        for (VkImageView v : mViews) vk->vkDestroyImageView(d, v, nullptr);
        for (int i = 0; i < 2; ++i) {
            vk->vkDestroyImage(d, mPlanes[i], nullptr);
            vk->vkFreeMemory(d, mPlaneMemory[i], nullptr);
        }
        vk->vkDestroyBuffer(d, mQuad, nullptr);
        vk->vkFreeMemory(d, mQuadMemory, nullptr);
        vk->vkDestroyBuffer(d, mStaging, nullptr);
        vk->vkFreeMemory(d, mStagingMemory, nullptr);
    }

    // The frame must be tightly packed NV12, all luma rows first and the chroma pairs after them,
    // and at most the 3,110,400 bytes that the staging buffer holds. The object has one staging
    // buffer, one command buffer and one fence, so calls must not overlap. The closing fence wait
    // is what makes it valid for the next call to overwrite all three.
    void convert(const std::vector<uint8_t>& frame) {
        std::memcpy(mMapped, frame.data(), frame.size());
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk->vkBeginCommandBuffer(mCb, &begin);
        const uint32_t widths[2] = {kWidth, kWidth / 2}, heights[2] = {kHeight, kHeight / 2};
        // The chroma plane begins right after the luma, at byte 2,073,600.
        const VkDeviceSize offsets[2] = {0, VkDeviceSize(kWidth) * kHeight};
        for (int i = 0; i < 2; ++i) {
            VkImageMemoryBarrier b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            // The old contents can be dropped because the copy below rewrites the whole plane.
            // That is also why no source access is named, and the previous frame's reads have
            // already ended at its fence wait.
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = mPlanes[i];
            b.subresourceRange = kColor;
            vk->vkCmdPipelineBarrier(mCb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                     VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                     &b);
            // Row length and image height count texels, not bytes. For chroma, 960 texels of two
            // bytes make a 1920-byte row, and 540 such rows use up the remaining 1,036,800 bytes
            // of the frame.
            VkBufferImageCopy region{offsets[i], widths[i], heights[i],
                                     {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0},
                                     {widths[i], heights[i], 1}};
            vk->vkCmdCopyBufferToImage(mCb, mStaging, mPlanes[i],
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
            // The same barrier structure is turned around for the second transition: it makes the
            // copy's writes visible to the fragment shader and puts the plane in the layout the
            // descriptor set names. Without it the draw could sample before the upload is done.
            b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
            b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            vk->vkCmdPipelineBarrier(mCb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                                     nullptr, 1, &b);
        }
        VkClearValue clear{};
        // The pipeline's write mask leaves alpha out, so the alpha of the finished image is this
        // cleared 1.0, fully opaque.
        clear.color.float32[3] = 1.0f;
        VkRenderPassBeginInfo rb{};
        rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        rb.renderPass = mRenderPass;
        rb.framebuffer = mFramebuffer;
        rb.renderArea = {{0, 0}, {kWidth, kHeight}};
        rb.clearValueCount = 1;
        rb.pClearValues = &clear;
        vk->vkCmdBeginRenderPass(mCb, &rb, VK_SUBPASS_CONTENTS_INLINE);
        const VkViewport viewport{0, 0, float(kWidth), float(kHeight), 0, 1};
        const VkRect2D scissor{{0, 0}, {kWidth, kHeight}};
        // The pipeline declares viewport and scissor as dynamic and carries no values for them, so
        // both must be recorded before the draw in each new command buffer.
        vk->vkCmdSetViewport(mCb, 0, 1, &viewport);
        vk->vkCmdSetScissor(mCb, 0, 1, &scissor);
        vk->vkCmdBindPipeline(mCb, VK_PIPELINE_BIND_POINT_GRAPHICS, mPipeline);
        const VkDeviceSize zero = 0;
        vk->vkCmdBindVertexBuffers(mCb, 0, 1, &mQuad, &zero);
        vk->vkCmdBindIndexBuffer(mCb, mQuad, sizeof(kQuad), VK_INDEX_TYPE_UINT32);
        vk->vkCmdBindDescriptorSets(mCb, VK_PIPELINE_BIND_POINT_GRAPHICS, mPipelineLayout, 0, 1,
                                    &mSet, 0, nullptr);
        // Six indices, one instance, with no index or vertex offset.
        vk->vkCmdDrawIndexed(mCb, 6, 1, 0, 0, 0);
        vk->vkCmdEndRenderPass(mCb);
        vk->vkEndCommandBuffer(mCb);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &mCb;
        {
            // A VkQueue needs external synchronisation, and this one is shared with the emulation,
            // so the submit takes the emulation's own queue lock. The scope ends before the fence
            // wait, so other threads can submit while this frame runs.
            std::lock_guard<tavoro::base::Lock> guard(*mQueueLock);
            vk->vkQueueSubmit(mQueue, 1, &submit, mFence);
        }
        // Waiting without a time limit puts the complete conversion inside the measured time, not
        // just its recording and submission.
        vk->vkWaitForFences(d, 1, &mFence, VK_TRUE, UINT64_MAX);
        vk->vkResetFences(d, 1, &mFence);
    }

private:
    // The converter's quad: x, y, u, v, drawn as two indexed triangles.
    static constexpr float kQuad[4][4] = {{1, -1, 1, 0}, {1, 1, 1, 1}, {-1, 1, 0, 1}, {-1, -1, 0, 0}};
    // Vertices 0 and 2 are shared, so the triangles (0, 1, 2) and (2, 3, 0) meet along the quad's
    // diagonal. Both wind the same way, which matters because back faces are culled.
    static constexpr uint32_t kIndices[6] = {0, 1, 2, 2, 3, 0};

    // Picks the first memory type that the resource accepts and that has all the wanted flags.
    // With memoryTypeBits of 0b1010, for instance, only types 1 and 3 are considered, and type 3
    // is taken if type 1 lacks a flag. Each call makes a separate allocation that its resource
    // binds at offset 0; the destructor frees it.
    VkDeviceMemory allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted) {
        uint32_t type = 0;
        for (uint32_t i = 0; i < mProps.memoryTypeCount; ++i) {
            if ((req.memoryTypeBits & (1u << i)) &&
                (mProps.memoryTypes[i].propertyFlags & wanted) == wanted) {
                type = i;
                break;
            }
        }
        VkMemoryAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        info.allocationSize = req.size;
        info.memoryTypeIndex = type;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        vk->vkAllocateMemory(d, &info, nullptr, &memory);
        return memory;
    }
    // Fills slot i of mPlanes and mPlaneMemory. The zero-initialised tiling field means optimal
    // tiling, whose texel order is up to the driver, so the pixels arrive through a buffer copy
    // instead of a mapping. The image starts in an undefined layout and is unusable for sampling
    // until convert has moved it.
    void makePlane(int i, uint32_t w, uint32_t h, VkFormat format) {
        VkImageCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = format;
        ci.extent = {w, h, 1};
        ci.mipLevels = ci.arrayLayers = 1;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        vk->vkCreateImage(d, &ci, nullptr, &mPlanes[i]);
        VkMemoryRequirements req;
        vk->vkGetImageMemoryRequirements(d, mPlanes[i], &req);
        mPlaneMemory[i] = allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        vk->vkBindImageMemory(d, mPlanes[i], mPlaneMemory[i], 0);
    }
    // Only the red output is chosen by the caller. The other components stay at zero, which is the
    // identity swizzle. The caller owns the returned view.
    VkImageView view(VkImage image, VkFormat format, VkComponentSwizzle red) {
        VkImageViewCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        ci.image = image;
        ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
        ci.format = format;
        ci.components.r = red;
        ci.subresourceRange = kColor;
        VkImageView v = VK_NULL_HANDLE;
        vk->vkCreateImageView(d, &ci, nullptr, &v);
        return v;
    }
    // Needs mSetLayout and mRenderPass to exist already. The shader modules are kept in mShaders
    // and destroyed with the object.
    void makePipeline() {
        VkShaderModuleCreateInfo mi{};
        mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // codeSize is in bytes, and sizeof on the SPIR-V array gives just that, whatever its
        // element type.
        mi.codeSize = sizeof(YUVConverterVk_vert);
        mi.pCode = YUVConverterVk_vert;
        vk->vkCreateShaderModule(d, &mi, nullptr, &mShaders[0]);
        mi.codeSize = sizeof(YUVConverterVk_frag);
        mi.pCode = YUVConverterVk_frag;
        vk->vkCreateShaderModule(d, &mi, nullptr, &mShaders[1]);
        VkPipelineLayoutCreateInfo pl{};
        pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pl.setLayoutCount = 1;
        pl.pSetLayouts = &mSetLayout;
        vk->vkCreatePipelineLayout(d, &pl, nullptr, &mPipelineLayout);
        VkPipelineShaderStageCreateInfo st[2] = {};
        st[0].sType = st[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        st[0].module = mShaders[0];
        st[0].pName = "main";
        st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        st[1].module = mShaders[1];
        st[1].pName = "main";
        // One vertex is 16 bytes: x and y at offset 0 for location 0, u and v at offset 8 for
        // location 1. This must stay in step with the layout of kQuad.
        VkVertexInputBindingDescription vb{0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
        VkVertexInputAttributeDescription va[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                   {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}};
        VkPipelineVertexInputStateCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &vb;
        vi.vertexAttributeDescriptionCount = 2;
        vi.pVertexAttributeDescriptions = va;
        VkPipelineInputAssemblyStateCreateInfo ia{};
        ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo vs{};
        vs.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        // The counts are still required although the values are dynamic; the null pointers are
        // allowed for that reason.
        vs.viewportCount = vs.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo rs{};
        rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.cullMode = VK_CULL_MODE_BACK_BIT;
        // With Vulkan's y axis pointing down, the corners (1, -1), (1, 1), (-1, 1) of the first
        // triangle run clockwise on screen, as do those of the second. Clockwise therefore has to
        // be the front face, or culling would remove the whole quad.
        rs.frontFace = VK_FRONT_FACE_CLOCKWISE;
        rs.lineWidth = 1;
        VkPipelineMultisampleStateCreateInfo ms{};
        ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState ba{};
        // Blending stays off, so the shader's red, green and blue replace the cleared colour
        // directly.
        ba.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
        VkPipelineColorBlendStateCreateInfo cb{};
        cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        cb.attachmentCount = 1;
        cb.pAttachments = &ba;
        VkGraphicsPipelineCreateInfo gp{};
        gp.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        gp.stageCount = 2;
        gp.pStages = st;
        gp.pVertexInputState = &vi;
        gp.pInputAssemblyState = &ia;
        gp.pViewportState = &vs;
        gp.pRasterizationState = &rs;
        gp.pMultisampleState = &ms;
        gp.pColorBlendState = &cb;
        // The depth and stencil tests are left disabled and the render pass has no depth
        // attachment, so these compare operations do not affect the picture.
        VkPipelineDepthStencilStateCreateInfo ds{};
        ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
        ds.front.compareOp = VK_COMPARE_OP_NEVER;
        ds.back.compareOp = VK_COMPARE_OP_ALWAYS;
        gp.pDepthStencilState = &ds;
        const VkDynamicState dynamicStates[2] = {VK_DYNAMIC_STATE_VIEWPORT,
                                                 VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dy{};
        dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dy.dynamicStateCount = 2;
        dy.pDynamicStates = dynamicStates;
        gp.pDynamicState = &dy;
        gp.layout = mPipelineLayout;
        gp.renderPass = mRenderPass;
        vk->vkCreateGraphicsPipelines(d, VK_NULL_HANDLE, 1, &gp, nullptr, &mPipeline);
    }

    // The dispatch table, device and queue are borrowed from the global emulation and are not
    // destroyed here.
    const zandle_vk::VulkanDispatch* vk = nullptr;
    VkDevice d = VK_NULL_HANDLE;
    VkQueue mQueue = VK_NULL_HANDLE;
    // Shared ownership keeps the lock alive for as long as this object may submit.
    std::shared_ptr<tavoro::base::Lock> mQueueLock;
    VkPhysicalDeviceMemoryProperties mProps{};
    VkBuffer mStaging = VK_NULL_HANDLE, mQuad = VK_NULL_HANDLE;
    VkDeviceMemory mStagingMemory = VK_NULL_HANDLE, mQuadMemory = VK_NULL_HANDLE;
    void* mMapped = nullptr;
    // Index 0 is the luma plane and index 1 the interleaved chroma plane; mPlaneMemory uses the
    // same indices.
    VkImage mPlanes[2] = {};
    VkDeviceMemory mPlaneMemory[2] = {};
    VkImageView mViews[3] = {};
    VkImageView mTargetView = VK_NULL_HANDLE;
    VkSampler mSampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout mSetLayout = VK_NULL_HANDLE;
    VkDescriptorPool mPool = VK_NULL_HANDLE;
    VkDescriptorSet mSet = VK_NULL_HANDLE;
    VkRenderPass mRenderPass = VK_NULL_HANDLE;
    VkFramebuffer mFramebuffer = VK_NULL_HANDLE;
    VkShaderModule mShaders[2] = {};
    VkPipelineLayout mPipelineLayout = VK_NULL_HANDLE;
    VkPipeline mPipeline = VK_NULL_HANDLE;
    VkCommandPool mCommandPool = VK_NULL_HANDLE;
    VkCommandBuffer mCb = VK_NULL_HANDLE;
    VkFence mFence = VK_NULL_HANDLE;
};

void BM_DrawConvertNv12_1080p(benchmark::State& state) {
    FrameBuffer* fb = frameBuffer();
    VkEmulation* e = getGlobalVkEmulation();
    // Skipping with an error makes a machine without a usable converter show up as such in the
    // results instead of reporting a time.
    if (!fb || !e || !e->yuvConverter || !e->yuvConverter->ready()) {
        state.SkipWithError("no Vulkan emulation with a YUV converter");
        return;
    }
    const uint32_t handle =
        fb->createColorBuffer(kWidth, kHeight, GL_RGBA, FRAMEWORK_FORMAT_NV12);
    // A zero handle means creation failed, and the short circuit then avoids setting up Vulkan
    // storage for it.
    if (!handle || !setupVkColorBuffer(handle, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, nullptr,
                                       nullptr, nullptr, nullptr)) {
        state.SkipWithError("no Vulkan-only colour buffer");
        return;
    }
    VkImage image;
    {
        // The lock covers the table lookup only; the image handle is copied out and used after the
        // scope ends.
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        image = e->colorBuffers[handle].image;
    }
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 3 / 2);
    // i * 7 alone repeats every 256 bytes. Adding i >> 11 shifts the pattern by one for each
    // 2048-byte block: byte 0 is 0, byte 1 is 7, and byte 2048 is 1, because 14336 + 1 leaves 1
    // modulo 256.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + (i >> 11));
    DirectConversion direct(image);
    auto drawConvert = [&] {
        // The emulation lock is taken inside the timed callable, so the converter's time includes
        // acquiring it.
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        return e->yuvConverter->drawConvert(image, kWidth, kHeight, frame.data(), frame.size(), 1,
                                            FRAMEWORK_FORMAT_NV12);
    };
    auto baseline = [&] { direct.convert(frame); };
    // The untimed frames take the shader compile that follows the other path's draws.
    nimbrel::bench::SideBySide run({.alternate = false, .warmUp = true});
    for (auto _ : state) {
        // Only drawConvert returns a status; the direct path returns nothing. A refusal ends the
        // loop, yet the report and the closing of the colour buffer below still run.
        if (!run.frame(drawConvert, baseline)) {
            state.SkipWithError("conversion refused");
            break;
        }
    }
    run.report(state, {"drawConvert_ms", "direct_ms", "ratio", 1e6});
    fb->closeColorBuffer(handle);
}
// Wall time is the right measure here, since the calling thread mostly sleeps on a fence while
// llvmpipe's own threads do the drawing, which CPU time of the calling thread would miss.
BENCHMARK(BM_DrawConvertNv12_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
