#include "base/SharedLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tavoro::base {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kDir1 = NIMBREL_TINY_LIB_DIR_1;
const std::string kDir2 = NIMBREL_TINY_LIB_DIR_2;

int tinyTag(const SharedLibrary* lib) {
    auto fn = reinterpret_cast<int (*)()>(lib->findSymbol("nimbrel_tiny_lib_tag"));
    return fn ? fn() : -1;
}

TEST(SharedLibrary, SystemLibraryIsOpenedOnceAndCached) {
    SharedLibrary* lib = SharedLibrary::open("libm.so.6");
    ASSERT_NE(lib, nullptr);

    CaptureStderr();
    EXPECT_EQ(SharedLibrary::open("libm.so.6"), lib);
    const std::string oneArgLog = GetCapturedStderr();
    CaptureStderr();
    char error[64] = "untouched";
    EXPECT_EQ(SharedLibrary::open("libm.so.6", error, sizeof(error)), lib);
    const std::string threeArgLog = GetCapturedStderr();

    // A cached library logs only the one-argument form's first line, once.
    EXPECT_NE(oneArgLog.find("SharedLibrary::open for [libm.so.6]\n"), std::string::npos);
    EXPECT_EQ(oneArgLog.find("not found in map"), std::string::npos);
    EXPECT_EQ(std::count(oneArgLog.begin(), oneArgLog.end(), ']'), 2);  // header + message
    EXPECT_EQ(threeArgLog, "");
    EXPECT_STREQ(error, "untouched");

    auto cosFn = reinterpret_cast<double (*)(double)>(lib->findSymbol("cos"));
    ASSERT_NE(cosFn, nullptr);
    EXPECT_EQ(cosFn(0.0), 1.0);
    EXPECT_EQ(lib->findSymbol(nullptr), nullptr);
    EXPECT_EQ(lib->findSymbol("nimbrel_no_such_symbol"), nullptr);

    // Copies share the module handle; an object without a module finds nothing.
    SharedLibrary copy(*lib);
    EXPECT_EQ(copy.findSymbol("cos"), lib->findSymbol("cos"));
    SharedLibrary empty(nullptr);
    EXPECT_EQ(empty.findSymbol("cos"), nullptr);
    empty = copy;
    EXPECT_EQ(empty.findSymbol("cos"), lib->findSymbol("cos"));
}

TEST(SharedLibrary, FailedOpenSucceedsAfterSearchPathsAreAdded) {
    char error[256] = "";
    EXPECT_EQ(SharedLibrary::open("libnimbrel_tiny", error, sizeof(error)), nullptr);
    // The suffix was added before loading, and the loader's text reached the buffer.
    EXPECT_NE(std::string(error).find("libnimbrel_tiny.so"), std::string::npos) << error;

    SharedLibrary::addLibrarySearchPath(kDir1.c_str());
    SharedLibrary::addLibrarySearchPath(kDir2.c_str());
    CaptureStderr();
    SharedLibrary* lib = SharedLibrary::open("libnimbrel_tiny");
    const std::string log = GetCapturedStderr();
    ASSERT_NE(lib, nullptr) << log;
    // The first directory holding the library wins; the second is not tried.
    EXPECT_EQ(tinyTag(lib), 1);
    EXPECT_NE(log.find("trying [" + kDir1 + "/libnimbrel_tiny.so]. found? 1"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(kDir2), std::string::npos) << log;
    EXPECT_NE(log.find("SharedLibrary::open succeeded for [libnimbrel_tiny]. File name: [" +
                       kDir1 + "/libnimbrel_tiny.so]"),
              std::string::npos)
        << log;
    EXPECT_EQ(SharedLibrary::open("libnimbrel_tiny"), lib);
}

TEST(SharedLibrary, ErrorTextIsCutToTheBuffer) {
    const char* name = "libnimbrel_missing_library";
    char full[256] = "";
    ASSERT_EQ(SharedLibrary::open(name, full, sizeof(full)), nullptr);
    ASSERT_GT(strlen(full), 8u);

    char small[8];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(SharedLibrary::open(name, small, sizeof(small)), nullptr);
    EXPECT_EQ(std::string(small), std::string(full, 7));

    char one[1] = {'x'};
    EXPECT_EQ(SharedLibrary::open(name, one, sizeof(one)), nullptr);
    EXPECT_EQ(one[0], '\0');

    CaptureStderr();
    char none[4] = "abc";
    EXPECT_EQ(SharedLibrary::open(name, none, 0), nullptr);
    EXPECT_EQ(SharedLibrary::open(name), nullptr);
    const std::string log = GetCapturedStderr();
    EXPECT_STREQ(none, "abc");
    EXPECT_NE(log.find("SharedLibrary::open for [libnimbrel_missing_library] failed, but no error"),
              std::string::npos)
        << log;
    // The one-argument form passes a one-byte buffer: the text it reports is empty.
    EXPECT_NE(log.find("Failed to load [libnimbrel_missing_library]. Error string: []"),
              std::string::npos)
        << log;
    EXPECT_EQ(SharedLibrary::open(nullptr), nullptr);
}

TEST(SharedLibrary, DifferentNamesOfOneModuleAreSeparateEntries) {
    SharedLibrary* a = SharedLibrary::open((kDir2 + "/libnimbrel_tiny.so").c_str());
    SharedLibrary* b = SharedLibrary::open((kDir2 + "//libnimbrel_tiny").c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(tinyTag(a), 2);
    EXPECT_EQ(a->findSymbol("nimbrel_tiny_lib_tag"), b->findSymbol("nimbrel_tiny_lib_tag"));
}

TEST(SharedLibrary, ConcurrentOpensOfOneNameShareOneObject) {
    const std::string name = kDir2 + "/./libnimbrel_tiny.so";
    constexpr int kThreads = 8;
    std::vector<SharedLibrary*> results(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            results[i] = SharedLibrary::open(name.c_str());
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_NE(results[0], nullptr);
    for (SharedLibrary* r : results) {
        EXPECT_EQ(r, results[0]);
    }
    EXPECT_EQ(SharedLibrary::open(name.c_str()), results[0]);
}

}  // namespace
}  // namespace tavoro::base
