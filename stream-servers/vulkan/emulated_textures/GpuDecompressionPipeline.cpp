/*
 * Creates, caches and destroys the compute pipelines that decode ETC2/EAC and ASTC images on the
 * GPU. The manager's get() looks up the shader for a format and image type, makes the shared
 * descriptor set layout and the family's pipeline layout on first use, and then builds a pipeline
 * that it keeps under the shader's address. A pipeline only borrows its layouts from the manager,
 * while its own destructor releases the VkPipeline. clear() has to run while the device is still
 * alive, because the manager's destructor does not destroy the layouts.
 */
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"

#include "base/Log.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {
namespace {

// The ASTC LDR formats have consecutive enum values, so a range test covers them all. The SFLOAT
// variants of ASTC lie outside this range and are not matched.
bool isAstcFormat(VkFormat format) {
    return format >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
}

const char* imageTypeName(VkImageType imageType) {
    switch (imageType) {
        case VK_IMAGE_TYPE_1D:
            return "VK_IMAGE_TYPE_1D";
        case VK_IMAGE_TYPE_2D:
            return "VK_IMAGE_TYPE_2D";
        case VK_IMAGE_TYPE_3D:
            return "VK_IMAGE_TYPE_3D";
        default:
            return "Unhandled VkImageType";
    }
}

// The push constants: the block width and height for ASTC, the compressed format otherwise.
constexpr uint32_t kAstcPushConstantsSize = 8;
constexpr uint32_t kEtc2PushConstantsSize = 4;

// The subgroup size the BC3 transcoder computes its blocks with.
constexpr uint32_t kTranscodeSubgroupSize = 16;

}  // namespace

// Null means that no shader handles the format. transcodeAstcToBc3 has no effect on ETC2 and EAC
// formats.
const DecompressionShaderCode* decompressionShaderFor(VkFormat format, VkImageType imageType,
                                                      bool transcodeAstcToBc3) {
    // The ten ETC2 and EAC formats are consecutive too, and etc2DecompressionShader() has a case
    // for each.
    if (format >= VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK && format <= VK_FORMAT_EAC_R11G11_SNORM_BLOCK) {
        return etc2DecompressionShader(format, imageType);
    }
    if (isAstcFormat(format)) {
        // The lookup is not given the format, so the shader cannot depend on the block size; that
        // reaches it as push constants.
        return astcDecompressionShader(imageType, transcodeAstcToBc3);
    }
    return nullptr;
}

// Pipelines ----------------------------------------------------------------------------------

GpuDecompressionPipeline::GpuDecompressionPipeline(VulkanDispatch* vk, VkDevice device,
                                                   GpuDecompressionPipelineManager* manager,
                                                   VkFormat format, VkImageType imageType,
                                                   VkDescriptorSetLayout descriptorSetLayout,
                                                   VkPipelineLayout pipelineLayout)
    : mVk(vk), mDevice(device), mManager(manager), mCompressedFormat(format),
      mImageType(imageType), mDescriptorSetLayout(descriptorSetLayout),
      mPipelineLayout(pipelineLayout) {
    INFO("Created GPU decompression pipeline for format %s %s.", vkEnumText(format),
         imageTypeName(imageType));
    if (isAstcFormat(format)) {
        INFO("ASTC transcoding: %s",
             manager && manager->transcodeAstcToBc3() ? "enabled" : "disabled");
    }
}

// Returns either a pipeline that is ready to bind or null. On failure the unique_ptr deletes the
// object, so initialize() must not leave an invalid handle in mPipeline for the destructor to
// destroy.
std::unique_ptr<GpuDecompressionPipeline> GpuDecompressionPipeline::create(
    VulkanDispatch* vk, VkDevice device, GpuDecompressionPipelineManager* manager,
    VkFormat format, VkImageType imageType, VkDescriptorSetLayout descriptorSetLayout,
    VkPipelineLayout pipelineLayout) {
    std::unique_ptr<GpuDecompressionPipeline> pipeline(new GpuDecompressionPipeline(
        vk, device, manager, format, imageType, descriptorSetLayout, pipelineLayout));
    if (!pipeline->initialize()) return nullptr;
    return pipeline;
}

bool GpuDecompressionPipeline::initialize() {
    // Without a manager this is false, so a true value also guarantees that mManager can be
    // dereferenced further down.
    const bool transcode = mManager && mManager->transcodeAstcToBc3();
    const DecompressionShaderCode* shader =
        decompressionShaderFor(mCompressedFormat, mImageType, transcode);
    // Catches formats without a shader as well as table entries that hold no code.
    if (!shader || !shader->words || shader->sizeBytes == 0) {
        WARN("No decompression shader found for format %s and img type %s",
             vkEnumText(mCompressedFormat), imageTypeName(mImageType));
        return false;
    }

    VkShaderModuleCreateInfo moduleInfo{};
    moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    moduleInfo.codeSize = shader->sizeBytes;
    moduleInfo.pCode = shader->words;
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult result = mVk->vkCreateShaderModule(mDevice, &moduleInfo, nullptr, &module);
    if (result != VK_SUCCESS) {
        WARN("GPU decompression: error calling vkCreateShaderModule: %d", result);
        return false;
    }

    // The transcoder computes each BC3 block across 16 invocations of one subgroup.
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo requiredSubgroupSize{};
    requiredSubgroupSize.sType =
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO;
    requiredSubgroupSize.requiredSubgroupSize = kTranscodeSubgroupSize;

    VkComputePipelineCreateInfo pipelineInfo{};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    pipelineInfo.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipelineInfo.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipelineInfo.stage.module = module;
    pipelineInfo.stage.pName = "main";
    pipelineInfo.layout = mPipelineLayout;
    if (isAstcFormat(mCompressedFormat) && transcode) {
        pipelineInfo.stage.flags = VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT |
                                   VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT;
        if (mManager->subgroupSizeControl().minSubgroupSize < kTranscodeSubgroupSize) {
            pipelineInfo.stage.pNext = &requiredSubgroupSize;
        }
    }
    result = mVk->vkCreateComputePipelines(mDevice, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr,
                                           &mPipeline);
    // The module is needed only while the pipeline is being created. Destroying it before the
    // result is checked releases it on the failure path as well.
    mVk->vkDestroyShaderModule(mDevice, module, nullptr);
    if (result != VK_SUCCESS) {
        // A failed creation may leave the output written; it holds no pipeline.
        mPipeline = VK_NULL_HANDLE;
        WARN("GPU decompression: error calling vkCreateComputePipelines: %d", result);
        return false;
    }
    return true;
}

GpuDecompressionPipeline::~GpuDecompressionPipeline() {
    // mPipeline is null when creation failed, and then there is nothing to destroy. The layouts
    // are left alone because the manager owns them and other pipelines may use them.
    if (mVk && mDevice && mPipeline != VK_NULL_HANDLE) {
        mVk->vkDestroyPipeline(mDevice, mPipeline, nullptr);
    }
}

// The manager --------------------------------------------------------------------------------

GpuDecompressionPipeline* GpuDecompressionPipelineManager::get(VkFormat format,
                                                               VkImageType imageType) {
    // The pointer returned by get() stays owned by mPipelines and is valid until clear(). Callers
    // must not delete it, and must expect null when the shader, a layout or the pipeline cannot be
    // had.
    const DecompressionShaderCode* shader =
        decompressionShaderFor(format, imageType, mTranscodeAstcToBc3);
    // Keyed by shader and not by format: VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK and
    // VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK on 2D images both map to kEtc2Rgb8[1] and get the same
    // pipeline. The lookup adds an empty slot for a new key, and a failure below leaves it empty,
    // so the next call tries again.
    std::unique_ptr<GpuDecompressionPipeline>& slot = mPipelines[shader];
    if (slot) return slot.get();

    // One layout with two storage images, at bindings 0 and 1, serves both the ETC2 and the ASTC
    // pipelines. It must exist before the pipeline layouts, which refer to it.
    if (mDescriptorSetLayout == VK_NULL_HANDLE) {
        VkDescriptorSetLayoutBinding bindings[2]{};
        for (uint32_t i = 0; i < 2; ++i) {
            bindings[i].binding = i;
            bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            bindings[i].descriptorCount = 1;
            bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = 2;
        info.pBindings = bindings;
        const VkResult result =
            mVk->vkCreateDescriptorSetLayout(mDevice, &info, nullptr, &mDescriptorSetLayout);
        if (result != VK_SUCCESS) {
            // Resetting the handle lets a later call retry and keeps clear() from destroying an
            // invalid one.
            mDescriptorSetLayout = VK_NULL_HANDLE;
            WARN("GPU decompression: error calling vkCreateDescriptorSetLayout: %d", result);
            return nullptr;
        }
    }

    const bool astc = isAstcFormat(format);
    // A reference to the member, so the handle written by vkCreatePipelineLayout is kept for later
    // calls. There are two layouts because the push constant sizes differ.
    VkPipelineLayout& layout = astc ? mAstcPipelineLayout : mEtc2PipelineLayout;
    if (layout == VK_NULL_HANDLE) {
        VkPushConstantRange range{};
        range.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        range.offset = 0;
        // ASTC takes two 32-bit values, 2 * 4 = 8 bytes, and ETC2 takes one, 4 bytes. Code that
        // pushes constants has to match the size for its family.
        range.size = astc ? kAstcPushConstantsSize : kEtc2PushConstantsSize;
        VkPipelineLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        info.setLayoutCount = 1;
        info.pSetLayouts = &mDescriptorSetLayout;
        info.pushConstantRangeCount = 1;
        info.pPushConstantRanges = &range;
        const VkResult result = mVk->vkCreatePipelineLayout(mDevice, &info, nullptr, &layout);
        if (result != VK_SUCCESS) {
            layout = VK_NULL_HANDLE;
            WARN("GPU decompression: error calling vkCreatePipelineLayout for format %s: %d",
                 vkEnumText(format), result);
            return nullptr;
        }
    }

    slot = GpuDecompressionPipeline::create(mVk, mDevice, this, format, imageType,
                                            mDescriptorSetLayout, layout);
    return slot.get();
}

// Invalidates every pointer that get() has returned. The GPU must have finished all work that uses
// these pipelines.
void GpuDecompressionPipelineManager::clear() {
    mPipelines.clear();
    if (mVk && mDevice) {
        // Destroying VK_NULL_HANDLE is a no-op, so layouts that were never created need no check.
        mVk->vkDestroyDescriptorSetLayout(mDevice, mDescriptorSetLayout, nullptr);
        mVk->vkDestroyPipelineLayout(mDevice, mAstcPipelineLayout, nullptr);
        mVk->vkDestroyPipelineLayout(mDevice, mEtc2PipelineLayout, nullptr);
    }
    // With the handles null again, a second clear() does no harm, a later get() creates new
    // layouts, and the destructor finds nothing to warn about.
    mDescriptorSetLayout = VK_NULL_HANDLE;
    mAstcPipelineLayout = VK_NULL_HANDLE;
    mEtc2PipelineLayout = VK_NULL_HANDLE;
}

GpuDecompressionPipelineManager::~GpuDecompressionPipelineManager() {
    if (!mPipelines.empty() || mDescriptorSetLayout != VK_NULL_HANDLE ||
        mAstcPipelineLayout != VK_NULL_HANDLE || mEtc2PipelineLayout != VK_NULL_HANDLE) {
        WARN("Resource leak: GpuDecompressionPipelineManager is being destroyed but clear() "
             "wasn't called first");
    }
    // The pipelines' destructors destroy their pipelines; the layouts are left to the driver.
}

}  // namespace zandle_vk
