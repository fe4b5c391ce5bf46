// One Vulkan instance and device, with external memory descriptors enabled, for the whole test
// process. Both live until the process ends: destroying the last instance makes the loader
// unload the driver, whose allocations the leak checker could then not attribute.
#pragma once

#include <vulkan/vulkan.h>

#include <string>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatchLoad.h"
#include "stream-servers/vulkan/VulkanLoader.h"

namespace nimbrel::test {

struct LavapipeDevice {
    zandle_vk::VulkanDispatch* loader = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    zandle_vk::VulkanDispatch instanceTable{};
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    std::vector<std::string> offeredExtensions;
    VkDevice device = VK_NULL_HANDLE;
    zandle_vk::VulkanDispatch deviceTable{};
    VkQueue queue = VK_NULL_HANDLE;

    // The process's device, made on the first call; null when the driver cannot make one.
    static LavapipeDevice* get() {
        static LavapipeDevice* made = [] {
            auto* d = new LavapipeDevice;
            return d->init() ? d : nullptr;
        }();
        return made;
    }

private:
    bool init() {
        loader = cindra::vkDispatch(false);
        if (!loader || !zandle_vk::VulkanDispatch::hasLoaderEntryPoints(*loader)) return false;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        if (loader->vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
        zandle_vk::loadInstanceDispatch(loader, instance, &instanceTable);
        uint32_t count = 1;
        const VkResult r =
            instanceTable.vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
        if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) return false;
        instanceTable.vkGetPhysicalDeviceProperties(physicalDevice, &properties);
        uint32_t n = 0;
        instanceTable.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &n, nullptr);
        std::vector<VkExtensionProperties> extensions(n);
        instanceTable.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &n,
                                                           extensions.data());
        for (const auto& e : extensions) offeredExtensions.push_back(e.extensionName);

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queueInfo{};
        queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        const char* enabled[] = {"VK_KHR_external_memory_fd"};
        VkDeviceCreateInfo deviceInfo{};
        deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        deviceInfo.enabledExtensionCount = 1;
        deviceInfo.ppEnabledExtensionNames = enabled;
        if (instanceTable.vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) !=
            VK_SUCCESS) {
            return false;
        }
        zandle_vk::loadDeviceDispatch(&instanceTable, device, &deviceTable);
        deviceTable.vkGetDeviceQueue(device, 0, 0, &queue);
        return true;
    }
};

}  // namespace nimbrel::test
