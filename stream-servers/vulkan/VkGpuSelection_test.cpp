/*
 * Tests the GPU listing and ranking against a scripted driver. Fake entry points answer from the
 * global gWorld: a test fills it, and the fixture's enumerate builds dispatch tables over the
 * fakes, runs getRenderingDevices and returns the records along with the captured log. Ranking is
 * tested on hand-made records without a driver. The last test builds real VkGpuSelection objects
 * in child processes, steered through environment variables.
 */
#include "stream-servers/vulkan/VkGpuSelection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VulkanLoader.h"

namespace cindra {
namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A scripted driver behind fake instance tables.
struct FakeDevice {
    VkPhysicalDeviceProperties properties{};
    std::vector<std::string> extensions;
    // By default there is one graphics family with a single queue, so a test that says nothing
    // about queues still gets a device with graphics.
    std::vector<VkQueueFamilyProperties> families{{VK_QUEUE_GRAPHICS_BIT, 1, 0, {1, 1, 1}}};
    VkDriverId driverId = VkDriverId(0);
    std::string driverName, driverInfo;
    bool fillDriverTexts = false;            // fill both arrays completely, without a terminator
    uint8_t deviceUuid = 0, driverUuid = 0;  // every byte of the UUIDs
    VkPipelineStageFlags checkpointStages = 0;
    bool failExtensions = false;
    bool shrinkExtensions = false;  // the second call gives one fewer
};

// The fakes are plain function pointers without a context argument, so their script has to be
// global state. The fixture resets it before each test.
struct FakeWorld {
    std::vector<FakeDevice> devices;
    std::vector<std::string> instanceExtensions = {"VK_KHR_external_memory_capabilities",
                                                   "VK_KHR_get_physical_device_properties2"};
    // The first two switches hide a name from getInstanceProcAddr; queueFamilies2 leaves its
    // pointer out of the instance table instead.
    bool properties2 = true;
    bool features2 = true;
    bool queueFamilies2 = true;
    VkResult enumerateResult = VK_SUCCESS;
} gWorld;

FakeDevice& deviceOf(VkPhysicalDevice handle) {
    // Handles are the list index plus one, so that device 0 does not get the null handle. A handle
    // out of range makes at() throw.
    return gWorld.devices.at(reinterpret_cast<uintptr_t>(handle) - 1);
}

VkExtensionProperties extension(const std::string& name) {
    VkExtensionProperties e{};
    snprintf(e.extensionName, sizeof(e.extensionName), "%s", name.c_str());
    return e;
}

// Follows Vulkan's two-call pattern: without an output array it gives the count, otherwise it
// writes at most the caller's count and reports VK_INCOMPLETE when some were left out. With 3
// entries and room for 2 it writes 2. The caller may pass a different size on the second call,
// which is how a shrinking list is played.
template <typename T, typename Fill>
VkResult twoCalls(uint32_t* count, T* out, size_t have, Fill fill) {
    if (!out) {
        *count = static_cast<uint32_t>(have);
        return VK_SUCCESS;
    }
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(have));
    for (uint32_t i = 0; i < n; ++i) out[i] = fill(i);
    *count = n;
    return n < have ? VK_INCOMPLETE : VK_SUCCESS;
}

VkResult VKAPI_PTR enumerateDevices(VkInstance, uint32_t* count, VkPhysicalDevice* out) {
    if (gWorld.enumerateResult != VK_SUCCESS) return gWorld.enumerateResult;
    return twoCalls(count, out, gWorld.devices.size(), [](uint32_t i) {
        return reinterpret_cast<VkPhysicalDevice>(uintptr_t(i) + 1);
    });
}

VkResult VKAPI_PTR enumerateInstanceExtensions(const char*, uint32_t* count,
                                               VkExtensionProperties* out) {
    return twoCalls(count, out, gWorld.instanceExtensions.size(),
                    [](uint32_t i) { return extension(gWorld.instanceExtensions[i]); });
}

void VKAPI_PTR getProperties(VkPhysicalDevice d, VkPhysicalDeviceProperties* out) {
    *out = deviceOf(d).properties;
}

void VKAPI_PTR getMemoryProperties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* out) {
    *out = {};
    out->memoryTypeCount = 1;
}

VkResult VKAPI_PTR enumerateDeviceExtensions(VkPhysicalDevice d, const char*, uint32_t* count,
                                             VkExtensionProperties* out) {
    FakeDevice& dev = deviceOf(d);
    if (dev.failExtensions) return VK_ERROR_INITIALIZATION_FAILED;
    size_t have = dev.extensions.size();
    // Only the filling call is shortened: a list of 2 is announced as 2 and then delivered as 1
    // with VK_SUCCESS.
    if (out && dev.shrinkExtensions) --have;
    return twoCalls(count, out, have, [&](uint32_t i) { return extension(dev.extensions[i]); });
}

void VKAPI_PTR getQueueFamilies(VkPhysicalDevice d, uint32_t* count, VkQueueFamilyProperties* out) {
    twoCalls(count, out, deviceOf(d).families.size(),
             [&](uint32_t i) { return deviceOf(d).families[i]; });
}

void VKAPI_PTR getQueueFamilies2(VkPhysicalDevice d, uint32_t* count,
                                 VkQueueFamilyProperties2* out) {
    FakeDevice& dev = deviceOf(d);
    if (!out) {
        *count = static_cast<uint32_t>(dev.families.size());
        return;
    }
    for (uint32_t i = 0; i < *count && i < dev.families.size(); ++i) {
        out[i].queueFamilyProperties = dev.families[i];
        // Reads pNext without a test, so the caller must have chained a checkpoint structure to
        // each record, as queryQueueFamilies does.
        static_cast<VkQueueFamilyCheckpointPropertiesNV*>(out[i].pNext)
            ->checkpointExecutionStageMask = dev.checkpointStages;
    }
}

void VKAPI_PTR getProperties2(VkPhysicalDevice d, VkPhysicalDeviceProperties2* out) {
    FakeDevice& dev = deviceOf(d);
    out->properties = dev.properties;
    // Walks the chain by structure type, as a driver does, and so fills only what the caller
    // linked. An ID structure left out of the chain keeps its zeros, which lets a test see whether
    // it was chained.
    for (auto* s = static_cast<VkBaseOutStructure*>(out->pNext); s; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES) {
            auto* id = reinterpret_cast<VkPhysicalDeviceIDProperties*>(s);
            memset(id->deviceUUID, dev.deviceUuid, VK_UUID_SIZE);
            memset(id->driverUUID, dev.driverUuid, VK_UUID_SIZE);
        } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES) {
            auto* driver = reinterpret_cast<VkPhysicalDeviceDriverProperties*>(s);
            driver->driverID = dev.driverId;
            if (dev.fillDriverTexts) {
                // No terminator is left in either array, so a reader that relies on one would run
                // past the end.
                memset(driver->driverName, 'n', sizeof(driver->driverName));
                memset(driver->driverInfo, 'i', sizeof(driver->driverInfo));
            } else {
                snprintf(driver->driverName, sizeof(driver->driverName), "%s",
                         dev.driverName.c_str());
                snprintf(driver->driverInfo, sizeof(driver->driverInfo), "%s",
                         dev.driverInfo.c_str());
            }
        }
    }
}

void VKAPI_PTR getFeatures2(VkPhysicalDevice, VkPhysicalDeviceFeatures2* out) {
    static_cast<VkPhysicalDeviceSamplerYcbcrConversionFeatures*>(out->pNext)
        ->samplerYcbcrConversion = VK_TRUE;
}

// Each query is known under one name only, and it is the second that getRenderingDevices asks for:
// the core name for properties and the KHR name for features. A lookup that stopped at its first
// name would find neither.
PFN_vkVoidFunction VKAPI_PTR getInstanceProcAddr(VkInstance, const char* name) {
    if (gWorld.properties2 && strcmp(name, "vkGetPhysicalDeviceProperties2") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(getProperties2);
    }
    if (gWorld.features2 && strcmp(name, "vkGetPhysicalDeviceFeatures2KHR") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(getFeatures2);
    }
    return nullptr;
}

class VkGpuSelectionTest : public testing::Test {
protected:
    // gWorld and the environment outlive a test, so without this the settings of one would carry
    // over into the next.
    void SetUp() override {
        gWorld = FakeWorld();
        unsetenv("NIMBREL_ENABLE_AMD_MARKERS");
    }

    // The CPU type adds nothing to the score, and vendor ID 0x1002 takes the general 10, 10 and 12
    // bit version split. With API version 1.1 the device has driver properties only if it lists
    // the extension.
    static FakeDevice device(const char* name,
                             VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_CPU) {
        FakeDevice d;
        snprintf(d.properties.deviceName, sizeof(d.properties.deviceName), "%s", name);
        d.properties.deviceType = type;
        d.properties.vendorID = 0x1002;
        d.properties.apiVersion = VK_API_VERSION_1_1;
        return d;
    }

    // Runs the listing once on freshly built tables, so a test may change gWorld and call it
    // again. The instance table gets no vkGetInstanceProcAddr, so the lookups must go past it to
    // the loader's.
    std::vector<DeviceSupportInfo> enumerate(std::string* log = nullptr) {
        zandle_vk::VulkanDispatch loader{};
        loader.vkEnumerateInstanceExtensionProperties = enumerateInstanceExtensions;
        loader.vkGetInstanceProcAddr = getInstanceProcAddr;
        zandle_vk::VulkanDispatch table{};
        table.vkEnumeratePhysicalDevices = enumerateDevices;
        table.vkGetPhysicalDeviceProperties = getProperties;
        table.vkGetPhysicalDeviceMemoryProperties = getMemoryProperties;
        table.vkEnumerateDeviceExtensionProperties = enumerateDeviceExtensions;
        table.vkGetPhysicalDeviceQueueFamilyProperties = getQueueFamilies;
        if (gWorld.queueFamilies2)
            table.vkGetPhysicalDeviceQueueFamilyProperties2 = getQueueFamilies2;
        // Calling an empty std::function throws, so a test without an edit gets one that does
        // nothing.
        if (!tableEdit) tableEdit = [](zandle_vk::VulkanDispatch*) {};
        tableEdit(&table);
        CaptureStderr();
        auto devices = getRenderingDevices(loader, table, reinterpret_cast<VkInstance>(0x1));
        const std::string err = GetCapturedStderr();
        if (log) *log = err;
        return devices;
    }

    // Runs after the table is filled, so a test can take single entry points away. It stays in
    // force for later enumerate calls of the same test.
    std::function<void(zandle_vk::VulkanDispatch*)> tableEdit;
};

TEST_F(VkGpuSelectionTest, QueueFamiliesNeedQueues) {
    FakeDevice d = device("gpu");
    // Family 0 has both capabilities but no queues. It must be skipped without renumbering, so
    // compute is expected at index 1 and graphics at index 2.
    d.families = {{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 0, 0, {}},
                  {VK_QUEUE_COMPUTE_BIT, 1, 0, {}},
                  {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT, 2, 0, {}}};
    // A device left without usable queues loses both flags but is still listed and logged.
    FakeDevice empty = device("none");
    empty.families = {{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 0, 0, {}}};
    gWorld.devices = {d, empty};
    std::string log;
    auto devices = enumerate(&log);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].graphicsQueueFamilyIndices, std::vector<uint32_t>{2});
    EXPECT_EQ(devices[0].computeQueueFamilyIndices, std::vector<uint32_t>{1});
    EXPECT_TRUE(devices[0].hasGraphicsQueueFamily && devices[0].hasComputeQueueFamily);
    EXPECT_FALSE(devices[1].hasGraphicsQueueFamily || devices[1].hasComputeQueueFamily);
    EXPECT_THAT(log, HasSubstr("Found rendering GPU: gpu"));
    EXPECT_THAT(log, HasSubstr("Found rendering GPU: none"));
}

TEST_F(VkGpuSelectionTest, AmdMarkersNeedExactlyOne) {
    FakeDevice d = device("gpu");
    d.extensions = {"VK_AMD_buffer_marker"};
    gWorld.devices = {d};
    // A trailing blank, a longer number, a word and zero must leave the markers off, even though
    // the device has the extension.
    for (const char* value : {"1 ", "11", "true", "0"}) {
        setenv("NIMBREL_ENABLE_AMD_MARKERS", value, 1);
        EXPECT_FALSE(enumerate().at(0).supportsAmdBufferMarker) << value;
    }
    setenv("NIMBREL_ENABLE_AMD_MARKERS", "1", 1);
    EXPECT_TRUE(enumerate().at(0).supportsAmdBufferMarker);
    // The variable alone is not enough either: it is still 1 here, but the extension is gone.
    gWorld.devices[0].extensions.clear();
    EXPECT_FALSE(enumerate().at(0).supportsAmdBufferMarker);
}

TEST_F(VkGpuSelectionTest, DriverTexts) {
    // driverProperties decides whether the device lists the extension, and the two texts are the
    // expected results. The rows cover the three version splits and driver IDs inside and past the
    // named range. The row of zeros shows that the raw numbers print as a plain 0 then, without
    // the 0x prefix.
    struct Case {
        uint32_t vendor, version;
        VkDriverId driverId;
        bool driverProperties;
        const char* vendorText;
        const char* versionText;
    } cases[] = {
        {0x10DE, (470u << 22) | (57u << 14) | (2u << 6) | 3u, VkDriverId(0), false, "Vendor 0x10de",
         "Driver Version 0x758e4083 Decoded As 470.57.2.3"},
        {0x8086, (101u << 14) | 4146u, VkDriverId(0), false, "Vendor 0x8086",
         "Driver Version 0x195032 Decoded As 101.4146"},
        {0, 0, VkDriverId(0), false, "Vendor 0", "Driver Version 0 Decoded As 0.0.0"},
        {0x1002, (2u << 22) | (3u << 12) | 4u, VK_DRIVER_ID_MESA_RADV, true, "drv (Vendor 0x1002)",
         "info (VK_DRIVER_ID_MESA_RADV Driver Version 0x803004 Decoded As 2.3.4)"},
        {0x1002, 1, VkDriverId(21), true, "drv (Vendor 0x1002)",
         "info (Unhandled VkDriverId Driver Version 0x1 Decoded As 0.0.1)"},
        // A zero driver id keeps the plain texts.
        {0x1002, 1, VkDriverId(0), true, "Vendor 0x1002", "Driver Version 0x1 Decoded As 0.0.1"},
    };
    for (const Case& c : cases) {
        FakeDevice d = device("gpu");
        d.properties.vendorID = c.vendor;
        d.properties.driverVersion = c.version;
        d.driverId = c.driverId;
        // These texts are set for every row, so the rows without driver properties also show that
        // they are not used there.
        d.driverName = "drv";
        d.driverInfo = "info";
        if (c.driverProperties) d.extensions = {"VK_KHR_driver_properties"};
        gWorld.devices = {d};
        const DeviceSupportInfo info = enumerate().at(0);
        EXPECT_EQ(info.supportsDriverProperties, c.driverProperties);
        EXPECT_EQ(info.driverVendor, c.vendorText);
        EXPECT_EQ(info.driverVersion, c.versionText);
    }
}

TEST_F(VkGpuSelectionTest, DriverTextsStayWithinTheirArrays) {
    FakeDevice d = device("gpu");
    d.properties.apiVersion = VK_API_VERSION_1_2;  // driver properties without the extension
    d.driverId = VK_DRIVER_ID_MESA_LLVMPIPE;
    d.fillDriverTexts = true;
    gWorld.devices = {d};
    const DeviceSupportInfo info = enumerate().at(0);
    // The whole array must come through, followed at once by the raw vendor number.
    EXPECT_EQ(info.driverVendor, std::string(VK_MAX_DRIVER_NAME_SIZE, 'n') + " (Vendor 0x1002)");
    EXPECT_EQ(info.driverVersion.substr(0, VK_MAX_DRIVER_INFO_SIZE + 2),
              std::string(VK_MAX_DRIVER_INFO_SIZE, 'i') + " (");
}

TEST_F(VkGpuSelectionTest, IdPropertiesAndDescription) {
    FakeDevice d = device("gpu");
    d.deviceUuid = 7;
    // 200 lies above 127, so a byte treated as a signed character would not print as 200.
    d.driverUuid = 200;
    gWorld.devices = {d};
    DeviceSupportInfo info = enumerate().at(0);
    EXPECT_TRUE(info.supportsIdProperties);
    EXPECT_EQ(info.idProperties.pNext, nullptr);
    std::string want = "gpu deviceUUID: ";
    for (int i = 0; i < 16; ++i) want += "7 ";
    want += " driverUuid: ";
    for (int i = 0; i < 16; ++i) want += "200 ";
    EXPECT_EQ(describeRenderingDevice(info), want);

    // Without the instance's external-memory extensions properties-2 still runs, unchained.
    gWorld.instanceExtensions = {"VK_KHR_get_physical_device_properties2"};
    info = enumerate().at(0);
    EXPECT_FALSE(info.supportsIdProperties);
    // The script still says 7, so a zero here shows that the ID structure was not chained, while
    // the vendor text shows that the query ran.
    EXPECT_EQ(info.idProperties.deviceUUID[0], 0);
    EXPECT_EQ(info.driverVendor, "Vendor 0x1002");
    EXPECT_EQ(describeRenderingDevice(info), "gpu");
}

TEST_F(VkGpuSelectionTest, MissingProperties2OnlyWarns) {
    gWorld.devices = {device("gpu")};
    gWorld.properties2 = false;
    std::string log;
    const DeviceSupportInfo info = enumerate(&log).at(0);
    EXPECT_THAT(log, HasSubstr("warning: device claims to support ID properties but "
                               "vkGetPhysicalDeviceProperties2 could not be found"));
    EXPECT_FALSE(info.supportsIdProperties);
    // Both texts are built only when the properties query exists, so they are empty here and not
    // the plain numbers.
    EXPECT_TRUE(info.driverVendor.empty() && info.driverVersion.empty());
    EXPECT_TRUE(info.supportsSamplerYcbcrConversion);  // features-2 still asked
    EXPECT_TRUE(info.hasGraphicsQueueFamily);
}

TEST_F(VkGpuSelectionTest, CheckpointStagesAreLogged) {
    // 0x2001 is the bits 0x1 and 0x2000, logged as 8193 in decimal and named from the low bit up.
    // A bit without a name gives the unhandled text, and 0 has a name of its own.
    struct Case {
        VkPipelineStageFlags stages;
        const char* text;
    } cases[] = {
        {0, "reports available stages as 0: VK_PIPELINE_STAGE_NONE_KHR"},
        {0x2001,
         "reports available stages as 8193: "
         "VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT|VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT"},
        {0x40000000, "reports available stages as 1073741824: Unhandled VkPipelineStageFlagBits"},
    };
    for (const Case& c : cases) {
        FakeDevice d = device("gpu");
        d.extensions = {"VK_NV_device_diagnostic_checkpoints"};
        d.checkpointStages = c.stages;
        gWorld.devices = {d};
        std::string log;
        const DeviceSupportInfo info = enumerate(&log).at(0);
        EXPECT_TRUE(info.supportsNvidiaDiagnosticCheckpoints);
        EXPECT_THAT(log, HasSubstr(std::string("For the device gpu queueFamily 0, "
                                               "VK_NV_device_diagnostic_checkpoints ") +
                                   c.text));
        // The families came through the second-version records here, so this checks that they were
        // copied out of them.
        EXPECT_TRUE(info.hasGraphicsQueueFamily);
    }
}

TEST_F(VkGpuSelectionTest, CheckpointsWithoutQueueFamilies2WarnAndQueryPlainly) {
    FakeDevice d = device("gpu");
    d.extensions = {"VK_NV_device_diagnostic_checkpoints"};
    gWorld.devices = {d};
    // The fixture never sets the KHR pointer, so with this switch off neither variant exists and
    // the plain query has to serve.
    gWorld.queueFamilies2 = false;
    std::string log;
    const DeviceSupportInfo info = enumerate(&log).at(0);
    EXPECT_THAT(log, HasSubstr("device claims to support VK_NV_device_diagnostic_checkpoints"));
    EXPECT_THAT(log, testing::Not(HasSubstr("reports available stages")));
    EXPECT_EQ(info.graphicsQueueFamilyIndices, std::vector<uint32_t>{0});
}

TEST_F(VkGpuSelectionTest, EnumerationFailuresGiveEmptyLists) {
    std::string log;
    // The default world has no devices, so the enumeration itself succeeds with a count of 0 and
    // the listing ends after it.
    EXPECT_TRUE(enumerate(&log).empty());  // no device
    EXPECT_THAT(log, HasSubstr("No physical devices available."));

    gWorld.devices = {device("gpu")};
    gWorld.enumerateResult = VK_ERROR_INITIALIZATION_FAILED;
    EXPECT_TRUE(enumerate(&log).empty());
    EXPECT_THAT(log, HasSubstr("vkEnumeratePhysicalDevices failed: -3"));

    gWorld.enumerateResult = VK_SUCCESS;
    // One missing entry point is enough: the check runs before the first query, so nothing is
    // called through a null pointer.
    tableEdit = [](zandle_vk::VulkanDispatch* t) {
        t->vkGetPhysicalDeviceMemoryProperties = nullptr;
    };
    EXPECT_TRUE(enumerate(&log).empty());
    EXPECT_THAT(log, HasSubstr("lack the device queries"));
}

TEST_F(VkGpuSelectionTest, ExtensionListsFollowTheSecondCall) {
    FakeDevice shrinking = device("shrinking");
    // The first call announces 2 extensions and the second delivers only the first of them. The
    // memory budget extension is lost that way, so its flag must be off.
    shrinking.extensions = {"VK_KHR_driver_properties", "VK_EXT_memory_budget"};
    shrinking.shrinkExtensions = true;
    FakeDevice failing = device("failing");
    failing.extensions = {"VK_EXT_memory_budget"};
    failing.failExtensions = true;
    gWorld.devices = {shrinking, failing};
    std::string log;
    auto devices = enumerate(&log);
    ASSERT_EQ(devices.size(), 2u);
    ASSERT_EQ(devices[0].extensions.size(), 1u);
    EXPECT_STREQ(devices[0].extensions[0].extensionName, "VK_KHR_driver_properties");
    EXPECT_FALSE(devices[0].supportsMemoryBudget);
    EXPECT_TRUE(devices[1].extensions.empty());
    EXPECT_FALSE(devices[1].supportsMemoryBudget);
    EXPECT_THAT(log, HasSubstr("vkEnumerateDeviceExtensionProperties failed: -3"));
    EXPECT_TRUE(devices[1].hasGraphicsQueueFamily);  // the record stays usable
}

DeviceSupportInfo ranked(const char* name, bool graphics, bool external,
                         VkPhysicalDeviceType type) {
    DeviceSupportInfo info;
    snprintf(info.physicalDeviceProperties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE, "%s",
             name);
    info.hasGraphicsQueueFamily = graphics;
    info.supportsExternalMemory = external;
    info.physicalDeviceProperties.deviceType = type;
    return info;
}

TEST_F(VkGpuSelectionTest, Ranking) {
    constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    constexpr auto kVirtual = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    // The rows compare these scores: 10100 with 10100, where the first wins, 10050 with 10100,
    // 10100 with 11000, and 1100 with 10000. A lone 50 is still enough to be picked, while two
    // scores of 0 give no device.
    struct Case {
        std::vector<DeviceSupportInfo> list;
        const char* best;  // null: none
    } cases[] = {
        {{}, nullptr},
        {{ranked("a", false, false, kCpu), ranked("b", false, false, kCpu)}, nullptr},
        {{ranked("a", true, false, kDiscrete), ranked("b", true, false, kVirtual)}, "a"},  // tie
        {{ranked("a", true, false, kIntegrated), ranked("b", true, false, kDiscrete)}, "b"},
        {{ranked("a", true, false, kDiscrete), ranked("b", true, true, kCpu)}, "b"},
        {{ranked("a", false, true, kDiscrete), ranked("b", true, false, kCpu)}, "b"},
        {{ranked("a", false, false, kIntegrated)}, "a"},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        const DeviceSupportInfo* best = pickBestRenderingDevice(c.list, true);
        const std::string log = GetCapturedStderr();
        // Where no device may be picked, no "Best device" line may be logged either.
        if (!c.best) {
            EXPECT_EQ(best, nullptr);
            EXPECT_THAT(log, testing::Not(HasSubstr("Best device")));
            continue;
        }
        ASSERT_NE(best, nullptr) << c.best;
        EXPECT_STREQ(best->physicalDeviceProperties.deviceName, c.best);
        EXPECT_GE(best, c.list.data());
        EXPECT_THAT(log, HasSubstr(std::string("Best device: ") + c.best));
    }
}

// VkGpuSelection reaches the process-wide loader: each case in a process of its own.
[[noreturn]] void selectionWithout(const char* loaderPath, const char* instanceMode,
                                   const char* line) {
    // The variables are set before the selection is built, because its constructor reaches the
    // loader. They change only the child process, so the cases do not affect one another.
    setenv("TAVORO_EMU_VK_ICD", "mock", 1);
    if (loaderPath) setenv("TAVORO_EMU_VK_LOADER_PATH", loaderPath, 1);
    if (instanceMode) setenv("NIMBREL_FAKE_VK_INSTANCE", instanceMode, 1);
    CaptureStderr();
    std::string problems;
    {
        // The inner scope destroys the selection before the capture ends, so output from the
        // destructor is caught too.
        VkGpuSelection selection;
        const std::vector<DeviceSupportInfo> devices = selection.getRenderingDevices();
        if (!devices.empty()) problems += "devices listed\n";
        if (selection.getBestRenderingDevice(devices)) problems += "a best device\n";
    }
    // This also ends the capture, so the line printed below goes to the real stderr, where
    // EXPECT_EXIT matches it.
    const std::string log = GetCapturedStderr();
    if (log.find(line) == std::string::npos) problems += "no line \"" + std::string(line) + "\"\n";
    fprintf(stderr, "%s", problems.empty() ? "CASE OK\n" : (problems + log).c_str());
    // Leaves at once, without running exit handlers or destructors of static objects, so the exit
    // code depends on the collected problems alone.
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(VkGpuSelectionProcessTest, NoLoaderInstanceOrDeviceGivesAnEmptyList) {
    // The cases stop one step later each time: no loader, then a failing instance creation, then
    // an instance that lists no device. A null argument leaves its variable as it is.
    EXPECT_EXIT(selectionWithout("/nonexistent/libvulkan.so.1", nullptr, "no Vulkan loader"),
                testing::ExitedWithCode(0), "CASE OK");
    EXPECT_EXIT(selectionWithout(nullptr, "fail", "Instance creation failed"),
                testing::ExitedWithCode(0), "CASE OK");
    EXPECT_EXIT(selectionWithout(nullptr, nullptr, "No physical devices available."),
                testing::ExitedWithCode(0), "CASE OK");
}

}  // namespace
}  // namespace cindra
