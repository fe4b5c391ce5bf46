// Several threads initialising the translator's display at once, as the sync thread's workers do
// at start-up, each before it makes its own context. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <EGL/egl.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"

namespace egl = translator::egl;

TEST(EglInitRace, ThreadsInitialisingAtOnceAllGetEveryClientApi) {
    unsetenv("DISPLAY");
    egl::eglSelectOsEglBackend(1, 0);
    constexpr int kThreads = 4;
    std::atomic<int> ready{0};
    std::atomic<int> initialised{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            EGLDisplay display = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
            if (egl::eglInitialize(display, nullptr, nullptr)) ++initialised;
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(initialised.load(), kThreads);

    EGLDisplay display = egl::eglGetDisplay(EGL_DEFAULT_DISPLAY);
    for (EGLint bit : {EGL_OPENGL_ES_BIT, EGL_OPENGL_ES2_BIT, EGL_OPENGL_ES3_BIT_KHR}) {
        const EGLint attribs[] = {EGL_RENDERABLE_TYPE, bit, EGL_NONE};
        EGLint count = 0;
        EXPECT_TRUE(egl::eglChooseConfig(display, attribs, nullptr, 0, &count));
        EXPECT_GT(count, 0) << "renderable type " << bit;
    }
}
