/*
 * Decodes ASTC data on the CPU while a buffer-to-image copy is being recorded, and records a copy
 * of the decoded texels instead. on_vkCmdCopyBufferToImage checks and plans every region before it
 * allocates, then fills one mapped staging buffer slice by slice and records the copy from it. The
 * device reads that buffer only when the commands execute, so the caller that receives it must
 * keep it alive until then. A null result means that nothing was recorded.
 */
#include "stream-servers/vulkan/emulated_textures/AstcTexture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "base/HangEventMetadata.h"
#include "base/HealthWatchdog.h"
#include "base/Log.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VkUtils.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"

namespace zandle_vk {

namespace {

// Process-wide: the bytes live staging buffers hold, and the texels decoded and milliseconds
// spent since the last statistics line.
std::atomic<uint64_t> sStagingBytes{0};
std::atomic<uint64_t> sDecodedTexels{0};
std::atomic<uint64_t> sDecodeMilliseconds{0};

// The statistics line waits for this many texels: 1024 x 1024 uploads add 1,048,576 each, so the
// tenth one crosses it.
constexpr uint64_t kStatisticsTexels = 10'000'000;
constexpr uint32_t kWatchdogTimeoutMs = 5000;

// Halves once per level, rounding down but not below 1: size 100 gives 12 at level 3 and 1 at
// level 7. Levels from 32 up are answered before the shift, because shifting a 32-bit value that
// far is undefined.
uint32_t levelDimension(uint32_t size, uint32_t level) {
    return level >= 32 ? 1u : std::max(size >> level, 1u);
}

// a * b, or empty when it does not fit in 64 bits.
std::optional<uint64_t> checkedMul(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// One region's work: `slices` 2D images of w x h texels (its array layers, or the depth slices
// of a 3D level), each `compressedSize` bytes in the guest's buffer and w x h x 4 decoded.
struct RegionPlan {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t slices = 0;
    // Size of one slice, not of the region; the step from slice to slice in the source.
    uint64_t compressedSize = 0;
    uint64_t decodedSize = 0;
};

// Whether two regions name one array layer of one level (each region is a whole level).
bool writesASubresourceTwice(const VkBufferImageCopy* regions, uint32_t count) {
    struct Span {
        uint32_t level;
        uint64_t first, end;  // layers [first, end)
    };
    std::vector<Span> spans;
    spans.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const VkImageSubresourceLayers& s = regions[i].imageSubresource;
        // The end is summed in 64 bits: base layer 1 with a count of 0xFFFFFFFF would wrap to 0 in
        // 32 bits and hide an overlap.
        spans.push_back({s.mipLevel, s.baseArrayLayer, uint64_t{s.baseArrayLayer} + s.layerCount});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.level != b.level ? a.level < b.level : a.first < b.first;
    });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].level == spans[i - 1].level && spans[i].first < spans[i - 1].end) {
            return true;
        }
    }
    return false;
}

}  // namespace

AstcStagingBuffer::AstcStagingBuffer(VulkanDispatch* vk, VkDevice device,
                                     MemoryAllocatorVk* memoryAllocator)
    : mVk(vk), mDevice(device), mMemoryAllocator(memoryAllocator) {}

// Also cleans up after a half-finished createVkBufferAndMapMemory, so each handle may still be
// null. Memory goes back the way it was obtained, through the allocator if there is one and
// otherwise straight to the driver.
AstcStagingBuffer::~AstcStagingBuffer() {
    sStagingBytes -= size;
    if (!mVk || !mDevice) return;
    if (buffer) mVk->vkDestroyBuffer(mDevice, buffer, nullptr);
    if (memory) {
        if (mMemoryAllocator) {
            mMemoryAllocator->free(memory, nullptr);
        } else {
            mVk->vkFreeMemory(mDevice, memory, nullptr);
        }
    }
}

// imgSize is the extent of level 0, from which the other levels' sizes are derived. The pointers
// are borrowed, and memoryAllocator may be null.
AstcTexture::AstcTexture(VulkanDispatch* vk, VkDevice device, VkPhysicalDevice physicalDevice,
                         VkExtent3D imgSize, uint32_t blockWidth, uint32_t blockHeight,
                         AstcCpuDecompressor* decompressor, MemoryAllocatorVk* memoryAllocator)
    : mVk(vk), mDevice(device), mPhysicalDevice(physicalDevice), mImgSize(imgSize),
      mBlockWidth(blockWidth), mBlockHeight(blockHeight), mDecompressor(decompressor),
      mMemoryAllocator(memoryAllocator) {}

// The staging buffers are the command buffers' that recorded the copies from them.
AstcTexture::~AstcTexture() = default;

bool AstcTexture::canDecompressOnCpu() const {
    return mDecompressor && mDecompressor->available();
}

uint64_t AstcTexture::stagingBytes() { return sStagingBytes.load(); }

// Bit i of `allowed` permits memory type i. Host-coherent memory is required because the decoded
// texels are written without a flush; cached memory is merely tried first. On failure typeIndex is
// left unset.
bool AstcTexture::findStagingMemoryType(uint32_t allowed, uint32_t* typeIndex) const {
    const VkMemoryPropertyFlags coherent =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const VkMemoryPropertyFlags preferences[] = {coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                                                 coherent};
    if (mVk->vkGetPhysicalDeviceMemoryProperties) {
        for (VkMemoryPropertyFlags wanted : preferences) {
            if (auto found = vk_util::findMemoryType(mVk, mPhysicalDevice, allowed, wanted)) {
                *typeIndex = *found;
                return true;
            }
        }
        return false;
    }
    // A device's own table cannot query the physical device: the allocator holds its memory
    // properties.
    if (!mMemoryAllocator) return false;
    const VkPhysicalDeviceMemoryProperties& properties = mMemoryAllocator->memoryProperties();
    const uint32_t count = std::min<uint32_t>(properties.memoryTypeCount, VK_MAX_MEMORY_TYPES);
    for (VkMemoryPropertyFlags wanted : preferences) {
        for (uint32_t i = 0; i < count; ++i) {
            // All the wanted flags must be present, not just one of them.
            if ((allowed & (1u << i)) &&
                (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                *typeIndex = i;
                return true;
            }
        }
    }
    return false;
}

// On any failure the returned null drops `staging`, whose destructor releases what was created so
// far. `mapped` is set only on success, and the caller then has to unmap the memory.
std::unique_ptr<AstcStagingBuffer> AstcTexture::createVkBufferAndMapMemory(uint64_t size,
                                                                           uint8_t** mapped) {
    auto staging = std::make_unique<AstcStagingBuffer>(mVk, mDevice, mMemoryAllocator);
    staging->size = size;
    // Counted before anything can fail, because the destructor subtracts `size` on every path.
    sStagingBytes += size;

    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = size;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = mVk->vkCreateBuffer(mDevice, &bufferInfo, nullptr, &staging->buffer);
    if (result != VK_SUCCESS) {
        WARN("ASTC CPU decompression: vkCreateBuffer failed: %d", result);
        // After a failed call the handle's value is not to be relied on; null keeps the destructor
        // from destroying it.
        staging->buffer = VK_NULL_HANDLE;
        return nullptr;
    }

    VkMemoryRequirements requirements{};
    mVk->vkGetBufferMemoryRequirements(mDevice, staging->buffer, &requirements);
    uint32_t typeIndex = 0;
    if (!findStagingMemoryType(requirements.memoryTypeBits, &typeIndex)) {
        WARN("ASTC CPU decompression: no suitable memory type to decompress the image");
        return nullptr;
    }

    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver may need more than `size` bytes, for alignment or padding.
    allocateInfo.allocationSize = requirements.size;
    allocateInfo.memoryTypeIndex = typeIndex;
    if (mMemoryAllocator) {
        MemoryAllocatorVk::AllocationRequest request{
            AllocationTag::plain("AstcTexture: createVkBufferAndMapMemory"), &allocateInfo};
        result = mMemoryAllocator->allocate(request, nullptr, &staging->memory);
    } else {
        result = mVk->vkAllocateMemory(mDevice, &allocateInfo, nullptr, &staging->memory);
    }
    if (result != VK_SUCCESS) {
        WARN("ASTC CPU decompression: vkAllocateMemory failed: %d", result);
        staging->memory = VK_NULL_HANDLE;
        return nullptr;
    }

    result = mVk->vkBindBufferMemory(mDevice, staging->buffer, staging->memory, 0);
    if (result != VK_SUCCESS) {
        WARN("ASTC CPU decompression: vkBindBufferMemory failed: %d", result);
        return nullptr;
    }

    void* pointer = nullptr;
    result = mVk->vkMapMemory(mDevice, staging->memory, 0, size, 0, &pointer);
    if (result != VK_SUCCESS || !pointer) {
        WARN("ASTC CPU decompression: vkMapMemory failed: %d", result);
        return nullptr;
    }
    *mapped = static_cast<uint8_t*>(pointer);
    return staging;
}

std::unique_ptr<AstcStagingBuffer> AstcTexture::on_vkCmdCopyBufferToImage(
    VkCommandBuffer commandBuffer, const uint8_t* srcAstcData, uint64_t astcDataSize,
    VkImage dstImage, VkImageLayout dstImageLayout, uint32_t regionCount,
    const VkBufferImageCopy* pRegions, const VkDecoderContext& context) {
    cindra::HealthWatchdog watchdog(
        context.healthMonitor,
        cindra::HangEventMetadata(__FILE__, __func__, "AstcTexture::on_vkCmdCopyBufferToImage",
                                  __LINE__),
        std::nullopt, kWatchdogTimeoutMs);
    const auto start = std::chrono::steady_clock::now();

    // The memory allocator is not tested here, as the code works without one.
    if (!mVk || !mDevice || !mDecompressor || !mBlockWidth || !mBlockHeight || !regionCount ||
        !pRegions || !srcAstcData) {
        return nullptr;
    }

    // Every region must be whole levels of tightly packed blocks inside the source; each of its
    // array layers (or depth slices) is decoded as one 2D image, one after the other in the
    // staging buffer, so the recorded copy differs from the guest's only in its offsets.
    std::vector<VkBufferImageCopy> regions(pRegions, pRegions + regionCount);
    std::vector<RegionPlan> plans(regionCount);
    uint64_t decodedTotal = 0;
    for (uint32_t i = 0; i < regionCount; ++i) {
        const VkBufferImageCopy& region = pRegions[i];
        const uint32_t level = region.imageSubresource.mipLevel;
        RegionPlan& plan = plans[i];
        plan.width = levelDimension(mImgSize.width, level);
        plan.height = levelDimension(mImgSize.height, level);
        const uint32_t depth = levelDimension(mImgSize.depth, level);
        // Zero means tightly packed in Vulkan. Any other value is refused, even one equal to the
        // image's own size.
        if (region.bufferRowLength != 0 || region.bufferImageHeight != 0) {
            WARN("ASTC CPU decompression skipped: non-packed buffer");
            return nullptr;
        }
        if (region.imageOffset.x != 0 || region.imageOffset.y != 0 ||
            region.imageOffset.z != 0) {
            WARN("ASTC CPU decompression skipped: imageOffset is non-zero");
            return nullptr;
        }
        // For a 100 x 60 image, a region of level 2 must be exactly 25 x 15.
        if (region.imageExtent.width != plan.width || region.imageExtent.height != plan.height ||
            region.imageExtent.depth != depth) {
            WARN("ASTC CPU decompression skipped: imageExtent is less than the entire image");
            return nullptr;
        }
        if (region.imageSubresource.layerCount == 0) {
            WARN("ASTC CPU decompression skipped: no array layer");
            return nullptr;
        }
        // A 3D level of depth 4 with one layer gives 4 slices, and so does a 2D array of 4 layers.
        plan.slices = uint64_t{region.imageSubresource.layerCount} * depth;
        // Partial blocks at the edges count as whole ones: 25 x 15 texels in 8 x 8 blocks take 4 x
        // 2 = 8 blocks.
        const uint64_t blocks = uint64_t{(plan.width + mBlockWidth - 1) / mBlockWidth} *
                                ((plan.height + mBlockHeight - 1) / mBlockHeight);
        // Sizes a 64-bit count cannot hold are out of bounds of any source.
        const auto compressedSize = checkedMul(blocks, 16);
        const auto compressed =
            compressedSize ? checkedMul(*compressedSize, plan.slices) : std::nullopt;
        // The offset is tested first so that the subtraction cannot wrap. With 1000 bytes and
        // offset 900, 100 are left and a need of 128 is refused.
        if (!compressed || region.bufferOffset > astcDataSize ||
            *compressed > astcDataSize - region.bufferOffset) {
            WARN("ASTC CPU decompression: data out of bounds. Offset: %llu, Size: %llu, Total "
                 "%llu",
                 static_cast<unsigned long long>(region.bufferOffset),
                 static_cast<unsigned long long>(compressed.value_or(UINT64_MAX)),
                 static_cast<unsigned long long>(astcDataSize));
            return nullptr;
        }
        plan.compressedSize = *compressedSize;
        const auto decodedSize = checkedMul(uint64_t{plan.width} * plan.height, 4);
        const auto decoded = decodedSize ? checkedMul(*decodedSize, plan.slices) : std::nullopt;
        uint64_t nextTotal = 0;
        if (!decoded || __builtin_add_overflow(decodedTotal, *decoded, &nextTotal)) {
            WARN("ASTC CPU decompression skipped: decoded size out of range");
            return nullptr;
        }
        plan.decodedSize = *decodedSize;
        // Regions are packed back to back: if the first decodes to 1500 bytes, the second starts
        // at 1500.
        regions[i].bufferOffset = decodedTotal;
        decodedTotal = nextTotal;
    }

    // A subresource written twice in one copy would be decoded twice: with the same source
    // bytes named again and again, one command could ask for any amount of staging memory.
    if (writesASubresourceTwice(pRegions, regionCount)) {
        WARN("ASTC CPU decompression skipped: regions overlap");
        return nullptr;
    }

    uint8_t* mapped = nullptr;
    std::unique_ptr<AstcStagingBuffer> staging = createVkBufferAndMapMemory(decodedTotal, &mapped);
    if (!staging) return nullptr;

    for (uint32_t i = 0; i < regionCount; ++i) {
        const RegionPlan& plan = plans[i];
        for (uint64_t slice = 0; slice < plan.slices; ++slice) {
            // Reads use the guest's offset from pRegions, writes the staging offset from
            // `regions`; swapping them would address the wrong buffer.
            const int32_t status = mDecompressor->decompress(
                plan.width, plan.height, mBlockWidth, mBlockHeight,
                srcAstcData + pRegions[i].bufferOffset + slice * plan.compressedSize,
                plan.compressedSize, mapped + regions[i].bufferOffset + slice * plan.decodedSize);
            if (status != 0) {
                WARN("ASTC CPU decompression failed: %s.", mDecompressor->getStatusString(status));
                mVk->vkUnmapMemory(mDevice, staging->memory);
                return nullptr;
            }
        }
    }
    // The memory is coherent, so no flush is needed: queue submission makes these writes visible
    // to the device.
    mVk->vkUnmapMemory(mDevice, staging->memory);
    mVk->vkCmdCopyBufferToImage(commandBuffer, staging->buffer, dstImage, dstImageLayout,
                                regionCount, regions.data());

    // Covers checking and allocation as well as decoding. Fractions are dropped, so a call under
    // one millisecond adds 0.
    const uint64_t elapsedMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              start)
            .count());
    // The atomic += yields the new total, so the test below includes this call.
    const uint64_t texels = sDecodedTexels += decodedTotal / 4;
    const uint64_t milliseconds = sDecodeMilliseconds += elapsedMs;
    // The second condition also keeps the rate below from dividing by zero.
    if (texels >= kStatisticsTexels && milliseconds != 0) {
        sDecodedTexels = 0;
        sDecodeMilliseconds = 0;
        const float mpix = static_cast<float>(texels) / 1e6f;
        // Texels per millisecond divided by 1000 is Mpix/s: 12,000,000 texels in 400 ms are 30,000
        // per millisecond, or 30 Mpix/s.
        INFO("ASTC CPU decompression: %.2f Mpix in %.2f seconds (%.2f Mpix/s). Total mem: %.2f "
             "MB",
             mpix, static_cast<float>(milliseconds) / 1e3f,
             static_cast<float>(texels) / static_cast<float>(milliseconds) / 1e3f,
             static_cast<float>(sStagingBytes.load()) / 1e6f);
    }
    return staging;
}

}  // namespace zandle_vk
