// The CPU upload path of an emulated ASTC image on lavapipe: one whole 1024 x 1024 level decoded
// through AstcTexture (staging buffer made and mapped, blocks decoded into it, the copy
// recorded, the buffer released with the recording) against the decompressor alone decoding
// the same blocks into host memory, timed alternately in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"
#include "stream-servers/vulkan/emulated_textures/AstcTexture.h"
#include "tests/support/AstcTestEncoder.h"
#include "tests/support/LavapipeDevice.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both block sizes the benchmark runs with divide this edge evenly: 1024 / 4 = 256 and 1024 / 8 =
// 128 blocks a side, so no block is cut off at the border.
constexpr uint32_t kSize = 1024;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fills the source texels from their coordinates alone, so repeated runs compress the same
// picture. Red and green wrap every 256 texels, and alpha stays within 192 to 255. At x = 5, y = 3
// the texel is 5, 3, 15 >> 6 = 0 and 255 - 6 = 249.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> rgba(size_t{kSize} * kSize * 4);
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            uint8_t* p = &rgba[(size_t{y} * kSize + x) * 4];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>((x * y) >> 6);
            p[3] = static_cast<uint8_t>(255 - ((x ^ y) & 0x3F));
        }
    }
    return rgba;
}

// The argument is the block edge, used for width and height alike. Compression and object creation
// stay ahead of the loop, so neither side's clock includes them.
void BM_AstcTextureUpload(benchmark::State& state) {
    const uint32_t block = static_cast<uint32_t>(state.range(0));
    auto* lav = nimbrel::test::LavapipeDevice::get();
    auto& decompressor = zandle_vk::AstcCpuDecompressor::get();
    if (!lav || !decompressor.available()) {
        state.SkipWithError("needs lavapipe and CPU ASTC decoding");
        return;
    }
    // ASTC blocks take 16 bytes whatever their footprint: 4x4 blocks give 65536 of them, 1 MiB,
    // and 8x8 blocks give 16384, 256 KiB. Both sides decode to the same 4 MiB.
    const std::vector<uint8_t> blocks =
        nimbrel::test::astcCompress(picture(), kSize, kSize, block, block);
    if (blocks.empty()) {
        state.SkipWithError("the library cannot compress here");
        return;
    }
    zandle_vk::VulkanDispatch* vk = &lav->deviceTable;
    // Declared before the texture that is given its address, so it is destroyed after the texture.
    zandle_vk::MemoryAllocatorVk allocator(lav->device, lav->physicalDevice, &lav->instanceTable,
                                           vk, VK_API_VERSION_1_1, nullptr, std::nullopt, false);
    zandle_vk::AstcTexture texture(vk, lav->device, lav->physicalDevice, {kSize, kSize, 1}, block,
                                   block, &decompressor, &allocator);

    VkImageCreateInfo imageInfo{};
    imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    imageInfo.imageType = VK_IMAGE_TYPE_2D;
    imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    imageInfo.extent = {kSize, kSize, 1};
    imageInfo.mipLevels = imageInfo.arrayLayers = 1;
    imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
    imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage image = VK_NULL_HANDLE;
    vk->vkCreateImage(lav->device, &imageInfo, nullptr, &image);
    VkMemoryRequirements req{};
    vk->vkGetImageMemoryRequirements(lav->device, image, &req);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = lav->memoryType(req.memoryTypeBits, 0);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    vk->vkAllocateMemory(lav->device, &alloc, nullptr, &memory);
    vk->vkBindImageMemory(lav->device, image, memory, 0);

    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // The loop resets the one command buffer on its own, which Vulkan allows only for a pool
    // created with this flag.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    VkCommandPool pool = VK_NULL_HANDLE;
    vk->vkCreateCommandPool(lav->device, &poolInfo, nullptr, &pool);
    VkCommandBufferAllocateInfo cbInfo{};
    cbInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cbInfo.commandPool = pool;
    cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbInfo.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    vk->vkAllocateCommandBuffers(lav->device, &cbInfo, &cb);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;

    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kSize, kSize, 1};
    const VkDecoderContext context{};
    // Allocated once, so the decompressor's side pays for decoding but not for making its output
    // buffer.
    std::vector<uint8_t> decoded(size_t{kSize} * kSize * 4);
    double uploadSeconds = 0;
    double aloneSeconds = 0;
    for (auto _ : state) {
        vk->vkBeginCommandBuffer(cb, &begin);
        auto start = Clock::now();
        // The recording is never submitted to a queue, so the time is that of the CPU work, and
        // the image needs no transition to the layout named here.
        auto staging = texture.on_vkCmdCopyBufferToImage(cb, blocks.data(), blocks.size(), image,
                                                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                                         &region, context);
        vk->vkEndCommandBuffer(cb);
        // The recording refers to the staging buffer, so it is dropped before that buffer is
        // released. Both steps count as part of the upload.
        vk->vkResetCommandBuffer(cb, 0);
        staging.reset();
        uploadSeconds += secondsSince(start);

        start = Clock::now();
        decompressor.decompress(kSize, kSize, block, block, blocks.data(), blocks.size(),
                                decoded.data());
        // Makes the compiler treat the decoded bytes as read, since nothing else looks at them.
        benchmark::ClobberMemory();
        aloneSeconds += secondsSince(start);
    }
    // One iteration is 1024 * 1024 / 1e6 = 1.048576 megapixels on either side.
    const double megapixels = static_cast<double>(state.iterations()) * kSize * kSize / 1e6;
    state.counters["texture_Mpix_per_s"] = megapixels / uploadSeconds;
    state.counters["decompressor_Mpix_per_s"] = megapixels / aloneSeconds;
    // With equal pixel counts the ratio of speeds is the inverse ratio of times: 8 ms alone
    // against 10 ms through the texture gives 0.8, and a value below 1 means the texture path is
    // slower.
    state.counters["texture_over_decompressor"] = aloneSeconds / uploadSeconds;

    // Destroying the pool also frees its command buffer.
    vk->vkDestroyCommandPool(lav->device, pool, nullptr);
    vk->vkDestroyImage(lav->device, image, nullptr);
    vk->vkFreeMemory(lav->device, memory, nullptr);
}
BENCHMARK(BM_AstcTextureUpload)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
