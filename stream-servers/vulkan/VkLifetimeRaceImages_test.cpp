// A colour buffer's Vulkan image torn down while a display or the compositor has borrowed it, on
// a real frame buffer (Mesa GL, lavapipe): the image, its view and memory go only once the last
// borrower is done, and many rounds of the race on two threads leave the host sound.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using ImageLifetimeRace = nimbrel::testing::VulkanFrameBufferTest;

constexpr uint32_t kW = 16, kH = 16;

uint32_t vulkanColorBuffer(FrameBuffer& fb) {
    const uint32_t handle = fb.createColorBuffer(kW, kH, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    if (!handle) return 0;
    fb.openColorBuffer(handle);
    if (!setupVkColorBuffer(handle, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, nullptr, nullptr,
                            nullptr, nullptr)) {
        return 0;
    }
    return handle;
}

std::atomic<int> gDestroyed{0};
PFN_vkDestroyImage gDestroyImage = nullptr;

TEST_F(ImageLifetimeRace, ATornDownImageGoesWithItsLastBorrower) {
    VkEmulation* e = getGlobalVkEmulation();
    ASSERT_NE(nullptr, e);
    gDestroyImage = e->deviceDispatch->vkDestroyImage;
    // The emulation's own table, counting its image destroys until the test ends.
    auto* target = const_cast<zandle_vk::VulkanDispatch*>(e->deviceDispatch);
    const zandle_vk::VulkanDispatch saved = *target;
    struct Restore {
        zandle_vk::VulkanDispatch* target;
        const zandle_vk::VulkanDispatch& saved;
        ~Restore() { *target = saved; }
    } restore{target, saved};
    nimbrel::test::VulkanDispatchOverrides overrides(saved);
    overrides.override<&zandle_vk::VulkanDispatch::vkDestroyImage>(
        [](VkDevice device, VkImage image, const VkAllocationCallbacks* allocator) {
            gDestroyed.fetch_add(1);
            gDestroyImage(device, image, allocator);
        });
    *target = *overrides.table();

    for (const bool display : {false, true}) {
        SCOPED_TRACE(display ? "display" : "compose");
        const uint32_t handle = vulkanColorBuffer(fb());
        ASSERT_NE(0u, handle);
        gDestroyed = 0;
        std::unique_ptr<nimbrel::BorrowedImageInfo> first =
            display ? borrowColorBufferForDisplay(handle)
                    : borrowColorBufferForComposition(handle, false);
        std::unique_ptr<nimbrel::BorrowedImageInfo> second =
            borrowColorBufferForComposition(handle, false);
        ASSERT_TRUE(first && second);
        teardownVkColorBuffer(handle);
        // The record went: a new borrow finds nothing, while the lent image stays.
        EXPECT_EQ(nullptr, borrowColorBufferForComposition(handle, false));
        EXPECT_EQ(0, gDestroyed.load());
        first.reset();
        EXPECT_EQ(0, gDestroyed.load());
        second.reset();
        EXPECT_EQ(1, gDestroyed.load());
        fb().closeColorBuffer(handle);
    }
    // Without a borrower the teardown destroys at once.
    const uint32_t handle = vulkanColorBuffer(fb());
    ASSERT_NE(0u, handle);
    gDestroyed = 0;
    borrowColorBufferForComposition(handle, false).reset();
    teardownVkColorBuffer(handle);
    EXPECT_EQ(1, gDestroyed.load());
    fb().closeColorBuffer(handle);
}

// One thread borrows and reads the image's layout through the driver; the other tears the
// colour buffer down meanwhile.
TEST_F(ImageLifetimeRace, TeardownVsBorrowOnTwoThreads) {
    VkEmulation* e = getGlobalVkEmulation();
    ASSERT_NE(nullptr, e);
    for (int round = 0; round < 200; ++round) {
        const uint32_t handle = vulkanColorBuffer(fb());
        ASSERT_NE(0u, handle);
        std::atomic<bool> go{false};
        std::thread borrower([&] {
            go.store(true);
            for (int i = 0; i < 4; ++i) {
                auto borrowed = borrowColorBufferForComposition(handle, false);
                if (!borrowed) break;
                const auto& vk = static_cast<const BorrowedImageInfoVk&>(*borrowed);
                VkImageMemoryRequirementsInfo2 info{};
                info.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
                info.image = vk.image;
                VkMemoryRequirements2 requirements{};
                requirements.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
                e->deviceDispatch->vkGetImageMemoryRequirements2(e->device, &info, &requirements);
                EXPECT_NE(0u, requirements.memoryRequirements.size);
            }
        });
        while (!go.load()) std::this_thread::yield();
        teardownVkColorBuffer(handle);
        borrower.join();
        fb().closeColorBuffer(handle);
    }
}

}  // namespace
