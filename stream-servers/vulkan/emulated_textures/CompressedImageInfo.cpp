/*
 * Backs a guest's ETC2, EAC or ASTC image with an output image in a decoded format, plus one
 * single-level integer image per mip level whose texels each hold one compressed block. The
 * constructor derives formats and block size; outputImage must exist before
 * createCompressedMipmapImages lays out one memory block for all of them, which
 * bindCompressedMipmapsMemory then uses. Copies are rewritten into block units, so raw blocks land
 * in the level images. Decoding waits for a barrier to a readable layout, where decompressIfNeeded
 * records a compute pass; ASTC can instead go through astcTexture on the CPU.
 */
#include "stream-servers/vulkan/emulated_textures/CompressedImageInfo.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"
#include "stream-servers/vulkan/emulated_textures/AstcTexture.h"
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"

namespace zandle_vk {

namespace {

// The range tests below rely on consecutive enum values: ETC2 and EAC fill 147 to 156, and ASTC
// fills 157 to 184, which is 14 block sizes times two formats.
constexpr uint32_t kFirstEmulated = VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK;  // 147
constexpr uint32_t kLastEtc2 = VK_FORMAT_EAC_R11G11_SNORM_BLOCK;        // 156
constexpr uint32_t kLastAstc = VK_FORMAT_ASTC_12x12_SRGB_BLOCK;         // 184

// ASTC block sizes in format order; each size has a UNORM and an SRGB format.
constexpr VkExtent2D kAstcBlocks[] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},
                                      {8, 5},  {8, 6},  {8, 8},  {10, 5},  {10, 6},
                                      {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// Rounds up without computing a + b - 1, which could wrap for a large a. 17 over 8 gives 2 plus 1,
// so 3; 16 over 8 gives 2. b must not be zero.
uint32_t ceilDiv(uint32_t a, uint32_t b) { return a / b + (a % b != 0); }

// A guest's layout as its 32 bits, which need not name an enumerator.
uint32_t raw(const VkImageLayout& layout) {
    // The bytes are copied out because loading an enum object that holds a value outside its range
    // is not well defined.
    uint32_t value = 0;
    memcpy(&value, &layout, sizeof(value));
    return value;
}

// Layouts from which the guest may sample or copy the image; moving into one of them is what
// triggers decoding. GENERAL counts as both readable and writable, so a barrier between two
// GENERAL layouts passes both tests.
bool readable(const VkImageLayout& layout) {
    const uint32_t v = raw(layout);
    return v == VK_IMAGE_LAYOUT_GENERAL || v == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL ||
           v == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL || v == VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL_KHR;
}

bool writable(const VkImageLayout& layout) {
    const uint32_t v = raw(layout);
    return v == VK_IMAGE_LAYOUT_GENERAL || v == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
}

// Covers the BC, ETC2, EAC and ASTC formats, which are consecutive in the core enum. Here it
// separates a BC3 output from a plain RGBA or R16 one.
bool blockCompressed(VkFormat format) {
    return format >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
}

// A driver's alignment as a power of two; 0 reads as 1. False for any other value.
bool validAlignment(VkDeviceSize* alignment) {
    if (*alignment == 0) *alignment = 1;
    // A power of two shares no bit with its predecessor: 256 & 255 is 0, while 24 & 23 is 16 and
    // is rejected. The offset rounding in createCompressedMipmapImages masks with alignment - 1
    // and gives wrong offsets for other values.
    if (*alignment & (*alignment - 1)) {
        ERR("vkGetImageMemoryRequirements returned non-power-of-two alignment: %llu",
            static_cast<unsigned long long>(*alignment));
        return false;
    }
    return true;
}

}  // namespace

CompressedImageInfo::CompressedImageInfo(VkDevice device) : device(device) {}

// The pipelineManager tested in the initialiser list is the parameter, so it does not depend on
// the order in which members are set. A null manager is accepted: ASTC then maps to RGBA8 rather
// than BC3, and initDecompressionResources fails later. No Vulkan object is created here.
CompressedImageInfo::CompressedImageInfo(VkDevice device, const VkImageCreateInfo& createInfo,
                                         GpuDecompressionPipelineManager* pipelineManager)
    : compressedFormat(createInfo.format),
      outputFormat(getOutputFormat(createInfo.format,
                                   pipelineManager && pipelineManager->transcodeAstcToBc3())),
      compressedMipmapsFormat(getCompressedMipmapsFormat(createInfo.format)),
      imageType(createInfo.imageType),
      usage(createInfo.usage),
      mipLevels(createInfo.mipLevels),
      extent(createInfo.extent),
      blockWidth(blockSize(createInfo.format).width),
      blockHeight(blockSize(createInfo.format).height),
      layerCount(createInfo.arrayLayers),
      device(device),
      pipelineManager(pipelineManager) {}

// Makes no Vulkan calls, so destroy has to run first or the images, views and descriptor pool
// leak. It is defaulted here, where AstcTexture.h is included, because deleting astcTexture needs
// the complete type.
CompressedImageInfo::~CompressedImageInfo() = default;
CompressedImageInfo::CompressedImageInfo(CompressedImageInfo&&) noexcept = default;
CompressedImageInfo& CompressedImageInfo::operator=(CompressedImageInfo&&) noexcept = default;

// ---- Format lookups.

bool CompressedImageInfo::isEtc2(VkFormat format) {
    return format >= kFirstEmulated && format <= kLastEtc2;
}

bool CompressedImageInfo::isAstc(VkFormat format) {
    // Starting just above kLastEtc2 keeps the two families disjoint: 156 is EAC, 157 is ASTC 4x4
    // UNORM.
    return format > kLastEtc2 && format <= kLastAstc;
}

bool CompressedImageInfo::isEtc2RgbWithoutAlpha(VkFormat format) {
    return format == VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK || format == VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK;
}

// Gives the format that the guest's image really has on the host. ETC2 with or without alpha
// becomes four-channel RGBA8, EAC keeps its channel count and sign at 16 bits, and a format that
// is not emulated is returned unchanged.
VkFormat CompressedImageInfo::getOutputFormat(VkFormat format, bool transcodeAstcToBc3) {
    switch (format) {
        case VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK:
            return VK_FORMAT_R8G8B8A8_SRGB;
        case VK_FORMAT_EAC_R11_UNORM_BLOCK:
            return VK_FORMAT_R16_UNORM;
        case VK_FORMAT_EAC_R11_SNORM_BLOCK:
            return VK_FORMAT_R16_SNORM;
        case VK_FORMAT_EAC_R11G11_UNORM_BLOCK:
            return VK_FORMAT_R16G16_UNORM;
        case VK_FORMAT_EAC_R11G11_SNORM_BLOCK:
            return VK_FORMAT_R16G16_SNORM;
        default:
            break;
    }
    if (isAstc(format)) {
        // UNORM and SRGB alternate from ASTC 4x4 UNORM, so an odd distance means SRGB: 5x4 SRGB is
        // 3 places on.
        const bool srgb = (format - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) % 2 == 1;
        if (transcodeAstcToBc3) return srgb ? VK_FORMAT_BC3_SRGB_BLOCK : VK_FORMAT_BC3_UNORM_BLOCK;
        return srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    }
    return format;
}

// Picks an integer format whose texel is as large as one compressed block, so blocks can be copied
// in bit for bit. ETC2 RGB and RGBA1 and single-channel EAC have 64-bit blocks; ETC2 RGBA8,
// two-channel EAC and ASTC have 128-bit blocks and take the fallback at the end.
VkFormat CompressedImageInfo::getCompressedMipmapsFormat(VkFormat format) {
    switch (format) {
        case VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK:
            return VK_FORMAT_R16G16B16A16_UINT;
        case VK_FORMAT_EAC_R11_UNORM_BLOCK:
        case VK_FORMAT_EAC_R11_SNORM_BLOCK:
            return VK_FORMAT_R32G32_UINT;
        default:
            break;
    }
    return isEtc2(format) || isAstc(format) ? VK_FORMAT_R32G32B32A32_UINT : format;
}

// Halving the distance from ASTC 4x4 UNORM folds each UNORM and SRGB pair onto one table entry:
// distances 2 and 3 both give index 1, the 5x4 block. Other formats report 1x1, which makes the
// block divisions elsewhere leave sizes unchanged.
VkExtent2D CompressedImageInfo::blockSize(VkFormat format) {
    if (isEtc2(format)) return {4, 4};
    if (isAstc(format)) return kAstcBlocks[(format - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) / 2];
    return {1, 1};
}

// ---- Creation, memory, destruction.

VkImageCreateInfo CompressedImageInfo::getOutputCreateInfo(
    const VkImageCreateInfo& createInfo) const {
    VkImageCreateInfo out = createInfo;
    out.format = outputFormat;
    // The decoding shader writes the output through storage image views, whether or not the guest
    // asked for storage usage.
    out.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (blockCompressed(outputFormat)) {
        // A BC3 output is written one block at a time through an R32G32B32A32_UINT view, which
        // needs both the mutable and the block-texel-view flags. Extended usage permits storage
        // usage that the BC3 format itself does not support.
        out.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT |
                     VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT |
                     VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    } else {
        // The guest may have set this flag legitimately for its compressed format, but Vulkan
        // forbids it on an uncompressed image, so it has to be removed now that the format has
        // changed.
        out.flags &= ~VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
        out.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    }
    return out;
}

// Creates the per-level images and works out the combined memory requirements. outputImage must
// already exist, since its requirements are queried here. On failure the level images are
// destroyed and the state is reset, while outputImage is left alone.
VkResult CompressedImageInfo::createCompressedMipmapImages(VulkanDispatch* vk,
                                                           const VkImageCreateInfo& createInfo) {
    // A non-empty vector means an earlier call succeeded, so offsets and requirements are already
    // in place.
    if (!compressedMipmaps.empty()) return VK_SUCCESS;
    VkImageCreateInfo info = createInfo;
    info.format = compressedMipmapsFormat;
    info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    info.flags &= ~VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
    info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    // Levels get separate images because a block grid does not halve like a mip chain. With 4x4
    // blocks, a 20 texel wide level 0 has 5 blocks and the 10 texel level 1 has 3, whereas mip 1
    // of a 5 wide image would have 2.
    info.mipLevels = 1;
    // Null entries let the cleanup below skip levels that were never created.
    compressedMipmaps.assign(mipLevels, VK_NULL_HANDLE);
    VkResult result = VK_SUCCESS;
    for (uint32_t level = 0; level < mipLevels && result == VK_SUCCESS; ++level) {
        info.extent = compressedMipmapExtent(level);
        result = vk->vkCreateImage(device, &info, nullptr, &compressedMipmaps[level]);
        // Success with a null handle is turned into an error, because the handle is used in the
        // requirement query and in later binds.
        if (result == VK_SUCCESS && !compressedMipmaps[level]) result = VK_ERROR_UNKNOWN;
    }
    std::vector<VkMemoryRequirements> levels(mipLevels);
    if (result == VK_SUCCESS) {
        vk->vkGetImageMemoryRequirements(device, outputImage, &memoryRequirements);
        if (!validAlignment(&memoryRequirements.alignment)) result = VK_ERROR_INITIALIZATION_FAILED;
    }
    for (uint32_t level = 0; level < mipLevels && result == VK_SUCCESS; ++level) {
        vk->vkGetImageMemoryRequirements(device, compressedMipmaps[level], &levels[level]);
        if (!validAlignment(&levels[level].alignment)) result = VK_ERROR_INITIALIZATION_FAILED;
    }
    if (result != VK_SUCCESS) {
        for (VkImage image : compressedMipmaps) {
            if (image) vk->vkDestroyImage(device, image, nullptr);
        }
        // Clearing matters beyond tidiness: a vector left filled would make the next call return
        // success at once.
        compressedMipmaps.clear();
        memoryRequirements = {};
        return result;
    }
    mipmapOffsets.assign(mipLevels, 0);
    // The output image takes the start of the allocation, and the levels follow it in order.
    VkDeviceSize size = memoryRequirements.size;
    for (uint32_t level = 0; level < mipLevels; ++level) {
        const VkMemoryRequirements& r = levels[level];
        memoryRequirements.alignment = std::max(memoryRequirements.alignment, r.alignment);
        // One allocation serves all these images, so only memory types that each of them accepts
        // remain: 1110 and 0111 in binary leave 0110.
        memoryRequirements.memoryTypeBits &= r.memoryTypeBits;
        // Rounds up to the level's alignment. If 1000 bytes are used and the alignment is 256,
        // (1000 + 255) with the low 8 bits cleared is 1024; a level of 512 bytes then moves size
        // to 1536.
        const VkDeviceSize offset = (size + r.alignment - 1) & ~(r.alignment - 1);
        mipmapOffsets[level] = offset;
        size = offset + r.size;
    }
    memoryRequirements.size = size;
    return VK_SUCCESS;
}

void CompressedImageInfo::initAstcCpuDecompression(VulkanDispatch* vk,
                                                   VkPhysicalDevice physicalDevice,
                                                   MemoryAllocatorVk* memoryAllocator) {
    // Until this has run astcTexture is empty, canDecompressOnCpu returns false and
    // decompressOnCpu must not be called.
    astcTexture = std::make_unique<AstcTexture>(vk, device, physicalDevice, extent, blockWidth,
                                                blockHeight, &AstcCpuDecompressor::get(),
                                                memoryAllocator);
}

// Binds the level images only; outputImage is not bound here. memoryOffset must be a multiple of
// memoryRequirements.alignment, because mipmapOffsets are aligned relative to that base. A failed
// bind does not stop the loop, so the result is the last failure seen.
VkResult CompressedImageInfo::bindCompressedMipmapsMemory(VulkanDispatch* vk,
                                                          VkDeviceMemory memory,
                                                          VkDeviceSize memoryOffset) {
    VkResult result = VK_SUCCESS;
    for (size_t level = 0; level < compressedMipmaps.size(); ++level) {
        const VkResult bound = vk->vkBindImageMemory(device, compressedMipmaps[level], memory,
                                                     memoryOffset + mipmapOffsets[level]);
        if (bound != VK_SUCCESS) result = bound;
    }
    return result;
}

// Releases what initDecompressionResources built and resets the state so that it can build again.
// It is also the cleanup for a half-built set of views, hence the null checks. Destroying the pool
// frees its descriptor sets, so they are only forgotten here.
void CompressedImageInfo::destroyDecompressionResources(VulkanDispatch* vk) {
    if (decompDescriptorPool) vk->vkDestroyDescriptorPool(device, decompDescriptorPool, nullptr);
    decompDescriptorPool = VK_NULL_HANDLE;
    decompDescriptorSets.clear();
    for (VkImageView view : compressedMipmapViews) {
        if (view) vk->vkDestroyImageView(device, view, nullptr);
    }
    for (VkImageView view : outputImageViews) {
        if (view) vk->vkDestroyImageView(device, view, nullptr);
    }
    compressedMipmapViews.clear();
    outputImageViews.clear();
    decompResourcesReady = false;
}

// The GPU must have finished with the images before this is called. Handles are cleared as they
// go, so a second call finds nothing to destroy. The bound device memory is not freed here.
void CompressedImageInfo::destroy(VulkanDispatch* vk) {
    for (VkImage image : compressedMipmaps) {
        if (image) vk->vkDestroyImage(device, image, nullptr);
    }
    compressedMipmaps.clear();
    destroyDecompressionResources(vk);
    if (outputImage) vk->vkDestroyImage(device, outputImage, nullptr);
    outputImage = VK_NULL_HANDLE;
}

VkExtent3D CompressedImageInfo::mipmapExtent(uint32_t level) const {
    // Shifting a 32-bit value by 32 or more is undefined, so such levels report 1 directly.
    // Smaller dimensions stop at 1: a width of 10 gives 5, 2, 1, 1.
    const auto at = [level](uint32_t size) { return level < 32 ? std::max(size >> level, 1u) : 1u; };
    return {at(extent.width), at(extent.height), at(extent.depth)};
}

// Size of a level in blocks, with partial edge blocks counted whole. A 10x10 level with 8x5 blocks
// is 2x2, and its 5x5 next level is 1x1. Depth stays in texels, as blocks are one slice deep.
VkExtent3D CompressedImageInfo::compressedMipmapExtent(uint32_t level) const {
    const VkExtent3D texels = mipmapExtent(level);
    return {ceilDiv(texels.width, blockWidth), ceilDiv(texels.height, blockHeight), texels.depth};
}

// ---- Copy regions.

VkExtent3D CompressedImageInfo::compressedMipmapPortion(const VkExtent3D& portion,
                                                        uint32_t level) const {
    // Converts a copy extent to blocks and clamps it to the level. With 4x4 blocks, a width of 8
    // aimed at a 2 texel wide level rounds to 2 blocks but is cut to the 1 that exists. Depth
    // passes through unclamped.
    const VkExtent3D blocks = compressedMipmapExtent(level);
    return {std::min(blocks.width, ceilDiv(portion.width, blockWidth)),
            std::min(blocks.height, ceilDiv(portion.height, blockHeight)), portion.depth};
}

// Restates a guest's buffer copy for the level's own image, where one texel is one block and the
// only mip is 0. With 4x4 blocks, a row length of 64 becomes 16 and an x offset of 8 becomes 2. A
// row length of 0 stays 0, so tightly packed data is still read as such. The caller picks the
// target from compressedMipmaps.
VkBufferImageCopy CompressedImageInfo::getBufferImageCopy(const VkBufferImageCopy& region) const {
    VkBufferImageCopy out = region;
    out.imageSubresource.mipLevel = 0;
    out.bufferRowLength /= blockWidth;
    out.bufferImageHeight /= blockHeight;
    out.imageOffset.x = static_cast<int32_t>(static_cast<uint32_t>(region.imageOffset.x) / blockWidth);
    out.imageOffset.y =
        static_cast<int32_t>(static_cast<uint32_t>(region.imageOffset.y) / blockHeight);
    // The level comes from region, since the copy in out has already been set to 0.
    out.imageExtent = compressedMipmapPortion(region.imageExtent, region.imageSubresource.mipLevel);
    return out;
}

// Converts each emulated side of an image copy to block units on its own. Vulkan measures the
// extent in source texels, so only an emulated source changes it; an uncompressed source copied to
// a compressed image already counts one texel per block.
VkImageCopy CompressedImageInfo::getCompressedMipmapsImageCopy(const VkImageCopy& region,
                                                               const CompressedImageInfo& src,
                                                               const CompressedImageInfo& dst,
                                                               bool needEmulatedSrc,
                                                               bool needEmulatedDst) {
    VkImageCopy out = region;
    if (needEmulatedSrc) {
        out.srcSubresource.mipLevel = 0;
        out.srcOffset.x =
            static_cast<int32_t>(static_cast<uint32_t>(region.srcOffset.x) / src.blockWidth);
        out.srcOffset.y =
            static_cast<int32_t>(static_cast<uint32_t>(region.srcOffset.y) / src.blockHeight);
        out.extent = src.compressedMipmapPortion(region.extent, region.srcSubresource.mipLevel);
    }
    if (needEmulatedDst) {
        out.dstSubresource.mipLevel = 0;
        out.dstOffset.x =
            static_cast<int32_t>(static_cast<uint32_t>(region.dstOffset.x) / dst.blockWidth);
        out.dstOffset.y =
            static_cast<int32_t>(static_cast<uint32_t>(region.dstOffset.y) / dst.blockHeight);
    }
    return out;
}

bool CompressedImageInfo::subresourceWithin(uint32_t level, uint32_t baseLayer,
                                            uint32_t count) const {
    // The test order matters: baseLayer is known to be below layerCount before the subtraction,
    // which therefore cannot wrap. Of 6 layers, base 4 with count 3 fails because only 2 remain,
    // and a count of 0 is refused.
    return level < mipLevels && baseLayer < layerCount &&
           (count == VK_REMAINING_ARRAY_LAYERS || (count != 0 && count <= layerCount - baseLayer));
}

// ---- CPU decoding.

bool CompressedImageInfo::canDecompressOnCpu() const {
    return astcTexture && astcTexture->canDecompressOnCpu();
}

std::unique_ptr<AstcStagingBuffer> CompressedImageInfo::decompressOnCpu(
    VkCommandBuffer commandBuffer, const uint8_t* data, uint64_t dataSize, VkImage dstImage,
    VkImageLayout dstImageLayout, uint32_t regionCount, const VkBufferImageCopy* regions,
    const VkDecoderContext& context) {
    // Dereferences astcTexture without a check, so canDecompressOnCpu must have returned true
    // first.
    return astcTexture->on_vkCmdCopyBufferToImage(commandBuffer, data, dataSize, dstImage,
                                                  dstImageLayout, regionCount, regions, context);
}

// ---- GPU decoding at barriers.

VkImageSubresourceRange CompressedImageInfo::resolvedRange(
    const VkImageSubresourceRange& range) const {
    // Replaces the "remaining" counts by real ones and cuts the range to the image, so that loops
    // can use it directly. Of 10 levels, base 8 with count 5 gives 2, and a base of 10 gives 0.
    VkImageSubresourceRange out = range;
    const auto clip = [](uint32_t base, uint32_t count, uint32_t total) {
        if (base >= total) return 0u;
        // VK_REMAINING_ARRAY_LAYERS has the same value as VK_REMAINING_MIP_LEVELS, so one
        // comparison serves levels and layers.
        return count == VK_REMAINING_MIP_LEVELS ? total - base : std::min(count, total - base);
    };
    out.levelCount = clip(range.baseMipLevel, range.levelCount, mipLevels);
    out.layerCount = clip(range.baseArrayLayer, range.layerCount, layerCount);
    return out;
}

// Splits a guest barrier into one for each level image in the range and one for the output image.
// The output barrier must stay last, because decompressIfNeeded finds it with back(). An empty
// range yields no barriers.
std::vector<VkImageMemoryBarrier> CompressedImageInfo::getCompressedMipmapBarriers(
    const VkImageMemoryBarrier& barrier) const {
    std::vector<VkImageMemoryBarrier> out;
    const VkImageSubresourceRange range = resolvedRange(barrier.subresourceRange);
    if (range.levelCount == 0 || range.layerCount == 0) return out;
    out.reserve(range.levelCount + 1);
    for (uint32_t k = 0; k < range.levelCount; ++k) {
        VkImageMemoryBarrier level = barrier;
        level.image = compressedMipmaps[range.baseMipLevel + k];
        level.subresourceRange = range;
        // Each level image has only mip 0; the layer range carries over as it is.
        level.subresourceRange.baseMipLevel = 0;
        level.subresourceRange.levelCount = 1;
        out.push_back(level);
    }
    VkImageMemoryBarrier output = barrier;
    output.image = outputImage;
    output.subresourceRange = range;
    out.push_back(output);
    return out;
}

// Returns true only when a decode was recorded, in which case both sets of barriers are already in
// the command buffer and outputBarriers is untouched. Otherwise the split barriers are appended
// for the caller to issue. It must be called outside a render pass, where dispatches are allowed.
bool CompressedImageInfo::decompressIfNeeded(VulkanDispatch* vk, VkCommandBuffer commandBuffer,
                                             VkPipelineStageFlags srcStageMask,
                                             VkPipelineStageFlags dstStageMask,
                                             const VkImageMemoryBarrier& barrier,
                                             std::vector<VkImageMemoryBarrier>& outputBarriers) {
    std::vector<VkImageMemoryBarrier> barriers = getCompressedMipmapBarriers(barrier);
    if (barriers.empty()) return false;
    if (readable(barrier.oldLayout) && writable(barrier.newLayout)) {
        WARN("Compressed image is being transitioned from readable (%s) to writable (%s). This "
             "may lead to unexpected results.",
             vkEnumText(VkEnumTypeOf<VkImageLayout>::value, raw(barrier.oldLayout)),
             vkEnumText(VkEnumTypeOf<VkImageLayout>::value, raw(barrier.newLayout)));
    }
    // Decoding is put off until the guest is about to read. From UNDEFINED the contents may be
    // discarded, so there is nothing to decode. No record is kept of earlier decodes, so a change
    // from SHADER_READ_ONLY to TRANSFER_SRC decodes again.
    if (!readable(barrier.newLayout) || raw(barrier.oldLayout) == VK_IMAGE_LAYOUT_UNDEFINED) {
        outputBarriers.insert(outputBarriers.end(), barriers.begin(), barriers.end());
        return false;
    }
    if (initDecompressionResources(vk, device) != VK_SUCCESS) {
        // The layouts still change as the guest asked; the image is not decoded.
        WARN("Failed to initialize pipeline for texture decompression");
        outputBarriers.insert(outputBarriers.end(), barriers.begin(), barriers.end());
        return false;
    }
    // First barrier: makes the guest's writes visible to the compute shader and moves the images
    // to GENERAL, the layout named in the descriptors. The level images keep the guest's old
    // layout, which preserves their blocks.
    for (VkImageMemoryBarrier& b : barriers) {
        b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    VkImageMemoryBarrier& output = barriers.back();
    // The output's old texels are about to be overwritten, so it starts from UNDEFINED with no
    // earlier access to make visible.
    output.srcAccessMask = 0;
    output.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    output.dstAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    vk->vkCmdPipelineBarrier(commandBuffer, srcStageMask, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                             0, nullptr, 0, nullptr, static_cast<uint32_t>(barriers.size()),
                             barriers.data());
    decompress(vk, commandBuffer, resolvedRange(barrier.subresourceRange));
    // Second barrier: takes the images from GENERAL to the layout and access the guest asked for.
    // The loop treats them all as read by the shader, and the output is corrected to written
    // afterwards.
    for (VkImageMemoryBarrier& b : barriers) {
        b.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.dstAccessMask = barrier.dstAccessMask;
        b.newLayout = barrier.newLayout;
    }
    output.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    vk->vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, dstStageMask, 0,
                             0, nullptr, 0, nullptr, static_cast<uint32_t>(barriers.size()),
                             barriers.data());
    return true;
}

// Builds the views and descriptor sets on the first decode and does nothing after that. The ready
// flag is set last, so a failure part way leads to another attempt at the next decoding barrier.
VkResult CompressedImageInfo::initDecompressionResources(VulkanDispatch* vk, VkDevice onDevice) {
    if (decompResourcesReady) return VK_SUCCESS;
    decompPipeline = pipelineManager ? pipelineManager->get(compressedFormat, imageType) : nullptr;
    if (!decompPipeline) {
        ERR("Failed to initialize GPU decompression pipeline");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // One set per level and layer, each with two storage images: 10 levels and 6 layers need 60
    // sets and 120 descriptors.
    const uint32_t count = mipLevels * layerCount;
    // A pool can remain from an attempt whose set allocation failed; it is reused rather than
    // replaced.
    if (!decompDescriptorPool) {
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2 * count};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        poolInfo.maxSets = count;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &size;
        const VkResult result =
            vk->vkCreateDescriptorPool(onDevice, &poolInfo, nullptr, &decompDescriptorPool);
        if (result != VK_SUCCESS) {
            ERR("GPU decompression error. vkCreateDescriptorPool failed: %d", result);
            decompDescriptorPool = VK_NULL_HANDLE;
            return result;
        }
    }
    std::vector<VkDescriptorSetLayout> layouts(count, decompPipeline->descriptorSetLayout());
    VkDescriptorSetAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocateInfo.descriptorPool = decompDescriptorPool;
    allocateInfo.descriptorSetCount = count;
    allocateInfo.pSetLayouts = layouts.data();
    decompDescriptorSets.assign(count, VK_NULL_HANDLE);
    VkResult result = vk->vkAllocateDescriptorSets(onDevice, &allocateInfo,
                                                   decompDescriptorSets.data());
    if (result != VK_SUCCESS) {
        ERR("GPU decompression error. vkAllocateDescriptorSets failed: %d", result);
        decompDescriptorSets.clear();
        return result;
    }

    // Storage views need a format the shader can write: RGBA8 goes through its UINT twin, which
    // also avoids SRGB, and a BC3 block is written as one 128-bit texel. The view's texel size
    // must match that of the image's texel or block.
    VkFormat outputViewFormat = VK_FORMAT_R8G8B8A8_UINT;
    switch (outputFormat) {
        case VK_FORMAT_R16_UNORM:
        case VK_FORMAT_R16_SNORM:
        case VK_FORMAT_R16G16_UNORM:
        case VK_FORMAT_R16G16_SNORM:
            outputViewFormat = outputFormat;
            break;
        case VK_FORMAT_BC3_UNORM_BLOCK:
        case VK_FORMAT_BC3_SRGB_BLOCK:
            outputViewFormat = VK_FORMAT_R32G32B32A32_UINT;
            break;
        default:
            break;
    }
    VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    if (imageType == VK_IMAGE_TYPE_1D) viewType = VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    if (imageType == VK_IMAGE_TYPE_3D) viewType = VK_IMAGE_VIEW_TYPE_3D;

    compressedMipmapViews.assign(count, VK_NULL_HANDLE);
    outputImageViews.assign(count, VK_NULL_HANDLE);
    std::vector<VkWriteDescriptorSet> writes;
    // Sized up front because the writes keep pointers into it, which growth would invalidate
    // before vkUpdateDescriptorSets reads them.
    std::vector<VkDescriptorImageInfo> images(2 * count);
    writes.reserve(2 * count);
    for (uint32_t layer = 0; layer < layerCount && result == VK_SUCCESS; ++layer) {
        for (uint32_t level = 0; level < mipLevels && result == VK_SUCCESS; ++level) {
            // decompress looks sets up with this same formula, so the two must change together.
            // With 10 levels, level 2 of layer 3 is entry 32.
            const uint32_t index = level + layer * mipLevels;
            VkImageViewCreateInfo viewInfo{};
            viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            viewInfo.image = compressedMipmaps[level];
            viewInfo.viewType = viewType;
            viewInfo.format = compressedMipmapsFormat;
            // The source view always selects mip 0, as the level is chosen by the image; the
            // output view below selects the real level instead.
            viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
            result = vk->vkCreateImageView(onDevice, &viewInfo, nullptr,
                                           &compressedMipmapViews[index]);
            if (result == VK_SUCCESS) {
                viewInfo.image = outputImage;
                viewInfo.format = outputViewFormat;
                viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, layer, 1};
                result = vk->vkCreateImageView(onDevice, &viewInfo, nullptr,
                                               &outputImageViews[index]);
            }
            if (result != VK_SUCCESS) {
                // A set with a null storage image would be dispatched through: decode nothing.
                WARN("GPU decompression: vkCreateImageView failed: %d", result);
                break;
            }
            images[2 * index] = {VK_NULL_HANDLE, compressedMipmapViews[index],
                                 VK_IMAGE_LAYOUT_GENERAL};
            images[2 * index + 1] = {VK_NULL_HANDLE, outputImageViews[index],
                                     VK_IMAGE_LAYOUT_GENERAL};
            // Binding 0 is the compressed source and binding 1 the decoded output, matching the
            // order in images.
            for (uint32_t binding = 0; binding < 2; ++binding) {
                VkWriteDescriptorSet write{};
                write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                write.dstSet = decompDescriptorSets[index];
                write.dstBinding = binding;
                write.descriptorCount = 1;
                write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                write.pImageInfo = &images[2 * index + binding];
                writes.push_back(write);
            }
        }
    }
    if (result != VK_SUCCESS) {
        // The pool goes too, so the next decoding barrier starts over from nothing.
        destroyDecompressionResources(vk);
        return result;
    }
    vk->vkUpdateDescriptorSets(onDevice, static_cast<uint32_t>(writes.size()), writes.data(), 0,
                               nullptr);
    decompResourcesReady = true;
    return VK_SUCCESS;
}

// Records one dispatch per level and layer. The range must come from resolvedRange, as the counts
// are used as they are, and initDecompressionResources must have succeeded. It replaces the
// command buffer's bound compute pipeline, set 0 and push constants.
void CompressedImageInfo::decompress(VulkanDispatch* vk, VkCommandBuffer commandBuffer,
                                     const VkImageSubresourceRange& range) {
    vk->vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE,
                          decompPipeline->pipeline());
    const VkPipelineLayout layout = decompPipeline->pipelineLayout();
    // The push constants differ by family: ETC2 and EAC pass the format number, ASTC passes its
    // block width and height.
    if (isEtc2()) {
        const uint32_t format = compressedFormat;
        vk->vkCmdPushConstants(commandBuffer, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                               sizeof(format), &format);
    } else {
        const uint32_t block[2] = {blockWidth, blockHeight};
        vk->vkCmdPushConstants(commandBuffer, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                               sizeof(block), block);
    }
    for (uint32_t layer = range.baseArrayLayer; layer < range.baseArrayLayer + range.layerCount;
         ++layer) {
        for (uint32_t level = range.baseMipLevel; level < range.baseMipLevel + range.levelCount;
             ++level) {
            vk->vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1,
                                        &decompDescriptorSets[level + layer * mipLevels], 0,
                                        nullptr);
            // The ASTC grid is counted in texels and the ETC2 grid in blocks, in both cases 8 to a
            // workgroup side. A 64x64 level takes 8x8 groups for ASTC but 2x2 for ETC2, which has
            // 16x16 blocks. Rounding up covers the edges.
            const VkExtent3D size = isAstc() ? mipmapExtent(level) : compressedMipmapExtent(level);
            vk->vkCmdDispatch(commandBuffer, ceilDiv(size.width, 8), ceilDiv(size.height, 8),
                              extent.depth);
        }
    }
}

}  // namespace zandle_vk
