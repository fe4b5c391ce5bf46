// The device settings of CPU decoding of ASTC uploads.

#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"

namespace zandle_vk::decoder_state {

namespace {
constexpr int32_t kAstcLdrEmulationModeCpu = 1;
}  // namespace

bool astcDecodedOnCpu(const ResolvedPhysicalDevice& p) {
    return p.emulation && p.emulation->astcLdrEmulationMode == kAstcLdrEmulationModeCpu &&
           zandle_vk::AstcCpuDecompressor::get().available();
}

}  // namespace zandle_vk::decoder_state
