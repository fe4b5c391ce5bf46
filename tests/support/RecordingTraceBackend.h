// A tracing back end that keeps every counter it is given, with "vram_memory" and "gfx" switched
// on while the object lives.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/Tracing.h"

namespace nimbrel::testing {

// The table, mutex and counters are static, as the back end's functions are plain function
// pointers without an object argument. One object may live at a time: a second one's destructor
// would detach the back end and clear the counters for both.
class RecordingTraceBackend {
public:
    struct Counter {
        uint64_t categoryIndex;  // kTraceCategoryVramMemory or kTraceCategoryGfx
        std::string name;
        uint64_t value;
        const char* namePointer;  // as given; the caller keeps it readable
    };

    RecordingTraceBackend() {
        // State left by an earlier use is reset first, then the back end is set so that
        // registration goes to kTable; the callbacks switch the categories on last.
        tracing_detail::resetForTesting();
        setTracingBackend(&kTable);
        registerTraceCategories();
        for (uint64_t i = 0; i < kTraceCategoryCount; ++i) {
            tracing_detail::categoryTable()[i]->stateCallback(1, i);
        }
    }
    // The counters are gone after this, so read them while the object lives.
    ~RecordingTraceBackend() {
        tracing_detail::resetForTesting();
        setTracingBackend(nullptr);
        std::lock_guard<std::mutex> lock(mLock);
        mCounters.clear();
    }
    RecordingTraceBackend(const RecordingTraceBackend&) = delete;
    RecordingTraceBackend& operator=(const RecordingTraceBackend&) = delete;

    static std::vector<Counter> counters() {
        std::lock_guard<std::mutex> lock(mLock);
        return mCounters;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mLock);
        mCounters.clear();
    }

private:
    static constexpr uint64_t kBaseId = 100;

    static uint64_t registerCategories(const TraceCategory* const*, uint64_t) { return kBaseId; }
    static void begin(uint64_t, uint32_t, const char*) {}
    static void end(uint64_t, uint32_t) {}
    static void counter(uint64_t id, uint32_t, const char* name, uint64_t value) {
        std::lock_guard<std::mutex> lock(mLock);
        // Subtracting the base handed out at registration gives the index: id 101 becomes 1. The
        // name is copied, and its pointer kept as well.
        mCounters.push_back({id - kBaseId, name, value, name});
    }

    static constexpr TracingBackend kTable = {&registerCategories, &begin, &end, &counter};
    static inline std::mutex mLock;
    static inline std::vector<Counter> mCounters;
};

}  // namespace nimbrel::testing
