// The device-lost report on a live emulation record whose device answers queue checkpoints:
// what is printed, what the crash report gets, and the decoder's handler after it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "stream-servers/vulkan/DebugMarkerManager.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkHostSettings.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/RecordingMetricsLogger.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::test::Checkpoint;
using nimbrel::test::VulkanDispatchOverrides;
using nimbrel::testing::RecordingMetricsLogger;

// Loses a Vulkan device in a child process and matches what that child writes to stderr against an
// ordered pattern. loseDeviceWithTwelveCheckpoints builds the record, the logger and the
// checkpoints, then calls the handler, while checkpointText works out the expected text from the
// index alone. The two must therefore agree on label, stage and the null slot. The first test
// stands apart and checks the decoder state's lock from two threads.
constexpr char kTop[] = "VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT";
constexpr char kBottom[] = "VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT";
// Odd, so it is an end checkpoint: that of marker 3 / 2 = 1, which is why its expected text names
// the bottom stage.
constexpr size_t kNullCheckpoint = 3;

TEST(VkDecoderGlobalStateLock, IsRecursiveAndHeldUntilReleasedAsOftenAsTaken) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    state->lock();
    state->lock();
    state->unlock();
    // Needs a real second thread: the owner of a recursive lock would simply get in again. With a
    // deferred launch, wait_for would not report a timeout.
    auto other = std::async(std::launch::async, [state] {
        state->lock();
        state->unlock();
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    state->unlock();
    other.get();  // gets it once released
}

// The emulation's checkpoints: 12, alternately the begin and end labels of six markers, one
// without a marker. The dying process prints the crash annotations it was given.
void loseDeviceWithTwelveCheckpoints(bool withFrameBuffer) {
    auto* emulation = new VkEmulation();  // kept until the process ends
    emulation->live = true;
    static VulkanDispatchOverrides overrides(zandle_vk::VulkanDispatch{});
    emulation->deviceDispatch = overrides.table();
    setGlobalVkEmulationRecord(emulation);

    static std::unique_ptr<FrameBuffer> fb = FrameBufferTestPeer::makeUninitialized();
    // Ownership passes to the frame buffer in the swap below; the raw pointer stays for the fatal
    // callback to read.
    auto* recording = new RecordingMetricsLogger();
    static auto kept = FrameBufferTestPeer::swapMetricsLogger(
        *fb, std::unique_ptr<tavoro::base::MetricsLogger>(recording));
    // The logger is installed either way, so a count of 0 without publishing comes from the
    // missing frame buffer and not from a missing logger.
    if (withFrameBuffer) FrameBufferTestPeer::publish(fb.get());

    cindra::DebugMarkerManager& manager = emulation->debugMarkerManager;
    manager.setMode(cindra::DebugMarkerMode::NvCheckpoints);
    std::vector<Checkpoint> checkpoints;
    // The checkpoints hold pointers to labels inside these markers, so the handles have to stay
    // alive until the report has been printed.
    static std::vector<std::unique_ptr<cindra::DebugMarkerHandle>> handles;
    for (uint32_t i = 0; i < 6; ++i) {
        handles.push_back(cindra::DebugMarkerHandle::take(&manager));
        cindra::DebugMarkerManager::Marker* marker = handles.back()->marker();
        cindra::DebugMarkerManager::labelMarker(marker, "work", i);
        // Marker i fills slots 2i and 2i + 1, so i = 5 gives 10 and 11; checkpointText reverses
        // this with i / 2 and i % 2.
        checkpoints.push_back({VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, marker->beginLabel});
        checkpoints.push_back({VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, marker->endLabel});
    }
    checkpoints[kNullCheckpoint].marker = nullptr;
    nimbrel::test::standInQueueCheckpoints(overrides, checkpoints);

    // The annotations live in the child's memory, which the parent can't read; printing them to
    // stderr brings them into the matched output.
    tavoro::base::addFatalCallback([recording] {
        for (const auto& [key, value] : recording->annotations()) {
            std::fprintf(stderr, "annotated %s = %s\n", key.c_str(), value.c_str());
        }
        std::fprintf(stderr, "annotation count %zu\n", recording->annotations().size());
    });
    cindra::onVkDeviceLost();
    // Reached if the handler returns; the exit code 0 then fails the tests' expectation of
    // SIGABRT.
    std::fprintf(stderr, "returned\n");
    std::exit(0);
}

// The label of checkpoint i, as printed and annotated.
std::string checkpointText(size_t i) {
    // Slot 4 gives "work vkBeginCommandBuffer: 2" on the top stage, slot 5 "work
    // vkEndCommandBuffer: 2" on the bottom one.
    if (i == kNullCheckpoint) return std::string("NULL on stage ") + kBottom;
    return "work " + std::string(i % 2 ? "vkEndCommandBuffer: " : "vkBeginCommandBuffer: ") +
           std::to_string(i / 2) + " on stage " + (i % 2 ? kBottom : kTop);
}

// Joins regular expressions, so "a" and "b" give "a.*b", and callers escape their literal dots.
// The pieces sit on different lines, so the ".*" has to match across line ends.
std::string inOrder(const std::vector<std::string>& pieces) {
    std::string pattern;
    for (const std::string& piece : pieces) pattern += (pattern.empty() ? "" : ".*") + piece;
    return pattern;
}

class VkDeviceLost : public ::testing::Test {
protected:
    // This style runs the test binary anew for the child, so the child doesn't inherit a fork of a
    // process with threads. It has to be set before EXPECT_EXIT.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(VkDeviceLost, PrintsEveryMarkerAnnotatesTheFirstTenThenEndsInTheDecodersHandler) {
    std::vector<std::string> expected = {"VK_ERROR_DEVICE_LOST: 12 markers found\\."};
    for (size_t i = 0; i < 12; ++i) {
        expected.push_back("Debug marker executed on GPU : " + checkpointText(i) + "\n");
    }
    expected.push_back("No devices reported on device lost, no debug data\\.");
    for (size_t i = 0; i < 10; ++i) {
        expected.push_back("annotated nimbrel_device_lost_host_marker_" + std::to_string(i) +
                           " = " + checkpointText(i) + "\n");
    }
    expected.push_back("annotated nimbrel_device_lost_guest_info = No devices reported\n");
    // Ten host markers plus the guest info make 11.
    expected.push_back("annotation count 11\n");  // nothing past the tenth marker
    EXPECT_EXIT(loseDeviceWithTwelveCheckpoints(true), ::testing::KilledBySignal(SIGABRT),
                inOrder(expected));
}

TEST_F(VkDeviceLost, WithoutAFrameBufferTheMarkersArePrintedAndNothingIsAnnotated) {
    EXPECT_EXIT(loseDeviceWithTwelveCheckpoints(false), ::testing::KilledBySignal(SIGABRT),
                inOrder({"VK_ERROR_DEVICE_LOST: 12 markers found\\.",
                         "Debug marker executed on GPU : " + checkpointText(11),
                         "No devices reported on device lost, no debug data\\.",
                         "annotation count 0\n"}));
}

}  // namespace
