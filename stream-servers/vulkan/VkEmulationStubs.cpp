// Placeholder bodies of the colour-buffer image parameters and the external memory: no format is
// probed and nothing is allocated.

#include "stream-servers/vulkan/VkEmulation.h"

// The argument is ignored, so every GL format gives the same answer and a caller cannot tell an
// unknown format from the result.
VkFormat glFormatToVkFormat(uint32_t) { return VK_FORMAT_R8G8B8A8_UNORM; }

// Any colour buffer while the emulation is live.
bool isColorBufferVulkanCompatible(uint32_t) { return getGlobalVkEmulation() != nullptr; }

// The result is null for any format, size and tiling, so a caller has to test it before reading
// the create info.
std::unique_ptr<VkImageCreateInfo> generateColorBufferVkImageCreateInfo(VkFormat, uint32_t,
                                                                        uint32_t, VkImageTiling) {
    return nullptr;
}

std::unique_ptr<VkImageCreateInfo> generateColorBufferVkImageCreateInfo_locked(VkFormat, uint32_t,
                                                                               uint32_t,
                                                                               VkImageTiling) {
    return nullptr;
}

std::vector<VkEmulation::ImageSupportInfo> getBasicImageSupportList() { return {}; }

// The output record is not written, so whatever the caller put there stays.
bool getImageFormatExternalMemorySupportInfo(const VkEmulation&, VkEmulation::ImageSupportInfo*) {
    return false;
}

// Clearing drops entries from an earlier probe too: afterwards the table is empty, not stale.
void probeImageSupportInfoLocked(VkEmulation& emulation) { emulation.imageSupportInfo.clear(); }

// Failure is reported before anything is written to the info record, so there is no handle or
// memory for the caller to release.
bool allocExternalMemory(const zandle_vk::VulkanDispatch*, VkEmulation::ExternalMemoryInfo*, bool,
                         std::optional<uint64_t>, std::optional<VkBuffer>,
                         std::optional<VkImage>) {
    return false;
}

// Nothing to release, since allocExternalMemory() never hands anything out; calling it repeatedly
// has no effect.
void freeExternalMemoryLocked(const zandle_vk::VulkanDispatch*, VkEmulation::ExternalMemoryInfo*) {}

// The VkDeviceMemory output is left unwritten; only the result may be relied on.
bool importExternalMemory(const zandle_vk::VulkanDispatch*, const zandle_vk::MemoryAllocatorVk&,
                          const VkEmulation::ExternalMemoryInfo*, VkDeviceMemory*) {
    return false;
}

bool importExternalMemoryDedicatedImage(const zandle_vk::VulkanDispatch*,
                                        const zandle_vk::MemoryAllocatorVk&,
                                        const VkEmulation::ExternalMemoryInfo*, VkImage,
                                        VkDeviceMemory*) {
    return false;
}

// Gives -1 for every handle, a valid one included.
int duplicateExternalMemoryHandle(int) { return -1; }

// The index output stays unwritten, so it must not be read after this result.
bool getStagingMemoryTypeIndex(const zandle_vk::VulkanDispatch*, VkDevice,
                               const VkPhysicalDeviceMemoryProperties*, const uint32_t*,
                               uint32_t*) {
    return false;
}
