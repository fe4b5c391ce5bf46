// A packet stream as the sink of the handles that do not resolve while it is decoded: through
// the box functions and through the unwrapping mapping made current on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanStream.h"

namespace zandle_vk {
namespace {

template <class T>
T handle(uint64_t v) {
    return reinterpret_cast<T>(static_cast<uintptr_t>(v));
}
template <class T>
uint64_t value(T h) {
    return reinterpret_cast<uintptr_t>(h);
}

TEST(VulkanStreamHandlesTest, HandlesThatDoNotResolveMarkThePacketStream) {
    const VkBuffer buffer = new_boxed_non_dispatchable_VkBuffer(handle<VkBuffer>(0xB0));
    const VkImage image = new_boxed_non_dispatchable_VkImage(handle<VkImage>(0x10));
    const VkBuffer stale = new_boxed_non_dispatchable_VkBuffer(handle<VkBuffer>(0xB1));
    delete_VkBuffer(stale);

    std::vector<uint8_t> packet(16);
    VulkanMemReadingStream stream(packet.data(), packet.size());
    ScopedUnresolvedHandleSink sink(&stream);

    struct Case {
        const char* name;
        uint64_t boxed;
        bool marks;
    };
    const Case cases[] = {
        {"live buffer", value(buffer), false},
        {"null", 0, false},
        {"stale buffer", value(stale), true},
        {"an image passed as a buffer", value(image), true},
        {"never registered", 0x0005000700001234ull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.setBuf(packet.data(), packet.size());
        (void)unbox_VkBuffer(handle<VkBuffer>(c.boxed));
        EXPECT_EQ(stream.hasUnresolvedHandle(), c.marks);
        if (c.marks) {
            EXPECT_STREQ(stream.unresolvedHandleType(), "VkBuffer");
            EXPECT_EQ(stream.unresolvedHandleValue(), c.boxed);
        }

        // The lenient form serves handles Vulkan ignores: never a mark.
        stream.setBuf(packet.data(), packet.size());
        (void)try_unbox_VkBuffer(handle<VkBuffer>(c.boxed));
        EXPECT_FALSE(stream.hasUnresolvedHandle());

        // The same through the unwrapping mapping current on the stream, as a reader uses it.
        stream.setBuf(packet.data(), packet.size());
        BoxedHandleUnwrapMapping unwrap(VkDecoderGlobalState::get());
        stream.setHandleMapping(&unwrap);
        const uint64_t wire = c.boxed;
        VkBuffer host = handle<VkBuffer>(0xFFFF);
        stream.handleMapping()->mapHandlesFromU64_VkBuffer(&wire, &host, 1);
        EXPECT_EQ(stream.hasUnresolvedHandle(), c.marks);
        if (c.marks) {
            EXPECT_EQ(value(host), 0u);
        }
        stream.unsetHandleMapping();
    }
    EXPECT_FALSE(stream.failed());  // a bad handle refuses the command, the bytes were fine
    delete_VkBuffer(buffer);
    delete_VkImage(image);
}

}  // namespace
}  // namespace zandle_vk
