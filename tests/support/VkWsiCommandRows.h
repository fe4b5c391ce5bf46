/*
 * Pairs a macro list of command names, which a test expands into rows of its own, with a function
 * that returns ready parameter bytes for eight of those commands. The eight are in the macro too,
 * so the two lists overlap and a name changed in one has to be changed in the other. A row from
 * the function carries the parameters without opcode or length, which VkWireBytes::packet puts in
 * front. Its reply size and result flag then tell a test how many bytes to expect back and how to
 * read the last four.
 */
#pragma once

// The debug, window-system, ray-tracing and vendor commands that are not recorded into command
// buffers, as an X-macro list f(name), and the host-only ones the guest encoder does not carry
// (their Win32 and WinRT types) as packets written by hand: the rows of the tables that send
// every one of them through the decoder, on lavapipe and on the stub library.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkWireBytes.h"

// f receives each name as a bare token, so it can turn it into a string or paste it into another
// identifier such as an OP_ constant. Nothing separates the entries, so f has to supply its own
// comma or semicolon. Each line but the last needs its trailing backslash: without one the list
// ends there and the lines after it become stray code. A line comment inside the list would
// swallow the entries after it, because the lines are joined before comments are removed.
#define NIMBREL_WSI_COMMANDS(f) \
    f(vkBindAccelerationStructureMemoryNV) \
    f(vkCreateRayTracingPipelinesNV) \
    f(vkGetRayTracingShaderGroupStackSizeKHR) \
    f(vkGetAccelerationStructureBuildSizesKHR) \
    f(vkGetAccelerationStructureMemoryRequirementsNV) \
    f(vkGetRayTracingCaptureReplayShaderGroupHandlesKHR) \
    f(vkGetAccelerationStructureDeviceAddressKHR) \
    f(vkDestroyAccelerationStructureKHR) \
    f(vkGetRayTracingShaderGroupHandlesNV) \
    f(vkCopyAccelerationStructureKHR) \
    f(vkBuildAccelerationStructuresKHR) \
    f(vkCreateRayTracingPipelinesKHR) \
    f(vkDestroyAccelerationStructureNV) \
    f(vkCopyAccelerationStructureToMemoryKHR) \
    f(vkCreateAccelerationStructureKHR) \
    f(vkCreateAccelerationStructureNV) \
    f(vkCopyMemoryToAccelerationStructureKHR) \
    f(vkGetDeviceAccelerationStructureCompatibilityKHR) \
    f(vkGetAccelerationStructureHandleNV) \
    f(vkGetRayTracingShaderGroupHandlesKHR) \
    f(vkWriteAccelerationStructuresPropertiesKHR) \
    f(vkInitializePerformanceApiINTEL) \
    f(vkGetDeferredOperationMaxConcurrencyKHR) \
    f(vkGetImageViewHandleNVX) \
    f(vkCreateCuFunctionNVX) \
    f(vkGetImageViewAddressNVX) \
    f(vkGetPerformanceParameterINTEL) \
    f(vkDestroyDeferredOperationKHR) \
    f(vkDeferredOperationJoinKHR) \
    f(vkGetDeviceSubpassShadingMaxWorkgroupSizeHUAWEI) \
    f(vkCreateCuModuleNVX) \
    f(vkAcquirePerformanceConfigurationINTEL) \
    f(vkGetGeneratedCommandsMemoryRequirementsNV) \
    f(vkReleasePerformanceConfigurationINTEL) \
    f(vkDestroyCuFunctionNVX) \
    f(vkGetDeferredOperationResultKHR) \
    f(vkGetPipelineExecutablePropertiesKHR) \
    f(vkGetPipelineExecutableStatisticsKHR) \
    f(vkDestroyCuModuleNVX) \
    f(vkGetPipelineExecutableInternalRepresentationsKHR) \
    f(vkCreateDeferredOperationKHR) \
    f(vkCompileDeferredNV) \
    f(vkCreateIndirectCommandsLayoutNV) \
    f(vkDestroyIndirectCommandsLayoutNV) \
    f(vkQueueSetPerformanceConfigurationINTEL) \
    f(vkUninitializePerformanceApiINTEL) \
    f(vkCreateDebugReportCallbackEXT) \
    f(vkDestroyDebugReportCallbackEXT) \
    f(vkDebugReportMessageEXT) \
    f(vkDebugMarkerSetObjectTagEXT) \
    f(vkDebugMarkerSetObjectNameEXT) \
    f(vkGetShaderInfoAMD) \
    f(vkSetDebugUtilsObjectNameEXT) \
    f(vkSetDebugUtilsObjectTagEXT) \
    f(vkQueueBeginDebugUtilsLabelEXT) \
    f(vkQueueEndDebugUtilsLabelEXT) \
    f(vkQueueInsertDebugUtilsLabelEXT) \
    f(vkCreateDebugUtilsMessengerEXT) \
    f(vkDestroyDebugUtilsMessengerEXT) \
    f(vkSubmitDebugUtilsMessageEXT) \
    f(vkCreateValidationCacheEXT) \
    f(vkDestroyValidationCacheEXT) \
    f(vkMergeValidationCachesEXT) \
    f(vkGetValidationCacheDataEXT) \
    f(vkGetQueueCheckpointDataNV) \
    f(vkGetPhysicalDeviceToolPropertiesEXT) \
    f(vkGetQueueCheckpointData2NV) \
    f(vkDestroySurfaceKHR) \
    f(vkGetPhysicalDeviceSurfaceSupportKHR) \
    f(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) \
    f(vkGetPhysicalDeviceSurfaceFormatsKHR) \
    f(vkGetPhysicalDeviceSurfacePresentModesKHR) \
    f(vkCreateSwapchainKHR) \
    f(vkDestroySwapchainKHR) \
    f(vkGetSwapchainImagesKHR) \
    f(vkAcquireNextImageKHR) \
    f(vkQueuePresentKHR) \
    f(vkGetDeviceGroupPresentCapabilitiesKHR) \
    f(vkGetDeviceGroupSurfacePresentModesKHR) \
    f(vkGetPhysicalDevicePresentRectanglesKHR) \
    f(vkAcquireNextImage2KHR) \
    f(vkGetPhysicalDeviceDisplayPropertiesKHR) \
    f(vkGetPhysicalDeviceDisplayPlanePropertiesKHR) \
    f(vkGetDisplayPlaneSupportedDisplaysKHR) \
    f(vkGetDisplayModePropertiesKHR) \
    f(vkCreateDisplayModeKHR) \
    f(vkGetDisplayPlaneCapabilitiesKHR) \
    f(vkCreateDisplayPlaneSurfaceKHR) \
    f(vkCreateSharedSwapchainsKHR) \
    f(vkCreateWin32SurfaceKHR) \
    f(vkGetPhysicalDeviceWin32PresentationSupportKHR) \
    f(vkGetSwapchainStatusKHR) \
    f(vkGetPhysicalDeviceSurfaceCapabilities2KHR) \
    f(vkGetPhysicalDeviceSurfaceFormats2KHR) \
    f(vkGetPhysicalDeviceDisplayProperties2KHR) \
    f(vkGetPhysicalDeviceDisplayPlaneProperties2KHR) \
    f(vkGetDisplayModeProperties2KHR) \
    f(vkGetDisplayPlaneCapabilities2KHR) \
    f(vkReleaseDisplayEXT) \
    f(vkGetPhysicalDeviceSurfaceCapabilities2EXT) \
    f(vkDisplayPowerControlEXT) \
    f(vkRegisterDeviceEventEXT) \
    f(vkRegisterDisplayEventEXT) \
    f(vkGetSwapchainCounterEXT) \
    f(vkGetRefreshCycleDurationBRONTEL) \
    f(vkGetPastPresentationTimingBRONTEL) \
    f(vkSetHdrMetadataEXT) \
    f(vkAcquireFullScreenExclusiveModeEXT) \
    f(vkGetDeviceGroupSurfacePresentModes2EXT) \
    f(vkAcquireDrmDisplayEXT) \
    f(vkReleaseFullScreenExclusiveModeEXT) \
    f(vkWaitForPresentKHR) \
    f(vkSetLocalDimmingAMD) \
    f(vkGetPhysicalDeviceSurfacePresentModes2EXT) \
    f(vkAcquireWinrtDisplayNV) \
    f(vkGetDrmDisplayEXT) \
    f(vkGetWinrtDisplayNV) \
    f(vkCreateHeadlessSurfaceEXT)

namespace nimbrel::testing {

// A host-only command written by hand: refused with its whole reply, the result last.
struct WsiHostOnlyPacket {
    // Points at a string literal in the rows below, so copying a row needs no care for ownership.
    const char* name;
    uint32_t opcode;
    // Without the 8 bytes of opcode and length. The vkCreateWin32SurfaceKHR row holds 8 + 8 + 4 +
    // 8 + 8 + 8 + 8 = 52 bytes, so its packet is 60 bytes long.
    VkWireBytes params;
    // Counts the whole reply, outputs and final word together. A created surface gives an 8-byte
    // handle and a 4-byte result, so 12. The surface present modes row gives an 8-byte marker, a
    // 4-byte count, an 8-byte marker for the null array and the result, so 24.
    size_t replySize;
    // False in one row, vkGetPhysicalDeviceWin32PresentationSupportKHR, whose 4-byte reply is the
    // boolean alone.
    bool result;   // the reply ends in a VkResult (else in a 0 VkBool32)
};

// The rows are built anew on each call because the caller's handles are written into them as
// bytes; nothing is called on the handles here. These three are dispatchable handles, which Vulkan
// defines as pointers, so handle() can take them. Surfaces and displays are written with u64(0)
// instead, as null.
inline std::vector<WsiHostOnlyPacket> wsiHostOnlyPackets(VkInstance instance,
                                                         VkPhysicalDevice physicalDevice,
                                                         VkDevice device) {
    using Bytes = VkWireBytes;
    // The order and width of the calls in a row are the wire format itself, so a field left out or
    // given the wrong width shifts what follows it. Presence markers use be64: 0 for a null
    // pointer and 1 for one that is there, where any nonzero value would mark it as present. The
    // chained calls return a reference to the temporary Bytes(), which is copied into params
    // before that temporary ends.
    return {
        {"vkCreateWin32SurfaceKHR", zandle_vk::OP_vkCreateWin32SurfaceKHR,
         Bytes().handle(instance).head(VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR).u32(0)
             .u64(0x1000).u64(0x2000).be64(0).u64(0),
         12, true},
        {"vkGetPhysicalDeviceWin32PresentationSupportKHR",
         zandle_vk::OP_vkGetPhysicalDeviceWin32PresentationSupportKHR,
         Bytes().handle(physicalDevice).u32(0), 4, false},
        {"vkAcquireFullScreenExclusiveModeEXT", zandle_vk::OP_vkAcquireFullScreenExclusiveModeEXT,
         Bytes().handle(device).u64(0), 4, true},
        {"vkReleaseFullScreenExclusiveModeEXT", zandle_vk::OP_vkReleaseFullScreenExclusiveModeEXT,
         Bytes().handle(device).u64(0), 4, true},
        {"vkGetDeviceGroupSurfacePresentModes2EXT",
         zandle_vk::OP_vkGetDeviceGroupSurfacePresentModes2EXT,
         Bytes().handle(device).head(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR)
             .u64(0).be64(1).u32(0),
         16, true},
        {"vkGetPhysicalDeviceSurfacePresentModes2EXT",
         zandle_vk::OP_vkGetPhysicalDeviceSurfacePresentModes2EXT,
         Bytes().handle(physicalDevice)
             .head(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR).u64(0).be64(1).u32(3)
             .be64(0),
         24, true},
        {"vkAcquireWinrtDisplayNV", zandle_vk::OP_vkAcquireWinrtDisplayNV,
         Bytes().handle(physicalDevice).u64(0), 4, true},
        {"vkGetWinrtDisplayNV", zandle_vk::OP_vkGetWinrtDisplayNV,
         Bytes().handle(physicalDevice).u32(0).u64(0), 12, true},
    };
}

}  // namespace nimbrel::testing
