/*
 * Checks how whole-level copies of ASTC data are decoded into staging buffers and recorded as
 * image copies, on a real lavapipe device. The fixture makes the device objects,
 * RecordingDecompressor notes what is asked of the decoder, and in-place overrides of the Vulkan
 * dispatch table count, forward or fail single calls. The first tests call AstcTexture directly
 * and own the returned staging buffer; the later ones go through the decoder state, where the
 * command buffer's record holds it and the device's settings choose between CPU decoding and
 * transcoding. The total of staging bytes is shared by the whole process, so tests compare it with
 * a value read beforehand.
 */
#include "stream-servers/vulkan/emulated_textures/AstcTexture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"
#include "tests/support/AstcTestEncoder.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/VkStateHarness.h"

namespace zandle_vk {
namespace {

using nimbrel::test::InPlaceOverrides;
using nimbrel::test::LavapipeDevice;

// Forwards to the process's decoder (or decodes nothing) and notes every call.
class RecordingDecompressor : public AstcCpuDecompressor {
public:
    // The arguments of one decode. The pointers are kept for comparing offsets and are not read
    // through after the call, so an entry may outlive the source data and the staging mapping.
    struct Call {
        uint32_t width, height;
        const uint8_t* data;
        uint64_t length;
        uint8_t* output;
    };
    // Answers for itself and does not ask the process's decoder, because with `forward` unset a
    // decode does not reach that decoder either.
    bool available() const override { return true; }
    int32_t decompress(uint32_t width, uint32_t height, uint32_t blockWidth, uint32_t blockHeight,
                       const uint8_t* data, uint64_t length, uint8_t* output) override {
        // Noted before the failure check, so the size of `calls` is already the 1-based number of
        // this call. With failAtCall = 2 the first call sees size 1 and goes on, the second sees 2
        // and fails; 0 matches no call, as the size is at least 1 here.
        calls.push_back({width, height, data, length, output});
        if (failAtCall == calls.size()) return ASTCENC_ERR_BAD_BLOCK_SIZE;
        // Gives the decode a measurable duration, which the statistics test needs for its log
        // line.
        if (sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        // Reports success with the output left unwritten. Tests that run this way can check sizes,
        // offsets and calls, but not texels.
        if (!forward) return ASTCENC_SUCCESS;
        return AstcCpuDecompressor::get().decompress(width, height, blockWidth, blockHeight, data,
                                                     length, output);
    }
    const char* getStatusString(int32_t status) const override {
        return AstcCpuDecompressor::get().getStatusString(status);
    }

    std::vector<Call> calls;
    bool forward = false;
    size_t failAtCall = 0;  // 1-based; 0: none fails
    unsigned sleepMs = 0;
};

// Builds a region that covers one level from its origin. Row length and image height stay 0 from
// the value initialization, which in Vulkan means tightly packed rows; the base layer is 0 as
// well. Callers change single fields of the result to get refused variants or other layers.
VkBufferImageCopy wholeLevel(uint32_t level, uint32_t width, uint32_t height,
                             VkDeviceSize offset = 0, uint32_t layers = 1) {
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, layers};
    region.imageExtent = {width, height, 1};
    return region;
}

// A gradient with a per-image twist, so that layers and levels differ.
std::vector<uint8_t> testPicture(uint32_t width, uint32_t height, uint32_t seed) {
    // Four bytes per texel, rows from top to bottom without padding.
    std::vector<uint8_t> rgba(size_t{width} * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
            // The sums may pass 255 and wrap in the cast: x = 19 with seed 1 gives 247 + 50 = 297,
            // stored as 41. That is harmless, since the picture needs to be varied and repeatable,
            // not smooth.
            p[0] = static_cast<uint8_t>(x * 13 + seed * 50);
            p[1] = static_cast<uint8_t>(y * 21 + seed * 90);
            p[2] = static_cast<uint8_t>((x ^ y) * 7 + seed);
            // Alpha is constant within a picture and falls by 30 per seed: seeds 0 to 3 give 255,
            // 225, 195 and 165, so mixed-up layers or levels differ in each texel.
            p[3] = static_cast<uint8_t>(255 - seed * 30);
        }
    }
    return rgba;
}

// Device objects for tests that record into plain command buffers. Images made by image() belong
// to the fixture and go in TearDown; staging buffers returned by an upload belong to the test and
// must outlive the execution of the copy that reads them.
class AstcTextureTest : public ::testing::Test {
protected:
    void SetUp() override {
        lav = LavapipeDevice::get();
        if (!lav) GTEST_SKIP() << "no lavapipe device";
        // A skip here leaves SetUp before the pool exists, and TearDown still runs afterwards.
        if (!AstcCpuDecompressor::get().available()) GTEST_SKIP() << "no CPU ASTC decoding here";
        vk = &lav->deviceTable;
        allocator = std::make_unique<MemoryAllocatorVk>(
            lav->device, lav->physicalDevice, &lav->instanceTable, &lav->deviceTable,
            VK_API_VERSION_1_1, nullptr, std::nullopt, false);
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        ASSERT_EQ(vk->vkCreateCommandPool(lav->device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        // The baseline for the staging checks: bytes held by staging buffers from elsewhere in the
        // process are in it and cancel out.
        stagingBefore = AstcTexture::stagingBytes();
    }
    void TearDown() override {
        // A null pool means that SetUp skipped or failed early. `vk` may be null too, so nothing
        // below may run.
        if (!pool) return;
        // Vulkan forbids destroying a pool or an image that pending work still uses, for instance
        // when a test stopped at a failed assertion.
        vk->vkDeviceWaitIdle(lav->device);
        // Destroying the pool also frees the command buffers still allocated from it, which covers
        // those a test did not get to free.
        vk->vkDestroyCommandPool(lav->device, pool, nullptr);
        for (auto& [image, memory] : images) {
            vk->vkDestroyImage(lav->device, image, nullptr);
            vk->vkFreeMemory(lav->device, memory, nullptr);
        }
    }

    // `extent` is the level 0 size of the emulated image and decides which regions count as whole
    // levels. It is independent of the target image that a test passes to the upload. Without a
    // `table` the fixture's device table is used.
    std::unique_ptr<AstcTexture> texture(VkExtent3D extent, uint32_t blockWidth,
                                         uint32_t blockHeight, AstcCpuDecompressor* decompressor,
                                         VulkanDispatch* table = nullptr) {
        return std::make_unique<AstcTexture>(table ? table : vk, lav->device, lav->physicalDevice,
                                             extent, blockWidth, blockHeight, decompressor,
                                             allocator.get());
    }

    VkImage image(uint32_t width, uint32_t height, uint32_t levels, uint32_t layers) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {width, height, 1};
        info.mipLevels = levels;
        info.arrayLayers = layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Uploads need the destination usage, readBack the source usage.
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VkImage out = VK_NULL_HANDLE;
        // EXPECT is used because an ASSERT returns without a value and so does not compile in a
        // function that returns one. After a failure the helper runs on and the test is still
        // marked as failed.
        EXPECT_EQ(vk->vkCreateImage(lav->device, &info, nullptr, &out), VK_SUCCESS);
        VkMemoryRequirements req{};
        vk->vkGetImageMemoryRequirements(lav->device, out, &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        // Any memory type the image allows will do, since the host does not map this memory.
        alloc.memoryTypeIndex = lav->memoryType(req.memoryTypeBits, 0);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(vk->vkAllocateMemory(lav->device, &alloc, nullptr, &memory), VK_SUCCESS);
        EXPECT_EQ(vk->vkBindImageMemory(lav->device, out, memory, 0), VK_SUCCESS);
        // Hands image and memory to the fixture, which destroys the image before it frees the
        // memory.
        images.emplace_back(out, memory);
        return out;
    }

    // Returns a new primary command buffer that is already recording. submit() ends it; the caller
    // frees it or leaves it to the pool.
    VkCommandBuffer begin() {
        VkCommandBufferAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        info.commandPool = pool;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(vk->vkAllocateCommandBuffers(lav->device, &info, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo beginInfo{};
        beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        EXPECT_EQ(vk->vkBeginCommandBuffer(cb, &beginInfo), VK_SUCCESS);
        return cb;
    }
    // Ends the command buffers and runs them as one batch in the given order, so a barrier in an
    // earlier one also holds for the later ones. It returns once the queue is idle, after which
    // staging buffers and command buffers may be released. A failed ASSERT leaves this helper, not
    // the test that called it.
    void submit(std::vector<VkCommandBuffer> cbs) {
        for (VkCommandBuffer cb : cbs) ASSERT_EQ(vk->vkEndCommandBuffer(cb), VK_SUCCESS);
        VkSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        info.commandBufferCount = static_cast<uint32_t>(cbs.size());
        info.pCommandBuffers = cbs.data();
        ASSERT_EQ(vk->vkQueueSubmit(lav->queue, 1, &info, VK_NULL_HANDLE), VK_SUCCESS);
        ASSERT_EQ(vk->vkQueueWaitIdle(lav->queue), VK_SUCCESS);
    }
    void transition(VkCommandBuffer cb, VkImage target, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        // The masks cover transfer work alone, which is all these tests do with an image: writes
        // made before the barrier are visible to copies after it, in either direction.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        // With VK_IMAGE_LAYOUT_UNDEFINED as `from` the old contents may be discarded, so that is
        // fit for a new image but not for one already written.
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = target;
        // Covers all levels and layers at once, so the image has a single layout throughout and
        // one call prepares it for uploads in several command buffers.
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                    VK_REMAINING_ARRAY_LAYERS};
        vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &barrier);
    }
    // The texels of one subresource, tightly packed.
    std::vector<uint8_t> readBack(VkImage source, uint32_t level, uint32_t layer, uint32_t width,
                                  uint32_t height) {
        nimbrel::test::HostBuffer b;
        // For the images read here, 20x12 at level 0 gives 960 bytes and 10x6 at level 1 gives
        // 240.
        const VkDeviceSize size = VkDeviceSize{width} * height * 4;
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        EXPECT_EQ(vk->vkCreateBuffer(lav->device, &info, nullptr, &b.buffer), VK_SUCCESS);
        VkMemoryRequirements req{};
        vk->vkGetBufferMemoryRequirements(lav->device, b.buffer, &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The requirement may be larger than `size`, so it is what gets allocated; mapping and
        // copying still use `size`.
        alloc.allocationSize = req.size;
        // Coherent memory, so that no mapped range has to be invalidated before the copy out of
        // it.
        alloc.memoryTypeIndex = lav->memoryType(
            req.memoryTypeBits,
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        EXPECT_EQ(vk->vkAllocateMemory(lav->device, &alloc, nullptr, &b.memory), VK_SUCCESS);
        EXPECT_EQ(vk->vkBindBufferMemory(lav->device, b.buffer, b.memory, 0), VK_SUCCESS);
        VkCommandBuffer cb = begin();
        VkBufferImageCopy region = wholeLevel(level, width, height);
        region.imageSubresource.baseArrayLayer = layer;
        // The layout named here is a precondition: the caller must have moved the image to
        // TRANSFER_SRC_OPTIMAL in work submitted earlier.
        vk->vkCmdCopyImageToBuffer(cb, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b.buffer, 1,
                                   &region);
        // Waits for the queue, so the copy has finished before the memory is mapped and the buffer
        // destroyed.
        submit({cb});
        std::vector<uint8_t> out(size);
        EXPECT_EQ(vk->vkMapMemory(lav->device, b.memory, 0, size, 0, &b.mapped), VK_SUCCESS);
        // If mapping failed, the result stays all zeros and the failed expectation above has
        // already marked the test.
        if (b.mapped) std::memcpy(out.data(), b.mapped, size);
        vk->vkUnmapMemory(lav->device, b.memory);
        vk->vkFreeCommandBuffers(lav->device, pool, 1, &cb);
        vk->vkDestroyBuffer(lav->device, b.buffer, nullptr);
        vk->vkFreeMemory(lav->device, b.memory, nullptr);
        return out;
    }

    LavapipeDevice* lav = nullptr;
    // Points at the table inside `lav`. Overrides change that table in place, so an AstcTexture
    // that was made before they are applied sees them too.
    VulkanDispatch* vk = nullptr;
    std::unique_ptr<MemoryAllocatorVk> allocator;
    VkCommandPool pool = VK_NULL_HANDLE;
    std::vector<std::pair<VkImage, VkDeviceMemory>> images;
    uint64_t stagingBefore = 0;
    VkDecoderContext context{};
};

// What one upload asks and what it must do: the decodes it makes (level size, bytes read from
// where, written where) and the copy it records, or nothing at all.
TEST_F(AstcTextureTest, RegionsAreWholePackedLevelsInsideTheSource) {
    // One expected decode, in bytes. An ASTC block takes 16 bytes whatever its footprint, so 64x64
    // at 4x4 is 16 * 16 blocks = 4096 bytes. `srcOffset` counts from the start of the source data,
    // `dstOffset` from the output of the first decode.
    struct Decode {
        uint32_t width, height;
        uint64_t srcOffset, length, dstOffset;
    };
    // `extent` is the level 0 size, and `stagingSize` is the sum of all decoded layers at four
    // bytes per texel: 64 * 64 * 4 = 16384 for the first case.
    struct Case {
        const char* name;
        VkExtent3D extent;
        uint32_t blockWidth, blockHeight;
        std::vector<VkBufferImageCopy> regions;
        uint64_t dataSize;
        std::vector<Decode> decodes;  // empty: the upload is refused
        uint64_t stagingSize;
    };
    // Both values are in texels. Even a row length of 64 for a 64-wide level, which describes the
    // same packed data as 0, is expected to be refused. The helpers take the region by value, so
    // they can be nested.
    auto rowLength = [](VkBufferImageCopy r, uint32_t length, uint32_t height) {
        r.bufferRowLength = length;
        r.bufferImageHeight = height;
        return r;
    };
    auto offset = [](VkBufferImageCopy r, int32_t x, int32_t y) {
        r.imageOffset = {x, y, 0};
        return r;
    };
    auto layers = [](VkBufferImageCopy r, uint32_t count) {
        r.imageSubresource.layerCount = count;
        return r;
    };
    auto base = [](VkBufferImageCopy r, uint32_t layer) {
        r.imageSubresource.baseArrayLayer = layer;
        return r;
    };
    // Level 3 of 100x60 is 12x7, the shifts rounding down; at 8x8 that is 2 * 1 blocks or 32
    // bytes, decoded to 12 * 7 * 4 = 336. In "offset past the size", offset plus 4096 wraps round
    // to 4087, below the size of 4096, so a bounds check by plain addition would let it through.
    // Repeated or overlapping subresources are refused even where the data suffices, while two
    // regions may read the same bytes if their layers differ.
    const std::vector<Case> cases = {
        {"packed level 0", {64, 64, 1}, 4, 4, {wholeLevel(0, 64, 64)}, 4096,
         {{64, 64, 0, 4096, 0}}, 16384},
        {"row length 64 of a 64-wide level", {64, 64, 1}, 4, 4,
         {rowLength(wholeLevel(0, 64, 64), 64, 0)}, 4096, {}, 0},
        {"image height set", {64, 64, 1}, 4, 4, {rowLength(wholeLevel(0, 64, 64), 0, 64)}, 4096,
         {}, 0},
        {"non-zero image offset", {64, 64, 1}, 4, 4, {offset(wholeLevel(0, 60, 64), 4, 0)}, 4096,
         {}, 0},
        {"partial extent", {64, 64, 1}, 4, 4, {wholeLevel(0, 32, 64)}, 4096, {}, 0},
        {"data ends at the size", {64, 64, 1}, 4, 4, {wholeLevel(0, 64, 64, 16)}, 4112,
         {{64, 64, 16, 4096, 0}}, 16384},
        {"data one byte past the size", {64, 64, 1}, 4, 4, {wholeLevel(0, 64, 64, 16)}, 4111, {},
         0},
        {"offset past the size", {64, 64, 1}, 4, 4, {wholeLevel(0, 64, 64, ~0ull - 8)}, 4096, {},
         0},
        {"level 3 of 100x60 at 8x8", {100, 60, 1}, 8, 8, {wholeLevel(3, 12, 7)}, 32,
         {{12, 7, 0, 32, 0}}, 336},
        {"levels 0 and 1 of 16x16 at 4x4", {16, 16, 1}, 4, 4,
         {wholeLevel(0, 16, 16, 0), wholeLevel(1, 8, 8, 1024)}, 1088,
         {{16, 16, 0, 256, 0}, {8, 8, 1024, 64, 1024}}, 1280},
        {"a later region refused refuses all", {16, 16, 1}, 4, 4,
         {wholeLevel(0, 16, 16, 0), wholeLevel(1, 4, 8, 256)}, 1088, {}, 0},
        {"two layers, one after the other", {16, 8, 1}, 4, 4, {layers(wholeLevel(0, 16, 8), 2)},
         256, {{16, 8, 0, 128, 0}, {16, 8, 128, 128, 512}}, 1024},
        {"two layers, the second past the data", {16, 8, 1}, 4, 4,
         {layers(wholeLevel(0, 16, 8), 2)}, 255, {}, 0},
        {"no layer", {16, 8, 1}, 4, 4, {layers(wholeLevel(0, 16, 8), 0)}, 256, {}, 0},
        {"one level twice from the same bytes", {16, 16, 1}, 4, 4,
         {wholeLevel(0, 16, 16, 0), wholeLevel(1, 8, 8, 0), wholeLevel(0, 16, 16, 0)}, 256, {},
         0},
        {"overlapping layer ranges", {16, 8, 1}, 4, 4,
         {layers(wholeLevel(0, 16, 8), 2), base(wholeLevel(0, 16, 8), 1)}, 256, {}, 0},
        {"adjacent layer ranges", {16, 8, 1}, 4, 4,
         {base(wholeLevel(0, 16, 8), 1), wholeLevel(0, 16, 8, 0)}, 128,
         {{16, 8, 0, 128, 0}, {16, 8, 0, 128, 512}}, 1024},
    };
    // Large enough for the accepted regions of all cases, with the full chain of 7 levels for a
    // width of 100. The copies are recorded but not submitted, so the image needs no layout
    // transition.
    const VkImage target = image(100, 64, 7, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDecompressor decompressor;
        auto astc = texture(c.extent, c.blockWidth, c.blockHeight, &decompressor);
        InPlaceOverrides overrides(vk);
        // Counts buffer creations to show that a refused upload is turned down before any staging
        // buffer is made.
        int buffersMade = 0;
        std::vector<std::vector<VkBufferImageCopy>> recorded;
        VkBuffer recordedSource = VK_NULL_HANDLE;
        overrides.o.override<&VulkanDispatch::vkCreateBuffer>(
            [&](VkDevice d, const VkBufferCreateInfo* info, const VkAllocationCallbacks* a,
                VkBuffer* out) {
                ++buffersMade;
                // Goes through the saved entry: a call through `vk` would land in this override
                // again.
                return overrides.saved.vkCreateBuffer(d, info, a, out);
            });
        overrides.o.override<&VulkanDispatch::vkCmdCopyBufferToImage>(
            [&](VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout layout, uint32_t n,
                const VkBufferImageCopy* regions) {
                // The array is copied because the pointer is valid just for the duration of the
                // call.
                recorded.emplace_back(regions, regions + n);
                recordedSource = src;
                overrides.saved.vkCmdCopyBufferToImage(cb, src, dst, layout, n, regions);
            });
        overrides.apply();

        // Zeros will do, as the decompressor notes the call without reading the data. The size
        // matters: it is the limit the regions are checked against.
        const std::vector<uint8_t> data(c.dataSize);
        VkCommandBuffer cb = begin();
        auto staging = astc->on_vkCmdCopyBufferToImage(
            cb, data.data(), data.size(), target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            static_cast<uint32_t>(c.regions.size()), c.regions.data(), context);
        // Checks are expected to come before all work. When the second of two regions is refused,
        // the first must not have been decoded either.
        if (c.decodes.empty()) {
            EXPECT_EQ(staging, nullptr);
            EXPECT_EQ(buffersMade, 0);
            EXPECT_TRUE(recorded.empty());
            EXPECT_TRUE(decompressor.calls.empty());
        } else {
            ASSERT_NE(staging, nullptr);
            EXPECT_EQ(staging->size, c.stagingSize);
            // Exactly the decoded size is counted, not the possibly larger size of the memory
            // allocation.
            EXPECT_EQ(AstcTexture::stagingBytes(), stagingBefore + c.stagingSize);
            ASSERT_EQ(decompressor.calls.size(), c.decodes.size());
            for (size_t i = 0; i < c.decodes.size(); ++i) {
                const auto& call = decompressor.calls[i];
                EXPECT_EQ(call.width, c.decodes[i].width) << i;
                EXPECT_EQ(call.height, c.decodes[i].height) << i;
                EXPECT_EQ(call.data - data.data(), static_cast<ptrdiff_t>(c.decodes[i].srcOffset));
                EXPECT_EQ(call.length, c.decodes[i].length) << i;
                // The absolute address of the mapping is unknown, so outputs are compared relative
                // to the first, which lies at offset 0.
                EXPECT_EQ(call.output - decompressor.calls[0].output,
                          static_cast<ptrdiff_t>(c.decodes[i].dstOffset));
            }
            // All regions go into one recorded copy, not one copy per region.
            ASSERT_EQ(recorded.size(), 1u);
            EXPECT_EQ(recordedSource, staging->buffer);
            ASSERT_EQ(recorded[0].size(), c.regions.size());
            // The recorded regions are the guest's with the staging buffer's offsets.
            uint64_t next = 0;
            // Follows the expected layout of the staging buffer: regions in the guest's order
            // without gaps. For levels 0 and 1 of 16x16 the offsets are 0 and 16 * 16 * 4 = 1024,
            // and the end is 1024 + 256 = 1280, the staging size.
            for (size_t i = 0; i < c.regions.size(); ++i) {
                VkBufferImageCopy expected = c.regions[i];
                expected.bufferOffset = next;
                next += uint64_t{expected.imageExtent.width} * expected.imageExtent.height * 4 *
                        expected.imageSubresource.layerCount;
                // A bytewise comparison works because the structure has no padding: 8 + 8 + 16 +
                // 12 + 12 = 56 bytes.
                EXPECT_EQ(std::memcmp(&recorded[0][i], &expected, sizeof(expected)), 0) << i;
            }
        }
        // Does nothing after a refused upload. Otherwise the buffer may go now, as the command
        // buffer that names it is not submitted but freed below.
        staging.reset();
        EXPECT_EQ(AstcTexture::stagingBytes(), stagingBefore);
        vk->vkFreeCommandBuffers(lav->device, pool, 1, &cb);
    }
}

// A failing decode or Vulkan call records nothing and leaves no staging memory behind.
TEST_F(AstcTextureTest, FailuresReleaseTheStagingBuffer) {
    const VkImage target = image(16, 16, 1, 1);
    // The two regions need bytes 0 to 255 and 256 to 319, so both pass the bounds check and the
    // upload gets as far as the injected fault.
    const std::vector<uint8_t> data(512);
    const VkBufferImageCopy regions[] = {wholeLevel(0, 16, 16, 0), wholeLevel(1, 8, 8, 256)};
    // SecondDecode fails after level 0 has already been written into the staging buffer; the other
    // three fail while that buffer is still being set up.
    enum class Fault { SecondDecode, Allocate, Bind, Map };
    for (Fault fault : {Fault::SecondDecode, Fault::Allocate, Fault::Bind, Fault::Map}) {
        SCOPED_TRACE(static_cast<int>(fault));
        RecordingDecompressor decompressor;
        if (fault == Fault::SecondDecode) decompressor.failAtCall = 2;
        auto astc = texture({16, 16, 1}, 4, 4, &decompressor);
        InPlaceOverrides overrides(vk);
        int destroyed = 0, freed = 0, recorded = 0;
        overrides.o.override<&VulkanDispatch::vkDestroyBuffer>(
            [&](VkDevice d, VkBuffer b, const VkAllocationCallbacks* a) {
                ++destroyed;
                overrides.saved.vkDestroyBuffer(d, b, a);
            });
        overrides.o.override<&VulkanDispatch::vkFreeMemory>(
            [&](VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a) {
                ++freed;
                overrides.saved.vkFreeMemory(d, m, a);
            });
        // Counts without forwarding. A copy that did slip through would name level 1 of an image
        // with one level, and must not reach the driver.
        overrides.o.override<&VulkanDispatch::vkCmdCopyBufferToImage>(
            [&](VkCommandBuffer, VkBuffer, VkImage, VkImageLayout, uint32_t,
                const VkBufferImageCopy*) { ++recorded; });
        if (fault == Fault::Allocate) {
            overrides.o.fail<&VulkanDispatch::vkAllocateMemory>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
        }
        if (fault == Fault::Bind) {
            overrides.o.fail<&VulkanDispatch::vkBindBufferMemory>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
        }
        if (fault == Fault::Map) {
            overrides.o.fail<&VulkanDispatch::vkMapMemory>(VK_ERROR_MEMORY_MAP_FAILED);
        }
        overrides.apply();
        VkCommandBuffer cb = begin();
        EXPECT_EQ(astc->on_vkCmdCopyBufferToImage(cb, data.data(), data.size(), target,
                                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2,
                                                  regions, context),
                  nullptr);
        EXPECT_EQ(recorded, 0);
        // Creating the buffer succeeds under each of the faults, so there is one to destroy in all
        // four rounds.
        EXPECT_EQ(destroyed, 1);
        // When the allocation itself fails there is no memory to free; after a failed bind, map or
        // decode there is.
        EXPECT_EQ(freed, fault == Fault::Allocate ? 0 : 1);
        EXPECT_EQ(AstcTexture::stagingBytes(), stagingBefore);
        vk->vkFreeCommandBuffers(lav->device, pool, 1, &cb);
    }
}

// Known blocks uploaded into a two-level, two-layer RGBA8 image, level 0 (both layers in one
// region) and level 1 (one region per layer) in two command buffers, both alive at once: every
// texel read back is the decoder's.
TEST_F(AstcTextureTest, UploadsOfEveryLevelAndLayerLand) {
    // The width is not a multiple of the block width, so the last column of blocks is cut. Level 0
    // has 4 * 2 blocks, 128 bytes per layer; level 1, at 10x6, has 2 * 1 blocks, 32 bytes.
    const uint32_t width = 20, height = 12, blockWidth = 6, blockHeight = 6;
    auto& reference = AstcCpuDecompressor::get();
    // Blocks and expected texels per (level, layer).
    std::vector<uint8_t> blocks[2][2];
    std::vector<uint8_t> expected[2][2];
    for (uint32_t level = 0; level < 2; ++level) {
        const uint32_t w = width >> level, h = height >> level;
        for (uint32_t layer = 0; layer < 2; ++layer) {
            // The seed runs from 0 to 3 over levels and layers, so each subresource gets a picture
            // of its own.
            blocks[level][layer] = nimbrel::test::astcCompress(
                testPicture(w, h, level * 2 + layer), w, h, blockWidth, blockHeight);
            ASSERT_FALSE(blocks[level][layer].empty());
            expected[level][layer].resize(size_t{w} * h * 4);
            // ASTC is lossy, so the upload is compared with what the decoder makes of the blocks,
            // not with the original picture.
            ASSERT_EQ(reference.decompress(w, h, blockWidth, blockHeight,
                                           blocks[level][layer].data(),
                                           blocks[level][layer].size(),
                                           expected[level][layer].data()),
                      0);
        }
    }
    // If the layers of a level decoded alike, an upload that swapped them would go unnoticed.
    EXPECT_NE(expected[0][0], expected[0][1]);
    EXPECT_NE(expected[1][0], expected[1][1]);

    // Through the device's own table (memory properties from the allocator) and through the
    // instance's (queried from the physical device).
    for (VulkanDispatch* table : {&lav->deviceTable, &lav->instanceTable}) {
        SCOPED_TRACE(table == vk ? "device table" : "instance table");
        auto astc = texture({width, height, 1}, blockWidth, blockHeight,
                            &AstcCpuDecompressor::get(), table);
        ASSERT_TRUE(astc->canDecompressOnCpu());
        // A new image for each table, so texels left by the first round cannot make the second one
        // pass.
        const VkImage target = image(width, height, 2, 2);

        // The layers of one region follow each other without a gap in the source: layer 1 starts
        // at byte 128.
        std::vector<uint8_t> level0 = blocks[0][0];
        level0.insert(level0.end(), blocks[0][1].begin(), blocks[0][1].end());
        VkCommandBuffer first = begin();
        // Also prepares level 1, which is written by the second command buffer. The two must
        // therefore run in this order.
        transition(first, target, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        const VkBufferImageCopy layers = wholeLevel(0, width, height, 0, 2);
        auto staging0 = astc->on_vkCmdCopyBufferToImage(
            first, level0.data(), level0.size(), target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
            &layers, context);
        ASSERT_NE(staging0, nullptr);

        // Level 1, its layers in reverse order in the source.
        std::vector<uint8_t> level1 = blocks[1][1];
        level1.insert(level1.end(), blocks[1][0].begin(), blocks[1][0].end());
        // Region 0 reads from byte 0 into layer 1, region 1 from byte 32 into layer 0. An upload
        // that took the source order for the layer order would fail here.
        VkBufferImageCopy perLayer[2] = {wholeLevel(1, width / 2, height / 2, 0),
                                         wholeLevel(1, width / 2, height / 2, blocks[1][1].size())};
        perLayer[0].imageSubresource.baseArrayLayer = 1;
        VkCommandBuffer second = begin();
        auto staging1 = astc->on_vkCmdCopyBufferToImage(
            second, level1.data(), level1.size(), target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2,
            perLayer, context);
        ASSERT_NE(staging1, nullptr);
        // Both decodes happen while recording and both copies run later, at the submit. With a
        // shared buffer the second decode would overwrite the texels of the first before they were
        // copied.
        EXPECT_NE(staging0->buffer, staging1->buffer);
        transition(second, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // Both staging buffers are still held here. They go at the end of the loop body, when the
        // queue has finished with them.
        submit({first, second});

        for (uint32_t level = 0; level < 2; ++level) {
            for (uint32_t layer = 0; layer < 2; ++layer) {
                EXPECT_EQ(readBack(target, level, layer, width >> level, height >> level),
                          expected[level][layer])
                    << "level " << level << " layer " << layer;
            }
        }
        VkCommandBuffer cbs[] = {first, second};
        vk->vkFreeCommandBuffers(lav->device, pool, 2, cbs);
    }
}

// A line after every 10 million decoded texels (when time was measured), counted from zero
// again after it.
TEST_F(AstcTextureTest, StatisticsLineEveryTenMillionTexels) {
    const uint32_t big = 4000, bigHeight = 2500;  // exactly 10 million texels
    const VkImage target = image(16, 16, 1, 1);
    RecordingDecompressor decompressor;
    // The line is written if decoding took measurable time, and a decompressor that does no work
    // might not reach that.
    decompressor.sleepMs = 1;
    // Uploads one level of w x h texels and returns whether the statistics line appeared on
    // stderr. Each call makes a new AstcTexture, so the count under test has to carry over from
    // one object to the next.
    auto upload = [&](uint32_t w, uint32_t h) {
        auto astc = texture({w, h, 1}, 4, 4, &decompressor);
        // Rounds up to whole 4x4 blocks of 16 bytes: 4000x2500 gives 1000 * 625 * 16 = 10'000'000
        // bytes.
        const std::vector<uint8_t> data(size_t{(w + 3) / 4} * ((h + 3) / 4) * 16);
        const VkBufferImageCopy region = wholeLevel(0, w, h);
        VkCommandBuffer cb = begin();
        ::testing::internal::CaptureStderr();
        auto staging = astc->on_vkCmdCopyBufferToImage(cb, data.data(), data.size(), target,
                                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                                       &region, context);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(staging, nullptr);
        vk->vkFreeCommandBuffers(lav->device, pool, 1, &cb);
        return log.find("ASTC CPU decompression: ") != std::string::npos &&
               log.find(" Mpix in ") != std::string::npos;
    };
    // Reaches the threshold by itself, whatever earlier tests have added to the count, and so also
    // brings the count to a known zero for the steps below.
    EXPECT_TRUE(upload(big, bigHeight));
    EXPECT_FALSE(upload(64, 64));
    // The sum so far is 9'988'096 texels; the 16'384 of the last upload bring it to 10'004'480,
    // past the threshold.
    EXPECT_FALSE(upload(big, bigHeight - 4));  // 4096 + 9'984'000 texels: not yet
    EXPECT_TRUE(upload(128, 128));             // 16384 more
}

// ---- Through the decoder state: the command buffer record holds the staging buffers.

namespace fc = tavoro::featurecontrol;

// Each way a recording ends releases the staging buffers of its uploads, and not before.
TEST(AstcTextureCommandBuffers, StagingBuffersLiveUntilTheRecordingEnds) {
    if (!AstcCpuDecompressor::get().available()) GTEST_SKIP() << "no CPU ASTC decoding here";
    // The events that end the life of a recording, directly or through the pool or device that
    // owns the command buffer.
    enum class End { Begin, Reset, Free, PoolReset, PoolDestroy, DeviceDestroy };
    for (End end : {End::Begin, End::Reset, End::Free, End::PoolReset, End::PoolDestroy,
                    End::DeviceDestroy}) {
        SCOPED_TRACE(static_cast<int>(end));
        // Each round gets its own harness, because the last one destroys the device.
        nimbrel::test::CommandHarness h;
        if (!h.start()) GTEST_SKIP() << "no lavapipe";
        auto& device = h.records().deviceInfo[h.hostDevice];
        AstcTexture astc(h.vk, h.hostDevice, device.physicalDevice, {16, 16, 1}, 4, 4,
                         &AstcCpuDecompressor::get(), device.memoryAllocator.get());
        // A destination image of the device's own.
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {16, 16, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VkImage target = VK_NULL_HANDLE;
        ASSERT_EQ(h.vk->vkCreateImage(h.hostDevice, &info, nullptr, &target), VK_SUCCESS);
        VkMemoryRequirements req{};
        h.vk->vkGetImageMemoryRequirements(h.hostDevice, target, &req);
        // Picks the lowest memory type the image allows: for bits 0b110 the result is 1. Vulkan
        // guarantees at least one set bit, without which the builtin would be undefined.
        const VkDeviceMemory memory = nimbrel::test::allocateHostMemory(
            h.device, req.size, static_cast<uint32_t>(__builtin_ctz(req.memoryTypeBits)));
        ASSERT_NE(memory, VK_NULL_HANDLE);
        ASSERT_EQ(h.vk->vkBindImageMemory(h.hostDevice, target, memory, 0), VK_SUCCESS);

        const VkCommandPool commandPool = h.createPool();
        const auto cbs = h.allocate(commandPool, 1);
        ASSERT_EQ(cbs.size(), 1u);
        const VkCommandBuffer cb = cbs[0];
        ASSERT_EQ(h.begin(cb), VK_SUCCESS);
        const uint64_t before = AstcTexture::stagingBytes();
        const auto blocks =
            nimbrel::test::astcCompress(testPicture(16, 16, 1), 16, 16, 4, 4);
        const VkBufferImageCopy region = wholeLevel(0, 16, 16);
        std::vector<VkBuffer> staged;
        // Held while the command buffer's record is changed directly, and released before the
        // recording is ended through the harness.
        h.state->lock();
        // Two uploads in one recording show that the record keeps a list and that all of it is
        // released.
        for (int upload = 0; upload < 2; ++upload) {
            auto staging = astc.on_vkCmdCopyBufferToImage(
                h.host(cb), blocks.data(), blocks.size(), target,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, h.context);
            ASSERT_NE(staging, nullptr);
            // The handle is noted before ownership moves to the record, so that its destruction
            // can be recognized later.
            staged.push_back(staging->buffer);
            // The records are keyed by the host's handle, not by the one the guest uses.
            h.records().commandBufferInfo[h.host(cb)].astcStagingBuffers.push_back(
                std::move(staging));
        }
        h.state->unlock();
        // Each upload decodes 16 * 16 texels of four bytes, 1024 bytes.
        EXPECT_EQ(AstcTexture::stagingBytes(), before + 2 * 1024);

        // The device's table goes with the device: destroys are counted on the others.
        std::optional<InPlaceOverrides> overrides;
        int destroyed = 0, freed = 0;
        if (end != End::DeviceDestroy) {
            overrides.emplace(h.vk);
            overrides->o.override<&VulkanDispatch::vkDestroyBuffer>(
                [&](VkDevice d, VkBuffer b, const VkAllocationCallbacks* a) {
                    // Adds one for a staging buffer of this test and nothing for other buffers.
                    for (VkBuffer s : staged) destroyed += s == b;
                    overrides->saved.vkDestroyBuffer(d, b, a);
                });
            overrides->o.override<&VulkanDispatch::vkFreeMemory>(
                [&](VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a) {
                    // Counts all memory freed on the way except the image's own.
                    freed += m != memory;
                    overrides->saved.vkFreeMemory(d, m, a);
                });
            overrides->apply();
        }
        ASSERT_EQ(h.end(cb), VK_SUCCESS);
        ASSERT_EQ(h.submitAndWait({cb}), VK_SUCCESS);
        // Finished execution is not the end of the recording: the same command buffer could be
        // submitted again and would read the staging buffers once more.
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(AstcTexture::stagingBytes(), before + 2 * 1024);

        switch (end) {
            case End::Begin:
                // Beginning a command buffer again discards what it had recorded, and with it the
                // need for the buffers.
                EXPECT_EQ(h.begin(cb), VK_SUCCESS);
                break;
            case End::Reset:
                EXPECT_EQ(h.state->on_vkResetCommandBuffer(&h.pool, cb, 0), VK_SUCCESS);
                break;
            case End::Free: {
                // The free handler is given the host's handle, while the reset handler above takes
                // the guest's.
                const VkCommandBuffer host = h.host(cb);
                h.state->on_vkFreeCommandBuffers(&h.pool, h.device, commandPool, 1, &host);
                break;
            }
            case End::PoolReset:
                EXPECT_EQ(h.state->on_vkResetCommandPool(&h.pool, h.device, commandPool, 0),
                          VK_SUCCESS);
                break;
            case End::PoolDestroy:
                h.state->on_vkDestroyCommandPool(&h.pool, h.device, commandPool, nullptr);
                break;
            case End::DeviceDestroy:
                // Vulkan requires a device's images to be destroyed before the device, and this
                // one belongs to the test.
                h.vk->vkDestroyImage(h.hostDevice, target, nullptr);
                target = VK_NULL_HANDLE;
                h.state->on_vkDestroyDevice(&h.pool, h.device, nullptr);
                break;
        }
        // Holds for all six endings. For the destroyed device it is the one check left, as no
        // calls were counted there.
        EXPECT_EQ(AstcTexture::stagingBytes(), before);
        if (end != End::DeviceDestroy) {
            EXPECT_EQ(destroyed, 2);
            EXPECT_EQ(freed, 2);
            // Dropped while the device and its table still exist, and before the test's own
            // cleanup calls.
            overrides.reset();
            h.vk->vkDestroyImage(h.hostDevice, target, nullptr);
            nimbrel::test::freeHostMemory(h.device, memory);
        }
    }
}

// With a physical device that could transcode (its subgroup properties injected), mode Cpu
// decodes on the CPU and never transcodes, in the device's settings and in the format features
// the guest is shown; mode Gpu transcodes.
TEST(AstcCpuDeviceSettings, CpuModeDecodesOnTheCpuAndNeverTranscodes) {
    nimbrel::test::VkStateHarness h;
    if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
    // The emulation's ASTC mode and the transcoding feature, put back at the end.
    struct Restore {
        // Must stay the first member: members are initialized in the order of declaration, and
        // `mode` reads through this pointer.
        VkEmulation* emulation;
        int32_t mode = emulation->astcLdrEmulationMode;
        bool transcoding = fc::isEnabled(fc::VulkanAstcTranscoding);
        // Runs on skips and failed assertions too. `restore` is declared after the harness and so
        // is destroyed before it, while `emulation` is still there.
        ~Restore() {
            emulation->astcLdrEmulationMode = mode;
            fc::setFeatureBit(fc::VulkanAstcTranscoding, transcoding);
        }
    } restore{h.emulation};
    // Must follow the construction of `restore`, which has just saved the old value.
    fc::setFeatureBit(fc::VulkanAstcTranscoding, true);
    const VkInstance instance = h.createInstance(VK_API_VERSION_1_1);
    ASSERT_NE(instance, VK_NULL_HANDLE);
    const VkPhysicalDevice physical = h.physicalDevice(instance);
    ASSERT_NE(physical, VK_NULL_HANDLE);
    const VkPhysicalDevice hostPhysical = try_unbox_VkPhysicalDevice(physical);
    auto& record = h.records().physicalDeviceInfo[hostPhysical];
    // With ASTC support in the host there is nothing to emulate, and neither path would be chosen.
    if (record.hostTextureCompressionASTC_LDR) GTEST_SKIP() << "the host samples ASTC itself";
    record.subgroupProperties.subgroupSize = 16;
    // Adds to the operations the device already reports and keeps the others.
    record.subgroupProperties.supportedOperations |=
        VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_CLUSTERED_BIT;
    // Without a working decoder, mode 1 is expected to fall back to transcoding, so the first row
    // depends on this value.
    const bool cpu = AstcCpuDecompressor::get().available();
    // lavapipe shows BC3 as it shows RGBA8: the host's BC3 is made to differ.
    std::optional<InPlaceOverrides> overrides(std::in_place, h.tableOf(instance));
    // Refers into the optional and must not be used once that is reset at the end.
    InPlaceOverrides& host = *overrides;
    const VkFormatProperties bc3{0, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, 0};
    // Replaces the answer for this one BC3 format; all others still come from the driver.
    host.o.override<&VulkanDispatch::vkGetPhysicalDeviceFormatProperties>(
        [&](VkPhysicalDevice p, VkFormat format, VkFormatProperties* out) {
            if (format == VK_FORMAT_BC3_UNORM_BLOCK) {
                *out = bc3;
            } else {
                host.saved.vkGetPhysicalDeviceFormatProperties(p, format, out);
            }
        });
    host.apply();
    VkFormatProperties rgba8{};
    // Asks the driver through the saved entry, with the host's handle, since this table is the
    // host's.
    host.saved.vkGetPhysicalDeviceFormatProperties(hostPhysical, VK_FORMAT_R8G8B8A8_UNORM, &rgba8);
    // What the guest is shown of a format decoded into `output`.
    auto masked = [](VkFormatProperties output) {
        return std::vector<VkFormatFeatureFlags>{output.linearTilingFeatures & 0xC401,
                                                 output.optimalTilingFeatures & 0xD401,
                                                 output.bufferFeatures & 0xC401};
    };
    // A precondition of the test: if both formats looked alike under the masks, the comparison in
    // the loop could not tell decoding from transcoding.
    ASSERT_NE(masked(rgba8), masked(bc3));

    // Mode 1 decodes on the CPU where it can and transcodes otherwise; mode 2 transcodes even when
    // the CPU decoder is available.
    struct Row {
        int32_t mode;
        bool cpuDecoding, transcoding;
    } rows[] = {{1, cpu, !cpu}, {2, false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        // Set before the format query and the device creation, so that both answer for this row's
        // mode.
        h.emulation->astcLdrEmulationMode = row.mode;
        VkFormatProperties shown{};
        h.state->on_vkGetPhysicalDeviceFormatProperties(
            &h.pool, physical, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, &shown);
        // The guest must see the features of the format the texels really end up in: BC3 when
        // transcoding, RGBA8 when decoding.
        EXPECT_EQ(masked(shown), masked(row.transcoding ? bc3 : rgba8));
        const VkDevice device = h.createDevice(physical);
        ASSERT_NE(device, VK_NULL_HANDLE);
        // Refers into the device's record, so it may not be read after the device is destroyed at
        // the end of the row.
        const auto& settings = h.records().deviceInfo[try_unbox_VkDevice(device)];
        EXPECT_TRUE(settings.emulateTextureAstc);
        EXPECT_EQ(settings.useAstcCpuDecompression, row.cpuDecoding);
        EXPECT_EQ(settings.transcodeAstcToBc3, row.transcoding);
        // The manager exists in both modes, and its own flag has to agree with the device's
        // settings.
        ASSERT_NE(settings.decompPipelineManager, nullptr);
        EXPECT_EQ(settings.decompPipelineManager->transcodeAstcToBc3(), row.transcoding);
        // The next row needs a new device, as the settings compared here were made for this one.
        h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
    }
    overrides.reset();  // the instance's table goes with the instance
    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
}

}  // namespace
}  // namespace zandle_vk
