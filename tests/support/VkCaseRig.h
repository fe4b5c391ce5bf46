/*
 * Wraps parameter bytes in a packet header, looks up the decode entry for an opcode and calls it
 * once, then lets the test pull the reply apart. The streams, mappings, pool and context are
 * members, so they carry over from one run to the next, while the frame is made anew for each.
 * Reply bytes are taken from io.written through the cursor `at`, so a test calls run first and
 * then reads values in the order they were written. run resets neither of the two.
 */
#pragma once

// One Vulkan command case run on one packet at a time, with a VkCommandFrame filled as the
// packet loop fills it (the host's loader table, the decoder state, both handle mappings, a pool
// and a context with a metrics logger that keeps the out-of-memory events); the reply is read
// back in order. Optional strings carry their marker.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "base/BumpPool.h"
#include "base/Metrics.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkWireBytes.h"
#include "tests/support/VulkanStreamFeatureBits.h"

namespace nimbrel::testing {

// Keeps the out-of-memory events it is given.
class VkOomEvents : public tavoro::base::MetricsLogger {
public:
    void recordEvent(tavoro::base::MetricEventType event) override {
        // Events of other kinds are dropped without a trace.
        if (auto* oom = std::get_if<tavoro::base::VulkanOutOfMemoryMetric>(&event)) {
            events.push_back(*oom);
        }
    }
    void annotateCrash(const char*, const char*) override {}
    std::vector<tavoro::base::VulkanOutOfMemoryMetric> events;
};

struct VkCaseRig {
    VkCaseRig() {
        // Optional strings carry their marker.
        nimbrel::testing::ScopedVulkanStreamFeatureBits bits(1);
        // Both streams are built while `bits` is alive; it ends with the constructor, before any
        // run.
        readStream = std::make_unique<zandle_vk::VulkanMemReadingStream>();
        replyStream = std::make_unique<zandle_vk::VulkanStream>(&io);
        context.metricsLogger = &metrics;
    }

    // The packet is the opcode, the total length, an optional 4-byte sequence number and the
    // parameters. With 12 parameter bytes the length is 20, or 24 with a number. An opcode without
    // an entry fails the expectation and returns Framing before the packet is rebuilt.
    zandle_vk::VkCommandOutcome run(uint32_t opcode, const VkWireBytes& params,
                                    bool withSequence = false) {
        const zandle_vk::VkCommandEntry* entry = zandle_vk::findVkCommand(opcode);
        EXPECT_NE(entry, nullptr) << opcode;
        if (!entry) return zandle_vk::VkCommandOutcome::Framing;
        packet.assign(8, 0);
        const uint32_t length = static_cast<uint32_t>(8 + (withSequence ? 4 : 0) + params.b.size());
        std::memcpy(packet.data(), &opcode, 4);
        std::memcpy(packet.data() + 4, &length, 4);
        if (withSequence) {
            // One past the counter: with the initial 6 the packet carries 7.
            const uint32_t number = sequence.load() + 1;
            packet.insert(packet.end(), reinterpret_cast<const uint8_t*>(&number),
                          reinterpret_cast<const uint8_t*>(&number) + 4);
        }
        packet.insert(packet.end(), params.b.begin(), params.b.end());
        // The stream starts after the 8 header bytes, so the sequence number, when there is one,
        // sits at its position 0 and is skipped below.
        readStream->setBuf(packet.data() + 8, packet.size() - 8);
        readStream->beginTrace();
        if (withSequence) readStream->setReadPos(4);
        readStream->setHandleMapping(&unwrap);

        zandle_vk::VkCommandFrame frame;
        frame.readStream = readStream.get();
        frame.replyStream = replyStream.get();
        frame.unwrapMapping = &unwrap;
        frame.createMapping = &create;
        frame.decoderPool = &pool;
        frame.hostDispatch = cindra::vkDispatch(false);
        frame.globalState = state;
        frame.context = &context;
        frame.ioStream = &io;
        frame.opcode = opcode;
        frame.packet = packet.data();
        frame.packetLength = length;
        frame.logCalls = logCalls;
        frame.sequence = withSequence ? &sequence : nullptr;
        const zandle_vk::VkCommandOutcome outcome = entry->decode(frame);
        // The frame dies with this call, so its flag is copied out for the test.
        sequenceAdvanced = frame.sequenceAdvanced;
        return outcome;
    }

    // The reply bytes, read in order.
    size_t at = 0;
    uint32_t u32() {
        uint32_t v = 0;
        take(&v, 4);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        take(&v, 8);
        return v;
    }
    // Most significant byte first. Bytes past the end count as zero and the cursor still moves by
    // 8, unlike take.
    uint64_t be64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | (at + i < io.written.size() ? io.written[at + i] : 0);
        at += 8;
        return v;
    }
    // The assertion returns from this function only: on a short reply the caller goes on, u32 and
    // u64 give 0, and the cursor stays.
    void take(void* out, size_t n) {
        ASSERT_LE(at + n, io.written.size());
        std::memcpy(out, io.written.data() + at, n);
        at += n;
    }
    size_t left() const { return io.written.size() - at; }

    // Must stay declared before the two mappings, whose initializers read it.
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    nimbrel::testing::MemoryIOStream io;
    std::unique_ptr<zandle_vk::VulkanMemReadingStream> readStream;
    std::unique_ptr<zandle_vk::VulkanStream> replyStream;
    zandle_vk::BoxedHandleUnwrapMapping unwrap{state};
    zandle_vk::BoxedHandleCreateMapping create{state};
    tavoro::base::BumpPool pool;
    VkOomEvents metrics;
    VkDecoderContext context{};
    std::vector<uint8_t> packet;
    std::atomic<uint32_t> sequence{6};
    bool sequenceAdvanced = false;
    bool logCalls = false;
};

}  // namespace nimbrel::testing
