/*
 * Exercises the packet streams from both sides: VulkanStream, which gathers a reply in memory and
 * hands it to a connection in one call, and VulkanMemReadingStream, which decodes a command out of
 * a caller's buffer. A recording connection stands at the far end of the write tests, so they
 * check the sequence of connection calls as well as the bytes. Bad input is expected to leave a
 * failure on the stream, with zeros or null as the result, until clearFailure or setBuf; a failed
 * commit outlasts clearFailure. Pool memory has its own lifetime, which clearPool ends and setBuf
 * does not.
 */
#include "stream-servers/vulkan/VulkanStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "tests/support/MemoryIOStream.h"

namespace zandle_vk {
namespace {

using F = VulkanStreamFailure;

// A connection that records the calls the stream makes and can refuse commits.
class RecordingConnection : public nimbrel::testing::MemoryIOStream {
public:
    RecordingConnection() { keepEvents = false; }
    // The call is recorded before the refusal is looked at, so a refused commit shows up in calls
    // as well, while none of its bytes reach the base class.
    int writeAll(const void* buffer, size_t size) override {
        calls.push_back("writeAll " + std::to_string(size));
        if (refuseWrites) return -1;
        return MemoryIOStream::writeAll(buffer, size);
    }
    // All or nothing: with fewer than length bytes queued it returns null and leaves incoming as
    // it was. With {0, 0, 0, 7} queued, a request for 4 empties the queue and a following request
    // for 3 gets null.
    const unsigned char* readFully(void* buffer, size_t length) override {
        calls.push_back("readFully " + std::to_string(length));
        if (incoming.size() < length) return nullptr;
        std::memcpy(buffer, incoming.data(), length);
        incoming.erase(incoming.begin(), incoming.begin() + static_cast<long>(length));
        return static_cast<const unsigned char*>(buffer);
    }

    // One entry per call, in order, made of the name and the byte count, such as "writeAll 4".
    // Tests clear it to look at a later stretch alone.
    std::vector<std::string> calls;
    // What the peer has sent and the stream has not yet taken; readFully consumes it from the
    // front.
    std::vector<uint8_t> incoming;
    // Read on each writeAll, so a test can let the connection recover half-way.
    bool refuseWrites = false;
};

// Most significant byte first, as readBe32 takes it: be32(5) is 00 00 00 05. It builds the counts
// and length prefixes of the packets below.
std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Keeps the length prefix and the text as separate pieces, so a case can make them disagree:
// cat({be32(5), bytes("abc")}) is 7 bytes that promise 5 of text and hold 3.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The terminating NUL is left out, since the length prefix stands in for it. strlen stops at the
// first NUL, so text with one inside has to be spelled out byte by byte.
std::vector<uint8_t> bytes(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

TEST(VulkanStreamTest, WriteBufferGrowsToTwiceThePendingBytesAndCommitsInOneCall) {
    RecordingConnection connection;
    VulkanStream stream(&connection);
    // An empty commit still reaches the connection, once, with no bytes; also before the
    // stream has any buffer.
    stream.commitWrite();
    EXPECT_EQ(connection.calls, std::vector<std::string>{"writeAll 0"});
    connection.calls.clear();

    const uint32_t word = 0x01020304;
    // Pending bytes after the three writes are 4, 8 and 12. The first needs 4 and gets a buffer of
    // 8, the second fills it exactly without growing it, and the third needs 12 and gets 24. The 8
    // bytes that follow make 20 and still fit.
    const size_t sizes[] = {8, 8, 24};
    for (size_t expected : sizes) {
        ASSERT_EQ(stream.write(&word, 4), 4);
        EXPECT_EQ(stream.writeBufferSize(), expected);
    }
    stream.writeBe64(0x1122334455667788ull);
    EXPECT_TRUE(connection.calls.empty());  // nothing before the commit

    stream.commitWrite();
    EXPECT_EQ(connection.calls, std::vector<std::string>{"writeAll 20"});
    EXPECT_EQ(connection.written.size(), 20u);
    // The first 12 bytes are raw copies of word, whose order depends on the host, so only the
    // big-endian value after them is compared.
    EXPECT_EQ(std::vector<uint8_t>(connection.written.begin() + 12, connection.written.end()),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(stream.pendingBytes(), 0u);
    EXPECT_EQ(stream.writeBufferSize(), 24u);  // kept across commits

    stream.commitWrite();
    EXPECT_EQ(connection.calls.back(), "writeAll 0");
    EXPECT_EQ(connection.calls.size(), 2u);
    EXPECT_FALSE(stream.failed());
}

// A peer may wait for the reply before it sends more, so a read that left pending bytes in the
// buffer could block both ends.
TEST(VulkanStreamTest, ReadCommitsPendingBytesFirstAndAnEmptyConnectionFailsTheStream) {
    RecordingConnection connection;
    connection.incoming = {0, 0, 0, 7};
    VulkanStream stream(&connection);
    stream.writeBe32(5);
    EXPECT_EQ(stream.readBe32(), 7u);
    EXPECT_EQ(connection.calls, (std::vector<std::string>{"writeAll 4", "readFully 4"}));

    // Nothing more arrives: zeros, and a sticky failure instead of the end of the process.
    uint8_t out[3] = {9, 9, 9};
    // The bytes were preset to 9, so zeros can only come from the stream, and the OR below is 0
    // only if all three are.
    EXPECT_EQ(stream.read(out, 3), 0);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
    EXPECT_EQ(stream.failure(), F::ReadFailed);
}

TEST(VulkanStreamTest, RefusedCommitLogsCountsAndStopsTheReply) {
    RecordingConnection connection;
    connection.refuseWrites = true;
    VulkanStream stream(&connection);
    // The counter is not tied to this stream and other tests make commits fail too, so the check
    // is on the difference and not on an absolute number.
    const uint64_t before = vulkanStreamFaultCounts().count(F::CommitFailed);
    stream.writeBe32(1);

    testing::internal::CaptureStderr();
    stream.commitWrite();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Did not write exactly 4 bytes!"), std::string::npos) << log;
    EXPECT_EQ(stream.failure(), F::CommitFailed);
    EXPECT_EQ(vulkanStreamFaultCounts().count(F::CommitFailed), before + 1);

    // The connection is out of step: later replies are dropped, and the failure stays.
    connection.refuseWrites = false;
    // The connection would accept bytes again here, yet the write takes none and the commit makes
    // no call: after a lost reply the peer could not tell where the next one starts.
    EXPECT_EQ(stream.write("abcd", 4), 0);
    stream.commitWrite();
    stream.clearFailure();
    EXPECT_EQ(stream.failure(), F::CommitFailed);
    EXPECT_EQ(connection.calls, std::vector<std::string>{"writeAll 4"});
}

TEST(VulkanStreamTest, ReplyLargerThanOneCommitIsNeverSentInPart) {
    RecordingConnection connection;
    VulkanStream stream(&connection);
    stream.writeBe32(1);
    // Only 8 bytes exist although the write below claims the largest size. A copy made before the
    // size check would read past this array.
    const uint8_t small[8] = {};
    // The size is refused before any byte is copied.
    EXPECT_EQ(stream.write(small, IOStream::kMaxBufferSize), 0);
    EXPECT_EQ(stream.failure(), F::WriteOverCap);
    // The commit drops the 4 good bytes as well, and WriteOverCap turns into CommitFailed, so the
    // peer gets nothing instead of a shortened reply.
    stream.commitWrite();
    EXPECT_TRUE(connection.calls.empty());
    EXPECT_EQ(stream.failure(), F::CommitFailed);
}

// beginAppend lends room inside the write buffer, and endAppend counts the bytes up to the cursor
// it is given. Between the two calls pendingBytes does not change.
TEST(VulkanStreamTest, AppendedBytesCountInOrderOnlyUpToTheCursorGiven) {
    RecordingConnection connection;
    VulkanStream stream(&connection);
    stream.write("ab", 2);
    uint8_t* limit = nullptr;
    uint8_t* p = stream.beginAppend(3, &limit);
    ASSERT_NE(p, nullptr);
    // The size asked for is a minimum; the room up to limit may be larger.
    ASSERT_GE(limit - p, 3);
    std::memcpy(p, "cdef", 4);
    // Cursors outside the room count nothing.
    stream.endAppend(nullptr);
    stream.endAppend(p - 1);
    stream.endAppend(limit + 1);
    EXPECT_EQ(stream.pendingBytes(), 2u);
    // Pending goes from 2 to 5, so the "g" written next lands on the place that held "f", and the
    // commit carries 6 bytes.
    stream.endAppend(p + 3);  // the fourth byte was filled, but not handed over
    stream.write("g", 1);

    // An empty stream gives real room for zero bytes as well.
    VulkanStream empty(nullptr);
    uint8_t* emptyLimit = nullptr;
    uint8_t* q = empty.beginAppend(0, &emptyLimit);
    EXPECT_NE(q, nullptr);
    EXPECT_GE(emptyLimit, q);

    stream.commitWrite();
    EXPECT_EQ(connection.calls, std::vector<std::string>{"writeAll 6"});
    EXPECT_EQ(std::vector<uint8_t>(connection.written.begin(), connection.written.end()),
              bytes("abcdeg"));
}

TEST(VulkanStreamTest, AppendingIsRefusedOnceTheReplyIsLostOrOverOneCommit) {
    RecordingConnection connection;
    VulkanStream stream(&connection);
    stream.writeBe32(1);
    // Starts as some non-null address, so that the refusal is seen to reset it.
    uint8_t* limit = reinterpret_cast<uint8_t*>(&connection);
    // Room that would take the reply over what one commit carries is refused before any
    // memory is taken.
    EXPECT_EQ(stream.beginAppend(IOStream::kMaxBufferSize - 3, &limit), nullptr);
    EXPECT_EQ(limit, nullptr);
    EXPECT_EQ(stream.failure(), F::WriteOverCap);
    // One byte would fit beside the 4 pending, but the earlier failure sticks and no more room is
    // lent.
    EXPECT_EQ(stream.beginAppend(1, &limit), nullptr);
    stream.commitWrite();
    EXPECT_TRUE(connection.calls.empty());

    VulkanMemReadingStream reading;
    EXPECT_DEATH(reading.beginAppend(1, &limit), "VulkanMemReadingStream does not support writing");
}

TEST(VulkanStreamTest, AllocRoundsToEightAndRefusesWhatTheCapOrRoundingForbid) {
    std::vector<uint8_t> packet(64);
    VulkanMemReadingStream stream;
    stream.setBuf(packet.data(), packet.size());
    const uint64_t cap = stream.poolCap();
    // The cap follows the packet: 16 times its 64 bytes plus 1 MiB, which is 1049600 bytes.
    EXPECT_EQ(cap, 16u * 64 + (1u << 20));

    // A non-null start value shows that a request for zero bytes succeeds and sets the pointer to
    // null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_TRUE(stream.alloc(&p, 0));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(stream.poolBytesUsed(), 0u);
    ASSERT_TRUE(stream.alloc(&p, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(stream.poolBytesUsed(), 8u);
    stream.clearPool();

    struct Case {
        const char* name;
        size_t size;
        // Asks the allocator behind pool() directly instead of stream.alloc; both must count
        // against the same cap and report through the same failure.
        bool throughPool;
    };
    // The cap is a multiple of 8, so cap + 1 rounds up to cap + 8. Rounding the maximum minus 3
    // wraps to 0, so a check made only on the rounded size would take it for an empty request.
    const Case refused[] = {
        {"one byte over the cap", cap + 1, false},
        {"rounding wraps", std::numeric_limits<size_t>::max() - 3, false},
        {"largest size", std::numeric_limits<size_t>::max(), false},
        {"over the cap through pool()", cap + 1, true},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Clears the failure of the case before, so that each case has to raise its own.
        stream.setBuf(packet.data(), packet.size());
        void* out = reinterpret_cast<void*>(1);
        if (c.throughPool) {
            out = stream.pool()->alloc(c.size);
        } else {
            EXPECT_FALSE(stream.alloc(&out, c.size));
        }
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(stream.failure(), F::AllocOverCap);
        EXPECT_EQ(stream.poolBytesUsed(), 0u);
    }

    // The cap counts the command's allocations together, until clearPool.
    stream.setBuf(packet.data(), packet.size());
    // cap - 8 and then 8 reach the cap exactly, which is allowed. One more byte rounds to 8 and
    // goes over.
    ASSERT_TRUE(stream.alloc(&p, cap - 8));
    ASSERT_TRUE(stream.alloc(&p, 8));
    EXPECT_FALSE(stream.alloc(&p, 1));
    EXPECT_EQ(stream.failure(), F::AllocOverCap);
    // Both calls are needed: clearPool gives the counted bytes back, and clearFailure lifts the
    // sticky AllocOverCap.
    stream.clearPool();
    stream.clearFailure();
    EXPECT_TRUE(stream.alloc(&p, cap));
    EXPECT_FALSE(stream.failed());

    // A smaller packet set before the pool was cleared lowers the cap below what is used:
    // nothing more is given until the pool is cleared.
    std::vector<uint8_t> small(8);
    stream.setBuf(small.data(), small.size());
    // The cap is now 16 * 8 + 1 MiB = 1048704, with 1049600 bytes in use. An unsigned cap minus
    // used would wrap to a huge remainder here.
    ASSERT_LT(stream.poolCap(), stream.poolBytesUsed());
    EXPECT_FALSE(stream.alloc(&p, 8));
    EXPECT_EQ(stream.failure(), F::AllocOverCap);
    EXPECT_EQ(stream.pool()->alloc(8), nullptr);
}

TEST(VulkanStreamTest, ReadPastTheEndYieldsZerosAndReadsNothingBeyond) {
    // The bytes after the buffer's end are there but not the stream's.
    std::vector<uint8_t> memory = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // The stream is told of 3 bytes, so a 4-byte read fails as a whole: the value is 0 instead of
    // a part of it, and the position moves to the end.
    VulkanMemReadingStream stream(memory.data(), 3);
    EXPECT_EQ(stream.readBe32(), 0u);
    EXPECT_EQ(stream.failure(), F::ReadPastEnd);
    EXPECT_EQ(stream.readPos(), 3u);

    // Sticky: later reads within what would have been left also give zeros.
    stream.setReadPos(0);
    uint8_t one = 7;
    EXPECT_EQ(stream.read(&one, 1), 0);
    EXPECT_EQ(one, 0);

    // A new buffer starts clean.
    stream.setBuf(memory.data(), 4);
    EXPECT_FALSE(stream.failed());
    EXPECT_EQ(stream.readBe32(), 0xAABBCCDDu);
    EXPECT_FALSE(stream.failed());
}

// EXPECT_DEATH runs the statement in a child process and matches its stderr, so the test itself
// goes on.
TEST(VulkanStreamTest, WriteOnAReadingStreamEndsTheProcess) {
    VulkanMemReadingStream stream;
    EXPECT_DEATH(stream.write("x", 1), "VulkanMemReadingStream does not support writing");
}

TEST(VulkanStreamTest, TraceMarksCountTheBytesOfOneCommand) {
    std::vector<uint8_t> packet(32);
    VulkanMemReadingStream stream;
    stream.setBuf(packet.data(), packet.size());
    EXPECT_EQ(stream.getBuf(), packet.data());
    stream.readBe32();
    stream.readBe16();
    // No beginTrace was called: setBuf already put the mark at the start, so the two reads count 4
    // + 2 bytes. endTrace leaves the mark in place, which lets the calls below give 0 and then 8.
    EXPECT_EQ(stream.endTrace(), 6u);

    stream.setReadPos(10);
    EXPECT_EQ(stream.beginTrace(), packet.data() + 10);
    EXPECT_EQ(stream.endTrace(), 0u);
    stream.readBe64();
    EXPECT_EQ(stream.endTrace(), 8u);

    // One past the 32-byte packet: the position is held at the end and the stream fails.
    stream.setReadPos(33);
    EXPECT_EQ(stream.failure(), F::ReadPastEnd);
    EXPECT_EQ(stream.readPos(), 32u);

    // A stream with no buffer yet (as the pool hands out) has nothing to trace.
    VulkanMemReadingStream empty;
    EXPECT_EQ(empty.beginTrace(), nullptr);
    EXPECT_EQ(empty.endTrace(), 0u);
    EXPECT_EQ(empty.getBufEnd(), nullptr);
}

// Strings through read, and from a raw cursor: what each load yields, where the cursor stops
// and how the stream fails.
struct StringCase {
    // Also becomes the suffix of the test name, for which googletest accepts only letters, digits
    // and underscores.
    const char* name;
    // The whole buffer given to the stream, length prefix included.
    std::vector<uint8_t> bytes;
    const char* expected;  // the string handed back
    F failure;
    // Where a raw cursor stops, also after a failure. In the failing cases below it is the end of
    // the buffer.
    size_t consumed;  // bytes taken
};

// googletest finds this by argument-dependent lookup and prints the name instead of dumping the
// struct's bytes.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class VulkanStreamStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(VulkanStreamStringTest, LoadsThroughReadAndFromACursorAlike) {
    const StringCase& c = GetParam();
    // A sentinel after the buffer's end shows that nothing beyond it is read.
    std::vector<uint8_t> memory = c.bytes;
    memory.insert(memory.end(), {'!', '!', '!', '!'});

    VulkanMemReadingStream stream(memory.data(), c.bytes.size());
    char* viaRead = nullptr;
    stream.loadStringInPlace(&viaRead);
    ASSERT_NE(viaRead, nullptr);
    EXPECT_STREQ(viaRead, c.expected);
    EXPECT_EQ(stream.failure(), c.failure);
    if (c.failure == F::None) {
        EXPECT_EQ(stream.readPos(), c.consumed);
    }

    for (bool explicitEnd : {false, true}) {
        SCOPED_TRACE(explicitEnd ? "explicit end" : "the buffer's end");
        stream.setBuf(memory.data(), c.bytes.size());
        // setBuf does not give pool bytes back, and the check for "nothing allocated" below needs
        // the count to start at 0.
        stream.clearPool();
        uint8_t* cursor = memory.data();
        char* viaCursor = nullptr;
        if (explicitEnd) {
            stream.loadStringInPlaceWithStreamPtr(&viaCursor, &cursor,
                                                  memory.data() + c.bytes.size());
        } else {
            stream.loadStringInPlaceWithStreamPtr(&viaCursor, &cursor);
        }
        ASSERT_NE(viaCursor, nullptr);
        EXPECT_STREQ(viaCursor, c.expected);
        EXPECT_EQ(stream.failure(), c.failure);
        EXPECT_EQ(cursor - memory.data(), static_cast<long>(c.consumed));
        if (c.failure != F::None) {
            EXPECT_EQ(stream.poolBytesUsed(), 0u);  // nothing allocated
        }
    }
}

// EmbeddedNul takes all 3 text bytes, though as a C string it reads "a". LengthAllOnes is the
// length whose 32-bit sum with a terminator wraps to 0. LengthCutShort fails as ReadPastEnd and
// not as StringLength, because the prefix itself is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, VulkanStreamStringTest,
    testing::Values(
        StringCase{"Empty", be32(0), "", F::None, 4},
        StringCase{"ThreeBytes", cat({be32(3), bytes("abc")}), "abc", F::None, 7},
        StringCase{"EmbeddedNul", cat({be32(3), {'a', 0, 'b'}}), "a", F::None, 7},
        StringCase{"LengthAllOnes", cat({be32(0xFFFFFFFF), bytes("abcd")}), "",
                   F::StringLength, 8},
        StringCase{"LongerThanTheBuffer", cat({be32(5), bytes("abc")}), "", F::StringLength,
                   7},
        StringCase{"LengthCutShort", {0, 0, 1}, "", F::ReadPastEnd, 3}),
    [](const testing::TestParamInfo<StringCase>& info) { return info.param.name; });

TEST(VulkanStreamTest, StringArraysLoadEachStringOrFailWithoutGuessing) {
    // A count, then a length and the text for each string: 4 + 4 + 2 + 4 = 14 bytes.
    const std::vector<uint8_t> two = cat({be32(2), be32(2), bytes("hi"), be32(0)});
    std::vector<uint8_t> memory = two;
    VulkanMemReadingStream stream(memory.data(), memory.size());
    char** strings = nullptr;
    stream.loadStringArrayInPlace(&strings);
    ASSERT_NE(strings, nullptr);
    EXPECT_STREQ(strings[0], "hi");
    EXPECT_STREQ(strings[1], "");
    EXPECT_EQ(stream.readPos(), memory.size());

    uint8_t* cursor = memory.data();
    strings = nullptr;
    stream.setBuf(memory.data(), memory.size());
    stream.loadStringArrayInPlaceWithStreamPtr(&strings, &cursor);
    ASSERT_NE(strings, nullptr);
    EXPECT_STREQ(strings[0], "hi");
    EXPECT_STREQ(strings[1], "");
    EXPECT_EQ(cursor, memory.data() + memory.size());

    // A count of 0 gives no array.
    std::vector<uint8_t> none = be32(0);
    stream.setBuf(none.data(), none.size());
    strings = reinterpret_cast<char**>(1);
    stream.loadStringArrayInPlace(&strings);
    EXPECT_EQ(strings, nullptr);
    EXPECT_FALSE(stream.failed());

    // A count the bytes cannot hold is refused before its array is allocated.
    std::vector<uint8_t> huge = cat({be32(0x40000000), be32(0)});
    // Each string needs at least its 4-byte length, so 0x40000000 of them need 4 GiB; that product
    // is 0 in 32 bits, and a check in 32 bits would let the count pass.
    for (bool raw : {false, true}) {
        stream.setBuf(huge.data(), huge.size());
        stream.clearPool();
        strings = reinterpret_cast<char**>(1);
        cursor = huge.data();
        if (raw) {
            stream.loadStringArrayInPlaceWithStreamPtr(&strings, &cursor);
            EXPECT_EQ(cursor, huge.data() + huge.size());
        } else {
            stream.loadStringArrayInPlace(&strings);
        }
        EXPECT_EQ(strings, nullptr);
        EXPECT_EQ(stream.failure(), F::ReadPastEnd);
        EXPECT_EQ(stream.poolBytesUsed(), 0u);
    }

    // The second of two strings runs past the end: the first is kept, the second is "".
    std::vector<uint8_t> cut = cat({be32(2), be32(1), bytes("a"), be32(9), bytes("b")});
    // The count of 2 is plausible for 14 bytes, so the array is made. The second string then
    // claims 9 bytes with 1 left.
    stream.setBuf(cut.data(), cut.size());
    strings = nullptr;
    stream.loadStringArrayInPlace(&strings);
    ASSERT_NE(strings, nullptr);
    EXPECT_STREQ(strings[0], "a");
    EXPECT_STREQ(strings[1], "");
    EXPECT_EQ(stream.failure(), F::StringLength);
}

TEST(VulkanStreamTest, CursorLoadsNeedABound) {
    // A stream with no buffer cannot bound a cursor, and a cursor outside the buffer is refused.
    std::vector<uint8_t> memory = cat({be32(1), bytes("a")});
    VulkanStream plain(nullptr);
    uint8_t* cursor = memory.data();
    char* text = nullptr;
    // The cursor stays where it was, unlike after a failed load inside a known buffer, where it
    // goes to the end.
    plain.loadStringInPlaceWithStreamPtr(&text, &cursor);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(plain.failure(), F::ReadPastEnd);
    EXPECT_EQ(cursor, memory.data());

    // The stream covers the memory from its second byte on, so the cursor, still on the first,
    // lies one byte before the buffer.
    VulkanMemReadingStream stream(memory.data() + 1, memory.size() - 1);
    stream.loadStringInPlaceWithStreamPtr(&text, &cursor);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(stream.failure(), F::ReadPastEnd);
}

TEST(VulkanStreamTest, EachStreamFallsBackToItsOwnIdentityMapping) {
    VulkanStream a(nullptr);
    VulkanMemReadingStream b;
    VulkanHandleMapping* ownA = a.handleMapping();
    ASSERT_NE(dynamic_cast<DefaultHandleMapping*>(ownA), nullptr);
    // With one mapping per stream, nothing done to the fallback of one can reach the other.
    EXPECT_NE(ownA, b.handleMapping());

    DefaultHandleMapping other;
    a.setHandleMapping(&other);
    EXPECT_EQ(a.handleMapping(), &other);
    a.unsetHandleMapping();
    EXPECT_EQ(a.handleMapping(), ownA);
    a.setHandleMapping(nullptr);  // never leaves the codecs without a mapping
    EXPECT_EQ(a.handleMapping(), ownA);

    // The embedded mapping crosses handles as their own values.
    const VkBuffer buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x0005000200000007});
    uint64_t value = 0;
    a.handleMapping()->mapHandlesToU64_VkBuffer(&buffer, &value, 1);
    EXPECT_EQ(value, 0x0005000200000007u);
}

TEST(VulkanStreamTest, UnresolvedHandlesMarkTheStreamCurrentOnTheThread) {
    std::vector<uint8_t> packet(8);
    VulkanMemReadingStream stream(packet.data(), packet.size());
    // Marking goes through the sink installed on the current thread and not through a stream
    // argument.
    markUnresolvedHandle("VkImage", 1);  // no sink yet: dropped
    EXPECT_FALSE(stream.hasUnresolvedHandle());
    {
        ScopedUnresolvedHandleSink scope(&stream);
        markUnresolvedHandle("VkBuffer", 0x0005000300000002ull);
        markUnresolvedHandle("VkImage", 0x0006000100000004ull);
    }
    ASSERT_TRUE(stream.hasUnresolvedHandle());
    EXPECT_STREQ(stream.unresolvedHandleType(), "VkBuffer");  // the first is kept
    EXPECT_EQ(stream.unresolvedHandleValue(), 0x0005000300000002ull);
    EXPECT_FALSE(stream.failed());  // the bytes themselves were fine

    markUnresolvedHandle("VkImage", 2);  // the scope has ended
    EXPECT_STREQ(stream.unresolvedHandleType(), "VkBuffer");
    stream.setBuf(packet.data(), packet.size());
    EXPECT_FALSE(stream.hasUnresolvedHandle());
}

TEST(VulkanStreamTest, FeatureBitsAreReadOnceInOrderAtConstruction) {
    namespace fc = tavoro::featurecontrol;
    std::vector<int> asked;
    bool on = true;
    // The lambda refers to the locals asked and on, so it must be replaced before the test
    // returns; the installs further down do that.
    fc::installEnabledOverride([&](fc::Feature f) {
        asked.push_back(f);
        return on;
    });
    VulkanStream stream(nullptr);
    EXPECT_EQ(asked, (std::vector<int>{71, 75, 32}));
    EXPECT_EQ(stream.getFeatureBits(), 7u);

    // Switching the features off does not change a stream that exists already; one made afterwards
    // sees it.
    on = false;
    EXPECT_EQ(stream.getFeatureBits(), 7u);
    VulkanMemReadingStream later;
    EXPECT_EQ(later.getFeatureBits(), 0u);

    fc::installEnabledOverride([](fc::Feature f) { return f == fc::VulkanIgnoredHandles; });
    EXPECT_EQ(VulkanStream(nullptr).getFeatureBits(), kVulkanStreamFeatureIgnoredHandles);
    fc::installEnabledOverride({});
}

}  // namespace
}  // namespace zandle_vk
