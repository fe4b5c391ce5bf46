// The debug, window-system, ray-tracing and vendor commands on the stub Vulkan library, the rows
// of the lavapipe table: each command is sent by the guest's encoder over live boxed objects and
// ids, and decoded by the packet loop. Each one the decoder forwards reaches its driver entry
// once with the host handles of the boxes, the host objects of the ids, a null allocator and the
// values, counts and sizes as sent, and replies the layout the guest reads; each one a rule
// refuses reaches no entry and still replies its layout.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderHandDebug.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubArguments.h"
#include "tests/support/VkStubLibrary.h"
#include "tests/support/VkWsiCommandRows.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::InPlaceOverrides;
using nimbrel::test::stubargs::Arguments;
using nimbrel::test::stubargs::DriverCalls;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkInProcessTransport;
using nimbrel::testing::vkGuestDispatch;
using Bytes = nimbrel::testing::VkWireBytes;
using Dispatch = zandle_vk::VulkanDispatch;

// A member of a platform this host lacks is a plain PFN_vkVoidFunction: no first argument.
template <class Pfn>
struct FirstArg {
    using type = void;
};
template <class R, class First, class... A>
struct FirstArg<R(VKAPI_PTR*)(First, A...)> {
    using type = First;
};

// The guest's instance-level and device-level tables, every command of the rows watched; the
// watched entries are the stub's, also where the tables lack them (extensions the stub device
// was not made with).
struct WatchedTables {
    WatchedTables(Dispatch* instanceTable, Dispatch* deviceTable)
        : instance(instanceTable), device(deviceTable) {
        const nimbrel::test::VkStubDevice* stub = nimbrel::test::VkStubDevice::get();
#define WSI_STUB_WATCH(name) watch<&Dispatch::name>(#name, stub);
        NIMBREL_WSI_COMMANDS(WSI_STUB_WATCH)
#undef WSI_STUB_WATCH
        instance.apply();
        device.apply();
    }

    template <auto Member>
    void watch(const char* name, const nimbrel::test::VkStubDevice* stub) {
        using Pfn = nimbrel::test::dispatch_overrides_detail::MemberPfn<Member>;
        using First = typename FirstArg<Pfn>::type;
        if constexpr (std::is_void_v<First>) {
            return;   // sent by hand, refused before any entry
        } else {
            constexpr bool instanceLevel =
                std::is_same_v<First, VkInstance> || std::is_same_v<First, VkPhysicalDevice>;
            InPlaceOverrides& table = instanceLevel ? instance : device;
            Pfn entry = table.saved.*Member;
            if (!entry && stub) entry = instanceLevel ? stub->instanceTable.*Member
                                                      : stub->deviceTable.*Member;
            if (!entry) {
                ADD_FAILURE() << "the stub has no entry " << name;
                return;
            }
            nimbrel::test::stubargs::Watch<Member>::install(table.o, entry, name, &log);
        }
    }

    DriverCalls log;
    InPlaceOverrides instance;
    InPlaceOverrides device;
};

using nimbrel::test::stubargs::GuestCommand;

const std::vector<GuestCommand>& commands() {
    static const std::vector<GuestCommand> all = {
#define WSI_STUB_COMMAND(name) {#name, &nimbrel::test::stubargs::runGuestEntry<&Dispatch::name>},
        NIMBREL_WSI_COMMANDS(WSI_STUB_COMMAND)
#undef WSI_STUB_COMMAND
    };
    return all;
}

// How a row departs from "forwarded, with the arguments the guest sent".
struct Departure {
    const char* command;
    const char* reason;
    bool refused = false;   // a rule refuses it: no entry call, the layout still replied
    // Arguments the driver gets other than as sent: index, value.
    std::vector<std::pair<size_t, uint64_t>> args = {};
    // The result the guest gets, where it is not the driver's.
    std::optional<VkResult> result = std::nullopt;
};

using VkDecoderWsiStubTableTest = nimbrel::test::stubargs::StubHarnessTest<true>;

TEST_F(VkDecoderWsiStubTableTest, EveryCommandReachesItsEntryWithTheHostArgumentsOrIsRefused) {
    const nimbrel::test::VkStub& stub = nimbrel::test::useVkStub();
    static const Departure kDepartures[] = {
        // Host-only here, whatever an entry offers.
        {"vkBuildAccelerationStructuresKHR", "no build ranges on the wire", true},
        {"vkCreateCuFunctionNVX", "host-only", true},
        {"vkGetQueueCheckpointDataNV", "host-only", true},
        {"vkGetQueueCheckpointData2NV", "host-only", true},
        {"vkGetSwapchainImagesKHR", "host-only", true},
        {"vkGetPhysicalDeviceDisplayPropertiesKHR", "host-only", true},
        {"vkGetPhysicalDeviceDisplayPlanePropertiesKHR", "host-only", true},
        {"vkGetDisplayPlaneSupportedDisplaysKHR", "host-only", true},
        {"vkGetDisplayModePropertiesKHR", "host-only", true},
        {"vkGetPhysicalDeviceDisplayProperties2KHR", "host-only", true},
        {"vkGetPhysicalDeviceDisplayPlaneProperties2KHR", "host-only", true},
        {"vkGetDisplayModeProperties2KHR", "host-only", true},
        {"vkAcquireDrmDisplayEXT", "host-only", true},
        {"vkGetDrmDisplayEXT", "host-only", true},
        // The object value 1 is no live handle of its type.
        {"vkDebugReportMessageEXT", "unknown object", true},
        // The zeroed build info has no geometries: its primitive counts are an empty array.
        {"vkGetAccelerationStructureBuildSizesKHR", "no geometries", false, {{3, 0}}},
        // The deferred copies and ray-tracing creates name null acceleration structures and a
        // null layout in their zeroed infos: refused by rule (VkDecoderWsi_test runs them at
        // once over boxed stand-ins).
        // A zeroed create info names no transform and no alpha mode: values their types do
        // not define.
        {"vkCreateSwapchainKHR", "a zeroed transform and alpha mode", true},
        {"vkCreateDisplayPlaneSurfaceKHR", "a zeroed transform and alpha mode", true},
        {"vkCreateSharedSwapchainsKHR", "a zeroed transform and alpha mode", true},
    };
    std::map<std::string, const Departure*> departures;
    for (const Departure& d : kDepartures) departures[d.command] = &d;

    ASSERT_EQ(commands().size(), 118u);
    size_t sent = 0;
    std::vector<std::string> unencoded;
    for (const GuestCommand& c : commands()) {
        SCOPED_TRACE(c.name);
        CommandHarness each;
        ASSERT_TRUE(each.start());
        Arguments args(each, /*ids=*/true);
        ASSERT_TRUE(args.ready());
        ASSERT_EQ(zandle_vk::dispatch_VkPhysicalDevice(args.make<VkPhysicalDevice>()),
                  zandle_vk::dispatch_VkInstance(each.instance));
        ASSERT_EQ(zandle_vk::dispatch_VkQueue(each.queue), each.vk);
        WatchedTables tables(zandle_vk::dispatch_VkInstance(each.instance), each.vk);
        std::atomic<uint32_t> counter{0};
        nimbrel::testing::VkGuestProcess process;
        VkInProcessTransport transport(&counter);
        VkGuestEncoder encoder(transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
        VkGuestEncoder::Current current(encoder);
        stub.reset();
        const uint64_t refusalsBefore = nimbrel::test::stubargs::decoderRefusals();
        const uint64_t nullsBefore = zandle_vk::requiredNullHandleCount();
        VkResult result = VK_SUCCESS;
        std::vector<uint64_t> expected;
        if (!c.run(args, &result, &expected, {})) {
            unencoded.push_back(c.name);
            continue;
        }
        ++sent;
        const auto found = departures.find(c.name);
        const Departure* d = found == departures.end() ? nullptr : found->second;
        // Refused by rule as well: a zeroed structure naming a null handle Vulkan requires.
        static const Departure kNullHandle{"", "a null handle Vulkan requires", true};
        if (zandle_vk::requiredNullHandleCount() != nullsBefore) d = &kNullHandle;
        EXPECT_TRUE(encoder.ok()) << "reply short";
        EXPECT_EQ(transport.reply.size() - transport.at, 0u) << "reply long";
        EXPECT_FALSE(transport.decoder->faulted());
        EXPECT_EQ(stub.nullPointers(), 0u) << stub.lastCall();
        const std::vector<DriverCalls::Call> calls = tables.log.take();
        const uint64_t refused = nimbrel::test::stubargs::decoderRefusals() - refusalsBefore;
        if (d && d->refused) {
            EXPECT_EQ(refused, 1u) << d->reason;
            EXPECT_TRUE(calls.empty()) << calls.front().entry;
            if (result != VK_RESULT_MAX_ENUM) {
                EXPECT_LT(result, 0);
            }
            continue;
        }
        EXPECT_EQ(refused, 0u);
        if (d) {
            for (const auto& [index, value] : d->args) {
                ASSERT_LT(index, expected.size());
                expected[index] = value;
            }
        }
        ASSERT_EQ(calls.size(), 1u) << (calls.empty() ? "no call" : calls.back().entry);
        EXPECT_EQ(calls[0].entry, c.name);
        EXPECT_EQ(calls[0].args, expected);
        EXPECT_EQ(stub.calls(c.name), 1u);
        if (d && d->result) {
            EXPECT_EQ(result, *d->result) << d->reason;
        }
    }

    // The host-only commands the encoder does not carry, written by hand: refused, no entry.
    CommandHarness each;
    ASSERT_TRUE(each.start());
    const VkPhysicalDevice physical = each.physicalDevice(each.instance);
    std::atomic<uint32_t> counter{0};
    nimbrel::testing::VkGuestProcess process;
    VkInProcessTransport transport(&counter);
    size_t byHand = 0;
    for (const nimbrel::testing::WsiHostOnlyPacket& p :
         nimbrel::testing::wsiHostOnlyPackets(each.instance, physical, each.device)) {
        SCOPED_TRACE(p.name);
        stub.reset();
        Bytes packet;
        packet.u32(p.opcode).u32(static_cast<uint32_t>(12 + p.params.b.size()))
            .u32(process.nextSequence());
        packet.raw(p.params.b.data(), p.params.b.size());
        transport.reply.clear();
        transport.at = 0;
        ASSERT_TRUE(transport.send(packet.b.data(), packet.b.size()));
        ASSERT_EQ(transport.reply.size(), p.replySize);
        int32_t last = 0;
        std::memcpy(&last, transport.reply.data() + p.replySize - 4, 4);
        EXPECT_EQ(last, p.result ? VK_ERROR_EXTENSION_NOT_PRESENT : 0);
        EXPECT_EQ(stub.totalCalls(), 0u) << stub.lastCall();
        for (const std::string& n : unencoded) byHand += n == p.name;
    }
    EXPECT_EQ(byHand, unencoded.size());
    EXPECT_EQ(sent + unencoded.size(), 118u);
}

// A debug name of a buffer reaches the driver as the host buffer; a messenger's create info
// carries the host callback, no user data, and the create no allocator.
TEST_F(VkDecoderWsiStubTableTest, DebugNamesAndMessengersGiveTheDriverHostValuesOnly) {
    const nimbrel::test::VkStubDevice* stub = nimbrel::test::VkStubDevice::get();
    ASSERT_NE(stub, nullptr);
    const auto hostBuffer = reinterpret_cast<VkBuffer>(uintptr_t{0xb0f0});
    const VkBuffer buffer = zandle_vk::new_boxed_non_dispatchable_VkBuffer(hostBuffer);
    uint64_t named = 0;
    VkObjectType namedType = VK_OBJECT_TYPE_UNKNOWN;
    InPlaceOverrides device(h.vk);
    device.o.override<&Dispatch::vkSetDebugUtilsObjectNameEXT>(
        [&](VkDevice d, const VkDebugUtilsObjectNameInfoEXT* info) {
            named = info->objectHandle;
            namedType = info->objectType;
            return stub->deviceTable.vkSetDebugUtilsObjectNameEXT(d, info);
        });
    device.apply();
    PFN_vkDebugUtilsMessengerCallbackEXT callback = nullptr;
    const void* userData = &named;
    const VkAllocationCallbacks* allocator = reinterpret_cast<const VkAllocationCallbacks*>(1);
    InPlaceOverrides instance(zandle_vk::dispatch_VkInstance(h.instance));
    instance.o.override<&Dispatch::vkCreateDebugUtilsMessengerEXT>(
        [&](VkInstance i, const VkDebugUtilsMessengerCreateInfoEXT* info,
            const VkAllocationCallbacks* a, VkDebugUtilsMessengerEXT* out) {
            callback = info->pfnUserCallback;
            userData = info->pUserData;
            allocator = a;
            return stub->instanceTable.vkCreateDebugUtilsMessengerEXT(i, info, a, out);
        });
    instance.apply();

    std::atomic<uint32_t> counter{0};
    VkInProcessTransport transport(&counter);
    nimbrel::testing::VkGuestProcess process;
    VkGuestEncoder encoder(transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);
    VkDebugUtilsObjectNameInfoEXT name{};
    name.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    name.objectType = VK_OBJECT_TYPE_BUFFER;
    name.objectHandle = reinterpret_cast<uintptr_t>(buffer);
    name.pObjectName = "vertices";
    EXPECT_EQ(vkGuestDispatch().vkSetDebugUtilsObjectNameEXT(h.device, &name), VK_SUCCESS);
    EXPECT_EQ(namedType, VK_OBJECT_TYPE_BUFFER);
    EXPECT_EQ(named, reinterpret_cast<uintptr_t>(hostBuffer));

    static int guestData = 0;
    VkDebugUtilsMessengerCreateInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    info.pfnUserCallback = [](VkDebugUtilsMessageSeverityFlagBitsEXT,
                              VkDebugUtilsMessageTypeFlagsEXT,
                              const VkDebugUtilsMessengerCallbackDataEXT*, void*) -> VkBool32 {
        ADD_FAILURE() << "the guest's callback ran on the host";
        return VK_FALSE;
    };
    info.pUserData = &guestData;
    const VkAllocationCallbacks guestAllocator{};
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    ASSERT_EQ(vkGuestDispatch().vkCreateDebugUtilsMessengerEXT(h.instance, &info, &guestAllocator,
                                                                &messenger),
              VK_SUCCESS);
    EXPECT_EQ(callback, &zandle_vk::vkdebug::hostMessengerCallback);
    EXPECT_EQ(userData, nullptr);
    EXPECT_EQ(allocator, nullptr);
    EXPECT_NE(zandle_vk::try_unbox_VkDebugUtilsMessengerEXT(messenger), VK_NULL_HANDLE);
    vkGuestDispatch().vkDestroyDebugUtilsMessengerEXT(h.instance, messenger, nullptr);
    EXPECT_EQ(zandle_vk::try_unbox_VkDebugUtilsMessengerEXT(messenger), VK_NULL_HANDLE);
    EXPECT_TRUE(encoder.ok());
    zandle_vk::delete_VkBuffer(buffer);
}

}  // namespace
