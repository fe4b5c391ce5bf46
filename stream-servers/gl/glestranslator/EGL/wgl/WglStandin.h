#pragma once

// Test controls of the WGL/GDI stand-in (libnimbrel_wgl.so). The stand-in serves the WGL back-end
// over EGL desktop GL (the X11 platform when DISPLAY is set, else surfaceless): pixel formats
// 1...N are the EGL configs that render desktop GL, windows and DCs are handle records (an X11
// window id is a window too), pbuffers are 1x1 EGL pbuffers. A scripted mode runs without a
// driver over a format table of the test's; the controls below also grant core versions, make
// calls fail with a chosen last error, replace the sleep and count what the back-end made.

#include <cstdint>

#include "stream-servers/gl/glestranslator/EGL/wgl/WglTypes.h"

#define NIMBREL_WGL_EXPORT extern "C" __attribute__((visibility("default")))

// One scripted pixel format and the answers of its attribute queries.
struct NimbrelWglFormat {
    wgl::PIXELFORMATDESCRIPTOR pfd;
    int drawToWindow;
    int drawToPbuffer;
    int transparent;
    int transparentRed;
    int transparentGreen;
    int transparentBlue;
    int attributeQueryFails;  // every attribute query of this format fails
};

struct NimbrelWglCounters {
    int windowsCreated;
    int windowsDestroyed;
    int windowsLive;
    int contextsCreated;
    int contextsLive;
    int pbuffersCreated;
    int pbuffersLive;
    int pbufferDcsLive;
    int swapIntervalCalls;
    int makeCurrentCalls;
    int swapBuffersCalls;
    int shareListsCalls;
    int windowSurfacesLive;  // EGL surfaces of X11 windows
};

// Drops every object and switches to the scripted mode over these formats (copied).
NIMBREL_WGL_EXPORT void nimbrelWglScript(const NimbrelWglFormat* formats, int count);
// Drops every object and goes back to the driver.
NIMBREL_WGL_EXPORT void nimbrelWglUseDriver();
// The highest core profile version contexts are granted (0.0: none); a negative major removes
// the limit (the driver's, or 4.6 when scripted). Compatibility contexts are not limited.
NIMBREL_WGL_EXPORT void nimbrelWglSetCoreVersion(int major, int minor);
// The next `times` calls of the named entry point fail (negative: every call until cleared
// with times 0) and leave `lastError` as the calling thread's last error.
NIMBREL_WGL_EXPORT void nimbrelWglFailCall(const char* name, int times, uint32_t lastError);
// Replaces the wait of Sleep (null: a real sleep).
NIMBREL_WGL_EXPORT void nimbrelWglSetSleep(void (*sleep)(uint32_t milliseconds));
// Replaces the WGL extension string (null: the stand-in's own).
NIMBREL_WGL_EXPORT void nimbrelWglSetExtensions(const char* extensions);
NIMBREL_WGL_EXPORT NimbrelWglCounters nimbrelWglCounters();
