#pragma once

// The flat request the frame buffer's post worker composes from a guest compose record.

#include <cstdint>
#include <vector>

#include "stream-servers/ComposeLayerInfo.h"

namespace nimbrel {

// The frame buffer's name for the 56-byte layer record.
using ComposeLayer = ComposeLayerInfo;

struct FlatComposeRequest {
    uint32_t displayId = 0;
    uint32_t targetHandle = 0;
    std::vector<ComposeLayer> layers;
};

}  // namespace nimbrel
