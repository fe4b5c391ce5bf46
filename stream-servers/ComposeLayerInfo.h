#pragma once

// One layer of a guest compose request, as the guest lays it out (56 bytes).

#include <cstdint>

namespace nimbrel {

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

struct ComposeColor {
    uint8_t r;
    uint8_t g;
    uint8_t b;
    uint8_t a;
};

// Composition modes and blend modes the GL back-end draws.
inline constexpr int32_t kComposeModeDevice = 2;  // sample the layer's image
inline constexpr int32_t kComposeModeSolidColor = 3;
inline constexpr int32_t kBlendModeNone = 1;
inline constexpr int32_t kBlendModePremultiplied = 2;

struct ComposeLayerInfo {
    uint32_t cbHandle;  // the layer's colour buffer; the GL back-end does not read it
    int32_t composeMode;
    ComposeRect displayFrame;  // pixels of the target frame
    ComposeRectF crop;         // pixels of the source
    int32_t blendMode;
    float alpha;
    ComposeColor color;
    int32_t transform;  // 0 to 7
};
static_assert(sizeof(ComposeLayerInfo) == 56, "the guest's layer record is 56 bytes");

}  // namespace nimbrel
