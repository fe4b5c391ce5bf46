/*
 * Carries commands for the guest's sync device from the issuing threads to one device callback,
 * and saves and restores those still waiting. A command passes through queueWakeCommand to
 * deliverOrQueue, where the base runner performs it at once or keeps it for the timer; both ways
 * end in performDeviceOperation. The C functions at the end turn a monitor's function tables into
 * the lock and timer objects the runner takes, and move the saved section through plain buffers.
 * The queue and the list of installed locks and timer bodies are process-wide.
 */
#include "stream-servers/ZandleSyncCommandQueue.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/Export.h"
#include "base/Log.h"
#include "base/MemStream.h"
#include "host-common/CheckedStreamReader.h"
#include "stream-servers/include/nimbrel/sync_device.h"

namespace tavoro {

ZandleSyncCommandQueue& ZandleSyncCommandQueue::get() {
    static ZandleSyncCommandQueue* const sQueue = new ZandleSyncCommandQueue();
    return *sQueue;
}

void ZandleSyncCommandQueue::initThreading(VmLock* vmLock) {
    // No timer: nothing is created or started, and the runner does not count it as one.
    get().init(vmLock, TimerInterface{});
}

ZandleSyncCommandQueue* ZandleSyncCommandQueue::setDeviceCallback(DeviceCallback callback) {
    ZandleSyncCommandQueue& queue = get();
    std::lock_guard<std::mutex> guard(queue.mCallbackLock);
    queue.mDeviceCallback = std::move(callback);
    return &queue;
}

bool ZandleSyncCommandQueue::queueWakeCommand(uint32_t code, uint64_t handle, uint32_t timeArg,
                                              uint64_t hostCmdHandle) {
    // The braces follow the struct's field order, not the parameter order; swapping the two 64-bit
    // handles would still compile.
    return get().deliverOrQueue(ZandleSyncWakeInfo{handle, hostCmdHandle, code, timeArg});
}

bool ZandleSyncCommandQueue::deliverOrQueue(const ZandleSyncWakeInfo& info) {
    if (runOrDeferOperation(info)) {
        // A taken command ends the run of refusals, so the next outage is logged from its first
        // refusal again.
        mRefusedInARow.store(0, std::memory_order_relaxed);
        return true;
    }
    // Every refusal of an outage's start is named; after that one line in 4096 gives the count.
    constexpr uint64_t kNamedRefusals = 64;
    // fetch_add gives the count before this refusal, hence the + 1: refusals 1 to 64 are logged,
    // then 4096, 8192 and so on.
    const uint64_t refused = mRefusedInARow.fetch_add(1, std::memory_order_relaxed) + 1;
    if (refused <= kNamedRefusals || refused % 4096 == 0) {
        ERR("sync command queue: %zu commands wait for the monitor's timer; command %u (handle "
            "0x%llx, time argument %u, host command %llu) refused (%llu refused in a row)",
            kMaxPendingCommands, info.code, static_cast<unsigned long long>(info.handle),
            info.timeArg, static_cast<unsigned long long>(info.hostCmdHandle),
            static_cast<unsigned long long>(refused));
    }
    return false;
}

void ZandleSyncCommandQueue::performDeviceOperation(const ZandleSyncWakeInfo& info) {
    // The callback is copied under the lock and called outside it, so it may itself call
    // setDeviceCallback. A delivery already under way can therefore still run the old callback
    // after a replacement. With an empty callback the command is dropped.
    DeviceCallback callback;
    {
        std::lock_guard<std::mutex> guard(mCallbackLock);
        callback = mDeviceCallback;
    }
    if (callback) callback(info.code, info.handle, info.timeArg, info.hostCmdHandle);
}

void ZandleSyncCommandQueue::save(base::Stream* stream) {
    get().withPendingLocked([stream](const std::vector<ZandleSyncWakeInfo>& pending) {
        // Count and entries are written under one hold of the pending lock, so they agree. Three
        // commands take 4 + 3 * 24 = 76 bytes; load reads the fields in this same order.
        stream->writeBe32(static_cast<uint32_t>(pending.size()));
        for (const ZandleSyncWakeInfo& info : pending) {
            stream->writeBe64(info.handle);
            stream->writeBe64(info.hostCmdHandle);
            stream->writeBe32(info.code);
            stream->writeBe32(info.timeArg);
        }
    });
}

bool ZandleSyncCommandQueue::load(base::Stream* stream) {
    ZandleSyncCommandQueue& queue = get();
    // Cleared before the section is read, so the failure returns below do not leave the old
    // commands pending.
    queue.withPendingLocked([](std::vector<ZandleSyncWakeInfo>& pending) { pending.clear(); });

    // Every entry is read before any is delivered, so a bad section delivers nothing; storage
    // grows with the entries that arrived, not with the stored count.
    base::CheckedStreamReader in(stream);
    const uint32_t count = in.be32();
    if (!in.ok() || count > kMaxLoadedEntries) {
        ERR("sync command queue: bad pending count %u in the saved section", count);
        return false;
    }
    std::vector<ZandleSyncWakeInfo> loaded;
    for (uint32_t i = 0; i < count; ++i) {
        ZandleSyncWakeInfo info;
        info.handle = in.be64();
        info.hostCmdHandle = in.be64();
        info.code = in.be32();
        info.timeArg = in.be32();
        if (!in.ok()) {
            ERR("sync command queue: saved section cut short at entry %u of %u", i, count);
            return false;
        }
        loaded.push_back(info);
    }
    // The load limit equals the queue's own, so even 65536 entries fit in the emptied list, unless
    // other threads queue commands meanwhile.
    for (const ZandleSyncWakeInfo& info : loaded) queue.deliverOrQueue(info);
    return true;
}

}  // namespace tavoro

// The monitor's C entry points.
namespace {

using tavoro::ZandleSyncCommandQueue;

// Adapts the monitor's C lock table to VmLock. The table is copied, so the caller's struct may go
// away, but whatever opaque points to must outlive this object.
class MonitorVmLock final : public tavoro::VmLock {
public:
    explicit MonitorVmLock(const ZandleSyncVmLock& vmLock) : mVmLock(vmLock) {}
    bool isLockedBySelf() const override { return mVmLock.is_locked_by_self(mVmLock.opaque); }

private:
    const ZandleSyncVmLock mVmLock;
};

// What a monitor installed stays for the life of the process: another thread may still be in the
// previous lock or timer body when a new one is installed.
struct Installed {
    // Guards both lists. Elements are held by pointer so that their addresses stay valid when a
    // vector grows.
    std::mutex lock;
    std::vector<std::unique_ptr<MonitorVmLock>> vmLocks;
    std::vector<std::unique_ptr<ZandleSyncCommandQueue::TimerBody>> bodies;
};

Installed& installed() {
    static Installed* const sInstalled = new Installed();
    return *sInstalled;
}

void runTimerBody(void* body) { (*static_cast<ZandleSyncCommandQueue::TimerBody*>(body))(); }

}  // namespace

extern "C" NIMBREL_EXPORT int zandleSync_initThreading(const ZandleSyncVmLock* vmLock,
                                                       const ZandleSyncTimer* timer) {
    if (!vmLock) {
        ZandleSyncCommandQueue::get().init(nullptr, {});
        return 0;
    }
    // Checked before anything is kept, so a failure leaves the earlier installation in place. stop
    // is optional.
    if (!vmLock->is_locked_by_self || (timer && (!timer->create || !timer->start))) {
        ERR("sync command queue: a VM lock needs is_locked_by_self and a timer needs create and "
            "start; nothing installed");
        return -1;
    }
    Installed& kept = installed();
    MonitorVmLock* lock = nullptr;
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        kept.vmLocks.push_back(std::make_unique<MonitorVmLock>(*vmLock));
        lock = kept.vmLocks.back().get();
    }
    if (!timer) {
        ZandleSyncCommandQueue::initThreading(lock);
        return 0;
    }
    // Copied because the lambdas below can run after the caller's struct is gone.
    const ZandleSyncTimer t = *timer;
    ZandleSyncCommandQueue::TimerInterface interface;
    interface.create = [t](tavoro::DeviceContextRunner<tavoro::ZandleSyncWakeInfo>*,
                           ZandleSyncCommandQueue::TimerBody body) {
        Installed& k = installed();
        ZandleSyncCommandQueue::TimerBody* keptBody = nullptr;
        {
            std::lock_guard<std::mutex> guard(k.lock);
            k.bodies.push_back(
                std::make_unique<ZandleSyncCommandQueue::TimerBody>(std::move(body)));
            keptBody = k.bodies.back().get();
        }
        // The monitor gets the address of the kept body, and the list's lock is already released
        // while the monitor's code runs.
        t.create(t.opaque, runTimerBody, keptBody);
    };
    if (t.stop) {
        interface.stop = [t](tavoro::DeviceContextRunner<tavoro::ZandleSyncWakeInfo>*) {
            t.stop(t.opaque);
        };
    }
    interface.start = [t](tavoro::DeviceContextRunner<tavoro::ZandleSyncWakeInfo>*,
                          uint64_t timeoutMs) { t.start(t.opaque, timeoutMs); };
    ZandleSyncCommandQueue::get().init(lock, std::move(interface));
    return 0;
}

// Returns the size needed, copied or not; a null or too small buffer is left untouched. Commands
// can arrive between a sizing call and the copying call, so the caller must compare the second
// result with its capacity too.
extern "C" NIMBREL_EXPORT size_t zandleSync_saveCommandQueue(void* buffer, size_t capacity) {
    tavoro::base::MemStream section;
    ZandleSyncCommandQueue::save(&section);
    const size_t size = static_cast<size_t>(section.bufferedBytes());
    if (buffer && size <= capacity) section.read(buffer, size);
    return size;
}

extern "C" NIMBREL_EXPORT int zandleSync_loadCommandQueue(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    // This return comes before any change, so the pending commands stay. Null with size 0 goes on
    // to load, which fails for want of a count.
    if (!bytes && size > 0) return -1;
    if (size >= 4) {
        // Bytes after the stored entries mean the section is not one the queue wrote.
        const uint64_t count = (uint64_t{uint8_t(bytes[0])} << 24) |
                               (uint64_t{uint8_t(bytes[1])} << 16) |
                               (uint64_t{uint8_t(bytes[2])} << 8) | uint8_t(bytes[3]);
        // The count is 64 bits wide, so the product cannot overflow even for 0xffffffff. With a
        // count of 3 the limit is 76 bytes: 77 are refused here, while 75 pass and fail in load as
        // cut short.
        if (size > 4 + ZandleSyncCommandQueue::kSavedEntryBytes * count) {
            ERR("sync command queue: %zu bytes after the %llu saved entries",
                size - 4 - ZandleSyncCommandQueue::kSavedEntryBytes * count,
                static_cast<unsigned long long>(count));
            ZandleSyncCommandQueue::get().withPendingLocked(
                [](std::vector<tavoro::ZandleSyncWakeInfo>& pending) { pending.clear(); });
            return -1;
        }
    }
    // A longer section than the largest one the queue takes fails on its count; no need to copy it.
    const size_t kept = std::min(size, 4 + ZandleSyncCommandQueue::kSavedEntryBytes *
                                               ZandleSyncCommandQueue::kMaxLoadedEntries);
    tavoro::base::MemStream section(tavoro::base::MemStream::Buffer(bytes, bytes + kept));
    return ZandleSyncCommandQueue::load(&section) ? 0 : -1;
}
