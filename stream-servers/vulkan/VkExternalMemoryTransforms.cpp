/*
 * Rewrites masks of external-memory handle types in both directions between guest and host. The
 * two mask functions do the work, and the property functions apply them to the two masks of a
 * by-value copy. No state is kept.
 */
#include "stream-servers/vulkan/VkExternalMemoryTransforms.h"

namespace zandle_vk {

namespace {
constexpr VkExternalMemoryHandleTypeFlags kOpaqueHandleTypes =
    VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT | VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT |
    VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT;
}  // namespace

VkExternalMemoryHandleTypeFlags transformExternalMemoryHandleTypeFlags_tohost(
    VkExternalMemoryHandleTypeFlags bits) {
    // The guest's opaque bits go first and the host type is added afterwards, so a host bit in the
    // result can only come from a guest memory type: 0x801 becomes 0x800 and then 0x1.
    VkExternalMemoryHandleTypeFlags result = bits & ~kOpaqueHandleTypes;
    if (bits & kWantedGuestHandleTypes) {
        result = (result & ~kWantedGuestHandleTypes) | kHostHandleType;
    }
    return result;
}

VkExternalMemoryHandleTypeFlags transformExternalMemoryHandleTypeFlags_fromhost(
    VkExternalMemoryHandleTypeFlags bits, VkExternalMemoryHandleTypeFlags wantedGuestTypes) {
    VkExternalMemoryHandleTypeFlags result = bits;
    if (bits & kHostHandleType) result |= wantedGuestTypes;
    // Stripping comes last, so it removes the host bit itself and any opaque bit brought in by
    // `wantedGuestTypes`: 0x11 grows to 0xC11 and leaves as 0xC10.
    return result & ~kOpaqueHandleTypes;
}

VkExternalMemoryProperties transformExternalMemoryProperties_tohost(
    VkExternalMemoryProperties properties) {
    properties.exportFromImportedHandleTypes =
        transformExternalMemoryHandleTypeFlags_tohost(properties.exportFromImportedHandleTypes);
    properties.compatibleHandleTypes =
        transformExternalMemoryHandleTypeFlags_tohost(properties.compatibleHandleTypes);
    return properties;
}

VkExternalMemoryProperties transformExternalMemoryProperties_fromhost(
    VkExternalMemoryProperties properties, VkExternalMemoryHandleTypeFlags wantedGuestTypes) {
    properties.exportFromImportedHandleTypes = transformExternalMemoryHandleTypeFlags_fromhost(
        properties.exportFromImportedHandleTypes, wantedGuestTypes);
    properties.compatibleHandleTypes = transformExternalMemoryHandleTypeFlags_fromhost(
        properties.compatibleHandleTypes, wantedGuestTypes);
    return properties;
}

}  // namespace zandle_vk
