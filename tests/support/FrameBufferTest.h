#pragma once

// Frame buffer tests: the process set up as start-up leaves it (headless agents, our EGL
// translator over Mesa, surfaceless), a peer that reaches the frame buffer's tables, and a
// fixture whose suite runs on one initialised 64x64 frame buffer, finalised at the end.
//
// The frame buffer is a process-wide singleton that is finalised but never destroyed after a
// successful initialisation; ctest runs every test case in a fresh process.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/EglDispatch.h"

// Reaches into the frame buffer for tests.
class FrameBufferTestPeer {
public:
    // What initialisation expects of the process: no X server (surfaceless) unless the test
    // keeps it, real host fences, the headless monitor tables.
    static void prepareProcess(bool keepXServer = false) {
        if (!keepXServer) unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        static const bool sAgents = [] {
            tavoro::emulation::installGraphicsAgents(
                tavoro::emulation::NimbrelGraphicsAgentFactory());
            return true;
        }();
        (void)sAgents;
    }

    // A constructed frame buffer that was never initialised (nothing published): its core
    // works without GL.
    static std::unique_ptr<FrameBuffer> makeUninitialized(int width = 64, int height = 64,
                                                          bool useSubWindow = false) {
        prepareProcess();
        return std::unique_ptr<FrameBuffer>(new FrameBuffer(width, height, useSubWindow));
    }
    // Puts `logger` in place of the frame buffer's metrics logger and hands back the one it had,
    // which the frame buffer's hang detector still uses: the caller keeps it alive.
    static std::unique_ptr<tavoro::base::MetricsLogger> swapMetricsLogger(
        FrameBuffer& fb, std::unique_ptr<tavoro::base::MetricsLogger> logger) {
        std::swap(fb.m_logger, logger);
        return logger;
    }
    // Publishes a frame buffer of the test's own (null withdraws it) without initialising it.
    static void publish(FrameBuffer* fb) { FrameBuffer::s_frameBuffer.store(fb); }
    // Destroys the published frame buffer, so that the next initialisation starts afresh
    // (only tests that initialise several times do this).
    static void destroyPublished() { delete FrameBuffer::getFB(); }

    // The handle counter: the last handle given out.
    static void setLastHandle(uint32_t handle) { FrameBuffer::s_nextHandle = handle; }

    static bool initialized() { return FrameBuffer::s_initialized.load(); }
    // Waits (up to 30 s) until `count` threads are asleep in waitUntilInitialized.
    static bool waitForWaiters(uint32_t count) {
        for (int i = 0; i < 30000; ++i) {
            {
                std::lock_guard<std::mutex> lock(FrameBuffer::initRecord().s_initLock);
                if (FrameBuffer::initRecord().waiting >= count) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Tables and locks, for set-up and inspection.
    static auto& colorBuffers(FrameBuffer& fb) { return fb.m_colorBuffers; }
    static auto& colorBufferMapLock(FrameBuffer& fb) { return fb.m_colorBufferMapLock; }
    static auto& buffers(FrameBuffer& fb) { return fb.m_buffers; }
    static auto& contexts(FrameBuffer& fb) { return fb.m_contexts; }
    static auto& images(FrameBuffer& fb) { return fb.m_images; }
    static auto& windowSurfaces(FrameBuffer& fb) { return fb.m_windowSurfaces; }
    static auto& delayedCloseList(FrameBuffer& fb) { return fb.m_colorBufferDelayedCloseList; }
    static auto& procOwnedColorBuffers(FrameBuffer& fb) { return fb.m_procOwnedColorBuffers; }
    static auto& procOwnedResources(FrameBuffer& fb) { return fb.m_procOwnedResources; }
    static auto& procOwnedCleanupCallbacks(FrameBuffer& fb) {
        return fb.m_procOwnedCleanupCallbacks;
    }
    static auto& procOwnedContexts(FrameBuffer& fb) { return fb.m_procOwnedEmulatedEglContexts; }
    static auto& procOwnedSurfaces(FrameBuffer& fb) {
        return fb.m_procOwnedEmulatedEglWindowSurfaces;
    }
    static auto& lastPostedColorBuffer(FrameBuffer& fb) { return fb.m_lastPostedColorBuffer; }
    static auto& platformEglContexts(FrameBuffer& fb) { return fb.m_platformEglContexts; }
    static auto& displaySurfaceUsers(FrameBuffer& fb) { return fb.m_displaySurfaceUsers; }
    static auto& displaysVk(FrameBuffer& fb) { return fb.m_displaysVk; }
    static nimbrel::Compositor* compositor(FrameBuffer& fb) { return fb.m_compositor; }
    static nimbrel::DisplayGl* displayGl(FrameBuffer& fb) { return fb.m_displayGl; }
    static VkInstance vkInstance(FrameBuffer& fb) { return fb.m_vkInstance; }
    static const std::array<uint8_t, 16>& vulkanUuid(FrameBuffer& fb) { return fb.m_vulkanUUID; }
    static bool refCountPipeEnabled(FrameBuffer& fb) { return fb.m_refCountPipeEnabled; }
    static bool noDelayCloseEnabled(FrameBuffer& fb) { return fb.m_noDelayCloseColorBufferEnabled; }
    static void setGuestUsesMorvel(FrameBuffer& fb, bool on) { fb.m_guestUsesMorvel = on; }
    static auto& emulationGl(FrameBuffer& fb) { return fb.m_emulationGl; }
};

namespace nimbrel::testing {

// One initialised frame buffer for the suite. A derived fixture that needs features set first
// sets them in its own SetUpTestSuite before calling this one.
class FrameBufferTest : public ::testing::Test {
protected:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 64;

    static void SetUpTestSuite() {
        FrameBufferTestPeer::prepareProcess();
        ASSERT_TRUE(FrameBuffer::initialize(kWidth, kHeight, false, true));
    }
    static void TearDownTestSuite() {
        if (FrameBuffer* fb = FrameBuffer::getFB()) fb->finalize();
    }
    void SetUp() override { ASSERT_NE(FrameBuffer::getFB(), nullptr); }

    static FrameBuffer& fb() { return *FrameBuffer::getFB(); }
};

// The same with the Vulkan emulation live, and closed colour buffers going at once with their
// Vulkan side.
class VulkanFrameBufferTest : public FrameBufferTest {
protected:
    static void SetUpTestSuite() {
        useVulkanAndImmediateCloses();
        FrameBufferTest::SetUpTestSuite();
    }
    static void useVulkanAndImmediateCloses() {
        namespace fc = tavoro::featurecontrol;
        fc::setFeatureBit(fc::Vulkan, true);
        fc::setFeatureBit(fc::RefCountPipe, false);
        fc::setFeatureBit(fc::NoDelayCloseColorBuffer, true);
    }
};

}  // namespace nimbrel::testing
