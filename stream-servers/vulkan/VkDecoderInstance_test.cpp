// Instance, physical-device, device, queue and private-data commands through the guest's encoder
// and the decoder on lavapipe, and packets written by hand (with the replies written out from
// the wire rules) where the encoder cannot make what is tested.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkHostValueIds.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"

namespace {

using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestEncoderOptions;
using nimbrel::testing::VkGuestProcess;
using nimbrel::testing::VkGuestTransport;
using nimbrel::testing::vkGuestDispatch;
using Bytes = nimbrel::testing::VkWireBytes;
using Dispatch = zandle_vk::VulkanDispatch;
using nimbrel::testing::VkInProcessTransport;
using nimbrel::testing::hex;

// Zeroes the structure before setting its type, so pNext is null and counts are 0 until a test
// fills them. Nothing checks that sType belongs to T; the caller must pair them.
template <class T>
T make(VkStructureType sType) {
    T t{};
    t.sType = sType;
    return t;
}

// A guest's bring-up through the encoder: instance, its physical device, a device with the
// given extensions and feature chain, its first queue.
struct GuestFixture : ::testing::Test {
    // Runs once, before the suite's first test. The override answers for every feature, so
    // VulkanNullOptionalStrings reads as on and all others as off.
    static void SetUpTestSuite() {
        namespace fc = tavoro::featurecontrol;
        fc::installEnabledOverride([](fc::Feature f) { return f == fc::VulkanNullOptionalStrings; });
    }
    void SetUp() override {
        // A skip here leaves the encoder unset and the test body unrun. TearDown still runs, and
        // finds both handles null.
        if (!nimbrel::test::VkStateHarness::liveEmulation()) GTEST_SKIP() << "no Vulkan here";
        encoder = std::make_unique<VkGuestEncoder>(transport, process, VkGuestEncoderOptions{false});
        current.emplace(*encoder);
    }
    // The device goes before the instance it came from. A test that destroys either one itself
    // must null the member afterwards, or it would be destroyed a second time here.
    void TearDown() override {
        if (device) vk().vkDestroyDevice(device, nullptr);
        if (instance) vk().vkDestroyInstance(instance, nullptr);
    }
    const Dispatch& vk() { return vkGuestDispatch(); }

    // Stops at the first step that fails and returns false; whatever was made by then stays in the
    // members for TearDown to destroy. The feature chain becomes the device info's pNext, and the
    // queue asked for is the one queue of family 0, since make leaves queueFamilyIndex at 0.
    bool bringUp(std::vector<const char*> extensions = {}, const void* features = nullptr) {
        auto app = make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
        app.apiVersion = VK_API_VERSION_1_1;
        auto info = make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        info.pApplicationInfo = &app;
        if (vk().vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
        uint32_t count = 1;
        // There is room for one device only. On a host with several the call gives VK_INCOMPLETE,
        // which is 5 and counts as success here; only negative results are errors.
        if (vk().vkEnumeratePhysicalDevices(instance, &count, &physicalDevice) < 0) return false;
        const float priority = 1.0f;
        auto queueInfo = make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        auto deviceInfo = make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
        deviceInfo.pNext = features;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        deviceInfo.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        deviceInfo.ppEnabledExtensionNames = extensions.data();
        if (vk().vkCreateDevice(physicalDevice, &deviceInfo, nullptr, &device) != VK_SUCCESS) {
            return false;
        }
        vk().vkGetDeviceQueue(device, 0, 0, &queue);
        return queue != VK_NULL_HANDLE;
    }

    // Members are destroyed in reverse order: current first, then the encoder, and only then the
    // process and transport the encoder was built on. Moving these lines changes that order.
    VkInProcessTransport transport;
    VkGuestProcess process;
    std::unique_ptr<VkGuestEncoder> encoder;
    std::optional<VkGuestEncoder::Current> current;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
};

// What a guest sees of its instance, physical device, device and queues is boxed throughout and
// as the decoder state answers; its destroys write nothing and leave no box behind.
TEST_F(GuestFixture, BringUpSeesBoxedHandlesAndTheStatesAnswers) {
    ASSERT_TRUE(bringUp());
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    tavoro::base::BumpPool pool;

    uint32_t count = 0;
    ASSERT_EQ(vk().vkEnumeratePhysicalDevices(instance, &count, nullptr), VK_SUCCESS);
    EXPECT_GE(count, 1u);
    // The handle the guest holds resolves as a box, which a raw host handle would not.
    EXPECT_NE(zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice), VK_NULL_HANDLE);

    VkPhysicalDeviceProperties properties{};
    vk().vkGetPhysicalDeviceProperties(physicalDevice, &properties);
    // bringUp asked for 1.1, so the guest must not be shown a later version even where the driver
    // supports one.
    EXPECT_LE(properties.apiVersion, VK_API_VERSION_1_1);
    EXPECT_NE(properties.deviceName[0], '\0');
    VkPhysicalDeviceMemoryProperties memory{}, answered{};
    vk().vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memory);
    // The state is asked directly, with the guest's boxed handle. The comparison covers the whole
    // structure, unused array entries too, so both sides start zeroed.
    state->on_vkGetPhysicalDeviceMemoryProperties(&pool, physicalDevice, &answered);
    EXPECT_EQ(std::memcmp(&memory, &answered, sizeof(memory)), 0);
    uint32_t families = 0;
    vk().vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &families, nullptr);
    uint32_t hostFamilies = 0;
    // The driver knows only its own handles, so the physical device is unboxed for this direct
    // call; the family count must reach the guest unchanged.
    vkDispatch(false)->vkGetPhysicalDeviceQueueFamilyProperties(
        zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice), &hostFamilies, nullptr);
    EXPECT_EQ(families, hostFamilies);
    EXPECT_GE(families, 1u);

    // Both queue queries give the one boxed queue, and work submitted on it is real.
    VkQueue again = VK_NULL_HANDLE, second = VK_NULL_HANDLE;
    vk().vkGetDeviceQueue(device, 0, 0, &again);
    auto queueInfo = make<VkDeviceQueueInfo2>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2);
    vk().vkGetDeviceQueue2(device, &queueInfo, &second);
    EXPECT_EQ(again, queue);
    EXPECT_EQ(second, queue);
    EXPECT_EQ(vk().vkQueueWaitIdle(second), VK_SUCCESS);
    // Only index 0 exists. The variable still holds the real queue from the query above, so the
    // null seen next must have been written by this call.
    queueInfo.queueIndex = 5;   // never made
    vk().vkGetDeviceQueue2(device, &queueInfo, &second);
    EXPECT_EQ(second, VK_NULL_HANDLE);

    // Device groups list the boxed physical device.
    uint32_t groupCount = 0;
    ASSERT_EQ(vk().vkEnumeratePhysicalDeviceGroups(instance, &groupCount, nullptr), VK_SUCCESS);
    ASSERT_GE(groupCount, 1u);
    // The caller has to set sType in each element before the second call, so the vector is filled
    // with copies of a prepared one.
    std::vector<VkPhysicalDeviceGroupProperties> groups(
        groupCount, make<VkPhysicalDeviceGroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GROUP_PROPERTIES));
    ASSERT_EQ(vk().vkEnumeratePhysicalDeviceGroups(instance, &groupCount, groups.data()),
              VK_SUCCESS);
    ASSERT_EQ(groups[0].physicalDeviceCount, 1u);
    EXPECT_EQ(groups[0].physicalDevices[0], physicalDevice);
    // The entry past the count must be null too, so that no stray handle shows in the unused part
    // of the array.
    EXPECT_EQ(groups[0].physicalDevices[1], VK_NULL_HANDLE);

    // The members are nulled below to keep TearDown from destroying them again; these copies are
    // what the box lookups at the end use.
    const VkDevice boxedDevice = device;
    const VkInstance boxedInstance = instance;
    vk().vkDestroyDevice(device, nullptr);
    device = VK_NULL_HANDLE;
    // An empty reply shows that the destroy was sent without an answer.
    EXPECT_TRUE(transport.reply.empty());
    vk().vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    EXPECT_TRUE(transport.reply.empty());
    EXPECT_EQ(zandle_vk::try_unbox_VkDevice(boxedDevice), VK_NULL_HANDLE);
    // The queue and the physical device have no destroy call of their own: their boxes must go
    // with the device and the instance.
    EXPECT_EQ(zandle_vk::try_unbox_VkQueue(queue), VK_NULL_HANDLE);
    EXPECT_EQ(zandle_vk::try_unbox_VkInstance(boxedInstance), VK_NULL_HANDLE);
    EXPECT_EQ(zandle_vk::try_unbox_VkPhysicalDevice(physicalDevice), VK_NULL_HANDLE);
    EXPECT_TRUE(encoder->ok());
}

// An instance made without application info is made at the version the decoder keeps for it,
// so its physical devices list and answer as any other instance's do.
TEST_F(GuestFixture, AnInstanceWithoutApplicationInfoListsItsPhysicalDevices) {
    auto info = make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ASSERT_EQ(vk().vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(vk().vkEnumeratePhysicalDevices(instance, &count, nullptr), VK_SUCCESS);
    ASSERT_GE(count, 1u);
    count = 1;
    // Passes on VK_SUCCESS (0) and on VK_INCOMPLETE (5), which a host with more than one device
    // gives for a count of 1.
    ASSERT_GE(vk().vkEnumeratePhysicalDevices(instance, &count, &physicalDevice), VK_SUCCESS);
    ASSERT_EQ(count, 1u);
    VkPhysicalDeviceProperties properties{};
    vk().vkGetPhysicalDeviceProperties(physicalDevice, &properties);
    EXPECT_NE(properties.deviceName[0], '\0');
    auto properties2 = make<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    vk().vkGetPhysicalDeviceProperties2(physicalDevice, &properties2);
    // Both forms of the query must describe the same device.
    EXPECT_STREQ(properties2.properties.deviceName, properties.deviceName);
    EXPECT_TRUE(encoder->ok());
}

// Private data on a boxed buffer goes through a slot id the guest holds; anything the guest
// makes up (a slot id, a handle of another type, a host handle) is refused before the driver.
TEST_F(GuestFixture, PrivateDataRoundTripsThroughASlotId) {
    auto feature = make<VkPhysicalDevicePrivateDataFeatures>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRIVATE_DATA_FEATURES);
    feature.privateData = VK_TRUE;
    ASSERT_TRUE(bringUp({"VK_EXT_private_data"}, &feature));
    ASSERT_NE(vk().vkCreatePrivateDataSlotEXT, nullptr);
    // Taken after bring-up, so that later differences come from this test alone. The table is back
    // at this size while the buffer is still alive, so the buffer's box is not counted in it.
    const size_t idsBefore = zandle_vk::HostValueIds::get().size();

    auto bufferInfo = make<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bufferInfo.size = 256;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_EQ(vk().vkCreateBuffer(device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
    auto slotInfo = make<VkPrivateDataSlotCreateInfo>(VK_STRUCTURE_TYPE_PRIVATE_DATA_SLOT_CREATE_INFO);
    VkPrivateDataSlot slot = VK_NULL_HANDLE;
    ASSERT_EQ(vk().vkCreatePrivateDataSlotEXT(device, &slotInfo, nullptr, &slot), VK_SUCCESS);
    uint64_t hostSlot = 0;
    const VkDevice hostDevice = zandle_vk::try_unbox_VkDevice(device);
    // An id is found only with its kind and owner, and the owner is the host device, not the boxed
    // one the guest uses.
    ASSERT_TRUE(zandle_vk::HostValueIds::get().find(
        zandle_vk::handleToU64(slot), zandle_vk::HostValueKind::PrivateDataSlot, hostDevice,
        &hostSlot));
    EXPECT_NE(hostSlot, zandle_vk::handleToU64(slot));   // an id, not the host's value

    // The object travels as a plain 64-bit number, and that number is the guest's boxed buffer
    // handle.
    const uint64_t object = reinterpret_cast<uint64_t>(buffer);
    EXPECT_EQ(vk().vkSetPrivateDataEXT(device, VK_OBJECT_TYPE_BUFFER, object, slot, 0xC0FFEE),
              VK_SUCCESS);
    uint64_t data = 0;
    vk().vkGetPrivateDataEXT(device, VK_OBJECT_TYPE_BUFFER, object, slot, &data);
    EXPECT_EQ(data, 0xC0FFEEu);

    // The driver's own slot value dressed up as a guest handle, for the row that tries to use it
    // directly.
    const auto otherSlot = reinterpret_cast<VkPrivateDataSlot>(hostSlot);
    // Each row differs from the working call above in one argument, so a refusal can be laid to
    // that argument; `what` names the row when a check fails.
    struct Hostile {
        const char* what;
        VkObjectType type;
        uint64_t handle;
        VkPrivateDataSlot slot;
    };
    const Hostile hostile[] = {
        {"made-up slot id", VK_OBJECT_TYPE_BUFFER, object,
         reinterpret_cast<VkPrivateDataSlot>(zandle_vk::handleToU64(slot) + 1000)},
        {"the slot's host value", VK_OBJECT_TYPE_BUFFER, object, otherSlot},
        {"another type's tag", VK_OBJECT_TYPE_IMAGE, object, slot},
        {"a type without boxes", VK_OBJECT_TYPE_DEFERRED_OPERATION_KHR, object, slot},
        {"the buffer's host handle", VK_OBJECT_TYPE_BUFFER,
         reinterpret_cast<uint64_t>(zandle_vk::try_unbox_VkBuffer(buffer)), slot},
        {"a null object", VK_OBJECT_TYPE_BUFFER, 0, slot},
    };
    for (const Hostile& h : hostile) {
        // The value 7 differs from the 0xC0FFEE already stored, so a set that got through to the
        // slot would show in the read after the loop.
        EXPECT_EQ(vk().vkSetPrivateDataEXT(device, h.type, h.handle, h.slot, 7),
                  VK_ERROR_INITIALIZATION_FAILED)
            << h.what;
        // Starts at a value that is neither 0 nor the stored one: the 0 expected next has to be
        // written by the refused get.
        data = 99;
        vk().vkGetPrivateDataEXT(device, h.type, h.handle, h.slot, &data);
        EXPECT_EQ(data, 0u) << h.what;
    }
    vk().vkGetPrivateDataEXT(device, VK_OBJECT_TYPE_BUFFER, object, slot, &data);
    EXPECT_EQ(data, 0xC0FFEEu);   // untouched by the refused sets

    // A destroyed slot's id resolves to nothing; destroying writes no reply.
    vk().vkDestroyPrivateDataSlotEXT(device, slot, nullptr);
    EXPECT_TRUE(transport.reply.empty());
    // The destroy gave back the slot's id, and the set below, which still uses the old handle,
    // must be refused.
    EXPECT_EQ(zandle_vk::HostValueIds::get().size(), idsBefore);
    EXPECT_EQ(vk().vkSetPrivateDataEXT(device, VK_OBJECT_TYPE_BUFFER, object, slot, 1),
              VK_ERROR_INITIALIZATION_FAILED);

    // A slot left when the device goes is destroyed with it and leaves no id behind.
    ASSERT_EQ(vk().vkCreatePrivateDataSlotEXT(device, &slotInfo, nullptr, &slot), VK_SUCCESS);
    // One slot alive means one id more than at the start.
    EXPECT_EQ(zandle_vk::HostValueIds::get().size(), idsBefore + 1);
    // The buffer is destroyed by hand first; the slot is left on purpose, so that the device's
    // destroy is what has to release its id.
    vk().vkDestroyBuffer(device, buffer, nullptr);
    vk().vkDestroyDevice(device, nullptr);
    device = VK_NULL_HANDLE;
    EXPECT_EQ(zandle_vk::HostValueIds::get().size(), idsBefore);
    EXPECT_TRUE(encoder->ok());
}

// Reads one time domain twice with a pause between, then sends a packet by hand for the case of
// zero timestamps.
TEST_F(GuestFixture, CalibratedTimestampsAdvance) {
    ASSERT_TRUE(bringUp({"VK_EXT_calibrated_timestamps"}));
    ASSERT_NE(vk().vkGetCalibratedTimestampsEXT, nullptr);
    uint32_t domainCount = 0;
    ASSERT_EQ(vk().vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(physicalDevice, &domainCount,
                                                                   nullptr),
              VK_SUCCESS);
    ASSERT_GE(domainCount, 1u);
    std::vector<VkTimeDomainEXT> domains(domainCount);
    ASSERT_EQ(vk().vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(physicalDevice, &domainCount,
                                                                   domains.data()),
              VK_SUCCESS);
    auto info = make<VkCalibratedTimestampInfoEXT>(VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT);
    // Whichever domain the driver lists first will do: the test asks only that its clock is not 0
    // and moves on within the 2 ms sleep.
    info.timeDomain = domains[0];
    uint64_t first = 0, second = 0, deviation = 0;
    ASSERT_EQ(vk().vkGetCalibratedTimestampsEXT(device, 1, &info, &first, &deviation), VK_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(vk().vkGetCalibratedTimestampsEXT(device, 1, &info, &second, &deviation), VK_SUCCESS);
    EXPECT_GT(first, 0u);
    EXPECT_GT(second, first);

    // With no timestamps asked for, no infos or timestamps travel: the deviation and the result.
    Bytes p;
    // The fields are the device, a count of 0 and the deviation's value as sent by the guest. With
    // a count of 0 neither array follows.
    p.handle(device).u32(0).u64(0x5555);
    const std::vector<uint8_t> reply = transport.call(zandle_vk::OP_vkGetCalibratedTimestampsEXT, p);
    // Eight bytes of deviation and four of result make 12, so the result is read at offset 8.
    ASSERT_EQ(reply.size(), 12u) << hex(reply);
    int32_t result = -1;
    std::memcpy(&result, reply.data() + 8, 4);
    EXPECT_EQ(result, VK_SUCCESS);
}

// Replies written out by hand from the wire rules.
TEST_F(GuestFixture, GoldenRepliesOfQueriesAndRefusals) {
    ASSERT_TRUE(bringUp());
    // A string travels as its length in big-endian order and then its bytes, without the
    // terminator: vkQueueSubmit goes as 00 00 00 0d and 13 characters.
    auto name = [](Bytes& b, const char* s) {
        b.be32(static_cast<uint32_t>(std::strlen(s))).raw(s, std::strlen(s));
    };
    {
        // A device proc address: 1 or 0, never the host's address.
        Bytes unknown, known;
        unknown.handle(device);
        name(unknown, "vkNoSuchEntryAnywhere");
        known.handle(device);
        name(known, "vkQueueSubmit");
        // The answer is a 64-bit little-endian number, so a known name's 1 prints as 01 followed
        // by seven zero bytes.
        EXPECT_EQ(hex(transport.call(zandle_vk::OP_vkGetDeviceProcAddr, unknown)), "0000000000000000");
        EXPECT_EQ(hex(transport.call(zandle_vk::OP_vkGetDeviceProcAddr, known)), "0100000000000000");
    }
    // lavapipe has no performance counters: the count query is refused with the full layout.
    const std::string counterQueryRefused = hex(Bytes().be64(1).u32(0).be64(0).be64(0)
                                                    .u32(static_cast<uint32_t>(VK_ERROR_EXTENSION_NOT_PRESENT)).b);
    Bytes counters;
    // After the family index the request has the same shape as the reply: a marker of 1 for the
    // count, the count itself, then a 0 marker for each absent array.
    counters.handle(physicalDevice).u32(0).be64(1).u32(0).be64(0).be64(0);
    EXPECT_EQ(hex(transport.call(
                  zandle_vk::OP_vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR,
                  counters)),
              counterQueryRefused);
    {
        // With an entry: the count comes back with both arrays absent, the driver never saw an
        // array.
        nimbrel::test::InPlaceOverrides table(zandle_vk::dispatch_VkPhysicalDevice(physicalDevice));
        // Both start at values the stub must change: were it not called, family would stay 99 and
        // arrays true, and the checks below would fail.
        uint32_t family = 99;
        bool arrays = true;
        table.o.override<&Dispatch::vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR>(
            [&](VkPhysicalDevice, uint32_t index, uint32_t* count, VkPerformanceCounterKHR* c,
                VkPerformanceCounterDescriptionKHR* d) {
                family = index;
                arrays = c || d;
                *count = 3;
                return VK_SUCCESS;
            });
        table.apply();
        Bytes q;
        // The guest sends family 2 and a count of 0. The stub's 3 must come back in the count's
        // place, with VK_SUCCESS in place of the refusal above.
        q.handle(physicalDevice).u32(2).be64(1).u32(0).be64(0).be64(0);
        EXPECT_EQ(hex(transport.call(
                      zandle_vk::OP_vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR, q)),
                  hex(Bytes().be64(1).u32(3).be64(0).be64(0).u32(VK_SUCCESS).b));
        EXPECT_EQ(family, 2u);
        EXPECT_FALSE(arrays);
    }
    // One hand-written packet and the exact bytes expected back; the comparison covers the whole
    // reply, so a missing or extra field fails as well as a wrong value.
    struct Case {
        const char* what;
        uint32_t opcode;
        Bytes params;
        Bytes reply;
    };
    // The wire carries the result's 32 bits, so the negative codes are cast:
    // VK_ERROR_EXTENSION_NOT_PRESENT is -7 and goes as 0xFFFFFFF9, VK_ERROR_INITIALIZATION_FAILED
    // is -3 and goes as 0xFFFFFFFD.
    const uint32_t notPresent = static_cast<uint32_t>(VK_ERROR_EXTENSION_NOT_PRESENT);
    const uint32_t refused = static_cast<uint32_t>(VK_ERROR_INITIALIZATION_FAILED);
    // Several rows send values that must not be echoed: the shading-rate count of 4, the pass
    // count of 77, the grid size of 5 by 6, and the handles 0x77 and 0x42 all come back as 0. A
    // refused command keeps its reply layout, so the guest can read on from the right place.
    const Case cases[] = {
        {"shading rates, count query", zandle_vk::OP_vkGetPhysicalDeviceFragmentShadingRatesKHR,
         Bytes().handle(physicalDevice).be64(1).u32(4).be64(0), Bytes().be64(1).u32(0).be64(0).u32(notPresent)},
        {"cooperative matrices", zandle_vk::OP_vkGetPhysicalDeviceCooperativeMatrixPropertiesNV,
         Bytes().handle(physicalDevice).be64(1).u32(0).be64(0), Bytes().be64(1).u32(0).be64(0).u32(notPresent)},
        {"mixed samples",
         zandle_vk::OP_vkGetPhysicalDeviceSupportedFramebufferMixedSamplesCombinationsNV,
         Bytes().handle(physicalDevice).be64(1).u32(0).be64(0), Bytes().be64(1).u32(0).be64(0).u32(notPresent)},
        {"profiling lock", zandle_vk::OP_vkAcquireProfilingLockKHR,
         Bytes().handle(device).head(VK_STRUCTURE_TYPE_ACQUIRE_PROFILING_LOCK_INFO_KHR).u32(0).u64(0),
         Bytes().u32(notPresent)},
        {"performance passes",
         zandle_vk::OP_vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR,
         Bytes().handle(physicalDevice).head(VK_STRUCTURE_TYPE_QUERY_POOL_PERFORMANCE_CREATE_INFO_KHR)
             .u32(0).u32(0).u32(77),
         Bytes().u32(0)},
        // The sample-locations query lacks its entry too; its structure keeps its header.
        {"multisample properties", zandle_vk::OP_vkGetPhysicalDeviceMultisamplePropertiesEXT,
         Bytes().handle(physicalDevice).u32(VK_SAMPLE_COUNT_4_BIT)
             .head(VK_STRUCTURE_TYPE_MULTISAMPLE_PROPERTIES_EXT).u32(5).u32(6),
         Bytes().head(VK_STRUCTURE_TYPE_MULTISAMPLE_PROPERTIES_EXT).u32(0).u32(0)},
        // An array marker without its count is an argument fault.
        {"groups: array without count", zandle_vk::OP_vkEnumeratePhysicalDeviceGroups,
         Bytes().handle(instance).be64(0).be64(1), Bytes().be64(0).be64(0).u32(refused)},
        {"queue of an unknown device", zandle_vk::OP_vkGetDeviceQueue2,
         Bytes().u64(0x0dd0dd0dd0).head(VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2).u32(0).u32(0).u32(0).u64(0x77),
         Bytes().u64(0)},
        {"private-data slot of an unknown device", zandle_vk::OP_vkCreatePrivateDataSlotEXT,
         Bytes().u64(0x0dd0dd0dd0).head(VK_STRUCTURE_TYPE_PRIVATE_DATA_SLOT_CREATE_INFO).u32(0).be64(0).be64(0x42),
         Bytes().be64(0).u32(refused)},
    };
    // The rows share one decoder and run in order, so each also shows that the refusals before it
    // left the stream readable.
    for (const Case& c : cases) {
        EXPECT_EQ(hex(transport.call(c.opcode, c.params)), hex(c.reply.b)) << c.what;
    }
    // A refused command is not a framing fault: these packets are all well formed, and the decoder
    // must still be usable after the last of them.
    EXPECT_FALSE(transport.decoder->faulted());
}

}  // namespace
