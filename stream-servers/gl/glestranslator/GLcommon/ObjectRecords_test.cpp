// Object records, buffer range lists and attribute array records: byte-exact snapshot records,
// their refusal of corrupt data, and the bounds of buffer updates. Fake host entries only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESpointer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"
#include "tests/support/FakeHostGlNames.h"

namespace {

using tavoro::base::MemStream;
using Bytes = std::vector<unsigned char>;

// Reads through a rewound copy, so the caller's stream keeps its own read position: a test can
// compare the bytes of a record and still load an object from the same stream afterwards, or
// compare a record that a load has already consumed.
Bytes bytesOf(const MemStream& stream) {
    MemStream copy = stream;
    Bytes out(static_cast<size_t>(copy.bufferedBytes()));
    copy.resetRead();
    copy.read(out.data(), out.size());
    return out;
}

// Appends the most significant byte first, so 0x1234 becomes 00 00 12 34. The expected records are
// built from this and never from the stream class under test.
void be32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// Gives half-open [start, end) pairs in list order, without sorting, so comparisons with the
// result also pin the order in which the list holds its ranges.
std::vector<std::pair<int, int>> spans(const RangeList& list) {
    std::vector<std::pair<int, int>> out;
    for (const Range& r : list.ranges()) out.emplace_back(r.getStart(), r.getEnd());
    return out;
}

// Takes [start, end) pairs, whereas Range takes a start and a size: {2, 8} becomes Range(2, 6).
RangeList listOf(std::initializer_list<std::pair<int, int>> spans) {
    RangeList list;
    for (auto [start, end] : spans) list.add(Range(start, end - start));
    return list;
}

TEST(RangeListTest, IntersectAndUnite) {
    // Ranges are given as start and size, while common and cover are start and end. The rows show
    // that touching ranges unite without intersecting, and that a single missing unit, 10 to 11,
    // is enough to prevent both.
    struct Case {
        Range a, b;
        bool intersects;
        std::pair<int, int> common;
        bool unites;
        std::pair<int, int> cover;
    } cases[] = {
        {Range(0, 10), Range(10, 10), false, {}, true, {0, 20}},   // touching
        {Range(0, 10), Range(11, 9), false, {}, false, {}},        // a gap
        {Range(0, 10), Range(5, 10), true, {5, 10}, true, {0, 15}},
        {Range(2, 3), Range(0, 10), true, {2, 5}, true, {0, 10}},  // inside
        {Range(4, 0), Range(4, 0), false, {}, false, {}},          // empty cover
    };
    for (const Case& c : cases) {
        // Both outputs start as a marker range at 99 that no row can produce, so a write to common
        // by a failing intersect shows up below.
        Range common(99, 1), cover(99, 1);
        EXPECT_EQ(c.a.intersect(c.b, common), c.intersects);
        EXPECT_EQ(c.a.unite(c.b, cover), c.unites);
        if (c.intersects) {
            EXPECT_EQ(std::make_pair(common.getStart(), common.getEnd()), c.common);
            EXPECT_EQ(common.getSize(), c.common.second - c.common.first);
        } else {
            EXPECT_EQ(common.getStart(), 99);  // untouched
        }
        if (c.unites) {
            EXPECT_EQ(std::make_pair(cover.getStart(), cover.getEnd()), c.cover);
        }
    }
}

TEST(RangeListTest, RemoveAndCoalesce) {
    RangeList list = listOf({{0, 10}});
    RangeList removed;
    // Cutting [4, 6) out of the middle of [0, 10) splits the entry in two and moves the cut part
    // to the second list.
    list.remove(Range(4, 2), removed);
    using Spans = std::vector<std::pair<int, int>>;
    EXPECT_EQ(spans(list), (Spans{{6, 10}, {0, 4}}));  // the right remainder first
    EXPECT_EQ(spans(removed), (Spans{{4, 6}}));

    RangeList whole = listOf({{0, 10}});
    RangeList gone;
    whole.remove(Range(5, 0), gone);  // empty: nothing changes
    EXPECT_EQ(whole.count(), 1);
    whole.remove(Range(0, 10), gone);
    EXPECT_TRUE(whole.isEmpty());
    EXPECT_EQ(spans(gone), (Spans{{0, 10}}));

    RangeList several = listOf({{0, 4}, {6, 10}, {20, 30}});
    RangeList out;
    // From [0, 4), [6, 10) and [20, 30) this leaves [0, 2), [8, 10) and [20, 25), and hands out
    // [2, 4), [6, 8) and [25, 30). One removed range can cut several entries, and the part of [25,
    // 40) that the list never held is not reported. No two results touch, so coalescing keeps
    // three in each list.
    several.removeAll(listOf({{2, 8}, {25, 40}}), out);
    out.coalesce();
    several.coalesce();
    EXPECT_EQ(several.count(), 3);
    EXPECT_EQ(out.count(), 3);

    // The entries are out of order and only touch, so merging them into one needs ordering by
    // start as well as joining at equal ends.
    RangeList merge = listOf({{5, 8}, {0, 2}, {2, 5}});
    merge.add(Range(30, 0));  // empty ranges are not added
    merge.coalesce();
    EXPECT_EQ(spans(merge), (Spans{{0, 8}}));
    merge.removeAt(3);  // past the end: nothing
    EXPECT_EQ(merge.count(), 1);
    merge.removeAt(0);
    EXPECT_TRUE(merge.isEmpty());
}

TEST(RangeSetTest, AddMergesAndClaimSplits) {
    using Spans = std::vector<std::pair<int, int>>;
    auto spansOf = [](const RangeSet& set) {
        Spans out;
        for (const Range& r : set.ranges()) out.emplace_back(r.getStart(), r.getEnd());
        return out;
    };
    RangeSet set;
    // {4, 6} extends {0, 4} by touching it, {11, 21} bridges {10, 12} and {20, 30} into one entry,
    // and the empty {40, 40} leaves no trace.
    for (auto [start, end] : Spans{{20, 30}, {0, 4}, {10, 12}, {4, 6}, {11, 21}, {40, 40}}) {
        set.add(Range(start, end - start));
    }
    EXPECT_EQ(spansOf(set), (Spans{{0, 6}, {10, 30}}));  // touching and overlapping merge

    RangeList claimed;
    // A claim returns only what the set holds and takes it out. {28, 50} is cut to {28, 30}, and
    // {5, 11} reaches across the gap between 6 and 10, so it yields {5, 6} and {10, 11}. The
    // result is in ascending order although the request is not.
    set.claim(listOf({{2, 3}, {12, 14}, {28, 50}, {5, 11}}), claimed);
    EXPECT_EQ(spans(claimed), (Spans{{2, 3}, {5, 6}, {10, 11}, {12, 14}, {28, 30}}));
    EXPECT_EQ(spansOf(set), (Spans{{0, 2}, {3, 5}, {11, 12}, {14, 28}}));
    RangeList none;
    // At this point the set has entries that start at 11 and end at 28. Ends are exclusive, so a
    // request ending at 11 shares nothing with the entry starting there.
    set.claim(listOf({{6, 11}, {30, 40}}), none);  // only touching: nothing
    EXPECT_TRUE(none.isEmpty());

    // Writes at and past the last entry, front to back: a rewrite inside it, one reaching
    // into it, one touching its end, an empty one past it, one past it, one starting before it.
    RangeSet tail;
    // The entry {10, 14} grows to 16 and then to 18, while {11, 13} changes nothing and {30, 30}
    // is dropped. {19, 25} swallows {20, 22} and takes its earlier start. {6, 9} has to go in
    // ahead of {10, 18} and stays separate, because 9 and 10 leave one unit between them.
    for (auto [start, end] : Spans{{0, 4}, {10, 14}, {11, 13}, {12, 16}, {16, 18}, {30, 30},
                                   {20, 22}, {19, 25}, {6, 9}}) {
        tail.add(Range(start, end - start));
    }
    EXPECT_EQ(spansOf(tail), (Spans{{0, 4}, {6, 9}, {10, 18}, {19, 25}}));

    // Past the bound, neighbours merge: a superset of what was added.
    RangeSet many;
    // One unit at every third position leaves gaps of two, so no two of these ranges touch and any
    // merging seen here comes from the limit on entries.
    for (int i = 0; i < 1000; ++i) many.add(Range(3 * i, 1));
    EXPECT_LE(many.count(), RangeSet::kMaxEntries);
    for (int i = 0; i < 1000; ++i) {
        const auto& r = many.ranges();
        const bool inside = std::any_of(r.begin(), r.end(), [i](const Range& x) {
            return x.getStart() <= 3 * i && 3 * i < x.getEnd();
        });
        ASSERT_TRUE(inside) << i;
    }
}

// Every length of a short write lands exactly: its bytes, and none around it.
TEST(GLESbufferTest, SubBufferWritesOfEveryShortLength) {
    // The longest write covers bytes 5 to 24 of 32, which leaves filler on both sides at every
    // length.
    for (size_t n = 0; n <= 20; ++n) {
        SCOPED_TRACE(n);
        GLESbuffer buffer;
        Bytes expected(32, 0xAB);
        ASSERT_TRUE(buffer.setBuffer(32, GL_DYNAMIC_DRAW, expected.data(), expected.size()));
        Bytes write(n);
        // The values run from 1 to 20 and never equal the 0xAB filler, so a byte that is missing,
        // shifted or written too far changes the comparison.
        for (size_t i = 0; i < n; ++i) write[i] = static_cast<uint8_t>(i + 1);
        ASSERT_TRUE(buffer.setSubBuffer(5, static_cast<int64_t>(n), write.data(), n));
        std::copy(write.begin(), write.end(), expected.begin() + 5);
        EXPECT_EQ(Bytes(buffer.getData(), buffer.getData() + 32), expected);
    }
}

TEST(GLESbufferTest, SubBufferBoundsAndConversions) {
    GLESbuffer buffer;
    const Bytes sixteen(16, 0xAB);
    ASSERT_TRUE(buffer.setBuffer(16, GL_DYNAMIC_DRAW, sixteen.data(), sixteen.size()));
    const Bytes eight(8, 0x11);
    // A write fits when offset and size are not negative, their sum is at most 16 and the data is
    // at least as long as the size. In the third row the sum is 2^32 + 16, which would pass as 16
    // if cut to 32 bits. That row also announces 32 bytes while the array holds 8, so the refusal
    // has to come before any byte is read. An empty write exactly at the end is allowed.
    struct Case {
        int64_t offset, size;
        size_t dataLength;
        bool fits;
    } cases[] = {
        {8, 8, 8, true},
        {9, 8, 8, false},
        {(int64_t(1) << 32) - 16, 32, 32, false},  // the sum overflows 32 bits
        {-1, 4, 8, false},
        {0, -4, 8, false},
        {0, 8, 4, false},  // the caller's data is shorter than the size
        {16, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(buffer.setSubBuffer(c.offset, c.size, eight.data(), c.dataLength), c.fits);
    }
    // Only the first row changes bytes, 8 to 15, so byte 7 keeps its fill and byte 8 marks where
    // the write began.
    EXPECT_EQ(buffer.getData()[7], 0xAB);
    EXPECT_EQ(buffer.getData()[8], 0x11);

    GLESbuffer fresh;
    // A new store is pending for conversion over its whole size, even without initial data. Each
    // byte is handed out once: after [0, 4) has been claimed, a claim of [0, 8) returns only [4,
    // 8).
    ASSERT_TRUE(fresh.setBuffer(16, GL_STATIC_DRAW, nullptr, 0));
    RangeList claimed;
    fresh.claimConversions(listOf({{0, 4}}), claimed);
    using Spans = std::vector<std::pair<int, int>>;
    EXPECT_EQ(spans(claimed), (Spans{{0, 4}}));
    RangeList next;
    fresh.claimConversions(listOf({{0, 8}}), next);
    EXPECT_EQ(spans(next), (Spans{{4, 8}}));
}

TEST(GLESbufferTest, BadSizesLeaveTheShadowAlone) {
    GLESbuffer buffer;
    const Bytes four = {1, 2, 3, 4};
    ASSERT_TRUE(buffer.setBuffer(4, GL_STATIC_DRAW, four.data(), four.size()));
    // Both refusals have to happen before any state changes, since size, usage and contents are
    // checked afterwards against the first call. The usage differs on purpose, so a partial update
    // would be visible.
    EXPECT_FALSE(buffer.setBuffer(-1, GL_DYNAMIC_DRAW, four.data(), four.size()));
    EXPECT_FALSE(buffer.setBuffer(64, GL_DYNAMIC_DRAW, four.data(), four.size()));  // short data
    EXPECT_EQ(buffer.getSize(), 4u);
    EXPECT_EQ(buffer.getUsage(), GLenum(GL_STATIC_DRAW));
    EXPECT_EQ(Bytes(buffer.getData(), buffer.getData() + 4), four);
}

TEST(GLESbufferTest, SizesPastTheShadowLimitKeepTheirRecord) {
    nimbrel::test::FakeHostGlNames::install();
    // The three sizes are one byte past the limit, 3 GiB, which no longer fits a signed 32-bit
    // number, and 2^40, which no longer fits an unsigned one either.
    for (const int64_t size : {GLESbuffer::kMaxSize + 1, int64_t(3) << 30, int64_t(1) << 40}) {
        SCOPED_TRACE(size);
        GLESbuffer buffer;
        ASSERT_TRUE(buffer.setBuffer(size, GL_DYNAMIC_DRAW, nullptr, 0));
        EXPECT_EQ(buffer.getSize(), static_cast<uint64_t>(size));
        EXPECT_FALSE(buffer.hasShadow());
        EXPECT_EQ(buffer.getData(), nullptr);
        EXPECT_FALSE(buffer.hasPendingConversions());
        EXPECT_EQ(buffer.getConvertedData(), nullptr);
        // Updates are bounded by the 64-bit size; the host alone takes their bytes.
        const Bytes eight(8, 0x11);
        // The first write ends exactly at the size and the second ends one byte past it.
        EXPECT_TRUE(buffer.setSubBuffer(size - 8, 8, eight.data(), eight.size()));
        EXPECT_FALSE(buffer.setSubBuffer(size - 7, 8, eight.data(), eight.size()));
        // INT64_MAX + 8 does not fit in 64 signed bits, so the bound has to hold without forming
        // that sum.
        EXPECT_FALSE(buffer.setSubBuffer(INT64_MAX, 8, eight.data(), eight.size()));
        // A snapshot record holds a 32-bit size: such a buffer is kept empty.
        MemStream stream;
        buffer.onSave(&stream, 5);
        Bytes expected;
        // The leading 3 is the tag that objectDataTypeToNamedObjectType maps to VERTEXBUFFER. The
        // size is written as 0, so no contents follow, but the usage is kept.
        be32(expected, 3);
        be32(expected, 0);
        be32(expected, GL_DYNAMIC_DRAW);
        expected.push_back(0);
        EXPECT_EQ(bytesOf(stream), expected);
    }
    // The record follows a later, smaller size with a shadow again.
    GLESbuffer buffer;
    ASSERT_TRUE(buffer.setBuffer(int64_t(3) << 30, GL_DYNAMIC_DRAW, nullptr, 0));
    // The explicit length of 4 leaves out the literal's terminating zero.
    ASSERT_TRUE(buffer.setBuffer(4, GL_DYNAMIC_DRAW, "abcd", 4));
    EXPECT_TRUE(buffer.hasShadow());
    EXPECT_EQ(memcmp(buffer.getData(), "abcd", 4), 0);
    nimbrel::test::FakeHostGlNames::uninstall();
}

TEST(GLESbufferTest, ManyDisjointWritesStayBoundedAndClaimable) {
    constexpr int kWrites = 8000;
    GLESbuffer buffer;
    ASSERT_TRUE(buffer.setBuffer(2 * kWrites, GL_DYNAMIC_DRAW, nullptr, 0));
    RangeList all;
    // The fresh store is pending as a whole, so it is claimed first. Otherwise each write below
    // would fall inside that one range and the entry limit would never be reached.
    buffer.claimConversions(listOf({{0, 2 * kWrites}}), all);
    ASSERT_FALSE(buffer.hasPendingConversions());
    const unsigned char one = 7;
    // Writes at even offsets leave every odd byte as a gap, so no two of them touch and the set
    // can only stay small by joining across gaps.
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(buffer.setSubBuffer(2 * i, 1, &one, 1));
    EXPECT_LE(buffer.pendingRangeCount(), RangeSet::kMaxEntries);
    // Every written byte is still pending (the set may hold more, never less).
    RangeList claimed;
    buffer.claimConversions(listOf({{0, 2 * kWrites}}), claimed);
    // Marking single bytes makes the check independent of how the claim is divided into ranges.
    // Indexing by position stays in bounds because a claim lies within the requested [0, 16000).
    std::vector<bool> covered(2 * kWrites, false);
    for (const Range& r : claimed.ranges()) {
        for (int b = r.getStart(); b < r.getEnd(); ++b) covered[b] = true;
    }
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(covered[2 * i]) << i;
    EXPECT_FALSE(buffer.hasPendingConversions());
}

TEST(GLESbufferTest, RecordsAreByteExact) {
    nimbrel::test::FakeHostGlNames::install();  // no map entry: contents come from the shadow
    GLESbuffer empty;
    MemStream stream;
    empty.onSave(&stream, 5);
    Bytes expected;
    be32(expected, 3);
    be32(expected, 0);
    be32(expected, GL_STATIC_DRAW);
    expected.push_back(0);
    EXPECT_EQ(bytesOf(stream), expected);

    GLESbuffer full;
    ASSERT_TRUE(full.setBuffer(3, GL_STREAM_DRAW, "abc", 3));
    full.setEverBound();
    MemStream fullStream;
    full.onSave(&fullStream, 5);
    // Three 32-bit words, the three content bytes and one more byte: 12 + 3 + 1 = 16. That last
    // byte carries the ever-bound flag, which the loaded buffer gives back below.
    EXPECT_EQ(fullStream.bufferedBytes(), 16);
    GLESbuffer loaded(&fullStream);
    ASSERT_FALSE(loaded.loadFailed());
    EXPECT_TRUE(loaded.needRestore());
    EXPECT_TRUE(loaded.wasEverBound());
    EXPECT_EQ(loaded.getSize(), 3u);
    EXPECT_EQ(memcmp(loaded.getData(), "abc", 3), 0);
    // Saved again before its restore: the shadow copy is written, the host is not asked.
    GLDispatch::glGetIntegerv = [](GLenum, GLint*) { ADD_FAILURE() << "host asked"; };
    GLDispatch::glBindBuffer = [](GLenum, GLuint) { ADD_FAILURE() << "host asked"; };
    GLDispatch::glUnmapBuffer = [](GLenum) -> GLboolean { return 0; };
    GLDispatch::glMapBufferRange = [](GLenum, GLintptr, GLsizeiptr, GLbitfield) -> void* {
        ADD_FAILURE() << "host asked";
        return nullptr;
    };
    MemStream again;
    loaded.onSave(&again, 5);
    // Equal bytes mean that usage, contents and the ever-bound flag all survive a load followed by
    // a save.
    EXPECT_EQ(bytesOf(again), bytesOf(fullStream));
    RangeList pending;
    // Loaded contents are pending as a whole, and the request for 100 bytes is cut to the three
    // that exist.
    loaded.claimConversions(listOf({{0, 100}}), pending);
    EXPECT_EQ(spans(pending), (std::vector<std::pair<int, int>>{{0, 3}}));
    nimbrel::test::FakeHostGlNames::uninstall();
}

TEST(TextureDataTest, RecordIsByteExact) {
    TextureData texture;
    texture.setTarget(GL_TEXTURE_2D);
    texture.width = 64;
    texture.height = 32;
    texture.hasImage = true;
    texture.cropRect[0] = 1;
    texture.cropRect[1] = 2;
    texture.cropRect[2] = 3;
    texture.cropRect[3] = 4;
    texture.storageLevels = 7;
    MemStream stream;
    texture.onSave(&stream, 0x1234);
    Bytes expected;
    // The leading 2 is the tag that maps to TEXTURE. The words after width and height are the
    // defaults of fields this test leaves alone, so changing such a default changes this record as
    // well.
    for (uint32_t v : {2u, uint32_t(GL_TEXTURE_2D), 64u, 32u, 0u, 0u, uint32_t(GL_RGBA),
                       uint32_t(GL_RGBA), uint32_t(GL_UNSIGNED_BYTE), 0u}) {
        be32(expected, v);
    }
    for (unsigned char b : {1, 0, 0, 0}) expected.push_back(b);
    be32(expected, 0);
    // The crop rectangle is stored low byte first, unlike the words written with be32 around it.
    for (unsigned char b : {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}) expected.push_back(b);
    // In order: the storage levels, a zero, the global name passed to onSave and the parameter
    // count. The total is 40 + 4 + 4 + 16 + 16 = 80 bytes.
    for (uint32_t v : {7u, 0u, 0x1234u, 0u}) be32(expected, v);
    ASSERT_EQ(expected.size(), 80u);
    EXPECT_EQ(bytesOf(stream), expected);

    TextureData loaded(&stream);
    ASSERT_FALSE(loaded.loadFailed());
    EXPECT_TRUE(loaded.needRestore());
    EXPECT_EQ(loaded.getGlobalName(), 0x1234u);
    EXPECT_EQ(loaded.cropRect[3], 4);
    EXPECT_EQ(loaded.storageLevels, 7u);
    EXPECT_EQ(loaded.getSaveableTextureRef(), nullptr);
}

TEST(TextureDataTest, ParametersAndSwizzles) {
    Bytes bytes;
    be32(bytes, 2);
    // The tag and these 18 words fill 76 bytes, so the parameter count lies at bytes 76 to 79 and
    // its pairs start at byte 80. The corrupt variants below are cut at these two offsets.
    for (int i = 0; i < 18; ++i) be32(bytes, 0);
    be32(bytes, 2);  // two pairs naming one parameter: the first wins
    for (uint32_t v : {uint32_t(GL_TEXTURE_SWIZZLE_R), uint32_t(GL_ZERO),
                       uint32_t(GL_TEXTURE_SWIZZLE_R), uint32_t(GL_ONE)}) {
        be32(bytes, v);
    }
    MemStream stream(MemStream::Buffer(bytes.begin(), bytes.end()));
    TextureData loaded(&stream);
    ASSERT_FALSE(loaded.loadFailed());
    EXPECT_EQ(loaded.getSwizzle(GL_TEXTURE_SWIZZLE_R), GL_ZERO);
    // A swizzle without a stored value answers with its own channel, while a parameter that is no
    // swizzle answers 0.
    EXPECT_EQ(loaded.getSwizzle(GL_TEXTURE_SWIZZLE_B), GL_BLUE);
    EXPECT_EQ(loaded.getSwizzle(GL_TEXTURE_SWIZZLE_A), GL_ALPHA);
    EXPECT_EQ(loaded.getSwizzle(GL_TEXTURE_MIN_FILTER), 0);

    // A count above the cap, or pairs the stream does not hold, refuse the record.
    for (uint32_t count : {TextureData::kMaxLoadedParameters + 1, 3u}) {
        Bytes bad(bytes.begin(), bytes.begin() + 76);
        be32(bad, count);
        bad.insert(bad.end(), bytes.begin() + 80, bytes.end());
        MemStream badStream(MemStream::Buffer(bad.begin(), bad.end()));
        EXPECT_TRUE(TextureData(&badStream).loadFailed()) << count;
    }

    TextureData live;
    live.setMipmapLevelAtLeast(3);  // no saveable yet: nothing to raise
    live.resetSaveableTexture();
    // The saveable already exists here, so this also checks that a target set later reaches it.
    live.setTarget(GL_TEXTURE_CUBE_MAP);
    live.setMipmapLevelAtLeast(5);
    // The level is only ever raised: 2 after 5 leaves 5.
    live.setMipmapLevelAtLeast(2);
    EXPECT_EQ(live.getSaveableTextureRef()->getMaxLevel(), 5u);
    EXPECT_EQ(live.getSaveableTextureRef()->getTarget(), GLenum(GL_TEXTURE_CUBE_MAP));
    EXPECT_TRUE(live.getSaveableTextureRef()->isDirty());
}

TEST(TextureDataTest, TagsMapToNameKinds) {
    // The position in this array is the tag's number, and records begin with that number, as the 2
    // and 3 in the expected bytes above show. Reordering the tags would therefore change what
    // saved records mean. The first two share one kind, as shaders and programs share one name
    // space in GL.
    const NamedObjectType expected[] = {
        NamedObjectType::SHADER_OR_PROGRAM, NamedObjectType::SHADER_OR_PROGRAM,
        NamedObjectType::TEXTURE,           NamedObjectType::VERTEXBUFFER,
        NamedObjectType::RENDERBUFFER,      NamedObjectType::FRAMEBUFFER,
        NamedObjectType::SAMPLER,           NamedObjectType::TRANSFORM_FEEDBACK};
    for (int tag = 0; tag < 8; ++tag) {
        EXPECT_EQ(objectDataTypeToNamedObjectType(static_cast<ObjectDataType>(tag)),
                  expected[tag]);
    }
    // 8 and -1 lie directly outside the valid tags 0 to 7, so both ends of the range are checked.
    EXPECT_EQ(objectDataTypeToNamedObjectType(static_cast<ObjectDataType>(8)),
              NamedObjectType::NULLTYPE);
    EXPECT_EQ(objectDataTypeToNamedObjectType(static_cast<ObjectDataType>(-1)),
              NamedObjectType::NULLTYPE);
}

TEST(GLESpointerTest, DefaultAndClientArrayRecords) {
    GLESpointer pointer;
    MemStream stream;
    pointer.onSave(&stream);
    Bytes expected;
    be32(expected, 4);
    be32(expected, GL_FLOAT);
    be32(expected, 0);
    for (int i = 0; i < 3; ++i) expected.push_back(0);
    be32(expected, 0);  // buffer name
    be32(expected, 0);  // data size
    be32(expected, 0);  // offset
    expected.push_back(0);
    for (int i = 0; i < 4; ++i) be32(expected, 0);  // divisor, binding, relative offset, count
    // 12 + 3 + 12 + 1 + 16 = 44. The data size sits at byte 19, after three words and three flag
    // bytes, which is where CorruptRecordsAreRefused overwrites it.
    ASSERT_EQ(expected.size(), 44u);
    EXPECT_EQ(bytesOf(stream), expected);

    Bytes client(12);
    for (size_t i = 0; i < client.size(); ++i) client[i] = static_cast<unsigned char>(i + 1);
    GLESpointer array;
    array.setArray(3, GL_UNSIGNED_BYTE, 0, client.data(), 12, true);
    MemStream arrayStream;
    array.onSave(&arrayStream);
    // The 44 bytes of the default record plus the 12 bytes of client data.
    EXPECT_EQ(arrayStream.bufferedBytes(), 56);
    GLESpointer loaded(&arrayStream);
    ASSERT_FALSE(loaded.loadFailed());
    client.assign(12, 0);  // the loaded record reads its own copy
    ASSERT_NE(loaded.getData(), nullptr);
    EXPECT_EQ(static_cast<const unsigned char*>(loaded.getData())[11], 12);
    EXPECT_TRUE(loaded.isNormalized());
    EXPECT_EQ(loaded.getDataSize(), 12);
}

TEST(GLESpointerTest, ValuesAndBufferRecords) {
    GLESpointer pointer;
    const float values[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    pointer.setValues(4, values);
    EXPECT_EQ(pointer.getData(), pointer.getValues());
    EXPECT_EQ(pointer.getValueCount(), 4u);
    MemStream stream;
    pointer.onSave(&stream);
    // The fixed part takes 40 bytes here, four fewer than for a client array, followed by four
    // values of four bytes each.
    ASSERT_EQ(stream.bufferedBytes(), 40 + 16);
    Bytes raw = bytesOf(stream);
    float first = 0;
    // The copy takes the bytes in host order, so this comparison expects a little-endian host.
    memcpy(&first, raw.data() + 40, 4);  // raw little-endian slots
    EXPECT_EQ(first, 1.0f);
    GLESpointer loaded(&stream);
    ASSERT_FALSE(loaded.loadFailed());
    EXPECT_EQ(memcmp(loaded.getValues(), values, 16), 0);
    pointer.setArray(2, GL_FLOAT, 8, nullptr, 0);
    EXPECT_EQ(pointer.getAttribType(), GLESpointer::ARRAY);

    auto buffer = std::make_shared<GLESbuffer>();
    ASSERT_TRUE(buffer->setBuffer(8, GL_STATIC_DRAW, "01234567", 8));
    GLESpointer backed;
    backed.setBuffer(2, GL_UNSIGNED_BYTE, 0, buffer, 9, 4);
    // The data pointer is the buffer's shadow advanced by the offset of 4, which is the character
    // '4'.
    EXPECT_EQ(static_cast<const char*>(backed.getData())[0], '4');
    MemStream backedStream;
    backed.onSave(&backedStream);
    EXPECT_EQ(backedStream.bufferedBytes(), 40);
    GLESpointer reloaded(&backedStream);
    EXPECT_EQ(reloaded.getData(), nullptr);  // not re-attached yet
    // The record carries the buffer's name and not its contents, so the pointer has no data until
    // this lookup supplies the object. A name other than 9 would get null.
    reloaded.restoreBufferObject([&](GLuint name) { return name == 9 ? buffer : nullptr; });
    EXPECT_EQ(reloaded.getBufferData(), backed.getBufferData());
}

TEST(GLESpointerTest, CorruptRecordsAreRefused) {
    GLESpointer values;
    const uint32_t four[4] = {};
    values.setValues(4, four);
    MemStream good;
    values.onSave(&good);
    Bytes bytes = bytesOf(good);
    // The count is the last word of the 40-byte fixed part, high byte first, so byte 39 is its low
    // byte and held 4.
    bytes[39] = 5;  // a value count of 5 does not fit
    MemStream fiveValues(MemStream::Buffer(bytes.begin(), bytes.end()));
    EXPECT_TRUE(GLESpointer(&fiveValues).loadFailed());

    GLESpointer array;
    const Bytes client(12, 7);
    array.setArray(4, GL_FLOAT, 0, client.data(), 12);
    MemStream arrayStream;
    array.onSave(&arrayStream);
    Bytes arrayBytes = bytesOf(arrayStream);
    for (uint32_t size : {0x7FFFFFF0u, 0xFFFFFFFFu}) {  // longer than the stream; negative
        Bytes bad = arrayBytes;
        // Overwrites the data size at byte 19, high byte first. The first value asks for almost 2
        // GiB from a record of 56 bytes, so it has to be compared with what the stream still
        // holds.
        for (int i = 0; i < 4; ++i) bad[19 + i] = static_cast<unsigned char>(size >> (24 - 8 * i));
        MemStream badStream(MemStream::Buffer(bad.begin(), bad.end()));
        GLESpointer loaded(&badStream);
        EXPECT_TRUE(loaded.loadFailed()) << size;
        EXPECT_EQ(loaded.getData(), nullptr);
    }
}

// glDeleteBuffers of a buffer still attached to an attribute record: the record keeps the
// buffer's data alive (GL: an attached buffer lives until detached). Under AddressSanitizer a
// dangling access would be reported here.
TEST(GLESpointerTest, DeletedBufferStaysAliveWhileAttached) {
    nimbrel::test::FakeHostGlNames::install();
    {
        // The inner block destroys the pointer, the group and the name space before the fake host
        // entries are removed, so anything their destructors call still reaches the fakes.
        GlobalNameSpace globalNameSpace;
        ShareGroup group(&globalNameSpace, 1);
        const uint64_t name = group.genName(NamedObjectType::VERTEXBUFFER, 0, true);
        auto buffer = std::make_shared<GLESbuffer>();
        ASSERT_TRUE(buffer->setBuffer(16, GL_STATIC_DRAW, nullptr, 0));
        group.setObjectData(NamedObjectType::VERTEXBUFFER, name, buffer);
        GLESpointer pointer;
        pointer.setBuffer(4, GL_FIXED, 0,
                          std::static_pointer_cast<GLESbuffer>(
                              group.getSharedObjectData(NamedObjectType::VERTEXBUFFER, name)),
                          static_cast<GLuint>(name), 0);
        // Drops the test's own reference. Once deleteName has removed the group's, the attribute
        // record is the only owner left, and the accesses below depend on it alone.
        buffer.reset();
        group.deleteName(NamedObjectType::VERTEXBUFFER, name);
        EXPECT_EQ(group.getSharedObjectData(NamedObjectType::VERTEXBUFFER, name), nullptr);
        RangeList claimed;
        pointer.getBufferConversions(listOf({{0, 16}}), claimed);
        EXPECT_EQ(claimed.count(), 1);
        const unsigned char* data = static_cast<const unsigned char*>(pointer.getData());
        ASSERT_NE(data, nullptr);
        // A store created without data reads as zeros, and index 15 is its last byte.
        EXPECT_EQ(data[15], 0);
        pointer.setArray(4, GL_FLOAT, 0, nullptr, 0);  // detaching releases the record
        EXPECT_EQ(pointer.getBuffer(), nullptr);
    }
    nimbrel::test::FakeHostGlNames::uninstall();
}

}  // namespace
