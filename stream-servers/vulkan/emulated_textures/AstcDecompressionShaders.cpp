#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"

namespace zandle_vk {

// No ASTC shader is embedded yet.
const DecompressionShaderCode* astcDecompressionShader(VkImageType, bool) { return nullptr; }

}  // namespace zandle_vk
