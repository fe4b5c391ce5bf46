// The ASTC decompression shaders run on lavapipe through a compute harness of their own and are
// compared texel by texel with the CPU decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stream-servers/vulkan/emulated_textures/AstcCpuDecompressor.h"
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"
#include "stream-servers/vulkan/emulated_textures/shaders/AstcToBc3WorkgroupReduction_2D_ARRAY.spv.h"
#include "tests/support/AstcTestEncoder.h"
#include "tests/support/LavapipeDevice.h"

namespace zandle_vk {
namespace {

using nimbrel::test::LavapipeDevice;

// One decoding run: `layers` array layers (or depth slices of a 3D image) of width x height
// texels, each an ASTC image of its own with blocks stored row by row.
struct Decode {
    VkImageType type = VK_IMAGE_TYPE_2D;
    uint32_t width = 0, height = 0, layers = 1;
    uint32_t blockWidth = 4, blockHeight = 4;
    // Layer after layer, layerBytes() for each. The harness refuses a job whose total size
    // differs.
    std::vector<uint8_t> blocks;

    // Partial blocks count as whole ones: 100 texels in blocks of 6 give (100 + 5) / 6 = 17.
    uint32_t blocksWide() const { return (width + blockWidth - 1) / blockWidth; }
    uint32_t blocksHigh() const { return (height + blockHeight - 1) / blockHeight; }
    // An ASTC block takes 16 bytes whatever its footprint, so 100 x 60 in 6 x 6 blocks is 17 x 10
    // x 16 = 2720 bytes.
    size_t layerBytes() const { return size_t{blocksWide()} * blocksHigh() * 16; }
};

// Runs the RGBA8 decoding shader of an image type through its own set layout, pipeline layout
// and pipeline, the way the pipeline manager lays them out.
class AstcComputeHarness {
public:
    // The device is borrowed and must outlive the harness, whose destructor still calls through
    // its table. init() must succeed before anything is run.
    explicit AstcComputeHarness(LavapipeDevice* d) : mD(d), mVk(d->deviceTable) {}
    // Vulkan ignores null handles here, so this also cleans up after a partly failed init() and
    // for image types that were never used.
    ~AstcComputeHarness() {
        for (VkPipeline p : mPipelines) mVk.vkDestroyPipeline(mD->device, p, nullptr);
        mVk.vkDestroyPipelineLayout(mD->device, mPipelineLayout, nullptr);
        mVk.vkDestroyDescriptorSetLayout(mD->device, mSetLayout, nullptr);
        mVk.vkDestroyCommandPool(mD->device, mCommandPool, nullptr);
    }

    // Makes the objects that all runs share. Binding 0 is the image of compressed blocks and
    // binding 1 the output image, both storage images.
    bool init() {
        VkDescriptorSetLayoutBinding bindings[2] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            bindings[i].binding = i;
            bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            bindings[i].descriptorCount = 1;
            bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo setInfo{};
        setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        setInfo.bindingCount = 2;
        setInfo.pBindings = bindings;
        // Eight bytes hold the block width and height, which run() pushes as two 32-bit values.
        VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
        VkPipelineLayoutCreateInfo layoutInfo{};
        layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layoutInfo.setLayoutCount = 1;
        // Only the address is stored now. The handle behind it is filled by the first call of the
        // chain below, before the pipeline layout is created from it.
        layoutInfo.pSetLayouts = &mSetLayout;
        layoutInfo.pushConstantRangeCount = 1;
        layoutInfo.pPushConstantRanges = &range;
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        // VK_SUCCESS is zero, so the chain stops at the first failing call. Whatever was made by
        // then stays in the members for the destructor.
        if (mVk.vkCreateDescriptorSetLayout(mD->device, &setInfo, nullptr, &mSetLayout) ||
            mVk.vkCreatePipelineLayout(mD->device, &layoutInfo, nullptr, &mPipelineLayout) ||
            mVk.vkCreateCommandPool(mD->device, &poolInfo, nullptr, &mCommandPool)) {
            return false;
        }
        return true;
    }

    // The decoding pipeline of an image type, made on first use (lavapipe takes a while to
    // compile the decoder).
    VkPipeline pipeline(VkImageType type) {
        // The type indexes the array before the shader table can refuse it, so it must be 1D, 2D
        // or 3D. A failed build leaves null, which makes run() return nothing and the next call
        // try again.
        if (!mPipelines[type]) {
            const DecompressionShaderCode* code = astcDecompressionShader(type, false);
            if (code) mPipelines[type] = makePipeline(*code, mPipelineLayout);
        }
        return mPipelines[type];
    }

    // A compute pipeline of a module; null on failure.
    VkPipeline makePipeline(const DecompressionShaderCode& code, VkPipelineLayout layout,
                            const void* stageChain = nullptr,
                            VkPipelineShaderStageCreateFlags stageFlags = 0) {
        VkShaderModuleCreateInfo moduleInfo{};
        moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        moduleInfo.codeSize = code.sizeBytes;
        moduleInfo.pCode = code.words;
        VkShaderModule module = VK_NULL_HANDLE;
        if (mVk.vkCreateShaderModule(mD->device, &moduleInfo, nullptr, &module)) {
            return VK_NULL_HANDLE;
        }
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.pNext = stageChain;
        info.stage.flags = stageFlags;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = "main";
        info.layout = layout;
        VkPipeline pipeline = VK_NULL_HANDLE;
        // The handle is set back to null on failure, so callers have one value to test.
        if (mVk.vkCreateComputePipelines(mD->device, VK_NULL_HANDLE, 1, &info, nullptr,
                                         &pipeline)) {
            pipeline = VK_NULL_HANDLE;
        }
        // Vulkan allows the module to go as soon as pipeline creation has returned, so it is
        // destroyed on both outcomes.
        mVk.vkDestroyShaderModule(mD->device, module, nullptr);
        return pipeline;
    }

    VkPipelineLayout pipelineLayout() const { return mPipelineLayout; }
    // For pipelines that came straight from makePipeline(). Those from pipeline() stay in
    // mPipelines and are destroyed with the harness.
    void destroyPipeline(VkPipeline p) { mVk.vkDestroyPipeline(mD->device, p, nullptr); }

    // The decoded texels, layer after layer, tightly packed RGBA8; empty on a Vulkan failure.
    std::vector<uint8_t> run(const Decode& job) {
        // The group counts round up to whole 8x8 tiles: 100 x 60 texels dispatch 13 x 8 groups,
        // and the last ones reach past the image edge.
        const Output rgba8{pipeline(job.type), VK_FORMAT_R8G8B8A8_UINT, job.width, job.height,
                           4, (job.width + 7) / 8, (job.height + 7) / 8};
        return run(job, rgba8);
    }

    // BC3 blocks of a 2D-array job from the transcoder `pipeline`, block after block, 16 bytes
    // each; one workgroup per 8x8 texel tile.
    std::vector<uint8_t> runBc3(const Decode& job, VkPipeline transcoder) {
        // One 128-bit output texel holds one BC3 block, so a 100 x 60 picture gives a 25 x 15
        // image. The dispatch is still counted in picture texels, 13 x 8 groups.
        const uint32_t wide = (job.width + 3) / 4, high = (job.height + 3) / 4;
        return run(job, {transcoder, VK_FORMAT_R32G32B32A32_UINT, wide, high, 16,
                         (job.width + 7) / 8, (job.height + 7) / 8});
    }

private:
    // What a pipeline writes and how it is dispatched.
    struct Output {
        VkPipeline pipeline;
        VkFormat format;
        // The size is in texels of the output image, which for BC3 are blocks and not picture
        // texels.
        uint32_t width, height, texelBytes;
        uint32_t groupsX, groupsY;
    };

    // Wraps the recording run() below. The result is copied out while the resources live, because
    // the readback pointer dies with the memory that their destructor frees.
    std::vector<uint8_t> run(const Decode& job, const Output& out) {
        Resources r{mD, mVk};
        std::vector<uint8_t> result;
        if (run(job, out, r)) {
            result.resize(size_t{out.width} * out.height * job.layers * out.texelBytes);
            std::memcpy(result.data(), r.readbackMapped, result.size());
        }
        return result;
    }

    // Everything one run creates. Slot 0 of each array belongs to the compressed input and slot 1
    // to the output. A run that fails halfway just returns, and the destructor releases what
    // exists.
    struct Resources {
        LavapipeDevice* d;
        const VulkanDispatch& vk;
        VkImage images[2] = {};
        VkImageView views[2] = {};
        VkDeviceMemory imageMemory[2] = {};
        VkBuffer buffers[2] = {};
        VkDeviceMemory bufferMemory[2] = {};
        void* uploadMapped = nullptr;
        void* readbackMapped = nullptr;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        // Views go before their images, and images and buffers before the memory bound to them.
        // Handles still null are ignored, and freeing mapped memory also unmaps it.
        ~Resources() {
            vk.vkDestroyFence(d->device, fence, nullptr);
            vk.vkDestroyDescriptorPool(d->device, pool, nullptr);
            for (int i = 0; i < 2; ++i) {
                vk.vkDestroyImageView(d->device, views[i], nullptr);
                vk.vkDestroyImage(d->device, images[i], nullptr);
                vk.vkFreeMemory(d->device, imageMemory[i], nullptr);
                vk.vkDestroyBuffer(d->device, buffers[i], nullptr);
                vk.vkFreeMemory(d->device, bufferMemory[i], nullptr);
            }
        }
    };

    // Makes a buffer in slot i and maps it for its whole life. False means a Vulkan call failed;
    // what was already made stays in the slot for the destructor.
    bool makeBuffer(Resources& r, int i, VkDeviceSize size, VkBufferUsageFlags usage,
                    void** mapped) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        if (mVk.vkCreateBuffer(mD->device, &info, nullptr, &r.buffers[i])) return false;
        VkMemoryRequirements req{};
        mVk.vkGetBufferMemoryRequirements(mD->device, r.buffers[i], &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        // Coherent memory lets the plain memcpy calls do without explicit flushes and
        // invalidations.
        alloc.memoryTypeIndex =
            mD->memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        // The order is fixed: memory must exist before it is bound or mapped. Each call returns
        // zero on success, hence the negations.
        return !mVk.vkAllocateMemory(mD->device, &alloc, nullptr, &r.bufferMemory[i]) &&
               !mVk.vkBindBufferMemory(mD->device, r.buffers[i], r.bufferMemory[i], 0) &&
               !mVk.vkMapMemory(mD->device, r.bufferMemory[i], 0, VK_WHOLE_SIZE, 0, mapped);
    }

    // Makes an image in slot i with bound memory and a view of all its layers or slices. The given
    // extent has depth 1, which is replaced for 3D.
    bool makeImage(Resources& r, int i, const Decode& job, VkFormat format, VkExtent3D extent,
                   VkImageUsageFlags usage) {
        const bool is3D = job.type == VK_IMAGE_TYPE_3D;
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = job.type;
        info.format = format;
        info.extent = extent;
        // A 3D image carries the job's layers as depth and has a single array layer; the other
        // types do the reverse.
        if (is3D) info.extent.depth = job.layers;
        info.mipLevels = 1;
        info.arrayLayers = is3D ? 1 : job.layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        if (mVk.vkCreateImage(mD->device, &info, nullptr, &r.images[i])) return false;
        VkMemoryRequirements req{};
        mVk.vkGetImageMemoryRequirements(mD->device, r.images[i], &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex =
            mD->memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        if (mVk.vkAllocateMemory(mD->device, &alloc, nullptr, &r.imageMemory[i]) ||
            mVk.vkBindImageMemory(mD->device, r.images[i], r.imageMemory[i], 0)) {
            return false;
        }
        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.image = r.images[i];
        // 1D and 2D images get array views even for one layer, matching the array image types of
        // their shader variants.
        viewInfo.viewType = is3D ? VK_IMAGE_VIEW_TYPE_3D
                                 : (job.type == VK_IMAGE_TYPE_1D ? VK_IMAGE_VIEW_TYPE_1D_ARRAY
                                                                 : VK_IMAGE_VIEW_TYPE_2D_ARRAY);
        viewInfo.format = format;
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, info.arrayLayers};
        return !mVk.vkCreateImageView(mD->device, &viewInfo, nullptr, &r.views[i]);
    }

    // Moves all the layers of an image between layouts. Waiting on all commands on both sides is
    // broader than needed, but lets one helper serve every transition.
    void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
                 VkAccessFlags src, VkAccessFlags dst, uint32_t layers) {
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = src;
        b.dstAccessMask = dst;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
        mVk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                 &b);
    }

    // Uploads the blocks, dispatches the pipeline once and copies the output image to the readback
    // buffer. It returns after the GPU has finished; on false the readback contents mean nothing.
    bool run(const Decode& job, const Output& out, Resources& r) {
        const bool is3D = job.type == VK_IMAGE_TYPE_3D;
        const uint32_t arrayLayers = is3D ? 1 : job.layers;
        // Despite the name, this is the size of the whole output in bytes: 100 x 60 RGBA8 with two
        // layers is 48000.
        const VkDeviceSize texelBytes =
            VkDeviceSize{out.width} * out.height * job.layers * out.texelBytes;
        // The pipeline and the block count are tested before anything is created. A job with too
        // few blocks would otherwise leave part of the input image without data.
        if (!out.pipeline || job.blocks.size() != job.layerBytes() * job.layers ||
            !makeImage(r, 0, job, VK_FORMAT_R32G32B32A32_UINT,
                       {job.blocksWide(), job.blocksHigh(), 1},
                       VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT) ||
            !makeImage(r, 1, job, out.format, {out.width, out.height, 1},
                       VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT) ||
            !makeBuffer(r, 0, job.blocks.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                        &r.uploadMapped) ||
            !makeBuffer(r, 1, texelBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &r.readbackMapped)) {
            return false;
        }
        std::memcpy(r.uploadMapped, job.blocks.data(), job.blocks.size());

        // Room for exactly one set with its two storage images; each run has a pool of its own,
        // and the set goes with it.
        VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.maxSets = 1;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &poolSize;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkDescriptorSetAllocateInfo setAlloc{};
        setAlloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        setAlloc.descriptorSetCount = 1;
        setAlloc.pSetLayouts = &mSetLayout;
        if (mVk.vkCreateDescriptorPool(mD->device, &poolInfo, nullptr, &r.pool)) return false;
        // Filled in only now, because the pool handle does not exist until the call above has
        // succeeded.
        setAlloc.descriptorPool = r.pool;
        if (mVk.vkAllocateDescriptorSets(mD->device, &setAlloc, &set)) return false;
        // Storage images are accessed in the GENERAL layout, which the barriers below establish
        // before the dispatch. No sampler is involved.
        VkDescriptorImageInfo imageInfos[2] = {{VK_NULL_HANDLE, r.views[0], VK_IMAGE_LAYOUT_GENERAL},
                                               {VK_NULL_HANDLE, r.views[1], VK_IMAGE_LAYOUT_GENERAL}};
        VkWriteDescriptorSet writes[2] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            writes[i].pImageInfo = &imageInfos[i];
        }
        // The set must be written before it is bound in the command buffer below.
        mVk.vkUpdateDescriptorSets(mD->device, 2, writes, 0, nullptr);

        VkCommandBuffer cb = VK_NULL_HANDLE;
        VkCommandBufferAllocateInfo cbAlloc{};
        cbAlloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cbAlloc.commandPool = mCommandPool;
        cbAlloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cbAlloc.commandBufferCount = 1;
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        if (mVk.vkAllocateCommandBuffers(mD->device, &cbAlloc, &cb) ||
            mVk.vkCreateFence(mD->device, &fenceInfo, nullptr, &r.fence)) {
            return false;
        }
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        mVk.vkBeginCommandBuffer(cb, &begin);
        // UNDEFINED discards the old contents, which is fine for a new image that the copy fills
        // completely. There is no earlier access to wait for, so the source mask is 0.
        barrier(cb, r.images[0], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT, arrayLayers);
        VkBufferImageCopy upload{};
        // Row length and image height in the buffer stay zero, which Vulkan reads as tightly
        // packed. That is how the job stores its blocks.
        upload.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, arrayLayers};
        // The copy is measured in blocks: one 128-bit texel of the input image is one ASTC block.
        // Slices of a 3D image are counted in the depth, array layers in the subresource.
        upload.imageExtent = {job.blocksWide(), job.blocksHigh(), is3D ? job.layers : 1};
        mVk.vkCmdCopyBufferToImage(cb, r.buffers[0], r.images[0],
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &upload);
        // Makes the copied blocks visible to the shader and moves the image to the layout named in
        // its descriptor.
        barrier(cb, r.images[0], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, arrayLayers);
        // The output needs no upload, only the layout its descriptor names.
        barrier(cb, r.images[1], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                VK_ACCESS_SHADER_WRITE_BIT, arrayLayers);
        mVk.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, out.pipeline);
        mVk.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, mPipelineLayout, 0, 1,
                                    &set, 0, nullptr);
        // The shader cannot tell the footprint from the input image, where each block is one
        // texel, so it is passed here. Order and size match the range declared in init().
        const uint32_t push[2] = {job.blockWidth, job.blockHeight};
        mVk.vkCmdPushConstants(cb, mPipelineLayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push),
                               push);
        // The third dimension runs over the layers or slices, one group for each.
        mVk.vkCmdDispatch(cb, out.groupsX, out.groupsY, job.layers);
        // The shader's writes must be finished and visible before the copy reads them.
        barrier(cb, r.images[1], VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, arrayLayers);
        VkBufferImageCopy readback{};
        readback.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, arrayLayers};
        // Measured in output texels, which are whole blocks for BC3. The rows arrive tightly
        // packed, as run() returns them.
        readback.imageExtent = {out.width, out.height, is3D ? job.layers : 1};
        mVk.vkCmdCopyImageToBuffer(cb, r.images[1], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   r.buffers[1], 1, &readback);
        mVk.vkEndCommandBuffer(cb);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        // If the submit fails the fence would never be signalled, so the wait is skipped.
        const bool ok = !mVk.vkQueueSubmit(mD->queue, 1, &submit, r.fence) &&
                        !mVk.vkWaitForFences(mD->device, 1, &r.fence, VK_TRUE, UINT64_MAX);
        // Allowed only once the GPU is done with the buffer, so it comes after the wait.
        mVk.vkFreeCommandBuffers(mD->device, mCommandPool, 1, &cb);
        return ok;
    }

    LavapipeDevice* mD;
    const VulkanDispatch& mVk;
    VkDescriptorSetLayout mSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout mPipelineLayout = VK_NULL_HANDLE;
    VkCommandPool mCommandPool = VK_NULL_HANDLE;
    // Indexed by VkImageType and filled on demand by pipeline(); null until then.
    VkPipeline mPipelines[3] = {};
};

// Each family and image type has a module of its own (SPIR-V 1.3, the Vulkan 1.1 environment),
// returned as the same entry every time; other image types have none.
TEST(AstcDecompressionShaderTable, OneSpirv13ModulePerFamilyAndImageType) {
    // Collects the entries of both families, so that a module listed twice is noticed.
    std::vector<const DecompressionShaderCode*> seen;
    for (bool bc3 : {false, true}) {
        for (VkImageType type : {VK_IMAGE_TYPE_1D, VK_IMAGE_TYPE_2D, VK_IMAGE_TYPE_3D}) {
            const DecompressionShaderCode* code = astcDecompressionShader(type, bc3);
            ASSERT_NE(nullptr, code);
            EXPECT_EQ(code, astcDecompressionShader(type, bc3));
            // A SPIR-V module starts with a header of five 32-bit words, 20 bytes, so a real one
            // is longer.
            ASSERT_GT(code->sizeBytes, 20u);
            EXPECT_EQ(0u, code->sizeBytes % 4);
            // The first word is the SPIR-V magic number and the second the version, 1.3 as major 1
            // and minor 3 in the middle bytes.
            EXPECT_EQ(0x07230203u, code->words[0]);
            EXPECT_EQ(0x00010300u, code->words[1]);
            // Compares the code arrays and not the table entries, since two entries could still
            // point to the same module.
            for (const DecompressionShaderCode* other : seen) EXPECT_NE(other->words, code->words);
            seen.push_back(code);
        }
        EXPECT_EQ(nullptr, astcDecompressionShader(VK_IMAGE_TYPE_MAX_ENUM, bc3));
        // The value just past 3D is the first that would run off the end of the table.
        EXPECT_EQ(nullptr, astcDecompressionShader(static_cast<VkImageType>(3), bc3));
    }
}

// Compares GPU decoding with the CPU decoder. The tests skip where either the CPU decoder or a
// Vulkan device is unavailable, as both sides are needed for a comparison.
class AstcDecompressionShaders : public ::testing::Test {
protected:
    // One harness for the suite, so that each pipeline is compiled once.
    static void TearDownTestSuite() { sHarness.reset(); }

    void SetUp() override {
        if (!AstcCpuDecompressor::get().available()) GTEST_SKIP() << "no CPU ASTC decoder";
        LavapipeDevice* d = LavapipeDevice::get();
        if (!d) GTEST_SKIP() << "no Vulkan device";
        // Made by the first test that gets this far; later tests reuse it with the pipelines it
        // has already compiled.
        if (!sHarness) {
            sHarness = std::make_unique<AstcComputeHarness>(d);
            ASSERT_TRUE(sHarness->init());
        }
        mHarness = sHarness.get();
    }

    // Decodes on the GPU and on the CPU, layer by layer, and expects equal texels.
    void expectMatchesCpu(const Decode& job, const std::string& what) {
        SCOPED_TRACE(what + " " + std::to_string(job.blockWidth) + "x" +
                     std::to_string(job.blockHeight));
        const std::vector<uint8_t> gpu = mHarness->run(job);
        // An empty result means that the Vulkan run failed, which is told apart from wrong texels
        // here. The assertion leaves only this helper, not the calling test.
        ASSERT_FALSE(gpu.empty());
        const size_t layerTexels = size_t{job.width} * job.height;
        // Holds one layer and is overwritten for each, because the CPU decoder knows only single
        // 2D images.
        std::vector<uint8_t> cpu(layerTexels * 4);
        size_t mismatches = 0;
        for (uint32_t layer = 0; layer < job.layers; ++layer) {
            // Each layer starts layerBytes() after the one before. The decoder insists on exactly
            // that length.
            ASSERT_EQ(0, AstcCpuDecompressor::get().decompress(
                             job.width, job.height, job.blockWidth, job.blockHeight,
                             job.blocks.data() + layer * job.layerBytes(), job.layerBytes(),
                             cpu.data()));
            for (size_t i = 0; i < layerTexels; ++i) {
                const uint8_t* g = &gpu[(layer * layerTexels + i) * 4];
                const uint8_t* c = &cpu[i * 4];
                if (std::memcmp(g, c, 4) == 0) continue;
                // All mismatches are counted but only the first eight are described, so a broken
                // shader does not flood the log.
                if (++mismatches <= 8) {
                    const size_t x = i % job.width, y = i / job.width;
                    // The block number counts row by row within the layer. In a 100-wide image of
                    // 6x6 blocks, texel (13, 7) is in block 1 * 17 + 2 = 19.
                    ADD_FAILURE() << "layer " << layer << " texel (" << x << ", " << y
                                  << ") block " << (y / job.blockHeight) * job.blocksWide() +
                                                       x / job.blockWidth
                                  << ": gpu " << int(g[0]) << " " << int(g[1]) << " "
                                  << int(g[2]) << " " << int(g[3]) << ", cpu " << int(c[0])
                                  << " " << int(c[1]) << " " << int(c[2]) << " " << int(c[3]);
                }
            }
        }
        EXPECT_EQ(0u, mismatches);
    }

    static std::unique_ptr<AstcComputeHarness> sHarness;
    // Borrowed from sHarness, which owns it.
    AstcComputeHarness* mHarness = nullptr;
};

std::unique_ptr<AstcComputeHarness> AstcDecompressionShaders::sHarness;

struct BlockSize {
    uint32_t width, height;
};
// From the smallest to the largest 2D footprint of ASTC, with one that is not square, so that
// swapped block dimensions show.
constexpr BlockSize kBlockSizes[] = {{4, 4}, {6, 6}, {8, 8}, {10, 5}, {12, 12}};

enum class Picture { Gradient, Noise, AlphaRings, Rich };

// RGBA8 test pictures: smooth ramps, per-texel noise, circles of varying alpha, and a picture of
// sharp coloured shapes over ramps that the encoder splits into partitions and dual planes.
std::vector<uint8_t> picture(Picture kind, uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> rgba(size_t{width} * height * 4);
    // A fixed seed gives the same noise on every run, so a failure can be repeated. Only Noise
    // draws from it.
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
            switch (kind) {
                case Picture::Gradient:
                    // The ramps reach 255 at the last column and row. Width and height must both
                    // exceed 1 here, or the divisors become zero.
                    p[0] = uint8_t(x * 255 / (width - 1));
                    p[1] = uint8_t(y * 255 / (height - 1));
                    p[2] = uint8_t((x + y) * 127 / (width + height));
                    p[3] = 255;
                    break;
                case Picture::Noise:
                    for (int c = 0; c < 4; ++c) p[c] = uint8_t(rng());
                    break;
                case Picture::AlphaRings: {
                    // Signed arithmetic, because texels left of or above the centre have negative
                    // distances.
                    const int dx = int(x) - int(width / 2), dy = int(y) - int(height / 2);
                    p[0] = uint8_t(200 - x);
                    p[1] = 90;
                    p[2] = uint8_t(y * 3);
                    // Alpha depends on the squared distance from the centre and wraps modulo 256,
                    // which makes the rings: 8 texels to the side, 64 / 8 * 37 = 296 becomes 40.
                    p[3] = uint8_t(((dx * dx + dy * dy) / 8) * 37);
                    break;
                }
                case Picture::Rich: {
                    // Cells of 3 x 5 texels, every third one along each axis, forming diagonal
                    // stairs.
                    const bool stripe = ((x / 3) + (y / 5)) % 3 == 0;
                    // A quarter disc of about 6 texels radius in the corner of each 17 x 13 cell.
                    // These periods do not line up with the block sizes, so the edges cross blocks
                    // in many ways.
                    const bool disc = (x % 17) * (x % 17) + (y % 13) * (y % 13) < 40;
                    p[0] = stripe ? 250 : uint8_t(x * 2);
                    p[1] = disc ? 20 : uint8_t(255 - y * 3);
                    // The comparison binds first: the falling ramp is used where exactly one of
                    // the two shapes covers the texel, and steps of 30 by row elsewhere.
                    p[2] = uint8_t(stripe != disc ? 255 - x : 30 + (y % 7) * 30);
                    // Inside a disc alpha runs from 255 down to 60, as (x * 5) % 200 is at most
                    // 195. It changes independently of the colours there.
                    p[3] = uint8_t(disc ? 255 - (x * 5) % 200 : (stripe ? 64 : 255));
                    break;
                }
            }
        }
    }
    return rgba;
}

// Encoded pictures of every block size, 100x60 so the last column and row of blocks are partial.
TEST_F(AstcDecompressionShaders, EncodedPicturesMatchTheCpuDecoder) {
    struct Case {
        Picture picture;
        float quality;
        const char* name;
    } cases[] = {{Picture::Gradient, ASTCENC_PRE_FASTEST, "gradient"},
                 {Picture::Noise, ASTCENC_PRE_FASTEST, "noise"},
                 {Picture::AlphaRings, ASTCENC_PRE_MEDIUM, "alpha"},
                 {Picture::Rich, ASTCENC_PRE_THOROUGH, "partitions and planes"}};
    for (const BlockSize& size : kBlockSizes) {
        for (const Case& c : cases) {
            Decode job;
            // With 8x8 blocks this is 13 x 8 blocks, and the last column and row are only half
            // covered by the image.
            job.width = 100;
            job.height = 60;
            job.blockWidth = size.width;
            job.blockHeight = size.height;
            job.blocks = nimbrel::test::astcCompress(picture(c.picture, 100, 60, 7), 100, 60,
                                                     size.width, size.height, c.quality);
            // Unlike a skip, an empty result fails the test: the suite needs a build that can
            // compress.
            ASSERT_FALSE(job.blocks.empty());
            expectMatchesCpu(job, c.name);
        }
    }
}

// Arbitrary 128-bit blocks reach every encoding the format has, legal or not: block modes,
// trits and quints at every range, 1-4 partitions, dual planes, every endpoint mode (HDR ones
// included), void extents and reserved encodings.
TEST_F(AstcDecompressionShaders, ArbitraryBlocksMatchTheCpuDecoder) {
    // The fixed seed keeps the blocks the same on every run, so a reported block can be found
    // again.
    std::mt19937 rng(1234);
    for (const BlockSize& size : kBlockSizes) {
        Decode job;
        job.blockWidth = size.width;
        job.blockHeight = size.height;
        // 64 x 32 whole blocks, 2048 for each footprint, with no partial edges.
        job.width = size.width * 64;
        job.height = size.height * 32;
        job.blocks.resize(job.layerBytes());
        // The generator yields 32 bits per call, so each block takes four draws. The total is a
        // multiple of 16, so the last copy ends exactly at the end.
        for (size_t i = 0; i < job.blocks.size(); i += 4) {
            const uint32_t word = rng();
            std::memcpy(&job.blocks[i], &word, 4);
        }
        // A quarter of the blocks take a legal low byte of the block mode so that more of them
        // decode to colours than random bits would.
        for (size_t b = 0; b < job.blocks.size() / 16; b += 4) {
            // As b is a multiple of 4, the mask leaves 0x00, 0x10, 0x20 or 0x30, and the byte
            // becomes 0x42, 0x52, 0x62 or 0x72. The other 15 bytes stay random.
            job.blocks[b * 16] = uint8_t(0x42 + (b & 0x30));
        }
        expectMatchesCpu(job, "random");
    }
}

// Blocks that stand for themselves: a constant colour, void extents with valid and crossed
// extents, an HDR void extent, a reserved block mode, and an HDR endpoint mode.
TEST_F(AstcDecompressionShaders, SpecialBlocksMatchTheCpuDecoder) {
    const std::vector<std::vector<uint8_t>> blocks = {
        // Void extent, extents all ones, colour (0xFFFF, 0, 0x8080, 0x4040).
        {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80, 0x40,
         0x40},
        // Void extent with a real extent (s 0..0x100, t 0..0x20), colour (0x1234, ...).
        {0xFC, 0x0D, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0,
         0xDE},
        // Void extent whose extent is crossed (low >= high): an error.
        {0xFC, 0x0D, 0xFF, 0x04, 0x00, 0x00, 0x00, 0x01, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0,
         0xDE},
        // HDR void extent.
        {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x3C, 0x00, 0x38, 0x00, 0x00, 0x00,
         0x3C},
        // Void extent with the reserved bits clear.
        {0xFC, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80, 0x40,
         0x40},
        // Reserved block mode (all zero).
        std::vector<uint8_t>(16, 0),
        // Block mode 0x042 (4x4 grid of 2-bit weights), one partition, endpoint mode 2 (HDR).
        {0x42, 0x40, 0x04, 0xA5, 0x5A, 0xC3, 0x3C, 0x99, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
         0x77},
        // The same with endpoint mode 12 (RGBA direct).
        {0x42, 0x80, 0x01, 0xA5, 0x5A, 0xC3, 0x3C, 0x99, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
         0x77},
    };
    for (const BlockSize& size : kBlockSizes) {
        Decode job;
        job.blockWidth = size.width;
        job.blockHeight = size.height;
        // All blocks form a single row, one block high. The block number in a mismatch message is
        // therefore the index in the list above.
        job.width = size.width * uint32_t(blocks.size());
        job.height = size.height;
        for (const auto& block : blocks) job.blocks.insert(job.blocks.end(), block.begin(), block.end());
        expectMatchesCpu(job, "special");
    }
}

// Decodes a BC3 block into its 16 texels, row by row.
void decodeBc3(const uint8_t* block, uint8_t texels[16][4]) {
    // The first two bytes are the alpha endpoints, and their order selects the palette. If a0 >
    // a1, six values are interpolated between them; otherwise four, and entries 6 and 7 are 0 and
    // 255. With 255 and 0, entry 2 is 6 * 255 / 7 = 218.
    const int a0 = block[0], a1 = block[1];
    int alphas[8] = {a0, a1};
    for (int i = 2; i < 8; ++i) {
        alphas[i] = a0 > a1 ? ((8 - i) * a0 + (i - 1) * a1) / 7
                            : (i < 6 ? ((6 - i) * a0 + (i - 1) * a1) / 5 : (i == 6 ? 0 : 255));
    }
    // The 48 bits of alpha indices are joined from the lowest byte up, three bits per texel with
    // texel 0 lowest.
    uint64_t alphaBits = 0;
    for (int i = 0; i < 6; ++i) alphaBits |= uint64_t{block[2 + i]} << (8 * i);
    int colors[4][3];
    for (int e = 0; e < 2; ++e) {
        // The colour endpoints are two little-endian RGB565 values in bytes 8 to 11.
        const int c = block[8 + 2 * e] | (block[9 + 2 * e] << 8);
        const int r = c >> 11, g = (c >> 5) & 63, b = c & 31;
        // The high bits are repeated in the low ones, so that the full range is reached: 31
        // becomes 248 | 7 = 255 and 16 becomes 128 | 4 = 132.
        colors[e][0] = (r << 3) | (r >> 2);
        colors[e][1] = (g << 2) | (g >> 4);
        colors[e][2] = (b << 3) | (b >> 2);
    }
    // BC3 colours always use the palette with two interpolated entries. The endpoint order does
    // not switch modes as it does in BC1.
    for (int ch = 0; ch < 3; ++ch) {
        colors[2][ch] = (2 * colors[0][ch] + colors[1][ch]) / 3;
        colors[3][ch] = (colors[0][ch] + 2 * colors[1][ch]) / 3;
    }
    // Two bits per texel, with texel 0 in the lowest. The plain copy expects a little-endian host.
    uint32_t colorBits = 0;
    std::memcpy(&colorBits, block + 12, 4);
    for (int i = 0; i < 16; ++i) {
        const int* c = colors[(colorBits >> (2 * i)) & 3];
        texels[i][0] = uint8_t(c[0]);
        texels[i][1] = uint8_t(c[1]);
        texels[i][2] = uint8_t(c[2]);
        texels[i][3] = uint8_t(alphas[(alphaBits >> (3 * i)) & 7]);
    }
}

// The transcoder (run with its reductions in shared memory) gives BC3 blocks whose texels stay
// within the error of their endpoints and indices of the ASTC texels: a colour channel within a
// quarter of the block's largest colour range plus the RGB565 step, alpha within a tenth of its
// range.
// Constant blocks come out exactly, up to the RGB565 step.
TEST_F(AstcDecompressionShaders, Bc3TranscodingStaysWithinItsErrorOfTheDecodedTexels) {
    // This module is not among those astcDecompressionShader() returns, so the pipeline is built
    // from it directly.
    const DecompressionShaderCode code = {AstcToBc3WorkgroupReduction_2D_ARRAY,
                                          sizeof(AstcToBc3WorkgroupReduction_2D_ARRAY)};
    // The shared layout fits because the transcoder takes the same two storage images and the same
    // block size constants.
    const VkPipeline transcoder = mHarness->makePipeline(code, mHarness->pipelineLayout());
    ASSERT_NE(VkPipeline(VK_NULL_HANDLE), transcoder);

    // Colours along a line in each block, alpha on a ramp, then the special blocks' void extent.
    const uint32_t width = 100, height = 60;
    std::vector<uint8_t> ramp(size_t{width} * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Red, green and blue all follow t, so the colours of a block lie close to a line,
            // which is what two BC3 endpoints can express. t ends at 99 + 2 * 59 = 217, so none of
            // the three wraps.
            const uint32_t t = x + 2 * y;
            uint8_t* p = &ramp[(size_t{y} * width + x) * 4];
            p[0] = uint8_t(t * 255 / 220);
            p[1] = uint8_t(255 - t);
            p[2] = uint8_t(40 + t / 2);
            // Rises by 7 per column and falls from 252 to 3 between columns 36 and 37. The BC3
            // blocks there have almost the full alpha range.
            p[3] = uint8_t((x * 7) % 256);
        }
    }
    const uint8_t constant[16] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80, 0x40, 0x40};
    for (const BlockSize& size : {BlockSize{4, 4}, BlockSize{8, 8}, BlockSize{10, 5}}) {
        for (bool constantBlocks : {false, true}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                         (constantBlocks ? " constant" : " ramp"));
            Decode job;
            job.width = width;
            job.height = height;
            job.blockWidth = size.width;
            job.blockHeight = size.height;
            if (constantBlocks) {
                // One copy of the constant block for each ASTC block of the image.
                for (size_t i = 0; i < job.layerBytes(); i += 16) {
                    job.blocks.insert(job.blocks.end(), constant, constant + 16);
                }
            } else {
                job.blocks =
                    nimbrel::test::astcCompress(ramp, width, height, size.width, size.height);
            }
            ASSERT_EQ(job.layerBytes(), job.blocks.size());
            const std::vector<uint8_t> bc3 = mHarness->runBc3(job, transcoder);
            ASSERT_FALSE(bc3.empty());
            // The reference is the CPU decode of the same ASTC data, not the ramp. The loss of the
            // ASTC encoder is thus left out of the comparison.
            std::vector<uint8_t> astc(size_t{width} * height * 4);
            ASSERT_EQ(0, AstcCpuDecompressor::get().decompress(width, height, size.width,
                                                               size.height, job.blocks.data(),
                                                               job.blocks.size(), astc.data()));
            size_t failures = 0;
            // 100 and 60 are multiples of 4, so the 25 x 15 BC3 blocks cover the picture without
            // partial ones.
            for (uint32_t by = 0; by < height / 4; ++by) {
                for (uint32_t bx = 0; bx < width / 4; ++bx) {
                    uint8_t texels[16][4];
                    decodeBc3(&bc3[(size_t{by} * (width / 4) + bx) * 16], texels);
                    // The range of each channel over the 16 reference texels, which sets the
                    // tolerance below. The limits start reversed so that the first texel sets
                    // both.
                    int low[4] = {255, 255, 255, 255}, high[4] = {0, 0, 0, 0};
                    for (int i = 0; i < 16; ++i) {
                        // Texel i of a BC3 block lies in row i / 4 and column i % 4. For block (2,
                        // 1), i = 6 is picture texel (10, 5).
                        const uint8_t* a =
                            &astc[((by * 4 + i / 4) * size_t{width} + bx * 4 + i % 4) * 4];
                        for (int c = 0; c < 4; ++c) {
                            low[c] = std::min<int>(low[c], a[c]);
                            high[c] = std::max<int>(high[c], a[c]);
                        }
                    }
                    for (int i = 0; i < 16; ++i) {
                        const uint8_t* a =
                            &astc[((by * 4 + i / 4) * size_t{width} + bx * 4 + i % 4) * 4];
                        // The widest colour channel sets the tolerance for all three, because one
                        // index selects red, green and blue together.
                        const int spread = std::max({high[0] - low[0], high[1] - low[1],
                                                     high[2] - low[2]});
                        for (int c = 0; c < 4; ++c) {
                            // A colour spread of 40 allows 40 / 4 + 5 = 15 and an alpha range of
                            // 50 allows 6. In a constant block the limits shrink to 5 for colours
                            // and 1 for alpha.
                            const int allowed =
                                c == 3 ? (high[3] - low[3]) / 10 + 1 : spread / 4 + 5;
                            if (std::abs(int(texels[i][c]) - int(a[c])) <= allowed) continue;
                            if (++failures <= 8) {
                                ADD_FAILURE() << "BC3 block (" << bx << ", " << by << ") texel "
                                              << i << " channel " << c << ": "
                                              << int(texels[i][c]) << " for " << int(a[c]);
                            }
                        }
                    }
                }
            }
            EXPECT_EQ(0u, failures);
        }
    }
    // The harness does not keep this pipeline, so its destructor would not destroy it.
    mHarness->destroyPipeline(transcoder);
}

// Two array layers of different pictures, a 1D array and a 3D image of three slices each decode
// every layer or slice from its own blocks.
TEST_F(AstcDecompressionShaders, LayersAndSlicesDecodeThroughTheirVariants) {
    // With 6x6 blocks the 1D layers are 17 blocks in one row, of which only the first texel row is
    // used. The 3D slices are 6 x 4 blocks each.
    struct Case {
        VkImageType type;
        uint32_t width, height, layers;
        const char* name;
    } cases[] = {{VK_IMAGE_TYPE_2D, 100, 60, 2, "2D array"},
                 {VK_IMAGE_TYPE_1D, 100, 1, 2, "1D array"},
                 {VK_IMAGE_TYPE_3D, 36, 20, 3, "3D"}};
    for (const Case& c : cases) {
        Decode job;
        job.type = c.type;
        job.width = c.width;
        job.height = c.height;
        job.layers = c.layers;
        job.blockWidth = 6;
        job.blockHeight = 6;
        for (uint32_t layer = 0; layer < c.layers; ++layer) {
            // Each layer or slice is compressed as a 2D image of its own. Neighbours get different
            // pictures, so a layer decoded from its neighbour's blocks would not match.
            const auto blocks = nimbrel::test::astcCompress(
                picture(layer % 2 ? Picture::Noise : Picture::AlphaRings, c.width, c.height, layer),
                c.width, c.height, 6, 6);
            ASSERT_FALSE(blocks.empty());
            // Appended in layer order, the layout that both the upload and the layer offsets in
            // expectMatchesCpu() rely on.
            job.blocks.insert(job.blocks.end(), blocks.begin(), blocks.end());
        }
        expectMatchesCpu(job, c.name);
    }
}

}  // namespace
}  // namespace zandle_vk
