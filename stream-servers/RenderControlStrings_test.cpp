// The strings guests read through the renderControl string commands: golden GL extension
// strings for sets of features and host facts, the string buffer protocol, the GL version
// rewrite, and the host's own GL and EGL strings through a headless frame buffer on Mesa.

#include "stream-servers/RenderControlStrings.h"

#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <climits>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/FrameBufferTest.h"

namespace {

namespace fc = tavoro::featurecontrol;
using namespace nimbrel;

// Feature bits outlive a single test, so tests that set them clear them before and after. The loop
// relies on features being numbered from 0 up to kFeatureCount - 1.
void clearFeatures() {
    for (int f = 0; f < fc::kFeatureCount; ++f) fc::clearFeatureBit(fc::Feature(f));
}
// Only turns bits on; bits set earlier stay set, so callers clear first when they need an exact
// set.
void enable(std::initializer_list<fc::Feature> features) {
    for (fc::Feature f : features) fc::setFeatureBit(f, true);
}

// Runs the body with standard error redirected and returns what was written meanwhile. gtest
// allows one such capture at a time, so a body must not start another.
std::string stderrOf(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

// One GLES 2 extension and one that only GLES 3 guests may see; no trailing space.
const std::string kHostExtensions = "GL_OES_EGL_image GL_EXT_color_buffer_float";

TEST(GuestGlExtensions, GoldenStringsForFeatureSetsAndHostFacts) {
    using Facts = GuestStringHostFacts;
    const Facts none;
    const Facts limit1{.glesVersionLimit = GLES_DISPATCH_MAX_VERSION_3_0, .vulkan = {}};
    const Facts limit2{.glesVersionLimit = GLES_DISPATCH_MAX_VERSION_3_1, .vulkan = {}};
    // A limit that neither the version rewrite nor the version feature name has a case for; it
    // exercises their default branches.
    const Facts limit3{.glesVersionLimit = GLES_DISPATCH_MAX_VERSION_3_2, .vulkan = {}};
    const Facts hostAstc{.hostAstcLdr = true, .vulkan = {}};
    const Facts cpuAstc{.cpuAstcAvailable = true, .vulkan = {}};
    // The values follow the member order: supportsVulkan, useDeferredCommands,
    // useCreateResourcesWithRequirements. The next line keeps only the first, so the deferred and
    // create-resources names must disappear.
    const Facts vulkan{.vulkan = {true, true, true}};
    const Facts vulkanOnly{.vulkan = {true, false, false}};
    const Facts sync{.syncDeviceExists = true, .vulkan = {}};
    const Facts syncHost{.syncDeviceExists = true, .rendererIsHost = true, .vulkan = {}};
    const Facts hostRendererOnly{.rendererIsHost = true, .vulkan = {}};

    // What remains with no flags and default facts: the two unconditional names and the version
    // row. It fits only cases where no optional row falls between these three; the others spell
    // the text out or use versionRows.
    const std::string tail =
        "TAVORO_EMU_sync_buffer_data TAVORO_EMU_host_side_tracing TAVORO_EMU_gles_max_version_2 ";
    // Rows 26 to 36 when only the version rows apply.
    const auto versionRows = [](const char* between, const char* maxVersion) {
        // The text in between must bring its own trailing space, or be empty, because nothing is
        // inserted around it.
        return std::string("TAVORO_EMU_sync_buffer_data ") + between +
               "TAVORO_EMU_host_side_tracing TAVORO_EMU_gles_max_version_" + maxVersion + " ";
    };
    // GLAsyncSwap is in the list for the async qsri row, which accepts it as one of two ways in.
    // It adds no native sync names in these cases, since their facts have no sync device.
    const std::vector<fc::Feature> allVulkan = {
        fc::Vulkan, fc::VulkanNullOptionalStrings, fc::VulkanIgnoredHandles,
        fc::VulkanShaderFloat16Int8, fc::VulkanQueueSubmitWithCommands,
        fc::VulkanBatchedDescriptorSetUpdate, fc::VulkanAuxCommandMemory, fc::GLAsyncSwap};
    const struct Case {
        const char* what;
        std::vector<fc::Feature> features;
        GuestStringHostFacts facts;
        // The whole guest string, compared exactly, so row order and the final space count too. It
        // starts with GL_OES_EGL_image alone where the filter drops the GLES 3 extension, and with
        // both host names when dynamic versions are on and the limit is 3.0 or higher.
        std::string expected;
    } cases[] = {
        {"nothing", {}, none, "GL_OES_EGL_image " + tail},
        {"limit 3.0 without dynamic versions", {}, limit1,
         "GL_OES_EGL_image " + versionRows("GL_OES_vertex_array_object ", "2")},
        {"dynamic, limit 2.0", {fc::GLESDynamicVersion}, none,
         "GL_OES_EGL_image " + versionRows("GL_OES_EGL_image_external_essl3 ", "2")},
        {"dynamic, limit 3.0", {fc::GLESDynamicVersion}, limit1,
         kHostExtensions + " " +
             versionRows("GL_OES_EGL_image_external_essl3 GL_OES_vertex_array_object ", "3_0")},
        {"dynamic, limit 3.1", {fc::GLESDynamicVersion}, limit2,
         kHostExtensions + " " +
             versionRows("GL_OES_EGL_image_external_essl3 GL_OES_vertex_array_object ", "3_1")},
        {"dynamic, limit 3.2 names GLES 2", {fc::GLESDynamicVersion}, limit3,
         kHostExtensions + " " +
             versionRows("GL_OES_EGL_image_external_essl3 GL_OES_vertex_array_object ", "2")},
        {"ASTC from the host", {}, hostAstc,
         "GL_OES_EGL_image TAVORO_EMU_sync_buffer_data GL_KHR_texture_compression_astc_ldr "
         "TAVORO_EMU_host_side_tracing TAVORO_EMU_gles_max_version_2 "},
        {"ASTC from the CPU decoder", {}, cpuAstc,
         "GL_OES_EGL_image TAVORO_EMU_sync_buffer_data GL_KHR_texture_compression_astc_ldr "
         "TAVORO_EMU_host_side_tracing TAVORO_EMU_gles_max_version_2 "},
        {"Vulkan features without host Vulkan", allVulkan, none, "GL_OES_EGL_image " + tail},
        {"host Vulkan without the feature", {}, vulkan, "GL_OES_EGL_image " + tail},
        {"Vulkan on", allVulkan, vulkan,
         "GL_OES_EGL_image TAVORO_EMU_vulkan TAVORO_EMU_deferred_vulkan_commands "
         "TAVORO_EMU_vulkan_null_optional_strings "
         "TAVORO_EMU_vulkan_create_resources_with_requirements "
         "TAVORO_EMU_vulkan_ignored_handles TAVORO_EMU_vulkan_free_memory_sync "
         "TAVORO_EMU_vulkan_shader_float16_int8 TAVORO_EMU_vulkan_async_queue_submit "
         "TAVORO_EMU_vulkan_queue_submit_with_commands "
         "TAVORO_EMU_vulkan_batched_descriptor_set_update TAVORO_EMU_sync_buffer_data "
         "TAVORO_EMU_vulkan_async_qsri TAVORO_EMU_vulkan_aux_command_memory " +
             std::string("TAVORO_EMU_host_side_tracing TAVORO_EMU_gles_max_version_2 ")},
        {"Vulkan batched and aux memory need submit with commands",
         {fc::Vulkan, fc::VulkanBatchedDescriptorSetUpdate, fc::VulkanAuxCommandMemory,
          fc::VirtioGpuNativeSync},
         vulkan,
         "GL_OES_EGL_image TAVORO_EMU_vulkan TAVORO_EMU_deferred_vulkan_commands "
         "TAVORO_EMU_vulkan_create_resources_with_requirements "
         "TAVORO_EMU_vulkan_free_memory_sync TAVORO_EMU_vulkan_async_queue_submit "
         "TAVORO_EMU_virtio_gpu_native_sync " + tail},
        {"Vulkan async qsri through native sync and fence contexts",
         {fc::Vulkan, fc::VirtioGpuNativeSync, fc::VirtioGpuFenceContexts}, vulkanOnly,
         "GL_OES_EGL_image TAVORO_EMU_vulkan TAVORO_EMU_vulkan_free_memory_sync "
         "TAVORO_EMU_vulkan_async_queue_submit TAVORO_EMU_virtio_gpu_native_sync "
         "TAVORO_EMU_sync_buffer_data TAVORO_EMU_vulkan_async_qsri "
         "TAVORO_EMU_host_side_tracing TAVORO_EMU_gles_max_version_2 "},
        {"checksum", {fc::GLPipeChecksum}, none,
         "GL_OES_EGL_image TAVORO_EMU_CHECKSUM_HELPER_v1 " + tail},
        {"async swap without a sync device", {fc::GLAsyncSwap}, hostRendererOnly,
         "GL_OES_EGL_image " + tail},
        {"async swap, sync device, other renderer", {fc::GLAsyncSwap}, sync,
         "GL_OES_EGL_image TAVORO_EMU_native_sync_v2 " + tail},
        {"async swap, sync device, host renderer", {fc::GLPipeChecksum, fc::GLAsyncSwap},
         syncHost,
         "GL_OES_EGL_image TAVORO_EMU_CHECKSUM_HELPER_v1 TAVORO_EMU_native_sync_v2 "
         "TAVORO_EMU_native_sync_v3 TAVORO_EMU_native_sync_v4 " + tail},
        {"the other GL and composition rows",
         {fc::GLDMA, fc::GLDMA2, fc::GLDirectMem, fc::HostComposition, fc::YUV420888toNV21,
          fc::YUVCache, fc::AsyncComposeSupport, fc::VirtioGpuNext,
          fc::HasSharedSlotsHostMemoryAllocator, fc::VirtioGpuCompose},
         none,
         "GL_OES_EGL_image TAVORO_EMU_dma_v1 TAVORO_EMU_dma_v2 TAVORO_EMU_direct_mem "
         "TAVORO_EMU_host_composition_v1 TAVORO_EMU_host_composition_v2 "
         "TAVORO_EMU_YUV420_888_to_NV21 TAVORO_EMU_YUV_Cache TAVORO_EMU_async_unmap_buffer "
         "TAVORO_EMU_virtio_gpu_next TAVORO_EMU_has_shared_slots_host_memory_allocator "
         "TAVORO_EMU_sync_buffer_data TAVORO_EMU_virtio_gpu_compose "
         "TAVORO_EMU_read_color_buffer_dma TAVORO_EMU_host_side_tracing "
         "TAVORO_EMU_async_frame_commands TAVORO_EMU_gles_max_version_2 "},
    };
    for (const Case& c : cases) {
        // Each case starts from no flags, so its result does not depend on the cases before it.
        clearFeatures();
        for (fc::Feature f : c.features) fc::setFeatureBit(f, true);
        // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the label
        // tells which one failed.
        EXPECT_EQ(guestGlExtensionsString(kHostExtensions, c.facts), c.expected) << c.what;
    }
    clearFeatures();
}

TEST(GuestGlExtensions, AnEmptyOrSpaceEndedHostTextGetsNoExtraSpace) {
    clearFeatures();
    enable({fc::GLESDynamicVersion});
    GuestStringHostFacts facts;
    facts.glesVersionLimit = GLES_DISPATCH_MAX_VERSION_3_0;
    const std::string names = guestFeatureNames(facts);
    // rfind with position 0 can match only at the start, so this is a prefix test. The names begin
    // with a letter, not a space, which makes the next comparison prove that an empty host text
    // gets no separator.
    EXPECT_EQ(names.rfind("TAVORO_EMU_sync_buffer_data ", 0), 0u) << names;
    EXPECT_EQ(guestGlExtensionsString("", facts), names);
    // The host text already ends in a space; a second one would break the equality.
    EXPECT_EQ(guestGlExtensionsString("GL_EXT_a ", facts), "GL_EXT_a " + names);
    clearFeatures();
}

TEST(GuestStringBuffer, FollowsTheProtocol) {
    const std::string text = "OpenGL ES 3.0";
    // The text has 13 characters, so the protocol's answers here are 14 or -14, and the 17-byte
    // buffer leaves 3 marker bytes beyond a full copy.
    const int32_t n = int32_t(text.size());
    std::vector<char> buffer(n + 4, '#');

    EXPECT_EQ(writeGuestString(text, nullptr, 100), -(n + 1));
    // A size of 13 holds the characters but not the terminating zero, so it is refused like a much
    // smaller one.
    EXPECT_EQ(writeGuestString(text, buffer.data(), n), -(n + 1));
    EXPECT_EQ(writeGuestString(text, buffer.data(), -1), -(n + 1));
    // The extreme negative size checks that the sign is examined before any conversion to
    // unsigned.
    EXPECT_EQ(writeGuestString(text, buffer.data(), INT32_MIN), -(n + 1));
    // After four refusals all 17 bytes are still markers: a refused call writes nothing, not even
    // a truncated part.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(n + 4, '#'));

    // The smallest size that is accepted: exactly 14 bytes.
    EXPECT_EQ(writeGuestString(text, buffer.data(), n + 1), n + 1);
    EXPECT_EQ(std::string(buffer.data()), text);
    // Bytes 0 to 13 were written, so index 14 is the first one past the copy and must be
    // untouched.
    EXPECT_EQ(buffer[n + 1], '#');

    // The empty text needs its terminating zero only.
    EXPECT_EQ(writeGuestString("", nullptr, 0), -1);
    EXPECT_EQ(writeGuestString("", buffer.data(), 1), 1);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(GuestGlVersion, ReplacesTheVersionWord) {
    const struct {
        std::string previous, version, expected;
        // Whether the rewrite is expected to log. The "ES-CM" text and the rewritten ones are
        // silent; the texts with no "ES " or no space after the version come back unchanged with
        // an error line.
        bool errorLine;
    } cases[] = {
        {"OpenGL ES 3.2 (4.6 build)", "3.0", "OpenGL ES 3.0 (4.6 build)", false},
        {"OpenGL ES 3.1 Mesa 22.3.6", "2.0", "OpenGL ES 2.0 Mesa 22.3.6", false},
        {"OpenGL ES 3.1", "2.0", "OpenGL ES 3.1", true},
        {"OpenGL 4.6 core", "2.0", "OpenGL 4.6 core", true},
        {"", "2.0", "", true},
        {"OpenGL ES-CM 1.1 Mesa", "2.0", "OpenGL ES-CM 1.1 Mesa", false},
    };
    for (const auto& c : cases) {
        std::string result;
        // The result leaves the lambda by reference because stderrOf returns only the captured
        // log.
        const std::string log =
            stderrOf([&] { result = replaceESVersionString(c.previous, c.version); });
        EXPECT_EQ(result, c.expected) << c.previous;
        // Compares "line found" with "line expected", so a stray error line fails the case just as
        // a missing one does.
        EXPECT_EQ(log.find("replaceESVersionString: Error: invalid OpenGL ES version string " +
                           c.previous) != std::string::npos,
                  c.errorLine)
            << c.previous << " logged: " << log;
    }
}

TEST(GuestGlVersion, FollowsTheLimitOnlyWithDynamicVersions) {
    const std::string host = "OpenGL ES 3.2 Mesa";
    clearFeatures();
    // With the flag off, the limit makes no difference: 2, 3.1 and 3.2 all read as 2.0.
    for (auto limit : {GLES_DISPATCH_MAX_VERSION_2, GLES_DISPATCH_MAX_VERSION_3_1,
                       GLES_DISPATCH_MAX_VERSION_3_2}) {
        EXPECT_EQ(guestGlVersionString(host, limit), "OpenGL ES 2.0 Mesa") << limit;
    }
    enable({fc::GLESDynamicVersion});
    EXPECT_EQ(guestGlVersionString(host, GLES_DISPATCH_MAX_VERSION_2), "OpenGL ES 2.0 Mesa");
    EXPECT_EQ(guestGlVersionString(host, GLES_DISPATCH_MAX_VERSION_3_0), "OpenGL ES 3.0 Mesa");
    EXPECT_EQ(guestGlVersionString(host, GLES_DISPATCH_MAX_VERSION_3_1), "OpenGL ES 3.1 Mesa");
    // 3.2 has no case in the switch, so the host's own text passes through.
    EXPECT_EQ(guestGlVersionString(host, GLES_DISPATCH_MAX_VERSION_3_2), host);
    clearFeatures();
}

TEST(GuestGlExtensions, EraseRemovesTheFirstOccurrenceOnly) {
    std::string text = "GL_A GL_B GL_A ";
    eraseExtensionName(text, "GL_A");
    // The space that followed the erased name is now at the front, and the second GL_A is kept.
    EXPECT_EQ(text, " GL_B GL_A ");
    eraseExtensionName(text, "GL_C");
    // Erasing an absent name changes nothing.
    EXPECT_EQ(text, " GL_B GL_A ");
}

TEST(GuestStrings, WithoutAFrameBufferTheEglStringIsRefused) {
    // The test needs a process with no frame buffer at this point; if one exists it stops here,
    // because the answer below would mean something else.
    ASSERT_EQ(FrameBuffer::getFB(), nullptr);
    char buffer[8] = "#######";
    EXPECT_EQ(renderControlQueryEglString(EGL_EXTENSIONS, buffer, sizeof buffer), 0);
    // The seven markers must survive, since an answer of 0 comes without any write.
    EXPECT_STREQ(buffer, "#######");
}

// The host strings through a headless frame buffer; GLES 3 guests are served.
class HostGuestStrings : public nimbrel::testing::FrameBufferTest {
protected:
    // Flags are set and both dispatch tables fetched before the base class setup runs. A failed
    // ASSERT returns from this function at once, so the base setup is then skipped.
    static void SetUpTestSuite() {
        clearFeatures();
        enable({fc::GLESDynamicVersion});
        ASSERT_NE(Gles1DispatchLoader::get(), nullptr);
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
        FrameBufferTest::SetUpTestSuite();
    }
    // Undoes the setup in reverse: the base class teardown still runs with the flags on, and they
    // are cleared last.
    static void TearDownTestSuite() {
        FrameBufferTest::TearDownTestSuite();
        clearFeatures();
    }

    // Runs `body` on a render thread with GL state, with a context of `level` and a pbuffer
    // current when `level` is not 0.
    static void onRenderThread(GlesApiLevel level, const std::function<void()>& body) {
        std::thread thread([&] {
            // Lives on the worker's stack for the whole lambda, so the render thread state exists
            // for the body and for the cleanup after it.
            RenderThreadInfo info;
            // Gives the thread GL state; with level 0 this is all it gets, which is how the tests
            // reach the "state but no context" case.
            info.m_glInfo = std::make_unique<RenderThreadInfoGl>();
            uint32_t context = 0, surface = 0;
            if (level != 0) {
                const uint32_t config = pbufferConfig();
                context = fb().createEmulatedEglContext(config, 0, level);
                surface = fb().createEmulatedEglWindowSurface(config, 8, 8);
                // These ASSERTs return from the thread's lambda only: the body is not run, and the
                // caller still joins the thread.
                ASSERT_NE(context, 0u);
                ASSERT_NE(surface, 0u);
                ASSERT_TRUE(fb().bindContext(context, surface, surface));
            }
            // An ASSERT that fails inside the body returns from the body alone, so the cleanup
            // below still takes place.
            body();
            if (level != 0) {
                // Unbinds first, so that neither the surface nor the context is current when it is
                // destroyed.
                fb().bindContext(0, 0, 0);
                fb().destroyEmulatedEglWindowSurface(surface);
                fb().destroyEmulatedEglContext(context);
            }
            // Called on the worker itself, while its thread info is still alive.
            fb().drainGlRenderThreadResources();
        });
        // The lambda captures by reference, so the call must not return before the thread ends.
        // Joining also means the body's results are in when the caller continues.
        thread.join();
    }

    static uint32_t pbufferConfig() {
        const EmulatedEglConfigList& configs = fb().getConfigs();
        for (size_t i = 0; i < configs.size(); ++i) {
            const EmulatedEglConfig& c = configs.get(i);
            if ((c.getAttribValue(EGL_SURFACE_TYPE) & EGL_PBUFFER_BIT) &&
                (c.getAttribValue(EGL_RENDERABLE_TYPE) & EGL_OPENGL_ES2_BIT)) {
                // The position in the list doubles as the config handle passed to the context and
                // surface creation calls.
                return uint32_t(i);
            }
        }
        // Records a failure without stopping, so the caller goes on with config 0 and the test is
        // reported as failed either way.
        ADD_FAILURE() << "no pbuffer config";
        return 0;
    }

    // A string command's whole text, asked for as a guest does: the size, then the text.
    static std::string guestRead(const std::function<int32_t(void*, int32_t)>& command) {
        // A null buffer turns the call into a size query: a text of n characters answers -(n + 1),
        // so the empty text answers -1.
        const int32_t needed = command(nullptr, 0);
        // An answer of 0, meaning no string at all, fails here.
        EXPECT_LT(needed, 0);
        // Sized to exactly what was asked for, so the second call also tests the tightest fit.
        // Negating in 64 bits avoids overflow for INT32_MIN.
        std::vector<char> buffer(size_t(-int64_t(needed)), '#');
        EXPECT_EQ(command(buffer.data(), int32_t(buffer.size())), -needed);
        // The last byte started as a marker, so a zero there shows that the terminator was really
        // copied.
        EXPECT_EQ(buffer.back(), '\0');
        return std::string(buffer.data());
    }
    static std::string glString(uint32_t name) {
        return guestRead([name](void* b, int32_t s) { return renderControlGetGlString(name, b, s); });
    }
    static std::string eglString(uint32_t name) {
        return guestRead(
            [name](void* b, int32_t s) { return renderControlQueryEglString(name, b, s); });
    }
};

TEST_F(HostGuestStrings, GlStringsComeFromTheCurrentContextsDispatch) {
    // With a limit of 2 the guest strings below would carry other names, so the test does not go
    // on.
    ASSERT_GT(fb().getGlesVersionLimit(), GLES_DISPATCH_MAX_VERSION_2);
    // Taken on the main thread and reused in the workers: none of these facts is read from a
    // thread's current context.
    const GuestStringHostFacts facts = currentGuestStringHostFacts();
    // One level on each side of the dispatch choice: 3.0 goes through s_gles2 and 1 through
    // s_gles1.
    for (GlesApiLevel level : {GLES_API_LEVEL_3_0, GLES_API_LEVEL_1}) {
        onRenderThread(level, [&] {
            const auto host = [&](GLenum name) {
                // Asks the dispatch directly, on the same thread and context, to get the text the
                // command should have started from.
                const GLubyte* s = level == GLES_API_LEVEL_1 ? s_gles1.glGetString(name)
                                                             : s_gles2.glGetString(name);
                return std::string(s ? reinterpret_cast<const char*>(s) : "");
            };
            const std::string hostExtensions = host(GL_EXTENSIONS);
            // An empty host string would make the prefix check below pass without proving
            // anything.
            ASSERT_FALSE(hostExtensions.empty());
            const std::string extensions = glString(GL_EXTENSIONS);
            // The complete host text must come first, so at this limit the filter is expected to
            // drop nothing.
            EXPECT_EQ(extensions.rfind(hostExtensions, 0), 0u) << extensions;
            EXPECT_EQ(extensions, guestGlExtensionsString(hostExtensions, facts));
            // Ends in "3_" to accept both 3_0 and 3_1.
            EXPECT_NE(extensions.find("TAVORO_EMU_gles_max_version_3_"), std::string::npos);

            // Names other than the extensions and the version are handed on unchanged.
            EXPECT_EQ(glString(GL_VENDOR), host(GL_VENDOR));
            // A GLES 1 context reports an "ES-CM" version, which the rewrite leaves alone; the
            // other context's text follows the limit.
            EXPECT_EQ(glString(GL_VERSION), level == GLES_API_LEVEL_1
                                                 ? host(GL_VERSION)
                                                 : guestGlVersionString(host(GL_VERSION),
                                                                        facts.glesVersionLimit));
        });
    }
}

TEST_F(HostGuestStrings, AThreadWithoutAContextStillGetsTheFeatureNames) {
    const std::string names = guestFeatureNames(currentGuestStringHostFacts());
    onRenderThread(GlesApiLevel(0), [&] {
        // With no host text there is nothing to separate, so the answer is the bare list without a
        // leading space.
        EXPECT_EQ(glString(GL_EXTENSIONS), names);
        // An empty text is still an answer: guestRead sees -1, then 1, and returns "".
        EXPECT_EQ(glString(GL_VENDOR), "");
    });
    // Nor does a thread without GL state need one.
    EXPECT_EQ(glString(GL_EXTENSIONS), names);
}

TEST_F(HostGuestStrings, EglStringsGainCreateContextOnce) {
    const auto host = [](EGLint name) {
        const char* s = s_egl.eglQueryString(fb().getDisplay(), name);
        return std::string(s ? s : "");
    };
    const std::string vendor = host(EGL_VENDOR);
    ASSERT_FALSE(vendor.empty());
    // The vendor text must not contain the name beforehand, otherwise the addition checked next
    // would not happen.
    ASSERT_EQ(vendor.find("EGL_KHR_create_context"), std::string::npos);
    // The vendor string shows that the addition does not depend on which name is queried, and that
    // a separating space goes in before it.
    EXPECT_EQ(eglString(EGL_VENDOR), vendor + " EGL_KHR_create_context ");

    // A host string that names it already comes back as it is.
    const std::string extensions = host(EGL_EXTENSIONS);
    const std::string guest = eglString(EGL_EXTENSIONS);
    if (extensions.find("EGL_KHR_create_context") != std::string::npos) {
        EXPECT_EQ(guest, extensions);
    } else {
        // The first and last positions agree only if the name is not there twice.
        EXPECT_EQ(guest.find("EGL_KHR_create_context"), guest.rfind("EGL_KHR_create_context"));
    }

    // Without dynamic versions nothing is added.
    fc::clearFeatureBit(fc::GLESDynamicVersion);
    // The flag is read on each call, so clearing it takes effect at once with the same frame
    // buffer.
    EXPECT_EQ(eglString(EGL_VENDOR), vendor);
    // The suite shares its flags, so the bit is put back for whatever runs next.
    fc::setFeatureBit(fc::GLESDynamicVersion, true);

    // An unknown name has no string: result 0, nothing written.
    char buffer[4] = "###";
    EXPECT_EQ(renderControlQueryEglString(0x1234, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "###");
}

}  // namespace
