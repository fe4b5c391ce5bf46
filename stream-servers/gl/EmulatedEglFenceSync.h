#pragma once

// The host side of a guest EGL fence sync: one translator fence sync, named by an opaque non-zero
// id that a process-wide store resolves, kept alive by an atomic reference count while the
// guest, the sync thread's waits and (for native-fence syncs) the release timeline hold it.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/Stream.h"

namespace nimbrel {

class EmulatedEglFenceSync {
public:
    // Drops the reference a lookup took.
    struct Release {
        void operator()(EmulatedEglFenceSync* fence) const { fence->decRef(); }
    };
    using Ref = std::unique_ptr<EmulatedEglFenceSync, Release>;

    // The fence starts with the guest's reference; a native-fence sync also gets the
    // timeline's, released sixteen advances later (with the guest's too when
    // `destroyWhenSignaled`). Null, with a log line, when the translator makes no sync.
    static EmulatedEglFenceSync* create(EGLDisplay display, bool hasNativeFence,
                                        bool destroyWhenSignaled);
    // The live fence of a handle with a reference taken under the store lock, or empty for 0,
    // unknown and restored handles.
    static Ref getFromHandle(uint64_t handle);

    uint64_t getHandle() const { return mHandle; }

    // A client wait that flushes. The caller holds a reference for its length (the one its
    // lookup took), so a guest destroy meanwhile cannot free the record.
    EGLint wait(uint64_t timeoutNs);
    // A wait queued on the current context.
    EGLint waitAsync();
    // True once signalled, and when the status cannot be read (a polling guest is never stuck,
    // at the price of maybe reading unfinished rendering).
    bool isSignaled();

    void incRef() { mRefCount.fetch_add(1, std::memory_order_relaxed); }
    // One atomic decrement; the last reference destroys the translator sync, removes the handle
    // from the store and frees the record. True when it freed it.
    bool decRef();
    // The guest's destroy: drops the guest's reference, once however often the guest asks.
    // False when the guest had released it already.
    bool releaseGuestReference();

    // Called by the sync thread after each completed wait: releases the native-fence syncs
    // whose target count it reaches.
    static void advanceTimeline();

    // The store's ids; after a load they resolve to nothing and are never issued again.
    static void onSave(tavoro::base::Stream* stream);
    // False (store unchanged past the entries read) when the record is cut short or claims more
    // entries than a store may hold.
    static bool onLoad(tavoro::base::Stream* stream);

    // Test hooks: the number of store entries and of timeline entries.
    static size_t storeSizeForTesting();
    static size_t timelineSizeForTesting();

    static constexpr uint32_t kMaxStoredFences = 1u << 20;
    static constexpr int32_t kTimelineReleaseDistance = 16;

private:
    EmulatedEglFenceSync(EGLDisplay display, EGLSyncKHR sync, bool destroyWhenSignaled,
                         uint64_t handle, int32_t references);
    ~EmulatedEglFenceSync() = default;

    const bool mDestroyWhenSignaled;
    std::atomic<int32_t> mRefCount{1};
    std::atomic<bool> mGuestReleased{false};
    const EGLDisplay mDisplay;
    const EGLSyncKHR mSync;
    const uint64_t mHandle;
};

}  // namespace nimbrel
