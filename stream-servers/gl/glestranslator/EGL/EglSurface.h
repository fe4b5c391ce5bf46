#pragma once

// EGL surfaces of the translator: window surfaces over a native host window and pbuffer
// surfaces, both backed by a surface of the OS back-end. A pbuffer pair bound to a context gets
// a default framebuffer of the translator's own, whose renderbuffer names the surface keeps.

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <cstdint>

#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"

class EglConfig;
class EglDisplay;

class EglSurface {
public:
    enum ESurfaceType : uint32_t { WINDOW = 0, PBUFFER = 1 };

    virtual ~EglSurface();
    EglSurface(const EglSurface&) = delete;
    EglSurface& operator=(const EglSurface&) = delete;

    // True (storing nothing) for the size and texture attributes; false for anything else.
    virtual bool setAttrib(EGLint attrib, EGLint value);
    virtual bool getAttrib(EGLint attrib, EGLint* value) = 0;

    ESurfaceType type() const { return m_type; }
    unsigned int getHndl() const { return m_hndl; }
    EglConfig* getConfig() const { return m_config; }
    EglOS::Surface* native() const { return m_native; }
    void setNative(EglOS::Surface* surface) { m_native = surface; }
    EglDisplay* display() const { return m_display; }

    // The default framebuffer's host renderbuffers; 0 until a make-current makes them.
    GLuint* colorRenderbuffer() { return &m_colorRb; }
    GLuint* depthStencilRenderbuffer() { return &m_depthStencilRb; }

    // The handle the next surface will take; for tests.
    static unsigned int nextHandleForTesting();

protected:
    EglSurface(EglDisplay* display, ESurfaceType type, EglConfig* config, EGLint width,
               EGLint height);

    GLuint m_colorRb = 0;
    GLuint m_depthStencilRb = 0;
    ESurfaceType m_type;
    unsigned int m_hndl;
    EglConfig* m_config;
    EGLint m_width;
    EGLint m_height;
    EglOS::Surface* m_native = nullptr;
    EglDisplay* m_display;
};

class EglWindowSurface : public EglSurface {
public:
    // Takes the window into the in-use set and asks the engine for its OS surface, which stays
    // null when the engine cannot make one.
    EglWindowSurface(EglDisplay* display, void* window, EglConfig* config, EGLint width,
                     EGLint height);
    ~EglWindowSurface() override;

    bool getAttrib(EGLint attrib, EGLint* value) override;

    // Whether a surface of this process is built on the window.
    static bool alreadyAssociatedWithConfig(void* window);

private:
    void* m_win;
};

class EglPbufferSurface : public EglSurface {
public:
    EglPbufferSurface(EglDisplay* display, EglConfig* config);

    bool setAttrib(EGLint attrib, EGLint value) override;
    bool getAttrib(EGLint attrib, EGLint* value) override;

    // The request handed to the OS display.
    EglOS::PbufferInfo pbufferInfo();
    EGLint width() const { return m_width; }
    EGLint height() const { return m_height; }
    EGLint texFormat() const { return m_texFormat; }
    EGLint texTarget() const { return m_texTarget; }

private:
    EGLint m_texFormat = EGL_NO_TEXTURE;
    EGLint m_texTarget = EGL_NO_TEXTURE;
    EGLint m_texMipmap = 0;
    EGLint m_largest = 0;
};

// The formats of the default framebuffer of a pbuffer surface. A colour layout outside the
// known ones is a host invariant broken (the config list holds none): fatal.
void sGetPbufferSurfaceGLProperties(EglSurface* surface, GLint* width, GLint* height,
                                    GLint* samples, GLenum* colorFormat,
                                    GLenum* depthStencilFormat);
