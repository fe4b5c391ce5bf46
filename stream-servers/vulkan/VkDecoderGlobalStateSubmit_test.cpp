// The decoder state's queue work beyond plain submission: host-side ordering of asynchronous
// streams, the two flushes of deferred command streams (through the sub-decoder's stand-in),
// sparse binding on an injected sparse family, device loss and out-of-memory results.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Metrics.h"
#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/VkDebugMarkers.h"
#include "stream-servers/vulkan/VkSubDecodeStub.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/RecordingMetricsLogger.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::HostBuffer;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::VulkanDispatch;
using Impl = VkDecoderGlobalState::Impl;

// ---- Host-side ordering (no device needed: a box with an ordering record is enough).

VkCommandBuffer boxedCommandBuffer(uint64_t host) {
    // The host value is a bare number cast to a handle, so the box is fit for calls that work on
    // its ordering record and not for calls that would reach a driver. Each test deletes the box
    // it made.
    return VkDecoderGlobalState::get()->new_boxed_VkCommandBuffer(
        reinterpret_cast<VkCommandBuffer>(host), nullptr, true);
}

// Looks the box up in the manager's store and reads its number under the record's own lock, since
// stream threads may be writing it. The handle must have an ordering record, because the record is
// dereferenced right after the lookup.
uint32_t sequenceOf(VkCommandBuffer boxed) {
    zandle_vk::BoxedHandleInfo item;
    EXPECT_TRUE(zandle_vk::boxedHandleManager().store.get(reinterpret_cast<uint64_t>(boxed), &item));
    std::lock_guard<std::mutex> hold(item.ordering->lock);
    return item.ordering->sequence;
}

// A call with number k waits until the record holds k - 1. Stream 1 waits for 0, the number of a
// fresh box, and leaves 2; stream 2 comes with 3, waits for that 2 and leaves 4; stream 3 comes
// with 5 and leaves 6. The start order of the threads therefore can't change the run order.
TEST(VkHostSync, StreamsSentInTheOrderTwoOneThreeRunOneTwoThree) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    const VkCommandBuffer boxed = boxedCommandBuffer(0xc0de01);
    std::mutex lock;
    std::vector<uint32_t> ran;
    // Stream n waits for its turn (number 2n - 1), runs, and hands on with number 2n.
    const auto stream = [&](uint32_t n) {
        return std::thread([&, n] {
            state->on_vkCommandBufferHostSyncBRONTEL(nullptr, boxed, 1, 2 * n - 1);
            {
                // The ordering under test should already keep the streams apart. The mutex keeps
                // the vector valid even if it doesn't, so a broken order shows as a wrong list and
                // not as a data race.
                std::lock_guard<std::mutex> hold(lock);
                ran.push_back(n);
            }
            // This call waits too, but for 2n - 1, which the stream's own first call has just set,
            // so it passes at once and lets stream n + 1 in.
            state->on_vkCommandBufferHostSyncBRONTEL(nullptr, boxed, 1, 2 * n);
        });
    };
    std::thread two = stream(2);
    // The sleep only makes it likely that stream 2 is already blocked when stream 1 starts. The
    // expected result holds without it, so a slow machine can't fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // 2 is waiting first
    std::thread one = stream(1);
    std::thread three = stream(3);
    two.join();
    one.join();
    three.join();
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), ran);
    EXPECT_EQ(6u, sequenceOf(boxed));
    zandle_vk::delete_VkCommandBuffer(boxed);
}

TEST(VkHostSync, WithoutNeedTheSequenceIsSetAtOnceEvenBackwards) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    const VkCommandBuffer boxed = boxedCommandBuffer(0xc0de02);
    // The third argument says whether to wait. With 0 the number is stored without looking at the
    // old one, so a fresh box goes from 0 straight to 7, and the next call can take it back to 3.
    state->on_vkCommandBufferHostSyncBRONTEL(nullptr, boxed, 0, 7);
    EXPECT_EQ(7u, sequenceOf(boxed));
    state->on_vkCommandBufferHostSyncBRONTEL(nullptr, boxed, 0, 3);
    EXPECT_EQ(3u, sequenceOf(boxed));
    state->on_vkCommandBufferHostSyncBRONTEL(nullptr, boxed, 1, 4);  // 3 ran: goes at once
    EXPECT_EQ(4u, sequenceOf(boxed));
    // The 32-bit numbers wrap.
    state->on_vkCommandBufferHostSyncBRONTEL(nullptr, boxed, 0, 0xffffffffu);
    // The predecessor of 0 is 0 - 1 = 0xffffffff in 32 bits, exactly the number stored just
    // before. If the subtraction were done in a wider type, this call would find no match and wait
    // for its timeout.
    state->on_vkCommandBufferHostSyncBRONTEL(nullptr, boxed, 1, 0);
    EXPECT_EQ(0u, sequenceOf(boxed));
    zandle_vk::delete_VkCommandBuffer(boxed);
}

std::atomic<uint64_t> gFakeNowUs{0};
// Returns the current fake time and moves it on by one second, so each look at the clock costs a
// second of fake time and the five-second wait ends after a handful of looks.
uint64_t fakeClock() { return gFakeNowUs.fetch_add(1'000'000) ; }

// The predecessor never comes: after 5 s of the (injected, monotonic) clock the stream goes on
// with a line and a count, and its number stands.
TEST(VkHostSync, AMissingPredecessorEndsAfterFiveSecondsWithALine) {
    Impl& im = *VkDecoderGlobalState::get()->impl();
    const VkCommandBuffer boxed = boxedCommandBuffer(0xc0de03);
    // The counter belongs to the state shared by the whole process, so the test compares against
    // its value beforehand and not against zero.
    const uint64_t timeouts = im.hostSyncTimeouts.load();
    im.hostSyncClockUs.store(&fakeClock);
    testing::internal::CaptureStderr();
    // A fresh box stands at 0 and number 9 needs 8, which no stream will send, so only the
    // deadline can end this call.
    VkDecoderGlobalState::get()->on_vkCommandBufferHostSyncBRONTEL(nullptr, boxed, 1, 9);
    const std::string log = testing::internal::GetCapturedStderr();
    // The fake clock is taken out before the checks, so a failing check can't leave it in place
    // for later tests.
    im.hostSyncClockUs.store(nullptr);
    EXPECT_NE(std::string::npos, log.find("timed out waiting for sequence number 8")) << log;
    EXPECT_EQ(timeouts + 1, im.hostSyncTimeouts.load());
    EXPECT_EQ(9u, sequenceOf(boxed));
    // The fake time equals the number of looks times 1,000,000, so this bound allows at most seven
    // looks: those up to the five-second deadline and a little slack. It counts from zero, so no
    // other test may use this clock.
    EXPECT_LE(gFakeNowUs.load(), 7'000'000u);  // it stopped once past the deadline
    zandle_vk::delete_VkCommandBuffer(boxed);
}

TEST(VkHostSync, AHandleWithoutAnOrderingRecordChangesNothing) {
    // A pool handle is a real box in the store but has no ordering record, which makes it a valid
    // lookup with nothing to order. The null queue below covers a handle that names no box. Both
    // ask for a wait on number 4, so the test passes simply by both calls coming back.
    const VkCommandPool pool = zandle_vk::new_boxed_non_dispatchable_VkCommandPool(
        reinterpret_cast<VkCommandPool>(0xc0de04));
    VkDecoderGlobalState::get()->on_vkCommandBufferHostSyncBRONTEL(
        nullptr, reinterpret_cast<VkCommandBuffer>(pool), 1, 5);  // returns at once
    VkDecoderGlobalState::get()->on_vkQueueHostSyncBRONTEL(nullptr, reinterpret_cast<VkQueue>(0),
                                                           1, 5);
    zandle_vk::delete_VkCommandPool(pool);
}

// ---- Deferred command streams, on lavapipe.

// The sub-decoder's stand-in: each 4-byte word of a stream is a fill of the target buffer.
class VkFlushTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here still runs TearDown, which is why TearDown checks h.vk before it touches the
        // records or the buffer.
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
        pool = h.createPool();
        boxed = h.allocate(pool, 1)[0];
        target = h.hostBuffer(64);
        // The fixture clears the buffer and later reads the fill results through this host
        // mapping, so a target without one ends the setup.
        ASSERT_TRUE(target.mapped);
        memset(target.mapped, 0, 64);
        // The guest's shared block: host memory standing in for a device memory.
        block.assign(kBlockWords, 0);
        // The memory handle is a made-up key. The flush finds the block through this record alone,
        // so its device, host address and size are what the bounds and ownership checks work from.
        auto& memory = h.records().memoryInfo[kMemory];
        memory.device = h.hostDevice;
        memory.hostAddress = block.data();
        memory.size = kBlockWords * 8;
        // The hook captures the fixture, so it must be replaced before the fixture is destroyed;
        // TearDown does that first.
        previous = zandle_vk::setSubDecodeHook([this](const zandle_vk::SubDecodeCall& call) {
            ++decodes;
            lastReadStream = call.readStream;
            // Runs before the words are read, so a change made here would reach the fills if the
            // stream were decoded straight from the guest's block.
            if (during) during(call);
            // Whole words only: a stream of 6 bytes gives one fill and its last 2 bytes are passed
            // over. Each fill covers all 64 bytes, so the last word of a longer stream is the one
            // left in the target.
            for (VkDeviceSize i = 0; i + 4 <= call.dataSize; i += 4) {
                uint32_t value;
                memcpy(&value, static_cast<const uint8_t*>(call.data) + i, 4);
                call.vk->vkCmdFillBuffer(call.commandBuffer, target.buffer, 0, 64, value);
            }
            // Reports the whole stream as consumed, including any tail shorter than a word.
            return static_cast<size_t>(call.dataSize);
        });
    }
    void TearDown() override {
        zandle_vk::setSubDecodeHook(previous);
        if (h.vk) {
            // The record points into `block`, which is declared after the harness and so is
            // destroyed before it. Erasing the record here keeps the harness from holding an
            // address into freed memory.
            h.records().memoryInfo.erase(kMemory);
            h.destroy(target);
        }
    }
    uint8_t* blockBytes() { return reinterpret_cast<uint8_t*>(block.data()); }
    // The block at `offset`: status word, 4 unread bytes, one fill value.
    void writeBlock(VkDeviceSize offset, uint32_t status, uint32_t value) {
        // The status word sits at the start and the stream begins 8 bytes in. With offset 64 the
        // status is at bytes 64 to 67 and the fill value at 72 to 75.
        memcpy(blockBytes() + offset, &status, 4);
        memcpy(blockBytes() + offset + 8, &value, 4);
    }
    uint32_t statusAt(VkDeviceSize offset) {
        uint32_t status;
        memcpy(&status, blockBytes() + offset, 4);
        return status;
    }
    // `size` counts the stream alone, without the 8 bytes of header before it, so a block takes 8
    // + size bytes of the memory.
    void flushAux(VkDeviceSize offset, VkDeviceSize size, VkDeviceMemory memory = kMemory) {
        h.state->on_vkQueueFlushCommandsFromAuxMemoryBRONTEL(&h.pool, h.queue, boxed, memory,
                                                             offset, size, h.context);
    }
    // Any of the 16 words would do, since a fill writes them all; one from the middle also shows
    // that the fill went past the first word.
    uint32_t targetWord() { return static_cast<const uint32_t*>(target.mapped)[5]; }

    static constexpr size_t kBlockWords = 32;  // 256 bytes
    // Not constexpr, because a reinterpret_cast is not allowed in a constant expression; `static
    // inline` still lets it be defined in the class and used as a default argument.
    static inline const auto kMemory = reinterpret_cast<VkDeviceMemory>(0xa0c5ull);
    CommandHarness h;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer boxed = VK_NULL_HANDLE;
    HostBuffer target;
    std::vector<uint64_t> block;
    zandle_vk::SubDecodeHook previous;
    // Empty unless a test sets it; the hook checks for that before calling it.
    std::function<void(const zandle_vk::SubDecodeCall&)> during;
    int decodes = 0;
    zandle_vk::VulkanMemReadingStream* lastReadStream = nullptr;
};

TEST_F(VkFlushTest, AStreamInSharedMemoryIsRecordedTheWordClearedAndTheFillRuns) {
    writeBlock(64, 1, 0x600dcafe);
    ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
    flushAux(64, 4);
    EXPECT_EQ(1, decodes);
    // The cleared word tells the guest that the block has been taken and may be written again.
    EXPECT_EQ(0u, statusAt(64));
    ASSERT_EQ(VK_SUCCESS, h.end(boxed));
    ASSERT_EQ(VK_SUCCESS, h.submitAndWait({boxed}));
    EXPECT_EQ(0x600dcafeu, targetWord());
}

TEST_F(VkFlushTest, BytesTheGuestChangesWhileTheStreamIsDecodedChangeNothing) {
    writeBlock(0, 1, 0x11111111);
    during = [this](const zandle_vk::SubDecodeCall& call) {
        // Plays a guest that refills the block while the decoder is still at work on it. The
        // decoder has to hand the sub-decoder a copy: the value seen stays the old one and the
        // pointer lies outside the block.
        writeBlock(0, 1, 0x22222222);
        uint32_t seen;
        memcpy(&seen, call.data, 4);
        EXPECT_EQ(0x11111111u, seen);
        EXPECT_NE(static_cast<const void*>(blockBytes() + 8), call.data);
    };
    ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
    flushAux(0, 4);
    ASSERT_EQ(VK_SUCCESS, h.end(boxed));
    ASSERT_EQ(VK_SUCCESS, h.submitAndWait({boxed}));
    EXPECT_EQ(0x11111111u, targetWord());
}

TEST_F(VkFlushTest, AWordNeverSetRefusesTheFlushAfterItsWait) {
    // Status 0 means the guest has not finished the block, though a fill value is already there.
    // The flush has to give up without decoding it.
    writeBlock(0, 0, 0x33333333);
    ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
    const uint64_t refusals = h.refusals();
    const auto start = std::chrono::steady_clock::now();
    flushAux(0, 4);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, decodes);
    EXPECT_EQ(refusals + 1, h.refusals());
    // A lower bound only, as a loaded machine may take much longer. It tells a wait that ran out
    // apart from a refusal on the first look.
    EXPECT_GE(waited, std::chrono::milliseconds(5));  // it did wait for the guest
    // The recording lacks its commands: its end is an error and nothing submits it.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.end(boxed));
    // The failed end leaves the command buffer without a usable recording, so the submission is
    // refused as well and the missing fill can't pass unnoticed.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.submitAndWait({boxed}));
}

TEST_F(VkFlushTest, BlocksOutsideTheMemoryOrOfUnknownMemoryAreRefused) {
    struct Case {
        const char* what;
        VkDeviceSize offset, size;
        VkDeviceMemory memory;
    };
    const VkDeviceSize end = kBlockWords * 8;
    const auto unknown = reinterpret_cast<VkDeviceMemory>(0xdeadull);
    // The memory is 256 bytes. A header at 252 would end at 260, and a stream of 248 at offset 8
    // would end at 8 + 8 + 248 = 264. The wrapping cases look small if added carelessly: offset
    // 2^64 - 4 plus 8 gives 4, and 8 plus size 2^64 - 5 gives 3. That offset is still a multiple
    // of 4, so the alignment check can't be what refuses it.
    for (const Case& c : {Case{"header past the end", end - 4, 0, kMemory},
                          Case{"offset past the end", end + 8, 0, kMemory},
                          Case{"stream past the end", 8, end - 8, kMemory},
                          Case{"offset wrapping", ~0ull - 3, 4, kMemory},
                          Case{"size wrapping", 0, ~0ull - 4, kMemory},
                          Case{"unaligned word", 2, 4, kMemory},
                          Case{"unknown memory", 0, 4, unknown}}) {
        SCOPED_TRACE(c.what);
        // The block at offset 0 is made ready each time, so cases that point there can't be
        // refused merely because the status word was never set.
        writeBlock(0, 1, 0x44444444);
        const uint64_t refusals = h.refusals();
        flushAux(c.offset, c.size, c.memory);
        EXPECT_EQ(0, decodes);
        EXPECT_EQ(refusals + 1, h.refusals());
    }
    // The last whole block fits.
    writeBlock(end - 12, 1, 0x55555555);
    // Offset 244 plus 8 bytes of header plus 4 of stream is exactly 256, which pins the limit as
    // inclusive.
    flushAux(end - 12, 4);
    EXPECT_EQ(1, decodes);
    // Memory of another device, or not mapped.
    auto& memory = h.records().memoryInfo[kMemory];
    for (int i = 0; i < 2; ++i) {
        if (i == 0) memory.device = reinterpret_cast<VkDevice>(0x1);
        if (i == 1) {
            // The right device is put back before the address is cleared, so the second round can
            // be refused for the missing mapping alone.
            memory.device = h.hostDevice;
            memory.hostAddress = nullptr;
        }
        const uint64_t refusals = h.refusals();
        flushAux(0, 4);
        EXPECT_EQ(refusals + 1, h.refusals());
    }
    EXPECT_EQ(1, decodes);
}

TEST_F(VkFlushTest, APlainFlushKeepsTheCommandBuffersReadStream) {
    const uint32_t value = 0x66666666;
    ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
    // The plain flush gets its bytes through a pointer, with no status word and no wait. The
    // second flush must reuse the stream object of the first, which is why the two pointers are
    // compared below.
    h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, boxed, 4, &value, h.context);
    zandle_vk::VulkanMemReadingStream* first = lastReadStream;
    h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, boxed, 4, &value, h.context);
    EXPECT_EQ(2, decodes);
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(first, lastReadStream);
    ASSERT_EQ(VK_SUCCESS, h.end(boxed));
    ASSERT_EQ(VK_SUCCESS, h.submitAndWait({boxed}));
    EXPECT_EQ(value, targetWord());
}

// ---- Sparse binding: lavapipe has no sparse family, so one is injected into the record.

TEST(VkBindSparse, TimelineInfosSplitIntoFourHostCallsAndPlainOnesBindAtOnce) {
    CommandHarness h;
    if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    // These handles, like the fence below, are plain numbers. That works because the first call is
    // refused and the later ones end in the overrides, so no driver sees them.
    VkSemaphore semaphores[2] = {reinterpret_cast<VkSemaphore>(0x51), reinterpret_cast<VkSemaphore>(0x52)};
    const uint64_t waitValue = 3, signalValue = 4;
    VkTimelineSemaphoreSubmitInfo timeline{};
    timeline.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
    timeline.waitSemaphoreValueCount = 1;
    timeline.pWaitSemaphoreValues = &waitValue;
    timeline.signalSemaphoreValueCount = 1;
    timeline.pSignalSemaphoreValues = &signalValue;
    VkBindSparseInfo infos[2]{};
    for (VkBindSparseInfo& info : infos) info.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
    // Only the second info carries timeline values. The first has neither a chain nor semaphores,
    // which gives the test both ways of binding in one call.
    infos[1].pNext = &timeline;
    infos[1].waitSemaphoreCount = 1;
    infos[1].pWaitSemaphores = &semaphores[0];
    infos[1].signalSemaphoreCount = 1;
    infos[1].pSignalSemaphores = &semaphores[1];
    const auto fence = reinterpret_cast<VkFence>(0xfe);

    // lavapipe's own queue has no sparse binding.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkQueueBindSparse(&h.pool, h.queue, 2, infos, fence));

    auto& families =
        h.records().physicalDeviceInfo.at(h.records().deviceInfo.at(h.hostDevice).physicalDevice)
            .queueFamilyProperties;
    const VkQueueFlags saved = families[0].queueFlags;
    // Changes only what the decoder has on record about the queue family, not the device. The host
    // functions are therefore overridden before the next bind, and the saved flags are put back at
    // the end.
    families[0].queueFlags |= VK_QUEUE_SPARSE_BINDING_BIT;
    std::vector<std::string> calls;
    InPlaceOverrides table(h.vk);
    table.o.override<&VulkanDispatch::vkQueueBindSparse>(
        [&](VkQueue, uint32_t count, const VkBindSparseInfo* b, VkFence f) {
            // Each host call becomes a short string with its semaphore counts, any chain and
            // whether it carried the fence, so one comparison checks the number, order and content
            // of the calls.
            std::string call = "bind " + std::to_string(count);
            for (uint32_t i = 0; i < count; ++i) {
                call += " w" + std::to_string(b[i].waitSemaphoreCount) + " s" +
                        std::to_string(b[i].signalSemaphoreCount) +
                        (b[i].pNext ? " chained" : "");
            }
            calls.push_back(call + (f ? " fence" : ""));
            return VK_SUCCESS;
        });
    table.o.override<&VulkanDispatch::vkQueueSubmit>(
        [&](VkQueue, uint32_t, const VkSubmitInfo* s, VkFence f) {
            // Each submission is expected to have its timeline values first in the chain. A side
            // without semaphores has a value count of 0 and is printed as 0, without reading its
            // array.
            const auto* t = static_cast<const VkTimelineSemaphoreSubmitInfo*>(s->pNext);
            std::string call = "submit w" + std::to_string(s->waitSemaphoreCount) + "=" +
                               std::to_string(t->waitSemaphoreValueCount ? t->pWaitSemaphoreValues[0] : 0) +
                               " s" + std::to_string(s->signalSemaphoreCount) + "=" +
                               std::to_string(t->signalSemaphoreValueCount ? t->pSignalSemaphoreValues[0] : 0);
            if (s->waitSemaphoreCount) {
                EXPECT_EQ(semaphores[0], s->pWaitSemaphores[0]);
                EXPECT_EQ(VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
                          s->pWaitDstStageMask[0]);
            }
            if (s->signalSemaphoreCount) {
                EXPECT_EQ(semaphores[1], s->pSignalSemaphores[0]);
            }
            calls.push_back(call + (f ? " fence" : ""));
            return VK_SUCCESS;
        });
    table.apply();

    // Info 0 is bound alone. Info 1 becomes a submission that waits for value 3, a bind without
    // semaphores or chain, and a submission that signals value 4. The fence goes with the last
    // call only, so it can't signal before all the work is done.
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkQueueBindSparse(&h.pool, h.queue, 2, infos, fence));
    EXPECT_EQ((std::vector<std::string>{"bind 1 w0 s0", "submit w1=3 s0=0", "bind 1 w0 s0",
                                        "submit w0=0 s1=4 fence"}),
              calls);
    EXPECT_EQ(&timeline, infos[1].pNext);  // the guest's structures are not changed
    calls.clear();
    // With a count of 1 only the plain info is passed, so nothing is split and the bind itself
    // carries the fence.
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkQueueBindSparse(&h.pool, h.queue, 1, infos, fence));
    EXPECT_EQ((std::vector<std::string>{"bind 1 w0 s0 fence"}), calls);
    families[0].queueFlags = saved;
}

// A bind that fails partway gives back the waits of the bind infos no host call took: those of
// a bind info bound alone, or whose waits went in a submission that succeeded, stay taken. Its
// signals are pending only where the host call that made them succeeded.
TEST(VkBindSparse, AFailurePartwayGivesBackOnlyTheSemaphoresNoHostCallTook) {
    CommandHarness h;
    if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    auto& families =
        h.records().physicalDeviceInfo.at(h.records().deviceInfo.at(h.hostDevice).physicalDevice)
            .queueFamilyProperties;
    const VkQueueFlags saved = families[0].queueFlags;
    families[0].queueFlags |= VK_QUEUE_SPARSE_BINDING_BIT;
    VkSemaphore semaphores[3] = {};
    VkSemaphore signals[3] = {};
    // These semaphores are created through the decoder, because the test reads their records and a
    // made-up handle would have none. The arrays keep the unboxed host handles, which are the keys
    // of those records.
    for (VkSemaphore* semaphore : {&semaphores[0], &semaphores[1], &semaphores[2], &signals[0],
                                   &signals[1], &signals[2]}) {
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
        VkSemaphore boxed = VK_NULL_HANDLE;
        ASSERT_EQ(h.state->on_vkCreateSemaphore(&h.pool, h.device, &info, nullptr, &boxed),
                  VK_SUCCESS);
        *semaphore = zandle_vk::try_unbox_VkSemaphore(boxed);
    }
    // Returns a reference, so the same helper sets up a case and checks it. `at` throws for a
    // semaphore without a record instead of quietly adding one.
    const auto pending = [&](VkSemaphore semaphore) -> bool& {
        return h.records().semaphoreInfo.at(semaphore).pending;
    };
    const uint64_t values[1] = {0};
    // Binary semaphores ignore the values themselves, so zeros will do; chaining them is what
    // makes the decoder split a bind into three host calls.
    VkTimelineSemaphoreSubmitInfo timeline{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                           nullptr, 1, values, 1, values};
    // One wait and one signal each: plain, with timeline values, with timeline values.
    VkBindSparseInfo infos[3]{};
    for (uint32_t i = 0; i < 3; ++i) {
        infos[i].sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
        infos[i].pNext = i ? &timeline : nullptr;
        infos[i].waitSemaphoreCount = 1;
        infos[i].pWaitSemaphores = &semaphores[i];
        infos[i].signalSemaphoreCount = 1;
        infos[i].pSignalSemaphores = &signals[i];
    }
    int hostCalls = 0;
    int failAt = 0;  // the host call (from 1) that fails with out of memory
    InPlaceOverrides table(h.vk);
    const auto call = [&] {
        // Binds and submissions share one counter that is raised before the comparison, so calls
        // are numbered from 1 and a failAt of 0 lets them all succeed.
        return ++hostCalls == failAt ? VK_ERROR_OUT_OF_DEVICE_MEMORY : VK_SUCCESS;
    };
    table.o.override<&VulkanDispatch::vkQueueBindSparse>(
        [&](VkQueue, uint32_t, const VkBindSparseInfo*, VkFence) { return call(); });
    table.o.override<&VulkanDispatch::vkQueueSubmit>(
        [&](VkQueue, uint32_t, const VkSubmitInfo*, VkFence) { return call(); });
    table.apply();
    // Host calls: 1 bind (info 0); 2 waits, 3 bind, 4 signals (info 1); 5 waits, 6 bind,
    // 7 signals (info 2).
    const struct {
        int failAt;
        // Whether each wait semaphore still holds its signal afterwards: true where it was given
        // back or never taken.
        bool pendingAfter[3];
        bool signalledAfter[3];
    } kCases[] = {
        {1, {true, true, true}, {false, false, false}},    // nothing bound
        {2, {false, true, true}, {true, false, false}},    // info 0 bound, info 1's waits refused
        {3, {false, false, true}, {true, false, false}},   // info 1's waits taken, its bind failed
        {4, {false, false, true}, {true, false, false}},   // info 1's signals refused
        {5, {false, false, true}, {true, true, false}},    // info 2's waits refused
        {6, {false, false, false}, {true, true, false}},   // info 2's waits taken
        {7, {false, false, false}, {true, true, false}},   // info 2's signals refused
    };
    // Take failAt 3: call 1 binds info 0, taking wait 0 and making signal 0; call 2 takes wait 1;
    // call 3 fails. Wait 2 was never passed on and is given back, and signal 1 was never made.
    // Failing at 4 ends the same way, because info 1's signal is made by call 4 itself.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.failAt);
        // Every case starts with all waits signalled and no signal pending, since the case before
        // has changed the records.
        for (VkSemaphore semaphore : semaphores) pending(semaphore) = true;
        for (VkSemaphore semaphore : signals) pending(semaphore) = false;
        hostCalls = 0;
        failAt = c.failAt;
        EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY,
                  h.state->on_vkQueueBindSparse(&h.pool, h.queue, 3, infos, VK_NULL_HANDLE));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pending(semaphores[i]), c.pendingAfter[i]) << i;
            EXPECT_EQ(pending(signals[i]), c.signalledAfter[i]) << i;
        }
    }
    // Bound all at once (no timeline values): a failure leaves every wait.
    for (VkBindSparseInfo& info : infos) info.pNext = nullptr;
    for (VkSemaphore semaphore : semaphores) pending(semaphore) = true;
    for (VkSemaphore semaphore : signals) pending(semaphore) = false;
    hostCalls = 0;
    // Without timeline values the three infos go out in one host call, so failing the first call
    // fails them all and no wait may count as taken.
    failAt = 1;
    EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY,
              h.state->on_vkQueueBindSparse(&h.pool, h.queue, 3, infos, VK_NULL_HANDLE));
    for (VkSemaphore semaphore : semaphores) EXPECT_TRUE(pending(semaphore));
    for (VkSemaphore semaphore : signals) EXPECT_FALSE(pending(semaphore));

    // A submission that fails leaves its semaphores as they were; one that succeeds takes the
    // wait and leaves the signal. A signal later waited on in the same submission ends as before.
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    VkSubmitInfo submits[2]{};
    for (VkSubmitInfo& submit : submits) submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submits[0].waitSemaphoreCount = 1;
    submits[0].pWaitSemaphores = &semaphores[0];
    submits[0].pWaitDstStageMask = &stage;
    // The first submission signals signals[0] and signals[1], and the second one waits on
    // signals[1]. That semaphore is thus both made and used up within a single call.
    submits[0].signalSemaphoreCount = 2;
    submits[0].pSignalSemaphores = signals;
    submits[1].waitSemaphoreCount = 1;
    submits[1].pWaitSemaphores = &signals[1];
    submits[1].pWaitDstStageMask = &stage;
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails);
        pending(semaphores[0]) = true;
        pending(signals[0]) = pending(signals[1]) = false;
        hostCalls = 0;
        failAt = fails ? 1 : 0;
        EXPECT_EQ(fails ? VK_ERROR_OUT_OF_DEVICE_MEMORY : VK_SUCCESS,
                  h.state->on_vkQueueSubmit(&h.pool, h.queue, 2, submits, VK_NULL_HANDLE));
        // Failure must leave the wait pending and success must use it up, so the flag equals
        // `fails`; signals[0] is the reverse. signals[1] is false both ways: never made on
        // failure, made and consumed on success.
        EXPECT_EQ(pending(semaphores[0]), fails);
        EXPECT_EQ(pending(signals[0]), !fails);
        EXPECT_FALSE(pending(signals[1]));
    }
    *table.target = table.saved;
    // The saved dispatch table is back in place by now, so the destroys go to the host's own
    // functions.
    for (VkSemaphore semaphore : semaphores) {
        h.state->on_vkDestroySemaphore(&h.pool, h.device, semaphore, nullptr);
    }
    for (VkSemaphore semaphore : signals) {
        h.state->on_vkDestroySemaphore(&h.pool, h.device, semaphore, nullptr);
    }
    families[0].queueFlags = saved;
}

// ---- Checkpoints, device loss and out-of-memory results.

std::vector<const void*> gCheckpointMarkers;
// A plain function with a global list, because a dispatch slot is a function pointer and can't
// hold a lambda with captures.
void recordCheckpoint(VkCommandBuffer, const void* marker) { gCheckpointMarkers.push_back(marker); }

TEST(VkCheckpointMarkers, InFlightCommandBuffersAreThoseBegunAndNotEndedAtTheBottom) {
    zandle_vk::GuestDebugMarkerManager markers;
    markers.setMode(zandle_vk::GuestDebugMarkerManager::kModeCheckpoints);
    VulkanDispatch vk{};
    vk.vkCmdSetCheckpointNV = &recordCheckpoint;
    const auto X = reinterpret_cast<VkCommandBuffer>(0x100);
    const auto Y = reinterpret_cast<VkCommandBuffer>(0x200);
    gCheckpointMarkers.clear();
    // The second argument tells the begin marker (0) from the end marker (1). Markers are recorded
    // in call order, so the list holds X's begin, X's end and Y's begin.
    markers.AddDebugMarker(X, 0, &vk, nullptr);
    markers.AddDebugMarker(X, 1, &vk, nullptr);
    markers.AddDebugMarker(Y, 0, &vk, nullptr);
    ASSERT_EQ(3u, gCheckpointMarkers.size());
    void* x0 = const_cast<void*>(gCheckpointMarkers[0]);
    void* x1 = const_cast<void*>(gCheckpointMarkers[1]);
    void* y0 = const_cast<void*>(gCheckpointMarkers[2]);
    const auto checkpoint = [](VkPipelineStageFlagBits stage, void* marker) {
        VkCheckpointDataNV c{};
        c.sType = VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV;
        c.stage = stage;
        c.pCheckpointMarker = marker;
        return c;
    };
    constexpr auto kTop = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    constexpr auto kBottom = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    // In the first case X's begin puts it in flight, its end at the bottom of the pipe takes it
    // out, and Y stays. In the second the end was reached only at the transfer stage, so X still
    // counts as running. The third uses pointers that no marker owns, which must be skipped
    // without being read.
    struct Case {
        const char* what;
        std::vector<VkCheckpointDataNV> data;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"X ended, Y begun", {checkpoint(kTop, x0), checkpoint(kBottom, x1), checkpoint(kTop, y0)},
         {0x200}},
        {"X's end not at the bottom", {checkpoint(VK_PIPELINE_STAGE_TRANSFER_BIT, x1)}, {0x100}},
        {"unknown markers", {checkpoint(kTop, &vk), checkpoint(kTop, nullptr)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint64_t> out;
        zandle_vk::sortCheckpointMarkers(markers, c.data, &out);
        EXPECT_EQ(c.expected, out);
    }
    // Y's markers go with its reset: a checkpoint still naming the erased element is skipped.
    {
        // RemoveDebugMarker_locked expects its caller to hold the manager's lock. The 0x200 passed
        // to it is Y's handle as a number.
        std::lock_guard<std::mutex> hold(markers.lock());
        markers.RemoveDebugMarker_locked(0x200, 0);
    }
    std::vector<uint64_t> out;
    zandle_vk::sortCheckpointMarkers(markers, {checkpoint(kTop, y0)}, &out);
    EXPECT_TRUE(out.empty());
}

class VkDeviceLossTest : public ::testing::Test {
protected:
    // In this style the child process runs the test binary afresh instead of going on from a fork,
    // so threads and locks left by earlier tests don't carry over.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A confirmed loss: the in-flight command buffer's capture is saved, the crash report says so,
// and the process ends.
void loseDeviceWithCommandBufferInFlight() {
    static CommandHarness h;
    // Exit code 3 can't be taken for the abort that the death test expects.
    if (!h.start()) std::exit(3);
    static std::unique_ptr<FrameBuffer> fb = FrameBufferTestPeer::makeUninitialized();
    FrameBufferTestPeer::publish(fb.get());
    h.emulation->gfxApiLogger = &h.apiLogger;
    // The logger and the checkpoint mode have to be set before any recording starts, because begin
    // and end are what place the markers and make the captures.
    h.emulation->guestDebugMarkerManager.setMode(zandle_vk::GuestDebugMarkerManager::kModeCheckpoints);
    static InPlaceOverrides table(h.vk);
    // Static, so that the lambda below can use it without a capture; it then also outlives this
    // function.
    static std::vector<const void*> markers;
    table.o.override<&VulkanDispatch::vkCmdSetCheckpointNV>(
        [](VkCommandBuffer, const void* marker) { markers.push_back(marker); });
    // This result is what confirms the loss: on_DeviceLost treats a device as lost only when the
    // host reports it so.
    table.o.override<&VulkanDispatch::vkDeviceWaitIdle>(
        [](VkDevice) { return VK_ERROR_DEVICE_LOST; });
    table.apply();
    const VkCommandPool pool = h.createPool();
    const std::vector<VkCommandBuffer> xy = h.allocate(pool, 2);
    h.begin(xy[0]);
    h.end(xy[0]);
    h.begin(xy[1]);
    h.end(xy[1]);  // Y's capture completes; its end checkpoint is never reached
    // The two recordings place four markers: X's begin and end, then Y's begin and end. The list
    // holds the first three, so X counts as finished and Y as still in flight.
    std::vector<nimbrel::test::Checkpoint> checkpoints = {
        {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, const_cast<void*>(markers[0])},
        {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, const_cast<void*>(markers[1])},
        {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, const_cast<void*>(markers[2])}};
    nimbrel::test::standInQueueCheckpoints(table.o, checkpoints);
    // Applied a second time because the checkpoint query was added to the overrides after the
    // first.
    table.apply();
    // The frame buffer takes ownership of the logger, and the raw pointer stays for the fatal
    // callback. The logger it replaces is kept in a static, so it isn't destroyed here.
    auto* recording = new nimbrel::testing::RecordingMetricsLogger();
    static auto kept = FrameBufferTestPeer::swapMetricsLogger(
        *fb, std::unique_ptr<tavoro::base::MetricsLogger>(recording));
    // The annotations live in the child process, which is about to abort. Printing them from the
    // fatal callback puts them on stderr, where the parent can match them.
    tavoro::base::addFatalCallback([recording] {
        for (const auto& [key, value] : recording->annotations()) {
            std::fprintf(stderr, "annotated %s = %s\n", key.c_str(), value.c_str());
        }
    });
    std::fprintf(stderr, "in flight %llx\n",
                 static_cast<unsigned long long>(
                     reinterpret_cast<uint64_t>(CommandHarness::host(xy[1]))));
    h.state->on_DeviceLost();
    // Reached only if the loss didn't end the process; the clean exit after it then fails the
    // death test.
    std::fprintf(stderr, "returned\n");
    std::exit(0);
}

TEST_F(VkDeviceLossTest, AConfirmedLossSavesTheInFlightCaptureAnnotatesAndEndsTheProcess) {
    // Both parts must hold: the child dies of SIGABRT, and its stderr has these pieces in this
    // order, so the capture is saved before the fatal message and the annotation is there when the
    // callbacks run.
    EXPECT_EXIT(loseDeviceWithCommandBufferInFlight(), ::testing::KilledBySignal(SIGABRT),
                "in flight [0-9a-f]+\n.*Saving capture with id [0-9a-f]+\n.*Guest device lost with debug "
                "data saved to crashdump\\..*FATAL in on_DeviceLost.*annotated "
                "nimbrel_device_lost_guest_info = Data in crashdump");
}

// VK_ERROR_DEVICE_LOST from a refusal or a guest's misuse: no device, or none confirmed lost,
// and the process goes on.
TEST_F(VkDeviceLossTest, WithoutALostDeviceTheProcessGoesOn) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    testing::internal::CaptureStderr();
    state->on_DeviceLost();  // no device yet
    {
        CommandHarness h;
        if (h.start()) state->on_DeviceLost();  // a healthy device
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("No devices reported on device lost")) << log;
    // The second message needs a device that was asked and found healthy, so it is expected only
    // where the host has emulation.
    if (CommandHarness().emulation) {
        EXPECT_NE(std::string::npos, log.find("No lost devices reported on device lost")) << log;
    }
    // The lock was given back.
    std::thread other([state] {
        // Taken from a second thread, because the calling thread might get a lock it already
        // holds. If on_DeviceLost had kept the lock, the join would hang.
        state->lock();
        state->unlock();
    });
    other.join();
}

class RecordingOomLogger : public tavoro::base::MetricsLogger {
public:
    void recordEvent(tavoro::base::MetricEventType event) override {
        // Keeps out-of-memory events and drops other kinds, so the counts below can't be raised by
        // unrelated metrics.
        if (auto* oom = std::get_if<tavoro::base::VulkanOutOfMemoryMetric>(&event)) {
            events.push_back(*oom);
        }
    }
    void annotateCrash(const char*, const char*) override {}
    std::vector<tavoro::base::VulkanOutOfMemoryMetric> events;
};

TEST(VkOutOfMemory, OutOfMemoryResultsRecordOneEventAndOthersNone) {
    RecordingOomLogger logger;
    VkDecoderContext context{};
    context.metricsLogger = &logger;
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    state->checkOutOfMemoryResult(VK_ERROR_OUT_OF_POOL_MEMORY, 20021, context);
    ASSERT_EQ(1u, logger.events.size());
    // The number of VK_ERROR_OUT_OF_POOL_MEMORY, written out to show that the event carries the
    // raw result code.
    EXPECT_EQ(-1000069000, logger.events[0].vkResultCode);
    EXPECT_EQ(std::optional<uint32_t>(20021), logger.events[0].opCode);
    // No size was passed, so the field must be empty and not zero; the next call passes 4096 and
    // must find it in its event.
    EXPECT_FALSE(logger.events[0].allocationSize.has_value());
    state->checkOutOfMemoryResult(VK_ERROR_OUT_OF_DEVICE_MEMORY, 20021, context, 4096);
    ASSERT_EQ(2u, logger.events.size());
    EXPECT_EQ(std::optional<uint64_t>(4096), logger.events[1].allocationSize);
    // Device loss and a plain failure are errors too, but they are not about memory, so the count
    // must stay at 2.
    for (VkResult other : {VK_ERROR_INITIALIZATION_FAILED, VK_SUCCESS, VK_ERROR_DEVICE_LOST}) {
        state->checkOutOfMemoryResult(other, 20021, context);
    }
    EXPECT_EQ(2u, logger.events.size());
}

}  // namespace
