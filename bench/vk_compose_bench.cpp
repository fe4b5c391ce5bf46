// The Vulkan compositor on lavapipe, through a real frame buffer: a composition of 1, 4 and 16
// full-size layers into a 1280x720 target, waited for, against the same render pass, pipeline
// and draws recorded directly (a framebuffer, descriptor sets and uniforms made once; per frame
// a command buffer of the render pass, one descriptor bind and one indexed draw per layer and
// the target's closing barrier, submitted with a fence and waited for). Then, under an X server,
// the composition of that frame and its post through the Vulkan display into a window against
// the direct draws followed by the barriers, blit and present recorded by hand into a second
// window. Each iteration times subject and baseline side by side.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/SideBySide.h"
#include "bench/VulkanFrameBufferBench.h"
#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/CompositorVk.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/DisplayVk.h"
#include "stream-servers/vulkan/VkUtils.h"
// Xlib last: its macros clash with names above.
#include "bench/VulkanPresentBench.h"

namespace {

// The helpers below dereference this result without a test, so a benchmark has to check it for
// null before it builds a ComposedFrame.
FrameBuffer* frameBuffer() { return nimbrel::bench::vulkanFrameBuffer(); }

// The X server of the post benchmark, read before the frame buffer's start hides it.
const std::string gDisplayName = getenv("DISPLAY") ? getenv("DISPLAY") : "";

// The target, the sources, the viewport and the windows all take this size, which keeps the
// composition and the direct draws covering the same pixels.
constexpr uint32_t kW = 1280, kH = 720;

// Creates a colour buffer, sets up its Vulkan side and uploads a pattern; 0 means that one of the
// first two steps failed. The seed shifts the pattern, so buffers with different seeds hold
// different bytes: seed 1 starts 1, 8, 15, seed 2 starts 2, 9, 16.
uint32_t makeBuffer(uint8_t seed) {
    const uint32_t handle =
        frameBuffer()->createColorBuffer(kW, kH, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    if (!handle || !setupVkColorBuffer(handle, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, nullptr,
                                       nullptr, nullptr, nullptr)) {
        return 0;
    }
    std::vector<uint8_t> pixels(size_t(kW) * kH * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + seed);
    updateColorBufferFromBytes(handle, 0, 0, kW, kH, pixels.data(), pixels.size());
    return handle;
}

// The compositor's draws recorded directly with its render pass and pipeline.
class DirectCompose {
public:
    // Makes whatever can outlive a frame here, so that run() is left with recording, submitting
    // and waiting. The framebuffer and descriptor sets refer to image views owned elsewhere: the
    // target and the sources must stay open as long as run() is called, though the borrowed infos
    // themselves are needed only during construction.
    DirectCompose(const CompositorVk& compositor, const BorrowedImageInfoVk& target,
                  const std::vector<const BorrowedImageInfoVk*>& sources)
        : mObjects(compositor.fixedObjectsForTesting()), mTarget(target.image) {
        VkEmulation* e = getGlobalVkEmulation();
        vk = e->instanceDispatch;
        mDevice = e->device;
        mQueue = e->queue;
        // This is the same queue and lock that ComposedFrame hands to its compositor, so
        // submissions from both sides are serialized by one lock.
        mQueueLock = e->queueLock;
        const uint32_t n = uint32_t(sources.size());

        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // run() records into the same command buffer again and again, and resetting it
        // individually needs this flag.
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = e->queueFamilyIndex;
        vk->vkCreateCommandPool(mDevice, &pool, nullptr, &mPool);
        VkCommandBufferAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = mPool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        vk->vkAllocateCommandBuffers(mDevice, &allocate, &mCommandBuffer);
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        vk->vkCreateFence(mDevice, &fence, nullptr, &mFence);

        VkFramebufferCreateInfo framebuffer{};
        framebuffer.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        framebuffer.renderPass = mObjects.renderPass;
        framebuffer.attachmentCount = 1;
        framebuffer.pAttachments = &target.imageView;
        framebuffer.width = kW;
        framebuffer.height = kH;
        framebuffer.layers = 1;
        vk->vkCreateFramebuffer(mDevice, &framebuffer, nullptr, &mFramebuffer);

        // Identity matrices in every slot: each layer covers the whole target.
        constexpr VkDeviceSize kStride = 256;
        VkBufferCreateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // A slot uses 128 bytes, but slots are 256 apart because Vulkan lets a device demand
        // uniform buffer offsets aligned to as much as 256. Sixteen layers take 4096 bytes.
        buffer.size = kStride * n;
        buffer.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        vk->vkCreateBuffer(mDevice, &buffer, nullptr, &mUniform);
        VkMemoryRequirements needs{};
        vk->vkGetBufferMemoryRequirements(mDevice, mUniform, &needs);
        VkMemoryAllocateInfo memory{};
        memory.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        memory.allocationSize = needs.size;
        // The memory must be host visible to be mapped, and being coherent it needs no flush after
        // the matrices are written.
        memory.memoryTypeIndex =
            vk_util::findMemoryType(vk, e->physicalDevice, needs.memoryTypeBits,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                        VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                .value_or(0);
        vk->vkAllocateMemory(mDevice, &memory, nullptr, &mUniformMemory);
        vk->vkBindBufferMemory(mDevice, mUniform, mUniformMemory, 0);
        void* mapped = nullptr;
        vk->vkMapMemory(mDevice, mUniformMemory, 0, buffer.size, 0, &mapped);
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        for (uint32_t i = 0; i < n; ++i) {
            // Two 4x4 float matrices of 64 bytes sit back to back at the start of a slot: for
            // layer 2 they are at 512 and 576.
            std::memcpy(static_cast<uint8_t*>(mapped) + i * kStride, identity, 64);
            std::memcpy(static_cast<uint8_t*>(mapped) + i * kStride + 64, identity, 64);
        }
        vk->vkUnmapMemory(mDevice, mUniformMemory);

        // One set per layer holds one image and one uniform buffer, so n of each type and n sets
        // use the pool up exactly.
        const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, n},
                                               {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, n}};
        VkDescriptorPoolCreateInfo descriptorPool{};
        descriptorPool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        descriptorPool.maxSets = n;
        descriptorPool.poolSizeCount = 2;
        descriptorPool.pPoolSizes = sizes;
        vk->vkCreateDescriptorPool(mDevice, &descriptorPool, nullptr, &mDescriptorPool);
        // Allocation reads one layout per set, hence the same layout repeated n times.
        const std::vector<VkDescriptorSetLayout> layouts(n, mObjects.descriptorSetLayout);
        mSets.resize(n);
        VkDescriptorSetAllocateInfo sets{};
        sets.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        sets.descriptorPool = mDescriptorPool;
        sets.descriptorSetCount = n;
        sets.pSetLayouts = layouts.data();
        vk->vkAllocateDescriptorSets(mDevice, &sets, mSets.data());
        for (uint32_t i = 0; i < n; ++i) {
            // The null sampler is valid only because Vulkan ignores this field when the layout's
            // binding has an immutable sampler. A layout without one would need a real sampler
            // here.
            const VkDescriptorImageInfo image{VK_NULL_HANDLE, sources[i]->imageView,
                                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            // The range of 128 covers both matrices of the slot and leaves out its padding.
            const VkDescriptorBufferInfo uniform{mUniform, i * kStride, 128};
            VkWriteDescriptorSet writes[2]{};
            for (VkWriteDescriptorSet& w : writes) {
                w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                w.dstSet = mSets[i];
                w.descriptorCount = 1;
            }
            writes[0].dstBinding = 0;
            writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            writes[0].pImageInfo = &image;
            writes[1].dstBinding = 1;
            writes[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            writes[1].pBufferInfo = &uniform;
            // The writes point at locals of this loop pass, which is enough because the call
            // consumes them before it returns.
            vk->vkUpdateDescriptorSets(mDevice, 2, writes, 0, nullptr);
        }
    }
    // No work can be pending on these objects, since run() returns only after its fence has
    // signalled. The descriptor sets and the command buffer go with their pools.
    ~DirectCompose() {
        vk->vkDestroyDescriptorPool(mDevice, mDescriptorPool, nullptr);
        vk->vkDestroyBuffer(mDevice, mUniform, nullptr);
        vk->vkFreeMemory(mDevice, mUniformMemory, nullptr);
        vk->vkDestroyFramebuffer(mDevice, mFramebuffer, nullptr);
        vk->vkDestroyFence(mDevice, mFence, nullptr);
        vk->vkDestroyCommandPool(mDevice, mPool, nullptr);
    }

    // Records and submits one frame and blocks until the GPU work is done, to match the
    // compositor's compose() followed by wait(). That wait is also what lets a single command
    // buffer and fence serve all frames; two overlapping calls would break this.
    void run() {
        const VkCommandBuffer cb = mCommandBuffer;
        vk->vkResetCommandBuffer(cb, 0);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk->vkBeginCommandBuffer(cb, &begin);
        VkClearValue clear{};
        clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
        VkRenderPassBeginInfo pass{};
        pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        pass.renderPass = mObjects.renderPass;
        pass.framebuffer = mFramebuffer;
        pass.renderArea = {{0, 0}, {kW, kH}};
        pass.clearValueCount = 1;
        pass.pClearValues = &clear;
        vk->vkCmdBeginRenderPass(cb, &pass, VK_SUBPASS_CONTENTS_INLINE);
        vk->vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, mObjects.pipeline);
        const VkRect2D scissor{{0, 0}, {kW, kH}};
        // A fresh recording inherits no state, so the scissor and viewport are set again for each
        // frame.
        vk->vkCmdSetScissor(cb, 0, 1, &scissor);
        const VkViewport viewport{0, 0, float(kW), float(kH), 0, 1};
        vk->vkCmdSetViewport(cb, 0, 1, &viewport);
        const VkDeviceSize offset = 0;
        vk->vkCmdBindVertexBuffers(cb, 0, 1, &mObjects.vertexBuffer, &offset);
        vk->vkCmdBindIndexBuffer(cb, mObjects.indexBuffer, 0, VK_INDEX_TYPE_UINT16);
        // Layers are drawn in the order of the sources, so a later one lands over an earlier one.
        // The six indices are the two triangles of one quad, and the descriptor set is all that
        // changes between draws.
        for (VkDescriptorSet set : mSets) {
            vk->vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                        mObjects.pipelineLayout, 0, 1, &set, 0, nullptr);
            vk->vkCmdDrawIndexed(cb, 6, 1, 0, 0, 0);
        }
        vk->vkCmdEndRenderPass(cb);
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        // Old and new layout are equal, so nothing is transitioned: the barrier makes the colour
        // writes visible to a later transfer read. It relies on the render pass leaving the target
        // in this layout.
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = mTarget;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &barrier);
        vk->vkEndCommandBuffer(cb);
        // The previous run left the fence signalled, and a submission requires an unsignalled one.
        vk->vkResetFences(mDevice, 1, &mFence);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        {
            // Vulkan requires the caller to serialize access to a queue. The lock covers the
            // submission and is released before the wait, so other users of the queue are not held
            // up by it.
            std::lock_guard<tavoro::base::Lock> guard(*mQueueLock);
            vk->vkQueueSubmit(mQueue, 1, &submit, mFence);
        }
        vk->vkWaitForFences(mDevice, 1, &mFence, VK_TRUE, UINT64_MAX);
    }

private:
    const zandle_vk::VulkanDispatch* vk = nullptr;
    // Handles borrowed from the compositor, not owned here.
    CompositorVk::FixedObjects mObjects;
    VkImage mTarget;
    VkDevice mDevice = VK_NULL_HANDLE;
    VkQueue mQueue = VK_NULL_HANDLE;
    std::shared_ptr<tavoro::base::Lock> mQueueLock;
    VkCommandPool mPool = VK_NULL_HANDLE;
    VkCommandBuffer mCommandBuffer = VK_NULL_HANDLE;
    VkFence mFence = VK_NULL_HANDLE;
    VkFramebuffer mFramebuffer = VK_NULL_HANDLE;
    VkBuffer mUniform = VK_NULL_HANDLE;
    VkDeviceMemory mUniformMemory = VK_NULL_HANDLE;
    VkDescriptorPool mDescriptorPool = VK_NULL_HANDLE;
    // One set per layer in source order; the draw loop takes its layer count from this size.
    std::vector<VkDescriptorSet> mSets;
};

// A compositor, a target and `layers` full-size sources, closed again at the end.
struct ComposedFrame {
    explicit ComposedFrame(int layers) {
        VkEmulation* e = getGlobalVkEmulation();
        compositor = CompositorVk::create(e->instanceDispatch, e->device, e->physicalDevice,
                                          e->queue, e->queueLock, e->queueFamilyIndex, 3,
                                          &e->debugMarkerManager, e->memoryAllocator.get());
        target = makeBuffer(0);
        // Sources are seeded from 1 and the target with 0, so no two buffers of a frame start out
        // with the same bytes.
        for (int i = 0; i < layers; ++i) sources.push_back(makeBuffer(uint8_t(i + 1)));
    }
    ~ComposedFrame() {
        // Members are destroyed after this body, so without the explicit reset the compositor
        // would outlive the colour buffers closed below.
        compositor.reset();
        frameBuffer()->closeColorBuffer(target);
        for (uint32_t source : sources) frameBuffer()->closeColorBuffer(source);
    }
    // Every layer covers the whole target; the images are borrowed afresh.
    nimbrel::Compositor::CompositionRequest request() const {
        nimbrel::Compositor::CompositionRequest r;
        r.target = borrowColorBufferForComposition(target, true);
        for (uint32_t source : sources) {
            nimbrel::Compositor::CompositionRequestLayer layer;
            layer.source = borrowColorBufferForComposition(source, false);
            layer.props = {};
            // The display frame is in target pixels and the crop in source pixels. With both at
            // full size a layer is drawn unscaled, as the identity matrices do on the direct side.
            layer.props.displayFrame = {0, 0, int32_t(kW), int32_t(kH)};
            layer.props.crop = {0, 0, float(kW), float(kH)};
            r.layers.push_back(std::move(layer));
        }
        return r;
    }
    // The draws recorded directly for `request`'s images.
    std::unique_ptr<DirectCompose> direct(
        const nimbrel::Compositor::CompositionRequest& request) const {
        std::vector<const BorrowedImageInfoVk*> borrowed;
        for (const auto& layer : request.layers) {
            // The cast is unchecked and depends on the borrowed images being Vulkan ones.
            borrowed.push_back(static_cast<const BorrowedImageInfoVk*>(layer.source.get()));
        }
        return std::make_unique<DirectCompose>(
            *compositor, *static_cast<const BorrowedImageInfoVk*>(request.target.get()),
            borrowed);
    }

    std::unique_ptr<CompositorVk> compositor;
    uint32_t target = 0;
    std::vector<uint32_t> sources;
};

void BM_VkCompose(benchmark::State& state) {
    if (!frameBuffer()) {
        state.SkipWithError("no frame buffer with Vulkan");
        return;
    }
    ComposedFrame frame(int(state.range(0)));
    // Borrowed once: the timed part is the composition and its wait.
    const nimbrel::Compositor::CompositionRequest request = frame.request();
    std::unique_ptr<DirectCompose> direct = frame.direct(request);
    auto subject = [&] { frame.compositor->compose(request).wait(); };
    auto baseline = [&] { direct->run(); };
    // One untimed run of each side keeps first-use costs out of the measured frames.
    subject();
    baseline();
    nimbrel::bench::SideBySide run({.alternate = false});
    for (auto _ : state) run.frame(subject, baseline);
    // The last value is the nanoseconds in one reported unit: 1e3 for the microseconds here, 1e6
    // for the milliseconds of the post benchmark.
    run.report(state, {"compose_us", "direct_us", "compose_over_direct", 1e3});
}
// The calling thread spends much of a frame blocked in waits, which its CPU time would miss, so
// wall time is used.
BENCHMARK(BM_VkCompose)->ArgNames({"layers"})->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

// The composition of the frame and its post to a window through the Vulkan display (the
// target borrowed for each, the post's completion waited for), against the direct draws and
// the direct blit and present.
void BM_VkComposeAndPost(benchmark::State& state) {
    if (gDisplayName.empty()) return state.SkipWithError("needs an X server");
    if (!frameBuffer()) return state.SkipWithError("no frame buffer with Vulkan");
    // One connection for the process: the X server resets when its last client leaves, and
    // turns connections away now and then while it is busy.
    static ::Display* const x = [] {
        // Puts back the variable that the frame buffer's start hid, for code that reads DISPLAY by
        // itself.
        setenv("DISPLAY", gDisplayName.c_str(), 1);
        XInitThreads();
        ::Display* opened = nullptr;
        // Up to 50 attempts with 49 pauses of 20 ms, so about a second before giving up. The
        // initializer runs once: if it ends with null, later runs skip at once instead of trying
        // again.
        for (int attempt = 0; attempt < 50 && !opened; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            opened = XOpenDisplay(gDisplayName.c_str());
        }
        return opened;
    }();
    if (!x) return state.SkipWithError("the X server cannot be opened");
    VkEmulation* e = getGlobalVkEmulation();
    // Each side presents to a window of its own, so neither disturbs the other's presentation.
    const Window shown = nimbrel::bench::mappedWindow(x, kW, kH);
    const Window direct = nimbrel::bench::mappedWindow(x, kW, kH);
    {
        // The inner scope makes the surface, the display and the direct presenter go away before
        // the windows they draw to are destroyed.
        ComposedFrame frame(int(state.range(0)));
        std::unique_ptr<nimbrel::DisplaySurface> surface = createDisplaySurfaceVk(shown, kW, kH);
        std::unique_ptr<DisplayVk> display = createDisplayVk(*e);
        display->bindToSurface(surface.get());
        // The temporary request ends with this statement. The direct draws keep working because
        // the frame holds the colour buffers open.
        std::unique_ptr<DirectCompose> draws = frame.direct(frame.request());
        nimbrel::bench::DirectBlitPresent present(*e, direct, kW, kH);

        auto subject = [&] {
            // Unlike in BM_VkCompose, borrowing the images anew is part of the timed work.
            frame.compositor->compose(frame.request()).wait();
            std::unique_ptr<nimbrel::BorrowedImageInfo> image =
                borrowColorBufferForDisplay(frame.target);
            nimbrel::Display::PostResult result = display->post(image.get());
            // A post that reports failure is repeated once with the same borrowed image.
            if (!result.success) result = display->post(image.get());
            if (result.completion.valid()) result.completion.wait();
        };
        auto baseline = [&] {
            draws->run();
            std::unique_ptr<nimbrel::BorrowedImageInfo> image =
                borrowColorBufferForDisplay(frame.target);
            // run() has already waited for its draws and left the target readable for transfers,
            // so the blit can follow directly.
            present.present(static_cast<const BorrowedImageInfoVk&>(*image));
        };
        subject();
        baseline();
        nimbrel::bench::SideBySide run;
        for (auto _ : state) run.frame(subject, baseline);
        run.report(state, {"compose_post_ms", "direct_ms", "compose_post_over_direct", 1e6});
        // Unbinds while the surface still exists; both objects are destroyed at the end of this
        // scope.
        display->unbindFromSurface();
    }
    XDestroyWindow(x, shown);
    XDestroyWindow(x, direct);
    // Sends the destroy requests and waits until the server has handled them, so the next run does
    // not start with these windows still up. The connection itself stays open for that run.
    XSync(x, False);
}
BENCHMARK(BM_VkComposeAndPost)->ArgNames({"layers"})->Arg(1)->Arg(4)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
