/*
 * Turns Vulkan enum values and flag masks into text, using the type's unhandled text for a value
 * without a name.
 */
#include "stream-servers/vulkan/VkEnumNames.h"

namespace zandle_vk {

const char* vkEnumText(VkEnumType type, int64_t value) {
    const char* name = vkEnumName(type, value);
    return name ? name : vkEnumTypeInfo(type).unhandled;
}

std::string vkFlagsText(VkEnumType type, uint64_t flags) {
    if (flags == 0) return vkEnumText(type, 0);
    std::string text;
    // Lowest bit first: 0x5 gives the texts of 0x1 and 0x4, joined by a bar.
    for (unsigned bit = 0; bit < 64; ++bit) {
        const uint64_t value = uint64_t{1} << bit;
        if (!(flags & value)) continue;
        if (!text.empty()) text += "|";
        text += vkEnumText(type, static_cast<int64_t>(value));
    }
    return text;
}

}  // namespace zandle_vk
