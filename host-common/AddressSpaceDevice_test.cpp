/*
 * Drives the address-space device through its control table against a fake monitor that supplies
 * guest memory, pieces of the shared region and an unmap log. The fixture's ping helper sends a
 * record and hands back the same record with the answer in it. The first ping of a handle picks
 * the context's type and later ones are requests to that context, so a test makes a context before
 * it asks for work. The device is process-wide, so the fixture resets it after each test. Snapshot
 * tests turn state into bytes and load them back, whole or damaged, then check the device and the
 * fake.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/MemStream.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/AddressSpaceGraphicsContext.h"
#include "host-common/AddressSpaceHostMediaContext.h"
#include "host-common/AddressSpaceHostMemoryAllocatorContext.h"
#include "host-common/AddressSpaceSettings.h"
#include "host-common/AddressSpaceSharedSlotsContext.h"
#include "host-common/AsgGlobalState.h"
#include "tests/support/FakeAddressSpaceMonitor.h"

namespace {

using namespace tavoro::emulation;
using nimbrel::testing::FakeAddressSpaceMonitor;
using tavoro::base::MemStream;
using SharedSlots = AddressSpaceSharedSlotsHostMemoryAllocatorContext;

constexpr uint64_t kFailed = kAddressSpacePingFailed;
constexpr uint64_t kMiB = 1 << 20;
// Slot allocations answer with offsets from this guest address, while lookups and releases take
// full addresses, so the tests add it where they pass from one to the other.
constexpr uint64_t kRegion = FakeAddressSpaceMonitor::kRegionStart;

// Reading consumes the stream, so the bytes must be kept by the caller; a second drain of the same
// stream finds nothing left.
std::vector<char> drain(MemStream& stream) {
    std::vector<char> bytes(stream.unreadBytes());
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

// Overwrites four bytes in place, highest byte first, to match writeBe32. For 0x04000000 the
// shifts 24, 16, 8 and 0 give the bytes 4, 0, 0, 0. The caller must see to it that at + 4 does not
// pass the end.
void be32At(std::vector<char>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// A device snapshot with no shared blocks, no graphics blocks and entries without contexts.
std::vector<char> entriesSnapshot(uint32_t nextHandle, const std::vector<uint32_t>& handles) {
    // The header takes 36 bytes: 4 for the shared-block count, 24 for the graphics blocks, 4 for
    // the next handle and 4 for the entry count. With no handles the count is therefore the last
    // four bytes, which the corrupt-snapshot test relies on when it patches it.
    MemStream out;
    out.writeBe32(0);
    for (int i = 0; i < 3; ++i) out.writeBe64(0);
    out.writeBe32(nextHandle);
    out.writeBe32(static_cast<uint32_t>(handles.size()));
    // An entry without a context takes 13 bytes: the handle, eight zero bytes and a has-context
    // byte of 0, after which the next entry follows directly.
    for (uint32_t handle : handles) {
        out.writeBe32(handle);
        out.writeBe64(0);
        out.writeByte(0);
    }
    return drain(out);
}

// Takes its bytes by value because the stream consumes them; a caller can so load the same
// snapshot again or go on to patch its own copy.
int loadDevice(std::vector<char> bytes) {
    MemStream in(std::move(bytes));
    return AddressSpaceDeviceRegistry::get().load(&in);
}

std::vector<char> saveDevice() {
    MemStream out;
    EXPECT_EQ(AddressSpaceDeviceRegistry::get().save(&out), 0);
    return drain(out);
}

// Surrounds each test with a fake monitor, stub consumer hooks and a copy of the settings. The
// monitor is a member, so it exists before SetUp and outlives TearDown, and the unmaps done by the
// final reset still reach it.
class AddressSpaceDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavoro::emulation::asg::AsgConsumerHooks hooks;
        hooks.create = [](asg_context, tavoro::base::Stream*, asg::ConsumerCallbacks,
                          uint32_t, uint32_t,
                          std::optional<std::string>) -> asg::ConsumerHandle {
            // The address of a static int gives a handle that is not null and stays valid for the
            // whole run. The stubs never look behind it, so graphics contexts can be made without
            // a renderer.
            static int consumer;
            return &consumer;
        };
        hooks.destroy = [](asg::ConsumerHandle) {};
        hooks.save = [](asg::ConsumerHandle, tavoro::base::Stream*) {};
        asg::asgInstallConsumerHooks(hooks);
        // A copy, not a reference: tests lower the limits in the shared settings, and TearDown
        // puts these values back so that the next test starts from the same limits.
        settings = getAddressSpaceSettings();
    }
    void TearDown() override {
        // The reset comes first so that contexts are destroyed while the hooks they were created
        // with are still installed. Clearing the hooks before it would leave live consumers with
        // nothing to destroy them.
        ops->addressSpaceReset();
        asg::asgInstallConsumerHooks({});
        getAddressSpaceSettings() = settings;
    }

    // A new handle whose first ping creates a context of `type`.
    uint32_t contextOf(uint32_t type, uint64_t physAddr = 0) {
        const uint32_t handle = ops->addressSpaceNewHandle();
        // The metadata of a first ping is read as the device type, and 0 is the answer on success.
        // The physical address matters to the media type, which maps its region there.
        EXPECT_EQ(ping(handle, type, 0, physAddr).metadata, 0u);
        return handle;
    }
    AddressSpaceDevicePingInfo ping(uint32_t handle, uint64_t metadata, uint64_t size = 0,
                                    uint64_t physAddr = 0) {
        // The record carries both request and answer: the device overwrites metadata, and a slot
        // allocation also changes the address and the size. Returning the record lets a test read
        // whichever of these it needs.
        AddressSpaceDevicePingInfo info{physAddr, size, metadata};
        ops->addressSpacePingWithHostInfo(handle, &info);
        return info;
    }

    FakeAddressSpaceMonitor monitor;
    const address_space_device_control_ops* ops = addressSpaceDeviceOps();
    AddressSpaceSettings settings;
};

// Loading a prepared snapshot sets the next handle and the live ones directly, which is how the
// wrap at 0xffffffff is reached without making four billion handles.
TEST_F(AddressSpaceDeviceTest, HandlesStartAtOneAndSkipHandlesInUse) {
    struct Case {
        uint32_t next;
        std::vector<uint32_t> live;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {1, {}, {1, 2, 3}},
        {0xffffffffu, {}, {0xffffffffu, 1, 2}},          // the wrap never hands out 0
        {0xffffffffu, {1, 2, 4}, {0xffffffffu, 3, 5}},   // live handles are skipped
    };
    for (const Case& c : cases) {
        // In the third case 0xffffffff is free and goes out first. The counter then wraps past 0
        // to 1, finds 1 and 2 live and gives 3; next, 4 is live, so it gives 5.
        ASSERT_EQ(loadDevice(entriesSnapshot(c.next, c.live)), 0);
        for (uint32_t want : c.expected) EXPECT_EQ(ops->addressSpaceNewHandle(), want);
    }
    // A lookup creates no entry, so the handle is not skipped; releasing it does nothing.
    ASSERT_EQ(loadDevice(entriesSnapshot(7, {})), 0);
    EXPECT_EQ(ops->addressSpaceContextFor(7), nullptr);
    ops->addressSpaceReleaseHandle(7);
    EXPECT_EQ(ops->addressSpaceNewHandle(), 7u);
}

TEST_F(AddressSpaceDeviceTest, FirstPingPicksTheTypeAndLaterPingsReachTheContext) {
    const uint32_t handle = ops->addressSpaceNewHandle();
    // No context type has the number 7, so the ping fails and the handle stays without a context.
    // The next ping is thus still a first ping and may choose a type again.
    EXPECT_EQ(ping(handle, 7).metadata, kFailed);
    EXPECT_EQ(ops->addressSpaceContextFor(handle), nullptr);
    EXPECT_EQ(ping(handle, 5).metadata, 0u);
    AddressSpaceDeviceContext* context = ops->addressSpaceContextFor(handle);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->deviceType(), AddressSpaceDeviceType::HostMemoryAllocator);
    EXPECT_EQ(ping(handle, 3).metadata, kFailed);  // now a request of the context

    // Entry 3 reads the record from guest memory; without ping info it is ignored.
    const uint32_t other = ops->addressSpaceNewHandle();
    ops->addressSpacePing(other);
    EXPECT_EQ(ops->addressSpaceContextFor(other), nullptr);
    // The returned pointer and guest address 0x5000 name the same bytes, so what the test writes
    // here is what the device reads, and the device's answer shows up in the record without a
    // copy.
    auto* record = static_cast<AddressSpaceDevicePingInfo*>(monitor.addGuestRam(0x5000, 4096));
    *record = {0, 0, 6};
    ops->addressSpaceSetPingInfo(other, 0x5000);
    ops->addressSpacePing(other);
    EXPECT_EQ(record->metadata, 0u);
    ASSERT_NE(ops->addressSpaceContextFor(other), nullptr);
    EXPECT_EQ(ops->addressSpaceContextFor(other)->deviceType(),
              AddressSpaceDeviceType::SharedSlotsHostMemoryAllocator);
    *record = {0, 0, 3};
    ops->addressSpacePing(other);
    EXPECT_EQ(record->metadata, 0u);  // the shared-slot probe

    // A record off its alignment, or running past the end of guest memory, is never used.
    char* ram = reinterpret_cast<char*>(record);
    // Offset 2 breaks the alignment of the 64-bit fields. Offset 4080 leaves 16 bytes of guest
    // memory, while address, size and metadata together need 24.
    for (uint64_t at : {uint64_t(2), uint64_t(4096 - 16)}) {
        SCOPED_TRACE(at);
        const uint32_t handle = ops->addressSpaceNewHandle();
        // Zeros make the misaligned record ask for type 0, which the factory knows. Were the
        // record used after all, a context would appear and the check below would fail; leftover
        // bytes could name an unknown type and hide that.
        std::memset(ram + 2, 0, 24);
        // The refusal may be logged, so the output is caught and dropped to keep it out of the
        // test's own log.
        testing::internal::CaptureStderr();
        ops->addressSpaceSetPingInfo(handle, 0x5000 + at);
        testing::internal::GetCapturedStderr();
        ops->addressSpacePing(handle);
        EXPECT_EQ(ops->addressSpaceContextFor(handle), nullptr);
    }
}

TEST_F(AddressSpaceDeviceTest, CreationFromInfoNeverReplacesALiveContext) {
    AddressSpaceCreateInfo create;
    create.handle = ops->addressSpaceNewHandle();
    create.type = 5;
    ops->addressSpaceNewContextFromInfo(&create);
    AddressSpaceDeviceContext* first = ops->addressSpaceContextFor(create.handle);
    ASSERT_NE(first, nullptr);
    // This allocation is a second witness beside the pointer comparison: destroying the context
    // would unmap its memory, so a mapping that is still there shows that the context was never
    // torn down.
    ASSERT_EQ(ping(create.handle, 1, 4096, 0x40000).metadata, 0u);

    create.type = 6;
    testing::internal::CaptureStderr();
    ops->addressSpaceNewContextFromInfo(&create);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("already has a context"),
              std::string::npos);
    EXPECT_EQ(ops->addressSpaceContextFor(create.handle), first);
    EXPECT_NE(ops->addressSpaceHostPointerFor(0x40000), nullptr);  // its memory stays mapped
}

TEST_F(AddressSpaceDeviceTest, MappingsCollideOnlyOnEqualStarts) {
    std::vector<char> host(8192), other(4096);
    // Mapping and unmapping answer 1 for success and 0 for failure, the reverse of save and load,
    // where 0 is success.
    EXPECT_EQ(ops->addressSpaceMapMemory(kMiB, host.data(), 4096), 1);
    testing::internal::CaptureStderr();
    // A second mapping with the same start is refused and the first stays as it was, as the
    // lookups below show by still answering from the first buffer.
    EXPECT_EQ(ops->addressSpaceMapMemory(kMiB, other.data(), 4096), 0);
    EXPECT_EQ(ops->addressSpaceUnmapMemory(3 * kMiB, nullptr, 4096), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("addMemoryMappingLocked: failed: hva"), std::string::npos);
    EXPECT_NE(log.find("removeMemoryMappingLocked: failed: gpa [0x300000 0x1000]"),
              std::string::npos);

    EXPECT_EQ(ops->addressSpaceHostPointerFor(kMiB), host.data());
    EXPECT_EQ(ops->addressSpaceHostPointerFor(kMiB + 2048), host.data() + 2048);
    // The end is exclusive: a mapping of 4096 bytes answers for offsets 0 to 4095, and offset 4096
    // belongs to nothing.
    EXPECT_EQ(ops->addressSpaceHostPointerFor(kMiB + 4096), nullptr);
    EXPECT_EQ(ops->addressSpaceHostPointerFor(kMiB - 1), nullptr);
    EXPECT_EQ(monitor.hostPointerFor(kMiB + 2048), host.data() + 2048);  // told the monitor

    EXPECT_EQ(ops->addressSpaceMapMemory(kMiB + 1024, other.data(), 4096), 1);  // overlapping
    // The address lies in both mappings, and the one with the nearer start below it answers. It
    // starts at 1 MiB + 1024, so 1 MiB + 2048 is 1024 bytes into the second buffer, not 2048 into
    // the first.
    EXPECT_EQ(ops->addressSpaceHostPointerFor(kMiB + 2048), other.data() + 1024);
}

TEST_F(AddressSpaceDeviceTest, FreeCallbacksRunOnceInOrder) {
    std::vector<std::pair<int, uint64_t>> calls;
    int first = 1, second = 2, third = 3;
    static std::vector<std::pair<int, uint64_t>>* sCalls;
    // A callback is a plain function pointer and cannot capture the local vector, so it reaches it
    // through a static pointer. The pointer is set on each run because a static's initialiser
    // would run just once and keep the address of a dead vector.
    sCalls = &calls;
    const address_space_free_callback_t record = [](void* context, uint64_t gpa) {
        sCalls->push_back({*static_cast<int*>(context), gpa});
    };
    ops->addressSpaceAddFreeCallback(&first, 0x1000, record);
    ops->addressSpaceAddFreeCallback(&third, 0x2000, record);
    ops->addressSpaceAddFreeCallback(&second, 0x1000, record);
    // Nothing is registered for 0x3000, so this does nothing. The first run for 0x1000 then calls
    // 1 and 2 in the order they were added, although 3 was added between them, and takes them off
    // the list, so the repeat is silent too.
    ops->addressSpaceRunFreeCallbacks(0x3000);
    ops->addressSpaceRunFreeCallbacks(0x1000);
    ops->addressSpaceRunFreeCallbacks(0x1000);
    const std::vector<std::pair<int, uint64_t>> expected = {{1, 0x1000}, {2, 0x1000}};
    EXPECT_EQ(calls, expected);
    ops->addressSpaceRunFreeCallbacks(0x2000);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(AddressSpaceDeviceTest, ResetDestroysContextsAndUnmapsInAddressOrder) {
    std::vector<char> host(4096);
    // The starts are given out of order so that a sorted unmap log proves address order, not order
    // of mapping. Sharing one host buffer is fine, since mappings collide on their guest start
    // alone.
    for (uint64_t gpa : {0x9000, 0x3000, 0x6000}) {
        ASSERT_EQ(ops->addressSpaceMapMemory(gpa, host.data(), 4096), 1);
    }
    const uint32_t handle = contextOf(5);
    ASSERT_EQ(ping(handle, 1, 4096, 0x1000).metadata, 0u);
    ops->addressSpaceReset();
    EXPECT_EQ(ops->addressSpaceContextFor(handle), nullptr);
    const std::vector<uint64_t> expected = {0x1000, 0x3000, 0x6000, 0x9000};
    EXPECT_EQ(monitor.unmapLog(), expected);  // the context's own first, on its destruction
    EXPECT_EQ(monitor.mappingCount(), 0u);
}

TEST_F(AddressSpaceDeviceTest, HostMemoryRegistrationGoesToTheMonitor) {
    std::vector<char> host(4096);
    const AddressSpaceHostMemoryEntry entry{host.data(), 4096, 1, 77, 2};
    EXPECT_EQ(ops->addressSpaceAddHostMemory(&entry), 77u);
    EXPECT_TRUE(monitor.hostMemoryRegistered(77));
    ops->addressSpaceRemoveHostMemory(77);
    EXPECT_FALSE(monitor.hostMemoryRegistered(77));
    // Compares pointers, not contents: the device hands out the very record that the monitor's
    // side installed.
    EXPECT_EQ(ops->addressSpaceHardwareFuncs(), FakeAddressSpaceMonitor::hardwareFuncs());
}

TEST_F(AddressSpaceDeviceTest, HostMemoryRequests) {
    const uint32_t handle = contextOf(5);
    // Equals 4 GiB, so an address cut down to 32 bits anywhere on the way would become 0 and the
    // lookups below would fail.
    constexpr uint64_t a = 0x100000000ull;
    struct Step {
        uint64_t code, size, gpa, answer;
    };
    const Step steps[] = {
        {1, 1, a, 0},             // one byte takes a page
        {1, 4096, a, kFailed},    // the address is taken
        {2, 0, a + 4096, kFailed},
        {3, 0, a, kFailed},
        {1, ~uint64_t(0), a + kMiB, kFailed},  // rounding would wrap
        {1, 0, a + kMiB, kFailed},
    };
    // The steps share one context and depend on their order. The first takes the page that the
    // second then collides with, and the failed ones in between must leave it mapped for the
    // lookup after the loop.
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.code << " " << s.size);
        EXPECT_EQ(ping(handle, s.code, s.size, s.gpa).metadata, s.answer);
    }
    auto* memory = static_cast<char*>(ops->addressSpaceHostPointerFor(a));
    ASSERT_NE(memory, nullptr);
    // The request was for one byte, so reading the last byte of the page checks the rounding up to
    // 4096 as well as the zeroing.
    EXPECT_EQ(memory[4095], 0);  // fresh memory is zeroed
    EXPECT_EQ(ops->addressSpaceHostPointerFor(a + 4096), nullptr);
    EXPECT_EQ(monitor.hostPointerFor(a + 100), memory + 100);
    EXPECT_EQ(ping(handle, 2, 0, a).metadata, 0u);
    EXPECT_EQ(ping(handle, 2, 0, a).metadata, kFailed);
    EXPECT_EQ(monitor.mappingCount(), 0u);

    // An unallocate whose unmap is refused reports it and keeps the allocation.
    ASSERT_EQ(ping(handle, 1, 4096, a).metadata, 0u);
    // Takes the mapping away behind the context's back, so that the context's own unmap finds
    // nothing at that address and fails.
    ASSERT_EQ(ops->addressSpaceUnmapMemory(a, nullptr, 4096), 1);
    EXPECT_EQ(ping(handle, 2, 0, a).metadata, kFailed);
}

TEST_F(AddressSpaceDeviceTest, HostMemoryLimitsHoldPerContextAndInTotal) {
    getAddressSpaceSettings().hostMemoryPerContextLimit = 3 * 4096;
    getAddressSpaceSettings().hostMemoryTotalLimit = 5 * 4096;
    const uint32_t first = contextOf(5);
    const uint32_t second = contextOf(5);
    // Both limits are inclusive. The first context goes from 2 to 3 pages, exactly its limit, and
    // the second takes 2 more for a total of 5, again exactly the limit. A refused request uses up
    // nothing, which is why 0x20000 and 0x30000 can be asked for again with a smaller size.
    EXPECT_EQ(ping(first, 1, 2 * 4096, 0x10000).metadata, 0u);
    EXPECT_EQ(ping(first, 1, 2 * 4096, 0x20000).metadata, kFailed);  // 4 pages in one context
    EXPECT_EQ(ping(first, 1, 4096, 0x20000).metadata, 0u);
    EXPECT_EQ(ping(second, 1, 3 * 4096, 0x30000).metadata, kFailed);  // 6 pages in all
    EXPECT_EQ(ping(second, 1, 2 * 4096, 0x30000).metadata, 0u);
    ops->addressSpaceReleaseHandle(first);
    EXPECT_EQ(AddressSpaceHostMemoryAllocatorContext::totalBytesHeld(), 2 * 4096u);
    // Releasing the first handle gave its 3 pages back to the total, so 2 + 1 pages fit under both
    // limits; before the release this would have been the sixth page.
    EXPECT_EQ(ping(second, 1, 4096, 0x40000).metadata, 0u);
}

TEST_F(AddressSpaceDeviceTest, HostMemorySnapshotKeepsAllocationsAndRefusesCorruptOnes) {
    MemStream saved;
    {
        // Contexts are built directly, without a handle, so save and load are tested apart from
        // the device. The block ends before the load because the destructor must unmap both
        // addresses, or the loading context would find them taken.
        AddressSpaceHostMemoryAllocatorContext context(ops);
        auto* a = static_cast<char*>(context.allocate(0x10000, 100));
        auto* b = static_cast<char*>(context.allocate(0x80000, 3 * 4096));
        ASSERT_TRUE(a && b);
        std::memcpy(a, "first", 6);
        // Offset 8191 is the last byte of the second page, so the text runs on into the third. A
        // snapshot that lost or shifted a page would break the string.
        std::memcpy(b + 8191, "second", 7);
        context.save(&saved);
    }
    ASSERT_EQ(monitor.mappingCount(), 0u);
    const std::vector<char> bytes = drain(saved);
    {
        AddressSpaceHostMemoryAllocatorContext context(ops);
        MemStream in{std::vector<char>(bytes)};
        ASSERT_TRUE(context.load(&in));
        EXPECT_STREQ(static_cast<char*>(ops->addressSpaceHostPointerFor(0x10000)), "first");
        EXPECT_STREQ(static_cast<char*>(ops->addressSpaceHostPointerFor(0x80000 + 8191)),
                     "second");
        // The 100 bytes were rounded up to one page, and with the other three that makes 4 pages.
        EXPECT_EQ(context.bytesHeld(), 4 * 4096u);
        // Four zero bytes are a count of zero allocations. Loading them into a context that holds
        // memory must first free what it had, since a load replaces and does not add.
        MemStream empty{std::vector<char>(4, 0)};
        ASSERT_TRUE(context.load(&empty));
        EXPECT_EQ(monitor.mappingCount(), 0u);
    }

    // A size the stream does not carry, one past the limit, and a repeated address.
    MemStream huge;
    huge.writeBe32(1);
    huge.writeBe64(0x10000);
    // One TiB stays under the 2 TiB limit used for this stream, so the limit cannot be what
    // refuses it. The refusal has to come from the three bytes of content that follow where the
    // size promises far more.
    huge.writeBe64(uint64_t(1) << 40);
    huge.write("abc", 3);
    MemStream twice;
    twice.writeBe32(2);
    // Both records are complete and add up to 8192 bytes, well under the limit, so the repeated
    // address is the one thing wrong with this stream.
    for (int i = 0; i < 2; ++i) {
        twice.writeBe64(0x10000);
        twice.writeBe64(4096);
        twice.write(std::vector<char>(4096).data(), 4096);
    }
    std::vector<char> cut(bytes.begin(), bytes.begin() + bytes.size() - 1);
    MemStream cutShort(std::move(cut));
    MemStream overLimit{std::vector<char>(bytes)};
    struct Case {
        MemStream* stream;
        uint64_t limit;
    };
    // The last case is the good snapshot under a limit of 3 pages while it holds 4: valid bytes
    // are refused too when they exceed the current settings.
    for (const Case& c : {Case{&huge, 1ull << 41}, Case{&twice, 1ull << 30},
                          Case{&cutShort, 1ull << 30}, Case{&overLimit, 3 * 4096}}) {
        getAddressSpaceSettings().hostMemoryPerContextLimit = c.limit;
        getAddressSpaceSettings().hostMemoryTotalLimit = c.limit;
        AddressSpaceHostMemoryAllocatorContext context(ops);
        EXPECT_FALSE(context.load(c.stream));
    }
    EXPECT_EQ(monitor.mappingCount(), 0u);
    EXPECT_EQ(AddressSpaceHostMemoryAllocatorContext::totalBytesHeld(), 0u);
}

TEST_F(AddressSpaceDeviceTest, MediaContextMapsItsRegionAndDecodesMetadata) {
    struct Case {
        uint64_t metadata;
        uint32_t kind, operation;
        uint64_t offset;
    };
    const Case cases[] = {
        {(uint64_t(2) << 56) | (1 << 8) | 5, 2, 5, kMiB},
        {(uint64_t(1) << 56) | 9, 1, 6, 0},
        {(uint64_t(3) << 56) | (0xff << 8), 3, 0, 0xff * kMiB},
        {uint64_t(1) << 58, 3, 0, 0},
        {~uint64_t(0), 3, 6, ~uint64_t(0) << 20},
    };
    // The low byte is the operation, capped at 6, so 9 becomes 6. The top byte is the kind, capped
    // at 3, so bit 58, a 4 there, becomes 3. The bits from 8 up count MiB, so 1 gives 1 MiB; bits
    // shifted out of 64 are lost, which is why the kind leaves no trace in the offset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        const auto request = AddressSpaceHostMediaContext::decode(c.metadata);
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.operation, c.operation);
        EXPECT_EQ(request.offset, c.offset);
    }
    const uint32_t handle = contextOf(1, 0x40000000);
    // Checks the last byte of the region, which shows that the whole size was mapped at the
    // address given in the first ping.
    EXPECT_NE(ops->addressSpaceHostPointerFor(0x40000000 + AddressSpaceHostMediaContext::kRegionSize - 1),
              nullptr);
    AddressSpaceDevicePingInfo info = ping(handle, (uint64_t(2) << 56) | 5, 7, 0x40000000);
    EXPECT_EQ(info.metadata, (uint64_t(2) << 56) | 5);  // no decoder: nothing answered
    ops->addressSpaceReleaseHandle(handle);
    EXPECT_EQ(monitor.mappingCount(), 0u);
}

// Adds helpers for type 6, whose contexts cut slots out of blocks shared by the whole process.
// Blocks are therefore looked up through static functions, while slots are asked for through a
// handle.
class SharedSlotsTest : public AddressSpaceDeviceTest {
protected:
    // Allocates and returns {offset in the region, size}; the answer in `answer`.
    std::pair<uint64_t, uint64_t> allocate(uint32_t handle, uint64_t size,
                                           uint64_t* answer = nullptr) {
        // The device rounds the size up to whole pages and writes it back, so the returned size
        // may be larger than the one asked for.
        const auto info = ping(handle, SharedSlots::Allocate, size);
        if (answer) *answer = info.metadata;
        return {info.phys_addr, info.size};
    }
    uint64_t release(uint32_t handle, uint64_t offset) {
        return ping(handle, SharedSlots::Release, 0, kRegion + offset).metadata;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> ranges(uint64_t block) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& range : SharedSlots::freeRangesOf(block)) {
            out.push_back({range.offset, range.size});
        }
        return out;
    }
    static constexpr uint64_t kBlock = 64 * kMiB;
};

TEST_F(SharedSlotsTest, SlotsComeFromSharedBlocks) {
    const uint32_t handle = contextOf(6);
    EXPECT_EQ(allocate(handle, 4096), std::make_pair(uint64_t(0), uint64_t(4096)));
    EXPECT_EQ(allocate(handle, 4096), std::make_pair(uint64_t(4096), uint64_t(4096)));
    // 5000 bytes need two pages, so the slot takes 8192 and starts right after the two single
    // pages before it.
    EXPECT_EQ(allocate(handle, 5000), std::make_pair(uint64_t(8192), uint64_t(8192)));
    const std::map<uint64_t, uint32_t> one = {{kRegion, kBlock}};
    EXPECT_EQ(SharedSlots::blockSizes(), one);
    // A block is at least 64 MiB, but 100 MiB does not fit in what is left of the first one, so a
    // second block of exactly that size is placed behind it, at offset 64 MiB.
    EXPECT_EQ(allocate(handle, 100 * kMiB), std::make_pair(kBlock, 100 * kMiB));
    const std::map<uint64_t, uint32_t> two = {{kRegion, kBlock}, {kRegion + kBlock, 100 * kMiB}};
    EXPECT_EQ(SharedSlots::blockSizes(), two);
    EXPECT_EQ(ops->addressSpaceHostPointerFor(kRegion + kBlock + 100 * kMiB - 1) != nullptr,
              true);
    // Release wants the full guest address, not the offset.
    EXPECT_EQ(ping(handle, SharedSlots::Release, 0, 4096).metadata, kFailed);
    EXPECT_EQ(ping(handle, 4).metadata, kFailed);
}

TEST_F(SharedSlotsTest, FreedSlotsMergeAndOnlyOneEmptyBlockStays) {
    const uint32_t handle = contextOf(6);
    allocate(handle, 4096);
    allocate(handle, 4096);
    allocate(handle, 4096);
    EXPECT_EQ(release(handle, 0), 0u);
    EXPECT_EQ(release(handle, 4096), 0u);
    // The two freed pages touch and become one range of 8192 bytes. The third page is still held
    // and keeps that range apart from the tail, which starts at 12288.
    const std::vector<std::pair<uint32_t, uint32_t>> merged = {{0, 8192},
                                                               {12288, kBlock - 12288}};
    EXPECT_EQ(ranges(kRegion), merged);
    EXPECT_EQ(release(handle, 4096), kFailed);

    // The page at 8192 is still held, so the first block has no room for 64 MiB and a new block is
    // needed, which this slot fills completely.
    const auto big = allocate(handle, kBlock);  // a second block of 64 MiB
    EXPECT_EQ(big.first, kBlock);
    EXPECT_EQ(release(handle, 8192), 0u);  // the first block is empty and stays
    EXPECT_EQ(SharedSlots::blockSizes().size(), 2u);
    EXPECT_EQ(release(handle, big.first), 0u);  // two empty blocks: the higher one goes
    const std::map<uint64_t, uint32_t> one = {{kRegion, kBlock}};
    EXPECT_EQ(SharedSlots::blockSizes(), one);
    // The block that went gave its piece of the region back to the monitor as well; dropping the
    // block alone would use up the region over time.
    EXPECT_EQ(monitor.regionPieceCount(), 1u);
    EXPECT_EQ(ops->addressSpaceHostPointerFor(kRegion + kBlock), nullptr);
}

TEST_F(SharedSlotsTest, AnExactFitWinsElseTheLastRangeThatFits) {
    const uint32_t handle = contextOf(6);
    constexpr uint64_t page = 4096;
    allocate(handle, 8 * page);
    allocate(handle, page);
    allocate(handle, 12 * page);
    // Filling the block leaves no free tail, which would otherwise be the last range that fits and
    // win over the ones being tested. The used page at 8 keeps the two released ranges, pages 0 to
    // 7 and 9 to 20, from merging.
    allocate(handle, kBlock - 21 * page);  // the rest of the block
    release(handle, 0);
    release(handle, 9 * page);
    EXPECT_EQ(allocate(handle, 5 * page).first, 9 * page);  // the 12-page range, not the 8
    EXPECT_EQ(allocate(handle, 8 * page).first, 0u);        // exact
}

TEST_F(SharedSlotsTest, RefusedSizesAndPlacesLeaveNoTrace) {
    const uint32_t handle = contextOf(6);
    getAddressSpaceSettings().sharedSlotLimit = 128 * kMiB;
    // Sizes are kept in 32 bits. 0xfffff001 rounds up to 0x100000000, which no longer fits and
    // would turn into 0, and 0x100000000 is there already. 129 MiB fits in 32 bits but is over the
    // limit set above.
    for (uint64_t size : {uint64_t(0), uint64_t(0xfffff001), uint64_t(0x100000000),
                          uint64_t(129 * kMiB)}) {
        SCOPED_TRACE(size);
        uint64_t answer = 0;
        allocate(handle, size, &answer);
        EXPECT_EQ(answer, kFailed);
    }
    EXPECT_TRUE(SharedSlots::blockSizes().empty());

    // The region's first piece is already mapped: the block cannot be placed there.
    std::vector<char> taken(4096);
    ASSERT_EQ(ops->addressSpaceMapMemory(kRegion, taken.data(), 4096), 1);
    uint64_t answer = 0;
    allocate(handle, 4096, &answer);
    EXPECT_EQ(answer, kFailed);
    EXPECT_TRUE(SharedSlots::blockSizes().empty());
    // The piece was obtained from the monitor before the mapping failed, so it has to be handed
    // back on that path, or each failed attempt would shrink the region.
    EXPECT_EQ(monitor.regionPieceCount(), 0u);
    EXPECT_EQ(ops->addressSpaceHostPointerFor(kRegion), taken.data());  // left alone

    monitor.refuseRegion = true;
    allocate(handle, 4096, &answer);
    EXPECT_EQ(answer, kFailed);
    monitor.refuseRegion = false;
}

TEST_F(SharedSlotsTest, SlotsFollowTheirBlocksToNewAddressesOnLoad) {
    const uint32_t first = contextOf(6);
    const uint32_t second = contextOf(6);
    // The first block takes a at offset 0 and c at 4096, and b gets its own block at 64 MiB. Slots
    // of two contexts thus share a block, and one context has slots in two blocks.
    const auto a = allocate(first, 4096);
    const auto b = allocate(second, 100 * kMiB);
    const auto c = allocate(second, 8192);
    std::strcpy(static_cast<char*>(ops->addressSpaceHostPointerFor(kRegion + a.first)), "a");
    std::strcpy(static_cast<char*>(ops->addressSpaceHostPointerFor(kRegion + b.first + 5)), "b");
    std::strcpy(static_cast<char*>(ops->addressSpaceHostPointerFor(kRegion + c.first)), "c");
    const std::vector<char> bytes = saveDevice();
    ops->addressSpaceReset();

    // Something else now holds the start of the region: every block lands 1 MiB higher.
    uint64_t offset = 0;
    // Takes the first MiB before the load, so the saved places are no longer free and the blocks
    // must move. The contexts have to adjust the addresses they saved by the same distance.
    ASSERT_EQ(FakeAddressSpaceMonitor::hardwareFuncs()->allocSharedHostRegion(kMiB, &offset), 0);
    ASSERT_EQ(loadDevice(bytes), 0);
    for (const auto& [handle, slot, text] :
         {std::tuple{first, a.first, "a"}, {second, b.first + 5, "b"}, {second, c.first, "c"}}) {
        EXPECT_STREQ(static_cast<char*>(ops->addressSpaceHostPointerFor(kRegion + kMiB + slot)),
                     text);
    }
    auto* loaded = static_cast<SharedSlots*>(ops->addressSpaceContextFor(second));
    ASSERT_NE(loaded, nullptr);
    // A context lists its own slots by full guest address, so a, which belongs to the first
    // context, must not appear here although it lies in the same block as c.
    const std::map<uint64_t, uint32_t> slots = {{kRegion + kMiB + b.first, 100 * kMiB},
                                                {kRegion + kMiB + c.first, 8192}};
    EXPECT_EQ(loaded->slots(), slots);
    EXPECT_EQ(release(second, kMiB + c.first), 0u);
    // Releasing c joins it to the free tail behind it, while a still holds the page before it. The
    // first free range therefore starts at c's old offset, which holds only if both slots and
    // ranges were restored.
    EXPECT_EQ(ranges(kRegion + kMiB).front().first, c.first);  // the free ranges came back too
    // The test took this piece from the monitor itself, so the device does not know of it and its
    // reset would not give it back.
    FakeAddressSpaceMonitor::hardwareFuncs()->freeSharedHostRegion(offset);
}

// A guest that opened a graphics context before its first slot holds two graphics blocks at the
// start of the region and the shared block after them. The load gives every block its saved
// place back, so the graphics blocks find their pieces free and the guest's slot addresses hold.
TEST_F(SharedSlotsTest, BlocksComeBackAtTheirSavedPlacesBesideGraphicsBlocks) {
    const uint32_t graphics = contextOf(0);
    const uint64_t ring = ping(graphics, asg::AsgPingGetRing).metadata;
    const uint32_t handle = contextOf(6);
    const auto slot = allocate(handle, 4096);
    // The two graphics blocks take up the first 32 MiB, so the shared block, and with it the first
    // slot, starts behind them.
    ASSERT_EQ(slot.first, 32 * kMiB);
    std::strcpy(static_cast<char*>(ops->addressSpaceHostPointerFor(kRegion + slot.first)), "s");
    const std::vector<char> bytes = saveDevice();
    ops->addressSpaceReset();

    ASSERT_EQ(loadDevice(bytes), 0);
    EXPECT_STREQ(static_cast<char*>(ops->addressSpaceHostPointerFor(kRegion + slot.first)), "s");
    EXPECT_EQ(ping(graphics, asg::AsgPingGetRing).metadata, ring);
    EXPECT_EQ(release(handle, slot.first), 0u);
    // Two graphics pieces and the shared one. The shared block is empty after the release, but one
    // empty block is kept, so its piece stays in use.
    EXPECT_EQ(monitor.regionPieceCount(), 3u);
}

TEST_F(AddressSpaceDeviceTest, WholeDeviceRoundTripWithEveryContextType) {
    const uint32_t media = contextOf(1, 0x80000000);
    const uint32_t memory = contextOf(5);
    ASSERT_EQ(ping(memory, 1, 4096, 0x10000).metadata, 0u);
    std::strcpy(static_cast<char*>(ops->addressSpaceHostPointerFor(0x10000)), "kept");
    const uint32_t slots = contextOf(6);
    ASSERT_EQ(ping(slots, SharedSlots::Allocate, 4096).metadata, 0u);
    const uint32_t graphics = contextOf(0);
    ping(graphics, asg::AsgPingSetVersion, 1);
    AddressSpaceCreateInfo create;
    create.handle = ops->addressSpaceNewHandle();
    create.type = 10;
    ops->addressSpaceNewContextFromInfo(&create);
    const uint64_t hostMemoryId = ping(create.handle, asg::AsgPingSetVersion, 1).metadata;
    ASSERT_NE(hostMemoryId, 0u);
    const uint64_t ring = ping(graphics, asg::AsgPingGetRing).metadata;

    const std::vector<char> bytes = saveDevice();
    ops->addressSpaceReset();
    // Nothing may be left mapped before the load, so that what is found afterwards can have come
    // from the saved bytes alone.
    EXPECT_EQ(monitor.mappingCount(), 0u);
    ASSERT_EQ(loadDevice(bytes), 0);

    EXPECT_EQ(ops->addressSpaceContextFor(media)->deviceType(), AddressSpaceDeviceType::Media);
    EXPECT_STREQ(static_cast<char*>(ops->addressSpaceHostPointerFor(0x10000)), "kept");
    EXPECT_EQ(ping(memory, 1, 4096, 0x20000).metadata, 0u);
    // The second slot lands at 4096, right behind the one taken before the save, so the loaded
    // block still knows that its first page is in use.
    EXPECT_EQ(ping(slots, SharedSlots::Allocate, 4096).phys_addr, 4096u);
    EXPECT_EQ(ping(graphics, asg::AsgPingGetRing).metadata, ring);
    // Saved as type 0 (its device type), it comes back in its virtio-gpu form.
    AddressSpaceDeviceContext* virtio = ops->addressSpaceContextFor(create.handle);
    ASSERT_NE(virtio, nullptr);
    EXPECT_EQ(virtio->deviceType(), AddressSpaceDeviceType::Graphics);
    EXPECT_EQ(ping(create.handle, asg::AsgPingSetVersion, 1).metadata, hostMemoryId);
    // The classic context has no combined memory of its own: releasing it leaves the virtio-gpu
    // context's block alone.
    ops->addressSpaceReleaseHandle(graphics);
    const auto& combined = asg::AsgGlobalState::get()->blocks(asg::AsgBlockKind::Combined);
    ASSERT_EQ(combined.size(), 1u);
    EXPECT_FALSE(combined[0].isEmpty);
}

// A save walks the contexts while holding the device's contexts lock: a guest thread that makes
// a handle meanwhile waits for the save to end rather than change the map it walks.
TEST_F(AddressSpaceDeviceTest, SaveHoldsTheContextsWhileItWalksThem) {
    // The hooks below capture nothing, so what they share with the test body is static. The flag
    // is atomic because it is written inside the save and read by the test.
    static std::atomic<bool> madeDuringSave{false};
    static std::thread* guest = nullptr;
    asg::AsgConsumerHooks hooks;
    hooks.create = [](asg_context, tavoro::base::Stream*, asg::ConsumerCallbacks, uint32_t,
                      uint32_t, std::optional<std::string>) -> asg::ConsumerHandle {
        static int consumer;
        return &consumer;
    };
    hooks.destroy = [](asg::ConsumerHandle) {};
    hooks.save = [](asg::ConsumerHandle, tavoro::base::Stream*) {
        static std::atomic<bool> made{false};
        made = false;
        // The thread must not be joined in here: it waits for the contexts lock, which the save
        // holds while it runs this hook, so each would wait for the other. The pointer carries it
        // out to the test, which joins it after the save.
        guest = new std::thread([] {
            addressSpaceDeviceOps()->addressSpaceNewHandle();
            made = true;
        });
        // Time enough for an unhindered thread; after it, the save goes on either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Sampled before the save goes on. Later the lock is released and the thread finishes in
        // any case, so a check made after the join would tell nothing.
        madeDuringSave = made.load();
    };
    asg::asgInstallConsumerHooks(hooks);
    const uint32_t graphics = contextOf(0);
    ping(graphics, asg::AsgPingSetVersion, 1);
    contextOf(5);
    saveDevice();
    // Shows that the save really called the hook. Without this, a save that never reached a
    // consumer would leave the flag false and the final check would pass for nothing.
    ASSERT_NE(guest, nullptr);
    guest->join();
    delete guest;
    guest = nullptr;
    EXPECT_FALSE(madeDuringSave.load());
}

TEST_F(AddressSpaceDeviceTest, CorruptDeviceSnapshotsLeaveTheDeviceEmpty) {
    contextOf(5);
    const uint32_t memory = contextOf(5);
    ASSERT_EQ(ping(memory, 1, 8192, 0x10000).metadata, 0u);
    const uint32_t slots = contextOf(6);
    ASSERT_EQ(ping(slots, SharedSlots::Allocate, 4096).metadata, 0u);
    const std::vector<char> good = saveDevice();
    // Block count 4, block address 8, block size 4, contents, free-range count 4, then one range
    // of two 4-byte numbers. The block size thus sits at byte 12 and the range's size in the last
    // four bytes, which is where the patches below write.
    const size_t blockSize = 4 + 8 + 4 + 64 * kMiB + 4 + 8;  // one block, one free range

    std::vector<std::vector<char>> corrupt;
    // The cuts fall inside different parts: the block count, the contents just after the 16-byte
    // header, deeper in the contents, the free range's size, the graphics blocks, and the entries
    // near the end.
    for (size_t cut : {size_t(2), size_t(20), size_t(5000), blockSize - 3, blockSize + 10,
                       good.size() - 4100, good.size() - 1}) {
        corrupt.emplace_back(good.begin(), good.begin() + cut);
    }
    std::vector<char> outside = good;  // the free range's size runs past the block
    // The slot holds the first page, so the range starts at 4096. With a size of 64 MiB it would
    // end 4096 bytes past the block.
    be32At(outside, blockSize - 4, 64 * kMiB);
    corrupt.push_back(outside);
    std::vector<char> hugeBlock = good;  // a block size above any limit
    be32At(hugeBlock, 12, 0xfffff000u);
    corrupt.push_back(hugeBlock);
    std::vector<char> unknownType = entriesSnapshot(9, {});
    // The entry count now promises one entry, and the tail appended below supplies it.
    be32At(unknownType, unknownType.size() - 4, 1);
    for (uint8_t byte : {1, 2}) {
        std::vector<char> entry = unknownType;
        // Handle 5, eight zero bytes, the has-context byte, then 7 as the type. With the byte at 1
        // the entry is well formed and fails on its type; with 2 the byte itself is at fault.
        const char tail[] = {0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<char>(byte), 0, 0, 0, 7};
        entry.insert(entry.end(), tail, tail + sizeof(tail));
        corrupt.push_back(entry);  // type 7, or a has-context byte of 2
    }
    for (size_t i = 0; i < corrupt.size(); ++i) {
        SCOPED_TRACE(i);
        // The first pass loads over a device that still holds live contexts and mappings, so a
        // failed load has to clear the old state as well as what it had restored so far.
        EXPECT_EQ(loadDevice(corrupt[i]), 1);
        EXPECT_EQ(ops->addressSpaceContextFor(memory), nullptr);
        EXPECT_EQ(monitor.mappingCount(), 0u);
        EXPECT_TRUE(SharedSlots::blockSizes().empty());
        EXPECT_EQ(monitor.regionPieceCount(), 0u);
    }
    // The undamaged bytes still load after the failures, so none of them left behind a mapping,
    // block or region piece that would be in the way.
    ASSERT_EQ(loadDevice(good), 0);
    EXPECT_NE(ops->addressSpaceContextFor(memory), nullptr);
}

}  // namespace
