// The NV, NVX, AMD, INTEL and HUAWEI recording commands lavapipe lacks, on the stub Vulkan
// library: each is sent by the guest's encoder over live boxed objects into a command buffer in
// recording, decoded once from its packet and once from the same command in a deferred stream of
// the sub-decoder. Either way it reaches its driver entry once, with the host command buffer, the
// host handles of the boxes and the values, counts and sizes as sent; a command a rule refuses
// reaches no entry and marks its command buffer refused.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkStubArguments.h"
#include "tests/support/VkStubLibrary.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::InPlaceOverrides;
using nimbrel::test::stubargs::Arguments;
using nimbrel::test::stubargs::DriverCalls;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::vkGuestDispatch;
using Dispatch = zandle_vk::VulkanDispatch;

#define VENDOR_RECORDING_COMMANDS(f)            \
    f(vkCmdDrawIndirectCountAMD)                \
    f(vkCmdDrawIndexedIndirectCountAMD)         \
    f(vkCmdWriteBufferMarkerAMD)                \
    f(vkCmdWriteBufferMarker2AMD)               \
    f(vkCmdSetViewportWScalingNV)               \
    f(vkCmdSetCheckpointNV)                     \
    f(vkCmdDrawMeshTasksNV)                     \
    f(vkCmdDrawMeshTasksIndirectNV)             \
    f(vkCmdDrawMeshTasksIndirectCountNV)        \
    f(vkCmdWriteAccelerationStructuresPropertiesNV) \
    f(vkCmdBuildAccelerationStructureNV)        \
    f(vkCmdCopyAccelerationStructureNV)         \
    f(vkCmdTraceRaysNV)                         \
    f(vkCmdSetViewportShadingRatePaletteNV)     \
    f(vkCmdSetCoarseSampleOrderNV)              \
    f(vkCmdBindShadingRateImageNV)              \
    f(vkCmdSetExclusiveScissorNV)               \
    f(vkCmdSetFragmentShadingRateEnumNV)        \
    f(vkCmdExecuteGeneratedCommandsNV)          \
    f(vkCmdPreprocessGeneratedCommandsNV)       \
    f(vkCmdBindPipelineShaderGroupNV)           \
    f(vkCmdCuLaunchKernelNVX)                   \
    f(vkCmdSetPerformanceMarkerINTEL)           \
    f(vkCmdSetPerformanceStreamMarkerINTEL)     \
    f(vkCmdSetPerformanceOverrideINTEL)         \
    f(vkCmdSubpassShadingHUAWEI)                \
    f(vkCmdBindInvocationMaskHUAWEI)

// The device's table with every command of the list watched, calling the stub's entries.
struct WatchedTable {
    explicit WatchedTable(Dispatch* deviceTable) : device(deviceTable) {
        const nimbrel::test::VkStubDevice* stub = nimbrel::test::VkStubDevice::get();
#define VENDOR_RECORDING_WATCH(name)                                                     \
    {                                                                                     \
        auto entry = device.saved.name ? device.saved.name                                \
                                       : (stub ? stub->deviceTable.name : nullptr);       \
        if (entry) {                                                                      \
            nimbrel::test::stubargs::Watch<&Dispatch::name>::install(device.o, entry,     \
                                                                     #name, &log);        \
        } else {                                                                          \
            ADD_FAILURE() << "the stub has no entry " #name;                              \
        }                                                                                 \
    }
        VENDOR_RECORDING_COMMANDS(VENDOR_RECORDING_WATCH)
#undef VENDOR_RECORDING_WATCH
        device.apply();
    }
    DriverCalls log;
    InPlaceOverrides device;
};

// Keeps the last packet the encoder sent, after decoding it.
struct KeepingTransport : nimbrel::testing::VkInProcessTransport {
    bool send(const uint8_t* packet, size_t size) override {
        last.assign(packet, packet + size);
        return VkInProcessTransport::send(packet, size);
    }
    std::vector<uint8_t> last;
};

using nimbrel::test::stubargs::GuestCommand;
using nimbrel::test::stubargs::SentValues;

const std::vector<GuestCommand>& rows() {
    static const std::vector<GuestCommand> all = {
#define VENDOR_RECORDING_ROW(name) \
    {#name, &nimbrel::test::stubargs::runGuestEntry<&Dispatch::name>},
        VENDOR_RECORDING_COMMANDS(VENDOR_RECORDING_ROW)
#undef VENDOR_RECORDING_ROW
    };
    return all;
}

// How a row departs from "recorded, with 1 for every value, as the guest sent it".
struct Departure {
    const char* reason;
    bool refused = false;   // no entry call, the command buffer marked refused
    SentValues sent = {};   // index, value sent instead of 1
    std::vector<std::pair<size_t, uint64_t>> args = {};   // index, value the driver gets
    std::vector<std::pair<size_t, uint64_t>> raw = {};    // index, pointer value it gets
};

// No sequence numbers: a packet is the stream's packet with its command buffer before the
// parameters.
using VendorRecordingStubTest = nimbrel::test::stubargs::StubHarnessTest<false>;

TEST_F(VendorRecordingStubTest, PacketsAndStreamsReachTheEntryWithTheHostArgumentsOrRefuse) {
    const nimbrel::test::VkStub& stub = nimbrel::test::useVkStub();
    const std::map<std::string, Departure> departures = {
        {"vkCmdCuLaunchKernelNVX", {"its function is a host value the guest cannot name", true}},
        // Indirect records and counts at offsets the device can read, within the buffer.
        {"vkCmdDrawIndirectCountAMD", {"aligned offsets", false, {{2, 16}, {4, 4}}}},
        {"vkCmdDrawIndexedIndirectCountAMD", {"aligned offsets", false, {{2, 16}, {4, 4}}}},
        // The marker's byte (0) as an opaque value, never the address of the decoder's copy.
        {"vkCmdSetCheckpointNV", {"opaque marker", false, {}, {}, {{1, 0x100}}}},
    };
    ASSERT_EQ(rows().size(), 27u);
    auto* impl = VkDecoderGlobalState::get()->impl();
    for (const GuestCommand& row : rows()) {
        SCOPED_TRACE(row.name);
        const auto found = departures.find(row.name);
        const Departure* d = found == departures.end() ? nullptr : &found->second;
        CommandHarness each;
        ASSERT_TRUE(each.start());
        Arguments args(each);
        ASSERT_TRUE(args.ready());
        // The generated commands' info names the pipeline, layout and preprocess buffer Vulkan
        // requires.
        args.fill<VkGeneratedCommandsInfoNV>([&args](VkGeneratedCommandsInfoNV& info) {
            info.pipeline = args.make<VkPipeline>();
            info.indirectCommandsLayout = args.make<VkIndirectCommandsLayoutNV>();
            info.preprocessBuffer = args.make<VkBuffer>();
        });
        const VkCommandBuffer boxed = args.make<VkCommandBuffer>();
        const VkCommandBuffer host = CommandHarness::host(boxed);
        ASSERT_EQ(zandle_vk::dispatch_VkCommandBuffer(boxed), each.vk);
        WatchedTable table(each.vk);
        // The vendor draws are recorded only behind a bound graphics pipeline.
        impl->commandBufferInfo[host].graphicsPipelineBound = true;
        // The buffer every command names, as large as the decoder state's record says.
        const VkBuffer buffer = zandle_vk::try_unbox_VkBuffer(args.make<VkBuffer>());
        impl->bufferInfo[buffer] = {each.hostDevice, VK_NULL_HANDLE, 0, 4096, 0};
        // The query pool every command names holds the queries they write (1 from index 1).
        ASSERT_TRUE(zandle_vk::boxedHandleManager().setQueryCount(
            reinterpret_cast<uint64_t>(args.make<VkQueryPool>()), 2));
        KeepingTransport transport;
        nimbrel::testing::VkGuestProcess process;
        VkGuestEncoder encoder(transport, process);
        VkGuestEncoder::Current current(encoder);

        // From its packet.
        stub.reset();
        const uint64_t refusalsBefore = nimbrel::test::stubargs::decoderRefusals();
        std::vector<uint64_t> expected;
        VkResult ignored = VK_SUCCESS;
        ASSERT_TRUE(row.run(args, &ignored, &expected, d ? d->sent : SentValues{}))
            << "the encoder does not carry it";
        if (d) {
            for (const auto& [index, value] : d->args) expected.at(index) = value;
        }
        EXPECT_TRUE(encoder.ok());
        EXPECT_TRUE(transport.reply.empty()) << "a recording command replies nothing";
        EXPECT_FALSE(transport.decoder->faulted());
        EXPECT_EQ(stub.nullPointers(), 0u) << stub.lastCall();
        struct Path {
            const char* what;
            std::vector<DriverCalls::Call> calls;
            uint64_t refusals;
            bool marked;
        };
        std::vector<Path> paths;
        paths.push_back({"packet", table.log.take(),
                         nimbrel::test::stubargs::decoderRefusals() - refusalsBefore,
                         impl->commandBufferInfo[host].refused});

        // From a stream: the same packet without its command buffer.
        ASSERT_EQ(each.begin(boxed), VK_SUCCESS);   // starts over: no refusal mark
        ASSERT_FALSE(impl->commandBufferInfo[host].refused);
        impl->commandBufferInfo[host].graphicsPipelineBound = true;
        const std::vector<uint8_t>& packet = transport.last;
        ASSERT_GE(packet.size(), 16u);
        uint64_t sentBuffer = 0;
        std::memcpy(&sentBuffer, packet.data() + 8, 8);
        ASSERT_EQ(sentBuffer, reinterpret_cast<uintptr_t>(boxed));
        std::vector<uint8_t> stream(packet.size() - 8);
        std::memcpy(stream.data(), packet.data(), 8);
        std::memcpy(stream.data() + 8, packet.data() + 16, packet.size() - 16);
        const uint32_t length = static_cast<uint32_t>(stream.size());
        std::memcpy(stream.data() + 4, &length, 4);
        stub.reset();
        const uint64_t streamRefusalsBefore = nimbrel::test::stubargs::decoderRefusals();
        zandle_vk::VulkanMemReadingStream readStream;
        const size_t used = impl->subDecode(&readStream, each.vk, reinterpret_cast<uintptr_t>(boxed),
                                            host, stream.size(), stream.data(), each.context);
        EXPECT_EQ(stub.nullPointers(), 0u) << stub.lastCall();
        paths.push_back({"stream", table.log.take(),
                         nimbrel::test::stubargs::decoderRefusals() - streamRefusalsBefore,
                         impl->commandBufferInfo[host].refused});
        if (!d || !d->refused) {
            EXPECT_EQ(used, stream.size());
        }

        for (const Path& p : paths) {
            SCOPED_TRACE(p.what);
            if (d && d->refused) {
                EXPECT_TRUE(p.calls.empty()) << d->reason;
                EXPECT_EQ(p.refusals, 1u);
                EXPECT_TRUE(p.marked);
                continue;
            }
            EXPECT_EQ(p.refusals, 0u);
            EXPECT_FALSE(p.marked);
            ASSERT_EQ(p.calls.size(), 1u) << (p.calls.empty() ? "no call" : p.calls.back().entry);
            EXPECT_EQ(p.calls[0].entry, row.name);
            EXPECT_EQ(p.calls[0].args, expected);
            if (d) {
                for (const auto& [index, value] : d->raw) {
                    EXPECT_EQ(p.calls[0].raw.at(index), value) << index;
                }
            }
        }
        impl->bufferInfo.erase(buffer);
    }
}

}  // namespace
