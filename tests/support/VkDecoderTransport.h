#pragma once

// One decoder of the calling thread over a guest's packets, for tests: each packet sent is
// decoded at once and its reply kept, for the guest's encoder or for a test that writes its own
// packet (call). Packets carry no sequence numbers.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkWireBytes.h"
#include "utils/GfxApiLogger.h"

namespace nimbrel::testing {

// Every packet decoded at once by one decoder of this thread; replies kept for the encoder, or
// for a test that sends its own packet.
struct DecoderTransport : VkGuestTransport {
    DecoderTransport() : decoder(makeVulkanDecoder(zandle_vk::findVkCommand)) {
        context.gfxApiLogger = &streamLogger;
    }
    bool send(const uint8_t* packet, size_t size) override {
        buffer.assign(packet, packet + size);
        const uint64_t used = decoder->decode(buffer.data(), buffer.size(), &io, nullptr, context);
        reply.insert(reply.end(), io.written.begin(), io.written.end());
        io.written.clear();
        return used == size;
    }
    bool receive(void* out, size_t size) override {
        if (reply.size() - at < size) return false;
        std::memcpy(out, reply.data() + at, size);
        at += size;
        if (at == reply.size()) {
            reply.clear();
            at = 0;
        }
        return true;
    }
    // One packet of `opcode` over `params`; its whole reply.
    std::vector<uint8_t> call(uint32_t opcode, const VkWireBytes& params) {
        reply.clear();
        at = 0;
        VkWireBytes packet;
        packet.u32(opcode).u32(static_cast<uint32_t>(8 + params.b.size()));
        packet.b.insert(packet.b.end(), params.b.begin(), params.b.end());
        EXPECT_TRUE(send(packet.b.data(), packet.b.size()));
        std::vector<uint8_t> got;
        got.swap(reply);
        return got;
    }

    std::unique_ptr<VulkanDecoder> decoder;
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger streamLogger{apiLogger};
    VkDecoderContext context{};
    nimbrel::testing::MemoryIOStream io;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> reply;
    size_t at = 0;
};

// Bytes as lower-case hexadecimal, for comparisons whose failures show the bytes.
inline std::string hex(const std::vector<uint8_t>& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

}  // namespace nimbrel::testing
