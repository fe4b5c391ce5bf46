// The decoder state's handlers of descriptor update templates, sized template updates, the
// pool ids of batched descriptor updates and their commits.
//
// A template's entries are rewritten at creation to address one host payload of three areas
// (image infos, buffer infos, texel buffer views); a sized update copies the guest's arrays into
// it and hands it to the host. With batched updates a pool owns boxed set handles made in
// advance (its pool ids); a commit gives the ids marked pending a new host set and applies the
// writes. Every descriptor that reaches the host passes the checks of a descriptor write.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"

using zandle_vk::VulkanDispatch;
using namespace zandle_vk::decoder_state;
using Impl = VkDecoderGlobalState::Impl;
using zandle_vk::marshal_support::rawValue;

namespace {

// These strides size the payload areas at creation and place the copied arrays at update, so both
// steps must use the same values.
constexpr uint64_t kImageInfoStride = 24;
constexpr uint64_t kBufferInfoStride = 24;
constexpr uint64_t kTexelViewStride = 8;
// The largest payload a template keeps.
constexpr uint64_t kMaxTemplatePayload = 64ull << 20;

// fillArea copies whole arrays with memcpy by these strides, so they must equal the host struct
// sizes, or each element after the first would land in the wrong place.
static_assert(sizeof(VkDescriptorImageInfo) == kImageInfoStride);
static_assert(sizeof(VkDescriptorBufferInfo) == kBufferInfoStride);
static_assert(sizeof(VkBufferView) == kTexelViewStride);

// Atomic because droppedDescriptorCommits reads it without taking the state lock. Relaxed order is
// enough, as no other data is published through it.
std::atomic<uint64_t> gDroppedCommits{0};

// The order matters: linearizeDescriptorUpdateTemplate uses Image, Buffer and Texel as indices 0,
// 1 and 2 into its three-element arrays. None would index past their end, so it has to be refused
// before the layout pass. A new kind needs a slot in each of those arrays.
enum class Kind { Image, Buffer, Texel, None };

// Sorts a raw descriptor type by which of the three pointers of a VkWriteDescriptorSet carries its
// data. A value not listed, such as an inline uniform block, gives None and makes template
// creation fail.
Kind kindOf(uint32_t type) {
    switch (type) {
        case VK_DESCRIPTOR_TYPE_SAMPLER:
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
        case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
            return Kind::Image;
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
            return Kind::Buffer;
        case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
            return Kind::Texel;
        default:
            return Kind::None;
    }
}

// Each early return of the commit handler goes through here, so the counter covers refused
// arguments and host allocation failures alike.
void dropCommit(const char* why) {
    gDroppedCommits.fetch_add(1, std::memory_order_relaxed);
    refuse("on_vkQueueCommitDescriptorSetUpdatesBRONTEL", why);
}

// The template's entries as writes to `set` over the payload's current contents.
void payloadWrites(const Impl::DescriptorUpdateTemplateInfo& t, VkDescriptorSet set,
                   std::vector<VkWriteDescriptorSet>& writes) {
    // Filled field by field in place: a write built aside and copied in costs more than the
    // checks of its descriptors.
    writes.resize(t.linearizedEntries.size());
    // Each write points into the payload itself instead of holding descriptors. Later updates that
    // refill the payload in place are therefore seen through the same writes, which stay usable
    // for as long as the payload's buffer does not move.
    for (size_t i = 0; i < writes.size(); ++i) {
        const VkDescriptorUpdateTemplateEntry& e = t.linearizedEntries[i];
        VkWriteDescriptorSet& w = writes[i];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.pNext = nullptr;
        w.dstSet = set;
        w.dstBinding = e.dstBinding;
        w.dstArrayElement = e.dstArrayElement;
        w.descriptorCount = e.descriptorCount;
        w.descriptorType = e.descriptorType;
        w.pImageInfo = nullptr;
        w.pBufferInfo = nullptr;
        w.pTexelBufferView = nullptr;
        // The offset is the one assigned by linearization, not the guest's, so it is a byte
        // position inside this payload.
        const void* at = t.payload.data() + e.offset;
        switch (kindOf(rawValue(e.descriptorType))) {
            case Kind::Image: w.pImageInfo = static_cast<const VkDescriptorImageInfo*>(at); break;
            case Kind::Buffer: w.pBufferInfo = static_cast<const VkDescriptorBufferInfo*>(at); break;
            // Only texel types reach the default case, because a template with an entry of kind
            // None is refused at creation.
            default: w.pTexelBufferView = static_cast<const VkBufferView*>(at); break;
        }
    }
}

// Fills one area: `count` elements from `src`, the rest of the area zeroed.
void fillArea(std::vector<uint8_t>& payload, uint64_t offset, uint64_t capacity, uint64_t stride,
              uint32_t count, const void* src) {
    // A template without descriptors of this kind has an empty area, and its whole payload may be
    // empty with no buffer behind it. The caller has already checked count against capacity, so
    // count is zero here too.
    if (capacity == 0) return;
    uint8_t* area = payload.data() + offset;
    // The source may be null when count is zero, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (count) memcpy(area, src, count * stride);
    // Clearing the tail keeps handles of an earlier, longer update from being written again. With
    // capacity 4, count 1 and stride 24, bytes 0 to 23 are copied and bytes 24 to 95 are cleared.
    if (count < capacity) memset(area + count * stride, 0, (capacity - count) * stride);
}

}  // namespace

namespace zandle_vk::decoder_state {

// The linearized template, or the reason it cannot be made.
const char* linearizeDescriptorUpdateTemplate(const VkDescriptorUpdateTemplateCreateInfo& info,
                                              Impl::DescriptorUpdateTemplateInfo* out) {
    // A null entry array is accepted only with a count of zero, which gives a template with an
    // empty payload.
    if (info.descriptorUpdateEntryCount && !info.pDescriptorUpdateEntries) return "no entries";
    // The first pass only counts descriptors per kind, since the start of the buffer and texel
    // areas is known only once all entries have been seen.
    uint64_t counts[3] = {0, 0, 0};
    for (uint32_t i = 0; i < info.descriptorUpdateEntryCount; ++i) {
        const VkDescriptorUpdateTemplateEntry& e = info.pDescriptorUpdateEntries[i];
        const Kind kind = kindOf(rawValue(e.descriptorType));
        if (kind == Kind::None) return "a descriptor type templates do not take";
        counts[static_cast<int>(kind)] += e.descriptorCount;
    }
    const uint64_t size = counts[0] * kImageInfoStride + counts[1] * kBufferInfoStride +
                          counts[2] * kTexelViewStride;
    // Checked before anything is allocated or written to the output, so a refused template leaves
    // `out` untouched. The cap is 67108864 bytes, room for 2796202 image infos if nothing else is
    // in the template.
    if (size > kMaxTemplatePayload) return "a payload past the cap";
    out->createInfo = info;
    out->imageInfoCapacity = counts[0];
    out->bufferInfoCapacity = counts[1];
    out->texelViewCapacity = counts[2];
    // The areas follow each other without gaps. Entries of 2 images, 1 buffer, 3 images and 1
    // texel view give counts 5, 1 and 1, so the areas start at 0, 120 and 144 and the payload is
    // 152 bytes. Each stride is a multiple of 8, which keeps each area's offset aligned for
    // handles and 64-bit sizes.
    out->imageInfosOffset = 0;
    out->bufferInfosOffset = counts[0] * kImageInfoStride;
    out->texelViewsOffset = out->bufferInfosOffset + counts[1] * kBufferInfoStride;
    out->payload.assign(size, 0);
    // One cursor per kind. In the example above the first image entry gets offset 0, the buffer
    // entry 120, the second image entry 48 and the texel entry 144. Entries of one kind thus lie
    // in template order, the order in which the guest's flat arrays are read.
    uint64_t next[3] = {out->imageInfosOffset, out->bufferInfosOffset, out->texelViewsOffset};
    const uint64_t strides[3] = {kImageInfoStride, kBufferInfoStride, kTexelViewStride};
    out->linearizedEntries.clear();
    for (uint32_t i = 0; i < info.descriptorUpdateEntryCount; ++i) {
        VkDescriptorUpdateTemplateEntry e = info.pDescriptorUpdateEntries[i];
        const int k = static_cast<int>(kindOf(rawValue(e.descriptorType)));
        // The guest's offset and stride describe its own memory and are replaced. The tight stride
        // is also what lets payloadWrites reuse the same bytes, because the arrays of a
        // VkWriteDescriptorSet have no stride of their own.
        e.offset = next[k];
        e.stride = strides[k];
        next[k] += e.descriptorCount * strides[k];
        out->linearizedEntries.push_back(e);
    }
    // The host is given the rewritten entries, so its template reads the packed payload. The
    // pointer refers to the vector in the same record and has to be set again whenever the record
    // is moved. The guest's pNext chain is not passed on.
    out->createInfo.pDescriptorUpdateEntries = out->linearizedEntries.data();
    out->createInfo.pNext = nullptr;
    return nullptr;
}

}  // namespace zandle_vk::decoder_state

namespace {

// Shared body of both creation handlers; `khr` chooses the host entry point and `function` names
// the caller in refusals. The output is nulled first, so a failed call leaves no stale handle with
// the guest.
VkResult createTemplate(const char* function, bool khr, VkDevice device,
                        const VkDescriptorUpdateTemplateCreateInfo* pCreateInfo,
                        VkDescriptorUpdateTemplate* pTemplate) {
    if (pTemplate) *pTemplate = VK_NULL_HANDLE;
    if (!pCreateInfo || !pTemplate) {
        refuse(function, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Linearizing touches only this local record, so it runs before the state lock is taken and a
    // large payload is allocated without holding up other handlers.
    Impl::DescriptorUpdateTemplateInfo info;
    if (const char* why = linearizeDescriptorUpdateTemplate(*pCreateInfo, &info)) {
        refuse(function, why);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, function, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    Impl& im = records();
    // Only templates that update a descriptor set are taken, as the update handler always writes
    // to a recorded set. Push descriptor templates are refused.
    const bool setTemplate = rawValue(pCreateInfo->templateType) ==
                             VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
    if (!setTemplate || !recordOfDevice(im.descriptorSetLayoutInfo, pCreateInfo->descriptorSetLayout,
                                  d.host)) {
        refuse(function, "not a set template on a layout of this device");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    auto create = khr ? d.vk->vkCreateDescriptorUpdateTemplateKHR
                      : d.vk->vkCreateDescriptorUpdateTemplate;
    // A KHR request on a host that offers only the core function uses that one, which takes the
    // same arguments.
    if (!create) create = d.vk->vkCreateDescriptorUpdateTemplate;
    if (!create) {
        refuse(function, "the host lacks templates");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkDescriptorUpdateTemplate hostTemplate = VK_NULL_HANDLE;
    const VkResult result = create(d.host, &info.createInfo, nullptr, &hostTemplate);
    if (result != VK_SUCCESS) return result;
    const VkDescriptorUpdateTemplate boxed =
        zandle_vk::new_boxed_non_dispatchable_VkDescriptorUpdateTemplate(hostTemplate);
    // Without a box the guest could never name the host template, so it is destroyed here before
    // any record of it exists.
    if (!boxed) {
        d.vk->vkDestroyDescriptorUpdateTemplate(d.host, hostTemplate, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    info.device = d.host;
    // Records are keyed by the host handle, not the boxed one. Assigning through the index
    // operator also replaces whatever was stored under a handle value the driver has used again.
    Impl::DescriptorUpdateTemplateInfo& record = im.descriptorUpdateTemplateInfo[hostTemplate];
    record = std::move(info);
    // Points the stored create info at the entries held by the record itself, now that the local
    // one has been moved from.
    record.createInfo.pDescriptorUpdateEntries = record.linearizedEntries.data();
    *pTemplate = boxed;
    return VK_SUCCESS;
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkCreateDescriptorUpdateTemplate(
    Pool*, VkDevice device, const VkDescriptorUpdateTemplateCreateInfo* pCreateInfo,
    const VkAllocationCallbacks*, VkDescriptorUpdateTemplate* pDescriptorUpdateTemplate) {
    return createTemplate("on_vkCreateDescriptorUpdateTemplate", false, device, pCreateInfo,
                          pDescriptorUpdateTemplate);
}

VkResult VkDecoderGlobalState::on_vkCreateDescriptorUpdateTemplateKHR(
    Pool*, VkDevice device, const VkDescriptorUpdateTemplateCreateInfo* pCreateInfo,
    const VkAllocationCallbacks*, VkDescriptorUpdateTemplate* pDescriptorUpdateTemplate) {
    return createTemplate("on_vkCreateDescriptorUpdateTemplateKHR", true, device, pCreateInfo,
                          pDescriptorUpdateTemplate);
}

void VkDecoderGlobalState::on_vkDestroyDescriptorUpdateTemplate(
    Pool*, VkDevice device, VkDescriptorUpdateTemplate descriptorUpdateTemplate,
    const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyDescriptorUpdateTemplate";
    if (descriptorUpdateTemplate == VK_NULL_HANDLE) return;
    // Declared before the lock so that, with destructors running in reverse order, it finishes
    // after the lock has been released.
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    // The template argument is looked up as it arrives, as a host handle, while the device is
    // still resolved from its box. A second destroy of the same template finds no record and stops
    // here.
    if (!recordOfDevice(records().descriptorUpdateTemplateInfo, descriptorUpdateTemplate, d.host)) {
        return refuse(kFunction, "template without a record of this device");
    }
    destroyPastDriverCalls(d.vk->vkDestroyDescriptorUpdateTemplate, d.host,
                           descriptorUpdateTemplate);
    // Erased under the same hold of the lock as the destroy, so no update can find the record of a
    // template that is already gone.
    records().descriptorUpdateTemplateInfo.erase(descriptorUpdateTemplate);
}

// The three unnamed arrays are not read: descriptors are placed by order alone, the nth image info
// going to the nth image slot counted over all entries. Work runs from lookup and bounds checks to
// filling the payload, checking it as writes, then the host call.
void VkDecoderGlobalState::on_vkUpdateDescriptorSetWithTemplateSizedBRONTEL(
    Pool* pool, VkDevice device, VkDescriptorSet descriptorSet,
    VkDescriptorUpdateTemplate descriptorUpdateTemplate, uint32_t imageInfoCount,
    uint32_t bufferInfoCount, uint32_t bufferViewCount, const uint32_t*, const uint32_t*,
    const uint32_t*, const VkDescriptorImageInfo* pImageInfos,
    const VkDescriptorBufferInfo* pBufferInfos, const VkBufferView* pBufferViews) {
    static const char* const kFunction = "on_vkUpdateDescriptorSetWithTemplateSizedBRONTEL";
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    Impl& im = records();
    Impl::DescriptorUpdateTemplateInfo* t =
        recordOfDevice(im.descriptorUpdateTemplateInfo, descriptorUpdateTemplate, d.host);
    if (!t) return refuse(kFunction, "template without a record of this device");
    const Impl::DescriptorSetInfo* set = recordOfDevice(im.descriptorSetInfo, descriptorSet, d.host);
    if (!set) return refuse(kFunction, "set without a record of this device");
    // fillArea does no bounds check of its own, so this comparison is what keeps its copies inside
    // the payload. Fewer descriptors than the capacity are allowed.
    if (imageInfoCount > t->imageInfoCapacity || bufferInfoCount > t->bufferInfoCapacity ||
        bufferViewCount > t->texelViewCapacity) {
        return refuse(kFunction, "more descriptors than the template holds");
    }
    if ((imageInfoCount && !pImageInfos) || (bufferInfoCount && !pBufferInfos) ||
        (bufferViewCount && !pBufferViews)) {
        return refuse(kFunction, "no descriptors");
    }
    // Filled in place: every update rewrites every area whole before the host reads it, so a
    // refused update leaves nothing a later one sees.
    fillArea(t->payload, t->imageInfosOffset, t->imageInfoCapacity, kImageInfoStride,
             imageInfoCount, pImageInfos);
    fillArea(t->payload, t->bufferInfosOffset, t->bufferInfoCapacity, kBufferInfoStride,
             bufferInfoCount, pBufferInfos);
    fillArea(t->payload, t->texelViewsOffset, t->texelViewCapacity, kTexelViewStride,
             bufferViewCount, pBufferViews);
    // The writes are built once and kept, since refilling the payload does not move it. They are
    // rebuilt if the buffer address or the entry count no longer matches; the count matters for an
    // empty payload, whose address may say nothing.
    if (t->writesPayload != t->payload.data() ||
        t->writes.size() != t->linearizedEntries.size()) [[unlikely]] {
        payloadWrites(*t, VK_NULL_HANDLE, t->writes);
        t->writesPayload = t->payload.data();
    }
    // Starts as true so that the direct host call is taken only when the check has explicitly
    // cleared it.
    bool emulatedAlphaView = true;
    // The kept writes have a null dstSet at this point; the set's shape is passed separately for
    // the check.
    if (const char* why = checkDescriptorWritesLocked(d.host, set->shape.get(),
                                                      static_cast<uint32_t>(t->writes.size()),
                                                      t->writes.data(), &emulatedAlphaView)) {
        return refuse(kFunction, why);
    }
    // If the host has neither function, `update` is null and the write path below does the work
    // instead.
    auto update = d.vk->vkUpdateDescriptorSetWithTemplate
                      ? d.vk->vkUpdateDescriptorSetWithTemplate
                      : d.vk->vkUpdateDescriptorSetWithTemplateKHR;
    if (!emulatedAlphaView && update) [[likely]] {
        // An empty payload is still handed over as an address.
        static const uint64_t kNoDescriptors = 0;
        update(d.host, descriptorSet, descriptorUpdateTemplate,
               t->payload.empty() ? static_cast<const void*>(&kNoDescriptors) : t->payload.data());
        return;
    }
    // Through the write path, so that emulated-alpha images get their opaque-border sampler.
    for (VkWriteDescriptorSet& w : t->writes) w.dstSet = descriptorSet;
    updateDescriptorSetsLocked(pool, d.vk, d.host, static_cast<uint32_t>(t->writes.size()),
                               t->writes.data(), 0, nullptr);
    // The writes outlive this call, so the handle is taken out again and no kept write names a set
    // that may since have been freed.
    for (VkWriteDescriptorSet& w : t->writes) w.dstSet = VK_NULL_HANDLE;
}

void VkDecoderGlobalState::on_vkCollectDescriptorPoolIdsBRONTEL(Pool*, VkDevice device,
                                                                VkDescriptorPool descriptorPool,
                                                                uint32_t* pPoolIdCount,
                                                                uint64_t* pPoolIds) {
    static const char* const kFunction = "on_vkCollectDescriptorPoolIdsBRONTEL";
    if (!pPoolIdCount) return refuse(kFunction, "no count");
    // The guest's room is read before the count is zeroed, and the zero then stands as the answer
    // for every refusal below.
    const uint32_t room = *pPoolIdCount;
    *pPoolIdCount = 0;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    const Impl::DescriptorPoolInfo* pool =
        recordOfDevice(records().descriptorPoolInfo, descriptorPool, d.host);
    if (!pool) return refuse(kFunction, "pool without a record of this device");
    const uint32_t total = static_cast<uint32_t>(pool->poolIds.size());
    // A null array asks only for the total, so the guest can size its array and call again.
    if (!pPoolIds) {
        *pPoolIdCount = total;
        return;
    }
    // With 8 ids and room for 5, the first 5 are copied and the count becomes 5. The handler
    // returns nothing, so a guest learns of the rest only by comparing with the total.
    const uint32_t n = std::min(room, total);
    std::copy(pool->poolIds.begin(), pool->poolIds.begin() + n, pPoolIds);
    *pPoolIdCount = n;
}

uint64_t VkDecoderGlobalState::droppedDescriptorCommits() {
    return gDroppedCommits.load(std::memory_order_relaxed);
}

// Works in two passes: the first resolves and checks each set and write, the second frees,
// allocates and updates on the host. The set arrays run in parallel, entry i of each describing
// the same set.
void VkDecoderGlobalState::on_vkQueueCommitDescriptorSetUpdatesBRONTEL(
    Pool* pool, VkQueue queue, uint32_t descriptorPoolCount,
    const VkDescriptorPool* pDescriptorPools, uint32_t descriptorSetCount,
    const VkDescriptorSetLayout* pSetLayouts, const uint64_t* pDescriptorSetPoolIds,
    const uint32_t* pDescriptorSetWhichPool, const uint32_t* pDescriptorSetPendingAllocation,
    const uint32_t* pDescriptorWriteStartingIndices, uint32_t pendingDescriptorWriteCount,
    const VkWriteDescriptorSet* pPendingDescriptorWrites) {
    static const char* const kFunction = "on_vkQueueCommitDescriptorSetUpdatesBRONTEL";
    if ((descriptorPoolCount && !pDescriptorPools) ||
        (descriptorSetCount && (!pSetLayouts || !pDescriptorSetPoolIds ||
                                !pDescriptorSetWhichPool || !pDescriptorSetPendingAllocation ||
                                !pDescriptorWriteStartingIndices)) ||
        (pendingDescriptorWriteCount && !pPendingDescriptorWrites)) {
        return dropCommit("missing arrays");
    }
    StateLock hold;
    VkQueue hostQueue = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
    if (!resolveTarget(queue, kQueueTag, "VkQueue", kFunction, "unknown queue", &hostQueue, &vk)) {
        return dropCommit("unknown queue");
    }
    Impl& im = records();
    auto q = im.queueInfo.find(hostQueue);
    if (q == im.queueInfo.end()) return dropCommit("queue without a record");
    // Pools, layouts and writes are all checked against the queue's own device, since the call
    // names no device itself.
    const VkDevice device = q->second.device;

    // Every check before the first host call: a dropped commit changes nothing.
    struct Target {
        VkDescriptorPool pool;
        // Checked against the records only when `allocate` is true, and used by the second pass
        // only then.
        VkDescriptorSetLayout layout;
        uint64_t id;
        bool allocate;
        std::shared_ptr<const Impl::DescriptorLayoutShape> shape;
    };
    std::vector<Target> targets;
    targets.reserve(descriptorSetCount);
    for (uint32_t i = 0; i < descriptorSetCount; ++i) {
        if (pDescriptorSetWhichPool[i] >= descriptorPoolCount) {
            return dropCommit("a pool index past the pool list");
        }
        const uint32_t start = pDescriptorWriteStartingIndices[i];
        // Ranges may be empty but never go backwards. Starts 0, 2, 2 with 5 writes give the first
        // set writes 0 and 1, the second none and the third writes 2 to 4.
        if (start > pendingDescriptorWriteCount ||
            (i && start < pDescriptorWriteStartingIndices[i - 1])) {
            return dropCommit("write starting indices out of order or range");
        }
        const VkDescriptorPool p = pDescriptorPools[pDescriptorSetWhichPool[i]];
        const Impl::DescriptorPoolInfo* poolInfo = recordOfDevice(im.descriptorPoolInfo, p, device);
        if (!poolInfo) return dropCommit("a pool without a record of the queue's device");
        const uint64_t id = pDescriptorSetPoolIds[i];
        // Membership comes before the id is used as a box below, so an arbitrary number from the
        // guest is never looked up as one.
        if (!poolInfo->poolIdSet.count(id)) return dropCommit("a set id of another pool");
        const bool allocate = pDescriptorSetPendingAllocation[i] != 0;
        const VkDescriptorSet current =
            reinterpret_cast<VkDescriptorSet>(hostOfDescriptorSetBox(id));
        std::shared_ptr<const Impl::DescriptorLayoutShape> shape;
        // Vulkan allows freeing single sets only in pools created with this flag, and replacing a
        // set frees the old one first. An id that has no set yet needs no free and passes.
        if (allocate && current &&
            !(poolInfo->flags & VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT)) {
            return dropCommit("a set to replace in a pool made without freeing sets");
        }
        // A set about to be allocated is judged by its layout's shape, an existing one by the
        // shape in its own record.
        if (allocate) {
            const Impl::DescriptorSetLayoutInfo* layout =
                recordOfDevice(im.descriptorSetLayoutInfo, pSetLayouts[i], device);
            if (!layout) return dropCommit("a layout without a record of the queue's device");
            shape = layout->shape;
        } else {
            auto set = im.descriptorSetInfo.find(current);
            if (!current || set == im.descriptorSetInfo.end()) {
                return dropCommit("a set id without a set and no allocation");
            }
            shape = set->second.shape;
        }
        // With the same id twice, the second allocation would free the set the first had just
        // made, while hostSets still held that freed handle for its writes.
        for (const Target& t : targets) {
            if (t.id == id) return dropCommit("a set id named twice");
        }
        targets.push_back({p, pSetLayouts[i], id, allocate, std::move(shape)});
    }
    if (pendingDescriptorWriteCount && descriptorSetCount == 0) {
        return dropCommit("writes without sets");
    }
    // Writes ahead of the first start would belong to no set and keep the guest's dstSet. Together
    // with the ordering check, this makes the ranges cover each write exactly once.
    if (descriptorSetCount && pDescriptorWriteStartingIndices[0] != 0) {
        return dropCommit("writes before the first set");
    }
    // The writes of set j run from its starting index to the next set's.
    for (uint32_t j = 0; j < descriptorSetCount; ++j) {
        const uint32_t end = j + 1 < descriptorSetCount ? pDescriptorWriteStartingIndices[j + 1]
                                                        : pendingDescriptorWriteCount;
        for (uint32_t k = pDescriptorWriteStartingIndices[j]; k < end; ++k) {
            if (const char* why =
                    checkDescriptorWriteLocked(device, *targets[j].shape, pPendingDescriptorWrites[k])) {
                return dropCommit(why);
            }
        }
    }

    std::vector<VkDescriptorSet> hostSets(descriptorSetCount);
    for (uint32_t j = 0; j < descriptorSetCount; ++j) {
        Target& t = targets[j];
        VkDescriptorSet current = reinterpret_cast<VkDescriptorSet>(hostOfDescriptorSetBox(t.id));
        if (!t.allocate) {
            hostSets[j] = current;
            continue;
        }
        if (current) {
            // The replaced set keeps its record and charges until the pool is reset or goes.
            vk->vkFreeDescriptorSets(device, t.pool, 1, &current);
        }
        VkDescriptorSetAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        info.descriptorPool = t.pool;
        info.descriptorSetCount = 1;
        info.pSetLayouts = &t.layout;
        VkDescriptorSet fresh = VK_NULL_HANDLE;
        if (vk->vkAllocateDescriptorSets(device, &info, &fresh) != VK_SUCCESS || !fresh) {
            // The old set may have been freed just above, so the id is cleared rather than left
            // naming it.
            setDescriptorPoolIdLocked(t.id, VK_NULL_HANDLE);
            return dropCommit("the host could not allocate a set");
        }
        // The guest goes on using the same id; only the host set behind it changes.
        setDescriptorPoolIdLocked(t.id, fresh);
        recordDescriptorSetLocked(t.pool, t.layout, t.id, fresh);
        hostSets[j] = fresh;
    }
    // Writes go to their set's host set, as the starting indices group them.
    std::vector<VkWriteDescriptorSet> writes(pPendingDescriptorWrites,
                                             pPendingDescriptorWrites + pendingDescriptorWriteCount);
    for (uint32_t j = 0; j < descriptorSetCount; ++j) {
        const uint32_t end = j + 1 < descriptorSetCount ? pDescriptorWriteStartingIndices[j + 1]
                                                        : pendingDescriptorWriteCount;
        // Replaces the guest's dstSet in a local copy, as the incoming array is const. The handles
        // are filled in only now because fresh sets did not exist during the checks.
        for (uint32_t k = pDescriptorWriteStartingIndices[j]; k < end; ++k) writes[k].dstSet = hostSets[j];
    }
    updateDescriptorSetsLocked(pool, vk, device, pendingDescriptorWriteCount, writes.data(), 0,
                               nullptr);
}
