// Structures a guest sends, with real objects boxed in the registry, read back by the reserved
// readers and handed to lavapipe: the driver takes them as if the application had made them.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "stream-servers/vulkan/Compositor_frag.spv.h"
#include "stream-servers/vulkan/Compositor_vert.spv.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanReservedTestSupport.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/VkGraphicsPipelineStates.h"

namespace zandle_vk {
namespace {

// Takes Vulkan structures through a write and a read and then uses the results in real driver
// calls, so a misread field shows up as a failed check or a failed call. The fixture makes a
// device for each test, and its roundTrip encodes a structure with boxed handles, decodes it and
// returns the decoded copy. Some helpers create their object from such a copy, while the plain
// supporting objects are created directly. Decoded structures point into memory owned by streams
// held in the fixture, so they stay usable until the test ends. Objects that outlive a helper or
// loop add a destroy call to a shared list, which teardown runs backwards before it destroys the
// device.
constexpr VkStructureType kRoot = VK_STRUCTURE_TYPE_MAX_ENUM;

// Inside this namespace a plain testing:: finds the project's own test helpers, which is why the
// GoogleTest base is written with a leading ::.
class ReservedLavapipe : public ::testing::Test {
protected:
    void SetUp() override {
        // The device object is shared and borrowed: its instance and physical device are used
        // here, but the fixture creates and destroys its own VkDevice.
        d = nimbrel::test::LavapipeDevice::get();
        ASSERT_NE(d, nullptr);
        // The registry is global to the process, so it is emptied before the test as well as after
        // it. Otherwise handles boxed by an earlier test could still resolve here.
        VkDecoderGlobalState::get()->impl()->clear();
        // A device of its own, with the second render pass creation of the instance's version.
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queueInfo{};
        // queueFamilyIndex stays 0 from the value initialisation. The vkGetDeviceQueue call below
        // and the command pool in the test rely on the same family 0, so a change here has to be
        // made in all three places.
        queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        const char* enabled[] = {"VK_KHR_create_renderpass2"};
        VkDeviceCreateInfo deviceInfo{};
        deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        deviceInfo.enabledExtensionCount = 1;
        deviceInfo.ppEnabledExtensionNames = enabled;
        ASSERT_EQ(VK_SUCCESS, d->instanceTable.vkCreateDevice(d->physicalDevice, &deviceInfo,
                                                              nullptr, &device));
        loadDeviceDispatch(&d->instanceTable, device, &table);
        vk = &table;
        vk->vkGetDeviceQueue(device, 0, 0, &queue);
        // Looked up by its KHR name, which matches the extension enabled above. The lookup gives
        // null when the device does not offer the command, and the assertion then stops the test
        // before renderPass2 could call through it.
        createRenderPass2 = reinterpret_cast<PFN_vkCreateRenderPass2KHR>(
            d->instanceTable.vkGetDeviceProcAddr(device, "vkCreateRenderPass2KHR"));
        ASSERT_NE(nullptr, createRenderPass2);
    }
    // GoogleTest runs this even when an assertion in SetUp failed. The list is then empty and the
    // device may still be null, hence the check before destroying it.
    void TearDown() override {
        // Newest first, because later objects are built on earlier ones: the image view goes
        // before its image, and the descriptor pool and pipeline layout go before the set layout.
        // The lambdas call through vk and device, so all of them must run before vkDestroyDevice.
        for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) (*it)();
        if (device) d->instanceTable.vkDestroyDevice(device, nullptr);
        VkDecoderGlobalState::get()->impl()->clear();
    }

    // `value` written as a guest sends it (host handles boxed), then read by the reserved
    // reader into pool memory of `in`, which keeps it alive.
    template <typename T>
    const T* roundTrip(const T& value, void (*marshal)(VulkanStream*, VkStructureType, const T*),
                       void (*reserved)(VulkanStream*, VkStructureType, T*, uint8_t**),
                       uint32_t bits = 0) {
        // The same bits are given to the writer here and to the feature scope below, since both
        // sides must agree on the encoding. Growing the outer vector moves the inner vectors but
        // not their heap buffers, so the data pointers given to earlier streams stay valid.
        packets.push_back(testing::written([&](VulkanStream* s) { marshal(s, kRoot, &value); },
                                           bits, &boxing));
        auto& bytes = packets.back();
        testing::ScopedFeatureBits features(bits);
        streams.push_back(std::make_unique<VulkanMemReadingStream>(bytes.data(), bytes.size()));
        // The stream is held by unique_ptr, so this raw pointer and the memory the stream hands
        // out are unaffected when the streams vector grows.
        VulkanMemReadingStream* in = streams.back().get();
        void* storage = nullptr;
        // The top-level structure is placed in the stream's memory too, so it lives as long as the
        // nested arrays and strings it points to. The checks in this function are EXPECT ones
        // because ASSERT returns without a value and cannot be used in a function that returns
        // something.
        EXPECT_TRUE(in->alloc(&storage, sizeof(T)));
        // The reader moves this cursor forward as it consumes the packet. It starts at the first
        // byte and is compared with the end further down.
        uint8_t* p = bytes.data();
        {
            // As the decoder does: a handle that does not resolve marks the packet's stream.
            ScopedUnresolvedHandleSink sink(in);
            reserved(in, kRoot, static_cast<T*>(storage), &p);
        }
        EXPECT_FALSE(in->failed()) << in->failureName();
        EXPECT_FALSE(in->hasUnresolvedHandle()) << in->unresolvedHandleType();
        // The cursor must stop exactly at the end. Stopping short means the reader skipped
        // something that was written, and going past means it expected more than was sent.
        EXPECT_EQ(bytes.data() + bytes.size(), p);
        return static_cast<const T*>(storage);
    }

    // Builds a pass with one colour attachment and one subpass, decodes it and creates it through
    // the extension entry point. The local structures only need to last until roundTrip has
    // encoded them, because the driver is given the decoded copy.
    VkRenderPass renderPass2() {
        VkAttachmentDescription2 colour{};
        colour.sType = VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2;
        colour.format = VK_FORMAT_R8G8B8A8_UNORM;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        colour.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        VkAttachmentReference2 ref{};
        ref.sType = VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2;
        ref.attachment = 0;
        ref.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ref.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        VkSubpassDescription2 subpass{};
        subpass.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &ref;
        // Orders the subpass after earlier colour output. srcAccessMask stays 0 because there is
        // no earlier write to preserve: the attachment starts in the UNDEFINED layout and is
        // cleared on load.
        VkSubpassDependency2 dependency{};
        dependency.sType = VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2;
        dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
        dependency.dstSubpass = 0;
        dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        VkRenderPassCreateInfo2 info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2;
        info.attachmentCount = 1;
        info.pAttachments = &colour;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        info.dependencyCount = 1;
        info.pDependencies = &dependency;
        const auto* read = roundTrip(info, marshal_VkRenderPassCreateInfo2,
                                     reservedunmarshal_VkRenderPassCreateInfo2);
        // This value sits two pointers below the root, so it is right only if the subpass array
        // and the reference array inside it were both rebuilt.
        EXPECT_EQ(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  read->pSubpasses[0].pColorAttachments[0].layout);
        VkRenderPass pass = VK_NULL_HANDLE;
        EXPECT_EQ(VK_SUCCESS, createRenderPass2(device, read, nullptr, &pass));
        cleanup.push_back([this, pass] { vk->vkDestroyRenderPass(device, pass, nullptr); });
        return pass;
    }

    // Created directly, without a round trip. Binding 0 is the image sampler and binding 1 the
    // uniform buffer; the pool sizes and the dstBinding values of the descriptor writes in the
    // test must match this, and so must the resources the two shaders use.
    VkDescriptorSetLayout setLayout() {
        VkDescriptorSetLayoutBinding bindings[2] = {
            {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr}};
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = 2;
        info.pBindings = bindings;
        VkDescriptorSetLayout layout = VK_NULL_HANDLE;
        EXPECT_EQ(VK_SUCCESS, vk->vkCreateDescriptorSetLayout(device, &info, nullptr, &layout));
        cleanup.push_back([this, layout] { vk->vkDestroyDescriptorSetLayout(device, layout, nullptr); });
        return layout;
    }

    // size is in bytes although code points to 32-bit words, as codeSize requires. Callers pass
    // sizeof of the array itself, which would give the wrong number if it were applied to a
    // pointer.
    VkShaderModule shader(const uint32_t* code, size_t size) {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = size;
        info.pCode = code;
        const auto* read = roundTrip(info, marshal_VkShaderModuleCreateInfo,
                                     reservedunmarshal_VkShaderModuleCreateInfo);
        // Compares the whole code block before the driver sees it, so a damaged copy is reported
        // here and not just as an odd module or pipeline failure.
        EXPECT_EQ(0, std::memcmp(read->pCode, code, size));
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(VK_SUCCESS, vk->vkCreateShaderModule(device, read, nullptr, &module));
        cleanup.push_back([this, module] { vk->vkDestroyShaderModule(device, module, nullptr); });
        return module;
    }

    // Returns a buffer with memory already bound, which descriptor writes and barriers need. The
    // memory is not returned, as the cleanup entry owns it together with the buffer.
    VkBuffer buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        VkBuffer b = VK_NULL_HANDLE;
        EXPECT_EQ(VK_SUCCESS, vk->vkCreateBuffer(device, &info, nullptr, &b));
        VkMemoryRequirements req{};
        vk->vkGetBufferMemoryRequirements(device, b, &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The driver's figure is used and not the requested size, because alignment can make it
        // larger than, for example, the 256 bytes asked for by the test.
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = d->memoryType(req.memoryTypeBits, 0);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(VK_SUCCESS, vk->vkAllocateMemory(device, &alloc, nullptr, &memory));
        EXPECT_EQ(VK_SUCCESS, vk->vkBindBufferMemory(device, b, memory, 0));
        // One entry holds both handles so that the buffer is destroyed before the memory bound to
        // it is freed.
        cleanup.push_back([this, b, memory] {
            vk->vkDestroyBuffer(device, b, nullptr);
            vk->vkFreeMemory(device, memory, nullptr);
        });
        return b;
    }

    // Makes a 4 by 4 image with one mip level and one layer, so views and barriers must use the
    // range 0, 1, 0, 1. initialLayout is left at zero, which is UNDEFINED, and the barrier in the
    // test starts from that layout.
    VkImage image(VkImageUsageFlags usage) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {4, 4, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        VkImage img = VK_NULL_HANDLE;
        EXPECT_EQ(VK_SUCCESS, vk->vkCreateImage(device, &info, nullptr, &img));
        VkMemoryRequirements req{};
        vk->vkGetImageMemoryRequirements(device, img, &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = d->memoryType(req.memoryTypeBits, 0);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        EXPECT_EQ(VK_SUCCESS, vk->vkAllocateMemory(device, &alloc, nullptr, &memory));
        EXPECT_EQ(VK_SUCCESS, vk->vkBindImageMemory(device, img, memory, 0));
        cleanup.push_back([this, img, memory] {
            vk->vkDestroyImage(device, img, nullptr);
            vk->vkFreeMemory(device, memory, nullptr);
        });
        return img;
    }

    nimbrel::test::LavapipeDevice* d = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VulkanDispatch table{};
    // Points at the table member of this same object, so the fixture must not be copied or moved
    // once SetUp has run.
    VulkanDispatch* vk = nullptr;
    VkQueue queue = VK_NULL_HANDLE;
    PFN_vkCreateRenderPass2KHR createRenderPass2 = nullptr;
    testing::BoxingMapping boxing;
    // Declared before streams on purpose of lifetime: members are destroyed in reverse order, so
    // the streams go first and the bytes they were given outlast them.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::unique_ptr<VulkanMemReadingStream>> streams;
    // Each lambda captures the handle by value and the fixture by pointer. Add an entry straight
    // after creating an object, since the order of entries decides the order of destruction.
    std::vector<std::function<void()>> cleanup;
};

TEST_F(ReservedLavapipe, PipelineRenderPassDescriptorsAndBarriers) {
    const VkRenderPass pass = renderPass2();
    const VkDescriptorSetLayout layout = setLayout();
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &layout;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreatePipelineLayout(device, &layoutInfo, nullptr, &pipelineLayout));
    cleanup.push_back([this, pipelineLayout] {
        vk->vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    });

    // A graphics pipeline, in both encodings of its sub-states.
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
         shader(Compositor_vert, sizeof(Compositor_vert)), "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
         shader(Compositor_frag, sizeof(Compositor_frag)), "main", nullptr}};
    nimbrel::test::VkGraphicsPipelineStates states(4);
    // A reference, so the assignments below change the helper's own create info. states must stay
    // in scope for as long as that structure is encoded.
    VkGraphicsPipelineCreateInfo& pipelineInfo = states.info;
    pipelineInfo.stageCount = 2;
    pipelineInfo.pStages = stages;
    pipelineInfo.layout = pipelineLayout;
    pipelineInfo.renderPass = pass;
    // Each pass encodes the same input again with other feature bits and must lead to a working
    // pipeline. The trace adds the value of bits to a failure message, which tells the two passes
    // apart.
    for (uint32_t bits : {0u, 2u}) {
        SCOPED_TRACE(bits);
        const auto* read = roundTrip(pipelineInfo, marshal_VkGraphicsPipelineCreateInfo,
                                     reservedunmarshal_VkGraphicsPipelineCreateInfo, bits);
        // The layout was boxed for the packet, so equality with the original handle shows that the
        // reader turned it back into the real one.
        EXPECT_EQ(pipelineLayout, read->layout);
        // Checked on the second stage because it follows the first in the packet: a wrong length
        // or offset in stage 0 would also spoil stage 1.
        EXPECT_STREQ("main", read->pStages[1].pName);
        VkPipeline pipeline = VK_NULL_HANDLE;
        ASSERT_EQ(VK_SUCCESS, vk->vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, read,
                                                            nullptr, &pipeline));
        // Destroyed inside the loop, so no cleanup entry is added. An assertion that fails above
        // leaves before there is a pipeline to destroy.
        vk->vkDestroyPipeline(device, pipeline, nullptr);
    }

    // Descriptor writes of a combined image sampler and a uniform buffer.
    const VkBuffer uniform = buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    const VkImage sampled = image(VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = sampled;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = VK_FORMAT_R8G8B8A8_UNORM;
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const auto* viewRead =
        roundTrip(viewInfo, marshal_VkImageViewCreateInfo, reservedunmarshal_VkImageViewCreateInfo);
    EXPECT_EQ(sampled, viewRead->image);
    VkImageView view = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreateImageView(device, viewRead, nullptr, &view));
    cleanup.push_back([this, view] { vk->vkDestroyImageView(device, view, nullptr); });
    VkSamplerCreateInfo samplerInfo{};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkSampler sampler = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreateSampler(device, &samplerInfo, nullptr, &sampler));
    cleanup.push_back([this, sampler] { vk->vkDestroySampler(device, sampler, nullptr); });
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                     {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Sized for exactly one set with one descriptor of each type, so a second allocation would
    // exceed what the pool promises. The set has no cleanup entry because destroying the pool
    // frees it.
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 2;
    poolInfo.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool));
    cleanup.push_back([this, pool] { vk->vkDestroyDescriptorPool(device, pool, nullptr); });
    VkDescriptorSetAllocateInfo setAlloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                         pool, 1, &layout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkAllocateDescriptorSets(device, &setAlloc, &set));
    VkDescriptorImageInfo imageInfo{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    // Covers the first 128 bytes of the 256-byte buffer. Offset 0 meets whatever offset alignment
    // the device asks for.
    VkDescriptorBufferInfo bufferInfo{uniform, 0, 128};
    // descriptorType decides which pointer counts: the image write fills pImageInfo and the buffer
    // write fills pBufferInfo, and the others stay null.
    VkWriteDescriptorSet writes[2] = {
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 0, 0, 1,
         VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &imageInfo, nullptr, nullptr},
        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, 1, 0, 1,
         VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bufferInfo, nullptr}};
    for (uint32_t bits : {0u, 2u}) {
        // vkUpdateDescriptorSets wants the writes side by side, but each roundTrip returns
        // separate storage, so the two are copied into an array. The copy is shallow: pImageInfo
        // and pBufferInfo still point into stream memory that the fixture keeps alive.
        VkWriteDescriptorSet read[2];
        for (int i = 0; i < 2; ++i) {
            read[i] = *roundTrip(writes[i], marshal_VkWriteDescriptorSet,
                                 reservedunmarshal_VkWriteDescriptorSet, bits);
        }
        EXPECT_EQ(view, read[0].pImageInfo->imageView);
        EXPECT_EQ(uniform, read[1].pBufferInfo->buffer);
        // The second pass overwrites the same two bindings. That is allowed because no submitted
        // work is using the set.
        vk->vkUpdateDescriptorSets(device, 2, read, 0, nullptr);
    }

    // Barriers recorded into a command buffer that is then submitted and waited for.
    VkCommandPoolCreateInfo poolCi{};
    poolCi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreateCommandPool(device, &poolCi, nullptr, &commandPool));
    // The command buffer is freed along with its pool, so this one entry covers both.
    cleanup.push_back([this, commandPool] { vk->vkDestroyCommandPool(device, commandPool, nullptr); });
    VkCommandBufferAllocateInfo cbAlloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                        commandPool, VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkAllocateCommandBuffers(device, &cbAlloc, &cb));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    ASSERT_EQ(VK_SUCCESS, vk->vkBeginCommandBuffer(cb, &begin));
    VkMemoryBarrier memoryBarrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT};
    // VK_WHOLE_SIZE has every bit of the 64-bit size set, so it also has to survive encoding
    // unchanged. Both queue families are IGNORED, which means no ownership transfer takes place.
    VkBufferMemoryBarrier bufferBarrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER, nullptr,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_UNIFORM_READ_BIT,
                                        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, uniform,
                                        0, VK_WHOLE_SIZE};
    // Moves the image from its initial layout to the one named in the descriptor write. Starting
    // from UNDEFINED lets the driver drop the old contents, so there is no source access to wait
    // for and that mask is 0.
    VkImageMemoryBarrier imageBarrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER, nullptr, 0,
                                      VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, sampled,
                                      {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    const auto* m = roundTrip(memoryBarrier, marshal_VkMemoryBarrier, reservedunmarshal_VkMemoryBarrier);
    const auto* b = roundTrip(bufferBarrier, marshal_VkBufferMemoryBarrier,
                              reservedunmarshal_VkBufferMemoryBarrier);
    const auto* i = roundTrip(imageBarrier, marshal_VkImageMemoryBarrier,
                              reservedunmarshal_VkImageMemoryBarrier);
    EXPECT_EQ(uniform, b->buffer);
    EXPECT_EQ(sampled, i->image);
    // The destination stages must support the access masks of the barriers: the uniform read fits
    // the vertex stage, where binding 1 is used, and the shader read fits the fragment stage,
    // where binding 0 is used.
    vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                             0, 1, m, 1, b, 1, i);
    ASSERT_EQ(VK_SUCCESS, vk->vkEndCommandBuffer(cb));
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    const auto* s = roundTrip(submit, marshal_VkSubmitInfo, reservedunmarshal_VkSubmitInfo);
    // The handle lies in an array behind a pointer, so this checks that handles inside arrays are
    // boxed and resolved as well as direct members.
    EXPECT_EQ(cb, s->pCommandBuffers[0]);
    ASSERT_EQ(VK_SUCCESS, vk->vkQueueSubmit(queue, 1, s, VK_NULL_HANDLE));
    // The submit has no fence, so waiting for the queue is what shows the work has finished.
    // Teardown needs this too, since the command pool, buffer and image must not be destroyed
    // while the queue still uses them.
    EXPECT_EQ(VK_SUCCESS, vk->vkQueueWaitIdle(queue));
}

}  // namespace
}  // namespace zandle_vk
