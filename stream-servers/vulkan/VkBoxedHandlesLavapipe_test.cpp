// Boxed handles of real lavapipe objects: the host calls go through the box's table with the
// unboxed host handles.

#include <gtest/gtest.h>

#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "tests/support/LavapipeDevice.h"

namespace zandle_vk {
namespace {

TEST(VkBoxedHandlesLavapipe, BoxedDeviceCallsThroughItsTable) {
    nimbrel::test::LavapipeDevice* lp = nimbrel::test::LavapipeDevice::get();
    ASSERT_NE(nullptr, lp);
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();

    const VkDevice device = state->new_boxed_VkDevice(lp->device, &lp->deviceTable, false);
    const VkQueue queue = state->new_boxed_VkQueue(lp->queue, &lp->deviceTable, false);
    ASSERT_NE(VK_NULL_HANDLE, device);
    EXPECT_NE(lp->device, device);
    EXPECT_EQ(device, unboxed_to_boxed_VkDevice(lp->device));

    VulkanDispatch* vk = dispatch_VkDevice(device);
    ASSERT_EQ(&lp->deviceTable, vk);
    EXPECT_EQ(VK_SUCCESS, vk->vkDeviceWaitIdle(unbox_VkDevice(device)));
    EXPECT_EQ(VK_SUCCESS, dispatch_VkQueue(queue)->vkQueueWaitIdle(unbox_VkQueue(queue)));

    // A buffer boxed by the create mapping, used through the unwrap mapping, dropped by the
    // destroy mapping.
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 4096;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreateBuffer(unbox_VkDevice(device), &info, nullptr, &buffer));
    const VkBuffer host = buffer;
    BoxedHandleCreateMapping create(state);
    BoxedHandleUnwrapMapping unwrap(state);
    BoxedHandleDestroyMapping destroy(state);
    create.mapHandles_VkBuffer(&buffer, 1);
    const VkBuffer boxed = buffer;
    EXPECT_EQ(Tag_VkBuffer, boxedHandleTypeTag(handleToU64(boxed)));
    unwrap.mapHandles_VkBuffer(&buffer, 1);
    EXPECT_EQ(host, buffer);
    VkMemoryRequirements req{};
    vk->vkGetBufferMemoryRequirements(unbox_VkDevice(device), buffer, &req);
    EXPECT_GE(req.size, 4096u);
    vk->vkDestroyBuffer(unbox_VkDevice(device), buffer, nullptr);
    VkBuffer toDrop = boxed;
    destroy.mapHandles_VkBuffer(&toDrop, 1);
    EXPECT_EQ(VK_NULL_HANDLE, try_unbox_VkBuffer(boxed));

    // Deleting the boxes leaves the devices' own table (not the registry's) and erases the
    // reverse entries.
    state->delete_VkQueue(queue);
    state->delete_VkDevice(device);
    EXPECT_EQ(VK_NULL_HANDLE, unboxed_to_boxed_VkDevice(lp->device));
    EXPECT_EQ(VK_NULL_HANDLE, try_unbox_VkDevice(device));
    EXPECT_NE(nullptr, lp->deviceTable.vkDeviceWaitIdle);
}

}  // namespace
}  // namespace zandle_vk
