/*
 * Replaces the platform layer under the EGL translator with objects that hold no graphics state.
 * The engine gets its display from a factory, and the display answers configuration queries from
 * the rows it was built with, handing a new counted pixel format to the callback for each row.
 * Contexts and pbuffers are bare base-class objects, and window checks and window surfaces are
 * refused. Static counters record queries and image creation across displays.
 */
#pragma once

// A fake OS display for the EGL translator: it reports a fixed table of host configurations
// and makes plain records for contexts and pbuffers. No host GL is touched.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"

namespace nimbrel::test {

// A pixel format that counts the live ones, to show that every one is freed.
struct CountedPixelFormat : EglOS::PixelFormat {
    CountedPixelFormat() { ++s_live; }
    ~CountedPixelFormat() override { --s_live; }
    // The clone goes through the counting constructor, so it raises s_live by one and needs its
    // own delete.
    EglOS::PixelFormat* clone() override { return new CountedPixelFormat; }
    static inline std::atomic<int> s_live{0};
};

class FakeEglOsDisplay : public EglOS::Display {
public:
    explicit FakeEglOsDisplay(std::vector<EglOS::ConfigInfo> rows,
                              GLESDispatchMaxVersion maxVersion = GLES_DISPATCH_MAX_VERSION_3_0)
        : m_rows(std::move(rows)), m_maxVersion(maxVersion) {}

    // A pbuffer-capable GLES 1/2/3 configuration.
    static EglOS::ConfigInfo row(int r, int g, int b, int a, int depth = 24, int stencil = 8,
                                 int samples = 0, int visualId = 0) {
        EglOS::ConfigInfo c;
        c.redSize = r;
        c.greenSize = g;
        c.blueSize = b;
        c.alphaSize = a;
        c.depthSize = depth;
        c.stencilSize = stencil;
        c.samplesPerPixel = samples;
        c.nativeVisualId = visualId;
        c.renderableType = EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT;
        c.surfaceType = EGL_PBUFFER_BIT;
        return c;
    }

    GLESDispatchMaxVersion getMaxGlesVersion() override { return m_maxVersion; }
    void queryConfigs(int renderableType, EglOS::AddConfigCallback callback,
                      void* userData) override {
        ++s_queryCalls;
        // The mask is only recorded, not used as a filter: every row is reported whatever was
        // asked for.
        s_lastMask = renderableType;
        // Each row is copied, so the pixel format is set on the copy and m_rows stays unchanged.
        // Nothing here frees the formats: two rows queried twice leave four for the receiving side
        // to delete.
        for (EglOS::ConfigInfo c : m_rows) {
            c.frmt = new CountedPixelFormat;
            // The callback gets the address of the loop's own copy, which is gone after this
            // iteration; it must copy what it wants to keep.
            callback(userData, &c);
        }
    }
    bool isValidNativeWindow(void*) override { return false; }
    bool isValidNativeWindow(EglOS::Surface*) override { return false; }
    bool checkWindowFormatAndSize(void*, EglOS::PixelFormat*, int*, int*) override {
        return false;
    }
    std::shared_ptr<EglOS::Context> createContext(int, const EglOS::PixelFormat*,
                                                  EglOS::Context*, GLESVersion) override {
        return std::make_shared<EglOS::Context>();
    }
    EglOS::Surface* createPbufferSurface(const EglOS::PixelFormat*,
                                         const EglOS::PbufferInfo*) override {
        return new EglOS::Surface(EglOS::SURFACE_PBUFFER);
    }
    // Frees what createPbufferSurface allocated. Null deletes nothing and returns false.
    bool releasePbuffer(EglOS::Surface* surface) override {
        delete surface;
        return surface != nullptr;
    }
    bool makeCurrent(EglOS::Surface*, EglOS::Surface*, EglOS::Context*) override { return true; }
    bool swapBuffers(EglOS::Surface*) override { return true; }
    EGLImageKHR createImageKHR(EGLDisplay, EGLContext, EGLenum, EGLClientBuffer,
                               const EGLint*) override {
        ++s_createImageCalls;
        // The same non-null handle for every call. It refers to no object, so it may be compared
        // but not dereferenced.
        return reinterpret_cast<EGLImageKHR>(static_cast<uintptr_t>(0x1234));
    }

    // Over every fake display of the process.
    static inline std::atomic<int> s_createImageCalls{0};
    // Nothing in this class resets the counters, so a test should compare against a value read
    // beforehand.
    static inline std::atomic<int> s_queryCalls{0};
    static inline std::atomic<int> s_lastMask{0};

private:
    std::vector<EglOS::ConfigInfo> m_rows;
    GLESDispatchMaxVersion m_maxVersion;
};

// An engine whose default display comes from the factory; no GL library, resolver or windows.
class FakeEglOsEngine : public EglOS::Engine {
public:
    explicit FakeEglOsEngine(std::function<EglOS::Display*()> makeDisplay)
        : m_makeDisplay(std::move(makeDisplay)) {}
    // The factory runs on every call and the engine keeps no display, so the factory decides
    // whether callers share one and who owns it.
    EglOS::Display* getDefaultDisplay() override { return m_makeDisplay(); }
    GlLibrary* getGlLibrary() override { return nullptr; }
    void* eglGetProcAddress(const char*) override { return nullptr; }
    EglOS::Surface* createWindowSurface(EglOS::PixelFormat*, void*) override { return nullptr; }

private:
    std::function<EglOS::Display*()> m_makeDisplay;
};

}  // namespace nimbrel::test
