// Frame buffer initialisation on Mesa through our translators, headless, with the Vulkan
// emulation played by the seam's recording double.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/SyncThread.h"
#include "stream-servers/gl/CompositorGl.h"
#include "stream-servers/gl/DisplayGl.h"
#include "stream-servers/gl/EmulationGl.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/RecordingVkDecoderState.h"

namespace {

namespace fc = tavoro::featurecontrol;
using Peer = FrameBufferTestPeer;
using nimbrel::testing::RecordingVkEmulation;

// Positions of the texts in `log`, in order; npos for the first one missing or out of order.
size_t findInOrder(const std::string& log, const std::vector<std::string>& texts) {
    // Each search starts where the last match ended, and the result is the position after the
    // final one. In "a\nb\n", looking for "a\n" then "b\n" moves from 0 to 2 to 4 and returns 4;
    // in the opposite order the second search starts at 4 and gives npos.
    size_t at = 0;
    for (const std::string& text : texts) {
        at = log.find(text, at);
        if (at == std::string::npos) return at;
        at += text.size();
    }
    return at;
}

TEST(FrameBufferInit, HeadlessGlFrameBufferComesUpOnceAndIsPublished) {
    Peer::prepareProcess();
    ::testing::internal::CaptureStderr();
    // Run inside the capture, because the adapter lines checked below are written during the
    // start.
    ASSERT_TRUE(FrameBuffer::initialize(64, 64, false, true));
    const std::string log = ::testing::internal::GetCapturedStderr();
    FrameBuffer* fb = FrameBuffer::getFB();
    ASSERT_NE(fb, nullptr);
    ASSERT_TRUE(fb->hasEmulationGl());
    nimbrel::EmulationGl& gl = fb->getEmulationGl();

    // The newline in a text pins the end of the line, so a longer value doesn't pass for the
    // expected one. The API extensions are matched by their label here, and by value in the next
    // check.
    EXPECT_NE(findInOrder(log, {"Graphics Adapter Vendor " + gl.getGlesVendor() + "\n",
                                "Graphics Adapter " + gl.getGlesRenderer() + "\n",
                                "Graphics API Version " + gl.getGlesVersionString() + "\n",
                                "Graphics API Extensions ",
                                "Graphics Device Extensions N/A\n"}),
              std::string::npos)
        << log;
    EXPECT_EQ(fb->graphicsApiExtensions(), gl.getGlesExtensionsString());

    // The GL compositor, then the GL display, use surface 0.
    const std::vector<nimbrel::DisplaySurfaceUser*> users = {gl.getCompositor(), gl.getDisplay()};
    // Compares order as well as content, since both sides are vectors.
    EXPECT_EQ(fb->displaySurfaceUsers(0), users);
    EXPECT_EQ(Peer::compositor(*fb), gl.getCompositor());
    EXPECT_EQ(Peer::displayGl(*fb), gl.getDisplay());
    EXPECT_TRUE(Peer::displaysVk(*fb).empty());

    EXPECT_NE(SyncThread::get(), nullptr);
    EXPECT_TRUE(Peer::initialized());

    // A second call changes nothing.
    ASSERT_TRUE(FrameBuffer::initialize(32, 32, false, true));
    EXPECT_EQ(FrameBuffer::getFB(), fb);
    EXPECT_EQ(fb->getWidth(), 64);
    fb->finalize();
}

// A compositor the Vulkan emulation double offers.
struct FakeCompositorVk : CompositorVk {
    // Ignores the request and hands back a finished future, so nobody has to wait on this double.
    CompositionFinishedWaitable compose(const CompositionRequest&) override {
        return nimbrel::getCompletedFuture();
    }
};

// What the double offers. None registers no factory, so the creation fails; Plain has neither ID
// properties nor a compositor; the two Uuid kinds report ID properties with the GL device's UUID
// or an altered one; WithCompositor adds the fake compositor but no ID properties.
enum class Emulation { None, Plain, MatchingUuid, OtherUuid, WithCompositor };
// Where the five description strings must come from: the GL emulation, the Vulkan record, or
// nowhere, when all read "N/A".
enum class Adapter { Gl, Vulkan, None };
// Names the kinds of user, because the objects themselves exist only once a row's start is done;
// the loop turns each kind into the live pointer.
enum class User { CompositorGl, DisplayGl, DisplayVk };

// One start: the features, the emulation and the environment go in, the remaining fields are what
// must come out. For a row with ok false, the users, adapter and interop fields aren't compared.
struct Row {
    const char* name;
    std::vector<fc::Feature> features;
    Emulation emulation;
    std::map<std::string, std::string> env;
    bool ok;
    std::vector<User> users;  // of surface 0
    Adapter adapter;
    bool interop;
    // What the Vulkan emulation is handed: nothing (Vulkan off), or the ASTC mode and more.
    std::optional<uint32_t> astcMode;
    // One flag for two settings, since the rows turn both on together or neither.
    bool etc2AndYcbcr = false;
    // False in the row that sets the variable disabling deferred commands.
    bool deferredCommands = true;
};

class FrameBufferInitTable : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a row that ends the test early doesn't pass its
    // features or its recorded emulation on to the next test.
    void TearDown() override {
        for (fc::Feature f : kTouched) fc::setFeatureBit(f, false);
        RecordingVkEmulation::reset();
    }

    // Has to contain each feature that a row turns on: the loop and TearDown clear just these, and
    // one left out would stay on in the following rows.
    static inline const std::vector<fc::Feature> kTouched = {
        fc::Vulkan,
        fc::GuestUsesMorvel,
        fc::VulkanNativeSwapchain,
        fc::VulkanAstcLdrEmulation,
        fc::VulkanYcbcrEmulation,
        fc::VulkanEtc2Emulation,
        fc::VulkanAstcLdrGpuDecompression,
        fc::VulkanAstcTranscoding,
    };
};

TEST_F(FrameBufferInitTable, FeaturesDecideTheEmulationsDisplaysAndMemorySharing) {
    Peer::prepareProcess();
    // The host GL is taken to support GLES-Vulkan interop, so that the other conditions decide.
    ASSERT_NE(EglDispatchLoader::get(), nullptr);
    // Kept to be put back at the end, as the table of EGL functions is shared by the whole
    // process.
    const auto savedInteropQuery = s_egl.eglQueryVulkanInteropSupportTAVORO;
    s_egl.eglQueryVulkanInteropSupportTAVORO = []() -> EGLBoolean { return EGL_TRUE; };
    // The GL device's UUID, from a plain GL frame buffer.
    ASSERT_TRUE(FrameBuffer::initialize(64, 64, false, true));
    // A copy, because the frame buffer it comes from is destroyed two lines on while the rows
    // still need the value.
    const auto glUuid = FrameBuffer::getFB()->getEmulationGl().getGlesDeviceUuid();
    ASSERT_TRUE(glUuid.has_value()) << "the host GL reports no device UUID";
    Peer::destroyPublished();
    // Needed before the first row: with a frame buffer still published, initialize would return
    // true without doing anything.
    ASSERT_EQ(FrameBuffer::getFB(), nullptr);

    // A made-up handle; the test just checks that it arrives in the frame buffer when the native
    // swapchain is on.
    const VkInstance instance = reinterpret_cast<VkInstance>(uintptr_t{0x1234});
    // A new record for each start, as described by the row.
    auto makeEmulation = [&](Emulation emulation) {
        auto vk = std::make_unique<VkEmulation>();
        vk->instance = instance;
        vk->deviceInfo.driverVendor = "Mesa";
        vk->deviceInfo.driverVersion = "23.2";
        snprintf(vk->deviceInfo.physicalDeviceProperties.deviceName,
                 sizeof(vk->deviceInfo.physicalDeviceProperties.deviceName), "%s", "llvmpipe");
        // Expected again as "1.3.250" in the description of the Vulkan adapter.
        vk->vulkanInstanceVersion = VK_MAKE_API_VERSION(0, 1, 3, 250);
        // Reused for each name; push_back stores a copy, so rewriting it doesn't change earlier
        // entries.
        VkExtensionProperties ext{};
        for (const char* name : {"VK_KHR_surface", "VK_KHR_xcb_surface"}) {
            snprintf(ext.extensionName, sizeof(ext.extensionName), "%s", name);
            vk->instanceExtensions.push_back(ext);
        }
        snprintf(ext.extensionName, sizeof(ext.extensionName), "%s", "VK_KHR_swapchain");
        vk->deviceInfo.extensions.push_back(ext);
        vk->deviceInfo.supportsIdProperties =
            emulation == Emulation::MatchingUuid || emulation == Emulation::OtherUuid;
        // Copied for every kind, so in the "no ID properties" row the UUIDs would match and the
        // flag alone keeps sharing off.
        std::copy(glUuid->begin(), glUuid->end(), vk->deviceInfo.idProperties.deviceUUID);
        // Flipping all bits of one byte always changes it, for example 0x1a to 0xe5, so this UUID
        // can't equal the GL one.
        if (emulation == Emulation::OtherUuid) vk->deviceInfo.idProperties.deviceUUID[0] ^= 0xff;
        if (emulation == Emulation::WithCompositor) {
            vk->compositorVk = std::make_unique<FakeCompositorVk>();
        }
        return vk;
    };

    using enum User;
    // Take "native swapchain": the guest doesn't use Morvel, so the GL emulation exists, yet
    // composition is on Vulkan. Surface 0 therefore gets the Vulkan display and then the GL
    // display, without the GL compositor. The adapter is still described by GL, because the Vulkan
    // description also needs Morvel, and interop is false because this emulation has no ID
    // properties.
    const Row rows[] = {
        {"GL only", {}, Emulation::None, {}, true, {CompositorGl, DisplayGl}, Adapter::Gl,
         false, std::nullopt},
        {"RenderDoc asked for, not installed", {}, Emulation::None,
         {{"TAVORO_EMU_RENDERDOC", "1"}}, true, {CompositorGl, DisplayGl}, Adapter::Gl, false,
         std::nullopt},
        {"Vulkan asked for, none made", {fc::Vulkan}, Emulation::None, {}, true,
         {CompositorGl, DisplayGl}, Adapter::Gl, false, 0},
        {"matching device UUIDs share memory", {fc::Vulkan}, Emulation::MatchingUuid, {}, true,
         {CompositorGl, DisplayGl}, Adapter::Gl, true, 0},
        {"corvane switches sharing off", {fc::Vulkan}, Emulation::MatchingUuid,
         {{"TAVORO_EMU_VK_ICD", "corvane"}}, true, {CompositorGl, DisplayGl}, Adapter::Gl, false,
         0},
        {"another device", {fc::Vulkan}, Emulation::OtherUuid, {}, true,
         {CompositorGl, DisplayGl}, Adapter::Gl, false, 0},
        {"no ID properties", {fc::Vulkan}, Emulation::Plain, {}, true, {CompositorGl, DisplayGl},
         Adapter::Gl, false, 0},
        {"native swapchain", {fc::Vulkan, fc::VulkanNativeSwapchain}, Emulation::WithCompositor,
         {}, true, {DisplayVk, DisplayGl}, Adapter::Gl, false, 0},
        {"guest renders GLES over Vulkan",
         {fc::Vulkan, fc::GuestUsesMorvel, fc::VulkanNativeSwapchain}, Emulation::WithCompositor,
         {}, true, {DisplayVk}, Adapter::Vulkan, false, 0},
        {"guest renders GLES without the native swapchain", {fc::Vulkan, fc::GuestUsesMorvel},
         Emulation::WithCompositor, {}, true, {}, Adapter::None, false, 0},
        {"guest renders GLES, Vulkan off", {fc::GuestUsesMorvel}, Emulation::WithCompositor, {},
         false, {}, Adapter::None, false, std::nullopt},
        {"native swapchain without a compositor", {fc::Vulkan, fc::VulkanNativeSwapchain},
         Emulation::Plain, {}, false, {}, Adapter::Gl, false, 0},
        {"ASTC on the CPU", {fc::Vulkan, fc::VulkanAstcLdrEmulation}, Emulation::None,
         {{"TAVORO_EMU_VK_DISABLE_DEFERRED_COMMANDS", "1"}}, true, {CompositorGl, DisplayGl},
         Adapter::Gl, false, 1, false, false},
        {"ASTC on the GPU",
         {fc::Vulkan, fc::VulkanAstcLdrEmulation, fc::VulkanAstcLdrGpuDecompression,
          fc::VulkanYcbcrEmulation, fc::VulkanEtc2Emulation},
         Emulation::None, {}, true, {CompositorGl, DisplayGl}, Adapter::Gl, false, 2, true},
        {"GPU decompression wins over transcoding",
         {fc::Vulkan, fc::VulkanAstcLdrEmulation, fc::VulkanAstcLdrGpuDecompression,
          fc::VulkanAstcTranscoding},
         Emulation::None, {}, true, {CompositorGl, DisplayGl}, Adapter::Gl, false, 2},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared first, so a row runs with its own features and none from the row before.
        for (fc::Feature f : kTouched) fc::setFeatureBit(f, false);
        for (fc::Feature f : row.features) fc::setFeatureBit(f, true);
        for (const auto& [name, value] : row.env) setenv(name.c_str(), value.c_str(), 1);
        RecordingVkEmulation::reset();
        // For None the double stays as reset left it, and the start has to cope with a creation
        // that fails.
        if (row.emulation != Emulation::None) {
            RecordingVkEmulation::setEmulation(
                [&makeEmulation, &row] { return makeEmulation(row.emulation); });
        }
        const bool idProperties =
            row.emulation == Emulation::MatchingUuid || row.emulation == Emulation::OtherUuid;

        // Waits on another thread from before the start, as a render thread would. The future
        // comes from std::async, so its destructor blocks until that thread is done.
        auto waiter = std::async(std::launch::async, [] { FrameBuffer::waitUntilInitialized(); });
        // A failed assertion below must not leave the test blocked on the waiter.
        struct Release {
            // The guard is declared after the future and is thus destroyed before it, which lets
            // the waiter go before the future's destructor blocks on it.
            std::future<void>& waiter;
            ~Release() {
                // A zero timeout only polls: a waiter that has already left needs no help.
                if (waiter.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    Peer::makeUninitialized()->finalize();
                }
            }
        } release{waiter};
        // Holds the start back until the waiter is really waiting; otherwise it could arrive after
        // the publication and prove nothing.
        ASSERT_TRUE(Peer::waitForWaiters(1));
        ::testing::internal::CaptureStderr();
        const bool ok = FrameBuffer::initialize(64, 64, false, true);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Done before the assertions that may leave the test, so the variables don't reach later
        // starts.
        for (const auto& [name, value] : row.env) unsetenv(name.c_str());
        // Published or not, the waiter leaves.
        EXPECT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);

        ASSERT_EQ(ok, row.ok) << log;
        // Creation is tried once whenever Vulkan is on, including the rows where it fails.
        EXPECT_EQ(RecordingVkEmulation::createCalls(), fc::isEnabled(fc::Vulkan) ? 1 : 0);
        auto features = RecordingVkEmulation::takeFeatures();
        // Tests whether the optional holds a value, not the number in it: mode 0 still means that
        // features were handed over, while nullopt means Vulkan was off and none were.
        ASSERT_EQ(features.size(), row.astcMode ? 1u : 0u);
        if (row.astcMode) {
            const VkEmulationFeatures& handed = *features[0];
            EXPECT_EQ(handed.astcLdrEmulationMode, *row.astcMode);
            EXPECT_EQ(handed.enableEtc2Emulation, row.etc2AndYcbcr);
            EXPECT_EQ(handed.enableYcbcrEmulation, row.etc2AndYcbcr);
            EXPECT_EQ(handed.useDeferredCommands, row.deferredCommands);
            // True throughout, as no row sets the variable that turns it off.
            EXPECT_TRUE(handed.createResourceWithRequirements);
            EXPECT_EQ(handed.glInteropSupported, row.interop);
            EXPECT_EQ(handed.useVulkanNativeSwapchain,
                      fc::isEnabled(fc::VulkanNativeSwapchain));
            EXPECT_EQ(handed.guestUsesMorvel, fc::isEnabled(fc::GuestUsesMorvel));
            EXPECT_NE(handed.healthMonitor, nullptr);
        }
        // The library is taken to be absent; the message must appear, and the row still expects a
        // successful start.
        if (row.env.count("TAVORO_EMU_RENDERDOC")) {
            EXPECT_NE(log.find("The renderdoc shared library is null."), std::string::npos);
        }
        if (row.emulation == Emulation::None && fc::isEnabled(fc::Vulkan)) {
            EXPECT_NE(log.find("Failed to initialize global Vulkan emulation. Disable the Vulkan "
                               "support."),
                      std::string::npos);
        }

        if (!row.ok) {
            // The failing rows all stop at the same place: Vulkan composition is wanted, but there
            // is no compositor, either because Vulkan is off or because the emulation lacks one.
            EXPECT_NE(log.find("Failed to get CompositorVk from VkEmulation."), std::string::npos);
            EXPECT_EQ(FrameBuffer::getFB(), nullptr);
            EXPECT_FALSE(Peer::initialized());
            // The unpublished frame buffer is destroyed on the way out, and its destructor tears
            // the emulation down once. This holds even in the row with Vulkan off, where none was
            // created.
            EXPECT_EQ(RecordingVkEmulation::teardownCalls(), 1);
            // The checks after this need a published frame buffer.
            continue;
        }
        FrameBuffer& fb = *FrameBuffer::getFB();
        const bool morvel = fc::isEnabled(fc::GuestUsesMorvel);
        const bool swapchain = fc::isEnabled(fc::VulkanNativeSwapchain);
        EXPECT_EQ(fb.hasEmulationGl(), !morvel);
        EXPECT_EQ(fb.useVulkanComposition(), morvel || swapchain);
        EXPECT_EQ(fb.isVulkanInteropSupported(), row.interop);

        std::vector<nimbrel::DisplaySurfaceUser*> expected;
        for (User user : row.users) {
            switch (user) {
                case CompositorGl: expected.push_back(fb.getEmulationGl().getCompositor()); break;
                case DisplayGl: expected.push_back(fb.getEmulationGl().getDisplay()); break;
                case DisplayVk:
                    // Looked up with count first, because operator[] on a missing key would insert
                    // an empty entry and spoil the size check further down.
                    ASSERT_EQ(Peer::displaysVk(fb).count(0), 1u);
                    expected.push_back(Peer::displaysVk(fb)[0].get());
                    break;
            }
        }
        EXPECT_EQ(fb.displaySurfaceUsers(0), expected);
        EXPECT_EQ(Peer::displaysVk(fb).size(), swapchain ? 1u : 0u);
        VkEmulation* emulation = getGlobalVkEmulation();
        // The casts give both arms of the conditional the common base type, which it needs since
        // the two compositor classes differ.
        EXPECT_EQ(Peer::compositor(fb),
                  morvel || swapchain
                      ? static_cast<nimbrel::Compositor*>(emulation ? emulation->compositorVk.get()
                                                                  : nullptr)
                      : static_cast<nimbrel::Compositor*>(fb.getEmulationGl().getCompositor()));
        EXPECT_EQ(Peer::vkInstance(fb), swapchain ? instance : VK_NULL_HANDLE);
        // The UUID is copied during the start only if the device supports ID properties, so the
        // other rows have nothing to compare. The altered kind repeats the flip of the first byte.
        if (idProperties) {
            auto expectedUuid = *glUuid;
            if (row.emulation == Emulation::OtherUuid) expectedUuid[0] ^= 0xff;
            EXPECT_EQ(Peer::vulkanUuid(fb), expectedUuid);
        }

        switch (row.adapter) {
            case Adapter::Gl:
                EXPECT_EQ(fb.graphicsAdapterVendor(), fb.getEmulationGl().getGlesVendor());
                EXPECT_EQ(fb.graphicsDeviceExtensions(), "N/A");
                break;
            case Adapter::Vulkan:
                EXPECT_EQ(fb.graphicsAdapterVendor(), "Mesa");
                EXPECT_EQ(fb.graphicsAdapterName(), "llvmpipe");
                // Composed of the instance version, the driver vendor and the driver version from
                // the record above.
                EXPECT_EQ(fb.graphicsApiVersion(), "Vulkan 1.3.250 Mesa 23.2");
                // Two names joined by one space, in the order they were added.
                EXPECT_EQ(fb.graphicsApiExtensions(), "VK_KHR_surface VK_KHR_xcb_surface");
                EXPECT_EQ(fb.graphicsDeviceExtensions(), "VK_KHR_swapchain");
                break;
            case Adapter::None:
                for (const std::string* s :
                     {&fb.graphicsAdapterVendor(), &fb.graphicsAdapterName(),
                      &fb.graphicsApiVersion(), &fb.graphicsApiExtensions(),
                      &fb.graphicsDeviceExtensions()}) {
                    EXPECT_EQ(*s, "N/A");
                }
                break;
        }
        // Makes room for the next row, whose start would otherwise return early with this row's
        // frame buffer.
        Peer::destroyPublished();
        ASSERT_EQ(FrameBuffer::getFB(), nullptr);
    }
    s_egl.eglQueryVulkanInteropSupportTAVORO = savedInteropQuery;
}

TEST(FrameBufferInitDeathTest, AstcTranscodingWithoutGpuDecompressionEndsTheProcess) {
    // This style runs the test binary anew for the dying process instead of just forking, so
    // threads started by earlier tests aren't a concern. The new process goes through this test
    // from its top, including the preparation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Peer::prepareProcess();
    // The features are set in the dying process only: the cases after this one start without.
    EXPECT_DEATH(
        {
            fc::setFeatureBit(fc::VulkanAstcLdrEmulation, true);
            fc::setFeatureBit(fc::VulkanAstcTranscoding, true);
            FrameBuffer::initialize(64, 64, false, true);
        },
        "ASTC transcoding on the CPU is not available");
}

}  // namespace
