#pragma once

// Debug markers around the command buffers the emulation records for itself: after a device
// loss they tell which of them the GPU had begun and finished. The GPU leaves its trace through
// queue checkpoints (VK_NV_device_diagnostic_checkpoints) or by writing the label addresses into
// a host-visible marker buffer (VK_AMD_buffer_marker).

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {
class MemoryAllocatorVk;
}

namespace cindra {

enum class DebugMarkerMode : uint32_t {
    None = 0,              // no markers are written
    NvCheckpoints = 1,     // vkCmdSetCheckpointNV
    AmdBufferMarkers = 2,  // vkCmdWriteBufferMarkerAMD into the marker buffer
};

// One marker the GPU passed: its stage (a VkPipelineStageFlagBits value) and the address of its
// label text, null when it has none.
struct ExecutedMarker {
    uint32_t stage;
    const char* label;
};

// How the marker buffer's memory is allocated and freed: through the emulation's accounting
// allocator, under the tag the call gives.
struct MarkerMemoryAllocator {
    std::function<VkResult(const VkMemoryAllocateInfo& info, const char* tag,
                           VkDeviceMemory* memory)>
        allocate;
    std::function<void(VkDeviceMemory memory)> free;
};

class DebugMarkerManager {
public:
    struct Marker {
        char beginLabel[256];
        char endLabel[256];
        uint64_t bufferOffset;  // of the marker's slot in the marker buffer: index x 16
        // The slot in the mapped marker buffer, or null when the buffer was not mapped when
        // the marker was first handed out.
        uint8_t* slot;
        uint32_t sequence;  // the number its user prints into the labels
        uint32_t index;     // in the pool
    };

    static constexpr int32_t kMaxMarkers = 256;
    static constexpr uint64_t kMarkerBufferSize = 4096;
    static constexpr uint64_t kSlotSize = 16;

    DebugMarkerManager();
    ~DebugMarkerManager();
    DebugMarkerManager(const DebugMarkerManager&) = delete;
    DebugMarkerManager& operator=(const DebugMarkerManager&) = delete;

    // Set once by the emulation's creation, before the markers are used to record.
    DebugMarkerMode mode() const { return mMode.load(std::memory_order_acquire); }
    void setMode(DebugMarkerMode mode) { mMode.store(mode, std::memory_order_release); }

    // Creates, binds, maps and zeroes the marker buffer: 4096 bytes of host-visible, coherent
    // memory. On failure undoes what it did and returns false. Called once, before the mode
    // becomes AmdBufferMarkers.
    bool AllocateBuffer(const zandle_vk::VulkanDispatch* dispatch, const VkDevice* device,
                        const VkPhysicalDeviceMemoryProperties& memoryProperties,
                        const MarkerMemoryAllocator& allocator);
    // The same through the emulation's accounting allocator.
    bool AllocateBuffer(const zandle_vk::VulkanDispatch* dispatch, const VkDevice* device,
                        const VkPhysicalDeviceMemoryProperties& memoryProperties,
                        const zandle_vk::MemoryAllocatorVk& allocator);
    VkBuffer markerBuffer() const { return mMarkerBuffer; }
    VkDeviceMemory markerMemory() const { return mMarkerMemory; }
    uint8_t* markerMapping() const { return mMarkerMapping.load(std::memory_order_acquire); }

    // A returned marker first (the earliest returned, as its last user left it), else a fresh
    // one. Null, with an error line, when all 256 have been handed out and none is back.
    Marker* allocateMarker();

    // Prepares a marker for one recording: zeroes its slot (when it has one) and writes its
    // labels, "<work> vkBeginCommandBuffer: <n>" and "<work> vkEndCommandBuffer: <n>".
    static void labelMarker(Marker* marker, const char* work, uint32_t n);
    // Writes the begin marker right after vkBeginCommandBuffer, or the end marker right before
    // vkEndCommandBuffer, as the mode asks (nothing in mode None).
    void writeBeginMarker(const zandle_vk::VulkanDispatch& dispatch, VkCommandBuffer commandBuffer,
                          const Marker& marker) const;
    void writeEndMarker(const zandle_vk::VulkanDispatch& dispatch, VkCommandBuffer commandBuffer,
                        const Marker& marker) const;

    // The markers the GPU passed, as its trace left them, and their report on standard error.
    // Takes no lock of its own: the device-lost report runs it under the decoder's lock.
    std::vector<ExecutedMarker> collectExecutedMarkers(const zandle_vk::VulkanDispatch* dispatch,
                                                       const VkQueue* queue);

    // The label a marker-buffer value names: the address of a begin or end label of the pool,
    // else null. Nothing else is ever read as text.
    const char* labelAt(uint64_t address) const;

private:
    friend class DebugMarkerHandle;
    void returnMarker(Marker* marker);
    void writeMarker(const zandle_vk::VulkanDispatch& dispatch, VkCommandBuffer commandBuffer,
                     const Marker& marker, const char* label, uint64_t offset) const;

    std::atomic<DebugMarkerMode> mMode{DebugMarkerMode::None};
    std::unique_ptr<Marker[]> mMarkers;
    std::atomic<int32_t> mAllocatedCount{0};
    std::atomic<uint32_t> mExhaustedCount{0};
    VkBuffer mMarkerBuffer = VK_NULL_HANDLE;
    std::atomic<uint8_t*> mMarkerMapping{nullptr};
    VkDeviceMemory mMarkerMemory = VK_NULL_HANDLE;
    std::mutex mLock;                  // guards mFreeMarkers
    std::deque<Marker*> mFreeMarkers;  // returned markers, first returned first
};

// The owner of one marker; destroying it returns the marker to its manager.
class DebugMarkerHandle {
public:
    // A marker of `manager`, or null when the pool is exhausted.
    static std::unique_ptr<DebugMarkerHandle> take(DebugMarkerManager* manager);
    ~DebugMarkerHandle();
    DebugMarkerHandle(const DebugMarkerHandle&) = delete;
    DebugMarkerHandle& operator=(const DebugMarkerHandle&) = delete;

    DebugMarkerManager::Marker* marker() const { return mMarker; }
    DebugMarkerManager* manager() const { return mManager; }

private:
    DebugMarkerHandle(DebugMarkerManager::Marker* marker, DebugMarkerManager* manager)
        : mMarker(marker), mManager(manager) {}

    DebugMarkerManager::Marker* const mMarker;
    DebugMarkerManager* const mManager;
};

}  // namespace cindra
