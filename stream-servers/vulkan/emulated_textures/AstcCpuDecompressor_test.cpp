/*
 * Checks the CPU decompressor from outside: exact texels for constant blocks, refusal of wrong
 * lengths and block sizes, agreement with a plain library decode, concurrent callers and the
 * lifetime of the worker threads. Most tests share the process-wide instance, so contexts cached
 * by one test are reused by later ones. The thread test makes an instance of its own and compares
 * the process's thread names before, during and after its life. Tests that need compressed input
 * skip when the encoder returns no data.
 */
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AstcTestEncoder.h"

namespace zandle_vk {
namespace {

// A 2D LDR void-extent block (one constant colour, extents all ones) with 16-bit UNORM
// channels 0xFFFF, 0x0000, 0x8080, 0x4040: every texel decodes to (255, 0, 128, 64).
const uint8_t kConstantBlock[16] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80, 0x40, 0x40};

// Repeats the constant block, so the decoded image is one colour whatever block size it is read
// with.
std::vector<uint8_t> constantImage(size_t blocks) {
    std::vector<uint8_t> data(blocks * sizeof(kConstantBlock));
    for (size_t i = 0; i < blocks; ++i) {
        std::memcpy(data.data() + i * sizeof(kConstantBlock), kConstantBlock,
                    sizeof(kConstantBlock));
    }
    return data;
}

TEST(AstcCpuDecompressor, ConstantBlocksWithPartialEdges) {
    auto& decompressor = AstcCpuDecompressor::get();
    struct Case {
        uint32_t width, height, blockWidth, blockHeight;
        // The block counts are rounded up by hand: 13 x 13 in 12 x 12 blocks needs 2 x 2 = 4, and
        // 1 x 1 in 8 x 8 still needs 1.
        size_t blocks;
    } cases[] = {{6, 5, 4, 4, 4}, {13, 13, 12, 12, 4}, {1, 1, 8, 8, 1}, {10, 6, 10, 5, 2}};
    for (const auto& c : cases) {
        const auto data = constantImage(c.blocks);
        // Four guard bytes follow the image. With partial edge blocks they show whether the
        // decoder writes texels that lie past the last one.
        std::vector<uint8_t> out(c.width * c.height * 4 + 4, 0xEE);
        ASSERT_EQ(decompressor.decompress(c.width, c.height, c.blockWidth, c.blockHeight,
                                          data.data(), data.size(), out.data()),
                  ASTCENC_SUCCESS);
        for (uint32_t i = 0; i < c.width * c.height; ++i) {
            ASSERT_EQ(out[i * 4], 255);
            ASSERT_EQ(out[i * 4 + 1], 0);
            ASSERT_EQ(out[i * 4 + 2], 128);
            ASSERT_EQ(out[i * 4 + 3], 64);
        }
        for (size_t i = c.width * c.height * 4; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
    }
}

// The library only ever sees data of exactly the image's blocks.
TEST(AstcCpuDecompressor, DataLengthMustMatchTheBlocks) {
    auto& decompressor = AstcCpuDecompressor::get();
    // A 6 x 5 image in 4 x 4 blocks needs 4 blocks, or 64 bytes. The fifth block keeps the length
    // of 65 within real memory.
    const auto data = constantImage(5);
    std::vector<uint8_t> out(6 * 5 * 4, 0xEE);
    for (uint64_t length : {uint64_t{63}, uint64_t{65}, uint64_t{0}, uint64_t{1} << 40}) {
        EXPECT_EQ(decompressor.decompress(6, 5, 4, 4, data.data(), length, out.data()),
                  ASTCENC_ERR_BAD_PARAM)
            << length;
    }
    // ceil(0x10000 / 4)^2 x 16 bytes would be 2^32 in 32-bit arithmetic.
    EXPECT_EQ(decompressor.decompress(0x10000, 0x10000, 4, 4, data.data(), 0, out.data()),
              ASTCENC_ERR_BAD_PARAM);
    // Every refused call must leave the output untouched.
    EXPECT_EQ(out, std::vector<uint8_t>(6 * 5 * 4, 0xEE));
    // A zero width gives zero blocks, so null pointers are accepted with a length of 0.
    EXPECT_EQ(decompressor.decompress(0, 7, 4, 4, nullptr, 0, nullptr), ASTCENC_SUCCESS);
}

TEST(AstcCpuDecompressor, RefusedBlockSizeIsReportedEachTime) {
    auto& decompressor = AstcCpuDecompressor::get();
    const auto data = constantImage(4);
    std::vector<uint8_t> out(8 * 8 * 4);
    // ASTC has no 7 x 7 footprint. The second attempt finds the cache entry left by the first and
    // must still get the error, not a null context.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int32_t status =
            decompressor.decompress(8, 8, 7, 7, data.data(), data.size(), out.data());
        EXPECT_EQ(status, ASTCENC_ERR_BAD_BLOCK_SIZE);
        EXPECT_STREQ(decompressor.getStatusString(status), "ASTCENC_ERR_BAD_BLOCK_SIZE");
    }
}

TEST(AstcCpuDecompressor, StatusStrings) {
    auto& decompressor = AstcCpuDecompressor::get();
    EXPECT_STREQ(decompressor.getStatusString(ASTCENC_SUCCESS), "ASTCENC_SUCCESS");
    EXPECT_STREQ(decompressor.getStatusString(ASTCENC_ERR_BAD_PARAM), "ASTCENC_ERR_BAD_PARAM");
    // The library has no string for these values, so the fallback text is returned.
    EXPECT_STREQ(decompressor.getStatusString(12345), "ASTCENC_UNKNOWN_STATUS");
    EXPECT_STREQ(decompressor.getStatusString(-1), "ASTCENC_UNKNOWN_STATUS");
}

// A synthetic image compressed with the library, decoded by the decompressor (on the calling
// thread when small, on its two workers when large) and by a single-threaded library context:
// the bytes agree.
std::vector<uint8_t> referenceDecode(const std::vector<uint8_t>& data, uint32_t width,
                                     uint32_t height, uint32_t blockWidth, uint32_t blockHeight) {
    astcenc_config config;
    EXPECT_EQ(astcenc_config_init(ASTCENC_PRF_LDR, blockWidth, blockHeight, 1, 0,
                                  ASTCENC_FLG_DECOMPRESS_ONLY, &config),
              ASTCENC_SUCCESS);
    astcenc_context* context = nullptr;
    // One thread and a fresh context per call, so no reset is needed and nothing is shared with
    // the decompressor under test.
    EXPECT_EQ(astcenc_context_alloc(&config, 1, &context), ASTCENC_SUCCESS);
    std::vector<uint8_t> out(width * height * 4);
    void* slices[1] = {out.data()};
    astcenc_image image = {width, height, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swizzle = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    EXPECT_EQ(astcenc_decompress_image(context, data.data(), data.size(), &image, &swizzle, 0),
              ASTCENC_SUCCESS);
    astcenc_context_free(context);
    return out;
}

std::vector<uint8_t> syntheticImage(uint32_t width, uint32_t height) {
    std::vector<uint8_t> rgba(width * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(y * width + x) * 4];
            // The narrowing casts wrap modulo 256: red restarts every 64 columns, and alpha wraps
            // once x + y exceeds 255. The jumps give the encoder sharp edges as well as ramps.
            p[0] = uint8_t(x * 4);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t((x * y) ^ 0x5A);
            p[3] = uint8_t(255 - x - y);
        }
    }
    return rgba;
}

TEST(AstcCpuDecompressor, MatchesSingleThreadedLibraryDecode) {
    const struct {
        uint32_t width, height, block;
    } cases[] = {
        {64, 48, 4}, {64, 48, 6}, {64, 48, 8},  // small: the calling thread
        {88, 92, 4},                            // 22 x 23 blocks, the largest small one
        {92, 92, 4},                            // 23 x 23 blocks: the workers
        {160, 128, 4}, {200, 96, 5},
    };
    // Ties the table to the threshold: 506 blocks stay below 512 and 529 do not. If the threshold
    // moves, the build stops until the cases again cover both paths.
    static_assert(22 * 23 < AstcCpuDecompressorImpl::kSmallImageBlocks &&
                  23 * 23 >= AstcCpuDecompressorImpl::kSmallImageBlocks);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " in " << c.block);
        const auto rgba = syntheticImage(c.width, c.height);
        const auto data = nimbrel::test::astcCompress(rgba, c.width, c.height, c.block, c.block);
        if (data.empty()) GTEST_SKIP() << "this astc-encoder build cannot compress";
        std::vector<uint8_t> out(c.width * c.height * 4);
        ASSERT_EQ(AstcCpuDecompressor::get().decompress(c.width, c.height, c.block, c.block,
                                                        data.data(), data.size(), out.data()),
                  ASTCENC_SUCCESS);
        EXPECT_EQ(out, referenceDecode(data, c.width, c.height, c.block, c.block));
    }
}

// Decodes from several threads at once, large ones on the workers and small ones on their
// callers, are serialised and each gets its own image right.
TEST(AstcCpuDecompressor, ConcurrentCallers) {
    // 24 x 24 is 576 blocks, above the small-image threshold, so the even threads use the workers.
    constexpr uint32_t kWidth = 120, kHeight = 96;  // 24 x 24 blocks of 5 x 4
    const auto rgba = syntheticImage(kWidth, kHeight);
    const auto data = nimbrel::test::astcCompress(rgba, kWidth, kHeight, 5, 4);
    if (data.empty()) GTEST_SKIP() << "this astc-encoder build cannot compress";
    const auto expected = referenceDecode(data, kWidth, kHeight, 5, 4);
    const auto constant = constantImage(4);
    // Two threads decode the large image and two the four-block one, in contexts of different
    // block sizes, 20 times each.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Worker threads of the test only count failures; the assertion runs on the main
            // thread after the joins.
            for (int i = 0; i < 20; ++i) {
                if (t % 2 == 0) {
                    std::vector<uint8_t> out(kWidth * kHeight * 4);
                    if (AstcCpuDecompressor::get().decompress(kWidth, kHeight, 5, 4, data.data(),
                                                              data.size(), out.data()) != 0 ||
                        out != expected) {
                        ++failures;
                    }
                } else {
                    std::vector<uint8_t> out(8 * 8 * 4);
                    if (AstcCpuDecompressor::get().decompress(8, 8, 4, 4, constant.data(),
                                                              constant.size(), out.data()) != 0 ||
                        out[0] != 255 || out[8 * 8 * 4 - 1] != 64) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Names are kept with their multiplicity, because several decompressors in one process give their
// threads the same names. Linux lists one directory per thread here, with the name in its comm
// file.
std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

// Every decompressor runs exactly two decoding threads, which end with it.
TEST(AstcCpuDecompressor, TwoWorkerThreads) {
    // The shared instance may already run its own two workers, so the counts are compared with
    // this snapshot and not with fixed numbers.
    const auto before = threadNames();
    {
        AstcCpuDecompressorImpl decompressor;
        const auto during = threadNames();
        // The constructor names each thread before it returns, so the names are visible at once.
        EXPECT_EQ(during.count("astc-decode-0"), before.count("astc-decode-0") + 1);
        EXPECT_EQ(during.count("astc-decode-1"), before.count("astc-decode-1") + 1);
        EXPECT_EQ(during.size(), before.size() + 2);
        const auto data = constantImage(4);
        std::vector<uint8_t> out(8 * 8 * 4);
        EXPECT_EQ(decompressor.decompress(8, 8, 4, 4, data.data(), data.size(), out.data()), 0);
    }
    // The destructor has joined both workers by the end of the scope.
    EXPECT_EQ(threadNames(), before);
}

}  // namespace
}  // namespace zandle_vk
