/*
 * Checks the forwarding rules through a back end that records each call as a line of text, and the
 * loading path through a real shared library. The fixture clears the tracing state and installs
 * the recorder before each test. A typical test registers the categories, switches them through
 * the callback found in their records, then compares the recorded lines. The recorder returns base
 * id 40, so "vram_memory" shows up as 40 and "gfx" as 41.
 */
#include "base/Tracing.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A back end that records every call and lets the test switch categories through the callback
// it received at registration.
struct RecordingBackend {
    // Static because the back-end table holds plain function pointers, which carry no object. The
    // record is therefore shared by the tests and must be cleared between them.
    static inline std::vector<std::string> calls;
    static inline const TraceCategory* const* table = nullptr;
    // Nonzero, so that a forwarder which left out the base id would produce a different line.
    static inline uint64_t baseIdToReturn = 40;

    static uint64_t registerCategories(const TraceCategory* const* t, uint64_t count) {
        table = t;
        calls.push_back("register " + std::to_string(count));
        return baseIdToReturn;
    }
    static void begin(uint64_t id, uint32_t state, const char* name) {
        calls.push_back("begin " + std::to_string(id) + " " + std::to_string(state) + " " + name);
    }
    static void end(uint64_t id, uint32_t state) {
        calls.push_back("end " + std::to_string(id) + " " + std::to_string(state));
    }
    static void counter(uint64_t id, uint32_t state, const char* name, uint64_t value) {
        calls.push_back("counter " + std::to_string(id) + " " + std::to_string(state) + " " + name +
                        " " + std::to_string(value));
    }
    // Needs registerTraceCategories() to have run with this back end first; until then `table` is
    // null.
    static void setState(uint64_t index, uint32_t state) {
        table[index]->stateCallback(state, table[index]->index);
    }

    static constexpr TracingBackend kTable = {&registerCategories, &begin, &end, &counter};
};

class TracingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The category states and base id are process-wide, so a category left on by one test
        // would leak calls into the next.
        tracing_detail::resetForTesting();
        RecordingBackend::calls.clear();
        RecordingBackend::table = nullptr;
        setTracingBackend(&RecordingBackend::kTable);
    }
    void TearDown() override {
        tracing_detail::resetForTesting();
        // Null puts the built-in table back, so code running after the test no longer reaches the
        // recorder.
        setTracingBackend(nullptr);
    }
    std::vector<std::string>& calls() { return RecordingBackend::calls; }
};

TEST_F(TracingTest, CategoryRecordsHaveTheirLayout) {
    const TraceCategory* const* table = tracing_detail::categoryTable();
    const struct {
        uint64_t index;
        const char* name;
        const char* description;
    } expected[] = {{0, "vram_memory", "Counters for GPU VRAM"},
                    {1, "gfx", "General nimbrel tracepoints"}};
    for (const auto& e : expected) {
        // Reads the record as raw bytes at fixed offsets, since the back end depends on the layout
        // and not on the member names. The offsets assume 8-byte pointers.
        const auto* bytes = reinterpret_cast<const uint8_t*>(table[e.index]);
        uint64_t index;
        void* callback;
        const char* name;
        const char* description;
        std::memcpy(&index, bytes + 0, 8);
        std::memcpy(&callback, bytes + 8, 8);
        std::memcpy(&name, bytes + 16, 8);
        std::memcpy(&description, bytes + 24, 8);
        EXPECT_EQ(index, e.index);
        EXPECT_EQ(callback, reinterpret_cast<void*>(&tracing_detail::onCategoryStateChanged));
        EXPECT_STREQ(name, e.name);
        EXPECT_STREQ(description, e.description);
        // Bytes 32 to 63 are the reserved tail, which must stay zero.
        for (int i = 32; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
}

TEST_F(TracingTest, NothingIsForwardedBeforeRegistration) {
    // The recorder is already installed here, so the silence comes from the zero states and not
    // from the built-in table.
    traceEventBegin("early");
    traceEventEnd();
    traceCounter("c", 1, nullptr);
    traceCounter("c", 1, "vram_memory");
    { ScopedTrace scope("early scope"); }
    EXPECT_TRUE(calls().empty());

    registerTraceCategories();
    EXPECT_EQ(calls(), std::vector<std::string>{"register 2"});
    EXPECT_EQ(tracing_detail::baseId(), 40u);
    // Registered but not switched on: still nothing.
    traceEventBegin("still off");
    // The one entry is the registration itself; registering alone switches nothing on.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(TracingTest, SlicesAndCountersUseBaseIdPlusIndexAndCurrentState) {
    registerTraceCategories();
    RecordingBackend::setState(kTraceCategoryGfx, 7);
    traceEventBegin("glViewport decode");
    traceEventEnd();
    {
        ScopedTrace scope("postWorkerFunc");
        // Changes the state while the scope is open. The destructor reads the state afresh, so the
        // slice begins with 7 and ends with 9.
        RecordingBackend::setState(kTraceCategoryGfx, 9);
    }
    traceCounter("nimbrelFrameNumber", 12, nullptr);
    EXPECT_EQ(calls(), (std::vector<std::string>{"register 2", "begin 41 7 glViewport decode",
                                                 "end 41 7", "begin 41 7 postWorkerFunc",
                                                 "end 41 9", "counter 41 9 nimbrelFrameNumber 12"}));

    // Switched off between begin and end: the end is lost.
    calls().clear();
    traceEventBegin("x");
    RecordingBackend::setState(kTraceCategoryGfx, 0);
    traceEventEnd();
    EXPECT_EQ(calls(), std::vector<std::string>{"begin 41 9 x"});
}

TEST_F(TracingTest, CounterCategorySelection) {
    registerTraceCategories();
    // The two categories get different states, so each expected line proves both which id and
    // which state was used: 40 with 3, or 41 with 5.
    RecordingBackend::setState(kTraceCategoryVramMemory, 3);
    RecordingBackend::setState(kTraceCategoryGfx, 5);
    const struct {
        const char* category;
        const char* expected;
    } cases[] = {
        {"vram_memory", "counter 40 3 n 1"},
        {"VRAM_MEMORY", "counter 41 5 n 1"},
        {"vram_memory ", "counter 41 5 n 1"},
        {"gfx", "counter 41 5 n 1"},
        {nullptr, "counter 41 5 n 1"},
        {"", "counter 41 5 n 1"},
    };
    for (const auto& c : cases) {
        calls().clear();
        traceCounter("n", 1, c.category);
        // Checked with ASSERT because the next line reads element 0, which must exist.
        ASSERT_EQ(calls().size(), 1u) << (c.category ? c.category : "(null)");
        EXPECT_EQ(calls()[0], c.expected) << (c.category ? c.category : "(null)");
    }
}

TEST_F(TracingTest, VramOnGfxOffPublishesOnlyVramCounters) {
    registerTraceCategories();
    RecordingBackend::setState(kTraceCategoryVramMemory, 1);
    // The slice and the "frame" counter both belong to "gfx", which is still off, so only the
    // "heap0" counter is recorded.
    traceEventBegin("slice");
    traceEventEnd();
    traceCounter("frame", 2, "gfx");
    traceCounter("heap0", 4096, "vram_memory");
    EXPECT_EQ(calls(), (std::vector<std::string>{"register 2", "counter 40 1 heap0 4096"}));
}

TEST_F(TracingTest, StateCallbackIgnoresUnknownCategoriesAndMayRunOnAnyThread) {
    registerTraceCategories();
    // Index 2 is the first one past the table and ~0ull the largest possible; neither may change a
    // real category.
    tracing_detail::onCategoryStateChanged(1, 2);
    tracing_detail::onCategoryStateChanged(1, ~0ull);
    EXPECT_EQ(tracing_detail::categoryState(0), 0u);
    EXPECT_EQ(tracing_detail::categoryState(1), 0u);

    std::thread switcher([] { RecordingBackend::setState(kTraceCategoryGfx, 2); });
    // Joining first guarantees that the new state is visible to the traceEventBegin() below.
    switcher.join();
    traceEventBegin("after switch");
    EXPECT_EQ(calls().back(), "begin 41 2 after switch");
}

TEST_F(TracingTest, NoopHooksAndDefaultBackendDoNothing) {
    traceNoop(123);
    enableTracing();
    disableTracing();
    EXPECT_TRUE(calls().empty());

    setTracingBackend(nullptr);
    // The built-in table returns 0 as base id, replacing the 40 that the recorder would have
    // given.
    registerTraceCategories();
    EXPECT_EQ(tracing_detail::baseId(), 0u);
    traceEventBegin("x");
    EXPECT_EQ(tracing_detail::categoryState(kTraceCategoryGfx), 0u);
}

// The real loading path: a shared library exporting the four tracing functions.
TEST_F(TracingTest, LoadedLibraryReceivesTheCalls) {
    ASSERT_TRUE(loadTracingBackend(NIMBREL_FAKE_DIAG_LIBRARY));
    // RTLD_NOLOAD yields a handle only if the library is already in the process, which shows that
    // loadTracingBackend() left it loaded. It also takes a reference of its own, which the
    // dlclose() at the end gives back.
    void* lib = dlopen(NIMBREL_FAKE_DIAG_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto log = reinterpret_cast<const char* (*)()>(dlsym(lib, "fake_diag_log"));
    auto reset = reinterpret_cast<void (*)()>(dlsym(lib, "fake_diag_reset"));
    auto setState = reinterpret_cast<void (*)(uint64_t, uint32_t)>(dlsym(lib, "fake_trace_set_state"));
    ASSERT_TRUE(log && reset && setState);
    reset();

    // Made while "gfx" is off, so this slice must be absent from the log compared below.
    traceEventBegin("before");
    registerTraceCategories();
    setState(kTraceCategoryGfx, 6);
    setState(kTraceCategoryVramMemory, 8);
    {
        ScopedTrace scope("RingStream::readRaw");
        traceCounter("usage", 77, "vram_memory");
    }
    // The ids 500 and 501 are this library's base id plus the category index. The counter sits
    // between begin and end because it is published inside the scope.
    EXPECT_STREQ(log(),
                 "register 2 0;begin 501 6 RingStream::readRaw;counter 500 8 usage 77;end 501 6;");
    dlclose(lib);
}

TEST_F(TracingTest, LoadFailureKeepsCurrentBackend) {
    // Fails in dlopen itself, whereas the second library opens but fails the symbol lookup.
    EXPECT_FALSE(loadTracingBackend("/nonexistent/libnotrace.so"));
    // A library without the tracing functions is refused too.
    EXPECT_FALSE(loadTracingBackend(NIMBREL_FAKE_ADD_ONLY_LIBRARY));
    // Compares addresses: a failed load must leave the very same table installed.
    EXPECT_EQ(tracingBackend(), &RecordingBackend::kTable);
}

}  // namespace
