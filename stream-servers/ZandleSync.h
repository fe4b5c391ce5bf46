#pragma once

// The host side of the guest's sync device: commands to the guest's sync timelines through the
// sync command queue, and for the two that create a guest object a bounded wait for the guest's
// reply. Also the process-wide sync-device callbacks the renderer calls, with their setters.

#include <cstdint>
#include <type_traits>

#include "base/Export.h"
#include "stream-servers/include/nimbrel/sync_device.h"

namespace cindra {

using trigger_wait_fn_t = void (*)(uint64_t syncHandle, uint64_t threadType, uint64_t timeline);
using create_timeline_t = uint64_t (*)();
using create_fence_t = int (*)(uint64_t timeline, uint32_t point);
using timeline_inc_t = void (*)(uint64_t timeline, uint32_t count);
using destroy_timeline_t = void (*)(uint64_t timeline);
using register_trigger_wait_t = void (*)(trigger_wait_fn_t triggerWait);
using device_exists_t = bool (*)();

// Start out at the sync device functions below; callers call them without testing.
NIMBREL_EXPORT extern create_timeline_t cindra_sync_create_timeline;
NIMBREL_EXPORT extern create_fence_t cindra_sync_create_fence;
NIMBREL_EXPORT extern timeline_inc_t cindra_sync_timeline_inc;
NIMBREL_EXPORT extern destroy_timeline_t cindra_sync_destroy_timeline;
NIMBREL_EXPORT extern register_trigger_wait_t cindra_sync_register_trigger_wait;
NIMBREL_EXPORT extern device_exists_t cindra_sync_device_exists;

// A null function restores the sync device's own.
NIMBREL_EXPORT void set_cindra_sync_create_timeline(create_timeline_t f);
NIMBREL_EXPORT void set_cindra_sync_create_fence(create_fence_t f);
NIMBREL_EXPORT void set_cindra_sync_timeline_inc(timeline_inc_t f);
NIMBREL_EXPORT void set_cindra_sync_destroy_timeline(destroy_timeline_t f);
NIMBREL_EXPORT void set_cindra_sync_register_trigger_wait(register_trigger_wait_t f);
NIMBREL_EXPORT void set_cindra_sync_device_exists(device_exists_t f);

}  // namespace cindra

// The device model's record, ZandleSyncDevice, and the monitor's C entry points come from the
// public header; its trigger-wait function is the renderer's.
static_assert(std::is_same_v<cindra::trigger_wait_fn_t, ZandleSyncTriggerWaitFn>);

// Command codes.
inline constexpr uint32_t kZandleSyncCreateTimeline = 1;
inline constexpr uint32_t kZandleSyncCreateFence = 2;
inline constexpr uint32_t kZandleSyncTimelineInc = 3;
inline constexpr uint32_t kZandleSyncDestroyTimeline = 4;

// How long a create waits for the guest's reply before it gives up with 0.
inline constexpr uint64_t kZandleSyncReplyTimeoutMs = 5000;

// Host-command handles start at 1; 0 means no reply is awaited.
uint64_t zandleSync_nextHostHandle();
uint64_t zandleSync_createTimeline();
int zandleSync_createFence(uint64_t timeline, uint32_t value);
void zandleSync_timelineInc(uint64_t timeline, uint32_t count);
void zandleSync_destroyTimeline(uint64_t timeline);
// Queues the command and waits for its reply (bounded); 0, with a log line, when none came or
// the queue refused the command.
uint64_t zandleSync_sendCommandAndWait(uint32_t code, uint64_t handle, uint32_t timeArg,
                                       uint64_t hostCmdHandle);
// The two entries a monitor's device model calls (exported with C names). The reply path: a
// reply nobody waits for is dropped. Registering null detaches the device.
extern "C" NIMBREL_EXPORT void zandleSync_receiveReply(uint32_t code, uint64_t value,
                                                       uint32_t timeArg, uint64_t hostCmdHandle);
extern "C" NIMBREL_EXPORT void zandleSync_registerDevice(const ZandleSyncDevice* device);
void zandleSync_registerTriggerWait(cindra::trigger_wait_fn_t triggerWait);
// True when a device with a command function is registered and the command queue has a VM lock
// and a timer, so that every command reaches the device.
bool zandleSync_deviceExists();

// The reply wait for tests, which may shorten it; 0 restores the default.
void zandleSync_setReplyTimeoutMsForTesting(uint64_t timeoutMs);
