#pragma once

// The guest encoder's road in one process: each packet the encoder sends is decoded at once by
// this transport's own decoder, on the calling thread, and its reply is kept for the encoder to
// read.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "utils/GfxApiLogger.h"

namespace nimbrel::testing {

struct VkInProcessTransport : VkGuestTransport {
    explicit VkInProcessTransport(std::atomic<uint32_t>* sequence)
        : decoder(makeVulkanDecoder(zandle_vk::findVkCommand)), sequence(sequence) {
        context.gfxApiLogger = &streamLogger;
    }
    bool send(const uint8_t* packet, size_t size) override {
        buffer.assign(packet, packet + size);
        const uint64_t used = decoder->decode(buffer.data(), buffer.size(), &io, sequence, context);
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
    std::unique_ptr<VulkanDecoder> decoder;
    std::atomic<uint32_t>* sequence;
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger streamLogger{apiLogger};
    VkDecoderContext context{};
    MemoryIOStream io;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> reply;
    size_t at = 0;
};

}  // namespace nimbrel::testing
