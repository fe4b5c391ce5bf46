#pragma once

// The stub Vulkan library of the tests: a stand-in for the loader (libvulkan.so.1 under
// <exe dir>/testlib64 of the tests that use it, opened by TAVORO_EMU_VK_ICD=mock) with an entry
// for every member of the Vulkan function table. Each entry records its call, reads every byte its
// input pointers carry, writes every byte of its outputs and returns VK_SUCCESS or the result
// injected for its next call. Its C interface below is exported by the library; tests reach it
// through the library the loader opened (nimbrel::test::useVkStub).
//
// What it cannot read or write, as vk.xml gives no length: untyped pointers without a size (user
// data, host pointers, descriptor template data, checkpoint markers, Metal and IOSurface objects,
// capture-replay handles), the inner arrays of the `const* const*` build-range parameters (only
// their outer arrays are read), the members of unions (read as a whole only) and wide strings.
// An unknown structure in an extension chain is read as its header only. Outputs a caller works
// with (one physical device, its queue family and memory types, queues, mapped memory, memory
// requirements) get values; every other output is zeros.

#include <vulkan/vulkan_core.h>

#include <cstdint>

extern "C" {

// Calls of the entry `name` since the last reset; 0 for a name the stub does not know.
uint64_t nimbrel_vk_stub_calls(const char* name);
// Calls of all entries since the last reset.
uint64_t nimbrel_vk_stub_total_calls(void);
// The name of the last entry called since the last reset, "" when none.
const char* nimbrel_vk_stub_last_call(void);
// Forgets the calls, the last call, the injected results and the null pointers counted.
void nimbrel_vk_stub_reset(void);
// The next call of `name` returns `result` (later ones VK_SUCCESS again); a second injection
// before that call replaces the first. 0 when the stub has no such entry returning a VkResult.
int nimbrel_vk_stub_inject_result(const char* name, VkResult result);
// The entries the stub offers, in the function table's order.
uint32_t nimbrel_vk_stub_entry_count(void);
const char* nimbrel_vk_stub_entry_name(uint32_t index);
// Pointers that a call needed (not optional, with something to read or write) and got null.
uint64_t nimbrel_vk_stub_null_pointers(void);

}  // extern "C"

#ifndef NIMBREL_VK_STUB_BUILD

#include <cstdlib>
#include <type_traits>

#include "stream-servers/vulkan/VulkanDispatchLoad.h"
#include "stream-servers/vulkan/VulkanLoader.h"

namespace nimbrel::test {

// The stub's interface, looked up in the library the process's loader state opened; every member
// is null when that library is not the stub.
struct VkStub {
    decltype(&nimbrel_vk_stub_calls) calls = nullptr;
    decltype(&nimbrel_vk_stub_total_calls) totalCalls = nullptr;
    decltype(&nimbrel_vk_stub_last_call) lastCall = nullptr;
    decltype(&nimbrel_vk_stub_reset) reset = nullptr;
    decltype(&nimbrel_vk_stub_inject_result) injectResult = nullptr;
    decltype(&nimbrel_vk_stub_entry_count) entryCount = nullptr;
    decltype(&nimbrel_vk_stub_entry_name) entryName = nullptr;
    decltype(&nimbrel_vk_stub_null_pointers) nullPointers = nullptr;

    bool loaded() const {
        return calls && totalCalls && lastCall && reset && injectResult && entryCount && entryName &&
               nullPointers;
    }
};

inline VkStub findVkStub() {
    void* libraries = cindra::vulkanDispatchDlopen();
    auto find = [libraries](auto* member, const char* name) {
        *member = reinterpret_cast<std::remove_reference_t<decltype(*member)>>(
            cindra::vulkanDispatchDlsym(libraries, name));
    };
    VkStub stub;
    find(&stub.calls, "nimbrel_vk_stub_calls");
    find(&stub.totalCalls, "nimbrel_vk_stub_total_calls");
    find(&stub.lastCall, "nimbrel_vk_stub_last_call");
    find(&stub.reset, "nimbrel_vk_stub_reset");
    find(&stub.injectResult, "nimbrel_vk_stub_inject_result");
    find(&stub.entryCount, "nimbrel_vk_stub_entry_count");
    find(&stub.entryName, "nimbrel_vk_stub_entry_name");
    find(&stub.nullPointers, "nimbrel_vk_stub_null_pointers");
    return stub;
}

// Points the process's loader state at the stub (the "mock" loader under <exe dir>/testlib64),
// sets it up and returns the stub's interface. Call it before anything else in the process sets
// the loader up: the set-up runs once per process.
inline const VkStub& useVkStub() {
    static const VkStub stub = [] {
        setenv("TAVORO_EMU_VK_ICD", "mock", 1);
        unsetenv("TAVORO_EMU_VK_LOADER_PATH");
        cindra::vkDispatch(false);
        return findVkStub();
    }();
    return stub;
}

// An instance, the stub's physical device, a device with one queue of family 0, and their tables
// filled through the stub, for the whole test process; null when the loader state did not open
// the stub (useVkStub first).
struct VkStubDevice {
    zandle_vk::VulkanDispatch* loader = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    zandle_vk::VulkanDispatch instanceTable{};
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    zandle_vk::VulkanDispatch deviceTable{};
    VkQueue queue = VK_NULL_HANDLE;

    static VkStubDevice* get() {
        static VkStubDevice* made = [] {
            auto* d = new VkStubDevice;   // kept for the process
            return d->init() ? d : nullptr;
        }();
        return made;
    }

private:
    bool init() {
        if (!useVkStub().loaded()) return false;
        loader = cindra::vkDispatch(false);
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        if (!loader->vkCreateInstance || loader->vkCreateInstance(&info, nullptr, &instance)) {
            return false;
        }
        zandle_vk::loadInstanceDispatch(loader, instance, &instanceTable);
        uint32_t count = 1;
        if (instanceTable.vkEnumeratePhysicalDevices(instance, &count, &physicalDevice) ||
            count != 1) {
            return false;
        }
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queueInfo{};
        queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        VkDeviceCreateInfo deviceInfo{};
        deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        if (instanceTable.vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device)) {
            return false;
        }
        zandle_vk::loadDeviceDispatch(&instanceTable, device, &deviceTable);
        deviceTable.vkGetDeviceQueue(device, 0, 0, &queue);
        return queue != VK_NULL_HANDLE;
    }
};

}  // namespace nimbrel::test

#endif  // NIMBREL_VK_STUB_BUILD
