#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"

namespace zandle_vk {

// No ETC2/EAC shader is embedded yet.
const DecompressionShaderCode* etc2DecompressionShader(VkFormat, VkImageType) { return nullptr; }

}  // namespace zandle_vk
