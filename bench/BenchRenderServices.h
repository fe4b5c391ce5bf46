#pragma once

// The render thread's neighbours for the transport benchmarks: the decoder fakes, without a call
// log, copying every packet's bytes out as they decode them (the work the ring baseline's reader
// does), and the health monitor attached, so every decode pass runs under its watchdog as in
// production.

#include "tests/support/FakeRenderNeighbours.h"

namespace nimbrel::bench {

inline nimbrel::testing::FakeRenderThreadServices& benchRenderServices() {
    static nimbrel::testing::FakeRenderThreadServices* fakes = [] {
        auto* created = new nimbrel::testing::FakeRenderThreadServices();
        created->log.setKeepCalls(false);
        created->log.setTouchPayload(true);
        created->fb.enableHealthMonitor();
        return created;
    }();
    return *fakes;
}

}  // namespace nimbrel::bench
