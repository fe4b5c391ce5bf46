#include "base/Lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/Thread.h"

namespace tavoro::base {
namespace {

// Polls `cond` for up to five seconds.
template <class Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) sleepMs(1);
    return cond();
}

TEST(LockTest, AutoLockExcludesOtherThreads) {
    auto lock = std::make_shared<Lock>();  // shared between its users
    int counter = 0;
    auto work = [lock, &counter] {
        for (int i = 0; i < 10000; ++i) {
            AutoLock hold(*lock);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);

    AutoLock hold(*lock);
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = lock->tryLock(); }).join();
    EXPECT_FALSE(otherGotIt);
    hold.unlock();
    std::thread([&] {
        otherGotIt = lock->tryLock();
        if (otherGotIt) lock->unlock();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(LockTest, ReadersShareAndWritersWaitForThem) {
    ReadWriteLock rw;
    std::atomic<int> inside{0};
    std::atomic<bool> bothIn{false};
    auto reader = [&] {
        AutoReadLock hold(rw);
        ++inside;
        // Only possible when the other reader holds the lock at the same time.
        if (eventually([&] { return inside.load() == 2; })) bothIn = true;
        sleepMs(20);  // give the writer time to queue up behind the readers
        --inside;
    };
    std::thread r1(reader), r2(reader);
    ASSERT_TRUE(eventually([&] { return inside.load() == 2; }));
    int seenByWriter = -1;
    std::thread w([&] {
        AutoWriteLock hold(rw);
        seenByWriter = inside.load();
    });
    r1.join();
    r2.join();
    w.join();
    EXPECT_TRUE(bothIn.load());
    EXPECT_EQ(seenByWriter, 0);
}

TEST(LockTest, ConditionWaitTimesOutAndWakesUp) {
    Lock lock;
    ConditionVariable cond;
    bool ready = false;

    AutoLock hold(lock);
    auto before = ConditionVariable::Clock::now();
    EXPECT_FALSE(cond.waitFor(hold, std::chrono::milliseconds(20), [&] { return ready; }));
    EXPECT_GE(ConditionVariable::Clock::now() - before, std::chrono::milliseconds(20));
    EXPECT_FALSE(cond.waitUntil(lock, ConditionVariable::Clock::now() - std::chrono::seconds(1),
                                [&] { return ready; }));

    std::thread setter([&] {
        AutoLock other(lock);
        ready = true;
        cond.signal();
    });
    EXPECT_TRUE(cond.waitFor(hold, std::chrono::seconds(60), [&] { return ready; }));
    hold.unlock();
    setter.join();
}

}  // namespace
}  // namespace tavoro::base
