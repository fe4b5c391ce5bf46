// The memory, image and memory-query commands lavapipe lacks, through the Vulkan packet loop on
// the stub Vulkan library (which has every entry): each reaches its entry with the arguments the
// packet carried; the host-only ones never do, and answer their whole refused layout.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubLibrary.h"
#include "tests/support/VkWireBytes.h"

namespace {

using Bytes = nimbrel::testing::VkWireBytes;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::VulkanDispatch;

// Builds the reply of a command that produced no output: `zeros` zero bytes, then the four-byte
// result. zerosThen(8, r) is 12 bytes, an empty handle followed by r.
std::vector<uint8_t> zerosThen(size_t zeros, VkResult result) {
    std::vector<uint8_t> out(zeros + 4, 0);
    std::memcpy(out.data() + zeros, &result, 4);
    return out;
}

// Runs the commands against a stub driver whose calls can be counted by name, so a test can tell a
// command that reached its entry from one answered by the decoder alone. Set-up makes one memory
// and one image, and both members hold boxes.
class VkDecoderMemoryStubTest : public ::testing::Test {
protected:
    // Selects the stub before the first harness of the suite starts, so that h.start() in SetUp
    // comes up on it.
    static void SetUpTestSuite() { nimbrel::test::useVkStub(); }
    void SetUp() override {
        ASSERT_TRUE(nimbrel::test::useVkStub().loaded());
        ASSERT_TRUE(h.start());
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4096, 0};
        ASSERT_EQ(VK_SUCCESS, h.state->on_vkAllocateMemory(&h.pool, h.device, &info, nullptr,
                                                           &memory, h.context));
        VkImageCreateInfo imageInfo{};
        imageInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        imageInfo.imageType = VK_IMAGE_TYPE_2D;
        imageInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
        imageInfo.extent = {4, 4, 1};
        imageInfo.mipLevels = imageInfo.arrayLayers = 1;
        imageInfo.samples = VK_SAMPLE_COUNT_1_BIT;
        imageInfo.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        // Made on the driver and boxed: only host calls take it here.
        VkImage hostImage = VK_NULL_HANDLE;
        // Created with the driver's device handle and outside the state object, so the box is made
        // by hand on the next line, and TearDown has to destroy the image in the same way.
        ASSERT_EQ(VK_SUCCESS, h.vk->vkCreateImage(h.hostDevice, &imageInfo, nullptr, &hostImage));
        image = zandle_vk::new_boxed_non_dispatchable_VkImage(hostImage);
        // Comes last so that the calls made during set-up do not count: the tests compare absolute
        // numbers such as 0 and 1.
        stub().reset();
    }
    void TearDown() override {
        // The null checks matter because TearDown also runs after a failed ASSERT in SetUp. In
        // both branches the handle is unboxed for the driver or state call first, and the box is
        // deleted only afterwards, when nothing needs it.
        if (image) {
            h.vk->vkDestroyImage(h.hostDevice, zandle_vk::try_unbox_VkImage(image), nullptr);
            zandle_vk::delete_VkImage(image);
        }
        if (memory) {
            h.state->on_vkFreeMemory(&h.pool, h.device, zandle_vk::try_unbox_VkDeviceMemory(memory),
                                     nullptr);
            zandle_vk::delete_VkDeviceMemory(memory);
        }
    }
    static const nimbrel::test::VkStub& stub() { return nimbrel::test::useVkStub(); }

    nimbrel::test::CommandHarness h;
    nimbrel::testing::VkInProcessTransport road;
    VkDeviceMemory memory = VK_NULL_HANDLE;   // boxed
    VkImage image = VK_NULL_HANDLE;           // boxed
};

// Wraps both stub entries to record their arguments, then sends one packet for each command. The
// recorded handles are compared with the unboxed ones, which shows that the decoder translated the
// boxes before calling the driver.
TEST_F(VkDecoderMemoryStubTest, PriorityAndModifierQueriesReachTheDriverWithTheirArguments) {
    VkDeviceMemory seenMemory = VK_NULL_HANDLE;
    float seenPriority = 0.f;
    VkImage seenImage = VK_NULL_HANDLE;
    InPlaceOverrides table(h.vk);
    // The original entries are taken from the saved table so that the wrappers can forward to
    // them. Going through h.vk after apply() would call the wrapper again, and without forwarding
    // the stub's call counts would stay at zero.
    auto priority = table.saved.vkSetDeviceMemoryPriorityEXT;
    auto modifier = table.saved.vkGetImageDrmFormatModifierPropertiesEXT;
    ASSERT_NE(nullptr, priority);
    ASSERT_NE(nullptr, modifier);
    table.o.override<&VulkanDispatch::vkSetDeviceMemoryPriorityEXT>(
        [&](VkDevice device, VkDeviceMemory m, float p) {
            seenMemory = m;
            seenPriority = p;
            priority(device, m, p);
        });
    table.o.override<&VulkanDispatch::vkGetImageDrmFormatModifierPropertiesEXT>(
        [&](VkDevice device, VkImage i, VkImageDrmFormatModifierPropertiesEXT* out) {
            seenImage = i;
            const VkResult r = modifier(device, i, out);
            // Written after the forwarded call, so it replaces whatever the stub stored. Its eight
            // bytes are all different, so a wrong byte order or offset in the reply would show.
            out->drmFormatModifier = 0x0102030405060708ull;
            return r;
        });
    table.apply();

    Bytes setPriority;
    setPriority.handle(h.device).handle(memory).f32(0.5f);
    EXPECT_TRUE(road.call(zandle_vk::OP_vkSetDeviceMemoryPriorityEXT, setPriority).empty());
    EXPECT_EQ(zandle_vk::try_unbox_VkDeviceMemory(memory), seenMemory);
    // Exact comparison is fine here: 0.5 has an exact float representation and travels as raw
    // bits.
    EXPECT_EQ(0.5f, seenPriority);
    EXPECT_EQ(1u, stub().calls("vkSetDeviceMemoryPriorityEXT"));

    Bytes query;
    query.handle(h.device).handle(image).head(VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_PROPERTIES_EXT).u64(0);
    Bytes expected;
    expected.head(VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_PROPERTIES_EXT)
        .u64(0x0102030405060708ull)
        .u32(VK_SUCCESS);
    EXPECT_EQ(road.call(zandle_vk::OP_vkGetImageDrmFormatModifierPropertiesEXT, query), expected.b);
    EXPECT_EQ(zandle_vk::try_unbox_VkImage(image), seenImage);
    EXPECT_EQ(1u, stub().calls("vkGetImageDrmFormatModifierPropertiesEXT"));
}

// A buffer view the driver fails to make answers the handle bytes unboxed (zero) and the error.
TEST_F(VkDecoderMemoryStubTest, FailedBufferViewAnswersAnUnboxedHandle) {
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = 256;
    bufferInfo.usage = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateBuffer(&h.pool, h.device, &bufferInfo, nullptr, &buffer));
    // Injected after the buffer has been made and just before the packet. The ASSERT makes sure
    // that the stub accepted the entry's name, otherwise the create would succeed and the test
    // would check the wrong path.
    ASSERT_TRUE(stub().injectResult("vkCreateBufferView", VK_ERROR_OUT_OF_HOST_MEMORY));
    // In order: the structure head, flags, buffer, format, offset and range, then the marker for
    // an absent allocator and the guest's handle slot. The slot is non-zero, so the eight zero
    // bytes expected in the reply cannot be its echo.
    Bytes view;
    view.handle(h.device)
        .head(VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO)
        .u32(0)
        .handle(buffer)
        .u32(VK_FORMAT_R8G8B8A8_UNORM)
        .u64(0)
        .u64(VK_WHOLE_SIZE)
        .be64(0)
        .u64(0x4242424242424242ull);
    EXPECT_EQ(road.call(zandle_vk::OP_vkCreateBufferView, view),
              zerosThen(8, VK_ERROR_OUT_OF_HOST_MEMORY));
    EXPECT_EQ(1u, stub().calls("vkCreateBufferView"));
    // The buffer was created through the state, so it is destroyed there with the driver's handle,
    // and its box is deleted separately.
    h.state->on_vkDestroyBuffer(&h.pool, h.device, zandle_vk::try_unbox_VkBuffer(buffer), nullptr);
    zandle_vk::delete_VkBuffer(buffer);
}

// Host descriptors and host pointers never cross, even where the driver has the entry: each
// command answers zeroed outputs and VK_ERROR_EXTENSION_NOT_PRESENT without a driver call.
TEST_F(VkDecoderMemoryStubTest, DescriptorAndPointerCommandsAreHostOnly) {
    struct Case {
        const char* name;
        uint32_t opcode;
        Bytes params;
        // 4 for a descriptor, 8 for an address, and 12 for a properties structure: sType, chain
        // word and one 32-bit mask.
        size_t zeros;   // output bytes before the result
    };
    std::vector<Case> cases;
    Bytes fd;
    // The last word, 77, is the initial value of the output. It and the non-zero outputs in the
    // packets below must come back as zero.
    fd.handle(h.device).head(VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR).handle(memory)
        .u32(VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT).u32(77);
    cases.push_back({"vkGetMemoryFdKHR", zandle_vk::OP_vkGetMemoryFdKHR, fd, 4});
    Bytes fdProperties;
    fdProperties.handle(h.device).u32(VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT).u32(3)
        .head(VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR).u32(5);
    cases.push_back({"vkGetMemoryFdPropertiesKHR", zandle_vk::OP_vkGetMemoryFdPropertiesKHR,
                     fdProperties, 12});
    Bytes hostPointer;
    // The marker says the pointer is present and one byte of pointee follows. push_back returns
    // nothing, so the chain ends there and the output structure is added in a separate statement.
    hostPointer.handle(h.device).u32(VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT)
        .be64(1).b.push_back(0x7f);
    hostPointer.head(VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT).u32(5);
    cases.push_back({"vkGetMemoryHostPointerPropertiesEXT",
                     zandle_vk::OP_vkGetMemoryHostPointerPropertiesEXT, hostPointer, 12});
    Bytes remote;
    remote.handle(h.device).head(VK_STRUCTURE_TYPE_MEMORY_GET_REMOTE_ADDRESS_INFO_NV)
        .handle(memory).u32(VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT).u64(9);
    cases.push_back({"vkGetMemoryRemoteAddressNV", zandle_vk::OP_vkGetMemoryRemoteAddressNV,
                     remote, 8});
    for (Case& c : cases) {
        std::vector<uint8_t> expected = zerosThen(c.zeros, VK_ERROR_EXTENSION_NOT_PRESENT);
        // In this table only the two properties structures have 12 output bytes, so the size is
        // enough to single them out. The sType overwrites the first four zeros, leaving the chain
        // word and the mask at zero.
        if (c.zeros == 12) {
            // An output structure keeps its sType and chain word.
            const uint32_t sType = c.opcode == zandle_vk::OP_vkGetMemoryFdPropertiesKHR
                                       ? VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR
                                       : VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
            std::memcpy(expected.data(), &sType, 4);
        }
        EXPECT_EQ(road.call(c.opcode, c.params), expected) << c.name;
        // The stub does have these entries, so a zero count means that the decoder answered
        // without trying them, not that there was nothing to call.
        EXPECT_EQ(0u, stub().calls(c.name)) << c.name;
    }
    EXPECT_FALSE(road.decoder->faulted());
}

}  // namespace
