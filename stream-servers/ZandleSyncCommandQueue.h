#pragma once

// The commands for the guest's sync device, delivered to the device model on a thread that holds
// the VM lock: at once when the issuing thread holds it, else later by the monitor's timer. The
// queue saves and loads the commands still pending.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/Stream.h"
#include "host-common/DeviceContextRunner.h"
#include "host-common/VmLock.h"

namespace tavoro {

struct ZandleSyncWakeInfo {
    uint64_t handle = 0;         // the guest object addressed (0 for create timeline)
    uint64_t hostCmdHandle = 0;  // the key of the awaited reply, 0 when none
    uint32_t code = 0;           // 1 create timeline, 2 create fence, 3 increment, 4 destroy
    uint32_t timeArg = 0;
};

class ZandleSyncCommandQueue : public DeviceContextRunner<ZandleSyncWakeInfo> {
public:
    using DeviceCallback = std::function<void(uint32_t code, uint64_t handle, uint32_t timeArg,
                                              uint64_t hostCmdHandle)>;

    // At most this many commands wait for the timer (24 bytes each, 1.5 MiB in all). A running
    // timer empties the queue within one pass of the monitor's main loop, and guests issue far
    // fewer commands in that time (an increment per signalled fence, a create per timeline or
    // fence), so a full queue means the timer has stopped: a further command is refused with a
    // log line rather than held without bound.
    static constexpr size_t kMaxPendingCommands = size_t{1} << 16;
    // A loaded section may hold at most this many entries.
    static constexpr uint32_t kMaxLoadedEntries = kMaxPendingCommands;
    static constexpr size_t kSavedEntryBytes = 24;

    // Installs the VM lock without a timer: pending commands then wait for a timer a host
    // installs through init.
    static void initThreading(VmLock* vmLock);
    static ZandleSyncCommandQueue* setDeviceCallback(DeviceCallback callback);
    // False, with a log line, when the command was refused because the queue is full.
    static bool queueWakeCommand(uint32_t code, uint64_t handle, uint32_t timeArg,
                                 uint64_t hostCmdHandle);
    // Writes the pending commands; they stay pending.
    static void save(base::Stream* stream);
    // Replaces the pending commands by the saved ones, each delivered at once when this thread
    // holds the VM lock, else queued for the timer. False, with a log line and nothing pending
    // or delivered, when the count exceeds kMaxLoadedEntries or the section is cut short.
    static bool load(base::Stream* stream);

    // The process-wide queue, created on first use and never destroyed.
    static ZandleSyncCommandQueue& get();

protected:
    void performDeviceOperation(const ZandleSyncWakeInfo& info) override;

private:
    ZandleSyncCommandQueue() : DeviceContextRunner(kMaxPendingCommands) {}
    bool deliverOrQueue(const ZandleSyncWakeInfo& info);

    // Commands refused since the queue last took one; bounds the refusal lines of one outage.
    std::atomic<uint64_t> mRefusedInARow{0};

    std::mutex mCallbackLock;
    DeviceCallback mDeviceCallback;
};

}  // namespace tavoro
