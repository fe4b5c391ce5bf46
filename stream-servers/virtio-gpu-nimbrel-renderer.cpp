// The virtio-gpu renderer object: initialisation, serving state, the entry-point scope, the
// virgl format table, the pipe operation table, resources, contexts and attachments, and their
// exports.
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/Export.h"
#include "base/Log.h"
#include "host-common/AddressSpaceService.h"
#include "host-common/TavoroPipe.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/VirtioGpuTimelines.h"

namespace cindra {
namespace {

constexpr uint32_t kGlBgraExt = 0x80E1;
constexpr uint32_t kGlRgb565 = 0x8D62;
constexpr uint32_t kGlUnsignedShort565 = 0x8363;
constexpr uint32_t kGlRgb10A2 = 0x8059;
constexpr uint32_t kGlR16 = 0x822A;
constexpr uint32_t kGlR8 = 0x8229;
constexpr uint32_t kGlRg8 = 0x822B;
constexpr uint32_t kGlRgba = 0x1908;
constexpr uint32_t kGlRgba16f = 0x881A;
constexpr uint32_t kGlUnsignedByte = 0x1401;
constexpr uint32_t kGlHalfFloat = 0x140B;
constexpr uint32_t kGlUnsignedInt2101010Rev = 0x8368;

constexpr uint32_t kFourccArgb8888 = 0x34325241;
constexpr uint32_t kFourccRgb565 = 0x36314752;
constexpr uint32_t kFourccR8 = 0x20203852;
constexpr uint32_t kFourccAbgr8888 = 0x34324241;
constexpr uint32_t kFourccXbgr8888 = 0x34324258;

// Framework formats of the frame buffer.
constexpr uint32_t kFrameworkGl = 0;
constexpr uint32_t kFrameworkYv12 = 1;
constexpr uint32_t kFrameworkNv12 = 3;
constexpr uint32_t kFrameworkP010 = 4;

// The GL type is the one the guest's bytes are in: a transfer moves them as they are, so 10-bit
// channels travel packed and half floats as half floats.
constexpr VirglFormatInfo kVirglFormats[] = {
    {1, kGlBgraExt, kGlUnsignedByte, kFrameworkGl, 4, false, kFourccArgb8888},
    {2, kGlBgraExt, kGlUnsignedByte, kFrameworkGl, 4, false, 0},
    {7, kGlRgb565, kGlUnsignedShort565, kFrameworkGl, 2, false, kFourccRgb565},
    {8, kGlRgb10A2, kGlUnsignedInt2101010Rev, kFrameworkGl, 4, false, 0},
    {48, kGlR16, kGlUnsignedByte, kFrameworkGl, 2, false, 0},
    {64, kGlR8, kGlUnsignedByte, kFrameworkGl, 1, false, kFourccR8},
    {65, kGlRg8, kGlUnsignedByte, kFrameworkGl, 2, false, 0},
    {67, kGlRgba, kGlUnsignedByte, kFrameworkGl, 4, false, kFourccAbgr8888},
    {94, kGlRgba16f, kGlHalfFloat, kFrameworkGl, 8, false, 0},
    {134, kGlRgba, kGlUnsignedByte, kFrameworkGl, 4, false, kFourccXbgr8888},
    {163, kGlRgba, kGlUnsignedByte, kFrameworkYv12, 0, true, 0},
    {166, kGlRgba, kGlUnsignedByte, kFrameworkNv12, 0, true, 0},
    {314, kGlRgba, kGlUnsignedByte, kFrameworkP010, 0, true, 0},
};

// A resource that becomes a host buffer: R8 bound as a plain buffer (bind bit 22, none of
// bits 1, 3, 16 and 18).
constexpr uint32_t kVirglFormatR8 = 64;
constexpr uint32_t kBufferBindMask = 0x45000A;
constexpr uint32_t kBufferBind = 0x400000;
// A context's pipe is opened with these flags; its hardware pipe is the context id.
constexpr uint32_t kContextPipeOpenFlags = 1;

// The serving depth of the calling thread: exports a fence callback calls from inside an export
// do not wait for themselves when they stop the object.
thread_local uint32_t tExportDepth = 0;

// An export's serving check and a stop pair up as two threads that each store, then load what
// the other stored. The export, on every call, orders its two with a compiler barrier only; the
// stop, once, makes every thread of the process pass a full barrier (the kernel's process-wide
// memory barrier), which orders the export's pair as a fence of its own would. Without that
// call every access of the pair is sequentially consistent, with a locked instruction on the
// export's side.
bool processBarrierRegistered() {
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}
// Decided while the library loads, before any export can run.
const bool kProcessBarrier = processBarrierRegistered();

// Adds `step` to the calling thread's own count, ordered before the loads that follow.
inline void countExport(std::atomic<uint32_t>& depth, uint32_t step) {
    if (kProcessBarrier) {
        depth.store(depth.load(std::memory_order_relaxed) + step, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        depth.fetch_add(step, std::memory_order_seq_cst);
    }
}

void stopSideBarrier() {
    if (kProcessBarrier && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        // Registered at load, so it does not fail.
        NIMBREL_FATAL_GENERIC() << "process-wide memory barrier failed";
    }
}

uint64_t nextRendererSerial() {
    static std::atomic<uint64_t> serial{0};
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---- The pipe operation table over the host pipe framework ----

VirtioGpuHostPipe* pipeGuestOpen(void* hwPipe) { return tavoro::openPipeFromGuest(hwPipe); }
VirtioGpuHostPipe* pipeGuestOpenWithFlags(void* hwPipe, uint32_t flags) {
    return tavoro::openPipeFromGuestWithFlags(hwPipe, static_cast<int32_t>(flags));
}
void pipeGuestClose(VirtioGpuHostPipe* pipe, int32_t reason) {
    tavoro::closePipeFromGuest(pipe, reason);
}
void pipeStreamNoop(void*) {}
VirtioGpuHostPipe* pipeGuestLoad(void*, void*, char*) { return nullptr; }
void pipeGuestSave(VirtioGpuHostPipe*, void*) {}
uint32_t pipeGuestPoll(VirtioGpuHostPipe* pipe) { return pipe->handleGuestPoll(); }
int pipeGuestRecv(VirtioGpuHostPipe* pipe, tavoro::TavoroPipeBuffer* buffers, int count) {
    return pipe->handleGuestRecv(buffers, count);
}
int pipeGuestSend(VirtioGpuHostPipe** pipe, const tavoro::TavoroPipeBuffer* buffers, int count) {
    return (*pipe)->handleGuestSend(buffers, count, pipe);
}
void pipeGuestWakeOn(VirtioGpuHostPipe* pipe, uint32_t flags) {
    pipe->handleGuestWakeRequest(flags);
}
void pipeDmaAddBuffer(void*, uint64_t, uint64_t) {}
void pipeDmaRemoveBuffer(uint64_t) {}
void pipeDmaNoop() {}

constexpr VirtioGpuPipeOps kVirtioGpuPipeOps = {
    pipeGuestOpen,   pipeGuestOpenWithFlags, pipeGuestClose,      pipeStreamNoop,
    pipeStreamNoop,  pipeStreamNoop,         pipeStreamNoop,      pipeGuestLoad,
    pipeGuestSave,   pipeGuestPoll,          pipeGuestRecv,       pipeGuestSend,
    pipeGuestWakeOn, pipeDmaAddBuffer,       pipeDmaRemoveBuffer, pipeDmaNoop,
    pipeDmaNoop,     pipeStreamNoop,         pipeStreamNoop,
};

enum class IovecResult { Ok, Refused, NoMemory };

// Replaces the entry's iovecs and linear copy with copies of the monitor's array; the entry is
// unchanged unless the result is Ok.
IovecResult takeIovecs(const char* who, VirtioGpuResourceEntry* entry, const VirtioGpuIovec* iov,
                       int32_t numIovs) {
    const auto total = virtioGpuIovecTotal(who, iov, numIovs);
    if (!total) return IovecResult::Refused;
    std::shared_ptr<VirtioGpuLinearCopy> linear;
    std::vector<VirtioGpuIovec> copy;
    try {
        copy.assign(iov, iov + numIovs);
    } catch (const std::bad_alloc&) {
        return IovecResult::NoMemory;
    }
    if (numIovs > 0 && *total > 0) {
        linear = VirtioGpuLinearCopy::create(*total);
        if (!linear) {
            ERR("%s: no memory for a linear copy of %llu bytes", who,
                static_cast<unsigned long long>(*total));
            return IovecResult::NoMemory;
        }
    }
    entry->iovs = std::move(copy);
    entry->linear = std::move(linear);
    return IovecResult::Ok;
}

}  // namespace

// ---- Formats ----

const VirglFormatInfo* virglFormatInfo(uint32_t virglFormat) {
    for (const VirglFormatInfo& info : kVirglFormats) {
        if (info.virglFormat == virglFormat) return &info;
    }
    return nullptr;
}

uint32_t virglFormatToGl(uint32_t virglFormat) {
    const VirglFormatInfo* info = virglFormatInfo(virglFormat);
    return info ? info->glInternalFormat : kGlRgba;
}

uint32_t virglFormatToFramework(uint32_t virglFormat) {
    const VirglFormatInfo* info = virglFormatInfo(virglFormat);
    return info ? info->frameworkFormat : kFrameworkGl;
}

uint32_t virglFormatToGlType(uint32_t virglFormat) {
    const VirglFormatInfo* info = virglFormatInfo(virglFormat);
    return info ? info->glType : kGlUnsignedByte;
}

const VirtioGpuPipeOps* virtioGpuPipeOps() { return &kVirtioGpuPipeOps; }

// ---- Guest memory ----

std::optional<uint64_t> virtioGpuIovecTotal(const char* who, const VirtioGpuIovec* iov,
                                            int32_t numIovs) {
    if (numIovs < 0 || (numIovs > 0 && !iov)) {
        ERR("%s: refused iovec array (count %d)", who, numIovs);
        return std::nullopt;
    }
    uint64_t total = 0;
    for (int32_t i = 0; i < numIovs; ++i) {
        if (__builtin_add_overflow(total, iov[i].length, &total)) {
            ERR("%s: iovec lengths overflow 64 bits", who);
            return std::nullopt;
        }
        if (iov[i].length && !iov[i].address) {
            ERR("%s: iovec %d has no address", who, i);
            return std::nullopt;
        }
    }
    return total;
}

// ---- Linear copies ----

std::shared_ptr<VirtioGpuLinearCopy> VirtioGpuLinearCopy::create(uint64_t size) {
    if (size > std::numeric_limits<size_t>::max()) return nullptr;
    void* bytes = std::calloc(1, static_cast<size_t>(size));
    if (!bytes) return nullptr;
    auto copy = std::make_shared<VirtioGpuLinearCopy>();
    copy->bytes = static_cast<uint8_t*>(bytes);
    copy->size = size;
    return copy;
}

VirtioGpuLinearCopy::~VirtioGpuLinearCopy() { std::free(bytes); }

// ---- The object and its serving state ----

PipeVirglRenderer* PipeVirglRenderer::get() {
    static PipeVirglRenderer* const sRenderer = new PipeVirglRenderer();
    return sRenderer;
}

PipeVirglRenderer::PipeVirglRenderer() : mSerial(nextRendererSerial()) {}

int PipeVirglRenderer::init(void* cookie, uint32_t flags, StreamRendererFenceCallback fenceCallback,
                            const VirtioGpuOpTable* ops, VirtioGpuReadPixelsFn readPixels,
                            const address_space_device_control_ops* addressSpaceOps) {
    if (running()) {
        ERR("%s: the virtio-gpu renderer is running already", "init");
        return -1;
    }
    if (!ops) NIMBREL_FATAL_GENERIC() << "Could not get virtio gpu ops!";
    if (!readPixels) NIMBREL_FATAL_GENERIC() << "Could not get read pixels func!";
    if (!addressSpaceOps) {
        NIMBREL_FATAL_GENERIC() << "Could not get address space device control ops!";
    }
    std::shared_ptr<VirtioGpuTimelines> timelines =
        VirtioGpuTimelines::create((flags & STREAM_RENDERER_FLAGS_ASYNC_FENCES) != 0);
    // The old entries go once the lock is released: the last share of memory a blob mapped
    // frees it, under the Vulkan state's lock.
    std::unordered_map<uint32_t, VirtioGpuResourceEntry> oldResources;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCookie = cookie;
        mFenceCallback = fenceCallback;
        mOps = ops;
        mReadPixels = readPixels;
        mAddressSpaceOps = addressSpaceOps;
        // After a tear-down the host objects the old entries named are gone with the renderer.
        mContexts.clear();
        oldResources.swap(mResources);
        mContextResources.clear();
        mResourceContexts.clear();
        // Callbacks still pending on the old timelines keep them alive.
        mTimelines = std::move(timelines);
    }
    mState.store(State::Running, std::memory_order_release);
    return 0;
}

// One thread's exports in flight on one object: written by that thread alone, on a cache line
// of its own.
struct alignas(64) PipeVirglRenderer::ExportSlot {
    std::atomic<uint32_t> depth{0};
    std::atomic<bool> ownerGone{false};
    uint64_t rendererSerial = 0;
};

namespace {

// The slots of the calling thread, one per object it served; marked ownerless when it exits.
struct ThreadExportSlots {
    std::vector<std::shared_ptr<void>> slots;  // PipeVirglRenderer::ExportSlot
    std::vector<std::atomic<bool>*> gone;
    ~ThreadExportSlots();
};
// The last slot found, in plain thread-local words that stay readable to the end of the thread.
struct LastExportSlot {
    uint64_t serial = 0;
    void* slot = nullptr;
    bool exited = false;
};
thread_local LastExportSlot tLastExportSlot;

ThreadExportSlots::~ThreadExportSlots() {
    for (std::atomic<bool>* flag : gone) flag->store(true, std::memory_order_release);
    tLastExportSlot = LastExportSlot{0, nullptr, true};
}

}  // namespace

inline PipeVirglRenderer::ExportSlot* PipeVirglRenderer::threadExportSlot() {
    if (tLastExportSlot.serial == mSerial) return static_cast<ExportSlot*>(tLastExportSlot.slot);
    return registerThreadExportSlot();
}

PipeVirglRenderer::ExportSlot* PipeVirglRenderer::registerThreadExportSlot() {
    if (tLastExportSlot.exited) return nullptr;
    static thread_local ThreadExportSlots mine;
    ExportSlot* found = nullptr;
    for (const auto& held : mine.slots) {
        auto* slot = static_cast<ExportSlot*>(held.get());
        if (slot->rendererSerial == mSerial) found = slot;
    }
    if (!found) {
        auto slot = std::make_shared<ExportSlot>();
        slot->rendererSerial = mSerial;
        {
            std::lock_guard<std::mutex> lock(mSlotsLock);
            // Slots of exited threads go as new ones come.
            std::erase_if(mSlots, [](const std::shared_ptr<ExportSlot>& s) {
                return s->ownerGone.load(std::memory_order_acquire) &&
                       s->depth.load(std::memory_order_acquire) == 0;
            });
            mSlots.push_back(slot);
        }
        found = slot.get();
        mine.gone.push_back(&slot->ownerGone);
        mine.slots.push_back(std::move(slot));
    }
    tLastExportSlot.serial = mSerial;
    tLastExportSlot.slot = found;
    return found;
}

uint32_t PipeVirglRenderer::exportsInFlight() {
    uint32_t total = mSharedInFlight.load(std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(mSlotsLock);
    for (const auto& slot : mSlots) total += slot->depth.load(std::memory_order_seq_cst);
    return total;
}

bool PipeVirglRenderer::enterExport() {
    ExportSlot* slot = threadExportSlot();
    if (slot) {
        countExport(slot->depth, 1);
    } else {
        mSharedInFlight.fetch_add(1, std::memory_order_seq_cst);
    }
    if (mState.load(std::memory_order_seq_cst) != State::Running) {
        leaveExport();
        return false;
    }
    ++tExportDepth;
    return true;
}

void PipeVirglRenderer::leaveExport() {
    // Only a stop waits for the exports in flight, and it changes the state before it looks at
    // the counts: while the object runs, nobody is waiting. A stop made from inside an export (a
    // monitor's fence callback, say) waits for the count to come down to its own depth, not to
    // zero, so every leave wakes it.
    ExportSlot* slot = threadExportSlot();
    if (slot) {
        countExport(slot->depth, ~uint32_t{0});  // minus one
    } else {
        mSharedInFlight.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (mState.load(std::memory_order_seq_cst) != State::Running) {
        std::lock_guard<std::mutex> lock(mInFlightLock);
        mInFlightDone.notify_all();
    }
}

void PipeVirglRenderer::stopServing() {
    mState.store(State::TornDown, std::memory_order_seq_cst);
    stopSideBarrier();
    // A transfer waiting for a reply is an export in flight: it gives up first.
    std::vector<std::shared_ptr<VirtioGpuPipeChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(mLock);
        for (const auto& [ctxId, context] : mContexts) {
            if (context.hostPipe) channels.push_back(context.hostPipe);
        }
    }
    for (const auto& channel : channels) channel->end();
    const uint32_t own = tExportDepth;
    std::unique_lock<std::mutex> lock(mInFlightLock);
    mInFlightDone.wait(lock, [&] { return exportsInFlight() <= own; });
}

void PipeVirglRenderer::endGuestConnections() {
    std::vector<uint32_t> handles;
    std::vector<std::shared_ptr<void>> memory;
    std::vector<std::shared_ptr<VirtioGpuPipeChannel>> channels;
    const address_space_device_control_ops* ops = nullptr;
    const VirtioGpuPipeOps* pipeOps = nullptr;
    {
        std::lock_guard<std::mutex> lock(mLock);
        ops = mAddressSpaceOps;
        pipeOps = pipeOpsLocked();
        for (auto& [ctxId, context] : mContexts) {
            for (const auto& [resId, handle] : context.addressSpaceHandles) {
                handles.push_back(handle);
            }
            for (auto& [resId, share] : context.addressSpaceMemory) {
                memory.push_back(std::move(share));
            }
            context.addressSpaceHandles.clear();
            context.addressSpaceMemory.clear();
            context.addressSpaceHandle.reset();
            if (context.hostPipe) channels.push_back(context.hostPipe);
        }
    }
    // Outside the lock: a consumer that is still decoding finishes its packet first.
    for (uint32_t handle : handles) ops->addressSpaceReleaseHandle(handle);
    memory.clear();
    for (const auto& channel : channels) {
        channel->end();
        std::lock_guard<std::mutex> pipeLock(channel->lock);
        if (channel->pipe) pipeOps->guestClose(channel->pipe, 0);
        channel->pipe = nullptr;
    }
}

VirtioGpuEntryScope::VirtioGpuEntryScope(const char* function, int line, bool requireRunning) {
    if (requireRunning) {
        mEntered = PipeVirglRenderer::get()->enterExport();
        // A stopped object touches no frame buffer, not even its health monitor.
        if (!mEntered) return;
    }
    FrameBuffer* fb = FrameBuffer::getFB();
    HealthMonitorRef monitor = fb ? fb->getHealthMonitor() : nullptr;
    // A watch, the lightest form: a monitor calls some exports many times a frame.
    static constexpr HealthWatchSite kSite = {"virtio-gpu-nimbrel-renderer",
                                              "Virtio Nimbrel entrypoint", kHangTypeOther, 5000};
    if (monitor) mWatch.begin(monitor, kSite, function, line);
    mRequired = requireRunning;
    mEntered = true;
}

VirtioGpuEntryScope::~VirtioGpuEntryScope() {
    mWatch.end();
    if (mRequired && mEntered) {
        --tExportDepth;
        PipeVirglRenderer::get()->leaveExport();
    }
}

// ---- Resources ----

bool PipeVirglRenderer::createResourceColorBuffer(const VirtioGpuResourceCreateArgs& args) {
    const uint32_t handle =
        mOps->createColorBufferWithHandle(args.width, args.height, virglFormatToGl(args.format),
                                          virglFormatToFramework(args.format), args.handle);
    if (handle == 0) return false;
    mOps->setGuestOwnsColorBufferLifetime(true);
    mOps->openColorBuffer(args.handle);
    return true;
}

void PipeVirglRenderer::destroyHostObject(const VirtioGpuResourceEntry& entry, uint32_t resId) {
    switch (entry.kind) {
        case VirtioGpuResourceKind::BUFFER:
            mOps->closeBuffer(resId);
            break;
        case VirtioGpuResourceKind::COLOR_BUFFER:
            mOps->closeColorBuffer(resId);
            break;
        default:
            break;
    }
}

int PipeVirglRenderer::createResource(const VirtioGpuResourceCreateArgs& args,
                                      const VirtioGpuIovec* iov, int32_t numIovs) {
    VirtioGpuResourceEntry entry;
    entry.args = args;
    switch (takeIovecs("createResource", &entry, iov, numIovs)) {
        case IovecResult::Ok:
            break;
        case IovecResult::Refused:
            return 22;
        case IovecResult::NoMemory:
            return 12;
    }

    // The table is held while the host object is made, so that two creations of one id cannot
    // both reach the frame buffer.
    std::lock_guard<std::mutex> lock(mLock);
    if (mResources.count(args.handle)) {
        ERR("%s: resource id %u is in use", "createResource", args.handle);
        return 22;
    }
    if (args.target == 0) {
        entry.kind = VirtioGpuResourceKind::PIPE;
    } else if (args.format == kVirglFormatR8 && (args.bind & kBufferBindMask) == kBufferBind) {
        entry.kind = VirtioGpuResourceKind::BUFFER;
        if (mOps->createBufferWithHandle(uint64_t{args.width} * args.height, args.handle) == 0) {
            ERR("%s: the frame buffer refused a buffer of %ux%u bytes for id %u",
                "createResource", args.width, args.height, args.handle);
            return 22;
        }
    } else {
        entry.kind = VirtioGpuResourceKind::COLOR_BUFFER;
        if (!createResourceColorBuffer(args)) {
            ERR("%s: the frame buffer refused a %ux%u color buffer of format %u for id %u",
                "createResource", args.width, args.height, args.format, args.handle);
            return 22;
        }
    }
    mResources.emplace(args.handle, std::move(entry));
    return 0;
}

void PipeVirglRenderer::unrefResource(uint32_t resId) {
    // Released once the lock is: the last share of memory a blob mapped frees it, under the
    // Vulkan state's lock.
    std::shared_ptr<void> registeredMemory;
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    if (it == mResources.end()) return;
    mResourceContexts.erase(resId);
    // Every context that lists the resource, and every context with an instance on it.
    std::set<uint32_t> contexts;
    for (const auto& [ctxId, resources] : mContextResources) contexts.insert(ctxId);
    for (const auto& [ctxId, context] : mContexts) {
        if (context.addressSpaceHandles.count(resId)) contexts.insert(ctxId);
    }
    for (uint32_t ctxId : contexts) detachResourceLocked(ctxId, resId);
    destroyHostObject(it->second, resId);
    registeredMemory = std::move(it->second.registeredMemory);
    mResources.erase(it);
}

int PipeVirglRenderer::attachIov(uint32_t resId, const VirtioGpuIovec* iov, int32_t numIovs) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    if (it == mResources.end()) return 2;
    // The monitor's new array replaces the old one, which it may have unmapped.
    switch (takeIovecs("attachIov", &it->second, iov, numIovs)) {
        case IovecResult::Ok:
            return 0;
        case IovecResult::Refused:
            return 22;
        case IovecResult::NoMemory:
            return 12;
    }
    return 22;
}

void PipeVirglRenderer::detachIov(uint32_t resId, VirtioGpuIovec** iov, int32_t* numIovs) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    if (it == mResources.end()) return;
    if (numIovs) *numIovs = static_cast<int32_t>(it->second.iovs.size());
    if (iov) *iov = nullptr;
    it->second.iovs.clear();
    it->second.iovs.shrink_to_fit();
    it->second.linear.reset();
}

int PipeVirglRenderer::getResourceInfo(uint32_t resId, VirtioGpuResourceInfo* info) {
    if (!info) return 22;
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    if (it == mResources.end()) return 2;
    const VirtioGpuResourceCreateArgs& args = it->second.args;
    const VirglFormatInfo* format = virglFormatInfo(args.format);
    if (!format || format->drmFourcc == 0) return 22;
    const uint64_t stride = (uint64_t{format->bytesPerPixel} * args.width + 15) & ~uint64_t{15};
    if (stride > std::numeric_limits<uint32_t>::max()) return 22;
    *info = {};
    info->handle = args.handle;
    info->virgl_format = args.format;
    info->width = args.width;
    info->height = args.height;
    info->depth = args.depth;
    info->flags = args.flags;
    info->tiling = 0;
    info->stride = static_cast<uint32_t>(stride);
    info->drm_fourcc = format->drmFourcc;
    return 0;
}

// ---- Contexts ----

const VirtioGpuPipeOps* PipeVirglRenderer::pipeOpsLocked() {
    if (!mPipeOps) mPipeOps = mPipeOpsOverride ? mPipeOpsOverride : virtioGpuPipeOps();
    return mPipeOps;
}

void PipeVirglRenderer::setPipeOps(const VirtioGpuPipeOps* ops) {
    std::lock_guard<std::mutex> lock(mLock);
    mPipeOpsOverride = ops;
    mPipeOps = nullptr;
}

int PipeVirglRenderer::createContext(uint32_t ctxId, uint32_t nlen, const char* name,
                                     uint32_t contextInit) {
    if (nlen > 0 && !name) {
        ERR("%s: a name of %u bytes without bytes", "createContext", nlen);
        return -1;
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (mContexts.count(ctxId)) {
        ERR("%s: context id %u is in use", "createContext", ctxId);
        return -1;
    }
    VirtioGpuHostPipe* pipe = pipeOpsLocked()->guestOpenWithFlags(
        reinterpret_cast<void*>(static_cast<uintptr_t>(ctxId)), kContextPipeOpenFlags);
    if (!pipe) {
        ERR("%s: failed to create hw pipe!\n", "createContext");
        return -1;
    }
    VirtioGpuContextEntry entry;
    entry.name.assign(name ? name : "", nlen);
    entry.capsetId = contextInit;
    entry.ctxId = ctxId;
    entry.hostPipe = std::make_shared<VirtioGpuPipeChannel>();
    entry.hostPipe->pipe = pipe;
    mContexts.emplace(ctxId, std::move(entry));
    return 0;
}

void PipeVirglRenderer::destroyContext(uint32_t ctxId) {
    std::shared_ptr<VirtioGpuPipeChannel> channel;
    const VirtioGpuPipeOps* pipeOps = nullptr;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mContexts.find(ctxId);
        if (it == mContexts.end()) {
            ERR("%s: could not find context handle %u\n", "destroyContext", ctxId);
            return;
        }
        VirtioGpuContextEntry& context = it->second;
        for (const auto& [resId, handle] : context.addressSpaceHandles) {
            mAddressSpaceOps->addressSpaceReleaseHandle(handle);
        }
        context.addressSpaceHandles.clear();
        context.addressSpaceMemory.clear();
        if (!context.hostPipe) {
            ERR("%s: 0 is not a valid hostpipe\n", "destroyContext");
            return;
        }
        channel = std::move(context.hostPipe);
        pipeOps = pipeOpsLocked();
        mContexts.erase(it);
        // The pipe is about to close: no resource may reach it any more.
        for (auto& [resId, resource] : mResources) {
            if (resource.hostPipe == channel || resource.ctxId == ctxId) {
                resource.hostPipe.reset();
                resource.ctxId = 0;
            }
        }
        mContextResources.erase(ctxId);
        for (auto& [resId, contexts] : mResourceContexts) {
            contexts.erase(std::remove(contexts.begin(), contexts.end(), ctxId), contexts.end());
        }
    }
    // A pipe transfer of the context still waiting for its pipe gives up; one inside a pipe
    // call finishes that call first.
    channel->end();
    std::lock_guard<std::mutex> pipeLock(channel->lock);
    if (channel->pipe) pipeOps->guestClose(channel->pipe, 0);
    channel->pipe = nullptr;
}

// ---- Attachments ----

void PipeVirglRenderer::attachResource(uint32_t ctxId, uint32_t resId) {
    std::lock_guard<std::mutex> lock(mLock);
    auto addOnce = [](std::vector<uint32_t>& ids, uint32_t id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    addOnce(mContextResources[ctxId], resId);
    addOnce(mResourceContexts[resId], ctxId);
    auto context = mContexts.find(ctxId);
    auto resource = mResources.find(resId);
    if (context == mContexts.end() || resource == mResources.end()) return;
    resource->second.hostPipe = context->second.hostPipe;
    resource->second.ctxId = ctxId;
}

void PipeVirglRenderer::detachResource(uint32_t ctxId, uint32_t resId) {
    std::lock_guard<std::mutex> lock(mLock);
    detachResourceLocked(ctxId, resId);
}

void PipeVirglRenderer::detachResourceLocked(uint32_t ctxId, uint32_t resId) {
    auto listed = mContextResources.find(ctxId);
    if (listed != mContextResources.end()) {
        auto& ids = listed->second;
        ids.erase(std::remove(ids.begin(), ids.end(), resId), ids.end());
    }
    auto resource = mResources.find(resId);
    if (resource != mResources.end()) {
        resource->second.hostPipe.reset();
        resource->second.ctxId = 0;
    }
    auto context = mContexts.find(ctxId);
    if (context == mContexts.end()) return;
    auto handle = context->second.addressSpaceHandles.find(resId);
    if (handle != context->second.addressSpaceHandles.end()) {
        mAddressSpaceOps->addressSpaceReleaseHandle(handle->second);
        context->second.addressSpaceHandles.erase(handle);
    }
    context->second.addressSpaceMemory.erase(resId);
}

}  // namespace cindra

// ---- Exports ----

using cindra::PipeVirglRenderer;

extern "C" {

NIMBREL_EXPORT int stream_renderer_resource_create(VirtioGpuResourceCreateArgs* args,
                                                   VirtioGpuIovec* iov, int32_t num_iovs) {
    VIRTIO_GPU_ENTRY(22);
    if (!args) return 22;
    return PipeVirglRenderer::get()->createResource(*args, iov, num_iovs);
}

NIMBREL_EXPORT void stream_renderer_resource_unref(uint32_t res_handle) {
    VIRTIO_GPU_ENTRY();
    PipeVirglRenderer::get()->unrefResource(res_handle);
}

NIMBREL_EXPORT int stream_renderer_resource_attach_iov(uint32_t res_handle, VirtioGpuIovec* iov,
                                                       int32_t num_iovs) {
    VIRTIO_GPU_ENTRY(22);
    return PipeVirglRenderer::get()->attachIov(res_handle, iov, num_iovs);
}

NIMBREL_EXPORT void stream_renderer_resource_detach_iov(uint32_t res_handle, VirtioGpuIovec** iov,
                                                        int32_t* num_iovs) {
    VIRTIO_GPU_ENTRY();
    PipeVirglRenderer::get()->detachIov(res_handle, iov, num_iovs);
}

NIMBREL_EXPORT int stream_renderer_resource_get_info(uint32_t res_handle,
                                                     VirtioGpuResourceInfo* info) {
    VIRTIO_GPU_ENTRY(22);
    return PipeVirglRenderer::get()->getResourceInfo(res_handle, info);
}

NIMBREL_EXPORT int stream_renderer_context_create(uint32_t ctx_id, uint32_t nlen, const char* name,
                                                  uint32_t context_init) {
    VIRTIO_GPU_ENTRY(-1);
    return PipeVirglRenderer::get()->createContext(ctx_id, nlen, name, context_init);
}

NIMBREL_EXPORT void stream_renderer_context_destroy(uint32_t ctx_id) {
    VIRTIO_GPU_ENTRY();
    PipeVirglRenderer::get()->destroyContext(ctx_id);
}

NIMBREL_EXPORT void stream_renderer_ctx_attach_resource(uint32_t ctx_id, uint32_t res_handle) {
    VIRTIO_GPU_ENTRY();
    PipeVirglRenderer::get()->attachResource(ctx_id, res_handle);
}

NIMBREL_EXPORT void stream_renderer_ctx_detach_resource(uint32_t ctx_id, uint32_t res_handle) {
    VIRTIO_GPU_ENTRY();
    PipeVirglRenderer::get()->detachResource(ctx_id, res_handle);
}

NIMBREL_EXPORT void stream_renderer_get_cap_set(uint32_t, uint32_t*, uint32_t*) {
    VIRTIO_GPU_ENTRY();
}

NIMBREL_EXPORT void stream_renderer_fill_caps(uint32_t, uint32_t, void*) { VIRTIO_GPU_ENTRY(); }

}  // extern "C"
