#include "base/Utf16String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace tavoro::base {
namespace {

std::u16string unitsOf(const Utf16String& s) { return std::u16string(s.c_str(), s.size()); }

TEST(Utf16StringTest, RoundTripsIncludingSurrogatePairs) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"plain ascii", u"plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"a\xF4\x8F\xBF\xBFz", {u'a', 0xDBFF, 0xDFFF, u'z'}},
        {std::string("nul\0inside", 10), std::u16string(u"nul\0inside", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        Utf16String s(c.utf8);
        EXPECT_EQ(unitsOf(s), c.utf16);
        EXPECT_EQ(s.c_str()[s.size()], 0);
        EXPECT_EQ(s.toUtf8(), c.utf8);
        EXPECT_EQ(utf16ToUtf8(c.utf16.data(), static_cast<int>(c.utf16.size())), c.utf8);
    }
}

TEST(Utf16StringTest, InvalidInputBecomesReplacementCharacters) {
    constexpr char16_t R = 0xFFFD;
    struct Case {
        const char* utf8;
        std::u16string utf16;
    };
    const Case fromUtf8[] = {
        {"\xFF", {R}},
        {"a\x80z", {u'a', R, u'z'}},
        {"\xE2\x82", {R}},                  // truncated sequence at the end: one replacement
        {"\xE2\x82z", {R, u'z'}},           // truncated sequence before ASCII
        {"\xC0\x80", {R, R}},               // overlong
        {"\xED\xA0\x80", {R, R, R}},        // encoded surrogate
        {"\xF4\x90\x80\x80", {R, R, R, R}}, // above U+10FFFF
        {"\xF0\x9F\x98", {R}},
    };
    for (const auto& c : fromUtf8) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(unitsOf(Utf16String(c.utf8)), c.utf16);
        EXPECT_FALSE(isValidUtf8(c.utf8));
    }
    // The replacement character itself, and the longest forms, are valid text.
    for (const char* valid : {"", "abc", "\xEF\xBF\xBD", "caf\xC3\xA9", "\xF0\x9F\x98\x80",
                              "\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(isValidUtf8(valid)) << valid;
    }

    struct WideCase {
        std::u16string utf16;
        std::string utf8;
    };
    const WideCase fromUtf16[] = {
        {{0xD800}, "\xEF\xBF\xBD"},
        {{0xDC00, u'a'}, "\xEF\xBF\xBD" "a"},
        {{0xD83D, u'x'}, "\xEF\xBF\xBD" "x"},
        {{u'a', 0xD83D}, "a\xEF\xBF\xBD"},
        {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // pair in the wrong order
    };
    for (const auto& c : fromUtf16) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf16ToUtf8(c.utf16.data(), static_cast<int>(c.utf16.size())), c.utf8);
        Utf16String s;
        s.append(c.utf16.data(), c.utf16.size());
        EXPECT_EQ(s.toUtf8(), c.utf8);
    }
}

TEST(Utf16StringTest, EmptyStringsAndRelease) {
    Utf16String none;
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.c_str()[0], 0);
    EXPECT_EQ(none.release(), nullptr);

    Utf16String empty("");
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.c_str()[0], 0);

    Utf16String text("hi");
    std::unique_ptr<char16_t[]> owned(text.release());
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(std::u16string(owned.get()), u"hi");
    EXPECT_EQ(text.size(), 0u);
    EXPECT_EQ(text.release(), nullptr);

    Utf16String bad;
    bad.assign("abc", -2);
    EXPECT_EQ(bad.size(), 0u);
    bad.assign("abc", -1);  // up to the terminator, which is not counted
    EXPECT_EQ(unitsOf(bad), u"abc");
}

TEST(Utf16StringTest, ResizeAndLengthConstructor) {
    Utf16String s("abcdef");
    s.resize(3);
    EXPECT_EQ(unitsOf(s), u"abc");
    EXPECT_EQ(s.c_str()[3], 0);
    s.resize(5);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(std::u16string(s.c_str()), u"abc");  // 0 written at the old length
    EXPECT_EQ(s.c_str()[5], 0);
    s.resize(0);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.release(), nullptr);

    Utf16String sized(size_t{4});
    EXPECT_EQ(sized.size(), 4u);
    EXPECT_EQ(sized.c_str()[0], 0);
    EXPECT_EQ(sized.c_str()[4], 0);
    Utf16String zero(size_t{0});
    EXPECT_EQ(zero.release(), nullptr);
}

TEST(Utf16StringTest, AppendAssignAndCopy) {
    Utf16String s("ab");
    s.append(static_cast<const char16_t*>(nullptr));
    s.append(u"");
    s.append(u"xyz", 0);
    EXPECT_EQ(unitsOf(s), u"ab");
    s.append(u"cd");
    s.append(u"efgh", 2);
    EXPECT_EQ(unitsOf(s), u"abcdef");
    s.append(s);  // the source lives in the array being replaced
    EXPECT_EQ(unitsOf(s), u"abcdefabcdef");
    s.append(s.c_str() + 6, 3);
    EXPECT_EQ(unitsOf(s), u"abcdefabcdefabc");

    Utf16String copy(s);
    s.assign(u"wide");
    EXPECT_EQ(unitsOf(copy), u"abcdefabcdefabc");
    EXPECT_EQ(unitsOf(s), u"wide");
    s.assign(s.c_str() + 1);  // the source lives in the array being replaced
    EXPECT_EQ(unitsOf(s), u"ide");
    copy = s;
    const Utf16String& alias = copy;
    copy = alias;  // self-assignment
    EXPECT_EQ(unitsOf(copy), u"ide");
    Utf16String moved(std::move(copy));
    EXPECT_EQ(unitsOf(moved), u"ide");
    Utf16String fromWide(u"\u00E9t\u00E9");
    EXPECT_EQ(fromWide.toUtf8(), "\xC3\xA9t\xC3\xA9");
}

TEST(Utf16StringTest, StaticConversionLengthsAndErrors) {
    const char* smile = "\xF0\x9F\x98\x80";
    EXPECT_EQ(Utf16String::utf16LengthOf("ab", 2), 2);
    EXPECT_EQ(Utf16String::utf16LengthOf("ab", -1), 3);  // the terminator counts
    EXPECT_EQ(Utf16String::utf16LengthOf(smile, 4), 2);
    EXPECT_EQ(Utf16String::utf16LengthOf("ab", 0), 0);
    EXPECT_EQ(Utf16String::utf16LengthOf(nullptr, 0), 0);
    EXPECT_EQ(Utf16String::utf16LengthOf("ab", -2), -1);
    EXPECT_EQ(Utf16String::utf16LengthOf(nullptr, 2), -1);

    char16_t wide[4] = {9, 9, 9, 9};
    EXPECT_EQ(Utf16String::utf8ToUtf16Into(nullptr, 4, "ab", 2), -1);
    EXPECT_EQ(Utf16String::utf8ToUtf16Into(wide, -1, "ab", 2), -1);
    EXPECT_EQ(Utf16String::utf8ToUtf16Into(wide, 4, nullptr, 2), -1);
    EXPECT_EQ(Utf16String::utf8ToUtf16Into(wide, 4, "ab", -2), -1);
    EXPECT_EQ(Utf16String::utf8ToUtf16Into(wide, 1, "ab", 2), -1);  // does not fit
    EXPECT_EQ(Utf16String::utf8ToUtf16Into(wide, 0, "ab", 2), -1);
    EXPECT_EQ(Utf16String::utf8ToUtf16Into(wide, 4, "ab", 0), 0);
    EXPECT_EQ(wide[0], 9);
    EXPECT_EQ(Utf16String::utf8ToUtf16Into(wide, 2, smile, 4), 2);
    EXPECT_EQ(wide[0], 0xD83D);
    EXPECT_EQ(wide[1], 0xDE00);
    EXPECT_EQ(wide[2], 9);  // nothing written past the converted units
    EXPECT_EQ(Utf16String::utf8ToUtf16Into(wide, 4, "xyz", -1), 4);
    EXPECT_EQ(std::u16string(wide), u"xyz");

    const char16_t* text = u"\u00E9a";
    EXPECT_EQ(Utf16String::utf8LengthOf(text, 2), 3);
    EXPECT_EQ(Utf16String::utf8LengthOf(text, -1), 4);
    EXPECT_EQ(Utf16String::utf8LengthOf(text, 0), 0);
    EXPECT_EQ(Utf16String::utf8LengthOf(text, -5), -1);
    EXPECT_EQ(Utf16String::utf8LengthOf(nullptr, 1), -1);

    char narrow[8];
    std::fill(std::begin(narrow), std::end(narrow), 'Q');
    EXPECT_EQ(Utf16String::utf16ToUtf8Into(nullptr, 8, text, 2), -1);
    EXPECT_EQ(Utf16String::utf16ToUtf8Into(narrow, -3, text, 2), -1);
    EXPECT_EQ(Utf16String::utf16ToUtf8Into(narrow, 8, nullptr, 2), -1);
    EXPECT_EQ(Utf16String::utf16ToUtf8Into(narrow, 8, text, -2), -1);
    EXPECT_EQ(Utf16String::utf16ToUtf8Into(narrow, 2, text, 2), -1);
    EXPECT_EQ(Utf16String::utf16ToUtf8Into(narrow, 8, text, 0), 0);
    EXPECT_EQ(Utf16String::utf16ToUtf8Into(narrow, 3, text, 2), 3);
    EXPECT_EQ(std::string(narrow, 4), "\xC3\xA9" "aQ");
    EXPECT_EQ(Utf16String::utf16ToUtf8Into(narrow, 8, text, -1), 4);
    EXPECT_STREQ(narrow, "\xC3\xA9" "a");

    EXPECT_EQ(utf16ToUtf8(text, -1), "\xC3\xA9" "a");  // without the terminator
    EXPECT_EQ(utf16ToUtf8(text, 1), "\xC3\xA9");
    EXPECT_EQ(utf16ToUtf8(text, 0), "");
    EXPECT_EQ(utf16ToUtf8(text, -2), "");
    EXPECT_EQ(utf16ToUtf8(nullptr, 3), "");
}

}  // namespace
}  // namespace tavoro::base
