/*
 * Lists the physical devices of a Vulkan instance as capability records and picks the
 * highest-scoring one. The free functions work on dispatch tables handed in by the caller, while
 * VkGpuSelection makes an instance of its own and passes its two tables to them. Within one device
 * the order matters: properties and the extension list come first, flags are derived from them,
 * and the chained queries and the queue family query depend on those flags. A failed device list
 * gives an empty result, but a failed extension list only costs that device some capabilities.
 */
#include "stream-servers/vulkan/VkGpuSelection.h"

#include <cinttypes>
#include <cstring>

#include "base/Log.h"
#include "base/StringFormat.h"
#include "base/System.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VkRequiredExtensions.h"
#include "stream-servers/vulkan/VulkanDispatchLoad.h"
#include "stream-servers/vulkan/VulkanLoader.h"

namespace cindra {
namespace {

// Runs a two-call enumeration: the first call gives the count, the second fills the list and
// gives the count it wrote. A failed call leaves the list empty with an error line.
template <typename T, typename Call>
bool enumerate(const char* what, std::vector<T>* out, Call call) {
    out->clear();
    uint32_t count = 0;
    VkResult result = call(&count, nullptr);
    if (result != VK_SUCCESS) {
        ERR("%s failed: %d\n", what, result);
        return false;
    }
    std::vector<T> list(count);
    result = call(&count, list.data());
    // VK_INCOMPLETE means that more entries exist than the list has room for; the ones that fit
    // are kept and it counts as success.
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
        ERR("%s failed: %d\n", what, result);
        return false;
    }
    // The second call may write fewer entries than the first announced: 2 announced and 1 written
    // gives a list of 1, without a blank record at the end. The minimum keeps a larger count from
    // adding entries nobody wrote.
    list.resize(std::min<size_t>(count, list.size()));
    *out = std::move(list);
    return true;
}

// A zeroed structure with its type set.
template <typename T>
T typed(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

bool offers(const std::vector<VkExtensionProperties>& extensions, const char* name) {
    return extensionsSupported(extensions, {name});
}

// A zero-terminated text of a fixed-size driver array, never read past the array.
template <size_t N>
std::string fixedText(const char (&text)[N]) {
    // A text that fills all N characters has no terminator; strnlen then gives N and the string
    // takes the whole array.
    return std::string(text, strnlen(text, N));
}

PFN_vkVoidFunction resolve(const zandle_vk::VulkanDispatch& instanceTable,
                           const zandle_vk::VulkanDispatch& loader, VkInstance instance,
                           std::initializer_list<const char*> names) {
    // Every name is tried on the instance table's resolver before the loader's is asked, so a hit
    // there wins even under the second name. The result may be null, and callers must test for it.
    for (PFN_vkGetInstanceProcAddr resolver :
         {instanceTable.vkGetInstanceProcAddr, loader.vkGetInstanceProcAddr}) {
        if (!resolver) continue;
        for (const char* name : names) {
            if (PFN_vkVoidFunction f = resolver(instance, name)) return f;
        }
    }
    return nullptr;
}

std::string hexText(uint32_t value) { return tavoro::base::formatString("%#x", value); }

// Fills the families in driver order, so a position in the list is the Vulkan queue family index.
// The record must already hold the device handle, its properties and the checkpoint flag.
void queryQueueFamilies(const zandle_vk::VulkanDispatch& table, DeviceSupportInfo* info,
                        std::vector<VkQueueFamilyProperties>* families) {
    const VkPhysicalDevice device = info->physicalDevice;
    uint32_t count = 0;
    table.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    // The core entry point is preferred over the KHR one, which has the same signature. With
    // neither loaded, the plain query below is used.
    PFN_vkGetPhysicalDeviceQueueFamilyProperties2 properties2 =
        table.vkGetPhysicalDeviceQueueFamilyProperties2
            ? table.vkGetPhysicalDeviceQueueFamilyProperties2
            : table.vkGetPhysicalDeviceQueueFamilyProperties2KHR;
    if (info->supportsNvidiaDiagnosticCheckpoints && !properties2) {
        WARN(
            "device claims to support VK_NV_device_diagnostic_checkpoints, but fails to support "
            "reqd extension VK_KHR_get_physical_device_properties2: queue family checkpoint "
            "stages are not queried\n");
    }
    if (info->supportsNvidiaDiagnosticCheckpoints && properties2) {
        // Each record links to the checkpoint structure of the same index. The records hold
        // pointers into this vector, so it must not be resized or destroyed before the query has
        // run.
        std::vector<VkQueueFamilyCheckpointPropertiesNV> checkpoints(
            count, {VK_STRUCTURE_TYPE_QUEUE_FAMILY_CHECKPOINT_PROPERTIES_NV, nullptr, 0});
        std::vector<VkQueueFamilyProperties2> records(count);
        for (uint32_t i = 0; i < count; ++i) {
            records[i] = {VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2, &checkpoints[i], {}};
        }
        properties2(device, &count, records.data());
        records.resize(std::min<size_t>(count, records.size()));
        families->clear();
        for (uint32_t i = 0; i < records.size(); ++i) {
            const VkPipelineStageFlags stages = checkpoints[i].checkpointExecutionStageMask;
            INFO("For the device %s queueFamily %d, %s reports available stages as %d: %s",
                 info->physicalDeviceProperties.deviceName, static_cast<int>(i),
                 "VK_NV_device_diagnostic_checkpoints", static_cast<int>(stages),
                 pipelineStageNames(stages).c_str());
            families->push_back(records[i].queueFamilyProperties);
        }
        return;
    }
    families->assign(count, VkQueueFamilyProperties{});
    table.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families->data());
    families->resize(std::min<size_t>(count, families->size()));
}

void buildDriverTexts(DeviceSupportInfo* info, const VkPhysicalDeviceDriverProperties& driver) {
    const VkPhysicalDeviceProperties& p = info->physicalDeviceProperties;
    std::string vendor = "Vendor " + hexText(p.vendorID);
    std::string version = "Driver Version " + hexText(p.driverVersion) + " Decoded As " +
                          decodeDriverVersion(p.vendorID, p.driverVersion);
    // The caller passes in a zeroed structure, so a driver ID of 0 covers both a structure that
    // was not chained and one left without an ID. The plain texts are kept then.
    if (info->supportsDriverProperties && driver.driverID != 0) {
        vendor = fixedText(driver.driverName) + " (" + vendor + ")";
        version = fixedText(driver.driverInfo) + " (" + driverIdName(driver.driverID) + " " +
                  version + ")";
    }
    info->driverVendor = std::move(vendor);
    info->driverVersion = std::move(version);
}

// Covers the entry points that getRenderingDevices and its helpers call without a null test, so a
// new unconditional call there needs its pointer added here. The second-version queries are left
// out because the code copes without them.
bool hasQueries(const zandle_vk::VulkanDispatch& loader, const zandle_vk::VulkanDispatch& table) {
    return loader.vkEnumerateInstanceExtensionProperties && table.vkEnumeratePhysicalDevices &&
           table.vkGetPhysicalDeviceProperties && table.vkGetPhysicalDeviceMemoryProperties &&
           table.vkEnumerateDeviceExtensionProperties &&
           table.vkGetPhysicalDeviceQueueFamilyProperties;
}

}  // namespace

std::string decodeDriverVersion(uint32_t vendorId, uint32_t v) {
    // This layout splits the 32 bits into 10, 8, 8 and 6: 0x758e4083 gives 470.57.2.3.
    if (vendorId == 0x10DE) {
        return tavoro::base::formatString("%u.%u.%u.%u", v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF,
                                          v & 0x3F);
    }
    // Here the low 14 bits are the second number and the upper 18 the first: 0x195032 gives
    // 101.4146.
    if (vendorId == 0x8086) return tavoro::base::formatString("%u.%u", v >> 14, v & 0x3FFF);
    // For other vendors the split is 10, 10 and 12 bits: 0x803004 gives 2.3.4.
    return tavoro::base::formatString("%u.%u.%u", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
}

const char* driverIdName(VkDriverId id) {
    // Named up to the Mesa Panfrost driver; later ids are reported as unhandled.
    return id <= VK_DRIVER_ID_MESA_PANVK ? zandle_vk::vkEnumText(id) : "Unhandled VkDriverId";
}

std::string pipelineStageNames(VkPipelineStageFlags stages) {
    return zandle_vk::vkFlagsText<VkPipelineStageFlagBits>(stages);
}

std::vector<DeviceSupportInfo> getRenderingDevices(const zandle_vk::VulkanDispatch& loader,
                                                   const zandle_vk::VulkanDispatch& table,
                                                   VkInstance instance) {
    if (!hasQueries(loader, table)) {
        ERR("getRenderingDevices: the Vulkan tables lack the device queries\n");
        return {};
    }
    std::vector<VkPhysicalDevice> physicalDevices;
    if (!enumerate("vkEnumeratePhysicalDevices", &physicalDevices,
                   [&](uint32_t* count, VkPhysicalDevice* out) {
                       return table.vkEnumeratePhysicalDevices(instance, count, out);
                   })) {
        return {};
    }
    std::vector<VkExtensionProperties> instanceExtensions;
    enumerate("vkEnumerateInstanceExtensionProperties", &instanceExtensions,
              [&](uint32_t* count, VkExtensionProperties* out) {
                  return loader.vkEnumerateInstanceExtensionProperties(nullptr, count, out);
              });
    if (physicalDevices.empty()) {
        ERR("getRenderingDevices: No physical devices available.\n");
        return {};
    }
    const bool instanceExternalMemory = hasExternalMemoryCapabilitiesExtensions(instanceExtensions);
    const bool amdMarkersWanted =
        tavoro::base::getEnvironmentVariable("NIMBREL_ENABLE_AMD_MARKERS") == "1";

    std::vector<DeviceSupportInfo> devices(physicalDevices.size());
    for (size_t d = 0; d < physicalDevices.size(); ++d) {
        DeviceSupportInfo& info = devices[d];
        const VkPhysicalDevice device = physicalDevices[d];
        info.physicalDevice = device;
        table.vkGetPhysicalDeviceProperties(device, &info.physicalDeviceProperties);
        table.vkGetPhysicalDeviceMemoryProperties(device, &info.memoryProperties);
        // If this fails, the extension list is empty and the record is still kept.
        enumerate("vkEnumerateDeviceExtensionProperties", &info.extensions,
                  [&](uint32_t* count, VkExtensionProperties* out) {
                      return table.vkEnumerateDeviceExtensionProperties(device, nullptr, count,
                                                                        out);
                  });
        info.supportsExternalMemory = false;
        info.glInteropSupported = false;
        info.supportsNvidiaDiagnosticCheckpoints =
            extensionsSupported(info.extensions, kNvDiagnosticCheckpointsExtensions());
        info.supportsAmdBufferMarker =
            amdMarkersWanted && extensionsSupported(info.extensions, kAmdBufferMarkerExtensions());

        auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
            resolve(table, loader, instance,
                    {"vkGetPhysicalDeviceProperties2KHR", "vkGetPhysicalDeviceProperties2"}));
        auto features2 = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(
            resolve(table, loader, instance,
                    {"vkGetPhysicalDeviceFeatures2", "vkGetPhysicalDeviceFeatures2KHR"}));

        // These four capabilities are looked at only when the instance offers the external memory
        // extensions. Otherwise their flags stay false, whatever the device itself offers.
        if (instanceExternalMemory) {
            info.supportsExternalMemory =
                extensionsSupported(info.extensions, kExternalMemoryDeviceExtensions());
            info.supportsIdProperties = properties2 != nullptr;
            info.supportsDriverProperties =
                hasDriverPropertiesSupport(info.extensions, info.physicalDeviceProperties);
            info.supportsMemoryBudget = offers(info.extensions, "VK_EXT_memory_budget");
            if (!properties2) {
                WARN(
                    "warning: device claims to support ID properties but "
                    "vkGetPhysicalDeviceProperties2 could not be found\n");
            }
        }
        if (properties2) {
            auto props =
                typed<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
            auto id = typed<VkPhysicalDeviceIDProperties>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES);
            auto driver = typed<VkPhysicalDeviceDriverProperties>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
            // tail is the pNext slot that the next structure goes into. With both flags set the
            // chain is props, id, driver; with only the driver flag, driver hangs directly on
            // props. A structure that is not linked stays zeroed.
            void** tail = &props.pNext;
            if (info.supportsIdProperties) {
                *tail = &id;
                tail = &id.pNext;
            }
            if (info.supportsDriverProperties) *tail = &driver;
            properties2(device, &props);
            info.idProperties = id;
            // The copied pNext may still point at the local driver structure, which ends with this
            // block, so it is cleared before the record leaves the function.
            info.idProperties.pNext = nullptr;
            // The texts are built only in this branch: without the properties query both strings
            // stay empty, even the plain vendor number.
            buildDriverTexts(&info, driver);
        }

        info.hasSamplerYcbcrConversionExtension =
            offers(info.extensions, "VK_KHR_sampler_ycbcr_conversion");
        if (features2) {
            auto ycbcr = typed<VkPhysicalDeviceSamplerYcbcrConversionFeatures>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES);
            auto features =
                typed<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
            features.pNext = &ycbcr;
            // The flag comes from the driver's answer and not from the extension list, so it can
            // differ from the extension flag above.
            features2(device, &features);
            info.supportsSamplerYcbcrConversion = ycbcr.samplerYcbcrConversion == VK_TRUE;
        }

        std::vector<VkQueueFamilyProperties> families;
        // This must come after the checkpoint flag and the device properties are set, since the
        // helper reads both from the record.
        queryQueueFamilies(table, &info, &families);
        for (uint32_t i = 0; i < families.size(); ++i) {
            // A family without queues is passed over, but i still counts it, so the stored numbers
            // remain valid Vulkan family indices. A family with both bits lands in both lists.
            if (families[i].queueCount == 0) continue;
            if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
                info.hasGraphicsQueueFamily = true;
                info.graphicsQueueFamilyIndices.push_back(i);
            }
            if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
                info.hasComputeQueueFamily = true;
                info.computeQueueFamilyIndices.push_back(i);
            }
        }
        INFO("Found rendering GPU: %s", describeRenderingDevice(info).c_str());
    }
    return devices;
}

// The weights are spaced so that a higher one outweighs the sum of those below it: a CPU device
// with graphics scores 10000 and beats a discrete one with external memory but no graphics, at
// 1100.
int renderingDeviceScore(const DeviceSupportInfo& info) {
    int score = 0;
    if (info.hasGraphicsQueueFamily) score += 10000;
    if (info.supportsExternalMemory) score += 1000;
    switch (info.physicalDeviceProperties.deviceType) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
            score += 100;
            break;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            score += 50;
            break;
        default:
            break;
    }
    return score;
}

const DeviceSupportInfo* pickBestRenderingDevice(const std::vector<DeviceSupportInfo>& devices,
                                                 bool /*instanceSupportsExternalMemory*/) {
    const DeviceSupportInfo* best = nullptr;
    // Starting at 0 with a strict comparison means that a device scoring 0 is never picked, and
    // that of two equal scores the earlier device stays.
    int bestScore = 0;
    for (const DeviceSupportInfo& info : devices) {
        const int score = renderingDeviceScore(info);
        if (score > bestScore) {
            // The result points into the caller's vector and is valid only while that vector is
            // neither changed nor destroyed.
            best = &info;
            bestScore = score;
        }
    }
    if (best) INFO("Best device: %s", describeRenderingDevice(*best).c_str());
    return best;
}

std::string describeRenderingDevice(const DeviceSupportInfo& info) {
    std::string text = fixedText(info.physicalDeviceProperties.deviceName);
    if (info.supportsIdProperties) {
        text += " deviceUUID: ";
        // to_string turns the byte into a decimal number, where appending the byte itself would
        // add a character.
        for (uint8_t b : info.idProperties.deviceUUID) text += std::to_string(b) + " ";
        text += " driverUuid: ";
        for (uint8_t b : info.idProperties.driverUUID) text += std::to_string(b) + " ";
    }
    return text;
}

// Returns at the first step that fails. mInstance is then still null, which is what the destructor
// and getRenderingDevices test. The loader table is copied into the member, so the instance load
// below is given that copy.
VkGpuSelection::VkGpuSelection() : mLoader(*vkDispatch(false)) {
    if (!mLoader.vkGetInstanceProcAddr) {
        ERR("VkGpuSelection: no Vulkan loader; no GPU is listed\n");
        return;
    }
    // vkCreateInstance is a global command, so it is looked up with a null instance before one
    // exists.
    auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(
        mLoader.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    if (!createInstance) {
        ERR("VkGpuSelection: Instance creation failed: the loader has no vkCreateInstance\n");
        return;
    }
    auto app = typed<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "GpuSelector";
    app.applicationVersion = 1;
    app.pEngineName = "GpuSelector";
    app.engineVersion = 1;
    // No instance extensions are enabled here; the second-version property and feature queries are
    // core from Vulkan 1.1 on.
    app.apiVersion = VK_API_VERSION_1_1;
    auto info = typed<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult result = createInstance(&info, nullptr, &instance);
    if (result != VK_SUCCESS) {
        ERR("VkGpuSelection: Instance creation failed: %d\n", result);
        return;
    }
    // Stored only after success, so the destructor never sees a handle from a failed creation.
    mInstance = instance;
    zandle_vk::loadInstanceDispatch(&mLoader, mInstance, &mInstanceTable);
}

// Physical device handles belong to the instance, so the handles in records from
// getRenderingDevices are no longer usable after this, though the records themselves may live on.
VkGpuSelection::~VkGpuSelection() {
    if (mInstance == VK_NULL_HANDLE) return;
    if (mLoader.vkDestroyInstance) {
        mLoader.vkDestroyInstance(mInstance, nullptr);
    } else if (mInstanceTable.vkDestroyInstance) {
        mInstanceTable.vkDestroyInstance(mInstance, nullptr);
    }
}

std::vector<DeviceSupportInfo> VkGpuSelection::getRenderingDevices() {
    if (mInstance == VK_NULL_HANDLE) return {};  // the constructor said why
    // The cindra:: prefix is needed: inside the class the bare name finds the member function,
    // which takes no arguments.
    return cindra::getRenderingDevices(mLoader, mInstanceTable, mInstance);
}

const DeviceSupportInfo* VkGpuSelection::getBestRenderingDevice(
    const std::vector<DeviceSupportInfo>& devices) {
    std::vector<VkExtensionProperties> extensions;
    if (mLoader.vkEnumerateInstanceExtensionProperties) {
        enumerate("vkEnumerateInstanceExtensionProperties", &extensions,
                  [&](uint32_t* count, VkExtensionProperties* out) {
                      return mLoader.vkEnumerateInstanceExtensionProperties(nullptr, count, out);
                  });
    }
    return pickBestRenderingDevice(devices, hasExternalMemoryCapabilitiesExtensions(extensions));
}

}  // namespace cindra
