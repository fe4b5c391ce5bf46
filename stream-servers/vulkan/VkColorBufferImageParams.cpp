// The record's colour-buffer image parameters.

#include "base/Log.h"
#include "stream-servers/vulkan/VkEmulation.h"

ExternalMemoryDevice externalMemoryDevice(VkEmulation& emulation) {
    ExternalMemoryDevice owner;
    owner.device = emulation.device;
    owner.deviceInfo = &emulation.deviceInfo;
    owner.allocator = emulation.memoryAllocator.get();
    owner.occupiedGpas = &emulation.occupiedGpas;
    return owner;
}

// Any colour buffer while the emulation is live, until the frame buffer's colour-buffer formats
// are asked.
bool isColorBufferVulkanCompatible(uint32_t) { return getGlobalVkEmulation() != nullptr; }

std::unique_ptr<VkImageCreateInfo> generateColorBufferVkImageCreateInfo(VkFormat format,
                                                                        uint32_t width,
                                                                        uint32_t height,
                                                                        VkImageTiling tiling) {
    if (!getGlobalVkEmulation()) {
        NIMBREL_FATAL_GENERIC() << "Host Vulkan device lost";
    }
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    return generateColorBufferVkImageCreateInfo_locked(format, width, height, tiling);
}

std::unique_ptr<VkImageCreateInfo> generateColorBufferVkImageCreateInfo_locked(
    VkFormat format, uint32_t width, uint32_t height, VkImageTiling tiling) {
    VkEmulation* emulation = getGlobalVkEmulationRecord();
    if (!emulation) return nullptr;
    return makeColorBufferVkImageCreateInfo(
        emulation->imageSupportInfo,
        emulation->deviceInfo.physicalDeviceProperties.limits.maxImageDimension2D, format, width,
        height, tiling);
}
