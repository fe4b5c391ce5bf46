#pragma once

// What the frame buffer lends a display or a compositor for one color buffer. The receiver owns
// it; the back-end forms add what their drawing code needs.

#include <cstdint>

namespace nimbrel {

struct BorrowedImageInfo {
    virtual ~BorrowedImageInfo() = default;

    uint32_t id = 0;  // color buffer handle
    uint32_t width = 0;
    uint32_t height = 0;
};

}  // namespace nimbrel
