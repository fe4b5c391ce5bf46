#pragma once

// What the Vulkan emulation uses of the Vulkan display and composition until those exist: the
// surface and swapchain extension names, a compositor factory that makes none and a
// display-surface factory that makes none. A start that asks for the
// Vulkan compositor therefore fails cleanly.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Lock.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/DisplaySurface.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/YUVConverterVk.h"

namespace cindra {
class DebugMarkerManager;
}  // namespace cindra
namespace zandle_vk {
class MemoryAllocatorVk;
}  // namespace zandle_vk

struct SwapChainStateVk {
    static std::vector<std::string> getRequiredInstanceExtensions() {
        return {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    }
    static std::vector<std::string> getRequiredDeviceExtensions() { return {"VK_KHR_swapchain"}; }
};

class CompositorVk : public nimbrel::Compositor {
public:
    using Factory = std::function<std::unique_ptr<CompositorVk>(
        const zandle_vk::VulkanDispatch* vk, VkDevice device, VkPhysicalDevice physicalDevice,
        VkQueue queue, std::shared_ptr<tavoro::base::Lock> queueLock, uint32_t queueFamilyIndex,
        uint32_t maxFramesInFlight, cindra::DebugMarkerManager* debugMarkerManager,
        zandle_vk::MemoryAllocatorVk* memoryAllocator)>;

    // None, unless a test installed a factory.
    static std::unique_ptr<CompositorVk> create(
        const zandle_vk::VulkanDispatch* vk, VkDevice device, VkPhysicalDevice physicalDevice,
        VkQueue queue, std::shared_ptr<tavoro::base::Lock> queueLock, uint32_t queueFamilyIndex,
        uint32_t maxFramesInFlight, cindra::DebugMarkerManager* debugMarkerManager,
        zandle_vk::MemoryAllocatorVk* memoryAllocator) {
        if (!factory()) return nullptr;
        return factory()(vk, device, physicalDevice, queue, std::move(queueLock),
                         queueFamilyIndex, maxFramesInFlight, debugMarkerManager,
                         memoryAllocator);
    }
    // Tests only; an empty factory restores the default.
    static void setFactoryForTesting(Factory f) { factory() = std::move(f); }

private:
    static Factory& factory() {
        static Factory sFactory;
        return sFactory;
    }
};

struct DisplaySurfaceVk {
    // None: no Vulkan window surface is made yet.
    static std::unique_ptr<nimbrel::DisplaySurfaceImpl> create(
        const zandle_vk::VulkanDispatch* /*vk*/, VkInstance /*instance*/,
        uint64_t /*nativeWindow*/) {
        return nullptr;
    }
};
