#pragma once

// The renderControl decoder's trigger wait, which the guest's sync device calls to have the host
// wait on a guest fence and then advance the guest's timeline.

#include <cstdint>

namespace cindra {

// Thread type 1: the handle is a guest Vulkan fence (SyncThread::triggerWaitVk); any other type:
// a guest EGL fence sync (SyncThread::triggerWait). Either handle is only a key of the Vulkan
// decoder or of the fence registry; an unknown one signals the timeline at once.
void rcTriggerWait(uint64_t syncHandle, uint64_t threadType, uint64_t timeline);

// Hands rcTriggerWait to the sync device (cindra_sync_register_trigger_wait).
void registerTriggerWait();

}  // namespace cindra
