#pragma once

// The host side of a guest image in an ETC2/EAC or ASTC LDR format the device cannot sample:
// an output image in a format the host can use, and one single-level image per mip level whose
// texels are the guest's compressed blocks. Copies the guest records against its image go to
// the mip images block for block; a compute shader decodes them into the output image at the
// pipeline barrier that makes the image readable. Images that are not emulated hold a default
// record. Used only under the decoder state's lock; the Vulkan objects are released by destroy()
// alone, never by the destructor.

#include <cstdint>
#include <memory>
#include <vector>

#include <vulkan/vulkan_core.h>

struct VkDecoderContext;

namespace zandle_vk {

struct VulkanDispatch;
class AstcStagingBuffer;
class AstcTexture;
class GpuDecompressionPipeline;
class GpuDecompressionPipelineManager;
class MemoryAllocatorVk;

class CompressedImageInfo {
public:
    // The default record, for an image that is not emulated.
    CompressedImageInfo() = default;
    explicit CompressedImageInfo(VkDevice device);
    // The record of an emulated image.
    CompressedImageInfo(VkDevice device, const VkImageCreateInfo& createInfo,
                        GpuDecompressionPipelineManager* pipelineManager);
    ~CompressedImageInfo();
    CompressedImageInfo(CompressedImageInfo&&) noexcept;
    CompressedImageInfo& operator=(CompressedImageInfo&&) noexcept;
    CompressedImageInfo(const CompressedImageInfo&) = delete;
    CompressedImageInfo& operator=(const CompressedImageInfo&) = delete;

    // ---- Format lookups.
    static bool isEtc2(VkFormat format);
    static bool isAstc(VkFormat format);
    static bool isEtc2RgbWithoutAlpha(VkFormat format);
    static VkFormat getOutputFormat(VkFormat format, bool transcodeAstcToBc3);
    static VkFormat getCompressedMipmapsFormat(VkFormat format);
    // Block size of the format; 1x1 for formats that are not emulated.
    static VkExtent2D blockSize(VkFormat format);

    bool isEtc2() const { return isEtc2(compressedFormat); }
    bool isAstc() const { return isAstc(compressedFormat); }

    // ---- Creation, memory, destruction.
    VkImageCreateInfo getOutputCreateInfo(const VkImageCreateInfo& createInfo) const;
    // Makes one image per level from the create info the output image was made with (once per
    // record) and lays them out after the output image in one allocation. On a failure every
    // mip image made is destroyed and the driver's result returned; the output image is the
    // caller's.
    VkResult createCompressedMipmapImages(VulkanDispatch* vk, const VkImageCreateInfo& createInfo);
    void initAstcCpuDecompression(VulkanDispatch* vk, VkPhysicalDevice physicalDevice,
                                  MemoryAllocatorVk* memoryAllocator);
    VkMemoryRequirements getMemoryRequirements() const { return memoryRequirements; }
    // Binds every mip image after the output image; the last failing bind's result.
    VkResult bindCompressedMipmapsMemory(VulkanDispatch* vk, VkDeviceMemory memory,
                                         VkDeviceSize memoryOffset);
    void destroy(VulkanDispatch* vk);

    VkImage outputImage = VK_NULL_HANDLE;
    VkImage compressedMipmap(uint32_t level) const {
        return level < compressedMipmaps.size() ? compressedMipmaps[level] : VK_NULL_HANDLE;
    }
    VkExtent3D mipmapExtent(uint32_t level) const;
    VkExtent3D compressedMipmapExtent(uint32_t level) const;

    // ---- Copy regions, in blocks of the mip images.
    VkExtent3D compressedMipmapPortion(const VkExtent3D& extent, uint32_t level) const;
    VkBufferImageCopy getBufferImageCopy(const VkBufferImageCopy& region) const;
    static VkImageCopy getCompressedMipmapsImageCopy(const VkImageCopy& region,
                                                     const CompressedImageInfo& srcInfo,
                                                     const CompressedImageInfo& dstInfo,
                                                     bool needEmulatedSrc, bool needEmulatedDst);
    // Whether a level and layers lie inside the image.
    bool subresourceWithin(uint32_t level, uint32_t baseLayer, uint32_t layerCount) const;

    // ---- CPU decoding of ASTC uploads.
    bool canDecompressOnCpu() const;
    std::unique_ptr<AstcStagingBuffer> decompressOnCpu(VkCommandBuffer commandBuffer,
                                                       const uint8_t* data, uint64_t dataSize,
                                                       VkImage dstImage,
                                                       VkImageLayout dstImageLayout,
                                                       uint32_t regionCount,
                                                       const VkBufferImageCopy* regions,
                                                       const VkDecoderContext& context);

    // ---- GPU decoding at barriers.
    // Records the decode for one image barrier, or appends the barriers standing for it to
    // outputBarriers; true when it dispatched.
    bool decompressIfNeeded(VulkanDispatch* vk, VkCommandBuffer commandBuffer,
                            VkPipelineStageFlags srcStageMask, VkPipelineStageFlags dstStageMask,
                            const VkImageMemoryBarrier& barrier,
                            std::vector<VkImageMemoryBarrier>& outputBarriers);
    // The barrier's range with the remaining counts resolved and clipped to the image.
    VkImageSubresourceRange resolvedRange(const VkImageSubresourceRange& range) const;
    std::vector<VkImageMemoryBarrier> getCompressedMipmapBarriers(
        const VkImageMemoryBarrier& barrier) const;
    VkResult initDecompressionResources(VulkanDispatch* vk, VkDevice device);
    void decompress(VulkanDispatch* vk, VkCommandBuffer commandBuffer,
                    const VkImageSubresourceRange& range);

    VkFormat compressedFormat = VK_FORMAT_UNDEFINED;
    VkFormat outputFormat = VK_FORMAT_UNDEFINED;
    VkFormat compressedMipmapsFormat = VK_FORMAT_UNDEFINED;
    VkImageType imageType = VK_IMAGE_TYPE_MAX_ENUM;
    VkImageUsageFlags usage = 0;
    uint32_t mipLevels = 1;
    VkExtent3D extent{0, 0, 0};
    uint32_t blockWidth = 1;
    uint32_t blockHeight = 1;
    uint32_t layerCount = 1;
    VkDevice device = VK_NULL_HANDLE;
    std::vector<VkImage> compressedMipmaps;
    std::vector<VkDeviceSize> mipmapOffsets;
    VkMemoryRequirements memoryRequirements{};
    std::unique_ptr<AstcTexture> astcTexture;
    GpuDecompressionPipelineManager* pipelineManager = nullptr;
    GpuDecompressionPipeline* decompPipeline = nullptr;
    std::vector<VkDescriptorSet> decompDescriptorSets;
    VkDescriptorPool decompDescriptorPool = VK_NULL_HANDLE;
    std::vector<VkImageView> compressedMipmapViews;
    std::vector<VkImageView> outputImageViews;
    bool decompResourcesReady = false;

private:
    void destroyDecompressionResources(VulkanDispatch* vk);
};

}  // namespace zandle_vk
