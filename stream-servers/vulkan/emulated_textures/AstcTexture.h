#pragma once

// The CPU upload path of one emulated ASTC image: a guest's buffer-to-image copy of whole levels
// is decoded at recording time into a host-visible staging buffer, and a copy from that buffer
// into the image's output image is recorded in its place. The staging buffer belongs to the
// command buffer that recorded the copy (its holder releases it when the command buffer is begun
// again, reset or freed), so every upload into an image has its own.

#include <cstdint>
#include <memory>

#include <vulkan/vulkan_core.h>

struct VkDecoderContext;

namespace zandle_vk {

struct VulkanDispatch;
class AstcCpuDecompressor;
class MemoryAllocatorVk;

// A staging buffer and its memory, destroyed with the object.
class AstcStagingBuffer {
public:
    AstcStagingBuffer(VulkanDispatch* vk, VkDevice device, MemoryAllocatorVk* memoryAllocator);
    ~AstcStagingBuffer();
    AstcStagingBuffer(const AstcStagingBuffer&) = delete;
    AstcStagingBuffer& operator=(const AstcStagingBuffer&) = delete;

    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Counted in the process's total of staging bytes while the object lives.
    uint64_t size = 0;

private:
    VulkanDispatch* mVk = nullptr;
    VkDevice mDevice = VK_NULL_HANDLE;
    MemoryAllocatorVk* mMemoryAllocator = nullptr;
};

class AstcTexture {
public:
    AstcTexture(VulkanDispatch* vk, VkDevice device, VkPhysicalDevice physicalDevice,
                VkExtent3D imgSize, uint32_t blockWidth, uint32_t blockHeight,
                AstcCpuDecompressor* decompressor, MemoryAllocatorVk* memoryAllocator);
    ~AstcTexture();
    AstcTexture(const AstcTexture&) = delete;
    AstcTexture& operator=(const AstcTexture&) = delete;

    bool canDecompressOnCpu() const;

    // Decodes the regions' blocks from `srcAstcData` (the source buffer's bytes, `astcDataSize`
    // of them) and records the copy of the decoded texels into `dstImage`. Returns the staging
    // buffer the recorded copy reads, for the command buffer to hold; null when nothing was
    // recorded (a region that is not a whole packed level, data out of bounds, a failure; each
    // logged).
    std::unique_ptr<AstcStagingBuffer> on_vkCmdCopyBufferToImage(
        VkCommandBuffer commandBuffer, const uint8_t* srcAstcData, uint64_t astcDataSize,
        VkImage dstImage, VkImageLayout dstImageLayout, uint32_t regionCount,
        const VkBufferImageCopy* pRegions, const VkDecoderContext& context);

    // Bytes of staging memory that live staging buffers hold, in the whole process.
    static uint64_t stagingBytes();

private:
    // A staging buffer of `size` bytes bound to host-visible memory and mapped at `*mapped`;
    // null (with a warning) when a step fails, whatever was made by then released.
    std::unique_ptr<AstcStagingBuffer> createVkBufferAndMapMemory(uint64_t size, uint8_t** mapped);
    // The memory type for staging: host-cached coherent memory first, then coherent memory.
    bool findStagingMemoryType(uint32_t allowed, uint32_t* typeIndex) const;

    VulkanDispatch* mVk = nullptr;
    VkDevice mDevice = VK_NULL_HANDLE;
    VkPhysicalDevice mPhysicalDevice = VK_NULL_HANDLE;
    VkExtent3D mImgSize{};
    uint32_t mBlockWidth = 1;
    uint32_t mBlockHeight = 1;
    AstcCpuDecompressor* mDecompressor = nullptr;
    MemoryAllocatorVk* mMemoryAllocator = nullptr;
};

}  // namespace zandle_vk
