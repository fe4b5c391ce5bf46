// A guest's GL frame end to end, against the same frame drawn directly on the host driver in the
// same process, side by side in every iteration.
//
// Through the exports: the backend library loaded with dlopen and started as a monitor starts
// it; a virtio-gpu context whose PIPE resource carries a guest's "opengles" stream (renderControl
// and GLES 2 packets, the stream checksum on) into a window surface that shows a COLOR_BUFFER
// resource. The PIPE resource's bytes go through the "opengles" host pipe into a render channel
// and are decoded on its render thread, as a monitor's guest's are.
// Each frame is a clear, `draws` times a glUniform4f with a new value and a
// one-triangle glDrawArrays, and rcFlushWindowColorBuffer, whose reply the guest waits for. The
// triangle covers most of the viewport, or (the small row) a few pixels, so that rasterisation
// hides none of the calls' decoding and the flush.
//
// Directly: the same program, vertices, uniform values and draws on a Mesa GLES context into a
// framebuffer of the same size and depth and stencil as the guest's surface, blitted into a texture per frame (the copy a flush makes into the
// colour buffer), and flushed. That context lives on a host thread of its own (the exports run
// GL work on the calling thread too); each side is timed around its own work only.
//
// Each side runs a batch of frames and ends with a read of its last frame (a transfer out of the
// colour buffer resource; glReadPixels of the texture); the last frames are compared byte for
// byte. Figures: frames/s of each side and their ratio (the target is at least 0.95).
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/HostJobThread.h"
#include "bench/HostQuad.h"
#include "bench/StartedBackendLibrary.h"
#include "tests/support/EglTestHarness.h"
#include "tools/demo/BackendLibrary.h"
#include "tools/demo/GuestScene.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbrel::demo::BackendLibrary;
using nimbrel::demo::GlesGuestConnection;
using nimbrel::demo::GuestMemory;
using nimbrel::demo::PipeGuestStream;
using nimbrel::testing::Gles2GuestPackets;

constexpr int kFramesPerBatch = 20;
// Draws a guest's stream buffer holds before it is handed over: 48 bytes a draw, 8 KiB.
constexpr int kDrawsPerHandOver = 170;
constexpr double kTargetRatio = 0.95;

constexpr char kVertexShader[] =
    "attribute vec2 position;\n"
    "void main() { gl_Position = vec4(position, 0.0, 1.0); }\n";
constexpr char kFragmentShader[] =
    "precision mediump float;\n"
    "uniform vec4 color;\n"
    "void main() { gl_FragColor = color; }\n";
using Triangle = std::array<float, 6>;
// One triangle over most of the viewport and no corner.
constexpr Triangle kLargeTriangle = {-0.9f, -0.9f, 0.9f, -0.9f, 0.0f, 0.9f};
// A few pixels in a 256x256 viewport: rasterising it costs next to nothing, so the calls'
// decoding and the flush are what the frame costs.
constexpr Triangle kSmallTriangle = {-0.02f, -0.02f, 0.02f, -0.02f, 0.0f, 0.02f};

// The colour of draw `i` of frame `frame`: a new value every draw.
void drawColor(int frame, int i, float out[4]) {
    const float t = static_cast<float>(frame * 1009 + i);
    out[0] = std::fmod(t * 0.013f, 1.0f);
    out[1] = std::fmod(t * 0.029f, 1.0f);
    out[2] = std::fmod(t * 0.041f, 1.0f);
    out[3] = 1.0f;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The guest's side: the library started once for the process, a context, the colour buffer
// resource and a connection with its program and vertices set up.
class GuestFrames {
public:
    GuestFrames(int width, int height, const Triangle& triangle)
        : mWidth(width), mHeight(height), mTriangle(triangle) {}
    ~GuestFrames() {
        if (mConnection) {
            mConnection->rc.rcMakeCurrent(0, 0, 0);
            mConnection->rc.rcDestroyWindowSurface(mSurface);
            mConnection->rc.rcDestroyContext(mGlContext);
            mConnection->exchange();
        }
        mConnection.reset();
        mStream.reset();
        if (mLib) {
            mLib->stream_renderer_resource_unref(kPipe);
            mLib->stream_renderer_resource_unref(kFrame);
            mLib->stream_renderer_context_destroy(kContext);
        }
    }

    // "" or what failed.
    std::string setUp(BackendLibrary& lib) {
        mLib = &lib;
        if (lib.stream_renderer_context_create(kContext, 5, "bench", 0) != 0) {
            return "stream_renderer_context_create failed";
        }
        mMemory = std::make_unique<GuestMemory>(size_t(mWidth) * mHeight * 4, std::vector<size_t>{});
        VirtioGpuResourceCreateArgs args{};
        args.handle = kFrame;
        args.target = 2;
        args.format = 67;  // R8G8B8A8
        args.bind = 0x2;
        args.width = static_cast<uint32_t>(mWidth);
        args.height = static_cast<uint32_t>(mHeight);
        args.depth = 1;
        args.array_size = 1;
        if (lib.stream_renderer_resource_create(&args, mMemory->iovecs.data(), mMemory->count()) != 0) {
            return "stream_renderer_resource_create failed";
        }
        lib.stream_renderer_ctx_attach_resource(kContext, kFrame);
        mStream = std::make_unique<PipeGuestStream>(lib, kContext, kPipe);
        mConnection = std::make_unique<GlesGuestConnection>(*mStream, "pipe:opengles");
        GlesGuestConnection& c = *mConnection;

        const EGLint attribs[] = {EGL_RED_SIZE,  8, EGL_GREEN_SIZE,   8, EGL_BLUE_SIZE, 8,
                                  EGL_ALPHA_SIZE, 8, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
        c.rc.rcChooseConfig(attribs, sizeof(attribs), sizeof(attribs), 4, 1);
        std::vector<std::vector<uint8_t>> outputs;
        std::vector<int32_t> r = c.exchange(&outputs);
        if (r.size() != 1 || r[0] < 1 || outputs.empty()) return "rcChooseConfig found none " + c.error;
        uint32_t config = 0;
        std::memcpy(&config, outputs[0].data(), 4);
        c.rc.rcCreateContext(config, 0, 3);
        c.rc.rcCreateWindowSurface(config, static_cast<uint32_t>(mWidth), static_cast<uint32_t>(mHeight));
        r = c.exchange();
        if (r.size() != 2 || r[0] == 0 || r[1] == 0) return "no context or surface";
        mGlContext = static_cast<uint32_t>(r[0]);
        mSurface = static_cast<uint32_t>(r[1]);
        c.rc.rcSetWindowColorBuffer(mSurface, kFrame);
        c.rc.rcMakeCurrent(mGlContext, mSurface, mSurface);
        r = c.exchange();
        if (r.empty() || r.back() != 1) return "rcMakeCurrent failed";

        uint32_t shaders[2];
        const char* sources[2] = {kVertexShader, kFragmentShader};
        for (int i = 0; i < 2; ++i) {
            shaders[i] = c.glesU32([&](Gles2GuestPackets& g) {
                g.begin(2074).u32(i == 0 ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER).end();
            });
            const uint32_t length = static_cast<uint32_t>(std::strlen(sources[i]) + 1);
            const uint32_t compiled = c.glesU32([&](Gles2GuestPackets& g) {
                g.begin(2254).u32(shaders[i]).in(sources[i], length).u32(length).end();
                g.begin(2068).u32(shaders[i]).end();
                g.begin(2115).u32(shaders[i]).u32(GL_COMPILE_STATUS).out(4).end();
            });
            if (compiled != GL_TRUE) return "a shader did not compile";
        }
        const uint32_t program = c.glesU32([](Gles2GuestPackets& g) { g.begin(2073).end(); });
        const uint32_t linked = c.glesU32([&](Gles2GuestPackets& g) {
            for (uint32_t shader : shaders) g.begin(2049).u32(program).u32(shader).end();
            g.begin(2050).u32(program).u32(0).in("position", 9).end();  // glBindAttribLocation
            g.begin(2137).u32(program).end();
            g.begin(2112).u32(program).u32(GL_LINK_STATUS).out(4).end();
        });
        if (linked != GL_TRUE) return "the program did not link";
        mColorLocation = static_cast<int32_t>(c.glesU32([&](Gles2GuestPackets& g) {
            g.begin(2178).u32(program).end();                           // glUseProgram
            g.begin(2124).u32(program).in("color", 6).end();            // glGetUniformLocation
        }));
        const uint32_t buffer = c.glesU32([](Gles2GuestPackets& g) {
            g.begin(2097).u32(1).out(4).end();  // glGenBuffers
        });
        const uint32_t glError = c.glesU32([&](Gles2GuestPackets& g) {
            g.begin(2051).u32(GL_ARRAY_BUFFER).u32(buffer).end();  // glBindBuffer
            g.begin(2060).u32(GL_ARRAY_BUFFER).u32(sizeof(mTriangle));
            g.in(mTriangle.data(), sizeof(mTriangle)).u32(GL_STATIC_DRAW).end();  // glBufferData
            g.begin(2091).u32(0).end();                                   // glEnableVertexAttribArray
            g.begin(2250).u32(0).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(0).u32(0).end();
            g.begin(2189).u32(0).u32(0).u32(mWidth).u32(mHeight).end();  // glViewport
            g.begin(2064).f32(0.1f).f32(0.2f).f32(0.3f).f32(1).end();     // glClearColor
            g.begin(2108).end();                                          // glGetError
        });
        // The surface's depth and stencil, which the host frame's framebuffer gets too: a depth
        // buffer costs rasterisation time on a software host even with its tests off.
        mDepthBits = c.glesU32([](Gles2GuestPackets& g) {
            g.begin(2111).u32(GL_DEPTH_BITS).out(4).end();  // glGetIntegerv
        });
        mStencilBits = c.glesU32([](Gles2GuestPackets& g) {
            g.begin(2111).u32(GL_STENCIL_BITS).out(4).end();
        });
        if (mColorLocation < 0 || buffer == 0 || glError != GL_NO_ERROR) {
            return "the frame's state could not be set up";
        }
        return c.error;
    }

    // Draws frame `frame` and waits for its flush's reply; false on a failure.
    bool frame(int frame, int draws) {
        GlesGuestConnection& c = *mConnection;
        c.gles([&](Gles2GuestPackets& g) { g.begin(2063).u32(GL_COLOR_BUFFER_BIT).end(); });  // glClear
        for (int first = 0; first < draws; first += kDrawsPerHandOver) {
            c.gles([&](Gles2GuestPackets& g) {
                float color[4];
                for (int i = first; i < std::min(draws, first + kDrawsPerHandOver); ++i) {
                    drawColor(frame, i, color);
                    g.begin(2171).u32(static_cast<uint32_t>(mColorLocation));  // glUniform4f
                    g.f32(color[0]).f32(color[1]).f32(color[2]).f32(color[3]).end();
                    g.begin(2088).u32(GL_TRIANGLES).u32(0).u32(3).end();  // glDrawArrays
                }
            });
            // A guest's encoder hands its buffer over as it fills and goes on encoding while the
            // host decodes what it has.
            if (first + kDrawsPerHandOver < draws) c.exchange();
        }
        c.rc.rcFlushWindowColorBuffer(mSurface);
        const std::vector<int32_t> r = c.exchange();
        return r.size() == 1 && r[0] == 0 && c.error.empty();
    }

    uint32_t depthBits() const { return mDepthBits; }
    uint32_t stencilBits() const { return mStencilBits; }

    // The colour buffer's pixels, top row first.
    std::vector<uint8_t> read() {
        VirtioGpuBox box{0, 0, 0, static_cast<uint32_t>(mWidth), static_cast<uint32_t>(mHeight), 1};
        if (mLib->stream_renderer_transfer_read_iov(kFrame, kContext, 0, 0, 0, &box, 0, nullptr, 0) != 0) {
            return {};
        }
        return mMemory->bytes;
    }

private:
    static constexpr uint32_t kContext = 1, kFrame = 2, kPipe = 3;
    const int mWidth, mHeight;
    const Triangle mTriangle;
    BackendLibrary* mLib = nullptr;
    std::unique_ptr<GuestMemory> mMemory;
    std::unique_ptr<PipeGuestStream> mStream;
    std::unique_ptr<GlesGuestConnection> mConnection;
    uint32_t mGlContext = 0, mSurface = 0;
    int32_t mColorLocation = -1;
    uint32_t mDepthBits = 0, mStencilBits = 0;
};

// The host's side, on its own thread: the frame's framebuffer, the texture each frame is blitted
// into, the program and vertices.
class DirectFrames {
public:
    DirectFrames(int width, int height, const Triangle& triangle)
        : mWidth(width), mHeight(height), mTriangle(triangle) {}
    ~DirectFrames() {
        if (!mContext) return;
        mContext->makeCurrent();
        glDeleteFramebuffers(2, mFbos);
        glDeleteRenderbuffers(1, &mRenderbuffer);
        glDeleteRenderbuffers(1, &mDepthStencil);
        glDeleteTextures(1, &mTexture);
        glDeleteBuffers(1, &mBuffer);
        glDeleteProgram(mProgram);
        nimbrel::test::EglTestContext::releaseCurrent();
    }

    // With the depth and stencil sizes of the guest's surface.
    std::string setUp(uint32_t depthBits, uint32_t stencilBits) {
        std::string error;
        mContext = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3, 16, 16,
                                                         &error);
        if (!mContext || !mContext->makeCurrent()) return "no host context: " + error;
        glGenRenderbuffers(1, &mRenderbuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, mRenderbuffer);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, mWidth, mHeight);
        glGenTextures(1, &mTexture);
        glBindTexture(GL_TEXTURE_2D, mTexture);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, mWidth, mHeight);
        glGenFramebuffers(2, mFbos);
        glBindFramebuffer(GL_FRAMEBUFFER, mFbos[1]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mTexture, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, mFbos[0]);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, mRenderbuffer);
        if (depthBits || stencilBits) {
            if (depthBits != 24 || stencilBits != 8) return "a guest surface of another depth";
            glGenRenderbuffers(1, &mDepthStencil);
            glBindRenderbuffer(GL_RENDERBUFFER, mDepthStencil);
            glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, mWidth, mHeight);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                      mDepthStencil);
        }
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return "incomplete";
        mProgram = nimbrel::bench::hostProgram(kVertexShader, kFragmentShader);
        glUseProgram(mProgram);
        mColorLocation = glGetUniformLocation(mProgram, "color");
        glGenBuffers(1, &mBuffer);
        glBindBuffer(GL_ARRAY_BUFFER, mBuffer);
        glBufferData(GL_ARRAY_BUFFER, sizeof(mTriangle), mTriangle.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glViewport(0, 0, mWidth, mHeight);
        glClearColor(0.1f, 0.2f, 0.3f, 1);
        return glGetError() == GL_NO_ERROR && mColorLocation >= 0 ? "" : "host set-up failed";
    }

    void frame(int frame, int draws) {
        glBindFramebuffer(GL_FRAMEBUFFER, mFbos[0]);
        glClear(GL_COLOR_BUFFER_BIT);
        float color[4];
        for (int i = 0; i < draws; ++i) {
            drawColor(frame, i, color);
            glUniform4f(mColorLocation, color[0], color[1], color[2], color[3]);
            glDrawArrays(GL_TRIANGLES, 0, 3);
        }
        // Into the texture, top row first as a colour buffer holds it.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, mFbos[0]);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, mFbos[1]);
        glBlitFramebuffer(0, 0, mWidth, mHeight, 0, mHeight, mWidth, 0, GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
        glFlush();
    }

    // The texture's pixels, in memory order.
    std::vector<uint8_t> read() {
        std::vector<uint8_t> pixels(size_t(mWidth) * mHeight * 4);
        glBindFramebuffer(GL_FRAMEBUFFER, mFbos[1]);
        glReadPixels(0, 0, mWidth, mHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }

private:
    const int mWidth, mHeight;
    const Triangle mTriangle;
    std::unique_ptr<nimbrel::test::EglTestContext> mContext;
    GLuint mRenderbuffer = 0, mDepthStencil = 0, mTexture = 0, mBuffer = 0, mProgram = 0;
    GLuint mFbos[2] = {};
    GLint mColorLocation = -1;
};

// Arguments: width, height, draws per frame, and 1 for the small triangle.
void BM_GuestFrame(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int draws = static_cast<int>(state.range(2));
    const Triangle& triangle = state.range(3) ? kSmallTriangle : kLargeTriangle;
    std::string error;
    BackendLibrary* lib = nimbrel::bench::startedBackendLibrary(&error);
    if (!lib) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto guest = std::make_unique<GuestFrames>(width, height, triangle);
    error = guest->setUp(*lib);
    std::unique_ptr<DirectFrames> direct;
    nimbrel::bench::HostJobThread host(
        [&] {
            direct = std::make_unique<DirectFrames>(width, height, triangle);
            const std::string hostError = direct->setUp(guest->depthBits(), guest->stencilBits());
            if (error.empty()) error = hostError;
            return hostError.empty();
        },
        [&] { direct.reset(); });
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    double guestSeconds = 0, directSeconds = 0;
    int frame = 0;
    bool equal = true;
    for (auto _ : state) {
        const int first = frame;
        auto start = Clock::now();
        for (int i = 0; i < kFramesPerBatch; ++i) {
            if (!guest->frame(first + i, draws)) {
                state.SkipWithError("a guest frame failed");
                return;
            }
        }
        const std::vector<uint8_t> guestPixels = guest->read();
        guestSeconds += secondsSince(start);

        std::vector<uint8_t> directPixels;
        host.run([&] {
            const auto hostStart = Clock::now();
            for (int i = 0; i < kFramesPerBatch; ++i) direct->frame(first + i, draws);
            directPixels = direct->read();
            directSeconds += secondsSince(hostStart);
        });
        frame += kFramesPerBatch;
        equal = equal && guestPixels == directPixels;
    }
    guest.reset();
    const double frames = static_cast<double>(state.iterations()) * kFramesPerBatch;
    state.counters["frames_per_s"] = frames / guestSeconds;
    state.counters["direct_frames_per_s"] = frames / directSeconds;
    state.counters["ratio_to_direct"] = directSeconds / guestSeconds;
    state.counters["target_ratio"] = kTargetRatio;
    state.counters["frames_equal"] = equal ? 1 : 0;
    if (!equal) state.SkipWithError("the last frames differ");
}
BENCHMARK(BM_GuestFrame)
    ->ArgNames({"width", "height", "draws", "small"})
    ->Args({256, 256, 200, 0})
    ->Args({256, 256, 1000, 0})
    ->Args({1280, 720, 200, 0})
    ->Args({256, 256, 1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
