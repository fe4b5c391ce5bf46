// The decoder state's handlers of instances, the one physical device, devices and queues.
//
// Every handler resolves its boxed target through the type-tagged lookup and finds the records
// the command needs (an instance record; a physical device record whose instance is still live;
// a device record) before any host call. A command that fails that, or names a queue family or
// count the host lacks, is refused: no host call, outputs zeroed, counts 0, a rate-limited line
// and a count in refusedCommands().

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "base/System.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkHostSettings.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/VulkanDispatchLoad.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopySupport.h"

using zandle_vk::VulkanDispatch;

using namespace zandle_vk::decoder_state;
using Impl = VkDecoderGlobalState::Impl;

namespace zandle_vk {

// Both conditions are needed, so a host of another vendor gets false whatever the environment
// holds. The variable is tested for being non-empty and its text is not read: a value of "0" turns
// the restriction on just as "1" does.
bool shouldApplyNvidiaHostVisibleRestriction(uint32_t vendorId) {
    return vendorId == 0x10DE &&
           !tavoro::base::getEnvironmentVariable("BRONTEL_FUNHALL_NO_WHPX").empty();
}

// The mask row's host-visible rule, the NVIDIA restriction's removal of device-local
// host-visible types, then the kept types moved down in order.
void maskHostVisibleMemory(std::optional<uint32_t> mask, bool nvidiaRestriction,
                           VkPhysicalDeviceMemoryProperties* props, uint32_t* removed) {
    // The reported count is capped at the array's size, which also keeps every shift of 1u by a
    // type index below 32 bits.
    const uint32_t count = std::min<uint32_t>(props->memoryTypeCount, VK_MAX_MEMORY_TYPES);
    const VkMemoryPropertyFlags hostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // This pass only marks types and moves nothing, because the mask step below still has to see
    // the host's own numbering. With types 0 = device-local, 1 = device-local and host-visible, 2
    // = host-visible, only bit 1 is set in *removed, giving 0x2.
    if (nvidiaRestriction) {
        for (uint32_t i = 0; i < count; ++i) {
            const VkMemoryPropertyFlags flags = props->memoryTypes[i].propertyFlags;
            if ((flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) && (flags & hostVisible)) {
                *removed |= 1u << i;
            }
        }
    }
    // The mask runs before the compaction, so its bits are matched against the host's type
    // indices. After the loop below, index 1 may mean what the host calls type 2.
    if (mask) {
        INFO("Applying host-visible memory mask: %#x", *mask);
        cindra::applyHostVisibleMemoryMask(*mask, props);
    }
    if (count == 0) return;
    // Kept types slide down over the removed ones in order. With *removed = 0x2 and three types,
    // type 0 stays, type 2 is copied to slot 1 and the count becomes 2. Bits in *removed keep the
    // host's numbering, so code that goes from a guest index to a host index has to skip the
    // removed ones. The heap array is not touched by this loop, so each moved type's heapIndex
    // keeps its meaning.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (*removed & (1u << i)) continue;
        props->memoryTypes[kept++] = props->memoryTypes[i];
    }
    // The slots past the kept types are cleared, so that a copy of the whole struct carries no
    // leftovers of moved or removed types.
    for (uint32_t i = kept; i < VK_MAX_MEMORY_TYPES; ++i) props->memoryTypes[i] = {};
    props->memoryTypeCount = kept;
}

}  // namespace zandle_vk

uint64_t VkDecoderGlobalState::refusedCommands() {
    return refusedCount();
}

// ---- Instances.

VkResult VkDecoderGlobalState::on_vkEnumerateInstanceVersion(Pool*, uint32_t* pApiVersion) {
    // The query needs no instance, so it goes through the loader's table and takes no state lock.
    // On refusal the version reads 0.
    VkEmulation* emulation = getGlobalVkEmulation();
    if (!pApiVersion || !emulation) {
        if (pApiVersion) *pApiVersion = 0;
        refuse("on_vkEnumerateInstanceVersion", !emulation ? "no Vulkan emulation" : "no output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VulkanDispatch* vk = emulation->loaderDispatch;
    // A loader without this entry is a Vulkan 1.0 loader, so 1.0 is the right answer and not a
    // failure.
    if (!vk->vkEnumerateInstanceVersion) {
        *pApiVersion = kVersion10;
        return VK_SUCCESS;
    }
    const VkResult result = vk->vkEnumerateInstanceVersion(pApiVersion);
    // The guest is told at most 1.1. A host loader at 1.3 is reported as 1.1, while one at 1.0
    // keeps its own value. The same cap is put on the physical device's version further down, and
    // the two must agree or a guest would see a device newer than its instance.
    if (*pApiVersion > kVersion11) *pApiVersion = kVersion11;
    return result;
}

namespace {

// Builds the extension list for the host instance from the guest's. The three external capability
// names are taken out of the guest's list, then memory and semaphore are put back according to
// what the host supports, asked for or not; the fence name is not put back. A guest asking for
// fence and memory capabilities on a host with memory support alone ends up with the memory name
// only. A null array or a null entry is skipped.
std::vector<std::string> filteredInstanceExtensionNames(const VkEmulation& emulation,
                                                        uint32_t count, const char* const* names) {
    std::vector<std::string> out;
    for (uint32_t i = 0; names && i < count; ++i) {
        if (!names[i]) continue;
        const std::string name = names[i];
        if (name == "VK_KHR_external_fence_capabilities" ||
            name == "VK_KHR_external_memory_capabilities" ||
            name == "VK_KHR_external_semaphore_capabilities") {
            continue;
        }
        addOnce(&out, name);
    }
    if (emulation.instanceSupportsExternalMemoryCapabilities) {
        addOnce(&out, "VK_KHR_external_memory_capabilities");
    }
    if (emulation.instanceSupportsExternalSemaphoreCapabilities) {
        addOnce(&out, "VK_KHR_external_semaphore_capabilities");
    }
    return out;
}

// Declared ahead because destroyInstance retires the devices of an instance, while the definition
// sits with the device code in the later unnamed namespace.
void retireDeviceLocked(VkDevice device);

// The handle removals deferred under a host device, carried out now.
void runDelayedRemoves(VkDevice device) {
    zandle_vk::boxedHandleManager().processDelayedRemovesForDevice(
        reinterpret_cast<uint64_t>(device));
}

// Goes from device to physical device to instance, as a device record has no direct link to its
// instance here. The result is a copy on purpose: retiring a device can erase its entry from
// deviceToPhysicalDevice at once, which would break a loop running over that map.
std::vector<VkDevice> devicesOfInstanceLocked(VkInstance instance) {
    Impl& im = records();
    std::vector<VkDevice> devices;
    for (const auto& [device, physicalDevice] : im.deviceToPhysicalDevice) {
        auto link = im.physicalDeviceToInstance.find(physicalDevice);
        if (link != im.physicalDeviceToInstance.end() && link->second == instance) {
            devices.push_back(device);
        }
    }
    return devices;
}

void finishInstanceLocked(VkInstance instance);

// Drops a physical device's box while it still names the host physical device.
void deletePhysicalDeviceBoxLocked(const Impl::PhysicalDeviceInfo& info, VkPhysicalDevice host) {
    // The record may hold a boxed value whose box is already gone, since destroyInstance drops
    // these boxes early and finishInstanceLocked comes by again. Comparing the unboxed handle with
    // the host handle makes the second visit do nothing, and spares a box that names another
    // device.
    const auto boxed = reinterpret_cast<VkPhysicalDevice>(info.boxedHandle);
    if (zandle_vk::try_unbox_VkPhysicalDevice(boxed) == host) {
        zandle_vk::delete_VkPhysicalDevice(boxed);
    }
}

// The instance with every device still on it; nothing for an instance without a record or one
// already going. A device whose queues are in use out of the lock goes after its last user, and
// the instance after its last device.
void destroyInstance(VkInstance instance) {
    // Callers such as on_vkDestroyInstance already hold the state lock here, so it is taken twice
    // on one thread and has to stay re-entrant.
    StateLock hold;
    Impl& im = records();
    auto record = im.instanceInfo.find(instance);
    if (record == im.instanceInfo.end() || record->second.retiring) return;
    // Set before anything is torn down: a second destroy returns at the check above, and
    // on_vkCreateDevice refuses new devices from here on. The device list taken next is therefore
    // complete for the rest of the tear-down.
    record->second.retiring = true;
    const std::vector<VkDevice> devices = devicesOfInstanceLocked(instance);
    // What the devices deferred goes first, while every device is still there.
    for (VkDevice device : devices) {
        auto info = im.deviceInfo.find(device);
        // A device that is already retiring is left out here, as finishDeviceLocked runs its
        // delayed removes again when its last user is gone.
        if (info != im.deviceInfo.end() && !info->second.retiring) runDelayedRemoves(device);
    }
    for (VkDevice device : devices) retireDeviceLocked(device);
    // Direct driver calls name its physical devices: their boxes go now (their records with the
    // instance), so that a query on another connection is refused rather than reaching the
    // instance once it is destroyed.
    for (const auto& [physicalDevice, owner] : im.physicalDeviceToInstance) {
        // The map holds the physical devices of every live instance, so entries of other owners
        // are passed over. The loop deletes boxes but erases no map entry, which keeps the
        // iteration valid.
        if (owner != instance) continue;
        auto info = im.physicalDeviceInfo.find(physicalDevice);
        if (info != im.physicalDeviceInfo.end()) {
            deletePhysicalDeviceBoxLocked(info->second, physicalDevice);
        }
    }
    // After its devices, which wait past the direct driver calls: so does the instance.
    auto finish = [instance] {
        // The instance is captured by value and looked up again when the step runs, because that
        // can be long after this function returned, on another thread and with other records added
        // or erased. The step takes the lock itself.
        zandle_vk::runPastDriverCalls([instance] {
            StateLock again;
            finishInstanceLocked(instance);
        });
    };
    // A record without a life has no shares to wait for, so its final step is handed on at once.
    if (!record->second.life) return finish();
    // Each device's life holds a share of this one, taken in on_vkCreateDevice. The final step
    // therefore runs after the last device dropped its share, or right away when there is none
    // left.
    im.pendingFinalSteps.retire(record->second.life, finish);
}

// The instance's own tear-down, once its devices went.
void finishInstanceLocked(VkInstance instance) {
    Impl& im = records();
    auto record = im.instanceInfo.find(instance);
    // The lookup is repeated because the step may run late; without a record there is nothing left
    // to destroy.
    if (record == im.instanceInfo.end()) return;
    // Then what the window system made under the instance, while its table is there.
    teardownInstanceChildrenLocked(
        instance, zandle_vk::dispatch_VkInstance(
                      reinterpret_cast<VkInstance>(record->second.boxedHandle)));
    // There are two ways to the host destroy. Without a deferred life it happens here, through the
    // loader's table. With one, this function stores the destroy function in it and drops its own
    // share, so that the last holder makes the call.
    if (VkEmulation* emulation = getGlobalVkEmulation()) {
        if (record->second.deferredLife) {
            // A device of the instance outlives the guest's destroy: the instance goes after it.
            record->second.deferredLife->destroy = emulation->loaderDispatch->vkDestroyInstance;
            record->second.deferredLife.reset();
        } else {
            emulation->loaderDispatch->vkDestroyInstance(instance, nullptr);
        }
    }
    // The instance's physical devices go with it: their boxes call through its table, and
    // records kept for instances the guest made and destroyed would grow without bound.
    for (auto it = im.physicalDeviceToInstance.begin(); it != im.physicalDeviceToInstance.end();) {
        // Walks with an explicit iterator since erase invalidates the current entry; the iterator
        // erase returns continues the loop.
        if (it->second != instance) {
            ++it;
            continue;
        }
        auto device = im.physicalDeviceInfo.find(it->first);
        if (device != im.physicalDeviceInfo.end()) {
            // The physical device's record is erased here, ahead of the instance record at the
            // end. That order matters: PhysicalDeviceInfo::instanceRecord points into the instance
            // record and must not outlive it.
            deletePhysicalDeviceBoxLocked(device->second, it->first);
            im.physicalDeviceInfo.erase(device);
        }
        it = im.physicalDeviceToInstance.erase(it);
    }
    // The instance's box goes after the boxes of its physical devices, since they were made with
    // the same dispatch table and do not own it.
    zandle_vk::delete_VkInstance(reinterpret_cast<VkInstance>(record->second.boxedHandle));
    im.instanceInfo.erase(record);
}

// Tells the snapshot recorder that the guest handles are gone; no lock held.
void forgetInSnapshot(const std::vector<uint64_t>& handles) {
    if (handles.empty()) return;
    // The sink is loaded once into a local and then called, so a sink that is swapped or cleared
    // in between cannot turn the call into one through null.
    if (zandle_vk::DestroyedHandlesSink sink = zandle_vk::destroyedHandlesSink().load()) {
        sink(handles.data(), static_cast<uint32_t>(handles.size()));
    }
}

// A departed guest process's instance, destroyed with everything under it. No guest destroy
// reaches the snapshot recorder for it, so the recorder is told here: a later save holds none
// of it and a load brings none of it back. (Its devices, memory and the monitor's watch go with
// the instance's own teardown.)
void destroyDepartedInstance(VkInstance boxed) {
    // Declared before the lock's scope, so its destructor runs last: after the lock was released
    // and after the snapshot recorder was told.
    zandle_vk::DrainPastDriverCallsOnExit drain;
    std::vector<uint64_t> gone;
    {
        StateLock hold;
        // The callback carries the boxed value and not the host handle. If the guest destroyed the
        // instance itself in the meantime, the unboxing gives null and nothing happens, where a
        // raw host handle could by then belong to a newer instance.
        const VkInstance host = zandle_vk::try_unbox_VkInstance(boxed);
        if (!host) return;
        // The instance takes its tree with it; the children kept beside the tree are named too.
        gone = instanceChildBoxesLocked(host);
        // The list is put together before destroyInstance, because the child records it is read
        // from go with the instance. The instance's own boxed value is added last.
        gone.push_back(reinterpret_cast<uint64_t>(boxed));
        destroyInstance(host);
    }
    forgetInSnapshot(gone);
}

// A guest's instance table keeps no physical-device entry of a device extension that none of its
// physical devices offers: the loader's trampoline for one would call nothing.
void dropUnofferedPhysicalDeviceEntries(VulkanDispatch* table, VkInstance host, uint32_t apiVersion,
                                        const std::vector<std::string>& instanceExtensions) {
    // The context ends up with the union of the extensions of all the instance's physical devices,
    // so one device offering an extension is enough to count it as offered. Repeats in the list
    // are not filtered out.
    zandle_vk::VulkanEntryContext context;
    context.apiVersion = apiVersion;
    context.instanceExtensions = instanceExtensions;
    uint32_t count = 0;
    if (!table->vkEnumeratePhysicalDevices ||
        table->vkEnumeratePhysicalDevices(host, &count, nullptr) != VK_SUCCESS) {
        // A failed count is treated as no devices, and the function still goes on to the final
        // call with an empty list of offered extensions.
        count = 0;
    }
    std::vector<VkPhysicalDevice> devices(count);
    // Only negative results are errors in Vulkan. VK_INCOMPLETE is positive, so a partly filled
    // list is kept, and the resize below trims it to what was written.
    if (count && table->vkEnumeratePhysicalDevices(host, &count, devices.data()) < 0) count = 0;
    devices.resize(count);
    for (VkPhysicalDevice device : devices) {
        uint32_t n = 0;
        if (!table->vkEnumerateDeviceExtensionProperties ||
            table->vkEnumerateDeviceExtensionProperties(device, nullptr, &n, nullptr) != VK_SUCCESS) {
            // A device whose extensions cannot be listed adds nothing, and the others still count.
            continue;
        }
        std::vector<VkExtensionProperties> offered(n);
        if (table->vkEnumerateDeviceExtensionProperties(device, nullptr, &n, offered.data()) < 0) continue;
        offered.resize(n);
        for (const VkExtensionProperties& e : offered) {
            context.offeredDeviceExtensions.emplace_back(e.extensionName);
        }
    }
    // This has to come before the table is given to the new box in on_vkCreateInstance, so that
    // later handlers which test an entry for null see the trimmed table.
    zandle_vk::dropUnavailablePhysicalDeviceEntries(table, context);
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkCreateInstance(Pool* pool,
                                                   const VkInstanceCreateInfo* pCreateInfo,
                                                   const VkAllocationCallbacks*,
                                                   VkInstance* pInstance,
                                                   const VkDecoderContext& context) {
    static const char* const kFunction = "on_vkCreateInstance";
    // The output is cleared first, so that each failure path below leaves a null handle for the
    // guest.
    if (pInstance) *pInstance = VK_NULL_HANDLE;
    VkEmulation* emulation = getGlobalVkEmulation();
    if (!emulation || !pCreateInfo || !pInstance) {
        refuse(kFunction, !emulation ? "no Vulkan emulation" : "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VulkanDispatch* vk = emulation->loaderDispatch;
    // This vector owns the strings that the pointer array for the host call refers to, and is
    // copied into the record later. It must stay unchanged between taking the pointers and
    // vkCreateInstance.
    const std::vector<std::string> names = filteredInstanceExtensionNames(
        *emulation, pCreateInfo->enabledExtensionCount, pCreateInfo->ppEnabledExtensionNames);

    const VkApplicationInfo* app = pCreateInfo->pApplicationInfo;
    const char* appName = app && app->pApplicationName ? app->pApplicationName : "(null)";
    const char* engineName = app && app->pEngineName ? app->pEngineName : "(null)";
    const char* processName = context.processName ? context.processName : "(null)";
    INFO("Creating Vulkan instance for app: %s, engine: %s, process: %s", appName, engineName,
         processName);
    // An exact, case-sensitive comparison of the engine name. The result does two things: it lets
    // the instance past the process blocklist below, and it is kept in the record for
    // isMorvelInstance.
    const bool morvel = app && app->pEngineName && strcmp(app->pEngineName, "MORVEL") == 0;
    if (!morvel && cindra::isOnNativeVulkanBlocklist(processName)) {
        WARN("%s is on the native Vulkan blocklist. Failing vkCreateInstance.", processName);
        return VK_ERROR_INITIALIZATION_FAILED;
    }

    // The guest's version is the starting point, or 1.0 without application info. A loader at 1.1
    // or later replaces it with its own version: a guest asking for 1.0 on a 1.3 loader gets a 1.3
    // instance. With an older loader, or a failed query, the guest's value stands. The record
    // keeps the uncapped value, unlike what on_vkEnumerateInstanceVersion reports.
    uint32_t apiVersion = app ? app->apiVersion : kVersion10;
    if (vk->vkEnumerateInstanceVersion) {
        uint32_t hostVersion = 0;
        if (vk->vkEnumerateInstanceVersion(&hostVersion) == VK_SUCCESS &&
            hostVersion >= kVersion11) {
            apiVersion = hostVersion;
        }
    }

    // The create info is copied because the guest's decoded one is const and the chain, the names
    // and the application info all have to be replaced for the host.
    VkInstanceCreateInfo copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, pCreateInfo->pNext);
    std::vector<const char*> namePointers;
    for (const std::string& name : names) namePointers.push_back(name.c_str());
    copy.enabledExtensionCount = static_cast<uint32_t>(namePointers.size());
    copy.ppEnabledExtensionNames = namePointers.data();
    // The host instance is made at the version its record keeps, with or without the guest's
    // application info: made at 1.0 behind a record of the loader's version, its physical
    // devices would be asked through entries a 1.0 instance does not have, and none would list.
    VkApplicationInfo appCopy{};
    appCopy.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    if (app) {
        appCopy = *app;
        appCopy.pNext = nullptr;
    }
    appCopy.apiVersion = apiVersion;
    copy.pApplicationInfo = &appCopy;

    VkInstance host = VK_NULL_HANDLE;
    const VkResult result = vk->vkCreateInstance(&copy, nullptr, &host);
    // Nothing has been recorded or boxed so far, so a host failure goes back to the guest as it
    // is. Positive codes count as failure here too.
    if (result != VK_SUCCESS) {
        ERR("vkCreateInstance failed with error %d", result);
        return result;
    }

    // The lock is taken after the host call, so a slow instance creation does not hold up other
    // threads. From here to the end the box and the record appear together for whoever waits on
    // the lock.
    StateLock hold;
    auto* table = new VulkanDispatch{};
    zandle_vk::loadInstanceDispatch(vk, host, table);
    dropUnofferedPhysicalDeviceEntries(table, host, apiVersion, names);
    const VkInstance boxed = VkDecoderGlobalState::get()->new_boxed_VkInstance(host, table, true);
    // Without a box the guest could not name the instance, so the host instance is destroyed again
    // and the table, which no box took over, is deleted here.
    if (!boxed) {
        vk->vkDestroyInstance(host, nullptr);
        delete table;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Impl::InstanceInfo& record = records().instanceInfo[host];
    // Resets the entry before filling it, in case the same host handle value was in the map
    // before.
    record = {};
    record.enabledExtensionNames = names;
    record.apiVersion = apiVersion;
    record.boxedHandle = reinterpret_cast<uint64_t>(boxed);
    record.isMorvel = morvel;
    record.processName = processName;
    // The life is what the instance's devices take shares of; destroyInstance waits on it before
    // the host instance goes.
    record.life = zandle_vk::Share<Impl::InstanceLife>::make();
    if (RenderThreadInfo* thread = RenderThreadInfo::get()) record.ownerPuid = thread->m_puid.load();
    // On a snapshot load the command is replayed on a thread that need not belong to the guest
    // process that made the instance. An owner kept for this boxed value wins over the one read
    // from the current thread.
    const auto restored = records().instanceOwnersForSnapshotLoad.find(record.boxedHandle);
    if (restored != records().instanceOwnersForSnapshotLoad.end()) {
        record.ownerPuid = restored->second;
    }
    *pInstance = boxed;

    // Without an owner there is no process whose exit could trigger the clean-up, so no callback
    // is registered. The callback is registered under the host handle and the owner, the same pair
    // unregisterCleanup needs later to find it.
    if (FrameBuffer* fb = FrameBuffer::getFB();
        fb && record.ownerPuid && !envIsOne("TAVORO_EMU_VK_NO_CLEANUP")) {
        fb->registerProcessCleanupCallback(host, *record.ownerPuid,
                                           [boxed] { destroyDepartedInstance(boxed); });
    }
    return VK_SUCCESS;
}

namespace {

// The owner of the instance's clean-up callback, read before its record goes.
std::optional<uint64_t> cleanupOwnerLocked(VkInstance host) {
    auto record = records().instanceInfo.find(host);
    return record == records().instanceInfo.end() ? std::nullopt : record->second.ownerPuid;
}

// Does nothing without an owner, as no callback was registered for such an instance. Both callers
// run it with the state lock released.
void unregisterCleanup(VkInstance host, std::optional<uint64_t> owner) {
    if (FrameBuffer* fb = FrameBuffer::getFB(); fb && owner) {
        fb->unregisterProcessCleanupCallback(host, *owner);
    }
}

}  // namespace

void zandle_vk::destroyEveryInstance() {
    // The instances are copied out first because destroyInstance can erase from instanceInfo,
    // which would invalidate a loop over it. The owner is read in the same pass, since the record
    // may be gone by the time the callback is removed.
    std::vector<std::pair<VkInstance, std::optional<uint64_t>>> instances;
    {
        StateLock hold;
        for (const auto& [host, info] : records().instanceInfo) {
            instances.emplace_back(host, info.ownerPuid);
        }
    }
    for (const auto& [host, owner] : instances) {
        destroyInstance(host);
        unregisterCleanup(host, owner);
    }
    // A device still in use on another thread goes with its last user, and its instance after
    // it: wait for them, with no lock held, so that the caller may clear what they need.
    records().waitForFinalSteps();
}

void VkDecoderGlobalState::on_vkDestroyInstance(Pool*, VkInstance instance,
                                                const VkAllocationCallbacks*) {
    if (instance == VK_NULL_HANDLE) return;
    VkInstance host = VK_NULL_HANDLE;
    std::optional<uint64_t> owner;
    // Stands outside the locked block, so that its destructor runs with the lock released, after
    // the snapshot and the clean-up callback were dealt with.
    zandle_vk::DrainPastDriverCallsOnExit drain;
    // The recorder forgets the instance's tree with the guest's destroy; the children kept
    // beside the tree (messengers, callbacks, display modes) it is told of here.
    std::vector<uint64_t> keptChildren;
    {
        StateLock hold;
        ResolvedInstance r;
        if (!resolveInstance(instance, "on_vkDestroyInstance", &r)) return;
        host = r.host;
        // The owner and the child boxes have to be read before destroyInstance, which may erase
        // the records they come from before it returns.
        owner = cleanupOwnerLocked(host);
        keptChildren = instanceChildBoxesLocked(host);
        destroyInstance(host);
    }
    forgetInSnapshot(keptChildren);
    // Removed once the instance is on its way out, so that the exit of the guest process does not
    // call back for it later.
    unregisterCleanup(host, owner);
}

// ---- The physical device.

VkResult VkDecoderGlobalState::on_vkEnumeratePhysicalDevices(Pool*, VkInstance instance,
                                                             uint32_t* pPhysicalDeviceCount,
                                                             VkPhysicalDevice* pPhysicalDevices) {
    static const char* const kFunction = "on_vkEnumeratePhysicalDevices";
    // The capacity is saved before the count is zeroed, since the same variable carries the
    // guest's capacity in and the result out. Every early return below then leaves a count of 0
    // and a zeroed array.
    const uint32_t capacity = pPhysicalDeviceCount ? *pPhysicalDeviceCount : 0;
    if (pPhysicalDeviceCount) *pPhysicalDeviceCount = 0;
    if (pPhysicalDevices) memset(pPhysicalDevices, 0, sizeof(VkPhysicalDevice) * capacity);
    StateLock hold;
    ResolvedInstance r;
    if (!resolveInstance(instance, kFunction, &r)) return VK_ERROR_INITIALIZATION_FAILED;
    VkEmulation* emulation = getGlobalVkEmulation();
    VulkanDispatch* vk = r.vk;

    uint32_t hostCount = 0;
    VkResult result = vk->vkEnumeratePhysicalDevices(r.host, &hostCount, nullptr);
    if (result != VK_SUCCESS) return result;
    std::vector<VkPhysicalDevice> devices(hostCount);
    result = vk->vkEnumeratePhysicalDevices(r.host, &hostCount, devices.data());
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) return result;
    // The second call may write fewer handles than the first one announced; the unused null
    // entries at the end are cut off, so none of them is queried or chosen.
    if (hostCount < devices.size()) devices.erase(devices.begin() + hostCount, devices.end());

    if (emulation->instanceSupportsExternalMemoryCapabilities) {
        PFN_vkGetPhysicalDeviceProperties2 props2 = nullptr;
        // Looks for the properties query in the instance's own table first and the loader's
        // second, the KHR name before the core name in each. The first non-null answer stays, as
        // later rounds are skipped once props2 is set.
        for (VulkanDispatch* table : {vk, emulation->loaderDispatch}) {
            if (!table->vkGetInstanceProcAddr) continue;
            for (const char* name :
                 {"vkGetPhysicalDeviceProperties2KHR", "vkGetPhysicalDeviceProperties2"}) {
                if (!props2) {
                    props2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
                        table->vkGetInstanceProcAddr(r.host, name));
                }
            }
        }
        // Narrows the list to the device whose UUID equals that of the device the emulation itself
        // runs on. On a host with two GPUs and the emulation on the second, the first is dropped
        // and the guest gets the second. Without a match the list becomes empty, and the guest is
        // told of no device, with VK_SUCCESS.
        if (props2) {
            std::vector<VkPhysicalDevice> matching;
            for (VkPhysicalDevice device : devices) {
                VkPhysicalDeviceIDProperties id{};
                id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
                VkPhysicalDeviceProperties2 p{};
                p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
                p.pNext = &id;
                props2(device, &p);
                if (memcmp(id.deviceUUID, emulation->deviceInfo.idProperties.deviceUUID,
                           VK_UUID_SIZE) == 0) {
                    matching.push_back(device);
                }
            }
            devices = matching;
        } else {
            WARN("%s: warning: failed to vkGetPhysicalDeviceProperties2KHR", kFunction);
        }
    } else {
        WARN("%s: device id properties not supported, using first physical device", kFunction);
    }
    // The guest sees the first remaining device, or none.
    const VkPhysicalDevice chosen = devices.empty() ? VK_NULL_HANDLE : devices.front();
    // The count is 0 or 1 however many devices the host has, which decides both the count-only
    // answer and the VK_INCOMPLETE result at the end.
    const uint32_t kept = chosen ? 1 : 0;

    if (!pPhysicalDeviceCount) return VK_SUCCESS;
    // The count-only call makes no box and no record; those are made when the guest comes back
    // with an array.
    if (!pPhysicalDevices) {
        *pPhysicalDeviceCount = kept;
        return VK_SUCCESS;
    }
    Impl& im = records();
    uint32_t written = 0;
    if (chosen && capacity > 0) {
        const VkPhysicalDevice device = chosen;
        im.physicalDeviceToInstance[device] = r.host;
        Impl::PhysicalDeviceInfo& record = im.physicalDeviceInfo[device];
        // A device handed out before keeps its boxed value while that box is live.
        const VkPhysicalDevice previous = reinterpret_cast<VkPhysicalDevice>(record.boxedHandle);
        // The old box is reused when it still unboxes to this device and still calls through this
        // instance's table. Repeated enumerations then give the guest the same handle value for
        // the same device, as an application expects. If either test fails, a new box is made.
        VkPhysicalDevice boxed =
            previous && zandle_vk::try_unbox_VkPhysicalDevice(previous) == device &&
                    zandle_vk::dispatch_VkPhysicalDevice(previous) == vk
                ? previous
                : VK_NULL_HANDLE;
        if (!boxed) {
            boxed = VkDecoderGlobalState::get()->new_boxed_VkPhysicalDevice(device, vk, false);
            if (!boxed) return VK_ERROR_OUT_OF_HOST_MEMORY;
            // A box still live for another table keeps resolving, through the table of
            // records: only the record's own box holds its address.
            if (previous) setBoxStateRecord(reinterpret_cast<uint64_t>(previous), nullptr);
        }
        // Reset only after the old boxedHandle was read above. The record is refilled in place and
        // keeps its address, which matters because its box holds a pointer to it.
        record = {};
        record.boxedHandle = reinterpret_cast<uint64_t>(boxed);
        record.instance = r.host;
        // A plain pointer into instanceInfo. It holds because finishInstanceLocked erases this
        // record before it erases the instance's.
        record.instanceRecord = r.record;
        record.subgroupSizeControlProperties.sType =
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES;
        record.subgroupProperties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
        record.subgroupProperties.pNext = &record.subgroupSizeControlProperties;
        // Without this entry only the basic properties are read, and the two subgroup structs keep
        // zeros apart from their sType and links.
        if (vk->vkGetPhysicalDeviceProperties2) {
            VkPhysicalDeviceProperties2 p{};
            p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            p.pNext = &record.subgroupProperties;
            vk->vkGetPhysicalDeviceProperties2(device, &p);
            record.properties = p.properties;
        } else {
            vk->vkGetPhysicalDeviceProperties(device, &record.properties);
        }
        // The chain's host pointers stay inside the record.
        record.subgroupProperties.pNext = &record.subgroupSizeControlProperties;
        record.subgroupSizeControlProperties.pNext = nullptr;
        // Capped in the record as well, so that choices made from it later, such as the memory
        // budget test in on_vkCreateDevice, see the version the guest was told.
        if (record.properties.apiVersion > kVersion11) record.properties.apiVersion = kVersion11;
        vk->vkGetPhysicalDeviceMemoryProperties(device, &record.memoryProperties);
        const std::optional<uint32_t> mask =
            cindra::hostVisibleMemoryMaskFor(emulation->deviceInfo.idProperties.deviceUUID,
                                             emulation->deviceInfo.idProperties.driverUUID);
        const bool nvidia =
            zandle_vk::shouldApplyNvidiaHostVisibleRestriction(record.properties.vendorID);
        // The adjustment is made once, on the record's copy. Both memory property queries and the
        // device's allocator read that copy, so they agree on which types exist and how they are
        // numbered. removedMemoryTypes was just reset, so the bits describe this pass alone.
        if (mask || nvidia) {
            zandle_vk::maskHostVisibleMemory(mask, nvidia, &record.memoryProperties,
                                             &record.removedMemoryTypes);
        }
        uint32_t families = 0;
        vk->vkGetPhysicalDeviceQueueFamilyProperties(device, &families, nullptr);
        record.queueFamilyProperties.resize(families);
        vk->vkGetPhysicalDeviceQueueFamilyProperties(device, &families,
                                                     record.queueFamilyProperties.data());
        // Resized again because the second call writes back how many families it filled, and
        // queueRequestsValid takes the vector's size as the limit for family indices.
        record.queueFamilyProperties.resize(families);
        VkPhysicalDeviceFeatures features{};
        vk->vkGetPhysicalDeviceFeatures(device, &features);
        // These two are the host's own answers, kept apart from the values that
        // on_vkGetPhysicalDeviceFeatures reports with emulation added.
        record.hostTextureCompressionETC2 = features.textureCompressionETC2;
        record.hostTextureCompressionASTC_LDR = features.textureCompressionASTC_LDR;
        // Done last, when the record is fully filled, so that the box leads to a complete record.
        setBoxStateRecord(record.boxedHandle, &record);
        pPhysicalDevices[written++] = boxed;
    }
    *pPhysicalDeviceCount = written;
    // With a device to show and a capacity of 0, nothing is written, the count is 0 and the result
    // is VK_INCOMPLETE. A capacity of 1 or more gives count 1 and VK_SUCCESS.
    return capacity < kept ? VK_INCOMPLETE : VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkGetPhysicalDeviceFeatures(Pool*, VkPhysicalDevice physicalDevice,
                                                          VkPhysicalDeviceFeatures* pFeatures) {
    if (!pFeatures) return refuse("on_vkGetPhysicalDeviceFeatures", "no output");
    *pFeatures = {};
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceFeatures", &p)) return;
    p.vk->vkGetPhysicalDeviceFeatures(p.host, pFeatures);
    // The OR can only add a feature: one the host has stays reported, and one the emulation
    // provides is reported even where the host says no. on_vkCreateDevice takes the emulated bits
    // out again before they reach the host.
    pFeatures->textureCompressionETC2 |= etc2Emulated(p);
    pFeatures->textureCompressionASTC_LDR |= astcEmulated(p);
}

void VkDecoderGlobalState::on_vkGetPhysicalDeviceFeatures2(Pool*, VkPhysicalDevice physicalDevice,
                                                           VkPhysicalDeviceFeatures2* pFeatures) {
    static const char* const kFunction = "on_vkGetPhysicalDeviceFeatures2";
    if (!pFeatures) return refuse(kFunction, "no output");
    pFeatures->features = {};
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceFeatures2", &p)) return;
    const Gate gate = versionGate(p);
    // The gate picks between the core entry, the KHR entry and the old query. In the fallback the
    // old query knows nothing of chained structs, so the chain is cut after the warning and only
    // the basic features are filled.
    if (gate == Gate::Fallback) {
        if (pFeatures->pNext) {
            WARN(
                "%s: Trying to use extension struct in VkPhysicalDeviceFeatures2 without having "
                "enabled the extension.",
                kFunction);
        }
        pFeatures->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        pFeatures->pNext = nullptr;
        p.vk->vkGetPhysicalDeviceFeatures(p.host, &pFeatures->features);
    } else {
        auto entry = gatedEntry(gate, p.vk->vkGetPhysicalDeviceFeatures2,
                                p.vk->vkGetPhysicalDeviceFeatures2KHR);
        if (!entry) return refuse(kFunction, "the host lacks the entry");
        entry(p.host, pFeatures);
    }
    pFeatures->features.textureCompressionETC2 |= etc2Emulated(p);
    pFeatures->features.textureCompressionASTC_LDR |= astcEmulated(p);
    // After the fallback path pNext is null, so this finds nothing there. On the other path it
    // adds conversion support when the emulation provides it, to match the extension that
    // on_vkEnumerateDeviceExtensionProperties adds to its list.
    if (auto* ycbcr = findInChain<VkPhysicalDeviceSamplerYcbcrConversionFeatures>(
            pFeatures->pNext,
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES)) {
        ycbcr->samplerYcbcrConversion |= getGlobalVkEmulation()->enableYcbcrEmulation;
    }
}

void VkDecoderGlobalState::on_vkGetPhysicalDeviceProperties(
    Pool*, VkPhysicalDevice physicalDevice, VkPhysicalDeviceProperties* pProperties) {
    if (!pProperties) return refuse("on_vkGetPhysicalDeviceProperties", "no output");
    *pProperties = {};
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceProperties", &p)) return;
    p.vk->vkGetPhysicalDeviceProperties(p.host, pProperties);
    if (pProperties->apiVersion > kVersion11) pProperties->apiVersion = kVersion11;
}

void VkDecoderGlobalState::on_vkGetPhysicalDeviceProperties2(
    Pool*, VkPhysicalDevice physicalDevice, VkPhysicalDeviceProperties2* pProperties) {
    static const char* const kFunction = "on_vkGetPhysicalDeviceProperties2";
    if (!pProperties) return refuse(kFunction, "no output");
    pProperties->properties = {};
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceProperties2", &p)) return;
    const Gate gate = versionGate(p);
    // The same three-way choice as for the features: the fallback cuts the chain and asks the old
    // query, the other gates need their entry to be present or the command is refused with zeroed
    // properties.
    if (gate == Gate::Fallback) {
        if (pProperties->pNext) {
            WARN(
                "%s: Trying to use extension struct in VkPhysicalDeviceProperties2 without "
                "having enabled the extension.",
                kFunction);
        }
        pProperties->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        pProperties->pNext = nullptr;
        p.vk->vkGetPhysicalDeviceProperties(p.host, &pProperties->properties);
    } else {
        auto entry = gatedEntry(gate, p.vk->vkGetPhysicalDeviceProperties2,
                                p.vk->vkGetPhysicalDeviceProperties2KHR);
        if (!entry) return refuse(kFunction, "the host lacks the entry");
        entry(p.host, pProperties);
    }
    // The cap applies to both paths. Leaving it out here would let a guest see a newer version
    // through this query than through the older one.
    if (pProperties->properties.apiVersion > kVersion11) {
        pProperties->properties.apiVersion = kVersion11;
    }
}

namespace {

// The host's format features, or for an emulated format the output format's, kept to what a
// decoded image can do.
template <class Getter>
void formatPropertiesCore(const ResolvedPhysicalDevice& p, VkFormat format, VkFormatProperties* out,
                          Getter&& getter) {
    // A format the host handles itself is passed straight through, with no bits taken away. The
    // getter has to write into the struct that `out` points to, because the masks below work on
    // what it left there.
    if (!needsCompressedTextureEmulation(p, format)) {
        getter(format);
        return;
    }
    // The transcoding rule is the ASTC formats' only.
    const bool bc3 =
        isAstcLdrFormat(format) && !astcDecodedOnCpu(p) && transcodeAstcToBc3(*p.record);
    // The host is asked about the format the decoded texels are stored in. The answer is then cut
    // down with fixed masks, which can clear bits but not add them: an optimal value of 0xD41F
    // becomes 0xD401, and one of 0x1F becomes 0x1.
    getter(emulatedOutputFormat(format, bc3));
    out->linearTilingFeatures &= 0xC401;
    out->optimalTilingFeatures &= 0xD401;
    out->bufferFeatures &= 0xC401;
}

}  // namespace

void VkDecoderGlobalState::on_vkGetPhysicalDeviceFormatProperties(
    Pool*, VkPhysicalDevice physicalDevice, VkFormat format,
    VkFormatProperties* pFormatProperties) {
    if (!pFormatProperties) return refuse("on_vkGetPhysicalDeviceFormatProperties", "no output");
    *pFormatProperties = {};
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceFormatProperties", &p)) return;
    formatPropertiesCore(p, format, pFormatProperties, [&](VkFormat f) {
        p.vk->vkGetPhysicalDeviceFormatProperties(p.host, f, pFormatProperties);
    });
}

void VkDecoderGlobalState::on_vkGetPhysicalDeviceFormatProperties2(
    Pool*, VkPhysicalDevice physicalDevice, VkFormat format,
    VkFormatProperties2* pFormatProperties) {
    static const char* const kFunction = "on_vkGetPhysicalDeviceFormatProperties2";
    if (!pFormatProperties) return refuse(kFunction, "no output");
    pFormatProperties->formatProperties = {};
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceFormatProperties2", &p)) {
        return;
    }
    const Gate gate = versionGate(p);
    // Points into the output struct that the host entry fills as a whole, so formatPropertiesCore
    // masks the very fields the entry has just written, while chained structs keep the host's
    // answer.
    VkFormatProperties* out = &pFormatProperties->formatProperties;
    if (gate == Gate::Fallback) {
        if (pFormatProperties->pNext) {
            WARN(
                "%s: Trying to use extension struct in vkGetPhysicalDeviceFormatProperties2 "
                "without having enabled the extension.",
                kFunction);
        }
        pFormatProperties->sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
        formatPropertiesCore(p, format, out, [&](VkFormat f) {
            p.vk->vkGetPhysicalDeviceFormatProperties(p.host, f, out);
        });
        return;
    }
    auto entry = gatedEntry(gate, p.vk->vkGetPhysicalDeviceFormatProperties2,
                            p.vk->vkGetPhysicalDeviceFormatProperties2KHR);
    if (!entry) return refuse(kFunction, "the host lacks the entry");
    formatPropertiesCore(p, format, out, [&](VkFormat f) { entry(p.host, f, pFormatProperties); });
}

VkResult VkDecoderGlobalState::on_vkGetPhysicalDeviceImageFormatProperties(
    Pool*, VkPhysicalDevice physicalDevice, VkFormat format, VkImageType type, VkImageTiling tiling,
    VkImageUsageFlags usage, VkImageCreateFlags flags,
    VkImageFormatProperties* pImageFormatProperties) {
    if (!pImageFormatProperties) {
        refuse("on_vkGetPhysicalDeviceImageFormatProperties", "no output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *pImageFormatProperties = {};
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceImageFormatProperties", &p)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const bool emulated = needsCompressedTextureEmulation(p, format);
    // For an emulated format the host is asked about the image that stands in for it, not the
    // format the guest named. One-dimensional images and colour attachments are turned down before
    // the host is asked, with the output still zeroed.
    if (emulated) {
        if (type == VK_IMAGE_TYPE_1D || (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
            return VK_ERROR_FORMAT_NOT_SUPPORTED;
        }
        format = compressedMipmapsFormat(format);
        usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        flags &= ~VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
    }
    const VkResult result = p.vk->vkGetPhysicalDeviceImageFormatProperties(
        p.host, format, type, tiling, usage, flags, pImageFormatProperties);
    if (result == VK_SUCCESS && emulated) {
        // Emulated images are reported with a single sample at most. If the host offers 1, 2 and 4
        // samples (0x7), the guest sees 0x1.
        pImageFormatProperties->sampleCounts &= VK_SAMPLE_COUNT_1_BIT;
    }
    return result;
}

VkResult VkDecoderGlobalState::on_vkGetPhysicalDeviceImageFormatProperties2(
    Pool*, VkPhysicalDevice physicalDevice,
    const VkPhysicalDeviceImageFormatInfo2* pImageFormatInfo,
    VkImageFormatProperties2* pImageFormatProperties) {
    static const char* const kFunction = "on_vkGetPhysicalDeviceImageFormatProperties2";
    if (!pImageFormatProperties || !pImageFormatInfo) {
        if (pImageFormatProperties) pImageFormatProperties->imageFormatProperties = {};
        refuse(kFunction, "no format info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    pImageFormatProperties->imageFormatProperties = {};
    StateLock hold;
    Impl& im = records();
    ResolvedPhysicalDevice p;
    {
        // This query answers its own results for a device or an instance without a record.
        const VkPhysicalDevice host = zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice);
        // Looked up before the resolve, whose failure alone does not tell the cases apart. A
        // handle without a record gives VK_ERROR_OUT_OF_HOST_MEMORY; one with a record that still
        // fails to resolve, such as when its instance is gone, gives
        // VK_ERROR_INITIALIZATION_FAILED.
        const bool known = host && im.physicalDeviceInfo.count(host);
        if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceImageFormatProperties2",
                                   &p)) {
            return known ? VK_ERROR_INITIALIZATION_FAILED : VK_ERROR_OUT_OF_HOST_MEMORY;
        }
    }
    // A shallow copy: format, usage and flags can be changed without touching the guest's struct,
    // while the pNext chain is shared with it and goes to the host unaltered.
    VkPhysicalDeviceImageFormatInfo2 info = *pImageFormatInfo;
    const bool emulated = needsCompressedTextureEmulation(p, info.format);
    if (emulated) {
        if (info.type == VK_IMAGE_TYPE_1D || (info.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
            return VK_ERROR_FORMAT_NOT_SUPPORTED;
        }
        info.format = compressedMipmapsFormat(info.format);
        info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        info.flags &= ~VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
    }
    VkResult result;
    const Gate gate = versionGate(p);
    if (gate == Gate::Fallback) {
        if (pImageFormatProperties->pNext) {
            WARN(
                "%s: Trying to use extension struct in VkPhysicalDeviceFeatures2 without having "
                "enabled the extension.",
                kFunction);
        }
        pImageFormatProperties->sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
        pImageFormatProperties->pNext = nullptr;
        result = p.vk->vkGetPhysicalDeviceImageFormatProperties(
            p.host, info.format, info.type, info.tiling, info.usage, info.flags,
            &pImageFormatProperties->imageFormatProperties);
    } else {
        auto entry = gatedEntry(gate, p.vk->vkGetPhysicalDeviceImageFormatProperties2,
                                p.vk->vkGetPhysicalDeviceImageFormatProperties2KHR);
        if (!entry) {
            refuse(kFunction, "the host lacks the entry");
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        }
        result = entry(p.host, &info, pImageFormatProperties);
    }
    if (result != VK_SUCCESS) return result;
    // When the guest asked about an external handle type and chained the matching output struct,
    // the answer is marked as dedicated-only on top of the host's features, so the guest gives
    // such an image its own allocation. After the fallback path the output chain is null and this
    // does nothing.
    if (findInChain<VkPhysicalDeviceExternalImageFormatInfo>(
            info.pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO)) {
        if (auto* external = findInChain<VkExternalImageFormatProperties>(
                pImageFormatProperties->pNext,
                VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES)) {
            external->externalMemoryProperties.externalMemoryFeatures |=
                VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT;
        }
    }
    if (emulated) {
        pImageFormatProperties->imageFormatProperties.sampleCounts &= VK_SAMPLE_COUNT_1_BIT;
    }
    return result;
}

void VkDecoderGlobalState::on_vkGetPhysicalDeviceMemoryProperties(
    Pool*, VkPhysicalDevice physicalDevice, VkPhysicalDeviceMemoryProperties* pMemoryProperties) {
    if (!pMemoryProperties) return refuse("on_vkGetPhysicalDeviceMemoryProperties", "no output");
    *pMemoryProperties = {};
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceMemoryProperties", &p)) return;
    *pMemoryProperties = p.record->memoryProperties;
    adjustMemoryPropertiesForGuest(pMemoryProperties);
}

void VkDecoderGlobalState::on_vkGetPhysicalDeviceMemoryProperties2(
    Pool*, VkPhysicalDevice physicalDevice, VkPhysicalDeviceMemoryProperties2* pMemoryProperties) {
    static const char* const kFunction = "on_vkGetPhysicalDeviceMemoryProperties2";
    if (!pMemoryProperties) return refuse(kFunction, "no output");
    pMemoryProperties->memoryProperties = {};
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkGetPhysicalDeviceMemoryProperties2", &p)) {
        return;
    }
    const Gate gate = versionGate(p);
    if (gate == Gate::Fallback) {
        if (pMemoryProperties->pNext) {
            WARN(
                "%s: Trying to use extension struct in VkPhysicalDeviceMemoryProperties2 "
                "without having enabled the extension.",
                kFunction);
        }
        pMemoryProperties->sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        pMemoryProperties->pNext = nullptr;
    } else {
        auto entry = gatedEntry(gate, p.vk->vkGetPhysicalDeviceMemoryProperties2,
                                p.vk->vkGetPhysicalDeviceMemoryProperties2KHR);
        if (!entry) return refuse(kFunction, "the host lacks the entry");
        // This call is made for the structs chained behind the output. The basic part it fills is
        // overwritten just below with the record's copy, or the guest would see types that were
        // removed and indices that differ from those of the older query.
        entry(p.host, pMemoryProperties);
    }
    pMemoryProperties->memoryProperties = p.record->memoryProperties;
    adjustMemoryPropertiesForGuest(&pMemoryProperties->memoryProperties);
}

VkResult VkDecoderGlobalState::on_vkEnumerateDeviceExtensionProperties(
    Pool*, VkPhysicalDevice physicalDevice, const char* pLayerName, uint32_t* pPropertyCount,
    VkExtensionProperties* pProperties) {
    static const char* const kFunction = "on_vkEnumerateDeviceExtensionProperties";
    const uint32_t capacity = pPropertyCount ? *pPropertyCount : 0;
    if (pProperties) memset(pProperties, 0, sizeof(VkExtensionProperties) * capacity);
    if (!pPropertyCount) {
        refuse(kFunction, "no count");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *pPropertyCount = 0;
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkEnumerateDeviceExtensionProperties", &p)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkEmulation* emulation = getGlobalVkEmulation();
    // With nothing to add to the list, the host answers the guest directly, including its
    // VK_INCOMPLETE. The count was zeroed above, so the guest's capacity has to be put back first
    // or the host would take the array for an empty one.
    if (!emulation->enableYcbcrEmulation && !emulation->instanceSupportsMoltenVK) {
        *pPropertyCount = capacity;
        return p.vk->vkEnumerateDeviceExtensionProperties(p.host, pLayerName, pPropertyCount,
                                                          pProperties);
    }
    uint32_t total = 0;
    VkResult result =
        p.vk->vkEnumerateDeviceExtensionProperties(p.host, pLayerName, &total, nullptr);
    if (result != VK_SUCCESS) return result;
    // The whole host list is fetched, whatever the guest's capacity, since the added names have to
    // be checked against all of it and the total has to include them.
    std::vector<VkExtensionProperties> all(total);
    result = p.vk->vkEnumerateDeviceExtensionProperties(p.host, pLayerName, &total, all.data());
    if (result != VK_SUCCESS) return result;
    all.resize(total);
    // An extension the host already lists keeps the host's own entry and version; a second entry
    // of the same name is not added. The name is written with the array's size as limit, so it
    // stays terminated.
    auto appendUnlessPresent = [&all](const char* name, uint32_t version) {
        for (const VkExtensionProperties& e : all) {
            if (strcmp(e.extensionName, name) == 0) return;
        }
        VkExtensionProperties e{};
        snprintf(e.extensionName, sizeof(e.extensionName), "%s", name);
        e.specVersion = version;
        all.push_back(e);
    };
    if (emulation->instanceSupportsMoltenVK) appendUnlessPresent("VK_MVK_moltenvk", 0);
    if (emulation->enableYcbcrEmulation) {
        appendUnlessPresent("VK_KHR_sampler_ycbcr_conversion", 14);
    }
    if (!pProperties) {
        *pPropertyCount = static_cast<uint32_t>(all.size());
        return VK_SUCCESS;
    }
    // With 100 host extensions and one added, the count-only call gives 101. A guest that then
    // passes room for 100 gets the first 100 and VK_INCOMPLETE, and one that passes 101 or more
    // gets the full list and VK_SUCCESS.
    const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(all.size()));
    std::copy(all.begin(), all.begin() + n, pProperties);
    *pPropertyCount = n;
    return n < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// ---- Devices and queues.

namespace {

// The guest may enable these names, but its request for them is not passed on. Some are host
// extensions too, and filteredDeviceExtensionNames puts those back when the host offers them. The
// comparison is on the full name.
bool isEmulatedDeviceExtension(const std::string& name) {
    static const char* const kEmulated[] = {
        "VK_TAVORO_external_memory_tavoro_hardware_buffer",
        "VK_TAVORO_native_buffer",
        "VK_PELLORA_buffer_collection",
        "VK_PELLORA_external_memory",
        "VK_PELLORA_external_semaphore",
        "VK_EXT_queue_family_foreign",
        "VK_KHR_external_memory",
        "VK_KHR_external_semaphore",
        "VK_KHR_external_semaphore_fd",
        "VK_KHR_external_fence",
        "VK_KHR_external_fence_fd",
        "VK_KHR_sampler_ycbcr_conversion",
        // Its callback is a guest function: it never reaches the host.
        "VK_EXT_device_memory_report",
    };
    for (const char* e : kEmulated) {
        if (name == e) return true;
    }
    return false;
}

// A failure gives an empty list, not an error for the caller. Device creation then goes on as if
// the host offered no extensions: none of the host extensions below are added and the optional
// features stay off.
std::vector<std::string> hostDeviceExtensions(const ResolvedPhysicalDevice& p) {
    std::vector<std::string> out;
    uint32_t count = 0;
    if (p.vk->vkEnumerateDeviceExtensionProperties(p.host, nullptr, &count, nullptr) !=
        VK_SUCCESS) {
        WARN("failed to enumerate device extensions");
        return out;
    }
    std::vector<VkExtensionProperties> props(count);
    if (p.vk->vkEnumerateDeviceExtensionProperties(p.host, nullptr, &count, props.data()) !=
        VK_SUCCESS) {
        WARN("failed to enumerate device extensions");
        return out;
    }
    for (uint32_t i = 0; i < count && i < props.size(); ++i) {
        out.emplace_back(props[i].extensionName);
    }
    return out;
}

// The guest's names without the emulated ones and without repeats, then the host extensions
// this system needs where the host offers them.
std::vector<std::string> filteredDeviceExtensionNames(const std::vector<std::string>& offered,
                                                      uint32_t count, const char* const* names) {
    std::vector<std::string> out;
    for (uint32_t i = 0; names && i < count; ++i) {
        if (names[i] && !isEmulatedDeviceExtension(names[i])) addOnce(&out, names[i]);
    }
    static const char* const kHostExtensions[] = {
        "VK_KHR_external_memory",    "VK_EXT_external_memory_host",
        "VK_KHR_external_semaphore", "VK_KHR_sampler_ycbcr_conversion",
        "VK_EXT_memory_budget",      "VK_EXT_subgroup_size_control",
        "VK_KHR_external_memory_fd", "VK_KHR_external_semaphore_fd",
    };
    for (const char* name : kHostExtensions) {
        if (contains(offered, name)) addOnce(&out, name);
    }
    return out;
}

// The host device and its own records (its queues, fences, monitor and allocator), through
// its table `vk`; the boxes of the device and its queues go unless a retire took them already.
void destroyDeviceLocked(VkDevice device, VulkanDispatch* vk) {
    Impl& im = records();
    auto it = im.deviceInfo.find(device);
    if (it == im.deviceInfo.end()) return;
    Impl::DeviceInfo& record = it->second;
    const VkDevice boxed = reinterpret_cast<VkDevice>(record.boxedHandle);
    // The decompression pipelines are objects of this device, so they go while it still exists.
    if (record.decompPipelineManager) record.decompPipelineManager->clear();
    // The device's other tracked objects are destroyed here first, as their records are added.
    for (auto q = im.queueInfo.begin(); q != im.queueInfo.end();) {
        if (q->second.device != device) {
            ++q;
            continue;
        }
        // After retireDeviceLocked the handle is 0 and the box is already gone. The test keeps a
        // box from being deleted twice.
        if (q->second.boxedHandle) {
            zandle_vk::delete_VkQueue(reinterpret_cast<VkQueue>(q->second.boxedHandle));
        }
        q = im.queueInfo.erase(q);
    }
    record.queues.clear();
    // The pooled fences, then every other fence of the device, with their records.
    teardownFencesLocked(device, vk);
    im.teardownGuestRenderingMonitorLocked(device, vk);
    // The allocator has to go before the host device, as the memory blocks it holds were allocated
    // from it.
    record.memoryAllocator.reset();
    if (record.deferredLife) {
        // Memory of the device is still a blob's: the device goes after the last such memory.
        record.deferredLife->allocator = nullptr;
        // As with the instance, the destroy function is left with the deferred life and this
        // side's share is dropped, so the last holder makes the host call. The allocator pointer
        // is cleared first because the allocator has just been destroyed.
        if (vk) record.deferredLife->destroy = vk->vkDestroyDevice;
        record.deferredLife.reset();
    } else if (vk) {
        vk->vkDestroyDevice(device, nullptr);
    }
    if (boxed) zandle_vk::delete_VkDevice(boxed);
}

// Everything of the device: its delayed removes, its objects, the host device and its records.
void finishDeviceLocked(VkDevice device, VulkanDispatch* vk) {
    // The order matters: delayed removes and the device's objects need a live host device, and
    // destroyDeviceLocked still reads the device's record. The two map entries are therefore
    // erased last. deviceToPhysicalDevice goes too, or devicesOfInstanceLocked would keep finding
    // a device that no longer exists.
    runDelayedRemoves(device);
    teardownDeviceObjectsLocked(device, vk);
    destroyDeviceLocked(device, vk);
    records().deviceInfo.erase(device);
    records().deviceToPhysicalDevice.erase(device);
}

// The guest's destroy of a device (or of its instance): the boxes of the device, its queues and
// its command buffers go now, so that the guest's later use is refused; the rest goes with the
// last share of its life (which the users drop with no lock held), once no direct driver call
// that may have unboxed one of them before is still inside the driver.
void retireDeviceLocked(VkDevice device) {
    Impl& im = records();
    auto it = im.deviceInfo.find(device);
    // A device can be retired by its own destroy and again by that of its instance; the flag makes
    // the second call do nothing.
    if (it == im.deviceInfo.end() || it->second.retiring) return;
    Impl::DeviceInfo& record = it->second;
    record.retiring = true;
    // The table is fetched now, while the box can still be asked for it, and is carried to the
    // final step by value.
    VulkanDispatch* const vk =
        record.life ? record.life->vk
                    : zandle_vk::dispatch_VkDevice(reinterpret_cast<VkDevice>(record.boxedHandle));
    // The table outlives the device's box and its life until the host destroy ran.
    if (vk) zandle_vk::boxedHandleManager().retainDispatch(vk);
    // Direct calls name the device or one of its command buffers: what else they reach is
    // reached through those.
    deleteCommandBufferBoxesOfDeviceLocked(device);
    for (auto& [queue, info] : im.queueInfo) {
        if (info.device != device || !info.boxedHandle) continue;
        zandle_vk::delete_VkQueue(reinterpret_cast<VkQueue>(info.boxedHandle));
        // Zeroed so that destroyDeviceLocked, which runs later over the same records, does not
        // delete the box again. The queue record itself stays until then, as users that hold a
        // share of the device may still need its lock.
        info.boxedHandle = 0;
    }
    if (record.boxedHandle) {
        zandle_vk::delete_VkDevice(reinterpret_cast<VkDevice>(record.boxedHandle));
        record.boxedHandle = 0;
    }
    auto finish = [device, vk] {
        zandle_vk::runPastDriverCalls([device, vk] {
            {
                // What goes with the device (its pools among them) goes at once: every direct
                // call reaches it through the boxes that went before this step was given.
                zandle_vk::RunPastDriverCallsAtOnce atOnce;
                StateLock again;
                finishDeviceLocked(device, vk);
            }
            // Released outside the inner block, when the lock is free and the host device was
            // handled, since finishDeviceLocked was the last user of the table here.
            if (vk) zandle_vk::boxedHandleManager().releaseDispatch(vk);
        });
    };
    // Without a life nobody can hold a share, so the final step is passed on at once; otherwise it
    // waits until the last share is dropped.
    if (!record.life) return finish();
    im.pendingFinalSteps.retire(record.life, finish);
}

// Checks every queue request against the host's families, in 64 bits. A device asks for at
// least one queue: the driver reads the first request without looking at the count.
bool queueRequestsValid(const VkDeviceCreateInfo& info,
                        const std::vector<VkQueueFamilyProperties>& families) {
    // Run before the host call, against the families recorded at enumeration. With two families,
    // index 2 is refused; with 16 queues in family 0, a request for 17 of them is refused, and so
    // is one for 0 or one without priorities.
    if (info.queueCreateInfoCount == 0 || !info.pQueueCreateInfos) return false;
    for (uint32_t i = 0; i < info.queueCreateInfoCount; ++i) {
        const VkDeviceQueueCreateInfo& q = info.pQueueCreateInfos[i];
        if (static_cast<uint64_t>(q.queueFamilyIndex) >= families.size()) return false;
        if (q.queueCount == 0 || !q.pQueuePriorities ||
            static_cast<uint64_t>(q.queueCount) > families[q.queueFamilyIndex].queueCount) {
            return false;
        }
    }
    return true;
}

// Every device group in the chain names the physical device the create is on (host handle), and
// only it: the driver reads each member it names, and a guest's unknown one arrives as null.
bool deviceGroupsValid(const VkDeviceCreateInfo& info, VkPhysicalDevice physicalDevice) {
    // Walks the chain by its common header and looks at each device group struct, not just the
    // first. A group with a count of 0 passes, a count of 1 must name this very device, and a
    // larger count is refused since the guest is shown a single physical device.
    for (auto* e = static_cast<const VkBaseInStructure*>(info.pNext); e; e = e->pNext) {
        if (e->sType != VK_STRUCTURE_TYPE_DEVICE_GROUP_DEVICE_CREATE_INFO) continue;
        const auto& group = *reinterpret_cast<const VkDeviceGroupDeviceCreateInfo*>(e);
        if (group.physicalDeviceCount > 1) return false;
        if (group.physicalDeviceCount == 1 &&
            (!group.pPhysicalDevices || group.pPhysicalDevices[0] != physicalDevice)) {
            return false;
        }
    }
    return true;
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkCreateDevice(Pool* pool, VkPhysicalDevice physicalDevice,
                                                 const VkDeviceCreateInfo* pCreateInfo,
                                                 const VkAllocationCallbacks*, VkDevice* pDevice) {
    static const char* const kFunction = "on_vkCreateDevice";
    if (pDevice) *pDevice = VK_NULL_HANDLE;
    if (!pCreateInfo || !pDevice) {
        refuse(kFunction, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, "vkCreateDevice", &p)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // destroyInstance lists the devices once, at its start. A device made after that would be
    // missed and would outlive its instance, so none is made once the instance is retiring.
    if (!p.instanceRecord || p.instanceRecord->retiring) {
        refuse(kFunction, "a physical device of an instance being destroyed");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (!queueRequestsValid(*pCreateInfo, p.record->queueFamilyProperties)) {
        refuse(kFunction, "no queue, or a queue family or count the host lacks");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (!deviceGroupsValid(*pCreateInfo, p.host)) {
        refuse(kFunction, "a device group of other physical devices than the one named");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkEmulation* emulation = getGlobalVkEmulation();
    const std::vector<std::string> offered = hostDeviceExtensions(p);
    // `names` can still grow and shrink further down as host features are looked at. It is the
    // list for the host and ends up in the device's record; the guest's own list is not changed.
    std::vector<std::string> names = filteredDeviceExtensionNames(
        offered, pCreateInfo->enabledExtensionCount, pCreateInfo->ppEnabledExtensionNames);
    if (emulation->deviceInfo.supportsNvidiaDiagnosticCheckpoints) {
        addOnce(&names, "VK_NV_device_diagnostic_checkpoints");
    }
    // A device address on a CPU device is a host address: never enabled there.
    const bool cpuDevice = p.record->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    // Taking out the names is half of it; the matching feature bits are cleared in the chain
    // further down, as a feature left on without its extension would make the host call invalid.
    if (cpuDevice) {
        std::erase(names, "VK_KHR_buffer_device_address");
        std::erase(names, "VK_EXT_buffer_device_address");
    }

    VkPhysicalDeviceFeatures hostFeatures{};
    p.vk->vkGetPhysicalDeviceFeatures(p.host, &hostFeatures);
    // True only where the host itself lacks the format, so a host with native support uses it even
    // if emulation is switched on. The flags decide what is cleared from the host's features here
    // and are kept in the device's record.
    const bool emulateEtc2 = etc2Emulated(p) && !hostFeatures.textureCompressionETC2;
    const bool emulateAstc = astcEmulated(p) && !hostFeatures.textureCompressionASTC_LDR;

    // What the host offers of subgroup size control and image robustness.
    VkPhysicalDeviceSubgroupSizeControlFeatures hostSubgroup{};
    hostSubgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES;
    VkPhysicalDeviceImageRobustnessFeatures hostImageRobustness{};
    hostImageRobustness.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES;
    hostSubgroup.pNext = &hostImageRobustness;
    // Without this entry both structs keep zeros in their feature fields, so subgroup size control
    // and image robustness count as not offered.
    if (p.vk->vkGetPhysicalDeviceFeatures2) {
        VkPhysicalDeviceFeatures2 f2{};
        f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        f2.pNext = &hostSubgroup;
        p.vk->vkGetPhysicalDeviceFeatures2(p.host, &f2);
    }
    // The extension name alone is not enough: both features must be there as well, since both are
    // switched on below. If one is missing, the name that filteredDeviceExtensionNames may have
    // added is taken out again.
    const bool subgroupOffered = contains(offered, "VK_EXT_subgroup_size_control") &&
                                 hostSubgroup.subgroupSizeControl &&
                                 hostSubgroup.computeFullSubgroups;
    if (!subgroupOffered) std::erase(names, "VK_EXT_subgroup_size_control");
    const bool imageRobustnessOffered =
        contains(offered, "VK_EXT_image_robustness") && hostImageRobustness.robustImageAccess;
    if (imageRobustnessOffered) addOnce(&names, "VK_EXT_image_robustness");

    VkDeviceCreateInfo copy = *pCreateInfo;
    // The chain is rebuilt for the host in pool memory, and the code below edits and extends that
    // one. Searching the guest's chain instead would make changes the host does not see.
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, pCreateInfo->pNext);
    auto* features2 = findInChain<VkPhysicalDeviceFeatures2>(
        copy.pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    // Vulkan takes the basic features either through pEnabledFeatures or through
    // VkPhysicalDeviceFeatures2 in the chain. The guest's struct is copied so it can be edited.
    // When the guest gave neither, an empty one is made, so that there is a place to set
    // robustBufferAccess in the loop below.
    VkPhysicalDeviceFeatures* enabled = nullptr;
    if (pCreateInfo->pEnabledFeatures) {
        enabled = static_cast<VkPhysicalDeviceFeatures*>(zandle_vk::deepcopy_support::copyBytes(
            pool, pCreateInfo->pEnabledFeatures, sizeof(VkPhysicalDeviceFeatures)));
    } else if (!features2) {
        enabled = static_cast<VkPhysicalDeviceFeatures*>(
            zandle_vk::deepcopy_support::allocate(pool, sizeof(VkPhysicalDeviceFeatures)));
        *enabled = {};
    }
    copy.pEnabledFeatures = enabled;
    for (VkPhysicalDeviceFeatures* f : {enabled, features2 ? &features2->features : nullptr}) {
        if (!f) continue;
        // The guest may well enable these, as the feature queries reported them. The host would
        // fail the create with a feature it does not have, so they are cleared for it.
        if (emulateEtc2) f->textureCompressionETC2 = VK_FALSE;
        if (emulateAstc) f->textureCompressionASTC_LDR = VK_FALSE;
        // Set to whatever the host offers, in place of the guest's choice: a guest that leaves it
        // off still gets it on a host that has it, and one that asks for it on a host without it
        // does not make the create fail.
        f->robustBufferAccess = hostFeatures.robustBufferAccess;
    }
    if (auto* ycbcr = findInChain<VkPhysicalDeviceSamplerYcbcrConversionFeatures>(
            copy.pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES)) {
        // Cleared when conversion is emulated and the host has none of its own; a host with real
        // support keeps what the guest asked for.
        if (emulation->enableYcbcrEmulation &&
            !emulation->deviceInfo.supportsSamplerYcbcrConversion) {
            ycbcr->samplerYcbcrConversion = VK_FALSE;
        }
    }
    auto* vk13 = findInChain<VkPhysicalDeviceVulkan13Features>(
        copy.pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    if (subgroupOffered) {
        auto* subgroup = findInChain<VkPhysicalDeviceSubgroupSizeControlFeatures>(
            copy.pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES);
        // Vulkan does not allow the 1.3 features struct and the separate struct for one of its
        // features in the same chain. If the guest chained the 1.3 struct, the bits are set in it;
        // otherwise the separate struct is used, or made and appended when it is missing.
        if (vk13) {
            vk13->subgroupSizeControl = vk13->computeFullSubgroups = VK_TRUE;
        } else {
            if (!subgroup) {
                subgroup = poolNew<VkPhysicalDeviceSubgroupSizeControlFeatures>(
                    pool, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES);
                appendToChain(&copy.pNext, subgroup);
            }
            subgroup->subgroupSizeControl = subgroup->computeFullSubgroups = VK_TRUE;
        }
    }
    if (imageRobustnessOffered) {
        auto* robust = findInChain<VkPhysicalDeviceImageRobustnessFeatures>(
            copy.pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES);
        // The same rule as for subgroup size control: the bit goes into the 1.3 struct if there is
        // one, and into a separate struct otherwise.
        if (vk13) {
            vk13->robustImageAccess = VK_TRUE;
        } else {
            if (!robust) {
                robust = poolNew<VkPhysicalDeviceImageRobustnessFeatures>(
                    pool, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES);
                appendToChain(&copy.pNext, robust);
            }
            robust->robustImageAccess = VK_TRUE;
        }
    }
    // Buffer device address can be asked for in three different structs: the KHR or core one, the
    // older EXT one and the 1.2 features. Each one found is cleared, so the feature cannot come in
    // by another way.
    if (cpuDevice) {
        if (auto* bda = findInChain<VkPhysicalDeviceBufferDeviceAddressFeatures>(
                copy.pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES)) {
            bda->bufferDeviceAddress = bda->bufferDeviceAddressCaptureReplay =
                bda->bufferDeviceAddressMultiDevice = VK_FALSE;
        }
        if (auto* bda = findInChain<VkPhysicalDeviceBufferDeviceAddressFeaturesEXT>(
                copy.pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES_EXT)) {
            bda->bufferDeviceAddress = bda->bufferDeviceAddressCaptureReplay =
                bda->bufferDeviceAddressMultiDevice = VK_FALSE;
        }
        if (auto* vk12 = findInChain<VkPhysicalDeviceVulkan12Features>(
                copy.pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES)) {
            vk12->bufferDeviceAddress = vk12->bufferDeviceAddressCaptureReplay =
                vk12->bufferDeviceAddressMultiDevice = VK_FALSE;
        }
    }
    // Taken once `names` has its final content. A name added or erased later could move the
    // strings and leave these pointers dangling.
    std::vector<const char*> namePointers;
    for (const std::string& name : names) namePointers.push_back(name.c_str());
    copy.enabledExtensionCount = static_cast<uint32_t>(namePointers.size());
    copy.ppEnabledExtensionNames = namePointers.data();

    VkDevice device = VK_NULL_HANDLE;
    const VkResult result = p.vk->vkCreateDevice(p.host, &copy, nullptr, &device);
    // No record exists yet, so a host failure needs no undoing.
    if (result != VK_SUCCESS) return result;

    Impl& im = records();
    // Entered before the box is made; the failure path below has to erase both entries again.
    im.deviceToPhysicalDevice[device] = p.host;
    Impl::DeviceInfo& record = im.deviceInfo[device];
    record.physicalDevice = p.host;
    record.emulateTextureEtc2 = emulateEtc2;
    record.emulateTextureAstc = emulateAstc;
    record.useAstcCpuDecompression = astcDecodedOnCpu(p);
    // Decoded texels are RGBA8: a device that decodes on the CPU never transcodes.
    record.transcodeAstcToBc3 = !record.useAstcCpuDecompression && transcodeAstcToBc3(*p.record);
    INFO("Created new VkDevice. ASTC emulation? %d. CPU decoding? %d", emulateAstc,
         record.useAstcCpuDecompression);
    record.enabledExtensionNames = names;

    auto* table = new VulkanDispatch{};
    zandle_vk::loadDeviceDispatch(p.vk, device, table);
    const VkDevice boxed = VkDecoderGlobalState::get()->new_boxed_VkDevice(device, table, true);
    // The guest gets no handle, so the host device is destroyed through the table just loaded, and
    // then the table and the two map entries go.
    if (!boxed) {
        table->vkDestroyDevice(device, nullptr);
        delete table;
        im.deviceInfo.erase(device);
        im.deviceToPhysicalDevice.erase(device);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    record.boxedHandle = reinterpret_cast<uint64_t>(boxed);
    setBoxStateRecord(record.boxedHandle, &record);
    record.life = zandle_vk::Share<Impl::DeviceLife>::make(table);
    // The device takes a share of its instance's life, which is what makes destroyInstance wait
    // for it: the host instance is destroyed only after this share is dropped.
    record.life->instance = p.instanceRecord->life.take();

    bool budget = false;
    // The budget query needs the extended properties interface. It is used when both the instance
    // and the device are at 1.1 or later, or when the instance enabled the KHR extension. A 1.0
    // device under a 1.1 instance without that extension gets no budget, even with
    // VK_EXT_memory_budget enabled.
    if (contains(names, "VK_EXT_memory_budget")) {
        budget =
            (p.instanceRecord->apiVersion >= kVersion11 &&
             p.record->properties.apiVersion >= kVersion11) ||
            instanceExtensionEnabled(*p.instanceRecord, "VK_KHR_get_physical_device_properties2");
    }
    // Gets the record's memory properties, in which types were masked or removed, so that its
    // choices stay within what the guest was shown.
    record.memoryAllocator = std::make_unique<zandle_vk::MemoryAllocatorVk>(
        device, p.host, p.vk, table, p.instanceRecord->apiVersion,
        emulation->memoryAllocationEventConsumer.get(), p.record->memoryProperties, budget);
    record.decompPipelineManager = std::make_unique<zandle_vk::GpuDecompressionPipelineManager>(
        table, device, record.transcodeAstcToBc3, p.record->subgroupSizeControlProperties);
    record.externalFencePool = std::make_unique<zandle_vk::ExternalFencePool>(table, device);

    std::map<uint32_t, uint32_t> queueCounts;
    for (uint32_t i = 0; i < pCreateInfo->queueCreateInfoCount; ++i) {
        const VkDeviceQueueCreateInfo& q = pCreateInfo->pQueueCreateInfos[i];
        // vkGetDeviceQueue may only be used for queues created without flags, so requests with
        // flags are left out and their queues are not recorded.
        if (q.flags == 0) queueCounts[q.queueFamilyIndex] = q.queueCount;
    }
    for (const auto& [family, count] : queueCounts) {
        // For two queues in family 0 and one in family 1 this fetches (0,0), (0,1) and (1,0). The
        // queue boxes share the device's table and do not own it.
        for (uint32_t index = 0; index < count; ++index) {
            VkQueue queue = VK_NULL_HANDLE;
            table->vkGetDeviceQueue(device, family, index, &queue);
            const VkQueue boxedQueue =
                VkDecoderGlobalState::get()->new_boxed_VkQueue(queue, table, false);
            if (!queue || !boxedQueue) continue;
            record.queues[family].push_back(queue);
            Impl::QueueInfo& info = im.queueInfo[queue];
            info.device = device;
            info.queueFamilyIndex = family;
            info.boxedHandle = reinterpret_cast<uint64_t>(boxedQueue);
            // Held by pointer since a mutex cannot be moved, and because
            // getDefaultQueueForDeviceLocked hands out its address. That address is good until the
            // queue's record is erased in destroyDeviceLocked.
            info.queueLock = std::make_unique<std::mutex>();
        }
    }
    // Comes after the queue loop, so the device's records are complete when the monitor is set up.
    im.setupGuestRenderingMonitorLocked(device);
    *pDevice = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkGetDeviceQueue(Pool*, VkDevice device, uint32_t queueFamilyIndex,
                                               uint32_t queueIndex, VkQueue* pQueue) {
    static const char* const kFunction = "on_vkGetDeviceQueue";
    if (!pQueue) return refuse(kFunction, "no output");
    *pQueue = VK_NULL_HANDLE;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    auto family = d.record->queues.find(queueFamilyIndex);
    // The host is not asked. Queues were all fetched when the device was made, so an index past
    // that list, or a family without an entry, is refused and the output stays null.
    if (family == d.record->queues.end() || queueIndex >= family->second.size()) {
        return refuse(kFunction, "a queue that was not retrieved at creation");
    }
    auto info = records().queueInfo.find(family->second[queueIndex]);
    if (info != records().queueInfo.end()) {
        *pQueue = reinterpret_cast<VkQueue>(info->second.boxedHandle);
    }
}

void VkDecoderGlobalState::on_vkDestroyDevice(Pool*, VkDevice device,
                                              const VkAllocationCallbacks*) {
    if (device == VK_NULL_HANDLE) return;
    // Declared before the lock, so it is destroyed after it: the steps held back for direct driver
    // calls take the lock themselves.
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, "on_vkDestroyDevice", &d)) return;
    retireDeviceLocked(d.host);
}

zandle_vk::Share<Impl::DeviceLife> Impl::deviceShareLocked(VkDevice device) const {
    auto it = deviceInfo.find(device);
    // A retiring device gives an empty share. Handing out new ones would let late users keep
    // putting off the final step that waits for the last of them.
    if (it == deviceInfo.end() || it->second.retiring) return {};
    return it->second.life.take();
}

// ---- Lookups for the handlers of later objects.

bool Impl::isInstanceExtensionEnabledLocked(VkInstance instance, const char* name) const {
    // The key is the host handle, not the boxed one. An instance without a record, or a null name,
    // gives false. The answer reflects the filtered list passed to the host, not the guest's
    // request.
    auto it = instanceInfo.find(instance);
    return name && it != instanceInfo.end() && contains(it->second.enabledExtensionNames, name);
}

bool Impl::isDeviceExtensionEnabledLocked(VkDevice device, const char* name) const {
    // The list kept for a device is the one passed to the host, so an extension emulated here
    // gives false unless it was also enabled on the host.
    auto it = deviceInfo.find(device);
    return name && it != deviceInfo.end() && contains(it->second.enabledExtensionNames, name);
}

// Takes the lock itself, unlike its neighbours with Locked in their names. The physical device is
// a host handle, and one without a link to an instance counts as false.
bool Impl::isMorvelInstance(VkPhysicalDevice physicalDevice) const {
    StateLock hold;
    auto link = physicalDeviceToInstance.find(physicalDevice);
    if (link == physicalDeviceToInstance.end()) return false;
    auto instance = instanceInfo.find(link->second);
    return instance != instanceInfo.end() && instance->second.isMorvel;
}

bool Impl::getDefaultQueueForDeviceLocked(VkDevice device, VkQueue* queue,
                                          uint32_t* queueFamilyIndex,
                                          std::mutex** queueLock) const {
    auto it = deviceInfo.find(device);
    if (it == deviceInfo.end()) return false;
    // Takes the first queue of the first family that has one with a record, in the order of the
    // map. The lock returned is still owned by the queue's record, so the caller must not delete
    // it or keep it past the device. When false is returned, the three outputs were not written.
    for (const auto& [family, queues] : it->second.queues) {
        if (queues.empty()) continue;
        auto info = queueInfo.find(queues.front());
        if (info == queueInfo.end()) continue;
        *queue = queues.front();
        *queueFamilyIndex = family;
        *queueLock = info->second.queueLock.get();
        return true;
    }
    return false;
}
