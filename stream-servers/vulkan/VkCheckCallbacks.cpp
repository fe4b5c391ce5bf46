/*
 * Holds the process-wide callback set and the preferred GPU's UUIDs, and ends the process when a
 * checked Vulkan call fails. The two check functions return on VK_SUCCESS; otherwise they run the
 * callable that fits the result, if there is one, and go on to failChecked. Both stores are
 * function-local statics without a lock, so they must be set before other threads read them.
 */
#include "stream-servers/vulkan/VkCheckCallbacks.h"

#include <cstring>

#include "base/Log.h"

namespace cindra {
namespace {

std::unique_ptr<VkCheckCallbacks>& callbackSlot() {
    static std::unique_ptr<VkCheckCallbacks> slot;
    return slot;
}

// Both are empty until setPreferredRenderingGpu, which sets them together.
struct PreferredGpu {
    std::optional<VkUuid> device;
    std::optional<VkUuid> driver;
};

PreferredGpu& preferredGpu() {
    static PreferredGpu gpu;
    return gpu;
}

bool isOutOfMemory(VkResult result) {
    return result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// Callers rely on this not returning: coming back from a [[noreturn]] function is undefined
// behaviour.
[[noreturn]] void failChecked(VkResult result, const char* file, const char* operation,
                              int32_t line) {
    tavoro::base::FatalMessage(file, operation, line,
                               tavoro::base::FatalErrorCode::fromVkResult(result));
}

}  // namespace

void setVkCheckCallbacks(std::unique_ptr<VkCheckCallbacks> callbacks) {
    // The assignment destroys the old set, so a raw pointer taken from the slot earlier is
    // dangling afterwards.
    callbackSlot() = std::move(callbacks);
}

std::unique_ptr<VkCheckCallbacks>& getVkCheckCallbacks() { return callbackSlot(); }

void invokeVkCheckOutOfMemoryCallback(const VkCheckCallbacks* callbacks, VkResult result,
                                      const char* operation, int32_t line) {
    if (callbacks && callbacks->onOutOfMemory) callbacks->onOutOfMemory(result, operation, line);
}

void invokeVkCheckOutOfMemoryCallback(const VkCheckCallbacks* callbacks, VkResult result,
                                      const char* operation, int32_t line, uint64_t size) {
    if (callbacks && callbacks->onOutOfMemoryOnAllocation) {
        callbacks->onOutOfMemoryOnAllocation(result, operation, line, size);
    }
}

void checkVkResult(VkResult result, const char* file, const char* operation, int32_t line) {
    if (result == VK_SUCCESS) return;
    const VkCheckCallbacks* callbacks = callbackSlot().get();
    // Pool exhaustion counts as out of memory only here; the allocation form runs no callable for
    // it. Results such as VK_TIMEOUT run nothing either, yet still end the process.
    if (isOutOfMemory(result) || result == VK_ERROR_OUT_OF_POOL_MEMORY) {
        invokeVkCheckOutOfMemoryCallback(callbacks, result, operation, line);
    } else if (result == VK_ERROR_DEVICE_LOST && callbacks && callbacks->onDeviceLost) {
        callbacks->onDeviceLost();
    }
    failChecked(result, file, operation, line);
}

void checkVkAllocationResult(VkResult result, const char* file, const char* operation, int32_t line,
                             uint64_t size) {
    if (result == VK_SUCCESS) return;
    if (isOutOfMemory(result)) {
        invokeVkCheckOutOfMemoryCallback(callbackSlot().get(), result, operation, line, size);
    }
    failChecked(result, file, operation, line);
}

void setPreferredRenderingGpu(const uint8_t* deviceUuid, const uint8_t* driverUuid) {
    VkUuid device, driver;
    // Each pointer must give VK_UUID_SIZE readable bytes; they are copied, so the caller's buffers
    // may go away.
    std::memcpy(device.data(), deviceUuid, VK_UUID_SIZE);
    std::memcpy(driver.data(), driverUuid, VK_UUID_SIZE);
    preferredGpu().device = device;
    preferredGpu().driver = driver;
}

std::optional<VkUuid> preferredDeviceUuid() { return preferredGpu().device; }
std::optional<VkUuid> preferredDriverUuid() { return preferredGpu().driver; }

}  // namespace cindra
