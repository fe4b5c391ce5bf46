#pragma once

// The Vulkan compositor: draws the layers of a compose request into a target colour buffer with
// one fixed pipeline (a unit quad per layer, premultiplied-alpha blending over a cleared opaque
// black target). Up to `maxFramesInFlight` compositions run at once, each on its own descriptor
// sets, uniform slots, command buffer and fence.

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Lock.h"
#include "base/Mat4.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

struct BorrowedImageInfoVk;
namespace cindra {
class DebugMarkerManager;
class DebugMarkerHandle;
}  // namespace cindra
namespace zandle_vk {
class MemoryAllocatorVk;
}  // namespace zandle_vk

class CompositorVk : public nimbrel::Compositor {
public:
    static constexpr uint32_t kMaxLayersPerFrame = 16;
    static constexpr size_t kRenderTargetCacheSize = 128;
    static constexpr uint32_t kUniformSlotBytes = 128;

    using Mat4 = std::array<float, 16>;  // column-major

    struct CompositionLayer {
        uint32_t colorBufferId = 0;
        VkImageView imageView = VK_NULL_HANDLE;
        Mat4 posTransform{};
        Mat4 texcoordTransform{};
        bool operator==(const CompositionLayer& other) const;
    };

    using Factory = std::function<std::unique_ptr<CompositorVk>(
        const zandle_vk::VulkanDispatch* vk, VkDevice device, VkPhysicalDevice physicalDevice,
        VkQueue queue, std::shared_ptr<tavoro::base::Lock> queueLock, uint32_t queueFamilyIndex,
        uint32_t maxFramesInFlight, cindra::DebugMarkerManager* debugMarkerManager,
        zandle_vk::MemoryAllocatorVk* memoryAllocator)>;

    // A compositor ready for `compose`. Throws std::runtime_error, leaving nothing behind, when a
    // buffer finds no memory type; other Vulkan failures end the process.
    static std::unique_ptr<CompositorVk> create(
        const zandle_vk::VulkanDispatch* vk, VkDevice device, VkPhysicalDevice physicalDevice,
        VkQueue queue, std::shared_ptr<tavoro::base::Lock> queueLock, uint32_t queueFamilyIndex,
        uint32_t maxFramesInFlight, cindra::DebugMarkerManager* debugMarkerManager,
        zandle_vk::MemoryAllocatorVk* memoryAllocator);
    // Tests only: `create` makes what the factory makes; an empty factory restores the default.
    static void setFactoryForTesting(Factory f);

    ~CompositorVk() override;

    // Composes on the calling thread; the future is ready once the GPU has finished (waiting on
    // it may run the fence wait). Requests without a target compose nothing; layers without a
    // source, or whose source cannot be sampled, are left out, and only the first 16 drawable
    // layers are drawn (each case logged).
    CompositionFinishedWaitable compose(const CompositionRequest& request) override;
    // May be called from any thread: the id's cached render target, and the last layers of
    // every frame that drew from it, are dropped at the start of the next composition, before
    // any request can name the id again.
    void onImageDestroyed(uint32_t colorBufferHandle) override;

    bool canCompositeFrom(const VkImageCreateInfo& info);
    bool canCompositeTo(const VkImageCreateInfo& info);
    VkFormatFeatureFlags getFormatFeatures(VkFormat format, VkImageTiling tiling);

    // Bytes between uniform slots: the smallest multiple of the device's alignment that holds
    // one slot, or the alignment itself when it is larger.
    static uint64_t uniformStride(VkDeviceSize minUniformBufferOffsetAlignment);
    // The layer's matrices for a target of W x H and a source of w x h.
    static void layerTransforms(const nimbrel::ComposeLayer& props, float targetWidth,
                                float targetHeight, float sourceWidth, float sourceHeight,
                                Mat4* posTransform, Mat4* texcoordTransform);

    // The objects every composition draws with, for a benchmark's baseline that records the
    // same draws itself.
    struct FixedObjects {
        VkRenderPass renderPass;
        VkPipeline pipeline;
        VkPipelineLayout pipelineLayout;
        VkDescriptorSetLayout descriptorSetLayout;
        VkBuffer vertexBuffer;
        VkBuffer indexBuffer;
    };
    FixedObjects fixedObjectsForTesting() const {
        return {mRenderPass,          mPipeline,           mPipelineLayout,
                mDescriptorSetLayout, mVertexBuffer.buffer, mIndexBuffer.buffer};
    }

    size_t renderTargetCountForTesting() const { return mRenderTargets.size(); }
    uint64_t uniformStrideForTesting() const { return mUniformStride; }

protected:
    // A compositor with no Vulkan objects, for test doubles that override `compose`.
    CompositorVk();

private:
    struct PerFrameResources;
    struct RenderTarget;
    struct Composition;
    using FrameFuture = std::shared_future<PerFrameResources*>;

    CompositorVk(const zandle_vk::VulkanDispatch* vk, VkDevice device,
                 VkPhysicalDevice physicalDevice, VkQueue queue,
                 std::shared_ptr<tavoro::base::Lock> queueLock, uint32_t queueFamilyIndex,
                 uint32_t maxFramesInFlight, cindra::DebugMarkerManager* debugMarkerManager,
                 zandle_vk::MemoryAllocatorVk* memoryAllocator);

    void setUpCommandPool();
    void setUpSampler();
    void setUpGraphicsPipeline();
    void setUpVertexBuffers();
    void setUpUniformBuffers();
    void setUpDescriptorSets();
    void setUpFences();
    void setUpFrameResourceFutures();

    VkShaderModule createShaderModule(const uint32_t* words, size_t wordCount);
    struct BufferAndMemory {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    std::optional<BufferAndMemory> createBuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                VkMemoryPropertyFlags properties);
    BufferAndMemory createStagingBufferWithData(const void* data, VkDeviceSize size);
    void destroyBuffer(const BufferAndMemory& b);
    void copyBuffer(VkBuffer source, VkBuffer destination, VkDeviceSize size);
    void runSingleTimeCommands(const std::function<void(VkCommandBuffer)>& record);

    void dropDestroyedImages();
    RenderTarget* getOrCreateRenderTarget(const BorrowedImageInfoVk& target);
    std::optional<Composition> buildCompositionLayers(const CompositionRequest& request);
    void updateDescriptorSetsIfChanged(const std::vector<CompositionLayer>& layers,
                                       PerFrameResources& frame);
    FrameFuture frameFenceWait(PerFrameResources* frame);

    const zandle_vk::VulkanDispatch* mVk = nullptr;
    VkDevice mDevice = VK_NULL_HANDLE;
    VkPhysicalDevice mPhysicalDevice = VK_NULL_HANDLE;
    VkQueue mQueue = VK_NULL_HANDLE;
    uint32_t mQueueFamilyIndex = 0;
    std::shared_ptr<tavoro::base::Lock> mQueueLock;

    VkDescriptorSetLayout mDescriptorSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout mPipelineLayout = VK_NULL_HANDLE;
    VkRenderPass mRenderPass = VK_NULL_HANDLE;
    VkPipeline mPipeline = VK_NULL_HANDLE;
    BufferAndMemory mVertexBuffer;
    BufferAndMemory mIndexBuffer;
    VkDescriptorPool mDescriptorPool = VK_NULL_HANDLE;
    VkCommandPool mCommandPool = VK_NULL_HANDLE;
    VkSampler mSampler = VK_NULL_HANDLE;
    BufferAndMemory mUniformBuffer;
    uint8_t* mUniformMapping = nullptr;
    uint64_t mUniformStride = 0;

    std::vector<std::unique_ptr<PerFrameResources>> mFrames;
    std::deque<FrameFuture> mFreeFrames;

    std::unordered_map<VkFormat, VkFormatProperties> mFormatProperties;
    uint32_t mMaxFramesInFlight = 0;
    // Most recently used first.
    std::list<std::pair<uint32_t, std::unique_ptr<RenderTarget>>> mRenderTargets;
    std::unordered_map<uint32_t, decltype(mRenderTargets)::iterator> mRenderTargetIndex;
    cindra::DebugMarkerManager* mDebugMarkerManager = nullptr;
    zandle_vk::MemoryAllocatorVk* mMemoryAllocator = nullptr;

    std::mutex mDestroyedLock;  // guards mDestroyedImages
    // Each id once, however often it is reported before the next composition.
    std::unordered_set<uint32_t> mDestroyedImages;
};
