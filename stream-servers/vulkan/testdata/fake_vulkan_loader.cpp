// A stand-in for the Khronos loader: exports the three loader entry points, a tag telling the
// copies apart, and what VK_ICD_FILENAMES held when it was loaded. Its instance has no devices;
// NIMBREL_FAKE_VK_INSTANCE=fail makes instance creation fail.

#include <vulkan/vulkan_core.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// C linkage keeps the names unmangled so they can be looked up by name, and default visibility
// exports them even when the library is built with hidden symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Plain storage: a constructor function may run before the library's dynamic initialisation.
char gIcdAtLoad[4096];

// Runs while the library is being loaded, so later changes to the environment do not show. An
// unset variable is recorded as "<unset>" and thus differs from an empty one; values over 4095
// characters are cut.
__attribute__((constructor)) void recordEnvironment() {
    const char* icd = getenv("VK_ICD_FILENAMES");
    snprintf(gIcdAtLoad, sizeof(gIcdAtLoad), "%s", icd ? icd : "<unset>");
}

// Only its address is used, as a non-null instance handle.
int gInstance;

VkResult VKAPI_PTR createInstance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*,
                                  VkInstance* instance) {
    // Read at each call, so the outcome can be switched without loading the library again.
    const char* mode = getenv("NIMBREL_FAKE_VK_INSTANCE");
    if (mode && strcmp(mode, "fail") == 0) return VK_ERROR_INITIALIZATION_FAILED;
    *instance = reinterpret_cast<VkInstance>(&gInstance);
    return VK_SUCCESS;
}

void VKAPI_PTR destroyInstance(VkInstance, const VkAllocationCallbacks*) {}

VkResult VKAPI_PTR enumeratePhysicalDevices(VkInstance, uint32_t* count, VkPhysicalDevice*) {
    *count = 0;
    return VK_SUCCESS;
}

// With no devices enumerated, no caller has a handle to pass here. Aborting makes a caller that
// goes on regardless fail at once instead of reading unset results.
void VKAPI_PTR getProperties(VkPhysicalDevice, VkPhysicalDeviceProperties*) { abort(); }
void VKAPI_PTR getMemoryProperties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties*) { abort(); }
VkResult VKAPI_PTR enumerateDeviceExtensions(VkPhysicalDevice, const char*, uint32_t*,
                                             VkExtensionProperties*) {
    abort();
}
void VKAPI_PTR getQueueFamilies(VkPhysicalDevice, uint32_t*, VkQueueFamilyProperties*) { abort(); }

}  // namespace

// FAKE_LOADER_TAG has to be defined by the build, with a different value for each copy.
FAKE_EXPORT int nimbrel_fake_loader_tag() { return FAKE_LOADER_TAG; }
FAKE_EXPORT const char* nimbrel_fake_loader_icd_at_load() { return gIcdAtLoad; }

FAKE_EXPORT VkResult VKAPI_CALL vkEnumerateInstanceExtensionProperties(const char*, uint32_t* count,
                                                                       VkExtensionProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

// The instance is ignored, so lookups work before one exists. The caller must cast each pointer
// back to its true type before calling it.
FAKE_EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance, const char* name) {
    struct Entry {
        const char* name;
        PFN_vkVoidFunction function;
    };
    static const Entry kEntries[] = {
        {"vkCreateInstance", reinterpret_cast<PFN_vkVoidFunction>(createInstance)},
        {"vkDestroyInstance", reinterpret_cast<PFN_vkVoidFunction>(destroyInstance)},
        {"vkEnumeratePhysicalDevices",
         reinterpret_cast<PFN_vkVoidFunction>(enumeratePhysicalDevices)},
        {"vkGetPhysicalDeviceProperties", reinterpret_cast<PFN_vkVoidFunction>(getProperties)},
        {"vkGetPhysicalDeviceMemoryProperties",
         reinterpret_cast<PFN_vkVoidFunction>(getMemoryProperties)},
        {"vkEnumerateDeviceExtensionProperties",
         reinterpret_cast<PFN_vkVoidFunction>(enumerateDeviceExtensions)},
        {"vkGetPhysicalDeviceQueueFamilyProperties",
         reinterpret_cast<PFN_vkVoidFunction>(getQueueFamilies)},
        {"vkEnumerateInstanceExtensionProperties",
         reinterpret_cast<PFN_vkVoidFunction>(vkEnumerateInstanceExtensionProperties)},
    };
    for (const Entry& e : kEntries) {
        if (strcmp(e.name, name) == 0) return e.function;
    }
    // Names outside the table give null, which is how a loader reports an unknown function.
    return nullptr;
}

// No device can be created from this loader, so there are no device functions to return.
FAKE_EXPORT PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice, const char*) {
    return nullptr;
}
