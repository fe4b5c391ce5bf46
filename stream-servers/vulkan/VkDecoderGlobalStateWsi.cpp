// Window-system objects the driver made for the guest, kept by host handle under their parent:
// surfaces and display modes under their instance, swapchains under their device, event fences
// as fence records of their device. A destroy the guest sends drops its record; what the guest
// leaves is destroyed on the host, and its box dropped, when the parent goes.

#include <unordered_map>

#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"

using namespace zandle_vk::decoder_state;
using zandle_vk::VulkanDispatch;

namespace {

// Guarded by the state lock.
struct Children {
    std::unordered_map<VkSurfaceKHR, VkInstance> surfaces;
    std::unordered_map<VkDisplayModeKHR, VkInstance> displayModes;
    std::unordered_map<VkSwapchainKHR, VkDevice> swapchains;
};

Children& children() {
    static auto* kept = new Children();
    return *kept;
}

template <class Handle, class Parent>
void keep(std::unordered_map<Handle, Parent>& map, Parent parent, const Handle* handles,
          uint64_t count) {
    if (!parent || !handles) return;
    StateLock hold;
    for (uint64_t i = 0; i < count; ++i) {
        if (handles[i]) map[handles[i]] = parent;
    }
}

// Erases the records of `parent`'s children, calling `destroy` on each host handle and dropping
// its box.
template <class Handle, class Parent, class Destroy>
void destroyChildrenLocked(std::unordered_map<Handle, Parent>& map, Parent parent, uint16_t tag,
                           Destroy destroy) {
    for (auto it = map.begin(); it != map.end();) {
        if (it->second != parent) {
            ++it;
            continue;
        }
        destroy(it->first);
        deleteBox(u64(it->first), tag);
        it = map.erase(it);
    }
}

}  // namespace

void VkDecoderGlobalState::keepChildren(VkInstance instance, const VkSurfaceKHR* surfaces,
                                        uint64_t count) {
    keep(children().surfaces, instance, surfaces, count);
}

void VkDecoderGlobalState::keepChildren(VkPhysicalDevice physicalDevice,
                                        const VkDisplayModeKHR* modes, uint64_t count) {
    VkInstance instance = VK_NULL_HANDLE;
    {
        StateLock hold;
        auto link = records().physicalDeviceToInstance.find(physicalDevice);
        if (link != records().physicalDeviceToInstance.end()) instance = link->second;
    }
    keep(children().displayModes, instance, modes, count);
}

void VkDecoderGlobalState::keepChildren(VkDevice device, const VkSwapchainKHR* swapchains,
                                        uint64_t count) {
    keep(children().swapchains, device, swapchains, count);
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

void VkDecoderGlobalState::forgetChild(VkSurfaceKHR surface) {
    StateLock hold;
    children().surfaces.erase(surface);
}

void VkDecoderGlobalState::forgetChild(VkSwapchainKHR swapchain) {
    StateLock hold;
    children().swapchains.erase(swapchain);
}

namespace zandle_vk::decoder_state {

void teardownSwapchainsLocked(VkDevice device, VulkanDispatch* vk) {
    destroyChildrenLocked(children().swapchains, device, zandle_vk::Tag_VkSwapchainKHR,
                          [&](VkSwapchainKHR s) {
                              if (vk && vk->vkDestroySwapchainKHR) {
                                  vk->vkDestroySwapchainKHR(device, s, nullptr);
                              }
                          });
}

void teardownInstanceChildrenLocked(VkInstance instance, VulkanDispatch* vk) {
    destroyChildrenLocked(children().surfaces, instance, zandle_vk::Tag_VkSurfaceKHR,
                          [&](VkSurfaceKHR s) {
                              if (vk && vk->vkDestroySurfaceKHR) {
                                  vk->vkDestroySurfaceKHR(instance, s, nullptr);
                              }
                          });
    // A display mode belongs to its display: the host has nothing to destroy.
    destroyChildrenLocked(children().displayModes, instance, zandle_vk::Tag_VkDisplayModeKHR,
                          [](VkDisplayModeKHR) {});
}

}  // namespace zandle_vk::decoder_state
