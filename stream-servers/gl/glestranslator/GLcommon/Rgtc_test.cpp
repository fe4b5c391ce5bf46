// Golden blocks for the RGTC decoder; the expected palette entries are worked out by hand from
// the BC4 interpolation rules (single precision, + 0.5, truncated toward zero).
#include "stream-servers/gl/glestranslator/GLcommon/Rgtc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Sixteen 3-bit indices, texel i (row-major) having index i % 8, packed little-endian.
#define RGTC_INDICES 0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA

struct Case {
    const char* what;
    int code;
    uint8_t block[8];
    int entries[8];  // palette entry of each index
};

const Case kCases[] = {
    {"unsigned, eight values", 0, {200, 10, RGTC_INDICES}, {200, 10, 173, 146, 119, 91, 64, 37}},
    {"unsigned, six values", 0, {10, 200, RGTC_INDICES}, {10, 200, 48, 86, 124, 162, 0, 255}},
    {"unsigned, equal endpoints", 0, {100, 100, RGTC_INDICES},
     {100, 100, 100, 100, 100, 100, 0, 255}},
    {"signed, six values", 1, {0xF6, 20, RGTC_INDICES}, {-10, 20, -3, 2, 8, 14, -127, 127}},
    {"signed, eight values", 1, {20, 0xF6, RGTC_INDICES}, {20, -10, 16, 11, 7, 3, 0, -5}},
    {"signed, endpoint -128 kept", 1, {0x80, 127, RGTC_INDICES},
     {-128, 127, -76, -25, 25, 76, -127, 127}},
};

TEST(RgtcDecode, GoldenBlocks) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        uint8_t out[16];
        EXPECT_EQ(decodeRgtcImage(c.block, c.code, out, 4, 4, 4), 0);
        for (int i = 0; i < 16; ++i) {
            const int value = c.code == 1 ? int(int8_t(out[i])) : int(out[i]);
            EXPECT_EQ(value, c.entries[i % 8]) << "texel " << i;
        }
    }
}

TEST(RgtcDecode, TwoChannelBlocksInterleave) {
    // Signed red-green: the eight-value block is red, the six-value block green.
    std::vector<uint8_t> blocks(kCases[4].block, kCases[4].block + 8);
    blocks.insert(blocks.end(), kCases[3].block, kCases[3].block + 8);
    int8_t out[32];
    decodeRgtcImage(blocks.data(), 3, reinterpret_cast<uint8_t*>(out), 4, 4, 8);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(out[i * 2], kCases[4].entries[i % 8]) << i;
        EXPECT_EQ(out[i * 2 + 1], kCases[3].entries[i % 8]) << i;
    }
}

// Blocks whose indices are all 0 decode to their first endpoint everywhere.
std::vector<uint8_t> flatBlock(uint8_t value) { return {value, 0, 0, 0, 0, 0, 0, 0}; }

TEST(RgtcDecode, PartialEdgeBlocksAreDropped) {
    // 5 x 3 red-green: two 16-byte blocks, rows of 5 x 2 bytes padded to a stride of 12.
    std::vector<uint8_t> blocks;
    for (uint8_t v : {10, 20, 30, 40}) {
        const auto block = flatBlock(v);
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    const auto sizes = rgtcImageSizes(2, 5, 3, 16384);
    ASSERT_TRUE(sizes);
    ASSERT_EQ(sizes->encodedBytes, blocks.size());
    EXPECT_EQ(sizes->stride, 12u);
    std::vector<uint8_t> out(sizes->decodedBytes, 0xEE);
    decodeRgtcImage(blocks.data(), 2, out.data(), 5, 3, sizes->stride);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(out[y * 12 + x * 2], x < 4 ? 10 : 30);
            EXPECT_EQ(out[y * 12 + x * 2 + 1], x < 4 ? 20 : 40);
        }
        EXPECT_EQ(out[y * 12 + 10], 0xEE);
        EXPECT_EQ(out[y * 12 + 11], 0xEE);
    }

    // 2 x 2 red: two rows of two bytes; the other twelve texels of the block are dropped.
    uint8_t red[8];
    std::fill(red, red + 8, 0xEE);
    decodeRgtcImage(kCases[0].block, 0, red, 2, 2, 4);
    const uint8_t expected[8] = {200, 10, 0xEE, 0xEE, 119, 91, 0xEE, 0xEE};
    EXPECT_EQ(std::vector<uint8_t>(red, red + 8), std::vector<uint8_t>(expected, expected + 8));
}

TEST(RgtcSizes, EncodedSizesAndLimits) {
    EXPECT_EQ(rgtcEncodedDataSize(0, 5, 3), 16u);
    EXPECT_EQ(rgtcEncodedDataSize(2, 5, 3), 32u);
    EXPECT_EQ(rgtcEncodedDataSize(4, 5, 3), 0u);
    EXPECT_EQ(rgtcPixelSize(3), 2);
    EXPECT_EQ(rgtcPixelSize(-1), 0);
    EXPECT_FALSE(rgtcImageSizes(0, 4, 20000, 16384));
    EXPECT_FALSE(rgtcImageSizes(4, 4, 4, 16384));
}

}  // namespace
