// Recording commands whose arguments the driver trusts: transfers, clears, blits, resolves and
// indirect reads are checked against the buffers and images the decoder state tracks before they
// reach the driver, and a command that fails its check marks the recording refused. Also the
// version-2 copies and barriers (refused on emulated images), checkpoint markers, and the queue
// calls that need the queue's lock.

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/Log.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

using zandle_vk::VulkanDispatch;
using namespace zandle_vk::decoder_state;
using Impl = VkDecoderGlobalState::Impl;

namespace {

// The command buffer being recorded into, resolved and found under the lock.
struct Target {
    // resolveCommandBuffer fills host and vk before the lock is taken, and record is filled under
    // it. The record points into the shared tables, so a Target must not outlive the StateLock in
    // recordChecked.
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    Impl::CommandBufferInfo* record = nullptr;
};

// Answers null both for a handle the tables lack and for a buffer of another device, so callers
// need one test for the two cases. The pointer refers to the map's own entry and is good while the
// state lock is held.
const Impl::BufferInfo* bufferOf(const Target& t, VkBuffer buffer) {
    auto it = records().bufferInfo.find(buffer);
    return it != records().bufferInfo.end() && it->second.device == t.record->device
               ? &it->second
               : nullptr;
}

// The same lookup for images. The clears, blits and resolves refuse on null, while emulated()
// reads null as "not emulated".
const Impl::ImageInfo* imageOf(const Target& t, VkImage image) {
    auto it = records().imageInfo.find(image);
    return it != records().imageInfo.end() && it->second.device == t.record->device
               ? &it->second
               : nullptr;
}

// Resolves the command buffer, takes the lock, asks `check` why the command may not be recorded
// (null when it may; `entry` is the command's member of the dispatch) and records it with `record`(host command buffer, dispatch), all under the
// one hold: a buffer or image cannot go between its check and its use. A refusal marks the
// recording; a command buffer that does not resolve has nothing to mark.
template <class Entry, class Check, class Record>
void recordChecked(VkCommandBuffer boxed, const char* function, Entry entry, Check check,
                   Record record) {
    Target t;
    // Resolving happens outside the lock, so the record may be gone by the time the lock is held.
    // The lookup below settles that, and a null there ends the command.
    if (!resolveCommandBuffer(boxed, function, &t.host, &t.vk)) return;
    StateLock hold;
    t.record = findCommandBufferRecordLocked(boxed, t.host);
    if (!t.record) return refuse(function, "command buffer without a record");
    // The dispatch member is tested before the check runs, so the record step calls through a
    // pointer known to be set. This matters for optional commands, which a host driver may leave
    // null.
    const char* why = t.vk->*entry ? check(t) : "the host driver lacks the command";
    if (why) {
        // Recording commands return nothing to the guest, so the failure is kept here.
        // submitted2ValidLocked reads the flag later and turns down a submission that names this
        // command buffer.
        t.record->refused = true;
        return refuse(function, why);
    }
    record(t.host, t.vk);
}

// offset + size within a buffer of `total` bytes, without overflow.
bool rangeWithin(VkDeviceSize total, VkDeviceSize offset, VkDeviceSize size) {
    // The first test keeps total - offset from wrapping, which is why it must stay first. With
    // total 100 and offset 90, a size of 10 passes and 20 fails. A size of 0 passes even at offset
    // == total, so callers that need a non-empty range test the size themselves.
    return offset <= total && size <= total - offset;
}

// `count` records of `recordSize` bytes, `stride` apart from `offset`, inside the buffer.
const char* indirectWithin(const Target& t, VkBuffer buffer, VkDeviceSize offset, uint32_t count,
                           uint32_t stride, uint32_t recordSize) {
    const Impl::BufferInfo* b = bufferOf(t, buffer);
    if (!b) return "an indirect buffer of no record of the device";
    if (offset % 4) return "an indirect offset not a multiple of 4";
    // With no records nothing is read, so the stride and the span are not looked at. The buffer
    // and the offset's alignment have been checked by then, even for a count of 0.
    if (count == 0) return nullptr;
    // The stride matters between records, so a single record may come with stride 0. The dispatch
    // and the draw-count reads rely on this.
    if (count > 1 && (stride % 4 || stride < recordSize)) return "an indirect stride too small";
    // At most 2^32 records of at most 2^32 bytes: the span fits 64 bits.
    const VkDeviceSize span = VkDeviceSize(count - 1) * stride + recordSize;
    // The last record needs its own size and not a whole stride. Three 16-byte records 20 bytes
    // apart span 2 * 20 + 16 = 56 bytes, so at offset 8 the buffer must hold at least 64.
    return rangeWithin(b->size, offset, span) ? nullptr : "indirect records past the buffer";
}

// Halves the extent once per level and stops at 1: an extent of 20 gives 2 at level 3 and 1 at
// level 5. Shifting a 32-bit value by 32 or more is undefined in C++, hence the separate answer
// for such levels.
uint32_t levelExtent(uint32_t extent, uint32_t level) {
    return level >= 32 ? 1u : std::max(extent >> level, 1u);
}

// A range of levels and layers of the image (clears).
bool subresourceRangeWithin(const Impl::ImageInfo& image, const VkImageSubresourceRange& r) {
    // One rule serves levels and layers, each with its own constant for "all the rest".
    const auto within = [](uint32_t base, uint32_t count, uint32_t total, uint32_t remaining) {
        // base < total comes first so that total - base cannot wrap. With 10 levels and base 7, a
        // count of 3 passes and 4 fails. A count of 0 is refused, and the "remaining" value passes
        // from any valid base.
        return base < total && (count == remaining || (count != 0 && count <= total - base));
    };
    return within(r.baseMipLevel, r.levelCount, image.mipLevels, VK_REMAINING_MIP_LEVELS) &&
           within(r.baseArrayLayer, r.layerCount, image.arrayLayers, VK_REMAINING_ARRAY_LAYERS);
}

// One level and some layers of the image (blits and resolves).
bool layersWithin(const Impl::ImageInfo& image, const VkImageSubresourceLayers& s) {
    // The base layer is compared before the subtraction in the last term, and && keeps that order,
    // so arrayLayers - baseArrayLayer stays positive. There is no "remaining" form for the level,
    // because this structure names exactly one.
    return s.mipLevel < image.mipLevels && s.baseArrayLayer < image.arrayLayers &&
           (s.layerCount == VK_REMAINING_ARRAY_LAYERS ||
            (s.layerCount != 0 && s.layerCount <= image.arrayLayers - s.baseArrayLayer));
}

// The texels of one level, as {width, height, depth}.
void levelTexels(const Impl::ImageInfo& image, uint32_t level, int64_t out[3]) {
    // The results are 64-bit signed so that they compare directly with Vulkan's signed offsets and
    // unsigned extents, without a negative offset turning into a huge unsigned number.
    out[0] = levelExtent(image.extent.width, level);
    out[1] = levelExtent(image.extent.height, level);
    // Depth shrinks with the level for 3D images and is 1 for the other types. A 3D image of
    // 64x32x16 gives {16, 8, 4} at level 2, while a 2D one of 64x32 gives {16, 8, 1}.
    out[2] = image.imageType == VK_IMAGE_TYPE_3D ? levelExtent(image.extent.depth, level) : 1;
}

// A blit's two corners lie inside the level (either order, as Vulkan allows mirroring).
bool cornersWithin(const Impl::ImageInfo& image, const VkImageSubresourceLayers& s,
                   const VkOffset3D (&corners)[2]) {
    // This must come before levelTexels, which would give an answer of 1 texel even for a level
    // the image does not have.
    if (!layersWithin(image, s)) return false;
    int64_t texels[3];
    levelTexels(image, s.mipLevel, texels);
    for (const VkOffset3D& c : corners) {
        const int64_t v[3] = {c.x, c.y, c.z};
        for (int i = 0; i < 3; ++i) {
            // A corner is a boundary between texels, so a value equal to the level's size is
            // allowed: a level 16 wide takes 0 to 16. The corners are not compared with each
            // other, which lets a mirrored {16, 0} pass like {0, 16}.
            if (v[i] < 0 || v[i] > texels[i]) return false;
        }
    }
    return true;
}

// A region from `offset` of `extent` texels inside the level (resolves: uncompressed formats).
bool areaWithin(const Impl::ImageInfo& image, const VkImageSubresourceLayers& s,
                const VkOffset3D& offset, const VkExtent3D& extent) {
    // As for the corners, the level must be known to exist before its size means anything.
    if (!layersWithin(image, s)) return false;
    int64_t texels[3];
    levelTexels(image, s.mipLevel, texels);
    const int64_t start[3] = {offset.x, offset.y, offset.z};
    const int64_t size[3] = {extent.width, extent.height, extent.depth};
    for (int i = 0; i < 3; ++i) {
        // size <= texels is tested before the subtraction, so the limit for start is not negative.
        // On a level 16 wide, start 12 with size 4 passes (12 <= 12) and with size 5 fails (12 >
        // 11).
        if (start[i] < 0 || size[i] > texels[i] || start[i] > texels[i] - size[i]) return false;
    }
    return true;
}

// True when the image has an output image and its format family is one the device emulates. The
// family and the device's flag must match: an ASTC image on a device that emulates ETC2 alone
// answers false.
bool emulated(const Target& t, VkImage image) {
    const Impl::ImageInfo* info = imageOf(t, image);
    if (!info || !info->cmpInfo.outputImage) return false;
    // The emulation flags belong to the device, which is found through the command buffer's
    // record, so the caller must hold the state lock.
    auto device = records().deviceInfo.find(t.record->device);
    if (device == records().deviceInfo.end()) return false;
    return (info->cmpInfo.isEtc2() && device->second.emulateTextureEtc2) ||
           (info->cmpInfo.isAstc() && device->second.emulateTextureAstc);
}

// Shared by the three version-2 copies and the barrier. They hand the guest's info to the driver
// unchanged, with no step that would put cmpInfo.outputImage in place of the image named.
constexpr const char* kEmulated =
    "a version-2 copy or barrier on an image whose compressed format is emulated";

// Every command buffer a submission names is a live primary of the queue's device whose
// recording had nothing refused, and whose executed secondaries hold what they held then.
bool submitted2ValidLocked(VkDevice device, uint32_t submitCount,
                           const VkSubmitInfo2KHR* pSubmits) {
    // Zero submissions pass even with a null array, which allows a submit that carries just a
    // fence. The count and pointer tests here and below are also what lets on_vkQueueSubmit2KHR
    // walk the same arrays afterwards without testing them again.
    if (submitCount && !pSubmits) return false;
    Impl& im = records();
    for (uint32_t i = 0; i < submitCount; ++i) {
        const VkSubmitInfo2KHR& submit = pSubmits[i];
        if (submit.commandBufferInfoCount && !submit.pCommandBufferInfos) return false;
        for (uint32_t j = 0; j < submit.commandBufferInfoCount; ++j) {
            // The table is keyed by host handle, so the command buffers in the submit infos must
            // already be host handles, although the queue itself arrives boxed.
            auto it = im.commandBufferInfo.find(submit.pCommandBufferInfos[j].commandBuffer);
            // One failing command buffer turns down the whole call, before the host has seen any
            // part of it. The refused flag tested here is the one recordChecked and
            // markRecordingRefused set.
            if (it == im.commandBufferInfo.end() || it->second.device != device ||
                it->second.level != VK_COMMAND_BUFFER_LEVEL_PRIMARY || it->second.refused ||
                !executedStillRecordedLocked(it->second)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Lets code outside recordChecked mark a recording, given the boxed handle. An unknown handle or
// one of another type is passed over without a message.
void VkDecoderGlobalState::markRecordingRefused(VkCommandBuffer commandBuffer) {
    const uint64_t value = reinterpret_cast<uint64_t>(commandBuffer);
    uint64_t host = 0;
    // The type tag is compared before the store is asked, so a boxed handle of another kind is not
    // read as a command buffer.
    if (zandle_vk::boxedHandleTypeTag(value) != kCommandBufferTag ||
        !zandle_vk::boxedHandleManager().store.getWords(value, 0, 1, &host) || !host) {
        return;
    }
    // The box was read without this lock, so the record may have gone since. The lookup then finds
    // nothing and there is nothing left to mark.
    StateLock hold;
    if (Impl::CommandBufferInfo* record = findCommandBufferRecordLocked(
            commandBuffer, reinterpret_cast<VkCommandBuffer>(static_cast<uintptr_t>(host)))) {
        record->refused = true;
    }
}

// ---- Buffers.

void VkDecoderGlobalState::on_vkCmdCopyBuffer(Pool*, VkCommandBuffer commandBuffer,
                                              VkBuffer srcBuffer, VkBuffer dstBuffer,
                                              uint32_t regionCount,
                                              const VkBufferCopy* pRegions) {
    // Both lambdas capture by reference. That holds because recordChecked runs them before it
    // returns and keeps neither; a version that deferred them would read dead parameters.
    recordChecked(
        commandBuffer, "on_vkCmdCopyBuffer", &VulkanDispatch::vkCmdCopyBuffer,
        [&](const Target& t) -> const char* {
            const Impl::BufferInfo* src = bufferOf(t, srcBuffer);
            const Impl::BufferInfo* dst = bufferOf(t, dstBuffer);
            if (!src || !dst) return "a buffer of no record of the device";
            if (!regionCount || !pRegions) return "no regions";
            for (uint32_t i = 0; i < regionCount; ++i) {
                const VkBufferCopy& r = pRegions[i];
                // rangeWithin accepts an empty range, so a size of 0 is refused separately. Each
                // region is measured against both buffers: with a 256-byte source and srcOffset
                // 192, a size of 64 passes and 65 does not.
                if (!r.size || !rangeWithin(src->size, r.srcOffset, r.size) ||
                    !rangeWithin(dst->size, r.dstOffset, r.size)) {
                    return "a region past its buffer";
                }
            }
            return nullptr;
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdCopyBuffer(host, srcBuffer, dstBuffer, regionCount, pRegions);
        });
}

void VkDecoderGlobalState::on_vkCmdUpdateBuffer(Pool*, VkCommandBuffer commandBuffer,
                                                VkBuffer dstBuffer, VkDeviceSize dstOffset,
                                                VkDeviceSize dataSize, const void* pData) {
    recordChecked(
        commandBuffer, "on_vkCmdUpdateBuffer", &VulkanDispatch::vkCmdUpdateBuffer,
        [&](const Target& t) -> const char* {
            const Impl::BufferInfo* dst = bufferOf(t, dstBuffer);
            if (!dst) return "a buffer of no record of the device";
            // These are Vulkan's own limits for an inline update, whose data is copied into the
            // command buffer. A null pData is refused with the same message.
            if (!dataSize || dataSize > 65536 || dataSize % 4 || dstOffset % 4 || !pData) {
                return "an update not of 4 to 65536 bytes in steps of 4";
            }
            return rangeWithin(dst->size, dstOffset, dataSize) ? nullptr : "an update past its buffer";
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdUpdateBuffer(host, dstBuffer, dstOffset, dataSize, pData);
        });
}

void VkDecoderGlobalState::on_vkCmdFillBuffer(Pool*, VkCommandBuffer commandBuffer,
                                              VkBuffer dstBuffer, VkDeviceSize dstOffset,
                                              VkDeviceSize size, uint32_t data) {
    recordChecked(
        commandBuffer, "on_vkCmdFillBuffer", &VulkanDispatch::vkCmdFillBuffer,
        [&](const Target& t) -> const char* {
            const Impl::BufferInfo* dst = bufferOf(t, dstBuffer);
            if (!dst) return "a buffer of no record of the device";
            // The offset must be strictly inside the buffer, since the VK_WHOLE_SIZE case below
            // returns with no further range test.
            if (dstOffset % 4 || dstOffset >= dst->size) return "a fill offset past its buffer";
            // VK_WHOLE_SIZE has all bits set, so it would fail the multiple-of-4 test on the next
            // line and has to be accepted before it. The driver gets the value as it is and works
            // out the end itself.
            if (size == VK_WHOLE_SIZE) return nullptr;
            if (!size || size % 4) return "a fill size not a multiple of 4";
            // For a 100-byte buffer and offset 96, a size of 4 ends exactly at the buffer's end
            // and passes, while 8 is refused.
            return rangeWithin(dst->size, dstOffset, size) ? nullptr : "a fill past its buffer";
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdFillBuffer(host, dstBuffer, dstOffset, size, data);
        });
}

void VkDecoderGlobalState::on_vkCmdDrawIndirect(Pool*, VkCommandBuffer commandBuffer,
                                                VkBuffer buffer, VkDeviceSize offset,
                                                uint32_t drawCount, uint32_t stride) {
    recordChecked(
        commandBuffer, "on_vkCmdDrawIndirect", &VulkanDispatch::vkCmdDrawIndirect,
        [&](const Target& t) {
            // The record is four 32-bit words, so two or more draws need a stride of at least 16.
            return indirectWithin(t, buffer, offset, drawCount, stride,
                                  sizeof(VkDrawIndirectCommand));
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdDrawIndirect(host, buffer, offset, drawCount, stride);
        });
}

void VkDecoderGlobalState::on_vkCmdDrawIndexedIndirect(Pool*, VkCommandBuffer commandBuffer,
                                                       VkBuffer buffer, VkDeviceSize offset,
                                                       uint32_t drawCount, uint32_t stride) {
    recordChecked(
        commandBuffer, "on_vkCmdDrawIndexedIndirect", &VulkanDispatch::vkCmdDrawIndexedIndirect,
        [&](const Target& t) {
            // The indexed record has five 32-bit words. A stride of 16, enough for the plain draw,
            // is refused here once drawCount is above 1.
            return indirectWithin(t, buffer, offset, drawCount, stride,
                                  sizeof(VkDrawIndexedIndirectCommand));
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdDrawIndexedIndirect(host, buffer, offset, drawCount, stride);
        });
}

void VkDecoderGlobalState::on_vkCmdDispatchIndirect(Pool*, VkCommandBuffer commandBuffer,
                                                    VkBuffer buffer, VkDeviceSize offset) {
    recordChecked(
        commandBuffer, "on_vkCmdDispatchIndirect", &VulkanDispatch::vkCmdDispatchIndirect,
        [&](const Target& t) {
            // A dispatch reads a single record of three 32-bit words, so stride 0 is never
            // examined. At offset 4 the buffer must hold at least 16 bytes.
            return indirectWithin(t, buffer, offset, 1, 0, sizeof(VkDispatchIndirectCommand));
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdDispatchIndirect(host, buffer, offset);
        });
}

namespace {

// A draw whose count the device reads: at most maxDrawCount records, and the count's 4 bytes.
template <class Entry>
void drawIndirectCount(VkCommandBuffer commandBuffer, const char* function, Entry entry,
                       uint32_t recordSize, VkBuffer buffer, VkDeviceSize offset,
                       VkBuffer countBuffer, VkDeviceSize countBufferOffset,
                       uint32_t maxDrawCount, uint32_t stride) {
    // The entry goes in twice: recordChecked tests it for null, and the record lambda calls
    // through it. The two must be the same member, or the null test would cover the wrong command.
    recordChecked(
        commandBuffer, function, entry,
        [&](const Target& t) -> const char* {
            // The real count is not known while recording, because the device reads it at
            // execution. The check therefore takes the largest number of records the draw may
            // read.
            if (const char* why = indirectWithin(t, buffer, offset, maxDrawCount, stride,
                                                 recordSize)) {
                return why;
            }
            // The count is treated as one 4-byte record, which brings the same tests of device,
            // alignment and range. A refusal also carries the same "indirect" wording, so the log
            // does not tell the two buffers apart.
            return indirectWithin(t, countBuffer, countBufferOffset, 1, 0, sizeof(uint32_t));
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            (vk->*entry)(host, buffer, offset, countBuffer, countBufferOffset, maxDrawCount,
                         stride);
        });
}

}  // namespace

void VkDecoderGlobalState::on_vkCmdDrawIndirectCountKHR(Pool*, VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
    uint32_t maxDrawCount, uint32_t stride) {
    // The KHR, AMD and unsuffixed commands are separate dispatch members, and each handler uses
    // its own. A host that offers one name and not another has the missing one refused, with no
    // fallback between them.
    drawIndirectCount(commandBuffer, "on_vkCmdDrawIndirectCountKHR", &VulkanDispatch::vkCmdDrawIndirectCountKHR, sizeof(VkDrawIndirectCommand), buffer,
                      offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

void VkDecoderGlobalState::on_vkCmdDrawIndexedIndirectCountKHR(Pool*, VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
    uint32_t maxDrawCount, uint32_t stride) {
    // The record size must match the command: the indexed form passes the larger structure. With
    // the plain one, the last record's final 4 bytes would go unchecked.
    drawIndirectCount(commandBuffer, "on_vkCmdDrawIndexedIndirectCountKHR", &VulkanDispatch::vkCmdDrawIndexedIndirectCountKHR, sizeof(VkDrawIndexedIndirectCommand), buffer,
                      offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

void VkDecoderGlobalState::on_vkCmdDrawIndirectCountAMD(Pool*, VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
    uint32_t maxDrawCount, uint32_t stride) {
    drawIndirectCount(commandBuffer, "on_vkCmdDrawIndirectCountAMD", &VulkanDispatch::vkCmdDrawIndirectCountAMD, sizeof(VkDrawIndirectCommand), buffer,
                      offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

void VkDecoderGlobalState::on_vkCmdDrawIndexedIndirectCountAMD(Pool*, VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
    uint32_t maxDrawCount, uint32_t stride) {
    drawIndirectCount(commandBuffer, "on_vkCmdDrawIndexedIndirectCountAMD", &VulkanDispatch::vkCmdDrawIndexedIndirectCountAMD, sizeof(VkDrawIndexedIndirectCommand), buffer,
                      offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

void VkDecoderGlobalState::on_vkCmdDrawIndirectCount(Pool*, VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
    uint32_t maxDrawCount, uint32_t stride) {
    // The arguments match those of the suffixed handlers; the dispatch member and the name in the
    // messages are what differ.
    drawIndirectCount(commandBuffer, "on_vkCmdDrawIndirectCount", &VulkanDispatch::vkCmdDrawIndirectCount, sizeof(VkDrawIndirectCommand), buffer,
                      offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

void VkDecoderGlobalState::on_vkCmdDrawIndexedIndirectCount(Pool*, VkCommandBuffer commandBuffer, VkBuffer buffer,
    VkDeviceSize offset, VkBuffer countBuffer, VkDeviceSize countBufferOffset,
    uint32_t maxDrawCount, uint32_t stride) {
    drawIndirectCount(commandBuffer, "on_vkCmdDrawIndexedIndirectCount", &VulkanDispatch::vkCmdDrawIndexedIndirectCount, sizeof(VkDrawIndexedIndirectCommand), buffer,
                      offset, countBuffer, countBufferOffset, maxDrawCount, stride);
}

// ---- Images.

namespace {

// Returns the reason text for recordChecked, or null when each range fits, and is shared by the
// colour and the depth-stencil clear. The caller must hold the state lock, as for imageOf.
const char* rangesWithin(const Target& t, VkImage image, uint32_t rangeCount,
                         const VkImageSubresourceRange* pRanges) {
    const Impl::ImageInfo* info = imageOf(t, image);
    if (!info) return "an image of no record of the device";
    // An empty list is refused as well as a null one, so a clear that would do nothing still marks
    // the recording.
    if (!rangeCount || !pRanges) return "no ranges";
    for (uint32_t i = 0; i < rangeCount; ++i) {
        if (!subresourceRangeWithin(*info, pRanges[i])) return "a range the image lacks";
    }
    return nullptr;
}

}  // namespace

void VkDecoderGlobalState::on_vkCmdClearColorImage(Pool*, VkCommandBuffer commandBuffer,
                                                   VkImage image, VkImageLayout imageLayout,
                                                   const VkClearColorValue* pColor,
                                                   uint32_t rangeCount,
                                                   const VkImageSubresourceRange* pRanges) {
    recordChecked(
        commandBuffer, "on_vkCmdClearColorImage", &VulkanDispatch::vkCmdClearColorImage,
        [&](const Target& t) {
            // The clear value is a pointer the driver reads, so a null one is caught before the
            // ranges are looked at. Both arms give a const char*, which is why this lambda needs
            // no written return type.
            return pColor ? rangesWithin(t, image, rangeCount, pRanges) : "no colour";
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdClearColorImage(host, image, imageLayout, pColor, rangeCount, pRanges);
        });
}

void VkDecoderGlobalState::on_vkCmdClearDepthStencilImage(
    Pool*, VkCommandBuffer commandBuffer, VkImage image, VkImageLayout imageLayout,
    const VkClearDepthStencilValue* pDepthStencil, uint32_t rangeCount,
    const VkImageSubresourceRange* pRanges) {
    recordChecked(
        commandBuffer, "on_vkCmdClearDepthStencilImage", &VulkanDispatch::vkCmdClearDepthStencilImage,
        [&](const Target& t) {
            // A null value is refused first here too; the ranges then go through the same test as
            // for a colour clear.
            return pDepthStencil ? rangesWithin(t, image, rangeCount, pRanges) : "no value";
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdClearDepthStencilImage(host, image, imageLayout, pDepthStencil, rangeCount,
                                            pRanges);
        });
}

void VkDecoderGlobalState::on_vkCmdBlitImage(Pool*, VkCommandBuffer commandBuffer,
                                             VkImage srcImage, VkImageLayout srcImageLayout,
                                             VkImage dstImage, VkImageLayout dstImageLayout,
                                             uint32_t regionCount, const VkImageBlit* pRegions,
                                             VkFilter filter) {
    recordChecked(
        commandBuffer, "on_vkCmdBlitImage", &VulkanDispatch::vkCmdBlitImage,
        [&](const Target& t) -> const char* {
            const Impl::ImageInfo* src = imageOf(t, srcImage);
            const Impl::ImageInfo* dst = imageOf(t, dstImage);
            if (!src || !dst) return "an image of no record of the device";
            if (!regionCount || !pRegions) return "no regions";
            for (uint32_t i = 0; i < regionCount; ++i) {
                const VkImageBlit& r = pRegions[i];
                // Each side is measured against its own image and level. The two areas are not
                // compared in size, because a blit may scale: a 16-texel source may fill a
                // 64-texel destination.
                if (!cornersWithin(*src, r.srcSubresource, r.srcOffsets) ||
                    !cornersWithin(*dst, r.dstSubresource, r.dstOffsets)) {
                    return "a region outside its image";
                }
            }
            return nullptr;
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdBlitImage(host, srcImage, srcImageLayout, dstImage, dstImageLayout,
                               regionCount, pRegions, filter);
        });
}

void VkDecoderGlobalState::on_vkCmdResolveImage(Pool*, VkCommandBuffer commandBuffer,
                                                VkImage srcImage, VkImageLayout srcImageLayout,
                                                VkImage dstImage, VkImageLayout dstImageLayout,
                                                uint32_t regionCount,
                                                const VkImageResolve* pRegions) {
    recordChecked(
        commandBuffer, "on_vkCmdResolveImage", &VulkanDispatch::vkCmdResolveImage,
        [&](const Target& t) -> const char* {
            const Impl::ImageInfo* src = imageOf(t, srcImage);
            const Impl::ImageInfo* dst = imageOf(t, dstImage);
            if (!src || !dst) return "an image of no record of the device";
            if (!regionCount || !pRegions) return "no regions";
            for (uint32_t i = 0; i < regionCount; ++i) {
                const VkImageResolve& r = pRegions[i];
                // A resolve does not scale, so one extent serves both sides and must fit at each
                // offset. An extent that fits the source but runs past a smaller destination level
                // is refused.
                if (!areaWithin(*src, r.srcSubresource, r.srcOffset, r.extent) ||
                    !areaWithin(*dst, r.dstSubresource, r.dstOffset, r.extent)) {
                    return "a region outside its image";
                }
            }
            return nullptr;
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdResolveImage(host, srcImage, srcImageLayout, dstImage, dstImageLayout,
                                  regionCount, pRegions);
        });
}

// ---- Version-2 copies and barriers: as the guest sent them, on images not emulated.

void VkDecoderGlobalState::on_vkCmdCopyImage2KHR(Pool*, VkCommandBuffer commandBuffer,
                                                 const VkCopyImageInfo2KHR* pInfo) {
    recordChecked(
        commandBuffer, "on_vkCmdCopyImage2KHR", &VulkanDispatch::vkCmdCopyImage2KHR,
        [&](const Target& t) -> const char* {
            // The info is read by the next line and by the driver, so a null pointer has to end
            // the command here.
            if (!pInfo) return "no copy info";
            // One emulated side is enough to refuse, since the copy goes to the driver as a whole.
            return emulated(t, pInfo->srcImage) || emulated(t, pInfo->dstImage) ? kEmulated
                                                                                  : nullptr;
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) { vk->vkCmdCopyImage2KHR(host, pInfo); });
}

void VkDecoderGlobalState::on_vkCmdCopyBufferToImage2KHR(
    Pool*, VkCommandBuffer commandBuffer, const VkCopyBufferToImageInfo2KHR* pInfo) {
    recordChecked(
        commandBuffer, "on_vkCmdCopyBufferToImage2KHR", &VulkanDispatch::vkCmdCopyBufferToImage2KHR,
        [&](const Target& t) -> const char* {
            if (!pInfo) return "no copy info";
            // Only the destination is an image here, so it alone is asked about its format.
            return emulated(t, pInfo->dstImage) ? kEmulated : nullptr;
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdCopyBufferToImage2KHR(host, pInfo);
        });
}

void VkDecoderGlobalState::on_vkCmdCopyImageToBuffer2KHR(
    Pool*, VkCommandBuffer commandBuffer, const VkCopyImageToBufferInfo2KHR* pInfo) {
    recordChecked(
        commandBuffer, "on_vkCmdCopyImageToBuffer2KHR", &VulkanDispatch::vkCmdCopyImageToBuffer2KHR,
        [&](const Target& t) -> const char* {
            if (!pInfo) return "no copy info";
            // The mirror of the copy above: the image is now the source.
            return emulated(t, pInfo->srcImage) ? kEmulated : nullptr;
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdCopyImageToBuffer2KHR(host, pInfo);
        });
}

void VkDecoderGlobalState::on_vkCmdPipelineBarrier2KHR(Pool*, VkCommandBuffer commandBuffer,
                                                       const VkDependencyInfoKHR* pInfo) {
    recordChecked(
        commandBuffer, "on_vkCmdPipelineBarrier2KHR", &VulkanDispatch::vkCmdPipelineBarrier2KHR,
        [&](const Target& t) -> const char* {
            if (!pInfo) return "no dependency info";
            // A count without an array would make the loop below read through null. A count of 0
            // passes, so a dependency with no image barriers is still recorded.
            if (pInfo->imageMemoryBarrierCount && !pInfo->pImageMemoryBarriers) {
                return "no image barriers";
            }
            for (uint32_t i = 0; i < pInfo->imageMemoryBarrierCount; ++i) {
                // One emulated image refuses the whole dependency info, because it is passed on in
                // one piece and its other barriers cannot be recorded apart from it.
                if (emulated(t, pInfo->pImageMemoryBarriers[i].image)) return kEmulated;
            }
            return nullptr;
        },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            vk->vkCmdPipelineBarrier2KHR(host, pInfo);
        });
}

// ---- Checkpoints.

void VkDecoderGlobalState::on_vkCmdSetCheckpointNV(Pool*, VkCommandBuffer commandBuffer,
                                                   const void* pCheckpointMarker) {
    // The marker's byte with a bit above it, so that a zero byte is still a marker: a value the
    // driver keeps and may report long after the command's own storage is gone.
    const uintptr_t marker =
        pCheckpointMarker ? (uintptr_t{0x100} | *static_cast<const uint8_t*>(pCheckpointMarker))
                          : 0;
    // The marker was worked out above, while the guest's pointer could still be read. A byte of
    // 0x00 becomes 0x100, 0x2A becomes 0x12A, and a null pointer stays 0.
    recordChecked(
        commandBuffer, "on_vkCmdSetCheckpointNV", &VulkanDispatch::vkCmdSetCheckpointNV,
        [](const Target&) -> const char* { return nullptr; },
        [&](VkCommandBuffer host, VulkanDispatch* vk) {
            // The cast turns a number into pointer form. Whoever gets the marker back must treat
            // it as a value and not follow it.
            vk->vkCmdSetCheckpointNV(host, reinterpret_cast<const void*>(marker));
        });
}

// ---- Queue work under the queue's lock.

VkResult VkDecoderGlobalState::on_vkQueueSubmit2KHR(Pool*, VkQueue queue, uint32_t submitCount,
                                                    const VkSubmitInfo2KHR* pSubmits,
                                                    VkFence fence) {
    static const char* const kFunction = "on_vkQueueSubmit2KHR";
    VkQueue host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    std::mutex* queueLock = nullptr;
    // Held through the host call: the queue's record, lock and table stay until it goes.
    zandle_vk::Share<Impl::DeviceLife> share;
    SubmittedFenceHold fenceHold;
    SemaphoreOps semaphoreOps;
    {
        // All the checks and look-ups share this hold, which ends before the host call, so a slow
        // submission does not block other users of the state.
        StateLock hold;
        // A lambda because it runs twice, before and after the delayed removals. Each run sets
        // host and vk afresh and finds the record again.
        const auto resolve = [&]() -> Impl::QueueInfo* {
            if (!resolveTarget(queue, kQueueTag, "VkQueue", kFunction, "unknown queue", &host,
                               &vk)) {
                return nullptr;
            }
            auto it = records().queueInfo.find(host);
            if (it == records().queueInfo.end() || !it->second.queueLock) {
                refuse(kFunction, "queue without a record");
                return nullptr;
            }
            return &it->second;
        };
        Impl::QueueInfo* record = resolve();
        if (!record) return VK_ERROR_INITIALIZATION_FAILED;
        // Copied out of the record, since the removals on the next line may erase it and leave the
        // reference dangling.
        const VkDevice device = record->device;
        zandle_vk::boxedHandleManager().processDelayedRemovesForDevice(
            reinterpret_cast<uint64_t>(device));
        // The removals may have taken the queue's record with them.
        if (!(record = resolve())) return VK_ERROR_INITIALIZATION_FAILED;
        // Asked before the fence and the semaphores are taken, so this early return has nothing to
        // give back.
        if (!vk->vkQueueSubmit2KHR) {
            refuse(kFunction, "the host driver lacks the command");
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        }
        if (!submitted2ValidLocked(device, submitCount, pSubmits)) {
            refuse(kFunction, "a command buffer that is no submittable primary of this device");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        // Taken under the same hold that found the queue. From here the device's teardown has to
        // wait for the share, which keeps queueLock usable after the state lock is released.
        if (!(share = records().deviceShareLocked(device))) {
            refuse(kFunction, "a queue whose device is being destroyed");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (!holdSubmittedFenceLocked(fence, device, &fenceHold)) {
            refuse(kFunction, "a fence without a record of this device");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        // The last step that can turn the call down. Past it the code reaches the host call and
        // then settle, so the semaphores taken here get the host's result.
        if (!semaphoreOps.take(kFunction, submitCount, pSubmits)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        Impl& im = records();
        // The callbacks run in submission order, with the state lock held and before the host sees
        // the work. No null tests are needed, as submitted2ValidLocked has passed these arrays.
        for (uint32_t i = 0; i < submitCount; ++i) {
            for (uint32_t j = 0; j < pSubmits[i].commandBufferInfoCount; ++j) {
                auto it = im.commandBufferInfo.find(pSubmits[i].pCommandBufferInfos[j].commandBuffer);
                if (it == im.commandBufferInfo.end()) continue;
                for (auto& callback : it->second.preSubmitCallbacks) callback();
            }
        }
        // A raw pointer to a mutex the queue's record owns. The record itself is not used after
        // this block.
        queueLock = record->queueLock.get();
    }
    VkResult result;
    {
        // Vulkan asks callers to synchronise access to a queue, so host calls on it go one at a
        // time. The state lock is already released, so a thread waiting here does not hold it.
        std::lock_guard<std::mutex> hold(*queueLock);
        result = vk->vkQueueSubmit2KHR(host, submitCount, pSubmits, fence);
    }
    // Runs after the queue's lock is released, with the host's result deciding what becomes of the
    // semaphores taken earlier.
    semaphoreOps.settle(result);
    fenceHold.release(result == VK_SUCCESS);
    // Called on failure too, because a thread waiting on the fence must be let on in either case.
    // It takes the state lock itself, which is why it comes after both blocks. A null fence is
    // ignored there.
    impl()->onFenceSubmitted(fence);
    return result;
}

VkResult VkDecoderGlobalState::on_vkDeviceWaitIdle(Pool*, VkDevice device) {
    static const char* const kFunction = "on_vkDeviceWaitIdle";
    VkDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    // Raw pointers gathered under the state lock and locked after it is released; the share below
    // keeps the mutexes alive in between.
    std::vector<std::mutex*> locks;
    // Held through the wait: the device's queue records, their locks and its table stay.
    zandle_vk::Share<Impl::DeviceLife> share;
    {
        StateLock hold;
        if (!resolveTarget(device, kDeviceTag, "VkDevice", kFunction, "unknown device", &host,
                           &vk)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        // A device already on its way out gives no share, and the call ends before any queue lock
        // is touched.
        if (!(share = records().deviceShareLocked(host))) {
            refuse(kFunction, "a device being destroyed");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (!vk->vkDeviceWaitIdle) {
            refuse(kFunction, "the host driver lacks the command");
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        }
        // Walks the queues of all devices and keeps those of this one. A device with no tracked
        // queues leaves the list empty, and the wait then goes ahead with nothing locked.
        for (auto& [queue, info] : records().queueInfo) {
            if (info.device == host && info.queueLock) locks.push_back(info.queueLock.get());
        }
    }
    // Every queue of the device, in one order for every caller; each other holder takes one.
    std::sort(locks.begin(), locks.end());
    // Declared after the share, so it is destroyed first: the mutexes are unlocked while the share
    // still keeps them alive. Moving this declaration above the share would reverse that.
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(locks.size());
    // Each step may block until a host call on that queue returns. As the pointers are sorted, two
    // waits on one device take the locks in the same order and cannot each hold one the other
    // needs.
    for (std::mutex* lock : locks) held.emplace_back(*lock);
    // Vulkan wants the device's queues synchronised for this call, so the locks stay held until it
    // returns. Submissions on these queues wait until then.
    return vk->vkDeviceWaitIdle(host);
}
