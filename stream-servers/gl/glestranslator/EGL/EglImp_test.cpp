// The EGL entry points over a fake back-end: no host GL is touched.
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglGlobalInfo.h"
#include "stream-servers/gl/glestranslator/EGL/EglOsApi_egl.h"
#include "tests/support/FakeEglOsDisplay.h"
#include "tests/support/OwnProcess.h"

namespace egl = translator::egl;
using nimbrel::test::FakeEglOsDisplay;

namespace {

// As on a software host: three usable layouts, then rows the filter drops.
EglOS::Display* makeFakeDisplay() {
    // The rows fix numbers that later tests assert: ConfigEntries and ChooseConfig expect 4
    // configs in total, 2 of them with 8 alpha bits, and expect the 5-6-5 layout to be first in
    // list order. Adding, removing or reordering rows means updating those checks.
    return new FakeEglOsDisplay(
        {FakeEglOsDisplay::row(5, 6, 5, 0), FakeEglOsDisplay::row(8, 8, 8, 0),
         FakeEglOsDisplay::row(8, 8, 8, 8), FakeEglOsDisplay::row(10, 10, 10, 2),
         FakeEglOsDisplay::row(8, 8, 8, 8, 16)});
}

// Initialising this constant runs the lambda during static initialisation, so the fake engine
// factory is in place before a test body calls an EGL entry. The value itself only records that
// this happened.
const bool kFakeEngineInstalled = [] {
    EglGlobalInfo::setEngineFactoryForTesting(
        [](bool) -> EglOS::Engine* {
            // The engine is given the function, not a display, and the factory ignores its bool
            // argument, so the same kind of fake comes back whatever back-end is asked for.
            return new nimbrel::test::FakeEglOsEngine(makeFakeDisplay);
        });
    return true;
}();

// The GLES 2/3 translator's table, as this test's stand-in gives it.
std::atomic<int> gGles2GetterCalls{0};
// The captureless lambdas in the fake table write these counters, which is why they have static
// storage. They are totals for the whole process and are not reset between tests.
std::atomic<int> gInitGles2GlesCalls{0};
std::atomic<int> gMaxVersion{-1};

GLESiface& fakeGles2Iface() {
    // The local static is built once, on the first call, so each call of the getter returns the
    // same address. Only the two entries below are filled; a test whose path calls another one has
    // to add it here.
    static GLESiface iface = [] {
        GLESiface i;
        i.initGles2GlesMode = [](bool) { ++gInitGles2GlesCalls; };
        i.setMaxGlesVersion = [](GLESVersion v) { gMaxVersion = v; };
        return i;
    }();
    return iface;
}

// Most tests start here, usually with the display already initialised by an earlier one, so a
// repeated eglInitialize must succeed too. Null version pointers are accepted.
EGLDisplay initializedDisplay() {
    EGLDisplay dpy = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EXPECT_TRUE(egl::eglInitialize(dpy, nullptr, nullptr));
    return dpy;
}

}  // namespace

// Only the GLES 2/3 translator is linked in this test; the GLES 1 one is absent.
GLESiface* static_translator_glesv2_getIfaces(const EGLiface* eglIface) {
    // The loader must pass the very record that eglIface() returns, not a copy of it.
    EXPECT_EQ(eglIface, egl::eglIface());
    ++gGles2GetterCalls;
    return &fakeGles2Iface();
}

// Runs first: the display is not initialised yet.
TEST(EglImpTest, DisplayLifecycle) {
    ASSERT_TRUE(kFakeEngineInstalled);
    EGLDisplay dpy = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_NE(dpy, EGL_NO_DISPLAY);
    EXPECT_EQ(egl::eglGetDisplay(EGL_DEFAULT_DISPLAY), dpy);
    // A native display other than the default one gives EGL_NO_DISPLAY without setting an error,
    // which the next check pins down.
    EXPECT_EQ(egl::eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(0x1234)), EGL_NO_DISPLAY);
    EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);

    EXPECT_EQ(egl::eglQueryString(dpy, EGL_VERSION), nullptr);
    // Reading the error also resets it to EGL_SUCCESS. Each failing call is therefore followed by
    // its own read; otherwise the earlier code would stay and hide the later one.
    EXPECT_EQ(egl::eglGetError(), EGL_NOT_INITIALIZED);
    EXPECT_FALSE(egl::eglTerminate(dpy));
    EXPECT_EQ(egl::eglGetError(), EGL_NOT_INITIALIZED);

    EGLint major = 0;
    EGLint minor = 0;
    // The capture encloses just the first initialisation, because that is when the translator
    // tables are fetched and a failure would be logged.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(egl::eglInitialize(dpy, &major, &minor));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 4);
    // The GLES 1 translator is linked in: its table is found.
    EXPECT_EQ(log.find("EGL failed to initialize GLESv1; incompatible interface"),
              std::string::npos)
        << log;
    EXPECT_EQ(FakeEglOsDisplay::s_lastMask.load(), 0x45);
    // These 3 calls belong to the first initialisation alone. The end of the test compares with
    // the same 3 to show that the second initialisation fetched no table again.
    EXPECT_EQ(gGles2GetterCalls.load(), 3);
    EXPECT_EQ(gInitGles2GlesCalls.load(), 3);

    EGLint count = 0;
    // A null array asks for the number of configs only; the second call then fills a vector of
    // exactly that size.
    ASSERT_TRUE(egl::eglGetConfigs(dpy, nullptr, 0, &count));
    std::vector<EGLConfig> before(count);
    ASSERT_TRUE(egl::eglGetConfigs(dpy, before.data(), count, &count));

    // Terminate and initialise again: the configs are those of the first initialisation.
    EXPECT_TRUE(egl::eglTerminate(dpy));
    EXPECT_FALSE(egl::eglGetConfigs(dpy, nullptr, 0, &count));
    // After eglTerminate the handle is still a known display, so the error is EGL_NOT_INITIALIZED
    // and not EGL_BAD_DISPLAY.
    EXPECT_EQ(egl::eglGetError(), EGL_NOT_INITIALIZED);
    EXPECT_TRUE(egl::eglInitialize(dpy, nullptr, nullptr));
    std::vector<EGLConfig> after(before.size());
    ASSERT_TRUE(egl::eglGetConfigs(dpy, after.data(), static_cast<EGLint>(after.size()), &count));
    // This compares the handles themselves, not their attributes: a config handle a caller kept
    // from before eglTerminate must still be valid afterwards. The single back-end query checked
    // next shows that the list was kept rather than rebuilt.
    EXPECT_EQ(after, before);
    EXPECT_EQ(FakeEglOsDisplay::s_queryCalls.load(), 1);
    EXPECT_EQ(gGles2GetterCalls.load(), 3);
}

TEST(EglImpTest, FirstErrorStaysUntilRead) {
    EGLDisplay dpy = initializedDisplay();
    // This failure stores EGL_BAD_PARAMETER. The eglTerminate below fails with a bad display, but
    // its code is dropped because the first one has not been read yet. The refused bind also
    // leaves the current API at OpenGL ES.
    EXPECT_FALSE(egl::eglBindAPI(EGL_OPENGL_API));
    EXPECT_EQ(egl::eglQueryAPI(), static_cast<EGLenum>(EGL_OPENGL_ES_API));
    EXPECT_FALSE(egl::eglTerminate(reinterpret_cast<EGLDisplay>(0x10)));
    EXPECT_TRUE(egl::eglQueryString(dpy, EGL_VERSION));  // success writes nothing
    // Another thread has an error code of its own.
    std::thread([] {
        EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
        // The failure is stored in this thread's own code, so the EGL_BAD_PARAMETER waiting on the
        // main thread is not disturbed.
        EXPECT_FALSE(egl::eglReleaseThread());  // never made a context current
        EXPECT_EQ(egl::eglGetError(), EGL_BAD_DISPLAY);
    }).join();
    // The first read returns the oldest code and clears it; the second finds nothing, which shows
    // that later errors were discarded and not queued.
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
}

TEST(EglImpTest, QueryString) {
    EGLDisplay dpy = initializedDisplay();
    struct Case {
        EGLDisplay display;
        EGLint name;
        const char* expected;  // null: fails with the error
        EGLint error;
    } cases[] = {
        {dpy, EGL_VENDOR, "Brontel", EGL_SUCCESS},
        {dpy, EGL_VERSION, "1.4", EGL_SUCCESS},
        {dpy, EGL_EXTENSIONS,
         "EGL_KHR_image EGL_KHR_image_base EGL_KHR_gl_texture_2D_image EGL_TAVORO_recordable ",
         EGL_SUCCESS},
        {dpy, EGL_CLIENT_APIS, nullptr, EGL_BAD_PARAMETER},
        {reinterpret_cast<EGLDisplay>(0x10), EGL_VERSION, nullptr, EGL_BAD_DISPLAY},
    };
    // Rows that succeed must leave EGL_SUCCESS behind. The read at the end of each pass also
    // clears the code, so a failing row cannot affect the next one.
    for (const Case& c : cases) {
        const char* s = egl::eglQueryString(c.display, c.name);
        if (c.expected) {
            // The whole string is compared, so the order of the extensions and the blank after the
            // last one are part of the expectation.
            EXPECT_STREQ(s, c.expected) << std::hex << c.name;
        } else {
            EXPECT_EQ(s, nullptr) << std::hex << c.name;
        }
        EXPECT_EQ(egl::eglGetError(), c.error) << std::hex << c.name;
    }
}

TEST(EglImpTest, ControlEntries) {
    EGLDisplay dpy = initializedDisplay();
    EXPECT_EQ(egl::eglGetMaxGLESVersion(dpy), GLES_DISPATCH_MAX_VERSION_3_0);
    // A bad display gives 0 here, so callers can tell failure from a version only by that value or
    // by the error code.
    EXPECT_EQ(egl::eglGetMaxGLESVersion(reinterpret_cast<EGLDisplay>(0x10)), 0);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_DISPLAY);
    // This entry hands the error code back as its return value.
    EXPECT_EQ(egl::eglDebugMessageControlKHR(nullptr, nullptr), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(egl::eglGetNativeDisplayTAVORO(dpy), nullptr);
    EXPECT_FALSE(egl::eglQueryVulkanInteropSupportTAVORO());

    EXPECT_EQ(egl::eglGetProcAddress("eglGetMaxGLESVersion"),
              reinterpret_cast<void*>(&egl::eglGetMaxGLESVersion));
    // The lookup needs the exact name: one extra letter finds nothing. A core entry such as
    // eglInitialize is not offered by name either, and a null name gives null instead of being
    // read.
    EXPECT_EQ(egl::eglGetProcAddress("eglGetMaxGLESVersionX"), nullptr);
    EXPECT_EQ(egl::eglGetProcAddress("eglInitialize"), nullptr);
    EXPECT_EQ(egl::eglGetProcAddress(nullptr), nullptr);
}

TEST(EglImpTest, SetMaxGlesVersionMapsTheProbeCode) {
    // The version is passed on through the GLES 2/3 translator's table, which is null until the
    // first eglInitialize, so the display has to be initialised before the loop.
    initializedDisplay();
    const struct {
        int code;
        int version;
    } cases[] = {{0, GLES_2_0}, {1, GLES_3_0}, {2, GLES_3_1}, {3, GLES_3_1},
                 {4, GLES_2_0}, {7, GLES_2_0}, {-1, GLES_2_0}};
    for (const auto& c : cases) {
        // Resetting to -1 proves that the setter ran for this row. Codes 2 and 3 both give
        // GLES_3_1, so a value left from the row before could otherwise pass.
        gMaxVersion = -1;
        egl::eglSetMaxGLESVersion(c.code);
        EXPECT_EQ(gMaxVersion.load(), c.version) << c.code;
    }
}

TEST(EglImpTest, NativeSyncSwitchIsExactlyOne) {
    const struct {
        const char* value;  // null: unset
        bool usable;
    } cases[] = {{nullptr, false}, {"1 ", false}, {"11", false}, {"true", false}, {"1", true}};
    for (const auto& c : cases) {
        if (c.value) {
            setenv("TAVORO_NIMBREL_EGL", c.value, 1);
        } else {
            unsetenv("TAVORO_NIMBREL_EGL");
        }
        // The back-end is selected again for each row after the variable has changed. An answer
        // kept from the first selection would fail the last row, the only one that expects true.
        egl::eglSelectOsEglBackend(1, 0);
        EXPECT_EQ(EglGlobalInfo::isNativeSyncUsable(), c.usable) << (c.value ? c.value : "unset");
    }
    // The environment belongs to the whole process, and the last row left the variable at 1, which
    // later tests would inherit.
    unsetenv("TAVORO_NIMBREL_EGL");
    // The death test runs the call in a child process, so ending that process does not stop the
    // remaining tests.
    EXPECT_DEATH(EglGlobalInfo::setEgl2Egl(0, true), "");
}

// Texture images only: no other target reaches the back-end. Host callers make back-end images
// through their own function.
TEST(EglImpTest, ImageTargetsOtherThanGlTexturesAreRefused) {
    EGLDisplay dpy = initializedDisplay();
    for (EGLenum target : {EGLenum(EGL_NATIVE_PIXMAP_KHR), EGLenum(EGL_LINUX_DMA_BUF_EXT),
                           EGLenum(EGL_GL_RENDERBUFFER_KHR), EGLenum(0)}) {
        // The buffer is a made-up number that points at nothing, so the refusal has to come from
        // the target alone.
        EXPECT_EQ(egl::eglCreateImageKHR(dpy, EGL_NO_CONTEXT, target,
                                         reinterpret_cast<EGLClientBuffer>(0x1000), nullptr),
                  EGL_NO_IMAGE_KHR);
        EXPECT_EQ(egl::eglGetError(), EGL_BAD_PARAMETER) << std::hex << target;
    }
    // The counter covers the whole process, so this 0 and the 1 at the end of the test hold only
    // while no earlier test makes a back-end image.
    EXPECT_EQ(FakeEglOsDisplay::s_createImageCalls.load(), 0);
    // A texture image needs a current context: none here, and no error either.
    EXPECT_EQ(egl::eglCreateImageKHR(dpy, EGL_NO_CONTEXT, EGL_GL_TEXTURE_2D_KHR,
                                     reinterpret_cast<EGLClientBuffer>(3), nullptr),
              EGL_NO_IMAGE_KHR);
    EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
    // The context is missing here as well, but the display is checked first, so this call sets an
    // error where the one before it set none.
    EXPECT_EQ(egl::eglCreateImageKHR(nullptr, EGL_NO_CONTEXT, EGL_GL_TEXTURE_2D_KHR, nullptr,
                                     nullptr),
              EGL_NO_IMAGE_KHR);
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_DISPLAY);

    const EGLint attribs[] = {EGL_WIDTH, 4, EGL_HEIGHT, 2, EGL_NONE};
    // The same target that was refused in the loop goes through here, because this function passes
    // it on to the back-end.
    EXPECT_NE(egl::eglCreateNativeImage(dpy, EGL_LINUX_DMA_BUF_EXT, nullptr, attribs),
              EGL_NO_IMAGE_KHR);
    EXPECT_EQ(FakeEglOsDisplay::s_createImageCalls.load(), 1);
}

// With native syncs off every sync is the constant one, always signalled; before the GLES 2/3
// table is loaded the entries do nothing.
TEST(EglImpTest, SyncsWithoutNativeSyncs) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        unsetenv("TAVORO_NIMBREL_EGL");
        // Selecting the back-end after clearing the variable gives a known starting state,
        // whatever the environment held when the tests were started.
        egl::eglSelectOsEglBackend(1, 0);
        ASSERT_FALSE(EglGlobalInfo::isNativeSyncUsable());
        // These two calls have to come before initializedDisplay(), which loads the table. Without
        // it, creating gives no sync and waiting gives EGL_FALSE.
        EXPECT_EQ(egl::eglCreateSyncKHR(nullptr, EGL_SYNC_FENCE_KHR, nullptr), EGL_NO_SYNC_KHR);
        EXPECT_EQ(egl::eglClientWaitSyncKHR(nullptr, nullptr, 0, 0), EGL_FALSE);

        initializedDisplay();
        // The display is null in the sync calls of this test, and they still succeed: with native
        // syncs off these entries do not check it.
        const EGLSyncKHR sync = egl::eglCreateSyncKHR(nullptr, EGL_SYNC_FENCE_KHR, nullptr);
        EXPECT_EQ(sync, reinterpret_cast<EGLSyncKHR>(0x42));
        // The unlimited timeout would hang the test if the entry really waited; the constant sync
        // is reported as satisfied at once.
        EXPECT_EQ(egl::eglClientWaitSyncKHR(nullptr, sync, 0, EGL_FOREVER_KHR),
                  EGL_CONDITION_SATISFIED_KHR);
        EXPECT_EQ(egl::eglWaitSyncKHR(nullptr, sync, 0), EGL_TRUE);
        const struct {
            EGLint attribute;
            EGLBoolean result;
            EGLint value;
        } cases[] = {
            {EGL_SYNC_STATUS_KHR, EGL_TRUE, EGL_SIGNALED_KHR},
            {EGL_SYNC_TYPE_KHR, EGL_TRUE, EGL_SYNC_FENCE_KHR},
            {EGL_SYNC_CONDITION_KHR, EGL_TRUE, EGL_SYNC_PRIOR_COMMANDS_COMPLETE_KHR},
            {EGL_WIDTH, EGL_FALSE, -1},
        };
        for (const auto& c : cases) {
            // The second handle was never created, yet it must give the same answers, since with
            // native syncs off the handle is not looked up.
            for (EGLSyncKHR s : {sync, reinterpret_cast<EGLSyncKHR>(0x1234)}) {
                // Starting from -1 shows whether the entry wrote a value: the EGL_WIDTH row
                // expects EGL_FALSE and an untouched -1.
                EGLint value = -1;
                EXPECT_EQ(egl::eglGetSyncAttribKHR(nullptr, s, c.attribute, &value), c.result);
                EXPECT_EQ(value, c.value) << std::hex << c.attribute;
            }
        }
        EXPECT_EQ(egl::eglGetSyncAttribKHR(nullptr, sync, EGL_SYNC_STATUS_KHR, nullptr), EGL_FALSE);
        EXPECT_EQ(egl::eglDestroySyncKHR(nullptr, sync), EGL_TRUE);
        // The calls above that returned EGL_FALSE, for the unknown attribute and for the null
        // result pointer, set no error code.
        EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
    });
}

TEST(EglImpTest, ExtensionEntriesByName) {
    const struct {
        const char* name;
        void* function;
    } rows[] = {
        {"eglCreateImageKHR", reinterpret_cast<void*>(&egl::eglCreateImageKHR)},
        {"eglDestroyImageKHR", reinterpret_cast<void*>(&egl::eglDestroyImageKHR)},
        {"eglCreateSyncKHR", reinterpret_cast<void*>(&egl::eglCreateSyncKHR)},
        {"eglClientWaitSyncKHR", reinterpret_cast<void*>(&egl::eglClientWaitSyncKHR)},
        {"eglDestroySyncKHR", reinterpret_cast<void*>(&egl::eglDestroySyncKHR)},
        {"eglWaitSyncKHR", reinterpret_cast<void*>(&egl::eglWaitSyncKHR)},
        {"eglBlitFromCurrentReadBufferTAVORO",
         reinterpret_cast<void*>(&egl::eglBlitFromCurrentReadBufferTAVORO)},
        {"eglSetImageFenceTAVORO", reinterpret_cast<void*>(&egl::eglSetImageFenceTAVORO)},
        {"eglWaitImageFenceTAVORO", reinterpret_cast<void*>(&egl::eglWaitImageFenceTAVORO)},
        {"eglGetSyncAttribKHR", reinterpret_cast<void*>(&egl::eglGetSyncAttribKHR)},
        // Reached only through the dispatch table's fallback.
        {"eglGetNativeImageTAVORO", nullptr},
        {"eglImportImageTAVORO", nullptr},
    };
    // Addresses are compared, so a name bound to the wrong function fails even when both functions
    // have the same signature.
    for (const auto& row : rows) EXPECT_EQ(egl::eglGetProcAddress(row.name), row.function) << row.name;
}

TEST(EglImpTest, ConfigEntries) {
    EGLDisplay dpy = initializedDisplay();
    EGLint count = 0;
    EXPECT_FALSE(egl::eglGetConfigs(dpy, nullptr, 0, nullptr));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_PARAMETER);
    ASSERT_TRUE(egl::eglGetConfigs(dpy, nullptr, 0, &count));
    EXPECT_EQ(count, 4);
    EGLConfig first = nullptr;
    // The null pointer, not the size, selects counting. With a real array and size 0 the result is
    // 0 configs written, not the total of 4.
    ASSERT_TRUE(egl::eglGetConfigs(dpy, &first, 0, &count));
    EXPECT_EQ(count, 0);
    ASSERT_TRUE(egl::eglGetConfigs(dpy, &first, 1, &count));
    EXPECT_EQ(count, 1);

    EGLint value = 0;
    EXPECT_TRUE(egl::eglGetConfigAttrib(dpy, first, EGL_COLOR_BUFFER_TYPE, &value));
    EXPECT_EQ(value, EGL_RGB_BUFFER);
    // There are two kinds of failure: this attribute is refused without an error code, while the
    // next one sets EGL_BAD_ATTRIBUTE. Callers must therefore check the return value and not rely
    // on eglGetError.
    EXPECT_FALSE(egl::eglGetConfigAttrib(dpy, first, EGL_ALPHA_MASK_SIZE, &value));
    EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);
    EXPECT_FALSE(egl::eglGetConfigAttrib(dpy, first, EGL_FRAMEBUFFER_TARGET_TAVORO, &value));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_FALSE(
        egl::eglGetConfigAttrib(dpy, reinterpret_cast<EGLConfig>(0x10), EGL_RED_SIZE, &value));
    EXPECT_EQ(egl::eglGetError(), EGL_BAD_CONFIG);
}

// Attribute lists come from the guest through renderControl.
TEST(EglImpTest, ChooseConfig) {
    EGLDisplay dpy = initializedDisplay();
    // Returns the number of matches, or -1 when the call is refused. The list is taken by value
    // because the helper adds the closing EGL_NONE itself.
    auto choose = [&](std::vector<EGLint> attribs, int size, std::vector<EGLConfig>* out) {
        attribs.push_back(EGL_NONE);
        out->assign(std::max(size, 0), nullptr);
        EGLint count = -1;
        // Size 0 passes a null array, which turns the call into a pure count; the output vector
        // then stays empty.
        const EGLBoolean ok =
            egl::eglChooseConfig(dpy, attribs.data(), size ? out->data() : nullptr, size, &count);
        out->resize(ok && size ? std::min(count, size) : 0);
        return ok ? count : -1;
    };
    // A config handle is the address of an EglConfig, so the cast is valid only for handles that
    // the display itself returned.
    auto attr = [](EGLConfig c, EGLint a) { return static_cast<EglConfig*>(c)->getConfAttrib(a); };
    std::vector<EGLConfig> got;

    // Every match, larger red first; with room for one, the first match in list order.
    ASSERT_EQ(choose({EGL_RED_SIZE, 5}, 8, &got), 4);
    EXPECT_EQ(attr(got.front(), EGL_RED_SIZE), 8);
    EXPECT_EQ(attr(got.back(), EGL_RED_SIZE), 5);
    ASSERT_EQ(choose({EGL_RED_SIZE, 5}, 1, &got), 1);
    // 5 + 6 + 5 = 16 bits, so this is the 5-6-5 config. Sorted by red size it came last above, yet
    // with room for one it is the result: the caller's size limits the matches before sorting can
    // matter.
    EXPECT_EQ(attr(got[0], EGL_BUFFER_SIZE), 16);
    EXPECT_EQ(choose({EGL_RED_SIZE, 5}, 0, &got), 4);  // count only

    // Once a config id is given, the other attributes do not count: the red size of -5 is ignored
    // here, although -2 without an id is refused below.
    ASSERT_EQ(choose({EGL_CONFIG_ID, 2, EGL_RED_SIZE, -5}, 1, &got), 1);
    EXPECT_EQ(attr(got[0], EGL_CONFIG_ID), 2);
    EXPECT_EQ(choose({EGL_SURFACE_TYPE, EGL_WINDOW_BIT}, 8, &got), 4);  // pbuffer-only match
    EXPECT_EQ(choose({EGL_ALPHA_SIZE, 8}, 8, &got), 2);
    // The value -1 is EGL_DONT_CARE, so this name is accepted with it, while the same name with 0
    // is the first refused list below.
    EXPECT_EQ(choose({0x3030, -1}, 8, &got), 4);
    EXPECT_EQ(egl::eglGetError(), EGL_SUCCESS);

    // EGL_DONT_CARE does not excuse every name: EGL_LEVEL and EGL_MATCH_NATIVE_PIXMAP refuse -1. A
    // config id of 99 is an error too, not a successful call with zero matches.
    const std::vector<EGLint> refused[] = {
        {0x3030, 0},
        {EGL_LEVEL, -1},
        {EGL_MATCH_NATIVE_PIXMAP, -1},
        {EGL_MATCH_NATIVE_PIXMAP, 0},
        {EGL_RED_SIZE, -2},
        {EGL_CONFIG_CAVEAT, 7},
        {EGL_CONFIG_ID, 99},
        {EGL_NATIVE_RENDERABLE, 2},
        {EGL_COLOR_BUFFER_TYPE, 0},
        {EGL_TRANSPARENT_TYPE, 1},
    };
    for (const auto& attribs : refused) {
        EXPECT_EQ(choose(attribs, 8, &got), -1) << std::hex << attribs[0];
        EXPECT_EQ(egl::eglGetError(), EGL_BAD_ATTRIBUTE) << std::hex << attribs[0];
    }
}

TEST(EglImpTest, ImageHandles) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        EglDisplay* d = static_cast<EglDisplay*>(initializedDisplay());
        auto add = [&] { return d->addImageKHR(std::make_shared<EglImage>()); };
        const unsigned a = add();
        const unsigned b = add();
        const unsigned c = add();
        EXPECT_EQ(b, a + 1);
        EXPECT_EQ(c, a + 2);
        EXPECT_TRUE(d->destroyImageKHR(b));
        EXPECT_FALSE(d->destroyImageKHR(b));
        // A freed handle is not handed out again straight away: with 1, 2 and 3 given out and 2
        // destroyed, the next one is 4. A stale handle thus does not quickly come to name a new
        // image.
        EXPECT_EQ(add(), c + 1);
        EXPECT_EQ(d->getImage(c, nullptr)->handle, c);

        // The counter wraps, skipping 0 and handles in use (a is 1 here, the first ever made).
        ASSERT_EQ(a, 1u);
        // The next handle is the last 32-bit value. After that the counter wraps: 0 is skipped, 1
        // still belongs to the first image, and 2 is free because it was destroyed above, so 2 is
        // the result.
        d->setLastImageHandleForTesting(0xFFFFFFFEu);
        EXPECT_EQ(add(), 0xFFFFFFFFu);
        EXPECT_EQ(add(), 2u);  // 0 skipped, 1 in use

        // A handle wider than 32 bits is reported and truncated.
        testing::internal::CaptureStderr();
        // With c equal to 3 this is 0x100000003. The upper half triggers the warning, and the
        // lower 32 bits, 3, still find the image. The shift needs the 64-bit type, since an int
        // would overflow.
        const ImagePtr found = d->getImage((uint64_t{1} << 32) + c, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->handle, c);
        EXPECT_NE(log.find("CinDRA:WARNING: bad generic pointer 0x1"), std::string::npos) << log;
    });
}

TEST(EglImpTest, ObjectsDieAfterTheDisplayLock) {
    EglDisplay* d = static_cast<EglDisplay*>(initializedDisplay());
    // The last reference goes inside destroyImageKHR; its destructor uses the display.
    bool lookedUp = false;
    // The pointer is passed as a temporary, so afterwards the display holds the only reference and
    // destroyImageKHR has to run the deleter.
    const unsigned handle =
        d->addImageKHR(std::shared_ptr<EglImage>(new EglImage, [&](EglImage* p) {
            // The lookup must find nothing, so the entry has to leave the table before the object
            // dies. If the deleter ran while destroyImageKHR still held a lock that getImage
            // needs, this call could block forever. The handle is read before the delete below.
            lookedUp = d->getImage(p->handle, nullptr) == nullptr;
            delete p;
        }));
    EXPECT_TRUE(d->destroyImageKHR(handle));
    EXPECT_TRUE(lookedUp);
}

TEST(HostEglSwitches, ExactlyOne) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"1 ", false}, {"true", false}, {"0", false}, {"", false}};
    for (const auto& c : cases) {
        // The value changes in each pass under the same name, so the flag must be read from the
        // environment on each call and not remembered.
        setenv("TAVORO_CINDRA_EXPERIMENTAL_FAST_PATH", c.value, 1);
        EXPECT_EQ(host_egl::envFlagIsOne("TAVORO_CINDRA_EXPERIMENTAL_FAST_PATH"), c.on) << c.value;
    }
    unsetenv("TAVORO_CINDRA_EXPERIMENTAL_FAST_PATH");
    EXPECT_FALSE(host_egl::envFlagIsOne("TAVORO_CINDRA_EXPERIMENTAL_FAST_PATH"));
}

TEST(HostEglSwitches, ContextAttributes) {
    const char* exts = "EGL_KHR_create_context_no_error EGL_EXT_create_context_robustness";
    const std::vector<EGLint> robust = {EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT,
                                        EGL_LOSE_CONTEXT_ON_RESET_EXT};
    auto contains = [](const std::vector<EGLint>& list, EGLint attrib) {
        // Names stand at even positions, so stepping by two keeps a value from being mistaken for
        // a name. For {version, 3, EGL_NONE} only index 0 is looked at; the lone terminator has no
        // partner and ends the loop.
        for (size_t i = 0; i + 1 < list.size(); i += 2) {
            if (list[i] == attrib) return true;
        }
        return false;
    };
    // GLES 1 never gets the no-error attribute; others only with validation exactly "0".
    for (const char* validation : {"", "1", "0", "0 "}) {
        // The comparison is exact here as well: a 0 followed by a blank keeps validation on.
        const bool noError = std::string(validation) == "0";
        for (GLESVersion v : {GLES_1_0, GLES_2_0, GLES_3_0, GLES_3_1}) {
            const auto list = host_egl::contextAttribs(v, exts, "Mesa Project", validation);
            EXPECT_EQ(list.back(), EGL_NONE);
            EXPECT_EQ(list[1], 3);  // GLES 1 guests get a GLES 3 host context too
            // Only GLES 3.1 needs a minor version; the other versions, 3.0 included, get the major
            // version alone.
            EXPECT_EQ(contains(list, EGL_CONTEXT_MINOR_VERSION_KHR), v == GLES_3_1);
            EXPECT_EQ(contains(list, EGL_CONTEXT_OPENGL_NO_ERROR_KHR), noError && v != GLES_1_0)
                << validation << " " << v;
            EXPECT_TRUE(contains(list, robust[0]));
        }
    }
    // The extension is listed here too, so it is the vendor string that keeps the reset
    // notification out of the list.
    EXPECT_FALSE(contains(host_egl::contextAttribs(GLES_3_0, exts, "Imagination Technologies", "0"),
                          robust[0]));
    // Validation is off, yet no attribute is added: without an extension list just the version
    // pair and the terminator remain. A null vendor is accepted as well.
    EXPECT_EQ(host_egl::contextAttribs(GLES_3_0, nullptr, nullptr, "0"),
              (std::vector<EGLint>{EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE}));
}

// Whole blank-separated names only, wherever they stand in the list.
TEST(HostEglSwitches, HasExtensionMatchesWholeNames) {
    // The rows cover a longer name that starts with EGL_x and one that ends with it; neither
    // counts. In the list "AEGL_x EGL_x" the search has to go on after the false hit to find the
    // real name.
    const struct {
        const char* list;
        bool found;
    } cases[] = {
        {"EGL_x", true},           {"A_b EGL_x", true},       {"EGL_x EGL_y", true},
        {"EGL_xy EGL_x", true},    {"EGL_xy", false},         {"AEGL_x", false},
        {"AEGL_x EGL_xy", false},  {"AEGL_x EGL_x", true},    {"", false},
        {"EGL_x_y EGL_y", false},  {"  EGL_x  ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_egl::hasExtension(c.list, "EGL_x"), c.found) << "[" << c.list << "]";
    }
    // eglQueryString returns null when it fails, so a null list is treated as having no
    // extensions.
    EXPECT_FALSE(host_egl::hasExtension(nullptr, "EGL_x"));
    EXPECT_FALSE(host_egl::hasExtension("EGL_x", ""));
}
