// Guest EGL objects through the frame buffer on headless Mesa, our translators underneath:
// contexts and window surfaces with their owners, binding them on render threads, attaching and
// flushing color buffers, a render thread's exit, EGL images, fence syncs and their waits, and
// the refusals of a frame buffer without GL.

#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "base/System.h"
#include "decoders/renderControl_enc.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/RenderThreadServices.h"
#include "stream-servers/SyncThread.h"
#include "stream-servers/ZandleSync.h"
#include "stream-servers/decoders/TriggerWait.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GLESv1Decoder.h"
#include "stream-servers/gl/GLESv2Decoder.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/FrameBufferGuestThread.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/RecordingVkDecoderState.h"

namespace {

namespace fc = tavoro::featurecontrol;
using Peer = FrameBufferTestPeer;
using nimbrel::ClientArrayStore;
using nimbrel::EmulatedEglContext;
using nimbrel::EmulatedEglFenceSync;
using nimbrel::GLES_API_LEVEL_1;
using nimbrel::GLES_API_LEVEL_2;
using nimbrel::GLES_API_LEVEL_3_0;
using nimbrel::testing::RecordingVkEmulation;
using nimbrel::testing::pbufferConfig;
using nimbrel::testing::solid;
using nimbrel::testing::renderControlEncoder;
using Surface = nimbrel::EmulatedEglWindowSurface;

// A GLES decoder that only remembers the client arrays it was given.
class SlotRecorder : public PacketDecoder {
public:
    // Consumes nothing and answers zero, since these tests call the frame buffer directly and send
    // this decoder no packets. The class exists for the store setter below.
    uint64_t decode(void*, size_t, IOStream*, ChecksumCalculator*) override { return 0; }
    void setClientArrayStore(ClientArrayStore* store) override { this->store = store; }
    // Not owned. It is the address of the bound context's own clientArrays(), so it can be
    // compared with that address. It stays null until a store is set and goes back to null when
    // the frame buffer clears the slot.
    ClientArrayStore* store = nullptr;
};

// A render thread whose decoders can be replaced by recorders of their client-array slots.
class GuestThread : public nimbrel::testing::GuestThread {
public:
    using nimbrel::testing::GuestThread::GuestThread;
    // Must run before the binds under test, because a bind writes to whichever decoders the thread
    // has at that moment. The raw pointers are taken before the moves hand ownership to the
    // thread's decoder slots, so they stay good only as long as those decoders are not replaced
    // again.
    void recordSlots() {
        run([this] {
            auto gles1 = std::make_unique<SlotRecorder>();
            auto gles2 = std::make_unique<SlotRecorder>();
            slots[0] = gles1.get();
            slots[1] = gles2.get();
            gl().m_glDec.setDecoder(std::move(gles1));
            gl().m_gl2Dec.setDecoder(std::move(gles2));
        });
    }
    // Index 0 is the GLES 1.x recorder and index 1 the GLES 2/3 one. Both are null until
    // recordSlots() has run.
    SlotRecorder* slots[2] = {};
};

// What the calling code wrote to standard error (the log) while `body` ran.
std::string logOf(const std::function<void()>& body) {
    // GoogleTest redirects the standard error of the whole process, so lines written by guest
    // threads and sync workers during `body` are caught as well. That is why work sent to other
    // threads has to finish inside `body`. Captures can't be nested: a second one started inside
    // `body` would abort the test.
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

// Fixture of the cases with a working GL. The cases call fb() straight from guest threads, as a
// decoder would, and issue GL through the host tables s_gles2 and s_egl. The helpers look into the
// frame buffer's tables, so that a case can tell a refused call from one that changed something.
class FrameBufferEgl : public nimbrel::testing::FrameBufferTest {
protected:
    // Color buffers are released at their last close, so that a release is seen at once. The
    // GLES tables are filled first, as start-up fills them.
    static void SetUpTestSuite() {
        fc::setFeatureBit(fc::NoDelayCloseColorBuffer, true);
        ASSERT_NE(Gles1DispatchLoader::get(), nullptr);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        FrameBufferTest::SetUpTestSuite();
    }
    void SetUp() override {
        FrameBufferTest::SetUp();
        RecordingVkEmulation::reset();
        config = pbufferConfig();
    }

    // A 64x64 RGBA color buffer with `opens` guest references.
    uint32_t colorBuffer(int opens = 1, int size = 64) {
        // Creating the buffer adds no guest reference by itself; the opens do. With `opens` at 2
        // the table's count is 2 before any surface attaches it, which is the base figure for the
        // reference counts in the cases below.
        const uint32_t handle =
            fb().createColorBuffer(size, size, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        EXPECT_NE(handle, 0u);
        for (int i = 0; i < opens; ++i) EXPECT_EQ(fb().openColorBuffer(handle), 0);
        return handle;
    }
    // The table's count of a color buffer, -1 when it left the table.
    static int64_t refcount(uint32_t handle) {
        // The color buffer table has a lock of its own, apart from m_lock, which guards contexts,
        // surfaces and images. The count is copied out while the lock is held, so no iterator
        // outlives it.
        tavoro::base::AutoLock lock(Peer::colorBufferMapLock(fb()));
        auto& table = Peer::colorBuffers(fb());
        auto it = table.find(handle);
        return it == table.end() ? -1 : int64_t(it->second.refcount);
    }
    std::vector<uint8_t> pixelsOf(uint32_t handle, int size = 64) {
        // Filled with 0xEE so that a read that writes nothing can't pass for black, transparent or
        // any other colour the cases expect.
        std::vector<uint8_t> pixels(size_t(size) * size * 4, 0xEE);
        fb().readColorBuffer(handle, 0, 0, size, size, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data(),
                             pixels.size());
        return pixels;
    }
    static bool inTable(uint32_t handle) {
        // Looks in both tables, so one helper serves context handles and surface handles alike.
        tavoro::base::AutoLock lock(fb().m_lock);
        return Peer::contexts(fb()).count(handle) || Peer::windowSurfaces(fb()).count(handle);
    }

    // The EGL config that the contexts and window surfaces of the cases share, picked anew before
    // each case.
    uint32_t config = 0;
};

// Follows one frame from end to end: context and surface are made, the color buffer is attached,
// the pair is bound, green is cleared into the surface, and the flush carries it to the color
// buffer. It all runs on one guest thread because a current context belongs to a thread.
TEST_F(FrameBufferEgl, AGuestFrameReachesItsColorBuffer) {
    const uint32_t target = colorBuffer();
    GuestThread thread(7);
    thread.run([&] {
        const uint32_t context = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
        const uint32_t surface = fb().createEmulatedEglWindowSurface(config, 64, 64);
        ASSERT_NE(context, 0u);
        ASSERT_NE(surface, 0u);
        ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(surface, target));
        EXPECT_EQ(fb().getEmulatedEglWindowSurfaceColorBufferHandle(surface), target);
        ASSERT_TRUE(fb().bindContext(context, surface, surface));
        s_gles2.glViewport(0, 0, 64, 64);
        s_gles2.glClearColor(0.f, 1.f, 0.f, 1.f);
        s_gles2.glClear(GL_COLOR_BUFFER_BIT);
        // The clear above went to the surface; this flush is what brings it to the attached color
        // buffer. Without it the read-back below would not find (0, 255, 0, 255) in its 64 x 64
        // pixels.
        EXPECT_TRUE(fb().flushEmulatedEglWindowSurfaceColorBuffer(surface));
    });
    EXPECT_EQ(pixelsOf(target), solid(64, {0, 255, 0, 255}));
}

// Walks one thread through a list of binds. Each step starts from what the step before left, so
// the rows can't be reordered or dropped on their own. A refused bind must leave the previous
// binding whole, which is why the refused rows repeat the expected values of the last accepted
// one.
TEST_F(FrameBufferEgl, BindingFollowsTheTripleAndSetsTheDecoderOfTheContextsLevel) {
    GuestThread thread;
    thread.recordSlots();
    uint32_t c = 0, c1 = 0, s = 0, d = 0, r = 0;
    thread.run([&] {
        c = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
        c1 = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_1);
        s = fb().createEmulatedEglWindowSurface(config, 8, 8);
        d = fb().createEmulatedEglWindowSurface(config, 8, 8);
        r = fb().createEmulatedEglWindowSurface(config, 8, 8);
    });
    ASSERT_TRUE(c && c1 && s && d && r);
    auto context = [&](uint32_t h) { return fb().findEmulatedEglContext(h); };
    auto surface = [&](uint32_t h) { return fb().findEmulatedEglWindowSurface(h); };
    // Handle 0 gives null, the value a decoder slot must hold when no context of its API level is
    // current.
    auto arraysOf = [&](uint32_t h) { return h ? &context(h)->clientArrays() : nullptr; };

    // The surfaces' own bindings after a step.
    auto bound = [&](uint32_t h, uint32_t drawContext, uint32_t readContext) {
        // Compares what the surface itself records, not what the thread records. The two can
        // differ: a surface that has been replaced on the thread may still name its old context.
        EXPECT_EQ(surface(h)->getDrawContext(), drawContext ? context(drawContext) : nullptr);
        EXPECT_EQ(surface(h)->getReadContext(), readContext ? context(readContext) : nullptr);
    };
    // One bind, its expected answer and the state expected after it. A zero in a want field stands
    // for nothing current or an empty slot. `check` holds extra expectations and may be null.
    struct Step {
        const char* name;
        uint32_t context, draw, read;
        bool result;
        // The thread's current objects afterwards, and the contexts whose arrays the GLES 1.x
        // and GLES 2/3 decoders hold.
        uint32_t wantContext, wantDraw, wantRead, slot1, slot2;
        std::function<void()> check;
    };
    const uint32_t absent = 0xdead;
    // After (c, d, r) has taken the place of (c, s, s), s still reports c for drawing and reading,
    // as the check of the absent read surface row shows. The (0, 0, 0) row looks at d and r
    // because they are the pair current at that time.
    const Step steps[] = {
        {"(c, s, s)", c, s, s, true, c, s, s, 0, c, [&] { bound(s, c, c); }},
        // d is bound for drawing only and r for reading only.
        {"(c, d, r)", c, d, r, true, c, d, r, 0, c, [&] {
             bound(d, c, 0);
             bound(r, 0, c);
         }},
        {"absent read surface", c, s, absent, false, c, d, r, 0, c, [&] { bound(s, c, c); }},
        {"absent draw surface", c, absent, r, false, c, d, r, 0, c, nullptr},
        {"context without surfaces", c, 0, 0, false, c, d, r, 0, c, nullptr},
        {"surfaces without a context", 0, s, s, false, c, d, r, 0, c, nullptr},
        // Unbinding releases what was current: d's drawing and r's reading.
        {"(0, 0, 0)", 0, 0, 0, true, 0, 0, 0, 0, 0, [&] {
             bound(d, 0, 0);
             bound(r, 0, 0);
         }},
        {"GLES 1 context", c1, s, s, true, c1, s, s, c1, 0, [&] { bound(s, c1, c1); }},
        {"back to GLES 3", c, s, s, true, c, s, s, 0, c, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The checks run on the guest thread too, since EGL's current context and surfaces, like
        // the thread's own record, are per thread. From the test's thread the EGL queries would
        // answer for the wrong thread.
        thread.run([&] {
            EXPECT_EQ(fb().bindContext(step.context, step.draw, step.read), step.result);
            RenderThreadInfoGl& gl = thread.gl();
            EXPECT_EQ(gl.currentContext, step.wantContext ? context(step.wantContext) : nullptr);
            EXPECT_EQ(gl.currentDrawSurface, step.wantDraw ? surface(step.wantDraw) : nullptr);
            EXPECT_EQ(gl.currentReadSurface, step.wantRead ? surface(step.wantRead) : nullptr);
            // At most one slot is filled. Binding c1, a GLES 1 context, puts its arrays in slot 0
            // and empties slot 1; going back to c does the reverse; unbinding empties both. A
            // stale slot would leave a decoder pointing at the arrays of a context that is no
            // longer current.
            EXPECT_EQ(thread.slots[0]->store, arraysOf(step.slot1));
            EXPECT_EQ(thread.slots[1]->store, arraysOf(step.slot2));
            // EGL agrees with the thread's record.
            EXPECT_EQ(s_egl.eglGetCurrentContext(),
                      step.wantContext ? context(step.wantContext)->getEGLContext()
                                       : EGL_NO_CONTEXT);
            EXPECT_EQ(s_egl.eglGetCurrentSurface(EGL_DRAW),
                      step.wantDraw ? surface(step.wantDraw)->getEGLSurface() : EGL_NO_SURFACE);
            EXPECT_EQ(s_egl.eglGetCurrentSurface(EGL_READ),
                      step.wantRead ? surface(step.wantRead)->getEGLSurface() : EGL_NO_SURFACE);
        });
        if (step.check) step.check();
    }
}

// Saves the GL part of one render thread and loads it on another. Loading and binding are two
// steps: onLoad() restores the thread's record of its current objects, and rebindAfterLoad() then
// makes them current in EGL.
TEST_F(FrameBufferEgl, ARenderThreadsSavedGlStateIsBoundAgainThroughTheFrameBuffer) {
    GuestThread saver;
    uint32_t c = 0, s = 0;
    tavoro::base::MemStream record;
    saver.run([&] {
        c = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
        s = fb().createEmulatedEglWindowSurface(config, 8, 8);
        ASSERT_TRUE(fb().bindContext(c, s, s));
        // Saved while the pair is bound, because the record holds what is current. Taken after the
        // unbind below, it would name nothing and the loader would have nothing to bind.
        saver.gl().onSave(&record);
        // A surface is current on one thread at a time.
        ASSERT_TRUE(fb().bindContext(0, 0, 0));
    });
    GuestThread loader;
    loader.run([&] {
        RenderThreadInfoGl& gl = loader.gl();
        ASSERT_TRUE(gl.onLoad(&record));
        EXPECT_EQ(gl.currentContext, fb().findEmulatedEglContext(c));
        gl.rebindAfterLoad();
        EXPECT_EQ(s_egl.eglGetCurrentContext(), fb().findEmulatedEglContext(c)->getEGLContext());
        EXPECT_EQ(s_egl.eglGetCurrentSurface(EGL_DRAW),
                  fb().findEmulatedEglWindowSurface(s)->getEGLSurface());
    });
}

// Saves the whole thread info this time, not just its GL part, so the process id travels with it.
// The loading thread starts without an id and must end up as process 4.
TEST_F(FrameBufferEgl, ALoadedRenderThreadServesItsProcessAgain) {
    GuestThread saver(4);
    uint32_t c = 0, s = 0;
    tavoro::base::MemStream record;
    saver.run([&] {
        c = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
        s = fb().createEmulatedEglWindowSurface(config, 8, 8);
        ASSERT_TRUE(fb().bindContext(c, s, s));
        RenderThreadInfo::get()->save(&record);
        ASSERT_TRUE(fb().bindContext(0, 0, 0));
    });
    // A thread made from the snapshot carries the process again, so the process's objects are
    // its own: they bind again, and stay out of reach of a thread without the process.
    GuestThread loader;
    loader.run([&] {
        // The id has to be restored before the rebind below, since binding checks who owns the
        // context and surface.
        ASSERT_TRUE(RenderThreadInfo::get()->load(&record));
        EXPECT_EQ(RenderThreadInfo::currentPuid(), 4u);
        loader.gl().rebindAfterLoad();
        EXPECT_EQ(s_egl.eglGetCurrentContext(), fb().findEmulatedEglContext(c)->getEGLContext());
        ASSERT_TRUE(fb().bindContext(0, 0, 0));
    });
    GuestThread stranger;
    // The loader unbound the pair before this, so nothing in EGL stands in the way of the bind.
    // The refusal can only come from the stranger's lack of the owning process id.
    stranger.run([&] { EXPECT_FALSE(fb().bindContext(c, s, s)); });
    saver.stop();
    loader.stop();
    // Both threads of process 4 have been stopped by now. Removing the process's objects is a
    // separate step from a thread's exit, and it finds c by the id 4 it was made under.
    fb().cleanupProcGLObjects(4);
    EXPECT_FALSE(inTable(c));
}

// Counts the references as a surface moves from color buffer A to B, once with the frame buffer
// counting attachments and once with the guest managing lifetimes. Only the first mode lets an
// attachment add to the count.
TEST_F(FrameBufferEgl, AttachingBOverAMovesTheSurfacesReference) {
    GuestThread thread;
    for (const bool guestManaged : {false, true}) {
        SCOPED_TRACE(guestManaged ? "guest-managed lifetimes" : "frame buffer counts");
        fb().setGuestOwnsColorBufferLifetime(guestManaged);
        const uint32_t a = colorBuffer(2);
        const uint32_t b = colorBuffer(2);
        uint32_t s = 0;
        thread.run([&] { s = fb().createEmulatedEglWindowSurface(config, 64, 64); });
        ASSERT_NE(s, 0u);
        // What an attachment adds. With counting, A goes from 2 to 3 when attached and back to 2
        // when B replaces it; with guest-managed lifetimes it stays at 2 throughout.
        const int64_t up = guestManaged ? 0 : 1;
        ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(s, a));
        EXPECT_EQ(refcount(a), 2 + up);
        ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(s, b));
        EXPECT_EQ(refcount(a), 2);
        EXPECT_EQ(refcount(b), 2 + up);
        // B again: one reference taken, one dropped.
        ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(s, b));
        EXPECT_EQ(refcount(b), 2 + up);
        EXPECT_EQ(fb().getEmulatedEglWindowSurfaceColorBufferHandle(s), b);
        // Refusals change nothing.
        const std::string log = logOf([&] {
            // One bad handle at a time: first a good surface with an unknown color buffer, then an
            // unknown surface with a good color buffer. Both must be refused before a count moves,
            // so B neither loses its reference nor does A gain one.
            EXPECT_FALSE(fb().setEmulatedEglWindowSurfaceColorBuffer(s, 0xbad));
            EXPECT_FALSE(fb().setEmulatedEglWindowSurfaceColorBuffer(0xbad, a));
        });
        EXPECT_NE(log.find("bad color buffer handle 0xbad"), std::string::npos) << log;
        EXPECT_NE(log.find("bad window surface handle 0xbad"), std::string::npos) << log;
        EXPECT_EQ(refcount(a), 2);
        EXPECT_EQ(refcount(b), 2 + up);
        EXPECT_EQ(fb().getEmulatedEglWindowSurfaceColorBufferHandle(s), b);
    }
    // The last pass left the mode on guest-managed, so it is put back here and attachments count
    // again.
    fb().setGuestOwnsColorBufferLifetime(false);
}

// When a surface lets go of the last reference, the color buffer leaves the table and its Vulkan
// side is torn down. That teardown must happen with m_lock free, which the probe tests from inside
// the teardown itself.
TEST_F(FrameBufferEgl, BuffersWhoseLastReferenceASurfaceDropsLoseTheirVulkanTwinsUnlocked) {
    std::vector<uint32_t> tornDown;
    std::vector<bool> lockFree;
    // The probe captures the two vectors by reference, so it has to be removed before they go out
    // of scope. The last line of the case does that.
    RecordingVkEmulation::setTeardownProbe([&](uint32_t handle) {
        tornDown.push_back(handle);
        // Another thread could take m_lock meanwhile.
        lockFree.push_back(std::async(std::launch::async, [] {
                               if (!fb().m_lock.tryLock()) return false;
                               fb().m_lock.unlock();
                               return true;
                           }).get());
    });
    GuestThread thread;
    uint32_t s = 0;
    thread.run([&] { s = fb().createEmulatedEglWindowSurface(config, 64, 64); });
    const uint32_t a = colorBuffer();
    const uint32_t b = colorBuffer();
    ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(s, a));
    // A was opened once and attached once, so its count is 2 and this close brings it to 1.
    // Attaching B then takes it to 0 and A leaves the table at once, which refcount() shows as -1.
    fb().closeColorBuffer(a);  // the surface holds A's last reference
    ASSERT_EQ(refcount(a), 1);
    ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(s, b));
    EXPECT_EQ(refcount(a), -1);
    EXPECT_EQ(tornDown, std::vector<uint32_t>{a});

    // Destroying the surface drops B's last reference too, and its row.
    fb().closeColorBuffer(b);
    // The same count for B: one open and one attachment, less the close above, leaves 1, and
    // destroying the surface drops that. So teardowns come in the order A, then B.
    thread.run([&] { fb().destroyEmulatedEglWindowSurface(s); });
    EXPECT_EQ(refcount(b), -1);
    EXPECT_EQ(tornDown, (std::vector<uint32_t>{a, b}));
    EXPECT_EQ(lockFree, (std::vector<bool>{true, true}));
    // A surface that no longer exists answers handle 0 and not an error.
    EXPECT_EQ(fb().getEmulatedEglWindowSurfaceColorBufferHandle(s), 0u);
    EXPECT_FALSE(inTable(s));
    RecordingVkEmulation::setTeardownProbe(nullptr);
}

// Objects made under process 1 are tried from strangers and then from a sibling connection. Each
// stranger goes through the frame buffer's entry points with valid handles that belong to someone
// else; afterwards the owner must still be able to draw, and the sibling must be able to use and
// destroy the objects.
TEST_F(FrameBufferEgl, AnotherGuestConnectionCannotReachAConnectionsContextsSurfacesOrImages) {
    const uint32_t target = colorBuffer();
    const uint32_t decoy = colorBuffer();
    GuestThread first(1);
    uint32_t context = 0, surface = 0;
    first.run([&] {
        context = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
        surface = fb().createEmulatedEglWindowSurface(config, 64, 64);
        ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(surface, target));
    });
    ASSERT_TRUE(context && surface);
    // An image of a texture of the first connection's context.
    uint32_t image = 0;
    first.run([&] {
        ASSERT_TRUE(fb().bindContext(context, surface, surface));
        GLuint texture = 0;
        s_gles2.glGenTextures(1, &texture);
        s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                             nullptr);
        image = fb().createEmulatedEglImage(context, EGL_GL_TEXTURE_2D_KHR, texture);
        ASSERT_TRUE(fb().bindContext(0, 0, 0));
    });
    ASSERT_NE(image, 0u);
    // What the first connection draws, and finds in its colour buffer afterwards.
    auto draw = [&](GuestThread& thread, float green) {
        thread.run([&] {
            ASSERT_TRUE(fb().bindContext(context, surface, surface));
            s_gles2.glViewport(0, 0, 64, 64);
            s_gles2.glClearColor(0.f, green, 1.f, 1.f);
            s_gles2.glClear(GL_COLOR_BUFFER_BIT);
            EXPECT_TRUE(fb().flushEmulatedEglWindowSurfaceColorBuffer(surface));
            // Nothing current, so that a stranger's bind could succeed but for its owner.
            ASSERT_TRUE(fb().bindContext(0, 0, 0));
        });
        EXPECT_EQ(pixelsOf(target), solid(64, {0, uint8_t(green * 255), 255, 255}));
    };
    draw(first, 0.f);

    struct Stranger {
        const char* name;
        uint64_t puid;
    };
    // The id 0 is tried as well, since a connection without a process must count as a stranger and
    // not as one that matches everybody.
    for (const Stranger& stranger : {Stranger{"another process", 2},
                                     Stranger{"a connection without a process id", 0}}) {
        SCOPED_TRACE(stranger.name);
        GuestThread other(stranger.puid);
        const std::string log = logOf([&] {
            other.run([&] {
                // The stranger makes a pair of its own first, so that the binds below can mix one
                // foreign object with otherwise good ones. That shows the context, the draw
                // surface and the read surface are each checked for their owner.
                const uint32_t own = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
                const uint32_t ownSurface = fb().createEmulatedEglWindowSurface(config, 64, 64);
                ASSERT_TRUE(own && ownSurface);
                EXPECT_FALSE(fb().bindContext(context, surface, surface));
                EXPECT_FALSE(fb().bindContext(context, ownSurface, ownSurface));
                EXPECT_FALSE(fb().bindContext(own, surface, surface));
                EXPECT_FALSE(fb().bindContext(own, ownSurface, surface));  // reading theirs
                EXPECT_EQ(fb().createEmulatedEglContext(config, context, GLES_API_LEVEL_3_0), 0u);
                // The decoy is a valid color buffer, so only the surface's owner can be the reason
                // for refusal. Had the attachment gone through, the decoy's count would be 2 and
                // the surface would name it in place of `target`; both are checked after the loop
                // over the log lines.
                EXPECT_FALSE(fb().setEmulatedEglWindowSurfaceColorBuffer(surface, decoy));
                EXPECT_FALSE(fb().flushEmulatedEglWindowSurfaceColorBuffer(surface));
                EXPECT_EQ(fb().createEmulatedEglImage(context, EGL_GL_TEXTURE_2D_KHR, 1), 0u);
                EXPECT_FALSE(fb().destroyEmulatedEglImage(image));
                // The two destroy calls return nothing. Their refusals show in the log lines and
                // in the tables, where both handles must still be found.
                fb().destroyEmulatedEglWindowSurface(surface);
                fb().destroyEmulatedEglContext(context);
                // Its own objects serve it as ever.
                EXPECT_TRUE(fb().bindContext(own, ownSurface, ownSurface));
                EXPECT_TRUE(fb().bindContext(0, 0, 0));
            });
        });
        for (const char* refusal :
             {"bindContext: context", "Failed to find share EmulatedEglContext",
              "setEmulatedEglWindowSurfaceColorBuffer: window surface",
              "flushEmulatedEglWindowSurfaceColorBuffer: window surface",
              "createEmulatedEglImage: context", "destroyEmulatedEglImage: image",
              "destroyEmulatedEglWindowSurface: window surface",
              "destroyEmulatedEglContext: context"}) {
            EXPECT_NE(log.find(refusal), std::string::npos) << refusal << "\n" << log;
        }
        EXPECT_TRUE(inTable(context));
        EXPECT_TRUE(inTable(surface));
        EXPECT_EQ(Peer::images(fb()).count(image), 1u);
        EXPECT_EQ(fb().getEmulatedEglWindowSurfaceColorBufferHandle(surface), target);
        EXPECT_EQ(refcount(decoy), 1);
        // Changes green to 1 and back to 0, so both draws must really arrive, and the next
        // stranger starts from the same picture as this one.
        draw(first, 1.f);  // unharmed
        draw(first, 0.f);
    }

    // Another connection of the same process uses and destroys them.
    GuestThread sibling(1);
    // The last frame had green 0, so green 1 can only come from the sibling's own draw. It has the
    // process id of the first connection but is a different thread, which shows that ownership
    // goes by process here.
    draw(sibling, 1.f);
    sibling.run([&] {
        EXPECT_TRUE(fb().destroyEmulatedEglImage(image));
        fb().destroyEmulatedEglWindowSurface(surface);
        fb().destroyEmulatedEglContext(context);
    });
    EXPECT_FALSE(inTable(context));
    EXPECT_FALSE(inTable(surface));
}

// The image entries of the thread's GLES decoders, as a guest's packet reaches them.
gles2_server_context_t& gles2Decoder(GuestThread& thread) {
    // Goes through the decoder's own entries and not s_gles2, because the decoder turns the
    // guest's image number into an image and checks who made it. The thread must have its real
    // decoders: after recordSlots() the cast would give null, and it is dereferenced here.
    return *dynamic_cast<nimbrel::GLESv2Decoder*>(thread.gl().m_gl2Dec.decoder());
}
gles1_server_context_t& gles1Decoder(GuestThread& thread) {
    return *dynamic_cast<nimbrel::GLESv1Decoder*>(thread.gl().m_glDec.decoder());
}

// Tries to read another process's image by making it the storage of one's own texture or
// renderbuffer. The image holds known pixels and the caller's texture holds zeros, so what is read
// back tells which storage the texture ended up with.
TEST_F(FrameBufferEgl, OnlyTheProcessThatMadeAnImageTargetsItsTexturesAndRenderbuffers) {
    // The first process's image of a 4x4 texture of known pixels.
    const std::vector<uint8_t> secret = solid(4, {0x12, 0x34, 0x56, 0xff});
    GuestThread first(1);
    uint32_t image = 0;
    first.run([&] {
        const uint32_t context = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
        const uint32_t surface = fb().createEmulatedEglWindowSurface(config, 64, 64);
        ASSERT_TRUE(fb().bindContext(context, surface, surface));
        GLuint texture = 0;
        s_gles2.glGenTextures(1, &texture);
        s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                             secret.data());
        // Waits until the upload is complete, so the pixels are there when other threads with
        // other contexts come to read the image.
        s_gles2.glFinish();
        image = fb().createEmulatedEglImage(context, EGL_GL_TEXTURE_2D_KHR, texture);
        ASSERT_TRUE(fb().bindContext(0, 0, 0));
    });
    ASSERT_NE(image, 0u);
    // The GL entry takes an image as a pointer, but what a guest sends is the frame buffer's
    // handle number. It is carried in the pointer argument as a plain value and never dereferenced
    // here.
    void* const named = reinterpret_cast<void*>(uintptr_t(image));

    struct Caller {
        const char* name;
        uint64_t puid;
        bool owner;
    };
    for (const Caller& caller : {Caller{"another process", 2, false},
                                 Caller{"a connection without a process id", 0, false},
                                 Caller{"a sibling of the maker", 1, true}}) {
        SCOPED_TRACE(caller.name);
        GuestThread thread(caller.puid);
        std::vector<uint8_t> seen;
        GLenum gles2Error = GL_NO_ERROR, gles1Error = GL_NO_ERROR;
        const std::string log = logOf([&] {
            thread.run([&] {
                const uint32_t context =
                    fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
                const uint32_t surface = fb().createEmulatedEglWindowSurface(config, 64, 64);
                ASSERT_TRUE(fb().bindContext(context, surface, surface));
                // Its own texture, zeroed, then targeted at the image; what it holds after.
                GLuint texture = 0, framebuffer = 0, renderbuffer = 0;
                // 4 x 4 pixels of 4 bytes, 64 in all, and different from the secret in every
                // pixel. A refused call must leave these zeros in place.
                const std::vector<uint8_t> zeros(4 * 4 * 4, 0);
                s_gles2.glGenTextures(1, &texture);
                s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
                s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA,
                                     GL_UNSIGNED_BYTE, zeros.data());
                gles2Decoder(thread).glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, named);
                s_gles2.glGenFramebuffers(1, &framebuffer);
                s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
                // GLES has no call that reads a texture directly, so the texture is attached to a
                // framebuffer and read through it.
                s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                               GL_TEXTURE_2D, texture, 0);
                // Set to 0xEE first, so a read that fails is not mistaken for the zeros a stranger
                // is expected to see.
                seen.assign(zeros.size(), 0xEE);
                s_gles2.glReadPixels(0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, seen.data());
                s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
                // Empties the error state, so that the error fetched below comes from the
                // renderbuffer call alone. For a stranger the refused texture call may have left
                // one behind.
                while (s_gles2.glGetError() != GL_NO_ERROR) {
                }
                s_gles2.glGenRenderbuffers(1, &renderbuffer);
                s_gles2.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
                gles2Decoder(thread).glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER,
                                                                            named);
                gles2Error = s_gles2.glGetError();

                // The GLES 1 decoder has its own entry for renderbuffer images, so the check is
                // repeated there under a GLES 1 context. The surface is reused; only the context
                // changes.
                const uint32_t gles1 = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_1);
                ASSERT_TRUE(fb().bindContext(gles1, surface, surface));
                gles1_server_context_t& v1 = gles1Decoder(thread);
                v1.glGenRenderbuffersOES(1, &renderbuffer);
                v1.glBindRenderbufferOES(GL_RENDERBUFFER_OES, renderbuffer);
                while (v1.glGetError() != GL_NO_ERROR) {
                }
                v1.glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER_OES, named);
                gles1Error = v1.glGetError();
                ASSERT_TRUE(fb().bindContext(0, 0, 0));
            });
        });
        if (caller.owner) {
            // The maker's sibling sees the secret through its own texture and gets no error from
            // either API. A stranger sees its zeros and gets GL_INVALID_VALUE from both.
            EXPECT_EQ(seen, secret);
            EXPECT_EQ(gles2Error, GLenum(GL_NO_ERROR));
            EXPECT_EQ(gles1Error, GLenum(GL_NO_ERROR));
            EXPECT_EQ(log.find("belongs to another guest connection"), std::string::npos) << log;
        } else {
            EXPECT_EQ(seen, solid(4, {0, 0, 0, 0}));
            EXPECT_EQ(gles2Error, GLenum(GL_INVALID_VALUE));
            EXPECT_EQ(gles1Error, GLenum(GL_INVALID_VALUE));
            for (const char* refusal : {"glEGLImageTargetTexture2DOES: image",
                                        "glEGLImageTargetRenderbufferStorageOES: image"}) {
                EXPECT_NE(log.find(refusal), std::string::npos) << refusal << "\n" << log;
            }
        }
    }
    // Destroyed from a thread of process 1, because the callers that are strangers could not
    // remove it.
    first.run([&] { EXPECT_TRUE(fb().destroyEmulatedEglImage(image)); });
}

// Render threads of real render channels whose renderControl handlers reach the frame buffer.
class FrameBufferRenderThreads : public cindra::RenderThreadServices {
public:
    // Registers itself for the whole process and unregisters in the destructor. It has to be alive
    // as long as render threads may ask it for something, so a test declares it before its
    // connections: locals are destroyed in reverse order, and the connections go first.
    FrameBufferRenderThreads() { cindra::setRenderThreadServices(this); }
    ~FrameBufferRenderThreads() override { cindra::setRenderThreadServices(nullptr); }

    bool guestUsesMorvel() override { return false; }
    // Fills in just the handlers that the test sends commands for. The handlers capture nothing
    // and fetch the frame buffer through getFB(). They run on the render thread that decoded the
    // command, which is how the frame buffer knows whose objects it is making.
    void initRenderControlContext(renderControl_decoder_context_t* context) override {
        // Stores the id in the info of the render thread it runs on. Objects made on that thread
        // before this command would be made without a process, so it must be the first one sent.
        context->rcSetPuid = [](uint64_t puid) { RenderThreadInfo::get()->m_puid = puid; };
        context->rcCreateContext = [](uint32_t config, uint32_t share, uint32_t version) {
            return FrameBuffer::getFB()->createEmulatedEglContext(
                config, share, static_cast<nimbrel::GlesApiLevel>(version));
        };
        context->rcCreateWindowSurface = [](uint32_t config, uint32_t width, uint32_t height) {
            return FrameBuffer::getFB()->createEmulatedEglWindowSurface(config, width, height);
        };
        context->rcSetWindowColorBuffer = [](uint32_t surface, uint32_t colorBuffer) {
            FrameBuffer::getFB()->setEmulatedEglWindowSurfaceColorBuffer(surface, colorBuffer);
        };
        context->rcMakeCurrent = [](uint32_t context, uint32_t draw, uint32_t read) {
            return FrameBuffer::getFB()->bindContext(context, draw, read) ? 1 : 0;
        };
    }
    std::unique_ptr<RenderThreadInfoGl> createRenderThreadInfoGl() override {
        return std::make_unique<RenderThreadInfoGl>();
    }
    bool vulkanEmulationAvailable() override { return false; }
    std::unique_ptr<VkDecoder> createVkDecoder() override { return nullptr; }
    FrameBufferServices* frameBuffer() override { return &frameBufferServices(); }
};

// One guest connection: its render channel and the replies of the commands it sends.
class GuestConnection {
public:
    GuestConnection() { send(std::vector<unsigned char>(4, 0)); }  // the handshake
    ~GuestConnection() { close(); }
    // Sends the encoded commands; returns the 32-bit result of the last one when it has one.
    uint32_t send(renderControlEncoder& e, bool reply) {
        send(e.bytes);
        e.bytes.clear();
        if (!reply) return 0;
        cindra::ChannelBuffer buffer;
        if (mChannel->readWithDeadline(&buffer, tavoro::base::monotonicUs() + 30'000'000) !=
                cindra::RenderChannel::IoResult::Ok ||
            buffer.size() < 4) {
            ADD_FAILURE() << "no reply";
            return 0;
        }
        uint32_t result = 0;
        // Takes the last four bytes, so results of earlier commands that share the buffer are
        // passed over.
        std::memcpy(&result, buffer.data() + buffer.size() - 4, 4);
        return result;
    }
    // Closes the connection; the render thread has left when this returns.
    void close() {
        // Does nothing the second time, so a test can close a connection early and the destructor
        // can still call this.
        if (!mChannel) return;
        mChannel->stopFromHost();
        mChannel.reset();
    }

private:
    void send(const std::vector<unsigned char>& bytes) {
        cindra::ChannelBuffer buffer;
        buffer.resize(bytes.size());
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
        ASSERT_EQ(mChannel->tryWrite(std::move(buffer)), cindra::RenderChannel::IoResult::Ok);
    }
    // Made by its initializer, and so already there when the constructor's body sends the
    // handshake.
    std::unique_ptr<cindra::RenderChannelImpl> mChannel =
        std::make_unique<cindra::RenderChannelImpl>();
};

// Runs real render threads to their end. Objects made without a process id belong to the thread
// and go when it leaves; objects made under an id belong to the process and stay until the
// clean-up for that id.
TEST_F(FrameBufferEgl, ARenderThreadsExitReleasesOnlyWhatItOwnsItself) {
    FrameBufferRenderThreads services;
    const uint32_t target = colorBuffer();
    struct Made {
        uint32_t context, attached, bare;
    };
    // One connection without a process id, one with an id above 2^32; each makes a context, a
    // surface with the color buffer attached and one without, and binds them.
    auto make = [&](GuestConnection& guest, uint64_t puid) {
        renderControlEncoder e;
        // Goes out in the same batch as the first create command and ahead of it, so the context
        // is already made under the id.
        if (puid) e.rcSetPuid(puid);
        Made made{};
        e.rcCreateContext(config, 0, GLES_API_LEVEL_3_0);
        made.context = guest.send(e, true);
        e.rcCreateWindowSurface(config, 64, 64);
        made.attached = guest.send(e, true);
        e.rcCreateWindowSurface(config, 16, 16);
        made.bare = guest.send(e, true);
        e.rcSetWindowColorBuffer(made.attached, target);
        e.rcMakeCurrent(made.context, made.attached, made.attached);
        // Two commands go out together, but only rcMakeCurrent has a reply, so the 1 is its
        // success. Waiting for it also means the attachment before it has been carried out when
        // the counts are checked.
        EXPECT_EQ(guest.send(e, true), 1u);
        EXPECT_TRUE(made.context && made.attached && made.bare);
        return made;
    };
    GuestConnection threadOwned;
    GuestConnection processOwned;
    // 4294967301, which would turn into 5 if it were cut to 32 bits somewhere on the way. Such a
    // cut would keep the clean-up below from finding the objects under the full id.
    const uint64_t puid = (uint64_t{1} << 32) + 5;
    const Made mine = make(threadOwned, 0);
    const Made theirs = make(processOwned, puid);
    // One reference from the guest's open and one from each connection's attached surface. The
    // count then goes to 2 when the first thread leaves, stays at 2 when the second leaves, and
    // reaches 1 with the process's clean-up.
    EXPECT_EQ(refcount(target), 3);

    threadOwned.close();
    for (uint32_t handle : {mine.context, mine.attached, mine.bare}) {
        EXPECT_FALSE(inTable(handle)) << handle;
    }
    EXPECT_EQ(fb().getEmulatedEglWindowSurfaceColorBufferHandle(mine.attached), 0u);
    EXPECT_EQ(refcount(target), 2);

    processOwned.close();
    for (uint32_t handle : {theirs.context, theirs.attached, theirs.bare}) {
        EXPECT_TRUE(inTable(handle)) << handle;
    }
    EXPECT_EQ(refcount(target), 2);
    // The process's clean-up takes them.
    fb().cleanupProcGLObjects(puid);
    for (uint32_t handle : {theirs.context, theirs.attached, theirs.bare}) {
        EXPECT_FALSE(inTable(handle)) << handle;
    }
    EXPECT_EQ(refcount(target), 1);
}

// Covers an image's life: made from a texture of a named context, refused for an unknown context
// or texture, destroyed once and only once, made from the current context when none is named, and
// kept beyond its thread until its process is cleaned up.
TEST_F(FrameBufferEgl, ImagesComeFromATranslatorTextureOfTheContext) {
    const uint64_t puid = 9;
    // Held by pointer so that the thread can be ended in the middle of the case, before the image
    // it made is looked up again.
    auto thread = std::make_unique<GuestThread>(puid);
    uint32_t kept = 0;
    thread->run([&] {
        const uint32_t context = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
        const uint32_t surface = fb().createEmulatedEglWindowSurface(config, 8, 8);
        ASSERT_TRUE(fb().bindContext(context, surface, surface));
        GLuint texture = 0;
        s_gles2.glGenTextures(1, &texture);
        s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                             nullptr);

        const uint32_t image = fb().createEmulatedEglImage(context, EGL_GL_TEXTURE_2D_KHR, texture);
        ASSERT_NE(image, 0u);
        {
            // The inner block ends the lock before the next calls go into the frame buffer.
            tavoro::base::AutoLock lock(fb().m_lock);
            EXPECT_EQ(Peer::images(fb()).count(image), 1u);
        }
        std::string log = logOf([&] {
            EXPECT_EQ(fb().createEmulatedEglImage(0xbad, EGL_GL_TEXTURE_2D_KHR, texture), 0u);
            // A name that is no texture of the context.
            EXPECT_EQ(fb().createEmulatedEglImage(context, EGL_GL_TEXTURE_2D_KHR, texture + 100),
                      0u);
        });
        // The log prints the handle in decimal: 0xbad is 2989.
        EXPECT_NE(log.find("Failed to find EmulatedEglContext:2989"), std::string::npos) << log;
        EXPECT_NE(log.find("Failed to create EmulatedEglImage"), std::string::npos) << log;

        EXPECT_TRUE(fb().destroyEmulatedEglImage(image));
        log = logOf([&] { EXPECT_FALSE(fb().destroyEmulatedEglImage(image)); });
        EXPECT_NE(log.find("Failed to find EmulatedEglImage:" + std::to_string(image)),
                  std::string::npos)
            << log;
        // Without a context the thread's current one names the texture.
        kept = fb().createEmulatedEglImage(0, EGL_GL_TEXTURE_2D_KHR, texture);
        EXPECT_NE(kept, 0u);
        tavoro::base::AutoLock lock(fb().m_lock);
        // `kept` was made after `image` was destroyed, so this also shows that the new image did
        // not take over the old number.
        EXPECT_EQ(Peer::images(fb()).count(image), 0u);
    });
    auto images = [&] {
        tavoro::base::AutoLock lock(fb().m_lock);
        return Peer::images(fb()).count(kept);
    };
    // The process's image outlives the thread, and goes with the process.
    thread.reset();
    // The thread is gone, yet the image is still in the table, because it was made under process
    // 9. Only the clean-up for that id removes it.
    EXPECT_EQ(images(), 1u);
    fb().cleanupProcGLObjects(puid);
    EXPECT_EQ(images(), 0u);
}

// A flush that finds the GL context reset must return false and log the status, and the next flush
// must work as usual.
TEST_F(FrameBufferEgl, AGraphicsResetAtFlushLosesTheFrameNotTheProcess) {
    const uint32_t target = colorBuffer();
    GuestThread thread;
    thread.run([&] {
        const uint32_t context = fb().createEmulatedEglContext(config, 0, GLES_API_LEVEL_3_0);
        const uint32_t surface = fb().createEmulatedEglWindowSurface(config, 64, 64);
        ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(surface, target));
        ASSERT_TRUE(fb().bindContext(context, surface, surface));
        // The entry is replaced in the table that the frame buffer itself calls through, which is
        // how the flush comes to see a reset that never happened. It is put back right after that
        // one flush, so nothing later sees the false answer.
        const auto hostStatus = s_gles2.glGetGraphicsResetStatusEXT;
        s_gles2.glGetGraphicsResetStatusEXT = []() -> GLenum { return 0x8253; };  // guilty
        const std::string log = logOf(
            [&] { EXPECT_FALSE(fb().flushEmulatedEglWindowSurfaceColorBuffer(surface)); });
        s_gles2.glGetGraphicsResetStatusEXT = hostStatus;
        EXPECT_NE(log.find("ResetStatus: 8253"), std::string::npos) << log;
        // The context was never really lost, so the same surface flushes again once the real
        // status function is back. An unknown surface is refused quietly with false.
        EXPECT_TRUE(fb().flushEmulatedEglWindowSurfaceColorBuffer(surface));
        EXPECT_FALSE(fb().flushEmulatedEglWindowSurfaceColorBuffer(0xbad));
    });
}

// Waits (bounded) until `done` holds under `lock`.
template <class Predicate>
bool waitFor(std::mutex& lock, std::condition_variable& cond, Predicate done) {
    std::unique_lock<std::mutex> held(lock);
    return cond.wait_for(held, std::chrono::seconds(20), done);
}

// A fence sync made on the thread and flushed, so that it signals.
uint64_t makeFence(GuestThread& thread, uint64_t* syncThread) {
    // Starts as 0xdead so that a result of 0, meaning no fence, can be told from an output that
    // was never written. The caller gets a guest reference with the fence and has to release it
    // when done.
    uint64_t fence = 0xdead;
    thread.run([&] {
        FrameBuffer::getFB()->createEmulatedEglFenceSync(EGL_SYNC_FENCE_KHR, 0, &fence,
                                                         syncThread);
        s_gles2.glFlush();
    });
    return fence;
}

// Makes a fence on a thread that has bound nothing, then waits on it directly and through the sync
// workers. Unknown fences, a call without outputs and a thread that lost its context in EGL
// follow, in that order, since the last step leaves the thread without a usable context.
TEST_F(FrameBufferEgl, FencesMadeWithNothingCurrentBindAFreshPairAndAreWaitedOn) {
    GuestThread thread;
    uint64_t syncThread = 0xdead;
    const uint64_t fence = makeFence(thread, &syncThread);
    thread.run([&] {
        RenderThreadInfoGl& gl = thread.gl();
        // The thread bound nothing itself; making the fence did it. The pair is a GLES 2 context
        // with a single 1 x 1 surface for both drawing and reading, and it stays current after the
        // call.
        ASSERT_NE(gl.currentContext, nullptr);
        EXPECT_EQ(gl.currentContext->getGlesVersion(), GLES_API_LEVEL_2);
        ASSERT_NE(gl.currentDrawSurface, nullptr);
        EXPECT_EQ(gl.currentReadSurface, gl.currentDrawSurface);
        EXPECT_EQ(gl.currentDrawSurface->getWidth(), 1u);
        EXPECT_EQ(gl.currentDrawSurface->getHeight(), 1u);
        EXPECT_EQ(s_egl.eglGetCurrentContext(), gl.currentContext->getEGLContext());
    });
    ASSERT_NE(fence, 0u);
    // An opaque value: neither a host address nor the Vulkan thread type.
    EXPECT_NE(syncThread, 0u);
    EXPECT_NE(syncThread, 1u);
    EXPECT_NE(syncThread, reinterpret_cast<uint64_t>(SyncThread::get()));

    fb().waitForGpuFence(fence);
    EXPECT_TRUE(EmulatedEglFenceSync::getFromHandle(fence)->isSignaled());

    // The callback runs once, on a sync worker; for an unknown fence too.
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::thread::id> ran;
    // Runs on a sync worker and refers to locals of this case, so both callbacks have to be over
    // before the case ends. The wait below sees to that.
    auto record = [&] {
        std::lock_guard<std::mutex> held(lock);
        ran.push_back(std::this_thread::get_id());
        cond.notify_all();
    };
    const uint64_t unknown = 0x1234;
    std::string log = logOf([&] {
        fb().asyncWaitForGpuFenceWithCallback(fence, record);
        fb().asyncWaitForGpuFenceWithCallback(unknown, record);
        ASSERT_TRUE(waitFor(lock, cond, [&] { return ran.size() == 2; }));
    });
    EXPECT_NE(log.find("err: fence sync 0x1234 not found"), std::string::npos) << log;
    for (const std::thread::id id : ran) EXPECT_NE(id, std::this_thread::get_id());
    // Gives a callback that would run again the chance to do so. The count still being 2 shows
    // that neither wait called back twice.
    fb().blockOnSyncThread();
    fb().blockOnSyncThread();
    EXPECT_EQ(ran.size(), 2u);

    // An unknown fence must be given up at once. The limit of one second tells this from a wait
    // that runs into a timeout.
    const auto start = std::chrono::steady_clock::now();
    log = logOf([&] { fb().waitForGpuFence(unknown); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_NE(log.find("err: fence sync 0x1234 not found"), std::string::npos) << log;

    // Without an output the fence is released before the call returns.
    const size_t stored = EmulatedEglFenceSync::storeSizeForTesting();
    thread.run([&] { fb().createEmulatedEglFenceSync(EGL_SYNC_FENCE_KHR, 0, nullptr, nullptr); });
    // Nobody received the fence, so nobody could release it later. The store being as large as
    // before shows that it was not left behind.
    EXPECT_EQ(EmulatedEglFenceSync::storeSizeForTesting(), stored);

    // A thread whose context EGL no longer has current gets no fence, and zero outputs.
    thread.run([&] {
        // Unbinds directly in EGL, behind the frame buffer's back. The thread's record still names
        // a context, so no fresh pair is bound, but EGL has none to make a fence in. The outputs
        // start as 0xdead to show that the zeros are really written.
        s_egl.eglMakeCurrent(fb().getDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        uint64_t none = 0xdead;
        uint64_t noThread = 0xdead;
        fb().createEmulatedEglFenceSync(EGL_SYNC_FENCE_KHR, 0, &none, &noThread);
        EXPECT_EQ(none, 0u);
        EXPECT_EQ(noThread, 0u);
    });
    // Gives back the guest reference that came with the fence, which the waits above did not
    // consume.
    EmulatedEglFenceSync::getFromHandle(fence)->releaseGuestReference();
}

// The Vulkan decoder is replaced by a recorder, so what counts here is which waits reach it, in
// what order, and when their callbacks run.
TEST_F(FrameBufferEgl, VulkanWaitsGoToTheVulkanDecoderThroughTheSyncThread) {
    using nimbrel::testing::RecordingVkDecoderState;
    RecordingVkDecoderState::reset();
    // Returns once the wait has been passed on, so 0x77 is recorded first and the asynchronous
    // 0x78 second.
    fb().waitForVkFence(1, 0x77);
    std::mutex lock;
    std::condition_variable cond;
    int fenceCallbacks = 0;
    int qsriCallbacks = 0;
    fb().asyncWaitForVkFenceWithCallback(1, 0x78, [&] {
        std::lock_guard<std::mutex> held(lock);
        ++fenceCallbacks;
        cond.notify_all();
    });
    EXPECT_TRUE(waitFor(lock, cond, [&] { return fenceCallbacks == 1; }));
    const auto waits = RecordingVkDecoderState::fenceWaits();
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].first, 0x77u);
    EXPECT_EQ(waits[1].first, 0x78u);

    // A QSRI callback the decoder keeps runs when the image's QSRI completes; one for an image
    // it does not know runs at once.
    auto qsri = [&] {
        std::lock_guard<std::mutex> held(lock);
        ++qsriCallbacks;
        cond.notify_all();
    };
    fb().asyncWaitForVkQsriWithCallback(0x90, qsri);
    // One pass for each sync worker, so that the request has been handled before the recorder is
    // asked. Only then does a callback count of 0 show that the callback was kept and not merely
    // late.
    for (int i = 0; i < SyncThread::kNumWorkerThreads; ++i) fb().blockOnSyncThread();
    EXPECT_EQ(RecordingVkDecoderState::qsriImages(), std::vector<uint64_t>{0x90});
    EXPECT_EQ(qsriCallbacks, 0);
    // Runs the kept callback and returns how many it ran, bringing the count to 1. The callback
    // for the unknown image then makes it 2 without any completion.
    EXPECT_EQ(RecordingVkDecoderState::completeQsri(), 1);
    RecordingVkDecoderState::setQsriResult(VkDecoderGlobalState::kQsriUnknownImage);
    fb().asyncWaitForVkQsriWithCallback(0x91, qsri);
    EXPECT_TRUE(waitFor(lock, cond, [&] { return qsriCallbacks == 2; }));
    RecordingVkDecoderState::reset();
}

// The sync device's waits: the trigger wait registered, then a guest EGL fence and a guest
// Vulkan fence waited on before their timelines advance.
std::mutex sTimelineLock;
std::condition_variable sTimelineCond;
std::vector<std::pair<uint64_t, uint32_t>> sTimelineIncs;
cindra::trigger_wait_fn_t sRegistered = nullptr;

TEST_F(FrameBufferEgl, TheTriggerWaitServesTheSyncDevicesWaits) {
    // This hook has to be in place before registerTriggerWait() is called, since that is what
    // hands the wait function to it.
    cindra::set_cindra_sync_register_trigger_wait(
        [](cindra::trigger_wait_fn_t triggerWait) { sRegistered = triggerWait; });
    cindra::set_cindra_sync_timeline_inc([](uint64_t timeline, uint32_t count) {
        std::lock_guard<std::mutex> held(sTimelineLock);
        sTimelineIncs.emplace_back(timeline, count);
        sTimelineCond.notify_all();
    });
    cindra::registerTriggerWait();
    ASSERT_EQ(sRegistered, &cindra::rcTriggerWait);

    GuestThread thread;
    uint64_t syncThread = 0;
    const uint64_t fence = makeFence(thread, &syncThread);
    ASSERT_NE(fence, 0u);
    // Passes the fence and the thread value back just as they were given out, the way a guest
    // would. The last argument is the timeline to advance once the wait is over.
    sRegistered(fence, syncThread, 70);
    sRegistered(0x55, 1, 71);  // a Vulkan fence the decoder does not know
    EXPECT_TRUE(waitFor(sTimelineLock, sTimelineCond, [] { return sTimelineIncs.size() == 2; }));
    // The two waits may finish in either order, so the list is sorted before it is compared. Each
    // timeline, 70 and 71, must have advanced by 1 exactly once, the unknown Vulkan fence
    // included, or its waiter would never be woken.
    std::sort(sTimelineIncs.begin(), sTimelineIncs.end());
    EXPECT_EQ(sTimelineIncs, (std::vector<std::pair<uint64_t, uint32_t>>{{70, 1}, {71, 1}}));
    EXPECT_TRUE(EmulatedEglFenceSync::getFromHandle(fence)->isSignaled());
    EmulatedEglFenceSync::getFromHandle(fence)->releaseGuestReference();
    // Both hooks are taken out again, so that later waits don't reach this case's list.
    cindra::set_cindra_sync_register_trigger_wait(nullptr);
    cindra::set_cindra_sync_timeline_inc(nullptr);
}

// A frame buffer without GL emulation (the guest renders GLES itself): every guest entry point
// refuses with its line, zeroes what it writes, and the process lives.
TEST(FrameBufferEglWithoutGl, GuestEntryPointsRefuse) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        // A frame buffer that was constructed but never initialized, so it has no GL emulation
        // behind it.
        std::unique_ptr<FrameBuffer> fb = Peer::makeUninitialized();
        // The asynchronous fence wait at the end of the table needs running sync workers even
        // without GL.
        SyncThread::initialize(true, nullptr);
        // One call and a piece of text that must appear in the log while it runs. The handles
        // passed are arbitrary, as the refusal comes before any lookup.
        struct Case {
            const char* line;
            std::function<void()> call;
        };
        // The outputs start as 0xdead, so the zeros checked in the cases must have been written by
        // the refused calls.
        uint32_t context = 0xdead;
        uint32_t surface = 0xdead;
        uint64_t fence = 0xdead;
        uint64_t syncThread = 0xdead;
        bool calledBack = false;
        const Case cases[] = {
            {"EGL emulation unavailable.",
             [&] { EXPECT_EQ(fb->createEmulatedEglContext(0, 0, GLES_API_LEVEL_2), 0u); }},
            {"EGL emulation unavailable.", [&] { fb->destroyEmulatedEglContext(1); }},
            {"EGL emulation unavailable.",
             [&] { EXPECT_EQ(fb->createEmulatedEglWindowSurface(0, 1, 1), 0u); }},
            {"EGL emulation unavailable.", [&] { fb->destroyEmulatedEglWindowSurface(1); }},
            {"EGL emulation unavailable.",
             [&] {
                 fb->createSharedContextAndSurface(0, &context, &surface);
                 EXPECT_EQ(context, 0u);
                 EXPECT_EQ(surface, 0u);
             }},
            {"EGL emulation not enabled.", [&] { EXPECT_FALSE(fb->bindContext(1, 2, 2)); }},
            {"EGL emulation not enabled.", [&] { EXPECT_FALSE(fb->bindContext(0, 0, 0)); }},
            {"EGL emulation unavailable.",
             [&] { EXPECT_FALSE(fb->setEmulatedEglWindowSurfaceColorBuffer(1, 2)); }},
            {"EGL emulation unavailable.",
             [&] { EXPECT_FALSE(fb->flushEmulatedEglWindowSurfaceColorBuffer(1)); }},
            {"GL/EGL emulation not enabled.",
             [&] { EXPECT_EQ(fb->createEmulatedEglImage(0, EGL_GL_TEXTURE_2D_KHR, 1), 0u); }},
            {"GL/EGL emulation not enabled.",
             [&] { EXPECT_FALSE(fb->destroyEmulatedEglImage(1)); }},
            {"GL/EGL emulation not available.",
             [&] {
                 fb->createEmulatedEglFenceSync(EGL_SYNC_FENCE_KHR, 0, &fence, &syncThread);
                 EXPECT_EQ(fence, 0u);
                 EXPECT_EQ(syncThread, 0u);
             }},
            {"err: fence sync 0x77 not found", [&] { fb->waitForGpuFence(0x77); }},
            {"err: fence sync 0x77 not found",
             [&] {
                 // The callback must run even though the fence is unknown, or whoever waits for it
                 // would hang. The blocking calls after it let the workers finish before
                 // `calledBack` is read.
                 fb->asyncWaitForGpuFenceWithCallback(0x77, [&] { calledBack = true; });
                 fb->blockOnSyncThread();
                 fb->blockOnSyncThread();
                 fb->blockOnSyncThread();
                 fb->blockOnSyncThread();
             }},
        };
        for (const Case& c : cases) {
            const std::string log = logOf(c.call);
            EXPECT_NE(log.find(c.line), std::string::npos) << c.line << "\n" << log;
        }
        EXPECT_TRUE(calledBack);
        // A render thread's exit has nothing to release; the queries answer without GL.
        fb->drainGlRenderThreadResources();
        EXPECT_EQ(fb->getEmulatedEglWindowSurfaceColorBufferHandle(1), 0u);
        EXPECT_EQ(fb->getGlesVersionLimit(), GLES_DISPATCH_MAX_VERSION_2);
        EXPECT_FALSE(fb->isAsyncReadbackAvailable());
    });
}

// The entry points a guest can reach refuse and return, as the case above shows. These accessors
// serve the host's own code instead and end the process when there is no GL.
TEST(FrameBufferEglWithoutGlDeathTest, AccessorsStayFatalForHostCallers) {
    // This style runs the test binary anew for each death check and does not merely fork, which
    // matters because earlier cases may have left threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::unique_ptr<FrameBuffer> fb = Peer::makeUninitialized();
    // The pattern wants the accessor's own name ahead of the message, so a death from some other
    // cause does not count.
    EXPECT_DEATH(fb->getConfigs(), "getConfigs.*EGL emulation not enabled.");
    EXPECT_DEATH(fb->getGlobalEGLContext(), "getGlobalEGLContext.*EGL emulation not enabled.");
}

}  // namespace
