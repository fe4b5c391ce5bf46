// Runs one decompression pipeline by hand on the test device, as the barrier decoding does: the
// compressed blocks in a single-level image of the mip image format, the output image in the
// output format (mutable, extended usage) seen through a storage view, one descriptor set and
// one dispatch per layer, then the output image copied back. Also used by the benchmarks.
#pragma once

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/emulated_textures/GpuDecompressionPipeline.h"
#include "tests/support/LavapipeDevice.h"

namespace nimbrel::test {

// Decodes block-compressed texels on the GPU and hands the result back as plain bytes. A job gives
// formats, sizes and layer count, and from it the runner builds two images, one host-visible
// staging buffer and one descriptor set per layer. Data goes from the caller's vector through the
// buffer into the block image, through the compute shader into the output image, and back through
// the same buffer. Check ok() first, then call upload, decode and readBack in that order: upload
// puts the images in the layout the other two rely on. Each step waits for the GPU before it
// returns.
struct DecodeJob {
    // Reaches the shader as a push constant only; no image is created with it.
    VkFormat compressedFormat = VK_FORMAT_UNDEFINED;
    VkFormat mipFormat = VK_FORMAT_UNDEFINED;     // one texel per block
    VkFormat outputFormat = VK_FORMAT_UNDEFINED;  // the output image's
    VkFormat viewFormat = VK_FORMAT_UNDEFINED;    // the storage view's
    // Must equal the texel size of mipFormat, since the upload copies one texel of that format for
    // each block.
    uint32_t blockBytes = 0;
    uint32_t texelBytes = 0;
    VkImageType imageType = VK_IMAGE_TYPE_2D;
    // In texels of the output image, not in blocks.
    VkExtent3D extent{1, 1, 1};
    uint32_t layers = 1;

    // Rounds width and height up so that a partly filled edge block still counts: 10 x 6 texels
    // give (13 / 4) x (9 / 4) = 3 x 2 blocks. Depth is left alone, as blocks are flat and each
    // slice has its own.
    VkExtent3D blockExtent() const {
        return {(extent.width + 3) / 4, (extent.height + 3) / 4, extent.depth};
    }
    // The size_t first factor makes the whole product size_t rather than 32-bit. For 10 x 6
    // texels, 2 layers and 8-byte blocks it is 3 * 2 * 1 * 2 * 8 = 96.
    size_t blockBytesTotal() const {
        const VkExtent3D b = blockExtent();
        return size_t{b.width} * b.height * b.depth * layers * blockBytes;
    }
    // Counts the real texels, without the padding of edge blocks: 10 x 6 with 2 layers and 4-byte
    // texels is 480.
    size_t texelBytesTotal() const {
        return size_t{extent.width} * extent.height * extent.depth * layers * texelBytes;
    }
};

// Owns every Vulkan object it creates, but borrows the device and the pipeline, which must both
// outlive it. Copying is deleted because two owners would destroy the same handles twice.
class GpuDecodeRun {
public:
    GpuDecodeRun(LavapipeDevice* d, zandle_vk::GpuDecompressionPipeline* pipeline, const DecodeJob& job)
        : d_(d), vk_(d->deviceTable), pipeline_(pipeline), job_(job) {
        // A null pipeline skips the setup, as setUp reads its descriptor set layout. Failure is
        // reported through ok() and not thrown, so the destructor still runs and releases whatever
        // was made.
        ok_ = pipeline_ && setUp();
    }
    // Also cleans up after a setUp that stopped halfway: handles not reached are still
    // VK_NULL_HANDLE, which the Vulkan destroy calls ignore. Destroying the two pools frees the
    // command buffer and descriptor sets with them. Memory goes last, after the images and buffer
    // bound to it, and freeing it ends the mapping.
    ~GpuDecodeRun() {
        const VkDevice dev = d_->device;
        vk_.vkDeviceWaitIdle(dev);
        vk_.vkDestroyFence(dev, fence_, nullptr);
        vk_.vkDestroyCommandPool(dev, commandPool_, nullptr);
        vk_.vkDestroyDescriptorPool(dev, descriptorPool_, nullptr);
        for (VkImageView v : views_) vk_.vkDestroyImageView(dev, v, nullptr);
        vk_.vkDestroyImage(dev, mipImage_, nullptr);
        vk_.vkDestroyImage(dev, outputImage_, nullptr);
        vk_.vkDestroyBuffer(dev, buffer_, nullptr);
        for (VkDeviceMemory m : memories_) vk_.vkFreeMemory(dev, m, nullptr);
    }
    GpuDecodeRun(const GpuDecodeRun&) = delete;
    GpuDecodeRun& operator=(const GpuDecodeRun&) = delete;

    bool ok() const { return ok_; }

    // Blocks in layer, slice, row order; leaves both images in the general layout.
    bool upload(const std::vector<uint8_t>& blocks) {
        // The size must match exactly; a shorter vector would be read past its end by the copy
        // below, a longer one could overrun the buffer.
        if (!ok_ || blocks.size() != job_.blockBytesTotal()) return false;
        // The memory is host-coherent, so no flush is needed before the submission.
        std::memcpy(mapped_, blocks.data(), blocks.size());
        const VkExtent3D b = job_.blockExtent();
        return submit([&](VkCommandBuffer cb) {
            // The undefined old layout discards what the image held, which is fine as the copy
            // rewrites every layer in full, and it lets upload be called again for new blocks.
            imageBarrier(cb, mipImage_, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
            // Buffer row length and image height stay zero, which means tightly packed; one region
            // then covers all layers, each following the last in the buffer.
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, job_.layers};
            region.imageExtent = b;
            vk_.vkCmdCopyBufferToImage(cb, buffer_, mipImage_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                       1, &region);
            // Makes the copied blocks visible to the shader and moves to the general layout that
            // the descriptors name.
            imageBarrier(cb, mipImage_, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            // The output image has no contents yet, but it must be in the general layout before
            // the first dispatch writes to it. A second upload discards the earlier decoded
            // texels.
            imageBarrier(cb, outputImage_, 0, VK_ACCESS_SHADER_WRITE_BIT,
                         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                         VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        });
    }

    // The dispatch counts of one layer: 8 x 8 blocks per workgroup, the depth as the third.
    VkExtent3D groups() const {
        // Rounds up again, now from blocks to workgroups: 100 x 36 texels are 25 x 9 blocks, hence
        // (32 / 8) x (16 / 8) = 4 x 2 groups.
        const VkExtent3D b = job_.blockExtent();
        return {(b.width + 7) / 8, (b.height + 7) / 8, job_.extent.depth};
    }

    // Decodes every layer `repeats` times in one submission and waits for it.
    bool decode(int repeats = 1) {
        if (!ok_) return false;
        return submit([&](VkCommandBuffer cb) {
            vk_.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_->pipeline());
            const uint32_t format = static_cast<uint32_t>(job_.compressedFormat);
            // Set once for the whole command buffer, since the format is the same for each layer
            // and repeat.
            vk_.vkCmdPushConstants(cb, pipeline_->pipelineLayout(), VK_SHADER_STAGE_COMPUTE_BIT,
                                   0, sizeof(format), &format);
            const VkExtent3D g = groups();
            for (int r = 0; r < repeats; ++r) {
                for (uint32_t layer = 0; layer < job_.layers; ++layer) {
                    // The set picks the layer, as its views each show a single one. With 2 layers
                    // and 3 repeats, 6 dispatches are recorded.
                    vk_.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE,
                                                pipeline_->pipelineLayout(), 0, 1, &sets_[layer],
                                                0, nullptr);
                    vk_.vkCmdDispatch(cb, g.width, g.height, g.depth);
                }
            }
        });
    }

    // The output texels in layer, slice, row order, tightly packed.
    bool readBack(std::vector<uint8_t>* out) {
        if (!ok_) return false;
        const bool done = submit([&](VkCommandBuffer cb) {
            // The layout stays general on both sides; the barrier is there to make the copy wait
            // for the shader's writes.
            imageBarrier(cb, outputImage_, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                         VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, job_.layers};
            region.imageExtent = job_.extent;
            // Overwrites the start of the buffer that held the uploaded blocks. The block image
            // keeps its own copy, so decode can still run again afterwards.
            vk_.vkCmdCopyImageToBuffer(cb, outputImage_, VK_IMAGE_LAYOUT_GENERAL, buffer_, 1,
                                       &region);
        });
        if (!done) return false;
        // Takes only the texel bytes, as the buffer can be larger when the blocks need more room.
        // On failure the caller's vector is left untouched.
        out->assign(mapped_, mapped_ + job_.texelBytesTotal());
        return true;
    }

private:
    // Records through the callback, submits and blocks until the fence signals. Because of that
    // wait, one command buffer, one fence and one staging buffer serve all the steps.
    template <class Record>
    bool submit(Record record) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        if (vk_.vkResetCommandBuffer(commandBuffer_, 0) != VK_SUCCESS ||
            vk_.vkBeginCommandBuffer(commandBuffer_, &begin) != VK_SUCCESS) {
            return false;
        }
        record(commandBuffer_);
        if (vk_.vkEndCommandBuffer(commandBuffer_) != VK_SUCCESS) return false;
        VkSubmitInfo submitInfo{};
        submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submitInfo.commandBufferCount = 1;
        submitInfo.pCommandBuffers = &commandBuffer_;
        if (vk_.vkQueueSubmit(d_->queue, 1, &submitInfo, fence_) != VK_SUCCESS) return false;
        // The limit is in nanoseconds, so this waits up to 60 seconds; a timeout is returned as
        // failure.
        const bool waited =
            vk_.vkWaitForFences(d_->device, 1, &fence_, VK_TRUE, 60'000'000'000ull) == VK_SUCCESS;
        vk_.vkResetFences(d_->device, 1, &fence_);
        return waited;
    }

    void imageBarrier(VkCommandBuffer cb, VkImage image, VkAccessFlags srcAccess,
                      VkAccessFlags dstAccess, VkImageLayout oldLayout, VkImageLayout newLayout,
                      VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage) {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = srcAccess;
        barrier.dstAccessMask = dstAccess;
        barrier.oldLayout = oldLayout;
        barrier.newLayout = newLayout;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        // Covers the single mip level and all layers, so one barrier serves the whole image.
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, job_.layers};
        vk_.vkCmdPipelineBarrier(cb, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    }

    // Allocates memory but leaves the binding to the caller. The allocation is recorded in
    // memories_ at once, so it is still freed if that later bind fails.
    bool bindNewMemory(VkMemoryRequirements req, VkMemoryPropertyFlags flags,
                       VkDeviceMemory* memory) {
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = d_->memoryType(req.memoryTypeBits, flags);
        if (vk_.vkAllocateMemory(d_->device, &alloc, nullptr, memory) != VK_SUCCESS) return false;
        memories_.push_back(*memory);
        return true;
    }

    // Both images share the job's image type and layer count, so the job must fit Vulkan's rules
    // for the type: one layer for 3D, depth 1 for 2D, height and depth 1 for 1D. The handle is
    // written straight into the member, so the destructor finds it even when a later step here
    // fails.
    bool createImage(VkFormat format, VkExtent3D extent, VkImageCreateFlags flags,
                     VkImageUsageFlags usage, VkImage* image) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.flags = flags;
        info.imageType = job_.imageType;
        info.format = format;
        info.extent = extent;
        info.mipLevels = 1;
        info.arrayLayers = job_.layers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (vk_.vkCreateImage(d_->device, &info, nullptr, image) != VK_SUCCESS) return false;
        VkMemoryRequirements req{};
        vk_.vkGetImageMemoryRequirements(d_->device, *image, &req);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        return bindNewMemory(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &memory) &&
               vk_.vkBindImageMemory(d_->device, *image, memory, 0) == VK_SUCCESS;
    }

    VkImageView createView(VkImage image, VkFormat format, uint32_t layer) {
        VkImageViewCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        info.image = image;
        // 1D and 2D views are of the array kind although they hold one layer, and the shader's
        // image types have to agree. A 3D view shows all slices, and its layer can only be 0.
        info.viewType = job_.imageType == VK_IMAGE_TYPE_1D   ? VK_IMAGE_VIEW_TYPE_1D_ARRAY
                        : job_.imageType == VK_IMAGE_TYPE_3D ? VK_IMAGE_VIEW_TYPE_3D
                                                             : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        info.format = format;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, layer, 1};
        VkImageView view = VK_NULL_HANDLE;
        if (vk_.vkCreateImageView(d_->device, &info, nullptr, &view) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        views_.push_back(view);
        return view;
    }

    bool setUp() {
        const VkDevice dev = d_->device;
        // The mutable flag allows a view in a format other than the image's own; extended usage
        // allows storage usage that outputFormat itself may not support, provided viewFormat does.
        if (!createImage(job_.mipFormat, job_.blockExtent(), 0,
                         VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                         &mipImage_) ||
            !createImage(job_.outputFormat, job_.extent,
                         VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT,
                         VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                             VK_IMAGE_USAGE_SAMPLED_BIT,
                         &outputImage_)) {
            return false;
        }

        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // One buffer carries both directions, so it takes the larger need: with 96 block bytes and
        // 480 texel bytes it is 480.
        bufferInfo.size = std::max(job_.blockBytesTotal(), job_.texelBytesTotal());
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (vk_.vkCreateBuffer(dev, &bufferInfo, nullptr, &buffer_) != VK_SUCCESS) return false;
        VkMemoryRequirements req{};
        vk_.vkGetBufferMemoryRequirements(dev, buffer_, &req);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        if (!bindNewMemory(req,
                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                           &memory) ||
            vk_.vkBindBufferMemory(dev, buffer_, memory, 0) != VK_SUCCESS ||
            vk_.vkMapMemory(dev, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
            return false;
        }
        mapped_ = static_cast<uint8_t*>(mapped);

        // Each set holds two storage images, so 3 layers need 6 descriptors in 3 sets.
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2 * job_.layers};
        VkDescriptorPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        poolInfo.maxSets = job_.layers;
        poolInfo.poolSizeCount = 1;
        poolInfo.pPoolSizes = &size;
        if (vk_.vkCreateDescriptorPool(dev, &poolInfo, nullptr, &descriptorPool_) != VK_SUCCESS) {
            return false;
        }
        // The allocation reads one layout per set, hence the same layout repeated for each layer.
        std::vector<VkDescriptorSetLayout> layouts(job_.layers, pipeline_->descriptorSetLayout());
        sets_.resize(job_.layers);
        VkDescriptorSetAllocateInfo setInfo{};
        setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        setInfo.descriptorPool = descriptorPool_;
        setInfo.descriptorSetCount = job_.layers;
        setInfo.pSetLayouts = layouts.data();
        if (vk_.vkAllocateDescriptorSets(dev, &setInfo, sets_.data()) != VK_SUCCESS) return false;
        for (uint32_t layer = 0; layer < job_.layers; ++layer) {
            // Array order is binding order: the blocks at 0, the output at 1. The general layout
            // named here is a promise that upload keeps.
            VkDescriptorImageInfo images[2] = {
                {VK_NULL_HANDLE, createView(mipImage_, job_.mipFormat, layer),
                 VK_IMAGE_LAYOUT_GENERAL},
                {VK_NULL_HANDLE, createView(outputImage_, job_.viewFormat, layer),
                 VK_IMAGE_LAYOUT_GENERAL}};
            if (!images[0].imageView || !images[1].imageView) return false;
            VkWriteDescriptorSet writes[2]{};
            for (uint32_t i = 0; i < 2; ++i) {
                writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                writes[i].dstSet = sets_[layer];
                writes[i].dstBinding = i;
                writes[i].descriptorCount = 1;
                writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                writes[i].pImageInfo = &images[i];
            }
            vk_.vkUpdateDescriptorSets(dev, 2, writes, 0, nullptr);
        }

        VkCommandPoolCreateInfo commandPoolInfo{};
        commandPoolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Lets submit reset its command buffer on its own, without resetting the pool.
        commandPoolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        if (vk_.vkCreateCommandPool(dev, &commandPoolInfo, nullptr, &commandPool_) != VK_SUCCESS) {
            return false;
        }
        VkCommandBufferAllocateInfo cbInfo{};
        cbInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cbInfo.commandPool = commandPool_;
        cbInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cbInfo.commandBufferCount = 1;
        // No flags, so the fence starts unsignalled, as vkQueueSubmit requires.
        VkFenceCreateInfo fenceInfo{};
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        return vk_.vkAllocateCommandBuffers(dev, &cbInfo, &commandBuffer_) == VK_SUCCESS &&
               vk_.vkCreateFence(dev, &fenceInfo, nullptr, &fence_) == VK_SUCCESS;
    }

    LavapipeDevice* d_;
    zandle_vk::VulkanDispatch& vk_;
    zandle_vk::GpuDecompressionPipeline* pipeline_;
    DecodeJob job_;
    bool ok_ = false;
    VkImage mipImage_ = VK_NULL_HANDLE;
    VkImage outputImage_ = VK_NULL_HANDLE;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    // Start of the staging buffer's memory, mapped from setUp until the memory is freed.
    uint8_t* mapped_ = nullptr;
    std::vector<VkDeviceMemory> memories_;
    std::vector<VkImageView> views_;
    VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
    // Indexed by layer; freed with descriptorPool_, not one by one.
    std::vector<VkDescriptorSet> sets_;
    VkCommandPool commandPool_ = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
};

}  // namespace nimbrel::test
