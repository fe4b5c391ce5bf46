// The host GL function table's resolution rules against a fake GL library and a recording
// getProcAddress callable. No GL context: the only entry called is the fake glGetString.
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/GlLibrary.h"

namespace {

// What the fake glGetString reports. A GL entry is a plain function pointer and carries no state,
// so the strings sit at namespace scope. SetUp puts the defaults back, so a test sets its own
// strings after SetUp and before the load that reads them.
const char* g_versionString = "OpenGL ES 2.0 fake";
const char* g_rendererString = "fake renderer";

// Answers two names and gives null for any other.
const GLubyte* KHRONOS_APIENTRY fakeGetString(GLenum name) {
    const char* s = name == 0x1F02 ? g_versionString : name == 0x1F01 ? g_rendererString : nullptr;
    return reinterpret_cast<const GLubyte*>(s);
}

// Distinct addresses that are never called.
void* fakeAddress(int n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x10000 + 16 * n)); }

// Entries every load needs before the table counts as loaded.
const char* const kMinimumSet[] = {
    "glGetIntegerv", "glGetError", "glBindTexture", "glGenTextures", "glDeleteTextures",
    "glTexImage2D", "glTexParameteri", "glPixelStorei", "glReadPixels", "glEnable", "glDisable",
    "glViewport", "glClear", "glClearColor", "glDrawArrays", "glFlush", "glFinish",
};

// A host library whose exports are a map that tests edit before or between loads. Each lookup is
// logged, hit or miss, so a test can tell a name that was tried and missing from one that was
// never tried.
class FakeGlLibrary : public GlLibrary {
public:
    // glGetString has to be a real function because a load calls it. The minimum set gets indexes
    // 0 to 16, so glBindTexture is 0x10000 + 16 * 2 = 0x10020. Tests number their own addresses
    // from 100 up and so never collide with these.
    FakeGlLibrary() {
        symbols["glGetString"] = reinterpret_cast<void*>(&fakeGetString);
        int n = 0;
        for (const char* name : kMinimumSet) symbols[name] = fakeAddress(n++);
    }
    void* findSymbol(const char* name) override {
        // Logged before the search, so that misses are counted too.
        lookups.emplace_back(name);
        auto it = symbols.find(name);
        return it == symbols.end() ? nullptr : it->second;
    }
    int lookupsOf(const std::string& name) const {
        return static_cast<int>(std::count(lookups.begin(), lookups.end(), name));
    }
    std::map<std::string, void*> symbols;
    std::vector<std::string> lookups;
};

// The getProcAddress side of a load. Names go into the log in the order asked, whatever the
// answer.
struct RecordingCallable {
    std::map<std::string, void*> answers;
    bool answerEverything = false;  // like Mesa's eglGetProcAddress
    std::vector<std::string> asked;

    // The lambda holds a pointer to this object, so copies of the function all log into the same
    // record, and the object must outlive any load that uses it.
    GLDispatch::GetProcAddressFunc func() {
        return [this](const char* name) -> void* {
            asked.emplace_back(name);
            auto it = answers.find(name);
            // A listed answer wins over answerEverything, even when the listed answer is null.
            if (it != answers.end()) return it->second;
            // The catch-all address matches no other address used here, so an entry wrongly filled
            // by the callable shows up in a comparison.
            return answerEverything ? fakeAddress(9999) : nullptr;
        };
    }
    int askedFor(const std::string& name) const {
        return static_cast<int>(std::count(asked.begin(), asked.end(), name));
    }
};

// Linear search by exact name. The index is written only on a match, so after a null return the
// caller's variable keeps its old value.
const GLDispatchEntryInfo* infoOf(const std::string& name, size_t* index = nullptr) {
    for (size_t i = 0; i < kGLDispatchEntryCount; ++i) {
        if (name == GLDispatch::kEntryInfo[i].name) {
            if (index) *index = i;
            return &GLDispatch::kEntryInfo[i];
        }
    }
    return nullptr;
}

// Reads an entry through its table index, so data-driven cases can name entries as strings. A name
// the table lacks is reported as a failure, since a bare null would look like an entry that did
// not resolve.
void* entry(const std::string& name) {
    size_t index = 0;
    if (!infoOf(name, &index)) {
        ADD_FAILURE() << "no entry " << name;
        return nullptr;
    }
    return GLDispatch::entryAddress(index);
}

// The entries are static and shared by all GLDispatch objects, while the loaded flag and version
// belong to each object. A new GLDispatch alone is therefore not a clean start: the entries must
// be cleared as well.
class GLDispatchTest : public ::testing::Test {
protected:
    // Loops over cases also call this directly to start each case from an empty table. It leaves
    // lib and callable alone, so their logs keep growing across such cases.
    void SetUp() override {
        GLDispatch::clearEntries();
        g_versionString = "OpenGL ES 2.0 fake";
        g_rendererString = "fake renderer";
    }
    // Keeps the fake addresses from outliving the test in the static table.
    void TearDown() override { GLDispatch::clearEntries(); }

    // The callable is never asked for a core-kind name.
    void expectCallableAskedOnlyExtensionNames() {
        for (const std::string& name : callable.asked) {
            const GLDispatchEntryInfo* info = infoOf(name);
            // Fails for a name that is not in the table at all, such as a suffixed variant made up
            // during the load. It also guards the dereference below; being an ASSERT in a helper,
            // it ends only the helper and not the calling test.
            ASSERT_NE(info, nullptr) << name;
            EXPECT_EQ(info->kind, GLDispatchKind::Extension) << name;
        }
    }

    FakeGlLibrary lib;
    RecordingCallable callable;
};

// Pins the table's shape, so that an entry added, dropped or moved to another group is noticed.
// The group sizes add up to 555, as do the 252 core and 303 extension entries.
TEST_F(GLDispatchTest, GeneratedTableMatchesTheGroups) {
    ASSERT_EQ(kGLDispatchEntryCount, 555u);
    ASSERT_EQ(kGLDispatchGroupCount, 8u);
    const size_t groupSizes[] = {71, 50, 103, 54, 78, 16, 117, 66};
    size_t perGroup[8] = {};
    size_t core = 0;
    // Starting at 1 makes a group number of 0 fail the check below, before it is used as group - 1
    // to index perGroup.
    unsigned lastGroup = 1;
    for (const GLDispatchEntryInfo& info : GLDispatch::kEntryInfo) {
        ASSERT_GE(info.group, lastGroup) << info.name << ": groups are in load order";
        lastGroup = info.group;
        ++perGroup[info.group - 1];
        if (info.kind == GLDispatchKind::Core) ++core;
    }
    EXPECT_EQ(core, 252u);
    EXPECT_EQ(kGLDispatchEntryCount - core, 303u);
    for (int g = 0; g < 8; ++g) EXPECT_EQ(perGroup[g], groupSizes[g]) << "group " << g + 1;
}

// Spot checks placed mostly at group edges, where a shift by one shows. With group sizes 71 and
// 50, index 70 ends group 1, 71 starts group 2, 120 ends it and 121 starts group 3.
TEST_F(GLDispatchTest, GoldenEntries) {
    struct Golden {
        size_t index;
        const char* name;
        unsigned group;
        GLDispatchKind kind;
        // Uses the numbers of GLESVersion: 3 is GLES_3_0, 4 is GLES_3_1, and 0 means the entry has
        // no version gate.
        int minVersion;
    };
    const Golden goldens[] = {
        {0, "glActiveTexture", 1, GLDispatchKind::Core, 0},
        {11, "glClearDepth", 1, GLDispatchKind::Core, 0},
        {70, "glPopClientAttrib", 1, GLDispatchKind::Core, 0},
        {71, "glIsRenderbufferEXT", 2, GLDispatchKind::Extension, 0},
        {120, "glGetGlobalTexName", 2, GLDispatchKind::Extension, 0},
        {121, "glAlphaFunc", 3, GLDispatchKind::Core, 0},
        {224, "glCurrentPaletteMatrixARB", 4, GLDispatchKind::Extension, 0},
        {278, "glBlendColor", 5, GLDispatchKind::Core, 0},
        {371, "glPopDebugGroupKHR", 6, GLDispatchKind::Extension, 0},
        {372, "glGetStringi", 7, GLDispatchKind::Extension, 3},
        {488, "glIsEnablediEXT", 7, GLDispatchKind::Extension, 3},
        {489, "glGetBooleani_v", 8, GLDispatchKind::Extension, 4},
        {554, "glGetFramebufferParameteriv", 8, GLDispatchKind::Extension, 4},
    };
    for (const Golden& g : goldens) {
        const GLDispatchEntryInfo& info = GLDispatch::kEntryInfo[g.index];
        EXPECT_STREQ(info.name, g.name);
        EXPECT_EQ(info.group, g.group) << g.name;
        EXPECT_EQ(info.kind, g.kind) << g.name;
        EXPECT_EQ(info.minVersion, g.minVersion) << g.name;
    }
    // Signatures as the Khronos headers declare them, and ours for the names they lack.
    static_assert(std::is_same_v<decltype(GLDispatch::glBindTexture), void (*)(GLenum, GLuint)>);
    // These checks run at compile time and compare exact types, so even a lost const on a return
    // type or parameter stops the build.
    static_assert(std::is_same_v<decltype(GLDispatch::glGetString), const GLubyte* (*)(GLenum)>);
    static_assert(std::is_same_v<decltype(GLDispatch::glDepthRange), void (*)(GLdouble, GLdouble)>);
    static_assert(std::is_same_v<decltype(GLDispatch::glDepthRangef), void (*)(GLfloat, GLfloat)>);
    static_assert(std::is_same_v<decltype(GLDispatch::glTexImage2D),
                                 void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum,
                                          GLenum, const void*)>);
    static_assert(std::is_same_v<decltype(GLDispatch::glMapBufferRange),
                                 void* (*)(GLenum, GLintptr, GLsizeiptr, GLbitfield)>);
    static_assert(std::is_same_v<decltype(GLDispatch::glFenceSync), GLsync (*)(GLenum, GLbitfield)>);
    static_assert(std::is_same_v<decltype(GLDispatch::glClearColorx),
                                 void (*)(GLfixed, GLfixed, GLfixed, GLfixed)>);
    static_assert(std::is_same_v<decltype(GLDispatch::glGetGlobalTexName), GLuint (*)(GLuint)>);
    static_assert(std::is_same_v<decltype(GLDispatch::glVertexAttribPointerWithDataSize),
                                 void (*)(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*,
                                          GLsizei)>);
    static_assert(std::is_same_v<decltype(GLDispatch::glDebugMessageCallbackKHR),
                                 void (*)(void (*)(GLenum, GLenum, GLuint, GLenum, GLsizei,
                                                   const GLchar*, const void*),
                                          const void*)>);
}

// A core entry takes the first name the library exports, in the order plain, OES, EXT, ARB, then
// the plain alias. Each case exports just enough names to show one step of that order.
TEST_F(GLDispatchTest, CoreEntriesFallBackToSuffixesThenAliases) {
    struct Case {
        std::vector<std::string> exported;
        const char* entryName;
        const char* expected;  // exported name whose address the entry gets; null: stays null
    };
    const Case cases[] = {
        {{"glActiveTextureARB"}, "glActiveTexture", "glActiveTextureARB"},
        {{"glActiveTextureEXT", "glActiveTextureARB"}, "glActiveTexture", "glActiveTextureEXT"},
        {{"glActiveTextureOES", "glActiveTextureEXT"}, "glActiveTexture", "glActiveTextureOES"},
        {{"glActiveTexture", "glActiveTextureOES"}, "glActiveTexture", "glActiveTexture"},
        {{"glDepthRange"}, "glDepthRangef", "glDepthRange"},
        {{"glDepthRangef"}, "glDepthRange", "glDepthRangef"},
        {{"glClearDepth"}, "glClearDepthf", "glClearDepth"},
        {{"glClearDepthf"}, "glClearDepth", "glClearDepthf"},
        // Suffixes come before the alias; the alias is tried without suffixes.
        {{"glDepthRangefOES", "glDepthRange"}, "glDepthRangef", "glDepthRangefOES"},
        {{"glDepthRangeOES"}, "glDepthRangef", nullptr},
        {{"glGenerateMipmapOES", "glGenerateMipmapEXT"}, "glGenerateMipmap", "glGenerateMipmapOES"},
        {{}, "glPushAttrib", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entryName);
        // Entries already set are kept by a load, so without this reset a case would see the
        // addresses resolved for the case before it.
        SetUp();
        FakeGlLibrary host;
        RecordingCallable gpa;
        // The callable would answer any name, so the null rows prove that it is not consulted for
        // core entries.
        gpa.answerEverything = true;
        int n = 100;
        // Addresses follow the order of the list. With glActiveTextureEXT and glActiveTextureARB
        // exported they are 0x10640 and 0x10650, and the entry must hold the first.
        for (const std::string& name : c.exported) host.symbols[name] = fakeAddress(n++);
        GLDispatch dispatch;
        ASSERT_TRUE(dispatch.loadFunctions(GLES_2_0, &host, gpa.func()));
        EXPECT_EQ(entry(c.entryName), c.expected ? host.symbols[c.expected] : nullptr);
        EXPECT_EQ(gpa.askedFor(c.entryName), 0);
    }
}

// The plain name and its three suffixed forms are each looked up exactly once. After that the
// entry is left null, although the callable would have supplied an address.
TEST_F(GLDispatchTest, MissingCoreEntryStaysNullAndTheCallableIsNotAsked) {
    callable.answerEverything = true;
    GLDispatch dispatch;
    // Asking for GLES_3_1 opens the version-gated groups too, so the check on the callable's log
    // at the end covers the whole table.
    ASSERT_TRUE(dispatch.loadFunctions(GLES_3_1, &lib, callable.func()));
    EXPECT_EQ(GLDispatch::glPushAttrib, nullptr);
    for (const char* name : {"glPushAttrib", "glPushAttribOES", "glPushAttribEXT", "glPushAttribARB"}) {
        EXPECT_EQ(lib.lookupsOf(name), 1) << name;
    }
    expectCallableAskedOnlyExtensionNames();
}

// An extension entry tries the library first and the callable second, both with the exact name.
// The three parts cover a hit in the callable only, a miss in both and a hit in the library only.
TEST_F(GLDispatchTest, ExtensionEntriesAskTheCallableOnceByTheirPlainName) {
    callable.answers["glEGLImageTargetTexture2DOES"] = fakeAddress(200);
    lib.symbols["glBindFramebufferEXT"] = fakeAddress(201);
    GLDispatch dispatch;
    ASSERT_TRUE(dispatch.loadFunctions(GLES_2_0, &lib, callable.func()));

    EXPECT_EQ(reinterpret_cast<void*>(GLDispatch::glEGLImageTargetTexture2DOES), fakeAddress(200));
    EXPECT_EQ(callable.askedFor("glEGLImageTargetTexture2DOES"), 1);
    // A null answer is stored as null; no suffixed variant is tried anywhere.
    EXPECT_EQ(GLDispatch::glGetGraphicsResetStatusEXT, nullptr);
    EXPECT_EQ(callable.askedFor("glGetGraphicsResetStatusEXT"), 1);
    EXPECT_EQ(lib.lookupsOf("glGetGraphicsResetStatusEXT"), 1);
    for (const char* suffix : {"OES", "EXT", "ARB"}) {
        EXPECT_EQ(lib.lookupsOf(std::string("glGetGraphicsResetStatusEXT") + suffix), 0);
        EXPECT_EQ(callable.askedFor(std::string("glGetGraphicsResetStatusEXT") + suffix), 0);
    }
    // Found in the library: the callable is not asked.
    EXPECT_EQ(reinterpret_cast<void*>(GLDispatch::glBindFramebufferEXT), fakeAddress(201));
    EXPECT_EQ(callable.askedFor("glBindFramebufferEXT"), 0);
    expectCallableAskedOnlyExtensionNames();
}

// The higher of the asked version and the host's version decides which gated groups are resolved.
// Asking for GLES_2_0 on a 3.3 desktop host opens the 3.0 group but not the 3.1 group, and an
// unreadable host string leaves the asked version to decide.
TEST_F(GLDispatchTest, VersionGatesFollowTheLoadAndTheHost) {
    struct Case {
        GLESVersion version;
        const char* hostVersion;
        bool gles30;
        bool gles31;
    };
    const Case cases[] = {
        {GLES_2_0, "OpenGL ES 2.0 Mesa", false, false},
        {GLES_3_0, "OpenGL ES 2.0 Mesa", true, false},
        {GLES_3_1, "OpenGL ES 2.0 Mesa", true, true},
        {GLES_1_0, "OpenGL ES-CM 1.1 Mesa 22.3.6", false, false},
        // The host's own entries are resolved whatever the version asked.
        {GLES_1_0, "OpenGL ES 3.0 Mesa", true, false},
        {GLES_2_0, "OpenGL ES 3.2 Mesa 22.3.6", true, true},
        {GLES_2_0, "4.5 (Core Profile) Mesa 22.3.6", true, true},
        {GLES_2_0, "3.3 (Core Profile) Mesa", true, false},
        {GLES_2_0, "2.1 Mesa", false, false},
        {GLES_2_0, "garbage", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostVersion);
        SCOPED_TRACE(c.version);
        SetUp();
        // Has to follow SetUp, which would put the default string back.
        g_versionString = c.hostVersion;
        RecordingCallable gpa;
        // With every name answered, a null gated entry can only mean that its gate was closed.
        gpa.answerEverything = true;
        GLDispatch dispatch;
        ASSERT_TRUE(dispatch.loadFunctions(c.version, &lib, gpa.func()));
        // The version reported is the one asked for, even where a newer host caused more groups to
        // be resolved.
        EXPECT_EQ(dispatch.getGLESVersion(), c.version);
        EXPECT_EQ(GLDispatch::glGetStringi != nullptr, c.gles30);
        EXPECT_EQ(GLDispatch::glIsEnablediEXT != nullptr, c.gles30);
        EXPECT_EQ(GLDispatch::glGetBooleani_v != nullptr, c.gles31);
        EXPECT_EQ(GLDispatch::glGetFramebufferParameteriv != nullptr, c.gles31);
        // A closed gate skips the query itself; the answer is not fetched and then thrown away.
        if (!c.gles30) {
            EXPECT_EQ(gpa.askedFor("glGetStringi"), 0);
        }
    }
}

// After a successful load, further loads on the same object return true and change nothing. The
// test also checks that no load keeps its callable, since the callable may hold resources of its
// caller.
TEST_F(GLDispatchTest, LoadedTableIgnoresLaterLoadsAndReleasesEveryCallable) {
    GLDispatch dispatch;
    EXPECT_FALSE(dispatch.isLoaded());
    EXPECT_EQ(dispatch.getGLESVersion(), GLES_NONE);
    // Counts the living copies of the callable. Each wrapped function holds one reference, so a
    // count back at 1 means that only this local is left.
    auto token = std::make_shared<int>(0);
    auto withToken = [&](GLDispatch::GetProcAddressFunc f) {
        return GLDispatch::GetProcAddressFunc(
            [f, token](const char* name) { return f(name); });
    };
    ASSERT_TRUE(dispatch.loadFunctions(GLES_2_0, &lib, withToken(callable.func())));
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(dispatch.isLoaded());
    EXPECT_EQ(dispatch.getGLESVersion(), GLES_2_0);

    const size_t lookups = lib.lookups.size();
    const size_t asked = callable.asked.size();
    // The host now claims 3.2 and the next call asks for GLES_3_1. Either would open the gate of
    // glGetStringi, so its staying null shows that the gates were not worked out again.
    g_versionString = "OpenGL ES 3.2";
    EXPECT_TRUE(dispatch.loadFunctions(GLES_3_1, &lib, withToken(callable.func())));
    EXPECT_EQ(token.use_count(), 1);
    // Equal log sizes show that the second call did not try a single name, which equal entries
    // alone would not prove.
    EXPECT_EQ(lib.lookups.size(), lookups);
    EXPECT_EQ(callable.asked.size(), asked);
    EXPECT_EQ(dispatch.getGLESVersion(), GLES_2_0);
    EXPECT_EQ(GLDispatch::glGetStringi, nullptr);

    // A copy carries the flag and the version.
    GLDispatch copy = dispatch;
    EXPECT_TRUE(copy.isLoaded());
    EXPECT_EQ(copy.getGLESVersion(), GLES_2_0);
}

// A load fills only entries that are still null. Whoever sets an entry beforehand overrides the
// host's function, and a load that was interrupted can be picked up again.
TEST_F(GLDispatchTest, EntriesSetBeforeTheLoadAreKept) {
    GLDispatch::glBindTexture = reinterpret_cast<decltype(GLDispatch::glBindTexture)>(fakeAddress(300));
    GLDispatch dispatch;
    ASSERT_TRUE(dispatch.loadFunctions(GLES_2_0, &lib, callable.func()));
    EXPECT_EQ(reinterpret_cast<void*>(GLDispatch::glBindTexture), fakeAddress(300));
    // The library does export glBindTexture, at 0x10020. Zero lookups show that the entry was
    // skipped, not looked up and then discarded.
    EXPECT_EQ(lib.lookupsOf("glBindTexture"), 0);
}

// The vendor's function takes over glGetTexImage only when the renderer string begins with the
// vendor name, matched by case, and the library exports the vendor symbol. If either is missing,
// the plain function stays.
TEST_F(GLDispatchTest, RendererPrefixPicksTheVendorTextureReadBack) {
    struct Case {
        const char* renderer;
        bool vendorSymbol;
        bool replaced;
    };
    const Case cases[] = {
        {"MORVEL Graphics 9", true, true},
        {"MORVEL", true, true},
        {"MORVEL Graphics 9", false, false},
        {"Graphics by MORVEL", true, false},
        {"Morvel Graphics", true, false},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renderer);
        SetUp();
        g_rendererString = c.renderer;
        FakeGlLibrary host;
        // Both functions get distinct addresses, so the entry itself tells which one was chosen.
        host.symbols["glGetTexImage"] = fakeAddress(400);
        if (c.vendorSymbol) host.symbols["glGetTexImageMORVEL"] = fakeAddress(401);
        GLDispatch dispatch;
        ASSERT_TRUE(dispatch.loadFunctions(GLES_2_0, &host, callable.func()));
        EXPECT_EQ(reinterpret_cast<void*>(GLDispatch::glGetTexImage),
                  c.replaced ? fakeAddress(401) : fakeAddress(400));
        const bool prefixed = std::strncmp(c.renderer, "MORVEL", 6) == 0;
        // Depends on the renderer alone. In the row without the vendor symbol the lookup still
        // happens once, finds nothing and leaves the plain address in place.
        EXPECT_EQ(host.lookupsOf("glGetTexImageMORVEL"), prefixed ? 1 : 0);
        EXPECT_EQ(host.lookupsOf("glGetTexImageMORVELOES"), 0);
    }
}

// The library exports no extension names, so the load soon has to call the callable; calling an
// empty std::function throws std::bad_function_call. The exception reaches the caller with the
// object still unloaded and the entries found so far kept.
TEST_F(GLDispatchTest, EmptyCallableStopsTheLoadAndTheNextLoadResumes) {
    GLDispatch dispatch;
    EXPECT_THROW(dispatch.loadFunctions(GLES_2_0, &lib, GLDispatch::GetProcAddressFunc()),
                 std::bad_function_call);
    EXPECT_FALSE(dispatch.isLoaded());
    EXPECT_EQ(dispatch.getGLESVersion(), GLES_NONE);
    EXPECT_NE(GLDispatch::glGetString, nullptr);  // resolved before the stop: kept
    EXPECT_EQ(lib.lookupsOf("glGetString"), 1);

    // The same object can load again, because the failed attempt never set its loaded flag. Only
    // the entries still null are looked up.
    EXPECT_TRUE(dispatch.loadFunctions(GLES_2_0, &lib, callable.func()));
    EXPECT_TRUE(dispatch.isLoaded());
    EXPECT_EQ(lib.lookupsOf("glGetString"), 1);  // not looked up again
}

// One missing required entry makes the load return false without throwing, and the object can be
// tried again later.
TEST_F(GLDispatchTest, HostWithoutTheMinimumSetLeavesTheTableUnloaded) {
    lib.symbols.erase("glBindTexture");
    GLDispatch dispatch;
    EXPECT_FALSE(dispatch.loadFunctions(GLES_2_0, &lib, callable.func()));
    EXPECT_FALSE(dispatch.isLoaded());
    EXPECT_EQ(dispatch.getGLESVersion(), GLES_NONE);

    lib.symbols["glBindTexture"] = fakeAddress(500);
    // The retry finds glBindTexture because the entry was left null. The version recorded is that
    // of the load that succeeded, not of the earlier attempt.
    EXPECT_TRUE(dispatch.loadFunctions(GLES_3_0, &lib, callable.func()));
    EXPECT_EQ(dispatch.getGLESVersion(), GLES_3_0);
    EXPECT_EQ(reinterpret_cast<void*>(GLDispatch::glBindTexture), fakeAddress(500));

    // No library at all (it failed to open).
    GLDispatch::clearEntries();
    // A new object is needed, since the first one is loaded by now and would return true without
    // looking at the library. The entries are cleared for a similar reason: those left over would
    // be kept.
    GLDispatch other;
    EXPECT_FALSE(other.loadFunctions(GLES_2_0, nullptr, callable.func()));
    EXPECT_FALSE(other.isLoaded());
}

// Needs no fixture, since the result is checked from the string alone.
TEST(GLDispatchHostVersion, ParsesVersionStrings) {
    // Desktop versions map to the GLES level they cover: 4.3 and 4.5 give GLES_3_1, while 3.0 and
    // 4.2 give GLES_3_0. ES 3.2 maps to GLES_3_1, the highest value there is. The driver's own
    // number later in the string must not count: the ES-CM 1.1 row stays GLES_1_0 despite its
    // 22.3.6.
    const std::pair<const char*, GLESVersion> cases[] = {
        {nullptr, GLES_NONE},
        {"", GLES_NONE},
        {"OpenGL ES", GLES_NONE},
        {"OpenGL ES-CM 1.1 Mesa 22.3.6", GLES_1_0},
        {"OpenGL ES 2.0 Mesa", GLES_2_0},
        {"OpenGL ES 3.0", GLES_3_0},
        {"OpenGL ES 3.1 Mesa", GLES_3_1},
        {"OpenGL ES 3.2 Mesa 22.3.6", GLES_3_1},
        {"2.1 Mesa 22.3.6", GLES_2_0},
        {"3.0 Mesa", GLES_3_0},
        {"4.2.0 NVIDIA", GLES_3_0},
        {"4.3 (Core Profile)", GLES_3_1},
        {"4.5 (Compatibility Profile) Mesa 22.3.6", GLES_3_1},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(GLDispatch::hostGlesVersion(text), expected) << (text ? text : "(null)");
    }
}

}  // namespace
