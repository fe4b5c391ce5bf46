#pragma once

// The guest's debug markers: every command buffer the guest records is bracketed by a begin
// marker (location 0) and an end marker (location 1). With NV diagnostic checkpoints on the host
// each marker's address goes to the driver as a checkpoint, and the guest commands between the
// two are captured, so that after a device loss the command buffers the GPU had begun but not
// finished can be named and their captures saved.

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"

namespace cindra {
class ApiStreamLogger;
}  // namespace cindra

namespace zandle_vk {

struct DebugMarkerKey {
    uint64_t identifier = 0;  // a host VkCommandBuffer
    int32_t location = 0;     // 0: begin of the command buffer, 1: its end

    bool operator==(const DebugMarkerKey& other) const {
        return identifier == other.identifier && location == other.location;
    }
};

struct DebugMarkerKeyHash {
    size_t operator()(const DebugMarkerKey& key) const {
        return static_cast<size_t>(key.identifier + static_cast<uint64_t>(
                                                        static_cast<int64_t>(key.location)));
    }
};

class GuestDebugMarkerManager {
public:
    // 0: markers off; 1: markers on, with NV diagnostic checkpoints.
    static constexpr uint32_t kModeOff = 0;
    static constexpr uint32_t kModeCheckpoints = 1;

    uint32_t mode() const { return mMode.load(std::memory_order_acquire); }
    void setMode(uint32_t mode) { mMode.store(mode, std::memory_order_release); }

    // Nothing in mode 0. Otherwise inserts the marker (an equal one already there stays and is
    // used), in mode 1 records a checkpoint with the marker's address into the command buffer,
    // then starts (location 0) or ends (location 1) the capture of the command buffer's guest
    // commands on the stream logger (when there is one).
    void AddDebugMarker(VkCommandBuffer commandBuffer, int32_t location,
                        const VulkanDispatch* dispatch, cindra::ApiStreamLogger* streamLogger);
    // The caller holds lock(). Erases the marker; a missing one gives a warning.
    void RemoveDebugMarker_locked(uint64_t identifier, int32_t location);

    std::mutex& lock() { return mLock; }

    // Whether `address` is the address of a marker still in the set, and its key. A checkpoint
    // the driver reports may name a marker erased since (its command buffer was reset or
    // freed): only the live set's own elements are ever read.
    bool liveMarkerAt(const void* address, DebugMarkerKey* key);

    size_t markerCount();
    bool hasMarker(uint64_t identifier, int32_t location);

private:
    std::atomic<uint32_t> mMode{kModeOff};
    std::mutex mLock;  // guards mMarkers
    // Node based: an element keeps its address while it is in the set.
    std::unordered_set<DebugMarkerKey, DebugMarkerKeyHash> mMarkers;
};

// The identifiers of the command buffers whose begin marker a queue passed but whose end did not
// complete at the bottom of the pipe, appended to `out` in set order. Entries whose marker is not
// a live marker of `manager` are skipped.
void sortCheckpointMarkers(GuestDebugMarkerManager& manager,
                           const std::vector<VkCheckpointDataNV>& checkpoints,
                           std::vector<uint64_t>* out);

}  // namespace zandle_vk
