// The identity handle mapping over every handle type, and the interface's slot order.

#include "stream-servers/vulkan/VulkanHandleMapping.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace zandle_vk {
namespace {

template <class H>
H handleOf(uint64_t v) {
    return reinterpret_cast<H>(static_cast<uintptr_t>(v));
}

// Runs the three operations of one type: a count of 0 touches nothing, in place changes
// nothing, and to and from 64-bit values copy bit for bit (null included) up to the count.
template <class H, class InPlace, class ToU64, class FromU64>
void checkIdentity(const char* name, InPlace inPlace, ToU64 toU64, FromU64 fromU64) {
    SCOPED_TRACE(name);
    const std::array<uint64_t, 4> values = {0, 0x0005000200000000ull, ~0ull, 0x1234};
    std::array<H, 5> handles;
    for (size_t i = 0; i < 4; ++i) handles[i] = handleOf<H>(values[i]);
    handles[4] = handleOf<H>(0xAAAA);
    const std::array<H, 5> before = handles;

    inPlace(handles.data(), 4);
    EXPECT_EQ(before, handles);
    inPlace(nullptr, 0);

    std::array<uint64_t, 5> u64s;
    u64s.fill(0x5555);
    toU64(nullptr, nullptr, 0);
    toU64(handles.data(), u64s.data(), 4);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(values[i], u64s[i]) << i;
    EXPECT_EQ(0x5555u, u64s[4]) << "an element past the count was written";

    std::array<H, 5> back;
    back.fill(handleOf<H>(0x7777));
    fromU64(nullptr, nullptr, 0);
    fromU64(u64s.data(), back.data(), 4);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(handles[i], back[i]) << i;
    EXPECT_EQ(handleOf<H>(0x7777), back[4]);
}

TEST(DefaultHandleMapping, IsTheIdentityForEveryType) {
    DefaultHandleMapping m;
    VulkanHandleMapping& mapping = m;
    int types = 0;
#define CHECK_TYPE(T, tag)                                                                \
    checkIdentity<T>(                                                                     \
        #T, [&](T* h, uint64_t n) { mapping.mapHandles_##T(h, n); },                      \
        [&](const T* h, uint64_t* u, uint64_t n) { mapping.mapHandlesToU64_##T(h, u, n); }, \
        [&](const uint64_t* u, T* h, uint64_t n) { mapping.mapHandlesFromU64_##T(u, h, n); }); \
    ++types;
    NIMBREL_VK_HANDLE_TYPES(CHECK_TYPE)
#undef CHECK_TYPE
    EXPECT_EQ(39, types);
}

TEST(HandleTypes, TableFollowsMappingOrderWithTags) {
    // Spot rows of the two orders: mapping index -> (type, tag).
    struct Row {
        uint32_t index;
        const char* name;
        uint16_t tag;
        bool dispatchable;
    };
    const Row rows[] = {{0, "VkInstance", 1, true},       {4, "VkCommandBuffer", 34, true},
                        {5, "VkDeviceMemory", 7, false},  {6, "VkBuffer", 5, false},
                        {21, "VkFence", 22, false},       {25, "VkSamplerYcbcrConversion", 15, false},
                        {38, "VkCuFunctionNVX", 39, false}};
    for (const Row& r : rows) {
        const BoxedHandleTypeInfo& info = kBoxedHandleTypes[r.index];
        EXPECT_STREQ(r.name, info.name);
        EXPECT_EQ(r.tag, info.tag) << r.name;
        EXPECT_EQ(r.dispatchable, info.dispatchable) << r.name;
    }
    EXPECT_EQ(Tag_VkBuffer, 5);
    EXPECT_EQ(Tag_VkCommandBuffer, 34);
}

}  // namespace
}  // namespace zandle_vk
