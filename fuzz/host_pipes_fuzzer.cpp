// The host pipe framework on fuzzed bytes. The first byte picks the road:
//   0: connect strings: sends of {buffer count (low 2 bits), per buffer a length byte and its
//      bytes} fed to a new guest pipe until it has connected or the input ends;
//   1: the service list: a pre-load section, then a post-load section;
//   2: pipe records, one after the other;
//   3: pipe records in the older layout.
// The real "opengles", "GLProcessPipe" and "refcount" services are registered, the first over
// real render channels and render threads with the decoder fakes. Corrupt records must fail the
// load cleanly: no crash, no hang, no allocation for bytes that never arrived.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/MemStream.h"
#include "fuzz/FuzzRenderServices.h"
#include "fuzz/FuzzSupport.h"
#include "host-common/PipeSnapshot.h"
#include "host-common/TavoroPipe.h"
#include "stream-servers/CindraPipe.h"
#include "stream-servers/GLProcessPipe.h"
#include "stream-servers/RefcountPipe.h"
#include "tests/support/FakePipeRenderer.h"
#include "tests/support/TestPipeMonitor.h"

namespace {

constexpr int kMaxRecords = 8;

struct Fixture {
    Fixture() {
        nimbrel::fuzz::renderServices();
        tavoro::opengl::registerGraphicsPipeServices();
        tavoro::emulation::registerRefcountPipeService();
        tavoro::opengl::setPipeRecvMode(0);
        hwPipe = monitor.newHwPipe();
    }
    nimbrel::testing::TestPipeMonitor monitor;
    nimbrel::testing::TestHwPipe* hwPipe;
};

Fixture& fixture() {
    static auto* instance = new Fixture();
    return *instance;
}

void connect(const uint8_t* data, size_t size, void* hwPipe) {
    tavoro::TavoroPipe* pipe = tavoro::openPipeFromGuest(hwPipe);
    tavoro::TavoroPipe* const connector = pipe;
    size_t at = 0;
    while (at < size && pipe == connector) {
        const int count = data[at++] & 3;
        std::vector<tavoro::TavoroPipeBuffer> buffers;
        for (int i = 0; i < count && at < size; ++i) {
            const size_t asked = data[at++];
            const size_t length = std::min(asked, size - at);
            buffers.push_back({const_cast<uint8_t*>(data + at), length});
            at += length;
        }
        const int result = pipe->handleGuestSend(buffers.data(), int(buffers.size()), &pipe);
        if (result < -4 || result > 128) {
            std::fprintf(stderr, "host_pipes_fuzzer: connector returned %d\n", result);
            std::abort();
        }
    }
    tavoro::closePipeFromGuest(pipe, 0);
}

void loadRecords(tavoro::base::MemStream* stream, void* hwPipe, bool oldLayout) {
    std::vector<tavoro::TavoroPipe*> loaded;
    for (int i = 0; i < kMaxRecords && stream->unreadBytes() > 0; ++i) {
        char forceClose = 0;
        uint64_t value = 0;
        unsigned char b1 = 0, b2 = 0;
        tavoro::TavoroPipe* pipe =
            oldLayout ? tavoro::loadPipeForGuestOldLayout(stream, hwPipe, &value, &b1, &b2,
                                                          &forceClose)
                      : tavoro::loadPipeForGuest(stream, hwPipe, &forceClose);
        if (pipe) loaded.push_back(pipe);
    }
    for (tavoro::TavoroPipe* pipe : loaded) {
        tavoro::closePipeFromGuest(pipe, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Fixture& f = fixture();
    nimbrel::fuzz::forgetRenderControlCalls();
    {
        nimbrel::testing::FakePipeRenderer renderer;
        tavoro::base::MemStream stream = nimbrel::fuzz::memStreamOf(data + 1, size - 1);
        switch (data[0] & 3) {
            case 0:
                connect(data + 1, size - 1, f.hwPipe);
                break;
            case 1:
                tavoro::pipeServicesPreLoad(&stream);
                tavoro::pipeServicesPostLoad(&stream);
                break;
            default:
                loadRecords(&stream, f.hwPipe, (data[0] & 3) == 3);
                break;
        }
    }
    tavoro::pipeWaker().withPendingLocked(
        [](std::vector<tavoro::PipeWakeCommand>& pending) { pending.clear(); });
    tavoro::opengl::drainGLProcessIds([](uint64_t) {});
    {
        std::lock_guard<std::mutex> guard(f.hwPipe->lock);
        f.hwPipe->recorded.clear();
    }
    return 0;
}
