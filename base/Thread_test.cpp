#include "base/Thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "base/Utf16String.h"

namespace tavoro::base {
namespace {

TEST(ThreadTest, StartTwiceFailsAndWaitReturnsTheStatusRepeatedly) {
    std::atomic<int> runs{0};
    FunctorThread t([&] {
        ++runs;
        return intptr_t{42};
    });
    EXPECT_TRUE(t.start());
    EXPECT_FALSE(t.start());
    intptr_t status = 0;
    EXPECT_TRUE(t.wait(&status));
    EXPECT_EQ(status, 42);
    status = 0;
    EXPECT_TRUE(t.wait(&status));  // a second wait after the end is safe
    EXPECT_EQ(status, 42);
    EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadTest, WaitRefusesNeverStartedAndDetachedThreads) {
    FunctorThread idle([] { return intptr_t{0}; });
    EXPECT_FALSE(idle.wait());
    EXPECT_FALSE(idle.waitNoBlock());

    // Nothing tells when a detached thread is gone, so its object must outlive it: keep it.
    static auto* kept = new std::vector<FunctorThread*>;
    auto* detached =
        kept->emplace_back(new FunctorThread([] { return intptr_t{0}; }, kThreadFlagDetach));
    EXPECT_TRUE(detached->start());
    EXPECT_FALSE(detached->wait());
    EXPECT_FALSE(detached->waitNoBlock());
}

TEST(ThreadTest, WaitNoBlockDoesNotBlock) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    FunctorThread t([gate] {
        gate.wait();
        return intptr_t{7};
    });
    ASSERT_TRUE(t.start());
    // The body is held until after the call: a blocking waitNoBlock would never return here.
    EXPECT_FALSE(t.waitNoBlock());
    release.set_value();
    EXPECT_TRUE(t.wait());
    intptr_t status = 0;
    EXPECT_TRUE(t.waitNoBlock(&status));
    EXPECT_EQ(status, 7);
}

// main() has returned but afterMain() is still running: the thread has not ended yet, so the
// owner must not be told it may destroy the object.
TEST(ThreadTest, WaitNoBlockWaitsForAfterMain) {
    struct SlowExit : Thread {
        std::promise<void> mainDone;
        std::promise<void> releaseExit;
        std::shared_future<void> exitGate = releaseExit.get_future().share();
        intptr_t main() override {
            mainDone.set_value();
            return 5;
        }
        void afterMain() override { exitGate.wait(); }
    } t;
    ASSERT_TRUE(t.start());
    t.mainDone.get_future().wait();
    sleepMs(20);  // let the entry routine record the exit status and enter afterMain()
    EXPECT_FALSE(t.waitNoBlock());
    t.releaseExit.set_value();
    intptr_t status = 0;
    while (!t.waitNoBlock(&status)) sleepMs(1);
    EXPECT_EQ(status, 5);
    EXPECT_TRUE(t.wait());
}

class NamedThread : public Thread {
public:
    explicit NamedThread(std::string name) : Thread(kThreadFlagMaskSignals, 0, std::move(name)) {}
    intptr_t main() override {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        seen = buf;
        return 0;
    }
    std::string seen;
};

TEST(ThreadTest, LongNamesAreTruncatedNotRejected) {
    NamedThread t("RenderThread-with-a-long-name");
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.wait());
    // The thread names itself before its body runs.
    EXPECT_EQ(t.seen, "RenderThread-wi");
    EXPECT_EQ(thread_detail::truncateThreadName("RenderThread-with-a-long-name"), "RenderThread-wi");
    EXPECT_EQ(thread_detail::truncateThreadName("short"), "short");
    // 14 ASCII bytes and a 2-byte character: the character is dropped whole.
    EXPECT_EQ(thread_detail::truncateThreadName("abcdefghijklmn\xc3\xa9z"), "abcdefghijklmn");
}

TEST(ThreadTest, InvalidUtf8NameIsLoggedAndIgnored) {
    EXPECT_FALSE(isValidUtf8("bad\xff"));
    EXPECT_FALSE(isValidUtf8("\xc3"));
    EXPECT_TRUE(isValidUtf8("caf\xc3\xa9"));
    testing::internal::CaptureStderr();
    NamedThread t("bad\xff");
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.wait());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid thread name."), std::string::npos);
}

TEST(ThreadTest, MicrosecondSleepSleepsTheWholeMilliseconds) {
    auto t0 = std::chrono::steady_clock::now();
    sleepUs(1999);  // 1 ms; the remainder is dropped
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1));
}

TEST(ThreadTest, MainThreadIsUnknownUntilRemembered) {
    EXPECT_FALSE(onMainThread());
    rememberMainThread(currentThreadId());
    EXPECT_TRUE(onMainThread());
    bool other = true;
    FunctorThread t([&] {
        other = onMainThread();
        return intptr_t{0};
    });
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.wait());
    EXPECT_FALSE(other);
}

// The id is remembered per thread; a forked child must not report its parent's.
TEST(ThreadTest, ThreadIdIsTheKernelsForEveryThreadAndAfterFork) {
    const uint32_t mine = currentThreadId();
    EXPECT_EQ(mine, static_cast<uint32_t>(::gettid()));
    EXPECT_EQ(currentThreadId(), mine);
    uint32_t other = 0;
    uint32_t otherKernel = 0;
    FunctorThread t([&] {
        other = currentThreadId();
        otherKernel = static_cast<uint32_t>(::gettid());
        return intptr_t{0};
    });
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.wait());
    EXPECT_EQ(other, otherKernel);
    EXPECT_NE(other, mine);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(currentThreadId() == static_cast<uint32_t>(::gettid()) && currentThreadId() != mine
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavoro::base
