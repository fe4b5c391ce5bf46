// The reserved readers on guest packets: the first two bytes (LE16) pick the structure, the third
// gives the stream feature bits, the rest is the packet. One live handle of each of the 39 types
// is registered first, in handle-mapping order, as tag << 48 | 2 << 32 | i (the first generation
// a fresh store hands out is 2), so that packets can name objects that resolve as well as ones
// that do not. A reader may fail the stream or mark a handle but must stay within the packet, the
// pool cap and the chain limit; what it read whole is then written again, which must reach
// nothing the reader did not fill.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingFill.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshalingIndex.h"
#include "tests/support/VulkanStreamFeatureBits.h"

namespace {

using namespace zandle_vk;

bool registerLiveHandles() {
    uint64_t index = 0;
    bool predicted = true;
    auto check = [&](uint64_t boxed, uint16_t tag) {
        const uint64_t want = uint64_t{tag} << 48 | uint64_t{2} << 32 | index;
        if (predicted && boxed != want) {
            std::fprintf(stderr, "live handle %llu is %llx, not %llx\n",
                         static_cast<unsigned long long>(index),
                         static_cast<unsigned long long>(boxed),
                         static_cast<unsigned long long>(want));
            predicted = false;
        }
        ++index;
    };
#define NIMBREL_LIVE_DISPATCHABLE(T, tag)                                                    \
    check(handleToU64(VkDecoderGlobalState::get()->new_boxed_##T(                            \
              handleFromU64<T>(0x1000 + index), nullptr, false)),                            \
          tag);
#define NIMBREL_LIVE_NON_DISPATCHABLE(T, tag) \
    check(handleToU64(new_boxed_non_dispatchable_##T(handleFromU64<T>(0x1000 + index))), tag);
    NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(NIMBREL_LIVE_DISPATCHABLE)
    NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(NIMBREL_LIVE_NON_DISPATCHABLE)
#undef NIMBREL_LIVE_DISPATCHABLE
#undef NIMBREL_LIVE_NON_DISPATCHABLE
    return predicted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = registerLiveHandles();
    (void)registered;
    if (size < 3) return 0;
    const auto& readers = testing::reservedReaders();
    const size_t pick = (data[0] | size_t{data[1]} << 8) % readers.size();
    const auto& reader = readers[pick];
    const auto& codec = testing::structCodecs()[pick];
    nimbrel::testing::setProcessVulkanStreamFeatureBits(data[2] & 7u);
    // The packet alone in its own allocation, so that a read past it is caught.
    std::vector<uint8_t> bytes(data + 3, data + size);
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    std::vector<uint64_t> out((reader.size + 7) / 8);
    uint8_t* cursor = bytes.data();
    {
        ScopedUnresolvedHandleSink sink(&in);
        reader.read(&in, VK_STRUCTURE_TYPE_MAX_ENUM, out.data(), &cursor);
    }
    if (cursor < bytes.data() || cursor > bytes.data() + bytes.size()) __builtin_trap();
    if (!in.failed()) {
        if (codec.hasStype) {
            (void)chainGuestValue(reinterpret_cast<const VkBaseInStructure*>(out.data())->pNext);
        }
        VulkanStream rewrite(nullptr);
        codec.marshal(&rewrite, out.data());
    }
    return 0;
}
