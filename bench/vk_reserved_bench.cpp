// The reserved readers on about 1 MiB of a recording-heavy mix of guest structures (render-pass
// begins with clears, barriers, copy regions, viewports, descriptor writes, submits), alone and
// followed by the transforms to host terms the decoder runs on what they read, measured side by
// side in each run against a memcpy of the same bytes and against recording the same commands
// directly on lavapipe (as sums over the iterations and as medians of each iteration's ratio);
// the time to read a 5-stage pipeline, 256 descriptor writes and a submit of 64 command buffers;
// and a deep copy of a device create info (20 extension names, 10 feature structures) beside a
// memcpy of as many bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopy.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanTransforms.h"
#include "tests/support/LavapipeDevice.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGraphicsPipelineStates.h"

namespace {

using namespace zandle_vk;
using Clock = std::chrono::steady_clock;
// Passed as the root type to the writers, the readers, the transforms' inputs and the deep copy
// alike. It is the enum's upper bound and not the type of a real structure.
constexpr VkStructureType kRoot = VK_STRUCTURE_TYPE_MAX_ENUM;
// 1,048,576 bytes. The mix is built from whole units, so the packet ends at the first unit that
// reaches this size and can be somewhat longer.
constexpr size_t kMixBytes = size_t{1} << 20;

double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Takes its own copy because nth_element reorders the values. With an even count it returns the
// upper of the two middle values: for 1, 2, 3 and 4 the index is 2 and the result is 3. An empty
// input gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Boxes the host handles a writer meets, command buffers included, as a guest's values.
class BoxingMapping : public BoxedHandleCreateMapping {
public:
    BoxingMapping() : BoxedHandleCreateMapping(VkDecoderGlobalState::get()) {}
    // Command buffers get their own override because boxing one takes two more arguments than the
    // handle, passed here as null and false. The value written to the stream is the boxed handle
    // as 64 bits.
    void mapHandlesToU64_VkCommandBuffer(const VkCommandBuffer* handles, uint64_t* out,
                                         uint64_t count) override {
        for (uint64_t i = 0; i < count; ++i) {
            out[i] = handleToU64(
                VkDecoderGlobalState::get()->new_boxed_VkCommandBuffer(handles[i], nullptr, false));
        }
    }
};

// Appends what a writer writes, with boxed handles, to `packet`.
void append(std::vector<uint8_t>* packet, BoxingMapping* boxing,
            const std::function<void(VulkanStream*)>& write) {
    nimbrel::testing::MemoryIOStream connection;
    VulkanStream stream(&connection);
    // Set before write runs, since the handles are mapped while the structures are being written.
    stream.setHandleMapping(boxing);
    write(&stream);
    // The bytes are taken from the connection below, so whatever the stream still holds has to be
    // committed first.
    stream.commitWrite();
    packet->insert(packet->end(), connection.written.begin(), connection.written.end());
}

// The objects the mix names, made once on lavapipe.
struct Scene {
    nimbrel::test::LavapipeDevice* d = nullptr;
    // Points into the device's own table, so it is valid only as long as d is.
    VulkanDispatch* vk = nullptr;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    // The one command buffer of the direct recording; each iteration records it anew and then
    // resets it.
    VkCommandBuffer cb = VK_NULL_HANDLE;

    // Creates the objects in the order in which they depend on each other and stops at the first
    // failure, leaving the later handles null. A caller must not build a Unit from a scene whose
    // make returned false.
    bool make() {
        d = nimbrel::test::LavapipeDevice::get();
        if (!d) return false;
        vk = &d->deviceTable;
        VkDevice dev = d->device;
        // The pass clears the attachment, so its old contents do not matter and UNDEFINED is a
        // valid initial layout whatever layout the image was in before.
        VkAttachmentDescription colour{0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                       VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
                                       VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                       VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &ref;
        VkRenderPassCreateInfo rp{};
        rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        rp.attachmentCount = 1;
        rp.pAttachments = &colour;
        rp.subpassCount = 1;
        rp.pSubpasses = &subpass;
        if (vk->vkCreateRenderPass(dev, &rp, nullptr, &pass) != VK_SUCCESS) return false;
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {64, 64, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        // One usage for each role the image plays in a unit: attachment of the framebuffer, target
        // of the buffer copy, and sampled image in the first descriptor write.
        ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                   VK_IMAGE_USAGE_SAMPLED_BIT;
        if (vk->vkCreateImage(dev, &ii, nullptr, &image) != VK_SUCCESS) return false;
        VkMemoryRequirements req{};
        vk->vkGetImageMemoryRequirements(dev, image, &req);
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The driver decides size and memory type; the size can exceed the 64 * 64 * 4 bytes of
        // the texels because of alignment or tiling.
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = d->memoryType(req.memoryTypeBits, 0);
        VkDeviceMemory imageMemory = VK_NULL_HANDLE;
        if (vk->vkAllocateMemory(dev, &alloc, nullptr, &imageMemory) != VK_SUCCESS) return false;
        // Memory has to be bound before the view is created, as Vulkan does not allow a view of an
        // unbound image.
        vk->vkBindImageMemory(dev, image, imageMemory, 0);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vk->vkCreateImageView(dev, &vi, nullptr, &view) != VK_SUCCESS) return false;
        VkFramebufferCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fi.renderPass = pass;
        fi.attachmentCount = 1;
        fi.pAttachments = &view;
        fi.width = fi.height = 64;
        fi.layers = 1;
        if (vk->vkCreateFramebuffer(dev, &fi, nullptr, &framebuffer) != VK_SUCCESS) return false;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // 16,384 bytes, exactly what the four copy regions of a unit read: 4 strips of 64 * 16
        // texels at 4 bytes each.
        bi.size = 64 * 64 * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        if (vk->vkCreateBuffer(dev, &bi, nullptr, &buffer) != VK_SUCCESS) return false;
        // req and alloc are used again for the buffer; only the size and the memory type index
        // differ from the image's allocation.
        vk->vkGetBufferMemoryRequirements(dev, buffer, &req);
        alloc.allocationSize = req.size;
        alloc.memoryTypeIndex = d->memoryType(req.memoryTypeBits, 0);
        VkDeviceMemory bufferMemory = VK_NULL_HANDLE;
        if (vk->vkAllocateMemory(dev, &alloc, nullptr, &bufferMemory) != VK_SUCCESS) return false;
        vk->vkBindBufferMemory(dev, buffer, bufferMemory, 0);
        VkSamplerCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        if (vk->vkCreateSampler(dev, &si, nullptr, &sampler) != VK_SUCCESS) return false;
        // These bindings have to agree with the writes in Unit: binding 0 is an image with its
        // sampler, binding 1 a uniform buffer, one descriptor each.
        VkDescriptorSetLayoutBinding bindings[2] = {
            {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
            {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr}};
        VkDescriptorSetLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 2;
        li.pBindings = bindings;
        if (vk->vkCreateDescriptorSetLayout(dev, &li, nullptr, &setLayout) != VK_SUCCESS) return false;
        VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                         {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
        VkDescriptorPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        // The pool has room for the single set allocated below, with one descriptor for each of
        // its two bindings.
        pi.maxSets = 1;
        pi.poolSizeCount = 2;
        pi.pPoolSizes = sizes;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        if (vk->vkCreateDescriptorPool(dev, &pi, nullptr, &pool) != VK_SUCCESS) return false;
        VkDescriptorSetAllocateInfo sa{};
        sa.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        sa.descriptorPool = pool;
        sa.descriptorSetCount = 1;
        sa.pSetLayouts = &setLayout;
        if (vk->vkAllocateDescriptorSets(dev, &sa, &set) != VK_SUCCESS) return false;
        VkCommandPoolCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Without this flag the benchmark could not reset the command buffer on its own after each
        // iteration, nor begin it again while it holds a recording.
        ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        if (vk->vkCreateCommandPool(dev, &ci, nullptr, &commandPool) != VK_SUCCESS) return false;
        VkCommandBufferAllocateInfo ca{};
        ca.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ca.commandPool = commandPool;
        ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ca.commandBufferCount = 1;
        return vk->vkAllocateCommandBuffers(dev, &ca, &cb) == VK_SUCCESS;
    }
};

// One unit of the mix, as the host structures of its commands.
struct Unit {
    // begin and the writes point at other members of the same object (clear, imageInfo,
    // bufferInfo). A copied Unit would still point into the one it was copied from, so the
    // benchmark builds one and uses it in place.
    VkClearValue clear{};
    VkRenderPassBeginInfo begin{};
    VkImageMemoryBarrier imageBarrier{};
    VkBufferMemoryBarrier bufferBarrier{};
    VkBufferImageCopy regions[4]{};
    VkViewport viewport{0, 0, 64, 64, 0, 1};
    VkDescriptorImageInfo imageInfo{};
    VkDescriptorBufferInfo bufferInfo{};
    VkWriteDescriptorSet writes[2]{};
    // Carries no semaphores and no command buffers, so only the fixed part of the structure is
    // written and read.
    VkSubmitInfo submit{};

    explicit Unit(const Scene& s) {
        clear.color.float32[0] = 0.25f;
        begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        begin.renderPass = s.pass;
        begin.framebuffer = s.framebuffer;
        begin.renderArea = {{0, 0}, {64, 64}};
        begin.clearValueCount = 1;
        begin.pClearValues = &clear;
        // Moves the image to the layout the copy needs. The old layout is UNDEFINED, which
        // discards the contents, so there is no earlier access to name and the source mask is 0.
        imageBarrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER, nullptr, 0,
                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_QUEUE_FAMILY_IGNORED,
                        VK_QUEUE_FAMILY_IGNORED, s.image, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        // Makes host writes to the whole buffer visible to the transfer that reads it.
        bufferBarrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER, nullptr,
                         VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                         VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, s.buffer, 0,
                         VK_WHOLE_SIZE};
        // Cuts the image into four strips of 16 rows. For i = 3 the strip starts at byte 12,288
        // and row 48, and ends at byte 16,384 and row 64, the end of both buffer and image. Row
        // length and image height stay 0, which means tightly packed texels.
        for (uint32_t i = 0; i < 4; ++i) {
            regions[i].bufferOffset = i * 4096;
            regions[i].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            regions[i].imageOffset = {0, static_cast<int32_t>(i * 16), 0};
            regions[i].imageExtent = {64, 16, 1};
        }
        imageInfo = {s.sampler, s.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        bufferInfo = {s.buffer, 0, 256};
        // Only the info pointer that fits the descriptor type is set; the other two stay null. The
        // second write does the same for the uniform buffer at binding 1.
        writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, s.set, 0, 0, 1,
                     VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &imageInfo, nullptr, nullptr};
        writes[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, s.set, 1, 0, 1,
                     VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bufferInfo, nullptr};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    }

    // The unit's structures as a guest sends them.
    void write(std::vector<uint8_t>* packet, BoxingMapping* boxing) const {
        // The structures go out one after another with nothing between them to tell them apart.
        // The order here is therefore the format, and read must follow it exactly; a change to one
        // has to be made in the other.
        append(packet, boxing, [&](VulkanStream* st) {
            marshal_VkRenderPassBeginInfo(st, kRoot, &begin);
            marshal_VkImageMemoryBarrier(st, kRoot, &imageBarrier);
            marshal_VkBufferMemoryBarrier(st, kRoot, &bufferBarrier);
            for (const auto& r : regions) marshal_VkBufferImageCopy(st, kRoot, &r);
            marshal_VkViewport(st, kRoot, &viewport);
            for (const auto& w : writes) marshal_VkWriteDescriptorSet(st, kRoot, &w);
            marshal_VkSubmitInfo(st, kRoot, &submit);
        });
    }

    // Reads one unit's structures at *p, as the decoder does for their commands, and with
    // `toHost` converts each to host terms as the decoder does before calling the driver.
    template <bool toHost>
    static void read(VulkanStream* in, uint8_t** p) {
        // Each reader moves *p past the bytes it took, so after a unit *p stands at the start of
        // the next. toHost is a template argument, so the read-only pass contains no transform
        // calls and no test for them at run time.
        VkDecoderGlobalState* state = VkDecoderGlobalState::get();
        VkRenderPassBeginInfo b;
        reservedunmarshal_VkRenderPassBeginInfo(in, kRoot, &b, p);
        if (toHost) transform_tohost_VkRenderPassBeginInfo(state, &b);
        VkImageMemoryBarrier ib;
        reservedunmarshal_VkImageMemoryBarrier(in, kRoot, &ib, p);
        if (toHost) transform_tohost_VkImageMemoryBarrier(state, &ib);
        VkBufferMemoryBarrier bb;
        reservedunmarshal_VkBufferMemoryBarrier(in, kRoot, &bb, p);
        if (toHost) transform_tohost_VkBufferMemoryBarrier(state, &bb);
        VkBufferImageCopy r[4];
        // Structures are converted one by one right after they are read, not in a second sweep,
        // which keeps each transform next to the read it belongs to.
        for (auto& x : r) {
            reservedunmarshal_VkBufferImageCopy(in, kRoot, &x, p);
            if (toHost) transform_tohost_VkBufferImageCopy(state, &x);
        }
        VkViewport v;
        reservedunmarshal_VkViewport(in, kRoot, &v, p);
        if (toHost) transform_tohost_VkViewport(state, &v);
        VkWriteDescriptorSet w[2];
        for (auto& x : w) {
            reservedunmarshal_VkWriteDescriptorSet(in, kRoot, &x, p);
            if (toHost) transform_tohost_VkWriteDescriptorSet(state, &x);
        }
        VkSubmitInfo s;
        reservedunmarshal_VkSubmitInfo(in, kRoot, &s, p);
        if (toHost) transform_tohost_VkSubmitInfo(state, &s);
        // Makes results count as used, so that the compiler cannot drop the reads that fill them.
        benchmark::DoNotOptimize(&b);
        benchmark::DoNotOptimize(&w);
    }

    // The same commands recorded directly.
    void record(const Scene& s) const {
        // The render pass ends at once because the barrier and the copy below must be recorded
        // outside a pass.
        s.vk->vkCmdBeginRenderPass(s.cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
        s.vk->vkCmdEndRenderPass(s.cb);
        // Both barriers of the unit go into a single call, whose stages match their access masks:
        // host writes before transfer reads and writes.
        s.vk->vkCmdPipelineBarrier(s.cb, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                   0, 0, nullptr, 1, &bufferBarrier, 1, &imageBarrier);
        s.vk->vkCmdCopyBufferToImage(s.cb, s.buffer, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     4, regions);
        s.vk->vkCmdSetViewport(s.cb, 0, 1, &viewport);
        // This acts on the set right away and records nothing in the command buffer, but its cost
        // belongs to the unit because the mix carries the two writes.
        s.vk->vkUpdateDescriptorSets(s.d->device, 2, writes, 0, nullptr);
    }
};

// Builds one packet of whole units, then in each iteration times four things over it: reading,
// reading with transforms, a memcpy, and recording the same units on the driver. Taking all four
// in the same iteration lets the ratios compare work done under nearly the same machine load.
void BM_RecordingMixAgainstMemcpyAndLavapipe(benchmark::State& state) {
    Scene scene;
    if (!scene.make()) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    // Done before any handle is boxed, because the packet refers to the boxed handles and the
    // transforms have to find them in every later pass.
    VkDecoderGlobalState::get()->impl()->clear();
    BoxingMapping boxing;
    const Unit unit(scene);
    std::vector<uint8_t> packet;
    size_t units = 0;
    while (packet.size() < kMixBytes) {
        unit.write(&packet, &boxing);
        ++units;
    }
    // Allocated and zero-filled here, so the timed memcpy does not pay for first touching its
    // target.
    std::vector<uint8_t> target(packet.size());
    VulkanMemReadingStream in(packet.data(), packet.size());

    // One pass over the mix, read alone or with the transforms to host terms.
    auto pass = [&](auto read) {
        const auto start = Clock::now();
        uint8_t* p = packet.data();
        for (size_t i = 0; i < units; ++i) read(&in, &p);
        const double ns = nsSince(start);
        // A pass counts only if the stream did not fail and the pointer ended exactly at the
        // packet's end. A reader that took too few or too many bytes thus shows up as -1, a value
        // no elapsed time can have.
        const bool whole = !in.failed() && p == packet.data() + packet.size();
        // Outside the measured time. It gives back what the reads took from the stream's pool, so
        // memory does not grow from pass to pass.
        in.clearPool();
        return whole ? ns : -1.0;
    };
    double readNs = 0, toHostNs = 0, copyNs = 0, recordNs = 0;
    // The same ratios per iteration: on a machine that other work loads in bursts, a burst
    // that meets one pass and not its neighbour moves the sums' ratios; their medians hold.
    std::vector<double> readShares, toHostAdds, toHostShares;
    bool toHostFirst = false;
    for (auto _ : state) {
        // The two passes take turns at going first, so that neither always meets the other's
        // cache.
        double read = 0, toHost = 0;
        // Exactly one of the two toHost calls runs in an iteration, either before or after the
        // plain read.
        if (toHostFirst) toHost = pass(Unit::read<true>);
        read = pass(Unit::read<false>);
        if (!toHostFirst) toHost = pass(Unit::read<true>);
        toHostFirst = !toHostFirst;
        if (read < 0 || toHost < 0) {
            state.SkipWithError("the mix did not read whole");
            return;
        }
        readNs += read;
        toHostNs += toHost;
        // The share the transforms add on top of reading: with read = 100 and toHost = 150 it is
        // 0.5.
        toHostAdds.push_back((toHost - read) / read);

        auto start = Clock::now();
        std::memcpy(target.data(), packet.data(), packet.size());
        // Together with the clobber this makes the copied bytes count as used; otherwise the
        // compiler could remove the memcpy, since nothing reads target.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        copyNs += nsSince(start);

        // The recording time covers begin, all units with their submits, and end.
        start = Clock::now();
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        scene.vk->vkBeginCommandBuffer(scene.cb, &bi);
        for (size_t i = 0; i < units; ++i) {
            unit.record(scene);
            // A submit per unit, as the mix carries one.
            scene.vk->vkQueueSubmit(scene.d->queue, 0, nullptr, VK_NULL_HANDLE);
        }
        // Recording commands return no result of their own; an error met while recording is
        // reported here. It is checked only after the timing and the reset.
        const VkResult recorded = scene.vk->vkEndCommandBuffer(scene.cb);
        const double record = nsSince(start);
        recordNs += record;
        readShares.push_back(read / record);
        toHostShares.push_back(toHost / record);
        // Not timed. It leaves the command buffer ready for the next iteration's begin.
        scene.vk->vkResetCommandBuffer(scene.cb, 0);
        if (recorded != VK_SUCCESS) {
            state.SkipWithError("the direct recording failed");
            return;
        }
    }
    // Lets the queue finish the submits before the benchmark returns.
    scene.vk->vkQueueWaitIdle(scene.d->queue);
    const double n = static_cast<double>(state.iterations());
    state.counters["mix_bytes"] = static_cast<double>(packet.size());
    state.counters["units"] = static_cast<double>(units);
    state.counters["read_ns"] = readNs / n;
    state.counters["memcpy_ns"] = copyNs / n;
    state.counters["record_ns"] = recordNs / n;
    // Ratios of sums weigh long iterations more heavily. The medians further down weigh each
    // iteration the same: of the ratios 0.5, 0.5 and 3 the median is 0.5, whatever the slow one's
    // length.
    state.counters["read_over_memcpy"] = readNs / copyNs;
    state.counters["read_share_of_record"] = readNs / recordNs;
    state.counters["read_to_host_ns"] = toHostNs / n;
    state.counters["to_host_over_read"] = (toHostNs - readNs) / readNs;
    state.counters["read_to_host_share_of_record"] = toHostNs / recordNs;
    state.counters["read_share_of_record_median"] = median(readShares);
    state.counters["to_host_over_read_median"] = median(toHostAdds);
    state.counters["read_to_host_share_of_record_median"] = median(toHostShares);
}
BENCHMARK(BM_RecordingMixAgainstMemcpyAndLavapipe)->Unit(benchmark::kMillisecond);

// A packet of `count` copies of what `write` writes, and the time to read them all.
void timeReads(benchmark::State& state, const std::vector<uint8_t>& packet,
               const std::function<void(VulkanStream*, uint8_t**)>& read, const char* counter) {
    // A copy of its own, because the readers take a pointer to writable bytes and the packet comes
    // in as const.
    std::vector<uint8_t> bytes = packet;
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    double ns = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        uint8_t* p = bytes.data();
        read(&in, &p);
        ns += nsSince(start);
        // The same test as in the mix: no failure, and every byte consumed. Otherwise the time
        // would belong to a partial read.
        if (in.failed() || p != bytes.data() + bytes.size()) {
            state.SkipWithError("the packet did not read whole");
            return;
        }
        // Structures read in this iteration point into the pool, so it is cleared only after the
        // clock has stopped and they are no longer needed.
        in.clearPool();
    }
    state.counters[counter] = ns / static_cast<double>(state.iterations());
}

// Times the reading of a pipeline create info with many nested parts: five stages with their entry
// names, and the fixed-function states with tessellation, depth and dynamic state added. The info
// is marshaled once, before the loop.
void BM_FiveStagePipeline(benchmark::State& state) {
    VkDecoderGlobalState::get()->impl()->clear();
    BoxingMapping boxing;
    const VkShaderStageFlagBits kinds[5] = {
        VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
        VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
        VK_SHADER_STAGE_FRAGMENT_BIT};
    VkPipelineShaderStageCreateInfo stages[5]{};
    for (int i = 0; i < 5; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = kinds[i];
        // Made-up handles, here 0x100 to 0x104. They are boxed and read back but never reach a
        // driver, so no real objects have to exist behind them.
        stages[i].module = handleFromU64<VkShaderModule>(0x100 + i);
        stages[i].pName = "main";
    }
    nimbrel::test::VkGraphicsPipelineStates states(64);
    // Tessellation stages require patches as the topology; three control points per patch are set
    // below.
    states.assembly.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    VkPipelineTessellationStateCreateInfo tessellation{};
    tessellation.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
    tessellation.patchControlPoints = 3;
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamics;
    // A reference, so the changes land in states itself, where the other states are already
    // linked. The locals it is pointed at only need to live until append has written the packet.
    VkGraphicsPipelineCreateInfo& info = states.info;
    info.stageCount = 5;
    info.pStages = stages;
    info.pTessellationState = &tessellation;
    info.pDepthStencilState = &depth;
    info.pDynamicState = &dynamic;
    info.layout = handleFromU64<VkPipelineLayout>(0x200);
    info.renderPass = handleFromU64<VkRenderPass>(0x300);
    std::vector<uint8_t> packet;
    append(&packet, &boxing,
           [&](VulkanStream* s) { marshal_VkGraphicsPipelineCreateInfo(s, kRoot, &info); });
    timeReads(state, packet,
              [](VulkanStream* in, uint8_t** p) {
                  VkGraphicsPipelineCreateInfo out;
                  reservedunmarshal_VkGraphicsPipelineCreateInfo(in, kRoot, &out, p);
                  benchmark::DoNotOptimize(&out);
              },
              "ns_per_pipeline");
}
BENCHMARK(BM_FiveStagePipeline);

// Times the reading of 256 writes, half of them images and half buffers, spread over 16 sets of 16
// bindings.
void BM_256DescriptorWrites(benchmark::State& state) {
    VkDecoderGlobalState::get()->impl()->clear();
    BoxingMapping boxing;
    // Sized in full beforehand, because the writes keep pointers to the elements and a vector that
    // grew would move them.
    std::vector<VkDescriptorImageInfo> images(128);
    std::vector<VkDescriptorBufferInfo> buffers(128);
    std::vector<VkWriteDescriptorSet> writes(256);
    for (uint32_t i = 0; i < 256; ++i) {
        auto& w = writes[i];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        // Write 37, for example, goes to set 0x402 at binding 5. It is odd, so it takes image slot
        // 18 with view 0x625; write 36 takes buffer slot 18.
        w.dstSet = handleFromU64<VkDescriptorSet>(0x400 + i / 16);
        w.dstBinding = i % 16;
        w.descriptorCount = 1;
        if (i % 2) {
            images[i / 2] = {handleFromU64<VkSampler>(0x500), handleFromU64<VkImageView>(0x600 + i),
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w.pImageInfo = &images[i / 2];
        } else {
            buffers[i / 2] = {handleFromU64<VkBuffer>(0x700 + i), 0, 256};
            w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            w.pBufferInfo = &buffers[i / 2];
        }
    }
    std::vector<uint8_t> packet;
    append(&packet, &boxing, [&](VulkanStream* s) {
        for (const auto& w : writes) marshal_VkWriteDescriptorSet(s, kRoot, &w);
    });
    timeReads(state, packet,
              [](VulkanStream* in, uint8_t** p) {
                  // The array comes from the stream's pool, so its allocation is part of the
                  // measured time and the clearPool in timeReads releases it after each iteration.
                  auto* out = static_cast<VkWriteDescriptorSet*>(in->pool()->alloc(
                      256 * sizeof(VkWriteDescriptorSet)));
                  for (int i = 0; i < 256; ++i) reservedunmarshal_VkWriteDescriptorSet(in, kRoot, out + i, p);
                  benchmark::DoNotOptimize(out);
              },
              "ns_per_256_writes");
}
BENCHMARK(BM_256DescriptorWrites);

// Times the reading of one submit whose cost lies mostly in its handles: 64 command buffers and
// one wait semaphore, each of which has to be turned back from its boxed value.
void BM_SubmitOf64CommandBuffers(benchmark::State& state) {
    VkDecoderGlobalState::get()->impl()->clear();
    BoxingMapping boxing;
    std::vector<VkCommandBuffer> cbs(64);
    // Values 0x800 to 0x83f, all different and clear of the semaphore's 0x900.
    for (size_t i = 0; i < cbs.size(); ++i) cbs[i] = handleFromU64<VkCommandBuffer>(0x800 + i);
    VkSemaphore wait = handleFromU64<VkSemaphore>(0x900);
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &wait;
    // Vulkan takes one stage mask per wait semaphore, so this array has the same length as
    // pWaitSemaphores.
    submit.pWaitDstStageMask = &stage;
    submit.commandBufferCount = 64;
    submit.pCommandBuffers = cbs.data();
    std::vector<uint8_t> packet;
    // The command buffers pass through BoxingMapping's override here, the one place where the
    // handles differ from those of the other packets.
    append(&packet, &boxing, [&](VulkanStream* s) { marshal_VkSubmitInfo(s, kRoot, &submit); });
    timeReads(state, packet,
              [](VulkanStream* in, uint8_t** p) {
                  VkSubmitInfo out;
                  reservedunmarshal_VkSubmitInfo(in, kRoot, &out, p);
                  benchmark::DoNotOptimize(&out);
              },
              "ns_per_submit");
}
BENCHMARK(BM_SubmitOf64CommandBuffers);

// T must have an sType member. The value initialization leaves pNext null and every other member
// zero, so a feature structure starts with its features off and ends a chain until it is linked.
template <typename T>
T zeroed(VkStructureType sType) {
    T s{};
    s.sType = sType;
    return s;
}

// A device create info as an application sends one: two queue families, 20 extension names and
// 10 feature structures in its chain, deep-copied into a pool (released after each copy), beside
// a memcpy of as many bytes as the copy allocates.
void BM_DeviceCreateInfoDeepcopy(benchmark::State& state) {
    static const char* const kNames[20] = {
        "VK_KHR_swapchain", "VK_KHR_maintenance1", "VK_KHR_maintenance2", "VK_KHR_maintenance3",
        "VK_KHR_dedicated_allocation", "VK_KHR_get_memory_requirements2",
        "VK_KHR_bind_memory2", "VK_KHR_sampler_ycbcr_conversion", "VK_KHR_external_memory",
        "VK_KHR_external_memory_fd", "VK_KHR_external_semaphore", "VK_KHR_external_semaphore_fd",
        "VK_KHR_external_fence", "VK_KHR_external_fence_fd", "VK_KHR_create_renderpass2",
        "VK_KHR_imageless_framebuffer", "VK_KHR_timeline_semaphore", "VK_KHR_shader_float16_int8",
        "VK_KHR_16bit_storage", "VK_EXT_queue_family_foreign"};
    // Both queue infos point at this one array, but a deep copy makes a separate copy for each of
    // them, which is why the byte count below includes it twice.
    const float priorities[2] = {1.0f, 0.5f};
    VkDeviceQueueCreateInfo queues[2]{};
    for (uint32_t i = 0; i < 2; ++i) {
        queues[i].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queues[i].queueFamilyIndex = i;
        queues[i].queueCount = 2;
        queues[i].pQueuePriorities = priorities;
    }
    auto features2 = zeroed<VkPhysicalDeviceFeatures2>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    auto v11 = zeroed<VkPhysicalDeviceVulkan11Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    auto v12 = zeroed<VkPhysicalDeviceVulkan12Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    auto scalar = zeroed<VkPhysicalDeviceScalarBlockLayoutFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SCALAR_BLOCK_LAYOUT_FEATURES);
    auto ycbcr = zeroed<VkPhysicalDeviceSamplerYcbcrConversionFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES);
    auto layout = zeroed<VkPhysicalDeviceUniformBufferStandardLayoutFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_UNIFORM_BUFFER_STANDARD_LAYOUT_FEATURES);
    auto storage16 = zeroed<VkPhysicalDevice16BitStorageFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES);
    auto timeline = zeroed<VkPhysicalDeviceTimelineSemaphoreFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES);
    auto imageless = zeroed<VkPhysicalDeviceImagelessFramebufferFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGELESS_FRAMEBUFFER_FEATURES);
    auto queryReset = zeroed<VkPhysicalDeviceHostQueryResetFeatures>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES);
    void* chain[10] = {&features2, &v11,       &v12,      &scalar,    &ycbcr,
                       &layout,    &storage16, &timeline, &imageless, &queryReset};
    // Links each structure to the next through the header they share. The last link made is from 8
    // to 9; the tenth keeps its null pNext and ends the chain.
    for (int i = 0; i + 1 < 10; ++i) static_cast<VkBaseOutStructure*>(chain[i])->pNext =
        static_cast<VkBaseOutStructure*>(chain[i + 1]);
    auto info = zeroed<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    info.pNext = chain[0];
    info.queueCreateInfoCount = 2;
    info.pQueueCreateInfos = queues;
    info.enabledExtensionCount = 20;
    info.ppEnabledExtensionNames = kNames;

    // The bytes the copy takes: its queue infos and their priorities, the name array and the
    // names, and the chain's structures.
    size_t bytes = sizeof(queues) + 2 * sizeof(priorities) + sizeof(kNames);
    // The extra byte is the terminating zero: "VK_KHR_swapchain" has 16 characters and takes 17
    // bytes.
    for (const char* name : kNames) bytes += std::strlen(name) + 1;
    bytes += sizeof(features2) + sizeof(v11) + sizeof(v12) + sizeof(scalar) + sizeof(ycbcr) +
             sizeof(layout) + sizeof(storage16) + sizeof(timeline) + sizeof(imageless) +
             sizeof(queryReset);
    // Both blocks are filled before the loop, so the memcpy does not pay for first touching their
    // pages.
    std::vector<uint8_t> source(bytes, 0x5a), target(bytes);

    tavoro::base::BumpPool pool(16384);
    {
        VkDeviceCreateInfo copy;
        // A trial copy before any timing. It shows that the whole chain is copied; if structures
        // were left out, the copy would be compared with a memcpy of more bytes than it handled.
        deepcopy_VkDeviceCreateInfo(&pool, kRoot, &info, &copy);
        size_t copied = 0;
        for (auto* p = static_cast<const VkBaseInStructure*>(copy.pNext); p; p = p->pNext) ++copied;
        // Only after the count, because the copied chain lies in the pool. copy must not be
        // followed past this point.
        pool.releaseAll();
        if (copied != 10) {
            state.SkipWithError(("the copy holds " + std::to_string(copied) +
                                 " of the 10 feature structures").c_str());
            return;
        }
    }
    double copyNs = 0, memcpyNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        VkDeviceCreateInfo copy;
        deepcopy_VkDeviceCreateInfo(&pool, kRoot, &info, &copy);
        benchmark::DoNotOptimize(&copy);
        // Makes the compiler treat the pool's memory as read, so that the writes behind copy's
        // pointers are kept.
        benchmark::ClobberMemory();
        copyNs += nsSince(start);
        // Released after the clock has stopped and before the next copy, so each iteration starts
        // from an emptied pool and the release is not part of the result.
        pool.releaseAll();

        start = Clock::now();
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        memcpyNs += nsSince(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["deepcopy_ns"] = copyNs / n;
    state.counters["memcpy_ns"] = memcpyNs / n;
    // Both sums cover the same iterations, so their ratio needs no division by n.
    state.counters["deepcopy_over_memcpy"] = copyNs / memcpyNs;
}
BENCHMARK(BM_DeviceCreateInfoDeepcopy);

}  // namespace
