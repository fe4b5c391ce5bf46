/*
 * Keeps what the translator knows of an EGL surface: handle, config, size and the host surface
 * behind it. A window surface asks the engine for its host surface in its constructor and holds
 * its window in a process-wide set, under one mutex, until it is destroyed. A pbuffer surface
 * starts without size or host surface: setAttrib fills in the attributes, pbufferInfo packs them
 * into the request for the OS display, and setNative stores the host surface.
 * sGetPbufferSurfaceGLProperties reads size and colour layout back through getAttrib to choose
 * framebuffer formats.
 */
#include "stream-servers/gl/glestranslator/EGL/EglSurface.h"

#include <GLES3/gl3.h>

#include <atomic>
#include <mutex>
#include <set>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/EGL/EglConfig.h"
#include "stream-servers/gl/glestranslator/EGL/EglDisplay.h"
#include "stream-servers/gl/glestranslator/EGL/EglGlobalInfo.h"

namespace {

// One sequence for every surface of the process. Atomic: a context's destructor takes a
// handle for its temporary pbuffer on whatever thread it runs.
std::atomic<unsigned int> s_surfaceCounter{0};

std::mutex& windowsLock() {
    static std::mutex lock;
    return lock;
}

// Read and change the set only with windowsLock held; the reference itself gives no protection.
std::set<void*>& windowsInUse() {
    static std::set<void*>* windows = new std::set<void*>;  // lives for the process
    return *windows;
}

}  // namespace

// The counter is raised before it is read, so the first surface gets handle 1.
EglSurface::EglSurface(EglDisplay* display, ESurfaceType type, EglConfig* config, EGLint width,
                       EGLint height)
    : m_type(type),
      m_hndl(++s_surfaceCounter),
      m_config(config),
      m_width(width),
      m_height(height),
      m_display(display) {}

// Only pbuffers are released here. EglWindowSurface releases its own host surface and leaves
// m_native set, so without the type check this destructor, which runs after it, would release that
// surface again. The display must outlive the surface.
EglSurface::~EglSurface() {
    if (m_type == PBUFFER && m_native) m_display->nativeType()->releasePbuffer(m_native);
}

// Peeks without taking the handle, so the answer holds only until another surface is made on some
// thread.
unsigned int EglSurface::nextHandleForTesting() { return s_surfaceCounter.load() + 1; }

bool EglSurface::setAttrib(EGLint attrib, EGLint) {
    switch (attrib) {
        case EGL_HEIGHT:
        case EGL_WIDTH:
        case EGL_LARGEST_PBUFFER:
        case EGL_TEXTURE_FORMAT:
        case EGL_TEXTURE_TARGET:
        case EGL_MIPMAP_TEXTURE: return true;
        default: return false;
    }
}

EglWindowSurface::EglWindowSurface(EglDisplay* display, void* window, EglConfig* config,
                                   EGLint width, EGLint height)
    : EglSurface(display, WINDOW, config, width, height), m_win(window) {
    {
        // The inner scope drops the lock before the engine is called, so a slow host call does not
        // block other threads that ask about windows.
        std::lock_guard<std::mutex> lock(windowsLock());
        // The window is entered even if the engine then returns no surface; the destructor takes
        // it out in either case.
        windowsInUse().insert(window);
    }
    m_native = EglGlobalInfo::getInstance()->getOsEngine()->createWindowSurface(
        config->nativeFormat(), window);
}

EglWindowSurface::~EglWindowSurface() {
    {
        std::lock_guard<std::mutex> lock(windowsLock());
        windowsInUse().erase(m_win);
    }
    // The host surface of the window goes with it.
    if (m_native) m_display->nativeType()->releaseWindowSurface(m_native);
}

bool EglWindowSurface::alreadyAssociatedWithConfig(void* window) {
    std::lock_guard<std::mutex> lock(windowsLock());
    return windowsInUse().count(window) != 0;
}

bool EglWindowSurface::getAttrib(EGLint attrib, EGLint* value) {
    switch (attrib) {
        case EGL_CONFIG_ID: *value = m_config->id(); return true;
        case EGL_HEIGHT: *value = m_height; return true;
        case EGL_WIDTH: *value = m_width; return true;
        case EGL_LARGEST_PBUFFER:
        case EGL_TEXTURE_FORMAT:
        case EGL_TEXTURE_TARGET:
        case EGL_MIPMAP_TEXTURE: return true;
        default: return false;
    }
}

EglPbufferSurface::EglPbufferSurface(EglDisplay* display, EglConfig* config)
    : EglSurface(display, PBUFFER, config, 0, 0) {}

// A refused value leaves the stored one as it was. Format and target are checked one by one here;
// whether the two fit together is the rule of EglValidate::pbufferAttribs.
bool EglPbufferSurface::setAttrib(EGLint attrib, EGLint value) {
    switch (attrib) {
        case EGL_HEIGHT:
            // Zero is a valid size; only negative values are refused.
            if (value < 0) return false;
            m_height = value;
            return true;
        case EGL_WIDTH:
            if (value < 0) return false;
            m_width = value;
            return true;
        case EGL_LARGEST_PBUFFER: m_largest = value; return true;
        case EGL_TEXTURE_FORMAT:
            if (value != EGL_NO_TEXTURE && value != EGL_TEXTURE_RGB &&
                value != EGL_TEXTURE_RGBA) {
                return false;
            }
            m_texFormat = value;
            return true;
        case EGL_TEXTURE_TARGET:
            if (value != EGL_NO_TEXTURE && value != EGL_TEXTURE_2D) return false;
            m_texTarget = value;
            return true;
        case EGL_MIPMAP_TEXTURE: m_texMipmap = value; return true;
        default: return false;
    }
}

bool EglPbufferSurface::getAttrib(EGLint attrib, EGLint* value) {
    switch (attrib) {
        case EGL_CONFIG_ID: *value = m_config->id(); break;
        case EGL_HEIGHT: *value = m_height; break;
        case EGL_WIDTH: *value = m_width; break;
        case EGL_LARGEST_PBUFFER: *value = m_largest; break;
        case EGL_TEXTURE_FORMAT: *value = m_texFormat; break;
        case EGL_TEXTURE_TARGET: *value = m_texTarget; break;
        case EGL_MIPMAP_TEXTURE: *value = m_texMipmap; break;
        // Attributes that are not the surface's own, such as the colour and depth sizes, are
        // answered by its config.
        default: m_config->getConfAttrib(attrib, value); break;
    }
    return true;
}

// Copies the attributes as they stand now, so a later setAttrib does not reach a request already
// made.
EglOS::PbufferInfo EglPbufferSurface::pbufferInfo() {
    EglOS::PbufferInfo info;
    info.width = m_width;
    info.height = m_height;
    info.largest = m_largest;
    info.target = m_texTarget;
    info.format = m_texFormat;
    getAttrib(EGL_MIPMAP_TEXTURE, &info.hasMipmap);
    return info;
}

// Needs a pbuffer surface: a window surface does not answer the colour sizes, so they would stay 0
// and match no format.
void sGetPbufferSurfaceGLProperties(EglSurface* surface, GLint* width, GLint* height,
                                    GLint* samples, GLenum* colorFormat,
                                    GLenum* depthStencilFormat) {
    EGLint r = 0, g = 0, b = 0, a = 0, depth = 0, stencil = 0;
    surface->getAttrib(EGL_WIDTH, width);
    surface->getAttrib(EGL_HEIGHT, height);
    surface->getAttrib(EGL_RED_SIZE, &r);
    surface->getAttrib(EGL_GREEN_SIZE, &g);
    surface->getAttrib(EGL_BLUE_SIZE, &b);
    surface->getAttrib(EGL_ALPHA_SIZE, &a);
    surface->getAttrib(EGL_DEPTH_SIZE, &depth);
    surface->getAttrib(EGL_STENCIL_SIZE, &stencil);
    surface->getAttrib(EGL_SAMPLES, samples);

    static const struct {
        EGLint r, g, b, a;
        GLenum format;
    } kFormats[] = {
        {8, 8, 8, 8, GL_RGBA8}, {8, 8, 8, 0, GL_RGB8},   {5, 6, 5, 0, GL_RGB565},
        {4, 4, 4, 4, GL_RGBA4}, {5, 5, 5, 1, GL_RGB5_A1},
    };
    bool found = false;
    for (const auto& f : kFormats) {
        // All four sizes must match exactly: 5, 6, 5, 0 gives GL_RGB565, while 10, 10, 10, 2
        // matches no row and ends in the fatal log.
        if (f.r == r && f.g == g && f.b == b && f.a == a) {
            *colorFormat = f.format;
            found = true;
            break;
        }
    }
    if (!found) {
        NIMBREL_FATAL_GENERIC() << "invalid color format R" << r << "G" << g << "B" << b << "A"
                                << a;
    }
    *depthStencilFormat = GL_DEPTH24_STENCIL8;
}
