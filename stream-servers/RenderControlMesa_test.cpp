// A guest's window-system calls end to end on Mesa, headless: renderControl and GLES packets
// through a render channel and its render thread to the real handlers and the frame buffer,
// with the stream checksum on.

#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/System.h"
#include "decoders/renderControl_enc.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderControl.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/RenderThreadServices.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/Gles2GuestPackets.h"

namespace {

using nimbrel::testing::Gles2GuestPackets;
using nimbrel::testing::renderControlEncoder;
using Bytes = std::vector<unsigned char>;

// Render threads whose renderControl table holds the real handlers.
class HandlerRenderThreads : public cindra::RenderThreadServices {
public:
    HandlerRenderThreads() { cindra::setRenderThreadServices(this); }
    ~HandlerRenderThreads() override { cindra::setRenderThreadServices(nullptr); }
    bool guestUsesMorvel() override { return false; }
    void initRenderControlContext(renderControl_decoder_context_t* context) override {
        nimbrel::initRenderControlContext(context);
    }
    bool vulkanEmulationAvailable() override { return false; }
    std::unique_ptr<VkDecoder> createVkDecoder() override { return nullptr; }
    FrameBufferServices* frameBuffer() override { return &frameBufferServices(); }
};

// One reply: its output areas and its 32-bit result.
struct Reply {
    std::vector<Bytes> outputs;
    int32_t result = 0;
};

// A guest connection with the checksum selected; renderControl and GLES packets share the
// connection's packet sequence.
class GuestConnection {
public:
    GuestConnection() {
        rc.rcSelectChecksumHelper(1, 0);
        rc.setChecksumVersion(1);
        Bytes first(4, 0);
        first.insert(first.end(), rc.bytes.begin(), rc.bytes.end());
        rc.bytes.clear();
        write(first);
    }
    ~GuestConnection() {
        mChannel->stopFromHost();
        mChannel.reset();
    }

    // Appends GLES packets after the renderControl packets so far.
    template <class Body>
    void gles(Body body) {
        Gles2GuestPackets gl(0);
        gl.checksum = rc.sendChecksum;
        body(gl);
        rc.bytes.insert(rc.bytes.end(), gl.stream.begin(), gl.stream.end());
        rc.sendChecksum = gl.checksum;
    }

    // Sends what was encoded and returns the replies of its packets, checksums checked.
    std::vector<Reply> exchange() {
        write(rc.bytes);
        rc.bytes.clear();
        uint64_t need = 0;
        for (size_t i = mRepliesRead; i < rc.replies.size(); ++i) need += rc.replies[i].size();
        Bytes got;
        while (got.size() < need) {
            cindra::ChannelBuffer buffer;
            if (mChannel->readWithDeadline(&buffer, tavoro::base::monotonicUs() + 30'000'000) !=
                cindra::RenderChannel::IoResult::Ok) {
                ADD_FAILURE() << "replies missing";
                return {};
            }
            got.insert(got.end(), buffer.begin(), buffer.end());
        }
        EXPECT_EQ(got.size(), need);
        std::vector<Reply> replies;
        size_t at = 0;
        for (; mRepliesRead < rc.replies.size(); ++mRepliesRead) {
            const auto& expected = rc.replies[mRepliesRead];
            EXPECT_TRUE(rc.checkReply(got.data() + at, expected)) << expected.opcode;
            Reply reply;
            size_t p = at;
            for (uint32_t n : expected.outputs) {
                reply.outputs.emplace_back(got.begin() + p, got.begin() + p + n);
                p += n;
            }
            if (expected.resultBytes == 4) std::memcpy(&reply.result, got.data() + p, 4);
            replies.push_back(std::move(reply));
            at += expected.size();
        }
        return replies;
    }
    // Sends one command and returns its reply.
    Reply one() {
        std::vector<Reply> replies = exchange();
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies.back();
    }

    renderControlEncoder rc;

private:
    void write(const Bytes& bytes) {
        cindra::ChannelBuffer buffer;
        buffer.resize(bytes.size());
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
        ASSERT_EQ(mChannel->tryWrite(std::move(buffer)), cindra::RenderChannel::IoResult::Ok);
    }

    std::unique_ptr<cindra::RenderChannelImpl> mChannel =
        std::make_unique<cindra::RenderChannelImpl>();
    size_t mRepliesRead = 0;
};

uint32_t word(const Bytes& bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

uint64_t word64(const Bytes& bytes) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data(), 8);
    return value;
}

Bytes solid(size_t pixels, std::array<uint8_t, 4> rgba) {
    Bytes out;
    for (size_t i = 0; i < pixels; ++i) out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

class RenderControlMesa : public nimbrel::testing::FrameBufferTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        FrameBufferTest::SetUpTestSuite();
    }
    // The connection's RGBA8 config, chosen by the host.
    uint32_t chooseConfig(GuestConnection& c) {
        const EGLint attribs[] = {EGL_RED_SIZE,  8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE,
                                  8,  EGL_ALPHA_SIZE, 8, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                  EGL_NONE};
        c.rc.rcChooseConfig(attribs, sizeof(attribs), sizeof(attribs), 4, 1);
        const Reply chosen = c.one();
        EXPECT_GE(chosen.result, 1);
        return word(chosen.outputs.at(0));
    }

    HandlerRenderThreads services;
};

TEST_F(RenderControlMesa, AGuestDrawsUpdatesReadsAndWaitsOnAFence) {
    GuestConnection c;
    // Configs.
    c.rc.rcGetRendererVersion();
    c.rc.rcGetEGLVersion(4, 4);
    c.rc.rcGetNumConfigs(4);
    c.rc.rcGetFBParam(1);
    std::vector<Reply> r = c.exchange();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].result, 1);
    EXPECT_EQ(r[1].result, EGL_TRUE);
    EXPECT_GE(word(r[1].outputs[0]), 1u);
    const int32_t configs = r[2].result;
    EXPECT_GT(configs, 0);
    EXPECT_GT(word(r[2].outputs[0]), 0u);
    EXPECT_EQ(r[3].result, kWidth);
    const uint32_t attributes = word(r[2].outputs[0]);
    const uint32_t packed = (uint32_t(configs) + 1) * attributes * 4;
    c.rc.rcGetConfigs(packed, packed);
    EXPECT_EQ(c.one().result, configs);
    const uint32_t config = chooseConfig(c);

    // A GLES 3 context, a window surface showing a 64x64 RGBA colour buffer, bound.
    c.rc.rcCreateContext(config, 0, 3);
    c.rc.rcCreateWindowSurface(config, 64, 64);
    c.rc.rcCreateColorBuffer(64, 64, GL_RGBA);
    r = c.exchange();
    ASSERT_EQ(r.size(), 3u);
    const uint32_t context = r[0].result, surface = r[1].result, colorBuffer = r[2].result;
    ASSERT_NE(context, 0u);
    ASSERT_NE(surface, 0u);
    ASSERT_NE(colorBuffer, 0u);
    c.rc.rcSetWindowColorBuffer(surface, colorBuffer);
    c.rc.rcMakeCurrent(context, surface, surface);
    ASSERT_EQ(c.one().result, 1);

    // A clear, the flush, the colour buffer read back.
    c.gles([](Gles2GuestPackets& gl) {
        gl.begin(2189).u32(0).u32(0).u32(64).u32(64).end();          // glViewport
        gl.begin(2064).f32(0.f).f32(1.f).f32(0.f).f32(1.f).end();    // glClearColor
        gl.begin(2063).u32(GL_COLOR_BUFFER_BIT).end();               // glClear
    });
    c.rc.rcFlushWindowColorBuffer(surface);
    c.rc.rcReadColorBuffer(colorBuffer, 0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, 64 * 64 * 4);
    // An area too small for the rectangle gets zeros.
    c.rc.rcReadColorBuffer(colorBuffer, 0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, 100);
    r = c.exchange();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[1].outputs[0], solid(64 * 64, {0, 255, 0, 255}));
    EXPECT_EQ(r[2].outputs[0], Bytes(100, 0));

    // Updates: bytes come back unchanged; one short of the rectangle is refused.
    Bytes pattern(64 * 64 * 4);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 7);
    c.rc.rcUpdateColorBuffer(colorBuffer, 0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE,
                             pattern.data(), pattern.size());
    c.rc.rcUpdateColorBuffer(colorBuffer, 0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE,
                             pattern.data(), pattern.size() - 1);
    c.rc.rcUpdateColorBuffer(0xFFFF, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pattern.data(), 4);
    c.rc.rcReadColorBuffer(colorBuffer, 0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, 64 * 64 * 4);
    r = c.exchange();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[1].result, -1);
    EXPECT_EQ(r[2].result, -1);  // an unknown colour buffer
    EXPECT_EQ(r[3].outputs[0], pattern);

    // A real fence, waited on and released once; unknown syncs count as signalled.
    c.rc.rcCreateSyncKHR(EGL_SYNC_FENCE_KHR, nullptr, 0, 0, 0, 8, 8);
    const uint64_t fence = word64(c.one().outputs.at(0));
    ASSERT_NE(fence, 0u);
    c.rc.rcClientWaitSyncKHR(fence, 0, 5'000'000'000ull);
    c.rc.rcIsSyncSignaled(fence);
    c.rc.rcDestroySyncKHR(fence);
    c.rc.rcDestroySyncKHR(fence);
    c.rc.rcClientWaitSyncKHR(fence ^ 0x5a5a0000ull, 0, 1000);
    c.rc.rcIsSyncSignaled(fence ^ 0x5a5a0000ull);
    r = c.exchange();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].result, EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(r[1].result, 1);
    EXPECT_EQ(r[2].result, 0);
    EXPECT_EQ(r[3].result, 0);  // released already: still answered 0
    EXPECT_EQ(r[4].result, EGL_CONDITION_SATISFIED_KHR);
    EXPECT_EQ(r[5].result, 1);

    // The GL extension string: the host's extensions, then the host's feature names; asked for
    // its size first.
    c.rc.rcGetGLString(GL_EXTENSIONS, 0, 0);
    const int32_t needed = c.one().result;
    ASSERT_LT(needed, -1);
    c.rc.rcGetGLString(GL_EXTENSIONS, uint32_t(-needed), -needed);
    c.rc.rcGetHostExtensionsString(uint32_t(-needed), uint32_t(-needed));
    r = c.exchange();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].result, -needed);
    EXPECT_EQ(r[1].outputs[0], r[0].outputs[0]);
    const std::string extensions(reinterpret_cast<const char*>(r[0].outputs[0].data()));
    EXPECT_EQ(extensions.size() + 1, size_t(-needed));
    EXPECT_EQ(extensions.rfind("GL_", 0), 0u) << extensions;
    const size_t hostEnd = extensions.find("TAVORO_EMU_");
    ASSERT_NE(hostEnd, std::string::npos);
    EXPECT_NE(extensions.substr(0, hostEnd).find("GL_OES_EGL_image "), std::string::npos);
    EXPECT_NE(extensions.find("TAVORO_EMU_sync_buffer_data "), std::string::npos);

    c.rc.rcMakeCurrent(0, 0, 0);
    c.rc.rcDestroyWindowSurface(surface);
    c.rc.rcDestroyContext(context);
    c.rc.rcCloseColorBuffer(colorBuffer);
    c.rc.rcGetFBParam(2);
    EXPECT_EQ(c.exchange().back().result, kHeight);
}

// The attribute list is the guest's bytes only: an unterminated list ends where its bytes do,
// and an empty one fills the one config slot it has.
TEST_F(RenderControlMesa, ChooseConfigReadsAndWritesOnlyTheGuestsAreas) {
    GuestConnection c;
    const EGLint unterminated[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8};
    c.rc.rcChooseConfig(unterminated, sizeof(unterminated), sizeof(unterminated), 8, 2);
    c.rc.rcChooseConfig(nullptr, 0, 0, 4, 1);
    c.rc.rcGetNumConfigs(4);
    const std::vector<Reply> r = c.exchange();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_GE(r[0].result, 1);
    EXPECT_GE(r[1].result, 1);
    EXPECT_LE(r[1].result, r[2].result);
    EXPECT_EQ(r[1].outputs[0].size(), 4u);
}

}  // namespace
