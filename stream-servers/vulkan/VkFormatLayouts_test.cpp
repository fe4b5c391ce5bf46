// The staging layout of whole images: packed sizes against a table written out by hand, the
// planes of the multi-planar formats, and the formats the table does not hold.

#include "stream-servers/vulkan/VkFormatLayouts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

VkDeviceSize sizeOf(uint32_t format, uint32_t width, uint32_t height) {
    VkDeviceSize size = 0;
    EXPECT_TRUE(getFormatTransferInfo(VkFormat(format), width, height, &size, nullptr)) << format;
    return size;
}

// Bytes per texel of every single-plane format, by value, as the format compatibility classes
// give them.
TEST(VkFormatLayouts, SinglePlaneFormatsUseTheirTexelBlockSize) {
    const std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>>> table = {
        {1, {{1, 1}, {9, 15}, {127, 127}}},
        {2, {{2, 8}, {16, 22}, {70, 76}, {124, 124}, {1000156007, 1000156007},
             {1000156017, 1000156017}}},
        {3, {{23, 36}, {128, 128}}},
        {4, {{37, 69}, {77, 83}, {98, 100}, {122, 123}, {125, 126}, {129, 129},
             {1000156008, 1000156008}, {1000156018, 1000156018}}},
        {5, {{130, 130}}},
        {6, {{84, 90}}},
        {8, {{91, 97}, {101, 103}, {110, 112}, {1000156009, 1000156009},
             {1000156019, 1000156019}}},
        {12, {{104, 106}}},
        {16, {{107, 109}, {113, 115}}},
        {24, {{116, 118}}},
        {32, {{119, 121}}},
    };
    int formats = 0;
    for (const auto& [bytes, ranges] : table) {
        for (const auto& [first, last] : ranges) {
            for (uint32_t format = first; format <= last; ++format, ++formats) {
                std::vector<VkBufferImageCopy> regions;
                VkDeviceSize size = 0;
                ASSERT_TRUE(getFormatTransferInfo(VkFormat(format), 10, 10, &size, &regions))
                    << format;
                EXPECT_EQ(size, 100u * bytes) << format;
                ASSERT_EQ(regions.size(), 1u);
                EXPECT_EQ(regions[0].imageSubresource.aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);
                EXPECT_EQ(regions[0].bufferRowLength, 10u);
                EXPECT_EQ(regions[0].imageExtent.width, 10u);
                EXPECT_EQ(regions[0].imageExtent.height, 10u);
            }
        }
    }
    EXPECT_EQ(formats, 136);
}

struct Plane {
    VkDeviceSize offset;
    uint32_t rowLength, width, height, aspect;
};

TEST(VkFormatLayouts, MultiPlanarFormatsPackTheirPlanesFromTheAlignedWidth) {
    struct Case {
        VkFormat format;
        uint32_t width, height;
        VkDeviceSize size;
        std::vector<Plane> planes;
    };
    const std::vector<Case> cases = {
        {VK_FORMAT_R8G8B8A8_UNORM, 64, 32, 8192, {{0, 64, 64, 32, 0x1}}},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 64, 32, 3072,
         {{0, 64, 64, 32, 0x10}, {2048, 32, 32, 16, 0x20}}},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 64, 33, 3136,
         {{0, 64, 64, 33, 0x10}, {2112, 32, 32, 16, 0x20}}},
        {VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, 96, 2, 288,
         {{0, 96, 96, 2, 0x10}, {192, 48, 48, 1, 0x20}, {240, 48, 48, 1, 0x40}}},
        {VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16, 64, 32, 6144,
         {{0, 64, 64, 32, 0x10}, {4096, 32, 32, 16, 0x20}}},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 3, 3, 45, {{0, 3, 3, 3, 0x1}}},
        // Rows keep the aligned width, while the copy's extent stays inside the image.
        {VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, 100, 50, 9600,
         {{0, 128, 100, 50, 0x10}, {6400, 64, 50, 25, 0x20}, {8000, 64, 50, 25, 0x40}}},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 63, 32, 3072,
         {{0, 64, 63, 32, 0x10}, {2048, 32, 31, 16, 0x20}}},
        {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 0, 0, 0, {{0, 0, 0, 0, 0x10}, {0, 0, 0, 0, 0x20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        VkBufferImageCopy earlier{};
        earlier.bufferOffset = 77;
        std::vector<VkBufferImageCopy> regions = {earlier};
        VkDeviceSize size = 0;
        ASSERT_TRUE(getFormatTransferInfo(c.format, c.width, c.height, &size, &regions));
        EXPECT_EQ(size, c.size);
        ASSERT_EQ(regions.size(), c.planes.size() + 1);
        EXPECT_EQ(regions[0].bufferOffset, 77u);  // appended after what the list held
        for (size_t i = 0; i < c.planes.size(); ++i) {
            const VkBufferImageCopy& r = regions[i + 1];
            EXPECT_EQ(r.bufferOffset, c.planes[i].offset) << i;
            EXPECT_EQ(r.bufferRowLength, c.planes[i].rowLength) << i;
            EXPECT_EQ(r.bufferImageHeight, 0u);
            EXPECT_EQ(r.imageExtent.width, c.planes[i].width) << i;
            EXPECT_EQ(r.imageExtent.height, c.planes[i].height) << i;
            EXPECT_EQ(r.imageExtent.depth, 1u);
            EXPECT_EQ(r.imageSubresource.aspectMask, c.planes[i].aspect) << i;
            EXPECT_EQ(r.imageSubresource.layerCount, 1u);
        }
    }
}

TEST(VkFormatLayouts, FormatsOutsideTheTableAreRefusedWithTheirName) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {VK_FORMAT_G8_B8R8_2PLANE_422_UNORM, "VK_FORMAT_G8_B8R8_2PLANE_422_UNORM"},
        {VK_FORMAT_G8B8G8R8_422_UNORM, "VK_FORMAT_G8B8G8R8_422_UNORM"},
        {VK_FORMAT_BC1_RGB_UNORM_BLOCK, "VK_FORMAT_BC1_RGB_UNORM_BLOCK"},
        {VK_FORMAT_A4R4G4B4_UNORM_PACK16_EXT, "VK_FORMAT_A4R4G4B4_UNORM_PACK16"},
        {VK_FORMAT_UNDEFINED, "VK_FORMAT_UNDEFINED"},
        {0x7654321, "Unhandled VkFormat"},
    };
    for (const auto& [format, name] : cases) {
        VkDeviceSize size = 1234;
        std::vector<VkBufferImageCopy> regions(2);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(getFormatTransferInfo(VkFormat(format), 16, 16, &size, &regions));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Unhandled format: " + name), std::string::npos) << log;
        EXPECT_EQ(size, 1234u);
        EXPECT_EQ(regions.size(), 2u);
    }
}

TEST(VkFormatLayouts, SizesAreSixtyFourBit) {
    EXPECT_EQ(sizeOf(VK_FORMAT_R64G64B64A64_SFLOAT, 65536, 65536), 65536ull * 65536 * 32);
}

}  // namespace
