// The API stream logger fed with guest command bytes, as a render thread records them before
// decoding: arbitrary bytes, cut anywhere, with or without cut packets, between captures that
// start, end, are saved and discarded. The ring's positions must stay inside its data area.
// A twin logger gets the same operations, but the records of whole packets through a packet run
// told of its progress at a cadence the input picks, as a deferred stream's loop tells it: its
// ring's positions must stay those of the logger that recorded the bytes in one call.
//
// Input: a script of operation bytes; a record takes a length byte and that many bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "utils/GfxApiLogger.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "api_logger_fuzzer: %s\n", what);
    std::abort();
}

void checkRing(const cindra::ApiLogBuffer& ring) {
    const cindra::ApiLogHeader& header = ring.header();
    if (header.dataSize != cindra::kApiLogRingDataSize) fail("the ring's data size changed");
    if (header.writePosition >= header.dataSize || header.committedPosition >= header.dataSize) {
        fail("a ring position left the data area");
    }
}

// What a deferred stream's loop hands a run: whole packets from the start, up to a cut one; a
// length below the header ends the walk, handed as its header. Told every `every` packets.
void recordAsRun(cindra::ApiStreamLogger& logger, const std::vector<uint8_t>& bytes,
                 uint64_t every) {
    cindra::ApiPacketRun run(&logger, bytes.data());
    cindra::ApiPacketRun::Mark mark;
    for (size_t pos = 0; bytes.size() - pos >= 8;) {
        uint32_t length;
        std::memcpy(&length, bytes.data() + pos + 4, 4);
        if (length < 8) {
            mark.end = pos + 8;
            break;
        }
        if (length > bytes.size() - pos) break;
        pos += length;
        mark.end = pos;
        ++mark.packets;
        if (length > cindra::kApiLogMaxRecordedPacketBytes) {
            mark.cutBytes += length - cindra::kApiLogMaxRecordedPacketBytes;
        }
        if (mark.packets % every == 0) run.reach(mark);
    }
    run.reach(mark);
}

// Up to a few thousand packets whose lengths the input picks, most of them short, some past
// what a record keeps; sometimes a last header with a length below 8.
std::vector<uint8_t> packets(FuzzedDataProvider& in) {
    std::vector<uint8_t> out;
    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 4000);
    for (size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        const uint8_t pick = in.ConsumeIntegral<uint8_t>();
        const uint32_t length = pick < 240 ? 8 + pick % 48 : 1000 + (pick - 240) * 100;
        const uint32_t header[2] = {static_cast<uint32_t>(i), length};
        const size_t at = out.size();
        out.resize(at + length, static_cast<uint8_t>(i));
        std::memcpy(out.data() + at, header, sizeof(header));
    }
    if (in.ConsumeBool()) {
        const uint32_t header[2] = {1, in.ConsumeIntegralInRange<uint32_t>(0, 7)};
        const size_t at = out.size();
        out.resize(at + sizeof(header));
        std::memcpy(out.data() + at, header, sizeof(header));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    cindra::GfxApiLogger logger(nullptr);
    cindra::ApiStreamLogger streamLogger(logger);
    cindra::GfxApiLogger twinLogger(nullptr);
    cindra::ApiStreamLogger twin(twinLogger);
    while (in.remaining_bytes() > 0) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        const uint64_t id = op >> 4;  // a few capture ids
        switch (op & 7) {
            case 0:
            case 1: {
                // Up to a few ring lengths, so that records wrap around it.
                const size_t length = in.ConsumeIntegralInRange<size_t>(0, 3 * cindra::kApiLogRingDataSize);
                if ((op & 9) == 8) {
                    // Whole packets, as a deferred stream holds them, recorded in one call and,
                    // by the twin, as a run.
                    const std::vector<uint8_t> bytes = packets(in);
                    streamLogger.record(bytes.data(), bytes.size(), false);
                    recordAsRun(twin, bytes, in.ConsumeIntegralInRange<uint64_t>(1, 2000));
                    break;
                }
                const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(length);
                streamLogger.record(bytes.data(), bytes.size(), (op & 1) != 0);
                twin.record(bytes.data(), bytes.size(), (op & 1) != 0);
                break;
            }
            case 2:
                streamLogger.recordMarkerPacket();
                twin.recordMarkerPacket();
                break;
            case 3:
                streamLogger.startCapture(id);
                twin.startCapture(id);
                break;
            case 4:
                streamLogger.endCapture(id);
                twin.endCapture(id);
                break;
            case 5:
                logger.saveCapture(id);
                twinLogger.saveCapture(id);
                break;
            case 6:
                logger.discardCapture(id);
                twinLogger.discardCapture(id);
                break;
            case 7: {  // the bytes of one packet header with an arbitrary length, then its body
                uint32_t header[2] = {in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
                std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(header),
                                           reinterpret_cast<uint8_t*>(header) + sizeof(header));
                const std::vector<uint8_t> body =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2048));
                bytes.insert(bytes.end(), body.begin(), body.end());
                const bool allowCut = in.ConsumeBool();
                streamLogger.record(bytes.data(), bytes.size(), allowCut);
                twin.record(bytes.data(), bytes.size(), allowCut);
                break;
            }
        }
        checkRing(streamLogger.ring());
        const cindra::ApiLogHeader& one = streamLogger.ring().header();
        const cindra::ApiLogHeader& other = twin.ring().header();
        if (one.writePosition != other.writePosition ||
            one.committedPosition != other.committedPosition) {
            fail("a packet run left the ring elsewhere than one record of the same bytes");
        }
    }
    return 0;
}
