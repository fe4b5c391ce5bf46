// glUniform4f packets decoded by the GLES 2/3 decoder object and run through the translator,
// against the same calls made directly on the host in the same run; and a burst of reply-less
// packets, which must commit no reply (no round trip).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/Gles2BenchScene.h"
#include "stream-servers/decoders/ChecksumCalculator.h"
#include "stream-servers/gl/GLESv2Decoder.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/MemoryIOStream.h"

namespace gles2 = translator::gles2;
using D = GLDispatch;

namespace {

using nimbrel::bench::Clock;
using nimbrel::bench::nsSince;
constexpr int kBatch = 256;
constexpr uint32_t kUniform4fOpcode = 2171;
constexpr uint32_t kUniform4fBytes = 8 + 4 + 4 * 4;

const char kVertex[] =
    "#version 300 es\nlayout(location = 0) in vec2 pos;\nuniform vec4 u_v;\n"
    "void main() { gl_Position = vec4(pos, 0.0, 1.0) + u_v; }\n";
const char kFragment[] =
    "#version 300 es\nprecision mediump float;\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";

struct Scene : nimbrel::bench::Gles2BenchContext {
    nimbrel::GLESv2Decoder decoder;
    GLint location = -1;
    bool ok = false;

    Scene() {
        if (!create()) return;
        gles2_dispatch_init(s_gles2);
        decoder.initGL(&nimbrel::gles2DispatchGetProc, nullptr);
        const GLuint program = useProgram(kVertex, kFragment);
        location = gles2::glGetUniformLocation(program, "u_v");
        ok = location >= 0 && gles2::glGetError() == GL_NO_ERROR;
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

// kBatch glUniform4f packets, each with another value (the host skips an unchanged one).
std::vector<unsigned char> uniformPackets(GLint location, float base) {
    std::vector<unsigned char> bytes(static_cast<size_t>(kBatch) * kUniform4fBytes);
    for (int i = 0; i < kBatch; ++i) {
        unsigned char* p = bytes.data() + static_cast<size_t>(i) * kUniform4fBytes;
        const uint32_t header[2] = {kUniform4fOpcode, kUniform4fBytes};
        const float values[4] = {base + static_cast<float>(i), 0.f, 0.f, 1.f};
        std::memcpy(p, header, 8);
        std::memcpy(p + 8, &location, 4);
        std::memcpy(p + 12, values, 16);
    }
    return bytes;
}

void BM_Uniform4fDecodeTranslateVsDirect(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    // Two batches with disjoint values, alternated, so no value repeats across iterations.
    std::vector<unsigned char> batches[2] = {uniformPackets(s.location, 0.f),
                                             uniformPackets(s.location, 1000.f)};
    ChecksumCalculator checksum;
    nimbrel::testing::MemoryIOStream stream;
    double decodedNs = 0;
    double directNs = 0;
    uint64_t consumed = 0;
    int which = 0;
    for (auto _ : state) {
        std::vector<unsigned char>& batch = batches[which];
        auto start = Clock::now();
        consumed += s.decoder.decode(batch.data(), batch.size(), &stream, &checksum);
        decodedNs += nsSince(start);
        const float base = which ? 1000.f : 0.f;
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) D::glUniform4f(s.location, base + static_cast<float>(i), 0.f, 0.f, 1.f);
        directNs += nsSince(start);
        which ^= 1;
    }
    const double count = static_cast<double>(state.iterations()) * kBatch;
    if (consumed != static_cast<uint64_t>(state.iterations()) * batches[0].size()) {
        state.SkipWithError("the decoder stopped short of a batch");
    }
    state.counters["decode_translate_ns_per_call"] = decodedNs / count;
    state.counters["direct_ns_per_call"] = directNs / count;
    state.counters["added_ns_per_call"] = (decodedNs - directNs) / count;
    state.counters["limit_added_ns"] = 30;
    // Reply-less packets commit nothing: no round trip is waited for.
    state.counters["replies_committed"] = static_cast<double>(stream.written.size());
}
BENCHMARK(BM_Uniform4fDecodeTranslateVsDirect)->UseRealTime();

}  // namespace
