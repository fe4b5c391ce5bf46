/*
 * Checks GPU decoding of ETC2 and EAC blocks against the CPU decoder, then the life cycle of the
 * manager that makes the pipelines. For the first, a seeded generator builds compressed blocks,
 * the same bytes go through the compute pipeline and through decodeEtc2Image, and the two results
 * are compared byte for byte. For the second, tests replace entries of the Vulkan dispatch table
 * with hooks that count, inspect or fail calls, and hand the altered table to a manager. The tests
 * need a Vulkan device and are skipped without one.
 */
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"
#include "tests/support/GpuDecodeRun.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::test::LavapipeDevice;
using nimbrel::test::DecodeJob;
using nimbrel::test::GpuDecodeRun;
using nimbrel::test::VulkanDispatchOverrides;
using zandle_vk::GpuDecompressionPipeline;
using zandle_vk::GpuDecompressionPipelineManager;
using zandle_vk::VulkanDispatch;

// The manager copies these limits at construction, so a test can present subgroup sizes that
// differ from the real device's. Fields not set here stay zero and pNext stays null.
VkPhysicalDeviceSubgroupSizeControlProperties subgroupSizes(uint32_t min, uint32_t max) {
    VkPhysicalDeviceSubgroupSizeControlProperties p{};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES;
    p.minSubgroupSize = min;
    p.maxSubgroupSize = max;
    return p;
}

// Lets a test tell one log line from two, which a plain find cannot. The search resumes one
// character after each hit, so overlapping matches count too: "aa" occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Decoding against the CPU decoder ------------------------------------------------------------

struct FormatCase {
    // Becomes part of the generated test name, so it may hold only letters, digits and underscores
    // and must be unique in the table.
    const char* name;
    VkFormat format;
    EtcDecoderFormat code;
    // An unsigned integer format whose texel is exactly as wide as one compressed block, so one
    // texel carries one block: R16G16B16A16_UINT or R32G32_UINT for 8 bytes, R32G32B32A32_UINT for
    // 16.
    VkFormat mipFormat;
    VkFormat outputFormat;
    // The format the shader writes through. The RGBA8 outputs, sRGB ones included, are viewed as
    // R8G8B8A8_UINT, so the decoded bytes are stored without any colour conversion and UNORM and
    // SRGB cases can share one expectation.
    VkFormat viewFormat;
    uint32_t blockBytes;
    uint32_t texelBytes;
};

// blockBytes must match the width of mipFormat, and texelBytes the width of outputFormat: EAC R11
// turns 8-byte blocks into 2-byte texels, RG11 turns 16-byte blocks into 4-byte ones.
const FormatCase kFormats[] = {
    {"Etc2Rgb8Unorm", VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, EtcRGB8, VK_FORMAT_R16G16B16A16_UINT,
     VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UINT, 8, 4},
    {"Etc2Rgb8Srgb", VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, EtcRGB8, VK_FORMAT_R16G16B16A16_UINT,
     VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UINT, 8, 4},
    {"Etc2Rgb8A1Unorm", VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK, EtcRGB8A1,
     VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UINT, 8, 4},
    {"Etc2Rgb8A1Srgb", VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK, EtcRGB8A1, VK_FORMAT_R16G16B16A16_UINT,
     VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UINT, 8, 4},
    {"Etc2Rgba8Unorm", VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, EtcRGBA8, VK_FORMAT_R32G32B32A32_UINT,
     VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UINT, 16, 4},
    {"Etc2Rgba8Srgb", VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK, EtcRGBA8, VK_FORMAT_R32G32B32A32_UINT,
     VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UINT, 16, 4},
    {"EacR11Unorm", VK_FORMAT_EAC_R11_UNORM_BLOCK, EtcR11, VK_FORMAT_R32G32_UINT,
     VK_FORMAT_R16_UNORM, VK_FORMAT_R16_UNORM, 8, 2},
    {"EacR11Snorm", VK_FORMAT_EAC_R11_SNORM_BLOCK, EtcSignedR11, VK_FORMAT_R32G32_UINT,
     VK_FORMAT_R16_SNORM, VK_FORMAT_R16_SNORM, 8, 2},
    {"EacRg11Unorm", VK_FORMAT_EAC_R11G11_UNORM_BLOCK, EtcRG11, VK_FORMAT_R32G32B32A32_UINT,
     VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_UNORM, 16, 4},
    {"EacRg11Snorm", VK_FORMAT_EAC_R11G11_SNORM_BLOCK, EtcSignedRG11, VK_FORMAT_R32G32B32A32_UINT,
     VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_SNORM, 16, 4},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormatCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const FormatCase& f, std::ostream* os) { *os << f.name; }

// The ways an ETC2 colour block can be coded. T, H and Planar have no mode bits of their own: they
// are signalled by a differential colour sum that leaves the range 0 to 31 in red, green or blue,
// tested in that order.
enum class Mode { Individual, Differential, T, H, Planar };

// An 8-byte colour block of the given mode (as an opaque ETC2 decoder reads it) with random
// tables, flip bit and pixel indices; with punch-through alpha the differential bit is the opaque
// bit and picks transparent texels where the index is 2.
void colourBlock(Mode mode, bool diffBit, std::mt19937& rng, uint8_t* out) {
    // The first four bytes of the block as one big-endian word: the base colours in the upper 24
    // bits, then the two table numbers, the differential bit (bit 1) and the flip bit (bit 0). The
    // other word holds the pixel indices.
    uint32_t high = static_cast<uint32_t>(rng());
    const uint32_t low = static_cast<uint32_t>(rng());
    // Replaces one bit field and leaves the random rest alone. The value must fit the mask, or it
    // would spill into the neighbouring field.
    auto field = [&high](int shift, uint32_t bits, uint32_t value) {
        high = (high & ~(bits << shift)) | (value << shift);
    };
    // Each colour is a 5-bit base and a signed 3-bit delta, where 7 means -1. Differential keeps
    // all sums in range: 16 + 1 = 17, 16 - 1 = 15, 16 + 0 = 16. T makes red 31 + 1 = 32. H needs a
    // valid red first (3 + 0) and then green 31 + 2 = 33. Planar needs red 3 and green 0 + 3 = 3
    // valid before blue reaches 30 + 3 = 33.
    switch (mode) {
        case Mode::Individual:
            break;
        case Mode::Differential:
            field(27, 31, 16), field(24, 7, 1), field(19, 31, 16), field(16, 7, 7);
            field(11, 31, 16), field(8, 7, 0);
            break;
        case Mode::T:  // red overflows
            field(27, 31, 31), field(24, 7, 1);
            break;
        case Mode::H:  // green overflows
            field(27, 31, 3), field(24, 7, 0), field(19, 31, 31), field(16, 7, 2);
            break;
        case Mode::Planar:  // blue overflows
            field(27, 31, 3), field(24, 7, 0), field(19, 31, 0), field(16, 7, 3);
            field(11, 31, 30), field(8, 7, 3);
            break;
    }
    // With the bit clear, an opaque decoder reads the block as individual whatever the sums above
    // are; the punch-through format goes by the sums in either case. That is why callers ask for
    // both settings of every mode.
    field(1, 1, diffBit ? 1 : 0);
    for (int i = 0; i < 4; ++i) {
        // Stores both words most significant byte first, as the format lays them out, independent
        // of the host's byte order: bits 31 to 24 of the high word land in byte 0.
        out[i] = static_cast<uint8_t>(high >> (24 - 8 * i));
        out[4 + i] = static_cast<uint8_t>(low >> (24 - 8 * i));
    }
}

// An 8-byte EAC block: the base values at the edges of both readings (unsigned 0 and 255, signed
// -128 which reads as -127, -127, 127), every table, multipliers 0 (its own rule) to 15.
void eacBlock(size_t n, std::mt19937& rng, uint8_t* out) {
    // Byte 0 of an EAC block is the base value, byte 1 the multiplier in its upper half and the
    // table number in its lower half, and the last six bytes are the pixel indices.
    static const uint8_t kBases[] = {0x00, 0xFF, 0x80, 0x81, 0x7F, 0x40};
    static const uint8_t kMultipliers[] = {0, 15, 1, 7};
    // The first 24 blocks walk through the chosen bases, later ones take random bases. Block 13
    // gets base 0xFF (13 % 6 = 1), multiplier 15 (13 % 4 = 1) and table 13, so its second byte is
    // 0xFD.
    out[0] = n < 24 ? kBases[n % 6] : static_cast<uint8_t>(rng());
    out[1] = static_cast<uint8_t>((kMultipliers[n % 4] << 4) | (n % 16));
    for (int i = 2; i < 8; ++i) out[i] = static_cast<uint8_t>(rng());
}

// Blocks for the whole job: the first ten colour blocks cover each mode with both
// settings of the differential bit, the rest random.
std::vector<uint8_t> makeBlocks(const FormatCase& f, const DecodeJob& job, uint32_t seed) {
    // The generator is local and seeded by the caller, so a failing case sees the same blocks
    // again on the next run.
    std::mt19937 rng(seed);
    const size_t count = job.blockBytesTotal() / f.blockBytes;
    std::vector<uint8_t> blocks(job.blockBytesTotal());
    const Mode modes[] = {Mode::Individual, Mode::Differential, Mode::T, Mode::H, Mode::Planar};
    for (size_t n = 0; n < count; ++n) {
        uint8_t* b = blocks.data() + n * f.blockBytes;
        // Blocks 0 to 9 take each mode twice in a row, with the differential bit clear and then
        // set: block 4 is T with it clear, block 5 is T with it set. From block 10 on both are
        // drawn at random.
        const Mode mode = n < 10 ? modes[n / 2] : modes[rng() % 5];
        const bool diffBit = n < 10 ? (n % 2) == 1 : (rng() & 1) != 0;
        switch (f.code) {
            case EtcRGB8:
            case EtcRGB8A1:
                colourBlock(mode, diffBit, rng, b);
                break;
            case EtcRGBA8:
                // An RGBA8 block holds the alpha half first and the colour half in bytes 8 to 15.
                eacBlock(n, rng, b);
                colourBlock(mode, diffBit, rng, b + 8);
                break;
            case EtcR11:
            case EtcSignedR11:
                eacBlock(n, rng, b);
                break;
            case EtcRG11:
            case EtcSignedRG11:
                eacBlock(n, rng, b);
                // The offset keeps the green half from repeating the red half's settings, so
                // swapped channels would show. For n = 0 red has base 0x00 with multiplier 0 and
                // table 0, green has base 0xFF with multiplier 7 and table 7.
                eacBlock(n + 7, rng, b + 8);
                break;
        }
    }
    return blocks;
}

// The CPU decoder's texels in the output image's form: RGBA8 bytes (alpha 255 without an alpha
// channel), or 16-bit normalised values rounded to nearest.
std::vector<uint8_t> expectedTexels(const FormatCase& f, const DecodeJob& job,
                                    const std::vector<uint8_t>& blocks) {
    // Counted in blocks and rounded up for partial ones, unlike w and h, which are texels. A 30x22
    // slice has 8x6 blocks, which is 768 bytes at 16 bytes per block.
    const VkExtent3D b = job.blockExtent();
    const uint32_t w = job.extent.width;
    const uint32_t h = job.extent.height;
    const size_t sliceBlocks = size_t{b.width} * b.height * f.blockBytes;
    // Depth slices and array layers are treated alike: both lie one after another in the block
    // data and in the result. No image case has more than one of each.
    const size_t slices = size_t{job.extent.depth} * job.layers;
    const int pixelBytes = etcPixelSize(f.code);
    const bool isSigned = f.code == EtcSignedR11 || f.code == EtcSignedRG11;
    std::vector<uint8_t> out;
    // Holds a single slice and is overwritten by the next one.
    std::vector<uint8_t> decoded(size_t{w} * h * pixelBytes);
    for (size_t s = 0; s < slices; ++s) {
        // The decoder gets the texel size of the image, not the padded block size, so texels
        // beyond the edge of a partial block are left out of the expectation.
        decodeEtc2Image(blocks.data() + s * sliceBlocks, f.code, decoded.data(), w, h,
                        size_t{w} * pixelBytes);
        for (size_t p = 0; p < size_t{w} * h; ++p) {
            const uint8_t* in = decoded.data() + p * pixelBytes;
            if (f.code == EtcRGB8) {
                out.insert(out.end(), {in[0], in[1], in[2], 255});
            } else if (f.code == EtcRGB8A1 || f.code == EtcRGBA8) {
                out.insert(out.end(), in, in + 4);
            } else {
                // For the EAC formats the decoder gives one 4-byte float per channel, so the pixel
                // size tells the channel count: 4 bytes for R11, 8 for RG11.
                for (int c = 0; c < pixelBytes / 4; ++c) {
                    float v;
                    std::memcpy(&v, in + 4 * c, sizeof(v));
                    // The outer cast wraps negative values into 16 bits: -1.0 becomes -32767,
                    // stored as 0x8001 and appended as the bytes 01 80. For an unsigned channel
                    // 1.0 becomes 65535, the bytes FF FF.
                    const auto q = static_cast<uint16_t>(
                        isSigned ? static_cast<int16_t>(std::lround(v * 32767.0f))
                                 : static_cast<uint16_t>(std::lround(v * 65535.0f)));
                    out.insert(out.end(), {static_cast<uint8_t>(q), static_cast<uint8_t>(q >> 8)});
                }
            }
        }
    }
    return out;
}

// The extent is in texels. Its depth counts the slices of a 3D image, while layers counts the
// elements of a 1D or 2D array.
struct ImageCase {
    const char* name;
    VkImageType type;
    VkExtent3D extent;
    uint32_t layers;
};

// Sizes that end in partial blocks; two layers of the array types.
const ImageCase kImages[] = {
    {"1D", VK_IMAGE_TYPE_1D, {30, 1, 1}, 2},
    {"2D", VK_IMAGE_TYPE_2D, {30, 22, 1}, 2},
    {"3D", VK_IMAGE_TYPE_3D, {14, 9, 3}, 1},
};

void PrintTo(const ImageCase& image, std::ostream* os) { *os << image.name; }

// All cases share one manager, so a pipeline first made for one format is used again for others of
// its family. This is what puts the choice by push constant to the test.
class Etc2GpuDecode : public ::testing::TestWithParam<std::tuple<FormatCase, ImageCase>> {
protected:
    static void SetUpTestSuite() {
        // The device may be null, in which case no manager is made and each test skips itself.
        device = LavapipeDevice::get();
        if (device) {
            manager = new GpuDecompressionPipelineManager(&device->deviceTable, device->device, false,
                                                          subgroupSizes(8, 8));
        }
    }
    static void TearDownTestSuite() {
        // clear() has to come before delete: the manager's destructor alone warns and leaves the
        // layouts behind.
        if (manager) manager->clear();
        delete manager;
        manager = nullptr;
    }
    static LavapipeDevice* device;
    static GpuDecompressionPipelineManager* manager;
};
LavapipeDevice* Etc2GpuDecode::device = nullptr;
GpuDecompressionPipelineManager* Etc2GpuDecode::manager = nullptr;

// Known blocks of every mode decode on the GPU texel for texel as the CPU decoder does, in each
// format and image type; the push constant alone picks punch-through alpha.
TEST_P(Etc2GpuDecode, MatchesCpuDecoder) {
    if (!device) GTEST_SKIP() << "no Vulkan device";
    const FormatCase& f = std::get<0>(GetParam());
    const ImageCase& image = std::get<1>(GetParam());
    DecodeJob job;
    job.compressedFormat = f.format;
    job.mipFormat = f.mipFormat;
    job.outputFormat = f.outputFormat;
    job.viewFormat = f.viewFormat;
    job.blockBytes = f.blockBytes;
    job.texelBytes = f.texelBytes;
    job.imageType = image.type;
    job.extent = image.extent;
    job.layers = image.layers;

    GpuDecompressionPipeline* pipeline = manager->get(f.format, image.type);
    ASSERT_NE(pipeline, nullptr);
    GpuDecodeRun run(device, pipeline, job);
    ASSERT_TRUE(run.ok());
    // The seed depends only on the format: ETC2 RGB8 UNORM, format 147, uses 154. Blocks are
    // uploaded to the GPU and later decoded on the CPU from this same vector.
    const std::vector<uint8_t> blocks = makeBlocks(f, job, 7u + f.format);
    ASSERT_TRUE(run.upload(blocks));
    ASSERT_TRUE(run.decode());
    std::vector<uint8_t> texels;
    ASSERT_TRUE(run.readBack(&texels));
    const std::vector<uint8_t> expected = expectedTexels(f, job, blocks);
    // The loop below indexes both buffers with the same offset, so a size difference has to end
    // the test here.
    ASSERT_EQ(texels.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < texels.size(); i += f.texelBytes) {
        // The counter goes up for every differing texel, but only the first four are reported, so
        // a broken shader does not flood the log. In a 30x22 image, texel index 700 is reported as
        // 10,1 of slice 1.
        if (std::memcmp(&texels[i], &expected[i], f.texelBytes) != 0 && ++mismatches <= 4) {
            const size_t texel = i / f.texelBytes;
            ADD_FAILURE() << "texel " << texel % job.extent.width << ","
                          << texel / job.extent.width % job.extent.height << " of slice "
                          << texel / (size_t{job.extent.width} * job.extent.height)
                          << " differs from the CPU decoder";
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, Etc2GpuDecode,
    ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kImages)),
    [](const ::testing::TestParamInfo<std::tuple<FormatCase, ImageCase>>& info) {
        // Gives names such as Etc2Rgb8Unorm_2D, so that a single format and image type can be
        // picked with a test filter.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The manager ----------------------------------------------------------------------------------

class DecompressionManager : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests below use device and
    // overrides unchecked. The overrides are made anew for each test, so no hook carries over to
    // the next.
    void SetUp() override {
        device = LavapipeDevice::get();
        if (!device) GTEST_SKIP() << "no Vulkan device";
        overrides = std::make_unique<VulkanDispatchOverrides>(device->deviceTable);
    }
    LavapipeDevice* device = nullptr;
    std::unique_ptr<VulkanDispatchOverrides> overrides;
};

// A family shares one pipeline per image type whatever its format; layouts are made once: one
// descriptor set layout for ETC2 and ASTC together, a 4-byte push range for ETC2, 8 for ASTC.
TEST_F(DecompressionManager, PipelinesAndLayoutsAreShared) {
    int setLayouts = 0;
    std::vector<uint32_t> pushRanges;
    // Hooks check or count a call and then pass it to the real function through underlying(), so
    // the manager still receives valid handles. They capture locals by reference; these are
    // declared before the manager and therefore outlive it.
    overrides->override<&VulkanDispatch::vkCreateDescriptorSetLayout>(
        [&](VkDevice d, const VkDescriptorSetLayoutCreateInfo* info,
            const VkAllocationCallbacks* a, VkDescriptorSetLayout* out) {
            ++setLayouts;
            EXPECT_EQ(info->bindingCount, 2u);
            for (uint32_t i = 0; i < info->bindingCount; ++i) {
                EXPECT_EQ(info->pBindings[i].binding, i);
                EXPECT_EQ(info->pBindings[i].descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
                EXPECT_EQ(info->pBindings[i].stageFlags, VkShaderStageFlags{VK_SHADER_STAGE_COMPUTE_BIT});
            }
            return overrides->underlying().vkCreateDescriptorSetLayout(d, info, a, out);
        });
    overrides->override<&VulkanDispatch::vkCreatePipelineLayout>(
        [&](VkDevice d, const VkPipelineLayoutCreateInfo* info, const VkAllocationCallbacks* a,
            VkPipelineLayout* out) {
            EXPECT_EQ(info->setLayoutCount, 1u);
            EXPECT_EQ(info->pushConstantRangeCount, 1u);
            // Packs offset and size into one number, so a range that does not start at 0 is caught
            // as well: offset 16 with size 4 would give 16004 instead of 4.
            pushRanges.push_back(info->pPushConstantRanges[0].offset * 1000 +
                                 info->pPushConstantRanges[0].size);
            return overrides->underlying().vkCreatePipelineLayout(d, info, a, out);
        });
    GpuDecompressionPipelineManager manager(overrides->table(), device->device, false,
                                            subgroupSizes(8, 8));

    GpuDecompressionPipeline* rgb = manager.get(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_IMAGE_TYPE_2D);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(manager.get(VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK, VK_IMAGE_TYPE_2D), rgb);
    // The pipeline keeps the format it was first made for, even after serving another. A caller
    // cannot learn the format of its own image from here.
    EXPECT_EQ(rgb->compressedFormat(), VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK);
    GpuDecompressionPipeline* rgb3d = manager.get(VK_FORMAT_ETC2_R8G8B8_SRGB_BLOCK, VK_IMAGE_TYPE_3D);
    ASSERT_NE(rgb3d, nullptr);
    EXPECT_NE(rgb3d, rgb);
    GpuDecompressionPipeline* r11 = manager.get(VK_FORMAT_EAC_R11_UNORM_BLOCK, VK_IMAGE_TYPE_2D);
    ASSERT_NE(r11, nullptr);
    EXPECT_NE(r11, rgb);
    // Signed and unsigned EAC do not share a pipeline, although all ETC2 and EAC pipelines share
    // both layouts.
    EXPECT_NE(manager.get(VK_FORMAT_EAC_R11_SNORM_BLOCK, VK_IMAGE_TYPE_2D), r11);
    EXPECT_EQ(r11->pipelineLayout(), rgb->pipelineLayout());
    EXPECT_EQ(r11->descriptorSetLayout(), rgb->descriptorSetLayout());
    // Whether or not an ASTC shader serves it, the ASTC get makes its own layout beside the
    // shared set layout.
    manager.get(VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_IMAGE_TYPE_2D);
    // A second ASTC format must not add another layout; the list below would then have a third
    // entry.
    manager.get(VK_FORMAT_ASTC_4x4_SRGB_BLOCK, VK_IMAGE_TYPE_2D);

    EXPECT_EQ(setLayouts, 1);
    // Also fixes the order: the ETC2 layout comes from the first get, the ASTC layout only once an
    // ASTC format is asked for.
    EXPECT_EQ(pushRanges, (std::vector<uint32_t>{4, 8}));
    manager.clear();
}

// Formats and image types without a shader give no pipeline and a line naming both.
TEST_F(DecompressionManager, NoShaderForOtherFormatsAndImageTypes) {
    GpuDecompressionPipelineManager manager(&device->deviceTable, device->device, false,
                                            subgroupSizes(8, 8));
    // An uncompressed format, a compressed one that is not emulated here, and a served format with
    // an image type value past the three real ones (0 to 2).
    const struct {
        VkFormat format;
        VkImageType type;
        const char* line;
    } cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D,
         "No decompression shader found for format VK_FORMAT_R8G8B8A8_UNORM and img type "
         "VK_IMAGE_TYPE_2D"},
        {VK_FORMAT_BC3_UNORM_BLOCK, VK_IMAGE_TYPE_2D,
         "No decompression shader found for format VK_FORMAT_BC3_UNORM_BLOCK and img type "
         "VK_IMAGE_TYPE_2D"},
        {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, static_cast<VkImageType>(3),
         "No decompression shader found for format VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK and img "
         "type Unhandled VkImageType"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(manager.get(c.format, c.type), nullptr);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    manager.clear();
}

// A failing Vulkan call gives no pipeline and a line naming it; the next get tries again and
// succeeds. The shader module never outlives the pipeline creation.
TEST_F(DecompressionManager, FailedCreationIsLoggedAndRetried) {
    // Shader modules alive at the moment. Only successful creations count up and only non-null
    // handles count down, since Vulkan allows destroying a null handle as a no-op.
    int modules = 0;
    overrides->override<&VulkanDispatch::vkCreateShaderModule>(
        [&](VkDevice d, const VkShaderModuleCreateInfo* info, const VkAllocationCallbacks* a,
            VkShaderModule* out) {
            const VkResult r = overrides->underlying().vkCreateShaderModule(d, info, a, out);
            if (r == VK_SUCCESS) ++modules;
            return r;
        });
    overrides->override<&VulkanDispatch::vkDestroyShaderModule>(
        [&](VkDevice d, VkShaderModule m, const VkAllocationCallbacks* a) {
            if (m != VK_NULL_HANDLE) --modules;
            overrides->underlying().vkDestroyShaderModule(d, m, a);
        });
    GpuDecompressionPipelineManager manager(overrides->table(), device->device, false,
                                            subgroupSizes(8, 8));
    // The rows follow the order in which creation proceeds. The manager makes a layout once and
    // keeps it, so a layout call has to fail before a later row lets it succeed. The number ending
    // each line is the VkResult: -1 for host memory, -2 for device memory.
    const struct {
        void (*inject)(VulkanDispatchOverrides&);
        void (*lift)(VulkanDispatchOverrides&);
        const char* line;
    } cases[] = {
        {[](VulkanDispatchOverrides& o) {
             o.fail<&VulkanDispatch::vkCreateDescriptorSetLayout>(VK_ERROR_OUT_OF_HOST_MEMORY);
         },
         [](VulkanDispatchOverrides& o) { o.restore<&VulkanDispatch::vkCreateDescriptorSetLayout>(); },
         "GPU decompression: error calling vkCreateDescriptorSetLayout: -1"},
        {[](VulkanDispatchOverrides& o) {
             o.fail<&VulkanDispatch::vkCreatePipelineLayout>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
         },
         [](VulkanDispatchOverrides& o) { o.restore<&VulkanDispatch::vkCreatePipelineLayout>(); },
         "GPU decompression: error calling vkCreatePipelineLayout for format "
         "VK_FORMAT_EAC_R11G11_SNORM_BLOCK: -2"},
        {[](VulkanDispatchOverrides& o) {
             o.fail<&VulkanDispatch::vkCreateComputePipelines>(VK_ERROR_OUT_OF_HOST_MEMORY);
         },
         [](VulkanDispatchOverrides& o) { o.restore<&VulkanDispatch::vkCreateComputePipelines>(); },
         "GPU decompression: error calling vkCreateComputePipelines: -1"},
    };
    for (const auto& c : cases) {
        c.inject(*overrides);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(manager.get(VK_FORMAT_EAC_R11G11_SNORM_BLOCK, VK_IMAGE_TYPE_1D), nullptr);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        c.lift(*overrides);
        // Matters most in the last row: creating a pipeline takes a shader module, so one exists
        // when that call fails and must be destroyed on the failure path too.
        EXPECT_EQ(modules, 0);
    }
    // The same manager that failed three times now succeeds, so a failure leaves no null entry
    // behind that later calls would return.
    GpuDecompressionPipeline* pipeline =
        manager.get(VK_FORMAT_EAC_R11G11_SNORM_BLOCK, VK_IMAGE_TYPE_1D);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_NE(pipeline->pipeline(), VK_NULL_HANDLE);
    EXPECT_EQ(modules, 0);
    manager.clear();
}

// clear() destroys every pipeline and the three layouts; a manager destroyed without it warns
// once and still destroys its pipelines.
TEST_F(DecompressionManager, ClearDestroysAndTheDestructorWarnsOnce) {
    int pipelines = 0;
    int layouts = 0;
    overrides->override<&VulkanDispatch::vkDestroyPipeline>(
        [&](VkDevice d, VkPipeline p, const VkAllocationCallbacks* a) {
            if (p != VK_NULL_HANDLE) ++pipelines;
            overrides->underlying().vkDestroyPipeline(d, p, a);
        });
    overrides->override<&VulkanDispatch::vkDestroyPipelineLayout>(
        [&](VkDevice d, VkPipelineLayout l, const VkAllocationCallbacks* a) {
            if (l != VK_NULL_HANDLE) ++layouts;
            overrides->underlying().vkDestroyPipelineLayout(d, l, a);
        });
    overrides->override<&VulkanDispatch::vkDestroyDescriptorSetLayout>(
        [&](VkDevice d, VkDescriptorSetLayout l, const VkAllocationCallbacks* a) {
            if (l != VK_NULL_HANDLE) ++layouts;
            overrides->underlying().vkDestroyDescriptorSetLayout(d, l, a);
        });
    {
        GpuDecompressionPipelineManager manager(overrides->table(), device->device, false,
                                                subgroupSizes(8, 8));
        ASSERT_NE(manager.get(VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, VK_IMAGE_TYPE_2D), nullptr);
        ASSERT_NE(manager.get(VK_FORMAT_EAC_R11_SNORM_BLOCK, VK_IMAGE_TYPE_3D), nullptr);
        manager.clear();
        EXPECT_EQ(pipelines, 2);
        // One shared descriptor set layout and one ETC2 pipeline layout. No ASTC format was asked
        // for, so there is no third layout, and the hooks ignore null handles.
        EXPECT_EQ(layouts, 2);
        // Usable again after clearing.
        ASSERT_NE(manager.get(VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, VK_IMAGE_TYPE_2D), nullptr);
        manager.clear();
        ::testing::internal::CaptureStderr();
    }
    // The capture starts just before the scope closes, so it holds what the destructor prints.
    // After clear() there must be no leak warning.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Resource leak"), std::string::npos);

    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    // Needed because the second get and clear above raised the count to 3.
    pipelines = 0;
    {
        GpuDecompressionPipelineManager manager(overrides->table(), device->device, false,
                                                subgroupSizes(8, 8));
        GpuDecompressionPipeline* p = manager.get(VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK,
                                                  VK_IMAGE_TYPE_2D);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(manager.get(VK_FORMAT_EAC_R11_UNORM_BLOCK, VK_IMAGE_TYPE_2D), nullptr);
        // Copied out while the pipeline object exists: p dangles once the manager is gone, and the
        // test needs the handles to destroy the layouts itself.
        setLayout = p->descriptorSetLayout();
        pipelineLayout = p->pipelineLayout();
        ::testing::internal::CaptureStderr();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(log, "Resource leak: GpuDecompressionPipelineManager is being "
                               "destroyed but clear() wasn't called first"),
              1u)
        << log;
    EXPECT_EQ(pipelines, 2);
    // The layouts are left behind by design.
    device->deviceTable.vkDestroyPipelineLayout(device->device, pipelineLayout, nullptr);
    device->deviceTable.vkDestroyDescriptorSetLayout(device->device, setLayout, nullptr);
}

// The BC3 transcoder runs in full subgroups of 16: its stage allows a varying size and requires
// full subgroups, and chains a required size of 16 where the device may choose fewer.
TEST_F(DecompressionManager, TranscodingPipelineAsksForSubgroupsOf16) {
    // Without the shader, get would fail before reaching the hooked call and there would be
    // nothing to inspect.
    if (!zandle_vk::astcDecompressionShader(VK_IMAGE_TYPE_2D, true)) {
        GTEST_SKIP() << "no ASTC transcoding shader is embedded";
    }
    struct Seen {
        VkPipelineShaderStageCreateFlags flags = 0;
        uint32_t required = 0;
        int calls = 0;
    } seen;
    overrides->override<&VulkanDispatch::vkCreateComputePipelines>(
        [&](VkDevice, VkPipelineCache, uint32_t count, const VkComputePipelineCreateInfo* infos,
            const VkAllocationCallbacks*, VkPipeline* out) {
            ++seen.calls;
            EXPECT_EQ(count, 1u);
            seen.flags = infos[0].stage.flags;
            seen.required = 0;
            // Vulkan's extensible structures all begin with sType and pNext, so the chain can be
            // walked through the base type and cast once sType matches. If the structure is
            // absent, required stays 0.
            for (auto* s = static_cast<const VkBaseInStructure*>(infos[0].stage.pNext); s;
                 s = s->pNext) {
                if (s->sType ==
                    VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO) {
                    seen.required =
                        reinterpret_cast<const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo*>(s)
                            ->requiredSubgroupSize;
                }
            }
            out[0] = VK_NULL_HANDLE;
            // Not created: lavapipe's subgroups cannot be 16 wide.
            return VK_ERROR_INITIALIZATION_FAILED;
        });
    const VkPipelineShaderStageCreateFlags transcodeFlags =
        VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT |
        VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT;
    // 16 is the boundary: a minimum of 15 still lets the device pick fewer than 16, so the size is
    // required, while from 16 up nothing is chained. The last row decodes to RGBA8 and asks for
    // neither flags nor size.
    const struct {
        bool transcode;
        uint32_t minSubgroup;
        VkPipelineShaderStageCreateFlags flags;
        uint32_t required;
    } cases[] = {
        {true, 8, transcodeFlags, 16},
        {true, 15, transcodeFlags, 16},
        {true, 16, transcodeFlags, 0},
        {true, 32, transcodeFlags, 0},
        {false, 8, 0, 0},
    };
    for (const auto& c : cases) {
        GpuDecompressionPipelineManager manager(overrides->table(), device->device, c.transcode,
                                                subgroupSizes(c.minSubgroup, 64));
        // Reset in place, because the hook refers to this object.
        seen = {};
        EXPECT_EQ(manager.get(VK_FORMAT_ASTC_6x6_UNORM_BLOCK, VK_IMAGE_TYPE_2D), nullptr);
        // Proves that the hook ran. The last row expects only zeros and would otherwise match the
        // freshly reset record.
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.flags, c.flags) << "min subgroup " << c.minSubgroup;
        EXPECT_EQ(seen.required, c.required) << "min subgroup " << c.minSubgroup;
        // The pipeline was refused, but the layouts made on the way to it still have to be
        // destroyed.
        manager.clear();
    }
}

}  // namespace
