#pragma once

// Which images can back colour buffers, on a given image-support table: the forms VkEmulation.h
// declares work on the global record's.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "stream-servers/vulkan/VkEmulation.h"

// Whether any entry of the table holds the format as supported, whatever its tiling and usage.
bool imageSupportTableHasFormat(const std::vector<VkEmulation::ImageSupportInfo>& table, VkFormat format);

// The create info of a width x height image of `format` with `tiling`, its usage made from the
// format's features in that tiling. Sharing mode and initial layout are placeholders
// (VK_SHARING_MODE_MAX_ENUM, VK_IMAGE_LAYOUT_MAX_ENUM) the caller replaces. Null, with a line,
// when the table does not support the format, the tiling gives no usage, or the extent is 0 or
// above `maxImageDimension2D`.
std::unique_ptr<VkImageCreateInfo> makeColorBufferVkImageCreateInfo(
    const std::vector<VkEmulation::ImageSupportInfo>& table, uint32_t maxImageDimension2D, VkFormat format,
    uint32_t width, uint32_t height, VkImageTiling tiling);

// Whether the live emulation's table supports the VkFormat of a GL internal format (false
// without a live emulation): the part of isColorBufferVulkanCompatible after the frame buffer
// has given the colour buffer's format.
bool isColorBufferVulkanCompatibleFormat(uint32_t glFormat);
