#include "stream-servers/gl/EmulatedEglFenceSync.h"

#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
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

// Handles to fences; restored handles have no fence. Each live fence is built inside its own
// entry (entries never move), so a fence costs one allocation. Ids are never reused.
struct FenceSyncStore {
    struct Entry {
        EmulatedEglFenceSync* fence = nullptr;
        bool restored = false;
        alignas(EmulatedEglFenceSync) unsigned char storage[sizeof(EmulatedEglFenceSync)];
    };
    using Map = std::unordered_map<uint64_t, Entry>;
    static constexpr size_t kSpareEntries = 64;

    FenceSyncStore() {
        entries.reserve(1024);
        spare.reserve(kSpareEntries);
    }
    // A new live entry under `handle`, reusing a freed one when there is one.
    Entry& add(uint64_t handle) {
        if (spare.empty()) return entries[handle];
        Map::node_type node = std::move(spare.back());
        spare.pop_back();
        node.key() = handle;
        node.mapped().fence = nullptr;
        node.mapped().restored = false;
        return entries.insert(std::move(node)).position->second;
    }
    void remove(Map::iterator it) {
        if (spare.size() < kSpareEntries) {
            spare.push_back(entries.extract(it));
        } else {
            entries.erase(it);
        }
    }
    SpinLock lock;
    Map entries;
    std::vector<Map::node_type> spare;  // freed entries kept for reuse
    uint64_t nextHandle = 1;  // under the exclusive lock
};

FenceSyncStore& store() {
    static FenceSyncStore* const s = new FenceSyncStore();  // lives for the process
    return *s;
}

// Native-fence syncs waiting for their release count, each holding one reference.
struct Timeline {
    struct Entry {
        EmulatedEglFenceSync* fence;
        int32_t target;
    };
    std::atomic<int32_t> counter{0};
    std::mutex lock;
    std::unordered_map<uint64_t, Entry> entries;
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
    if (s_gles2.glFlush) s_gles2.glFlush();
    EmulatedEglFenceSync* fence = nullptr;
    {
        FenceSyncStore& s = store();
        std::lock_guard<SpinLock> hold(s.lock);
        while (s.entries.count(s.nextHandle) || s.nextHandle == 0) ++s.nextHandle;
        const uint64_t handle = s.nextHandle++;
        FenceSyncStore::Entry& entry = s.add(handle);
        // The timeline's reference is there before the id can be looked up.
        fence = new (entry.storage) EmulatedEglFenceSync(display, sync, destroyWhenSignaled,
                                                         handle, hasNativeFence ? 2 : 1);
        entry.fence = fence;
    }
    if (hasNativeFence) {
        Timeline& t = timeline();
        const int32_t target = t.counter.load() + kTimelineReleaseDistance;
        std::lock_guard<std::mutex> hold(t.lock);
        t.entries.emplace(fence->mHandle, Timeline::Entry{fence, target});
    }
    return fence;
}

EmulatedEglFenceSync::Ref EmulatedEglFenceSync::getFromHandle(uint64_t handle) {
    FenceSyncStore& s = store();
    std::lock_guard<SpinLock> hold(s.lock);
    auto it = s.entries.find(handle);
    if (it == s.entries.end() || !it->second.fence) return Ref();
    EmulatedEglFenceSync* fence = it->second.fence;
    // A record whose last reference is being dropped right now is as good as gone.
    int32_t count = fence->mRefCount.load(std::memory_order_relaxed);
    do {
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
    s_egl.eglDestroySyncKHR(mDisplay, mSync);
    FenceSyncStore& s = store();
    std::lock_guard<SpinLock> hold(s.lock);
    auto it = s.entries.find(mHandle);
    NIMBREL_CHECK(it != s.entries.end() && it->second.fence == this);
    this->~EmulatedEglFenceSync();
    s.remove(it);  // the record's storage goes with its entry
    return true;
}

bool EmulatedEglFenceSync::releaseGuestReference() {
    if (mGuestReleased.exchange(true)) return false;
    decRef();
    return true;
}

void EmulatedEglFenceSync::advanceTimeline() {
    Timeline& t = timeline();
    const int32_t now = t.counter.fetch_add(1) + 1;
    std::lock_guard<std::mutex> hold(t.lock);
    for (auto it = t.entries.begin(); it != t.entries.end();) {
        if (now < it->second.target) {
            ++it;
            continue;
        }
        EmulatedEglFenceSync* fence = it->second.fence;
        const bool alsoGuest = fence->mDestroyWhenSignaled;
        it = t.entries.erase(it);
        // The guest's reference goes first, through its once-only release, so that a guest
        // destroy of the same fence cannot drop it a second time.
        if (alsoGuest) fence->releaseGuestReference();
        fence->decRef();
    }
}

void EmulatedEglFenceSync::onSave(tavoro::base::Stream* stream) {
    FenceSyncStore& s = store();
    std::lock_guard<SpinLock> hold(s.lock);
    for (auto& [handle, entry] : s.entries) entry.restored = true;
    stream->writeBe32(static_cast<uint32_t>(s.entries.size()));
    for (const auto& [handle, entry] : s.entries) stream->writeBe64(handle);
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
        auto [it, added] = s.entries.try_emplace(handle);
        if (added) it->second.restored = true;
        if (handle >= s.nextHandle) s.nextHandle = handle + 1;
    }
    return true;
}

size_t EmulatedEglFenceSync::storeSizeForTesting() {
    std::lock_guard<SpinLock> hold(store().lock);
    return store().entries.size();
}

size_t EmulatedEglFenceSync::timelineSizeForTesting() {
    std::lock_guard<std::mutex> hold(timeline().lock);
    return timeline().entries.size();
}

}  // namespace nimbrel
