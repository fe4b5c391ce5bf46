// The snapshot recorder behind the decoder: a guest's scene on lavapipe through the encoder and
// the decoder, with snapshots on, files the creating commands of its live objects in recording
// order, each bind with its object, and nothing of what it destroyed.

#include "stream-servers/vulkan/VkDecoderSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestEncoderOptions;
using nimbrel::testing::VkGuestProcess;
using zandle_vk::VkDecoderSnapshot;
using zandle_vk::VkReconstruction;
using namespace zandle_vk;  // the opcodes

std::vector<uint32_t> opcodes(const VkReconstruction::Saved& s) {
    std::vector<uint32_t> ops;
    for (size_t at = 0; at + 8 <= s.packets.size();) {
        uint32_t op, len;
        memcpy(&op, s.packets.data() + at, 4);
        memcpy(&len, s.packets.data() + at + 4, 4);
        ops.push_back(op);
        at += len;
    }
    return ops;
}

std::vector<uint64_t> handles(const VkReconstruction::Saved& s) {
    std::vector<uint64_t> hs(s.handles.size() / 8);
    if (!hs.empty()) memcpy(hs.data(), s.handles.data(), s.handles.size());
    return hs;
}

struct VkDecoderSnapshotTest : ::testing::Test {
    static void SetUpTestSuite() {
        namespace fc = tavoro::featurecontrol;
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings ||
                   f == fc::VulkanSnapshots;
        });
    }
    void SetUp() override {
        if (!nimbrel::test::VkStateHarness::liveEmulation()) GTEST_SKIP() << "no Vulkan here";
        ASSERT_TRUE(VkDecoderSnapshot::enabled());
    }
    VkReconstruction::Saved saved() {
        std::lock_guard<std::mutex> hold(VkDecoderSnapshot::get()->lock());
        return VkDecoderSnapshot::get()->reconstruction().saveBuffers();
    }
    std::atomic<uint32_t> hostCounter{0};
    VkGuestProcess process;
};

TEST_F(VkDecoderSnapshotTest, TheScenesLiveObjectsAreFiledInRecordingOrderAndGoWithTheirDestroys) {
    nimbrel::testing::VkInProcessTransport transport(&hostCounter);
    VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);
    const size_t before = saved().packets.size();
    ASSERT_EQ(before, 0u);

    VkReconstruction::Saved during;
    nimbrel::testing::VkSceneOptions options;
    options.readBack = false;
    options.beforeTeardown = [&] { during = saved(); };
    const auto seen = nimbrel::testing::runVkScene(nimbrel::testing::vkGuestDispatch(), options);
    ASSERT_EQ(seen.failure, "");

    // Creates in recording order; the memory binds right after the memories they name; the
    // count-only enumeration and the queue fetch (its queue was boxed by the device) left no
    // record of their own.
    const std::vector<uint32_t> expected = {
        OP_vkCreateInstance,    OP_vkEnumeratePhysicalDevices, OP_vkCreateDevice,
        OP_vkCreateBuffer,      OP_vkCreateImage,              OP_vkAllocateMemory,
        OP_vkAllocateMemory,    OP_vkBindBufferMemory,         OP_vkBindImageMemory,
        OP_vkCreateCommandPool, OP_vkAllocateCommandBuffers,   OP_vkCreateFence};
    EXPECT_EQ(opcodes(during), expected);
    // The device record's handles are the device and the queue it boxed, so that a replay
    // gives both their values back.
    const std::vector<uint64_t> hs = handles(during);
    ASSERT_GE(hs.size(), 4u);
    EXPECT_EQ(hs[1], reinterpret_cast<uint64_t>(seen.physicalDevices[0]));
    EXPECT_EQ(hs.size(), 11u) << "instance, physical device, device, queue, buffer, image, two "
                                 "memories, pool, command buffer, fence";

    // Everything destroyed: nothing is left to save.
    EXPECT_EQ(saved().packets.size(), 0u);
    EXPECT_EQ(VkDecoderSnapshot::get()->reconstruction().liveApiCount(), 0u);
}

}  // namespace
