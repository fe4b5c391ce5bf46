// The Vulkan emulation's creation, features, display hooks and teardown.

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Log.h"
#include "stream-servers/vulkan/DisplaySurfaceVk.h"
#include "stream-servers/vulkan/MemoryAllocationEventConsumerVk.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VkHostSettings.h"
#include "stream-servers/vulkan/VkRequiredExtensions.h"
#include "stream-servers/vulkan/VulkanDispatchLoad.h"
#include "stream-servers/vulkan/VulkanLoader.h"

namespace {

// Builds the process's one Vulkan emulation record step by step, from instance over device to
// staging buffer and converter, and takes it apart again. createGlobalVkEmulation publishes the
// record under the global lock, lets createLocked fill it, and marks it live once that has
// succeeded. A failed step leaves its own handle null, so destroyVulkanObjects can clean up a
// half-built record as well as a complete one at teardown. The feature and display functions work
// on the finished record and lend out its device, queue and queue lock.
constexpr char kCreate[] = "createGlobalVkEmulation";

// An ordered list of extension names, each at most once.
class NameSet {
public:
    // The first mention fixes the position: adding a, b, a leaves a, b. Required names can thus
    // overlap between the lists without being passed to Vulkan twice.
    void add(const std::string& name) {
        for (const std::string& held : mNames) {
            if (held == name) return;
        }
        mNames.push_back(name);
    }
    void add(const std::vector<std::string>& names) {
        for (const std::string& name : names) add(name);
    }
    void clear() { mNames.clear(); }
    // The pointers lead into the strings held here, so take them after the last add and keep the
    // set unchanged for as long as Vulkan may read them.
    std::vector<const char*> pointers() const {
        std::vector<const char*> out;
        for (const std::string& name : mNames) out.push_back(name.c_str());
        return out;
    }

private:
    std::vector<std::string> mNames;
};

const char* resultText(VkResult result) { return zandle_vk::vkEnumText(result); }

// Destroys what creation made of the Vulkan objects, newest first; every handle may be null.
// The record stays published meanwhile, so that freeing the staging memory finds its allocator.
void destroyVulkanObjects(VkEmulation& emulation) {
    // Null when creation stopped before the device was made; the device part below is then skipped
    // and just the instance remains to destroy.
    const zandle_vk::VulkanDispatch* vk = emulation.deviceDispatch;
    if (emulation.device != VK_NULL_HANDLE && vk) {
        for (VkEmulation::QueueTransferCommandBuffer& entry : emulation.queueTransferCommandBuffers) {
            if (entry.fence != VK_NULL_HANDLE) {
                // Waits without a time limit, because neither the fence nor the command buffer
                // beside it may be destroyed while the GPU still works on them.
                vk->vkWaitForFences(emulation.device, 1, &entry.fence, VK_TRUE, UINT64_MAX);
                vk->vkDestroyFence(emulation.device, entry.fence, nullptr);
                entry.fence = VK_NULL_HANDLE;
            }
            if (entry.commandBuffer != VK_NULL_HANDLE) {
                // The buffer goes back to the pool it came from, so this has to come before the
                // pool is destroyed further down.
                vk->vkFreeCommandBuffers(emulation.device, emulation.commandPool, 1,
                                         &entry.commandBuffer);
                entry.commandBuffer = VK_NULL_HANDLE;
            }
            entry.debugMarker.reset();
        }
        // Both were given the device, the queue and the allocator and own none of them, so they go
        // while those still exist.
        emulation.compositorVk.reset();
        emulation.yuvConverter.reset();

        // Colour buffers still open (the frame buffer's tables are cleared without closing
        // them) go with the device too, once the queue has finished with them.
        if (!emulation.colorBuffers.empty() && emulation.queue != VK_NULL_HANDLE) {
            // Vulkan wants access to a queue serialised, and the converter, the compositor and
            // displays share this lock. It exists whenever the queue does, since creation makes
            // the lock first.
            std::lock_guard<tavoro::base::Lock> queueGuard(*emulation.queueLock);
            vk->vkQueueWaitIdle(emulation.queue);
        }
        for (auto& [handle, info] : emulation.colorBuffers) {
            // The view goes before the image it looks into, and the image before the memory it is
            // bound to.
            vk->vkDestroyImageView(emulation.device, info.imageView, nullptr);
            vk->vkDestroyImage(emulation.device, info.image, nullptr);
            freeExternalMemoryLocked(externalMemoryDevice(emulation), vk, &info.memory);
        }
        emulation.colorBuffers.clear();
        // Data buffers still open go with the device (their guest mappings first); every
        // transfer on them was waited for.
        for (auto& [handle, buffer] : emulation.buffers) {
            vk->vkDestroyBuffer(emulation.device, buffer.buffer, nullptr);
            freeExternalMemoryLocked(externalMemoryDevice(emulation), vk, &buffer.memory);
        }
        emulation.buffers.clear();
        freeExternalMemoryLocked(externalMemoryDevice(emulation), vk, &emulation.stagingMemory);
        if (emulation.stagingBuffer != VK_NULL_HANDLE) {
            vk->vkDestroyBuffer(emulation.device, emulation.stagingBuffer, nullptr);
            emulation.stagingBuffer = VK_NULL_HANDLE;
        }
        if (emulation.commandBufferFence != VK_NULL_HANDLE) {
            vk->vkDestroyFence(emulation.device, emulation.commandBufferFence, nullptr);
            emulation.commandBufferFence = VK_NULL_HANDLE;
        }
        if (emulation.commandBuffer != VK_NULL_HANDLE) {
            vk->vkFreeCommandBuffers(emulation.device, emulation.commandPool, 1,
                                     &emulation.commandBuffer);
            emulation.commandBuffer = VK_NULL_HANDLE;
        }
        if (emulation.commandPool != VK_NULL_HANDLE) {
            // Comes after the transfer buffers and the host's own command buffer have been freed
            // from it.
            vk->vkDestroyCommandPool(emulation.device, emulation.commandPool, nullptr);
            emulation.commandPool = VK_NULL_HANDLE;
        }
        cindra::DebugMarkerManager& markers = emulation.debugMarkerManager;
        // This mode is set only once the marker buffer has been allocated, so it also tells that
        // there is a buffer to destroy. With checkpoints, or with no markers, nothing was
        // allocated.
        if (markers.mode() == cindra::DebugMarkerMode::AmdBufferMarkers) {
            vk->vkDestroyBuffer(emulation.device, markers.markerBuffer(), nullptr);
            if (emulation.memoryAllocator) {
                emulation.memoryAllocator->free(markers.markerMemory(), nullptr);
            }
            // Clears the sign that a marker buffer exists, now that buffer and memory are gone.
            markers.setMode(cindra::DebugMarkerMode::None);
        }
    }
    // Does nothing when the device part above has run, as both pointers are empty by then.
    emulation.compositorVk.reset();
    emulation.yuvConverter.reset();
    if (emulation.device != VK_NULL_HANDLE && emulation.instanceDispatch) {
        // Everything made from the device has to be gone by now; Vulkan requires child objects to
        // be destroyed before their device.
        emulation.instanceDispatch->vkDestroyDevice(emulation.device, nullptr);
        emulation.device = VK_NULL_HANDLE;
    }
    if (emulation.instance != VK_NULL_HANDLE && emulation.loaderDispatch &&
        emulation.loaderDispatch->vkDestroyInstance) {
        // Last of the Vulkan objects, since the device has to go before its instance. It goes
        // through the loader's table, the one that created it.
        emulation.loaderDispatch->vkDestroyInstance(emulation.instance, nullptr);
        emulation.instance = VK_NULL_HANDLE;
    }
}

// Ends a failed creation: the record's Vulkan objects and the record go, and nothing is
// published. Returns null for the caller to return.
VkEmulation* abandonCreation(std::unique_ptr<VkEmulation> emulation) {
    destroyVulkanObjects(*emulation);
    // Withdrawn before the record is freed, so the global pointer never leads to freed memory. The
    // caller still holds the global lock here.
    setGlobalVkEmulationRecord(nullptr);
    emulation.reset();
    ERR("VkEmulation initialization fails.");
    return nullptr;
}

// The first non-null answer for the names, asking the instance table's resolver, then the
// loader's.
PFN_vkVoidFunction resolveInstanceEntry(const VkEmulation& emulation,
                                        std::initializer_list<const char*> names) {
    // The tables form the outer loop: any of the names found through the instance's table wins
    // over a better placed name found through the loader's.
    for (const zandle_vk::VulkanDispatch* table :
         {emulation.instanceDispatch, emulation.loaderDispatch}) {
        if (!table || !table->vkGetInstanceProcAddr) continue;
        for (const char* name : names) {
            if (PFN_vkVoidFunction f = table->vkGetInstanceProcAddr(emulation.instance, name)) {
                return f;
            }
        }
    }
    return nullptr;
}

bool sameUuid(const uint8_t* a, const cindra::VkUuid& b) {
    return std::memcmp(a, b.data(), VK_UUID_SIZE) == 0;
}

// The preferred GPU, when one is set and present; with one set and absent, the error line.
const cindra::DeviceSupportInfo* preferredDevice(
    const std::vector<cindra::DeviceSupportInfo>& devices) {
    // Both UUIDs have to be set; with one alone there is no preference and no error line. Both
    // have to match too, so the wanted GPU under another driver is passed over.
    const auto deviceUuid = cindra::preferredDeviceUuid();
    const auto driverUuid = cindra::preferredDriverUuid();
    if (!deviceUuid || !driverUuid) return nullptr;
    for (const cindra::DeviceSupportInfo& device : devices) {
        if (sameUuid(device.idProperties.deviceUUID, *deviceUuid) &&
            sameUuid(device.idProperties.driverUUID, *driverUuid)) {
            INFO("Caller provided rendering GPU: %s", device.physicalDeviceProperties.deviceName);
            // Points into the caller's vector, so it is good only while that vector lives
            // unchanged.
            return &device;
        }
    }
    // Not fatal: the caller treats this null like "no preference" and goes on to pick the best
    // device.
    ERR("Caller-provided GPU not present on system.");
    return nullptr;
}

// Creation proper, under the VkEmulation lock with the record published. False: a step failed
// and logged its line.
bool createLocked(VkEmulation& e, cindra::GfxApiLogger* gfxApiLogger,
                  tavoro::base::MetricsLogger* metricsLogger) {
    const zandle_vk::VulkanDispatch* loader = e.loaderDispatch;

    // Instance extensions.
    uint32_t count = 0;
    // Without this entry point the list stays empty, and the two capability checks below judge an
    // empty list.
    if (loader->vkEnumerateInstanceExtensionProperties) {
        // The first call gives the count, the second fills the array.
        loader->vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
        e.instanceExtensions.resize(count);
        loader->vkEnumerateInstanceExtensionProperties(nullptr, &count,
                                                       e.instanceExtensions.data());
        // The second call may write fewer entries than the first announced; this cuts off the
        // blank ones at the end.
        e.instanceExtensions.resize(count);
    }
    // Not const, because MoltenVK turns it off below.
    bool externalMemory = cindra::hasExternalMemoryCapabilitiesExtensions(e.instanceExtensions);
    const bool externalSemaphore =
        cindra::hasExternalSemaphoreCapabilitiesExtensions(e.instanceExtensions);
    // Judged by the loader's table, since no instance exists yet. The same two functions are
    // looked up again once there is one.
    const bool moltenVk = loader->vkGetMTLTextureMVK && loader->vkSetMTLTextureMVK;

    NameSet instanceNames;
    if (externalMemory) instanceNames.add(cindra::kExternalMemoryInstanceExtensions());
    // MoltenVK drops the external memory names and the flag together. The flag goes into the
    // record, so the later lookups that depend on it are skipped as well.
    if (moltenVk) {
        instanceNames.clear();
        externalMemory = false;
    }
    // Added after the possible clear, so the surface extensions are asked for on MoltenVK too.
    instanceNames.add(SwapChainStateVk::getRequiredInstanceExtensions());
    // Read by both vkCreateInstance calls below, so instanceNames must not change between here and
    // the second.
    const std::vector<const char*> instanceNamePointers = instanceNames.pointers();

    VkApplicationInfo appInfo{};
    appInfo.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    appInfo.pApplicationName = "QUARN";
    appInfo.applicationVersion = 1;
    appInfo.pEngineName = "QUARN";
    appInfo.engineVersion = 1;
    // Asks for 1.0 unless the loader answers with at least 1.1. A 1.0 loader has no
    // vkEnumerateInstanceVersion, hence the null check. The request is capped: a loader that
    // reports 1.3 still leads to 1.1.
    appInfo.apiVersion = VK_API_VERSION_1_0;
    uint32_t loaderVersion = 0;
    if (loader->vkEnumerateInstanceVersion &&
        loader->vkEnumerateInstanceVersion(&loaderVersion) == VK_SUCCESS &&
        loaderVersion >= VK_API_VERSION_1_1) {
        appInfo.apiVersion = VK_API_VERSION_1_1;
    }
    VkInstanceCreateInfo instanceInfo{};
    instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instanceInfo.pApplicationInfo = &appInfo;
    instanceInfo.enabledExtensionCount = static_cast<uint32_t>(instanceNamePointers.size());
    instanceInfo.ppEnabledExtensionNames = instanceNamePointers.data();

    VkResult result = loader->vkCreateInstance(&instanceInfo, nullptr, &e.instance);
    if (result != VK_SUCCESS) {
        // Whatever the failed call left in the handle must not reach vkDestroyInstance during
        // cleanup.
        e.instance = VK_NULL_HANDLE;
        ERR("Failed to create Vulkan instance. Error %s.", resultText(result));
        return false;
    }

    e.instanceDispatch = new zandle_vk::VulkanDispatch{};
    zandle_vk::loadInstanceDispatch(loader, e.instance, e.instanceDispatch);
    if (!zandle_vk::checkInstanceDispatchVk10(e.instanceDispatch)) {
        // A gap in the table is reported and creation goes on; the same holds for the later table
        // checks.
        fprintf(stderr, "%s: Warning: Vulkan 1.0 APIs missing from instance\n", kCreate);
    }
    // Asks again through the instance's table, which may know of 1.1 where the loader's table gave
    // no answer.
    uint32_t instanceVersion = 0;
    if (e.instanceDispatch->vkEnumerateInstanceVersion &&
        e.instanceDispatch->vkEnumerateInstanceVersion(&instanceVersion) == VK_SUCCESS) {
        if (instanceVersion >= VK_API_VERSION_1_1 &&
            !zandle_vk::checkInstanceDispatchVk11(e.instanceDispatch)) {
            fprintf(stderr, "%s: Warning: Vulkan 1.1 APIs missing from instance (1st try)\n",
                    kCreate);
        }
        // At most one second try, for an instance that was created as 1.0 but reports 1.1 or
        // later.
        if (appInfo.apiVersion == VK_API_VERSION_1_0 && instanceVersion >= VK_API_VERSION_1_1) {
            // instanceInfo points to appInfo, so this change alone makes the next vkCreateInstance
            // ask for 1.1.
            appInfo.apiVersion = VK_API_VERSION_1_1;
            // Nothing has been created from the first instance yet, so it can go without other
            // cleanup.
            loader->vkDestroyInstance(e.instance, nullptr);
            e.instance = VK_NULL_HANDLE;
            result = loader->vkCreateInstance(&instanceInfo, nullptr, &e.instance);
            if (result != VK_SUCCESS) {
                e.instance = VK_NULL_HANDLE;
                ERR("Failed to create Vulkan 1.1 instance. Error %s.", resultText(result));
                return false;
            }
            // The entries loaded before belong to the destroyed instance, so the table is filled
            // again for the new one.
            zandle_vk::loadInstanceDispatch(loader, e.instance, e.instanceDispatch);
            if (!zandle_vk::checkInstanceDispatchVk11(e.instanceDispatch)) {
                fprintf(stderr, "%s: Warning: Vulkan 1.1 APIs missing from instance (2nd try)\n",
                        kCreate);
            }
        }
    }

    // The version asked for, not the one reported: 1.0 or 1.1. The allocator and the budget
    // decision below go by it.
    e.vulkanInstanceVersion = appInfo.apiVersion;
    e.instanceSupportsExternalMemoryCapabilities = externalMemory;
    e.instanceSupportsExternalSemaphoreCapabilities = externalSemaphore;
    e.instanceSupportsMoltenVK = moltenVk;

    if (e.instanceSupportsExternalMemoryCapabilities) {
        e.getImageFormatProperties2Func =
            reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties2>(resolveInstanceEntry(
                e, {"vkGetPhysicalDeviceImageFormatProperties2KHR",
                    "vkGetPhysicalDeviceImageFormatProperties2"}));
        e.getPhysicalDeviceProperties2Func =
            reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(resolveInstanceEntry(
                e, {"vkGetPhysicalDeviceProperties2KHR", "vkGetPhysicalDeviceProperties2"}));
    }
    // Looked up whether or not external memory is supported, and a null result does not stop
    // creation.
    e.getPhysicalDeviceFeatures2Func = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(
        resolveInstanceEntry(e, {"vkGetPhysicalDeviceFeatures2", "vkGetPhysicalDeviceFeatures2KHR"}));

    // On MoltenVK both texture functions are required; if either is missing, creation fails.
    if (e.instanceSupportsMoltenVK) {
        e.setMTLTextureFunc = loader->vkGetInstanceProcAddr(e.instance, "vkSetMTLTextureMVK");
        if (!e.setMTLTextureFunc) {
            ERR("Cannot find vkSetMTLTextureMVK.");
            return false;
        }
        e.getMTLTextureFunc = loader->vkGetInstanceProcAddr(e.instance, "vkGetMTLTextureMVK");
        if (!e.getMTLTextureFunc) {
            ERR("Cannot find vkGetMTLTextureMVK.");
            return false;
        }
    }

    // The GPU.
    const std::vector<cindra::DeviceSupportInfo> devices =
        cindra::getRenderingDevices(*loader, *e.instanceDispatch, e.instance);
    // A preferred GPU that is present is taken as it is, without the ranking in
    // pickBestRenderingDevice.
    const cindra::DeviceSupportInfo* chosen = preferredDevice(devices);
    if (!chosen) {
        chosen = cindra::pickBestRenderingDevice(devices,
                                                 e.instanceSupportsExternalMemoryCapabilities);
        if (!chosen) {
            ERR("Nimbrel failed to find a suitable Vulkan device.");
            return false;
        }
        INFO("Nimbrel chose best rendering GPU: %s", chosen->physicalDeviceProperties.deviceName);
    }
    e.physicalDevice = chosen->physicalDevice;
    // A copy, because chosen points into the local device list, which ends with this function.
    e.deviceInfo = *chosen;

    // The format query is handed over only when the instance has the external memory extensions;
    // otherwise the probe gets null and has to do without it.
    e.imageSupportInfo = probeImageSupportInfo(
        *e.instanceDispatch, e.physicalDevice,
        e.instanceSupportsExternalMemoryCapabilities ? e.getImageFormatProperties2Func : nullptr,
        e.deviceInfo.supportsExternalMemory);

    // Protects the read of the first family index below.
    if (!e.deviceInfo.hasGraphicsQueueFamily || e.deviceInfo.graphicsQueueFamilyIndices.empty()) {
        ERR("No Vulkan devices with graphics queues found.");
        return false;
    }

    // The device.
    NameSet deviceNames;
    // Checkpoints win when a device offers both kinds of marker. The choice of marker mode near
    // the end of this function tests the same flags in the same order; keep the two in step, or a
    // mode could be set whose extension was never enabled.
    if (e.deviceInfo.supportsNvidiaDiagnosticCheckpoints) {
        INFO("%s extension-based logging enabled.", "VK_NV_device_diagnostic_checkpoints");
        deviceNames.add(cindra::kNvDiagnosticCheckpointsExtensions());
    } else if (e.deviceInfo.supportsAmdBufferMarker) {
        INFO("%s extension-based logging enabled.", "VK_AMD_buffer_marker");
        deviceNames.add(cindra::kAmdBufferMarkerExtensions());
    } else {
        INFO("No extension-based logging enabled.");
    }
    if (e.deviceInfo.supportsExternalMemory) {
        deviceNames.add(cindra::kExternalMemoryDeviceExtensions());
    }
    if (e.deviceInfo.supportsMemoryBudget) deviceNames.add("VK_EXT_memory_budget");
    deviceNames.add(SwapChainStateVk::getRequiredDeviceExtensions());
    // Named only where the device offers it as an extension. The feature itself hangs on a
    // separate flag below, since Vulkan 1.1 has the conversion in core and a device may support it
    // without listing the extension.
    if (e.deviceInfo.hasSamplerYcbcrConversionExtension) {
        deviceNames.add("VK_KHR_sampler_ycbcr_conversion");
    }
    const std::vector<const char*> deviceNamePointers = deviceNames.pointers();

    // The first graphics family supplies the single queue; the queue, the command pool and the
    // converter all use this index.
    const uint32_t family = e.deviceInfo.graphicsQueueFamilyIndices[0];
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueFamilyIndex = family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    // Chained through pNext in place of pEnabledFeatures, which Vulkan requires to be null in that
    // case. The rest stays zero, so no core feature is enabled.
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    VkPhysicalDeviceSamplerYcbcrConversionFeatures ycbcrFeatures{};
    ycbcrFeatures.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES;
    ycbcrFeatures.samplerYcbcrConversion = VK_TRUE;
    // Linked in only when supported, because asking for a feature the device lacks makes
    // vkCreateDevice fail.
    if (e.deviceInfo.supportsSamplerYcbcrConversion) features.pNext = &ycbcrFeatures;
    VkDeviceCreateInfo deviceInfo{};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.pNext = &features;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.enabledExtensionCount = static_cast<uint32_t>(deviceNamePointers.size());
    deviceInfo.ppEnabledExtensionNames = deviceNamePointers.data();
    result = e.instanceDispatch->vkCreateDevice(e.physicalDevice, &deviceInfo, nullptr, &e.device);
    if (result != VK_SUCCESS) {
        // With a null device, cleanup skips its whole device part and destroys just the instance.
        e.device = VK_NULL_HANDLE;
        ERR("Failed to create Vulkan device. Error %s.", resultText(result));
        return false;
    }

    e.deviceDispatch = new zandle_vk::VulkanDispatch{};
    // Loaded for this one device. From here on, cleanup finds both device and table and runs its
    // device part.
    zandle_vk::loadDeviceDispatch(e.instanceDispatch, e.device, e.deviceDispatch);
    if (!zandle_vk::checkDeviceDispatchVk10(e.deviceDispatch)) {
        fprintf(stderr, "%s: Warning: Vulkan 1.0 APIs missing from device.\n", kCreate);
    }
    // Goes by the chosen GPU's own version, not by the one asked for at instance creation.
    if (e.deviceInfo.physicalDeviceProperties.apiVersion >= VK_API_VERSION_1_1 &&
        !zandle_vk::checkDeviceDispatchVk11(e.deviceDispatch)) {
        fprintf(stderr, "%s: Warning: Vulkan 1.1 APIs missing from device\n", kCreate);
    }
    const zandle_vk::VulkanDispatch* vk = e.deviceDispatch;

    // A device said to support external memory has to provide all three functions, or creation
    // fails here and not at the first allocation that needs them.
    if (e.deviceInfo.supportsExternalMemory) {
        e.deviceInfo.getImageMemoryRequirements2Func =
            reinterpret_cast<PFN_vkGetImageMemoryRequirements2KHR>(
                vk->vkGetDeviceProcAddr(e.device, "vkGetImageMemoryRequirements2KHR"));
        if (!e.deviceInfo.getImageMemoryRequirements2Func) {
            ERR("Cannot find vkGetImageMemoryRequirements2KHR.");
            return false;
        }
        e.deviceInfo.getBufferMemoryRequirements2Func =
            reinterpret_cast<PFN_vkGetBufferMemoryRequirements2KHR>(
                vk->vkGetDeviceProcAddr(e.device, "vkGetBufferMemoryRequirements2KHR"));
        if (!e.deviceInfo.getBufferMemoryRequirements2Func) {
            ERR("Cannot find vkGetBufferMemoryRequirements2KHR");
            return false;
        }
        e.deviceInfo.getMemoryWin32HandleFunc = reinterpret_cast<PFN_vkGetMemoryFdKHR>(
            vk->vkGetDeviceProcAddr(e.device, "vkGetMemoryFdKHR"));
        if (!e.deviceInfo.getMemoryWin32HandleFunc) {
            ERR("Cannot find vkGetMemory(Fd|Win32Handle)KHR");
            return false;
        }
    }

    // Memory accounting.
    e.memoryAllocationEventConsumer =
        zandle_vk::createMemoryAllocationEventConsumerVk(metricsLogger);
    const std::string reportPath = cindra::vkAbortMemoryLogPath();
    // With no path configured, the consumer keeps whatever report path it starts with.
    if (!reportPath.empty()) e.memoryAllocationEventConsumer->setReportPath(reportPath);
    // The extension alone is not enough: budgets are read through
    // vkGetPhysicalDeviceMemoryProperties2, which takes 1.1 or an instance extension. On MoltenVK,
    // where the external memory flag is off, this comes down to the 1.1 test.
    const bool trackBudget = e.deviceInfo.supportsMemoryBudget &&
                             (e.instanceSupportsExternalMemoryCapabilities ||
                              e.vulkanInstanceVersion >= VK_API_VERSION_1_1);
    // Given the event consumer as a plain pointer, so the consumer has to outlive it. It has to
    // exist before the staging memory is allocated and the converter is made.
    e.memoryAllocator = std::make_unique<zandle_vk::MemoryAllocatorVk>(
        e.device, e.physicalDevice, e.instanceDispatch, e.deviceDispatch, e.vulkanInstanceVersion,
        e.memoryAllocationEventConsumer.get(), std::nullopt, trackBudget);

    // The queue and the host's own command buffer.
    e.queueLock = std::make_shared<tavoro::base::Lock>();
    {
        std::lock_guard<tavoro::base::Lock> queueGuard(*e.queueLock);
        // Index 0 is the one valid index, as the device was created with one queue in this family.
        vk->vkGetDeviceQueue(e.device, family, 0, &e.queue);
    }
    e.queueFamilyIndex = family;

    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // The reset flag lets a single command buffer be recorded again without resetting the whole
    // pool; the transient flag tells the driver that recordings are short-lived.
    poolInfo.flags =
        VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = e.queueFamilyIndex;
    result = vk->vkCreateCommandPool(e.device, &poolInfo, nullptr, &e.commandPool);
    if (result != VK_SUCCESS) {
        e.commandPool = VK_NULL_HANDLE;
        ERR("Failed to create command pool. Error: %s.", resultText(result));
        return false;
    }
    VkCommandBufferAllocateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    bufferInfo.commandPool = e.commandPool;
    bufferInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    bufferInfo.commandBufferCount = 1;
    result = vk->vkAllocateCommandBuffers(e.device, &bufferInfo, &e.commandBuffer);
    if (result != VK_SUCCESS) {
        e.commandBuffer = VK_NULL_HANDLE;
        ERR("Failed to allocate command buffer. Error: %s.", resultText(result));
        return false;
    }
    // No flags, so the fence starts unsignalled: a wait before the first submission that signals
    // it would not end.
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    result = vk->vkCreateFence(e.device, &fenceInfo, nullptr, &e.commandBufferFence);
    if (result != VK_SUCCESS) {
        e.commandBufferFence = VK_NULL_HANDLE;
        ERR("Failed to create fence for command buffer. Error: %s.", resultText(result));
        return false;
    }

    // The staging buffer.
    VkBufferCreateInfo stagingInfo{};
    stagingInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    stagingInfo.size = e.stagingBufferSize;
    // Both directions, as the one buffer serves as source for uploads and as destination for
    // readbacks.
    stagingInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    stagingInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    result = vk->vkCreateBuffer(e.device, &stagingInfo, nullptr, &e.stagingBuffer);
    if (result != VK_SUCCESS) {
        e.stagingBuffer = VK_NULL_HANDLE;
        ERR("Failed to create staging buffer index. Error: %s.", resultText(result));
        return false;
    }
    VkMemoryRequirements requirements{};
    vk->vkGetBufferMemoryRequirements(e.device, e.stagingBuffer, &requirements);
    // The driver's size, not stagingBufferSize: alignment can make it larger, and a smaller
    // allocation could not be bound.
    e.stagingMemory.size = requirements.size;
    if (!getStagingMemoryTypeIndex(vk, e.device, &e.deviceInfo.memoryProperties, nullptr,
                                   &e.stagingMemory.typeIndex)) {
        ERR("Failed to determine staging memory type index.");
        return false;
    }
    // The range test comes first, because shifting a 32-bit value by 32 or more is undefined. An
    // index of 3 gives the mask 8, so memoryTypeBits of 7 (types 0 to 2) is refused.
    if (e.stagingMemory.typeIndex >= 32 ||
        !(requirements.memoryTypeBits & (1u << e.stagingMemory.typeIndex))) {
        ERR("Failed: Inconsistent determination of memory type index for staging buffer");
        return false;
    }
    // Ordinary memory in the same record type that external memory uses, so cleanup can free both
    // kinds through one function.
    if (!allocExternalMemory(externalMemoryDevice(e), vk, &e.stagingMemory,
                             /*actuallyExternal=*/false)) {
        ERR("Failed to allocate memory for staging buffer.");
        return false;
    }
    // The memory was allocated for this buffer alone, so offset 0 meets any alignment.
    result = vk->vkBindBufferMemory(e.device, e.stagingBuffer, e.stagingMemory.memory, 0);
    if (result != VK_SUCCESS) {
        ERR("Failed to bind memory for staging buffer. Error %s.", resultText(result));
        return false;
    }

    // Gets plain pointers to the marker manager and the allocator, both kept in the record, which
    // is why teardown resets it early. The marker mode is chosen after this, so it can't be
    // settled from here.
    e.yuvConverter = std::make_unique<YUVConverterVk>(
        e.deviceDispatch, e.instanceDispatch, e.device, e.physicalDevice, e.queue, e.queueLock,
        e.queueFamilyIndex, &e.debugMarkerManager, e.memoryAllocator.get());

    if (e.deviceInfo.supportsNvidiaDiagnosticCheckpoints) {
        e.debugMarkerManager.setMode(cindra::DebugMarkerMode::NvCheckpoints);
        // Guest markers are switched on with checkpoints only; the AMD branch leaves the guest
        // manager's mode alone.
        e.guestDebugMarkerManager.setMode(zandle_vk::GuestDebugMarkerManager::kModeCheckpoints);
    } else if (e.deviceInfo.supportsAmdBufferMarker) {
        // The mode is set after the allocation has succeeded, because cleanup takes it as proof
        // that the buffer exists. A failure costs the markers, not the emulation.
        if (e.debugMarkerManager.AllocateBuffer(e.deviceDispatch, &e.device,
                                                e.deviceInfo.memoryProperties,
                                                *e.memoryAllocator)) {
            e.debugMarkerManager.setMode(cindra::DebugMarkerMode::AmdBufferMarkers);
        } else {
            fputs("Failed to allocate buffer for AMD debug extension.", stdout);
            ERR("Failed to initialize DebugMarkerManager with AMD extensions. Falling back to no "
                "gpu hang debug.");
        }
    }

    // Reached only when every step has succeeded, so a failed creation never stores the logger.
    e.gfxApiLogger = gfxApiLogger;
    return true;
}

}  // namespace

zandle_vk::VulkanDispatch* vkDispatch(bool forTesting) { return cindra::vkDispatch(forTesting); }

VkEmulation* createGlobalVkEmulation(zandle_vk::VulkanDispatch* loaderDispatch,
                                     cindra::GfxApiLogger* gfxApiLogger,
                                     tavoro::base::MetricsLogger* metricsLogger) {
    // Held for the whole creation, so a second caller waits and then finds the finished record, or
    // none if creation failed.
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    // The arguments are ignored when a record already exists, even if they differ from those it
    // was made with.
    if (VkEmulation* existing = getGlobalVkEmulationRecord()) return existing;
    // Creating and resolving need these two of the loader's entry points.
    if (!loaderDispatch || !zandle_vk::VulkanDispatch::hasLoaderEntryPoints(*loaderDispatch) ||
        !loaderDispatch->vkCreateInstance || !loaderDispatch->vkGetInstanceProcAddr) {
        ERR("Dispatch is invalid.");
        ERR("VkEmulation initialization fails.");
        return nullptr;
    }
    auto emulation = std::make_unique<VkEmulation>();
    emulation->loaderDispatch = loaderDispatch;
    // Published before it is filled, so that code called during creation can find the record. It
    // is not live yet, which tells it apart from a finished one.
    setGlobalVkEmulationRecord(emulation.get());
    if (!createLocked(*emulation, gfxApiLogger, metricsLogger)) {
        return abandonCreation(std::move(emulation));
    }
    // Set last, when nothing can fail any more.
    emulation->live = true;
    // Ownership goes to the global record; the delete in teardownGlobalVkEmulation is the
    // counterpart.
    return emulation.release();
}

void initVkEmulationFeatures(std::unique_ptr<VkEmulationFeatures> features) {
    VkEmulation* e = getGlobalVkEmulation();
    // Has to follow a successful creation. Otherwise the features are dropped, along with the
    // guestRenderDoc they own.
    if (!e || !features) {
        ERR("VkEmulation is either not initialized or destroyed.");
        return;
    }
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto text = [](bool b) { return b ? "true" : "false"; };
    auto modeName = [](int32_t mode) {
        switch (mode) {
            case 0: return "Disabled";
            case 1: return "Cpu";
            case 2: return "Gpu";
            default: return "Unknown";
        }
    };
    INFO("Initializing VkEmulation features:");
    INFO("    glInteropSupported: %s", text(features->glInteropSupported));
    INFO("    useDeferredCommands: %s", text(features->useDeferredCommands));
    INFO("    createResourceWithRequirements: %s", text(features->createResourceWithRequirements));
    INFO("    useVulkanComposition: %s", text(features->useVulkanComposition));
    INFO("    useVulkanNativeSwapchain: %s", text(features->useVulkanNativeSwapchain));
    // Logged ahead of the assignments on purpose: the move below empties this pointer, and the
    // line would then always say false.
    INFO("    enable guestRenderDoc: %s", text(features->guestRenderDoc != nullptr));
    INFO("    ASTC LDR emulation mode: %s", modeName(features->astcLdrEmulationMode));
    INFO("    enable ETC2 emulation: %s", text(features->enableEtc2Emulation));
    INFO("    enable Ycbcr emulation: %s", text(features->enableYcbcrEmulation));
    INFO("    guestUsesMorvel: %s", text(features->guestUsesMorvel));

    // Kept with the device's properties, unlike the other settings, and so replaces what was
    // chosen along with the GPU.
    e->deviceInfo.glInteropSupported = features->glInteropSupported;
    e->useDeferredCommands = features->useDeferredCommands;
    e->createResourceWithRequirements = features->createResourceWithRequirements;
    e->guestRenderDoc = std::move(features->guestRenderDoc);
    e->astcLdrEmulationMode = features->astcLdrEmulationMode;
    e->enableEtc2Emulation = features->enableEtc2Emulation;
    e->enableYcbcrEmulation = features->enableYcbcrEmulation;
    e->guestUsesMorvel = features->guestUsesMorvel;
    e->useVulkanNativeSwapchain = features->useVulkanNativeSwapchain;
    // createDisplayVk passes this on when a display is made, so a display created earlier keeps
    // the monitor it was given.
    e->healthMonitor = features->healthMonitor;

    if (features->useVulkanComposition) {
        // A second call with composition on replaces the compositor. The old one goes first, so
        // the two never exist side by side.
        if (e->compositorVk) ERR("Reset VkEmulation::compositorVk.");
        e->compositorVk.reset();
        try {
            e->compositorVk = CompositorVk::create(
                e->instanceDispatch, e->device, e->physicalDevice, e->queue, e->queueLock,
                e->queueFamilyIndex, /*maxFramesInFlight=*/3, &e->debugMarkerManager,
                e->memoryAllocator.get());
        } catch (const std::exception& error) {
            // The error stops here and compositorVk stays null, although the features asked for
            // composition; users of the pointer have to check it.
            ERR("Failed to create the Vulkan compositor: %s", error.what());
        }
    }
}

void teardownGlobalVkEmulation() {
    VkEmulation* e = getGlobalVkEmulation();
    // Without an emulation there is nothing to do, so a repeated teardown is harmless.
    if (!e) return;
    {
        // Whoever still works under the lock finishes first; nobody finds the record live after.
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        e->live = false;
    }
    destroyVulkanObjects(*e);
    // Withdrawn after the Vulkan objects are gone and before the delete, the same order as in
    // abandonCreation.
    setGlobalVkEmulationRecord(nullptr);
    delete e;
}

// Makes one table that answers for device and instance functions alike, so a display needs no
// second one.
std::unique_ptr<zandle_vk::VulkanDispatch> makeDisplayDispatch(const VkEmulation& e) {
    // A copy, so the emulation's own device table keeps its gaps.
    auto table = std::make_unique<zandle_vk::VulkanDispatch>(*e.deviceDispatch);
    auto* members = reinterpret_cast<char*>(table.get());
    const auto* instanceMembers = reinterpret_cast<const char*>(e.instanceDispatch);
    for (const zandle_vk::VulkanEntryInfo& entry : zandle_vk::kVulkanEntryInfo) {
        PFN_vkVoidFunction member = nullptr;
        // entry.offset is the member's byte position in the struct, the same in both tables.
        // Copying the bytes avoids reading the member through a pointer of another type.
        std::memcpy(&member, members + entry.offset, sizeof(member));
        if (!member) {
            // Fills gaps only, so a function loaded for the device keeps its direct entry. If the
            // instance's table has none either, the member stays null.
            std::memcpy(members + entry.offset, instanceMembers + entry.offset, sizeof(member));
        }
    }
    return table;
}

// Both queue roles are the emulation's one queue, under its one lock.
std::unique_ptr<DisplayVk> createDisplayVk(VkEmulation& e) {
    std::unique_ptr<const zandle_vk::VulkanDispatch> table = makeDisplayDispatch(e);
    auto display = std::make_unique<DisplayVk>(*table, e.physicalDevice, e.queueFamilyIndex,
                                               e.queueFamilyIndex, e.device, e.queue, e.queueLock,
                                               e.queue, e.queueLock, &e.debugMarkerManager,
                                               e.healthMonitor);
    // The display was built on a reference to this table and now takes it over. Moving the pointer
    // leaves the table at its address, so that reference stays good for as long as the display
    // keeps it.
    display->keepDispatch(std::move(table));
    return display;
}

std::unique_ptr<nimbrel::DisplaySurface> createDisplaySurfaceVk(uint64_t nativeWindow,
                                                                uint32_t width, uint32_t height) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return nullptr;
    // Belongs to the emulation's instance, and Vulkan wants surfaces destroyed before their
    // instance, so release it before the emulation is torn down.
    std::unique_ptr<nimbrel::DisplaySurfaceImpl> surface =
        DisplaySurfaceVk::create(e->instanceDispatch, e->instance, nativeWindow);
    if (!surface) {
        ERR("Failed to create DisplaySurfaceVk.");
        return nullptr;
    }
    // The size goes to the wrapper alone; the Vulkan surface was created from the native window
    // without it.
    return std::make_unique<nimbrel::DisplaySurface>(width, height, std::move(surface));
}
