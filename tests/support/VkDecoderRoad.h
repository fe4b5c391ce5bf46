#pragma once

// A guest's connection to the Vulkan packet loop in this process: every packet is decoded at
// once (no ordering), its reply kept for the guest encoder to read. Packets written out by hand
// go through run(), which answers their whole reply.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkWireBytes.h"
#include "utils/GfxApiLogger.h"

namespace nimbrel::testing {

struct VkDecoderRoad : VkGuestTransport {
    VkDecoderRoad() : decoder(makeVulkanDecoder(zandle_vk::findVkCommand)) {
        context.gfxApiLogger = &streamLogger;
    }
    bool send(const uint8_t* packet, size_t size) override {
        buffer.assign(packet, packet + size);
        const uint64_t used = decoder->decode(buffer.data(), buffer.size(), &io, nullptr, context);
        lastReply = io.written;
        reply.insert(reply.end(), io.written.begin(), io.written.end());
        io.written.clear();
        return used == size;
    }
    bool receive(void* out, size_t size) override {
        if (reply.size() - at < size) return false;
        std::memcpy(out, reply.data() + at, size);
        at += size;
        return true;
    }
    // One packet written by hand: its whole reply.
    std::vector<uint8_t> run(uint32_t opcode, const VkWireBytes& params) {
        reply.clear();
        at = 0;
        const VkWireBytes packet = VkWireBytes::packet(opcode, params);
        EXPECT_TRUE(send(packet.b.data(), packet.b.size())) << "the packet was not consumed";
        return reply;
    }

    std::unique_ptr<VulkanDecoder> decoder;
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger streamLogger{apiLogger};
    VkDecoderContext context{};
    MemoryIOStream io;
    std::vector<uint8_t> buffer;
    // What the last packet answered; everything not yet read.
    std::vector<uint8_t> lastReply;
    std::vector<uint8_t> reply;
    size_t at = 0;
};

}  // namespace nimbrel::testing
