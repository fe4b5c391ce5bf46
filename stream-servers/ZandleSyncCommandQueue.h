#pragma once

// The commands for the guest's sync device, delivered to the device model on a thread that holds
// the VM lock: at once when the issuing thread holds it, else later by the monitor's timer. The
// queue saves and loads the commands still pending.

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

    // A loaded section may hold at most this many entries.
    static constexpr uint32_t kMaxLoadedEntries = 1u << 16;
    static constexpr size_t kSavedEntryBytes = 24;

    // Installs the VM lock with a timer that does nothing: pending commands then wait for a
    // timer a host installs through init.
    static void initThreading(VmLock* vmLock);
    static ZandleSyncCommandQueue* setDeviceCallback(DeviceCallback callback);
    static void queueWakeCommand(uint32_t code, uint64_t handle, uint32_t timeArg,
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
    ZandleSyncCommandQueue() = default;

    std::mutex mCallbackLock;
    DeviceCallback mDeviceCallback;
};

}  // namespace tavoro
