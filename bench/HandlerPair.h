#pragma once

// A decoder-state handler timed beside the direct host call it stands for, in one run: every
// iteration times one batch of each (the handler first every other iteration), and the counters
// give each side's time per call and the handler's over the direct call's.

#include <benchmark/benchmark.h>

#include <chrono>

namespace nimbrel::bench {

using PairClock = std::chrono::steady_clock;

// `handler` and `direct` time one batch of `callsPerBatch` calls each and return its duration.
template <class Handler, class Direct>
void timeHandlerPair(benchmark::State& state, int callsPerBatch, Handler handler, Direct direct) {
    PairClock::duration handlerTime{}, directTime{};
    bool handlerFirst = true;
    for (auto _ : state) {
        if (handlerFirst) {
            handlerTime += handler();
            directTime += direct();
        } else {
            directTime += direct();
            handlerTime += handler();
        }
        handlerFirst = !handlerFirst;
    }
    const double calls = static_cast<double>(state.iterations()) * callsPerBatch;
    const double handlerNs = std::chrono::duration<double, std::nano>(handlerTime).count();
    const double directNs = std::chrono::duration<double, std::nano>(directTime).count();
    state.counters["handler_ns"] = handlerNs / calls;
    state.counters["direct_ns"] = directNs / calls;
    state.counters["ratio"] = directNs > 0 ? handlerNs / directNs : 0;
}

}  // namespace nimbrel::bench
