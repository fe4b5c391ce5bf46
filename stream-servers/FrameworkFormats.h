#pragma once

// The layout a guest chooses for a colour buffer's bytes: a plain GL format or one of the YUV
// layouts the GL YUV converter turns into RGB.

#include <cstdint>

enum FrameworkFormat : uint32_t {
    FRAMEWORK_FORMAT_GL_COMPATIBLE = 0,
    FRAMEWORK_FORMAT_YV12 = 1,
    FRAMEWORK_FORMAT_YUV_420_888 = 2,
    FRAMEWORK_FORMAT_NV12 = 3,
    FRAMEWORK_FORMAT_P010 = 4,
};
