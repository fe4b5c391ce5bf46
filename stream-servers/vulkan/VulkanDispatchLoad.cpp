#include "stream-servers/vulkan/VulkanDispatchLoad.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/Log.h"

namespace zandle_vk {
namespace {

void setEntry(VulkanDispatch* table, const VulkanEntryInfo& info, PFN_vkVoidFunction value) {
    std::memcpy(reinterpret_cast<char*>(table) + info.offset, &value, sizeof(value));
}

void clearTable(VulkanDispatch* table) {
    std::memset(static_cast<void*>(table), 0, sizeof(*table));
}

template <typename Lookup>
void fillThrough(VulkanDispatch* table, Lookup lookup) {
    for (const VulkanEntryInfo& info : kVulkanEntryInfo) {
        if (info.kind == VulkanEntryKind::LoaderOnly) continue;
        setEntry(table, info, lookup(info.name));
    }
}

bool runCheck(const VulkanDispatch* table, const VulkanCheckList& list) {
    bool complete = true;
    for (size_t i = 0; i < list.count; ++i) {
        if (!entryPointer(*table, list.entries[i])) {
            fprintf(stderr, "%s check failed: %s not found\n", list.prefix,
                    entryInfo(list.entries[i]).name);
            complete = false;
        }
    }
    return complete;
}

bool contains(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether an extension counts as there for an entry of `level`.
bool extensionThere(const char* extension, bool deviceExtension, VulkanEntryLevel level,
                    const VulkanEntryContext& context) {
    if (!deviceExtension) return contains(context.instanceExtensions, extension);
    if (level == VulkanEntryLevel::Device) return contains(context.deviceExtensions, extension);
    return contains(context.offeredDeviceExtensions, extension) ||
           contains(context.deviceExtensions, extension);
}

// Compares major and minor only: the variant and the patch level do not gate commands.
bool versionAtLeast(uint32_t have, uint32_t want) {
    constexpr uint32_t kMajorMinor = 0x1FFFF000u;
    return (have & kMajorMinor) >= (want & kMajorMinor);
}

bool providerThere(const VulkanEntryProvider& p, VulkanEntryLevel level,
                   const VulkanEntryContext& context) {
    if (p.coreVersion) return versionAtLeast(context.apiVersion, p.coreVersion);
    if (!extensionThere(p.extension, p.deviceExtension, level, context)) return false;
    if (p.neededVersion && !versionAtLeast(context.apiVersion, p.neededVersion)) return false;
    return !p.neededExtension ||
           extensionThere(p.neededExtension, p.neededDeviceExtension, level, context);
}

}  // namespace

bool VulkanDispatch::hasLoaderEntryPoints(const VulkanDispatch& table) {
    return table.vkEnumerateInstanceExtensionProperties || table.vkGetInstanceProcAddr ||
           table.vkGetDeviceProcAddr;
}

void loadLoaderDispatch(void* (*openLibrary)(), void* (*findSymbol)(void*, const char*),
                        VulkanDispatch* table) {
    clearTable(table);
    void* library = openLibrary();
    if (!library) return;
    for (const VulkanEntryInfo& info : kVulkanEntryInfo) {
        setEntry(table, info, reinterpret_cast<PFN_vkVoidFunction>(findSymbol(library, info.name)));
    }
}

namespace {

// Fills `table` through `lookup` (read from the source before the table is cleared).
template <typename Lookup, typename Handle>
void fillThroughLookup(Lookup lookup, Handle handle, VulkanDispatch* table, const char* filler,
                       const char* lookupName) {
    clearTable(table);
    if (!lookup) {
        ERR("%s: the source table has no %s; the table stays empty\n", filler, lookupName);
        return;
    }
    fillThrough(table, [&](const char* name) { return lookup(handle, name); });
}

}  // namespace

void loadInstanceDispatch(const VulkanDispatch* source, VkInstance instance,
                          VulkanDispatch* table) {
    fillThroughLookup(source->vkGetInstanceProcAddr, instance, table, "loadInstanceDispatch",
                      "vkGetInstanceProcAddr");
}

void loadDeviceDispatch(const VulkanDispatch* source, VkDevice device, VulkanDispatch* table) {
    fillThroughLookup(source->vkGetDeviceProcAddr, device, table, "loadDeviceDispatch",
                      "vkGetDeviceProcAddr");
}

bool checkInstanceDispatchVk10(const VulkanDispatch* table) {
    return runCheck(table, kCheckInstanceDispatchVk10List);
}
bool checkInstanceDispatchVk11(const VulkanDispatch* table) {
    return runCheck(table, kCheckInstanceDispatchVk11List);
}
bool checkDeviceDispatchVk10(const VulkanDispatch* table) {
    return runCheck(table, kCheckDeviceDispatchVk10List);
}
bool checkDeviceDispatchVk11(const VulkanDispatch* table) {
    return runCheck(table, kCheckDeviceDispatchVk11List);
}

const VulkanEntryInfo& entryInfo(VulkanEntry entry) {
    return kVulkanEntryInfo[static_cast<size_t>(entry)];
}

PFN_vkVoidFunction entryPointer(const VulkanDispatch& table, VulkanEntry entry) {
    PFN_vkVoidFunction value;
    std::memcpy(&value, reinterpret_cast<const char*>(&table) + entryInfo(entry).offset,
                sizeof(value));
    return value;
}

bool findEntry(const char* name, VulkanEntry* entry) {
    if (!name) return false;
    for (size_t i = 0; i < kVulkanDispatchEntryCount; ++i) {
        if (std::strcmp(kVulkanEntryInfo[i].name, name) == 0) {
            *entry = static_cast<VulkanEntry>(i);
            return true;
        }
    }
    return false;
}

bool isEntryAvailable(const VulkanDispatch& table, VulkanEntry entry,
                      const VulkanEntryContext& context) {
    const VulkanEntryInfo& info = entryInfo(entry);
    if (info.kind == VulkanEntryKind::Private || info.kind == VulkanEntryKind::LoaderOnly) {
        return false;
    }
    if (!entryPointer(table, entry)) return false;
    for (uint8_t i = 0; i < info.providerCount; ++i) {
        if (providerThere(kVulkanEntryProviders[info.firstProvider + i], info.level, context)) {
            return true;
        }
    }
    return false;
}

void dropUnavailablePhysicalDeviceEntries(VulkanDispatch* table, const VulkanEntryContext& context) {
    for (size_t i = 0; i < kVulkanDispatchEntryCount; ++i) {
        const VulkanEntry entry = static_cast<VulkanEntry>(i);
        const VulkanEntryInfo& info = kVulkanEntryInfo[i];
        if (info.level != VulkanEntryLevel::PhysicalDevice || info.kind != VulkanEntryKind::Extension) {
            continue;
        }
        // Only entries that device extensions alone provide: the loader answers for the others.
        bool deviceExtensionsOnly = true;
        for (uint8_t p = 0; p < info.providerCount; ++p) {
            const VulkanEntryProvider& provider = kVulkanEntryProviders[info.firstProvider + p];
            if (provider.coreVersion || !provider.deviceExtension) deviceExtensionsOnly = false;
        }
        if (!deviceExtensionsOnly || isEntryAvailable(*table, entry, context)) continue;
        std::memset(reinterpret_cast<char*>(table) + info.offset, 0, sizeof(PFN_vkVoidFunction));
    }
}

}  // namespace zandle_vk
