/*
 * Sends sync commands to a device through a command queue and, for those that produce a result,
 * blocks the caller until the reply comes or a time limit passes. A waiting command registers a
 * waiter under its host handle before it is queued; the device's reply looks up that handle,
 * stores the value and wakes the caller. Increment and destroy commands carry handle 0 and return
 * without waiting. A device must be registered to give the queue its callback. The replaceable
 * function pointers start out at the functions defined here.
 */
#include "stream-servers/ZandleSync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/Log.h"
#include "stream-servers/ZandleSyncCommandQueue.h"

namespace cindra {

create_timeline_t cindra_sync_create_timeline = zandleSync_createTimeline;
create_fence_t cindra_sync_create_fence = zandleSync_createFence;
timeline_inc_t cindra_sync_timeline_inc = zandleSync_timelineInc;
destroy_timeline_t cindra_sync_destroy_timeline = zandleSync_destroyTimeline;
register_trigger_wait_t cindra_sync_register_trigger_wait = zandleSync_registerTriggerWait;
device_exists_t cindra_sync_device_exists = zandleSync_deviceExists;

// Passing null restores the built-in function, so the pointer is never left null by this call; the
// other setters do the same.
void set_cindra_sync_create_timeline(create_timeline_t f) {
    cindra_sync_create_timeline = f ? f : zandleSync_createTimeline;
}
void set_cindra_sync_create_fence(create_fence_t f) {
    cindra_sync_create_fence = f ? f : zandleSync_createFence;
}
void set_cindra_sync_timeline_inc(timeline_inc_t f) {
    cindra_sync_timeline_inc = f ? f : zandleSync_timelineInc;
}
void set_cindra_sync_destroy_timeline(destroy_timeline_t f) {
    cindra_sync_destroy_timeline = f ? f : zandleSync_destroyTimeline;
}
void set_cindra_sync_register_trigger_wait(register_trigger_wait_t f) {
    cindra_sync_register_trigger_wait = f ? f : zandleSync_registerTriggerWait;
}
void set_cindra_sync_device_exists(device_exists_t f) {
    cindra_sync_device_exists = f ? f : zandleSync_deviceExists;
}

}  // namespace cindra

namespace {

// One blocked command. It is shared between the map and the waiting call, so it survives if
// another command replaces its map entry.
struct Waiter {
    std::mutex lock;
    bool done = false;
    std::condition_variable cond;
    uint64_t value = 0;
};

// The registry lock guards the counter and the map; a waiter's own lock guards its reply.
struct Registry {
    std::mutex lock;
    uint64_t nextHostHandle = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Waiter>> waiters;
    // Atomic because it is read and replaced without the registry lock, as is the time limit
    // below.
    std::atomic<const ZandleSyncDevice*> device{nullptr};
    std::atomic<uint64_t> replyTimeoutMs{kZandleSyncReplyTimeoutMs};
};

Registry& registry() {
    // Allocated once and never deleted, so calls made during process exit still find it.
    static Registry* const sRegistry = new Registry();
    return *sRegistry;
}

}  // namespace

uint64_t zandleSync_nextHostHandle() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    uint64_t handle = r.nextHostHandle++;
    if (handle == 0) handle = r.nextHostHandle++;  // 0 means "no reply" even after a wrap
    return handle;
}

uint64_t zandleSync_createTimeline() {
    return zandleSync_sendCommandAndWait(kZandleSyncCreateTimeline, 0, 0,
                                         zandleSync_nextHostHandle());
}

// The reply is narrowed to int. A command that was not queued or got no reply gives 0 here too.
int zandleSync_createFence(uint64_t timeline, uint32_t value) {
    return static_cast<int>(zandleSync_sendCommandAndWait(kZandleSyncCreateFence, timeline, value,
                                                          zandleSync_nextHostHandle()));
}

void zandleSync_timelineInc(uint64_t timeline, uint32_t count) {
    tavoro::ZandleSyncCommandQueue::queueWakeCommand(kZandleSyncTimelineInc, timeline, count, 0);
}

void zandleSync_destroyTimeline(uint64_t timeline) {
    tavoro::ZandleSyncCommandQueue::queueWakeCommand(kZandleSyncDestroyTimeline, timeline, 0, 0);
}

uint64_t zandleSync_sendCommandAndWait(uint32_t code, uint64_t handle, uint32_t timeArg,
                                       uint64_t hostCmdHandle) {
    Registry& r = registry();
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Must happen before queueing: a reply that came first would find no waiter and be
        // dropped, and the caller would wait out the whole limit.
        r.waiters[hostCmdHandle] = waiter;
    }
    const bool queued =
        tavoro::ZandleSyncCommandQueue::queueWakeCommand(code, handle, timeArg, hostCmdHandle);

    bool replied = false;
    uint64_t value = 0;
    {
        std::unique_lock<std::mutex> guard(waiter->lock);
        if (queued) {
            // The predicate covers a reply that arrives before the wait begins, and spurious
            // wake-ups.
            replied = waiter->cond.wait_for(
                guard, std::chrono::milliseconds(r.replyTimeoutMs.load()),
                [&] { return waiter->done; });
        }
        value = waiter->value;
    }
    {
        // Removed only if still ours: a later command may have taken the key over.
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.waiters.find(hostCmdHandle);
        if (it != r.waiters.end() && it->second == waiter) r.waiters.erase(it);
    }
    if (!queued) return 0;  // the queue said why
    if (!replied) {
        ERR("sync device: no reply to command %u (handle 0x%llx, host command %llu) within %llu "
            "ms; giving 0",
            code, static_cast<unsigned long long>(handle),
            static_cast<unsigned long long>(hostCmdHandle),
            static_cast<unsigned long long>(r.replyTimeoutMs.load()));
        return 0;
    }
    return value;
}

extern "C" void zandleSync_receiveReply(uint32_t, uint64_t value, uint32_t,
                                        uint64_t hostCmdHandle) {
    Registry& r = registry();
    // Held until after the notify, so the entry cannot be erased while the plain reference is in
    // use. Locks are taken registry first, then waiter; the sending side never holds both, so the
    // two cannot deadlock.
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.waiters.find(hostCmdHandle);
    // A reply that comes after its caller gave up finds no entry and is ignored.
    if (it == r.waiters.end()) return;
    Waiter& waiter = *it->second;
    {
        std::lock_guard<std::mutex> waiterGuard(waiter.lock);
        waiter.value = value;
        waiter.done = true;
    }
    waiter.cond.notify_all();
}

extern "C" void zandleSync_registerDevice(const ZandleSyncDevice* device) {
    registry().device.store(device);
    // A null device, or one without doHostCommand, clears the queue's callback.
    tavoro::ZandleSyncCommandQueue::setDeviceCallback(
        device && device->doHostCommand
            ? tavoro::ZandleSyncCommandQueue::DeviceCallback(device->doHostCommand)
            : nullptr);
}

void zandleSync_registerTriggerWait(cindra::trigger_wait_fn_t triggerWait) {
    const ZandleSyncDevice* device = registry().device.load();
    if (device && device->registerTriggerWait) device->registerTriggerWait(triggerWait);
}

bool zandleSync_deviceExists() {
    const ZandleSyncDevice* device = registry().device.load();
    return device && device->doHostCommand && tavoro::ZandleSyncCommandQueue::get().canDeliver();
}

void zandleSync_setReplyTimeoutMsForTesting(uint64_t timeoutMs) {
    // Zero brings back the default limit.
    registry().replyTimeoutMs.store(timeoutMs ? timeoutMs : kZandleSyncReplyTimeoutMs);
}
