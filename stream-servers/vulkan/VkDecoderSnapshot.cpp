#include "stream-servers/vulkan/VkDecoderSnapshot.h"

#include <algorithm>
#include <cstring>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"

namespace zandle_vk {

VkDecoderSnapshot* VkDecoderSnapshot::get() {
    // As long-lived as the decoder state: never destroyed.
    static VkDecoderSnapshot* const sSnapshot = new VkDecoderSnapshot();
    return sSnapshot;
}

bool VkDecoderSnapshot::enabled() {
    static const bool sEnabled =
        tavoro::featurecontrol::isEnabled(tavoro::featurecontrol::VulkanSnapshots);
    return sEnabled;
}

void VkDecoderSnapshot::recordCreate(const VkCommandFrame& f, size_t traceBytes,
                                     const uint64_t* out, uint32_t count, uint64_t parent,
                                     const std::vector<uint64_t>& boxed) {
    if (!out || boxed.empty()) return;
    // Outputs the command boxed; a value it did not box names no object of this command.
    std::vector<uint64_t> made;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::find(boxed.begin(), boxed.end(), out[i]) != boxed.end()) made.push_back(out[i]);
    }
    if (made.empty()) return;
    std::vector<uint64_t> extra;
    for (uint64_t h : boxed) {
        if (std::find(made.begin(), made.end(), h) == made.end()) extra.push_back(h);
    }
    std::lock_guard<std::mutex> hold(mLock);
    VkReconstruction& r = mReconstruction;
    const uint32_t n = static_cast<uint32_t>(made.size());
    r.addHandles(made.data(), n);
    if (parent) r.addHandleDependency(made.data(), n, parent);
    if (!extra.empty()) {
        const uint32_t e = static_cast<uint32_t>(extra.size());
        r.addHandles(extra.data(), e);
        r.addHandleDependency(extra.data(), e, made[0]);
    }
    const uint64_t api = r.createApiInfo();
    if (!api) return;
    r.setApiTrace(api, f.opcode, f.packet + 8, traceBytes);
    r.forEachHandleAddApi(made.data(), n, api);
    r.forEachHandleAddApi(extra.data(), static_cast<uint32_t>(extra.size()), api);
    // The values a replay hands out, in the order the command boxes them.
    r.setCreatedHandlesForApi(api, boxed.data(), static_cast<uint32_t>(boxed.size()));
}

void VkDecoderSnapshot::recordModify(const VkCommandFrame& f, size_t traceBytes,
                                     uint64_t handle) {
    std::lock_guard<std::mutex> hold(mLock);
    VkReconstruction& r = mReconstruction;
    if (!r.hasHandle(handle)) return;
    const uint64_t api = r.createApiInfo();
    if (!api) return;
    r.setApiTrace(api, f.opcode, f.packet + 8, traceBytes);
    r.forEachHandleAddModifyApi(&handle, 1, api);
}

void VkDecoderSnapshot::recordBind(uint32_t opcode, const uint8_t* params, size_t paramBytes,
                                   uint64_t object) {
    std::lock_guard<std::mutex> hold(mLock);
    VkReconstruction& r = mReconstruction;
    if (!r.hasHandle(object)) return;
    const uint64_t api = r.createApiInfo();
    if (!api) return;
    r.setApiTrace(api, opcode, params, paramBytes);
    // The bind goes with its object: saved after it, dropped with it.
    r.forEachHandleAddApi(&object, 1, api);
}

std::vector<uint8_t> VkDecoderSnapshot::sequencePrefix(const VkCommandFrame& f) {
    if (!f.carriesSequence || f.packetLength < 12) return {};
    return std::vector<uint8_t>(f.packet + 8, f.packet + 12);
}

void VkDecoderSnapshot::recordDestroy(const uint64_t* handles, uint32_t count) {
    if (!handles || count == 0) return;
    std::lock_guard<std::mutex> hold(mLock);
    mReconstruction.removeHandles(handles, count);
}

void VkDecoderSnapshot::save(tavoro::base::Stream* stream) {
    std::lock_guard<std::mutex> hold(mLock);
    mReconstruction.save(stream);
}

BoxedHandleWatch::BoxedHandleWatch(std::vector<uint64_t>* sink)
    : mPrevious(boxedHandleSink()) {
    boxedHandleSink() = sink;
}

BoxedHandleWatch::~BoxedHandleWatch() { boxedHandleSink() = mPrevious; }

}  // namespace zandle_vk
