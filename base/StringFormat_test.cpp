#include "base/StringFormat.h"

#include <gtest/gtest.h>

namespace tavoro::base {
namespace {

TEST(StringFormatTest, AppendsBehindTheExistingText) {
    std::string s = "ab";
    appendFormat(&s, "%s-%031d", "12345678", 7);  // 40 characters
    EXPECT_EQ(s.size(), 42u);
    EXPECT_EQ(s, "ab12345678-" + std::string(30, '0') + "7");

    std::string long_text(5000, 'x');
    std::string t = "head:";
    appendFormat(&t, "%s|%d", long_text.c_str(), -12);
    EXPECT_EQ(t, "head:" + long_text + "|-12");
    EXPECT_EQ(formatString("%s=%s", "NAME", "value"), "NAME=value");
}

TEST(StringFormatTest, EmptyResultLeavesTheStringUnchanged) {
    std::string s = "keep";
    appendFormat(&s, "%s", "");
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(formatString("%s", ""), "");
}

TEST(StringFormatTest, PersistentFormatterErrorLeavesTheStringAsItWas) {
    // In the C locale a wide character outside ASCII cannot be converted: the formatter reports
    // an error on every pass.
    const wchar_t unconvertible[] = {0x20AC, 0};
    std::string s = "before";
    appendFormat(&s, "%ls", unconvertible);
    EXPECT_EQ(s, "before");
    EXPECT_EQ(formatString("x%lsy", unconvertible), "");
}

}  // namespace
}  // namespace tavoro::base
