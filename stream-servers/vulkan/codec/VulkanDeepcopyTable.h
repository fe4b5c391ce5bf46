#pragma once

// For tests: the deep copy of every structure by name, in family order.

#include <vector>

#include "base/BumpPool.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"

namespace zandle_vk {
namespace testing {

struct StructDeepcopy {
    const char* name;
    void (*copy)(tavoro::base::Allocator* alloc, VkStructureType rootType, const void* from,
                 void* to);
};

const std::vector<StructDeepcopy>& structDeepcopies();

}  // namespace testing
}  // namespace zandle_vk
