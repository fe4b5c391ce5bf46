#pragma once

// Frame buffer tests' render threads and scenes: a thread carrying a RenderThreadInfo (with a
// guest process id) and its GL part that runs the steps a test hands it, the guest config
// whose pbuffers GLES 2/3 draws RGBA8 into, and solid pixel rows to compare with.

#include <gtest/gtest.h>

#include <EGL/egl.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/EmulatedEglConfig.h"

namespace nimbrel::testing {

// A render thread as the frame buffer meets it: its record with the guest process id (0: none)
// and its GL part, running the steps a test hands it. At the end it leaves as a render thread
// does (drainGlRenderThreadResources).
class GuestThread {
public:
    explicit GuestThread(uint64_t puid = 0) : mThread([this, puid] { main(puid); }) {
        run([] {});
    }
    ~GuestThread() { stop(); }
    GuestThread(const GuestThread&) = delete;
    GuestThread& operator=(const GuestThread&) = delete;

    // Runs the step on the thread and waits for it.
    void run(std::function<void()> step) {
        std::packaged_task<void()> task(std::move(step));
        std::future<void> done = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mLock);
            mSteps.push_back(std::move(task));
        }
        mCond.notify_one();
        done.get();
    }
    void stop() {
        if (!mThread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStop = true;
        }
        mCond.notify_one();
        mThread.join();
    }
    // The thread's GL part (use on the thread).
    RenderThreadInfoGl& gl() { return *mGl; }

private:
    void main(uint64_t puid) {
        RenderThreadInfo info;
        info.m_puid = puid;
        info.m_glInfo = std::make_unique<RenderThreadInfoGl>();
        mGl = info.m_glInfo.get();
        for (;;) {
            std::unique_lock<std::mutex> lock(mLock);
            mCond.wait(lock, [this] { return mStop || !mSteps.empty(); });
            if (mSteps.empty()) break;
            std::packaged_task<void()> step = std::move(mSteps.front());
            mSteps.pop_front();
            lock.unlock();
            step();
        }
        FrameBuffer::getFB()->drainGlRenderThreadResources();
    }

    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<std::packaged_task<void()>> mSteps;
    bool mStop = false;
    RenderThreadInfoGl* mGl = nullptr;
    std::thread mThread;
};

// The first guest config whose pbuffers a GLES 2/3 context with RGBA8 draws into.
inline uint32_t pbufferConfig() {
    const nimbrel::EmulatedEglConfigList& configs = FrameBuffer::getFB()->getConfigs();
    for (size_t i = 0; i < configs.size(); ++i) {
        const nimbrel::EmulatedEglConfig& c = configs.get(i);
        if ((c.getAttribValue(EGL_SURFACE_TYPE) & EGL_PBUFFER_BIT) &&
            (c.getAttribValue(EGL_RENDERABLE_TYPE) & EGL_OPENGL_ES2_BIT) &&
            c.getAttribValue(EGL_RED_SIZE) == 8 && c.getAttribValue(EGL_ALPHA_SIZE) == 8) {
            return uint32_t(i);
        }
    }
    ADD_FAILURE() << "no pbuffer config";
    return 0;
}

// size x size pixels of one RGBA colour.
inline std::vector<uint8_t> solid(int size, std::array<uint8_t, 4> rgba) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < size * size; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    return pixels;
}

}  // namespace nimbrel::testing
