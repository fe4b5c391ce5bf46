// A post of a 1280x720 colour buffer into a window of that size through the Vulkan display
// (borrow, the two borrow halves, acquire, blit, present, completion wait) against the same
// barriers, blit and present recorded directly on lavapipe into a second window of that size,
// with one command buffer and one fence wait per frame. Needs an X server (xvfb-run -a).

#include <benchmark/benchmark.h>

#include <GLES3/gl3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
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
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::Vulkan, true);
        unsetenv("DISPLAY");  // the frame buffer renders headless
        const bool fb = FrameBuffer::initialize(64, 64, false, true);
        setenv("DISPLAY", name.c_str(), 1);
        if (!fb || !getGlobalVkEmulation()) return r;
        r.x = XOpenDisplay(nullptr);
        r.colorBuffer = FrameBuffer::getFB()->createColorBuffer(kWidth, kHeight, GL_RGBA,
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

void BM_DisplayVkPost(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("needs an X server and the Vulkan emulation");
    const Window w = mappedWindow(s.x);
    std::unique_ptr<nimbrel::DisplaySurface> surface = createDisplaySurfaceVk(w, kWidth, kHeight);
    std::unique_ptr<DisplayVk> display = createDisplayVk(*getGlobalVkEmulation());
    display->bindToSurface(surface.get());
    for (auto _ : state) {
        std::unique_ptr<nimbrel::BorrowedImageInfo> image =
            borrowColorBufferForDisplay(s.colorBuffer);
        nimbrel::Display::PostResult result = display->post(image.get());
        if (!result.success) result = display->post(image.get());
        if (result.completion.valid()) result.completion.wait();
    }
    display->unbindFromSurface();
    display.reset();
    surface.reset();
    XDestroyWindow(s.x, w);
    XSync(s.x, False);
}
BENCHMARK(BM_DisplayVkPost)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work recorded by hand: the borrow barriers, the swapchain image's barriers, the blit
// and the present, in one command buffer with one fence wait per frame.
void BM_DirectBlitPresent(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError("needs an X server and the Vulkan emulation");
    VkEmulation& e = *getGlobalVkEmulation();
    std::unique_ptr<zandle_vk::VulkanDispatch> vkTable = makeDisplayDispatch(e);
    const zandle_vk::VulkanDispatch& vk = *vkTable;
    const Window w = mappedWindow(s.x);
    std::unique_ptr<DisplaySurfaceVk> surface =
        DisplaySurfaceVk::create(e.instanceDispatch, e.instance, w);
    auto ci = SwapChainStateVk::createSwapChainCi(&vk, surface->getSurface(), e.physicalDevice,
                                                  kWidth, kHeight, {e.queueFamilyIndex});
    std::unique_ptr<SwapChainStateVk> swapChain =
        SwapChainStateVk::createSwapChainVk(&vk, e.device, ci->toVkSwapchainCreateInfoKHR());
    VkCommandPool pool;
    const VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                              VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                              e.queueFamilyIndex};
    vk.vkCreateCommandPool(e.device, &poolInfo, nullptr, &pool);
    VkCommandBuffer cb;
    const VkCommandBufferAllocateInfo cbInfo = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                nullptr, pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    vk.vkAllocateCommandBuffers(e.device, &cbInfo, &cb);
    VkFence fence;
    const VkFenceCreateInfo fenceInfo = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    vk.vkCreateFence(e.device, &fenceInfo, nullptr, &fence);
    VkSemaphore acquired, blitted;
    const VkSemaphoreCreateInfo semInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    vk.vkCreateSemaphore(e.device, &semInfo, nullptr, &acquired);
    vk.vkCreateSemaphore(e.device, &semInfo, nullptr, &blitted);
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    for (auto _ : state) {
        std::unique_ptr<nimbrel::BorrowedImageInfo> borrowed =
            borrowColorBufferForDisplay(s.colorBuffer);
        const auto& image = static_cast<const BorrowedImageInfoVk&>(*borrowed);
        std::vector<VkImageMemoryBarrier> preTransfer, preTransition, postTransition, postTransfer;
        addBorrowedImageBarriers(image, e.queueFamilyIndex, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                                 &preTransfer, &preTransition, &postTransition, &postTransfer);
        uint32_t index = 0;
        vk.vkAcquireNextImageKHR(e.device, swapChain->getSwapChain(), UINT64_MAX, acquired,
                                 VK_NULL_HANDLE, &index);
        const VkImage target = swapChain->getVkImages()[index];
        vk.vkResetCommandBuffer(cb, 0);
        const VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                                nullptr,
                                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
                                                nullptr};
        vk.vkBeginCommandBuffer(cb, &begin);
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
        vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                0, 0, nullptr, 0, nullptr, uint32_t(before.size()),
                                before.data());
        VkImageBlit region = {};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.srcOffsets[1] = {int32_t(kWidth), int32_t(kHeight), 1};
        region.dstSubresource = region.srcSubresource;
        region.dstOffsets[1] = region.srcOffsets[1];
        vk.vkCmdBlitImage(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_LINEAR);
        std::vector<VkImageMemoryBarrier> after = postTransition;
        after.insert(after.end(), postTransfer.begin(), postTransfer.end());
        VkImageMemoryBarrier toPresent = toDst;
        toPresent.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        toPresent.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        toPresent.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        after.push_back(toPresent);
        vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr,
                                uint32_t(after.size()), after.data());
        vk.vkEndCommandBuffer(cb);
        const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        const VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1, &acquired,
                                     &waitStage, 1, &cb, 1, &blitted};
        const VkSwapchainKHR sc = swapChain->getSwapChain();
        const VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 1,
                                          &blitted, 1, &sc, &index, nullptr};
        {
            std::lock_guard<tavoro::base::Lock> hold(*e.queueLock);
            vk.vkQueueSubmit(e.queue, 1, &submit, fence);
            vk.vkQueuePresentKHR(e.queue, &present);
        }
        vk.vkWaitForFences(e.device, 1, &fence, VK_TRUE, UINT64_MAX);
        vk.vkResetFences(e.device, 1, &fence);
    }
    {
        std::lock_guard<tavoro::base::Lock> hold(*e.queueLock);
        vk.vkQueueWaitIdle(e.queue);
    }
    vk.vkDestroySemaphore(e.device, acquired, nullptr);
    vk.vkDestroySemaphore(e.device, blitted, nullptr);
    vk.vkDestroyFence(e.device, fence, nullptr);
    vk.vkDestroyCommandPool(e.device, pool, nullptr);
    swapChain.reset();
    surface.reset();
    XDestroyWindow(s.x, w);
    XSync(s.x, False);
}
BENCHMARK(BM_DirectBlitPresent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
