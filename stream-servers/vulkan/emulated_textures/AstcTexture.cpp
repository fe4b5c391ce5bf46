#include "stream-servers/vulkan/emulated_textures/AstcTexture.h"

namespace zandle_vk {

// No upload is decoded on the CPU yet.
AstcStagingBuffer::AstcStagingBuffer(VulkanDispatch* vk, VkDevice device,
                                     MemoryAllocatorVk* memoryAllocator)
    : mVk(vk), mDevice(device), mMemoryAllocator(memoryAllocator) {}
AstcStagingBuffer::~AstcStagingBuffer() { (void)mVk, (void)mDevice, (void)mMemoryAllocator; }

AstcTexture::AstcTexture(VulkanDispatch* vk, VkDevice device, VkPhysicalDevice physicalDevice,
                         VkExtent3D imgSize, uint32_t blockWidth, uint32_t blockHeight,
                         AstcCpuDecompressor* decompressor, MemoryAllocatorVk* memoryAllocator)
    : mVk(vk), mDevice(device), mPhysicalDevice(physicalDevice), mImgSize(imgSize),
      mBlockWidth(blockWidth), mBlockHeight(blockHeight), mDecompressor(decompressor),
      mMemoryAllocator(memoryAllocator) {}
AstcTexture::~AstcTexture() {
    (void)mVk, (void)mDevice, (void)mPhysicalDevice, (void)mImgSize, (void)mBlockWidth,
        (void)mBlockHeight, (void)mDecompressor, (void)mMemoryAllocator;
}

bool AstcTexture::canDecompressOnCpu() const { return false; }

std::unique_ptr<AstcStagingBuffer> AstcTexture::on_vkCmdCopyBufferToImage(
    VkCommandBuffer, const uint8_t*, uint64_t, VkImage, VkImageLayout, uint32_t,
    const VkBufferImageCopy*, const VkDecoderContext&) {
    return nullptr;
}

}  // namespace zandle_vk
