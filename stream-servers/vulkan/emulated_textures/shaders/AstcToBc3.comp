#version 450
#extension GL_GOOGLE_include_directive : require
#if !defined(ASTC_BC3_WORKGROUP_REDUCTION)
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_clustered : require
#endif
// Transcodes ASTC LDR blocks to BC3. A workgroup covers an 8x8 texel tile of layer or slice z as
// 2x2 BC3 blocks; the 16 invocations of a BC3 block (one cluster of a subgroup of at least 16)
// each decode one texel and build the block together: RGB565 endpoints from a diagonal of the
// colours' bounding box, alpha endpoints from the alpha range, indices from the projection on
// each line.
// Compiled once per image type: ASTC_1D_ARRAY, ASTC_2D_ARRAY or ASTC_3D.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Block {
    uint blockWidth;
    uint blockHeight;
} pc;

#if defined(ASTC_1D_ARRAY)
layout(set = 0, binding = 0, rgba32ui) readonly uniform uimage1DArray blocks;
layout(set = 0, binding = 1, rgba32ui) writeonly uniform uimage1DArray bc3Blocks;
#elif defined(ASTC_2D_ARRAY)
layout(set = 0, binding = 0, rgba32ui) readonly uniform uimage2DArray blocks;
layout(set = 0, binding = 1, rgba32ui) writeonly uniform uimage2DArray bc3Blocks;
#elif defined(ASTC_3D)
layout(set = 0, binding = 0, rgba32ui) readonly uniform uimage3D blocks;
layout(set = 0, binding = 1, rgba32ui) writeonly uniform uimage3D bc3Blocks;
#else
#error "define ASTC_1D_ARRAY, ASTC_2D_ARRAY or ASTC_3D"
#endif

#include "AstcDecode.glsl"

#if defined(ASTC_BC3_WORKGROUP_REDUCTION)
// The same reductions over groups of 16 invocations through shared memory, for devices without
// clustered subgroup operations (the transcoder's tests run it that way).
shared uvec4 clusterValues[64];

uvec4 clusterReduce(uvec4 value, uint op) {
    uint lane = gl_LocalInvocationID.x;
    barrier();
    clusterValues[lane] = value;
    barrier();
    uint first = lane & ~15u;
    uvec4 result = clusterValues[first];
    for (uint i = 1u; i < 16u; ++i) {
        uvec4 v = clusterValues[first + i];
        result = op == 0u ? max(result, v)
                          : (op == 1u ? min(result, v) : (op == 2u ? (result | v) : result + v));
    }
    return result;
}
#define CLUSTER_MAX(v) clusterReduce(uvec4(v, 0u), 0u).xyz
#define CLUSTER_MIN(v) clusterReduce(uvec4(v, 0u), 1u).xyz
#define CLUSTER_MAX1(v) clusterReduce(uvec4(v), 0u).x
#define CLUSTER_MIN1(v) clusterReduce(uvec4(v), 1u).x
#define CLUSTER_OR1(v) clusterReduce(uvec4(v), 2u).x
#define CLUSTER_ADD2(v) clusterReduce(uvec4(v, 0u, 0u), 3u).xy
#else
#define CLUSTER_MAX(v) subgroupClusteredMax(v, 16u)
#define CLUSTER_MIN(v) subgroupClusteredMin(v, 16u)
#define CLUSTER_MAX1(v) subgroupClusteredMax(v, 16u)
#define CLUSTER_MIN1(v) subgroupClusteredMin(v, 16u)
#define CLUSTER_OR1(v) subgroupClusteredOr(v, 16u)
#define CLUSTER_ADD2(v) subgroupClusteredAdd(v, 16u)
#endif

uint rgb565(uvec3 c) {
    return (((c.r * 31u + 127u) / 255u) << 11u) | (((c.g * 63u + 127u) / 255u) << 5u) |
           ((c.b * 31u + 127u) / 255u);
}

uvec3 rgb565ToRgb8(uint c) {
    uvec3 v = uvec3((c >> 11u) & 31u, (c >> 5u) & 63u, c & 31u);
    return uvec3((v.r << 3u) | (v.r >> 2u), (v.g << 2u) | (v.g >> 4u), (v.b << 3u) | (v.b >> 2u));
}

void main() {
    uint lane = gl_LocalInvocationID.x;
    uint bc3Index = lane >> 4u;
    uint texelIndex = lane & 15u;
    uvec2 bc3Pos = gl_WorkGroupID.xy * 2u + uvec2(bc3Index & 1u, bc3Index >> 1u);
    uvec2 pos = bc3Pos * 4u + uvec2(texelIndex & 3u, texelIndex >> 2u);
    uint z = gl_WorkGroupID.z;
    uint blockWidth = clamp(pc.blockWidth, 4u, 12u);
    uint blockHeight = clamp(pc.blockHeight, 4u, 12u);

    // Every invocation takes part in the cluster operations; only in-image blocks are written.
#if defined(ASTC_1D_ARRAY)
    ivec2 size = imageSize(bc3Blocks);
    bool inside = bc3Pos.x < uint(size.x) && bc3Pos.y == 0u && z < uint(size.y);
    pos.y = 0u;
    uvec4 block = inside ? imageLoad(blocks, ivec2(pos.x / blockWidth, z)) : uvec4(0u);
#else
    uvec3 size = uvec3(imageSize(bc3Blocks));
    bool inside = all(lessThan(uvec3(bc3Pos, z), size));
    uvec4 block = inside ? imageLoad(blocks, ivec3(pos.x / blockWidth, pos.y / blockHeight, z))
                         : uvec4(0u);
#endif
    uvec4 texel = astcDecodeTexel(block, blockWidth, blockHeight, pos.x % blockWidth,
                                  pos.y % blockHeight);

    // Colour endpoints: two opposite corners of the colours' bounding box, on the diagonal whose
    // red and green run with blue as the colours do (the sign of their covariance with blue).
    uvec3 high = CLUSTER_MAX(texel.rgb);
    uvec3 low = CLUSTER_MIN(texel.rgb);
    ivec3 centred = ivec3(texel.rgb) * 2 - ivec3(high + low);
    ivec2 covariance = ivec2(CLUSTER_ADD2(uvec2(centred.rg * centred.b)));
    if (covariance.x < 0) {
        uint r = high.r;
        high.r = low.r;
        low.r = r;
    }
    if (covariance.y < 0) {
        uint g = high.g;
        high.g = low.g;
        low.g = g;
    }
    // The larger endpoint first keeps the block in its four-colour form; equal endpoints take
    // index 0 everywhere.
    uint c0 = rgb565(high);
    uint c1 = rgb565(low);
    if (c0 < c1) {
        uint c = c0;
        c0 = c1;
        c1 = c;
    }
    uint colorIndex = 0u;
    if (c0 != c1) {
        vec3 a = vec3(rgb565ToRgb8(c0));
        vec3 b = vec3(rgb565ToRgb8(c1));
        vec3 d = a - b;
        float along = clamp(dot(vec3(texel.rgb) - b, d) / dot(d, d), 0.0, 1.0);
        const uint kColorOrder[4] = uint[4](1u, 3u, 2u, 0u);
        colorIndex = kColorOrder[uint(along * 3.0 + 0.5)];
    }
    uint colorBits = CLUSTER_OR1(colorIndex << (2u * texelIndex));

    // Alpha endpoints: max and min, eight-value form; equal endpoints take index 0.
    uint a0 = CLUSTER_MAX1(texel.a);
    uint a1 = CLUSTER_MIN1(texel.a);
    uint alphaIndex = 0u;
    if (a0 != a1) {
        uint step = uint(float(texel.a - a1) * 7.0 / float(a0 - a1) + 0.5);
        alphaIndex = step == 7u ? 0u : (step == 0u ? 1u : 8u - step);
    }
    uint shift = 3u * texelIndex;
    uint alphaLow = CLUSTER_OR1(shift < 32u ? alphaIndex << shift : 0u);
    uint alphaHigh = CLUSTER_OR1(shift + 3u > 32u ? (shift >= 32u ? alphaIndex << (shift - 32u)
                                                                   : alphaIndex >> (32u - shift))
                                                   : 0u);

    // Every invocation of the cluster holds the block: alpha (8 bytes) then colour (8 bytes);
    // the first one writes it.
    uvec4 outBlock = uvec4(a0 | (a1 << 8u) | (alphaLow << 16u),
                            (alphaLow >> 16u) | (alphaHigh << 16u), c0 | (c1 << 16u), colorBits);
    if (texelIndex != 0u || !inside) return;
#if defined(ASTC_1D_ARRAY)
    imageStore(bc3Blocks, ivec2(bc3Pos.x, z), outBlock);
#else
    imageStore(bc3Blocks, ivec3(bc3Pos, z), outBlock);
#endif
}
