#include "base/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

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

    // A detached thread still touches its object after its body returns, so the object must
    // outlive the test: it stays reachable from a static and is never destroyed.
    static std::promise<void> done;
    static FunctorThread* detached = new FunctorThread(
        [] {
            done.set_value();
            return intptr_t{0};
        },
        kThreadFlagDetach);
    EXPECT_TRUE(detached->start());
    EXPECT_FALSE(detached->wait());
    EXPECT_FALSE(detached->waitNoBlock());
    done.get_future().wait();
}

TEST(ThreadTest, WaitNoBlockDoesNotBlock) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    FunctorThread t([gate] {
        gate.wait();
        return intptr_t{7};
    });
    ASSERT_TRUE(t.start());
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.waitNoBlock());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    release.set_value();
    EXPECT_TRUE(t.wait());
    intptr_t status = 0;
    EXPECT_TRUE(t.waitNoBlock(&status));
    EXPECT_EQ(status, 7);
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
    // The name is applied after creation; the body may run first, so check the rule directly too.
    EXPECT_EQ(thread_detail::truncateThreadName("RenderThread-with-a-long-name"), "RenderThread-wi");
    EXPECT_EQ(thread_detail::truncateThreadName("short"), "short");
    // 14 ASCII bytes and a 2-byte character: the character is dropped whole.
    EXPECT_EQ(thread_detail::truncateThreadName("abcdefghijklmn\xc3\xa9z"), "abcdefghijklmn");
}

TEST(ThreadTest, InvalidUtf8NameIsLoggedAndIgnored) {
    EXPECT_FALSE(thread_detail::isValidUtf8("bad\xff"));
    EXPECT_FALSE(thread_detail::isValidUtf8("\xc3"));
    EXPECT_TRUE(thread_detail::isValidUtf8("caf\xc3\xa9"));
    testing::internal::CaptureStderr();
    NamedThread t("bad\xff");
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.wait());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid thread name."), std::string::npos);
}

TEST(ThreadTest, MicrosecondSleepDropsTheRemainder) {
    auto t0 = std::chrono::steady_clock::now();
    sleepUs(999);  // 0 ms
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_LT(t1 - t0, std::chrono::microseconds(900));
    sleepUs(1999);  // 1 ms
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1));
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

}  // namespace
}  // namespace tavoro::base
