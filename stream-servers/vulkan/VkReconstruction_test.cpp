/*
 * Checks the two handle tables, then the recorder that saves object creation for replay, then the
 * reading of a saved stream. The fixture's create() and destroy() put each test's objects through
 * one fixed order of recorder calls, and opcodes() and handles() turn the saved byte buffers back
 * into lists to compare. The load tests hand readSaved streams built byte by byte, or one just
 * written by save. Stream length words are big-endian, while packet headers and the combined
 * buffer are read in host order.
 */
#include "stream-servers/vulkan/VkReconstruction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/MemStream.h"

namespace zandle_vk {
namespace {

struct Item {
    int v = 0;
};

// Boxed-handle-like values: a type tag in the high bits, an index below.
constexpr uint64_t handle(uint16_t tag, uint32_t index) {
    // The tag is widened before the shift, since a shift by 48 does not fit in an int. handle(5,
    // 10) gives 0x000500000000000A, with bits 32 to 47 left at zero.
    return (uint64_t{tag} << 48) | index;
}

TEST(GenerationalTableTest, GenerationsRunFromZeroThroughFFFFThenOne) {
    GenerationalTable<Item> t;
    std::vector<uint64_t> seen;
    uint64_t h = t.add(Item{1}, 1);
    EXPECT_EQ(h, uint64_t{1} << 48);  // slot 0, generation 0
    // 0x10001 rounds take slot 0 through every 16-bit generation and one step past the wrap.
    for (int i = 0; i < 0x10001; ++i) {
        // Bits 32 to 47 of a handle hold its generation, between the type tag and the slot index.
        seen.push_back((h >> 32) & 0xFFFF);
        ASSERT_TRUE(t.remove(h));
        EXPECT_EQ(t.get(h), nullptr);
        h = t.add(Item{2}, 1);
        // The freed slot has to be the next one handed out; otherwise its generation would not
        // advance once per round and the indexes into seen would mean nothing.
        ASSERT_EQ(h & 0xFFFFFFFF, 0u);
    }
    EXPECT_EQ(seen[0], 0u);
    EXPECT_EQ(seen[1], 1u);
    EXPECT_EQ(seen[0xFFFF], 0xFFFFu);
    // The generation after 0xFFFF is 1, so generation 0 marks only the first use of a slot.
    EXPECT_EQ(seen[0x10000], 1u);
    EXPECT_EQ(t.add(Item{}, 0), 0u);  // no type tag, no record
}

TEST(GenerationalTableTest, ClearInvalidatesEveryHandleAndRestartsAtSlotZero) {
    GenerationalTable<Item> t;
    std::vector<uint64_t> handles;
    for (int i = 0; i < 5; ++i) handles.push_back(t.add(Item{i}, 1));
    // One slot is already free when clear() runs, so clearing is tried on a mix of live and freed
    // slots.
    t.remove(handles[2]);
    t.clear();
    for (uint64_t h : handles) EXPECT_EQ(t.get(h), nullptr);
    EXPECT_EQ(t.liveCount(), 0u);
    const uint64_t again = t.add(Item{9}, 1);
    // Only the index half is compared, which leaves the generation after a clear open.
    EXPECT_EQ(again & 0xFFFFFFFF, 0u);
    ASSERT_NE(t.get(again), nullptr);
    EXPECT_EQ(t.get(again)->v, 9);
    int live = 0;
    t.forEachLive([&](uint64_t, const Item&) { ++live; });
    EXPECT_EQ(live, 1);  // slots grown but never handed out are not records
}

TEST(HandleIndexedTableTest, SlotsAreTheLowBitsAndAGarbageValueCostsOneEntry) {
    HandleIndexedTable<Item> t;
    t.add(handle(5, 10), Item{1});
    EXPECT_NE(t.get(handle(7, 10)), nullptr);         // same low 32 bits, same slot
    EXPECT_EQ(t.getExact(handle(7, 10)), nullptr);    // but not the same handle
    // Used directly as an array position, this index would need over four billion entries; the
    // count of 2 below shows that a slot is paid for per added handle.
    t.add(handle(5, 0xFFFFFFF0u), Item{2});
    EXPECT_EQ(t.slotCount(), 2u);
    EXPECT_TRUE(t.markRemoved(handle(5, 10)));
    EXPECT_EQ(t.get(handle(5, 10)), nullptr);
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// recorder.
class VkReconstructionTest : public ::testing::Test {
protected:
    // Files a create as the recorder does: handles, parent link, a record with its bytes.
    uint64_t create(uint32_t opcode, std::vector<uint64_t> out, uint64_t parent,
                    std::vector<uint8_t> bytes = {1, 2, 3, 4}) {
        // The handles are registered before anything links to them, and the record has its bytes
        // before it is tied to the handles. Passing several handles makes them share one record.
        r.addHandles(out.data(), static_cast<uint32_t>(out.size()));
        // A parent of 0 makes the handles roots: no link is recorded, so no other object's removal
        // reaches them.
        if (parent) r.addHandleDependency(out.data(), static_cast<uint32_t>(out.size()), parent);
        const uint64_t api = r.createApiInfo();
        r.setApiTrace(api, opcode, bytes.data(), bytes.size());
        r.forEachHandleAddApi(out.data(), static_cast<uint32_t>(out.size()), api);
        r.setCreatedHandlesForApi(api, out.data(), static_cast<uint32_t>(out.size()));
        return api;
    }
    void destroy(std::vector<uint64_t> handles) {
        r.removeHandles(handles.data(), static_cast<uint32_t>(handles.size()));
    }
    // The opcodes of the saved packets, in order.
    static std::vector<uint32_t> opcodes(const VkReconstruction::Saved& s) {
        std::vector<uint32_t> ops;
        // Each packet starts with a 4-byte opcode and a 4-byte length that counts those 8 bytes
        // too, so adding len lands on the next packet. Default records carry 4 parameter bytes,
        // have length 12 and start at 0, 12, 24. The walk relies on every length being nonzero.
        for (size_t at = 0; at + 8 <= s.packets.size();) {
            uint32_t op, len;
            // The fields are copied out because a packet can start at an offset that is not
            // aligned for uint32_t.
            memcpy(&op, s.packets.data() + at, 4);
            memcpy(&len, s.packets.data() + at + 4, 4);
            ops.push_back(op);
            at += len;
        }
        return ops;
    }
    static std::vector<uint64_t> handles(const VkReconstruction::Saved& s) {
        // The byte count has to be a multiple of 8: the copy below takes all of it, while the
        // vector has room for whole handles only.
        std::vector<uint64_t> hs(s.handles.size() / 8);
        // An empty vector may return a null data(), which memcpy must not be given even for a
        // length of 0.
        if (!hs.empty()) memcpy(hs.data(), s.handles.data(), s.handles.size());
        return hs;
    }

    VkReconstruction r;
    // The low 32 bits run from 1 to 6 without a repeat, so none of these handles share a slot; the
    // slot reuse test makes its own clashing pair.
    const uint64_t instance = handle(1, 1), physical = handle(2, 2), device = handle(3, 3);
    const uint64_t buffer = handle(9, 4), memory = handle(8, 5), pool = handle(10, 6);
};

TEST_F(VkReconstructionTest, EmptySaveIsEightZeroBytes) {
    tavoro::base::MemStream stream;
    r.save(&stream);
    std::vector<uint8_t> bytes(static_cast<size_t>(stream.bufferedBytes()));
    stream.read(bytes.data(), bytes.size());
    // These are two 32-bit length words, handles then packets, both 0 and with nothing after
    // either.
    EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0));
}

TEST_F(VkReconstructionTest, InstancePhysicalDeviceDeviceBufferSaveInRecordingOrder) {
    create(20000, {instance}, 0);
    create(20002, {physical}, instance);
    create(20011, {device}, physical);
    // Twenty bytes instead of the default four give this packet a length unlike the 12 of the
    // others.
    create(20050, {buffer}, device, std::vector<uint8_t>(20, 0xAB));
    const auto saved = r.saveBuffers();
    EXPECT_EQ(opcodes(saved), (std::vector<uint32_t>{20000, 20002, 20011, 20050}));
    EXPECT_EQ(handles(saved), (std::vector<uint64_t>{instance, physical, device, buffer}));
    // A record of 20 parameter bytes: opcode, 28, the bytes.
    const size_t last = saved.packets.size() - 28;
    uint32_t op, len;
    memcpy(&op, saved.packets.data() + last, 4);
    memcpy(&len, saved.packets.data() + last + 4, 4);
    EXPECT_EQ(op, 20050u);
    EXPECT_EQ(len, 28u);
    EXPECT_EQ(std::vector<uint8_t>(saved.packets.begin() + last + 8, saved.packets.end()),
              std::vector<uint8_t>(20, 0xAB));
}

TEST_F(VkReconstructionTest, RecordingOrderHoldsWhereTheTreeWouldReorder) {
    // A sampler made before the layout that names it, both children of the device: the
    // layout's record must follow the sampler's whatever their handle values.
    create(20000, {instance}, 0);
    create(20011, {device}, instance);
    // The sampler has both the higher tag and the higher index, so sorting by handle value or by
    // slot would put the layout first and fail the check.
    const uint64_t sampler = handle(20, 40), layout = handle(19, 30);
    create(20070, {sampler}, device);
    create(20072, {layout}, device);
    EXPECT_EQ(opcodes(r.saveBuffers()), (std::vector<uint32_t>{20000, 20011, 20070, 20072}));
}

TEST_F(VkReconstructionTest, DestroyingADeviceRemovesItsWholeSubtree) {
    create(20000, {instance}, 0);
    create(20011, {device}, instance);
    create(20085, {pool}, device);
    const uint64_t cbs[2] = {handle(12, 7), handle(12, 8)};
    // Both command buffers come from one record and sit two levels below the device, so removal
    // has to go past the direct children.
    create(20088, {cbs[0], cbs[1]}, pool);
    destroy({device});
    for (uint64_t h : {device, pool, cbs[0], cbs[1]}) EXPECT_FALSE(r.hasHandle(h));
    EXPECT_TRUE(r.hasHandle(instance));
    EXPECT_EQ(opcodes(r.saveBuffers()), (std::vector<uint32_t>{20000}));
    // Only the instance's record is left; the records of the device, the pool and the command
    // buffers went with their handles.
    EXPECT_EQ(r.liveApiCount(), 1u);
}

TEST_F(VkReconstructionTest, SharedRecordStaysWhileAnyHandleLivesAndNamesItsDeadHandles) {
    create(20000, {instance}, 0);
    create(20011, {device}, instance);
    const std::vector<uint64_t> sets = {handle(15, 20), handle(15, 21), handle(15, 22)};
    const uint64_t api = create(20077, sets, device);
    destroy({sets[1]});
    // The callback gets a record that is still saved together with its dead handles, and what it
    // appends to out lands directly behind that record's packet.
    const auto deadPackets = [](const VkReconstruction::ApiInfo& info,
                                const std::vector<uint64_t>& dead, std::vector<uint8_t>& out) {
        EXPECT_EQ(info.opcode, 20077u);
        // A failed ASSERT returns from the lambda only, which is enough to keep dead[0] from being
        // read when the list is empty.
        ASSERT_EQ(dead.size(), 1u);
        // The length 16 is the 8-byte header plus one 8-byte handle; opcodes() needs it to be
        // exact to step over this packet.
        const uint32_t header[2] = {20078, 16};
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(header),
                   reinterpret_cast<const uint8_t*>(header) + 8);
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(&dead[0]),
                   reinterpret_cast<const uint8_t*>(&dead[0]) + 8);
    };
    auto saved = r.saveBuffers(deadPackets);
    EXPECT_EQ(opcodes(saved), (std::vector<uint32_t>{20000, 20011, 20077, 20078}));
    // The record recreates all three under their values; the freed one goes right after.
    EXPECT_EQ(handles(saved), (std::vector<uint64_t>{instance, device, sets[0], sets[1], sets[2]}));
    EXPECT_EQ(r.deadCreatedHandles(api), (std::vector<uint64_t>{sets[1]}));
    // Once the last two handles are gone nothing holds the record, so it leaves the save and its
    // id no longer resolves.
    destroy({sets[0], sets[2]});
    EXPECT_EQ(opcodes(r.saveBuffers()), (std::vector<uint32_t>{20000, 20011}));
    EXPECT_EQ(r.getApiInfo(api), nullptr);
}

TEST_F(VkReconstructionTest, MappingsFollowEveryCreationAndOnlyTheLatestStays) {
    create(20000, {instance}, 0);
    create(20011, {device}, instance);
    create(20021, {memory}, device);
    // Two modifying records with the same opcode go to one handle, and their payload bytes, 0 and
    // then 1, tell which of them was kept.
    for (int i = 0; i < 2; ++i) {
        const uint64_t api = r.createApiInfo();
        const uint8_t b[1] = {static_cast<uint8_t>(i)};
        r.setApiTrace(api, 20317, b, 1);
        r.forEachHandleAddModifyApi(&memory, 1, api);
    }
    create(20050, {buffer}, device);  // made after the mapping, saved before it
    const auto saved = r.saveBuffers();
    EXPECT_EQ(opcodes(saved), (std::vector<uint32_t>{20000, 20011, 20021, 20050, 20317}));
    EXPECT_EQ(saved.packets.back(), 1);  // the second mapping's byte
    // Removing the memory takes its creation and its mapping record along. The buffer stays
    // because its parent is the device.
    destroy({memory});
    EXPECT_EQ(opcodes(r.saveBuffers()), (std::vector<uint32_t>{20000, 20011, 20050}));
}

TEST_F(VkReconstructionTest, SlotReuseNeitherRemovesNorFollowsAnotherHandle) {
    create(20000, {instance}, 0);
    create(20011, {device}, instance);
    // Both handles have index 50 and differ only in the tag, so a lookup by slot alone would
    // confuse them.
    const uint64_t oldBuffer = handle(9, 50), newImage = handle(11, 50);
    create(20050, {oldBuffer}, device);
    destroy({oldBuffer});
    // The registry hands the slot to an image of another device tree (a root here).
    create(20054, {newImage}, 0);
    destroy({device});  // the device's child list still names slot 50
    EXPECT_TRUE(r.hasHandle(newImage));
    EXPECT_EQ(opcodes(r.saveBuffers()), (std::vector<uint32_t>{20000, 20054}));
}

TEST_F(VkReconstructionTest, ACycleInTheTreeEndsRemovalAndSave) {
    create(20000, {instance}, 0);
    create(20011, {device}, instance);
    // A child list that leads back to its parent.
    r.addHandleDependency(&instance, 1, device);
    // The child links now run instance, device, instance; the save must still end and give each
    // record once.
    EXPECT_EQ(opcodes(r.saveBuffers()), (std::vector<uint32_t>{20000, 20011}));
    // Removal meets the same loop and has to finish with both objects gone, whichever one it
    // started from.
    destroy({instance});
    EXPECT_FALSE(r.hasHandle(device));
    EXPECT_EQ(r.liveApiCount(), 0u);
}

TEST_F(VkReconstructionTest, CountOnlyCreateRecordsNothingAndAbsentArraysAreIgnored) {
    // A null array comes with a nonzero count here, as in a Vulkan query that asks only for the
    // number of objects.
    r.addHandles(nullptr, 3);
    r.addHandleDependency(nullptr, 2, instance);
    r.removeHandles(nullptr, 1);
    // This is the opposite case, a valid pointer with a count of 0; the record id 1 was never
    // created in this test either.
    r.forEachHandleAddModifyApi(&memory, 0, 1);
    EXPECT_EQ(r.saveBuffers().packets.size(), 0u);
}

TEST_F(VkReconstructionTest, SetApiTraceKeepsTheLargerBuffer) {
    const uint64_t api = r.createApiInfo();
    std::vector<uint8_t> big(300, 1), small(100, 2);
    r.setApiTrace(api, 1, big.data(), big.size());
    r.setApiTrace(api, 2, small.data(), small.size());
    EXPECT_EQ(r.getApiInfo(api)->trace.size(), 300u);
    // The buffer keeps its 300 bytes while the current payload is 100, so the valid length is
    // traceBytes and not trace.size().
    EXPECT_EQ(r.getApiInfo(api)->traceBytes, 100u);
}

// Saved buffers: what a load reads before it replays anything.
TEST(VkReconstructionLoadTest, CorruptSavesAreRefusedBeforeReplay) {
    auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
        // The most significant byte goes first: be32(v, 8) appends 00 00 00 08.
        for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    auto packet = [](std::vector<uint8_t>& v, uint32_t op, uint32_t len) {
        v.insert(v.end(), reinterpret_cast<uint8_t*>(&op), reinterpret_cast<uint8_t*>(&op) + 4);
        v.insert(v.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 4);
        // The body is filled with zeros up to len, so packet(p, 20000, 12) adds 12 bytes in all. A
        // len of 8 or less adds the header alone.
        v.resize(v.size() + (len > 8 ? len - 8 : 0));
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> v;
        be32(v, 0);
        be32(v, 0);
        cases.push_back({"empty", v, true});
    }
    {
        std::vector<uint8_t> v;
        // The stream is a handle length, the handle bytes, a packet length and the packet bytes.
        be32(v, 8);
        v.insert(v.end(), 8, uint8_t{0});
        std::vector<uint8_t> p;
        packet(p, 20000, 12);
        be32(v, static_cast<uint32_t>(p.size()));
        v.insert(v.end(), p.begin(), p.end());
        cases.push_back({"one handle, one packet", v, true});
    }
    {
        std::vector<uint8_t> v;
        // Twelve bytes are one and a half handles.
        be32(v, 12);
        v.insert(v.end(), 12, uint8_t{0});
        be32(v, 0);
        cases.push_back({"odd handle length", v, false});
    }
    {
        std::vector<uint8_t> v;
        be32(v, 0);
        // All 4 promised bytes are present, but a packet header alone takes 8.
        be32(v, 4);
        v.insert(v.end(), 4, uint8_t{0});
        cases.push_back({"a 4-byte packet", v, false});
    }
    {
        std::vector<uint8_t> v;
        be32(v, 0);
        std::vector<uint8_t> p;
        // The packet claims 40 bytes while the section holds 16, so the outer length is honest and
        // only the packet's own length is wrong.
        packet(p, 20000, 40);
        be32(v, 16);
        v.insert(v.end(), p.begin(), p.begin() + 16);
        cases.push_back({"a packet past the buffer", v, false});
    }
    {
        std::vector<uint8_t> v;
        // The length promises 1048576 bytes of handles and 64 follow.
        be32(v, 1u << 20);
        v.insert(v.end(), 64, uint8_t{0});
        cases.push_back({"truncated", v, false});
    }
    {
        std::vector<uint8_t> v;
        // This value is a multiple of 8, so the rule on whole handles cannot be what refuses it.
        be32(v, 0xFFFFFFF8u);
        cases.push_back({"a length past the cap", v, false});
    }
    for (const Case& c : cases) {
        tavoro::base::MemStream stream;
        stream.write(c.bytes.data(), c.bytes.size());
        std::vector<uint8_t> combined;
        EXPECT_EQ(VkReconstruction::readSaved(&stream, &combined), c.ok) << c.what;
        // Even the empty save gives a non-empty result, because the combined buffer begins with
        // the handle length word; a refusal must leave nothing behind.
        EXPECT_EQ(combined.empty(), !c.ok) << c.what;
    }
}

TEST(VkReconstructionLoadTest, SaveReadBackGivesTheCombinedBuffer) {
    VkReconstruction r;
    const uint64_t inst = handle(1, 1);
    r.addHandles(&inst, 1);
    const uint64_t api = r.createApiInfo();
    const uint8_t bytes[4] = {9, 8, 7, 6};
    r.setApiTrace(api, 20000, bytes, 4);
    r.forEachHandleAddApi(&inst, 1, api);
    r.setCreatedHandlesForApi(api, &inst, 1);
    tavoro::base::MemStream stream;
    r.save(&stream);
    std::vector<uint8_t> combined;
    ASSERT_TRUE(VkReconstruction::readSaved(&stream, &combined));
    // The parts are the handle length word, one handle, and a packet of 8 header and 4 parameter
    // bytes. The stream's packet length word is not carried over.
    ASSERT_EQ(combined.size(), 4u + 8u + 12u);
    uint32_t l1;
    memcpy(&l1, combined.data(), 4);
    EXPECT_EQ(l1, 8u);
    uint64_t h;
    memcpy(&h, combined.data() + 4, 8);
    EXPECT_EQ(h, inst);
}

}  // namespace
}  // namespace zandle_vk
