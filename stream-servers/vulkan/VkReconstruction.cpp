/*
 * Keeps records of Vulkan commands tied to the handles they created or changed, and writes those
 * that still matter as packets for replay. A record is created empty, given its parameter bytes
 * and then attached to handles; handles must be added before creation records or children can hang
 * on them. Creation records are counted and go with their last handle, while modification records
 * are dropped directly. Saving collects records from the live handles, sorts them by sequence and
 * writes a handle buffer and a packet buffer. Loading reads the two in the same order, checks
 * their framing and joins them into one buffer.
 */
#include "stream-servers/vulkan/VkReconstruction.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "base/Log.h"
#include "base/Stream.h"
#include "stream-servers/vulkan/VkOpcodes.h"

namespace zandle_vk {

namespace {

// Must not be 0, which the table refuses. It lands in bits 48 to 63, so the first record (slot 0,
// generation 0) gets the handle 0x1000000000000 and not 0, the value for failure.
constexpr uint16_t kApiTypeTag = 1;

}  // namespace

// --- VkReconstruction -----------------------------------------------------------------------

VkReconstruction::~VkReconstruction() { mApiTrace.clear(); }

uint64_t VkReconstruction::createApiInfo() {
    ApiInfo info;
    // Replay order comes from this counter and not from the record's handle, because a removed
    // record's slot is reused: a newer record may well sit in a lower slot.
    info.sequence = mNextSequence++;
    return mApiTrace.add(info, kApiTypeTag);
}

// Removes the record whatever its liveRefs. Handles that still list it are left with a stale
// value, which the lookups elsewhere resolve to null and skip.
void VkReconstruction::destroyApiInfo(uint64_t apiHandle) { mApiTrace.remove(apiHandle); }

// The pointer leads into the table's vector: createApiInfo may grow that vector and move the
// records, so do not keep the pointer across it.
VkReconstruction::ApiInfo* VkReconstruction::getApiInfo(uint64_t apiHandle) {
    return mApiTrace.get(apiHandle);
}

void VkReconstruction::setApiTrace(uint64_t apiHandle, uint32_t opcode, const uint8_t* bytes,
                                   size_t count) {
    ApiInfo* info = getApiInfo(apiHandle);
    if (!info) return;
    // A shorter trace leaves old bytes at the end: after 40 bytes and then 16, the vector still
    // has 40 and traceBytes is 16. Readers must go by traceBytes, not by the vector's size.
    if (info->trace.size() < count) info->trace.resize(count);
    info->opcode = opcode;
    if (count) memcpy(info->trace.data(), bytes, count);
    info->traceBytes = count;
}

void VkReconstruction::addHandles(const uint64_t* handles, uint32_t count) {
    if (!handles) return;
    for (uint32_t i = 0; i < count; ++i) {
        // A live handle made or fetched again keeps its records and children.
        if (mHandleReconstructions.getExact(handles[i])) continue;
        // One that takes the slot of another live handle drops that handle's records.
        if (HandleReconstruction* old = mHandleReconstructions.get(handles[i])) {
            // Handles 0x100000005 and 0x200000005 share slot 5. The old one's references have to
            // be given up before add overwrites its list, or its records would keep a count that
            // nothing can release.
            for (uint64_t api : old->apiRefs) releaseApiRef(api);
        }
        mHandleReconstructions.add(handles[i], HandleReconstruction{});
    }
}

void VkReconstruction::addHandleDependency(const uint64_t* handles, uint32_t count,
                                           uint64_t parent) {
    if (!handles) return;
    HandleReconstruction* p = mHandleReconstructions.getExact(parent);
    if (!p) return;
    // The children themselves are not checked. A dead or repeated child is harmless on removal,
    // where its exact lookup fails and it is skipped.
    p->childHandles.insert(p->childHandles.end(), handles, handles + count);
}

void VkReconstruction::forEachHandleAddApi(const uint64_t* handles, uint32_t count,
                                           uint64_t apiHandle) {
    if (!handles) return;
    ApiInfo* info = getApiInfo(apiHandle);
    if (!info) return;
    for (uint32_t i = 0; i < count; ++i) {
        if (HandleReconstruction* h = mHandleReconstructions.getExact(handles[i])) {
            h->apiRefs.push_back(apiHandle);
            // One count per list entry: a handle listed twice adds two entries and two counts, and
            // removing it later releases both.
            ++info->liveRefs;
        }
    }
}

void VkReconstruction::setCreatedHandlesForApi(uint64_t apiHandle, const uint64_t* handles,
                                               uint32_t count) {
    if (!handles) return;
    if (ApiInfo* info = getApiInfo(apiHandle)) {
        info->createdHandles.insert(info->createdHandles.end(), handles, handles + count);
    }
}

void VkReconstruction::forEachHandleAddModifyApi(const uint64_t* handles, uint32_t count,
                                                 uint64_t apiHandle) {
    if (!handles || count == 0) return;
    if (ApiInfo* info = getApiInfo(apiHandle)) info->modification = true;
    for (uint32_t i = 0; i < count; ++i) {
        // The modification it replaces is referenced by nothing more: it goes.
        if (HandleModification* old = mHandleModifications.getExact(handles[i])) {
            for (uint64_t api : old->apiRefs) {
                // The guard matters when a handle is listed twice or the same record is attached
                // again: the old entry is then this very record, and removing it would lose what
                // is about to be stored.
                if (api != apiHandle) mApiTrace.remove(api);
            }
        }
        HandleModification mod;
        mod.apiRefs.push_back(apiHandle);
        mHandleModifications.add(handles[i], mod);
    }
}

// A creation record shared by three handles goes from 3 to 0 over three releases and is removed at
// the last. A stale record handle does nothing, and the test for 0 keeps the unsigned count from
// wrapping.
void VkReconstruction::releaseApiRef(uint64_t apiHandle) {
    ApiInfo* info = getApiInfo(apiHandle);
    if (!info) return;
    if (info->liveRefs > 0) --info->liveRefs;
    if (info->liveRefs == 0) mApiTrace.remove(apiHandle);
}

void VkReconstruction::forEachHandleDeleteApi(const uint64_t* handles, uint32_t count) {
    if (!handles || count == 0) return;
    for (uint32_t i = 0; i < count; ++i) {
        if (HandleReconstruction* h = mHandleReconstructions.getExact(handles[i])) {
            for (uint64_t api : h->apiRefs) releaseApiRef(api);
            // The handle stays alive, so its list has to be emptied: with a record shared by A and
            // B, a later removal of A would otherwise release it a second time and delete it while
            // B still names it.
            h->apiRefs.clear();
        }
        if (HandleModification* mod = mHandleModifications.getExact(handles[i])) {
            for (uint64_t api : mod->apiRefs) mApiTrace.remove(api);
            mod->apiRefs.clear();
            mHandleModifications.markRemoved(handles[i]);
        }
    }
}

void VkReconstruction::removeOne(uint64_t handle) {
    // Depth first, with a stack of its own: a handle's slot goes before its children are
    // visited, so a child list that leads back to it ends there.
    std::vector<uint64_t> pending{handle};
    while (!pending.empty()) {
        const uint64_t h = pending.back();
        pending.pop_back();
        HandleReconstruction* rec = mHandleReconstructions.getExact(h);
        if (!rec) continue;
        for (uint64_t api : rec->apiRefs) releaseApiRef(api);
        if (HandleModification* mod = mHandleModifications.getExact(h)) {
            for (uint64_t api : mod->apiRefs) mApiTrace.remove(api);
            mHandleModifications.markRemoved(h);
        }
        std::vector<uint64_t> children;
        // Taken out first, because markRemoved erases the slot and rec with it.
        children.swap(rec->childHandles);
        mHandleReconstructions.markRemoved(h);
        // Pushed in reverse so that the first child is popped first: with children A and B, A and
        // all below it go before B.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

void VkReconstruction::removeHandles(const uint64_t* handles, uint32_t count) {
    if (!handles) return;
    for (uint32_t i = 0; i < count; ++i) removeOne(handles[i]);
}

// Returns a copy, so a caller can remove handles while walking it.
std::vector<uint64_t> VkReconstruction::childrenOf(uint64_t handle) {
    HandleReconstruction* h = mHandleReconstructions.getExact(handle);
    return h ? h->childHandles : std::vector<uint64_t>{};
}

std::vector<uint64_t> VkReconstruction::orderedSavedApis() {
    std::vector<std::pair<uint64_t, uint64_t>> creates;  // (sequence, api)
    std::vector<std::pair<uint64_t, uint64_t>> mods;
    // Shared by both passes: a record that several handles name is written once, and one already
    // taken as a creation is not repeated as a modification.
    std::unordered_set<uint64_t> seen;
    mHandleReconstructions.forEachLive([&](uint64_t, HandleReconstruction& h) {
        for (uint64_t api : h.apiRefs) {
            const ApiInfo* info = getApiInfo(api);
            if (info && seen.insert(api).second) creates.emplace_back(info->sequence, api);
        }
    });
    mHandleModifications.forEachLive([&](uint64_t handle, HandleModification& m) {
        // Only the modifications of handles still alive.
        if (!mHandleReconstructions.getExact(handle)) return;
        for (uint64_t api : m.apiRefs) {
            const ApiInfo* info = getApiInfo(api);
            if (info && seen.insert(api).second) mods.emplace_back(info->sequence, api);
        }
    });
    // The tables are walked in slot order, so recording order has to be restored here. Creations 1
    // and 4 with modifications 2 and 5 come out as 1, 4, 2, 5: a modification is replayed when all
    // creations are done.
    std::sort(creates.begin(), creates.end());
    std::sort(mods.begin(), mods.end());
    std::vector<uint64_t> out;
    out.reserve(creates.size() + mods.size());
    for (const auto& c : creates) out.push_back(c.second);
    for (const auto& m : mods) out.push_back(m.second);
    return out;
}

std::vector<uint64_t> VkReconstruction::deadCreatedHandles(uint64_t apiHandle) {
    std::vector<uint64_t> dead;
    if (const ApiInfo* info = getApiInfo(apiHandle)) {
        for (uint64_t h : info->createdHandles) {
            if (!mHandleReconstructions.getExact(h)) dead.push_back(h);
        }
    }
    return dead;
}

namespace {

void appendPacket(std::vector<uint8_t>& out, uint32_t opcode, const uint8_t* params,
                  size_t count) {
    // The length includes the 8 header bytes: 12 bytes of parameters give 20. Opcode and length
    // are in host order.
    const uint32_t length = static_cast<uint32_t>(count + 8);
    const size_t at = out.size();
    out.resize(at + 8 + count);
    memcpy(out.data() + at, &opcode, 4);
    memcpy(out.data() + at + 4, &length, 4);
    if (count) memcpy(out.data() + at + 8, params, count);
}

}  // namespace

VkReconstruction::Saved VkReconstruction::saveBuffers(const DeadHandlePackets& deadHandlePackets) {
    Saved saved;
    const std::vector<uint64_t> apis = orderedSavedApis();
    size_t packetBytes = 0;
    // No null check is needed: orderedSavedApis lists only records that resolve, and nothing is
    // removed in between. The sum leaves out the destroying packets, for which the buffer may
    // still grow.
    for (uint64_t api : apis) packetBytes += getApiInfo(api)->traceBytes + 8;
    saved.packets.reserve(packetBytes);
    for (uint64_t api : apis) {
        const ApiInfo& info = *getApiInfo(api);
        // Dead handles are written too, because the replayed command creates them again.
        for (uint64_t h : info.createdHandles) {
            const size_t at = saved.handles.size();
            saved.handles.resize(at + 8);
            memcpy(saved.handles.data() + at, &h, 8);
        }
        appendPacket(saved.packets, info.opcode, info.trace.data(), info.traceBytes);
        // If one of three handles from a shared record is gone, replay still creates all three.
        // The packets that destroy it must follow directly, before a later packet runs.
        if (deadHandlePackets && !info.modification) {
            const std::vector<uint64_t> dead = deadCreatedHandles(api);
            if (!dead.empty()) deadHandlePackets(info, dead, saved.packets);
        }
    }
    return saved;
}

void VkReconstruction::save(tavoro::base::Stream* stream,
                            const DeadHandlePackets& deadHandlePackets) {
    const Saved saved = saveBuffers(deadHandlePackets);
    tavoro::base::saveBuffer(stream, saved.handles.data(), saved.handles.size());
    tavoro::base::saveBuffer(stream, saved.packets.data(), saved.packets.size());
}

namespace {

// Reads a big-endian length and that many bytes, in pieces, so a corrupt length on a short
// stream costs no more than the bytes the stream holds.
bool readSection(tavoro::base::Stream* stream, const char* what, std::vector<uint8_t>* out) {
    uint8_t be[4] = {};
    if (stream->read(be, 4) != 4) {
        ERR("snapshot load: the Vulkan %s length is cut short", what);
        return false;
    }
    const uint32_t length = (uint32_t{be[0]} << 24) | (uint32_t{be[1]} << 16) |
                            (uint32_t{be[2]} << 8) | uint32_t{be[3]};
    // Checked before any byte is stored. A length of 0 passes and gives an empty section.
    if (length > kMaxSnapshotBufferBytes) {
        ERR("snapshot load: the Vulkan %s claim %u bytes, more than %u", what, length,
            kMaxSnapshotBufferBytes);
        return false;
    }
    out->clear();
    size_t done = 0;
    while (done < length) {
        const size_t piece = std::min<size_t>(length - done, tavoro::base::kStreamLoadChunk);
        out->resize(done + piece);
        const ssize_t got = stream->read(out->data() + done, piece);
        // A short read counts as failure and is not retried. A negative result is shown as 0
        // further bytes in the message.
        if (got != static_cast<ssize_t>(piece)) {
            ERR("snapshot load: the Vulkan %s are cut short (%zu of %u bytes)", what,
                done + std::max<ssize_t>(got, 0), length);
            return false;
        }
        done += piece;
    }
    return true;
}

}  // namespace

bool VkReconstruction::checkSaved(const std::vector<uint8_t>& handles,
                                  const std::vector<uint8_t>& packets) {
    if (handles.size() % 8 != 0) {
        ERR("snapshot load: the Vulkan handle list has %zu bytes, not a multiple of 8",
            handles.size());
        return false;
    }
    size_t at = 0;
    while (at < packets.size()) {
        uint32_t length = 0;
        if (packets.size() - at < 8) {
            ERR("snapshot load: a Vulkan packet at %zu is shorter than its header", at);
            return false;
        }
        memcpy(&length, packets.data() + at + 4, 4);
        // A length below 8 would not move past the header, and 0 would loop forever. Comparing
        // with the bytes that remain avoids a sum that could overflow. Packets of 20 and 8 bytes
        // in a 28-byte buffer move at from 0 to 20 to 28, which ends the loop.
        if (length < 8 || length > packets.size() - at) {
            ERR("snapshot load: the Vulkan packet at %zu claims %u bytes, %zu remain", at,
                length, packets.size() - at);
            return false;
        }
        at += length;
    }
    return true;
}

bool VkReconstruction::readSaved(tavoro::base::Stream* stream, std::vector<uint8_t>* combined) {
    combined->clear();
    std::vector<uint8_t> handles;
    std::vector<uint8_t> packets;
    if (!readSection(stream, "handles", &handles) || !readSection(stream, "packets", &packets) ||
        !checkSaved(handles, packets)) {
        return false;
    }
    const uint32_t l1 = static_cast<uint32_t>(handles.size());
    // With 16 bytes of handles and 40 of packets the result has 60 bytes: the value 16 at offset
    // 0, the handles at 4 and the packets at 20.
    combined->resize(4 + handles.size() + packets.size());
    memcpy(combined->data(), &l1, 4);
    if (!handles.empty()) memcpy(combined->data() + 4, handles.data(), handles.size());
    if (!packets.empty()) {
        memcpy(combined->data() + 4 + handles.size(), packets.data(), packets.size());
    }
    return true;
}

// The sequence counter runs on, and record handles given out earlier stop resolving because their
// generations are stepped.
void VkReconstruction::clear() {
    mApiTrace.clear();
    mHandleReconstructions.clear();
    mHandleModifications.clear();
}

void VkReconstruction::dump() {
    fprintf(stderr, "%s: api trace dump\n", "dump");
    size_t total = 0;
    mApiTrace.forEachLive([&](uint64_t handle, const ApiInfo& info) {
        fprintf(stderr, "VkReconstruction::%s: api handle 0x%llx: %s\n", "operator()",
                static_cast<unsigned long long>(handle),
                api_opcode_to_string(static_cast<int32_t>(info.opcode)));
        // Counts each live record once, including those that no handle names and a save would
        // leave out.
        total += info.traceBytes;
    });
    // A handle's list can name a record that was destroyed directly, so the lookup may fail here.
    auto name = [this](uint64_t api) {
        const ApiInfo* info = getApiInfo(api);
        return info ? api_opcode_to_string(static_cast<int32_t>(info->opcode)) : "unalloced";
    };
    mHandleReconstructions.forEachLive([&](uint64_t handle, HandleReconstruction& h) {
        fprintf(stderr, "VkReconstruction::%s: %p handle 0x%llx api refs:\n", "operator()",
                static_cast<void*>(this), static_cast<unsigned long long>(handle));
        for (uint64_t api : h.apiRefs) {
            fprintf(stderr, "VkReconstruction::%s:     0x%llx: %s\n", "operator()",
                    static_cast<unsigned long long>(api), name(api));
            if (const ApiInfo* info = getApiInfo(api)) {
                for (uint64_t c : info->createdHandles) {
                    fprintf(stderr, "VkReconstruction::%s:         created 0x%llx\n",
                            "operator()", static_cast<unsigned long long>(c));
                }
            }
        }
    });
    mHandleModifications.forEachLive([&](uint64_t handle, HandleModification& m) {
        fprintf(stderr, "VkReconstruction::%s: mod: %p handle 0x%llx api refs:\n", "operator()",
                static_cast<void*>(this), static_cast<unsigned long long>(handle));
        for (uint64_t api : m.apiRefs) {
            fprintf(stderr, "VkReconstruction::%s: mod:     0x%llx: %s\n", "operator()",
                    static_cast<unsigned long long>(api), name(api));
        }
    });
    fprintf(stderr, "%s: total trace bytes: %zu\n", "dump", total);
}

}  // namespace zandle_vk
