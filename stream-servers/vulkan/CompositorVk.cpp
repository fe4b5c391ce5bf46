// The Vulkan compositor: its fixed resources, made once, and the compositions drawn with them.

#include "stream-servers/vulkan/CompositorVk.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/Log.h"
#include "stream-servers/vulkan/DebugMarkerManager.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkBorrowedImageBarriers.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VkUtils.h"

#include "stream-servers/vulkan/Compositor_frag.spv.h"
#include "stream-servers/vulkan/Compositor_vert.spv.h"

using zandle_vk::vkEnumText;
using zandle_vk::vkFlagsText;

namespace {

// Draws a stack of source images as blended quads into one target image and hands back a future
// that ends once the GPU is done. The Vulkan objects that stay the same are made by create in a
// fixed order and freed by the destructor. Each compose call first forgets images reported
// destroyed, turns the request into layers, takes the oldest per-frame record and waits for its
// fence, then rewrites descriptors if needed, records and submits. The records go round in
// mFreeFrames as shared futures, so getting a record and waiting for its last use are one step.
constexpr uint64_t kFenceTimeoutNs = 5000000000ull;

// The caller passes its own __LINE__, because one taken in here would name this helper for each
// failure. Only __FILE__ is the same for all callers and can be filled in here.
void check(VkResult result, const char* operation, int32_t line) {
    cindra::checkVkResult(result, __FILE__, operation, line);
}

// The byte layout must agree with the vertex binding and the two attributes in
// setUpGraphicsPipeline: pos at offset 0, texPos at offset 8, stride 16.
struct Vertex {
    float pos[2];
    float texPos[2];
};
// The quad covers the whole of clip space, -1 to 1, with texture coordinates 0 to 1. Each layer
// reuses it, and its two matrices place the quad and pick the part of the image. Vulkan's y axis
// points down, so the corners run clockwise from the top left, which is the front face the
// pipeline keeps.
constexpr Vertex kVertices[] = {
    {{-1.0f, -1.0f}, {0.0f, 0.0f}},
    {{1.0f, -1.0f}, {1.0f, 0.0f}},
    {{1.0f, 1.0f}, {1.0f, 1.0f}},
    {{-1.0f, 1.0f}, {0.0f, 1.0f}},
};
// Two triangles that share the diagonal from corner 0 to corner 2, both clockwise. The values are
// 16 bits wide to match the VK_INDEX_TYPE_UINT16 that compose binds.
constexpr uint16_t kIndices[] = {0, 1, 2, 2, 3, 0};
// Four vertices of 16 bytes and six indices of 2 bytes. Padding in Vertex would break the build
// here instead of shifting what the GPU reads.
static_assert(sizeof(kVertices) == 64 && sizeof(kIndices) == 12);

using Mat4 = CompositorVk::Mat4;

Mat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }
// Matrices are stored column by column, so the offset sits in elements 12 and 13, the start of the
// fourth column.
Mat4 translate(float x, float y) {
    Mat4 m = identity();
    m[12] = x;
    m[13] = y;
    return m;
}
Mat4 scale(float x, float y) {
    Mat4 m = identity();
    m[0] = x;
    m[5] = y;
    return m;
}
// The angle is in radians and the turn is about the origin, not about the middle of the quad or
// image. A quarter turn sends (1, 0) to (0, 1).
Mat4 rotate(float t) {
    Mat4 m = identity();
    const float c = std::cos(t), s = std::sin(t);
    m[0] = c;
    m[1] = s;
    m[4] = -s;
    m[5] = c;
    return m;
}
// The order of the operands is kept and matters: translate * scale is not the same matrix as scale
// * translate. The product is built in a fresh array, so an operand is not overwritten while it is
// read.
Mat4 operator*(const Mat4& a, const Mat4& b) {
    Mat4 out;
    mat4Multiply(out.data(), a.data(), b.data());
    return out;
}

// The barriers that hand a lent image to its user and back.
struct BarrierLists {
    std::vector<VkImageMemoryBarrier> preTransfer, preLayout, postLayout, postTransfer;
};
// Gathers the four output lists into one argument. The leading :: in the call is needed: an
// unqualified name would find this wrapper's own scope first and not the global function.
void addBorrowedImageBarriers(const BorrowedImageInfoVk& image, uint32_t usedQueueFamily,
                              VkImageLayout usedInitialLayout, VkImageLayout usedFinalLayout,
                              VkAccessFlags usedAccess, BarrierLists& lists) {
    ::addBorrowedImageBarriers(image, usedQueueFamily, usedInitialLayout, usedFinalLayout,
                               usedAccess, &lists.preTransfer, &lists.preLayout,
                               &lists.postLayout, &lists.postTransfer);
}

// Must be called outside a render pass, as compose does, since the pass declares no dependency of
// the subpass on itself. The masks name all commands on both sides, so one helper serves each list
// whatever stages its barriers concern, at the price of a wide wait.
void recordBarriers(const zandle_vk::VulkanDispatch* vk, VkCommandBuffer cb,
                    const std::vector<VkImageMemoryBarrier>& barriers) {
    // An image may need no barrier of a given kind, and then no command is recorded.
    if (barriers.empty()) return;
    vk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr,
                             uint32_t(barriers.size()), barriers.data());
}

// One factory for the whole process, held in a function-local static so that it is built on first
// use and does not depend on the order in which global objects start.
CompositorVk::Factory& factory() {
    static CompositorVk::Factory sFactory;
    return sFactory;
}

}  // namespace

// Decides whether a frame's descriptors and matrices can be kept as they are. The id and the view
// are both compared, so a change of either one makes updateDescriptorSetsIfChanged write again.
bool CompositorVk::CompositionLayer::operator==(const CompositionLayer& other) const {
    // Element by element, so a NaN never matches.
    for (size_t i = 0; i < 16; ++i) {
        if (!(posTransform[i] == other.posTransform[i])) return false;
        if (!(texcoordTransform[i] == other.texcoordTransform[i])) return false;
    }
    return colorBufferId == other.colorBufferId && imageView == other.imageView;
}

// What one composition in flight needs for itself. The GPU may still read the command buffer, sets
// and uniform slots until the fence signals, so compose touches them only after it has waited on
// the frame's future.
struct CompositorVk::PerFrameResources {
    // Created unsignaled, reset just before each submit and signaled by that submit.
    VkFence fence = VK_NULL_HANDLE;
    // Null until the frame is first used. Later it holds the buffer of the last composition, which
    // is freed when the frame comes round again.
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    // One set per possible layer. Set i and uniformSlots[i] belong together: binding 1 of the set
    // points at that slot for good.
    std::vector<VkDescriptorSet> descriptorSets;
    // Addresses inside the single mapping of the uniform buffer, not separate allocations; they
    // are valid until the destructor unmaps it.
    std::vector<uint8_t*> uniformSlots;
    // The layers that the descriptor sets and uniform slots now hold. No value means their
    // contents must not be relied on, which differs from an empty list, the record of a
    // composition that had no layers.
    std::optional<std::vector<CompositionLayer>> lastLayers;
    // Taken on the frame's first composition when there is a marker manager, then kept with the
    // frame and used again.
    std::unique_ptr<cindra::DebugMarkerHandle> debugMarker;
};

// A framebuffer over one target image. It owns the framebuffer alone: the image and the view are
// borrowed and are not destroyed here.
struct CompositorVk::RenderTarget {
    RenderTarget(const zandle_vk::VulkanDispatch* vk, VkDevice device, VkImage image,
                 VkImageView view, uint32_t width, uint32_t height, VkRenderPass renderPass)
        : vk(vk), device(device), image(image), width(width), height(height) {
        if (view == VK_NULL_HANDLE) {
            NIMBREL_FATAL_GENERIC()
                << "CompositorVk found empty image view handle when creating RenderTarget.";
        }
        // The framebuffer is tied to the view it is built with. A new image under the same id
        // therefore needs a new RenderTarget, which is why dropDestroyedImages removes the old
        // entry.
        VkFramebufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        info.renderPass = renderPass;
        info.attachmentCount = 1;
        info.pAttachments = &view;
        info.width = width;
        info.height = height;
        info.layers = 1;
        check(vk->vkCreateFramebuffer(device, &info, nullptr, &framebuffer), "RenderTarget",
              __LINE__);
    }
    ~RenderTarget() {
        if (framebuffer != VK_NULL_HANDLE) vk->vkDestroyFramebuffer(device, framebuffer, nullptr);
    }
    // Copying would leave two objects destroying the same framebuffer.
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    const zandle_vk::VulkanDispatch* vk;
    VkDevice device;
    VkImage image;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    uint32_t width, height;
};

// A request boiled down to what compose has to draw. The target and sources point into images
// owned by the request, so the request must outlive this object. Entry i of sources is the image
// behind entry i of layers.
struct CompositorVk::Composition {
    const BorrowedImageInfoVk* target = nullptr;
    // Borrowed from the render target cache, which can evict the entry in a later composition, so
    // it is meant for the current one only.
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    std::vector<const BorrowedImageInfoVk*> sources;
    std::vector<CompositionLayer> layers;
};

// ---- creation and destruction

std::unique_ptr<CompositorVk> CompositorVk::create(
    const zandle_vk::VulkanDispatch* vk, VkDevice device, VkPhysicalDevice physicalDevice,
    VkQueue queue, std::shared_ptr<tavoro::base::Lock> queueLock, uint32_t queueFamilyIndex,
    uint32_t maxFramesInFlight, cindra::DebugMarkerManager* debugMarkerManager,
    zandle_vk::MemoryAllocatorVk* memoryAllocator) {
    // An installed factory takes over completely: none of the steps below run, and its result is
    // returned as it is.
    if (factory()) {
        return factory()(vk, device, physicalDevice, queue, std::move(queueLock),
                         queueFamilyIndex, maxFramesInFlight, debugMarkerManager,
                         memoryAllocator);
    }
    // A throwing step leaves the destructor to free what the earlier ones made.
    std::unique_ptr<CompositorVk> c(new CompositorVk(vk, device, physicalDevice, queue,
                                                     std::move(queueLock), queueFamilyIndex,
                                                     maxFramesInFlight, debugMarkerManager,
                                                     memoryAllocator));
    // The order follows the needs of the steps. The pipeline's set layout embeds the sampler, the
    // vertex upload allocates from the command pool, and the descriptor sets need both the set
    // layout and the uniform buffer with its stride.
    c->setUpCommandPool();
    c->setUpSampler();
    c->setUpGraphicsPipeline();
    c->setUpVertexBuffers();
    c->setUpUniformBuffers();
    c->setUpDescriptorSets();
    c->setUpFences();
    c->setUpFrameResourceFutures();
    return c;
}

// Passing an empty factory brings back the normal path in create, since the test there then fails.
// The setting lasts until the next call, so a test that sets it affects later ones.
void CompositorVk::setFactoryForTesting(Factory f) { factory() = std::move(f); }

CompositorVk::CompositorVk() = default;

CompositorVk::CompositorVk(const zandle_vk::VulkanDispatch* vk, VkDevice device,
                           VkPhysicalDevice physicalDevice, VkQueue queue,
                           std::shared_ptr<tavoro::base::Lock> queueLock,
                           uint32_t queueFamilyIndex, uint32_t maxFramesInFlight,
                           cindra::DebugMarkerManager* debugMarkerManager,
                           zandle_vk::MemoryAllocatorVk* memoryAllocator)
    : mVk(vk),
      mDevice(device),
      mPhysicalDevice(physicalDevice),
      mQueue(queue),
      mQueueFamilyIndex(queueFamilyIndex),
      mQueueLock(std::move(queueLock)),
      mMaxFramesInFlight(maxFramesInFlight),
      mDebugMarkerManager(debugMarkerManager),
      mMemoryAllocator(memoryAllocator) {
    // The records are held by pointer so that their addresses stay fixed. The futures in
    // mFreeFrames carry raw pointers to them. The count is fixed here, and the setUp steps index
    // mFrames up to the same number.
    for (uint32_t i = 0; i < maxFramesInFlight; ++i) {
        mFrames.push_back(std::make_unique<PerFrameResources>());
    }
    mRenderTargetIndex.reserve(kRenderTargetCacheSize);
}

// Waits for the queue to go idle, then frees everything. It also serves a create that threw
// halfway: handles that were not made are still null, which the vkDestroy calls ignore, and the
// memory blocks are tested before they are freed.
CompositorVk::~CompositorVk() {
    if (!mVk) return;  // a test double: nothing was made
    {
        // Vulkan wants one thread at a time on a queue, and waiting for idle counts as use.
        // Without a lock object the guard stays empty and locks nothing.
        std::unique_lock<tavoro::base::Lock> guard;
        if (mQueueLock) guard = std::unique_lock<tavoro::base::Lock>(*mQueueLock);
        VkResult result = mVk->vkQueueWaitIdle(mQueue);
        // Only VK_TIMEOUT is tried again, up to four more times with 4 ms between tries, so
        // vkQueueWaitIdle runs at most five times. Any other result goes straight to the check
        // below.
        for (uint32_t attempt = 1; result == VK_TIMEOUT && attempt <= 4; ++attempt) {
            INFO("VK_TIMEOUT returned from vkQueueWaitIdle with %u attempt. Wait for %ums before "
                 "another attempt.",
                 attempt, 4u);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            result = mVk->vkQueueWaitIdle(mQueue);
        }
        check(result, "~CompositorVk", __LINE__);
    }
    // Destroying the pool also frees the descriptor sets of all frames, so they are not freed one
    // by one.
    mVk->vkDestroyDescriptorPool(mDevice, mDescriptorPool, nullptr);
    // mUniformMapping is set only after vkMapMemory succeeded, so memory that was allocated but
    // not mapped is freed without an unmap.
    if (mUniformBuffer.memory != VK_NULL_HANDLE && mUniformMapping) {
        mVk->vkUnmapMemory(mDevice, mUniformBuffer.memory);
    }
    mVk->vkDestroyBuffer(mDevice, mUniformBuffer.buffer, nullptr);
    if (mUniformBuffer.memory) mMemoryAllocator->free(mUniformBuffer.memory, nullptr);
    if (mVertexBuffer.memory) mMemoryAllocator->free(mVertexBuffer.memory, nullptr);
    mVk->vkDestroyBuffer(mDevice, mVertexBuffer.buffer, nullptr);
    if (mIndexBuffer.memory) mMemoryAllocator->free(mIndexBuffer.memory, nullptr);
    mVk->vkDestroyBuffer(mDevice, mIndexBuffer.buffer, nullptr);
    mVk->vkDestroyPipeline(mDevice, mPipeline, nullptr);
    mVk->vkDestroyRenderPass(mDevice, mRenderPass, nullptr);
    mVk->vkDestroyPipelineLayout(mDevice, mPipelineLayout, nullptr);
    mVk->vkDestroySampler(mDevice, mSampler, nullptr);
    mVk->vkDestroyDescriptorSetLayout(mDevice, mDescriptorSetLayout, nullptr);
    // This takes the frames' command buffers with it. The idle wait above is what makes that
    // allowed, as a buffer still executing must not be freed.
    mVk->vkDestroyCommandPool(mDevice, mCommandPool, nullptr);
    for (const auto& frame : mFrames) mVk->vkDestroyFence(mDevice, frame->fence, nullptr);
    // The index holds iterators into the list, so it goes first. Clearing the list runs the
    // RenderTarget destructors, which still need the device.
    mRenderTargetIndex.clear();
    mRenderTargets.clear();
    // Deferred fence waits that never ran do not run.
    mFreeFrames.clear();
}

void CompositorVk::setUpCommandPool() {
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    info.queueFamilyIndex = mQueueFamilyIndex;
    check(mVk->vkCreateCommandPool(mDevice, &info, nullptr, &mCommandPool), "setUpCommandPool",
          __LINE__);
}

// The sampler is built into the descriptor set layout, so it has to exist before
// setUpGraphicsPipeline runs.
void CompositorVk::setUpSampler() {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    // Repeat is needed by layerTransforms: its flips and turns give negative texture coordinates,
    // and wrapping brings them back into the image. With clamping, a flipped whole image would
    // shrink to its edge texels.
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.maxAnisotropy = 1.0f;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.borderColor = VK_BORDER_COLOR_INT_TRANSPARENT_BLACK;
    check(mVk->vkCreateSampler(mDevice, &info, nullptr, &mSampler), "setUpSampler", __LINE__);
}

// The caller owns the module and has to destroy it. setUpGraphicsPipeline does so once the
// pipeline exists.
VkShaderModule CompositorVk::createShaderModule(const uint32_t* words, size_t wordCount) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan counts the code in bytes while the argument counts 32-bit words: 10 words give 40.
    info.codeSize = wordCount * sizeof(uint32_t);
    info.pCode = words;
    VkShaderModule module = VK_NULL_HANDLE;
    check(mVk->vkCreateShaderModule(mDevice, &info, nullptr, &module), "createShaderModule",
          __LINE__);
    return module;
}

// Builds the set layout, pipeline layout, render pass and pipeline, each of which is needed by a
// later one. They are stored in members as soon as they are made, so the destructor can find them
// if a later step throws.
void CompositorVk::setUpGraphicsPipeline() {
    constexpr char kStep[] = "setUpGraphicsPipeline";
    const VkShaderModule vert =
        createShaderModule(Compositor_vert, sizeof(Compositor_vert) / sizeof(uint32_t));
    const VkShaderModule frag =
        createShaderModule(Compositor_frag, sizeof(Compositor_frag) / sizeof(uint32_t));

    // Binding 0 is the layer's image for the fragment stage, binding 1 its two matrices for the
    // vertex stage. The same numbers are used when the sets are written, in
    // updateDescriptorSetsIfChanged and setUpDescriptorSets.
    VkDescriptorSetLayoutBinding bindings[2]{};
    bindings[0].binding = 0;
    bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    bindings[0].descriptorCount = 1;
    bindings[0].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    // Because the sampler is fixed in the layout, later writes to binding 0 leave their sampler
    // handle null and supply the view alone.
    bindings[0].pImmutableSamplers = &mSampler;
    bindings[1].binding = 1;
    bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    bindings[1].descriptorCount = 1;
    bindings[1].stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
    VkDescriptorSetLayoutCreateInfo setLayout{};
    setLayout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    setLayout.bindingCount = 2;
    setLayout.pBindings = bindings;
    check(mVk->vkCreateDescriptorSetLayout(mDevice, &setLayout, nullptr, &mDescriptorSetLayout),
          kStep, __LINE__);

    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &mDescriptorSetLayout;
    check(mVk->vkCreatePipelineLayout(mDevice, &layout, nullptr, &mPipelineLayout), kStep,
          __LINE__);

    // The old contents of the target are not kept: the pass starts from an undefined layout and
    // clears. It ends in TRANSFER_SRC_OPTIMAL, and the barriers in compose count on finding the
    // image in that layout.
    VkAttachmentDescription attachment{};
    // canCompositeTo accepts this one format for a target. A framebuffer's view must have the same
    // format as the attachment, so the two places have to change together.
    attachment.format = VK_FORMAT_R8G8B8A8_UNORM;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkAttachmentReference colorRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colorRef;
    // Holds back the layout change at the start of the pass until earlier colour output is
    // finished, so that it cannot overtake work still writing to the image.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo renderPass{};
    renderPass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    renderPass.attachmentCount = 1;
    renderPass.pAttachments = &attachment;
    renderPass.subpassCount = 1;
    renderPass.pSubpasses = &subpass;
    renderPass.dependencyCount = 1;
    renderPass.pDependencies = &dependency;
    check(mVk->vkCreateRenderPass(mDevice, &renderPass, nullptr, &mRenderPass), kStep, __LINE__);

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vert;
    stages[0].pName = "main";
    // Copies the type and the entry point name, so only the stage and the module are left to
    // change.
    stages[1] = stages[0];
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = frag;
    const VkVertexInputBindingDescription binding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attributes[2] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(Vertex, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(Vertex, texPos)},
    };
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = 2;
    vertexInput.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};
    inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    inputAssembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Only the counts are given, without values, because viewport and scissor are dynamic states
    // that compose sets for each target.
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // With clockwise as the front, a quad whose winding is reversed is not drawn. A position
    // matrix with exactly one negative scale would do that. The flips in layerTransforms act on
    // the texture coordinates instead and leave the winding alone.
    raster.cullMode = VK_CULL_MODE_BACK_BIT;
    raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    multisample.minSampleShading = 1.0f;
    // The blend takes source colours as already multiplied by their alpha. A source of 0.5 with
    // alpha 0.5 over a target of 1.0 gives 0.5 + 1.0 * (1 - 0.5) = 1.0. A source factor of
    // SRC_ALPHA would apply the alpha twice.
    VkPipelineColorBlendAttachmentState blendAttachment{};
    blendAttachment.blendEnable = VK_TRUE;
    blendAttachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    blendAttachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blendAttachment.colorBlendOp = VK_BLEND_OP_ADD;
    blendAttachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blendAttachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blendAttachment.alphaBlendOp = VK_BLEND_OP_ADD;
    blendAttachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                     VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;
    // Keeping the size out of the pipeline lets one pipeline serve targets of different sizes.
    const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamicStates;
    VkGraphicsPipelineCreateInfo pipeline{};
    pipeline.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipeline.stageCount = 2;
    pipeline.pStages = stages;
    pipeline.pVertexInputState = &vertexInput;
    pipeline.pInputAssemblyState = &inputAssembly;
    pipeline.pViewportState = &viewport;
    pipeline.pRasterizationState = &raster;
    pipeline.pMultisampleState = &multisample;
    pipeline.pColorBlendState = &blend;
    pipeline.pDynamicState = &dynamic;
    pipeline.layout = mPipelineLayout;
    pipeline.renderPass = mRenderPass;
    pipeline.subpass = 0;
    pipeline.basePipelineIndex = -1;
    check(mVk->vkCreateGraphicsPipelines(mDevice, VK_NULL_HANDLE, 1, &pipeline, nullptr,
                                         &mPipeline),
          kStep, __LINE__);
    // The modules are needed only while the pipeline is being created.
    mVk->vkDestroyShaderModule(mDevice, vert, nullptr);
    mVk->vkDestroyShaderModule(mDevice, frag, nullptr);
}

// Gives a buffer bound to memory of its own. No value comes back only when no memory type has the
// wanted properties, which lets a caller try again with fewer; the other failures go through the
// check helpers. The caller owns both handles.
std::optional<CompositorVk::BufferAndMemory> CompositorVk::createBuffer(
    VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags properties) {
    constexpr char kStep[] = "createBuffer";
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    BufferAndMemory result;
    check(mVk->vkCreateBuffer(mDevice, &info, nullptr, &result.buffer), kStep, __LINE__);
    VkMemoryRequirements requirements{};
    // The driver may ask for more bytes than size and allows only certain memory types, so the
    // allocation follows the requirements and not the argument.
    mVk->vkGetBufferMemoryRequirements(mDevice, result.buffer, &requirements);
    const std::optional<uint32_t> type =
        vk_util::findMemoryType(mVk, mPhysicalDevice, requirements.memoryTypeBits, properties);
    if (!type) {
        ERR("Failed to find memory type for creating buffer.");
        // Nothing is bound yet, so the buffer is all there is to undo before the caller is told.
        mVk->vkDestroyBuffer(mDevice, result.buffer, nullptr);
        return std::nullopt;
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = *type;
    zandle_vk::MemoryAllocatorVk::AllocationRequest request{
        zandle_vk::AllocationTag::plain("CompositorVk: createBuffer"), &allocate, nullptr};
    cindra::checkVkAllocationResult(mMemoryAllocator->allocate(request, nullptr, &result.memory),
                                    __FILE__, kStep, __LINE__, requirements.size);
    check(mVk->vkBindBufferMemory(mDevice, result.buffer, result.memory, 0), kStep, __LINE__);
    return result;
}

// Returns a filled buffer that the caller must pass to destroyBuffer after the copy has finished.
// Having no suitable memory is an exception here, as there is nothing to fall back on.
CompositorVk::BufferAndMemory CompositorVk::createStagingBufferWithData(const void* data,
                                                                        VkDeviceSize size) {
    const std::optional<BufferAndMemory> staging =
        createBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!staging) throw std::runtime_error("CompositorVk: no memory for a staging buffer");
    void* mapped = nullptr;
    check(mVk->vkMapMemory(mDevice, staging->memory, 0, size, 0, &mapped),
          "createStagingBufferWithData", __LINE__);
    // The memory is host coherent, so the bytes reach the GPU without an explicit flush before the
    // unmap.
    std::memcpy(mapped, data, size_t(size));
    mVk->vkUnmapMemory(mDevice, staging->memory);
    return *staging;
}

void CompositorVk::destroyBuffer(const BufferAndMemory& b) {
    mVk->vkDestroyBuffer(mDevice, b.buffer, nullptr);
    mMemoryAllocator->free(b.memory, nullptr);
}

// Records, submits and waits before it returns. A recorder may therefore capture locals by
// reference, and buffers named in the commands may be destroyed right after the call. It needs the
// command pool and stalls the whole queue, which suits setup and not the drawing of frames.
void CompositorVk::runSingleTimeCommands(const std::function<void(VkCommandBuffer)>& record) {
    constexpr char kStep[] = "runSingleTimeCommands";
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = mCommandPool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    check(mVk->vkAllocateCommandBuffers(mDevice, &allocate, &cb), kStep, __LINE__);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(mVk->vkBeginCommandBuffer(cb, &begin), kStep, __LINE__);
    record(cb);
    check(mVk->vkEndCommandBuffer(cb), kStep, __LINE__);
    {
        // The lock is held through the wait as well as the submit, because both use the queue.
        // Others who share the queue are kept out until the commands are done.
        std::unique_lock<tavoro::base::Lock> guard;
        if (mQueueLock) guard = std::unique_lock<tavoro::base::Lock>(*mQueueLock);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        // No fence is needed, since the idle wait below covers this submit. It is also what
        // permits freeing the command buffer afterwards.
        check(mVk->vkQueueSubmit(mQueue, 1, &submit, VK_NULL_HANDLE), kStep, __LINE__);
        check(mVk->vkQueueWaitIdle(mQueue), kStep, __LINE__);
    }
    mVk->vkFreeCommandBuffers(mDevice, mCommandPool, 1, &cb);
}

void CompositorVk::copyBuffer(VkBuffer source, VkBuffer destination, VkDeviceSize size) {
    runSingleTimeCommands([&](VkCommandBuffer cb) {
        const VkBufferCopy region{0, 0, size};
        mVk->vkCmdCopyBuffer(cb, source, destination, 1, &region);
    });
}

// Uploads the quad once into device-local memory. Such memory may be out of reach of the CPU,
// hence the detour through a staging buffer and a GPU copy for the vertices and again for the
// indices.
void CompositorVk::setUpVertexBuffers() {
    constexpr VkBufferUsageFlags kVertexUsage =
        VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    constexpr VkBufferUsageFlags kIndexUsage =
        VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    const std::optional<BufferAndMemory> vertex =
        createBuffer(sizeof(kVertices), kVertexUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!vertex) throw std::runtime_error("CompositorVk: no memory for the vertex buffer");
    // Stored before the upload starts, so that the destructor frees it if a later step throws.
    mVertexBuffer = *vertex;
    BufferAndMemory staging = createStagingBufferWithData(kVertices, sizeof(kVertices));
    copyBuffer(staging.buffer, mVertexBuffer.buffer, sizeof(kVertices));
    destroyBuffer(staging);

    staging = createStagingBufferWithData(kIndices, sizeof(kIndices));
    const std::optional<BufferAndMemory> index =
        createBuffer(sizeof(kIndices), kIndexUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!index) {
        // The staging buffer is a local that the destructor does not know of, so it has to be
        // freed by hand before the throw.
        destroyBuffer(staging);
        throw std::runtime_error("CompositorVk: no memory for the index buffer");
    }
    mIndexBuffer = *index;
    copyBuffer(staging.buffer, mIndexBuffer.buffer, sizeof(kIndices));
    destroyBuffer(staging);
}

// Gives the distance between two uniform slots: the slot size rounded up to the device's offset
// alignment, because each descriptor offset must be a multiple of it. If a slot takes 128 bytes,
// alignment 64 gives (127 / 64 + 1) * 64 = 128, and alignment 256 is returned as it is. Alignment
// 0 means no restriction and would otherwise be a division by zero.
uint64_t CompositorVk::uniformStride(VkDeviceSize alignment) {
    if (alignment == 0) return kUniformSlotBytes;
    if (alignment > kUniformSlotBytes - 1) return alignment;
    return ((kUniformSlotBytes - 1) / alignment + 1) * alignment;
}

void CompositorVk::setUpUniformBuffers() {
    VkPhysicalDeviceProperties properties{};
    mVk->vkGetPhysicalDeviceProperties(mPhysicalDevice, &properties);
    mUniformStride = uniformStride(properties.limits.minUniformBufferOffsetAlignment);
    // One buffer holds the slots of all frames, so a frame being prepared never writes into one
    // that the GPU is still reading.
    const VkDeviceSize size = mUniformStride * mMaxFramesInFlight * kMaxLayersPerFrame;
    // Cached memory is the first choice, but a device need not offer it together with coherent
    // memory. createBuffer then logs an error and returns no value, and the second request leaves
    // the cached flag out.
    std::optional<BufferAndMemory> uniform =
        createBuffer(size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                         VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    if (!uniform) {
        uniform = createBuffer(
            size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    }
    if (!uniform) throw std::runtime_error("CompositorVk: no memory for the uniform buffer");
    mUniformBuffer = *uniform;
    void* mapped = nullptr;
    check(mVk->vkMapMemory(mDevice, mUniformBuffer.memory, 0, size, 0, &mapped),
          "setUpUniformBuffers", __LINE__);
    // The mapping stays open until the destructor, so compositions write matrices through plain
    // pointers without mapping again.
    mUniformMapping = static_cast<uint8_t*>(mapped);
    // Slots are laid out frame by frame, layer by layer. With 16 layers a frame and a stride of
    // 256, layer 2 of frame 1 starts at (1 * 16 + 2) * 256 = 4608. setUpDescriptorSets repeats
    // this formula, and the two must agree or a layer would be drawn with another's matrices.
    for (uint32_t i = 0; i < mMaxFramesInFlight; ++i) {
        for (uint32_t j = 0; j < kMaxLayersPerFrame; ++j) {
            mFrames[i]->uniformSlots.push_back(mUniformMapping +
                                               (i * kMaxLayersPerFrame + j) * mUniformStride);
        }
    }
}

// Allocates one set for each layer slot of each frame and ties it to its uniform slot. Only
// binding 1 is written here; binding 0 gets its view when a layer first uses the set.
void CompositorVk::setUpDescriptorSets() {
    constexpr char kStep[] = "setUpDescriptorSets";
    // The pool has room for exactly these sets. They are allocated once and rewritten in place
    // later, so it never needs more.
    const uint32_t setCount = mMaxFramesInFlight * kMaxLayersPerFrame;
    const VkDescriptorPoolSize sizes[2] = {
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, setCount},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, setCount},
    };
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = setCount;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    check(mVk->vkCreateDescriptorPool(mDevice, &pool, nullptr, &mDescriptorPool), kStep,
          __LINE__);
    // Vulkan reads one layout per set to allocate, so the same handle is repeated.
    const std::vector<VkDescriptorSetLayout> layouts(kMaxLayersPerFrame, mDescriptorSetLayout);
    for (uint32_t i = 0; i < mMaxFramesInFlight; ++i) {
        PerFrameResources& frame = *mFrames[i];
        frame.descriptorSets.resize(kMaxLayersPerFrame);
        VkDescriptorSetAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocate.descriptorPool = mDescriptorPool;
        allocate.descriptorSetCount = kMaxLayersPerFrame;
        allocate.pSetLayouts = layouts.data();
        check(mVk->vkAllocateDescriptorSets(mDevice, &allocate, frame.descriptorSets.data()),
              kStep, __LINE__);
        for (uint32_t j = 0; j < kMaxLayersPerFrame; ++j) {
            // The range is the slot itself and not the stride, so padding added for alignment
            // stays outside what the shader sees.
            const VkDescriptorBufferInfo buffer{
                mUniformBuffer.buffer, (i * kMaxLayersPerFrame + j) * mUniformStride,
                kUniformSlotBytes};
            VkWriteDescriptorSet write{};
            write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            write.dstSet = frame.descriptorSets[j];
            write.dstBinding = 1;
            write.descriptorCount = 1;
            write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            write.pBufferInfo = &buffer;
            mVk->vkUpdateDescriptorSets(mDevice, 1, &write, 0, nullptr);
        }
    }
}

// The fences start unsignaled, so waiting on one before its first submit would run into the
// timeout. setUpFrameResourceFutures avoids this by giving first uses a future that does not look
// at the fence.
void CompositorVk::setUpFences() {
    for (const auto& frame : mFrames) {
        VkFenceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        check(mVk->vkCreateFence(mDevice, &info, nullptr, &frame->fence), "setUpFences",
              __LINE__);
    }
}

void CompositorVk::setUpFrameResourceFutures() {
    // Nothing was submitted on these frames: their first use waits for nothing.
    for (const auto& frame : mFrames) {
        PerFrameResources* record = frame.get();
        mFreeFrames.push_back(std::async(std::launch::deferred, [record] { return record; }).share());
    }
}

// ---- format queries

VkFormatFeatureFlags CompositorVk::getFormatFeatures(VkFormat format, VkImageTiling tiling) {
    // Asks the driver once per format. One cached entry covers both tilings, so only the switch
    // below depends on the tiling.
    auto it = mFormatProperties.find(format);
    if (it == mFormatProperties.end()) {
        VkFormatProperties properties{};
        mVk->vkGetPhysicalDeviceFormatProperties(mPhysicalDevice, format, &properties);
        it = mFormatProperties.emplace(format, properties).first;
    }
    switch (tiling) {
        case VK_IMAGE_TILING_OPTIMAL:
            return it->second.optimalTilingFeatures;
        case VK_IMAGE_TILING_LINEAR:
            return it->second.linearTilingFeatures;
        default:
            // Zero means no feature at all, so canCompositeFrom and canCompositeTo turn down an
            // image with another tiling.
            ERR("Unknown tiling:%#llx.", static_cast<unsigned long long>(tiling));
            return 0;
    }
}

// Tells whether an image with these settings can be sampled as a layer. buildCompositionLayers
// leaves out a layer that fails here and goes on with the rest.
bool CompositorVk::canCompositeFrom(const VkImageCreateInfo& info) {
    const VkFormatFeatureFlags features = getFormatFeatures(info.format, info.tiling);
    if (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) return true;
    ERR("The format, %s, with tiling, %s, doesn't support the "
        "VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT feature. All supported features are %s.",
        vkEnumText(info.format), vkEnumText(info.tiling),
        vkFlagsText<VkFormatFeatureFlagBits>(features).c_str());
    return false;
}

// A target must pass three tests: its format can be a colour attachment with this tiling, the
// image was created with that usage, and the format is the one the render pass was built for. The
// first failure is logged and ends the check.
bool CompositorVk::canCompositeTo(const VkImageCreateInfo& info) {
    const VkFormatFeatureFlags features = getFormatFeatures(info.format, info.tiling);
    if (!(features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
        ERR("The format, %s, with tiling, %s, doesn't support the "
            "VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT feature. All supported features are %s.",
            vkEnumText(info.format), vkEnumText(info.tiling),
            vkFlagsText<VkFormatFeatureFlagBits>(features).c_str());
        return false;
    }
    if (!(info.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
        ERR("The VkImage is not created with the VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT usage flag. "
            "The usage flags are %s.",
            vkFlagsText<VkImageUsageFlagBits>(info.usage).c_str());
        return false;
    }
    if (info.format != VK_FORMAT_R8G8B8A8_UNORM) {
        ERR("The format of the image, %s, is not supported by the CompositorVk as the render "
            "target.",
            vkEnumText(info.format));
        return false;
    }
    return true;
}

// ---- composition

void CompositorVk::layerTransforms(const nimbrel::ComposeLayer& props, float W, float H, float w,
                                   float h, Mat4* posTransform, Mat4* texcoordTransform) {
    const nimbrel::ComposeRect& frame = props.displayFrame;
    // Differences in 64 bits: guest frames may span the whole 32-bit range.
    const float sx = float(int64_t(frame.right) - frame.left) / W;
    const float sy = float(int64_t(frame.bottom) - frame.top) / H;
    // The matrix maps x to x * sx + cx. For a frame from 0 to 960 on a target 1920 wide, sx is 0.5
    // and cx is 0 + (0.5 - 1) = -0.5. The quad's edges -1 and 1 land on -1 and 0, the left half of
    // the target.
    const float cx = (2.0f * float(frame.left)) / W + (sx - 1.0f);
    const float cy = (2.0f * float(frame.top)) / H + (sy - 1.0f);
    *posTransform = translate(cx, cy) * scale(sx, sy);

    const nimbrel::ComposeRectF& crop = props.crop;
    // Crop edges are in source pixels and become fractions of the image. A crop from 50 to 100 in
    // an image 200 wide gives kx = 0.25 and ox = 0.25, so u runs from 0.25 to 0.5.
    float kx = (crop.right - crop.left) / w;
    float ky = (crop.bottom - crop.top) / h;
    const float ox = crop.left / w;
    const float oy = crop.top / h;
    float t = 0.0f;
    // A flip negates one scale, and a turn is a half, quarter or three-quarter circle in radians;
    // 5 and 6 combine a flip with a quarter turn. Both work about the origin, so coordinates go
    // negative and the repeating sampler wraps them. For a whole image with transform 1, u = 0.25
    // becomes -0.25 and reads at 0.75, its mirror position.
    switch (props.transform) {
        case 0: break;
        case 1: kx = -kx; break;
        case 2: ky = -ky; break;
        case 3: t = 3.1415927f; break;
        case 4: t = 1.5707964f; break;
        case 5: kx = -kx; t = 1.5707964f; break;
        case 6: ky = -ky; t = 1.5707964f; break;
        case 7: t = 4.712389f; break;
        default:
            // An unknown value is logged, and the layer is then drawn as with transform 0.
            ERR("Unknown transform:%d", props.transform);
            break;
    }
    *texcoordTransform = (translate(ox, oy) * scale(kx, ky)) * rotate(t);
}

// Only notes the id, under a lock that guards nothing but this set. The frames and the render
// target cache are left for the next compose to clean up, since they are used there without this
// lock. An id reported twice is kept once.
void CompositorVk::onImageDestroyed(uint32_t colorBufferHandle) {
    std::lock_guard<std::mutex> guard(mDestroyedLock);
    mDestroyedImages.insert(colorBufferHandle);
}

// Applies the noted ids before a composition looks anything up. It must come before
// buildCompositionLayers, which could otherwise find the framebuffer of a destroyed image under an
// id that has been given out again.
void CompositorVk::dropDestroyedImages() {
    std::unordered_set<uint32_t> destroyed;
    {
        std::lock_guard<std::mutex> guard(mDestroyedLock);
        // Swapping empties the shared set in one step, so the lock is not held during the clean-up
        // and an id noted meanwhile waits for the next composition.
        destroyed.swap(mDestroyedImages);
    }
    if (destroyed.empty()) return;
    // A frame that drew from a destroyed id forgets its layers: the id, and the view value, may
    // come back naming a new image, which the old descriptors do not point at.
    for (const std::unique_ptr<PerFrameResources>& frame : mFrames) {
        if (!frame->lastLayers) continue;
        for (const CompositionLayer& layer : *frame->lastLayers) {
            if (destroyed.count(layer.colorBufferId)) {
                // One destroyed source is enough: without lastLayers the frame has all its
                // descriptors written again at its next use.
                frame->lastLayers.reset();
                break;
            }
        }
    }
    for (uint32_t id : destroyed) {
        auto it = mRenderTargetIndex.find(id);
        if (it == mRenderTargetIndex.end()) continue;
        // The list entry goes first, because its iterator is read from the index entry that is
        // erased next.
        mRenderTargets.erase(it->second);
        mRenderTargetIndex.erase(it);
    }
}

// A cache ordered by last use, with the newest at the front of the list and an index from id to
// list position. The pointer it returns belongs to the cache and holds until the entry is evicted
// or its image is reported destroyed.
CompositorVk::RenderTarget* CompositorVk::getOrCreateRenderTarget(
    const BorrowedImageInfoVk& target) {
    auto it = mRenderTargetIndex.find(target.id);
    if (it != mRenderTargetIndex.end()) {
        // Splicing relinks the node without moving it in memory, so the iterator stored in the
        // index stays valid and needs no update.
        mRenderTargets.splice(mRenderTargets.begin(), mRenderTargets, it->second);
        return mRenderTargets.front().second.get();
    }
    auto renderTarget = std::make_unique<RenderTarget>(
        mVk, mDevice, target.image, target.imageView, target.imageCreateInfo.extent.width,
        target.imageCreateInfo.extent.height, mRenderPass);
    // The new entry was built before this point, so a failure there leaves the cache as it was.
    // When full, the entry unused for longest goes; its id is read from the list before that node
    // is removed.
    if (mRenderTargets.size() >= kRenderTargetCacheSize) {
        mRenderTargetIndex.erase(mRenderTargets.back().first);
        mRenderTargets.pop_back();
    }
    mRenderTargets.emplace_front(target.id, std::move(renderTarget));
    mRenderTargetIndex[target.id] = mRenderTargets.begin();
    return mRenderTargets.front().second.get();
}

// Turns the request into drawable layers. A missing target gives no value and thus no composition,
// while a missing or unsupported source costs only its own layer. A result with no layers is
// valid, and the target is then just cleared.
std::optional<CompositorVk::Composition> CompositorVk::buildCompositionLayers(
    const CompositionRequest& request) {
    // The cast is not checked at run time, so callers must pass Vulkan image infos; only a null
    // pointer is detected below.
    const auto* target = static_cast<const BorrowedImageInfoVk*>(request.target.get());
    if (!target) {
        ERR("CompositorVk did not find BorrowedImageInfoVk for the target: nothing composed.");
        return std::nullopt;
    }
    Composition composition;
    composition.target = target;
    composition.framebuffer = getOrCreateRenderTarget(*target)->framebuffer;
    const float W = float(target->width), H = float(target->height);
    size_t drawable = 0;
    for (size_t i = 0; i < request.layers.size(); ++i) {
        const auto* source =
            static_cast<const BorrowedImageInfoVk*>(request.layers[i].source.get());
        if (!source) {
            ERR("CompositorVk did not find BorrowedImageInfoVk for layer %zu: layer skipped.", i);
            continue;
        }
        if (!canCompositeFrom(source->imageCreateInfo)) continue;
        // Counting goes on past the limit so that the message below can give the full number. With
        // a limit of 16 and 20 drawable layers, 16 are kept and 20 are reported. Skipped sources
        // are not counted.
        if (++drawable > kMaxLayersPerFrame) continue;
        CompositionLayer layer;
        layer.colorBufferId = source->id;
        layer.imageView = source->imageView;
        layerTransforms(request.layers[i].props, W, H, float(source->width),
                        float(source->height), &layer.posTransform, &layer.texcoordTransform);
        // Both lists grow together, which keeps their indices matched.
        composition.layers.push_back(layer);
        composition.sources.push_back(source);
    }
    if (drawable > kMaxLayersPerFrame) {
        ERR("CompositorVk can't compose more than %u layers. layers asked: %zu; the first %u "
            "are drawn.",
            kMaxLayersPerFrame, drawable, kMaxLayersPerFrame);
    }
    return composition;
}

// Writes views and matrices for the frame's layers, unless it already holds the same ones from its
// last use. The frame must be idle, because the GPU reads these sets and slots while it draws;
// compose has waited on the frame's future by then.
void CompositorVk::updateDescriptorSetsIfChanged(const std::vector<CompositionLayer>& layers,
                                                 PerFrameResources& frame) {
    // The comparison is with this frame's own last use and not with the previous composition.
    // After a change, each frame in rotation therefore has to be written once.
    if (frame.lastLayers && *frame.lastLayers == layers) return;
    const size_t n = layers.size();  // at most 16: buildCompositionLayers drops the rest
    // Sized in advance so the elements stay put: each write keeps a pointer into images until the
    // update call below.
    std::vector<VkDescriptorImageInfo> images(n);
    std::vector<VkWriteDescriptorSet> writes(n);
    for (size_t i = 0; i < n; ++i) {
        images[i] = {VK_NULL_HANDLE, layers[i].imageView,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet& write = writes[i];
        write = {};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = frame.descriptorSets[i];
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &images[i];
        // A slot holds the position matrix first and the texture matrix 64 bytes on, each being 16
        // floats of 4 bytes.
        std::memcpy(frame.uniformSlots[i], layers[i].posTransform.data(), 64);
        std::memcpy(frame.uniformSlots[i] + 64, layers[i].texcoordTransform.data(), 64);
    }
    if (n) mVk->vkUpdateDescriptorSets(mDevice, uint32_t(n), writes.data(), 0, nullptr);
    // Remembered only after everything is written. Sets beyond n keep older contents, which does
    // no harm as compose binds one set per layer.
    frame.lastLayers = layers;
}

// Makes a future that waits for the frame's fence and yields its record. Being deferred, it starts
// no thread: the first caller of get does the waiting, and later callers get the stored outcome.
// It holds a raw pointer, so the record must exist until the wait has run.
CompositorVk::FrameFuture CompositorVk::frameFenceWait(PerFrameResources* frame) {
    const zandle_vk::VulkanDispatch* vk = mVk;
    const VkDevice device = mDevice;
    return std::async(std::launch::deferred,
                      [vk, device, frame] {
                          VkResult result = vk->vkWaitForFences(device, 1, &frame->fence,
                                                                VK_TRUE, kFenceTimeoutNs);
                          // One timeout is forgiven. Each wait lasts up to 5 seconds, so it takes
                          // about 10 before the timeout is passed to check.
                          if (result == VK_TIMEOUT) {
                              result = vk->vkWaitForFences(device, 1, &frame->fence, VK_TRUE,
                                                           kFenceTimeoutNs);
                          }
                          check(result, "operator()", __LINE__);
                          return frame;
                      })
        .share();
}

// Composes one request and submits it without waiting for it to finish. It blocks only if the
// oldest frame is still in use by the GPU. The returned future ends when this composition's fence
// has signaled.
CompositorVk::CompositionFinishedWaitable CompositorVk::compose(
    const CompositionRequest& request) {
    constexpr char kStep[] = "compose";
    dropDestroyedImages();
    std::optional<Composition> composition = buildCompositionLayers(request);
    // No frame has been taken yet, so the rotation is unchanged and the caller gets a future that
    // is already complete.
    if (!composition) return nimbrel::getCompletedFuture();

    if (mFreeFrames.empty()) {
        NIMBREL_FATAL_GENERIC() << "CompositorVk failed to get PerFrameResources.";
    }
    // Frames are taken from the front and put back at the end, so the front one was submitted
    // longest ago and is likely to be free soonest.
    FrameFuture frameFuture = std::move(mFreeFrames.front());
    mFreeFrames.pop_front();
    // Blocks until the GPU has finished this frame's last composition. All changes to its sets,
    // slots, command buffer and fence depend on that and must stay below this line.
    PerFrameResources& frame = *frameFuture.get();

    updateDescriptorSetsIfChanged(composition->layers, frame);

    BarrierLists barriers;
    // The layouts match the render pass: undefined on entry, as the old contents are cleared
    // anyway, and TRANSFER_SRC_OPTIMAL on exit.
    addBorrowedImageBarriers(*composition->target, mQueueFamilyIndex, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_MEMORY_WRITE_BIT,
                             barriers);
    // A source drawn by several layers is handed over once: its later borrows in the request
    // start where the first one leaves it.
    std::vector<VkImage> handedOver;
    for (const BorrowedImageInfoVk* source : composition->sources) {
        if (std::find(handedOver.begin(), handedOver.end(), source->image) != handedOver.end()) {
            continue;
        }
        handedOver.push_back(source->image);
        addBorrowedImageBarriers(*source, mQueueFamilyIndex,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                 VK_ACCESS_SHADER_READ_BIT, barriers);
    }

    // The buffer from the last use is no longer executing, since the fence wait is behind us. It
    // is replaced and not reset, because the pool was created without the flag that lets single
    // buffers be reset.
    if (frame.commandBuffer != VK_NULL_HANDLE) {
        mVk->vkFreeCommandBuffers(mDevice, mCommandPool, 1, &frame.commandBuffer);
    }
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = mCommandPool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    check(mVk->vkAllocateCommandBuffers(mDevice, &allocate, &frame.commandBuffer), kStep,
          __LINE__);
    const VkCommandBuffer cb = frame.commandBuffer;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(mVk->vkBeginCommandBuffer(cb, &begin), kStep, __LINE__);

    if (!frame.debugMarker && mDebugMarkerManager) {
        frame.debugMarker = cindra::DebugMarkerHandle::take(mDebugMarkerManager);
        if (frame.debugMarker && frame.debugMarker->marker()) {
            cindra::DebugMarkerManager::Marker* marker = frame.debugMarker->marker();
            if (marker->slot) std::memset(marker->slot, 0, 16);
            cindra::DebugMarkerManager::labelMarker(marker, "compose with layers count: ",
                                                    uint32_t(request.layers.size()));
            marker->sequence = uint32_t(request.layers.size());
        }
    }
    const cindra::DebugMarkerManager::Marker* marker =
        frame.debugMarker ? frame.debugMarker->marker() : nullptr;
    // The begin marker goes ahead of the first barrier and the end marker after the last one, so
    // the pair encloses all the work of this composition.
    if (marker) mDebugMarkerManager->writeBeginMarker(*mVk, cb, *marker);

    // Barriers before the draw go transfer first, then layout; after it the order is reversed.
    // Both pairs are recorded outside the render pass.
    recordBarriers(mVk, cb, barriers.preTransfer);
    recordBarriers(mVk, cb, barriers.preLayout);

    const VkExtent2D extent{composition->target->imageCreateInfo.extent.width,
                            composition->target->imageCreateInfo.extent.height};
    // Opaque black shows wherever no layer covers the target. Starting from alpha 1 also keeps the
    // result opaque: a layer with alpha a leaves a + 1 * (1 - a) = 1.
    VkClearValue clear{};
    clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = mRenderPass;
    pass.framebuffer = composition->framebuffer;
    pass.renderArea = {{0, 0}, extent};
    pass.clearValueCount = 1;
    pass.pClearValues = &clear;
    mVk->vkCmdBeginRenderPass(cb, &pass, VK_SUBPASS_CONTENTS_INLINE);
    mVk->vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, mPipeline);
    const VkRect2D scissor{{0, 0}, extent};
    mVk->vkCmdSetScissor(cb, 0, 1, &scissor);
    const VkViewport viewport{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
    mVk->vkCmdSetViewport(cb, 0, 1, &viewport);
    const VkDeviceSize offset = 0;
    mVk->vkCmdBindVertexBuffers(cb, 0, 1, &mVertexBuffer.buffer, &offset);
    mVk->vkCmdBindIndexBuffer(cb, mIndexBuffer.buffer, 0, VK_INDEX_TYPE_UINT16);
    // Layers are drawn in request order, each blended over those before it, so the first is at the
    // bottom. Set i carries both the image and the matrices of layer i, and the geometry is the
    // same for all.
    for (size_t i = 0; i < composition->layers.size(); ++i) {
        mVk->vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, mPipelineLayout, 0, 1,
                                     &frame.descriptorSets[i], 0, nullptr);
        mVk->vkCmdDrawIndexed(cb, uint32_t(std::size(kIndices)), 1, 0, 0, 0);
    }
    mVk->vkCmdEndRenderPass(cb);

    // The layout is the same on both sides, as the render pass has already changed it. The barrier
    // only makes the colour writes finished and visible to transfer commands that read the target
    // afterwards.
    VkImageMemoryBarrier toTransfer{};
    toTransfer.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    toTransfer.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    toTransfer.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
    toTransfer.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    toTransfer.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    toTransfer.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toTransfer.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toTransfer.image = composition->target->image;
    toTransfer.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    mVk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                              VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                              &toTransfer);
    recordBarriers(mVk, cb, barriers.postLayout);
    recordBarriers(mVk, cb, barriers.postTransfer);
    if (marker) mDebugMarkerManager->writeEndMarker(*mVk, cb, *marker);

    check(mVk->vkEndCommandBuffer(cb), kStep, __LINE__);
    // The fence is still signaled from the frame's last use and must be unsignaled when it is
    // submitted. Resetting it cannot disturb an earlier waitable: that shared future ran in the
    // get above and keeps its outcome.
    check(mVk->vkResetFences(mDevice, 1, &frame.fence), kStep, __LINE__);
    {
        // The queue is shared with other users, so the submit is made under its lock. Recording
        // needs no such guard, as it does not touch the queue.
        std::lock_guard<tavoro::base::Lock> guard(*mQueueLock);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        check(mVk->vkQueueSubmit(mQueue, 1, &submit, frame.fence), kStep, __LINE__);
    }
    // The rotation and the caller share this one future. Whichever asks first waits for the fence,
    // and the other finds the stored result, or the same exception if the wait failed.
    FrameFuture done = frameFenceWait(&frame);
    mFreeFrames.push_back(done);
    // Wraps the future so that the caller can wait without seeing the frame record. This one is
    // deferred too: nothing runs until it is asked for.
    return std::async(std::launch::deferred, [done] { done.get(); }).share();
}
