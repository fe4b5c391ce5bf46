// Hand-written cases of mapped-memory flushes and invalidations, and of the address queries.
//
// A device or capture address of a CPU device is a host address: there the address queries are
// refused (the reply is 8 zero bytes) and never reach the driver.
//
// Unless guest memory is mapped directly, the bytes of mapped memory travel in the stream: a
// flush carries, after its ranges, each range's length and bytes, which land in the host
// mapping; an invalidate answers its result, then each range's length and the host mapping's
// bytes. Every length and offset is checked against the allocation (and a flush's bytes against
// the packet) before anything is copied or the driver called.

#include <vulkan/vulkan_core.h>

#include <cstring>
#include <memory>
#include <vector>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanTransforms.h"

namespace zandle_vk {

namespace {

// Where a range's bytes lie in the host mapping, once checked.
struct MappedSpan {
    uint8_t* at = nullptr;
    uint64_t size = 0;
};

// The first part of both commands: the device and the ranges, through their to-host transforms.
struct RangesRead {
    VkDevice device = VK_NULL_HANDLE;
    VkDevice deviceHost = VK_NULL_HANDLE;
    uint32_t count = 0;
    VkMappedMemoryRange* ranges = nullptr;
};

RangesRead readRanges(vkdec::PacketReader& in) {
    RangesRead r;
    r.device = in.value<VkDevice>();
    r.deviceHost = unbox_VkDevice(r.device);
    r.count = in.value<uint32_t>();
    r.ranges = in.storage<VkMappedMemoryRange>(r.count);
    for (uint32_t i = 0; r.ranges && i < r.count && !in.failed(); ++i) {
        reservedunmarshal_VkMappedMemoryRange(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM,
                                              r.ranges + i, in.cursor());
    }
    return r;
}

void transformRanges(VkCommandFrame& f, const RangesRead& r) {
    for (uint32_t i = 0; r.ranges && i < r.count; ++i) {
        transform_tohost_VkMappedMemoryRange(f.globalState, r.ranges + i);
    }
}

void logRanges(VkCommandFrame& f, const char* name, const RangesRead& r) {
    if (!f.logCalls) return;
    const uint64_t values[] = {vkdec::logValue(r.device), vkdec::logValue(r.count),
                               vkdec::logValue(r.ranges)};
    vkdec::logCall(f, name, values, 3);
}


// The memories a flush or invalidate copies to or from and names to the host, held until the
// case ends (after its reply): a free or device destroy on another thread meanwhile leaves the
// memory mapped and its device there until then.
struct MemoryHolds {
    // Memory without a record (freed meanwhile, or never known) has no mapping and size 0, so
    // that no byte goes to or from it.
    void hold(VkCommandFrame& f, VkDeviceMemory memory, uint8_t** host, uint64_t* size) {
        VkDeviceSize bytes = 0;
        std::shared_ptr<void> held = f.globalState->holdMappedMemory(memory, host, &bytes);
        *size = bytes;
        if (held) items.push_back(std::move(held));
    }
    std::vector<std::shared_ptr<void>> items;
};

bool insideAllocation(uint64_t offset, uint64_t size, uint64_t allocationSize) {
    return offset <= allocationSize && size <= allocationSize - offset;
}

VkCommandOutcome finishCase(VkCommandFrame& f, vkdec::PacketReader& in, VkCommandOutcome outcome) {
    (void)in.traceBytes();
    f.readStream->clearPool();
    f.advanceSequence();
    return outcome;
}

}  // namespace

VkCommandOutcome decode_vkFlushMappedMemoryRanges(VkCommandFrame& f) {
    static const char* const kName = "vkFlushMappedMemoryRanges";
    vkdec::CaseScope scope(f, "vkFlushMappedMemoryRanges decode");
    vkdec::PacketReader in(f);
    const RangesRead r = readRanges(in);
    if (in.failed()) return vkdec::framingFault(f, kName);
    transformRanges(f, r);

    // Each range's length and bytes, checked whole before any byte is copied.
    vkdec::Refusal refusal = vkdec::Refusal::None;
    MappedSpan* spans = nullptr;
    const uint8_t** sources = nullptr;
    MemoryHolds holds;
    const bool direct = f.globalState->usingDirectMapping();
    if (!direct && r.count) {
        spans = in.storage<MappedSpan>(r.count);
        sources = in.storage<const uint8_t*>(r.count);
        if (in.failed()) return vkdec::framingFault(f, kName);
        const uint8_t* end = f.readStream->getBufEnd();
        for (uint32_t i = 0; i < r.count && refusal == vkdec::Refusal::None; ++i) {
            spans[i] = {};
            sources[i] = nullptr;
            uint64_t length = 0;
            if (static_cast<size_t>(end - *in.cursor()) < sizeof(length)) {
                refusal = vkdec::Refusal::OverCap;
                break;
            }
            length = in.value<uint64_t>();
            if (length > static_cast<uint64_t>(end - *in.cursor())) {
                refusal = vkdec::Refusal::OverCap;   // more bytes than the packet holds
                break;
            }
            sources[i] = in.view(length);
            const VkMappedMemoryRange& range = r.ranges[i];
            uint8_t* host = nullptr;
            uint64_t allocationSize = 0;
            holds.hold(f, range.memory, &host, &allocationSize);
            if (!insideAllocation(range.offset, length, allocationSize)) {
                refusal = vkdec::Refusal::OverCap;
            } else if (length && !host) {
                refusal = vkdec::Refusal::NullPointer;   // bytes for memory without a mapping
            } else if (length) {
                spans[i] = {host + range.offset, length};
            }
        }
    }
    // Mapped directly, only the host call names the memories.
    for (uint32_t i = 0; direct && i < r.count; ++i) {
        uint8_t* host = nullptr;
        uint64_t allocationSize = 0;
        holds.hold(f, r.ranges[i].memory, &host, &allocationSize);
    }
    in.finish();
    logRanges(f, kName, r);
    VulkanDispatch* vk = nullptr;
    if (refusal == vkdec::Refusal::None) {
        refusal =
            vkdec::deviceCallRefusal(in, r.device, &vk, &VulkanDispatch::vkFlushMappedMemoryRanges);
    }
    VkResult result = VK_SUCCESS;
    if (refusal == vkdec::Refusal::None) {
        for (uint32_t i = 0; spans && i < r.count; ++i) {
            if (spans[i].size) std::memcpy(spans[i].at, sources[i], spans[i].size);
        }
        result = vk->vkFlushMappedMemoryRanges(r.deviceHost, r.count, r.ranges);
        vkdec::checkResult(f, result, f.opcode);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
        result = vkdec::refusalResult(refusal);
    }
    VkCommandOutcome outcome = VkCommandOutcome::Done;
    {
        vkdec::Reply out(f);
        out.value(result);
        outcome = out.commit();
    }
    return finishCase(f, in, outcome);
}

VkCommandOutcome decode_vkInvalidateMappedMemoryRanges(VkCommandFrame& f) {
    static const char* const kName = "vkInvalidateMappedMemoryRanges";
    vkdec::CaseScope scope(f, "vkInvalidateMappedMemoryRanges decode");
    vkdec::PacketReader in(f);
    const RangesRead r = readRanges(in);
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    transformRanges(f, r);
    logRanges(f, kName, r);

    // What each range gives back: its bytes in the host mapping, none for memory without one.
    vkdec::Refusal refusal = vkdec::Refusal::None;
    MappedSpan* spans = r.count ? in.storage<MappedSpan>(r.count) : nullptr;
    if (in.failed()) return vkdec::framingFault(f, kName);
    MemoryHolds holds;
    for (uint32_t i = 0; i < r.count; ++i) {
        const VkMappedMemoryRange& range = r.ranges[i];
        uint8_t* host = nullptr;
        uint64_t allocationSize = 0;
        holds.hold(f, range.memory, &host, &allocationSize);
        uint64_t size = range.size;
        if (size == VK_WHOLE_SIZE) {
            size = range.offset <= allocationSize ? allocationSize - range.offset : 0;
        }
        spans[i] = {};
        if (!insideAllocation(range.offset, size, allocationSize)) {
            refusal = vkdec::Refusal::OverCap;
        } else if (host) {
            spans[i] = {host + range.offset, size};
        }
    }
    VulkanDispatch* vk = nullptr;
    if (refusal == vkdec::Refusal::None) {
        refusal =
            vkdec::deviceCallRefusal(in, r.device, &vk,
                                     &VulkanDispatch::vkInvalidateMappedMemoryRanges);
    }
    VkResult result = VK_SUCCESS;
    if (refusal == vkdec::Refusal::None) {
        result = vk->vkInvalidateMappedMemoryRanges(r.deviceHost, r.count, r.ranges);
        vkdec::checkResult(f, result, f.opcode);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
        result = vkdec::refusalResult(refusal);
    }
    // The result first; then, unless memory is mapped directly, every range's length and bytes
    // (also when the driver failed; zero lengths when refused).
    VkCommandOutcome outcome = VkCommandOutcome::Done;
    {
        vkdec::Reply out(f);
        out.value(result);
        if (!f.globalState->usingDirectMapping()) {
            for (uint32_t i = 0; i < r.count; ++i) {
                const bool sent = refusal == vkdec::Refusal::None && spans[i].size;
                out.value(uint64_t{sent ? spans[i].size : 0});
                if (sent) out.raw(spans[i].at, spans[i].size);
            }
        }
        outcome = out.commit();
    }
    return finishCase(f, in, outcome);
}

namespace {

// The address queries: device, then one info structure; the reply is the 64-bit address alone.
template <class Info>
using InfoReader = void (*)(VulkanStream*, VkStructureType, Info*, uint8_t**);

template <class Info>
VkCommandOutcome addressQuery(VkCommandFrame& f, const char* name, InfoReader<Info> read,
                              VkCommandDecodeFn common) {
    // Off a CPU device the common sequence runs (it also refuses unknown devices).
    VulkanMemReadingStream* stream = f.readStream;
    VkDevice boxed = VK_NULL_HANDLE;
    if (static_cast<size_t>(stream->getBufEnd() - (stream->getBuf() + stream->readPos())) >=
        sizeof(boxed)) {
        std::memcpy(&boxed, stream->getBuf() + stream->readPos(), sizeof(boxed));
    }
    const VkDevice host = try_unbox_VkDevice(boxed);
    if (!host || !f.globalState->deviceAddressesAreHostAddresses(host)) return common(f);

    vkdec::CaseScope scope(f, name);
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    Info* info = in.storage<Info>(1);
    if (info && !in.failed()) read(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, info, in.cursor());
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, name);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(info)};
        vkdec::logCall(f, name, values, 2);
    }
    vkdec::noteRefusal(f, name, vkdec::Refusal::HostOnly);
    VkCommandOutcome outcome = VkCommandOutcome::Done;
    {
        vkdec::Reply out(f);
        out.value(uint64_t{0});
        outcome = out.commit();
    }
    return finishCase(f, in, outcome);
}

}  // namespace

#define NIMBREL_ADDRESS_QUERY(command, Info)                                              \
    VkCommandOutcome decode_##command(VkCommandFrame& f) {                                \
        return addressQuery<Info>(f, #command, reservedunmarshal_##Info, decode_##command##_common); \
    }

NIMBREL_ADDRESS_QUERY(vkGetBufferDeviceAddress, VkBufferDeviceAddressInfo)
NIMBREL_ADDRESS_QUERY(vkGetBufferDeviceAddressKHR, VkBufferDeviceAddressInfo)
NIMBREL_ADDRESS_QUERY(vkGetBufferDeviceAddressEXT, VkBufferDeviceAddressInfo)
NIMBREL_ADDRESS_QUERY(vkGetBufferOpaqueCaptureAddress, VkBufferDeviceAddressInfo)
NIMBREL_ADDRESS_QUERY(vkGetBufferOpaqueCaptureAddressKHR, VkBufferDeviceAddressInfo)
NIMBREL_ADDRESS_QUERY(vkGetDeviceMemoryOpaqueCaptureAddress, VkDeviceMemoryOpaqueCaptureAddressInfo)
NIMBREL_ADDRESS_QUERY(vkGetDeviceMemoryOpaqueCaptureAddressKHR, VkDeviceMemoryOpaqueCaptureAddressInfo)

#undef NIMBREL_ADDRESS_QUERY

}  // namespace zandle_vk
