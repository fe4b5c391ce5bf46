// The exported-fence pool on lavapipe: only signaled fences come back out, reset unless a
// signaled fence is asked for; past its cap it gives up a fence not in use; a device's pooled
// fences go with the device.

#include "stream-servers/vulkan/ExternalFencePool.h"

#include <gtest/gtest.h>

#include <vector>

#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::LavapipeDevice;
using zandle_vk::ExternalFencePool;

class ExternalFencePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        d = LavapipeDevice::get();
        if (!d) GTEST_SKIP() << "no Vulkan device";
    }
    VkFence fence(bool signaled) {
        VkFenceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        info.flags = signaled ? VK_FENCE_CREATE_SIGNALED_BIT : 0;
        VkFence f = VK_NULL_HANDLE;
        EXPECT_EQ(VK_SUCCESS, d->deviceTable.vkCreateFence(d->device, &info, nullptr, &f));
        return f;
    }
    VkResult status(VkFence f) { return d->deviceTable.vkGetFenceStatus(d->device, f); }
    void destroy(const std::vector<VkFence>& fences) {
        for (VkFence f : fences) d->deviceTable.vkDestroyFence(d->device, f, nullptr);
    }
    LavapipeDevice* d = nullptr;
};

TEST_F(ExternalFencePoolTest, OnlySignaledFencesComeBackResetUnlessASignaledOneIsAsked) {
    ExternalFencePool pool(&d->deviceTable, d->device);
    const VkFence pending = fence(false);
    const VkFence first = fence(true);
    const VkFence second = fence(true);
    pool.add(pending);
    pool.add(first);
    pool.add(second);

    VkFenceCreateInfo plain{};
    plain.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    EXPECT_EQ(first, pool.pop(&plain));  // the unsignaled fence is passed over
    EXPECT_EQ(VK_NOT_READY, status(first));
    VkFenceCreateInfo signaled = plain;
    signaled.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    EXPECT_EQ(second, pool.pop(&signaled));
    EXPECT_EQ(VK_SUCCESS, status(second));
    EXPECT_EQ(VK_NULL_HANDLE, pool.pop(&plain));  // only the unsignaled one is left
    EXPECT_EQ(std::vector<VkFence>{pending}, pool.popAll());
    EXPECT_EQ(0u, pool.size());
    destroy({pending, first, second});
}

TEST_F(ExternalFencePoolTest, EachNewLargestSizeIsLoggedOnce) {
    ExternalFencePool pool(&d->deviceTable, d->device, 2);
    std::vector<VkFence> fences;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        fences.push_back(fence(false));
        pool.add(fences.back());
    }
    pool.popAll();
    pool.add(fences[0]);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("has increased to size 3")) << log;
    EXPECT_NE(std::string::npos, log.find("has increased to size 4")) << log;
    EXPECT_EQ(std::string::npos, log.find("has increased to size 2")) << log;
    EXPECT_EQ(std::string::npos, log.find("has increased to size 1")) << log;
    pool.popAll();
    destroy(fences);
}

// Past its cap the pool gives up its oldest fence not in use, for its owner to destroy; while
// every fence is in use it keeps them all.
TEST_F(ExternalFencePoolTest, PastItsCapTheOldestFenceNotInUseLeaves) {
    ExternalFencePool pool(&d->deviceTable, d->device, 5, 3);
    std::vector<VkFence> fences;
    for (int i = 0; i < 5; ++i) fences.push_back(fence(false));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(VK_NULL_HANDLE, pool.add(fences[i]));
    const auto busy = [&](VkFence f) { return f == fences[0]; };
    EXPECT_EQ(fences[1], pool.add(fences[3], busy));
    EXPECT_EQ(3u, pool.size());
    EXPECT_EQ(VK_NULL_HANDLE, pool.add(fences[4], [](VkFence) { return true; }));
    EXPECT_EQ((std::vector<VkFence>{fences[0], fences[2], fences[3], fences[4]}), pool.popAll());
    destroy(fences);
}

TEST_F(ExternalFencePoolTest, APoolDestroyedWithFencesStillPooledEndsTheProcess) {
    const VkFence f = fence(false);
    EXPECT_DEATH(
        {
            ExternalFencePool pool(&d->deviceTable, d->device);
            pool.add(f);
        },
        "destroyed but 1 fences still not destroyed");
    destroy({f});
}

std::vector<VkFence> sDestroyed;
PFN_vkDestroyFence sRealDestroyFence = nullptr;
void VKAPI_CALL countingDestroyFence(VkDevice device, VkFence fence,
                                     const VkAllocationCallbacks* allocator) {
    sDestroyed.push_back(fence);
    sRealDestroyFence(device, fence, allocator);
}

// A device made through the decoder state holds a pool; destroying the device destroys what it
// pooled.
TEST(ExternalFencePoolDevice, ADestroyedDeviceDestroysItsPooledFences) {
    nimbrel::test::VkStateHarness h;
    if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation";
    const VkInstance instance = h.createInstance();
    const VkDevice device = h.createDevice(h.physicalDevice(instance));
    ASSERT_NE(VK_NULL_HANDLE, device);
    zandle_vk::VulkanDispatch* vk = zandle_vk::dispatch_VkDevice(device);
    const VkDevice host = zandle_vk::try_unbox_VkDevice(device);
    auto& record = h.records().deviceInfo.at(host);
    ASSERT_TRUE(record.externalFencePool);
    ASSERT_TRUE(record.decompPipelineManager);
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence pooled[2] = {};
    for (VkFence& f : pooled) {
        ASSERT_EQ(VK_SUCCESS, vk->vkCreateFence(host, &info, nullptr, &f));
        record.externalFencePool->add(f);
    }
    // The device's own table counts its fence destroys; it goes with the device.
    sDestroyed.clear();
    sRealDestroyFence = vk->vkDestroyFence;
    vk->vkDestroyFence = &countingDestroyFence;
    h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
    EXPECT_EQ((std::vector<VkFence>{pooled[0], pooled[1]}), sDestroyed);
    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
}

}  // namespace
