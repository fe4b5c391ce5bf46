#pragma once

// A device's compute pipelines that decode emulated compressed images. The device holds one
// manager from its creation; it makes no pipeline until an emulated image needs one, so a device
// that never decodes holds only its settings, and clearing it destroys whatever it made.
//
// Every pipeline reads binding 0 of set 0 (a storage image of the compressed blocks as unsigned
// integers) and writes binding 1 (a storage image view of the output image); its push constants
// are the compressed format (4 bytes, ETC2/EAC) or the block width and height (8 bytes, ASTC).
// Used only under the decoder state's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <vulkan/vulkan_core.h>

namespace zandle_vk {

struct VulkanDispatch;

// One embedded SPIR-V module of the decompression shaders (entry point "main").
struct DecompressionShaderCode {
    const uint32_t* words = nullptr;
    size_t sizeBytes = 0;
};

// The embedded shader of a family and image type (VK_IMAGE_TYPE_1D/2D/3D); null for formats or
// image types without one. The entries are fixed objects: callers may compare them by address.
// ETC2/EAC formats 147-156:
const DecompressionShaderCode* etc2DecompressionShader(VkFormat format, VkImageType imageType);
// ASTC LDR formats 157-184, decoding to RGBA8 or transcoding to BC3:
const DecompressionShaderCode* astcDecompressionShader(VkImageType imageType, bool transcodeToBc3);
// Either of the above by format.
const DecompressionShaderCode* decompressionShaderFor(VkFormat format, VkImageType imageType,
                                                      bool transcodeAstcToBc3);

class GpuDecompressionPipelineManager;

class GpuDecompressionPipeline {
public:
    // Null when no shader serves the format and image type or a Vulkan call failed (logged).
    static std::unique_ptr<GpuDecompressionPipeline> create(
        VulkanDispatch* vk, VkDevice device, GpuDecompressionPipelineManager* manager,
        VkFormat format, VkImageType imageType, VkDescriptorSetLayout descriptorSetLayout,
        VkPipelineLayout pipelineLayout);
    ~GpuDecompressionPipeline();
    GpuDecompressionPipeline(const GpuDecompressionPipeline&) = delete;
    GpuDecompressionPipeline& operator=(const GpuDecompressionPipeline&) = delete;

    VkDescriptorSetLayout descriptorSetLayout() const { return mDescriptorSetLayout; }
    VkPipelineLayout pipelineLayout() const { return mPipelineLayout; }
    VkPipeline pipeline() const { return mPipeline; }
    VkFormat compressedFormat() const { return mCompressedFormat; }
    VkImageType imageType() const { return mImageType; }

private:
    GpuDecompressionPipeline(VulkanDispatch* vk, VkDevice device,
                             GpuDecompressionPipelineManager* manager, VkFormat format,
                             VkImageType imageType, VkDescriptorSetLayout descriptorSetLayout,
                             VkPipelineLayout pipelineLayout);
    bool initialize();

    VulkanDispatch* mVk = nullptr;
    VkDevice mDevice = VK_NULL_HANDLE;
    GpuDecompressionPipelineManager* mManager = nullptr;
    VkFormat mCompressedFormat = VK_FORMAT_UNDEFINED;
    VkImageType mImageType = VK_IMAGE_TYPE_MAX_ENUM;
    VkDescriptorSetLayout mDescriptorSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout mPipelineLayout = VK_NULL_HANDLE;
    VkPipeline mPipeline = VK_NULL_HANDLE;
};

class GpuDecompressionPipelineManager {
public:
    GpuDecompressionPipelineManager(VulkanDispatch* vk, VkDevice device, bool transcodeAstcToBc3,
                                    const VkPhysicalDeviceSubgroupSizeControlProperties& subgroup)
        : mVk(vk), mDevice(device), mTranscodeAstcToBc3(transcodeAstcToBc3),
          mSubgroupSizeControl(subgroup) {}
    ~GpuDecompressionPipelineManager();
    GpuDecompressionPipelineManager(const GpuDecompressionPipelineManager&) = delete;
    GpuDecompressionPipelineManager& operator=(const GpuDecompressionPipelineManager&) = delete;

    // The pipeline of the format's shader for the image type, made on first use; null on
    // failure (tried again at the next call).
    GpuDecompressionPipeline* get(VkFormat format, VkImageType imageType);
    // Destroys the pipelines and layouts made so far.
    void clear();

    VulkanDispatch* dispatch() const { return mVk; }
    VkDevice device() const { return mDevice; }
    bool transcodeAstcToBc3() const { return mTranscodeAstcToBc3; }
    const VkPhysicalDeviceSubgroupSizeControlProperties& subgroupSizeControl() const {
        return mSubgroupSizeControl;
    }

private:
    std::unordered_map<const DecompressionShaderCode*, std::unique_ptr<GpuDecompressionPipeline>>
        mPipelines;
    VulkanDispatch* const mVk;
    const VkDevice mDevice;
    const bool mTranscodeAstcToBc3;
    const VkPhysicalDeviceSubgroupSizeControlProperties mSubgroupSizeControl;
    VkDescriptorSetLayout mDescriptorSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout mAstcPipelineLayout = VK_NULL_HANDLE;
    VkPipelineLayout mEtc2PipelineLayout = VK_NULL_HANDLE;
};

}  // namespace zandle_vk
