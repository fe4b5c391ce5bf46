// A display's config list, built from fake host configuration tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "tests/support/FakeEglOsDisplay.h"

namespace {

using nimbrel::test::CountedPixelFormat;
using nimbrel::test::FakeEglOsDisplay;

struct Row {
    int r, g, b, a, depth, stencil, samples;
    int visualId = 0;
};

// (id, red, green, blue, alpha, framebuffer target) of every config, in list order.
using Summary = std::tuple<int, int, int, int, int, int>;

std::vector<Summary> buildList(std::vector<Row> rows) {
    std::vector<EglOS::ConfigInfo> infos;
    for (const Row& r : rows) {
        infos.push_back(
            FakeEglOsDisplay::row(r.r, r.g, r.b, r.a, r.depth, r.stencil, r.samples, r.visualId));
    }
    EglDisplay display(EGL_DEFAULT_DISPLAY, new FakeEglOsDisplay(std::move(infos)));
    display.initialize(0x45);
    std::vector<EGLConfig> configs(display.nConfigs());
    display.getConfigs(configs.data(), static_cast<int>(configs.size()));
    std::vector<Summary> out;
    for (EGLConfig c : configs) {
        const EglConfig* config = static_cast<EglConfig*>(c);
        out.emplace_back(config->id(), config->getConfAttrib(EGL_RED_SIZE),
                         config->getConfAttrib(EGL_GREEN_SIZE),
                         config->getConfAttrib(EGL_BLUE_SIZE),
                         config->getConfAttrib(EGL_ALPHA_SIZE),
                         config->getConfAttrib(EGL_FRAMEBUFFER_TARGET_TAVORO));
    }
    return out;
}

}  // namespace

TEST(EglConfigList, SoftwareHostLayouts) {
    // Three layouts pass; the RGB888 one becomes config 1 and an RGBA8888 copy for the frame
    // buffer becomes config 2.
    const auto list =
        buildList({{5, 6, 5, 0, 24, 8, 0}, {8, 8, 8, 0, 24, 8, 0}, {8, 8, 8, 8, 24, 8, 0}});
    const std::vector<Summary> expected = {
        {3, 5, 6, 5, 0, 0}, {1, 8, 8, 8, 0, 0}, {2, 8, 8, 8, 8, 1}, {5, 8, 8, 8, 8, 0}};
    EXPECT_EQ(list, expected);
    EXPECT_EQ(CountedPixelFormat::s_live, 0);
}

TEST(EglConfigList, FilterDropsWhatGuestsCannotUse) {
    const auto list = buildList({
        {10, 10, 10, 2, 24, 8, 0},  // deeper than 8 bits
        {8, 8, 8, 8, 16, 8, 0},     // depth 16
        {8, 8, 8, 8, 24, 0, 0},     // no stencil
        {8, 8, 8, 8, 24, 8, 4},     // 4 samples
        {6, 6, 6, 0, 24, 8, 0},     // a layout no default framebuffer is made with
        {8, 8, 8, 8, 24, 8, 2, 1},  // kept
        {8, 8, 8, 8, 24, 8, 2, 2},  // differs in the native visual only: dropped
    });
    // The one host config (id 3) and its RGB888 and RGBA8888 copies for the reserved ids.
    const std::vector<Summary> expected = {
        {1, 8, 8, 8, 0, 0}, {2, 8, 8, 8, 8, 1}, {3, 8, 8, 8, 8, 0}};
    EXPECT_EQ(list, expected);
    EXPECT_EQ(CountedPixelFormat::s_live, 0);
}

TEST(EglConfigList, OnlyUnusableHostConfigs) {
    EXPECT_TRUE(buildList({{10, 10, 10, 2, 24, 8, 0}, {8, 8, 8, 8, 16, 0, 0}}).empty());
    EXPECT_EQ(CountedPixelFormat::s_live, 0);
}

TEST(EglConfigTest, EqualityIgnoresIdsAndVisuals) {
    EglOS::ConfigInfo info;
    info.redSize = info.greenSize = info.blueSize = info.alphaSize = 8;
    info.depthSize = 24;
    info.stencilSize = 8;
    info.renderableType = EGL_OPENGL_ES2_BIT;
    EglConfig a(info);
    info.nativeVisualId = 7;
    info.nativeVisualType = 9;
    EglConfig b(info);
    b.setId(12);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(a.getConfAttrib(EGL_CONFORMANT), EGL_OPENGL_ES2_BIT);
    info.depthSize = 32;
    EglConfig c(info);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a.compatibleWith(EglConfig(a, 8, 8, 8, 0)) == false);
    info.caveat = EGL_SLOW_CONFIG;
    EXPECT_EQ(EglConfig(info).getConfAttrib(EGL_CONFORMANT), 0);
}
