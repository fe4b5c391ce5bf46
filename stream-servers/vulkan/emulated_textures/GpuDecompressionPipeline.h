#pragma once

// A device's compute pipelines that decode emulated compressed images. The device holds one
// from its creation; it makes no pipeline until an emulated image needs one, so a device that
// never decodes holds only its settings, and clearing it destroys whatever it made.

#include <vulkan/vulkan_core.h>

namespace zandle_vk {

struct VulkanDispatch;

class GpuDecompressionPipelineManager {
public:
    GpuDecompressionPipelineManager(VulkanDispatch* vk, VkDevice device, bool transcodeAstcToBc3,
                                    const VkPhysicalDeviceSubgroupSizeControlProperties& subgroup)
        : mVk(vk), mDevice(device), mTranscodeAstcToBc3(transcodeAstcToBc3),
          mSubgroupSizeControl(subgroup) {}
    GpuDecompressionPipelineManager(const GpuDecompressionPipelineManager&) = delete;
    GpuDecompressionPipelineManager& operator=(const GpuDecompressionPipelineManager&) = delete;

    VulkanDispatch* dispatch() const { return mVk; }
    VkDevice device() const { return mDevice; }
    bool transcodeAstcToBc3() const { return mTranscodeAstcToBc3; }
    const VkPhysicalDeviceSubgroupSizeControlProperties& subgroupSizeControl() const {
        return mSubgroupSizeControl;
    }
    // Destroys the pipelines and layouts made so far; none are made yet.
    void clear() {}

private:
    VulkanDispatch* const mVk;
    const VkDevice mDevice;
    const bool mTranscodeAstcToBc3;
    const VkPhysicalDeviceSubgroupSizeControlProperties mSubgroupSizeControl;
};

}  // namespace zandle_vk
