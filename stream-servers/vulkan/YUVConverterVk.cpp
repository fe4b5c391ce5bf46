/*
 * Converts a YUV 4:2:0 frame in host memory to RGBA by drawing a textured quad into the caller's
 * image with Vulkan. The constructor makes what all frames share, such as the quad buffers and the
 * pipeline; if a step fails, the converter stays unready and refuses frames. drawConvert works out
 * the plane layout, checks the byte count, uploads the planes through a staging buffer, draws, and
 * waits for the GPU before the objects of that frame are destroyed. Only the queue submit is
 * locked: the command pool and the marker are used without a lock, so calls on one converter must
 * not overlap.
 */
#include "stream-servers/vulkan/YUVConverterVk.h"

#include <cstring>
#include <mutex>

#include "base/Log.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/DebugMarkerManager.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkUtils.h"
#include "stream-servers/vulkan/YUVConverterVk_frag.spv.h"
#include "stream-servers/vulkan/YUVConverterVk_vert.spv.h"

namespace {

// The values drawConvert takes as frameworkFormat; YuvFrameLayout::compute refuses any other.
// Callers pass plain integers, so the numbers have to stay in step with theirs.
constexpr int32_t kFormatYv12 = 1;
constexpr int32_t kFormatYuv420888 = 2;
constexpr int32_t kFormatNv12 = 3;

// Chroma lies at this alignment in the staging buffer, whatever its guest offset: a copy into a
// two-channel image starts at a multiple of its texel size.
constexpr uint64_t kStagingPlaneAlignment = 4;

// The alignment must be a power of two, as the mask relies on it: alignUp(18, 4) is 21 & ~3 = 20,
// and 20 stays 20. The sum is made in 64 bits, so a 32-bit width cannot wrap it.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// A result other than VK_SUCCESS: out-of-memory reaches the installed callback, a lost device
// the fatal path; anything else is a line and a refused conversion.
bool succeeded(VkResult result, const char* operation, int line) {
    if (result == VK_SUCCESS) return true;
    if (result == VK_ERROR_DEVICE_LOST) cindra::checkVkResult(result, __FILE__, operation, line);
    if (result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY ||
        result == VK_ERROR_OUT_OF_POOL_MEMORY) {
        cindra::invokeVkCheckOutOfMemoryCallback(cindra::getVkCheckCallbacks().get(), result,
                                                 operation, line);
    }
    ERR("YUVConverterVk: %s failed with VkResult %d.", operation, static_cast<int>(result));
    return false;
}
// A macro and not a function, because it hands on the text of the call and the line where it
// stands, which then appear in the report. The value is true on VK_SUCCESS.
#define YUV_VK_OK(call) succeeded((call), #call, __LINE__)

// 16 bytes, with the position at offset 0 and the texture coordinate at 8. The vertex attributes
// in makeLastingObjects repeat these offsets and have to change with it.
struct Vertex {
    float x, y, u, v;
};
// Texture v = 0 at clip y = -1, the top of the framebuffer: the first row of every plane lands
// in the first row of the destination.
constexpr Vertex kQuad[4] = {{1, -1, 1, 0}, {1, 1, 1, 1}, {-1, 1, 0, 1}, {-1, -1, 0, 0}};
// Two triangles that share the diagonal between corners 0 and 2. Both run clockwise on the screen,
// where y points down; the pipeline culls back faces and would drop a triangle wound the other
// way.
constexpr uint32_t kIndices[6] = {0, 1, 2, 2, 3, 0};

// Mip level 0 and array layer 0 of the color aspect, shared by the views and the layout barriers.
constexpr VkImageSubresourceRange kColorRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

}  // namespace

// Gives strides, sizes and offsets in bytes; *out is written only on success. For 100x50 with
// alignment 16, the luma stride is 112 and the luma size 5600, the chroma stride 56 and each
// chroma plane 56 * 25 = 1400, 8400 bytes in all. YV12 then has Cr at 5600 and Cb at 7000; NV12
// has Cb at 5600 and Cr at 5601.
bool YuvFrameLayout::compute(uint32_t width, uint32_t height, uint32_t alignment,
                             int32_t frameworkFormat, YuvFrameLayout* out) {
    if (frameworkFormat != kFormatYv12 && frameworkFormat != kFormatYuv420888 &&
        frameworkFormat != kFormatNv12) {
        ERR("YUVConverterVk: framework format %d is not converted.", frameworkFormat);
        return false;
    }
    // Chroma has half the size in both directions, and half of 1 is 0, an extent that Vulkan does
    // not allow for an image.
    if (width < 2 || height < 2) {
        ERR("YUVConverterVk: a %ux%u frame has no chroma.", width, height);
        return false;
    }
    // alignUp's mask works only for powers of two; an alignment of 0 would turn every stride into
    // 0.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        ERR("YUVConverterVk: row alignment %u is not a power of two.", alignment);
        return false;
    }
    YuvFrameLayout l;
    const uint64_t luma = alignUp(width, alignment);
    // Rounding up can leave the 32-bit range: width 0xFFFFFFF1 with alignment 16 becomes
    // 0x100000000, which would be cut to a stride of 0.
    if (luma > UINT32_MAX) {
        ERR("YUVConverterVk: width %u too large.", width);
        return false;
    }
    l.lumaStride = static_cast<uint32_t>(luma);
    // Half of the aligned luma stride, not aligned again: 112 gives 56 even with alignment 16.
    l.chromaStride = l.lumaStride / 2;
    l.lumaSize = uint64_t{l.lumaStride} * height;
    // An odd height loses its last chroma row: 5 luma rows have 2 chroma rows.
    l.chromaSize = uint64_t{l.chromaStride} * (height / 2);
    // Holds for both arrangements, since interleaved pairs take the room of the two separate
    // planes.
    l.totalBytes = l.lumaSize + 2 * l.chromaSize;
    if (frameworkFormat == kFormatYv12) {
        // Y, then V, then U.
        l.crOffset = l.lumaSize;
        l.cbOffset = l.lumaSize + l.chromaSize;
    } else if (frameworkFormat == kFormatYuv420888 &&
               !tavoro::featurecontrol::isEnabled(tavoro::featurecontrol::YUV420888toNV21)) {
        // Y, then U, then V.
        l.cbOffset = l.lumaSize;
        l.crOffset = l.lumaSize + l.chromaSize;
    } else {
        // Y, then pairs: V first in the NV21 reading of YUV_420_888, U first in NV12.
        l.interleaved = true;
        // The YUV_420_888 case gets here only with the NV21 feature on, so the format alone tells
        // the two orders apart.
        const bool vFirst = frameworkFormat == kFormatYuv420888;
        // The two offsets differ by one byte. drawConvert compares them to find out which channel
        // of the pair holds which sample.
        l.crOffset = l.lumaSize + (vFirst ? 0 : 1);
        l.cbOffset = l.lumaSize + (vFirst ? 1 : 0);
    }
    *out = l;
    return true;
}

// Everything one conversion makes, destroyed when it goes out of scope (also after a failure
// half-way), after the GPU is done with it.
struct YUVConverterVk::Frame {
    explicit Frame(YUVConverterVk& c) : converter(c) {}
    // The order follows use: the command buffer goes before what it refers to, the framebuffer
    // before its view, views before images, and images before their memory. Handles that were
    // never made are null and skipped, so a frame abandoned at any step can be destroyed.
    ~Frame() {
        const auto* vk = converter.mVk;
        const VkDevice d = converter.mDevice;
        if (commandBuffer) vk->vkFreeCommandBuffers(d, converter.mCommandPool, 1, &commandBuffer);
        if (framebuffer) vk->vkDestroyFramebuffer(d, framebuffer, nullptr);
        if (targetView) vk->vkDestroyImageView(d, targetView, nullptr);
        // Takes the frame's descriptor set with it, which is why the set has no member here.
        if (descriptorPool) vk->vkDestroyDescriptorPool(d, descriptorPool, nullptr);
        for (VkImageView v : views) {
            if (v) vk->vkDestroyImageView(d, v, nullptr);
        }
        for (int i = 0; i < 3; ++i) {
            if (images[i]) vk->vkDestroyImage(d, images[i], nullptr);
            if (imageMemory[i]) converter.mAllocator->free(imageMemory[i], nullptr);
        }
        converter.destroyBuffer(staging, stagingMemory);
    }
    // Supplies the device, the command pool and the allocator to the destructor, so a Frame must
    // not outlive its converter.
    YUVConverterVk& converter;
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory stagingMemory = VK_NULL_HANDLE;
    // Y, Cr, Cb; an interleaved frame has no third image.
    VkImage images[3] = {};
    VkDeviceMemory imageMemory[3] = {};
    // The order is that of the shader bindings and differs from images: in a planar frame views[1]
    // looks at images[2]. In an interleaved frame both chroma views look at images[1].
    VkImageView views[3] = {};  // Y, Cb, Cr
    VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
    VkImageView targetView = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
};

YUVConverterVk::YUVConverterVk(const zandle_vk::VulkanDispatch* deviceDispatch,
                               const zandle_vk::VulkanDispatch* instanceDispatch, VkDevice device,
                               VkPhysicalDevice physicalDevice, VkQueue queue,
                               std::shared_ptr<tavoro::base::Lock> queueLock,
                               uint32_t queueFamilyIndex,
                               cindra::DebugMarkerManager* debugMarkerManager,
                               zandle_vk::MemoryAllocatorVk* memoryAllocator)
    : mVk(deviceDispatch),
      mInstanceVk(instanceDispatch),
      mDevice(device),
      mPhysicalDevice(physicalDevice),
      mQueue(queue),
      mQueueLock(std::move(queueLock)),
      mMarker(debugMarkerManager ? cindra::DebugMarkerHandle::take(debugMarkerManager) : nullptr),
      mAllocator(memoryAllocator) {
    // The pointers are tested first because makeLastingObjects uses them without a check.
    // mQueueLock is not tested, but the quad upload already locks it, so it must not be null.
    // After a failure the objects made so far stay in their members for the destructor.
    mReady = mVk && mAllocator && mMarker && makeLastingObjects(queueFamilyIndex);
    if (!mReady) ERR("YUVConverterVk: not made; YUV frames will not be converted.");
}

// Does not wait for the GPU, since submitAndWait has waited for the work it submitted. Any handle
// may be null after a construction that stopped half-way.
YUVConverterVk::~YUVConverterVk() {
    // Without a dispatch table nothing was created, and there is nothing to call either.
    if (!mVk) return;
    if (mPipeline) mVk->vkDestroyPipeline(mDevice, mPipeline, nullptr);
    if (mRenderPass) mVk->vkDestroyRenderPass(mDevice, mRenderPass, nullptr);
    if (mPipelineLayout) mVk->vkDestroyPipelineLayout(mDevice, mPipelineLayout, nullptr);
    if (mSetLayout) mVk->vkDestroyDescriptorSetLayout(mDevice, mSetLayout, nullptr);
    if (mSampler) mVk->vkDestroySampler(mDevice, mSampler, nullptr);
    destroyBuffer(mIndexBuffer, mIndexMemory);
    destroyBuffer(mVertexBuffer, mVertexMemory);
    if (mFragmentShader) mVk->vkDestroyShaderModule(mDevice, mFragmentShader, nullptr);
    if (mVertexShader) mVk->vkDestroyShaderModule(mDevice, mVertexShader, nullptr);
    if (mCommandPool) mVk->vkDestroyCommandPool(mDevice, mCommandPool, nullptr);
}

// Either handle may be null, as after a createBuffer that failed between its steps. The buffer
// goes before the memory bound to it.
void YUVConverterVk::destroyBuffer(VkBuffer buffer, VkDeviceMemory memory) {
    if (buffer) mVk->vkDestroyBuffer(mDevice, buffer, nullptr);
    if (memory) mAllocator->free(memory, nullptr);
}

// Each handle is stored as soon as it exists and is not undone on failure, so the caller must pass
// both to destroyBuffer after a false return too. That is why callers hand in members of Frame or
// Staged, or of the converter itself.
bool YUVConverterVk::createBuffer(VkBufferUsageFlags usage, VkMemoryPropertyFlags properties,
                                  VkDeviceSize size, const char* tag, VkBuffer* buffer,
                                  VkDeviceMemory* memory) {
    const VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                                     usage, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    if (!YUV_VK_OK(mVk->vkCreateBuffer(mDevice, &info, nullptr, buffer))) return false;
    VkMemoryRequirements requirements{};
    mVk->vkGetBufferMemoryRequirements(mDevice, *buffer, &requirements);
    // The type must be among those the buffer allows and have the properties asked for; which
    // index that is differs between devices.
    const auto type = vk_util::findMemoryType(mInstanceVk, mPhysicalDevice,
                                              requirements.memoryTypeBits, properties);
    if (!type) {
        ERR("YUVConverterVk: no memory type for a buffer of %llu bytes.",
            static_cast<unsigned long long>(size));
        return false;
    }
    // Uses the size the driver reports, which may be larger than the size asked for.
    const VkMemoryAllocateInfo allocate = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                           requirements.size, *type};
    if (!YUV_VK_OK(mAllocator->allocate({zandle_vk::AllocationTag::plain(tag), &allocate,
                                         nullptr},
                                        nullptr, memory))) {
        return false;
    }
    return YUV_VK_OK(mVk->vkBindBufferMemory(mDevice, *buffer, *memory, 0));
}

// Leaves ownership as createBuffer does: after a false return, the image or its memory may exist
// and belongs to the caller. The image starts in an undefined layout, so drawConvert has to move
// it to a transfer layout before it copies.
bool YUVConverterVk::createPlaneImage(uint32_t width, uint32_t height, VkFormat format,
                                      VkImage* image, VkDeviceMemory* memory) {
    const VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                    nullptr,
                                    0,
                                    VK_IMAGE_TYPE_2D,
                                    format,
                                    {width, height, 1},
                                    1,
                                    1,
                                    VK_SAMPLE_COUNT_1_BIT,
                                    VK_IMAGE_TILING_OPTIMAL,
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                    VK_SHARING_MODE_EXCLUSIVE,
                                    0,
                                    nullptr,
                                    VK_IMAGE_LAYOUT_UNDEFINED};
    if (!YUV_VK_OK(mVk->vkCreateImage(mDevice, &info, nullptr, image))) return false;
    VkMemoryRequirements requirements{};
    mVk->vkGetImageMemoryRequirements(mDevice, *image, &requirements);
    const auto type = vk_util::findMemoryType(mInstanceVk, mPhysicalDevice,
                                              requirements.memoryTypeBits,
                                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) {
        ERR("YUVConverterVk: no device-local memory type for a %ux%u plane.", width, height);
        return false;
    }
    const VkMemoryAllocateInfo allocate = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                           requirements.size, *type};
    if (!YUV_VK_OK(mAllocator->allocate(
            {zandle_vk::AllocationTag::plain("YUVConverterVk createImage"), &allocate, nullptr},
            nullptr, memory))) {
        return false;
    }
    return YUV_VK_OK(mVk->vkBindImageMemory(mDevice, *image, *memory, 0));
}

// The shader reads its sample from red, and the swizzle decides which channel that is. This lets
// the same shader serve one-channel planes and both halves of a two-channel image.
bool YUVConverterVk::createView(VkImage image, VkFormat format, VkComponentSwizzle red,
                                VkImageView* view) {
    const VkImageViewCreateInfo info = {
        VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        nullptr,
        0,
        image,
        VK_IMAGE_VIEW_TYPE_2D,
        format,
        {red, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
         VK_COMPONENT_SWIZZLE_IDENTITY},
        kColorRange};
    return YUV_VK_OK(mVk->vkCreateImageView(mDevice, &info, nullptr, view));
}

// Ends the recording itself, so callers pass a command buffer that is still open. It blocks until
// the GPU is through, and callers rely on that to free staging memory and frame objects right
// afterwards.
bool YUVConverterVk::submitAndWait(VkCommandBuffer commandBuffer, const char* operation) {
    if (!YUV_VK_OK(mVk->vkEndCommandBuffer(commandBuffer))) return false;
    const VkFenceCreateInfo fenceInfo = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    if (!YUV_VK_OK(mVk->vkCreateFence(mDevice, &fenceInfo, nullptr, &fence))) return false;
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commandBuffer;
    VkResult result;
    {
        // Vulkan requires that a queue is not used by two threads at once, and this queue is
        // shared. The lock is dropped before the wait, so a long conversion does not hold up other
        // submitters.
        std::lock_guard<tavoro::base::Lock> guard(*mQueueLock);
        result = mVk->vkQueueSubmit(mQueue, 1, &submit, fence);
    }
    // The fence covers this work alone; other threads keep using the queue meanwhile.
    bool ok = succeeded(result, operation, __LINE__) &&
              YUV_VK_OK(mVk->vkWaitForFences(mDevice, 1, &fence, VK_TRUE, UINT64_MAX));
    // Also reached when the submit was refused. The wait is skipped in that case, because a fence
    // that was never submitted does not signal and the timeout is endless.
    mVk->vkDestroyFence(mDevice, fence, nullptr);
    return ok;
}

// Goes in order of need: the upload uses the command pool, the pipeline layout the set layout, and
// the pipeline the shaders, the layout and the render pass. The first failure returns false and
// leaves earlier objects in their members for the destructor.
bool YUVConverterVk::makeLastingObjects(uint32_t queueFamilyIndex) {
    // The code size is in bytes, and sizeof gives that only while the shader data is a real array
    // and not a pointer.
    const VkShaderModuleCreateInfo vertexInfo = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                                 nullptr, 0, sizeof(YUVConverterVk_vert),
                                                 YUVConverterVk_vert};
    const VkShaderModuleCreateInfo fragmentInfo = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                                   nullptr, 0, sizeof(YUVConverterVk_frag),
                                                   YUVConverterVk_frag};
    if (!YUV_VK_OK(mVk->vkCreateShaderModule(mDevice, &vertexInfo, nullptr, &mVertexShader)) ||
        !YUV_VK_OK(
            mVk->vkCreateShaderModule(mDevice, &fragmentInfo, nullptr, &mFragmentShader))) {
        return false;
    }
    // Buffers from this pool may be submitted only to queues of this family, so the index must be
    // the one mQueue belongs to.
    const VkCommandPoolCreateInfo poolInfo = {
        VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
        VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
        queueFamilyIndex};
    if (!YUV_VK_OK(mVk->vkCreateCommandPool(mDevice, &poolInfo, nullptr, &mCommandPool))) {
        return false;
    }

    // The quad, through host-visible staging into device-local buffers.
    constexpr VkMemoryPropertyFlags kHost =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const char* tag = "YUVConverterVk buffer creation";
    // Frees a staging buffer on each way out of the function. Both objects are declared outside
    // the upload block, so they outlive the command buffer that copies from them.
    struct Staged {
        YUVConverterVk* c;
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        ~Staged() { c->destroyBuffer(buffer, memory); }
    } vertices{this}, indices{this};
    // Makes a host-visible buffer and copies the data into it. The memory is host-coherent, so the
    // write needs no flush before the GPU reads it.
    auto fill = [&](Staged& s, const void* data, VkDeviceSize size) {
        if (!createBuffer(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHost, size, tag, &s.buffer,
                          &s.memory)) {
            return false;
        }
        void* mapped = nullptr;
        if (!YUV_VK_OK(mVk->vkMapMemory(mDevice, s.memory, 0, size, 0, &mapped))) return false;
        std::memcpy(mapped, data, size);
        mVk->vkUnmapMemory(mDevice, s.memory);
        return true;
    };
    if (!fill(vertices, kQuad, sizeof(kQuad)) || !fill(indices, kIndices, sizeof(kIndices)) ||
        !createBuffer(VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, sizeof(kQuad), tag, &mVertexBuffer,
                      &mVertexMemory) ||
        !createBuffer(VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, sizeof(kIndices), tag, &mIndexBuffer,
                      &mIndexMemory)) {
        return false;
    }
    {
        // Borrowed for its command buffer alone; the other members stay null and the destructor
        // skips them. The block ends right after the wait.
        Frame upload(*this);
        const VkCommandBufferAllocateInfo allocInfo = {
            VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, mCommandPool,
            VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
        if (!YUV_VK_OK(mVk->vkAllocateCommandBuffers(mDevice, &allocInfo, &upload.commandBuffer))) {
            return false;
        }
        const VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                                nullptr,
                                                VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
                                                nullptr};
        if (!YUV_VK_OK(mVk->vkBeginCommandBuffer(upload.commandBuffer, &begin))) return false;
        const VkBufferCopy vertexCopy = {0, 0, sizeof(kQuad)};
        const VkBufferCopy indexCopy = {0, 0, sizeof(kIndices)};
        mVk->vkCmdCopyBuffer(upload.commandBuffer, vertices.buffer, mVertexBuffer, 1, &vertexCopy);
        mVk->vkCmdCopyBuffer(upload.commandBuffer, indices.buffer, mIndexBuffer, 1, &indexCopy);
        // Later draws read these buffers without a barrier of their own, so the one here has to
        // make the copied bytes visible to vertex and index fetch.
        const VkMemoryBarrier toVertexInput = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                               VK_ACCESS_TRANSFER_WRITE_BIT,
                                               VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT |
                                                   VK_ACCESS_INDEX_READ_BIT};
        mVk->vkCmdPipelineBarrier(upload.commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 1, &toVertexInput, 0,
                                  nullptr, 0, nullptr);
        if (!submitAndWait(upload.commandBuffer, "YUVConverterVk")) return false;
    }

    // Linear filtering blends the half-size chroma between its samples when it is stretched over
    // the luma. Clamping keeps the frame's edge from mixing with the opposite side, and it also
    // means the border color is not used.
    VkSamplerCreateInfo samplerInfo = {};
    samplerInfo.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    samplerInfo.magFilter = VK_FILTER_LINEAR;
    samplerInfo.minFilter = VK_FILTER_LINEAR;
    samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    samplerInfo.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    samplerInfo.compareOp = VK_COMPARE_OP_ALWAYS;
    samplerInfo.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
    if (!YUV_VK_OK(mVk->vkCreateSampler(mDevice, &samplerInfo, nullptr, &mSampler))) return false;

    // One sampler binding per plane, visible to the fragment shader. drawConvert fills them as
    // luma, Cb, Cr, so the numbers must agree with the shader and with the order of Frame::views.
    VkDescriptorSetLayoutBinding bindings[3] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                       VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    }
    const VkDescriptorSetLayoutCreateInfo setLayoutInfo = {
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 3, bindings};
    if (!YUV_VK_OK(mVk->vkCreateDescriptorSetLayout(mDevice, &setLayoutInfo, nullptr,
                                                     &mSetLayout))) {
        return false;
    }
    const VkPipelineLayoutCreateInfo layoutInfo = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                   nullptr, 0, 1, &mSetLayout, 0, nullptr};
    if (!YUV_VK_OK(mVk->vkCreatePipelineLayout(mDevice, &layoutInfo, nullptr, &mPipelineLayout))) {
        return false;
    }

    // An undefined initial layout accepts the destination in whatever layout it is and drops its
    // old content, which the clear replaces anyway. The pass leaves it in the shader-read layout,
    // and users of the picture have to expect that. The format must equal that of the target view
    // in drawConvert.
    const VkAttachmentDescription attachment = {0,
                                                VK_FORMAT_R8G8B8A8_UNORM,
                                                VK_SAMPLE_COUNT_1_BIT,
                                                VK_ATTACHMENT_LOAD_OP_CLEAR,
                                                VK_ATTACHMENT_STORE_OP_STORE,
                                                VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                                VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                                VK_IMAGE_LAYOUT_UNDEFINED,
                                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkAttachmentReference colorRef = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colorRef;
    constexpr VkAccessFlags kAttachmentAccess =
        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // Earlier users of the destination (any stage) finish before it is cleared; later readers,
    // whatever their stage, see the picture.
    const VkSubpassDependency dependencies[2] = {
        {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
         VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, kAttachmentAccess,
         VK_DEPENDENCY_BY_REGION_BIT},
        {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, kAttachmentAccess,
         VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_DEPENDENCY_BY_REGION_BIT}};
    const VkRenderPassCreateInfo renderPassInfo = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
                                                   nullptr, 0, 1, &attachment, 1, &subpass, 2,
                                                   dependencies};
    if (!YUV_VK_OK(mVk->vkCreateRenderPass(mDevice, &renderPassInfo, nullptr, &mRenderPass))) {
        return false;
    }

    const VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_VERTEX_BIT, mVertexShader, "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_FRAGMENT_BIT, mFragmentShader, "main", nullptr}};
    const VkVertexInputBindingDescription binding = {0, sizeof(Vertex),
                                                     VK_VERTEX_INPUT_RATE_VERTEX};
    // Location 0 is the position at byte 0, and location 1 the texture coordinate at byte 8, as
    // two floats each.
    const VkVertexInputAttributeDescription attributes[2] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}};
    const VkPipelineVertexInputStateCreateInfo vertexInput = {
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0, 1, &binding, 2,
        attributes};
    const VkPipelineInputAssemblyStateCreateInfo inputAssembly = {
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr, 0,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_FALSE};
    // One viewport and one scissor, with null pointers because both are dynamic state and set
    // while recording.
    const VkPipelineViewportStateCreateInfo viewport = {
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, nullptr, 1,
        nullptr};
    VkPipelineRasterizationStateCreateInfo raster = {};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Only clockwise triangles survive, which ties this to the order in kIndices and to the
    // viewport's positive height.
    raster.cullMode = VK_CULL_MODE_BACK_BIT;
    raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // The tests stay disabled and the render pass has no depth attachment, so the compare
    // operations take no effect.
    VkPipelineDepthStencilStateCreateInfo depthStencil = {};
    depthStencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    depthStencil.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    depthStencil.front.compareOp = VK_COMPARE_OP_NEVER;
    depthStencil.back.compareOp = VK_COMPARE_OP_ALWAYS;
    VkPipelineColorBlendAttachmentState blendAttachment = {};
    // Alpha keeps the clear value: opaque.
    blendAttachment.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT;
    VkPipelineColorBlendStateCreateInfo blend = {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &blendAttachment;
    // Keeping the size out of the pipeline lets one pipeline serve frames of any width and height.
    const VkDynamicState dynamicStates[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    const VkPipelineDynamicStateCreateInfo dynamic = {
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 2, dynamicStates};
    VkGraphicsPipelineCreateInfo pipelineInfo = {};
    pipelineInfo.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipelineInfo.stageCount = 2;
    pipelineInfo.pStages = stages;
    pipelineInfo.pVertexInputState = &vertexInput;
    pipelineInfo.pInputAssemblyState = &inputAssembly;
    pipelineInfo.pViewportState = &viewport;
    pipelineInfo.pRasterizationState = &raster;
    pipelineInfo.pMultisampleState = &multisample;
    pipelineInfo.pDepthStencilState = &depthStencil;
    pipelineInfo.pColorBlendState = &blend;
    pipelineInfo.pDynamicState = &dynamic;
    pipelineInfo.layout = mPipelineLayout;
    pipelineInfo.renderPass = mRenderPass;
    pipelineInfo.basePipelineIndex = -1;
    return YUV_VK_OK(mVk->vkCreateGraphicsPipelines(mDevice, VK_NULL_HANDLE, 1, &pipelineInfo,
                                                     nullptr, &mPipeline));
}

// Returns true once the GPU has finished, so the caller may then reuse pixels at once. The image
// must allow use as a color attachment through an RGBA8 view and be at least width by height. A
// failure before the submit leaves it untouched.
bool YUVConverterVk::drawConvert(VkImage image, uint32_t width, uint32_t height,
                                 const void* pixels, uint64_t bytes, uint32_t rowAlignment,
                                 int32_t frameworkFormat) {
    if (!mReady) {
        ERR("YUVConverterVk: no converter; the frame is not converted.");
        return false;
    }
    YuvFrameLayout layout;
    if (!YuvFrameLayout::compute(width, height, rowAlignment, frameworkFormat, &layout)) {
        return false;
    }
    // Exactly layout.totalBytes bytes are read, padding included, so a shorter buffer is refused
    // before any copy; extra bytes are ignored. A null pointer is reported as 0 bytes given.
    if (!pixels || bytes < layout.totalBytes) {
        ERR("YUVConverterVk: a %ux%u frame of format %d reads %llu bytes, %llu given.", width,
            height, frameworkFormat, static_cast<unsigned long long>(layout.totalBytes),
            static_cast<unsigned long long>(pixels ? bytes : 0));
        return false;
    }
    const uint32_t chromaWidth = width / 2;
    const uint32_t chromaHeight = height / 2;

    // Staging: the luma plane, then the chroma bytes at an aligned offset.
    const uint64_t chromaStart = layout.lumaSize;
    // Both chroma planes, or all pairs: in each arrangement the chroma follows the luma without a
    // gap.
    const uint64_t chromaBytes = layout.totalBytes - chromaStart;
    // A 6x3 planar frame with alignment 2 has 18 luma bytes, so its 6 chroma bytes move from 18 in
    // the source to 20 here, and the staging buffer takes 26 bytes.
    const uint64_t stagingChroma = alignUp(layout.lumaSize, kStagingPlaneAlignment);
    const VkDeviceSize stagingSize = stagingChroma + chromaBytes;
    // Declared before the first object is made, so each return below releases what exists by then.
    Frame frame(*this);
    constexpr VkMemoryPropertyFlags kHost =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (!createBuffer(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHost, stagingSize,
                      "YUVConverterVk buffer creation", &frame.staging, &frame.stagingMemory)) {
        return false;
    }
    void* mapped = nullptr;
    if (!YUV_VK_OK(mVk->vkMapMemory(mDevice, frame.stagingMemory, 0, stagingSize, 0, &mapped))) {
        return false;
    }
    const auto* source = static_cast<const uint8_t*>(pixels);
    // Rows are copied with their padding, which leaves it to the row length of the image copy to
    // skip it. The chroma needs a second copy because its offset may differ from the source.
    std::memcpy(mapped, source, layout.lumaSize);
    std::memcpy(static_cast<uint8_t*>(mapped) + stagingChroma, source + chromaStart, chromaBytes);
    mVk->vkUnmapMemory(mDevice, frame.stagingMemory);

    // Planes: Y, then Cr and Cb (planar) or the one interleaved chroma image.
    const VkFormat chromaFormat = layout.interleaved ? VK_FORMAT_R8G8_UNORM : VK_FORMAT_R8_UNORM;
    // In an interleaved frame images[2] stays null, so the loops below must stop at this count.
    const int planeCount = layout.interleaved ? 2 : 3;
    if (!createPlaneImage(width, height, VK_FORMAT_R8_UNORM, &frame.images[0],
                          &frame.imageMemory[0])) {
        return false;
    }
    for (int i = 1; i < planeCount; ++i) {
        if (!createPlaneImage(chromaWidth, chromaHeight, chromaFormat, &frame.images[i],
                              &frame.imageMemory[i])) {
            return false;
        }
    }
    // The chroma views pick their sample: of its own plane, or its channel of the pair.
    const VkImage crImage = frame.images[1];
    const VkImage cbImage = layout.interleaved ? frame.images[1] : frame.images[2];
    VkComponentSwizzle cbRed = VK_COMPONENT_SWIZZLE_R, crRed = VK_COMPONENT_SWIZZLE_R;
    // The later offset marks the second byte of the pair, which is the green channel. In NV12 Cr
    // lies one byte after Cb, so the Cr view reads green; in NV21 order it is the Cb view.
    if (layout.interleaved) {
        (layout.crOffset > layout.cbOffset ? crRed : cbRed) = VK_COMPONENT_SWIZZLE_G;
    }
    if (!createView(frame.images[0], VK_FORMAT_R8_UNORM, VK_COMPONENT_SWIZZLE_R,
                    &frame.views[0]) ||
        !createView(cbImage, chromaFormat, cbRed, &frame.views[1]) ||
        !createView(crImage, chromaFormat, crRed, &frame.views[2])) {
        return false;
    }

    // Room for exactly one set with its three samplers; the pool is made anew for each frame.
    const VkDescriptorPoolSize poolSize = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3};
    const VkDescriptorPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
                                                 nullptr, 0, 1, 1, &poolSize};
    if (!YUV_VK_OK(mVk->vkCreateDescriptorPool(mDevice, &poolInfo, nullptr,
                                                &frame.descriptorPool))) {
        return false;
    }
    const VkDescriptorSetAllocateInfo setInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                                 nullptr, frame.descriptorPool, 1, &mSetLayout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!YUV_VK_OK(mVk->vkAllocateDescriptorSets(mDevice, &setInfo, &set))) return false;
    // The writes point into this array, so it has to live until vkUpdateDescriptorSets has run.
    VkDescriptorImageInfo imageInfos[3];
    VkWriteDescriptorSet writes[3];
    for (uint32_t i = 0; i < 3; ++i) {
        // Bindings 0, 1, 2: luma, Cb, Cr.
        imageInfos[i] = {mSampler, frame.views[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                     nullptr,
                     set,
                     i,
                     0,
                     1,
                     VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                     &imageInfos[i],
                     nullptr,
                     nullptr};
    }
    mVk->vkUpdateDescriptorSets(mDevice, 3, writes, 0, nullptr);

    // The zeroed component mapping means identity, which a view used as an attachment needs.
    const VkImageViewCreateInfo targetInfo = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                              nullptr,
                                              0,
                                              image,
                                              VK_IMAGE_VIEW_TYPE_2D,
                                              VK_FORMAT_R8G8B8A8_UNORM,
                                              {},
                                              kColorRange};
    if (!YUV_VK_OK(mVk->vkCreateImageView(mDevice, &targetInfo, nullptr, &frame.targetView))) {
        return false;
    }
    // The size is that of the frame and not of the image, so a larger image has only its top left
    // part drawn.
    const VkFramebufferCreateInfo framebufferInfo = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                                     nullptr, 0, mRenderPass, 1,
                                                     &frame.targetView, width, height, 1};
    if (!YUV_VK_OK(mVk->vkCreateFramebuffer(mDevice, &framebufferInfo, nullptr,
                                             &frame.framebuffer))) {
        return false;
    }

    const VkCommandBufferAllocateInfo allocInfo = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                   nullptr, mCommandPool,
                                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    if (!YUV_VK_OK(mVk->vkAllocateCommandBuffers(mDevice, &allocInfo, &frame.commandBuffer))) {
        return false;
    }
    const VkCommandBuffer cb = frame.commandBuffer;
    // The marker is reused from frame to frame, with a sequence number that tells the conversions
    // apart.
    cindra::DebugMarkerManager::Marker* marker = mMarker->marker();
    cindra::DebugMarkerManager::labelMarker(marker, "YUVConverterVk::drawConvert",
                                            marker->sequence++);
    const VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                            VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    if (!YUV_VK_OK(mVk->vkBeginCommandBuffer(cb, &begin))) return false;
    // Recorded after the command buffer is begun and outside the render pass; the matching end
    // marker comes after the pass has ended.
    mMarker->manager()->writeBeginMarker(*mVk, cb, *marker);

    // One copy from staging into a plane. The offset is in bytes, but rowTexels counts texels: for
    // interleaved chroma, 56 texels of two bytes make a row of 112 bytes, the luma stride.
    struct Upload {
        VkImage image;
        uint64_t offset;
        uint32_t rowTexels, width, height;
    };
    Upload uploads[3] = {{frame.images[0], 0, layout.lumaStride, width, height}};
    if (layout.interleaved) {
        // Starts at the first pair. crOffset or cbOffset would not do, as one of them points at
        // the second byte of the pair.
        uploads[1] = {frame.images[1], stagingChroma, layout.chromaStride, chromaWidth,
                      chromaHeight};
    } else {
        // The layout's offsets count from the start of the source, so the distance from the chroma
        // start is added to the aligned staging position. In the 6x3 YV12 case Cr goes from 18 to
        // 20 and Cb from 21 to 23.
        uploads[1] = {frame.images[1], stagingChroma + (layout.crOffset - chromaStart),
                      layout.chromaStride, chromaWidth, chromaHeight};
        uploads[2] = {frame.images[2], stagingChroma + (layout.cbOffset - chromaStart),
                      layout.chromaStride, chromaWidth, chromaHeight};
    }
    for (int i = 0; i < planeCount; ++i) {
        const Upload& u = uploads[i];
        // The image is new, so there is neither content to keep nor an earlier access to wait for.
        VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                        nullptr,
                                        0,
                                        VK_ACCESS_TRANSFER_WRITE_BIT,
                                        VK_IMAGE_LAYOUT_UNDEFINED,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                        VK_QUEUE_FAMILY_IGNORED,
                                        VK_QUEUE_FAMILY_IGNORED,
                                        u.image,
                                        kColorRange};
        mVk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                  &barrier);
        // The first three values are the byte offset, the row length in texels and the rows in the
        // buffer. The extent at the end is the visible size, so row padding is not copied.
        const VkBufferImageCopy region = {u.offset,
                                          u.rowTexels,
                                          u.height,
                                          {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                          {0, 0, 0},
                                          {u.width, u.height, 1}};
        mVk->vkCmdCopyBufferToImage(cb, frame.staging, u.image,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // The same barrier, turned round: the copy must be complete and the layout must be the one
        // named in the descriptor writes before the fragment shader samples the plane.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        mVk->vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                                  nullptr, 1, &barrier);
    }

    // The pipeline does not write alpha, so the 1.0 given here is the alpha of the finished
    // picture.
    VkClearValue clear = {};
    clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    const VkRenderPassBeginInfo passBegin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                             nullptr,
                                             mRenderPass,
                                             frame.framebuffer,
                                             {{0, 0}, {width, height}},
                                             1,
                                             &clear};
    mVk->vkCmdBeginRenderPass(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
    // Positive height with y pointing down puts the first texture row at the top of the
    // destination.
    const VkViewport viewportRect = {0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
    mVk->vkCmdSetViewport(cb, 0, 1, &viewportRect);
    const VkRect2D scissor = {{0, 0}, {width, height}};
    mVk->vkCmdSetScissor(cb, 0, 1, &scissor);
    mVk->vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, mPipeline);
    const VkDeviceSize zero = 0;
    mVk->vkCmdBindVertexBuffers(cb, 0, 1, &mVertexBuffer, &zero);
    mVk->vkCmdBindIndexBuffer(cb, mIndexBuffer, 0, VK_INDEX_TYPE_UINT32);
    mVk->vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, mPipelineLayout, 0, 1, &set,
                                 0, nullptr);
    mVk->vkCmdDrawIndexed(cb, 6, 1, 0, 0, 0);
    mVk->vkCmdEndRenderPass(cb);
    mMarker->manager()->writeEndMarker(*mVk, cb, *marker);
    // The wait is over before frame goes out of scope, so its destructor does not take objects
    // from under the GPU after a successful conversion.
    return submitAndWait(cb, "drawConvert");
}
