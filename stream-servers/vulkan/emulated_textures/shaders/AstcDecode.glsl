// ASTC LDR texel decoding, shared by the ASTC compute shaders. A block is the 128-bit value of
// one texel of the compressed image (x = bits 0-31, ..., w = bits 96-127).
//
// The result matches the host's CPU decoder (LDR profile, 8-bit output): endpoints expand to 16
// bits by replication, interpolated 16-bit values go through half precision (truncated to an
// 11-bit significand) and are then rounded to 8 bits. Void-extent colours take the same path.
// Illegal and reserved encodings give opaque magenta, HDR endpoints of a partition the
// slightly darker magenta of 0xFF00 channels.

const uvec4 kAstcErrorColor = uvec4(255u, 0u, 255u, 255u);

// `count` bits (at most 32) from bit `pos` of the block; bits past the block read as zero.
uint astcBits(uvec4 block, uint pos, uint count) {
    if (count == 0u || pos >= 128u) return 0u;
    uint word = pos >> 5u;
    uint shift = pos & 31u;
    uint value = block[word] >> shift;
    if (shift != 0u && word < 3u) value |= block[word + 1u] << (32u - shift);
    return count >= 32u ? value : (value & ((1u << count) - 1u));
}

// The integer sequence ranges, 0..1 up to 0..255: the number of plain bits per value and
// whether a trit (1) or a quint (2) is added.
const uint kAstcRangeBits[21] = uint[21](1u, 0u, 2u, 0u, 1u, 3u, 1u, 2u, 4u, 2u, 3u, 5u, 3u, 4u,
                                          6u, 4u, 5u, 7u, 5u, 6u, 8u);
const uint kAstcRangeKind[21] = uint[21](0u, 1u, 0u, 2u, 1u, 0u, 2u, 1u, 0u, 2u, 1u, 0u, 2u, 1u,
                                          0u, 2u, 1u, 0u, 2u, 1u, 0u);

uint astcSequenceBits(uint count, uint range) {
    uint bits = count * kAstcRangeBits[range];
    uint kind = kAstcRangeKind[range];
    if (kind == 1u) bits += (8u * count + 4u) / 5u;
    if (kind == 2u) bits += (7u * count + 2u) / 3u;
    return bits;
}

uint astcTrit(uint t, uint index) {
    // The five trits, two bits each.
    uint c;
    uint high;
    if (((t >> 2u) & 7u) == 7u) {
        c = (((t >> 5u) & 7u) << 2u) | (t & 3u);
        high = (2u << 8u) | (2u << 6u);
    } else {
        c = t & 31u;
        if (((t >> 5u) & 3u) == 3u) {
            high = (2u << 8u) | (((t >> 7u) & 1u) << 6u);
        } else {
            high = (((t >> 7u) & 1u) << 8u) | (((t >> 5u) & 3u) << 6u);
        }
    }
    uint low;
    if ((c & 3u) == 3u) {
        uint c3 = (c >> 3u) & 1u;
        low = (2u << 4u) | (((c >> 4u) & 1u) << 2u) | (c3 << 1u) | (((c >> 2u) & 1u) & ~c3);
    } else if (((c >> 2u) & 3u) == 3u) {
        low = (2u << 4u) | (2u << 2u) | (c & 3u);
    } else {
        uint c1 = (c >> 1u) & 1u;
        low = (((c >> 4u) & 1u) << 4u) | (((c >> 2u) & 3u) << 2u) | (c1 << 1u) |
              ((c & 1u) & ~c1);
    }
    return ((high | low) >> (2u * index)) & 3u;
}

uint astcQuint(uint q, uint index) {
    // The three quints, three bits each.
    uint packed;
    if (((q >> 1u) & 3u) == 3u && ((q >> 5u) & 3u) == 0u) {
        uint q0 = q & 1u;
        uint q2 = (q0 << 2u) | ((((q >> 4u) & 1u) & ~q0) << 1u) | (((q >> 3u) & 1u) & ~q0);
        packed = (q2 << 6u) | (4u << 3u) | 4u;
    } else {
        uint c;
        uint q2;
        if (((q >> 1u) & 3u) == 3u) {
            q2 = 4u;
            c = (((q >> 3u) & 3u) << 3u) | ((~(q >> 5u) & 3u) << 1u) | (q & 1u);
        } else {
            q2 = (q >> 5u) & 3u;
            c = q & 31u;
        }
        if ((c & 7u) == 5u) {
            packed = (q2 << 6u) | (4u << 3u) | ((c >> 3u) & 3u);
        } else {
            packed = (q2 << 6u) | (((c >> 3u) & 3u) << 3u) | (c & 7u);
        }
    }
    return (packed >> (3u * index)) & 7u;
}

// Value `index` of a sequence of `count` values of `range` that starts at bit `start`; the
// packed bits of values past the end are absent (zero). Returns the trit or quint in the bits
// above the plain bits.
uint astcSequenceValue(uvec4 block, uint start, uint range, uint count, uint index) {
    if (index >= count) return 0u;
    uint b = kAstcRangeBits[range];
    uint kind = kAstcRangeKind[range];
    if (kind == 0u) return astcBits(block, start + index * b, b);
    if (kind == 1u) {
        uint group = index / 5u;
        uint slot = index - group * 5u;
        uint base = start + group * (5u * b + 8u);
        uint present = min(count - group * 5u, 5u);
        uint t = astcBits(block, base + b, 2u);
        if (present > 1u) t |= astcBits(block, base + 2u * b + 2u, 2u) << 2u;
        if (present > 2u) t |= astcBits(block, base + 3u * b + 4u, 1u) << 4u;
        if (present > 3u) t |= astcBits(block, base + 4u * b + 5u, 2u) << 5u;
        if (present > 4u) t |= astcBits(block, base + 5u * b + 7u, 1u) << 7u;
        // Packed-bit offsets before each value: 0, 2, 4, 5, 7.
        uint m = astcBits(block, base + slot * b + ((0x75420u >> (4u * slot)) & 15u), b);
        return (astcTrit(t, slot) << b) | m;
    }
    uint group = index / 3u;
    uint slot = index - group * 3u;
    uint base = start + group * (3u * b + 7u);
    uint present = min(count - group * 3u, 3u);
    uint q = astcBits(block, base + b, 3u);
    if (present > 1u) q |= astcBits(block, base + 2u * b + 3u, 2u) << 3u;
    if (present > 2u) q |= astcBits(block, base + 3u * b + 5u, 2u) << 5u;
    // Packed-bit offsets before each value: 0, 3, 5.
    uint m = astcBits(block, base + slot * b + ((0x530u >> (4u * slot)) & 15u), b);
    return (astcQuint(q, slot) << b) | m;
}

// Replicates the low `bits` bits of v over `width` bits.
uint astcReplicate(uint v, uint bits, uint width) {
    uint x = v << (width - bits);
    x |= x >> bits;
    x |= x >> min(2u * bits, 31u);
    x |= x >> min(4u * bits, 31u);
    return x & ((1u << width) - 1u);
}

// A colour endpoint value of `range` to 0..255.
uint astcUnquantizeColor(uint v, uint range) {
    uint b = kAstcRangeBits[range];
    uint kind = kAstcRangeKind[range];
    if (kind == 0u) return astcReplicate(v, b, 8u);
    uint a = (v & 1u) != 0u ? 0x1FFu : 0u;
    uint m = (v >> 1u) & ((1u << (b - 1u)) - 1u);
    uint d = v >> b;
    uint bb = 0u;
    uint c = 0u;
    if (kind == 1u) {
        if (b == 1u) { c = 204u; }
        else if (b == 2u) { bb = (m << 8u) | (m << 4u) | (m << 2u) | (m << 1u); c = 93u; }
        else if (b == 3u) { bb = (m << 7u) | (m << 2u) | m; c = 44u; }
        else if (b == 4u) { bb = (m << 6u) | m; c = 22u; }
        else if (b == 5u) { bb = (m << 5u) | (m >> 2u); c = 11u; }
        else { bb = (m << 4u) | (m >> 4u); c = 5u; }
    } else {
        if (b == 1u) { c = 113u; }
        else if (b == 2u) { bb = (m << 8u) | (m << 3u) | (m << 2u); c = 54u; }
        else if (b == 3u) { bb = (m << 7u) | (m << 1u) | (m >> 1u); c = 26u; }
        else if (b == 4u) { bb = (m << 6u) | (m >> 1u); c = 13u; }
        else { bb = (m << 5u) | (m >> 3u); c = 6u; }
    }
    uint t = (d * c + bb) ^ a;
    return (a & 0x80u) | (t >> 2u);
}

// A weight of `range` (0..1 up to 0..31) to 0..64.
uint astcUnquantizeWeight(uint v, uint range) {
    uint b = kAstcRangeBits[range];
    uint kind = kAstcRangeKind[range];
    uint t;
    if (kind == 0u) {
        t = astcReplicate(v, b, 6u);
    } else if (b == 0u) {
        return kind == 1u ? v * 32u : v * 16u;
    } else {
        uint a = (v & 1u) != 0u ? 0x7Fu : 0u;
        uint m = (v >> 1u) & ((1u << (b - 1u)) - 1u);
        uint d = v >> b;
        uint bb = 0u;
        uint c;
        if (kind == 1u) {
            if (b == 1u) { c = 50u; }
            else if (b == 2u) { bb = (m << 6u) | (m << 2u) | m; c = 23u; }
            else { bb = (m << 5u) | m; c = 11u; }
        } else {
            if (b == 1u) { c = 28u; }
            else { bb = (m << 6u) | (m << 1u); c = 13u; }
        }
        t = (a & 0x20u) | (((d * c + bb) ^ a) >> 2u);
    }
    return t > 32u ? t + 1u : t;
}

uint astcHash52(uint p) {
    p ^= p >> 15u;
    p -= p << 17u;
    p += p << 7u;
    p += p << 4u;
    p ^= p >> 5u;
    p += p << 16u;
    p ^= p >> 7u;
    p ^= p >> 3u;
    p ^= p << 6u;
    p ^= p >> 17u;
    return p;
}

uint astcPartition(uint seed, uint x, uint y, uint partitionCount, bool smallBlock) {
    if (smallBlock) {
        x <<= 1u;
        y <<= 1u;
    }
    seed += (partitionCount - 1u) * 1024u;
    uint rnum = astcHash52(seed);
    uint sh1;
    uint sh2;
    if ((seed & 1u) != 0u) {
        sh1 = (seed & 2u) != 0u ? 4u : 5u;
        sh2 = partitionCount == 3u ? 6u : 5u;
    } else {
        sh1 = partitionCount == 3u ? 6u : 5u;
        sh2 = (seed & 2u) != 0u ? 4u : 5u;
    }
    // Eight 4-bit seeds, squared and shifted; the z terms vanish for 2D blocks.
    uvec4 even = (uvec4(rnum) >> uvec4(0u, 8u, 16u, 24u)) & 15u;
    uvec4 odd = (uvec4(rnum) >> uvec4(4u, 12u, 20u, 28u)) & 15u;
    even = (even * even) >> sh1;
    odd = (odd * odd) >> sh2;
    uvec4 sums = (even * x + odd * y + (uvec4(rnum) >> uvec4(14u, 10u, 6u, 2u))) & 63u;
    uint a = sums.x;
    uint b = sums.y;
    uint c = partitionCount < 3u ? 0u : sums.z;
    uint d = partitionCount < 4u ? 0u : sums.w;
    if (a >= b && a >= c && a >= d) return 0u;
    if (b >= c && b >= d) return 1u;
    if (c >= d) return 2u;
    return 3u;
}

// 16-bit UNORM to 8 bits the way the CPU decoder converts: to half precision by truncation,
// then scaled to 255 and rounded to nearest even (the product is exact in single precision).
uint astcUnorm16ToUnorm8(uint v) {
    uint h;
    if (v == 0xFFFFu) {
        h = 0x3C00u;
    } else if (v < 4u) {
        h = v << 8u;
    } else {
        uint lz = 15u - uint(findMSB(v));
        uint p = ((v << (lz + 1u)) & 0xFFFFu) >> 6u;
        h = p | ((14u - lz) << 10u);
    }
    float f = unpackHalf2x16(h).x;
    return uint(roundEven(clamp(f, 0.0, 1.0) * 255.0));
}

void astcBitTransferSigned(inout int a, inout int b) {
    b = (b >> 1) | (a & 0x80);
    a = (a >> 1) & 0x3F;
    if ((a & 0x20) != 0) a -= 0x40;
}

ivec4 astcBlueContract(ivec4 c) { return ivec4((c.r + c.b) >> 1, (c.g + c.b) >> 1, c.b, c.a); }

// The endpoints (0..255) of an LDR colour endpoint mode from its unquantised values; false for
// the HDR modes.
bool astcEndpoints(uint mode, int v[8], out ivec4 e0, out ivec4 e1) {
    e0 = ivec4(0);
    e1 = ivec4(0);
    switch (mode) {
        case 0u:
            e0 = ivec4(v[0], v[0], v[0], 255);
            e1 = ivec4(v[1], v[1], v[1], 255);
            return true;
        case 1u: {
            int l0 = (v[0] >> 2) | (v[1] & 0xC0);
            int l1 = min(l0 + (v[1] & 0x3F), 255);
            e0 = ivec4(l0, l0, l0, 255);
            e1 = ivec4(l1, l1, l1, 255);
            return true;
        }
        case 4u:
            e0 = ivec4(v[0], v[0], v[0], v[2]);
            e1 = ivec4(v[1], v[1], v[1], v[3]);
            return true;
        case 5u:
            astcBitTransferSigned(v[1], v[0]);
            astcBitTransferSigned(v[3], v[2]);
            e0 = ivec4(v[0], v[0], v[0], v[2]);
            e1 = clamp(ivec4(v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]), 0, 255);
            return true;
        case 6u:
            e0 = ivec4((v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 255);
            e1 = ivec4(v[0], v[1], v[2], 255);
            return true;
        case 8u:
        case 12u: {
            ivec4 a = ivec4(v[0], v[2], v[4], mode == 12u ? v[6] : 255);
            ivec4 b = ivec4(v[1], v[3], v[5], mode == 12u ? v[7] : 255);
            if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
                e0 = a;
                e1 = b;
            } else {
                e0 = astcBlueContract(b);
                e1 = astcBlueContract(a);
            }
            return true;
        }
        case 9u:
        case 13u: {
            astcBitTransferSigned(v[1], v[0]);
            astcBitTransferSigned(v[3], v[2]);
            astcBitTransferSigned(v[5], v[4]);
            if (mode == 13u) astcBitTransferSigned(v[7], v[6]);
            ivec4 base = ivec4(v[0], v[2], v[4], mode == 13u ? v[6] : 255);
            ivec4 offset = ivec4(v[1], v[3], v[5], mode == 13u ? v[7] : 0);
            if (v[1] + v[3] + v[5] >= 0) {
                e0 = base;
                e1 = base + offset;
            } else {
                e0 = astcBlueContract(base + offset);
                e1 = astcBlueContract(base);
            }
            e0 = clamp(e0, 0, 255);
            e1 = clamp(e1, 0, 255);
            return true;
        }
        case 10u:
            e0 = ivec4((v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]);
            e1 = ivec4(v[0], v[1], v[2], v[5]);
            return true;
        default:
            return false;
    }
}

// Weight grid size, planes and weight range of a block mode; false for reserved modes.
bool astcBlockMode(uint mode, out uint gridW, out uint gridH, out bool dualPlane,
                   out uint weightRange) {
    gridW = 0u;
    gridH = 0u;
    dualPlane = false;
    weightRange = 0u;
    uint r;
    bool high = (mode & 0x200u) != 0u;
    dualPlane = (mode & 0x400u) != 0u;
    uint a = (mode >> 5u) & 3u;
    if ((mode & 3u) != 0u) {
        r = ((mode >> 4u) & 1u) | ((mode & 3u) << 1u);
        uint b = (mode >> 7u) & 3u;
        switch ((mode >> 2u) & 3u) {
            case 0u: gridW = b + 4u; gridH = a + 2u; break;
            case 1u: gridW = b + 8u; gridH = a + 2u; break;
            case 2u: gridW = a + 2u; gridH = b + 8u; break;
            default:
                if ((mode & 0x100u) != 0u) {
                    gridW = (b & 1u) + 2u;
                    gridH = a + 2u;
                } else {
                    gridW = a + 2u;
                    gridH = (b & 1u) + 6u;
                }
                break;
        }
    } else {
        r = ((mode >> 4u) & 1u) | (((mode >> 2u) & 3u) << 1u);
        switch ((mode >> 7u) & 3u) {
            case 0u: gridW = 12u; gridH = a + 2u; break;
            case 1u: gridW = a + 2u; gridH = 12u; break;
            case 2u:
                gridW = a + 6u;
                gridH = ((mode >> 9u) & 3u) + 6u;
                high = false;
                dualPlane = false;
                break;
            default:
                if (a == 0u) {
                    gridW = 6u;
                    gridH = 10u;
                } else if (a == 1u) {
                    gridW = 10u;
                    gridH = 6u;
                } else {
                    return false;
                }
                break;
        }
    }
    if (r < 2u) return false;
    weightRange = (r - 2u) + (high ? 6u : 0u);
    return true;
}

// The RGBA8 texel (s, t) of a blockWidth x blockHeight block.
uvec4 astcDecodeTexel(uvec4 block, uint blockWidth, uint blockHeight, uint s, uint t) {
    uint mode = block.x & 0x7FFu;
    if ((mode & 0x1FFu) == 0x1FCu) {
        // Void extent: one colour; the extent coordinates are checked, not used.
        if (((block.x >> 10u) & 3u) != 3u || (mode & 0x200u) != 0u) return kAstcErrorColor;
        uint sLow = astcBits(block, 12u, 13u);
        uint sHigh = astcBits(block, 25u, 13u);
        uint tLow = astcBits(block, 38u, 13u);
        uint tHigh = astcBits(block, 51u, 13u);
        bool allOnes = sLow == 0x1FFFu && sHigh == 0x1FFFu && tLow == 0x1FFFu && tHigh == 0x1FFFu;
        if (!allOnes && (sLow >= sHigh || tLow >= tHigh)) return kAstcErrorColor;
        return uvec4(astcUnorm16ToUnorm8(block.z & 0xFFFFu), astcUnorm16ToUnorm8(block.z >> 16u),
                     astcUnorm16ToUnorm8(block.w & 0xFFFFu), astcUnorm16ToUnorm8(block.w >> 16u));
    }

    uint gridW;
    uint gridH;
    bool dualPlane;
    uint weightRange;
    if (!astcBlockMode(mode, gridW, gridH, dualPlane, weightRange)) return kAstcErrorColor;
    uint partitionCount = ((block.x >> 11u) & 3u) + 1u;
    uint planes = dualPlane ? 2u : 1u;
    uint weightCount = gridW * gridH * planes;
    if (weightCount > 64u || gridW > blockWidth || gridH > blockHeight ||
        (dualPlane && partitionCount == 4u)) {
        return kAstcErrorColor;
    }
    uint weightBits = astcSequenceBits(weightCount, weightRange);
    if (weightBits < 24u || weightBits > 96u) return kAstcErrorColor;

    // Colour endpoint modes of the partitions.
    uint modes[4] = uint[4](0u, 0u, 0u, 0u);
    uint colorStart;
    uint extraBits = 0u;
    uint partitionSeed = 0u;
    if (partitionCount == 1u) {
        modes[0] = astcBits(block, 13u, 4u);
        colorStart = 17u;
    } else {
        partitionSeed = astcBits(block, 13u, 10u);
        colorStart = 29u;
        uint selector = astcBits(block, 23u, 2u);
        if (selector == 0u) {
            uint m = astcBits(block, 25u, 4u);
            for (uint i = 0u; i < 4u; ++i) modes[i] = m;
        } else {
            extraBits = 3u * partitionCount - 4u;
            uint bits = astcBits(block, 23u, 6u) |
                        (astcBits(block, 128u - weightBits - extraBits, extraBits) << 6u);
            for (uint i = 0u; i < partitionCount; ++i) {
                uint classOffset = (bits >> (2u + i)) & 1u;
                uint low = (bits >> (2u + partitionCount + 2u * i)) & 3u;
                modes[i] = ((selector - 1u + classOffset) << 2u) | low;
            }
        }
    }
    uint colorValueCount = 0u;
    for (uint i = 0u; i < partitionCount; ++i) colorValueCount += ((modes[i] >> 2u) + 1u) * 2u;
    if (colorValueCount > 18u) return kAstcErrorColor;
    uint belowWeights = weightBits + extraBits + (dualPlane ? 2u : 0u);
    if (colorStart + belowWeights > 128u) return kAstcErrorColor;
    uint colorBits = 128u - belowWeights - colorStart;
    int colorRange = -1;
    for (int r = 20; r >= 0; --r) {
        if (astcSequenceBits(colorValueCount, uint(r)) <= colorBits) {
            colorRange = r;
            break;
        }
    }
    if (colorRange < 4) return kAstcErrorColor;
    uint planeTwoChannel = dualPlane ? astcBits(block, 128u - weightBits - extraBits - 2u, 2u) : 4u;

    // The texel's partition and its endpoints.
    uint texelPartition = 0u;
    if (partitionCount > 1u) {
        texelPartition = astcPartition(partitionSeed, s, t, partitionCount,
                                  blockWidth * blockHeight < 31u);
    }
    uint firstValue = 0u;
    for (uint i = 0u; i < texelPartition; ++i) firstValue += ((modes[i] >> 2u) + 1u) * 2u;
    uint partitionMode = modes[texelPartition];
    uint valueCount = ((partitionMode >> 2u) + 1u) * 2u;
    int v[8] = int[8](0, 0, 0, 0, 0, 0, 0, 0);
    for (uint i = 0u; i < valueCount; ++i) {
        uint q = astcSequenceValue(block, colorStart, uint(colorRange), colorValueCount,
                                   firstValue + i);
        v[i] = int(astcUnquantizeColor(q, uint(colorRange)));
    }
    ivec4 e0;
    ivec4 e1;
    // 16-bit endpoints; HDR endpoints take 0xFF00 magenta, as the CPU decoder has it.
    uvec4 low16 = uvec4(0xFF00u, 0u, 0xFF00u, 0xFF00u);
    uvec4 high16 = low16;
    if (astcEndpoints(partitionMode, v, e0, e1)) {
        low16 = uvec4(e0) * 257u;
        high16 = uvec4(e1) * 257u;
    }

    // The texel's weights, infilled from the grid; the weights sit bit-reversed at the top.
    uvec4 reversed = uvec4(bitfieldReverse(block.w), bitfieldReverse(block.z),
                           bitfieldReverse(block.y), bitfieldReverse(block.x));
    uint ds = (1024u + blockWidth / 2u) / (blockWidth - 1u);
    uint dt = (1024u + blockHeight / 2u) / (blockHeight - 1u);
    uint gs = (ds * s * (gridW - 1u) + 32u) >> 6u;
    uint gt = (dt * t * (gridH - 1u) + 32u) >> 6u;
    uint js = gs >> 4u;
    uint fs = gs & 15u;
    uint jt = gt >> 4u;
    uint ft = gt & 15u;
    uint w11 = (fs * ft + 8u) >> 4u;
    uint w10 = ft - w11;
    uint w01 = fs - w11;
    uint w00 = 16u - fs - ft + w11;
    uint cell = js + jt * gridW;
    // One loop over the four grid corners of each plane keeps the compiled decoder small.
    uint weights[2] = uint[2](8u, 8u);
    uvec4 cornerWeights = uvec4(w00, w01, w10, w11);
    for (uint k = 0u; k < 4u * planes; ++k) {
        uint plane = k & 1u & (planes - 1u);
        uint corner = planes == 2u ? k >> 1u : k;
        uint index = (cell + (corner & 1u) + (corner >> 1u) * gridW) * planes + plane;
        uint q = astcSequenceValue(reversed, 0u, weightRange, weightCount, index);
        weights[plane] += astcUnquantizeWeight(q, weightRange) * cornerWeights[corner];
    }
    weights[0] >>= 4u;
    weights[1] >>= 4u;

    uvec4 color;
    for (uint c = 0u; c < 4u; ++c) {
        uint w = c == planeTwoChannel ? weights[1] : weights[0];
        color[c] = astcUnorm16ToUnorm8((low16[c] * (64u - w) + high16[c] * w + 32u) >> 6u);
    }
    return color;
}
