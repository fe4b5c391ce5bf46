// Host-mapped memory of data buffers and colour buffers shown in guest physical memory through
// the monitor's VM operations.

#include <cstdint>
#include <mutex>

#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace {

constexpr uint64_t kPageSize = 4096;

// A data buffer's memory before a colour buffer's of the same handle; null for neither.
ExternalMemoryInfo* findMemoryLocked(VkEmulation& e, uint32_t handle) {
    if (auto it = e.buffers.find(handle); it != e.buffers.end()) return &it->second.memory;
    if (auto it = e.colorBuffers.find(handle); it != e.colorBuffers.end()) {
        return &it->second.memory;
    }
    return nullptr;
}

// Whether a memory mapped into the guest covers part of [gpa, gpa + size).
bool overlapsMappingLocked(const VkEmulation& e, uint64_t gpa, uint64_t size) {
    auto overlaps = [&](const ExternalMemoryInfo& m) {
        return m.sizeToPage != 0 && m.gpa < gpa + size && gpa < m.gpa + m.sizeToPage;
    };
    for (const auto& [handle, info] : e.buffers) {
        if (overlaps(info.memory)) return true;
    }
    for (const auto& [handle, info] : e.colorBuffers) {
        if (overlaps(info.memory)) return true;
    }
    return false;
}

}  // namespace

int32_t mapGpaToBufferHandle(uint32_t bufferHandle, uint64_t gpa, uint64_t size) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return VK_ERROR_DEVICE_LOST;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    ExternalMemoryInfo* memory = findMemoryLocked(*e, bufferHandle);
    if (!memory) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    if (!memory->mappedPointer) return VK_ERROR_MEMORY_MAP_FAILED;
    // One guest mapping per memory and per address, at a page boundary: a second one would
    // leave the first behind when the memory is freed, or free another memory's mapping.
    if (gpa % kPageSize != 0 || memory->sizeToPage != 0 || e->occupiedGpas.count(gpa)) {
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    const GuestWindow window = guestMappingWindow(*memory, size);
    const GuestMapFunction mapGuestRange = externalMemoryGuestMap();
    if (window.pages == 0 || !mapGuestRange || gpa > UINT64_MAX - window.pages ||
        overlapsMappingLocked(*e, gpa, window.pages)) {
        return VK_ERROR_MEMORY_MAP_FAILED;
    }

    mapGuestRange(gpa, reinterpret_cast<void*>(window.hva), window.pages);
    memory->gpa = gpa;
    memory->pageAlignedHva = window.hva;
    memory->sizeToPage = window.pages;
    e->occupiedGpas.insert(gpa);
    return int32_t(memory->pageOffset);
}
