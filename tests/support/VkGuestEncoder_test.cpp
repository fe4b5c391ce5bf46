// The guest's Vulkan encoder: packets checked against bytes written out by hand from the wire
// rules, and one scene run on lavapipe directly and through encoder, decoder and lavapipe in
// this process, comparing what the guest sees.

#include "tests/support/VkWireBytes.h"
#include "tests/support/VkGuestEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestEncoderOptions;
using nimbrel::testing::VkGuestProcess;
using nimbrel::testing::VkGuestTransport;
using nimbrel::testing::vkGuestDispatch;

// The ordering feature and optional strings behind markers, for every stream and decoder made
// in this process.
void installFeatures() {
    namespace fc = tavoro::featurecontrol;
    // These two features read as on and the rest as off. The override has to be in place before an
    // encoder is made, because its stream picks up the feature bits at construction.
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
    });
}

using Bytes = nimbrel::testing::VkWireBytes;

// Keeps what is sent; answers with scripted reply bytes.
struct ScriptedTransport : VkGuestTransport {
    // Accepts the packet without looking at it; the tests read the encoder's own copies, kept
    // through keepPackets.
    bool send(const uint8_t*, size_t) override { return true; }
    bool receive(void* out, size_t size) override {
        // A read is all or nothing: on failure neither `out` nor `at` changes. The subtraction is
        // unsigned, so `at` must not exceed the reply's size. A test that assigns a new reply
        // after some bytes were read therefore also sets `at` back to 0.
        if (reply.size() - at < size) return false;
        std::memcpy(out, reply.data() + at, size);
        at += size;
        return true;
    }
    std::vector<uint8_t> reply;
    // How far into `reply` the encoder has read. Tests compare it with the reply's size to show
    // that nothing was left over, or with 0 to show that nothing was read.
    size_t at = 0;
};

// Packets are compared byte for byte with no Vulkan driver involved. The handles are made-up
// numbers that only have to come out unchanged in the packet.
struct GoldenFixture : ::testing::Test {
    static void SetUpTestSuite() { installFeatures(); }
    // The encoder is made after the features are in.
    VkGuestEncoder& encoder(bool sequenced = false, bool deferred = false,
                            bool asyncSubmit = false) {
        // The options are filled by position, in the order VkGuestEncoderOptions declares them.
        // All three are bools, so reordering the fields there would still compile here and switch
        // on the wrong mode.
        made = std::make_unique<VkGuestEncoder>(
            transport, process, VkGuestEncoderOptions{sequenced, deferred, asyncSubmit});
        // Set before any entry runs; packets sent earlier would not be kept and only() would find
        // none.
        made->keepPackets = true;
        current.emplace(*made);
        return *made;
    }
    // For tests that expect exactly one packet since the last clear. The count check does not stop
    // the test, so a reference must be returned even when no packet was kept; the static empty
    // vector serves for that. With several packets the last one is returned.
    const std::vector<uint8_t>& only() {
        EXPECT_EQ(made->packets.size(), 1u);
        static const std::vector<uint8_t> none;
        return made->packets.empty() ? none : made->packets.back();
    }
    // The encoder keeps references to the transport and the process, so both are declared ahead of
    // it and outlive it.
    ScriptedTransport transport;
    VkGuestProcess process;
    std::unique_ptr<VkGuestEncoder> made;
    // Declared last so that it is destroyed first, while the encoder it was built on still exists.
    std::optional<VkGuestEncoder::Current> current;
};

// Eight different bytes, so a swapped byte order or a truncated handle shows up in the comparison.
const auto kDevice = reinterpret_cast<VkDevice>(uintptr_t{0x1122334455667788});
const auto kInstance = reinterpret_cast<VkInstance>(uintptr_t{0xA1});

TEST_F(GoldenFixture, ACreateCarriesItsStructureTheAllocatorAndTheHandlePlaceholder) {
    encoder();
    // The reply: the fence's 8 bytes, then the result.
    transport.reply = Bytes().u64(0xFE).u32(VK_SUCCESS).b;
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
    uint8_t userData = 0x42;
    VkAllocationCallbacks callbacks{};
    // Only the user data is set. In the packet it becomes a marker of 1 and the byte 0x42, while
    // the five callbacks left null each become a zero marker.
    callbacks.pUserData = &userData;
    VkFence fence = VK_NULL_HANDLE;
    EXPECT_EQ(vkGuestDispatch().vkCreateFence(kDevice, &info, &callbacks, &fence), VK_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fence), 0xFEu);
    const Bytes want = Bytes::packet(
        20035, Bytes()
                   .u64(0x1122334455667788)
                   .u32(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO).be32(0).u32(VK_FENCE_CREATE_SIGNALED_BIT)
                   // Allocator: marker, user-data marker and its byte, five function pointers.
                   .ptr(&callbacks).be64(1).raw(&userData, 1)
                   .be64(0).be64(0).be64(0).be64(0).be64(0)
                   .u64(0));   // the fence's placeholder
    EXPECT_EQ(only(), want.b);
}

TEST_F(GoldenFixture, ACountOnlyEnumerationSendsItsCountAndAnAbsentArray) {
    encoder();
    // Count marker and count, array marker 0, result.
    transport.reply = Bytes().be64(1).u32(3).be64(0).u32(VK_SUCCESS).b;
    uint32_t count = 0;
    EXPECT_EQ(vkGuestDispatch().vkEnumeratePhysicalDevices(kInstance, &count, nullptr), VK_SUCCESS);
    EXPECT_EQ(count, 3u);
    const Bytes want = Bytes::packet(20002, Bytes().u64(0xA1).ptr(&count).u32(0).be64(0));
    EXPECT_EQ(only(), want.b);
    // The whole reply was read, 8 + 4 + 8 + 4 = 24 bytes. The marker of the absent array has to be
    // consumed too, or the result would be read from the wrong place.
    EXPECT_EQ(transport.at, transport.reply.size());
}

TEST_F(GoldenFixture, AnOptionalStringTravelsBehindAMarkerWithABigEndianLength) {
    encoder();
    const char* layer = "VK_LAYER_x";
    uint32_t count = 0;
    // The cast gives both list elements the type const char*, without which the braced list would
    // not deduce.
    for (const char* name : {layer, static_cast<const char*>(nullptr)}) {
        transport.reply = Bytes().be64(1).u32(0).be64(0).u32(VK_SUCCESS).b;
        // Each pass scripts a new reply and expects a single packet, so both the read position and
        // the kept packets start over.
        transport.at = 0;
        made->packets.clear();
        vkGuestDispatch().vkEnumerateInstanceExtensionProperties(name, &count, nullptr);
        Bytes params;
        params.ptr(name);
        // The length is 10, the characters of "VK_LAYER_x" without a terminator. A null name is
        // its zero marker alone, with neither length nor bytes after it.
        if (name) params.be32(10).raw(layer, 10);
        params.ptr(&count).u32(0).be64(0);
        EXPECT_EQ(only(), Bytes::packet(20013, params).b) << (name ? name : "(null)");
    }
}

TEST_F(GoldenFixture, ASizeTravelsBigEndianAndTheBytesItCountsFollow) {
    encoder();
    std::vector<uint8_t> results(16, 0);
    // The results' 16 bytes, then the result.
    Bytes reply;
    // The bytes run from 1 to 16, so checking the first and the last shows that the whole array
    // arrived in place and that the result was read after it.
    for (int i = 0; i < 16; ++i) reply.b.push_back(static_cast<uint8_t>(i + 1));
    transport.reply = reply.u32(VK_SUCCESS).b;
    const auto pool = reinterpret_cast<VkQueryPool>(uintptr_t{0x77});
    EXPECT_EQ(vkGuestDispatch().vkGetQueryPoolResults(kDevice, pool, 2, 2, results.size(),
                                                      results.data(), 8, VK_QUERY_RESULT_64_BIT),
              VK_SUCCESS);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[15], 16);
    // The 16 zero bytes are the caller's buffer as it stood before the call: the array travels to
    // the host as well as back. The data size is big-endian, while the stride of 8 goes as a plain
    // u64.
    const Bytes want = Bytes::packet(20049, Bytes()
                                                .u64(0x1122334455667788).u64(0x77).u32(2).u32(2)
                                                .be64(16)
                                                .raw(std::vector<uint8_t>(16, 0).data(), 16)
                                                .u64(8).u32(VK_QUERY_RESULT_64_BIT));
    EXPECT_EQ(only(), want.b);
}

TEST_F(GoldenFixture, OrderedPacketsCarryTheProcessSequenceNumberAfterTheHeader) {
    encoder(/*sequenced=*/true);
    // nextSequence adds one and returns the new value, so starting from 41 the two calls carry 42
    // and 43.
    process.lastSequence = 41;
    transport.reply = Bytes().u32(VK_SUCCESS).u32(VK_SUCCESS).b;
    EXPECT_EQ(vkGuestDispatch().vkDeviceWaitIdle(kDevice), VK_SUCCESS);
    EXPECT_EQ(vkGuestDispatch().vkDeviceWaitIdle(kDevice), VK_SUCCESS);
    ASSERT_EQ(made->packets.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        // Written out without the packet helper because of the extra field. The size of 20 covers
        // the whole packet: opcode 4, size 4, sequence number 4, device handle 8.
        const Bytes want = Bytes().u32(20020).u32(20).u32(42 + i).u64(0x1122334455667788);
        EXPECT_EQ(made->packets[i], want.b) << i;
    }
}

// Deferred recording: a command buffer's begin, commands and end travel in its own stream, sent
// once, ahead of the first submission after its end; the streams of buffers the submission does
// not name (secondaries) go first. A reset drops what was not sent and goes as the asynchronous
// reset; a freed buffer's stream is never sent.
TEST_F(GoldenFixture, DeferredRecordingsTravelAsStreamsFlushedAheadOfTheirSubmission) {
    encoder(false, /*deferred=*/true);
    const auto queue = reinterpret_cast<VkQueue>(uintptr_t{0xA0});
    const auto pool = reinterpret_cast<VkCommandPool>(uintptr_t{0xB0});
    transport.reply = Bytes().u64(0xC1).u64(0xC2).u32(VK_SUCCESS).b;
    // Twenty zero bytes, which later replies read as VK_SUCCESS. The reply is scripted once for
    // the whole test, and how much of it remains at the end is not checked.
    for (int i = 0; i < 5; ++i) transport.reply.insert(transport.reply.end(), {0, 0, 0, 0});
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                      pool, VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2};
    VkCommandBuffer cb[2] = {};
    const zandle_vk::VulkanDispatch& vk = vkGuestDispatch();
    ASSERT_EQ(VK_SUCCESS, vk.vkAllocateCommandBuffers(kDevice, &alloc, cb));
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0,
                                         nullptr};
    auto record = [&](VkCommandBuffer c, uint32_t vertices) {
        EXPECT_EQ(VK_SUCCESS, vk.vkBeginCommandBuffer(c, &begin));
        vk.vkCmdDraw(c, vertices, 1, 0, 0);
        EXPECT_EQ(VK_SUCCESS, vk.vkEndCommandBuffer(c));
    };
    // Builds the expected stream: three packets back to back, none of them naming the command
    // buffer. For 3 vertices the draw's parameters are 3, 1, 0, 0, and the end packet has no
    // parameters at all.
    auto streamOf = [](uint32_t vertices) {
        const Bytes packets[] = {
            Bytes::packet(zandle_vk::OP_vkBeginCommandBufferAsyncBRONTEL,
                          Bytes().head(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO).u32(0).be64(0)),
            Bytes::packet(zandle_vk::OP_vkCmdDraw, Bytes().u32(vertices).u32(1).u32(0).u32(0)),
            Bytes::packet(zandle_vk::OP_vkEndCommandBufferAsyncBRONTEL, Bytes())};
        Bytes stream;
        for (const Bytes& p : packets) stream.raw(p.b.data(), p.b.size());
        return stream;
    };
    // The command buffer is named once, in the flush itself, followed by the stream's length in
    // bytes and the stream.
    auto flushOf = [&](VkCommandBuffer c, const Bytes& stream) {
        Bytes params = Bytes().handle(queue).handle(c).u64(stream.b.size());
        params.raw(stream.b.data(), stream.b.size());
        return Bytes::packet(zandle_vk::OP_vkQueueFlushCommandsBRONTEL, params).b;
    };
    // Returns the opcode at the head of each kept packet and then clears the packets, so each call
    // reports only what was sent since the one before. Some calls below are made just for the
    // clearing.
    auto opcodes = [&] {
        std::vector<uint32_t> out;
        for (const std::vector<uint8_t>& p : made->packets) {
            uint32_t op = 0;
            std::memcpy(&op, p.data(), 4);
            out.push_back(op);
        }
        made->packets.clear();
        return out;
    };
    auto submit = [&](VkCommandBuffer c) {
        VkSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        info.commandBufferCount = 1;
        info.pCommandBuffers = &c;
        EXPECT_EQ(VK_SUCCESS, vk.vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE));
    };
    opcodes();

    record(cb[0], 3);
    record(cb[1], 4);
    EXPECT_TRUE(opcodes().empty()) << "recording sent packets";
    submit(cb[0]);
    ASSERT_EQ(3u, made->packets.size());
    // Submitting cb[0] gives three packets: the flush of cb[1], which the submission does not
    // name, then the flush of cb[0], then the submission itself.
    EXPECT_EQ(flushOf(cb[1], streamOf(4)), made->packets[0]);
    EXPECT_EQ(flushOf(cb[0], streamOf(3)), made->packets[1]);
    // opcodes() does not clear this list, so it counts the streams flushed since the encoder was
    // made.
    EXPECT_EQ(made->flushedStreams.size(), 2u);
    opcodes();
    // Submitted again as it stands: nothing to flush.
    submit(cb[0]);
    EXPECT_EQ(std::vector<uint32_t>{zandle_vk::OP_vkQueueSubmit}, opcodes());

    // A reset mid-recording: the reset goes, the begin and the draw never do.
    EXPECT_EQ(VK_SUCCESS, vk.vkBeginCommandBuffer(cb[0], &begin));
    vk.vkCmdDraw(cb[0], 5, 1, 0, 0);
    EXPECT_EQ(VK_SUCCESS, vk.vkResetCommandBuffer(cb[0], 0));
    EXPECT_EQ(std::vector<uint32_t>{zandle_vk::OP_vkResetCommandBufferAsyncBRONTEL}, opcodes());
    // Recorded, then freed: its stream is never sent.
    record(cb[1], 6);
    vk.vkFreeCommandBuffers(kDevice, pool, 1, &cb[1]);
    submit(cb[0]);
    // No flush appears between the two: the reset left cb[0] without a stream, and the free
    // dropped the one of cb[1].
    EXPECT_EQ((std::vector<uint32_t>{zandle_vk::OP_vkFreeCommandBuffers, zandle_vk::OP_vkQueueSubmit}),
              opcodes());
    EXPECT_TRUE(made->ok());
}

// An asynchronous submission reads no reply: it answers VK_SUCCESS from the guest's side, and
// once the connection is broken VK_ERROR_DEVICE_LOST.
TEST_F(GoldenFixture, AnAsynchronousSubmissionWaitsForNoReply) {
    encoder(false, false, /*asyncSubmit=*/true);
    const auto queue = reinterpret_cast<VkQueue>(uintptr_t{0xA0});
    const auto cb = reinterpret_cast<VkCommandBuffer>(uintptr_t{0xC1});
    const auto fence = reinterpret_cast<VkFence>(uintptr_t{0xF1});
    VkSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.commandBufferCount = 1;
    info.pCommandBuffers = &cb;
    const zandle_vk::VulkanDispatch& vk = vkGuestDispatch();
    // No reply is scripted for this call, so an attempt to read one would fail and break the
    // encoder; the ok() check below relies on that.
    EXPECT_EQ(VK_SUCCESS, vk.vkQueueSubmit(queue, 1, &info, fence));
    uint32_t opcode = 0;
    std::memcpy(&opcode, only().data(), sizeof(opcode));
    EXPECT_EQ(opcode, zandle_vk::OP_vkQueueSubmitAsyncBRONTEL);
    EXPECT_EQ(transport.at, 0u);
    EXPECT_TRUE(made->ok());

    // A command with a reply the transport cannot give breaks the encoder.
    uint32_t count = 0;
    vk.vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    ASSERT_FALSE(made->ok());
    EXPECT_EQ(VK_ERROR_DEVICE_LOST, vk.vkQueueSubmit(queue, 1, &info, fence));
}

TEST_F(GoldenFixture, FlushedRangesCarryTheGuestsBytesAndInvalidatesFillThem) {
    encoder();
    const auto memory = reinterpret_cast<VkDeviceMemory>(uintptr_t{0x99});
    // Allocate (handle, result), map (marker, offset, result).
    transport.reply = Bytes().u64(0x99).u32(VK_SUCCESS).be64(1).u64(0).u32(VK_SUCCESS).b;
    // The mapping below asks for VK_WHOLE_SIZE, so the 32 bytes the loop writes depend on this
    // allocation size.
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 32, 0};
    VkDeviceMemory got = VK_NULL_HANDLE;
    ASSERT_EQ(vkGuestDispatch().vkAllocateMemory(kDevice, &alloc, nullptr, &got), VK_SUCCESS);
    void* data = nullptr;
    ASSERT_EQ(vkGuestDispatch().vkMapMemory(kDevice, memory, 0, VK_WHOLE_SIZE, 0, &data), VK_SUCCESS);
    ASSERT_NE(data, nullptr);
    auto* bytes = static_cast<uint8_t*>(data);
    // Each byte tells its own offset, for example 0x88 at offset 8 and 0x8C at offset 12, so bytes
    // taken from the wrong place would be noticed.
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(0x80 + i);

    made->packets.clear();
    transport.reply = Bytes().u32(VK_SUCCESS).b;
    // The allocate and map replies took 32 bytes. Left at 32, the position would lie past the end
    // of this 4-byte reply.
    transport.at = 0;
    // Offset 8 and size 4 cover bytes 8 to 11, which hold 0x88 to 0x8B.
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 8, 4};
    ASSERT_EQ(vkGuestDispatch().vkFlushMappedMemoryRanges(kDevice, 1, &range), VK_SUCCESS);
    Bytes rangeBytes;
    rangeBytes.u32(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE).be32(0).u64(0x99).u64(8).u64(4);
    Bytes flush;
    flush.u64(0x1122334455667788).u32(1).raw(rangeBytes.b.data(), rangeBytes.b.size())
        .u64(4).raw(bytes + 8, 4);
    EXPECT_EQ(only(), Bytes::packet(20025, flush).b);

    // The invalidate's reply: the result first, then per range a length and the bytes.
    made->packets.clear();
    // The word 0x04030201 is stored low byte first, so the guest should find 1, 2, 3, 4 at offsets
    // 8 to 11.
    transport.reply = Bytes().u32(VK_SUCCESS).u64(4).u32(0x04030201).b;
    transport.at = 0;
    ASSERT_EQ(vkGuestDispatch().vkInvalidateMappedMemoryRanges(kDevice, 1, &range), VK_SUCCESS);
    // The invalidate sends the same range structure as the flush but no bytes after it.
    Bytes invalidate;
    invalidate.u64(0x1122334455667788).u32(1).raw(rangeBytes.b.data(), rangeBytes.b.size());
    EXPECT_EQ(only(), Bytes::packet(20026, invalidate).b);
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes[11], 4);
    EXPECT_EQ(bytes[12], 0x8C);   // past the range: untouched
}

TEST_F(GoldenFixture, AShortReplyBreaksTheEncoderInsteadOfReadingPastIt) {
    encoder();
    transport.reply = Bytes().be64(1).b;   // the count never comes
    // Starts at 7 so that the 0 found afterwards must come from the encoder, which zeroes what a
    // short reply could not fill.
    uint32_t count = 7;
    EXPECT_EQ(vkGuestDispatch().vkEnumeratePhysicalDevices(kInstance, &count, nullptr),
              VK_ERROR_DEVICE_LOST);
    EXPECT_FALSE(made->ok());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vkGuestDispatch().vkDeviceWaitIdle(kDevice), VK_ERROR_DEVICE_LOST);
    EXPECT_EQ(made->packets.size(), 1u);   // nothing more was sent
}

// ---- The in-process road: each packet decoded at once by this thread's decoder.

using InProcessTransport = nimbrel::testing::VkInProcessTransport;

struct InProcessFixture : ::testing::Test {
    static void SetUpTestSuite() { installFeatures(); }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running where there is no live emulation.
        if (!nimbrel::test::VkStateHarness::liveEmulation()) GTEST_SKIP() << "no Vulkan here";
    }
    // The host's side of the ordering. It starts at 0 in each test, like the guest process's
    // counter, and is handed to every transport the test makes.
    std::atomic<uint32_t> hostCounter{0};
    VkGuestProcess process;
};

// The loader's table: every core entry the scene calls, through the loader's trampolines.
const zandle_vk::VulkanDispatch& directTable() { return *vkDispatch(false); }

void expectSameScene(const nimbrel::testing::VkSceneSeen& direct,
                     const nimbrel::testing::VkSceneSeen& guest) {
    EXPECT_EQ(direct.failure, "");
    EXPECT_EQ(guest.failure, "");
    EXPECT_EQ(guest.physicalDevices.size(), direct.physicalDevices.size());
    EXPECT_STREQ(guest.properties.deviceName, direct.properties.deviceName);
    EXPECT_EQ(guest.properties.vendorID, direct.properties.vendorID);
    EXPECT_EQ(guest.properties.deviceType, direct.properties.deviceType);
    EXPECT_EQ(std::memcmp(&guest.properties.limits, &direct.properties.limits,
                          sizeof(VkPhysicalDeviceLimits)),
              0);
    // The first family is indexed next, so the counts must agree. A failed ASSERT here leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(guest.queueFamilies.size(), direct.queueFamilies.size());
    EXPECT_EQ(guest.queueFamilies[0].queueFlags, direct.queueFamilies[0].queueFlags);
    // The guest sees at most version 1.1, and host-visible memory that it flushes and
    // invalidates (never coherent), over the driver's types.
    EXPECT_LE(guest.properties.apiVersion, VK_API_VERSION_1_1);
    ASSERT_EQ(guest.memory.memoryTypeCount, direct.memory.memoryTypeCount);
    for (uint32_t i = 0; i < direct.memory.memoryTypeCount; ++i) {
        // For example, a driver type that is host-visible, coherent and cached (2 + 4 + 8 = 14)
        // must reach the guest as 10, with the coherent bit gone.
        EXPECT_EQ(guest.memory.memoryTypes[i].propertyFlags,
                  direct.memory.memoryTypes[i].propertyFlags & ~VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
            << i;
    }
    EXPECT_EQ(guest.bufferRequirements.size, direct.bufferRequirements.size);
    EXPECT_EQ(guest.imageRequirements.size, direct.imageRequirements.size);
    EXPECT_EQ(guest.imageRequirements.alignment, direct.imageRequirements.alignment);
    EXPECT_EQ(guest.waitResult, VK_SUCCESS);
    EXPECT_EQ(guest.fenceStatus, VK_SUCCESS);
    EXPECT_EQ(direct.fenceStatus, VK_SUCCESS);
}

TEST_F(InProcessFixture, TheSceneSeesThroughTheDecoderWhatItSeesOnTheDriver) {
    const nimbrel::testing::VkSceneSeen direct = nimbrel::testing::runVkScene(directTable());
    ASSERT_EQ(direct.failure, "");
    EXPECT_EQ(direct.bufferWords, std::vector<uint32_t>(4, nimbrel::testing::kSceneFillWord));

    InProcessTransport transport(&hostCounter);
    // Only the sequence numbers are switched on; deferred recording and asynchronous submission
    // keep their default of false.
    VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);
    // The guest reads the fill back through its own copy of the mapping, which the invalidate
    // fills.
    const nimbrel::testing::VkSceneSeen guest = nimbrel::testing::runVkScene(vkGuestDispatch());
    expectSameScene(direct, guest);
    EXPECT_EQ(guest.bufferWords, direct.bufferWords);
    EXPECT_TRUE(encoder.ok());
    EXPECT_FALSE(transport.decoder->faulted());
    // Every ordered packet took its turn.
    EXPECT_EQ(hostCounter.load(), process.lastSequence.load());
    // The equality above would also hold with both counters at 0; this bound shows that the scene
    // really sent ordered packets.
    EXPECT_GT(hostCounter.load(), 30u);
}

// Enumerations through the decoder: a count query, a full array, and an array shorter than the
// count (VK_INCOMPLETE, the count cut to what the guest offered); the layer name travels as an
// optional string, absent and present.
TEST_F(InProcessFixture, EnumerationsAnswerCountsWholeArraysAndShortOnes) {
    InProcessTransport transport(&hostCounter);
    VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);
    const zandle_vk::VulkanDispatch& vk = vkGuestDispatch();
    uint32_t count = 0;
    ASSERT_EQ(vk.vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr), VK_SUCCESS);
    // At least two, so that the array one shorter still has a first element to compare.
    ASSERT_GE(count, 2u);
    std::vector<VkExtensionProperties> all(count);
    uint32_t filled = count;
    EXPECT_EQ(vk.vkEnumerateInstanceExtensionProperties(nullptr, &filled, all.data()), VK_SUCCESS);
    EXPECT_EQ(filled, count);
    for (const VkExtensionProperties& e : all) EXPECT_NE(e.extensionName[0], '\0');
    std::vector<VkExtensionProperties> some(count - 1);
    uint32_t shorter = count - 1;
    EXPECT_EQ(vk.vkEnumerateInstanceExtensionProperties(nullptr, &shorter, some.data()),
              VK_INCOMPLETE);
    EXPECT_EQ(shorter, count - 1);
    EXPECT_STREQ(some[0].extensionName, all[0].extensionName);
    uint32_t layerCount = 5;
    EXPECT_EQ(vk.vkEnumerateInstanceExtensionProperties("VK_LAYER_none", &layerCount, nullptr),
              VK_ERROR_LAYER_NOT_PRESENT);
    EXPECT_TRUE(encoder.ok());
    // One turn for each of the four calls above, including the one that failed for its unknown
    // layer.
    EXPECT_EQ(hostCounter.load(), 4u);
}

// An output structure's extension chain is the guest's own: the reply fills the structures the
// guest chained, and the chain pointers stay the guest's.
TEST_F(InProcessFixture, AnOutputChainIsFilledInTheGuestsOwnStructures) {
    InProcessTransport transport(&hostCounter);
    VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);
    const zandle_vk::VulkanDispatch& vk = vkGuestDispatch();
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    uint32_t count = 1;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    // Room for one device is offered. With more present the answer is VK_INCOMPLETE, which is
    // positive, while errors are negative, so this accepts both outcomes and still stops on an
    // error.
    ASSERT_GE(vk.vkEnumeratePhysicalDevices(instance, &count, &physical), VK_SUCCESS);
    ASSERT_NE(physical, VK_NULL_HANDLE);

    VkPhysicalDeviceIDProperties ids{};
    ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &ids;
    vk.vkGetPhysicalDeviceProperties2(physical, &props);
    // The reply's chain is read into pool memory; readChained then puts the guest's pointer back
    // and copies the contents across.
    EXPECT_EQ(props.pNext, &ids);
    EXPECT_EQ(ids.sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES);
    EXPECT_EQ(ids.pNext, nullptr);
    // The structure was zeroed above, so a UUID that is not all zeros must have come with the
    // reply.
    EXPECT_NE(std::vector<uint8_t>(ids.deviceUUID, ids.deviceUUID + VK_UUID_SIZE),
              std::vector<uint8_t>(VK_UUID_SIZE, 0));
    EXPECT_NE(props.properties.deviceName[0], '\0');
    vk.vkDestroyInstance(instance, nullptr);
    EXPECT_TRUE(encoder.ok());
}

TEST_F(InProcessFixture, ThreadsOfOneGuestShareItsSequenceAcrossTheirConnections) {
    constexpr int kThreads = 3;
    constexpr int kCalls = 40;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The current encoder belongs to the calling thread, so each thread makes its own
            // transport, encoder and guard. Only the two counters and `good` are shared, and the
            // join below keeps them alive long enough.
            InProcessTransport transport(&hostCounter);
            VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
            VkGuestEncoder::Current current(encoder);
            for (int i = 0; i < kCalls; ++i) {
                uint32_t version = 0;
                if (vkGuestDispatch().vkEnumerateInstanceVersion(&version) == VK_SUCCESS &&
                    version >= VK_API_VERSION_1_0) {
                    ++good;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kCalls);
    // 3 threads of 40 calls make 120 turns, the same total as the numbers handed out, however the
    // threads interleave.
    EXPECT_EQ(hostCounter.load(), static_cast<uint32_t>(kThreads * kCalls));
}

}  // namespace
