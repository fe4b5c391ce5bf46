#pragma once

// Settings the host application hands the Vulkan emulation at start-up, kept until the process
// ends: where a GPU memory report goes when the process dies, the processes that must not use
// native Vulkan, and the memory types that lose host visibility on chosen devices. Start-up
// writes them before the renderer starts; the Vulkan side reads them from any thread.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cindra {

// The path of the GPU memory report written when the process dies; empty until one is set.
void setVkAbortMemoryLogPath(const std::string& path);
std::string vkAbortMemoryLogPath();
// The fatal-error hook: asks the Vulkan emulation's memory-event consumer, when the record (live
// or still being built) has one, to write its report to the path it was handed at creation.
// Returns at once; the consumer's worker writes the report.
void requestVkMemoryReportOnAbort();

// Adds the process names of `list`, separated by commas or white space, to the native-Vulkan
// blocklist; names listed before stay, and a name is kept once. A null list changes nothing.
void setNativeVulkanBlocklist(const char* list);
// Whether the blocklist holds exactly that name (case-sensitive); false for null.
bool isOnNativeVulkanBlocklist(const char* processName);
// The names in the order they were first added.
std::vector<std::string> nativeVulkanBlocklist();

// The host's device-lost hook, run before the process ends on a lost device: prints the
// emulation's debug markers the GPU passed, attaches the first ten to the crash report, then runs
// the decoder's device-lost handler. Takes the decoder state's lock and never releases it.
void onVkDeviceLost();

// One entry of the host-visible memory override list, as the host application packs it.
struct __attribute__((packed)) HostVisibleMemoryMaskEntry {
    uint8_t deviceUuid[VK_UUID_SIZE];
    uint8_t driverUuid[VK_UUID_SIZE];
    uint32_t memoryTypeMask;
};
static_assert(sizeof(HostVisibleMemoryMaskEntry) == 36);

// Appends to the process-wide list; nothing ever removes an entry.
void addHostVisibleMemoryMask(const HostVisibleMemoryMaskEntry& entry);
std::vector<HostVisibleMemoryMaskEntry> hostVisibleMemoryMasks();
// The mask of the first entry whose two UUIDs are the device's; none when no entry matches.
std::optional<uint32_t> hostVisibleMemoryMaskFor(const uint8_t* deviceUuid,
                                                 const uint8_t* driverUuid);
// Clears host-visible and host-coherent on every host-visible memory type whose bit in `mask`
// is 0.
void applyHostVisibleMemoryMask(uint32_t mask, VkPhysicalDeviceMemoryProperties* properties);

}  // namespace cindra
