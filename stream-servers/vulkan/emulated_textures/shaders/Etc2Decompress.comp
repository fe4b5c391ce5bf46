#version 450
// Decodes ETC2 and EAC blocks into an output image. One invocation decodes the block at
// (x, y, z) of the compressed image, one block per texel, and writes its 4 x 4 texels at
// (4x .. 4x+3, 4y .. 4y+3, z) of the output view; texels past the view's edge are skipped.
//
// Family, chosen by one define:
//   FAMILY_ETC2_RGB8   ETC2 RGB8 and RGB8A1: rgba16ui blocks, rgba8ui texels; punch-through
//                      alpha when the pushed format is one of the RGB8A1 formats
//   FAMILY_ETC2_RGBA8  EAC alpha block then ETC2 colour block: rgba32ui blocks, rgba8ui texels
//   FAMILY_EAC_R11     rg32ui blocks, r16 texels (r16_snorm with SIGNED)
//   FAMILY_EAC_RG11    red block then green block: rgba32ui blocks, rg16 (rg16_snorm with SIGNED)
// Image type, by IMAGE_1D, IMAGE_2D or IMAGE_3D: 1D-array, 2D-array or 3D images; z is the
// array element of the bound view or the depth slice.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(push_constant) uniform PushConstants {
    uint compressedFormat;
} pushed;

#if defined(IMAGE_1D)
#define U_IMAGE uimage1DArray
#define F_IMAGE image1DArray
#define COORD(x, y, z) ivec2(x, z)
#define BLOCK_ROWS 1
#elif defined(IMAGE_3D)
#define U_IMAGE uimage3D
#define F_IMAGE image3D
#define COORD(x, y, z) ivec3(x, y, z)
#define BLOCK_ROWS 4
#elif defined(IMAGE_2D)
#define U_IMAGE uimage2DArray
#define F_IMAGE image2DArray
#define COORD(x, y, z) ivec3(x, y, z)
#define BLOCK_ROWS 4
#else
#error "one of IMAGE_1D, IMAGE_2D, IMAGE_3D"
#endif

#if defined(FAMILY_ETC2_RGB8)
layout(set = 0, binding = 0, rgba16ui) readonly uniform U_IMAGE blocks;
layout(set = 0, binding = 1, rgba8ui) writeonly uniform U_IMAGE texels;
#elif defined(FAMILY_ETC2_RGBA8)
layout(set = 0, binding = 0, rgba32ui) readonly uniform U_IMAGE blocks;
layout(set = 0, binding = 1, rgba8ui) writeonly uniform U_IMAGE texels;
#elif defined(FAMILY_EAC_R11)
layout(set = 0, binding = 0, rg32ui) readonly uniform U_IMAGE blocks;
#if SIGNED
layout(set = 0, binding = 1, r16_snorm) writeonly uniform F_IMAGE texels;
#else
layout(set = 0, binding = 1, r16) writeonly uniform F_IMAGE texels;
#endif
#elif defined(FAMILY_EAC_RG11)
layout(set = 0, binding = 0, rgba32ui) readonly uniform U_IMAGE blocks;
#if SIGNED
layout(set = 0, binding = 1, rg16_snorm) writeonly uniform F_IMAGE texels;
#else
layout(set = 0, binding = 1, rg16) writeonly uniform F_IMAGE texels;
#endif
#else
#error "no family chosen"
#endif

#ifndef SIGNED
#define SIGNED 0
#endif

// ETC2 colour blocks -------------------------------------------------------------------------

// Intensity modifier pairs of the individual and differential modes.
const int kModifiers[16] = int[](2, 8, 5, 17, 9, 29, 13, 42, 18, 60, 24, 80, 33, 106, 47, 183);
// Distances of the T and H modes.
const int kDistances[8] = int[](3, 6, 11, 16, 23, 32, 41, 64);

int extend4(uint v) { return int(v * 17u); }
int extend5(uint v) { return int((v << 3) | (v >> 2)); }
int extend6(uint v) { return int((v << 2) | (v >> 4)); }
int extend7(uint v) { return int((v << 1) | (v >> 6)); }
int signed3(uint v) { return v >= 4u ? int(v) - 8 : int(v); }

// The 2-bit index of pixel k = x * 4 + y: most significant bit at k + 16, least at k.
uint pixelIndex(uint low, int k) {
    return (((low >> uint(k + 16)) & 1u) << 1) | ((low >> uint(k)) & 1u);
}

// paint[index] by selection, which compiles to far less than an indexed local array.
ivec3 paintColour(ivec3 paint[4], uint index) {
    return index < 2u ? (index == 0u ? paint[0] : paint[1]) : (index == 2u ? paint[2] : paint[3]);
}

uvec4 opaqueTexel(ivec3 c) { return uvec4(uvec3(clamp(c, ivec3(0), ivec3(255))), 255u); }

// The 16 texels of an 8-byte colour block, row-major; `high` and `low` are its two big-endian
// words. Transparent punch-through texels are (0, 0, 0, 0).
void decodeEtc2(uint high, uint low, bool punchThrough, out uvec4 outTexels[16]) {
    const bool diffBit = (high & 2u) != 0u;
    // With punch-through alpha the differential bit is the opaque bit and there is no
    // individual mode.
    const bool opaque = !punchThrough || diffBit;
    // 0: individual or differential halves, 1: T, 2: H, 3: planar.
    int mode = 0;
    ivec3 base1;
    ivec3 base2;
    if (!punchThrough && !diffBit) {
        base1 = ivec3(extend4((high >> 28) & 15u), extend4((high >> 20) & 15u),
                      extend4((high >> 12) & 15u));
        base2 = ivec3(extend4((high >> 24) & 15u), extend4((high >> 16) & 15u),
                      extend4((high >> 8) & 15u));
    } else {
        const ivec3 c = ivec3((high >> 27) & 31u, (high >> 19) & 31u, (high >> 11) & 31u);
        const ivec3 c2 = c + ivec3(signed3((high >> 24) & 7u), signed3((high >> 16) & 7u),
                                   signed3((high >> 8) & 7u));
        if (c2.r < 0 || c2.r > 31) {
            mode = 1;
        } else if (c2.g < 0 || c2.g > 31) {
            mode = 2;
        } else if (c2.b < 0 || c2.b > 31) {
            mode = 3;
        } else {
            base1 = ivec3(extend5(uint(c.r)), extend5(uint(c.g)), extend5(uint(c.b)));
            base2 = ivec3(extend5(uint(c2.r)), extend5(uint(c2.g)), extend5(uint(c2.b)));
        }
    }

    if (mode == 0) {
        const bool flip = (high & 1u) != 0u;
        const int table1 = int((high >> 5) & 7u);
        const int table2 = int((high >> 2) & 7u);
        const ivec2 pair1 = ivec2(kModifiers[table1 * 2], kModifiers[table1 * 2 + 1]);
        const ivec2 pair2 = ivec2(kModifiers[table2 * 2], kModifiers[table2 * 2 + 1]);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const bool second = flip ? y >= 2 : x >= 2;
                const ivec2 pair = second ? pair2 : pair1;
                const uint index = pixelIndex(low, x * 4 + y);
                if (!opaque && index == 2u) {
                    outTexels[y * 4 + x] = uvec4(0u);
                    continue;
                }
                int modifier = (index & 1u) != 0u ? pair.y : pair.x;
                if ((index & 2u) != 0u) modifier = -modifier;
                if (!opaque && index == 0u) modifier = 0;
                outTexels[y * 4 + x] = opaqueTexel((second ? base2 : base1) + ivec3(modifier));
            }
        }
        return;
    }

    if (mode == 3) {
        const ivec3 o = ivec3(extend6((high >> 25) & 63u),
                              extend7((((high >> 24) & 1u) << 6) | ((high >> 17) & 63u)),
                              extend6((((high >> 16) & 1u) << 5) | (((high >> 11) & 3u) << 3) |
                                      ((high >> 7) & 7u)));
        const ivec3 h = ivec3(extend6((((high >> 2) & 31u) << 1) | (high & 1u)),
                              extend7((low >> 25) & 127u), extend6((low >> 19) & 63u));
        const ivec3 v = ivec3(extend6((low >> 13) & 63u), extend7((low >> 6) & 127u),
                              extend6(low & 63u));
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                outTexels[y * 4 + x] = opaqueTexel((x * (h - o) + y * (v - o) + 4 * o + 2) >> 2);
            }
        }
        return;
    }

    ivec3 paint[4];
    if (mode == 1) {
        const ivec3 c1 = ivec3(extend4((((high >> 27) & 3u) << 2) | ((high >> 24) & 3u)),
                               extend4((high >> 20) & 15u), extend4((high >> 16) & 15u));
        const ivec3 c2 = ivec3(extend4((high >> 12) & 15u), extend4((high >> 8) & 15u),
                               extend4((high >> 4) & 15u));
        const int d = kDistances[(((high >> 2) & 3u) << 1) | (high & 1u)];
        paint[0] = c1;
        paint[1] = c2 + ivec3(d);
        paint[2] = c2;
        paint[3] = c2 - ivec3(d);
    } else {
        const ivec3 c1 = ivec3(extend4((high >> 27) & 15u),
                               extend4((((high >> 24) & 7u) << 1) | ((high >> 20) & 1u)),
                               extend4((((high >> 19) & 1u) << 3) | ((high >> 15) & 7u)));
        const ivec3 c2 = ivec3(extend4((high >> 11) & 15u), extend4((high >> 7) & 15u),
                               extend4((high >> 3) & 15u));
        const int first = (c1.r << 16) | (c1.g << 8) | c1.b;
        const int second = (c2.r << 16) | (c2.g << 8) | c2.b;
        const uint index = (((high >> 2) & 1u) << 2) | ((high & 1u) << 1) |
                           (first >= second ? 1u : 0u);
        const int d = kDistances[index];
        paint[0] = c1 + ivec3(d);
        paint[1] = c1 - ivec3(d);
        paint[2] = c2 + ivec3(d);
        paint[3] = c2 - ivec3(d);
    }
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const uint index = pixelIndex(low, x * 4 + y);
            outTexels[y * 4 + x] =
                (!opaque && index == 2u) ? uvec4(0u) : opaqueTexel(paintColour(paint, index));
        }
    }
}

// EAC blocks ---------------------------------------------------------------------------------

// EAC modifier tables: the magnitudes of the four negative modifiers of each table, four bits
// each from the lowest; the positive modifier of index 4 + i is magnitude i minus one.
const uint kEacMagnitudes[16] = uint[](
    0xF963u, 0xDA73u, 0xD852u, 0xD642u, 0xC863u, 0xB973u, 0xB874u, 0xB853u,
    0xA862u, 0xA852u, 0xA842u, 0xA752u, 0xA743u, 0xA321u, 0x9864u, 0x9753u);

// The EAC block held in two little-endian words (its bytes in memory order).
struct EacBlock {
    int base;        // first byte, unsigned
    int multiplier;
    uint magnitudes;
    uint indicesHigh;  // index bits 47..24
    uint indicesLow;   // index bits 23..0
};

EacBlock eacBlock(uint w0, uint w1) {
    EacBlock b;
    b.base = int(w0 & 255u);
    b.multiplier = int((w0 >> 12) & 15u);
    b.magnitudes = kEacMagnitudes[(w0 >> 8) & 15u];
    b.indicesHigh = (((w0 >> 16) & 255u) << 16) | ((w0 >> 24) << 8) | (w1 & 255u);
    b.indicesLow = (((w1 >> 8) & 255u) << 16) | (((w1 >> 16) & 255u) << 8) | (w1 >> 24);
    return b;
}

// The modifier of value k; value k is the texel x = k / 4, y = k % 4.
int eacModifier(EacBlock b, int k) {
    const uint bits = k < 8 ? b.indicesHigh >> uint(21 - 3 * k)
                            : b.indicesLow >> uint(21 - 3 * (k - 8));
    const int magnitude = int((b.magnitudes >> (4u * (bits & 3u))) & 15u);
    return (bits & 4u) != 0u ? magnitude - 1 : -magnitude;
}

// The 8-bit alpha form.
uint eacAlpha(EacBlock b, int k) {
    return uint(clamp(b.base + eacModifier(b, k) * b.multiplier, 0, 255));
}

// The 11-bit form as a normalised value: unsigned 0 .. 2047 over 2047, signed -1023 .. 1023
// over 1023.
float eac11(EacBlock b, int k, bool isSigned) {
    const int m = eacModifier(b, k);
    int base = b.base;
    if (isSigned) base = max(base >= 128 ? base - 256 : base, -127);
    int v = (base + m * b.multiplier) * 8;
    if (b.multiplier == 0) v += m;
    if (isSigned) return float(clamp(v, -1023, 1023)) / 1023.0;
    return float(clamp(v, -4, 2043) + 4) / 2047.0;
}

// --------------------------------------------------------------------------------------------

uint swap16(uint v) { return ((v & 255u) << 8) | ((v >> 8) & 255u); }
uint bigEndianWord(uint v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

bool inside(ivec2 p, ivec2 size) { return all(lessThan(p, size)); }
bool inside(ivec3 p, ivec3 size) { return all(lessThan(p, size)); }

void main() {
    const ivec3 id = ivec3(gl_GlobalInvocationID);
    if (BLOCK_ROWS == 1 && id.y != 0) return;
    if (!inside(COORD(id.x, id.y, id.z), imageSize(blocks))) return;
    const uvec4 block = imageLoad(blocks, COORD(id.x, id.y, id.z));
#if defined(FAMILY_EAC_R11) || defined(FAMILY_EAC_RG11)
    const bool isSigned = SIGNED != 0;
    const EacBlock red = eacBlock(block.x, block.y);
#if defined(FAMILY_EAC_RG11)
    const EacBlock green = eacBlock(block.z, block.w);
#endif
#else
    uvec4 decoded[16];
#if defined(FAMILY_ETC2_RGB8)
    // VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK and VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK.
    const bool punchThrough = pushed.compressedFormat == 149u || pushed.compressedFormat == 150u;
    decodeEtc2((swap16(block.x) << 16) | swap16(block.y), (swap16(block.z) << 16) | swap16(block.w),
               punchThrough, decoded);
#else
    decodeEtc2(bigEndianWord(block.z), bigEndianWord(block.w), false, decoded);
    const EacBlock alpha = eacBlock(block.x, block.y);
#endif
#endif
    for (int y = 0; y < BLOCK_ROWS; ++y) {
        for (int x = 0; x < 4; ++x) {
            const ivec3 p = ivec3(id.x * 4 + x, id.y * 4 + y, id.z);
            if (!inside(COORD(p.x, p.y, p.z), imageSize(texels))) continue;
            const int k = x * 4 + y;
#if defined(FAMILY_EAC_R11)
            imageStore(texels, COORD(p.x, p.y, p.z), vec4(eac11(red, k, isSigned), 0.0, 0.0, 1.0));
#elif defined(FAMILY_EAC_RG11)
            imageStore(texels, COORD(p.x, p.y, p.z),
                       vec4(eac11(red, k, isSigned), eac11(green, k, isSigned), 0.0, 1.0));
#elif defined(FAMILY_ETC2_RGB8)
            imageStore(texels, COORD(p.x, p.y, p.z), decoded[y * 4 + x]);
#else
            imageStore(texels, COORD(p.x, p.y, p.z), uvec4(decoded[y * 4 + x].rgb, eacAlpha(alpha, k)));
#endif
        }
    }
}
