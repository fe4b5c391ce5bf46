#include "stream-servers/vulkan/VkCopyTexelBlocks.h"

// The traits answer 0 for a format they do not know; that answer is checked here, so their
// debug assertion must not end the process on a guest's format.
#define VULKAN_HPP_ASSERT(condition) static_cast<void>(0)
#include <vulkan/vulkan_format_traits.hpp>

namespace zandle_vk {

namespace {

uint32_t planeOf(VkImageAspectFlags aspects) {
    switch (aspects) {
        case VK_IMAGE_ASPECT_PLANE_1_BIT:
            return 1;
        case VK_IMAGE_ASPECT_PLANE_2_BIT:
            return 2;
        default:
            return 0;
    }
}

}  // namespace

bool copyTexelBlock(VkFormat format, VkImageAspectFlags aspects, CopyTexelBlock* out) {
    const auto f = static_cast<vk::Format>(format);
    *out = {};
    switch (format) {
        case VK_FORMAT_S8_UINT:
        case VK_FORMAT_D16_UNORM_S8_UINT:
        case VK_FORMAT_D24_UNORM_S8_UINT:
        case VK_FORMAT_D32_SFLOAT_S8_UINT:
            // Each aspect is copied alone, the stencil as bytes and the depth as its own words.
            if (aspects == VK_IMAGE_ASPECT_STENCIL_BIT) {
                out->bytes = 1;
                return true;
            }
            if (aspects != VK_IMAGE_ASPECT_DEPTH_BIT || format == VK_FORMAT_S8_UINT) return false;
            out->bytes = format == VK_FORMAT_D16_UNORM_S8_UINT ? 2 : 4;
            return true;
        default:
            break;
    }
    vk::Format copied = f;
    const uint8_t planes = vk::planeCount(f);
    if (planes > 1) {
        const uint32_t plane = planeOf(aspects);
        const bool planeAspect = aspects == VK_IMAGE_ASPECT_PLANE_0_BIT || plane != 0;
        if (!planeAspect || plane >= planes) return false;
        copied = vk::planeCompatibleFormat(f, static_cast<uint8_t>(plane));
    }
    const uint8_t bytes = vk::blockSize(copied);
    if (bytes == 0) return false;
    const std::array<uint8_t, 3> extent = vk::blockExtent(copied);
    out->bytes = bytes;
    out->width = extent[0] ? extent[0] : 1;
    out->height = extent[1] ? extent[1] : 1;
    out->depth = extent[2] ? extent[2] : 1;
    return true;
}

}  // namespace zandle_vk
