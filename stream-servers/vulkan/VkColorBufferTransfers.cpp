// Whole-image transfers of colour buffers through the staging buffer, and the copies that keep
// the GL and Vulkan copies of a colour buffer in step when they do not share memory.

#include <cinttypes>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/Log.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkFormatLayouts.h"
#include "stream-servers/vulkan/VkStagingCommands.h"

namespace {

// Five seconds, in nanoseconds. The value is past the 32-bit range, so it has to stay a 64-bit
// constant.
constexpr uint64_t kGlWorkTimeoutNs = 5000000000ull;

// __FILE__ expands here, so a failure names this file, while the line has to come from the
// caller's own __LINE__.
void check(VkResult result, const char* operation, int32_t line) {
    cindra::checkVkResult(result, __FILE__, operation, line);
}

// The refusals a read and an update share, in order; null when the copy may go on, with the
// image's staging size and regions.
const VkEmulation::ColorBufferInfo* checkTransfer(VkEmulation& e, const char* verb,
                                                  const char* verbFrom, uint32_t handle,
                                                  int32_t x, int32_t y, uint32_t width,
                                                  uint32_t height, uint64_t bytes,
                                                  VkDeviceSize* size,
                                                  std::vector<VkBufferImageCopy>* regions) {
    // Looked up with find so that an unknown handle adds no entry to the map. Both callers later
    // index the map with the same handle, and that is sound because a null return has already
    // stopped them.
    auto it = e.colorBuffers.find(handle);
    if (it == e.colorBuffers.end()) {
        ERR("Failed to %s ColorBuffer:%d, not found.", verbFrom, handle);
        return nullptr;
    }
    const VkEmulation::ColorBufferInfo& info = it->second;
    if (info.image == VK_NULL_HANDLE) {
        ERR("Failed to %s ColorBuffer:%d, no VkImage.", verbFrom, handle);
        return nullptr;
    }
    // Whole images only: for a 64x32 image, x = 1 or width = 63 is refused here. The update relies
    // on this when it discards the old pixels of an image in an undefined layout.
    if (x != 0 || y != 0 || width != info.imageCreateInfo.extent.width ||
        height != info.imageCreateInfo.extent.height) {
        ERR("Failed to %s ColorBuffer:%d, unhandled subrect.", verbFrom, handle);
        return nullptr;
    }
    if (!getFormatTransferInfo(info.imageCreateInfo.format, width, height, size, regions)) {
        ERR("Failed to %s ColorBuffer:%d, unable to get transfer info.", verb, handle);
        return nullptr;
    }
    // This check and the next bound the memcpy in both callers, which moves exactly *size bytes
    // between staging memory and the caller's memory. A 64x32 RGBA image needs 64 * 32 * 4 = 8192
    // bytes, so a caller offering 8191 is turned away and one offering more is accepted.
    if (*size > e.stagingBufferSize) {
        ERR("Failed to %s ColorBuffer:%d, transfer size %llu too large for staging buffer "
            "size:%llu.",
            verb, handle, static_cast<unsigned long long>(*size),
            static_cast<unsigned long long>(e.stagingBufferSize));
        return nullptr;
    }
    if (*size > bytes) {
        ERR("Failed to %s ColorBuffer:%d, %" PRIu64 " bytes cannot hold its %llu.", verb, handle,
            bytes, static_cast<unsigned long long>(*size));
        return nullptr;
    }
    // Points into the map's own entry, so it is good only while the caller keeps the entry from
    // being erased, which means holding the emulation lock.
    return &info;
}

// A layout change with its memory dependency for the first mip level and layer of a colour image.
// Both queue families are IGNORED, so ownership never moves through this barrier.
VkImageMemoryBarrier imageBarrier(VkImage image, VkImageLayout oldLayout, VkImageLayout newLayout,
                                  VkAccessFlags srcAccess, VkAccessFlags dstAccess) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    barrier.oldLayout = oldLayout;
    barrier.newLayout = newLayout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

// With shared memory GL may still be writing the pixels Vulkan is about to read.
bool waitForGlWrites(const VkEmulation::ColorBufferInfo& info) {
    // GL cannot reach memory that was not exported to it, so there is nothing to wait for.
    if (!info.exportedToGl) return true;
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    // Having no frame buffer counts as nothing pending. Otherwise the wait is bounded, and its
    // result decides whether the caller may go on.
    return !frameBuffer || frameBuffer->waitColorBufferGlWork(info.handle, kGlWorkTimeoutNs);
}

}  // namespace

// Mode 1 never copies, whatever the other fields hold. In the other modes a non-zero framework
// format needs a copy even when memory is exported, and format zero needs one only when it is not:
// mode 0, format 1, exported gives true, while mode 0, format 0, exported gives false.
bool needsGlVulkanCopy(const VkEmulation::ColorBufferInfo& info) {
    return info.vulkanMode != 1 && (info.frameworkFormat != 0 || !info.exportedToGl);
}

// The caller must hold the emulation lock, since the command buffer, the staging memory and the
// tracked layout are shared. Checks come first, then the wait for GL, then the copy into staging
// memory and finally the memcpy out.
bool readColorBufferToBytesLocked(uint32_t colorBufferHandle, int32_t x, int32_t y,
                                  uint32_t width, uint32_t height, void* pixels, uint64_t bytes) {
    constexpr char kOperation[] = "readColorBufferToBytesLocked";
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) {
        ERR("VkEmulation not available.");
        return false;
    }
    VkDeviceSize size = 0;
    std::vector<VkBufferImageCopy> regions;
    const VkEmulation::ColorBufferInfo* found =
        checkTransfer(*e, "read", "read from", colorBufferHandle, x, y, width, height, bytes,
                      &size, &regions);
    if (!found) return false;
    // A mutable reference is needed because the tracked layout changes below. The entry exists, as
    // checkTransfer just found it.
    VkEmulation::ColorBufferInfo& info = e->colorBuffers[colorBufferHandle];
    // Waiting before anything is recorded means a failure here leaves the command buffer and the
    // tracked layout as they were.
    if (!waitForGlWrites(info)) {
        ERR("Failed to read from ColorBuffer:%d, its GL work did not finish.", colorBufferHandle);
        return false;
    }
    const zandle_vk::VulkanDispatch* vk = e->deviceDispatch;
    cindra::beginStagingCommands(*e, kOperation);
    // Earlier work of any kind on the image before the copy reads it.
    const VkImageMemoryBarrier toSource =
        imageBarrier(info.image, info.currentLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    // The old layout has to be the one the image is really in. Naming UNDEFINED for an image with
    // contents would let the driver drop the pixels about to be read.
    vk->vkCmdPipelineBarrier(e->commandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &toSource);
    // The next barrier on this image, from whichever method, takes its old layout from here, so
    // the field must change along with each recorded transition.
    info.currentLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vk->vkCmdCopyImageToBuffer(e->commandBuffer, info.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               e->stagingBuffer, static_cast<uint32_t>(regions.size()),
                               regions.data());
    // The copy's writes, then the host's read of the staging memory.
    cindra::recordStagingToHostBarrier(*e, VK_WHOLE_SIZE);
    // The memcpy below needs the finished pixels, so the copy has to complete on the device before
    // this goes on.
    cindra::submitStagingCommandsAndWait(*e, kOperation);
    // Staging memory need not be host coherent, so the host's view is invalidated after the device
    // is done and before the memcpy. The whole-size range avoids having to round the length to the
    // device's atom size.
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = e->stagingMemory.memory;
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    check(vk->vkInvalidateMappedMemoryRanges(e->device, 1, &range), kOperation, __LINE__);
    // Copies the image's size, not the caller's: any bytes past it in the caller's memory stay
    // untouched.
    std::memcpy(pixels, e->stagingMemory.mappedPointer, size);
    return true;
}

// The caller must hold the emulation lock. The order is the reverse of a read: pixels go into
// staging memory first, and only then is the copy to the image recorded and submitted.
bool updateColorBufferFromBytesLocked(uint32_t colorBufferHandle, int32_t x, int32_t y,
                                      uint32_t width, uint32_t height, const void* pixels,
                                      uint64_t bytes) {
    constexpr char kOperation[] = "updateColorBufferFromBytesLocked";
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) {
        ERR("VkEmulation not available.");
        return false;
    }
    VkDeviceSize size = 0;
    std::vector<VkBufferImageCopy> regions;
    if (!checkTransfer(*e, "update", "update", colorBufferHandle, x, y, width, height, bytes,
                       &size, &regions)) {
        return false;
    }
    VkEmulation::ColorBufferInfo& info = e->colorBuffers[colorBufferHandle];
    const zandle_vk::VulkanDispatch* vk = e->deviceDispatch;
    // The write and the flush must both come before the submission, which makes host writes
    // visible to the device only if they have already left the host's caches.
    std::memcpy(e->stagingMemory.mappedPointer, pixels, size);
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = e->stagingMemory.memory;
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    check(vk->vkFlushMappedMemoryRanges(e->device, 1, &range), kOperation, __LINE__);
    cindra::beginStagingCommands(*e, kOperation);
    // Earlier reads and writes of the image before the copy overwrites it. (The host's writes
    // to the staging memory are made visible by the submission itself.)
    const VkImageMemoryBarrier toDestination = imageBarrier(
        info.image, info.currentLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    // An old layout of UNDEFINED, as on a fresh image, is fine here: the old pixels may be lost
    // because the copy replaces the whole image.
    vk->vkCmdPipelineBarrier(e->commandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &toDestination);
    info.currentLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    vk->vkCmdCopyBufferToImage(e->commandBuffer, e->stagingBuffer, info.image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               static_cast<uint32_t>(regions.size()), regions.data());
    // Waiting here lets the next transfer overwrite the staging memory as soon as it gets the
    // lock.
    cindra::submitStagingCommandsAndWait(*e, kOperation);
    return true;
}

// Holds the emulation lock for the whole transfer, the waits for GL and the device included, so
// other users of the lock are held up that long. Code that already has the lock calls the Locked
// form.
bool readColorBufferToBytes(uint32_t colorBufferHandle, int32_t x, int32_t y, uint32_t width,
                            uint32_t height, void* pixels, uint64_t bytes) {
    if (!getGlobalVkEmulation()) {
        ERR("VkEmulation not available.");
        return false;
    }
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    return readColorBufferToBytesLocked(colorBufferHandle, x, y, width, height, pixels, bytes);
}

// Takes the lock around the Locked form, as the read does. The pixels are copied out before it
// returns, so the caller may free them at once.
bool updateColorBufferFromBytes(uint32_t colorBufferHandle, int32_t x, int32_t y,
                                uint32_t width, uint32_t height, const void* pixels,
                                uint64_t bytes) {
    if (!getGlobalVkEmulation()) {
        ERR("VkEmulation not available.");
        return false;
    }
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    return updateColorBufferFromBytesLocked(colorBufferHandle, x, y, width, height, pixels,
                                            bytes);
}

// True means the GL side is up to date, which includes the case where no copy was needed. An
// unknown handle gives false without a log line.
bool updateGlColorBufferFromVk(uint32_t colorBufferHandle) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return false;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    if (it == e->colorBuffers.end()) return false;
    if (!needsGlVulkanCopy(it->second)) return true;
    const VkImageCreateInfo& image = it->second.imageCreateInfo;
    VkDeviceSize size = 0;
    // Null regions: just the byte count is wanted here, and the read below works out its own
    // regions.
    if (!getFormatTransferInfo(image.format, image.extent.width, image.extent.height, &size,
                               nullptr)) {
        ERR("Failed to read from ColorBuffer:%d, failed to get read size.", colorBufferHandle);
        return false;
    }
    std::vector<uint8_t> block(size);
    // The lock is already held, hence the Locked form. Passing the image's own extent and a block
    // of exactly its size satisfies the whole-image and size checks.
    if (!readColorBufferToBytesLocked(colorBufferHandle, 0, 0, image.extent.width,
                                      image.extent.height, block.data(), block.size())) {
        ERR("Failed to read from ColorBuffer:%d, failed to get read size.", colorBufferHandle);
        return false;
    }
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    return frameBuffer &&
           frameBuffer->replaceColorBufferContents(colorBufferHandle, block.data(), block.size());
}

// The opposite direction: GL's contents are read into a host block and then uploaded through
// staging memory. True again covers the case where there was nothing to copy.
bool updateVkColorBufferFromGl(uint32_t colorBufferHandle) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return false;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    if (it == e->colorBuffers.end()) return false;
    const VkEmulation::ColorBufferInfo& info = it->second;
    if (!needsGlVulkanCopy(info)) {
        // Shared memory: the pixels are there once GL has finished writing them.
        if (info.vulkanMode != 1 && !waitForGlWrites(info)) {
            ERR("Failed to update ColorBuffer:%d, its GL work did not finish.", colorBufferHandle);
            return false;
        }
        return true;
    }
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    size_t size = 0;
    // First of two calls: a null destination asks just for the byte count, so the block can be
    // sized before the second call fills it.
    if (!frameBuffer || !frameBuffer->readColorBufferContents(colorBufferHandle, &size, nullptr)) {
        ERR("Failed to update ColorBuffer:%d, failed to get read contents size.",
            colorBufferHandle);
        return false;
    }
    const uint32_t width = info.imageCreateInfo.extent.width;
    const uint32_t height = info.imageCreateInfo.extent.height;
    VkDeviceSize imageSize = 0;
    if (!getFormatTransferInfo(info.imageCreateInfo.format, width, height, &imageSize, nullptr)) {
        ERR("Failed to update ColorBuffer:%d, unable to get transfer info.", colorBufferHandle);
        return false;
    }
    // A YUV buffer's GL contents are its planes, not the RGBA image Vulkan keeps.
    if (size != imageSize) {
        // A 64x64 image takes 16384 bytes, so GL contents of any other length stop here. Without
        // this, a shorter block would fail later with a less telling message and a longer one
        // would be uploaded as if it were RGBA.
        ERR("Failed to update ColorBuffer:%d, its GL contents of %zu bytes are not the image's "
            "%llu.",
            colorBufferHandle, size, static_cast<unsigned long long>(imageSize));
        return false;
    }
    std::vector<uint8_t> block(size);
    // The call may rewrite size, so it is compared with the block again: a different count means
    // the block does not hold the contents measured above.
    if (!frameBuffer->readColorBufferContents(colorBufferHandle, &size, block.data()) ||
        size != block.size()) {
        ERR("Failed to update ColorBuffer:%d, failed to read contents.", colorBufferHandle);
        return false;
    }
    return updateColorBufferFromBytesLocked(colorBufferHandle, 0, 0, width, height, block.data(),
                                            block.size());
}

// Fills the image from a YUV frame by a conversion draw, without the staging copy used by the
// transfers above. It takes the emulation lock itself and needs a converter to exist.
bool subUpdateVkYuv(uint32_t colorBufferHandle, uint32_t width, uint32_t height,
                    const void* pixels, uint64_t bytes, int32_t frameworkFormat) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) {
        ERR("VkEmulation not available.");
        return false;
    }
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    if (it == e->colorBuffers.end()) {
        WARN("Warning: colorBufferHandle %x not found in colorBuffers.", colorBufferHandle);
        return false;
    }
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    // Meant for running without GL emulation; with it, the call ends in the fatal log.
    if (frameBuffer && frameBuffer->hasEmulationGl()) {
        NIMBREL_FATAL_GENERIC() << "Unexpected function call when colorBuffer does not support "
                                   "Vulkan";
    }
    const VkExtent3D& extent = it->second.imageCreateInfo.extent;
    // Unlike the transfers, a frame smaller than the image is accepted; one larger in either
    // direction is refused.
    if (width > extent.width || height > extent.height) {
        ERR("Failed to update ColorBuffer:%d, a %ux%u frame does not fit its %ux%u image.",
            colorBufferHandle, width, height, extent.width, extent.height);
        return false;
    }
    // Framework format 1 gets an alignment of 32, the others 1, which adds no padding.
    const uint32_t alignment = frameworkFormat == 1 ? 32 : 1;
    if (!e->yuvConverter ||
        !e->yuvConverter->drawConvert(it->second.image, width, height, pixels, bytes,
                                      alignment, frameworkFormat)) {
        ERR("Failed to update ColorBuffer:%d, the YUV frame was not converted.",
            colorBufferHandle);
        return false;
    }
    // The converter is handed the image and not its record, so the layout is noted here for the
    // next barrier to start from. A failed conversion leaves the record alone.
    it->second.currentLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return true;
}
