// Guest compose records of any size, both versions: a request is made only from a record whose
// header and layers lie inside it, and holds exactly the record's layers.
//
// Input: one selector byte (version 1 or 2), then the record.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stream-servers/gl/ColorBufferGl.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "compose_request_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool v2 = data[0] & 1;
    // A copy of exactly the record's bytes, so that any read past it is caught.
    std::vector<uint8_t> record(data + 1, data + size);
    const size_t header = v2 ? 16 : 12;
    auto request = v2 ? nimbrel::flattenComposeRequestV2(record.data(), record.size())
                      : nimbrel::flattenComposeRequestV1(record.data(), record.size());
    if (!request) return 0;
    if (record.size() < header) fail("a request from a record without its header");
    const size_t layers = request->layers.size();
    if (layers > nimbrel::kMaxComposeLayers) fail("more layers than the cap");
    if (header + layers * sizeof(nimbrel::ComposeLayer) > record.size()) {
        fail("layers from past the record");
    }
    uint32_t count = 0;
    std::memcpy(&count, &record[header - 4], 4);
    if (count != layers) fail("a layer count other than the record's");
    if (layers && std::memcmp(request->layers.data(), &record[header],
                              layers * sizeof(nimbrel::ComposeLayer)) != 0) {
        fail("layers other than the record's");
    }
    return 0;
}
