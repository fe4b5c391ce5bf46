#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/IOStream.h"
#include "stream-servers/ReadBuffer.h"
#include "tests/support/ScriptedIOStream.h"

namespace {

using ScriptedStream = nimbrel::testing::ScriptedIOStream;

TEST(IOStreamTest, SmallRepliesShareOneBufferUntilFlush) {
    ScriptedStream stream(512);
    unsigned char* a = stream.alloc(10);
    unsigned char* b = stream.alloc(10);
    unsigned char* c = stream.alloc(10);
    EXPECT_EQ(b, a + 10);
    EXPECT_EQ(c, a + 20);
    EXPECT_TRUE(stream.commits.empty());
    EXPECT_EQ(stream.flush(), 30);
    EXPECT_EQ(stream.commits, std::vector<size_t>{30});
}

TEST(IOStreamTest, LargeReplyCommitsPendingThenReservesItsExactSize) {
    ScriptedStream stream(512);
    stream.alloc(30);
    ASSERT_NE(stream.alloc(600), nullptr);
    EXPECT_EQ(stream.commits, std::vector<size_t>{30});
    EXPECT_EQ(stream.reserved.back(), 600u);
    stream.flush();
    stream.alloc(1);
    EXPECT_EQ(stream.reserved.back(), 600u);  // the buffer size never shrinks
}

TEST(IOStreamTest, ReplyTooLargeForAStreamBufferIsRefusedWhole) {
    ScriptedStream stream(512);
    EXPECT_EQ(stream.alloc(size_t{1} << 32), nullptr);
    EXPECT_EQ(stream.alloc(IOStream::kMaxBufferSize + 1), nullptr);
    EXPECT_TRUE(stream.reserved.empty());
}

TEST(IOStreamTest, LoadRefusesFreeBytesAboveTheBufferSize) {
    tavoro::base::MemStream saved;
    saved.writeBe32(512);
    saved.writeBe32(513);
    saved.writeByte(1);
    tavoro::base::saveBuffer(&saved, "", 0);
    ScriptedStream stream;
    EXPECT_FALSE(stream.load(&saved));
    EXPECT_EQ(stream.pendingBytes(), 0u);
}

TEST(IOStreamTest, LoadedOutputBufferHoldsTheWholeBufferSize) {
    tavoro::base::MemStream saved;
    saved.writeBe32(512);
    saved.writeBe32(500);
    saved.writeByte(1);
    tavoro::base::saveBuffer(&saved, "abcdefghijkl", 12);  // shorter than the buffer size
    ScriptedStream stream;
    ASSERT_TRUE(stream.load(&saved));
    EXPECT_GE(stream.storage.size(), 512u);
    EXPECT_EQ(stream.pendingBytes(), 12u);
    EXPECT_EQ(std::memcmp(stream.storage.data(), "abcdefghijkl", 12), 0);
}

TEST(ReadBufferTest, MovesBufferedBytesToTheFrontInsteadOfGrowing) {
    ReadBuffer buffer(131072);
    ScriptedStream stream;
    stream.addChunk(131000);
    ASSERT_EQ(buffer.fillFrom(&stream, 131000), 131000);
    buffer.consume(130900);  // 100 bytes left, ending 72 bytes before the end of the block
    const unsigned char firstKept = buffer.buf()[0];
    stream.addChunk(100, 7);
    EXPECT_EQ(buffer.fillFrom(&stream, 200), 100);
    EXPECT_EQ(buffer.size(), 131072u);
    EXPECT_EQ(buffer.validData(), 200u);
    EXPECT_EQ(buffer.buf()[0], firstKept);
    EXPECT_EQ(buffer.buf()[100], 7);
}

TEST(ReadBufferTest, GrowthRule) {
    struct Case {
        size_t valid;
        size_t minimum;
        size_t expectedSize;
    };
    const Case cases[] = {
        {1000, 131073, 262144},              // close to the block size: doubles
        {1000, 1000000, 1000 + 2 * 999000},  // far larger: room to spare
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minimum);
        ReadBuffer buffer(131072);
        ScriptedStream stream;
        stream.addChunk(c.valid);
        ASSERT_EQ(buffer.fillFrom(&stream, c.valid), static_cast<int64_t>(c.valid));
        stream.addChunk(c.minimum - c.valid, 3);
        EXPECT_EQ(buffer.fillFrom(&stream, c.minimum),
                  static_cast<int64_t>(c.minimum - c.valid));
        EXPECT_EQ(buffer.size(), c.expectedSize);
        EXPECT_EQ(buffer.validData(), c.minimum);
        EXPECT_EQ(buffer.buf()[c.valid], 3);
    }
}

TEST(ReadBufferTest, EmptyStreamGivesMinusOneAndKeepsBufferedBytes) {
    ReadBuffer buffer(64);
    ScriptedStream stream;
    stream.addChunk(5);
    ASSERT_EQ(buffer.fillFrom(&stream, 5), 5);
    EXPECT_EQ(buffer.fillFrom(&stream, 8), -1);
    EXPECT_EQ(buffer.validData(), 5u);
}

TEST(ReadBufferTest, SaveAndLoadRoundTrip) {
    ReadBuffer buffer(64);
    ScriptedStream stream;
    stream.addChunk(40, 1);
    buffer.fillFrom(&stream, 40);
    buffer.consume(10);
    tavoro::base::MemStream saved;
    buffer.save(&saved);

    ReadBuffer restored(16);
    ASSERT_TRUE(restored.load(&saved));
    EXPECT_EQ(restored.size(), 64u);
    ASSERT_EQ(restored.validData(), 30u);
    EXPECT_EQ(restored.buf()[0], 11);
}

TEST(ReadBufferTest, LoadRefusesCorruptSnapshots) {
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t valid;
        uint32_t bytesPresent;
    };
    const Case cases[] = {
        {"valid above size", 64, 65, 65},
        {"bytes missing", 64, 32, 10},
        {"size above the snapshot cap", 0xffffffffu, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavoro::base::MemStream saved;
        saved.writeBe32(c.size);
        saved.writeBe32(c.valid);
        std::vector<char> bytes(c.bytesPresent, 'x');
        saved.write(bytes.data(), bytes.size());
        ReadBuffer buffer(64);
        EXPECT_FALSE(buffer.load(&saved));
        EXPECT_EQ(buffer.validData(), 0u);
        EXPECT_EQ(buffer.size(), 64u);
    }
}

}  // namespace
