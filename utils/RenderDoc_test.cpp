/*
 * Runs the loader against a fake library whose answers are set per row, then checks either the
 * logged error or the wrapper's contents.
 */
#include "utils/RenderDoc.h"

#include <gtest/gtest.h>

#include <string>

#include "base/SharedLibrary.h"

namespace {

using tavoro::base::SharedLibrary;

TEST(RenderDoc, LoadingRefusesWhatIsMissingAndAsksForVersion142) {
    SharedLibrary* fake = SharedLibrary::open(NIMBREL_FAKE_RENDERDOC);
    ASSERT_NE(fake, nullptr);
    // These helpers come from the same handle the loader is given, so they act on the state that
    // its RENDERDOC_GetAPI reads and writes.
    auto set = reinterpret_cast<void (*)(int, bool)>(fake->findSymbol("fakeRenderDocSet"));
    auto asked = reinterpret_cast<int (*)()>(fake->findSymbol("fakeRenderDocAskedVersion"));
    auto table = reinterpret_cast<void* (*)()>(fake->findSymbol("fakeRenderDocTable"));
    ASSERT_TRUE(set && asked && table);

    struct Row {
        const char* name;
        SharedLibrary* library;
        int result;
        bool nullTable;
        const char* error;  // null: loaded
    };
    // Each failing row breaks one condition: "refused" returns 0 with a valid table, while "no
    // table" returns 1 with a null one, so neither half of the loader's check can be dropped
    // unnoticed.
    const Row rows[] = {
        {"no library", nullptr, 1, false, "The renderdoc shared library is null."},
        {"no entry", SharedLibrary::open("libm.so.6"), 1, false,
         "Failed to find the RENDERDOC_GetAPI symbol."},
        {"refused", fake, 0, false, "Failed to load renderdoc API. 0 is returned from "
                                    "RENDERDOC_GetAPI."},
        {"no table", fake, 1, true, "Failed to load renderdoc API. 1 is returned from "
                                    "RENDERDOC_GetAPI."},
        {"loaded", fake, 1, false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        set(row.result, row.nullTable);
        ::testing::internal::CaptureStderr();
        std::unique_ptr<RenderDoc> renderDoc = loadRenderDocApi(row.library);
        // Capture ends before the checks, so a failing ASSERT cannot leave stderr redirected.
        const std::string log = ::testing::internal::GetCapturedStderr();
        if (row.error) {
            EXPECT_EQ(renderDoc, nullptr);
            EXPECT_NE(log.find(row.error), std::string::npos) << log;
        } else {
            ASSERT_NE(renderDoc, nullptr);
            EXPECT_EQ(renderDoc->api, table());
            EXPECT_EQ(asked(), kRenderDocApiVersion);
            // The literal pins the constant itself; the line above would still pass if the
            // constant changed.
            EXPECT_EQ(kRenderDocApiVersion, 10402);
        }
    }
}

}  // namespace
