#pragma once

// Packets of the GLES decoders built from their commands' wire layouts (generated from the
// command tables), and the check that the recording table receives what was encoded.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/DecoderFuzzSupport.h"
#include "stream-servers/decoders/ChecksumCalculator.h"

namespace nimbrel::fuzz {

enum class GlFieldKind : uint8_t { scalar, input, output };

struct GlField {
    GlFieldKind kind;
    uint8_t bytes;        // on the wire: the scalar's width, or 4 for a pointer's byte count
    bool signExtended;    // a 4-byte scalar the decoder widens with its sign (pointer-sized)
    bool nullWhenEmpty;   // a pointer that a count of 0 passes as null
    bool scratch;         // a pointer the entry gets as a zeroed host area of its own
    bool clamped;         // a scalar that reaches the entry cut to a pointer's count
    bool entryInput;      // a pointer the called entry reads (its own declaration may differ)
};

struct GlCommandLayout {
    uint32_t opcode;
    uint32_t served;      // the opcode whose entry the decoder calls
    bool refused;
    uint8_t resultBytes;
    uint8_t fieldCount;
    const GlField* fields;
};

// What one encoded packet promises its entry.
struct GlEncodedCall {
    const GlCommandLayout* layout;
    std::vector<uint64_t> scalars;                   // widened as the entry sees them
    std::vector<std::vector<unsigned char>> inputs;  // the bytes sent, per input
    std::vector<uint32_t> counts;                    // per pointer, in order
    uint64_t replyBytes;                             // outputs and result, without checksum
    bool hasReply;
};

// Reports what an entry received against what was encoded, and stops the run.
[[noreturn]] inline void mismatch(const char* what, uint32_t opcode) {
    std::fprintf(stderr, "decoded %s of opcode %u differs from the encoded one\n", what, opcode);
    std::abort();
}

// Scalars are drawn small, from a few GL enums or in full, so that length rules can hold.
inline uint64_t pickScalar(FuzzedDataProvider& in, unsigned bytes) {
    static constexpr uint32_t kEnums[] = {0x1401, 0x1403, 0x1405, 0x1406, 0x0de1, 0x8892, 0x1908};
    uint64_t v = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: v = in.ConsumeIntegralInRange<uint64_t>(0, 64); break;
    case 1: v = kEnums[in.ConsumeIntegralInRange<size_t>(0, std::size(kEnums) - 1)]; break;
    default: v = in.ConsumeIntegral<uint64_t>(); break;
    }
    return bytes >= 8 ? v : v & ((uint64_t{1} << (8 * bytes)) - 1);
}

// Appends one packet of `layout` with fields picked from `in` to `bytes`.
inline GlEncodedCall encodeGlPacket(const GlCommandLayout& layout, FuzzedDataProvider& in,
                                    ChecksumCalculator& send, std::vector<unsigned char>& bytes) {
    GlEncodedCall call{&layout, {}, {}, {}, layout.resultBytes, layout.resultBytes > 0};
    const size_t start = bytes.size();
    auto put = [&](const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), b, b + n);
    };
    put(&layout.opcode, 4);
    put("\0\0\0\0", 4);
    for (unsigned i = 0; i < layout.fieldCount; ++i) {
        const GlField& f = layout.fields[i];
        if (f.kind == GlFieldKind::scalar) {
            const uint64_t v = pickScalar(in, f.bytes);
            put(&v, f.bytes);
            uint64_t seen = v;
            if (f.signExtended) seen = static_cast<uint64_t>(int64_t{static_cast<int32_t>(v)});
            call.scalars.push_back(seen);
            continue;
        }
        const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 600);
        put(&count, 4);
        call.counts.push_back(count);
        if (f.kind == GlFieldKind::input) {
            std::vector<unsigned char> data = in.ConsumeBytes<unsigned char>(count);
            data.resize(count);
            // A terminated string now and then, for the commands that need one.
            if (count > 0 && in.ConsumeBool()) data.back() = 0;
            put(data.data(), data.size());
            call.inputs.push_back(std::move(data));
        } else {
            call.replyBytes += count;
            call.hasReply = true;
        }
    }
    const uint32_t c = send.checksumByteSize();
    const uint32_t length = static_cast<uint32_t>(bytes.size() - start + c);
    std::memcpy(bytes.data() + start + 4, &length, 4);
    const size_t covered = bytes.size() - start;
    bytes.resize(bytes.size() + c);
    if (c) writeChecksumForPacket(&send, bytes.data() + start, covered, bytes.data() + start + covered, c);
    return call;
}

// Aborts unless `got` is what `sent` promises its entry: the served entry, the scalars as
// sent (widened; clamped ones may only shrink), each input's bytes as sent and zeros past
// them in a scratch area, null pointers only where a count of 0 asks for one, and the counts
// of sized entries.
template <typename Call>
void checkGlCall(const GlEncodedCall& sent, const Call& got) {
    const GlCommandLayout& layout = *sent.layout;
    if (layout.refused || got.opcode != layout.served) mismatch("entry", layout.opcode);
    if (got.scalars.size() != sent.scalars.size()) mismatch("scalar count", layout.opcode);
    size_t scalar = 0, pointer = 0, input = 0, sentInput = 0;
    for (unsigned i = 0; i < layout.fieldCount; ++i) {
        const GlField& f = layout.fields[i];
        if (f.kind == GlFieldKind::scalar) {
            const uint64_t want = sent.scalars[scalar], have = got.scalars[scalar];
            if (f.clamped ? have > want : have != want) mismatch("scalar", layout.opcode);
            ++scalar;
            continue;
        }
        const uint32_t count = sent.counts[pointer];
        if (pointer >= got.nullPointers.size()) mismatch("pointer count", layout.opcode);
        const bool null = got.nullPointers[pointer];
        const bool wantNull = f.nullWhenEmpty && count == 0;
        if (f.scratch ? null && !wantNull : null != wantNull) mismatch("null pointer", layout.opcode);
        ++pointer;
        if (f.kind == GlFieldKind::input) ++sentInput;
        if (!f.entryInput) continue;
        if (input >= got.inputs.size()) mismatch("input count", layout.opcode);
        const std::vector<unsigned char>& seen = got.inputs[input++];
        // An output area handed to an entry that reads it holds whatever the decoder put there.
        if (f.kind != GlFieldKind::input) continue;
        const std::vector<unsigned char>& data = sent.inputs[sentInput - 1];
        if (!f.scratch && seen.size() > count) mismatch("input length", layout.opcode);
        for (size_t j = 0; j < seen.size(); ++j) {
            if (seen[j] != (j < data.size() ? data[j] : 0)) mismatch("input bytes", layout.opcode);
        }
    }
    for (uint64_t n : got.byteCounts) {
        bool found = false;
        for (uint32_t count : sent.counts) found = found || n == count;
        if (!found) mismatch("byte count", layout.opcode);
    }
}

// One input of a GLES decoder target in its encoding mode: packets of the commands `in`
// picks, decoded one at a time; each is consumed whole, reaches its entry as encoded (or
// nothing, when a rule refuses it) and replies with as many bytes as its layout promises.
template <typename Decoder, typename Recording, typename Install, size_t N>
void fuzzEncodedGlPackets(FuzzedDataProvider& in, bool checksum, bool failReplies,
                          Recording& recording, Install install,
                          const GlCommandLayout (&layouts)[N]) {
    Decoder decoder;
    install(&decoder, &recording);
    BoundedStream stream;
    stream.keepEvents = false;
    stream.failReservations = failReplies;
    // The guest's checksum states, sending and receiving, and the decoder's.
    ChecksumCalculator send, receive, decoderChecksum;
    if (checksum) {
        send.setVersion(1);
        receive.setVersion(1);
        decoderChecksum.setVersion(1);
    }
    const uint32_t first = layouts[0].opcode;
    for (int n = 0; n < 16 && in.remaining_bytes() > 0; ++n) {
        const GlCommandLayout& layout = layouts[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
        std::vector<unsigned char> bytes;
        const GlEncodedCall sent = encodeGlPacket(layout, in, send, bytes);
        recording.calls.clear();
        stream.written.clear();
        const size_t consumed =
            decoder.decode(bytes.data(), bytes.size(), &stream, &decoderChecksum);
        // A reply that cannot get a buffer stops the stream before its command runs.
        if (failReplies && sent.hasReply) {
            if (consumed != 0 || !recording.calls.empty()) mismatch("unanswered call", layout.opcode);
            continue;
        }
        if (consumed != bytes.size()) mismatch("packet length", layout.opcode);
        if (recording.calls.size() > 1) mismatch("call count", layout.opcode);
        if (!recording.calls.empty()) checkGlCall(sent, recording.calls.front());
        if (failReplies) continue;
        const uint64_t c = receive.checksumByteSize();
        const uint64_t written = stream.written.size();
        if (sent.replyBytes == 0 ? written != 0 && written != c : written != sent.replyBytes + c) {
            mismatch("reply length", layout.opcode);
        }
        if (written == 0) continue;
        const unsigned char* reply = stream.written.data();
        const uint64_t covered = written - c;
        if (c && !validateChecksumForPacket(&receive, reply, covered, reply + covered, c)) {
            mismatch("reply checksum", layout.opcode);
        }
        // A refused command replies zeros; an entry's result is its opcode's rank plus one.
        const unsigned char* result = reply + covered - layout.resultBytes;
        if (recording.calls.empty()) {
            for (uint64_t i = 0; i < covered; ++i) {
                if (reply[i] != 0) mismatch("refused command's reply", layout.opcode);
            }
        } else if (layout.resultBytes > 0) {
            uint64_t value = 0;
            std::memcpy(&value, result, layout.resultBytes);
            const uint64_t rank = layout.served - first + 1;
            const uint64_t want =
                layout.resultBytes >= 8 ? rank : rank & ((uint64_t{1} << (8 * layout.resultBytes)) - 1);
            if (value != want) mismatch("result", layout.opcode);
        }
    }
    recording.calls.clear();
}

// The GLES decoder targets' input: a configuration byte (bit 0: checksum version 1 from the
// start; bit 1: replies cannot get a buffer; bit 2: packets encoded from the layouts as the
// rest of the input picks them, else the rest is guest bytes as they stand).
template <typename Decoder, typename Recording, typename Install, size_t N>
int fuzzGlDecoder(const uint8_t* data, size_t size, Recording& recording, Install install,
                  const GlCommandLayout (&layouts)[N]) {
    if (size < 1) return 0;
    if ((data[0] & 4) == 0) return fuzzRecordingDecoder<Decoder>(data, size, recording, install);
    FuzzedDataProvider in(data + 1, size - 1);
    fuzzEncodedGlPackets<Decoder>(in, (data[0] & 1) != 0, (data[0] & 2) != 0, recording, install,
                                  layouts);
    return 0;
}

}  // namespace nimbrel::fuzz
