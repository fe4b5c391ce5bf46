// The loader, the tables and the GPU listing on the real loader with lavapipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/System.h"
#include "stream-servers/vulkan/VkGpuSelection.h"
#include "stream-servers/vulkan/VulkanDispatchLoad.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/LavapipeDevice.h"

namespace cindra {
namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Shares one lavapipe device among all tests of the suite. The tables and properties are copies,
// while `loader` still points at the device helper's own table; the tests read this state and do
// not change it.
class LavapipeTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        nimbrel::test::LavapipeDevice* lavapipe = nimbrel::test::LavapipeDevice::get();
        ASSERT_NE(lavapipe, nullptr);
        loader = lavapipe->loader;
        instance = lavapipe->instance;
        instanceTable = lavapipe->instanceTable;
        physicalDevice = lavapipe->physicalDevice;
        properties = lavapipe->properties;
        offered = lavapipe->offeredExtensions;
        device = lavapipe->device;
        deviceTable = lavapipe->deviceTable;
    }

    static zandle_vk::VulkanEntryContext physicalDeviceContext() {
        zandle_vk::VulkanEntryContext context;
        // The lower of 1.1 and the device's version: a 1.3 device gives 1.1, a 1.0 device stays at
        // 1.0.
        context.apiVersion = std::min(VK_API_VERSION_1_1, properties.apiVersion);
        context.offeredDeviceExtensions = offered;
        return context;
    }

    static inline zandle_vk::VulkanDispatch* loader = nullptr;
    static inline VkInstance instance = VK_NULL_HANDLE;
    static inline zandle_vk::VulkanDispatch instanceTable{};
    static inline VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    static inline VkPhysicalDeviceProperties properties{};
    static inline std::vector<std::string> offered;
    static inline VkDevice device = VK_NULL_HANDLE;
    static inline zandle_vk::VulkanDispatch deviceTable{};
};

TEST_F(LavapipeTest, TheFourChecksPassSilently) {
    CaptureStderr();
    EXPECT_TRUE(zandle_vk::checkInstanceDispatchVk10(&instanceTable));
    EXPECT_TRUE(zandle_vk::checkInstanceDispatchVk11(&instanceTable));
    EXPECT_TRUE(zandle_vk::checkDeviceDispatchVk10(&deviceTable));
    EXPECT_TRUE(zandle_vk::checkDeviceDispatchVk11(&deviceTable));
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(LavapipeTest, ALoaderTrampolineIsNoProof) {
    // The loader answers for a device-extension command llvmpipe does not offer; calling it
    // would crash.
    EXPECT_NE(instanceTable.vkGetPhysicalDeviceCooperativeMatrixPropertiesNV, nullptr);
    // The pointer is there, but the command is in no core version up to 1.1 and its extension is
    // not in `offered`, so both ways of providing it fail. vkGetPhysicalDeviceProperties2 below
    // needs no extension, because it is core in 1.1.
    EXPECT_FALSE(zandle_vk::isEntryAvailable(
        instanceTable, zandle_vk::VulkanEntry::vkGetPhysicalDeviceCooperativeMatrixPropertiesNV,
        physicalDeviceContext()));
    EXPECT_TRUE(zandle_vk::isEntryAvailable(instanceTable,
                                            zandle_vk::VulkanEntry::vkGetPhysicalDeviceProperties2,
                                            physicalDeviceContext()));
}

TEST_F(LavapipeTest, EnabledDeviceExtensionCommandIsAvailable) {
    zandle_vk::VulkanEntryContext context;
    context.apiVersion = VK_API_VERSION_1_1;
    ASSERT_NE(deviceTable.vkGetMemoryFdKHR, nullptr);
    // Same table and same non-null pointer in both calls; only the extension list differs, which
    // flips the answer.
    EXPECT_FALSE(zandle_vk::isEntryAvailable(deviceTable, zandle_vk::VulkanEntry::vkGetMemoryFdKHR,
                                             context));
    context.deviceExtensions = {"VK_KHR_external_memory_fd"};
    EXPECT_TRUE(zandle_vk::isEntryAvailable(deviceTable, zandle_vk::VulkanEntry::vkGetMemoryFdKHR,
                                            context));
    // Device tables hold null for instance-level commands.
    EXPECT_EQ(deviceTable.vkEnumeratePhysicalDevices, nullptr);
}

void expectOneLlvmpipe(const std::vector<DeviceSupportInfo>& devices) {
    // Stops this helper before `devices[0]` is read from an empty list; the calling test goes on.
    ASSERT_EQ(devices.size(), 1u);
    const DeviceSupportInfo& info = devices[0];
    EXPECT_EQ(info.physicalDeviceProperties.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    EXPECT_EQ(info.graphicsQueueFamilyIndices, std::vector<uint32_t>{0});
    EXPECT_EQ(info.computeQueueFamilyIndices, std::vector<uint32_t>{0});
    EXPECT_TRUE(info.supportsExternalMemory);
    EXPECT_TRUE(info.supportsIdProperties);
    EXPECT_EQ(info.driverVendor, "llvmpipe (Vendor 0x10005)");
    // Only the end is matched, so the text before it may vary. The raw version 0x1 unpacks to
    // major 0, minor 0, patch 1.
    EXPECT_THAT(
        info.driverVersion,
        testing::EndsWith("(VK_DRIVER_ID_MESA_LLVMPIPE Driver Version 0x1 Decoded As 0.0.1)"));
    EXPECT_EQ(renderingDeviceScore(info), 11000);
}

TEST_F(LavapipeTest, GpuSelectionListsAndChoosesLlvmpipe) {
    VkGpuSelection selection;
    CaptureStderr();
    const std::vector<DeviceSupportInfo> devices = selection.getRenderingDevices();
    const DeviceSupportInfo* best = selection.getBestRenderingDevice(devices);
    const std::string log = GetCapturedStderr();
    expectOneLlvmpipe(devices);
    // The choice is a pointer into the list that was passed in, not a copy, so `devices` has to
    // outlive `best`.
    ASSERT_EQ(best, devices.data());
    EXPECT_THAT(log, HasSubstr("Found rendering GPU: llvmpipe"));
    EXPECT_THAT(log, HasSubstr("Best device: llvmpipe"));
    EXPECT_THAT(log, HasSubstr("deviceUUID: "));
}

// The software-driver choice in a process of its own: the manifest the tests write under the
// executable's directory points the Khronos loader at lavapipe.
[[noreturn]] void corvaneFindsLlvmpipe(const std::string& manifest) {
    // Everything here must be set before the loader is first used, because
    // `VulkanDispatchImpl::initialize` does its set-up once. The override path is removed so that
    // it cannot pick another library, and the bogus VK_ICD_FILENAMES names no driver, so a device
    // is found only if the set-up replaced it.
    setenv("TAVORO_EMU_VK_ICD", "corvane", 1);
    unsetenv("TAVORO_EMU_VK_LOADER_PATH");
    setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
    std::string problems;
    {
        VkGpuSelection selection;
        const std::vector<DeviceSupportInfo> devices = selection.getRenderingDevices();
        if (devices.empty()) problems += "no device\n";
        for (const DeviceSupportInfo& d : devices) {
            if (d.driverVendor != "llvmpipe (Vendor 0x10005)") problems += d.driverVendor + "\n";
        }
    }
    const char* list = getenv("VK_ICD_FILENAMES");
    // Both directories the loader code uses give the same path here, hence the manifest listed
    // twice around a colon.
    if (!list || list != manifest + ":" + manifest) problems += "VK_ICD_FILENAMES is wrong\n";
    fprintf(stderr, "%s", problems.empty() ? "CASE OK\n" : problems.c_str());
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(LavapipeCorvaneTest, ManifestListedTwiceFindsLlvmpipe) {
    namespace fs = std::filesystem;
    // Has to match the path that `manifestPath` in VulkanLoader.cpp builds.
    const fs::path dir = fs::path(tavoro::base::executableDirectory()) / "lib64" / "vulkan";
    fs::create_directories(dir);
    const fs::path manifest = dir / "vk_corvane_icd.json";
    // Written whole under another name first: tests may run side by side.
    const fs::path temp = dir / ("vk_corvane_icd.json." + std::to_string(getpid()));
    fs::copy_file(NIMBREL_LAVAPIPE_ICD, temp, fs::copy_options::overwrite_existing);
    // A rename within one directory replaces the target in one step, so a parallel test reads
    // either the old or the new manifest, never half of one.
    fs::rename(temp, manifest);
    // The body runs in a child process, which keeps its environment changes and its one-time
    // loader set-up away from the other tests. The exit code and the text on stderr must both
    // match.
    EXPECT_EXIT(corvaneFindsLlvmpipe(manifest.string()), testing::ExitedWithCode(0), "CASE OK");
}

}  // namespace
}  // namespace cindra
