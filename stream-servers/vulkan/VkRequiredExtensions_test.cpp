/*
 * Runs the extension predicates on small made-up lists: nothing offered, a full set, a set with
 * one name short, and near-miss spellings. list() turns plain names into the property structs that
 * Vulkan would report.
 */
#include "stream-servers/vulkan/VkRequiredExtensions.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace cindra {
namespace {

std::vector<VkExtensionProperties> list(std::initializer_list<const char*> names) {
    std::vector<VkExtensionProperties> out;
    for (const char* n : names) {
        // Zeroing the struct gives specVersion a defined value; the predicates look at the name
        // only.
        VkExtensionProperties e{};
        // snprintf cuts a name that is too long and still terminates it.
        snprintf(e.extensionName, sizeof(e.extensionName), "%s", n);
        out.push_back(e);
    }
    return out;
}

TEST(VkRequiredExtensionsTest, Predicates) {
    const auto none = list({});
    EXPECT_TRUE(extensionsSupported(none, {}));
    EXPECT_FALSE(hasExternalMemoryCapabilitiesExtensions(none));
    EXPECT_FALSE(hasExternalSemaphoreCapabilitiesExtensions(none));
    EXPECT_FALSE(hasExternalMemoryDeviceExtensions(none));

    // The names are given in the reverse of the required order, so a match cannot depend on
    // position.
    EXPECT_TRUE(hasExternalMemoryCapabilitiesExtensions(
        list({"VK_KHR_get_physical_device_properties2", "VK_KHR_external_memory_capabilities"})));
    // One of the two required names is not enough.
    EXPECT_FALSE(
        hasExternalMemoryCapabilitiesExtensions(list({"VK_KHR_external_memory_capabilities"})));
    EXPECT_TRUE(hasExternalSemaphoreCapabilitiesExtensions(
        list({"VK_KHR_external_semaphore_capabilities"})));
    // Names compare whole and case-sensitively.
    EXPECT_FALSE(hasExternalSemaphoreCapabilitiesExtensions(
        list({"vk_khr_external_semaphore_capabilities", "VK_KHR_external_semaphore"})));

    // This host exports memory as opaque file descriptors.
    const auto deviceBase = {"VK_KHR_dedicated_allocation", "VK_KHR_get_memory_requirements2",
                             "VK_KHR_external_memory"};
    EXPECT_FALSE(hasExternalMemoryDeviceExtensions(list(deviceBase)));
    EXPECT_TRUE(hasExternalMemoryDeviceExtensions(
        list({"VK_KHR_dedicated_allocation", "VK_KHR_get_memory_requirements2",
              "VK_KHR_external_memory", "VK_KHR_external_memory_fd"})));

    VkPhysicalDeviceProperties v11{}, v12{};
    // A high patch number must not lift 1.1 over the 1.2 threshold.
    v11.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 999);
    v12.apiVersion = VK_API_VERSION_1_2;
    // With no extensions offered, the version alone decides these two checks.
    EXPECT_FALSE(hasDriverPropertiesSupport(none, v11));
    EXPECT_TRUE(hasDriverPropertiesSupport(none, v12));
    EXPECT_TRUE(hasDriverPropertiesSupport(list({"VK_KHR_driver_properties"}), v11));
}

}  // namespace
}  // namespace cindra
