// The Vulkan packet loop over a command table of its own: framing, sequence order and its bounded
// wait, the faults that close a connection, snapshot replay, the API logger and the decoder pool.

#include "stream-servers/vulkan/VulkanDecoder.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/BumpPool.h"
#include "base/HealthMonitor.h"
#include "base/HealthWatchdog.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/vulkan/BoxedHandleStore.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "tests/support/MemoryIOStream.h"
#include "utils/GfxApiLogger.h"

namespace {

using zandle_vk::VkCommandEntry;
using zandle_vk::VkCommandFrame;
using zandle_vk::VkCommandOutcome;
using Bytes = std::vector<uint8_t>;

// What the fake cases saw, in the order they ran.
struct Seen {
    // Each case fills only the fields it has a value for, so a null pool or a zero `boxed` means
    // that another case made the record.
    uint32_t opcode = 0;
    uint32_t param = 0;         // the first u32 after the sequence number (or the header)
    uint64_t readPos = 0;       // where the parameters started
    uint32_t counter = 0;       // the guest's counter when the case started
    bool sequenced = false;     // the case was handed the counter
    void* poolAddress = nullptr;
    tavoro::base::BumpPool* pool = nullptr;
    uint64_t boxed = 0;
};

// Some tests run decoders on two threads at once, and the cases of both append to the one list.
std::mutex gSeenLock;
std::vector<Seen> gSeen;

void see(const Seen& seen) {
    std::lock_guard<std::mutex> lock(gSeenLock);
    gSeen.push_back(seen);
}

// Returns a copy, so a test can index the result without holding the lock while another decoder is
// still adding records.
std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(gSeenLock);
    return gSeen;
}

// The common start of the cases. The order matters: the read position is taken before the
// parameter is read, so it shows where the loop left the stream (0 right after the header, 4 when
// a sequence number came first), and the counter is loaded before any step this packet makes.
Seen begin(VkCommandFrame& frame) {
    Seen s;
    s.opcode = frame.opcode;
    s.readPos = frame.readStream->readPos();
    s.sequenced = frame.sequence != nullptr;
    if (frame.sequence) s.counter = frame.sequence->load();
    frame.readStream->read(&s.param, sizeof(s.param));
    return s;
}

// Reads a u32 and answers `answer` of it.
template <uint32_t (*answer)(uint32_t)>
VkCommandOutcome answers(VkCommandFrame& frame) {
    // The function to answer with is a template argument, so each instance is a plain function
    // whose address fits a table entry.
    Seen s = begin(frame);
    const uint32_t reply = answer(s.param);
    frame.replyStream->write(&reply, sizeof(reply));
    frame.replyStream->commitWrite();
    frame.readStream->clearPool();
    // Seen before the step, so that the packet it lets run is seen after it.
    see(s);
    // Until this step a packet with the next number stays in its wait, on whichever thread it is.
    frame.advanceSequence();
    return VkCommandOutcome::Done;
}
uint32_t plusOne(uint32_t v) { return v + 1; }
uint32_t twice(uint32_t v) { return v * 2; }
// Reads a u32, answers it + 1.
constexpr auto echo = answers<plusOne>;
// Reads a u32, answers it doubled.
constexpr auto doubles = answers<twice>;

// Reports that the command does not fit its packet. It leaves the counter alone, yet the
// malformed-packet test expects the packet's number to be taken, so that step has to come from the
// loop.
VkCommandOutcome framing(VkCommandFrame& frame) {
    see(begin(frame));
    return VkCommandOutcome::Framing;
}

// Ends the connection like a framing fault, but the packet's length is not to blame, so the tests
// expect no bad-length metric for it.
VkCommandOutcome lost(VkCommandFrame& frame) {
    see(begin(frame));
    return VkCommandOutcome::ConnectionLost;
}

// The exception must be caught inside decode(): the tests call it without a handler and expect the
// bytes before this packet as the result.
VkCommandOutcome throws(VkCommandFrame& frame) {
    see(begin(frame));
    throw std::runtime_error("handler ran out of memory");
}

// Takes 16 bytes of the decoder pool.
VkCommandOutcome takesPool(VkCommandFrame& frame) {
    // Keeps the pool and the address it gave out, so that a test can later ask the pool whether it
    // is back at that address. It returns Done without stepping the counter.
    Seen s = begin(frame);
    s.pool = frame.decoderPool;
    s.poolAddress = frame.decoderPool->alloc(16);
    see(s);
    return VkCommandOutcome::Done;
}

// Boxes a buffer, as a create does.
VkCommandOutcome boxes(VkCommandFrame& frame) {
    Seen s = begin(frame);
    // The fake driver handle is 0x5000 plus the parameter and is not dereferenced here. What
    // counts is the boxed value that comes back, which during a replay is taken from the buffer's
    // handle list.
    s.boxed = zandle_vk::handleToU64(zandle_vk::new_boxed_non_dispatchable_VkBuffer(
        zandle_vk::handleFromU64<VkBuffer>(0x5000 + s.param)));
    see(s);
    return VkCommandOutcome::Done;
}

// Holds its packet until the test lets it go.
std::atomic<bool> gBlocking{false};
// Raised by the case once it is running, so that the test knows the decoder is inside the command
// and no longer in a wait.
std::atomic<bool> gBlocked{false};
VkCommandOutcome blocks(VkCommandFrame& frame) {
    Seen s = begin(frame);
    // Set before the loop below, because the test waits for this flag before it goes on and only
    // lowers gBlocking much later.
    gBlocked = true;
    while (gBlocking) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    see(s);
    frame.advanceSequence();
    return VkCommandOutcome::Done;
}

// Takes a while, as a command the driver makes wait.
VkCommandOutcome slow(VkCommandFrame& frame) {
    // The 40 ms are long enough to show up in the log times and, over many packets, to outlast a
    // watchdog.
    Seen s = begin(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    see(s);
    frame.advanceSequence();
    return VkCommandOutcome::Done;
}

// A recording command that takes a millisecond.
VkCommandOutcome slowRecording(VkCommandFrame& frame) {
    // Recorded before the pause, unlike in the case above. The tests that use it look at the
    // logger's times and not at this list.
    see(begin(frame));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    frame.advanceSequence();
    return VkCommandOutcome::Done;
}

// Opcodes from 20001 on carry a sequence number when the ordering feature is on, whether or not
// they have a case here: the tests treat 20187, which has none, as sequenced too.
constexpr uint32_t kEcho = 20001;
constexpr uint32_t kFraming = 20002;
constexpr uint32_t kLost = 20003;
constexpr uint32_t kThrows = 20004;
constexpr uint32_t kPool = 20005;
constexpr uint32_t kBoxes = 20006;
constexpr uint32_t kBlocks = 20007;
constexpr uint32_t kSlow = 20008;
constexpr uint32_t kRecordingSlow = 20009;
// Runs the same case as kEcho, so whatever differs for this opcode comes from the loop. The logger
// test expects only the start of its packets in the log.
constexpr uint32_t kFlush = 20340;
// Lies in the second, sparse range of sequenced opcodes.
constexpr uint32_t kSparseEcho = 200651584;
constexpr uint32_t kOutsideEcho = 30000;  // a command outside the sequenced ranges
// Commands whose opcodes are 64 apart from kEcho's and from one another.
constexpr uint32_t kDoubles = kEcho + 64;
// 20001 + 64 * 3125000 is 200020001. Like 20001 and 20065 it leaves 33 when divided by 64, so a
// small table of found commands indexed by that remainder would put all three in one slot and must
// compare the whole opcode.
constexpr uint32_t kSparseDoubles = kEcho + 64 * 3125000;

// The loop gets pointers into this table. It is static, so an entry a decoder holds on to stays
// valid for as long as the decoder lives.
const VkCommandEntry kEntries[] = {
    {kEcho, "vkFakeEcho", echo},           {kFraming, "vkFakeFraming", framing},
    {kLost, "vkFakeLost", lost},           {kThrows, "vkFakeThrows", throws},
    {kPool, "vkFakePool", takesPool},      {kBoxes, "vkFakeBoxes", boxes},
    {kBlocks, "vkFakeBlocks", blocks},    {kSlow, "vkFakeSlow", slow},
    {kRecordingSlow, "vkCmdFakeSlow", slowRecording},
    {kFlush, "vkFakeFlush", echo},         {kSparseEcho, "vkFakeSparseEcho", echo},
    {kOutsideEcho, "vkFakeOutsideEcho", echo},
    {kDoubles, "vkFakeDoubles", doubles},  {kSparseDoubles, "vkFakeSparseDoubles", doubles},
};

const VkCommandEntry* lookup(uint32_t opcode) {
    for (const VkCommandEntry& e : kEntries) {
        if (e.opcode == opcode) return &e;
    }
    // Null marks an unknown opcode. The loop then stops before the packet, or faults if the packet
    // carries a sequence number.
    return nullptr;
}

// Appends the value in the host's byte order.
void put32(Bytes& b, uint32_t v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
}

// {opcode, length, [sequence number], param, padding...}; `claimed` overrides the length field.
Bytes packet(uint32_t opcode, uint32_t param, std::optional<uint32_t> sequence = std::nullopt,
             size_t padding = 0, std::optional<uint32_t> claimed = std::nullopt) {
    Bytes b;
    // The real size: 12 bytes with neither number nor padding, 16 with a sequence number, 21 with
    // a number and 5 bytes of padding.
    const uint32_t length = static_cast<uint32_t>(8 + (sequence ? 4 : 0) + 4 + padding);
    put32(b, opcode);
    // Only the field changes with `claimed`. The bytes that follow stay the same, so a packet can
    // state 7 while 12 bytes are there.
    put32(b, claimed.value_or(length));
    if (sequence) put32(b, *sequence);
    put32(b, param);
    b.insert(b.end(), padding, 0xab);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Keeps the malformed-packet and sequence metrics.
class MetricsRecorder : public tavoro::base::MetricsLogger {
public:
    // Keeps the two kinds of event the tests check and drops the rest. The lock is for decoders on
    // several threads that share this logger.
    void recordEvent(tavoro::base::MetricEventType event) override {
        std::lock_guard<std::mutex> lock(mLock);
        if (auto* bad = std::get_if<tavoro::base::BadPacketLengthMetric>(&event)) {
            badLengths.push_back(bad->len);
        } else if (auto* dup = std::get_if<tavoro::base::DuplicateSequenceMetric>(&event)) {
            sequenceOpcodes.push_back(dup->opcode);
        }
    }
    void annotateCrash(const char*, const char*) override {}

    // Read by the tests without the lock, which holds because they look only after their decode
    // call has returned.
    std::vector<int64_t> badLengths;
    std::vector<int64_t> sequenceOpcodes;

private:
    std::mutex mLock;
};

// Stands for the ordering feature. The override reads it anew each time it is asked, so a test can
// switch the feature after SetUp or between its cases.
std::atomic<bool> gSequenced{false};

class VulkanDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Answers false for every feature but this one, whatever the machine's own settings are.
        tavoro::featurecontrol::installEnabledOverride([](tavoro::featurecontrol::Feature f) {
            return f == tavoro::featurecontrol::VulkanQueueSubmitWithCommands && gSequenced;
        });
        gSequenced = false;
        std::lock_guard<std::mutex> lock(gSeenLock);
        gSeen.clear();
        context.metricsLogger = &metrics;
    }
    void TearDown() override {
        // The override is global, so it is taken out here and does not reach tests outside this
        // fixture.
        tavoro::featurecontrol::installEnabledOverride({});
        // The box functions take no decoder argument, so handles left over from a replay would be
        // given to creates of a later test.
        VkDecoderGlobalState::get()->clearCreatedHandlesForSnapshotLoad();
    }

    // Decodes at most `length` bytes; the default of SIZE_MAX is cut down to the whole buffer.
    // Replies go to the fixture's one stream, so a second decoder on another thread needs a stream
    // of its own.
    uint64_t decode(VulkanDecoder& decoder, Bytes& bytes, std::atomic<uint32_t>* counter = nullptr,
                    size_t length = SIZE_MAX) {
        return decoder.decode(bytes.data(), std::min(length, bytes.size()), &io, counter, context);
    }

    nimbrel::testing::MemoryIOStream io;
    MetricsRecorder metrics;
    VkDecoderContext context;
};

TEST_F(VulkanDecoderTest, FramesWholePacketsAndStopsBeforeUnknownOnes) {
    VulkanDecoder decoder(lookup);
    const Bytes one = packet(kEcho, 41);
    Bytes oneAndHalf = concat({one, packet(kEcho, 50)});
    // 12 + 6 = 18 bytes: the second packet ends within its 8-byte header, so not even its length
    // can be read.
    oneAndHalf.resize(one.size() + 6);

    // With fewer than 8 bytes there is no full header. That is a packet still arriving and no
    // fault, as the same decoder takes it whole below.
    for (size_t n = 0; n < 8; ++n) {
        Bytes b = one;
        EXPECT_EQ(0u, decode(decoder, b, nullptr, n)) << n << " bytes";
    }
    Bytes b = one;
    EXPECT_EQ(one.size(), decode(decoder, b));
    EXPECT_EQ(one.size(), decode(decoder, oneAndHalf));
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(0u, seen()[0].readPos);
    // One 4-byte reply per command: 41 + 1 twice.
    ASSERT_EQ(8u, io.written.size());
    uint32_t reply = 0;
    std::memcpy(&reply, io.written.data() + 4, 4);
    EXPECT_EQ(42u, reply);

    // Without the ordering feature an unknown opcode is left to the other decoders: nothing runs
    // and the connection stays usable.
    for (uint32_t opcode : {20187u, 20341u, 199999999u, 200651585u, 300000000u}) {
        // The good packet behind the unknown one must not run either: the loop may not skip ahead,
        // since the bytes belong to another decoder.
        Bytes unknown = concat({packet(opcode, 1), packet(kEcho, 2)});
        EXPECT_EQ(0u, decode(decoder, unknown)) << opcode;
    }
    EXPECT_EQ(2u, seen().size());
    EXPECT_FALSE(decoder.faulted());
    Bytes again = packet(kEcho, 3);
    EXPECT_EQ(again.size(), decode(decoder, again));
}

// Each packet runs its own opcode's command, however the packets of commands whose opcodes are
// 64 apart alternate (the loop keeps the commands it found), within one call and across calls,
// and an unknown opcode among them is still refused.
TEST_F(VulkanDecoderTest, AlternatingCommandsEachRunTheirOwnCase) {
    VulkanDecoder decoder(lookup);
    // The three opcodes with the same remainder follow each other directly, so a found command
    // that was reused by remainder alone would give 42 where 14 is due, or the reverse.
    Bytes b = concat({packet(kEcho, 41), packet(kDoubles, 7), packet(kSparseDoubles, 8),
                      packet(kEcho, 3), packet(kDoubles, 9)});
    EXPECT_EQ(b.size(), decode(decoder, b));
    // Starts with another opcode than the first call ended with, so what was kept between the
    // calls is put to the test.
    Bytes again = concat({packet(kSparseDoubles, 5), packet(kEcho, 5)});
    EXPECT_EQ(again.size(), decode(decoder, again));
    // The replies of both calls in order: 41 + 1, 7 * 2, 8 * 2, 3 + 1 and 9 * 2, then 5 * 2 and 5
    // + 1.
    const uint32_t expected[] = {42, 14, 16, 4, 18, 10, 6};
    ASSERT_EQ(sizeof(expected), io.written.size());
    for (size_t i = 0; i < std::size(expected); ++i) {
        uint32_t reply = 0;
        std::memcpy(&reply, io.written.data() + 4 * i, 4);
        EXPECT_EQ(expected[i], reply) << i;
    }
    // 20129 shares the remainder 33 but has no entry, so a kept command must not answer for it.
    Bytes unknown = concat({packet(kEcho + 128, 1), packet(kEcho, 2)});
    EXPECT_EQ(0u, decode(decoder, unknown));
    EXPECT_FALSE(decoder.faulted());
}

TEST_F(VulkanDecoderTest, SequenceNumbersAreCarriedInBothRangesOnly) {
    gSequenced = true;
    VulkanDecoder decoder(lookup);
    // The counter holds the last number that was completed, so at 6 the packet numbered 7 runs
    // without a wait.
    std::atomic<uint32_t> counter{6};
    Bytes b = concat({packet(kEcho, 10, 7u), packet(kSparseEcho, 11, 8u), packet(kOutsideEcho, 12)});
    EXPECT_EQ(b.size(), decode(decoder, b, &counter));
    // 7 and 8 each moved the counter by one. The third packet is outside the ranges and leaves it
    // alone.
    EXPECT_EQ(8u, counter.load());
    const std::vector<Seen> s = seen();
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ(10u, s[0].param);
    EXPECT_EQ(4u, s[0].readPos);
    // Still 6 while packet 7 runs: the step comes when the command is done, and not when its turn
    // begins.
    EXPECT_EQ(6u, s[0].counter);
    EXPECT_EQ(11u, s[1].param);
    EXPECT_EQ(7u, s[1].counter);
    EXPECT_EQ(12u, s[2].param);
    EXPECT_EQ(0u, s[2].readPos);
    EXPECT_FALSE(s[2].sequenced);

    // Without a counter nothing is waited for and nothing advances.
    Bytes noCounter = packet(kEcho, 13, 99u);
    // 99 would be far from its turn if there were a counter to compare it with.
    EXPECT_EQ(noCounter.size(), decode(decoder, noCounter));
    EXPECT_FALSE(seen().back().sequenced);
}

// Each bad packet comes after a good one: the good one is consumed, the bad one stays, nothing
// of it runs, and the decoder takes nothing more.
TEST_F(VulkanDecoderTest, MalformedPacketsCloseTheConnection) {
    // The smallest length that is refused for its size.
    const uint32_t overCap = cindra::RenderThread::kMaxPacketSize + 1;
    struct Case {
        const char* what;
        Bytes bad;
        bool sequenced;
        size_t casesRun;          // of the bad packet
        uint32_t counterAfter;    // from 6, the good packet taking 7
        std::vector<int64_t> badLengths;
    };
    // A packet that fails before its turn leaves the counter at 7: a length of 10 has room for the
    // header but not for the 4 bytes of the number. One that fails after its turn still uses up 8,
    // so that packets of other threads are not held back by it.
    const Case cases[] = {
        {"length 0", packet(kEcho, 1, std::nullopt, 0, 0u), false, 0, 6, {0}},
        {"length 7", packet(kEcho, 1, std::nullopt, 0, 7u), false, 0, 6, {7}},
        {"past the cap", packet(kEcho, 1, std::nullopt, 0, overCap), false, 0, 6, {overCap}},
        {"sequenced, too short", packet(kEcho, 1, std::nullopt, 0, 10u), true, 0, 7, {10}},
        {"case finds no room", packet(kFraming, 1, 8u), true, 1, 8, {16}},
        {"reply lost", packet(kLost, 1, 8u), true, 1, 8, {}},
        {"case throws", packet(kThrows, 1, 8u), true, 1, 8, {}},
        {"unknown opcode, sequenced", packet(20187, 1, 8u), true, 0, 8, {16}},
        {"unknown sparse opcode, sequenced", packet(200651585, 1, 8u), true, 0, 8, {16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gSequenced = c.sequenced;
        {
            // The inner scope ends the lock early. seen() takes the same mutex further down, and
            // locking it twice on one thread would hang.
            std::lock_guard<std::mutex> lock(gSeenLock);
            gSeen.clear();
        }
        metrics.badLengths.clear();
        VulkanDecoder decoder(lookup);
        std::atomic<uint32_t> counter{6};
        const Bytes good = c.sequenced ? packet(kEcho, 5, 7u) : packet(kEcho, 5);
        // The good packet at the end would add a record if the loop went on past the bad one.
        Bytes b = concat({good, c.bad, packet(kEcho, 6)});
        EXPECT_EQ(good.size(), decode(decoder, b, &counter));
        EXPECT_EQ(1 + c.casesRun, seen().size());
        EXPECT_EQ(c.sequenced ? c.counterAfter : 6u, counter.load());
        EXPECT_TRUE(decoder.faulted());
        EXPECT_EQ(c.badLengths, metrics.badLengths);

        // Takes the number that is next in line, 9 after a counter of 8, so a return of 0 can only
        // come from the fault and not from the order.
        Bytes later = c.sequenced ? packet(kEcho, 7, c.counterAfter + 1) : packet(kEcho, 7);
        EXPECT_EQ(0u, decode(decoder, later, &counter));
        EXPECT_EQ(1 + c.casesRun, seen().size());
    }
}

TEST_F(VulkanDecoderTest, PacketsRunInSequenceOrderAcrossThreads) {
    gSequenced = true;
    tavoro::base::MetricsLoggerImpl monitorMetrics;
    cindra::HealthMonitor<> monitor(monitorMetrics, 60000);
    context.healthMonitor = &monitor;
    std::atomic<uint32_t> counter{6};

    // The other thread gets its own context, stream and decoder. What the two share is the
    // counter, the monitor and the metrics logger.
    VkDecoderContext threadContext = context;
    std::thread later([&] {
        VulkanDecoder decoder(lookup);
        nimbrel::testing::MemoryIOStream out;
        Bytes b = packet(kEcho, 8, 8u);
        EXPECT_EQ(b.size(), decoder.decode(b.data(), b.size(), &out, &counter, threadContext));
    });
    // Gives packet 8 time to be in its wait before 7 arrives. The order must hold even if that
    // thread starts late.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    VulkanDecoder decoder(lookup);
    Bytes first = packet(kEcho, 7, 7u);
    EXPECT_EQ(first.size(), decode(decoder, first, &counter));
    later.join();

    EXPECT_EQ(8u, counter.load());
    const std::vector<Seen> s = seen();
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(7u, s[0].param);
    EXPECT_EQ(8u, s[1].param);
    EXPECT_EQ(7u, s[1].counter);  // 8 started only once 7 was done
}

// The hang reports of the health monitor, by message: the annotations they carry.
class HangRecorder : public tavoro::base::MetricsLogger {
public:
    // Files a report under its message, and makes the entry even if it has no annotations, so that
    // waitFor() counts it.
    void recordEvent(tavoro::base::MetricEventType event) override {
        auto* hang = std::get_if<tavoro::base::HangMetric>(&event);
        if (!hang || !hang->metadata || !hang->metadata->msg) return;
        std::lock_guard<std::mutex> lock(mLock);
        cindra::HangAnnotations& seen = reports[hang->metadata->msg];
        if (hang->metadata->data) seen = *hang->metadata->data;
        mChanged.notify_all();
    }
    void annotateCrash(const char*, const char*) override {}
    // Waits for `count` different messages, as repeated reports of one message share an entry.
    // Returns false after 30 seconds, so a missing report fails the test and does not hang it.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return reports.size() >= count; });
    }

    std::map<std::string, cindra::HangAnnotations> reports;

private:
    std::mutex mLock;
    std::condition_variable mChanged;
};

TEST_F(VulkanDecoderTest, HangReportsDescribeThePacketAsItBegan) {
    gSequenced = true;
    HangRecorder hangs;
    cindra::HealthMonitor<> monitor(hangs, 100);
    context.healthMonitor = &monitor;
    context.processName = "guest.app";
    std::atomic<uint32_t> counter{6};

    // One decoder hangs in a command (after a number it waited for), the other in its wait for
    // a number that does not come up.
    gBlocking = true;
    // Both flags are set before the thread starts, as a value left from before would let the test
    // go on too early.
    gBlocked = false;
    VulkanDecoder running(lookup);
    // 7 completes first, so the hang in 8 has a previous number to report.
    Bytes first = concat({packet(kEcho, 1, 7u), packet(kBlocks, 2, 8u)});
    std::thread command([&] { EXPECT_EQ(first.size(), decode(running, first, &counter)); });
    while (!gBlocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    VulkanDecoder waiting(lookup);
    // Longer than the 30 seconds the recorder may wait, so the sequence wait does not fault while
    // the test is still collecting reports.
    waiting.setSequenceWaitLimit(std::chrono::seconds(60));
    VkDecoderContext waitingContext = context;
    // Without a process name the report is expected to leave that annotation out.
    waitingContext.processName = nullptr;
    std::thread wait([&] {
        nimbrel::testing::MemoryIOStream out;
        Bytes b = packet(kEcho, 3, 10u, 5);
        EXPECT_EQ(b.size(), waiting.decode(b.data(), b.size(), &out, &counter, waitingContext));
    });

    // The result is kept and checked only after both joins: a failed ASSERT returns at once, and
    // destroying a thread that has not been joined ends the process.
    const bool reported = hangs.waitFor(2);
    gBlocking = false;
    command.join();
    // Packet 8 has left the counter at 8, and packet 10 may run at 9.
    counter.fetch_add(1);  // 9: the waiting packet's turn
    // Changing an atomic does not wake its waiters, so a thread blocked on it needs the
    // notification.
    counter.notify_all();
    wait.join();
    ASSERT_TRUE(reported);

    const cindra::HangAnnotations inCommand{{"packet_length", "16"},
                                            {"opcode", "20007"},
                                            {"renderthread_guest_process", "guest.app"},
                                            {"previous_seqno", "7"},
                                            {"seqno", "8"}};
    // 21 is 8 + 4 + 4 + 5 bytes of padding. The counter shows 7 because packet 8 was still running
    // when this wait began.
    const cindra::HangAnnotations inWait{
        {"packet_length", "21"}, {"opcode", "20001"}, {"seqno", "10"}, {"seqnoPtr", "7"}};
    EXPECT_EQ(inCommand, hangs.reports["RenderThread VkDecoder command execution"]);
    EXPECT_EQ(inWait, hangs.reports["RenderThread seqno loop"]);
}

// Packets that keep finishing keep the thread's decode pass alive, as the render thread arms
// it around the call, however long the call takes in all; nothing is reported hung.
TEST_F(VulkanDecoderTest, APassWhosePacketsMakeProgressIsNotReportedHung) {
    HangRecorder hangs;
    cindra::HealthMonitor<> monitor(hangs, 50);
    context.healthMonitor = &monitor;
    context.processName = "guest.app";
    VulkanDecoder decoder(lookup);
    std::vector<Bytes> parts(15, packet(kSlow, 1));  // 600 ms in all
    Bytes stream;
    for (const Bytes& p : parts) stream.insert(stream.end(), p.begin(), p.end());
    {
        // The pass is given 300, half of what the packets take together, so it stays unreported
        // only if finished packets renew it.
        cindra::HealthWatchdog pass(&monitor,
                                    cindra::HangEventMetadata(__FILE__, "main", "decode pass",
                                                              __LINE__,
                                                              cindra::kHangTypeRenderThread),
                                    std::nullopt, 300);
        EXPECT_EQ(stream.size(), decode(decoder, stream));
    }
    // Waits for two rounds of the monitor, so that a late report would be in the map before it is
    // read.
    monitor.poll().wait();
    monitor.poll().wait();
    // The streamed message is evaluated only when the check fails, and then the map has a first
    // entry.
    EXPECT_TRUE(hangs.reports.empty()) << hangs.reports.begin()->first;
}

TEST_F(VulkanDecoderTest, NumbersThatCannotComeUpCloseAtOnce) {
    gSequenced = true;
    struct Case {
        const char* what;
        uint32_t counter;
        uint32_t sequence;
    };
    // Taken as unsigned 32-bit differences from the counter, these are 0, 0xfffffffd, 0x80000001
    // and 0xffffffeb. The last three have the top bit set, which puts the number behind the
    // counter.
    const Case cases[] = {
        {"the counter's own number", 6, 6},
        {"a number from the past", 6, 3},
        {"a wrapped difference", 6, 6 + 0x80000001u},
        {"just before a wrapped counter", 5, 0xfffffff0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        metrics.sequenceOpcodes.clear();
        VulkanDecoder decoder(lookup);
        // With an hour to wait, a decoder that did not refuse at once would hang here and could
        // not pass by reaching its deadline.
        decoder.setSequenceWaitLimit(std::chrono::hours(1));
        std::atomic<uint32_t> counter{c.counter};
        Bytes b = packet(kEcho, 1, c.sequence);
        EXPECT_EQ(0u, decode(decoder, b, &counter));
        EXPECT_TRUE(decoder.faulted());
        EXPECT_EQ(c.counter, counter.load());
        EXPECT_EQ(std::vector<int64_t>{kEcho}, metrics.sequenceOpcodes);
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(VulkanDecoderTest, ADuplicateWarnsOnceThenCloses) {
    gSequenced = true;
    VulkanDecoder decoder(lookup);
    std::atomic<uint32_t> counter{6};
    // Both packets are 16 bytes, so half the buffer is the first one. The second repeats 7 under
    // another opcode, which shows that the metric names the refused packet.
    Bytes b = concat({packet(kEcho, 1, 7u), packet(kSparseEcho, 2, 7u)});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(b.size() / 2, decode(decoder, b, &counter));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("Seqno 7 is the same as previously processed on thread"));
    EXPECT_EQ(std::vector<int64_t>{kSparseEcho}, metrics.sequenceOpcodes);
    EXPECT_EQ(7u, counter.load());
    EXPECT_TRUE(decoder.faulted());
}

// Counts the CPU time of the calling thread only, which stands still while it sleeps. Both
// readings must therefore be taken on the thread that decodes.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(VulkanDecoderTest, AMissingNumberClosesAtTheDeadlineWithoutSpinning) {
    gSequenced = true;
    VulkanDecoder decoder(lookup);
    decoder.setSequenceWaitLimit(std::chrono::milliseconds(600));
    std::atomic<uint32_t> counter{6};
    // 8 may run once the counter is at 7, and nothing here moves it from 6.
    Bytes b = packet(kEcho, 1, 8u);

    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    EXPECT_EQ(0u, decode(decoder, b, &counter));
    const double cpu = threadCpuSeconds() - cpuStart;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_TRUE(decoder.faulted());
    EXPECT_GE(wall, 0.6);
    // At a wall time of 0.6 s this allows 0.15 s of CPU time. A loop that polls without sleeping
    // would use nearly all of it.
    EXPECT_LT(cpu, wall / 4) << "the wait burns the CPU";
    EXPECT_EQ(std::vector<int64_t>{kEcho}, metrics.sequenceOpcodes);
    EXPECT_EQ(6u, counter.load());
    EXPECT_TRUE(seen().empty());
}

TEST_F(VulkanDecoderTest, TheDeadlineRestartsWhenTheCounterMoves) {
    gSequenced = true;
    VulkanDecoder decoder(lookup);
    // Shorter than the 750 ms the packet waits in all, so a deadline fixed at the start of the
    // wait would fault.
    decoder.setSequenceWaitLimit(std::chrono::milliseconds(400));
    std::atomic<uint32_t> counter{6};
    // Three steps 250 ms apart: 750 ms in all, each gap well inside the limit.
    std::thread others([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            counter.fetch_add(1);
            counter.notify_all();
        }
    });
    // Three steps take the counter from 6 to 9, which is the turn of 10. The command itself makes
    // it 10.
    Bytes b = packet(kEcho, 1, 10u);
    EXPECT_EQ(b.size(), decode(decoder, b, &counter));
    others.join();
    EXPECT_EQ(10u, counter.load());
    EXPECT_FALSE(decoder.faulted());
}

TEST_F(VulkanDecoderTest, TeardownEndsAWaiter) {
    gSequenced = true;
    VulkanDecoder decoder(lookup);  // the 10 s limit
    std::atomic<uint32_t> counter{6};
    std::thread teardown([&] {
        // Usually lets the wait begin first. A request that comes earlier must end the wait as
        // well, so the outcome does not depend on the timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        decoder.requestExit();
    });
    Bytes b = packet(kEcho, 1, 9u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, decode(decoder, b, &counter));
    teardown.join();
    // Half the wait's own limit, so an end by the deadline would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(decoder.faulted());
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(6u, counter.load());
}

TEST_F(VulkanDecoderTest, SnapshotReplaySkipsTheHandleListAndClearsIt) {
    gSequenced = true;
    const uint64_t a = zandle_vk::makeBoxedHandle(zandle_vk::Tag_VkBuffer, 7, 30);
    const uint64_t b = zandle_vk::makeBoxedHandle(zandle_vk::Tag_VkBuffer, 9, 31);
    Bytes buffer;
    // The list's size in bytes and not in handles: two handles of 8 bytes each, after the 4 bytes
    // of the size itself.
    put32(buffer, 16);
    buffer.resize(20);
    std::memcpy(buffer.data() + 4, &a, 8);
    std::memcpy(buffer.data() + 12, &b, 8);
    const Bytes create = packet(kBoxes, 1, 50u);  // never waited for
    buffer = concat({buffer, create});

    VulkanDecoder decoder(lookup);
    decoder.setForSnapshotLoad(true);
    std::atomic<uint32_t> counter{6};
    // 4 + 16 bytes of list and the 16-byte create: the list counts as consumed.
    EXPECT_EQ(20 + create.size(), decode(decoder, buffer, &counter));
    ASSERT_EQ(1u, seen().size());
    // The create takes the first handle of the list, so it gets the boxed value it had before the
    // snapshot.
    EXPECT_EQ(a, seen()[0].boxed);
    EXPECT_EQ(7u, counter.load());  // the replay's own counter advances
    // The list is gone: b is not handed out.
    EXPECT_NE(b, zandle_vk::handleToU64(zandle_vk::new_boxed_non_dispatchable_VkBuffer(
                     zandle_vk::handleFromU64<VkBuffer>(0x6000))));

    // A list longer than the buffer fails the call.
    VulkanDecoder corrupt(lookup);
    corrupt.setForSnapshotLoad(true);
    Bytes shortList;
    // Claims 1000 bytes where only the 16 of the create follow.
    put32(shortList, 1000);
    shortList = concat({shortList, create});
    EXPECT_EQ(0u, decode(corrupt, shortList));
    EXPECT_TRUE(corrupt.faulted());
    // Still the one record of the first decoder: the create behind the bad list did not run.
    EXPECT_EQ(1u, seen().size());
}

// The records of the logger's ring, newest first: {time, bytes, bytes + 8}.
std::vector<Bytes> ringRecords(const cindra::ApiStreamLogger& logger) {
    const cindra::ApiLogBuffer& ring = logger.ring();
    const uint8_t* data = ring.bytes() + sizeof(cindra::ApiLogHeader);
    std::vector<Bytes> records;
    // Walks back from the end, since a record's size stands behind it. For a 12-byte packet the
    // trailer is 20 and the record takes 8 + 12 + 4 = 24 bytes: from an end of 24 the packet
    // starts at 8 and the next end is 0. Positions are used as plain offsets, so this holds only
    // until the ring wraps.
    int64_t end = ring.header().committedPosition;
    while (end > 0) {
        uint32_t trailer = 0;
        std::memcpy(&trailer, data + end - 4, 4);
        const int64_t start = end - 4 - (trailer - 8);
        records.emplace_back(data + start, data + end - 4);
        end = start - 8;
    }
    return records;
}

TEST_F(VulkanDecoderTest, TheLoggerGetsPacketsAndAMarkerPerCommand) {
    cindra::GfxApiLogger gfx(nullptr);
    cindra::ApiStreamLogger logger(gfx);
    context.gfxApiLogger = &logger;
    VulkanDecoder decoder(lookup);
    // 8 + 4 + 200 = 212 bytes, well over what is expected in the log.
    const Bytes flush = packet(kFlush, 3, std::nullopt, 200);
    const Bytes echoed = packet(kEcho, 4);
    Bytes b = concat({flush, echoed});
    EXPECT_EQ(b.size(), decode(decoder, b));

    // A packet of its own form with nothing but a header: its opcode and its length of 8.
    const Bytes marker = [] {
        Bytes m;
        put32(m, 90000);
        put32(m, 8);
        return m;
    }();
    // Newest first, so each marker comes before the packet it was written after.
    const std::vector<Bytes> records = ringRecords(logger);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(marker, records[0]);
    EXPECT_EQ(echoed, records[1]);
    EXPECT_EQ(marker, records[2]);
    // The 8 bytes of header and 28 more. The echo, only 12 bytes long, is logged whole.
    EXPECT_EQ(Bytes(flush.begin(), flush.begin() + 36), records[3]);
}

// The records' times, newest first.
std::vector<uint64_t> ringTimes(const cindra::ApiStreamLogger& logger) {
    const cindra::ApiLogBuffer& ring = logger.ring();
    const uint8_t* data = ring.bytes() + sizeof(cindra::ApiLogHeader);
    std::vector<uint64_t> times;
    int64_t end = ring.header().committedPosition;
    while (end > 0) {
        uint32_t trailer = 0;
        std::memcpy(&trailer, data + end - 4, 4);
        // Steps over the trailer, the packet and the time in one go, which leaves `end` at the
        // record's start, where the time is.
        end -= 4 + (trailer - 8) + 8;
        uint64_t time = 0;
        std::memcpy(&time, data + end, 8);
        times.push_back(time);
    }
    return times;
}

// The records' time is the wall clock's when the packet starts, to the clock's coarse step:
// after a command that waited, and in a long run of recording commands.
TEST_F(VulkanDecoderTest, RecordsAreStampedAfterWaitsAndInLongRuns) {
    cindra::GfxApiLogger gfx(nullptr);
    cindra::ApiStreamLogger logger(gfx);
    context.gfxApiLogger = &logger;
    VulkanDecoder decoder(lookup);
    Bytes waited = concat({packet(kSlow, 1), packet(kEcho, 2)});
    EXPECT_EQ(waited.size(), decode(decoder, waited));
    std::vector<uint64_t> times = ringTimes(logger);
    ASSERT_EQ(4u, times.size());  // each packet and its marker
    // Records 0 and 2 are the markers of the echo and of the slow command. The times are in
    // microseconds, so 30 ms of the 40 ms pause must show, which leaves room for the coarse clock.
    EXPECT_GE(times[0], times[2] + 30000) << "the packet after the wait has a stale time";

    Bytes run;
    for (int i = 0; i < 100; ++i) run = concat({run, packet(kRecordingSlow, 1)});
    EXPECT_EQ(run.size(), decode(decoder, run));
    times = ringTimes(logger);
    ASSERT_GE(times.size(), 200u);
    // The run wrote 200 records, a packet and a marker each, so record 199 is its first packet.
    // Half of the run's time is enough to show that the time was renewed on the way.
    EXPECT_GE(times[0], times[199] + 50000) << "a run of 100 ms kept its first time";
}

// Every way out of a call hands the handlers' memory back: the pool's position is at its start
// again (a request of 0 bytes returns the position).
TEST_F(VulkanDecoderTest, TheDecoderPoolIsReleasedOnEveryReturn) {
    const Bytes take = packet(kPool, 1);
    const Bytes echoed = packet(kEcho, 2);
    struct Case {
        const char* what;
        Bytes after;  // what follows the pool packet
    };
    const Case cases[] = {
        {"ran out of bytes", Bytes(3, 0)},
        {"before an incomplete packet", Bytes(echoed.begin(), echoed.end() - 2)},
        {"before an unknown opcode", packet(20187, 2)},
        {"at a framing fault", packet(kFraming, 2)},
        {"at an exception", packet(kThrows, 2)},
        {"at a bad length", packet(kEcho, 2, std::nullopt, 0, 3u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(gSeenLock);
            gSeen.clear();
        }
        VulkanDecoder decoder(lookup);
        Bytes b = concat({take, c.after});
        // Whatever follows, only the pool packet is consumed, so each row leaves the loop by the
        // way it names.
        EXPECT_EQ(take.size(), decode(decoder, b));
        ASSERT_FALSE(seen().empty());
        ASSERT_NE(nullptr, seen()[0].pool);
        // An allocation that was not handed back would put the position 16 bytes or more past the
        // first address.
        EXPECT_EQ(seen()[0].poolAddress, seen()[0].pool->alloc(0));
    }
}

}  // namespace
