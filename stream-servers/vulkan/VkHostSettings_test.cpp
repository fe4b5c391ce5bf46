/*
 * Exercises process-wide settings of the Vulkan host: a list of names gathered from strings,
 * memory-type masks looked up by a pair of UUIDs, and the report written on an abort. The name
 * list and the masks are process state that the tests fill and do not reset, so an empty first
 * result or a count of exactly three masks holds only where nothing else in the process has added
 * to them. The abort test publishes a record through a global pointer and withdraws it before
 * freeing it, while the last test works on a local struct alone.
 */
#include "stream-servers/vulkan/VkHostSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "stream-servers/vulkan/MemoryAllocationEventConsumerVk.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "tests/support/TempDir.h"

namespace cindra {
namespace {

// Each list adds its words to what earlier lists gave; the process starts with an empty list.
TEST(VkHostSettings, BlocklistGathersTheWordsOfEveryList) {
    struct Row {
        const char* list;
        std::vector<std::string> namesAfter;
    };
    // The rows run in order and each expects the whole list so far, so they cannot be reordered.
    // The last row adds only j: b.exe and a.exe are already there, and the gap between two commas
    // gives no word.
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
    // Matching is exact in case, length and spaces. "d\te" misses because it was split into the
    // two words d and e.
    for (const char* name : {"A.exe", "a.ex", "a.exe ", "", "d\te"}) {
        EXPECT_FALSE(isOnNativeVulkanBlocklist(name)) << name;
    }
    EXPECT_FALSE(isOnNativeVulkanBlocklist(nullptr));
}

// The abort hook on a record published by hand: live or still being built, with or without its
// memory-event consumer (which has seen the device's start-up, so it has a report to write).
TEST(VkHostSettings, AbortHookWritesTheReportOnlyWhenTheRecordHasItsConsumer) {
    struct Row {
        bool record, live, consumer, written;
    };
    const Row rows[] = {
        {false, false, false, false},
        {true, false, false, false},  // a fatal error early in creation
        {true, false, true, true},    // a fatal error later in creation
        {true, true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "record " << row.record << " live " << row.live
                                          << " consumer " << row.consumer);
        // Made anew for each row, so a report from an earlier row cannot be taken for this one's.
        nimbrel::testing::TempDir dir;
        const std::string path = dir.path() + "/gpu-memory-report.txt";
        auto emulation = std::make_unique<VkEmulation>();
        emulation->live = row.live;
        if (row.consumer) {
            auto consumer = zandle_vk::createMemoryAllocationEventConsumerVk(nullptr);
            consumer->setReportPath(path);
            // The variant is built holding a StartupEvent, so the std::get below cannot throw.
            auto startup = std::make_unique<zandle_vk::MemoryEvent>(
                std::in_place_type<zandle_vk::StartupEvent>);
            std::get<zandle_vk::StartupEvent>(*startup).memoryProperties.memoryHeapCount = 1;
            consumer->consumeEvent(std::move(startup));
            emulation->memoryAllocationEventConsumer = std::move(consumer);
        }
        // Without this call the record exists but the hook has no global record to find.
        if (row.record) setGlobalVkEmulationRecord(emulation.get());

        requestVkMemoryReportOnAbort();
        // Withdrawn before the record is destroyed, so the global pointer never dangles.
        setGlobalVkEmulationRecord(nullptr);
        emulation.reset();  // the consumer's worker is done once it is destroyed

        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(in.is_open(), row.written);
        if (row.written) {
            // rfind from position 0 is a starts-with test: the heading further down would not
            // count.
            EXPECT_EQ(text.str().rfind("Memory Logs\n", 0), 0u) << text.str();
        }
    }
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
    // Repeats the UUID pair of the first entry. It is stored too, making three, but the lookup
    // still gives 0x5.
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
    // Mask 0x4 names type 2 only. Type 0 is outside it but not host-visible, so it stays as it
    // was; type 1 loses its visible and coherent bits and keeps the cached one.
    applyHostVisibleMemoryMask(0x4, &props);
    EXPECT_EQ(props.memoryTypes[0].propertyFlags, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_EQ(props.memoryTypes[1].propertyFlags, VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    EXPECT_EQ(props.memoryTypes[2].propertyFlags, hostBits);
}

}  // namespace
}  // namespace cindra
