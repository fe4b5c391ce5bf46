#pragma once

// The Vulkan structures the codec carries: the Khronos core and extension structures, the Win32
// ones among them (their platform's types stand in below, so that they compile on this host;
// their values are only carried), and the structures of the guest protocol's own extensions.

#include <cstdint>

#include <vulkan/vulkan_core.h>

// Win32 stand-ins, with the sizes the guest's structures have on a 64-bit system. Nothing on
// this host interprets them.
typedef void* HANDLE;
typedef void* HINSTANCE;
typedef void* HWND;
typedef void* HMONITOR;
typedef const wchar_t* LPCWSTR;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES;
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24, "a 64-bit SECURITY_ATTRIBUTES is 24 bytes");

#include <vulkan/vulkan_win32.h>

// Display timing (the two structures its commands return are declared with those commands).
#include "stream-servers/vulkan/VulkanPrivateTypes.h"

inline constexpr VkStructureType VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO =
    static_cast<VkStructureType>(1000010000);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_PRESENT_TIMES_INFO_BRONTEL =
    static_cast<VkStructureType>(1000092000);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_IMPORT_COLOR_BUFFER_INFO_BRONTEL =
    static_cast<VkStructureType>(1000385000);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_IMPORT_ADDRESS_INFO_BRONTEL =
    static_cast<VkStructureType>(1000385001);
inline constexpr VkStructureType VK_STRUCTURE_TYPE_IMPORT_BUFFER_INFO_BRONTEL =
    static_cast<VkStructureType>(1000385003);

// The guest system's native graphics buffer, chained to VkImageCreateInfo when the guest imports
// one of its buffers as an image.
struct VkNativeBufferUsage2TAVORO {
    uint64_t consumer;
    uint64_t producer;
};

struct VkNativeBufferTAVORO {
    VkStructureType sType;
    const void* pNext;
    const uint32_t* handle;  // the colour buffer handle behind the buffer; null when none
    int32_t stride;
    int32_t format;
    int32_t usage;
    VkNativeBufferUsage2TAVORO usage2;
};

struct VkPresentTimeBRONTEL {
    uint32_t presentID;
    uint64_t desiredPresentTime;
};

struct VkPresentTimesInfoBRONTEL {
    VkStructureType sType;
    const void* pNext;
    uint32_t swapchainCount;
    const VkPresentTimeBRONTEL* pTimes;
};

// Memory imports of host objects, chained to VkMemoryAllocateInfo.
struct VkImportColorBufferInfoBRONTEL {
    VkStructureType sType;
    const void* pNext;
    uint32_t colorBuffer;
};

struct VkImportBufferInfoBRONTEL {
    VkStructureType sType;
    const void* pNext;
    uint32_t buffer;
};

// Carried and copied as they stand; nothing on the host interprets them.
struct VkImportAddressInfoBRONTEL {
    VkStructureType sType;
    const void* pNext;
    uint64_t address;
    uint64_t param0;
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
};
