/*
 * Checks the API logger by reading the memory it registers, at fixed offsets, much as a crash-dump
 * reader would. Packets built by small helpers go through a stream logger into its ring and any
 * open capture; a saved capture then appears as one more registered buffer. Each test takes its
 * view from the reporter's last registration, so the view has to be made right after the logger or
 * save it belongs to. Expected contents come from the packets or from a byte-by-byte model of the
 * ring. Warnings are checked by capturing stderr around the call.
 */
#include "utils/GfxApiLogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/Thread.h"
#include "tests/support/RecordingCrashReporter.h"

namespace cindra {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// Wall-clock microseconds since 1970, the unit of a record's time field, so that a test can
// bracket a stamp between two calls.
uint64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// A packet {opcode, claimed length, pattern...} holding `present` bytes (default: all of them).
Bytes packet(uint32_t opcode, uint32_t length, size_t present = SIZE_MAX, uint8_t seed = 1) {
    // The claimed length goes into the header while the vector holds at most `present` bytes. That
    // gives cut packets, and huge claims without the memory: packet(1, 0xffffffff, 64) holds 64
    // bytes.
    Bytes p(std::min<size_t>(present, length));
    uint32_t head[2] = {opcode, length};
    // The first eight bytes are opcode and length; the rest depend on position and seed, so
    // shifted or mixed-up bytes show in a comparison. With seed 3, byte 8 is 8 * 7 + 3 = 59.
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = i < 8 ? reinterpret_cast<uint8_t*>(head)[i] : static_cast<uint8_t>(i * 7 + seed);
    return p;
}

// Just the 8-byte head {opcode, length}.
Bytes head(uint32_t opcode, uint32_t length) {
    // Unlike packet(), the size does not follow the claimed length: packet(1, 3) would hold 3
    // bytes, too few for a header, while head(1, 3) holds all 8.
    Bytes p(8);
    std::memcpy(p.data(), &opcode, 4);
    std::memcpy(p.data() + 4, &length, 4);
    return p;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads a registered buffer the way a crash-dump reader does: header fields by offset, records
// walked backwards from an end position, every field wrapping on its own.
class BufferView {
public:
    // The trailer is kept as read, so tests can check it apart from the byte count derived from
    // it.
    struct Record {
        uint64_t time;
        Bytes bytes;
        uint32_t trailer;
    };

    // Keeps a pointer into the registered memory and copies nothing: a view made before a record
    // shows it afterwards, and must not be read once the buffer's owner is gone.
    explicit BufferView(const nimbrel::test::RecordingCrashReporter::Range& range)
        : mBase(static_cast<const uint8_t*>(range.start)), mSize(range.size) {}

    // The offsets here and below are written out rather than taken from ApiLogHeader, so swapping
    // two header fields fails these tests even though the struct would still be 48 bytes.
    std::string magic() const { return std::string(reinterpret_cast<const char*>(mBase), 8); }
    uint32_t formatTag() const { return u32(8); }
    uint32_t threadId() const { return u32(12); }
    uint64_t lastWriteTime() const { return u64(16); }
    uint32_t writePosition() const { return u32(24); }
    uint32_t committedPosition() const { return u32(28); }
    uint64_t captureId() const { return u64(32); }
    uint32_t dataSize() const { return u32(40); }
    uint32_t reserved() const { return u32(44); }
    size_t size() const { return mSize; }
    // A copy of the whole data area, which stays as it was when the ring is written again.
    Bytes data() const { return Bytes(mBase + 48, mBase + 48 + dataSize()); }

    // The record whose last byte is just before `end` (a position in the data area).
    Record recordEndingAt(int64_t end) const {
        // Works back from the trailer, the one field whose place is known from `end`. For an
        // 8-byte packet ending at 20: the trailer at 16 holds 16, so n is 8, the bytes start at 8
        // and the time at 0. Positions may go below zero; read() wraps them.
        Record r;
        Bytes t = read(end - 4, 4);
        std::memcpy(&r.trailer, t.data(), 4);
        const int64_t n = static_cast<int64_t>(r.trailer) - 8;
        r.bytes = read(end - 4 - n, static_cast<size_t>(n));
        Bytes time = read(end - 4 - n - 8, 8);
        std::memcpy(&r.time, time.data(), 8);
        return r;
    }

    // Every record from the start of an area not yet wrapped up to `end`, oldest first.
    std::vector<Record> recordsUpTo(int64_t end) const {
        // Needs the oldest record to start at offset 0, so it does not suit a ring that has
        // wrapped. For a saved capture, pass the data size: its committed position is 0, which
        // would give no records.
        std::vector<Record> out;
        while (end > 0) {
            out.push_back(recordEndingAt(end));
            end -= 12 + static_cast<int64_t>(out.back().bytes.size());
        }
        // A wrong trailer makes the walk step past the start, leaving `end` negative instead of 0.
        EXPECT_EQ(end, 0) << "records do not start at offset 0";
        std::reverse(out.begin(), out.end());
        return out;
    }

private:
    uint32_t u32(size_t off) const {
        uint32_t v;
        std::memcpy(&v, mBase + off, 4);
        return v;
    }
    uint64_t u64(size_t off) const {
        uint64_t v;
        std::memcpy(&v, mBase + off, 8);
        return v;
    }
    Bytes read(int64_t pos, size_t n) const {
        const int64_t ds = dataSize();
        Bytes out(n);
        // The remainder of a negative number is negative in C++, hence the added area size and
        // second remainder: in a 12288-byte area, position -4 becomes 12284.
        for (size_t i = 0; i < n; ++i) out[i] = mBase[48 + (((pos + int64_t(i)) % ds) + ds) % ds];
        return out;
    }

    const uint8_t* mBase;
    size_t mSize;
};

class ApiLoggerTest : public ::testing::Test {
protected:
    // Declared before `gfx` so that it is destroyed after it: saved buffers unregister themselves
    // from the reporter when `gfx` goes.
    nimbrel::test::RecordingCrashReporter reporter;
    GfxApiLogger gfx{&reporter};

    // The buffer registered most recently.
    BufferView lastRegistered() const { return BufferView(reporter.added().back()); }

    static void record(ApiStreamLogger& logger, const Bytes& bytes, bool allowCut = false) {
        logger.record(bytes.data(), bytes.size(), allowCut);
    }

    // Moves the ring's write position forward by `total` bytes with filler records.
    static void fill(ApiStreamLogger& logger, size_t total) {
        // A record takes 20 to 1036 bytes (an 8-byte packet up to 1024 recorded bytes, plus 12),
        // so a remainder of 1 to 19 could not be filled. For 1050, a full record would leave 14;
        // 1030 is taken instead, then 20. A total of 1 to 19 fails the assertion.
        while (total > 0) {
            size_t r = total <= 1036 ? total : (total - 1036 >= 20 ? 1036 : total - 20);
            ASSERT_GE(r, 20u);
            record(logger, packet(7, static_cast<uint32_t>(r - 12)));
            total -= r;
        }
    }
};

TEST_F(ApiLoggerTest, RingHeaderAtCreationAndUnregisteredAtDestruction) {
    nimbrel::test::RecordingCrashReporter::Range range{};
    {
        ApiStreamLogger logger(gfx);
        ASSERT_EQ(reporter.added().size(), 1u);
        // Copied out because it is compared after the logger is gone; by then only the range's
        // values may be used, not the memory behind it.
        range = reporter.added()[0];
        // The 48-byte header and the 12288-byte data area.
        EXPECT_EQ(range.size, 12336u);
        BufferView ring(range);
        EXPECT_EQ(ring.magic(), "GFXAPILO");
        EXPECT_EQ(ring.formatTag(), 196679u);
        EXPECT_EQ(ring.threadId(), tavoro::base::currentThreadId());
        EXPECT_EQ(ring.lastWriteTime(), 0u);
        EXPECT_EQ(ring.writePosition(), 0u);
        EXPECT_EQ(ring.committedPosition(), 0u);
        EXPECT_EQ(ring.captureId(), 0u);
        EXPECT_EQ(ring.dataSize(), 12288u);
        EXPECT_EQ(ring.reserved(), 0u);
        EXPECT_EQ(ring.data(), Bytes(12288, 0));
    }
    EXPECT_EQ(reporter.removed(), std::vector{range});
    EXPECT_TRUE(reporter.live().empty());
}

TEST_F(ApiLoggerTest, RecordsWrapFieldByField) {
    // Each start puts the area's end inside a different field of a 1036-byte record. From 12284
    // the time has 4 bytes on each side; from 11396 the packet bytes split into 884 and 140; from
    // 11254 the trailer at 12286 splits into 2 and 2. From 11252 the record ends exactly at the
    // end and the position returns to 0.
    const struct {
        const char* name;
        size_t start;     // write position before the record
        uint32_t length;  // packet length
    } cases[] = {
        {"no wrap, 5000-byte packet", 0, 5000},
        {"short packet", 0, 100},
        {"time field wraps", 12284, 5000},
        {"packet bytes wrap", 11396, 5000},
        {"trailing length wraps", 11254, 5000},
        {"record ends at the end", 12288 - 1036, 1024},
        {"after a full turn", 12288 + 500, 300},
    };
    // record(), and recordPacket() of a caller that walks the packets itself and gives the time.
    for (const bool walkedByCaller : {false, true}) for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(walkedByCaller ? "recordPacket" : "record");
        ApiStreamLogger logger(gfx);
        BufferView ring = lastRegistered();
        fill(logger, c.start);
        ASSERT_EQ(ring.writePosition(), c.start % 12288);

        Bytes p = packet(0x1234, c.length, SIZE_MAX, 3);
        // recordPacket() takes the count to record, so its caller applies the 1024-byte limit that
        // record() applies itself.
        const uint32_t n = std::min<uint32_t>(c.length, 1024);
        const uint64_t before = nowUs();
        if (walkedByCaller) {
            // `before` is the stamp here, so the time bounds below hold for both ways of
            // recording.
            logger.recordPacket(p.data(), n, before);
        } else {
            record(logger, p);
        }
        const uint64_t after = nowUs();

        // Time, bytes and trailer, wrapped: from 11396 with n 1024, 12432 becomes 144.
        const uint32_t end = static_cast<uint32_t>((c.start + 8 + n + 4) % 12288);
        EXPECT_EQ(ring.writePosition(), end);
        EXPECT_EQ(ring.committedPosition(), end);
        BufferView::Record r = ring.recordEndingAt(end);
        EXPECT_EQ(r.trailer, n + 8);
        EXPECT_EQ(r.bytes, Bytes(p.begin(), p.begin() + n));
        EXPECT_GE(r.time, before);
        EXPECT_LE(r.time, after);
        EXPECT_EQ(ring.lastWriteTime(), r.time);
    }
}

// Guest bytes fed to record(): every buffer is exactly as long as its content, so a read past
// its end shows under AddressSanitizer.
TEST_F(ApiLoggerTest, RecordWalksPacketsAndStopsOnHostileLengths) {
    const Bytes p40 = packet(1, 40);
    // The length limits are checked before the cut rule, so a claim above 400 MiB is refused even
    // where cuts are allowed, while exactly 400 MiB is recorded as the 64 bytes present. Fewer
    // than 8 bytes left end the walk without a warning.
    const struct {
        const char* name;
        Bytes buffer;
        bool allowCut;
        std::vector<size_t> recorded;  // bytes recorded per packet
        // Matched as a substring. The length is printed as a signed number, so 0xffffffff is
        // expected as -1.
        const char* warning;           // expected warning, or null for none
    } cases[] = {
        {"seven bytes", Bytes(7, 0xff), true, {}, nullptr},
        {"exactly 8", packet(2, 8), false, {8}, nullptr},
        {"three packets", concat({packet(1, 16), packet(2, 2000), packet(3, 8)}), false,
         {16, 1024, 8}, nullptr},
        {"five stray bytes at the end", concat({packet(1, 16), Bytes(5, 9)}), false, {16}, nullptr},
        {"length 7", concat({head(1, 7), Bytes(8, 0)}), true, {},
         "Detected invalid packet length 7. Dropping the rest of the buffer"},
        {"length 0", Bytes(16, 0), true, {}, "Detected invalid packet length 0."},
        {"above 400 MiB", packet(1, 400u * 1024 * 1024 + 1, 64), true, {},
         "Detected invalid packet length 419430401."},
        {"all ones", packet(1, 0xffffffffu, 64), true, {}, "Detected invalid packet length -1."},
        {"valid then invalid", concat({packet(1, 16), head(1, 3)}), false, {16},
         "Detected invalid packet length 3."},
        {"whole and half, no cut", concat({p40, packet(2, 40, 20)}), false, {40}, nullptr},
        {"whole and half, cut allowed", concat({p40, packet(2, 40, 20)}), true, {40, 20}, nullptr},
        {"400 MiB claimed, cut allowed", packet(5, 400u * 1024 * 1024, 64), true, {64}, nullptr},
        {"cut packet ends the walk", concat({p40, packet(2, 1000, 12)}), true, {40, 12}, nullptr},
        {"cut header only", concat({p40, packet(2, 100000, 8)}), true, {40, 8}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiStreamLogger logger(gfx);
        BufferView ring = lastRegistered();
        testing::internal::CaptureStderr();
        record(logger, c.buffer, c.allowCut);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.warning) {
            EXPECT_THAT(err, HasSubstr(c.warning));
            // The warning has to be the first thing written, starting with its severity letter.
            EXPECT_EQ(err[0], 'W');
        } else {
            EXPECT_EQ(err, "");
        }
        // None of these cases writes enough to wrap the ring, so walking back to offset 0 works.
        auto records = ring.recordsUpTo(ring.committedPosition());
        ASSERT_EQ(records.size(), c.recorded.size());
        size_t offset = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].bytes.size(), c.recorded[i]);
            // Fatal, because the iterators built next would otherwise run past the buffer.
            ASSERT_LE(offset + c.recorded[i], c.buffer.size());
            EXPECT_EQ(records[i].bytes, Bytes(c.buffer.begin() + offset,
                                              c.buffer.begin() + offset + c.recorded[i]));
            // The next packet lies at the claimed length, not the recorded one: after a 16-byte
            // packet and one of 2000, recorded as 1024, the third is at 2016. A cut packet moves
            // the offset past the end, but it is the last one.
            uint32_t length;
            std::memcpy(&length, c.buffer.data() + offset + 4, 4);
            offset += length;
        }
    }
}

// A buffer of many packets recorded in one call, or handed packet by packet to a run (which
// flushes every kFlushBytes bytes), with and without a capture open, from several write
// positions: the ring's data area and positions come out as if each record had been written
// field by field (the model below; the time fields are left out of the comparison).
TEST_F(ApiLoggerTest, ALongBufferLeavesTheRingAsEveryRecordWritten) {
    // Opcode and seed follow the index, so neighbouring packets differ even at equal lengths and a
    // record written in the wrong place shows.
    const auto packets = [](size_t count, uint32_t (*lengthOf)(size_t)) {
        Bytes out;
        for (size_t i = 0; i < count; ++i) {
            const Bytes p = packet(static_cast<uint32_t>(i), lengthOf(i), SIZE_MAX,
                                   static_cast<uint8_t>(i));
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // The sizes sit around the ring's limits: 3000 records of 20 bytes go round it almost five
    // times, 12 of 1036 make 12432 bytes and just overwrite the oldest, 11 make 11396 and fit. 1
    // MiB of 8-byte packets is 131072 of them; told of every packet, a run flushes there and has
    // 100 left for its end.
    const struct {
        const char* name;
        Bytes buffer;
        bool allowCut;
    } cases[] = {
        {"3000 packets of 8 bytes", packets(3000, [](size_t) { return 8u; }), false},
        {"a run's flush and 100 more",
         packets(ApiPacketRun::kFlushBytes / 8 + 100, [](size_t) { return 8u; }), false},
        {"mixed lengths, some past 1024",
         packets(2500, [](size_t i) { return static_cast<uint32_t>(8 + (i * 37) % 1500); }), false},
        {"many short ones, every hundredth past 1024",
         packets(9000, [](size_t i) { return static_cast<uint32_t>(i % 100 ? 8 + i % 40 : 2000); }),
         false},
        {"just over the area", packets(12, [](size_t) { return 1024u; }), false},
        {"just under the area", packets(11, [](size_t) { return 1024u; }), false},
        {"many, then a bad length",
         concat({packets(900, [](size_t i) { return static_cast<uint32_t>(8 + i % 40); }),
                 head(1, 3), packet(2, 16)}),
         false},
        {"many, then a cut packet",
         concat({packets(900, [](size_t i) { return static_cast<uint32_t>(8 + i % 40); }),
                 packet(2, 3000, 100)}),
         true},
    };
    for (const auto& c : cases) {
        // Recorded in one call (0), or as a run told of its progress every packet or every 1000.
        for (const size_t every : {size_t{0}, size_t{1}, size_t{1000}}) {
            const bool run = every != 0;
            if (run && c.allowCut) continue;  // a run's caller hands whole packets only
            // From 12287 a single byte is left before the end, so the very first time field wraps.
            for (const size_t start : {size_t{0}, size_t{5000}, size_t{12287}}) {
                for (const bool capture : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + (run ? ", as a run told every " + std::to_string(every) : "") + ", from " +
                                 std::to_string(start) + (capture ? ", capture open" : ""));
                    ApiStreamLogger logger(gfx);
                    BufferView ring = lastRegistered();
                    fill(logger, start);
                    if (capture) logger.startCapture(1);
                    // The model starts from the ring as the fillers left it, so bytes the records
                    // do not reach must stay unchanged.
                    Bytes expected = ring.data();
                    // Marks the bytes that hold a time. A later record may put other fields on
                    // them, so put() sets or clears the mark with each byte it writes.
                    std::vector<bool> time(expected.size(), false);
                    size_t at = ring.writePosition();
                    const auto put = [&](const void* bytes, size_t n, bool isTime) {
                        for (size_t i = 0; i < n; ++i) {
                            expected[at] = static_cast<const uint8_t*>(bytes)[i];
                            time[at] = isTime;
                            at = (at + 1) % expected.size();
                        }
                    };

                    testing::internal::CaptureStderr();
                    if (run) {
                        // Told as a stream's loop tells it at each pool release.
                        ApiPacketRun packets(&logger, c.buffer.data());
                        ApiPacketRun::Mark mark;
                        // The subtraction cannot go below zero: `pos` moves on only after the
                        // length was found to fit in what is left.
                        for (size_t pos = 0; c.buffer.size() - pos >= 8;) {
                            uint32_t length;
                            std::memcpy(&length, c.buffer.data() + pos + 4, 4);
                            if (length > c.buffer.size() - pos) break;
                            if (length < 8) {
                                // A bad header is handed as 8 more bytes with the packet count
                                // unchanged, which is how the run learns where to stop and warn.
                                mark = {pos + 8, mark.packets, mark.cutBytes};
                                break;
                            }
                            pos += length;
                            // Only what a record leaves out is added: 976 for a 2000-byte packet,
                            // nothing up to 1024.
                            mark = {pos, mark.packets + 1,
                                    mark.cutBytes + (length > 1024 ? length - 1024 : 0)};
                            if (mark.packets % every == 0) packets.reach(mark);
                        }
                        // Hands over the packets since the last multiple of `every`. If the last
                        // packet was already handed, this repeats the same mark, which reach()
                        // accepts. What still waits is written by the run's destructor at the end
                        // of this block, before the ring is compared.
                        packets.reach(mark);
                    } else {
                        record(logger, c.buffer, c.allowCut);
                    }
                    // Ends the capture and drops its text; only the ring's contents matter here.
                    testing::internal::GetCapturedStderr();

                    size_t pos = 0;
                    // The plain reading of record()'s rules, one packet at a time and with nothing
                    // skipped. It leaves out the upper length limit because no case here exceeds
                    // it.
                    while (c.buffer.size() - pos >= 8) {
                        uint32_t length;
                        std::memcpy(&length, c.buffer.data() + pos + 4, 4);
                        if (length < 8) break;
                        const size_t left = c.buffer.size() - pos;
                        if (left < length && !c.allowCut) break;
                        const uint32_t n =
                            static_cast<uint32_t>(std::min<size_t>({length, left, 1024}));
                        const uint32_t trailer = n + 8;
                        // The real stamps are not known here; zero only fills the place, and put()
                        // marks it as time.
                        const uint64_t stamp = 0;
                        put(&stamp, 8, true);
                        put(c.buffer.data() + pos, n, false);
                        put(&trailer, 4, false);
                        // Ends after the last packet, whole or cut, and so keeps `pos` within the
                        // buffer.
                        if (length >= left) break;
                        pos += length;
                    }
                    const Bytes actual = ring.data();
                    // Takes over the actual time bytes, so everything else, old fillers included,
                    // is compared exactly.
                    for (size_t i = 0; i < expected.size(); ++i) {
                        if (time[i]) expected[i] = actual[i];
                    }
                    EXPECT_EQ(ring.writePosition(), at);
                    EXPECT_EQ(ring.committedPosition(), at);
                    EXPECT_TRUE(actual == expected);
                }
            }
        }
    }
}

TEST_F(ApiLoggerTest, MarkerPacket) {
    ApiStreamLogger logger(gfx);
    BufferView ring = lastRegistered();
    logger.recordMarkerPacket();
    auto records = ring.recordsUpTo(ring.committedPosition());
    ASSERT_EQ(records.size(), 1u);
    uint32_t expected[2] = {90000, 8};
    EXPECT_EQ(records[0].bytes, Bytes(reinterpret_cast<uint8_t*>(expected),
                                      reinterpret_cast<uint8_t*>(expected) + 8));
}

// The records of a packet and its marker written together, time given, are those record() and
// recordMarkerPacket() write, in the ring and in an ongoing capture.
TEST_F(ApiLoggerTest, APacketAndItsMarkerTogetherRecordAsSeparately) {
    const Bytes p = packet(5, 3000, SIZE_MAX, 9);
    const uint32_t marker[2] = {90000, 8};
    const Bytes m(reinterpret_cast<const uint8_t*>(marker),
                  reinterpret_cast<const uint8_t*>(marker) + 8);
    // 1036 + 20 = 1056 bytes, the same in the ring and in the saved capture.
    const uint32_t length = (12 + 1024) + (12 + 8);
    for (const int mode : {0, 1, 2}) {
        const bool together = mode != 0;
        SCOPED_TRACE(mode == 0 ? "separately" : mode == 1 ? "together" : "inline");
        ApiStreamLogger logger(gfx);
        BufferView ring = lastRegistered();
        // With a capture open, the inline function takes its branch to recordPacketAndMarker(), so
        // mode 2 tests that branch; the direct write to the ring is tested without a capture
        // below.
        logger.startCapture(7);
        if (mode == 1) {
            logger.recordPacketAndMarker(p.data(), 1024, 42);
        } else if (mode == 2) {
            logger.recordPacketAndMarkerInline(p.data(), 1024, 42);
        } else {
            record(logger, p);
            logger.recordMarkerPacket();
        }
        logger.endCapture(7);
        // Registers the capture's buffer after the ring, which makes it the one lastRegistered()
        // returns in the loop.
        gfx.saveCapture(7);
        EXPECT_EQ(ring.committedPosition(), length);
        for (const BufferView& view : {ring, lastRegistered()}) {
            // The explicit length serves both views: the ring stands at 1056, while the saved
            // buffer's position has wrapped to 0.
            auto records = view.recordsUpTo(length);
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[0].bytes, Bytes(p.begin(), p.begin() + 1024));
            EXPECT_EQ(records[1].bytes, m);
            if (together) {
                EXPECT_EQ(records[0].time, 42u);
                EXPECT_EQ(records[1].time, 42u);
            }
        }
        if (together) {
            EXPECT_EQ(ring.lastWriteTime(), 42u);
        }
    }
}

// The packet and its marker written in one go (out of line, and inline as the decoder's loop
// writes them) leave the ring byte for byte as the two records written one after the other, for
// packets copied in chunks and whole, wherever the pair falls (the end of the area inside either
// record, or just past both).
TEST_F(ApiLoggerTest, APacketAndItsMarkerLeaveTheRingAsTwoRecords) {
    const uint32_t area = kApiLogRingDataSize;
    // Covers each way of copying: 8 as one word, 16 to 32 as two overlapping chunks, 33 to 64 as
    // four, and 12, 65 and 1024 by a plain copy. Only 16 to 64 can be written inline; the others
    // go to writeRecords().
    for (const uint32_t n : {8u, 12u, 16u, 17u, 31u, 32u, 33u, 48u, 63u, 64u, 65u, 1024u}) {
        const Bytes p = packet(3, n, SIZE_MAX, static_cast<uint8_t>(n));
        const uint32_t pair = (12 + n) + (12 + 8);
        // At area - pair the two records end exactly at the end: the last place where the inline
        // write applies, with the position going back to 0. One byte further the marker's trailer
        // wraps and writeRecords() takes over. At area - 12 - n + 3 the first record's trailer is
        // split, 1 byte before the end and 3 after.
        for (const uint32_t before :
             {0u, area - pair, area - pair + 1, area - 20, area - 12 - n + 3, area - pair - 20}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", at " + std::to_string(before));
            ApiStreamLogger separate(gfx);
            // Each view has to be taken before the next logger registers its own ring.
            const BufferView a = lastRegistered();
            ApiStreamLogger together(gfx);
            const BufferView b = lastRegistered();
            ApiStreamLogger inlined(gfx);
            const BufferView c = lastRegistered();
            for (ApiStreamLogger* logger : {&separate, &together, &inlined}) {
                // Fillers of a fixed time, so that the two rings are comparable whole.
                for (size_t left = before; left > 0;) {
                    // The same split as in fill(), which cannot be used here because record()
                    // stamps the current time and the rings would differ.
                    const size_t r = left <= 1036 ? left : (left - 1036 >= 20 ? 1036 : left - 20);
                    const Bytes filler = packet(7, static_cast<uint32_t>(r - 12));
                    logger->recordPacket(filler.data(), static_cast<uint32_t>(filler.size()), 5);
                    left -= r;
                }
            }
            separate.recordPacket(p.data(), n, 77);
            separate.recordMarkerPacket(77);
            together.recordPacketAndMarker(p.data(), n, 77);
            inlined.recordPacketAndMarkerInline(p.data(), n, 77);
            EXPECT_EQ(c.writePosition(), a.writePosition());
            EXPECT_EQ(c.committedPosition(), b.committedPosition());
            EXPECT_EQ(c.lastWriteTime(), 77u);
            EXPECT_TRUE(c.data() == a.data());
            EXPECT_EQ(b.writePosition(), a.writePosition());
            EXPECT_EQ(b.committedPosition(), (before + pair) % area);
            EXPECT_EQ(b.lastWriteTime(), 77u);
            const int64_t end = b.committedPosition();
            EXPECT_EQ(b.recordEndingAt(end).bytes, head(90000, 8));
            // The marker's record is 20 bytes, so the packet's ends 20 before it. When the pair
            // ends at the area's end this is position -20, which the view wraps.
            const BufferView::Record record = b.recordEndingAt(end - 20);
            EXPECT_EQ(record.bytes, p);
            EXPECT_EQ(record.time, 77u);
            EXPECT_TRUE(b.data() == a.data());
        }
    }
}

TEST_F(ApiLoggerTest, OtherThreadsAreRefused) {
    ApiStreamLogger logger(gfx);
    BufferView ring = lastRegistered();
    logger.startCapture(5);
    std::string err;
    uint32_t otherId = 0;
    // The lambda only collects results, and the owner waits in join() before it reads them, so the
    // two threads do not touch the logger or the strings at once.
    std::thread other([&] {
        otherId = tavoro::base::currentThreadId();
        testing::internal::CaptureStderr();
        Bytes p = packet(1, 16);
        logger.record(p.data(), p.size(), true);
        logger.startCapture(6);
        logger.endCapture(5);
        err = testing::internal::GetCapturedStderr();
    });
    other.join();
    EXPECT_THAT(err, HasSubstr("Called record() from the wrong thread."));
    EXPECT_THAT(err, HasSubstr("Called startCapture() from the wrong thread. (capture id: 6)."));
    EXPECT_THAT(err, HasSubstr("Called endCapture() from the wrong thread (capture id: 5, thread id: " +
                               std::to_string(otherId) +
                               "). Returning without ending capture. This may result in a memory "
                               "leak"));
    // A refused record leaves no trace, neither bytes nor a time.
    EXPECT_EQ(ring.writePosition(), 0u);
    EXPECT_EQ(ring.lastWriteTime(), 0u);
    // Capture 5 is still ongoing on the owner and 6 was never started.
    testing::internal::CaptureStderr();
    logger.endCapture(5);
    logger.endCapture(6);
    err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("capture not found. (id: 5)")));
    EXPECT_THAT(err, HasSubstr("endCapture: capture not found. (id: 6)"));
}

TEST_F(ApiLoggerTest, SavedCaptureHoldsTheRecordsInItsOwnBuffer) {
    const uint32_t tid = tavoro::base::currentThreadId();
    ApiStreamLogger logger(gfx);
    record(logger, packet(1, 16));  // before the capture: not in it
    // Ids are printed in hexadecimal without a prefix, so this one appears as abc in the messages
    // below.
    logger.startCapture(0xabc);
    logger.startCapture(0xabc);  // already ongoing: unchanged
    const Bytes a = packet(2, 24), b = packet(3, 3000);
    record(logger, concat({a, b}));
    logger.endCapture(0xabc);
    record(logger, packet(4, 16));  // after the capture: not in it

    testing::internal::CaptureStderr();
    gfx.saveCapture(0xabc);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Saving capture with id abc"));
    // The ring and the saved capture.
    ASSERT_EQ(reporter.added().size(), 2u);
    BufferView saved = lastRegistered();
    // 36 + 1036 = 1072: the second packet is limited to 1024 bytes in a capture just as in the
    // ring.
    const uint32_t length = (12 + 24) + (12 + 1024);
    EXPECT_EQ(saved.size(), 48u + length);
    EXPECT_EQ(saved.magic(), "GFXAPILO");
    EXPECT_EQ(saved.formatTag(), 196679u);
    EXPECT_EQ(saved.threadId(), tid);
    EXPECT_EQ(saved.captureId(), 0xabcu);
    EXPECT_EQ(saved.dataSize(), length);
    EXPECT_EQ(saved.writePosition(), 0u);  // one field of exactly the area's size
    EXPECT_EQ(saved.committedPosition(), 0u);
    EXPECT_NE(saved.lastWriteTime(), 0u);
    auto records = saved.recordsUpTo(length);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytes, a);
    EXPECT_EQ(records[1].bytes, Bytes(b.begin(), b.begin() + 1024));
    EXPECT_EQ(records[1].trailer, 1032u);

    // Saved captures leave the completed ones.
    testing::internal::CaptureStderr();
    gfx.saveCapture(0xabc);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("saveCapture: capture not found. (id: abc)"));
    EXPECT_EQ(reporter.added().size(), 2u);
}

// A capture without records still gets a buffer, made of the header alone, so its id is kept.
TEST_F(ApiLoggerTest, EmptyCaptureSavesAnEmptyBuffer) {
    ApiStreamLogger logger(gfx);
    logger.startCapture(1);
    logger.endCapture(1);
    gfx.saveCapture(1);
    BufferView saved = lastRegistered();
    EXPECT_EQ(saved.size(), 48u);
    EXPECT_EQ(saved.dataSize(), 0u);
    EXPECT_EQ(saved.captureId(), 1u);
}

TEST_F(ApiLoggerTest, LaterCompletedCaptureReplacesEarlierAndDiscardDrops) {
    ApiStreamLogger logger(gfx);
    logger.startCapture(9);
    record(logger, packet(1, 16));
    logger.endCapture(9);
    // The id can be used again because the first capture is completed; only an ongoing one makes
    // startCapture() leave things unchanged.
    logger.startCapture(9);
    const Bytes newer = packet(2, 32);
    record(logger, newer);
    logger.endCapture(9);
    gfx.saveCapture(9);
    auto records = lastRegistered().recordsUpTo(lastRegistered().dataSize());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes, newer);

    logger.startCapture(10);
    logger.endCapture(10);
    gfx.discardCapture(10);
    gfx.discardCapture(11);  // absent: nothing
    // Counted before the attempt, so a buffer registered for the dropped capture would show.
    const size_t registered = reporter.added().size();
    testing::internal::CaptureStderr();
    gfx.saveCapture(10);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("saveCapture: capture not found. (id: a)"));
    EXPECT_EQ(reporter.added().size(), registered);
}

TEST_F(ApiLoggerTest, AtMostAThousandCaptures) {
    ApiStreamLogger logger(gfx);
    // Leaves one place below the limit of 1000, which counts this logger's ongoing captures and
    // all completed ones.
    for (uint64_t id = 1; id <= 999; ++id) {
        logger.startCapture(id);
        logger.endCapture(id);
    }
    testing::internal::CaptureStderr();
    logger.startCapture(1000);  // 0 ongoing + 999 completed
    logger.startCapture(1001);  // 1 ongoing + 999 completed
    std::string err = testing::internal::GetCapturedStderr();
    // 3e9 is 1001 in hexadecimal; 3e8, the id 1000 that still fitted, must not appear.
    EXPECT_THAT(err, HasSubstr("New capture not started (id: 3e9): Too many captures (1 ongoing, "
                               "999 completed)."));
    EXPECT_THAT(err, Not(HasSubstr("id: 3e8")));

    // Another thread counts its own ongoing captures and every completed one, not ours.
    gfx.discardCapture(1);
    // The second logger is created inside the thread because a logger belongs to the thread that
    // constructs it. Capture 1000 is still ongoing on the first logger, yet is not counted here:
    // 998 completed leaves room for two more, and the third, 5002 (138a), is refused.
    std::thread other([&] {
        ApiStreamLogger second(gfx);
        second.startCapture(5000);  // 0 + 998
        second.endCapture(5000);
        second.startCapture(5001);  // 0 + 999
        second.endCapture(5001);
        testing::internal::CaptureStderr();
        second.startCapture(5002);  // 0 + 1000
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr("New capture not started (id: 138a): Too many captures (0 ongoing, "
                              "1000 completed)."));
    });
    other.join();
}

TEST_F(ApiLoggerTest, CaptureStopsGrowingBelowAMillionBytes) {
    ApiStreamLogger logger(gfx);
    logger.startCapture(3);
    const Bytes p = packet(1, 1024);
    // 1000 records of 1036 bytes would exceed the limit of 999999; 965 whole ones, 999740 bytes,
    // fit.
    for (int i = 0; i < 1000; ++i) record(logger, p);
    logger.endCapture(3);
    gfx.saveCapture(3);
    BufferView saved = lastRegistered();
    EXPECT_LE(saved.dataSize(), 999999u);
    // Less than one more record's room may be left, so the capture did not stop early.
    EXPECT_GT(saved.dataSize(), 999999u - 1036);
    // The records that fitted whole are intact.
    Bytes data = saved.data();
    uint32_t trailer;
    // The first record's trailer, after 8 bytes of time and 1024 of packet. Its value, 1024 + 8,
    // happens to equal its offset.
    std::memcpy(&trailer, data.data() + 1032, 4);
    EXPECT_EQ(trailer, 1032u);
}

TEST_F(ApiLoggerTest, OngoingCapturesDieWithTheirLoggerAndSavedBuffersWithTheProcessLogger) {
    // A reporter of its own, outside the block, so that it can still be asked what is registered
    // after the process-wide logger is gone.
    auto reporter2 = std::make_unique<nimbrel::test::RecordingCrashReporter>();
    {
        GfxApiLogger process(reporter2.get());
        {
            ApiStreamLogger logger(process);
            logger.startCapture(1);
            logger.startCapture(2);
            logger.endCapture(2);
            process.saveCapture(2);
        }
        ApiStreamLogger next(process);
        testing::internal::CaptureStderr();
        // Capture 1 was held by the first stream logger alone and never completed, so neither the
        // new logger nor the process-wide one has it.
        next.endCapture(1);
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr("endCapture: capture not found. (id: 1)"));
        // Two rings and one saved buffer were registered; the first ring is gone.
        EXPECT_EQ(reporter2->added().size(), 3u);
        // The ring of `next` and the saved capture 2, which outlives the stream logger that
        // recorded it.
        EXPECT_EQ(reporter2->live().size(), 2u);
    }
    EXPECT_TRUE(reporter2->live().empty());
}

TEST_F(ApiLoggerTest, WriteRefusesFieldsLargerThanTheArea) {
    // A 16-byte area, so that 17 bytes are too many and 16 fill it exactly.
    ApiLogBuffer buffer(&reporter, 16, 1, 2);
    uint8_t big[17] = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(buffer.write(big, sizeof(big)));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Trying to write more bytes (17) than the buffer size (16)"));
    EXPECT_TRUE(buffer.write(big, 16));
    // Sixteen bytes from position 0 wrap back to 0, which also shows that the refused write had
    // not moved the position.
    EXPECT_EQ(buffer.header().writePosition, 0u);
}

}  // namespace
}  // namespace cindra
