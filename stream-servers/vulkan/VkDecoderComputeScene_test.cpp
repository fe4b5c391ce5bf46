// The compute scene on lavapipe directly and through the guest's encoder, the packet loop and
// lavapipe in this process, with the storage buffer bound by a descriptor write, by the sized
// template update and by the batched commit: each read-back is the driver's own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <cstring>
#include <vector>

#include "base/MemStream.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "utils/GfxApiLogger.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/VkComputeScene.h"
#include "tests/support/VkDecoderConnection.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::testing::VkComputeBinding;
using nimbrel::testing::VkDecoderConnection;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestProcess;

using InProcessTransport = nimbrel::testing::VkDecoderTransport;

std::atomic<bool> gBatched{false};
std::atomic<bool> gSnapshots{false};

class VkComputeSceneTest : public ::testing::TestWithParam<VkComputeBinding> {
protected:
    static void SetUpTestSuite() {
        namespace fc = tavoro::featurecontrol;
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings ||
                   (f == fc::VulkanBatchedDescriptorSetUpdate && gBatched.load()) ||
                   (f == fc::VulkanSnapshots && gSnapshots.load());
        });
    }
    static void TearDownTestSuite() { tavoro::featurecontrol::installEnabledOverride({}); }
    void SetUp() override {
        if (!nimbrel::test::VkStateHarness::liveEmulation()) GTEST_SKIP() << "no Vulkan here";
        gBatched = GetParam() == VkComputeBinding::Commit;
    }
    void TearDown() override { gBatched = false; }
};

// The driver's mapping of the memory.
bool readDirect(const zandle_vk::VulkanDispatch& vk, VkDevice device, VkDeviceMemory memory,
                VkDeviceSize size, std::vector<uint32_t>& words) {
    void* at = nullptr;
    if (vk.vkMapMemory(device, memory, 0, size, 0, &at) != VK_SUCCESS) return false;
    words.resize(size / 4);
    std::memcpy(words.data(), at, size);
    vk.vkUnmapMemory(device, memory);
    return true;
}

// The guest's memory where the decoder keeps it (by the guest's handles).
bool readKept(VkDevice d, VkDeviceMemory m, VkDeviceSize s, std::vector<uint32_t>& w) {
    const VkDevice host = zandle_vk::try_unbox_VkDevice(d);
    const VkDeviceMemory memory = zandle_vk::try_unbox_VkDeviceMemory(m);
    zandle_vk::VulkanDispatch* vk = zandle_vk::dispatch_VkDevice(d);
    if (!host || !memory || !vk) return false;
    if (void* kept = VkDecoderGlobalState::get()->getMappedHostPointer(memory)) {
        w.resize(s / 4);
        std::memcpy(w.data(), kept, s);
        return true;
    }
    return readDirect(*vk, host, memory, s, w);
}

TEST_P(VkComputeSceneTest, TheDecodersReadBackIsTheDriversOwn) {
    const zandle_vk::VulkanDispatch& direct = *vkDispatch(false);
    const nimbrel::testing::VkComputeSeen expected = nimbrel::testing::runVkComputeScene(
        direct, GetParam(), [&](VkDevice d, VkDeviceMemory m, VkDeviceSize s, std::vector<uint32_t>& w) {
            return readDirect(direct, d, m, s, w);
        });
    ASSERT_EQ(expected.failure, "");
    ASSERT_EQ(expected.words.size(), nimbrel::testing::kComputeWords);
    for (uint32_t i = 0; i < expected.words.size(); ++i) ASSERT_EQ(expected.words[i], i);

    const zandle_vk::VulkanDispatch& guestTable = nimbrel::testing::vkGuestDispatch();
    ASSERT_NE(guestTable.vkUpdateDescriptorSetWithTemplateSizedBRONTEL, nullptr);
    ASSERT_NE(guestTable.vkCollectDescriptorPoolIdsBRONTEL, nullptr);
    ASSERT_NE(guestTable.vkQueueCommitDescriptorSetUpdatesBRONTEL, nullptr);
    const uint64_t dropped = VkDecoderGlobalState::droppedDescriptorCommits();
    const uint64_t refused = zandle_vk::decoder_state::refusedCount();
    InProcessTransport transport;
    VkGuestProcess process;
    VkGuestEncoder encoder(transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
    encoder.keepPackets = true;
    VkGuestEncoder::Current current(encoder);
    // The guest's copies of mapped memory carry no bytes back yet: the buffer is read where the
    // decoder keeps the memory.
    const nimbrel::testing::VkComputeSeen guest = nimbrel::testing::runVkComputeScene(
        guestTable, GetParam(),
        readKept);
    EXPECT_EQ(guest.failure, "");
    EXPECT_TRUE(encoder.ok());
    EXPECT_FALSE(transport.connection.decoder->faulted());
    EXPECT_EQ(guest.words, expected.words);
    // Nothing on the way was refused or dropped.
    EXPECT_EQ(VkDecoderGlobalState::droppedDescriptorCommits(), dropped);
    EXPECT_EQ(zandle_vk::decoder_state::refusedCount(), refused);
    EXPECT_EQ(transport.counter.load(), process.lastSequence.load());
    // The stream as a seed of the decoder's fuzz target: its flags byte (the ordering feature,
    // optional strings behind markers), then every packet.
    if (const char* dir = std::getenv("NIMBREL_VK_SEED_DIR")) {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ofstream out(std::string(dir) + "/sync-compute-" + name.substr(name.rfind('/') + 1),
                          std::ios::binary);
        out.put(static_cast<char>(1 | (1 << 2)));
        for (const std::vector<uint8_t>& packet : encoder.packets) {
            out.write(reinterpret_cast<const char*>(packet.data()),
                      static_cast<std::streamsize>(packet.size()));
        }
    }
}

// Saved once the work is read back and loaded by replay into the live state: the scene's handles
// (its queue's too) name working objects again, and the same work, with its set written and its
// command buffer recorded again, writes the same buffer.
class VkComputeSnapshotTest : public VkComputeSceneTest {};

TEST_P(VkComputeSnapshotTest, AfterALoadTheSameWorkWritesTheSameBuffer) {
    gSnapshots = true;
    const uint64_t refused = zandle_vk::decoder_state::refusedCount();
    bool loaded = false;
    {
        InProcessTransport transport;
        VkGuestProcess process;
        VkGuestEncoder encoder(transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
        VkGuestEncoder::Current current(encoder);
        const nimbrel::testing::VkComputeSeen seen = nimbrel::testing::runVkComputeScene(
            nimbrel::testing::vkGuestDispatch(), GetParam(), readKept, [&] {
                VkDecoderGlobalState* state = VkDecoderGlobalState::get();
                cindra::GfxApiLogger apiLogger{nullptr};
                cindra::ApiStreamLogger logger{apiLogger};
                tavoro::base::MemStream stream;
                state->save(&stream);
                loaded = state->load(&stream, logger, nullptr);
            });
        EXPECT_EQ(seen.failure, "");
        EXPECT_TRUE(loaded);
        ASSERT_EQ(seen.words.size(), nimbrel::testing::kComputeWords);
        for (uint32_t i = 0; i < seen.words.size(); ++i) ASSERT_EQ(seen.words[i], i);
        EXPECT_EQ(seen.secondWords, seen.words);
        EXPECT_TRUE(encoder.ok());
    }
    EXPECT_EQ(zandle_vk::decoder_state::refusedCount(), refused);
    gSnapshots = false;
}

INSTANTIATE_TEST_SUITE_P(Write, VkComputeSnapshotTest, ::testing::Values(VkComputeBinding::Write));

INSTANTIATE_TEST_SUITE_P(Bindings, VkComputeSceneTest,
                         ::testing::Values(VkComputeBinding::Write, VkComputeBinding::Template,
                                           VkComputeBinding::Commit),
                         [](const ::testing::TestParamInfo<VkComputeBinding>& p) {
                             switch (p.param) {
                                 case VkComputeBinding::Write: return "Write";
                                 case VkComputeBinding::Template: return "SizedTemplate";
                                 default: return "Commit";
                             }
                         });

}  // namespace
