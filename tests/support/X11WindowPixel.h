#pragma once

// One pixel of an X11 window, read until it shows what the test waits for: a driver presents
// through its own connection to the server, so a frame reaches the window a little later.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

struct WindowPixel {
    unsigned long pixel = 0;
    unsigned long redMask = 0;
    unsigned long greenMask = 0;
    unsigned long blueMask = 0;
};

// How long a read waits for what it is told to wait for: long enough for a frame to reach the
// window on a loaded machine; only a failing check waits it out.
constexpr std::chrono::seconds kWindowReadPatience{10};

// The pixel at (x, y) once `done` accepts it, or the last one read after kWindowReadPatience (or
// when the window cannot be read).
template <typename Done>
WindowPixel readWindowPixelUntil(Display* display, Window window, int x, int y, Done done) {
    WindowPixel p;
    const auto until = std::chrono::steady_clock::now() + kWindowReadPatience;
    while (true) {
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) break;
        p.pixel = XGetPixel(image, 0, 0);
        p.redMask = image->red_mask;
        p.greenMask = image->green_mask;
        p.blueMask = image->blue_mask;
        XDestroyImage(image);
        if (done(p) || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
}

// The window's pixels as RGB bytes, rows from the top, once `done` accepts them, or the last
// ones read after kWindowReadPatience (empty when the window cannot be read).
template <typename Done>
std::vector<std::array<uint8_t, 3>> readWindowImageUntil(Display* display, Window window,
                                                         unsigned width, unsigned height,
                                                         Done done) {
    std::vector<std::array<uint8_t, 3>> rgb;
    // The top 8 bits of a colour channel's mask.
    auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        while (mask > 0xff) {
            mask >>= 1;
            ++shift;
        }
        return static_cast<uint8_t>((pixel >> shift) & 0xff);
    };
    const auto until = std::chrono::steady_clock::now() + kWindowReadPatience;
    while (true) {
        XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
        if (!image) return {};
        rgb.assign(size_t(width) * height, {});
        for (unsigned y = 0; y < height; ++y) {
            for (unsigned x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image, int(x), int(y));
                rgb[size_t(y) * width + x] = {channel(p, image->red_mask),
                                              channel(p, image->green_mask),
                                              channel(p, image->blue_mask)};
            }
        }
        XDestroyImage(image);
        if (done(rgb) || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return rgb;
}

// Full green, no red or blue.
inline bool isGreen(const WindowPixel& p) {
    return (p.pixel & p.greenMask) == p.greenMask && (p.pixel & (p.redMask | p.blueMask)) == 0;
}

// A mapped top-level window of the given size at (x, y), created before the call returns.
inline Window createMappedWindow(Display* display, unsigned width, unsigned height, int x = 0,
                                 int y = 0) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

inline void destroyWindow(Display* display, Window window) {
    XDestroyWindow(display, window);
    XSync(display, False);
}
