// Per-process records and clean-up, platform resources and borrowed images of the frame buffer,
// on headless Mesa through the library's own translators.

#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/Metrics.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/RecordingVkDecoderState.h"

// Reaches the tables of contexts and window surfaces, which no operation here fills.
class FrameBufferProcessTestPeer {
public:
    // Both an absent handle and a buffer with no references answer 0, so tests that must tell the
    // two apart also ask findColorBuffer(). The count is read under the color buffer map's own
    // lock, not under m_lock.
    static uint32_t refCount(FrameBuffer& fb, uint32_t handle) {
        tavoro::base::AutoLock lock(fb.m_colorBufferMapLock);
        auto entry = fb.m_colorBuffers.find(handle);
        return entry == fb.m_colorBuffers.end() ? 0 : entry->second.refcount;
    }
    // A window surface of the process with the color buffer attached (the caller took the
    // reference the attach holds).
    static void addSurface(FrameBuffer& fb, uint64_t puid, uint32_t handle,
                           std::shared_ptr<nimbrel::EmulatedEglWindowSurface> surface,
                           uint32_t colorBuffer) {
        // A null surface or a color buffer of 0 skips its table, while the handle still joins the
        // process's set. That is how a test makes a handle that the process owns but no table
        // knows.
        tavoro::base::AutoLock lock(fb.m_lock);
        if (surface) fb.m_windowSurfaces[handle] = {std::move(surface), colorBuffer};
        if (colorBuffer) fb.m_windowSurfaceToColorBuffer[handle] = colorBuffer;
        fb.m_procOwnedEmulatedEglWindowSurfaces[puid].insert(handle);
    }
    static void addContext(FrameBuffer& fb, uint64_t puid, uint32_t handle,
                           std::shared_ptr<nimbrel::EmulatedEglContext> context) {
        tavoro::base::AutoLock lock(fb.m_lock);
        fb.m_contexts[handle] = std::move(context);
        fb.m_procOwnedEmulatedEglContexts[puid].insert(handle);
    }
    static bool hasSurface(FrameBuffer& fb, uint32_t handle) {
        tavoro::base::AutoLock lock(fb.m_lock);
        return fb.m_windowSurfaces.count(handle) != 0;
    }
    static bool hasContext(FrameBuffer& fb, uint32_t handle) {
        tavoro::base::AutoLock lock(fb.m_lock);
        return fb.m_contexts.count(handle) != 0;
    }
    // The flag stays on the frame buffer until it is set again, so a test that turns it on must
    // turn it off before it ends.
    static void setUseVulkanComposition(FrameBuffer& fb, bool on) {
        fb.m_useVulkanComposition = on;
    }
    // Looks for the process's key in the three ownership tables, not for members under it: an
    // empty set left behind for the puid would still count as owning something.
    static bool ownsAnything(FrameBuffer& fb, uint64_t puid) {
        tavoro::base::AutoLock lock(fb.m_lock);
        return fb.m_procOwnedEmulatedEglWindowSurfaces.count(puid) ||
               fb.m_procOwnedEmulatedEglContexts.count(puid) ||
               fb.m_procOwnedColorBuffers.count(puid);
    }
};

namespace {

using namespace std::chrono_literals;
using Peer = FrameBufferProcessTestPeer;
using nimbrel::testing::RecordingVkEmulation;

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The calling thread acts as a render thread of a guest process while this lives.
struct AsProcess {
    // A clean-up waits for the render threads of its process, so this object must go out of scope
    // before the same thread cleans up the same puid. The tests therefore keep it in inner blocks.
    explicit AsProcess(uint64_t puid) { info.m_puid = puid; }
    RenderThreadInfo info;
};

// A render thread of a guest process that lives until it is released.
class LiveRenderThread {
public:
    // Returns only after the new thread has taken on the puid. Without that wait a clean-up
    // started next could look for live threads too early and find none.
    explicit LiveRenderThread(uint64_t puid) {
        std::promise<void> started;
        auto isStarted = started.get_future();
        mThread = std::thread([this, puid, &started] {
            AsProcess process(puid);
            started.set_value();
            // Holds `process` alive on its own thread. Once the promise is fulfilled the lambda
            // ends and the thread stops counting as a render thread of the puid.
            mRelease.get_future().wait();
        });
        isStarted.wait();
    }
    ~LiveRenderThread() { release(); }
    void release() {
        // The destructor calls this again after an explicit release. A joined thread is no longer
        // joinable, so the second call returns here instead of setting the promise twice, which
        // would throw.
        if (!mThread.joinable()) return;
        // The promise has to be set before the join, because the thread ends only after its wait
        // on it is over.
        mRelease.set_value();
        mThread.join();
    }

private:
    std::promise<void> mRelease;
    std::thread mThread;
};

// Whether another thread can take the frame buffer's main lock within a second.
bool mainLockIsFree(FrameBuffer& fb) {
    // The probe runs on a thread of its own, so a lock held by the calling thread counts as held.
    // It unlocks again at once and leaves nothing locked behind a true answer.
    auto probe = std::async(std::launch::async, [&fb] {
        fb.lock();
        fb.unlock();
    });
    return probe.wait_for(1s) == std::future_status::ready;
}

class FrameBufferProcessTest : public nimbrel::testing::FrameBufferTest {
protected:
    // Creating a buffer adds no reference: the count starts at 0 and rises with each
    // openColorBuffer(). The check is an EXPECT because ASSERT macros cannot be used in a function
    // that returns a value.
    uint32_t newColorBuffer() {
        uint32_t handle = fb().createColorBuffer(8, 8, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        EXPECT_NE(handle, 0u);
        return handle;
    }
    static uint32_t refCount(uint32_t handle) { return Peer::refCount(fb(), handle); }
};

TEST_F(FrameBufferProcessTest, ProcessRecordsKeepTheFirstAndAreGoneAfterTake) {
    testing::internal::CaptureStderr();
    fb().addProcessResources(7);
    // A bare pointer, kept to compare identities. The table still owns the record, so the pointer
    // is good for as long as the record stays there or in `taken`.
    ProcessResources* first = fb().getProcessResources(7).get();
    ASSERT_NE(first, nullptr);
    // A mark on the first record. Had the second add put a fresh record in its place, the 5 would
    // be gone.
    first->sequenceNumber = 5;
    fb().addProcessResources(7);
    EXPECT_EQ(fb().getProcessResources(7).get(), first);
    EXPECT_EQ(first->sequenceNumber.load(), 5u);

    std::shared_ptr<ProcessResources> taken = fb().takeProcessResources(7);
    EXPECT_EQ(taken.get(), first);
    EXPECT_EQ(fb().getProcessResources(7), nullptr);
    EXPECT_EQ(fb().takeProcessResources(7), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    // Three calls are refused above: the second add, and the get and the take that follow the
    // removal. Each of the three messages must appear exactly once.
    EXPECT_EQ(countOf(log, "Failed to create process resource for puid 7."), 1u) << log;
    EXPECT_EQ(countOf(log, "Failed to find process owned resources for puid 7."), 1u) << log;
    EXPECT_EQ(countOf(log, "Failed to find process resource for puid 7."), 1u) << log;
}

TEST_F(FrameBufferProcessTest, CleanupWaitsForTheLiveRenderThreadThenClosesEveryReference) {
    const uint32_t cb = newColorBuffer();
    ASSERT_EQ(fb().openColorBuffer(cb), 0);  // a reference outside any process
    {
        AsProcess process(11);
        ASSERT_EQ(fb().openColorBuffer(cb), 0);
        ASSERT_EQ(fb().openColorBuffer(cb), 0);
    }
    // One reference from outside plus two from process 11. The inner block has ended, so this
    // thread no longer counts as a live render thread of 11.
    ASSERT_EQ(refCount(cb), 3u);

    LiveRenderThread thread(11);
    auto cleanup = std::async(std::launch::async, [&] { fb().cleanupProcGLObjects(11); });
    // The unchanged count of 3 below shows that no reference is closed before the wait is over.
    // This is an EXPECT because an early return would destroy `cleanup` first, and its destructor
    // would wait for a clean-up that waits for the unreleased `thread`.
    EXPECT_EQ(cleanup.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(refCount(cb), 3u);

    thread.release();
    ASSERT_EQ(cleanup.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(refCount(cb), 1u);  // both of the process's references, and only those
    fb().closeColorBuffer(cb);
}

// Closes that reach 0 end their buffers at once, so the clean-up tears Vulkan images down.
class FrameBufferProcessNoDelayTest : public FrameBufferProcessTest {
protected:
    static void SetUpTestSuite() {
        // Set ahead of the base set-up, so the feature is already on for whatever that set-up
        // creates.
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::NoDelayCloseColorBuffer,
                                              true);
        FrameBufferProcessTest::SetUpTestSuite();
    }
};

TEST_F(FrameBufferProcessNoDelayTest, CleanupTearsVulkanImagesDownAfterReleasingTheLock) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        const uint32_t kept = newColorBuffer();
        const uint32_t ended = newColorBuffer();
        ASSERT_EQ(fb().openColorBuffer(kept), 0);
        {
            AsProcess process(17);
            ASSERT_EQ(fb().openColorBuffer(kept), 0);
            ASSERT_EQ(fb().openColorBuffer(ended), 0);
            // Now `kept` has 2 references, one of them from outside, and `ended` has 2, both from
            // process 17. The clean-up should bring them to 1 and 0, so only `ended` may be torn
            // down.
            ASSERT_EQ(fb().openColorBuffer(ended), 0);
        }
        RecordingVkEmulation::reset();
        std::vector<bool> lockFree;
        // Runs during each teardown and asks from another thread whether the main lock can be
        // taken. The answers are collected and checked after the clean-up.
        RecordingVkEmulation::setTeardownProbe(
            [&](uint32_t) { lockFree.push_back(mainLockIsFree(fb())); });
        fb().cleanupProcGLObjects(17);
        // The probe refers to `lockFree`, a local of this lambda, so it is removed before that
        // goes away.
        RecordingVkEmulation::setTeardownProbe(nullptr);

        EXPECT_EQ(RecordingVkEmulation::colorBufferTeardowns(), std::vector<uint32_t>{ended});
        // The length matters as much as the value: closing two references of one buffer leads to a
        // single teardown.
        EXPECT_EQ(lockFree, std::vector<bool>{true});
        EXPECT_EQ(fb().findColorBuffer(ended), nullptr);
        EXPECT_EQ(refCount(kept), 1u);
    });
}

TEST_F(FrameBufferProcessTest, CleanupTearsDownBuffersItsClosesSweptAway) {
    const uint32_t closedBefore = newColorBuffer();
    const uint32_t owned = newColorBuffer();
    {
        AsProcess process(18);
        ASSERT_EQ(fb().openColorBuffer(owned), 0);
    }
    ASSERT_EQ(fb().openColorBuffer(closedBefore), 0);
    fb().closeColorBuffer(closedBefore);  // its delayed close is due at the next sweep
    std::this_thread::sleep_for(2ms);
    // Forgets what was recorded so far, so the list checked below holds only teardowns of the
    // clean-up.
    RecordingVkEmulation::reset();

    fb().cleanupProcGLObjects(18);  // the close of `owned` sweeps `closedBefore` away
    EXPECT_EQ(fb().findColorBuffer(closedBefore), nullptr);
    // `owned` is not in the list although its count has just reached 0: without the no-delay
    // feature its own end is put off to a later sweep.
    EXPECT_EQ(RecordingVkEmulation::colorBufferTeardowns(), std::vector<uint32_t>{closedBefore});
}

TEST_F(FrameBufferProcessTest, CleanupRemovesSurfacesWithTheirReferenceAndContexts) {
    const uint32_t cb = newColorBuffer();
    // Both references are taken outside any process, so they are not among the color buffers
    // process 16 owns. Only the surface's attachment can make the clean-up release one.
    ASSERT_EQ(fb().openColorBuffer(cb), 0);  // the reference the surface's attach holds
    ASSERT_EQ(fb().openColorBuffer(cb), 0);  // one kept outside the process
    nimbrel::EmulationGl& gl = fb().getEmulationGl();
    std::shared_ptr<nimbrel::EmulatedEglWindowSurface> surface =
        gl.createEmulatedEglWindowSurface(0, 8, 8, 0x7000);
    ASSERT_NE(surface, nullptr);
    std::shared_ptr<nimbrel::EmulatedEglContext> context =
        gl.createEmulatedEglContext(0, nullptr, nimbrel::GLES_API_LEVEL_2, 0x7001);
    ASSERT_NE(context, nullptr);
    Peer::addSurface(fb(), 16, 0x7000, surface, cb);
    // The clean-up has to get past a handle that has neither a surface nor an attached buffer
    // behind it.
    Peer::addSurface(fb(), 16, 0x7002, nullptr, 0);  // in the process's set only
    Peer::addContext(fb(), 16, 0x7001, context);

    fb().cleanupProcGLObjects(16);
    // The test still shares ownership of `surface` and `context`, so these checks show that the
    // tables let go of them, not that the objects are destroyed.
    EXPECT_FALSE(Peer::hasSurface(fb(), 0x7000));
    EXPECT_EQ(fb().getEmulatedEglWindowSurfaceColorBufferHandle(0x7000), 0u);
    EXPECT_FALSE(Peer::hasContext(fb(), 0x7001));
    EXPECT_FALSE(Peer::ownsAnything(fb(), 16));
    // The count went from 2 to 1: the attachment's reference was released once and the outside one
    // was left alone.
    EXPECT_EQ(refCount(cb), 1u);
}

TEST_F(FrameBufferProcessTest, CleanupRunsEachCallbackOnceAfterReleasingTheLock) {
    int runs = 0;
    int unregisteredRuns = 0;
    int otherProcessRuns = 0;
    bool lockWasFree = false;
    // Only the addresses of `key` and `otherKey` are used, as the names under which callbacks are
    // registered.
    int key = 0;
    int otherKey = 0;
    auto callback = [&] {
        ++runs;
        lockWasFree = mainLockIsFree(fb());
        // The record added here is taken after the clean-up, which proves that a callback can call
        // into the frame buffer and get its work done.
        fb().addProcessResources(12);  // calls back in
    };
    testing::internal::CaptureStderr();
    {
        AsProcess process(12);
        fb().registerProcessCleanupCallback(&key, callback);
        // Registering the same key again does not add a second run: `runs` ends at 1.
        fb().registerProcessCleanupCallback(&key, callback);
        fb().registerProcessCleanupCallback(&otherKey, [&] { ++unregisteredRuns; });
        fb().unregisterProcessCleanupCallback(&otherKey);
        // The first call removed the key, so this one finds nothing and accounts for the single
        // warning counted below.
        fb().unregisterProcessCleanupCallback(&otherKey);
    }
    {
        AsProcess process(13);
        // The same key under another process is a separate entry. The clean-up of 12 must leave it
        // in place, and the clean-up of 13 must run it.
        fb().registerProcessCleanupCallback(&key, [&] { ++otherProcessRuns; });
    }
    // Not on a render thread: nothing is stored.
    fb().registerProcessCleanupCallback(&otherKey, [&] { ++unregisteredRuns; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(log, "warning: tried to erase nonexistent key"), 1u) << log;
    EXPECT_NE(log.find("associated with process 12"), std::string::npos) << log;

    fb().cleanupProcGLObjects(12);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(lockWasFree);
    EXPECT_EQ(unregisteredRuns, 0);
    EXPECT_EQ(otherProcessRuns, 0);
    EXPECT_NE(fb().takeProcessResources(12), nullptr);

    fb().cleanupProcGLObjects(12);  // the callbacks went with the first clean-up
    EXPECT_EQ(runs, 1);
    // Also uses up the callback stored for 13 while the locals it refers to still exist.
    fb().cleanupProcGLObjects(13);
    EXPECT_EQ(otherProcessRuns, 1);
}

// A buffer no guest ever opened holds no reference, so no close ends it: its creating process
// answers for it, and the buffer goes with that process's clean-up. Opened ones keep the counts
// their openers hold.
TEST_F(FrameBufferProcessTest, CleanupEndsTheBuffersItsProcessMadeAndNobodyOpened) {
    uint32_t unopened = 0, ownOpened = 0, openedElsewhere = 0, guestManaged = 0;
    {
        AsProcess process(19);
        unopened = newColorBuffer();
        ownOpened = newColorBuffer();
        openedElsewhere = newColorBuffer();
        // The counts are now 0 for `unopened` and 1 for `ownOpened`; `openedElsewhere` gets its 1
        // from process 20 below, although 19 created it.
        ASSERT_EQ(fb().openColorBuffer(ownOpened), 0);
    }
    {
        AsProcess process(20);
        ASSERT_EQ(fb().openColorBuffer(openedElsewhere), 0);
    }
    RecordingVkEmulation::reset();
    fb().cleanupProcGLObjects(19);
    EXPECT_EQ(fb().findColorBuffer(unopened), nullptr);
    // Only `unopened` is torn down during the clean-up. `ownOpened` falls from 1 to 0 but its end
    // is delayed, so it is missing from the list.
    EXPECT_EQ(RecordingVkEmulation::colorBufferTeardowns(), std::vector<uint32_t>{unopened});
    EXPECT_EQ(refCount(ownOpened), 0u);  // closed by the clean-up as before
    EXPECT_EQ(refCount(openedElsewhere), 1u);
    fb().cleanupProcGLObjects(20);

    // With guests managing the lifetimes, only their closes end buffers.
    {
        AsProcess process(21);
        guestManaged = newColorBuffer();
    }
    // Switched on only around the clean-up. The setting belongs to the frame buffer, and leaving
    // it on would change what later clean-ups do.
    fb().setGuestOwnsColorBufferLifetime(true);
    fb().cleanupProcGLObjects(21);
    fb().setGuestOwnsColorBufferLifetime(false);
    EXPECT_NE(fb().findColorBuffer(guestManaged), nullptr);
}

TEST_F(FrameBufferProcessTest, GuestManagedLifetimesKeepTheCountsThroughCleanup) {
    const uint32_t cb = newColorBuffer();
    {
        AsProcess process(14);
        ASSERT_EQ(fb().openColorBuffer(cb), 0);
    }
    fb().setGuestOwnsColorBufferLifetime(true);
    fb().cleanupProcGLObjects(14);
    fb().setGuestOwnsColorBufferLifetime(false);
    // With the setting off the clean-up would have closed this reference. Here it survives, and
    // the test closes it itself as a guest would.
    EXPECT_EQ(refCount(cb), 1u);
    fb().closeColorBuffer(cb);
}

TEST_F(FrameBufferProcessTest, LongCleanupWaitIsReportedOnceAndStillWaits) {
    // The shortest task timeout the health monitor takes: two heartbeats.
    FrameBuffer::setCleanupWaitReportMsForTesting(2000);
    LiveRenderThread thread(15);
    testing::internal::CaptureStderr();
    auto cleanup = std::async(std::launch::async, [&] { fb().cleanupProcGLObjects(15); });
    // Long enough for the health monitor (one heartbeat a second) to see the missed deadline.
    EXPECT_EQ(cleanup.wait_for(4000ms), std::future_status::timeout);
    thread.release();
    ASSERT_EQ(cleanup.wait_for(5s), std::future_status::ready);
    // The setting is static and would otherwise outlast this test.
    FrameBuffer::setCleanupWaitReportMsForTesting(0);
    const std::string log = testing::internal::GetCapturedStderr();
    // The wait lasted about twice the reporting time and still left one line, so the report is not
    // repeated.
    EXPECT_EQ(countOf(log, "process 15 still has a live render thread"), 1u) << log;
    EXPECT_NE(log.find("Logging hang event"), std::string::npos) << log;
    EXPECT_NE(log.find("Waiting for the render threads of a guest process to end"),
              std::string::npos)
        << log;
}

TEST_F(FrameBufferProcessTest, CleanupGoesOnWithoutAConnectionThatOutlivesItsProcess) {
    FrameBuffer::setCleanupWaitLimitMsForTesting(300);
    const uint32_t cb = newColorBuffer();
    ASSERT_EQ(fb().openColorBuffer(cb), 0);
    {
        AsProcess process(21);
        // The second reference, and the only one that belongs to process 21.
        ASSERT_EQ(fb().openColorBuffer(cb), 0);
    }
    fb().addProcessResources(21);
    // The process's record leaves the table, as its clean-up item takes it, while one of its
    // connections lives on and never ends.
    std::shared_ptr<ProcessResources> record = fb().takeProcessResources(21);
    ASSERT_NE(record, nullptr);
    // Taking the record out of the table also marks it as retired, which whoever still holds the
    // record can see.
    EXPECT_TRUE(record->retired.load());
    LiveRenderThread thread(21);
    testing::internal::CaptureStderr();
    auto cleanup = std::async(std::launch::async, [&] { fb().cleanupProcGLObjects(21); });
    // The result is stored rather than asserted, so the thread is released and the clean-up
    // finished before any check can end the test. 20 s is far more than the 300 ms limit needs.
    const bool finished = cleanup.wait_for(20s) == std::future_status::ready;
    thread.release();
    cleanup.wait();
    FrameBuffer::setCleanupWaitLimitMsForTesting(0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
    EXPECT_EQ(countOf(log, "process 21 still has a live render thread after 300 ms; cleaning up "
                           "without it"),
              1u)
        << log;
    // Going on without the thread still means a full clean-up: the process's reference is closed,
    // 2 to 1, and its ownership entries are gone.
    EXPECT_EQ(refCount(cb), 1u);
    EXPECT_FALSE(Peer::ownsAnything(fb(), 21));
    EXPECT_EQ(fb().getProcessResources(21), nullptr);
    fb().closeColorBuffer(cb);
}

TEST_F(FrameBufferProcessTest, SharedContextServesAnotherThreadAndIsDestroyedOnce) {
    void* native = fb().platformCreateSharedEglContext();
    ASSERT_NE(native, nullptr);
    // The native context is the host's: the caller makes it current with the host EGL.
    const EGLDisplay hostDisplay =
        static_cast<EGLDisplay>(s_egl.eglGetNativeDisplayTAVORO(fb().getDisplay()));
    ASSERT_NE(hostDisplay, EGL_NO_DISPLAY);
    // A failed ASSERT in here leaves only the lambda, and the test goes on after the join.
    std::thread([&] {
        const EGLContext context = static_cast<EGLContext>(native);
        ASSERT_TRUE(eglMakeCurrent(hostDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, context));
        EXPECT_EQ(eglGetCurrentContext(), context);
        auto getString =
            reinterpret_cast<const GLubyte* (*)(GLenum)>(eglGetProcAddress("glGetString"));
        ASSERT_NE(getString, nullptr);
        // glGetString answers null without a current context, so a version string shows that the
        // shared context really works on this thread.
        EXPECT_NE(getString(GL_VERSION), nullptr);
        // EGL puts off destroying a context while it is current on some thread, so it is unbound
        // before the main thread destroys it.
        EXPECT_TRUE(eglMakeCurrent(hostDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
        eglReleaseThread();
    }).join();

    testing::internal::CaptureStderr();
    EXPECT_TRUE(fb().platformDestroySharedEglContext(native));
    // The first call removed the entry for this pointer, so the second finds nothing, answers
    // false and logs the one error.
    EXPECT_FALSE(fb().platformDestroySharedEglContext(native));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(log, "Error: Could not find underlying egl context"), 1u) << log;
}

// EGL slots the next tests put in place of the translator's, recording what reaches them.
struct EglSlotRecord {
    std::vector<EGLContext> destroyedContexts;
    std::vector<EGLSurface> destroyedSurfaces;
    std::vector<void*> importedImages;
};
// Global because the EGL slots are plain function pointers: the lambdas put there can capture
// nothing, so they cannot reach members of the fixture.
EglSlotRecord sEglRecord;
decltype(EGLDispatch::eglDestroyContext) sRealDestroyContext;
decltype(EGLDispatch::eglDestroySurface) sRealDestroySurface;

class FrameBufferProcessEglSlotTest : public FrameBufferProcessTest {
protected:
    void SetUp() override {
        FrameBufferProcessTest::SetUp();
        // The record outlives each test, so it is emptied before the slots are replaced.
        sEglRecord = {};
        // Copies the whole table before anything in it changes. TearDown can then also restore
        // slots that a single test replaces by itself.
        mSaved = s_egl;
        // The real functions must be saved before the slots are overwritten; otherwise the
        // recording versions would call themselves without end.
        sRealDestroyContext = s_egl.eglDestroyContext;
        sRealDestroySurface = s_egl.eglDestroySurface;
        s_egl.eglDestroyContext = [](EGLDisplay display, EGLContext context) {
            sEglRecord.destroyedContexts.push_back(context);
            return sRealDestroyContext(display, context);
        };
        s_egl.eglDestroySurface = [](EGLDisplay display, EGLSurface surface) {
            sEglRecord.destroyedSurfaces.push_back(surface);
            return sRealDestroySurface(display, surface);
        };
        // Unlike the two destroy slots, this one does not pass the call on. It notes the pointer
        // and answers with no image.
        s_egl.eglImportImageTAVORO = [](EGLDisplay, void* image) {
            sEglRecord.importedImages.push_back(image);
            return EGL_NO_IMAGE_KHR;
        };
    }
    void TearDown() override {
        // Restored first, so the base class tears down through the real EGL functions.
        s_egl = mSaved;
        FrameBufferProcessTest::TearDown();
    }

private:
    EGLDispatch mSaved;
};

TEST_F(FrameBufferProcessEglSlotTest, SharedContextWithoutNativeContextIsReleased) {
    // Lets the context and surface be created as usual and makes only the last step fail, the
    // lookup of the native context.
    s_egl.eglGetNativeContextTAVORO = [](EGLDisplay, EGLContext) -> void* { return nullptr; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(fb().platformCreateSharedEglContext(), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error: Underlying egl backend could not produce a native EGL context."),
              std::string::npos)
        << log;
    // One context and one surface were destroyed, and neither was a null handle: what had been
    // created before the failure was given back.
    ASSERT_EQ(sEglRecord.destroyedContexts.size(), 1u);
    EXPECT_NE(sEglRecord.destroyedContexts[0], EGL_NO_CONTEXT);
    ASSERT_EQ(sEglRecord.destroyedSurfaces.size(), 1u);
    EXPECT_NE(sEglRecord.destroyedSurfaces[0], EGL_NO_SURFACE);
}

TEST_F(FrameBufferProcessEglSlotTest, ImportsAreRefusedUnlessTheyNameABufferAndAType) {
    const uint32_t cb = newColorBuffer();
    int resource = 0;
    struct Case {
        const char* name;
        uint32_t handle;
        uint32_t flags;
        void* resource;
        const char* error;  // null: the import is attempted
    };
    // The expected errors show that the type sits in the low bits of the flags: 0x03 is reported
    // as type 3 and 0x10 as type 0, while 0x12 has type 2 and goes through. Except for the null
    // resource and the absent handle, the flags alone decide.
    const Case cases[] = {
        {"null resource", cb, 0x12, nullptr, "Error: resource was null"},
        {"absent buffer", cb + 100, 0x02, &resource, "not found as a ColorBuffer"},
        {"type 3", cb, 0x03, &resource, "Error: unsupported resource type: 3"},
        {"type 0", cb, 0x10, &resource, "Error: unsupported resource type: 0"},
        {"native image", cb, 0x12, &resource, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sEglRecord.importedImages.clear();
        testing::internal::CaptureStderr();
        // The recording import makes no image, so even an attempted import answers false.
        EXPECT_FALSE(fb().platformImportResource(c.handle, c.flags, c.resource));
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.error) {
            EXPECT_NE(log.find(c.error), std::string::npos) << log;
            // A refused import must not have reached EGL at all; checking only the false result
            // could not show this, since the attempted one answers false too.
            EXPECT_TRUE(sEglRecord.importedImages.empty());
        } else {
            EXPECT_EQ(sEglRecord.importedImages, std::vector<void*>{c.resource});
        }
    }
}

TEST_F(FrameBufferProcessTest, GlBorrowsLendThePresentBufferOnly) {
    const uint32_t cb = newColorBuffer();
    for (bool forDisplay : {false, true}) {
        SCOPED_TRACE(forDisplay ? "display" : "composition");
        // Sends the same checks through both borrow functions, so composition and display are held
        // to the same results.
        auto borrow = [&](uint32_t handle) {
            return forDisplay ? fb().borrowColorBufferForDisplay(handle)
                              : fb().borrowColorBufferForComposition(handle, false);
        };
        auto info = borrow(cb);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->id, cb);
        EXPECT_EQ(info->width, 8u);
        EXPECT_EQ(info->height, 8u);
        // The cast succeeds only if the lent information is of the GL kind, which is what carries
        // a texture name.
        auto* gl = dynamic_cast<nimbrel::BorrowedImageInfoGl*>(info.get());
        ASSERT_NE(gl, nullptr);
        EXPECT_NE(gl->texture, 0u);

        testing::internal::CaptureStderr();
        EXPECT_EQ(borrow(cb + 100), nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Failed to get borrowed image info for ColorBuffer:" +
                           std::to_string(cb + 100)),
                  std::string::npos)
            << log;
    }
}

TEST_F(FrameBufferProcessTest, VulkanCompositionBorrowsFromTheVulkanEmulation) {
    const uint32_t cb = newColorBuffer();
    Peer::setUseVulkanComposition(fb(), true);
    testing::internal::CaptureStderr();
    // The double lends nothing, where the GL road would lend the present buffer.
    EXPECT_EQ(fb().borrowColorBufferForComposition(cb, true), nullptr);
    EXPECT_EQ(fb().borrowColorBufferForDisplay(cb), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    Peer::setUseVulkanComposition(fb(), false);
    // The missing message shows that the null results did not come from the GL path, which logs
    // this line when it has nothing to lend.
    EXPECT_EQ(log.find("Failed to get borrowed image info"), std::string::npos) << log;
}

struct OutOfMemoryEvent {
    int64_t result;
    // The callback receives a bare character pointer, so the text is copied into a string to
    // outlast the call.
    std::string function;
    uint32_t line;
    uint64_t allocationSize;
    bool opCodeAbsent;
    bool allocationSizePresent;
};
std::vector<OutOfMemoryEvent> sOutOfMemoryEvents;

TEST_F(FrameBufferProcessTest, VulkanOutOfMemoryReachesTheMetricsCallback) {
    // The explicit pointer type turns the lambda into a plain function pointer, which can then be
    // cast to void*. Its parameter list has to match the one the metrics code calls it with, since
    // the cast removes any check by the compiler.
    void (*record)(int64_t, uint32_t, const char*, uint32_t, uint64_t, bool, bool) =
        [](int64_t result, uint32_t, const char* function, uint32_t line, uint64_t size,
           bool opCodeAbsent, bool sizePresent) {
            sOutOfMemoryEvents.push_back({result, function, line, size, opCodeAbsent, sizePresent});
        };
    ASSERT_TRUE(tavoro::base::installMetricsCallback(
        tavoro::base::METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT,
        reinterpret_cast<void*>(record)));
    fb().logVulkanOutOfMemory(VK_ERROR_OUT_OF_DEVICE_MEMORY, "allocate", 42, 4096);
    // No size is given here, so the event must say that the size is absent.
    fb().logVulkanOutOfMemory(VK_ERROR_OUT_OF_HOST_MEMORY, "map", 7);
    tavoro::base::installMetricsCallback(
        tavoro::base::METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT, nullptr);
    ASSERT_EQ(sOutOfMemoryEvents.size(), 2u);
    // Vulkan defines VK_ERROR_OUT_OF_DEVICE_MEMORY as -2 and VK_ERROR_OUT_OF_HOST_MEMORY as -1,
    // and the events arrive in the order of the calls.
    EXPECT_EQ(sOutOfMemoryEvents[0].result, -2);
    EXPECT_EQ(sOutOfMemoryEvents[0].function, "allocate");
    EXPECT_EQ(sOutOfMemoryEvents[0].line, 42u);
    EXPECT_TRUE(sOutOfMemoryEvents[0].opCodeAbsent);
    EXPECT_TRUE(sOutOfMemoryEvents[0].allocationSizePresent);
    EXPECT_EQ(sOutOfMemoryEvents[0].allocationSize, 4096u);
    EXPECT_EQ(sOutOfMemoryEvents[1].result, -1);
    EXPECT_FALSE(sOutOfMemoryEvents[1].allocationSizePresent);
}

}  // namespace
