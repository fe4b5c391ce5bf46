/*
 * Sends a guest's trigger wait to the SyncThread by thread type, once registerTriggerWait has
 * handed the callback to the sync device.
 */
#include "stream-servers/decoders/TriggerWait.h"

#include <vulkan/vulkan_core.h>

#include "stream-servers/SyncThread.h"
#include "stream-servers/ZandleSync.h"

namespace cindra {

namespace {
constexpr uint64_t kVulkanThreadType = 1;
}  // namespace

void rcTriggerWait(uint64_t syncHandle, uint64_t threadType, uint64_t timeline) {
    if (threadType == kVulkanThreadType) {
        // Goes through pointer width to become a VkFence; nothing here dereferences it.
        SyncThread::get()->triggerWaitVk(reinterpret_cast<VkFence>(static_cast<uintptr_t>(syncHandle)),
                                         timeline);
    } else {
        SyncThread::get()->triggerWait(syncHandle, timeline);
    }
}

void registerTriggerWait() { cindra_sync_register_trigger_wait(rcTriggerWait); }

}  // namespace cindra
