// The decoder state's handlers of buffers, images, views, samplers and linear layouts on
// lavapipe, called as the decoder calls them: the device boxed, every other handle the host's.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "stream-servers/vulkan/VkHostSettings.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::allocateHostMemory;
using nimbrel::test::adoptHostMemory;
using nimbrel::test::freeHostMemory;
using nimbrel::test::InPlaceOverrides;
using nimbrel::test::VkStateHarness;
using zandle_vk::VulkanDispatch;

// Collects the sType of each struct in the order the chain links them, starting at the node passed
// in, so callers hand over a create info's pNext and not the create info itself. A null chain
// gives an empty vector, which is how a fully stripped chain is recognised.
std::vector<VkStructureType> chainTypes(const void* chain) {
    std::vector<VkStructureType> types;
    for (auto* s = static_cast<const VkBaseInStructure*>(chain); s; s = s->pNext) {
        types.push_back(s->sType);
    }
    return types;
}

// A guest's enumeration member may hold any 32 bits.
template <class E>
void setRaw(E* member, uint32_t value) {
    // The value is copied as bytes because converting an out-of-range integer to an enumeration
    // without a fixed underlying type is undefined. The size check makes sure the four bytes fill
    // the member exactly.
    static_assert(sizeof(E) == sizeof(value));
    memcpy(member, &value, sizeof(value));
}

// Builds the valid baseline that the refusal cases change one field at a time, so a refusal can be
// traced to that field. The transfer usages serve the clear and the copy, and the sampled usage
// lets views be made of the image.
VkImageCreateInfo imageInfo(uint32_t width, uint32_t height,
                            VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

// Covers one level and one layer of the colour aspect. The view must agree with the image's format
// unless the caller is testing just that, so both helpers default to the same one.
VkImageViewCreateInfo viewInfo(VkImage image, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return info;
}

// Only the size varies between callers. The transfer usages let the buffer be the target of an
// image copy.
VkBufferCreateInfo bufferInfo(VkDeviceSize size) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return info;
}

// Fixture that owns one instance and one device made through the decoder's handlers. The device is
// kept in two forms: the boxed handle goes to the handlers, the unboxed one to direct host calls
// and to lookups in the records.
class VkImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves every handle null, which TearDown and the derived fixture both have to
        // cope with.
        if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
        instance = h.createInstance(VK_API_VERSION_1_1);
        ASSERT_NE(VK_NULL_HANDLE, instance);
        physicalDevice = h.physicalDevice(instance);
        ASSERT_NE(VK_NULL_HANDLE, physicalDevice);
        device = h.createDevice(physicalDevice);
        ASSERT_NE(VK_NULL_HANDLE, device);
        // Both come from the boxed device. Replacing entries in this dispatch table is how the
        // tests see or fake the host calls that the handlers make for the device.
        host = zandle_vk::try_unbox_VkDevice(device);
        vk = zandle_vk::dispatch_VkDevice(device);
        VkPhysicalDeviceMemoryProperties props{};
        h.state->on_vkGetPhysicalDeviceMemoryProperties(&h.pool, physicalDevice, &props);
        // Takes the first host-visible type, because the tests map memory of this type to read
        // results back. The index stays 0 if the loop finds none.
        for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
            if (props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
                hostVisibleType = i;
                break;
            }
        }
    }
    void TearDown() override {
        // The instance is null when SetUp skipped or when a test has already destroyed it.
        // Destroying it also takes the device and whatever a test left on it, so tests need not
        // destroy each object themselves.
        if (instance) h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
    }

    // Returns the host's handle, since the handlers take every handle but the device unboxed. A
    // refused create leaves the box null and so gives a null image; the result code is lost unless
    // the caller passes a place for it.
    VkImage createImage(const VkImageCreateInfo& info, VkResult* result = nullptr) {
        VkImage boxed = VK_NULL_HANDLE;
        const VkResult r = h.state->on_vkCreateImage(&h.pool, device, &info, nullptr, &boxed);
        if (result) *result = r;
        return zandle_vk::try_unbox_VkImage(boxed);
    }
    // Drops the result code, so a failure shows only as a null handle. The box is dropped too; a
    // test that needs it later has to look it up from the host handle.
    VkBuffer createBuffer(VkDeviceSize size) {
        VkBufferCreateInfo info = bufferInfo(size);
        VkBuffer boxed = VK_NULL_HANDLE;
        h.state->on_vkCreateBuffer(&h.pool, device, &info, nullptr, &boxed);
        return zandle_vk::try_unbox_VkBuffer(boxed);
    }
    // Asks through the decoder, so the sizes and type bits are those a guest would see and not the
    // host's raw answer.
    VkMemoryRequirements bufferRequirements(VkBuffer buffer) {
        VkMemoryRequirements r{};
        h.state->on_vkGetBufferMemoryRequirements(&h.pool, device, buffer, &r);
        return r;
    }

    VkStateHarness h;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;  // boxed
    VkDevice host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    uint32_t hostVisibleType = 0;
};

// A buffer made with its requirements and an image, bound through both bind forms; the image is
// cleared and copied into the buffer by commands recorded on the host: the buffer's memory holds
// the clear colour.
TEST_F(VkImagesTest, BoundImageClearedAndCopiedOutGivesItsClearColour) {
    constexpr uint32_t kSize = 16;
    const VkImage image = createImage(imageInfo(kSize, kSize));
    ASSERT_NE(VK_NULL_HANDLE, image);
    VkMemoryRequirements2 imageReqs{};
    imageReqs.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    VkImageMemoryRequirementsInfo2 reqsInfo{};
    reqsInfo.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
    reqsInfo.image = image;
    h.state->on_vkGetImageMemoryRequirements2KHR(&h.pool, device, &reqsInfo, &imageReqs);
    // RGBA8 takes 4 bytes a texel, so 16 x 16 texels need at least 1024 bytes. The host may ask
    // for more for its own tiling or alignment.
    ASSERT_GE(imageReqs.memoryRequirements.size, kSize * kSize * 4u);
    const VkDeviceMemory imageMemory =
        allocateHostMemory(device, imageReqs.memoryRequirements.size, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, imageMemory);
    VkBindImageMemoryInfo bindImage{};
    bindImage.sType = VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO;
    bindImage.image = image;
    bindImage.memory = imageMemory;
    // The image needs its memory before any command that touches it is recorded. This is the array
    // form of the bind, with one entry.
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkBindImageMemory2(&h.pool, device, 1, &bindImage));

    // 1024 bytes, exactly the tightly packed texels the copy writes.
    VkBufferCreateInfo info = bufferInfo(kSize * kSize * 4);
    VkBuffer boxedBuffer = VK_NULL_HANDLE;
    VkMemoryRequirements bufferReqs{};
    // One call makes the buffer and reports its requirements, so no separate query comes before
    // the allocation below.
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateBufferWithRequirementsBRONTEL(
                              &h.pool, device, &info, nullptr, &boxedBuffer, &bufferReqs));
    const VkBuffer buffer = zandle_vk::try_unbox_VkBuffer(boxedBuffer);
    ASSERT_NE(VK_NULL_HANDLE, buffer);
    ASSERT_GE(bufferReqs.size, info.size);
    // Bit i of memoryTypeBits allows memory type i. The buffer has to accept the host-visible
    // type, as its memory is mapped at the end.
    ASSERT_TRUE(bufferReqs.memoryTypeBits & (1u << hostVisibleType));
    const VkDeviceMemory bufferMemory =
        allocateHostMemory(device, bufferReqs.size, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, bufferMemory);
    VkBindBufferMemoryInfo bindBuffer{};
    bindBuffer.sType = VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO;
    bindBuffer.buffer = buffer;
    bindBuffer.memory = bufferMemory;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkBindBufferMemory2(&h.pool, device, 1, &bindBuffer));
    // The record is keyed by the host's buffer handle, and a successful bind must leave the
    // memory's handle in it.
    EXPECT_EQ(bufferMemory, h.records().bufferInfo.at(buffer).memory);

    // From here the host is called directly: the test checks that the handlers left real, usable
    // objects behind. Queue 0 of family 0 matches the command pool below, whose family index stays
    // at its zero default.
    VkQueue queue = VK_NULL_HANDLE;
    vk->vkGetDeviceQueue(host, 0, 0, &queue);
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreateCommandPool(host, &poolInfo, nullptr, &commandPool));
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = commandPool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkAllocateCommandBuffers(host, &alloc, &cb));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vk->vkBeginCommandBuffer(cb, &begin);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // Naming no family on either side means the barrier changes the layout without handing the
    // image from one queue family to another.
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = range;
    // Leaving the undefined layout lets the host discard the old texels, which is fine because the
    // clear overwrites all of them. No source access is set, as nothing has written the image yet.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
    // Opaque green. Each channel is stored as a normalised byte, so a texel becomes the bytes 00
    // FF 00 FF.
    const VkClearColorValue colour{{0.0f, 1.0f, 0.0f, 1.0f}};
    vk->vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
    // The second barrier makes the clear's writes visible to the copy's reads and moves the image
    // to the layout the copy names. Without it the copy could read texels that the clear has not
    // finished writing.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             0, 0, nullptr, 0, nullptr, 1, &barrier);
    // Row length and image height stay 0, which means tightly packed: row 1 starts right after row
    // 0, at texel 16, with no padding for the reading loop to step over.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kSize, kSize, 1};
    vk->vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                               &region);
    ASSERT_EQ(VK_SUCCESS, vk->vkEndCommandBuffer(cb));
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    ASSERT_EQ(VK_SUCCESS, vk->vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
    // There is no fence, so the wait for the idle queue is what guarantees that the copy has
    // finished before its memory is mapped.
    ASSERT_EQ(VK_SUCCESS, vk->vkQueueWaitIdle(queue));

    void* mapped = nullptr;
    ASSERT_EQ(VK_SUCCESS, vk->vkMapMemory(host, bufferMemory, 0, VK_WHOLE_SIZE, 0, &mapped));
    const auto* texels = static_cast<const uint32_t*>(mapped);
    // The bytes 00 FF 00 FF read as a little-endian 32-bit word give 0xFF00FF00. All 256 texels
    // are compared, and the index is printed for the first that differs.
    for (uint32_t i = 0; i < kSize * kSize; ++i) ASSERT_EQ(0xFF00FF00u, texels[i]) << i;
    vk->vkUnmapMemory(host, bufferMemory);

    vk->vkDestroyCommandPool(host, commandPool, nullptr);
    // The buffer and the image go before the memory they are bound to. The handlers get the host
    // handles, and both records must be gone afterwards.
    h.state->on_vkDestroyBuffer(&h.pool, device, buffer, nullptr);
    h.state->on_vkDestroyImage(&h.pool, device, image, nullptr);
    EXPECT_EQ(0u, h.records().bufferInfo.count(buffer));
    EXPECT_EQ(0u, h.records().imageInfo.count(image));
    freeHostMemory(device, bufferMemory);
    freeHostMemory(device, imageMemory);
}

// The records keep what the decoder's bounds read of a create info.
TEST_F(VkImagesTest, RecordsKeepTheCreateInfosShape) {
    // The numbers all differ (32, 8, 3, 2), so a record that swapped two fields would fail. Three
    // levels are allowed because the larger side of 32 has room for six.
    VkImageCreateInfo info = imageInfo(32, 8);
    info.mipLevels = 3;
    info.arrayLayers = 2;
    const VkImage image = createImage(info);
    ASSERT_NE(VK_NULL_HANDLE, image);
    const auto& record = h.records().imageInfo.at(image);
    // The record holds the host's device and not the boxed one. The checks for objects of another
    // device below depend on each object knowing its owner.
    EXPECT_EQ(host, record.device);
    EXPECT_EQ(VK_IMAGE_TYPE_2D, record.imageType);
    EXPECT_EQ(VK_FORMAT_R8G8B8A8_UNORM, record.format);
    EXPECT_EQ(32u, record.extent.width);
    EXPECT_EQ(8u, record.extent.height);
    EXPECT_EQ(3u, record.mipLevels);
    EXPECT_EQ(2u, record.arrayLayers);
    EXPECT_EQ(VK_SAMPLE_COUNT_1_BIT, record.samples);
    const VkBuffer buffer = createBuffer(4096);
    ASSERT_NE(VK_NULL_HANDLE, buffer);
    const auto& b = h.records().bufferInfo.at(buffer);
    EXPECT_EQ(4096u, b.size);
    // The size of 1 passed here does not matter; the call only borrows the helper's usage flags.
    EXPECT_EQ(bufferInfo(1).usage, b.usage);
    // A buffer that has not been bound yet has null memory in its record, so the field also tells
    // whether a bind has gone through.
    EXPECT_EQ(VK_NULL_HANDLE, b.memory);
}

// Binds that would put an object past its memory, on host-block memory or on another device's
// objects never reach the host.
TEST_F(VkImagesTest, BindsOutsideTheirMemoryOrDeviceAreRefusedWithoutAHostCall) {
    const VkBuffer buffer = createBuffer(4096);
    const VkImage image = createImage(imageInfo(16, 16));
    ASSERT_NE(VK_NULL_HANDLE, buffer);
    ASSERT_NE(VK_NULL_HANDLE, image);
    const VkMemoryRequirements reqs = bufferRequirements(buffer);
    // Room for three buffers, so the offset cases can start well inside the memory and still run
    // past its end, and the last bind has a place other than 0 to go to.
    const VkDeviceSize memorySize = 3 * reqs.size;
    const VkDeviceMemory memory = allocateHostMemory(device, memorySize, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, memory);
    // An invented handle that is only recorded, as part of a host block, and names no allocation.
    // The refusal therefore has to come from the record alone.
    const auto hostBlock = reinterpret_cast<VkDeviceMemory>(uintptr_t{0x5000});
    adoptHostMemory(device, hostBlock, 1 << 20, 32);
    // The same memory recorded under another device.
    const VkDevice other = h.createDevice(physicalDevice);
    ASSERT_NE(VK_NULL_HANDLE, other);
    // This is real memory with a valid record, so only its owner can be the reason to refuse it.
    const VkDeviceMemory otherMemory = allocateHostMemory(other, memorySize, hostVisibleType);
    ASSERT_NE(VK_NULL_HANDLE, otherMemory);
    // Unlike the host block above, this invented handle is given no record at all.
    const auto unknown = reinterpret_cast<VkDeviceMemory>(uintptr_t{0x6000});

    // The replacements below count a call and report success, so a bind that slipped through would
    // show up as a count and would not hand an invented handle to the driver.
    int binds = 0;
    InPlaceOverrides swap(vk);
    swap.o.override<&VulkanDispatch::vkBindBufferMemory>(
        [&](VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) { return ++binds, VK_SUCCESS; });
    swap.o.override<&VulkanDispatch::vkBindBufferMemory2>(
        [&](VkDevice, uint32_t, const VkBindBufferMemoryInfo*) { return ++binds, VK_SUCCESS; });
    swap.o.override<&VulkanDispatch::vkBindImageMemory>(
        [&](VkDevice, VkImage, VkDeviceMemory, VkDeviceSize) { return ++binds, VK_SUCCESS; });
    swap.apply();

    // The image has its own size and alignment, so the offsets in the table are functions of the
    // requirements and are worked out separately for buffer and image.
    VkMemoryRequirements imageReqs{};
    h.state->on_vkGetImageMemoryRequirements(&h.pool, device, image, &imageReqs);
    using Offset = std::function<VkDeviceSize(const VkMemoryRequirements&)>;
    const Offset zero = [](const VkMemoryRequirements&) { return VkDeviceSize{0}; };
    // With a size of 4096, an alignment of 64 and 12288 bytes of memory, the first offset is 8256
    // and the object ends at 12352, 64 bytes too far. The second offset is 2^64 - 64; adding 4096
    // wraps round to 4032, so a plain check of offset plus size would take it for a fit.
    struct Case {
        const char* what;
        VkDeviceMemory memory;
        Offset offset;
    } cases[] = {
        {"ends past the memory", memory,
         [&](const VkMemoryRequirements& r) { return memorySize - r.size + r.alignment; }},
        {"offset past the memory", memory,
         [](const VkMemoryRequirements& r) { return ~VkDeviceSize{0} - r.alignment + 1; }},
        {"host-block memory", hostBlock, zero},
        {"another device's memory", otherMemory, zero},
        {"memory without a record", unknown, zero},
        {"no memory", VK_NULL_HANDLE, zero},
    };
    for (const Case& c : cases) {
        // Read afresh for each case, so the count below is the refusals of that case alone.
        const uint64_t refused = h.refusals();
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
                  h.state->on_vkBindBufferMemory(&h.pool, device, buffer, c.memory,
                                                 c.offset(reqs)))
            << c.what;
        // The first entry is a good bind and only the second is bad. The batch must be refused as
        // a whole, or the buffer would be left bound by a call that reported failure.
        VkBindBufferMemoryInfo two[2] = {};
        for (auto& info : two) {
            info.sType = VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO;
            info.buffer = buffer;
            info.memory = memory;
        }
        two[1].memory = c.memory;
        two[1].memoryOffset = c.offset(reqs);
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
                  h.state->on_vkBindBufferMemory2(&h.pool, device, 2, two))
            << c.what;
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
                  h.state->on_vkBindImageMemory(&h.pool, device, image, c.memory,
                                                c.offset(imageReqs)))
            << c.what;
        // One refusal for each of the three handlers. The two-entry batch counts once, not once
        // per entry.
        EXPECT_EQ(refused + 3, h.refusals()) << c.what;
    }
    // An object of another device, and the command's own memory.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkBindBufferMemory(&h.pool, other, buffer, otherMemory, 0));
    // No case reached the host in any form, and the buffer's record still shows it as unbound,
    // including the good first entries of the batches.
    EXPECT_EQ(0, binds);
    EXPECT_EQ(VK_NULL_HANDLE, h.records().bufferInfo.at(buffer).memory);
    // The last place the buffer fits is taken.
    const VkDeviceSize last = (memorySize - reqs.size) / reqs.alignment * reqs.alignment;
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkBindBufferMemory(&h.pool, device, buffer, memory, last));
    EXPECT_EQ(1, binds);
    EXPECT_EQ(last, h.records().bufferInfo.at(buffer).memoryOffset);

    // The handle names no real allocation, so its record is removed by hand before tear-down
    // instead of being freed like the others.
    h.records().memoryInfo.erase(hostBlock);
    freeHostMemory(other, otherMemory);
    freeHostMemory(device, memory);
}

// Objects of one device are not found through another: destroys and queries of them make no
// host call and keep the records.
TEST_F(VkImagesTest, ObjectsOfAnotherDeviceAreRefused) {
    const VkDevice other = h.createDevice(physicalDevice);
    ASSERT_NE(VK_NULL_HANDLE, other);
    const VkBuffer buffer = createBuffer(256);
    const VkImage image = createImage(imageInfo(4, 4));
    ASSERT_NE(VK_NULL_HANDLE, image);
    // The handlers are called with the other device, so its dispatch table is the one a wrongly
    // forwarded call would use.
    VulkanDispatch* otherVk = zandle_vk::dispatch_VkDevice(other);
    int calls = 0;
    InPlaceOverrides swap(otherVk);
    swap.o.override<&VulkanDispatch::vkDestroyBuffer>(
        [&](VkDevice, VkBuffer, const VkAllocationCallbacks*) { ++calls; });
    swap.o.override<&VulkanDispatch::vkDestroyImage>(
        [&](VkDevice, VkImage, const VkAllocationCallbacks*) { ++calls; });
    swap.o.override<&VulkanDispatch::vkGetImageMemoryRequirements>(
        [&](VkDevice, VkImage, VkMemoryRequirements*) { ++calls; });
    swap.apply();
    const uint64_t refused = h.refusals();
    h.state->on_vkDestroyBuffer(&h.pool, other, buffer, nullptr);
    h.state->on_vkDestroyImage(&h.pool, other, image, nullptr);
    VkMemoryRequirements reqs{};
    // A nonzero start shows that the refused query writes zeros and does not just leave the output
    // alone.
    reqs.size = 77;
    h.state->on_vkGetImageMemoryRequirements(&h.pool, other, image, &reqs);
    VkImageViewCreateInfo view = viewInfo(image);
    // A non-null start value, so the null expected below must have been written by the refusing
    // handler.
    VkImageView out = reinterpret_cast<VkImageView>(uintptr_t{1});
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkCreateImageView(&h.pool, other, &view, nullptr, &out));
    EXPECT_EQ(VK_NULL_HANDLE, out);
    EXPECT_EQ(0, calls);
    EXPECT_EQ(0u, reqs.size);
    // One refusal each for the two destroys, the requirements query and the view.
    EXPECT_EQ(refused + 4, h.refusals());
    // The objects still belong to the first device, so a refused destroy must not drop their
    // records; otherwise they would be lost to later calls and to tear-down.
    EXPECT_EQ(1u, h.records().bufferInfo.count(buffer));
    EXPECT_EQ(1u, h.records().imageInfo.count(image));
}

// Images the host is not asked for: a colour-buffer swapchain image, extents and counts past the
// device's or the format's limits.
TEST_F(VkImagesTest, ImagesTheHostCannotTakeAreRefused) {
    h.records().deviceInfo.at(host).emulateTextureEtc2 = true;
    VkPhysicalDeviceProperties props{};
    h.state->on_vkGetPhysicalDeviceProperties(&h.pool, physicalDevice, &props);
    VkNativeBufferTAVORO native{};
    native.sType = VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO;
    // Each change is applied to a fresh 16 x 16 image. That size has the levels 16, 8, 4, 2 and 1,
    // so 6 levels are one too many. A sample count of 3 sets the bits for 1 and 2 samples at once,
    // where exactly one bit may be set. The two raw values have the top bit set, which reads as a
    // negative number if the member is taken as signed.
    struct Case {
        const char* what;
        std::function<void(VkImageCreateInfo&)> change;
    } cases[] = {
        {"native buffer", [&](VkImageCreateInfo& i) { i.pNext = &native; }},
        {"width past the limit",
         [&](VkImageCreateInfo& i) { i.extent.width = props.limits.maxImageDimension2D + 1; }},
        {"empty extent", [](VkImageCreateInfo& i) { i.extent.height = 0; }},
        {"2D with depth", [](VkImageCreateInfo& i) { i.extent.depth = 2; }},
        {"too many levels", [](VkImageCreateInfo& i) { i.mipLevels = 6; }},
        {"no layers", [](VkImageCreateInfo& i) { i.arrayLayers = 0; }},
        {"two sample bits", [](VkImageCreateInfo& i) { i.samples = VkSampleCountFlagBits(3); }},
        {"unknown format", [](VkImageCreateInfo& i) { i.format = VkFormat(0x7ffffff0); }},
        {"unknown type", [](VkImageCreateInfo& i) { i.imageType = VkImageType(7); }},
        {"format past the enumeration", [](VkImageCreateInfo& i) { setRaw(&i.format, 0x86797986u); }},
        {"tiling past the enumeration", [](VkImageCreateInfo& i) { setRaw(&i.tiling, 0x80000001u); }},
    };
    int creates = 0;
    InPlaceOverrides swap(vk);
    // Counts and then forwards to the function it replaced, so the good create at the end still
    // makes a real image. Calling through the patched table here would come back to this same
    // lambda.
    swap.o.override<&VulkanDispatch::vkCreateImage>(
        [&](VkDevice d, const VkImageCreateInfo* i, const VkAllocationCallbacks* a, VkImage* o) {
            ++creates;
            return swap.o.underlying().vkCreateImage(d, i, a, o);
        });
    swap.apply();
    for (const Case& c : cases) {
        VkImageCreateInfo info = imageInfo(16, 16);
        c.change(info);
        // Starts as success, so the failure expected below has to come from the handler.
        VkResult result = VK_SUCCESS;
        EXPECT_EQ(VK_NULL_HANDLE, createImage(info, &result)) << c.what;
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, result) << c.what;
    }
    EXPECT_EQ(0, creates);
    // The unchanged baseline is accepted and raises the count to 1. That shows the refusals above
    // came from the changed fields, and that the counter does see creates.
    EXPECT_NE(VK_NULL_HANDLE, createImage(imageInfo(16, 16)));
    EXPECT_EQ(1, creates);
}

// The guest's numbering of memory types, where the host hides some of them: a removed type's
// bit goes and the later ones move down. The same in all three requirement queries.
TEST_F(VkImagesTest, RequirementsNameMemoryTypesAsTheGuestNumbersThem) {
    // A mask row of the chosen device that keeps every type visible: only the removal acts.
    cindra::HostVisibleMemoryMaskEntry row{};
    memcpy(row.deviceUuid, h.emulation->deviceInfo.idProperties.deviceUUID, VK_UUID_SIZE);
    memcpy(row.driverUuid, h.emulation->deviceInfo.idProperties.driverUUID, VK_UUID_SIZE);
    row.memoryTypeMask = 0xFFFFFFFF;
    cindra::addHostVisibleMemoryMask(row);
    const VkBuffer buffer = createBuffer(256);
    const VkImage image = createImage(imageInfo(4, 4));
    ASSERT_NE(VK_NULL_HANDLE, image);
    // Captured by reference in the three replacements, so each case sets what the host reports
    // without replacing the functions again.
    uint32_t hostBits = 0;
    InPlaceOverrides swap(vk);
    swap.o.override<&VulkanDispatch::vkGetBufferMemoryRequirements>(
        [&](VkDevice, VkBuffer, VkMemoryRequirements* r) { r->memoryTypeBits = hostBits; });
    swap.o.override<&VulkanDispatch::vkGetImageMemoryRequirements>(
        [&](VkDevice, VkImage, VkMemoryRequirements* r) { r->memoryTypeBits = hostBits; });
    swap.o.override<&VulkanDispatch::vkGetImageMemoryRequirements2>(
        [&](VkDevice, const VkImageMemoryRequirementsInfo2*, VkMemoryRequirements2* r) {
            r->memoryRequirements.memoryTypeBits = hostBits;
        });
    swap.apply();
    // A reference into the records, reached from the device to its physical device. Changing it in
    // place takes effect on the next query.
    auto& physical = h.records().physicalDeviceInfo.at(h.records().deviceInfo.at(host).physicalDevice);
    // First case: the host allows types 0, 1 and 3 and type 1 is removed. Type 0 keeps its number
    // and type 3 becomes 2, giving 0b0101. Second case: types 0 and 1 are removed, so 2 and 3
    // become 0 and 1. The last case removes type 31, the top bit, above which nothing is left to
    // move down.
    struct Case {
        uint32_t removed, host, guest;
    } cases[] = {
        {0b0010, 0b1011, 0b0101},
        {0b0011, 0b1110, 0b0011},
        {0, 0b1011, 0b1011},
        {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu},
    };
    for (const Case& c : cases) {
        physical.removedMemoryTypes = c.removed;
        hostBits = c.host;
        VkMemoryRequirements r{};
        h.state->on_vkGetBufferMemoryRequirements(&h.pool, device, buffer, &r);
        EXPECT_EQ(c.guest, r.memoryTypeBits) << c.removed;
        // Cleared so that a query that wrote nothing could not pass on the previous answer.
        r = {};
        h.state->on_vkGetImageMemoryRequirements(&h.pool, device, image, &r);
        EXPECT_EQ(c.guest, r.memoryTypeBits) << c.removed;
        VkImageMemoryRequirementsInfo2 info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
        info.image = image;
        VkMemoryRequirements2 r2{};
        r2.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
        h.state->on_vkGetImageMemoryRequirements2(&h.pool, device, &info, &r2);
        EXPECT_EQ(c.guest, r2.memoryRequirements.memoryTypeBits) << c.removed;
    }
    // Put back, so the rest of the fixture's life sees the record without removed types.
    physical.removedMemoryTypes = 0;
}

// A failed combined create answers the host's error with zeroed requirements; a successful one
// the requirements of the object made.
TEST_F(VkImagesTest, CombinedCreatesGiveRequirementsOnlyForWhatTheyMade) {
    VkImageCreateInfo info = imageInfo(8, 8);
    VkImage image = VK_NULL_HANDLE;
    VkMemoryRequirements reqs{};
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateImageWithRequirementsBRONTEL(
                              &h.pool, device, &info, nullptr, &image, &reqs));
    VkMemoryRequirements direct{};
    // A separate query on the same image is the yardstick: the combined create must report what
    // the guest would get by asking afterwards.
    h.state->on_vkGetImageMemoryRequirements(&h.pool, device, zandle_vk::try_unbox_VkImage(image),
                                             &direct);
    EXPECT_EQ(direct.size, reqs.size);
    // 8 x 8 texels at 4 bytes are 256 bytes, the least the host can ask for.
    EXPECT_GE(reqs.size, 8u * 8u * 4u);
    EXPECT_EQ(direct.memoryTypeBits, reqs.memoryTypeBits);

    InPlaceOverrides swap(vk);
    // From here the host's own creates fail, so the error comes from the host and not from a
    // refusal. That is why the expected code is out of device memory and not the initialization
    // failure that refusals give.
    swap.o.fail<&VulkanDispatch::vkCreateImage>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    swap.o.fail<&VulkanDispatch::vkCreateBuffer>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    swap.apply();
    // The fill pattern and the non-null handle stand for stale guest memory. The zeros checked
    // below must be written by the handler on the failure path.
    memset(&reqs, 0xAB, sizeof(reqs));
    image = reinterpret_cast<VkImage>(uintptr_t{1});
    EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY, h.state->on_vkCreateImageWithRequirementsBRONTEL(
                                                 &h.pool, device, &info, nullptr, &image, &reqs));
    EXPECT_EQ(VK_NULL_HANDLE, image);
    EXPECT_EQ(0u, reqs.size);
    EXPECT_EQ(0u, reqs.alignment);
    EXPECT_EQ(0u, reqs.memoryTypeBits);
    VkBufferCreateInfo bi = bufferInfo(64);
    VkBuffer buffer = VK_NULL_HANDLE;
    memset(&reqs, 0xAB, sizeof(reqs));
    EXPECT_EQ(VK_ERROR_OUT_OF_DEVICE_MEMORY, h.state->on_vkCreateBufferWithRequirementsBRONTEL(
                                                 &h.pool, device, &bi, nullptr, &buffer, &reqs));
    EXPECT_EQ(0u, reqs.size);
    EXPECT_EQ(0u, reqs.memoryTypeBits);
}

// Every Y'CbCr conversion info leaves view and sampler chains, not only the first; 4:2:0 views
// are RGBA8 views on the host.
TEST_F(VkImagesTest, ViewAndSamplerChainsReachTheHostWithoutConversionInfos) {
    const VkImage image = createImage(imageInfo(8, 8));
    ASSERT_NE(VK_NULL_HANDLE, image);
    VkSamplerYcbcrConversionInfo second{};
    second.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO;
    // The value that emulated conversions unbox to, as
    // EmulatedConversionsAreBoxedPlaceholdersWithoutHostCalls checks. It names no object the host
    // knows.
    second.conversion = reinterpret_cast<VkSamplerYcbcrConversion>(uint64_t{0xFFFF0000});
    VkImageViewUsageCreateInfo usage{};
    usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    usage.pNext = &second;
    usage.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    // The chain is first, usage, second: a conversion info at each end and a struct to keep in the
    // middle. Dropping only the head, or stopping at the first struct that stays, would leave one
    // behind.
    VkSamplerYcbcrConversionInfo first = second;
    first.pNext = &usage;

    std::vector<VkStructureType> viewChain, samplerChain;
    VkFormat viewFormat = VK_FORMAT_UNDEFINED;
    // The replacements note the chain's types during the call, while the structs the host is given
    // are certain to exist, and then forward so that real objects are made.
    InPlaceOverrides swap(vk);
    swap.o.override<&VulkanDispatch::vkCreateImageView>(
        [&](VkDevice d, const VkImageViewCreateInfo* i, const VkAllocationCallbacks* a,
            VkImageView* o) {
            viewChain = chainTypes(i->pNext);
            viewFormat = i->format;
            return swap.o.underlying().vkCreateImageView(d, i, a, o);
        });
    swap.o.override<&VulkanDispatch::vkCreateSampler>(
        [&](VkDevice d, const VkSamplerCreateInfo* i, const VkAllocationCallbacks* a,
            VkSampler* o) {
            samplerChain = chainTypes(i->pNext);
            return swap.o.underlying().vkCreateSampler(d, i, a, o);
        });
    swap.apply();

    // The image is RGBA8 and not mutable, so this view can be made only because its 4:2:0 format
    // becomes RGBA8, the image's own.
    VkImageViewCreateInfo view = viewInfo(image, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
    view.pNext = &first;
    VkImageView boxedView = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateImageView(&h.pool, device, &view, nullptr, &boxedView));
    EXPECT_EQ(VK_FORMAT_R8G8B8A8_UNORM, viewFormat);
    EXPECT_EQ(std::vector<VkStructureType>{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO},
              viewChain);
    const VkImageView hostView = zandle_vk::try_unbox_VkImageView(boxedView);
    EXPECT_EQ(host, h.records().imageViewInfo.at(hostView).device);
    // The guest's chain is its own.
    EXPECT_EQ(&usage, first.pNext);
    EXPECT_EQ(&second, usage.pNext);

    // Two conversion infos in a row with nothing between them. Removing one must not step over the
    // next, and the host must see an empty chain.
    VkSamplerYcbcrConversionInfo samplerSecond = second;
    VkSamplerYcbcrConversionInfo samplerFirst = second;
    samplerFirst.pNext = &samplerSecond;
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.pNext = &samplerFirst;
    VkSampler boxedSampler = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS,
              h.state->on_vkCreateSampler(&h.pool, device, &sampler, nullptr, &boxedSampler));
    EXPECT_TRUE(samplerChain.empty());
    const auto& record =
        h.records().samplerInfo.at(zandle_vk::try_unbox_VkSampler(boxedSampler));
    // The record outlives the call, so it must not hold a pointer to structs that belong to the
    // caller.
    EXPECT_EQ(nullptr, record.createInfo.pNext);
    EXPECT_EQ(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO, record.createInfo.sType);

    h.state->on_vkDestroyImageView(&h.pool, device, hostView, nullptr);
    EXPECT_EQ(0u, h.records().imageViewInfo.count(hostView));
}

// Views keep to the image's levels and layers and, for an image that is not mutable, to its
// format.
TEST_F(VkImagesTest, ViewsPastTheirImageAreRefused) {
    VkImageCreateInfo info = imageInfo(8, 8);
    // Two levels and one layer are the bounds that the table below pushes against.
    info.mipLevels = 2;
    const VkImage image = createImage(info);
    ASSERT_NE(VK_NULL_HANDLE, image);
    // The first number of each range is the colour aspect, followed by base and count for levels
    // and then for layers. Level 1 with a count of 2 would end at 3 of 2 levels, and layer 1 with
    // a count of 1 at 2 of 1 layers. The remaining-levels value stands for the rest of the image
    // and must not be added up like an ordinary count.
    struct Case {
        const char* what;
        VkFormat format;
        VkImageSubresourceRange range;
        bool made;
    } cases[] = {
        {"all levels", VK_FORMAT_R8G8B8A8_UNORM, {1, 0, VK_REMAINING_MIP_LEVELS, 0, 1}, true},
        {"level 1", VK_FORMAT_R8G8B8A8_UNORM, {1, 1, 1, 0, 1}, true},
        {"level past", VK_FORMAT_R8G8B8A8_UNORM, {1, 2, 1, 0, 1}, false},
        {"levels past", VK_FORMAT_R8G8B8A8_UNORM, {1, 1, 2, 0, 1}, false},
        {"layer past", VK_FORMAT_R8G8B8A8_UNORM, {1, 0, 1, 1, 1}, false},
        {"no levels", VK_FORMAT_R8G8B8A8_UNORM, {1, 0, 0, 0, 1}, false},
        {"other format", VK_FORMAT_R8G8B8A8_SRGB, {1, 0, 1, 0, 1}, false},
    };
    for (const Case& c : cases) {
        VkImageViewCreateInfo view = viewInfo(image, c.format);
        view.subresourceRange = c.range;
        VkImageView out = VK_NULL_HANDLE;
        const VkResult result = h.state->on_vkCreateImageView(&h.pool, device, &view, nullptr, &out);
        EXPECT_EQ(c.made ? VK_SUCCESS : VK_ERROR_INITIALIZATION_FAILED, result) << c.what;
        // The output handle and the result code must agree: a refused view leaves no handle
        // behind.
        EXPECT_EQ(c.made, out != VK_NULL_HANDLE) << c.what;
    }
}

// The flag needs two things at once: an address mode that clamps to the border, and a border
// colour that is transparent black. The second and third cases put the clamp on V and then on U.
// The first has the clamp with an opaque border, the last a transparent border that no mode can
// show.
TEST_F(VkImagesTest, SamplersThatCanShowATransparentBorderNeedEmulatedAlpha) {
    struct Case {
        VkSamplerAddressMode u, v;
        VkBorderColor border;
        bool need;
    } cases[] = {
        {VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
         VK_BORDER_COLOR_INT_OPAQUE_BLACK, false},
        {VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, true},
        {VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_REPEAT,
         VK_BORDER_COLOR_INT_TRANSPARENT_BLACK, true},
        {VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, false},
    };
    for (const Case& c : cases) {
        // The W mode stays at its zero value, which is repeat, so U and V alone decide the
        // outcome.
        VkSamplerCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        info.addressModeU = c.u;
        info.addressModeV = c.v;
        info.borderColor = c.border;
        VkSampler boxed = VK_NULL_HANDLE;
        ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateSampler(&h.pool, device, &info, nullptr, &boxed));
        const VkSampler sampler = zandle_vk::try_unbox_VkSampler(boxed);
        // A reference into the records, valid only until the destroy below erases the entry, so
        // the checks on it come first.
        const auto& record = h.records().samplerInfo.at(sampler);
        EXPECT_EQ(c.need, record.needEmulatedAlpha) << c.border;
        EXPECT_EQ(c.border, record.createInfo.borderColor);
        h.state->on_vkDestroySampler(&h.pool, device, sampler, nullptr);
        EXPECT_EQ(0u, h.records().samplerInfo.count(sampler));
    }
}

// While the emulation handles Y'CbCr, conversions are placeholders that never reach the host.
TEST_F(VkImagesTest, EmulatedConversionsAreBoxedPlaceholdersWithoutHostCalls) {
    // Both settings are saved because they belong to the emulation and not to this device; they
    // are put back at the end.
    const bool savedEmulation = h.emulation->enableYcbcrEmulation;
    const bool savedSupport = h.emulation->deviceInfo.supportsSamplerYcbcrConversion;
    // Emulation is on and the host is marked as having no support of its own, so a forwarded call
    // would have nothing to serve it.
    h.emulation->enableYcbcrEmulation = true;
    h.emulation->deviceInfo.supportsSamplerYcbcrConversion = false;
    int calls = 0;
    InPlaceOverrides swap(vk);
    swap.o.override<&VulkanDispatch::vkCreateSamplerYcbcrConversion>(
        [&](VkDevice, const VkSamplerYcbcrConversionCreateInfo*, const VkAllocationCallbacks*,
            VkSamplerYcbcrConversion*) { return ++calls, VK_SUCCESS; });
    swap.o.override<&VulkanDispatch::vkDestroySamplerYcbcrConversion>(
        [&](VkDevice, VkSamplerYcbcrConversion, const VkAllocationCallbacks*) { ++calls; });
    swap.apply();
    VkSamplerYcbcrConversionCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO;
    info.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    // One is made through the core entry point and the other through its KHR alias, which must
    // behave alike.
    VkSamplerYcbcrConversion a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateSamplerYcbcrConversion(&h.pool, device, &info,
                                                                     nullptr, &a));
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateSamplerYcbcrConversionKHR(&h.pool, device, &info,
                                                                        nullptr, &b));
    // Each create gives a box of its own, although both boxes hold the same placeholder. The guest
    // can therefore tell the two conversions apart and destroy them one by one.
    EXPECT_NE(a, b);
    for (VkSamplerYcbcrConversion boxed : {a, b}) {
        EXPECT_EQ(uint64_t{0xFFFF0000},
                  reinterpret_cast<uint64_t>(zandle_vk::try_unbox_VkSamplerYcbcrConversion(boxed)));
        // The destroy handler gets the placeholder itself, which names no host object. Passing it
        // on would hand the driver an invalid handle, so the call count must stay 0.
        h.state->on_vkDestroySamplerYcbcrConversion(
            &h.pool, device, zandle_vk::try_unbox_VkSamplerYcbcrConversion(boxed), nullptr);
    }
    EXPECT_EQ(0, calls);
    h.emulation->enableYcbcrEmulation = savedEmulation;
    h.emulation->deviceInfo.supportsSamplerYcbcrConversion = savedSupport;
}

// ---- Linear layouts.

class VkLinearLayoutTest : public VkImagesTest {
protected:
    void SetUp() override {
        VkImagesTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here; the dispatch table is still null in that case.
        if (IsSkipped() || HasFatalFailure()) return;
        // Created on the heap because the dispatch table it works on exists only once the base
        // SetUp has run.
        swap = std::make_unique<InPlaceOverrides>(vk);
        swap->o.override<&VulkanDispatch::vkCreateImage>(
            [this](VkDevice d, const VkImageCreateInfo* i, const VkAllocationCallbacks* a,
                   VkImage* o) {
                ++creates;
                return swap->o.underlying().vkCreateImage(d, i, a, o);
            });
        swap->o.override<&VulkanDispatch::vkGetImageSubresourceLayout>(
            [this](VkDevice d, VkImage i, const VkImageSubresource* s, VkSubresourceLayout* l) {
                // The host answers first and only the row pitch is then replaced, so the offset
                // stays the real one.
                swap->o.underlying().vkGetImageSubresourceLayout(d, i, s, l);
                if (pitch) l->rowPitch = pitch;
            });
        swap->apply();
    }
    void TearDown() override {
        // The overrides hold a pointer to this fixture and work on the device's table, so they go
        // before the base class destroys the instance and the device with it.
        swap.reset();
        VkImagesTest::TearDown();
    }
    struct Layout {
        // Nonzero defaults, so a zero seen by a test was written by the handler and not left over
        // from construction.
        VkDeviceSize offset = 0x1234, alignment = 0x1234;
    };
    // Takes the create info by value, so a caller can change one variable over and over and query
    // with it. The handler returns nothing here; a refusal shows only in the outputs and in the
    // refusal count.
    Layout query(VkImageCreateInfo info) {
        Layout out;
        h.state->on_vkGetLinearImageLayout2BRONTEL(&h.pool, device, &info, &out.offset,
                                                   &out.alignment);
        return out;
    }

    std::unique_ptr<InPlaceOverrides> swap;
    int creates = 0;
    VkDeviceSize pitch = 0;  // the row pitch the host is made to report, when not 0
};

// The alignment is the largest power of two that divides the row pitch, its lowest set bit. 768 is
// 512 + 256, so it gives 256; 1024 is a power of two itself and gives 1024.
TEST_F(VkLinearLayoutTest, RowPitchAlignmentIsItsLargestPowerOfTwoAndCached) {
    pitch = 768;
    EXPECT_EQ(256u, query(imageInfo(192, 4)).alignment);
    pitch = 1024;
    const Layout first = query(imageInfo(256, 4));
    EXPECT_EQ(1024u, first.alignment);
    // Two different widths are two different keys, so each made an image.
    EXPECT_EQ(2, creates);
    // Mip levels and tiling are not part of the key: the same entry, no host call.
    VkImageCreateInfo other = imageInfo(256, 4);
    other.mipLevels = 5;
    other.tiling = VK_IMAGE_TILING_OPTIMAL;
    // If the host were asked again, this pitch would give an alignment of 4. Getting 1024 proves
    // that the answer came from the cache.
    pitch = 4;
    const Layout again = query(other);
    EXPECT_EQ(first.offset, again.offset);
    EXPECT_EQ(1024u, again.alignment);
    EXPECT_EQ(2, creates);
}

// The format query makes a series of images, 193 in all, and keeps the result per format. The same
// question a second time must give the same answer without making any.
TEST_F(VkLinearLayoutTest, FormatQueryRunsOnceAndAFailingFormatCachesNoAlignment) {
    VkDeviceSize offset = 7, alignment = 7;
    h.state->on_vkGetLinearImageLayoutBRONTEL(&h.pool, device, VK_FORMAT_R8G8B8A8_UNORM, &offset,
                                              &alignment);
    EXPECT_EQ(193, creates);
    // All ones is what a format without usable images reports, so it must not appear here. The
    // next check is that the alignment is a power of two: 256 & 255 is 0, while 768 & 767 would be
    // 512.
    EXPECT_NE(0xFFFFFFFFu, alignment);
    EXPECT_EQ(0u, alignment & (alignment - 1));
    VkDeviceSize offset2 = 7, alignment2 = 7;
    h.state->on_vkGetLinearImageLayoutBRONTEL(&h.pool, device, VK_FORMAT_R8G8B8A8_UNORM, &offset2,
                                              &alignment2);
    EXPECT_EQ(193, creates);
    EXPECT_EQ(offset, offset2);
    EXPECT_EQ(alignment, alignment2);
    // Each run filled the create-info cache too.
    VkImageCreateInfo run = imageInfo(100, 64);
    // The sampled usage that imageInfo sets is dropped, so this create info equals one of the
    // images made during the series. The unchanged count shows that it was found in the cache.
    run.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    query(run);
    EXPECT_EQ(193, creates);

    // A format the host makes no linear images of.
    VulkanDispatch* instanceVk = zandle_vk::dispatch_VkPhysicalDevice(physicalDevice);
    InPlaceOverrides noFormat(instanceVk);
    noFormat.o.fail<&VulkanDispatch::vkGetPhysicalDeviceImageFormatProperties>(
        VK_ERROR_FORMAT_NOT_SUPPORTED);
    noFormat.apply();
    // Asked twice, because the second answer could come from something cached by the first. Both
    // must report a zero offset and all ones for the alignment, and the outputs are reset to 7 in
    // between to show they are written each time.
    for (int i = 0; i < 2; ++i) {
        offset = alignment = 7;
        h.state->on_vkGetLinearImageLayoutBRONTEL(&h.pool, device, VK_FORMAT_R16G16_SFLOAT,
                                                  &offset, &alignment);
        EXPECT_EQ(0u, offset);
        EXPECT_EQ(0xFFFFFFFFu, alignment);
    }
    // The failing format was turned down before any image was tried, so the count has not moved.
    EXPECT_EQ(193, creates);
}

// Guests choose the keys, so the create-info cache is bounded: once full it starts over, and a
// key cached before is made again.
TEST_F(VkLinearLayoutTest, CreateInfoCacheStartsOverOnceFull) {
    VkImageCreateInfo info = imageInfo(1, 1);
    query(info);
    // The second query with the same key is answered from the cache.
    query(info);
    EXPECT_EQ(1, creates);
    // 4096 keys fill it; the next starts it over.
    for (uint32_t width = 2; width <= 4097; ++width) {
        info.extent.width = width;
        query(info);
    }
    EXPECT_EQ(4097, creates);
    // The key that caused the restart was itself cached in the emptied cache, so asking for it
    // again makes no image.
    info.extent.width = 4097;
    query(info);
    EXPECT_EQ(4097, creates);
    // Width 1 was cached before the restart and is gone now, so it costs one more create.
    info.extent.width = 1;
    query(info);
    EXPECT_EQ(4098, creates);
}

// Extents past the device's 2D limits, depth, and what a colour layout query cannot place are
// refused without a host call; their outputs are zero.
TEST_F(VkLinearLayoutTest, QueriesTheHostCannotAnswerSafelyAreRefused) {
    VkPhysicalDeviceProperties props{};
    h.state->on_vkGetPhysicalDeviceProperties(&h.pool, physicalDevice, &props);
    const uint32_t max = props.limits.maxImageDimension2D;
    // Most cases fail on a limit or an empty value. The depth and planar formats are valid ones,
    // but they do not offer the single colour aspect that the layout is asked for.
    struct Case {
        const char* what;
        std::function<void(VkImageCreateInfo&)> change;
    } cases[] = {
        {"width past the limit", [&](VkImageCreateInfo& i) { i.extent.width = max + 1; }},
        {"height past the limit", [&](VkImageCreateInfo& i) { i.extent.height = 0xFFFFFFFF; }},
        {"zero width", [](VkImageCreateInfo& i) { i.extent.width = 0; }},
        {"depth 2", [](VkImageCreateInfo& i) { i.extent.depth = 2; }},
        {"depth format", [](VkImageCreateInfo& i) { i.format = VK_FORMAT_D32_SFLOAT; }},
        {"planar format", [](VkImageCreateInfo& i) { i.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM; }},
        {"unknown format", [](VkImageCreateInfo& i) { i.format = VkFormat(0x12345); }},
        {"no usage", [](VkImageCreateInfo& i) { i.usage = 0; }},
        {"format past the enumeration", [](VkImageCreateInfo& i) { setRaw(&i.format, 0x80000025u); }},
    };
    for (const Case& c : cases) {
        VkImageCreateInfo info = imageInfo(64, 64);
        c.change(info);
        // Counted per case: each query must be refused exactly once and write zero to both
        // outputs.
        const uint64_t refused = h.refusals();
        const Layout out = query(info);
        EXPECT_EQ(0u, out.offset) << c.what;
        EXPECT_EQ(0u, out.alignment) << c.what;
        EXPECT_EQ(refused + 1, h.refusals()) << c.what;
    }
    // The format query turns away a depth format as well. Its alignment is then 0, unlike the all
    // ones given for a colour format that the host supports no linear images of.
    VkDeviceSize offset = 7, alignment = 7;
    h.state->on_vkGetLinearImageLayoutBRONTEL(&h.pool, device, VK_FORMAT_D16_UNORM, &offset,
                                              &alignment);
    EXPECT_EQ(0u, alignment);
    EXPECT_EQ(0, creates);
}

// ---- External semaphores.

TEST_F(VkImagesTest, ExternalSemaphorePropertiesReportWhatTheHostExports) {
    auto ask = [&](VkExternalSemaphoreHandleTypeFlagBits type) {
        VkPhysicalDeviceExternalSemaphoreInfo info{};
        info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO;
        info.handleType = type;
        VkExternalSemaphoreProperties out{};
        out.sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES;
        // All three outputs start with a stray value, so each field has to be written even when
        // the answer is that nothing is supported. The struct's type must come through unchanged.
        out.exportFromImportedHandleTypes = out.compatibleHandleTypes =
            out.externalSemaphoreFeatures = 0x55;
        h.state->on_vkGetPhysicalDeviceExternalSemaphoreProperties(&h.pool, physicalDevice, &info,
                                                                   &out);
        EXPECT_EQ(VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES, out.sType);
        return out;
    };
    // What the driver itself says about opaque descriptors.
    VulkanDispatch* instanceVk = zandle_vk::dispatch_VkPhysicalDevice(physicalDevice);
    VkPhysicalDeviceExternalSemaphoreInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO;
    info.handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkExternalSemaphoreProperties driver{};
    driver.sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES;
    // Asked directly with the unboxed physical device, before the override is in place, so this
    // call does not count below.
    instanceVk->vkGetPhysicalDeviceExternalSemaphoreProperties(
        zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice), &info, &driver);
    const VkExternalSemaphoreProperties opaque = ask(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT);
    // Drivers differ here, so the zeros are expected only where the driver cannot export opaque
    // descriptors.
    if (!(driver.externalSemaphoreFeatures & VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT)) {
        EXPECT_EQ(0u, opaque.externalSemaphoreFeatures);
        EXPECT_EQ(0u, opaque.compatibleHandleTypes);
        EXPECT_EQ(0u, opaque.exportFromImportedHandleTypes);
    }

    // A host that exports both descriptor kinds is reported for the type asked, and a Win32
    // request gets nothing without asking the host.
    int calls = 0;
    InPlaceOverrides swap(instanceVk);
    swap.o.override<&VulkanDispatch::vkGetPhysicalDeviceExternalSemaphoreProperties>(
        [&](VkPhysicalDevice, const VkPhysicalDeviceExternalSemaphoreInfo*,
            VkExternalSemaphoreProperties* p) {
            ++calls;
            // 0x11 is the opaque descriptor bit 0x1 together with the sync descriptor bit 0x10,
            // and the features value 3 is exportable plus importable.
            p->exportFromImportedHandleTypes = p->compatibleHandleTypes = 0x11;
            p->externalSemaphoreFeatures = 3;
        });
    swap.apply();
    // Of the host's 0x11 only the bit of the requested type may remain: 1 for the opaque kind
    // here, and 0x10 for the sync kind below.
    const VkExternalSemaphoreProperties fd = ask(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT);
    EXPECT_EQ(1u, fd.exportFromImportedHandleTypes);
    EXPECT_EQ(1u, fd.compatibleHandleTypes);
    EXPECT_EQ(3u, fd.externalSemaphoreFeatures);
    const VkExternalSemaphoreProperties sync = ask(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT);
    EXPECT_EQ(0x10u, sync.compatibleHandleTypes);
    EXPECT_EQ(2, calls);
    const VkExternalSemaphoreProperties win32 =
        ask(VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT);
    EXPECT_EQ(0u, win32.compatibleHandleTypes);
    EXPECT_EQ(0u, win32.externalSemaphoreFeatures);
    // Still two calls, one for each descriptor type: the Win32 request was answered without the
    // host.
    EXPECT_EQ(2, calls);
}

// ---- Tear-down.

// A device or an instance destroyed with objects left on the device takes them with it: records
// and boxes.
TEST_F(VkImagesTest, TearDownDestroysTheDevicesObjects) {
    // A second device is destroyed first, to show that destroying a device alone cleans up. The
    // first device stays for the instance case.
    const VkDevice other = h.createDevice(physicalDevice);
    ASSERT_NE(VK_NULL_HANDLE, other);
    VkBufferCreateInfo bi = bufferInfo(64);
    VkBuffer otherBuffer = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateBuffer(&h.pool, other, &bi, nullptr, &otherBuffer));
    h.state->on_vkDestroyDevice(&h.pool, other, nullptr);
    // The other device's buffer is the only one made so far, so the whole map must be empty.
    EXPECT_TRUE(h.records().bufferInfo.empty());
    // The box still has its old value in the guest's hands, but it must no longer resolve to the
    // destroyed buffer.
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkBuffer(otherBuffer));

    const VkBuffer buffer = createBuffer(256);
    const VkImage image = createImage(imageInfo(4, 4));
    ASSERT_NE(VK_NULL_HANDLE, image);
    VkImageViewCreateInfo view = viewInfo(image);
    VkImageView boxedView = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateImageView(&h.pool, device, &view, nullptr, &boxedView));
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkSampler boxedSampler = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS,
              h.state->on_vkCreateSampler(&h.pool, device, &sampler, nullptr, &boxedSampler));
    // The helper returned only the host's handle, so the box is looked up now, while the mapping
    // exists, to be tested after the tear-down.
    const VkBuffer boxedBuffer = zandle_vk::unboxed_to_boxed_VkBuffer(buffer);
    ASSERT_NE(VK_NULL_HANDLE, boxedBuffer);

    // The device is not destroyed first: the instance has to take it down together with the
    // buffer, image, view and sampler left on it.
    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
    // Cleared so that TearDown does not destroy the same instance a second time.
    instance = VK_NULL_HANDLE;
    EXPECT_TRUE(h.records().bufferInfo.empty());
    EXPECT_TRUE(h.records().imageInfo.empty());
    EXPECT_TRUE(h.records().imageViewInfo.empty());
    EXPECT_TRUE(h.records().samplerInfo.empty());
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkBuffer(boxedBuffer));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkImageView(boxedView));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkSampler(boxedSampler));
}

// Without a resolvable device every handler refuses and zeroes what it writes.
TEST_F(VkImagesTest, UnknownDevicesAreRefused) {
    // A value that was not handed out as a boxed device, so it cannot be resolved. The outputs
    // below start non-null or nonzero to show that each handler overwrites them.
    const auto bogus = reinterpret_cast<VkDevice>(uintptr_t{0x3123456});
    const uint64_t refused = h.refusals();
    VkImageCreateInfo info = imageInfo(4, 4);
    VkImage image = reinterpret_cast<VkImage>(uintptr_t{1});
    VkMemoryRequirements reqs{};
    reqs.size = 5;
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.state->on_vkCreateImageWithRequirementsBRONTEL(
                                                  &h.pool, bogus, &info, nullptr, &image, &reqs));
    EXPECT_EQ(VK_NULL_HANDLE, image);
    EXPECT_EQ(0u, reqs.size);
    VkBufferCreateInfo bi = bufferInfo(16);
    VkBuffer buffer = reinterpret_cast<VkBuffer>(uintptr_t{1});
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkCreateBuffer(&h.pool, bogus, &bi, nullptr, &buffer));
    EXPECT_EQ(VK_NULL_HANDLE, buffer);
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkSampler sampler = reinterpret_cast<VkSampler>(uintptr_t{1});
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkCreateSampler(&h.pool, bogus, &si, nullptr, &sampler));
    EXPECT_EQ(VK_NULL_HANDLE, sampler);
    VkDeviceSize offset = 9, alignment = 9;
    h.state->on_vkGetLinearImageLayoutBRONTEL(&h.pool, bogus, VK_FORMAT_R8G8B8A8_UNORM, &offset,
                                              &alignment);
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(0u, alignment);
    // Four handlers, four refusals. The combined create counts once, although it would go on to a
    // requirements query if it had made an image.
    EXPECT_EQ(refused + 4, h.refusals());
}

}  // namespace
