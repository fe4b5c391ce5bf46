// Hand-written cases of instance, physical-device, device and queue commands, and of private
// data. What they add to the common sequence:
//  - device groups list boxed physical devices, boxed before the reply is written (a host
//    handle never reaches the guest; one the registry does not know goes as 0);
//  - vkGetDeviceQueue2 answers the boxed queue, the value vkGetDeviceQueue gives;
//  - private-data slots are ids of the decoder's id table (big-endian on the wire), and the
//    objects private data is attached to are boxed handles translated by their type; an
//    unknown slot or object refuses the command. Slots a guest leaves go before their device.

#include <algorithm>

#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "base/Stream.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkHostValueIds.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanTransforms.h"
#include "stream-servers/vulkan/codec/VulkanValueChecks.h"

namespace zandle_vk {

namespace {

using vkdec::Refusal;

// The last steps of every case: the pool released, the sequence step taken.
VkCommandOutcome endCase(VkCommandFrame& f, VkCommandOutcome outcome) {
    // The cases that reply call this after their Reply block has closed, because the reply is
    // written from structures read out of the packet. A framing fault returns before reaching it,
    // so neither step runs on that path.
    f.readStream->clearPool();
    f.advanceSequence();
    return outcome;
}

// A missing host entry refuses a command that is not refused already.
template <class Pfn>
Refusal entryOf(Refusal refusal, VulkanDispatch* vk, Pfn VulkanDispatch::*entry) {
    // The refusal is tested first because vk is null when an earlier check failed; the short
    // circuit keeps the member access off a null table. An earlier refusal is passed through
    // unchanged, so the first cause found is the one noted.
    if (refusal == Refusal::None && !(vk->*entry)) return Refusal::MissingEntry;
    return refusal;
}


// Both forms of the device-group enumeration; `entry` is the host entry of the form.
VkCommandOutcome enumerateGroups(VkCommandFrame& f, const char* name, uint32_t opcode,
                                 PFN_vkEnumeratePhysicalDeviceGroups VulkanDispatch::*entry) {
    vkdec::CaseScope scope(f, name);
    vkdec::PacketReader in(f);
    const VkInstance instance = in.value<VkInstance>();
    const VkInstance instanceHost = unbox_VkInstance(instance);
    // The count and the array are both optional on the wire, each preceded by its own marker. A
    // guest that only asks how many groups exist sends the count marker alone, which leaves
    // pGroups null.
    uint32_t* pCount = in.marker() ? in.copy<uint32_t>(1) : nullptr;
    VkPhysicalDeviceGroupProperties* pGroups = nullptr;
    // Holds the capacity of the guest's array until the host call, then the number of groups to
    // send back. It stays 0 when no array was sent, so the loops below do nothing.
    uint64_t n = 0;
    if (in.marker()) {
        // An array without a count gets capacity 0 here and is turned into a NullPointer refusal
        // further down, before the host is called.
        n = pCount ? *pCount : 0;
        pGroups = in.storage<VkPhysicalDeviceGroupProperties>(n);
        // The loop stops at the first failed read, so a count larger than the packet can fill does
        // not keep decoding past the fault.
        for (uint64_t i = 0; pGroups && i < n && !in.failed(); ++i) {
            reservedunmarshal_VkPhysicalDeviceGroupProperties(
                in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, pGroups + i, in.cursor());
        }
    }
    in.finish();
    // This comes before the transforms because after a failed read the later groups may not have
    // been decoded.
    if (in.failed()) return vkdec::framingFault(f, name);
    for (uint64_t i = 0; pGroups && i < n; ++i) {
        transform_tohost_VkPhysicalDeviceGroupProperties(f.globalState, pGroups + i);
    }
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(instance), vkdec::logValue(pCount),
                                   vkdec::logValue(pGroups)};
        vkdec::logCall(f, name, values, 3);
    }
    Refusal refusal = in.unresolved() ? Refusal::UnknownHandle : Refusal::None;
    if (refusal == Refusal::None && !pCount) refusal = Refusal::NullPointer;
    // The dispatch table is looked up from the boxed instance, while the call itself takes the
    // unboxed one. A null instance skips the lookup and ends as NoDispatch, so vk is non-null from
    // here on whenever refusal is None.
    VulkanDispatch* vk = refusal == Refusal::None && instance ? dispatch_VkInstance(instance) : nullptr;
    if (refusal == Refusal::None && !vk) refusal = Refusal::NoDispatch;
    refusal = entryOf(refusal, vk, entry);
    VkResult result = VK_SUCCESS;
    if (refusal == Refusal::None) {
        // The host writes the count and the groups in place, over what the guest sent. With a null
        // pGroups it only reports how many groups there are.
        result = (vk->*entry)(instanceHost, pCount, pGroups);
        vkdec::checkResult(f, result, opcode);
    } else {
        vkdec::noteRefusal(f, name, refusal);
        result = vkdec::refusalResult(refusal);
        // A refused call still answers in the shape the guest expects. Count 0 makes n 0 below, so
        // the reply carries the two markers, a zero count, no groups and the refusal's result.
        if (pCount) *pCount = 0;
        vkdec::zeroStructs(pGroups, sizeof(VkPhysicalDeviceGroupProperties), n, true);
    }
    if (pGroups && pCount) {
        // Keeps the later loops inside the array that was allocated, whatever count the driver
        // left. With room for 4 groups and 2 found, n becomes 2 and two groups are sent; a
        // reported 5 would be cut to 4. A count-only query skips this, so its total reaches the
        // guest uncut.
        if (*pCount > n) *pCount = static_cast<uint32_t>(n);
        n = *pCount;
    }
    // The guest knows physical devices by their boxes only.
    for (uint64_t i = 0; pGroups && i < n; ++i) {
        VkPhysicalDeviceGroupProperties& g = pGroups[i];
        // The count bounds which entries are treated as host handles, so it is limited to the
        // length of the fixed array before it is used.
        g.physicalDeviceCount = std::min<uint32_t>(g.physicalDeviceCount, VK_MAX_DEVICE_GROUP_SIZE);
        // Goes through the whole fixed array rather than the first physicalDeviceCount entries.
        // With a count of 1, entry 0 is boxed and the rest become null, so no leftover value from
        // the driver or the request stays in the structure that is marshaled.
        for (uint32_t j = 0; j < VK_MAX_DEVICE_GROUP_SIZE; ++j) {
            g.physicalDevices[j] = j < g.physicalDeviceCount
                                       ? unboxed_to_boxed_VkPhysicalDevice(g.physicalDevices[j])
                                       : VK_NULL_HANDLE;
        }
    }
    VkCommandOutcome outcome;
    {
        vkdec::Reply out(f);
        // The markers repeat which pointers the guest passed, and the order is count, groups, then
        // result. A guest that sent no array gets a null marker and no group data.
        out.marker(pCount);
        if (pCount) out.value(*pCount);
        out.marker(pGroups);
        for (uint64_t i = 0; pGroups && i < n; ++i) {
            // Boxing has to be finished by now, since this loop writes each group to the stream
            // right after its transform.
            transform_fromhost_VkPhysicalDeviceGroupProperties(f.globalState, pGroups + i);
            marshal_VkPhysicalDeviceGroupProperties(out.stream(), VK_STRUCTURE_TYPE_MAX_ENUM,
                                                    pGroups + i);
        }
        out.value(result);
        outcome = out.commit();
    }
    return endCase(f, outcome);
}

// The host objects private data names: the object by its type, the slot by its id.
Refusal privateDataTarget(VkDevice deviceHost, VkObjectType objectType, uint64_t objectHandle,
                          uint64_t slotId, uint64_t* object, VkPrivateDataSlot* slot) {
    uint64_t hostSlot = 0;
    // The object is resolved first and the slot only if that succeeded. The slot lookup is given
    // the kind and the host device as well as the id, so an id is looked up as a private-data slot
    // of this device. Callers must use the two outputs only when the result is None, as the object
    // may be filled in when the slot is not.
    if (!hostObjectOfType(objectType, objectHandle, object) ||
        !HostValueIds::get().find(slotId, HostValueKind::PrivateDataSlot, deviceHost, &hostSlot)) {
        return Refusal::UnknownHandle;
    }
    *slot = reinterpret_cast<VkPrivateDataSlot>(static_cast<uintptr_t>(hostSlot));
    return Refusal::None;
}

}  // namespace

// Nothing is added to the common sequence here; the packet is left untouched for it to read.
VkCommandOutcome decode_vkGetInstanceProcAddr(VkCommandFrame& f) {
    return decode_vkGetInstanceProcAddr_common(f);
}

// The core and KHR commands share one body but each requires its own host entry. A driver that
// offers only one of them gets a MissingEntry refusal for the other, with no fallback between the
// two.
VkCommandOutcome decode_vkEnumeratePhysicalDeviceGroups(VkCommandFrame& f) {
    return enumerateGroups(f, "vkEnumeratePhysicalDeviceGroups", OP_vkEnumeratePhysicalDeviceGroups,
                           &VulkanDispatch::vkEnumeratePhysicalDeviceGroups);
}

VkCommandOutcome decode_vkEnumeratePhysicalDeviceGroupsKHR(VkCommandFrame& f) {
    return enumerateGroups(f, "vkEnumeratePhysicalDeviceGroupsKHR",
                           OP_vkEnumeratePhysicalDeviceGroupsKHR,
                           &VulkanDispatch::vkEnumeratePhysicalDeviceGroupsKHR);
}

VkCommandOutcome decode_vkGetDeviceProcAddr(VkCommandFrame& f) {
    return decode_vkGetDeviceProcAddr_common(f);
}

// Reads the device, the queue info and the guest's output value, asks the host for the queue and
// replies with its box. The command has no result code, so a refusal shows to the guest only as a
// null queue.
VkCommandOutcome decode_vkGetDeviceQueue2(VkCommandFrame& f) {
    static const char* const kName = "vkGetDeviceQueue2";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    VkDeviceQueueInfo2* info = in.storage<VkDeviceQueueInfo2>(1);
    if (info) {
        reservedunmarshal_VkDeviceQueueInfo2(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, info,
                                             in.cursor());
    }
    // The guest's output slot travels in the packet too and must be consumed for the framing to
    // come out right. Its value is logged and then replaced on both paths below.
    VkQueue queue = in.value<VkQueue>();
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    // The values are checked before the to-host transform, so a structure with a refused value is
    // neither transformed nor handed to the driver. It is a refusal and not a framing fault, so
    // the guest still gets its reply.
    if (info && !value_checks::check(info)) in.refuseValue();
    if (!in.badValue()) transform_tohost_VkDeviceQueueInfo2(f.globalState, info);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(info),
                                   vkdec::logValue(queue)};
        vkdec::logCall(f, kName, values, 3);
    }
    VulkanDispatch* vk = nullptr;
    const Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkGetDeviceQueue2,
                                 in.badValue());
    if (refusal == Refusal::None) {
        vk->vkGetDeviceQueue2(deviceHost, info, &queue);
        // Queues are boxed when their device is made; one without a box is not the guest's.
        queue = queue ? unboxed_to_boxed_VkQueue(queue) : VK_NULL_HANDLE;
    } else {
        vkdec::noteRefusal(f, kName, refusal);
        // Without this the reply would echo the value the guest sent in its output slot.
        queue = VK_NULL_HANDLE;
    }
    VkCommandOutcome outcome;
    {
        vkdec::Reply out(f);
        out.value(queue);
        outcome = out.commit();
    }
    return endCase(f, outcome);
}

// Destroys the slots left on the device, then hands the boxed device to the global state, which
// takes over the destruction. The command returns nothing, so no reply is opened.
VkCommandOutcome decode_vkDestroyDevice(VkCommandFrame& f) {
    static const char* const kName = "vkDestroyDevice";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    // The guest's allocator is decoded only to move the cursor past it. Its function pointers
    // belong to the guest's address space, so the host calls are given a null allocator.
    if (in.marker()) {
        auto* allocator = in.storage<VkAllocationCallbacks>(1);
        if (allocator) {
            reservedunmarshal_VkAllocationCallbacks(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM,
                                                    allocator, in.cursor());
        }
    }
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device)};
        vkdec::logCall(f, kName, values, 1);
    }
    // Only a device that could not be resolved is refused. A null device is accepted, skips the
    // slot cleanup and is passed on to the global state.
    if (in.unresolved()) {
        vkdec::noteRefusal(f, kName, Refusal::UnknownHandle);
    } else {
        // The private-data slots the guest left on the device go before it.
        if (deviceHost) {
            VulkanDispatch* vk = dispatch_VkDevice(device);
            // Takes the device's slots out of the table and yields their host handles, so their
            // ids stop resolving before the handles are destroyed. Vulkan requires a device's
            // child objects to be destroyed before it, which is why this loop precedes
            // on_vkDestroyDevice.
            for (uint64_t slot : HostValueIds::get().removeDevice(HostValueKind::PrivateDataSlot,
                                                                 deviceHost)) {
                // The table entries are already gone here, so a missing dispatch table or entry
                // skips just the host call.
                if (vk && vk->vkDestroyPrivateDataSlotEXT) {
                    vk->vkDestroyPrivateDataSlotEXT(deviceHost, vkdec::fromU64<VkPrivateDataSlot>(slot),
                                                    nullptr);
                }
            }
        }
        f.globalState->on_vkDestroyDevice(f.decoderPool, device, nullptr);
    }
    // The snapshot records the boxed value, and only for a destroy that was carried out on a real
    // device; refused and null ones leave no record.
    if (f.snapshot && !in.unresolved() && device != VK_NULL_HANDLE) {
        const uint64_t destroyed = vkdec::handleValue(device);
        f.snapshot->recordDestroy(&destroyed, 1);
    }
    f.replyStream->unsetHandleMapping();
    return endCase(f, VkCommandOutcome::Done);
}

// Creates the slot on the host, registers it in the id table and replies with the id followed by
// the result. The host handle itself stays on this side, and later commands find it again through
// the id.
VkCommandOutcome decode_vkCreatePrivateDataSlotEXT(VkCommandFrame& f) {
    static const char* const kName = "vkCreatePrivateDataSlotEXT";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    VkPrivateDataSlotCreateInfo* info = in.storage<VkPrivateDataSlotCreateInfo>(1);
    if (info) {
        reservedunmarshal_VkPrivateDataSlotCreateInfoEXT(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM,
                                                         info, in.cursor());
    }
    if (in.marker()) {
        auto* allocator = in.storage<VkAllocationCallbacks>(1);
        if (allocator) {
            reservedunmarshal_VkAllocationCallbacks(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM,
                                                    allocator, in.cursor());
        }
    }
    (void)in.be64();   // the guest's placeholder
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    if (info && !value_checks::check(info)) in.refuseValue();
    if (!in.badValue()) transform_tohost_VkPrivateDataSlotCreateInfoEXT(f.globalState, info);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(info)};
        vkdec::logCall(f, kName, values, 2);
    }
    VulkanDispatch* vk = nullptr;
    const Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkCreatePrivateDataSlotEXT,
                                 in.badValue());
    VkResult result = VK_SUCCESS;
    // Stays 0 on a refusal, a driver error or a full table, so the guest receives a null slot
    // together with the failing result.
    uint64_t id = 0;
    if (refusal == Refusal::None) {
        VkPrivateDataSlot slot = VK_NULL_HANDLE;
        result = vk->vkCreatePrivateDataSlotEXT(deviceHost, info, nullptr, &slot);
        if (result == VK_SUCCESS) {
            id = HostValueIds::get().add(HostValueKind::PrivateDataSlot, deviceHost,
                                          vkdec::toU64(slot));
            // An id of 0 means the slot was not registered. No later command could name it, so it
            // is destroyed at once, and the driver's success is replaced by an out-of-memory error
            // that tells the guest it has no slot.
            if (!id) {
                if (vk->vkDestroyPrivateDataSlotEXT) vk->vkDestroyPrivateDataSlotEXT(deviceHost, slot, nullptr);
                result = VK_ERROR_OUT_OF_HOST_MEMORY;
            }
        }
        vkdec::checkResult(f, result, OP_vkCreatePrivateDataSlotEXT);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
        result = vkdec::refusalResult(refusal);
    }
    VkCommandOutcome outcome;
    {
        vkdec::Reply out(f);
        // The id goes out big-endian, matching the be64 reads in the destroy, set and get cases;
        // the result uses the plain value encoding.
        out.be64(id);
        out.value(result);
        outcome = out.commit();
    }
    return endCase(f, outcome);
}

// Removes the id from the table and destroys the host slot it stood for. There is no reply, so a
// refusal is only noted on the host.
VkCommandOutcome decode_vkDestroyPrivateDataSlotEXT(VkCommandFrame& f) {
    static const char* const kName = "vkDestroyPrivateDataSlotEXT";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    const uint64_t id = in.be64();
    if (in.marker()) {
        auto* allocator = in.storage<VkAllocationCallbacks>(1);
        if (allocator) {
            reservedunmarshal_VkAllocationCallbacks(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM,
                                                    allocator, in.cursor());
        }
    }
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), id};
        vkdec::logCall(f, kName, values, 2);
    }
    VulkanDispatch* vk = nullptr;
    Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkDestroyPrivateDataSlotEXT,
                                 in.badValue());
    uint64_t slot = 0;
    // The device checks run first so that a refused call leaves the id registered. Removal then
    // hands back the host slot, and a second destroy of the same id ends as UnknownHandle. Id 0 is
    // the null handle, which Vulkan lets a program destroy without effect: it skips the lookup,
    // slot stays 0 and neither branch below runs.
    if (refusal == Refusal::None && id != 0 &&
        !HostValueIds::get().remove(id, HostValueKind::PrivateDataSlot, deviceHost, &slot)) {
        refusal = Refusal::UnknownHandle;
    }
    if (refusal != Refusal::None) {
        vkdec::noteRefusal(f, kName, refusal);
    } else if (slot != 0) {
        vk->vkDestroyPrivateDataSlotEXT(deviceHost, vkdec::fromU64<VkPrivateDataSlot>(slot), nullptr);
    }
    return endCase(f, VkCommandOutcome::Done);
}

// Resolves the object and the slot for the device, stores the value on the host and replies with
// the result alone.
VkCommandOutcome decode_vkSetPrivateDataEXT(VkCommandFrame& f) {
    static const char* const kName = "vkSetPrivateDataEXT";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    const VkObjectType objectType = in.value<VkObjectType>();
    const uint64_t objectHandle = in.value<uint64_t>();
    const uint64_t id = in.be64();
    const uint64_t data = in.value<uint64_t>();
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(objectType),
                                   objectHandle, id, data};
        vkdec::logCall(f, kName, values, 5);
    }
    VulkanDispatch* vk = nullptr;
    Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkSetPrivateDataEXT,
                                 in.badValue());
    uint64_t object = 0;
    VkPrivateDataSlot slot = VK_NULL_HANDLE;
    // The lookup needs a resolved device, because slots are kept per host device, so it waits
    // until the device checks have passed.
    if (refusal == Refusal::None) {
        refusal = privateDataTarget(deviceHost, objectType, objectHandle, id, &object, &slot);
    }
    VkResult result = VK_SUCCESS;
    if (refusal == Refusal::None) {
        // The object type goes through as the guest sent it, paired with the translated object
        // handle. The data is an opaque 64-bit value that is not interpreted on the way.
        result = vk->vkSetPrivateDataEXT(deviceHost, objectType, object, slot, data);
        vkdec::checkResult(f, result, OP_vkSetPrivateDataEXT);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
        result = vkdec::refusalResult(refusal);
    }
    VkCommandOutcome outcome;
    {
        vkdec::Reply out(f);
        out.value(result);
        outcome = out.commit();
    }
    return endCase(f, outcome);
}

// Mirrors the set case but replies with the stored value alone. As the command has no result code,
// a refusal can only be expressed through that value.
VkCommandOutcome decode_vkGetPrivateDataEXT(VkCommandFrame& f) {
    static const char* const kName = "vkGetPrivateDataEXT";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    const VkObjectType objectType = in.value<VkObjectType>();
    const uint64_t objectHandle = in.value<uint64_t>();
    const uint64_t id = in.be64();
    uint64_t data = in.value<uint64_t>();   // the guest's placeholder
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(objectType),
                                   objectHandle, id};
        vkdec::logCall(f, kName, values, 4);
    }
    VulkanDispatch* vk = nullptr;
    Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkGetPrivateDataEXT,
                                 in.badValue());
    uint64_t object = 0;
    VkPrivateDataSlot slot = VK_NULL_HANDLE;
    if (refusal == Refusal::None) {
        refusal = privateDataTarget(deviceHost, objectType, objectHandle, id, &object, &slot);
    }
    // On success the host overwrites the placeholder in data, so what the guest sent there does
    // not come back to it.
    if (refusal == Refusal::None) {
        vk->vkGetPrivateDataEXT(deviceHost, objectType, object, slot, &data);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
        // Vulkan also returns 0 for an object that has no data in the slot, so a refused read
        // looks to the guest like one where nothing was stored.
        data = 0;
    }
    VkCommandOutcome outcome;
    {
        vkdec::Reply out(f);
        out.value(data);
        outcome = out.commit();
    }
    return endCase(f, outcome);
}

}  // namespace zandle_vk
