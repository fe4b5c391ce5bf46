#pragma once

// What the Vulkan emulation uses of the Vulkan composition until it exists: a compositor
// factory that makes none and a YUV converter that holds nothing. A start that asks for the
// Vulkan compositor therefore fails cleanly. The swapchain state, with the surface and swapchain
// extension names, and the display surface are the real ones.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Lock.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/DisplaySurface.h"
#include "stream-servers/vulkan/SwapChainStateVk.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace cindra {
class DebugMarkerManager;
}  // namespace cindra
namespace zandle_vk {
class MemoryAllocatorVk;
}  // namespace zandle_vk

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

class YUVConverterVk {
public:
    YUVConverterVk(const zandle_vk::VulkanDispatch* /*deviceDispatch*/,
                   const zandle_vk::VulkanDispatch* /*instanceDispatch*/, VkDevice /*device*/,
                   VkPhysicalDevice /*physicalDevice*/, VkQueue /*queue*/,
                   std::shared_ptr<tavoro::base::Lock> /*queueLock*/,
                   uint32_t /*queueFamilyIndex*/,
                   cindra::DebugMarkerManager* /*debugMarkerManager*/,
                   zandle_vk::MemoryAllocatorVk* /*memoryAllocator*/) {}
    // Converts a guest YUV frame into the image; without the converter nothing is drawn.
    bool drawConvert(VkImage /*image*/, uint32_t /*width*/, uint32_t /*height*/,
                     const void* /*pixels*/, uint64_t /*bytes*/, uint32_t /*rowAlignment*/) {
        return false;
    }
};
