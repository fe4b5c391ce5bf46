// The WGL back-end over the stand-in's scripted mode: format tables, granted core versions and
// failing calls of the test's, with no driver. Each case runs on a thread of its own, so that
// its hidden windows are its own and go when it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglGlobalInfo.h"
#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglOsApi_wgl.h"
#include "stream-servers/gl/glestranslator/EGL/wgl/WglStandin.h"

using namespace wgl;

// The stand-in's own windows, made here as a window system's client would.
extern "C" ATOM RegisterClassA(const WNDCLASSA*);
extern "C" HWND CreateWindowExA(DWORD, const char*, const char*, DWORD, int, int, int, int, HWND,
                                HMENU, HINSTANCE, void*);
extern "C" BOOL DestroyWindow(HWND);

namespace {

constexpr DWORD kUsual = PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER | PFD_DRAW_TO_WINDOW;

// A format recognised by its depth size, which the back-end passes on unchanged.
NimbrelWglFormat format(int id, int red = 8, DWORD flags = kUsual, int window = 1,
                        int pbuffer = 1) {
    NimbrelWglFormat f = {};
    f.pfd.nSize = sizeof(f.pfd);
    f.pfd.nVersion = 1;
    f.pfd.dwFlags = flags;
    f.pfd.iPixelType = PFD_TYPE_RGBA;
    f.pfd.cColorBits = 32;
    f.pfd.cRedBits = static_cast<BYTE>(red);
    f.pfd.cGreenBits = 8;
    f.pfd.cBlueBits = 8;
    f.pfd.cAlphaBits = 8;
    f.pfd.cDepthBits = static_cast<BYTE>(id);
    f.pfd.cStencilBits = 8;
    f.drawToWindow = window;
    f.drawToPbuffer = pbuffer;
    return f;
}

template <typename F>
void onThread(F body) {
    std::thread(body).join();
}

// An engine and its display over the current script, with the configs the display reported.
struct Rig {
    explicit Rig(int renderableType = EGL_OPENGL_ES2_BIT)
        : engine(createWinEngine()), display(engine->getDefaultDisplay()) {
        display->queryConfigs(renderableType, collect, this);
    }
    ~Rig() {
        delete display;
        for (EglOS::ConfigInfo& info : configs) delete info.frmt;
    }
    static void collect(void* self, const EglOS::ConfigInfo* info) {
        static_cast<Rig*>(self)->configs.push_back(*info);
    }
    EglOS::PixelFormat* format(size_t i = 0) { return configs.at(i).frmt; }

    std::unique_ptr<EglOS::Engine> engine;
    EglOS::Display* display;
    std::vector<EglOS::ConfigInfo> configs;
};

NimbrelWglCounters counters() { return nimbrelWglCounters(); }

class WglBackend : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVORO_GL_LIB");
        nimbrelWglSetSleep(nullptr);
        std::vector<NimbrelWglFormat> formats = {format(1)};
        nimbrelWglScript(formats.data(), static_cast<int>(formats.size()));
    }
    void TearDown() override {
        unsetenv("TAVORO_GL_LIB");
        nimbrelWglSetSleep(nullptr);
    }
    static void script(std::vector<NimbrelWglFormat> formats) {
        nimbrelWglScript(formats.data(), static_cast<int>(formats.size()));
    }
};

TEST_F(WglBackend, FormatsAreFilteredAndDescribed) {
    auto noDoubleBuffer = format(6, 8, PFD_SUPPORT_OPENGL | PFD_DRAW_TO_WINDOW);
    auto colorIndex = format(2);
    colorIndex.pfd.iPixelType = PFD_TYPE_COLORINDEX;
    auto queryFails = format(7);
    queryFails.attributeQueryFails = 1;
    auto transparent = format(11);
    transparent.transparent = 1;
    transparent.transparentRed = 3;
    transparent.transparentGreen = 4;
    transparent.transparentBlue = 5;
    const std::vector<NimbrelWglFormat> table = {
        format(1),
        colorIndex,
        format(3, 8, PFD_DOUBLEBUFFER | PFD_DRAW_TO_WINDOW),             // no OpenGL
        format(4, 8, kUsual | PFD_GENERIC_FORMAT),
        format(5, 8, kUsual | PFD_NEED_PALETTE),
        noDoubleBuffer,
        queryFails,
        format(8, 8, kUsual, 0, 0),  // neither windows nor pbuffers
        format(9, 8, kUsual, 0, 1),
        format(10, 8, kUsual, 1, 0),
        transparent,
    };
    struct Case {
        bool mesa;
        // {depth id, surface type} of each reported config, in order.
        std::vector<std::pair<int, int>> reported;
    } cases[] = {
        {false,
         {{1, EGL_WINDOW_BIT | EGL_PBUFFER_BIT},
          {9, EGL_PBUFFER_BIT},
          {10, EGL_WINDOW_BIT},
          {11, EGL_WINDOW_BIT | EGL_PBUFFER_BIT}}},
        // The mesa library takes formats without double buffering and draws to pbuffers only.
        {true,
         {{1, EGL_PBUFFER_BIT}, {6, EGL_PBUFFER_BIT}, {9, EGL_PBUFFER_BIT},
          {11, EGL_PBUFFER_BIT}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mesa ? "mesa" : "gdi");
        if (c.mesa) setenv("TAVORO_GL_LIB", "mesa", 1);
        script(table);
        onThread([&] {
            Rig rig(EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT);
            ASSERT_EQ(rig.configs.size(), c.reported.size());
            for (size_t i = 0; i < c.reported.size(); ++i) {
                const EglOS::ConfigInfo& info = rig.configs[i];
                EXPECT_EQ(info.depthSize, c.reported[i].first);
                EXPECT_EQ(info.surfaceType, c.reported[i].second) << info.depthSize;
                EXPECT_EQ(info.redSize, 8);
                EXPECT_EQ(info.stencilSize, 8);
                EXPECT_EQ(info.renderableType, EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT);
                EXPECT_EQ(info.caveat, EGL_NONE);
                EXPECT_EQ(info.maxPbufferSize, 32767 * 32767);
                EXPECT_EQ(info.samplesPerPixel, 0);
                EXPECT_EQ(info.nativeVisualType, EGL_NONE);
                const bool isTransparent = info.depthSize == 11;
                EXPECT_EQ(info.transparentType, isTransparent ? EGL_TRANSPARENT_RGB : EGL_NONE);
                EXPECT_EQ(info.transparentRedValue, isTransparent ? 3 : 0);
                EXPECT_EQ(info.transparentGreenValue, isTransparent ? 4 : 0);
                EXPECT_EQ(info.transparentBlueValue, isTransparent ? 5 : 0);
            }
        });
        unsetenv("TAVORO_GL_LIB");
    }
}

TEST_F(WglBackend, CoreProfileDetectionGivesTheGlesVersion) {
    struct Case {
        int major, minor;
        GLESDispatchMaxVersion expected;
    } cases[] = {
        {4, 6, GLES_DISPATCH_MAX_VERSION_3_1}, {4, 5, GLES_DISPATCH_MAX_VERSION_3_1},
        {4, 3, GLES_DISPATCH_MAX_VERSION_3_0}, {4, 0, GLES_DISPATCH_MAX_VERSION_3_0},
        {3, 3, GLES_DISPATCH_MAX_VERSION_3_0}, {3, 2, GLES_DISPATCH_MAX_VERSION_3_0},
        {3, 1, GLES_DISPATCH_MAX_VERSION_2},   {0, 0, GLES_DISPATCH_MAX_VERSION_2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        script({format(1)});
        nimbrelWglSetCoreVersion(c.major, c.minor);
        onThread([&] {
            Rig rig;
            EXPECT_EQ(rig.display->getMaxGlesVersion(), c.expected);
        });
    }

    // The default DC comes from the first format with 8 red bits or more; without one the
    // detection fails quietly, as the create function exists.
    script({format(1, 5), format(2, 6)});
    onThread([&] {
        testing::internal::CaptureStderr();
        Rig rig;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rig.configs.size(), 2u);
        EXPECT_EQ(rig.display->getMaxGlesVersion(), GLES_DISPATCH_MAX_VERSION_2);
        EXPECT_EQ(log.find("OpenGL Core Profile not supported."), std::string::npos) << log;
    });
    script({format(1)});
    nimbrelWglSetExtensions("WGL_ARB_pixel_format WGL_ARB_pbuffer WGL_EXT_swap_control");
    onThread([&] {
        testing::internal::CaptureStderr();
        Rig rig;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rig.display->getMaxGlesVersion(), GLES_DISPATCH_MAX_VERSION_2);
        EXPECT_NE(log.find("OpenGL Core Profile not supported.\n"), std::string::npos) << log;
        EXPECT_NE(log.find("WARNING: init: Missing WGL extension create_context\n"),
                  std::string::npos);
        EXPECT_NE(log.find("WARNING: init: Missing WGL extension make_current_read\n"),
                  std::string::npos);
    });
}

TEST_F(WglBackend, EngineSetUpFailuresLeaveAWorkingEngine) {
    struct Case {
        const char* call;  // fails once, with last error 0x1234; null: no extension string
        const char* log;
        bool configs;
    } cases[] = {
        {"CreateWindowExA", "error while getting DC: 0x1234\n", false},
        {"ChoosePixelFormat", "error while choosing pixel format 0x1234\n", false},
        {"SetPixelFormat", "error while setting pixel format 0x1234\n", false},
        {"wglCreateContext", "error while creating dummy context: 0x1234\n", true},
        {"wglMakeCurrent", "error while making dummy context current: 0x1234\n", true},
        {nullptr,
         "init: Could not find wglGetExtensionsString! arbFound 1 listarbNull/empty 0 1 "
         "extFound 1 extNull/empty 0 1 remote 0\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call ? c.call : "no extension string");
        script({format(1)});
        if (c.call) {
            nimbrelWglFailCall(c.call, 1, 0x1234);
        } else {
            nimbrelWglSetExtensions("");
        }
        onThread([&] {
            testing::internal::CaptureStderr();
            Rig rig;
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            EXPECT_EQ(rig.configs.size(), c.configs ? 1u : 0u);
            // Without the extensions the dependent operations fail; the rest still work.
            if (c.configs) {
                EXPECT_NE(rig.display->createContext(0, rig.format(), nullptr, GLES_2_0),
                          nullptr);
            } else {
                EXPECT_EQ(rig.display->getMaxGlesVersion(), GLES_DISPATCH_MAX_VERSION_2);
                EXPECT_EQ(rig.display->createPbufferSurface(nullptr, nullptr), nullptr);
                // A DC without a pixel format takes no context.
                EXPECT_EQ(rig.display->createContext(0, nullptr, nullptr, GLES_2_0), nullptr);
            }
            EXPECT_TRUE(rig.display->makeCurrent(nullptr, nullptr, nullptr));
        });
    }
}

TEST_F(WglBackend, CoreProfileListsAreParsed) {
    ASSERT_EQ(coreProfileListCount(), 8);
    int major = 0;
    int minor = 0;
    parseCoreProfileList(coreProfileList(0), &major, &minor);
    EXPECT_EQ(major * 10 + minor, 45);
    parseCoreProfileList(coreProfileList(7), &major, nullptr);
    EXPECT_EQ(major, 3);
    parseCoreProfileList(coreProfileList(7), nullptr, &minor);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(coreProfileList(8), nullptr);
}

TEST_F(WglBackend, PbufferPoolRefillsInBatchesAndReusesTheLastReleased) {
    onThread([&] {
        Rig rig;
        const EglOS::PixelFormat* f = rig.format();
        std::vector<EglOS::Surface*> held;
        auto take = [&] {
            EglOS::Surface* s = rig.display->createPbufferSurface(f, nullptr);
            EXPECT_NE(s, nullptr);
            held.push_back(s);
            return s;
        };
        take();
        EXPECT_EQ(counters().pbuffersCreated, 8);
        while (held.size() < 8) take();
        EXPECT_EQ(counters().pbuffersCreated, 8);
        take();  // 8 in use, none free
        EXPECT_EQ(counters().pbuffersCreated, 16);
        while (held.size() < 16) take();
        // Of the next batch of 16 only 4 can be made: the failures are never pooled.
        nimbrelWglFailCall("wglCreatePbufferARB", 12, ERROR_NOT_ENOUGH_MEMORY);
        take();
        EXPECT_EQ(counters().pbuffersCreated, 20);
        while (held.size() < 20) take();
        take();  // 20 in use, none free
        EXPECT_EQ(counters().pbuffersCreated, 40);

        // Last released, first handed out again, with a fresh DC.
        EglOS::Surface* last = held[5];
        EXPECT_TRUE(rig.display->releasePbuffer(held[3]));
        EXPECT_TRUE(rig.display->releasePbuffer(last));
        EXPECT_EQ(rig.display->createPbufferSurface(f, nullptr), last);
        EXPECT_EQ(counters().pbuffersCreated, 40);
        held.erase(held.begin() + 3);

        // One whose DC cannot be fetched is replaced, and destroyed at the next release.
        const int live = counters().pbuffersLive;
        nimbrelWglFailCall("wglGetPbufferDCARB", 1, ERROR_INVALID_HANDLE);
        EglOS::Surface* replacement = rig.display->createPbufferSurface(f, nullptr);
        ASSERT_NE(replacement, nullptr);
        EXPECT_EQ(counters().pbuffersCreated, 41);
        EXPECT_EQ(counters().pbuffersLive, live + 1);
        EXPECT_TRUE(rig.display->releasePbuffer(replacement));
        EXPECT_EQ(counters().pbuffersLive, live);

        // A DC that cannot be released keeps the pbuffer out of the pool.
        nimbrelWglFailCall("wglReleasePbufferDCARB", 1, ERROR_INVALID_HANDLE);
        EXPECT_FALSE(rig.display->releasePbuffer(held.back()));
        held.pop_back();
        EXPECT_FALSE(rig.display->releasePbuffer(nullptr));
        for (EglOS::Surface* s : held) EXPECT_TRUE(rig.display->releasePbuffer(s));
    });
}

TEST_F(WglBackend, PbufferRequestFailsWhenNoneCanBeMade) {
    onThread([&] {
        Rig rig;
        nimbrelWglFailCall("wglCreatePbufferARB", -1, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(rig.display->createPbufferSurface(rig.format(), nullptr), nullptr);
        EXPECT_EQ(rig.display->createPbufferSurface(rig.format(), nullptr), nullptr);
        // Nor is a null replacement handed out for a pooled one that went bad.
        nimbrelWglFailCall("wglCreatePbufferARB", 0, 0);
        EglOS::Surface* good = rig.display->createPbufferSurface(rig.format(), nullptr);
        ASSERT_NE(good, nullptr);
        nimbrelWglFailCall("wglGetPbufferDCARB", 1, ERROR_INVALID_HANDLE);
        nimbrelWglFailCall("wglCreatePbufferARB", -1, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(rig.display->createPbufferSurface(rig.format(), nullptr), nullptr);
        nimbrelWglFailCall("wglCreatePbufferARB", 0, 0);
        EXPECT_TRUE(rig.display->releasePbuffer(good));
    });
}

TEST_F(WglBackend, FailedContextCreationIsAFailure) {
    struct Case {
        const char* call;
        bool shared;
    } cases[] = {
        {"wglCreateContext", false},
        {"wglShareLists", true},
        {"CreateWindowExA", false},  // no hidden window for the format: no DC
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        script({format(1), format(2)});
        onThread([&] {
            Rig rig;
            std::shared_ptr<EglOS::Context> global = rig.display->createContext(0, rig.format(0),
                                                                               nullptr, GLES_2_0);
            ASSERT_NE(global, nullptr);
            const int live = counters().contextsLive;
            nimbrelWglFailCall(c.call, 1, ERROR_INVALID_PARAMETER);
            EXPECT_EQ(rig.display->createContext(0, rig.format(1),
                                                 c.shared ? global.get() : nullptr, GLES_2_0),
                      nullptr);
            EXPECT_EQ(counters().contextsLive, live);
        });
    }
    // A core-profile creation the driver refuses.
    onThread([&] {
        Rig rig;
        nimbrelWglFailCall("wglCreateContextAttribsARB", 1, ERROR_INVALID_VERSION_ARB);
        EXPECT_EQ(rig.display->createContext(1, rig.format(), nullptr, GLES_3_0), nullptr);
        EXPECT_NE(rig.display->createContext(1, rig.format(), nullptr, GLES_3_0), nullptr);
    });
}

// The injected sleep, and what a test wants done while a thread sleeps in it.
struct SleepLog {
    std::mutex lock;
    int sleeps = 0;
    std::function<void()> during;
};
SleepLog gSleepLog;

void recordSleep(uint32_t milliseconds) {
    EXPECT_EQ(milliseconds, 16u);
    std::function<void()> during;
    {
        std::lock_guard<std::mutex> lock(gSleepLog.lock);
        ++gSleepLog.sleeps;
        during = std::move(gSleepLog.during);
        gSleepLog.during = nullptr;
    }
    if (during) during();
}

TEST_F(WglBackend, MakeCurrentRetriesTransientFailuresOnly) {
    nimbrelWglSetSleep(recordSleep);
    struct Case {
        int failures;
        DWORD lastError;
        bool result;
        int sleeps;
    } cases[] = {
        {0, 0, true, 0},
        {3, 0, true, 3},
        {99, 0, true, 99},
        {100, 0, false, 99},
        {1, ERROR_INVALID_HANDLE, false, 0},
        {2, 0, true, 2},
    };
    onThread([&] {
        Rig rig;
        std::shared_ptr<EglOS::Context> context =
            rig.display->createContext(0, rig.format(), nullptr, GLES_2_0);
        ASSERT_NE(context, nullptr);
        // A surface of its own for each case: the swap interval is set up once per surface.
        std::vector<EglOS::Surface*> surfaces;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.failures) + " failures, error " +
                         std::to_string(c.lastError));
            EglOS::Surface* surface = rig.display->createPbufferSurface(rig.format(), nullptr);
            ASSERT_NE(surface, nullptr);
            surfaces.push_back(surface);
            gSleepLog.sleeps = 0;
            const int intervals = counters().swapIntervalCalls;
            nimbrelWglFailCall("wglMakeCurrent", c.failures, c.lastError);
            EXPECT_EQ(rig.display->makeCurrent(surface, surface, context.get()), c.result);
            EXPECT_EQ(gSleepLog.sleeps, c.sleeps);
            // Only a make-current that succeeded sets up the swap interval.
            EXPECT_EQ(counters().swapIntervalCalls, intervals + (c.result ? 1 : 0));
            nimbrelWglFailCall("wglMakeCurrent", 0, 0);
            EXPECT_TRUE(rig.display->makeCurrent(nullptr, nullptr, nullptr));
        }
        for (EglOS::Surface* s : surfaces) EXPECT_TRUE(rig.display->releasePbuffer(s));
    });
}

TEST_F(WglBackend, OtherThreadsWorkWhileAMakeCurrentWaits) {
    nimbrelWglSetSleep(recordSleep);
    onThread([&] {
        Rig rig;
        std::shared_ptr<EglOS::Context> context =
            rig.display->createContext(0, rig.format(), nullptr, GLES_2_0);
        ASSERT_NE(context, nullptr);
        EglOS::Surface* surface = rig.display->createPbufferSurface(rig.format(), nullptr);
        ASSERT_NE(surface, nullptr);
        // While this thread waits out a busy driver, another releases its context through
        // the back-end; the wait gives it up to two seconds.
        bool otherDone = false;
        std::mutex doneLock;
        std::condition_variable doneChanged;
        std::thread other;
        {
            std::lock_guard<std::mutex> lock(gSleepLog.lock);
            gSleepLog.during = [&] {
                other = std::thread([&] {
                    EXPECT_TRUE(rig.display->makeCurrent(nullptr, nullptr, nullptr));
                    std::lock_guard<std::mutex> lock(doneLock);
                    otherDone = true;
                    doneChanged.notify_all();
                });
                std::unique_lock<std::mutex> lock(doneLock);
                doneChanged.wait_for(lock, std::chrono::seconds(2), [&] { return otherDone; });
                EXPECT_TRUE(otherDone) << "the other thread was held up by the waiting one";
            };
        }
        nimbrelWglFailCall("wglMakeCurrent", 1, 0);
        EXPECT_TRUE(rig.display->makeCurrent(surface, surface, context.get()));
        other.join();
        EXPECT_TRUE(rig.display->makeCurrent(nullptr, nullptr, nullptr));
        EXPECT_TRUE(rig.display->releasePbuffer(surface));
    });
}

TEST_F(WglBackend, SwapIntervalIsSetOncePerSurfaceAndSeparateDCsNeedTheExtension) {
    for (bool makeCurrentRead : {true, false}) {
        SCOPED_TRACE(makeCurrentRead ? "with make_current_read" : "without");
        script({format(1)});
        if (!makeCurrentRead) {
            nimbrelWglSetExtensions(
                "WGL_ARB_pixel_format WGL_ARB_pbuffer WGL_ARB_create_context WGL_EXT_swap_control");
        }
        onThread([&] {
            Rig rig;
            std::shared_ptr<EglOS::Context> context =
                rig.display->createContext(0, rig.format(), nullptr, GLES_2_0);
            EglOS::Surface* a = rig.display->createPbufferSurface(rig.format(), nullptr);
            EglOS::Surface* b = rig.display->createPbufferSurface(rig.format(), nullptr);
            ASSERT_TRUE(context && a && b);
            const int start = counters().swapIntervalCalls;
            EXPECT_TRUE(rig.display->makeCurrent(a, a, context.get()));
            EXPECT_EQ(counters().swapIntervalCalls, start + 1);
            EXPECT_TRUE(rig.display->makeCurrent(a, a, context.get()));
            EXPECT_EQ(counters().swapIntervalCalls, start + 1);
            EXPECT_EQ(rig.display->makeCurrent(a, b, context.get()), makeCurrentRead);
            EXPECT_EQ(counters().swapIntervalCalls, start + (makeCurrentRead ? 2 : 1));
            EXPECT_TRUE(rig.display->makeCurrent(b, b, context.get()));
            EXPECT_EQ(counters().swapIntervalCalls, start + 2);
            EXPECT_TRUE(rig.display->makeCurrent(nullptr, nullptr, nullptr));
            EXPECT_TRUE(rig.display->releasePbuffer(a));
            EXPECT_TRUE(rig.display->releasePbuffer(b));
        });
    }
}

TEST_F(WglBackend, HiddenWindowsArePerThreadAndGoWithTheThread) {
    script({format(1), format(2)});
    const int before = counters().windowsLive;
    onThread([&] {
        Rig rig;
        // The engine's throw-away window is gone; this thread has its no-format window and
        // the default DC's one.
        EXPECT_EQ(counters().windowsLive, before + 2);
        std::shared_ptr<EglOS::Context> first =
            rig.display->createContext(0, rig.format(1), nullptr, GLES_2_0);
        EXPECT_EQ(counters().windowsLive, before + 3);
        std::shared_ptr<EglOS::Context> second;
        onThread([&] {
            second = rig.display->createContext(0, rig.format(1), nullptr, GLES_2_0);
            EXPECT_EQ(counters().windowsLive, before + 4);
        });
        EXPECT_NE(second, nullptr);
        EXPECT_EQ(counters().windowsLive, before + 3);
    });
    EXPECT_EQ(counters().windowsLive, before);
}

TEST_F(WglBackend, WindowChecks) {
    onThread([&] {
        Rig rig;
        WNDCLASSA windowClass = {};
        windowClass.lpszClassName = "TestWindow";
        RegisterClassA(&windowClass);
        HWND window = CreateWindowExA(0, "TestWindow", "", 0, 0, 0, 48, 40, nullptr, nullptr,
                                      nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(rig.display->isValidNativeWindow(window));
        int width = 0;
        int height = 0;
        EXPECT_TRUE(rig.display->checkWindowFormatAndSize(window, rig.format(), &width, &height));
        EXPECT_EQ(width, 48);
        EXPECT_EQ(height, 40);
        EglOS::Surface* surface = rig.engine->createWindowSurface(rig.format(), window);
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(surface->type, EglOS::SURFACE_WINDOW);
        EXPECT_TRUE(rig.display->isValidNativeWindow(surface));
        std::shared_ptr<EglOS::Context> context =
            rig.display->createContext(0, rig.format(), nullptr, GLES_2_0);
        EXPECT_TRUE(rig.display->makeCurrent(surface, surface, context.get()));
        const int swaps = counters().swapBuffersCalls;
        EXPECT_TRUE(rig.display->swapBuffers(surface));
        EXPECT_EQ(counters().swapBuffersCalls, swaps + 1);
        EXPECT_TRUE(rig.display->makeCurrent(nullptr, nullptr, nullptr));
        EXPECT_TRUE(rig.display->releaseWindowSurface(surface));

        EXPECT_TRUE(DestroyWindow(window));
        EXPECT_FALSE(rig.display->isValidNativeWindow(window));
        EXPECT_FALSE(rig.display->isValidNativeWindow(static_cast<EglOS::Surface*>(nullptr)));
        EXPECT_FALSE(rig.display->checkWindowFormatAndSize(window, rig.format(), &width, &height));
        EXPECT_EQ(rig.engine->createWindowSurface(rig.format(), window), nullptr);
        EXPECT_EQ(rig.engine->eglGetProcAddress("glClear"), nullptr);
    });
}

TEST_F(WglBackend, MissingGlLibraryLeavesNoDisplay) {
    testing::internal::CaptureStderr();
    std::unique_ptr<EglOS::Engine> engine = createWinEngine("libnimbrel_no_such_library.so");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine->getDefaultDisplay(), nullptr);
    EXPECT_NE(log.find("ERROR: WinEngine: Could not open opengl32.dll: "), std::string::npos)
        << log;
    EXPECT_EQ(engine->getGlLibrary()->findSymbol("glClear"), nullptr);

    // Through the EGL entries: no display, and the process goes on.
    EglGlobalInfo::setEngineFactoryForTesting([](bool) -> EglOS::Engine* {
        return createWinEngine("libnimbrel_no_such_library.so").release();
    });
    EXPECT_EQ(translator::egl::eglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_NO_DISPLAY);
}

}  // namespace
