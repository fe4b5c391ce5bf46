/*
 * Drives graphics contexts through pings, sleeping and waking, virtio memory, refused allocations
 * and snapshots, with a fake monitor and fake consumer hooks in place of the real ones. The
 * fixture installs both around the AsgGlobalState singleton and clears it after each test.
 * Restoring follows one order: the global state is loaded first, because context records refer to
 * its blocks, then a context built with fromSnapshot loads its own record. Helpers write block and
 * context records by hand for snapshots that a regular save would not produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/AddressSpaceGraphicsContext.h"
#include "host-common/AsgGlobalState.h"
#include "tests/support/FakeAddressSpaceMonitor.h"
#include "tests/support/ProcessMemory.h"

namespace {

using namespace tavoro::emulation;
using namespace tavoro::emulation::asg;
using nimbrel::testing::FakeAddressSpaceMonitor;
using nimbrel::testing::vmPeakBytes;
using tavoro::base::MemStream;

constexpr uint64_t kBlock = AsgGlobalState::kClassicBlockSize;
// The buffer size each context is expected to get, 1 MiB, written out so that a change of the
// setting shows up in these tests.
constexpr uint64_t kBuffer = 1048576;
// The save hook writes this word and the create hook looks for it, which shows that load hands
// over the stream exactly where the consumer's data begins.
constexpr uint32_t kConsumerMarker = 0xc0ffee;

// Consumer hooks that record what the context asks of the renderer.
struct FakeConsumers {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> loadedMarkers{0};
    // Runs inside the destroy hook before the count goes up, while the context still holds its
    // rings. A test that plays the consumer on a thread joins it here.
    std::function<void()> onDestroy;
    asg_context lastContext{};
    ConsumerCallbacks lastCallbacks;

    // The lambdas capture this, so the object must outlive every context that copied the hooks.
    // Hooks left unset here are tested by the context before use.
    AsgConsumerHooks hooks() {
        AsgConsumerHooks h;
        h.create = [this](asg_context context, tavoro::base::Stream* load, ConsumerCallbacks cb,
                          uint32_t, uint32_t, std::optional<std::string>) -> ConsumerHandle {
            lastContext = context;
            lastCallbacks = std::move(cb);
            // A null stream means a fresh consumer and reads nothing; otherwise the read takes the
            // marker off the stream, as a real consumer would take its state.
            if (load && load->readBe32() == kConsumerMarker) ++loadedMarkers;
            ++created;
            // Any non-null handle will do, since the context only tests it for null and passes it
            // back.
            return this;
        };
        h.destroy = [this](ConsumerHandle) {
            if (onDestroy) onDestroy();
            ++destroyed;
        };
        h.save = [](ConsumerHandle, tavoro::base::Stream* stream) {
            stream->writeBe32(kConsumerMarker);
        };
        return h;
    }
};

class AsgTest : public ::testing::Test {
protected:
    // Has to come before the first context, because a context copies the hooks when it is
    // constructed.
    void SetUp() override {
        asgSetControlOps(addressSpaceDeviceOps());
        asgInstallConsumerHooks(consumers.hooks());
    }
    // The installed hooks point at the consumers member, which dies with the fixture, so empty
    // ones replace them. Clearing the state keeps blocks of one test from reaching the next.
    void TearDown() override {
        asgClearAll();
        asgInstallConsumerHooks({});
    }

    static std::unique_ptr<AddressSpaceGraphicsContext> classic() {
        AddressSpaceCreateInfo info;
        info.type = 0;
        return std::make_unique<AddressSpaceGraphicsContext>(info);
    }
    // Request and reply share one struct, so the returned copy is the reply. The code goes last
    // because metadata is the third field, after address and size.
    static AddressSpaceDevicePingInfo ping(AddressSpaceGraphicsContext& context, uint64_t code,
                                           uint64_t size = 0) {
        AddressSpaceDevicePingInfo info{0, size, code};
        context.handlePing(&info);
        return info;
    }

    FakeAddressSpaceMonitor monitor;
    FakeConsumers consumers;
    AsgGlobalState* state = AsgGlobalState::get();
};

TEST_F(AsgTest, FirstClassicContextTakesTheEndsOfOneRingAndOneBufferBlock) {
    auto context = classic();
    ASSERT_TRUE(context->hasMemory());
    ASSERT_EQ(state->blocks(AsgBlockKind::Ring).size(), 1u);
    ASSERT_EQ(state->blocks(AsgBlockKind::Buffer).size(), 1u);
    const AsgBlock& ringBlock = state->blocks(AsgBlockKind::Ring)[0];
    const AsgBlock& bufferBlock = state->blocks(AsgBlockKind::Buffer)[0];
    // One mapping for the ring block and one for the buffer block; mappings belong to blocks, not
    // to contexts.
    EXPECT_EQ(monitor.mappingCount(), 2u);

    const auto ring = ping(*context, AsgPingGetRing);
    // Pieces are cut from the top of a block: the ring storage is its last 12288 bytes, and the
    // buffer below is the last 1048576 bytes of the other block.
    EXPECT_EQ(ring.metadata, ringBlock.offsetIntoPhys + kBlock - 12288);
    EXPECT_EQ(ring.size, 12288u);
    const auto buffer = ping(*context, AsgPingGetBuffer);
    EXPECT_EQ(buffer.metadata, bufferBlock.offsetIntoPhys + kBlock - kBuffer);
    EXPECT_EQ(buffer.size, kBuffer);

    // The guest finds the initialised ring storage at that offset of the shared region.
    auto* storage = static_cast<asg_ring_storage*>(
        monitor.hostPointerFor(FakeAddressSpaceMonitor::kRegionStart + ring.metadata));
    // The address reached through the guest's offset and the host's own pointer must be the same
    // memory, or guest and consumer would use different rings.
    ASSERT_EQ(storage, reinterpret_cast<asg_ring_storage*>(context->hostContext().to_host));
    EXPECT_EQ(storage->to_host.host_version, 1u);
    EXPECT_EQ(storage->ring_config.buffer_size, kBuffer);
    EXPECT_EQ(storage->ring_config.flush_interval, 262144u);
    EXPECT_EQ(storage->ring_config.transfer_mode, 1u);
    EXPECT_EQ(context->hostContext().to_host_large_xfer.view.size, kBuffer);
    EXPECT_EQ(context->hostContext().buffer_size, kBuffer);
}

// Seventeen buffers of 1 MiB overflow one block, while seventeen ring storages take only 17 ×
// 12288 = 208896 bytes and share one. That makes three region pieces in all.
TEST_F(AsgTest, SeventeenthContextOpensASecondBufferBlockAndEmptyBlocksAreReleased) {
    std::vector<std::unique_ptr<AddressSpaceGraphicsContext>> contexts;
    for (int i = 0; i < 17; ++i) contexts.push_back(classic());
    EXPECT_EQ(state->blocks(AsgBlockKind::Buffer).size(), 2u);
    EXPECT_EQ(state->blocks(AsgBlockKind::Ring).size(), 1u);
    EXPECT_EQ(monitor.regionPieceCount(), 3u);
    contexts.clear();
    EXPECT_EQ(monitor.regionPieceCount(), 0u);
    EXPECT_EQ(monitor.mappingCount(), 0u);
    // The memory is gone but the slot stays in the list, so the index of any other block does not
    // shift.
    EXPECT_TRUE(state->blocks(AsgBlockKind::Buffer)[0].isEmpty);
    auto again = classic();  // fills the emptied slots again
    // Still two, because the new context reuses the first emptied slot instead of adding a third.
    EXPECT_EQ(state->blocks(AsgBlockKind::Buffer).size(), 2u);
    EXPECT_FALSE(state->blocks(AsgBlockKind::Buffer)[0].isEmpty);
}

TEST_F(AsgTest, VersionPingLowersTheVersionAndCreatesOneConsumer) {
    auto context = classic();
    // The version starts at 1, so 5 is lowered to 1, and the 0 of the next ping lowers it again.
    // Only the first of the two pings finds no consumer and creates one.
    EXPECT_EQ(ping(*context, AsgPingSetVersion, 5).size, 1u);
    EXPECT_EQ(ping(*context, AsgPingSetVersion, 0).size, 0u);
    EXPECT_EQ(context->version(), 0u);
    EXPECT_EQ(consumers.created.load(), 1);  // a second consumer would share the rings

    // Code 7 lies past the last known code, 4, so handlePing returns before it touches any of the
    // three fields.
    AddressSpaceDevicePingInfo other{1, 2, 7};
    context->handlePing(&other);
    EXPECT_EQ(other.phys_addr, 1u);
    EXPECT_EQ(other.size, 2u);
    EXPECT_EQ(other.metadata, 7u);
}

TEST_F(AsgTest, RestorePingResetsTheRingConfig) {
    auto context = classic();
    asg_ring_config* config = context->hostContext().ring_config;
    // Plays the guest, which can write the shared config directly. The ping must bring back the
    // values kept at construction.
    config->transfer_mode = 3;
    config->host_consumed_pos = 999;
    EXPECT_EQ(ping(*context, AsgPingRestoreConfig).metadata, 0u);
    EXPECT_EQ(config->transfer_mode, 1u);
    EXPECT_EQ(config->host_consumed_pos, 0u);
}

// The consumer polls seven times, then sleeps on the channel until a notify; a fifth notify
// while four wait is dropped; destruction wakes the sleeping consumer with exit.
TEST_F(AsgTest, ConsumerSleepsUntilNotifiedAndDestructionWakesItWithExit) {
    auto context = classic();
    // Creates the consumer handle; without one, the destructor would send no exit and call no
    // destroy hook. The fake starts no thread, so the test supplies its own below.
    ping(*context, AsgPingSetVersion, 1);
    // These calls bring the count to seven, so the first call on the thread is the eighth and goes
    // to the channel at once.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(context->waitForGuestData(), 0);
    // The channel holds four commands. The fifth notify finds it full, yet is answered 0 like the
    // others.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ping(*context, AsgPingNotifyAvailable).metadata, 0u);

    std::atomic<int> wakes{0};
    std::atomic<int> last{0};
    AddressSpaceGraphicsContext* raw = context.get();  // the unique_ptr is emptied first on reset
    const uint32_t* hostState = raw->hostContext().host_state;
    // Each wake-up resets the count, so the thread sees seven zeros between two wake-ups and has
    // to keep calling on 0.
    std::thread consumer([&] {
        for (;;) {
            const int r = raw->waitForGuestData();
            if (r == 1) {
                // Checked before the increment: the main thread starts destruction only after the
                // fourth one, so the exit state cannot overwrite the value too early.
                EXPECT_EQ(*hostState, 1u);
                ++wakes;
            } else if (r != 0) {
                EXPECT_EQ(*hostState, 2u);
                last = r;
                return;
            }
        }
    });
    // By the time the hook runs, the destructor has set the exit word and sent the exit command,
    // so the join ends. The rings are freed only after it.
    consumers.onDestroy = [&] { consumer.join(); };
    while (wakes.load() < 4) std::this_thread::yield();
    context.reset();
    // Still four, since the dropped notify never arrives and exit returns -1, which is not counted
    // as a wake-up.
    EXPECT_EQ(wakes.load(), 4);
    EXPECT_EQ(last.load(), -1);
    EXPECT_EQ(consumers.destroyed.load(), 1);
}

TEST_F(AsgTest, VirtioContextUsesExternalMemoryWithoutRegisteringIt) {
    // The smallest size that is accepted, 12288 + 1048576 = 1060864 bytes. It is declared outside
    // the inner scope so that it outlives the context using it.
    std::vector<char> blob(12288 + kBuffer);
    AddressSpaceCreateInfo info;
    info.type = 10;
    info.externalAddr = blob.data();
    info.externalAddrSize = blob.size();
    info.createRenderThread = true;
    const char name[] = "ctx-7";
    info.contextName = name;
    // Counts the five characters without the terminator, because the name is built from pointer
    // and length.
    info.contextNameSize = 5;
    {
        AddressSpaceGraphicsContext context(info);
        ASSERT_TRUE(context.hasMemory());
        EXPECT_EQ(consumers.created.load(), 1);  // started at once
        EXPECT_EQ(reinterpret_cast<char*>(context.hostContext().to_host), blob.data());
        EXPECT_EQ(reinterpret_cast<char*>(context.hostContext().buffer), blob.data() + 12288);
        EXPECT_TRUE(state->blocks(AsgBlockKind::Combined)[0].external);
        // The caller's memory is used as it is, so the monitor must not see a registration for it,
        // neither now nor after the context is gone.
        EXPECT_EQ(monitor.hostMemoryCount(), 0u);
        EXPECT_EQ(context.deviceType(), AddressSpaceDeviceType::Graphics);
    }
    EXPECT_EQ(consumers.destroyed.load(), 1);
    EXPECT_EQ(monitor.hostMemoryCount(), 0u);
}

TEST_F(AsgTest, VirtioContextWithoutMemoryRegistersItsBlock) {
    AddressSpaceCreateInfo info;
    info.type = 10;
    {
        AddressSpaceGraphicsContext context(info);
        const auto answer = ping(context, AsgPingSetVersion, 1);
        // A virtio context answers the version ping with the host-memory id of its combined block,
        // which overwrites the code sent in the same field.
        EXPECT_NE(answer.metadata, 0u);
        EXPECT_TRUE(monitor.hostMemoryRegistered(answer.metadata));
    }
    EXPECT_EQ(monitor.hostMemoryCount(), 0u);
}

// Failures of memory or of the monitor make every ping of the context answer all ones.
TEST_F(AsgTest, CreationFailuresFailThePings) {
    struct Case {
        const char* name;
        // Points at the monitor's switch for this failure; null when the case fails without one.
        std::atomic<bool>* refusal;
        uint32_t type;
        uint64_t externalSize;
        bool addressTaken;  // the block's guest address is already mapped
    };
    // Serves two cases: as external memory too small for the 12288 bytes of rings alone, and as
    // the mapping that already occupies the region's first address.
    std::vector<char> smallBlob(4096);
    const Case cases[] = {
        {"region refused", &monitor.refuseRegion, 0, 0, false},
        {"mapping refused", nullptr, 0, 0, true},
        {"host memory refused", &monitor.refuseHostMemory, 10, 0, false},
        {"external memory too small", nullptr, 10, smallBlob.size(), false},
    };
    const address_space_device_control_ops* ops = addressSpaceDeviceOps();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal) *c.refusal = true;
        if (c.addressTaken) {
            // Takes the address where the context's first block would be mapped. The result 1
            // confirms that the obstacle is in place before the context is built.
            ASSERT_EQ(ops->addressSpaceMapMemory(FakeAddressSpaceMonitor::kRegionStart,
                                                 smallBlob.data(), smallBlob.size()),
                      1);
        }
        AddressSpaceCreateInfo info;
        info.type = c.type;
        if (c.externalSize) {
            info.externalAddr = smallBlob.data();
            info.externalAddrSize = c.externalSize;
        }
        AddressSpaceGraphicsContext context(info);
        EXPECT_FALSE(context.hasMemory());
        for (uint64_t code : {0, 1, 2, 3, 4}) {
            // The size of 1 matters only to code 2, as the version asked for. With no memory, that
            // ping fails before it gets to create a consumer.
            EXPECT_EQ(ping(context, code, 1).metadata, kAddressSpacePingFailed) << code;
        }
        EXPECT_EQ(consumers.created.load(), 0);
        EXPECT_EQ(monitor.regionPieceCount(), 0u);
        // Whatever was obtained before the failure must have been returned, so only the mapping
        // placed by the test itself may remain.
        EXPECT_EQ(monitor.mappingCount(), c.addressTaken ? 1u : 0u);
        // A guest can leave a context in this state, so a snapshot keeps it as it is: it
        // loads, and still has no memory to answer with.
        {
            MemStream saved;
            state->save(&saved);
            context.save(&saved);
            ASSERT_TRUE(state->load(&saved));
            AddressSpaceCreateInfo restoreInfo;
            restoreInfo.type = c.type;
            restoreInfo.fromSnapshot = true;
            AddressSpaceGraphicsContext restored(restoreInfo);
            // All three saved allocations are empty, which load accepts as a context that never
            // had memory, so it succeeds without setting up any rings.
            EXPECT_TRUE(restored.load(&saved));
            // Nothing left over means that load read exactly as many bytes as save wrote, on this
            // path too.
            EXPECT_EQ(saved.unreadBytes(), 0);
            EXPECT_FALSE(restored.hasMemory());
            for (uint64_t code : {0, 1, 2, 3, 4}) {
                EXPECT_EQ(ping(restored, code, 1).metadata, kAddressSpacePingFailed) << code;
            }
            EXPECT_EQ(consumers.created.load(), 0);
        }
        // The monitor is shared by all cases, so the obstacle and the refusal are taken away
        // before the next one starts.
        if (c.addressTaken) {
            ops->addressSpaceUnmapMemory(FakeAddressSpaceMonitor::kRegionStart, nullptr,
                                         smallBlob.size());
        }
        if (c.refusal) *c.refusal = false;
    }
}

TEST_F(AsgTest, SnapshotRoundTripKeepsOffsetsContentsAndTheConsumer) {
    for (uint32_t type : {0u, 10u}) {
        SCOPED_TRACE(type);
        AddressSpaceCreateInfo info;
        info.type = type;
        auto context = std::make_unique<AddressSpaceGraphicsContext>(info);
        // Creates the consumer, so that the saved record includes a consumer part for load to hand
        // on.
        ping(*context, AsgPingSetVersion, 1);
        const auto ring = ping(*context, AsgPingGetRing);
        std::memset(context->hostContext().buffer, 0x5a, 1000);
        MemStream saved;
        state->save(&saved);
        context->save(&saved);
        context.reset();
        // With the context and all blocks gone, the pattern checked below can come only from the
        // stream.
        asgClearAll();

        ASSERT_TRUE(state->load(&saved));
        AddressSpaceCreateInfo restoreInfo;
        restoreInfo.type = type;
        restoreInfo.fromSnapshot = true;
        AddressSpaceGraphicsContext restored(restoreInfo);
        ASSERT_TRUE(restored.load(&saved));
        EXPECT_EQ(ping(restored, AsgPingGetRing).metadata, ring.metadata);
        // The counter runs on across both rounds, so it stands at 1 after the classic one and at 2
        // after the virtio one.
        EXPECT_EQ(consumers.loadedMarkers.load(), type == 0 ? 1 : 2);
        const asg_context& host = restored.hostContext();
        // Index 999 is the last of the 1000 patterned bytes.
        EXPECT_EQ(host.buffer[999], 0x5a);
        if (type == 10) {
            const AsgBlock& block = state->blocks(AsgBlockKind::Combined)[0];
            // After a load the virtio layout must be as at creation: rings at the start of the
            // block, buffer 12288 bytes behind it.
            EXPECT_EQ(reinterpret_cast<char*>(host.to_host), block.buffer);
            EXPECT_EQ(reinterpret_cast<char*>(host.buffer), block.buffer + 12288);
        }
    }
}

TEST_F(AsgTest, LoadRefusesAnAllocationOutsideItsBlock) {
    auto context = classic();
    MemStream saved;
    state->save(&saved);
    // A context record whose ring allocation points past its block.
    saved.writeBe32(0);
    saved.writeBe32(1);
    saved.writeBe32(0);
    saved.writeBe32(0);
    AsgAllocation bogus;
    bogus.blockIndex = 0;
    // Starts 4096 bytes before the end of the block but claims 12288, so the last 8192 bytes lie
    // outside it.
    bogus.offsetIntoPhys = state->blocks(AsgBlockKind::Ring)[0].offsetIntoPhys + kBlock - 4096;
    bogus.size = 12288;
    asgSaveAllocation(&saved, bogus);
    for (int i = 0; i < 2; ++i) asgSaveAllocation(&saved, AsgAllocation());
    asgSaveRingConfig(&saved, asg_ring_config{});
    saved.writeBe32(0);
    // The original goes before the state is cleared and loaded again, so its tear-down cannot
    // touch the loaded blocks.
    context.reset();
    asgClearAll();
    ASSERT_TRUE(state->load(&saved));
    AddressSpaceCreateInfo info;
    info.fromSnapshot = true;
    AddressSpaceGraphicsContext restored(info);
    EXPECT_FALSE(restored.load(&saved));
    EXPECT_EQ(ping(restored, AsgPingGetRing).metadata, kAddressSpacePingFailed);
}

// Writers of the saved block form, for hand-made hostile snapshots.
struct BlockRecord {
    // The defaults describe a classic block stored in full with nothing allocated, so a test sets
    // only the fields its case is about.
    bool virtio = false;
    bool dedicated = false;
    uint64_t size = 0;             // dedicated size
    uint64_t regionOffset = 0;
    uint64_t subAllocSize = kBlock;  // the size its one free record covers
    // When this is larger than contentBytes, the stream ends, or the next record begins, before
    // the promised contents are complete.
    uint64_t storedBytes = kBlock;   // the byte count written
    uint64_t contentBytes = kBlock;  // the bytes that really follow
    uint64_t hostMemoryId = 77;
    uint64_t allocatedBytes = 0;     // a first record of that many bytes is allocated
};

// Writes one block in the field order that the state's load expects. With 12288 bytes allocated,
// the records are offset 0 with size 12288, then offset 12288 with the remaining size, so together
// they cover the block without a gap.
void writeBlock(MemStream& out, const BlockRecord& b) {
    out.writeBe32(1);
    out.writeBe64(b.regionOffset);
    out.writeBe32(b.virtio ? 1 : 0);
    out.writeBe64(b.size);
    out.writeBe32(b.dedicated ? 1 : 0);
    out.writeBe64(b.hostMemoryId);
    // One free record over the whole region, or an allocated one and a free one after it.
    constexpr uint64_t kFree = uint64_t(1) << 63;
    out.writeBe32(b.allocatedBytes ? 2 : 1);
    out.writeBe32(32);
    out.writeBe64(b.subAllocSize);
    if (b.allocatedBytes) {
        out.writeBe64(0);
        out.writeBe64(b.allocatedBytes);
    }
    out.writeBe64(b.allocatedBytes);
    // The top bit of the size word marks the piece as free; the bits below it hold the size.
    out.writeBe64((b.subAllocSize - b.allocatedBytes) | kFree);
    out.writeBe64(4096);
    out.writeBe64(b.subAllocSize);
    out.writeBe32(b.allocatedBytes ? 1 : 0);
    out.writeBe64(b.storedBytes);
    // A recognisable fill, which another test looks for in the loaded block.
    const std::vector<char> contents(b.contentBytes, 0x3c);
    out.write(contents.data(), contents.size());
}

// Hostile global-state snapshots: every one fails the load with an error line, costs memory in
// proportion to the bytes it holds rather than to what it claims, and leaves a state in which new
// contexts work.
TEST_F(AsgTest, HostileGlobalStateSnapshotsFailWithoutTheirClaimedMemory) {
    constexpr uint64_t k4GiB = uint64_t(1) << 32;
    struct Case {
        const char* name;
        // The slot counts of the ring, buffer and combined lists, in the order in which they are
        // written.
        uint64_t counts[3];
        std::vector<BlockRecord> blocks;
        std::vector<uint8_t> tail;  // bytes after the blocks
        // When false, the tail alone forms the stream, which allows a snapshot that ends inside
        // the counts themselves.
        bool writeCounts = true;
    };
    // Claims 4 GiB but carries no contents. Sixty-four of them claim 256 GiB in a stream of a few
    // kilobytes.
    const BlockRecord huge{true, true, k4GiB, 0, k4GiB, 0, 0};
    BlockRecord hugeCut = huge;
    hugeCut.storedBytes = k4GiB;
    hugeCut.contentBytes = 4096;
    BlockRecord classicCut;
    classicCut.contentBytes = 1000;
    BlockRecord mixed = huge;
    mixed.dedicated = false;
    BlockRecord unaligned = huge;
    // One byte more than three pages of 4096. All three sizes agree, so only the alignment is at
    // odds.
    unaligned.size = unaligned.subAllocSize = unaligned.storedBytes = 12289;
    BlockRecord badRecords;
    badRecords.subAllocSize = kBlock * 2;
    // Consistent in itself at 16384 bytes. The two cases built on it differ just in the id: zero
    // in one, the default 77 used twice in the other.
    const BlockRecord small{true, true, 16384, 0, 16384, 16384, 16384};
    BlockRecord noId = small;
    noId.hostMemoryId = 0;
    const Case cases[] = {
        {"64 dedicated 4 GiB blocks without contents", {0, 0, 64},
         std::vector<BlockRecord>(64, huge), {}},
        {"a 4 GiB block whose contents stop at 4 KiB", {0, 0, 1}, {hugeCut}, {}},
        {"a classic block cut short", {1, 0, 0}, {classicCut}, {}},
        {"4096 slots per list and no records", {4096, 4096, 4096}, {}, {}},
        {"counts past the cap", {1u << 20, 0, 0}, {}, {0, 0, 0, 0}},
        {"counts cut short", {}, {}, {0, 0, 0, 0, 0, 0, 0, 1}, false},
        {"virtio memory that is not dedicated", {0, 0, 1}, {mixed}, {}},
        {"a dedicated size off the page", {0, 0, 1}, {unaligned}, {}},
        {"a sub-allocator over another size", {1, 0, 0}, {badRecords}, {}},
        {"a dedicated block without a host-memory id", {0, 0, 1}, {noId}, {}},
        {"two dedicated blocks under one host-memory id", {0, 0, 2}, {small, small}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStream saved;
        if (c.writeCounts) {
            for (uint64_t count : c.counts) saved.writeBe64(count);
        }
        for (const BlockRecord& b : c.blocks) writeBlock(saved, b);
        saved.write(c.tail.data(), c.tail.size());
        // Taken before the load, which consumes the stream.
        const uint64_t arrived = static_cast<uint64_t>(saved.unreadBytes());
        const uint64_t peakBefore = vmPeakBytes();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(state->load(&saved));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Address-space graphics load"), std::string::npos) << log;
        // A peak does not fall again, so its growth also counts memory that was freed before load
        // returned. The allowance is 64 MiB plus four times the bytes that arrived.
        EXPECT_LT(vmPeakBytes() - peakBefore, (64u << 20) + 4 * arrived);
        for (AsgBlockKind kind : {AsgBlockKind::Ring, AsgBlockKind::Buffer,
                                  AsgBlockKind::Combined}) {
            // Also holds when an earlier block was in order, as with the first of the two sharing
            // an id: a failed load keeps none of them.
            EXPECT_TRUE(state->blocks(kind).empty());
        }
        EXPECT_EQ(monitor.hostMemoryCount(), 0u);
        EXPECT_EQ(monitor.regionPieceCount(), 0u);
        // Contexts made after the failed load work.
        auto context = classic();
        ASSERT_TRUE(context->hasMemory());
        EXPECT_EQ(ping(*context, AsgPingGetRing).size, 12288u);
    }
}

// A classic context record without a consumer, its rings and transfer buffer at the given
// offsets of the shared region.
void writeClassicContext(MemStream& out, uint64_t ringOffset, uint64_t bufferOffset) {
    out.writeBe32(0);  // classic, version 1, not exiting, no unavailable reads
    out.writeBe32(1);
    out.writeBe32(0);
    out.writeBe32(0);
    AsgAllocation rings, transfer;
    rings.offsetIntoPhys = ringOffset;
    rings.size = 12288;
    transfer.offsetIntoPhys = bufferOffset;
    transfer.size = kBuffer;
    asgSaveAllocation(&out, rings);
    asgSaveAllocation(&out, transfer);
    asgSaveAllocation(&out, AsgAllocation());
    asgSaveRingConfig(&out, asg_ring_config{});
    out.writeBe32(0);
}

// A classic block may store fewer bytes than it holds: they come back at its start, the rest is
// zeros, and a context whose rings lie in such blocks loads and answers its pings.
TEST_F(AsgTest, ClassicBlocksStoringPartOfTheirContentsLoadWithTheRestZeroed) {
    BlockRecord ring;
    ring.storedBytes = ring.contentBytes = 100;
    ring.allocatedBytes = 12288;
    BlockRecord buffer;
    // Places the buffer block right behind the ring block in the region, which is why the context
    // record below gives kBlock as its buffer offset.
    buffer.regionOffset = kBlock;
    buffer.storedBytes = buffer.contentBytes = 0;
    buffer.allocatedBytes = kBuffer;
    MemStream saved;
    for (uint64_t count : {1, 1, 0}) saved.writeBe64(count);
    writeBlock(saved, ring);
    writeBlock(saved, buffer);
    writeClassicContext(saved, 0, kBlock);

    ASSERT_TRUE(state->load(&saved));
    // Contents are compared before the context loads, because that load writes ring headers and
    // config into the ring piece.
    const char* ringBlock = state->blocks(AsgBlockKind::Ring).at(0).buffer;
    const char* bufferBlock = state->blocks(AsgBlockKind::Buffer).at(0).buffer;
    const std::vector<char> stored(100, 0x3c);
    EXPECT_EQ(std::memcmp(ringBlock, stored.data(), stored.size()), 0);
    // Sampled pieces: the first page after the stored bytes and the block's last bytes.
    for (const char* zeros : {ringBlock + 100, ringBlock + kBlock - 4000, bufferBlock,
                              bufferBlock + kBlock - 4000}) {
        // From byte 100, a run of 3996 bytes reaches 4096, the rest of the first page.
        EXPECT_EQ(std::count(zeros, zeros + 3996, 0), 3996);
    }
    AddressSpaceCreateInfo info;
    info.fromSnapshot = true;
    AddressSpaceGraphicsContext restored(info);
    ASSERT_TRUE(restored.load(&saved));
    EXPECT_EQ(ping(restored, AsgPingGetRing).size, 12288u);
    EXPECT_EQ(reinterpret_cast<const char*>(restored.hostContext().buffer), bufferBlock);
}

// Each allocated piece of a block belongs to one loaded context: a snapshot that hands a piece
// to a second context, or a free piece to any, fails that context's load, so no tear-down frees
// memory another context still writes to. A failed load gives its pieces back.
TEST_F(AsgTest, LoadedContextsOwnTheirPiecesAlone) {
    BlockRecord ring;
    ring.allocatedBytes = 12288;
    BlockRecord buffer;
    buffer.regionOffset = kBlock;
    buffer.allocatedBytes = kBuffer;
    MemStream saved;
    for (uint64_t count : {1, 1, 0}) saved.writeBe64(count);
    writeBlock(saved, ring);
    writeBlock(saved, buffer);
    ASSERT_TRUE(state->load(&saved));

    // The first record claims the rings and then fails on the buffer. The second can succeed only
    // if that claim was dropped, and the third fails because the second now holds both pieces.
    const std::pair<uint64_t, uint64_t> records[] = {
        {0, kBlock + kBuffer},  // the rings, then a free buffer piece
        {0, kBlock},            // the owner
        {0, kBlock},            // the owner's pieces again
        {12288, kBlock},        // a free ring piece
    };
    AddressSpaceCreateInfo info;
    info.fromSnapshot = true;
    std::vector<std::unique_ptr<AddressSpaceGraphicsContext>> contexts;
    std::vector<bool> loaded;
    for (const auto& [ringOffset, bufferOffset] : records) {
        MemStream record;
        writeClassicContext(record, ringOffset, bufferOffset);
        // Failed contexts are kept as well, so that their destructors run at the end and show that
        // they free nothing.
        contexts.push_back(std::make_unique<AddressSpaceGraphicsContext>(info));
        loaded.push_back(contexts.back()->load(&record));
    }
    EXPECT_EQ(loaded, (std::vector<bool>{false, true, false, false}));
    for (size_t i : {0, 2, 3}) EXPECT_FALSE(contexts[i]->hasMemory());
    EXPECT_EQ(ping(*contexts[1], AsgPingGetRing).size, 12288u);
    // The owner's tear-down frees its pieces and with them the blocks; the others held nothing.
    contexts[1].reset();
    // One owner was the only user of both blocks, so a block still in use here would mean that a
    // failed load had left a claim behind.
    EXPECT_TRUE(state->blocks(AsgBlockKind::Ring).at(0).isEmpty);
    EXPECT_TRUE(state->blocks(AsgBlockKind::Buffer).at(0).isEmpty);
    contexts.clear();
}

// Hostile context records fail the context's load; a context loaded from the same snapshot
// keeps working.
TEST_F(AsgTest, HostileContextRecordsFailOnlyTheirOwnLoad) {
    auto good = classic();
    const auto ring = ping(*good, AsgPingGetRing);
    MemStream saved;
    state->save(&saved);
    good->save(&saved);
    good.reset();
    asgClearAll();
    ASSERT_TRUE(state->load(&saved));
    AddressSpaceCreateInfo restoreInfo;
    restoreInfo.fromSnapshot = true;
    AddressSpaceGraphicsContext restored(restoreInfo);
    ASSERT_TRUE(restored.load(&saved));

    const AsgBlock& ringBlock = state->blocks(AsgBlockKind::Ring)[0];
    AsgAllocation ringAlloc;
    // Rebuilds by hand the offset the first context received, at the top of the block, so that
    // each case can alter one thing in an otherwise plausible record.
    ringAlloc.offsetIntoPhys = ringBlock.offsetIntoPhys + kBlock - 12288;
    ringAlloc.size = 12288;
    AsgAllocation bufferAlloc;
    bufferAlloc.offsetIntoPhys = state->blocks(AsgBlockKind::Buffer)[0].offsetIntoPhys +
                                 kBlock - kBuffer;
    bufferAlloc.size = kBuffer;
    struct Case {
        const char* name;
        AsgAllocation ring;
        size_t cutAt;  // bytes of the record kept; 0 keeps it whole
    };
    AsgAllocation offPage = ringAlloc;
    // Still close to a real piece, but four bytes off the page boundary.
    offPage.offsetIntoPhys += 4;
    AsgAllocation farIndex = ringAlloc;
    farIndex.blockIndex = 1u << 30;
    const Case cases[] = {
        {"record cut in its header", ringAlloc, 6},
        {"record cut in an allocation", ringAlloc, 16 + 20},
        {"record cut in the ring config", ringAlloc, 16 + 3 * 28 + 10},
        {"ring allocation off its page", offPage, 0},
        {"ring allocation in a block that does not exist", farIndex, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStream record;
        record.writeBe32(0);
        record.writeBe32(1);
        record.writeBe32(0);
        record.writeBe32(0);
        asgSaveAllocation(&record, c.ring);
        asgSaveAllocation(&record, bufferAlloc);
        asgSaveAllocation(&record, AsgAllocation());
        asgSaveRingConfig(&record, asg_ring_config{});
        record.writeBe32(0);
        MemStream input;
        // The length is read before the bytes are, since reading empties the stream. The header
        // takes 16 bytes and each allocation 28, so the config starts at 100 and a cut at 110
        // falls inside it.
        const size_t whole = static_cast<size_t>(record.unreadBytes());
        const size_t keep = c.cutAt ? c.cutAt : whole;
        std::vector<char> bytes(whole);
        record.read(bytes.data(), bytes.size());
        input.write(bytes.data(), keep);
        // Built and destroyed once per case, so each round also runs the tear-down of a failed
        // load beside the context that owns the real pieces.
        AddressSpaceGraphicsContext hostile(restoreInfo);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(hostile.load(&input));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Address-space graphics load"), std::string::npos) << log;
        EXPECT_EQ(ping(hostile, AsgPingGetRing).metadata, kAddressSpacePingFailed);
    }
    // The context loaded before them still answers, and its rings are intact.
    EXPECT_EQ(ping(restored, AsgPingGetRing).metadata, ring.metadata);
    EXPECT_EQ(restored.hostContext().to_host->host_version, 1u);
}

}  // namespace
