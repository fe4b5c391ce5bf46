// The guest-visible configs over a scripted EGL.

#include "stream-servers/gl/EmulatedEglConfig.h"

#include <gtest/gtest.h>

#include <EGL/eglext.h>

#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/FakeEgl.h"

namespace nimbrel {
namespace {

using testing::FakeEgl;
namespace fc = tavoro::featurecontrol;

// Nonzero, so the list constructor gets past its EGL_NO_DISPLAY check.
const EGLDisplay kDisplay = reinterpret_cast<EGLDisplay>(1);

class EmulatedEglConfigTest : public ::testing::Test {
protected:
    // The order sets the guest ids: 11, 12, 13 and 14 become 0, 1, 2 and 3. Host 13 offers ES2
    // alone, which the tests below rely on.
    EmulatedEglConfigTest() {
        // Host ids 11, 12, 13, 14 are usable; 20 lacks a pbuffer bit, 21 has no green.
        fake.configs = {{.id = 11}, {.id = 20, .surfaceType = EGL_WINDOW_BIT},
                        {.id = 12}, {.id = 21, .green = 0},
                        {.id = 13, .renderableType = EGL_OPENGL_ES2_BIT},
                        {.id = 14}};
    }
    // The feature, renderer and API level are set through free functions and outlive the fixture,
    // so each is put back to keep one test from changing the next.
    void TearDown() override {
        fc::clearFeatureBit(fc::GLESDynamicVersion);
        cindra::setRenderer(SELECTED_RENDERER_HOST);
        cindra::setPemviInfo(false, -1);
    }
    // Builds a fresh list on every call, so the feature and scripted configs in force at that
    // moment apply. The count is the vector's size, which lets a case leave out EGL_NONE.
    EGLint choose(std::vector<EGLint> attribs, uint32_t* ids, EGLint capacity,
                  GLESDispatchMaxVersion version = GLES_DISPATCH_MAX_VERSION_3_0) {
        EmulatedEglConfigList list(kDisplay, version);
        return list.chooseConfig(attribs.data(), static_cast<EGLint>(attribs.size()), ids,
                                 capacity);
    }
    FakeEgl fake;
};

TEST_F(EmulatedEglConfigTest, BuildsCompatibleConfigsWithAdjustedBits) {
    // The constructor reads the feature, so it has to be set before the list is built.
    for (bool dynamic : {false, true}) {
        fc::setFeatureBit(fc::GLESDynamicVersion, dynamic);
        EmulatedEglConfigList list(kDisplay, GLES_DISPATCH_MAX_VERSION_3_0);
        ASSERT_EQ(list.size(), 4u);
        for (size_t i = 0; i < list.size(); ++i) {
            const EmulatedEglConfig& c = list.get(i);
            EXPECT_EQ(c.getGuestEglConfigId(), static_cast<EGLint>(i));
            EXPECT_TRUE(c.getAttribValue(EGL_SURFACE_TYPE) & EGL_WINDOW_BIT);
            // Guest config 2 is host 13, which has no ES3 bit to keep; the others show the bit
            // exactly when the feature is on.
            EXPECT_EQ((c.getAttribValue(EGL_RENDERABLE_TYPE) & EGL_OPENGL_ES3_BIT_KHR) != 0,
                      dynamic && i != 2);
        }
        EXPECT_EQ(list.get(3).getAttribValue(EGL_CONFIG_ID), 14);  // the host's id
        EXPECT_EQ(list.get(3).getAttribValue(EGL_LEVEL), 0);       // not answered: 0
    }
    // A missing display and a failing config query both end in an empty list, not in a crash or a
    // partial one.
    EmulatedEglConfigList none(EGL_NO_DISPLAY, GLES_DISPATCH_MAX_VERSION_3_0);
    EXPECT_TRUE(none.empty());
    fake.getConfigsFails = true;
    EXPECT_TRUE(EmulatedEglConfigList(kDisplay, GLES_DISPATCH_MAX_VERSION_3_0).empty());
}

// Checks sizes and exact word positions, because a guest decodes the buffer by position alone.
TEST_F(EmulatedEglConfigTest, PacksHeaderAndRows) {
    fake.configs.resize(3);  // 11, 20, 12: two usable
    // The usable configs are now 11, 12 and 15, so host 15 becomes guest config 2 and fills the
    // last row.
    fake.configs.push_back({.id = 15});
    EmulatedEglConfigList list(kDisplay, GLES_DISPATCH_MAX_VERSION_3_0);
    EGLint count = 0, attributes = 0;
    list.getPackInfo(&count, &attributes);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(attributes, 34);
    list.getPackInfo(nullptr, nullptr);
    // Four rows of 34 words make 136; the extra word keeps its fill pattern unless a write runs
    // over.
    std::vector<uint32_t> buffer(137, 0xAAAAAAAA);
    // One byte short of 34 * 4 * 4 = 544. The size comes back negated, and the next check shows
    // the buffer was left untouched.
    EXPECT_EQ(list.packConfigs(543, buffer.data()), -544);
    EXPECT_EQ(buffer[0], 0xAAAAAAAAu);
    EXPECT_EQ(list.packConfigs(544, nullptr), -544);
    EXPECT_EQ(list.packConfigs(544, buffer.data()), 3);
    EXPECT_EQ(buffer[0], static_cast<uint32_t>(EGL_DEPTH_SIZE));
    EXPECT_EQ(buffer[33], static_cast<uint32_t>(EGL_CONFORMANT));
    // Row 0 is the header, so guest config 2 starts at word 34 * 3 = 102, and EGL_CONFIG_ID is at
    // index 4 of the table: word 106.
    EXPECT_EQ(buffer[34 * 3 + 4], 15u);  // row of guest config 2, EGL_CONFIG_ID
    EXPECT_EQ(buffer[136], 0xAAAAAAAAu);  // nothing past the last row
}

// Compares the whole list the host receives, so order, added pairs and the terminator are all
// covered.
TEST_F(EmulatedEglConfigTest, ChooseRewritesTheGuestList) {
    struct Case {
        const char* what;
        std::vector<EGLint> guest;
        int apiLevel;
        SelectedRenderer renderer;
        std::vector<EGLint> sent;
    };
    const EGLint kPreserved = EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT;
    // 19 and 20 sit on either side of the API level limit for the preserved bit. The three-word
    // case ends in a name without a value, which must not be forwarded.
    const Case cases[] = {
        {"preserved bit dropped at 19", {EGL_SURFACE_TYPE, kPreserved, EGL_NONE}, 19,
         SELECTED_RENDERER_HOST, {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_NONE}},
        {"preserved bit kept at 20", {EGL_SURFACE_TYPE, kPreserved, EGL_NONE}, 20,
         SELECTED_RENDERER_HOST, {EGL_SURFACE_TYPE, kPreserved, EGL_NONE}},
        {"no surface type", {EGL_RED_SIZE, 8, EGL_NONE}, 30, SELECTED_RENDERER_HOST,
         {EGL_RED_SIZE, 8, EGL_SURFACE_TYPE, 0, EGL_NONE}},
        {"caveat on corvane", {EGL_NONE}, 30, SELECTED_RENDERER_CORVANE,
         {EGL_SURFACE_TYPE, 0, EGL_CONFIG_CAVEAT, EGL_DONT_CARE, EGL_NONE}},
        {"read only within the count", {EGL_RED_SIZE, 8, EGL_GREEN_SIZE}, 30,
         SELECTED_RENDERER_HOST, {EGL_RED_SIZE, 8, EGL_SURFACE_TYPE, 0, EGL_NONE}},
        {"don't care renderable", {EGL_RENDERABLE_TYPE, EGL_DONT_CARE, EGL_NONE}, 30,
         SELECTED_RENDERER_HOST,
         {EGL_RENDERABLE_TYPE, EGL_DONT_CARE, EGL_SURFACE_TYPE, 0, EGL_NONE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cindra::setPemviInfo(true, c.apiLevel);
        cindra::setRenderer(c.renderer);
        // The result is ignored; this call just makes the fake record the list it was sent.
        choose(c.guest, nullptr, 0);
        EXPECT_EQ(fake.lastChooseAttribs, c.sent);
    }
}

TEST_F(EmulatedEglConfigTest, ChooseRefusesGles3WithoutDynamicVersions) {
    // 0x44 includes the ES3 bit, so this request is refused until the feature is on and the
    // maximum version is above 2.
    const std::vector<EGLint> es3 = {EGL_RENDERABLE_TYPE, 0x44, EGL_NONE};
    EXPECT_EQ(choose(es3, nullptr, 0), 0);
    // Nothing was recorded, so the refusal came before eglChooseConfig.
    EXPECT_TRUE(fake.lastChooseAttribs.empty());
    fc::setFeatureBit(fc::GLESDynamicVersion, true);
    EXPECT_EQ(choose(es3, nullptr, 0, GLES_DISPATCH_MAX_VERSION_2), 0);
    EXPECT_EQ(choose(es3, nullptr, 0), 4);
    EXPECT_EQ(fake.lastChooseAttribs[1], 0x44);
}

TEST_F(EmulatedEglConfigTest, ChooseMapsHostMatchesToGuestIds) {
    // The host returns 14, an incompatible one, 20 (never a guest config), 11, 12.
    fake.chooseResult = std::vector<size_t>{5, 3, 1, 0, 2};
    const std::vector<EGLint> any = {EGL_NONE};
    uint32_t ids[5] = {99, 99, 99, 99, 99};
    EXPECT_EQ(choose(any, ids, 5), 3);
    // The fourth slot still holds 99, so skipped matches leave no gap and nothing is written past
    // the third id.
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + 4), (std::vector<uint32_t>{3, 0, 1, 99}));
    // With room for two, the scan stops there and returns 2, not the total of 3.
    EXPECT_EQ(choose(any, ids, 2), 2);
    EXPECT_EQ(choose(any, nullptr, 5), 3);
    fake.chooseResult.reset();
    EXPECT_EQ(choose(any, nullptr, 2), 4);  // no output: every match counts
    EXPECT_EQ(choose(any, ids, 0), 4);      // no capacity: counted, nothing stored
    fake.chooseFails = true;
    EXPECT_EQ(choose(any, ids, 5), -EGL_BAD_ATTRIBUTE);
    fake.chooseFails = false;
    // Set before the list is built, so the list is empty and chooseConfig's own count query fails
    // as well, giving 0 rather than a negative error.
    fake.getConfigsFails = true;
    EmulatedEglConfigList empty(kDisplay, GLES_DISPATCH_MAX_VERSION_3_0);
    EXPECT_EQ(empty.chooseConfig(any.data(), 1, ids, 5), 0);
}

}  // namespace
}  // namespace nimbrel
