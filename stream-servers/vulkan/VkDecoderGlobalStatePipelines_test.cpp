// The decoder state's handlers of shader modules, pipeline caches, graphics pipelines, render
// passes and framebuffers on lavapipe, called as the decoder calls them: the device and command
// buffers boxed, every other handle the host's.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stream-servers/vulkan/testdata/PipelineBind_comp.spv.h"
#include "stream-servers/vulkan/testdata/PipelineScene_frag.spv.h"
#include "stream-servers/vulkan/testdata/PipelineScene_vert.spv.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::HostBuffer;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::VulkanDispatch;

// Side in pixels of the square render target. The viewport, scissor, framebuffers and readback
// buffer are all sized from it, so a change here moves them together; the target has 16 × 16 = 256
// pixels.
constexpr uint32_t kSize = 16;

// Value initialisation zeroes the whole struct before sType is set, so pNext, flags, counts and
// pointers start as null or zero. Callers rely on this and set just the fields that differ.
template <class T>
T vkStruct(VkStructureType type) {
    T s{};
    s.sType = type;
    return s;
}
// Must agree with the clear value {0, 0, 1, 1} that drawScene gives the render pass: in
// little-endian order the bytes are R=00, G=00, B=FF, A=FF.
constexpr uint32_t kClear = 0xFFFF0000u;  // opaque blue, as R8G8B8A8 bytes in a word

// Every fixed-function state a drawing pipeline reads, filled for a 16×16 target; info() points
// a create info at them.
struct PipelineStates {
    // info() hands out pointers to these members, so the object must stay in place and outlive the
    // create call that reads them.
    VkPipelineShaderStageCreateInfo stages[2]{};
    VkPipelineVertexInputStateCreateInfo vertexInput = vkStruct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    VkPipelineInputAssemblyStateCreateInfo inputAssembly = vkStruct<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    VkViewport viewport{0, 0, float(kSize), float(kSize), 0, 1};
    VkRect2D scissor{{0, 0}, {kSize, kSize}};
    VkPipelineViewportStateCreateInfo viewportState = vkStruct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    VkPipelineRasterizationStateCreateInfo rasterization = vkStruct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    VkPipelineMultisampleStateCreateInfo multisample = vkStruct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    // Left at zero, so depth and stencil tests are off even with a depth attachment; what the
    // tests vary is whether a create info points at this state at all.
    VkPipelineDepthStencilStateCreateInfo depthStencil = vkStruct<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    VkPipelineColorBlendAttachmentState blendAttachment{};
    VkPipelineColorBlendStateCreateInfo blend = vkStruct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);

    // Fills the members and returns a create info that points into them. Changing a member after
    // the call therefore changes what the create info describes, which the table of refused
    // pipelines uses. Changes made before the call are mostly overwritten; the sample count is the
    // one that info() checks and keeps. No dynamic state is set, so the viewport and scissor above
    // are fixed in the pipeline.
    VkGraphicsPipelineCreateInfo info(VkShaderModule vs, VkShaderModule fs,
                                      VkPipelineLayout layout, VkRenderPass pass) {
        for (auto& s : stages) {
            // Both stages are rebuilt from scratch on every call, so a module put here by an
            // earlier user does not survive.
            s = vkStruct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
            s.pName = "main";
        }
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vs;
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fs;
        inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        viewportState.viewportCount = 1;
        viewportState.pViewports = &viewport;
        viewportState.scissorCount = 1;
        viewportState.pScissors = &scissor;
        rasterization.cullMode = VK_CULL_MODE_NONE;
        rasterization.lineWidth = 1.f;
        // Zero is not a valid sample count, so it stands for "not chosen" and becomes one sample.
        // A test that wants four sets the field before calling info(), and it must match the
        // samples of the render pass's attachment.
        if (!multisample.rasterizationSamples) {
            multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        }
        // Enables writes to R, G, B and A. With the zeroed mask the triangle would leave no trace
        // in the target.
        blendAttachment.colorWriteMask = 0xF;
        // One blend entry for the one colour attachment of the subpass that RenderPassDesc
        // describes.
        blend.attachmentCount = 1;
        blend.pAttachments = &blendAttachment;
        VkGraphicsPipelineCreateInfo out = vkStruct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
        out.stageCount = 2;
        out.pStages = stages;
        out.pVertexInputState = &vertexInput;
        out.pInputAssemblyState = &inputAssembly;
        out.pViewportState = &viewportState;
        out.pRasterizationState = &rasterization;
        out.pMultisampleState = &multisample;
        out.pDepthStencilState = &depthStencil;
        out.pColorBlendState = &blend;
        out.layout = layout;
        out.renderPass = pass;
        // Vulkan lets a derivative name its base by handle or by index, not both. With -1 the
        // index is unused, so a test can set basePipelineHandle alone.
        out.basePipelineIndex = -1;
        return out;
    }
};

// Describes an attachment that is cleared on load and kept on store. Also used as the start of a
// depth attachment, whose format the caller then replaces.
VkAttachmentDescription colourAttachment(VkImageLayout finalLayout,
                                         VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT) {
    VkAttachmentDescription a{};
    a.format = VK_FORMAT_R8G8B8A8_UNORM;
    a.samples = samples;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Undefined lets the old contents be dropped, which fits the clear above and means a new image
    // needs no barrier before the pass begins.
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = finalLayout;
    return a;
}

// One subpass drawing to attachment 0 (and to attachment 1 as depth when there are two).
struct RenderPassDesc {
    std::vector<VkAttachmentDescription> attachments;
    // Public so that a test can point the reference outside the attachment list; with one
    // attachment, index 0 is the sole valid value.
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depth{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    std::vector<VkSubpassDependency> dependencies;
    // Returns a create info whose pointers lead into this object and its vectors. Call it again
    // after changing a vector's size or contents wholesale, since the counts and data pointers are
    // taken at the time of the call.
    VkRenderPassCreateInfo info() {
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &colour;
        // A second attachment is taken to be depth. With one attachment the subpass has no depth
        // reference, and a pipeline for it may then do without depth state.
        subpass.pDepthStencilAttachment = attachments.size() > 1 ? &depth : nullptr;
        VkRenderPassCreateInfo out = vkStruct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
        out.attachmentCount = static_cast<uint32_t>(attachments.size());
        out.pAttachments = attachments.data();
        out.subpassCount = 1;
        out.pSubpasses = &subpass;
        out.dependencyCount = static_cast<uint32_t>(dependencies.size());
        out.pDependencies = dependencies.data();
        return out;
    }
};

// Each test gets a new fixture, so its own instance and records. The handles the helpers return
// are the host's, ready to go into the next create info or handler call; h.device and command
// buffers stay boxed when passed to a handler.
class VkPipelinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but gtest still calls TearDown, which then
        // finds null layouts and touches nothing.
        if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
        ASSERT_TRUE(h.start());
        vk = h.vk;
        host = h.hostDevice;
        // The layout the decoder would make: one sampled texture for the fragment stage.
        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo setLayoutInfo = vkStruct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        setLayoutInfo.bindingCount = 1;
        setLayoutInfo.pBindings = &binding;
        ASSERT_EQ(VK_SUCCESS, vk->vkCreateDescriptorSetLayout(host, &setLayoutInfo, nullptr,
                                                              &setLayout));
        VkPipelineLayoutCreateInfo layoutInfo = vkStruct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        layoutInfo.setLayoutCount = 1;
        layoutInfo.pSetLayouts = &setLayout;
        ASSERT_EQ(VK_SUCCESS, vk->vkCreatePipelineLayout(host, &layoutInfo, nullptr, &layout));
        // Needs h started, since module() calls the handlers with h.device. The sizes are in
        // bytes, as codeSize wants, though the arrays hold 32-bit words.
        vs = module(PipelineScene_vert, sizeof(PipelineScene_vert));
        fs = module(PipelineScene_frag, sizeof(PipelineScene_frag));
        ASSERT_NE(VK_NULL_HANDLE, vs);
        ASSERT_NE(VK_NULL_HANDLE, fs);
    }
    void TearDown() override {
        // Null means either that SetUp did not get this far or that the test destroyed the layout
        // itself, as the tear-down test does. These two objects were made straight on the host, so
        // they have to be destroyed the same way.
        if (layout) vk->vkDestroyPipelineLayout(host, layout, nullptr);
        if (setLayout) vk->vkDestroyDescriptorSetLayout(host, setLayout, nullptr);
    }

    // Through the handlers; host handles back.
    VkShaderModule module(const uint32_t* code, size_t bytes) {
        VkShaderModuleCreateInfo info = vkStruct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        info.codeSize = bytes;
        info.pCode = code;
        VkShaderModule boxed = VK_NULL_HANDLE;
        h.state->on_vkCreateShaderModule(&h.pool, h.device, &info, nullptr, &boxed);
        return zandle_vk::try_unbox_VkShaderModule(boxed);
    }
    // Pass result to check the code as well as the handle. boxed starts null, so a handler that
    // refuses without writing it leads to the null handle the tests look for.
    VkRenderPass renderPass(const VkRenderPassCreateInfo& info, VkResult* result = nullptr) {
        VkRenderPass boxed = VK_NULL_HANDLE;
        const VkResult r = h.state->on_vkCreateRenderPass(&h.pool, h.device, &info, nullptr,
                                                          &boxed);
        if (result) *result = r;
        return zandle_vk::try_unbox_VkRenderPass(boxed);
    }
    VkRenderPass colourPass(VkImageLayout finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                            VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT) {
        // desc lives just for this call: the pointers in its create info hold until renderPass
        // returns.
        RenderPassDesc desc;
        desc.attachments = {colourAttachment(finalLayout, samples)};
        return renderPass(desc.info());
    }
    // Gives back the raw boxes and the result for a batch, so a caller can look at each slot,
    // including those left null. No pipeline cache is used.
    VkResult pipelines(uint32_t count, const VkGraphicsPipelineCreateInfo* infos, VkPipeline* out) {
        return h.state->on_vkCreateGraphicsPipelines(&h.pool, h.device, VK_NULL_HANDLE, count,
                                                     infos, nullptr, out);
    }
    // The single-pipeline form of pipelines(): it unboxes the handle, so a refusal shows up as a
    // null return and, when asked for, in result.
    VkPipeline pipeline(const VkGraphicsPipelineCreateInfo& info, VkResult* result = nullptr) {
        VkPipeline boxed = VK_NULL_HANDLE;
        const VkResult r = pipelines(1, &info, &boxed);
        if (result) *result = r;
        return zandle_vk::try_unbox_VkPipeline(boxed);
    }
    uint32_t memoryTypeFor(const VkMemoryRequirements& r) {
        // Picks the lowest memory type the resource allows: bits 0b1010 give index 1. Counting
        // trailing zeros of 0 is undefined, but Vulkan requires at least one bit to be set here.
        // The type's properties are not looked at, so the memory need not be mappable.
        return static_cast<uint32_t>(__builtin_ctz(r.memoryTypeBits));
    }
    // A 2D RGBA8 image with its memory, made through the handlers or straight on the host.
    VkImage image(bool handlers, VkImageUsageFlags usage) {
        VkImageCreateInfo info = vkStruct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        // The usage decides the size: a sampled image is the 4×4 texture, any other is a 16×16
        // target.
        info.extent = {usage & VK_IMAGE_USAGE_SAMPLED_BIT ? 4u : kSize,
                       usage & VK_IMAGE_USAGE_SAMPLED_BIT ? 4u : kSize, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        VkImage out = VK_NULL_HANDLE;
        VkMemoryRequirements r{};
        if (handlers) {
            VkImage boxed = VK_NULL_HANDLE;
            h.state->on_vkCreateImage(&h.pool, h.device, &info, nullptr, &boxed);
            out = zandle_vk::try_unbox_VkImage(boxed);
        } else {
            vk->vkCreateImage(host, &info, nullptr, &out);
        }
        // Asked of the host in both cases, which works because out is a host handle by now
        // whichever way the image was made.
        vk->vkGetImageMemoryRequirements(host, out, &r);
        VkDeviceMemory memory = nimbrel::test::allocateHostMemory(h.device, r.size,
                                                                 memoryTypeFor(r));
        if (handlers) {
            // Binding goes through the handler too, with the image and memory as host handles and
            // just the device boxed, so the decoder state sees the whole life of the image.
            h.state->on_vkBindImageMemory(&h.pool, h.device, out, memory, 0);
        } else {
            vk->vkBindImageMemory(host, out, memory, 0);
            // The handlers' images are left to the instance's tear-down. These are unknown to the
            // handlers, so they are kept for the test to destroy.
            hostImages.push_back(out);
        }
        return out;
    }
    VkImageView view(bool handlers, VkImage image) {
        VkImageViewCreateInfo info = vkStruct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        info.image = image;
        info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        // One mip level and one layer, which is the whole of what image() creates.
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView out = VK_NULL_HANDLE;
        if (handlers) {
            VkImageView boxed = VK_NULL_HANDLE;
            h.state->on_vkCreateImageView(&h.pool, h.device, &info, nullptr, &boxed);
            return zandle_vk::try_unbox_VkImageView(boxed);
        }
        vk->vkCreateImageView(host, &info, nullptr, &out);
        return out;
    }

    // A triangle over the middle of a 16×16 target cleared to kClear, sampling a 4×4 texture
    // with nearest filtering; the target's words. The render pass, framebuffer, pipeline,
    // texture, view and sampler come from the handlers or straight from the host.
    std::vector<uint32_t> drawScene(bool handlers) {
        // The two runs record the same commands and share the descriptor layout and pipeline
        // layout from SetUp. What differs is who makes the objects, so a difference in pixels
        // points to the handlers.
        VkImage texture = image(handlers, VK_IMAGE_USAGE_SAMPLED_BIT |
                                              VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        VkImage target = image(handlers, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        VkImageView textureView = view(handlers, texture);
        VkImageView targetView = view(handlers, target);
        VkSamplerCreateInfo samplerInfo = vkStruct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        // Nearest filtering returns stored texels without blending neighbours, which keeps the
        // sampled colours distinct.
        samplerInfo.magFilter = samplerInfo.minFilter = VK_FILTER_NEAREST;
        samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW =
            VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        VkSampler sampler = VK_NULL_HANDLE;
        if (handlers) {
            VkSampler boxed = VK_NULL_HANDLE;
            h.state->on_vkCreateSampler(&h.pool, h.device, &samplerInfo, nullptr, &boxed);
            sampler = zandle_vk::try_unbox_VkSampler(boxed);
        } else {
            vk->vkCreateSampler(host, &samplerInfo, nullptr, &sampler);
        }
        // The guest's swapchain image is rendered for presentation; the host's is sampled.
        RenderPassDesc desc;
        // The two runs ask for different final layouts here, yet the barrier after the pass is the
        // same for both; see the note there.
        desc.attachments = {colourAttachment(handlers ? VK_IMAGE_LAYOUT_PRESENT_SRC_KHR
                                                      : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)};
        const VkRenderPassCreateInfo passInfo = desc.info();
        VkRenderPass pass = VK_NULL_HANDLE;
        if (handlers) {
            pass = renderPass(passInfo);
        } else {
            vk->vkCreateRenderPass(host, &passInfo, nullptr, &pass);
        }
        VkFramebufferCreateInfo fbInfo = vkStruct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
        fbInfo.renderPass = pass;
        fbInfo.attachmentCount = 1;
        fbInfo.pAttachments = &targetView;
        fbInfo.width = fbInfo.height = kSize;
        fbInfo.layers = 1;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        if (handlers) {
            VkFramebuffer boxed = VK_NULL_HANDLE;
            h.state->on_vkCreateFramebuffer(&h.pool, h.device, &fbInfo, nullptr, &boxed);
            framebuffer = zandle_vk::try_unbox_VkFramebuffer(boxed);
        } else {
            vk->vkCreateFramebuffer(host, &fbInfo, nullptr, &framebuffer);
        }
        PipelineStates states;
        // These start as the fixture's modules, which came through the handlers. The direct run
        // replaces them with modules of its own, so that its pipeline contains no shader made by a
        // handler.
        VkShaderModule vsHost = vs, fsHost = fs;
        VkPipeline pipe = VK_NULL_HANDLE;
        if (handlers) {
            pipe = pipeline(states.info(vs, fs, layout, pass));
        } else {
            VkShaderModuleCreateInfo m = vkStruct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
            m.codeSize = sizeof(PipelineScene_vert);
            m.pCode = PipelineScene_vert;
            vk->vkCreateShaderModule(host, &m, nullptr, &vsHost);
            m.codeSize = sizeof(PipelineScene_frag);
            m.pCode = PipelineScene_frag;
            vk->vkCreateShaderModule(host, &m, nullptr, &fsHost);
            const VkGraphicsPipelineCreateInfo info = states.info(vsHost, fsHost, layout, pass);
            vk->vkCreateGraphicsPipelines(host, VK_NULL_HANDLE, 1, &info, nullptr, &pipe);
        }
        EXPECT_TRUE(texture && target && textureView && targetView && sampler && pass &&
                    framebuffer && pipe);
        // EXPECT_TRUE records the failure but goes on, so a second check is needed to leave before
        // null handles are recorded into commands. The empty result then fails the caller's size
        // check.
        if (!(texture && target && textureView && targetView && sampler && pass && framebuffer &&
              pipe)) {
            return {};
        }

        // The descriptors through the host table.
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
        VkDescriptorPoolCreateInfo poolInfo = vkStruct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &size;
        VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
        vk->vkCreateDescriptorPool(host, &poolInfo, nullptr, &descriptorPool);
        VkDescriptorSetAllocateInfo allocInfo = vkStruct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        allocInfo.descriptorPool = descriptorPool;
        allocInfo.descriptorSetCount = 1;
        allocInfo.pSetLayouts = &setLayout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        vk->vkAllocateDescriptorSets(host, &allocInfo, &set);
        // The layout named here is the one the texture must be in when the draw samples it; the
        // second texture barrier below puts it there.
        VkDescriptorImageInfo imageInfo{sampler, textureView,
                                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write = vkStruct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        write.dstSet = set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &imageInfo;
        vk->vkUpdateDescriptorSets(host, 1, &write, 0, nullptr);

        // Sixteen texels of distinct colours, none the clear colour.
        HostBuffer staging = h.hostBuffer(4 * 4 * 4);
        HostBuffer readback = h.hostBuffer(kSize * kSize * 4);
        auto* texels = static_cast<uint32_t*>(staging.mapped);
        // The shift binds tighter than the ors: green is i·16 and red is 255 − i·8. Texel 0 is
        // 0xFF0000FF and texel 15 is 0xFF00F087. Blue stays 0 in all of them while the clear
        // colour has blue 255, so no texel can equal it.
        for (uint32_t i = 0; i < 16; ++i) texels[i] = 0xFF000000u | (i * 16u) << 8 | (255 - i * 8);
        // The commands go straight to the host in both runs, so the binds and the draw do not pass
        // through the handlers. The readback memory is read right after this call, which relies on
        // the work being finished when it returns.
        const bool ok = nimbrel::test::submitOnce(h.state, host, vk, [&](VkCommandBuffer cb) {
            // Waits for all earlier commands and makes their writes visible to all later ones.
            // That is wider than any single step needs, but one helper then serves the upload, the
            // sampling and the readback.
            auto barrier = [&](VkImage img, VkImageLayout from, VkImageLayout to) {
                VkImageMemoryBarrier b = vkStruct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
                b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
                b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
                b.oldLayout = from;
                b.newLayout = to;
                b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                b.image = img;
                b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
                vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                                         nullptr, 1, &b);
            };
            // The old contents do not matter, since the copy below overwrites all 16 texels, so
            // the transition can start from undefined.
            barrier(texture, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkBufferImageCopy copy{};
            // Offset and row length stay zero, which means tightly packed rows from the start of
            // the buffer. The struct is used again for the readback, with only its extent changed.
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {4, 4, 1};
            vk->vkCmdCopyBufferToImage(cb, staging.buffer, texture,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            barrier(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            VkClearValue clear{};
            // Blue and alpha at full, stored as the word kClear.
            clear.color = {{0.f, 0.f, 1.f, 1.f}};
            VkRenderPassBeginInfo begin = vkStruct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
            begin.renderPass = pass;
            begin.framebuffer = framebuffer;
            begin.renderArea = {{0, 0}, {kSize, kSize}};
            begin.clearValueCount = 1;
            begin.pClearValues = &clear;
            // The pass takes the target from the undefined layout and clears it, so no barrier
            // comes before it.
            vk->vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
            vk->vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
            // Binds the set at index 0, the one index the pipeline layout declares.
            vk->vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set,
                                        0, nullptr);
            // Three vertices with no vertex buffer: the pipeline declares no vertex inputs, so the
            // vertex shader has to work from built-ins such as the vertex index.
            vk->vkCmdDraw(cb, 3, 1, 0, 0);
            vk->vkCmdEndRenderPass(cb);
            // The direct run asked its pass to end in this layout. The handled run asked for the
            // presentation layout, and the barrier is right for it only because the handler
            // replaces that with the shader-read layout before the host sees it.
            barrier(target, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            // With packed rows of 16 texels, pixel (x, y) lands in word y·16 + x of the readback
            // buffer.
            copy.imageExtent = {kSize, kSize, 1};
            vk->vkCmdCopyImageToBuffer(cb, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       readback.buffer, 1, &copy);
        });
        EXPECT_TRUE(ok);
        std::vector<uint32_t> pixels(kSize * kSize);
        // Copied out before h.destroy(readback) below, after which the mapping must not be used.
        memcpy(pixels.data(), readback.mapped, pixels.size() * 4);
        h.destroy(staging);
        h.destroy(readback);
        // Destroying the pool frees the set allocated from it.
        vk->vkDestroyDescriptorPool(host, descriptorPool, nullptr);
        // The direct run's objects are unknown to the decoder state, so they are destroyed here.
        // Its two images stay alive until the test destroys them from hostImages, after the views
        // on them are gone.
        if (!handlers) {
            vk->vkDestroyPipeline(host, pipe, nullptr);
            vk->vkDestroyShaderModule(host, vsHost, nullptr);
            vk->vkDestroyShaderModule(host, fsHost, nullptr);
            vk->vkDestroyFramebuffer(host, framebuffer, nullptr);
            vk->vkDestroyRenderPass(host, pass, nullptr);
            vk->vkDestroySampler(host, sampler, nullptr);
            vk->vkDestroyImageView(host, textureView, nullptr);
            vk->vkDestroyImageView(host, targetView, nullptr);
        }
        // The handlers' objects go with the instance's tear-down.
        return ok ? pixels : std::vector<uint32_t>{};
    }

    CommandHarness h;
    // The host's dispatch table, taken from h. Tests that watch or change host calls patch this
    // same table in place through InPlaceOverrides.
    VulkanDispatch* vk = nullptr;
    // The host's own device handle, for calls through vk. The handlers take h.device instead; the
    // two are not interchangeable.
    VkDevice host = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule vs = VK_NULL_HANDLE;  // host handles, made through the handlers
    VkShaderModule fs = VK_NULL_HANDLE;
    // Filled by image(false, ...). A test that draws straight on the host destroys these itself
    // once it is done.
    std::vector<VkImage> hostImages;
};

// The scene drawn through the handlers matches, pixel for pixel, the one drawn straight on the
// host; outside the triangle the target keeps its clear colour.
TEST_F(VkPipelinesTest, SceneThroughHandlersMatchesTheHostsDraw) {
    const std::vector<uint32_t> direct = drawScene(false);
    const std::vector<uint32_t> handled = drawScene(true);
    // Both sizes are checked before any indexing, since drawScene returns an empty vector on
    // failure.
    ASSERT_EQ(kSize * kSize, direct.size());
    ASSERT_EQ(direct.size(), handled.size());
    // Words 0 and 255 are opposite corners of the target, both outside the triangle.
    EXPECT_EQ(kClear, handled[0]);
    EXPECT_EQ(kClear, handled[kSize * kSize - 1]);
    // The centre pixel, word 8 × 16 + 8 = 136. Without this check, two targets holding nothing but
    // the clear colour would match and the test would pass with no triangle drawn.
    EXPECT_NE(kClear, handled[(kSize / 2) * kSize + kSize / 2]);
    for (size_t i = 0; i < direct.size(); ++i) {
        // Stops at the first difference instead of printing up to 256 of them. The message gives
        // x, then y: word 37 is pixel 5,2.
        ASSERT_EQ(direct[i], handled[i]) << "pixel " << i % kSize << "," << i / kSize;
    }
    for (VkImage image : hostImages) vk->vkDestroyImage(host, image, nullptr);
}

// Both render pass forms hand the host shader-read layouts for presentation layouts, and leave
// the guest's create info as it was.
TEST_F(VkPipelinesTest, PresentLayoutsReachTheHostAsShaderReadLayouts) {
    // The initial and final layout of attachment 0 as the host receives them, copied during the
    // call because the create info's pointers need not hold after it.
    std::vector<VkImageLayout> seen;
    // The overrides are set on swap.o and take effect with apply(). They call on through
    // swap.saved, so the host still creates a real render pass.
    InPlaceOverrides swap(vk);
    swap.o.override<&VulkanDispatch::vkCreateRenderPass>(
        [&](VkDevice d, const VkRenderPassCreateInfo* info, const VkAllocationCallbacks* a,
            VkRenderPass* out) {
            seen = {info->pAttachments[0].initialLayout, info->pAttachments[0].finalLayout};
            return swap.saved.vkCreateRenderPass(d, info, a, out);
        });
    swap.o.override<&VulkanDispatch::vkCreateRenderPass2>(
        [&](VkDevice d, const VkRenderPassCreateInfo2* info, const VkAllocationCallbacks* a,
            VkRenderPass* out) {
            seen = {info->pAttachments[0].initialLayout, info->pAttachments[0].finalLayout};
            return swap.saved.vkCreateRenderPass2(d, info, a, out);
        });
    swap.apply();
    const std::vector<VkImageLayout> expected = {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};

    RenderPassDesc desc;
    desc.attachments = {colourAttachment(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR)};
    // Both ends of the pass use the presentation layout, so a handler that replaced only the final
    // layout would fail.
    desc.attachments[0].initialLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    desc.attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    EXPECT_NE(VK_NULL_HANDLE, renderPass(desc.info()));
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, desc.attachments[0].finalLayout);

    // Emptied so that the checks below cannot pass on what the first form left behind.
    seen.clear();
    // The load and store operations stay at zero, which is LOAD and STORE, so the pass starts from
    // existing contents as the first form does.
    VkAttachmentDescription2 attachment = vkStruct<VkAttachmentDescription2>(VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2);
    attachment.format = VK_FORMAT_R8G8B8A8_UNORM;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.initialLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference2 ref = vkStruct<VkAttachmentReference2>(VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2);
    ref.attachment = 0;
    ref.layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ref.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    VkSubpassDescription2 subpass = vkStruct<VkSubpassDescription2>(VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2);
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;
    VkRenderPassCreateInfo2 info2 = vkStruct<VkRenderPassCreateInfo2>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2);
    info2.attachmentCount = 1;
    info2.pAttachments = &attachment;
    info2.subpassCount = 1;
    info2.pSubpasses = &subpass;
    for (const bool khr : {false, true}) {
        // Cleared for each entry point, or the second could pass on the first one's layouts. Both
        // must arrive at the host through one of the two overridden entries; a call by another
        // route leaves seen empty and fails.
        seen.clear();
        VkRenderPass boxed = VK_NULL_HANDLE;
        const VkResult result =
            khr ? h.state->on_vkCreateRenderPass2KHR(&h.pool, h.device, &info2, nullptr, &boxed)
                : h.state->on_vkCreateRenderPass2(&h.pool, h.device, &info2, nullptr, &boxed);
        EXPECT_EQ(VK_SUCCESS, result);
        EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkRenderPass(boxed));
        EXPECT_EQ(expected, seen);
    }
    // Checked after both calls, which were given the same create info: had the first written to
    // it, the second would not have been tested with presentation layouts.
    EXPECT_EQ(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, attachment.finalLayout);
}

// A drawing pipeline without a state its drawing reads, or naming what the device does not
// have, is refused before the host sees it; without rasterization the drawing states may be
// absent.
TEST_F(VkPipelinesTest, PipelinesMissingWhatTheyReadAreRefusedBeforeTheHost) {
    RenderPassDesc depthDesc;
    // Two attachments make info() add a depth reference, so pipelines for this pass need depth
    // state.
    depthDesc.attachments = {colourAttachment(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
                             colourAttachment(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL)};
    depthDesc.attachments[1].format = VK_FORMAT_D32_SFLOAT;
    const VkRenderPass colour = colourPass();
    const VkRenderPass depth = renderPass(depthDesc.info());
    ASSERT_NE(VK_NULL_HANDLE, colour);
    ASSERT_NE(VK_NULL_HANDLE, depth);
    // A handle that was valid once and whose module has been destroyed. No module is created after
    // it in this test, so the same value cannot come back as a live one.
    const VkShaderModule gone = module(PipelineScene_frag, sizeof(PipelineScene_frag));
    h.state->on_vkDestroyShaderModule(&h.pool, h.device, gone, nullptr);

    // Counts the calls that reach the host's pipeline creation; zero shows that a refusal came
    // before the host.
    int hostCalls = 0;
    InPlaceOverrides swap(vk);
    swap.o.override<&VulkanDispatch::vkCreateGraphicsPipelines>(
        [&](VkDevice d, VkPipelineCache c, uint32_t n, const VkGraphicsPipelineCreateInfo* i,
            const VkAllocationCallbacks* a, VkPipeline* out) {
            ++hostCalls;
            return swap.saved.vkCreateGraphicsPipelines(d, c, n, i, a, out);
        });
    swap.apply();

    using Edit = std::function<void(VkGraphicsPipelineCreateInfo&, PipelineStates&)>;
    // One change to a complete pipeline and whether it should still be accepted. The edit runs
    // after info() and gets both the create info and the states: some cases drop a pointer, others
    // alter the struct that a pointer leads to.
    struct Case {
        const char* name;
        VkRenderPass pass;
        Edit edit;
        // Drives all four checks in the loop: the host calls, the handle, the result code and the
        // count of refusals.
        bool accepted;
    };
    // Several cases come in pairs that mark where a rule ends. Absent depth state is refused with
    // a depth attachment and accepted without one; an unknown base pipeline is refused with the
    // derivative flag and ignored without it. The first case, with no edit, shows that the
    // starting point is accepted.
    const Case cases[] = {
        {"complete", colour, [](auto&, auto&) {}, true},
        {"no viewport state", colour, [](auto& i, auto&) { i.pViewportState = nullptr; }, false},
        {"no multisample state", colour, [](auto& i, auto&) { i.pMultisampleState = nullptr; },
         false},
        {"no blend state with colour", colour, [](auto& i, auto&) { i.pColorBlendState = nullptr; },
         false},
        {"no depth state with depth", depth,
         [](auto& i, auto&) { i.pDepthStencilState = nullptr; }, false},
        {"no depth state without depth", colour,
         [](auto& i, auto&) { i.pDepthStencilState = nullptr; }, true},
        {"fewer blend attachments than colour attachments", colour,
         [](auto&, PipelineStates& s) { s.blend.attachmentCount = 0; }, false},
        {"no viewports for their count", colour,
         [](auto&, PipelineStates& s) { s.viewportState.pViewports = nullptr; }, false},
        {"no rasterization state", colour,
         [](auto& i, auto&) { i.pRasterizationState = nullptr; }, false},
        {"no input assembly", colour, [](auto& i, auto&) { i.pInputAssemblyState = nullptr; },
         false},
        {"discarding, no drawing states", colour,
         [](auto& i, PipelineStates& s) {
             // The flag lives in the rasterization state, so that state has to stay, as does the
             // input assembly. With primitives discarded before rasterization, nothing reads the
             // other three.
             s.rasterization.rasterizerDiscardEnable = VK_TRUE;
             i.pViewportState = nullptr;
             i.pMultisampleState = nullptr;
             i.pColorBlendState = nullptr;
         },
         true},
        {"subpass past the render pass", colour, [](auto& i, auto&) { i.subpass = 1; }, false},
        {"destroyed module", colour, [&](auto&, auto& s) { s.stages[1].module = gone; }, false},
        {"no render pass record", colour,
         [](auto& i, auto&) { i.renderPass = reinterpret_cast<VkRenderPass>(uintptr_t{0x1234}); },
         false},
        {"no layout", colour, [](auto& i, auto&) { i.layout = VK_NULL_HANDLE; }, false},
        {"unknown base pipeline of a derivative", colour,
         [](auto& i, auto&) {
             // The flag is what makes the base handle count. The handle is a made-up value that no
             // create call returned, so looking it up has to fail without treating it as a
             // pointer.
             i.flags = VK_PIPELINE_CREATE_DERIVATIVE_BIT;
             i.basePipelineHandle = reinterpret_cast<VkPipeline>(uintptr_t{0x5678});
         },
         false},
        {"base pipeline ignored without the flag", colour,
         [](auto& i, auto&) { i.basePipelineHandle = reinterpret_cast<VkPipeline>(uintptr_t{0x5678}); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, because an edit may change the states as well as the create info.
        PipelineStates states;
        VkGraphicsPipelineCreateInfo info = states.info(vs, fs, layout, c.pass);
        c.edit(info, states);
        hostCalls = 0;
        // The harness's count keeps running, so each case compares against the value just before
        // its own call.
        const uint64_t refusals = h.refusals();
        VkResult result = VK_SUCCESS;
        const VkPipeline made = pipeline(info, &result);
        // An accepted pipeline must reach the host exactly once, a refused one not at all.
        EXPECT_EQ(c.accepted ? 1 : 0, hostCalls);
        EXPECT_EQ(c.accepted, made != VK_NULL_HANDLE);
        EXPECT_EQ(c.accepted ? VK_SUCCESS : VK_ERROR_INITIALIZATION_FAILED, result);
        EXPECT_EQ(c.accepted ? 0u : 1u, h.refusals() - refusals);
    }
}

// Whatever the host answers, each pipeline it made is boxed and recorded for the guest to
// destroy; the slots of pipelines it did not make stay null.
TEST_F(VkPipelinesTest, PipelinesTheHostMadeAreBoxedWhateverTheResult) {
    const VkRenderPass pass = colourPass();
    InPlaceOverrides swap(vk);
    swap.o.override<&VulkanDispatch::vkCreateGraphicsPipelines>(
        [&](VkDevice d, VkPipelineCache c, uint32_t, const VkGraphicsPipelineCreateInfo* i,
            const VkAllocationCallbacks* a, VkPipeline* out) {
            // The first compiles; the second is left to compile later.
            out[1] = VK_NULL_HANDLE;
            swap.saved.vkCreateGraphicsPipelines(d, c, 1, i, a, out);
            // A positive code, so not an error, but not VK_SUCCESS either. A handler that boxed
            // pipelines only on VK_SUCCESS would lose the one in slot 0.
            return VK_PIPELINE_COMPILE_REQUIRED;
        });
    swap.apply();
    PipelineStates first, second;
    const VkGraphicsPipelineCreateInfo infos[2] = {first.info(vs, fs, layout, pass),
                                                   second.info(vs, fs, layout, pass)};
    VkPipeline boxed[2] = {};
    EXPECT_EQ(VK_PIPELINE_COMPILE_REQUIRED, pipelines(2, infos, boxed));
    const VkPipeline made = zandle_vk::try_unbox_VkPipeline(boxed[0]);
    ASSERT_NE(VK_NULL_HANDLE, made);
    // The guest must get a box, not the host's own handle, so the two values have to differ.
    EXPECT_NE(reinterpret_cast<uint64_t>(made), reinterpret_cast<uint64_t>(boxed[0]));
    EXPECT_EQ(VK_NULL_HANDLE, boxed[1]);
    // The records are keyed by the host handle, so the unboxed value is looked up, not the box.
    EXPECT_EQ(1u, h.records().pipelineInfo.count(made));
    // Like the other handlers here, destroy takes the host handle. The record must go with the
    // pipeline.
    h.state->on_vkDestroyPipeline(&h.pool, h.device, made, nullptr);
    EXPECT_EQ(0u, h.records().pipelineInfo.count(made));
}

// Render passes whose references leave their attachments or subpasses, and framebuffers that
// do not fit their render pass, are refused before the host sees them.
TEST_F(VkPipelinesTest, RenderPassesAndFramebuffersOutsideTheirCountsAreRefused) {
    // Baseline for the total checked after the framebuffer cases.
    const uint64_t refusals = h.refusals();
    RenderPassDesc desc;
    desc.attachments = {colourAttachment(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)};
    // The one attachment has index 0, so index 1 is the first value outside.
    desc.colour.attachment = 1;
    VkResult result = VK_SUCCESS;
    EXPECT_EQ(VK_NULL_HANDLE, renderPass(desc.info(), &result));
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, result);
    desc.colour.attachment = 0;
    VkSubpassDependency dependency{};
    // External is a valid source although it is no subpass index, so the refusal is due to the
    // destination: subpass 2 where only subpass 0 exists.
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 2;
    desc.dependencies = {dependency};
    EXPECT_EQ(VK_NULL_HANDLE, renderPass(desc.info(), &result));
    // Put right again, so that the refusals below have their chained struct as the only cause.
    desc.dependencies[0].dstSubpass = 0;
    // Chained arrays the host indexes by subpass and dependency.
    auto multiview = vkStruct<VkRenderPassMultiviewCreateInfo>(
        VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO);
    const uint32_t mask = 1;
    // Claims two view masks while the render pass has one subpass and the array one element.
    // Vulkan wants this count to be zero or equal to the render pass's own.
    multiview.subpassCount = 2;
    multiview.pViewMasks = &mask;
    VkRenderPassCreateInfo chained = desc.info();
    chained.pNext = &multiview;
    EXPECT_EQ(VK_NULL_HANDLE, renderPass(chained, &result));
    // Names input attachment 0 of subpass 0. That subpass has no input attachments, so even index
    // 0 is outside.
    VkInputAttachmentAspectReference aspect{0, 0, VK_IMAGE_ASPECT_COLOR_BIT};
    auto aspects = vkStruct<VkRenderPassInputAttachmentAspectCreateInfo>(
        VK_STRUCTURE_TYPE_RENDER_PASS_INPUT_ATTACHMENT_ASPECT_CREATE_INFO);
    aspects.aspectReferenceCount = 1;
    aspects.pAspectReferences = &aspect;
    // Takes the place of the multiview struct in the chain, so one thing is wrong at a time.
    chained.pNext = &aspects;
    EXPECT_EQ(VK_NULL_HANDLE, renderPass(chained, &result));
    // A new create info has no chain. That it is accepted shows that the description itself is
    // good and that each refusal above came from its own change.
    const VkRenderPass pass = renderPass(desc.info(), &result);
    ASSERT_NE(VK_NULL_HANDLE, pass);

    VkImage target = image(true, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    // Two views of one image, alike in format and size: with both, only the attachment count is
    // wrong. The second is kept alive for the framebuffer that should succeed.
    VkImageView views[2] = {view(true, target), view(true, target)};
    VkFramebufferCreateInfo fb = vkStruct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fb.renderPass = pass;
    fb.attachmentCount = 2;
    fb.pAttachments = views;
    fb.width = fb.height = kSize;
    fb.layers = 1;
    VkFramebuffer boxed = VK_NULL_HANDLE;
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkCreateFramebuffer(&h.pool, h.device, &fb, nullptr, &boxed));
    // The count now fits, but the array still starts with views[0], which is destroyed next, so
    // the dead view is the one thing wrong.
    fb.attachmentCount = 1;
    h.state->on_vkDestroyImageView(&h.pool, h.device, views[0], nullptr);
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              h.state->on_vkCreateFramebuffer(&h.pool, h.device, &fb, nullptr, &boxed));
    EXPECT_EQ(VK_NULL_HANDLE, boxed);
    // Four render passes (colour reference, dependency, view masks, aspect reference) and two
    // framebuffers (too many attachments, destroyed view), with one refusal counted for each.
    EXPECT_EQ(6u, h.refusals() - refusals);
    // The same create info with the view that is still alive, which shows that nothing else in it
    // caused the refusals.
    fb.pAttachments = &views[1];
    EXPECT_EQ(VK_SUCCESS, h.state->on_vkCreateFramebuffer(&h.pool, h.device, &fb, nullptr, &boxed));
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkFramebuffer(boxed));
}

// The first multisampled pipeline of an instance logs one line; later ones and single-sampled
// ones log nothing; another instance logs its own.
TEST_F(VkPipelinesTest, MsaaIsReportedOncePerInstance) {
    // Counts how often the text occurs anywhere in the output, so anything printed around it does
    // not matter. Searching again from at + 1 moves past the match just found.
    auto countLines = [](const std::string& text) {
        const std::string line = "Application harness is using MSAA: VK_SAMPLE_COUNT_4_BIT";
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    const VkRenderPass single = colourPass();
    const VkRenderPass multi =
        colourPass(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_SAMPLE_COUNT_4_BIT);
    ASSERT_NE(VK_NULL_HANDLE, multi);
    // gtest allows one capture of stderr at a time, so this one has to be fetched before the
    // second starts. The render passes are made earlier to keep their output out of it.
    testing::internal::CaptureStderr();
    PipelineStates one;
    // Comes first on purpose for the check: a single-sampled pipeline must not use up the
    // instance's one report.
    EXPECT_NE(VK_NULL_HANDLE, pipeline(one.info(vs, fs, layout, single)));
    for (int i = 0; i < 2; ++i) {
        PipelineStates four;
        // Set before info(), which keeps a count that is not zero; it matches the four samples of
        // multi's attachment.
        four.multisample.rasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
        EXPECT_NE(VK_NULL_HANDLE, pipeline(four.info(vs, fs, layout, multi)));
    }
    // Two four-sample pipelines were made, yet one line is expected.
    EXPECT_EQ(1u, countLines(testing::internal::GetCapturedStderr()));

    // A second instance with its own device, modules and render pass.
    CommandHarness other;
    ASSERT_TRUE(other.start());
    VkShaderModuleCreateInfo m = vkStruct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Boxes here, because the handler is called directly and not through module(); they are
    // unboxed when the create info is filled.
    VkShaderModule modules[2] = {};
    const std::pair<const uint32_t*, size_t> code[2] = {
        {PipelineScene_vert, sizeof(PipelineScene_vert)},
        {PipelineScene_frag, sizeof(PipelineScene_frag)}};
    for (int i = 0; i < 2; ++i) {
        m.pCode = code[i].first;
        m.codeSize = code[i].second;
        other.state->on_vkCreateShaderModule(&other.pool, other.device, &m, nullptr, &modules[i]);
    }
    RenderPassDesc desc;
    desc.attachments = {colourAttachment(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                         VK_SAMPLE_COUNT_4_BIT)};
    const VkRenderPassCreateInfo passInfo = desc.info();
    VkRenderPass otherPass = VK_NULL_HANDLE;
    other.state->on_vkCreateRenderPass(&other.pool, other.device, &passInfo, nullptr, &otherPass);
    // The fragment shader reads set 0's texture: the layout must say so.
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                         VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    auto setLayoutInfo = vkStruct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    setLayoutInfo.bindingCount = 1;
    setLayoutInfo.pBindings = &binding;
    VkDescriptorSetLayout otherSetLayout = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, other.vk->vkCreateDescriptorSetLayout(other.hostDevice, &setLayoutInfo,
                                                                nullptr, &otherSetLayout));
    auto layoutInfo =
        vkStruct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layoutInfo.setLayoutCount = 1;
    layoutInfo.pSetLayouts = &otherSetLayout;
    VkPipelineLayout otherLayout = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, other.vk->vkCreatePipelineLayout(other.hostDevice, &layoutInfo, nullptr,
                                                           &otherLayout));
    PipelineStates four;
    four.multisample.rasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
    const VkGraphicsPipelineCreateInfo info =
        four.info(zandle_vk::try_unbox_VkShaderModule(modules[0]),
                  zandle_vk::try_unbox_VkShaderModule(modules[1]), otherLayout,
                  zandle_vk::try_unbox_VkRenderPass(otherPass));
    // Covers the pipeline call alone, so the line counted is the second instance's own.
    testing::internal::CaptureStderr();
    VkPipeline boxed = VK_NULL_HANDLE;
    EXPECT_EQ(VK_SUCCESS, other.state->on_vkCreateGraphicsPipelines(
                              &other.pool, other.device, VK_NULL_HANDLE, 1, &info, nullptr, &boxed));
    EXPECT_EQ(1u, countLines(testing::internal::GetCapturedStderr()));
    // Both layouts were made straight on the host, so they are destroyed by hand while other's
    // device still exists.
    other.vk->vkDestroyPipelineLayout(other.hostDevice, otherLayout, nullptr);
    other.vk->vkDestroyDescriptorSetLayout(other.hostDevice, otherSetLayout, nullptr);
}

// A compute bind is kept in the command buffer's record; a graphics bind leaves it alone.
TEST_F(VkPipelinesTest, ComputeBindIsKeptInTheCommandBufferRecord) {
    VkShaderModuleCreateInfo m = vkStruct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    m.codeSize = sizeof(PipelineBind_comp);
    m.pCode = PipelineBind_comp;
    VkShaderModule computeModule = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreateShaderModule(host, &m, nullptr, &computeModule));
    // All zero: no descriptor sets and no push constants.
    VkPipelineLayoutCreateInfo layoutInfo = vkStruct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    VkPipelineLayout emptyLayout = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, vk->vkCreatePipelineLayout(host, &layoutInfo, nullptr, &emptyLayout));
    // Made as the decoder makes compute pipelines: straight on the host.
    VkComputePipelineCreateInfo ci = vkStruct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    ci.stage = vkStruct<VkPipelineShaderStageCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = computeModule;
    ci.stage.pName = "main";
    ci.layout = emptyLayout;
    // Already a host handle, which is what the bind and destroy handlers take. The state's create
    // handlers never saw it, so binding it must work without their help.
    VkPipeline compute = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS,
              vk->vkCreateComputePipelines(host, VK_NULL_HANDLE, 1, &ci, nullptr, &compute));
    PipelineStates states;
    const VkPipeline graphics = pipeline(states.info(vs, fs, layout, colourPass()));
    ASSERT_NE(VK_NULL_HANDLE, graphics);

    const VkCommandPool commandPool = h.createPool();
    const std::vector<VkCommandBuffer> cbs = h.allocate(commandPool, 1);
    ASSERT_EQ(1u, cbs.size());
    ASSERT_EQ(VK_SUCCESS, h.begin(cbs[0]));
    // Looks the record up again on each call, by the host's command buffer and not the box in cbs.
    // at() throws if there is no record.
    auto bound = [&] {
        return h.records().commandBufferInfo.at(CommandHarness::host(cbs[0])).boundComputePipeline;
    };
    h.state->on_vkCmdBindPipeline(&h.pool, cbs[0], VK_PIPELINE_BIND_POINT_COMPUTE, compute);
    EXPECT_EQ(compute, bound());
    // Done after the compute bind, so that a handler storing any bind without looking at the bind
    // point would overwrite the value and fail the next check.
    h.state->on_vkCmdBindPipeline(&h.pool, cbs[0], VK_PIPELINE_BIND_POINT_GRAPHICS, graphics);
    EXPECT_EQ(compute, bound());
    EXPECT_EQ(VK_SUCCESS, h.end(cbs[0]));
    // The command buffer has ended and was never submitted, so the pipeline is not in use by the
    // device.
    h.state->on_vkDestroyPipeline(&h.pool, h.device, compute, nullptr);
    vk->vkDestroyPipelineLayout(host, emptyLayout, nullptr);
    vk->vkDestroyShaderModule(host, computeModule, nullptr);
}

// An instance's tear-down destroys the modules, caches, pipelines, framebuffers and render
// passes the guest left on its device, with their records and boxes.
TEST_F(VkPipelinesTest, TeardownDestroysWhatTheGuestLeft) {
    VkPipelineCacheCreateInfo cacheInfo = vkStruct<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
    // The boxes are kept, not just the host handles, because the last checks ask what the boxes
    // lead to after the tear-down.
    VkPipelineCache cacheBoxed = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreatePipelineCache(&h.pool, h.device, &cacheInfo, nullptr,
                                                            &cacheBoxed));
    const VkRenderPass pass = colourPass();
    PipelineStates states;
    const VkGraphicsPipelineCreateInfo info = states.info(vs, fs, layout, pass);
    VkPipeline pipelineBoxed = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateGraphicsPipelines(
                              &h.pool, h.device, zandle_vk::try_unbox_VkPipelineCache(cacheBoxed),
                              1, &info, nullptr, &pipelineBoxed));
    // Neither the view nor its image is destroyed here; they too are left for the instance's
    // tear-down.
    VkImageView targetView = view(true, image(true, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
    VkFramebufferCreateInfo fb = vkStruct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fb.renderPass = pass;
    fb.attachmentCount = 1;
    fb.pAttachments = &targetView;
    fb.width = fb.height = kSize;
    fb.layers = 1;
    VkFramebuffer fbBoxed = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateFramebuffer(&h.pool, h.device, &fb, nullptr, &fbBoxed));

    // These two were made behind the handlers' back, so they have to go while the device still
    // exists. They are set to null below so that TearDown does not destroy them a second time.
    vk->vkDestroyPipelineLayout(host, layout, nullptr);
    vk->vkDestroyDescriptorSetLayout(host, setLayout, nullptr);
    layout = VK_NULL_HANDLE;
    setLayout = VK_NULL_HANDLE;
    h.state->on_vkDestroyInstance(&h.pool, h.instance, nullptr);
    // The instance is gone, so the harness must not go on holding its handle as a live one.
    h.instance = VK_NULL_HANDLE;
    auto& r = h.records();
    // The modules counted here are the two from SetUp, which no test code destroys, so this test
    // has at least one object of each kind to clean up.
    for (size_t size : {r.shaderModuleInfo.size(), r.pipelineCacheInfo.size(),
                        r.pipelineInfo.size(), r.renderPassInfo.size(), r.framebufferInfo.size()}) {
        EXPECT_EQ(0u, size);
    }
    // The boxes held live handles before the tear-down. Null now means that the boxes were
    // released too, so an old guest handle no longer leads to a host object.
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkPipeline(pipelineBoxed));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkFramebuffer(fbBoxed));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkPipelineCache(cacheBoxed));
}

}  // namespace
