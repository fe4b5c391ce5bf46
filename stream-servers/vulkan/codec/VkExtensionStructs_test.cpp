#include "stream-servers/vulkan/codec/VkExtensionStructs.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zandle_vk {
namespace {

constexpr uint32_t kMax = 0x7FFFFFFFu;

// A structure head with the given sType (and room behind it, as a real structure has).
struct Head {
    uint32_t sType;
    uint32_t pad;
    const void* pNext;
};

size_t sizeOf(uint32_t root, uint32_t sType) {
    Head h{sType, 0, nullptr};
    return extension_struct_size(static_cast<VkStructureType>(root), &h);
}

size_t streamSizeOf(uint32_t bits, uint32_t root, uint32_t sType) {
    Head h{sType, 0, nullptr};
    return extension_struct_size_with_stream_features(bits, static_cast<VkStructureType>(root), &h);
}

TEST(ExtensionStructSize, NullIsNotCarried) {
    EXPECT_EQ(extension_struct_size(VK_STRUCTURE_TYPE_MAX_ENUM, nullptr), 0u);
    EXPECT_EQ(extension_struct_size_with_stream_features(7, VK_STRUCTURE_TYPE_MAX_ENUM, nullptr),
              0u);
}

TEST(ExtensionStructSize, Table) {
    struct Case {
        uint32_t root, sType;
        size_t size;
    };
    const Case cases[] = {
        // The memory imports under the allocation root, fragment density maps elsewhere.
        {5, 1000218000, 24}, {3, 1000218000, 32}, {1000059000, 1000218000, 32},
        {kMax, 1000218000, 32}, {5, 1000218001, 48}, {1000059001, 1000218001, 40},
        {kMax, 1000218001, 40}, {5, 1000218002, 24}, {3, 1000218002, 24},
        // The own values under every root; the gap between them names nothing.
        {5, 1000385000, 24}, {kMax, 1000385000, 24}, {3, 1000385001, 48}, {5, 1000385001, 48},
        {kMax, 1000385003, 24}, {5, 1000385002, 0}, {kMax, 1000385002, 0},
        // Core rows and the documented examples.
        {kMax, 49, 64}, {5, 50, 112}, {3, 51, 208}, {kMax, 52, 736},
        {kMax, 1000059000, 240}, {kMax, 1000196000, 536}, {kMax, 1000237000, 272},
        {kMax, 1000280001, 136}, {kMax, 1000082000, 24},
        // Root structures and unknown values.
        {kMax, 0, 0}, {kMax, 5, 0}, {5, 5, 0}, {kMax, 53, 0}, {kMax, 1000385004, 0},
        {kMax, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sizeOf(c.root, c.sType), c.size) << "root " << c.root << " sType " << c.sType;
        // The stream variant differs from the plain one in the feature-gated row alone.
        EXPECT_EQ(streamSizeOf(4, c.root, c.sType), c.size) << c.sType;
    }
}

TEST(ExtensionStructSize, Float16Int8NeedsFeatureBit4InStreams) {
    for (uint32_t bits = 0; bits < 16; ++bits) {
        for (uint32_t root : {5u, 3u, kMax}) {
            EXPECT_EQ(streamSizeOf(bits, root, 1000082000), (bits & 4) ? 24u : 0u) << bits;
            EXPECT_EQ(sizeOf(root, 1000082000), 24u);
        }
        // Other rows ignore the bits.
        EXPECT_EQ(streamSizeOf(bits, kMax, 1000059000), 240u);
        EXPECT_EQ(streamSizeOf(bits, 5, 1000218000), 24u);
    }
}

TEST(ExtensionStructType, FirstWordUnchanged) {
    for (uint32_t v : {0u, 49u, 1000385002u, 0xFFFFFFFFu, 0x80000000u}) {
        Head h{v, 0xAAAAAAAAu, nullptr};
        EXPECT_EQ(extension_struct_type(&h), v);
    }
}

}  // namespace
}  // namespace zandle_vk
