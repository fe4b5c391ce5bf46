#pragma once

// The render thread services of the channel fuzz targets: the decoder fakes and the real
// renderControl decoder with recording handlers, installed once per process, counting calls
// without keeping them and with fake replies of bounded size.

#include <cstdint>
#include <mutex>

#include "tests/support/FakeRenderNeighbours.h"

namespace nimbrel::fuzz {

// Replies up to a few stream buffers long: longer ones only cost time.
inline constexpr uint32_t kMaxFakeReplySize = 4096;

inline nimbrel::testing::FakeRenderThreadServices& renderServices() {
    static auto* services = [] {
        auto* created = new nimbrel::testing::FakeRenderThreadServices();
        created->log.setKeepCalls(false);
        created->log.setMaxReplySize(kMaxFakeReplySize);
        return created;
    }();
    return *services;
}

// Drops the renderControl calls recorded so far (by threads that have ended), so that they do
// not pile up across inputs.
inline void forgetRenderControlCalls() {
    auto& recording = renderServices().rcRecording;
    std::lock_guard<std::mutex> guard(recording.lock);
    recording.calls.clear();
}

}  // namespace nimbrel::fuzz
