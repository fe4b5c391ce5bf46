// The generated command cases of the Vulkan decoder, driven one packet at a time through a
// VkCommandFrame filled here (as the packet loop fills it), on lavapipe; replies land in a
// memory stream and are compared with bytes written out by hand from the wire rules.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/VkCaseRig.h"
#include "tests/support/VkWireBytes.h"
#include "base/BumpPool.h"
#include "base/Metrics.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VulkanStreamFeatureBits.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::VkCommandFrame;
using zandle_vk::VkCommandOutcome;
using Dispatch = zandle_vk::VulkanDispatch;

using Bytes = nimbrel::testing::VkWireBytes;

using Rig = nimbrel::testing::VkCaseRig;

// vkCreateEvent's parameters: device, the create info, an absent allocator, the event
// placeholder.
Bytes createEventPacket(VkDevice device, uint64_t placeholder = 0) {
    // The trailing placeholder stands where the created event's handle goes. Tests that expect
    // zeros in the reply pass a non-zero one, so that an echo of the request would show.
    Bytes p;
    p.handle(device).head(VK_STRUCTURE_TYPE_EVENT_CREATE_INFO).u32(0).be64(0).u64(placeholder);
    return p;
}

class VkDecoderCasesTest : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the cases can use the
    // harness without checking it again.
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    }
    // Declared before the rig, so it is destroyed after it.
    CommandHarness h;
    Rig r;
};

TEST(VkDecoderLookupTest, EveryListedOpcodeHasItsCaseAndNoOtherDoes) {
    using zandle_vk::findVkCommand;
    size_t consecutive = 0;
    // The range holds 341 opcodes and 316 of them must resolve, which leaves 25 holes that the
    // lookup has to answer with null.
    for (uint32_t op = 20000; op <= 20340; ++op) {
        if (const auto* e = findVkCommand(op)) {
            ++consecutive;
            EXPECT_EQ(e->opcode, op);
            ASSERT_NE(e->decode, nullptr);
            // The two offsets strip prefixes of different length, so that both names are compared
            // from the part after "vk", such as CreateInstance.
            EXPECT_STREQ(e->name + 2, zandle_vk::api_opcode_to_string(op) + 5) << op;
        }
    }
    EXPECT_EQ(consecutive, 316u);
    struct Case {
        uint32_t opcode;
        const char* name;   // null: no command
    } cases[] = {
        {20000, "vkCreateInstance"},
        {20186, "vkCreateSharedSwapchainsKHR"},
        {20187, nullptr},
        {20340, "vkQueueFlushCommandsBRONTEL"},
        {20341, nullptr},
        {199999999, nullptr},
        {200651584, "vkCmdEndRenderingKHR"},
        {200651585, nullptr},
        {243985229, "vkQueueSignalReleaseImageTAVOROAsyncBRONTEL"},
        {299567883, "vkCmdSetPrimitiveRestartEnableEXT"},
        {300000000, nullptr},
        {0, nullptr},
    };
    // The null rows probe a hole inside the dense range (20187), the numbers right after a listed
    // opcode (20341, 200651585) and values far from one, so a lookup that settles on a near
    // neighbour fails here.
    for (const Case& c : cases) {
        const auto* e = findVkCommand(c.opcode);
        if (!c.name) {
            EXPECT_EQ(e, nullptr) << c.opcode;
        } else {
            ASSERT_NE(e, nullptr) << c.opcode;
            EXPECT_STREQ(e->name, c.name);
        }
    }
}

TEST_F(VkDecoderCasesTest, CountOnlyEnumerationRepliesMarkerCountZeroMarkerResult) {
    // The direct call gives the reference count, since the number of extensions depends on the
    // host.
    Dispatch* loader = vkDispatch(false);
    uint32_t expected = 0;
    ASSERT_EQ(loader->vkEnumerateInstanceExtensionProperties(nullptr, &expected, nullptr),
              VK_SUCCESS);
    Bytes p;
    p.be64(0)               // pLayerName: absent
        .be64(0x1000).u32(0)  // pPropertyCount: present, 0
        .be64(0x2000);        // pProperties: present, no elements for a count of 0
    // The request marks the array as present while the count is 0. Vulkan itself would answer a
    // non-null array of capacity 0 with a count of 0 and VK_INCOMPLETE when there are extensions,
    // so getting the full count and VK_SUCCESS back means the driver was asked with a null array.
    ASSERT_EQ(r.run(zandle_vk::OP_vkEnumerateInstanceExtensionProperties, p),
              VkCommandOutcome::Done);
    // The reply is 24 bytes: an 8-byte marker for the count pointer, the 4-byte count, an 8-byte
    // marker of 0 for the array and the 4-byte result.
    EXPECT_EQ(r.be64(), 1u);
    EXPECT_EQ(r.u32(), expected);
    EXPECT_EQ(r.be64(), 0u);
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(VK_SUCCESS));
    EXPECT_EQ(r.left(), 0u);
}

TEST_F(VkDecoderCasesTest, InstanceExtensionsAndLayersThroughTheDecoderAreTheLoaders) {
    Dispatch* loader = vkDispatch(false);
    struct Enumeration {
        uint32_t opcode;
        size_t size;   // of one element, as the writer writes it
        size_t nameOffset;
    };
    // Both name offsets are 0 because extensionName and layerName are the first members of their
    // structures.
    for (const Enumeration& e : {Enumeration{zandle_vk::OP_vkEnumerateInstanceExtensionProperties,
                                             sizeof(VkExtensionProperties), 0},
                                 Enumeration{zandle_vk::OP_vkEnumerateInstanceLayerProperties,
                                             sizeof(VkLayerProperties), 0}}) {
        std::set<std::string> direct;
        uint32_t count = 0;
        if (e.opcode == zandle_vk::OP_vkEnumerateInstanceExtensionProperties) {
            loader->vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
            std::vector<VkExtensionProperties> v(count);
            loader->vkEnumerateInstanceExtensionProperties(nullptr, &count, v.data());
            for (auto& x : v) direct.insert(x.extensionName);
        } else {
            loader->vkEnumerateInstanceLayerProperties(&count, nullptr);
            std::vector<VkLayerProperties> v(count);
            loader->vkEnumerateInstanceLayerProperties(&count, v.data());
            for (auto& x : v) direct.insert(x.layerName);
        }
        // Each enumeration gets its own rig, so the second reply is read from its own beginning
        // and the final check for leftover bytes covers one reply.
        Rig rig;
        Bytes p;
        // Only the extension query has a layer name parameter; its absent marker comes first. The
        // layer query starts directly with the count pointer.
        if (e.opcode == zandle_vk::OP_vkEnumerateInstanceExtensionProperties) p.be64(0);
        // The array marker follows the count, so a host without layers sends 0 here and expects a
        // 0 marker back with no elements after it.
        p.be64(1).u32(count).be64(count ? 1 : 0);
        // Placeholders: zeroed elements, as many as the count says.
        std::vector<uint8_t> zeros(e.size * count, 0);
        p.raw(zeros.data(), zeros.size());
        ASSERT_EQ(rig.run(e.opcode, p), VkCommandOutcome::Done);
        EXPECT_EQ(rig.be64(), 1u);
        ASSERT_EQ(rig.u32(), count);
        EXPECT_EQ(rig.be64(), count ? 1u : 0u);
        std::set<std::string> decoded;
        for (uint32_t i = 0; i < count; ++i) {
            std::vector<char> element(e.size);
            rig.take(element.data(), e.size);
            // The name is a fixed array padded out with further bytes; building the string from a
            // char pointer stops at the terminator.
            decoded.insert(std::string(element.data() + e.nameOffset));
        }
        EXPECT_EQ(rig.u32(), static_cast<uint32_t>(VK_SUCCESS));
        EXPECT_EQ(rig.left(), 0u);
        // Comparing sets leaves the order of the elements out of the test.
        EXPECT_EQ(decoded, direct) << e.opcode;
    }
}

TEST_F(VkDecoderCasesTest, InstanceVersionIsAtMostOnePointOne) {
    Bytes p;
    // All bits set is above the upper bound checked below, so a placeholder sent back unchanged
    // would fail.
    p.u32(0xFFFFFFFF);   // the output placeholder
    ASSERT_EQ(r.run(zandle_vk::OP_vkEnumerateInstanceVersion, p), VkCommandOutcome::Done);
    const uint32_t version = r.u32();
    EXPECT_EQ(r.u32(), static_cast<uint32_t>(VK_SUCCESS));
    EXPECT_GE(version, VK_API_VERSION_1_0);
    // The packed form is major << 22 | minor << 12 | patch, so the bound is 0x401000. A 1.1
    // version with a non-zero patch would already be above it.
    EXPECT_LE(version, VK_MAKE_API_VERSION(0, 1, 1, 0));
}

TEST_F(VkDecoderCasesTest, FailedCreateRepliesTheDriversBytesUnboxedTheResultAndAMetric) {
    InPlaceOverrides table(h.vk);
    // The fake driver writes a recognisable handle and then fails, which lets the test tell the
    // driver's own bytes apart from zeros, from the placeholder and from a box.
    table.o.override<&Dispatch::vkCreateEvent>(
        [](VkDevice, const VkEventCreateInfo*, const VkAllocationCallbacks*, VkEvent* out) {
            *out = reinterpret_cast<VkEvent>(uintptr_t{0x5150});
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        });
    table.apply();
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateEvent, createEventPacket(h.device)),
              VkCommandOutcome::Done);
    EXPECT_EQ(r.u64(), 0x5150u);
    EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(r.left(), 0u);
    // A failed create must not register a box: looking the value up finds nothing.
    EXPECT_EQ(zandle_vk::try_unbox_VkEvent(reinterpret_cast<VkEvent>(uintptr_t{0x5150})),
              VK_NULL_HANDLE);
    ASSERT_EQ(r.metrics.events.size(), 1u);
    EXPECT_EQ(r.metrics.events[0].vkResultCode, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(r.metrics.events[0].opCode, std::optional<uint32_t>(zandle_vk::OP_vkCreateEvent));
}

TEST_F(VkDecoderCasesTest, AllocationCallbacksAreReadAndTheDriverGetsNone) {
    // Starts at a non-null value, so that the null expected later can only come from the override
    // having run.
    const VkAllocationCallbacks* seen = reinterpret_cast<const VkAllocationCallbacks*>(1);
    VkEvent made = VK_NULL_HANDLE;
    InPlaceOverrides table(h.vk);
    table.o.override<&Dispatch::vkCreateEvent>(
        [&](VkDevice d, const VkEventCreateInfo* info, const VkAllocationCallbacks* a,
            VkEvent* out) {
            seen = a;
            // The saved entry reaches the driver; the entry in the patched table is this lambda.
            VkResult result = table.saved.vkCreateEvent(d, info, nullptr, out);
            made = *out;
            return result;
        });
    table.apply();
    Bytes p;
    p.handle(h.device).head(VK_STRUCTURE_TYPE_EVENT_CREATE_INFO).u32(0);
    // The allocator is sent in full: its own marker, the user data, then five values for the five
    // function pointers of VkAllocationCallbacks. They are made-up numbers, so the driver must not
    // be given them.
    p.be64(0x7000)                        // allocator present
        .be64(0x7100).raw("\x2a", 1)       // user data: marker and one byte
        .be64(0x11).be64(0x12).be64(0x13).be64(0x14).be64(0x15);
    p.u64(0);                             // the event placeholder
    r.logCalls = false;
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateEvent, p, /*withSequence=*/true),
              VkCommandOutcome::Done);
    EXPECT_EQ(seen, nullptr);
    ASSERT_NE(made, VK_NULL_HANDLE);
    // The whole packet was read: the trace counts the sequence number too.
    EXPECT_EQ(r.readStream->endTrace(), 4 + p.b.size());
    EXPECT_TRUE(r.sequenceAdvanced);
    EXPECT_EQ(r.sequence.load(), 7u);
    // The new event is boxed: the reply carries its box, which resolves to the driver's event.
    const uint64_t boxed = r.u64();
    EXPECT_EQ(static_cast<int32_t>(r.u32()), VK_SUCCESS);
    EXPECT_NE(boxed, reinterpret_cast<uintptr_t>(made));
    EXPECT_EQ(zandle_vk::try_unbox_VkEvent(reinterpret_cast<VkEvent>(boxed)), made);
    // Destroyed here rather than through a packet: the device's tear-down must not see it.
    VkDecoderGlobalState::forgetChild(made);
    // The driver's event is destroyed with the driver's device handle, not with h.device, which is
    // the boxed one the packets carry. The box is a separate object and is deleted after it.
    table.saved.vkDestroyEvent(h.hostDevice, made, nullptr);
    zandle_vk::delete_VkEvent(reinterpret_cast<VkEvent>(boxed));
}

// An output structure: the guest's placeholder gives the driver its sType; the reply is the
// structure as the driver filled it, or, refused, zeroed but for its sType and chain.
TEST_F(VkDecoderCasesTest, OutputStructureIsWrittenAsFilledOrZeroedWhenRefused) {
    const VkPhysicalDevice physicalDevice = h.physicalDevice(h.instance);
    ASSERT_NE(physicalDevice, VK_NULL_HANDLE);
    int calls = 0;
    InPlaceOverrides table(zandle_vk::dispatch_VkPhysicalDevice(physicalDevice));
    // The override checks the input side, the sType taken from the guest's structure, and fills
    // just the grid size, so the reply shows which fields came from the driver.
    table.o.override<&Dispatch::vkGetPhysicalDeviceMultisamplePropertiesEXT>(
        [&](VkPhysicalDevice, VkSampleCountFlagBits samples, VkMultisamplePropertiesEXT* out) {
            ++calls;
            EXPECT_EQ(samples, VK_SAMPLE_COUNT_4_BIT);
            EXPECT_EQ(out->sType, VK_STRUCTURE_TYPE_MULTISAMPLE_PROPERTIES_EXT);
            out->maxSampleLocationGridSize = {3, 4};
        });
    table.apply();
    // The members carry 99 as placeholders. Neither reply may contain them: the filled one has 3
    // and 4, the refused one has zeros.
    auto request = [](VkPhysicalDevice device) {
        Bytes p;
        p.handle(device).u32(VK_SAMPLE_COUNT_4_BIT)
            .head(VK_STRUCTURE_TYPE_MULTISAMPLE_PROPERTIES_EXT).u32(99).u32(99);
        return p;
    };
    Bytes filled;
    filled.head(VK_STRUCTURE_TYPE_MULTISAMPLE_PROPERTIES_EXT).u32(3).u32(4);
    ASSERT_EQ(r.run(zandle_vk::OP_vkGetPhysicalDeviceMultisamplePropertiesEXT,
                    request(physicalDevice)),
              VkCommandOutcome::Done);
    EXPECT_EQ(r.io.written, filled.b);

    Rig refused;
    Bytes zeroed;
    zeroed.head(VK_STRUCTURE_TYPE_MULTISAMPLE_PROPERTIES_EXT).u32(0).u32(0);
    // The handle is an invented value with no box behind it, so the command is refused before the
    // driver.
    ASSERT_EQ(refused.run(zandle_vk::OP_vkGetPhysicalDeviceMultisamplePropertiesEXT,
                          request(reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x0dd0dd0dd0}))),
              VkCommandOutcome::Done);
    EXPECT_EQ(refused.io.written, zeroed.b);
    // Still 1 after two packets: the second did not reach the override.
    EXPECT_EQ(calls, 1);
}

TEST_F(VkDecoderCasesTest, RecordingCommandWritesNoReply) {
    const VkCommandPool pool = h.createPool();
    const std::vector<VkCommandBuffer> cbs = h.allocate(pool, 1);
    ASSERT_EQ(cbs.size(), 1u);
    int draws = 0;
    uint32_t args[4] = {};
    InPlaceOverrides table(zandle_vk::dispatch_VkCommandBuffer(cbs[0]));
    table.o.override<&Dispatch::vkCmdDraw>(
        [&](VkCommandBuffer cb, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
            // The packet carries the boxed command buffer, and the driver must get the host handle
            // behind it.
            EXPECT_EQ(cb, CommandHarness::host(cbs[0]));
            ++draws;
            args[0] = a, args[1] = b, args[2] = c, args[3] = d;
        });
    // A draw needs a graphics pipeline bound: one the driver never sees.
    table.o.override<&Dispatch::vkCmdBindPipeline>([](auto&&...) {});
    table.apply();
    // Binds the invented pipeline in the tracked state so that the draw is accepted. The table
    // must be patched before this call, since it is the empty vkCmdBindPipeline override that
    // keeps the value from the driver.
    h.state->on_vkCmdBindPipeline(&h.pool, cbs[0], VK_PIPELINE_BIND_POINT_GRAPHICS,
                                  reinterpret_cast<VkPipeline>(uintptr_t{0x90001}));
    Bytes p;
    p.handle(cbs[0]).u32(3).u32(1).u32(7).u32(9);
    ASSERT_EQ(r.run(zandle_vk::OP_vkCmdDraw, p, /*withSequence=*/true), VkCommandOutcome::Done);
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(args[0], 3u);
    EXPECT_EQ(args[3], 9u);
    EXPECT_TRUE(r.io.written.empty());
    // Nothing written and nothing pending: a stray reply held back in the stream's buffer would
    // otherwise go unnoticed until a later command.
    EXPECT_EQ(r.replyStream->pendingBytes(), 0u);
    // The trace covers 28 bytes: 4 of sequence number, 8 of command buffer handle and four 4-byte
    // arguments.
    EXPECT_EQ(r.readStream->endTrace(), 4u + 8 + 16);
}

TEST_F(VkDecoderCasesTest, InputBytesReachTheDriverFromThePacketWithoutACopy) {
    const VkCommandPool pool = h.createPool();
    const std::vector<VkCommandBuffer> cbs = h.allocate(pool, 1);
    ASSERT_EQ(cbs.size(), 1u);
    const void* seen = nullptr;
    std::string bytes;
    // A box of a made-up layout: the driver's entry is the test's.
    const auto hostLayout = reinterpret_cast<VkPipelineLayout>(uintptr_t{0x7150});
    const VkPipelineLayout layout =
        zandle_vk::new_boxed_non_dispatchable_VkPipelineLayout(hostLayout);
    InPlaceOverrides table(zandle_vk::dispatch_VkCommandBuffer(cbs[0]));
    table.o.override<&Dispatch::vkCmdPushConstants>(
        [&](VkCommandBuffer, VkPipelineLayout given, VkShaderStageFlags, uint32_t offset,
            uint32_t size, const void* values) {
            EXPECT_EQ(given, hostLayout);
            EXPECT_EQ(offset, 4u);
            // The address is kept for the comparison with the packet, and the contents are copied
            // while the call is still running.
            seen = values;
            bytes.assign(static_cast<const char*>(values), size);
        });
    table.apply();
    Bytes p;
    p.handle(cbs[0]).handle(layout).u32(VK_SHADER_STAGE_COMPUTE_BIT).u32(4).u32(5).raw("abcde", 5);
    ASSERT_EQ(r.run(zandle_vk::OP_vkCmdPushConstants, p), VkCommandOutcome::Done);
    EXPECT_EQ(bytes, "abcde");
    // The 28 bytes are the parameters before the data: two 8-byte handles, then stage flags,
    // offset and size at 4 bytes each. The other 8 are what the rig's packet holds ahead of the
    // parameters. An equal address proves that the driver read the packet itself.
    EXPECT_EQ(seen, r.packet.data() + 8 + 28);
    zandle_vk::delete_VkPipelineLayout(layout);
}

// A host address never reaches the guest: a proc address answers 1 or 0.
TEST_F(VkDecoderCasesTest, ProcAddressRepliesOneOrZeroNotTheHostAddress) {
    for (const char* name : {"vkCmdDraw", "vkNoSuchCommandAnywhere"}) {
        Rig rig;
        Bytes p;
        // The name travels as a big-endian length and its characters, without a terminator.
        p.handle(h.instance).be32(static_cast<uint32_t>(std::strlen(name)))
            .raw(name, std::strlen(name));
        ASSERT_EQ(rig.run(zandle_vk::OP_vkGetInstanceProcAddr, p), VkCommandOutcome::Done);
        // The known command must give exactly 1, not merely something non-zero, since a real
        // address would also be non-zero.
        EXPECT_EQ(rig.u64(), std::strcmp(name, "vkCmdDraw") == 0 ? 1u : 0u) << name;
        EXPECT_EQ(rig.left(), 0u);
    }
}

TEST_F(VkDecoderCasesTest, CallLogLineOnlyWhenAskedWithFloatsTruncated) {
    const VkCommandPool pool = h.createPool();
    const std::vector<VkCommandBuffer> cbs = h.allocate(pool, 1);
    ASSERT_EQ(cbs.size(), 1u);
    InPlaceOverrides table(zandle_vk::dispatch_VkCommandBuffer(cbs[0]));
    table.o.override<&Dispatch::vkCmdSetDepthBias>([](VkCommandBuffer, float, float, float) {});
    table.apply();
    Bytes p;
    // The three values cover rounding down, a negative number and a fraction below one. Truncation
    // toward zero gives 1, -2 and 0, and -2 printed as 64 bits is 0xfffffffffffffffe.
    p.handle(cbs[0]).f32(1.9f).f32(-2.7f).f32(0.5f);
    for (bool on : {false, true}) {
        r.logCalls = on;
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(r.run(zandle_vk::OP_vkCmdSetDepthBias, p), VkCommandOutcome::Done);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (!on) {
            EXPECT_EQ(err, "");
            continue;
        }
        char expected[200];
        // The logged command buffer is the boxed handle from the packet, not the host's.
        std::snprintf(expected, sizeof(expected),
                      "stream %p: call vkCmdSetDepthBias 0x%llx 0x1 0xfffffffffffffffe 0x0 \n",
                      static_cast<void*>(&r.io),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(cbs[0])));
        EXPECT_EQ(err, expected);
    }
}

// Every refusal writes the whole reply the guest waits for and calls no driver entry.
TEST_F(VkDecoderCasesTest, EachRefusalRepliesInFullWithoutADriverCall) {
    // Shared by both overrides, so one check at the end covers the cases that could reach them.
    int driverCalls = 0;
    InPlaceOverrides table(h.vk);
    table.o.override<&Dispatch::vkCreateEvent>(
        [&](VkDevice, const VkEventCreateInfo*, const VkAllocationCallbacks*, VkEvent*) {
            ++driverCalls;
            return VK_SUCCESS;
        });
    table.o.override<&Dispatch::vkGetEventStatus>([&](VkDevice, VkEvent) {
        ++driverCalls;
        return VK_EVENT_SET;
    });
    table.apply();
    VkDevice unknownDevice = reinterpret_cast<VkDevice>(uintptr_t{0x00ff00ff00ff00ffull});
    VkEvent unknownEvent = reinterpret_cast<VkEvent>(uintptr_t{0x00ee00ee00ee00eeull});
    struct Case {
        const char* what;
        uint32_t opcode;
        Bytes params;
        std::vector<uint8_t> reply;   // whole, by hand
        zandle_vk::vkdec::Refusal refusal;
    };
    // Builds a reply of zeroed outputs followed by the result in host byte order. For
    // VK_ERROR_INITIALIZATION_FAILED and 8 zeros that is 12 bytes, the last four holding -3.
    auto resultBytes = [](int32_t result, size_t zerosBefore) {
        std::vector<uint8_t> out(zerosBefore, 0);
        out.resize(zerosBefore + 4);
        std::memcpy(out.data() + zerosBefore, &result, 4);
        return out;
    };
    using zandle_vk::vkdec::Refusal;
    std::vector<Case> cases;
    cases.push_back({"unknown device", zandle_vk::OP_vkCreateEvent,
                     createEventPacket(unknownDevice, 0x4444),
                     resultBytes(VK_ERROR_INITIALIZATION_FAILED, 8), Refusal::UnknownHandle});
    // A null handle and an unknown one give the guest the same reply but are tallied under
    // different reasons, which is why the table names the refusal as well as the bytes.
    cases.push_back({"no device", zandle_vk::OP_vkCreateEvent, createEventPacket(nullptr, 0x4444),
                     resultBytes(VK_ERROR_INITIALIZATION_FAILED, 8), Refusal::NoDispatch});
    Bytes status;
    status.handle(h.device).handle(unknownEvent);
    cases.push_back({"unknown event", zandle_vk::OP_vkGetEventStatus, status,
                     resultBytes(VK_ERROR_INITIALIZATION_FAILED, 0), Refusal::UnknownHandle});
    Bytes acquire;
    acquire.handle(nullptr).u64(0);
    // The handle is null here too, yet the tally expected is HostOnly: being a host-only command
    // decides the case before the missing dispatch does.
    cases.push_back({"host-only, VkResult", zandle_vk::OP_vkAcquireWinrtDisplayNV, acquire,
                     resultBytes(VK_ERROR_EXTENSION_NOT_PRESENT, 0), Refusal::HostOnly});
    Bytes presentation;
    presentation.handle(nullptr).u32(0);
    // A command returning VkBool32 has no error code to give, so its refusal is VK_FALSE, four
    // zero bytes.
    cases.push_back({"host-only, VkBool32", zandle_vk::OP_vkGetPhysicalDeviceWin32PresentationSupportKHR,
                     presentation, std::vector<uint8_t>(4, 0), Refusal::HostOnly});
    Bytes draw;
    draw.handle(nullptr).u32(3).u32(1).u32(0).u32(0);
    // With no result and no outputs the guest waits for nothing, and the refusal must write
    // nothing.
    cases.push_back({"void, no outputs", zandle_vk::OP_vkCmdDraw, draw, {}, Refusal::NoDispatch});
    Bytes noCount;
    noCount.be64(0).be64(0).be64(0x2000);   // no layer, the count pointer absent, an array
    // The 16 zeros are the two absent markers, for the count and for the array. No count is
    // written between them, because an absent pointer has no value after its marker.
    cases.push_back({"required pointer absent", zandle_vk::OP_vkEnumerateInstanceExtensionProperties,
                     noCount, resultBytes(VK_ERROR_INITIALIZATION_FAILED, 16), Refusal::NullPointer});
    Bytes frontFace;
    frontFace.handle(nullptr).u32(0xFFFFFFFF);
    // The command buffer is null as well, but the tally expected is BadValue, so the enumeration's
    // value is judged before the dispatch is looked up.
    cases.push_back({"enumeration out of range", zandle_vk::OP_vkCmdSetFrontFaceEXT, frontFace, {},
                     Refusal::BadValue});
    // The layout Vulkan requires: a box of a made-up one (no driver call is made).
    const VkPipelineLayout layout = zandle_vk::new_boxed_non_dispatchable_VkPipelineLayout(
        reinterpret_cast<VkPipelineLayout>(uintptr_t{0x7160}));
    Bytes push;
    push.handle(nullptr).handle(layout).u32(VK_SHADER_STAGE_VERTEX_BIT).u32(0).u32(65537);
    // The payload really is 65537 bytes long. Without it the packet would be cut short and end as
    // a framing fault instead of reaching the refusal for a size one past 65536.
    push.b.resize(push.b.size() + 65537, 0x5a);
    cases.push_back({"size past its cap", zandle_vk::OP_vkCmdPushConstants, push, {},
                     Refusal::OverCap});
    for (Case& c : cases) {
        Rig rig;
        // The counter is not tied to this rig, so the test compares it with its value just before
        // the run.
        const uint64_t before = zandle_vk::vkdec::refusalCount(c.refusal);
        EXPECT_EQ(rig.run(c.opcode, c.params), VkCommandOutcome::Done) << c.what;
        EXPECT_EQ(rig.io.written, c.reply) << c.what;
        EXPECT_EQ(zandle_vk::vkdec::refusalCount(c.refusal), before + 1) << c.what;
    }
    EXPECT_EQ(driverCalls, 0);
    zandle_vk::delete_VkPipelineLayout(layout);

    // A host entry the driver lacks.
    table.o.table()->vkCreateEvent = nullptr;
    // The change made to the override table takes effect through a second apply. The reply then
    // differs from the unknown-device case in its result code alone.
    table.apply();
    ASSERT_EQ(r.run(zandle_vk::OP_vkCreateEvent, createEventPacket(h.device, 0x4444)),
              VkCommandOutcome::Done);
    EXPECT_EQ(r.io.written, resultBytes(VK_ERROR_EXTENSION_NOT_PRESENT, 8));
}

TEST_F(VkDecoderCasesTest, PacketCutShortIsAFramingFaultThatRunsAndWritesNothing) {
    int driverCalls = 0;
    InPlaceOverrides table(h.vk);
    table.o.override<&Dispatch::vkCreateEvent>(
        [&](VkDevice, const VkEventCreateInfo*, const VkAllocationCallbacks*, VkEvent*) {
            ++driverCalls;
            return VK_SUCCESS;
        });
    table.apply();
    const Bytes whole = createEventPacket(h.device);
    // Cut inside the device, the structure's head, its members, the allocator marker and the
    // placeholder.
    for (size_t keep : {size_t{0}, size_t{5}, size_t{10}, size_t{17}, size_t{22}, whole.b.size() - 1}) {
        // A rig per cut keeps the emptiness checks independent of earlier lengths.
        Rig rig;
        Bytes cut;
        cut.raw(whole.b.data(), keep);
        // Run with a sequence number, so the cuts fall in the parameters and not in the bytes
        // before them. Even a single missing byte at the end must stop the command before the
        // driver is called.
        EXPECT_EQ(rig.run(zandle_vk::OP_vkCreateEvent, cut, /*withSequence=*/true),
                  VkCommandOutcome::Framing)
            << keep;
        EXPECT_TRUE(rig.io.written.empty()) << keep;
        EXPECT_EQ(rig.replyStream->pendingBytes(), 0u) << keep;
        // The pool must be empty on the failure path too, or memory taken for the members already
        // read would pile up with each bad packet.
        EXPECT_EQ(rig.readStream->poolBytesUsed(), 0u) << keep;
    }
    // A string length past the packet.
    Rig rig;
    Bytes proc;
    // The length claims 1000 characters where 9 follow.
    proc.handle(nullptr).be32(1000).raw("vkCmdDraw", 9);
    EXPECT_EQ(rig.run(zandle_vk::OP_vkGetInstanceProcAddr, proc), VkCommandOutcome::Framing);
    EXPECT_TRUE(rig.io.written.empty());
    // An array count that the packet cannot hold.
    Rig counted;
    Bytes fences;
    // 0x40000000 handles of 8 bytes make 2^33 bytes, a product that wraps to 0 in 32 bits. The
    // count has to be checked against the packet without that wrap, or one handle would seem
    // enough.
    fences.handle(h.device).u32(0x40000000).u64(0);
    EXPECT_EQ(counted.run(zandle_vk::OP_vkResetFences, fences), VkCommandOutcome::Framing);
    EXPECT_TRUE(counted.io.written.empty());
    EXPECT_EQ(driverCalls, 0);
}

TEST_F(VkDecoderCasesTest, ReplyTheConnectionRefusesLosesTheConnection) {
    r.io.failReservations = true;
    // The null device makes this a refused command, so the lost connection comes from writing the
    // reply and not from anything the driver did.
    EXPECT_EQ(r.run(zandle_vk::OP_vkCreateEvent, createEventPacket(nullptr)),
              VkCommandOutcome::ConnectionLost);
}

}  // namespace

namespace {

// Every case, fed packets of zeros, of ones and of seeded noise at several lengths: each either
// refuses the packet as framing (writing nothing) or finishes it, taking its sequence step once.
TEST_F(VkDecoderCasesTest, EveryCaseFinishesOrRefusesArbitraryPackets) {
    size_t count = 0;
    const zandle_vk::VkCommandEntry* entries = zandle_vk::vkCommandEntries(&count);
    // A fixed number on purpose: adding or removing a command means changing it here.
    ASSERT_EQ(count, 494u);
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    // A xorshift generator with a fixed non-zero start, so each run of the test feeds the same
    // noise. The state carries on from case to case, so the bytes a command gets depend on the
    // entries before it. A state of 0 would yield zeros for good.
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    std::set<uint32_t> seen;
    for (size_t i = 0; i < count; ++i) {
        const zandle_vk::VkCommandEntry& e = entries[i];
        // The insertion fails on a repeated opcode, which would make one of two entries
        // unreachable through the lookup.
        EXPECT_TRUE(seen.insert(e.opcode).second) << e.name;
        ASSERT_NE(zandle_vk::findVkCommand(e.opcode), nullptr) << e.name;
        EXPECT_EQ(zandle_vk::findVkCommand(e.opcode)->decode, e.decode) << e.name;
        // Length 0 and 7 end before a whole 8-byte handle, while 64 and 600 give commands with
        // small parameter lists enough to run to their end.
        for (size_t length : {size_t{0}, size_t{7}, size_t{64}, size_t{600}}) {
            for (int fill = 0; fill < 3; ++fill) {
                Bytes p;
                for (size_t k = 0; k < length; ++k) {
                    p.b.push_back(fill == 0 ? 0 : fill == 1 ? 0xff : static_cast<uint8_t>(next()));
                }
                Rig rig;
                const uint32_t before = rig.sequence.load();
                // The null, all-ones and noise values stand in for handles as well, so a command
                // that reads a full packet mostly ends as a refusal, which still counts as
                // finished.
                const VkCommandOutcome outcome = rig.run(e.opcode, p, /*withSequence=*/true);
                ASSERT_NE(outcome, VkCommandOutcome::ConnectionLost) << e.name;
                if (outcome == VkCommandOutcome::Framing) {
                    EXPECT_TRUE(rig.io.written.empty()) << e.name << " " << length;
                    // A framing fault must leave the ordering counter where it was.
                    EXPECT_FALSE(rig.sequenceAdvanced) << e.name;
                    EXPECT_EQ(rig.sequence.load(), before);
                } else {
                    EXPECT_TRUE(rig.sequenceAdvanced) << e.name;
                    // A finished packet moves the counter by exactly one, refused or not; with no
                    // step the commands waiting for the next number would not get their turn.
                    EXPECT_EQ(rig.sequence.load(), before + 1) << e.name;
                }
                EXPECT_EQ(rig.readStream->poolBytesUsed(), 0u) << e.name;
            }
        }
    }
}

}  // namespace
