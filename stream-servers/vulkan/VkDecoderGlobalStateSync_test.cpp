// Semaphores, fences, the exported-fence pool and the sync thread's fence waits through the
// decoder state's handlers on lavapipe, with the real sync thread; semaphore fds, which
// lavapipe lacks, through injected entries.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "stream-servers/SyncThread.h"
#include "stream-servers/ZandleSync.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "tests/support/VkStateHarness.h"

using namespace std::chrono_literals;
using nimbrel::test::CommandHarness;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::VulkanDispatch;

namespace {

constexpr uint64_t kLongWaitNs = 30'000'000'000ull;

size_t openFdCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

VkFence hostOf(VkFence boxed) { return zandle_vk::try_unbox_VkFence(boxed); }
VkSemaphore hostOf(VkSemaphore boxed) { return zandle_vk::try_unbox_VkSemaphore(boxed); }
uint64_t valueOf(VkFence boxed) { return reinterpret_cast<uint64_t>(boxed); }

// A device with timeline semaphores, its queue and a few fence helpers.
class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
        h.instance = h.createInstance(VK_API_VERSION_1_2);
        ASSERT_NE(h.instance, nullptr);
        VkPhysicalDeviceTimelineSemaphoreFeatures timeline{};
        timeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
        timeline.timelineSemaphore = VK_TRUE;
        VkPhysicalDeviceSynchronization2Features sync2{};
        sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
        sync2.synchronization2 = VK_TRUE;
        timeline.pNext = &sync2;
        h.device = h.createDevice(h.physicalDevice(h.instance),
                                  {VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME}, nullptr, {}, nullptr,
                                  &timeline);
        ASSERT_NE(h.device, nullptr);
        h.hostDevice = zandle_vk::try_unbox_VkDevice(h.device);
        h.vk = zandle_vk::dispatch_VkDevice(h.device);
        h.state->on_vkGetDeviceQueue(&h.pool, h.device, 0, 0, &h.queue);
        ASSERT_NE(h.queue, nullptr);
    }

    VkFence createFence(bool exported, bool signaled = false, VkResult* result = nullptr) {
        VkExportFenceCreateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO, nullptr,
                                           VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT};
        VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
                               exported ? &exportInfo : nullptr,
                               signaled ? VkFenceCreateFlags{VK_FENCE_CREATE_SIGNALED_BIT} : 0u};
        VkFence fence = VK_NULL_HANDLE;
        const VkResult r = h.state->on_vkCreateFence(&h.pool, h.device, &info, nullptr, &fence);
        if (result) *result = r;
        return fence;
    }
    // A submission with no work that names the fence: it signals once the queue is idle.
    VkResult submit(VkFence boxed, uint32_t submitCount = 0, const VkSubmitInfo* submits = nullptr) {
        return h.state->on_vkQueueSubmit(&h.pool, h.queue, submitCount, submits, hostOf(boxed));
    }
    VkResult reset(std::vector<VkFence> boxed) {
        std::vector<VkFence> hosts;
        for (VkFence f : boxed) hosts.push_back(hostOf(f));
        return h.state->on_vkResetFences(&h.pool, h.device, static_cast<uint32_t>(hosts.size()),
                                         hosts.data());
    }
    void destroy(VkFence boxed) {
        h.state->on_vkDestroyFence(&h.pool, h.device, hostOf(boxed), nullptr);
    }
    size_t pooled() {
        std::lock_guard<VkDecoderGlobalState> hold(*h.state);
        return h.records().deviceInfo.at(h.hostDevice).externalFencePool->size();
    }
    bool hasRecord(VkFence host) {
        std::lock_guard<VkDecoderGlobalState> hold(*h.state);
        return h.records().fenceInfo.count(host) != 0;
    }
    // Waits on another thread; the future's own limit keeps a stuck wait from hanging the test.
    std::future<VkResult> waitAsync(VkFence boxed, uint64_t timeoutNs) {
        return std::async(std::launch::async, [this, boxed, timeoutNs] {
            return h.state->waitForFence(valueOf(boxed), timeoutNs);
        });
    }

    CommandHarness h;
};

// ---- Waits.

TEST_F(SyncTest, AWaitBeginsOnceASubmissionNamesTheFence) {
    const VkFence fence = createFence(true);
    ASSERT_NE(fence, nullptr);
    auto wait = waitAsync(fence, kLongWaitNs);
    std::this_thread::sleep_for(50ms);  // most likely asleep before the submission
    ASSERT_EQ(submit(fence), VK_SUCCESS);
    ASSERT_EQ(wait.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(wait.get(), VK_SUCCESS);
    EXPECT_EQ(h.vk->vkGetFenceStatus(h.hostDevice, hostOf(fence)), VK_SUCCESS);
    EXPECT_EQ(h.state->getFenceStatus(valueOf(fence)), VK_SUCCESS);
    destroy(fence);
}

TEST_F(SyncTest, ANeverSubmittedFenceTimesOutAtItsTimeout) {
    const VkFence fence = createFence(true);
    auto wait = waitAsync(fence, 50'000'000ull);
    if (wait.wait_for(20s) != std::future_status::ready) {
        submit(fence);  // lets the stuck wait end
        FAIL() << "the wait ignored its timeout";
    }
    EXPECT_EQ(wait.get(), VK_TIMEOUT);
    // Its later submission is still waited.
    ASSERT_EQ(submit(fence), VK_SUCCESS);
    EXPECT_EQ(h.state->waitForFence(valueOf(fence), kLongWaitNs), VK_SUCCESS);
    destroy(fence);
}

TEST_F(SyncTest, DestroyingAFenceUnderAWaitWakesIt) {
    for (bool exported : {false, true}) {
        SCOPED_TRACE(exported ? "exported" : "plain");
        const VkFence fence = createFence(exported);
        auto wait = waitAsync(fence, kLongWaitNs);
        std::this_thread::sleep_for(50ms);
        destroy(fence);
        if (exported) {
            // The record stays with the pooled fence: its next submission would wake it; the
            // device's tear-down does.
            EXPECT_EQ(wait.wait_for(100ms), std::future_status::timeout);
            h.state->on_vkDestroyDevice(&h.pool, h.device, nullptr);
            h.device = VK_NULL_HANDLE;
        }
        ASSERT_EQ(wait.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(wait.get(), VK_SUCCESS);
    }
}

TEST_F(SyncTest, UnknownFencesAnswerAtOnceAndStatusIsTheHosts) {
    EXPECT_EQ(h.state->waitForFence(0, kLongWaitNs), VK_SUCCESS);
    EXPECT_EQ(h.state->waitForFence(0x1234567ull, kLongWaitNs), VK_SUCCESS);
    EXPECT_EQ(h.state->getFenceStatus(0x1234567ull), VK_SUCCESS);
    const VkFence unsignaled = createFence(false);
    const VkFence signaled = createFence(false, true);
    EXPECT_EQ(h.state->getFenceStatus(valueOf(unsignaled)), VK_NOT_READY);
    EXPECT_EQ(h.state->getFenceStatus(valueOf(signaled)), VK_SUCCESS);
    // A plain reset makes it not waitable again: a wait times out until it is submitted.
    ASSERT_EQ(submit(unsignaled), VK_SUCCESS);
    ASSERT_EQ(h.state->waitForFence(valueOf(unsignaled), kLongWaitNs), VK_SUCCESS);
    ASSERT_EQ(reset({unsignaled}), VK_SUCCESS);
    EXPECT_EQ(h.state->getFenceStatus(valueOf(unsignaled)), VK_NOT_READY);
    EXPECT_EQ(h.state->waitForFence(valueOf(unsignaled), 20'000'000ull), VK_TIMEOUT);
    destroy(unsignaled);
    destroy(signaled);
}

// The sync thread's workers wait through the decoder state: the guest timeline advances after
// the GPU finished the submitted work, and also after a wait that timed out.
TEST_F(SyncTest, TheSyncThreadAdvancesTheTimelineAfterTheGpuFinished) {
    struct Seen {
        std::mutex lock;
        std::condition_variable cv;
        std::vector<std::pair<uint64_t, VkResult>> calls;
        VkDevice device = VK_NULL_HANDLE;
        VulkanDispatch* vk = nullptr;
        VkFence fence = VK_NULL_HANDLE;
    };
    static Seen seen;
    seen.device = h.hostDevice;
    seen.vk = h.vk;
    cindra::set_cindra_sync_timeline_inc([](uint64_t timeline, uint32_t) {
        std::lock_guard<std::mutex> hold(seen.lock);
        seen.calls.push_back({timeline, seen.vk->vkGetFenceStatus(seen.device, seen.fence)});
        seen.cv.notify_all();
    });
    auto calls = [](size_t n) {
        std::unique_lock<std::mutex> hold(seen.lock);
        return seen.cv.wait_for(hold, 20s, [&] { return seen.calls.size() >= n; });
    };

    // Real work: a fill of a buffer that the host reads afterwards.
    auto buffer = h.hostBuffer(1 << 20);
    ASSERT_NE(buffer.buffer, nullptr);
    const VkCommandPool commandPool = h.createPool();
    const auto cbs = h.allocate(commandPool, 1);
    ASSERT_EQ(cbs.size(), 1u);
    ASSERT_EQ(h.begin(cbs[0]), VK_SUCCESS);
    h.vk->vkCmdFillBuffer(CommandHarness::host(cbs[0]), buffer.buffer, 0, VK_WHOLE_SIZE,
                          0x5a5a5a5a);
    ASSERT_EQ(h.end(cbs[0]), VK_SUCCESS);

    {
        SyncThread sync(true, nullptr);
        const VkFence fence = createFence(true);
        seen.fence = hostOf(fence);
        sync.triggerWaitVk(fence, 3);
        VkCommandBuffer hostCb = CommandHarness::host(cbs[0]);
        VkSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        info.commandBufferCount = 1;
        info.pCommandBuffers = &hostCb;
        ASSERT_EQ(submit(fence, 1, &info), VK_SUCCESS);
        ASSERT_TRUE(calls(1));
        {
            std::lock_guard<std::mutex> hold(seen.lock);
            EXPECT_EQ(seen.calls[0].first, 3u);
            EXPECT_EQ(seen.calls[0].second, VK_SUCCESS) << "advanced before the GPU finished";
        }
        EXPECT_EQ(static_cast<const uint32_t*>(buffer.mapped)[1000], 0x5a5a5a5au);

        // A fence no submission names parks no worker past the (lowered) timeout.
        SyncThread::setFenceWaitTimeoutNsForTesting(30'000'000ull);
        const VkFence idle = createFence(true);
        seen.fence = hostOf(idle);
        for (int i = 0; i < SyncThread::kNumWorkerThreads + 1; ++i) sync.triggerWaitVk(idle, 10 + i);
        ASSERT_TRUE(calls(1 + SyncThread::kNumWorkerThreads + 1));
        destroy(idle);
        destroy(fence);
    }
    SyncThread::setFenceWaitTimeoutNsForTesting(0);
    cindra::set_cindra_sync_timeline_inc(nullptr);
    h.destroy(buffer);
}

// ---- Exported fences and their pool.

TEST_F(SyncTest, AnExportedFenceResetKeepsItsValueOnAnotherHostFence) {
    InPlaceOverrides counts(h.vk);
    int resets = 0;
    int creates = 0;
    counts.o.override<&VulkanDispatch::vkResetFences>(
        [&](VkDevice d, uint32_t n, const VkFence* f) {
            ++resets;
            return counts.saved.vkResetFences(d, n, f);
        });
    counts.o.override<&VulkanDispatch::vkCreateFence>(
        [&](VkDevice d, const VkFenceCreateInfo* i, const VkAllocationCallbacks* a, VkFence* f) {
            ++creates;
            return counts.saved.vkCreateFence(d, i, a, f);
        });
    counts.apply();

    const VkFence fence = createFence(true);
    const VkFence first = hostOf(fence);
    ASSERT_EQ(submit(fence), VK_SUCCESS);
    ASSERT_EQ(h.state->waitForFence(valueOf(fence), kLongWaitNs), VK_SUCCESS);
    resets = creates = 0;
    ASSERT_EQ(reset({fence}), VK_SUCCESS);
    EXPECT_EQ(resets, 0) << "a reset of exported fences only reaches the host with no fence";
    EXPECT_EQ(creates, 1);
    const VkFence second = hostOf(fence);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(pooled(), 1u);
    EXPECT_EQ(h.vk->vkGetFenceStatus(h.hostDevice, first), VK_SUCCESS) << "the host fence kept";
    EXPECT_EQ(h.vk->vkGetFenceStatus(h.hostDevice, second), VK_NOT_READY);
    EXPECT_TRUE(hasRecord(first));

    // The next exported fence takes the signaled pooled one, reset, without a host create.
    creates = 0;
    const VkFence again = createFence(true);
    EXPECT_EQ(hostOf(again), first);
    EXPECT_EQ(creates, 0);
    EXPECT_EQ(pooled(), 0u);
    EXPECT_EQ(h.vk->vkGetFenceStatus(h.hostDevice, first), VK_NOT_READY);

    // Destroying an exported fence pools it: no host destroy, and its record stays.
    destroy(again);
    EXPECT_EQ(pooled(), 1u);
    EXPECT_TRUE(hasRecord(first));
    // A second destroy, or a reset, of the pooled host fence is refused: pooling it twice would
    // destroy it twice at the device's tear-down.
    destroy(again);
    EXPECT_EQ(h.state->on_vkResetFences(&h.pool, h.device, 1, &first),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(pooled(), 1u);
    destroy(fence);
    EXPECT_EQ(pooled(), 2u);
}

TEST_F(SyncTest, ResetFailuresOtherThanDeviceLossGoBackToTheGuest) {
    const VkFence plain = createFence(false);
    const VkFence exported = createFence(true);
    InPlaceOverrides failing(h.vk);
    failing.o.fail<&VulkanDispatch::vkResetFences>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    failing.o.fail<&VulkanDispatch::vkCreateFence>(VK_ERROR_OUT_OF_HOST_MEMORY);
    failing.apply();
    EXPECT_EQ(reset({plain}), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const VkFence before = hostOf(exported);
    EXPECT_EQ(reset({exported}), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(hostOf(exported), before) << "a failed reset leaves the guest's fence as it was";
    EXPECT_EQ(createFence(false, false, nullptr), nullptr);
}

TEST_F(SyncTest, FenceCommandsNamingUnknownFencesAreRefused) {
    const uint64_t before = h.refusals();
    const VkFence other = reinterpret_cast<VkFence>(0xdead0);
    EXPECT_EQ(h.state->on_vkResetFences(&h.pool, h.device, 1, &other),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(h.state->on_vkResetFences(&h.pool, h.device, 2, nullptr),
              VK_ERROR_INITIALIZATION_FAILED);
    h.state->on_vkDestroyFence(&h.pool, h.device, other, nullptr);
    VkFence out = reinterpret_cast<VkFence>(1);
    EXPECT_EQ(h.state->on_vkCreateFence(&h.pool, reinterpret_cast<VkDevice>(0x77), nullptr,
                                        nullptr, &out),
              VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(h.refusals(), before + 4);
    // Null entries and an empty list are no work.
    const VkFence none = VK_NULL_HANDLE;
    EXPECT_EQ(h.state->on_vkResetFences(&h.pool, h.device, 1, &none), VK_SUCCESS);
    EXPECT_EQ(h.state->on_vkResetFences(&h.pool, h.device, 0, nullptr), VK_SUCCESS);
}

TEST_F(SyncTest, TheInstancesTearDownTakesItsSemaphoresAndFencesPooledAndLive) {
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    ASSERT_EQ(h.state->on_vkCreateSemaphore(&h.pool, h.device, &semaphoreInfo, nullptr, &semaphore),
              VK_SUCCESS);
    const VkSemaphore hostSemaphore = hostOf(semaphore);
    const VkFence live = createFence(false);
    const VkFence exported = createFence(true);
    const VkFence pooledFence = createFence(true);
    const VkFence pooledHost = hostOf(pooledFence);
    destroy(pooledFence);
    ASSERT_EQ(pooled(), 1u);
    // The device's own table counts its fence destroys; it goes with the device.
    static int destroyed;
    static PFN_vkDestroyFence real;
    destroyed = 0;
    real = h.vk->vkDestroyFence;
    h.vk->vkDestroyFence = [](VkDevice d, VkFence f, const VkAllocationCallbacks* a) {
        ++destroyed;
        real(d, f, a);
    };
    h.state->on_vkDestroyInstance(&h.pool, h.instance, nullptr);
    h.instance = VK_NULL_HANDLE;
    EXPECT_EQ(destroyed, 3);
    EXPECT_FALSE(hasRecord(pooledHost));
    EXPECT_EQ(zandle_vk::try_unbox_VkFence(live), nullptr);
    EXPECT_EQ(zandle_vk::try_unbox_VkFence(exported), nullptr);
    EXPECT_EQ(zandle_vk::try_unbox_VkSemaphore(semaphore), nullptr);
    std::lock_guard<VkDecoderGlobalState> hold(*h.state);
    EXPECT_EQ(h.records().semaphoreInfo.count(hostSemaphore), 0u);
}

// ---- Semaphores.

TEST_F(SyncTest, TimelineSemaphoresSignalAndWaitAcrossTwoSubmissions) {
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                   VK_SEMAPHORE_TYPE_TIMELINE, 5};
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
    VkSemaphore boxed = VK_NULL_HANDLE;
    ASSERT_EQ(h.state->on_vkCreateSemaphore(&h.pool, h.device, &info, nullptr, &boxed), VK_SUCCESS);
    const VkSemaphore semaphore = hostOf(boxed);
    ASSERT_NE(semaphore, nullptr);
    uint64_t value = 0;
    ASSERT_EQ(h.vk->vkGetSemaphoreCounterValue(h.hostDevice, semaphore, &value), VK_SUCCESS);
    EXPECT_EQ(value, 5u) << "the initial value reached the host";

    const uint64_t signal1 = 6, wait1 = 6, signal2 = 7;
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    VkTimelineSemaphoreSubmitInfo t1{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 0,
                                     nullptr, 1, &signal1};
    VkSubmitInfo s1{VK_STRUCTURE_TYPE_SUBMIT_INFO, &t1, 0, nullptr, nullptr, 0, nullptr, 1,
                    &semaphore};
    VkTimelineSemaphoreSubmitInfo t2{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1,
                                     &wait1, 1, &signal2};
    VkSubmitInfo s2{VK_STRUCTURE_TYPE_SUBMIT_INFO, &t2, 1, &semaphore, &stage, 0, nullptr, 1,
                    &semaphore};
    ASSERT_EQ(h.state->on_vkQueueSubmit(&h.pool, h.queue, 1, &s1, VK_NULL_HANDLE), VK_SUCCESS);
    ASSERT_EQ(h.state->on_vkQueueSubmit(&h.pool, h.queue, 1, &s2, VK_NULL_HANDLE), VK_SUCCESS);
    VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &semaphore,
                             &signal2};
    EXPECT_EQ(h.vk->vkWaitSemaphores(h.hostDevice, &wait, kLongWaitNs), VK_SUCCESS);
    ASSERT_EQ(h.vk->vkGetSemaphoreCounterValue(h.hostDevice, semaphore, &value), VK_SUCCESS);
    EXPECT_EQ(value, 7u);
    h.state->on_vkDestroySemaphore(&h.pool, h.device, semaphore, nullptr);
    std::lock_guard<VkDecoderGlobalState> hold(*h.state);
    EXPECT_EQ(h.records().semaphoreInfo.count(semaphore), 0u);
}

// Binary semaphore waits through both submission commands: a wait takes the one signal before
// it (in an earlier submission or an earlier batch of the same one); a wait with none, which
// the host would block on for good, is refused before the host call and changes nothing.
TEST_F(SyncTest, ABinaryWaitWithNoSignalPendingIsRefusedAndOneWithASignalRuns) {
    // A submission that blocks fails the test instead of hanging it.
    const auto within = [](std::function<VkResult()> call) {
        auto done = std::make_shared<std::promise<VkResult>>();
        std::future<VkResult> result = done->get_future();
        std::thread([done, call] { done->set_value(call()); }).detach();
        if (result.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the submission blocked in the host";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        return result.get();
    };
    struct Step {
        std::vector<char> batches;  // 'w' waits, 's' signals, one batch each, in order
        VkResult expect;
    };
    const Step kSteps[] = {
        {{'w'}, VK_ERROR_INITIALIZATION_FAILED},       // never signalled
        {{'w', 's'}, VK_ERROR_INITIALIZATION_FAILED},  // the signal comes after the wait
        {{'w'}, VK_ERROR_INITIALIZATION_FAILED},       // the refused call left no signal
        {{'s'}, VK_SUCCESS},
        {{'w'}, VK_SUCCESS},
        {{'w'}, VK_ERROR_INITIALIZATION_FAILED},  // the signal was taken
        {{'s', 'w'}, VK_SUCCESS},
        {{'s', 'w', 'w'}, VK_ERROR_INITIALIZATION_FAILED},
        {{'w'}, VK_ERROR_INITIALIZATION_FAILED},
    };
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    for (bool version2 : {false, true}) {
        SCOPED_TRACE(version2 ? "vkQueueSubmit2" : "vkQueueSubmit");
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
        VkSemaphore boxed = VK_NULL_HANDLE;
        ASSERT_EQ(h.state->on_vkCreateSemaphore(&h.pool, h.device, &info, nullptr, &boxed),
                  VK_SUCCESS);
        VkSemaphore semaphore = hostOf(boxed);
        for (size_t i = 0; i < std::size(kSteps); ++i) {
            SCOPED_TRACE(i);
            const Step& step = kSteps[i];
            std::vector<VkSubmitInfo> submits;
            std::vector<VkSubmitInfo2> submits2;
            VkSemaphoreSubmitInfo op{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, semaphore,
                                     0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
            for (char c : step.batches) {
                const bool wait = c == 'w';
                submits.push_back({VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, wait, &semaphore,
                                   &stage, 0, nullptr, !wait, &semaphore});
                submits2.push_back({VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, wait, &op, 0,
                                    nullptr, !wait, &op});
            }
            const VkFence fence = createFence(false);
            const auto count = static_cast<uint32_t>(submits.size());
            const VkResult result = within([&] {
                return version2 ? h.state->on_vkQueueSubmit2KHR(&h.pool, h.queue, count,
                                                                submits2.data(), hostOf(fence))
                                : h.state->on_vkQueueSubmit(&h.pool, h.queue, count,
                                                            submits.data(), hostOf(fence));
            });
            EXPECT_EQ(result, step.expect);
            if (result == VK_SUCCESS) {
                const VkFence host = hostOf(fence);
                EXPECT_EQ(within([&] {
                              return h.vk->vkWaitForFences(h.hostDevice, 1, &host, VK_TRUE,
                                                           kLongWaitNs);
                          }),
                          VK_SUCCESS);
            }
            h.state->on_vkDestroyFence(&h.pool, h.device, hostOf(fence), nullptr);
        }
        h.state->on_vkDestroySemaphore(&h.pool, h.device, semaphore, nullptr);
    }
}

TEST_F(SyncTest, SemaphoreExportWithoutTheHostEntryIsMissing) {
    if (h.vk->vkGetSemaphoreFdKHR) GTEST_SKIP() << "this host exports semaphore fds";
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    VkSemaphore boxed = VK_NULL_HANDLE;
    ASSERT_EQ(h.state->on_vkCreateSemaphore(&h.pool, h.device, &info, nullptr, &boxed), VK_SUCCESS);
    VkSemaphoreGetFdInfoKHR get{VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr,
                                hostOf(boxed), VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT};
    int fd = 77;
    EXPECT_EQ(h.state->on_vkGetSemaphoreFdKHR(&h.pool, h.device, &get, &fd),
              VK_ERROR_EXTENSION_NOT_PRESENT);
    EXPECT_EQ(fd, 0);
    h.state->on_vkDestroySemaphore(&h.pool, h.device, hostOf(boxed), nullptr);
}

// The id protocol through injected fd entries: each export hands the host's fd to the record
// (closing the one it replaces) and the guest a new id; an import dups the fd of its id's
// semaphore; the ids of a destroyed semaphore are gone; no fd is left open.
TEST_F(SyncTest, ExportedSemaphoresAreNamedByIdsAndKeepNoStrayFd) {
    const size_t fdsBefore = openFdCount();
    std::vector<VkExternalSemaphoreHandleTypeFlags> createTypes, exportTypes, importTypes;
    InPlaceOverrides inject(h.vk);
    inject.o.override<&VulkanDispatch::vkCreateSemaphore>(
        [&](VkDevice d, const VkSemaphoreCreateInfo* i, const VkAllocationCallbacks* a,
            VkSemaphore* s) {
            int links = 0;
            for (auto* p = static_cast<const VkBaseInStructure*>(i->pNext); p; p = p->pNext) {
                ++links;
                if (p->sType == VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO) {
                    createTypes.push_back(
                        reinterpret_cast<const VkExportSemaphoreCreateInfo*>(p)->handleTypes);
                }
            }
            EXPECT_LE(links, 1) << "only the export structure reaches the host";
            VkSemaphoreCreateInfo plain = *i;
            plain.pNext = nullptr;
            return inject.saved.vkCreateSemaphore(d, &plain, a, s);
        });
    inject.o.override<&VulkanDispatch::vkGetSemaphoreFdKHR>(
        [&](VkDevice, const VkSemaphoreGetFdInfoKHR* i, int* fd) {
            exportTypes.push_back(i->handleType);
            *fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            return VK_SUCCESS;
        });
    inject.o.override<&VulkanDispatch::vkImportSemaphoreFdKHR>(
        [&](VkDevice, const VkImportSemaphoreFdInfoKHR* i) {
            importTypes.push_back(i->handleType);
            ::close(i->fd);  // the import owns it
            return VK_SUCCESS;
        });
    inject.apply();

    auto create = [&](VkExternalSemaphoreHandleTypeFlags types) {
        VkExportSemaphoreCreateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO,
                                               nullptr, types};
        // A structure the host never sees, chained behind the export.
        VkExportFenceCreateInfo stray{VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO, nullptr, 8};
        exportInfo.pNext = &stray;
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &exportInfo, 0};
        VkSemaphore boxed = VK_NULL_HANDLE;
        EXPECT_EQ(h.state->on_vkCreateSemaphore(&h.pool, h.device, &info, nullptr, &boxed),
                  VK_SUCCESS);
        return hostOf(boxed);
    };
    auto exportId = [&](VkSemaphore s, VkResult expect = VK_SUCCESS) {
        VkSemaphoreGetFdInfoKHR get{VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr, s,
                                    VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT};
        int fd = -5;
        EXPECT_EQ(h.state->on_vkGetSemaphoreFdKHR(&h.pool, h.device, &get, &fd), expect);
        return fd;
    };
    auto import = [&](VkSemaphore into, int id) {
        VkImportSemaphoreFdInfoKHR info{VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR, nullptr,
                                        into, 0, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT,
                                        id};
        return h.state->on_vkImportSemaphoreFdKHR(&h.pool, h.device, &info);
    };

    const VkSemaphore a = create(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT);
    const VkSemaphore b = create(0);
    ASSERT_EQ(createTypes,
              (std::vector<VkExternalSemaphoreHandleTypeFlags>{
                  VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT, 0}));
    EXPECT_EQ(exportId(a), 1) << "ids start at 1";
    EXPECT_EQ(exportId(a), 2) << "every export is a new id";
    EXPECT_EQ(import(b, 1), VK_SUCCESS);
    EXPECT_EQ(import(b, 2), VK_SUCCESS);
    EXPECT_EQ(import(b, 3), VK_ERROR_INVALID_EXTERNAL_HANDLE) << "an id never handed out";
    EXPECT_EQ(import(b, -1), VK_ERROR_INVALID_EXTERNAL_HANDLE);
    {
        std::lock_guard<VkDecoderGlobalState> hold(*h.state);
        h.records().nextSemaphoreId = 0xFFFFFFFEu;
    }
    EXPECT_EQ(static_cast<uint32_t>(exportId(b)), 0xFFFFFFFEu);
    EXPECT_EQ(exportId(b), 1) << "after 0xFFFFFFFE the ids start again at 1";
    EXPECT_EQ(exportId(b), 2);
    {
        std::lock_guard<VkDecoderGlobalState> hold(*h.state);
        EXPECT_EQ(h.records().nextSemaphoreId, 3u);
        h.records().nextSemaphoreId = 0xFFFFFFFFu;
    }
    EXPECT_EQ(exportId(b), 1) << "0xFFFFFFFF is never handed out";

    // a's ids went to b at the wrap, so a keeps none; destroying b erases its ids.
    h.state->on_vkDestroySemaphore(&h.pool, h.device, b, nullptr);
    for (int id : {1, 2, static_cast<int>(0xFFFFFFFEu)}) {
        EXPECT_EQ(import(a, id), VK_ERROR_INVALID_EXTERNAL_HANDLE) << id;
    }
    {
        std::lock_guard<VkDecoderGlobalState> hold(*h.state);
        EXPECT_TRUE(h.records().externalSemaphoresById.empty());
    }
    h.state->on_vkDestroySemaphore(&h.pool, h.device, a, nullptr);
    for (auto t : exportTypes) EXPECT_EQ(t, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT);
    EXPECT_EQ(importTypes.size(), 2u);
    for (auto t : importTypes) EXPECT_EQ(t, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT);
    EXPECT_EQ(openFdCount(), fdsBefore) << "an export's fd was left open";
}

// Semaphores whose payload another holder may signal (exportable ones, import targets) and
// timeline ones are waited on as the guest asks: the decoder cannot know them pending or not.
// Kept after the id test, which expects the first id.
TEST_F(SyncTest, WaitsOnSemaphoresTheDecoderCannotFollowReachTheHost) {
    std::vector<VkSemaphore> submittedWaits;
    InPlaceOverrides inject(h.vk);
    inject.o.override<&VulkanDispatch::vkCreateSemaphore>(
        [&](VkDevice d, const VkSemaphoreCreateInfo* i, const VkAllocationCallbacks* a,
            VkSemaphore* s) {
            VkSemaphoreCreateInfo plain = *i;  // lavapipe exports nothing
            if (plain.pNext && static_cast<const VkBaseInStructure*>(plain.pNext)->sType ==
                                   VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO) {
                plain.pNext = nullptr;
            }
            return inject.saved.vkCreateSemaphore(d, &plain, a, s);
        });
    inject.o.override<&VulkanDispatch::vkQueueSubmit>(
        [&](VkQueue, uint32_t count, const VkSubmitInfo* submits, VkFence) {
            for (uint32_t i = 0; i < count; ++i) {
                for (uint32_t j = 0; j < submits[i].waitSemaphoreCount; ++j) {
                    submittedWaits.push_back(submits[i].pWaitSemaphores[j]);
                }
            }
            return VK_SUCCESS;
        });
    inject.o.override<&VulkanDispatch::vkGetSemaphoreFdKHR>(
        [&](VkDevice, const VkSemaphoreGetFdInfoKHR*, int* fd) {
            *fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            return VK_SUCCESS;
        });
    inject.o.override<&VulkanDispatch::vkImportSemaphoreFdKHR>(
        [&](VkDevice, const VkImportSemaphoreFdInfoKHR* i) {
            ::close(i->fd);
            return VK_SUCCESS;
        });
    inject.apply();
    const auto create = [&](const void* chain) {
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, chain, 0};
        VkSemaphore boxed = VK_NULL_HANDLE;
        EXPECT_EQ(h.state->on_vkCreateSemaphore(&h.pool, h.device, &info, nullptr, &boxed),
                  VK_SUCCESS);
        return hostOf(boxed);
    };
    VkExportSemaphoreCreateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO,
                                           nullptr,
                                           VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT};
    VkSemaphoreTypeCreateInfo timeline{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                       VK_SEMAPHORE_TYPE_TIMELINE, 0};
    const VkSemaphore exported = create(&exportInfo);
    const VkSemaphore imported = create(nullptr);
    const VkSemaphore counter = create(&timeline);
    VkSemaphoreGetFdInfoKHR get{VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr, exported,
                                VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT};
    int id = 0;
    ASSERT_EQ(h.state->on_vkGetSemaphoreFdKHR(&h.pool, h.device, &get, &id), VK_SUCCESS);
    VkImportSemaphoreFdInfoKHR import{VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR, nullptr,
                                      imported, 0,
                                      VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT, id};
    ASSERT_EQ(h.state->on_vkImportSemaphoreFdKHR(&h.pool, h.device, &import), VK_SUCCESS);

    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    const uint64_t value = 1;
    VkTimelineSemaphoreSubmitInfo values{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                         nullptr, 1, &value, 0, nullptr};
    for (VkSemaphore semaphore : {exported, imported, counter, exported}) {
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, semaphore == counter ? &values : nullptr,
                            1, &semaphore, &stage, 0, nullptr, 0, nullptr};
        EXPECT_EQ(h.state->on_vkQueueSubmit(&h.pool, h.queue, 1, &submit, VK_NULL_HANDLE),
                  VK_SUCCESS);
    }
    EXPECT_EQ(submittedWaits, (std::vector<VkSemaphore>{exported, imported, counter, exported}));
    for (VkSemaphore semaphore : {exported, imported, counter}) {
        h.state->on_vkDestroySemaphore(&h.pool, h.device, semaphore, nullptr);
    }
}

}  // namespace
