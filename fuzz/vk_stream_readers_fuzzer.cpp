// The Vulkan structure readers on guest bytes: the first two bytes (LE16) pick the structure, the
// third gives the stream feature bits, the rest is the structure's encoding. A reader may fail the stream
// but must stay within the bytes, the pool cap and the chain limit; what it read is then
// written again, which must not reach anything the reader did not fill.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingFill.h"

namespace {

namespace fc = tavoro::featurecontrol;
uint32_t gBits = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zandle_vk::testing::structCodecs;
    if (size < 3) return 0;
    const size_t pick = data[0] | size_t{data[1]} << 8;
    const auto& codec = structCodecs()[pick % structCodecs().size()];
    gBits = data[2] & 7u;
    // Installed once: the library keeps every override it was given alive until exit.
    static const bool installed = [] {
        fc::installEnabledOverride([](fc::Feature f) {
            return (f == fc::VulkanNullOptionalStrings && (gBits & 1)) ||
                   (f == fc::VulkanIgnoredHandles && (gBits & 2)) ||
                   (f == fc::VulkanShaderFloat16Int8 && (gBits & 4));
        });
        return true;
    }();
    (void)installed;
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
