// Saving textures into a snapshot against reading the same images back directly, side by side
// in each run: 16 textures of 1024x1024 RGBA8 (64 MiB) saved through their snapshot records
// (read-back framebuffer, level entries and parameters, written to a stream that keeps nothing)
// against one glReadPixels per texture through a framebuffer into a buffer made once.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/Stream.h"
#include "bench/Gles2BenchScene.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

using nimbrel::bench::Clock;
using nimbrel::bench::nsSince;
// 16 textures of 1024 x 1024 x 4 bytes make 67,108,864 bytes, the 64 MiB in the benchmark's name,
// so a change to either constant makes that name wrong.
constexpr int kTextures = 16;
constexpr int kSide = 1024;

// Counts what is written and keeps none of it, as a monitor streaming to a file would.
class CountingStream : public tavoro::base::Stream {
public:
    ssize_t read(void*, size_t) override { return 0; }
    // Reports the full size as written, so a caller that checks the result sees neither a short
    // write nor an error.
    ssize_t write(const void*, size_t size) override {
        written += size;
        return static_cast<ssize_t>(size);
    }
    size_t written = 0;
};

struct SnapshotScene : nimbrel::bench::Gles2BenchContext {
    GLuint textures[kTextures] = {};
    // Serves first as the upload source and later as the target of the direct read-back, so the
    // timed loop allocates nothing for it.
    std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t{kSide} * kSide * 4);
    bool ok = false;

    SnapshotScene() {
        if (!create()) return;
        gles2::glGenTextures(kTextures, textures);
        for (int i = 0; i < kTextures; ++i) {
            // The sum wraps at 256, which shifts the pattern by one byte per texture: byte 255 is
            // 255 in texture 0 and 2 in texture 3.
            for (size_t j = 0; j < pixels.size(); ++j) pixels[j] = static_cast<uint8_t>(i + j);
            gles2::glBindTexture(GL_TEXTURE_2D, textures[i]);
            gles2::glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSide, kSide, 0, GL_RGBA,
                                GL_UNSIGNED_BYTE, pixels.data());
        }
        // GL keeps an error until it is queried, so one check here covers the whole upload loop.
        ok = gles2::glGetError() == GL_NO_ERROR;
    }
    SaveableTexture* saveable(int i) {
        auto* record = static_cast<TextureData*>(
            group->getObjectData(NamedObjectType::TEXTURE, textures[i]));
        return record ? record->getSaveableTextureRef().get() : nullptr;
    }
};

SnapshotScene& scene() {
    // Built on the first call and kept, so repeated runs of the benchmark reuse the uploaded
    // textures.
    static SnapshotScene s;
    return s;
}

void BM_SaveTextures64MiBVsReadPixels(benchmark::State& state) {
    SnapshotScene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    GLuint fbo = 0;
    D::glGenFramebuffers(1, &fbo);
    double saveNs = 0, readNs = 0;
    size_t written = 0;
    for (auto _ : state) {
        const Clock::time_point saveStart = Clock::now();
        // A fresh stream each iteration keeps the count to one save instead of a running total.
        CountingStream stream;
        SaveableTexture::preSave();
        for (int i = 0; i < kTextures; ++i) s.saveable(i)->onSave(&stream);
        SaveableTexture::postSave();
        // Waits for GL work the save left pending, so it is charged to the save and not to the
        // read-back timed next.
        D::glFinish();
        saveNs += nsSince(saveStart);
        written = stream.written;

        const Clock::time_point readStart = Clock::now();
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        for (int i = 0; i < kTextures; ++i) {
            // The D calls go to the underlying driver, which does not know the translator's
            // texture names, hence the lookup of the global name.
            D::glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                      s.group->getGlobalName(NamedObjectType::TEXTURE,
                                                             s.textures[i]),
                                      0);
            D::glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, s.pixels.data());
        }
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        D::glFinish();
        readNs += nsSince(readStart);
        benchmark::DoNotOptimize(s.pixels.data());
    }
    D::glDeleteFramebuffers(1, &fbo);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["save_ms"] = saveNs / iterations / 1e6;
    state.counters["readpixels_ms"] = readNs / iterations / 1e6;
    // Above 1 the save is slower: 30 ms against 20 ms gives 1.5.
    state.counters["ratio"] = readNs > 0 ? saveNs / readNs : 0;
    state.counters["saved_MiB"] = static_cast<double>(written) / (1 << 20);
}
BENCHMARK(BM_SaveTextures64MiBVsReadPixels)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
