// The textured cube through a guest's encoder and the decoder in this process, against the same
// scene on lavapipe directly: every frame pixel-exact, with a render pass and with dynamic
// rendering, also after snapshot loads between frames, and with the validation layer in the
// host's instances raising nothing.
//
// The guest's command buffers travel packet by packet, and again recorded on the guest's side
// into streams of their own that vkQueueFlushCommandsBRONTEL carries to the sub-decoder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/BumpPool.h"
#include "base/MemStream.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/BoxedHandleLookup.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VkSubDecoderCommands.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkCubeScene.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"
#include "tests/testdata/CubeScene_frag.spv.h"
#include "tests/testdata/CubeScene_vert.spv.h"
#include "utils/GfxApiLogger.h"

namespace {

using nimbrel::testing::VkCubeOptions;
using nimbrel::testing::VkCubeSeen;
using nimbrel::testing::VkGuestEncoder;

using InProcessTransport = nimbrel::testing::VkInProcessTransport;

// Snapshots are recorded by the decoders made while this is set.
std::atomic<bool> gSnapshots{false};

VkCubeOptions cubeOptions(bool dynamic) {
    VkCubeOptions o;
    o.dynamic = dynamic;
    o.vertexCode = CubeScene_vert;
    o.vertexBytes = sizeof(CubeScene_vert);
    o.fragmentCode = CubeScene_frag;
    o.fragmentBytes = sizeof(CubeScene_frag);
    return o;
}

class CubeScene : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        namespace fc = tavoro::featurecontrol;
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings ||
                   (f == fc::VulkanSnapshots && gSnapshots.load());
        });
    }
    static void TearDownTestSuite() { tavoro::featurecontrol::installEnabledOverride({}); }
    void SetUp() override {
        if (!nimbrel::test::VkStateHarness::liveEmulation()) GTEST_SKIP() << "no Vulkan here";
    }
    void TearDown() override { gSnapshots = false; }

    // The scene through the decoder; the read-back memory is read where the decoder state
    // keeps it mapped on the host. With `deferred`, the guest records its command buffers into
    // streams of their own where the host offers it; `encoded` gets the encoder after the last
    // frame, while the scene's objects live.
    VkCubeSeen throughTheDecoder(VkCubeOptions options, bool deferred = false,
                                 std::function<void(const VkGuestEncoder&)> encoded = {}) {
        InProcessTransport transport(&hostCounter);
        nimbrel::testing::VkGuestEncoderOptions encoding;
        encoding.sequenced = true;
        encoding.deferredRecording =
            deferred && VkDecoderGlobalState::get()->getHostFeatureSupport().useDeferredCommands;
        VkGuestEncoder encoder(transport, process, encoding);
        encoder.keepPackets = static_cast<bool>(encoded);
        VkGuestEncoder::Current current(encoder);
        if (encoded) options.beforeTearDown = [&] { encoded(encoder); };
        options.readMemory = [](VkDevice device, VkDeviceMemory memory, VkDeviceSize size,
                                void* out) {
            tavoro::base::BumpPool pool;
            void* host = nullptr;
            if (VkDecoderGlobalState::get()->on_vkMapMemory(
                    &pool, device, zandle_vk::try_unbox_VkDeviceMemory(memory), 0, size, 0,
                    &host) != VK_SUCCESS || !host) {
                return false;
            }
            std::memcpy(out, host, size);
            return true;
        };
        VkCubeSeen seen = nimbrel::testing::runVkCubeScene(nimbrel::testing::vkGuestDispatch(), options);
        EXPECT_TRUE(encoder.ok());
        EXPECT_FALSE(transport.decoder->faulted());
        EXPECT_EQ(hostCounter.load(), process.lastSequence.load());
        return seen;
    }

    std::atomic<uint32_t> hostCounter{0};
    nimbrel::testing::VkGuestProcess process;
};

// The host offers deferred commands while one lives.
class DeferredCommandsOffered {
public:
    DeferredCommandsOffered()
        : mEmulation(nimbrel::test::VkStateHarness::liveEmulation()),
          mWas(mEmulation->useDeferredCommands) {
        mEmulation->useDeferredCommands = true;
    }
    ~DeferredCommandsOffered() { mEmulation->useDeferredCommands = mWas; }

private:
    VkEmulation* mEmulation;
    bool mWas;
};

void expectSameFrames(const VkCubeSeen& direct, const VkCubeSeen& guest) {
    ASSERT_EQ(direct.failure, "");
    ASSERT_EQ(guest.failure, "");
    ASSERT_EQ(guest.frames.size(), direct.frames.size());
    for (size_t i = 0; i < direct.frames.size(); ++i) {
        EXPECT_TRUE(guest.frames[i] == direct.frames[i]) << "frame " << i;
    }
    // The frames differ (the cube turns) and show more than the clear colour.
    ASSERT_GE(direct.frames.size(), 2u);
    EXPECT_NE(direct.frames[0], direct.frames[1]);
    const uint8_t* centre = direct.frames[0].data() +
                            (nimbrel::testing::kCubeExtent / 2 * nimbrel::testing::kCubeExtent +
                             nimbrel::testing::kCubeExtent / 2) * 4;
    EXPECT_FALSE(centre[0] == 26 && centre[1] == 26 && centre[2] == 51) << "no cube drawn";
}

TEST_P(CubeScene, EveryFrameThroughTheDecoderEqualsTheDriversOwn) {
    const VkCubeSeen direct = nimbrel::testing::runVkCubeScene(*vkDispatch(false), cubeOptions(GetParam()));
    ASSERT_EQ(direct.failure, "");
    expectSameFrames(direct, throughTheDecoder(cubeOptions(GetParam())));
}

// Saved and loaded by replay into the live state between frames: the guest's handles, its
// queue's too, name working objects again, and once it has made its uploads and descriptor
// writes again and recorded its command buffers anew, every later frame is the driver's own.
// Each load saves the same bytes again.
TEST_P(CubeScene, TheFramesAfterALoadBetweenFramesEqualTheDriversOwn) {
    const VkCubeSeen direct =
        nimbrel::testing::runVkCubeScene(*vkDispatch(false), cubeOptions(GetParam()));
    ASSERT_EQ(direct.failure, "");
    gSnapshots = true;
    const uint64_t refused = zandle_vk::decoder_state::refusedCount();
    VkCubeOptions options = cubeOptions(GetParam());
    std::vector<uint32_t> loadedAfter;
    options.betweenFrames = [&](uint32_t frame) {
        VkDecoderGlobalState* state = VkDecoderGlobalState::get();
        cindra::GfxApiLogger apiLogger{nullptr};
        cindra::ApiStreamLogger logger{apiLogger};
        auto saved = [state] {
            tavoro::base::MemStream stream;
            state->save(&stream);
            std::vector<uint8_t> bytes(static_cast<size_t>(stream.unreadBytes()));
            stream.read(bytes.data(), bytes.size());
            return bytes;
        };
        const std::vector<uint8_t> bytes = saved();
        tavoro::base::MemStream in;
        in.write(bytes.data(), bytes.size());
        if (!state->load(&in, logger, nullptr)) return;
        EXPECT_TRUE(saved() == bytes) << "after frame " << frame;
        loadedAfter.push_back(frame);
    };
    const VkCubeSeen guest = throughTheDecoder(options);
    EXPECT_EQ(loadedAfter, (std::vector<uint32_t>{0, 1}));
    expectSameFrames(direct, guest);
    EXPECT_EQ(zandle_vk::decoder_state::refusedCount(), refused);
}

// The packets of a stream {opcode, length, parameters}, or an empty list when the stream does
// not end on a packet's end.
std::vector<uint32_t> streamOpcodes(const std::vector<uint8_t>& stream) {
    std::vector<uint32_t> opcodes;
    size_t at = 0;
    while (stream.size() - at >= 8) {
        uint32_t opcode = 0, length = 0;
        std::memcpy(&opcode, stream.data() + at, 4);
        std::memcpy(&length, stream.data() + at + 4, 4);
        if (length < 8 || length > stream.size() - at) return {};
        opcodes.push_back(opcode);
        at += length;
    }
    return at == stream.size() ? opcodes : std::vector<uint32_t>{};
}

// With NIMBREL_VK_SUBDECODER_SEED_DIR set, a stream is written there as a seed of the
// sub-decoder's fuzz target: its buffers, images and command buffers become the marks that name
// the target's own (0x4e424c485f5f5f00 and 0, 1, 2), every other live handle is 0. Written
// while the scene's objects live.
void writeSubDecoderSeed(const std::string& name, std::vector<uint8_t> stream) {
    const char* dir = getenv("NIMBREL_VK_SUBDECODER_SEED_DIR");
    if (!dir) return;
    constexpr uint64_t kMark = 0x4e424c485f5f5f00ull;
    for (size_t i = 0; i + 8 <= stream.size(); ++i) {
        uint64_t v = 0;
        std::memcpy(&v, stream.data() + i, 8);
        const uint16_t tag = zandle_vk::boxedHandleTypeTag(v);
        if (!zandle_vk::unboxHandle(v, tag, zandle_vk::UnboxFailure::Silent, "", "")) continue;
        const uint64_t seed = tag == zandle_vk::Tag_VkBuffer          ? kMark | 0
                              : tag == zandle_vk::Tag_VkImage         ? kMark | 1
                              : tag == zandle_vk::Tag_VkCommandBuffer ? kMark | 2
                                                                      : 0;
        std::memcpy(stream.data() + i, &seed, 8);
        i += 7;
    }
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
}

// The guest records each command buffer into a stream of its own and flushes it ahead of the
// submission: no recording command, begin or end goes as a packet; each stream is whole, begun
// and ended asynchronously, the frames' streams hold their draws, and the sub-decoder stops
// none of them. Every frame equals the driver's own.
TEST_P(CubeScene, EveryFrameThroughFlushedStreamsEqualsTheDriversOwn) {
    const VkCubeSeen direct =
        nimbrel::testing::runVkCubeScene(*vkDispatch(false), cubeOptions(GetParam()));
    ASSERT_EQ(direct.failure, "");
    DeferredCommandsOffered offered;
    const uint64_t stops = zandle_vk::subDecodeStoppedStreams();
    std::vector<uint32_t> sentOpcodes;
    std::vector<std::vector<uint8_t>> streams;
    const VkCubeSeen guest =
        throughTheDecoder(cubeOptions(GetParam()), true, [&](const VkGuestEncoder& encoder) {
            for (const std::vector<uint8_t>& p : encoder.packets) {
                uint32_t opcode = 0;
                std::memcpy(&opcode, p.data(), 4);
                sentOpcodes.push_back(opcode);
            }
            streams = encoder.flushedStreams;
            const std::string form = GetParam() ? "cube-dynamic-" : "cube-renderpass-";
            if (streams.size() >= 2) {
                writeSubDecoderSeed(form + "uploads", streams[0]);
                writeSubDecoderSeed(form + "frame", streams[1]);
            }
        });
    expectSameFrames(direct, guest);
    EXPECT_EQ(stops, zandle_vk::subDecodeStoppedStreams());

    size_t flushes = 0;
    for (uint32_t opcode : sentOpcodes) {
        const zandle_vk::SubCommandEntry* entry = zandle_vk::findVkSubCommand(opcode);
        EXPECT_FALSE(entry && !entry->keeps) << "a recording command went as a packet: " << opcode;
        EXPECT_NE(zandle_vk::OP_vkBeginCommandBuffer, opcode);
        EXPECT_NE(zandle_vk::OP_vkEndCommandBuffer, opcode);
        flushes += opcode == zandle_vk::OP_vkQueueFlushCommandsBRONTEL;
    }
    // The uploads and each frame.
    ASSERT_EQ(1 + direct.frames.size(), streams.size());
    EXPECT_EQ(streams.size(), flushes);
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::vector<uint32_t> ops = streamOpcodes(streams[i]);
        ASSERT_GE(ops.size(), 3u) << "stream " << i;
        EXPECT_EQ(zandle_vk::OP_vkBeginCommandBufferAsyncBRONTEL, ops.front());
        EXPECT_EQ(zandle_vk::OP_vkEndCommandBufferAsyncBRONTEL, ops.back());
        const bool draws = std::count(ops.begin(), ops.end(), zandle_vk::OP_vkCmdDrawIndexed) == 1;
        EXPECT_EQ(i > 0, draws) << "stream " << i;
    }
}

// The host's instances with the validation layer, its messages logged to a file: the scene
// through the decoder, packet by packet and in flushed streams, raises no error, where an instance made with a malformed structure does.
TEST_P(CubeScene, TheValidationLayerFindsNothingInTheDecodersCalls) {
    if (access("/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json", R_OK) != 0) {
        GTEST_SKIP() << "no validation layer installed";
    }
    const std::string dir = testing::TempDir() + "cube-validation-" + (GetParam() ? "d" : "r");
    mkdir(dir.c_str(), 0700);
    const std::string log = dir + "/layer.log";
    std::remove(log.c_str());
    {
        std::ofstream settings(dir + "/vk_layer_settings.txt");
        settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                 << "khronos_validation.report_flags = error\n"
                 << "khronos_validation.log_filename = " << log << "\n";
    }
    setenv("VK_LAYER_SETTINGS_PATH", dir.c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    auto readLog = [&log] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const VkCubeSeen guest = throughTheDecoder(cubeOptions(GetParam()));
    VkCubeSeen flushed;
    {
        DeferredCommandsOffered offered;
        flushed = throughTheDecoder(cubeOptions(GetParam()), true);
    }
    const std::string found = readLog();

    // The control: the same layer, set up the same way, reports a malformed structure.
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkDispatch(false)->vkCreateInstance(&info, nullptr, &instance) == VK_SUCCESS) {
        vkDispatch(false)->vkDestroyInstance(instance, nullptr);
    }
    unsetenv("VK_INSTANCE_LAYERS");
    unsetenv("VK_LAYER_SETTINGS_PATH");

    EXPECT_EQ(guest.failure, "");
    EXPECT_EQ(guest.frames.size(), 3u);
    EXPECT_EQ(flushed.failure, "");
    EXPECT_EQ(flushed.frames.size(), 3u);
    EXPECT_EQ(found, "");
    EXPECT_NE(readLog().find("VUID-VkApplicationInfo-sType"), std::string::npos) << readLog();
}

INSTANTIATE_TEST_SUITE_P(RenderPassAndDynamicRendering, CubeScene, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "DynamicRendering" : "RenderPass";
                         });

}  // namespace
