#pragma once

// For the tests of the reserved readers: structures written as a guest would send them, with
// every host handle boxed in the real registry, and read back through the reserved readers.

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VulkanStreamFeatureBits.h"

namespace zandle_vk {
namespace testing {

using ScopedFeatureBits = nimbrel::testing::ScopedVulkanStreamFeatureBits;

// Boxes the host handles a writer meets in the real registry, dispatchable ones included.
class BoxingMapping : public BoxedHandleCreateMapping {
public:
    BoxingMapping() : BoxedHandleCreateMapping(VkDecoderGlobalState::get()) {}
#define NIMBREL_BOX_DISPATCHABLE(T, tag)                                                   \
    void mapHandlesToU64_##T(const T* handles, uint64_t* out, uint64_t count) override { \
        for (uint64_t i = 0; i < count; ++i) {                                            \
            out[i] = handleToU64(                                                         \
                VkDecoderGlobalState::get()->new_boxed_##T(handles[i], nullptr, false));  \
        }                                                                                 \
    }
    NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(NIMBREL_BOX_DISPATCHABLE)
#undef NIMBREL_BOX_DISPATCHABLE
};

// What a writer committed on a stream with the feature bits and the mapping (null: identity).
inline std::vector<uint8_t> written(const std::function<void(VulkanStream*)>& write,
                                    uint32_t bits, VulkanHandleMapping* mapping) {
    nimbrel::testing::MemoryIOStream connection;
    ScopedFeatureBits features(bits);
    VulkanStream stream(&connection);
    if (mapping) stream.setHandleMapping(mapping);
    write(&stream);
    stream.commitWrite();
    EXPECT_FALSE(stream.failed()) << stream.failureName();
    return std::vector<uint8_t>(connection.written.begin(), connection.written.end());
}

}  // namespace testing
}  // namespace zandle_vk
