// A post of a 1280x720 colour buffer into a window of that size through the Vulkan display
// (borrow, the two borrow halves, acquire, blit, present, completion wait) against the same
// barriers, blit and present recorded directly on lavapipe into a second window of that size,
// with one command buffer and one fence wait per frame. Both are set up before the clock runs
// (the display's first post, which builds its swapchain, included) and each iteration times one
// frame of each side by side, so that both meet the same load. Needs an X server (xvfb-run -a).

#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/VulkanFrameBufferBench.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/DisplaySurfaceVk.h"
#include "stream-servers/vulkan/DisplayVk.h"
#include "stream-servers/vulkan/SwapChainStateVk.h"
#include "stream-servers/vulkan/VkBorrowedImageBarriers.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 720;

struct Setup {
    ::Display* x = nullptr;
    uint32_t colorBuffer = 0;
    bool ok = false;
};

Window mappedWindow(::Display* x) {
    const Window w =
        XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(x, w);
    XSync(x, False);
    return w;
}

// One frame buffer with the Vulkan emulation and a Vulkan-only colour buffer for the process.
Setup& setup() {
    static Setup s = [] {
        Setup r;
        const char* display = getenv("DISPLAY");
        if (!display) return r;
        const std::string name = display;
        XInitThreads();
        // The frame buffer renders headless; the windows go to the X server.
        FrameBuffer* fb = nimbrel::bench::vulkanFrameBuffer();
        setenv("DISPLAY", name.c_str(), 1);
        if (!fb) return r;
        r.x = XOpenDisplay(nullptr);
        r.colorBuffer = fb->createColorBuffer(kWidth, kHeight, GL_RGBA,
                                              FRAMEWORK_FORMAT_GL_COMPATIBLE);
        r.ok = r.x && setupVkColorBuffer(r.colorBuffer, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                         nullptr, nullptr, nullptr, nullptr);
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4, 0x80);
        r.ok = r.ok && updateColorBufferFromBytes(r.colorBuffer, 0, 0, kWidth, kHeight,
                                                  pixels.data(), pixels.size());
        return r;
    }();
    return s;
}

// The same work recorded by hand: the borrow barriers, the swapchain image's barriers, the blit
// and the present, in one command buffer with one fence wait per frame.
class DirectBlitPresent {
public:
    explicit DirectBlitPresent(::Display* x)
        : mE(*getGlobalVkEmulation()), mTable(makeDisplayDispatch(mE)), mX(x),
          mWindow(mappedWindow(x)) {
        const zandle_vk::VulkanDispatch& vk = *mTable;
        mSurface = DisplaySurfaceVk::create(mE.instanceDispatch, mE.instance, mWindow);
        if (!mSurface) return;
        auto ci = SwapChainStateVk::createSwapChainCi(&vk, mSurface->getSurface(),
                                                      mE.physicalDevice, kWidth, kHeight,
                                                      {mE.queueFamilyIndex});
        if (!ci) return;
        mSwapChain = SwapChainStateVk::createSwapChainVk(&vk, mE.device,
                                                         ci->toVkSwapchainCreateInfoKHR());
        const VkCommandPoolCreateInfo poolInfo = {
            VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
            VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, mE.queueFamilyIndex};
        vk.vkCreateCommandPool(mE.device, &poolInfo, nullptr, &mPool);
        const VkCommandBufferAllocateInfo cbInfo = {
            VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, mPool,
            VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        vk.vkAllocateCommandBuffers(mE.device, &cbInfo, &mCb);
        const VkFenceCreateInfo fenceInfo = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        vk.vkCreateFence(mE.device, &fenceInfo, nullptr, &mFence);
        const VkSemaphoreCreateInfo semInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr,
                                               0};
        vk.vkCreateSemaphore(mE.device, &semInfo, nullptr, &mAcquired);
        vk.vkCreateSemaphore(mE.device, &semInfo, nullptr, &mBlitted);
    }
    ~DirectBlitPresent() {
        const zandle_vk::VulkanDispatch& vk = *mTable;
        {
            std::lock_guard<tavoro::base::Lock> hold(*mE.queueLock);
            vk.vkQueueWaitIdle(mE.queue);
        }
        vk.vkDestroySemaphore(mE.device, mAcquired, nullptr);
        vk.vkDestroySemaphore(mE.device, mBlitted, nullptr);
        vk.vkDestroyFence(mE.device, mFence, nullptr);
        vk.vkDestroyCommandPool(mE.device, mPool, nullptr);
        mSwapChain.reset();
        mSurface.reset();
        XDestroyWindow(mX, mWindow);
        XSync(mX, False);
    }
    bool ok() const { return mSwapChain != nullptr; }

    void frame(uint32_t colorBuffer) {
        const zandle_vk::VulkanDispatch& vk = *mTable;
        std::unique_ptr<nimbrel::BorrowedImageInfo> borrowed =
            borrowColorBufferForDisplay(colorBuffer);
        const auto& image = static_cast<const BorrowedImageInfoVk&>(*borrowed);
        std::vector<VkImageMemoryBarrier> preTransfer, preTransition, postTransition, postTransfer;
        addBorrowedImageBarriers(image, mE.queueFamilyIndex, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                                 &preTransfer, &preTransition, &postTransition, &postTransfer);
        uint32_t index = 0;
        vk.vkAcquireNextImageKHR(mE.device, mSwapChain->getSwapChain(), UINT64_MAX, mAcquired,
                                 VK_NULL_HANDLE, &index);
        const VkImage target = mSwapChain->getVkImages()[index];
        vk.vkResetCommandBuffer(mCb, 0);
        const VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                                nullptr,
                                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
                                                nullptr};
        vk.vkBeginCommandBuffer(mCb, &begin);
        const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        std::vector<VkImageMemoryBarrier> before = preTransfer;
        before.insert(before.end(), preTransition.begin(), preTransition.end());
        VkImageMemoryBarrier toDst = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                      nullptr,
                                      VK_ACCESS_TRANSFER_WRITE_BIT,
                                      VK_ACCESS_TRANSFER_WRITE_BIT,
                                      VK_IMAGE_LAYOUT_UNDEFINED,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      VK_QUEUE_FAMILY_IGNORED,
                                      VK_QUEUE_FAMILY_IGNORED,
                                      target,
                                      range};
        before.push_back(toDst);
        vk.vkCmdPipelineBarrier(mCb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                                uint32_t(before.size()), before.data());
        VkImageBlit region = {};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.srcOffsets[1] = {int32_t(kWidth), int32_t(kHeight), 1};
        region.dstSubresource = region.srcSubresource;
        region.dstOffsets[1] = region.srcOffsets[1];
        vk.vkCmdBlitImage(mCb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_LINEAR);
        std::vector<VkImageMemoryBarrier> after = postTransition;
        after.insert(after.end(), postTransfer.begin(), postTransfer.end());
        VkImageMemoryBarrier toPresent = toDst;
        toPresent.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        toPresent.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        toPresent.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        after.push_back(toPresent);
        vk.vkCmdPipelineBarrier(mCb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr,
                                uint32_t(after.size()), after.data());
        vk.vkEndCommandBuffer(mCb);
        const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        const VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &mAcquired,
                                     &waitStage, 1, &mCb, 1, &mBlitted};
        const VkSwapchainKHR sc = mSwapChain->getSwapChain();
        const VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 1,
                                          &mBlitted, 1, &sc, &index, nullptr};
        {
            std::lock_guard<tavoro::base::Lock> hold(*mE.queueLock);
            vk.vkQueueSubmit(mE.queue, 1, &submit, mFence);
        }
        {
            std::lock_guard<tavoro::base::Lock> hold(*mE.queueLock);
            vk.vkQueuePresentKHR(mE.queue, &present);
        }
        vk.vkWaitForFences(mE.device, 1, &mFence, VK_TRUE, UINT64_MAX);
        vk.vkResetFences(mE.device, 1, &mFence);
    }

private:
    VkEmulation& mE;
    std::unique_ptr<zandle_vk::VulkanDispatch> mTable;
    ::Display* mX;
    Window mWindow;
    std::unique_ptr<DisplaySurfaceVk> mSurface;
    std::unique_ptr<SwapChainStateVk> mSwapChain;
    VkCommandPool mPool = VK_NULL_HANDLE;
    VkCommandBuffer mCb = VK_NULL_HANDLE;
    VkFence mFence = VK_NULL_HANDLE;
    VkSemaphore mAcquired = VK_NULL_HANDLE, mBlitted = VK_NULL_HANDLE;
};

// The display's post of the colour buffer into a window of its own, waited for as the frame
// buffer's post worker waits for it.
class DisplayPost {
public:
    explicit DisplayPost(::Display* x) : mX(x), mWindow(mappedWindow(x)) {
        mSurface = createDisplaySurfaceVk(mWindow, kWidth, kHeight);
        if (!mSurface) return;
        mDisplay = createDisplayVk(*getGlobalVkEmulation());
        if (mDisplay) mDisplay->bindToSurface(mSurface.get());
    }
    ~DisplayPost() {
        if (mDisplay) mDisplay->unbindFromSurface();
        mDisplay.reset();
        mSurface.reset();
        XDestroyWindow(mX, mWindow);
        XSync(mX, False);
    }
    bool ok() const { return mDisplay != nullptr; }

    bool frame(uint32_t colorBuffer) {
        std::unique_ptr<nimbrel::BorrowedImageInfo> image =
            borrowColorBufferForDisplay(colorBuffer);
        nimbrel::Display::PostResult result = mDisplay->post(image.get());
        if (!result.success) result = mDisplay->post(image.get());
        if (result.completion.valid()) result.completion.wait();
        return result.success;
    }

private:
    ::Display* mX;
    Window mWindow;
    std::unique_ptr<nimbrel::DisplaySurface> mSurface;
    std::unique_ptr<DisplayVk> mDisplay;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void BM_DisplayVkPostAgainstDirect(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("needs an X server and the Vulkan emulation");
    DisplayPost subject(s.x);
    DirectBlitPresent direct(s.x);
    if (!subject.ok() || !direct.ok()) return state.SkipWithError("set-up failed");
    // Outside the clock: the display's first post builds its swapchain and post resources.
    bool ok = subject.frame(s.colorBuffer);
    direct.frame(s.colorBuffer);
    std::vector<double> postNs, directNs;
    int64_t n = 0;
    auto post = [&] {
        const nimbrel::bench::Clock::time_point t = nimbrel::bench::Clock::now();
        ok = subject.frame(s.colorBuffer) && ok;
        postNs.push_back(nimbrel::bench::nsSince(t));
    };
    auto baseline = [&] {
        const nimbrel::bench::Clock::time_point t = nimbrel::bench::Clock::now();
        direct.frame(s.colorBuffer);
        directNs.push_back(nimbrel::bench::nsSince(t));
    };
    for (auto _ : state) {
        nimbrel::bench::alternate(n++, post, baseline);
        if (!ok) return state.SkipWithError("a post failed twice");
    }
    double postSum = 0, directSum = 0;
    for (double v : postNs) postSum += v;
    for (double v : directNs) directSum += v;
    if (n) {
        state.counters["post_ms"] = postSum / double(n) / 1e6;
        state.counters["direct_ms"] = directSum / double(n) / 1e6;
        state.counters["post_over_direct"] = postSum / directSum;
        // Per-frame medians: a frame that the shared machine stalled moves neither.
        state.counters["post_over_direct_p50"] = median(postNs) / median(directNs);
    }
}
// Two seconds a repetition: some 200 frames of each, enough for the load of a shared machine to
// fall on both alike.
BENCHMARK(BM_DisplayVkPostAgainstDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
