// Guest connections kept apart, through the backend library's exports only (loaded with dlopen,
// on headless Mesa): two guests, each a virtio-gpu context whose PIPE resource carries its
// renderControl and GLES stream, the first with the process id its process pipe (a third
// context) handed it. The second guest, with or without a process id of its own, cannot
// destroy, bind or flush the first's context and surface nor close its colour buffer, and the
// first draws on unharmed.

#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/MonitorHarness.h"
#include "tools/demo/GuestScene.h"

namespace {

using nimbrel::demo::GlesGuestConnection;
using nimbrel::demo::GuestMemory;
using nimbrel::demo::PipeGuestStream;
using nimbrel::testing::Gles2GuestPackets;
using nimbrel::testing::MonitorHarness;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFlags = STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL;
constexpr uint32_t kSize = 32;
constexpr uint32_t kColorBuffer = 101;

class GuestIsolation : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m.start(kFlags), 0);
        started = true;
    }
    void TearDown() override {
        if (started) m.lib.stream_renderer_teardown();
    }

    // The colour buffer resource's pixels, read back by a transfer.
    Bytes pixels() {
        std::memset(frame.bytes.data(), 0xEE, frame.bytes.size());
        VirtioGpuBox box{0, 0, 0, kSize, kSize, 1};
        EXPECT_EQ(m.lib.stream_renderer_transfer_read_iov(kColorBuffer, 1, 0, 0, 0, &box, 0,
                                                          nullptr, 0),
                  0);
        return frame.bytes;
    }
    static Bytes solid(uint8_t red, uint8_t green) {
        Bytes out;
        for (uint32_t i = 0; i < kSize * kSize; ++i) out.insert(out.end(), {red, green, red, 255});
        return out;
    }

    MonitorHarness m;
    bool started = false;
    GuestMemory frame{kSize * kSize * 4, {7}};
};

// The first guest's objects: a context, a window surface showing the colour buffer.
struct Scene {
    uint32_t context = 0;
    uint32_t surface = 0;
};

Scene makeScene(GlesGuestConnection& c) {
    const EGLint attribs[] = {EGL_RED_SIZE,  8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                              EGL_ALPHA_SIZE, 8, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    c.rc.rcChooseConfig(attribs, sizeof(attribs), sizeof(attribs), 4, 1);
    std::vector<std::vector<uint8_t>> outputs;
    std::vector<int32_t> r = c.exchange(&outputs);
    Scene scene;
    if (r.size() != 1 || r[0] < 1 || outputs.empty()) return scene;
    uint32_t config = 0;
    std::memcpy(&config, outputs[0].data(), 4);
    c.rc.rcCreateContext(config, 0, 3);
    c.rc.rcCreateWindowSurface(config, kSize, kSize);
    r = c.exchange();
    if (r.size() != 2) return scene;
    scene.context = static_cast<uint32_t>(r[0]);
    scene.surface = static_cast<uint32_t>(r[1]);
    c.rc.rcSetWindowColorBuffer(scene.surface, kColorBuffer);
    c.exchange();
    return scene;
}

// Clears the scene's surface to (red, green, red, 1) and flushes it into the colour buffer;
// "" or what failed. Nothing stays current, so that only ownership keeps a stranger out.
std::string draw(GlesGuestConnection& c, const Scene& scene, float red, float green) {
    c.rc.rcMakeCurrent(scene.context, scene.surface, scene.surface);
    std::vector<int32_t> r = c.exchange();
    if (r.size() != 1 || r[0] != 1) return "rcMakeCurrent failed " + c.error;
    const uint32_t glError = c.glesU32([&](Gles2GuestPackets& g) {
        g.begin(2189).u32(0).u32(0).u32(kSize).u32(kSize).end();  // glViewport
        g.begin(2064).f32(red).f32(green).f32(red).f32(1).end();  // glClearColor
        g.begin(2063).u32(GL_COLOR_BUFFER_BIT).end();             // glClear
        g.begin(2108).end();                                      // glGetError
    });
    if (glError != GL_NO_ERROR) return "the clear failed with " + std::to_string(glError);
    c.rc.rcFlushWindowColorBuffer(scene.surface);
    c.rc.rcMakeCurrent(0, 0, 0);
    r = c.exchange();
    if (r.size() != 2 || r[0] != 0 || r[1] != 1) return "the flush failed " + c.error;
    return c.error;
}

TEST_F(GuestIsolation, ASecondConnectionCannotReachTheFirstsContextSurfaceOrColorBuffer) {
    for (uint32_t context : {1u, 2u, 3u}) {
        ASSERT_EQ(m.lib.stream_renderer_context_create(context, 5, "isolation", 0), 0);
    }
    VirtioGpuResourceCreateArgs args{};
    args.handle = kColorBuffer;
    args.target = 2;
    args.format = 67;  // RGBA8
    args.bind = 0x2;   // a render target: a colour buffer
    args.width = kSize;
    args.height = kSize;
    args.depth = 1;
    args.array_size = 1;
    ASSERT_EQ(m.lib.stream_renderer_resource_create(&args, frame.iovecs.data(), frame.count()), 0);
    m.lib.stream_renderer_ctx_attach_resource(1, kColorBuffer);

    // The first guest's process id comes from its process pipe: the pipe's context id.
    PipeGuestStream processPipe(m.lib, 3, 300);
    const char kProcessPipe[] = "pipe:GLProcessPipe";
    ASSERT_TRUE(processPipe.write(kProcessPipe, sizeof(kProcessPipe)));
    const uint32_t ask = 0;
    ASSERT_TRUE(processPipe.write(&ask, sizeof(ask)));
    const Bytes idBytes = processPipe.read(8);
    ASSERT_EQ(idBytes.size(), 8u) << processPipe.error;
    uint64_t firstProcess = 0;
    std::memcpy(&firstProcess, idBytes.data(), 8);
    EXPECT_EQ(firstProcess, 3u);

    PipeGuestStream firstStream(m.lib, 1, 100);
    GlesGuestConnection first(firstStream, "pipe:opengles");
    first.rc.rcSetPuid(firstProcess);
    const Scene scene = makeScene(first);
    ASSERT_TRUE(scene.context && scene.surface) << first.error;
    ASSERT_EQ(draw(first, scene, 0.f, 1.f), "");
    ASSERT_EQ(pixels(), solid(0, 255));

    PipeGuestStream secondStream(m.lib, 2, 200);
    GlesGuestConnection second(secondStream, "pipe:opengles");
    struct Phase {
        const char* name;
        uint64_t puid;  // told before the phase; 0: none
    };
    // Without a process id, then with one of its own, then claiming the first's (refused: a
    // connection's process id is set once).
    const Phase phases[] = {{"no process id", 0}, {"a process of its own", 9},
                            {"the first's process id claimed", firstProcess}};
    float shade = 1.f;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        if (phase.puid) second.rc.rcSetPuid(phase.puid);
        second.rc.rcMakeCurrent(scene.context, scene.surface, scene.surface);
        second.rc.rcFlushWindowColorBuffer(scene.surface);
        second.rc.rcSetWindowColorBuffer(scene.surface, kColorBuffer);
        for (int i = 0; i < 3; ++i) second.rc.rcCloseColorBuffer(kColorBuffer);
        second.rc.rcDestroyWindowSurface(scene.surface);
        second.rc.rcDestroyContext(scene.context);
        second.rc.rcMakeCurrent(0, 0, 0);  // answered after the destroys
        const std::vector<int32_t> r = second.exchange();
        ASSERT_EQ(r.size(), 3u) << second.error;
        EXPECT_EQ(r[0], 0);   // not bound
        EXPECT_EQ(r[1], -1);  // not flushed
        EXPECT_EQ(r[2], 1);

        // The first draws on, into the colour buffer the second could not close.
        shade = shade == 1.f ? 0.f : 1.f;
        ASSERT_EQ(draw(first, scene, shade, 1.f), "");
        EXPECT_EQ(pixels(), solid(static_cast<uint8_t>(shade * 255), 255));
    }

    first.rc.rcDestroyWindowSurface(scene.surface);
    first.rc.rcDestroyContext(scene.context);
    first.exchange();
    for (uint32_t resource : {100u, 200u, 300u, kColorBuffer}) {
        m.lib.stream_renderer_resource_unref(resource);
    }
    for (uint32_t context : {1u, 2u, 3u}) m.lib.stream_renderer_context_destroy(context);
}

}  // namespace
