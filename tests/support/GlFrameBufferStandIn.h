#pragma once

// A stand-in for the frame buffer as a render thread's GL state uses it: its tables of emulated
// contexts, window surfaces and colour buffers by handle under its main lock, and its
// make-current, which makes a context current on the calling thread over its surfaces' pbuffers,
// binds it to the surfaces, and stores them as the thread's current objects. Installed as the
// render threads' frame buffer for its lifetime. Tests fill the tables before render threads use
// them.

#include <gtest/gtest.h>

#include <EGL/egl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulatedEglWindowSurface.h"

namespace nimbrel::testing {

class GlFrameBufferStandIn : public RenderThreadGlFrameBuffer {
public:
    using Surface = EmulatedEglWindowSurface;

    explicit GlFrameBufferStandIn(EGLDisplay display) : mDisplay(display) {
        setRenderThreadGlFrameBuffer(this);
    }
    ~GlFrameBufferStandIn() override { setRenderThreadGlFrameBuffer(nullptr); }
    GlFrameBufferStandIn(const GlFrameBufferStandIn&) = delete;
    GlFrameBufferStandIn& operator=(const GlFrameBufferStandIn&) = delete;

    void lock() override { m_lock.lock(); }
    void unlock() override { m_lock.unlock(); }
    std::shared_ptr<EmulatedEglContext> findEmulatedEglContext(uint32_t handle) override {
        auto it = m_contexts.find(handle);
        return it == m_contexts.end() ? nullptr : it->second;
    }
    std::shared_ptr<Surface> findEmulatedEglWindowSurface(uint32_t handle) override {
        auto it = m_windowSurfaces.find(handle);
        return it == m_windowSurfaces.end() ? nullptr : it->second;
    }

    bool bindContext(uint32_t contextHandle, uint32_t drawHandle, uint32_t readHandle) override {
        std::lock_guard<std::mutex> guard(m_lock);
        bindCalls.push_back({contextHandle, drawHandle, readHandle});
        RenderThreadInfoGl* info = RenderThreadInfoGl::get();
        if (!info) {
            ADD_FAILURE() << "Render thread GL not available.";
            return false;
        }
        if (!contextHandle && !drawHandle && !readHandle) {
            s_egl.eglMakeCurrent(mDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            bindSurfaces(info->currentDrawSurface, info->currentReadSurface, nullptr);
            info->currentContext.reset();
            info->currentDrawSurface.reset();
            info->currentReadSurface.reset();
            info->bindClientArrayStore(nullptr, 0);
            return true;
        }
        std::shared_ptr<EmulatedEglContext> context = findEmulatedEglContext(contextHandle);
        std::shared_ptr<Surface> draw = findEmulatedEglWindowSurface(drawHandle);
        std::shared_ptr<Surface> read = findEmulatedEglWindowSurface(readHandle);
        if (!context || !draw || !read) return false;
        if (!s_egl.eglMakeCurrent(mDisplay, draw->getEGLSurface(), read->getEGLSurface(),
                                  context->getEGLContext())) {
            return false;
        }
        bindSurfaces(draw, read, context);
        info->currentContext = context;
        info->currentDrawSurface = draw;
        info->currentReadSurface = read;
        info->bindClientArrayStore(&context->clientArrays(), context->getGlesVersion());
        return true;
    }

    EmulatedEglContextTable m_contexts;
    std::unordered_map<uint32_t, std::shared_ptr<Surface>> m_windowSurfaces;
    ColorBufferGlTable m_colorBuffers;
    // Every make-current asked for: {context, draw, read}.
    std::vector<std::array<uint32_t, 3>> bindCalls;

private:
    static void bindSurfaces(const std::shared_ptr<Surface>& draw,
                             const std::shared_ptr<Surface>& read,
                             const std::shared_ptr<EmulatedEglContext>& context) {
        if (draw && draw == read) {
            draw->bind(context, Surface::BindType::ReadDraw);
            return;
        }
        if (draw) draw->bind(context, Surface::BindType::Draw);
        if (read) read->bind(context, Surface::BindType::Read);
    }

    std::mutex m_lock;
    EGLDisplay mDisplay;
};

}  // namespace nimbrel::testing
