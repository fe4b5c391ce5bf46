// The copy and barrier handlers on plain images (unboxing, the image records under the global
// lock, the region and range checks) against the same commands recorded directly on lavapipe:
// pipeline barriers with memory barriers only and with image barriers, and buffer-to-image
// copies. Each Pair row times both sides in alternating batches of one loop and gives their
// ratio; the command buffer starts over between batches so that neither side records into a
// longer one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::CommandHarness;

struct Fixture {
    CommandHarness h;
    VkCommandBuffer cb = VK_NULL_HANDLE;  // boxed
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
        const VkImage made = zandle_vk::try_unbox_VkImage(boxed);
        VkMemoryRequirements r{};
        h.state->on_vkGetImageMemoryRequirements(&h.pool, h.device, made, &r);
        memory = nimbrel::test::allocateHostMemory(
            h.device, r.size, static_cast<uint32_t>(__builtin_ctz(r.memoryTypeBits)));
        if (!memory ||
            h.state->on_vkBindImageMemory(&h.pool, h.device, made, memory, 0) != VK_SUCCESS) {
            return;
        }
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
    bool ready(benchmark::State& state) {
        if (image) return true;
        state.SkipWithError("no Vulkan emulation on this host");
        return false;
    }
};

template <class Handler, class Direct>
void runPair(benchmark::State& state, Handler handler, Direct direct) {
    Fixture& f = Fixture::get();
    if (!f.ready(state)) return;
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 64;
    auto batch = [&](auto record) {
        f.h.begin(f.cb);
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kBatch; ++i) record(f);
        const Clock::duration took = Clock::now() - start;
        f.h.end(f.cb);
        return took;
    };
    Clock::duration handlerTime{}, directTime{};
    bool handlerFirst = true;
    for (auto _ : state) {
        if (handlerFirst) {
            handlerTime += batch(handler);
            directTime += batch(direct);
        } else {
            directTime += batch(direct);
            handlerTime += batch(handler);
        }
        handlerFirst = !handlerFirst;
    }
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    const double handlerNs = std::chrono::duration<double, std::nano>(handlerTime).count();
    const double directNs = std::chrono::duration<double, std::nano>(directTime).count();
    state.counters["handler_ns"] = handlerNs / calls;
    state.counters["direct_ns"] = directNs / calls;
    state.counters["ratio"] = directNs > 0 ? handlerNs / directNs : 0;
}

VkMemoryBarrier memoryBarrier() {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    return b;
}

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

void BM_CopyBufferToPlainImage_Pair(benchmark::State& state) {
    VkBufferImageCopy region{};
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

}  // namespace
