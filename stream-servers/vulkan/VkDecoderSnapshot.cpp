#include "stream-servers/vulkan/VkDecoderSnapshot.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>

#include "base/Log.h"
#include "base/Stream.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/TrivialStream.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanDecoder.h"

namespace zandle_vk {

VkDecoderSnapshot* VkDecoderSnapshot::get() {
    // As long-lived as the decoder state: never destroyed. What a process clean-up destroys
    // leaves the reconstruction as a guest's destroy does.
    static VkDecoderSnapshot* const sSnapshot = [] {
        auto* snapshot = new VkDecoderSnapshot();
        destroyedHandlesSink().store([](const uint64_t* handles, uint32_t count) {
            VkDecoderSnapshot::get()->recordDestroy(handles, count);
        });
        return snapshot;
    }();
    return sSnapshot;
}

bool VkDecoderSnapshot::enabled() {
    return tavoro::featurecontrol::isEnabled(tavoro::featurecontrol::VulkanSnapshots);
}

void VkDecoderSnapshot::recordCreate(const VkCommandFrame& f, size_t traceBytes,
                                     const uint64_t* out, uint32_t count, uint64_t parent,
                                     const std::vector<uint64_t>& boxed, uint32_t freeOpcode,
                                     uint64_t device, uint64_t pool) {
    if (!out || boxed.empty()) return;
    // Outputs the command boxed; a value it did not box names no object of this command. (Sets,
    // not searches: one command may box many handles.)
    const std::unordered_set<uint64_t> boxedSet(boxed.begin(), boxed.end());
    std::vector<uint64_t> made;
    for (uint32_t i = 0; i < count; ++i) {
        if (boxedSet.count(out[i])) made.push_back(out[i]);
    }
    if (made.empty()) return;
    const std::unordered_set<uint64_t> madeSet(made.begin(), made.end());
    std::vector<uint64_t> extra;
    for (uint64_t h : boxed) {
        if (!madeSet.count(h)) extra.push_back(h);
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
    VkReconstruction::ApiInfo* info = r.getApiInfo(api);
    info->carriesSequence = f.carriesSequence;
    info->freeOpcode = freeOpcode;
    info->freeDevice = device;
    info->freePool = pool;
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

namespace {

void appendU64(std::vector<uint8_t>& out, uint64_t v) {
    const size_t at = out.size();
    out.resize(at + 8);
    memcpy(out.data() + at, &v, 8);
}

void appendBe64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The packets that destroy, right after their record's replay, the objects it recreates that
// the guest had destroyed: a free of the dead sets or command buffers from their pool, a destroy
// per dead pipeline.
void deadHandlePackets(const VkReconstruction::ApiInfo& record, const std::vector<uint64_t>& dead,
                       std::vector<uint8_t>& packets) {
    if (record.freeOpcode == 0) return;
    const bool perHandle = record.freePool == 0;
    const size_t groups = perHandle ? dead.size() : 1;
    for (size_t g = 0; g < groups; ++g) {
        std::vector<uint8_t> params;
        if (record.carriesSequence && record.traceBytes >= 4) {
            params.insert(params.end(), record.trace.begin(), record.trace.begin() + 4);
        }
        appendU64(params, record.freeDevice);
        if (perHandle) {
            appendU64(params, dead[g]);
            appendBe64(params, 0);  // no allocator
        } else {
            appendU64(params, record.freePool);
            const uint32_t count = static_cast<uint32_t>(dead.size());
            const size_t at = params.size();
            params.resize(at + 4);
            memcpy(params.data() + at, &count, 4);
            appendBe64(params, 1);  // the array is there
            for (uint64_t h : dead) appendU64(params, h);
        }
        const uint32_t header[2] = {record.freeOpcode, static_cast<uint32_t>(params.size() + 8)};
        packets.insert(packets.end(), reinterpret_cast<const uint8_t*>(header),
                       reinterpret_cast<const uint8_t*>(header) + 8);
        packets.insert(packets.end(), params.begin(), params.end());
    }
}

using InstanceOwners = std::map<uint64_t, uint64_t>;   // boxed instance -> guest process

// The process of each live instance that has one, by boxed handle.
InstanceOwners instanceOwners() {
    decoder_state::StateLock hold;
    InstanceOwners owners;
    for (const auto& [host, info] : decoder_state::records().instanceInfo) {
        if (info.ownerPuid) owners[info.boxedHandle] = *info.ownerPuid;
    }
    return owners;
}

// The record of the saved instances' processes: the last packet of the trace, read and taken
// out by the load before the replay (no decoder sees it). Parameters: u32 count, then count
// pairs of u64 boxed instance and u64 process id, host byte order. A save without it (none
// was written before) restores every instance for the loading thread's process.
void appendOwnersRecord(VkReconstruction::Saved& saved, const InstanceOwners& owners) {
    std::unordered_set<uint64_t> savedHandles;
    for (size_t at = 0; at + 8 <= saved.handles.size(); at += 8) {
        uint64_t h = 0;
        memcpy(&h, saved.handles.data() + at, 8);
        savedHandles.insert(h);
    }
    std::vector<uint8_t> params(4);
    uint32_t count = 0;
    for (const auto& [boxed, puid] : owners) {
        if (!savedHandles.count(boxed)) continue;
        appendU64(params, boxed);
        appendU64(params, puid);
        ++count;
    }
    if (count == 0) return;
    memcpy(params.data(), &count, 4);
    const uint32_t header[2] = {kVkSnapshotInstanceOwnersRecord,
                                static_cast<uint32_t>(params.size() + 8)};
    saved.packets.insert(saved.packets.end(), reinterpret_cast<const uint8_t*>(header),
                         reinterpret_cast<const uint8_t*>(header) + 8);
    saved.packets.insert(saved.packets.end(), params.begin(), params.end());
}

// Takes the owners records out of the combined load buffer (handle list length, handles,
// packets: checked whole by the reader). False for a record whose length is not its count's.
bool takeOwnersRecords(std::vector<uint8_t>& combined, InstanceOwners* owners) {
    uint32_t handleBytes = 0;
    memcpy(&handleBytes, combined.data(), 4);
    size_t at = 4 + size_t{handleBytes};
    while (at + 8 <= combined.size()) {
        uint32_t opcode = 0, length = 0;
        memcpy(&opcode, combined.data() + at, 4);
        memcpy(&length, combined.data() + at + 4, 4);
        if (opcode != kVkSnapshotInstanceOwnersRecord) {
            at += length;
            continue;
        }
        uint32_t count = 0;
        if (length >= 12) memcpy(&count, combined.data() + at + 8, 4);
        if (length < 12 || (length - 12) / 16 != count || (length - 12) % 16 != 0) {
            ERR("snapshot load: the Vulkan instance owners record claims %u owners in %u bytes",
                count, length);
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t boxed = 0, puid = 0;
            memcpy(&boxed, combined.data() + at + 12 + 16 * size_t{i}, 8);
            memcpy(&puid, combined.data() + at + 20 + 16 * size_t{i}, 8);
            (*owners)[boxed] = puid;
        }
        combined.erase(combined.begin() + static_cast<ptrdiff_t>(at),
                       combined.begin() + static_cast<ptrdiff_t>(at + length));
    }
    return true;
}

}  // namespace

VkReconstruction::Saved VkDecoderSnapshot::saveBuffers() {
    // The decoder state's lock is never taken inside the recorder's.
    const InstanceOwners owners = instanceOwners();
    std::lock_guard<std::mutex> hold(mLock);
    VkReconstruction::Saved saved = mReconstruction.saveBuffers(deadHandlePackets);
    appendOwnersRecord(saved, owners);
    return saved;
}

void VkDecoderSnapshot::save(tavoro::base::Stream* stream) {
    const VkReconstruction::Saved saved = saveBuffers();
    tavoro::base::saveBuffer(stream, saved.handles.data(), saved.handles.size());
    tavoro::base::saveBuffer(stream, saved.packets.data(), saved.packets.size());
}

void VkDecoderSnapshot::resetState() {
    destroyEveryInstance();
    VkDecoderGlobalState::get()->impl()->clear();
    std::lock_guard<std::mutex> hold(mLock);
    mReconstruction.clear();
}

bool VkDecoderSnapshot::load(tavoro::base::Stream* stream, const VkDecoderContext& context) {
    std::vector<uint8_t> combined;
    InstanceOwners owners;
    if (!VkReconstruction::readSaved(stream, &combined) || !takeOwnersRecords(combined, &owners)) {
        return false;
    }
    uint32_t handleBytes = 0;
    memcpy(&handleBytes, combined.data(), 4);
    const std::vector<uint8_t> savedHandles(combined.begin() + 4,
                                            combined.begin() + 4 + handleBytes);
    // What the guest had before goes first: clearing the records alone would leave every host
    // object behind.
    resetState();
    bool replayed = false;
    {
        decoder_state::StateLock hold;
        decoder_state::records().instanceOwnersForSnapshotLoad.insert(owners.begin(), owners.end());
    }
    {
        std::unique_ptr<VulkanDecoder> decoder = makeVulkanDecoder(findVkCommand);
        decoder->setForSnapshotLoad(true);
        TrivialStream replies;
        std::atomic<uint32_t> sequence{0};
        const size_t used =
            decoder->decode(combined.data(), combined.size(), &replies, &sequence, context);
        replayed = used == combined.size() && !decoder->faulted();
    }
    {
        decoder_state::StateLock hold;
        decoder_state::records().instanceOwnersForSnapshotLoad.clear();
    }
    // Every saved object must be there again under its value: the records the replay filed
    // name the same handles as the save.
    if (replayed && saveBuffers().handles != savedHandles) {
        ERR("snapshot load: the Vulkan replay did not make every saved object again");
        replayed = false;
    }
    if (!replayed) {
        ERR("snapshot load: the Vulkan state was not restored; it starts empty");
        resetState();
        return false;
    }
    return true;
}

BoxedHandleWatch::BoxedHandleWatch(std::vector<uint64_t>* sink)
    : mPrevious(boxedHandleSink()) {
    boxedHandleSink() = sink;
}

BoxedHandleWatch::~BoxedHandleWatch() { boxedHandleSink() = mPrevious; }

}  // namespace zandle_vk

// The decoder state's snapshot, wherever the decoder is linked (the seam's own bodies save and
// load nothing).
void VkDecoderGlobalState::save(tavoro::base::Stream* stream) {
    zandle_vk::VkDecoderSnapshot::get()->save(stream);
}

bool VkDecoderGlobalState::load(tavoro::base::Stream* stream, cindra::ApiStreamLogger& gfxLogger,
                                cindra::HealthMonitor<std::chrono::steady_clock>* healthMonitor) {
    VkDecoderContext context;
    context.gfxApiLogger = &gfxLogger;
    context.healthMonitor = healthMonitor;
    return zandle_vk::VkDecoderSnapshot::get()->load(stream, context);
}
