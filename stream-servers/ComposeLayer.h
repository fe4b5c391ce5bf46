#pragma once

// One layer of a guest composition as the guest lays it out in its compose records, and the flat
// request the frame buffer's post worker composes from.

#include <cstdint>
#include <vector>

struct ComposeRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct ComposeRectF {
    float left;
    float top;
    float right;
    float bottom;
};

// 56 bytes, little-endian, exactly as received.
struct ComposeLayer {
    uint32_t cbHandle;     // source color buffer; 0 = no source
    uint32_t composeMode;  // 2 = draw the source image, 3 = fill with `color`
    ComposeRect displayFrame;  // destination box in frame pixels
    ComposeRectF crop;         // source box in source texels
    int32_t blendMode;         // 1 = none, 2 = premultiplied
    float alpha;
    struct {
        uint8_t r, g, b, a;
    } color;
    uint32_t transform;  // 0 = none; 1 to 7 flips and rotations
};
static_assert(sizeof(ComposeLayer) == 56, "ComposeLayer is the guest's 56-byte record");

// The GL drawing code's name for the same record.
using ComposeLayerInfo = ComposeLayer;

struct FlatComposeRequest {
    uint32_t displayId = 0;
    uint32_t targetHandle = 0;
    std::vector<ComposeLayer> layers;
};
