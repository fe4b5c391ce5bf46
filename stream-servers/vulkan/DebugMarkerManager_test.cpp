// The marker pool, the marker buffer on lavapipe, the bracketing of command buffers and the
// report of the markers the GPU passed, in each mode.
#include "stream-servers/vulkan/DebugMarkerManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace cindra {
namespace {

using nimbrel::test::LavapipeDevice;
using nimbrel::test::VulkanDispatchOverrides;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using zandle_vk::VulkanDispatch;
using Marker = DebugMarkerManager::Marker;

// Drives a single-threaded pool through its whole life: fresh entries in index order, exhaustion,
// then reuse as a queue. The order matters, because returned markers can be told from fresh ones
// only once the fresh ones have run out.
TEST(DebugMarkerPoolTest, FreshMarkersThenAnErrorThenReturnedOnesFirstInFirstOut) {
    DebugMarkerManager manager;
    std::vector<std::unique_ptr<DebugMarkerHandle>> held;
    // The handles are kept in `held` because destroying a handle returns its marker to the pool.
    // With all 256 alive, the pool has nothing left for the next request.
    for (uint32_t i = 0; i < 256; ++i) {
        held.push_back(DebugMarkerHandle::take(&manager));
        ASSERT_NE(held.back(), nullptr) << i;
        const Marker* m = held.back()->marker();
        EXPECT_EQ(m->index, i);
        // Each marker owns 16 bytes of the marker buffer, so index 5 sits at offset 80 and all 256
        // fill 4096 bytes. The offset is set even when no buffer exists.
        EXPECT_EQ(m->bufferOffset, i * 16u);
        EXPECT_EQ(m->slot, nullptr);  // no buffer mapped yet
        EXPECT_EQ(m->sequence, 0u);
    }
    // The 257th fails with the pool's text on an error line; the process goes on.
    CaptureStderr();
    EXPECT_EQ(DebugMarkerHandle::take(&manager), nullptr);
    // Repeated failures must leave the pool as it was: the three markers returned below still have
    // to come out first and in order.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(manager.allocateMarker(), nullptr);
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Too many markers allocated. We are probably leaking them "
                               "somewhere...\n"));
    EXPECT_EQ(err[0], 'E');

    // Returned markers come back in the order they were returned, as their users left them.
    held[5]->marker()->sequence = 55;
    // Resetting a handle is what returns its marker. The order 5, 200, 17 is neither rising nor
    // falling, so a pool that sorted by index or reused the latest return first would fail the
    // next loop.
    for (int i : {5, 200, 17}) held[i].reset();
    for (uint32_t want : {5u, 200u, 17u}) {
        // Taken as raw pointers without a handle, so these three do not go back and the pool is
        // empty again after the loop.
        Marker* m = manager.allocateMarker();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->index, want);
        // The pool does not reset a marker on its way through: entry 5 still has the 55 written
        // before its return, while 200 and 17 keep their initial 0.
        EXPECT_EQ(m->sequence, want == 5 ? 55u : 0u);
    }
    // The capture only keeps the expected error line out of the test's output; its text was
    // checked above.
    CaptureStderr();
    EXPECT_EQ(manager.allocateMarker(), nullptr);
    GetCapturedStderr();
}

// `labelAt` turns a raw 64-bit value into a label only if it is the exact start of a label in this
// pool. The reports rely on this to avoid printing text through an arbitrary address found in a
// slot or a checkpoint.
TEST(DebugMarkerPoolTest, LabelsAreOnlyThePoolsOwn) {
    DebugMarkerManager manager;
    Marker* m = manager.allocateMarker();
    // Labelling has to work without a marker buffer too: this marker's slot is null. One call
    // builds both the begin and the end label from the name and the number.
    DebugMarkerManager::labelMarker(m, "acquireColorBuffersForHostComposing", 7);
    EXPECT_STREQ(m->beginLabel, "acquireColorBuffersForHostComposing vkBeginCommandBuffer: 7");
    EXPECT_STREQ(m->endLabel, "acquireColorBuffersForHostComposing vkEndCommandBuffer: 7");
    const auto address = [](const void* p) { return reinterpret_cast<uint64_t>(p); };
    // This compares addresses, not text: the answer is the pool's own string, not a copy.
    EXPECT_EQ(manager.labelAt(address(m->beginLabel)), m->beginLabel);
    EXPECT_EQ(manager.labelAt(address(m->endLabel)), m->endLabel);
    char elsewhere[16] = "not a label";
    // The near misses are zero, one byte into a label, a marker field that is not a label, 256
    // entries on from entry 0 (just past the pool), a readable string elsewhere, and all bits set.
    for (uint64_t a : {uint64_t{0}, address(m->beginLabel) + 1, address(&m->bufferOffset),
                       address(m) + 256 * sizeof(Marker), address(elsewhere), ~uint64_t{0}}) {
        EXPECT_EQ(manager.labelAt(a), nullptr) << a;
    }
}

// Gives each test a new manager in its default mode on the device from `LavapipeDevice::get()`,
// with counters that show how the manager used its memory allocator.
class DebugMarkerLavapipeTest : public testing::Test {
protected:
    void SetUp() override {
        vk = LavapipeDevice::get();
        ASSERT_NE(vk, nullptr);
        vk->instanceTable.vkGetPhysicalDeviceMemoryProperties(vk->physicalDevice, &properties);
    }
    // Releases what a successful `AllocateBuffer` left behind, buffer first and then its memory.
    // It uses the device's own table because the tables and allocators local to a test are gone by
    // now. A test that made no buffer has a null handle here and skips this.
    void TearDown() override {
        if (manager.markerBuffer() != VK_NULL_HANDLE) {
            vk->deviceTable.vkDestroyBuffer(vk->device, manager.markerBuffer(), nullptr);
            vk->deviceTable.vkFreeMemory(vk->device, manager.markerMemory(), nullptr);
        }
    }

    // Straight to the driver, counting, under the tag the manager gives.
    MarkerMemoryAllocator allocator(const VulkanDispatch& table) {
        // Both functions refer to `table` without copying it, so the table must outlive the
        // allocator. The tag is recorded before the driver is called, so it counts requests, not
        // successes.
        return {[this, &table](const VkMemoryAllocateInfo& info, const char* tag,
                               VkDeviceMemory* memory) {
                    tags.push_back(tag);
                    allocatedType = info.memoryTypeIndex;
                    return table.vkAllocateMemory(vk->device, &info, nullptr, memory);
                },
                [this, &table](VkDeviceMemory memory) {
                    ++frees;
                    table.vkFreeMemory(vk->device, memory, nullptr);
                }};
    }

    bool allocateBuffer(const VulkanDispatch& table) {
        return manager.AllocateBuffer(&table, &vk->device, properties, allocator(table));
    }

    // Returns the text written to stderr during the collection and puts the markers in `found`,
    // replacing its earlier content. Callers compare the whole text, so one extra line on stderr
    // would fail them.
    std::string collect(const VulkanDispatch& table, std::vector<ExecutedMarker>* found) {
        CaptureStderr();
        *found = manager.collectExecutedMarkers(&table, &vk->queue);
        return GetCapturedStderr();
    }

    LavapipeDevice* vk = nullptr;
    VkPhysicalDeviceMemoryProperties properties{};
    DebugMarkerManager manager;
    std::vector<std::string> tags;
    // Starts at an impossible index, so an allocation that never passed through `allocator` fails
    // the range check on the memory type.
    uint32_t allocatedType = ~0u;
    int frees = 0;
};

TEST_F(DebugMarkerLavapipeTest, AllocateBufferMapsZeroedCoherentSlots) {
    // Takes entry 0 before the buffer exists; `later` gets entry 1 after it. The pair shows that a
    // slot is assigned when a marker is taken, not when the buffer is mapped.
    Marker* early = manager.allocateMarker();
    // The driver's mapping is dirtied first: the manager must zero it.
    VulkanDispatchOverrides o(vk->deviceTable);
    // Calls the real mapping through `underlying()` and then fills all 4096 bytes with 0xab. Fresh
    // driver memory may happen to be zero, which would hide a missing clear.
    o.override<&VulkanDispatch::vkMapMemory>([&](VkDevice d, VkDeviceMemory m, VkDeviceSize off,
                                                 VkDeviceSize size, VkMemoryMapFlags flags,
                                                 void** out) {
        const VkResult r = o.underlying().vkMapMemory(d, m, off, size, flags, out);
        if (r == VK_SUCCESS) std::memset(*out, 0xab, 4096);
        return r;
    });
    ASSERT_TRUE(allocateBuffer(*o.table()));
    EXPECT_EQ(tags, std::vector<std::string>{"DebugMarkerManager: AllocateBuffer"});
    // Must stop the test on failure, since the index is used on a fixed-size array in the next
    // check.
    ASSERT_LT(allocatedType, properties.memoryTypeCount);
    EXPECT_TRUE(properties.memoryTypes[allocatedType].propertyFlags &
                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    const uint8_t* mapping = manager.markerMapping();
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(mapping, mapping + 4096), std::vector<uint8_t>(4096, 0));

    Marker* later = manager.allocateMarker();
    // Index 1 times 16 bytes gives byte 16 of the mapping.
    EXPECT_EQ(later->slot, mapping + 16);
    EXPECT_EQ(early->slot, nullptr);  // taken before the mapping: no slot, still offset 0
    EXPECT_EQ(early->bufferOffset, 0u);
    // Labelling clears the slot of a marker that has one.
    std::memset(later->slot, 0xcd, 16);
    // The clearing matters for reuse: a marker's labels stay at the same addresses from one user
    // to the next, so words left in the slot would name the new user's label and report work the
    // GPU had not reached.
    DebugMarkerManager::labelMarker(later, "w", 1);
    EXPECT_EQ(std::vector<uint8_t>(later->slot, later->slot + 16), std::vector<uint8_t>(16, 0));
}

// The marker buffer's memory is accounted as the emulation's other allocations, under its tag.
TEST_F(DebugMarkerLavapipeTest, AllocateBufferThroughTheAccountingAllocatorCarriesItsTag) {
    // Keeps each event for inspection after the call. The two report functions have to be
    // overridden but play no part here.
    struct Events : zandle_vk::MemoryAllocationEventConsumerVk {
        void consumeEvent(std::unique_ptr<zandle_vk::MemoryEvent> event) override {
            events.push_back(std::move(*event));
        }
        void requestReport() override {}
        void setReportPath(std::string) override {}
        std::vector<zandle_vk::MemoryEvent> events;
    } consumer;
    // Declared after `consumer`, to which it holds a pointer, so that it is destroyed first.
    const zandle_vk::MemoryAllocatorVk allocator(vk->device, vk->physicalDevice,
                                                 &vk->instanceTable, &vk->deviceTable,
                                                 VK_API_VERSION_1_1, &consumer, std::nullopt,
                                                 false);
    ASSERT_TRUE(manager.AllocateBuffer(&vk->deviceTable, &vk->device, properties, allocator));
    // Hides the fixture's `tags`, which stays empty here because the fixture's own allocator is
    // not used.
    std::vector<std::string> tags;
    // Events of other kinds are skipped; among the allocations there must be exactly one, for the
    // marker memory.
    for (const auto& event : consumer.events) {
        if (const auto* allocation = std::get_if<zandle_vk::AllocationEvent>(&event)) {
            EXPECT_EQ(allocation->memory, manager.markerMemory());
            tags.push_back(allocation->tag.text());
        }
    }
    EXPECT_EQ(tags, std::vector<std::string>{"DebugMarkerManager: AllocateBuffer"});
}

// Fails `AllocateBuffer` at four different points and checks that each failure gives back exactly
// what had been made by then: the buffer in all four cases, the memory only where it had been
// allocated.
TEST_F(DebugMarkerLavapipeTest, AllocateBufferFailuresUndoWhatTheyMade) {
    enum class Fault { NoCoherentType, Allocation, Bind, Map };
    for (Fault fault : {Fault::NoCoherentType, Fault::Allocation, Fault::Bind, Fault::Map}) {
        SCOPED_TRACE(static_cast<int>(fault));
        // New overrides in each round keep one round's fault out of the next.
        VulkanDispatchOverrides o(vk->deviceTable);
        int destroyed = 0;
        // Counts the call and still passes it to the driver, so the buffer is really destroyed.
        o.override<&VulkanDispatch::vkDestroyBuffer>(
            [&](VkDevice d, VkBuffer b, const VkAllocationCallbacks* a) {
                ++destroyed;
                o.underlying().vkDestroyBuffer(d, b, a);
            });
        VkPhysicalDeviceMemoryProperties props = properties;
        MarkerMemoryAllocator alloc = allocator(*o.table());
        switch (fault) {
            case Fault::NoCoherentType:
                // Strips the flag from every type in the local copy, leaving no type to choose;
                // the fixture's `properties` stay intact.
                for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
                    props.memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
                }
                break;
            case Fault::Allocation:
                // Replaces the recording function, so this round leaves `tags` empty although
                // memory was asked for.
                alloc.allocate = [](const VkMemoryAllocateInfo&, const char*, VkDeviceMemory*) {
                    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
                };
                break;
            case Fault::Bind:
                o.fail<&VulkanDispatch::vkBindBufferMemory>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
                break;
            case Fault::Map:
                o.fail<&VulkanDispatch::vkMapMemory>(VK_ERROR_MEMORY_MAP_FAILED);
                break;
        }
        frees = 0;
        tags.clear();
        // A separate manager starts each round without a buffer and leaves the fixture's manager
        // with nothing for `TearDown` to release.
        DebugMarkerManager m;
        EXPECT_FALSE(m.AllocateBuffer(o.table(), &vk->device, props, alloc));
        EXPECT_EQ(destroyed, 1);
        // Only binding and mapping come after a successful allocation, so only they have memory to
        // free.
        EXPECT_EQ(frees, fault == Fault::Bind || fault == Fault::Map ? 1 : 0);
        EXPECT_EQ(tags.size(), fault == Fault::NoCoherentType || fault == Fault::Allocation
                                   ? 0u
                                   : 1u);
        // After a failure the accessors must not show handles that were already destroyed.
        EXPECT_EQ(m.markerBuffer(), VK_NULL_HANDLE);
        EXPECT_EQ(m.markerMapping(), nullptr);
    }
}

TEST_F(DebugMarkerLavapipeTest, ModeNoneReportsNoMarkers) {
    std::vector<ExecutedMarker> found;
    // The mode is left at its default. The summary line is written even with nothing to list.
    EXPECT_EQ(collect(vk->deviceTable, &found), "VK_ERROR_DEVICE_LOST: 0 markers found.\n");
    EXPECT_TRUE(found.empty());
}

// Fills the slots by hand to show which contents count as a passed marker. A slot is four 32-bit
// words: high and low half of the begin label's address, then high and low half of the end
// label's.
TEST_F(DebugMarkerLavapipeTest, BufferMarkersFromTheCpuOnlyNamedLabelsAreReported) {
    ASSERT_TRUE(allocateBuffer(vk->deviceTable));
    manager.setMode(DebugMarkerMode::AmdBufferMarkers);
    std::vector<Marker*> m;
    for (int i = 0; i < 6; ++i) {
        m.push_back(manager.allocateMarker());
        DebugMarkerManager::labelMarker(m.back(), "work", i);
    }
    // `word` is 0 for the begin label and 2 for the end label. The high half goes first:
    // 0x00007f1234567890 becomes 0x00007f12 in `w[0]` and 0x34567890 in `w[1]`. Leaving out one
    // half imitates a GPU that stopped between the two writes.
    const auto put = [](Marker* marker, int word, uint64_t value, bool high, bool low) {
        auto* w = reinterpret_cast<uint32_t*>(marker->slot) + word;
        if (high) w[0] = static_cast<uint32_t>(value >> 32);
        if (low) w[1] = static_cast<uint32_t>(value);
    };
    const auto address = [](const char* p) { return reinterpret_cast<uint64_t>(p); };
    put(m[0], 0, address(m[0]->beginLabel), true, true);   // begun only
    // The other half is still zero from the clearing, so the joined value is not the start of a
    // label and is dropped.
    put(m[1], 0, address(m[1]->beginLabel), true, false);  // high half alone
    char foreign[64] = "must never be printed";
    put(m[2], 0, address(foreign), true, true);            // names no label
    put(m[3], 0, address(m[3]->beginLabel), true, true);   // begun and ended
    put(m[3], 2, address(m[3]->endLabel), true, true);
    put(m[4], 2, address(m[4]->endLabel), false, true);    // low half of the end alone
    // Eight bytes in, the text would read "eginCommandBuffer: 5". It is printable and inside the
    // pool, yet dropped because it is not the start of a label.
    put(m[5], 0, address(m[5]->beginLabel) + 8, true, true);  // inside a label

    std::vector<ExecutedMarker> found;
    // Only markers 0 and 3 hold whole addresses, giving 1 + 2 = 3 lines, in index order with begin
    // before end.
    EXPECT_EQ(collect(vk->deviceTable, &found),
              "VK_ERROR_DEVICE_LOST: 3 markers found.\n"
              "\tDebug marker executed on GPU : work vkBeginCommandBuffer: 0 on stage "
              "VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT\n"
              "\tDebug marker executed on GPU : work vkBeginCommandBuffer: 3 on stage "
              "VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT\n"
              "\tDebug marker executed on GPU : work vkEndCommandBuffer: 3 on stage "
              "VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT\n");
    ASSERT_EQ(found.size(), 3u);
    // The report points at the pool's own label, so it is good only while the manager lives and
    // the marker is not labelled again.
    EXPECT_EQ(found[0].label, m[0]->beginLabel);
    EXPECT_EQ(found[2].stage, static_cast<uint32_t>(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT));
    EXPECT_EQ(found[2].label, m[3]->endLabel);
}

// The same report as above, but with the slot written by commands that run on the queue, from
// recording through submission to collection.
TEST_F(DebugMarkerLavapipeTest, BufferMarkersWrittenByTheDeviceAreReported) {
    VulkanDispatchOverrides o(vk->deviceTable);
    nimbrel::test::standInBufferMarkers(o);
    const VulkanDispatch& d = *o.table();
    ASSERT_TRUE(allocateBuffer(d));
    manager.setMode(DebugMarkerMode::AmdBufferMarkers);
    // The handle stays alive until the report is read; returning the marker earlier would let
    // another user relabel it and change what the slot's addresses name.
    auto handle = DebugMarkerHandle::take(&manager);
    Marker* marker = handle->marker();
    DebugMarkerManager::labelMarker(marker, "drawConvert", 41);

    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(d.vkCreateCommandPool(vk->device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo cbInfo{};
    cbInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cbInfo.commandPool = pool;
    cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbInfo.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(d.vkAllocateCommandBuffers(vk->device, &cbInfo, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    ASSERT_EQ(d.vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
    // Both writes are commands in the buffer, so they have to be recorded between
    // `vkBeginCommandBuffer` and `vkEndCommandBuffer`.
    manager.writeBeginMarker(d, cb, *marker);
    manager.writeEndMarker(d, cb, *marker);
    ASSERT_EQ(d.vkEndCommandBuffer(cb), VK_SUCCESS);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    ASSERT_EQ(d.vkQueueSubmit(vk->queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // No fence is submitted, so this wait is what makes it valid to destroy the pool and what
    // ensures that the slot is written before it is read. The memory is host-coherent and needs no
    // invalidation.
    ASSERT_EQ(d.vkQueueWaitIdle(vk->queue), VK_SUCCESS);
    d.vkDestroyCommandPool(vk->device, pool, nullptr);

    std::vector<ExecutedMarker> found;
    EXPECT_EQ(collect(d, &found),
              "VK_ERROR_DEVICE_LOST: 2 markers found.\n"
              "\tDebug marker executed on GPU : drawConvert vkBeginCommandBuffer: 41 on stage "
              "VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT\n"
              "\tDebug marker executed on GPU : drawConvert vkEndCommandBuffer: 41 on stage "
              "VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT\n");
}

// In this mode the label addresses themselves are the checkpoints, so no marker buffer is
// allocated.
TEST_F(DebugMarkerLavapipeTest, CheckpointsAreReportedInOrderWithExactStageNames) {
    manager.setMode(DebugMarkerMode::NvCheckpoints);
    Marker* a = manager.allocateMarker();
    Marker* b = manager.allocateMarker();
    DebugMarkerManager::labelMarker(a, "post", 1);
    DebugMarkerManager::labelMarker(b, "compose", 2);
    char foreign[] = "must never be printed";
    VulkanDispatchOverrides o(vk->deviceTable);
    // Besides two ordinary entries, the list has a null label, a stage bit without a name, stage
    // 0, and a foreign string with two stage bits set (0x3 is 0x1 | 0x2).
    nimbrel::test::standInQueueCheckpoints(
        o, {{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, a->beginLabel},
            {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, nullptr},
            {VK_PIPELINE_STAGE_TRANSFER_BIT, b->endLabel},
            {static_cast<VkPipelineStageFlagBits>(0x40000000), a->endLabel},
            {static_cast<VkPipelineStageFlagBits>(0), b->beginLabel},
            {static_cast<VkPipelineStageFlagBits>(0x3), foreign}});
    std::vector<ExecutedMarker> found;
    // Every checkpoint gets a line, unlike the buffer mode, which drops values that name no label.
    // An unknown label is printed as NULL, and a stage that is not one known bit gets the fallback
    // text, while 0 has a name of its own.
    EXPECT_EQ(collect(*o.table(), &found),
              "VK_ERROR_DEVICE_LOST: 6 markers found.\n"
              "\tDebug marker executed on GPU : post vkBeginCommandBuffer: 1 on stage "
              "VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT\n"
              "\tDebug marker executed on GPU : NULL on stage "
              "VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT\n"
              "\tDebug marker executed on GPU : compose vkEndCommandBuffer: 2 on stage "
              "VK_PIPELINE_STAGE_TRANSFER_BIT\n"
              "\tDebug marker executed on GPU : post vkEndCommandBuffer: 1 on stage "
              "Unhandled VkPipelineStageFlagBits\n"
              "\tDebug marker executed on GPU : compose vkBeginCommandBuffer: 2 on stage "
              "VK_PIPELINE_STAGE_NONE_KHR\n"
              "\tDebug marker executed on GPU : NULL on stage "
              "Unhandled VkPipelineStageFlagBits\n");
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[2].label, b->endLabel);
    EXPECT_EQ(found[5].label, nullptr);

    // No checkpoint at all: an empty report.
    nimbrel::test::standInQueueCheckpoints(o, {});
    // `found` still holds the six earlier entries, so the emptiness check also shows that the
    // result is replaced, not appended to.
    EXPECT_EQ(collect(*o.table(), &found), "VK_ERROR_DEVICE_LOST: 0 markers found.\n");
    EXPECT_TRUE(found.empty());
}

// Records the commands that the bracketing issues in each mode, without running them.
TEST_F(DebugMarkerLavapipeTest, BracketingWritesWhatTheModeAsks) {
    ASSERT_TRUE(allocateBuffer(vk->deviceTable));
    Marker* marker = manager.allocateMarker();
    marker = manager.allocateMarker();  // index 1: its slot starts at 16
    DebugMarkerManager::labelMarker(marker, "w", 3);
    struct Write {
        uint32_t stage;
        VkDeviceSize offset;
        uint32_t value;
    };
    VulkanDispatchOverrides o(vk->deviceTable);
    std::vector<Write> writes;
    std::vector<const void*> checkpoints;
    // The recording overrides stand in for the driver entirely; they must not pass the calls on,
    // because `cb` is not a real command buffer.
    o.override<&VulkanDispatch::vkCmdWriteBufferMarkerAMD>(
        [&](VkCommandBuffer, VkPipelineStageFlagBits stage, VkBuffer buffer, VkDeviceSize offset,
            uint32_t value) {
            EXPECT_EQ(buffer, manager.markerBuffer());
            writes.push_back({static_cast<uint32_t>(stage), offset, value});
        });
    o.override<&VulkanDispatch::vkCmdSetCheckpointNV>(
        [&](VkCommandBuffer, const void* label) { checkpoints.push_back(label); });
    const auto cb = reinterpret_cast<VkCommandBuffer>(uintptr_t{1});  // never run

    // All three modes share the same two vectors, so the exact totals below (two checkpoints, four
    // writes) also prove that `None` writes nothing and that neither other mode issues the other's
    // command.
    for (DebugMarkerMode mode : {DebugMarkerMode::None, DebugMarkerMode::NvCheckpoints,
                                 DebugMarkerMode::AmdBufferMarkers}) {
        manager.setMode(mode);
        manager.writeBeginMarker(*o.table(), cb, *marker);
        manager.writeEndMarker(*o.table(), cb, *marker);
    }
    EXPECT_EQ(checkpoints, (std::vector<const void*>{marker->beginLabel, marker->endLabel}));
    const auto begin = reinterpret_cast<uint64_t>(marker->beginLabel);
    const auto end = reinterpret_cast<uint64_t>(marker->endLabel);
    ASSERT_EQ(writes.size(), 4u);
    const uint32_t top = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    const uint32_t bottom = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    // Slot 1 starts at 16, and each write covers four bytes: 16 and 20 for the begin label, 24 and
    // 28 for the end label. The high half is written at the top of the pipe and the low half at
    // the bottom, so an address is whole only after both stages were reached.
    const Write want[] = {{top, 16, static_cast<uint32_t>(begin >> 32)},
                          {bottom, 20, static_cast<uint32_t>(begin)},
                          {top, 24, static_cast<uint32_t>(end >> 32)},
                          {bottom, 28, static_cast<uint32_t>(end)}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(writes[i].stage, want[i].stage) << i;
        EXPECT_EQ(writes[i].offset, want[i].offset) << i;
        EXPECT_EQ(writes[i].value, want[i].value) << i;
    }

    // A table without the mode's commands writes and collects nothing.
    VulkanDispatch bare = vk->deviceTable;
    // `bare` is a copy, so the fixture's table keeps its entries. Calling a null entry would
    // crash, so getting through the loop shows that the manager checks before it calls.
    bare.vkCmdWriteBufferMarkerAMD = nullptr;
    bare.vkCmdSetCheckpointNV = nullptr;
    bare.vkGetQueueCheckpointDataNV = nullptr;
    for (DebugMarkerMode mode : {DebugMarkerMode::NvCheckpoints, DebugMarkerMode::AmdBufferMarkers}) {
        manager.setMode(mode);
        manager.writeBeginMarker(bare, cb, *marker);
    }
    // The loop ended in the buffer mode; the checkpoint mode is set again so that the collection
    // needs the missing query.
    manager.setMode(DebugMarkerMode::NvCheckpoints);
    std::vector<ExecutedMarker> found;
    EXPECT_EQ(collect(bare, &found), "VK_ERROR_DEVICE_LOST: 0 markers found.\n");
}

}  // namespace
}  // namespace cindra
