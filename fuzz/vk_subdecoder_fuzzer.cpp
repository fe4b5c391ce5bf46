// The command-buffer sub-decoder over guest bytes: each input is the deferred stream of one
// command buffer, flushed through the decoder state's handler on the stub Vulkan library (every
// entry reads every byte its pointers carry, so a short array shows up under AddressSanitizer).
//
// Input: the stream bytes. The command buffer's read stream is made once, with optional strings
// behind their markers (stream feature bit 1) as the tests' guests send them. Any 8 bytes of the stream whose upper 56 bits read kHandleMark become the boxed handle their low byte
// selects (modulo the count) among a buffer, an image, a second command buffer and a command pool
// of the device the flushed command buffer belongs to. The flushed command buffer is begun before
// every input and reset after it; the objects are made once. The host-sync clock runs fast, so a
// host sync whose turn never comes gives up at once instead of after the real seconds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubLibrary.h"
#include "gl-host-common/FeatureControl.h"
#include "tests/support/VulkanStreamFeatureBits.h"
#include "utils/GfxApiLogger.h"

namespace {

constexpr uint64_t kHandleMark = 0x4e424c485f5f5f00ull;

// Each reading moves ten seconds on.
uint64_t fastClock() {
    static std::atomic<uint64_t> now{0};
    return now.fetch_add(10'000'000);
}

struct Recording : nimbrel::test::CommandHarness {
    VkCommandBuffer flushed = VK_NULL_HANDLE;
    std::vector<uint64_t> handles;

    bool make() {
        if (!start()) return false;
        records().hostSyncClockUs.store(&fastClock);
        context.gfxApiLogger = &streamLogger;
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        VkCommandPool commandPool = VK_NULL_HANDLE;
        state->on_vkCreateCommandPool(&pool, device, &poolInfo, nullptr, &commandPool);
        const std::vector<VkCommandBuffer> cbs =
            allocate(zandle_vk::try_unbox_VkCommandPool(commandPool), 2);
        if (cbs.size() != 2) return false;
        flushed = cbs[0];

        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bufferInfo.size = 4096;
        bufferInfo.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                           VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        state->on_vkCreateBuffer(&pool, device, &bufferInfo, nullptr, &buffer);

        VkImageCreateInfo imageInfo{};
        imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        imageInfo.imageType = VK_IMAGE_TYPE_2D;
        imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        imageInfo.extent = {16, 16, 1};
        imageInfo.mipLevels = 1;
        imageInfo.arrayLayers = 1;
        imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
        imageInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
        imageInfo.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        VkImage image = VK_NULL_HANDLE;
        state->on_vkCreateImage(&pool, device, &imageInfo, nullptr, &image);

        handles = {zandle_vk::handleToU64(buffer), zandle_vk::handleToU64(image),
                   zandle_vk::handleToU64(cbs[1]), zandle_vk::handleToU64(commandPool)};
        pool.releaseAll();
        return true;
    }
};

Recording* recording() {
    static Recording* made = [] {
        auto* r = new Recording;  // kept for the process
        return r->emulation && r->make() ? r : nullptr;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool sStub = nimbrel::test::useVkStub().loaded();
    if (!sStub) return 0;
    // Installed once: the feature control keeps every override it was given.
    static const bool sBits = [] {
        tavoro::featurecontrol::installEnabledOverride([](tavoro::featurecontrol::Feature f) {
            return nimbrel::testing::vulkanStreamFeatureFromBits(f, 1);
        });
        return true;
    }();
    (void)sBits;
    Recording* r = recording();
    if (!r) return 0;

    std::vector<uint8_t> stream(data, data + size);
    for (size_t i = 0; i + 8 <= stream.size(); ++i) {
        uint64_t value;
        std::memcpy(&value, stream.data() + i, 8);
        if ((value & ~uint64_t{0xff}) != kHandleMark) continue;
        std::memcpy(stream.data() + i, &r->handles[(value & 0xff) % r->handles.size()], 8);
        i += 7;
    }
    r->begin(r->flushed);
    r->state->on_vkQueueFlushCommandsBRONTEL(&r->pool, r->queue, r->flushed, stream.size(),
                                             stream.data(), r->context);
    r->state->on_vkResetCommandBuffer(&r->pool, r->flushed, 0);
    r->pool.releaseAll();
    return 0;
}
