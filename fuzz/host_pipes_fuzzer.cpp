// The host pipe framework on fuzzed bytes. The first byte picks the road (4 when its low three
// bits are 4, else its low two bits):
//   0: connect strings: sends of {buffer count (low 2 bits), per buffer a length byte and its
//      bytes} fed to a new guest pipe until it has connected or the input ends;
//   1: the service list: a pre-load section, then a post-load section;
//   2: pipe records, one after the other;
//   3: pipe records in the older layout;
//   4: traffic through a connected service (the rest of the input picks the service and what
//      the guest sends and how it receives), checked against what the service gives back:
//      "opengles" the fake decoder's reply to each packet, byte for byte whatever the guest's
//      buffers; "GLProcessPipe" its process id once per send, the same id every time and no
//      other live pipe's; "refcount" the bytes a send takes, and the handle it kept released
//      once when the pipe closes.
// The real "opengles", "GLProcessPipe" and "refcount" services are registered, the first over
// real render channels and render threads with the decoder fakes. Corrupt records must fail the
// load cleanly: no crash, no hang, no allocation for bytes that never arrived.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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
#include "tests/support/FakeRenderNeighbours.h"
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
        otherHwPipe = monitor.newHwPipe();
    }
    nimbrel::testing::TestPipeMonitor monitor;
    nimbrel::testing::TestHwPipe* hwPipe;
    nimbrel::testing::TestHwPipe* otherHwPipe;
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

[[noreturn]] void serviceFault(const char* service, const char* what, long got, long expected) {
    std::fprintf(stderr, "host_pipes_fuzzer: \"%s\" %s: %ld, expected %ld\n", service, what, got,
                 expected);
    std::abort();
}

// A pipe the guest opened and connected to `service`.
tavoro::TavoroPipe* connectTo(void* hwPipe, const char* service) {
    tavoro::TavoroPipe* pipe = tavoro::openPipeFromGuest(hwPipe);
    std::string name = std::string("pipe:") + service;
    std::vector<uint8_t> bytes(name.begin(), name.end());
    bytes.push_back(0);
    tavoro::TavoroPipeBuffer buffer{bytes.data(), bytes.size()};
    const int sent = pipe->handleGuestSend(&buffer, 1, &pipe);
    if (sent != int(bytes.size())) serviceFault(service, "connect", sent, long(bytes.size()));
    return pipe;
}

// `bytes` as up to three guest buffers, split where the input says.
std::vector<tavoro::TavoroPipeBuffer> split(FuzzedDataProvider& in, std::vector<uint8_t>& bytes) {
    std::vector<tavoro::TavoroPipeBuffer> buffers;
    size_t at = 0;
    const int parts = in.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < parts; ++i) {
        const size_t n = i + 1 == parts ? bytes.size() - at
                                        : in.ConsumeIntegralInRange<size_t>(0, bytes.size() - at);
        buffers.push_back({bytes.data() + at, n});
        at += n;
    }
    return buffers;
}

void graphicsTraffic(FuzzedDataProvider& in, void* hwPipe) {
    constexpr uint32_t kOpcode = 2048;  // the fake GLES 2 decoder's first opcode
    tavoro::TavoroPipe* pipe = connectTo(hwPipe, "opengles");
    std::vector<uint8_t> handshake(4, 0);
    tavoro::TavoroPipeBuffer buffer{handshake.data(), handshake.size()};
    if (const int n = pipe->handleGuestSend(&buffer, 1, &pipe); n != 4) {
        serviceFault("opengles", "handshake", n, 4);
    }
    for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
        const uint32_t replySize = in.ConsumeIntegralInRange<uint32_t>(0, 300);
        std::vector<char> packet = nimbrel::testing::makePacket(kOpcode, 16, replySize);
        std::vector<uint8_t> bytes(packet.begin(), packet.end());
        std::vector<tavoro::TavoroPipeBuffer> parts = split(in, bytes);
        int sent = tavoro::kPipeErrorAgain;
        for (int i = 0; i < 1000 && sent == tavoro::kPipeErrorAgain; ++i) {
            sent = pipe->handleGuestSend(parts.data(), int(parts.size()), &pipe);
            if (sent == tavoro::kPipeErrorAgain) std::this_thread::yield();
        }
        if (sent != 16) serviceFault("opengles", "send", sent, 16);
        // The reply, into guest buffers of the sizes the input picks; it comes from the render
        // thread, so a receive may find nothing yet.
        std::vector<char> got;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() < replySize) {
            std::vector<uint8_t> room(in.ConsumeIntegralInRange<size_t>(1, 400));
            std::vector<tavoro::TavoroPipeBuffer> into = split(in, room);
            const int n = pipe->handleGuestRecv(into.data(), int(into.size()));
            if (n == tavoro::kPipeErrorAgain && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (n <= 0 || got.size() + size_t(n) > replySize) {
                serviceFault("opengles", "receive", n, long(replySize - got.size()));
            }
            got.insert(got.end(), room.begin(), room.begin() + n);
        }
        if (got != nimbrel::testing::expectedReply(kOpcode, replySize)) {
            serviceFault("opengles", "reply bytes differ, reply size", long(replySize), 0);
        }
    }
    tavoro::closePipeFromGuest(pipe, 0);
}

uint64_t processId(tavoro::TavoroPipe* pipe) {
    std::vector<uint8_t> one(1, 1);
    tavoro::TavoroPipeBuffer send{one.data(), one.size()};
    if (const int n = pipe->handleGuestSend(&send, 1, &pipe); n != 1) {
        serviceFault("GLProcessPipe", "send", n, 1);
    }
    uint64_t id = 0;
    tavoro::TavoroPipeBuffer out{reinterpret_cast<uint8_t*>(&id), sizeof(id)};
    if (const int n = pipe->handleGuestRecv(&out, 1); n != 8) {
        serviceFault("GLProcessPipe", "receive", n, 8);
    }
    return id;
}

void processTraffic(FuzzedDataProvider& in, void* hwPipe, void* otherHwPipe) {
    tavoro::TavoroPipe* pipe = connectTo(hwPipe, "GLProcessPipe");
    tavoro::TavoroPipe* other = connectTo(otherHwPipe, "GLProcessPipe");
    const uint64_t id = processId(pipe);
    if (id == 0 || id == processId(other)) serviceFault("GLProcessPipe", "ids", long(id), 0);
    bool sent = false;
    for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
        if (in.ConsumeBool()) {
            std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 40));
            std::vector<tavoro::TavoroPipeBuffer> parts = split(in, bytes);
            const int n = pipe->handleGuestSend(parts.data(), int(parts.size()), &pipe);
            if (n != int(parts[0].size)) serviceFault("GLProcessPipe", "send", n, long(parts[0].size));
            sent = true;
            continue;
        }
        uint8_t room[16];
        std::memset(room, 0xee, sizeof(room));
        const size_t size = in.ConsumeIntegralInRange<size_t>(0, 12);
        tavoro::TavoroPipeBuffer out{room, size};
        const int n = pipe->handleGuestRecv(&out, 1);
        for (size_t i = size; i < sizeof(room); ++i) {
            if (room[i] != 0xee) serviceFault("GLProcessPipe", "wrote past the buffer at", long(i), 0);
        }
        if (!sent) {
            if (n != 0 && n != tavoro::kPipeErrorIo) serviceFault("GLProcessPipe", "idle receive", n, 0);
        } else if (size < 8) {
            if (n != tavoro::kPipeErrorIo) serviceFault("GLProcessPipe", "short receive", n, tavoro::kPipeErrorIo);
        } else {
            uint64_t got = 0;
            std::memcpy(&got, room, sizeof(got));
            if (n != 8 || got != id) serviceFault("GLProcessPipe", "id", long(got), long(id));
            sent = false;
        }
    }
    bool listed = false;
    tavoro::opengl::forEachGLProcessId([&](uint64_t live) { listed = listed || live == id; });
    if (!listed) serviceFault("GLProcessPipe", "live id missing", long(id), long(id));
    tavoro::closePipeFromGuest(pipe, 0);
    tavoro::closePipeFromGuest(other, 0);
    tavoro::opengl::forEachGLProcessId([&](uint64_t live) {
        if (live == id) serviceFault("GLProcessPipe", "closed id still live", long(id), 0);
    });
}

std::vector<uint32_t> sReleased;

void refcountTraffic(FuzzedDataProvider& in, void* hwPipe) {
    sReleased.clear();
    tavoro::emulation::setRefcountLastRefCallback([](uint32_t handle) { sReleased.push_back(handle); });
    tavoro::TavoroPipe* pipe = connectTo(hwPipe, "refcount");
    uint32_t handle = 0;
    for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 9));
        std::vector<tavoro::TavoroPipeBuffer> parts = split(in, bytes);
        // Whole buffers are taken while they fit in four bytes; four taken set the handle.
        size_t taken = 0;
        for (const tavoro::TavoroPipeBuffer& b : parts) {
            if (b.size > 4 - taken) break;
            taken += b.size;
        }
        const int n = pipe->handleGuestSend(parts.data(), int(parts.size()), &pipe);
        if (n != int(taken)) serviceFault("refcount", "send", n, long(taken));
        if (taken == 4) std::memcpy(&handle, bytes.data(), 4);
        if (const int r = pipe->handleGuestRecv(nullptr, 0); r != tavoro::kPipeErrorIo) {
            serviceFault("refcount", "receive", r, tavoro::kPipeErrorIo);
        }
    }
    tavoro::closePipeFromGuest(pipe, 0);
    tavoro::emulation::setRefcountLastRefCallback(nullptr);
    if (sReleased != std::vector<uint32_t>{handle}) {
        serviceFault("refcount", "released handles", long(sReleased.size()), 1);
    }
}

void serviceTraffic(const uint8_t* data, size_t size, Fixture& f) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: graphicsTraffic(in, f.hwPipe); break;
        case 1: processTraffic(in, f.hwPipe, f.otherHwPipe); break;
        default: refcountTraffic(in, f.hwPipe); break;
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
        switch ((data[0] & 7) == 4 ? 4 : data[0] & 3) {
            case 4:
                serviceTraffic(data + 1, size - 1, f);
                break;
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
