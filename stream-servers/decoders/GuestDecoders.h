#pragma once

// What the render thread uses of the GLES 1.x, GLES 2/3 and renderControl decoders and of the
// guest stream checksum.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/Stream.h"
#include "decoders/renderControl_dec.h"
#include "stream-servers/decoders/ChecksumCalculator.h"

class IOStream;
namespace nimbrel {
class ClientArrayStore;
}

// Decodes whole packets {u32 opcode, u32 total size including the 8-byte header, ...} of one
// family from the start of a buffer while they are complete and carry the family's opcodes, and
// writes replies through the stream's alloc, flushing them. Returns the bytes consumed; 0 when
// the first packet is incomplete or not its own.
class PacketDecoder {
public:
    virtual ~PacketDecoder() = default;
    virtual uint64_t decode(void* buffer, size_t length, IOStream* stream,
                            ChecksumCalculator* checksum) = 0;
    // The client-array store of the context current on the thread, for a decoder that keeps
    // client arrays (null: none). A decoder without client arrays ignores it.
    virtual void setClientArrayStore(nimbrel::ClientArrayStore*) {}
};

// The slot of one GLES packet family's decoder on a render thread: GLES 1.x (opcodes 1024 to
// 1316, the decoder object GLESv1Decoder) or GLES 2/3 (2048 to 2486, the decoder object
// GLESv2Decoder). Consumes nothing until a
// decoder is installed. The renderControl family (10000 to
// 10069) has its generated decoder context, renderControl_decoder_context_t.
class PacketDecoderContext {
public:
    uint64_t decode(void* buffer, size_t length, IOStream* stream, ChecksumCalculator* checksum) {
        return m_decoder ? m_decoder->decode(buffer, length, stream, checksum) : 0;
    }
    void setDecoder(std::unique_ptr<PacketDecoder> decoder) { m_decoder = std::move(decoder); }
    bool hasDecoder() const { return m_decoder != nullptr; }
    PacketDecoder* decoder() const { return m_decoder.get(); }

private:
    std::unique_ptr<PacketDecoder> m_decoder;
};
