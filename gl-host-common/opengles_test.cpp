// The renderer facade: the render library's creation, the GL strings it strips, the forwarders
// without a renderer, and starting and stopping the one renderer on Mesa.

#include "gl-host-common/opengles.h"

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/GLLogger.h"
#include "gl-host-common/CindraConfig.h"
#include "host-common/AsgGlobalState.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/PipeRendererServices.h"
#include "stream-servers/Renderer.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/TempDir.h"

namespace {

// Counts the runs of the GLES2 loader. It stays at 0 when library creation gives up before that
// step.
int sGles2Asked = 0;
const EGLDispatch* loadedEgl() { return &s_egl; }
const GLESv1Dispatch* failedGles1() { return nullptr; }
const GLESv2Dispatch* countedGles2() {
    ++sGles2Asked;
    return &s_gles2;
}

TEST(Facade, InitLibraryStopsAtTheFirstTableThatCannotLoad) {
    // Standard error is captured from here until GetCapturedStderr, so only the output of this one
    // creation is searched.
    testing::internal::CaptureStderr();
    // EGL loads, GLES1 returns null and GLES2 would load. The expected outcome is therefore a null
    // library, a log line naming the GLES1 step, and a GLES2 loader that was not called.
    cindra::RenderLibPtr lib = initLibraryWith({loadedEgl, failedGles1, countedGles2});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lib, nullptr);
    EXPECT_NE(log.find("Failed to gles1_dispatch_init"), std::string::npos) << log;
    EXPECT_EQ(sGles2Asked, 0);
}

TEST(Facade, GlStringsOfTheTranslatorAreStrippedToTheHostStrings) {
    // Both strings have the form the translator reports, with the host's own string in
    // parentheses. They decide whether a text is stripped; the text itself is a separate argument.
    const char* vendor = "Brontel (Mesa)";
    const char* renderer = "Tavoro Emulator OpenGL ES Translator (llvmpipe (LLVM 15.0.6, 256 bits))";
    struct Case {
        const char* vendor;
        const char* renderer;
        const char* text;
        const char* expected;
    };
    // The kept part runs from after the first "(" to before the last ")", so "Brontel (Mesa)"
    // gives "Mesa" and "()" gives an empty string. A text without a closing bracket after the
    // opening one comes back whole. In the last two rows the vendor or the renderer is not the
    // translator's, so "llvmpipe (LLVM)" keeps its brackets.
    const Case cases[] = {
        {vendor, renderer, vendor, "Mesa"},
        {vendor, renderer, renderer, "llvmpipe (LLVM 15.0.6, 256 bits)"},  // up to the last ")"
        {vendor, renderer, "OpenGL ES 3.0 (OpenGL ES 3.2 Mesa 22.3.6)",
         "OpenGL ES 3.2 Mesa 22.3.6"},
        {vendor, renderer, "OpenGL ES 3.0 (no end", "OpenGL ES 3.0 (no end"},
        {vendor, renderer, "closed) before (", "closed) before ("},
        {vendor, renderer, "()", ""},
        {"Mesa", "llvmpipe (LLVM)", "llvmpipe (LLVM)", "llvmpipe (LLVM)"},
        {vendor, "llvmpipe (LLVM)", "llvmpipe (LLVM)", "llvmpipe (LLVM)"},
    };
    for (const Case& c : cases) {
        // The text is added to the failure message because the loop would otherwise not tell which
        // row failed.
        EXPECT_EQ(tavoro_stripGlString(c.vendor, c.renderer, c.text), c.expected) << c.text;
    }
}

// A post callback to hand over where one is needed; it has no effect of its own, so the test
// depends only on what the forwarder does.
void ignorePost(void*, uint32_t, int, int, int, int, int, unsigned char*) {}

TEST(Facade, ForwardersWithoutARendererGiveTheirEmptyValues) {
    // The holder is shared by the whole process, so a renderer left running by another test would
    // make the checks below meaningless. The assertion ends the test at once in that case.
    ASSERT_FALSE(tavoro_getRendererHolder());
    EXPECT_EQ(tavoro_showRendererWindow(1, 0, 0, 0, 10, 10, 10, 10, 1.f, 0.f, false, false), -1);
    EXPECT_EQ(tavoro_hideRendererWindow(0), -1);
    EXPECT_FALSE(tavoro_getGuestPostedFrame());
    EXPECT_FALSE(tavoro_isAsyncReadbackAvailable());
    EXPECT_EQ(tavoro_getReadPixelsFunc(), nullptr);
    EXPECT_EQ(tavoro_getFlushReadbackFunc(), nullptr);
    EXPECT_EQ(tavoro_getVirtioGpuOpTable(), nullptr);
    // The ones without a result do nothing.
    tavoro_finishOpenglesRenderer();
    tavoro_setRendererScreenMask(1, 1, nullptr);
    tavoro_setRendererTranslation(0.5f, 0.5f);
    tavoro_repaintRenderer();
    tavoro_clearGuestPostedFrame();
    tavoro_setPostCallback(ignorePost, nullptr, false, 0);
    tavoro_createGraphicsProcessResources(1);
    tavoro_cleanupProcGLObjects(1);
    tavoro_waitForProcessCleanup();
    tavoro_stopOpenglesRenderer(true);
    tavoro_presentWindowTexture();
    // One null pointer serves for all three outputs, since none may be written; any write would
    // show in the check that follows.
    char* untouched = nullptr;
    tavoro_buildGlStrings(&untouched, &untouched, &untouched);
    EXPECT_EQ(untouched, nullptr);
    // No hook is installed at this point, and the call then gives 0.
    EXPECT_EQ(tavoro_callWindowTextureHook(nullptr, nullptr, nullptr, nullptr), 0);

    // The services object exists even without a renderer, so callers can ask it without a null
    // check of their own.
    EXPECT_FALSE(tavoro_getPipeRendererServices()->hasRenderer());
    EXPECT_EQ(tavoro_getPipeRendererServices()->createRenderChannel(nullptr), nullptr);
    // Without a render library nothing starts.
    EXPECT_EQ(tavoro_startOpenglesRenderer(64, 64, true, 28, nullptr, nullptr, nullptr, nullptr,
                                           nullptr),
              -1);
}

// Adds its arguments as integers. With 1, 2, 3 and 4 the sum is 10, and an argument lost on the
// way would change it.
int addUp(void* a, void* b, void* c, void* d) {
    return static_cast<int>(reinterpret_cast<intptr_t>(a) + reinterpret_cast<intptr_t>(b) +
                            reinterpret_cast<intptr_t>(c) + reinterpret_cast<intptr_t>(d));
}

TEST(Facade, TheWindowTextureHookGetsItsFourArguments) {
    tavoro_setWindowTextureHook(addUp);
    EXPECT_EQ(tavoro_callWindowTextureHook(reinterpret_cast<void*>(1), reinterpret_cast<void*>(2),
                                           reinterpret_cast<void*>(3), reinterpret_cast<void*>(4)),
              10);
    // The hook outlives the test, so it is removed here; the test of the forwarders without a
    // renderer expects none.
    tavoro_setWindowTextureHook(nullptr);
}

// Fixture for tests on a real renderer. SetUp creates the render library and gives it to the
// facade, but starts nothing: each test calls start() and must stop the renderer itself before its
// end, because there is no TearDown and the library is destroyed with the fixture.
class FacadeMesaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The start's host GPU probe creates and destroys a Vulkan instance, which unloads
        // lavapipe; what the driver still held then looks leaked to the leak checker. The driver
        // stays loaded instead (a missing driver changes nothing).
        dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
        FrameBufferTestPeer::prepareProcess();
        // The host EGL back-end, as start-up chooses it.
        setenv("TAVORO_EGL_ON_EGL", "1", 1);
        // The GPU mode start-up configures: the host renderer.
        CindraConfig config;
        // A failed assertion in SetUp keeps the test body from running, so the tests may rely on
        // the library and the agents.
        ASSERT_TRUE(cindraConfig_init(&config, true, "auto", "host", 64, false, false, false, 0,
                                      true));
        initCindraLogging();
        m_lib = initLibrary();
        ASSERT_NE(m_lib, nullptr);
        // The facade receives a raw pointer, while m_lib stays the owner and has to outlive every
        // renderer started from it.
        tavoro_setRenderLib(m_lib.get(), m_lib->getEglDispatchTable(),
                            m_lib->getGles2DispatchTable());
        m_agents = tavoro::emulation::currentGraphicsAgents();
    }
    // Starts a 64 by 64 renderer with the flag true and the level 28, which the first test reads
    // back through getPemviInfo. The result is 0 on success, and either version pointer may be
    // null.
    int start(int* major, int* minor) {
        return tavoro_startOpenglesRenderer(64, 64, true, 28, m_agents->vm, m_agents->window,
                                            m_agents->multiDisplay, major, minor);
    }

    cindra::RenderLibPtr m_lib;
    const tavoro::emulation::GraphicsAgents* m_agents = nullptr;
};

TEST_F(FacadeMesaTest, TwoStartsGiveOneRendererAndStopEmptiesTheHolder) {
    // No GL version is -7, so a variable that still holds it was not written.
    int major = -7, minor = -7;
    ASSERT_EQ(start(&major, &minor), 0);
    cindra::RendererPtr first = tavoro_getRendererHolder().get();
    ASSERT_NE(first, nullptr);
    EXPECT_GE(major, 2);
    EXPECT_GE(minor, 0);
    bool phone = false;
    int level = 0;
    cindra::getPemviInfo(&phone, &level);
    EXPECT_TRUE(phone);
    EXPECT_EQ(level, 28);

    int major2 = -7, minor2 = -7;
    // A second start reports success but keeps the running renderer and leaves the version outputs
    // alone.
    EXPECT_EQ(start(&major2, &minor2), 0);
    EXPECT_EQ(tavoro_getRendererHolder().get(), first);
    EXPECT_EQ(major2, -7);
    EXPECT_EQ(minor2, -7);

    // The forwarders now reach the renderer.
    EXPECT_NE(tavoro_getVirtioGpuOpTable(), nullptr);
    EXPECT_NE(tavoro_getReadPixelsFunc(), nullptr);
    EXPECT_TRUE(tavoro_getPipeRendererServices()->hasRenderer());
    EXPECT_NE(tavoro_getPipeRendererServices()->createRenderChannel(nullptr), nullptr);
    // A copy of the hooks, kept so that they can be called again after the renderer has stopped.
    tavoro::emulation::asg::AsgConsumerHooks hooks =
        tavoro::emulation::asg::AsgGlobalState::get()->consumerHooks();
    ASSERT_TRUE(hooks.reloadReset);
    hooks.reloadReset();

    // Our translator wraps the host strings: what is built is Mesa's own.
    char* vendor = nullptr;
    char* renderer = nullptr;
    char* version = nullptr;
    // The strings are handed over to the caller, who releases each with free().
    tavoro_buildGlStrings(&vendor, &renderer, &version);
    ASSERT_NE(renderer, nullptr);
    EXPECT_NE(std::string(renderer).find("llvmpipe"), std::string::npos) << renderer;
    // Position 0 means that the version begins with this text, not merely that it contains it.
    EXPECT_EQ(std::string(version).find("OpenGL ES 3."), 0u) << version;
    free(vendor);
    free(renderer);
    free(version);
    // The test gives up its own reference before the stop, so that it does not keep the renderer
    // alive beyond it.
    first.reset();

    // The fine log is written out when the GL logger stops.
    nimbrel::testing::TempDir dir;
    const std::string finePath = dir.path() + "/fine.log";
    // The path and the option are set before the line is printed, so that the line goes to this
    // file.
    cindra::getGLLogger()->setFineLogFileForTesting(finePath);
    cindra::setGLLoggerOptions(cindra::kGLLogFine);
    cindra::glFineLogPrintf("before the stop");

    // The argument decides whether the renderer is let go: after false the holder is still filled,
    // after true it is empty.
    tavoro_stopOpenglesRenderer(false);
    EXPECT_TRUE(tavoro_getRendererHolder());
    tavoro_stopOpenglesRenderer(true);
    EXPECT_FALSE(tavoro_getRendererHolder());
    EXPECT_FALSE(tavoro_getPipeRendererServices()->hasRenderer());
    std::ifstream file(finePath);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("before the stop"), std::string::npos) << text.str();

    // The hooks stay installed and find no renderer.
    EXPECT_EQ(hooks.create(asg_context{}, nullptr, {}, 1, 0, std::nullopt), nullptr);
    // With no renderer left, the reset has nothing to act on and must simply return.
    hooks.reloadReset();
}

TEST_F(FacadeMesaTest, AStartWithoutVersionOutputsReadsNoVersion) {
    int major = -7;
    // The version is written only when both outputs are given; with minor null, major keeps its
    // -7.
    ASSERT_EQ(start(&major, nullptr), 0);
    EXPECT_EQ(major, -7);
    tavoro_stopOpenglesRenderer(true);
}

using Rgba = std::array<uint8_t, 4>;

// The window-texture operations draw into the frame buffer's window surface; its pixels are read
// back through the context they drew with.
TEST_F(FacadeMesaTest, WindowTextureOperationsBlitATextureIntoTheWindowSurface) {
    ASSERT_EQ(start(nullptr, nullptr), 0);
    constexpr int kSize = 64;  // the frame buffer's size
    void* context = tavoro_createWindowTextureContext();
    ASSERT_NE(context, nullptr);
    // The s_gles2 calls below act on the current context, so this must come before the texture is
    // made.
    tavoro_makeWindowTextureContextCurrent(context);

    // Rows from the bottom: the lower half red, the upper half green.
    constexpr Rgba kRed{255, 0, 0, 255};
    constexpr Rgba kGreen{0, 255, 0, 255};
    std::vector<Rgba> pixels(kSize * kSize);
    for (int y = 0; y < kSize; ++y) {
        // The first row handed to GL is the bottom one: rows 0 to 31 are red and rows 32 to 63
        // green.
        for (int x = 0; x < kSize; ++x) pixels[y * kSize + x] = y < kSize / 2 ? kRed : kGreen;
    }
    GLuint texture = 0;
    s_gles2.glGenTextures(1, &texture);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         pixels.data());

    // The window's lower and upper quarter rows, at the middle.
    auto shown = [&] {
        // Framebuffer 0 is the window surface; binding it keeps the reads from taking another
        // framebuffer left bound. The samples are at (32, 16) and (32, 48), lower one first, each
        // well away from the colour border at row 32.
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        std::array<Rgba, 2> rows{};
        s_gles2.glReadPixels(kSize / 2, kSize / 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &rows[0]);
        s_gles2.glReadPixels(kSize / 2, 3 * kSize / 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                             &rows[1]);
        return rows;
    };
    tavoro_showRendererWindow(0, 0, 0, 0, kSize, kSize, kSize, kSize, 1.0f, 0.0f, false, false);
    tavoro_prepareWindowTexture(texture, true, kSize, kSize);
    tavoro_presentWindowTexture();
    EXPECT_EQ(shown(), (std::array<Rgba, 2>{kRed, kGreen}));
    EXPECT_EQ(s_gles2.glGetError(), GLenum(GL_NO_ERROR));

    // Not upright: turned upside down.
    tavoro_prepareWindowTexture(texture, false, kSize, kSize);
    tavoro_presentWindowTexture();
    EXPECT_EQ(shown(), (std::array<Rgba, 2>{kGreen, kRed}));

    // The texture is deleted while its context is still current. The context is then released and
    // destroyed before the renderer stops.
    s_gles2.glDeleteTextures(1, &texture);
    tavoro_makeWindowTextureContextCurrent(nullptr);
    tavoro_destroyWindowTextureContext(context);
    tavoro_stopOpenglesRenderer(true);
}

}  // namespace
