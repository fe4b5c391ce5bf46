// Data-buffer resources and the DMA commands as a virtual machine monitor reaches them: the
// backend library loaded with dlopen and driven through its exports only, on headless Mesa. Every
// case runs in a process of its own (the DMA callbacks are process-wide).

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stream-servers/decoders/ChecksumCalculator.h"
#include "tests/support/MonitorHarness.h"
#include "tests/support/OwnProcess.h"
#include "tools/demo/GuestScene.h"

namespace {

using nimbrel::demo::GlesGuestConnection;
using nimbrel::demo::GuestMemory;
using nimbrel::demo::PipeGuestStream;
using nimbrel::testing::Gles2GuestPackets;
using nimbrel::testing::MonitorHarness;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFlags = STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL;
constexpr uint32_t kR8 = 64;
constexpr uint32_t kBufferBind = 0x400000;

Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 37 + seed + (i >> 7));
    return out;
}

int createResource(MonitorHarness& m, uint32_t handle, uint32_t format, uint32_t bind,
                   uint32_t width, uint32_t height, GuestMemory* memory) {
    return m.createResource(handle, format, bind, width, height,
                            memory ? memory->iovecs.data() : nullptr, memory ? memory->count() : 0);
}

class MonitorBuffersTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m.start(kFlags), 0);
        started = true;
    }
    void TearDown() override {
        if (started) m.lib.stream_renderer_teardown();
    }

    MonitorHarness m;
    bool started = false;
};

TEST_F(MonitorBuffersTest, ADataBufferResourceKeepsItsBytes) {
    constexpr uint32_t kWidth = 100;
    GuestMemory memory(kWidth, {1, 37, 64});
    ASSERT_EQ(createResource(m, 7, kR8, kBufferBind, kWidth, 1, &memory), 0);
    VirtioGpuBox whole{0, 0, 0, kWidth, 1, 1};

    const Bytes written = pattern(kWidth, 3);
    memory.bytes = written;
    ASSERT_EQ(m.lib.stream_renderer_transfer_write_iov(7, 0, 0, 0, 0, &whole, 0, nullptr, 0), 0);
    std::fill(memory.bytes.begin(), memory.bytes.end(), 0);
    ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(7, 0, 0, 0, 0, &whole, 0, nullptr, 0), 0);
    EXPECT_EQ(memory.bytes, written);

    // A sub-box written from other guest memory for this one call, split elsewhere; the bytes
    // around it stay.
    GuestMemory other(kWidth, {11, 12, 90});
    const Bytes otherBytes = pattern(kWidth, 200);
    std::copy(otherBytes.begin(), otherBytes.end(), other.bytes.begin());  // keeps the iovecs
    VirtioGpuBox middle{10, 0, 0, 30, 1, 1};
    ASSERT_EQ(m.lib.stream_renderer_transfer_write_iov(7, 0, 0, 0, 0, &middle, 0,
                                                       other.iovecs.data(), other.count()),
              0);
    Bytes expected = written;
    std::copy_n(other.bytes.begin() + 10, 30, expected.begin() + 10);

    // Read back into fresh guest memory, whole and as a sub-box.
    GuestMemory back(kWidth, {50});
    ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(7, 0, 0, 0, 0, &whole, 0,
                                                      back.iovecs.data(), back.count()),
              0);
    EXPECT_EQ(back.bytes, expected);
    GuestMemory part(kWidth, {5, 95});
    VirtioGpuBox tail{60, 0, 0, 40, 1, 1};
    ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(7, 0, 0, 0, 0, &tail, 0,
                                                      part.iovecs.data(), part.count()),
              0);
    EXPECT_EQ(Bytes(part.bytes.begin() + 60, part.bytes.end()),
              Bytes(expected.begin() + 60, expected.end()));
    EXPECT_EQ(Bytes(part.bytes.begin(), part.bytes.begin() + 60), Bytes(60, 0));
    m.lib.stream_renderer_resource_unref(7);
}

TEST_F(MonitorBuffersTest, ADataBufferTheHostCannotHoldIsRefused) {
    // About 2^64 bytes.
    EXPECT_EQ(createResource(m, 8, kR8, kBufferBind, 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr), 22);
    // The id stays free, and a buffer of a sane size is made under it.
    GuestMemory memory(64, {});
    EXPECT_EQ(createResource(m, 8, kR8, kBufferBind, 64, 1, &memory), 0);
    m.lib.stream_renderer_resource_unref(8);
}

// ---- DMA: guest physical memory the monitor maps for the library.

// Two pieces of "guest physical memory": the region callback knows where each ends.
struct GuestRegion {
    uint64_t physical;
    Bytes bytes;
};
GuestRegion gRam{0x40000000, Bytes(4096)};
// A short region with bytes of the monitor's own right behind its end.
GuestRegion gShort{0x50000000, Bytes(64, 0xCD)};
constexpr uint64_t kShortRegionBytes = 20;

void* hostAddress(uint64_t physical) {
    if (physical >= gRam.physical && physical < gRam.physical + gRam.bytes.size()) {
        return gRam.bytes.data() + (physical - gRam.physical);
    }
    if (physical >= gShort.physical && physical < gShort.physical + kShortRegionBytes) {
        return gShort.bytes.data() + (physical - gShort.physical);
    }
    return nullptr;
}
void* hostRegion(uint64_t physical, uint64_t* size) {
    void* host = hostAddress(physical);
    if (!host) return nullptr;
    *size = physical >= gShort.physical ? gShort.physical + kShortRegionBytes - physical
                                        : gRam.physical + gRam.bytes.size() - physical;
    return host;
}

using AddressSetter = void (*)(void* (*)(uint64_t));
using RegionSetter = void (*)(void* (*)(uint64_t, uint64_t*));

// The DMA setters, found in the loaded library by their (C++) names.
template <class T>
T librarySymbol(const char* name) {
    void* handle = dlopen(NIMBREL_BACKEND_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    void* symbol = handle ? dlsym(handle, name) : nullptr;
    if (handle) dlclose(handle);
    return reinterpret_cast<T>(symbol);
}
constexpr char kAddressSetter[] = "_ZN6cindra28set_cindra_dma_get_host_addrEPFPvmE";
constexpr char kRegionSetter[] = "_ZN6cindra30set_cindra_dma_get_host_regionEPFPvmPmE";

// A guest connection over a pipe resource with a GLES 3 context current on a 4x4 window surface
// that shows colour buffer resource 21.
class MonitorDmaTest : public MonitorBuffersTest {
protected:
    static constexpr uint32_t kColorBuffer = 21;
    static constexpr uint32_t kSide = 4;

    void SetUp() override {
        MonitorBuffersTest::SetUp();
        ASSERT_EQ(m.lib.stream_renderer_context_create(1, 3, "dma", 0), 0);
        ASSERT_EQ(createResource(m, kColorBuffer, 67, 0x2, kSide, kSide, &frame), 0);
        stream = std::make_unique<PipeGuestStream>(m.lib, 1, 20);
        c = std::make_unique<GlesGuestConnection>(*stream, "pipe:opengles");
        const EGLint attribs[] = {EGL_RED_SIZE,  8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                                  EGL_ALPHA_SIZE, 8, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
        c->rc.rcChooseConfig(attribs, sizeof(attribs), sizeof(attribs), 4, 1);
        std::vector<std::vector<uint8_t>> outputs;
        std::vector<int32_t> r = c->exchange(&outputs);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_GE(r[0], 1);
        uint32_t config = 0;
        std::memcpy(&config, outputs[0].data(), 4);
        c->rc.rcCreateContext(config, 0, 3);
        c->rc.rcCreateWindowSurface(config, kSide, kSide);
        r = c->exchange();
        ASSERT_EQ(r.size(), 2u);
        ASSERT_NE(r[0], 0);
        ASSERT_NE(r[1], 0);
        c->rc.rcSetWindowColorBuffer(static_cast<uint32_t>(r[1]), kColorBuffer);
        c->rc.rcMakeCurrent(static_cast<uint32_t>(r[0]), static_cast<uint32_t>(r[1]),
                            static_cast<uint32_t>(r[1]));
        r = c->exchange();
        ASSERT_EQ(r.back(), 1);
        ASSERT_EQ(c->error, "");
    }
    void TearDown() override {
        c.reset();
        stream.reset();
        MonitorBuffersTest::TearDown();
    }

    int32_t rcResult() {
        const std::vector<int32_t> r = c->exchange();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? -100 : r[0];
    }
    // A GL buffer bound to GL_ARRAY_BUFFER holding `data`.
    void arrayBuffer(const Bytes& data) {
        const uint32_t name = c->glesU32(
            [](Gles2GuestPackets& g) { g.begin(2097).u32(1).out(4).end(); });  // glGenBuffers
        ASSERT_NE(name, 0u);
        const uint32_t error = c->glesU32([&](Gles2GuestPackets& g) {
            g.begin(2051).u32(GL_ARRAY_BUFFER).u32(name).end();  // glBindBuffer
            g.begin(2060).u32(GL_ARRAY_BUFFER).u32(uint32_t(data.size()));
            g.in(data.data(), uint32_t(data.size())).u32(GL_DYNAMIC_DRAW).end();  // glBufferData
            g.begin(2108).end();                                                  // glGetError
        });
        ASSERT_EQ(error, uint32_t(GL_NO_ERROR));
    }
    // glMapBufferRangeDMA, which has no reply; the glGetError after it makes it done.
    uint32_t mapDma(uint32_t offset, uint32_t length, uint32_t access, uint64_t physical) {
        return c->glesU32([&](Gles2GuestPackets& g) {
            g.begin(2459).u32(GL_ARRAY_BUFFER).u32(offset).u32(length).u32(access);
            g.u64(physical).end();
            g.begin(2108).end();
        });
    }
    // glUnmapBufferDMA; its one-byte result.
    uint8_t unmapDma(uint32_t offset, uint32_t length, uint32_t access, uint64_t physical) {
        c->gles([&](Gles2GuestPackets& g) {
            g.begin(2460).u32(GL_ARRAY_BUFFER).u32(offset).u32(length).u32(access);
            g.u64(physical).out(1).end();
        });
        c->exchange();
        const size_t sumBytes = c->rc.receiveChecksum.checksumByteSize();
        const Bytes reply = stream->read(1 + sumBytes);
        EXPECT_EQ(reply.size(), 1 + sumBytes) << stream->error;
        if (reply.size() != 1 + sumBytes) return 0xFF;
        EXPECT_TRUE(validateChecksumForPacket(&c->rc.receiveChecksum, reply.data(), 1,
                                              reply.data() + 1, sumBytes));
        return reply[0];
    }

    GuestMemory frame{kSide * kSide * 4, {7}};
    std::unique_ptr<PipeGuestStream> stream;
    std::unique_ptr<GlesGuestConnection> c;
};

TEST_F(MonitorDmaTest, WithTheRegionCallbackTheDmaCommandsMoveBytes) {
    auto setAddress = librarySymbol<AddressSetter>(kAddressSetter);
    auto setRegion = librarySymbol<RegionSetter>(kRegionSetter);
    ASSERT_NE(setAddress, nullptr);
    ASSERT_NE(setRegion, nullptr);
    setAddress(&hostAddress);
    setRegion(&hostRegion);

    // renderControl: the colour buffer updated from guest memory, then read into other memory.
    constexpr uint32_t kBytes = kSide * kSide * 4;
    const Bytes pixels = pattern(kBytes, 9);
    std::copy(pixels.begin(), pixels.end(), gRam.bytes.begin());
    c->rc.rcUpdateColorBufferDMA(kColorBuffer, 0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE,
                                 gRam.physical, kBytes);
    ASSERT_EQ(rcResult(), 0);
    c->rc.rcReadColorBufferDMA(kColorBuffer, 1, 1, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE,
                               gRam.physical + 1024, 16);
    ASSERT_EQ(rcResult(), 0);
    for (uint32_t row = 0; row < 2; ++row) {
        const auto at = pixels.begin() + ((row + 1) * kSide + 1) * 4;
        EXPECT_EQ(Bytes(gRam.bytes.begin() + 1024 + row * 8, gRam.bytes.begin() + 1032 + row * 8),
                  Bytes(at, at + 8))
            << row;
    }
    // The update reached the colour buffer resource itself.
    VirtioGpuBox box{0, 0, 0, kSide, kSide, 1};
    ASSERT_EQ(m.lib.stream_renderer_transfer_read_iov(kColorBuffer, 1, 0, 0, 0, &box, 0, nullptr,
                                                      0),
              0);
    EXPECT_EQ(frame.bytes, pixels);

    // GLES: a mapped range copied out to guest memory, a written range copied back in.
    const Bytes data = pattern(64, 77);
    arrayBuffer(data);
    ASSERT_EQ(mapDma(8, 32, GL_MAP_READ_BIT, gRam.physical + 2048), uint32_t(GL_NO_ERROR));
    EXPECT_EQ(Bytes(gRam.bytes.begin() + 2048, gRam.bytes.begin() + 2080),
              Bytes(data.begin() + 8, data.begin() + 40));
    const Bytes update = pattern(16, 150);
    std::copy(update.begin(), update.end(), gRam.bytes.begin() + 3072);
    EXPECT_EQ(unmapDma(4, 16, GL_MAP_WRITE_BIT, gRam.physical + 3072), GL_TRUE);
    ASSERT_EQ(mapDma(0, 64, GL_MAP_READ_BIT, gRam.physical + 3584), uint32_t(GL_NO_ERROR));
    Bytes expected = data;
    std::copy(update.begin(), update.end(), expected.begin() + 4);
    EXPECT_EQ(Bytes(gRam.bytes.begin() + 3584, gRam.bytes.begin() + 3648), expected);

    // A map longer than the region behind its address fills the region and no byte past it.
    ASSERT_EQ(mapDma(0, 64, GL_MAP_READ_BIT, gShort.physical), uint32_t(GL_NO_ERROR));
    Bytes shortExpected(64, 0xCD);
    std::copy_n(expected.begin(), kShortRegionBytes, shortExpected.begin());
    EXPECT_EQ(gShort.bytes, shortExpected);
    EXPECT_EQ(c->error, "");
}

TEST_F(MonitorDmaTest, WithOnlyTheAddressCallbackTheDmaCommandsAreRefusedWithOneLine) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        auto setAddress = librarySymbol<AddressSetter>(kAddressSetter);
        ASSERT_NE(setAddress, nullptr);
        setAddress(&hostAddress);

        constexpr uint32_t kBytes = kSide * kSide * 4;
        const Bytes before = pattern(kBytes, 1);
        VirtioGpuBox box{0, 0, 0, kSide, kSide, 1};
        frame.bytes = before;
        ASSERT_EQ(
            m.lib.stream_renderer_transfer_write_iov(kColorBuffer, 1, 0, 0, 0, &box, 0, nullptr, 0),
            0);
        const Bytes data = pattern(64, 77);
        arrayBuffer(data);

        std::fill(gRam.bytes.begin(), gRam.bytes.end(), 0x11);
        testing::internal::CaptureStderr();
        c->rc.rcUpdateColorBufferDMA(kColorBuffer, 0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE,
                                     gRam.physical, kBytes);
        const int32_t update = rcResult();
        c->rc.rcReadColorBufferDMA(kColorBuffer, 0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE,
                                   gRam.physical, kBytes);
        const int32_t read = rcResult();
        const uint32_t mapError = mapDma(0, 64, GL_MAP_READ_BIT, gRam.physical);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(update, -1);
        EXPECT_EQ(read, -1);
        EXPECT_EQ(mapError, uint32_t(GL_NO_ERROR));
        EXPECT_EQ(gRam.bytes, Bytes(4096, 0x11));  // nothing was read into guest memory

        // One line, however many commands were refused, names what the monitor did not set.
        const std::string missing = "set_cindra_dma_get_host_region";
        const size_t first = log.find(missing);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(missing, first + 1), std::string::npos) << log;

        // The colour buffer kept its pixels.
        std::fill(frame.bytes.begin(), frame.bytes.end(), 0);
        ASSERT_EQ(
            m.lib.stream_renderer_transfer_read_iov(kColorBuffer, 1, 0, 0, 0, &box, 0, nullptr, 0),
            0);
        EXPECT_EQ(frame.bytes, before);
        EXPECT_EQ(c->error, "");
    });
}

}  // namespace
