// Images in compressed formats the device emulates, on lavapipe through the decoder state's
// handlers: their output and mip images, memory, views, render passes, redirected copies and the
// barriers that decode them.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"
#include "stream-servers/vulkan/VkCopyTexelBlocks.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"
#include "stream-servers/vulkan/emulated_textures/CompressedImageInfo.h"
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"
#include "stream-servers/vulkan/testdata/EmulatedBorderAlpha_comp.spv.h"
#include "stream-servers/vulkan/testdata/EmulatedViewFetch_comp.spv.h"
#include "tests/support/AstcTestEncoder.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::allocateHostMemory;
using nimbrel::test::CommandHarness;
using nimbrel::test::freeHostMemory;
using nimbrel::test::HostBuffer;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::AstcCpuDecompressor;
using zandle_vk::CompressedImageInfo;
using zandle_vk::VulkanDispatch;

// Baseline for the test images: one sample, optimal tiling, copies both ways and sampling. Storage
// usage and the mutable-format flag are left out on purpose of the checks that follow, since a
// test can then tell what the handlers added. Tests that need a 3D image or a mutable format
// change the returned struct before passing it on.
VkImageCreateInfo imageInfo(VkFormat format, uint32_t width, uint32_t height, uint32_t levels,
                            uint32_t layers = 1) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = levels;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

// Offset and extent are in texels of the named level, also for compressed images; turning them
// into blocks is the work under test. Row length and image height stay 0, which Vulkan reads as
// tightly packed by the extent. The region covers layer 0 alone, so tests with more layers set
// layerCount afterwards.
VkBufferImageCopy bufferRegion(uint32_t level, VkExtent3D extent, VkOffset3D offset = {0, 0, 0},
                               VkDeviceSize bufferOffset = 0) {
    VkBufferImageCopy region{};
    region.bufferOffset = bufferOffset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    region.imageOffset = offset;
    region.imageExtent = extent;
    return region;
}

// The access masks are the same whatever the layouts: a transfer write made visible to shader
// reads. A caller whose barrier orders other work, such as a read-back after a shader wrote the
// image, has to overwrite them. The range covers one layer; layered tests raise layerCount
// themselves.
VkImageMemoryBarrier imageBarrier(VkImage image, VkImageLayout from, VkImageLayout to,
                                  uint32_t baseLevel = 0, uint32_t levels = 1) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    // Both families ignored means no queue ownership transfer, so the barrier is a layout change
    // and a memory dependency. The presentation case sets the destination family itself to see it
    // rewritten.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, baseLevel, levels, 0, 1};
    return b;
}

// ---- The record's lookups and region rewriting, without a device.

TEST(CompressedImageInfoTest, FormatsBlocksAndLevelExtents) {
    // One row per lookup: the guest format, the flag that permits BC3 output, then the expected
    // output format, mip format and block size. The flag matters for ASTC rows only: ASTC 6x6 sRGB
    // gives BC3 sRGB with it and RGBA8 sRGB without, while ETC2 RGB stays RGBA8 with it set. The
    // mip format has one texel per block, so 8-byte blocks map to a 64-bit format and 16-byte
    // blocks to a 128-bit one.
    struct Format {
        VkFormat format;
        bool bc3;
        VkFormat output;
        VkFormat mipmaps;
        uint32_t blockWidth, blockHeight;
    } formats[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, true, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 1, 1},
        {VK_FORMAT_BC3_UNORM_BLOCK, false, VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC3_UNORM_BLOCK, 1,
         1},
        {VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, true, VK_FORMAT_R8G8B8A8_SRGB,
         VK_FORMAT_R16G16B16A16_UINT, 4, 4},
        {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, false, VK_FORMAT_R8G8B8A8_UNORM,
         VK_FORMAT_R32G32B32A32_UINT, 4, 4},
        {VK_FORMAT_EAC_R11_SNORM_BLOCK, false, VK_FORMAT_R16_SNORM, VK_FORMAT_R32G32_UINT, 4, 4},
        {VK_FORMAT_EAC_R11G11_UNORM_BLOCK, false, VK_FORMAT_R16G16_UNORM,
         VK_FORMAT_R32G32B32A32_UINT, 4, 4},
        {VK_FORMAT_ASTC_6x6_SRGB_BLOCK, true, VK_FORMAT_BC3_SRGB_BLOCK,
         VK_FORMAT_R32G32B32A32_UINT, 6, 6},
        {VK_FORMAT_ASTC_6x6_SRGB_BLOCK, false, VK_FORMAT_R8G8B8A8_SRGB,
         VK_FORMAT_R32G32B32A32_UINT, 6, 6},
        {VK_FORMAT_ASTC_10x5_UNORM_BLOCK, false, VK_FORMAT_R8G8B8A8_UNORM,
         VK_FORMAT_R32G32B32A32_UINT, 10, 5},
        {VK_FORMAT_ASTC_12x12_SRGB_BLOCK, true, VK_FORMAT_BC3_SRGB_BLOCK,
         VK_FORMAT_R32G32B32A32_UINT, 12, 12},
    };
    // Formats that are not emulated come back unchanged with a 1x1 block. That holds even for BC3,
    // whose real blocks are 4x4, so blockSize() describes the emulation's blocks and not the
    // format's own.
    for (const Format& f : formats) {
        EXPECT_EQ(f.output, CompressedImageInfo::getOutputFormat(f.format, f.bc3)) << f.format;
        EXPECT_EQ(f.mipmaps, CompressedImageInfo::getCompressedMipmapsFormat(f.format)) << f.format;
        const VkExtent2D block = CompressedImageInfo::blockSize(f.format);
        EXPECT_EQ(f.blockWidth, block.width) << f.format;
        EXPECT_EQ(f.blockHeight, block.height) << f.format;
    }
    // A record built from a device handle alone describes an image that is not emulated. Both
    // predicates must be false for it, as the region rewriting further down takes such a record
    // for its plain side.
    const CompressedImageInfo plain(VK_NULL_HANDLE);
    EXPECT_FALSE(plain.isEtc2());
    EXPECT_FALSE(plain.isAstc());

    // Expected extents in blocks, one per level. The texel extent is halved first and then rounded
    // up to blocks, which differs from halving the block count: ASTC 8x8 at 100x60 has 13x8
    // blocks, level 1 is 50x30 texels and so 7x4 blocks, where halving 13 would give 6.
    struct Levels {
        VkFormat format;
        uint32_t width, height, levels;
        std::vector<VkExtent2D> blocks;
    } images[] = {
        {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 17, 9, 5, {{5, 3}, {2, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 10, 10, 2, {{2, 2}, {1, 1}}},
        {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 100, 60, 4, {{13, 8}, {7, 4}, {4, 2}, {2, 1}}},
    };
    for (const Levels& l : images) {
        const VkImageCreateInfo info = imageInfo(l.format, l.width, l.height, l.levels);
        // The image list is null here because these lookups need no images on a device; the
        // extents follow from the create info alone.
        const CompressedImageInfo cmp(VK_NULL_HANDLE, info, nullptr);
        for (uint32_t level = 0; level < l.levels; ++level) {
            const VkExtent3D e = cmp.compressedMipmapExtent(level);
            EXPECT_EQ(l.blocks[level].width, e.width) << l.width << "x" << l.height << " " << level;
            EXPECT_EQ(l.blocks[level].height, e.height) << l.width << "x" << l.height << " " << level;
            EXPECT_EQ(1u, e.depth);
        }
    }
}

// The texel blocks buffer copies count in: depth and stencil aspects apart, planes in their own
// formats, compressed formats in blocks; aspects a format lacks have none.
TEST(CopyTexelBlockTest, BlocksFollowTheCopiedAspect) {
    // bytes, width and height are compared only where known is true; the other rows carry filler
    // that the loop skips. A depth aspect counts as it is laid out in a buffer, so 24-bit depth
    // takes 4 bytes, and D32 with stencil also takes 4 because the stencil byte is copied as its
    // own aspect. Depth and stencil together have no single block.
    struct Case {
        VkFormat format;
        VkImageAspectFlags aspects;
        bool known;
        uint32_t bytes, width, height;
    } cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, true, 4, 1, 1},
        {VK_FORMAT_R16G16B16_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, true, 6, 1, 1},
        {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, true, 4, 1, 1},
        {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, true, 1, 1, 1},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, true, 4, 1, 1},
        {VK_FORMAT_D16_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, true, 2, 1, 1},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
         false, 0, 1, 1},
        {VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, false, 0, 1, 1},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_ASPECT_PLANE_0_BIT, true, 1, 1, 1},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_ASPECT_PLANE_1_BIT, true, 2, 1, 1},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_ASPECT_PLANE_2_BIT, false, 0, 1, 1},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, false, 0, 1, 1},
        {VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, true, 8, 4, 4},
        {VK_FORMAT_ASTC_10x5_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, true, 16, 10, 5},
        {VK_FORMAT_UNDEFINED, VK_IMAGE_ASPECT_COLOR_BIT, false, 0, 1, 1},
    };
    for (const Case& c : cases) {
        zandle_vk::CopyTexelBlock block;
        // An assertion rather than an expectation, because after a mismatch the block may not have
        // been filled in and the comparisons below would read it.
        ASSERT_EQ(c.known, zandle_vk::copyTexelBlock(c.format, c.aspects, &block))
            << c.format << " aspects " << c.aspects;
        if (!c.known) continue;
        EXPECT_EQ(c.bytes, block.bytes) << c.format;
        EXPECT_EQ(c.width, block.width) << c.format;
        EXPECT_EQ(c.height, block.height) << c.format;
    }
}

TEST(CompressedImageInfoTest, CopyRegionsAreRewrittenInBlocks) {
    // 16x16 texels in three levels are 4x4, 2x2 and 1x1 blocks. The cases below depend on these
    // sizes for their rounding and clipping.
    const CompressedImageInfo etc(
        VK_NULL_HANDLE, imageInfo(VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, 16, 16, 3), nullptr);
    // Expected values are in blocks. 7x7 texels round up to 2x2 blocks. The 16x16 region on level
    // 1 would be 4x4 blocks, but that level is 8x8 texels, so the result is held to its 2x2
    // blocks. The rounding and the clipping keep a rewritten region inside the mip image.
    struct Case {
        const char* what;
        VkBufferImageCopy in;
        VkExtent3D extent;
        VkOffset3D offset;
        uint32_t rowLength, imageHeight;
    } cases[] = {
        {"7x7 texels at level 0", bufferRegion(0, {7, 7, 1}), {2, 2, 1}, {0, 0, 0}, 0, 0},
        {"the whole of level 2", bufferRegion(2, {4, 4, 1}), {1, 1, 1}, {0, 0, 0}, 0, 0},
        {"past the level's edge", bufferRegion(1, {16, 16, 1}), {2, 2, 1}, {0, 0, 0}, 0, 0},
        {"offset and pitches",
         [] {
             // Offset, extent and both pitches divide by the 4x4 block: offset (8, 4) becomes (2,
             // 1), extent 8x4 becomes 2x1, row length 16 becomes 4 and image height 12 becomes 3.
             // The buffer offset of 64 counts bytes, not texels, and so passes through unchanged,
             // which the loop checks for each case.
             VkBufferImageCopy r = bufferRegion(0, {8, 4, 1}, {8, 4, 0}, 64);
             r.bufferRowLength = 16;
             r.bufferImageHeight = 12;
             return r;
         }(),
         {2, 1, 1},
         {2, 1, 0},
         4,
         3},
    };
    for (const Case& c : cases) {
        const VkBufferImageCopy out = etc.getBufferImageCopy(c.in);
        // The level must always be 0 after the rewrite, whichever level the guest named, because
        // every level's blocks live in an image of their own with a single level.
        EXPECT_EQ(0u, out.imageSubresource.mipLevel) << c.what;
        EXPECT_EQ(c.extent.width, out.imageExtent.width) << c.what;
        EXPECT_EQ(c.extent.height, out.imageExtent.height) << c.what;
        EXPECT_EQ(c.extent.depth, out.imageExtent.depth) << c.what;
        EXPECT_EQ(c.offset.x, out.imageOffset.x) << c.what;
        EXPECT_EQ(c.offset.y, out.imageOffset.y) << c.what;
        EXPECT_EQ(c.rowLength, out.bufferRowLength) << c.what;
        EXPECT_EQ(c.imageHeight, out.bufferImageHeight) << c.what;
        EXPECT_EQ(c.in.bufferOffset, out.bufferOffset) << c.what;
    }

    // Emulated to plain: the source side in blocks, the destination offset in texels.
    const CompressedImageInfo plain(VK_NULL_HANDLE);
    // Level 1 of the ETC2 record is the source. Its offset 4 becomes block 1 and the 4x8 extent
    // becomes 1x2 blocks, as an image copy's extent is counted on the source side. The destination
    // offset (12, 8) belongs to the plain image and must stay in texels.
    VkImageCopy copy{};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, 1};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.srcOffset = {4, 0, 0};
    copy.dstOffset = {12, 8, 0};
    copy.extent = {4, 8, 1};
    VkImageCopy out = CompressedImageInfo::getCompressedMipmapsImageCopy(copy, etc, plain, true,
                                                                         false);
    EXPECT_EQ(0u, out.srcSubresource.mipLevel);
    EXPECT_EQ(1, out.srcOffset.x);
    EXPECT_EQ(12, out.dstOffset.x);
    EXPECT_EQ(8, out.dstOffset.y);
    EXPECT_EQ(1u, out.extent.width);
    EXPECT_EQ(2u, out.extent.height);
    // Plain to emulated: only the destination offset and level change.
    out = CompressedImageInfo::getCompressedMipmapsImageCopy(copy, plain, etc, false, true);
    // The same copy read the other way. The extent stays 4 wide because the plain source's texels
    // are already the unit: each one becomes a whole block at the destination. Offset (12, 8)
    // there turns into block (3, 2), and the source keeps its own level 1.
    EXPECT_EQ(1u, out.srcSubresource.mipLevel);
    EXPECT_EQ(0u, out.dstSubresource.mipLevel);
    EXPECT_EQ(3, out.dstOffset.x);
    EXPECT_EQ(2, out.dstOffset.y);
    EXPECT_EQ(4u, out.extent.width);
}

// ---- Through the handlers on lavapipe.

class VkEmulatedImagesTest : public ::testing::Test {
protected:
    // The device record is changed after the device exists and before any image does, so images
    // made by the tests are emulated whatever the host can do natively. CPU decoding is noted and
    // then switched off, which leaves decoding to the barriers; tests of the CPU path switch it on
    // again themselves. A skip or failed assertion here keeps the test body from running, but
    // TearDown still runs.
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
        // The records are keyed by host handles, while the handlers take the boxed device. Mixing
        // the two up makes at() throw.
        Impl::DeviceInfo& record = h.records().deviceInfo.at(h.hostDevice);
        record.emulateTextureEtc2 = true;
        record.emulateTextureAstc = true;
        cpuDecodingAtCreate = record.useAstcCpuDecompression;
        record.useAstcCpuDecompression = false;
        commandPool = h.createPool();
        ASSERT_NE(VK_NULL_HANDLE, commandPool);
        auto cbs = h.allocate(commandPool, 1);
        ASSERT_EQ(1u, cbs.size());
        cb = cbs[0];
    }
    using Impl = VkDecoderGlobalState::Impl;

    // Returns the unboxed handle, which the handlers and the records both use from here on, or
    // null when the creation failed. The optional result lets a test see the error code. The image
    // is not added to `images`; a test does that itself unless it destroys the image.
    VkImage createImage(const VkImageCreateInfo& info, VkResult* result = nullptr) {
        VkImage boxed = VK_NULL_HANDLE;
        const VkResult r = h.state->on_vkCreateImage(&h.pool, h.device, &info, nullptr, &boxed);
        if (result) *result = r;
        return zandle_vk::try_unbox_VkImage(boxed);
    }
    void destroyImage(VkImage image) {
        h.state->on_vkDestroyImage(&h.pool, h.device, image, nullptr);
    }
    // The reference points into the image's record, which destroyImage removes, so it must not be
    // used after that. An image without a record makes at() throw.
    const CompressedImageInfo& cmpOf(VkImage image) {
        return h.records().imageInfo.at(image).cmpInfo;
    }
    // Asks the handler, so for an emulated image the size covers the output image and all mip
    // images. Asking the driver about the same handle gives the output image's share alone, and
    // several tests compare the two.
    VkMemoryRequirements requirements(VkImage image) {
        VkMemoryRequirements r{};
        h.state->on_vkGetImageMemoryRequirements(&h.pool, h.device, image, &r);
        return r;
    }
    // Memory of the image's own requirements, bound through the handler.
    VkDeviceMemory bindNewMemory(VkImage image) {
        // The allocation is bound at offset 0 and remembered, so TearDown frees it. A bind that
        // fails is reported as a non-fatal failure, because a function returning a value cannot
        // use the fatal assertions.
        const VkMemoryRequirements r = requirements(image);
        // Counting trailing zeros picks the lowest memory type the image allows: type bits 0b1100
        // give type 2. The builtin is undefined for 0, so this relies on the requirements naming
        // at least one type.
        VkDeviceMemory memory =
            allocateHostMemory(h.device, r.size, static_cast<uint32_t>(__builtin_ctz(r.memoryTypeBits)));
        EXPECT_NE(VK_NULL_HANDLE, memory);
        EXPECT_EQ(VK_SUCCESS, h.state->on_vkBindImageMemory(&h.pool, h.device, image, memory, 0));
        memories.push_back(memory);
        return memory;
    }
    // Images go before the memory they are bound to. This also runs after a skipped or failed
    // test, when both lists hold only what was made up to that point, possibly nothing.
    void TearDown() override {
        for (VkImage image : images) destroyImage(image);
        for (VkDeviceMemory memory : memories) freeHostMemory(h.device, memory);
    }
    // Records through the guest's handler, where a barrier of an emulated image is expanded and
    // may decode. The command buffer must be recording. The default stages suit an upload followed
    // by sampling; barriers for other work pass their own.
    void barrier(const std::vector<VkImageMemoryBarrier>& barriers,
                 VkPipelineStageFlags src = VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VkPipelineStageFlags dst = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT) {
        h.state->on_vkCmdPipelineBarrier(&h.pool, cb, src, dst, 0, 0, nullptr, 0, nullptr,
                                         static_cast<uint32_t>(barriers.size()), barriers.data());
    }
    // The flag sits on the command buffer's record, found by its host handle. Tests read it once
    // after the valid commands, expecting false, and again after the bad ones, so the order of
    // those two groups matters.
    bool refusedRecording() { return h.records().commandBufferInfo.at(h.host(cb)).refused; }

    CommandHarness h;
    bool cpuDecodingAtCreate = false;  // what the device was made with
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;  // boxed
    // Unboxed images that TearDown destroys. An image that a test destroys itself must stay out of
    // here, or it would be destroyed twice.
    std::vector<VkImage> images;
    std::vector<VkDeviceMemory> memories;
};

// The host makes the output image and one image per level in the mip format; the guest's
// requirements cover all of them, laid out after the output image at each image's alignment;
// destroying the image destroys them all.
TEST_F(VkEmulatedImagesTest, ImagesAreMadeAsOutputAndMipImagesInOneAllocation) {
    // Copies of the create infos as the driver receives them. Only plain members are looked at
    // later: a pNext pointer in a copy may refer to memory that was gone when the call returned.
    std::vector<VkImageCreateInfo> created;
    int destroyed = 0;
    InPlaceOverrides swap(h.vk);
    // The override notes the call and hands it on, so the images are real and the sizes asked for
    // below are the driver's. apply() comes after the overrides have been registered.
    swap.o.override<&VulkanDispatch::vkCreateImage>(
        [&](VkDevice d, const VkImageCreateInfo* i, const VkAllocationCallbacks* a, VkImage* o) {
            created.push_back(*i);
            return swap.o.underlying().vkCreateImage(d, i, a, o);
        });
    swap.o.override<&VulkanDispatch::vkDestroyImage>(
        [&](VkDevice d, VkImage i, const VkAllocationCallbacks* a) {
            ++destroyed;
            swap.o.underlying().vkDestroyImage(d, i, a);
        });
    swap.apply();
    const VkImage image = createImage(imageInfo(VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK, 100, 60, 3));
    ASSERT_NE(VK_NULL_HANDLE, image);
    // One output image and three mip images, the output first. The indexing below relies on that
    // order.
    ASSERT_EQ(4u, created.size());
    EXPECT_EQ(VK_FORMAT_R8G8B8A8_SRGB, created[0].format);
    // Neither the storage usage nor the flag was in the guest's create info. The usage lets a
    // shader write the decoded texels, and the flag lets a view use another format than the sRGB
    // one the output has.
    EXPECT_TRUE(created[0].usage & VK_IMAGE_USAGE_STORAGE_BIT);
    EXPECT_TRUE(created[0].flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
    // Texel extents 100x60, 50x30 and 25x15 divided by 4 and rounded up: 12.5 by 7.5 becomes 13x8,
    // and 6.25 by 3.75 becomes 7x4.
    const VkExtent3D blocks[] = {{25, 15, 1}, {13, 8, 1}, {7, 4, 1}};
    for (uint32_t level = 0; level < 3; ++level) {
        const VkImageCreateInfo& mip = created[1 + level];
        EXPECT_EQ(VK_FORMAT_R32G32B32A32_UINT, mip.format);
        EXPECT_EQ(1u, mip.mipLevels);
        EXPECT_EQ(blocks[level].width, mip.extent.width);
        EXPECT_EQ(blocks[level].height, mip.extent.height);
    }
    const CompressedImageInfo& cmp = cmpOf(image);
    // The guest's image handle is the output image's own, so a driver call on it reaches the
    // decoded texels and not the compressed blocks.
    EXPECT_EQ(image, cmp.outputImage);

    // Each mip image at the first multiple of its alignment past what comes before it.
    VkMemoryRequirements output{};
    h.vk->vkGetImageMemoryRequirements(h.hostDevice, image, &output);
    // Walks the layout by hand. `end` is the first byte after everything placed so far, and adding
    // alignment minus one before the division rounds up: with end 1000 and alignment 256, 1255 /
    // 256 is 4, so the image starts at 1024. An end that is already aligned stays where it is.
    VkDeviceSize end = output.size;
    for (uint32_t level = 0; level < 3; ++level) {
        VkMemoryRequirements mip{};
        h.vk->vkGetImageMemoryRequirements(h.hostDevice, cmp.compressedMipmap(level), &mip);
        const VkDeviceSize offset = (end + mip.alignment - 1) / mip.alignment * mip.alignment;
        EXPECT_EQ(offset, cmp.mipmapOffsets[level]) << level;
        end = offset + mip.size;
    }
    const VkMemoryRequirements guest = requirements(image);
    // The total ends with the last mip image and has no padding behind it. The guest's alignment
    // must be at least the output image's, since the output image sits at the very offset the
    // guest binds to.
    EXPECT_EQ(end, guest.size);
    EXPECT_GE(guest.alignment, output.alignment);
    EXPECT_NE(0u, guest.memoryTypeBits);

    // Four destructions for one guest call: the output image and the three mip images. The record
    // must be gone as well, or a later lookup would find handles that no longer exist.
    destroyImage(image);
    EXPECT_EQ(4, destroyed);
    EXPECT_EQ(0u, h.records().imageInfo.count(image));
}

// A mip image the host cannot make fails the image: what was made goes, the driver's result
// comes back and no record stays.
TEST_F(VkEmulatedImagesTest, AFailedMipImageFailsTheImage) {
    // The creations come in the order output image, level 0, level 1, so the third one is level
    // 1's. It fails before reaching the driver, which leaves exactly two real images to be undone.
    int creates = 0;
    int destroyed = 0;
    InPlaceOverrides swap(h.vk);
    swap.o.override<&VulkanDispatch::vkCreateImage>(
        [&](VkDevice d, const VkImageCreateInfo* i, const VkAllocationCallbacks* a, VkImage* o) {
            if (++creates == 3) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            return swap.o.underlying().vkCreateImage(d, i, a, o);
        });
    swap.o.override<&VulkanDispatch::vkDestroyImage>(
        [&](VkDevice d, VkImage i, const VkAllocationCallbacks* a) {
            ++destroyed;
            swap.o.underlying().vkDestroyImage(d, i, a);
        });
    swap.apply();
    // There is no handle to look up after a failed creation, so the test compares how many records
    // exist before and after.
    const size_t before = h.records().imageInfo.size();
    VkResult result = VK_SUCCESS;
    EXPECT_EQ(VK_NULL_HANDLE, createImage(imageInfo(VK_FORMAT_EAC_R11_UNORM_BLOCK, 32, 32, 3),
                                          &result));
    EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY, result);
    EXPECT_EQ(2, destroyed);  // the output image and level 0's
    EXPECT_EQ(before, h.records().imageInfo.size());
}

// A bind needs room for the mip images after the output image, not only the output image.
TEST_F(VkEmulatedImagesTest, BindsNeedRoomForTheWholeEmulation) {
    // The output image is RGBA8 with two levels, 256 * 256 * 4 bytes for level 0 alone. The two
    // mip images follow it in the same allocation, 32x32 and 16x16 blocks of 16 bytes.
    const VkImage image = createImage(imageInfo(VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 256, 256, 2));
    ASSERT_NE(VK_NULL_HANDLE, image);
    images.push_back(image);
    VkMemoryRequirements output{};
    h.vk->vkGetImageMemoryRequirements(h.hostDevice, image, &output);
    const VkMemoryRequirements whole = requirements(image);
    // The rest of the test depends on this: if the whole were no larger than the output image, the
    // allocation below would be big enough and nothing should be refused.
    ASSERT_GT(whole.size, output.size);
    const uint32_t type = static_cast<uint32_t>(__builtin_ctz(whole.memoryTypeBits));
    // Exactly enough for the output image and of a type the whole image accepts, so the mip images
    // are the sole reason the bind cannot work.
    VkDeviceMemory small = allocateHostMemory(h.device, output.size, type);
    ASSERT_NE(VK_NULL_HANDLE, small);
    memories.push_back(small);
    const uint64_t refused = h.refusals();
    // Both bind entry points apply the same check and each counts one refusal. A refused bind must
    // not touch the image, because Vulkan allows memory to be bound to an image once and the same
    // image is bound again further down.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkBindImageMemory(&h.pool, h.device, image, small, 0));
    VkBindImageMemoryInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO;
    info.image = image;
    info.memory = small;
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkBindImageMemory2(&h.pool, h.device, 1, &info));
    EXPECT_EQ(refused + 2, h.refusals());

    // Memory of the whole requirements takes the output image and every mip image.
    std::vector<std::pair<VkImage, VkDeviceSize>> binds;
    // Registered after the refused binds, so the list holds the successful bind alone. The single
    // guest bind turns into three: the output image at offset 0 and each mip image at its recorded
    // offset.
    InPlaceOverrides swap(h.vk);
    swap.o.override<&VulkanDispatch::vkBindImageMemory>(
        [&](VkDevice d, VkImage i, VkDeviceMemory m, VkDeviceSize o) {
            binds.emplace_back(i, o);
            return swap.o.underlying().vkBindImageMemory(d, i, m, o);
        });
    swap.apply();
    bindNewMemory(image);
    const CompressedImageInfo& cmp = cmpOf(image);
    ASSERT_EQ(3u, binds.size());
    EXPECT_EQ(std::make_pair(image, VkDeviceSize(0)), binds[0]);
    EXPECT_EQ(std::make_pair(cmp.compressedMipmap(0), cmp.mipmapOffsets[0]), binds[1]);
    EXPECT_EQ(std::make_pair(cmp.compressedMipmap(1), cmp.mipmapOffsets[1]), binds[2]);
}

// Copies into, out of and between emulated images record one command per region on the mip
// images, in blocks; plain images keep one command; a level or layer an image lacks refuses the
// command.
TEST_F(VkEmulatedImagesTest, CopiesGoToTheMipImagesRegionByRegion) {
    // 64x64 texels in two levels, so the mip images are 16x16 and 8x8 blocks of 16 bytes.
    const VkImage etc = createImage(imageInfo(VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, 64, 64, 2));
    const VkImage plain = createImage(imageInfo(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 2));
    ASSERT_NE(VK_NULL_HANDLE, etc);
    ASSERT_NE(VK_NULL_HANDLE, plain);
    images = {etc, plain};
    bindNewMemory(etc);
    bindNewMemory(plain);
    // Large enough for level 0 of the plain image tightly packed, 16384 bytes. The ETC2 image
    // needs less, but both images are given the same regions.
    HostBuffer buffer = h.hostBuffer(64 * 64 * 4);
    ASSERT_NE(VK_NULL_HANDLE, buffer.buffer);
    const CompressedImageInfo& cmp = cmpOf(etc);

    // The regions are copied during the call, because the pointer handed to the driver may refer
    // to storage that ends with the handler.
    struct Call {
        VkImage image;
        std::vector<VkBufferImageCopy> regions;
    };
    std::vector<Call> toImage, toBuffer;
    std::vector<std::pair<VkImage, VkImage>> imageCopies;
    InPlaceOverrides swap(h.vk);
    swap.o.override<&VulkanDispatch::vkCmdCopyBufferToImage>(
        [&](VkCommandBuffer c, VkBuffer b, VkImage i, VkImageLayout l, uint32_t n,
            const VkBufferImageCopy* r) {
            toImage.push_back({i, {r, r + n}});
            swap.o.underlying().vkCmdCopyBufferToImage(c, b, i, l, n, r);
        });
    swap.o.override<&VulkanDispatch::vkCmdCopyImageToBuffer>(
        [&](VkCommandBuffer c, VkImage i, VkImageLayout l, VkBuffer b, uint32_t n,
            const VkBufferImageCopy* r) {
            toBuffer.push_back({i, {r, r + n}});
            swap.o.underlying().vkCmdCopyImageToBuffer(c, i, l, b, n, r);
        });
    swap.o.override<&VulkanDispatch::vkCmdCopyImage>(
        [&](VkCommandBuffer c, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl,
            uint32_t n, const VkImageCopy* r) {
            // One entry per region, not per call, so two regions merged into one command would
            // still show as two entries.
            for (uint32_t k = 0; k < n; ++k) imageCopies.emplace_back(s, d);
            swap.o.underlying().vkCmdCopyImage(c, s, sl, d, dl, n, r);
        });
    swap.apply();
    ASSERT_EQ(VK_SUCCESS, h.begin(cb));
    // The second region starts at 4096, where level 0 of the ETC2 image ends: 16 * 16 blocks of 16
    // bytes. The buffer offset must reach the driver unchanged although the region is moved to
    // another image.
    const VkBufferImageCopy regions[] = {bufferRegion(0, {64, 64, 1}),
                                         bufferRegion(1, {32, 32, 1}, {0, 0, 0}, 4096)};
    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, buffer.buffer, etc, dst, 2, regions,
                                       h.context);
    // The two regions name different levels and so different host images, which one copy command
    // cannot address. Hence two calls, with 64 and 32 texels turned into 16 and 8 blocks and the
    // level set to 0 in both.
    ASSERT_EQ(2u, toImage.size());
    EXPECT_EQ(cmp.compressedMipmap(0), toImage[0].image);
    EXPECT_EQ(cmp.compressedMipmap(1), toImage[1].image);
    EXPECT_EQ(16u, toImage[0].regions[0].imageExtent.width);
    EXPECT_EQ(8u, toImage[1].regions[0].imageExtent.width);
    EXPECT_EQ(0u, toImage[1].regions[0].imageSubresource.mipLevel);
    EXPECT_EQ(4096u, toImage[1].regions[0].bufferOffset);
    h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, buffer.buffer, plain, dst, 2, regions,
                                       h.context);
    // One more call for the plain image, carrying both regions as the guest gave them. The count
    // of 3 is also the baseline for the refused copies at the end.
    ASSERT_EQ(3u, toImage.size());
    EXPECT_EQ(plain, toImage[2].image);
    EXPECT_EQ(2u, toImage[2].regions.size());

    h.state->on_vkCmdCopyImageToBuffer(&h.pool, cb, etc, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       buffer.buffer, 2, regions);
    ASSERT_EQ(2u, toBuffer.size());
    EXPECT_EQ(cmp.compressedMipmap(1), toBuffer[1].image);

    // The source is level 1 of the emulated image, so the driver must see that level's mip image
    // as the source and the plain image untouched as the destination.
    VkImageCopy copy{};
    copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 1, 0, 1};
    copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.extent = {32, 32, 1};
    h.state->on_vkCmdCopyImage(&h.pool, cb, etc, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, plain,
                               dst, 1, &copy);
    ASSERT_EQ(1u, imageCopies.size());
    EXPECT_EQ(std::make_pair(cmp.compressedMipmap(1), plain), imageCopies[0]);
    EXPECT_FALSE(refusedRecording());

    // Levels and layers the images lack.
    const uint64_t refused = h.refusals();
    // The images have levels 0 and 1 and a single layer, so these name a missing level, a missing
    // layer and no layer at all.
    VkBufferImageCopy level5 = bufferRegion(5, {1, 1, 1});
    VkBufferImageCopy layer1 = bufferRegion(0, {4, 4, 1});
    layer1.imageSubresource.baseArrayLayer = 1;
    VkBufferImageCopy noLayers = bufferRegion(0, {4, 4, 1});
    noLayers.imageSubresource.layerCount = 0;
    for (const VkBufferImageCopy& bad : {level5, layer1, noLayers}) {
        // The bad region follows a good one. A refusal has to cover the whole command, so the good
        // region must not be recorded either, and the call counts below stay where they were.
        const VkBufferImageCopy pair[] = {regions[0], bad};
        for (VkImage image : {etc, plain}) {
            h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, buffer.buffer, image, dst, 2, pair,
                                               h.context);
            h.state->on_vkCmdCopyImageToBuffer(&h.pool, cb, image,
                                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer,
                                               2, pair);
        }
    }
    VkImageCopy badCopy = copy;
    // The emulated source has levels 0 and 1, so level 2 is the first it lacks.
    badCopy.srcSubresource.mipLevel = 2;
    h.state->on_vkCmdCopyImage(&h.pool, cb, etc, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, plain,
                               dst, 1, &badCopy);
    EXPECT_EQ(3u, toImage.size());
    EXPECT_EQ(2u, toBuffer.size());
    EXPECT_EQ(1u, imageCopies.size());
    // Three bad regions, two images and two directions make 12 refusals, and the image copy adds
    // the thirteenth. The recording stays marked as refused afterwards.
    EXPECT_EQ(refused + 13, h.refusals());
    EXPECT_TRUE(refusedRecording());
    h.destroy(buffer);
}

// A barrier of an emulated image that does not decode stands for its mip images and its output
// image; its range is clipped to the image, and a range wholly outside it records nothing.
TEST_F(VkEmulatedImagesTest, BarriersCoverTheMipImagesWithinTheImage) {
    const VkImage image = createImage(imageInfo(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 64, 64, 3));
    const VkImage plain = createImage(imageInfo(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1));
    ASSERT_NE(VK_NULL_HANDLE, image);
    images = {image, plain};
    bindNewMemory(image);
    bindNewMemory(plain);
    const CompressedImageInfo& cmp = cmpOf(image);
    // Each driver call's image barriers are copied as one group, so a test can tell how many calls
    // were made as well as what each one held.
    std::vector<std::vector<VkImageMemoryBarrier>> recorded;
    std::vector<VkPipelineStageFlags> dstStages;
    InPlaceOverrides swap(h.vk);
    swap.o.override<&VulkanDispatch::vkCmdPipelineBarrier>(
        [&](VkCommandBuffer c, VkPipelineStageFlags s, VkPipelineStageFlags d,
            VkDependencyFlags f, uint32_t mn, const VkMemoryBarrier* m, uint32_t bn,
            const VkBufferMemoryBarrier* b, uint32_t in, const VkImageMemoryBarrier* i) {
            recorded.emplace_back(i, i + in);
            dstStages.push_back(d);
            swap.o.underlying().vkCmdPipelineBarrier(c, s, d, f, mn, m, bn, b, in, i);
        });
    swap.apply();
    ASSERT_EQ(VK_SUCCESS, h.begin(cb));

    // mipBarriers is the number of mip images expected in the call, and outputLevels is the level
    // count of the output image's barrier. VK_REMAINING_MIP_LEVELS from level 1 of 3 gives 2, and
    // a count of 10 is cut to 3. Without the clipping the handler would look for mip images that
    // do not exist.
    struct Case {
        const char* what;
        uint32_t baseLevel, levels;
        uint32_t mipBarriers, outputLevels;
    } cases[] = {
        {"all three levels", 0, 3, 3, 3},
        {"remaining levels from 1", 1, VK_REMAINING_MIP_LEVELS, 2, 2},
        {"levelCount 10", 0, 10, 3, 3},
    };
    for (const Case& c : cases) {
        recorded.clear();
        barrier({imageBarrier(image, VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, c.baseLevel, c.levels)});
        ASSERT_EQ(1u, recorded.size()) << c.what;
        const std::vector<VkImageMemoryBarrier>& r = recorded[0];
        // All of it arrives in one call: the mip images in level order, followed by the output
        // image, which is why the checks use back() for it.
        ASSERT_EQ(c.mipBarriers + 1, r.size()) << c.what;
        for (uint32_t k = 0; k < c.mipBarriers; ++k) {
            EXPECT_EQ(cmp.compressedMipmap(c.baseLevel + k), r[k].image) << c.what;
            // A mip image has one level, so its range is always level 0 with count 1. The output
            // image has the full chain and keeps the guest's own level numbers.
            EXPECT_EQ(0u, r[k].subresourceRange.baseMipLevel) << c.what;
            EXPECT_EQ(1u, r[k].subresourceRange.levelCount) << c.what;
        }
        EXPECT_EQ(image, r.back().image) << c.what;
        EXPECT_EQ(c.baseLevel, r.back().subresourceRange.baseMipLevel) << c.what;
        EXPECT_EQ(c.outputLevels, r.back().subresourceRange.levelCount) << c.what;
        EXPECT_EQ(1u, r.back().subresourceRange.layerCount) << c.what;
    }

    // Level 5 of the image has nothing to transition; the plain image's barrier still goes,
    // with the presentation layout rewritten.
    recorded.clear();
    // Three things are rewritten: the presentation layout becomes the shader-read one, the foreign
    // queue family becomes the external one, and the destination stage gains the fragment shader.
    // The last is visible because the call passes the transfer stage on both sides, so the
    // fragment bit can come only from the handler.
    VkImageMemoryBarrier present =
        imageBarrier(plain, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    present.dstQueueFamilyIndex = VK_QUEUE_FAMILY_FOREIGN_EXT;
    barrier({imageBarrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          5, 1),
             present},
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    ASSERT_EQ(1u, recorded.size());
    // One barrier is left of the guest's two. The one for level 5 of a three-level image is
    // dropped without taking the other with it.
    ASSERT_EQ(1u, recorded[0].size());
    EXPECT_EQ(plain, recorded[0][0].image);
    EXPECT_EQ(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, recorded[0][0].newLayout);
    EXPECT_EQ(VK_QUEUE_FAMILY_EXTERNAL, recorded[0][0].dstQueueFamilyIndex);
    EXPECT_TRUE(dstStages.back() & VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    recorded.clear();
    barrier({imageBarrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          5, 1)});
    // With nothing left to transition the driver is not called at all. Dropping a range is not a
    // refusal, and the command buffer stays usable.
    EXPECT_TRUE(recorded.empty());
    EXPECT_FALSE(refusedRecording());
}

// What a guest uploads into an emulated image and reads back is the blocks it uploaded, level by
// level, whatever the barriers between did.
TEST_F(VkEmulatedImagesTest, ImageToBufferReturnsTheUploadedBlocks) {
    // The size is no multiple of the block at level 1: 10x6 texels are 2.5 by 1.5 blocks, which
    // rounds up to 3x2. The edge blocks must survive the round trip whole.
    const VkImage image = createImage(imageInfo(VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, 20, 12, 2));
    ASSERT_NE(VK_NULL_HANDLE, image);
    images.push_back(image);
    bindNewMemory(image);
    // Level 0 is 5x3 blocks, level 1 3x2, 16 bytes each.
    const VkDeviceSize level0 = 5 * 3 * 16;
    const VkDeviceSize level1 = 3 * 2 * 16;
    HostBuffer upload = h.hostBuffer(level0 + level1);
    HostBuffer readBack = h.hostBuffer(level0 + level1);
    ASSERT_NE(VK_NULL_HANDLE, upload.buffer);
    ASSERT_NE(VK_NULL_HANDLE, readBack.buffer);
    auto* bytes = static_cast<uint8_t*>(upload.mapped);
    // Since 7 is odd, any 256 bytes in a row are all different, so a block that lands in a
    // neighbour's place shows up in the comparison. Clearing the read-back buffer makes a copy
    // that did not happen show up too.
    for (VkDeviceSize i = 0; i < level0 + level1; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    memset(readBack.mapped, 0, level0 + level1);

    // Used for the upload and for the read-back, so both sides place level 1 right after level 0's
    // 240 bytes. The extents are the true texel sizes of the levels, partial blocks included.
    const VkBufferImageCopy regions[] = {bufferRegion(0, {20, 12, 1}),
                                         bufferRegion(1, {10, 6, 1}, {0, 0, 0}, level0)};
    ASSERT_EQ(VK_SUCCESS, h.begin(cb));
    // Coming from the undefined layout discards the contents, so this has to precede the upload.
    // Neither this barrier nor the next leads to a sampled layout, and what is read back is the
    // blocks themselves.
    barrier({imageBarrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          0, 2)},
            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, upload.buffer, image,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions,
                                       h.context);
    barrier({imageBarrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, 2)},
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    h.state->on_vkCmdCopyImageToBuffer(&h.pool, cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       readBack.buffer, 2, regions);
    ASSERT_EQ(VK_SUCCESS, h.end(cb));
    ASSERT_EQ(VK_SUCCESS, h.submitAndWait({cb}));
    // Byte for byte: compressed data passes through untouched. Had the read-back come from the
    // output image, the bytes would be RGBA8 texels instead.
    EXPECT_EQ(0, memcmp(upload.mapped, readBack.mapped, level0 + level1));
    h.destroy(upload);
    h.destroy(readBack);
}

// A buffer-image copy reaches no byte past its buffer: the region's range, from its offset,
// row length and image height (0 for tightly packed), extent, layers and the texel block of the
// image's format (the guest's compressed blocks for emulated images), ending exactly at the
// buffer's end is recorded; a byte further, or a range past 64 bits, refuses the command.
TEST_F(VkEmulatedImagesTest, CopiesStayInsideTheirBuffer) {
    // Two layers, so the cases can reach the distance between layers as well as the distance
    // between rows. The 20x20 ASTC image has partial 8x8 blocks on both edges and is 3x3 blocks in
    // all.
    const VkImage plain = createImage(imageInfo(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 2));
    const VkImage etc = createImage(imageInfo(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 16, 16, 1, 2));
    const VkImage astc = createImage(imageInfo(VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 20, 20, 1));
    ASSERT_NE(VK_NULL_HANDLE, plain);
    ASSERT_NE(VK_NULL_HANDLE, etc);
    ASSERT_NE(VK_NULL_HANDLE, astc);
    images = {plain, etc, astc};
    for (VkImage image : images) bindNewMemory(image);
    const VkDeviceSize size = 4096;
    HostBuffer buffer = h.hostBuffer(size);
    ASSERT_NE(VK_NULL_HANDLE, buffer.buffer);
    // The range runs to the end of the last texel or block, not to the end of its row's pitch. For
    // the taller layers that is one layer of 6 rows by 8, three more rows of 8 and the last 8
    // texels: 80 texels or 320 bytes. In the longer ETC2 row, 16 and 12 texels are 4 by 3 blocks,
    // giving (12 + 4 + 2) * 8 = 144 bytes.
    struct Case {
        const char* name;
        VkImage image;
        VkExtent3D extent;
        uint32_t rowLength, imageHeight, layers;
        VkDeviceSize bytes;  // the range the region covers from its offset
    } cases[] = {
        {"plain, packed", plain, {16, 16, 1}, 0, 0, 1, 16 * 16 * 4},
        {"plain, two layers", plain, {16, 16, 1}, 0, 0, 2, 2 * 16 * 16 * 4},
        {"plain, a longer row", plain, {8, 4, 1}, 20, 0, 1, (3 * 20 + 8) * 4},
        {"plain, taller layers", plain, {8, 4, 1}, 0, 6, 2, (6 * 8 + 3 * 8 + 8) * 4},
        {"etc2 rgb, packed", etc, {16, 16, 1}, 0, 0, 2, 2 * 4 * 4 * 8},
        {"etc2 rgb, a partial block", etc, {6, 5, 1}, 0, 0, 1, 2 * 2 * 8},
        {"etc2 rgb, a longer row", etc, {8, 8, 1}, 16, 12, 2, (3 * 4 + 4 + 2) * 8},
        {"astc 8x8, partial blocks", astc, {20, 20, 1}, 0, 0, 1, 3 * 3 * 16},
        {"astc 8x8, a longer row", astc, {20, 20, 1}, 32, 0, 1, (2 * 4 + 3) * 16},
    };
    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    const VkImageLayout src = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Sends the same region in both directions. A bad region therefore adds two refusals, one for
    // each command.
    auto both = [&](VkImage image, const VkBufferImageCopy& region) {
        h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, buffer.buffer, image, dst, 1, &region,
                                           h.context);
        h.state->on_vkCmdCopyImageToBuffer(&h.pool, cb, image, src, buffer.buffer, 1, &region);
    };
    ASSERT_EQ(VK_SUCCESS, h.begin(cb));
    // Places the region so that its range ends `past` bytes beyond the buffer. The packed 16x16
    // RGBA8 case covers 1024 bytes: with 0 it starts at 3072 and ends at 4096, the last allowed
    // position, and with 1 it ends at 4097.
    auto regionOf = [&](const Case& c, VkDeviceSize past) {
        VkBufferImageCopy region = bufferRegion(0, c.extent, {0, 0, 0}, size - c.bytes + past);
        region.bufferRowLength = c.rowLength;
        region.bufferImageHeight = c.imageHeight;
        region.imageSubresource.layerCount = c.layers;
        return region;
    };
    const uint64_t before = h.refusals();
    // The fitting regions all go first, because refusedRecording() can be checked as false only
    // while nothing has been refused in this recording.
    for (const Case& c : cases) both(c.image, regionOf(c, 0));
    EXPECT_EQ(before, h.refusals()) << "ranges ending at the buffer's end";
    EXPECT_FALSE(refusedRecording());
    for (const Case& c : cases) {
        const uint64_t refused = h.refusals();
        // One byte is the smallest possible excess, so a size computed even slightly too small,
        // for example by ignoring the second layer or rounding blocks down, would let one of these
        // through.
        both(c.image, regionOf(c, 1));
        EXPECT_EQ(refused + 2, h.refusals()) << c.name << ": a byte past the end";
    }
    // Sums that wrap 64 bits.
    VkBufferImageCopy far = bufferRegion(0, {16, 16, 1}, {0, 0, 0}, ~VkDeviceSize{0} - 8);
    // Here the product is what overflows: for RGBA8 a single layer's stride is nearly 2^64 texels
    // before the 4 bytes per texel are counted. The layer count is the special remaining-layers
    // value, which must not be taken as a plain number that happens to fit.
    VkBufferImageCopy huge = bufferRegion(0, {16, 16, 1});
    huge.bufferRowLength = 0xffffffffu;
    huge.bufferImageHeight = 0xffffffffu;
    huge.imageSubresource.layerCount = VK_REMAINING_ARRAY_LAYERS;
    for (VkImage image : {plain, etc}) {
        for (const VkBufferImageCopy& bad : {far, huge}) {
            const uint64_t refused = h.refusals();
            both(image, bad);
            EXPECT_EQ(refused + 2, h.refusals());
        }
    }
    EXPECT_TRUE(refusedRecording());
    h.destroy(buffer);
}

// Copy regions stay inside the level they name, counted in the image's texel blocks: a partial
// block at the level's edge is the level's, a block past it is not.
TEST_F(VkEmulatedImagesTest, CopiesStayInsideTheirImage) {
    // Level 1 of the first image is 8x8. The ETC2 image is 10x10 texels and so 3x3 blocks, and the
    // last image has 3x3 texels of 64 bits, one for each of those blocks. The image copies below
    // use that match.
    const VkImage plain = createImage(imageInfo(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 2));
    const VkImage etc = createImage(imageInfo(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 10, 10, 1));
    const VkImage blocks = createImage(imageInfo(VK_FORMAT_R16G16B16A16_UINT, 3, 3, 1));
    ASSERT_NE(VK_NULL_HANDLE, plain);
    ASSERT_NE(VK_NULL_HANDLE, etc);
    ASSERT_NE(VK_NULL_HANDLE, blocks);
    images = {plain, etc, blocks};
    for (VkImage image : images) bindNewMemory(image);
    HostBuffer buffer = h.hostBuffer(4096);
    ASSERT_NE(VK_NULL_HANDLE, buffer.buffer);
    // `within` says whether the region stays in its level. The edge block at (8, 8) with extent
    // 2x2 ends at texel 10 and is the third block, while offset 12 begins a fourth one that does
    // not exist. In the widest case, adding the extent to 0x7fffffff does not fit in a signed
    // 32-bit value, so the sum has to be made in a wider type.
    struct Case {
        const char* name;
        VkImage image;
        uint32_t level;
        VkOffset3D offset;
        VkExtent3D extent;
        bool within;
    } cases[] = {
        {"a whole level", plain, 1, {0, 0, 0}, {8, 8, 1}, true},
        {"a level's last texel", plain, 1, {7, 7, 0}, {1, 1, 1}, true},
        {"a texel past the level", plain, 1, {0, 0, 0}, {9, 8, 1}, false},
        {"an offset past the level", plain, 0, {1, 0, 0}, {16, 1, 1}, false},
        {"a negative offset", plain, 0, {-1, 0, 0}, {1, 1, 1}, false},
        {"depth in a 2D image", plain, 0, {0, 0, 0}, {1, 1, 2}, false},
        {"a z offset in a 2D image", plain, 0, {0, 0, 1}, {1, 1, 1}, false},
        {"partial blocks at the edge", etc, 0, {0, 0, 0}, {10, 10, 1}, true},
        {"the edge block alone", etc, 0, {8, 8, 0}, {2, 2, 1}, true},
        {"a block past the edge", etc, 0, {12, 0, 0}, {4, 4, 1}, false},
        {"the widest offset, blocks", etc, 0, {0x7fffffff, 0, 0}, {4, 4, 1}, false},
    };
    const uint64_t before = h.refusals();
    ASSERT_EQ(VK_SUCCESS, h.begin(cb));
    for (const Case& c : cases) {
        // The tightly packed extents in the table all fit the 4096-byte buffer, so a refusal here
        // comes from the image's bounds and not from the buffer's.
        const VkBufferImageCopy region = bufferRegion(c.level, c.extent, c.offset);
        const uint64_t refused = h.refusals();
        h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, buffer.buffer, c.image,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region,
                                           h.context);
        h.state->on_vkCmdCopyImageToBuffer(&h.pool, cb, c.image,
                                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1,
                                           &region);
        EXPECT_EQ(refused + (c.within ? 0 : 2), h.refusals()) << c.name;
    }
    // Image to image: the source's blocks, as many at the destination (an ETC2 block is one
    // texel of a 64-bit uncompressed format).
    struct ImageCase {
        const char* name;
        VkImage src, dst;
        VkOffset3D dstOffset;
        VkExtent3D extent;
        bool within;
    } imageCases[] = {
        {"blocks into texels", etc, blocks, {0, 0, 0}, {10, 10, 1}, true},
        {"blocks past the texels", etc, blocks, {1, 0, 0}, {10, 10, 1}, false},
        {"texels into blocks", blocks, etc, {0, 0, 0}, {3, 3, 1}, true},
        {"texels past the blocks", blocks, etc, {4, 0, 0}, {3, 3, 1}, false},
        {"past the destination", plain, plain, {10, 0, 0}, {8, 8, 1}, false},
        {"the widest extent in blocks", etc, blocks, {0, 0, 0}, {0xffffffffu, 4, 1}, false},
        {"the widest extent in texels", blocks, etc, {0, 0, 0}, {1, 0xffffffffu, 1}, false},
    };
    for (const ImageCase& c : imageCases) {
        // The source offset stays zero and both sides use level 0, so the destination offset and
        // the extent decide the outcome. For the widest extents the conversion itself is tested:
        // rounding 0xffffffff up to blocks in 32 bits gives (0xffffffff + 3) = 2 and then 0
        // blocks, which would look harmless.
        VkImageCopy region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstOffset = c.dstOffset;
        region.extent = c.extent;
        const uint64_t refused = h.refusals();
        h.state->on_vkCmdCopyImage(&h.pool, cb, c.src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c.dst,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // An image copy is a single command, so a region outside the bounds adds one refusal here,
        // not two as for the buffer copies.
        EXPECT_EQ(refused + (c.within ? 0 : 1), h.refusals()) << c.name;
    }
    EXPECT_LT(before, h.refusals());
    h.destroy(buffer);
}

// Views of an emulated image: in its format a view of the output image (alpha forced to one for
// ETC2 RGB), in the mip format a view of one level's blocks; levels it lacks are refused.
TEST_F(VkEmulatedImagesTest, ViewsReadTheOutputImageOrOneLevelsBlocks) {
    // Only the ASTC image is mutable. That is what allows it a view in the mip format, while the
    // ETC2 image, made without the flag, must be refused one even in the format that matches its
    // block size.
    VkImageCreateInfo info = imageInfo(VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 64, 64, 3);
    info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    const VkImage astc = createImage(info);
    const VkImage etc = createImage(imageInfo(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 16, 16, 1));
    ASSERT_NE(VK_NULL_HANDLE, astc);
    ASSERT_NE(VK_NULL_HANDLE, etc);
    images = {astc, etc};
    bindNewMemory(astc);
    bindNewMemory(etc);

    // `chains` is filled during the call by walking pNext, because the structures chained there
    // need not live after it. The copies in `seen` are later read through their plain members
    // alone.
    std::vector<VkImageViewCreateInfo> seen;
    std::vector<std::vector<VkStructureType>> chains;
    InPlaceOverrides swap(h.vk);
    swap.o.override<&VulkanDispatch::vkCreateImageView>(
        [&](VkDevice d, const VkImageViewCreateInfo* i, const VkAllocationCallbacks* a,
            VkImageView* o) {
            seen.push_back(*i);
            chains.emplace_back();
            for (auto* s = static_cast<const VkBaseInStructure*>(i->pNext); s; s = s->pNext) {
                chains.back().push_back(s->sType);
            }
            return swap.o.underlying().vkCreateImageView(d, i, a, o);
        });
    swap.apply();
    // Returns the unboxed view, or null when the handler refuses, with the result code in
    // `result`. The range covers layer 0. Views that were made have to be destroyed by the test,
    // as TearDown knows nothing of them.
    auto view = [&](VkImage image, VkFormat format, uint32_t baseLevel, uint32_t levels,
                    VkResult* result) {
        VkImageViewCreateInfo v{};
        v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        v.image = image;
        v.viewType = VK_IMAGE_VIEW_TYPE_2D;
        v.format = format;
        v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, baseLevel, levels, 0, 1};
        VkImageView boxed = VK_NULL_HANDLE;
        *result = h.state->on_vkCreateImageView(&h.pool, h.device, &v, nullptr, &boxed);
        return zandle_vk::try_unbox_VkImageView(boxed);
    };
    VkResult result;
    const VkImageView rgb = view(etc, VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 0, 1, &result);
    ASSERT_EQ(VK_SUCCESS, result);
    // The guest names the ETC2 format and the driver gets RGBA8 on the output image. The chained
    // usage structure gives the view a usage of its own, so it does not inherit everything the
    // output image was created with, such as storage.
    EXPECT_EQ(VK_FORMAT_R8G8B8A8_UNORM, seen.back().format);
    EXPECT_EQ(etc, seen.back().image);
    EXPECT_EQ(std::vector<VkStructureType>{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO},
              chains.back());
    // ETC2 RGB has no alpha but its output format does, so the view's record has to remember that
    // alpha must read as one. The ASTC view below has real alpha and must not carry the mark.
    EXPECT_TRUE(h.records().imageViewInfo.at(rgb).needEmulatedAlpha);

    const VkImageView sampled = view(astc, VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 0, 3, &result);
    ASSERT_EQ(VK_SUCCESS, result);
    EXPECT_EQ(VK_FORMAT_R8G8B8A8_UNORM, seen.back().format);
    EXPECT_FALSE(h.records().imageViewInfo.at(sampled).needEmulatedAlpha);

    // Level 2's blocks are a separate host image, so the view moves to that image and its base
    // level becomes 0. The guest still addresses it as level 2 of its own image.
    const VkImageView blocks = view(astc, VK_FORMAT_R32G32B32A32_UINT, 2, 1, &result);
    ASSERT_EQ(VK_SUCCESS, result);
    EXPECT_EQ(cmpOf(astc).compressedMipmap(2), seen.back().image);
    EXPECT_EQ(0u, seen.back().subresourceRange.baseMipLevel);
    EXPECT_EQ(1u, seen.back().subresourceRange.levelCount);

    const size_t made = seen.size();
    // Each row breaks one rule: level 3 of an image with levels 0 to 2; two levels, whose blocks
    // live in two images that one view cannot span; a 64-bit format for 128-bit blocks; and
    // another format on an image that was not made mutable.
    struct Refused {
        const char* what;
        VkImage image;
        VkFormat format;
        uint32_t baseLevel, levels;
    } refusedViews[] = {
        {"level past the levels", astc, VK_FORMAT_R32G32B32A32_UINT, 3, 1},
        {"two compressed levels", astc, VK_FORMAT_R32G32B32A32_UINT, 0, 2},
        {"a format of another texel size", astc, VK_FORMAT_R32G32_UINT, 0, 1},
        {"another format of an immutable image", etc, VK_FORMAT_R16G16B16A16_UINT, 0, 1},
    };
    for (const Refused& r : refusedViews) {
        EXPECT_EQ(VK_NULL_HANDLE, view(r.image, r.format, r.baseLevel, r.levels, &result))
            << r.what;
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, result) << r.what;
    }
    // A refused view must not reach the driver at all, so the number of creations seen stays as it
    // was.
    EXPECT_EQ(made, seen.size());
    // The views go here, before TearDown destroys the images they look at.
    for (VkImageView v : {rgb, sampled, blocks}) {
        h.state->on_vkDestroyImageView(&h.pool, h.device, v, nullptr);
    }
}

// Attachments of a render pass with an emulated format take the decompressed formats.
TEST_F(VkEmulatedImagesTest, RenderPassAttachmentsTakeTheOutputFormats) {
    // ETC2 emulation stays on while ASTC's is turned off, yet the ASTC attachment is still
    // expected to become RGBA8. The replacement is thus not decided attachment by attachment from
    // the flag of its own format family.
    h.records().deviceInfo.at(h.hostDevice).emulateTextureAstc = false;
    std::vector<VkFormat> formats;
    InPlaceOverrides swap(h.vk);
    swap.o.override<&VulkanDispatch::vkCreateRenderPass>(
        [&](VkDevice d, const VkRenderPassCreateInfo* i, const VkAllocationCallbacks* a,
            VkRenderPass* o) {
            // The formats are read during the call, since the attachment array the driver sees may
            // be a temporary one built by the handler.
            for (uint32_t k = 0; k < i->attachmentCount; ++k) {
                formats.push_back(i->pAttachments[k].format);
            }
            return swap.o.underlying().vkCreateRenderPass(d, i, a, o);
        });
    swap.apply();
    VkAttachmentDescription attachments[3]{};
    // Two compressed formats and a plain one. The plain one has to come through as it is, and the
    // sRGB one must keep its encoding: ETC2 sRGB becomes RGBA8 sRGB, not UNORM.
    const VkFormat guest[3] = {VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, VK_FORMAT_ASTC_4x4_UNORM_BLOCK,
                               VK_FORMAT_B8G8R8A8_UNORM};
    for (int k = 0; k < 3; ++k) {
        attachments[k].format = guest[k];
        attachments[k].samples = VK_SAMPLE_COUNT_1_BIT;
        attachments[k].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    VkAttachmentReference refs[3] = {{0, VK_IMAGE_LAYOUT_GENERAL},
                                     {1, VK_IMAGE_LAYOUT_GENERAL},
                                     {2, VK_IMAGE_LAYOUT_GENERAL}};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 3;
    subpass.pColorAttachments = refs;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 3;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkCreateRenderPass(&h.pool, h.device, &info, nullptr, &pass));
    EXPECT_EQ((std::vector<VkFormat>{VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM,
                                     VK_FORMAT_B8G8R8A8_UNORM}),
              formats);
    h.state->on_vkDestroyRenderPass(&h.pool, h.device, zandle_vk::try_unbox_VkRenderPass(pass),
                                    nullptr);
}

// With CPU decoding an upload is decoded from the buffer's memory only when the whole buffer
// lies inside that memory; each upload gets its own staging buffer in the command buffer.
TEST_F(VkEmulatedImagesTest, CpuDecodingReadsOnlyInsideTheBuffersMemory) {
    // The flag goes on before the image is created, so that the image is made while the device
    // decodes on the CPU. It is put back on each way out below.
    Impl::DeviceInfo& device = h.records().deviceInfo.at(h.hostDevice);
    device.useAstcCpuDecompression = true;
    const VkImage image = createImage(imageInfo(VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 16, 16, 1));
    ASSERT_NE(VK_NULL_HANDLE, image);
    images.push_back(image);
    bindNewMemory(image);
    if (!cmpOf(image).canDecompressOnCpu()) {
        device.useAstcCpuDecompression = false;
        GTEST_SKIP() << "no CPU decoder on this host";
    }
    // 16x16 texels in 4x4 blocks are 4 * 4 blocks of 16 bytes, 256 bytes, and the buffer holds
    // exactly that.
    const VkDeviceSize bytes = 4 * 4 * 16;
    HostBuffer upload = h.hostBuffer(bytes);
    ASSERT_NE(VK_NULL_HANDLE, upload.buffer);
    // Decoding on the CPU reads the blocks through the memory's host address, so the record of the
    // buffer's memory has to hold the address and the size. The size set here is the bound the
    // second upload is tested against.
    auto& memory = h.records().memoryInfo[upload.memory];
    memory.device = h.hostDevice;
    memory.hostAddress = upload.mapped;
    memory.size = bytes;
    memset(upload.mapped, 0, bytes);
    const VkBufferImageCopy region = bufferRegion(0, {16, 16, 1});
    Impl::CommandBufferInfo& record = h.records().commandBufferInfo.at(h.host(cb));
    ASSERT_EQ(VK_SUCCESS, h.begin(cb));
    barrier({imageBarrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)});
    h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, upload.buffer, image,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region,
                                       h.context);
    // The decoded texels need a buffer to be copied from. It belongs to the command buffer's
    // record, as the copy runs only after submission, long after the handler has returned.
    EXPECT_EQ(1u, record.astcStagingBuffers.size());
    // The same buffer said to sit past the end of its memory.
    h.records().bufferInfo.at(upload.buffer).memoryOffset = bytes / 2;
    h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, upload.buffer, image,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region,
                                       h.context);
    // The buffer now claims to start at byte 128 of a 256-byte memory and would end at 384. The
    // copy must not read from there, so no second staging buffer appears and the count is still 1.
    EXPECT_EQ(1u, record.astcStagingBuffers.size());
    // The offset is restored and the memory record removed before the buffer and its memory are
    // destroyed, so no record keeps a host address that is no longer mapped.
    h.records().bufferInfo.at(upload.buffer).memoryOffset = 0;
    h.records().memoryInfo.erase(upload.memory);
    device.useAstcCpuDecompression = false;
    h.destroy(upload);
}

// An ETC2 RGB image has no alpha: sampled through its view with a transparent-black border, a
// read outside the image gives alpha one.
// A compute pipeline that reads a view through a combined image sampler into a host buffer; the
// sampler and the descriptors are made through the handlers, as the guest makes them.
struct ViewReader {
    // Held by reference, so the harness has to outlive the reader. The tests create the reader
    // inside their body, while the harness is a member of the fixture.
    CommandHarness& h;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    // Unboxed, like the other handles. It is not released by itself: destroying the descriptor
    // pool frees the sets allocated from it.
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    HostBuffer result;
    // Size of the push constants in bytes; 0 means the shader takes none, and then dispatch()
    // ignores its pointer.
    uint32_t pushBytes = 0;

    explicit ViewReader(CommandHarness& harness) : h(harness) {}
    // The destructor releases the handles, so a copy would release them a second time.
    ViewReader(const ViewReader&) = delete;
    ViewReader& operator=(const ViewReader&) = delete;
    // Each handle is tested first, so a reader whose make() stopped halfway releases what it had
    // made. Objects made through the handlers are destroyed through them, which keeps the decoder
    // state's records in step; the pipeline, its layout and the module were made on the host
    // directly and go the same way. The GPU must have finished with them.
    ~ViewReader() {
        if (pipeline) h.vk->vkDestroyPipeline(h.hostDevice, pipeline, nullptr);
        if (pipelineLayout) h.vk->vkDestroyPipelineLayout(h.hostDevice, pipelineLayout, nullptr);
        if (module) h.vk->vkDestroyShaderModule(h.hostDevice, module, nullptr);
        if (descriptorPool) {
            h.state->on_vkDestroyDescriptorPool(&h.pool, h.device, descriptorPool, nullptr);
        }
        if (setLayout) h.state->on_vkDestroyDescriptorSetLayout(&h.pool, h.device, setLayout, nullptr);
        if (sampler) h.state->on_vkDestroySampler(&h.pool, h.device, sampler, nullptr);
        if (result.buffer) h.destroy(result);
    }

    // False, with a failure, when an object cannot be made.
    bool make(const uint32_t* code, size_t codeBytes, uint32_t push, VkImageView view,
              const VkSamplerCreateInfo& samplerInfo, VkDeviceSize resultBytes) {
        // Every handle is stored in its member as soon as it exists, so the destructor takes care
        // of it when a later step returns false. A second call on the same reader would overwrite
        // the handles and lose the first ones.
        pushBytes = push;
        VkSampler boxedSampler = VK_NULL_HANDLE;
        if (h.state->on_vkCreateSampler(&h.pool, h.device, &samplerInfo, nullptr, &boxedSampler) !=
            VK_SUCCESS) {
            ADD_FAILURE() << "no sampler";
            return false;
        }
        sampler = zandle_vk::try_unbox_VkSampler(boxedSampler);
        // The shaders must follow this layout: the view with its sampler at binding 0 and the
        // result buffer at binding 1. The descriptor writes further down take their types from
        // this array, so the two cannot drift apart.
        const VkDescriptorSetLayoutBinding bindings[] = {
            {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
        VkDescriptorSetLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        layoutInfo.bindingCount = 2;
        layoutInfo.pBindings = bindings;
        VkDescriptorSetLayout boxedLayout = VK_NULL_HANDLE;
        if (h.state->on_vkCreateDescriptorSetLayout(&h.pool, h.device, &layoutInfo, nullptr,
                                                    &boxedLayout) != VK_SUCCESS) {
            ADD_FAILURE() << "no set layout";
            return false;
        }
        setLayout = zandle_vk::try_unbox_VkDescriptorSetLayout(boxedLayout);
        const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                              {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 2;
        poolInfo.pPoolSizes = sizes;
        VkDescriptorPool boxedPool = VK_NULL_HANDLE;
        if (h.state->on_vkCreateDescriptorPool(&h.pool, h.device, &poolInfo, nullptr, &boxedPool) !=
            VK_SUCCESS) {
            ADD_FAILURE() << "no descriptor pool";
            return false;
        }
        descriptorPool = zandle_vk::try_unbox_VkDescriptorPool(boxedPool);
        VkDescriptorSetAllocateInfo allocateInfo{};
        allocateInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocateInfo.descriptorPool = descriptorPool;
        allocateInfo.descriptorSetCount = 1;
        allocateInfo.pSetLayouts = &setLayout;
        if (h.state->on_vkAllocateDescriptorSets(&h.pool, h.device, &allocateInfo, &set) !=
            VK_SUCCESS) {
            ADD_FAILURE() << "no descriptor set";
            return false;
        }
        // The handler has put a boxed handle into `set`; from here on the member holds the unboxed
        // one, which the writes and the bind need.
        set = zandle_vk::try_unbox_VkDescriptorSet(set);

        result = h.hostBuffer(resultBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        if (!result.buffer) {
            ADD_FAILURE() << "no result buffer";
            return false;
        }
        // Starting from zero means a non-zero value found later was written by the shader.
        memset(result.mapped, 0, resultBytes);
        // The layout is a promise about the moment the dispatch runs. The callers must therefore
        // record a barrier into the shader-read layout before dispatching.
        const VkDescriptorImageInfo imageDescriptor{sampler, view,
                                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        const VkDescriptorBufferInfo bufferDescriptor{result.buffer, 0, resultBytes};
        VkWriteDescriptorSet writes[2]{};
        for (uint32_t i = 0; i < 2; ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = bindings[i].descriptorType;
        }
        writes[0].pImageInfo = &imageDescriptor;
        writes[1].pBufferInfo = &bufferDescriptor;
        // This one call hands the decoder state the sampler and the view together, as a combined
        // descriptor. That makes it the point where an adjustment depending on both, such as the
        // border's alpha, can be applied.
        h.state->on_vkUpdateDescriptorSets(&h.pool, h.device, 2, writes, 0, nullptr);

        VkShaderModuleCreateInfo moduleInfo{};
        moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        moduleInfo.codeSize = codeBytes;
        moduleInfo.pCode = code;
        const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push};
        VkPipelineLayoutCreateInfo pipelineLayoutInfo{};
        pipelineLayoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pipelineLayoutInfo.setLayoutCount = 1;
        pipelineLayoutInfo.pSetLayouts = &setLayout;
        // Vulkan does not allow a push-constant range of size 0, so a shader without push
        // constants gets a count of 0 and the range is then ignored.
        pipelineLayoutInfo.pushConstantRangeCount = push ? 1 : 0;
        pipelineLayoutInfo.pPushConstantRanges = &range;
        // The condition stops at the first failure, so the layout is not attempted without a
        // module. Both members start as null, which the destructor tests for.
        if (h.vk->vkCreateShaderModule(h.hostDevice, &moduleInfo, nullptr, &module) != VK_SUCCESS ||
            h.vk->vkCreatePipelineLayout(h.hostDevice, &pipelineLayoutInfo, nullptr,
                                         &pipelineLayout) != VK_SUCCESS) {
            ADD_FAILURE() << "no pipeline layout";
            return false;
        }
        VkComputePipelineCreateInfo pipelineInfo{};
        pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipelineInfo.stage.module = module;
        pipelineInfo.stage.pName = "main";
        pipelineInfo.layout = pipelineLayout;
        if (h.vk->vkCreateComputePipelines(h.hostDevice, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr,
                                           &pipeline) != VK_SUCCESS) {
            ADD_FAILURE() << "no pipeline";
            return false;
        }
        return true;
    }
    // Binds through the handlers; `push` holds pushBytes for each dispatch.
    void bind(VkCommandBuffer cb) {
        // The handlers want the command buffer boxed but the pipeline, layout and set unboxed. The
        // binding lasts for the recording, so one call can serve several dispatches.
        h.state->on_vkCmdBindPipeline(&h.pool, cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        h.state->on_vkCmdBindDescriptorSets(&h.pool, cb, VK_PIPELINE_BIND_POINT_COMPUTE,
                                            pipelineLayout, 0, 1, &set, 0, nullptr);
    }
    void dispatch(VkCommandBuffer cb, const void* push, uint32_t x, uint32_t y, uint32_t z) {
        // Push constants are recorded before each dispatch, so consecutive dispatches can each
        // have their own values. `push` may be null when pushBytes is 0. Both commands go to the
        // host directly and hence need the command buffer's host handle.
        if (pushBytes) {
            h.vk->vkCmdPushConstants(h.host(cb), pipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                     pushBytes, push);
        }
        h.vk->vkCmdDispatch(h.host(cb), x, y, z);
    }
};

// A view from level 0 and layer 0 made through the handler, as the guest would. Returns the
// unboxed view, or null after a recorded failure, so callers test it before use. The caller
// destroys it through the handler while the image still exists.
VkImageView createGuestView(CommandHarness& h, VkImage image, VkFormat format,
                            VkImageViewType type, uint32_t levels, uint32_t layers) {
    VkImageViewCreateInfo v{};
    v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    v.image = image;
    v.viewType = type;
    v.format = format;
    v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, layers};
    VkImageView boxed = VK_NULL_HANDLE;
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkCreateImageView(&h.pool, h.device, &v, nullptr, &boxed));
    return zandle_vk::try_unbox_VkImageView(boxed);
}

TEST_F(VkEmulatedImagesTest, Etc2RgbViewsReadOpaqueBorders) {
    // Nothing is uploaded. The image's texels do not matter, as the shader reads outside the
    // image, where the sampler's border colour answers.
    const VkImage image = createImage(imageInfo(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 8, 8, 1));
    ASSERT_NE(VK_NULL_HANDLE, image);
    images.push_back(image);
    bindNewMemory(image);
    const VkImageView view = createGuestView(h, image, VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK,
                                             VK_IMAGE_VIEW_TYPE_2D, 1, 1);
    ASSERT_NE(VK_NULL_HANDLE, view);
    VkSamplerCreateInfo samplerInfo{};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // All three axes clamp to the border. Transparent black has alpha 0, so without the emulation
    // the shader would read 0 in all four channels.
    samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    samplerInfo.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    {
        // The inner scope ends the reader, and with it the descriptor set that refers to the view,
        // before the view is destroyed below.
        ViewReader reader(h);
        // No push constants, and 16 bytes of result for one colour of four floats.
        ASSERT_TRUE(reader.make(EmulatedBorderAlpha_comp, sizeof(EmulatedBorderAlpha_comp), 0,
                                view, samplerInfo, 16));
        ASSERT_EQ(VK_SUCCESS, h.begin(cb));
        barrier({imageBarrier(image, VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)},
                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        reader.bind(cb);
        reader.dispatch(cb, nullptr, 1, 1, 1);
        ASSERT_EQ(VK_SUCCESS, h.end(cb));
        ASSERT_EQ(VK_SUCCESS, h.submitAndWait({cb}));
        float colour[4];
        memcpy(colour, reader.result.mapped, sizeof(colour));
        EXPECT_EQ(0.f, colour[0]);
        // The border asked for alpha 0 and the result buffer was cleared to 0. Reading 1 therefore
        // shows both that the shader ran and that alpha was forced to one, while the colour stays
        // black.
        EXPECT_EQ(1.f, colour[3]);
    }
    h.state->on_vkDestroyImageView(&h.pool, h.device, view, nullptr);
}

// ---- Decoding at barriers: these need the device's decompression pipelines.

class VkEmulatedDecodeTest : public VkEmulatedImagesTest {
protected:
    // Skips the test while the device has no pipeline for the format.
    bool havePipeline(VkFormat format) {
        // A device may have no manager at all, so the pointer is tested before it is asked. The
        // question is about 2D images; the 3D test asks for its own variant.
        auto* manager = h.records().deviceInfo.at(h.hostDevice).decompPipelineManager.get();
        return manager && manager->get(format, VK_IMAGE_TYPE_2D);
    }
    // What the driver was asked to do, in call order: the group counts of each dispatch, the
    // number of image barriers in each barrier call, how many descriptor pools were made, and the
    // pipelines and sets bound. The order lets a test tell a decode's bind from the restore that
    // follows it.
    struct Counts {
        std::vector<std::array<uint32_t, 3>> dispatches;
        std::vector<size_t> barrierSizes;
        int pools = 0;
        std::vector<VkPipeline> pipelines;
        std::vector<VkDescriptorSet> sets;
    };
    // The overrides keep `c` and `swap` by reference, so both must live as long as commands are
    // recorded. With `binds` false the two bind calls are left alone for the caller to override in
    // its own way.
    void count(InPlaceOverrides& swap, Counts* c, bool binds = true) {
        swap.o.override<&VulkanDispatch::vkCmdDispatch>(
            [&swap, c](VkCommandBuffer b, uint32_t x, uint32_t y, uint32_t z) {
                c->dispatches.push_back({x, y, z});
                swap.o.underlying().vkCmdDispatch(b, x, y, z);
            });
        swap.o.override<&VulkanDispatch::vkCmdPipelineBarrier>(
            [&swap, c](VkCommandBuffer b, VkPipelineStageFlags s, VkPipelineStageFlags d,
                       VkDependencyFlags f, uint32_t mn, const VkMemoryBarrier* m, uint32_t bn,
                       const VkBufferMemoryBarrier* bb, uint32_t in,
                       const VkImageMemoryBarrier* i) {
                c->barrierSizes.push_back(in);
                swap.o.underlying().vkCmdPipelineBarrier(b, s, d, f, mn, m, bn, bb, in, i);
            });
        swap.o.override<&VulkanDispatch::vkCreateDescriptorPool>(
            [&swap, c](VkDevice d, const VkDescriptorPoolCreateInfo* i,
                       const VkAllocationCallbacks* a, VkDescriptorPool* o) {
                ++c->pools;
                return swap.o.underlying().vkCreateDescriptorPool(d, i, a, o);
            });
        // Applied here without the bind overrides. A caller that registers more of them has to
        // apply again.
        if (!binds) return swap.apply();
        swap.o.override<&VulkanDispatch::vkCmdBindPipeline>(
            [&swap, c](VkCommandBuffer b, VkPipelineBindPoint p, VkPipeline pipeline) {
                c->pipelines.push_back(pipeline);
                swap.o.underlying().vkCmdBindPipeline(b, p, pipeline);
            });
        swap.o.override<&VulkanDispatch::vkCmdBindDescriptorSets>(
            [&swap, c](VkCommandBuffer b, VkPipelineBindPoint p, VkPipelineLayout l,
                       uint32_t first, uint32_t n, const VkDescriptorSet* s, uint32_t dn,
                       const uint32_t* d) {
                c->sets.insert(c->sets.end(), s, s + n);
                swap.o.underlying().vkCmdBindDescriptorSets(b, p, l, first, n, s, dn, d);
            });
        swap.apply();
    }
};

// Level 0 of 100x60 decodes in 8x8 groups of blocks (ETC2) or texels (ASTC 8x8), between a
// barrier into the compute stage and one out of it; two decoding barriers make one pool.
TEST_F(VkEmulatedDecodeTest, DecodingDispatchesPerLevelAndReusesItsResources) {
    // Group counts round up, so the last group may run partly outside the level. 100x60 in ETC2 is
    // 25x15 blocks and, at 8x8 blocks a group, 4x2 groups. ASTC 8x8 counts texels: 12.5 by 7.5
    // becomes 13x8 groups.
    struct Case {
        VkFormat format;
        std::array<uint32_t, 3> groups;
    } cases[] = {
        {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, {4, 2, 1}},
        {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, {13, 8, 1}},
    };
    for (const Case& c : cases) {
        if (!havePipeline(c.format)) GTEST_SKIP() << "no decompression pipeline yet";
        const VkImage image = createImage(imageInfo(c.format, 100, 60, 2));
        ASSERT_NE(VK_NULL_HANDLE, image);
        images.push_back(image);
        bindNewMemory(image);
        // Fresh counters and overrides for each format, so the expected numbers are those of one
        // image.
        Counts counts;
        InPlaceOverrides swap(h.vk);
        count(swap, &counts);
        ASSERT_EQ(VK_SUCCESS, h.begin(cb));
        // The range is level 0 of an image with two levels, so each barrier gives one dispatch.
        // The second comes from the transfer layout again, as after another upload, and must
        // decode again.
        for (int twice = 0; twice < 2; ++twice) {
            barrier({imageBarrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 1)});
        }
        // (The end may add the rendering monitor's own barrier.)
        const std::vector<size_t> barrierSizes = counts.barrierSizes;
        ASSERT_EQ(VK_SUCCESS, h.end(cb));
        ASSERT_EQ(2u, counts.dispatches.size());
        EXPECT_EQ(c.groups, counts.dispatches[0]);
        // Each decode: in and out of the compute stage over the level's mip image and the output.
        EXPECT_EQ((std::vector<size_t>{2, 2, 2, 2}), barrierSizes);
        // The descriptors made for the first decode serve the second one. A pool per barrier would
        // grow with every upload a guest makes.
        EXPECT_EQ(1, counts.pools);
    }
}

// After a decode the guest's compute pipeline and sets are bound again.
TEST_F(VkEmulatedDecodeTest, TheGuestsComputeStateIsRestored) {
    if (!havePipeline(VK_FORMAT_EAC_R11_UNORM_BLOCK)) GTEST_SKIP() << "no decompression pipeline";
    const VkImage image = createImage(imageInfo(VK_FORMAT_EAC_R11_UNORM_BLOCK, 32, 32, 1));
    ASSERT_NE(VK_NULL_HANDLE, image);
    images.push_back(image);
    bindNewMemory(image);
    Counts counts;
    InPlaceOverrides swap(h.vk);
    // The bind calls are not counted by count() here, because this test has to keep the handles
    // set below from reaching the driver.
    count(swap, &counts, false);
    ASSERT_EQ(VK_SUCCESS, h.begin(cb));
    Impl::CommandBufferInfo& record = h.records().commandBufferInfo.at(h.host(cb));
    // Stand-ins for what the guest bound: only the handles are compared.
    const auto guestPipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x1000));
    // These go straight into the record the decoder state consults after a decode, as if the guest
    // had bound a compute pipeline and one set before the barrier.
    record.boundComputePipeline = guestPipeline;
    record.boundComputeSets = {reinterpret_cast<VkDescriptorSet>(uintptr_t(0x2000))};
    // The guest's handles are not the host's here, so the restore calls are counted, not run.
    swap.o.override<&VulkanDispatch::vkCmdBindPipeline>(
        [&](VkCommandBuffer b, VkPipelineBindPoint p, VkPipeline pipeline) {
            // The call is noted whatever the pipeline is, but handed on only for the decode's own.
            // The driver would dereference the other handle.
            counts.pipelines.push_back(pipeline);
            if (pipeline != guestPipeline) swap.o.underlying().vkCmdBindPipeline(b, p, pipeline);
        });
    swap.o.override<&VulkanDispatch::vkCmdBindDescriptorSets>(
        [&](VkCommandBuffer b, VkPipelineBindPoint p, VkPipelineLayout l, uint32_t first,
            uint32_t n, const VkDescriptorSet* s, uint32_t dn, const uint32_t* d) {
            counts.sets.insert(counts.sets.end(), s, s + n);
            // Told apart by the first set: the decode's own sets reach the driver, the one placed
            // in the record does not.
            if (s[0] != record.boundComputeSets[0]) {
                swap.o.underlying().vkCmdBindDescriptorSets(b, p, l, first, n, s, dn, d);
            }
        });
    // Needed again, since count() applied its overrides before these two were registered.
    swap.apply();
    barrier({imageBarrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)});
    // Two binds of each kind: first the decode's own, then the guest's. The guest's handles at
    // index 1 show that the restore comes after the decode, so a later guest dispatch runs with
    // the state it set up.
    ASSERT_EQ(2u, counts.pipelines.size());
    EXPECT_EQ(guestPipeline, counts.pipelines[1]);
    ASSERT_EQ(2u, counts.sets.size());
    EXPECT_EQ(record.boundComputeSets[0], counts.sets[1]);
    // The record must not keep handles that stand for no real object, since anything later that
    // binds them would pass them to the driver.
    record.boundComputePipeline = VK_NULL_HANDLE;
    record.boundComputeSets.clear();
}

// A view the decode cannot make fails its set-up: nothing is dispatched through a null
// descriptor, the layouts still change, and the next decoding barrier tries again.
TEST_F(VkEmulatedDecodeTest, AFailedViewDecodesNothing) {
    if (!havePipeline(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK)) GTEST_SKIP() << "no pipeline";
    const VkImage image = createImage(imageInfo(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 32, 32, 2));
    ASSERT_NE(VK_NULL_HANDLE, image);
    images.push_back(image);
    bindNewMemory(image);
    Counts counts;
    InPlaceOverrides swap(h.vk);
    // Two levels of an image need several views, so the third creation falls in the middle of the
    // set-up, after some views exist.
    count(swap, &counts);
    int views = 0;
    swap.o.override<&VulkanDispatch::vkCreateImageView>(
        [&](VkDevice d, const VkImageViewCreateInfo* i, const VkAllocationCallbacks* a,
            VkImageView* o) {
            // The counter goes on, so only the third creation fails. The second barrier below then
            // meets a driver that works again.
            if (++views == 3) return VK_ERROR_OUT_OF_HOST_MEMORY;
            return swap.o.underlying().vkCreateImageView(d, i, a, o);
        });
    swap.apply();
    ASSERT_EQ(VK_SUCCESS, h.begin(cb));
    barrier({imageBarrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 2)});
    // Neither level is decoded, not just the one whose view failed. The barrier call still has its
    // three entries, two mip images and the output image, so the layouts the guest relies on later
    // are right.
    EXPECT_TRUE(counts.dispatches.empty());
    EXPECT_EQ((std::vector<size_t>{3}), counts.barrierSizes);
    // The resources must stay marked as not ready. Otherwise the next barrier would skip the
    // set-up and dispatch with descriptors that were never written.
    EXPECT_FALSE(cmpOf(image).decompResourcesReady);
    barrier({imageBarrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 2)});
    // The retry decodes both levels, one dispatch each.
    EXPECT_EQ(2u, counts.dispatches.size());
}

class VkEmulatedTexelTest : public VkEmulatedDecodeTest {
protected:
    // Uploads `blocks` (level by level, layer by layer within a level, slices within a layer)
    // through the handlers into a new image, decodes it at the barrier into a sampled layout and
    // reads the output image back as the host holds it, in the same order; texelBytes per texel.
    std::vector<uint8_t> decodeThroughHandlers(const VkImageCreateInfo& info,
                                               const std::vector<uint8_t>& blocks,
                                               uint32_t texelBytes) {
        // Returns an empty vector when something could not be made, which callers check before
        // comparing. On success the image stays last in `images`, with its output image in the
        // transfer-source layout; the view test goes on from exactly that state.
        const VkImage image = createImage(info);
        EXPECT_NE(VK_NULL_HANDLE, image);
        if (!image) return {};
        images.push_back(image);
        bindNewMemory(image);
        const CompressedImageInfo& cmp = cmpOf(image);
        // The mip format has one texel per block, so its size gives the block's: 16 bytes for the
        // 128-bit format and 8 for the 64-bit ones.
        const uint32_t blockBytes =
            CompressedImageInfo::getCompressedMipmapsFormat(info.format) == VK_FORMAT_R32G32B32A32_UINT ? 16 : 8;
        std::vector<VkBufferImageCopy> uploads, reads;
        // Two running offsets, because the same level takes different room on each side. For 8x8
        // ETC2 RGB with two levels and two layers, level 1 starts at byte 64 of the blocks and at
        // byte 512 of the texels.
        VkDeviceSize blockOffset = 0, texelOffset = 0;
        for (uint32_t level = 0; level < info.mipLevels; ++level) {
            const VkExtent3D texels = cmp.mipmapExtent(level);
            const VkExtent3D blocksOf = cmp.compressedMipmapExtent(level);
            // One region struct serves both directions. The extent is in texels either way, and
            // only the buffer offset differs between blocks going in and decoded texels coming
            // out.
            VkBufferImageCopy r = bufferRegion(level, texels, {0, 0, 0}, blockOffset);
            r.imageSubresource.layerCount = info.arrayLayers;
            uploads.push_back(r);
            r.bufferOffset = texelOffset;
            reads.push_back(r);
            blockOffset += VkDeviceSize(blocksOf.width) * blocksOf.height * blocksOf.depth *
                           info.arrayLayers * blockBytes;
            texelOffset += VkDeviceSize(texels.width) * texels.height * texels.depth *
                           info.arrayLayers * texelBytes;
        }
        // The caller's blocks must fill the computed size exactly. The copy below uses the
        // vector's size while the buffer was made from the computed one.
        EXPECT_EQ(blockOffset, blocks.size());
        HostBuffer upload = h.hostBuffer(blockOffset);
        HostBuffer readBack = h.hostBuffer(texelOffset);
        if (!upload.buffer || !readBack.buffer) return {};
        memcpy(upload.mapped, blocks.data(), blocks.size());
        // Covers every level and layer, where imageBarrier() alone would stop at layer 0.
        auto whole = [&](VkImageLayout from, VkImageLayout to) {
            VkImageMemoryBarrier b = imageBarrier(image, from, to, 0, info.mipLevels);
            b.subresourceRange.layerCount = info.arrayLayers;
            return b;
        };
        EXPECT_EQ(VK_SUCCESS, h.begin(cb));
        barrier({whole(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)},
                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, upload.buffer, image,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                           static_cast<uint32_t>(uploads.size()), uploads.data(),
                                           h.context);
        // The barrier under test: it leads from the transfer layout into a sampled one, and that
        // is where the handler decodes.
        barrier({whole(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)},
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        // The output image read back by the host itself.
        VkImageMemoryBarrier toSource = whole(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // The output image was written by the decoding shader, not by a transfer, so the helper's
        // default source access would not cover that write.
        toSource.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT;
        toSource.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        h.vk->vkCmdPipelineBarrier(h.host(cb), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                   VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                   &toSource);
        // A copy through the handler would be sent to the mip images and return the blocks.
        // Recorded on the host, the same handle gives the decoded texels.
        h.vk->vkCmdCopyImageToBuffer(h.host(cb), image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     readBack.buffer, static_cast<uint32_t>(reads.size()),
                                     reads.data());
        EXPECT_EQ(VK_SUCCESS, h.end(cb));
        EXPECT_EQ(VK_SUCCESS, h.submitAndWait({cb}));
        const auto* got = static_cast<const uint8_t*>(readBack.mapped);
        // Copied out before the buffers are destroyed, as the mapping ends with them.
        std::vector<uint8_t> out(got, got + texelOffset);
        h.destroy(upload);
        h.destroy(readBack);
        return out;
    }
    // A fixed generator, so a failure can be repeated. The seed is advanced through the pointer,
    // and the next call continues the sequence and yields other bytes. Bits 16 to 23 are taken
    // because the low bits of such a generator repeat after a few steps. The multiplication wraps
    // at 32 bits by design.
    static std::vector<uint8_t> randomBytes(size_t n, uint32_t* seed) {
        std::vector<uint8_t> out(n);
        for (uint8_t& b : out) {
            *seed = *seed * 1103515245 + 12345;
            b = static_cast<uint8_t>(*seed >> 16);
        }
        return out;
    }
};

// Known blocks of every ETC2/EAC format uploaded into two levels and two layers decode, at the
// barrier into a sampled layout, to the CPU decoder's texels.
TEST_F(VkEmulatedTexelTest, Etc2AndEacImagesDecodeToTheCpuDecodersTexels) {
    // `code` picks the CPU decoder's routine, blockBytes the step through the compressed data and
    // texelBytes the step through the output image. The sRGB rows share their code with the UNORM
    // ones: a raw copy of the output converts nothing, so the stored bytes are equal.
    struct Format {
        VkFormat format;
        EtcDecoderFormat code;
        uint32_t blockBytes, texelBytes;
    } formats[] = {
        {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, EtcRGB8, 8, 4},
        {VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, EtcRGB8, 8, 4},
        {VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK, EtcRGB8A1, 8, 4},
        {VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK, EtcRGB8A1, 8, 4},
        {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, EtcRGBA8, 16, 4},
        {VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK, EtcRGBA8, 16, 4},
        {VK_FORMAT_EAC_R11_UNORM_BLOCK, EtcR11, 8, 2},
        {VK_FORMAT_EAC_R11_SNORM_BLOCK, EtcSignedR11, 8, 2},
        {VK_FORMAT_EAC_R11G11_UNORM_BLOCK, EtcRG11, 16, 4},
        {VK_FORMAT_EAC_R11G11_SNORM_BLOCK, EtcSignedRG11, 16, 4},
    };
    constexpr uint32_t kSize = 8, kLayers = 2;
    uint32_t seed = 12345;
    for (const Format& f : formats) {
        if (!havePipeline(f.format)) GTEST_SKIP() << "no decompression pipeline yet";
        // Level 0 is 2x2 blocks, level 1 one block, per layer.
        const std::vector<uint8_t> blocks = randomBytes(5 * kLayers * f.blockBytes, &seed);
        const std::vector<uint8_t> got = decodeThroughHandlers(
            imageInfo(f.format, kSize, kSize, 2, kLayers), blocks, f.texelBytes);
        ASSERT_FALSE(got.empty());
        // The CPU decoder's pixel is not the output image's texel: RGB8 has no alpha byte, and EAC
        // channels are 32-bit floats. The two positions are therefore stepped separately below.
        const uint32_t pixel = static_cast<uint32_t>(etcPixelSize(f.code));
        size_t blockAt = 0, texelAt = 0;
        for (uint32_t level = 0; level < 2; ++level) {
            const uint32_t size = kSize >> level;
            // No rounding needed, as 8 and 4 are both multiples of the block's 4.
            const uint32_t blockCount = (size / 4) * (size / 4);
            for (uint32_t layer = 0; layer < kLayers; ++layer) {
                std::vector<uint8_t> expect(size * size * pixel);
                // One layer of one level is decoded on its own. blockAt then moves on by that
                // layer's blocks, which follows the order of the upload: layers within a level,
                // levels one after another.
                decodeEtc2Image(blocks.data() + blockAt, f.code, expect.data(), size, size,
                                size * pixel);
                blockAt += blockCount * f.blockBytes;
                for (uint32_t p = 0; p < size * size; ++p, texelAt += f.texelBytes) {
                    const uint8_t* e = expect.data() + p * pixel;
                    const uint8_t* texel = got.data() + texelAt;
                    SCOPED_TRACE(testing::Message() << f.format << " level " << level << " layer "
                                                    << layer << " texel " << p);
                    // Three bytes come from the decoder, and the fourth is the alpha the GPU
                    // decode has to fill in, fully opaque.
                    if (f.code == EtcRGB8) {
                        ASSERT_EQ(0, memcmp(e, texel, 3));
                        ASSERT_EQ(255, texel[3]);
                    } else if (f.code == EtcRGBA8 || f.code == EtcRGB8A1) {
                        ASSERT_EQ(0, memcmp(e, texel, 4));
                    } else {
                        // Channels of 16 bits against the decoder's floats, to the last unit.
                        const bool isSigned = f.code == EtcSignedR11 || f.code == EtcSignedRG11;
                        // One channel for R11 and two for RG11, at 2 bytes each in the output
                        // image.
                        for (uint32_t c = 0; c < f.texelBytes / 2; ++c) {
                            float v;
                            memcpy(&v, e + 4 * c, 4);
                            int16_t s16;
                            uint16_t u16;
                            memcpy(&s16, texel + 2 * c, 2);
                            memcpy(&u16, texel + 2 * c, 2);
                            // The float is scaled to the 16-bit range and rounded. Near a half the
                            // two decoders may round apart: 0.5 in an unsigned channel is 32767.5,
                            // rounded here to 32768, where a shader may store 32767. Hence a
                            // difference of 1 is accepted.
                            const long want = std::lround(v * (isSigned ? 32767.f : 65535.f));
                            const long have = isSigned ? s16 : u16;
                            ASSERT_LE(std::labs(want - have), 1) << "channel " << c;
                        }
                    }
                }
            }
        }
    }
}

// The decoded image read through the guest's view in its own format by a compute shader gives
// the CPU decoder's values as floats: sRGB views convert to linear, EAC channels are the
// decoder's within the 16-bit output's step, and channels a format lacks read 0 (alpha 1).
TEST_F(VkEmulatedTexelTest, GuestViewsReadTheCpuDecodersValues) {
    // `srgb` marks the formats whose view converts to linear when read. Unlike the raw read-back,
    // this test sees a difference between the sRGB and UNORM rows.
    struct Format {
        VkFormat format;
        EtcDecoderFormat code;
        uint32_t blockBytes;
        bool srgb;
    } formats[] = {
        {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, EtcRGB8, 8, false},
        {VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, EtcRGB8, 8, true},
        {VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK, EtcRGB8A1, 8, false},
        {VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK, EtcRGB8A1, 8, true},
        {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, EtcRGBA8, 16, false},
        {VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK, EtcRGBA8, 16, true},
        {VK_FORMAT_EAC_R11_UNORM_BLOCK, EtcR11, 8, false},
        {VK_FORMAT_EAC_R11_SNORM_BLOCK, EtcSignedR11, 8, false},
        {VK_FORMAT_EAC_R11G11_UNORM_BLOCK, EtcRG11, 16, false},
        {VK_FORMAT_EAC_R11G11_SNORM_BLOCK, EtcSignedRG11, 16, false},
    };
    constexpr uint32_t kSize = 8, kLevels = 2, kLayers = 2;
    // 64 texels of level 0 and 16 of level 1, times two layers, make 160 results of four floats
    // each.
    constexpr uint32_t kTexels = (kSize * kSize + (kSize / 2) * (kSize / 2)) * kLayers;
    // The standard sRGB curve: a straight line near black and a power above it. A stored 0.5 reads
    // as about 0.214. Alpha is not passed through it.
    auto toLinear = [](float c) {
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    };
    uint32_t seed = 777;
    for (const Format& f : formats) {
        if (!havePipeline(f.format)) GTEST_SKIP() << "no decompression pipeline yet";
        const std::vector<uint8_t> blocks = randomBytes(5 * kLayers * f.blockBytes, &seed);
        // Output bytes per texel: a 16-bit channel for R11, and 4 bytes for all the others,
        // whether two 16-bit channels or RGBA8.
        const uint32_t outputBytes = f.code == EtcR11 || f.code == EtcSignedR11 ? 2 : 4;
        // Called for the decoded image it leaves behind; of the bytes it returns, only their
        // presence matters here.
        ASSERT_FALSE(decodeThroughHandlers(imageInfo(f.format, kSize, kSize, kLevels, kLayers),
                                           blocks, outputBytes)
                         .empty());
        const VkImage image = images.back();
        // An array view over both levels and layers in the compressed format itself, so the
        // handler has to put the output format in its place.
        const VkImageView view = createGuestView(h, image, f.format,
                                                 VK_IMAGE_VIEW_TYPE_2D_ARRAY, kLevels, kLayers);
        ASSERT_NE(VK_NULL_HANDLE, view);
        VkSamplerCreateInfo samplerInfo{};
        samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        // The struct starts zeroed, and a maximum of 0 would hold sampled reads to level 0.
        samplerInfo.maxLod = VK_LOD_CLAMP_NONE;
        ViewReader reader(h);
        ASSERT_TRUE(reader.make(EmulatedViewFetch_comp, sizeof(EmulatedViewFetch_comp),
                                4 * sizeof(int32_t), view, samplerInfo, kTexels * 16));
        // decodeThroughHandlers left the output image a transfer source.
        VkImageMemoryBarrier toSampled =
            imageBarrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, kLevels);
        toSampled.subresourceRange.layerCount = kLayers;
        toSampled.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        ASSERT_EQ(VK_SUCCESS, h.begin(cb));
        // Recorded on the host, because decodeThroughHandlers() moved the output image to its
        // layout there too. The source layout must be the one the image is really in, or its
        // contents could be lost.
        h.vk->vkCmdPipelineBarrier(h.host(cb), VK_PIPELINE_STAGE_TRANSFER_BIT,
                                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0,
                                   nullptr, 1, &toSampled);
        reader.bind(cb);
        // Index of the level's first result. Level 0 fills 0 to 127 (8 * 8 * 2) and level 1 starts
        // at 128, the same order in which the comparison walks through them.
        int32_t base = 0;
        for (uint32_t level = 0; level < kLevels; ++level) {
            const int32_t size = static_cast<int32_t>(kSize >> level);
            const int32_t push[] = {static_cast<int32_t>(level), size, size, base};
            // One group per texel in each direction and per layer, with the level's size and base
            // sent along as push constants.
            reader.dispatch(cb, push, size, size, kLayers);
            base += size * size * static_cast<int32_t>(kLayers);
        }
        ASSERT_EQ(VK_SUCCESS, h.end(cb));
        ASSERT_EQ(VK_SUCCESS, h.submitAndWait({cb}));
        const auto* got = static_cast<const float*>(reader.result.mapped);

        const uint32_t pixel = static_cast<uint32_t>(etcPixelSize(f.code));
        const bool eac = f.code == EtcR11 || f.code == EtcSignedR11 || f.code == EtcRG11 ||
                         f.code == EtcSignedRG11;
        const bool isSigned = f.code == EtcSignedR11 || f.code == EtcSignedRG11;
        // For EAC the pixel size is divided by the size of a float, which gives 1 or 2 channels.
        // Otherwise there is one byte per channel, so 3 or 4.
        const uint32_t channels = eac ? pixel / 4 : pixel;
        // Two steps of the 16-bit output, about 0.00003 unsigned and 0.00006 signed, leave room
        // for rounding in the decode. The 8-bit formats are stored exactly and need slack only for
        // float arithmetic.
        const float step = eac ? 2.f / (isSigned ? 32767.f : 65535.f) : 1e-4f;
        size_t blockAt = 0, texelAt = 0;
        for (uint32_t level = 0; level < kLevels; ++level) {
            const uint32_t size = kSize >> level;
            for (uint32_t layer = 0; layer < kLayers; ++layer) {
                std::vector<uint8_t> expect(size * size * pixel);
                decodeEtc2Image(blocks.data() + blockAt, f.code, expect.data(), size, size,
                                size * pixel);
                blockAt += (size / 4) * (size / 4) * f.blockBytes;
                for (uint32_t p = 0; p < size * size; ++p, ++texelAt) {
                    SCOPED_TRACE(testing::Message() << f.format << " level " << level << " layer "
                                                    << layer << " texel " << p);
                    const uint8_t* e = expect.data() + p * pixel;
                    const float* texel = got + 4 * texelAt;
                    // Channels the format lacks keep these values: an R11 view must read (r, 0, 0,
                    // 1) and an RGB one alpha 1. The loop below overwrites just the channels the
                    // decoder delivered.
                    float want[4] = {0.f, 0.f, 0.f, 1.f};
                    for (uint32_t c = 0; c < channels && c < 4; ++c) {
                        if (eac) {
                            memcpy(&want[c], e + 4 * c, 4);
                        } else {
                            want[c] = e[c] / 255.f;
                            if (f.srgb && c < 3) want[c] = toLinear(want[c]);
                        }
                    }
                    // Converting sRGB in the sampler is allowed to be approximate, so those
                    // colours get a whole 8-bit step. Alpha is linear even in sRGB formats and is
                    // held to the tight bound, except for EAC, where the format's step applies to
                    // all four channels.
                    const float tolerance = f.srgb ? 1.f / 255 : step;
                    for (uint32_t c = 0; c < 4; ++c) {
                        ASSERT_NEAR(want[c], texel[c], c < 3 || eac ? tolerance : 1e-4f)
                            << "channel " << c;
                    }
                }
            }
        }
        h.state->on_vkDestroyImageView(&h.pool, h.device, view, nullptr);
    }
}

// ASTC blocks of several sizes, on two layers, decode on the GPU to the CPU decoder's texels.
TEST_F(VkEmulatedTexelTest, AstcImagesDecodeToTheCpuDecodersTexels) {
    AstcCpuDecompressor& cpu = AstcCpuDecompressor::get();
    if (!cpu.available()) GTEST_SKIP() << "no CPU decoder to compare with";
    const VkFormat formats[] = {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_6x6_UNORM_BLOCK,
                                VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_ASTC_10x5_UNORM_BLOCK,
                                VK_FORMAT_ASTC_12x12_UNORM_BLOCK};
    // 30x20 is an exact multiple of the 10x5 block alone. For the other sizes the right or bottom
    // blocks are partial, so the decode must drop the texels beyond the image's edge.
    constexpr uint32_t kWidth = 30, kHeight = 20, kLayers = 2;
    for (VkFormat format : formats) {
        if (!havePipeline(format)) GTEST_SKIP() << "no decompression pipeline yet";
        const VkExtent2D block = CompressedImageInfo::blockSize(format);
        std::vector<uint8_t> blocks;
        std::vector<std::vector<uint8_t>> layers;
        for (uint32_t layer = 0; layer < kLayers; ++layer) {
            std::vector<uint8_t> rgba(kWidth * kHeight * 4);
            for (size_t i = 0; i < rgba.size(); ++i) {
                // The multiplier depends on the layer, so the two layers differ and an exchange of
                // them would be noticed.
                rgba[i] = static_cast<uint8_t>(i * (layer + 3) + (i / 4) * 7);
            }
            // The blocks are kept per layer for the CPU decoder and also joined in layer order, as
            // decodeThroughHandlers() expects them within a level.
            layers.push_back(nimbrel::test::astcCompress(rgba, kWidth, kHeight, block.width,
                                                         block.height));
            ASSERT_FALSE(layers.back().empty());
            blocks.insert(blocks.end(), layers.back().begin(), layers.back().end());
        }
        const std::vector<uint8_t> got =
            decodeThroughHandlers(imageInfo(format, kWidth, kHeight, 1, kLayers), blocks, 4);
        ASSERT_EQ(kWidth * kHeight * 4 * kLayers, got.size());
        for (uint32_t layer = 0; layer < kLayers; ++layer) {
            std::vector<uint8_t> expect(kWidth * kHeight * 4);
            // The reference is the decoded blocks, not the picture they were made from: ASTC is
            // lossy, and the test is about the two decoders agreeing. A result of 0 means success.
            ASSERT_EQ(0, cpu.decompress(kWidth, kHeight, block.width, block.height,
                                        layers[layer].data(), layers[layer].size(), expect.data()));
            EXPECT_EQ(0, memcmp(expect.data(), got.data() + layer * expect.size(), expect.size()))
                << format << " layer " << layer;
        }
    }
}

// A 3D image decodes every slice through its own variant.
TEST_F(VkEmulatedTexelTest, ThreeDimensionalImagesDecodeEverySlice) {
    const VkFormat format = VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK;
    auto* manager = h.records().deviceInfo.at(h.hostDevice).decompPipelineManager.get();
    // The 3D variant is a separate pipeline, so the 2D check of havePipeline() would not tell
    // whether this test can run.
    if (!manager || !manager->get(format, VK_IMAGE_TYPE_3D)) {
        GTEST_SKIP() << "no decompression pipeline yet";
    }
    VkImageCreateInfo info = imageInfo(format, 8, 8, 1);
    info.imageType = VK_IMAGE_TYPE_3D;
    // Two slices in a single layer. ETC2 blocks are flat, so each slice has its own 2x2 blocks, 64
    // bytes, and the upload is 128 bytes in all.
    info.extent.depth = 2;
    uint32_t seed = 99;
    const std::vector<uint8_t> blocks = randomBytes(2 * 2 * 2 * 16, &seed);
    const std::vector<uint8_t> got = decodeThroughHandlers(info, blocks, 4);
    ASSERT_EQ(8u * 8 * 2 * 4, got.size());
    for (uint32_t slice = 0; slice < 2; ++slice) {
        std::vector<uint8_t> expect(8 * 8 * 4);
        // Slice 1's blocks start at byte 64, and its texels follow slice 0's 256 bytes in the
        // read-back. A decode of the first slice alone would leave the second comparison to fail.
        decodeEtc2Image(blocks.data() + slice * 4 * 16, EtcRGBA8, expect.data(), 8, 8, 8 * 4);
        EXPECT_EQ(0, memcmp(expect.data(), got.data() + slice * expect.size(), expect.size()))
            << "slice " << slice;
    }
}

// ---- ASTC decoded on the CPU at each upload, on a device made in the emulation's CPU mode.

class VkEmulatedCpuTest : public VkEmulatedTexelTest {
protected:
    // The mode is changed before the base class makes the device, because the device takes its CPU
    // decoding setting when it is made. The base then records that setting and switches it off, so
    // it is checked here and switched on again for the tests.
    void SetUp() override {
        if (!AstcCpuDecompressor::get().available()) GTEST_SKIP() << "no CPU ASTC decoding here";
        if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
        savedMode = h.emulation->astcLdrEmulationMode;
        h.emulation->astcLdrEmulationMode = 1;  // Cpu
        VkEmulatedTexelTest::SetUp();
        // A skip inside the base's SetUp returns from that function alone. Without this test the
        // code would go on to a device that may not exist.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(cpuDecodingAtCreate);
        h.records().deviceInfo.at(h.hostDevice).useAstcCpuDecompression = true;
    }
    // The base destroys its images first, while the mode is still the one they were made in. The
    // mode is then put back so it does not carry over to later users of the emulation; a negative
    // savedMode means it was not changed. This also runs when SetUp skipped.
    void TearDown() override {
        VkEmulatedTexelTest::TearDown();
        if (h.emulation && savedMode >= 0) h.emulation->astcLdrEmulationMode = savedMode;
    }
    int32_t savedMode = -1;
};

// Two levels of two layers uploaded by two command buffers land decoded in the output image,
// each command buffer holding its own staging buffer until its next begin; an upload from a
// buffer said to lie past its memory is not decoded.
TEST_F(VkEmulatedCpuTest, UploadsInTwoCommandsDecodeEveryLevelAndLayer) {
    // 40x24 texels are 5x3 blocks, and level 1's 20x12 are 3x2 with partial ones. With two layers
    // that makes 480 and 192 bytes of blocks, and 7680 and 1920 bytes of texels.
    const VkFormat format = VK_FORMAT_ASTC_8x8_UNORM_BLOCK;
    constexpr uint32_t kWidth = 40, kHeight = 24, kLevels = 2, kLayers = 2;
    const VkImage image = createImage(imageInfo(format, kWidth, kHeight, kLevels, kLayers));
    ASSERT_NE(VK_NULL_HANDLE, image);
    images.push_back(image);
    bindNewMemory(image);
    ASSERT_TRUE(cmpOf(image).canDecompressOnCpu());
    AstcCpuDecompressor& cpu = AstcCpuDecompressor::get();

    // Blocks and the CPU decoder's texels, level by level and layer by layer within a level.
    std::vector<uint8_t> blocks, expect;
    std::vector<VkBufferImageCopy> uploads, reads;
    for (uint32_t level = 0; level < kLevels; ++level) {
        const uint32_t w = kWidth >> level, hgt = kHeight >> level;
        // The vectors' sizes at this point are where the level will start, since its data is
        // appended below. Level 1 thus uploads from byte 480 and is read back to byte 7680.
        VkBufferImageCopy r = bufferRegion(level, {w, hgt, 1}, {0, 0, 0}, blocks.size());
        r.imageSubresource.layerCount = kLayers;
        uploads.push_back(r);
        r.bufferOffset = expect.size();
        reads.push_back(r);
        for (uint32_t layer = 0; layer < kLayers; ++layer) {
            std::vector<uint8_t> rgba(size_t{w} * hgt * 4);
            for (size_t i = 0; i < rgba.size(); ++i) {
                // The multiplier is 3, 4, 5 and 6 for the four level and layer pairs, so any two
                // of them swapped would be seen.
                rgba[i] = static_cast<uint8_t>(i * (layer + 2 * level + 3) + (i / 4) * 5);
            }
            const std::vector<uint8_t> layerBlocks = nimbrel::test::astcCompress(rgba, w, hgt, 8, 8);
            ASSERT_FALSE(layerBlocks.empty());
            std::vector<uint8_t> texels(rgba.size());
            // The expected texels come from decoding the blocks again, because ASTC does not give
            // back the picture that was encoded.
            ASSERT_EQ(0, cpu.decompress(w, hgt, 8, 8, layerBlocks.data(), layerBlocks.size(),
                                        texels.data()));
            blocks.insert(blocks.end(), layerBlocks.begin(), layerBlocks.end());
            expect.insert(expect.end(), texels.begin(), texels.end());
        }
    }
    HostBuffer upload = h.hostBuffer(blocks.size());
    HostBuffer readBack = h.hostBuffer(expect.size());
    ASSERT_NE(VK_NULL_HANDLE, upload.buffer);
    ASSERT_NE(VK_NULL_HANDLE, readBack.buffer);
    memcpy(upload.mapped, blocks.data(), blocks.size());
    memset(readBack.mapped, 0, expect.size());
    // The upload is decoded from this mapped address when the copy is recorded, so the blocks must
    // already be in the buffer by then, as they are here. The size is the exact size of the
    // buffer, which the last part of the test then shortens.
    auto& memory = h.records().memoryInfo[upload.memory];
    memory.device = h.hostDevice;
    memory.hostAddress = upload.mapped;
    memory.size = blocks.size();

    auto whole = [&](VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier b = imageBarrier(image, from, to, 0, kLevels);
        b.subresourceRange.layerCount = kLayers;
        return b;
    };
    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    auto cbs = h.allocate(commandPool, 1);
    ASSERT_EQ(1u, cbs.size());
    const VkCommandBuffer second = cbs[0];
    Impl::CommandBufferInfo& first = h.records().commandBufferInfo.at(h.host(cb));
    Impl::CommandBufferInfo& next = h.records().commandBufferInfo.at(h.host(second));

    ASSERT_EQ(VK_SUCCESS, h.begin(cb));
    barrier({whole(VK_IMAGE_LAYOUT_UNDEFINED, dst)}, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    // The first command buffer takes level 0 alone; level 1 goes into the second. The image stays
    // in the transfer layout between them, so no barrier is needed in between.
    h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, upload.buffer, image, dst, 1, &uploads[0],
                                       h.context);
    ASSERT_EQ(VK_SUCCESS, h.end(cb));
    ASSERT_EQ(VK_SUCCESS, h.begin(second));
    h.state->on_vkCmdCopyBufferToImage(&h.pool, second, upload.buffer, image, dst, 1,
                                       &uploads[1], h.context);
    // Called directly because barrier() records into the fixture's own command buffer. The
    // temporary array lives until the end of the full expression, so its data is valid for the
    // whole call.
    h.state->on_vkCmdPipelineBarrier(&h.pool, second, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                                     nullptr, 1,
                                     std::array{whole(dst, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)}
                                         .data());
    // The output image read back by the host itself.
    VkImageMemoryBarrier toSource =
        whole(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The barrier before this one already made the transfer's writes visible to shader reads, so
    // this one continues from there and makes the image available to the read-back.
    toSource.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
    toSource.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    h.vk->vkCmdPipelineBarrier(h.host(second), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                               &toSource);
    h.vk->vkCmdCopyImageToBuffer(h.host(second), image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 readBack.buffer, kLevels, reads.data());
    ASSERT_EQ(VK_SUCCESS, h.end(second));
    // One staging buffer per command buffer, not a shared one: both are still to be submitted, and
    // an upload recorded later must not overwrite the texels an earlier one will copy.
    EXPECT_EQ(1u, first.astcStagingBuffers.size());
    EXPECT_EQ(1u, next.astcStagingBuffers.size());
    // The order matters. The first command buffer takes the image out of the undefined layout and
    // fills level 0, and the second reads everything back.
    ASSERT_EQ(VK_SUCCESS, h.submitAndWait({cb, second}));
    const auto* got = static_cast<const uint8_t*>(readBack.mapped);
    // Compared four bytes at a time, so a failure names the first texel that differs.
    for (size_t i = 0; i < expect.size(); i += 4) {
        ASSERT_EQ(0, memcmp(expect.data() + i, got + i, 4)) << "texel byte " << i;
    }

    // The next begin lets the staging buffer go; a buffer past its memory's end is not read.
    ASSERT_EQ(VK_SUCCESS, h.begin(cb));
    EXPECT_TRUE(first.astcStagingBuffers.empty());
    // One byte less than the buffer needs. The region itself covers just the first 480 of its 672
    // bytes and would still fit, so the missing staging buffer shows that the whole buffer has to
    // lie inside the memory.
    memory.size = blocks.size() - 1;
    h.state->on_vkCmdCopyBufferToImage(&h.pool, cb, upload.buffer, image, dst, 1, &uploads[0],
                                       h.context);
    EXPECT_TRUE(first.astcStagingBuffers.empty());
    ASSERT_EQ(VK_SUCCESS, h.end(cb));
    // The record goes before the memory it describes, so it does not outlive the mapped address it
    // holds.
    h.records().memoryInfo.erase(upload.memory);
    h.destroy(upload);
    h.destroy(readBack);
}

}  // namespace
