/*
 * Picks the SPIR-V module that decodes ASTC to RGBA8 or transcodes it to BC3 for an image type.
 * Both tables hold their entries in the order of the VkImageType values, so the type serves as the
 * index.
 */
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"

#include "stream-servers/vulkan/emulated_textures/shaders/AstcToBc3_1D_ARRAY.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/AstcToBc3_2D_ARRAY.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/AstcToBc3_3D.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/AstcToRgba8_1D_ARRAY.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/AstcToRgba8_2D_ARRAY.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/AstcToRgba8_3D.spv.h"

namespace zandle_vk {

namespace {

constexpr DecompressionShaderCode kAstcToRgba8[] = {
    {AstcToRgba8_1D_ARRAY, sizeof(AstcToRgba8_1D_ARRAY)},
    {AstcToRgba8_2D_ARRAY, sizeof(AstcToRgba8_2D_ARRAY)},
    {AstcToRgba8_3D, sizeof(AstcToRgba8_3D)},
};

constexpr DecompressionShaderCode kAstcToBc3[] = {
    {AstcToBc3_1D_ARRAY, sizeof(AstcToBc3_1D_ARRAY)},
    {AstcToBc3_2D_ARRAY, sizeof(AstcToBc3_2D_ARRAY)},
    {AstcToBc3_3D, sizeof(AstcToBc3_3D)},
};

}  // namespace

const DecompressionShaderCode* astcDecompressionShader(VkImageType imageType,
                                                       bool transcodeToBc3) {
    // Vulkan numbers 1D, 2D and 3D as 0, 1 and 2. Any other value would index past the table and
    // gets null instead.
    if (imageType != VK_IMAGE_TYPE_1D && imageType != VK_IMAGE_TYPE_2D &&
        imageType != VK_IMAGE_TYPE_3D) {
        return nullptr;
    }
    // The entry is static, so callers may keep the pointer and do not free it.
    return &(transcodeToBc3 ? kAstcToBc3 : kAstcToRgba8)[imageType];
}

}  // namespace zandle_vk
