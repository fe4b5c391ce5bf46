// GPU decoding of one 1024 x 1024 level of an emulated compressed image on lavapipe: the
// device's decompression pipeline dispatched over the level and waited for, per family. The
// CPU decoders over the same blocks are the reference rows; the ASTC rows are the CPU
// decompressor over a level of 4 x 4 and 8 x 8 blocks.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"
#include "tests/support/AstcTestEncoder.h"
#include "tests/support/GpuDecodeRun.h"

namespace {

using nimbrel::test::LavapipeDevice;
using nimbrel::test::DecodeJob;
using nimbrel::test::GpuDecodeRun;

constexpr uint32_t kSize = 1024;

struct Family {
    VkFormat format;
    VkFormat mipFormat;
    VkFormat outputFormat;
    VkFormat viewFormat;
    uint32_t blockBytes;
    uint32_t texelBytes;
};

const Family kFamilies[] = {
    {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R8G8B8A8_UNORM,
     VK_FORMAT_R8G8B8A8_UINT, 8, 4},
    {VK_FORMAT_ETC2_R8G8B8A1_UNORM_BLOCK, VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R8G8B8A8_UNORM,
     VK_FORMAT_R8G8B8A8_UINT, 8, 4},
    {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R8G8B8A8_UNORM,
     VK_FORMAT_R8G8B8A8_UINT, 16, 4},
    {VK_FORMAT_EAC_R11_UNORM_BLOCK, VK_FORMAT_R32G32_UINT, VK_FORMAT_R16_UNORM,
     VK_FORMAT_R16_UNORM, 8, 2},
    {VK_FORMAT_EAC_R11G11_SNORM_BLOCK, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R16G16_SNORM,
     VK_FORMAT_R16G16_SNORM, 16, 4},
};

std::vector<uint8_t> randomBlocks(size_t bytes) {
    std::mt19937 rng(1);
    std::vector<uint8_t> blocks(bytes);
    for (auto& b : blocks) b = static_cast<uint8_t>(rng());
    return blocks;
}

void BM_GpuDecodeLevel(benchmark::State& state) {
    const Family& f = kFamilies[state.range(0)];
    LavapipeDevice* device = LavapipeDevice::get();
    if (!device) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    zandle_vk::GpuDecompressionPipelineManager manager(&device->deviceTable, device->device, false, {});
    DecodeJob job;
    job.compressedFormat = f.format;
    job.mipFormat = f.mipFormat;
    job.outputFormat = f.outputFormat;
    job.viewFormat = f.viewFormat;
    job.blockBytes = f.blockBytes;
    job.texelBytes = f.texelBytes;
    job.extent = {kSize, kSize, 1};
    {
        GpuDecodeRun run(device, manager.get(f.format, VK_IMAGE_TYPE_2D), job);
        if (!run.ok() || !run.upload(randomBlocks(job.blockBytesTotal())) || !run.decode()) {
            state.SkipWithError("decode set-up failed");
        } else {
            for (auto _ : state) {
                if (!run.decode()) state.SkipWithError("decode failed");
            }
            state.SetItemsProcessed(state.iterations() * kSize * kSize);
            state.SetLabel(zandle_vk::vkEnumText(f.format));
        }
    }
    manager.clear();
}
BENCHMARK(BM_GpuDecodeLevel)->DenseRange(0, 4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The CPU decoder over a level of the first two families.
void BM_CpuDecodeLevel(benchmark::State& state) {
    const EtcDecoderFormat code = state.range(0) == 0 ? EtcRGB8 : EtcRGBA8;
    const std::vector<uint8_t> blocks =
        randomBlocks(static_cast<size_t>(etcEncodedDataSize(code, kSize, kSize)));
    const size_t stride = size_t{kSize} * etcPixelSize(code);
    std::vector<uint8_t> out(stride * kSize);
    for (auto _ : state) {
        decodeEtc2Image(blocks.data(), code, out.data(), kSize, kSize, stride);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}
BENCHMARK(BM_CpuDecodeLevel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Out of line: g++ 12 sees a false free of a non-heap pointer in the encoder's inlined copy.
[[gnu::noinline]] std::vector<uint8_t> compressAstc(const std::vector<uint8_t>& rgba,
                                                     uint32_t width, uint32_t height,
                                                     uint32_t blockWidth, uint32_t blockHeight) {
    return nimbrel::test::astcCompress(rgba, width, height, blockWidth, blockHeight);
}

// The ASTC CPU decompressor over a level of 4 x 4 (Arg 4) or 8 x 8 (Arg 8) blocks of a picture
// with real endpoints and weights.
void BM_AstcCpuDecodeLevel(benchmark::State& state) {
    zandle_vk::AstcCpuDecompressor& cpu = zandle_vk::AstcCpuDecompressor::get();
    if (!cpu.available()) {
        state.SkipWithError("no CPU ASTC decoding here");
        return;
    }
    const auto block = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> rgba(size_t{kSize} * kSize * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    const std::vector<uint8_t> blocks = compressAstc(rgba, kSize, kSize, block, block);
    if (blocks.empty()) {
        state.SkipWithError("no ASTC encoder");
        return;
    }
    std::vector<uint8_t> out(rgba.size());
    for (auto _ : state) {
        if (cpu.decompress(kSize, kSize, block, block, blocks.data(), blocks.size(), out.data()) !=
            0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}
BENCHMARK(BM_AstcCpuDecodeLevel)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
