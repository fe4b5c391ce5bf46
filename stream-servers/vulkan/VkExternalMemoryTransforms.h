#pragma once

// External-memory handle-type masks across the guest boundary. Guests name memory by the handle
// types of their own systems; the host exports and imports only opaque file descriptors. Masks a
// guest sends become host masks before the host call, masks the host answers become guest masks.

#include <vulkan/vulkan_core.h>

namespace zandle_vk {

// The guest's hardware-buffer handle type and the virtual-memory-object handle type of the other
// guest system: the two that stand for host memory.
inline constexpr VkExternalMemoryHandleTypeFlags kGuestHardwareBufferHandleType = 0x400;
inline constexpr VkExternalMemoryHandleTypeFlags kGuestMemoryObjectHandleType = 0x800;
// Both stand for host memory; the decoder asks for both when it turns host masks back.
inline constexpr VkExternalMemoryHandleTypeFlags kWantedGuestHandleTypes =
    kGuestHardwareBufferHandleType | kGuestMemoryObjectHandleType;
// The one host handle type.
inline constexpr VkExternalMemoryHandleTypeFlags kHostHandleType =
    VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;

// The opaque handle types (fd, Win32, Win32 KMT) are dropped, so a guest never names a host
// handle itself; either guest memory type becomes the host type. Other bits pass through.
VkExternalMemoryHandleTypeFlags transformExternalMemoryHandleTypeFlags_tohost(
    VkExternalMemoryHandleTypeFlags bits);
// The host type becomes `wantedGuestTypes`; the opaque types never reach the guest (also when
// `wantedGuestTypes` holds them). Other bits pass through.
VkExternalMemoryHandleTypeFlags transformExternalMemoryHandleTypeFlags_fromhost(
    VkExternalMemoryHandleTypeFlags bits, VkExternalMemoryHandleTypeFlags wantedGuestTypes);

// Copies with both masks transformed and the features unchanged.
VkExternalMemoryProperties transformExternalMemoryProperties_tohost(
    VkExternalMemoryProperties properties);
VkExternalMemoryProperties transformExternalMemoryProperties_fromhost(
    VkExternalMemoryProperties properties, VkExternalMemoryHandleTypeFlags wantedGuestTypes);

}  // namespace zandle_vk
