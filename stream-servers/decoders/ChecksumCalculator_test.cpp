/*
 * Exercises the checksum state as both ends of a connection use it: one object writes checksums,
 * another validates them, and the counters and running length are inspected between the steps.
 * Most tests build the expected words by hand from a packet length and a counter. The buffers are
 * null in many calls because only lengths enter the checksum.
 */
#include "stream-servers/decoders/ChecksumCalculator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/MemStream.h"

namespace {

// The eight bytes of a version 1 checksum as they lie in memory: the bit-reversed length, then the
// sender's packet counter.
struct Words {
    uint32_t length;
    uint32_t counter;
};

// Closes one packet of `length` bytes on `c` and returns its checksum; at version 0 nothing is
// written and both words stay 0.
Words written(ChecksumCalculator& c, size_t length) {
    Words w{};
    EXPECT_TRUE(writeChecksumForPacket(&c, nullptr, length, &w, sizeof(w)));
    return w;
}

TEST(ChecksumCalculatorTest, BitReversal) {
    EXPECT_EQ(ChecksumCalculator::reverseBits(1), 0x80000000u);
    EXPECT_EQ(ChecksumCalculator::reverseBits(8), 0x10000000u);
    // 12 has bits 2 and 3 set, which move to bits 29 and 28.
    EXPECT_EQ(ChecksumCalculator::reverseBits(12), 0x30000000u);
    EXPECT_EQ(ChecksumCalculator::reverseBits(0x80000001u), 0x80000001u);
    EXPECT_EQ(ChecksumCalculator::reverseBits(0x0000ff00u), 0x00ff0000u);
}

// The decoders' one-step check answers and moves on as addBuffer then validate do, for good
// and bad checksums, both versions, a wrong checksum size and a packet partly added before.
TEST(ChecksumCalculatorTest, OneStepValidationMatchesAddThenValidate) {
    struct Case {
        const char* what;
        uint32_t version;
        size_t partlyAdded;
        size_t length;
        uint32_t lengthWord;  // 0: the right one
        // Added to the counter the check expects, so 1 stands for a packet that claims to be one
        // ahead.
        int32_t counterSkew;
        size_t checksumBytes;
    };
    const Case cases[] = {
        {"good", 1, 0, 28, 0, 0, 8},
        {"wrong length", 1, 0, 28, 0x12345678u, 0, 8},
        {"wrong counter", 1, 0, 28, 0, 1, 8},
        {"short checksum", 1, 0, 28, 0, 0, 4},
        {"part of a packet added before", 1, 12, 28, 0, 0, 8},
        {"version 0, no checksum", 0, 0, 28, 0, 0, 0},
        {"version 0, a checksum", 0, 0, 28, 0, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChecksumCalculator twoStep, oneStep;
        twoStep.setVersion(c.version);
        oneStep.setVersion(c.version);
        // Further rounds show that both objects stay in step after a failed check as well as after
        // a good one.
        for (int packet = 0; packet < 3; ++packet) {
            if (c.partlyAdded) {
                twoStep.addBuffer(nullptr, c.partlyAdded);
                oneStep.addBuffer(nullptr, c.partlyAdded);
            }
            // A partly added packet counts towards the same checksum: 12 bytes before and 28 now
            // make 40, whose reversed word is 0x14000000.
            const uint32_t total = static_cast<uint32_t>(c.partlyAdded + c.length);
            // Built before either check runs, since validating moves the read counter on.
            const Words sum{c.lengthWord ? c.lengthWord : ChecksumCalculator::reverseBits(total),
                            twoStep.readCounter() + c.counterSkew};
            const bool expected =
                validateChecksumForPacket(&twoStep, nullptr, c.length, &sum, c.checksumBytes);
            EXPECT_EQ(oneStep.validatePacket(c.length, &sum, c.checksumBytes), expected);
            EXPECT_EQ(oneStep.readCounter(), twoStep.readCounter());
            EXPECT_EQ(oneStep.computeV1Checksum(), twoStep.computeV1Checksum());
            // setVersion refuses while a packet is open, so its success proves that the check
            // closed the packet.
            EXPECT_TRUE(oneStep.setVersion(c.version)) << "no packet left open";
        }
    }
}

TEST(ChecksumCalculatorTest, VersionChanges) {
    ChecksumCalculator c;
    EXPECT_FALSE(c.setVersion(2));
    EXPECT_EQ(c.getVersion(), 0u);
    EXPECT_EQ(c.checksumByteSize(), 0u);
    EXPECT_TRUE(c.setVersion(1));
    EXPECT_EQ(c.checksumByteSize(), 8u);
    c.addBuffer(nullptr, 4);
    EXPECT_FALSE(c.setVersion(0)) << "no change in the middle of a packet";
    c.resetChecksum();
    EXPECT_TRUE(c.setVersion(0));
}

TEST(ChecksumCalculatorTest, ShortOutputChangesNothing) {
    ChecksumCalculator c;
    c.setVersion(1);
    c.addBuffer(nullptr, 12);
    unsigned char out[4];
    // Version 1 needs 8 bytes and only 4 are offered.
    EXPECT_FALSE(c.writeChecksum(out, sizeof(out)));
    EXPECT_EQ(c.writeCounter(), 0u);
    // The 12 bytes added before are still in the running length.
    EXPECT_EQ(c.computeV1Checksum(), 0x30000000u);
}

TEST(ChecksumCalculatorTest, VersionZeroValidatesOnlyAnEmptyChecksum) {
    ChecksumCalculator c;
    // The null checksum is not read in version 0; only its length of 0 is compared.
    EXPECT_TRUE(validateChecksumForPacket(&c, nullptr, 8, nullptr, 0));
    EXPECT_EQ(c.readCounter(), 1u);
    unsigned char eight[8] = {};
    EXPECT_FALSE(validateChecksumForPacket(&c, nullptr, 8, eight, 8));
    EXPECT_EQ(c.readCounter(), 2u);
}

// The guest sends a 16-byte packet without arguments; the host answers with a 4-byte result.
TEST(ChecksumCalculatorTest, WorkedExample) {
    ChecksumCalculator host;
    host.setVersion(1);
    // The covered part is the packet's 8 bytes before the checksum: 8 is bit 3, which reverses to
    // bit 28.
    const Words in{0x10000000u, 0};
    EXPECT_TRUE(validateChecksumForPacket(&host, nullptr, 8, &in, sizeof(in)));
    const Words out = written(host, 4);
    EXPECT_EQ(out.length, 0x20000000u);
    EXPECT_EQ(out.counter, 0u);
    EXPECT_EQ(host.readCounter(), 1u);
    EXPECT_EQ(host.writeCounter(), 1u);
}

TEST(ChecksumCalculatorTest, PacketsOutOfOrderFail) {
    ChecksumCalculator guest;
    guest.setVersion(1);
    const Words first = written(guest, 20);
    const Words second = written(guest, 28);
    for (bool swapped : {false, true}) {
        ChecksumCalculator host;
        host.setVersion(1);
        const Words& a = swapped ? second : first;
        const Words& b = swapped ? first : second;
        // When swapped, the 20-byte packet is checked against the words for length 28 and counter
        // 1, so both words differ.
        EXPECT_EQ(validateChecksumForPacket(&host, nullptr, 20, &a, 8), !swapped);
        EXPECT_EQ(validateChecksumForPacket(&host, nullptr, 28, &b, 8), !swapped);
        // A refused packet moves the counter on as well.
        EXPECT_EQ(host.readCounter(), 2u);
    }
}

TEST(ChecksumCalculatorTest, SaveAndLoad) {
    ChecksumCalculator c;
    c.setVersion(1);
    written(c, 4);
    written(c, 4);
    // Fails on the length before the null pointer is read. It is here to make the read counter 1
    // while the write counter is 2, so that mixing up the two on load would show.
    validateChecksumForPacket(&c, nullptr, 8, nullptr, 0);
    tavoro::base::MemStream stream;
    c.save(&stream);
    // One size byte and three 32-bit values: 1 + 3 * 4 = 13.
    EXPECT_EQ(stream.bufferedBytes(), 13);
    ChecksumCalculator restored;
    restored.load(&stream);
    EXPECT_EQ(restored.getVersion(), 1u);
    EXPECT_EQ(restored.checksumByteSize(), 8u);
    EXPECT_EQ(restored.readCounter(), 1u);
    EXPECT_EQ(restored.writeCounter(), 2u);
}

TEST(ChecksumCalculatorTest, OneStatePerThread) {
    ChecksumCalculator* mine = threadChecksumCalculator();
    EXPECT_EQ(threadChecksumCalculator(), mine);
    EXPECT_TRUE(setThreadChecksumVersion(1));
    ChecksumCalculator* other = nullptr;
    // A start value other than 0, so the later check passes only if the thread really read its
    // version.
    uint32_t otherVersion = 99;
    std::thread([&] {
        other = threadChecksumCalculator();
        // Read inside the thread, because its state ends with it; after the join `other` serves
        // only as an address to compare.
        otherVersion = other->getVersion();
    }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(otherVersion, 0u);
    EXPECT_EQ(mine->getVersion(), 1u);
    // This state belongs to the thread running the tests and outlives the test, so the version is
    // put back.
    EXPECT_TRUE(setThreadChecksumVersion(0));
}

}  // namespace
