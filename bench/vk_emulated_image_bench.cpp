// The copy and barrier handlers on plain images (unboxing, the image records under the global
// lock, the region and range checks) against the same commands recorded directly on lavapipe:
// pipeline barriers with memory barriers only and with image barriers, and buffer-to-image
// copies. Each Pair row times both sides in alternating batches of one loop and gives their
// ratio; the command buffer starts over between batches so that neither side records into a
// longer one. The Decode rows time one 1024 x 1024 level of an emulated image decoded by the
// barrier that makes it readable, recorded through the handler, submitted and waited for.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/emulated_textures/CompressedImageInfo.h"
#include "tests/support/AstcTestEncoder.h"
#include "bench/HandlerPair.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::CommandHarness;

// One command buffer, one bound 256 x 256 image and one upload buffer, shared by all rows. The
// constructor stops at the first failure, and image is the sign of success.
struct Fixture {
    CommandHarness h;
    VkCommandBuffer cb = VK_NULL_HANDLE;  // boxed
    // The driver's handle of the same command buffer as cb. Handlers take the boxed one, direct
    // calls this one, so both sides record into the same object.
    VkCommandBuffer host = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    nimbrel::test::HostBuffer buffer;

    Fixture() {
        if (!h.start()) return;
        const VkCommandPool pool = h.createPool();
        auto cbs = h.allocate(pool, 1);
        if (cbs.empty()) return;
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {256, 256, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        VkImage boxed = VK_NULL_HANDLE;
        if (h.state->on_vkCreateImage(&h.pool, h.device, &info, nullptr, &boxed) != VK_SUCCESS) {
            return;
        }
        // Held in a local until everything else has succeeded; storing it in image now would make
        // ready() pass on a half-built fixture.
        const VkImage made = zandle_vk::try_unbox_VkImage(boxed);
        VkMemoryRequirements r{};
        h.state->on_vkGetImageMemoryRequirements(&h.pool, h.device, made, &r);
        // The lowest set bit of memoryTypeBits is the first memory type the image accepts: bits
        // 0110 give type 1. Vulkan promises at least one set bit, which __builtin_ctz needs, its
        // result for 0 being undefined.
        memory = nimbrel::test::allocateHostMemory(
            h.device, r.size, static_cast<uint32_t>(__builtin_ctz(r.memoryTypeBits)));
        if (!memory ||
            h.state->on_vkBindImageMemory(&h.pool, h.device, made, memory, 0) != VK_SUCCESS) {
            return;
        }
        // 256 x 256 texels of 4 bytes make 262144 bytes, exactly what the copy row's region reads.
        buffer = h.hostBuffer(256 * 256 * 4);
        if (!buffer.buffer) return;
        cb = cbs[0];
        host = CommandHarness::host(cb);
        image = made;
    }
    static Fixture& get() {
        static Fixture* f = new Fixture();
        return *f;
    }
    // On false the row is already marked as skipped and the caller must return without entering
    // its loop.
    bool ready(benchmark::State& state) {
        if (image) return true;
        state.SkipWithError("no Vulkan emulation on this host");
        return false;
    }
};

// Times two ways of recording the same command. Neither batch is submitted, so the figures hold
// recording cost alone and the barriers' old layouts need not match the image's real one.
template <class Handler, class Direct>
void runPair(benchmark::State& state, Handler handler, Direct direct) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    using Clock = std::chrono::steady_clock;
    // The two clock reads of a batch are spread over 64 calls. The same constant goes to
    // timeHandlerPair, so the loop and the count it is told cannot drift apart.
    constexpr int kBatch = 64;
    auto batch = [&](auto record) {
        // begin and end stay outside the clock and go through the harness for both sides, so the
        // direct side also records into a buffer opened in the usual way.
        f.h.begin(f.cb);
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kBatch; ++i) record(f);
        const Clock::duration took = Clock::now() - start;
        f.h.end(f.cb);
        return took;
    };
    nimbrel::bench::timeHandlerPair(
        state, kBatch, [&] { return batch(handler); }, [&] { return batch(direct); });
}

VkMemoryBarrier memoryBarrier() {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    return b;
}

// Covers mip level 0 and array layer 0 of a colour image. The queue families are set to IGNORED
// since no ownership moves; left at zero they would name family 0.
VkImageMemoryBarrier imageBarrier(VkImage image) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return b;
}

// These stages fit the access masks of the two barrier helpers: transfer writes belong to the
// transfer stage and shader reads to the fragment shader. Changing one side means changing the
// other.
constexpr VkPipelineStageFlags kSrc = VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkPipelineStageFlags kDst = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;

void BM_PipelineBarrierMemoryOnly_Pair(benchmark::State& state) {
    const VkMemoryBarrier b = memoryBarrier();
    runPair(
        state,
        [&](Fixture& f) {
            f.h.state->on_vkCmdPipelineBarrier(&f.h.pool, f.cb, kSrc, kDst, 0, 1, &b, 0, nullptr,
                                               0, nullptr);
        },
        [&](Fixture& f) {
            f.h.vk->vkCmdPipelineBarrier(f.host, kSrc, kDst, 0, 1, &b, 0, nullptr, 0, nullptr);
        });
}
BENCHMARK(BM_PipelineBarrierMemoryOnly_Pair);

void BM_PipelineBarrierPlainImage_Pair(benchmark::State& state) {
    // The fixture is built here, before runPair checks it. If that failed the image is null, but
    // runPair skips the row before the barrier is used.
    const VkImageMemoryBarrier b = imageBarrier(Fixture::get().image);
    runPair(
        state,
        [&](Fixture& f) {
            f.h.state->on_vkCmdPipelineBarrier(&f.h.pool, f.cb, kSrc, kDst, 0, 0, nullptr, 0,
                                               nullptr, 1, &b);
        },
        [&](Fixture& f) {
            f.h.vk->vkCmdPipelineBarrier(f.host, kSrc, kDst, 0, 0, nullptr, 0, nullptr, 1, &b);
        });
}
BENCHMARK(BM_PipelineBarrierPlainImage_Pair);

// Image and buffer are driver handles on both sides; the handler's call differs in its boxed
// command buffer and the extra pool and context arguments.
void BM_CopyBufferToPlainImage_Pair(benchmark::State& state) {
    VkBufferImageCopy region{};
    // bufferRowLength and bufferImageHeight stay 0, which tells Vulkan that the texels are tightly
    // packed.
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {256, 256, 1};
    runPair(
        state,
        [&](Fixture& f) {
            f.h.state->on_vkCmdCopyBufferToImage(&f.h.pool, f.cb, f.buffer.buffer, f.image,
                                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region,
                                                 f.h.context);
        },
        [&](Fixture& f) {
            f.h.vk->vkCmdCopyBufferToImage(f.host, f.buffer.buffer, f.image,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        });
}
BENCHMARK(BM_CopyBufferToPlainImage_Pair);

// Out of line: g++ 12 sees a false free of a non-heap pointer in the encoder's inlined copy.
[[gnu::noinline]] std::vector<uint8_t> compressAstc(const std::vector<uint8_t>& rgba,
                                                     uint32_t width, uint32_t height,
                                                     uint32_t blockWidth, uint32_t blockHeight) {
    return nimbrel::test::astcCompress(rgba, width, height, blockWidth, blockHeight);
}

// Blocks of one level: random ones for ETC2 and EAC, for ASTC a compressed 64 x 64 picture
// repeated over the level (random bytes would be error blocks, decoded at once).
std::vector<uint8_t> levelBlocks(VkFormat format, uint32_t size, uint32_t blockBytes) {
    const VkExtent2D block = zandle_vk::CompressedImageInfo::blockSize(format);
    // Rounds up so that a partial block at the edge counts as a whole one. A 1024 level is 256
    // blocks across with 4 x 4 blocks and 128 with 8 x 8.
    const uint32_t across = (size + block.width - 1) / block.width;
    const uint32_t down = (size + block.height - 1) / block.height;
    std::vector<uint8_t> out(size_t{across} * down * blockBytes);
    if (!zandle_vk::CompressedImageInfo::isAstc(format)) {
        // The fixed seed gives the same blocks in every run, so runs decode equal data.
        std::mt19937 rng(1);
        for (auto& b : out) b = static_cast<uint8_t>(rng());
        return out;
    }
    // 64 divides evenly by the 4 and 8 texel block sides in use, so copies of the tile meet at
    // block edges: 16 x 16 blocks or 8 x 8 blocks per tile.
    constexpr uint32_t kTile = 64;
    std::vector<uint8_t> rgba(kTile * kTile * 4);
    for (uint32_t i = 0; i < kTile * kTile; ++i) {
        const uint32_t x = i % kTile, y = i / kTile;
        // x and y stop at 63, so the colour values reach at most 252 and alpha falls no lower than
        // 255 - 63 - 63 = 129; no channel wraps.
        rgba[4 * i] = static_cast<uint8_t>(x * 4);
        rgba[4 * i + 1] = static_cast<uint8_t>(y * 4);
        rgba[4 * i + 2] = static_cast<uint8_t>((x ^ y) * 4);
        rgba[4 * i + 3] = static_cast<uint8_t>(255 - x - y);
    }
    const std::vector<uint8_t> tile =
        compressAstc(rgba, kTile, kTile, block.width, block.height);
    // An empty result passes the encoder's failure on; the caller treats it as a failed set-up.
    if (tile.empty()) return {};
    const uint32_t tileAcross = (kTile + block.width - 1) / block.width;
    const uint32_t tileDown = (kTile + block.height - 1) / block.height;
    for (uint32_t by = 0; by < down; ++by) {
        for (uint32_t bx = 0; bx < across; ++bx) {
            // An ASTC block is 16 bytes whatever its footprint, so blockBytes must be 16 for these
            // formats or out has the wrong size. With 8 x 8 blocks, block (9, 10) of the level
            // takes tile block (1, 2): bytes from 272 go to 20624.
            memcpy(out.data() + (size_t{by} * across + bx) * 16,
                   tile.data() + (size_t{by % tileDown} * tileAcross + bx % tileAcross) * 16, 16);
        }
    }
    return out;
}

VkImageMemoryBarrier levelBarrier(VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b = imageBarrier(image);
    // Widens the source side to shader reads, because the helper also builds the barrier that
    // leaves the sampled layout.
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    return b;
}

// One 1024 x 1024 level of an emulated image, its blocks uploaded through the handlers; each
// iteration records the decoding barrier and the one back to a transfer destination, submits
// and waits.
void BM_DecodeLevelThroughHandlers(benchmark::State& state) {
    constexpr uint32_t kSize = 1024;
    struct Row {
        VkFormat format;
        uint32_t blockBytes;
    };
    // Indexed by the benchmark's argument, so the DenseRange at the registration must cover
    // exactly these five rows. blockBytes is the size of one compressed block and sizes the
    // upload.
    constexpr Row kRows[] = {{VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, 8},
                             {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, 16},
                             {VK_FORMAT_EAC_R11G11_UNORM_BLOCK, 16},
                             {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 16},
                             {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, 16}};
    const Row& row = kRows[state.range(0)];
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    CommandHarness& h = f.h;
    // Set before the image is created, so that its creation already sees them. They are not put
    // back, and later rows on this shared fixture run with them.
    auto& device = h.records().deviceInfo.at(h.hostDevice);
    device.emulateTextureEtc2 = device.emulateTextureAstc = true;
    device.useAstcCpuDecompression = false;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = row.format;
    info.extent = {kSize, kSize, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImage boxed = VK_NULL_HANDLE;
    if (h.state->on_vkCreateImage(&h.pool, h.device, &info, nullptr, &boxed) != VK_SUCCESS) {
        state.SkipWithError("no emulated image");
        return;
    }
    const VkImage image = zandle_vk::try_unbox_VkImage(boxed);
    VkMemoryRequirements r{};
    h.state->on_vkGetImageMemoryRequirements(&h.pool, h.device, image, &r);
    const VkDeviceMemory memory = nimbrel::test::allocateHostMemory(
        h.device, r.size, static_cast<uint32_t>(__builtin_ctz(r.memoryTypeBits)));
    const std::vector<uint8_t> blocks = levelBlocks(row.format, kSize, row.blockBytes);
    nimbrel::test::HostBuffer upload = h.hostBuffer(blocks.size());
    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    const VkImageLayout sampled = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // The bind comes last in the chain, so it is tried only with memory, blocks and buffer in
    // hand. A failure goes on to the clean-up at the end instead of returning, so what was made is
    // still released.
    if (!memory || blocks.empty() || !upload.buffer ||
        h.state->on_vkBindImageMemory(&h.pool, h.device, image, memory, 0) != VK_SUCCESS) {
        state.SkipWithError("decode set-up failed");
    } else {
        memcpy(upload.mapped, blocks.data(), blocks.size());
        VkBufferImageCopy region{};
        // The extent is in texels even for a compressed format, and the zero row length means
        // tightly packed blocks, the layout levelBlocks produces.
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {kSize, kSize, 1};
        // UNDEFINED lets the old contents go, which is fine before the first upload. The other two
        // barriers form a loop: decode leaves the image in the layout that back starts from, and
        // the reverse.
        const VkImageMemoryBarrier toDst = levelBarrier(image, VK_IMAGE_LAYOUT_UNDEFINED, dst);
        const VkImageMemoryBarrier decode = levelBarrier(image, dst, sampled);
        const VkImageMemoryBarrier back = levelBarrier(image, sampled, dst);
        auto barrier = [&](const VkImageMemoryBarrier& b) {
            h.state->on_vkCmdPipelineBarrier(&h.pool, f.cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                                             nullptr, 1, &b);
        };
        // The blocks are uploaded once, outside the clock. Every iteration then decodes these same
        // blocks, with no further copy.
        h.begin(f.cb);
        barrier(toDst);
        h.state->on_vkCmdCopyBufferToImage(&h.pool, f.cb, upload.buffer, image, dst, 1, &region,
                                           h.context);
        h.end(f.cb);
        bool ok = h.submitAndWait({f.cb}) == VK_SUCCESS;
        for (auto _ : state) {
            // Leaving the loop early is allowed only because SkipWithError follows it; the library
            // treats an unfinished loop without an error as a misuse.
            if (!ok) break;
            h.begin(f.cb);
            barrier(decode);
            barrier(back);
            // A command buffer that failed to end is never submitted. The wait also makes it
            // possible to record into the same buffer on the next pass.
            ok = h.end(f.cb) == VK_SUCCESS && h.submitAndWait({f.cb}) == VK_SUCCESS;
        }
        if (!ok) state.SkipWithError("decode failed");
        // Items are texels, 1048576 per iteration, so the rows compare by texel rate although
        // their block sizes differ.
        state.SetItemsProcessed(state.iterations() * kSize * kSize);
        state.SetLabel(zandle_vk::vkEnumText(row.format));
    }
    // The submissions that used these objects have been waited for. The image goes before the
    // memory bound to it.
    h.state->on_vkDestroyImage(&h.pool, h.device, image, nullptr);
    if (upload.buffer) h.destroy(upload);
    if (memory) nimbrel::test::freeHostMemory(h.device, memory);
}
// Wall time is used because the thread mostly waits for the submission, and its own CPU time would
// leave out work done on other threads.
BENCHMARK(BM_DecodeLevelThroughHandlers)
    ->DenseRange(0, 4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
