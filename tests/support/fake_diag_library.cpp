// A stand-in for the optional tracing and crash-reporting libraries, loaded by tests with dlopen.
// It records every call in a text log that the tests read through fake_diag_log().
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/Tracing.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string gLog;
const void* const* gCategories = nullptr;

void append(const char* format, unsigned long long a, unsigned long long b, const char* text) {
    char line[256];
    std::snprintf(line, sizeof(line), format, a, b, text ? text : "");
    gLog += line;
}
}  // namespace

// Declared with the caller's exact type: a call through a mismatched function type is undefined.
FAKE_EXPORT uint64_t ctrace_register_categories(const TraceCategory* const* categories,
                                                uint64_t count) {
    gCategories = reinterpret_cast<const void* const*>(categories);
    append("register %llu %llu%s;", count, 0, "");
    return 500;
}

FAKE_EXPORT void trace_event_begin(uint64_t id, uint32_t state, const char* name) {
    append("begin %llu %llu %s;", id, state, name);
}

FAKE_EXPORT void trace_event_end(uint64_t id, uint32_t state) {
    append("end %llu %llu%s;", id, state, "");
}

FAKE_EXPORT void trace_counter(uint64_t id, uint32_t state, const char* name, uint64_t value) {
    char text[128];
    std::snprintf(text, sizeof(text), "%s %llu", name, static_cast<unsigned long long>(value));
    append("counter %llu %llu %s;", id, state, text);
}

// Switches a registered category on or off through the state callback of its record.
FAKE_EXPORT void fake_trace_set_state(uint64_t index, uint32_t state) {
    if (!gCategories) return;
    struct Record {
        uint64_t index;
        void (*callback)(uint32_t, uint64_t);
    };
    auto* record = static_cast<const Record*>(gCategories[index]);
    record->callback(state, record->index);
}

FAKE_EXPORT int add_memory_range(const void* start, size_t size) {
    append("add %llx %llu%s;", reinterpret_cast<uintptr_t>(start), size, "");
    return 1;
}

FAKE_EXPORT int remove_memory_range(const void* start, size_t size) {
    append("remove %llx %llu%s;", reinterpret_cast<uintptr_t>(start), size, "");
    return 2;
}

FAKE_EXPORT const char* fake_diag_log() { return gLog.c_str(); }
FAKE_EXPORT void fake_diag_reset() { gLog.clear(); }
