/* The host side of the guest's sync device, as a monitor's device model drives it: the device
   registers itself and delivers the guest's replies; the monitor installs its VM lock and a timer
   through which commands issued on other threads reach the device under the VM lock, and saves
   and loads the commands still waiting for that timer. Plain C.

   Guests are offered native sync only once a device with a command function is registered AND a
   VM lock and a timer are installed: without the timer a command issued off the VM lock would
   never be delivered. */
#ifndef NIMBREL_SYNC_DEVICE_H
#define NIMBREL_SYNC_DEVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command codes of doHostCommand. */
#define ZANDLE_SYNC_CREATE_TIMELINE 1u
#define ZANDLE_SYNC_CREATE_FENCE 2u
#define ZANDLE_SYNC_TIMELINE_INC 3u
#define ZANDLE_SYNC_DESTROY_TIMELINE 4u

/* Starts a host wait on a guest's sync handle (thread type 1: a Vulkan fence, else an EGL fence
   sync); the timeline is advanced by one when it has passed. */
typedef void (*ZandleSyncTriggerWaitFn)(uint64_t sync_handle, uint64_t thread_type,
                                        uint64_t timeline);

/* What the device model supplies; it must outlive its registration. */
typedef struct ZandleSyncDevice {
    /* Delivers one command to the guest, always on a thread that holds the VM lock. A create
       command (host_cmd_handle not 0) is answered through zandleSync_receiveReply. */
    void (*doHostCommand)(uint32_t code, uint64_t handle, uint32_t time_arg,
                          uint64_t host_cmd_handle);
    /* Hands the device model the function that starts a host wait. */
    void (*registerTriggerWait)(ZandleSyncTriggerWaitFn trigger_wait);
} ZandleSyncDevice;

/* The monitor's VM lock; the library only asks whether the calling thread holds it. */
typedef struct ZandleSyncVmLock {
    void* opaque;
    bool (*is_locked_by_self)(void* opaque);
} ZandleSyncVmLock;

typedef void (*ZandleSyncTimerBody)(void* body_opaque);

/* The monitor's timer. `create` is called once, from zandleSync_initThreading: the timer keeps
   `body` and `body_opaque` and, each time it fires, calls body(body_opaque) on a thread that
   holds the VM lock. `start` asks it to fire after `timeout_ms` milliseconds (0: soon); it is
   called from any thread, often while the timer is already due. `stop` may be null. */
typedef struct ZandleSyncTimer {
    void* opaque;
    void (*create)(void* opaque, ZandleSyncTimerBody body, void* body_opaque);
    void (*stop)(void* opaque);
    void (*start)(void* opaque, uint64_t timeout_ms);
} ZandleSyncTimer;

/* Registers the device model (null detaches it); the device is offered to guests once a VM lock
   and a timer are installed too. */
void zandleSync_registerDevice(const ZandleSyncDevice* device);
/* The device model's reply to a create command; a reply nobody waits for is dropped. */
void zandleSync_receiveReply(uint32_t code, uint64_t value, uint32_t time_arg,
                             uint64_t host_cmd_handle);

/* Installs the VM lock and the timer (both copied). A null timer installs none: commands are then
   delivered only when issued on a thread that holds the VM lock, and the device is not offered.
   A null lock uninstalls both. 0; -1, with nothing changed, when the lock lacks
   is_locked_by_self or the timer lacks create or start. */
int zandleSync_initThreading(const ZandleSyncVmLock* vm_lock, const ZandleSyncTimer* timer);

/* Writes the commands still waiting for the timer into `buffer` when the section fits in
   `capacity` bytes (a null buffer with capacity 0 asks for the size), and returns the section's
   size either way; the commands stay queued. Big-endian: a 32-bit count, then 24 bytes per
   command (handle 64, host-command handle 64, code 32, time argument 32). */
size_t zandleSync_saveCommandQueue(void* buffer, size_t capacity);
/* Replaces the queued commands by a section zandleSync_saveCommandQueue wrote: each is delivered
   at once when the calling thread holds the VM lock, else queued for the timer. 0; -1, with a log
   line and nothing queued or delivered, for a malformed section. */
int zandleSync_loadCommandQueue(const void* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* NIMBREL_SYNC_DEVICE_H */
