// The frame buffer's snapshot section on headless Mesa, our translators underneath: a save and
// load of guest objects with their owners, counts, close ages and pixels, the bytes of an empty
// frame buffer's section, loading over process-owned objects, and streams a load must refuse.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/MemStream.h"
#include "base/System.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/FrameBufferGuestThread.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/MemTextureSnapshotIo.h"
#include "tests/support/RecordingVkDecoderState.h"

namespace {

namespace fc = tavoro::featurecontrol;
using Peer = FrameBufferTestPeer;
using nimbrel::testing::RecordingVkDecoderState;
using nimbrel::testing::GuestThread;
using nimbrel::testing::RecordingVkEmulation;
using nimbrel::testing::pbufferConfig;
using nimbrel::testing::solid;
using tavoro::base::MemStream;

std::vector<char> bytesOf(MemStream& stream) {
    std::vector<char> bytes(size_t(stream.bufferedBytes()));
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

// What the tables hold, in a form tests compare.
struct Tables {
    std::map<uint32_t, std::tuple<uint32_t, bool, uint64_t>> colorBuffers;  // refcount, opened, ts
    std::set<uint32_t> contexts;
    std::map<uint32_t, uint32_t> surfaces;  // with the attached buffer
    std::vector<std::pair<uint64_t, uint32_t>> delayedCloses;
    std::map<uint64_t, std::multiset<uint32_t>> colorBuffersByProcess;
    std::map<uint64_t, std::set<uint32_t>> contextsByProcess;
    std::map<uint64_t, std::set<uint32_t>> surfacesByProcess;
    uint32_t lastPosted = 0;

    bool empty() const {
        return colorBuffers.empty() && contexts.empty() && surfaces.empty() &&
               delayedCloses.empty() && colorBuffersByProcess.empty() &&
               contextsByProcess.empty() && surfacesByProcess.empty() && lastPosted == 0;
    }
};

class FrameBufferSnapshot : public nimbrel::testing::FrameBufferTest {
protected:
    static void SetUpTestSuite() {
        fc::setFeatureBit(fc::VulkanSnapshots, true);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        FrameBufferTest::SetUpTestSuite();
    }
    // Every case starts on a frame buffer of its own, as in a process of its own: the objects,
    // process tables and pending closes one case leaves would be in the next case's saves.
    void SetUp() override {
        if (!FrameBuffer::getFB()) {
            ASSERT_TRUE(FrameBuffer::initialize(kWidth, kHeight, false, true));
        }
        FrameBufferTest::SetUp();
        RecordingVkEmulation::reset();
        RecordingVkDecoderState::reset();
        config = pbufferConfig();
    }
    void TearDown() override { Peer::destroyPublished(); }

    static Tables tables() {
        FrameBuffer& f = fb();
        tavoro::base::AutoLock lock(f.m_lock);
        tavoro::base::AutoLock mapLock(Peer::colorBufferMapLock(f));
        Tables t;
        for (auto& [h, ref] : Peer::colorBuffers(f)) {
            t.colorBuffers[h] = {ref.refcount, ref.opened, ref.closedTs};
        }
        for (auto& [h, c] : Peer::contexts(f)) t.contexts.insert(h);
        for (auto& [h, s] : Peer::windowSurfaces(f)) t.surfaces[h] = s.second;
        for (auto& close : Peer::delayedCloseList(f)) {
            if (close.cbHandle) t.delayedCloses.emplace_back(close.ts, close.cbHandle);
        }
        for (auto& [p, set] : Peer::procOwnedColorBuffers(f)) {
            t.colorBuffersByProcess[p].insert(set.begin(), set.end());
        }
        for (auto& [p, set] : Peer::procOwnedContexts(f)) {
            t.contextsByProcess[p].insert(set.begin(), set.end());
        }
        for (auto& [p, set] : Peer::procOwnedSurfaces(f)) {
            t.surfacesByProcess[p].insert(set.begin(), set.end());
        }
        t.lastPosted = Peer::lastPostedColorBuffer(f);
        return t;
    }

    // What the EGL translator saves of its images now (item 1), as a save does: with a context
    // current, and its textures kept apart from those of the test's own saves.
    std::vector<char> imagesSection() {
        nimbrel::ScopedContextBind bind(fb().getPbufferSurfaceContextHelper());
        MemStream images;
        EXPECT_TRUE(s_egl.eglSaveAllImages(
            fb().getDisplay(), &images,
            std::make_shared<nimbrel::test::MemTextureSaver>(
                std::make_shared<nimbrel::test::TextureFiles>())));
        return bytesOf(images);
    }
    void save(MemStream* stream) {
        fb().onSave(stream, std::make_shared<nimbrel::test::MemTextureSaver>(files));
    }
    bool load(MemStream* stream) {
        loader = std::make_shared<nimbrel::test::MemTextureLoader>(files);
        return fb().onLoad(stream, loader);
    }
    std::vector<uint8_t> pixelsOf(uint32_t handle) {
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4, 0xEE);
        fb().readColorBuffer(handle, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                             pixels.data(), pixels.size());
        return pixels;
    }
    // Clears the surface's color buffer through the context on the thread.
    void draw(GuestThread& thread, uint32_t context, uint32_t surface, float green) {
        thread.run([&] {
            ASSERT_TRUE(fb().bindContext(context, surface, surface));
            s_gles2.glViewport(0, 0, kWidth, kHeight);
            s_gles2.glClearColor(1.f - green, green, 0.f, 1.f);
            s_gles2.glClear(GL_COLOR_BUFFER_BIT);
            EXPECT_TRUE(fb().flushEmulatedEglWindowSurfaceColorBuffer(surface));
            ASSERT_TRUE(fb().bindContext(0, 0, 0));
        });
    }

    // A process (id above 2^32) with a context, a surface drawing green into a buffer it opened
    // twice, a buffer the table holds without references (closed 1500 us before now) and a
    // posted buffer.
    struct Scene {
        uint64_t puid = (uint64_t(1) << 32) + 7;
        uint32_t context = 0, surface = 0, drawn = 0, closing = 0;
    };
    Scene makeScene() {
        Scene s;
        s.drawn = fb().createColorBuffer(kWidth, kHeight, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        s.closing =
            fb().createColorBuffer(kWidth, kHeight, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        EXPECT_TRUE(s.drawn && s.closing);
        GuestThread thread(s.puid);
        thread.run([&] {
            s.context = fb().createEmulatedEglContext(config, 0, nimbrel::GLES_API_LEVEL_3_0);
            s.surface = fb().createEmulatedEglWindowSurface(config, kWidth, kHeight);
            EXPECT_EQ(fb().openColorBuffer(s.drawn), 0);
            EXPECT_EQ(fb().openColorBuffer(s.drawn), 0);
            ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(s.surface, s.drawn));
        });
        EXPECT_TRUE(s.context && s.surface);
        draw(thread, s.context, s.surface, 1.f);
        thread.stop();
        FrameBuffer& f = fb();
        tavoro::base::AutoLock lock(f.m_lock);
        tavoro::base::AutoLock mapLock(Peer::colorBufferMapLock(f));
        ColorBufferRef& closing = Peer::colorBuffers(f).at(s.closing);
        closing.refcount = 0;
        closing.closedTs = tavoro::base::wallClockUs() - 1500;
        Peer::delayedCloseList(f).push_back({closing.closedTs, s.closing});
        Peer::lastPostedColorBuffer(f) = s.drawn;
        return s;
    }

    std::shared_ptr<nimbrel::test::TextureFiles> files =
        std::make_shared<nimbrel::test::TextureFiles>();
    std::shared_ptr<nimbrel::test::MemTextureLoader> loader;
    uint32_t config = 0;
};

TEST_F(FrameBufferSnapshot, ALoadRestoresTheSavedObjectsOwnersAndPixels) {
    const Scene scene = makeScene();
    const Tables saved = tables();
    ASSERT_EQ(saved.colorBuffersByProcess.at(scene.puid).count(scene.drawn), 2u);
    MemStream stream;
    const uint64_t saveStart = tavoro::base::wallClockUs();
    save(&stream);
    const uint64_t saveEnd = tavoro::base::wallClockUs();
    EXPECT_EQ(RecordingVkDecoderState::saveCalls(), 1);

    // Afterwards the process draws red, makes another buffer and registers a clean-up.
    int callbacks = 0;
    uint32_t later = 0;
    {
        GuestThread thread(scene.puid);
        draw(thread, scene.context, scene.surface, 0.f);
        thread.run([&] {
            later = fb().createColorBuffer(8, 8, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
            EXPECT_EQ(fb().openColorBuffer(later), 0);
            fb().registerProcessCleanupCallback(&callbacks, [&] { ++callbacks; });
        });
    }
    bool lockFreeDuringVkLoad = false;
    RecordingVkDecoderState::setLoadProbe([&] {
        lockFreeDuringVkLoad = fb().m_lock.tryLock();
        if (lockFreeDuringVkLoad) fb().m_lock.unlock();
    });

    const uint64_t loadStart = tavoro::base::wallClockUs();
    ASSERT_TRUE(load(&stream));
    const uint64_t loadEnd = tavoro::base::wallClockUs();

    // Loading over the process's objects ran its clean-up first: its callback, and the Vulkan
    // tear-down of the buffers it held.
    EXPECT_EQ(callbacks, 1);
    const std::vector<uint32_t> torn = RecordingVkEmulation::colorBufferTeardowns();
    EXPECT_NE(std::find(torn.begin(), torn.end(), later), torn.end());
    EXPECT_EQ(RecordingVkDecoderState::loadedValues(), std::vector<uint32_t>{0x564b5354});
    EXPECT_TRUE(lockFreeDuringVkLoad);

    // The same objects, counts, flags and owners; the pending close shifted to the load clock.
    Tables loaded = tables();
    ASSERT_EQ(loaded.colorBuffers.size(), saved.colorBuffers.size());
    for (auto& [handle, entry] : saved.colorBuffers) {
        SCOPED_TRACE(handle);
        ASSERT_EQ(loaded.colorBuffers.count(handle), 1u);
        EXPECT_EQ(std::get<0>(loaded.colorBuffers[handle]), std::get<0>(entry));
        EXPECT_EQ(std::get<1>(loaded.colorBuffers[handle]), std::get<1>(entry));
    }
    // The close age was taken at the save and the close time set back from the load clock.
    const uint64_t closedTs = std::get<2>(loaded.colorBuffers[scene.closing]);
    const uint64_t savedTs = std::get<2>(saved.colorBuffers.at(scene.closing));
    EXPECT_GE(closedTs, loadStart - (saveEnd - savedTs));
    EXPECT_LE(closedTs, loadEnd - (saveStart - savedTs));
    ASSERT_EQ(loaded.delayedCloses.size(), 1u);
    EXPECT_EQ(loaded.delayedCloses[0], std::make_pair(closedTs, scene.closing));
    EXPECT_EQ(loaded.contexts, saved.contexts);
    EXPECT_EQ(loaded.surfaces, saved.surfaces);
    EXPECT_EQ(loaded.colorBuffersByProcess, saved.colorBuffersByProcess);
    EXPECT_EQ(loaded.contextsByProcess, saved.contextsByProcess);
    EXPECT_EQ(loaded.surfacesByProcess, saved.surfacesByProcess);
    EXPECT_EQ(loaded.lastPosted, scene.drawn);
    EXPECT_EQ(fb().getEmulatedEglWindowSurfaceColorBufferHandle(scene.surface), scene.drawn);

    // The saved pixels, and the restored context and surface still render into their buffer.
    EXPECT_EQ(pixelsOf(scene.drawn), solid(kWidth, {0, 255, 0, 255}));
    GuestThread thread(scene.puid);
    draw(thread, scene.context, scene.surface, 0.f);
    EXPECT_EQ(pixelsOf(scene.drawn), solid(kWidth, {255, 0, 0, 255}));
}

// A context whose saved share group id a group living outside the snapshot has (here one kept
// by a translator context sharing with the saved context) gets a group of its own, read from
// its record: the tables after it load, the context draws, and the next save loads again.
TEST_F(FrameBufferSnapshot, AContextLoadsItsOwnGroupWhenALivingGroupHasItsId) {
    const Scene scene = makeScene();
    const Tables saved = tables();
    MemStream streams[3];
    save(&streams[0]);

    const EGLDisplay display = fb().getDisplay();
    EGLContext sceneContext = EGL_NO_CONTEXT;
    {
        tavoro::base::AutoLock lock(fb().m_lock);
        sceneContext = Peer::contexts(fb()).at(scene.context)->getEGLContext();
    }
    EGLConfig anyConfig = nullptr;
    EGLint configs = 0;
    ASSERT_TRUE(s_egl.eglGetConfigs(display, &anyConfig, 1, &configs) && configs == 1);
    const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    const EGLContext keeper = s_egl.eglCreateContext(display, anyConfig, sceneContext, attribs);
    ASSERT_NE(keeper, EGL_NO_CONTEXT);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(load(&streams[round]));
        const Tables loaded = tables();
        EXPECT_EQ(loaded.contexts, saved.contexts);
        EXPECT_EQ(loaded.surfaces, saved.surfaces);
        EXPECT_EQ(pixelsOf(scene.drawn), solid(kWidth, {0, 255, 0, 255}));
        save(&streams[round + 1]);
    }
    GuestThread thread(scene.puid);
    draw(thread, scene.context, scene.surface, 0.f);
    EXPECT_EQ(pixelsOf(scene.drawn), solid(kWidth, {255, 0, 0, 255}));
    thread.stop();
    EXPECT_TRUE(s_egl.eglDestroyContext(display, keeper));
}

TEST_F(FrameBufferSnapshot, AnEmptyFrameBuffersSectionHasItsExactBytes) {
    // Item 1 is the EGL translator's; after the tables come the Vulkan state's double and the
    // fence syncs.
    const std::vector<char> images = imagesSection();
    MemStream stream;
    save(&stream);
    const std::vector<char> bytes = bytesOf(stream);
    const std::vector<uint8_t> golden = {
        0, 0, 0, 64, 0, 0, 0, 64,  // width, height
        0, 0, 0, 0,                // device pixel ratio 0.0
        0, 0, 0, 0,                // no sub-window
        0, 0, 0, 1,                // reserved
        0, 0, 0, 0,                // no FPS statistics
        0, 0, 0, 0,                // FPS frame count
        0, 0, 0, 0, 0, 0, 0, 0,    // FPS start time
        0, 0, 0, 0,                // contexts
        0,                         // host-managed color buffer lifetimes
        0, 0, 0, 0,                // color buffers
        0, 0, 0, 0,                // last posted
        0, 0, 0, 0,                // window surfaces
        0, 0, 0, 0, 0, 0, 0, 0,    // the four process tables
        0, 0, 0, 0, 0, 0, 0, 0,
        0x56, 0x4b, 0x53, 0x54,    // the Vulkan state's double
    };
    ASSERT_GE(bytes.size(), images.size() + golden.size());
    EXPECT_EQ(std::vector<char>(bytes.begin(), bytes.begin() + long(images.size())), images);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(images.size()),
                                   bytes.begin() + long(images.size() + golden.size())),
              golden);
    // An empty section loads back.
    MemStream again{std::vector<char>(bytes)};
    EXPECT_TRUE(load(&again));
    EXPECT_TRUE(tables().empty());
}

// A buffer a process opened, drawn into by a context and a surface of a render thread without a
// process id (in no process table): a load of the same bytes keeps every object under its
// handle, and the restored context and surface draw the frame the saved ones drew.
TEST_F(FrameBufferSnapshot, ALoadKeepsProcessAndThreadOwnedObjectsAlike) {
    const uint32_t buffer =
        fb().createColorBuffer(kWidth, kHeight, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    ASSERT_NE(buffer, 0u);
    GuestThread process(77);
    process.run([&] { EXPECT_EQ(fb().openColorBuffer(buffer), 0); });
    GuestThread thread;  // no process id: its objects go when it ends
    uint32_t context = 0, surface = 0;
    thread.run([&] {
        context = fb().createEmulatedEglContext(config, 0, nimbrel::GLES_API_LEVEL_3_0);
        surface = fb().createEmulatedEglWindowSurface(config, kWidth, kHeight);
        ASSERT_TRUE(context && surface);
        ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(surface, buffer));
    });
    draw(thread, context, surface, 1.f);
    const std::vector<uint8_t> saved = pixelsOf(buffer);
    ASSERT_EQ(saved, solid(kWidth, {0, 255, 0, 255}));
    const Tables before = tables();
    ASSERT_EQ(before.colorBuffersByProcess.at(77).count(buffer), 1u);
    ASSERT_TRUE(before.contextsByProcess.empty() && before.surfacesByProcess.empty());

    MemStream stream;
    save(&stream);
    draw(thread, context, surface, 0.f);
    const std::vector<uint8_t> redrawn = pixelsOf(buffer);
    ASSERT_TRUE(load(&stream));

    const Tables after = tables();
    ASSERT_EQ(after.colorBuffers.count(buffer), 1u);
    const auto& [refcount, opened, closedTs] = after.colorBuffers.at(buffer);
    EXPECT_EQ(refcount, std::get<0>(before.colorBuffers.at(buffer)));
    EXPECT_EQ(opened, std::get<1>(before.colorBuffers.at(buffer)));
    EXPECT_EQ(after.contexts, before.contexts);
    EXPECT_EQ(after.surfaces, before.surfaces);
    EXPECT_EQ(after.colorBuffersByProcess, before.colorBuffersByProcess);
    EXPECT_EQ(pixelsOf(buffer), saved);
    draw(thread, context, surface, 0.f);
    EXPECT_EQ(pixelsOf(buffer), redrawn);
}

// A window surface entry whose record holds another buffer than the one the entry names would
// make the tables drop references of a buffer the surface does not hold: the load is refused,
// the frame buffer is left as after a fresh start and works on.
TEST_F(FrameBufferSnapshot, ASurfaceNamingAnotherBufferThanItHoldsIsRefused) {
    const uint32_t attached =
        fb().createColorBuffer(kWidth, kHeight, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    const uint32_t other =
        fb().createColorBuffer(kWidth, kHeight, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    uint32_t context = 0, surface = 0;
    {
        GuestThread thread(5);  // the objects stay with process 5 after it ends
        thread.run([&] {
            context = fb().createEmulatedEglContext(config, 0, nimbrel::GLES_API_LEVEL_3_0);
            surface = fb().createEmulatedEglWindowSurface(config, kWidth, kHeight);
            ASSERT_TRUE(context && surface);
            EXPECT_EQ(fb().openColorBuffer(attached), 0);
            EXPECT_EQ(fb().openColorBuffer(other), 0);
            ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(surface, attached));
        });
        draw(thread, context, surface, 1.f);
    }
    EXPECT_EQ(pixelsOf(attached), solid(kWidth, {0, 255, 0, 255}));
    MemStream stream;
    save(&stream);
    const std::vector<char> bytes = bytesOf(stream);
    // The surface's record: handle, attached buffer, read and draw contexts, width, height, a
    // 4-byte config; then the entry's attached buffer.
    auto be32 = [](uint32_t v) {
        return std::vector<char>{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto fieldIs = [&](size_t at, uint32_t value) {
        const std::vector<char> field = be32(value);
        return at + 4 <= bytes.size() &&
               std::equal(field.begin(), field.end(), bytes.begin() + long(at));
    };
    size_t recordAt = 0;
    while (recordAt + 32 <= bytes.size() &&
           !(fieldIs(recordAt, surface) && fieldIs(recordAt + 4, attached) &&
             fieldIs(recordAt + 16, kWidth) && fieldIs(recordAt + 20, kHeight) &&
             fieldIs(recordAt + 28, attached))) {
        ++recordAt;
    }
    ASSERT_LE(recordAt + 32, bytes.size()) << "no record of surface " << surface;
    const size_t heldAt = recordAt + 4, entryAt = recordAt + 28;
    // Each patched stream also carries another frame width, which a refused load drops.
    const size_t widthAt = imagesSection().size();
    auto patched = [&](size_t offset, uint32_t value) {
        std::vector<char> copy = bytes;
        for (auto [where, what] : {std::pair{offset, value}, std::pair{widthAt, 99u}}) {
            const std::vector<char> field = be32(what);
            std::copy(field.begin(), field.end(), copy.begin() + long(where));
        }
        return copy;
    };

    const struct {
        const char* name;
        std::vector<char> bytes;
    } cases[] = {
        {"the record holds the other buffer", patched(heldAt, other)},
        {"the record holds no buffer", patched(heldAt, 0)},
        {"the entry names the other buffer", patched(entryAt, other)},
        {"the entry names no buffer", patched(entryAt, 0)},
        {"the entry names a buffer that is not there", patched(entryAt, 0xdead)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemStream good{std::vector<char>(bytes)};
        ASSERT_TRUE(load(&good));
        MemStream bad{std::vector<char>(c.bytes)};
        testing::internal::CaptureStderr();
        const bool loaded = load(&bad);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded);
        EXPECT_NE(log.find("FrameBuffer::onLoad"), std::string::npos) << log;
        EXPECT_TRUE(tables().empty());
        EXPECT_EQ(fb().getWidth(), kWidth);
        EXPECT_EQ(fb().getHeight(), kHeight);
    }

    // The frame buffer works on: a new thread's objects draw, and the good bytes load again.
    {
        GuestThread thread(6);
        const uint32_t buffer =
            fb().createColorBuffer(kWidth, kHeight, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        uint32_t c = 0, s = 0;
        thread.run([&] {
            c = fb().createEmulatedEglContext(config, 0, nimbrel::GLES_API_LEVEL_3_0);
            s = fb().createEmulatedEglWindowSurface(config, kWidth, kHeight);
            EXPECT_EQ(fb().openColorBuffer(buffer), 0);
            ASSERT_TRUE(fb().setEmulatedEglWindowSurfaceColorBuffer(s, buffer));
        });
        draw(thread, c, s, 0.f);
        EXPECT_EQ(pixelsOf(buffer), solid(kWidth, {255, 0, 0, 255}));
    }
    MemStream good{std::vector<char>(bytes)};
    ASSERT_TRUE(load(&good));
    EXPECT_EQ(tables().surfaces.at(surface), attached);
    EXPECT_EQ(pixelsOf(attached), solid(kWidth, {0, 255, 0, 255}));
}

// Streams cut short, with corrupt counts or records, loaded over a restored scene: each is
// refused with a line and leaves the tables empty.
TEST_F(FrameBufferSnapshot, RefusedStreamsLeaveEmptyTables) {
    const Scene scene = makeScene();
    MemStream full;
    save(&full);
    const std::vector<char> sceneBytes = bytesOf(full);
    const size_t n = sceneBytes.size();
    auto cut = [&](size_t keep) {
        return std::vector<char>(sceneBytes.begin(), sceneBytes.begin() + long(keep));
    };

    // An otherwise empty section with the given counts (K processes of n handles each).
    struct Counts {
        uint32_t contexts = 0, colorBuffers = 0, surfaces = 0, processes = 0, handles = 0;
    };
    const std::vector<char> images = imagesSection();
    auto section = [&](Counts c) {
        MemStream s;
        s.write(images.data(), images.size());
        for (uint32_t v : {64u, 64u, 0u, 0u, 1u, 0u, 0u, 0u, 0u}) s.writeBe32(v);
        s.writeBe32(c.contexts);
        s.writeByte(0);
        s.writeBe32(c.colorBuffers);
        s.writeBe32(0);
        s.writeBe32(c.surfaces);
        s.writeBe32(c.processes);
        for (uint32_t p = 0; p < std::min(c.processes, 4u); ++p) {
            s.writeBe64(p + 1);
            s.writeBe32(c.handles);
        }
        return bytesOf(s);
    };
    const uint32_t huge = 0x7fffffff;
    const uint32_t aboveCap = uint32_t(FrameBuffer::kMaxSnapshotObjects) + 1;
    const uint32_t handlesAboveCap = uint32_t(FrameBuffer::kMaxSnapshotHandlesPerProcess) + 1;

    const struct {
        const char* name;
        std::vector<char> bytes;
    } cases[] = {
        {"nothing", cut(0)},
        {"inside the images", cut(3)},
        {"inside the frame fields", cut(images.size() + 10)},
        {"a quarter", cut(n / 4)},
        {"half", cut(n / 2)},
        {"three quarters", cut(n * 3 / 4)},
        {"all but the last byte", cut(n - 1)},
        {"contexts above the cap", section({.contexts = huge})},
        {"color buffers above the cap", section({.colorBuffers = aboveCap})},
        {"surfaces above the cap", section({.surfaces = aboveCap})},
        {"processes above the cap", section({.processes = aboveCap})},
        {"handles above the cap", section({.processes = 1, .handles = handlesAboveCap})},
        {"more handles than bytes", section({.processes = 1, .handles = 1000})},
        {"a context record that is not there", section({.contexts = 3})},
        {"a color buffer record that is not there", section({.colorBuffers = 1})},
        {"a surface record that is not there", section({.surfaces = 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemStream good{std::vector<char>(sceneBytes)};
        ASSERT_TRUE(load(&good));
        ASSERT_FALSE(tables().empty());
        MemStream bad{std::vector<char>(c.bytes)};
        testing::internal::CaptureStderr();
        const bool loaded = load(&bad);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded);
        EXPECT_NE(log.find("FrameBuffer::onLoad"), std::string::npos) << log;
        EXPECT_TRUE(tables().empty());
    }

    // The Vulkan state's loader refuses a whole stream: the buffers entered before it lose
    // their Vulkan side (which that loader may have made), outside the frame buffer's lock.
    MemStream good{std::vector<char>(sceneBytes)};
    ASSERT_TRUE(load(&good));
    RecordingVkDecoderState::setLoadResult(false);
    size_t tornBeforeRefusal = 0;
    RecordingVkDecoderState::setLoadProbe(
        [&] { tornBeforeRefusal = RecordingVkEmulation::colorBufferTeardowns().size(); });
    bool lockHeldDuringTeardown = false;
    RecordingVkEmulation::setTeardownProbe([&](uint32_t) {
        if (!fb().m_lock.tryLock()) {
            lockHeldDuringTeardown = true;
        } else {
            fb().m_lock.unlock();
        }
    });
    MemStream refusedByVulkan{std::vector<char>(sceneBytes)};
    EXPECT_FALSE(load(&refusedByVulkan));
    EXPECT_TRUE(tables().empty());
    const std::vector<uint32_t> torn = RecordingVkEmulation::colorBufferTeardowns();
    ASSERT_GE(torn.size(), tornBeforeRefusal);
    const std::set<uint32_t> tornAfter(torn.begin() + long(tornBeforeRefusal), torn.end());
    EXPECT_EQ(tornAfter, (std::set<uint32_t>{scene.drawn, scene.closing}));
    EXPECT_FALSE(lockHeldDuringTeardown);
}

}  // namespace

// The frame on screen when the snapshot was taken is posted again by the load: a recorded
// display 0 shows it once more, although another frame was posted after the save.
TEST_F(FrameBufferSnapshot, ALoadShowsTheLastPostedFrameAgain) {
    fb().setOnPostCallback(
        [](void*, uint32_t, int, int, int, int, int, unsigned char*) {}, nullptr, 0, false);
    auto filled = [&](std::array<uint8_t, 4> rgba) {
        const uint32_t handle =
            fb().createColorBuffer(kWidth, kHeight, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        const std::vector<uint8_t> pixels = solid(kWidth * kHeight, rgba);
        EXPECT_TRUE(fb().updateColorBuffer(handle, 0, 0, kWidth, kHeight, GL_RGBA,
                                           GL_UNSIGNED_BYTE, pixels.data(), pixels.size()));
        return handle;
    };
    auto recorded = [&] {
        fb().flushRecordedReadback(0);
        std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4, 0xEE);
        fb().readRecordedPixels(pixels.data(), uint32_t(pixels.size()), 0);
        return std::array<uint8_t, 4>{pixels[0], pixels[1], pixels[2], pixels[3]};
    };
    const std::array<uint8_t, 4> red{255, 0, 0, 255}, green{0, 255, 0, 255};
    const uint32_t shown = filled(red);
    ASSERT_TRUE(fb().post(shown, 0, true));
    ASSERT_EQ(recorded(), red);

    MemStream stream;
    save(&stream);
    ASSERT_TRUE(fb().post(filled(green), 0, true));
    ASSERT_EQ(recorded(), green);

    ASSERT_TRUE(load(&stream));
    EXPECT_EQ(tables().lastPosted, shown);
    EXPECT_EQ(recorded(), red);
    fb().setOnPostCallback(nullptr, nullptr, 0, false);
}
