#pragma once

// What a checked Vulkan call does on a failed result, and the preferred rendering GPU the host
// application may name at start-up.

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace cindra {

// Run by checked calls before the process ends; every member may be empty. The callables may
// run on several threads at once.
struct VkCheckCallbacks {
    std::function<void()> onDeviceLost;
    std::function<void(VkResult result, const char* operation, int32_t line)> onOutOfMemory;
    std::function<void(VkResult result, const char* operation, int32_t line, uint64_t size)>
        onOutOfMemoryOnAllocation;
};

// Installs `callbacks` as the process-wide set, destroying the previous one; null installs none.
// Called from start-up only.
void setVkCheckCallbacks(std::unique_ptr<VkCheckCallbacks> callbacks);
// The process-wide slot; the set it holds may be null.
std::unique_ptr<VkCheckCallbacks>& getVkCheckCallbacks();

// Run the matching out-of-memory callable when both the set and the callable exist.
void invokeVkCheckOutOfMemoryCallback(const VkCheckCallbacks* callbacks, VkResult result,
                                      const char* operation, int32_t line);
void invokeVkCheckOutOfMemoryCallback(const VkCheckCallbacks* callbacks, VkResult result,
                                      const char* operation, int32_t line, uint64_t size);

// A checked call's result: VK_SUCCESS returns; any other result runs the installed out-of-memory
// or device-lost callable and ends the process with "FATAL in <operation>, err code: <result>: ".
void checkVkResult(VkResult result, const char* file, const char* operation, int32_t line);
// The same for a device-memory allocation of `size` bytes: out-of-memory results run only
// onOutOfMemoryOnAllocation.
void checkVkAllocationResult(VkResult result, const char* file, const char* operation, int32_t line,
                             uint64_t size);

#define NIMBREL_VK_CHECK(call) ::cindra::checkVkResult((call), __FILE__, __func__, __LINE__)
#define NIMBREL_VK_CHECK_ALLOCATION(call, size) \
    ::cindra::checkVkAllocationResult((call), __FILE__, __func__, __LINE__, (size))

using VkUuid = std::array<uint8_t, VK_UUID_SIZE>;

// Stores both UUIDs (16 bytes each) as the preferred rendering GPU; a second call replaces both.
void setPreferredRenderingGpu(const uint8_t* deviceUuid, const uint8_t* driverUuid);
std::optional<VkUuid> preferredDeviceUuid();
std::optional<VkUuid> preferredDriverUuid();

}  // namespace cindra
