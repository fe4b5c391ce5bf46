/*
 * Checks the output side of IOStream and the input block of ReadBuffer against a scripted stream,
 * which delivers the chunks a test queued and records the sizes reserved and committed. Output
 * tests call alloc and flush, then compare those records with the sharing and refusal rules. Input
 * tests queue chunks, call fillFrom and look at block size, unread count and contents. Apart from
 * the round trip, the load tests write their snapshot by hand, so that it can claim sizes its
 * bytes do not back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

// With 30 of 512 bytes used, 482 are free and 600 cannot fit, so the pending 30 go out first,
// which keeps the replies in order. 600 is under kMaxSharedBufferSize, so the one-byte reply after
// the flush reserves that size too.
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

TEST(IOStreamTest, ReplyOverTheSharedSizeDoesNotRaiseLaterBuffers) {
    ScriptedStream stream(512);
    ASSERT_NE(stream.alloc(size_t{1} << 20), nullptr);
    EXPECT_EQ(stream.reserved.back(), size_t{1} << 20);
    stream.flush();
    ASSERT_NE(stream.alloc(4), nullptr);
    EXPECT_EQ(stream.reserved.back(), IOStream::kMaxSharedBufferSize);
}

// Cut to 32 bits, 1 << 32 would become 0 and kMaxBufferSize + 1 a negative count, so the length
// has to be compared at full width, before anything is reserved.
TEST(IOStreamTest, ReplyTooLargeForAStreamBufferIsRefusedWhole) {
    ScriptedStream stream(512);
    EXPECT_EQ(stream.alloc(size_t{1} << 32), nullptr);
    EXPECT_EQ(stream.alloc(IOStream::kMaxBufferSize + 1), nullptr);
    EXPECT_TRUE(stream.reserved.empty());
}

// What IOStream::save writes, with `storage` as the saved write storage.
tavoro::base::MemStream savedOutput(uint32_t bufsize, uint32_t freeBytes, bool hasBuffer,
                                    const std::string& storage) {
    // Order and widths have to stay in step with IOStream::save. The pending count is not stored;
    // it follows as bufsize - freeBytes.
    tavoro::base::MemStream saved;
    saved.writeBe32(bufsize);
    saved.writeBe32(freeBytes);
    saved.writeByte(hasBuffer ? 1 : 0);
    tavoro::base::saveBuffer(&saved, storage.data(), storage.size());
    return saved;
}

TEST(IOStreamTest, LoadRefusesCorruptOutputState) {
    // 513 free bytes in a buffer of 512 would make the unsigned m_bufsize - m_free wrap around to
    // a huge pending count. In the second case 512 - 0 = 512 bytes would be pending with only
    // three stored.
    struct Case {
        const char* name;
        uint32_t bufsize, freeBytes;
        const char* storage;
    };
    const Case cases[] = {
        {"free above the buffer size", 512, 513, ""},
        {"pending bytes the storage does not hold", 512, 0, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavoro::base::MemStream saved = savedOutput(c.bufsize, c.freeBytes, true, c.storage);
        ScriptedStream stream;
        EXPECT_FALSE(stream.load(&saved));
        EXPECT_EQ(stream.pendingBytes(), 0u);
    }
}

TEST(IOStreamTest, SavedBufferSizeIsCappedAtWhatTheStreamHolds) {
    // A 1 GiB buffer size over 12 restored bytes: later replies must not reserve 1 GiB each.
    for (bool hasBuffer : {false, true}) {
        SCOPED_TRACE(hasBuffer);
        // With a buffer, 2^30 - (2^30 - 12) = 12 bytes are pending, just the twelve letters
        // stored, so the state is consistent and has to load. Without one nothing is pending
        // despite the free count of 0, since pendingBytes looks at m_buf first.
        tavoro::base::MemStream saved =
            savedOutput(1u << 30, hasBuffer ? (1u << 30) - 12 : 0, hasBuffer, "abcdefghijkl");
        ScriptedStream stream;
        ASSERT_TRUE(stream.load(&saved));
        EXPECT_EQ(stream.pendingBytes(), hasBuffer ? 12u : 0u);
        ASSERT_NE(stream.alloc(4), nullptr);
        // Drops the restored buffer, so the next alloc has to reserve again and would show an
        // uncapped size.
        stream.flush();
        ASSERT_NE(stream.alloc(4), nullptr);
        for (size_t reserved : stream.reserved) EXPECT_LE(reserved, 512u);
        EXPECT_LE(stream.bufferSize(), 512u);
    }
}

TEST(IOStreamTest, LoadedOutputBufferHoldsTheWholeBufferSize) {
    // The storage is shorter than the buffer size.
    tavoro::base::MemStream saved = savedOutput(512, 500, true, "abcdefghijkl");
    ScriptedStream stream;
    ASSERT_TRUE(stream.load(&saved));
    // alloc may still hand out the 500 free bytes behind the 12 restored ones, so the storage has
    // to reach 512.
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
    // The second argument is the total wanted in the buffer, the result what was added: 200 wanted
    // with 100 held reads 100. Those do not fit in the 72 bytes at the end.
    EXPECT_EQ(buffer.fillFrom(&stream, 200), 100);
    EXPECT_EQ(buffer.size(), 131072u);
    EXPECT_EQ(buffer.validData(), 200u);
    EXPECT_EQ(buffer.buf()[0], firstKept);
    EXPECT_EQ(buffer.buf()[100], 7);
}

// One doubling of 131072 is enough for 131073; 1000000 takes three: 262144, 524288, 1048576.
TEST(ReadBufferTest, GrowsByDoublingAsThePayloadArrives) {
    struct Case {
        size_t valid;
        size_t minimum;
        size_t expectedSize;
    };
    const Case cases[] = {
        {1000, 131073, 262144},    // close to the block size: doubles
        {1000, 1000000, 1048576},  // far larger: doubles again each time it fills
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

TEST(ReadBufferTest, AClaimedSizeCostsNothingBeforeItsBytesArrive) {
    // A header announcing 256 MiB, then the payload trickling in.
    ReadBuffer buffer(131072);
    ScriptedStream stream;
    stream.addChunk(8);
    ASSERT_EQ(buffer.fillFrom(&stream, 8), 8);
    stream.addChunk(1000);
    EXPECT_EQ(buffer.fillFrom(&stream, size_t{256} << 20), 1000);
    EXPECT_EQ(buffer.size(), 131072u);
    for (int i = 0; i < 64; ++i) stream.addChunk(65536);
    // Ends when the queued chunks run out. The bound ties the block to the bytes received, not to
    // the 256 MiB announced.
    while (buffer.fillFrom(&stream, size_t{256} << 20) > 0) {
        EXPECT_LE(buffer.size(), 4 * buffer.validData());
    }
    EXPECT_EQ(buffer.validData(), 1008u + 64 * 65536);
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
    EXPECT_GE(restored.size(), 30u);
    ASSERT_EQ(restored.validData(), 30u);
    // The chunk's bytes count up from 1, so after ten consumed ones the first is 1 + 10 = 11.
    EXPECT_EQ(restored.buf()[0], 11);
}

// In the third case all four bytes are present, so the size alone has to cause the refusal. In the
// fourth, size and valid count agree, and only running out of data after ten bytes gives it away.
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
        {"1 GiB claimed, 10 bytes there", 1u << 30, 1u << 30, 10},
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
        // The block grows only in bounded pieces while the claimed bytes are read.
        EXPECT_LE(buffer.size(), tavoro::base::kStreamLoadChunk);
    }
}

TEST(ReadBufferTest, SavedSizeIsOnlyAHint) {
    tavoro::base::MemStream saved;
    saved.writeBe32(1u << 30);
    saved.writeBe32(4);
    saved.write("abcd", 4);
    ReadBuffer buffer(64);
    ASSERT_TRUE(buffer.load(&saved));
    EXPECT_EQ(buffer.size(), 64u);
    EXPECT_EQ(std::memcmp(buffer.buf(), "abcd", 4), 0);
}

}  // namespace
