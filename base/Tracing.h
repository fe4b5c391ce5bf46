#pragma once

// Trace slices and counters. Two categories are registered with the tracing back end, which
// switches them on and off through a state callback; every forwarding call costs one load and one
// comparison while its category is off.

#include <atomic>
#include <cstdint>

// Category record handed to the tracing back end (64 bytes).
struct TraceCategory {
    uint64_t index;                                   // 0 "vram_memory", 1 "gfx"
    void (*stateCallback)(uint32_t state, uint64_t categoryIndex);
    const char* name;
    const char* description;
    uint8_t reserved[32];                             // zero; nothing is set here
};
static_assert(sizeof(TraceCategory) == 64, "the tracing back end reads 64-byte records");

inline constexpr uint64_t kTraceCategoryVramMemory = 0;
inline constexpr uint64_t kTraceCategoryGfx = 1;
inline constexpr uint64_t kTraceCategoryCount = 2;

// The four calls made on the tracing back end.
struct TracingBackend {
    // ctrace_register_categories(table, count): returns the base id.
    uint64_t (*registerCategories)(const TraceCategory* const* categories, uint64_t count);
    // trace_event_begin(category id, state, slice name)
    void (*eventBegin)(uint64_t categoryId, uint32_t state, const char* name);
    // trace_event_end(category id, state)
    void (*eventEnd)(uint64_t categoryId, uint32_t state);
    // trace_counter(category id, state, counter name, value)
    void (*counter)(uint64_t categoryId, uint32_t state, const char* name, uint64_t value);
};

// Registers the category table with the back end and stores the returned base id.
void registerTraceCategories();

// Begin or end a slice in "gfx" while that category is on.
void traceEventBegin(const char* name);
void traceEventEnd();

namespace tracing_detail {
// The categories' states as the back end last set them (0: off); written by the state callback on
// any thread, read by every tracing thread.
extern std::atomic<uint32_t> gCategoryState[kTraceCategoryCount];
// Whether "gfx" is on: the check a slice makes inline before it calls out.
inline bool gfxTracingOn() {
    return gCategoryState[kTraceCategoryGfx].load(std::memory_order_acquire) != 0;
}
}  // namespace tracing_detail

// Publishes a counter in "vram_memory" when `category` is exactly that name, else in "gfx"
// (also for null), while that category is on.
void traceCounter(const char* name, uint64_t value, const char* category = nullptr);

// Hooks of the guest's tracing command; they do nothing.
void traceNoop(uint64_t value);
void enableTracing();
void disableTracing();

// A slice for the lifetime of the scope. While "gfx" is off it costs one load and one comparison
// at each end, without a call.
class ScopedTrace {
public:
    explicit ScopedTrace(const char* name) {
        if (tracing_detail::gfxTracingOn()) [[unlikely]] traceEventBegin(name);
    }
    ~ScopedTrace() {
        if (tracing_detail::gfxTracingOn()) [[unlikely]] traceEventEnd();
    }
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;
};

// The back end the forwarders call. The built-in one does nothing and registers with base id 0,
// so that no category is ever switched on. A null argument restores the built-in one; the table
// must stay valid while it is installed.
void setTracingBackend(const TracingBackend* backend);
const TracingBackend* tracingBackend();

// Loads a tracing library by file name (dlopen) and installs its ctrace_register_categories,
// trace_event_begin, trace_event_end and trace_counter. On failure logs an error, keeps the
// current back end and returns false. The library stays loaded for the life of the process.
bool loadTracingBackend(const char* libraryName);

namespace tracing_detail {
// The state callback handed to the back end in every category record.
void onCategoryStateChanged(uint32_t state, uint64_t categoryIndex);
// The category table passed at registration.
const TraceCategory* const* categoryTable();
uint32_t categoryState(uint64_t categoryIndex);
uint64_t baseId();
// Back to the state before registration: base id 0 and every category off.
void resetForTesting();
}  // namespace tracing_detail
