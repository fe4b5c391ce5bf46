// The GL frame path on headless Mesa at 1080p, each figure against the same GL work made
// directly on the host driver, side by side in every iteration:
// - the display's post of a colour buffer into a 1080p and a 540p viewport of its surface
//   (drawn, swapped and finished) against a host draw of a texture of the same pixels into a
//   viewport of the same size, a swap and a finish; into 540p also against the host halving
//   the texture first in linear light as the display's resizer does;
// - the compositor's composition of 1 and 4 full-size layers into a target colour buffer
//   (finished) against the same textured, blended quads drawn on the host into a texture;
// - the readback worker's doNextReadback + getPixels of a 1080p buffer against a host read of
//   a texture into a pixel-pack buffer, mapped and copied out.
// The host work runs on a thread of its own whose context stays current, the subject on the
// benchmark thread as the post and readback workers run it; each side is timed around its own
// work only.
#include <benchmark/benchmark.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bench/HeadlessEmulationGl.h"
#include "bench/HostJobThread.h"
#include "bench/HostQuad.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/CompositorGl.h"
#include "stream-servers/gl/DisplayGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/ReadbackWorkerGl.h"
#include "tests/support/EglTestHarness.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimbrel::bench::HostQuad;
using nimbrel::bench::hostProgram;
using nimbrel::ColorBufferGl;
using nimbrel::ComposeLayerInfo;
using nimbrel::kBlendModeNone;
using nimbrel::kBlendModePremultiplied;
using nimbrel::kComposeModeDevice;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// A host thread with a GLES 3 context of its own current for its whole life.
std::unique_ptr<nimbrel::bench::HostJobThread> hostThread() {
    auto context = std::make_shared<std::unique_ptr<nimbrel::test::EglTestContext>>();
    return std::make_unique<nimbrel::bench::HostJobThread>(
        [context] {
            *context = nimbrel::test::EglTestContext::create(nimbrel::test::GlContextKind::Gles3,
                                                             kWidth, kHeight);
            return *context && (*context)->makeCurrent();
        },
        [context] {
            nimbrel::test::EglTestContext::releaseCurrent();
            context->reset();
        });
}

// A guest-like frame: every pixel its own colour.
const std::vector<uint8_t>& framePixels() {
    static const std::vector<uint8_t> pixels = [] {
        std::vector<uint8_t> p(kFrameBytes);
        for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7 + i / 4096);
        return p;
    }();
    return pixels;
}

struct Scene {
    std::unique_ptr<nimbrel::EmulationGl> emulation;
    std::unique_ptr<nimbrel::bench::HostJobThread> host;
    bool ok = false;
};

Scene& scene() {
    static Scene* s = [] {
        auto* sc = new Scene();
        sc->emulation = nimbrel::bench::createHeadlessEmulationGl(kWidth, kHeight);
        if (!sc->emulation) return sc;
        sc->host = hostThread();
        sc->ok = sc->emulation && sc->host->ok();
        return sc;
    }();
    return *s;
}

std::unique_ptr<ColorBufferGl> frameBuffer(Scene& sc, uint32_t handle) {
    auto cb = ColorBufferGl::create(sc.emulation->getEGLDisplay(), kWidth, kHeight, GL_RGBA,
                                    FRAMEWORK_FORMAT_GL_COMPATIBLE, handle,
                                    sc.emulation->getColorBufferContextHelper(),
                                    sc.emulation->getTextureDraw(), false, false);
    if (cb && !cb->replaceContents(framePixels().data(), kFrameBytes)) cb.reset();
    return cb;
}

// Finishes the GL work queued on the surface in its own context.
void finishOn(nimbrel::DisplaySurface* surface) {
    auto* gl = static_cast<nimbrel::DisplaySurfaceGl*>(surface->getImpl());
    nimbrel::ScopedContextBind bind(gl->getContextHelper());
    s_gles2.glFinish();
}

// ---- Host GL, called directly on the host thread.

// A linear-filtered RGBA8 texture holding the frame.
GLuint hostFrameTexture() {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 framePixels().data());
    return texture;
}

// The halving downscale the display makes before a post into a viewport of half the frame,
// made directly: a horizontal and a vertical pass of two samples each, averaged in linear
// light, into float textures, the same passes the display's resizer draws.
struct HostHalving {
    struct Pass {
        GLuint program = 0, texture = 0, framebuffer = 0;
        int width = 0, height = 0;
    };
    Pass passes[2];
    GLuint triangle = 0;

    void create() {
        static const char kVertex[] =
            "attribute vec2 position;\nuniform vec2 step;\nvarying vec2 uv0;\n"
            "varying vec2 uv1;\nconst vec2 size = vec2(1920.0, 1080.0);\n"
            "void main() { gl_Position = vec4(position, 0.0, 1.0);\n"
            "  uv0 = (position + 1.0) / 2.0 + 0.5 / size; uv1 = uv0 + step / size; }\n";
        static const char* const kFragments[2] = {
            "precision mediump float;\nvarying vec2 uv0;\nvarying vec2 uv1;\n"
            "uniform sampler2D tex;\n"
            "void main() { vec3 sum = pow(texture2D(tex, uv0).rgb, vec3(2.2)) +\n"
            "  pow(texture2D(tex, uv1).rgb, vec3(2.2));\n"
            "  gl_FragColor = vec4(sum / 2.0, 1.0); }\n",
            "precision mediump float;\nvarying vec2 uv0;\nvarying vec2 uv1;\n"
            "uniform sampler2D tex;\n"
            "void main() { vec3 sum = texture2D(tex, uv0).rgb + texture2D(tex, uv1).rgb;\n"
            "  gl_FragColor = vec4(pow(sum / 2.0, vec3(1.0 / 2.2)), 1.0); }\n"};
        for (int i = 0; i < 2; ++i) {
            Pass& pass = passes[i];
            pass.width = kWidth / 2;
            pass.height = i ? kHeight / 2 : kHeight;
            pass.program = hostProgram(kVertex, kFragments[i]);
            glUseProgram(pass.program);
            glUniform2f(glGetUniformLocation(pass.program, "step"), i ? 0.f : 1.f, i ? 1.f : 0.f);
            glGenTextures(1, &pass.texture);
            glBindTexture(GL_TEXTURE_2D, pass.texture);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, pass.width, pass.height, 0, GL_RGBA,
                         GL_FLOAT, nullptr);
            glGenFramebuffers(1, &pass.framebuffer);
            glBindFramebuffer(GL_FRAMEBUFFER, pass.framebuffer);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                   pass.texture, 0);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        static const GLfloat kTriangle[] = {-1, -1, 3, -1, -1, 3};
        glGenBuffers(1, &triangle);
        glBindBuffer(GL_ARRAY_BUFFER, triangle);
        glBufferData(GL_ARRAY_BUFFER, sizeof(kTriangle), kTriangle, GL_STATIC_DRAW);
    }
    // Halves `texture` and returns the result; the viewport is left to the caller.
    GLuint run(GLuint texture) {
        glBindBuffer(GL_ARRAY_BUFFER, triangle);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        GLuint input = texture;
        for (const Pass& pass : passes) {
            glBindFramebuffer(GL_FRAMEBUFFER, pass.framebuffer);
            glViewport(0, 0, pass.width, pass.height);
            glClear(GL_COLOR_BUFFER_BIT);
            glUseProgram(pass.program);
            glBindTexture(GL_TEXTURE_2D, input);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            input = pass.texture;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return input;
    }
    void destroy() {
        for (Pass& pass : passes) {
            glDeleteFramebuffers(1, &pass.framebuffer);
            glDeleteTextures(1, &pass.texture);
            glDeleteProgram(pass.program);
        }
        glDeleteBuffers(1, &triangle);
    }
};

void report(benchmark::State& state, const char* subject, double subjectNs, double hostNs) {
    const double n = static_cast<double>(state.iterations());
    state.counters[std::string(subject) + "_us"] = subjectNs / n / 1000;
    state.counters["host_us"] = hostNs / n / 1000;
    state.counters[std::string(subject) + "_over_host"] = subjectNs / hostNs;
}

// ---- The display's post.

void BM_Post(benchmark::State& state) {
    Scene& sc = scene();
    if (!sc.ok) {
        state.SkipWithError("no headless GL emulation");
        return;
    }
    const int viewW = static_cast<int>(state.range(0)), viewH = static_cast<int>(state.range(1));
    auto cb = frameBuffer(sc, 1);
    nimbrel::DisplayGl* display = sc.emulation->getDisplay();
    nimbrel::DisplaySurface* surface = sc.emulation->getFakeWindowSurface();
    display->viewport(viewW, viewH);
    nimbrel::DisplayGl::FrameLayer layer;
    layer.colorBuffer = cb.get();
    layer.overlayOptions = nimbrel::DisplayGl::PostWithOverlay{};
    const nimbrel::DisplayGl::PostFrame frame{kWidth, kHeight, {layer}};

    // Into half the frame the display halves the buffer first (in linear light): the host
    // draws the frame directly, and also halves it the same way before drawing.
    const bool halving = viewW * 2 <= kWidth && viewH * 2 <= kHeight;
    GLuint texture = 0;
    HostQuad quad;
    HostHalving halver;
    sc.host->run([&] {
        texture = hostFrameTexture();
        quad.create();
        if (halving) halver.create();
    });
    auto hostPost = [&](bool halve) {
        const auto hostStart = Clock::now();
        const GLuint shown = halve ? halver.run(texture) : texture;
        glViewport(0, 0, viewW, viewH);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        quad.draw(shown, 1.0f);
        eglSwapBuffers(eglGetCurrentDisplay(), eglGetCurrentSurface(EGL_DRAW));
        glFinish();
        return nsSince(hostStart);
    };
    double subjectNs = 0, hostNs = 0, halvingNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        display->post(frame);
        finishOn(surface);
        subjectNs += nsSince(start);

        sc.host->run([&] {
            hostNs += hostPost(false);
            if (halving) halvingNs += hostPost(true);
        });
    }
    report(state, "post", subjectNs, hostNs);
    if (halving) {
        const double n = static_cast<double>(state.iterations());
        state.counters["host_halving_us"] = halvingNs / n / 1000;
        state.counters["post_over_host_halving"] = subjectNs / halvingNs;
    }
    sc.host->run([&] {
        if (halving) halver.destroy();
        quad.destroy();
        glDeleteTextures(1, &texture);
    });
    display->viewport(kWidth, kHeight);
}
BENCHMARK(BM_Post)->Args({kWidth, kHeight})->Args({kWidth / 2, kHeight / 2})
    ->Unit(benchmark::kMicrosecond);

// ---- The compositor.

void BM_Compose(benchmark::State& state) {
    Scene& sc = scene();
    if (!sc.ok) {
        state.SkipWithError("no headless GL emulation");
        return;
    }
    const int layers = static_cast<int>(state.range(0));
    auto target = frameBuffer(sc, 1);
    std::vector<std::unique_ptr<ColorBufferGl>> sources;
    for (int i = 0; i < layers; ++i) sources.push_back(frameBuffer(sc, uint32_t(2 + i)));
    // The first layer opaque, the others blended over it at half strength.
    auto layerInfo = [](int i) {
        ComposeLayerInfo info{};
        info.composeMode = kComposeModeDevice;
        info.displayFrame = {0, 0, kWidth, kHeight};
        info.crop = {0, 0, float(kWidth), float(kHeight)};
        info.blendMode = i == 0 ? kBlendModeNone : kBlendModePremultiplied;
        info.alpha = i == 0 ? 1.0f : 0.5f;
        return info;
    };
    nimbrel::CompositorGl* compositor = sc.emulation->getCompositor();
    nimbrel::DisplaySurface* surface = sc.emulation->getFakeWindowSurface();

    std::vector<GLuint> textures(layers);
    GLuint targetTexture = 0, framebuffer = 0;
    HostQuad quad;
    sc.host->run([&] {
        for (GLuint& t : textures) t = hostFrameTexture();
        glGenTextures(1, &targetTexture);
        glBindTexture(GL_TEXTURE_2D, targetTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                               targetTexture, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        quad.create();
    });
    double subjectNs = 0, hostNs = 0;
    for (auto _ : state) {
        nimbrel::Compositor::CompositionRequest request;
        request.target = target->getBorrowedImageInfo();
        for (int i = 0; i < layers; ++i) {
            request.layers.push_back({sources[i]->getBorrowedImageInfo(), layerInfo(i)});
        }
        auto start = Clock::now();
        compositor->compose(request);
        finishOn(surface);
        subjectNs += nsSince(start);

        sc.host->run([&] {
            const auto hostStart = Clock::now();
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            glViewport(0, 0, kWidth, kHeight);
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
            for (int i = 0; i < layers; ++i) {
                if (i == 0) {
                    glDisable(GL_BLEND);
                } else {
                    glEnable(GL_BLEND);
                }
                quad.draw(textures[i], i == 0 ? 1.0f : 0.5f);
            }
            glDisable(GL_BLEND);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glFinish();
            hostNs += nsSince(hostStart);
        });
    }
    report(state, "compose", subjectNs, hostNs);
    sc.host->run([&] {
        quad.destroy();
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteTextures(1, &targetTexture);
        glDeleteTextures(GLsizei(textures.size()), textures.data());
    });
}
BENCHMARK(BM_Compose)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

// ---- The readback worker (last: its init keeps the worker's context bound on this thread).

void BM_Readback(benchmark::State& state) {
    Scene& sc = scene();
    if (!sc.ok) {
        state.SkipWithError("no headless GL emulation");
        return;
    }
    auto cb = frameBuffer(sc, 1);
    nimbrel::ReadbackWorkerGl* worker = sc.emulation->getReadbackWorker();
    static bool initialised = false;
    if (!initialised) {
        worker->init();
        initialised = true;
    }
    constexpr uint32_t kDisplayId = 0;
    worker->initReadbackForDisplay(kDisplayId, kWidth, kHeight);
    std::vector<uint8_t> subjectOut(kFrameBytes), hostOut(kFrameBytes);

    GLuint texture = 0, framebuffer = 0, packBuffer = 0;
    sc.host->run([&] {
        texture = hostFrameTexture();
        glGenFramebuffers(1, &framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        glGenBuffers(1, &packBuffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(kFrameBytes), nullptr, GL_STREAM_READ);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    });
    double subjectNs = 0, hostNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        worker->doNextReadback(kDisplayId, cb.get(), nullptr, false, false);
        worker->getPixels(kDisplayId, subjectOut.data(), uint32_t(kFrameBytes));
        subjectNs += nsSince(start);
        benchmark::DoNotOptimize(subjectOut.data());

        sc.host->run([&] {
            const auto hostStart = Clock::now();
            glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
            glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0,
                                                  GLsizeiptr(kFrameBytes), GL_MAP_READ_BIT);
            if (mapped) std::memcpy(hostOut.data(), mapped, kFrameBytes);
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            hostNs += nsSince(hostStart);
        });
        benchmark::DoNotOptimize(hostOut.data());
    }
    report(state, "readback", subjectNs, hostNs);
    worker->deinitReadbackForDisplay(kDisplayId);
    sc.host->run([&] {
        glDeleteBuffers(1, &packBuffer);
        glDeleteFramebuffers(1, &framebuffer);
        glDeleteTextures(1, &texture);
    });
}
BENCHMARK(BM_Readback)->Unit(benchmark::kMicrosecond);

}  // namespace
