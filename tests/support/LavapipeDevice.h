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

// The calls build on each other: `loader` creates the instance, the instance fills
// `instanceTable`, and that table creates the device that fills `deviceTable`. A member is usable
// only once its step in `init` has passed, and `get` hands out the object only when every step
// has.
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
        // The initialiser of a function-local static runs once, even with several threads calling.
        // A failed `init` is remembered as null too, so later calls return null at once rather
        // than trying the driver again.
        static LavapipeDevice* made = [] {
            auto* d = new LavapipeDevice;
            return d->init() ? d : nullptr;
        }();
        return made;
    }

    // The first memory type among `allowed` with every flag of `flags`; 0 when none has them.
    uint32_t memoryType(uint32_t allowed, VkMemoryPropertyFlags flags) const {
        VkPhysicalDeviceMemoryProperties props{};
        instanceTable.vkGetPhysicalDeviceMemoryProperties(physicalDevice, &props);
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
            // Bit i of `allowed` stands for memory type i. Comparing with `flags` asks for every
            // flag, where a plain non-zero test would accept just one of them. With `allowed`
            // 0b110 and only types 0 and 2 having the flags, type 0 is skipped by the mask, type 1
            // by its flags, and 2 is returned.
            if ((allowed & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
        return 0;
    }

    // A square 2D image in dedicated device memory that is exported as an opaque descriptor.
    struct ExportedImage {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        // The driver's size for the allocation, padding and alignment included, so it can exceed
        // extent * extent * bytes per pixel. An importer has to use this value.
        VkDeviceSize size = 0;
        // -1 until the export succeeds. After that the descriptor belongs to the caller, who
        // closes it unless a Vulkan import has taken it over.
        int fd = -1;
    };
    // False when a step fails; what was made by then is in `out` for the caller to free.
    bool createExportedImage(VkFormat format, uint32_t extent, VkImageUsageFlags usage,
                             ExportedImage* out) const {
        // Vulkan wants the handle type named when the image is created, and again on the memory
        // bound to it; the two have to agree.
        VkExternalMemoryImageCreateInfo external{};
        external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
        external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.pNext = &external;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {extent, extent, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (deviceTable.vkCreateImage(device, &info, nullptr, &out->image) != VK_SUCCESS) {
            return false;
        }
        // The size and the permitted memory types are known only once the image exists, so it is
        // created before its memory.
        VkMemoryRequirements req{};
        deviceTable.vkGetImageMemoryRequirements(device, out->image, &req);
        VkMemoryDedicatedAllocateInfo dedicated{};
        dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
        dedicated.image = out->image;
        VkExportMemoryAllocateInfo exportInfo{};
        exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
        exportInfo.pNext = &dedicated;
        exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The chain runs from `alloc` to `exportInfo` to `dedicated`, which names the image. The
        // driver follows these pointers during the allocate call, so all three locals must still
        // be in scope there.
        alloc.pNext = &exportInfo;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        // The bind is tried only after the allocation succeeded. Its offset has to be 0, because
        // dedicated memory holds this one image from its start.
        if (deviceTable.vkAllocateMemory(device, &alloc, nullptr, &out->memory) != VK_SUCCESS ||
            deviceTable.vkBindImageMemory(device, out->image, out->memory, 0) != VK_SUCCESS) {
            return false;
        }
        // An extension function, fetched by name from the device; the pointer is null when the
        // device does not provide it, which the check below treats as a failed step.
        auto getFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(
            deviceTable.vkGetDeviceProcAddr(device, "vkGetMemoryFdKHR"));
        VkMemoryGetFdInfoKHR fdInfo{};
        fdInfo.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
        fdInfo.memory = out->memory;
        fdInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        if (!getFd || getFd(device, &fdInfo, &out->fd) != VK_SUCCESS) {
            out->fd = -1;
            return false;
        }
        // Set last, so in an `out` that started with its defaults a non-zero size means that
        // image, memory and descriptor are all there.
        out->size = req.size;
        return true;
    }

private:
    bool init() {
        loader = cindra::vkDispatch(false);
        if (!loader || !zandle_vk::VulkanDispatch::hasLoaderEntryPoints(*loader)) return false;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        // Version 1.1 has external memory and dedicated allocation in its core, which leaves the
        // descriptor export as the one extension to enable below.
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        if (loader->vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
        zandle_vk::loadInstanceDispatch(loader, instance, &instanceTable);
        // Room for one device, so the first one listed is used. With two devices present the call
        // writes one and returns VK_INCOMPLETE, which is therefore accepted; with none, `count`
        // comes back 0 and `init` fails.
        uint32_t count = 1;
        const VkResult r =
            instanceTable.vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
        if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) return false;
        instanceTable.vkGetPhysicalDeviceProperties(physicalDevice, &properties);
        // The first call, given no array, only reports how many there are; the second fills the
        // array of that size. The resulting names are what the driver offers, not what is enabled
        // on the device.
        uint32_t n = 0;
        instanceTable.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &n, nullptr);
        std::vector<VkExtensionProperties> extensions(n);
        instanceTable.vkEnumerateDeviceExtensionProperties(physicalDevice, nullptr, &n,
                                                           extensions.data());
        for (const auto& e : extensions) offeredExtensions.push_back(e.extensionName);

        // Read through a pointer by vkCreateDevice, so it must outlive that call. The queue family
        // index is left at 0 by the zero initialisation and has to match the family passed to
        // vkGetDeviceQueue.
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
        // Creation fails when the driver lacks the extension in `enabled`, and `get` then returns
        // null.
        if (instanceTable.vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) !=
            VK_SUCCESS) {
            return false;
        }
        // The queue is fetched through `deviceTable`, so the table has to be filled first.
        zandle_vk::loadDeviceDispatch(&instanceTable, device, &deviceTable);
        deviceTable.vkGetDeviceQueue(device, 0, 0, &queue);
        return true;
    }
};

}  // namespace nimbrel::test
