// The colour-buffer registrations through the Vulkan packet loop on a real frame buffer (our GL
// translator over llvmpipe, no window; the Vulkan emulation on lavapipe).

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <cstring>
#include <vector>

#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"

namespace {

using Bytes = nimbrel::testing::VkWireBytes;

class VkDecoderColorBufferCasesTest : public nimbrel::testing::VulkanFrameBufferTest {};

std::vector<uint8_t> resultBytes(VkResult result) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &result, 4);
    return out;
}

// Both registrations set up the Vulkan side of the colour buffer they name, whatever image or
// buffer comes with it; a colour buffer that does not exist is out of device memory.
TEST_F(VkDecoderColorBufferCasesTest, RegistrationsSetUpTheNamedColorBuffer) {
    nimbrel::test::CommandHarness h;
    ASSERT_TRUE(h.start());
    nimbrel::testing::VkInProcessTransport road;
    const uint32_t opcodes[] = {zandle_vk::OP_vkRegisterImageColorBufferBRONTEL,
                                zandle_vk::OP_vkRegisterBufferColorBufferBRONTEL};
    for (uint32_t opcode : opcodes) {
        const uint32_t handle = fb().createColorBuffer(16, 8, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        ASSERT_NE(0u, handle);
        EXPECT_EQ(VK_NULL_HANDLE, getColorBufferInfo(handle).image) << opcode;
        Bytes p;
        p.handle(h.device).u64(0).u32(handle);
        EXPECT_EQ(road.call(opcode, p), resultBytes(VK_SUCCESS)) << opcode;
        const VkEmulation::ColorBufferInfo info = getColorBufferInfo(handle);
        EXPECT_NE(VK_NULL_HANDLE, info.image) << opcode;
        EXPECT_EQ(16u, info.imageCreateInfo.extent.width) << opcode;
        EXPECT_EQ(8u, info.imageCreateInfo.extent.height) << opcode;
        // Again: the same colour buffer, already set up.
        EXPECT_EQ(road.call(opcode, p), resultBytes(VK_SUCCESS)) << opcode;
        EXPECT_EQ(info.image, getColorBufferInfo(handle).image) << opcode;
        fb().closeColorBuffer(handle);

        Bytes unknown;
        unknown.handle(h.device).u64(0).u32(0xdead);
        EXPECT_EQ(road.call(opcode, unknown), resultBytes(VK_ERROR_OUT_OF_DEVICE_MEMORY)) << opcode;
    }
    EXPECT_FALSE(road.decoder->faulted());
}

}  // namespace
