// Texture calls through the GLES 2/3 translator against the same calls made directly through
// the host function table on the same context, side by side in each run: a unit switch and a
// bind per draw, and a 256x256 RGBA sub-image upload with changing contents.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/Gles2BenchScene.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

using nimbrel::bench::Clock;
using nimbrel::bench::nsSince;
constexpr int kTextures = 4;
constexpr int kSide = 256;

// Guest textures of 256x256 RGBA, and host textures of the same for the direct calls.
struct TextureScene : nimbrel::bench::Gles2BenchContext {
    GLuint guest[kTextures] = {};
    GLuint host[kTextures] = {};
    bool ok = false;

    TextureScene() {
        if (!create()) return;
        gles2::glGenTextures(kTextures, guest);
        D::glGenTextures(kTextures, host);
        for (int i = 0; i < kTextures; ++i) {
            gles2::glBindTexture(GL_TEXTURE_2D, guest[i]);
            gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSide, kSide, 0, GL_RGBA,
                                GL_UNSIGNED_BYTE, nullptr);
            D::glBindTexture(GL_TEXTURE_2D, host[i]);
            D::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSide, kSide, 0, GL_RGBA,
                            GL_UNSIGNED_BYTE, nullptr);
        }
        ok = gles2::glGetError() == GL_NO_ERROR;
    }
};

TextureScene& scene() {
    static TextureScene s;
    return s;
}

void report(benchmark::State& state, double translatorNs, double directNs, double calls) {
    state.counters["translator_ns_per_call"] = translatorNs / calls;
    state.counters["direct_ns_per_call"] = directNs / calls;
    state.counters["added_ns_per_call"] = (translatorNs - directNs) / calls;
    state.counters["ratio"] = directNs > 0 ? translatorNs / directNs : 0;
}

// glActiveTexture + glBindTexture, as a draw that samples two units does per unit.
void BM_ActiveAndBindTextureTranslatorVsDirect(benchmark::State& state) {
    TextureScene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    constexpr int kBatch = 512;
    double translatorNs = 0;
    double directNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            gles2::glActiveTexture(GL_TEXTURE0 + (i & 1));
            gles2::glBindTexture(GL_TEXTURE_2D, s.guest[i % kTextures]);
        }
        translatorNs += nsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            D::glActiveTexture(GL_TEXTURE0 + (i & 1));
            D::glBindTexture(GL_TEXTURE_2D, s.host[i % kTextures]);
        }
        directNs += nsSince(start);
    }
    report(state, translatorNs, directNs, static_cast<double>(state.iterations()) * kBatch);
}
BENCHMARK(BM_ActiveAndBindTextureTranslatorVsDirect)->UseRealTime();

// A whole 256x256 RGBA level from client memory, bounded form against the host call.
void BM_TexSubImage256TranslatorVsDirect(benchmark::State& state) {
    TextureScene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    std::vector<uint8_t> pixels(kSide * kSide * 4);
    const auto size = static_cast<GLsizei>(pixels.size());
    gles2::glActiveTexture(GL_TEXTURE0);
    double translatorNs = 0;
    double directNs = 0;
    uint8_t value = 0;
    for (auto _ : state) {
        pixels[0] = ++value;
        gles2::glBindTexture(GL_TEXTURE_2D, s.guest[0]);
        auto start = Clock::now();
        gles2::glTexSubImage2DWithDataSize(GL_TEXTURE_2D, 0, 0, 0, kSide, kSide, GL_RGBA,
                                           GL_UNSIGNED_BYTE, pixels.data(), size);
        D::glFinish();
        translatorNs += nsSince(start);
        pixels[0] = ++value;
        D::glBindTexture(GL_TEXTURE_2D, s.host[0]);
        start = Clock::now();
        D::glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE,
                           pixels.data());
        D::glFinish();
        directNs += nsSince(start);
    }
    report(state, translatorNs, directNs, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TexSubImage256TranslatorVsDirect)->UseRealTime();

}  // namespace
