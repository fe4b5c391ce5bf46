// Device memory, host memory, buffers, images and address queries through the Vulkan decoder on
// lavapipe: the guest encoder's packets and packets written out by hand go through the packet
// loop, and the replies are compared byte for byte with the wire rules.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/FakeAddressSpaceMonitor.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"

namespace {

namespace fc = tavoro::featurecontrol;
using Bytes = nimbrel::testing::VkWireBytes;
using nimbrel::test::InPlaceOverrides;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestProcess;
using nimbrel::testing::vkGuestDispatch;
using zandle_vk::VulkanDispatch;
using Refusal = zandle_vk::vkdec::Refusal;

// Sets one feature for a scope and puts it back.
struct ScopedFeature {
    // The member initializers run before the body, so `was` holds the setting as it stood before
    // setFeatureBit changes it. Two nested scopes on the same feature unwind correctly for the
    // same reason.
    ScopedFeature(fc::Feature feature, bool on) : feature(feature), was(fc::isEnabled(feature)) {
        fc::setFeatureBit(feature, on);
    }
    ~ScopedFeature() { fc::setFeatureBit(feature, was); }
    fc::Feature feature;
    bool was;
};

using Road = nimbrel::testing::VkInProcessTransport;

// Gives the reply form of a bare result: the four bytes of the enum in the host's own byte order.
// VK_ERROR_INITIALIZATION_FAILED is -3, so on a little-endian host this yields FD FF FF FF.
std::vector<uint8_t> resultBytes(VkResult result) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &result, 4);
    return out;
}

// Copies the object's raw bytes, so T has to be trivially copyable and free of padding. The
// argument's type decides the width on the wire: `uint64_t{8}` adds eight bytes where a plain `8`
// would add four, which is why callers spell the type out.
template <class T>
void append(std::vector<uint8_t>* out, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out->insert(out->end(), p, p + sizeof(v));
}

// Each byte is seed + 7i modulo 256, so pattern(n, 3) starts 3, 10, 17. As 7 is odd, 256
// consecutive bytes are all different, and a copy shifted by fewer than 256 bytes cannot compare
// equal. The sequence repeats after 256 bytes.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// The range cases below are worked out against this size, some of them with literal numbers such
// as 3840 and 4000, so changing it means recalculating those too.
constexpr VkDeviceSize kMemorySize = 4096;

class VkDecoderMemoryCasesTest : public ::testing::Test {
protected:
    // Allocates through the state object directly rather than through packets, so the tests start
    // with tracked, mapped memory whatever the decoder does. The ASSERTs and the skip leave this
    // method early; gtest still runs TearDown afterwards, with `memory` possibly null.
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
        // Goes from the driver's device to its physical device record. Both lookups use at(),
        // which throws if the harness has not registered the device.
        const auto& physical = h.records().physicalDeviceInfo.at(
            h.records().deviceInfo.at(h.hostDevice).physicalDevice);
        // Takes the first host-visible type. UINT32_MAX doubles as "not found yet", so later
        // matches leave the choice alone, and the ASSERT after the loop catches a device with
        // none.
        for (uint32_t i = 0; i < physical.memoryProperties.memoryTypeCount; ++i) {
            if ((physical.memoryProperties.memoryTypes[i].propertyFlags &
                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
                hostVisibleType == UINT32_MAX) {
                hostVisibleType = i;
            }
        }
        ASSERT_NE(UINT32_MAX, hostVisibleType);
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, kMemorySize,
                                  hostVisibleType};
        ASSERT_EQ(VK_SUCCESS, h.state->on_vkAllocateMemory(&h.pool, h.device, &info, nullptr,
                                                           &memory, h.context));
        // The state's mapping lookup and free take the driver's handle, not the box. Keeping it
        // here also lets a test ask about the memory after its box has been deleted and can no
        // longer be unboxed.
        hostMemory = zandle_vk::try_unbox_VkDeviceMemory(memory);
        mapping = static_cast<uint8_t*>(h.state->getMappedHostPointer(hostMemory));
        ASSERT_NE(nullptr, mapping);
    }
    void TearDown() override {
        // Null means either that set-up stopped early or that the test freed the memory itself. A
        // test that frees it has to reset `memory`, or this would free it a second time.
        if (!memory) return;
        h.state->on_vkFreeMemory(&h.pool, h.device, hostMemory, nullptr);
        zandle_vk::delete_VkDeviceMemory(memory);
    }

    // The ranges of a flush or invalidate, each with the same memory.
    Bytes ranges(std::vector<std::pair<uint64_t, uint64_t>> offsetsAndSizes,
                 VkDeviceMemory of = VK_NULL_HANDLE) {
        // Writes the part that flush and invalidate packets share: device, range count, then for
        // each range its structure head, memory, offset and size. A flush also needs a length and
        // that many bytes for each range, which the caller appends.
        Bytes p;
        p.handle(h.device).u32(static_cast<uint32_t>(offsetsAndSizes.size()));
        for (auto [offset, size] : offsetsAndSizes) {
            // A null `of` selects the fixture's memory, so this helper cannot produce a range that
            // names a null memory.
            p.head(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE).handle(of ? of : memory).u64(offset).u64(size);
        }
        return p;
    }

    nimbrel::test::CommandHarness h;
    Road road;
    // Stays UINT32_MAX until SetUp finds a type.
    uint32_t hostVisibleType = UINT32_MAX;
    VkDeviceMemory memory = VK_NULL_HANDLE;   // boxed, kMemorySize bytes, host-visible
    // The driver's handle behind `memory`. It is not reset when a test frees the memory, so
    // afterwards it serves only as a lookup key.
    VkDeviceMemory hostMemory = VK_NULL_HANDLE;
    // Host address of the first byte of `memory`. Tests read and write it directly to see or
    // change what the decoder works on, and it is dangling once the memory is freed.
    uint8_t* mapping = nullptr;
};

// The guest's own road: allocate, map, write 4 KiB of a pattern, flush; the host mapping holds
// it. The host then changes the memory and an invalidate brings the same bytes back.
TEST_F(VkDecoderMemoryCasesTest, FlushedBytesReachTheHostAndInvalidatedOnesComeBack) {
    VkGuestProcess process;
    VkGuestEncoder encoder(road, process);
    // Declared after the encoder it is built on, so it is destroyed first.
    VkGuestEncoder::Current current(encoder);
    const VulkanDispatch& vk = vkGuestDispatch();
    // The allocation is larger than the range used: bytes 1024 to 5119 out of 8192. With space on
    // both sides, an offset dropped by either end of the transport puts the bytes in the wrong
    // place and the comparison fails.
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 8192,
                              hostVisibleType};
    VkDeviceMemory guestMemory = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk.vkAllocateMemory(h.device, &info, nullptr, &guestMemory));
    void* data = nullptr;
    ASSERT_EQ(VK_SUCCESS, vk.vkMapMemory(h.device, guestMemory, 0, VK_WHOLE_SIZE, 0, &data));
    auto* guest = static_cast<uint8_t*>(data);
    // The handle the guest received is the box itself, so unboxing it leads to the same allocation
    // on the host side. `guest` and `host` are then two views of one memory, synchronised only by
    // the flush and the invalidate.
    auto* host = static_cast<uint8_t*>(
        h.state->getMappedHostPointer(zandle_vk::try_unbox_VkDeviceMemory(guestMemory)));
    ASSERT_NE(nullptr, host);

    const std::vector<uint8_t> written = pattern(4096, 3);
    std::memcpy(guest + 1024, written.data(), written.size());
    const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, guestMemory,
                                    1024, 4096};
    ASSERT_EQ(VK_SUCCESS, vk.vkFlushMappedMemoryRanges(h.device, 1, &range));
    EXPECT_EQ(0, std::memcmp(host + 1024, written.data(), written.size()));

    // A second seed, and a cleared guest copy, make sure the last comparison can pass only on
    // bytes the invalidate brought back, not on those left from the flush.
    const std::vector<uint8_t> changed = pattern(4096, 91);
    std::memcpy(host + 1024, changed.data(), changed.size());
    std::memset(guest + 1024, 0, 4096);
    ASSERT_EQ(VK_SUCCESS, vk.vkInvalidateMappedMemoryRanges(h.device, 1, &range));
    EXPECT_EQ(0, std::memcmp(guest + 1024, changed.data(), changed.size()));
    EXPECT_TRUE(encoder.ok());
    vk.vkFreeMemory(h.device, guestMemory, nullptr);
}

// What the GPU wrote comes back to the guest through the decoder: a buffer filled on lavapipe
// reads back through an invalidate.
TEST_F(VkDecoderMemoryCasesTest, GpuWrittenBufferReadsBackThroughTheDecoder) {
    VkGuestProcess process;
    VkGuestEncoder encoder(road, process);
    VkGuestEncoder::Current current(encoder);
    // The scene runs entirely on the guest dispatch table, so its create, fill and read-back calls
    // are encoded and decoded like those of a guest.
    const nimbrel::testing::VkSceneSeen seen = nimbrel::testing::runVkScene(vkGuestDispatch());
    EXPECT_EQ(seen.failure, "");
    EXPECT_EQ(seen.bufferWords, std::vector<uint32_t>(4, nimbrel::testing::kSceneFillWord));
    EXPECT_TRUE(encoder.ok());
}

// Flushed ranges against the allocation and the packet: each hostile range is refused in full
// before anything is copied (the valid range before it included) and before the driver runs.
TEST_F(VkDecoderMemoryCasesTest, HostileFlushRangesAreRefusedWithMemoryUntouched) {
    int driverCalls = 0;
    InPlaceOverrides table(h.vk);
    // The replacement only counts and returns VK_SUCCESS. It stands in for the driver, so a
    // refusal shows up as an unchanged count, and the made-up memory handle used further down is
    // not dereferenced by a real entry.
    table.o.override<&VulkanDispatch::vkFlushMappedMemoryRanges>(
        [&](VkDevice, uint32_t, const VkMappedMemoryRange*) {
            ++driverCalls;
            return VK_SUCCESS;
        });
    table.apply();
    // Taken before any packet is sent and compared after each case, so even a partial copy from
    // the first range would show.
    const std::vector<uint8_t> before(mapping, mapping + kMemorySize);
    const std::vector<uint8_t> bytes = pattern(64, 1);
    // `length` and `carried` are separate so that a packet can announce more bytes than it holds.
    // In the third case, 64 bytes fit the allocation but only 16 follow. In the second, the bytes
    // are present but 4080 + 32 = 4112 passes 4096. The last two wrap in 64 bits: 16 + (2^64 - 8)
    // gives 8 and 64 + (2^64 - 33) gives 31, so a check on the plain sum would accept both.
    struct Case {
        const char* what;
        uint64_t offset;
        uint64_t length;    // the length sent
        size_t carried;     // the bytes that follow it
    } cases[] = {
        {"offset past the size", kMemorySize + 1, 0, 0},
        {"length past the allocation", kMemorySize - 16, 32, 32},
        {"length past the packet", 0, 64, 16},
        {"huge length", 16, ~uint64_t{0} - 7, 64},
        {"length wrapping the offset", 64, ~uint64_t{0} - 32, 64},
    };
    for (const Case& c : cases) {
        // The second range's structure states 16 bytes in every case, so apart from the first
        // case's offset it is the length sent behind it that causes the refusal. The lengths
        // follow the whole array of ranges, in the same order.
        Bytes p = ranges({{0, 16}, {c.offset, 16}});
        p.u64(16).raw(bytes.data(), 16);   // a valid first range
        p.u64(c.length).raw(bytes.data(), c.carried);
        // The counter is cumulative, so it is read before each call and compared as a difference.
        // Exactly one more means that a packet is refused once, not once per range.
        const uint64_t refused = zandle_vk::vkdec::refusalCount(Refusal::OverCap);
        EXPECT_EQ(road.call(zandle_vk::OP_vkFlushMappedMemoryRanges, p),
                  resultBytes(VK_ERROR_INITIALIZATION_FAILED))
            << c.what;
        EXPECT_EQ(zandle_vk::vkdec::refusalCount(Refusal::OverCap), refused + 1) << c.what;
        EXPECT_EQ(0, std::memcmp(mapping, before.data(), kMemorySize)) << c.what;
        // A refusal is an answer, not a broken stream: the same decoder has to go on and handle
        // the next case.
        EXPECT_FALSE(road.decoder->faulted()) << c.what;
    }
    EXPECT_EQ(driverCalls, 0);

    // Bytes for memory the state does not map: refused, not fatal; no bytes for it: accepted.
    const VkDeviceMemory unmapped = zandle_vk::new_boxed_non_dispatchable_VkDeviceMemory(
        reinterpret_cast<VkDeviceMemory>(uintptr_t{0x5a5a000}));
    Bytes withBytes = ranges({{0, 16}}, unmapped);
    withBytes.u64(16).raw(bytes.data(), 16);
    EXPECT_EQ(road.call(zandle_vk::OP_vkFlushMappedMemoryRanges, withBytes),
              resultBytes(VK_ERROR_INITIALIZATION_FAILED));
    EXPECT_EQ(driverCalls, 0);
    // With a zero length there is nothing to copy, so the absent mapping does not matter and the
    // range goes on to the driver. That accounts for the first counted call.
    Bytes empty = ranges({{0, 16}}, unmapped);
    empty.u64(0);
    EXPECT_EQ(road.call(zandle_vk::OP_vkFlushMappedMemoryRanges, empty), resultBytes(VK_SUCCESS));
    EXPECT_EQ(driverCalls, 1);
    // Only the box is deleted. No allocation stands behind the made-up handle, so there is nothing
    // to free.
    zandle_vk::delete_VkDeviceMemory(unmapped);

    // No ranges: no lengths read, the driver called with none.
    EXPECT_EQ(road.call(zandle_vk::OP_vkFlushMappedMemoryRanges, ranges({})),
              resultBytes(VK_SUCCESS));
    EXPECT_EQ(driverCalls, 2);
}

// Invalidated ranges: VK_WHOLE_SIZE runs to the allocation's end, a failing driver still gives
// the bytes behind its result, and a range outside the allocation is refused with the reply
// complete (result first, then a zero length per range).
TEST_F(VkDecoderMemoryCasesTest, InvalidateRepliesTheResultThenEachRangesBytes) {
    // The contents are written straight into the host mapping. As the driver entry is replaced
    // below, the expected replies can be cut out of this vector.
    const std::vector<uint8_t> contents = pattern(kMemorySize, 5);
    std::memcpy(mapping, contents.data(), kMemorySize);
    VkResult driverResult = VK_SUCCESS;
    int driverCalls = 0;
    InPlaceOverrides table(h.vk);
    // `driverResult` is captured by reference, so assigning to it later changes what the next call
    // returns without installing the override again.
    table.o.override<&VulkanDispatch::vkInvalidateMappedMemoryRanges>(
        [&](VkDevice, uint32_t, const VkMappedMemoryRange*) {
            ++driverCalls;
            return driverResult;
        });
    table.apply();

    std::vector<uint8_t> whole = resultBytes(VK_SUCCESS);
    // VK_WHOLE_SIZE from offset 256 resolves to 4096 - 256 = 3840. The reply carries this resolved
    // length, not the all-ones value that was sent.
    append(&whole, uint64_t{3840});
    whole.insert(whole.end(), contents.begin() + 256, contents.end());
    EXPECT_EQ(road.call(zandle_vk::OP_vkInvalidateMappedMemoryRanges,
                       ranges({{256, VK_WHOLE_SIZE}})),
              whole);

    // The two ranges are deliberately out of address order: the reply follows the order of the
    // request, so bytes 8 to 15 come before bytes 0 to 3. Its size is 4 + (8 + 8) + (8 + 4) = 32
    // bytes.
    driverResult = VK_ERROR_MEMORY_MAP_FAILED;
    std::vector<uint8_t> failed = resultBytes(VK_ERROR_MEMORY_MAP_FAILED);
    append(&failed, uint64_t{8});
    failed.insert(failed.end(), contents.begin() + 8, contents.begin() + 16);
    append(&failed, uint64_t{4});
    failed.insert(failed.end(), contents.begin(), contents.begin() + 4);
    EXPECT_EQ(road.call(zandle_vk::OP_vkInvalidateMappedMemoryRanges, ranges({{8, 8}, {0, 4}})),
              failed);
    EXPECT_EQ(driverCalls, 2);

    // Each case defeats a different shortcut. VK_WHOLE_SIZE from 4352 would make 4096 - 4352 wrap
    // to a huge length, 4000 + 200 = 4200 simply passes the end, and 64 + (2^64 - 33) wraps to 31,
    // which looks small enough.
    struct Case {
        const char* what;
        uint64_t offset, size;
    } refusedCases[] = {
        {"whole size from past the end", kMemorySize + 256, VK_WHOLE_SIZE},
        {"size past the end", 4000, 200},
        {"size wrapping the offset", 64, ~uint64_t{0} - 32},
    };
    for (const Case& c : refusedCases) {
        // The valid first range gets a zero length as well, so nothing is returned for a packet
        // refused in part. The guest still finds one length per range: 4 + 8 + 8 = 20 bytes.
        std::vector<uint8_t> refused = resultBytes(VK_ERROR_INITIALIZATION_FAILED);
        append(&refused, uint64_t{0});
        append(&refused, uint64_t{0});
        EXPECT_EQ(road.call(zandle_vk::OP_vkInvalidateMappedMemoryRanges,
                           ranges({{0, 16}, {c.offset, c.size}})),
                  refused)
            << c.what;
    }
    // Still the two calls from before the loop, so the refusals were decided ahead of the driver.
    EXPECT_EQ(driverCalls, 2);
}

// With guest memory mapped directly, no length and no byte travels either way.
TEST_F(VkDecoderMemoryCasesTest, DirectMappingCarriesNoBytes) {
    ScopedFeature direct(fc::GLDirectMem, true);
    const std::vector<uint8_t> before(mapping, mapping + kMemorySize);
    // The packet ends after the ranges: no length word is sent, in line with the feature being on.
    // Encoder and decoder have to agree on this setting, or one would read words the other did not
    // write.
    EXPECT_EQ(road.call(zandle_vk::OP_vkFlushMappedMemoryRanges, ranges({{0, 64}})),
              resultBytes(VK_SUCCESS));
    EXPECT_EQ(0, std::memcmp(mapping, before.data(), kMemorySize));
    EXPECT_EQ(road.call(zandle_vk::OP_vkInvalidateMappedMemoryRanges, ranges({{0, 64}})),
              resultBytes(VK_SUCCESS));
}

// No host address reaches the guest: a map answers the in-page offset of the mapping; mapping
// untracked memory into guest physical memory answers the address as sent.
TEST_F(VkDecoderMemoryCasesTest, MappingsAnswerNoHostAddress) {
    Bytes map;
    // After the flags comes the optional output pointer: a big-endian marker of 1 for present,
    // then the eight-byte slot it points to.
    map.handle(h.device).handle(memory).u64(0x10).u64(64).u32(0).be64(1).u64(0);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::vector<uint8_t> mapped;
    append(&mapped, uint64_t{0x0100000000000000ull});   // the marker, big-endian 1
    // Only the bits below the page size survive the mask, which relies on the page size being a
    // power of two. With 4 KiB pages and a mapping that ends in 0x040, offset 0x10 gives 0x050.
    append(&mapped, (reinterpret_cast<uint64_t>(mapping) + 0x10) & (page - 1));
    append(&mapped, VK_SUCCESS);
    EXPECT_EQ(road.call(zandle_vk::OP_vkMapMemory, map), mapped);

    // Stays on until the end of the test, so it covers both address space calls below.
    ScopedFeature direct(fc::GLDirectMem, true);
    const VkDeviceMemory untracked = zandle_vk::new_boxed_non_dispatchable_VkDeviceMemory(
        reinterpret_cast<VkDeviceMemory>(uintptr_t{0x5a5b000}));
    Bytes intoSpace;
    // The slot carries the guest physical address as input and is answered in place, so the reply
    // shows whether it was rewritten.
    intoSpace.handle(h.device).handle(untracked).be64(1).u64(0x200000000ull);
    std::vector<uint8_t> unmapped;
    append(&unmapped, uint64_t{0x0100000000000000ull});
    append(&unmapped, uint64_t{0x200000000ull});
    append(&unmapped, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(road.call(zandle_vk::OP_vkMapMemoryIntoAddressSpaceBRONTEL, intoSpace), unmapped);
    zandle_vk::delete_VkDeviceMemory(untracked);

    // Tracked memory goes to the monitor's VM operations as whole pages; the guest learns the
    // contents' offset in the first page.
    nimbrel::testing::FakeAddressSpaceMonitor monitor;
    constexpr uint64_t kGpa = 0x300000000ull;
    Bytes tracked;
    tracked.handle(h.device).handle(memory).be64(1).u64(kGpa);
    // Used here only to work out expectations; the reply itself may contain no more than its low,
    // in-page bits.
    const uint64_t hva = reinterpret_cast<uint64_t>(mapping);
    std::vector<uint8_t> inPage;
    append(&inPage, uint64_t{0x0100000000000000ull});
    append(&inPage, hva & (page - 1));
    append(&inPage, VK_SUCCESS);
    EXPECT_EQ(road.call(zandle_vk::OP_vkMapMemoryIntoAddressSpaceBRONTEL, tracked), inPage);
    // Rounds the end of the contents up to a whole page, counted from the start of their first
    // page. With 4 KiB pages, an in-page offset of 0 gives 0x1000, while 0x40 gives 0x2040 - 1 +
    // 0x1000 = 0x303f less nothing kept below the page.
    const uint64_t pages = ((hva & (page - 1)) + kMemorySize + page - 1) & ~(page - 1);
    EXPECT_EQ(1u, monitor.mappingCount());
    // The mapping starts at the page that contains the contents, not at the contents themselves.
    // The two checks after it pin the far end: the last byte of the last page is mapped and the
    // byte after it is not.
    EXPECT_EQ(reinterpret_cast<void*>(hva & ~(page - 1)), monitor.hostPointerFor(kGpa));
    EXPECT_NE(nullptr, monitor.hostPointerFor(kGpa + pages - 1));
    EXPECT_EQ(nullptr, monitor.hostPointerFor(kGpa + pages));
    // Freed here and not in TearDown because `monitor` is a local: it is destroyed when the body
    // ends, before TearDown runs, and the unmapping could not be observed then.
    h.state->on_vkFreeMemory(&h.pool, h.device, hostMemory, nullptr);
    zandle_vk::delete_VkDeviceMemory(memory);
    memory = VK_NULL_HANDLE;
    EXPECT_EQ(0u, monitor.mappingCount()) << "freeing the memory unmaps it";
}

// The creates that answer memory requirements, and the linear image layout, as their replies
// lie on the wire: the boxed handle, 20 bytes of requirements, the result; a failed create
// answers a null handle and zeroed requirements; the layout is 16 bytes.
TEST_F(VkDecoderMemoryCasesTest, RequirementCreatesAndLinearLayoutReplyTheirWholeLayout) {
    VkGuestProcess process;
    VkGuestEncoder encoder(road, process);
    VkGuestEncoder::Current current(encoder);
    const VulkanDispatch& vk = vkGuestDispatch();
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 1000;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkMemoryRequirements requirements{};
    ASSERT_EQ(VK_SUCCESS, vk.vkCreateBufferWithRequirementsBRONTEL(h.device, &info, nullptr,
                                                                  &buffer, &requirements));
    // The guest's handle has to unbox to a live driver buffer, which the next step passes to the
    // driver directly to get requirements that did not travel through the decoder.
    const VkBuffer hostBuffer = zandle_vk::try_unbox_VkBuffer(buffer);
    ASSERT_NE(VK_NULL_HANDLE, hostBuffer) << "the reply carries the boxed buffer";
    VkMemoryRequirements expected{};
    h.vk->vkGetBufferMemoryRequirements(h.hostDevice, hostBuffer, &expected);
    std::vector<uint8_t> created;
    // The fields are appended one by one because VkMemoryRequirements takes 24 bytes in memory
    // with its tail padding, but 8 + 8 + 4 = 20 on the wire. With the handle and the result this
    // makes 8 + 20 + 4 = 32.
    append(&created, buffer);
    append(&created, expected.size);
    append(&created, expected.alignment);
    append(&created, expected.memoryTypeBits);
    append(&created, VK_SUCCESS);
    ASSERT_EQ(32u, created.size());
    EXPECT_EQ(road.lastReply, created);
    EXPECT_NE(0u, requirements.memoryTypeBits);
    vk.vkDestroyBuffer(h.device, buffer, nullptr);
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkBuffer(buffer));

    InPlaceOverrides table(h.vk);
    table.o.override<&VulkanDispatch::vkCreateBuffer>(
        [](VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*, VkBuffer*) {
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        });
    table.apply();
    // The handle and the requirements start out non-zero, so input echoed back by the decoder
    // would differ from the zeroed reply expected below.
    VkBuffer placeholder = reinterpret_cast<VkBuffer>(uintptr_t{0x1122334455667788ull});
    requirements = VkMemoryRequirements{7, 7, 7};
    EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY,
              vk.vkCreateBufferWithRequirementsBRONTEL(h.device, &info, nullptr, &placeholder,
                                                       &requirements));
    // The create's handler zeroes its output when it fails: no stale value goes back.
    std::vector<uint8_t> failed(8 + 20, 0);
    append(&failed, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(road.lastReply, failed);

    VkDeviceSize offset = 1, alignment = 1;
    vk.vkGetLinearImageLayoutBRONTEL(h.device, VK_FORMAT_R8G8B8A8_UNORM, &offset, &alignment);
    ASSERT_EQ(16u, road.lastReply.size());
    std::vector<uint8_t> layout;
    // Built from the values the guest encoder stored, then compared with the raw reply. This
    // checks the field order, offset before alignment, and that the encoder read both from the
    // right place.
    append(&layout, offset);
    append(&layout, alignment);
    EXPECT_EQ(road.lastReply, layout);
    EXPECT_NE(0u, alignment);
    EXPECT_TRUE(encoder.ok());
}

// Buffers, buffer views, images, image views, samplers and Y'CbCr conversions made and destroyed
// by the guest leave no box behind; destroying a null handle removes nothing.
TEST_F(VkDecoderMemoryCasesTest, ObjectsMadeAndDestroyedLeaveNoBox) {
    VkGuestProcess process;
    VkGuestEncoder encoder(road, process);
    VkGuestEncoder::Current current(encoder);
    const VulkanDispatch& vk = vkGuestDispatch();

    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = 4096;
    bufferInfo.usage = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk.vkCreateBuffer(h.device, &bufferInfo, nullptr, &buffer));
    // Vulkan requires a non-sparse buffer to be bound to memory before a view of it is created.
    // The buffer fills the fixture's whole allocation, which TearDown frees after the buffer is
    // gone.
    ASSERT_EQ(VK_SUCCESS, vk.vkBindBufferMemory(h.device, buffer, memory, 0));
    VkBufferViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    viewInfo.buffer = buffer;
    viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    viewInfo.range = VK_WHOLE_SIZE;
    VkBufferView bufferView = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk.vkCreateBufferView(h.device, &viewInfo, nullptr, &bufferView));

    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {16, 16, 1};
    imageInfo.mipLevels = 1;
    imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
    imageInfo.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage image = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk.vkCreateImage(h.device, &imageInfo, nullptr, &image));
    VkMemoryRequirements imageRequirements{};
    vk.vkGetImageMemoryRequirements(h.device, image, &imageRequirements);
    VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                      imageRequirements.size, 0};
    // Picks the lowest memory type the image accepts: bits 1100 in binary select index 2. The loop
    // covers the 32 bits of the mask.
    for (uint32_t i = 0; i < 32; ++i) {
        if (imageRequirements.memoryTypeBits & (1u << i)) {
            allocateInfo.memoryTypeIndex = i;
            break;
        }
    }
    VkDeviceMemory imageMemory = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk.vkAllocateMemory(h.device, &allocateInfo, nullptr, &imageMemory));
    // As with the buffer, the binding has to come before the image view.
    ASSERT_EQ(VK_SUCCESS, vk.vkBindImageMemory(h.device, image, imageMemory, 0));
    VkImageViewCreateInfo imageViewInfo{};
    imageViewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    imageViewInfo.image = image;
    imageViewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    imageViewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageViewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView imageView = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk.vkCreateImageView(h.device, &imageViewInfo, nullptr, &imageView));

    VkSamplerCreateInfo samplerInfo{};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkSampler sampler = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk.vkCreateSampler(h.device, &samplerInfo, nullptr, &sampler));
    VkSamplerYcbcrConversionCreateInfo conversionInfo{};
    conversionInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO;
    conversionInfo.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    conversionInfo.ycbcrModel = VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601;
    conversionInfo.ycbcrRange = VK_SAMPLER_YCBCR_RANGE_ITU_NARROW;
    conversionInfo.chromaFilter = VK_FILTER_NEAREST;
    // Conversions are emulated where the host has none (no host object, still a box).
    const bool emulated = h.emulation->enableYcbcrEmulation;
    // Emulation is switched on only where the device lacks conversions. The setting is shared
    // harness state, and the lines up to its restoration use EXPECT, not ASSERT, so a failure
    // there cannot return with the setting changed.
    h.emulation->enableYcbcrEmulation = !h.emulation->deviceInfo.supportsSamplerYcbcrConversion;
    VkSamplerYcbcrConversion conversion = VK_NULL_HANDLE;
    EXPECT_EQ(VK_SUCCESS,
              vk.vkCreateSamplerYcbcrConversion(h.device, &conversionInfo, nullptr, &conversion));

    // Null destroys of every type: nothing goes.
    vk.vkDestroyBuffer(h.device, VK_NULL_HANDLE, nullptr);
    vk.vkDestroyBufferView(h.device, VK_NULL_HANDLE, nullptr);
    vk.vkDestroyImage(h.device, VK_NULL_HANDLE, nullptr);
    vk.vkDestroyImageView(h.device, VK_NULL_HANDLE, nullptr);
    vk.vkDestroySampler(h.device, VK_NULL_HANDLE, nullptr);
    vk.vkDestroySamplerYcbcrConversion(h.device, VK_NULL_HANDLE, nullptr);
    // The live objects must still unbox after the null destroys. This also shows that the boxes
    // existed, without which the null checks at the end would prove nothing.
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkBuffer(buffer));
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkBufferView(bufferView));
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkImage(image));
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkImageView(imageView));
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkSampler(sampler));
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkSamplerYcbcrConversion(conversion));

    // Destroyed before the setting is restored, so creation and destruction of the conversion see
    // the same emulation mode. The remaining objects go in dependency order, views before the
    // image or buffer they were made from.
    vk.vkDestroySamplerYcbcrConversion(h.device, conversion, nullptr);
    h.emulation->enableYcbcrEmulation = emulated;
    vk.vkDestroySampler(h.device, sampler, nullptr);
    vk.vkDestroyImageView(h.device, imageView, nullptr);
    vk.vkDestroyImage(h.device, image, nullptr);
    vk.vkFreeMemory(h.device, imageMemory, nullptr);
    vk.vkDestroyBufferView(h.device, bufferView, nullptr);
    vk.vkDestroyBuffer(h.device, buffer, nullptr);
    // A handle whose box is gone unboxes to null rather than to the old driver object, which is
    // how a leftover box would be noticed.
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkBuffer(buffer));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkBufferView(bufferView));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkImage(image));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkImageView(imageView));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkSampler(sampler));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDeviceMemory(imageMemory));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkSamplerYcbcrConversion(conversion));
    EXPECT_TRUE(encoder.ok());
    EXPECT_FALSE(road.decoder->faulted());
}

// On a CPU device a device or capture address is a host address: each query answers 8 zero
// bytes without reaching the driver.
TEST_F(VkDecoderMemoryCasesTest, AddressQueriesOfACpuDeviceAnswerZero) {
    // The zero answers below hold only for such a device, so the test stops here if the state
    // classifies it differently.
    ASSERT_TRUE(h.state->deviceAddressesAreHostAddresses(h.hostDevice)) << "lavapipe is a CPU device";
    int driverCalls = 0;
    InPlaceOverrides table(h.vk);
    // Returns a non-zero address so that a result passed on from the driver would be visible in
    // the reply as well as in the count. One lambda serves three entries because they share a
    // signature.
    auto address = [&](VkDevice, const VkBufferDeviceAddressInfo*) -> VkDeviceAddress {
        ++driverCalls;
        return 0x7f0000001000ull;
    };
    table.o.override<&VulkanDispatch::vkGetBufferDeviceAddress>(address);
    table.o.override<&VulkanDispatch::vkGetBufferDeviceAddressKHR>(address);
    table.o.override<&VulkanDispatch::vkGetBufferDeviceAddressEXT>(address);
    table.o.override<&VulkanDispatch::vkGetBufferOpaqueCaptureAddress>(
        [&](VkDevice, const VkBufferDeviceAddressInfo*) -> uint64_t {
            ++driverCalls;
            return 0x7f0000002000ull;
        });
    table.o.override<&VulkanDispatch::vkGetDeviceMemoryOpaqueCaptureAddress>(
        [&](VkDevice, const VkDeviceMemoryOpaqueCaptureAddressInfo*) -> uint64_t {
            ++driverCalls;
            return 0x7f0000003000ull;
        });
    table.apply();
    Bytes bufferInfo;
    bufferInfo.handle(h.device).head(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO).u64(0);
    Bytes memoryInfo;
    memoryInfo.handle(h.device)
        .head(VK_STRUCTURE_TYPE_DEVICE_MEMORY_OPAQUE_CAPTURE_ADDRESS_INFO)
        .handle(memory);
    // The aliases take the same structures as the core commands, so they share packets. The table
    // holds pointers, and both packets outlive the loop.
    const std::pair<uint32_t, const Bytes*> queries[] = {
        {zandle_vk::OP_vkGetBufferDeviceAddress, &bufferInfo},
        {zandle_vk::OP_vkGetBufferDeviceAddressKHR, &bufferInfo},
        {zandle_vk::OP_vkGetBufferDeviceAddressEXT, &bufferInfo},
        {zandle_vk::OP_vkGetBufferOpaqueCaptureAddress, &bufferInfo},
        {zandle_vk::OP_vkGetBufferOpaqueCaptureAddressKHR, &bufferInfo},
        {zandle_vk::OP_vkGetDeviceMemoryOpaqueCaptureAddress, &memoryInfo},
        {zandle_vk::OP_vkGetDeviceMemoryOpaqueCaptureAddressKHR, &memoryInfo},
    };
    for (const auto& [opcode, params] : queries) {
        EXPECT_EQ(road.call(opcode, *params), std::vector<uint8_t>(8, 0)) << opcode;
    }
    EXPECT_EQ(driverCalls, 0);
    EXPECT_FALSE(road.decoder->faulted());
}

// What lavapipe lacks (memory priority, DRM format modifiers) is refused with the whole reply:
// nothing for the void command, the zeroed properties and VK_ERROR_EXTENSION_NOT_PRESENT.
TEST_F(VkDecoderMemoryCasesTest, CommandsLavapipeLacksAnswerTheirRefusedLayout) {
    // These are preconditions: the refusals below are counted as missing entries, which requires
    // the dispatch table to have none for these two commands.
    ASSERT_EQ(nullptr, h.vk->vkSetDeviceMemoryPriorityEXT);
    ASSERT_EQ(nullptr, h.vk->vkGetImageDrmFormatModifierPropertiesEXT);
    const uint64_t missing = zandle_vk::vkdec::refusalCount(Refusal::MissingEntry);
    Bytes priority;
    priority.handle(h.device).handle(memory).f32(0.25f);
    // A void command has no result to carry the refusal, so its reply is empty and only the
    // refusal counter shows that it was turned down.
    EXPECT_TRUE(road.call(zandle_vk::OP_vkSetDeviceMemoryPriorityEXT, priority).empty());
    // Vulkan requires the image: a box of a made-up one, as the command never reaches a driver.
    const VkImage image =
        zandle_vk::new_boxed_non_dispatchable_VkImage(reinterpret_cast<VkImage>(uintptr_t{0x7170}));
    Bytes modifier;
    modifier.handle(h.device).handle(image);
    // The output structure goes in with a non-zero modifier, so the zero expected in the reply has
    // to come from the decoder.
    modifier.head(VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_PROPERTIES_EXT).u64(77);
    Bytes refused;
    refused.head(VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_PROPERTIES_EXT)
        .u64(0)
        .u32(VK_ERROR_EXTENSION_NOT_PRESENT);
    EXPECT_EQ(road.call(zandle_vk::OP_vkGetImageDrmFormatModifierPropertiesEXT, modifier), refused.b);
    // One refusal for each of the two commands.
    EXPECT_EQ(zandle_vk::vkdec::refusalCount(Refusal::MissingEntry), missing + 2);
    EXPECT_FALSE(road.decoder->faulted());
    zandle_vk::delete_VkImage(image);
}

// A free with a reply answers VK_SUCCESS, the memory's box gone; a null memory frees nothing.
TEST_F(VkDecoderMemoryCasesTest, FreeWithAReplyAnswersSuccessAndDropsTheBox) {
    Bytes none;
    // A null memory, followed by the marker for an absent allocator. The fixture's own memory must
    // survive this call, as the unboxing check shows.
    none.handle(h.device).u64(0).be64(0);
    EXPECT_EQ(road.call(zandle_vk::OP_vkFreeMemorySyncBRONTEL, none), resultBytes(VK_SUCCESS));
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDeviceMemory(memory));
    Bytes free;
    free.handle(h.device).handle(memory).be64(0);
    EXPECT_EQ(road.call(zandle_vk::OP_vkFreeMemorySyncBRONTEL, free), resultBytes(VK_SUCCESS));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDeviceMemory(memory));
    // Looked up with the driver's handle saved in SetUp, since the box no longer unboxes. The
    // state must have dropped its mapping record along with the memory.
    EXPECT_EQ(nullptr, h.state->getMappedHostPointer(hostMemory));
    // Tells TearDown that the memory is already freed.
    memory = VK_NULL_HANDLE;
}

}  // namespace
