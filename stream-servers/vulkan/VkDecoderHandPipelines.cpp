// Hand-written cases of pipeline layouts and compute pipelines.
//
// A pipeline layout is made under the decoder state's lock and destroyed late: its destroy
// queues the host destroy on the device's delayed removes, so that the box keeps resolving
// until the device's next submission. A multi-pipeline compute or ray-tracing create boxes every
// pipeline the host made, whatever the result, so that none stays on the host unnamed or reaches
// the guest as a host value.

#include <cstring>

#include <vulkan/vulkan_core.h>

#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderHostIds.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanTransforms.h"
#include "stream-servers/vulkan/codec/VulkanValueChecks.h"

namespace zandle_vk {

namespace {

constexpr uint32_t kOpCreateComputePipelines = 20066u;
constexpr uint32_t kOpCreatePipelineLayout = 20068u;
// How a replay destroys a pipeline the guest destroyed before the save.
constexpr uint32_t kOpDestroyPipelineForSnapshot = 20067u;

// The allocator parameter: read past, never kept (host objects take the host's allocator).
void skipAllocator(vkdec::PacketReader& in) {
    if (!in.marker()) return;
    VkAllocationCallbacks* allocator = in.storage<VkAllocationCallbacks>(1);
    if (allocator) {
        reservedunmarshal_VkAllocationCallbacks(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, allocator,
                                                in.cursor());
    }
}


}  // namespace

VkCommandOutcome decode_vkCreatePipelineLayout(VkCommandFrame& f) {
    vkdec::CaseScope scope(f, "vkCreatePipelineLayout decode");
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    VkPipelineLayoutCreateInfo* info = in.storage<VkPipelineLayoutCreateInfo>(1);
    if (info) {
        reservedunmarshal_VkPipelineLayoutCreateInfo(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, info,
                                                     in.cursor());
    }
    skipAllocator(in);
    VkPipelineLayout* layout = in.copy<VkPipelineLayout>(1);
    in.finish();
    if (in.failed() || !info || !layout) return vkdec::framingFault(f, "vkCreatePipelineLayout");
    // The handles this command boxes, in order, while the snapshot recorder watches.
    std::vector<uint64_t> boxedByCommand;
    BoxedHandleWatch boxWatch(f.snapshot ? &boxedByCommand : nullptr);
    if (!value_checks::check(info)) in.refuseValue();
    if (!in.badValue()) transform_tohost_VkPipelineLayoutCreateInfo(f.globalState, info);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(info), 0,
                                   vkdec::logValue(layout)};
        vkdec::logCall(f, "vkCreatePipelineLayout", values, 4);
    }
    VulkanDispatch* vk = nullptr;
    const vkdec::Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkCreatePipelineLayout,
                                 in.badValue());
    VkResult result = VK_SUCCESS;
    if (refusal == vkdec::Refusal::None) {
        // The host call is serialised with every handler of every render thread; the checks
        // run once the lock is given back, so a lost device's handler never runs under it.
        if (f.globalState) f.globalState->lock();
        result = vk->vkCreatePipelineLayout(deviceHost, info, nullptr, layout);
        // Kept for its device's tear-down.
        if (result == VK_SUCCESS && *layout) {
            decoder_state::records().pipelineLayoutDevice[*layout] = deviceHost;
        }
        if (f.globalState) f.globalState->unlock();
        vkdec::checkResult(f, result, kOpCreatePipelineLayout);
    } else {
        vkdec::noteRefusal(f, "vkCreatePipelineLayout", refusal);
        result = vkdec::refusalResult(refusal);
        *layout = VK_NULL_HANDLE;
    }
    VkCommandOutcome outcome = VkCommandOutcome::Done;
    {
        vkdec::Reply out(f);
        if (result == VK_SUCCESS && refusal == vkdec::Refusal::None) {
            out.stream()->setHandleMapping(f.createMapping);
            out.stream()->handleMapping()->mapHandles_VkPipelineLayout(layout, 1);
        }
        out.raw(layout, sizeof(VkPipelineLayout));
        out.stream()->setHandleMapping(f.unwrapMapping);
        out.value(result);
        outcome = out.commit();
    }
    if (f.snapshot && refusal == vkdec::Refusal::None && result == VK_SUCCESS) {
        f.snapshot->recordCreate(f, in.traceBytes(), vkdec::handleValues(layout), 1,
                                 vkdec::handleValue(device), boxedByCommand);
    }
    f.readStream->clearPool();
    f.advanceSequence();
    return outcome;
}

VkCommandOutcome decode_vkDestroyPipelineLayout(VkCommandFrame& f) {
    vkdec::CaseScope scope(f, "vkDestroyPipelineLayout decode");
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    const VkPipelineLayout layout = in.value<VkPipelineLayout>();
    const VkPipelineLayout layoutHost = unbox_VkPipelineLayout(layout);
    skipAllocator(in);
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, "vkDestroyPipelineLayout");
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(layoutHost), 0};
        vkdec::logCall(f, "vkDestroyPipelineLayout", values, 3);
    }
    VulkanDispatch* vk = nullptr;
    const vkdec::Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkDestroyPipelineLayout);
    if (refusal != vkdec::Refusal::None) {
        vkdec::noteRefusal(f, "vkDestroyPipelineLayout", refusal);
    } else if (layout != VK_NULL_HANDLE) {
        // Commands recorded before the destroy may still name the layout: the box's removal
        // and the host destroy (with the host's allocator) wait for the device's delayed
        // removes, which run at its next submission, or when it or its instance goes; the host
        // destroy then waits past the direct driver calls that found the box.
        const PFN_vkDestroyPipelineLayout destroy = vk->vkDestroyPipelineLayout;
        delayed_delete_VkPipelineLayout(layout, deviceHost, [destroy, deviceHost, layoutHost] {
            decoder_state::StateLock hold;
            decoder_state::records().pipelineLayoutDevice.erase(layoutHost);
            decoder_state::destroyPastDriverCalls(destroy, deviceHost, layoutHost);
        });
    }
    if (f.snapshot && refusal == vkdec::Refusal::None && layout != VK_NULL_HANDLE) {
        const uint64_t destroyed = vkdec::handleValue(layout);
        f.snapshot->recordDestroy(&destroyed, 1);
    }
    f.replyStream->unsetHandleMapping();
    f.readStream->clearPool();
    f.advanceSequence();
    return VkCommandOutcome::Done;
}

namespace {

// What a multi-pipeline create shares once its parameters are read: the guest's placeholders
// are no host values, so an element the host leaves alone stays null; each pipeline the host
// made is kept for its device's tear-down, as graphics pipelines are; whatever the result (a
// partial one included), each of them is the guest's to destroy: it is boxed, and only the
// ones the host did not make are replied null. `create(pipelines)` makes the host call;
// `record(result)` files the command for the snapshot.
template <class Create, class Record>
VkCommandOutcome finishPipelineCreate(VkCommandFrame& f, const char* name, uint32_t opcode,
                                      VkDevice deviceHost, vkdec::Refusal refusal,
                                      VkPipeline* pipelines, uint32_t count, Create&& create,
                                      Record&& record) {
    if (pipelines) std::memset(static_cast<void*>(pipelines), 0, sizeof(VkPipeline) * count);
    VkResult result = VK_SUCCESS;
    if (refusal == vkdec::Refusal::None) {
        result = create(pipelines);
        {
            decoder_state::StateLock hold;
            for (uint32_t i = 0; pipelines && i < count; ++i) {
                if (pipelines[i]) decoder_state::records().pipelineInfo[pipelines[i]].device = deviceHost;
            }
        }
        vkdec::checkResult(f, result, opcode);
    } else {
        vkdec::noteRefusal(f, name, refusal);
        result = vkdec::refusalResult(refusal);
    }
    VkCommandOutcome outcome = VkCommandOutcome::Done;
    {
        vkdec::Reply out(f);
        out.stream()->setHandleMapping(f.createMapping);
        for (uint32_t i = 0; pipelines && refusal == vkdec::Refusal::None && i < count; ++i) {
            if (pipelines[i] != VK_NULL_HANDLE) {
                out.stream()->handleMapping()->mapHandles_VkPipeline(pipelines + i, 1);
            }
        }
        if (pipelines && count) out.raw(pipelines, sizeof(VkPipeline) * count);
        out.stream()->setHandleMapping(f.unwrapMapping);
        out.value(result);
        outcome = out.commit();
    }
    if (refusal == vkdec::Refusal::None) record(result);
    f.readStream->clearPool();
    f.advanceSequence();
    return outcome;
}

// The rest of a multi-pipeline create's packet after its count: the create infos (each read by
// `read` into pool storage, then made host ones by `toHost`), the allocator (read past) and the
// pipeline placeholders; false when the packet does not hold them.
template <class Info, class Read, class ToHost>
bool readPipelineCreates(VkCommandFrame& f, vkdec::PacketReader& in, uint32_t count, Read read,
                         ToHost toHost, Info** infos, VkPipeline** pipelines) {
    *infos = in.storage<Info>(count);
    for (uint32_t i = 0; *infos && i < count && !in.failed(); ++i) {
        read(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, *infos + i, in.cursor());
    }
    skipAllocator(in);
    *pipelines = in.copy<VkPipeline>(count);
    in.finish();
    if (in.failed()) return false;
    for (uint32_t i = 0; *infos && i < count; ++i) {
        if (!value_checks::check(*infos + i)) in.refuseValue();
    }
    if (in.badValue()) return true;
    for (uint32_t i = 0; *infos && i < count; ++i) toHost(f.globalState, *infos + i);
    return true;
}

}  // namespace

VkCommandOutcome decode_vkCreateComputePipelines(VkCommandFrame& f) {
    vkdec::CaseScope scope(f, "vkCreateComputePipelines decode");
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    const VkPipelineCache cache = in.value<VkPipelineCache>();
    const VkPipelineCache cacheHost = unbox_VkPipelineCache(cache);
    const uint32_t count = in.value<uint32_t>();
    VkComputePipelineCreateInfo* infos = nullptr;
    VkPipeline* pipelines = nullptr;
    if (!readPipelineCreates(f, in, count, reservedunmarshal_VkComputePipelineCreateInfo,
                             transform_tohost_VkComputePipelineCreateInfo, &infos, &pipelines)) {
        return vkdec::framingFault(f, "vkCreateComputePipelines");
    }
    // The handles this command boxes, in order, while the snapshot recorder watches.
    std::vector<uint64_t> boxedByCommand;
    BoxedHandleWatch boxWatch(f.snapshot ? &boxedByCommand : nullptr);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(cacheHost),
                                   vkdec::logValue(count),  vkdec::logValue(infos),
                                   0,                       vkdec::logValue(pipelines)};
        vkdec::logCall(f, "vkCreateComputePipelines", values, 6);
    }
    VulkanDispatch* vk = nullptr;
    const vkdec::Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkCreateComputePipelines,
                                 in.badValue());
    return finishPipelineCreate(
        f, "vkCreateComputePipelines", kOpCreateComputePipelines, deviceHost, refusal, pipelines,
        count,
        [&](VkPipeline* out) {
            return vk->vkCreateComputePipelines(deviceHost, cacheHost, count, infos, nullptr, out);
        },
        [&](VkResult result) {
            if (!f.snapshot || result != VK_SUCCESS || !pipelines) return;
            f.snapshot->recordCreate(f, in.traceBytes(), vkdec::handleValues(pipelines), count,
                                     vkdec::handleValue(device), boxedByCommand,
                                     kOpDestroyPipelineForSnapshot, vkdec::handleValue(device));
        });
}

// Ray-tracing pipelines, of either extension, are boxed as compute pipelines are (the snapshot
// records neither).
VkCommandOutcome decode_vkCreateRayTracingPipelinesNV(VkCommandFrame& f) {
    static constexpr const char* kName = "vkCreateRayTracingPipelinesNV";
    vkdec::CaseScope scope(f, "vkCreateRayTracingPipelinesNV decode");
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    const VkPipelineCache cacheHost = unbox_VkPipelineCache(in.value<VkPipelineCache>());
    const uint32_t count = in.value<uint32_t>();
    VkRayTracingPipelineCreateInfoNV* infos = nullptr;
    VkPipeline* pipelines = nullptr;
    if (!readPipelineCreates(f, in, count, reservedunmarshal_VkRayTracingPipelineCreateInfoNV,
                             transform_tohost_VkRayTracingPipelineCreateInfoNV, &infos,
                             &pipelines)) {
        return vkdec::framingFault(f, kName);
    }
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(cacheHost),
                                   vkdec::logValue(count),  vkdec::logValue(infos),
                                   0,                       vkdec::logValue(pipelines)};
        vkdec::logCall(f, kName, values, 6);
    }
    VulkanDispatch* vk = nullptr;
    const vkdec::Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkCreateRayTracingPipelinesNV,
                                 in.badValue());
    return finishPipelineCreate(
        f, kName, OP_vkCreateRayTracingPipelinesNV, deviceHost, refusal, pipelines, count,
        [&](VkPipeline* out) {
            return vk->vkCreateRayTracingPipelinesNV(deviceHost, cacheHost, count, infos, nullptr,
                                                     out);
        },
        [](VkResult) {});
}

VkCommandOutcome decode_vkCreateRayTracingPipelinesKHR(VkCommandFrame& f) {
    static constexpr const char* kName = "vkCreateRayTracingPipelinesKHR";
    vkdec::CaseScope scope(f, "vkCreateRayTracingPipelinesKHR decode");
    vkdec::PacketReader in(f);
    const VkDevice device = in.value<VkDevice>();
    const VkDevice deviceHost = unbox_VkDevice(device);
    // An id of the decoder's table, looked up once the device's table is known.
    const uint64_t operationId = in.be64();
    const VkPipelineCache cacheHost = unbox_VkPipelineCache(in.value<VkPipelineCache>());
    const uint32_t count = in.value<uint32_t>();
    VkRayTracingPipelineCreateInfoKHR* infos = nullptr;
    VkPipeline* pipelines = nullptr;
    if (!readPipelineCreates(f, in, count, reservedunmarshal_VkRayTracingPipelineCreateInfoKHR,
                             transform_tohost_VkRayTracingPipelineCreateInfoKHR, &infos,
                             &pipelines)) {
        return vkdec::framingFault(f, kName);
    }
    VulkanDispatch* vk = nullptr;
    vkdec::Refusal refusal =
        vkdec::deviceCallRefusal(in, device, &vk, &VulkanDispatch::vkCreateRayTracingPipelinesKHR,
                                 in.badValue());
    // The id must be live, but the driver gets no deferred operation: the create infos and
    // the pipelines it writes live in the pool, which is released when the command returns.
    VkDeferredOperationKHR operation = VK_NULL_HANDLE;
    if (refusal == vkdec::Refusal::None && !vkids::find(vk, operationId, &operation)) {
        refusal = vkdec::Refusal::UnknownHandle;
    }
    operation = VK_NULL_HANDLE;
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(operation),
                                   vkdec::logValue(cacheHost), vkdec::logValue(count),
                                   vkdec::logValue(infos), 0, vkdec::logValue(pipelines)};
        vkdec::logCall(f, kName, values, 7);
    }
    return finishPipelineCreate(
        f, kName, OP_vkCreateRayTracingPipelinesKHR, deviceHost, refusal, pipelines, count,
        [&](VkPipeline* out) {
            return vkdec::notDeferred(
                operationId, vk->vkCreateRayTracingPipelinesKHR(deviceHost, operation, cacheHost,
                                                                count, infos, nullptr, out));
        },
        [](VkResult) {});
}

}  // namespace zandle_vk
