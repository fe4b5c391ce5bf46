#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

// The small record the frame buffer keeps for every guest process that uses graphics.
struct ProcessResources {
    // Orders the process's Vulkan command streams.
    std::atomic<uint32_t> sequenceNumber{0};
};

// The frame buffer's table of per-process records (its m_procOwnedResources). The table has no
// lock of its own: the frame buffer runs every operation under its m_lock.
class ProcessResourcesTable {
public:
    // Keeps an existing record and warns.
    void add(uint64_t puid);
    // Removes the record and hands it over; none, with a warning, when absent.
    std::unique_ptr<ProcessResources> take(uint64_t puid);
    // The record, still owned by the table; null, with an error line, when absent.
    ProcessResources* get(uint64_t puid) const;
    // Drops every record (a snapshot load).
    void clear() { m_resources.clear(); }

private:
    std::unordered_map<uint64_t, std::unique_ptr<ProcessResources>> m_resources;
};
