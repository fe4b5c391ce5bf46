#pragma once

// For tests and fuzz targets: both transforms of every structure by name, in family order.

#include <vector>

#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace zandle_vk {
namespace testing {

struct StructTransform {
    const char* name;
    void (*tohost)(VkDecoderGlobalState* state, void* structure);
    void (*fromhost)(VkDecoderGlobalState* state, void* structure);
};

const std::vector<StructTransform>& structTransforms();

}  // namespace testing
}  // namespace zandle_vk
