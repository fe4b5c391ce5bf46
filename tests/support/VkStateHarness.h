// The decoder state's handlers on lavapipe, called as the decoder calls them: targets boxed,
// a command pool per call, the render thread's context. The global emulation is made once per
// process; each helper answers VK_NULL_HANDLE when a step fails.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/BumpPool.h"
#include "host-common/GraphicsAgents.h"
#include "host-common/HostmemIdRegistry.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "utils/GfxApiLogger.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace nimbrel::test {

// Overrides of a table the handlers call through (the loader's, a boxed instance's or
// device's), applied in place: set the overrides on `o`, then apply(); the destructor puts the
// table back.
struct InPlaceOverrides {
    explicit InPlaceOverrides(zandle_vk::VulkanDispatch* target)
        : target(target), saved(*target), o(saved) {}
    ~InPlaceOverrides() { *target = saved; }
    InPlaceOverrides(const InPlaceOverrides&) = delete;
    InPlaceOverrides& operator=(const InPlaceOverrides&) = delete;
    void apply() { *target = *o.table(); }

    zandle_vk::VulkanDispatch* target;
    zandle_vk::VulkanDispatch saved;
    VulkanDispatchOverrides o;
};

struct VkStateHarness {
    VkEmulation* emulation = nullptr;
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    tavoro::base::BumpPool pool;
    VkDecoderContext context{};

    // The process's emulation on the system loader (lavapipe); null when none can be made.
    static VkEmulation* liveEmulation() {
        static VkEmulation* made = createGlobalVkEmulation(vkDispatch(false), nullptr, nullptr);
        return made;
    }

    VkStateHarness() {
        emulation = liveEmulation();
        context.processName = "harness";
    }

    VkInstance createInstance(uint32_t apiVersion = VK_API_VERSION_1_0,
                              const char* engine = nullptr,
                              std::vector<const char*> extensions = {}, const void* chain = nullptr,
                              VkResult* result = nullptr) {
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = apiVersion;
        app.pEngineName = engine;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pNext = chain;
        info.pApplicationInfo = &app;
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        VkInstance instance = VK_NULL_HANDLE;
        const VkResult r = state->on_vkCreateInstance(&pool, &info, nullptr, &instance, context);
        if (result) *result = r;
        return r == VK_SUCCESS ? instance : VK_NULL_HANDLE;
    }

    VkPhysicalDevice physicalDevice(VkInstance instance) {
        uint32_t count = 1;
        VkPhysicalDevice device = VK_NULL_HANDLE;
        if (state->on_vkEnumeratePhysicalDevices(&pool, instance, &count, &device) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        return device;
    }

    // One queue of family 0 (or what `queues` asks), with the extensions and features given.
    VkDevice createDevice(VkPhysicalDevice physicalDevice, std::vector<const char*> extensions = {},
                          const VkPhysicalDeviceFeatures* features = nullptr,
                          std::vector<VkDeviceQueueCreateInfo> queues = {},
                          VkResult* result = nullptr, const void* chain = nullptr) {
        static const float kPriorities[4] = {1.f, 1.f, 1.f, 1.f};
        if (queues.empty()) {
            VkDeviceQueueCreateInfo q{};
            q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
            q.queueCount = 1;
            queues.push_back(q);
        }
        for (VkDeviceQueueCreateInfo& q : queues) {
            if (!q.pQueuePriorities) q.pQueuePriorities = kPriorities;
        }
        VkDeviceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.pNext = chain;
        info.queueCreateInfoCount = static_cast<uint32_t>(queues.size());
        info.pQueueCreateInfos = queues.data();
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        info.pEnabledFeatures = features;
        VkDevice device = VK_NULL_HANDLE;
        const VkResult r = state->on_vkCreateDevice(&pool, physicalDevice, &info, nullptr, &device);
        if (result) *result = r;
        return r == VK_SUCCESS ? device : VK_NULL_HANDLE;
    }

    VkDecoderGlobalState::Impl& records() { return *state->impl(); }
    uint64_t refusals() const { return VkDecoderGlobalState::refusedCommands(); }
    // The boxed instance's own table: what the handlers call the host through.
    zandle_vk::VulkanDispatch* tableOf(VkInstance instance) {
        return zandle_vk::dispatch_VkInstance(instance);
    }
};

// ---- Device memory: host work on a guest device the handlers made.

// Records `record` into a one-time command buffer of the device's default queue family,
// submits it on that queue (under the queue's lock) and waits for it; false when a step fails.
template <class Record>
bool submitOnce(VkDecoderGlobalState* state, VkDevice hostDevice, zandle_vk::VulkanDispatch* vk,
                Record record) {
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    std::mutex* queueLock = nullptr;
    state->lock();
    const bool found =
        state->impl()->getDefaultQueueForDeviceLocked(hostDevice, &queue, &family, &queueLock);
    state->unlock();
    if (!found) return false;
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    poolInfo.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (vk->vkCreateCommandPool(hostDevice, &poolInfo, nullptr, &pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocateInfo.commandPool = pool;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bool ok = vk->vkAllocateCommandBuffers(hostDevice, &allocateInfo, &cb) == VK_SUCCESS &&
              vk->vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS;
    if (ok) {
        record(cb);
        ok = vk->vkEndCommandBuffer(cb) == VK_SUCCESS;
    }
    if (ok) {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        std::lock_guard<std::mutex> hold(*queueLock);
        ok = vk->vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS &&
             vk->vkQueueWaitIdle(queue) == VK_SUCCESS;
    }
    vk->vkDestroyCommandPool(hostDevice, pool, nullptr);
    return ok;
}

// A buffer of `size` bytes for transfers, bound at offset 0 of the host memory; null on failure.
inline VkBuffer boundTransferBuffer(VkDevice hostDevice, zandle_vk::VulkanDispatch* vk,
                                    VkDeviceSize size, VkDeviceMemory hostMemory) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vk->vkCreateBuffer(hostDevice, &info, nullptr, &buffer) != VK_SUCCESS) return VK_NULL_HANDLE;
    if (vk->vkBindBufferMemory(hostDevice, buffer, hostMemory, 0) != VK_SUCCESS) {
        vk->vkDestroyBuffer(hostDevice, buffer, nullptr);
        return VK_NULL_HANDLE;
    }
    return buffer;
}

// ---- Buffers, images, views and samplers: device memory made through the host table, with the
// record the decoder state's memory handlers would keep for it.

// Adopts host memory of the boxed device as a guest allocation of `size` bytes of host type
// `typeIndex`.
inline void adoptHostMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize size,
                            uint32_t typeIndex) {
    auto& record = VkDecoderGlobalState::get()->impl()->memoryInfo[memory];
    record = {};
    record.device = zandle_vk::try_unbox_VkDevice(device);
    record.size = size;
    record.memoryIndex = typeIndex;
    if (typeIndex == VkDecoderGlobalState::kHostBlockMemoryTypeIndex) {
        // Host-block memory owns its block, as the allocation handler's does, so freeing it
        // never reaches the driver.
        record.hostBlock = std::make_unique<VkDecoderGlobalState::Impl::HostBlock>();
        record.hostBlock->storage.reset(calloc(1, size ? size : 1), free);
        record.hostBlock->data = record.hostBlock->storage.get();
        record.hostBlock->length = size;
        record.hostAddress = record.hostBlock->data;
    }
}

// Allocates `size` bytes of host type `typeIndex` on the boxed device and adopts them; null
// when the host refuses.
inline VkDeviceMemory allocateHostMemory(VkDevice device, VkDeviceSize size, uint32_t typeIndex) {
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = size;
    info.memoryTypeIndex = typeIndex;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (zandle_vk::dispatch_VkDevice(device)->vkAllocateMemory(
            zandle_vk::try_unbox_VkDevice(device), &info, nullptr, &memory) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    adoptHostMemory(device, memory, size, typeIndex);
    return memory;
}

inline void freeHostMemory(VkDevice device, VkDeviceMemory memory) {
    VkDecoderGlobalState::get()->impl()->memoryInfo.erase(memory);
    zandle_vk::dispatch_VkDevice(device)->vkFreeMemory(zandle_vk::try_unbox_VkDevice(device),
                                                       memory, nullptr);
}

}  // namespace nimbrel::test

// ---- Command pools, command buffers and host-visible buffers, for the queue tests. Buffers and
// memory are made through the device's host table (their handlers are not the decoder state's
// here); pools and command buffers through the handlers, as the decoder makes them.
namespace nimbrel::test {

struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
};

struct CommandHarness : VkStateHarness {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;          // boxed
    VkDevice hostDevice = VK_NULL_HANDLE;
    zandle_vk::VulkanDispatch* vk = nullptr;   // the device's table
    VkQueue queue = VK_NULL_HANDLE;            // boxed
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger streamLogger{apiLogger};

    // False when lavapipe is missing.
    bool start() {
        if (!emulation) return false;
        instance = createInstance(VK_API_VERSION_1_1);
        if (!instance) return false;
        device = createDevice(physicalDevice(instance));
        if (!device) return false;
        hostDevice = zandle_vk::try_unbox_VkDevice(device);
        vk = zandle_vk::dispatch_VkDevice(device);
        state->on_vkGetDeviceQueue(&pool, device, 0, 0, &queue);
        return queue != VK_NULL_HANDLE;
    }
    ~CommandHarness() {
        if (instance) state->on_vkDestroyInstance(&pool, instance, nullptr);
    }

    // The host pool (what the decoder hands the handlers after unboxing).
    VkCommandPool createPool(VkDevice onDevice = VK_NULL_HANDLE) {
        VkCommandPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        VkCommandPool boxed = VK_NULL_HANDLE;
        if (state->on_vkCreateCommandPool(&pool, onDevice ? onDevice : device, &info, nullptr,
                                          &boxed) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        return zandle_vk::try_unbox_VkCommandPool(boxed);
    }
    // Boxed command buffers.
    std::vector<VkCommandBuffer> allocate(VkCommandPool commandPool, uint32_t count,
                                          VkCommandBufferLevel level =
                                              VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                          VkDevice onDevice = VK_NULL_HANDLE) {
        VkCommandBufferAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        info.commandPool = commandPool;
        info.level = level;
        info.commandBufferCount = count;
        std::vector<VkCommandBuffer> out(count);
        if (state->on_vkAllocateCommandBuffers(&pool, onDevice ? onDevice : device, &info,
                                               out.data()) != VK_SUCCESS) {
            return {};
        }
        return out;
    }
    static VkCommandBuffer host(VkCommandBuffer boxed) {
        return zandle_vk::try_unbox_VkCommandBuffer(boxed);
    }
    VkResult begin(VkCommandBuffer boxed, bool secondary = false) {
        VkCommandBufferInheritanceInfo inheritance{};
        inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
        VkCommandBufferBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        if (secondary) info.pInheritanceInfo = &inheritance;
        return state->on_vkBeginCommandBuffer(&pool, boxed, &info, streamLogger);
    }
    VkResult end(VkCommandBuffer boxed) {
        return state->on_vkEndCommandBuffer(&pool, boxed, streamLogger);
    }
    // Submits the boxed command buffers (their host handles, as the decoder passes them) with
    // a host fence and waits for it.
    VkResult submitAndWait(std::vector<VkCommandBuffer> boxed) {
        std::vector<VkCommandBuffer> hosts;
        for (VkCommandBuffer b : boxed) hosts.push_back(host(b));
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        VkFence fence = VK_NULL_HANDLE;
        vk->vkCreateFence(hostDevice, &fenceInfo, nullptr, &fence);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = static_cast<uint32_t>(hosts.size());
        submit.pCommandBuffers = hosts.data();
        VkResult result = state->on_vkQueueSubmit(&pool, queue, 1, &submit, fence);
        if (result == VK_SUCCESS) {
            // Long enough for a loaded machine running sanitized drivers side by side: a timeout
            // here would free what the queue still reads.
            result = vk->vkWaitForFences(hostDevice, 1, &fence, VK_TRUE, 60'000'000'000ull);
        }
        vk->vkDestroyFence(hostDevice, fence, nullptr);
        return result;
    }

    // A mapped buffer of host-visible, coherent memory (lavapipe's every type is), with its
    // buffer record.
    HostBuffer hostBuffer(VkDeviceSize size,
                          VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                     VK_BUFFER_USAGE_TRANSFER_DST_BIT) {
        HostBuffer out;
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        if (vk->vkCreateBuffer(hostDevice, &info, nullptr, &out.buffer) != VK_SUCCESS) return {};
        VkMemoryRequirements requirements{};
        vk->vkGetBufferMemoryRequirements(hostDevice, out.buffer, &requirements);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = static_cast<uint32_t>(__builtin_ctz(requirements.memoryTypeBits));
        if (vk->vkAllocateMemory(hostDevice, &allocate, nullptr, &out.memory) != VK_SUCCESS ||
            vk->vkBindBufferMemory(hostDevice, out.buffer, out.memory, 0) != VK_SUCCESS ||
            vk->vkMapMemory(hostDevice, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped) !=
                VK_SUCCESS) {
            return {};
        }
        out.size = size;
        auto& record = records().bufferInfo[out.buffer];
        record.device = hostDevice;
        record.memory = out.memory;
        record.size = size;
        return out;
    }
    void destroy(HostBuffer& b) {
        records().bufferInfo.erase(b.buffer);
        vk->vkDestroyBuffer(hostDevice, b.buffer, nullptr);
        vk->vkFreeMemory(hostDevice, b.memory, nullptr);
        b = {};
    }
};

// The VM operations of a monitor that keeps host ranges in the library's own registry.
inline const QTavoroVmOperations* registryVmOps() {
    static const QTavoroVmOperations ops = [] {
        QTavoroVmOperations table{};
        table.hostmemRegister = vmOps_hostmemRegister;
        table.hostmemUnregister = vmOps_hostmemUnregister;
        return table;
    }();
    return &ops;
}

}  // namespace nimbrel::test
