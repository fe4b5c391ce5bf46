#pragma once

// Headless host GL for tests: Mesa's EGL on the surfaceless platform, with GLES 3.x and
// desktop core contexts on pbuffers. Every GL test runs without a display server.

#include <memory>
#include <string>

namespace nimbrel::test {

enum class GlContextKind {
    Gles3,        // OpenGL ES 3.x
    DesktopCore,  // desktop OpenGL, core profile 3.3 or later
    DesktopCompat,  // desktop OpenGL, compatibility profile (the fixed-function API)
    Gles1,        // OpenGL ES-CM 1.1: Mesa's own fixed-function GLES, a reference for tests
};

// The process-wide surfaceless EGL display, initialised on first use.
class EglTestDisplay {
public:
    // Null (with the reason in `error` when given) when EGL or the platform is unavailable.
    static EglTestDisplay* get(std::string* error = nullptr);

    void* display() const { return m_display; }  // an EGLDisplay
    void* getProcAddress(const char* name) const;

private:
    explicit EglTestDisplay(void* display) : m_display(display) {}
    void* m_display;
};

// A context of the given kind with a pbuffer surface of its own.
class EglTestContext {
public:
    // Null (with the reason in `error` when given) on failure. With `shareWith`, the new
    // context shares that context's host objects.
    static std::unique_ptr<EglTestContext> create(GlContextKind kind, int width, int height,
                                                  std::string* error = nullptr,
                                                  const EglTestContext* shareWith = nullptr);
    ~EglTestContext();

    EglTestContext(const EglTestContext&) = delete;
    EglTestContext& operator=(const EglTestContext&) = delete;

    // Makes the context and its pbuffer current on the calling thread.
    bool makeCurrent();
    // Makes no context current on the calling thread.
    static bool releaseCurrent();

    GlContextKind kind() const { return m_kind; }
    void* context() const { return m_context; }  // an EGLContext
    void* surface() const { return m_surface; }  // an EGLSurface
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    EglTestContext(GlContextKind kind, void* context, void* surface, int width, int height)
        : m_kind(kind), m_context(context), m_surface(surface), m_width(width),
          m_height(height) {}

    GlContextKind m_kind;
    void* m_context;
    void* m_surface;
    int m_width;
    int m_height;
};

// Creates a context and a pbuffer of the kind on the test display, without making them
// current; the context shares the objects of `shareContext` (an EGLContext) when it is given.
// Returns false with the reason in `error`.
bool createEglContextAndPbuffer(GlContextKind kind, int width, int height, void** contextOut,
                                void** surfaceOut, std::string* error,
                                void* shareContext = nullptr);

}  // namespace nimbrel::test
