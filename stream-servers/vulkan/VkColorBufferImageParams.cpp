// The record's colour-buffer image parameters.

#include "base/Log.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEnumNames.h"

// Supplies the emulation's details that colour-buffer set-up needs: the device bundle for external
// memory calls and the create info for an image. The bundle borrows pointers into the emulation,
// so it must not outlive it. The create info comes in two forms, one that takes the VkEmulation
// lock and one for callers already holding it.
ExternalMemoryDevice externalMemoryDevice(VkEmulation& emulation) {
    ExternalMemoryDevice owner;
    owner.device = emulation.device;
    owner.deviceInfo = &emulation.deviceInfo;
    owner.allocator = emulation.memoryAllocator.get();
    owner.occupiedGpas = &emulation.occupiedGpas;
    owner.unmapGuestRange = externalMemoryGuestUnmap();
    return owner;
}

// (isColorBufferVulkanCompatible asks the frame buffer: it is with the frame buffer, in
// FrameBufferVkCompatibility.cpp.)

std::unique_ptr<VkImageCreateInfo> generateColorBufferVkImageCreateInfo(VkFormat format,
                                                                        uint32_t width,
                                                                        uint32_t height,
                                                                        VkImageTiling tiling) {
    // Tested before locking; a missing emulation is fatal here, whereas the locked form logs it
    // and returns null.
    if (!getGlobalVkEmulation()) {
        NIMBREL_FATAL_GENERIC() << "Host Vulkan device lost";
    }
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    return generateColorBufferVkImageCreateInfo_locked(format, width, height, tiling);
}

std::unique_ptr<VkImageCreateInfo> generateColorBufferVkImageCreateInfo_locked(
    VkFormat format, uint32_t width, uint32_t height, VkImageTiling tiling) {
    VkEmulation* emulation = getGlobalVkEmulationRecord();
    if (!emulation) {
        ERR("No Vulkan emulation for an image of %s.", zandle_vk::vkEnumText(format));
        return nullptr;
    }
    // The support table and the device's largest 2D image size are passed along as the limits for
    // the request.
    return makeColorBufferVkImageCreateInfo(
        emulation->imageSupportInfo,
        emulation->deviceInfo.physicalDeviceProperties.limits.maxImageDimension2D, format, width,
        height, tiling);
}
