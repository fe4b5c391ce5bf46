// Emulated fence syncs over a scripted EGL: ids, references, the release timeline and the store's
// snapshot. The store and the timeline are process-wide, so each test runs in its own process
// (as ctest runs them) or tolerates what earlier tests left.

#include "stream-servers/gl/EmulatedEglFenceSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/FakeEgl.h"

namespace nimbrel {
namespace {

using testing::FakeEgl;

const EGLDisplay kDisplay = reinterpret_cast<EGLDisplay>(1);

class EmulatedEglFenceSyncTest : public ::testing::Test {
protected:
    FakeEgl fake;
};

// Follows a's count: create gives 1, the lookup makes it 2, the guest's release 1, and the end of
// the lookup's scope 0.
TEST_F(EmulatedEglFenceSyncTest, HandlesAreCountedIdsThatLookUpWithAReference) {
    EmulatedEglFenceSync* a = EmulatedEglFenceSync::create(kDisplay, false, false);
    EmulatedEglFenceSync* b = EmulatedEglFenceSync::create(kDisplay, false, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->getHandle(), 0u);
    EXPECT_EQ(b->getHandle(), a->getHandle() + 1);
    EXPECT_NE(a->getHandle(), reinterpret_cast<uintptr_t>(a));
    {
        auto ref = EmulatedEglFenceSync::getFromHandle(a->getHandle());
        ASSERT_EQ(ref.get(), a);
        // The guest destroys while the lookup's reference is held: the record stays.
        EXPECT_TRUE(a->releaseGuestReference());
        EXPECT_FALSE(a->releaseGuestReference());  // a double destroy drops nothing more
        EXPECT_EQ(fake.liveSyncs.load(), 2);
        EXPECT_EQ(ref->wait(1000), EGL_CONDITION_SATISFIED_KHR);
    }
    // Leaving the scope dropped the lookup's reference, the last on a; only b's sync remains.
    EXPECT_EQ(fake.liveSyncs.load(), 1);
    const uint64_t gone = a->getHandle();
    EXPECT_EQ(EmulatedEglFenceSync::getFromHandle(gone), nullptr);
    EXPECT_EQ(EmulatedEglFenceSync::getFromHandle(0), nullptr);
    // Setting bit 40 keeps the random ids far above the few issued here, so each lookup must miss;
    // the fixed seed makes a failure repeatable.
    std::mt19937_64 random(7);
    for (int i = 0; i < 100; ++i) {
        const uint64_t h = random() | (uint64_t(1) << 40);
        EXPECT_EQ(EmulatedEglFenceSync::getFromHandle(h), nullptr);
    }
    b->releaseGuestReference();
    EXPECT_EQ(fake.liveSyncs.load(), 0);

    fake.createSyncFails = true;
    EXPECT_EQ(EmulatedEglFenceSync::create(kDisplay, false, false), nullptr);
}

// isSignaled asks EGL on every call and keeps no answer, so changing the script changes the result
// for the same fence.
TEST_F(EmulatedEglFenceSyncTest, StatusQuery) {
    EmulatedEglFenceSync* fence = EmulatedEglFenceSync::create(kDisplay, false, false);
    ASSERT_NE(fence, nullptr);
    EXPECT_FALSE(fence->isSignaled());
    fake.syncStatus = EGL_SIGNALED_KHR;
    EXPECT_TRUE(fence->isSignaled());
    fake.syncStatus = EGL_UNSIGNALED_KHR;
    // The status still reads unsignalled, so only the failed query can make the next answer true.
    fake.syncStatusFails = true;
    EXPECT_TRUE(fence->isSignaled());  // never stuck polling
    fence->releaseGuestReference();
}

TEST_F(EmulatedEglFenceSyncTest, NativeFencesAreReleasedSixteenAdvancesLater) {
    // Starts the count at 5 rather than 0, so the fences below get target 5 + 16 = 21, and a
    // release tied to the absolute count 16 would show.
    for (int i = 0; i < 5; ++i) EmulatedEglFenceSync::advanceTimeline();
    // Held by the timeline alone once the guest destroys it; with destroyWhenSignaled the
    // timeline drops the guest's reference too.
    EmulatedEglFenceSync* destroyed = EmulatedEglFenceSync::create(kDisplay, true, false);
    EmulatedEglFenceSync* autoDestroy = EmulatedEglFenceSync::create(kDisplay, true, true);
    EmulatedEglFenceSync* kept = EmulatedEglFenceSync::create(kDisplay, true, false);
    ASSERT_TRUE(destroyed && autoDestroy && kept);
    const uint64_t keptHandle = kept->getHandle();
    destroyed->releaseGuestReference();
    for (int count = 6; count <= 20; ++count) {
        EmulatedEglFenceSync::advanceTimeline();
        ASSERT_EQ(fake.liveSyncs.load(), 3) << count;
    }
    EmulatedEglFenceSync::advanceTimeline();  // 21
    // destroyed lost its last reference and autoDestroy both of its own; kept lives on the guest's
    // alone.
    EXPECT_EQ(fake.liveSyncs.load(), 1);
    EXPECT_EQ(EmulatedEglFenceSync::timelineSizeForTesting(), 0u);
    auto ref = EmulatedEglFenceSync::getFromHandle(keptHandle);
    ASSERT_EQ(ref.get(), kept);
    ref.reset();
    // The guest's destroy after the release frees it; a destroy-when-signalled fence's guest
    // destroy after its release drops nothing.
    kept->releaseGuestReference();
    EXPECT_EQ(fake.liveSyncs.load(), 0);
}

TEST_F(EmulatedEglFenceSyncTest, ADestroyDuringAWaitLeavesTheWaitsReference) {
    // The scripted wait sleeps, which gives the release below time to land while the waiter is
    // inside it.
    fake.waitSleepUs = 20000;
    EmulatedEglFenceSync* fence = EmulatedEglFenceSync::create(kDisplay, false, false);
    ASSERT_NE(fence, nullptr);
    auto ref = EmulatedEglFenceSync::getFromHandle(fence->getHandle());
    // The closure now owns the lookup's reference and drops it as the thread ends; without it the
    // release below could free the record under the wait.
    std::thread waiter([r = std::move(ref)]() mutable {
        EXPECT_EQ(r->wait(5'000'000'000ull), EGL_CONDITION_SATISFIED_KHR);
    });
    fence->releaseGuestReference();
    waiter.join();
    EXPECT_EQ(fake.liveSyncs.load(), 0);
}

// Single results are not checked while the threads run, as they depend on timing. The balance at
// the end, with no sync and no store entry left, is what would betray a missed release.
TEST_F(EmulatedEglFenceSyncTest, ThreadsWaitingDestroyingAndAdvancing) {
    constexpr int kFences = 200;
    std::vector<uint64_t> handles;
    for (int i = 0; i < kFences; ++i) {
        // Multiples of 6 are both native and destroyed when signalled. Odd multiples of 3, such as
        // 9, have the flag but no timeline entry, so only a guest release frees them.
        EmulatedEglFenceSync* fence = EmulatedEglFenceSync::create(kDisplay, i % 2 == 0, i % 3 == 0);
        ASSERT_NE(fence, nullptr);
        handles.push_back(fence->getHandle());
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int i = 0; i < 2000; ++i) {
                const uint64_t h = handles[random() % kFences];
                auto ref = EmulatedEglFenceSync::getFromHandle(h);
                if (!ref) continue;
                switch ((random() >> 4) % 4) {
                    case 0: ref->wait(1000); break;
                    case 1: ref->releaseGuestReference(); break;
                    case 2: EmulatedEglFenceSync::advanceTimeline(); break;
                    default: ref->isSignaled(); break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    stop = true;
    // Fences whose guest reference is already gone may still be found through the timeline's; for
    // them the release does nothing.
    for (uint64_t h : handles) {
        if (auto ref = EmulatedEglFenceSync::getFromHandle(h)) ref->releaseGuestReference();
    }
    // All targets were set before the threads started, at most 16 above the count then, so 20 more
    // advances reach every one.
    for (int i = 0; i < 20; ++i) EmulatedEglFenceSync::advanceTimeline();
    EXPECT_EQ(fake.liveSyncs.load(), 0);
    EXPECT_EQ(EmulatedEglFenceSync::storeSizeForTesting(), 0u);
}

TEST_F(EmulatedEglFenceSyncTest, StoreSnapshot) {
    std::vector<EmulatedEglFenceSync*> fences;
    for (int i = 0; i < 3; ++i) fences.push_back(EmulatedEglFenceSync::create(kDisplay, false, false));
    tavoro::base::MemStream saved;
    EmulatedEglFenceSync::onSave(&saved);
    ASSERT_EQ(saved.bufferedBytes(), 4 + 3 * 8);
    EXPECT_EQ(saved.readBe32(), 3u);
    // Ids are written in table order, which need not be creation order, so sets are compared.
    std::set<uint64_t> written;
    for (int i = 0; i < 3; ++i) written.insert(saved.readBe64());
    std::set<uint64_t> expected;
    for (auto* fence : fences) expected.insert(fence->getHandle());
    EXPECT_EQ(written, expected);
    // Empties the store, so the entries counted after the load are restored ids alone.
    for (auto* fence : fences) fence->releaseGuestReference();
    EXPECT_EQ(EmulatedEglFenceSync::storeSizeForTesting(), 0u);

    saved.resetRead();
    ASSERT_TRUE(EmulatedEglFenceSync::onLoad(&saved));
    EXPECT_EQ(EmulatedEglFenceSync::storeSizeForTesting(), 3u);
    for (uint64_t h : expected) EXPECT_EQ(EmulatedEglFenceSync::getFromHandle(h), nullptr);
    // Restored ids are never issued again.
    EmulatedEglFenceSync* fresh = EmulatedEglFenceSync::create(kDisplay, false, false);
    EXPECT_GT(fresh->getHandle(), *expected.rbegin());
    fresh->releaseGuestReference();

    struct Bad {
        const char* what;
        std::vector<char> bytes;
    };
    // The first has 2 of the count's 4 bytes. The second claims 2 entries but holds id 9 in full
    // and only 2 bytes of the next; 9 stays in the store although the load fails. The third claims
    // 0x7f000000, far over the cap of 1048576, and is refused before any entry is read.
    const Bad bad[] = {
        {"no count", {0, 0}},
        {"cut short", {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0}},
        {"count beyond the cap", {0x7f, 0, 0, 0}},
    };
    for (const Bad& b : bad) {
        tavoro::base::MemStream in{tavoro::base::MemStream::Buffer(b.bytes)};
        EXPECT_FALSE(EmulatedEglFenceSync::onLoad(&in)) << b.what;
    }
}

}  // namespace
}  // namespace nimbrel
