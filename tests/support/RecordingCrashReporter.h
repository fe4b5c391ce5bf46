/*
 * Keeps the history of adds, the history of removes and the ranges still registered under one
 * mutex, and hands out copies so that a reader never holds a reference into a list that changes.
 */
#pragma once

// A crash reporter that records the memory ranges registered with it.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "utils/CrashReporting.h"

namespace nimbrel::test {

class RecordingCrashReporter final : public cindra::CrashReporting {
public:
    struct Range {
        const void* start;
        size_t size;
        bool operator==(const Range&) const = default;
    };

    int addMemoryRange(const void* start, size_t size) override {
        std::lock_guard<std::mutex> lock(mLock);
        mAdded.push_back({start, size});
        mLive.push_back({start, size});
        return 0;
    }
    int removeMemoryRange(const void* start, size_t size) override {
        std::lock_guard<std::mutex> lock(mLock);
        mRemoved.push_back({start, size});
        // Start and size must both match, and one entry goes per call: a range added twice and
        // removed once stays live once. A range that was not added still enters mRemoved.
        auto it = std::find(mLive.begin(), mLive.end(), Range{start, size});
        if (it != mLive.end()) mLive.erase(it);
        return 0;
    }

    std::vector<Range> added() const { return locked(mAdded); }
    std::vector<Range> removed() const { return locked(mRemoved); }
    // Ranges added and not yet removed, in the order added.
    std::vector<Range> live() const { return locked(mLive); }

private:
    std::vector<Range> locked(const std::vector<Range>& v) const {
        std::lock_guard<std::mutex> lock(mLock);
        return v;
    }
    mutable std::mutex mLock;
    std::vector<Range> mAdded, mRemoved, mLive;
};

}  // namespace nimbrel::test
