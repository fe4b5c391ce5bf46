/*
 * Runs the table fillers, the version checks and the availability rule against fake lookups, so no
 * Vulkan driver is needed. The fakes are plain functions that record what they were asked in the
 * globals `gAsked` and `gSymbolCalls`, which the fixture resets before each test. Tables are
 * poisoned or filled with a dummy pointer that is never called, and `countSet` then tells how many
 * members a filler left set. The availability cases run over one completely filled table, so that
 * a false answer there comes from the context and not from a null pointer.
 */
#include "stream-servers/vulkan/VulkanDispatchLoad.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace zandle_vk {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Reads through `entryPointer`, so private and loader-only members count too; a poisoned member
// that a filler failed to clear also shows up here as set.
size_t countSet(const VulkanDispatch& table) {
    size_t n = 0;
    for (size_t i = 0; i < kVulkanDispatchEntryCount; ++i) {
        if (entryPointer(table, static_cast<VulkanEntry>(i))) ++n;
    }
    return n;
}

VulkanEntry entry(const char* name) {
    // An unknown name records a failure and still returns the zero-valued entry: the ASSERT_
    // macros cannot be used in a function that returns a value.
    VulkanEntry e{};
    EXPECT_TRUE(findEntry(name, &e)) << name;
    return e;
}

void fakeCommand() {}
const auto kFake = reinterpret_cast<PFN_vkVoidFunction>(&fakeCommand);

// What the fake lookups of the fillers saw.
std::set<std::string> gAsked;
int gSymbolCalls = 0;

void* openNothing() { return nullptr; }
void* openSomething() {
    static int library;
    return &library;
}
void* symbolCounting(void*, const char*) {
    ++gSymbolCalls;
    return nullptr;
}
void* onlyLoaderSymbols(void*, const char* name) {
    static const std::set<std::string> kExported = {"vkEnumerateInstanceExtensionProperties",
                                                    "vkGetInstanceProcAddr", "vkGetDeviceProcAddr"};
    return kExported.count(name) ? reinterpret_cast<void*>(&fakeCommand) : nullptr;
}

// Has the type of vkGetInstanceProcAddr, so it can be stored without a cast. Because `gAsked` is a
// set, its size is the number of distinct names, not of calls.
PFN_vkVoidFunction VKAPI_PTR answerEverything(VkInstance, const char* name) {
    gAsked.insert(name);
    return kFake;
}

// A driver that refuses the global and instance-level names.
PFN_vkVoidFunction VKAPI_PTR deviceLevelOnly(VkDevice, const char* name) {
    gAsked.insert(name);
    VulkanEntry e{};
    if (!findEntry(name, &e)) return nullptr;
    return entryInfo(e).level == VulkanEntryLevel::Device ? kFake : nullptr;
}

class VulkanDispatchLoadTest : public testing::Test {
protected:
    void SetUp() override {
        gAsked.clear();
        gSymbolCalls = 0;
    }
};

TEST_F(VulkanDispatchLoadTest, TableLayoutFollowsTheMemberOrder) {
    // Independent of the generator: positions and kinds written down from the member list.
    EXPECT_EQ(offsetof(VulkanDispatch, vkCreateInstance), 0u);
    // The members are each one pointer wide, so an offset is the index times the pointer size:
    // index 18 is byte 144 with 8-byte pointers. The last index here, 493, agrees with the 494
    // lookups counted in the next test.
    EXPECT_EQ(offsetof(VulkanDispatch, vkQueueSubmit), 18 * sizeof(void*));
    EXPECT_EQ(offsetof(VulkanDispatch, vkEnumerateInstanceVersion), 137 * sizeof(void*));
    EXPECT_EQ(offsetof(VulkanDispatch, vkCmdDrawIndirectCount), 165 * sizeof(void*));
    EXPECT_EQ(offsetof(VulkanDispatch, vkCmdSetRayTracingPipelineStackSizeKHR),
              493 * sizeof(void*));
    EXPECT_STREQ(entryInfo(VulkanEntry::vkGetFenceStatus).name, "vkGetFenceStatus");
    EXPECT_EQ(entryInfo(entry("vkGetMTLTextureMVK")).kind, VulkanEntryKind::LoaderOnly);
    EXPECT_EQ(entryInfo(entry("vkAcquireImageTAVORO")).kind, VulkanEntryKind::Private);
    EXPECT_EQ(entryInfo(entry("vkQueueFlushCommandsBRONTEL")).level, VulkanEntryLevel::Device);
    EXPECT_EQ(entryInfo(entry("vkGetPhysicalDeviceCooperativeMatrixPropertiesNV")).level,
              VulkanEntryLevel::PhysicalDevice);
    EXPECT_EQ(entryInfo(entry("vkEnumerateInstanceVersion")).level, VulkanEntryLevel::Global);
    VulkanEntry unknown{};
    EXPECT_FALSE(findEntry("vkNotACommand", &unknown));
    EXPECT_FALSE(findEntry(nullptr, &unknown));
}

TEST_F(VulkanDispatchLoadTest, LoaderFillWithoutLibraryAsksNoSymbol) {
    VulkanDispatch table;
    // The pattern makes every member non-null, so a count of 0 after the fill proves that the
    // table was cleared even though no library was opened.
    std::memset(static_cast<void*>(&table), 0xAB, sizeof(table));
    loadLoaderDispatch(openNothing, symbolCounting, &table);
    EXPECT_EQ(gSymbolCalls, 0);
    EXPECT_EQ(countSet(table), 0u);
    EXPECT_FALSE(VulkanDispatch::hasLoaderEntryPoints(table));

    loadLoaderDispatch(openSomething, symbolCounting, &table);
    EXPECT_EQ(gSymbolCalls, 494);  // every member, the loader-only ones included
}

TEST_F(VulkanDispatchLoadTest, LoaderWithTheThreeEntryPoints) {
    VulkanDispatch table;
    loadLoaderDispatch(openSomething, onlyLoaderSymbols, &table);
    EXPECT_EQ(countSet(table), 3u);
    EXPECT_NE(table.vkGetInstanceProcAddr, nullptr);
    EXPECT_TRUE(VulkanDispatch::hasLoaderEntryPoints(table));

    VulkanDispatch onlyDevice{};
    onlyDevice.vkGetDeviceProcAddr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(kFake);
    EXPECT_TRUE(VulkanDispatch::hasLoaderEntryPoints(onlyDevice));
}

TEST_F(VulkanDispatchLoadTest, InstanceFillSkipsLoaderOnlyMembersAndMayFillItsSource) {
    VulkanDispatch loader{};
    loader.vkGetInstanceProcAddr = answerEverything;
    // Set in the source only: the fill must neither copy this loader-only member nor ask for it.
    // Of the 494 members, 6 are loader-only, which leaves 488 lookups.
    loader.vkGetMTLTextureMVK = reinterpret_cast<PFN_vkGetMTLTextureMVK>(kFake);
    VulkanDispatch table;
    loadInstanceDispatch(&loader, reinterpret_cast<VkInstance>(0x1), &table);
    EXPECT_EQ(gAsked.size(), 488u);
    EXPECT_EQ(countSet(table), 488u);
    EXPECT_EQ(table.vkGetMTLTextureMVK, nullptr);
    EXPECT_EQ(table.vkGetIOSurfaceMVK, nullptr);

    // Filling a table from itself reads the lookup member before the table is cleared.
    gAsked.clear();
    // `loader` goes in with two members set and comes out with 488; a leftover vkGetMTLTextureMVK
    // would make it 489. Its lookup member now holds the dummy pointer, so it cannot serve as a
    // source again.
    loadInstanceDispatch(&loader, reinterpret_cast<VkInstance>(0x1), &loader);
    EXPECT_EQ(gAsked.size(), 488u);
    EXPECT_EQ(countSet(loader), 488u);
}

TEST_F(VulkanDispatchLoadTest, FillersWithoutALookupMemberLeaveTheTableNull) {
    VulkanDispatch source{};
    source.vkCreateInstance = reinterpret_cast<PFN_vkCreateInstance>(kFake);
    VulkanDispatch table;
    std::memset(static_cast<void*>(&table), 0xAB, sizeof(table));
    CaptureStderr();
    loadInstanceDispatch(&source, VK_NULL_HANDLE, &table);
    EXPECT_EQ(countSet(table), 0u);
    // Poisoned again, since the fill above left all members null and would hide a missing clear in
    // the device filler.
    std::memset(static_cast<void*>(&table), 0xAB, sizeof(table));
    loadDeviceDispatch(&source, VK_NULL_HANDLE, &table);
    EXPECT_EQ(countSet(table), 0u);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("no vkGetInstanceProcAddr"), std::string::npos) << err;
    EXPECT_NE(err.find("no vkGetDeviceProcAddr"), std::string::npos) << err;
}

TEST_F(VulkanDispatchLoadTest, DeviceFillStoresWhatTheDriverAnswers) {
    VulkanDispatch source{};
    source.vkGetDeviceProcAddr = deviceLevelOnly;
    VulkanDispatch table;
    loadDeviceDispatch(&source, reinterpret_cast<VkDevice>(0x1), &table);
    EXPECT_EQ(gAsked.size(), 488u);
    EXPECT_TRUE(gAsked.count("vkCreateInstance"));  // asked for, refused
    EXPECT_EQ(table.vkCreateInstance, nullptr);
    EXPECT_EQ(table.vkGetPhysicalDeviceProperties, nullptr);
    EXPECT_NE(table.vkQueueSubmit, nullptr);
    EXPECT_NE(table.vkGetMemoryFdKHR, nullptr);
}

std::string runCheck(bool (*check)(const VulkanDispatch*), const VulkanDispatch& table,
                     bool* result) {
    // Capturing starts just before the check and ends right after it, because gtest allows one
    // stderr capture at a time.
    CaptureStderr();
    *result = check(&table);
    return GetCapturedStderr();
}

VulkanDispatch fullTable() {
    VulkanDispatch table;
    for (size_t i = 0; i < kVulkanDispatchEntryCount; ++i) {
        // Copied by offset because the members have different function pointer types. Private and
        // loader-only members are filled too.
        std::memcpy(reinterpret_cast<char*>(&table) + kVulkanEntryInfo[i].offset, &kFake,
                    sizeof(kFake));
    }
    return table;
}

TEST_F(VulkanDispatchLoadTest, ChecksReportEveryMissingMemberInOrder) {
    bool ok = true;
    // An empty table makes the check print its whole list, so these five lines are the complete
    // 1.0 instance list in its order.
    EXPECT_EQ(runCheck(checkInstanceDispatchVk10, VulkanDispatch{}, &ok),
              "VK_VERSION_1_0 check failed: vkCreateInstance not found\n"
              "VK_VERSION_1_0 check failed: vkEnumerateInstanceExtensionProperties not found\n"
              "VK_VERSION_1_0 check failed: vkEnumerateInstanceLayerProperties not found\n"
              "VK_VERSION_1_0 check failed: vkGetDeviceProcAddr not found\n"
              "VK_VERSION_1_0 check failed: vkGetPhysicalDeviceSparseImageFormatProperties not "
              "found\n");
    EXPECT_FALSE(ok);

    VulkanDispatch table = fullTable();
    table.vkDestroyInstance = nullptr;
    table.vkGetPhysicalDeviceSparseImageFormatProperties = nullptr;
    // The two null members are instance-level, and the device lists do not contain them.
    EXPECT_EQ(runCheck(checkDeviceDispatchVk10, table, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(runCheck(checkDeviceDispatchVk11, table, &ok), "");
    EXPECT_TRUE(ok);

    table = fullTable();
    table.vkEnumeratePhysicalDeviceGroups = nullptr;
    table.vkGetPhysicalDeviceFeatures2 = nullptr;
    EXPECT_EQ(runCheck(checkInstanceDispatchVk11, table, &ok),
              "VK_VERSION_1_1 check failed: vkEnumeratePhysicalDeviceGroups not found\n"
              "VK_VERSION_1_1 check failed: vkGetPhysicalDeviceFeatures2 not found\n");
    EXPECT_FALSE(ok);
    // The two 1.1 members are still null here, yet the 1.0 device check reports only the newly
    // cleared one.
    table.vkCmdExecuteCommands = nullptr;
    EXPECT_EQ(runCheck(checkDeviceDispatchVk10, table, &ok),
              "VK_VERSION_1_0 check failed: vkCmdExecuteCommands not found\n");
}

TEST_F(VulkanDispatchLoadTest, AvailabilityNeedsThePointerAndAProvider) {
    const VulkanDispatch full = fullTable();
    VulkanEntryContext v10;
    VulkanEntryContext v11;
    // 1.1.250 packs to 4198650, between 1.1 (4198400) and 1.2 (4202496), so it admits 1.1 commands
    // and still refuses 1.2 ones such as vkResetQueryPool.
    v11.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 250);
    VulkanEntryContext v12ExtFd;
    v12ExtFd.apiVersion = VK_API_VERSION_1_2;
    v12ExtFd.deviceExtensions = {"VK_KHR_external_memory_fd"};
    v12ExtFd.instanceExtensions = {"VK_KHR_get_physical_device_properties2"};
    VulkanEntryContext offersCoopMatrix;
    offersCoopMatrix.offeredDeviceExtensions = {"VK_NV_cooperative_matrix"};
    VulkanEntryContext swapchainNoSurface;
    // Both device extensions are enabled, but the version stays 1.0 and the instance has no
    // surface extension, so neither provider of vkGetDeviceGroupPresentCapabilitiesKHR is
    // complete. Raising only the version to 1.1 completes the swapchain one.
    swapchainNoSurface.deviceExtensions = {"VK_KHR_swapchain", "VK_KHR_device_group"};
    VulkanEntryContext swapchain11 = swapchainNoSurface;
    swapchain11.apiVersion = VK_API_VERSION_1_1;

    struct Case {
        const char* name;
        const VulkanEntryContext* context;
        bool available;
    } cases[] = {
        {"vkQueueSubmit", &v10, true},
        {"vkGetPhysicalDeviceFeatures2", &v10, false},  // 1.1 core on a 1.0 instance
        {"vkGetPhysicalDeviceFeatures2", &v11, true},   // the patch level does not matter
        {"vkResetQueryPool", &v11, false},
        {"vkResetQueryPool", &v12ExtFd, true},
        {"vkGetMemoryFdKHR", &v11, false},
        {"vkGetMemoryFdKHR", &v12ExtFd, true},
        {"vkGetPhysicalDeviceFeatures2KHR", &v12ExtFd, true},  // an instance extension
        {"vkGetPhysicalDeviceCooperativeMatrixPropertiesNV", &v12ExtFd, false},
        {"vkGetPhysicalDeviceCooperativeMatrixPropertiesNV", &offersCoopMatrix, true},
        // Provided by the swapchain extension on 1.1, or with the device group on surfaces.
        {"vkGetDeviceGroupPresentCapabilitiesKHR", &swapchainNoSurface, false},
        {"vkGetDeviceGroupPresentCapabilitiesKHR", &swapchain11, true},
        {"vkQueueFlushCommandsBRONTEL", &v12ExtFd, false},
        {"vkGetMTLTextureMVK", &v12ExtFd, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isEntryAvailable(full, entry(c.name), *c.context), c.available) << c.name;
    }
    // The reverse case: 1.0 provides vkQueueSubmit, but the table holds null for it.
    EXPECT_FALSE(isEntryAvailable(VulkanDispatch{}, VulkanEntry::vkQueueSubmit, v10));
}

}  // namespace
}  // namespace zandle_vk
