// The textured cube through a guest's encoder and the decoder in this process, against the same
// scene on lavapipe directly: every frame pixel-exact, with a render pass and with dynamic
// rendering, also after snapshot loads between frames, and with the validation layer in the
// host's instances raising nothing.
//
// The guest's command buffers travel here packet by packet; the variant whose command buffers
// travel as flushed streams is still to come, once the flush commands feed the sub-decoder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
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
    // keeps it mapped on the host.
    VkCubeSeen throughTheDecoder(VkCubeOptions options) {
        InProcessTransport transport(&hostCounter);
        VkGuestEncoder encoder(transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
        VkGuestEncoder::Current current(encoder);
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

// The host's instances with the validation layer, its messages logged to a file: the scene
// through the decoder raises no error, where an instance made with a malformed structure does.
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
    EXPECT_EQ(found, "");
    EXPECT_NE(readLog().find("VUID-VkApplicationInfo-sType"), std::string::npos) << readLog();
}

INSTANTIATE_TEST_SUITE_P(RenderPassAndDynamicRendering, CubeScene, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "DynamicRendering" : "RenderPass";
                         });

}  // namespace
