/*
 * Pins down the byte format of Stream and its behaviour on damaged input, using MemStream as the
 * concrete stream. A table gives an action that writes, the exact bytes expected and an action
 * that reads them back, so that both directions are held to the same literal bytes. Further tests
 * cover short reads, byte swapping, saving one stream inside another and loading into a
 * SmallVector. The last test feeds wrong lengths and counts to the loaders and expects a failure
 * from all of its cases.
 */
#include "base/Stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/MemStream.h"

namespace tavoro::base {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads up to the end, so the stream has nothing unread afterwards.
Bytes contentsOf(MemStream& stream) {
    Bytes bytes(static_cast<size_t>(stream.unreadBytes()));
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

MemStream streamOf(const Bytes& bytes) {
    return MemStream(MemStream::Buffer(bytes.begin(), bytes.end()));
}

// Builds prefixes by plain shifts and not through Stream, so the expected bytes do not rest on the
// code under test.
Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// `a` is taken by value, so it can be extended and returned without changing the caller's bytes;
// calls nest to chain several parts.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One row of the encoding table. The name goes into the failure trace, since the lambdas
// themselves say nothing about which row failed.
struct EncodingCase {
    const char* name;
    std::function<void(Stream&)> write;
    Bytes bytes;
    // Reads the bytes back and checks the value.
    std::function<void(Stream&)> readBack;
};

TEST(StreamTest, EncodingsTable) {
    // Nine bytes carry 7 one-bits each, 63 in all, and the tenth carries the last bit without a
    // continuation flag.
    const Bytes allOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    const EncodingCase cases[] = {
        {"byte", [](Stream& s) { s.writeByte(0xAB); }, {0xAB},
         [](Stream& s) { EXPECT_EQ(s.readByte(), 0xAB); }},
        {"be16 keeps the low 16 bits", [](Stream& s) { s.writeBe16(0x12345); }, {0x23, 0x45},
         [](Stream& s) { EXPECT_EQ(s.readBe16(), 0x2345); }},
        {"be32", [](Stream& s) { s.writeBe32(0x01020304); }, {1, 2, 3, 4},
         [](Stream& s) { EXPECT_EQ(s.readBe32(), 0x01020304u); }},
        {"be64", [](Stream& s) { EXPECT_EQ(s.writeBe64(0x0102030405060708ull), 8); },
         {1, 2, 3, 4, 5, 6, 7, 8},
         [](Stream& s) { EXPECT_EQ(s.readBe64(), 0x0102030405060708ull); }},
        {"float is raw host order", [](Stream& s) { s.writeFloat(1.0f); }, {0, 0, 0x80, 0x3F},
         [](Stream& s) { EXPECT_EQ(s.readFloat(), 1.0f); }},
        {"empty string", [](Stream& s) { s.writeString(""); }, {0, 0, 0, 0},
         [](Stream& s) { EXPECT_EQ(s.readString(), ""); }},
        {"string cut at its first NUL", [](Stream& s) { s.writeString(std::string("ab\0de", 5)); },
         {0, 0, 0, 2, 'a', 'b'}, [](Stream& s) { EXPECT_EQ(s.readString(), "ab"); }},
        {"C string", [](Stream& s) { s.writeCString("hi"); }, {0, 0, 0, 2, 'h', 'i'},
         [](Stream& s) { EXPECT_EQ(s.readString(), "hi"); }},
        {"string with length", [](Stream& s) { s.writeStringWithLength("xyz", 2); },
         {0, 0, 0, 2, 'x', 'y'}, [](Stream& s) { EXPECT_EQ(s.readString(), "xy"); }},
        {"varint 0", [](Stream& s) { s.writeVarint(0); }, {0x00},
         [](Stream& s) { EXPECT_EQ(s.readVarint(), 0u); }},
        {"varint 300", [](Stream& s) { s.writeVarint(300); }, {0xAC, 0x02},
         [](Stream& s) { EXPECT_EQ(s.readVarint(), 300u); }},
        {"varint 2^64-1", [](Stream& s) { s.writeVarint(UINT64_MAX); }, allOnes,
         [](Stream& s) { EXPECT_EQ(s.readVarint(), UINT64_MAX); }},
        {"signed varint 1", [](Stream& s) { s.writeSignedVarint(1); }, {0x02},
         [](Stream& s) { EXPECT_EQ(s.readSignedVarint(), 1); }},
        {"signed varint -1 is 3, not zig-zag", [](Stream& s) { s.writeSignedVarint(-1); }, {0x03},
         [](Stream& s) { EXPECT_EQ(s.readSignedVarint(), -1); }},
        {"signed varint -64", [](Stream& s) { s.writeSignedVarint(-64); }, {0x81, 0x01},
         [](Stream& s) { EXPECT_EQ(s.readSignedVarint(), -64); }},
        {"signed varint max", [](Stream& s) { s.writeSignedVarint(INT64_MAX); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         [](Stream& s) { EXPECT_EQ(s.readSignedVarint(), INT64_MAX); }},
        {"buffer", [](Stream& s) { saveBuffer(&s, "\x01\x02\x03", 3); }, {0, 0, 0, 3, 1, 2, 3},
         [](Stream& s) {
             uint8_t out[3] = {};
             EXPECT_TRUE(loadBuffer(&s, out, sizeof(out)));
             EXPECT_EQ(Bytes(out, out + 3), (Bytes{1, 2, 3}));
         }},
        {"string array",
         [](Stream& s) {
             // The empty string in the middle must be stored as a length of zero with no bytes
             // after it, so the next length follows at once.
             const char* strings[] = {"a", "", "bc"};
             saveStringArray(&s, strings, 3);
         },
         {0, 0, 0, 3, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 2, 'b', 'c'},
         [](Stream& s) { EXPECT_EQ(loadStringArray(&s), (std::vector<std::string>{"a", "", "bc"})); }},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemStream out;
        c.write(out);
        EXPECT_EQ(contentsOf(out), c.bytes);
        // The reader gets the literal bytes and not the writer's output; otherwise an error made
        // alike in both directions would cancel out.
        MemStream in = streamOf(c.bytes);
        c.readBack(in);
        // Nothing may be left over: a reader that returns the right value but consumes too few
        // bytes would put later fields out of step.
        EXPECT_EQ(in.unreadBytes(), 0);
    }
}

TEST(StreamTest, DecodingEdges) {
    // The unsigned value 1, which the writer never produces, reads as 0.
    MemStream one = streamOf({0x01});
    // 1 is odd, so its half, 0, is negated and stays 0.
    EXPECT_EQ(one.readSignedVarint(), 0);

    // The tenth byte ends a varint whatever its high bit.
    MemStream elevenOnes = streamOf(Bytes(11, 0xFF));
    EXPECT_EQ(elevenOnes.readVarint(), UINT64_MAX);
    // Ten of the eleven bytes were consumed; the last is left for the next read.
    EXPECT_EQ(elevenOnes.unreadBytes(), 1);

    // An exhausted stream reads as zero and never loops.
    MemStream empty;
    EXPECT_EQ(empty.readBe32(), 0u);
    EXPECT_EQ(empty.readBe64(), 0u);
    EXPECT_EQ(empty.readFloat(), 0.0f);
    EXPECT_EQ(empty.readVarint(), 0u);

    // A short read keeps the bytes that did arrive, zeros after them.
    MemStream shortBe32 = streamOf({0x12, 0x34});
    // The missing bytes are the low ones in big-endian order, so what arrived stays in the high
    // half.
    EXPECT_EQ(shortBe32.readBe32(), 0x12340000u);
}

TEST(StreamTest, ByteSwapsInPlaceReturnTheValue) {
    uint16_t v16 = 0x1234;
    uint32_t v32 = 0x11223344;
    uint64_t v64 = 0x0102030405060708ull;
    uint8_t v8 = 0x5A;
    // The reversed values below hold on a little-endian host; on a big-endian one the swap
    // functions leave the value alone.
    EXPECT_EQ(swapBe16InPlace(&v16), 0x3412);
    EXPECT_EQ(v16, 0x3412);
    EXPECT_EQ(swapBe32InPlace(&v32), 0x44332211u);
    EXPECT_EQ(v32, 0x44332211u);
    EXPECT_EQ(swapBe64InPlace(&v64), 0x0807060504030201ull);
    EXPECT_EQ(v64, 0x0807060504030201ull);
    EXPECT_EQ(swapBe8InPlace(&v8), 0x5A);
    // Unaligned words work too.
    uint8_t raw[5] = {0, 0xAA, 0xBB, 0xCC, 0xDD};
    // Read as big-endian, AA BB CC DD is 0xAABBCCDD. Storing that in little-endian order puts DD
    // first, which the next check sees.
    EXPECT_EQ(swapBe32InPlace(raw + 1), 0xAABBCCDDu);
    EXPECT_EQ(raw[1], 0xDD);
}

TEST(MemStreamTest, ReadsWhatWasWrittenThenNothing) {
    // The 16 passed here adds no readable bytes: a read for 10 delivers just the 3 that were
    // written.
    MemStream stream(16);
    EXPECT_EQ(stream.write("abc", 3), 3);
    char out[10] = {};
    EXPECT_EQ(stream.read(out, 10), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(stream.read(out, 10), 0);
    EXPECT_EQ(stream.readOffset(), 3);
    EXPECT_EQ(stream.unreadBytes(), 0);
    // Reading moves the position but discards nothing, which is why resetRead can offer the same 3
    // bytes again.
    EXPECT_EQ(stream.bufferedBytes(), 3);
    EXPECT_EQ(stream.auxData(), nullptr);
    stream.resetRead();
    EXPECT_EQ(stream.unreadBytes(), 3);
    EXPECT_THROW(MemStream(-1), std::length_error);
}

TEST(MemStreamTest, SaveAndLoadRoundTrip) {
    MemStream inner;
    inner.writeBe32(7);
    inner.writeString("snapshot");
    // -300 is encoded as 1 + 600 = 601, which takes two varint bytes, D9 04.
    inner.writeSignedVarint(-300);
    inner.readByte();  // the read position is not part of what is saved

    MemStream outer;
    // The 1 and the 2 frame the saved stream. Reading the 2 straight after the load shows that
    // loadStream consumed exactly the bytes saveStream wrote.
    outer.writeByte(1);
    saveStream(&outer, &inner);
    outer.writeByte(2);

    MemStream loaded(4);
    loaded.write("old", 3);  // replaced by the load
    EXPECT_EQ(outer.readByte(), 1);
    ASSERT_TRUE(loadStream(&outer, &loaded));
    EXPECT_EQ(outer.readByte(), 2);
    EXPECT_EQ(loaded.readOffset(), 0);
    // The whole content is restored, including the byte `inner` had already read, and reading
    // starts at offset 0.
    EXPECT_EQ(loaded.bufferedBytes(), inner.bufferedBytes());
    EXPECT_EQ(loaded.readBe32(), 7u);
    EXPECT_EQ(loaded.readString(), "snapshot");
    EXPECT_EQ(loaded.readSignedVarint(), -300);
    EXPECT_EQ(loaded.unreadBytes(), 0);
}

// A SmallVector of bytes loaded from a stream grows by the vector's growth rule.
TEST(StreamTest, LoadSmallBufferGrowsAndReplaces) {
    const Bytes payload(600, 0x5C);
    // Two length-prefixed blobs lie back to back, so the second load also shows that the first
    // stopped at its own end.
    MemStream stream = streamOf(concat(concat(be32(600), payload), concat(be32(2), {7, 8})));
    SmallVector<char, 512> buffer;
    ASSERT_TRUE(loadSmallBuffer(&stream, &buffer));
    EXPECT_EQ(buffer.size(), 600u);
    // 600 bytes fit in one load piece, so there is a single growth from 512, to max(768, 600).
    EXPECT_EQ(buffer.capacity(), 768u);
    EXPECT_EQ(static_cast<uint8_t>(buffer[599]), 0x5C);
    ASSERT_TRUE(loadSmallBuffer(&stream, &buffer));
    // The second load replaces the contents and does not append to them; the heap storage is large
    // enough to be used again.
    EXPECT_EQ(buffer.size(), 2u);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[1], 8);
}

// Corrupt lengths and counts must fail the load: no crash, no huge allocation, no overrun.
TEST(StreamTest, CorruptLengthsFailTheLoad) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<bool(Stream&)> load;  // true when the load succeeded
    };
    // Larger than the string, buffer and array limits, so the prefix alone is enough to refuse it.
    const Bytes huge = be32(0xFFFFFFFF);
    // 1000 is within those limits, so the failure has to come from the missing body and not from
    // the length check.
    const Bytes shortBody = concat(be32(1000), {1, 2, 3});
    // A length equal to the limit passes the check. The small-buffer loader then sizes only its
    // first piece, 1 MiB and not 1 GiB, before it finds the stream too short.
    const Bytes underCapButShort = concat(be32(kMaxStreamBufferLength), {1, 2, 3});
    auto memLoad = [](Stream& s) {
        MemStream m;
        // Old contents must not survive a failed load, so the stream starts out with some.
        m.write("stale", 5);
        const bool ok = m.loadFrom(&s);
        EXPECT_EQ(m.bufferedBytes(), 0);
        return ok;
    };
    auto smallLoad = [](Stream& s) {
        SmallVector<char, 16> v;
        const bool ok = loadSmallBuffer(&s, &v);
        EXPECT_TRUE(v.empty());
        return ok;
    };
    auto stringLoad = [](Stream& s) {
        std::string text;
        const bool ok = s.readString(&text);
        EXPECT_EQ(text, "");
        return ok;
    };
    // This loader has no status to return, so an empty result is taken as failure. A stored count
    // of 0 would look the same, and the table has no such case.
    auto arrayLoad = [](Stream& s) { return !loadStringArray(&s).empty(); };
    auto bufferLoad = [](Stream& s) {
        uint8_t dest[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        // The loader is told of 4 bytes although the array has 8; the rest keep their 0xEE pattern
        // and would show an overrun.
        const bool ok = loadBuffer(&s, dest, 4);
        EXPECT_EQ(dest[4], 0xEE);  // never written past the capacity
        return ok;
    };
    // Lengths go wrong in different ways here: missing or cut off, above the limit, or larger than
    // what follows. The array with count 3 holds one string, so it fails at the second length. The
    // last buffer row claims 4 bytes, exactly the capacity, but supplies 2.
    const Case cases[] = {
        {"memory stream, huge length", huge, memLoad},
        {"memory stream, short body", shortBody, memLoad},
        {"memory stream, length under the cap but short", underCapButShort, memLoad},
        {"memory stream, length missing", {0, 0}, memLoad},
        {"small buffer, huge length", huge, smallLoad},
        {"small buffer, short body", shortBody, smallLoad},
        {"small buffer, length under the cap but short", underCapButShort, smallLoad},
        {"small buffer, length missing", {}, smallLoad},
        {"string, huge length", huge, stringLoad},
        {"string, short body", shortBody, stringLoad},
        {"string, length missing", {0}, stringLoad},
        {"string array, huge count", huge, arrayLoad},
        {"string array, count beyond the strings", concat(be32(3), concat(be32(1), {'a'})),
         arrayLoad},
        {"buffer larger than its destination", concat(be32(8), Bytes(8, 1)), bufferLoad},
        {"buffer, short body", concat(be32(4), {1, 2}), bufferLoad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream is built for each case, so a failed load cannot leave bytes behind for the
        // next one.
        MemStream stream = streamOf(c.bytes);
        EXPECT_FALSE(c.load(stream));
    }
    // The plain string reader answers a corrupt length with an empty string.
    MemStream stream = streamOf(huge);
    EXPECT_EQ(stream.readString(), "");
}

}  // namespace
}  // namespace tavoro::base
