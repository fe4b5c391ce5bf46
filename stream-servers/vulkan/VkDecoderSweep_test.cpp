// Every command the decoder has, sent by the guest's encoder over live boxed objects of the stub
// Vulkan library and decoded by the packet loop in this process. The encoder reads each reply as
// a guest does, so a reply that is a byte short or long shows as a broken encoder or bytes left
// over; the stub counts the driver calls each packet made.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkDispatchMembers.h"
#include "stream-servers/vulkan/VkHandleTypes.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubArguments.h"
#include "tests/support/VkStubLibrary.h"
#include "tests/support/VkWireBytes.h"
#include "utils/GfxApiLogger.h"

namespace {

using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestEncoderOptions;
using nimbrel::testing::VkGuestProcess;
using nimbrel::testing::VkGuestTransport;
using nimbrel::testing::vkGuestDispatch;
using zandle_vk::VulkanDispatch;

// Each packet decoded at once by this connection's decoder; the replies queue for the encoder.
struct InProcessTransport : VkGuestTransport {
    explicit InProcessTransport(std::atomic<uint32_t>* sequence)
        : decoder(makeVulkanDecoder(zandle_vk::findVkCommand)), sequence(sequence) {
        context.gfxApiLogger = &streamLogger;
        context.processName = "sweep";
    }
    bool send(const uint8_t* packet, size_t size) override {
        buffer.assign(packet, packet + size);
        const uint64_t used = decoder->decode(buffer.data(), buffer.size(), &io, sequence, context);
        reply.insert(reply.end(), io.written.begin(), io.written.end());
        io.written.clear();
        if (used != size) wholePackets = false;
        return used == size;
    }
    bool receive(void* out, size_t size) override {
        if (reply.size() - at < size) return false;
        std::memcpy(out, reply.data() + at, size);
        at += size;
        return true;
    }
    size_t unread() const { return reply.size() - at; }

    std::unique_ptr<VulkanDecoder> decoder;
    std::atomic<uint32_t>* sequence;
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger streamLogger{apiLogger};
    VkDecoderContext context{};
    nimbrel::testing::MemoryIOStream io;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> reply;
    size_t at = 0;
    bool wholePackets = true;
};

// What codegen/data/vk_decoder.txt says of a command: how it executes and whether this host
// refuses it whatever it carries.
struct Row {
    std::string execution;
    bool hostOnly = false;
};

std::map<std::string, Row> readRows() {
    std::map<std::string, Row> rows;
    std::ifstream in(NIMBREL_VK_DECODER_ROWS);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string kind, name, family, execution, word;
        if (!(words >> kind >> name >> family >> execution) || kind != "cmd") continue;
        Row row{execution, false};
        while (words >> word) row.hostOnly |= word == "refuse=hostonly";
        rows[name] = row;
    }
    return rows;
}

using nimbrel::test::stubargs::Arguments;

using nimbrel::test::stubargs::Runner;

const std::map<std::string, Runner>& runners() {
    static const std::map<std::string, Runner> table = {
#define SWEEP_RUNNER(member) \
    {#member, &nimbrel::test::stubargs::runGuestEntry<&VulkanDispatch::member>},
        NIMBREL_VK_DISPATCH_MEMBERS(SWEEP_RUNNER)
#undef SWEEP_RUNNER
    };
    return table;
}

struct VkDecoderSweepTest : ::testing::Test {
    static void SetUpTestSuite() { nimbrel::test::stubargs::useStubWithFeatures(true); }
    void SetUp() override {
        if (!nimbrel::test::useVkStub().loaded()) GTEST_SKIP() << "the stub did not load";
    }
};

// Commands that do not make one call of their own entry, or whose reply the guest reads
// otherwise, with the reason.
struct Exception {
    const char* command;
    int driverCalls;   // calls of the command's own entry
    bool replyAsRead;  // the guest reads the reply the decoder writes
    const char* reason;
    bool refused = false;  // the decoder refuses it here, once, by a rule of its own
};

using Bytes = nimbrel::testing::VkWireBytes;

using nimbrel::test::stubargs::decoderRefusals;
using zandle_vk::vkdec::Refusal;
using zandle_vk::vkdec::refusalCount;

// The objects a hand-written packet names.
struct Live {
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkSwapchainKHR swapchain;
    VkDisplayKHR display;
    VkDeviceMemory memory;
};

// Commands the guest encoder does not write (their Win32 and loader types), as a guest would
// send them: the parameters, the reply the wire rules give and the calls of the command's entry.
struct HandPacket {
    const char* command;
    Bytes (*params)(const Live&);
    Bytes reply;
    int driverCalls;
};

const HandPacket kHandPackets[] = {
    // The name of an entry the host has: a marker that the pointer is not null.
    {"vkGetInstanceProcAddr",
     [](const Live& l) { return Bytes().handle(l.instance).be32(9).raw("vkCmdDraw", 9); },
     Bytes().u64(1), 1},
    {"vkGetDeviceProcAddr",
     [](const Live& l) { return Bytes().handle(l.device).be32(9).raw("vkCmdDraw", 9); },
     Bytes().u64(1), 1},
    // Host-only: outputs zeroed, then the refusal's result (a VkBool32 false).
    {"vkGetPhysicalDeviceWin32PresentationSupportKHR",
     [](const Live& l) { return Bytes().handle(l.physicalDevice).u32(0); }, Bytes().u32(VK_FALSE),
     0},
    {"vkGetMemoryWin32HandleNV",
     [](const Live& l) {
         return Bytes().handle(l.device).handle(l.memory).u32(1).u64(0x77);
     },
     Bytes().u64(0).u32(static_cast<uint32_t>(VK_ERROR_EXTENSION_NOT_PRESENT)), 0},
    {"vkAcquireFullScreenExclusiveModeEXT",
     [](const Live& l) { return Bytes().handle(l.device).handle(l.swapchain); },
     Bytes().u32(static_cast<uint32_t>(VK_ERROR_EXTENSION_NOT_PRESENT)), 0},
    {"vkReleaseFullScreenExclusiveModeEXT",
     [](const Live& l) { return Bytes().handle(l.device).handle(l.swapchain); },
     Bytes().u32(static_cast<uint32_t>(VK_ERROR_EXTENSION_NOT_PRESENT)), 0},
    {"vkAcquireWinrtDisplayNV",
     [](const Live& l) { return Bytes().handle(l.physicalDevice).handle(l.display); },
     Bytes().u32(static_cast<uint32_t>(VK_ERROR_EXTENSION_NOT_PRESENT)), 0},
    {"vkGetWinrtDisplayNV",
     [](const Live& l) { return Bytes().handle(l.physicalDevice).u32(3).u64(0x55); },
     Bytes().u64(0).u32(static_cast<uint32_t>(VK_ERROR_EXTENSION_NOT_PRESENT)), 0},
};

// Host-only commands whose structures carry Win32 values (window and instance handles, wide
// strings, security attributes) that no writer here has; the decoder refuses them by their row
// before it looks at what they carry.
const std::set<std::string> kUnsent = {
    "vkCreateWin32SurfaceKHR",         "vkGetMemoryWin32HandleKHR",
    "vkGetMemoryWin32HandlePropertiesKHR", "vkImportSemaphoreWin32HandleKHR",
    "vkGetSemaphoreWin32HandleKHR",    "vkImportFenceWin32HandleKHR",
    "vkGetFenceWin32HandleKHR",        "vkGetDeviceGroupSurfacePresentModes2EXT",
    "vkGetPhysicalDeviceSurfacePresentModes2EXT",
};

TEST_F(VkDecoderSweepTest, CommandsNoEncoderWritesReplyTheirLayoutFromHandWrittenPackets) {
    const nimbrel::test::VkStub& stub = nimbrel::test::useVkStub();
    for (const HandPacket& p : kHandPackets) {
        SCOPED_TRACE(p.command);
        const zandle_vk::VkCommandEntry* entry = nullptr;
        size_t count = 0;
        const zandle_vk::VkCommandEntry* entries = zandle_vk::vkCommandEntries(&count);
        for (size_t i = 0; i < count; ++i) {
            if (std::string(entries[i].name) == p.command) entry = &entries[i];
        }
        ASSERT_NE(entry, nullptr);
        nimbrel::test::CommandHarness h;
        ASSERT_TRUE(h.start());
        Arguments args(h);
        ASSERT_TRUE(args.ready());
        const Live live{h.instance, args.make<VkPhysicalDevice>(), h.device,
                        args.make<VkSwapchainKHR>(), args.make<VkDisplayKHR>(),
                        args.make<VkDeviceMemory>()};
        std::atomic<uint32_t> hostCounter{0};
        VkGuestProcess process;
        InProcessTransport transport(&hostCounter);
        VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
        VkGuestEncoder::Current current(encoder);
        stub.reset();
        const uint64_t refusalsBefore = decoderRefusals();
        nimbrel::testing::vkenc::Call call(entry->opcode);
        const Bytes params = p.params(live);
        call.raw(params.b.data(), params.b.size());
        ASSERT_TRUE(call.send());
        std::vector<uint8_t> reply(p.reply.b.size());
        call.read(reply.data(), reply.size());
        EXPECT_TRUE(call.ok());
        EXPECT_EQ(reply, p.reply.b);
        EXPECT_EQ(transport.unread(), 0u);
        EXPECT_FALSE(transport.decoder->faulted());
        EXPECT_EQ(stub.calls(p.command), static_cast<uint64_t>(p.driverCalls));
        // The host-only ones are refused by rule, once, and reach no driver entry.
        EXPECT_EQ(decoderRefusals() - refusalsBefore, p.driverCalls == 0 ? 1u : 0u);
        if (p.driverCalls == 0) {
            EXPECT_EQ(stub.totalCalls(), 0u) << stub.lastCall();
        }
    }
}

TEST_F(VkDecoderSweepTest, EveryCommandRepliesItsLayoutAndCallsItsEntryOnce) {
    const nimbrel::test::VkStub& stub = nimbrel::test::useVkStub();
    const std::map<std::string, Row> rows = readRows();
    ASSERT_EQ(rows.size(), 494u);
    static const Exception kExceptions[] = {
        // Counts first, then the array the guest offered room for.
        {"vkEnumeratePhysicalDevices", 2, true, "count, then fill"},
        {"vkEnumerateDeviceExtensionProperties", 2, true, "count, then fill"},
        // A destroyed layout goes at its device's next submission.
        {"vkDestroyPipelineLayout", 0, true, "destroyed at the next submission"},
        // The stub offers no device extension: the physical-device commands only one provides
        // are dropped from the instance's table, and refused.
        {"vkEnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR", 0, true, "no extension", true},
        {"vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR", 0, true, "no extension", true},
        {"vkGetPhysicalDeviceCalibrateableTimeDomainsEXT", 0, true, "no extension", true},
        {"vkGetPhysicalDeviceCooperativeMatrixPropertiesNV", 0, true, "no extension", true},
        {"vkGetPhysicalDeviceFragmentShadingRatesKHR", 0, true, "no extension", true},
        {"vkGetPhysicalDeviceMultisamplePropertiesEXT", 0, true, "no extension", true},
        {"vkGetPhysicalDevicePresentRectanglesKHR", 0, true, "no extension", true},
        {"vkGetPhysicalDeviceSupportedFramebufferMixedSamplesCombinationsNV", 0, true,
         "no extension", true},
        {"vkGetPhysicalDeviceToolPropertiesEXT", 0, true, "no extension", true},
        // The stub's device is a CPU device: its device addresses would be host addresses.
        {"vkGetBufferDeviceAddress", 0, true, "host addresses", true},
        {"vkGetBufferDeviceAddressEXT", 0, true, "host addresses", true},
        {"vkGetBufferDeviceAddressKHR", 0, true, "host addresses", true},
        {"vkGetBufferOpaqueCaptureAddress", 0, true, "host addresses", true},
        {"vkGetBufferOpaqueCaptureAddressKHR", 0, true, "host addresses", true},
        {"vkGetDeviceMemoryOpaqueCaptureAddress", 0, true, "host addresses", true},
        {"vkGetDeviceMemoryOpaqueCaptureAddressKHR", 0, true, "host addresses", true},
        // Ids and object values the decoder never handed out: the stand-ins are none.
        {"vkGetPrivateDataEXT", 0, true, "no such slot id", true},
        {"vkSetPrivateDataEXT", 0, true, "no such slot id", true},
        {"vkDestroyPrivateDataSlotEXT", 0, true, "no such slot id: nothing to destroy"},
        {"vkDestroyCuFunctionNVX", 0, true, "no such id", true},
        {"vkDestroyCuModuleNVX", 0, true, "no such id", true},
        {"vkDebugReportMessageEXT", 0, true, "no such object", true},
        // Query ranges are held to the pool's count, which the stand-in pool has no record of.
        // Waits, status queries and signals hold their fences and semaphores by their records,
        // which the stand-ins have none of (the semaphore waits here name none).
        {"vkWaitForFences", 0, true, "no fence record", true},
        {"vkGetFenceStatus", 0, true, "no fence record", true},
        {"vkGetSemaphoreCounterValue", 0, true, "no semaphore record", true},
        {"vkGetSemaphoreCounterValueKHR", 0, true, "no semaphore record", true},
        {"vkSignalSemaphore", 0, true, "no semaphore record", true},
        {"vkSignalSemaphoreKHR", 0, true, "no semaphore record", true},
        {"vkGetQueryPoolResults", 0, true, "no pool record", true},
        {"vkResetQueryPool", 0, true, "no pool record", true},
        {"vkResetQueryPoolEXT", 0, true, "no pool record", true},
        // The recording commands' query indices and ranges: the stand-in pool's box keeps no
        // query count.
        {"vkCmdBeginQuery", 0, true, "no pool count", true},
        {"vkCmdEndQuery", 0, true, "no pool count", true},
        {"vkCmdBeginQueryIndexedEXT", 0, true, "no pool count", true},
        {"vkCmdEndQueryIndexedEXT", 0, true, "no pool count", true},
        {"vkCmdResetQueryPool", 0, true, "no pool count", true},
        {"vkCmdWriteTimestamp", 0, true, "no pool count", true},
        {"vkCmdWriteTimestamp2KHR", 0, true, "no pool count", true},
        {"vkCmdCopyQueryPoolResults", 0, true, "no pool count", true},
        {"vkCmdWriteAccelerationStructuresPropertiesKHR", 0, true, "no pool count", true},
        {"vkCmdWriteAccelerationStructuresPropertiesNV", 0, true, "no pool count", true},

        // Values the registry does not define for their types (the arguments' 1s and zeroed
        // structures): refused before the driver.
        {"vkTrimCommandPool", 0, true, "flags 1 of a flags type without bits", true},
        {"vkTrimCommandPoolKHR", 0, true, "flags 1 of a flags type without bits", true},
        {"vkMapMemory", 0, true, "flags 1 of a flags type without bits", true},
        {"vkResetDescriptorPool", 0, true, "flags 1 of a flags type without bits", true},
        {"vkCreateImage", 0, true, "a zeroed create info: sample count 0", true},
        {"vkCreateImageWithRequirementsBRONTEL", 0, true, "a zeroed create info: sample count 0", true},
        {"vkGetDeviceImageMemoryRequirementsKHR", 0, true, "a zeroed create info: sample count 0", true},
        {"vkGetDeviceImageSparseMemoryRequirementsKHR", 0, true, "a zeroed create info: sample count 0", true},
        {"vkGetLinearImageLayout2BRONTEL", 0, true, "a zeroed create info: sample count 0", true},
        {"vkGetPhysicalDeviceSparseImageFormatProperties2", 0, true, "a zeroed info: sample count 0", true},
        {"vkGetPhysicalDeviceSparseImageFormatProperties2KHR", 0, true, "a zeroed info: sample count 0", true},
        {"vkCreateComputePipelines", 0, true, "a zeroed stage: no stage bit", true},
        {"vkGetPhysicalDeviceExternalBufferProperties", 0, true, "a zeroed info: no handle type", true},
        {"vkGetPhysicalDeviceExternalBufferPropertiesKHR", 0, true, "a zeroed info: no handle type", true},
        {"vkGetPhysicalDeviceExternalFenceProperties", 0, true, "a zeroed info: no handle type", true},
        {"vkGetPhysicalDeviceExternalFencePropertiesKHR", 0, true, "a zeroed info: no handle type", true},
        {"vkGetPhysicalDeviceExternalSemaphoreProperties", 0, true, "a zeroed info: no handle type", true},
        {"vkGetPhysicalDeviceExternalSemaphorePropertiesKHR", 0, true, "a zeroed info: no handle type", true},
        {"vkGetSemaphoreFdKHR", 0, true, "a zeroed info: no handle type", true},
        {"vkImportSemaphoreFdKHR", 0, true, "a zeroed info: no handle type", true},
        {"vkCreateSwapchainKHR", 0, true, "a zeroed create info: no transform or alpha mode", true},
        {"vkCreateSharedSwapchainsKHR", 0, true, "a zeroed create info: no transform or alpha mode", true},
        {"vkCreateDisplayPlaneSurfaceKHR", 0, true, "a zeroed create info: no transform or alpha mode", true},
    };
    std::map<std::string, const Exception*> exceptions;
    for (const Exception& e : kExceptions) exceptions[e.command] = &e;

    size_t count = 0;
    const zandle_vk::VkCommandEntry* entries = zandle_vk::vkCommandEntries(&count);
    ASSERT_EQ(count, 494u);
    std::vector<std::string> lacking;
    size_t swept = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = entries[i].name;
        SCOPED_TRACE(name);
        const auto row = rows.find(name);
        ASSERT_NE(row, rows.end());
        const auto runner = runners().find(name);
        ASSERT_NE(runner, runners().end());

        nimbrel::test::CommandHarness h;
        ASSERT_TRUE(h.start());
        Arguments args(h);
        ASSERT_TRUE(args.ready());
        std::atomic<uint32_t> hostCounter{0};
        VkGuestProcess process;
        InProcessTransport transport(&hostCounter);
        VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
        VkGuestEncoder::Current current(encoder);
        stub.reset();
        const uint64_t refusalsBefore = decoderRefusals();
        const uint64_t nullsBefore = zandle_vk::requiredNullHandleCount();
        const uint64_t outOfPlaceBefore = refusalCount(Refusal::OutOfPlace);
        VkResult result = VK_SUCCESS;
        if (!runner->second(args, &result, nullptr, {})) {
            lacking.push_back(name);
            continue;
        }
        ++swept;
        const auto found = exceptions.find(name);
        const Exception* exception = found == exceptions.end() ? nullptr : found->second;
        // Refused by rule as well: a zeroed structure naming a null handle Vulkan requires, and
        // a render pass step where the recording is not (it is outside any).
        const bool byRule = zandle_vk::requiredNullHandleCount() != nullsBefore ||
                            refusalCount(Refusal::OutOfPlace) != outOfPlaceBefore;
        static const Exception kByRule{"", 0, true, "a null handle or a step out of place",
                                       true};
        if (!exception && byRule) exception = &kByRule;
        // The packet ran to its end and the guest read every reply byte and no more.
        EXPECT_TRUE(transport.wholePackets);
        EXPECT_FALSE(transport.decoder->faulted());
        EXPECT_EQ(hostCounter.load(), process.lastSequence.load());
        if (!exception || exception->replyAsRead) {
            EXPECT_TRUE(encoder.ok()) << "reply short";
            EXPECT_EQ(transport.unread(), 0u) << "reply long";
        } else {
            EXPECT_FALSE(encoder.ok() && transport.unread() == 0) << "now read as sent: "
                                                                   << exception->reason;
        }

        const uint64_t calls = stub.calls(name.c_str());
        // What the driver needed reached it: no required pointer came through null.
        EXPECT_EQ(stub.nullPointers(), 0u) << stub.lastCall();
        const uint64_t refused = decoderRefusals() - refusalsBefore;
        const std::string& execution = row->second.execution;
        // The decoder refuses by rule only: each command it does not refuse reaches its entry
        // or its handler.
        EXPECT_EQ(refused, row->second.hostOnly || (exception && exception->refused) ? 1u : 0u);
        if (row->second.hostOnly) {
            EXPECT_EQ(stub.totalCalls(), 0u) << stub.lastCall();
            if (result != VK_RESULT_MAX_ENUM) {
                EXPECT_EQ(result, VK_ERROR_EXTENSION_NOT_PRESENT);
            }
        } else if (exception) {
            EXPECT_EQ(calls, static_cast<uint64_t>(exception->driverCalls));
        } else if (execution == "handler") {
            // A handler looks the stand-in objects up in its own records first and may stop
            // there, or answer from them; it never calls its entry twice for one packet.
            EXPECT_LE(calls, 1u) << stub.lastCall();
        } else {
            EXPECT_EQ(calls, 1u) << execution << " last " << stub.lastCall();
        }
        if (name == "vkDestroyInstance") h.instance = VK_NULL_HANDLE;
    }
    // What the encoder lacks is sent by hand above, or named with its reason.
    std::set<std::string> unsent;
    for (const std::string& n : lacking) {
        bool byHand = false;
        for (const HandPacket& p : kHandPackets) byHand |= n == p.command;
        if (!byHand) unsent.insert(n);
    }
    EXPECT_EQ(unsent, kUnsent);
    EXPECT_EQ(swept + lacking.size(), 494u);
}

}  // namespace
