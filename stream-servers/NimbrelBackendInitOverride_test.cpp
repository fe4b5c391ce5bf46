#include "stream-servers/NimbrelBackendInitOverride.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "stream-servers/vulkan/VkCheckCallbacks.h"

namespace cindra {
namespace {

TEST(TracerPid, ReadFromStatusText) {
    struct Row {
        const char* text;
        long pid;
    };
    const Row rows[] = {
        {"Name:\tx\nState:\tR\nTracerPid:\t0\nUid:\t0\n", 0},
        {"Name:\tx\nTracerPid:\t4242\nUid:\t0\n", 4242},
        {"TracerPid: 17", 17},
        {"Name:\tx\nXTracerPid:\t9\n", 0},  // only at the start of a line
        {"Name:\tx\n", 0},
        {"", 0},
    };
    for (const Row& row : rows) EXPECT_EQ(tracerPidOf(row.text), row.pid) << row.text;
    EXPECT_FALSE(tracerAttached());
}

TEST(CrashHandlerOverride, KeepsOutOfMemoryMembersAndTakesOverDeviceLost) {
    static std::string ran;
    auto set = std::make_unique<VkCheckCallbacks>();
    set->onDeviceLost = [] { ran += "old device lost;"; };
    set->onOutOfMemory = [](VkResult, const char* f, int32_t) { ran += std::string(f) + ";"; };
    set->onOutOfMemoryOnAllocation = [](VkResult, const char*, int32_t, uint64_t size) {
        ran += std::to_string(size) + ";";
    };
    setVkCheckCallbacks(std::move(set));

    installCrashHandlerOverride();
    const VkCheckCallbacks* installed = getVkCheckCallbacks().get();
    ASSERT_TRUE(installed);
    installed->onOutOfMemory(VK_ERROR_OUT_OF_HOST_MEMORY, "vkAllocateMemory", 3);
    installed->onOutOfMemoryOnAllocation(VK_ERROR_OUT_OF_DEVICE_MEMORY, "f", 4, 4096);
    EXPECT_EQ(ran, "vkAllocateMemory;4096;");
    // The device-lost report, which ends the process (in place of the old member, which returns).
    EXPECT_DEATH(installed->onDeviceLost(), "No devices reported on device lost, no debug data\\.");

    // Also with nothing installed before.
    setVkCheckCallbacks(nullptr);
    installCrashHandlerOverride();
    ASSERT_TRUE(getVkCheckCallbacks());
    EXPECT_TRUE(getVkCheckCallbacks()->onDeviceLost);
    EXPECT_FALSE(getVkCheckCallbacks()->onOutOfMemory);
}

TEST(CrashHandlerOverride, OutOfMemoryBeforeTheFrameBufferIsDropped) {
    testing::internal::CaptureStderr();
    forwardVkOutOfMemory(VK_ERROR_OUT_OF_HOST_MEMORY, "vkCreateImage", 1);
    forwardVkOutOfMemoryOnAllocation(VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkAllocateMemory", 2, 64);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "FrameBuffer not yet initialized. Dropping out of memory event";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
}

// Without a debugger the handler returns and the abort ends the process as an abort (a bare
// breakpoint would end it with SIGTRAP instead).
TEST(CrashHandlerOverrideDeathTest, AbortWithoutTracerStaysAnAbort) {
    EXPECT_EXIT(
        {
            installCrashHandlerOverride();
            abort();
        },
        testing::KilledBySignal(SIGABRT), "");
}

// With a tracer attached the handler raises the breakpoint the tracer sees, then returns.
TEST(CrashHandlerOverride, TracedAbortStopsAtTheBreakpointFirst) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        installCrashHandlerOverride();
        raise(SIGABRT);  // handled: the handler returns
        _exit(tracerAttached() ? 0 : 3);
    }
    std::string stops;
    int status = 0;
    while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        const int sig = WSTOPSIG(status);
        stops += std::to_string(sig) + ";";
        // Deliver SIGABRT to the handler; swallow the stops.
        ptrace(PTRACE_CONT, child, nullptr,
               reinterpret_cast<void*>(static_cast<intptr_t>(sig == SIGABRT ? SIGABRT : 0)));
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(stops, std::to_string(SIGSTOP) + ";" + std::to_string(SIGABRT) + ";" +
                         std::to_string(SIGTRAP) + ";");
}

}  // namespace
}  // namespace cindra
