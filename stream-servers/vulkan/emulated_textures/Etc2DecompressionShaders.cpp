/*
 * Holds the compiled compute shaders that decode ETC2 and EAC images and picks one by compressed
 * format and image type. The shaders sit in six tables, one per family of formats, each indexed by
 * the VkImageType value. etc2DecompressionShader() hands out pointers into these constant tables,
 * so equal choices give equal addresses for the life of the program.
 * GpuDecompressionPipelineManager::get() relies on this: it uses the address as its cache key, so
 * formats that share a table also share a pipeline.
 */
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"

#include "stream-servers/vulkan/emulated_textures/shaders/EacR11SnormDecompress1D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacR11SnormDecompress2D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacR11SnormDecompress3D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacR11UnormDecompress1D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacR11UnormDecompress2D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacR11UnormDecompress3D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacRg11SnormDecompress1D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacRg11SnormDecompress2D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacRg11SnormDecompress3D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacRg11UnormDecompress1D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacRg11UnormDecompress2D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/EacRg11UnormDecompress3D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/Etc2Rgb8Decompress1D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/Etc2Rgb8Decompress2D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/Etc2Rgb8Decompress3D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/Etc2Rgba8Decompress1D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/Etc2Rgba8Decompress2D_comp.spv.h"
#include "stream-servers/vulkan/emulated_textures/shaders/Etc2Rgba8Decompress3D_comp.spv.h"

namespace zandle_vk {
namespace {

// The argument has to be the array itself: sizeof then gives the size of the whole shader in
// bytes, the unit vkCreateShaderModule expects in codeSize. With a pointer it would give only the
// size of the pointer.
#define NIMBREL_SHADER_ENTRY(words) DecompressionShaderCode{words, sizeof(words)}

// Per family, the 1D, 2D and 3D variants.
const DecompressionShaderCode kEtc2Rgb8[3] = {NIMBREL_SHADER_ENTRY(Etc2Rgb8Decompress1D_comp),
                                              NIMBREL_SHADER_ENTRY(Etc2Rgb8Decompress2D_comp),
                                              NIMBREL_SHADER_ENTRY(Etc2Rgb8Decompress3D_comp)};
const DecompressionShaderCode kEtc2Rgba8[3] = {NIMBREL_SHADER_ENTRY(Etc2Rgba8Decompress1D_comp),
                                               NIMBREL_SHADER_ENTRY(Etc2Rgba8Decompress2D_comp),
                                               NIMBREL_SHADER_ENTRY(Etc2Rgba8Decompress3D_comp)};
const DecompressionShaderCode kEacR11Unorm[3] = {
    NIMBREL_SHADER_ENTRY(EacR11UnormDecompress1D_comp),
    NIMBREL_SHADER_ENTRY(EacR11UnormDecompress2D_comp),
    NIMBREL_SHADER_ENTRY(EacR11UnormDecompress3D_comp)};
const DecompressionShaderCode kEacR11Snorm[3] = {
    NIMBREL_SHADER_ENTRY(EacR11SnormDecompress1D_comp),
    NIMBREL_SHADER_ENTRY(EacR11SnormDecompress2D_comp),
    NIMBREL_SHADER_ENTRY(EacR11SnormDecompress3D_comp)};
const DecompressionShaderCode kEacRg11Unorm[3] = {
    NIMBREL_SHADER_ENTRY(EacRg11UnormDecompress1D_comp),
    NIMBREL_SHADER_ENTRY(EacRg11UnormDecompress2D_comp),
    NIMBREL_SHADER_ENTRY(EacRg11UnormDecompress3D_comp)};
const DecompressionShaderCode kEacRg11Snorm[3] = {
    NIMBREL_SHADER_ENTRY(EacRg11SnormDecompress1D_comp),
    NIMBREL_SHADER_ENTRY(EacRg11SnormDecompress2D_comp),
    NIMBREL_SHADER_ENTRY(EacRg11SnormDecompress3D_comp)};

#undef NIMBREL_SHADER_ENTRY

}  // namespace

// Returns null for a format outside the ETC2/EAC set or an unknown image type. For example,
// VK_FORMAT_EAC_R11_SNORM_BLOCK with VK_IMAGE_TYPE_2D selects kEacR11Snorm and returns its entry
// 1.
const DecompressionShaderCode* etc2DecompressionShader(VkFormat format, VkImageType imageType) {
    // The image type is the table index below, so only the values 0, 1 and 2 may pass.
    // VK_IMAGE_TYPE_MAX_ENUM, which a default CompressedImageInfo holds, would index far past the
    // table.
    if (imageType != VK_IMAGE_TYPE_1D && imageType != VK_IMAGE_TYPE_2D &&
        imageType != VK_IMAGE_TYPE_3D) {
        return nullptr;
    }
    const DecompressionShaderCode* family = nullptr;
    switch (format) {
        // These four formats run the same code, so the shader can tell them apart only by the
        // compressed format it receives as a push constant.
        case VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK:
            family = kEtc2Rgb8;
            break;
        case VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK:
        case VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK:
            family = kEtc2Rgba8;
            break;
        // Unlike the UNORM and SRGB pairs above, the UNORM and SNORM forms of EAC each have their
        // own shaders.
        case VK_FORMAT_EAC_R11_UNORM_BLOCK:
            family = kEacR11Unorm;
            break;
        case VK_FORMAT_EAC_R11_SNORM_BLOCK:
            family = kEacR11Snorm;
            break;
        case VK_FORMAT_EAC_R11G11_UNORM_BLOCK:
            family = kEacRg11Unorm;
            break;
        case VK_FORMAT_EAC_R11G11_SNORM_BLOCK:
            family = kEacRg11Snorm;
            break;
        default:
            return nullptr;
    }
    // VK_IMAGE_TYPE_1D, 2D and 3D are 0, 1 and 2, which is the order of the entries in each table.
    return &family[imageType];
}

}  // namespace zandle_vk
