/*
 * Turns translator fence syncs into reference-counted records that guests name by number. Creation
 * makes and flushes the sync, picks an id and enters the record in the store; native-fence syncs
 * also get a timeline entry. Lookups add a reference under the store's spin lock, and whichever
 * decRef takes the count from one to zero tears the record down. The store lock may be taken while
 * the timeline lock is held, as advanceTimeline does, but not the other way round.
 */
#include "stream-servers/gl/EmulatedEglFenceSync.h"

#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Log.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {
namespace {

// A lock for critical sections of a few hash-map steps: a short spin, then yielding.
class SpinLock {
public:
    void lock() {
        // The exchange that finds false takes the lock; its acquire pairs with the release in
        // unlock. In between, waiters only read, so they don't keep pulling the cache line from
        // the holder.
        for (int spins = 0; mLocked.exchange(true, std::memory_order_acquire);) {
            while (mLocked.load(std::memory_order_relaxed)) {
                if (++spins > 64) std::this_thread::yield();
            }
        }
    }
    void unlock() { mLocked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> mLocked{false};
};

// Handles to live fences in an open-addressing table (ids are sequential, so the low bits
// spread them), the ids restored from a snapshot, which resolve to nothing, and freed record
// storage kept for reuse. Ids are never reused.
struct FenceSyncStore {
    struct Slot {
        uint64_t handle = 0;  // 0: empty
        EmulatedEglFenceSync* fence = nullptr;
    };
    static constexpr size_t kSpareRecords = 64;

    FenceSyncStore() : slots(1024) { spare.reserve(kSpareRecords); }

    // Needs an empty slot to end a miss, which insert's half-full limit provides. Passing 0 would
    // match an empty slot, so callers rule it out first. The pointer holds only until the next
    // insert or erase.
    Slot* find(uint64_t handle) {
        const size_t mask = slots.size() - 1;
        for (size_t i = handle & mask;; i = (i + 1) & mask) {
            if (slots[i].handle == handle) return &slots[i];
            if (slots[i].handle == 0) return nullptr;
        }
    }
    void insert(uint64_t handle, EmulatedEglFenceSync* fence) {
        // With 1024 slots the 512th entry still fits (1024 > 1024 is false) and the 513th doubles
        // the table to 2048.
        if ((live + 1) * 2 > slots.size()) grow();
        place(handle, fence);
        ++live;
    }
    // Backward-shift deletion keeps every probe run unbroken.
    void erase(Slot* slot) {
        const size_t mask = slots.size() - 1;
        size_t hole = static_cast<size_t>(slot - slots.data());
        for (size_t j = (hole + 1) & mask; slots[j].handle != 0; j = (j + 1) & mask) {
            const size_t home = slots[j].handle & mask;
            // An entry stays if its home lies after the hole and up to j, cyclically, since a
            // probe from there never crosses the hole. With 1024 slots, ids 5 and 1029 share home
            // 5 and sit in slots 5 and 6; erasing 5 finds home 5 not past hole 5, so 1029 moves
            // back and slot 6 is cleared.
            const bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (between) continue;
            slots[hole] = slots[j];
            hole = j;
        }
        slots[hole] = Slot{};
        --live;
    }
    bool knows(uint64_t handle) { return find(handle) || restored.count(handle); }
    // Raw memory: the caller constructs into it, and must run the destructor before giving it
    // back.
    void* takeStorage() {
        if (spare.empty()) return ::operator new(sizeof(EmulatedEglFenceSync));
        void* storage = spare.back();
        spare.pop_back();
        return storage;
    }
    void giveStorage(void* storage) {
        if (spare.size() < kSpareRecords) {
            spare.push_back(storage);
        } else {
            ::operator delete(storage);
        }
    }

    SpinLock lock;
    std::vector<Slot> slots;  // a power of two, at most half full
    size_t live = 0;
    std::unordered_set<uint64_t> restored;
    std::vector<void*> spare;
    uint64_t nextHandle = 1;

private:
    void place(uint64_t handle, EmulatedEglFenceSync* fence) {
        const size_t mask = slots.size() - 1;
        size_t i = handle & mask;
        while (slots[i].handle != 0) i = (i + 1) & mask;
        slots[i] = {handle, fence};
    }
    void grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        // Each entry is placed anew because the wider mask can change its home: going from 1024 to
        // 2048 slots moves 1029 from home 5 to 1029.
        for (const Slot& slot : old) {
            if (slot.handle != 0) place(slot.handle, slot.fence);
        }
    }
};

FenceSyncStore& store() {
    static FenceSyncStore* const s = new FenceSyncStore();  // lives for the process
    return *s;
}

// Native-fence syncs waiting for their release count, each holding one reference, in one
// contiguous array so that an advance is a linear scan.
struct Timeline {
    struct Entry {
        EmulatedEglFenceSync* fence;
        int32_t target;
    };
    std::atomic<int32_t> counter{0};
    std::mutex lock;
    std::vector<Entry> entries;
};

Timeline& timeline() {
    static Timeline* const t = new Timeline();  // lives for the process
    return *t;
}

}  // namespace

EmulatedEglFenceSync::EmulatedEglFenceSync(EGLDisplay display, EGLSyncKHR sync,
                                           bool destroyWhenSignaled, uint64_t handle,
                                           int32_t references)
    : mDestroyWhenSignaled(destroyWhenSignaled),
      mRefCount(references),
      mDisplay(display),
      mSync(sync),
      mHandle(handle) {}

EmulatedEglFenceSync* EmulatedEglFenceSync::create(EGLDisplay display, bool hasNativeFence,
                                                   bool destroyWhenSignaled) {
    EGLSyncKHR sync = s_egl.eglCreateSyncKHR(display, EGL_SYNC_FENCE_KHR, nullptr);
    if (sync == EGL_NO_SYNC_KHR) {
        ERR("Failed to create EGL fence sync: %d", s_egl.eglGetError());
        return nullptr;
    }
    // Pushes the fence command to the GPU; waitAsync passes no flush flag, so a waiter on another
    // context might otherwise never see it signal.
    if (s_gles2.glFlush) s_gles2.glFlush();
    EmulatedEglFenceSync* fence = nullptr;
    {
        FenceSyncStore& s = store();
        // Choosing the id, taking storage and inserting share one critical section, so no two
        // creates get the same id. The loop passes over 0 and ids still live or restored.
        std::lock_guard<SpinLock> hold(s.lock);
        while (s.nextHandle == 0 || s.knows(s.nextHandle)) ++s.nextHandle;
        const uint64_t handle = s.nextHandle++;
        // The timeline's reference is there before the id can be looked up.
        fence = new (s.takeStorage()) EmulatedEglFenceSync(display, sync, destroyWhenSignaled,
                                                           handle, hasNativeFence ? 2 : 1);
        s.insert(handle, fence);
    }
    if (hasNativeFence) {
        Timeline& t = timeline();
        // A counter at 5 gives target 21, reached by the sixteenth advance from here.
        const int32_t target = t.counter.load() + kTimelineReleaseDistance;
        std::lock_guard<std::mutex> hold(t.lock);
        t.entries.push_back({fence, target});  // a new id: never in the timeline yet
    }
    return fence;
}

EmulatedEglFenceSync::Ref EmulatedEglFenceSync::getFromHandle(uint64_t handle) {
    FenceSyncStore& s = store();
    std::lock_guard<SpinLock> hold(s.lock);
    if (handle == 0) return Ref();
    FenceSyncStore::Slot* slot = s.find(handle);
    if (!slot) return Ref();
    EmulatedEglFenceSync* fence = slot->fence;
    // A record whose last reference is being dropped right now is as good as gone.
    int32_t count = fence->mRefCount.load(std::memory_order_relaxed);
    do {
        // A count of zero must not rise again, as decRef has already begun destroying the sync. A
        // failed exchange reloads count, so this test runs again before each try.
        if (count <= 0) return Ref();
    } while (!fence->mRefCount.compare_exchange_weak(count, count + 1,
                                                     std::memory_order_acq_rel));
    return Ref(fence);
}

EGLint EmulatedEglFenceSync::wait(uint64_t timeoutNs) {
    return s_egl.eglClientWaitSyncKHR(mDisplay, mSync, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR,
                                      timeoutNs);
}

EGLint EmulatedEglFenceSync::waitAsync() { return s_egl.eglWaitSyncKHR(mDisplay, mSync, 0); }

bool EmulatedEglFenceSync::isSignaled() {
    EGLint status = 0;
    if (s_egl.eglGetSyncAttribKHR(mDisplay, mSync, EGL_SYNC_STATUS_KHR, &status) != EGL_TRUE) {
        return true;
    }
    return status == EGL_SIGNALED_KHR;
}

bool EmulatedEglFenceSync::decRef() {
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    // Runs before the spin lock is taken, keeping a driver call out of it. Meanwhile the id is
    // still in the table, but getFromHandle refuses its zero count.
    s_egl.eglDestroySyncKHR(mDisplay, mSync);
    FenceSyncStore& s = store();
    std::lock_guard<SpinLock> hold(s.lock);
    FenceSyncStore::Slot* slot = s.find(mHandle);
    NIMBREL_CHECK(slot && slot->fence == this);
    s.erase(slot);
    // The record was built with placement new, so it is destroyed by hand. Its storage goes back
    // under the same lock, and no member may be touched after that.
    this->~EmulatedEglFenceSync();
    s.giveStorage(this);
    return true;
}

bool EmulatedEglFenceSync::releaseGuestReference() {
    // The exchange lets a single caller through even when a guest destroy races with the timeline.
    // decRef may free the record, so no member is read after it.
    if (mGuestReleased.exchange(true)) return false;
    decRef();
    return true;
}

void EmulatedEglFenceSync::advanceTimeline() {
    Timeline& t = timeline();
    const int32_t now = t.counter.fetch_add(1) + 1;
    std::lock_guard<std::mutex> hold(t.lock);
    for (size_t i = 0; i < t.entries.size();) {
        if (now < t.entries[i].target) {
            ++i;
            continue;
        }
        EmulatedEglFenceSync* fence = t.entries[i].fence;
        // The last entry fills the gap and i stays put, so that it is examined too; order in the
        // array carries no meaning.
        t.entries[i] = t.entries.back();
        t.entries.pop_back();
        // The guest's reference goes first, through its once-only release, so that a guest
        // destroy of the same fence cannot drop it a second time.
        if (fence->mDestroyWhenSignaled) fence->releaseGuestReference();
        // The timeline's own reference, kept until here, stops the release above from freeing the
        // fence before this call.
        fence->decRef();
    }
}

void EmulatedEglFenceSync::onSave(tavoro::base::Stream* stream) {
    FenceSyncStore& s = store();
    std::lock_guard<SpinLock> hold(s.lock);
    // The two sets are disjoint: create skips restored ids and onLoad leaves out live ones, so the
    // sum matches the ids written below.
    stream->writeBe32(static_cast<uint32_t>(s.live + s.restored.size()));
    for (const FenceSyncStore::Slot& slot : s.slots) {
        if (slot.handle != 0) stream->writeBe64(slot.handle);
    }
    for (uint64_t handle : s.restored) stream->writeBe64(handle);
}

bool EmulatedEglFenceSync::onLoad(tavoro::base::Stream* stream) {
    uint8_t countBytes[4];
    if (stream->read(countBytes, sizeof(countBytes)) != sizeof(countBytes)) {
        ERR("Fence store record cut short before its count");
        return false;
    }
    const uint32_t count = (uint32_t(countBytes[0]) << 24) | (uint32_t(countBytes[1]) << 16) |
                           (uint32_t(countBytes[2]) << 8) | uint32_t(countBytes[3]);
    if (count > kMaxStoredFences) {
        ERR("Fence store record claims %u entries, more than %u", count, kMaxStoredFences);
        return false;
    }
    FenceSyncStore& s = store();
    std::lock_guard<SpinLock> hold(s.lock);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t bytes[8];
        if (stream->read(bytes, sizeof(bytes)) != sizeof(bytes)) {
            ERR("Fence store record cut short at entry %u of %u", i, count);
            return false;
        }
        uint64_t handle = 0;
        for (uint8_t b : bytes) handle = (handle << 8) | b;
        if (handle == 0) continue;  // never a fence id
        if (!s.find(handle)) s.restored.insert(handle);
        // Loading 9 with nextHandle at 4 moves it to 10.
        if (handle >= s.nextHandle) s.nextHandle = handle + 1;
    }
    return true;
}

size_t EmulatedEglFenceSync::storeSizeForTesting() {
    std::lock_guard<SpinLock> hold(store().lock);
    return store().live + store().restored.size();
}

size_t EmulatedEglFenceSync::timelineSizeForTesting() {
    std::lock_guard<std::mutex> hold(timeline().lock);
    return timeline().entries.size();
}

}  // namespace nimbrel
