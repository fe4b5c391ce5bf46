#include "stream-servers/vulkan/VkHostSettings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace cindra {
namespace {

// Each list adds its words to what earlier lists gave; the process starts with an empty list.
TEST(VkHostSettings, BlocklistGathersTheWordsOfEveryList) {
    struct Row {
        const char* list;
        std::vector<std::string> namesAfter;
    };
    const Row rows[] = {
        {",,,", {}},
        {nullptr, {}},
        {"a.exe,b.exe c.exe", {"a.exe", "b.exe", "c.exe"}},
        {"d\te\nf\vg\fh\ri", {"a.exe", "b.exe", "c.exe", "d", "e", "f", "g", "h", "i"}},
        {nullptr, {"a.exe", "b.exe", "c.exe", "d", "e", "f", "g", "h", "i"}},
        {" b.exe,,j ,a.exe", {"a.exe", "b.exe", "c.exe", "d", "e", "f", "g", "h", "i", "j"}},
    };
    for (const Row& row : rows) {
        setNativeVulkanBlocklist(row.list);
        EXPECT_EQ(nativeVulkanBlocklist(), row.namesAfter) << (row.list ? row.list : "(null)");
    }
    for (const char* name : {"a.exe", "c.exe", "g", "j"}) {
        EXPECT_TRUE(isOnNativeVulkanBlocklist(name)) << name;
    }
    for (const char* name : {"A.exe", "a.ex", "a.exe ", "", "d\te"}) {
        EXPECT_FALSE(isOnNativeVulkanBlocklist(name)) << name;
    }
    EXPECT_FALSE(isOnNativeVulkanBlocklist(nullptr));
}

HostVisibleMemoryMaskEntry entry(uint8_t device, uint8_t driver, uint32_t mask) {
    HostVisibleMemoryMaskEntry e;
    memset(e.deviceUuid, device, sizeof(e.deviceUuid));
    memset(e.driverUuid, driver, sizeof(e.driverUuid));
    e.memoryTypeMask = mask;
    return e;
}

TEST(VkHostSettings, FirstEntryWithBothUuidsGivesTheMask) {
    addHostVisibleMemoryMask(entry(1, 2, 0x5));
    addHostVisibleMemoryMask(entry(1, 3, 0x6));
    addHostVisibleMemoryMask(entry(1, 2, 0x7));
    uint8_t one[16], two[16], three[16];
    memset(one, 1, 16);
    memset(two, 2, 16);
    memset(three, 3, 16);
    EXPECT_EQ(hostVisibleMemoryMaskFor(one, two), 0x5u);
    EXPECT_EQ(hostVisibleMemoryMaskFor(one, three), 0x6u);
    EXPECT_EQ(hostVisibleMemoryMaskFor(two, one), std::nullopt);  // UUIDs are not swapped
    EXPECT_EQ(hostVisibleMemoryMasks().size(), 3u);
}

TEST(VkHostSettings, MaskClearsHostBitsOfHostVisibleTypesOutsideIt) {
    const VkMemoryPropertyFlags hostBits =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkPhysicalDeviceMemoryProperties props{};
    props.memoryTypeCount = 3;
    props.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    props.memoryTypes[1].propertyFlags = hostBits | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    props.memoryTypes[2].propertyFlags = hostBits;
    applyHostVisibleMemoryMask(0x4, &props);
    EXPECT_EQ(props.memoryTypes[0].propertyFlags, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_EQ(props.memoryTypes[1].propertyFlags, VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    EXPECT_EQ(props.memoryTypes[2].propertyFlags, hostBits);
}

}  // namespace
}  // namespace cindra
