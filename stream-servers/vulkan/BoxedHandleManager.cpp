/*
 * Keeps the registry's three maps in step with the handle store. Registration and removal each
 * change the store, the reverse map and the table counts under one hold of mLock, so other users
 * of that lock see a box with all its entries or with none. Whatever a removed box gives up is
 * collected under the lock and released only after it is dropped, which keeps stream hooks,
 * destructors and delayed callbacks off the registry lock. Lookups by boxed value do not come
 * through here; they read the store directly.
 */
#include "stream-servers/vulkan/BoxedHandleManager.h"

#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {

// The caller must already hold a reference, or otherwise know the record is alive: a relaxed
// increment orders nothing and cannot revive a record whose count reached 0.
void acquireOrderingRecord(OrderingRecord* record) {
    record->refCount.fetch_add(1, std::memory_order_relaxed);
}

void releaseOrderingRecord(OrderingRecord* record) {
    // fetch_sub gives the count before the drop, so 1 means this was the last reference. The
    // acquire-release order makes every other holder's writes to the record happen before the
    // delete.
    if (record->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record;
}

BoxedHandleManager& detail::makeBoxedHandleManager() {
    // The function-local static runs the lambda once even when threads race here; the losers wait
    // for it. The release store pairs with the acquire loads of the inline lookups, so a thread
    // that sees the pointer also sees a fully built store.
    static BoxedHandleManager* const sManager = [] {
        auto* manager = new BoxedHandleManager();
        gBoxedHandleManager.store(manager, std::memory_order_release);
        return manager;
    }();
    return *sManager;
}

BoxedHandleManager::~BoxedHandleManager() { clear(); }

uint64_t BoxedHandleManager::registerHandle(const BoxedHandleInfo& info, uint16_t typeTag,
                                            std::optional<uint64_t> fixedValue) {
    // The whole registration holds the registry lock, so a table reference is counted before
    // any other thread can find the box, and a box is never found before its reverse entry.
    std::lock_guard<std::mutex> lock(mLock);
    const uint64_t boxed = fixedValue ? store.addFixed(*fixedValue, info, typeTag)
                                      : store.add(info, typeTag);
    // A refused registration leaves before the maps are touched, so no table is counted and an
    // earlier box of the same host handle keeps its reverse entry.
    if (boxed == 0) return 0;
    if (info.dispatch) {
        auto it = mOwnedDispatch.find(info.dispatch);
        // Only a box with ownDispatch brings a table into the map, at 0, and the increment below
        // makes it 1. A later box naming the same table is counted without the flag: a device and
        // then its queue give 2.
        if (it == mOwnedDispatch.end() && info.ownDispatch) {
            it = mOwnedDispatch.emplace(info.dispatch, 0).first;
        }
        if (it != mOwnedDispatch.end()) ++it->second;
    }
    mReverse[info.underlying] = boxed;
    return boxed;
}

VulkanDispatch* BoxedHandleManager::dropDispatchReferenceLocked(VulkanDispatch* table) {
    auto it = mOwnedDispatch.find(table);
    // The order of the tests matters: a table that is not in the map is never decremented. With a
    // count of 2 the first drop leaves 1 and gives null, the second reaches 0 and hands the table
    // back to be freed.
    if (it == mOwnedDispatch.end() || --it->second > 0) return nullptr;
    mOwnedDispatch.erase(it);
    return table;
}

void BoxedHandleManager::releaseOutsideLock(const BoxedHandleInfo& info,
                                            VulkanDispatch* freeTable) {
    if (info.ordering) releaseOrderingRecord(info.ordering);
    if (info.readStream) {
        // The hook is loaded once into a local, so a concurrent setReadStreamRelease(nullptr)
        // cannot clear it between the test and the call.
        if (ReadStreamRelease release = mReadStreamRelease.load(std::memory_order_acquire)) {
            release(info.readStream);
        }
    }
    delete freeTable;
}

bool BoxedHandleManager::removeHandle(uint64_t boxed) {
    BoxedHandleInfo info;
    VulkanDispatch* freeTable = nullptr;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Taking the item out of the store decides which caller does the removal; everything after
        // works on the copy, since the entry may be reused as soon as it is free.
        std::optional<BoxedHandleInfo> taken = store.take(boxed);
        if (!taken) return false;
        info = *taken;
        auto it = mReverse.find(info.underlying);
        // The reverse entry may already name a later box of the same host handle, and that one
        // must survive the removal of the earlier box.
        if (it != mReverse.end() && it->second == boxed) mReverse.erase(it);
        if (info.dispatch) freeTable = dropDispatchReferenceLocked(info.dispatch);
    }
    releaseOutsideLock(info, freeTable);
    return true;
}

void BoxedHandleManager::retainDispatch(const VulkanDispatch* table) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mOwnedDispatch.find(table);
    if (it != mOwnedDispatch.end()) ++it->second;
}

void BoxedHandleManager::releaseDispatch(const VulkanDispatch* table) {
    VulkanDispatch* freeTable = nullptr;
    {
        std::lock_guard<std::mutex> lock(mLock);
        freeTable = dropDispatchReferenceLocked(const_cast<VulkanDispatch*>(table));
    }
    delete freeTable;
}

uint64_t BoxedHandleManager::getBoxedFromUnboxed(uint64_t underlying) {
    std::lock_guard<std::mutex> lock(mLock);
    return getBoxedFromUnboxedLocked(underlying);
}

// mLock is not recursive, so code that already holds registryLock() must use this form instead of
// getBoxedFromUnboxed.
uint64_t BoxedHandleManager::getBoxedFromUnboxedLocked(uint64_t underlying) {
    auto it = mReverse.find(underlying);
    return it == mReverse.end() ? 0 : it->second;
}

void BoxedHandleManager::removeReverseLocked(uint64_t underlying) { mReverse.erase(underlying); }

void BoxedHandleManager::appendDelayedRemove(uint64_t boxed, uint64_t device, Callback callback) {
    std::lock_guard<std::mutex> lock(mLock);
    mDelayedRemoves[device].push_back(DelayedRemove{boxed, std::move(callback)});
}

void BoxedHandleManager::processDelayedRemovesForDevice(uint64_t device) {
    std::vector<DelayedRemove> removes;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mDelayedRemoves.find(device);
        if (it == mDelayedRemoves.end()) return;
        // The list leaves the map before anything runs. A callback that queues another remove for
        // this device starts a new list, which waits for the next call.
        removes = std::move(it->second);
        mDelayedRemoves.erase(it);
    }
    // Without the lock: a callback may use the box functions, and a host destroy call does not
    // hold up every other registration.
    // Each box goes before its callback (the host destroy): no lookup finds a box whose host
    // object is being destroyed.
    for (DelayedRemove& r : removes) {
        // The result is ignored on purpose of order alone: a box that was already removed or
        // cleared no longer resolves, yet its callback still runs.
        removeHandle(r.boxed);
        if (r.callback) r.callback();
    }
}

void BoxedHandleManager::clear() {
    std::vector<BoxedHandleInfo> dropped;
    std::vector<const VulkanDispatch*> tables;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mReverse.clear();
        // The store calls this under its own locks, so it only copies the items out; their
        // references are dropped once both levels of lock are released.
        store.clear([&](const BoxedHandleInfo& info) { dropped.push_back(info); });
        for (const auto& entry : mOwnedDispatch) tables.push_back(entry.first);
        mOwnedDispatch.clear();
    }
    // No table is passed, because the loop below frees each owned table once, whatever its count
    // was. Dropping references per box as well would free it twice.
    for (const BoxedHandleInfo& info : dropped) releaseOutsideLock(info, nullptr);
    for (const VulkanDispatch* table : tables) delete table;
}

void BoxedHandleManager::setReadStreamRelease(ReadStreamRelease release) {
    mReadStreamRelease.store(release, std::memory_order_release);
}

size_t BoxedHandleManager::reverseCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mReverse.size();
}

size_t BoxedHandleManager::delayedRemoveCount(uint64_t device) {
    std::lock_guard<std::mutex> lock(mLock);
    // Uses find rather than operator[], so that asking about a device does not create an empty
    // list for it.
    auto it = mDelayedRemoves.find(device);
    return it == mDelayedRemoves.end() ? 0 : it->second.size();
}

size_t BoxedHandleManager::ownedDispatchCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mOwnedDispatch.size();
}

uint32_t BoxedHandleManager::dispatchReferences(const VulkanDispatch* table) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mOwnedDispatch.find(table);
    return it == mOwnedDispatch.end() ? 0 : it->second;
}

}  // namespace zandle_vk
