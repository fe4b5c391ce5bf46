// The API stream logger fed with guest command bytes, as a render thread records them before
// decoding: arbitrary bytes, cut anywhere, with or without cut packets, between captures that
// start, end, are saved and discarded. The ring's positions must stay inside its data area.
//
// Input: a script of operation bytes; a record takes a length byte and that many bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    cindra::GfxApiLogger logger(nullptr);
    cindra::ApiStreamLogger streamLogger(logger);
    while (in.remaining_bytes() > 0) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        const uint64_t id = op >> 4;  // a few capture ids
        switch (op & 7) {
            case 0:
            case 1: {
                // Up to a few ring lengths, so that records wrap around it.
                const size_t length = in.ConsumeIntegralInRange<size_t>(0, 3 * cindra::kApiLogRingDataSize);
                const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(length);
                streamLogger.record(bytes.data(), bytes.size(), (op & 1) != 0);
                break;
            }
            case 2:
                streamLogger.recordMarkerPacket();
                break;
            case 3:
                streamLogger.startCapture(id);
                break;
            case 4:
                streamLogger.endCapture(id);
                break;
            case 5:
                logger.saveCapture(id);
                break;
            case 6:
                logger.discardCapture(id);
                break;
            case 7: {  // the bytes of one packet header with an arbitrary length, then its body
                uint32_t header[2] = {in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
                std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(header),
                                           reinterpret_cast<uint8_t*>(header) + sizeof(header));
                const std::vector<uint8_t> body =
                    in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2048));
                bytes.insert(bytes.end(), body.begin(), body.end());
                streamLogger.record(bytes.data(), bytes.size(), in.ConsumeBool());
                break;
            }
        }
        checkRing(streamLogger.ring());
    }
    return 0;
}
