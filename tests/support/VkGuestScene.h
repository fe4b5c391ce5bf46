/*
 * Runs a fixed Vulkan workload through whatever dispatch table the caller passes and records the
 * results in a plain struct, so that two runs can be compared field by field. runVkScene makes and
 * destroys all its own objects, threading one ok flag through the sequence: the first failing step
 * is named, the guarded steps after it are skipped, and once a device exists control still reaches
 * the common teardown. The bring-up and tear-down helpers serve callers that want only an instance
 * or a device, and they share device creation with the scene.
 */
#pragma once

// One Vulkan scene written against a VulkanDispatch-shaped table, run the same way on the host's
// driver directly and through a guest's encoder and the decoder: bring-up (instance, physical
// device, device, queue), properties and memory properties, a buffer and an image with their
// memory requirements, memory allocated and bound, a command buffer that fills the buffer and
// clears the image, submitted with a fence and waited for, then everything destroyed. What the
// guest sees on the way is kept for comparison.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"

namespace nimbrel::testing {

// Read failure first: a step that was not reached leaves its fields at the defaults given here, so
// zeroed requirements or an empty list can mean "skipped" as well as "reported so".
struct VkSceneSeen {
    // "" when every step succeeded, else the first step that did not.
    std::string failure;
    // These handles outlive their instance, which is destroyed before the scene returns; compare
    // them or count them, but pass them to no Vulkan call.
    std::vector<VkPhysicalDevice> physicalDevices;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    std::vector<VkQueueFamilyProperties> queueFamilies;
    VkMemoryRequirements bufferRequirements{};
    VkMemoryRequirements imageRequirements{};
    // VK_NOT_READY also marks a run that never got as far as waiting. Both results are stored
    // before the wait is judged, so a failed wait still leaves them for comparison.
    VkResult waitResult = VK_NOT_READY;
    VkResult fenceStatus = VK_NOT_READY;
    // The buffer's first words as the guest reads them back (when the scene maps it).
    std::vector<uint32_t> bufferWords;
};

struct VkSceneOptions {
    // Map the filled buffer and invalidate it to read what the fill wrote.
    bool readBack = true;
    // Called once the work is done, before anything is destroyed.
    std::function<void()> beforeTeardown;
};

// vkCmdFillBuffer writes whole 32-bit words, so this must stay a multiple of 4; 4096 bytes make
// 1024 words.
inline constexpr VkDeviceSize kSceneBufferSize = 4096;
inline constexpr uint32_t kSceneFillWord = 0x5A17C0DE;
inline constexpr uint32_t kSceneImageExtent = 16;

// Returns the lowest memory type index that the allowed mask permits and that has every bit of
// flags, or UINT32_MAX when there is none. With allowed 0b0110 and only types 2 and 3
// host-visible, asking for host-visible skips 0 (not allowed) and 1 (lacks the flag) and gives 2.
// Flags of 0 accept the first allowed type; a mask of 0 always gives UINT32_MAX.
inline uint32_t sceneMemoryType(const VkPhysicalDeviceMemoryProperties& props, uint32_t allowed,
                                VkMemoryPropertyFlags flags) {
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        // Vulkan has at most 32 memory types, so the shift stays within the 32-bit mask.
        if ((allowed & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) return i;
    }
    return UINT32_MAX;
}

// A device on `physical` with one queue of family 0.
inline VkResult createVkSceneDevice(const zandle_vk::VulkanDispatch& vk, VkPhysicalDevice physical,
                                    VkDevice* device) {
    // The create info reaches this local through a pointer, so it has to live until vkCreateDevice
    // returns.
    const float priority = 1.f;
    VkDeviceQueueCreateInfo queueInfo{};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueFamilyIndex = 0;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkDeviceCreateInfo deviceInfo{};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    return vk.vkCreateDevice(physical, &deviceInfo, nullptr, device);
}

// An instance, its first physical device, a device with one queue of family 0 and that queue.
struct VkSceneDevice {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
};

// Its instance and physical device alone: "" when both were made, else the step that failed
// (what it made is destroyed again).
inline std::string bringUpVkSceneInstance(const zandle_vk::VulkanDispatch& vk, VkSceneDevice* d,
                                          const char* appName, uint32_t apiVersion) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = appName;
    app.apiVersion = apiVersion;
    VkInstanceCreateInfo instanceInfo{};
    instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instanceInfo.pApplicationInfo = &app;
    VkResult r = vk.vkCreateInstance(&instanceInfo, nullptr, &d->instance);
    if (r != VK_SUCCESS) return "vkCreateInstance: " + std::to_string(static_cast<int>(r));
    // Room for one handle only: on a host with several devices the call fills in the first and
    // answers VK_INCOMPLETE, which is accepted below.
    uint32_t count = 1;
    r = vk.vkEnumeratePhysicalDevices(d->instance, &count, &d->physical);
    // The null check covers a host that answers success with no devices, where the handle is left
    // untouched.
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || !d->physical) {
        vk.vkDestroyInstance(d->instance, nullptr);
        *d = {};
        return "vkEnumeratePhysicalDevices: none";
    }
    return "";
}

// Brings one up: "" when every step succeeded, else the step that did not (what it made is
// destroyed again).
inline std::string bringUpVkSceneDevice(const zandle_vk::VulkanDispatch& vk, VkSceneDevice* d,
                                        const char* appName, uint32_t apiVersion) {
    const std::string failure = bringUpVkSceneInstance(vk, d, appName, apiVersion);
    // The instance step has already cleaned up after itself, so there is nothing to destroy here.
    if (!failure.empty()) return failure;
    const VkResult r = createVkSceneDevice(vk, d->physical, &d->device);
    if (r != VK_SUCCESS) {
        vk.vkDestroyInstance(d->instance, nullptr);
        *d = {};
        return "vkCreateDevice: " + std::to_string(static_cast<int>(r));
    }
    // Family 0, index 0 is the one queue createVkSceneDevice asks for. It belongs to the device
    // and needs no destroy of its own.
    vk.vkGetDeviceQueue(d->device, 0, 0, &d->queue);
    return "";
}

// Destroys the device before the instance that owns it. The null checks let it take a bring-up
// that stopped at the instance, and the reset makes a second call do nothing.
inline void tearDownVkSceneDevice(const zandle_vk::VulkanDispatch& vk, VkSceneDevice* d) {
    if (d->device) vk.vkDestroyDevice(d->device, nullptr);
    if (d->instance) vk.vkDestroyInstance(d->instance, nullptr);
    *d = {};
}

inline VkSceneSeen runVkScene(const zandle_vk::VulkanDispatch& vk, VkSceneOptions options = {}) {
    VkSceneSeen seen;
    // Keeps the first failure only, as name and numeric result: an image creation answering
    // VK_ERROR_OUT_OF_DEVICE_MEMORY gives "vkCreateImage: -2". Anything but VK_SUCCESS counts as
    // failure, including positive codes such as VK_TIMEOUT.
    auto step = [&seen](const char* name, VkResult r) {
        if (r != VK_SUCCESS && seen.failure.empty()) {
            seen.failure = std::string(name) + ": " + std::to_string(static_cast<int>(r));
        }
        return r == VK_SUCCESS;
    };

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "scene";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo instanceInfo{};
    instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instanceInfo.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (!step("vkCreateInstance", vk.vkCreateInstance(&instanceInfo, nullptr, &instance))) {
        return seen;
    }

    uint32_t count = 0;
    bool ok = step("vkEnumeratePhysicalDevices (count)",
                   vk.vkEnumeratePhysicalDevices(instance, &count, nullptr));
    if (ok && count) {
        seen.physicalDevices.resize(count);
        ok = step("vkEnumeratePhysicalDevices",
                  vk.vkEnumeratePhysicalDevices(instance, &count, seen.physicalDevices.data()));
        // The second call writes back how many handles it filled in, which may be fewer than the
        // first call announced; this drops the unused tail.
        seen.physicalDevices.resize(count);
    }
    if (!ok || seen.physicalDevices.empty()) {
        // Success with a count of zero leaves no failure text, so one is set here; otherwise the
        // empty string would read as a complete run.
        if (seen.failure.empty()) seen.failure = "no physical device";
        vk.vkDestroyInstance(instance, nullptr);
        return seen;
    }
    VkPhysicalDevice physical = seen.physicalDevices[0];
    vk.vkGetPhysicalDeviceProperties(physical, &seen.properties);
    vk.vkGetPhysicalDeviceMemoryProperties(physical, &seen.memory);
    uint32_t families = 0;
    vk.vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    seen.queueFamilies.resize(families);
    vk.vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, seen.queueFamilies.data());
    seen.queueFamilies.resize(families);

    VkDevice device = VK_NULL_HANDLE;
    if (!step("vkCreateDevice", createVkSceneDevice(vk, physical, &device))) {
        vk.vkDestroyInstance(instance, nullptr);
        return seen;
    }
    VkQueue queue = VK_NULL_HANDLE;
    vk.vkGetDeviceQueue(device, 0, 0, &queue);
    // vkGetDeviceQueue returns no result, so a missing queue shows only as a null handle. The test
    // on queue below then turns ok false and the rest is skipped down to the teardown.
    if (!queue && seen.failure.empty()) seen.failure = "vkGetDeviceQueue: no queue";

    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = kSceneBufferSize;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // From here each step runs only if ok still holds; the short circuit keeps a later call from
    // seeing a handle that was never made.
    ok = queue && step("vkCreateBuffer", vk.vkCreateBuffer(device, &bufferInfo, nullptr, &buffer));
    if (ok) vk.vkGetBufferMemoryRequirements(device, buffer, &seen.bufferRequirements);

    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {kSceneImageExtent, kSceneImageExtent, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // The image starts without a defined layout, so the command buffer has to transition it before
    // the clear.
    imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    ok = ok && step("vkCreateImage", vk.vkCreateImage(device, &imageInfo, nullptr, &image));
    if (ok) vk.vkGetImageMemoryRequirements(device, image, &seen.imageRequirements);

    // If a creation above failed, its memoryTypeBits is still 0 and the search gives UINT32_MAX.
    // That is why the check below tests ok first: the real failure would otherwise be overwritten
    // with "no memory type".
    const uint32_t hostType =
        sceneMemoryType(seen.memory, seen.bufferRequirements.memoryTypeBits,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    const uint32_t imageType = sceneMemoryType(seen.memory, seen.imageRequirements.memoryTypeBits, 0);
    if (ok && (hostType == UINT32_MAX || imageType == UINT32_MAX)) {
        seen.failure = "no memory type";
        ok = false;
    }
    VkDeviceMemory bufferMemory = VK_NULL_HANDLE;
    VkDeviceMemory imageMemory = VK_NULL_HANDLE;
    if (ok) {
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The required size may be larger than the size the buffer was created with, so the
        // allocation follows the requirements and not kSceneBufferSize.
        alloc.allocationSize = seen.bufferRequirements.size;
        alloc.memoryTypeIndex = hostType;
        ok = step("vkAllocateMemory (buffer)",
                  vk.vkAllocateMemory(device, &alloc, nullptr, &bufferMemory));
        alloc.allocationSize = seen.imageRequirements.size;
        alloc.memoryTypeIndex = imageType;
        ok = ok && step("vkAllocateMemory (image)",
                        vk.vkAllocateMemory(device, &alloc, nullptr, &imageMemory));
        // Each resource has an allocation to itself, so offset 0 satisfies any alignment. Both
        // must be bound before the commands that use them are recorded.
        ok = ok && step("vkBindBufferMemory", vk.vkBindBufferMemory(device, buffer, bufferMemory, 0));
        ok = ok && step("vkBindImageMemory", vk.vkBindImageMemory(device, image, imageMemory, 0));
    }

    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    if (ok) {
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        poolInfo.queueFamilyIndex = 0;
        ok = step("vkCreateCommandPool", vk.vkCreateCommandPool(device, &poolInfo, nullptr, &pool));
        VkCommandBufferAllocateInfo cbInfo{};
        cbInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cbInfo.commandPool = pool;
        cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cbInfo.commandBufferCount = 1;
        ok = ok && step("vkAllocateCommandBuffers", vk.vkAllocateCommandBuffers(device, &cbInfo, &cb));
    }
    if (ok) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ok = step("vkBeginCommandBuffer", vk.vkBeginCommandBuffer(cb, &begin));
    }
    if (ok) {
        vk.vkCmdFillBuffer(cb, buffer, 0, kSceneBufferSize, kSceneFillWord);
        // Moves the image to the layout the clear names. Nothing earlier touches it, so there is
        // no source access to wait for, and the old layout UNDEFINED may discard the contents
        // because the clear overwrites all of them.
        VkImageMemoryBarrier toTransfer{};
        toTransfer.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        toTransfer.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        toTransfer.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        toTransfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        toTransfer.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toTransfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toTransfer.image = image;
        // One mip level and one array layer, which is the entire image; the clear reuses this same
        // range.
        toTransfer.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                &toTransfer);
        const VkClearColorValue colour{{0.25f, 0.5f, 0.75f, 1.f}};
        vk.vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                                &toTransfer.subresourceRange);
        // Makes the fill's writes available to host reads. Waiting for the fence alone does not do
        // that, so without this barrier the mapped words could be stale.
        VkBufferMemoryBarrier toHost{};
        toHost.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        toHost.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toHost.buffer = buffer;
        toHost.size = VK_WHOLE_SIZE;
        vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                                0, nullptr, 1, &toHost, 0, nullptr);
        // The vkCmd calls return nothing, so an error met while recording is first reported here.
        ok = step("vkEndCommandBuffer", vk.vkEndCommandBuffer(cb));
    }
    if (ok) {
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        ok = step("vkCreateFence", vk.vkCreateFence(device, &fenceInfo, nullptr, &fence));
    }
    if (ok) {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        ok = step("vkQueueSubmit", vk.vkQueueSubmit(queue, 1, &submit, fence));
    }
    if (ok) {
        // No practical timeout: work that never completes blocks the run here instead of producing
        // a failure.
        seen.waitResult = vk.vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
        seen.fenceStatus = vk.vkGetFenceStatus(device, fence);
        ok = step("vkWaitForFences", seen.waitResult);
    }
    if (ok && options.readBack) {
        void* data = nullptr;
        ok = step("vkMapMemory", vk.vkMapMemory(device, bufferMemory, 0, VK_WHOLE_SIZE, 0, &data));
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = bufferMemory;
        range.size = VK_WHOLE_SIZE;
        // Only HOST_VISIBLE was asked of the memory type, so it may not be coherent and the host's
        // view has to be refreshed before reading. The range covers the whole mapping, which
        // avoids rounding to the non-coherent atom size.
        ok = ok && step("vkInvalidateMappedMemoryRanges",
                        vk.vkInvalidateMappedMemoryRanges(device, 1, &range));
        if (ok && data) {
            // Four words, 16 of the 4096 bytes, are kept as a sample; after a successful fill each
            // equals kSceneFillWord.
            seen.bufferWords.resize(4);
            std::memcpy(seen.bufferWords.data(), data, 16);
        }
        // Tests data and not ok, so the memory is unmapped even when the invalidate failed.
        if (data) vk.vkUnmapMemory(device, bufferMemory);
    }

    // Also runs when a step after device creation failed, so the callback cannot assume the work
    // was submitted. The early returns above, before a device exists, skip it.
    if (options.beforeTeardown) options.beforeTeardown();
    // Failed runs arrive here too, so each handle is checked for null. Users go before what they
    // rest on: the command buffer before its pool, the image and buffer before their memory, and
    // everything before the device and then the instance.
    if (fence) vk.vkDestroyFence(device, fence, nullptr);
    if (cb) vk.vkFreeCommandBuffers(device, pool, 1, &cb);
    if (pool) vk.vkDestroyCommandPool(device, pool, nullptr);
    if (image) vk.vkDestroyImage(device, image, nullptr);
    if (buffer) vk.vkDestroyBuffer(device, buffer, nullptr);
    if (imageMemory) vk.vkFreeMemory(device, imageMemory, nullptr);
    if (bufferMemory) vk.vkFreeMemory(device, bufferMemory, nullptr);
    vk.vkDestroyDevice(device, nullptr);
    vk.vkDestroyInstance(instance, nullptr);
    return seen;
}

}  // namespace nimbrel::testing
