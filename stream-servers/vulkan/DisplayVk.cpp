/*
 * Shows an image on a window by blitting it into a swapchain image and presenting that. A post
 * first rebuilds the swapchain if the rebuild flag is set, then submits three command buffers to
 * the compositor queue in a fixed order: acquire the borrowed image, blit, release it.
 * Presentation follows on the swapchain queue, ordered after the blit by a semaphore. Post
 * resources move between a free list and one future slot per swapchain image, and a future hands
 * its resource back once the fence has signalled. Teardown drains both queues before it destroys
 * the resources, the swapchain and finally the command pool.
 */
#include "stream-servers/vulkan/DisplayVk.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/HealthWatchdog.h"
#include "base/Log.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/vulkan/DebugMarkerManager.h"
#include "stream-servers/vulkan/DisplaySurfaceVk.h"
#include "stream-servers/vulkan/SwapChainStateVk.h"
#include "stream-servers/vulkan/VkBorrowedImageBarriers.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEnumNames.h"

// A checked Vulkan call that reports `operation` as its function.
#define DISPLAY_VK_CHECK(call, operation) \
    ::cindra::checkVkResult((call), __FILE__, (operation), __LINE__)
// A direct message: "function(file:line): " and the text, flushed.
#define DISPLAY_VK_MESSAGE(function, format, ...)                                      \
    do {                                                                              \
        std::fprintf(stderr, "%s(%s:%d): " format "\n", (function), __FILE__, __LINE__, \
                     ##__VA_ARGS__);                                                  \
        std::fflush(stderr);                                                          \
    } while (0)

namespace {

// Debug labels only: plain variables, as the Part's concurrency allows.
uint32_t sPostCounter = 0;
// These two flags limit each filter message to once per process. They are not reset when the
// swapchain is rebuilt or when another format is posted, so only the first format concerned is
// named.
bool sDepthStencilFilterNoted = false;
bool sLinearFilterNoted = false;

// The one mip level and one layer of a swapchain image. Both layout barriers of the blit use it,
// the second through a copy of the first.
constexpr VkImageSubresourceRange kColorRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// Relies on the depth and stencil formats having consecutive enum values, so the range also takes
// in VK_FORMAT_S8_UINT, which isUint accepts too.
bool isDepthStencil(VkFormat f) {
    return f >= VK_FORMAT_D16_UNORM && f <= VK_FORMAT_D32_SFLOAT_S8_UINT;
}
// Compares raw enum values, because the formats concerned sit in two numeric blocks. The four
// formats named in the first block are single-plane ones with one or two components, which can be
// used without a conversion, so they are let through.
bool needsYcbcrConversion(VkFormat f) {
    const int64_t v = f;
    if (v >= 1000156000 && v <= 1000156033) {
        return v != VK_FORMAT_R10X6_UNORM_PACK16 && v != VK_FORMAT_R10X6G10X6_UNORM_2PACK16 &&
               v != VK_FORMAT_R12X4_UNORM_PACK16 && v != VK_FORMAT_R12X4G12X4_UNORM_2PACK16;
    }
    return v >= 1000330000 && v <= 1000330003;
}
bool isSint(VkFormat f) {
    switch (f) {
        case VK_FORMAT_R8_SINT: case VK_FORMAT_R8G8_SINT: case VK_FORMAT_R8G8B8_SINT:
        case VK_FORMAT_B8G8R8_SINT: case VK_FORMAT_R8G8B8A8_SINT: case VK_FORMAT_B8G8R8A8_SINT:
        case VK_FORMAT_A8B8G8R8_SINT_PACK32: case VK_FORMAT_A2R10G10B10_SINT_PACK32:
        case VK_FORMAT_A2B10G10R10_SINT_PACK32: case VK_FORMAT_R16_SINT:
        case VK_FORMAT_R16G16_SINT: case VK_FORMAT_R16G16B16_SINT:
        case VK_FORMAT_R16G16B16A16_SINT: case VK_FORMAT_R32_SINT: case VK_FORMAT_R32G32_SINT:
        case VK_FORMAT_R32G32B32_SINT: case VK_FORMAT_R32G32B32A32_SINT: case VK_FORMAT_R64_SINT:
        case VK_FORMAT_R64G64_SINT: case VK_FORMAT_R64G64B64_SINT:
        case VK_FORMAT_R64G64B64A64_SINT:
            return true;
        default:
            return false;
    }
}
bool isUint(VkFormat f) {
    switch (f) {
        case VK_FORMAT_R8_UINT: case VK_FORMAT_R8G8_UINT: case VK_FORMAT_R8G8B8_UINT:
        case VK_FORMAT_B8G8R8_UINT: case VK_FORMAT_R8G8B8A8_UINT: case VK_FORMAT_B8G8R8A8_UINT:
        case VK_FORMAT_A8B8G8R8_UINT_PACK32: case VK_FORMAT_A2R10G10B10_UINT_PACK32:
        case VK_FORMAT_A2B10G10R10_UINT_PACK32: case VK_FORMAT_R16_UINT:
        case VK_FORMAT_R16G16_UINT: case VK_FORMAT_R16G16B16_UINT:
        case VK_FORMAT_R16G16B16A16_UINT: case VK_FORMAT_R32_UINT: case VK_FORMAT_R32G32_UINT:
        case VK_FORMAT_R32G32B32_UINT: case VK_FORMAT_R32G32B32A32_UINT: case VK_FORMAT_R64_UINT:
        case VK_FORMAT_R64G64_UINT: case VK_FORMAT_R64G64B64_UINT:
        case VK_FORMAT_R64G64B64A64_UINT: case VK_FORMAT_S8_UINT:
            return true;
        default:
            return false;
    }
}

const char* formatName(VkFormat f) { return zandle_vk::vkEnumText(f); }

// The marker gets the current post number both in its label and as its sequence, so the markers of
// one post can be matched with each other.
void labelMarker(cindra::DebugMarkerHandle& handle, const char* name) {
    cindra::DebugMarkerManager::labelMarker(handle.marker(), name, sPostCounter);
    handle.marker()->sequence = sPostCounter;
}

// The begin marker is itself a recorded command, so it can be written only once
// vkBeginCommandBuffer has put the buffer into the recording state. endOneTime mirrors this and
// writes its marker before recording ends.
void beginOneTime(const zandle_vk::VulkanDispatch& vk, VkCommandBuffer cb,
                  const cindra::DebugMarkerHandle& marker, const char* operation) {
    const VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                            VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    DISPLAY_VK_CHECK(vk.vkBeginCommandBuffer(cb, &begin), operation);
    marker.manager()->writeBeginMarker(vk, cb, *marker.marker());
}

void endOneTime(const zandle_vk::VulkanDispatch& vk, VkCommandBuffer cb,
                const cindra::DebugMarkerHandle& marker, const char* operation) {
    marker.manager()->writeEndMarker(vk, cb, *marker.marker());
    DISPLAY_VK_CHECK(vk.vkEndCommandBuffer(cb), operation);
}

void recordBarriers(const zandle_vk::VulkanDispatch& vk, VkCommandBuffer cb,
                    VkPipelineStageFlags src, VkPipelineStageFlags dst,
                    const std::vector<VkImageMemoryBarrier>& barriers) {
    // A pipeline barrier without image barriers would still order the two stages against each
    // other, so an empty list records nothing at all.
    if (barriers.empty()) return;
    vk.vkCmdPipelineBarrier(cb, src, dst, 0, 0, nullptr, 0, nullptr,
                            static_cast<uint32_t>(barriers.size()), barriers.data());
}

// Results that mean the swapchain no longer fits its surface, not that the device failed. postImpl
// turns them into an unsuccessful post, which makes the next post rebuild the swapchain.
// VK_SUBOPTIMAL_KHR is formally a success code, so after an acquire the image and its semaphore
// signal are real even though the frame is dropped.
bool tolerated(VkResult r) {
    return r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR ||
           r == VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT;
}

}  // namespace

namespace {

// A fence, a primary command buffer of the display's pool and a debug marker: what every pooled
// resource of the display records, submits and waits with. The owner makes them in the order it
// needs; releasing frees the command buffer and then destroys the fence, and the marker goes
// back to its manager with the object.
class FencedCommandBuffer {
public:
    FencedCommandBuffer(const zandle_vk::VulkanDispatch& vk, VkDevice device, VkCommandPool pool)
        : mVk(vk), mDevice(device), mPool(pool) {}
    // Vulkan forbids freeing a command buffer or destroying a fence that the GPU still uses, so
    // the owner must have drained the queue first. The pool must also still exist at this point.
    ~FencedCommandBuffer() { releaseCommandBufferAndFence(); }
    FencedCommandBuffer(const FencedCommandBuffer&) = delete;
    FencedCommandBuffer& operator=(const FencedCommandBuffer&) = delete;

    VkFence fence = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    std::unique_ptr<cindra::DebugMarkerHandle> marker;

protected:
    void createFence(VkFenceCreateFlags flags) {
        const VkFenceCreateInfo info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, flags};
        DISPLAY_VK_CHECK(mVk.vkCreateFence(mDevice, &info, nullptr, &fence), "create");
    }
    void allocateCommandBuffer() {
        const VkCommandBufferAllocateInfo info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                  nullptr, mPool, VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                  1};
        DISPLAY_VK_CHECK(mVk.vkAllocateCommandBuffers(mDevice, &info, &commandBuffer), "create");
    }
    void takeMarker(cindra::DebugMarkerManager* manager) {
        marker = cindra::DebugMarkerHandle::take(manager);
        if (!marker) {
            NIMBREL_FATAL_GENERIC()
                << "Too many markers allocated. We are probably leaking them somewhere...";
        }
    }
    // Once; an owner with more objects calls it before it destroys them.
    void releaseCommandBufferAndFence() {
        // Nulling each handle makes a second call harmless. ~PostResource depends on that: it
        // calls this function itself, and the base destructor then calls it again.
        if (commandBuffer != VK_NULL_HANDLE) {
            mVk.vkFreeCommandBuffers(mDevice, mPool, 1, &commandBuffer);
            commandBuffer = VK_NULL_HANDLE;
        }
        if (fence != VK_NULL_HANDLE) {
            mVk.vkDestroyFence(mDevice, fence, nullptr);
            fence = VK_NULL_HANDLE;
        }
    }

    const zandle_vk::VulkanDispatch& mVk;
    VkDevice mDevice;
    VkCommandPool mPool;
};

}  // namespace

// One half of a borrow: its fence starts signalled, so a new resource reads as free.
class DisplayVk::ImageBorrowResource : public FencedCommandBuffer {
public:
    ImageBorrowResource(const zandle_vk::VulkanDispatch& vk, VkDevice device, VkCommandPool pool,
                        cindra::DebugMarkerManager* markers)
        : FencedCommandBuffer(vk, device, pool) {
        allocateCommandBuffer();
        createFence(VK_FENCE_CREATE_SIGNALED_BIT);
        takeMarker(markers);
    }
};

// What one blit needs: a semaphore that the acquire signals and the blit waits for, another that
// the blit signals and the present waits for, and the fence that tells when the command buffer can
// be recorded again.
class DisplayVk::PostResource : public FencedCommandBuffer {
public:
    PostResource(const zandle_vk::VulkanDispatch& vk, VkDevice device, VkCommandPool pool,
                 cindra::DebugMarkerManager* markers)
        : FencedCommandBuffer(vk, device, pool) {
        // Unsignalled, unlike the fence of a borrow resource: it is waited on only through a
        // future made after the submission, so nothing asks for its state before the first use.
        createFence(0);
        const VkSemaphoreCreateInfo semaphoreInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
                                                     nullptr, 0};
        DISPLAY_VK_CHECK(vk.vkCreateSemaphore(device, &semaphoreInfo, nullptr, &imageAcquired),
                         "create");
        DISPLAY_VK_CHECK(vk.vkCreateSemaphore(device, &semaphoreInfo, nullptr, &blitDone),
                         "create");
        allocateCommandBuffer();
        takeMarker(markers);
    }
    ~PostResource() {
        // The command buffer's submission refers to both semaphores, so it is released before they
        // are destroyed. The base destructor would come too late, as it runs after this body.
        releaseCommandBufferAndFence();
        mVk.vkDestroySemaphore(mDevice, imageAcquired, nullptr);
        mVk.vkDestroySemaphore(mDevice, blitDone, nullptr);
    }

    VkSemaphore imageAcquired = VK_NULL_HANDLE;
    VkSemaphore blitDone = VK_NULL_HANDLE;
};

// The release half of a borrow, submitted whenever the post returns.
class DisplayVk::ImageBorrower {
public:
    // Shares ownership of the queue lock, so the lock lives as long as the borrower, but only
    // points at the release resource. That resource belongs to mImageBorrowResources, and its
    // command buffer must be fully recorded before the borrower is built.
    ImageBorrower(const zandle_vk::VulkanDispatch& vk, VkQueue queue,
                  std::shared_ptr<tavoro::base::Lock> queueLock, ImageBorrowResource* release)
        : mVk(vk), mQueue(queue), mQueueLock(std::move(queueLock)), mRelease(release) {}
    // Submitting from the destructor covers every return path of postImpl, including the ones that
    // never blit. Without the submission the image would stay in its acquired state, and the
    // release fence, already reset, would never signal, so a later wait for it in
    // getBorrowerResource would not end. The queue lock is taken here, so the borrower must not be
    // destroyed while the same thread holds it.
    ~ImageBorrower() {
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &mRelease->commandBuffer;
        std::lock_guard<tavoro::base::Lock> hold(*mQueueLock);
        DISPLAY_VK_CHECK(mVk.vkQueueSubmit(mQueue, 1, &submit, mRelease->fence),
                         "~ImageBorrower");
    }
    ImageBorrower(const ImageBorrower&) = delete;
    ImageBorrower& operator=(const ImageBorrower&) = delete;

private:
    const zandle_vk::VulkanDispatch& mVk;
    VkQueue mQueue;
    std::shared_ptr<tavoro::base::Lock> mQueueLock;
    ImageBorrowResource* mRelease;
};

DisplayVk::DisplayVk() = default;

DisplayVk::DisplayVk(const zandle_vk::VulkanDispatch& vk, VkPhysicalDevice physicalDevice,
                     uint32_t swapChainQueueFamilyIndex, uint32_t compositorQueueFamilyIndex,
                     VkDevice device, VkQueue compositorVkQueue,
                     std::shared_ptr<tavoro::base::Lock> compositorVkQueueLock,
                     VkQueue swapChainVkQueue,
                     std::shared_ptr<tavoro::base::Lock> swapChainVkQueueLock,
                     cindra::DebugMarkerManager* debugMarkerManager,
                     cindra::HealthMonitor<std::chrono::steady_clock>* healthMonitor)
    : mVk(&vk),
      mPhysicalDevice(physicalDevice),
      mSwapChainQueueFamilyIndex(swapChainQueueFamilyIndex),
      mCompositorQueueFamilyIndex(compositorQueueFamilyIndex),
      mDevice(device),
      mCompositorVkQueue(compositorVkQueue),
      mCompositorVkQueueLock(std::move(compositorVkQueueLock)),
      mSwapChainVkQueue(swapChainVkQueue),
      mSwapChainVkQueueLock(std::move(swapChainVkQueueLock)),
      mDebugMarkerManager(debugMarkerManager),
      mHealthMonitor(healthMonitor) {
    // The reset flag lets a single command buffer be recorded again. Borrow resources depend on it
    // without an explicit reset, since vkBeginCommandBuffer then resets the buffer implicitly;
    // post resources call vkResetCommandBuffer.
    const VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                              VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                              mCompositorQueueFamilyIndex};
    DISPLAY_VK_CHECK(mVk->vkCreateCommandPool(mDevice, &poolInfo, nullptr, &mCommandPool),
                     "DisplayVk");
    // Each post takes two of these, one to acquire and one to release, so ten cover five posts in
    // flight before getBorrowerResource has to wait for a fence.
    for (int i = 0; i < 10; ++i) {
        mImageBorrowResources.push_back(std::make_unique<ImageBorrowResource>(
            *mVk, mDevice, mCommandPool, mDebugMarkerManager));
    }
}

DisplayVk::~DisplayVk() {
    if (!mVk) return;
    // This also drains the queues, so the borrow command buffers are no longer pending when they
    // are freed below. They were allocated from the pool, so the pool is destroyed last.
    waitForPostResources();
    mImageBorrowResources.clear();
    mVk->vkDestroyCommandPool(mDevice, mCommandPool, nullptr);
}

// Waits until both queues are idle. Each lock is held for the whole wait, sleeps included, because
// Vulkan wants access to a queue serialised, so other submitters to that queue block meanwhile.
// The locks are taken one after the other and never together, so the two queues may share one
// lock.
void DisplayVk::drainQueues() {
    if (!mVk) return;
    auto drain = [this](VkQueue queue, tavoro::base::Lock& lock) {
        std::lock_guard<tavoro::base::Lock> hold(lock);
        VkResult result = mVk->vkQueueWaitIdle(queue);
        // Up to four retries follow the first call, 4 ms apart. A result that is still VK_TIMEOUT
        // after the fifth call goes to the check like any other.
        for (uint32_t attempt = 1; result == VK_TIMEOUT && attempt <= 4; ++attempt) {
            INFO("VK_TIMEOUT returned from vkQueueWaitIdle with %u attempt. Wait for %ums "
                 "before another attempt.",
                 attempt, 4u);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            result = mVk->vkQueueWaitIdle(queue);
        }
        DISPLAY_VK_CHECK(result, "drainQueues");
    };
    drain(mSwapChainVkQueue, *mSwapChainVkQueueLock);
    drain(mCompositorVkQueue, *mCompositorVkQueueLock);
}

// Binding and updating only set the flag. The swapchain is built by the next post, on the thread
// that posts.
void DisplayVk::onSurfaceBound(nimbrel::DisplaySurface*) { mNeedToRecreateSwapChain = true; }
void DisplayVk::onSurfaceUpdated(nimbrel::DisplaySurface*) { mNeedToRecreateSwapChain = true; }
void DisplayVk::onSurfaceUnbound() {
    // Destroys the swapchain as well as the post resources. Vulkan requires a swapchain to be gone
    // before the surface it was made from is destroyed.
    if (mVk) waitForPostResources();
}

// A result of true with a completed future means there is nothing to wait for and no rebuild is
// needed, which also covers posts that were skipped. A result of false carries an empty future, so
// a caller must look at success before it waits.
nimbrel::Display::PostResult DisplayVk::post(const nimbrel::BorrowedImageInfo* image) {
    const std::shared_future<void> completed = nimbrel::getCompletedFuture();
    const nimbrel::DisplaySurface* surface = getBoundSurface();
    if (!surface) {
        ERR("Trying to present to non-existing surface!");
        return {true, completed};
    }
    // Copied because a successful recreateSwapchain clears the member, while the closing log line
    // still needs to know that this post did a rebuild.
    const bool recreate = mNeedToRecreateSwapChain;
    if (recreate) {
        INFO("Recreating swapchain...");
        bool made = false;
        // Up to nine attempts with a 1 ms pause after each failure. This blocks the posting thread
        // only briefly, and if all of them fail the flag is still set.
        for (int attempt = 0; attempt < 9 && !made; ++attempt) {
            made = recreateSwapchain();
            if (!made) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                INFO("Swapchain recreation failed, retrying...");
            }
        }
        if (!made) {
            // A minimised window or a size that raced a resize: nothing is shown now, and the
            // next post tries again.
            ERR("Failed to create Swapchain. w:%u h:%u", surface->getWidth(),
                surface->getHeight());
            return {false, {}};
        }
        INFO("Recreating swapchain completed.");
    }
    PostResult result = postImpl(image);
    if (!result.success) {
        INFO("postImpl not success.");
        // The frame is not repeated here. The flag makes the next call rebuild the swapchain
        // before it posts.
        mNeedToRecreateSwapChain = true;
    }
    if (recreate) INFO("Recreating swapchain post finished.");
    return result;
}

// Builds a swapchain for the bound surface's current size, together with its post resources. It
// returns false when no create info or no swapchain could be made, which post retries; a missing
// Vulkan surface or an unusable queue family or format is fatal. The flag is raised first and
// lowered only at the end, so an early return leaves the rebuild pending.
bool DisplayVk::recreateSwapchain() {
    mNeedToRecreateSwapChain = true;
    const nimbrel::DisplaySurface* surface = getBoundSurface();
    const auto* surfaceVk =
        surface ? dynamic_cast<const DisplaySurfaceVk*>(surface->getImpl()) : nullptr;
    if (!surfaceVk) {
        NIMBREL_FATAL_GENERIC() << "DisplayVk can't create VkSwapchainKHR without a VkSurfaceKHR";
    }
    const uint32_t width = surface->getWidth();
    const uint32_t height = surface->getHeight();
    cindra::HealthWatchdogBuilder watch(mHealthMonitor, __FILE__, "recreateSwapchain",
                                        "DisplayVk::recreateSwapchain", __LINE__);
    watch.setHangType(cindra::kHangTypeOther).setTimeoutMs(5000);
    if (mHealthMonitor) {
        watch.setAnnotations(std::make_unique<cindra::HangAnnotations>(cindra::HangAnnotations{
            {"new_surface_width", std::to_string(width)},
            {"new_surface_height", std::to_string(height)}}));
    }
    // Held until the function returns, so the 5000 ms limit covers the creation of the swapchain
    // and also the wait for earlier posts below.
    const std::unique_ptr<cindra::HealthWatchdog> watchdog = watch.build();

    const VkSurfaceKHR vkSurface = surfaceVk->getSurface();
    if (!SwapChainStateVk::validateQueueFamilyProperties(mVk, mPhysicalDevice, vkSurface,
                                                         mSwapChainQueueFamilyIndex)) {
        NIMBREL_FATAL_GENERIC()
            << "DisplayVk can't create VkSwapchainKHR with given VkDevice and VkSurfaceKHR.";
    }
    INFO("Creating swapchain with size %ux%u.", width, height);
    // A set, so when both roles use the same queue family it holds one entry instead of a
    // duplicate.
    std::unordered_set<uint32_t> families = {mSwapChainQueueFamilyIndex,
                                             mCompositorQueueFamilyIndex};
    auto createInfo = SwapChainStateVk::createSwapChainCi(mVk, vkSurface, mPhysicalDevice,
                                                          width, height, families);
    if (!createInfo) return false;
    VkFormatProperties properties = {};
    mVk->vkGetPhysicalDeviceFormatProperties(mPhysicalDevice, createInfo->toVkSwapchainCreateInfoKHR().imageFormat,
                                             &properties);
    // Tested for optimal tiling and before creation, so an unusable format stops here with a clear
    // message.
    if (!(properties.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
        NIMBREL_FATAL_GENERIC()
            << "DisplayVk: The image format chosen for present VkImage can't be used as the color "
               "attachment, and therefore can't be used as the render target of CompositorVk.";
    }
    // The old swapchain is named as the one being replaced, so it has to stay alive until
    // createSwapChainVk has returned. It is destroyed only afterwards, by waitForPostResources.
    if (mSwapChainStateVk) {
        createInfo->toVkSwapchainCreateInfoKHR().oldSwapchain = mSwapChainStateVk->getSwapChain();
    }
    std::unique_ptr<SwapChainStateVk> swapChain =
        SwapChainStateVk::createSwapChainVk(mVk, mDevice, createInfo->toVkSwapchainCreateInfoKHR());
    if (!swapChain) return false;
    // Runs the outstanding futures, then destroys the old post resources and the old swapchain. It
    // also raises mNeedToRecreateSwapChain again, which is why the flag is lowered only further
    // down, and it has to come before the new swapchain is stored, or it would destroy that one.
    waitForPostResources();
    mSwapChainStateVk = std::move(swapChain);
    const size_t images = mSwapChainStateVk->getVkImages().size();
    m_postResourceFutures.assign(images, PostResourceFuture());
    // One resource more than there are images: with 3 images, 3 posts can each hold a resource in
    // their image's slot and the fourth is still free for the post being prepared.
    for (size_t i = 0; i < images + 1; ++i) {
        mPostResources.push_back(
            std::make_unique<PostResource>(*mVk, mDevice, mCommandPool, mDebugMarkerManager));
        mFreePostResources.push_back(mPostResources.back().get());
    }
    mNeedToRecreateSwapChain = false;
    // The semaphores are new, and a driver may reuse the handle value of a destroyed one, so the
    // old value is forgotten to avoid a false match in postImpl.
    mPreviousSemaphore = VK_NULL_HANDLE;
    mRepeatedSemaphoreNotes = 10;
    return true;
}

// Takes down everything tied to the current swapchain and leaves the rebuild flag set. It works
// with no swapchain too, as the lists are then empty.
void DisplayVk::waitForPostResources() {
    drainQueues();
    for (PostResourceFuture& future : m_postResourceFutures) {
        if (!future.valid()) continue;
        // The futures are deferred, so one that nobody has waited on yet reports deferred, not
        // ready, and is logged here even if the GPU has finished. The wait below then runs it on
        // this thread.
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            INFO("post resource future not ready.");
        }
        future.wait();
    }
    // This list and the futures hold plain pointers into mPostResources, so both are emptied
    // before the owners are destroyed.
    mFreePostResources.clear();
    m_postResourceFutures.clear();
    // The queues are idle and every future has run: also a semaphore signal that a failed
    // acquire left pending has happened.
    mPostResources.clear();
    mSwapChainStateVk.reset();
    mNeedToRecreateSwapChain = true;
}

// Returns a borrow resource whose last submission has finished, with its fence reset. The caller
// must submit that fence afterwards, otherwise the resource never reads as free again. `taken` is
// the one already chosen for the same post, or null.
DisplayVk::ImageBorrowResource* DisplayVk::getBorrowerResource(const ImageBorrowResource* taken) {
    ImageBorrowResource* chosen = nullptr;
    for (const std::unique_ptr<ImageBorrowResource>& resource : mImageBorrowResources) {
        // The fence of `taken` is reset but not yet submitted, so it cannot signal before this
        // call returns; waiting for it would hang.
        if (resource.get() == taken) continue;
        const VkResult status = mVk->vkGetFenceStatus(mDevice, resource->fence);
        if (status == VK_SUCCESS) {
            chosen = resource.get();
            break;
        }
        if (status != VK_NOT_READY) DISPLAY_VK_CHECK(status, "operator()");
    }
    if (!chosen) {
        // The first in ring order that this post does not hold already: the one it holds has
        // been reset and is submitted only later in the same post.
        for (const std::unique_ptr<ImageBorrowResource>& resource : mImageBorrowResources) {
            if (resource.get() != taken) {
                chosen = resource.get();
                break;
            }
        }
        DISPLAY_VK_CHECK(mVk->vkWaitForFences(mDevice, 1, &chosen->fence, VK_TRUE, UINT64_MAX),
                         "getBorrowerResource");
    }
    DISPLAY_VK_CHECK(mVk->vkResetFences(mDevice, 1, &chosen->fence), "getBorrowerResource");
    return chosen;
}

// Gives a future that waits for the resource's fence and then yields the resource for reuse. It is
// deferred, so no thread is started and the wait happens in the first get or wait, on that
// caller's thread. The state is shared and runs once, so later calls return the stored pointer
// without touching the fence, even after the resource is gone. The first run must happen while the
// resource still exists.
DisplayVk::PostResourceFuture DisplayVk::makePostResourceFuture(PostResource* resource) {
    const zandle_vk::VulkanDispatch* vk = mVk;
    const VkDevice device = mDevice;
    return std::async(std::launch::deferred,
                      [vk, device, resource]() {
                          constexpr uint64_t kTimeoutNs = 5000000000ull;
                          VkResult result =
                              vk->vkWaitForFences(device, 1, &resource->fence, VK_TRUE, kTimeoutNs);
                          // One timeout is forgiven, so a post may take up to two periods of 5
                          // seconds, 10 in total, before VK_TIMEOUT reaches the check.
                          if (result == VK_TIMEOUT) {
                              result = vk->vkWaitForFences(device, 1, &resource->fence, VK_TRUE,
                                                           kTimeoutNs);
                          }
                          DISPLAY_VK_CHECK(result, "operator()");
                          return resource;
                      })
        .share();
}

// Records and submits one frame. The borrow is submitted before the image is checked, and its
// release follows on every later return. Unsuitable images and a missing swapchain count as
// success with nothing shown; only cases that a rebuild can cure return false.
nimbrel::Display::PostResult DisplayVk::postImpl(const nimbrel::BorrowedImageInfo* borrowed) {
    const std::shared_future<void> completed = nimbrel::getCompletedFuture();
    // Raised before the first label, so the acquire, release and blit markers of this post carry
    // the same number.
    ++sPostCounter;
    const auto* image = dynamic_cast<const BorrowedImageInfoVk*>(borrowed);
    if (!image) {
        DISPLAY_VK_MESSAGE("postImpl", "Not a Vulkan image, can't post ColorBuffer.");
        return {true, completed};
    }

    ImageBorrowResource* acquire = getBorrowerResource(nullptr);
    labelMarker(*acquire->marker, "acquireResource");
    ImageBorrowResource* release = getBorrowerResource(acquire);
    labelMarker(*release->marker, "releaseResource");

    // The first two lists go into the acquire buffer and the last two into the release buffer. The
    // order is mirrored: transfer then transition on the way in, transition then transfer on the
    // way out. The blit reads the image as a transfer source, hence the same layout and access on
    // both sides.
    std::vector<VkImageMemoryBarrier> preTransfer, preTransition, postTransition, postTransfer;
    addBorrowedImageBarriers(*image, mCompositorQueueFamilyIndex,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
                             &preTransfer, &preTransition, &postTransition, &postTransfer);
    constexpr VkPipelineStageFlags kBefore =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    beginOneTime(*mVk, acquire->commandBuffer, *acquire->marker, "ImageBorrower");
    recordBarriers(*mVk, acquire->commandBuffer, kBefore, kBefore, preTransfer);
    recordBarriers(*mVk, acquire->commandBuffer, kBefore, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   preTransition);
    endOneTime(*mVk, acquire->commandBuffer, *acquire->marker, "ImageBorrower");
    beginOneTime(*mVk, release->commandBuffer, *release->marker, "ImageBorrower");
    recordBarriers(*mVk, release->commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, postTransition);
    recordBarriers(*mVk, release->commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, postTransfer);
    endOneTime(*mVk, release->commandBuffer, *release->marker, "ImageBorrower");
    {
        // No semaphore links this to the blit. Both go to the same queue, and the barriers at the
        // end of this buffer make the transfers of later submissions wait.
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &acquire->commandBuffer;
        std::lock_guard<tavoro::base::Lock> hold(*mCompositorVkQueueLock);
        DISPLAY_VK_CHECK(mVk->vkQueueSubmit(mCompositorVkQueue, 1, &submit, acquire->fence),
                         "ImageBorrower");
    }
    // Must be created after the acquire submission and outlive the blit submission, because its
    // destructor queues the release. As a local of the whole function it is destroyed at return,
    // after the scoped queue locks have been let go.
    const ImageBorrower borrower(*mVk, mCompositorVkQueue, mCompositorVkQueueLock, release);

    if (!getBoundSurface() || !mSwapChainStateVk) {
        DISPLAY_VK_MESSAGE("postImpl", "Haven't bound to a surface, can't post ColorBuffer.");
        return {true, completed};
    }
    if (!canPost(image->imageCreateInfo)) {
        DISPLAY_VK_MESSAGE("postImpl", "Can't post ColorBuffer.");
        return {true, completed};
    }

    // Collects resources without blocking. Since the futures are deferred, one is ready only if
    // somebody has already waited on it, for instance through the future returned by an earlier
    // post. The slot is emptied so that the same resource cannot enter the free list twice.
    for (PostResourceFuture& future : m_postResourceFutures) {
        if (!future.valid()) continue;
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            mFreePostResources.push_back(future.get());
            future = PostResourceFuture();
        }
    }
    // With nothing free, the first occupied slot is run, which blocks until that blit has
    // finished. One resource is enough, so the loop stops there.
    if (mFreePostResources.empty()) {
        for (PostResourceFuture& future : m_postResourceFutures) {
            if (!future.valid()) continue;
            mFreePostResources.push_back(future.get());
            future = PostResourceFuture();
            break;
        }
    }
    if (mFreePostResources.empty()) {
        // Every resource is out after failed acquires: the next rebuild makes new ones.
        DISPLAY_VK_MESSAGE("postImpl", "No post resource left, the swapchain is rebuilt.");
        return {false, {}};
    }
    // Taken from the front and returned at the back, so resources rotate and consecutive posts
    // normally use different semaphores.
    PostResource* resource = mFreePostResources.front();
    mFreePostResources.pop_front();

    uint32_t index = 0;
    const VkResult acquired =
        mVk->vkAcquireNextImageKHR(mDevice, mSwapChainStateVk->getSwapChain(), UINT64_MAX,
                                   resource->imageAcquired, VK_NULL_HANDLE, &index);
    if (tolerated(acquired)) {
        // Out of circulation: its semaphore may still be signalled by the presentation engine,
        // so it stays in mPostResources until the next rebuild has drained the queues.
        return {false, {}};
    }
    DISPLAY_VK_CHECK(acquired, "postImpl");
    // Checked before the index is used for the future slots and the image list, which have the
    // same length.
    if (index >= m_postResourceFutures.size()) {
        NIMBREL_FATAL(::tavoro::base::FatalErrorCode())
            << "vkAcquireNextImageKHR gave image " << index << " of "
            << m_postResourceFutures.size();
    }
    // An earlier post to this same image may still hold the slot. Its fence is waited for and its
    // resource recovered now, because storing the new future below would overwrite the slot and
    // lose the resource.
    if (m_postResourceFutures[index].valid()) {
        mFreePostResources.push_back(m_postResourceFutures[index].get());
        m_postResourceFutures[index] = PostResourceFuture();
    }

    const VkImage target = mSwapChainStateVk->getVkImages()[index];
    const VkCommandBuffer cb = resource->commandBuffer;
    labelMarker(*resource->marker, "post");
    // The buffer cannot be pending here: a resource enters the free list either new or through its
    // future, which has waited for the fence.
    DISPLAY_VK_CHECK(mVk->vkResetCommandBuffer(cb, 0), "postImpl");
    beginOneTime(*mVk, cb, *resource->marker, "postImpl");
    // Starting from an undefined layout discards the old contents, which is fine because the blit
    // covers the whole image. The source stage is the transfer stage, the same one at which the
    // submission waits for imageAcquired, so the layout change cannot run before the image is
    // really available.
    VkImageMemoryBarrier toDst = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                  nullptr,
                                  VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_IMAGE_LAYOUT_UNDEFINED,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  VK_QUEUE_FAMILY_IGNORED,
                                  VK_QUEUE_FAMILY_IGNORED,
                                  target,
                                  kColorRange};
    mVk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                              0, 0, nullptr, 0, nullptr, 1, &toDst);
    const VkExtent2D extent = mSwapChainStateVk->getImageExtent();
    // The zero-filled first offsets and the full extents as second ones map the whole image onto
    // the whole swapchain image. Each axis is scaled on its own: a 400x400 image on an 800x600
    // surface is doubled in width and stretched by 1.5 in height.
    VkImageBlit region = {};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffsets[1] = {static_cast<int32_t>(image->imageCreateInfo.extent.width),
                            static_cast<int32_t>(image->imageCreateInfo.extent.height), 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstOffsets[1] = {static_cast<int32_t>(extent.width),
                            static_cast<int32_t>(extent.height), 1};
    const VkFormat format = image->imageCreateInfo.format;
    const VkImageTiling tiling = image->imageCreateInfo.tiling;
    const VkFormatFeatureFlags features = getFormatFeatures(format, tiling);
    VkFilter filter = VK_FILTER_LINEAR;
    // canPost lets a depth/stencil image through only if the swapchain has the same format. Linear
    // filtering is then ruled out whatever the format features say, so this is tested first.
    if (isDepthStencil(format)) {
        filter = VK_FILTER_NEAREST;
        if (!sDepthStencilFilterNoted) {
            sDepthStencilFilterNoted = true;
            DISPLAY_VK_MESSAGE("postImpl",
                               "The format of the display buffer, %s, is a depth/stencil format, "
                               "we can only use the VK_FILTER_NEAREST filter according to "
                               "VUID-vkCmdBlitImage-srcImage-00232.",
                               formatName(format));
        }
    } else if (!(features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) {
        filter = VK_FILTER_NEAREST;
        if (!sLinearFilterNoted) {
            sLinearFilterNoted = true;
            DISPLAY_VK_MESSAGE(
                "postImpl",
                "The format of the display buffer, %s, with the tiling, %s, doesn't support "
                "VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT, so we can only use the "
                "VK_FILTER_NEAREST filter according VUID-vkCmdBlitImage-filter-02001. The "
                "supported features are %s.",
                formatName(format), zandle_vk::vkEnumText(tiling),
                zandle_vk::vkFlagsText<VkFormatFeatureFlagBits>(features).c_str());
        }
    }
    mVk->vkCmdBlitImage(cb, image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, filter);
    // Copied from the first barrier, so the write access, image and range carry over; the source
    // access now stands for the blit's write.
    VkImageMemoryBarrier toPresent = toDst;
    toPresent.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
    toPresent.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    toPresent.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    mVk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                              0, 0, nullptr, 0, nullptr, 1, &toPresent);
    endOneTime(*mVk, cb, *resource->marker, "postImpl");
    // A fence must be unsignalled when it is submitted. It is reset only here, directly before the
    // submission, after the future of its previous use has seen it signal.
    DISPLAY_VK_CHECK(mVk->vkResetFences(mDevice, 1, &resource->fence), "postImpl");

    // Two posts in a row with the same semaphore are only logged, at most 10 times for each
    // swapchain, as the counter is set again by recreateSwapchain.
    if (resource->blitDone == mPreviousSemaphore && mRepeatedSemaphoreNotes > 0) {
        INFO("Continuous post use same semaphore.");
        --mRepeatedSemaphoreNotes;
    }
    mPreviousSemaphore = resource->blitDone;
    {
        const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        const VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 1,
                                     &resource->imageAcquired, &waitStage, 1, &cb, 1,
                                     &resource->blitDone};
        std::lock_guard<tavoro::base::Lock> hold(*mCompositorVkQueueLock);
        DISPLAY_VK_CHECK(mVk->vkQueueSubmit(mCompositorVkQueue, 1, &submit, resource->fence),
                         "postImpl");
    }
    const VkSemaphore blitDone = resource->blitDone;
    // Made only after the submission, since the future waits for a fence that would otherwise have
    // nothing to signal it. The slot of this image now keeps the resource out of the free list.
    const PostResourceFuture future = makePostResourceFuture(resource);
    m_postResourceFutures[index] = future;

    const VkSwapchainKHR swapChain = mSwapChainStateVk->getSwapChain();
    const VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 1, &blitDone,
                                      1, &swapChain, &index, nullptr};
    VkResult presented = VK_SUCCESS;
    {
        // The present queue has a lock of its own. The compositor lock was released at the end of
        // the block above, so this function never holds both.
        std::lock_guard<tavoro::base::Lock> hold(*mSwapChainVkQueueLock);
        presented = mVk->vkQueuePresentKHR(mSwapChainVkQueue, &present);
    }
    if (tolerated(presented)) {
        // The blit was submitted even though the present was turned down, so it is allowed to
        // finish before the failure is reported.
        future.wait();
        return {false, {}};
    }
    DISPLAY_VK_CHECK(presented, "postImpl");
    // Wraps the shared future so that callers can wait without seeing the resource. It completes
    // when the blit's fence has signalled, which does not mean that the image is already on
    // screen.
    return {true, std::async(std::launch::deferred, [future] { future.wait(); }).share()};
}

// Tells whether the image can be the source of the blit into the swapchain format. The first test
// that fails logs its reason and ends the check. postImpl treats a refusal as a skipped frame,
// because rebuilding the swapchain would not change the image.
bool DisplayVk::canPost(const VkImageCreateInfo& info) {
    const VkFormatFeatureFlags features = getFormatFeatures(info.format, info.tiling);
    const VkFormat presentFormat = SwapChainStateVk::getFormat();
    if (!(features & VK_FORMAT_FEATURE_BLIT_SRC_BIT)) {
        DISPLAY_VK_MESSAGE("canPost",
                           "VK_FORMAT_FEATURE_BLIT_SRC_BLIT is not supported for VkImage with "
                           "format %s, tilling %s. Supported features are %s.",
                           formatName(info.format), zandle_vk::vkEnumText(info.tiling),
                           zandle_vk::vkFlagsText<VkFormatFeatureFlagBits>(features).c_str());
        return false;
    }
    if (needsYcbcrConversion(info.format)) {
        DISPLAY_VK_MESSAGE("canPost",
                           "Format %s requires a sampler Y'CbCr conversion. Can't be used to "
                           "post.",
                           formatName(info.format));
        return false;
    }
    // Separate from the format test above: a format may support blits while this particular image
    // was created without the usage that allows them.
    if (!(info.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)) {
        DISPLAY_VK_MESSAGE("canPost",
                           "The VkImage is not created with the VK_IMAGE_USAGE_TRANSFER_SRC_BIT "
                           "usage flag. The usage flags are %s.",
                           zandle_vk::vkFlagsText<VkImageUsageFlagBits>(info.usage).c_str());
        return false;
    }
    // Signed integer formats blit only to signed ones. With a B8G8R8A8_UNORM swapchain, an
    // R8G8B8A8_SINT image gives true against false and is refused, while R8G8B8A8_UNORM gives
    // false on both sides and goes on. The unsigned test below works the same way.
    if (isSint(info.format) != isSint(presentFormat)) {
        DISPLAY_VK_MESSAGE("canPost",
                           "The format(%s) doesn't match with the format of the presentable "
                           "image(%s): either of the formats is a signed integer VkFormat, but "
                           "the other is not.",
                           formatName(info.format), formatName(presentFormat));
        return false;
    }
    if (isUint(info.format) != isUint(presentFormat)) {
        DISPLAY_VK_MESSAGE("canPost",
                           "The format(%s) doesn't match with the format of the presentable "
                           "image(%s): either of the formats is an unsigned integer VkFormat, "
                           "but the other is not.",
                           formatName(info.format), formatName(presentFormat));
        return false;
    }
    // Stricter than the integer tests, since the formats must be identical: D16_UNORM against
    // D32_SFLOAT is refused although both are depth formats.
    if ((isDepthStencil(info.format) || isDepthStencil(presentFormat)) &&
        info.format != presentFormat) {
        DISPLAY_VK_MESSAGE("canPost",
                           "The format(%s) doesn't match with the format of the presentable "
                           "image(%s): either of the formats is a depth/stencil VkFormat, but "
                           "the other is not the same format.",
                           formatName(info.format), formatName(presentFormat));
        return false;
    }
    // vkCmdBlitImage cannot resolve samples, so a multisampled image is refused.
    if (info.samples != VK_SAMPLE_COUNT_1_BIT) {
        DISPLAY_VK_MESSAGE("canPost",
                           "The VkImage is not created with the VK_SAMPLE_COUNT_1_BIT samples "
                           "value. The samples value is %s.",
                           zandle_vk::vkEnumText(info.samples));
        return false;
    }
    if (info.flags & VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT) {
        DISPLAY_VK_MESSAGE("canPost",
                           "The VkImage can't be created with flags containing "
                           "VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT. The flags are %s.",
                           zandle_vk::vkFlagsText<VkImageCreateFlagBits>(info.flags).c_str());
        return false;
    }
    return true;
}

// One query returns the features for both tilings, so the cache is keyed by format alone. In a
// post, canPost fills the entry and the filter choice in postImpl reads it again without asking
// the driver.
VkFormatFeatureFlags DisplayVk::getFormatFeatures(VkFormat format, VkImageTiling tiling) {
    auto found = mFormatPropertiesCache.find(format);
    if (found == mFormatPropertiesCache.end()) {
        VkFormatProperties properties = {};
        mVk->vkGetPhysicalDeviceFormatProperties(mPhysicalDevice, format, &properties);
        found = mFormatPropertiesCache.emplace(format, properties).first;
    }
    switch (tiling) {
        case VK_IMAGE_TILING_OPTIMAL:
            return found->second.optimalTilingFeatures;
        case VK_IMAGE_TILING_LINEAR:
            return found->second.linearTilingFeatures;
        // Reporting no features makes canPost refuse the image at its first test, so an image with
        // another tiling is never blitted.
        default:
            DISPLAY_VK_MESSAGE("getFormatFeatures", "Unknown tiling %#" PRIx64 ".",
                               static_cast<uint64_t>(tiling));
            return 0;
    }
}
