#pragma once

// A guest's side of a GLES 2/3 stream: packets written field by field, little-endian, with the
// stream checksum after each when it is on; and the GLSL ES 1.00 scene guest streams draw.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stream-servers/decoders/ChecksumCalculator.h"

namespace nimbrel::testing {

// Attribute 0 is the position; the textured shader samples its texture at that position.
inline constexpr char kGuestVertexShader[] =
    "attribute vec2 pos;\n"
    "varying vec2 uv;\n"
    "void main() { gl_Position = vec4(pos, 0.0, 1.0); uv = pos; }\n";
inline constexpr char kGuestRedShader[] =
    "precision mediump float;\n"
    "void main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }\n";
inline constexpr char kGuestTexturedShader[] =
    "precision mediump float;\n"
    "uniform sampler2D tex;\n"
    "varying vec2 uv;\n"
    "void main() { gl_FragColor = texture2D(tex, uv); }\n";
// A triangle that covers the centre and none of the corners.
inline constexpr float kGuestTriangle[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};

class Gles2GuestPackets {
public:
    explicit Gles2GuestPackets(uint32_t checksumVersion) { checksum.setVersion(checksumVersion); }

    Gles2GuestPackets& begin(uint32_t opcode) {
        packet.assign(8, 0);
        std::memcpy(packet.data(), &opcode, 4);
        return *this;
    }
    Gles2GuestPackets& u32(uint32_t value) { return bytes(&value, 4); }
    Gles2GuestPackets& u64(uint64_t value) { return bytes(&value, 8); }
    Gles2GuestPackets& f32(float value) { return bytes(&value, 4); }
    Gles2GuestPackets& u8(uint8_t value) { return bytes(&value, 1); }
    // An input buffer: its count, then its bytes.
    Gles2GuestPackets& in(const void* data, uint32_t count) {
        return u32(count).bytes(data, count);
    }
    // An output buffer: its count only.
    Gles2GuestPackets& out(uint32_t count) { return u32(count); }
    // Raw bytes inside the packet.
    Gles2GuestPackets& bytes(const void* data, size_t count) {
        const auto* p = static_cast<const uint8_t*>(data);
        packet.insert(packet.end(), p, p + count);
        return *this;
    }
    // Ends the packet and appends it to the stream.
    void end() {
        const uint32_t length = static_cast<uint32_t>(packet.size() + checksum.checksumByteSize());
        std::memcpy(packet.data() + 4, &length, 4);
        std::vector<uint8_t> sum(checksum.checksumByteSize());
        checksum.addBuffer(packet.data(), packet.size());
        checksum.writeChecksum(sum.data(), sum.size());
        stream.insert(stream.end(), packet.begin(), packet.end());
        stream.insert(stream.end(), sum.begin(), sum.end());
    }

    ChecksumCalculator checksum;
    std::vector<uint8_t> stream;

private:
    std::vector<uint8_t> packet;
};

}  // namespace nimbrel::testing
