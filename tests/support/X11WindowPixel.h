#pragma once

// One pixel of an X11 window, read until it shows what the test waits for: a driver presents
// through its own connection to the server, so a frame reaches the window a little later.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

struct WindowPixel {
    unsigned long pixel = 0;
    unsigned long redMask = 0;
    unsigned long greenMask = 0;
    unsigned long blueMask = 0;
};

// The pixel at (x, y) once `done` accepts it, or the last one read after two seconds (or when
// the window cannot be read).
template <typename Done>
WindowPixel readWindowPixelUntil(Display* display, Window window, int x, int y, Done done) {
    WindowPixel p;
    for (int attempt = 0; attempt < 200; ++attempt) {
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) break;
        p.pixel = XGetPixel(image, 0, 0);
        p.redMask = image->red_mask;
        p.greenMask = image->green_mask;
        p.blueMask = image->blue_mask;
        XDestroyImage(image);
        if (done(p)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
}

// Full green, no red or blue.
inline bool isGreen(const WindowPixel& p) {
    return (p.pixel & p.greenMask) == p.greenMask && (p.pixel & (p.redMask | p.blueMask)) == 0;
}

// A mapped top-level window of the given size, created before the call returns.
inline Window createMappedWindow(Display* display, unsigned width, unsigned height) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

inline void destroyWindow(Display* display, Window window) {
    XDestroyWindow(display, window);
    XSync(display, False);
}
