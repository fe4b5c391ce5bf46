#include "gl-host-common/RenderSettings.h"

#include <gtest/gtest.h>

namespace {

TEST(RenderSettings, DefaultsAndOptionalOutputs) {
    EXPECT_EQ(cindra::getRenderer(), SELECTED_RENDERER_HOST);
    int major = -5, minor = -5, level = 0;
    bool phone = true;
    cindra::getGlesVersion(&major, &minor);
    cindra::getPemviInfo(&phone, &level);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    EXPECT_FALSE(phone);
    EXPECT_EQ(level, -1);
    cindra::setGlesVersion(3, 1);
    cindra::getGlesVersion(nullptr, &minor);
    EXPECT_EQ(minor, 1);
}

TEST(RenderSettings, HasExtensionMatchesWholeNames) {
    struct Case {
        const char* list;
        const char* name;
        bool expected;
    };
    const Case cases[] = {
        {"GL_A GL_AB", "GL_A", true},
        {"GL_AB GL_A", "GL_A", true},  // the search goes on past a longer name
        {"XGL_A GL_B", "GL_A", false},  // a name that ends in the wanted one is another name
        {"GL_B GL_A", "GL_A", true},
        {"GL_A GL_B ", "GL_A", true},
        {"GL_AB XGL_A", "GL_A", false},
        {"", "GL_A", false},
        {"GL_A", "GL_a", false},
        {"GL_A", "", false},
        {nullptr, "GL_A", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cindra::hasExtension(c.list, c.name), c.expected)
            << (c.list ? c.list : "(null)") << " / " << c.name;
    }
}

}  // namespace
