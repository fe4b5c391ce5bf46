// The decoder state's handlers of buffer views, descriptor set layouts, descriptor pools and
// descriptor sets, with the checks every descriptor write and copy passes before the host.
//
// The state keeps its own record of every layout, pool and set: allocations the pool cannot
// hold are refused with the driver's answer before the driver sees them, a pool's reset or
// destruction knows which sets and boxes go with it, and a write or copy names only sets,
// bindings, array elements and objects the command's device holds.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopy.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"

using zandle_vk::VulkanDispatch;
using namespace zandle_vk::decoder_state;
using Impl = VkDecoderGlobalState::Impl;
using zandle_vk::marshal_support::rawValue;

namespace zandle_vk::decoder_state {

namespace {

// Pool ids are boxed under this tag and set boxes are dropped under it, so the two uses have to
// agree.
constexpr uint16_t kDescriptorSetTag = 13;
// Layouts whose binding numbers are all below this find a binding by index.
constexpr uint32_t kDenseBindingLimit = 256;

// The most descriptors one binding of `type` may hold: the device's per-set limit of the type,
// or the limits header's where the device gives none or an update-after-bind layout may pass it.
uint32_t bindingDescriptorLimit(const VkPhysicalDeviceLimits* limits, uint32_t type,
                                bool updateAfterBind) {
    // Zero stands for "the device gives no limit". It stays zero without a limits struct and for
    // types the switch doesn't list, and both cases then fall back to the limits header's
    // constant.
    uint32_t device = 0;
    if (limits) {
        switch (type) {
            case VK_DESCRIPTOR_TYPE_SAMPLER:
                device = limits->maxDescriptorSetSamplers;
                break;
            case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
                // A combined image sampler takes up a sampler and a sampled image at once, so the
                // tighter of the two limits holds: with 80 samplers and 96 sampled images, one
                // binding may have 80.
                device = std::min(limits->maxDescriptorSetSamplers,
                                  limits->maxDescriptorSetSampledImages);
                break;
            case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
            // Vulkan counts uniform texel buffers against the sampled image limit and storage
            // texel buffers against the storage image limit, so they share those cases rather than
            // the buffer ones.
            case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
                device = limits->maxDescriptorSetSampledImages;
                break;
            case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
            case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
                device = limits->maxDescriptorSetStorageImages;
                break;
            case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
                device = limits->maxDescriptorSetUniformBuffers;
                break;
            case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
                device = limits->maxDescriptorSetStorageBuffers;
                break;
            case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
                device = limits->maxDescriptorSetUniformBuffersDynamic;
                break;
            case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
                device = limits->maxDescriptorSetStorageBuffersDynamic;
                break;
            case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
                device = limits->maxDescriptorSetInputAttachments;
                break;
            default:
                break;
        }
    }
    if (device == 0 || updateAfterBind) {
        // Taking the larger value means the constant can raise a device's limit for an
        // update-after-bind layout but can't lower it.
        return std::max(device, zandle_vk::kMaxDescriptorCountPerBinding);
    }
    return device;
}

// Relies on the enum's numbering: sampler, combined image sampler, sampled image and storage image
// are 0 to 3, and input attachment stands apart at 10. The value is unsigned, so no negative type
// can slip under the comparison.
bool isImageKind(uint32_t type) {
    return type <= VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
}
// Covers the contiguous values 6 to 9: uniform, storage, and the dynamic form of each. Together
// with the image and texel tests it splits the types 0 to 10 with no overlap, and a type outside
// all three is refused by the write and copy checks.
bool isBufferKind(uint32_t type) {
    return type >= VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER &&
           type <= VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
}
bool isTexelKind(uint32_t type) {
    return type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER ||
           type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
}

// A binding accepts a charge when it is empty or of the budget's type, and the budget has room.
bool chargeFirst(std::vector<Impl::DescriptorBudget>& budgets,
                 const VkDescriptorSetLayoutBinding& binding) {
    // First fit, with a binding never split over two budgets. With two budgets of one type at 2 of
    // 4 and 0 of 8 used, a binding of 3 skips the first (4 - 2 = 2) and goes to the second. The
    // subtraction can't wrap because used grows only after this test, so it stays at or below
    // capacity. A failure leaves the charges of earlier bindings in place, which is why validation
    // works on a scratch copy.
    for (Impl::DescriptorBudget& b : budgets) {
        const bool typeFits =
            binding.descriptorCount == 0 || b.type == rawValue(binding.descriptorType);
        if (typeFits && b.capacity - b.used >= binding.descriptorCount) {
            b.used += binding.descriptorCount;
            return true;
        }
    }
    return false;
}

// Drops a set's box (nothing when it does not resolve as a set).
void deleteSetBox(uint64_t boxed) { zandle_vk::deleteHandle(boxed, kDescriptorSetTag); }

// The guest's next command sees its freed sets' room in the pool: a free or reset waits, with no
// lock held, until the driver has freed them past the direct calls, for at most 100 ms (a window
// another guest keeps open, a flushed stream's, must not hold this one's thread); past that, or
// under a caller's lock (a snapshot's replay), the free runs at a later drain.
void waitForFreedSets() {
    // A caller that still holds the lock would make the wait below happen under it, so nothing is
    // drained here in that case.
    if (zandle_vk::decoderStateLock().heldByCaller()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        zandle_vk::drainPastDriverCalls();
        // The drain comes before this test, so pending steps get at least one chance to run even
        // if the deadline has already passed. The loop ends as soon as no step is left.
        if (!zandle_vk::stepsPastDriverCalls() || std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Points a pool id at a host set (or at none); the id stays a live box.
void setPoolIdUnderlying(uint64_t poolId, VkDescriptorSet host) {
    // The item is read, changed and written back through update, so the box keeps its number and
    // its other fields while the host handle behind it changes. An id that doesn't resolve is left
    // alone.
    auto& store = zandle_vk::boxedHandleManager().store;
    auto item = store.get(poolId);
    if (!item) return;
    item->underlying = u64(host);
    store.update(poolId, *item);
}

// Zero has two meanings here: the box doesn't resolve, or it is a pool id that currently has no
// host set behind it.
uint64_t hostOfBox(uint64_t boxed) {
    auto item = zandle_vk::boxedHandleManager().store.get(boxed);
    return item ? item->underlying : 0;
}

}  // namespace

// ---- Checks of writes and copies.

namespace {

// The binding `binding` in the shape's sorted bindings, else (searched) the first past it or
// (indexed) the end.
[[gnu::always_inline]] inline std::vector<Impl::DescriptorBindingShape>::const_iterator
firstBindingFrom(
    const Impl::DescriptorLayoutShape& shape, uint32_t binding) {
    // The index holds position plus one, so 0 can mean "no such binding". For bindings 0, 2 and 5
    // it is {1, 0, 2, 0, 0, 3}: binding 2 reads 2 and gives sorted[1], binding 3 reads 0 and gives
    // the end. An empty layout has no index and falls to the search, which also gives the end.
    if (!shape.slotOfBinding.empty()) {
        // Only an exact match serves the callers: a binding the layout lacks ends here.
        const uint32_t slot =
            binding < shape.slotOfBinding.size() ? shape.slotOfBinding[binding] : 0;
        return slot ? shape.sorted.begin() + (slot - 1) : shape.sorted.end();
    }
    // Needs sorted to be in ascending binding order, which layout creation ensures. The result may
    // be a larger binding than the one asked for, so callers compare the number before using it.
    return std::lower_bound(
        shape.sorted.begin(), shape.sorted.end(), binding,
        [](const Impl::DescriptorBindingShape& b, uint32_t n) { return b.binding < n; });
}

const Impl::DescriptorBindingShape* findBinding(const Impl::DescriptorLayoutShape& shape,
                                                uint32_t binding) {
    // The equality test matters for layouts without an index, where the search can stop at the
    // next larger binding. The pointer returned points into the shape and lives as long as it
    // does.
    auto it = firstBindingFrom(shape, binding);
    return it != shape.sorted.end() && it->binding == binding ? &*it : nullptr;
}

// Walks `count` descriptors from (binding, element), rolling over into the following bindings
// as Vulkan does; `visit(shape, firstElement, n)` sees each piece. Null when the range leaves
// the layout or a piece's type differs from `type`.
template <class Visit>
const char* walkRange(const Impl::DescriptorLayoutShape& shape, uint32_t binding,
                      uint32_t element, uint32_t count, uint32_t type, Visit&& visit) {
    // Takes 4 descriptors from binding 0, element 2, in a layout with bindings 0, 1 and 2 of 3, 0
    // and 4 descriptors: the first piece is one descriptor of binding 0 with done at 0, binding 1
    // is skipped, and the second piece is three descriptors of binding 2 from element 0 with done
    // at 1.
    auto it = firstBindingFrom(shape, binding);
    if (it == shape.sorted.end() || it->binding != binding) return "a binding the set lacks";
    // An empty range still has to name an existing binding of the right type, but its array
    // element isn't looked at.
    if (count == 0) return rawValue(it->type) == type ? nullptr : "a type the binding lacks";
    uint32_t done = 0;
    bool first = true;
    for (; it != shape.sorted.end() && done < count; ++it) {
        // Empty bindings are passed over only while rolling on. A range that starts in one is
        // caught by the element test below, since no element is less than a count of 0.
        if (!first && it->count == 0) continue;
        if (rawValue(it->type) != type) return "a type the binding lacks";
        if (element >= it->count) return "an array element past the binding";
        // The element test just above keeps this subtraction from wrapping.
        const uint32_t n = std::min(count - done, it->count - element);
        if (const char* why = visit(*it, element, done, n)) return why;
        done += n;
        // Only the first piece starts partway into a binding; each later one begins at its element
        // 0.
        element = 0;
        first = false;
    }
    // Falling short here means the bindings ran out before the count did.
    return done == count ? nullptr : "descriptors past the set's last binding";
}

// The last record one table gave for a handle of the device: the writes of one command name
// one buffer, view or sampler in many descriptors, and each is looked up once.
template <class Map>
struct LastRecord {
    typename Map::key_type key{};
    const typename Map::mapped_type* record = nullptr;

    const typename Map::mapped_type* find(Map& map, typename Map::key_type handle,
                                          VkDevice device) {
        // The record test comes first so that the default key can't match before anything was
        // found. The device isn't part of the key, so one of these must serve a single device and
        // a single map.
        if (record && handle == key) return record;
        const typename Map::mapped_type* found = recordOfDevice(map, handle, device);
        // Misses aren't kept, so an unknown handle is looked up again and the last good record
        // stays. The pointer goes into the map itself, which means the record must not be erased
        // while this is in use.
        if (found) {
            key = handle;
            record = found;
        }
        return found;
    }
};

// What the checks of one command's writes look up, held while the lock is.
struct WriteRecords {
    // Built afresh for each checking call and tied to one device, so the remembered pointers don't
    // outlast the hold of the lock they were found under.
    WriteRecords(Impl& records, VkDevice owner) : im(records), device(owner) {}
    Impl& im;
    VkDevice device;
    LastRecord<decltype(Impl::bufferInfo)> buffer;
    LastRecord<decltype(Impl::imageViewInfo)> view;
    LastRecord<decltype(Impl::samplerInfo)> sampler;
    LastRecord<decltype(Impl::bufferViewInfo)> bufferView;
    LastRecord<decltype(Impl::descriptorSetInfo)> set;
    // A combined image sampler of the checked writes names a view that needs emulated alpha:
    // only such a write can want the opaque-border sampler.
    bool emulatedAlphaView = false;
};

[[gnu::always_inline]] inline const char* checkImageInfo(WriteRecords& r, uint32_t type,
                                                          bool immutable,
                                                          const VkDescriptorImageInfo& info) {
    // With immutable samplers in the binding, Vulkan ignores the sampler a write gives, so that
    // handle may hold anything and isn't looked up.
    const bool needSampler = (type == VK_DESCRIPTOR_TYPE_SAMPLER ||
                              type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) &&
                             !immutable;
    const bool needView = type != VK_DESCRIPTOR_TYPE_SAMPLER;
    if (needSampler && !r.sampler.find(r.im.samplerInfo, info.sampler, r.device)) {
        return "a sampler without a record of this device";
    }
    if (needView) {
        const Impl::ImageViewInfo* view = r.view.find(r.im.imageViewInfo, info.imageView, r.device);
        if (!view) return "an image view without a record of this device";
        // Noted during the lookup that is made anyway, which spares the update step a second pass
        // over the image infos when no such view turns up.
        if (type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER && view->needEmulatedAlpha) {
            r.emulatedAlphaView = true;
        }
    }
    return nullptr;
}

// Whether the descriptor's range lies within a buffer of `size` bytes.
[[gnu::always_inline]] inline bool bufferRangeWithin(const VkDescriptorBufferInfo& info,
                                                     VkDeviceSize size) {
    // The offset test must come first, or size - offset would wrap. In a buffer of 256 bytes at
    // offset 192, a range of 64 passes and 65 is refused. Comparing against the remainder also
    // avoids adding offset and range, a sum that could overflow.
    return info.offset <= size &&
           (info.range == VK_WHOLE_SIZE || (info.range != 0 && info.range <= size - info.offset));
}

[[gnu::always_inline]] inline const char* checkBufferInfo(WriteRecords& r,
                                                           const VkDescriptorBufferInfo& info) {
    // Goes through the remembered record, so a run of descriptors that name one buffer costs one
    // map lookup.
    const Impl::BufferInfo* buffer = r.buffer.find(r.im.bufferInfo, info.buffer, r.device);
    if (!buffer) return "a buffer without a record of this device";
    if (!bufferRangeWithin(info, buffer->size)) return "a buffer range past the buffer";
    return nullptr;
}

// The descriptors [done, done + n) of the write, all of binding `b`.
[[gnu::always_inline]] inline const char* checkDescriptors(WriteRecords& r,
                                                            const VkWriteDescriptorSet& write,
                                                            uint32_t type,
                                                            const Impl::DescriptorBindingShape& b,
                                                            uint32_t done, uint32_t n) {
    // The indices run over the write's own arrays and not over the binding's elements: done counts
    // the descriptors earlier pieces have used. A piece of 3 with done at 1 reads entries 1 to 3.
    // The caller must already have made sure that the array matching the type isn't null.
    if (isBufferKind(type)) {
        for (uint32_t i = done; i < done + n; ++i) {
            if (const char* why = checkBufferInfo(r, write.pBufferInfo[i])) return why;
        }
    } else if (isImageKind(type)) {
        for (uint32_t i = done; i < done + n; ++i) {
            // Whether the sampler is needed is taken from the binding this piece falls in, so it
            // can differ between the pieces of one write.
            if (const char* why =
                    checkImageInfo(r, type, b.immutableSamplers, write.pImageInfo[i])) {
                return why;
            }
        }
    } else {
        for (uint32_t i = done; i < done + n; ++i) {
            if (!r.bufferView.find(r.im.bufferViewInfo, write.pTexelBufferView[i], r.device)) {
                return "a buffer view without a record of this device";
            }
        }
    }
    return nullptr;
}

// Every write the fast path below does not take: no descriptors, a range past its first
// binding, a binding the set lacks, a type the host or the binding does not take.
[[gnu::noinline]] const char* checkWriteSlow(WriteRecords& r,
                                             const Impl::DescriptorLayoutShape& shape,
                                             const VkWriteDescriptorSet& write) {
    // Gives the full verdict by itself, without relying on what the fast path found, so sending a
    // write here costs time but doesn't change the answer.
    const uint32_t type = rawValue(write.descriptorType);
    const bool image = isImageKind(type), buffer = isBufferKind(type), texel = isTexelKind(type);
    if (!image && !buffer && !texel) return "a descriptor type the host does not take";
    // A write of no descriptors passes without its arrays being looked at, so they may be null.
    // The walk checks just the binding and its type.
    if (write.descriptorCount == 0) return walkRange(shape, write.dstBinding, write.dstArrayElement,
                                                     0, type, [](auto&&...) { return nullptr; });
    // Only the array that belongs to the type is required; Vulkan ignores the other two.
    if ((image && !write.pImageInfo) || (buffer && !write.pBufferInfo) ||
        (texel && !write.pTexelBufferView)) {
        return "no descriptors";
    }
    return walkRange(shape, write.dstBinding, write.dstArrayElement, write.descriptorCount, type,
                     [&](const Impl::DescriptorBindingShape& b, uint32_t, uint32_t done,
                         uint32_t n) { return checkDescriptors(r, write, type, b, done, n); });
}

// Most writes stay inside their first binding, of its type, with their descriptors given:
// checked here without a walk over the following bindings.
[[gnu::always_inline]] inline const char* checkWrite(WriteRecords& r,
                                                     const Impl::DescriptorLayoutShape& shape,
                                                     const VkWriteDescriptorSet& write) {
    // Returns null for a good write, else a short reason for the refusal line. Any doubt goes to
    // the slow path, which finds the exact reason, so this path needs no messages of its own.
    const uint32_t type = rawValue(write.descriptorType);
    const uint32_t count = write.descriptorCount;
    auto it = firstBindingFrom(shape, write.dstBinding);
    // The order of the tests carries the subtraction: the array element is known to be below the
    // count before it is taken from it. In a binding of 4 from element 1, counts 1 to 3 stay here
    // and 4 goes on to the slow path to roll over.
    if (it != shape.sorted.end() && it->binding == write.dstBinding &&
        rawValue(it->type) == type && count != 0 && write.dstArrayElement < it->count &&
        count <= it->count - write.dstArrayElement) [[likely]] {
        // A type of none of the three kinds ends as false here and is then refused by name in the
        // slow path.
        const bool given = isBufferKind(type)  ? write.pBufferInfo != nullptr
                           : isImageKind(type) ? write.pImageInfo != nullptr
                                               : isTexelKind(type) && write.pTexelBufferView;
        if (given) [[likely]] return checkDescriptors(r, write, type, *it, 0, count);
    }
    return checkWriteSlow(r, shape, write);
}

// Gives null both for a set without a record and for one that belongs to another device.
const Impl::DescriptorSetInfo* setOfDevice(VkDescriptorSet set, VkDevice device) {
    return recordOfDevice(records().descriptorSetInfo, set, device);
}

}  // namespace

// Checks one write against a layout shape the caller already has, so the write's dstSet isn't
// read. The caller holds the state lock, since the lookups read the shared records.
const char* checkDescriptorWriteLocked(VkDevice device, const Impl::DescriptorLayoutShape& shape,
                                       const VkWriteDescriptorSet& write) {
    WriteRecords r(records(), device);
    return checkWrite(r, shape, write);
}

// With a shape given, all writes are checked against it and their dstSet is ignored; with null,
// each write's set is looked up for its own shape. Returns null when all pass, else the reason of
// the first that fails, and changes no record either way.
const char* checkDescriptorWritesLocked(VkDevice device, const Impl::DescriptorLayoutShape* shape,
                                        uint32_t count, const VkWriteDescriptorSet* writes,
                                        bool* emulatedAlphaView) {
    // Starts at the cautious answer, so a return on a refused write leaves true behind. The real
    // answer replaces it only once all writes have passed.
    if (emulatedAlphaView) *emulatedAlphaView = true;
    if (count && !writes) return "no writes";
    WriteRecords r(records(), device);
    // The common write (buffers, inside one binding of a layout found by index) is checked
    // here, against the target's bindings and the last buffer seen, kept aside; every other
    // goes through checkWrite, which gives the same answer for this one.
    const Impl::DescriptorLayoutShape* target = shape;
    VkDescriptorSet targetSet = VK_NULL_HANDLE;
    const uint32_t* slots = nullptr;
    uint32_t slotCount = 0;
    const Impl::DescriptorBindingShape* sorted = nullptr;
    // Keeps the target's index and bindings as raw pointers to spare the loop repeated
    // indirection. They stay good because the shape belongs to a record that isn't changed during
    // this call.
    auto aim = [&](const Impl::DescriptorLayoutShape* s) {
        target = s;
        slots = s->slotOfBinding.data();
        slotCount = static_cast<uint32_t>(s->slotOfBinding.size());
        sorted = s->sorted.data();
    };
    if (target) aim(target);
    VkBuffer lastBuffer = VK_NULL_HANDLE;
    const Impl::BufferInfo* lastBufferRecord = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const VkWriteDescriptorSet& w = writes[i];
        // Writes in a row to the same set reuse its shape. The test for no target makes the first
        // write look its set up even when dstSet is null, which would otherwise equal the starting
        // value of targetSet.
        if (!shape && (!target || w.dstSet != targetSet)) {
            const Impl::DescriptorSetInfo* set = r.set.find(r.im.descriptorSetInfo, w.dstSet, device);
            if (!set) return "a set without a record of this device";
            aim(set->shape.get());
            targetSet = w.dstSet;
        }
        const uint32_t type = rawValue(w.descriptorType);
        // A layout with a binding number of 256 or more has no index, so slotCount is 0, the slot
        // is 0 and its writes go to checkWrite.
        const uint32_t slot = w.dstBinding < slotCount ? slots[w.dstBinding] : 0;
        const Impl::DescriptorBindingShape* b = slot ? &sorted[slot - 1] : nullptr;
        // count - 1 wraps for a count of 0, which the fast path leaves to checkWrite.
        if (b && rawValue(b->type) == type && isBufferKind(type) && w.pBufferInfo &&
            w.dstArrayElement < b->count &&
            w.descriptorCount - 1u < b->count - w.dstArrayElement) [[likely]] {
            // Reached only when the whole range lies in this binding: of 4 elements from element
            // 1, 3 remain, so a count of 3 passes as 2 < 3 and a count of 4 fails as 3 < 3.
            for (uint32_t k = 0; k < w.descriptorCount; ++k) {
                const VkDescriptorBufferInfo& info = w.pBufferInfo[k];
                if (info.buffer != lastBuffer || !lastBufferRecord) [[unlikely]] {
                    // The device's record is needed before lastBuffer changes, so the pair always
                    // describes one buffer.
                    lastBufferRecord = r.buffer.find(r.im.bufferInfo, info.buffer, device);
                    if (!lastBufferRecord) return "a buffer without a record of this device";
                    lastBuffer = info.buffer;
                }
                if (!bufferRangeWithin(info, lastBufferRecord->size)) {
                    return "a buffer range past the buffer";
                }
            }
            continue;
        }
        // Also reached by buffer writes that roll over or are wrong, so the reason for a refusal
        // comes from there.
        if (const char* why = checkWrite(r, *target, w)) return why;
    }
    if (emulatedAlphaView) *emulatedAlphaView = r.emulatedAlphaView;
    return nullptr;
}

namespace {

const char* checkCopies(VkDevice device, uint32_t count, const VkCopyDescriptorSet* copies) {
    if (count && !copies) return "no copies";
    for (uint32_t i = 0; i < count; ++i) {
        const VkCopyDescriptorSet& c = copies[i];
        // Source and destination may be the same set or have different layouts; each range is
        // walked in its own shape.
        const Impl::DescriptorSetInfo* src = setOfDevice(c.srcSet, device);
        const Impl::DescriptorSetInfo* dst = setOfDevice(c.dstSet, device);
        if (!src || !dst) return "a set without a record of this device";
        const Impl::DescriptorBindingShape* from = findBinding(*src->shape, c.srcBinding);
        if (!from) return "a binding the set lacks";
        // A copy names no type, so the source's first binding supplies it, and both ranges must
        // then hold that type throughout.
        const uint32_t type = rawValue(from->type);
        if (!isImageKind(type) && !isBufferKind(type) && !isTexelKind(type)) {
            return "a descriptor type the host does not take";
        }
        // A copy brings no buffer, image or view handles to look up, so the walk serves for bounds
        // and types alone.
        auto none = [](auto&&...) -> const char* { return nullptr; };
        if (const char* why =
                walkRange(*src->shape, c.srcBinding, c.srcArrayElement, c.descriptorCount, type, none)) {
            return why;
        }
        if (const char* why =
                walkRange(*dst->shape, c.dstBinding, c.dstArrayElement, c.descriptorCount, type, none)) {
            return why;
        }
    }
    return nullptr;
}

// The sampler with an opaque border standing in for `record`'s; made on first use. Null (with
// a line) when the host cannot make it: the guest's sampler stays.
VkSampler emulatedBorderSampler(tavoro::base::BumpPool* pool, VulkanDispatch* vk,
                                VkDevice device, Impl::SamplerInfo& record) {
    // The substitute is kept in the guest sampler's record, so later writes that use the same
    // sampler share one host object.
    if (record.emulatedBorderSampler) return record.emulatedBorderSampler;
    VkSamplerCreateInfo copy{};
    // A deep copy is needed because the custom color below is changed inside the pNext chain. With
    // a plain struct copy that change would land in the recorded create info.
    zandle_vk::deepcopy_VkSamplerCreateInfo(pool, VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
                                            &record.createInfo, &copy);
    switch (rawValue(copy.borderColor)) {
        case VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK:
            copy.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
            break;
        case VK_BORDER_COLOR_INT_TRANSPARENT_BLACK:
            copy.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
            break;
        case VK_BORDER_COLOR_FLOAT_CUSTOM_EXT:
        case VK_BORDER_COLOR_INT_CUSTOM_EXT:
            if (auto* custom = findInChain<VkSamplerCustomBorderColorCreateInfoEXT>(
                    copy.pNext, VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT)) {
                // Just the alpha channel changes; the guest's red, green and blue stay. The float
                // and integer forms share storage in a union, so the border color decides which
                // member is written.
                if (rawValue(copy.borderColor) == VK_BORDER_COLOR_FLOAT_CUSTOM_EXT) {
                    custom->customBorderColor.float32[3] = 1.0f;
                } else {
                    custom->customBorderColor.int32[3] = 128;
                }
            }
            break;
        // Borders that are already opaque keep their color.
        default:
            break;
    }
    VkSampler sampler = VK_NULL_HANDLE;
    const VkResult result = vk->vkCreateSampler(device, &copy, nullptr, &sampler);
    // Nothing is recorded on failure, so the next write with this sampler tries again.
    if (result != VK_SUCCESS || !sampler) {
        ERR("emulated-border sampler: the host answered %d; the guest's sampler stays", result);
        return VK_NULL_HANDLE;
    }
    record.emulatedBorderSampler = sampler;
    return sampler;
}

bool needsBorderSubstitution(const VkDescriptorImageInfo& info) {
    Impl& im = records();
    // Both halves have to ask for it: the view needs emulated alpha and the sampler is one whose
    // border depends on it. Lookups use find because the sampler handle of an immutable binding
    // was never checked and may be unknown; operator[] would add an empty record for it.
    auto view = im.imageViewInfo.find(info.imageView);
    if (view == im.imageViewInfo.end() || !view->second.needEmulatedAlpha) return false;
    auto sampler = im.samplerInfo.find(info.sampler);
    return sampler != im.samplerInfo.end() && sampler->second.needEmulatedAlpha;
}

}  // namespace

void updateDescriptorSetsLocked(tavoro::base::BumpPool* pool, VulkanDispatch* vk, VkDevice device,
                                uint32_t writeCount, const VkWriteDescriptorSet* writes,
                                uint32_t copyCount, const VkCopyDescriptorSet* copies,
                                bool emulatedAlphaView) {
    // False is a firm answer from the checks that no combined image sampler names such a view, so
    // the writes go to the driver as they are. True may be mere caution, and the scan below
    // settles it.
    if (!emulatedAlphaView) {
        vk->vkUpdateDescriptorSets(device, writeCount, writes, copyCount, copies);
        return;
    }
    // Holds the indices of the writes to change, each once: the inner loop stops at the first
    // descriptor that needs the other sampler.
    std::vector<uint32_t> marked;
    for (uint32_t i = 0; i < writeCount; ++i) {
        if (rawValue(writes[i].descriptorType) != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
        for (uint32_t k = 0; k < writes[i].descriptorCount; ++k) {
            if (needsBorderSubstitution(writes[i].pImageInfo[k])) {
                marked.push_back(i);
                break;
            }
        }
    }
    if (marked.empty()) {
        vk->vkUpdateDescriptorSets(device, writeCount, writes, copyCount, copies);
        return;
    }
    // The caller's writes are const, so the change is made on a shallow copy. Pointers in it still
    // lead to the caller's arrays, except pImageInfo of the marked writes, which is redirected
    // below.
    std::vector<VkWriteDescriptorSet> copied(writes, writes + writeCount);
    std::vector<std::vector<VkDescriptorImageInfo>> infos;
    // These vectors own the replaced image infos, and the copied writes point into them, so they
    // must live until vkUpdateDescriptorSets returns.
    infos.reserve(marked.size());
    for (uint32_t i : marked) {
        infos.emplace_back(copied[i].pImageInfo, copied[i].pImageInfo + copied[i].descriptorCount);
        for (VkDescriptorImageInfo& info : infos.back()) {
            if (!needsBorderSubstitution(info)) continue;
            // The record is known to exist, because needsBorderSubstitution just found it, so
            // operator[] adds nothing. A reference is needed as the new sampler is stored in it.
            Impl::SamplerInfo& record = records().samplerInfo[info.sampler];
            // When no border sampler could be made, the descriptor keeps the guest's sampler and
            // the update goes ahead.
            if (VkSampler border = emulatedBorderSampler(pool, vk, device, record)) {
                info.sampler = border;
            }
        }
        copied[i].pImageInfo = infos.back().data();
    }
    vk->vkUpdateDescriptorSets(device, writeCount, copied.data(), copyCount, copies);
}

// ---- Pools' sets.

void recordDescriptorSetLocked(VkDescriptorPool pool, VkDescriptorSetLayout layout,
                               uint64_t boxedSet, VkDescriptorSet hostSet) {
    // The pool, layout and set are looked up by host handle; the boxed handle is only stored. If
    // the pool or layout has no record, nothing is written, so both are looked up before the first
    // change.
    Impl& im = records();
    auto p = im.descriptorPoolInfo.find(pool);
    if (p == im.descriptorPoolInfo.end()) {
        ERR("initDescriptorSetInfoLocked: Cannot find poolInfo");
        return;
    }
    auto l = im.descriptorSetLayoutInfo.find(layout);
    if (l == im.descriptorSetLayoutInfo.end()) {
        ERR("initDescriptorSetInfoLocked: Cannot find setLayout");
        return;
    }
    // Each of these fields is assigned anew, so an old record under a handle value the driver uses
    // again can't show through here.
    Impl::DescriptorSetInfo& set = im.descriptorSetInfo[hostSet];
    set.pool = pool;
    set.device = p->second.device;
    // The shape is shared with the layout's record. Vulkan lets a layout be destroyed while sets
    // made from it live on, and the set's later writes and its uncharging still need the bindings.
    set.shape = l->second.shape;
    p->second.setHandles[hostSet] = boxedSet;
    ++p->second.liveSets;
    // Charges in the same order and by the same first fit as validateDescriptorSetAllocLocked did
    // on its scratch copy. After that check has passed under the same lock, each binding finds
    // room.
    for (const VkDescriptorSetLayoutBinding& b : set.shape->bindings) {
        chargeFirst(p->second.descriptorBudgets, b);
    }
}

// Drops the set's charges from its pool (the pool record exists).
static void unchargeSet(Impl::DescriptorPoolInfo& pool, const Impl::DescriptorSetInfo& set) {
    // Must run while the set's record exists, since the counts come from its shape. Each binding's
    // count comes off the first budget of its type with at least that much in use, so used can't
    // wrap below zero.
    if (pool.liveSets) --pool.liveSets;
    for (const VkDescriptorSetLayoutBinding& b : set.shape->bindings) {
        for (Impl::DescriptorBudget& budget : pool.descriptorBudgets) {
            if (budget.type == rawValue(b.descriptorType) && budget.used >= b.descriptorCount) {
                budget.used -= b.descriptorCount;
                break;
            }
        }
    }
}

// Clears the state's side only: records, boxes and charges. The host sets go with the driver's own
// reset or destruction of the pool, which the callers arrange.
void forgetDescriptorPoolSetsLocked(VkDescriptorPool pool, bool destroying) {
    Impl& im = records();
    auto p = im.descriptorPoolInfo.find(pool);
    if (p == im.descriptorPoolInfo.end()) return;
    Impl::DescriptorPoolInfo& info = p->second;
    for (const auto& [host, boxed] : info.setHandles) {
        // The set's record goes whichever kind of box it has, so a later write or copy naming the
        // set is refused.
        im.descriptorSetInfo.erase(host);
        // Pool ids stay (emptied) until the pool goes; every other set's box goes now.
        if (!info.poolIdSet.count(boxed)) deleteSetBox(boxed);
    }
    for (uint64_t id : info.poolIds) {
        if (destroying) {
            // On destruction the ids go too, including those with no set behind them, which the
            // loop over setHandles doesn't reach.
            deleteSetBox(id);
        } else {
            // On a reset the id keeps its number and resolves to no host set, ready to be pointed
            // at a new one.
            setPoolIdUnderlying(id, VK_NULL_HANDLE);
        }
    }
    if (destroying) {
        info.poolIds.clear();
        info.poolIdSet.clear();
    }
    // With the charges gone as well, a reset pool validates allocations like a new one. On
    // destruction the record is left empty for the caller to erase.
    info.liveSets = 0;
    info.setHandles.clear();
    for (Impl::DescriptorBudget& b : info.descriptorBudgets) b.used = 0;
}

VkResult validateDescriptorSetAllocLocked(const VkDescriptorSetAllocateInfo& info,
                                          VkDevice device) {
    Impl& im = records();
    const Impl::DescriptorPoolInfo* pool = recordOfDevice(im.descriptorPoolInfo, info.descriptorPool, device);
    // A pool without a record is a failure of another kind than a full one. The out-of-pool
    // answers below are the driver's usual ones, which a guest can meet by making another pool.
    if (!pool) return VK_ERROR_INITIALIZATION_FAILED;
    // Written as a subtraction so that a huge requested count can't overflow a sum. With maxSets 8
    // and 6 live, 2 are left and a request for 3 is refused.
    if (pool->maxSets - pool->liveSets < info.descriptorSetCount) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    // Charges a copy, so a request refused halfway leaves the pool as it was. The copy carries
    // over from set to set, so they are judged together: three sets of 4 against a budget of 10
    // use 4, then 8, and the third finds only 2 left.
    std::vector<Impl::DescriptorBudget> scratch = pool->descriptorBudgets;
    for (uint32_t i = 0; i < info.descriptorSetCount; ++i) {
        const Impl::DescriptorSetLayoutInfo* layout =
            recordOfDevice(im.descriptorSetLayoutInfo, info.pSetLayouts[i], device);
        if (!layout) return VK_ERROR_INITIALIZATION_FAILED;
        if (!layout->shape->bindings.empty() && scratch.empty()) return VK_ERROR_OUT_OF_POOL_MEMORY;
        for (const VkDescriptorSetLayoutBinding& b : layout->shape->bindings) {
            if (!chargeFirst(scratch, b)) return VK_ERROR_OUT_OF_POOL_MEMORY;
        }
    }
    return VK_SUCCESS;
}

// Destroys a device's remaining pools and all the state holds for them. The handles are gathered
// first because the second loop erases from the map the first one walks.
void teardownDescriptorPoolsLocked(VkDevice device, VulkanDispatch* vk) {
    Impl& im = records();
    std::vector<VkDescriptorPool> pools;
    for (const auto& [pool, info] : im.descriptorPoolInfo) {
        if (info.device == device) pools.push_back(pool);
    }
    for (VkDescriptorPool pool : pools) {
        vk->vkDestroyDescriptorPool(device, pool, nullptr);
        // Must come before the record is erased: the boxes and pool ids to drop are listed only
        // there.
        forgetDescriptorPoolSetsLocked(pool, true);
        zandle_vk::deleteHandle(im.descriptorPoolInfo[pool].boxedHandle, 12);
        im.descriptorPoolInfo.erase(pool);
    }
}

// Besides layouts, this clears the device's buffer views and descriptor update templates. Entries
// of other devices are stepped over, and an erase hands back the next position, so the walk goes
// on after the map has changed.
void teardownDescriptorSetLayoutsLocked(VkDevice device, VulkanDispatch* vk) {
    Impl& im = records();
    for (auto it = im.descriptorSetLayoutInfo.begin(); it != im.descriptorSetLayoutInfo.end();) {
        if (it->second.device != device) {
            ++it;
            continue;
        }
        vk->vkDestroyDescriptorSetLayout(device, it->first, nullptr);
        zandle_vk::deleteHandle(it->second.boxedHandle, 11);
        it = im.descriptorSetLayoutInfo.erase(it);
    }
    for (auto it = im.bufferViewInfo.begin(); it != im.bufferViewInfo.end();) {
        if (it->second.device != device) {
            ++it;
            continue;
        }
        vk->vkDestroyBufferView(device, it->first, nullptr);
        // A buffer view's record holds no box, so the box is found from the host handle. Layouts
        // keep theirs in the record and need no such lookup.
        zandle_vk::deleteHandle(zandle_vk::boxedHandleManager().getBoxedFromUnboxed(u64(it->first)),
                                8);
        it = im.bufferViewInfo.erase(it);
    }
    for (auto it = im.descriptorUpdateTemplateInfo.begin();
         it != im.descriptorUpdateTemplateInfo.end();) {
        if (it->second.device != device) {
            ++it;
            continue;
        }
        vk->vkDestroyDescriptorUpdateTemplate(device, it->first, nullptr);
        zandle_vk::deleteHandle(zandle_vk::boxedHandleManager().getBoxedFromUnboxed(u64(it->first)),
                                16);
        it = im.descriptorUpdateTemplateInfo.erase(it);
    }
}

}  // namespace zandle_vk::decoder_state

// ---- Buffer views.

VkResult VkDecoderGlobalState::on_vkCreateBufferView(Pool* pool, VkDevice device,
                                                     const VkBufferViewCreateInfo* pCreateInfo,
                                                     const VkAllocationCallbacks*,
                                                     VkBufferView* pView) {
    static const char* const kFunction = "on_vkCreateBufferView";
    // Cleared before any check, so a refused or failed call leaves a null handle rather than
    // whatever the memory held.
    if (pView) *pView = VK_NULL_HANDLE;
    if (!pCreateInfo || !pView) {
        refuse(kFunction, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    // The handle is used as the host's own: the records are keyed by host handles, and the same
    // value goes on to the driver in the copied create info.
    if (!recordOfDevice(records().bufferInfo, pCreateInfo->buffer, d.host)) {
        refuse(kFunction, "buffer without a record of this device");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkBufferViewCreateInfo copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, pCreateInfo->pNext);
    VkBufferView view = VK_NULL_HANDLE;
    const VkResult result = d.vk->vkCreateBufferView(d.host, &copy, nullptr, &view);
    if (result != VK_SUCCESS) return result;
    const VkBufferView boxed = zandle_vk::new_boxed_non_dispatchable_VkBufferView(view);
    if (!boxed) {
        // Without a box the guest could never name the view to destroy it, so the host object is
        // taken back at once.
        d.vk->vkDestroyBufferView(d.host, view, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // From here on the view counts as known, and descriptor writes that name it pass the check.
    records().bufferViewInfo[view] = {d.host};
    *pView = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyBufferView(Pool*, VkDevice device, VkBufferView bufferView,
                                                  const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyBufferView";
    if (bufferView == VK_NULL_HANDLE) return;
    // Declared ahead of the lock so that it is destroyed after it: the drain then runs once this
    // function has let go of the state.
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    if (!recordOfDevice(records().bufferViewInfo, bufferView, d.host)) {
        return refuse(kFunction, "buffer view without a record of this device");
    }
    // The record goes in the same hold of the lock that hands over the destruction, so a write
    // checked later can't name the view any more.
    destroyPastDriverCalls(d.vk->vkDestroyBufferView, d.host, bufferView);
    records().bufferViewInfo.erase(bufferView);
}

// ---- Layouts.

VkResult VkDecoderGlobalState::on_vkCreateDescriptorSetLayout(
    Pool* pool, VkDevice device, const VkDescriptorSetLayoutCreateInfo* pCreateInfo,
    const VkAllocationCallbacks*, VkDescriptorSetLayout* pSetLayout) {
    static const char* const kFunction = "on_vkCreateDescriptorSetLayout";
    if (pSetLayout) *pSetLayout = VK_NULL_HANDLE;
    // Bindings may be null only when their count is 0; a layout with no bindings is valid and gets
    // an empty shape.
    if (!pCreateInfo || !pSetLayout || (pCreateInfo->bindingCount && !pCreateInfo->pBindings)) {
        refuse(kFunction, "no create info, bindings or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    // Filled in from the guest's bindings before the driver is called, and dropped by its shared
    // pointer if any check below refuses.
    auto shape = std::make_shared<Impl::DescriptorLayoutShape>();
    const VkPhysicalDeviceLimits* limits = deviceLimitsOf(d);
    const bool updateAfterBind =
        (pCreateInfo->flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT) != 0;
    for (uint32_t i = 0; i < pCreateInfo->bindingCount; ++i) {
        VkDescriptorSetLayoutBinding b = pCreateInfo->pBindings[i];
        const uint32_t type = rawValue(b.descriptorType);
        // No descriptor type has the top bit: such a value is no VkDescriptorType at all.
        if (type > 0x7FFFFFFFu) {
            refuse(kFunction, "a descriptor type past every type's range");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        // Drivers size a layout by its largest binding number and its descriptor counts.
        if (b.binding > zandle_vk::kMaxDescriptorBindingNumber) {
            refuse(kFunction, "a binding number past the limit");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (b.descriptorCount > bindingDescriptorLimit(limits, type, updateAfterBind)) {
            refuse(kFunction, "a descriptor count past the device's limit");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        const bool samplerKind = type == VK_DESCRIPTOR_TYPE_SAMPLER ||
                                 type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        // Vulkan reads pImmutableSamplers only for these two types, so for others the pointer may
        // be garbage and must not be followed. An empty binding has no samplers to read either.
        const bool immutable = samplerKind && b.pImmutableSamplers && b.descriptorCount;
        for (uint32_t k = 0; immutable && k < b.descriptorCount; ++k) {
            if (!recordOfDevice(records().samplerInfo, b.pImmutableSamplers[k], d.host)) {
                refuse(kFunction, "an immutable sampler without a record of this device");
                return VK_ERROR_INITIALIZATION_FAILED;
            }
        }
        for (const Impl::DescriptorBindingShape& other : shape->sorted) {
            if (other.binding == b.binding) {
                refuse(kFunction, "a binding number listed twice");
                return VK_ERROR_INITIALIZATION_FAILED;
            }
        }
        shape->sorted.push_back({b.binding, b.descriptorType, b.descriptorCount, immutable});
        // The guest's sampler array doesn't outlive this command, so the kept binding drops the
        // pointer. The shape remembers just whether there were immutable samplers; the driver
        // still gets the original bindings.
        b.pImmutableSamplers = nullptr;
        shape->bindings.push_back(b);
    }
    // The guest may list bindings in any order. The binary search and the rolling over into
    // following bindings both need ascending numbers.
    std::sort(shape->sorted.begin(), shape->sorted.end(),
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    if (!shape->sorted.empty() && shape->sorted.back().binding < kDenseBindingLimit) {
        // One entry for each number up to the largest: a last binding of 255 gives 256 entries,
        // while 256 gives no index and leaves the layout to the binary search. The offset of one
        // keeps 0 for numbers the layout lacks.
        shape->slotOfBinding.assign(shape->sorted.back().binding + 1, 0);
        for (size_t i = 0; i < shape->sorted.size(); ++i) {
            shape->slotOfBinding[shape->sorted[i].binding] = static_cast<uint32_t>(i + 1);
        }
    }
    VkDescriptorSetLayoutCreateInfo copy = *pCreateInfo;
    copy.pNext =
        hostChain(pool, VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, pCreateInfo->pNext);
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    const VkResult result = d.vk->vkCreateDescriptorSetLayout(d.host, &copy, nullptr, &layout);
    if (result != VK_SUCCESS) return result;
    const VkDescriptorSetLayout boxed =
        zandle_vk::new_boxed_non_dispatchable_VkDescriptorSetLayout(layout);
    if (!boxed) {
        d.vk->vkDestroyDescriptorSetLayout(d.host, layout, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The layout's record holds the first reference to the shape; each set allocated with the
    // layout adds its own.
    records().descriptorSetLayoutInfo[layout] = {d.host, u64(boxed), std::move(shape)};
    *pSetLayout = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyDescriptorSetLayout(Pool*, VkDevice device,
                                                           VkDescriptorSetLayout layout,
                                                           const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyDescriptorSetLayout";
    if (layout == VK_NULL_HANDLE) return;
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    if (!recordOfDevice(records().descriptorSetLayoutInfo, layout, d.host)) {
        return refuse(kFunction, "layout without a record of this device");
    }
    // Sets made with this layout keep working: they hold the shape themselves and don't look the
    // layout up again.
    destroyPastDriverCalls(d.vk->vkDestroyDescriptorSetLayout, d.host, layout);
    records().descriptorSetLayoutInfo.erase(layout);
}

// ---- Pools.

VkResult VkDecoderGlobalState::on_vkCreateDescriptorPool(Pool* pool, VkDevice device,
                                                         const VkDescriptorPoolCreateInfo* pCreateInfo,
                                                         const VkAllocationCallbacks*,
                                                         VkDescriptorPool* pDescriptorPool) {
    static const char* const kFunction = "on_vkCreateDescriptorPool";
    if (pDescriptorPool) *pDescriptorPool = VK_NULL_HANDLE;
    if (!pCreateInfo || !pDescriptorPool ||
        (pCreateInfo->poolSizeCount && !pCreateInfo->pPoolSizes)) {
        refuse(kFunction, "no create info, pool sizes or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Drivers make room for every set and descriptor a pool may hold when it is created.
    uint64_t descriptors = 0;
    // The 64-bit sum keeps large counts from wrapping: two sizes of 0x80000000 add up to
    // 0x100000000, where 32 bits would give 0 and pass the limit below.
    for (uint32_t i = 0; i < pCreateInfo->poolSizeCount; ++i) {
        descriptors += pCreateInfo->pPoolSizes[i].descriptorCount;
    }
    if (pCreateInfo->maxSets > zandle_vk::kMaxDescriptorPoolSets ||
        descriptors > zandle_vk::kMaxDescriptorPoolDescriptors) {
        refuse(kFunction, "more sets or descriptors than a pool may hold");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const bool batched = fc::isEnabled(fc::VulkanBatchedDescriptorSetUpdate);
    // With batched updates the pool makes one box for every set it may hold, right here, so
    // maxSets has a second limit that is tested before the driver makes the pool.
    if (batched && pCreateInfo->maxSets > kMaxDescriptorPoolIds) {
        refuse(kFunction, "more sets than a pool makes ids for");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    VkDescriptorPoolCreateInfo copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, pCreateInfo->pNext);
    VkDescriptorPool hostPool = VK_NULL_HANDLE;
    const VkResult result = d.vk->vkCreateDescriptorPool(d.host, &copy, nullptr, &hostPool);
    if (result != VK_SUCCESS) return result;
    Impl::DescriptorPoolInfo info;
    info.device = d.host;
    info.flags = pCreateInfo->flags;
    info.maxSets = pCreateInfo->maxSets;
    // One budget for each size the guest listed. Two entries of the same type stay apart, and
    // chargeFirst tries them in this order.
    for (uint32_t i = 0; i < pCreateInfo->poolSizeCount; ++i) {
        info.descriptorBudgets.push_back({rawValue(pCreateInfo->pPoolSizes[i].type),
                                          pCreateInfo->pPoolSizes[i].descriptorCount, 0});
    }
    bool boxesMade = true;
    if (batched) {
        info.poolIds.reserve(info.maxSets);
        for (uint32_t i = 0; i < info.maxSets && boxesMade; ++i) {
            // An id is a set box with host handle 0. It gets a real set later, through
            // setDescriptorPoolIdLocked. The vector keeps the ids in order, and the set answers
            // quickly whether a box is one of them.
            const uint64_t id = zandle_vk::newBoxedNonDispatchable(0, kDescriptorSetTag);
            boxesMade = id != 0;
            if (id) {
                info.poolIds.push_back(id);
                info.poolIdSet.insert(id);
            }
        }
    }
    const VkDescriptorPool boxed =
        boxesMade ? zandle_vk::new_boxed_non_dispatchable_VkDescriptorPool(hostPool)
                  : VK_NULL_HANDLE;
    // Covers a failed id as well as a failed pool box. The ids made so far are listed in info,
    // which isn't in the records yet, so this is the one place that can undo them.
    if (!boxed) {
        for (uint64_t id : info.poolIds) deleteSetBox(id);
        d.vk->vkDestroyDescriptorPool(d.host, hostPool, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    info.boxedHandle = u64(boxed);
    records().descriptorPoolInfo[hostPool] = std::move(info);
    *pDescriptorPool = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyDescriptorPool(Pool*, VkDevice device,
                                                      VkDescriptorPool descriptorPool,
                                                      const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyDescriptorPool";
    if (descriptorPool == VK_NULL_HANDLE) return;
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    if (!recordOfDevice(records().descriptorPoolInfo, descriptorPool, d.host)) {
        return refuse(kFunction, "pool without a record of this device");
    }
    // Its sets' boxes go in this hold of the lock, before the step can run.
    destroyPastDriverCalls(d.vk->vkDestroyDescriptorPool, d.host, descriptorPool);
    // Comes before the erase, since it works from the pool's record.
    forgetDescriptorPoolSetsLocked(descriptorPool, true);
    records().descriptorPoolInfo.erase(descriptorPool);
}

VkResult VkDecoderGlobalState::on_vkResetDescriptorPool(Pool*, VkDevice device,
                                                        VkDescriptorPool descriptorPool,
                                                        VkDescriptorPoolResetFlags flags) {
    static const char* const kFunction = "on_vkResetDescriptorPool";
    {
        // The inner block ends the lock's hold before waitForFreedSets, which returns without
        // waiting while its caller has the lock.
        StateLock hold;
        ResolvedDevice d;
        if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
        if (!recordOfDevice(records().descriptorPoolInfo, descriptorPool, d.host)) {
            refuse(kFunction, "pool without a record of this device");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        // The sets' boxes go first; the driver frees them past the direct calls that may have
        // found one (the reset always succeeds).
        forgetDescriptorPoolSetsLocked(descriptorPool, false);
        // The handles and flags are captured by value because the step may run after this
        // function's locals are gone.
        zandle_vk::runPastDriverCalls([vk = d.vk, host = d.host, descriptorPool, flags] {
            vk->vkResetDescriptorPool(host, descriptorPool, flags);
        });
    }
    waitForFreedSets();
    return VK_SUCCESS;
}

// ---- Sets.

VkResult VkDecoderGlobalState::on_vkAllocateDescriptorSets(
    Pool*, VkDevice device, const VkDescriptorSetAllocateInfo* pAllocateInfo,
    VkDescriptorSet* pDescriptorSets) {
    static const char* const kFunction = "on_vkAllocateDescriptorSets";
    if (!pAllocateInfo || (pAllocateInfo->descriptorSetCount &&
                           (!pAllocateInfo->pSetLayouts || !pDescriptorSets))) {
        refuse(kFunction, "no allocate info, layouts or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const uint32_t count = pAllocateInfo->descriptorSetCount;
    // All outputs are null before the first check that can fail, so the guest finds no stale
    // handles after a refusal.
    std::fill(pDescriptorSets, pDescriptorSets + count, VK_NULL_HANDLE);
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    // Runs under the same hold of the lock as the recording below, so the room it found can't be
    // taken by another thread in between.
    const VkResult check = validateDescriptorSetAllocLocked(*pAllocateInfo, d.host);
    if (check != VK_SUCCESS) return check;
    VkDescriptorSetAllocateInfo copy = *pAllocateInfo;
    copy.pNext = nullptr;
    const VkResult result = d.vk->vkAllocateDescriptorSets(d.host, &copy, pDescriptorSets);
    if (result != VK_SUCCESS) return result;
    for (uint32_t i = 0; i < count; ++i) {
        // The driver wrote host handles into the guest's output array. Each is read out first,
        // then its slot is overwritten with the box, so the guest sees boxes only.
        const VkDescriptorSet host = pDescriptorSets[i];
        const VkDescriptorSet boxed = zandle_vk::new_boxed_non_dispatchable_VkDescriptorSet(host);
        recordDescriptorSetLocked(pAllocateInfo->descriptorPool, pAllocateInfo->pSetLayouts[i],
                                  u64(boxed), host);
        pDescriptorSets[i] = boxed;
    }
    return VK_SUCCESS;
}

namespace {

VkResult freeDescriptorSets(VkDevice device, VkDescriptorPool descriptorPool,
                            uint32_t descriptorSetCount, const VkDescriptorSet* pDescriptorSets) {
    static const char* const kFunction = "on_vkFreeDescriptorSets";
    if (descriptorSetCount && !pDescriptorSets) {
        refuse(kFunction, "no sets");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The whole list is checked before anything changes, so a refused call frees nothing.
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    Impl& im = records();
    Impl::DescriptorPoolInfo* pool = recordOfDevice(im.descriptorPoolInfo, descriptorPool, d.host);
    if (!pool) {
        refuse(kFunction, "pool without a record of this device");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Vulkan allows single sets to be freed only from pools made with this flag; sets of other
    // pools go with a reset or the pool itself.
    if (!(pool->flags & VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT)) {
        refuse(kFunction, "a pool made without freeing sets");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Null sets (empty pool ids among them) are skipped by the driver; every other set is one
    // of this pool's, each named once.
    std::vector<VkDescriptorSet> hosts;
    for (uint32_t i = 0; i < descriptorSetCount; ++i) {
        const VkDescriptorSet set = pDescriptorSets[i];
        if (set == VK_NULL_HANDLE) continue;
        auto it = im.descriptorSetInfo.find(set);
        if (it == im.descriptorSetInfo.end() || it->second.pool != descriptorPool) {
            refuse(kFunction, "a set of another pool or without a record");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        // A set named twice would be uncharged twice, and its record would already be gone the
        // second time.
        if (std::find(hosts.begin(), hosts.end(), set) != hosts.end()) {
            refuse(kFunction, "a set named twice");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        hosts.push_back(set);
    }
    // A list of nulls is a success that needs no driver step.
    if (hosts.empty()) return VK_SUCCESS;
    // The sets' boxes and records go first; the driver frees them past the direct calls that may
    // have found one (a free always succeeds).
    for (VkDescriptorSet set : hosts) {
        auto record = im.descriptorSetInfo.find(set);
        // Reads the bindings from the set's record, so it has to come before the erase below.
        unchargeSet(*pool, record->second);
        auto listed = pool->setHandles.find(set);
        if (listed == pool->setHandles.end()) continue;
        // A pool id belongs to the pool for as long as it lives, so it is emptied and can be
        // pointed at another set; an ordinary box is dropped for good.
        if (pool->poolIdSet.count(listed->second)) {
            setPoolIdUnderlying(listed->second, VK_NULL_HANDLE);
        } else {
            deleteSetBox(listed->second);
        }
        pool->setHandles.erase(listed);
        im.descriptorSetInfo.erase(record);
    }
    // Takes its own copy of the list, since the step may run after this function has returned.
    zandle_vk::runPastDriverCalls([vk = d.vk, host = d.host, descriptorPool, hosts] {
        vk->vkFreeDescriptorSets(host, descriptorPool, static_cast<uint32_t>(hosts.size()),
                                 hosts.data());
    });
    return VK_SUCCESS;
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkFreeDescriptorSets(Pool*, VkDevice device,
                                                       VkDescriptorPool descriptorPool,
                                                       uint32_t descriptorSetCount,
                                                       const VkDescriptorSet* pDescriptorSets) {
    const VkResult result = freeDescriptorSets(device, descriptorPool, descriptorSetCount,
                                               pDescriptorSets);
    // The lock was taken and released inside freeDescriptorSets, so the wait runs without it. It
    // runs after a refusal too, where it at most drains steps that were already pending.
    waitForFreedSets();
    return result;
}


// Checks all writes and copies, then hands them over in a single update. One bad entry refuses the
// whole command, so the driver doesn't see part of it.
void VkDecoderGlobalState::on_vkUpdateDescriptorSets(Pool* pool, VkDevice device,
                                                     uint32_t descriptorWriteCount,
                                                     const VkWriteDescriptorSet* pDescriptorWrites,
                                                     uint32_t descriptorCopyCount,
                                                     const VkCopyDescriptorSet* pDescriptorCopies) {
    static const char* const kFunction = "on_vkUpdateDescriptorSets";
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    bool emulatedAlphaView = true;
    // No shape is passed, so each write is checked against the layout of the set it names.
    const char* why = checkDescriptorWritesLocked(d.host, nullptr, descriptorWriteCount,
                                                  pDescriptorWrites, &emulatedAlphaView);
    // Copies are checked only if the writes passed, and the first reason found is the one
    // reported.
    if (!why) why = checkCopies(d.host, descriptorCopyCount, pDescriptorCopies);
    if (why) return refuse(kFunction, why);
    updateDescriptorSetsLocked(pool, d.vk, d.host, descriptorWriteCount, pDescriptorWrites,
                               descriptorCopyCount, pDescriptorCopies, emulatedAlphaView);
}

// The decoder state's own helpers for the template and commit handlers.
namespace zandle_vk::decoder_state {

// Gives 0 for a box that doesn't resolve and for a pool id without a set.
uint64_t hostOfDescriptorSetBox(uint64_t boxed) { return hostOfBox(boxed); }
// Changes the box alone. The set's record and the pool's charges are kept by
// recordDescriptorSetLocked, and a null host empties the id.
void setDescriptorPoolIdLocked(uint64_t poolId, VkDescriptorSet host) {
    setPoolIdUnderlying(poolId, host);
}

}  // namespace zandle_vk::decoder_state
