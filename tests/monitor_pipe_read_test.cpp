// A monitor's pipe reads through the library's exports: a read waits for its reply however long
// the guest's command takes and gets it whole, and a read waiting for a reply ends with 5 soon
// after its context is destroyed, its connection closes or the renderer tears down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "tests/support/MonitorHarness.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkPipeGuest.h"
#include "tools/demo/GuestScene.h"

namespace {

using namespace std::chrono_literals;
using nimbrel::testing::MonitorHarness;

constexpr uint32_t kFlags = STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL;

struct FenceWait {
    std::string failure;
    VkResult result = VK_NOT_READY;
    std::chrono::steady_clock::duration took{};
};

// A guest process (its process pipe on context `processContext`, its rendering connection on
// `context`) that brings up a Vulkan device and waits `timeoutNs` for a fence nothing signals:
// the host's driver answers VK_TIMEOUT once the timeout has passed, and that reply is what the
// guest's one read of it waits for.
FenceWait waitForAFenceNothingSignals(MonitorHarness& m, uint32_t processContext, uint32_t context,
                                      uint64_t timeoutNs) {
    FenceWait wait;
    nimbrel::demo::PipeGuestStream processPipe(m.lib, processContext, 100 + processContext);
    const uint64_t puid = nimbrel::testing::openGuestProcessPipe(processPipe);
    if (puid == 0) return {"no process id: " + processPipe.error};

    nimbrel::testing::VkGuestProcess process;
    nimbrel::testing::VkPipeConnection connection(m.lib, context, 100 + context, puid, process,
                                                  nimbrel::testing::VkGuestEncoderOptions{true});
    if (!connection.error.empty()) return {"connection: " + connection.error};
    nimbrel::testing::VkGuestEncoder& encoder = connection.encoder;
    nimbrel::demo::PipeGuestStream& stream = connection.stream;
    nimbrel::testing::VkGuestEncoder::Current current(encoder);
    const zandle_vk::VulkanDispatch& vk = nimbrel::testing::vkGuestDispatch();

    nimbrel::testing::VkSceneDevice device;
    wait.failure = nimbrel::testing::bringUpVkSceneDevice(vk, &device, "waits", VK_API_VERSION_1_0);
    if (!wait.failure.empty()) return wait;
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    if (vk.vkCreateFence(device.device, &info, nullptr, &fence) != VK_SUCCESS) {
        wait.failure = "vkCreateFence";
    } else {
        const auto start = std::chrono::steady_clock::now();
        wait.result = vk.vkWaitForFences(device.device, 1, &fence, VK_TRUE, timeoutNs);
        wait.took = std::chrono::steady_clock::now() - start;
        vk.vkDestroyFence(device.device, fence, nullptr);
    }
    nimbrel::testing::tearDownVkSceneDevice(vk, &device);
    if (!encoder.ok()) wait.failure += " the encoder broke;";
    if (!stream.error.empty()) wait.failure += " " + stream.error;
    return wait;
}

// Two guest processes wait at once, 8 s and 30 s: the one wall-clock wait of this file.
TEST(MonitorPipeRead, AReplyThatTakesLongIsReadWholeByOneRead) {
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
    });
    MonitorHarness m;
    ASSERT_EQ(m.start(kFlags), 0);
    const uint64_t timeouts[] = {8'000'000'000ull, 30'000'000'000ull};
    FenceWait waits[2];
    std::vector<std::thread> guests;
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(m.lib.stream_renderer_context_create(1 + 2 * i, 7, "process", 0), 0);
        ASSERT_EQ(m.lib.stream_renderer_context_create(2 + 2 * i, 2, "vk", 0), 0);
        guests.emplace_back([&, i] {
            waits[i] = waitForAFenceNothingSignals(m, 1 + 2 * i, 2 + 2 * i, timeouts[i]);
        });
    }
    for (auto& guest : guests) guest.join();
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(timeouts[i]);
        EXPECT_EQ(waits[i].failure, "");
        EXPECT_EQ(waits[i].result, VK_TIMEOUT);
        EXPECT_GE(waits[i].took, std::chrono::nanoseconds(timeouts[i]));
    }
    for (uint32_t ctx = 1; ctx <= 4; ++ctx) {
        m.lib.stream_renderer_resource_unref(100 + ctx);
        m.lib.stream_renderer_context_destroy(ctx);
    }
    m.lib.stream_renderer_teardown();
}

// A GLES connection whose guest reads while no reply is to come: the read waits until the
// connection ends, then answers 5; the library's other exports keep working meanwhile.
TEST(MonitorPipeRead, AReadWaitingForAReplyEndsWithItsConnection) {
    struct Case {
        const char* name;
        // Sent before the read, after the connection's first packets.
        std::vector<uint32_t> packet;
        // Ends the connection while the read waits (none: the packet ends it).
        std::function<void(MonitorHarness&)> end;
    };
    const Case cases[] = {
        {"context destroyed", {}, [](MonitorHarness& m) { m.lib.stream_renderer_context_destroy(1); }},
        // A packet no decoder accepts: the render thread closes the connection.
        {"connection closed", {0x7FFFFFF0u, 8}, nullptr},
        {"renderer torn down", {}, [](MonitorHarness& m) { m.lib.stream_renderer_teardown(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorHarness m;
        ASSERT_EQ(m.start(kFlags), 0);
        ASSERT_EQ(m.lib.stream_renderer_context_create(1, 4, "gles", 0), 0);
        ASSERT_EQ(m.lib.stream_renderer_context_create(2, 5, "other", 0), 0);
        {
            nimbrel::demo::PipeGuestStream stream(m.lib, 1, 101);
            nimbrel::demo::GlesGuestConnection connection(stream, "pipe:opengles");
            connection.exchange();
            ASSERT_EQ(connection.error, "");
            if (!c.packet.empty()) {
                stream.write(c.packet.data(), c.packet.size() * sizeof(uint32_t));
            }
            std::atomic<bool> done{false};
            std::chrono::steady_clock::time_point doneAt;
            std::thread reader([&] {
                stream.read(4);
                doneAt = std::chrono::steady_clock::now();
                done = true;
            });
            auto endedAt = std::chrono::steady_clock::now();
            if (c.end) {
                std::this_thread::sleep_for(300ms);
                EXPECT_FALSE(done.load());
                // Another context's resource is made and removed meanwhile.
                EXPECT_EQ(m.createResource(7, 67, 0x2, 4, 4), 0);
                m.lib.stream_renderer_resource_unref(7);
                EXPECT_FALSE(done.load());
                endedAt = std::chrono::steady_clock::now();
                c.end(m);
            }
            reader.join();
            EXPECT_EQ(stream.error, "the pipe read answered 5");
            EXPECT_LT(doneAt - endedAt, 1s);
        }
        m.lib.stream_renderer_resource_unref(101);
        m.lib.stream_renderer_context_destroy(1);
        m.lib.stream_renderer_context_destroy(2);
        m.lib.stream_renderer_teardown();
    }
}

}  // namespace
