// Colour buffers' Vulkan side from four threads at once on a real frame buffer (Mesa GL, lavapipe):
// GL updates and reads, Vulkan modes, transfers through the staging buffer, GL <-> Vulkan
// synchronisation, lending and hand-back, and closes of buffers the other threads are using.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/FrameBufferTest.h"

namespace {

using VkColorBufferThreadsTest = nimbrel::testing::VulkanFrameBufferTest;

TEST_F(VkColorBufferThreadsTest, FourThreadsMixGlWorkVulkanModeTransfersAndCloses) {
    ASSERT_NE(getGlobalVkEmulation(), nullptr);
    constexpr int kThreads = 4;
    constexpr int kSlots = 6;
    constexpr int kRounds = 60;
    constexpr int kW = 32, kH = 16;
    constexpr size_t kBytes = size_t(kW) * kH * 4;
    std::atomic<uint32_t> slots[kSlots];
    for (auto& slot : slots) slot = 0;
    std::atomic<int> transfers{0};
    std::atomic<int> exact{0};

    auto work = [&](int id) {
        std::mt19937 random(unsigned(id) * 7919u + 1);
        std::vector<uint8_t> bytes(kBytes), back(kBytes);
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<uint32_t>& slot = slots[random() % kSlots];
            switch (random() % 6) {
                case 0: {  // a new buffer with a Vulkan side replaces the slot's
                    const uint32_t handle = fb().createColorBuffer(kW, kH, GL_RGBA,
                                                                   FRAMEWORK_FORMAT_GL_COMPATIBLE);
                    if (!handle) break;
                    fb().openColorBuffer(handle);
                    const bool vulkanOnly = random() % 2;
                    if (setupVkColorBuffer(handle, vulkanOnly, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                           nullptr, nullptr, nullptr, nullptr)) {
                        setColorBufferVulkanMode(handle, vulkanOnly ? 1 : 0);
                    }
                    if (const uint32_t old = slot.exchange(handle)) fb().closeColorBuffer(old);
                    break;
                }
                case 1: {  // GL writes, then the Vulkan side follows
                    const uint32_t handle = slot.load();
                    for (size_t i = 0; i < kBytes; ++i) bytes[i] = uint8_t(i + round + id);
                    if (fb().updateColorBuffer(handle, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE,
                                               bytes.data(), bytes.size())) {
                        updateVkColorBufferFromGl(handle);
                    }
                    break;
                }
                case 2: {  // Vulkan writes and reads back; GL follows
                    const uint32_t handle = slot.load();
                    for (size_t i = 0; i < kBytes; ++i) bytes[i] = uint8_t(i * 3 + id);
                    if (updateColorBufferFromBytes(handle, 0, 0, kW, kH, bytes.data(),
                                                   bytes.size()) &&
                        readColorBufferToBytes(handle, 0, 0, kW, kH, back.data(), back.size())) {
                        ++transfers;
                        // Another thread may write between the two: only count exact ones.
                        if (back == bytes) ++exact;
                    }
                    updateGlColorBufferFromVk(handle);
                    break;
                }
                case 3: {  // GL reads
                    const uint32_t handle = slot.load();
                    updateGlColorBufferFromVk(handle);
                    fb().readColorBuffer(handle, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE,
                                         back.data(), back.size());
                    break;
                }
                case 4: {  // lent to a display, then handed back to the guest
                    const uint32_t handle = slot.load();
                    auto borrowed = borrowColorBufferForDisplay(handle);
                    if (borrowed) {
                        setColorBufferCurrentLayout(handle, VK_IMAGE_LAYOUT_GENERAL);
                        releaseColorBufferForGuestUse(handle);
                    }
                    break;
                }
                case 5: {  // closed under the others
                    if (const uint32_t old = slot.exchange(0)) fb().closeColorBuffer(old);
                    break;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(work, i);
    for (std::thread& t : threads) t.join();
    for (auto& slot : slots) {
        if (const uint32_t handle = slot.exchange(0)) fb().closeColorBuffer(handle);
    }
    EXPECT_GT(transfers.load(), 0);
    EXPECT_GT(exact.load(), 0);
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    EXPECT_TRUE(getGlobalVkEmulation()->colorBuffers.empty());
}

}  // namespace
