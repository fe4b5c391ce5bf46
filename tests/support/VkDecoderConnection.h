#pragma once

// One guest connection to the Vulkan packet loop in this process: a decoder of its own, replies
// kept in memory, packets written from hand-made parameters.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkWireBytes.h"
#include "utils/GfxApiLogger.h"

namespace nimbrel::testing {

struct VkDecoderConnection {
    VkDecoderConnection() : decoder(makeVulkanDecoder(zandle_vk::findVkCommand)) {
        context.gfxApiLogger = &streamLogger;
    }
    // Decodes one packet; true when the loop took it whole. With `sequenced` (the ordering feature
    // on) the packet carries a sequence number; it takes its turn on `counter` when one is given.
    bool send(uint32_t opcode, const VkWireBytes& params, std::atomic<uint32_t>* counter = nullptr,
              uint32_t sequence = 0) {
        VkWireBytes p;
        p.u32(opcode).u32(static_cast<uint32_t>((sequenced ? 12 : 8) + params.b.size()));
        if (sequenced) p.u32(sequence);
        p.b.insert(p.b.end(), params.b.begin(), params.b.end());
        packet = p.b;
        return decoder->decode(packet.data(), packet.size(), &io, counter, context) ==
               packet.size();
    }
    // Takes the reply bytes written so far.
    std::vector<uint8_t> reply() {
        std::vector<uint8_t> out;
        out.swap(io.written);
        return out;
    }

    static std::vector<uint8_t> resultOnly(VkResult r, size_t zerosBefore = 0) {
        std::vector<uint8_t> out(zerosBefore + 4, 0);
        std::memcpy(out.data() + zerosBefore, &r, 4);
        return out;
    }
    static VkResult resultAtEnd(const std::vector<uint8_t>& reply) {
        VkResult r = VK_ERROR_UNKNOWN;
        if (reply.size() >= 4) std::memcpy(&r, reply.data() + reply.size() - 4, 4);
        return r;
    }
    static uint64_t handleAt(const std::vector<uint8_t>& reply) {
        uint64_t h = 0;
        if (reply.size() >= 8) std::memcpy(&h, reply.data(), 8);
        return h;
    }

    bool sequenced = true;
    std::unique_ptr<VulkanDecoder> decoder;
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger streamLogger{apiLogger};
    VkDecoderContext context{};
    MemoryIOStream io;
    std::vector<uint8_t> packet;
};

// A guest encoder's transport that hands each packet to one connection of the packet loop, the
// packets taking their turns on the connection's own counter.
struct VkDecoderTransport : VkGuestTransport {
    bool send(const uint8_t* packet, size_t size) override {
        connection.packet.assign(packet, packet + size);
        const uint64_t used = connection.decoder->decode(connection.packet.data(), size,
                                                         &connection.io, &counter,
                                                         connection.context);
        const std::vector<uint8_t> more = connection.reply();
        replies.insert(replies.end(), more.begin(), more.end());
        return used == size;
    }
    bool receive(void* out, size_t size) override {
        if (replies.size() - at < size) return false;
        std::memcpy(out, replies.data() + at, size);
        at += size;
        return true;
    }
    VkDecoderConnection connection;
    std::atomic<uint32_t> counter{0};
    std::vector<uint8_t> replies;
    size_t at = 0;
};

}  // namespace nimbrel::testing
