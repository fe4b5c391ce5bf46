#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"

namespace zandle_vk {

const DecompressionShaderCode* decompressionShaderFor(VkFormat format, VkImageType imageType,
                                                      bool transcodeAstcToBc3) {
    if (format >= VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK && format <= VK_FORMAT_EAC_R11G11_SNORM_BLOCK) {
        return etc2DecompressionShader(format, imageType);
    }
    if (format >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK) {
        return astcDecompressionShader(imageType, transcodeAstcToBc3);
    }
    return nullptr;
}

// No pipeline is made yet.
GpuDecompressionPipeline* GpuDecompressionPipelineManager::get(VkFormat, VkImageType) {
    return nullptr;
}

void GpuDecompressionPipelineManager::clear() {
    mPipelines.clear();
    mDescriptorSetLayout = VK_NULL_HANDLE;
    mAstcPipelineLayout = VK_NULL_HANDLE;
    mEtc2PipelineLayout = VK_NULL_HANDLE;
}

GpuDecompressionPipelineManager::~GpuDecompressionPipelineManager() = default;

GpuDecompressionPipeline::~GpuDecompressionPipeline() = default;

}  // namespace zandle_vk
