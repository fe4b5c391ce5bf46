// Objects the driver made for the guest under a parent that destroys what the guest left of
// them, kept by host handle with their parent's host handle and their type: surfaces, display
// modes, debug-report callbacks and debug-utils messengers under their instance; swapchains,
// events, validation caches, acceleration structures and indirect-commands layouts under their
// device. Event fences are fence records of their device instead. A destroy the guest sends
// drops its record; what the guest leaves is destroyed on the host, and its box dropped, when
// the parent goes, before the parent's own host destroy.

#include <unordered_map>

#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"

using namespace zandle_vk::decoder_state;
using zandle_vk::VulkanDispatch;

namespace {

struct Child {
    uint64_t parent = 0;
    uint16_t tag = 0;
};

// By host handle (the registry keeps one box per host value). Guarded by the state lock.
std::unordered_map<uint64_t, Child>& children() {
    static auto* kept = new std::unordered_map<uint64_t, Child>();
    return *kept;
}

template <class Handle>
struct TagOf;
#define NIMBREL_CHILD_TAG(Type, value) \
    template <>                        \
    struct TagOf<Type> {               \
        static constexpr uint16_t tag = value; \
    };
NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(NIMBREL_CHILD_TAG)
#undef NIMBREL_CHILD_TAG

template <class Handle>
void keep(uint64_t parent, const Handle* handles, uint64_t count) {
    if (!parent || !handles) return;
    StateLock hold;
    for (uint64_t i = 0; i < count; ++i) {
        if (handles[i]) children()[u64(handles[i])] = {parent, TagOf<Handle>::tag};
    }
}

template <class Parent, class Handle>
void destroyWith(void (VKAPI_PTR* VulkanDispatch::*entry)(Parent, Handle,
                                                         const VkAllocationCallbacks*),
                 VulkanDispatch* vk, uint64_t parent, uint64_t handle) {
    if (vk && vk->*entry) {
        (vk->*entry)(reinterpret_cast<Parent>(parent), reinterpret_cast<Handle>(handle), nullptr);
    }
}

// The host destroy of one child; a display mode belongs to its display and has none.
void destroyHost(const Child& child, VulkanDispatch* vk, uint64_t handle) {
    const uint64_t p = child.parent;
    switch (child.tag) {
        case zandle_vk::Tag_VkSurfaceKHR:
            return destroyWith(&VulkanDispatch::vkDestroySurfaceKHR, vk, p, handle);
        case zandle_vk::Tag_VkDebugReportCallbackEXT:
            return destroyWith(&VulkanDispatch::vkDestroyDebugReportCallbackEXT, vk, p, handle);
        case zandle_vk::Tag_VkDebugUtilsMessengerEXT:
            return destroyWith(&VulkanDispatch::vkDestroyDebugUtilsMessengerEXT, vk, p, handle);
        case zandle_vk::Tag_VkSwapchainKHR:
            return destroyWith(&VulkanDispatch::vkDestroySwapchainKHR, vk, p, handle);
        case zandle_vk::Tag_VkEvent:
            return destroyWith(&VulkanDispatch::vkDestroyEvent, vk, p, handle);
        case zandle_vk::Tag_VkValidationCacheEXT:
            return destroyWith(&VulkanDispatch::vkDestroyValidationCacheEXT, vk, p, handle);
        case zandle_vk::Tag_VkAccelerationStructureKHR:
            return destroyWith(&VulkanDispatch::vkDestroyAccelerationStructureKHR, vk, p, handle);
        case zandle_vk::Tag_VkAccelerationStructureNV:
            return destroyWith(&VulkanDispatch::vkDestroyAccelerationStructureNV, vk, p, handle);
        case zandle_vk::Tag_VkIndirectCommandsLayoutNV:
            return destroyWith(&VulkanDispatch::vkDestroyIndirectCommandsLayoutNV, vk, p, handle);
        default:
            return;
    }
}

// Erases the records of `parent`'s children, destroying each host handle and dropping its box.
void destroyChildrenLocked(uint64_t parent, VulkanDispatch* vk) {
    for (auto it = children().begin(); it != children().end();) {
        if (it->second.parent != parent) {
            ++it;
            continue;
        }
        destroyHost(it->second, vk, it->first);
        deleteBox(it->first, it->second.tag);
        it = children().erase(it);
    }
}

}  // namespace

template <class Handle>
void VkDecoderGlobalState::keepChildren(VkInstance instance, const Handle* handles,
                                        uint64_t count) {
    keep(u64(instance), handles, count);
}

template <class Handle>
void VkDecoderGlobalState::keepChildren(VkDevice device, const Handle* handles, uint64_t count) {
    keep(u64(device), handles, count);
}

template <class Handle>
void VkDecoderGlobalState::forgetChild(Handle handle) {
    StateLock hold;
    children().erase(u64(handle));
}

template void VkDecoderGlobalState::keepChildren(VkInstance, const VkSurfaceKHR*, uint64_t);
template void VkDecoderGlobalState::keepChildren(VkInstance, const VkDebugReportCallbackEXT*,
                                                 uint64_t);
template void VkDecoderGlobalState::keepChildren(VkInstance, const VkDebugUtilsMessengerEXT*,
                                                 uint64_t);
template void VkDecoderGlobalState::keepChildren(VkDevice, const VkSwapchainKHR*, uint64_t);
template void VkDecoderGlobalState::keepChildren(VkDevice, const VkEvent*, uint64_t);
template void VkDecoderGlobalState::keepChildren(VkDevice, const VkValidationCacheEXT*, uint64_t);
template void VkDecoderGlobalState::keepChildren(VkDevice, const VkAccelerationStructureKHR*,
                                                 uint64_t);
template void VkDecoderGlobalState::keepChildren(VkDevice, const VkAccelerationStructureNV*,
                                                 uint64_t);
template void VkDecoderGlobalState::keepChildren(VkDevice, const VkIndirectCommandsLayoutNV*,
                                                 uint64_t);
template void VkDecoderGlobalState::forgetChild(VkSurfaceKHR);
template void VkDecoderGlobalState::forgetChild(VkDebugReportCallbackEXT);
template void VkDecoderGlobalState::forgetChild(VkDebugUtilsMessengerEXT);
template void VkDecoderGlobalState::forgetChild(VkSwapchainKHR);
template void VkDecoderGlobalState::forgetChild(VkEvent);
template void VkDecoderGlobalState::forgetChild(VkValidationCacheEXT);
template void VkDecoderGlobalState::forgetChild(VkAccelerationStructureKHR);
template void VkDecoderGlobalState::forgetChild(VkAccelerationStructureNV);
template void VkDecoderGlobalState::forgetChild(VkIndirectCommandsLayoutNV);

void VkDecoderGlobalState::keepChildren(VkPhysicalDevice physicalDevice,
                                        const VkDisplayModeKHR* modes, uint64_t count) {
    VkInstance instance = VK_NULL_HANDLE;
    {
        StateLock hold;
        auto link = records().physicalDeviceToInstance.find(physicalDevice);
        if (link != records().physicalDeviceToInstance.end()) instance = link->second;
    }
    keep(u64(instance), modes, count);
}

void VkDecoderGlobalState::keepChildren(VkDevice device, const VkFence* fences, uint64_t count) {
    if (!fences) return;
    StateLock hold;
    auto record = records().deviceInfo.find(device);
    if (record == records().deviceInfo.end()) return;
    VulkanDispatch* vk =
        zandle_vk::dispatch_VkDevice(reinterpret_cast<VkDevice>(record->second.boxedHandle));
    for (uint64_t i = 0; i < count; ++i) {
        if (fences[i]) recordHostFenceLocked(fences[i], device, vk);
    }
}

namespace zandle_vk::decoder_state {

void teardownDeviceChildrenLocked(VkDevice device, VulkanDispatch* vk) {
    destroyChildrenLocked(u64(device), vk);
}

void teardownInstanceChildrenLocked(VkInstance instance, VulkanDispatch* vk) {
    destroyChildrenLocked(u64(instance), vk);
}

std::vector<uint64_t> instanceChildBoxesLocked(VkInstance instance) {
    std::vector<uint64_t> boxes;
    for (const auto& [host, child] : children()) {
        if (child.parent != u64(instance)) continue;
        if (const uint64_t boxed = zandle_vk::boxedHandleManager().getBoxedFromUnboxed(host)) {
            boxes.push_back(boxed);
        }
    }
    return boxes;
}

}  // namespace zandle_vk::decoder_state
