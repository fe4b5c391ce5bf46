// Recording commands from packets on lavapipe: a command that is not recorded marks its command
// buffer (its end answers an error, no submission runs it, a begin clears it); transfers, clears,
// blits, resolves and indirect reads outside the tracked buffers and images never reach the
// driver; version-2 copies spare emulated images; checkpoint markers are values; the queue calls
// hold the queue's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/BumpPool.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"
#include "tests/support/VulkanStreamFeatureBits.h"

namespace {

using nimbrel::test::CommandHarness;
using nimbrel::test::InPlaceOverrides;
using zandle_vk::VkCommandFrame;
using zandle_vk::VkCommandOutcome;
using Dispatch = zandle_vk::VulkanDispatch;
using Bytes = nimbrel::testing::VkWireBytes;

// One packet through its case, as the packet loop runs it; with a counter, the packet carries the
// counter's next number and takes its sequence step.
struct Packets {
    // The feature bits are set through a local, so they cover the building of the two streams and
    // not the later calls of run(). The reply stream keeps a pointer to io, which is declared
    // ahead of it and so is destroyed after it.
    Packets() {
        nimbrel::testing::ScopedVulkanStreamFeatureBits bits(1);
        readStream = std::make_unique<zandle_vk::VulkanMemReadingStream>();
        replyStream = std::make_unique<zandle_vk::VulkanStream>(&io);
    }
    // The parameters come without the packet header and without the sequence number; run() adds
    // both. An opcode the table lacks fails the test and answers Framing, so a caller that expects
    // Done fails as well.
    VkCommandOutcome run(uint32_t opcode, const Bytes& params,
                         std::atomic<uint32_t>* sequence = nullptr) {
        const zandle_vk::VkCommandEntry* entry = zandle_vk::findVkCommand(opcode);
        EXPECT_NE(entry, nullptr) << opcode;
        if (!entry) return VkCommandOutcome::Framing;
        Bytes body;
        // The number sent is one past the counter's present value: a counter at 41 sends 42, the
        // command whose turn it is. It goes ahead of the parameters, as the first four bytes of
        // the body.
        if (sequence) body.u32(sequence->load() + 1);
        body.b.insert(body.b.end(), params.b.begin(), params.b.end());
        // The bytes are kept in a member because the read stream and the frame both point into
        // them while the command decodes. The next run() overwrites them.
        packet = Bytes::packet(opcode, body).b;
        // The stream starts past the eight header bytes, while frame.packet and frame.packetLength
        // below still cover the packet with its header.
        readStream->setBuf(packet.data() + 8, packet.size() - 8);
        readStream->beginTrace();
        // This steps over the four bytes of the sequence number, so that the decoder reads the
        // command's first parameter next. Without it the number would be taken as the start of a
        // handle.
        if (sequence) readStream->setReadPos(4);
        readStream->setHandleMapping(&unwrap);
        // The frame borrows this object's streams, mappings, pool and context, so one Packets
        // decodes one command at a time. The tests that decode on a second thread build a Packets
        // of their own there.
        VkCommandFrame frame;
        frame.readStream = readStream.get();
        frame.replyStream = replyStream.get();
        frame.unwrapMapping = &unwrap;
        frame.createMapping = &create;
        frame.decoderPool = &pool;
        frame.hostDispatch = vkDispatch(false);
        frame.globalState = state;
        frame.context = &context;
        frame.ioStream = &io;
        frame.opcode = opcode;
        frame.packet = packet.data();
        frame.packetLength = static_cast<uint32_t>(packet.size());
        frame.sequence = sequence;
        return entry->decode(frame);
    }
    // This has to stay ahead of the two mappings below: members are initialised in the order of
    // their declaration, and both mappings are built from this pointer.
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    nimbrel::testing::MemoryIOStream io;
    std::unique_ptr<zandle_vk::VulkanMemReadingStream> readStream;
    std::unique_ptr<zandle_vk::VulkanStream> replyStream;
    zandle_vk::BoxedHandleUnwrapMapping unwrap{state};
    zandle_vk::BoxedHandleCreateMapping create{state};
    tavoro::base::BumpPool pool;
    VkDecoderContext context{};
    std::vector<uint8_t> packet;
};

// Each test starts with one command buffer, cb, already in recording. A test that needs it in
// another state ends it or begins it again itself.
class VkDecoderRecordingTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs.
    // It copes with that, since submit2 is then null and fakes is empty.
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
        commandPool = h.createPool();
        cbs = h.allocate(commandPool, 1);
        ASSERT_EQ(cbs.size(), 1u);
        cb = cbs[0];
        ASSERT_EQ(h.begin(cb), VK_SUCCESS);
    }
    // The mark is kept under the host's handle while cb is the guest's boxed one, hence the
    // translation. The state's lock is held for the read alone and is released before the value is
    // returned, so no caller keeps it by accident.
    bool refused() {
        h.state->lock();
        const bool out = h.records().commandBufferInfo[CommandHarness::host(cb)].refused;
        h.state->unlock();
        return out;
    }
    // A buffer or image the decoder state tracks under a host value the driver never sees
    // (the tests that use them override the driver's entries).
    VkBuffer fakeBuffer(uint64_t value, VkDeviceSize size) {
        const auto host = reinterpret_cast<VkBuffer>(static_cast<uintptr_t>(value));
        auto& record = h.records().bufferInfo[host];
        record.device = h.hostDevice;
        record.size = size;
        // The record is entered by hand, so no destroy call will take it out. TearDown runs this
        // while the harness is still alive, because the fixture's members are destroyed only after
        // TearDown.
        fakes.push_back([this, host] { h.records().bufferInfo.erase(host); });
        return zandle_vk::new_boxed_non_dispatchable_VkBuffer(host);
    }
    // The extent is that of level 0, and each further level halves it: {64, 32, 1} with three
    // levels gives 32x16 at level 1 and 16x8 at level 2. Bounds tests have to reckon with the size
    // of the level they name.
    VkImage fakeImage(uint64_t value, VkExtent3D extent, uint32_t mips, uint32_t layers) {
        const auto host = reinterpret_cast<VkImage>(static_cast<uintptr_t>(value));
        auto& record = h.records().imageInfo[host];
        record.device = h.hostDevice;
        record.format = VK_FORMAT_R8G8B8A8_UNORM;
        record.extent = extent;
        record.mipLevels = mips;
        record.arrayLayers = layers;
        fakes.push_back([this, host] { h.records().imageInfo.erase(host); });
        return zandle_vk::new_boxed_non_dispatchable_VkImage(host);
    }
    void TearDown() override {
        // The device's table goes with the harness: the override is undone first.
        submit2.reset();
        for (auto& undo : fakes) undo();
    }
    // lavapipe's device here has no synchronization2: its version-2 submission is the driver's
    // own vkQueueSubmit of the same command buffers.
    void submit2AsSubmit() {
        // The replacement goes into the dispatch table of h.queue, and it lasts until submit2 is
        // reset.
        submit2 = std::make_unique<InPlaceOverrides>(zandle_vk::dispatch_VkQueue(h.queue));
        // This points into the object that submit2 owns, so the replacement can still reach the
        // driver's own vkQueueSubmit. The replacement must not be called once submit2 has been
        // reset.
        Dispatch* saved = &submit2->saved;
        submit2->o.override<&Dispatch::vkQueueSubmit2KHR>(
            [saved, this](VkQueue queue, uint32_t count, const VkSubmitInfo2KHR* submits,
                          VkFence fence) {
                // The counter is atomic because a submission may be decoded on a thread other than
                // the test's, as in the test of the queue's lock.
                ++submit2Calls;
                std::vector<VkCommandBuffer> buffers;
                for (uint32_t i = 0; i < count; ++i) {
                    for (uint32_t j = 0; j < submits[i].commandBufferInfoCount; ++j) {
                        buffers.push_back(submits[i].pCommandBufferInfos[j].commandBuffer);
                    }
                }
                VkSubmitInfo submit{};
                submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
                submit.commandBufferCount = static_cast<uint32_t>(buffers.size());
                submit.pCommandBuffers = buffers.data();
                // One VkSubmitInfo is passed whatever the count was. With no submissions the list
                // is empty, and the driver gets a submission of no command buffers, which Vulkan
                // allows and which still signals a fence if one is given.
                return saved->vkQueueSubmit(queue, 1, &submit, fence);
            });
        submit2->apply();
    }
    std::unique_ptr<InPlaceOverrides> submit2;
    std::atomic<int> submit2Calls{0};

    CommandHarness h;
    Packets p;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> cbs;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    std::vector<std::function<void()>> fakes;
};

// The fields follow the order of vkCmdFillBuffer's parameters, and both handles are the boxed
// ones. Offset and size go out exactly as given, so a test can send VK_WHOLE_SIZE, unaligned
// values or sums that wrap.
Bytes fill(VkCommandBuffer cb, VkBuffer buffer, uint64_t offset, uint64_t size, uint32_t data) {
    Bytes b;
    b.handle(cb).handle(buffer).u64(offset).u64(size).u32(data);
    return b;
}

// A copy naming a buffer the guest never had, in the middle of a real recording: nothing more
// of it runs; a begin starts afresh and the recording then runs.
TEST_F(VkDecoderRecordingTest, UnknownBufferMidRecordingRefusesTheEndAndTheSubmitUntilABegin) {
    nimbrel::test::HostBuffer out = h.hostBuffer(64);
    ASSERT_TRUE(out.buffer);
    const VkBuffer boxedOut = zandle_vk::new_boxed_non_dispatchable_VkBuffer(out.buffer);
    std::memset(out.mapped, 0, 64);

    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdFillBuffer, fill(cb, boxedOut, 0, 64, 0x11111111u)),
              VkCommandOutcome::Done);
    EXPECT_FALSE(refused());
    // The source handle was never boxed, so it has no host buffer behind it. The rest of the copy
    // is well formed, with one region of 16 bytes from offset 0 to offset 0, so the handle alone
    // causes the refusal.
    Bytes copy;
    copy.handle(cb).handle(reinterpret_cast<VkBuffer>(uintptr_t{0x0bad0bad0bad}))
        .handle(boxedOut).u32(1).u64(0).u64(0).u64(16);
    // The outcome is Done although the copy was not recorded: a refused command is no framing
    // fault, and the packet loop can go on to the next packet.
    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdCopyBuffer, copy), VkCommandOutcome::Done);
    // A vkCmd call without a result has nothing to answer with, so the guest first learns of the
    // refusal from the end of the recording.
    EXPECT_TRUE(p.io.written.empty());
    EXPECT_TRUE(refused());
    // Later commands of the recording are decoded but the recording stays refused.
    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdFillBuffer, fill(cb, boxedOut, 0, 64, 0x22222222u)),
              VkCommandOutcome::Done);
    EXPECT_NE(h.end(cb), VK_SUCCESS);
    EXPECT_NE(h.submitAndWait({cb}), VK_SUCCESS);
    // Zero also shows that the first fill did not run, although it was valid and came before the
    // bad copy: the recording is refused as a whole and not from the bad command on.
    EXPECT_EQ(static_cast<uint32_t*>(out.mapped)[0], 0u) << "the driver ran a refused recording";

    ASSERT_EQ(h.begin(cb), VK_SUCCESS);
    EXPECT_FALSE(refused());
    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdFillBuffer, fill(cb, boxedOut, 0, 64, 0x33333333u)),
              VkCommandOutcome::Done);
    ASSERT_EQ(h.end(cb), VK_SUCCESS);
    ASSERT_EQ(h.submitAndWait({cb}), VK_SUCCESS);
    // Word 15 is the last of the 16 words in 64 bytes, so the value there shows that the fill
    // reached the end of the buffer.
    EXPECT_EQ(static_cast<uint32_t*>(out.mapped)[15], 0x33333333u);
    zandle_vk::delete_VkBuffer(boxedOut);
    h.destroy(out);
}

// Every refusal class of a recording command marks the buffer: a missing host entry (lavapipe
// lacks these; the one with a result answers it whole), a framing fault, an update past its cap.
TEST_F(VkDecoderRecordingTest, EveryRefusalClassMarksTheRecording) {
    struct Case {
        const char* what;
        uint32_t opcode;
        Bytes params;
        // These are the exact bytes the command must write back. The default is none, which is
        // right for commands that return void; only the performance marker returns a VkResult and
        // so sets it.
        Bytes reply = {};
    };
    const VkBuffer buffer = fakeBuffer(0xb0001, 1 << 20);
    std::vector<Case> cases;
    cases.push_back({"mesh draw", zandle_vk::OP_vkCmdDrawMeshTasksNV, Bytes().handle(cb).u32(1).u32(0)});
    cases.push_back({"subpass shading", zandle_vk::OP_vkCmdSubpassShadingHUAWEI, Bytes().handle(cb)});
    cases.push_back({"discard rectangles", zandle_vk::OP_vkCmdSetDiscardRectangleEXT,
                     Bytes().handle(cb).u32(0).u32(0)});
    cases.push_back({"debug marker end", zandle_vk::OP_vkCmdDebugMarkerEndEXT, Bytes().handle(cb)});
    cases.push_back({"performance marker", zandle_vk::OP_vkCmdSetPerformanceMarkerINTEL,
                     Bytes().handle(cb).head(VK_STRUCTURE_TYPE_PERFORMANCE_MARKER_INFO_INTEL).u64(7),
                     Bytes().u32(static_cast<uint32_t>(VK_ERROR_EXTENSION_NOT_PRESENT))});
    // vkCmdDraw takes four 32-bit values after the command buffer and this packet holds only the
    // first, so the decoder runs out of bytes partway through the parameters.
    cases.push_back({"cut short", zandle_vk::OP_vkCmdDraw, Bytes().handle(cb).u32(3)});
    Bytes over;
    // Vulkan limits an update to 65536 bytes. 65540 is the next multiple of 4, it fits the 1 MiB
    // buffer, and the payload is really in the packet, so neither alignment, bounds nor framing
    // can be the cause of the refusal.
    over.handle(cb).handle(buffer).u64(0).u64(65540);
    over.b.resize(over.b.size() + 65540);
    cases.push_back({"update over its cap", zandle_vk::OP_vkCmdUpdateBuffer, over});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The begin clears the mark of the case before. The check after it makes sure that a mark
        // seen later belongs to this case.
        ASSERT_EQ(h.begin(cb), VK_SUCCESS);
        ASSERT_FALSE(refused());
        p.io.written.clear();
        // The outcome is not compared, as the list mixes commands without a host entry with a
        // packet that is cut short. What the cases share is the reply and the mark.
        p.run(c.opcode, c.params);
        EXPECT_EQ(p.io.written, c.reply.b);
        EXPECT_TRUE(refused());
    }
}

// Bounds the driver does not check: each case names tracked objects; only those inside reach
// the driver, the others mark the recording.
TEST_F(VkDecoderRecordingTest, TransfersClearsBlitsResolvesAndIndirectReadsOutsideTheirObjectsAreRefused) {
    // The two buffers and the two images differ in size, so that a range can fit one side of a
    // transfer and not the other. A check of only the source or only the destination would let
    // some of the cases through.
    const VkBuffer buf = fakeBuffer(0xb0002, 256);
    const VkBuffer other = fakeBuffer(0xb0003, 64);
    const VkImage img = fakeImage(0x10001, {64, 32, 1}, 3, 2);
    const VkImage img2 = fakeImage(0x10002, {16, 16, 1}, 1, 1);
    // The replacements below do nothing but count, and take whatever arguments they are given.
    // That keeps the made-up handles away from lavapipe, so a command that a case lets through
    // must have its entry replaced here.
    int calls = 0;
    InPlaceOverrides table(zandle_vk::dispatch_VkCommandBuffer(cb));
    table.o.override<&Dispatch::vkCmdFillBuffer>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdUpdateBuffer>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdCopyBuffer>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdDrawIndirect>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdDrawIndexedIndirect>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdDispatchIndirect>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdDrawIndirectCount>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdDrawIndexedIndirectCountKHR>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdClearColorImage>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdBlitImage>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdResolveImage>([&](auto&&...) { ++calls; });
    // Draws and dispatches need a pipeline bound: one the driver never sees.
    table.o.override<&Dispatch::vkCmdBindPipeline>([](auto&&...) {});
    table.apply();
    // Bound pipelines do not carry over from one recording to the next, so this is called after
    // each begin. It goes straight to the state and not through a packet, and it binds both points
    // so that draws and dispatches alike are ready.
    const auto bindPipelines = [&] {
        const VkPipeline pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0x90001});
        for (VkPipelineBindPoint point :
             {VK_PIPELINE_BIND_POINT_GRAPHICS, VK_PIPELINE_BIND_POINT_COMPUTE}) {
            h.state->on_vkCmdBindPipeline(&h.pool, cb, point, pipeline);
        }
    };

    // The payload is as long as the size field says, even for the sizes that must be refused. The
    // refusal then comes from the check of the range or of the multiple of 4, and not from a short
    // packet.
    const auto update = [&](uint64_t offset, uint64_t size) {
        Bytes b;
        b.handle(cb).handle(buf).u64(offset).u64(size);
        b.b.resize(b.b.size() + size);
        return b;
    };
    // The source has 256 bytes and the destination 64: copy(224, 0, 64) ends at 288 in the source,
    // and copy(0, 8, 64) at 72 in the destination. With a source offset of 2^64 - 1 and a size of
    // 2 the sum wraps to 1, so a plain comparison of offset plus size would pass it.
    const auto copy = [&](uint64_t src, uint64_t dst, uint64_t size) {
        return Bytes().handle(cb).handle(buf).handle(other).u32(1).u64(src).u64(dst).u64(size);
    };
    // The last draw needs its whole command, so the end is offset + (count - 1) * stride + command
    // size. Sixteen draws of 16 bytes end at 0 + 15 * 16 + 16 = 256, just inside. An indexed
    // command takes 20 bytes: from 236 it ends at 256, from 240 at 260. A count of zero reads
    // nothing, so even offset 4096 is allowed.
    const auto indirect = [&](uint64_t offset, uint32_t count, uint32_t stride) {
        return Bytes().handle(cb).handle(buf).u64(offset).u32(count).u32(stride);
    };
    // The commands are read from buf and the count from other, each with its own bound. The count
    // is 4 bytes long, so 60 is the last offset that fits the 64 bytes of other. Seventeen draws
    // at a stride of 16 need 272 bytes of the 256 in buf.
    const auto counted = [&](uint64_t offset, uint64_t countOffset, uint32_t maxCount) {
        return Bytes().handle(cb).handle(buf).u64(offset).handle(other).u64(countOffset)
            .u32(maxCount).u32(16);
    };
    // The four zero words after the layout are the clear colour, and one subresource range
    // follows. img has levels 0 to 2 and layers 0 to 1, so a range of three levels from level 1 or
    // of two layers from layer 1 passes the end, while VK_REMAINING_MIP_LEVELS stands for whatever
    // is left.
    const auto clear = [&](uint32_t baseMip, uint32_t mips, uint32_t baseLayer, uint32_t layers) {
        Bytes b;
        b.handle(cb).handle(img).u32(VK_IMAGE_LAYOUT_GENERAL).u32(0).u32(0).u32(0).u32(0);
        return b.u32(1).u32(VK_IMAGE_ASPECT_COLOR_BIT).u32(baseMip).u32(mips).u32(baseLayer).u32(layers);
    };
    // The source box runs from the origin to (x1, y1, 1) in the given level of img, and the
    // destination is the whole of img2. Level 1 of the 64x32 image is 32x16, so x1 = 32 fits and
    // 33 does not, though level 0 would hold both. The corners are signed, hence the case of -1.
    const auto blit = [&](uint32_t mip, int32_t x1, int32_t y1) {
        Bytes b;
        b.handle(cb).handle(img).u32(VK_IMAGE_LAYOUT_GENERAL).handle(img2).u32(VK_IMAGE_LAYOUT_GENERAL).u32(1);
        b.u32(VK_IMAGE_ASPECT_COLOR_BIT).u32(mip).u32(0).u32(1);
        b.u32(0).u32(0).u32(0).u32(static_cast<uint32_t>(x1)).u32(static_cast<uint32_t>(y1)).u32(1);
        b.u32(VK_IMAGE_ASPECT_COLOR_BIT).u32(0).u32(0).u32(1).u32(0).u32(0).u32(0).u32(16).u32(16).u32(1);
        return b.u32(VK_FILTER_NEAREST);
    };
    // One extent, w by 8, serves both images. A source offset of 56 with a width of 16 ends at 72
    // of 64. A width of 17 from offset 0 fits the source but not the 16 texels of img2.
    const auto resolve = [&](int32_t x, uint32_t w) {
        Bytes b;
        b.handle(cb).handle(img).u32(VK_IMAGE_LAYOUT_GENERAL).handle(img2).u32(VK_IMAGE_LAYOUT_GENERAL).u32(1);
        b.u32(VK_IMAGE_ASPECT_COLOR_BIT).u32(0).u32(0).u32(1).u32(static_cast<uint32_t>(x)).u32(0).u32(0);
        b.u32(VK_IMAGE_ASPECT_COLOR_BIT).u32(0).u32(0).u32(1).u32(0).u32(0).u32(0);
        return b.u32(w).u32(8).u32(1);
    };
    struct Case {
        const char* what;
        uint32_t opcode;
        Bytes params;
        // True means that the driver's entry is called once and the recording stays unmarked;
        // false means no call and a mark. The wrapping fill shows why the sum alone cannot decide:
        // its size is 2^64 - 8, a multiple of 4, and added to offset 8 it gives 0.
        bool runs;
    } cases[] = {
        {"fill whole", zandle_vk::OP_vkCmdFillBuffer, fill(cb, buf, 0, VK_WHOLE_SIZE, 1), true},
        {"fill to the end", zandle_vk::OP_vkCmdFillBuffer, fill(cb, buf, 128, 128, 1), true},
        {"fill past the end", zandle_vk::OP_vkCmdFillBuffer, fill(cb, buf, 132, 128, 1), false},
        {"fill offset at the end", zandle_vk::OP_vkCmdFillBuffer, fill(cb, buf, 256, VK_WHOLE_SIZE, 1), false},
        {"fill unaligned", zandle_vk::OP_vkCmdFillBuffer, fill(cb, buf, 2, 8, 1), false},
        {"fill size wrapping", zandle_vk::OP_vkCmdFillBuffer, fill(cb, buf, 8, ~uint64_t{7}, 1), false},
        {"update inside", zandle_vk::OP_vkCmdUpdateBuffer, update(252, 4), true},
        {"update past the end", zandle_vk::OP_vkCmdUpdateBuffer, update(252, 8), false},
        {"update not of 4", zandle_vk::OP_vkCmdUpdateBuffer, update(0, 6), false},
        {"update empty", zandle_vk::OP_vkCmdUpdateBuffer, update(0, 0), false},
        {"copy inside", zandle_vk::OP_vkCmdCopyBuffer, copy(192, 0, 64), true},
        {"copy past the source", zandle_vk::OP_vkCmdCopyBuffer, copy(224, 0, 64), false},
        {"copy past the destination", zandle_vk::OP_vkCmdCopyBuffer, copy(0, 8, 64), false},
        {"copy wrapping", zandle_vk::OP_vkCmdCopyBuffer, copy(~uint64_t{0}, 0, 2), false},
        {"draws inside", zandle_vk::OP_vkCmdDrawIndirect, indirect(0, 16, 16), true},
        {"draws past the end", zandle_vk::OP_vkCmdDrawIndirect, indirect(16, 16, 16), false},
        {"draws of a short stride", zandle_vk::OP_vkCmdDrawIndirect, indirect(0, 2, 8), false},
        {"no draws anywhere aligned", zandle_vk::OP_vkCmdDrawIndirect, indirect(4096, 0, 0), true},
        {"indexed draws past the end", zandle_vk::OP_vkCmdDrawIndexedIndirect, indirect(240, 1, 20), false},
        {"indexed draw at the end", zandle_vk::OP_vkCmdDrawIndexedIndirect, indirect(236, 1, 20), true},
        {"counted draws inside", zandle_vk::OP_vkCmdDrawIndirectCount, counted(0, 60, 16), true},
        {"counted draws past the end", zandle_vk::OP_vkCmdDrawIndirectCount, counted(0, 60, 17), false},
        {"count past its buffer", zandle_vk::OP_vkCmdDrawIndirectCount, counted(0, 64, 1), false},
        {"indexed counted draws past the end", zandle_vk::OP_vkCmdDrawIndexedIndirectCountKHR,
         counted(0, 0, 13), false},
        {"dispatch at the end", zandle_vk::OP_vkCmdDispatchIndirect, Bytes().handle(cb).handle(buf).u64(244), true},
        {"dispatch past the end", zandle_vk::OP_vkCmdDispatchIndirect, Bytes().handle(cb).handle(buf).u64(248), false},
        {"dispatch unaligned", zandle_vk::OP_vkCmdDispatchIndirect, Bytes().handle(cb).handle(buf).u64(2), false},
        {"clear every level", zandle_vk::OP_vkCmdClearColorImage, clear(0, VK_REMAINING_MIP_LEVELS, 1, 1), true},
        {"clear a level it lacks", zandle_vk::OP_vkCmdClearColorImage, clear(3, 1, 0, 1), false},
        {"clear levels past the last", zandle_vk::OP_vkCmdClearColorImage, clear(1, 3, 0, 1), false},
        {"clear layers past the last", zandle_vk::OP_vkCmdClearColorImage, clear(0, 1, 1, 2), false},
        {"blit the level", zandle_vk::OP_vkCmdBlitImage, blit(1, 32, 16), true},
        {"blit past the level", zandle_vk::OP_vkCmdBlitImage, blit(1, 33, 16), false},
        {"blit a level it lacks", zandle_vk::OP_vkCmdBlitImage, blit(3, 1, 1), false},
        {"blit a negative corner", zandle_vk::OP_vkCmdBlitImage, blit(0, -1, 1), false},
        {"resolve inside", zandle_vk::OP_vkCmdResolveImage, resolve(48, 16), true},
        {"resolve past the source", zandle_vk::OP_vkCmdResolveImage, resolve(56, 16), false},
        {"resolve past the destination", zandle_vk::OP_vkCmdResolveImage, resolve(0, 17), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(h.begin(cb), VK_SUCCESS);
        bindPipelines();
        calls = 0;
        ASSERT_EQ(p.run(c.opcode, c.params), VkCommandOutcome::Done);
        EXPECT_EQ(calls, c.runs ? 1 : 0);
        // The call count and the mark are checked together, since a command dropped without a mark
        // would leave the guest with a recording that seems whole and lacks a command.
        EXPECT_EQ(refused(), !c.runs);
    }
    // An unknown buffer is refused too, in the handler's own lookup of tracked objects.
    ASSERT_EQ(h.begin(cb), VK_SUCCESS);
    calls = 0;
    // This handle is boxed and so unwraps to a host value, unlike one that was never boxed, but no
    // record was entered for that value. The refusal must therefore come from the search of the
    // records.
    const VkBuffer untracked = zandle_vk::new_boxed_non_dispatchable_VkBuffer(
        reinterpret_cast<VkBuffer>(uintptr_t{0xb0009}));
    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdFillBuffer, fill(cb, untracked, 0, 4, 1)), VkCommandOutcome::Done);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(refused());
    zandle_vk::delete_VkBuffer(untracked);
}

// Query indices and ranges stay within the pool's count, from packets and from a flushed stream
// alike: a row past the pool never reaches the driver and marks the recording.
TEST_F(VkDecoderRecordingTest, QueryIndicesAndRangesStayWithinThePool) {
    VkQueryPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Queries 0 to 3 exist. The cases below sit on either side of that edge: index 3 and index 4,
    // or ranges that end at 4 and at 5.
    info.queryCount = 4;
    VkQueryPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(h.state->on_vkCreateQueryPool(&h.pool, h.device, &info, nullptr, &pool), VK_SUCCESS);
    const VkBuffer results = fakeBuffer(0xb0004, 256);
    int calls = 0;
    InPlaceOverrides table(zandle_vk::dispatch_VkCommandBuffer(cb));
    table.o.override<&Dispatch::vkCmdBeginQuery>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdEndQuery>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdBeginQueryIndexedEXT>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdEndQueryIndexedEXT>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdResetQueryPool>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdWriteTimestamp>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdWriteTimestamp2KHR>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdCopyQueryPoolResults>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdWriteAccelerationStructuresPropertiesKHR>(
        [&](auto&&...) { ++calls; });
    table.apply();

    // The parameters after the command buffer.
    const auto one = [&](uint32_t query) { return Bytes().handle(pool).u32(query); };
    const auto range = [&](uint32_t first, uint32_t count) {
        return Bytes().handle(pool).u32(first).u32(count);
    };
    // The results go to offset 0 of a 256-byte buffer with a stride of 8, so four of them fit
    // easily and only the query range can cause a refusal.
    const auto copy = [&](uint32_t first, uint32_t count) {
        return range(first, count).handle(results).u64(0).u64(8).u32(0);
    };
    // An empty range may start at the pool's end, so (4, 0) runs, but not beyond it, so (5, 0) is
    // refused. With (2, 0xFFFFFFFF) a 32-bit sum wraps to 1 and would look as if it were inside.
    struct Case {
        const char* what;
        uint32_t opcode;
        Bytes params;
        bool runs;
    } cases[] = {
        {"begin the last", zandle_vk::OP_vkCmdBeginQuery, one(3).u32(0), true},
        {"begin past the last", zandle_vk::OP_vkCmdBeginQuery, one(4).u32(0), false},
        {"end the last", zandle_vk::OP_vkCmdEndQuery, one(3), true},
        {"end past the last", zandle_vk::OP_vkCmdEndQuery, one(0xFFFFFFFF), false},
        {"indexed begin", zandle_vk::OP_vkCmdBeginQueryIndexedEXT, one(2).u32(0).u32(1), true},
        {"indexed begin past", zandle_vk::OP_vkCmdBeginQueryIndexedEXT, one(4).u32(0).u32(0), false},
        {"indexed end past", zandle_vk::OP_vkCmdEndQueryIndexedEXT, one(4).u32(0), false},
        {"reset all", zandle_vk::OP_vkCmdResetQueryPool, range(0, 4), true},
        {"reset none at the end", zandle_vk::OP_vkCmdResetQueryPool, range(4, 0), true},
        {"reset one too many", zandle_vk::OP_vkCmdResetQueryPool, range(1, 4), false},
        {"reset none past the end", zandle_vk::OP_vkCmdResetQueryPool, range(5, 0), false},
        {"reset wrapping", zandle_vk::OP_vkCmdResetQueryPool, range(2, 0xFFFFFFFF), false},
        {"timestamp", zandle_vk::OP_vkCmdWriteTimestamp,
         Bytes().u32(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT).handle(pool).u32(0), true},
        {"timestamp past", zandle_vk::OP_vkCmdWriteTimestamp,
         Bytes().u32(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT).handle(pool).u32(4), false},
        {"timestamp 2 past", zandle_vk::OP_vkCmdWriteTimestamp2KHR,
         Bytes().u64(VK_PIPELINE_STAGE_2_NONE).handle(pool).u32(4), false},
        {"copy results", zandle_vk::OP_vkCmdCopyQueryPoolResults, copy(0, 4), true},
        {"copy results past", zandle_vk::OP_vkCmdCopyQueryPoolResults, copy(3, 2), false},
        {"no structure properties at the end",
         zandle_vk::OP_vkCmdWriteAccelerationStructuresPropertiesKHR,
         Bytes().u32(0).u32(VK_QUERY_TYPE_TIMESTAMP).handle(pool).u32(4), true},
        {"structure properties past", zandle_vk::OP_vkCmdWriteAccelerationStructuresPropertiesKHR,
         Bytes().u32(0).u32(VK_QUERY_TYPE_TIMESTAMP).handle(pool).u32(5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes packet;
        // A packet names its command buffer as the first parameter. The stream below does without
        // it, as there the command buffer is an argument of the flush, which is why the cases hold
        // only what comes after it.
        packet.handle(cb).raw(c.params.b.data(), c.params.b.size());
        ASSERT_EQ(h.begin(cb), VK_SUCCESS);
        calls = 0;
        ASSERT_EQ(p.run(c.opcode, packet), VkCommandOutcome::Done);
        EXPECT_EQ(calls, c.runs ? 1 : 0) << "from a packet";
        EXPECT_EQ(refused(), !c.runs) << "from a packet";

        const Bytes stream = Bytes::packet(c.opcode, c.params);
        // The second begin clears the mark that the packet may have left, so that the stream's
        // result is judged by itself.
        ASSERT_EQ(h.begin(cb), VK_SUCCESS);
        calls = 0;
        h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, cb, stream.b.size(),
                                                stream.b.data(), h.context);
        EXPECT_EQ(calls, c.runs ? 1 : 0) << "from a stream";
        EXPECT_EQ(refused(), !c.runs) << "from a stream";
    }
    // The destroy call takes the host's handle, which is looked up through the box, so the box can
    // be deleted only afterwards.
    h.state->on_vkDestroyQueryPool(&h.pool, h.device, zandle_vk::try_unbox_VkQueryPool(pool),
                                   nullptr);
    zandle_vk::delete_VkQueryPool(pool);
}

// The driver keeps a checkpoint marker for as long as it likes: it gets a value made from the
// guest's byte, not the address of the command's own copy.
TEST_F(VkDecoderRecordingTest, CheckpointMarkerReachesTheDriverAsAValue) {
    std::vector<uintptr_t> markers;
    InPlaceOverrides table(zandle_vk::dispatch_VkCommandBuffer(cb));
    table.o.override<&Dispatch::vkCmdSetCheckpointNV>(
        [&](VkCommandBuffer, const void* marker) { markers.push_back(reinterpret_cast<uintptr_t>(marker)); });
    table.apply();
    Bytes withByte;
    // The 64-bit word ahead of the byte tells whether the marker pointer is present: nonzero is
    // followed by the byte it points to, zero is a null marker with nothing after it.
    withByte.handle(cb).be64(1);
    withByte.b.push_back(0x5a);
    Bytes zeroByte;
    zeroByte.handle(cb).be64(1);
    zeroByte.b.push_back(0);
    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdSetCheckpointNV, withByte), VkCommandOutcome::Done);
    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdSetCheckpointNV, zeroByte), VkCommandOutcome::Done);
    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdSetCheckpointNV, Bytes().handle(cb).be64(0)), VkCommandOutcome::Done);
    // The value is 0x100 plus the guest's byte: 0x5a becomes 0x15a and 0 becomes 0x100. The added
    // bit keeps a marker whose byte is zero apart from a null marker, which stays 0.
    EXPECT_EQ(markers, (std::vector<uintptr_t>{0x15a, 0x100, 0}));
    EXPECT_FALSE(refused());
}

// The version-2 copies and barriers do not rewrite themselves for emulated compressed images:
// on such an image they are refused, on a plain one they reach the driver as sent.
TEST_F(VkDecoderRecordingTest, Version2CopiesAndBarriersAreRefusedOnEmulatedImages) {
    // The flag has to be set before the images are created, because the creation decides whether
    // an ETC2 image gets the extra output image that the check below looks for.
    h.records().deviceInfo.at(h.hostDevice).emulateTextureEtc2 = true;
    const auto create = [&](VkFormat format) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {16, 16, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VkImage boxed = VK_NULL_HANDLE;
        EXPECT_EQ(h.state->on_vkCreateImage(&h.pool, h.device, &info, nullptr, &boxed), VK_SUCCESS);
        // The host's handle is returned, because the commands and the destroy calls below go to
        // the state directly, past the unwrapping that a packet's handles go through.
        return zandle_vk::try_unbox_VkImage(boxed);
    };
    const VkImage etc2 = create(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK);
    const VkImage plain = create(VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_TRUE(etc2 && plain);
    // Without this check an image that was not emulated would only show up later, as commands that
    // were unexpectedly let through.
    ASSERT_TRUE(h.records().imageInfo.at(etc2).cmpInfo.outputImage) << "not emulated";
    int calls = 0;
    InPlaceOverrides table(zandle_vk::dispatch_VkCommandBuffer(cb));
    table.o.override<&Dispatch::vkCmdCopyImage2KHR>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdCopyBufferToImage2KHR>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdCopyImageToBuffer2KHR>([&](auto&&...) { ++calls; });
    table.o.override<&Dispatch::vkCmdPipelineBarrier2KHR>([&](auto&&...) { ++calls; });
    table.apply();
    for (const VkImage image : {etc2, plain}) {
        const bool emulated = image == etc2;
        SCOPED_TRACE(emulated ? "emulated" : "plain");
        // The structures are zeroed and list no regions, so nothing but the images they name can
        // decide the outcome. The source of the copy is always the plain image, which leaves its
        // destination as the one that varies.
        VkCopyImageInfo2KHR copy{};
        copy.sType = VK_STRUCTURE_TYPE_COPY_IMAGE_INFO_2_KHR;
        copy.srcImage = plain;
        copy.dstImage = image;
        VkCopyBufferToImageInfo2KHR upload{};
        upload.sType = VK_STRUCTURE_TYPE_COPY_BUFFER_TO_IMAGE_INFO_2_KHR;
        upload.dstImage = image;
        VkCopyImageToBufferInfo2KHR download{};
        download.sType = VK_STRUCTURE_TYPE_COPY_IMAGE_TO_BUFFER_INFO_2_KHR;
        download.srcImage = image;
        VkImageMemoryBarrier2KHR imageBarrier{};
        imageBarrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2_KHR;
        imageBarrier.image = image;
        VkDependencyInfoKHR dependency{};
        dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO_KHR;
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &imageBarrier;
        const std::function<void()> commands[] = {
            [&] { h.state->on_vkCmdCopyImage2KHR(&h.pool, cb, &copy); },
            [&] { h.state->on_vkCmdCopyBufferToImage2KHR(&h.pool, cb, &upload); },
            [&] { h.state->on_vkCmdCopyImageToBuffer2KHR(&h.pool, cb, &download); },
            [&] { h.state->on_vkCmdPipelineBarrier2KHR(&h.pool, cb, &dependency); },
        };
        for (const auto& command : commands) {
            ASSERT_EQ(h.begin(cb), VK_SUCCESS);
            calls = 0;
            command();
            EXPECT_EQ(calls, emulated ? 0 : 1);
            EXPECT_EQ(refused(), emulated);
        }
    }
    h.state->on_vkDestroyImage(&h.pool, h.device, etc2, nullptr);
    h.state->on_vkDestroyImage(&h.pool, h.device, plain, nullptr);
}

// vkQueueSubmit2KHR refuses what vkQueueSubmit refuses and runs what it runs.
TEST_F(VkDecoderRecordingTest, Submit2RefusesARefusedRecordingAndRunsAGoodOne) {
    submit2AsSubmit();
    nimbrel::test::HostBuffer out = h.hostBuffer(16);
    ASSERT_TRUE(out.buffer);
    const VkBuffer boxedOut = zandle_vk::new_boxed_non_dispatchable_VkBuffer(out.buffer);
    std::memset(out.mapped, 0, 16);
    // In this test the name hides the fixture's member submit2, which holds the replaced entry.
    // The lambda sends one submission with cb through a packet and returns the VkResult found in
    // the reply.
    const auto submit2 = [&]() {
        Bytes b;
        // After the head come the flags, a wait count of 0 and a command buffer count of 1. The
        // command buffer's own structure follows with a device mask of 0, then a signal count of 0
        // and a null fence.
        b.handle(h.queue).u32(1).head(VK_STRUCTURE_TYPE_SUBMIT_INFO_2_KHR).u32(0).u32(0).u32(1);
        b.head(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO_KHR).handle(cb).u32(0).u32(0).u64(0);
        p.io.written.clear();
        EXPECT_EQ(p.run(zandle_vk::OP_vkQueueSubmit2KHR, b), VkCommandOutcome::Done);
        // The starting value 1 is neither VK_SUCCESS nor the error the test expects, so a reply of
        // the wrong length cannot pass for either result.
        uint32_t result = 1;
        EXPECT_EQ(p.io.written.size(), 4u);
        if (p.io.written.size() == 4) std::memcpy(&result, p.io.written.data(), 4);
        // The wait goes to the driver directly, so that the work is finished before the caller
        // reads the mapped memory. It does no harm after a refused submission, when there is
        // nothing to wait for.
        h.vk->vkQueueWaitIdle(zandle_vk::try_unbox_VkQueue(h.queue));
        return static_cast<VkResult>(result);
    };
    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdFillBuffer, fill(cb, boxedOut, 0, 16, 7)), VkCommandOutcome::Done);
    // The fill before it is valid and the mark is set by hand, so the refusal of the submission
    // rests on the mark alone.
    h.state->markRecordingRefused(cb);
    EXPECT_NE(h.end(cb), VK_SUCCESS);
    EXPECT_EQ(submit2(), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(submit2Calls.load(), 0);
    EXPECT_EQ(static_cast<uint32_t*>(out.mapped)[0], 0u);

    ASSERT_EQ(h.begin(cb), VK_SUCCESS);
    ASSERT_EQ(p.run(zandle_vk::OP_vkCmdFillBuffer, fill(cb, boxedOut, 0, 16, 7)), VkCommandOutcome::Done);
    ASSERT_EQ(h.end(cb), VK_SUCCESS);
    EXPECT_EQ(submit2(), VK_SUCCESS);
    EXPECT_EQ(submit2Calls.load(), 1);
    EXPECT_EQ(static_cast<uint32_t*>(out.mapped)[3], 7u);
    zandle_vk::delete_VkBuffer(boxedOut);
    h.destroy(out);
}

// Queues are externally synchronised: while another caller holds the queue's lock, neither a
// version-2 submission nor a device idle wait reaches the driver.
TEST_F(VkDecoderRecordingTest, Submit2AndDeviceWaitIdleWaitForTheQueueLock) {
    std::mutex* queueLock = h.state->impl()->queueLockOf(zandle_vk::try_unbox_VkQueue(h.queue));
    ASSERT_NE(queueLock, nullptr);
    // SetUp left cb in recording. Nothing here submits it, so the recording is simply closed.
    ASSERT_EQ(h.end(cb), VK_SUCCESS);
    submit2AsSubmit();
    struct Case {
        const char* what;
        uint32_t opcode;
        Bytes params;
    } cases[] = {
        {"submit2", zandle_vk::OP_vkQueueSubmit2KHR, Bytes().handle(h.queue).u32(0).u64(0)},
        {"device wait idle", zandle_vk::OP_vkDeviceWaitIdle, Bytes().handle(h.device)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> returned{false};
        // The lock is taken before the task starts, so the command cannot slip through first. The
        // future is declared later and so is destroyed earlier, and its destructor waits for the
        // task: leaving this block before the unlock would hang, so use no ASSERT in between.
        std::unique_lock<std::mutex> hold(*queueLock);
        auto done = std::async(std::launch::async, [&] {
            Packets q;
            const VkCommandOutcome outcome = q.run(c.opcode, c.params);
            returned = true;
            // Both commands answer with a 4-byte VkResult, and a first byte of 0 is what
            // VK_SUCCESS gives.
            return outcome == VkCommandOutcome::Done && q.io.written.size() == 4 &&
                   q.io.written[0] == 0;
        });
        // Not a timing bound: a call that ignored the lock would return at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(returned.load());
        hold.unlock();
        EXPECT_TRUE(done.get());
    }
}

// A wait for the queue gives up the guest's sequence before it waits, so the next command may
// run on another render thread meanwhile; its asynchronous form keeps it to the end. The queue
// is kept busy by holding its lock.
TEST_F(VkDecoderRecordingTest, WaitIdleLetsTheNextNumberRunWhileItWaitsItsAsynchronousFormDoesNot) {
    std::mutex* queueLock = h.state->impl()->queueLockOf(zandle_vk::try_unbox_VkQueue(h.queue));
    ASSERT_NE(queueLock, nullptr);
    struct Case {
        uint32_t opcode;
        bool early;
    } cases[] = {
        {zandle_vk::OP_vkQueueWaitIdle, true},
        {zandle_vk::OP_vkQueueWaitIdleAsyncBRONTEL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        // The counter stands at 41, so the packet carries 42 and its turn has already come. The
        // counter reaching 42 is the sign that the command has given up its turn.
        std::atomic<uint32_t> sequence{41};
        std::unique_lock<std::mutex> hold(*queueLock);
        auto waiter = std::async(std::launch::async, [&] {
            Packets q;
            return q.run(c.opcode, Bytes().handle(h.queue), &sequence);
        });
        if (c.early) {
            // The next number's turn comes while the wait still blocks.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The loop ends as soon as the number is passed on. The limit of 30 seconds only
            // matters on failure, when the check after the loop reports it instead of the test
            // hanging.
            while (sequence.load() != 42 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(sequence.load(), 42u);
            // The waiter must still be blocked at this point, which shows that the number was
            // passed on before the wait ended and not after it.
            EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        } else {
            // There is no event to wait for when nothing is to happen, so the waiter gets 200 ms
            // in which a number passed on too early would show.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(sequence.load(), 41u);
        }
        hold.unlock();
        EXPECT_EQ(waiter.get(), VkCommandOutcome::Done);
        // Both forms end at 42: the asynchronous one has passed its number on by the time it
        // returns, and the plain one has not moved the counter a second time.
        EXPECT_EQ(sequence.load(), 42u);
    }
}

// The clock is handed over as the address of a plain function, which cannot carry a state of its
// own, so its time is kept in a global.
std::atomic<uint64_t> gNowUs{0};
// Each reading is a second after the one before.
uint64_t secondsClock() { return gNowUs.fetch_add(1'000'000); }

// The queue's ordering from packets: a number stored without a wait; a wait whose predecessor
// never comes ends once about 5 s have passed (on a clock the test steps), with a line and a
// count, and stores its number, which the next number then follows at once.
TEST_F(VkDecoderRecordingTest, QueueHostSyncWithoutItsPredecessorGoesOnAfterFiveSeconds) {
    auto& im = *h.state->impl();
    // A wait of 1 asks that the number before this one be stored first: sync(1, 5) waits for 4.
    // The command has no reply, so nothing may have been written after it.
    const auto sync = [&](uint32_t wait, uint32_t number) {
        ASSERT_EQ(p.run(zandle_vk::OP_vkQueueHostSyncBRONTEL, Bytes().handle(h.queue).u32(wait).u32(number)),
                  VkCommandOutcome::Done);
        EXPECT_TRUE(p.io.written.empty());
    };
    // This stores 3 at once. Number 4 is never sent, which is what leaves the later sync(1, 5)
    // without its predecessor.
    sync(0, 3);
    // The counter belongs to the state and may already have counted, so the test compares it with
    // this earlier value and not with zero.
    const uint64_t timeouts = im.hostSyncTimeouts.load();
    gNowUs = 0;
    im.hostSyncClockUs.store(&secondsClock);
    testing::internal::CaptureStderr();
    sync(1, 5);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("timed out waiting for sequence number 4"), std::string::npos) << log;
    EXPECT_EQ(im.hostSyncTimeouts.load(), timeouts + 1);
    // The test's clock moves only when it is read, one second each time, so no real time has to
    // pass. The lower bound shows that the wait was not given up early, and the upper one leaves
    // room for a few more readings.
    EXPECT_GE(gNowUs.load(), 5'000'000u);
    EXPECT_LE(gNowUs.load(), 8'000'000u);
    sync(1, 6);  // 5 was stored: no wait
    // The clock was set in the state object and not in the fixture, so it is taken out by hand.
    im.hostSyncClockUs.store(nullptr);
    // The count has not moved since the first timeout, so sync(1, 6) found its predecessor: the
    // wait that ran out had stored 5 all the same.
    EXPECT_EQ(im.hostSyncTimeouts.load(), timeouts + 1);
}

}  // namespace
