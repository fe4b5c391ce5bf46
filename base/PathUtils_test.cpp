/*
 * Checks the path functions against tables of inputs and expected results, mostly with rows for
 * both host types, so the Windows rules are exercised on a POSIX system too. Most loops name their
 * row with SCOPED_TRACE, so a failure shows which input caused it. Null input and outputs that
 * must stay untouched are checked outside the tables. Only the last test works on real files, in a
 * temporary directory.
 */
#include "base/PathUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace tavoro::base {
namespace {

using Parts = std::vector<std::string>;

// A path, a host type and the text expected from a function of the two.
struct StringCase {
    const char* path;
    HostType host;
    const char* expected;
};

TEST(PathUtils, SeparatorsDependOnHostType) {
    EXPECT_TRUE(isSeparatorChar('/', kHostPosix));
    EXPECT_FALSE(isSeparatorChar('\\', kHostPosix));
    EXPECT_TRUE(isSeparatorChar('/', kHostWin32));
    EXPECT_TRUE(isSeparatorChar('\\', kHostWin32));
    EXPECT_FALSE(isSeparatorChar(':', kHostWin32));
    EXPECT_TRUE(isListSeparatorChar(':', kHostPosix));
    EXPECT_FALSE(isListSeparatorChar(';', kHostPosix));
    EXPECT_TRUE(isListSeparatorChar(';', kHostWin32));
    EXPECT_FALSE(isListSeparatorChar(':', kHostWin32));
    // Calls without a host type use this value, so their expected texts below hold only while it
    // is POSIX.
    EXPECT_EQ(kHostType, kHostPosix);
}

TEST(PathUtils, RootLengthAndHasRoot) {
    struct Case {
        const char* path;
        HostType host;
        size_t root;
        bool absolute;
    };
    // The last column does not simply follow from a root being there. "C:x" has a root of 2 but is
    // relative, and "\\server" is all root (8) yet not absolute for want of a final separator,
    // while "\\" (2) ends in one.
    const Case cases[] = {
        {"", kHostWin32, 0, false},
        {"C:\\x", kHostWin32, 3, true},
        {"C:x", kHostWin32, 2, false},
        {"c:/x", kHostWin32, 3, true},
        {"1:x", kHostWin32, 0, false},
        {"\\\\?\\C:\\x", kHostWin32, 4, true},
        {"\\\\.\\pipe", kHostWin32, 4, true},
        {"\\x", kHostWin32, 1, true},
        {"\\", kHostWin32, 1, true},
        {"\\\\", kHostWin32, 2, true},
        {"\\\\\\x", kHostWin32, 3, true},
        {"\\\\server\\share", kHostWin32, 9, true},
        {"\\\\server", kHostWin32, 8, false},
        {"x\\y", kHostWin32, 0, false},
        {"/x", kHostPosix, 1, true},
        {"x", kHostPosix, 0, false},
        {"\\x", kHostPosix, 0, false},
        {"//x", kHostPosix, 1, true},
        {"C:/x", kHostPosix, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " host " + std::to_string(c.host));
        EXPECT_EQ(rootLength(c.path, c.host), c.root);
        // The std::string argument picks the string_view overload, while the char pointer in the
        // line above picks the other; both must agree.
        EXPECT_EQ(rootLength(std::string(c.path), c.host), c.root);
        EXPECT_EQ(hasRoot(c.path, c.host), c.absolute);
    }
    EXPECT_EQ(rootLength(static_cast<const char*>(nullptr), kHostWin32), 0u);
    EXPECT_FALSE(hasRoot(static_cast<const char*>(nullptr), kHostPosix));
}

TEST(PathUtils, PathExtension) {
    // The search runs from the end and stops at the first dot or separator. So "c.tar.gz" gives
    // ".gz", "a.b/c" gives nothing, and "a.b\c" gives ".b\c" only where the backslash does not
    // separate. A leading dot counts too: ".bashrc" is all extension.
    const StringCase cases[] = {
        {"a.b/c", kHostPosix, ""},       {"a.b\\c", kHostWin32, ""},
        {"a.b\\c", kHostPosix, ".b\\c"}, {"c.tar.gz", kHostPosix, ".gz"},
        {"dir/.bashrc", kHostPosix, ".bashrc"}, {"noext", kHostWin32, ""},
        {"", kHostPosix, ""},            {"x.", kHostPosix, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pathExtension(c.path, c.host), c.expected);
    }
    // The view points into the argument.
    const std::string p = "/tmp/file.txt";
    // "/tmp/file" is 9 characters long, so the dot sits at offset 9. `p` is a named string because
    // a view into a temporary would dangle.
    EXPECT_EQ(pathExtension(p, kHostPosix).data(), p.data() + 9);
}

TEST(PathUtils, TrailingSeparators) {
    // The floor is one character, not the root: "//" stops at "/", but "C:\" loses its separator
    // and becomes "C:".
    const StringCase cases[] = {
        {"/", kHostPosix, "/"},       {"//", kHostPosix, "/"},     {"a//", kHostPosix, "a"},
        {"a\\", kHostPosix, "a\\"},   {"C:\\", kHostWin32, "C:"},  {"a\\/", kHostWin32, "a"},
        {"", kHostWin32, ""},         {"\\", kHostWin32, "\\"},    {"abc", kHostPosix, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(stripTrailingSeparators(c.path, c.host), c.expected);
    }
    EXPECT_EQ(ensureTrailingSeparator("", kHostPosix), "");
    EXPECT_EQ(ensureTrailingSeparator("a", kHostPosix), "a/");
    EXPECT_EQ(ensureTrailingSeparator("a", kHostWin32), "a\\");
    // Either separator counts as present, whatever the host type.
    EXPECT_EQ(ensureTrailingSeparator("a\\", kHostPosix), "a\\");
    EXPECT_EQ(ensureTrailingSeparator(std::string("a/"), kHostWin32), "a/");
}

TEST(PathUtils, SplitDirAndBase) {
    struct Case {
        const char* path;
        HostType host;
        const char* dir;
        const char* base;
    };
    // With no separator after the root, the directory is the root itself ("C:x" gives "C:"), or
    // "." when there is no root. "a\b" is a single name on POSIX.
    const Case cases[] = {
        {"a/b", kHostPosix, "a/", "b"},
        {"/b", kHostPosix, "/", "b"},
        {"b", kHostPosix, ".", "b"},
        {"/usr/lib/libm.so.6", kHostPosix, "/usr/lib/", "libm.so.6"},
        {"a\\b", kHostPosix, ".", "a\\b"},
        {"C:\\dir\\file.txt", kHostWin32, "C:\\dir\\", "file.txt"},
        {"C:x", kHostWin32, "C:", "x"},
        {"C:\\x", kHostWin32, "C:\\", "x"},
        {"\\\\server\\share", kHostWin32, "\\\\server\\", "share"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The marker text shows that a call really wrote its output or, for the refused calls
        // further down, that it did not.
        std::string dir = "unset", base = "unset";
        ASSERT_TRUE(splitDirAndBase(c.path, c.host, &dir, &base));
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(base, c.base);
    }
    std::string dir = "unset", base = "unset";
    EXPECT_FALSE(splitDirAndBase("a/", kHostPosix, &dir, &base));
    EXPECT_FALSE(splitDirAndBase("a\\", kHostWin32, &dir, &base));
    EXPECT_FALSE(splitDirAndBase("/", kHostPosix, &dir, &base));
    EXPECT_FALSE(splitDirAndBase("", kHostPosix, &dir, &base));
    EXPECT_FALSE(splitDirAndBase(nullptr, kHostPosix, &dir, &base));
    // Checked once for all five refusals, and before the calls below, which write to the same two
    // strings.
    EXPECT_EQ(dir, "unset");
    EXPECT_EQ(base, "unset");
    // Outputs are optional.
    EXPECT_TRUE(splitDirAndBase("a/b", kHostPosix, nullptr, &base));
    EXPECT_EQ(base, "b");
    EXPECT_TRUE(splitDirAndBase("x/y", kHostPosix, &dir, nullptr));
    EXPECT_EQ(dir, "x/");
}

TEST(PathUtils, JoinTwoPaths) {
    struct Case {
        const char* a;
        const char* b;
        HostType host;
        const char* joined;
    };
    // "D:b" has a drive but is not absolute, so it is appended. "C:" and "x" join without a
    // separator, as the first is only a root. "a\" on POSIX gets a slash, since its backslash is
    // part of the name.
    const Case cases[] = {
        {"C:\\a", "b", kHostWin32, "C:\\a\\b"},
        {"C:\\a\\", "b", kHostWin32, "C:\\a\\b"},
        {"C:\\a", "D:\\b", kHostWin32, "D:\\b"},
        {"C:\\a", "D:b", kHostWin32, "C:\\a\\D:b"},
        {"C:", "x", kHostWin32, "C:x"},
        {"a/", "b", kHostWin32, "a/b"},
        {"", "b", kHostWin32, "b"},
        {"a", "", kHostWin32, "a"},
        {"/", "x", kHostPosix, "/x"},
        {"/usr/lib", "libm.so.6", kHostPosix, "/usr/lib/libm.so.6"},
        {"/usr/lib/", "x", kHostPosix, "/usr/lib/x"},
        {"/usr/lib", "/opt/x", kHostPosix, "/opt/x"},
        {"a\\", "b", kHostPosix, "a\\/b"},
        {"a", "C:\\b", kHostPosix, "a/C:\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " + " + c.b);
        EXPECT_EQ(joinTwoPaths(c.a, c.b, c.host), c.joined);
    }
    EXPECT_EQ(joinTwoPaths("dir", "file"), "dir/file");
}

TEST(PathUtils, JoinPaths) {
    EXPECT_EQ(joinPaths(std::vector<std::string>{}), "");
    // A braced list prefers the initializer_list overload, so the vector one is spelled out where
    // it is meant.
    EXPECT_EQ(joinPaths({"only"}), "only");
    EXPECT_EQ(joinPaths({"/opt/app", "lib64", "vulkan", "icd.json"}),
              "/opt/app/lib64/vulkan/icd.json");
    // "/etc" is absolute and throws away "/opt/app/lib", built from the first two pieces.
    EXPECT_EQ(joinPaths(std::vector<std::string>{"/opt/app/", "lib", "/etc", "x"}), "/etc/x");
}

TEST(PathUtils, SplitAndJoinComponents) {
    struct Case {
        const char* path;
        HostType host;
        Parts parts;
        const char* rejoined;
    };
    // Splitting and rejoining is not always an exact round trip. "C:/a/b/" comes back as "C:/a\b":
    // the root keeps its own text, the trailing slash is lost, and the separators between names
    // become the host's.
    const Case cases[] = {
        {"C:\\a\\\\b", kHostWin32, {"C:\\", "a", "b"}, "C:\\a\\b"},
        {"C:/a/b/", kHostWin32, {"C:/", "a", "b"}, "C:/a\\b"},
        {"a\\b", kHostWin32, {"a", "b"}, "a\\b"},
        {"\\\\server\\share\\x", kHostWin32, {"\\\\server\\", "share", "x"},
         "\\\\server\\share\\x"},
        {"/usr//lib/", kHostPosix, {"/", "usr", "lib"}, "/usr/lib"},
        {"a\\b/c", kHostPosix, {"a\\b", "c"}, "a\\b/c"},
        {"", kHostPosix, {}, ""},
        {"/", kHostPosix, {"/"}, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Parts parts = splitPath(c.path, c.host);
        EXPECT_EQ(parts, c.parts);
        EXPECT_EQ(joinPathComponents(parts, c.host), c.rejoined);
    }
    EXPECT_EQ(joinPathComponents({"/", "a"}, kHostWin32), "/a");
    EXPECT_EQ(joinPathComponents({"a", "b"}, kHostWin32), "a\\b");
    // Eight one-letter names count as 8 * 2 = 16, over the limit of 15, so this case goes through
    // the reserve branch.
    EXPECT_EQ(joinPathComponents({"a", "b", "c", "d", "e", "f", "g", "h"}, kHostPosix),
              "a/b/c/d/e/f/g/h");
}

TEST(PathUtils, NormalizeComponents) {
    struct Case {
        Parts in;
        Parts out;
    };
    // In the first row "." is skipped and ".." removes "b", leaving "a" and "c". A ".." with
    // nothing before it, or after another "..", is kept.
    const Case cases[] = {
        {{"a", ".", "b", "..", "c"}, {"a", "c"}},
        {{"..", "..", "a"}, {"..", "..", "a"}},
        {{"a", "..", ".."}, {".."}},
        {{".", "."}, {"."}},
        {{}, {"."}},
        {{"/", ".."}, {"."}},  // a root is an ordinary entry
        {{"/", "a", "..", "b"}, {"/", "b"}},
    };
    for (const auto& c : cases) {
        // The function rewrites its argument, so each row is copied first.
        Parts parts = c.in;
        normalizeComponents(parts);
        EXPECT_EQ(parts, c.out);
    }
}

TEST(PathUtils, RelativePath) {
    EXPECT_EQ(relativePath("/usr/lib", "/usr/lib/x/y", kHostPosix), "x/y");
    EXPECT_EQ(relativePath("/usr/lib/", "/usr//lib/x", kHostPosix), "x");
    // Equal paths leave no components, so the result is empty, not ".".
    EXPECT_EQ(relativePath("/usr/lib", "/usr/lib", kHostPosix), "");
    // A path with fewer components than the base comes back unchanged, as does one that differs in
    // a component, like the two drives below.
    EXPECT_EQ(relativePath("/usr/lib", "/usr", kHostPosix), "/usr");
    EXPECT_EQ(relativePath("/usr/lib", "/usr/LIB/x", kHostPosix), "/usr/LIB/x");
    EXPECT_EQ(relativePath("C:\\a", "C:\\a\\b\\c", kHostWin32), "b\\c");
    EXPECT_EQ(relativePath("C:\\a", "D:\\a\\b", kHostWin32), "D:\\a\\b");
}

TEST(PathUtils, ExistsAndMove) {
    const nimbrel::testing::TempDir tmp("nimbrel_paths");
    // Asserted because with an empty path the names below would become "/a" and "/b", in the file
    // system root.
    ASSERT_FALSE(tmp.path().empty());
    const std::string dir = tmp.path();
    EXPECT_TRUE(pathExists(dir.c_str()));
    EXPECT_TRUE(pathExists((dir + "/").c_str()));
    // A trailing backslash is dropped here even on POSIX.
    EXPECT_TRUE(pathExists((dir + "//\\").c_str()));
    // Stripping keeps one character; otherwise "/" would become an empty name and be reported
    // missing.
    EXPECT_TRUE(pathExists("/"));
    EXPECT_FALSE(pathExists((dir + "/missing").c_str()));
    EXPECT_FALSE(pathExists(""));
    EXPECT_FALSE(pathExists(nullptr));

    const std::string a = dir + "/a", b = dir + "/b";
    FILE* f = std::fopen(a.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(pathExists(a.c_str()));
    EXPECT_TRUE(movePath(a.c_str(), b.c_str()));
    EXPECT_FALSE(pathExists(a.c_str()));
    EXPECT_TRUE(pathExists(b.c_str()));
    // The first move took the source away, so the same call now fails.
    EXPECT_FALSE(movePath(a.c_str(), b.c_str()));
}

}  // namespace
}  // namespace tavoro::base
