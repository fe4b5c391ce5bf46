// The boxed-handle registry over the process-wide decoder state: registration under a snapshot's
// values, the reverse map, delayed removes, the function tables it owns, read streams of deleted
// command buffers, and clearing while other threads register.

#include "stream-servers/vulkan/BoxedHandleManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {
namespace {

// Turns a plain number into a handle of type H, so that a test picks the host value and can
// compare it after unboxing.
template <class H>
H hv(uint64_t v) {
    return handleFromU64<H>(v);
}

// The decoder state and the registry are process-wide, so each test is bracketed by the same
// reset: pending snapshot values go first, then the boxes. Delayed removes survive a clear, so a
// test that queues some has to run them itself.
class BoxedHandleManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        state()->clearCreatedHandlesForSnapshotLoad();
        state()->impl()->clear();
    }
    void TearDown() override { SetUp(); }
    static VkDecoderGlobalState* state() { return VkDecoderGlobalState::get(); }
    static BoxedHandleManager& manager() { return boxedHandleManager(); }

    // A snapshot-load buffer: the byte length, then the values.
    static std::vector<uint8_t> reuseList(const std::vector<uint64_t>& values,
                                          int64_t claimed = -1) {
        // A negative `claimed` means the true length; any other value is written as it is, so the
        // length field can disagree with the payload. Two values give 16 in the field and a buffer
        // of 4 + 16 = 20 bytes.
        const uint32_t bytes =
            static_cast<uint32_t>(claimed < 0 ? int64_t(values.size() * 8) : claimed);
        std::vector<uint8_t> buffer(4 + values.size() * 8);
        memcpy(buffer.data(), &bytes, 4);
        // An empty vector may give a null data pointer, which memcpy must not receive even for 0
        // bytes.
        if (!values.empty()) memcpy(buffer.data() + 4, values.data(), values.size() * 8);
        return buffer;
    }
};

TEST_F(BoxedHandleManagerTest, RegistersUnderTheSnapshotsValuesThenNewOnes) {
    // Indices 30 and 31 lie in the middle of the fixed range's free list, so registering them has
    // to unlink entries that are not at its head. Generations 7 and 9 differ from what a plain add
    // would give.
    const uint64_t a = makeBoxedHandle(Tag_VkBuffer, 7, 30);
    const uint64_t b = makeBoxedHandle(Tag_VkBuffer, 9, 31);
    const std::vector<uint8_t> list = reuseList({a, b});
    // 4 bytes of length and two values of 8 bytes make the 20 consumed.
    EXPECT_EQ(20u, state()->setCreatedHandlesForSnapshotLoad(list.data(), list.size()));

    EXPECT_EQ(a, handleToU64(new_boxed_non_dispatchable_VkBuffer(hv<VkBuffer>(0x100))));
    EXPECT_EQ(b, handleToU64(new_boxed_non_dispatchable_VkBuffer(hv<VkBuffer>(0x200))));
    // The recorded values are used up by now, so this box comes from the free list, whose head is
    // still index 0 because only 30 and 31 were taken out of it.
    const uint64_t c = handleToU64(new_boxed_non_dispatchable_VkBuffer(hv<VkBuffer>(0x300)));
    EXPECT_EQ(0u, boxedHandleIndex(c));
    EXPECT_EQ(Tag_VkBuffer, boxedHandleTypeTag(c));
    EXPECT_EQ(0x200u, handleToU64(unbox_VkBuffer(hv<VkBuffer>(b))));

    // A recorded value of another type is refused: the load fails cleanly with a null box.
    const std::vector<uint8_t> foreign = reuseList({makeBoxedHandle(Tag_VkImage, 2, 40)});
    // The list itself is accepted; the mismatch only shows when a buffer is created and the
    // recorded value carries the image tag.
    state()->setCreatedHandlesForSnapshotLoad(foreign.data(), foreign.size());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(VK_NULL_HANDLE, new_boxed_non_dispatchable_VkBuffer(hv<VkBuffer>(0x400)));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("refused"));
    // A refused registration must not leave a reverse entry that points at a null box.
    EXPECT_EQ(0u, manager().getBoxedFromUnboxed(0x400));
}

TEST_F(BoxedHandleManagerTest, SnapshotListLengthIsChecked) {
    struct Case {
        const char* what;
        std::vector<uint64_t> values;
        // Signed and 64 bits wide, so that 0xFFFFFFFF stays a positive claim and is not taken for
        // the -1 that asks for the true length.
        int64_t claimed;
        size_t keep;  // bytes of the buffer handed over
        size_t consumed;
    };
    // The consumed sizes follow from whole values only: a claim of 7 holds none, so just the 4
    // length bytes count; 12 holds one, so 4 + 8 = 12. A claim of 16 in a 12-byte buffer has only
    // 8 bytes behind it and the whole list is refused with 0.
    const Case cases[] = {
        {"two values", {1, 2}, 16, 20, 20},
        {"a length below 8", {0}, 7, 11, 4},
        {"a length not a multiple of 8", {1, 2}, 12, 20, 12},
        {"a length past the buffer", {1}, 16, 12, 0},
        {"a length of 0xFFFFFFFF", {1}, 0xFFFFFFFFu, 12, 0},
        {"no room for the length", {}, 0, 3, 0},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> buffer = reuseList(c.values, c.claimed);
        ::testing::internal::CaptureStderr();
        // Passes `keep` instead of the buffer's size: the last row builds 4 bytes but hands over
        // 3, too few for the length field.
        EXPECT_EQ(c.consumed, state()->setCreatedHandlesForSnapshotLoad(buffer.data(), c.keep))
            << c.what;
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Ties the two outcomes together: an error line appears exactly when nothing was consumed,
        // so a list that is merely cut to whole values stays quiet.
        EXPECT_EQ(c.consumed == 0, !err.empty()) << c.what << ": " << err;
    }
    // A refused list reuses nothing.
    const uint64_t boxed = handleToU64(new_boxed_non_dispatchable_VkEvent(hv<VkEvent>(0x10)));
    EXPECT_EQ(0u, boxedHandleIndex(boxed));
}

// Two boxes share the host handle 0x55, and the reverse map has room for one of them. Registration
// overwrites the entry, and removal erases it only while it names the box being removed.
TEST_F(BoxedHandleManagerTest, ReverseMapKeepsTheLaterBoxOfAHostHandle) {
    const VkImage first = new_boxed_non_dispatchable_VkImage(hv<VkImage>(0x55));
    const VkImage second = new_boxed_non_dispatchable_VkImage(hv<VkImage>(0x55));
    EXPECT_EQ(second, unboxed_to_boxed_VkImage(hv<VkImage>(0x55)));
    // Deleting the earlier box leaves the later one's entry; deleting that erases it.
    delete_VkImage(first);
    EXPECT_EQ(second, unboxed_to_boxed_VkImage(hv<VkImage>(0x55)));
    delete_VkImage(second);
    EXPECT_EQ(VK_NULL_HANDLE, unboxed_to_boxed_VkImage(hv<VkImage>(0x55)));
    // One entry served both boxes, so nothing may be left once the second is gone.
    EXPECT_EQ(0u, manager().reverseCount());
}

TEST_F(BoxedHandleManagerTest, DelayedRemovesRunInOrderOncePerDevice) {
    const VkDevice device = hv<VkDevice>(0xD0);
    const VkPipelineLayout a = new_boxed_non_dispatchable_VkPipelineLayout(hv<VkPipelineLayout>(1));
    const VkPipelineLayout b = new_boxed_non_dispatchable_VkPipelineLayout(hv<VkPipelineLayout>(2));
    // Queued under a second device below, to show that running one device's list leaves the others
    // alone.
    const VkPipelineLayout other =
        new_boxed_non_dispatchable_VkPipelineLayout(hv<VkPipelineLayout>(3));
    std::vector<std::string> ran;
    // Each callback runs once its own box is gone (a host destroy must find no box left).
    delayed_delete_VkPipelineLayout(a, device, [&] {
        ran.push_back("a:" + std::to_string(handleToU64(unbox_VkPipelineLayout(a))));
    });
    delayed_delete_VkPipelineLayout(b, device, [&] {
        ran.push_back("b:" + std::to_string(handleToU64(unbox_VkPipelineLayout(b))));
    });
    delayed_delete_VkPipelineLayout(other, hv<VkDevice>(0xD1), [&] { ran.push_back("other"); });
    // Queuing alone removes nothing: the box still resolves to its host handle until the device's
    // list runs.
    EXPECT_EQ(1u, handleToU64(unbox_VkPipelineLayout(a)));
    EXPECT_EQ(2u, manager().delayedRemoveCount(0xD0));

    manager().processDelayedRemovesForDevice(0xD0);
    // The 0 after each name is what the callback got from unboxing its own handle, which shows the
    // removal came first; the order of the entries is the queue order.
    EXPECT_EQ((std::vector<std::string>{"a:0", "b:0"}), ran);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(VK_NULL_HANDLE, unbox_VkPipelineLayout(a));
    EXPECT_EQ(VK_NULL_HANDLE, unbox_VkPipelineLayout(b));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(3u, handleToU64(unbox_VkPipelineLayout(other)));
    // The first run took the list out of the map, and 0xD5 never had one, so neither call may add
    // to `ran`.
    manager().processDelayedRemovesForDevice(0xD0);
    manager().processDelayedRemovesForDevice(0xD5);
    EXPECT_EQ(2u, ran.size());
    EXPECT_EQ(VK_NULL_HANDLE, unboxed_to_boxed_VkPipelineLayout(hv<VkPipelineLayout>(1)));

    // Clearing the registry leaves the queue alone.
    state()->impl()->clear();
    EXPECT_EQ(1u, manager().delayedRemoveCount(0xD1));
    // The clear already dropped this box, so its removal finds nothing, but the callback still has
    // to run and brings the count to 3. Running it here also matters because it holds a reference
    // to the local `ran`, which must not be used after the test returns.
    manager().processDelayedRemovesForDevice(0xD1);
    EXPECT_EQ(3u, ran.size());
}

TEST_F(BoxedHandleManagerTest, OwnTablesLiveWhileABoxNamesThem) {
    VkDecoderGlobalState* s = state();
    // The device is boxed with a table of its own, which puts that table in the registry with one
    // reference.
    const VkDevice device = s->new_boxed_VkDevice(hv<VkDevice>(0xDE), nullptr, true);
    VulkanDispatch* table = dispatch_VkDevice(device);
    ASSERT_NE(nullptr, table);
    // The queue does not own the table it names, yet it is counted because the registry owns that
    // table: device and queue make 2.
    const VkQueue queue = s->new_boxed_VkQueue(hv<VkQueue>(0xAA), table, false);
    EXPECT_EQ(2u, manager().dispatchReferences(table));
    EXPECT_EQ(table, dispatch_VkQueue(queue));

    s->delete_VkDevice(device);
    // Deleting the device drops only its own reference, so the queue can go on using the table
    // until it is deleted too.
    EXPECT_EQ(1u, manager().dispatchReferences(table));
    EXPECT_EQ(table, dispatch_VkQueue(queue));
    s->delete_VkQueue(queue);
    EXPECT_EQ(0u, manager().ownedDispatchCount());

    // A table the registry does not own is never counted or freed.
    static VulkanDispatch sShared{};
    // The shared table has static storage, so a delete through the registry would be an invalid
    // free; its count has to stay 0 while a box names it.
    const VkPhysicalDevice pd = s->new_boxed_VkPhysicalDevice(hv<VkPhysicalDevice>(0x1), &sShared,
                                                              false);
    EXPECT_EQ(0u, manager().dispatchReferences(&sShared));
    s->delete_VkPhysicalDevice(pd);
    EXPECT_EQ(0u, manager().ownedDispatchCount());
}

// The second number of /proc/self/statm is the resident size in pages, taken here as 4096 bytes
// each. Gives 0 when the file cannot be opened or parsed.
size_t residentBytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int n = fscanf(f, "%lu %lu", &size, &resident);
    fclose(f);
    return n == 2 ? resident * 4096 : 0;
}

TEST_F(BoxedHandleManagerTest, DeviceCreateDeleteCyclesKeepMemoryFlat) {
    VkDecoderGlobalState* s = state();
    auto cycle = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const VkDevice device = s->new_boxed_VkDevice(hv<VkDevice>(0x1000 + i), nullptr, true);
            // The reverse map is keyed by the host value alone, whatever the type, so the two
            // ranges must not meet: devices reach 0x1000 + 9999 = 0x370F at most, well below the
            // queues' 0x9000.
            const VkQueue queue =
                s->new_boxed_VkQueue(hv<VkQueue>(0x9000 + i), dispatch_VkDevice(device), false);
            // With the queue gone first, the device holds the last reference, and its deletion
            // frees the table.
            s->delete_VkQueue(queue);
            s->delete_VkDevice(device);
        }
    };
    // A warm-up round, so that memory the allocator and the maps keep for reuse is already part of
    // the first measurement.
    cycle(1000);
    const size_t before = residentBytes();
    // The limit below allows growth of 8 x 1000 = 8000 tables, so keeping one table for each of
    // these 10000 devices would exceed it.
    cycle(10000);
    const size_t after = residentBytes();
    EXPECT_EQ(0u, manager().ownedDispatchCount());
    EXPECT_EQ(0u, manager().reverseCount());
    // A table per device left behind would be 10000 x sizeof(VulkanDispatch) (~39 MB). Under
    // the address sanitizer freed memory sits in its quarantine, and its leak check stands in.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after, before + 8 * sizeof(VulkanDispatch) * 1000) << before << " -> " << after;
#else
    (void)before;
    (void)after;
#endif
}

// ReadStreamRelease is a plain function pointer and cannot capture, so the recorded streams have
// to live in a global.
std::vector<VulkanMemReadingStream*> gReleasedStreams;
void recordRelease(VulkanMemReadingStream* stream) { gReleasedStreams.push_back(stream); }

TEST_F(BoxedHandleManagerTest, DeletingACommandBufferHandsBackItsStreamAndRecord) {
    manager().setReadStreamRelease(&recordRelease);
    VkDecoderGlobalState* s = state();
    const VkCommandBuffer flushed = s->new_boxed_VkCommandBuffer(hv<VkCommandBuffer>(0xC1),
                                                                 nullptr, false);
    const VkCommandBuffer idle = s->new_boxed_VkCommandBuffer(hv<VkCommandBuffer>(0xC2), nullptr,
                                                              false);
    // Gives the box a read stream by copying its item, changing the copy and storing it back. The
    // address is only compared, never followed, which works because recordRelease does nothing but
    // store the pointer.
    auto info = manager().store.get(handleToU64(flushed));
    ASSERT_TRUE(info.has_value());
    auto* stream = reinterpret_cast<VulkanMemReadingStream*>(0x5000);
    info->readStream = stream;
    ASSERT_TRUE(manager().store.update(handleToU64(flushed), *info));
    // A host-sync waiter holds the record past the deletion.
    acquireOrderingRecord(info->ordering);

    // This command buffer never got a read stream, so the hook must not be called for it.
    s->delete_VkCommandBuffer(idle);
    EXPECT_TRUE(gReleasedStreams.empty());
    s->delete_VkCommandBuffer(flushed);
    // The second deletion finds a value that no longer resolves, so the stream is handed back once
    // and the ordering record loses one reference, not two.
    s->delete_VkCommandBuffer(flushed);
    EXPECT_EQ((std::vector<VulkanMemReadingStream*>{stream}), gReleasedStreams);
    // The count went from 1 for the handle to 2 with the waiter, and the deletion took one away.
    // Reading it is valid only because the waiter's reference keeps the record alive; the release
    // that follows frees it.
    EXPECT_EQ(1, info->ordering->refCount.load());
    releaseOrderingRecord(info->ordering);
    // The registry outlives this test, so the hook is taken out before later tests delete command
    // buffers.
    manager().setReadStreamRelease(nullptr);
    gReleasedStreams.clear();
}

// Three threads register, look up and delete while the main thread clears. Results inside the loop
// are dropped, because a clear may fall between any two calls and take the box away; a value from
// before it then simply does not resolve.
TEST_F(BoxedHandleManagerTest, ClearWhileOtherThreadsRegisterAndLookUp) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            uint64_t i = 0;
            while (!stop.load(std::memory_order_acquire)) {
                // The thread number in the upper half keeps host handles distinct between threads:
                // thread 2 uses 0x200000003 on its third pass. Starting at 1 also keeps thread 0
                // away from a null handle.
                const uint64_t host = (uint64_t(t) << 32) | ++i;
                const VkSemaphore boxed = new_boxed_non_dispatchable_VkSemaphore(hv<VkSemaphore>(host));
                (void)unboxed_to_boxed_VkSemaphore(hv<VkSemaphore>(host));
                (void)try_unbox_VkSemaphore(boxed);
                // Only odd passes delete their box, so the clears find live boxes to drop as well
                // as freed entries.
                if (i % 2) delete_VkSemaphore(boxed);
            }
        });
    }
    for (int i = 0; i < 200; ++i) state()->impl()->clear();
    stop.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    // The threads may have registered boxes after the last of the 200 clears, so the counts are
    // checked only after joining them and clearing once more.
    state()->impl()->clear();
    EXPECT_EQ(0u, manager().reverseCount());
    EXPECT_EQ(0u, manager().store.liveFixedCount());
}

}  // namespace
}  // namespace zandle_vk
