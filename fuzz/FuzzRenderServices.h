#pragma once

// The render thread services of the channel fuzz targets: the decoder fakes (renderControl too),
// installed once per process, counting calls without keeping them and with replies of bounded
// size.

#include <cstdint>

#include "tests/support/FakeRenderNeighbours.h"

namespace nimbrel::fuzz {

// Replies up to a few stream buffers long: longer ones only cost time.
inline constexpr uint32_t kMaxFakeReplySize = 4096;

inline nimbrel::testing::FakeRenderThreadServices& renderServices() {
    static auto* services = [] {
        auto* created = new nimbrel::testing::FakeRenderThreadServices();
        created->log.setKeepCalls(false);
        created->log.setMaxReplySize(kMaxFakeReplySize);
        // The fuzz targets model the fake protocol for every family.
        created->realRenderControl = false;
        return created;
    }();
    return *services;
}

}  // namespace nimbrel::fuzz
