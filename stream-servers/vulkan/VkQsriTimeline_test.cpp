// The release timeline's callbacks and the release fence pool on lavapipe.

#include "stream-servers/vulkan/VkQsriTimeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"
#include "tests/support/LavapipeDevice.h"

namespace {

using zandle_vk::QsriWaitFencePool;
using zandle_vk::VkQsriTimeline;

// Registrations and releases in order ('r': register the next callback, 's': one release), and
// the callbacks that have run afterwards.
struct TimelineCase {
    const char* steps;
    std::vector<int> ran;
};

// Each case replays its steps on a fresh timeline. In "ssrr" 2 releases have finished before
// callbacks 0 and 1 arrive, so both run while they are being registered; in "ssrrr" callback 2
// needs a third release and stays waiting.
TEST(VkQsriTimelineTest, CallbacksRunAtTheReleaseThatCompletesThem) {
    const TimelineCase cases[] = {
        {"r", {}},
        {"rs", {0}},
        // Two registrations, then one release: the first only.
        {"rrs", {0}},
        {"rrss", {0, 1}},
        // Two releases before one registration: it runs at once.
        {"ssr", {0}},
        {"ssrr", {0, 1}},
        {"ssrrr", {0, 1}},
        {"srsr", {0, 1}},
    };
    for (const TimelineCase& c : cases) {
        std::vector<int> ran;
        // Declared after ran, so it is destroyed first: in a case such as "r" the destructor still
        // runs the waiting callback, which writes to ran. The check below comes before that, so
        // such late runs do not count.
        VkQsriTimeline timeline;
        int next = 0;
        for (const char* s = c.steps; *s; ++s) {
            if (*s == 'r') {
                const int id = next++;
                timeline.registerCallbackForNextPresent([&ran, id] { ran.push_back(id); });
            } else {
                timeline.signalNextPresentAndPoll();
            }
        }
        EXPECT_EQ(ran, c.ran) << c.steps;
    }
}

TEST(VkQsriTimelineTest, DestroyingRunsEveryPendingCallbackWithOneLine) {
    std::vector<int> ran;
    testing::internal::CaptureStderr();
    {
        auto timeline = std::make_unique<VkQsriTimeline>();
        timeline->registerCallbackForNextPresent([&] { ran.push_back(0); });
        timeline->registerCallbackForNextPresent([&] { ran.push_back(1); });
        EXPECT_TRUE(ran.empty());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    EXPECT_NE(err.find("2 pending QSRI callbacks found when destroying the timeline, waiting for: "
                       "0, 1, just call all of callbacks."),
              std::string::npos)
        << err;
}

// Release 1 runs the callback, which registers itself as request 1, due at release 2; hence runs
// is 1 and not 3 after the first release. At 3 it stops registering, so nothing is left waiting
// for the destructor. Running callbacks under the timeline's lock would make this lock the same
// mutex twice.
TEST(VkQsriTimelineTest, ACallbackMayRegisterAgain) {
    VkQsriTimeline timeline;
    int runs = 0;
    std::function<void()> again = [&] {
        if (++runs < 3) timeline.registerCallbackForNextPresent(again);
    };
    timeline.registerCallbackForNextPresent(again);
    timeline.signalNextPresentAndPoll();
    EXPECT_EQ(runs, 1);
    timeline.signalNextPresentAndPoll();
    timeline.signalNextPresentAndPoll();
    EXPECT_EQ(runs, 3);
}

// With 200 registrations against 200 releases, all callbacks have run after both joins, however
// the threads interleave: whichever side of a pair comes second completes it. Callbacks can
// therefore run on either thread, which is why ran has its own lock.
TEST(VkQsriTimelineTest, CallbacksOfManyThreadsRunOnceInRegistrationOrder) {
    VkQsriTimeline timeline;
    constexpr int kPerThread = 200;
    std::vector<int> ran;
    std::mutex ranLock;
    std::atomic<int> registered{0};
    std::thread registering([&] {
        for (int i = 0; i < kPerThread; ++i) {
            timeline.registerCallbackForNextPresent([&, i] {
                std::lock_guard<std::mutex> hold(ranLock);
                ran.push_back(i);
            });
            registered.fetch_add(1);
        }
    });
    std::thread releasing([&] {
        for (int i = 0; i < kPerThread; ++i) timeline.signalNextPresentAndPoll();
    });
    registering.join();
    releasing.join();
    std::lock_guard<std::mutex> hold(ranLock);
    ASSERT_EQ(ran.size(), size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(ran[i], i);
}

// ---- The fence pool on lavapipe.

std::atomic<int> gCreates{0};
PFN_vkCreateFence gRealCreate = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL countingCreate(VkDevice device, const VkFenceCreateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkFence* fence) {
    gCreates.fetch_add(1);
    return gRealCreate(device, info, allocator, fence);
}
VKAPI_ATTR VkResult VKAPI_CALL failingReset(VkDevice, uint32_t, const VkFence*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

class QsriWaitFencePoolTest : public testing::Test {
protected:
    void SetUp() override {
        device = nimbrel::test::LavapipeDevice::get();
        if (!device) GTEST_SKIP() << "no lavapipe device";
        // The tests hook entries of a copy, so the device's own table keeps its real functions for
        // the next test, and gRealCreate, read from there, cannot pick up countingCreate.
        table = device->deviceTable;
        gRealCreate = device->deviceTable.vkCreateFence;
        table.vkCreateFence = countingCreate;
        gCreates = 0;
    }
    nimbrel::test::LavapipeDevice* device = nullptr;
    zandle_vk::VulkanDispatch table{};
};

TEST_F(QsriWaitFencePoolTest, AReturnedFenceIsResetAndReusedAndAFailedResetMakesANewOne) {
    {
        QsriWaitFencePool pool(&table, device->device);
        const VkFence first = pool.getFenceFromPool();
        ASSERT_NE(VK_NULL_HANDLE, first);
        // A submission without work signals the fence once earlier work on the queue is done, so
        // the wait below ends and gives back a signalled fence.
        ASSERT_EQ(VK_SUCCESS, table.vkQueueSubmit(device->queue, 0, nullptr, first));
        zandle_vk::waitForQsriFence(pool, first);
        EXPECT_EQ(0u, pool.inUseCount());
        const VkFence again = pool.getFenceFromPool();
        EXPECT_EQ(first, again);
        EXPECT_EQ(1, gCreates.load());
        // Unsignalled again, although it came back signalled: the reset took place when the fence
        // was taken.
        EXPECT_EQ(VK_NOT_READY, table.vkGetFenceStatus(device->device, again));
        pool.returnFence(again);

        // The pool holds a pointer to this table, so the swap also reaches the pool already built.
        // The count of creates, now 2, shows that the fence was replaced and not handed out still
        // signalled.
        table.vkResetFences = failingReset;
        const VkFence replaced = pool.getFenceFromPool();
        ASSERT_NE(VK_NULL_HANDLE, replaced);
        EXPECT_EQ(2, gCreates.load());
        pool.returnFence(replaced);
    }
}

TEST_F(QsriWaitFencePoolTest, ReturningAFenceItDidNotHandOutEndsTheProcess) {
    EXPECT_DEATH(
        {
            QsriWaitFencePool pool(&table, device->device);
            pool.returnFence(reinterpret_cast<VkFence>(uintptr_t(0x1234)));
        },
        "Return an unmanaged Qsri VkFence back to the pool.");
}

TEST_F(QsriWaitFencePoolTest, AClosedPoolDestroysItsFencesAndWaitsNoMore) {
    QsriWaitFencePool pool(&table, device->device);
    const VkFence fence = pool.getFenceFromPool();
    ASSERT_NE(VK_NULL_HANDLE, fence);
    // Closing destroys the fence though it is still in use, so the handle is dead from here on.
    // The fence was not submitted either: a real wait with UINT64_MAX would hang the test.
    pool.close();
    // A wait on a fence of the closed pool returns at once; its return is ignored.
    EXPECT_EQ(VK_SUCCESS, pool.waitForFence(fence, UINT64_MAX));
    pool.returnFence(fence);
    EXPECT_EQ(VK_NULL_HANDLE, pool.getFenceFromPool());
}

}  // namespace
