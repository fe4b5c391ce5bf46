// The Vulkan structure readers on guest bytes: the first two bytes (LE16) pick the structure, the
// third gives the stream feature bits, the rest is the structure's encoding. A reader may fail the stream
// but must stay within the bytes, the pool cap and the chain limit; what it read is then
// written again, which must not reach anything the reader did not fill.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream-servers/vulkan/codec/VulkanMarshalingFill.h"
#include "tests/support/VulkanStreamFeatureBits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zandle_vk::testing::structCodecs;
    if (size < 3) return 0;
    const size_t pick = data[0] | size_t{data[1]} << 8;
    const auto& codec = structCodecs()[pick % structCodecs().size()];
    nimbrel::testing::setProcessVulkanStreamFeatureBits(data[2] & 7u);
    std::vector<uint8_t> bytes(data + 3, data + size);
    zandle_vk::VulkanMemReadingStream in(bytes.data(), bytes.size());
    std::vector<uint64_t> out((codec.size + 7) / 8);
    codec.unmarshal(&in, out.data());
    if (!in.failed()) {
        zandle_vk::VulkanStream rewrite(nullptr);
        codec.marshal(&rewrite, out.data());
    }
    return 0;
}
