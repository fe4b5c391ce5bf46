// Guest memory imported from a colour buffer on a real frame buffer (our GL translator over
// llvmpipe, the Vulkan emulation on lavapipe): what GL wrote is what a copy out of an image bound
// to the imported memory reads.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <cstring>
#include <vector>

#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::VkStateHarness;

// Fills a small colour buffer through the frame buffer's GL upload, then reads it back by Vulkan
// alone and compares the bytes. The decoder's allocation handler imports the buffer's memory, an
// image of the same shape is bound to it, and a copy lands in a second guest allocation that the
// host can read. Order matters: the pixels are uploaded before the Vulkan setup, whose record then
// supplies the image's create info, bind offset and layout. Decoder handlers take the boxed
// device, while direct driver calls take the unboxed one.
class VkDecoderGlobalStateMemoryColorBufferTest : public nimbrel::testing::VulkanFrameBufferTest {};

TEST_F(VkDecoderGlobalStateMemoryColorBufferTest, AGlPatternReadsBackThroughImportedMemory) {
    ASSERT_NE(nullptr, getGlobalVkEmulation());
    VkStateHarness h;
    ASSERT_EQ(getGlobalVkEmulation(), h.emulation);
    const VkInstance instance = h.createInstance(VK_API_VERSION_1_1);
    ASSERT_NE(VK_NULL_HANDLE, instance);
    const VkDevice device = h.createDevice(h.physicalDevice(instance));
    ASSERT_NE(VK_NULL_HANDLE, device);
    const VkDevice hostDevice = zandle_vk::try_unbox_VkDevice(device);
    zandle_vk::VulkanDispatch* vk = zandle_vk::dispatch_VkDevice(device);
    const auto& memoryProperties = h.records().physicalDeviceInfo.at(
        h.records().deviceInfo.at(hostDevice).physicalDevice).memoryProperties;
    // One index serves both the import and the readback, so it has to be host-visible for the
    // mapped pointer at the end to exist.
    const uint32_t type = 0;
    const VkMemoryPropertyFlags flags = memoryProperties.memoryTypes[type].propertyFlags;

    constexpr int kW = 32, kH = 16;
    const uint32_t handle =
        fb().createColorBuffer(kW, kH, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    ASSERT_NE(0u, handle);
    ASSERT_EQ(0, fb().openColorBuffer(handle));
    std::vector<uint8_t> pixels(size_t(kW) * kH * 4);
    // A row is 128 bytes and i * 13 repeats every 256, so without the shift rows 0 and 2 would
    // match. With it, byte 0 is 0 and byte 256 is 2, which exposes misplaced rows.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 13 + (i >> 7));
    ASSERT_TRUE(fb().updateColorBuffer(handle, 0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE,
                                       pixels.data(), pixels.size()));
    // The guest learns the image's shape from the colour buffer, as its driver does.
    ASSERT_TRUE(setupVkColorBuffer(handle, false, flags, nullptr, nullptr, nullptr, nullptr));
    const VkEmulation::ColorBufferInfo colorBuffer = getColorBufferInfo(handle);

    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkImageCreateInfo imageInfo = colorBuffer.imageCreateInfo;
    imageInfo.pNext = &external;
    imageInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    imageInfo.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Vulkan requires this usage for the source of an image-to-buffer copy; the colour buffer's
    // own usage bits stay.
    imageInfo.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage image = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreateImage(hostDevice, &imageInfo, nullptr, &image));

    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    // A dedicated allocation names its image, so the image has to exist before the memory.
    dedicated.image = image;
    VkImportColorBufferInfoBRONTEL import{VK_STRUCTURE_TYPE_IMPORT_COLOR_BUFFER_INFO_BRONTEL,
                                          &dedicated, handle};
    // A size of 1 cannot hold the 32 * 16 * 4 = 2048 bytes of pixels, so the import depends on the
    // handler not taking the guest's size literally.
    VkMemoryAllocateInfo allocateInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &import, 1, type};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkAllocateMemory(&h.pool, device, &allocateInfo, nullptr,
                                                       &memory, h.context));
    const VkDeviceMemory hostMemory = zandle_vk::try_unbox_VkDeviceMemory(memory);
    ASSERT_EQ(VK_SUCCESS, vk->vkBindImageMemory(hostDevice, image, hostMemory,
                                                colorBuffer.memory.bindOffset));

    VkMemoryAllocateInfo readbackInfo{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                      pixels.size(), type};
    VkDeviceMemory readback = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkAllocateMemory(&h.pool, device, &readbackInfo, nullptr,
                                                       &readback, h.context));
    const VkDeviceMemory hostReadback = zandle_vk::try_unbox_VkDeviceMemory(readback);
    const VkBuffer buffer =
        nimbrel::test::boundTransferBuffer(hostDevice, vk, pixels.size(), hostReadback);
    ASSERT_NE(VK_NULL_HANDLE, buffer);
    ASSERT_TRUE(nimbrel::test::submitOnce(h.state, hostDevice, vk, [&](VkCommandBuffer cb) {
        // The image was created as UNDEFINED, but a transition from that layout would let the
        // driver discard the imported texels.
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        // The contents are the colour buffer's, in the layout it left them.
        barrier.oldLayout = colorBuffer.currentLayout;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &barrier);
        // Zero row length and image height mean tightly packed rows, the same layout as the
        // uploaded pixels, so one memcmp is enough.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {uint32_t(kW), uint32_t(kH), 1};
        vk->vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                                   &region);
    }));
    const auto* out = static_cast<const uint8_t*>(h.state->getMappedHostPointer(hostReadback));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, memcmp(pixels.data(), out, pixels.size()));

    // The buffer and image came straight from the driver, so the test destroys them itself; both
    // memories go with the instance.
    vk->vkDestroyBuffer(hostDevice, buffer, nullptr);
    vk->vkDestroyImage(hostDevice, image, nullptr);
    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
    fb().closeColorBuffer(handle);
}

}  // namespace
