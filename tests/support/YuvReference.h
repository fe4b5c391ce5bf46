#pragma once

// YUV frames for the converter's tests: planes of samples, their bytes in each guest layout, and
// the CPU conversion they are held against (BT.601 limited range, bilinear chroma clamped to the
// edge, opaque).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::testing::yuv_reference {

inline uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// One frame as planes of samples, and its bytes in a guest layout (padding filled with a value
// that would show if it were read).
struct Planes {
    uint32_t w, h;
    std::vector<uint8_t> y, u, v;  // u and v: (w/2) x (h/2)
};

inline Planes gradient(uint32_t w, uint32_t h) {
    Planes p{w, h, {}, {}, {}};
    const uint32_t cw = w / 2, ch = h / 2;
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) p.y.push_back(uint8_t(16 + c * 180 / w + r * 40 / h));
    }
    for (uint32_t r = 0; r < ch; ++r) {
        for (uint32_t c = 0; c < cw; ++c) {
            p.u.push_back(uint8_t(60 + c * 140 / cw));
            p.v.push_back(uint8_t(200 - r * 150 / ch));
        }
    }
    return p;
}

inline Planes flat(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
    const size_t chroma = size_t(w / 2) * (h / 2);
    return {w, h, std::vector<uint8_t>(size_t(w) * h, y), std::vector<uint8_t>(chroma, u),
            std::vector<uint8_t>(chroma, v)};
}

enum class Layout { Yv12, Yuv420Planar, Yuv420Nv21, Nv12 };

inline int32_t formatOf(Layout l) {
    switch (l) {
        case Layout::Yv12: return 1;
        case Layout::Nv12: return 3;
        default: return 2;
    }
}

inline std::vector<uint8_t> guestBytes(const Planes& p, Layout layout) {
    const uint32_t cw = p.w / 2, ch = p.h / 2;
    const uint32_t stride = layout == Layout::Yv12 ? alignUp(p.w, 32) : p.w;
    const uint32_t cstride = stride / 2;
    std::vector<uint8_t> out(size_t(stride) * p.h + 2 * size_t(cstride) * ch, 0xEE);
    for (uint32_t r = 0; r < p.h; ++r) {
        for (uint32_t c = 0; c < p.w; ++c) out[r * stride + c] = p.y[r * p.w + c];
    }
    const size_t base = size_t(stride) * p.h;
    for (uint32_t r = 0; r < ch; ++r) {
        for (uint32_t c = 0; c < cw; ++c) {
            const uint8_t u = p.u[r * cw + c], v = p.v[r * cw + c];
            switch (layout) {
                case Layout::Yv12:  // V then U
                    out[base + r * cstride + c] = v;
                    out[base + size_t(cstride) * ch + r * cstride + c] = u;
                    break;
                case Layout::Yuv420Planar:  // U then V
                    out[base + r * cstride + c] = u;
                    out[base + size_t(cstride) * ch + r * cstride + c] = v;
                    break;
                case Layout::Yuv420Nv21:  // V/U pairs
                    out[base + r * 2 * cw + 2 * c] = v;
                    out[base + r * 2 * cw + 2 * c + 1] = u;
                    break;
                case Layout::Nv12:  // U/V pairs
                    out[base + r * 2 * cw + 2 * c] = u;
                    out[base + r * 2 * cw + 2 * c + 1] = v;
                    break;
            }
        }
    }
    return out;
}

// Bilinear, clamped to the edge, at the centre of destination pixel (x, y).
inline double sampleChroma(const std::vector<uint8_t>& plane, uint32_t cw, uint32_t ch,
                           uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    const double s = (x + 0.5) / w * cw - 0.5, t = (y + 0.5) / h * ch - 0.5;
    const double fs = std::floor(s), ft = std::floor(t);
    auto at = [&](double c, double r) {
        const int ci = std::clamp(int(c), 0, int(cw) - 1), ri = std::clamp(int(r), 0, int(ch) - 1);
        return plane[size_t(ri) * cw + ci] / 255.0;
    };
    const double a = s - fs, b = t - ft;
    return (1 - b) * ((1 - a) * at(fs, ft) + a * at(fs + 1, ft)) +
           b * ((1 - a) * at(fs, ft + 1) + a * at(fs + 1, ft + 1));
}

inline std::vector<uint8_t> reference(const Planes& p) {
    std::vector<uint8_t> out;
    const uint32_t cw = p.w / 2, ch = p.h / 2;
    auto store = [&](double v) {
        out.push_back(uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)));
    };
    for (uint32_t r = 0; r < p.h; ++r) {
        for (uint32_t c = 0; c < p.w; ++c) {
            const double y = p.y[r * p.w + c] / 255.0 - 0.0625;
            const double u = 0.96 * (sampleChroma(p.u, cw, ch, p.w, p.h, c, r) - 0.5);
            const double v = sampleChroma(p.v, cw, ch, p.w, p.h, c, r) - 0.5;
            store(1.1643835 * y + 1.5960268 * v);
            store(1.1643835 * y - 0.39176229 * u - 0.81296766 * v);
            store(1.1643835 * y + 2.0172322 * u);
            out.push_back(255);
        }
    }
    return out;
}

// The first pixel off by more than `tolerance`, as a message; empty when none is.
inline std::string firstDifference(const std::vector<uint8_t>& got,
                                   const std::vector<uint8_t>& want, uint32_t w, int tolerance) {
    if (got.size() != want.size()) return "sizes differ";
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::abs(int(got[i]) - int(want[i])) > tolerance) {
            const size_t px = i / 4;
            return "pixel (" + std::to_string(px % w) + "," + std::to_string(px / w) +
                   ") channel " + std::to_string(i % 4) + ": " + std::to_string(got[i]) +
                   " != " + std::to_string(want[i]);
        }
    }
    return {};
}

}  // namespace nimbrel::testing::yuv_reference
