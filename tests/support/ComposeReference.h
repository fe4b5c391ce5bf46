#pragma once

// The CPU composite the Vulkan compositor's output is held against: premultiplied
// ONE / ONE_MINUS_SRC_ALPHA blending of each layer's quad over an opaque black target, sampled
// bilinearly with repeat addressing at the pixel centres the quad covers, back faces culled.

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "stream-servers/ComposeLayer.h"
#include "stream-servers/vulkan/CompositorVk.h"

namespace nimbrel::testing::compose_reference {

using Mat4 = CompositorVk::Mat4;

inline nimbrel::ComposeLayer layerProps(nimbrel::ComposeRect frame,
                                        nimbrel::ComposeRectF crop, int32_t transform) {
    nimbrel::ComposeLayer p{};
    p.displayFrame = frame;
    p.crop = crop;
    p.transform = transform;
    return p;
}

// Where the matrices send the quad's corner (x, y).
inline std::pair<float, float> apply(const Mat4& m, float x, float y) {
    return {m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]};
}

struct Pixel {
    float r, g, b, a;
};
using Image = std::vector<Pixel>;  // row-major, row 0 on top

// Premultiplied colours, different in every texel and channel.
inline std::vector<uint8_t> sourceBytes(int w, int h, uint8_t seed, bool opaque) {
    std::vector<uint8_t> out(size_t(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        const uint8_t a = opaque ? 255 : uint8_t(128 + (i * 37 + seed) % 128);
        out[i * 4 + 0] = uint8_t((i * 53 + seed) % (a + 1));
        out[i * 4 + 1] = uint8_t((i * 97 + seed * 3) % (a + 1));
        out[i * 4 + 2] = uint8_t((i * 29 + seed * 7) % (a + 1));
        out[i * 4 + 3] = a;
    }
    return out;
}

// The sample at (u, v): bilinear, repeat addressing, as the sampler draws it.
inline Pixel sample(const std::vector<uint8_t>& src, int w, int h, float u, float v) {
    const float x = u * w - 0.5f, y = v * h - 0.5f;
    const float fx = std::floor(x), fy = std::floor(y);
    const float ax = x - fx, ay = y - fy;
    auto at = [&](int xi, int yi, int c) {
        xi = ((xi % w) + w) % w;
        yi = ((yi % h) + h) % h;
        return src[(size_t(yi) * w + xi) * 4 + c] / 255.0f;
    };
    float out[4];
    for (int c = 0; c < 4; ++c) {
        const int x0 = int(fx), y0 = int(fy);
        out[c] = (1 - ax) * (1 - ay) * at(x0, y0, c) + ax * (1 - ay) * at(x0 + 1, y0, c) +
                 (1 - ax) * ay * at(x0, y0 + 1, c) + ax * ay * at(x0 + 1, y0 + 1, c);
    }
    return {out[0], out[1], out[2], out[3]};
}

struct RefLayer {
    const std::vector<uint8_t>* pixels;
    int w, h;
    nimbrel::ComposeLayer props;
};

// The CPU composite: each layer's quad over the pixel centres it covers, back faces culled.
inline Image reference(int W, int H, const std::vector<RefLayer>& layers) {
    Image out(size_t(W) * H, Pixel{0, 0, 0, 1});
    for (const RefLayer& l : layers) {
        const nimbrel::ComposeRect& f = l.props.displayFrame;
        if ((f.right < f.left) != (f.bottom < f.top)) continue;  // mirrored: culled
        Mat4 pos, tex;
        CompositorVk::layerTransforms(l.props, float(W), float(H), float(l.w), float(l.h), &pos,
                                      &tex);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const float qu = (x + 0.5f - f.left) / float(f.right - f.left);
                const float qv = (y + 0.5f - f.top) / float(f.bottom - f.top);
                if (qu < 0 || qu >= 1 || qv < 0 || qv >= 1) continue;
                auto [u, v] = apply(tex, qu, qv);
                const Pixel s = sample(*l.pixels, l.w, l.h, u, v);
                Pixel& d = out[size_t(y) * W + x];
                d = {s.r + d.r * (1 - s.a), s.g + d.g * (1 - s.a), s.b + d.b * (1 - s.a),
                     s.a + d.a * (1 - s.a)};
            }
        }
    }
    return out;
}

// The composite as RGBA bytes, rounded to nearest.
inline std::vector<uint8_t> toBytes(const Image& image) {
    std::vector<uint8_t> out;
    out.reserve(image.size() * 4);
    for (const Pixel& p : image) {
        for (float c : {p.r, p.g, p.b, p.a}) out.push_back(uint8_t(std::lround(c * 255.0f)));
    }
    return out;
}

}  // namespace nimbrel::testing::compose_reference
