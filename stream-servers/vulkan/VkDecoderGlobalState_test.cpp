// The decoder state's handlers of instances, the physical device, devices and queues on
// lavapipe, called with boxed targets as the decoder calls them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "stream-servers/vulkan/VkHostSettings.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::InPlaceOverrides;
using nimbrel::test::VkStateHarness;
using zandle_vk::VulkanDispatch;

// Compares text, not pointers, because `std::string` is compared with a C string: the match is
// exact and case-sensitive, and an empty list gives false.
bool hasName(const std::vector<std::string>& names, const char* name) {
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}

// Follows the `pNext` links from the head and returns the `sType` values in chain order. Reading
// through `VkBaseInStructure` needs no knowledge of the concrete structures, since extensible
// Vulkan structures begin with those two fields. A null chain gives an empty vector, which the
// callback test below relies on.
std::vector<VkStructureType> chainTypes(const void* chain) {
    std::vector<VkStructureType> types;
    for (auto* s = static_cast<const VkBaseInStructure*>(chain); s; s = s->pNext) {
        types.push_back(s->sType);
    }
    return types;
}

// Gives each test its own harness, one instance and that instance's enumerated physical device.
// Both handles are the boxed values a guest would hold, so a test that reads the records or calls
// the host has to unbox them first.
class VkDecoderGlobalStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from `SetUp` and keeps the test body from running, but gtest still
        // calls `TearDown`, which then finds `instance` null.
        if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
        instance = h.createInstance();
        ASSERT_NE(VK_NULL_HANDLE, instance);
        physicalDevice = h.physicalDevice(instance);
        ASSERT_NE(VK_NULL_HANDLE, physicalDevice);
    }
    void TearDown() override {
        // A test that destroys the fixture's instance itself has to set `instance` to null
        // afterwards. Otherwise this sends a second destroy for a box that no longer resolves.
        if (instance) h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
    }

    VkStateHarness h;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
};

TEST_F(VkDecoderGlobalStateTest, InstanceTakesTheLoaderVersionAndLosesFenceCapabilities) {
    // The instance records are keyed by host handle, so the box is resolved before the lookup.
    // `at` throws if the instance has no record, which fails the test.
    const VkInstance host = zandle_vk::try_unbox_VkInstance(instance);
    auto& record = h.records().instanceInfo.at(host);
    EXPECT_GE(record.apiVersion, VK_API_VERSION_1_1);
    uint32_t version = 0;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkEnumerateInstanceVersion(&h.pool, &version));
    // Together with the next check this pins the reported version to exactly 1.1, whatever newer
    // version the host loader may have.
    EXPECT_LE(version, VK_API_VERSION_1_1);
    EXPECT_GE(version, VK_API_VERSION_1_1);

    // Asks for the fence-capabilities extension by name, so its absence from the record below
    // shows that it was filtered out and not merely never requested. The lower requested API
    // version must not stop the create either.
    const VkInstance second =
        h.createInstance(VK_API_VERSION_1_0, nullptr, {"VK_KHR_external_fence_capabilities"});
    ASSERT_NE(VK_NULL_HANDLE, second);
    const auto& names =
        h.records().instanceInfo.at(zandle_vk::try_unbox_VkInstance(second)).enabledExtensionNames;
    EXPECT_FALSE(hasName(names, "VK_KHR_external_fence_capabilities"));
    // Compared with the emulation's own flag and not with a constant, because the
    // memory-capabilities extension is expected exactly where the host supports it. The guest did
    // not name it here.
    EXPECT_EQ(h.emulation->instanceSupportsExternalMemoryCapabilities,
              hasName(names, "VK_KHR_external_memory_capabilities"));
    // The fixture tracks just its own instance, so an extra one is destroyed by the test that made
    // it.
    h.state->on_vkDestroyInstance(&h.pool, second, nullptr);
}

// Guest callbacks never reach the host: the messenger, the report callback and the direct
// driver-loading list leave the chain the host sees.
TEST_F(VkDecoderGlobalStateTest, CallbackStructuresNeverReachTheHost) {
    // The three structures are linked messenger, report, loading list, with the messenger handed
    // over as the head. A filter that dropped the head alone, or skipped the structure following a
    // removed one, would leave something for the override to see.
    VkDirectDriverLoadingListLUNARG loading{};
    loading.sType = VK_STRUCTURE_TYPE_DIRECT_DRIVER_LOADING_LIST_LUNARG;
    VkDebugReportCallbackCreateInfoEXT report{};
    report.sType = VK_STRUCTURE_TYPE_DEBUG_REPORT_CALLBACK_CREATE_INFO_EXT;
    report.pNext = &loading;
    report.pfnCallback = reinterpret_cast<PFN_vkDebugReportCallbackEXT>(uintptr_t{0x1234});
    VkDebugUtilsMessengerCreateInfoEXT messenger{};
    messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger.pNext = &report;
    messenger.pfnUserCallback =
        reinterpret_cast<PFN_vkDebugUtilsMessengerCallbackEXT>(uintptr_t{0x5678});

    // Starts with one entry, so the later check for an empty vector passes only if the override
    // ran and replaced it.
    std::vector<VkStructureType> seen = {VK_STRUCTURE_TYPE_MAX_ENUM};
    // The override goes on the loader's table, because an instance that is still being created has
    // no table of its own yet.
    InPlaceOverrides oSwap(h.emulation->loaderDispatch);
    auto& o = oSwap.o;
    o.override<&VulkanDispatch::vkCreateInstance>(
        [&](const VkInstanceCreateInfo* info, const VkAllocationCallbacks* a, VkInstance* out) {
            // Records the chain as the host would get it, then forwards the call so that a real
            // instance is made and the handler's success path runs to its end.
            seen = chainTypes(info->pNext);
            return o.underlying().vkCreateInstance(info, a, out);
        });
    oSwap.apply();
    const VkInstance made = h.createInstance(VK_API_VERSION_1_0, nullptr, {}, &messenger);
    ASSERT_NE(VK_NULL_HANDLE, made);
    // Empty means that all three structures were dropped, including the last one, which is reached
    // only through the other two.
    EXPECT_TRUE(seen.empty());
    // The guest's own chain is unchanged.
    EXPECT_EQ(&report, messenger.pNext);
    EXPECT_EQ(&loading, report.pNext);
    h.state->on_vkDestroyInstance(&h.pool, made, nullptr);
}

// The process name is on the blocklist in each case, so the engine name alone decides the result:
// the upper-case spelling passes, while the lower-case spelling and a missing name are both
// refused.
TEST_F(VkDecoderGlobalStateTest, BlocklistIsSkippedOnlyForTheExactEngineName) {
    cindra::setNativeVulkanBlocklist("blockedapp");
    h.context.processName = "blockedapp";
    struct Case {
        const char* engine;
        VkResult expected;
    } cases[] = {{"MORVEL", VK_SUCCESS},
                 {"morvel", VK_ERROR_INITIALIZATION_FAILED},
                 {nullptr, VK_ERROR_INITIALIZATION_FAILED}};
    for (const Case& c : cases) {
        // Starts as success, so the two failing cases pass only if the error really is reported
        // back.
        VkResult result = VK_SUCCESS;
        const VkInstance made =
            h.createInstance(VK_API_VERSION_1_0, c.engine, {}, nullptr, &result);
        EXPECT_EQ(c.expected, result) << (c.engine ? c.engine : "(none)");
        // A refused create returns a null handle, so only the case that succeeded has an instance
        // to destroy.
        if (made) h.state->on_vkDestroyInstance(&h.pool, made, nullptr);
    }
}

TEST_F(VkDecoderGlobalStateTest, EnumerationHandsOutOneDeviceUnderOneValue) {
    uint32_t count = 0;
    // With a null array the call is a count query: the count goes in as 0 and comes back as 1.
    ASSERT_EQ(VK_SUCCESS,
              h.state->on_vkEnumeratePhysicalDevices(&h.pool, instance, &count, nullptr));
    EXPECT_EQ(1u, count);
    // Enumerating again must return the box handed out before, so a guest can compare physical
    // devices by value and keep using the older one.
    EXPECT_EQ(physicalDevice, h.physicalDevice(instance));

    VkPhysicalDevice none = VK_NULL_HANDLE;
    // A capacity of 0 with a non-null array is no count query. Nothing fits, so the result is
    // `VK_INCOMPLETE`, the count stays 0 and the array element is left null.
    count = 0;
    EXPECT_EQ(VK_INCOMPLETE,
              h.state->on_vkEnumeratePhysicalDevices(&h.pool, instance, &count, &none));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(VK_NULL_HANDLE, none);

    VkPhysicalDeviceProperties props{};
    h.state->on_vkGetPhysicalDeviceProperties(&h.pool, physicalDevice, &props);
    // The device version must agree with the instance version of 1.1. The properties-2 query below
    // is a separate handler and has to give the same answer, or a guest would see two versions for
    // one device.
    EXPECT_EQ(VK_API_VERSION_1_1, props.apiVersion);
    VkPhysicalDeviceProperties2 props2{};
    props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    h.state->on_vkGetPhysicalDeviceProperties2(&h.pool, physicalDevice, &props2);
    EXPECT_EQ(VK_API_VERSION_1_1, props2.properties.apiVersion);

    VkPhysicalDeviceMemoryProperties memory{};
    h.state->on_vkGetPhysicalDeviceMemoryProperties(&h.pool, physicalDevice, &memory);
    ASSERT_GT(memory.memoryTypeCount, 0u);
    // 0x80000000 is 2 GiB, or 2,147,483,648 bytes. A larger host heap has to be reported to the
    // guest at no more than this size.
    for (uint32_t i = 0; i < memory.memoryHeapCount; ++i) {
        EXPECT_LE(memory.memoryHeaps[i].size, 0x80000000ull);
    }
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        // The host-coherent flag must be gone from each type the guest can see, even where the
        // host's own type has it.
        EXPECT_FALSE(memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    }
}

TEST_F(VkDecoderGlobalStateTest, EmulatedEtc2IsReportedButNeverAColourAttachment) {
    // The emulation lives as long as the process, so the flag is put back at the end. Left on, it
    // would change what later tests see.
    h.emulation->enableEtc2Emulation = true;
    VkPhysicalDeviceFeatures features{};
    h.state->on_vkGetPhysicalDeviceFeatures(&h.pool, physicalDevice, &features);
    EXPECT_TRUE(features.textureCompressionETC2);

    VkFormatProperties format{};
    h.state->on_vkGetPhysicalDeviceFormatProperties(&h.pool, physicalDevice,
                                                    VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, &format);
    EXPECT_NE(0u, format.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT);
    // Both checks set an upper bound: a bit outside the mask fails, a missing one does not. The
    // optimal mask equals the linear one plus 0x1000 (0xC401 | 0x1000 = 0xD401), so one more
    // feature is allowed for optimal tiling.
    EXPECT_EQ(0u, format.linearTilingFeatures & ~0xC401u);
    EXPECT_EQ(0u, format.optimalTilingFeatures & ~0xD401u);

    VkImageFormatProperties image;
    // Fills the output with a non-zero pattern, so the comparison below shows that a refused query
    // clears it and does not just leave it alone.
    memset(&image, 0xAB, sizeof(image));
    // The format can be sampled but not rendered to, so the usage decides: the colour-attachment
    // request is refused, while the same request with sampled usage succeeds further down.
    EXPECT_EQ(VK_ERROR_FORMAT_NOT_SUPPORTED,
              h.state->on_vkGetPhysicalDeviceImageFormatProperties(
                  &h.pool, physicalDevice, VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_IMAGE_TYPE_2D,
                  VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0, &image));
    const VkImageFormatProperties zero{};
    // Comparing raw bytes works here because the structure has no padding: 24 bytes of 32-bit
    // fields are followed by one 64-bit size.
    EXPECT_EQ(0, memcmp(&zero, &image, sizeof(image)));
    EXPECT_EQ(VK_SUCCESS,
              h.state->on_vkGetPhysicalDeviceImageFormatProperties(
                  &h.pool, physicalDevice, VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_IMAGE_TYPE_2D,
                  VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0, &image));
    // An exact match and not a bit test: a higher sample count offered alongside would fail.
    EXPECT_EQ(VK_SAMPLE_COUNT_1_BIT, image.sampleCounts);
    h.emulation->enableEtc2Emulation = false;
}

// The format rules read the host's compressed-format support as enumeration found it: a host
// that has ETC2 gets the ETC2 format asked as it is, and no query asks for the features again.
TEST_F(VkDecoderGlobalStateTest, CompressedFormatRulesUseTheHostSupportEnumerationRead) {
    // Uses a second instance because the fixture's device was already enumerated in `SetUp`,
    // before overrides could count the feature query or change its answer.
    const VkInstance other = h.createInstance();
    ASSERT_NE(VK_NULL_HANDLE, other);
    int featureCalls = 0;
    std::vector<VkFormat> asked;
    {
        InPlaceOverrides oSwap(h.tableOf(other));
        auto& o = oSwap.o;
        o.override<&VulkanDispatch::vkGetPhysicalDeviceFeatures>(
            [&](VkPhysicalDevice p, VkPhysicalDeviceFeatures* f) {
                ++featureCalls;
                o.underlying().vkGetPhysicalDeviceFeatures(p, f);
                // Set after the real query has filled the structure, so the host seems to have
                // ETC2 whatever the driver answered. The enumeration below has to remember this
                // value.
                f->textureCompressionETC2 = VK_TRUE;
            });
        o.override<&VulkanDispatch::vkGetPhysicalDeviceFormatProperties>(
            [&](VkPhysicalDevice p, VkFormat f, VkFormatProperties* out) {
                asked.push_back(f);
                o.underlying().vkGetPhysicalDeviceFormatProperties(p, f, out);
            });
        oSwap.apply();
        const VkPhysicalDevice device = h.physicalDevice(other);
        ASSERT_NE(VK_NULL_HANDLE, device);
        // The one feature read belongs to enumeration. The same count is checked again after the
        // format queries, so a single further read by them would turn 1 into 2.
        EXPECT_EQ(1, featureCalls);

        h.emulation->enableEtc2Emulation = true;
        // Three identical queries have to give three host queries for the same ETC2 format. A
        // substituted format or an additional probe would show up in `asked`.
        for (int i = 0; i < 3; ++i) {
            VkFormatProperties format{};
            h.state->on_vkGetPhysicalDeviceFormatProperties(
                &h.pool, device, VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, &format);
        }
        // The image query goes through the same format rules, so it must not read the features
        // again either. It also has to leave `asked` at three entries.
        VkImageFormatProperties image{};
        h.state->on_vkGetPhysicalDeviceImageFormatProperties(
            &h.pool, device, VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, VK_IMAGE_TYPE_2D,
            VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0, &image);
        h.emulation->enableEtc2Emulation = false;
    }
    // Checked once the overrides have gone out of scope. The counters are declared outside the
    // block so that they are still there to compare.
    EXPECT_EQ(1, featureCalls);
    EXPECT_EQ(std::vector<VkFormat>(3, VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK), asked);
    h.state->on_vkDestroyInstance(&h.pool, other, nullptr);
}

// Two instances that meet one host physical device: the second enumeration's box takes the
// record, the first instance's box keeps resolving through the table of records, and once the
// second instance took the record with it, that box is refused instead of reading it.
TEST_F(VkDecoderGlobalStateTest, AnOlderBoxOfTheDeviceOutlivesItsRecordSafely) {
    // The host handle behind the fixture's box. The second instance is made to report this same
    // handle, which gives one host device two boxes.
    const VkPhysicalDevice host = zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice);
    const VkInstance other = h.createInstance();
    ASSERT_NE(VK_NULL_HANDLE, other);
    {
        InPlaceOverrides oSwap(h.tableOf(other));
        oSwap.o.override<&VulkanDispatch::vkEnumeratePhysicalDevices>(
            [&](VkInstance, uint32_t* count, VkPhysicalDevice* out) {
                // On a count query `out` is null and only the count is written. Otherwise the
                // shared handle is written when there is room for it.
                if (out && *count) out[0] = host;
                *count = 1;
                return VK_SUCCESS;
            });
        oSwap.apply();
        const VkPhysicalDevice second = h.physicalDevice(other);
        ASSERT_NE(VK_NULL_HANDLE, second);
        // Each instance gets its own box for the device, unlike repeated enumeration on a single
        // instance, which returns the same one.
        EXPECT_NE(physicalDevice, second);
    }
    // The record now belongs to the second enumeration, yet the older box must still lead to it.
    // `robustBufferAccess` is a feature the device has, so a true value shows that a real answer
    // came back and not a cleared structure.
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    h.state->on_vkGetPhysicalDeviceFeatures2(&h.pool, physicalDevice, &features);
    EXPECT_TRUE(features.features.robustBufferAccess);

    // Takes the shared record away while the fixture's own instance stays alive. From here on the
    // older box still has a value but no record to lead to.
    h.state->on_vkDestroyInstance(&h.pool, other, nullptr);
    const uint64_t before = h.refusals();
    // Starts with all bits set, so the zero expected below must have been written by the refusing
    // handler.
    VkFormatProperties format{~0u, ~0u, ~0u};
    h.state->on_vkGetPhysicalDeviceFormatProperties(&h.pool, physicalDevice,
                                                    VK_FORMAT_R8G8B8A8_UNORM, &format);
    // Exactly one refusal: the handler has to count the failed lookup once and then stop.
    EXPECT_EQ(before + 1, h.refusals());
    EXPECT_EQ(0u, format.optimalTilingFeatures);
}

// A mask row for the chosen device with mask 0 takes host visibility from every type.
TEST(VkDecoderGlobalStateMask, MaskRowOfTheChosenDeviceStripsHostVisible) {
    // Builds its own harness instead of using the fixture, because the mask row has to be in place
    // before the device is enumerated and the fixture enumerates in `SetUp`.
    VkStateHarness h;
    if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
    cindra::HostVisibleMemoryMaskEntry row{};
    // The row names its device by device UUID and driver UUID. Both are copied from the
    // emulation's chosen device so that the row matches on whichever host runs the test.
    memcpy(row.deviceUuid, h.emulation->deviceInfo.idProperties.deviceUUID, VK_UUID_SIZE);
    memcpy(row.driverUuid, h.emulation->deviceInfo.idProperties.driverUUID, VK_UUID_SIZE);
    row.memoryTypeMask = 0;
    cindra::addHostVisibleMemoryMask(row);
    const VkInstance instance = h.createInstance();
    const VkPhysicalDevice physicalDevice = h.physicalDevice(instance);
    ASSERT_NE(VK_NULL_HANDLE, physicalDevice);
    VkPhysicalDeviceMemoryProperties memory{};
    h.state->on_vkGetPhysicalDeviceMemoryProperties(&h.pool, physicalDevice, &memory);
    // Checked before the loop, which would pass without testing anything on an empty list. The
    // mask takes a flag from the types and must not remove the types themselves.
    ASSERT_GT(memory.memoryTypeCount, 0u);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        EXPECT_FALSE(memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    }
    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
}

TEST(VkDecoderGlobalStateMask, NvidiaRestrictionRemovesAndCompactsTypes) {
    // The restriction needs both this variable and the vendor ID. With the variable set, the two
    // calls below differ in the vendor alone.
    setenv("BRONTEL_FUNHALL_NO_WHPX", "1", 1);
    EXPECT_TRUE(zandle_vk::shouldApplyNvidiaHostVisibleRestriction(0x10DE));
    EXPECT_FALSE(zandle_vk::shouldApplyNvidiaHostVisibleRestriction(0x1002));
    VkPhysicalDeviceMemoryProperties props{};
    props.memoryTypeCount = 5;
    const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    const VkMemoryPropertyFlags flags[5] = {local, visible, local | visible, visible, local};
    // The heap index holds each type's original position, so after the types move the test can
    // tell which one ended up in which slot.
    for (uint32_t i = 0; i < 5; ++i) props.memoryTypes[i] = {flags[i], i};
    uint32_t removed = 0;
    // No mask row is passed, so the change comes from the restriction alone.
    zandle_vk::maskHostVisibleMemory(std::nullopt, true, &props, &removed);
    // Bit 2 stands for original position 2, the one type that is both device-local and
    // host-visible. Types with just one of the two flags stay. The bits keep the numbering from
    // before the move, so later code can still tell which host type went.
    EXPECT_EQ(1u << 2, removed);
    ASSERT_EQ(4u, props.memoryTypeCount);
    // The types left are the original 0, 1, 3 and 4. Slot 2 therefore holds former type 3 and slot
    // 3 holds former type 4.
    EXPECT_EQ(3u, props.memoryTypes[2].heapIndex);
    EXPECT_EQ(4u, props.memoryTypes[3].heapIndex);
    // The slot freed at the end is cleared, so no stale copy of the last type remains beyond the
    // new count.
    EXPECT_EQ(0u, props.memoryTypes[4].propertyFlags);
    // Environment variables belong to the whole process, so this one is removed before other tests
    // enumerate devices.
    unsetenv("BRONTEL_FUNHALL_NO_WHPX");
}

// A host with two GPUs, the emulation's device second: enumeration keeps only the device whose
// UUID is the emulation's, found through the properties-2 entry the instance table resolves.
// Without such an entry the guest gets the first device and one warning.
namespace two_gpus {
// No driver made this handle, so it must not reach one. The properties-2 override below answers
// for it without forwarding.
const auto kOther = reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x7e57});
// `procAddr` has to be a plain function pointer and cannot capture test state, so it reads the
// real resolver and the replacement query from these two globals.
PFN_vkGetInstanceProcAddr sReal = nullptr;
PFN_vkGetPhysicalDeviceProperties2 sProps2 = nullptr;  // the overridden query, or null
PFN_vkVoidFunction VKAPI_PTR procAddr(VkInstance instance, const char* name) {
    // Answers for both the core name and the KHR name. With `sProps2` null, both come back null,
    // as on a host that lacks the entry. Other names go to the real resolver.
    if (!strcmp(name, "vkGetPhysicalDeviceProperties2") ||
        !strcmp(name, "vkGetPhysicalDeviceProperties2KHR")) {
        return reinterpret_cast<PFN_vkVoidFunction>(sProps2);
    }
    return sReal(instance, name);
}
}  // namespace two_gpus

TEST_F(VkDecoderGlobalStateTest, EnumerationOfTwoGpusKeepsTheEmulationsDevice) {
    const VkPhysicalDevice host = zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice);
    VulkanDispatch* loader = h.emulation->loaderDispatch;
    // Saved before the loader's table is changed. Reading it after the swap would give `procAddr`
    // itself, which would then call itself without end.
    two_gpus::sReal = loader->vkGetInstanceProcAddr;
    for (const bool props2 : {true, false}) {
        SCOPED_TRACE(props2 ? "properties-2 entry" : "no properties-2 entry");
        InPlaceOverrides table(h.tableOf(instance));
        // The order makes each case meaningful. With the entry, the wrong device comes first, so
        // taking the first would fail. Without it, the expected device comes first, because the
        // fallback has nothing but the position to go by.
        const std::vector<VkPhysicalDevice> hostOrder =
            props2 ? std::vector<VkPhysicalDevice>{two_gpus::kOther, host}
                   : std::vector<VkPhysicalDevice>{host, two_gpus::kOther};
        table.o.override<&VulkanDispatch::vkEnumeratePhysicalDevices>(
            [&](VkInstance, uint32_t* count, VkPhysicalDevice* out) {
                // Copies no more handles than the caller has room for: a capacity of 1 gives one
                // handle, a capacity of 2 or more gives two.
                if (out) std::copy_n(hostOrder.begin(), std::min<size_t>(*count, 2), out);
                *count = 2;
                return VK_SUCCESS;
            });
        table.o.override<&VulkanDispatch::vkGetPhysicalDeviceProperties2>(
            [&](VkPhysicalDevice device, VkPhysicalDeviceProperties2* out) {
                if (device != two_gpus::kOther) {
                    // Forwards through the saved table, so the real device reports its real UUID
                    // and matches the emulation's.
                    return table.saved.vkGetPhysicalDeviceProperties2(device, out);
                }
                out->properties = {};
                // Searches the output chain for the ID structure and gives the other device a UUID
                // made of one repeated byte, so that it does not match the emulation's.
                for (auto* s = static_cast<VkBaseOutStructure*>(out->pNext); s; s = s->pNext) {
                    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES) {
                        memset(reinterpret_cast<VkPhysicalDeviceIDProperties*>(s)->deviceUUID,
                               0x5A, VK_UUID_SIZE);
                    }
                }
            });
        // Taken from the overridden table, so it has to follow the override above. Handing out the
        // original entry would pass the made-up handle to the driver.
        two_gpus::sProps2 = props2 ? table.o.table()->vkGetPhysicalDeviceProperties2 : nullptr;
        table.o.table()->vkGetInstanceProcAddr = &two_gpus::procAddr;
        table.apply();
        // The resolver is replaced in the loader's table as well as in the instance's, so the
        // lookup meets `procAddr` whichever of the two it goes through.
        loader->vkGetInstanceProcAddr = &two_gpus::procAddr;

        // Standard error is captured only around the enumeration, so the warnings counted below
        // come from that one call.
        testing::internal::CaptureStderr();
        uint32_t count = 2;
        VkPhysicalDevice devices[2] = {};
        const VkResult result =
            h.state->on_vkEnumeratePhysicalDevices(&h.pool, instance, &count, devices);
        const std::string log = testing::internal::GetCapturedStderr();
        // Restored before the first assertion. A failing `ASSERT` returns from the test at once
        // and would otherwise leave the replaced resolver in the loader's table for later tests.
        loader->vkGetInstanceProcAddr = two_gpus::sReal;

        EXPECT_EQ(VK_SUCCESS, result);
        // There was room for two handles and the host reported two, so a count of 1 shows the
        // filtering. The second element has to stay null.
        ASSERT_EQ(1u, count);
        EXPECT_EQ(host, zandle_vk::try_unbox_VkPhysicalDevice(devices[0]));
        EXPECT_EQ(VK_NULL_HANDLE, devices[1]);
        const char* warning = "warning: failed to vkGetPhysicalDeviceProperties2KHR";
        size_t warnings = 0;
        // Counts occurrences by searching again one character after each hit, so a warning printed
        // twice is counted as two.
        for (size_t at = log.find(warning); at != std::string::npos;
             at = log.find(warning, at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(props2 ? 0u : 1u, warnings) << log;
    }
}

// An NVIDIA device while BRONTEL_FUNHALL_NO_WHPX is set: its device-local host-visible type 2 of
// 5 leaves the guest's view, the later types move down and the record marks type 2 removed.
TEST_F(VkDecoderGlobalStateTest, EnumeratedNvidiaDeviceLosesDeviceLocalHostVisibleTypes) {
    const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    const VkMemoryPropertyFlags flags[5] = {local, visible, local | visible, visible, local};
    VkPhysicalDeviceMemoryProperties injected{};
    injected.memoryTypeCount = 5;
    injected.memoryHeapCount = 1;
    injected.memoryHeaps[0] = {0x40000000, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    // The heap index is 0 for each type because just one heap is injected. The types are told
    // apart by their flags alone in this test.
    for (uint32_t i = 0; i < 5; ++i) injected.memoryTypes[i] = {flags[i], 0};
    setenv("BRONTEL_FUNHALL_NO_WHPX", "1", 1);
    {
        InPlaceOverrides table(h.tableOf(instance));
        table.o.override<&VulkanDispatch::vkGetPhysicalDeviceProperties2>(
            [&](VkPhysicalDevice device, VkPhysicalDeviceProperties2* out) {
                table.saved.vkGetPhysicalDeviceProperties2(device, out);
                // The vendor is changed in both the properties and the properties-2 query, so the
                // test does not depend on which of them enumeration reads. The rest of the real
                // answer is kept, including the UUID that selects the device.
                out->properties.vendorID = 0x10DE;
            });
        table.o.override<&VulkanDispatch::vkGetPhysicalDeviceProperties>(
            [&](VkPhysicalDevice device, VkPhysicalDeviceProperties* out) {
                table.saved.vkGetPhysicalDeviceProperties(device, out);
                out->vendorID = 0x10DE;
            });
        table.o.override<&VulkanDispatch::vkGetPhysicalDeviceMemoryProperties>(
            [&](VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* out) { *out = injected; });
        table.apply();
        // Enumerating again under the overrides rebuilds the device's record but keeps its box, so
        // the handle held by the fixture now shows the restricted types.
        ASSERT_EQ(physicalDevice, h.physicalDevice(instance));
    }
    unsetenv("BRONTEL_FUNHALL_NO_WHPX");
    const VkPhysicalDevice host = zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice);
    // The mask uses host positions: bit 2 is set for the removed type, although the guest now
    // finds another type at position 2.
    EXPECT_EQ(1u << 2, h.records().physicalDeviceInfo.at(host).removedMemoryTypes);
    VkPhysicalDeviceMemoryProperties memory{};
    // Asked after the overrides are gone and still expected to show the injected types, so the
    // guest's view comes from the record and not from a new host query.
    h.state->on_vkGetPhysicalDeviceMemoryProperties(&h.pool, physicalDevice, &memory);
    ASSERT_EQ(4u, memory.memoryTypeCount);
    const VkMemoryPropertyFlags seen[4] = {local, visible, visible, local};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i], memory.memoryTypes[i].propertyFlags) << i;
    // The next enumeration without the injection gives the guest lavapipe's view back.
    ASSERT_EQ(physicalDevice, h.physicalDevice(instance));
    // Each enumeration works out the removed types anew. A mask left over from the last one would
    // hide types that are available again.
    EXPECT_EQ(0u, h.records().physicalDeviceInfo.at(host).removedMemoryTypes);
}

// What the host sees of a guest's device request.
struct SeenDevice {
    // The names and features are copied because the create info belongs to the caller and need not
    // outlive the host call, while the checks run after it.
    std::vector<std::string> names;
    VkPhysicalDeviceFeatures features{};
    std::vector<VkStructureType> chain;
    int calls = 0;
};

TEST_F(VkDecoderGlobalStateTest, DeviceRequestIsRewrittenForTheHost) {
    h.emulation->enableEtc2Emulation = true;
    SeenDevice seen;
    InPlaceOverrides oSwap(h.tableOf(instance));
    auto& o = oSwap.o;
    o.override<&VulkanDispatch::vkCreateDevice>([&](VkPhysicalDevice p,
                                                    const VkDeviceCreateInfo* info,
                                                    const VkAllocationCallbacks* a, VkDevice* out) {
        ++seen.calls;
        for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
            seen.names.emplace_back(info->ppEnabledExtensionNames[i]);
        }
        // Vulkan allows this pointer to be null. The features then stay zero and the robustness
        // check below fails, so that check also shows that a feature structure was passed on.
        if (info->pEnabledFeatures) seen.features = *info->pEnabledFeatures;
        seen.chain = chainTypes(info->pNext);
        return o.underlying().vkCreateDevice(p, info, a, out);
    });
    oSwap.apply();
    VkPhysicalDeviceFeatures guestFeatures{};
    guestFeatures.textureCompressionETC2 = VK_TRUE;
    VkDeviceDeviceMemoryReportCreateInfoEXT memoryReport{};
    memoryReport.sType = VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT;
    // The request combines two extensions the host must not get, one name given twice and one
    // structure to be dropped from the chain, so a single create covers each of these rewrites.
    const VkDevice device =
        h.createDevice(physicalDevice,
                       {"VK_KHR_external_fence_fd", "VK_EXT_device_memory_report",
                        "VK_KHR_maintenance1", "VK_KHR_maintenance1"},
                       &guestFeatures, {}, nullptr, &memoryReport);
    ASSERT_NE(VK_NULL_HANDLE, device);
    ASSERT_EQ(1, seen.calls);
    EXPECT_FALSE(hasName(seen.names, "VK_KHR_external_fence_fd"));
    EXPECT_FALSE(hasName(seen.names, "VK_EXT_device_memory_report"));
    // The duplicate is merged into one entry, not removed altogether: two requests in, one name
    // out.
    EXPECT_EQ(1, std::count(seen.names.begin(), seen.names.end(), "VK_KHR_maintenance1"));
    // The guest did not request this one. It is added for the host, just as buffer robustness is
    // switched on below without being asked for.
    EXPECT_TRUE(hasName(seen.names, "VK_KHR_external_memory_fd"));
    EXPECT_TRUE(seen.features.robustBufferAccess);
    // The emulation provides ETC2 here, so the feature must be cleared in the host's request. The
    // guest's own structure has to stay true, which shows that a copy is rewritten.
    EXPECT_FALSE(seen.features.textureCompressionETC2);
    EXPECT_TRUE(guestFeatures.textureCompressionETC2);
    EXPECT_EQ(std::find(seen.chain.begin(), seen.chain.end(),
                        VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT),
              seen.chain.end());
    // The extension and its feature structure have to go together: both on a host that supports
    // subgroup size control, neither on one that does not.
    const bool subgroup = hasName(seen.names, "VK_EXT_subgroup_size_control");
    EXPECT_EQ(subgroup,
              std::find(seen.chain.begin(), seen.chain.end(),
                        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES) !=
                  seen.chain.end());
    // Image robustness wherever the host offers it.
    uint32_t count = 0;
    // The usual two calls: the first reads the count and the second fills an array of that size.
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkEnumerateDeviceExtensionProperties(
                              &h.pool, physicalDevice, nullptr, &count, nullptr));
    std::vector<VkExtensionProperties> offered(count);
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkEnumerateDeviceExtensionProperties(
                              &h.pool, physicalDevice, nullptr, &count, offered.data()));
    bool imageRobustnessOffered = false;
    for (const VkExtensionProperties& e : offered) {
        imageRobustnessOffered |= strcmp(e.extensionName, "VK_EXT_image_robustness") == 0;
    }
    // The expected value is read from the host's own list, so the check holds in both directions:
    // enabled where offered, and not requested where it is missing.
    EXPECT_EQ(imageRobustnessOffered, hasName(seen.names, "VK_EXT_image_robustness"));
    // A CPU device never gets buffer device addresses.
    EXPECT_FALSE(hasName(seen.names, "VK_KHR_buffer_device_address"));
    h.emulation->enableEtc2Emulation = false;
}

TEST_F(VkDecoderGlobalStateTest, QueuesAreBoxedOnlyAsRequested) {
    VkDeviceQueueCreateInfo plain{};
    plain.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    plain.queueCount = 1;
    const VkDevice device = h.createDevice(physicalDevice, {}, nullptr, {plain});
    ASSERT_NE(VK_NULL_HANDLE, device);
    struct Case {
        // The device was created with one queue in family 0, so only family 0 with index 0 exists.
        // The other rows are one index too many, a family that was not requested, and the largest
        // values for both.
        uint32_t family, index;
        bool boxed;
    } cases[] = {{0, 0, true}, {0, 1, false}, {1, 0, false}, {0xFFFFFFFFu, 0xFFFFFFFFu, false}};
    for (const Case& c : cases) {
        // Starts as a non-null value, so a null result for a missing queue must have been written
        // by the handler.
        VkQueue queue = reinterpret_cast<VkQueue>(uintptr_t{0xdead});
        h.state->on_vkGetDeviceQueue(&h.pool, device, c.family, c.index, &queue);
        EXPECT_EQ(c.boxed, queue != VK_NULL_HANDLE) << c.family << "," << c.index;
        if (c.boxed) {
            EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkQueue(queue));
            // Goes further than checking for a non-null box: the box has to lead to a dispatch
            // table and to a host queue that accepts a real call.
            EXPECT_EQ(VK_SUCCESS, zandle_vk::dispatch_VkQueue(queue)->vkQueueWaitIdle(
                                      zandle_vk::unbox_VkQueue(queue)));
        }
    }
    // Later handlers find the device's default queue and its names.
    {
        const VkDevice host = zandle_vk::try_unbox_VkDevice(device);
        VkQueue queue = VK_NULL_HANDLE;
        // Starts at 7, so the 0 expected later has to come from the lookup.
        uint32_t family = 7;
        std::mutex* queueLock = nullptr;
        // The functions ending in `Locked` expect their caller to hold the state lock, so it is
        // taken around all three calls.
        h.state->lock();
        EXPECT_TRUE(h.records().getDefaultQueueForDeviceLocked(host, &queue, &family, &queueLock));
        // The failed lookup gets the same output variables on purpose. The checks after the unlock
        // still find the first call's lock and queue in them, so a failure must leave the outputs
        // untouched.
        EXPECT_FALSE(h.records().getDefaultQueueForDeviceLocked(VK_NULL_HANDLE, &queue, &family,
                                                                &queueLock));
        EXPECT_FALSE(h.records().isDeviceExtensionEnabledLocked(host, "VK_KHR_external_fence_fd"));
        h.state->unlock();
        EXPECT_EQ(0u, family);
        EXPECT_NE(nullptr, queueLock);
        VkQueue boxed = VK_NULL_HANDLE;
        h.state->on_vkGetDeviceQueue(&h.pool, device, 0, 0, &boxed);
        // The default queue in the records is a host handle, so the guest's box is resolved before
        // the two are compared.
        EXPECT_EQ(queue, zandle_vk::try_unbox_VkQueue(boxed));
        EXPECT_FALSE(
            h.records().isMorvelInstance(zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice)));
    }
    h.state->on_vkDestroyDevice(&h.pool, device, nullptr);

    // A family or count the host lacks never reaches it.
    int hostCalls = 0;
    // Set up after the first device was made, so `hostCalls` counts just the creates that follow.
    InPlaceOverrides oSwap(h.tableOf(instance));
    auto& o = oSwap.o;
    o.override<&VulkanDispatch::vkCreateDevice>([&](VkPhysicalDevice p,
                                                    const VkDeviceCreateInfo* info,
                                                    const VkAllocationCallbacks* a, VkDevice* out) {
        ++hostCalls;
        return o.underlying().vkCreateDevice(p, info, a, out);
    });
    oSwap.apply();
    VkDeviceQueueCreateInfo family1 = plain;
    family1.queueFamilyIndex = 1;
    VkDeviceQueueCreateInfo tooMany = plain;
    tooMany.queueCount = 2;
    // Each request differs from the valid one in a single field: the family becomes 1, or the
    // count becomes 2. The error can then come only from that field.
    for (const VkDeviceQueueCreateInfo& bad : {family1, tooMany}) {
        // Read again for each request, so each must add exactly one refusal.
        const uint64_t refusedBefore = h.refusals();
        VkResult result = VK_SUCCESS;
        EXPECT_EQ(VK_NULL_HANDLE, h.createDevice(physicalDevice, {}, nullptr, {bad}, &result));
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, result);
        EXPECT_EQ(refusedBefore + 1, h.refusals());
    }
    // Nor does a create that asks for no queue (lavapipe read the first request all the same).
    {
        VkDeviceCreateInfo noQueue{};
        noQueue.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        VkDevice out = reinterpret_cast<VkDevice>(uintptr_t{0xdead});
        const uint64_t refusedBefore = h.refusals();
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
                  h.state->on_vkCreateDevice(&h.pool, physicalDevice, &noQueue, nullptr, &out));
        // The output held a non-null value before the call. A refused create has to clear it, so
        // that the guest cannot take the old value for a device.
        EXPECT_EQ(VK_NULL_HANDLE, out);
        EXPECT_EQ(refusedBefore + 1, h.refusals());
    }
    // Nor does a device group naming another physical device than the one the create is on (a
    // guest's unknown one arrives as null, which made lavapipe fault), or more than it.
    const VkPhysicalDevice host = zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice);
    // The first row is used with a count of 1 and holds a null device. The second is used with a
    // count of 2 and names the right device twice, so there the number alone is wrong.
    const VkPhysicalDevice groups[][2] = {{VK_NULL_HANDLE, VK_NULL_HANDLE}, {host, host}};
    const uint32_t groupCounts[] = {1, 2};
    for (size_t i = 0; i < 2; ++i) {
        VkDeviceGroupDeviceCreateInfo group{};
        group.sType = VK_STRUCTURE_TYPE_DEVICE_GROUP_DEVICE_CREATE_INFO;
        group.physicalDeviceCount = groupCounts[i];
        group.pPhysicalDevices = groups[i];
        const uint64_t refusedBefore = h.refusals();
        VkResult result = VK_SUCCESS;
        EXPECT_EQ(VK_NULL_HANDLE, h.createDevice(physicalDevice, {}, nullptr, {}, &result, &group));
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, result);
        EXPECT_EQ(refusedBefore + 1, h.refusals());
    }
    // Five creates were refused by now: two for their queues, one for having none and two for
    // their group. None of them may have reached the host.
    EXPECT_EQ(0, hostCalls);
    // The group of the one physical device is made.
    VkDeviceGroupDeviceCreateInfo group{};
    group.sType = VK_STRUCTURE_TYPE_DEVICE_GROUP_DEVICE_CREATE_INFO;
    group.physicalDeviceCount = 1;
    group.pPhysicalDevices = &host;
    const VkDevice grouped = h.createDevice(physicalDevice, {}, nullptr, {}, nullptr, &group);
    EXPECT_NE(VK_NULL_HANDLE, grouped);
    // This valid group is the first create to get through, so the count goes from 0 to 1. It also
    // shows that the override was in place during the refusals above.
    EXPECT_EQ(1, hostCalls);
    if (grouped) h.state->on_vkDestroyDevice(&h.pool, grouped, nullptr);
}

// Each handler refuses an unknown, wrong-type or departed target: no host call, zeroed
// outputs, one refusal each.
TEST_F(VkDecoderGlobalStateTest, HandlersRefuseTargetsThatDoNotResolve) {
    const VkDevice device = h.createDevice(physicalDevice);
    ASSERT_NE(VK_NULL_HANDLE, device);
    // A physical device whose instance is gone.
    const VkInstance other = h.createInstance();
    // Boxed while its instance still exists, because a device can no longer be enumerated once the
    // instance is gone.
    const VkPhysicalDevice orphan = h.physicalDevice(other);
    ASSERT_NE(VK_NULL_HANDLE, orphan);

    int hostCalls = 0;
    // The overrides count host calls made through the live instance's table, so a handler that
    // fell back to that instance for a bad target would be caught.
    InPlaceOverrides oSwap(h.tableOf(instance));
    auto& o = oSwap.o;
    o.override<&VulkanDispatch::vkGetPhysicalDeviceFeatures>(
        [&](VkPhysicalDevice p, VkPhysicalDeviceFeatures* f) {
            ++hostCalls;
            o.underlying().vkGetPhysicalDeviceFeatures(p, f);
        });
    o.override<&VulkanDispatch::vkGetPhysicalDeviceFormatProperties>(
        [&](VkPhysicalDevice p, VkFormat f, VkFormatProperties* out) {
            ++hostCalls;
            o.underlying().vkGetPhysicalDeviceFormatProperties(p, f, out);
        });
    o.override<&VulkanDispatch::vkCreateDevice>([&](VkPhysicalDevice p, const VkDeviceCreateInfo* i,
                                                    const VkAllocationCallbacks* a, VkDevice* out) {
        ++hostCalls;
        return o.underlying().vkCreateDevice(p, i, a, out);
    });
    oSwap.apply();
    // From here on `orphan` has a value the guest once received but no instance behind it.
    h.state->on_vkDestroyInstance(&h.pool, other, nullptr);

    const VkPhysicalDevice targets[] = {
        reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x123456789}),  // unknown
        reinterpret_cast<VkPhysicalDevice>(device),                  // another type
        orphan,                                                      // instance destroyed
    };
    using Call = std::function<bool(VkPhysicalDevice)>;  // true when the output is zero
    // Each entry fills its output with non-zero data, calls one handler and returns true only if
    // the output was cleared, and for the last two also if the error code is right. One loop can
    // then run all five against each target.
    const std::vector<std::pair<const char*, Call>> handlers = {
        {"features",
         [&](VkPhysicalDevice p) {
             VkPhysicalDeviceFeatures f;
             memset(&f, 0xFF, sizeof(f));
             h.state->on_vkGetPhysicalDeviceFeatures(&h.pool, p, &f);
             // The structure consists of 32-bit booleans alone, so it has no padding and a byte
             // comparison is exact.
             const VkPhysicalDeviceFeatures zero{};
             return memcmp(&f, &zero, sizeof(f)) == 0;
         }},
        {"format",
         [&](VkPhysicalDevice p) {
             VkFormatProperties f{~0u, ~0u, ~0u};
             h.state->on_vkGetPhysicalDeviceFormatProperties(&h.pool, p, VK_FORMAT_R8_UNORM, &f);
             return f.linearTilingFeatures == 0 && f.optimalTilingFeatures == 0 &&
                    f.bufferFeatures == 0;
         }},
        {"memory",
         [&](VkPhysicalDevice p) {
             VkPhysicalDeviceMemoryProperties m;
             memset(&m, 0xFF, sizeof(m));
             h.state->on_vkGetPhysicalDeviceMemoryProperties(&h.pool, p, &m);
             // Checking the two counts is enough here: with both at 0, a caller reads none of the
             // array entries.
             return m.memoryTypeCount == 0 && m.memoryHeapCount == 0;
         }},
        {"extensions",
         [&](VkPhysicalDevice p) {
             uint32_t count = 7;
             return h.state->on_vkEnumerateDeviceExtensionProperties(
                        &h.pool, p, nullptr, &count, nullptr) == VK_ERROR_INITIALIZATION_FAILED &&
                    count == 0;
         }},
        {"device",
         [&](VkPhysicalDevice p) {
             VkResult result = VK_SUCCESS;
             return h.createDevice(p, {}, nullptr, {}, &result) == VK_NULL_HANDLE &&
                    result == VK_ERROR_INITIALIZATION_FAILED;
         }},
    };
    for (const auto& [name, call] : handlers) {
        for (VkPhysicalDevice target : targets) {
            // Sampled before each call: five handlers with three targets make 15 calls, and each
            // has to add exactly one refusal.
            const uint64_t before = h.refusals();
            EXPECT_TRUE(call(target)) << name;
            EXPECT_EQ(before + 1, h.refusals()) << name;
        }
    }
    EXPECT_EQ(0, hostCalls);

    // Device targets: unknown and another type.
    for (VkDevice target : {reinterpret_cast<VkDevice>(uintptr_t{0x42}),
                            reinterpret_cast<VkDevice>(physicalDevice)}) {
        const uint64_t before = h.refusals();
        VkQueue queue = reinterpret_cast<VkQueue>(uintptr_t{0xdead});
        h.state->on_vkGetDeviceQueue(&h.pool, target, 0, 0, &queue);
        EXPECT_EQ(VK_NULL_HANDLE, queue);
        h.state->on_vkDestroyDevice(&h.pool, target, nullptr);
        // Two handlers ran on the target, the queue query and the destroy, so the counter rises by
        // two.
        EXPECT_EQ(before + 2, h.refusals());
    }
    // The destroys with bad targets must not have touched the real device. It is left for
    // `TearDown`, where destroying the instance takes its devices with it.
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDevice(device));
}

TEST_F(VkDecoderGlobalStateTest, DestroyingTheInstanceDestroysItsDevices) {
    const VkDevice device = h.createDevice(physicalDevice);
    ASSERT_NE(VK_NULL_HANDLE, device);
    VkQueue queue = VK_NULL_HANDLE;
    h.state->on_vkGetDeviceQueue(&h.pool, device, 0, 0, &queue);
    ASSERT_NE(VK_NULL_HANDLE, queue);
    // The host handles are read now because the boxes stop resolving once the instance is
    // destroyed, and the record checks below need them as keys.
    const VkDevice hostDevice = zandle_vk::try_unbox_VkDevice(device);
    const VkPhysicalDevice hostPhysicalDevice =
        zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice);

    // When the host instance goes, its device is gone already.
    int instanceDestroys = 0;
    bool deviceWasGone = false;
    InPlaceOverrides oSwap(h.emulation->loaderDispatch);
    auto& o = oSwap.o;
    o.override<&VulkanDispatch::vkDestroyInstance>(
        [&](VkInstance i, const VkAllocationCallbacks* a) {
            ++instanceDestroys;
            // Evaluated before the call is forwarded, so it shows the state at the moment the host
            // instance is about to go. Both the record and the box of the device must be gone by
            // then, since Vulkan requires child objects to be destroyed before their instance.
            deviceWasGone = h.records().deviceInfo.count(hostDevice) == 0 &&
                            zandle_vk::try_unbox_VkDevice(device) == VK_NULL_HANDLE;
            o.underlying().vkDestroyInstance(i, a);
        });
    oSwap.apply();
    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
    // Tells `TearDown` that the instance is gone already.
    instance = VK_NULL_HANDLE;
    EXPECT_EQ(1, instanceDestroys);
    EXPECT_TRUE(deviceWasGone);
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDevice(device));
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkQueue(queue));
    EXPECT_EQ(0u, h.records().deviceInfo.count(hostDevice));
    // The whole table is expected to be empty and not just one entry missing, because the test's
    // only device was the one destroyed with the instance.
    EXPECT_TRUE(h.records().queueInfo.empty());
    // Nothing of the instance's physical device is kept.
    EXPECT_EQ(0u, h.records().physicalDeviceInfo.count(hostPhysicalDevice));
    EXPECT_EQ(0u, h.records().physicalDeviceToInstance.count(hostPhysicalDevice));
}

// Removals a device deferred run before the device goes, whether the guest destroys the device
// or its instance: each callback once, while the host device is still there, and the box stops
// resolving.
TEST_F(VkDecoderGlobalStateTest, DelayedRemovesRunBeforeTheirDeviceIsDestroyed) {
    // The order matters: the first pass destroys only its device and keeps the fixture's instance,
    // which the second pass needs for a new device and then destroys.
    for (const bool viaInstance : {false, true}) {
        SCOPED_TRACE(viaInstance ? "instance destroyed" : "device destroyed");
        const VkDevice device = h.createDevice(physicalDevice);
        ASSERT_NE(VK_NULL_HANDLE, device);
        const VkDevice hostDevice = zandle_vk::try_unbox_VkDevice(device);
        // The box holds a number that no driver made, so the removal has to work on the box alone
        // without handing the value to the host.
        const VkSemaphore boxed = h.state->new_boxed_non_dispatchable_VkSemaphore(
            reinterpret_cast<VkSemaphore>(uintptr_t{0x5e5e}));
        ASSERT_NE(VK_NULL_HANDLE, boxed);
        int runs = 0;
        bool deviceWasLive = false;
        // The removal is filed under the host device handle, not the boxed one. That key ties it
        // to the device's teardown, and the count at the end is read with the same key.
        zandle_vk::boxedHandleManager().appendDelayedRemove(
            reinterpret_cast<uint64_t>(boxed), reinterpret_cast<uint64_t>(hostDevice), [&] {
                ++runs;
                // Looks at the records from inside the callback: the device still has to be
                // recorded while its deferred removals run. A teardown that erased the record
                // first would leave this false.
                deviceWasLive = h.records().deviceInfo.count(hostDevice) == 1;
            });
        if (viaInstance) {
            h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
            instance = VK_NULL_HANDLE;
        } else {
            h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
        }
        // Exactly one run: 0 would mean that the removal was lost with the device, 2 that it ran
        // again later in the teardown.
        EXPECT_EQ(1, runs);
        EXPECT_TRUE(deviceWasLive);
        EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkSemaphore(boxed));
        EXPECT_EQ(0u, zandle_vk::boxedHandleManager().delayedRemoveCount(
                          reinterpret_cast<uint64_t>(hostDevice)));
    }
}

TEST(VkDecoderGlobalStateThreads, FirstCallsMeetOneObjectAndTheLockIsRecursive) {
    VkDecoderGlobalState* seen[2] = {};
    // Holds both threads in a spin until they are running, so that their calls to `get` come as
    // close together as possible. If the object was not made before, they compete to make it.
    std::atomic<bool> go{false};
    std::thread a([&] {
        while (!go) {
        }
        seen[0] = VkDecoderGlobalState::get();
    });
    std::thread b([&] {
        while (!go) {
        }
        seen[1] = VkDecoderGlobalState::get();
    });
    go = true;
    a.join();
    b.join();
    // Compared after both joins, so the two writes are complete and visible here without a lock.
    EXPECT_EQ(seen[0], seen[1]);

    VkStateHarness h;
    if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
    // The create and the destroy take the state lock themselves while this thread already holds
    // it. With a lock that is not recursive, the test would hang here.
    h.state->lock();
    const VkInstance instance = h.createInstance();
    // An `EXPECT` and not an `ASSERT`: returning at this point would leave the state lock held.
    EXPECT_NE(VK_NULL_HANDLE, instance);
    h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
    h.state->unlock();
}

// Without the emulation every handler refuses.
void handlersRefuseWithoutTheEmulation() {
    // This has to hold before the rest means anything: if an emulation already exists in the
    // process, the handlers would succeed instead of refusing.
    ASSERT_EQ(nullptr, getGlobalVkEmulation());
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    tavoro::base::BumpPool pool;
    VkDecoderContext context{};
    const uint64_t before = VkDecoderGlobalState::refusedCommands();
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    // The handle here and the version below start as non-zero values, so the checks show that a
    // refusing handler clears its outputs.
    VkInstance instance = reinterpret_cast<VkInstance>(uintptr_t{0x99});
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              state->on_vkCreateInstance(&pool, &info, nullptr, &instance, context));
    EXPECT_EQ(VK_NULL_HANDLE, instance);
    uint32_t version = 7;
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED,
              state->on_vkEnumerateInstanceVersion(&pool, &version));
    EXPECT_EQ(0u, version);
    // One refusal for the create and one for the version query. The counter is read as a
    // difference, so its starting value does not matter.
    EXPECT_EQ(before + 2, VkDecoderGlobalState::refusedCommands());
}

// In a process of its own (the binary started again for this case alone): the emulation that
// other cases make lives as long as their process.
TEST(VkDecoderGlobalStateNoEmulation, HandlersRefuse) {
    nimbrel::testing::runInOwnProcess(handlersRefuseWithoutTheEmulation);
}

}  // namespace
