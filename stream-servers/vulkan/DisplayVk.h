#pragma once

// The Vulkan display of one display surface: shows borrowed colour-buffer images in a
// swapchain of the surface, blitting each whole image onto a whole swapchain image. The
// swapchain is rebuilt lazily, by the first post after the surface was bound or resized or a
// post failed. Per-post Vulkan objects are pooled: ten image-borrow resources for the display's
// life and one post resource more than there are swapchain images.

#include <vulkan/vulkan_core.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/Lock.h"
#include "stream-servers/BorrowedImage.h"
#include "stream-servers/DisplaySurface.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace cindra {
class DebugMarkerManager;
class DebugMarkerHandle;
template <class Clock>
class HealthMonitor;
}  // namespace cindra

class SwapChainStateVk;

class DisplayVk : public nimbrel::Display {
public:
    DisplayVk(const zandle_vk::VulkanDispatch& vk, VkPhysicalDevice physicalDevice,
              uint32_t swapChainQueueFamilyIndex, uint32_t compositorQueueFamilyIndex,
              VkDevice device, VkQueue compositorVkQueue,
              std::shared_ptr<tavoro::base::Lock> compositorVkQueueLock,
              VkQueue swapChainVkQueue, std::shared_ptr<tavoro::base::Lock> swapChainVkQueueLock,
              cindra::DebugMarkerManager* debugMarkerManager,
              cindra::HealthMonitor<std::chrono::steady_clock>* healthMonitor);
    // Waits for every post first. Fatal while still bound: unbind first.
    ~DisplayVk() override;

    // `success` false when nothing was shown (the swapchain has to be re-created first: the
    // next post does it); the completion is ready once the GPU is done with the post. Its
    // fence wait runs on the first thread that waits.
    virtual PostResult post(const nimbrel::BorrowedImageInfo* image);
    // Waits until the swapchain's and the compositor's queues are idle.
    virtual void drainQueues();
    // Keeps the function table the display was made with for as long as the display lives.
    void keepDispatch(std::unique_ptr<const zandle_vk::VulkanDispatch> table) {
        mOwnedDispatch = std::move(table);
    }

protected:
    // Without Vulkan objects: for doubles that replace post and drainQueues.
    DisplayVk();

    void onSurfaceBound(nimbrel::DisplaySurface* surface) override;
    void onSurfaceUpdated(nimbrel::DisplaySurface* surface) override;
    void onSurfaceUnbound() override;

private:
    class ImageBorrowResource;
    class PostResource;
    class ImageBorrower;
    // Its value is owned by mPostResources; it has run by the time the display destroys it.
    using PostResourceFuture = std::shared_future<PostResource*>;

    PostResult postImpl(const nimbrel::BorrowedImageInfo* image);
    bool recreateSwapchain();
    void waitForPostResources();
    // A signalled image-borrow resource, reset; `taken` is one the same post holds already.
    ImageBorrowResource* getBorrowerResource(const ImageBorrowResource* taken);
    bool canPost(const VkImageCreateInfo& info);
    VkFormatFeatureFlags getFormatFeatures(VkFormat format, VkImageTiling tiling);
    PostResourceFuture makePostResourceFuture(PostResource* resource);

    std::unique_ptr<const zandle_vk::VulkanDispatch> mOwnedDispatch;  // outlives every call
    const zandle_vk::VulkanDispatch* mVk = nullptr;
    VkPhysicalDevice mPhysicalDevice = VK_NULL_HANDLE;
    uint32_t mSwapChainQueueFamilyIndex = 0;
    uint32_t mCompositorQueueFamilyIndex = 0;
    VkDevice mDevice = VK_NULL_HANDLE;
    VkQueue mCompositorVkQueue = VK_NULL_HANDLE;
    std::shared_ptr<tavoro::base::Lock> mCompositorVkQueueLock;
    VkQueue mSwapChainVkQueue = VK_NULL_HANDLE;
    std::shared_ptr<tavoro::base::Lock> mSwapChainVkQueueLock;
    VkCommandPool mCommandPool = VK_NULL_HANDLE;
    // Every post resource of the swapchain, destroyed only here (on the display's thread, after
    // the queues were drained), never by a thread that waited on a completion: their command
    // buffers belong to the display's pool. One taken out by an acquire that failed, whose
    // semaphore may still be signalled, stays here until the next rebuild.
    std::vector<std::unique_ptr<PostResource>> mPostResources;
    std::deque<PostResource*> mFreePostResources;
    std::vector<PostResourceFuture> m_postResourceFutures;  // one slot per swapchain image
    std::vector<std::unique_ptr<ImageBorrowResource>> mImageBorrowResources;
    std::unique_ptr<SwapChainStateVk> mSwapChainStateVk;
    bool mNeedToRecreateSwapChain = true;
    VkSemaphore mPreviousSemaphore = VK_NULL_HANDLE;
    int32_t mRepeatedSemaphoreNotes = 10;
    std::unordered_map<VkFormat, VkFormatProperties> mFormatPropertiesCache;
    cindra::DebugMarkerManager* mDebugMarkerManager = nullptr;
    cindra::HealthMonitor<std::chrono::steady_clock>* mHealthMonitor = nullptr;
};
