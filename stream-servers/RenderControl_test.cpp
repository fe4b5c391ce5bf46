// The renderControl handlers without GL: without a frame buffer, and over a frame buffer that
// runs without GL emulation, where every guest request that used to end the process is refused
// with a zero reply.

#include "stream-servers/RenderControl.h"

#include <gtest/gtest.h>

#include <EGL/egl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decoders/renderControl_enc.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/MemoryIOStream.h"

namespace {

using nimbrel::testing::MemoryIOStream;
using nimbrel::testing::renderControlEncoder;
using Bytes = std::vector<unsigned char>;

// Drives the renderControl handlers in two ways: directly through the function members of `rc`,
// and as encoded guest packets passed through `decode()`, which returns the reply bytes. `SetUp()`
// must fill `rc` before either way works. The handlers take no frame buffer or thread argument, so
// the tests set that state up around the calls, with a `RenderThreadInfo` on the test's own thread
// and a published frame buffer. The derived fixture adds the frame buffer, while tests on the base
// fixture run with none.
class RenderControlHandlers : public ::testing::Test {
protected:
    void SetUp() override { nimbrel::initRenderControlContext(&rc); }

    // Decodes the encoded packets and returns the replies.
    Bytes decode(renderControlEncoder& e) {
        // Replies of an earlier call are dropped, so the result holds just what these packets
        // produced.
        stream.written.clear();
        // The 8 spare bytes leave room for the alignment shift below, which is at most 7.
        buffer.assign(e.bytes.size() + 8, 0);
        // Moves the start up to the next multiple of 8. An address ending in 3 modulo 8 gives (8 -
        // 3) % 8 = 5 bytes of padding; an aligned one gives 8 % 8 = 0, which is why the outer
        // modulo is there.
        unsigned char* start =
            buffer.data() + ((8 - reinterpret_cast<uintptr_t>(buffer.data()) % 8) % 8);
        std::memcpy(start, e.bytes.data(), e.bytes.size());
        // The decoder has to consume the whole input, so a refused packet must still be stepped
        // over. Otherwise it would block the packets behind it.
        EXPECT_EQ(rc.decode(start, e.bytes.size(), &stream, &checksum), e.bytes.size());
        // Emptying the encoder lets a test reuse it without sending the same packets again.
        e.bytes.clear();
        return stream.written;
    }

    renderControl_decoder_context_t rc;
    MemoryIOStream stream;
    ChecksumCalculator checksum;
    Bytes buffer;
};

TEST_F(RenderControlHandlers, WithoutAFrameBufferEachHandlerAnswersItsFixedValue) {
    // Precondition for the whole table: a frame buffer left published by another test would change
    // the answers, so the test stops here instead of reporting every row.
    ASSERT_EQ(FrameBuffer::getFB(), nullptr);
    RenderThreadInfo info;
    // A nonzero pattern, so that a handler that writes even a zero through its output pointer is
    // noticed.
    uint32_t word = 0x5a5a5a5a;
    // Both sync outputs start nonzero because the handler is expected to write zeros to them;
    // starting from 0 would prove nothing.
    uint64_t fence = 7;
    uint64_t thread = 7;
    const unsigned char pixels[16] = {};
    struct Row {
        const char* name;
        // Widening to 64 bits keeps signedness visible: a handler returning an unsigned 32-bit
        // 0xffffffff would arrive as 4294967295 and not match an expected -1.
        std::function<int64_t()> call;
        int64_t expected;
    };
    const std::vector<Row> rows = {
        {"rcGetRendererVersion", [&] { return rc.rcGetRendererVersion(); }, 1},
        {"rcGetEGLVersion", [&] { return rc.rcGetEGLVersion(&word, &word); }, 0},
        {"rcGetNumConfigs", [&] { return rc.rcGetNumConfigs(&word); }, 0},
        {"rcGetConfigs", [&] { return rc.rcGetConfigs(4, &word); }, 0},
        {"rcChooseConfig", [&] { return rc.rcChooseConfig(nullptr, 0, &word, 1); }, 0},
        {"rcGetFBParam", [&] { return rc.rcGetFBParam(1); }, 0},
        {"rcCreateContext", [&] { return rc.rcCreateContext(1, 0, 3); }, 0},
        {"rcCreateWindowSurface", [&] { return rc.rcCreateWindowSurface(1, 8, 8); }, 0},
        {"rcCreateColorBuffer", [&] { return rc.rcCreateColorBuffer(8, 8, 0x1908); }, 0},
        {"rcFlushWindowColorBuffer", [&] { return rc.rcFlushWindowColorBuffer(1); }, -1},
        {"rcMakeCurrent", [&] { return rc.rcMakeCurrent(1, 2, 2); }, 0},
        {"rcColorBufferCacheFlush", [&] { return rc.rcColorBufferCacheFlush(1, 0, 0); }, 0},
        {"rcUpdateColorBuffer",
         [&] { return rc.rcUpdateColorBuffer(1, 0, 0, 2, 2, 0x1908, 0x1401, pixels, 16); }, -1},
        {"rcOpenColorBuffer2", [&] { return rc.rcOpenColorBuffer2(1); }, -1},
        {"rcCreateClientImage", [&] { return rc.rcCreateClientImage(1, 0x30B1, 1); }, 0},
        {"rcDestroyClientImage", [&] { return rc.rcDestroyClientImage(1); }, 0},
        {"rcUpdateColorBufferDMA",
         [&] {
             return rc.rcUpdateColorBufferDMA(1, 0, 0, 2, 2, 0x1908, 0x1401,
                                              const_cast<unsigned char*>(pixels), 16);
         },
         -1},
        {"rcCreateColorBufferDMA", [&] { return rc.rcCreateColorBufferDMA(8, 8, 0x1908, 0); }, 0},
        {"rcCompose", [&] { return rc.rcCompose(4, pixels); }, -1},
        {"rcDestroyDisplay", [&] { return rc.rcDestroyDisplay(1); }, -1},
        {"rcSetDisplayColorBuffer", [&] { return rc.rcSetDisplayColorBuffer(1, 1); }, -1},
        {"rcGetDisplayColorBuffer", [&] { return rc.rcGetDisplayColorBuffer(1, &word); }, -1},
        {"rcGetColorBufferDisplay", [&] { return rc.rcGetColorBufferDisplay(1, &word); }, -1},
        {"rcGetDisplayPose",
         [&] { return rc.rcGetDisplayPose(1, &word, &word, &word, &word); }, -1},
        {"rcSetDisplayPose", [&] { return rc.rcSetDisplayPose(1, 0, 0, 8, 8); }, -1},
        {"rcIsSyncSignaled", [&] { return rc.rcIsSyncSignaled(0x1234); }, 1},
        {"rcDestroySyncKHR", [&] { return rc.rcDestroySyncKHR(0x1234); }, 0},
        {"rcCreateBuffer", [&] { return rc.rcCreateBuffer(64); }, 0},
        {"rcCreateBuffer2", [&] { return rc.rcCreateBuffer2(64, 1); }, 0},
        {"rcComposeWithoutPost", [&] { return rc.rcComposeWithoutPost(4, pixels); }, -1},
        {"rcCreateDisplayById", [&] { return rc.rcCreateDisplayById(1); }, -1},
        {"rcSetDisplayPoseDpi", [&] { return rc.rcSetDisplayPoseDpi(1, 0, 0, 8, 8, 160); }, -1},
        {"rcReadColorBufferDMA",
         [&] {
             return rc.rcReadColorBufferDMA(1, 0, 0, 2, 2, 0x1908, 0x1401,
                                            const_cast<unsigned char*>(pixels), 16);
         },
         -1},
        {"rcSetColorBufferVulkanMode", [&] { return rc.rcSetColorBufferVulkanMode(1, 1); }, -1},
        // No Vulkan emulation: the device is lost to the guest.
        {"rcMapGpaToBufferHandle", [&] { return rc.rcMapGpaToBufferHandle(1, 0x1000); }, -4},
        {"rcMapGpaToBufferHandle2",
         [&] { return rc.rcMapGpaToBufferHandle2(1, 0x1000, 0x1000); }, -4},
        {"rcGetFBDisplayConfigsCount", [&] { return rc.rcGetFBDisplayConfigsCount(); }, 0},
        {"rcGetFBDisplayConfigsParam", [&] { return rc.rcGetFBDisplayConfigsParam(0, 1); }, 0},
        {"rcGetFBDisplayActiveConfig", [&] { return rc.rcGetFBDisplayActiveConfig(); }, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The lambdas capture `word` by reference and share it, so it is reset for each row; one
        // stray write then fails its own row and not the later ones.
        word = 0x5a5a5a5a;
        EXPECT_EQ(row.call(), row.expected);
        EXPECT_EQ(word, 0x5a5a5a5au);  // no output is written
    }

    // The display id output stays untouched; the sync outputs say "no fence".
    uint32_t displayId = 0x77;
    EXPECT_EQ(rc.rcCreateDisplay(&displayId), -1);
    EXPECT_EQ(displayId, 0x77u);
    rc.rcCreateSyncKHR(EGL_SYNC_FENCE_KHR, nullptr, 0, 0, &fence, &thread);
    EXPECT_EQ(fence, 0u);
    EXPECT_EQ(thread, 0u);
    // Handlers without a result do nothing.
    rc.rcDestroyContext(1);
    // `word` serves as the four-byte pixel destination here, and the check at the end of the test
    // shows that nothing was read back into it.
    rc.rcReadColorBuffer(1, 0, 0, 2, 2, 0x1908, 0x1401, &word, 4);
    rc.rcFBPost(1);
    rc.rcCloseColorBuffer(1);
    rc.rcCreateColorBufferWithHandle(8, 8, 0x1908, 9);
    EXPECT_EQ(word, 0x5a5a5a5au);
}

TEST_F(RenderControlHandlers, ProcessNameIsReplacedOnlyThroughItsKey) {
    RenderThreadInfo info;
    info.m_processName = "old";
    struct Case {
        std::string key;
        std::string value;
        std::string expected;
    };
    // The cases run in order against the same `info`, so each expectation builds on the one
    // before: "abc" has to survive a key one character short, one too long and an empty one. The
    // last case shows that a shorter value replaces the whole name, giving "d" and not "dbc".
    for (const Case& c : std::vector<Case>{{"process_name", "abc", "abc"},
                                           {"process_nam", "xyz", "abc"},
                                           {"process_name_", "xyz", "abc"},
                                           {"", "xyz", "abc"},
                                           {"process_name", "d", "d"}}) {
        SCOPED_TRACE(c.key);
        renderControlEncoder e;
        // The lengths include the terminating zero: "process_name" is sent as 13 bytes and "abc"
        // as 4.
        e.rcSetProcessMetadata(c.key.c_str(), c.key.size() + 1, c.value.c_str(),
                               c.value.size() + 1, c.value.size() + 1);
        EXPECT_TRUE(decode(e).empty());
        EXPECT_EQ(info.m_processName, c.expected);
    }
    // A key or value without its terminating zero is refused before it is read.
    renderControlEncoder e;
    // Length 12 covers the key's letters but not its zero. The next packet has a complete key of
    // 13 bytes and cuts the value instead, 3 bytes for "zzz", so each check is exercised alone.
    e.rcSetProcessMetadata("process_name", 12, "zzz", 4, 4);
    e.rcSetProcessMetadata("process_name", 13, "zzz", 3, 3);
    decode(e);
    EXPECT_EQ(info.m_processName, "d");
}

TEST_F(RenderControlHandlers, AConnectionsProcessIdIsSetOnce) {
    RenderThreadInfo info;
    struct Step {
        uint64_t puid;
        uint64_t expected;
        bool refused;
    };
    // The value is 4294967303, above the 32-bit range; an id cut to 32 bits on its way would come
    // out as 7 and fail the comparison.
    const uint64_t first = (uint64_t{1} << 32) + 7;
    // The steps share one `info`. An id of 0 is accepted while none is set, but once `first` is
    // stored, 0 is refused like any other differing id, so a connection cannot go back to having
    // none.
    for (const Step& step : {Step{0, 0, false}, Step{first, first, false},
                             Step{first, first, false},  // the same id again changes nothing
                             Step{8, first, true}, Step{0, first, true}}) {
        SCOPED_TRACE(step.puid);
        renderControlEncoder e;
        e.rcSetPuid(step.puid);
        // Capturing has to start before the packet is decoded, because the refusal shows up only
        // in the log; the command itself sends no reply.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(decode(e).empty());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(info.m_puid.load(), step.expected);
        // Compares both ways: the message must appear for refused steps and must be absent for
        // accepted ones.
        EXPECT_EQ(log.find("rcSetPuid: this connection belongs to process") != std::string::npos,
                  step.refused)
            << log;
    }
}

// A frame buffer without GL emulation, published for the handlers.
class RenderControlWithoutGl : public RenderControlHandlers {
protected:
    // The base part fills `rc` first; the frame buffer is then published as a raw pointer while
    // the fixture keeps ownership.
    void SetUp() override {
        RenderControlHandlers::SetUp();
        frameBuffer = FrameBufferTestPeer::makeUninitialized(64, 48);
        FrameBufferTestPeer::publish(frameBuffer.get());
    }
    // Unpublishing comes before the fixture's members are destroyed, so the published pointer
    // never outlives the frame buffer, and later tests that expect none find none.
    void TearDown() override { FrameBufferTestPeer::publish(nullptr); }

    std::unique_ptr<FrameBuffer> frameBuffer;
};

TEST_F(RenderControlWithoutGl, FrameBufferParameters) {
    // Indexed by parameter number: 1 and 2 give the 64 by 48 size chosen in `SetUp()`. The loop
    // bound of 9 has to match the number of entries.
    const int32_t expected[] = {0, 64, 48, 72, 72, 60, 1, 1, 0};
    for (uint32_t param = 0; param < 9; ++param) {
        EXPECT_EQ(rc.rcGetFBParam(param), expected[param]) << param;
    }
    // A parameter far outside the table answers 0 and is not used as an index.
    EXPECT_EQ(rc.rcGetFBParam(0xffffffffu), 0);
}

// Requests that need GL emulation or a thread with GL state are refused with replies of zeros.
TEST_F(RenderControlWithoutGl, RequestsThatNeedGlGetZeroReplies) {
    struct Case {
        const char* name;
        std::function<void(renderControlEncoder&)> encode;
        // The sum of the output areas the guest asked for and the return value, if the command has
        // one: `rcGetEGLVersion` gives 4 + 4 + 4 = 12, `rcGetConfigs` 64 + 4 = 68,
        // `rcCreateSyncKHR` 8 + 8 = 16 without a result.
        size_t replyBytes;
    };
    const EGLint attribs[] = {EGL_RED_SIZE, 8, EGL_NONE};
    const std::vector<Case> cases = {
        {"rcGetEGLVersion", [](renderControlEncoder& e) { e.rcGetEGLVersion(4, 4); }, 12},
        {"rcGetNumConfigs", [](renderControlEncoder& e) { e.rcGetNumConfigs(4); }, 8},
        {"rcGetConfigs", [](renderControlEncoder& e) { e.rcGetConfigs(64, 64); }, 68},
        {"rcChooseConfig",
         [&](renderControlEncoder& e) {
             // The attribute list is input and adds nothing to the reply, which is 16 bytes of
             // configs plus the 4-byte result.
             e.rcChooseConfig(attribs, sizeof(attribs), sizeof(attribs), 16, 4);
         },
         20},
        {"rcCreateSyncKHR",
         [](renderControlEncoder& e) {
             e.rcCreateSyncKHR(EGL_SYNC_FENCE_KHR, nullptr, 0, 0, 0, 8, 8);
         },
         16},
        // The calling thread has no GL state.
        {"rcClientWaitSyncKHR",
         [](renderControlEncoder& e) { e.rcClientWaitSyncKHR(0x1234, 0, 1000); }, 4},
        {"rcWaitSyncKHR", [](renderControlEncoder& e) { e.rcWaitSyncKHR(0x1234, 0); }, 0},
        // The display-configuration commands have no handler of their own.
        {"rcGetFBDisplayConfigsCount",
         [](renderControlEncoder& e) { e.rcGetFBDisplayConfigsCount(); }, 4},
        {"rcGetFBDisplayConfigsParam",
         [](renderControlEncoder& e) { e.rcGetFBDisplayConfigsParam(0, 1); }, 4},
        {"rcGetFBDisplayActiveConfig",
         [](renderControlEncoder& e) { e.rcGetFBDisplayActiveConfig(); }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderControlEncoder e;
        c.encode(e);
        // Length matters as much as content: a guest waits for the full reply even when the
        // request is refused. For a count of 0 this expects no reply at all.
        EXPECT_EQ(decode(e), Bytes(c.replyBytes, 0));
    }
}

// Unknown colour buffers and undersized pixel areas answer -1 without reaching the frame buffer.
TEST_F(RenderControlWithoutGl, UpdatesOfUnknownOrShortPixelsFail) {
    const std::vector<unsigned char> pixels(15, 1);
    renderControlEncoder e;
    // A 2 by 2 area at four bytes per pixel needs 16 bytes, so 15 is one too few. The next two
    // packets send the exact 4 bytes for one pixel, which leaves the buffer id or the format as
    // the reason for refusal.
    e.rcUpdateColorBuffer(0x999, 0, 0, 2, 2, 0x1908, 0x1401, pixels.data(), 15);  // short
    e.rcUpdateColorBuffer(0x999, 0, 0, 1, 1, 0x1908, 0x1401, pixels.data(), 4);    // unknown
    e.rcUpdateColorBuffer(0x999, 0, 0, 1, 1, 0xdead, 0x1401, pixels.data(), 4);    // format
    // In two's complement a 32-bit -1 is four 0xff bytes, so three replies make twelve.
    const Bytes expected(3 * 4, 0xff);  // three replies of -1
    EXPECT_EQ(decode(e), expected);
}

}  // namespace
