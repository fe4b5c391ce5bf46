// The decoder state's command pools, command buffers, queue work and guest debug markers on
// lavapipe, called with boxed targets as the decoder calls them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "stream-servers/vulkan/ReadStreamPool.h"
#include "stream-servers/vulkan/VkDebugMarkers.h"
#include "stream-servers/vulkan/VkGuestRenderingMonitor.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::HostBuffer;
using nimbrel::test::InPlaceOverrides;
using Impl = VkDecoderGlobalState::Impl;

// Drives the decoder state's command-buffer, pool and queue handlers against a real Vulkan device,
// then checks their results, the records they keep and the refusals they count. The call's target
// is passed as a boxed handle, while command buffers inside an argument array are passed as host
// handles, so tests convert with CommandHarness::host before such calls. That conversion has to
// come before a free, because a freed box unboxes to null. Tests that need to see or stop a host
// call patch the device's dispatch table in place through InPlaceOverrides.
class VkCommandsTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so bodies may use the
    // harness and the pool without checking them again.
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
        pool = h.createPool();
        ASSERT_NE(VK_NULL_HANDLE, pool);
    }

    // Looks the record up by host handle, so it works only while the command buffer lives. After a
    // free the box unboxes to null and at() throws instead of adding an empty record.
    Impl::CommandBufferInfo& record(VkCommandBuffer boxed) {
        return h.records().commandBufferInfo.at(CommandHarness::host(boxed));
    }
    // Records a fill of `from` with `value` and a copy of it into `to`.
    void recordFillAndCopy(VkCommandBuffer boxed, const HostBuffer& from, const HostBuffer& to,
                           uint32_t value) {
        // These commands go straight to the host's dispatch table and not through the handlers, so
        // the state's records learn nothing of them.
        const VkCommandBuffer cb = CommandHarness::host(boxed);
        h.vk->vkCmdFillBuffer(cb, from.buffer, 0, from.size, value);
        // The copy reads what the fill has just written, both in the transfer stage. Without this
        // barrier the two may overlap and the copy could pick up the old bytes.
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        h.vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                   VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                   nullptr);
        // Copies the whole of the source from offset 0 to offset 0, so the target must be at least
        // as large as the source.
        VkBufferCopy region{0, 0, from.size};
        h.vk->vkCmdCopyBuffer(cb, from.buffer, to.buffer, 1, &region);
    }

    CommandHarness h;
    // The pool is not boxed: the same value is passed to the handlers and used as the key of
    // commandPoolInfo.
    VkCommandPool pool = VK_NULL_HANDLE;
};

TEST_F(VkCommandsTest, ThreeCommandBuffersOfOnePoolHaveRecordsAndDistinctHandlesUntilFreed) {
    const std::vector<VkCommandBuffer> buffers = h.allocate(pool, 3);
    ASSERT_EQ(3u, buffers.size());
    EXPECT_NE(buffers[0], buffers[1]);
    EXPECT_NE(buffers[1], buffers[2]);
    EXPECT_NE(buffers[0], buffers[2]);
    // Held by reference, so the checks after the free look at the same live record and see its set
    // shrink from three to two.
    const auto& poolRecord = h.records().commandPoolInfo.at(pool);
    EXPECT_EQ(3u, poolRecord.commandBuffers.size());
    for (VkCommandBuffer b : buffers) {
        const Impl::CommandBufferInfo& r = record(b);
        EXPECT_EQ(pool, r.pool);
        EXPECT_EQ(h.hostDevice, r.device);
        EXPECT_EQ(VK_COMMAND_BUFFER_LEVEL_PRIMARY, r.level);
        EXPECT_EQ(reinterpret_cast<uint64_t>(b), r.boxedHandle);
        EXPECT_TRUE(poolRecord.commandBuffers.count(CommandHarness::host(b)));
    }
    // Taken before the free, since the box cannot be turned into a host handle afterwards.
    const VkCommandBuffer freed = CommandHarness::host(buffers[1]);
    h.state->on_vkFreeCommandBuffers(&h.pool, h.device, pool, 1, &freed);
    EXPECT_FALSE(poolRecord.commandBuffers.count(freed));
    EXPECT_FALSE(h.records().commandBufferInfo.count(freed));
    EXPECT_EQ(2u, poolRecord.commandBuffers.size());
}

// A command buffer's and a device's boxes hold their records' addresses, so the handlers find
// the records without the tables; a freed command buffer's box, which the decoder drops only
// afterwards, no longer names the erased record, and a command on it works on a record of its
// own as before (never on the freed one).
TEST_F(VkCommandsTest, BoxesNameTheirRecordsOnlyWhileTheRecordsLive) {
    // Returns the record address a box holds, or null if the store no longer knows the handle. A
    // box that is still there but names no record gives null too, so the test also checks that the
    // freed handle no longer unboxes.
    auto boxRecord = [](auto boxed) {
        zandle_vk::BoxedHandleInfo info;
        const bool live = zandle_vk::boxedHandleManager().store.get(
            reinterpret_cast<uint64_t>(boxed), &info);
        return live ? info.stateRecord : nullptr;
    };
    EXPECT_EQ(&h.records().deviceInfo.at(h.hostDevice), boxRecord(h.device));
    const std::vector<VkCommandBuffer> buffers = h.allocate(pool, 2);
    ASSERT_EQ(2u, buffers.size());
    for (VkCommandBuffer b : buffers) EXPECT_EQ(&record(b), boxRecord(b));

    const VkCommandBuffer freed = CommandHarness::host(buffers[1]);
    h.state->on_vkFreeCommandBuffers(&h.pool, h.device, pool, 1, &freed);
    // The box goes with the record: no lookup finds a box whose host object is freed, and the
    // decoder's removal after the handler finds nothing left.
    EXPECT_EQ(VK_NULL_HANDLE, CommandHarness::host(buffers[1]));
    EXPECT_EQ(nullptr, boxRecord(buffers[1]));
    const uint64_t refusals = h.refusals();
    h.state->on_vkCmdBindPipeline(&h.pool, buffers[1], VK_PIPELINE_BIND_POINT_COMPUTE,
                                  VK_NULL_HANDLE);
    // The dead box costs exactly one refusal, and the next check shows that the command did not
    // bring back a record under the freed host handle.
    EXPECT_EQ(refusals + 1, h.refusals());
    EXPECT_FALSE(h.records().commandBufferInfo.count(freed));
    zandle_vk::delete_VkCommandBuffer(buffers[1]);

    // The live one keeps its record through begin, end and reset.
    ASSERT_EQ(VK_SUCCESS, h.begin(buffers[0]));
    // Sets by hand the mark that a refused command leaves, so that end has to report the error and
    // the reset has to clear it.
    record(buffers[0]).refused = true;
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.end(buffers[0]));
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkResetCommandBuffer(&h.pool, buffers[0], 0));
    EXPECT_FALSE(record(buffers[0]).refused);
    // The reset empties the record in place. Were the record replaced by a new one elsewhere, the
    // address held by the box would dangle.
    EXPECT_EQ(&record(buffers[0]), boxRecord(buffers[0]));
}

// A fill and a copy into host-visible memory, recorded in a primary or in a secondary the
// primary executes, reach the memory once the submission's fence signals.
TEST_F(VkCommandsTest, AFillAndCopyReachHostMemoryFromAPrimaryOrAnExecutedSecondary) {
    for (const bool viaSecondary : {false, true}) {
        SCOPED_TRACE(viaSecondary ? "secondary" : "primary");
        HostBuffer from = h.hostBuffer(256);
        HostBuffer to = h.hostBuffer(256);
        ASSERT_TRUE(from.mapped && to.mapped);
        // Zeroes the target, so a matching value later can only have come from the copy.
        memset(to.mapped, 0, 256);
        // Each pass has its own value, so bytes left over from the primary's pass cannot satisfy
        // the secondary's.
        const uint32_t value = viaSecondary ? 0x5ec0d0a1u : 0x0123abcdu;
        const VkCommandBuffer primary = h.allocate(pool, 1)[0];
        ASSERT_EQ(VK_SUCCESS, h.begin(primary));
        if (viaSecondary) {
            const VkCommandBuffer secondary =
                h.allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_SECONDARY)[0];
            // The second argument begins the recording as a secondary's. It must also be ended
            // before the primary executes it.
            ASSERT_EQ(VK_SUCCESS, h.begin(secondary, true));
            recordFillAndCopy(secondary, from, to, value);
            ASSERT_EQ(VK_SUCCESS, h.end(secondary));
            const VkCommandBuffer executed = CommandHarness::host(secondary);
            h.state->on_vkCmdExecuteCommands(&h.pool, primary, 1, &executed);
            EXPECT_EQ(std::vector<VkCommandBuffer>{executed},
                      record(primary).executedCommandBuffers);
        } else {
            recordFillAndCopy(primary, from, to, value);
        }
        ASSERT_EQ(VK_SUCCESS, h.end(primary));
        ASSERT_EQ(VK_SUCCESS, h.submitAndWait({primary}));
        const auto* words = static_cast<const uint32_t*>(to.mapped);
        EXPECT_EQ(value, words[0]);
        // 256 bytes are 64 words of four bytes, so words 0 and 63 are the first and the last: the
        // whole range was copied, not just its start.
        EXPECT_EQ(value, words[63]);
        // The buffers may go now because submitAndWait has seen the fence signal, so the device no
        // longer uses them.
        h.destroy(from);
        h.destroy(to);
    }
}

TEST_F(VkCommandsTest, APoolResetEmptiesTheRecordsButKeepsLevelPoolAndHandle) {
    // A secondary is used because the primary level has the value 0: a reset that wrongly zeroed
    // the level would go unnoticed on a primary.
    const VkCommandBuffer boxed = h.allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_SECONDARY)[0];
    Impl::CommandBufferInfo& r = record(boxed);
    // The handles here and below are made-up numbers that serve only as non-empty contents. They
    // name no host objects, so the reset may drop them but not use them.
    r.boundComputePipeline = reinterpret_cast<VkPipeline>(0x10);
    r.boundComputeFirstSet = 2;
    r.boundComputeSets = {reinterpret_cast<VkDescriptorSet>(0x20)};
    r.boundComputeDynamicOffsets = {4};
    r.executedCommandBuffers = {reinterpret_cast<VkCommandBuffer>(0x30)};
    int callbacks = 0;
    // The callback counts its own runs, which lets the end of the test tell a callback that was
    // dropped from one that was run while being dropped.
    r.preSubmitCallbacks.push_back([&callbacks] { ++callbacks; });
    r.refused = true;

    ASSERT_EQ(VK_SUCCESS, h.state->on_vkResetCommandPool(&h.pool, h.device, pool, 0));
    const Impl::CommandBufferInfo& after = record(boxed);
    EXPECT_EQ(VK_NULL_HANDLE, after.boundComputePipeline);
    EXPECT_EQ(0u, after.boundComputeFirstSet);
    EXPECT_TRUE(after.boundComputeSets.empty());
    EXPECT_TRUE(after.boundComputeDynamicOffsets.empty());
    EXPECT_TRUE(after.executedCommandBuffers.empty());
    EXPECT_TRUE(after.preSubmitCallbacks.empty());
    EXPECT_FALSE(after.refused);
    EXPECT_EQ(VK_COMMAND_BUFFER_LEVEL_SECONDARY, after.level);
    EXPECT_EQ(pool, after.pool);
    EXPECT_EQ(reinterpret_cast<uint64_t>(boxed), after.boxedHandle);
    // Resetting discards the callbacks without calling them, as their submission will never come.
    EXPECT_EQ(0, callbacks);
}

TEST_F(VkCommandsTest, ADestroyedPoolsCommandBuffersNoLongerUnboxAndAreRefused) {
    const std::vector<VkCommandBuffer> buffers = h.allocate(pool, 2);
    // Kept from before the destruction, since it is the key needed to show that the record is
    // gone.
    const VkCommandBuffer host0 = CommandHarness::host(buffers[0]);
    // A flush gives the command buffer a reading stream, which goes back to the pool with it.
    h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, buffers[0], 0, nullptr, h.context);
    // Counted after the flush, while the stream is out on loan. The pool is shared by the whole
    // process, so only the difference counts: one more idle stream, as just one of the two command
    // buffers was flushed.
    const size_t idleStreams = zandle_vk::ReadStreamPool::get().idleCount();
    h.state->on_vkDestroyCommandPool(&h.pool, h.device, pool, nullptr);
    EXPECT_EQ(idleStreams + 1, zandle_vk::ReadStreamPool::get().idleCount());
    EXPECT_FALSE(h.records().commandPoolInfo.count(pool));
    EXPECT_FALSE(h.records().commandBufferInfo.count(host0));
    for (VkCommandBuffer b : buffers) EXPECT_EQ(VK_NULL_HANDLE, CommandHarness::host(b));
    const uint64_t refusals = h.refusals();
    // Beginning a dead box returns an error, adds one refusal and, as checked below, creates no
    // new record under the old host handle.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.begin(buffers[0]));
    EXPECT_EQ(refusals + 1, h.refusals());
    EXPECT_FALSE(h.records().commandBufferInfo.count(host0));
    // The pool is already destroyed, so the fixture must not keep its handle.
    pool = VK_NULL_HANDLE;
}

// An instance's tear-down frees its devices' command buffers and pools with their boxes.
TEST_F(VkCommandsTest, TheInstancesTearDownTakesCommandBuffersAndPoolsWithIt) {
    const std::vector<VkCommandBuffer> buffers = h.allocate(pool, 2);
    h.state->on_vkDestroyInstance(&h.pool, h.instance, nullptr);
    // The handle died with the call above, so the harness must not be left holding it.
    h.instance = VK_NULL_HANDLE;
    for (VkCommandBuffer b : buffers) EXPECT_EQ(VK_NULL_HANDLE, CommandHarness::host(b));
    EXPECT_FALSE(h.records().commandPoolInfo.count(pool));
    // The table has to be wholly empty, which is stricter than finding these two command buffers
    // gone.
    EXPECT_TRUE(h.records().commandBufferInfo.empty());
}

TEST_F(VkCommandsTest, ExecutedCommandBuffersAreAppendedInCallOrder) {
    const VkCommandBuffer primary = h.allocate(pool, 1)[0];
    const std::vector<VkCommandBuffer> secondaries =
        h.allocate(pool, 3, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    std::vector<VkCommandBuffer> hosts;
    for (VkCommandBuffer s : secondaries) {
        ASSERT_EQ(VK_SUCCESS, h.begin(s, true));
        ASSERT_EQ(VK_SUCCESS, h.end(s));
        hosts.push_back(CommandHarness::host(s));
    }
    ASSERT_EQ(VK_SUCCESS, h.begin(primary));
    // Two calls, with two handles and then one, show that a later call appends. If it replaced the
    // list, only hosts[2] would remain.
    h.state->on_vkCmdExecuteCommands(&h.pool, primary, 2, hosts.data());
    h.state->on_vkCmdExecuteCommands(&h.pool, primary, 1, &hosts[2]);
    EXPECT_EQ(hosts, record(primary).executedCommandBuffers);
    EXPECT_EQ(VK_SUCCESS, h.end(primary));
}

// A primary runs its secondaries' recordings as they are when it is submitted: one whose
// secondary was recorded again or freed since it executed it is not submitted. A recording
// that would run itself, or a secondary that runs it, is refused.
TEST_F(VkCommandsTest, SecondariesRecordedAgainOrExecutingTheirExecutorAreRefused) {
    int executed = 0;
    InPlaceOverrides calls(h.vk);
    // The stub counts the executions that pass the checks and keeps them from the host.
    // Secondaries nested in secondaries are not valid in core Vulkan, so the real function must
    // not see them.
    calls.o.override<&zandle_vk::VulkanDispatch::vkCmdExecuteCommands>(
        [&](VkCommandBuffer, uint32_t, const VkCommandBuffer*) { ++executed; });
    calls.apply();
    const VkCommandBuffer primary = h.allocate(pool, 1)[0];
    const std::vector<VkCommandBuffer> secondaries =
        h.allocate(pool, 2, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    const VkCommandBuffer s0 = CommandHarness::host(secondaries[0]);
    const VkCommandBuffer s1 = CommandHarness::host(secondaries[1]);
    // Hides the fixture's record() in this test. It begins a command buffer, executes each of
    // `runs` in a call of its own and returns the result of the end, which is where a refused
    // execution shows up. Whatever is not `primary` is begun as a secondary.
    const auto record = [&](VkCommandBuffer boxed, std::vector<VkCommandBuffer> runs) {
        EXPECT_EQ(VK_SUCCESS, h.begin(boxed, boxed != primary));
        for (VkCommandBuffer s : runs) h.state->on_vkCmdExecuteCommands(&h.pool, boxed, 1, &s);
        return h.end(boxed);
    };
    // Recorded from the inside out, since a secondary must be complete before another recording
    // executes it: s1 first, then s0 running s1, then the primary running s0.
    ASSERT_EQ(VK_SUCCESS, record(secondaries[1], {}));
    ASSERT_EQ(VK_SUCCESS, record(secondaries[0], {s1}));  // nested
    ASSERT_EQ(VK_SUCCESS, record(primary, {s0}));
    EXPECT_EQ(VK_SUCCESS, h.submitAndWait({primary}));
    // The nested secondary recorded again: the primary's recording is stale.
    ASSERT_EQ(VK_SUCCESS, record(secondaries[1], {}));
    // The primary names only s0, which was not touched. The refusal therefore shows that staleness
    // is followed down through s0 to s1.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.submitAndWait({primary}));
    // Recording s1 again made both s0 and the primary stale, so both are recorded anew, the inner
    // one first.
    ASSERT_EQ(VK_SUCCESS, record(secondaries[0], {s1}));
    ASSERT_EQ(VK_SUCCESS, record(primary, {s0}));
    EXPECT_EQ(VK_SUCCESS, h.submitAndWait({primary}));
    // Two rounds of two executions each, s0 running s1 and the primary running s0. The empty
    // recordings and the submissions add nothing.
    EXPECT_EQ(4, executed);

    // Cycles: itself, and the secondary that executes it.
    const uint64_t refusals = h.refusals();
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, record(secondaries[1], {s1}));
    // s0 still holds its execution of s1, so letting s1 run s0 would close a loop of two.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, record(secondaries[1], {s0}));
    EXPECT_EQ(refusals + 2 * 2, h.refusals());  // the execution's and the end's
    EXPECT_EQ(4, executed);

    // Nesting: a chain of eight secondaries within each other runs, one more is refused.
    const std::vector<VkCommandBuffer> chain =
        h.allocate(pool, 9, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    ASSERT_EQ(VK_SUCCESS, record(chain[0], {}));
    // chain[i] executes chain[i - 1], so running chain[i] means i + 1 secondaries within each
    // other. chain[8] can still be recorded, because what it executes, chain[7], is eight deep.
    for (size_t i = 1; i < chain.size(); ++i) {
        EXPECT_EQ(VK_SUCCESS, record(chain[i], {CommandHarness::host(chain[i - 1])})) << i;
    }
    EXPECT_EQ(VK_SUCCESS, record(primary, {CommandHarness::host(chain[7])}));
    // Executing chain[8] would nest nine secondaries, one over the limit, and the refusal appears
    // at the primary's end.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, record(primary, {CommandHarness::host(chain[8])}));

    // The executed secondary freed.
    ASSERT_EQ(VK_SUCCESS, record(secondaries[1], {}));
    ASSERT_EQ(VK_SUCCESS, record(primary, {s1}));
    // Succeeds before the free, so the failure of the same submission afterwards can come only
    // from the freed secondary.
    EXPECT_EQ(VK_SUCCESS, h.submitAndWait({primary}));
    h.state->on_vkFreeCommandBuffers(&h.pool, h.device, pool, 1, &s1);
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.submitAndWait({primary}));
}

// A guest's begins, ends, resets, executions, frees and submissions in any order, on lavapipe:
// whatever the checks let through runs (each submission is waited for) and the process lives.
TEST_F(VkCommandsTest, AnyOrderOfRecordingsExecutionsAndSubmissionsRunsOrIsRefused) {
    std::vector<VkCommandBuffer> primaries = h.allocate(pool, 3);
    std::vector<VkCommandBuffer> secondaries =
        h.allocate(pool, 4, VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    ASSERT_EQ(3u, primaries.size());
    ASSERT_EQ(4u, secondaries.size());
    HostBuffer from = h.hostBuffer(256);
    HostBuffer to = h.hostBuffer(256);
    ASSERT_TRUE(from.mapped && to.mapped);
    uint64_t state = 0x9e3779b97f4a7c15ull;  // a fixed sequence, so that a failure repeats
    // A xorshift step reduced to the range 0 to below - 1. The state must not be zero, which would
    // stay zero for good, and `below` must not be zero, as it is a divisor.
    const auto next = [&state](uint32_t below) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state % below);
    };
    int submitted = 0;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        const bool primary = next(2) == 0;
        std::vector<VkCommandBuffer>& list = primary ? primaries : secondaries;
        // A reference to the slot and not a copy, so the free step can put a new command buffer in
        // the place of the old one.
        VkCommandBuffer& cb = list[next(static_cast<uint32_t>(list.size()))];
        switch (next(7)) {
            case 0:
                // The result is ignored here and in the other steps: success and refusal are both
                // valid outcomes of a random order.
                h.begin(cb, !primary);
                break;
            case 1:
                h.end(cb);
                break;
            case 2:
                h.state->on_vkResetCommandBuffer(&h.pool, cb, 0);
                break;
            case 3: {
                // The pick is arbitrary: it may be unrecorded, stale or the very command buffer
                // that executes it, and the target may be a primary or a secondary.
                const VkCommandBuffer executed =
                    CommandHarness::host(secondaries[next(static_cast<uint32_t>(secondaries.size()))]);
                h.state->on_vkCmdExecuteCommands(&h.pool, cb, 1, &executed);
                break;
            }
            case 4:
                recordFillAndCopy(cb, from, to, static_cast<uint32_t>(step));
                break;
            case 5:
                // Each submission is waited for, so no later step can reset or free a command
                // buffer that is still running. A success adds 1 to the count, a refusal 0.
                if (primary) submitted += h.submitAndWait({cb}) == VK_SUCCESS;
                break;
            case 6: {
                const VkCommandBuffer freed = CommandHarness::host(cb);
                h.state->on_vkFreeCommandBuffers(&h.pool, h.device, pool, 1, &freed);
                // The slot is refilled at the same level, so the lists stay at three primaries and
                // four secondaries and hold no freed handles.
                const std::vector<VkCommandBuffer> fresh = h.allocate(
                    pool, 1,
                    primary ? VK_COMMAND_BUFFER_LEVEL_PRIMARY : VK_COMMAND_BUFFER_LEVEL_SECONDARY);
                ASSERT_EQ(1u, fresh.size());
                cb = fresh[0];
                break;
            }
        }
    }
    // A run in which every submission was refused would prove nothing, so at least one must have
    // gone through.
    EXPECT_GT(submitted, 0);
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkQueueWaitIdle(&h.pool, h.queue));
    h.destroy(from);
    h.destroy(to);
}

// What a submission, a wait and an execution refuse: no host call, an error, a count; a
// recording with a refused command ends with an error and is not submitted.
TEST_F(VkCommandsTest, UnknownQueuesAndUnfitCommandBuffersAreRefused) {
    const VkCommandBuffer primary = h.allocate(pool, 1)[0];
    const VkCommandBuffer secondary = h.allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_SECONDARY)[0];
    // The secondary gets a complete recording, which leaves its level as the reason for refusing
    // to submit it.
    ASSERT_EQ(VK_SUCCESS, h.begin(secondary, true));
    ASSERT_EQ(VK_SUCCESS, h.end(secondary));

    // Another device's command buffer.
    const VkDevice other = h.createDevice(h.physicalDevice(h.instance));
    ASSERT_NE(VK_NULL_HANDLE, other);
    const VkCommandPool otherPool = h.createPool(other);
    const VkCommandBuffer foreign =
        h.allocate(otherPool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY, other)[0];

    // A made-up handle under which no queue was boxed.
    const auto unknownQueue = reinterpret_cast<VkQueue>(0x0004000000001234ull);
    uint64_t refusals = h.refusals();
    // The submission is empty, yet it is refused: the queue is checked even when there is nothing
    // to submit.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkQueueSubmit(&h.pool, unknownQueue, 0, nullptr, VK_NULL_HANDLE));
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.state->on_vkQueueWaitIdle(&h.pool, unknownQueue));
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.submitAndWait({secondary}));
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.submitAndWait({foreign}));
    // One refusal for each of the four calls: the submit and the wait on the unknown queue, then
    // the secondary and the foreign command buffer.
    EXPECT_EQ(refusals + 4, h.refusals());

    // A primary executed as a secondary: the execution is refused and so is the recording.
    int executed = 0;
    InPlaceOverrides calls(h.vk);
    calls.o.override<&zandle_vk::VulkanDispatch::vkCmdExecuteCommands>(
        [&](VkCommandBuffer, uint32_t, const VkCommandBuffer*) { ++executed; });
    calls.apply();
    const VkCommandBuffer second = h.allocate(pool, 1)[0];
    const VkCommandBuffer wrong = CommandHarness::host(second);
    ASSERT_EQ(VK_SUCCESS, h.begin(primary));
    h.state->on_vkCmdExecuteCommands(&h.pool, primary, 1, &wrong);
    const VkCommandBuffer foreignHost = CommandHarness::host(foreign);
    h.state->on_vkCmdExecuteCommands(&h.pool, primary, 1, &foreignHost);
    // Neither execution, of a primary or of another device's command buffer, got as far as the
    // host.
    EXPECT_EQ(0, executed);
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.end(primary));
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.submitAndWait({primary}));
    // A new recording starts clean.
    ASSERT_EQ(VK_SUCCESS, h.begin(primary));
    ASSERT_EQ(VK_SUCCESS, h.end(primary));
    EXPECT_EQ(VK_SUCCESS, h.submitAndWait({primary}));
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkQueueWaitIdle(&h.pool, h.queue));
}

TEST_F(VkCommandsTest, OneQuerysZeroStrideBecomesTheRoomLeftInTheBuffer) {
    const VkCommandBuffer boxed = h.allocate(pool, 1)[0];
    // No such buffer exists on the host. The handler needs only the size and device entered here,
    // and the override keeps the handle from reaching the driver.
    const auto buffer = reinterpret_cast<VkBuffer>(0xb0f0ull);
    h.records().bufferInfo[buffer].size = 256;
    h.records().bufferInfo[buffer].device = h.hostDevice;
    // A start value that no case expects, so the first case fails if the host call is never made.
    VkDeviceSize seen = ~0ull;
    InPlaceOverrides calls(h.vk);
    calls.o.override<&zandle_vk::VulkanDispatch::vkCmdCopyQueryPoolResults>(
        [&](VkCommandBuffer, VkQueryPool, uint32_t, uint32_t, VkBuffer, VkDeviceSize,
            VkDeviceSize stride, VkQueryResultFlags) { seen = stride; });
    calls.apply();
    struct Case {
        uint32_t count;
        VkDeviceSize offset, stride, expected;
    };
    // With one query, stride 0 and offset 64, the stride becomes 256 - 64 = 192. Offset 256 leaves
    // no room and offset 300 lies past the end, where a plain unsigned subtraction would wrap to a
    // huge number, so both give 0. Two queries keep their 0, and a stride of 8 is passed on as it
    // is.
    for (const Case& c : {Case{1, 64, 0, 192}, Case{1, 300, 0, 0}, Case{1, 256, 0, 0},
                          Case{2, 64, 0, 0}, Case{1, 64, 8, 8}}) {
        SCOPED_TRACE(testing::Message() << c.count << " at " << c.offset << " stride " << c.stride);
        h.state->on_vkCmdCopyQueryPoolResults(&h.pool, boxed, VK_NULL_HANDLE, 0, c.count, buffer,
                                              c.offset, c.stride, 0);
        EXPECT_EQ(c.expected, seen);
    }
    // The made-up entry is removed so that no later work on the tables finds a buffer the host
    // never created.
    h.records().bufferInfo.erase(buffer);
}

// The monitor's commands: reset, timestamp and barrier at the end of the device's first primary,
// the copy of the previous timestamp first from the second on, nothing in a secondary; once two
// have run the mapped value is the GPU's.
TEST_F(VkCommandsTest, PrimariesEndWithTheMonitorsCommandsAndPublishATimestamp) {
    const Impl::DeviceInfo& device = h.records().deviceInfo.at(h.hostDevice);
    ASSERT_NE(nullptr, device.monitorTimestamp);
    std::vector<std::string> commands;
    InPlaceOverrides calls(h.vk);
    // A copy of the table from before the patching. The overrides forward through it, so the
    // commands are really recorded. Calling through h.vk instead would lead back into the
    // overrides.
    const zandle_vk::VulkanDispatch real = calls.saved;
    calls.o.override<&zandle_vk::VulkanDispatch::vkCmdCopyQueryPoolResults>(
        [&](VkCommandBuffer cb, VkQueryPool p, uint32_t f, uint32_t n, VkBuffer b, VkDeviceSize o,
            VkDeviceSize s, VkQueryResultFlags fl) {
            commands.push_back("copy");
            real.vkCmdCopyQueryPoolResults(cb, p, f, n, b, o, s, fl);
        });
    calls.o.override<&zandle_vk::VulkanDispatch::vkCmdResetQueryPool>(
        [&](VkCommandBuffer cb, VkQueryPool p, uint32_t f, uint32_t n) {
            commands.push_back("reset");
            real.vkCmdResetQueryPool(cb, p, f, n);
        });
    calls.o.override<&zandle_vk::VulkanDispatch::vkCmdWriteTimestamp>(
        [&](VkCommandBuffer cb, VkPipelineStageFlagBits stage, VkQueryPool p, uint32_t q) {
            commands.push_back("timestamp");
            real.vkCmdWriteTimestamp(cb, stage, p, q);
        });
    calls.o.override<&zandle_vk::VulkanDispatch::vkCmdPipelineBarrier>(
        [&](VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
            VkDependencyFlags flags, uint32_t mc, const VkMemoryBarrier* m, uint32_t bc,
            const VkBufferMemoryBarrier* b, uint32_t ic, const VkImageMemoryBarrier* i) {
            // Only a single buffer barrier on the monitor's buffer counts as its own. Any other is
            // logged under another name, so an unexpected one makes the comparison fail. Testing
            // the count first keeps b[0] from being read when there are no buffer barriers.
            commands.push_back(bc == 1 && b[0].buffer == device.monitorBuffer ? "barrier"
                                                                              : "other barrier");
            real.vkCmdPipelineBarrier(cb, src, dst, flags, mc, m, bc, b, ic, i);
        });
    calls.apply();

    const std::vector<VkCommandBuffer> primaries = h.allocate(pool, 2);
    const VkCommandBuffer secondary = h.allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_SECONDARY)[0];
    ASSERT_EQ(VK_SUCCESS, h.begin(secondary, true));
    ASSERT_EQ(VK_SUCCESS, h.end(secondary));
    // The secondary recorded nothing and did not use up the place of the first either: the primary
    // after it still goes without a copy.
    EXPECT_TRUE(commands.empty());

    using Commands = std::vector<std::string>;
    ASSERT_EQ(VK_SUCCESS, h.begin(primaries[0]));
    ASSERT_EQ(VK_SUCCESS, h.end(primaries[0]));
    EXPECT_EQ((Commands{"reset", "timestamp", "barrier"}), commands);
    commands.clear();
    ASSERT_EQ(VK_SUCCESS, h.begin(primaries[1]));
    ASSERT_EQ(VK_SUCCESS, h.end(primaries[1]));
    // What counts is the order of recording. Nothing has been submitted yet, and the second
    // primary already begins with the copy.
    EXPECT_EQ((Commands{"copy", "reset", "timestamp", "barrier"}), commands);

    // Submitted in the order of recording, because the second primary copies the timestamp that
    // the first one writes.
    ASSERT_EQ(VK_SUCCESS, h.submitAndWait({primaries[0]}));
    ASSERT_EQ(VK_SUCCESS, h.submitAndWait({primaries[1]}));
    EXPECT_NE(0u, *device.monitorTimestamp);
}

// A device's fresh timestamp memory may hold anything: here every map of it is filled with
// garbage first. The device never submits, so its value reads 0 and eleven polls of a monitor
// watching it report no stall.
TEST(VkGuestRenderingMonitorSetup, ADeviceThatNeverSubmittedIsNoStallWhateverItsMemoryHeld) {
    // Uses a bare harness and not the fixture, whose start already creates a device. Here the
    // device must be created after the map function has been replaced.
    nimbrel::test::VkStateHarness h;
    if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
    const VkInstance instance = h.createInstance(VK_API_VERSION_1_1);
    ASSERT_NE(VK_NULL_HANDLE, instance);
    const VkPhysicalDevice physical = h.physicalDevice(instance);
    ASSERT_NE(VK_NULL_HANDLE, physical);

    {
        // The device's table is filled through the instance's vkGetDeviceProcAddr: it hands out a
        // vkMapMemory that poisons what it maps. (The instance's table is put back before the
        // instance goes.)
        zandle_vk::VulkanDispatch* instanceTable = h.tableOf(instance);
        nimbrel::test::VulkanDispatchOverrides poisoning(*instanceTable);
        poisoning.override<&zandle_vk::VulkanDispatch::vkMapMemory>(
            [&poisoning](VkDevice d, VkDeviceMemory m, VkDeviceSize offset, VkDeviceSize size,
                         VkMemoryMapFlags flags, void** out) {
                const VkResult r =
                    poisoning.underlying().vkMapMemory(d, m, offset, size, flags, out);
                // Only a map that succeeded is written to, and only its first eight bytes, the
                // size of the timestamp.
                if (r == VK_SUCCESS && *out) std::memset(*out, 0xA5, sizeof(uint64_t));
                return r;
            });
        const PFN_vkMapMemory poisonedMap = poisoning.table()->vkMapMemory;
        InPlaceOverrides lookup(instanceTable);
        // Copied out before the patch, so the replacement reaches the real lookup and does not
        // call itself.
        const PFN_vkGetDeviceProcAddr realLookup = lookup.saved.vkGetDeviceProcAddr;
        lookup.o.override<&zandle_vk::VulkanDispatch::vkGetDeviceProcAddr>(
            [realLookup, poisonedMap](VkDevice d, const char* name) {
                // Only this one name is answered with the replacement. The device's other
                // functions are looked up as usual.
                if (std::strcmp(name, "vkMapMemory") == 0) {
                    return reinterpret_cast<PFN_vkVoidFunction>(poisonedMap);
                }
                return realLookup(d, name);
            });
        lookup.apply();

        // Counts rendering stalls and ignores other events. The counter belongs to the test and is
        // reached by pointer, because the monitor takes ownership of the logger.
        struct Stalls : tavoro::base::MetricsLogger {
            explicit Stalls(int* n) : n(n) {}
            void recordEvent(tavoro::base::MetricEventType event) override {
                if (std::holds_alternative<tavoro::base::RenderingStalledMetric>(event)) ++*n;
            }
            void annotateCrash(const char*, const char*) override {}
            int* n;
        };
        int stalls = 0;
        zandle_vk::GuestRenderingMonitor monitor(std::make_unique<Stalls>(&stalls));
        zandle_vk::GuestRenderingMonitor* const processMonitor = h.records().guestRenderingMonitor;
        // Swapped in before the device is created, so that the new device's timestamp is watched
        // by this monitor and not by the one in use until now.
        h.records().guestRenderingMonitor = &monitor;

        const VkDevice device = h.createDevice(physical);
        ASSERT_NE(VK_NULL_HANDLE, device);
        const Impl::DeviceInfo& record =
            h.records().deviceInfo.at(zandle_vk::try_unbox_VkDevice(device));
        ASSERT_NE(nullptr, record.monitorTimestamp);
        // The map left garbage here, so a 0 means the device's setup cleared the value after
        // mapping it.
        EXPECT_EQ(0u, *record.monitorTimestamp);
        EXPECT_EQ(0u, monitor.getMaxTimestamp());
        // One poll more than kStallPolls, so a value wrongly taken for a stuck timestamp would
        // have had time to be reported.
        for (int i = 0; i < zandle_vk::GuestRenderingMonitor::kStallPolls + 1; ++i) monitor.poll();
        EXPECT_EQ(0, stalls);

        // The device goes inside this block, while the overrides that its table was filled from
        // still exist.
        h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
        EXPECT_EQ(0u, monitor.getMaxTimestamp());  // unwatched with the device
        // The local monitor ends with this block, so the records must get their former pointer
        // back first.
        h.records().guestRenderingMonitor = processMonitor;
    }
    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
}

// Markers on (with checkpoints injected): begin and end add the command buffer's two markers
// and set checkpoints at them; free removes both.
TEST_F(VkCommandsTest, InMarkerModeOneBeginAndEndSetCheckpointsAtTheirMarkers) {
    zandle_vk::GuestDebugMarkerManager& markers = h.emulation->guestDebugMarkerManager;
    // The manager belongs to the emulation and not to this test, so the mode is switched off again
    // at the end.
    markers.setMode(zandle_vk::GuestDebugMarkerManager::kModeCheckpoints);
    std::vector<const void*> checkpoints;
    InPlaceOverrides calls(h.vk);
    // The stub collects the marker addresses and calls nothing on the host, so the test does not
    // depend on the driver offering checkpoints.
    calls.o.override<&zandle_vk::VulkanDispatch::vkCmdSetCheckpointNV>(
        [&](VkCommandBuffer, const void* marker) { checkpoints.push_back(marker); });
    calls.apply();

    const VkCommandBuffer boxed = h.allocate(pool, 1)[0];
    const VkCommandBuffer cb = CommandHarness::host(boxed);
    // Markers are filed under the host handle, not the boxed one.
    const uint64_t id = reinterpret_cast<uint64_t>(cb);
    ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
    ASSERT_EQ(VK_SUCCESS, h.end(boxed));
    ASSERT_EQ(2u, checkpoints.size());
    zandle_vk::DebugMarkerKey key;
    // An address is turned back into its key: the begin's marker has index 0 and the end's has
    // index 1.
    ASSERT_TRUE(markers.liveMarkerAt(checkpoints[0], &key));
    EXPECT_EQ((zandle_vk::DebugMarkerKey{id, 0}), key);
    ASSERT_TRUE(markers.liveMarkerAt(checkpoints[1], &key));
    EXPECT_EQ((zandle_vk::DebugMarkerKey{id, 1}), key);

    testing::internal::CaptureStderr();
    h.state->on_vkFreeCommandBuffers(&h.pool, h.device, pool, 1, &cb);
    const std::string log = testing::internal::GetCapturedStderr();
    // Both markers exist at the time of the free, so their removal must not log that one is
    // missing.
    EXPECT_EQ(std::string::npos, log.find("Lack of marker")) << log;
    EXPECT_FALSE(markers.hasMarker(id, 0));
    EXPECT_FALSE(markers.hasMarker(id, 1));
    // The address is only looked up, never read through, so asking about a removed marker is
    // allowed.
    EXPECT_FALSE(markers.liveMarkerAt(checkpoints[0], &key));
    markers.setMode(zandle_vk::GuestDebugMarkerManager::kModeOff);
}

TEST_F(VkCommandsTest, InMarkerModeZeroResetAndFreeTouchNoMarkersAndLogNothing) {
    zandle_vk::GuestDebugMarkerManager& markers = h.emulation->guestDebugMarkerManager;
    // Relies on tests that switch markers on switching them off again, since the manager may
    // outlive a single test.
    ASSERT_EQ(zandle_vk::GuestDebugMarkerManager::kModeOff, markers.mode());
    const VkCommandBuffer boxed = h.allocate(pool, 1)[0];
    const VkCommandBuffer cb = CommandHarness::host(boxed);
    // The capture spans begin, end, reset and free, so a complaint from any of these steps would
    // show.
    testing::internal::CaptureStderr();
    ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
    ASSERT_EQ(VK_SUCCESS, h.end(boxed));
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkResetCommandBuffer(&h.pool, boxed, 0));
    h.state->on_vkFreeCommandBuffers(&h.pool, h.device, pool, 1, &cb);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, log.find("Lack of marker")) << log;
    // The count covers the whole manager, so a marker filed under any other key would be noticed
    // as well.
    EXPECT_EQ(0u, markers.markerCount());
}

}  // namespace
