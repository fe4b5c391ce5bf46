/*
 * Forwards trace slices and counters through a replaceable table of four function pointers, but
 * only while the category concerned has a nonzero state. Registration hands the category records
 * to the installed table and stores the base id it returns. The back end then switches categories
 * through onCategoryStateChanged, and a forwarded call carries base id plus category index along
 * with the state just read. States start at zero, so nothing is forwarded until a category has
 * been switched on.
 */
#include "base/Tracing.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>

#include "base/Log.h"

namespace tracing_detail {
std::atomic<uint32_t> gCategoryState[kTraceCategoryCount];
}  // namespace tracing_detail

namespace {

using tracing_detail::gCategoryState;

std::atomic<uint64_t> gBaseId{0};

const TraceCategory kVramMemoryCategory = {
    kTraceCategoryVramMemory, &tracing_detail::onCategoryStateChanged, "vram_memory",
    "Counters for GPU VRAM", {}};
const TraceCategory kGfxCategory = {kTraceCategoryGfx, &tracing_detail::onCategoryStateChanged,
                                    "gfx", "General nimbrel tracepoints", {}};
const TraceCategory* const kCategoryTable[kTraceCategoryCount] = {&kVramMemoryCategory,
                                                                  &kGfxCategory};

uint64_t noopRegister(const TraceCategory* const*, uint64_t) { return 0; }
void noopBegin(uint64_t, uint32_t, const char*) {}
void noopEnd(uint64_t, uint32_t) {}
void noopCounter(uint64_t, uint32_t, const char*, uint64_t) {}

const TracingBackend kNoopBackend = {&noopRegister, &noopBegin, &noopEnd, &noopCounter};
// Never null: it starts at the built-in table and setTracingBackend replaces null with that table,
// so callers use the loaded pointer unchecked.
std::atomic<const TracingBackend*> gBackend{&kNoopBackend};

// Does no range check; callers pass a category constant or an index already compared with
// kTraceCategoryCount.
inline uint32_t stateOf(uint64_t index) {
    return gCategoryState[index].load(std::memory_order_acquire);
}

inline uint64_t idOf(uint64_t index) {
    return gBaseId.load(std::memory_order_relaxed) + index;
}

}  // namespace

namespace tracing_detail {

void onCategoryStateChanged(uint32_t state, uint64_t categoryIndex) {
    // Without this test an index of 2 or more would write past the two-element array.
    if (categoryIndex >= kTraceCategoryCount) return;  // not one of ours
    gCategoryState[categoryIndex].store(state, std::memory_order_release);
}

const TraceCategory* const* categoryTable() { return kCategoryTable; }
uint32_t categoryState(uint64_t categoryIndex) {
    return categoryIndex < kTraceCategoryCount ? stateOf(categoryIndex) : 0;
}
uint64_t baseId() { return gBaseId.load(); }

// Leaves the installed back end alone; a caller that also wants the built-in one must call
// setTracingBackend(nullptr).
void resetForTesting() {
    for (auto& s : gCategoryState) s.store(0);
    gBaseId.store(0);
}

}  // namespace tracing_detail

void registerTraceCategories() {
    const TracingBackend* backend = gBackend.load(std::memory_order_acquire);
    gBaseId.store(backend->registerCategories(kCategoryTable, kTraceCategoryCount));
}

void traceEventBegin(const char* name) {
    // The state is read once, so the value tested is the value forwarded even if the callback
    // changes it in between.
    uint32_t state = stateOf(kTraceCategoryGfx);
    if (state == 0) return;
    gBackend.load(std::memory_order_acquire)->eventBegin(idOf(kTraceCategoryGfx), state, name);
}

void traceEventEnd() {
    uint32_t state = stateOf(kTraceCategoryGfx);
    if (state == 0) return;
    gBackend.load(std::memory_order_acquire)->eventEnd(idOf(kTraceCategoryGfx), state);
}

void traceCounter(const char* name, uint64_t value, const char* category) {
    // Null is tested first because strcmp must not be given a null pointer.
    uint64_t index = (category && std::strcmp(category, "vram_memory") == 0)
                         ? kTraceCategoryVramMemory
                         : kTraceCategoryGfx;
    uint32_t state = stateOf(index);
    if (state == 0) return;
    gBackend.load(std::memory_order_acquire)->counter(idOf(index), state, name, value);
}

void traceNoop(uint64_t) {}
void enableTracing() {}
void disableTracing() {}

void setTracingBackend(const TracingBackend* backend) {
    gBackend.store(backend ? backend : &kNoopBackend, std::memory_order_release);
}

const TracingBackend* tracingBackend() { return gBackend.load(std::memory_order_acquire); }

bool loadTracingBackend(const char* libraryName) {
    // Plain dlopen of the given name: no search path and no suffix handling.
    void* lib = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror() clears its message when read and may return null, so it is called once and the
        // result kept.
        const char* why = dlerror();
        ERR("Failed to load tracing library %s: %s", libraryName, why ? why : "unknown error");
        return false;
    }
    TracingBackend table = {
        reinterpret_cast<decltype(TracingBackend::registerCategories)>(
            dlsym(lib, "ctrace_register_categories")),
        reinterpret_cast<decltype(TracingBackend::eventBegin)>(dlsym(lib, "trace_event_begin")),
        reinterpret_cast<decltype(TracingBackend::eventEnd)>(dlsym(lib, "trace_event_end")),
        reinterpret_cast<decltype(TracingBackend::counter)>(dlsym(lib, "trace_counter")),
    };
    // The forwarders call these pointers without checking them, so a partly filled table must not
    // be installed.
    if (!table.registerCategories || !table.eventBegin || !table.eventEnd || !table.counter) {
        ERR("Tracing library %s lacks one of ctrace_register_categories, trace_event_begin, "
            "trace_event_end, trace_counter",
            libraryName);
        dlclose(lib);
        return false;
    }
    // The tables and the libraries live until the process ends: tracing threads may hold either.
    static std::mutex sLoadedLock;
    // A list keeps its elements in place as it grows, so table pointers published by earlier loads
    // stay valid. It is never deleted, so no destructor frees the tables at exit.
    static auto* const sLoaded = new std::list<TracingBackend>();
    std::lock_guard<std::mutex> lock(sLoadedLock);
    sLoaded->push_back(table);
    // Publishes the address of the stored copy, not of the local table, which ends with this call.
    setTracingBackend(&sLoaded->back());
    return true;
}
