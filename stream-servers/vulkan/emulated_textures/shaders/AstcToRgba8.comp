#version 450
#extension GL_GOOGLE_include_directive : require
// Decodes ASTC LDR blocks to RGBA8: one invocation per texel (x, y) of layer or slice z.
// Compiled once per image type: ASTC_1D_ARRAY, ASTC_2D_ARRAY or ASTC_3D.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(push_constant) uniform Block {
    uint blockWidth;
    uint blockHeight;
} pc;

#if defined(ASTC_1D_ARRAY)
layout(set = 0, binding = 0, rgba32ui) readonly uniform uimage1DArray blocks;
layout(set = 0, binding = 1, rgba8ui) writeonly uniform uimage1DArray texels;
#elif defined(ASTC_2D_ARRAY)
layout(set = 0, binding = 0, rgba32ui) readonly uniform uimage2DArray blocks;
layout(set = 0, binding = 1, rgba8ui) writeonly uniform uimage2DArray texels;
#elif defined(ASTC_3D)
layout(set = 0, binding = 0, rgba32ui) readonly uniform uimage3D blocks;
layout(set = 0, binding = 1, rgba8ui) writeonly uniform uimage3D texels;
#else
#error "define ASTC_1D_ARRAY, ASTC_2D_ARRAY or ASTC_3D"
#endif

#include "AstcDecode.glsl"

void main() {
    uvec3 pos = gl_GlobalInvocationID;
    // The block size is one of the ASTC formats'; kept in range whatever was pushed.
    uint blockWidth = clamp(pc.blockWidth, 4u, 12u);
    uint blockHeight = clamp(pc.blockHeight, 4u, 12u);
#if defined(ASTC_1D_ARRAY)
    if (pos.x >= uint(imageSize(texels).x) || pos.y != 0u || pos.z >= uint(imageSize(texels).y)) {
        return;
    }
    uvec4 block = imageLoad(blocks, ivec2(pos.x / blockWidth, pos.z));
    uvec4 texel = astcDecodeTexel(block, blockWidth, blockHeight, pos.x % blockWidth, 0u);
    imageStore(texels, ivec2(pos.xz), texel);
#else
    if (any(greaterThanEqual(pos, uvec3(imageSize(texels))))) return;
    uvec4 block = imageLoad(blocks, ivec3(pos.x / blockWidth, pos.y / blockHeight, pos.z));
    uvec4 texel = astcDecodeTexel(block, blockWidth, blockHeight, pos.x % blockWidth,
                                  pos.y % blockHeight);
    imageStore(texels, ivec3(pos), texel);
#endif
}
