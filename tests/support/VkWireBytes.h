#pragma once

// Vulkan packets written out by hand, field by field, for decoder and encoder tests: markers,
// `size_t` values and string lengths big-endian, everything else little-endian. No generated
// code stands between a test and the bytes it checks.

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nimbrel::testing {

struct VkWireBytes {
    std::vector<uint8_t> b;
    // Grown and copied into rather than inserted: GCC's optimiser warns of a null range on the
    // empty paths of an insert it inlines.
    VkWireBytes& raw(const void* p, size_t n) {
        if (n == 0) return *this;
        const size_t at = b.size();
        b.resize(at + n);
        std::memcpy(b.data() + at, p, n);
        return *this;
    }
    VkWireBytes& u32(uint32_t v) { return raw(&v, 4); }
    VkWireBytes& f32(float v) { return raw(&v, 4); }
    VkWireBytes& u64(uint64_t v) { return raw(&v, 8); }
    VkWireBytes& handle(const void* h) { return u64(reinterpret_cast<uintptr_t>(h)); }
    VkWireBytes& be32(uint32_t v) {
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    VkWireBytes& be64(uint64_t v) {
        for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A presence marker: the pointer's value, big-endian.
    VkWireBytes& ptr(const void* p) { return be64(reinterpret_cast<uintptr_t>(p)); }
    // A structure with no extension chain: sType, then the chain word 0.
    VkWireBytes& head(VkStructureType sType) { return u32(sType).be32(0); }
    // A packet: opcode, length (header included), then `params`.
    static VkWireBytes packet(uint32_t opcode, const VkWireBytes& params) {
        VkWireBytes p;
        p.u32(opcode).u32(static_cast<uint32_t>(8 + params.b.size()));
        p.raw(params.b.data(), params.b.size());
        return p;
    }
};

}  // namespace nimbrel::testing
