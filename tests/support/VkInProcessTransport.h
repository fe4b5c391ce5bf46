#pragma once

// The guest encoder's road in one process: each packet the encoder sends is decoded at once by
// this transport's own decoder, on the calling thread, and its reply is kept for the encoder to
// read. Packets written out by hand go through call(), which answers their whole reply. With a
// sequence counter the decoder orders packets by it; without one it decodes them as they come.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkWireBytes.h"
#include "utils/GfxApiLogger.h"

namespace nimbrel::testing {

struct VkInProcessTransport : VkGuestTransport {
    explicit VkInProcessTransport(std::atomic<uint32_t>* sequence = nullptr)
        : decoder(makeVulkanDecoder(zandle_vk::findVkCommand)), sequence(sequence) {
        context.gfxApiLogger = &streamLogger;
    }
    bool send(const uint8_t* packet, size_t size) override {
        buffer.assign(packet, packet + size);
        const uint64_t used = decoder->decode(buffer.data(), buffer.size(), &io, sequence, context);
        lastReply = io.written;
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
    // One packet of `opcode` over `params`, written by hand: its whole reply.
    std::vector<uint8_t> call(uint32_t opcode, const VkWireBytes& params) {
        reply.clear();
        at = 0;
        const VkWireBytes packet = VkWireBytes::packet(opcode, params);
        EXPECT_TRUE(send(packet.b.data(), packet.b.size())) << "the packet was not consumed";
        std::vector<uint8_t> got;
        got.swap(reply);
        return got;
    }

    std::unique_ptr<VulkanDecoder> decoder;
    std::atomic<uint32_t>* sequence;
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger streamLogger{apiLogger};
    VkDecoderContext context{};
    MemoryIOStream io;
    std::vector<uint8_t> buffer;
    // What the last packet answered; everything the encoder has not read yet.
    std::vector<uint8_t> lastReply;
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
