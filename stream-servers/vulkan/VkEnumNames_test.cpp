// The printed texts of Vulkan values and flag sets.
#include "stream-servers/vulkan/VkEnumNames.h"

#include <gtest/gtest.h>

namespace zandle_vk {
namespace {

// The typed vkEnumText takes the VkEnumType from the argument's C++ type, so casting an arbitrary
// integer to VkFormat or VkResult decides which "Unhandled <type>" text comes back. Negative
// results are widened to int64_t with their sign, so -12345 is looked up as -12345.
TEST(VkEnumNamesTest, ValuesByTheirKhronosNamesOrTheUnhandledText) {
    struct Case {
        const char* got;
        const char* want;
    } cases[] = {
        {vkEnumText(VK_SUCCESS), "VK_SUCCESS"},
        {vkEnumText(VK_ERROR_DEVICE_LOST), "VK_ERROR_DEVICE_LOST"},
        {vkEnumText(VK_ERROR_OUT_OF_POOL_MEMORY), "VK_ERROR_OUT_OF_POOL_MEMORY"},  // core 1.1
        {vkEnumText(VK_ERROR_OUT_OF_DATE_KHR), "VK_ERROR_OUT_OF_DATE_KHR"},        // extension
        {vkEnumText(static_cast<VkResult>(-12345)), "Unhandled VkResult"},
        {vkEnumText(VK_FORMAT_UNDEFINED), "VK_FORMAT_UNDEFINED"},
        {vkEnumText(VK_FORMAT_G8B8G8R8_422_UNORM), "VK_FORMAT_G8B8G8R8_422_UNORM"},
        {vkEnumText(VK_FORMAT_G8_B8R8_2PLANE_422_UNORM), "VK_FORMAT_G8_B8R8_2PLANE_422_UNORM"},
        {vkEnumText(static_cast<VkFormat>(0x7fffffff)), "Unhandled VkFormat"},
        {vkEnumText(VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT),
         "VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT"},
        {vkEnumText(static_cast<VkImageTiling>(2)), "Unhandled VkImageTiling"},
        {vkEnumText(static_cast<VkImageType>(3)), "Unhandled VkImageType"},
        {vkEnumText(VK_SHARING_MODE_CONCURRENT), "VK_SHARING_MODE_CONCURRENT"},
        {vkEnumText(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR), "VK_IMAGE_LAYOUT_PRESENT_SRC_KHR"},
        {vkEnumText(VK_SAMPLE_COUNT_64_BIT), "VK_SAMPLE_COUNT_64_BIT"},
        {vkEnumText(static_cast<VkSampleCountFlagBits>(3)), "Unhandled VkSampleCountFlagBits"},
        {vkEnumText(VK_DRIVER_ID_MESA_LLVMPIPE), "VK_DRIVER_ID_MESA_LLVMPIPE"},
        // The printed spelling where the registry's own name is another.
        {vkEnumText(static_cast<VkPipelineStageFlagBits>(0)), "VK_PIPELINE_STAGE_NONE_KHR"},
        {vkEnumText(VK_PIPELINE_STAGE_TASK_SHADER_BIT_NV), "VK_PIPELINE_STAGE_TASK_SHADER_BIT_EXT"},
    };
    // The texts are C strings, so they are compared by content; EXPECT_EQ would compare the two
    // addresses.
    for (const Case& c : cases) EXPECT_STREQ(c.got, c.want);
    // The table lookup underneath reports an unnamed value as null; vkEnumText is the layer that
    // puts the fallback text in its place.
    EXPECT_EQ(vkEnumName(VkEnumType::VkResult, -12345), nullptr);
}

// An unnamed bit keeps its place in the order. In the memory property case 0x1c1 is bits 0, 6, 7
// and 8 and gives four names; in the heap case 0x5 is bits 0 and 2, where bit 2 has no name, so
// the fallback follows the name of bit 0. Zero gives a single text and never an empty string.
TEST(VkEnumNamesTest, FlagSetsJoinTheirBitsLowestFirst) {
    // `got` owns its text because vkFlagsText returns a std::string by value; a pointer into that
    // temporary would dangle before the loop reads it.
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {vkFlagsText<VkImageUsageFlagBits>(VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                           VK_IMAGE_USAGE_SAMPLED_BIT),
         "VK_IMAGE_USAGE_TRANSFER_SRC_BIT|VK_IMAGE_USAGE_SAMPLED_BIT"},
        {vkFlagsText<VkImageUsageFlagBits>(0), "Unhandled VkImageUsageFlagBits"},
        {vkFlagsText<VkFormatFeatureFlagBits>(VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | 0x80000000u),
         "VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT|Unhandled VkFormatFeatureFlagBits"},
        {vkFlagsText<VkFormatFeatureFlagBits>(0), "Unhandled VkFormatFeatureFlagBits"},
        {vkFlagsText<VkImageCreateFlagBits>(0), "Unhandled VkImageCreateFlagBits"},
        {vkFlagsText<VkPipelineStageFlagBits>(0), "VK_PIPELINE_STAGE_NONE_KHR"},
        {vkFlagsText<VkPipelineStageFlagBits>(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT |
                                              VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT),
         "VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT|VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT"},
        {vkFlagsText<VkMemoryPropertyFlagBits>(0x1c1),
         "VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT|VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD|"
         "VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD|VK_MEMORY_PROPERTY_RDMA_CAPABLE_BIT_NV"},
        {vkFlagsText<VkMemoryPropertyFlagBits>(0), "Unhandled VkMemoryPropertyFlagBits"},
        {vkFlagsText<VkMemoryHeapFlagBits>(0x5),
         "VK_MEMORY_HEAP_DEVICE_LOCAL_BIT|Unhandled VkMemoryHeapFlagBits"},
    };
    // With a std::string on one side, EXPECT_EQ compares the characters and not the addresses.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zandle_vk
