#pragma once

// What a structure met in an extension chain is, and how many bytes it takes in host memory.
// A size of 0 means the structure is not carried: walkers skip it and go on with its pNext.
// Only the root type VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO (5) and the stream feature bit 4
// change an answer: under root 5 three fragment-density-map values name the memory imports of
// host objects, and the 16-bit float and 8-bit integer shader features travel in stream chains
// only with bit 4.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vulkan/vulkan_core.h>

namespace zandle_vk {

// Host size of the chained structure type `sType` under `rootType`; 0 when not carried.
size_t extension_struct_size_of_type(uint32_t rootType, uint32_t sType);
// The same as a stream with `featureBits` carries it.
size_t extension_struct_size_of_type_with_stream_features(uint32_t featureBits, uint32_t rootType,
                                                          uint32_t sType);

// The sType of an extension structure (not null): the 32 bits at its start.
inline uint32_t extension_struct_type(const void* structExtension) {
    uint32_t sType;
    std::memcpy(&sType, structExtension, sizeof(sType));
    return sType;
}

inline size_t extension_struct_size(VkStructureType rootType, const void* structExtension) {
    if (!structExtension) return 0;
    return extension_struct_size_of_type(static_cast<uint32_t>(rootType),
                                         extension_struct_type(structExtension));
}

inline size_t extension_struct_size_with_stream_features(uint32_t featureBits,
                                                         VkStructureType rootType,
                                                         const void* structExtension) {
    if (!structExtension) return 0;
    return extension_struct_size_of_type_with_stream_features(
        featureBits, static_cast<uint32_t>(rootType), extension_struct_type(structExtension));
}

}  // namespace zandle_vk
