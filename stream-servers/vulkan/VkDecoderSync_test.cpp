// Fences, semaphores, query pools, the system's descriptor commands and the swapchain usage query
// through the whole packet loop on lavapipe: replies compared with bytes written out by hand,
// query ranges held to their pool, waits that let the guest's next command run and that end
// when the decoder's thread is asked to exit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkDecoderConnection.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"
#include "tests/support/VulkanStreamFeatureBits.h"

namespace {

using Bytes = nimbrel::testing::VkWireBytes;
using zandle_vk::vkdec::Refusal;
using zandle_vk::vkdec::refusalCount;

using Connection = nimbrel::testing::VkDecoderConnection;

// Each test writes a command's arguments by hand as bytes, sends them under an opcode through a
// connection, and reads the outcome from the reply bytes, the refusal counters or the decoder's
// fault flag. The harness supplies the boxed device and queue that the packets name, so it has to
// start before a test body runs. Where order between threads matters, the connections share a
// counter, and a packet's sequence number decides when it gets its turn.
class VkDecoderSyncTest : public ::testing::Test {
protected:
    // The override is in place before the first SetUp, so the harness already starts under it.
    static void SetUpTestSuite() {
        namespace fc = tavoro::featurecontrol;
        // The answer depends on nothing but these two names: every other feature reads as off.
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
        });
    }
    // An empty override replaces the predicate, so its answers do not carry over into suites that
    // run later in the same process.
    static void TearDownTestSuite() { tavoro::featurecontrol::installEnabledOverride({}); }
    void SetUp() override {
        // A skip inside SetUp also keeps the test body from running, so the tests can use the
        // harness without checking it again.
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    }

    // A boxed fence made through the decoder.
    uint64_t createFence(Connection& c, VkFenceCreateFlags flags = 0) {
        Bytes p;
        // After the create info, the be64 zero says that no allocator follows, and the last u64
        // fills the slot of the output handle.
        p.handle(h.device).head(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO).u32(flags).be64(0).u64(0);
        // ASSERT macros need a function that returns void, so failures here do not stop the test;
        // callers check the returned handle for 0 before using it.
        EXPECT_TRUE(c.send(zandle_vk::OP_vkCreateFence, p));
        const std::vector<uint8_t> reply = c.reply();
        EXPECT_EQ(Connection::resultAtEnd(reply), VK_SUCCESS);
        return Connection::handleAt(reply);
    }
    // Only builds the packet, so the caller picks the connection, the thread and the sequence
    // number to send it with. The timeout is in nanoseconds.
    Bytes waitForFence(uint64_t fence, uint64_t timeout) {
        Bytes p;
        p.handle(h.device).u32(1).u64(fence).u32(VK_TRUE).u64(timeout);
        return p;
    }
    // The number of bits in the statistics mask sets how many values each query yields; other
    // query types leave it 0.
    uint64_t createQueryPool(Connection& c, VkQueryType type, uint32_t count,
                             VkQueryPipelineStatisticFlags statistics = 0) {
        Bytes p;
        p.handle(h.device).head(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO).u32(0).u32(type).u32(count)
            .u32(statistics).be64(0).u64(0);
        EXPECT_TRUE(c.send(zandle_vk::OP_vkCreateQueryPool, p));
        const std::vector<uint8_t> reply = c.reply();
        // Eight bytes of boxed handle, then four of VkResult.
        EXPECT_EQ(reply.size(), 12u);
        EXPECT_EQ(Connection::resultAtEnd(reply), VK_SUCCESS);
        return Connection::handleAt(reply);
    }
    void destroyQueryPool(Connection& c, uint64_t queryPool) {
        Bytes p;
        p.handle(h.device).u64(queryPool).be64(0);
        EXPECT_TRUE(c.send(zandle_vk::OP_vkDestroyQueryPool, p));
        EXPECT_TRUE(c.reply().empty());
        // The box has to be gone as well as the host's pool: a guest that names the old handle
        // afterwards must resolve to nothing.
        EXPECT_EQ(zandle_vk::try_unbox_VkQueryPool(reinterpret_cast<VkQueryPool>(queryPool)),
                  VK_NULL_HANDLE);
    }

    // gtest builds a new fixture object for each test, so no test sees handles made by another.
    nimbrel::test::CommandHarness h;
};

TEST_F(VkDecoderSyncTest, QueryRangesAndResultSizesAreHeldToThePool) {
    Connection c;
    // A timestamp is one value per query: 4 bytes, or 8 with the 64-bit flag, and as much again
    // for availability.
    const uint64_t timestamps = createQueryPool(c, VK_QUERY_TYPE_TIMESTAMP, 4);
    ASSERT_NE(timestamps, 0u);
    ASSERT_NE(zandle_vk::try_unbox_VkQueryPool(reinterpret_cast<VkQueryPool>(timestamps)),
              VK_NULL_HANDLE);
    // Three statistics bits make three values per query, so one 32-bit result takes 12 bytes.
    const uint64_t statistics = createQueryPool(
        c, VK_QUERY_TYPE_PIPELINE_STATISTICS, 2,
        VK_QUERY_PIPELINE_STATISTIC_VERTEX_SHADER_INVOCATIONS_BIT |
            VK_QUERY_PIPELINE_STATISTIC_FRAGMENT_SHADER_INVOCATIONS_BIT |
            VK_QUERY_PIPELINE_STATISTIC_COMPUTE_SHADER_INVOCATIONS_BIT);
    // The outcomes fit a need of (count - 1) x stride plus one result. The whole pool needs 3 x 4
    // + 4 = 16 bytes, so 15 is refused; two statistics queries need 12 + 12 = 24, so 20 is
    // refused. Stride 6 has room enough (6 + 4 = 10 of 16) and fails on alignment alone. First
    // query 0xFFFFFFFF plus 2 is 1 in 32 bits, which would pass a check that let the sum wrap.
    struct Case {
        const char* what;
        uint64_t pool;
        uint32_t first, count;
        uint64_t dataSize, stride;
        VkQueryResultFlags flags;
        // True means that the command gets past the decoder's checks, not that results are
        // available.
        bool runs;
    } cases[] = {
        {"whole pool", timestamps, 0, 4, 16, 4, 0, true},
        {"last query, 64-bit with availability", timestamps, 3, 1, 16, 16,
         VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT, true},
        {"no queries, no data", timestamps, 0, 0, 0, 4, 0, true},
        {"no queries past the end", timestamps, 5, 0, 0, 4, 0, false},
        {"a range past the end", timestamps, 2, 3, 12, 4, 0, false},
        {"a first query that wraps", timestamps, 0xFFFFFFFFu, 2, 8, 4, 0, false},
        {"data one byte short", timestamps, 0, 4, 15, 4, 0, false},
        {"availability not room for", timestamps, 0, 2, 12, 8,
         VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT, false},
        {"a stride off the result size", timestamps, 0, 2, 16, 6, 0, false},
        {"three statistics per query", statistics, 0, 2, 24, 12, 0, true},
        {"two statistics' room", statistics, 0, 2, 20, 12, 0, false},
        {"an unknown pool", 0x00dd00dd00dd00ddull, 0, 1, 4, 4, 0, false},
    };
    for (const Case& k : cases) {
        Bytes p;
        p.handle(h.device).u64(k.pool).u32(k.first).u32(k.count).be64(k.dataSize);
        // The filler is not zero, so a refused reply full of zeros shows that the data was cleared
        // and not the guest's own bytes sent back.
        p.b.insert(p.b.end(), k.dataSize, 0xAB);
        p.u64(k.stride).u32(k.flags);
        // The count carries on from earlier cases, so it is read before each send and only the
        // difference matters.
        const uint64_t overCap = refusalCount(Refusal::OverCap);
        ASSERT_TRUE(c.send(zandle_vk::OP_vkGetQueryPoolResults, p)) << k.what;
        const std::vector<uint8_t> reply = c.reply();
        // The reply has the same length whether the command ran or was refused: the data area,
        // then the four bytes of the result.
        ASSERT_EQ(reply.size(), k.dataSize + 4) << k.what;
        if (k.runs) {
            // Nothing has written these queries, so VK_NOT_READY is as good an answer as
            // VK_SUCCESS; only the refusal's code is ruled out.
            EXPECT_NE(Connection::resultAtEnd(reply), VK_ERROR_INITIALIZATION_FAILED) << k.what;
            EXPECT_EQ(refusalCount(Refusal::OverCap), overCap) << k.what;
        } else {
            // Refused whole: the data zeroed, no driver call.
            EXPECT_EQ(reply, Connection::resultOnly(VK_ERROR_INITIALIZATION_FAILED, k.dataSize)) << k.what;
        }
    }
    // dataSize 0 reads no placeholder bytes and replies the result alone.
    Bytes none;
    none.handle(h.device).u64(timestamps).u32(0).u32(0).be64(0).u64(4).u32(0);
    ASSERT_TRUE(c.send(zandle_vk::OP_vkGetQueryPoolResults, none));
    // With no queries asked for, none can be unavailable, so here the result is exactly
    // VK_SUCCESS.
    EXPECT_EQ(c.reply(), Connection::resultOnly(VK_SUCCESS));

    // Resets within the pool reach the driver; past it they are refused, with no reply either way.
    for (auto [first, count, refused] : {std::tuple{0u, 4u, false}, std::tuple{1u, 4u, true},
                                         std::tuple{4u, 0u, false}, std::tuple{0x80000000u, 0x80000000u, true}}) {
        // Queries 1 to 4 of a pool of 4 run one past its end. First 4 with count 0 touches nothing
        // and is allowed, as the first query may equal the pool's size when the range is empty.
        // 0x80000000 twice adds up to 0 in 32 bits and must still be refused.
        Bytes p;
        p.handle(h.device).u64(timestamps).u32(first).u32(count);
        const uint64_t overCap = refusalCount(Refusal::OverCap);
        ASSERT_TRUE(c.send(zandle_vk::OP_vkResetQueryPool, p));
        EXPECT_TRUE(c.reply().empty());
        // A reset has no reply to carry an error, so the refusal count is what tells the two
        // outcomes apart.
        EXPECT_EQ(refusalCount(Refusal::OverCap), overCap + (refused ? 1 : 0)) << first;
    }
    destroyQueryPool(c, timestamps);
    destroyQueryPool(c, statistics);
}

// The wait must give up its turn before it blocks. If it held sequence 11 until the fence
// signalled, packet 12 could never submit the signal, and the wait would run to its timeout.
TEST_F(VkDecoderSyncTest, AWaitLetsTheNextCommandSignalItFromAnotherThread) {
    std::atomic<uint32_t> counter{10};
    Connection setup;
    const uint64_t fence = createFence(setup);
    ASSERT_NE(fence, 0u);
    // The waiter's thread stays inside send until the wait ends, so the submit needs a connection
    // of its own.
    Connection waiter, submitter;
    // Sequence 11 waits up to 30 s; 12, on another thread, submits the work that signals it.
    auto waited = std::async(std::launch::async, [&] {
        const bool taken = waiter.send(zandle_vk::OP_vkWaitForFences,
                                       waitForFence(fence, 30'000'000'000ull), &counter, 11);
        return std::pair{taken, waiter.reply()};
    });
    Bytes submit;
    // A submit with no batches still signals its fence once earlier work on the queue is done, so
    // no command buffer is needed.
    submit.handle(h.queue).u32(0).u64(fence);
    // If this assertion leaves the test early, the destructor of the std::async future still
    // blocks until the wait returns, which its finite timeout bounds.
    ASSERT_TRUE(submitter.send(zandle_vk::OP_vkQueueSubmit, submit, &counter, 12));
    EXPECT_EQ(submitter.reply(), Connection::resultOnly(VK_SUCCESS));
    const auto [taken, reply] = waited.get();
    EXPECT_TRUE(taken);
    EXPECT_EQ(reply, Connection::resultOnly(VK_SUCCESS));
    // Both packets moved the counter on once, from 10 to 12: giving up the turn early did not
    // count the wait twice.
    EXPECT_EQ(counter.load(), 12u);
}

// The fence is never signalled and the timeout is the largest there is, so only the exit request
// can end the wait in time.
TEST_F(VkDecoderSyncTest, TeardownEndsAGuestWaitWithoutItsTimeout) {
    Connection setup;
    const uint64_t fence = createFence(setup);
    ASSERT_NE(fence, 0u);
    Connection waiter;
    // A thread's join takes no time limit; the future lets the test give up after five seconds.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // Written by the waiting thread and read only after join, which orders the two accesses.
    std::vector<uint8_t> reply;
    std::thread wait([&] {
        waiter.send(zandle_vk::OP_vkWaitForFences, waitForFence(fence, UINT64_MAX));
        reply = waiter.reply();
        done.set_value();
    });
    // Gives the thread time to get into the wait, so that the request meets a wait already under
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Taken after the sleep, so the limit below measures only the time from the request to the end
    // of the wait.
    const auto asked = std::chrono::steady_clock::now();
    // Called from the test's thread while the decoder is busy on the other one.
    waiter.decoder->requestExit();
    const bool ended = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // An EXPECT, so that the test goes on to the join: destroying a thread that is still joinable
    // would terminate the process.
    EXPECT_TRUE(ended) << "the wait outlived the teardown";
    if (!ended) {
        // Let the wait go so that the test ends.
        VkFence host = zandle_vk::try_unbox_VkFence(reinterpret_cast<VkFence>(fence));
        // Goes straight to the driver with host handles, past the decoder that is stuck. The empty
        // submit signals the fence; without it, the join below would never return.
        h.vk->vkQueueSubmit(zandle_vk::try_unbox_VkQueue(h.queue), 0, nullptr, host);
    }
    wait.join();
    if (ended) {
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        // The guest gets an ordinary, complete reply, though its own timeout never ran out.
        EXPECT_EQ(reply, Connection::resultOnly(VK_TIMEOUT));
    }
}

// Most of these commands go over one connection in turn, so one that read too few or too many of
// its bytes would leave the next packet misaligned.
TEST_F(VkDecoderSyncTest, SystemCommandsReadAndReplyExactlyTheirBytes) {
    Connection c;
    // The sized template update with every count and marker 0: 3 x 8 + 3 x 4 + 6 x 8 bytes, no
    // reply (the unknown set and template are refused by the handler).
    Bytes sized;
    sized.handle(h.device).u64(0).u64(0).u32(0).u32(0).u32(0);
    for (int i = 0; i < 6; ++i) sized.be64(0);
    ASSERT_EQ(sized.b.size(), 84u);
    EXPECT_TRUE(c.send(zandle_vk::OP_vkUpdateDescriptorSetWithTemplateSizedBRONTEL, sized));
    EXPECT_TRUE(c.reply().empty());
    EXPECT_FALSE(c.decoder->faulted());

    // The empty commit: queue, three zero counts.
    Bytes commit;
    commit.handle(h.queue).u32(0).u32(0).u32(0);
    ASSERT_EQ(commit.b.size(), 20u);
    // Compared after the empty commit to show that a commit with nothing in it is accepted and not
    // counted as dropped.
    const uint64_t dropped = VkDecoderGlobalState::droppedDescriptorCommits();
    EXPECT_TRUE(c.send(zandle_vk::OP_vkQueueCommitDescriptorSetUpdatesBRONTEL, commit));
    EXPECT_TRUE(c.reply().empty());
    EXPECT_EQ(VkDecoderGlobalState::droppedDescriptorCommits(), dropped);
    // An unknown queue drops the commit, and the connection goes on.
    Bytes strange;
    strange.u64(0x00cc00cc00cc00ccull).u32(0).u32(0).u32(0);
    EXPECT_TRUE(c.send(zandle_vk::OP_vkQueueCommitDescriptorSetUpdatesBRONTEL, strange));
    EXPECT_TRUE(c.reply().empty());
    EXPECT_FALSE(c.decoder->faulted());

    // Collecting ids without an array: the count and a zero marker.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1,
                                        1, &size};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // Made through the state and not the stream. The handle comes back boxed, so it can go into a
    // packet as it is, but it has to be unboxed for the destroy call further down.
    ASSERT_EQ(h.state->on_vkCreateDescriptorPool(&h.pool, h.device, &poolInfo, nullptr, &pool),
              VK_SUCCESS);
    Bytes collect;
    // The 77 is the capacity the guest claims; the zero marker after it says that there is no
    // array to fill.
    collect.handle(h.device).handle(pool).u32(77).be64(0);
    EXPECT_TRUE(c.send(zandle_vk::OP_vkCollectDescriptorPoolIdsBRONTEL, collect));
    std::vector<uint8_t> ids = c.reply();
    // Four bytes of count and eight of marker. Only the marker is compared below; the count is
    // left open.
    ASSERT_EQ(ids.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(ids.begin() + 4, ids.end()), std::vector<uint8_t>(8, 0));
    h.state->on_vkDestroyDescriptorPool(&h.pool, h.device,
                                        zandle_vk::try_unbox_VkDescriptorPool(pool), nullptr);

    // The swapchain usage query: 0x333 and VK_SUCCESS for any format.
    for (uint32_t format : {0u, 37u, 1000156000u}) {
        Bytes usage;
        // The last word fills the output's slot. Its odd value shows that the reply is written by
        // the handler and not copied from the request.
        usage.handle(h.device).u32(format).u32(VK_IMAGE_USAGE_SAMPLED_BIT).u32(0xDEADBEEF);
        EXPECT_TRUE(c.send(zandle_vk::OP_vkGetSwapchainPalloxUsageTAVORO, usage));
        // 0x333 in little-endian order is 33 03 00 00, followed by the four zero bytes of
        // VK_SUCCESS.
        EXPECT_EQ(c.reply(), (std::vector<uint8_t>{0x33, 0x03, 0, 0, 0, 0, 0, 0})) << format;
    }

    // The template update without its size carries one byte where the driver would read the
    // template's layout: refused, no reply, the connection kept.
    Bytes unsized;
    unsized.handle(h.device).u64(0).u64(0).be64(1).raw("\x2a", 1);
    // This refusal has a counter of its own, and with no reply that counter is the only sign that
    // the command was turned down and not run.
    const uint64_t hostOnly = refusalCount(Refusal::HostOnly);
    EXPECT_TRUE(c.send(zandle_vk::OP_vkUpdateDescriptorSetWithTemplate, unsized));
    EXPECT_TRUE(c.reply().empty());
    EXPECT_EQ(refusalCount(Refusal::HostOnly), hostOnly + 1);
    EXPECT_FALSE(c.decoder->faulted());
}

}  // namespace

namespace {

using nimbrel::testing::VkDecoderTransport;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestProcess;

// The later packet is sent first on purpose: sequence 12 may not run while the counter is at 10,
// and only packet 11 can bring it to 11.
TEST_F(VkDecoderSyncTest, ACreateHoldsTheNextCommandUntilItRan) {
    std::atomic<uint32_t> counter{10};
    Connection first, second;
    Bytes create;
    create.handle(h.device).head(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO).u32(0).be64(0).u64(0);
    // Atomic because the test reads it while the other thread may be writing it.
    std::atomic<bool> secondDone{false};
    std::thread later([&] {
        second.send(zandle_vk::OP_vkCreateFence, create, &counter, 12);
        secondDone = true;
    });
    // Gives the second thread time to arrive and be held, so that the two checks below look at a
    // packet waiting for its turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(secondDone.load());
    EXPECT_EQ(counter.load(), 10u);
    ASSERT_TRUE(first.send(zandle_vk::OP_vkCreateFence, create, &counter, 11));
    // After the join, both creates have run and the second connection's reply can be read without
    // a race.
    later.join();
    EXPECT_EQ(counter.load(), 12u);
    EXPECT_EQ(Connection::resultAtEnd(first.reply()), VK_SUCCESS);
    EXPECT_EQ(Connection::resultAtEnd(second.reply()), VK_SUCCESS);
}

// A timeline semaphore signalled by the guest's stream is what its wait through the stream sees.
TEST_F(VkDecoderSyncTest, ATimelineSignalledFromTheStreamIsWaitedThroughIt) {
    // Timeline semaphores need both the extension and this feature enabled on the device, so the
    // test makes its own instead of using the harness's.
    VkPhysicalDeviceTimelineSemaphoreFeatures timeline{};
    timeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
    timeline.timelineSemaphore = VK_TRUE;
    const VkDevice device = h.createDevice(h.physicalDevice(h.instance),
                                           {VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME}, nullptr, {},
                                           nullptr, &timeline);
    ASSERT_NE(device, VK_NULL_HANDLE);
    // The counter starts at 1, below the 5 waited for, so the first wait cannot succeed by itself.
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                   VK_SEMAPHORE_TYPE_TIMELINE, 1};
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};

    VkDecoderTransport transport;
    VkGuestProcess process;
    VkGuestEncoder encoder(transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
    // The guest dispatch functions take no encoder argument; this makes the one above current for
    // as long as it is in scope.
    VkGuestEncoder::Current current(encoder);
    const zandle_vk::VulkanDispatch& guest = nimbrel::testing::vkGuestDispatch();
    VkSemaphore semaphore = VK_NULL_HANDLE;
    ASSERT_EQ(guest.vkCreateSemaphore(device, &info, nullptr, &semaphore), VK_SUCCESS);
    ASSERT_NE(semaphore, VK_NULL_HANDLE);
    const uint64_t target = 5;
    VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &semaphore,
                             &target};
    // A timeout of 0 only polls: 1 is below 5, so the answer is VK_TIMEOUT. It shows that the
    // later success comes from the signal.
    EXPECT_EQ(guest.vkWaitSemaphores(device, &wait, 0), VK_TIMEOUT);
    VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, semaphore, 5};
    ASSERT_EQ(guest.vkSignalSemaphore(device, &signal), VK_SUCCESS);
    // The value is already 5 by now, so the ten seconds are only an upper limit.
    EXPECT_EQ(guest.vkWaitSemaphores(device, &wait, 10'000'000'000ull), VK_SUCCESS);
    uint64_t value = 0;
    EXPECT_EQ(guest.vkGetSemaphoreCounterValue(device, semaphore, &value), VK_SUCCESS);
    EXPECT_EQ(value, 5u);
    guest.vkDestroySemaphore(device, semaphore, nullptr);
    EXPECT_TRUE(encoder.ok());
    EXPECT_FALSE(transport.connection.decoder->faulted());
    // Last, because the semaphore belongs to this device and has to be destroyed before it.
    h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
}

}  // namespace

namespace {

// Semaphore ids need an export the host can make: where the device has none, the guest gets no
// id and VK_ERROR_EXTENSION_NOT_PRESENT; an id never handed out imports nothing.
TEST_F(VkDecoderSyncTest, SemaphoreIdsWithoutAHostExport) {
    // No export structure is chained, so this is a plain semaphore.
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    ASSERT_EQ(h.state->on_vkCreateSemaphore(&h.pool, h.device, &info, nullptr, &semaphore),
              VK_SUCCESS);
    Connection c;
    Bytes get;
    // The closing 0x77 sits in the slot of the returned id; the expected reply has four zero bytes
    // there, so a refused guest does not get its own value back as an id.
    get.handle(h.device).head(VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR).handle(semaphore)
        .u32(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT).u32(0x77);
    ASSERT_TRUE(c.send(zandle_vk::OP_vkGetSemaphoreFdKHR, get));
    EXPECT_EQ(c.reply(), Connection::resultOnly(VK_ERROR_EXTENSION_NOT_PRESENT, 4));
    Bytes import;
    import.handle(h.device).head(VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR).handle(semaphore)
        .u32(0).u32(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT).u32(12345);
    ASSERT_TRUE(c.send(zandle_vk::OP_vkImportSemaphoreFdKHR, import));
    // Any failure will do: which error an unknown id gives is left open.
    EXPECT_NE(Connection::resultAtEnd(c.reply()), VK_SUCCESS);
    h.state->on_vkDestroySemaphore(&h.pool, h.device, zandle_vk::try_unbox_VkSemaphore(semaphore),
                                   nullptr);
}

}  // namespace
