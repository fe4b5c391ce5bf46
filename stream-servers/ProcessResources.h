#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

// The small record the frame buffer keeps for every guest process that uses graphics.
// Records are shared: a render thread holds the one of its process for as long as it decodes
// with it, so a record that leaves the table is never freed under a running decoder.
struct ProcessResources {
    // Orders the process's Vulkan command streams.
    std::atomic<uint32_t> sequenceNumber{0};
    // Set when the record leaves the table (its process went, or a snapshot load replaced the
    // table): a render thread holding it looks its process's record up again.
    std::atomic<bool> retired{false};
};

// The frame buffer's table of per-process records (its m_procOwnedResources). The table has no
// lock of its own: the frame buffer runs every operation under its m_lock.
class ProcessResourcesTable {
public:
    // Keeps an existing record and warns.
    void add(uint64_t puid);
    // Removes the record, marks it retired and hands it over; none, with a warning, when absent.
    std::shared_ptr<ProcessResources> take(uint64_t puid);
    // A share of the record; null, with an error line, when absent.
    std::shared_ptr<ProcessResources> get(uint64_t puid) const;
    // Retires and drops every record (a snapshot load).
    void clear();
    size_t size() const { return m_resources.size(); }

private:
    std::unordered_map<uint64_t, std::shared_ptr<ProcessResources>> m_resources;
};
