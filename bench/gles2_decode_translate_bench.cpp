// glUniform4f packets decoded by the GLES 2/3 decoder object and run through the translator,
// against the same calls made directly on the host in the same run; and a burst of reply-less
// packets, which must commit no reply (no round trip). The packets come as a guest sends them:
// each carries the v1 checksum the guest negotiated, and the render thread's read buffer copies
// them from the channel's block before the decoder takes them there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/Gles2BenchScene.h"
#include "stream-servers/ReadBuffer.h"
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
constexpr uint32_t kChecksumBytes = 8;
constexpr uint32_t kUniform4fBytes = 8 + 4 + 4 * 4 + kChecksumBytes;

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

// kBatch glUniform4f packets, each with another value (the host skips an unchanged one), and
// each closed by the v1 checksum that `guest` (the guest side's counters) gives it.
void uniformPackets(std::vector<unsigned char>& bytes, ChecksumCalculator& guest, GLint location,
                    float base) {
    bytes.resize(static_cast<size_t>(kBatch) * kUniform4fBytes);
    constexpr uint32_t kBody = kUniform4fBytes - kChecksumBytes;
    for (int i = 0; i < kBatch; ++i) {
        unsigned char* p = bytes.data() + static_cast<size_t>(i) * kUniform4fBytes;
        const uint32_t header[2] = {kUniform4fOpcode, kUniform4fBytes};
        const float values[4] = {base + static_cast<float>(i), 0.f, 0.f, 1.f};
        std::memcpy(p, header, 8);
        std::memcpy(p + 8, &location, 4);
        std::memcpy(p + 12, values, 16);
        writeChecksumForPacket(&guest, p, kBody, p + kBody, kChecksumBytes);
    }
}

// The render thread's side of a channel for one guest send: the read buffer copies the send's
// bytes out of the channel's block, as it does for a run too short to be lent in place.
class ChannelSendStream : public nimbrel::testing::MemoryIOStream {
public:
    void offer(const std::vector<unsigned char>& send) {
        m_send = &send;
        m_offset = 0;
    }
    const unsigned char* readRaw(void* buffer, size_t* length) override {
        const size_t n = std::min(*length, m_send->size() - m_offset);
        std::memcpy(buffer, m_send->data() + m_offset, n);
        m_offset += n;
        *length = n;
        return n ? static_cast<const unsigned char*>(buffer) : nullptr;
    }

private:
    const std::vector<unsigned char>* m_send = nullptr;
    size_t m_offset = 0;
};

void BM_Uniform4fDecodeTranslateVsDirect(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no headless GLES scene");
        return;
    }
    // The guest and the host agree on checksum v1, as a guest does at connection time.
    ChecksumCalculator guest;
    ChecksumCalculator checksum;
    guest.setVersion(1);
    checksum.setVersion(1);
    // Two bases alternated, so no value repeats across iterations; the checksums follow the
    // counters, so every send is encoded anew, off the clock, as the guest does.
    std::vector<unsigned char> batch;
    ChannelSendStream stream;
    ReadBuffer readBuffer(64 * 1024);
    double decodedNs = 0;
    double directNs = 0;
    uint64_t consumed = 0;
    int which = 0;
    for (auto _ : state) {
        const float base = which ? 1000.f : 0.f;
        uniformPackets(batch, guest, s.location, base);
        stream.offer(batch);
        auto start = Clock::now();
        readBuffer.fillFrom(&stream, batch.size());
        const size_t n = s.decoder.decode(readBuffer.buf(), readBuffer.validData(), &stream, &checksum);
        readBuffer.consume(n);
        decodedNs += nsSince(start);
        consumed += n;
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) D::glUniform4f(s.location, base + static_cast<float>(i), 0.f, 0.f, 1.f);
        directNs += nsSince(start);
        which ^= 1;
    }
    const double count = static_cast<double>(state.iterations()) * kBatch;
    if (consumed != static_cast<uint64_t>(state.iterations()) * batch.size() || checksum.streamBroken()) {
        state.SkipWithError("the decoder stopped short of a batch or refused a checksum");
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
