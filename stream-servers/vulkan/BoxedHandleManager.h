#pragma once

// The process-wide registry of boxed Vulkan handles: the one store of BoxedHandleInfo items, the
// reverse map from host handles to boxed ones, the per-device lists of delayed removes, and the
// ownership of the function tables made for instances and devices.
//
// Lock order: the registry lock before the store's locks; nothing takes the registry lock while
// holding a store lock. Delayed-remove callbacks run with no registry lock held.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleStore.h"

namespace zandle_vk {

struct VulkanDispatch;
// A reading stream over a command buffer's deferred commands (the Vulkan stream's).
class VulkanMemReadingStream;

// Through which guest threads order their work on one queue or command buffer by sequence
// number. `sequence` is read and written under `lock`.
struct OrderingRecord {
    uint32_t sequence = 0;
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<int32_t> refCount{1};  // the handle's own reference, plus one per waiter
};
void acquireOrderingRecord(OrderingRecord* record);
// Drops one reference; the last one frees the record. A holder of the record's lock releases
// the lock first.
void releaseOrderingRecord(OrderingRecord* record);

// What a boxed handle stands for.
struct BoxedHandleInfo {
    uint64_t underlying = 0;             // the host handle
    VulkanDispatch* dispatch = nullptr;  // dispatchable handles only
    // The decoder state's record of the object, where the state keeps it here (physical
    // devices, command buffers); not owned: the state drops the box, or clears this, before
    // the record goes.
    void* stateRecord = nullptr;
    OrderingRecord* ordering = nullptr;  // dispatchable handles only
    VulkanMemReadingStream* readStream = nullptr;  // command buffers that flushed
    bool ownDispatch = false;  // `dispatch` was made for this handle (instances, devices)
    // Query pools: their query count, read with the handle by the recording commands that name
    // a range of queries (in the padding after `ownDispatch`: the item keeps its size).
    uint32_t queryCount = 0;
};
static_assert(offsetof(BoxedHandleInfo, queryCount) % 8 == 4 && sizeof(BoxedHandleInfo) == 48,
              "queryCount shares its word with ownDispatch");

class BoxedHandleManager {
public:
    using Store = BoxedHandleStore<BoxedHandleInfo>;
    using Callback = std::function<void()>;
    // Receives the read stream of a deleted command buffer (the stream pool).
    using ReadStreamRelease = void (*)(VulkanMemReadingStream*);

    BoxedHandleManager() = default;
    ~BoxedHandleManager();
    BoxedHandleManager(const BoxedHandleManager&) = delete;
    BoxedHandleManager& operator=(const BoxedHandleManager&) = delete;

    Store store;

    // Registers `info` under a new value, or under `fixedValue` (a snapshot's), and points the
    // reverse entry of its host handle at it. When `info.ownDispatch` the registry owns the
    // table from now on, and every box that names a table the registry owns holds a reference
    // to it. 0 when the store refuses (full, or a refused fixed value); the registry then owns
    // nothing more.
    uint64_t registerHandle(const BoxedHandleInfo& info, uint16_t typeTag,
                            std::optional<uint64_t> fixedValue);

    // Removes a box: the store entry, the reverse entry (while it still names this box), the
    // box's reference to its ordering record and to its table (an owned table is freed with its
    // last reference), and hands its read stream to the stream pool. False, and nothing done,
    // when `boxed` does not resolve; of two threads removing one box exactly one does it.
    bool removeHandle(uint64_t boxed);

    // A reference to a table the registry owns held by something other than a box (a device
    // whose destroy waits for its users); released by releaseDispatch, and the table is freed
    // with its last reference. Nothing for a table the registry does not own.
    void retainDispatch(const VulkanDispatch* table);
    void releaseDispatch(const VulkanDispatch* table);

    // Sets the query count a query pool's box keeps; false when `boxed` does not resolve.
    bool setQueryCount(uint64_t boxed, uint32_t queryCount) {
        std::optional<BoxedHandleInfo> info = store.get(boxed);
        if (!info) return false;
        info->queryCount = queryCount;
        return store.update(boxed, *info);
    }

    // The boxed handle the reverse map holds for a host handle, or 0.
    uint64_t getBoxedFromUnboxed(uint64_t underlying);
    uint64_t getBoxedFromUnboxedLocked(uint64_t underlying);  // caller holds registryLock()
    void removeReverseLocked(uint64_t underlying);             // caller holds registryLock()
    std::mutex& registryLock() { return mLock; }

    // Queues `callback` and the removal of `boxed` under a host device; the box keeps
    // resolving until the device's delayed removes run.
    void appendDelayedRemove(uint64_t boxed, uint64_t device, Callback callback);
    // Runs every delayed remove queued under the device, in queue order: the callback, then the
    // removal. A second call finds nothing.
    void processDelayedRemovesForDevice(uint64_t device);

    // Forgets every box (a snapshot load starts over): empties the reverse map and the store,
    // dropping the boxes' ordering records and owned tables. Delayed removes stay queued.
    void clear();

    void setReadStreamRelease(ReadStreamRelease release);

    // State, for tests and metrics.
    size_t reverseCount();
    size_t delayedRemoveCount(uint64_t device);
    size_t ownedDispatchCount();
    // References the registry counts for a table; 0 for a table it does not own.
    uint32_t dispatchReferences(const VulkanDispatch* table);

private:
    struct DelayedRemove {
        uint64_t boxed;
        Callback callback;
    };
    // Caller holds mLock; returns a table to free (after unlocking) or null.
    VulkanDispatch* dropDispatchReferenceLocked(VulkanDispatch* table);
    void releaseOutsideLock(const BoxedHandleInfo& info, VulkanDispatch* freeTable);

    std::mutex mLock;
    std::unordered_map<uint64_t, uint64_t> mReverse;
    std::unordered_map<uint64_t, std::vector<DelayedRemove>> mDelayedRemoves;
    std::unordered_map<const VulkanDispatch*, uint32_t> mOwnedDispatch;  // table -> boxes on it
    std::atomic<ReadStreamRelease> mReadStreamRelease{nullptr};
};

namespace detail {
// The registry once made; read inline by every lookup, so that a lookup costs one load for it.
inline std::atomic<BoxedHandleManager*> gBoxedHandleManager{nullptr};
// Makes the registry on first use (from any thread).
BoxedHandleManager& makeBoxedHandleManager();
}  // namespace detail

// The process-wide registry; never destroyed, since render threads may still unbox while the
// process exits.
[[gnu::always_inline]] inline BoxedHandleManager& boxedHandleManager() {
    if (BoxedHandleManager* manager = detail::gBoxedHandleManager.load(std::memory_order_acquire))
        [[likely]] {
        return *manager;
    }
    return detail::makeBoxedHandleManager();
}

}  // namespace zandle_vk
