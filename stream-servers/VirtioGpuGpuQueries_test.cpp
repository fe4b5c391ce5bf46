// The renderer name copy and the Vulkan GPU queries: over device lists the tests make, on
// lavapipe, and without a loader or a device.
#include "stream-servers/VirtioGpuGpuQueries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

// Found by the assertions through the record's (global) namespace.
bool operator==(const VulkanGpuId& a, const VulkanGpuId& b) {
    // Every byte counts, so an entry that was only partly filled or partly zeroed compares unequal
    // to the expected one.
    return memcmp(&a, &b, sizeof(a)) == 0;
}

namespace cindra {
namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(VirtioGpuRendererNameTest, CopiesWhatFitsAndAlwaysEndsWithZero) {
    struct Case {
        const char* name;
        bool buffer;
        size_t size;
        const char* copied;  // null: the buffer is left alone
        size_t length;
    };
    // A size of 0 and a missing buffer both report the full length, 3 for "N/A". In the last row
    // the name has 32 characters and the size is 9, so min(32, 8) gives 8 copied bytes with the
    // zero at index 8.
    const Case cases[] = {
        {"N/A", true, 4, "N/A", 3}, {"N/A", true, 3, "N/", 2},   {"N/A", true, 1, "", 0},
        {"N/A", true, 0, nullptr, 3}, {"N/A", false, 16, nullptr, 3}, {"", true, 8, "", 0},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true, 9, "llvmpipe", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " in " << c.size);
        char buf[16];
        // The marker shows which bytes the copy left alone, and the starting length of 99 is no
        // row's expected value, so a length that was never written fails the check.
        memset(buf, '#', sizeof(buf));
        size_t length = 99;
        copyRendererName(c.name, c.buffer ? buf : nullptr, c.size, &length);
        EXPECT_EQ(length, c.length);
        if (c.copied) {
            EXPECT_STREQ(buf, c.copied);
            // The byte after the terminator must still be the marker, which proves that nothing
            // was written past it. The longest copy is 8 characters, so the index stays inside the
            // 16 bytes.
            EXPECT_EQ(buf[strlen(c.copied) + 1], '#');
        } else {
            EXPECT_EQ(buf[0], '#');
        }
    }
    char buf[4];
    copyRendererName("N/A", buf, sizeof(buf), nullptr);  // the length is optional
    EXPECT_STREQ(buf, "N/A");
}

// Each UUID is one byte value repeated, so a pair of small numbers identifies a device, and gpuId
// with the same pair builds the candidate that matches it.
DeviceSupportInfo device(uint8_t deviceUuid, uint8_t driverUuid, bool idProperties = true,
                         VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) {
    DeviceSupportInfo info;
    info.hasGraphicsQueueFamily = true;
    info.supportsIdProperties = idProperties;
    info.physicalDeviceProperties.deviceType = type;
    memset(info.idProperties.deviceUUID, deviceUuid, VK_UUID_SIZE);
    memset(info.idProperties.driverUUID, driverUuid, VK_UUID_SIZE);
    return info;
}

VulkanGpuId gpuId(uint8_t deviceUuid, uint8_t driverUuid) {
    VulkanGpuId id;
    memset(id.device_uuid, deviceUuid, sizeof(id.device_uuid));
    memset(id.driver_uuid, driverUuid, sizeof(id.driver_uuid));
    return id;
}

TEST(VirtioGpuGpuQueriesTest, SupportedGpusFillTheMonitorsArray) {
    const std::vector<DeviceSupportInfo> two = {device(1, 2), device(3, 4)};
    // The filler differs from both devices' UUIDs and from zero, so filled, zeroed and untouched
    // entries can be told apart.
    const VulkanGpuId filler = gpuId(0xee, 0xee);

    std::vector<VulkanGpuId> gpus(5, filler);
    uint64_t count = 5;
    ASSERT_TRUE(fillVulkanSupportedGpus(two, gpus.data(), &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(gpus[0], gpuId(1, 2));
    EXPECT_EQ(gpus[1], gpuId(3, 4));
    for (int i = 2; i < 5; ++i) EXPECT_EQ(gpus[i], gpuId(0, 0)) << i;

    gpus.assign(2, filler);
    // The array has two slots but the call is told of one, so the second must keep its filler
    // although a second device exists.
    count = 1;
    ASSERT_TRUE(fillVulkanSupportedGpus(two, gpus.data(), &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(gpus[0], gpuId(1, 2));
    EXPECT_EQ(gpus[1], filler);  // past the monitor's count: not written

    count = 0;
    EXPECT_TRUE(fillVulkanSupportedGpus(two, nullptr, &count));
    EXPECT_EQ(count, 2u);
    // Without an array the incoming count is not a capacity; the 3 is simply replaced by the
    // number of devices, 0.
    count = 3;
    EXPECT_TRUE(fillVulkanSupportedGpus({}, nullptr, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(fillVulkanSupportedGpus(two, gpus.data(), nullptr));
}

TEST(VirtioGpuGpuQueriesTest, BestGpuIsMatchedByBothUuids) {
    // Device 2 is discrete and outranks the integrated ones.
    const std::vector<DeviceSupportInfo> devices = {
        device(1, 9), device(2, 9, true, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), device(3, 9),
        device(4, 9, false)};
    const VulkanDevicePicker ranked = [](const std::vector<DeviceSupportInfo>& matched) {
        return pickBestRenderingDevice(matched, false);
    };
    // Matching succeeds before this picker is asked, so its row reaches the branch for a null best
    // device.
    const VulkanDevicePicker none = [](const std::vector<DeviceSupportInfo>&) {
        return static_cast<const DeviceSupportInfo*>(nullptr);
    };
    // Returns the last matched device. In its row that is device 4, whose UUIDs match the
    // candidate but which has no ID properties, so the final lookup is refused.
    const VulkanDevicePicker idless = [](const std::vector<DeviceSupportInfo>& matched) {
        return &matched.back();
    };
    struct Case {
        const char* name;
        std::vector<VulkanGpuId> candidates;
        const VulkanDevicePicker* picker;
        int result;
        const char* line;
    };
    // Results are positions among the candidates, not among the devices: in the first row device 2
    // wins and sits at index 1. In the driver UUID row, candidate 1 shares its device UUID with
    // device 2 but has driver 8 instead of 9, so the call fails although candidate 0 matched.
    const Case cases[] = {
        {"the discrete one second", {gpuId(1, 9), gpuId(2, 9), gpuId(3, 9)}, &ranked, 1, ""},
        {"one candidate", {gpuId(3, 9)}, &ranked, 0, ""},
        {"the same device twice", {gpuId(2, 9), gpuId(2, 9)}, &ranked, 0, ""},
        {"a wrong driver UUID", {gpuId(1, 9), gpuId(2, 8)}, &ranked, -EINVAL,
         "Could not find a matching supported GPU for index: 1"},
        {"no best device", {gpuId(1, 9)}, &none, -EINVAL, "Could not pick the best GPU."},
        {"a best device without ID properties", {gpuId(1, 9), gpuId(4, 9)}, &idless, -EINVAL,
         "Could not find the best GPU in the GPUs provided"},
        {"no candidates", {}, &ranked, -EINVAL, "Invalid parameters passed to getBestVulkanGpu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        const int result = matchBestVulkanGpu(devices, *c.picker, c.candidates.data(),
                                              c.candidates.size());
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        // An empty string is found in any log, so for the rows that succeed this holds whatever
        // was written.
        EXPECT_THAT(log, HasSubstr(c.line));
    }
    const VulkanGpuId one = gpuId(1, 9);
    // The two halves of the argument check are tried separately: a null array with a count of 1,
    // then a real array with a count of 0.
    EXPECT_EQ(matchBestVulkanGpu(devices, ranked, nullptr, 1), -EINVAL);
    EXPECT_EQ(matchBestVulkanGpu(devices, ranked, &one, 0), -EINVAL);
}

TEST(VirtioGpuGpuQueriesLavapipeTest, ListsAndPicksTheOneDevice) {
    // An instance for the whole process keeps the driver loaded, so that the leak checker can
    // still attribute the driver's own allocations at exit. The pointer is volatile so that the
    // optimiser keeps it, and the leak check sees the instance held.
    static const VkGpuSelection* volatile sKeepDriverLoaded = nullptr;
    if (!sKeepDriverLoaded) sKeepDriverLoaded = new VkGpuSelection();
    PipeVirglRenderer renderer;
    uint64_t count = 0;
    ASSERT_TRUE(renderer.getVulkanSupportedGpus(nullptr, &count));
    ASSERT_EQ(count, 1u);

    std::vector<VulkanGpuId> gpus(3, gpuId(0xee, 0xee));
    count = 3;
    ASSERT_TRUE(renderer.getVulkanSupportedGpus(gpus.data(), &count));
    EXPECT_EQ(count, 1u);
    // The vector is a separate object, so the UUIDs can be read after the temporary selection has
    // been destroyed.
    std::vector<DeviceSupportInfo> devices = VkGpuSelection().getRenderingDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(memcmp(gpus[0].device_uuid, devices[0].idProperties.deviceUUID, VK_UUID_SIZE), 0);
    EXPECT_EQ(memcmp(gpus[0].driver_uuid, devices[0].idProperties.driverUUID, VK_UUID_SIZE), 0);
    // The real entry must not be all zero, otherwise the zeroed entries below could not be told
    // from a listed device.
    EXPECT_FALSE(gpus[0] == gpuId(0, 0));
    EXPECT_EQ(gpus[1], gpuId(0, 0));
    EXPECT_EQ(gpus[2], gpuId(0, 0));
    EXPECT_FALSE(renderer.getVulkanSupportedGpus(gpus.data(), nullptr));

    EXPECT_EQ(renderer.getBestVulkanGpu(gpus.data(), 1), 0);
    VulkanGpuId other = gpus[0];
    // One flipped bit in the driver UUID, with the device UUID unchanged, must be enough to lose
    // the match. The first candidate is still valid, so the warning has to name index 1.
    other.driver_uuid[7] ^= 1;
    const VulkanGpuId twice[] = {gpus[0], other};
    CaptureStderr();
    EXPECT_EQ(renderer.getBestVulkanGpu(twice, 2), -EINVAL);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("for index: 1"));
    EXPECT_EQ(renderer.getBestVulkanGpu(nullptr, 1), -EINVAL);
}

// Each case in a process of its own: the loader is set up once per process.
[[noreturn]] void queriesWithout(const char* what) {
    // The environment has to be changed before the first selection instance of this process is
    // built, since later changes would come after the loader's set-up.
    if (std::string(what) == "loader") {
        setenv("TAVORO_EMU_VK_ICD", "mock", 1);
        setenv("TAVORO_EMU_VK_LOADER_PATH", "/nonexistent/libvulkan.so.1", 1);
    } else {
        setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
    }
    std::string problems;
    {
        // The inner block destroys the renderer before _Exit, which runs no destructors.
        PipeVirglRenderer renderer;
        VulkanGpuId gpus[2];
        memset(gpus, 0xee, sizeof(gpus));
        uint64_t count = 2;
        // Finding no device is a success with a count of 0; false is kept for a missing count
        // pointer.
        if (!renderer.getVulkanSupportedGpus(gpus, &count)) problems += "false\n";
        if (count != 0) problems += "count " + std::to_string(count) + "\n";
        // The last byte of the last entry stands for the whole array: it started as 0xee and
        // becomes 0 only if zeroing reached the end.
        if (gpus[1].driver_uuid[15] != 0) problems += "not zeroed\n";
        if (renderer.getBestVulkanGpu(gpus, 1) != -EINVAL) problems += "a best GPU\n";
    }
    // Written to stderr because EXPECT_EXIT matches its pattern against the child's stderr; a
    // failing case prints its problems there instead.
    fprintf(stderr, "%s", problems.empty() ? "CASE OK\n" : problems.c_str());
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(VirtioGpuGpuQueriesProcessTest, NoLoaderOrDeviceListsNothing) {
    EXPECT_EXIT(queriesWithout("loader"), testing::ExitedWithCode(0), "CASE OK");
    EXPECT_EXIT(queriesWithout("device"), testing::ExitedWithCode(0), "CASE OK");
}

}  // namespace
}  // namespace cindra
