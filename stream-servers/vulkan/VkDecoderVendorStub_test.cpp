// The vendor queries lavapipe lacks, decoded on the stub Vulkan library: each packet reaches the
// stub's entry once (the stub reads every byte its pointers carry, so a short decode shows under
// AddressSanitizer) and the reply has the command's layout.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubLibrary.h"

namespace {

using nimbrel::testing::VkInProcessTransport;
using nimbrel::testing::hex;
using Bytes = nimbrel::testing::VkWireBytes;

// Runs each test over a fresh harness and in-process decoder, while the choice of the stub library
// and the feature override are made once for the suite.
struct VendorStubTest : ::testing::Test {
    // The stub is chosen before a fixture object exists, so the harness that SetUp starts already
    // runs over it.
    static void SetUpTestSuite() {
        nimbrel::test::useVkStub();
        namespace fc = tavoro::featurecontrol;
        // The override answers true for this one feature and false for all others, so the packets
        // below are decoded under a fixed feature set.
        fc::installEnabledOverride([](fc::Feature f) { return f == fc::VulkanNullOptionalStrings; });
    }
    void SetUp() override {
        // The order matters: without a loaded stub the test skips before h.start() is tried.
        if (!nimbrel::test::useVkStub().loaded() || !h.start()) GTEST_SKIP() << "no stub here";
    }
    nimbrel::test::CommandHarness h;
    // One transport, and so one decoder, serves all the cases of a test; state left by one packet
    // carries into the next.
    VkInProcessTransport transport;
};

TEST_F(VendorStubTest, QueriesReachTheStubAndReplyTheirLayout) {
    const nimbrel::test::VkStub& stub = nimbrel::test::useVkStub();
    // This handle is used twice: written into the packets, and passed to dispatch_VkPhysicalDevice
    // to find the table that is patched.
    const VkPhysicalDevice pd = h.physicalDevice(h.instance);
    struct Case {
        const char* entry;
        uint32_t opcode;
        // Optional pointers travel as a be64 marker, 1 for present and 0 for null. The count
        // queries send a present count of 0 and a null array, which asks for the count alone.
        Bytes params;
        // The whole expected reply. For the shading rates the count sent as 0 comes back as 2
        // between the two markers, then the result: 8 + 4 + 8 + 4 = 24 bytes. The counters query
        // has two arrays, hence a second null marker.
        Bytes reply;
    };
    // Values sent in output fields differ from those expected back, so an echoed input fails: the
    // pass count goes out as 77 and returns as 0, the multisample sizes 5 and 6 return as 0, and
    // so do both timestamps. The release command returns void, so its reply is empty.
    const Case cases[] = {
        {"vkGetPhysicalDeviceFragmentShadingRatesKHR",
         zandle_vk::OP_vkGetPhysicalDeviceFragmentShadingRatesKHR,
         Bytes().handle(pd).be64(1).u32(0).be64(0), Bytes().be64(1).u32(2).be64(0).u32(VK_SUCCESS)},
        {"vkGetPhysicalDeviceCooperativeMatrixPropertiesNV",
         zandle_vk::OP_vkGetPhysicalDeviceCooperativeMatrixPropertiesNV,
         Bytes().handle(pd).be64(1).u32(0).be64(0), Bytes().be64(1).u32(2).be64(0).u32(VK_SUCCESS)},
        {"vkGetPhysicalDeviceSupportedFramebufferMixedSamplesCombinationsNV",
         zandle_vk::OP_vkGetPhysicalDeviceSupportedFramebufferMixedSamplesCombinationsNV,
         Bytes().handle(pd).be64(1).u32(0).be64(0), Bytes().be64(1).u32(2).be64(0).u32(VK_SUCCESS)},
        {"vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR",
         zandle_vk::OP_vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR,
         Bytes().handle(pd).u32(0).be64(1).u32(0).be64(0).be64(0),
         Bytes().be64(1).u32(2).be64(0).be64(0).u32(VK_SUCCESS)},
        {"vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR",
         zandle_vk::OP_vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR,
         Bytes().handle(pd).head(VK_STRUCTURE_TYPE_QUERY_POOL_PERFORMANCE_CREATE_INFO_KHR)
             .u32(0).u32(2).u32(3).u32(4).u32(77),
         Bytes().u32(0)},
        {"vkGetPhysicalDeviceMultisamplePropertiesEXT",
         zandle_vk::OP_vkGetPhysicalDeviceMultisamplePropertiesEXT,
         Bytes().handle(pd).u32(VK_SAMPLE_COUNT_4_BIT)
             .head(VK_STRUCTURE_TYPE_MULTISAMPLE_PROPERTIES_EXT).u32(5).u32(6),
         Bytes().head(VK_STRUCTURE_TYPE_MULTISAMPLE_PROPERTIES_EXT).u32(0).u32(0)},
        {"vkAcquireProfilingLockKHR", zandle_vk::OP_vkAcquireProfilingLockKHR,
         Bytes().handle(h.device).head(VK_STRUCTURE_TYPE_ACQUIRE_PROFILING_LOCK_INFO_KHR).u32(0).u64(0),
         Bytes().u32(VK_SUCCESS)},
        {"vkReleaseProfilingLockKHR", zandle_vk::OP_vkReleaseProfilingLockKHR,
         Bytes().handle(h.device), Bytes()},
        {"vkGetCalibratedTimestampsEXT", zandle_vk::OP_vkGetCalibratedTimestampsEXT,
         Bytes().handle(h.device).u32(1).head(VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT)
             .u32(VK_TIME_DOMAIN_DEVICE_EXT).u64(0x1111).u64(0x5555),
         Bytes().u64(0).u64(0).u32(VK_SUCCESS)},
    };
    // The stub offers none of these extensions: the guest's table gets the stub's entries, as it
    // would over a driver that offers them.
    nimbrel::test::InPlaceOverrides table(zandle_vk::dispatch_VkPhysicalDevice(pd));
    const zandle_vk::VulkanDispatch& stubTable = nimbrel::test::VkStubDevice::get()->instanceTable;
    // Applied before the assignments below, which write straight into the target table and so have
    // the last word.
    table.apply();
    zandle_vk::VulkanDispatch* guestTable = table.target;
    // These six commands take a physical device and come from the stub's instance table. The three
    // device-level cases go through the device's own table, left as it is.
    guestTable->vkGetPhysicalDeviceFragmentShadingRatesKHR = stubTable.vkGetPhysicalDeviceFragmentShadingRatesKHR;
    guestTable->vkGetPhysicalDeviceCooperativeMatrixPropertiesNV = stubTable.vkGetPhysicalDeviceCooperativeMatrixPropertiesNV;
    guestTable->vkGetPhysicalDeviceSupportedFramebufferMixedSamplesCombinationsNV =
        stubTable.vkGetPhysicalDeviceSupportedFramebufferMixedSamplesCombinationsNV;
    guestTable->vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR =
        stubTable.vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR;
    guestTable->vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR =
        stubTable.vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR;
    guestTable->vkGetPhysicalDeviceMultisamplePropertiesEXT = stubTable.vkGetPhysicalDeviceMultisamplePropertiesEXT;
    for (const Case& c : cases) {
        // Clears the counts, so the checks below speak of this case alone.
        stub.reset();
        EXPECT_EQ(hex(transport.call(c.opcode, c.params)), hex(c.reply.b)) << c.entry;
        // Zero would mean the packet was answered without the driver, two that it was forwarded
        // twice; a matching reply alone does not show either.
        EXPECT_EQ(stub.calls(c.entry), 1u) << c.entry;
        EXPECT_EQ(stub.nullPointers(), 0u) << c.entry;
    }
    // Checked once at the end, since the same decoder took every packet.
    EXPECT_FALSE(transport.decoder->faulted());
}

}  // namespace
