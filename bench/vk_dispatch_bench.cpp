// Calls through the Vulkan function tables against the loader's exports linked directly, on
// lavapipe. The loader-level table holds the loader's own exports, so the pair measures what the
// table adds; the device and instance tables show the driver's entry points they resolve to.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <vulkan/vulkan_core.h>

#include "stream-servers/vulkan/VulkanDispatchLoad.h"
#include "stream-servers/vulkan/VulkanLoader.h"

// The loader's exports, linked directly.
extern "C" {
// These are declared by hand with C linkage, so the linker matches the name alone. The parameter
// lists must stay equal to Vulkan's own, since a mismatch would still link.
VKAPI_ATTR VkResult VKAPI_CALL vkGetFenceStatus(VkDevice device, VkFence fence);
VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFormatProperties(VkPhysicalDevice physicalDevice,
                                                               VkFormat format,
                                                               VkFormatProperties* properties);
}

namespace {

// State shared by all rows of the file. The early returns in vk() leave ok false with some handles
// still null, so nothing here may be used before ready() has passed.
struct Vk {
    zandle_vk::VulkanDispatch* loader = nullptr;
    zandle_vk::VulkanDispatch instanceTable{};
    zandle_vk::VulkanDispatch deviceTable{};
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    bool ok = false;
};

// The lambda runs once, on the first call, and its object is never deleted, so no Vulkan teardown
// runs at exit.
Vk& vk() {
    static Vk* state = [] {
        auto* s = new Vk();
        // The last argument 0 keeps a value already set in the environment, so a caller can choose
        // another driver. It has to come before the loader looks for drivers.
        setenv("VK_ICD_FILENAMES", NIMBREL_LAVAPIPE_ICD, 0);
        s->loader = cindra::vkDispatch(false);
        if (!s->loader->vkCreateInstance) return s;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        if (s->loader->vkCreateInstance(&info, nullptr, &s->instance) != VK_SUCCESS) return s;
        zandle_vk::loadInstanceDispatch(s->loader, s->instance, &s->instanceTable);
        // Going in, count is the room for one handle, so a host with several devices yields just
        // one of them. Coming back as 0 it means there is no device.
        uint32_t count = 1;
        s->instanceTable.vkEnumeratePhysicalDevices(s->instance, &count, &s->physicalDevice);
        if (count == 0) return s;
        const float priority = 1.0f;
        // The family index stays 0, a family that any Vulkan device has. No row submits to the
        // queue; it is there because device creation asks for one.
        VkDeviceQueueCreateInfo queue{};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo deviceInfo{};
        deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queue;
        if (s->instanceTable.vkCreateDevice(s->physicalDevice, &deviceInfo, nullptr, &s->device) !=
            VK_SUCCESS) {
            return s;
        }
        zandle_vk::loadDeviceDispatch(&s->instanceTable, s->device, &s->deviceTable);
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // The fence starts signalled and is never reset, so each status query takes the same path
        // and returns VK_SUCCESS.
        fenceInfo.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        s->ok = s->deviceTable.vkCreateFence(s->device, &fenceInfo, nullptr, &s->fence) ==
                VK_SUCCESS;
        return s;
    }();
    return *state;
}

// After a false return the caller must leave before its timing loop. The first row to call this
// also pays for the whole set-up, outside its clock.
bool ready(benchmark::State& state) {
    if (!vk().ok) state.SkipWithError("no Vulkan device");
    return vk().ok;
}

void BM_GetFenceStatus_Direct(benchmark::State& state) {
    if (!ready(state)) return;
    // vk() is called inside the loop in the table rows too, so its cost falls on both sides of the
    // comparison.
    for (auto _ : state) benchmark::DoNotOptimize(vkGetFenceStatus(vk().device, vk().fence));
}

void BM_GetFenceStatus_LoaderTable(benchmark::State& state) {
    if (!ready(state)) return;
    const zandle_vk::VulkanDispatch* table = vk().loader;
    for (auto _ : state) {
        // Makes the compiler assume the pointer may have changed, so the table's entry is loaded
        // again on each pass instead of once before the loop.
        benchmark::DoNotOptimize(table);
        benchmark::DoNotOptimize(table->vkGetFenceStatus(vk().device, vk().fence));
    }
}

void BM_GetFenceStatus_DeviceTable(benchmark::State& state) {
    if (!ready(state)) return;
    const zandle_vk::VulkanDispatch* table = &vk().deviceTable;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table);
        benchmark::DoNotOptimize(table->vkGetFenceStatus(vk().device, vk().fence));
    }
}

// Formats change from call to call, so no answer can be reused.
constexpr VkFormat kFormats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM,
                                 VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_D32_SFLOAT};

void BM_GetFormatProperties_Direct(benchmark::State& state) {
    if (!ready(state)) return;
    VkFormatProperties out{};
    size_t i = 0;
    for (auto _ : state) {
        // The mask picks entries 0, 1, 2, 3, 0 and so on. It works because kFormats has exactly
        // four entries; another length needs another way of wrapping.
        vkGetPhysicalDeviceFormatProperties(vk().physicalDevice, kFormats[i++ & 3], &out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_GetFormatProperties_LoaderTable(benchmark::State& state) {
    if (!ready(state)) return;
    const zandle_vk::VulkanDispatch* table = vk().loader;
    VkFormatProperties out{};
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table);
        table->vkGetPhysicalDeviceFormatProperties(vk().physicalDevice, kFormats[i++ & 3], &out);
        benchmark::DoNotOptimize(out);
    }
}

// Physical-device commands are instance-level and cannot be resolved through a device, hence the
// instance table here and not deviceTable.
void BM_GetFormatProperties_InstanceTable(benchmark::State& state) {
    if (!ready(state)) return;
    const zandle_vk::VulkanDispatch* table = &vk().instanceTable;
    VkFormatProperties out{};
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table);
        table->vkGetPhysicalDeviceFormatProperties(vk().physicalDevice, kFormats[i++ & 3], &out);
        benchmark::DoNotOptimize(out);
    }
}

// Pairs run back to back in the same binary so their ratio is taken side by side.
BENCHMARK(BM_GetFenceStatus_Direct);
BENCHMARK(BM_GetFenceStatus_LoaderTable);
BENCHMARK(BM_GetFenceStatus_DeviceTable);
BENCHMARK(BM_GetFormatProperties_Direct);
BENCHMARK(BM_GetFormatProperties_LoaderTable);
BENCHMARK(BM_GetFormatProperties_InstanceTable);

}  // namespace
