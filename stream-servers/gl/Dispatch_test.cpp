// The EGL and GLES dispatch tables over the linked translators.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglSnapshot.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

namespace {

// Slot i of a table record (the slots are a run of function pointers).
void* slotValue(const void* table, size_t i) {
    void* value = nullptr;
    // Copies the bytes instead of reading the slot through a cast pointer, so the real function
    // type does not matter. With 8-byte pointers, slot 3 is read from byte 24.
    std::memcpy(&value, static_cast<const char*>(table) + i * sizeof(void*), sizeof(value));
    return value;
}

// Requires names[i] to belong to slot i. Returning the names rather than a count makes a failed
// comparison list the missing entries.
std::vector<std::string> emptySlots(const void* table, const char* const* names, size_t count) {
    std::vector<std::string> empty;
    for (size_t i = 0; i < count; ++i) {
        if (!slotValue(table, i)) empty.push_back(names[i]);
    }
    return empty;
}

TEST(EglDispatch, FillsEverySlotTheTranslatorServesOnce) {
    const EGLDispatch* table = EglDispatchLoader::get();
    // The loader fills the global table in place and returns its address, so calls through s_egl
    // and through the pointer are the same.
    ASSERT_EQ(table, &s_egl);
    EXPECT_TRUE(table->initialized);
    EXPECT_EQ(table->eglGetError, &translator::egl::eglGetError);
    EXPECT_EQ(table->eglGetNativeContextTAVORO, &translator::egl::eglGetNativeContextTAVORO);
    // The extension slots come from the translator's own eglGetProcAddress where it knows them.
    EXPECT_EQ(reinterpret_cast<void*>(table->eglCreateImageKHR),
              translator::egl::eglGetProcAddress("eglCreateImageKHR"));
    // The comparison above would also hold if both sides were null, so this is checked separately.
    EXPECT_NE(table->eglCreateImageKHR, nullptr);
    EXPECT_NE(table->eglImportImageTAVORO, nullptr);
    // The snapshot slots are the translator's entries; pre-save goes through a stream-taking
    // adapter.
    EXPECT_EQ(table->eglSaveAllImages, &translator::egl::eglSaveAllImages);
    EXPECT_EQ(table->eglLoadContext, &translator::egl::eglLoadContext);
    // The adapter has an address of its own, so there is no translator entry to compare it with.
    EXPECT_NE(table->eglPreSaveContext, nullptr);
    EXPECT_EQ(emptySlots(table, kEglDispatchNames, kEGLDispatchSlotCount),
              std::vector<std::string>{});

    // A full copy, so that one changed slot after a repeated init shows up in the byte comparison.
    EGLDispatch before = s_egl;
    EXPECT_TRUE(init_egl_dispatch());
    EXPECT_EQ(std::memcmp(&before, &s_egl, sizeof(before)), 0);
}

// Entries the GLES translators do not have yet; every other slot must be filled.
const std::set<std::string> kGles1NotYetTranslated = {};
// Compared for equality with the slots found empty, so a name listed here that has since been
// filled fails the test just as an unlisted gap does.
const std::set<std::string> kGles2NotYetTranslated = {};

// One row per API, so that both tables go through the same checks. The lookup functions differ on
// an unknown name: findProc gives null and procOrStub gives the stub.
struct GlesTable {
    const char* label;
    const void* (*get)();
    const char* const* names;
    size_t count;
    void* (*findProc)(const char*);
    void* (*procOrStub)(const char*);
    void* stub;
    const std::set<std::string>* notYetTranslated;
};

const GlesTable kGlesTables[] = {
    {"GLESv1", [] { return static_cast<const void*>(Gles1DispatchLoader::get()); },
     kGles1DispatchNames, kGLESv1DispatchSlotCount, gles1_dispatch_find_proc,
     gles1_dispatch_proc_or_stub, reinterpret_cast<void*>(&gles1_unimplemented),
     &kGles1NotYetTranslated},
    {"GLESv2", [] { return static_cast<const void*>(Gles2DispatchLoader::get()); },
     kGles2DispatchNames, kGLESv2DispatchSlotCount, gles2_dispatch_find_proc,
     gles2_dispatch_proc_or_stub, reinterpret_cast<void*>(&gles2_unimplemented),
     &kGles2NotYetTranslated},
};

TEST(GlesDispatch, EveryNameFindsItsSlot) {
    // Pins the table sizes. Adding or removing an entry means changing the number here too.
    EXPECT_EQ(kGLESv1DispatchSlotCount, 278u);
    EXPECT_EQ(kGLESv2DispatchSlotCount, 404u);
    for (const GlesTable& t : kGlesTables) {
        SCOPED_TRACE(t.label);
        const void* table = t.get();
        ASSERT_NE(table, nullptr);
        std::set<std::string> empty;
        for (size_t i = 0; i < t.count; ++i) {
            void* value = slotValue(table, i);
            if (!value) empty.insert(t.names[i]);
            // Also compared for an empty slot, where the lookup must return null; procOrStub must
            // then give the stub.
            EXPECT_EQ(t.findProc(t.names[i]), value) << t.names[i];
            EXPECT_EQ(t.procOrStub(t.names[i]), value ? value : t.stub) << t.names[i];
        }
        EXPECT_EQ(empty, *t.notYetTranslated);
    }
    // The shared slots hold each translator's own entry.
    EXPECT_EQ(gles2_dispatch_find_proc("glActiveTexture"),
              reinterpret_cast<void*>(&translator::gles2::glActiveTexture));
    // The same name must lead to a different translator in each table, which shows that the two
    // were not filled from one source.
    EXPECT_EQ(gles1_dispatch_find_proc("glActiveTexture"),
              reinterpret_cast<void*>(&translator::gles1::glActiveTexture));
    EXPECT_EQ(s_gles2.glDrawArraysNullQUARN, &translator::gles2::glDrawArraysNullQUARN);
}

TEST(GlesDispatch, NearMissNamesGetTheStub) {
    Gles1DispatchLoader::get();
    Gles2DispatchLoader::get();
    for (const GlesTable& t : kGlesTables) {
        SCOPED_TRACE(t.label);
        // Wrong case, a trailing space, a missing letter, an empty name and an added suffix: only
        // an exact match counts, not a prefix or an alias.
        for (const char* name : {"glactiveTexture", "glActiveTexture ", "glActiveTextur", "",
                                 "glActiveTextureARB"}) {
            EXPECT_EQ(t.findProc(name), nullptr) << name;
            EXPECT_EQ(t.procOrStub(name), t.stub) << name;
        }
        EXPECT_EQ(t.findProc(nullptr), nullptr);
    }
    // A real GLES 3 name is still unknown to the GLES 1 table and gets that table's stub.
    EXPECT_EQ(gles1_dispatch_proc_or_stub("glFenceSync"),
              reinterpret_cast<void*>(&gles1_unimplemented));
}

TEST(GlesDispatch, StubPrintsItsLineRateLimitedAndReturnsZero) {
    using AnySignature = long (*)(int, const void*, float);
    // The stub stands in for entries of many shapes, so it is called here with an integer, a
    // pointer and a float and must ignore them all.
    auto stub1 = reinterpret_cast<AnySignature>(gles1_dispatch_proc_or_stub("glFenceSync"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(stub1(7, "x", 1.5f), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Called unimplemented GLESv1 API\n");

    auto stub2 = reinterpret_cast<AnySignature>(gles2_dispatch_proc_or_stub("glBogusQUARN"));
    testing::internal::CaptureStderr();
    // The first ten calls each print a line, then only every thousandth does: 2000 calls give 10 +
    // 2 = 12 lines. The count must start from zero, so nothing may call this stub earlier in the
    // process.
    for (int i = 0; i < 2000; ++i) stub2(i, nullptr, 0.0f);
    const std::string out = testing::internal::GetCapturedStderr();
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "Called unimplemented GLES API\n";
    expected += "Called unimplemented GLES API (1000 calls)\n";
    expected += "Called unimplemented GLES API (2000 calls)\n";
    EXPECT_EQ(out, expected);
}

TEST(GlesDispatch, SecondInitChangesNothing) {
    Gles2DispatchLoader::get();
    Gles1DispatchLoader::get();
    // Taken after both loaders have run, so the comparison sees only what the second init does.
    GLESv2Dispatch before2 = s_gles2;
    GLESv1Dispatch before1 = s_gles1;
    EXPECT_TRUE(gles2_dispatch_init(s_gles2));
    EXPECT_TRUE(gles1_dispatch_init(s_gles1));
    EXPECT_EQ(std::memcmp(&before2, &s_gles2, sizeof(before2)), 0);
    EXPECT_EQ(std::memcmp(&before1, &s_gles1, sizeof(before1)), 0);
}

// Run alone (ctest runs every test in its own process), so these are the first calls.
TEST(GlesDispatch, ConcurrentFirstGetsFillOnce) {
    std::vector<std::thread> threads;
    // Each thread writes only its own row, so no lock is needed, and the rows are read only after
    // the joins.
    const void* seen[8][3] = {};
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop moves on while the thread runs.
        threads.emplace_back([&seen, i] {
            seen[i][0] = Gles2DispatchLoader::get();
            seen[i][1] = Gles1DispatchLoader::get();
            seen[i][2] = EglDispatchLoader::get();
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i][0], &s_gles2);
        EXPECT_EQ(seen[i][1], &s_gles1);
        EXPECT_EQ(seen[i][2], &s_egl);
    }
    // Equal addresses alone would not show that the tables were filled, so one sign of that is
    // checked in each of two tables.
    EXPECT_TRUE(s_egl.initialized);
    EXPECT_NE(s_gles2.glActiveTexture, nullptr);
}

}  // namespace
