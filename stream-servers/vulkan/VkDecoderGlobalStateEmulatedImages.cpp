// The copy and barrier commands of every image: copies into, out of and between images in a
// compressed format the device emulates go to their mip images block for block, and the
// barrier that makes such an image readable decodes it into its output image.

#include <algorithm>
#include <vector>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "stream-servers/vulkan/VkCopyTexelBlocks.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"
#include "stream-servers/vulkan/emulated_textures/AstcTexture.h"
#include "stream-servers/vulkan/emulated_textures/CompressedImageInfo.h"

using zandle_vk::CompressedImageInfo;
using zandle_vk::VulkanDispatch;
using namespace zandle_vk::decoder_state;
using Impl = VkDecoderGlobalState::Impl;
using zandle_vk::marshal_support::rawValue;

namespace {

// What a recorded copy or barrier needs under the lock: the records, reached once per command,
// and the command buffer's record.
struct Recording {
    Impl* records = nullptr;
    Impl::CommandBufferInfo* commandBuffer = nullptr;
};

[[gnu::always_inline]] inline bool findRecording(VkCommandBuffer boxed, VkCommandBuffer host,
                                                const char* function, Recording* out) {
    out->records = &records();
    out->commandBuffer = findCommandBufferRecordLocked(boxed, host);
    if (!out->commandBuffer) {
        refuse(function, "command buffer without a record");
        return false;
    }
    return true;
}

// The settings of the command buffer's device, asked for only once an image of the command is
// emulated (its image record says so); null, with a refusal, when the device has no record.
const Impl::DeviceInfo* deviceOf(const Recording& r, const char* function) {
    auto device = r.records->deviceInfo.find(r.commandBuffer->device);
    if (device != r.records->deviceInfo.end()) return &device->second;
    r.commandBuffer->refused = true;
    refuse(function, "command buffer of a device without a record");
    return nullptr;
}

// A refused command: nothing is recorded, and the recording ends in an error.
void refuseCommand(const Recording& r, const char* function, const char* why) {
    r.commandBuffer->refused = true;
    refuse(function, why);
}

[[gnu::always_inline]] inline Impl::ImageInfo* imageOf(const Recording& r, VkImage image) {
    auto it = r.records->imageInfo.find(image);
    return it != r.records->imageInfo.end() && it->second.device == r.commandBuffer->device
               ? &it->second
               : nullptr;
}

[[gnu::always_inline]] inline Impl::BufferInfo* bufferOf(const Recording& r, VkBuffer buffer) {
    auto it = r.records->bufferInfo.find(buffer);
    return it != r.records->bufferInfo.end() && it->second.device == r.commandBuffer->device
               ? &it->second
               : nullptr;
}

bool emulatedOn(const Impl::DeviceInfo& device, const Impl::ImageInfo& image) {
    const CompressedImageInfo& cmp = image.cmpInfo;
    return cmp.outputImage &&
           ((cmp.isEtc2() && device.emulateTextureEtc2) || (cmp.isAstc() && device.emulateTextureAstc));
}

// Whether the image is emulated on the command buffer's device; false with `*failed` set when
// that device has no record.
bool emulatedFor(const Recording& r, const Impl::ImageInfo& image, const char* function,
                 bool* failed) {
    if (!image.cmpInfo.outputImage) return false;
    const Impl::DeviceInfo* device = deviceOf(r, function);
    *failed = !device;
    return device && emulatedOn(*device, image);
}

// A copy names one level and some layers of the image.
bool subresourceWithin(const Impl::ImageInfo& image, const VkImageSubresourceLayers& s) {
    return s.mipLevel < image.mipLevels && s.baseArrayLayer < image.arrayLayers &&
           (s.layerCount == VK_REMAINING_ARRAY_LAYERS ||
            (s.layerCount != 0 && s.layerCount <= image.arrayLayers - s.baseArrayLayer));
}

// A copy's area of one level of the image, counted in texel blocks: its first block from the
// offset, as many blocks as the extent covers (`blocks`, or from the extent and the image's block
// when null), all inside the level's blocks. The driver takes a region in blocks, so an area past
// the level's edge would reach memory outside the image.
[[gnu::always_inline]] inline bool areaWithin(const Impl::ImageInfo& image,
                                             const VkImageSubresourceLayers& s,
                                             const VkOffset3D& offset, const VkExtent3D& extent,
                                             const zandle_vk::CopyTexelBlock& block,
                                             const uint32_t* blocks = nullptr) {
    if (offset.x < 0 || offset.y < 0 || offset.z < 0) return false;
    const uint32_t level = s.mipLevel;
    auto levelExtent = [level](uint32_t d) { return level >= 32 ? 1u : std::max(d >> level, 1u); };
    const uint32_t texels[3] = {levelExtent(image.extent.width), levelExtent(image.extent.height),
                                image.imageType == VK_IMAGE_TYPE_3D ? levelExtent(image.extent.depth)
                                                                    : 1u};
    const uint32_t start[3] = {uint32_t(offset.x), uint32_t(offset.y), uint32_t(offset.z)};
    const uint32_t size[3] = {block.width, block.height, block.depth};
    const uint32_t wanted[3] = {extent.width, extent.height, extent.depth};
    for (int i = 0; i < 3; ++i) {
        const uint64_t count = blocks ? blocks[i] : zandle_vk::blocksCovering(wanted[i], size[i]);
        if (zandle_vk::blocksBefore(start[i], size[i]) + count >
            zandle_vk::blocksCovering(texels[i], size[i])) {
            return false;
        }
    }
    return true;
}

// An image copy's region names levels and layers of both images, and covers blocks inside both
// levels: the source's blocks of the extent, as many at the destination.
bool imageCopyWithin(const Impl::ImageInfo& src, const Impl::ImageInfo& dst,
                     const VkImageCopy& region) {
    if (!subresourceWithin(src, region.srcSubresource) ||
        !subresourceWithin(dst, region.dstSubresource)) {
        return false;
    }
    zandle_vk::CopyTexelBlock srcBlock, dstBlock;
    if (!zandle_vk::copyTexelBlock(src.format, region.srcSubresource.aspectMask, &srcBlock) ||
        !zandle_vk::copyTexelBlock(dst.format, region.dstSubresource.aspectMask, &dstBlock)) {
        return false;
    }
    const uint32_t blocks[3] = {zandle_vk::blocksCovering(region.extent.width, srcBlock.width),
                                zandle_vk::blocksCovering(region.extent.height, srcBlock.height),
                                zandle_vk::blocksCovering(region.extent.depth, srcBlock.depth)};
    return areaWithin(src, region.srcSubresource, region.srcOffset, region.extent, srcBlock,
                      blocks) &&
           areaWithin(dst, region.dstSubresource, region.dstOffset, region.extent, dstBlock,
                      blocks);
}

// A buffer-image copy's region names a level and layers of the image and touches no byte past
// the buffer, counted in the texel blocks of the image's format in the copied aspect (the guest's
// compressed blocks for an emulated image).
bool bufferRegionWithin(const Impl::ImageInfo& image, const Impl::BufferInfo& buffer,
                        const VkBufferImageCopy& region) {
    const VkImageSubresourceLayers& s = region.imageSubresource;
    if (!subresourceWithin(image, s)) return false;
    zandle_vk::CopyTexelBlock block;
    if (!zandle_vk::copyTexelBlock(image.format, s.aspectMask, &block)) return false;
    const uint32_t layers =
        s.layerCount == VK_REMAINING_ARRAY_LAYERS ? image.arrayLayers - s.baseArrayLayer : s.layerCount;
    uint64_t end = 0;
    return zandle_vk::copyRegionBufferEnd(region, layers, block, &end) && end <= buffer.size &&
           areaWithin(image, s, region.imageOffset, region.imageExtent, block);
}

template <class Region, class Check>
bool regionsWithin(uint32_t count, const Region* regions, Check check) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!check(regions[i])) return false;
    }
    return true;
}


// A buffer-image copy's records and regions; false, with the command refused, when either image
// or buffer lacks a record or a region reaches outside them.
[[gnu::always_inline]] inline bool bufferCopyAccepted(const Recording& r, const char* function,
                                                     const Impl::ImageInfo* image,
                                                     const Impl::BufferInfo* buffer,
                                                     uint32_t regionCount,
                                                     const VkBufferImageCopy* regions) {
    if (!image || !buffer) {
        refuseCommand(r, function, "a buffer or image of no record");
        return false;
    }
    if (regionCount && !regions) {
        refuseCommand(r, function, "no regions");
        return false;
    }
    if (!regionsWithin(regionCount, regions, [&](const VkBufferImageCopy& c) {
            return bufferRegionWithin(*image, *buffer, c);
        })) {
        refuseCommand(r, function, "a level, layer or buffer range the copy lacks");
        return false;
    }
    return true;
}
// The CPU decode of an upload into an ASTC image; the copies into the mip images are recorded
// already. The staging buffer goes with the command buffer.
void decodeUploadOnCpu(const Recording& r, VkCommandBuffer commandBuffer,
                       const Impl::BufferInfo& buffer, Impl::ImageInfo& image, VkImage dstImage,
                       VkImageLayout layout, uint32_t regionCount, const VkBufferImageCopy* regions,
                       const VkDecoderContext& context) {
    auto memory = r.records->memoryInfo.find(buffer.memory);
    if (memory == r.records->memoryInfo.end()) {
        WARN("ASTC CPU decompression: couldn't find mapped memory info");
        return;
    }
    if (!memory->second.hostAddress) {
        WARN("ASTC CPU decompression: VkBuffer memory isn't host-visible");
        return;
    }
    if (buffer.memoryOffset > memory->second.size ||
        buffer.size > memory->second.size - buffer.memoryOffset) {
        WARN("ASTC CPU decompression: the buffer lies past the end of its memory");
        return;
    }
    const uint8_t* data = static_cast<const uint8_t*>(memory->second.hostAddress) + buffer.memoryOffset;
    std::unique_ptr<zandle_vk::AstcStagingBuffer> staging = image.cmpInfo.decompressOnCpu(
        commandBuffer, data, buffer.size, dstImage, layout, regionCount, regions, context);
    if (staging) r.commandBuffer->astcStagingBuffers.push_back(std::move(staging));
}

constexpr uint32_t kForeign = VK_QUEUE_FAMILY_FOREIGN_EXT;
constexpr uint32_t kPresent = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;

template <class Barrier>
bool needsFamilyRewrite(const Barrier& b) {
    return b.srcQueueFamilyIndex == kForeign || b.dstQueueFamilyIndex == kForeign;
}

template <class Barrier>
void rewriteFamilies(Barrier* b) {
    if (b->srcQueueFamilyIndex == kForeign) b->srcQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    if (b->dstQueueFamilyIndex == kForeign) b->dstQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
}

// The barriers as the host takes them: the foreign queue family is the external one, and the
// presentation layout the sampled one (the compositor samples what the guest presents). The
// arrays are copied only when something changes.
struct HostBarriers {
    VkPipelineStageFlags srcStageMask;
    VkPipelineStageFlags dstStageMask;
    const VkBufferMemoryBarrier* buffers;
    const VkImageMemoryBarrier* images;
    std::vector<VkBufferMemoryBarrier> bufferCopy;
    std::vector<VkImageMemoryBarrier> imageCopy;

    HostBarriers(VkPipelineStageFlags src, VkPipelineStageFlags dst, uint32_t bufferCount,
                 const VkBufferMemoryBarrier* bufferBarriers, uint32_t imageCount,
                 const VkImageMemoryBarrier* imageBarriers)
        : srcStageMask(src), dstStageMask(dst), buffers(bufferBarriers), images(imageBarriers) {
        for (uint32_t i = 0; i < bufferCount; ++i) {
            if (!needsFamilyRewrite(buffers[i])) continue;
            bufferCopy.assign(buffers, buffers + bufferCount);
            for (VkBufferMemoryBarrier& b : bufferCopy) rewriteFamilies(&b);
            buffers = bufferCopy.data();
            break;
        }
        for (uint32_t i = 0; i < imageCount; ++i) {
            const VkImageMemoryBarrier& b = images[i];
            if (!needsFamilyRewrite(b) && rawValue(b.oldLayout) != kPresent &&
                rawValue(b.newLayout) != kPresent) {
                continue;
            }
            imageCopy.assign(images, images + imageCount);
            for (VkImageMemoryBarrier& c : imageCopy) {
                rewriteFamilies(&c);
                if (rawValue(c.oldLayout) == kPresent) {
                    c.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
                    c.srcAccessMask |= VK_ACCESS_SHADER_READ_BIT;
                    srcStageMask |= VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
                }
                if (rawValue(c.newLayout) == kPresent) {
                    c.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
                    c.dstAccessMask |= VK_ACCESS_SHADER_READ_BIT;
                    dstStageMask |= VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
                }
            }
            images = imageCopy.data();
            break;
        }
    }
};

}  // namespace

void VkDecoderGlobalState::on_vkCmdCopyBufferToImage(Pool*, VkCommandBuffer commandBuffer,
                                                     VkBuffer srcBuffer, VkImage dstImage,
                                                     VkImageLayout dstImageLayout,
                                                     uint32_t regionCount,
                                                     const VkBufferImageCopy* pRegions,
                                                     const VkDecoderContext& context) {
    static const char* const kFunction = "on_vkCmdCopyBufferToImage";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) return;
    StateLock hold;
    Recording r;
    if (!findRecording(commandBuffer, host, kFunction, &r)) return;
    Impl::ImageInfo* image = imageOf(r, dstImage);
    Impl::BufferInfo* buffer = bufferOf(r, srcBuffer);
    if (!bufferCopyAccepted(r, kFunction, image, buffer, regionCount, pRegions)) return;
    bool failed = false;
    if (!emulatedFor(r, *image, kFunction, &failed)) {
        if (failed) return;
        vk->vkCmdCopyBufferToImage(host, srcBuffer, dstImage, dstImageLayout, regionCount,
                                   pRegions);
        return;
    }
    const CompressedImageInfo& cmp = image->cmpInfo;
    for (uint32_t i = 0; i < regionCount; ++i) {
        const VkBufferImageCopy region = cmp.getBufferImageCopy(pRegions[i]);
        vk->vkCmdCopyBufferToImage(host, srcBuffer,
                                   cmp.compressedMipmap(pRegions[i].imageSubresource.mipLevel),
                                   dstImageLayout, 1, &region);
    }
    if (cmp.canDecompressOnCpu()) {
        decodeUploadOnCpu(r, host, *buffer, *image, dstImage, dstImageLayout, regionCount,
                          pRegions, context);
    }
}

void VkDecoderGlobalState::on_vkCmdCopyImage(Pool*, VkCommandBuffer commandBuffer,
                                             VkImage srcImage, VkImageLayout srcImageLayout,
                                             VkImage dstImage, VkImageLayout dstImageLayout,
                                             uint32_t regionCount, const VkImageCopy* pRegions) {
    static const char* const kFunction = "on_vkCmdCopyImage";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) return;
    StateLock hold;
    Recording r;
    if (!findRecording(commandBuffer, host, kFunction, &r)) return;
    Impl::ImageInfo* src = imageOf(r, srcImage);
    Impl::ImageInfo* dst = imageOf(r, dstImage);
    if (!src || !dst) return refuseCommand(r, kFunction, "an image of no record");
    if (regionCount && !pRegions) return refuseCommand(r, kFunction, "no regions");
    if (!regionsWithin(regionCount, pRegions,
                       [&](const VkImageCopy& c) { return imageCopyWithin(*src, *dst, c); })) {
        return refuseCommand(r, kFunction, "a level or layer an image lacks");
    }
    bool failed = false;
    const bool emulatedSrc = emulatedFor(r, *src, kFunction, &failed);
    const bool emulatedDst = !failed && emulatedFor(r, *dst, kFunction, &failed);
    if (failed) return;
    if (!emulatedSrc && !emulatedDst) {
        vk->vkCmdCopyImage(host, srcImage, srcImageLayout, dstImage, dstImageLayout, regionCount,
                           pRegions);
        return;
    }
    for (uint32_t i = 0; i < regionCount; ++i) {
        const VkImageCopy& guest = pRegions[i];
        const VkImageCopy region = CompressedImageInfo::getCompressedMipmapsImageCopy(
            guest, src->cmpInfo, dst->cmpInfo, emulatedSrc, emulatedDst);
        const VkImage from =
            emulatedSrc ? src->cmpInfo.compressedMipmap(guest.srcSubresource.mipLevel) : srcImage;
        const VkImage to =
            emulatedDst ? dst->cmpInfo.compressedMipmap(guest.dstSubresource.mipLevel) : dstImage;
        vk->vkCmdCopyImage(host, from, srcImageLayout, to, dstImageLayout, 1, &region);
    }
}

void VkDecoderGlobalState::on_vkCmdCopyImageToBuffer(Pool*, VkCommandBuffer commandBuffer,
                                                     VkImage srcImage,
                                                     VkImageLayout srcImageLayout,
                                                     VkBuffer dstBuffer, uint32_t regionCount,
                                                     const VkBufferImageCopy* pRegions) {
    static const char* const kFunction = "on_vkCmdCopyImageToBuffer";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) return;
    StateLock hold;
    Recording r;
    if (!findRecording(commandBuffer, host, kFunction, &r)) return;
    Impl::ImageInfo* image = imageOf(r, srcImage);
    const Impl::BufferInfo* buffer = bufferOf(r, dstBuffer);
    if (!bufferCopyAccepted(r, kFunction, image, buffer, regionCount, pRegions)) return;
    bool failed = false;
    if (!emulatedFor(r, *image, kFunction, &failed)) {
        if (failed) return;
        vk->vkCmdCopyImageToBuffer(host, srcImage, srcImageLayout, dstBuffer, regionCount,
                                   pRegions);
        return;
    }
    // A read-back of an emulated image gives the blocks, never decoded texels.
    const CompressedImageInfo& cmp = image->cmpInfo;
    for (uint32_t i = 0; i < regionCount; ++i) {
        const VkBufferImageCopy region = cmp.getBufferImageCopy(pRegions[i]);
        vk->vkCmdCopyImageToBuffer(host,
                                   cmp.compressedMipmap(pRegions[i].imageSubresource.mipLevel),
                                   srcImageLayout, dstBuffer, 1, &region);
    }
}

void VkDecoderGlobalState::on_vkCmdPipelineBarrier(
    Pool*, VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStageMask,
    VkPipelineStageFlags dstStageMask, VkDependencyFlags dependencyFlags,
    uint32_t memoryBarrierCount, const VkMemoryBarrier* pMemoryBarriers,
    uint32_t bufferMemoryBarrierCount, const VkBufferMemoryBarrier* pBufferMemoryBarriers,
    uint32_t imageMemoryBarrierCount, const VkImageMemoryBarrier* pImageMemoryBarriers) {
    static const char* const kFunction = "on_vkCmdPipelineBarrier";
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveCommandBuffer(commandBuffer, kFunction, &host, &vk)) return;
    if ((memoryBarrierCount && !pMemoryBarriers) ||
        (bufferMemoryBarrierCount && !pBufferMemoryBarriers) ||
        (imageMemoryBarrierCount && !pImageMemoryBarriers)) {
        markCommandBufferRefused(host);
        return refuse(kFunction, "a count without its array");
    }
    HostBarriers b(srcStageMask, dstStageMask, bufferMemoryBarrierCount, pBufferMemoryBarriers,
                   imageMemoryBarrierCount, pImageMemoryBarriers);
    if (imageMemoryBarrierCount == 0) {
        vk->vkCmdPipelineBarrier(host, b.srcStageMask, b.dstStageMask, dependencyFlags,
                                 memoryBarrierCount, pMemoryBarriers, bufferMemoryBarrierCount,
                                 b.buffers, 0, nullptr);
        return;
    }
    StateLock hold;
    Recording r;
    if (!findRecording(commandBuffer, host, kFunction, &r)) return;
    // Every image is one of the command buffer's device; an emulated one is decoded or stands
    // for its mip images and output image.
    bool anyEmulated = false;
    for (uint32_t i = 0; i < imageMemoryBarrierCount; ++i) {
        const Impl::ImageInfo* image = imageOf(r, b.images[i].image);
        if (!image) return refuseCommand(r, kFunction, "an image of no record");
        anyEmulated = anyEmulated || image->cmpInfo.outputImage;
    }
    const Impl::DeviceInfo* emulating = anyEmulated ? deviceOf(r, kFunction) : nullptr;
    if (anyEmulated && !emulating) return;
    if (!anyEmulated) {
        vk->vkCmdPipelineBarrier(host, b.srcStageMask, b.dstStageMask, dependencyFlags,
                                 memoryBarrierCount, pMemoryBarriers, bufferMemoryBarrierCount,
                                 b.buffers, imageMemoryBarrierCount, b.images);
        return;
    }
    const Impl::DeviceInfo& device = *emulating;
    std::vector<VkImageMemoryBarrier> list;
    list.reserve(imageMemoryBarrierCount);
    bool decoded = false;
    for (uint32_t i = 0; i < imageMemoryBarrierCount; ++i) {
        const VkImageMemoryBarrier& barrier = b.images[i];
        Impl::ImageInfo& image = r.records->imageInfo.at(barrier.image);
        // CPU-decoded ASTC uploads are in the output image already.
        const bool gpu = emulatedOn(device, image) &&
                         !(image.cmpInfo.isAstc() && device.useAstcCpuDecompression);
        if (gpu) {
            decoded = image.cmpInfo.decompressIfNeeded(vk, host, b.srcStageMask, b.dstStageMask,
                                                       barrier, list) ||
                      decoded;
        } else if (emulatedOn(device, image)) {
            // Its mip images still take the guest's copies and their layouts.
            const std::vector<VkImageMemoryBarrier> stand =
                image.cmpInfo.getCompressedMipmapBarriers(barrier);
            list.insert(list.end(), stand.begin(), stand.end());
        } else {
            list.push_back(barrier);
        }
    }
    // The dispatches replaced the guest's compute state.
    const Impl::CommandBufferInfo& cb = *r.commandBuffer;
    if (decoded && cb.boundComputePipeline) {
        vk->vkCmdBindPipeline(host, VK_PIPELINE_BIND_POINT_COMPUTE, cb.boundComputePipeline);
        if (!cb.boundComputeSets.empty()) {
            vk->vkCmdBindDescriptorSets(
                host, VK_PIPELINE_BIND_POINT_COMPUTE, cb.boundComputeLayout,
                cb.boundComputeFirstSet, static_cast<uint32_t>(cb.boundComputeSets.size()),
                cb.boundComputeSets.data(), static_cast<uint32_t>(cb.boundComputeDynamicOffsets.size()),
                cb.boundComputeDynamicOffsets.data());
        }
    }
    if (memoryBarrierCount || bufferMemoryBarrierCount || !list.empty()) {
        vk->vkCmdPipelineBarrier(host, b.srcStageMask, b.dstStageMask, dependencyFlags,
                                 memoryBarrierCount, pMemoryBarriers, bufferMemoryBarrierCount,
                                 b.buffers, static_cast<uint32_t>(list.size()), list.data());
    }
}
