// The colour-buffer image table: the probe on lavapipe, the GL format map and the create info.
#include "stream-servers/vulkan/VkImageSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "stream-servers/vulkan/VkEmulation.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::test::LavapipeDevice;
using nimbrel::test::VulkanDispatchOverrides;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Each search starts one character after the last match, so overlapping matches would count: "aa"
// is found twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(VkImageSupportTableTest, EntriesInNestingOrder) {
    const auto table = makeImageSupportTable();
    ASSERT_EQ(table.size(), 170u);
    // The usage bits in table order: colour attachment, input attachment, sampled, transfer
    // source, transfer destination. Written as numbers, they check the table without repeating its
    // own constants.
    const VkImageUsageFlags usages[] = {0x10, 0x80, 0x4, 0x1, 0x2};
    for (size_t i = 0; i < table.size(); ++i) {
        // i / 5 numbers the blocks of five usages, and even blocks are linear. Entry 7 is in block
        // 1, so it is optimal, and 7 % 5 = 2 makes it the sampled usage.
        EXPECT_EQ(table[i].tiling, (i / 5) % 2 ? VK_IMAGE_TILING_OPTIMAL : VK_IMAGE_TILING_LINEAR)
            << i;
        EXPECT_EQ(table[i].usageFlags, usages[i % 5]) << i;
        EXPECT_EQ(table[i].type, VK_IMAGE_TYPE_2D);
        EXPECT_FALSE(table[i].supported || table[i].supportsExternalMemory ||
                     table[i].requiresDedicatedAllocation);
    }
    // A format fills ten entries, so 0 opens the first row, 20 the third, and 169 closes the
    // seventeenth.
    EXPECT_EQ(table[0].format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(table[0].createFlags, 0x108u);
    EXPECT_EQ(table[20].format, VK_FORMAT_R5G6B5_UNORM_PACK16);
    EXPECT_EQ(table[20].createFlags, 0u);
    EXPECT_EQ(table[169].format, VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16);
}

// Gives the probe tests a real driver to ask. The assertions in SetUp are fatal, and googletest
// then skips the test body, so the tests use both pointers without checking them.
class VkImageSupportProbeTest : public testing::Test {
protected:
    void SetUp() override {
        mLavapipe = LavapipeDevice::get();
        ASSERT_NE(mLavapipe, nullptr);
        mProps2 = mLavapipe->instanceTable.vkGetPhysicalDeviceImageFormatProperties2;
        ASSERT_NE(mProps2, nullptr);
    }
    // The table's rows (1-based) of which some entry satisfies `has`.
    template <class Has>
    static std::set<int> rowsWith(const std::vector<ImageSupportInfo>& table, Has has) {
        std::set<int> rows;
        for (size_t i = 0; i < table.size(); ++i) {
            // Ten entries make a row, so entry 25 belongs to row 25 / 10 + 1 = 3. The set keeps
            // one number however many of the ten match.
            if (has(table[i])) rows.insert(static_cast<int>(i / 10) + 1);
        }
        return rows;
    }

    LavapipeDevice* mLavapipe = nullptr;
    PFN_vkGetPhysicalDeviceImageFormatProperties2 mProps2 = nullptr;
};

TEST_F(VkImageSupportProbeTest, LavapipeExportsTheFormatsItSupports) {
    const auto table =
        probeImageSupportInfo(mLavapipe->instanceTable, mLavapipe->physicalDevice, mProps2, true);
    ASSERT_EQ(table.size(), 170u);
    // Left out are rows 2 and 5, the unpacked three-channel formats, and rows 11 to 17, the ETC2,
    // ASTC and multi-planar ones. The same set is expected for plain support and for external
    // memory.
    const std::set<int> exportable = {1, 3, 4, 6, 7, 8, 9, 10};
    EXPECT_EQ(rowsWith(table, [](auto& e) { return e.supported; }), exportable);
    EXPECT_EQ(rowsWith(table, [](auto& e) { return e.supportsExternalMemory; }), exportable);
    const ImageSupportInfo& rgba = table[5];  // R8G8B8A8, optimal, colour attachment
    ASSERT_TRUE(rgba.supported);
    // The table was returned by value, so this also shows that the entries kept their addresses: a
    // pointer into an older copy would differ.
    EXPECT_EQ(rgba.imageFormatProps2.pNext, &rgba.extFormatProps);
    EXPECT_NE(rgba.formatProps2.formatProperties.optimalTilingFeatures, 0u);
    EXPECT_GE(rgba.imageFormatProps2.imageFormatProperties.maxExtent.width, 4096u);
    EXPECT_TRUE(rgba.extFormatProps.externalMemoryProperties.compatibleHandleTypes &
                VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT);
}

// A device without external memory refuses every query that names a handle type; the probe
// then asks without one and still finds the formats.
TEST_F(VkImageSupportProbeTest, DeviceWithoutExternalMemoryStillSupportsFormats) {
    // The replacement must convert to a plain function pointer, so its lambda cannot capture
    // anything; a static can be used without capture. It is assigned on its own line because a
    // static's initializer would run only once if the test were repeated in one process.
    static PFN_vkGetPhysicalDeviceImageFormatProperties2 driver;
    driver = mProps2;
    auto refusingExternal = [](VkPhysicalDevice device,
                               const VkPhysicalDeviceImageFormatInfo2* info,
                               VkImageFormatProperties2* props) -> VkResult {
        // Any chained struct is refused, so formats come out supported only if the probe really
        // leaves pNext null.
        if (info->pNext) return VK_ERROR_FORMAT_NOT_SUPPORTED;
        return driver(device, info, props);
    };
    const auto table = probeImageSupportInfo(mLavapipe->instanceTable, mLavapipe->physicalDevice,
                                             refusingExternal, false);
    EXPECT_EQ(rowsWith(table, [](auto& e) { return e.supported; }),
              (std::set<int>{1, 3, 4, 6, 7, 8, 9, 10}));
    // No external query was made, so pNext must be null as well as the flag false.
    EXPECT_TRUE(rowsWith(table, [](auto& e) {
                    return e.supportsExternalMemory || e.imageFormatProps2.pNext;
                }).empty());
}

// Without the "2" query the 1.0 query answers, and nothing is exportable.
TEST_F(VkImageSupportProbeTest, WithoutExternalCapabilitiesTheOldQueryAnswers) {
    // The device flag is true on purpose: the null query alone must choose the 1.0 route and keep
    // external memory off.
    const auto table = probeImageSupportInfo(mLavapipe->instanceTable, mLavapipe->physicalDevice,
                                             nullptr, true);
    EXPECT_EQ(rowsWith(table, [](auto& e) { return e.supported; }),
              (std::set<int>{1, 3, 4, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(rowsWith(table, [](auto& e) { return e.supportsExternalMemory; }).empty());
}

TEST_F(VkImageSupportProbeTest, OtherQueryFailuresArePrintedAndLeaveTheEntryUnsupported) {
    auto failing = [](VkPhysicalDevice, const VkPhysicalDeviceImageFormatInfo2*,
                      VkImageFormatProperties2*) { return VK_ERROR_OUT_OF_HOST_MEMORY; };
    // Entry 3 is R8G8B8A8, linear, with the fourth usage, transfer source. That gives the numbers
    // in the expected lines: format 0x25, usage 0x1, flags 0x108.
    ImageSupportInfo entry = makeImageSupportTable()[3];
    CaptureStderr();
    getImageFormatExternalMemorySupportInfo(mLavapipe->instanceTable, mLavapipe->physicalDevice,
                                            failing, true, &entry);
    // The whole output is compared, so a second line or a changed word fails the test. This line
    // carries no result code, whereas the 1.0 route's line below gives -1, the value of
    // VK_ERROR_OUT_OF_HOST_MEMORY.
    EXPECT_EQ(GetCapturedStderr(),
              "getImageFormatExternalMemorySupportInfo: vkGetPhysicalDeviceImageFormatProperties2KHR "
              "query failed for format 0x25 type 0x1 usage 0x1 flags 0x108\n");
    EXPECT_FALSE(entry.supported || entry.supportsExternalMemory);

    VulkanDispatchOverrides overrides(mLavapipe->instanceTable);
    // The null query passed below sends the same entry down the 1.0 route, and this makes that
    // route's query fail.
    overrides.fail<&zandle_vk::VulkanDispatch::vkGetPhysicalDeviceImageFormatProperties>(
        VK_ERROR_OUT_OF_HOST_MEMORY);
    CaptureStderr();
    getImageFormatExternalMemorySupportInfo(*overrides.table(), mLavapipe->physicalDevice,
                                            nullptr, true, &entry);
    EXPECT_EQ(GetCapturedStderr(),
              "getImageFormatExternalMemorySupportInfo: vkGetPhysicalDeviceImageFormatProperties "
              "query failed with -1 for format 0x25 type 0x1 usage 0x1 flags 0x108\n");
    EXPECT_FALSE(entry.supported);
}

TEST(VkGlFormatMapTest, GlFormatsMapToVkFormats) {
    // Holds every case label of the switch, so a new label needs a new pair here.
    const std::pair<uint32_t, VkFormat> cases[] = {
        {0x1907, VK_FORMAT_R8G8B8_UNORM},        {0x8051, VK_FORMAT_R8G8B8_UNORM},
        {0x1908, VK_FORMAT_R8G8B8A8_UNORM},      {0x8058, VK_FORMAT_R8G8B8A8_UNORM},
        {0x1909, VK_FORMAT_R8_UNORM},            {0x8229, VK_FORMAT_R8_UNORM},
        {0x8056, VK_FORMAT_R4G4B4A4_UNORM_PACK16}, {0x8057, VK_FORMAT_R5G5B5A1_UNORM_PACK16},
        {0x8059, VK_FORMAT_A2R10G10B10_UNORM_PACK32},
        {0x8DF6, VK_FORMAT_A2R10G10B10_UNORM_PACK32},
        {0x6AF9, VK_FORMAT_A2B10G10R10_UNORM_PACK32}, {0x80E1, VK_FORMAT_B8G8R8A8_UNORM},
        {0x93A1, VK_FORMAT_B8G8R8A8_UNORM},      {0x822A, VK_FORMAT_R16_UNORM},
        {0x822B, VK_FORMAT_R8G8_UNORM},          {0x881A, VK_FORMAT_R16G16B16A16_SFLOAT},
        {0x881B, VK_FORMAT_R16G16B16_SFLOAT},    {0x8D62, VK_FORMAT_R5G6B5_UNORM_PACK16},
    };
    CaptureStderr();
    for (const auto& [gl, vk] : cases) EXPECT_EQ(glFormatToVkFormat(gl), vk) << std::hex << gl;
    // The silence matters for GL_RGBA and GL_RGBA8: the fallback returns the same format as their
    // own case, and only the missing log line tells the two apart.
    EXPECT_EQ(GetCapturedStderr(), "");
}

// Unknown formats come from guests: the line is rate-limited.
TEST(VkGlFormatMapTest, UnknownFormatFallsBackWithALimitedLine) {
    CaptureStderr();
    // The limiter lives as long as the process, so this line appears only if earlier unknown
    // formats have not used up the current window. 0x8052 is 32850 in decimal, as expected below.
    EXPECT_EQ(glFormatToVkFormat(0x8052), VK_FORMAT_R8G8B8A8_UNORM);  // GL_RGB10
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("Unhandled format 32850, falling back to VK_FORMAT_R8G8B8A8_UNORM"));
    CaptureStderr();
    // The values run from 0x10000 to 0x103E7, above the highest case label, 0x93A1, so each call
    // falls back. They all differ, which shows that the limit is not counted per format.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(glFormatToVkFormat(0x10000 + i), VK_FORMAT_R8G8B8A8_UNORM);
    // An upper bound rather than an exact count, because the call before the loop has already
    // taken a line from the same limiter.
    EXPECT_LE(countOf(GetCapturedStderr(), "Unhandled format"), 10u);
}

// A hand-filled table: one format with the given features, supported in optimal tiling only.
std::vector<ImageSupportInfo> tableWith(VkFormat format, VkFormatFeatureFlags optimal,
                                        VkFormatFeatureFlags linear) {
    std::vector<ImageSupportInfo> table = makeImageSupportTable();
    for (ImageSupportInfo& entry : table) {
        if (entry.format != format) continue;
        // Both feature sets go into all ten entries of the format, but only the five optimal ones
        // become supported. A request for linear tiling is thus answered from an optimal entry.
        // Entries of other formats stay blank and unsupported.
        entry.supported = entry.tiling == VK_IMAGE_TILING_OPTIMAL;
        entry.formatProps2.formatProperties.optimalTilingFeatures = optimal;
        entry.formatProps2.formatProperties.linearTilingFeatures = linear;
    }
    return table;
}

TEST(VkColorBufferCreateInfoTest, UsageComesFromTheTilingsFeatures) {
    // The usages are sums of single bits. A colour attachment gives 0x10 + 0x80 = 0x90, and the
    // last case adds sampled 0x4, transfer source 0x1 and transfer destination 0x2 to reach 0x97.
    struct Case {
        VkFormatFeatureFlags features;
        VkImageUsageFlags usage;
    } cases[] = {
        {VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, 0x90},
        {VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, 0x4},
        {VK_FORMAT_FEATURE_BLIT_SRC_BIT, 0x1},
        {VK_FORMAT_FEATURE_TRANSFER_SRC_BIT, 0x1},
        {VK_FORMAT_FEATURE_TRANSFER_DST_BIT, 0x2},
        {VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
             VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT,
         0x97},
    };
    for (const Case& c : cases) {
        // The linear features are 0, so reading the wrong tiling's set would give a null info.
        const auto table = tableWith(VK_FORMAT_B8G8R8A8_UNORM, c.features, 0);
        const auto info = makeColorBufferVkImageCreateInfo(
            table, 4096, VK_FORMAT_B8G8R8A8_UNORM, 64, 32, VK_IMAGE_TILING_OPTIMAL);
        ASSERT_NE(info, nullptr) << std::hex << c.features;
        EXPECT_EQ(info->usage, c.usage) << std::hex << c.features;
    }

    // The reverse of the cases above: only the linear set has a feature. The request succeeds
    // although the linear entries are marked unsupported, because support is judged by format and
    // usage by the features of the tiling asked for.
    const auto table = tableWith(VK_FORMAT_B8G8R8A8_UNORM, 0, VK_FORMAT_FEATURE_TRANSFER_DST_BIT);
    const auto info = makeColorBufferVkImageCreateInfo(table, 4096, VK_FORMAT_B8G8R8A8_UNORM, 64,
                                                       32, VK_IMAGE_TILING_LINEAR);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->sType, VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    EXPECT_EQ(info->pNext, nullptr);
    // The create flags come from the format's row in the table, not from an argument.
    EXPECT_EQ(info->flags, 0x108u);
    EXPECT_EQ(info->imageType, VK_IMAGE_TYPE_2D);
    EXPECT_EQ(info->format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(info->extent.width, 64u);
    EXPECT_EQ(info->extent.height, 32u);
    EXPECT_EQ(info->extent.depth, 1u);
    EXPECT_EQ(info->mipLevels, 1u);
    EXPECT_EQ(info->arrayLayers, 1u);
    EXPECT_EQ(info->samples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_EQ(info->tiling, VK_IMAGE_TILING_LINEAR);
    EXPECT_EQ(info->usage, VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    EXPECT_EQ(info->sharingMode, VK_SHARING_MODE_MAX_ENUM);
    EXPECT_EQ(info->queueFamilyIndexCount, 0u);
    EXPECT_EQ(info->initialLayout, VK_IMAGE_LAYOUT_MAX_ENUM);
}

TEST(VkColorBufferCreateInfoTest, RefusalsHaveALine) {
    // Only one format is supported, and only its optimal tiling has a feature. Each case below
    // breaks a single condition, so the logged text shows which check refused it.
    const auto table = tableWith(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, 0);
    struct Case {
        VkFormat format;
        uint32_t width, height;
        VkImageTiling tiling;
        const char* line;
    } cases[] = {
        {VK_FORMAT_R16_UNORM, 64, 64, VK_IMAGE_TILING_OPTIMAL,
         "Format VK_FORMAT_R16_UNORM is not supported."},
        {static_cast<VkFormat>(123456), 64, 64, VK_IMAGE_TILING_OPTIMAL,
         "Format Unhandled VkFormat is not supported."},
        // Linear tiling has no features: an image of usage 0 is invalid.
        {VK_FORMAT_R8G8B8A8_UNORM, 64, 64, VK_IMAGE_TILING_LINEAR, "no image usage"},
        {VK_FORMAT_R8G8B8A8_UNORM, 4097, 64, VK_IMAGE_TILING_OPTIMAL, "4097x64"},
        {VK_FORMAT_R8G8B8A8_UNORM, 64, 0x80000000u, VK_IMAGE_TILING_OPTIMAL, "64x2147483648"},
        {VK_FORMAT_R8G8B8A8_UNORM, 0, 64, VK_IMAGE_TILING_OPTIMAL, "0x64"},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        EXPECT_EQ(makeColorBufferVkImageCreateInfo(table, 4096, c.format, c.width, c.height,
                                                   c.tiling),
                  nullptr)
            << c.line;
        // The height 0x80000000 must appear as 2147483648, which shows that it is compared and
        // printed as unsigned.
        EXPECT_THAT(GetCapturedStderr(), HasSubstr(c.line));
    }
    // The limit is inclusive: the same table accepts 4096 in both directions, one less than the
    // refused width of 4097.
    EXPECT_NE(makeColorBufferVkImageCreateInfo(table, 4096, VK_FORMAT_R8G8B8A8_UNORM, 4096, 4096,
                                               VK_IMAGE_TILING_OPTIMAL),
              nullptr);
}

// The compatibility test ignores tiling and usage.
TEST(VkColorBufferCreateInfoTest, FormatSupportedInAnyTilingCounts) {
    const auto table = tableWith(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, 0);
    EXPECT_TRUE(imageSupportTableHasFormat(table, glFormatToVkFormat(0x8058)));  // GL_RGBA8
    // GL_RGB maps to R8G8B8, a format that is in the table but was left blank by the helper.
    EXPECT_FALSE(imageSupportTableHasFormat(table, glFormatToVkFormat(0x1907)));  // GL_RGB
}

}  // namespace

namespace {

// The global record's table and its device's 2D limit serve the create info.
TEST(VkColorBufferCreateInfoTest, GlobalRecordServesTheCreateInfo) {
    VkEmulation emulation;
    emulation.imageSupportInfo =
        tableWith(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, 0);
    // Set to 128 so that a width of 128 passes and 129 fails, which shows that the limit is taken
    // from the record.
    emulation.deviceInfo.physicalDeviceProperties.limits.maxImageDimension2D = 128;
    emulation.live = true;
    setGlobalVkEmulationRecord(&emulation);
    const auto info = generateColorBufferVkImageCreateInfo(VK_FORMAT_R8G8B8A8_UNORM, 128, 16,
                                                           VK_IMAGE_TILING_OPTIMAL);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->usage, VK_IMAGE_USAGE_SAMPLED_BIT);
    CaptureStderr();
    EXPECT_EQ(generateColorBufferVkImageCreateInfo(VK_FORMAT_R8G8B8A8_UNORM, 129, 16,
                                                   VK_IMAGE_TILING_OPTIMAL),
              nullptr);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("129x16"));
    // The record is a local variable, so the global pointer is cleared before it goes out of
    // scope.
    setGlobalVkEmulationRecord(nullptr);
}

TEST(VkColorBufferCreateInfoDeathTest, WithoutALiveEmulationTheDeviceIsLost) {
    // EXPECT_DEATH runs the call in a child process, so this process goes on to the second case.
    // No record is published here.
    EXPECT_DEATH(generateColorBufferVkImageCreateInfo(VK_FORMAT_R8G8B8A8_UNORM, 8, 8,
                                                      VK_IMAGE_TILING_OPTIMAL),
                 "FATAL in generateColorBufferVkImageCreateInfo.*Host Vulkan device lost");
    // A published record that is not marked live must end the process in the same way as no record
    // at all.
    VkEmulation notLive;
    setGlobalVkEmulationRecord(&notLive);
    EXPECT_DEATH(generateColorBufferVkImageCreateInfo(VK_FORMAT_R8G8B8A8_UNORM, 8, 8,
                                                      VK_IMAGE_TILING_OPTIMAL),
                 "Host Vulkan device lost");
    setGlobalVkEmulationRecord(nullptr);
}

}  // namespace
