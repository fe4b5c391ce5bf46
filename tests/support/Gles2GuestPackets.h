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

// Each packet is written in place at the end of `stream`, as a guest driver's encoder writes
// into its buffer; a packet begun and not ended is dropped by the next begin.
class Gles2GuestPackets {
public:
    explicit Gles2GuestPackets(uint32_t checksumVersion) { checksum.setVersion(checksumVersion); }

    Gles2GuestPackets& begin(uint32_t opcode) {
        if (m_open) stream.resize(m_start);
        m_open = true;
        m_start = stream.size();
        stream.resize(m_start + 8);
        std::memcpy(stream.data() + m_start, &opcode, 4);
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
        const size_t at = stream.size();
        stream.resize(at + count);
        if (count) std::memcpy(stream.data() + at, data, count);
        return *this;
    }
    // Ends the packet: its length, then its checksum after it.
    void end() {
        const size_t body = stream.size() - m_start;
        const uint32_t sumBytes = checksum.checksumByteSize();
        const uint32_t length = static_cast<uint32_t>(body + sumBytes);
        std::memcpy(stream.data() + m_start + 4, &length, 4);
        checksum.addBuffer(stream.data() + m_start, body);
        stream.resize(m_start + body + sumBytes);
        checksum.writeChecksum(stream.data() + m_start + body, sumBytes);
        m_open = false;
    }

    ChecksumCalculator checksum;
    std::vector<uint8_t> stream;

private:
    size_t m_start = 0;
    bool m_open = false;
};

}  // namespace nimbrel::testing
