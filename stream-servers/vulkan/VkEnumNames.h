#pragma once

// The texts the renderer prints for Vulkan enumeration values and flag sets: the Khronos
// enumerator names, or "Unhandled <type>" for a value the table does not name.

#include <cstdint>
#include <string>

#include "stream-servers/vulkan/VkEnumTable.h"

namespace zandle_vk {

// The name of `value`, or the type's "Unhandled <type>" text.
const char* vkEnumText(VkEnumType type, int64_t value);
// The names of the set bits from the lowest up, joined by "|"; a set bit without a name gives
// "Unhandled <type>" in its place; a set without bits gives the name of 0 where the type has
// one (VK_PIPELINE_STAGE_NONE_KHR), else "Unhandled <type>".
std::string vkFlagsText(VkEnumType type, uint64_t flags);

// Typed forms: vkEnumText(VK_ERROR_DEVICE_LOST), vkFlagsText<VkImageUsageFlagBits>(usage).
template <class E>
const char* vkEnumText(E value) {
    return vkEnumText(VkEnumTypeOf<E>::value, static_cast<int64_t>(value));
}
template <class Bits>
std::string vkFlagsText(uint64_t flags) {
    return vkFlagsText(VkEnumTypeOf<Bits>::value, flags);
}

}  // namespace zandle_vk
