#pragma once

// Which images can back colour buffers: the GL to Vulkan format map, the table of formats,
// tilings and usages the device supports, and the create info of a colour buffer's image.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "stream-servers/vulkan/VkGpuSelection.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

// One format, tiling and usage, and what the driver says of it.
struct ImageSupportInfo {
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImageType type = VK_IMAGE_TYPE_2D;
    VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
    VkImageUsageFlags usageFlags = 0;  // a single usage bit
    VkImageCreateFlags createFlags = 0;
    bool supported = false;
    bool supportsExternalMemory = false;  // exportable and importable as an opaque descriptor
    bool requiresDedicatedAllocation = false;
    VkFormatProperties2 formatProps2{};
    // Its pNext points at this entry's own extFormatProps when the external query was made.
    VkImageFormatProperties2 imageFormatProps2{};
    VkExternalImageFormatProperties extFormatProps{};
};

// The 170 entries (17 formats, each with both tilings and five usages) in table order, with
// nothing asked of the driver yet.
std::vector<ImageSupportInfo> makeImageSupportTable();
// Asks the driver about one entry. `getImageFormatProperties2` is the instance's query when it
// offers the external-memory capabilities, else null; the external handle type is asked only
// when the device supports external memory.
void getImageFormatExternalMemorySupportInfo(
    const zandle_vk::VulkanDispatch& instanceDispatch, VkPhysicalDevice physicalDevice,
    PFN_vkGetPhysicalDeviceImageFormatProperties2 getImageFormatProperties2,
    bool deviceSupportsExternalMemory, ImageSupportInfo* entry);
// The whole table, asked of the driver in order.
std::vector<ImageSupportInfo> probeImageSupportInfo(
    const zandle_vk::VulkanDispatch& instanceDispatch, VkPhysicalDevice physicalDevice,
    PFN_vkGetPhysicalDeviceImageFormatProperties2 getImageFormatProperties2,
    bool deviceSupportsExternalMemory);

// The VkFormat for a GL internal format; an unknown one is logged (rate-limited) and becomes
// VK_FORMAT_R8G8B8A8_UNORM.
VkFormat glFormatToVkFormat(uint32_t glFormat);
// Whether any entry of the table holds the format as supported, whatever its tiling and usage.
bool imageSupportTableHasFormat(const std::vector<ImageSupportInfo>& table, VkFormat format);

// The create info of a width x height image of `format` with `tiling`, its usage made from the
// format's features in that tiling. Sharing mode and initial layout are placeholders
// (VK_SHARING_MODE_MAX_ENUM, VK_IMAGE_LAYOUT_MAX_ENUM) the caller replaces. Null, with a line,
// when the table does not support the format, the tiling gives no usage, or the extent is 0 or
// above `maxImageDimension2D`.
std::unique_ptr<VkImageCreateInfo> makeColorBufferVkImageCreateInfo(
    const std::vector<ImageSupportInfo>& table, uint32_t maxImageDimension2D, VkFormat format,
    uint32_t width, uint32_t height, VkImageTiling tiling);
