#pragma once

// The 16.16 fixed-point conversions of the GLES 1.x entry points with an x suffix.

#include <cmath>
#include <cstdint>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmGl.h"

inline GLfloat fixedToFloat(GLfixed x) { return static_cast<GLfloat>(x) * (1.0f / 65536.0f); }

inline GLdouble fixedToDouble(GLfixed x) { return static_cast<GLdouble>(x) * (1.0 / 65536.0); }

namespace gles1_detail {
constexpr GLfixed kFixedMax = 0x7FFFFFFF;
constexpr GLfixed kFixedMin = static_cast<GLfixed>(0x8000FFFFu);
}  // namespace gles1_detail

// Saturating: above 32767.65535 gives 0x7FFFFFFF, below -32768.65535 gives 0x8000FFFF; a
// value that is not a number gives 0.
inline GLfixed floatToFixed(GLfloat v) {
    const double d = v;
    if (d > 32767.65535) return gles1_detail::kFixedMax;
    if (d < -32768.65535) return gles1_detail::kFixedMin;
    if (std::isnan(v)) return 0;
    return static_cast<GLfixed>(v * 65536.0f);
}

inline GLfixed floatToFixed(GLdouble v) {
    if (v > 32767.65535) return gles1_detail::kFixedMax;
    if (v < -32768.65535) return gles1_detail::kFixedMin;
    if (std::isnan(v)) return 0;
    return static_cast<GLfixed>(v * 65536.0);
}

inline GLfixed intToFixed(GLint c) {
    if (c >= 32768) return gles1_detail::kFixedMax;
    if (c < -32768) return gles1_detail::kFixedMin;
    return static_cast<GLfixed>(static_cast<uint32_t>(c) << 16);
}

// GL's mapping of a colour (or normal) component onto the whole integer range.
inline GLint colorComponentToInt(GLfloat c) {
    const double v = (4294967295.0 * static_cast<double>(c) - 1.0) / 2.0;
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<GLint>(std::llround(v));
}

// A float rounded to the nearest integer, saturated; 0 for a value that is not a number.
inline GLint roundedInt(GLfloat f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483647.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return static_cast<GLint>(std::lround(f));
}
