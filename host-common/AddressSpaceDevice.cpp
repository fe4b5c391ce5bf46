/*
 * Keeps the address-space device's contexts by handle and its guest memory mappings by address,
 * and offers both through one table of C functions. A context is created by the first ping of a
 * handle, from a create record or from a snapshot; later pings are passed on to it. One lock
 * guards the contexts and free callbacks and is held during a ping, another guards the mappings;
 * where both are needed, the contexts lock comes first. Saving and loading share one fixed stream
 * order, with the shared memory and graphics state ahead of the contexts that use them.
 */
#include "host-common/AddressSpaceDevice.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "base/Log.h"
#include "host-common/AddressSpaceGraphicsContext.h"
#include "host-common/AddressSpaceHostMediaContext.h"
#include "host-common/AddressSpaceHostMemoryAllocatorContext.h"
#include "host-common/AddressSpaceSharedSlotsContext.h"
#include "host-common/AsgGlobalState.h"
#include "host-common/CheckedStreamReader.h"
#include "host-common/GraphicsAgents.h"

namespace {

// Both tables belong to whoever sets them, and only the pointers are atomic. They are null until
// set, so users check them before a call.
std::atomic<const QTavoroVmOperations*> sVmOps{nullptr};
std::atomic<const AddressSpaceHardwareFunctions*> sHardwareFuncs{nullptr};

// Stands for a ping record without a guest address; loading such an entry leaves its pingInfo
// null.
constexpr uint64_t kHostOnlyPing = ~uint64_t(0);

// The host address of a ping record in guest memory: the record is read and written in place,
// so it must be aligned and lie whole in memory the monitor maps without a break.
void* pingInfoAt(const QTavoroVmOperations* vm, uint64_t gpa) {
    using Info = tavoro::emulation::AddressSpaceDevicePingInfo;
    if (!vm || !vm->hostAddressOfGuest) return nullptr;
    // The second condition keeps the address of the record's last byte from wrapping around. For a
    // record of 64 bytes, the highest start it lets through would be UINT64_MAX - 63.
    if (gpa % alignof(Info) != 0 || gpa > UINT64_MAX - (sizeof(Info) - 1)) {
        ERR("Address-space device: a ping record at 0x%" PRIx64 " is refused (misaligned)", gpa);
        return nullptr;
    }
    auto* host = static_cast<char*>(vm->hostAddressOfGuest(gpa));
    // The first and last byte must be as far apart in host memory as in guest memory. For 64
    // bytes, gpa + 63 has to translate to host + 63; otherwise writing in place would leave the
    // mapped block.
    if (!host || vm->hostAddressOfGuest(gpa + sizeof(Info) - 1) != host + sizeof(Info) - 1) {
        if (host) {
            ERR("Address-space device: a ping record at 0x%" PRIx64
                " does not lie whole in guest memory",
                gpa);
        }
        return nullptr;
    }
    return host;
}

}  // namespace

namespace tavoro::emulation {

// Gives null for a type not listed, which the callers treat as a failed creation. It runs under
// the contexts lock when called from a ping or a create record, so a constructor must not call
// registry functions that take this lock.
std::unique_ptr<AddressSpaceDeviceContext> addressSpaceCreateContext(
    const AddressSpaceCreateInfo& create) {
    const address_space_device_control_ops* ops = addressSpaceDeviceOps();
    switch (static_cast<AddressSpaceDeviceType>(create.type)) {
        case AddressSpaceDeviceType::Graphics:
        case AddressSpaceDeviceType::VirtioGpuGraphics:
            // Set before the graphics context is constructed, so the control functions are in
            // place from its start.
            asg::asgSetControlOps(ops);
            return std::make_unique<asg::AddressSpaceGraphicsContext>(create);
        case AddressSpaceDeviceType::Media:
            return std::make_unique<AddressSpaceHostMediaContext>(create, ops);
        case AddressSpaceDeviceType::HostMemoryAllocator:
            return std::make_unique<AddressSpaceHostMemoryAllocatorContext>(ops);
        case AddressSpaceDeviceType::SharedSlotsHostMemoryAllocator:
            return std::make_unique<AddressSpaceSharedSlotsHostMemoryAllocatorContext>(
                ops, addressSpaceHardwareFuncs());
    }
    return nullptr;
}

AddressSpaceDeviceRegistry& AddressSpaceDeviceRegistry::get() {
    // Never deleted, so it remains usable by code that runs during process exit.
    static auto* registry = new AddressSpaceDeviceRegistry;
    return *registry;
}

uint32_t AddressSpaceDeviceRegistry::newHandle() {
    std::lock_guard<std::mutex> lock(mContextsLock);
    // A handle still in use is skipped: handing it out again would let a later creation replace
    // a live context. There are fewer entries than handles, so the search ends.
    for (;;) {
        // Handle 0 is not given out: after 0xFFFFFFFF the counter wraps to 0, and the next search
        // starts at 1 again. The handle gets no entry here; that happens at its first ping, ping
        // address or create record.
        const uint32_t handle = mNextHandle ? mNextHandle : 1;
        mNextHandle = handle + 1;
        if (!mContexts.count(handle)) return handle;
    }
}

void AddressSpaceDeviceRegistry::releaseHandle(uint32_t handle) {
    // The context is destroyed under the lock, so no ping reaches a context that is going away.
    std::lock_guard<std::mutex> lock(mContextsLock);
    // An unknown handle is ignored.
    mContexts.erase(handle);
}

void AddressSpaceDeviceRegistry::setPingInfo(uint32_t handle, uint64_t pingInfoGpa) {
    const QTavoroVmOperations* vm = addressSpaceVmOps();
    std::lock_guard<std::mutex> lock(mContextsLock);
    // Creates the entry if needed, since the guest may give the address before any context exists.
    // The address is translated once, here; a refused one leaves pingInfo null, and ping() then
    // does nothing.
    Entry& entry = mContexts[handle];
    entry.pingInfoGpa = pingInfoGpa;
    entry.pingInfo = pingInfoAt(vm, pingInfoGpa);
}

// The caller holds mContextsLock. Without a context, the record is a creation request: its
// metadata carries the type in and the result out, 0 for success. That first record is not passed
// to the new context. After a failure the entry stays empty, so the next ping tries to create
// again.
void AddressSpaceDeviceRegistry::pingLocked(Entry& entry, AddressSpaceDevicePingInfo* info) {
    if (entry.context) {
        entry.context->handlePing(info);
        return;
    }
    AddressSpaceCreateInfo create;
    create.type = static_cast<uint32_t>(info->metadata);
    create.physAddr = info->phys_addr;
    entry.context = addressSpaceCreateContext(create);
    info->metadata = entry.context ? 0 : kAddressSpacePingFailed;
}

void AddressSpaceDeviceRegistry::ping(uint32_t handle) {
    std::lock_guard<std::mutex> lock(mContextsLock);
    Entry& entry = mContexts[handle];
    // No usable record is known, either because the handle is new or because its address was
    // refused.
    if (!entry.pingInfo) return;
    pingLocked(entry, static_cast<AddressSpaceDevicePingInfo*>(entry.pingInfo));
}

// For callers that hold the record in host memory; the entry needs no guest address and its stored
// one is not used.
void AddressSpaceDeviceRegistry::pingWithHostInfo(uint32_t handle,
                                                  AddressSpaceDevicePingInfo* info) {
    if (!info) return;
    std::lock_guard<std::mutex> lock(mContextsLock);
    pingLocked(mContexts[handle], info);
}

void AddressSpaceDeviceRegistry::newContextFromInfo(const AddressSpaceCreateInfo& create) {
    std::lock_guard<std::mutex> lock(mContextsLock);
    // An entry may already exist with only a ping address; just a live context stands in the way
    // of the creation.
    Entry& entry = mContexts[create.handle];
    if (entry.context) {
        // Replacing it would tear down a live context (its render thread and rings) under the
        // guest's feet.
        ERR("Address-space device: handle %u already has a context; a context of type %u is "
            "refused",
            create.handle, create.type);
        return;
    }
    entry.context = addressSpaceCreateContext(create);
}

// The registry keeps ownership and the lock is released on return. The pointer is valid only until
// the handle is released or the registry is reset or loaded.
AddressSpaceDeviceContext* AddressSpaceDeviceRegistry::contextFor(uint32_t handle) {
    std::lock_guard<std::mutex> lock(mContextsLock);
    auto it = mContexts.find(handle);
    return it == mContexts.end() ? nullptr : it->second.context.get();
}

void AddressSpaceDeviceRegistry::reset() {
    const QTavoroVmOperations* vm = addressSpaceVmOps();
    std::lock_guard<std::mutex> lock(mContextsLock);
    // Contexts are destroyed before the blocks and mappings they may use. The mappings lock is
    // taken only afterwards, since a context that unmaps memory while being destroyed needs that
    // lock itself.
    mContexts.clear();
    AddressSpaceSharedSlotsHostMemoryAllocatorContext::clearSharedBlocks();
    std::lock_guard<std::mutex> mappingsLock(mMappingsLock);
    while (!mMappings.empty()) {
        auto it = mMappings.begin();
        // Address and size are copied out first because erasing invalidates the iterator.
        const uint64_t gpa = it->first;
        const uint64_t size = it->second.size;
        mMappings.erase(it);
        if (vm && vm->unmapGuestRange) vm->unmapGuestRange(gpa, size);
    }
}

// Gives 1 on success and 0 if a mapping with the same start address is already recorded; the
// existing one then stays as it is.
int AddressSpaceDeviceRegistry::mapMemory(uint64_t gpa, void* host, uint64_t size) {
    std::lock_guard<std::mutex> lock(mMappingsLock);
    if (!mMappings.emplace(gpa, Mapping{host, size}).second) {
        std::fprintf(stderr, "%s: failed: hva %p -> gpa [0x%llx 0x%llx]\n",
                     "addMemoryMappingLocked", host, static_cast<unsigned long long>(gpa),
                     static_cast<unsigned long long>(size));
        return 0;
    }
    const QTavoroVmOperations* vm = addressSpaceVmOps();
    // Called with the lock still held, so that the record and the monitor's own mapping change in
    // the same order when threads compete.
    if (vm && vm->mapGuestRange) vm->mapGuestRange(gpa, host, size);
    return 1;
}

int AddressSpaceDeviceRegistry::unmapMemory(uint64_t gpa, uint64_t size) {
    std::lock_guard<std::mutex> lock(mMappingsLock);
    // The start address alone identifies a mapping. An unknown one gives 0, and the monitor is not
    // called.
    if (mMappings.erase(gpa) == 0) {
        std::fprintf(stderr, "%s: failed: gpa [0x%llx 0x%llx]\n", "removeMemoryMappingLocked",
                     static_cast<unsigned long long>(gpa), static_cast<unsigned long long>(size));
        return 0;
    }
    const QTavoroVmOperations* vm = addressSpaceVmOps();
    if (vm && vm->unmapGuestRange) vm->unmapGuestRange(gpa, size);
    return 1;
}

void* AddressSpaceDeviceRegistry::hostPointerFor(uint64_t gpa) {
    std::lock_guard<std::mutex> lock(mMappingsLock);
    // Finds the first mapping that starts above gpa and steps back to the one before. With a
    // mapping at 0x1000 of size 0x2000, gpa 0x1800 gives host + 0x800, while 0x3000 has offset
    // 0x2000 and gives null.
    auto it = mMappings.upper_bound(gpa);
    if (it == mMappings.begin()) return nullptr;
    --it;
    // Comparing the offset instead of an end address avoids an overflow for mappings near the top
    // of the address space.
    if (gpa - it->first >= it->second.size) return nullptr;
    return static_cast<char*>(it->second.host) + (gpa - it->first);
}

void AddressSpaceDeviceRegistry::addFreeCallback(void* context, uint64_t gpa,
                                                 address_space_free_callback_t callback) {
    std::lock_guard<std::mutex> lock(mContextsLock);
    // Several callbacks may wait on one address. They run in the order they were added, and one
    // added twice runs twice.
    mFreeCallbacks[gpa].push_back(FreeCallback{context, callback});
}

void AddressSpaceDeviceRegistry::runFreeCallbacks(uint64_t gpa) {
    std::lock_guard<std::mutex> lock(mContextsLock);
    auto it = mFreeCallbacks.find(gpa);
    if (it == mFreeCallbacks.end()) return;
    // Runs under mContextsLock, which is not recursive: a callback must not ping, release a handle
    // or add another callback.
    for (const FreeCallback& entry : it->second) {
        if (entry.callback) entry.callback(entry.context, gpa);
    }
    // Each registration serves once; the next free of this address finds none unless it was added
    // again.
    mFreeCallbacks.erase(it);
}

int AddressSpaceDeviceRegistry::save(tavoro::base::Stream* stream) {
    // Held for the whole save, as a ping holds it: no entry comes or goes while the map is
    // walked, and no context is pinged between its preSave and its postSave. The shared-slots
    // and graphics state locks come after it, in the order a ping takes them.
    std::lock_guard<std::mutex> lock(mContextsLock);
    for (const auto& [handle, entry] : mContexts) {
        if (entry.context) entry.context->preSave();
    }
    // load() reads in exactly this order: shared blocks, graphics state, next handle, entry count,
    // entries. A change here needs the same change there.
    AddressSpaceSharedSlotsHostMemoryAllocatorContext::saveSharedBlocks(stream);
    asg::AsgGlobalState::get()->save(stream);
    stream->writeBe32(mNextHandle);
    stream->writeBe32(static_cast<uint32_t>(mContexts.size()));
    for (const auto& [handle, entry] : mContexts) {
        stream->writeBe32(handle);
        // The guest address is saved, not the host pointer, which means nothing in another
        // process; loading translates it anew.
        stream->writeBe64(entry.pingInfoGpa);
        stream->writeByte(entry.context ? 1 : 0);
        if (entry.context) {
            // The type comes before the context's own data, because loading has to create the
            // right class before that can read the rest.
            stream->writeBe32(static_cast<uint32_t>(entry.context->deviceType()));
            entry.context->save(stream);
        }
    }
    for (const auto& [handle, entry] : mContexts) {
        if (entry.context) entry.context->postSave();
    }
    return 0;
}

// Fills only the caller's map and counter, so a failure halfway leaves the registry untouched.
bool AddressSpaceDeviceRegistry::loadEntries(tavoro::base::Stream* stream, uint32_t* nextHandle,
                                             Contexts* contexts) {
    const QTavoroVmOperations* vm = addressSpaceVmOps();
    tavoro::base::CheckedStreamReader in(stream);
    *nextHandle = in.be32();
    const uint32_t count = in.be32();
    // Testing the stream on every turn ends the loop soon after the data runs out, however large
    // the count read from it is.
    for (uint32_t i = 0; in.ok() && i < count; ++i) {
        const uint32_t handle = in.be32();
        const uint64_t pingInfoGpa = in.be64();
        uint8_t hasContext = 0;
        in.bytes(&hasContext, 1);
        // Leaves the loop for the check behind it, which reports the stream as cut short.
        if (!in.ok()) break;
        // A handle may occur once, and the flag is either 0 or 1.
        if (contexts->count(handle) || hasContext > 1) {
            ERR("Address-space device load: entry %u (handle %u) is corrupt", i, handle);
            return false;
        }
        Entry entry;
        if (hasContext) {
            AddressSpaceCreateInfo create;
            create.handle = handle;
            create.type = in.be32();
            create.physAddr = pingInfoGpa;
            create.fromSnapshot = true;
            if (!in.ok()) break;
            entry.context = addressSpaceCreateContext(create);
            // The context reads its own part straight from the stream, so it must consume exactly
            // what its save wrote, or the next entry starts at the wrong place.
            if (!entry.context || !entry.context->load(stream)) {
                ERR("Address-space device load: the context of handle %u (type %u) cannot be "
                    "restored",
                    handle, create.type);
                return false;
            }
        }
        entry.pingInfoGpa = pingInfoGpa;
        if (pingInfoGpa == kHostOnlyPing) {
            std::fprintf(stderr, "%s: warning: restoring hva-only ping\n", "load");
        } else {
            entry.pingInfo = pingInfoAt(vm, pingInfoGpa);
        }
        contexts->emplace(handle, std::move(entry));
    }
    if (!in.ok()) {
        ERR("Address-space device load: the saved entries are cut short");
        return false;
    }
    return true;
}

int AddressSpaceDeviceRegistry::load(tavoro::base::Stream* stream) {
    // Takes and releases the locks itself, so none may be held on entry.
    reset();
    const address_space_device_control_ops* ops = addressSpaceDeviceOps();
    using SharedSlots = AddressSpaceSharedSlotsHostMemoryAllocatorContext;
    // The shared blocks come first, then the graphics state, since the contexts restored last
    // refer to both.
    bool ok = SharedSlots::loadSharedBlocks(stream, ops, addressSpaceHardwareFuncs());
    if (ok) {
        asg::asgSetControlOps(ops);
        ok = asg::AsgGlobalState::get()->load(stream);
    }
    uint32_t nextHandle = 0;
    Contexts contexts;
    // After a failure the position in the stream is of no use, so the remaining parts are not
    // read.
    ok = ok && loadEntries(stream, &nextHandle, &contexts);
    if (!ok) {
        // Nothing half-restored stays: the contexts go first, then the memory they stood on.
        contexts.clear();
        SharedSlots::clearSharedBlocks();
        asg::asgClearAll();
        return 1;
    }
    // Locked only for the exchange: contexts were restored without the lock, so their loading
    // could call the control functions without blocking itself.
    std::lock_guard<std::mutex> lock(mContextsLock);
    mNextHandle = nextHandle;
    mContexts = std::move(contexts);
    return 0;
}

}  // namespace tavoro::emulation

using tavoro::emulation::AddressSpaceDeviceRegistry;

const address_space_device_control_ops* addressSpaceDeviceOps() {
    // Built once, at the first call, and then constant, so the returned pointer stays valid for
    // the whole process. Lambdas without captures convert to plain function pointers, and a member
    // not set here is null.
    static const address_space_device_control_ops ops = [] {
        address_space_device_control_ops table{};
        table.addressSpaceNewHandle = [] { return AddressSpaceDeviceRegistry::get().newHandle(); };
        table.addressSpaceReleaseHandle = [](uint32_t handle) {
            AddressSpaceDeviceRegistry::get().releaseHandle(handle);
        };
        table.addressSpaceSetPingInfo = [](uint32_t handle, uint64_t gpa) {
            AddressSpaceDeviceRegistry::get().setPingInfo(handle, gpa);
        };
        table.addressSpacePing = [](uint32_t handle) { AddressSpaceDeviceRegistry::get().ping(handle); };
        table.addressSpaceMapMemory = [](uint64_t gpa, void* host, uint64_t size) {
            return AddressSpaceDeviceRegistry::get().mapMemory(gpa, host, size);
        };
        // The host pointer is not needed, as a mapping is found by its guest address.
        table.addressSpaceUnmapMemory = [](uint64_t gpa, void*, uint64_t size) {
            return AddressSpaceDeviceRegistry::get().unmapMemory(gpa, size);
        };
        table.addressSpaceHostPointerFor = [](uint64_t gpa) {
            return AddressSpaceDeviceRegistry::get().hostPointerFor(gpa);
        };
        table.addressSpaceContextFor = [](uint32_t handle) {
            return AddressSpaceDeviceRegistry::get().contextFor(handle);
        };
        table.addressSpaceReset = [] { AddressSpaceDeviceRegistry::get().reset(); };
        table.addressSpaceAddHostMemory = [](const AddressSpaceHostMemoryEntry* entry) {
            const QTavoroVmOperations* vm = addressSpaceVmOps();
            // Gives the id 0 if the monitor offers no registration or the entry is null.
            return vm && vm->hostmemRegister && entry ? vm->hostmemRegister(entry) : uint64_t(0);
        };
        table.addressSpaceRemoveHostMemory = [](uint64_t id) {
            const QTavoroVmOperations* vm = addressSpaceVmOps();
            if (vm && vm->hostmemUnregister) vm->hostmemUnregister(id);
        };
        table.addressSpacePingWithHostInfo = [](uint32_t handle,
                                                tavoro::emulation::AddressSpaceDevicePingInfo* info) {
            AddressSpaceDeviceRegistry::get().pingWithHostInfo(handle, info);
        };
        table.addressSpaceAddFreeCallback = [](void* context, uint64_t gpa,
                                               address_space_free_callback_t callback) {
            AddressSpaceDeviceRegistry::get().addFreeCallback(context, gpa, callback);
        };
        table.addressSpaceRunFreeCallbacks = [](uint64_t gpa) {
            AddressSpaceDeviceRegistry::get().runFreeCallbacks(gpa);
        };
        table.addressSpaceHardwareFuncs = [] { return addressSpaceHardwareFuncs(); };
        table.addressSpaceNewContextFromInfo =
            [](const tavoro::emulation::AddressSpaceCreateInfo* info) {
                if (info) AddressSpaceDeviceRegistry::get().newContextFromInfo(*info);
            };
        return table;
    }();
    return &ops;
}

void addressSpaceSetVmOps(const QTavoroVmOperations* vmOps) { sVmOps.store(vmOps); }

const QTavoroVmOperations* addressSpaceVmOps() { return sVmOps.load(); }

// Returns the previous table, so a caller can put it back later.
const AddressSpaceHardwareFunctions* addressSpaceSetHardwareFuncs(
    const AddressSpaceHardwareFunctions* funcs) {
    return sHardwareFuncs.exchange(funcs);
}

const AddressSpaceHardwareFunctions* addressSpaceHardwareFuncs() { return sHardwareFuncs.load(); }
