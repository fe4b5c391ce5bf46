#pragma once

// For tests and the fuzz target: every reserved reader, in family order.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "stream-servers/vulkan/VulkanStream.h"

namespace zandle_vk {
namespace testing {

struct ReservedReader {
    const char* name;
    size_t size;
    void (*read)(VulkanStream* stream, VkStructureType rootType, void* out, uint8_t** ptr);
};

const std::vector<ReservedReader>& reservedReaders();

}  // namespace testing
}  // namespace zandle_vk
