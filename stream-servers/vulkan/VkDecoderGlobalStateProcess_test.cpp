// A guest process that goes away loses the Vulkan instances it made, with their devices, through
// the frame buffer's process clean-up; other processes keep theirs.
#include <gtest/gtest.h>

#include "stream-servers/RenderThreadInfo.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::VkStateHarness;

class VkDecoderGlobalStateProcessTest : public nimbrel::testing::VulkanFrameBufferTest {};

// Made on a render thread of process `puid`.
struct MadeByProcess {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
};

MadeByProcess makeAs(VkStateHarness& h, uint64_t puid) {
    RenderThreadInfo info;
    info.m_puid = puid;
    MadeByProcess made;
    made.instance = h.createInstance();
    if (made.instance) made.physicalDevice = h.physicalDevice(made.instance);
    if (made.physicalDevice) made.device = h.createDevice(made.physicalDevice);
    return made;
}

TEST_F(VkDecoderGlobalStateProcessTest, DepartedProcessLosesItsInstancesAndTheirDevices) {
    VkStateHarness h;
    ASSERT_NE(nullptr, h.emulation);
    const MadeByProcess gone = makeAs(h, 41);
    const MadeByProcess gone2 = makeAs(h, 41);
    const MadeByProcess stays = makeAs(h, 42);
    for (const MadeByProcess* m : {&gone, &gone2, &stays}) ASSERT_NE(VK_NULL_HANDLE, m->device);
    const VkInstance goneHost = zandle_vk::try_unbox_VkInstance(gone.instance);
    const VkDevice goneDevice = zandle_vk::try_unbox_VkDevice(gone.device);
    const VkInstance staysHost = zandle_vk::try_unbox_VkInstance(stays.instance);

    fb().cleanupProcGLObjects(41);
    for (const MadeByProcess* m : {&gone, &gone2}) {
        EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkInstance(m->instance));
        EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkPhysicalDevice(m->physicalDevice));
        EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDevice(m->device));
    }
    {
        VkDecoderGlobalState::Impl& im = h.records();
        std::lock_guard<VkDecoderGlobalState> hold(*h.state);
        EXPECT_EQ(0u, im.instanceInfo.count(goneHost));
        EXPECT_EQ(0u, im.deviceInfo.count(goneDevice));
        EXPECT_EQ(1u, im.instanceInfo.count(staysHost));
    }
    // The other process's objects still work.
    VkQueue queue = VK_NULL_HANDLE;
    h.state->on_vkGetDeviceQueue(&h.pool, stays.device, 0, 0, &queue);
    EXPECT_NE(VK_NULL_HANDLE, queue);

    // The guest's own destroy of a cleaned-up instance is refused, and a second clean-up finds
    // nothing.
    const uint64_t refused = h.refusals();
    h.state->on_vkDestroyInstance(&h.pool, gone.instance, nullptr);
    EXPECT_EQ(refused + 1, h.refusals());
    fb().cleanupProcGLObjects(41);

    // A destroyed instance's clean-up is gone with it.
    h.state->on_vkDestroyInstance(&h.pool, stays.instance, nullptr);
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkInstance(stays.instance));
    fb().cleanupProcGLObjects(42);
}

}  // namespace
