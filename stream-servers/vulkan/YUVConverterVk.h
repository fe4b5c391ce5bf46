#pragma once

// Converts one frame of 8-bit YUV 4:2:0 guest data into the RGBA picture of a colour buffer's
// Vulkan image: the planes are uploaded into single-channel images (one two-channel image for
// interleaved chroma) and one quad is drawn over the destination with a BT.601 limited-range
// fragment shader.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>

#include "base/Lock.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace cindra {
class DebugMarkerManager;
class DebugMarkerHandle;
}  // namespace cindra
namespace zandle_vk {
class MemoryAllocatorVk;
}  // namespace zandle_vk

// Where the planes of a frame lie in the guest's bytes. Strides are rounded up to `alignment`
// (a power of two); the chroma planes are half the luma stride wide and h/2 rows high.
// Interleaved chroma is one plane of (w/2) sample pairs per row, its row the two chroma
// strides wide.
struct YuvFrameLayout {
    uint32_t lumaStride = 0;
    uint32_t chromaStride = 0;
    uint64_t lumaSize = 0;
    uint64_t chromaSize = 0;  // of one planar chroma plane; twice this when interleaved
    uint64_t crOffset = 0;
    uint64_t cbOffset = 0;
    uint64_t totalBytes = 0;
    bool interleaved = false;

    // False with a line for a format other than YV12, YUV_420_888 or NV12, a size below 2×2, or
    // an alignment that is not a power of two.
    static bool compute(uint32_t width, uint32_t height, uint32_t alignment,
                        int32_t frameworkFormat, YuvFrameLayout* out);
};

class YUVConverterVk {
public:
    YUVConverterVk(const zandle_vk::VulkanDispatch* deviceDispatch,
                   const zandle_vk::VulkanDispatch* instanceDispatch, VkDevice device,
                   VkPhysicalDevice physicalDevice, VkQueue queue,
                   std::shared_ptr<tavoro::base::Lock> queueLock, uint32_t queueFamilyIndex,
                   cindra::DebugMarkerManager* debugMarkerManager,
                   zandle_vk::MemoryAllocatorVk* memoryAllocator);
    ~YUVConverterVk();
    YUVConverterVk(const YUVConverterVk&) = delete;
    YUVConverterVk& operator=(const YUVConverterVk&) = delete;

    // Whether construction made every lasting object; otherwise every conversion is refused.
    bool ready() const { return mReady; }

    // Converts the frame in `pixels` (`bytes` long, laid out for `frameworkFormat` and
    // `rowAlignment`) into `image` (at least width × height, R8G8B8A8 views allowed, colour
    // attachment usage), which is left in VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, opaque.
    // Refuses, with a line and before any upload, input shorter than the layout reads. Returns
    // once the GPU has finished (waiting on its own fence only).
    bool drawConvert(VkImage image, uint32_t width, uint32_t height, const void* pixels,
                     uint64_t bytes, uint32_t rowAlignment, int32_t frameworkFormat);

private:
    struct Frame;
    bool createBuffer(VkBufferUsageFlags usage, VkMemoryPropertyFlags properties,
                      VkDeviceSize size, const char* tag, VkBuffer* buffer,
                      VkDeviceMemory* memory);
    bool createPlaneImage(uint32_t width, uint32_t height, VkFormat format, VkImage* image,
                          VkDeviceMemory* memory);
    bool createView(VkImage image, VkFormat format, VkComponentSwizzle red, VkImageView* view);
    bool submitAndWait(VkCommandBuffer commandBuffer, const char* operation);
    bool makeLastingObjects(uint32_t queueFamilyIndex);
    void destroyBuffer(VkBuffer buffer, VkDeviceMemory memory);

    const zandle_vk::VulkanDispatch* mVk;
    const zandle_vk::VulkanDispatch* mInstanceVk;
    VkDevice mDevice;
    VkPhysicalDevice mPhysicalDevice;
    VkQueue mQueue;
    std::shared_ptr<tavoro::base::Lock> mQueueLock;
    std::unique_ptr<cindra::DebugMarkerHandle> mMarker;
    zandle_vk::MemoryAllocatorVk* mAllocator;

    VkShaderModule mVertexShader = VK_NULL_HANDLE;
    VkShaderModule mFragmentShader = VK_NULL_HANDLE;
    VkBuffer mVertexBuffer = VK_NULL_HANDLE;
    VkDeviceMemory mVertexMemory = VK_NULL_HANDLE;
    VkBuffer mIndexBuffer = VK_NULL_HANDLE;
    VkDeviceMemory mIndexMemory = VK_NULL_HANDLE;
    VkCommandPool mCommandPool = VK_NULL_HANDLE;
    // The size-independent parts of a conversion, made once (so no pipeline cache is needed):
    // the viewport and scissor are dynamic and the attachment format is fixed.
    VkSampler mSampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout mSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout mPipelineLayout = VK_NULL_HANDLE;
    VkRenderPass mRenderPass = VK_NULL_HANDLE;
    VkPipeline mPipeline = VK_NULL_HANDLE;
    bool mReady = false;
};
