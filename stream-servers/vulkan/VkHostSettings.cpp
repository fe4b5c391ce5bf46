/*
 * Keeps the host application's settings in one process-wide record behind a single mutex. Getters
 * for strings and lists return copies, so a caller holds no reference into the record once the
 * lock is released. For memory masks, a lookup by device and driver UUID gives an optional mask,
 * which can then be applied to a set of memory properties. The abort hook stands apart: it reads
 * the emulation's record and not these settings.
 */
#include "stream-servers/vulkan/VkHostSettings.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "stream-servers/vulkan/VkEmulation.h"

namespace cindra {
namespace {

struct Settings {
    std::mutex lock;
    std::string memoryLogPath;
    std::vector<std::string> blocklist;
    std::vector<HostVisibleMemoryMaskEntry> masks;
};

Settings& settings() {
    static Settings* s = new Settings;  // read by threads still running at exit
    return *s;
}

}  // namespace

void setVkAbortMemoryLogPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(settings().lock);
    settings().memoryLogPath = path;
}

std::string vkAbortMemoryLogPath() {
    std::lock_guard<std::mutex> guard(settings().lock);
    return settings().memoryLogPath;
}

// A fatal error may come while the record is still being built: the consumer may not exist yet.
// No lock is taken, since the failing thread may be the one building the record under its lock.
void requestVkMemoryReportOnAbort() {
    VkEmulation* emulation = getGlobalVkEmulationRecord();
    if (!emulation || !emulation->memoryAllocationEventConsumer) return;
    emulation->memoryAllocationEventConsumer->requestReport();
}

void setNativeVulkanBlocklist(const char* list) {
    if (!list) return;
    static constexpr char kSeparators[] = ", \t\n\v\f\r";
    std::lock_guard<std::mutex> guard(settings().lock);
    std::vector<std::string>& names = settings().blocklist;
    // Each round takes the text up to the next separator, which may be empty. For "a, b,a" it adds
    // a, skips the empty piece between the comma and the space, adds b, and drops the second a as
    // already listed.
    for (const char* p = list; *p;) {
        const size_t length = strcspn(p, kSeparators);
        if (length > 0) {
            std::string name(p, length);
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(std::move(name));
            }
        }
        p += length;
        // Steps over one separator, but not over the terminating zero, which would send the loop
        // past the end of the string.
        if (*p) ++p;
    }
}

bool isOnNativeVulkanBlocklist(const char* processName) {
    if (!processName) return false;
    std::lock_guard<std::mutex> guard(settings().lock);
    const std::vector<std::string>& names = settings().blocklist;
    return std::find(names.begin(), names.end(), processName) != names.end();
}

std::vector<std::string> nativeVulkanBlocklist() {
    std::lock_guard<std::mutex> guard(settings().lock);
    return settings().blocklist;
}

void addHostVisibleMemoryMask(const HostVisibleMemoryMaskEntry& entry) {
    std::lock_guard<std::mutex> guard(settings().lock);
    // Duplicates are kept, but the lookup stops at the first match, so a later entry for the same
    // two UUIDs does not change its mask.
    settings().masks.push_back(entry);
}

std::vector<HostVisibleMemoryMaskEntry> hostVisibleMemoryMasks() {
    std::lock_guard<std::mutex> guard(settings().lock);
    return settings().masks;
}

// Both pointers must give VK_UUID_SIZE readable bytes. An empty result differs from a mask of 0:
// applying 0 takes host visibility from every type that has it.
std::optional<uint32_t> hostVisibleMemoryMaskFor(const uint8_t* deviceUuid,
                                                 const uint8_t* driverUuid) {
    std::lock_guard<std::mutex> guard(settings().lock);
    for (const HostVisibleMemoryMaskEntry& entry : settings().masks) {
        if (memcmp(entry.deviceUuid, deviceUuid, VK_UUID_SIZE) == 0 &&
            memcmp(entry.driverUuid, driverUuid, VK_UUID_SIZE) == 0) {
            return entry.memoryTypeMask;
        }
    }
    return std::nullopt;
}

void applyHostVisibleMemoryMask(uint32_t mask, VkPhysicalDeviceMemoryProperties* properties) {
    // Bounds the loop by the size of the memoryTypes array, which also keeps the shift below
    // within 32 bits.
    const uint32_t count = std::min<uint32_t>(properties->memoryTypeCount, VK_MAX_MEMORY_TYPES);
    for (uint32_t i = 0; i < count; ++i) {
        VkMemoryPropertyFlags& flags = properties->memoryTypes[i].propertyFlags;
        // Bit i of the mask stands for memory type i. With mask 5 (binary 101) and three
        // host-visible types, types 0 and 2 are left alone and type 1 loses the flags.
        if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) && !((mask >> i) & 1u)) {
            // Coherent goes too, since it describes host access to mapped memory. The type stays
            // in the list, so the indices of the others do not shift.
            flags &= ~(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        }
    }
}

}  // namespace cindra
