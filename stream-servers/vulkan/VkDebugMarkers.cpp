/*
 * Turns marker addresses into names of unfinished command buffers. AddDebugMarker gives the driver
 * the address of a set element, liveMarkerAt later matches a reported address against the
 * elements, and sortCheckpointMarkers folds the matches into a list of identifiers. The set is
 * shared under mLock, which the query methods take themselves, so they must not be called with it
 * held.
 */
#include "stream-servers/vulkan/VkDebugMarkers.h"

#include "base/Log.h"
#include "utils/GfxApiLogger.h"

namespace zandle_vk {

void GuestDebugMarkerManager::AddDebugMarker(VkCommandBuffer commandBuffer, int32_t location,
                                             const VulkanDispatch* dispatch,
                                             cindra::ApiStreamLogger* streamLogger) {
    const uint32_t currentMode = mode();
    if (currentMode == kModeOff) return;
    const DebugMarkerKey* marker = nullptr;
    {
        std::lock_guard<std::mutex> hold(mLock);
        // An equal key yields the element already stored, so recording a command buffer again
        // hands out the same address.
        marker = &*mMarkers.insert({reinterpret_cast<uint64_t>(commandBuffer), location}).first;
    }
    if (currentMode == kModeCheckpoints && dispatch && dispatch->vkCmdSetCheckpointNV) {
        dispatch->vkCmdSetCheckpointNV(commandBuffer, marker);
    }
    if (!streamLogger) return;
    const uint64_t id = reinterpret_cast<uint64_t>(commandBuffer);
    if (location == 0) {
        streamLogger->startCapture(id);
    } else if (location == 1) {
        streamLogger->endCapture(id);
    }
}

void GuestDebugMarkerManager::RemoveDebugMarker_locked(uint64_t identifier, int32_t location) {
    if (mMarkers.erase({identifier, location}) == 0) {
        WARN("RemoveDebugMarker_locked: Lack of marker for identifier %llu on location %d",
             static_cast<unsigned long long>(identifier), location);
    }
}

bool GuestDebugMarkerManager::liveMarkerAt(const void* address, DebugMarkerKey* key) {
    if (!address) return false;
    std::lock_guard<std::mutex> hold(mLock);
    // The scan compares addresses instead of looking up a key, because a lookup would have to read
    // through a pointer that may be stale.
    for (const DebugMarkerKey& marker : mMarkers) {
        if (&marker == address) {
            *key = marker;
            return true;
        }
    }
    return false;
}

size_t GuestDebugMarkerManager::markerCount() {
    std::lock_guard<std::mutex> hold(mLock);
    return mMarkers.size();
}

bool GuestDebugMarkerManager::hasMarker(uint64_t identifier, int32_t location) {
    std::lock_guard<std::mutex> hold(mLock);
    return mMarkers.count({identifier, location}) != 0;
}

void sortCheckpointMarkers(GuestDebugMarkerManager& manager,
                           const std::vector<VkCheckpointDataNV>& checkpoints,
                           std::vector<uint64_t>* out) {
    std::unordered_set<uint64_t> inFlight;
    std::vector<uint64_t> order;  // first insertion order, for a stable result
    for (const VkCheckpointDataNV& checkpoint : checkpoints) {
        DebugMarkerKey key;
        if (!manager.liveMarkerAt(checkpoint.pCheckpointMarker, &key)) continue;
        // Only an end marker at the bottom of the pipe clears its command buffer; at an earlier
        // stage it counts as in flight. Begin A, begin B, end A at the bottom leaves B.
        if (key.location == 1 && checkpoint.stage == VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT) {
            inFlight.erase(key.identifier);
        } else if (inFlight.insert(key.identifier).second) {
            order.push_back(key.identifier);
        }
    }
    for (uint64_t identifier : order) {
        if (inFlight.count(identifier)) out->push_back(identifier);
    }
}

}  // namespace zandle_vk
