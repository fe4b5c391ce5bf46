#pragma once

// Side-by-side timing for the Vulkan benchmarks: every iteration runs one frame of the subject
// and one of its baseline, each timed on its own, and the counters give each side's time per
// frame and their ratio, all from the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/VulkanFrameBufferBench.h"

namespace nimbrel::bench {

struct SideBySideOptions {
    // Each side first every other iteration (the baseline in the first), or the subject always.
    bool alternate = true;
    // Each side draws one untimed frame right before its timed one; a failed untimed frame of
    // the subject ends the iteration at once.
    bool warmUp = false;
    // Keep every frame's time too (for medians), not only the sums.
    bool keepFrames = false;
};

// The counters a run reports: each side's time per frame in `unitNs` nanoseconds (1e3 for
// microseconds, 1e6 for milliseconds) and the subject's time over the baseline's.
struct SideBySideCounters {
    const char* subject;
    const char* baseline;
    const char* ratio;
    double unitNs;
};

class SideBySide {
public:
    explicit SideBySide(SideBySideOptions options = {}) : mOptions(options) {}

    // One frame of each side. The subject may return bool; false (from any of its frames in
    // this iteration) makes this false and leaves the frame uncounted, its time summed.
    template <typename Subject, typename Baseline>
    bool frame(Subject&& subject, Baseline&& baseline) {
        bool ok = true, stopped = false;
        auto runSubject = [&] {
            if (mOptions.warmUp && !call(subject)) {
                stopped = true;
                return;
            }
            const Clock::time_point start = Clock::now();
            ok = call(subject) && ok;
            add(nsSince(start), mSubjectNs, mSubjectFrameNs);
        };
        auto runBaseline = [&] {
            if (stopped) return;
            if (mOptions.warmUp) baseline();
            const Clock::time_point start = Clock::now();
            baseline();
            add(nsSince(start), mBaselineNs, mBaselineFrameNs);
        };
        if (mOptions.alternate) {
            alternate(mFrames, runSubject, runBaseline);
        } else {
            runSubject();
            runBaseline();
        }
        if (stopped || !ok) return false;
        ++mFrames;
        return true;
    }

    // Sets the counters once a frame was counted; `bytesPerFrame` (when not 0) gives the
    // benchmark's bytes processed.
    void report(benchmark::State& state, const SideBySideCounters& counters,
                int64_t bytesPerFrame = 0) const {
        if (mFrames) {
            const double n = double(mFrames);
            state.counters[counters.subject] = mSubjectNs / n / counters.unitNs;
            state.counters[counters.baseline] = mBaselineNs / n / counters.unitNs;
            state.counters[counters.ratio] = mBaselineNs > 0 ? mSubjectNs / mBaselineNs : 0;
        }
        if (bytesPerFrame) state.SetBytesProcessed(bytesPerFrame * mFrames);
    }

    int64_t frames() const { return mFrames; }
    double subjectNs() const { return mSubjectNs; }
    double baselineNs() const { return mBaselineNs; }
    // Empty unless kept.
    const std::vector<double>& subjectFrameNs() const { return mSubjectFrameNs; }
    const std::vector<double>& baselineFrameNs() const { return mBaselineFrameNs; }

private:
    template <typename Side>
    static bool call(Side& side) {
        if constexpr (std::is_void_v<std::invoke_result_t<Side&>>) {
            side();
            return true;
        } else {
            return bool(side());
        }
    }
    void add(double ns, double& sum, std::vector<double>& frames) {
        sum += ns;
        if (mOptions.keepFrames) frames.push_back(ns);
    }

    SideBySideOptions mOptions;
    int64_t mFrames = 0;
    double mSubjectNs = 0, mBaselineNs = 0;
    std::vector<double> mSubjectFrameNs, mBaselineFrameNs;
};

}  // namespace nimbrel::bench
