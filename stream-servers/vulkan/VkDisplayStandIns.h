#pragma once

// What the Vulkan emulation uses of the Vulkan composition until it exists: a YUV converter
// that holds nothing. The compositor, the swapchain state (with the surface and swapchain
// extension names) and the display surface are the real ones.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Lock.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/vulkan/CompositorVk.h"
#include "stream-servers/DisplaySurface.h"
#include "stream-servers/vulkan/SwapChainStateVk.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace cindra {
class DebugMarkerManager;
}  // namespace cindra
namespace zandle_vk {
class MemoryAllocatorVk;
}  // namespace zandle_vk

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
