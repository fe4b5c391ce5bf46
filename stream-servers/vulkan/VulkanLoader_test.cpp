/*
 * Drives the process-wide Vulkan loader set-up under chosen environment variables, then checks
 * which library was opened, what the environment holds afterwards and what was logged. A scenario
 * function sets the environment, captures stderr around vkDispatch, gathers mismatches in a string
 * and ends in finish, which exits with 0 if that string is empty. The environment has to be set
 * before the first vkDispatch call, and the capture has to end before finish prints, because the
 * parent process reads its verdict from the child's stderr and exit code. The last test works on a
 * VulkanLibrarySet of its own and runs in the test process itself.
 */
#include "stream-servers/vulkan/VulkanLoader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/System.h"
#include "stream-servers/vulkan/VulkanDispatchLoad.h"

namespace cindra {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The loader is set up once per process, so every case below runs in a child process of its
// own (a death test that is expected to exit with 0 and print "CASE OK").

enum class Opened { HostLoader, TestLoader, LoaderPath };

std::string testLoaderPath() {
    return tavoro::base::executableDirectory() + "/testlib64/libvulkan.so.1";
}

std::string manifestList() {
    const std::string manifest =
        tavoro::base::executableDirectory() + "/lib64/vulkan/vk_corvane_icd.json";
    // The same manifest appears twice, joined by a colon. runRow compares the whole string, so the
    // loader has to write both entries.
    return manifest + ":" + manifest;
}

// Null and "" differ here: null removes the variable, "" leaves it set but empty. kRows has a row
// for each.
void setOrUnset(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

std::string envOr(const char* name, const char* fallback) {
    const char* value = getenv(name);
    return value ? value : fallback;
}

// _Exit skips destructors and atexit handlers, so nothing else in the child can change the exit
// code after the verdict. EXPECT_EXIT needs both the 0 and the "CASE OK" text.
[[noreturn]] void finish(const std::string& problems) {
    fprintf(stderr, "%s", problems.empty() ? "CASE OK\n" : problems.c_str());
    std::_Exit(problems.empty() ? 0 : 1);
}

// The tag and load-time manifest list of a fake loader this process opened.
bool fakeLoaderFacts(const std::string& path, int* tag, std::string* icdAtLoad) {
    // RTLD_NOLOAD gives a handle only for a library already in the process, so a null handle shows
    // that the loader did not open this path; the check itself never loads it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    auto tagFn = reinterpret_cast<int (*)()>(dlsym(handle, "nimbrel_fake_loader_tag"));
    auto icdFn =
        reinterpret_cast<const char* (*)()>(dlsym(handle, "nimbrel_fake_loader_icd_at_load"));
    *tag = tagFn();
    *icdAtLoad = icdFn();
    // Gives back the reference taken by dlopen above; the manifest list was copied into a
    // std::string before this.
    dlclose(handle);
    return true;
}

struct Row {
    const char* label;
    bool forTesting;
    const char* icd;  // TAVORO_EMU_VK_ICD, null: unset
    bool loaderPath;  // TAVORO_EMU_VK_LOADER_PATH names the second fake loader
    bool manifestsWritten;
    Opened opened;
    const char* icdAfter;  // null: as before
};

// TAVORO_EMU_VK_LOADER_PATH counts only when the ICD variable is set and not empty. Names match by
// exact case: "Corvane" behaves like "something". Test mode with any ICD set ends with the
// manifests written and the variable rewritten, so "on, mock" opens the test loader yet leaves
// "corvane", while "off, mock" changes neither variable.
const Row kRows[] = {
    {"off, unset, no path", false, nullptr, false, false, Opened::HostLoader, nullptr},
    {"off, unset, path ignored", false, nullptr, true, false, Opened::HostLoader, nullptr},
    {"off, empty, path ignored", false, "", true, false, Opened::HostLoader, nullptr},
    {"off, corvane", false, "corvane", false, true, Opened::HostLoader, "corvane"},
    {"off, corvane, path", false, "corvane", true, true, Opened::LoaderPath, "corvane"},
    {"off, mock", false, "mock", false, false, Opened::TestLoader, nullptr},
    {"off, mock, path", false, "mock", true, false, Opened::LoaderPath, nullptr},
    {"off, other", false, "something", false, false, Opened::HostLoader, nullptr},
    {"off, other, path", false, "something", true, false, Opened::LoaderPath, nullptr},
    {"off, Corvane in other case", false, "Corvane", false, false, Opened::HostLoader, nullptr},
    {"off, CORVANE, path", false, "CORVANE", true, false, Opened::LoaderPath, nullptr},
    {"on, unset, path ignored", true, nullptr, true, false, Opened::HostLoader, nullptr},
    {"on, mock", true, "mock", false, true, Opened::TestLoader, "corvane"},
    {"on, other, path", true, "something", true, true, Opened::LoaderPath, "corvane"},
};

[[noreturn]] void runRow(const Row& row) {
    setOrUnset("TAVORO_EMU_VK_ICD", row.icd);
    setOrUnset("TAVORO_EMU_VK_LOADER_PATH", row.loaderPath ? NIMBREL_FAKE_LOADER_2 : nullptr);
    // A marker value: if it is still there afterwards, the loader did not write its manifest list.
    setenv("VK_ICD_FILENAMES", "user-list", 1);
    CaptureStderr();
    zandle_vk::VulkanDispatch* table = vkDispatch(row.forTesting);
    // Ends the redirection as well as fetching the text; a "CASE OK" printed while capturing would
    // not reach the parent.
    const std::string err = GetCapturedStderr();

    std::string problems;
    const std::string path = row.opened == Opened::HostLoader   ? std::string(kVulkanLoaderName)
                             : row.opened == Opened::TestLoader ? testLoaderPath()
                                                                : NIMBREL_FAKE_LOADER_2;
    // The newline is part of the match, so a longer path that merely starts with the expected one
    // does not pass.
    if (err.find("added library " + path + "\n") == std::string::npos) {
        problems += "expected " + path + " to be opened; output:\n" + err + "\n";
    }
    if (!table || !zandle_vk::VulkanDispatch::hasLoaderEntryPoints(*table)) {
        problems += "no loader entry points\n";
    }
    const std::string icdFiles = envOr("VK_ICD_FILENAMES", "<unset>");
    const std::string wantFiles = row.manifestsWritten ? manifestList() : "user-list";
    if (icdFiles != wantFiles) problems += "VK_ICD_FILENAMES is " + icdFiles + "\n";
    // For "on, mock" this gives "corvane", for "off, mock" it gives "mock", and with both fields
    // null the variable must still be unset.
    const char* wantIcd = row.icdAfter ? row.icdAfter : row.icd;
    const std::string icd = envOr("TAVORO_EMU_VK_ICD", "<unset>");
    if (icd != (wantIcd ? wantIcd : "<unset>")) problems += "TAVORO_EMU_VK_ICD is " + icd + "\n";
    // Only the fakes export the tag and manifest functions that fakeLoaderFacts calls, so the host
    // loader is not asked.
    if (row.opened != Opened::HostLoader) {
        int tag = 0;
        std::string icdAtLoad;
        if (!fakeLoaderFacts(path, &tag, &icdAtLoad)) {
            problems += "the fake loader is not loaded\n";
        } else {
            if (tag != (row.opened == Opened::TestLoader ? 1 : 2)) problems += "wrong fake\n";
            // The manifest list is in place before the loader library is opened.
            if (icdAtLoad != wantFiles) problems += "at load: " + icdAtLoad + "\n";
        }
    }
    finish(problems);
}

TEST(VulkanLoaderTest, LoaderChoice) {
    // EXPECT_EXIT does not stop the loop, so one failing row still lets the later ones run; the
    // label tells which one failed.
    for (const Row& row : kRows) {
        EXPECT_EXIT(runRow(row), testing::ExitedWithCode(0), "CASE OK") << row.label;
    }
}

// "mock" makes a repeated set-up visible: a first call in test mode would write the manifests and
// turn the variable into "corvane", as the "on, mock" row shows.
[[noreturn]] void trueAfterFalse() {
    setenv("TAVORO_EMU_VK_ICD", "mock", 1);
    unsetenv("TAVORO_EMU_VK_LOADER_PATH");
    setenv("VK_ICD_FILENAMES", "user-list", 1);
    zandle_vk::VulkanDispatch* first = vkDispatch(false);
    // Capturing starts after the first call, whose own log lines would otherwise count as output
    // of the second.
    CaptureStderr();
    zandle_vk::VulkanDispatch* second = vkDispatch(true);
    const std::string err = GetCapturedStderr();
    std::string problems;
    if (first != second) problems += "different tables\n";
    if (VulkanDispatchImpl::get().forTesting()) problems += "test mode switched on\n";
    if (!err.empty()) problems += "second call wrote: " + err;
    if (envOr("VK_ICD_FILENAMES", "") != "user-list") problems += "manifests written\n";
    if (envOr("TAVORO_EMU_VK_ICD", "") != "mock") problems += "variable rewritten\n";
    finish(problems);
}

TEST(VulkanLoaderTest, TestModeAfterAFirstNormalCallStaysOff) {
    EXPECT_EXIT(trueAfterFalse(), testing::ExitedWithCode(0), "CASE OK");
}

[[noreturn]] void twoFirstCallers() {
    setenv("TAVORO_EMU_VK_ICD", "mock", 1);
    unsetenv("TAVORO_EMU_VK_LOADER_PATH");
    std::atomic<int> ready{0};
    zandle_vk::VulkanDispatch* tables[2] = {};
    CaptureStderr();
    auto call = [&](int i) {
        ready.fetch_add(1);
        // Holds each thread until both have arrived, so that the two first calls overlap as
        // closely as possible.
        while (ready.load() < 2) {
        }
        tables[i] = vkDispatch(false);
    };
    std::thread a(call, 0), b(call, 1);
    // Both joins come before tables and the log are read; they order the threads' plain writes
    // before the checks.
    a.join();
    b.join();
    const std::string err = GetCapturedStderr();
    std::string problems;
    if (tables[0] != tables[1] || !tables[0]) problems += "different tables\n";
    const std::string line = "added library " + testLoaderPath() + "\n";
    const size_t at = err.find(line);
    // A second search from one past the first hit finds a repeated line, which would mean the
    // library was opened twice.
    if (at == std::string::npos || err.find(line, at + 1) != std::string::npos) {
        problems += "the loader was not opened exactly once:\n" + err;
    }
    finish(problems);
}

TEST(VulkanLoaderTest, TwoFirstCallersOpenTheLoaderOnce) {
    EXPECT_EXIT(twoFirstCallers(), testing::ExitedWithCode(0), "CASE OK");
}

[[noreturn]] void noLoader() {
    setenv("TAVORO_EMU_VK_ICD", "mock", 1);
    // The ICD variable is set too, since the path is ignored without it.
    setenv("TAVORO_EMU_VK_LOADER_PATH", "/nonexistent/libvulkan.so.1", 1);
    CaptureStderr();
    zandle_vk::VulkanDispatch* table = vkDispatch(false);
    const std::string err = GetCapturedStderr();
    std::string problems;
    const std::string line = "cannot add library /nonexistent/libvulkan.so.1: failed\n";
    const size_t first = err.find(line);
    if (first == std::string::npos || err.find(line, first + 1) == std::string::npos) {
        problems += "expected two failure lines:\n" + err;
    }
    // The checks below dereference the table, so a null one ends the case here.
    if (!table) {
        finish("null table\n");
    }
    for (size_t i = 0; i < zandle_vk::kVulkanDispatchEntryCount; ++i) {
        if (zandle_vk::entryPointer(*table, static_cast<zandle_vk::VulkanEntry>(i))) {
            problems += std::string("set: ") + zandle_vk::kVulkanEntryInfo[i].name + "\n";
        }
    }
    if (zandle_vk::VulkanDispatch::hasLoaderEntryPoints(*table)) problems += "entry points\n";
    // Failure is final for the process: a later call has to return the same table without trying,
    // or logging, again.
    CaptureStderr();
    if (vkDispatch(false) != table) problems += "another table\n";
    const std::string again = GetCapturedStderr();
    if (!again.empty()) problems += "a later call wrote: " + again;
    finish(problems);
}

TEST(VulkanLoaderTest, NoLoaderLeavesAnEmptyTable) {
    EXPECT_EXIT(noLoader(), testing::ExitedWithCode(0), "CASE OK");
}

TEST(VulkanLoaderTest, LibrarySetTakesOneLibrary) {
    VulkanLibrarySet set(1);
    CaptureStderr();
    EXPECT_TRUE(set.addLibrary(NIMBREL_FAKE_LOADER_2));
    // The set holds one library, so this path is refused as full and the first library stays.
    EXPECT_FALSE(set.addLibrary(testLoaderPath()));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(set.size(), 1u);
    EXPECT_NE(err.find(std::string("added library ") + NIMBREL_FAKE_LOADER_2 + "\n"),
              std::string::npos);
    EXPECT_NE(err.find("cannot add library " + testLoaderPath() + ": full\n"), std::string::npos);
    EXPECT_NE(set.findSymbol("vkGetInstanceProcAddr"), nullptr);
    EXPECT_EQ(set.findSymbol("vkQueueSubmit"), nullptr);
    // An empty set finds nothing, even though the fake opened above exports this symbol.
    EXPECT_EQ(VulkanLibrarySet(1).findSymbol("vkGetInstanceProcAddr"), nullptr);
}

}  // namespace
}  // namespace cindra
