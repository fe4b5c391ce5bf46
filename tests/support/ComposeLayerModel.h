#pragma once

// A CPU model of how the texture drawer puts one compose layer over what lies beneath it, for
// comparing GL composites with a reference. Rows count from the top of the frame and of the
// source, as guests store their images.

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "stream-servers/ComposeLayerInfo.h"
#include "tests/support/GlEmulationTest.h"

namespace nimbrel::test {

// Where in the crop (0..1 across, 0..1 down) a point (u across, v down) of the display frame
// takes its colour from, for each transform.
inline void composeSourceOf(int transform, double u, double v, double* a, double* b) {
    switch (transform) {
        case 1: *a = 1 - u; *b = v; break;      // mirrored left to right
        case 2: *a = u; *b = 1 - v; break;      // mirrored top to bottom
        case 3: *a = 1 - u; *b = 1 - v; break;  // half turn
        case 4: *a = v; *b = 1 - u; break;      // quarter turn clockwise
        case 5: *a = 1 - v; *b = 1 - u; break;  // mirrored, then a quarter turn
        case 6: *a = v; *b = u; break;          // mirrored the other way, then a quarter turn
        case 7: *a = 1 - v; *b = u; break;      // three quarter turns
        default: *a = u; *b = v; break;
    }
}

// How a device layer's source is sampled: at the nearest texel, or between the four nearest
// (edges clamped to a source of the given size), as a texture with linear filtering does.
struct ComposeSampling {
    bool linear = false;
    int sourceWidth = 0;
    int sourceHeight = 0;
};

// The pixel (x, row) of the frame after `layer` is drawn over `dst`; `source(x, y)` gives the
// source image's pixels.
template <typename Source>
Rgba composeLayerPixel(const ComposeLayerInfo& layer, int x, int row, const Rgba& dst,
                       const Source& source, const ComposeSampling& sampling = {}) {
    const bool known = (layer.composeMode == kComposeModeDevice ||
                        layer.composeMode == kComposeModeSolidColor) &&
                       (layer.blendMode == kBlendModeNone ||
                        layer.blendMode == kBlendModePremultiplied);
    const ComposeRect& f = layer.displayFrame;
    if (!known || x < f.left || x >= f.right || row < f.top || row >= f.bottom) return dst;
    double src[4];
    if (layer.composeMode == kComposeModeSolidColor) {
        const ComposeColor& c = layer.color;
        const double colour[4] = {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        std::copy(colour, colour + 4, src);
    } else {
        double a = 0, b = 0;
        composeSourceOf(layer.transform, (x + 0.5 - f.left) / (f.right - f.left),
                        (row + 0.5 - f.top) / (f.bottom - f.top), &a, &b);
        const ComposeRectF& c = layer.crop;
        const double fx = c.left + a * (c.right - c.left);
        const double fy = c.top + b * (c.bottom - c.top);
        if (!sampling.linear) {
            const Rgba s =
                source(static_cast<int>(std::floor(fx)), static_cast<int>(std::floor(fy)));
            for (int i = 0; i < 4; ++i) src[i] = s[i] / 255.0;
        } else {
            const double gx = fx - 0.5, gy = fy - 0.5;
            const int x0 = static_cast<int>(std::floor(gx));
            const int y0 = static_cast<int>(std::floor(gy));
            const double tx = gx - x0, ty = gy - y0;
            auto texel = [&](int sx, int sy) {
                return source(std::clamp(sx, 0, sampling.sourceWidth - 1),
                              std::clamp(sy, 0, sampling.sourceHeight - 1));
            };
            const Rgba p00 = texel(x0, y0), p10 = texel(x0 + 1, y0), p01 = texel(x0, y0 + 1),
                       p11 = texel(x0 + 1, y0 + 1);
            for (int i = 0; i < 4; ++i) {
                const double top = p00[i] * (1 - tx) + p10[i] * tx;
                const double bottom = p01[i] * (1 - tx) + p11[i] * tx;
                src[i] = (top * (1 - ty) + bottom * ty) / 255.0;
            }
        }
    }
    Rgba out{};
    for (int i = 0; i < 4; ++i) {
        double value = src[i] * layer.alpha;
        if (layer.blendMode == kBlendModePremultiplied) {
            value += dst[i] / 255.0 * (1 - src[3] * layer.alpha);
        }
        out[i] = static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
    }
    return out;
}

// A failure naming the pixel (x, row) when `got` is further than `tolerance` from `want`.
inline void expectNearPixel(const Rgba& got, const Rgba& want, int tolerance, int x, int row,
                            int* mismatches) {
    if (near(got, want, tolerance)) return;
    ++*mismatches;
    ADD_FAILURE() << "(" << x << ", " << row << "): got " << int{got[0]} << "," << int{got[1]}
                  << "," << int{got[2]} << "," << int{got[3]} << " expected " << int{want[0]}
                  << "," << int{want[1]} << "," << int{want[2]} << "," << int{want[3]};
}

}  // namespace nimbrel::test
