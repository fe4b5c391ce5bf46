// A copy of a filled Vulkan function table in which single members are replaced by test
// functions: to stand in for what the test driver lacks (memory budgets, queue checkpoints,
// buffer markers) and to inject results (an allocation that fails with a given VkResult).
//
//   VulkanDispatchOverrides o(lavapipe->deviceTable);
//   o.override<&zandle_vk::VulkanDispatch::vkAllocateMemory>(
//       [&](VkDevice d, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks* a,
//           VkDeviceMemory* out) {
//           ++calls;
//           return o.underlying().vkAllocateMemory(d, info, a, out);
//       });
//   o.fail<&zandle_vk::VulkanDispatch::vkMapMemory>(VK_ERROR_MEMORY_MAP_FAILED);
//   codeUnderTest(o.table());
//
// A table member is a plain C function pointer, so each overridable member has one process-wide
// slot that holds the test function; the member points at a function that calls through that
// slot. One live object owns a member's slot at a time (a second claim ends the test process
// with a message); the destructor restores the table and frees its slots. Calls may come from
// any thread, also while another member is overridden; setting or restoring a member itself
// writes the table, so do it while the code under test is not reading that member.
#pragma once

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"

namespace nimbrel::test {

namespace dispatch_overrides_detail {

template <auto Member>
using MemberPfn =
    std::remove_cvref_t<decltype(std::declval<zandle_vk::VulkanDispatch&>().*Member)>;

template <auto Member>
size_t memberOffset() {
    static const zandle_vk::VulkanDispatch probe{};
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*Member)) -
                               reinterpret_cast<const char*>(&probe));
}

// The member's command name, for messages.
template <auto Member>
const char* memberName() {
    for (const zandle_vk::VulkanEntryInfo& info : zandle_vk::kVulkanEntryInfo) {
        if (info.offset == memberOffset<Member>()) return info.name;
    }
    return "?";
}

template <auto Member, class Pfn>
struct Slot;

template <auto Member, class R, class... A>
struct Slot<Member, R(VKAPI_PTR*)(A...)> {
    using Result = R;
    using Function = std::function<R(A...)>;

    static inline std::mutex lock;
    static inline const void* owner = nullptr;
    static inline std::shared_ptr<const Function> function;

    // What the table's member points at while it is overridden. The test function is copied
    // out under the lock, so a restore during a call waits for nothing and frees nothing early.
    static R VKAPI_PTR call(A... args) {
        std::shared_ptr<const Function> fn;
        {
            std::lock_guard<std::mutex> hold(lock);
            fn = function;
        }
        if (!fn) {
            std::fprintf(stderr, "%s: called through a table whose override has ended\n",
                         memberName<Member>());
            std::abort();
        }
        return (*fn)(args...);
    }
};

template <auto Member>
using SlotOf = Slot<Member, MemberPfn<Member>>;

}  // namespace dispatch_overrides_detail

class VulkanDispatchOverrides {
public:
    explicit VulkanDispatchOverrides(const zandle_vk::VulkanDispatch& underlying)
        : underlying_(underlying), table_(underlying) {}
    ~VulkanDispatchOverrides() {
        for (auto& claim : claims_) claim.release();
    }
    VulkanDispatchOverrides(const VulkanDispatchOverrides&) = delete;
    VulkanDispatchOverrides& operator=(const VulkanDispatchOverrides&) = delete;

    // The table to hand to the code under test; it lives as long as this object.
    zandle_vk::VulkanDispatch* table() { return &table_; }
    // The table it was copied from, unchanged: test functions call the driver through it.
    const zandle_vk::VulkanDispatch& underlying() const { return underlying_; }

    // Makes the member call `fn`, anything callable with the member's parameters whose result
    // converts to the member's result. Replaces an earlier override of the same member.
    template <auto Member, class F>
    void override(F&& fn) {
        using Slot = dispatch_overrides_detail::SlotOf<Member>;
        auto function = std::make_shared<const typename Slot::Function>(std::forward<F>(fn));
        {
            std::lock_guard<std::mutex> hold(Slot::lock);
            if (Slot::owner && Slot::owner != this) {
                std::fprintf(stderr, "%s: overridden by another live table already\n",
                             dispatch_overrides_detail::memberName<Member>());
                std::abort();
            }
            Slot::owner = this;
            Slot::function = std::move(function);
        }
        table_.*Member = &Slot::call;
        const size_t offset = dispatch_overrides_detail::memberOffset<Member>();
        for (const auto& claim : claims_) {
            if (claim.offset == offset) return;
        }
        claims_.push_back({offset, [this] {
                               std::lock_guard<std::mutex> hold(Slot::lock);
                               Slot::owner = nullptr;
                               Slot::function.reset();
                               table_.*Member = underlying_.*Member;
                           }});
    }

    // Makes the member return `result` without calling the driver.
    template <auto Member>
    void fail(VkResult result) {
        static_assert(
            std::is_same_v<typename dispatch_overrides_detail::SlotOf<Member>::Result, VkResult>,
            "only a command that returns a VkResult can fail");
        override<Member>([result](auto&&...) { return result; });
    }

    // Puts the underlying member back and frees its slot.
    template <auto Member>
    void restore() {
        const size_t offset = dispatch_overrides_detail::memberOffset<Member>();
        for (auto it = claims_.begin(); it != claims_.end(); ++it) {
            if (it->offset == offset) {
                it->release();
                claims_.erase(it);
                return;
            }
        }
    }

private:
    struct Claim {
        size_t offset;
        std::function<void()> release;
    };

    const zandle_vk::VulkanDispatch underlying_;
    zandle_vk::VulkanDispatch table_;
    std::vector<Claim> claims_;
};

// Stand-ins for what lavapipe does not offer.

// VK_EXT_memory_budget on an instance table: vkGetPhysicalDeviceMemoryProperties2 (and its KHR
// name) let the driver fill the properties with a VkPhysicalDeviceMemoryBudgetPropertiesEXT
// taken out of the chain, then hand that structure to `fill` with the driver's properties.
using MemoryBudgetFill = std::function<void(const VkPhysicalDeviceMemoryProperties& properties,
                                            VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget)>;
inline void standInMemoryBudget(VulkanDispatchOverrides& overrides, MemoryBudgetFill fill) {
    auto answer = [&overrides, fill](VkPhysicalDevice physicalDevice,
                                     VkPhysicalDeviceMemoryProperties2* properties) {
        const zandle_vk::VulkanDispatch& driver = overrides.underlying();
        auto query = driver.vkGetPhysicalDeviceMemoryProperties2
                         ? driver.vkGetPhysicalDeviceMemoryProperties2
                         : driver.vkGetPhysicalDeviceMemoryProperties2KHR;
        // Unlink the budget structure, let the driver answer, link it back.
        auto* link = reinterpret_cast<VkBaseOutStructure*>(properties);
        VkBaseOutStructure* budget = nullptr;
        while (link->pNext) {
            if (link->pNext->sType ==
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT) {
                budget = link->pNext;
                link->pNext = budget->pNext;
                break;
            }
            link = link->pNext;
        }
        query(physicalDevice, properties);
        if (!budget) return;
        budget->pNext = link->pNext;
        link->pNext = budget;
        fill(properties->memoryProperties,
             reinterpret_cast<VkPhysicalDeviceMemoryBudgetPropertiesEXT*>(budget));
    };
    overrides.override<&zandle_vk::VulkanDispatch::vkGetPhysicalDeviceMemoryProperties2>(answer);
    overrides.override<&zandle_vk::VulkanDispatch::vkGetPhysicalDeviceMemoryProperties2KHR>(
        answer);
}

// VK_NV_device_diagnostic_checkpoints on a device table: vkGetQueueCheckpointDataNV answers
// `checkpoints` in order, the count alone for a null array, else as many as the array holds.
struct Checkpoint {
    VkPipelineStageFlagBits stage;
    void* marker;
};
inline void standInQueueCheckpoints(VulkanDispatchOverrides& overrides,
                                    std::vector<Checkpoint> checkpoints) {
    overrides.override<&zandle_vk::VulkanDispatch::vkGetQueueCheckpointDataNV>(
        [checkpoints = std::move(checkpoints)](VkQueue, uint32_t* count,
                                               VkCheckpointDataNV* data) {
            const auto available = static_cast<uint32_t>(checkpoints.size());
            if (!data) {
                *count = available;
                return;
            }
            *count = std::min(*count, available);
            for (uint32_t i = 0; i < *count; ++i) {
                data[i].stage = checkpoints[i].stage;
                data[i].pCheckpointMarker = checkpoints[i].marker;
            }
        });
}

// VK_AMD_buffer_marker on a device table: vkCmdWriteBufferMarkerAMD records a 4-byte
// vkCmdFillBuffer of the marker at the offset, so the value lands when the command buffer runs
// on the device (the stage is not modelled; the buffer needs transfer-destination usage).
inline void standInBufferMarkers(VulkanDispatchOverrides& overrides) {
    overrides.override<&zandle_vk::VulkanDispatch::vkCmdWriteBufferMarkerAMD>(
        [&overrides](VkCommandBuffer commandBuffer, VkPipelineStageFlagBits, VkBuffer buffer,
                     VkDeviceSize offset, uint32_t marker) {
            overrides.underlying().vkCmdFillBuffer(commandBuffer, buffer, offset, 4, marker);
        });
}

}  // namespace nimbrel::test
