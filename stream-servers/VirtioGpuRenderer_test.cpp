// The virtio-gpu renderer object through the monitor's exports, over a recording frame buffer,
// scripted host pipes and, for one test, the real host pipe framework.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host-common/TavoroPipe.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"
#include "tests/support/FakeVirtioGpuHost.h"

namespace {

using cindra::PipeVirglRenderer;
using cindra::VirtioGpuLinearCopy;
using cindra::VirtioGpuSyncDirection;
using nimbrel::testing::FakeVirtioGpuHost;
using nimbrel::testing::GuestMemory;
using nimbrel::testing::ScriptedPipe;
using nimbrel::testing::ScriptedPipes;
using namespace std::chrono_literals;

// The target, format and bind numbers are those of the guest's resource request. Here kR8 takes
// one byte per pixel and kRgba four, and the expected sizes in the tests rest on that: a 4x4 kRgba
// image is 64 bytes.
constexpr uint32_t kR8 = 64;
constexpr uint32_t kRgba = 67;
// Bit 22. With target 1 and kR8 it makes the resource a host buffer, unless bit 3 is set too.
constexpr uint32_t kBufferBind = 0x400000;

// Fields that are not set here stay zero through the value initialisation, so a test controls just
// the kind and the size of a resource.
VirtioGpuResourceCreateArgs resourceArgs(uint32_t id, uint32_t target, uint32_t format,
                                         uint32_t bind, uint32_t width, uint32_t height) {
    VirtioGpuResourceCreateArgs args = {};
    args.handle = id;
    args.target = target;
    args.format = format;
    args.bind = bind;
    args.width = width;
    args.height = height;
    args.depth = 1;
    return args;
}

// The third and sixth fields are the z origin and the depth, fixed at 0 and 1, so each box is
// flat. The values are not checked, which lets tests pass boxes that are empty or wrap.
VirtioGpuBox box(uint32_t x, uint32_t y, uint32_t w, uint32_t h) { return {x, y, 0, w, h, 1}; }

// Byte i is seed + 7 * i modulo 256; for seed 1, byte 8 is 57 and byte 37 is 260 - 256 = 4. As 7
// is odd, 256 neighbouring bytes are all different, so a copy shifted by a few bytes or with two
// iovecs swapped fails the comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
    return p;
}

// Without a memory the call passes a null array and a count of 0, which makes the renderer use the
// iovecs attached to the resource. With one, the caller's iovecs serve this transfer alone. The
// box is a by-value parameter, so its address holds for the whole call.
int writeIov(uint32_t id, VirtioGpuBox b, GuestMemory* memory = nullptr) {
    return stream_renderer_transfer_write_iov(id, 0, 0, 0, 0, &b, 0,
                                              memory ? memory->iovs.data() : nullptr,
                                              memory ? memory->count() : 0);
}
int readIov(uint32_t id, VirtioGpuBox b, GuestMemory* memory = nullptr) {
    return stream_renderer_transfer_read_iov(id, 0, 0, 0, 0, &b, 0,
                                             memory ? memory->iovs.data() : nullptr,
                                             memory ? memory->count() : 0);
}

// The renderer and the recording host are both singletons shared by all tests in the process. Each
// test therefore starts serving in SetUp and stops in TearDown: init answers -1 on an object still
// running, and a new init starts from empty tables, which lets the tests reuse ids such as 1 and
// 2.
class VirtioGpuRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set anew for each test because the echo service test swaps these operations for the real
        // framework, and the renderer object outlives that test.
        renderer()->setPipeOps(nimbrel::testing::scriptedPipeOps());
        ASSERT_EQ(0, renderer()->init(this, STREAM_RENDERER_FLAGS_ASYNC_FENCES, nullptr,
                                      nimbrel::testing::fakeVirtioGpuOps(),
                                      nimbrel::testing::fakeReadPixels,
                                      nimbrel::testing::fakeAddressSpaceOps()));
        // Empties the call log, so that a test sees none of the calls made before it began.
        host().takeCalls();
    }
    // Also runs after tests that have stopped the renderer themselves, so a second stop must
    // return quietly.
    void TearDown() override { renderer()->stopServing(); }

    static PipeVirglRenderer* renderer() { return PipeVirglRenderer::get(); }
    static FakeVirtioGpuHost& host() { return FakeVirtioGpuHost::get(); }

    // ASSERT macros return from the function they stand in, which must return void. A failure here
    // ends this helper and marks the test as failed, but the test body continues.
    static void createContext(uint32_t ctxId) {
        ASSERT_EQ(0, stream_renderer_context_create(ctxId, 4, "test", 0));
    }
    // A pipe resource of `size` bytes attached to the context.
    static void createPipeResource(uint32_t ctxId, uint32_t resId, GuestMemory* memory) {
        // Target 0 makes it a pipe, and the size becomes a single row: 16 bytes of memory give a
        // 16x1 resource, so x in a box is a byte offset. The iovecs point into the caller's
        // memory, which has to outlive the transfers.
        auto args = resourceArgs(resId, 0, kR8, 0, static_cast<uint32_t>(memory->bytes.size()), 1);
        ASSERT_EQ(0, stream_renderer_resource_create(&args, memory->iovs.data(), memory->count()));
        stream_renderer_ctx_attach_resource(ctxId, resId);
    }
};

// Uses no fixture, as it needs no serving renderer. GoogleTest runs suites whose names end in
// DeathTest before the others, and so ahead of the tests here that start threads, which do not mix
// well with forking a child process.
TEST(VirtioGpuRendererDeathTest, InitWithoutTheRenderersTablesEndsTheProcess) {
    const auto* ops = nimbrel::testing::fakeVirtioGpuOps();
    const auto* asg = nimbrel::testing::fakeAddressSpaceOps();
    const auto readPixels = nimbrel::testing::fakeReadPixels;
    // Each statement leaves out exactly one table and supplies the other two, so the message
    // identifies the check that fired. The temporary renderer lives in the child process and the
    // shared one is not involved.
    EXPECT_DEATH(PipeVirglRenderer().init(nullptr, 0, nullptr, nullptr, readPixels, asg),
                 "Could not get virtio gpu ops!");
    EXPECT_DEATH(PipeVirglRenderer().init(nullptr, 0, nullptr, ops, nullptr, asg),
                 "Could not get read pixels func!");
    EXPECT_DEATH(PipeVirglRenderer().init(nullptr, 0, nullptr, ops, readPixels, nullptr),
                 "Could not get address space device control ops!");
}

// Each case creates and then unrefs a 100x3 resource and compares the host's log. Kind decides the
// calls: a pipe makes none, a buffer is created with 100 * 3 = 300 bytes, and an image is created,
// marked as guest owned and opened, in that order.
TEST_F(VirtioGpuRendererTest, ResourceKindFollowsTargetFormatAndBind) {
    struct Case {
        uint32_t target, format, bind;
        // The complete expected log in order, so an extra host call fails the case as surely as a
        // missing one. An empty list means that the host must not hear of the resource at all.
        std::vector<std::string> createCalls;
        std::string closeCall;
    };
    // In the createColorBuffer lines the number before the id tells the YUV layouts apart: 1 for
    // format 163 (YV12), 3 for 166 (NV12) and 4 for 314 (P010), while the other formats get 0. All
    // three are created as 0x1908.
    const Case cases[] = {
        // The target is tested first: a pipe, whatever the format.
        {0, kR8, kBufferBind, {}, ""},
        {1, kR8, kBufferBind, {"createBuffer 300 9"}, "closeBuffer 9"},
        // Bind bit 3 with bit 22 is an image.
        {1,
         kR8,
         kBufferBind | 0x8,
         {"createColorBuffer 100x3 0x8229 0 9", "guestOwns 1", "openColorBuffer 9"},
         "closeColorBuffer 9"},
        {1,
         2,
         0,
         {"createColorBuffer 100x3 0x80e1 0 9", "guestOwns 1", "openColorBuffer 9"},
         "closeColorBuffer 9"},
        {1,
         7,
         0,
         {"createColorBuffer 100x3 0x8d62 0 9", "guestOwns 1", "openColorBuffer 9"},
         "closeColorBuffer 9"},
        // Outside the table: RGBA, GL-compatible.
        {1,
         3,
         0,
         {"createColorBuffer 100x3 0x1908 0 9", "guestOwns 1", "openColorBuffer 9"},
         "closeColorBuffer 9"},
        {1,
         163,
         0,
         {"createColorBuffer 100x3 0x1908 1 9", "guestOwns 1", "openColorBuffer 9"},
         "closeColorBuffer 9"},
        {1,
         166,
         0,
         {"createColorBuffer 100x3 0x1908 3 9", "guestOwns 1", "openColorBuffer 9"},
         "closeColorBuffer 9"},
        {1,
         314,
         0,
         {"createColorBuffer 100x3 0x1908 4 9", "guestOwns 1", "openColorBuffer 9"},
         "closeColorBuffer 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target << " format " << c.format
                                        << " bind 0x" << std::hex << c.bind);
        auto args = resourceArgs(9, c.target, c.format, c.bind, 100, 3);
        EXPECT_EQ(0, stream_renderer_resource_create(&args, nullptr, 0));
        EXPECT_EQ(c.createCalls, host().takeCalls());
        // Frees id 9 for the next case; creating an id that is still live would be refused with
        // 22.
        stream_renderer_resource_unref(9);
        const auto closes = host().takeCalls();
        // An empty closeCall stands for no call, not for a call with an empty name, hence the
        // empty vector.
        EXPECT_EQ(c.closeCall.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{c.closeCall},
                  closes);
    }
}

// The stride is the row size rounded up to a multiple of 16. Format 1 at width 3 has 3 * 4 = 12
// bytes and reports 16; format 7 at width 9 has 9 * 2 = 18 and reports 32; kR8 at width 17 reports
// 32 as well.
TEST_F(VirtioGpuRendererTest, ResourceInfoReportsStrideAndFourcc) {
    struct Case {
        uint32_t format, width;
        int result;
        uint32_t stride, fourcc;
    };
    // For the widest case, 0xFFFFFFFF * 4 in 32 bits would be 0xFFFFFFFC, and rounding that up to
    // 16 would wrap to a stride of 0. Creation still succeeds in the refused cases; it is the info
    // query that answers 22.
    const Case cases[] = {
        {1, 3, 0, 16, 0x34325241},
        {kR8, 4, 0, 16, 0x20203852},
        {kR8, 17, 0, 32, 0x20203852},
        {7, 9, 0, 32, 0x36314752},
        {kRgba, 5, 0, 32, 0x34324241},
        {134, 4, 0, 16, 0x34324258},
        // Creatable, but without a fourcc.
        {2, 4, 22, 0, 0},
        {166, 16, 22, 0, 0},
        // A stride past 32 bits is refused, not wrapped.
        {kRgba, 0xFFFFFFFFu, 22, 0, 0},
    };
    // The resources stay alive through the loop, so each case needs an id of its own.
    uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " width " << c.width);
        auto args = resourceArgs(id, 1, c.format, 0, c.width, 2);
        ASSERT_EQ(0, stream_renderer_resource_create(&args, nullptr, 0));
        VirtioGpuResourceInfo info = {};
        EXPECT_EQ(c.result, stream_renderer_resource_get_info(id, &info));
        if (c.result == 0) {
            EXPECT_EQ(c.stride, info.stride);
            EXPECT_EQ(c.fourcc, info.drm_fourcc);
            EXPECT_EQ(id, info.handle);
            EXPECT_EQ(c.width, info.width);
            EXPECT_EQ(2u, info.height);
            EXPECT_EQ(0u, info.tiling);
        }
        ++id;
    }
    VirtioGpuResourceInfo info;
    // An unknown id gives 2, while a null output gives 22. Resource 1 still exists from the loop,
    // so the 22 on the next line can come only from the null pointer.
    EXPECT_EQ(2, stream_renderer_resource_get_info(999, &info));
    EXPECT_EQ(22, stream_renderer_resource_get_info(1, nullptr));
}

// Checks the arithmetic alone, without renderer or host. For plain formats the stretch starts at
// (y * W + x) * bytes per pixel and runs over h - 1 full rows plus the last partial one. The YUV
// formats ignore the box and cover the entire image.
TEST(VirtioGpuTransferStretch, BoxesMapToTheLinearLayout) {
    struct Case {
        const char* what;
        uint32_t format, width, height;
        VirtioGpuBox box;
        uint64_t linearSize;
        // Empty when the box has to be refused; there is no clamping to the part that would fit.
        std::optional<std::pair<uint64_t, uint64_t>> stretch;  // start, length
    };
    const uint32_t kMax = 0xFFFFFFFFu;
    // First case: start (1 * 4 + 1) * 4 = 20, length 1 * 16 + 2 * 4 = 24. YV12 at 20x10 works out
    // as 32 * 10 luma bytes and 2 * 16 * 5 chroma bytes, 480 with padded rows. NV12 at 16x9 is 16
    // * 9 + 16 * 4 = 208, so the odd ninth row adds no chroma row; P010 doubles that to 416. The
    // last two cases pass the largest linear size, so that a plain size comparison cannot be what
    // refuses them.
    const Case cases[] = {
        {"rows 1 and 2 with the bytes between", 1, 4, 4, box(1, 1, 2, 2), 64, {{20, 24}}},
        {"a whole row", kR8, 40, 1, box(8, 0, 12, 1), 40, {{8, 12}}},
        {"YV12 whole image, whatever the box", 163, 20, 10, box(3, 2, 1, 1), 480, {{0, 480}}},
        {"NV12", 166, 16, 9, box(0, 0, 16, 9), 208, {{0, 208}}},
        {"P010", 314, 16, 9, box(0, 0, 16, 9), 416, {{0, 416}}},
        {"x + width past W", 1, 4, 4, box(4, 0, 1, 1), 64, std::nullopt},
        {"x past W", 1, 4, 4, box(5, 0, 1, 1), 64, std::nullopt},
        {"empty", 1, 4, 4, box(0, 0, 1, 0), 64, std::nullopt},
        {"y + height past H", 1, 4, 4, box(0, 3, 1, 2), 64, std::nullopt},
        // In 32 bits x + width wraps to 2 and the length to 52.
        {"32-bit wrap of x + width", kR8, 100, 2, box(50, 0, kMax - 47, 2), 200, std::nullopt},
        {"unknown format", 3, 4, 4, box(0, 0, 1, 1), 64, std::nullopt},
        {"past the linear copy", 1, 4, 4, box(0, 0, 4, 4), 63, std::nullopt},
        {"no linear copy", 1, 4, 4, box(0, 0, 1, 1), 0, std::nullopt},
        {"a length past 64 bits", 94, kMax, kMax, box(0, 0, kMax, kMax), ~uint64_t{0},
         std::nullopt},
        {"a YUV image past 64 bits", 314, kMax, kMax, box(0, 0, 1, 1), ~uint64_t{0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto args = resourceArgs(1, 1, c.format, 0, c.width, c.height);
        const auto stretch = cindra::virtioGpuTransferStretch(args, c.box, c.linearSize);
        // Must be an ASSERT: the block below reads the expected value, which is empty in the
        // refused cases.
        ASSERT_EQ(c.stretch.has_value(), stretch.has_value());
        if (stretch) {
            EXPECT_EQ(c.stretch->first, stretch->start);
            EXPECT_EQ(c.stretch->second, stretch->length);
        }
    }
}

// Runs one 12 byte stretch in both directions and then with too few iovecs. Iovec offsets and
// linear offsets count from the same zero, so byte 8 of the guest memory is byte 8 of the linear
// copy.
TEST(VirtioGpuSyncIov, IovecsCoverConsecutiveStretchesOfTheLinearCopy) {
    const auto args = resourceArgs(1, 1, kR8, 0, 40, 1);
    // The cut at 10 gives two iovecs, bytes 0 to 9 and 10 to 39, and the stretch has to cross from
    // one to the other.
    GuestMemory guest(40, {10});
    guest.fill(pattern(40, 1));
    auto linear = VirtioGpuLinearCopy::create(40);
    ASSERT_TRUE(linear);
    // Bytes 8 to 20: offsets 8 and 9 of the first iovec, 0 to 9 of the second.
    ASSERT_EQ(0, cindra::sync_iov(args, guest.iovs.data(), 2, linear.get(), box(8, 0, 12, 1),
                                  VirtioGpuSyncDirection::ToHost));
    for (size_t i = 0; i < 40; ++i) {
        // The zeros outside the stretch count on create() handing out a zeroed copy. They show
        // that nothing beside the 12 bytes was touched.
        EXPECT_EQ(i >= 8 && i < 20 ? guest.bytes[i] : 0, linear->bytes[i]) << i;
    }
    // Saved first because the next copy overwrites part of guest.bytes. The value 0xEE does not
    // occur in this pattern, so a byte copied by mistake cannot pass for an old one.
    std::vector<uint8_t> before = guest.bytes;
    std::memset(linear->bytes, 0xEE, 40);
    ASSERT_EQ(0, cindra::sync_iov(args, guest.iovs.data(), 2, linear.get(), box(8, 0, 12, 1),
                                  VirtioGpuSyncDirection::ToGuest));
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(i >= 8 && i < 20 ? 0xEE : before[i], guest.bytes[i]) << i;
    }

    // The iovecs end before the stretch: what they cover is copied, then the copy is refused.
    std::memset(linear->bytes, 0, 40);
    guest.fill(pattern(40, 1));
    // With a count of 1 only bytes 0 to 9 are covered, and the stretch needs 8 to 19. Two bytes
    // arrive before the 22, so a caller must not take an error to mean that the destination is
    // unchanged.
    EXPECT_EQ(22, cindra::sync_iov(args, guest.iovs.data(), 1, linear.get(), box(8, 0, 12, 1),
                                   VirtioGpuSyncDirection::ToHost));
    EXPECT_EQ(guest.bytes[8], linear->bytes[8]);
    EXPECT_EQ(guest.bytes[9], linear->bytes[9]);
    EXPECT_EQ(0, linear->bytes[10]);
}

// Follows data from guest iovecs through the linear copy to the host and back for an image, a YUV
// image and a buffer. The read memories are cut at other offsets than the written ones, so
// gathering and scattering must each honour their own iovec lengths.
TEST_F(VirtioGpuRendererTest, ColorBufferAndBufferTransfersMoveWholeObjects) {
    // A 4x4 RGBA image in iovecs cut at odd offsets; a box of one pixel still sends it whole.
    GuestMemory image(64, {5, 33});
    image.fill(pattern(64, 3));
    auto args = resourceArgs(1, 1, kRgba, 0, 4, 4);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, image.iovs.data(), image.count()));
    host().takeCalls();
    ASSERT_EQ(0, writeIov(1, box(0, 0, 4, 4)));
    EXPECT_EQ(std::vector<std::string>{"updateColorBuffer 1 0,0 4x4 0x1908 0x1401 64"},
              host().takeCalls());
    EXPECT_EQ(image.bytes, host().colorBuffers[1].bytes);
    // Reading into the caller's iovecs of a second memory.
    GuestMemory copy(64, {1, 2, 63});
    // The read must fetch from the host object and fill the iovecs passed in, not those attached
    // at creation. Cuts at 1, 2 and 63 leave three iovecs of a single byte and one of 61.
    ASSERT_EQ(0, readIov(1, box(0, 0, 4, 4), &copy));
    EXPECT_EQ(std::vector<std::string>{"readColorBuffer 1 0,0 4x4 0x1908 0x1401 64"},
              host().takeCalls());
    EXPECT_EQ(image.bytes, copy.bytes);

    // NV12 16x9 reads whole in its YUV layout.
    GuestMemory yuv(208, {7});
    yuv.fill(pattern(208, 9));
    args = resourceArgs(2, 1, 166, 0, 16, 9);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, yuv.iovs.data(), yuv.count()));
    // The box is one pixel, yet the read below returns all 208 bytes as they were written: for YUV
    // the box does not narrow the transfer.
    ASSERT_EQ(0, writeIov(2, box(0, 0, 1, 1)));
    host().takeCalls();
    GuestMemory yuvCopy(208, {101});
    ASSERT_EQ(0, readIov(2, box(0, 0, 16, 9), &yuvCopy));
    EXPECT_EQ(std::vector<std::string>{"readColorBufferYUV 2 0,0 16x9 208"}, host().takeCalls());
    EXPECT_EQ(yuv.bytes, yuvCopy.bytes);

    // A buffer of width times height bytes.
    GuestMemory data(300, {17});
    data.fill(pattern(300, 5));
    args = resourceArgs(3, 1, kR8, kBufferBind, 100, 3);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, data.iovs.data(), data.count()));
    host().takeCalls();
    ASSERT_EQ(0, writeIov(3, box(0, 0, 100, 3)));
    EXPECT_EQ(std::vector<std::string>{"updateBuffer 3 0 300"}, host().takeCalls());
    // The cut at 299 leaves a last iovec of one byte, which an error of one in the remaining
    // length would miss.
    GuestMemory dataCopy(300, {299});
    ASSERT_EQ(0, readIov(3, box(0, 0, 100, 3), &dataCopy));
    EXPECT_EQ(data.bytes, dataCopy.bytes);
}

// Every refused transfer must leave three things alone: the host's log, the pipe's send and
// receive counters, and the guest's bytes. Sizes have to be checked before the first side effect
// for this to hold.
TEST_F(VirtioGpuRendererTest, HostileArgumentsAreRefusedBeforeAnyCopy) {
    createContext(1);
    // These 16 bytes back all the linear copies here, while the 16x16 image needs 1024 and the
    // 100x100 buffer 10000.
    GuestMemory small(16);
    small.fill(pattern(16, 1));
    createPipeResource(1, 1, &small);
    // An image and a buffer whose linear copies are smaller than their objects.
    auto args = resourceArgs(2, 1, kRgba, 0, 16, 16);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, small.iovs.data(), small.count()));
    args = resourceArgs(3, 1, kR8, kBufferBind, 100, 100);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, small.iovs.data(), small.count()));
    // An image without guest memory.
    args = resourceArgs(4, 1, kRgba, 0, 4, 4);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, nullptr, 0));
    host().takeCalls();
    const std::vector<uint8_t> guestBefore = small.bytes;

    struct Case {
        const char* what;
        uint32_t id;
        VirtioGpuBox box;
    };
    // For the first pipe case, 8 + 16 = 24 is past the 16 bytes. In the wrapping case 8 +
    // 0xFFFFFFFF is 7 in 32 bits and would seem to fit. Resources 2 and 3 are refused even for
    // tiny boxes, because such a transfer moves the whole object.
    const Case cases[] = {
        {"a pipe stretch past the linear copy", 1, box(8, 0, 16, 1)},
        {"a pipe box past the resource", 1, box(0, 0, 0xFFFFFFF0u, 1)},
        {"a pipe box of a wrapping width", 1, box(8, 0, 0xFFFFFFFFu, 1)},
        {"a whole image larger than its linear copy", 2, box(0, 0, 1, 1)},
        {"a buffer larger than its linear copy", 3, box(0, 0, 2, 1)},
        {"no linear copy", 4, box(0, 0, 1, 1)},
        {"an unknown resource", 77, box(0, 0, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(22, readIov(c.id, c.box));
        EXPECT_EQ(22, writeIov(c.id, c.box));
    }
    EXPECT_EQ(std::vector<std::string>{}, host().takeCalls());
    ScriptedPipe* pipe = ScriptedPipes::get().of(1);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(0, pipe->recvCalls.load());
    EXPECT_EQ(0, pipe->sendCalls.load());
    EXPECT_EQ(guestBefore, small.bytes);

    VirtioGpuBox b = box(0, 0, 1, 1);
    // These vary one argument of a transfer that would otherwise name a valid pipe resource: no
    // box, a negative count, and a count without an array. A null array is accepted only together
    // with a count of 0.
    EXPECT_EQ(22, stream_renderer_transfer_read_iov(1, 0, 0, 0, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(22, stream_renderer_transfer_read_iov(1, 0, 0, 0, 0, &b, 0, small.iovs.data(), -1));
    EXPECT_EQ(22, stream_renderer_transfer_write_iov(1, 0, 0, 0, 0, &b, 0, nullptr, 3));
    // A null address with a length of 16 is refused, although array and count are both well
    // formed.
    VirtioGpuIovec noAddress = {0, 16};
    EXPECT_EQ(22, stream_renderer_transfer_read_iov(1, 0, 0, 0, 0, &b, 0, &noAddress, 1));

    // Refused iovec arrays at creation and attachment.
    args = resourceArgs(5, 1, kRgba, 0, 4, 4);
    EXPECT_EQ(22, stream_renderer_resource_create(&args, nullptr, 2));
    EXPECT_EQ(22, stream_renderer_resource_create(&args, small.iovs.data(), -1));
    // The two lengths add up to 1 in 64 bits, so an unchecked sum would pass for a one byte
    // memory. The sum must be checked before the addresses are used, as 1 is not a readable
    // address.
    VirtioGpuIovec overflowing[2] = {{1, ~uint64_t{0}}, {1, 2}};
    EXPECT_EQ(22, stream_renderer_resource_create(&args, overflowing, 2));
    EXPECT_EQ(22, stream_renderer_resource_attach_iov(2, overflowing, 2));
    EXPECT_EQ(std::vector<std::string>{}, host().takeCalls());
}

TEST_F(VirtioGpuRendererTest, LinearCopiesStartZeroed) {
    // Makes the host's read callbacks leave their buffer as it is, so whatever reaches the guest
    // is what the linear copy held since creation.
    host().readsWriteNothing = true;
    GuestMemory guest(4096, {1001});
    std::memset(guest.bytes.data(), 0xAA, guest.bytes.size());
    auto args = resourceArgs(1, 1, kRgba, 0, 32, 32);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, guest.iovs.data(), guest.count()));
    ASSERT_EQ(0, readIov(1, box(0, 0, 32, 32)));
    // The guest memory was filled with 0xAA, so zeros prove that the transfer took place and
    // carried no leftover heap contents.
    EXPECT_EQ(std::vector<uint8_t>(4096, 0), guest.bytes);
    // The flag sits in the shared host object, and later tests need reads that deliver data.
    host().readsWriteNothing = false;
}

TEST_F(VirtioGpuRendererTest, IdsInUseAreRefusedAndTheLiveEntryStays) {
    GuestMemory image(64);
    image.fill(pattern(64, 2));
    auto args = resourceArgs(5, 1, kRgba, 0, 4, 4);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, image.iovs.data(), image.count()));
    ASSERT_EQ(0, writeIov(5, box(0, 0, 4, 4)));
    host().takeCalls();

    // Differs in kind and size from the live resource, so an overwritten table entry would show in
    // the read that follows.
    auto again = resourceArgs(5, 1, kR8, kBufferBind, 8, 8);
    EXPECT_EQ(22, stream_renderer_resource_create(&again, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{}, host().takeCalls());
    GuestMemory copy(64);
    ASSERT_EQ(0, readIov(5, box(0, 0, 4, 4), &copy));
    EXPECT_EQ(image.bytes, copy.bytes);

    createContext(3);
    ScriptedPipe* pipe = ScriptedPipes::get().of(3);
    // A context id in use is refused with -1, where a resource id in use gives 22. The first
    // context keeps its pipe open until its own destruction.
    EXPECT_EQ(-1, stream_renderer_context_create(3, 5, "other", 0));
    EXPECT_EQ(pipe, ScriptedPipes::get().of(3));
    EXPECT_FALSE(pipe->closed);
    stream_renderer_context_destroy(3);
    EXPECT_TRUE(pipe->closed);
}

// After the second attach the old iovecs must no longer be read: first is all zeros, so the host's
// bytes reveal which memory was used.
TEST_F(VirtioGpuRendererTest, AttachingIovecsReplacesTheOldOnes) {
    GuestMemory first(64);
    GuestMemory second(64, {3});
    second.fill(pattern(64, 4));
    auto args = resourceArgs(1, 1, kRgba, 0, 4, 4);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, first.iovs.data(), first.count()));
    ASSERT_EQ(0, stream_renderer_resource_attach_iov(1, second.iovs.data(), second.count()));
    ASSERT_EQ(0, writeIov(1, box(0, 0, 4, 4)));
    EXPECT_EQ(second.bytes, host().colorBuffers[1].bytes);

    // Both outputs start with values that detach has to overwrite: a live pointer becomes null and
    // -1 becomes the number of iovecs removed. That is 2 here, since second is cut once, and 0
    // when nothing is attached any more.
    VirtioGpuIovec* iov = second.iovs.data();
    int32_t count = -1;
    stream_renderer_resource_detach_iov(1, &iov, &count);
    EXPECT_EQ(2, count);
    EXPECT_EQ(nullptr, iov);
    stream_renderer_resource_detach_iov(1, &iov, &count);
    EXPECT_EQ(0, count);
    // Without iovecs there is no linear copy to transfer through.
    EXPECT_EQ(22, writeIov(1, box(0, 0, 4, 4)));
    // Attaching to an unknown resource gives 2, whereas a transfer on an unknown resource gives
    // 22.
    EXPECT_EQ(2, stream_renderer_resource_attach_iov(99, second.iovs.data(), second.count()));
}

TEST_F(VirtioGpuRendererTest, AttachmentsAndUnrefKeepTheTablesConsistent) {
    createContext(1);
    createContext(2);
    GuestMemory memory(8);
    createPipeResource(1, 7, &memory);
    // Repeats the attachment already made by createPipeResource; a duplicate must leave nothing
    // behind once the resource is gone.
    stream_renderer_ctx_attach_resource(1, 7);
    stream_renderer_ctx_attach_resource(2, 7);
    ScriptedPipe* second = ScriptedPipes::get().of(2);
    second->replies.push_back({4, "ping"});
    // The resource talks to the context it was attached to last.
    EXPECT_EQ(0, readIov(7, box(0, 0, 4, 1)));
    EXPECT_EQ("ping", std::string(memory.bytes.begin(), memory.bytes.begin() + 4));
    // A detach cuts the resource off its pipe; unref forgets it in both contexts.
    stream_renderer_ctx_detach_resource(1, 7);
    EXPECT_EQ(-1, readIov(7, box(0, 0, 4, 1)));
    stream_renderer_resource_unref(7);
    EXPECT_EQ(22, readIov(7, box(0, 0, 4, 1)));
}

TEST_F(VirtioGpuRendererTest, DestroyingAContextCutsItsResourcesOffItsPipe) {
    createContext(1);
    GuestMemory memory(16);
    createPipeResource(1, 1, &memory);
    createPipeResource(1, 2, &memory);
    ScriptedPipe* pipe = ScriptedPipes::get().of(1);
    stream_renderer_context_destroy(1);
    EXPECT_TRUE(pipe->closed);
    // Both resources must lose the pipe, not only the one used last. A real pipe may delete itself
    // when closed, as EchoPipe does, so a stale pointer would be a use after free; callsAfterClose
    // counts such calls.
    EXPECT_EQ(-1, writeIov(1, box(0, 0, 4, 1)));
    EXPECT_EQ(-1, readIov(2, box(0, 0, 4, 1)));
    EXPECT_EQ(0, pipe->callsAfterClose.load());
    // A new context of the same id starts without the old attachments.
    createContext(1);
    EXPECT_EQ(-1, readIov(2, box(0, 0, 4, 1)));
}

// A read of 8 bytes is served by two replies, 3 bytes at once and 5 after about 60 ms. An answer
// of -2 means not yet, so the renderer keeps what it has, waits and asks again until the stretch
// is full.
TEST_F(VirtioGpuRendererTest, PipeReadsGatherPartialRepliesAndWaitBetweenTries) {
    createContext(1);
    GuestMemory memory(16, {5});
    createPipeResource(1, 1, &memory);
    ScriptedPipe* pipe = ScriptedPipes::get().of(1);
    {
        std::lock_guard<std::mutex> l(pipe->lock);
        pipe->replies.push_back({3, "abc"});
    }
    std::thread late([pipe] {
        std::this_thread::sleep_for(60ms);
        std::lock_guard<std::mutex> l(pipe->lock);
        pipe->replies.push_back({5, "defgh"});
    });
    // Covers bytes 4 to 11, so the data also crosses the iovec cut at 5. The four zero bytes
    // expected on either side show that the rest of the memory is untouched.
    EXPECT_EQ(0, readIov(1, box(4, 0, 8, 1)));
    late.join();
    EXPECT_EQ(std::string(4, '\0') + "abcdefgh" + std::string(4, '\0'),
              std::string(memory.bytes.begin(), memory.bytes.end()));
    // 60 ms of -2 answers were waited out, not spun through.
    EXPECT_LT(pipe->recvCalls.load(), 100);

    // Sends that cannot go yet are retried the same way.
    pipe->sendAgainFor = 3;
    memory.fill(pattern(16, 1));
    EXPECT_EQ(0, writeIov(1, box(2, 0, 6, 1)));
    EXPECT_EQ(std::string(memory.bytes.begin() + 2, memory.bytes.begin() + 8), pipe->sent);
    // A pipe error other than -2.
    pipe->replies.push_back({-4, ""});
    EXPECT_EQ(5, readIov(1, box(0, 0, 4, 1)));
}

// A read waits for its reply without a deadline of its own and stalls only its context; it ends
// with 5 once its context is destroyed or the renderer stops serving.
TEST_F(VirtioGpuRendererTest, APipeReadWaitsForItsReplyUntilItsContextEnds) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"context destroyed", [] { stream_renderer_context_destroy(1); }},
        {"renderer stopped", [] { renderer()->stopServing(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Init is refused while the object runs, so it is repeated only if an earlier case has
        // stopped it.
        if (!renderer()->running()) {
            ASSERT_EQ(0, renderer()->init(this, STREAM_RENDERER_FLAGS_ASYNC_FENCES, nullptr,
                                          nimbrel::testing::fakeVirtioGpuOps(),
                                          nimbrel::testing::fakeReadPixels,
                                          nimbrel::testing::fakeAddressSpaceOps()));
        }
        createContext(1);
        createContext(2);
        GuestMemory silent(16);
        GuestMemory busy(16);
        createPipeResource(1, 1, &silent);
        createPipeResource(2, 2, &busy);

        // No export returns -100, so this value means that the read is still waiting.
        std::atomic<int> result{-100};
        std::thread reader([&] { result = readIov(1, box(0, 0, 8, 1)); });
        while (ScriptedPipes::get().of(1)->recvCalls.load() == 0) std::this_thread::sleep_for(1ms);

        // Meanwhile every other export runs.
        ScriptedPipes::get().of(2)->replies.push_back({4, "pong"});
        // Would hang here if the waiting read held a lock shared between contexts. The resource
        // calls after it test the same for the resource tables.
        EXPECT_EQ(0, readIov(2, box(0, 0, 4, 1)));
        auto args = resourceArgs(3, 1, kRgba, 0, 2, 2);
        EXPECT_EQ(0, stream_renderer_resource_create(&args, nullptr, 0));
        stream_renderer_resource_unref(3);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(-100, result.load());

        const auto ending = std::chrono::steady_clock::now();
        // Runs on this thread while the reader waits in its retry loop. The join that follows
        // returns only if the loop notices that its context has ended, and the limit of one second
        // asks it to notice soon.
        c.end();
        reader.join();
        EXPECT_EQ(5, result.load());
        EXPECT_LT(std::chrono::steady_clock::now() - ending, 1s);
        // Frees the ids for the next case; context 1 is gone already. After a stop these exports
        // would be refused, and the next init empties the tables anyway.
        if (renderer()->running()) {
            stream_renderer_context_destroy(2);
            stream_renderer_resource_unref(1);
            stream_renderer_resource_unref(2);
        }
    }
}

TEST_F(VirtioGpuRendererTest, ContextDestructionWaitsForAPipeCallInProgress) {
    createContext(1);
    GuestMemory memory(16);
    createPipeResource(1, 1, &memory);
    ScriptedPipe* pipe = ScriptedPipes::get().of(1);
    // Holds the reader inside the pipe's receive function until release(), unlike the test above,
    // where the pipe answers and the renderer waits between tries.
    pipe->blockRecv = true;
    std::atomic<int> result{-100};
    std::thread reader([&] { result = readIov(1, box(0, 0, 8, 1)); });
    // The destroyer may start only once the reader is inside the pipe, or it could finish first
    // and prove nothing.
    ASSERT_TRUE(pipe->waitInRecv());
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        stream_renderer_context_destroy(1);
        destroyed = true;
    });
    // Gives the destroyer time to go wrong: neither may its call return nor the pipe be closed
    // while the receive is running.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed.load());
    EXPECT_FALSE(pipe->closed.load());
    pipe->release();
    reader.join();
    destroyer.join();
    // Once released, the read must not try again but end with 5, and only then is the pipe closed.
    // That order keeps callsAfterClose at 0.
    EXPECT_EQ(5, result.load());
    EXPECT_TRUE(pipe->closed.load());
    EXPECT_EQ(0, pipe->callsAfterClose.load());
}

TEST_F(VirtioGpuRendererTest, APipeThatReplacesItselfMovesTheWholeContext) {
    createContext(1);
    GuestMemory first(16);
    GuestMemory second(16);
    createPipeResource(1, 1, &first);
    createPipeResource(1, 2, &second);
    ScriptedPipe* connector = ScriptedPipes::get().of(1);
    ScriptedPipe* service = ScriptedPipes::get().make(1);
    // On a send the connector hands back another pipe to take its place. The pipe belongs to the
    // context and not to the resource, so resource 2 must follow although the exchange happened in
    // a write of resource 1.
    connector->replaceWith = service;
    const std::string hello = "hello";
    std::memcpy(first.bytes.data(), hello.data(), hello.size());
    ASSERT_EQ(0, writeIov(1, box(0, 0, 5, 1)));
    EXPECT_EQ("hello", connector->sent);
    // The other resource of the context now talks to the service pipe.
    std::memcpy(second.bytes.data(), "again", 5);
    ASSERT_EQ(0, writeIov(2, box(0, 0, 5, 1)));
    EXPECT_EQ("again", service->sent);
    service->replies.push_back({2, "ok"});
    // Resource 1 has moved too: the reply is queued on the service pipe alone.
    ASSERT_EQ(0, readIov(1, box(0, 0, 2, 1)));
    EXPECT_EQ('o', first.bytes[0]);
    stream_renderer_context_destroy(1);
    EXPECT_TRUE(service->closed);
    // Destroying the context closes the pipe in force at that time. The replaced one gets no close
    // call from the renderer.
    EXPECT_FALSE(connector->closed);
}

// ---- On the real host pipe framework ----

class EchoPipe final : public tavoro::TavoroPipe {
public:
    using TavoroPipe::TavoroPipe;
    // The pipe owns itself, so nothing may use it after its close.
    void handleGuestClose(int32_t) override { delete this; }
    uint32_t handleGuestPoll() override { return tavoro::kPipePollIn | tavoro::kPipePollOut; }
    // Hands out stored bytes first in, first out, across as many buffers as they fill. An empty
    // store answers with the again error and not 0, which sends the renderer back to its wait and
    // retry.
    int handleGuestRecv(tavoro::TavoroPipeBuffer* buffers, int count) override {
        if (mBytes.empty()) return tavoro::kPipeErrorAgain;
        size_t moved = 0;
        for (int i = 0; i < count && !mBytes.empty(); ++i) {
            const size_t n = std::min<size_t>(buffers[i].size, mBytes.size());
            std::memcpy(buffers[i].data, mBytes.data(), n);
            mBytes.erase(0, n);
            moved += n;
        }
        return static_cast<int>(moved);
    }
    // Takes all bytes at once, so it never asks for a retry, and it leaves the replacement pipe
    // parameter alone.
    int handleGuestSend(const tavoro::TavoroPipeBuffer* buffers, int count,
                        tavoro::TavoroPipe**) override {
        int moved = 0;
        for (int i = 0; i < count; ++i) {
            mBytes.append(reinterpret_cast<const char*>(buffers[i].data), buffers[i].size);
            moved += static_cast<int>(buffers[i].size);
        }
        return moved;
    }
    // Nothing to do: a receive that found no bytes is simply repeated, so no wake call is needed.
    void handleGuestWakeRequest(uint32_t) override {}

private:
    std::string mBytes;
};

class EchoService final : public tavoro::TavoroPipe::Service {
public:
    EchoService() : Service("virtio-echo") {}
    tavoro::TavoroPipe* create(void* hwPipe, const char*, int32_t openFlags) override {
        return new EchoPipe(hwPipe, this, {}, openFlags);
    }
};

TEST_F(VirtioGpuRendererTest, BytesRoundTripThroughARealServicePipe) {
    tavoro::registerPipeService(new EchoService());
    // Null selects the real pipe framework. It must be set before the context is created, because
    // that is when the context's pipe is opened.
    renderer()->setPipeOps(nullptr);
    createContext(1);
    // The length is given because the terminating zero belongs to the message: 16 characters and
    // the zero make 17. Built from the literal alone, the string would stop before it.
    const std::string connect("pipe:virtio-echo\0", 17);
    const std::string payload = "bytes through the echo service";
    // The cut at 3 splits the service name and those at 20 and 21 split the payload, which starts
    // at byte 17 and is 30 bytes long, so the transfer carries 47 bytes.
    GuestMemory out(64, {3, 20, 21});
    std::memcpy(out.bytes.data(), connect.data(), connect.size());
    std::memcpy(out.bytes.data() + connect.size(), payload.data(), payload.size());
    createPipeResource(1, 1, &out);
    // One transfer names the service and carries the first bytes for it.
    ASSERT_EQ(0, writeIov(1, box(0, 0, static_cast<uint32_t>(connect.size() + payload.size()), 1)));
    GuestMemory in(64, {1, 30});
    // Only the payload comes back, as the framework consumes the name. Offset 5 applies to the
    // guest memory as well, so the bytes land at 5 to 34, across the cut at 30.
    ASSERT_EQ(0, readIov(1, box(5, 0, static_cast<uint32_t>(payload.size()), 1), &in));
    EXPECT_EQ(payload, std::string(in.bytes.begin() + 5, in.bytes.begin() + 5 + payload.size()));
    stream_renderer_context_destroy(1);
}

// ---- Serving state ----

// A stop made from inside an export (as a monitor's callback may) ends once the other exports in
// flight have left, though the count never comes down to zero while it waits.
TEST_F(VirtioGpuRendererTest, AStopFromInsideAnExportEndsOnceTheOthersLeave) {
    std::promise<void> otherEntered, otherMayLeave;
    std::thread other([&] {
        // Counts this thread as being inside an export until the lambda ends, without calling a
        // real one.
        cindra::VirtioGpuEntryScope scope("other", __LINE__, true);
        otherEntered.set_value();
        otherMayLeave.get_future().wait();
    });
    otherEntered.get_future().wait();
    // Shared and captured by value, since the stopper may be detached and must not refer to this
    // function's locals after it has returned.
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::thread stopper([stopped] {
        cindra::VirtioGpuEntryScope scope("stopper", __LINE__, true);
        renderer()->stopServing();
        stopped->set_value();
    });
    // Lets the stop begin to wait while the other export is still inside.
    std::this_thread::sleep_for(20ms);
    otherMayLeave.set_value();
    other.join();
    // A bounded wait turns a stop that hangs into a failed test. Joining is possible only if it
    // ended, and the thread has to be joined or detached, because destroying a joinable
    // std::thread terminates the process.
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop kept waiting for an export that had left";
    if (ended) {
        stopper.join();
    } else {
        stopper.detach();  // the process ends with the test
    }
}

TEST_F(VirtioGpuRendererTest, AStoppedObjectRefusesEveryExportAndTouchesNoHost) {
    // A running object is not initialised twice.
    EXPECT_EQ(-1, renderer()->init(this, 0, nullptr, nimbrel::testing::fakeVirtioGpuOps(),
                                   nimbrel::testing::fakeReadPixels,
                                   nimbrel::testing::fakeAddressSpaceOps()));
    createContext(1);
    GuestMemory memory(64);
    auto args = resourceArgs(1, 1, kRgba, 0, 4, 4);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, memory.iovs.data(), memory.count()));
    host().takeCalls();
    renderer()->stopServing();

    args = resourceArgs(2, 1, kRgba, 0, 4, 4);
    EXPECT_EQ(22, stream_renderer_resource_create(&args, nullptr, 0));
    EXPECT_EQ(22, writeIov(1, box(0, 0, 4, 4)));
    EXPECT_EQ(22, readIov(1, box(0, 0, 4, 4)));
    EXPECT_EQ(22, stream_renderer_resource_attach_iov(1, memory.iovs.data(), memory.count()));
    VirtioGpuResourceInfo info;
    EXPECT_EQ(22, stream_renderer_resource_get_info(1, &info));
    EXPECT_EQ(-1, stream_renderer_context_create(222, 1, "x", 0));
    // These exports return nothing, so the empty host log and the pipe that is still open are the
    // evidence that they were refused.
    stream_renderer_resource_unref(1);
    stream_renderer_context_destroy(1);
    stream_renderer_ctx_attach_resource(1, 1);
    stream_renderer_ctx_detach_resource(1, 1);
    stream_renderer_flush_resource_and_readback(1, 0, 0, 4, 4, memory.bytes.data(), 64);
    EXPECT_EQ(std::vector<std::string>{}, host().takeCalls());
    EXPECT_FALSE(ScriptedPipes::get().of(1)->closed);
    EXPECT_EQ(nullptr, ScriptedPipes::get().of(222));

    // Serving again starts from empty tables.
    ASSERT_EQ(0, renderer()->init(this, 0, nullptr, nimbrel::testing::fakeVirtioGpuOps(),
                                  nimbrel::testing::fakeReadPixels,
                                  nimbrel::testing::fakeAddressSpaceOps()));
    // The answer is now 2, no such resource, where the stopped object gave 22: it serves again and
    // has forgotten resource 1.
    EXPECT_EQ(2, stream_renderer_resource_get_info(1, &info));
}

TEST_F(VirtioGpuRendererTest, FlushPostsColorBuffersAndReadsTheLastFrame) {
    auto args = resourceArgs(1, 1, kRgba, 0, 4, 4);
    ASSERT_EQ(0, stream_renderer_resource_create(&args, nullptr, 0));
    host().takeCalls();
    std::vector<uint8_t> pixels(64);
    // The second argument reaches the host's post as 2; the variant without it posts with 0. A
    // pixel buffer adds a readback of 4 * 4 * 4 = 64 bytes, and a null one skips it.
    stream_renderer_flush_resource_and_readback_2(1, 2, 0, 0, 4, 4, pixels.data(), 64);
    stream_renderer_flush_resource_and_readback(1, 0, 0, 4, 4, nullptr, 0);
    // Not a colour buffer: nothing is posted.
    stream_renderer_flush_resource_and_readback(42, 0, 0, 4, 4, nullptr, 0);
    // The readback follows the post while the post's callback is still pending, so it does not
    // wait for the new frame to be finished.
    EXPECT_EQ((std::vector<std::string>{"asyncPost 1 2", "readPixels 64 0", "asyncPost 1 0"}),
              host().takeCalls());
    std::vector<std::function<void()>> posts;
    {
        std::lock_guard<std::mutex> l(host().lock);
        // Taken out under the lock but run after it is released, so a callback that needs the
        // host's lock cannot deadlock. Running them also leaves none pending in the shared host.
        posts.swap(host().pendingPosts);
    }
    ASSERT_EQ(2u, posts.size());
    for (auto& post : posts) post();
}

}  // namespace
