#pragma once

// A guest Vulkan encoder's transport over a guest byte stream (a PIPE resource through the
// library's exports): packets are written into the stream, each reply is one read of its size.

#include <cstring>
#include <vector>

#include "tests/support/VkGuestEncoder.h"
#include "tools/demo/GuestScene.h"

namespace nimbrel::testing {

struct PipeVkTransport : VkGuestTransport {
    explicit PipeVkTransport(nimbrel::demo::GuestByteStream& stream) : stream(stream) {}
    bool send(const uint8_t* packet, size_t size) override { return stream.write(packet, size); }
    bool receive(void* out, size_t size) override {
        const std::vector<uint8_t> got = stream.read(size);
        if (got.size() != size) return false;
        std::memcpy(out, got.data(), size);
        return true;
    }
    nimbrel::demo::GuestByteStream& stream;
};

}  // namespace nimbrel::testing
