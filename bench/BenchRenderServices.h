#pragma once

// The render thread's neighbours for the transport benchmarks: the decoder fakes, without a call
// log, and the health monitor attached, so every decode pass runs under its watchdog as in
// production.

#include "tests/support/FakeRenderNeighbours.h"

namespace nimbrel::bench {

inline nimbrel::testing::FakeRenderThreadServices& benchRenderServices() {
    static nimbrel::testing::FakeRenderThreadServices* fakes = [] {
        auto* created = new nimbrel::testing::FakeRenderThreadServices();
        created->log.setKeepCalls(false);
        created->fb.enableHealthMonitor();
        return created;
    }();
    return *fakes;
}

}  // namespace nimbrel::bench
