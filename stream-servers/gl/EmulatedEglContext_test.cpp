// Emulated contexts over a scripted EGL: the attributes each level asks for, the levels that are
// refused, ownership of the translator context and the snapshot record.

#include "stream-servers/gl/EmulatedEglContext.h"

#include <gtest/gtest.h>

#include "base/MemStream.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/FakeEgl.h"

namespace nimbrel {
namespace {

using testing::FakeEgl;

const EGLDisplay kDisplay = reinterpret_cast<EGLDisplay>(1);
const EGLConfig kConfig = reinterpret_cast<EGLConfig>(1);

class EmulatedEglContextTest : public ::testing::Test {
protected:
    EmulatedEglContextTest() { fake.configs = {{}}; }
    // The host GLES version and renderer are set through free functions and would otherwise carry
    // over into the next test.
    void TearDown() override {
        cindra::setGlesVersion(2, 0);
        cindra::setRenderer(SELECTED_RENDERER_HOST);
    }
    FakeEgl fake;
};

// Spells out the expected lists as raw numbers, so the order and the terminator are checked along
// with the values.
TEST_F(EmulatedEglContextTest, LevelsAskForTheirVersions) {
    struct Case {
        GlesApiLevel level;
        bool core;
        std::vector<EGLint> attribs;
    };
    const Case cases[] = {
        {GLES_API_LEVEL_1, false, {0x3098, 1, 0x30FB, 0, 0x3038}},
        {GLES_API_LEVEL_2, false, {0x3098, 2, 0x30FB, 0, 0x3038}},
        {GLES_API_LEVEL_3_0, false, {0x3098, 3, 0x30FB, 0, 0x3038}},
        {GLES_API_LEVEL_3_1, false, {0x3098, 3, 0x30FB, 1, 0x3038}},
        {GLES_API_LEVEL_3_1, true, {0x3098, 3, 0x30FB, 1, 0x30FD, 1, 0x3038}},
        {GLES_API_LEVEL_2, true, {0x3098, 2, 0x30FB, 0, 0x30FD, 1, 0x3038}},
    };
    // Level 4 needs at least 3.1, so this one setting lets every case through.
    cindra::setGlesVersion(3, 1);
    for (const Case& c : cases) {
        // The renderer is the switch for the core profile: the host renderer is expected to add
        // the profile pair and corvane to leave it out.
        cindra::setRenderer(c.core ? SELECTED_RENDERER_HOST : SELECTED_RENDERER_CORVANE);
        auto context = EmulatedEglContext::create(kDisplay, kConfig, EGL_NO_CONTEXT, 7, c.level);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(fake.lastContextAttribs, c.attribs) << c.level << " core " << c.core;
        EXPECT_EQ(context->getGlesVersion(), c.level);
        EXPECT_EQ(context->getHandle(), 7u);
        // The previous iteration's context is gone by now, so the count stays at 1 instead of
        // growing.
        EXPECT_EQ(fake.liveContexts, 1);
    }
    EXPECT_EQ(fake.liveContexts, 0);  // each destructor destroyed its translator context
}

TEST_F(EmulatedEglContextTest, RefusesLevelsTheHostDoesNotServeBeforeAnyEglCall) {
    struct Case {
        int major, minor;
        int32_t level;
    };
    // The first three levels lie outside 1 to 4 and fail even on a 3.2 host. The last two are
    // valid levels above the host: 3.0 on a 2.0 host and 3.1 on a 3.0 host.
    const Case cases[] = {{3, 2, 0}, {3, 2, 5}, {3, 2, -1}, {2, 0, 3}, {3, 0, 4}};
    for (const Case& c : cases) {
        cindra::setGlesVersion(c.major, c.minor);
        // Cleared for each case, so an EGL call is blamed on the level that caused it.
        fake.calls.clear();
        EXPECT_EQ(EmulatedEglContext::create(kDisplay, kConfig, EGL_NO_CONTEXT, 1,
                                             static_cast<GlesApiLevel>(c.level)),
                  nullptr)
            << c.level;
        EXPECT_TRUE(fake.calls.empty());
    }
    // Here the level passes the check and the failure comes from the translator, which covers the
    // other path to null.
    cindra::setGlesVersion(3, 0);
    fake.maxContextMajor = 2;  // the translator refuses
    EXPECT_EQ(EmulatedEglContext::create(kDisplay, kConfig, EGL_NO_CONTEXT, 1, GLES_API_LEVEL_3_0),
              nullptr);
}

TEST_F(EmulatedEglContextTest, RecordRoundTripsAndBadRecordsFailTheLoad) {
    cindra::setGlesVersion(3, 1);
    tavoro::base::MemStream stream;
    {
        auto context =
            EmulatedEglContext::create(kDisplay, kConfig, EGL_NO_CONTEXT, 0x1234, GLES_API_LEVEL_3_1);
        ASSERT_NE(context, nullptr);
        const uint8_t ten[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        // Gives the context client array data, so the 8-byte record and the empty store after
        // loading show that these bytes are not saved.
        context->clientArrays().upload(3, ten, sizeof(ten));
        context->onSave(&stream);
    }
    // Four bytes of handle and four of level. Handle 0x1234 is stored as 00 00 12 34 and level 4
    // as 00 00 00 04, which puts 0x12 at index 2 and 4 at index 7.
    ASSERT_EQ(stream.bufferedBytes(), 8);
    uint8_t bytes[8];
    ASSERT_EQ(stream.read(bytes, 8), 8);
    EXPECT_EQ(bytes[2], 0x12);  // big-endian
    EXPECT_EQ(bytes[7], 4);
    // The check above consumed the record, so the read position goes back to the start for onLoad.
    stream.resetRead();
    auto loaded = EmulatedEglContext::onLoad(&stream, kDisplay);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getHandle(), 0x1234u);
    EXPECT_EQ(loaded->getGlesVersion(), GLES_API_LEVEL_3_1);
    EXPECT_TRUE(loaded->clientArrays().bytes(3).empty());

    struct Bad {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Level 9 is a complete record with a level nobody serves. The other two run out of bytes
    // before the level is complete and must be refused in the same way.
    const Bad bad[] = {
        {"level 9", {0, 0, 0, 1, 0, 0, 0, 9}},
        {"cut short", {0, 0, 0, 1, 0, 0}},
        {"empty", {}},
    };
    for (const Bad& b : bad) {
        tavoro::base::MemStream in(tavoro::base::MemStream::Buffer(b.bytes.begin(), b.bytes.end()));
        fake.calls.clear();
        EXPECT_EQ(EmulatedEglContext::onLoad(&in, kDisplay), nullptr) << b.what;
        // No recorded call means the level check stopped the load before the translator was asked
        // for a context.
        EXPECT_TRUE(fake.calls.empty()) << b.what;
    }
}

}  // namespace
}  // namespace nimbrel
