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

// The pixel (x, row) of the frame after `layer` is drawn over `dst`; `source(x, y)` gives the
// source image's pixels (nearest sampling).
template <typename Source>
Rgba composeLayerPixel(const ComposeLayerInfo& layer, int x, int row, const Rgba& dst,
                       const Source& source) {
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
        const int sx = static_cast<int>(std::floor(c.left + a * (c.right - c.left)));
        const int sy = static_cast<int>(std::floor(c.top + b * (c.bottom - c.top)));
        const Rgba s = source(sx, sy);
        for (int i = 0; i < 4; ++i) src[i] = s[i] / 255.0;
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
