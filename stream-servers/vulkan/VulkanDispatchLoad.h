#pragma once

// Filling Vulkan function tables, the completeness checks, and whether an entry may be called.

#include <string>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {

// Fills `table` from a loader library: clears it, calls `openLibrary` once and, when that gives a
// library, stores what `findSymbol` answers for every member's name.
void loadLoaderDispatch(void* (*openLibrary)(),
                        void* (*findSymbol)(void* library, const char* name),
                        VulkanDispatch* table);
// Fill `table` through `source`'s vkGetInstanceProcAddr (for `instance`) or vkGetDeviceProcAddr
// (for `device`), one lookup per member except the loader-only ones. The lookup member is read
// before the table is cleared, so `source` may be `table`; a null one leaves the table null and
// logs an error.
void loadInstanceDispatch(const VulkanDispatch* source, VkInstance instance, VulkanDispatch* table);
void loadDeviceDispatch(const VulkanDispatch* source, VkDevice device, VulkanDispatch* table);

// Each writes "<version> check failed: <member> not found" to the standard error stream for every
// null member of its list and returns true when none was null.
bool checkInstanceDispatchVk10(const VulkanDispatch* table);
bool checkInstanceDispatchVk11(const VulkanDispatch* table);
bool checkDeviceDispatchVk10(const VulkanDispatch* table);
bool checkDeviceDispatchVk11(const VulkanDispatch* table);

// What a table was filled for: the inputs that decide whether a command it holds may be called.
struct VulkanEntryContext {
    // The API version commands may use: for global commands the loader's instance version; for
    // an instance table the version the instance was created for; for physical-device commands
    // and device tables the lower of that and the device's.
    uint32_t apiVersion = VK_API_VERSION_1_0;
    std::vector<std::string> instanceExtensions;       // enabled on the instance
    std::vector<std::string> deviceExtensions;         // enabled on the device
    std::vector<std::string> offeredDeviceExtensions;  // offered by the physical device
};

// The member's value, untyped.
PFN_vkVoidFunction entryPointer(const VulkanDispatch& table, VulkanEntry entry);
const VulkanEntryInfo& entryInfo(VulkanEntry entry);
// The entry named `name`, or false.
bool findEntry(const char* name, VulkanEntry* entry);

// True only when the table holds the entry and one of its providers is there: its core version
// within the context's API version, or its extension enabled (an instance extension on the
// instance; a device extension on the device, or, for commands that do not take a device,
// offered by the physical device). A non-null pointer alone proves nothing: loaders hand out
// trampolines for commands a driver lacks. Private and loader-only entries are never available.
bool isEntryAvailable(const VulkanDispatch& table, VulkanEntry entry,
                      const VulkanEntryContext& context);

// Clears the physical-device members of an instance's table that only device extensions provide
// and that no provider of `context` makes available (the context of the instance with the device
// extensions its physical devices offer): a loader hands out trampolines for them that jump to
// nothing when the driver lacks the command.
void dropUnavailablePhysicalDeviceEntries(VulkanDispatch* table, const VulkanEntryContext& context);

}  // namespace zandle_vk
