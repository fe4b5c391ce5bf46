// The box functions of every handle type, in both sets, and the five boxed mappings over them:
// what resolves, what gives null with which line, and which failures mark the decoding thread's
// sink.

#include "stream-servers/vulkan/VkBoxFunctions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/BumpPool.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"

namespace zandle_vk {
namespace {

using U64s = std::vector<uint64_t>;
// One operation of a mapping: kind 0 in place, 1 to 64-bit values, 2 from them. `out` starts as
// the sentinel-filled output of kinds 1 and 2.
using MapOp = std::function<void(VulkanHandleMapping&, int kind, U64s& in, U64s& out)>;

// One handle type's functions, reduced to uint64_t so that a single loop can drive types whose C++
// handle types differ. Members a type lacks are null: implUnbox in dispatchable rows; dispatch,
// memberDispatch and unboxWithDispatch in the others. Calling an empty std::function throws, so
// tests look at `dispatchable` first.
struct Row {
    const char* name;
    uint16_t tag;
    bool dispatchable;
    std::function<uint64_t(uint64_t)> box;  // host -> boxed
    std::function<uint64_t(uint64_t)> unbox, tryUnbox, memberUnbox, implUnbox, toBoxed;
    std::function<void(uint64_t)> del, memberDel;
    std::function<VulkanDispatch*(uint64_t)> dispatch, memberDispatch;
    MapOp map;
    // unbox_dispatch_<T> (dispatchable types): the host handle, the table into *dispatch.
    std::function<uint64_t(uint64_t, VulkanDispatch**)> unboxWithDispatch = nullptr;
};

// Joins a mapping's three member functions for one T into a single callable. The values are copied
// into a real T array before the call and copied back after it, so the mapping sees the types it
// is declared with.
template <class T>
MapOp mapOp(void (VulkanHandleMapping::*inPlace)(T*, uint64_t),
            void (VulkanHandleMapping::*toU64)(const T*, uint64_t*, uint64_t),
            void (VulkanHandleMapping::*fromU64)(const uint64_t*, T*, uint64_t)) {
    return [=](VulkanHandleMapping& m, int kind, U64s& in, U64s& out) {
        std::vector<T> handles;
        // The T output array is seeded from `out`, so a mapping that writes nothing carries the
        // sentinels through the copy back and the caller can tell.
        if (kind == 2) {
            for (uint64_t v : out) handles.push_back(handleFromU64<T>(v));
            (m.*fromU64)(in.data(), handles.data(), in.size());
            for (size_t i = 0; i < out.size(); ++i) out[i] = handleToU64(handles[i]);
            return;
        }
        for (uint64_t v : in) handles.push_back(handleFromU64<T>(v));
        if (kind == 0) {
            (m.*inPlace)(handles.data(), in.size());
            // In-place results go back into `in`, where run() picks them up; kind 1 needs no copy,
            // since the mapping writes straight into `out`.
            for (size_t i = 0; i < in.size(); ++i) in[i] = handleToU64(handles[i]);
        } else {
            (m.*toU64)(handles.data(), out.data(), in.size());
        }
    };
}

// U wraps a free function from T to T, S the member of the same shape. S calls get() on each use,
// not when the row is built.
#define U(T, f) [](uint64_t v) { return handleToU64(f(handleFromU64<T>(v))); }
#define S(T, f) [](uint64_t v) { return handleToU64(VkDecoderGlobalState::get()->f(handleFromU64<T>(v))); }
#define MAP_OP(T) \
    mapOp<T>(&VulkanHandleMapping::mapHandles_##T, &VulkanHandleMapping::mapHandlesToU64_##T, \
             &VulkanHandleMapping::mapHandlesFromU64_##T)
// The initialiser is positional, so its order must follow Row's fields. Boxing passes a null table
// and `true`; the first test still expects dispatch to give a non-null table for such a box.
#define DISPATCHABLE_ROW(T, tag)                                                                 \
    rows.push_back(Row{                                                                          \
        #T, tag, true,                                                                           \
        [](uint64_t v) {                                                                         \
            return handleToU64(                                                                  \
                VkDecoderGlobalState::get()->new_boxed_##T(handleFromU64<T>(v), nullptr, true)); \
        },                                                                                       \
        U(T, unbox_##T), U(T, try_unbox_##T), S(T, unbox_##T), nullptr, U(T, unboxed_to_boxed_##T), \
        [](uint64_t v) { delete_##T(handleFromU64<T>(v)); },                                     \
        [](uint64_t v) { VkDecoderGlobalState::get()->delete_##T(handleFromU64<T>(v)); },        \
        [](uint64_t v) { return dispatch_##T(handleFromU64<T>(v)); },                            \
        [](uint64_t v) { return VkDecoderGlobalState::get()->dispatch_##T(handleFromU64<T>(v)); }, \
        MAP_OP(T),                                                                               \
        [](uint64_t v, VulkanDispatch** d) {                                                     \
            return handleToU64(unbox_dispatch_##T(handleFromU64<T>(v), d));                      \
        }});
// Ends at the mapping, which leaves unboxWithDispatch at its null default; the two nulls before it
// fill dispatch and memberDispatch.
#define NON_DISPATCHABLE_ROW(T, tag)                                                              \
    rows.push_back(Row{                                                                           \
        #T, tag, false, U(T, new_boxed_non_dispatchable_##T), U(T, unbox_##T),                    \
        U(T, try_unbox_##T), S(T, unbox_##T),                                                     \
        [](uint64_t v) {                                                                          \
            return handleToU64(VkDecoderGlobalState::get()->impl()->unbox_##T(handleFromU64<T>(v))); \
        },                                                                                        \
        U(T, unboxed_to_boxed_##T), [](uint64_t v) { delete_##T(handleFromU64<T>(v)); },          \
        [](uint64_t v) { VkDecoderGlobalState::get()->delete_##T(handleFromU64<T>(v)); }, nullptr, \
        nullptr, MAP_OP(T)});

// Both row macros push into a local that must be called `rows`. Dispatchable types come first, so
// the neighbour checks also cross from one set to the other, at the border and where the last row
// wraps to the first.
std::vector<Row> allRows() {
    std::vector<Row> rows;
    NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(DISPATCHABLE_ROW)
    NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(NON_DISPATCHABLE_ROW)
    return rows;
}

// Keeps the marks in arrival order. The type name is copied into a string, so the pointer passed
// in need not stay valid.
class RecordingSink : public UnresolvedHandleSink {
public:
    void markUnresolvedHandle(const char* typeName, uint64_t boxed) override {
        marks.emplace_back(typeName, boxed);
    }
    std::vector<std::pair<std::string, uint64_t>> marks;
};

// How %p prints is up to the C library, null above all, so the expected text is made with the same
// format instead of being spelled out. A 64-bit address takes at most 19 characters in the usual
// 0x form, terminator included.
std::string pointerText(uint64_t v) {
    char text[32];
    snprintf(text, sizeof(text), "%p", reinterpret_cast<void*>(v));
    return text;
}

class VkBoxFunctionsTest : public ::testing::Test {
protected:
    // The global state outlives each test, so it is cleared on both sides: boxes left by one test
    // must not resolve, or turn up in reverse lookups, in another.
    void SetUp() override { VkDecoderGlobalState::get()->impl()->clear(); }
    void TearDown() override { VkDecoderGlobalState::get()->impl()->clear(); }

    // Runs `f` and gives what it wrote to the standard error stream; the marks it left are in
    // `sink.marks` (emptied first).
    template <class F>
    std::string quietly(F&& f) {
        // Without this, marks from an earlier step would be compared with this one's. gtest allows
        // one stderr capture at a time, so calls to quietly must not be nested.
        sink.marks.clear();
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }
    std::vector<std::pair<std::string, uint64_t>> markOf(const Row& r, uint64_t v) {
        return {{r.name, v}};
    }

    const std::vector<Row> rows = allRows();
    // Declared before `scope`, which holds its address: members are destroyed in reverse order, so
    // the sink is still alive when the scope ends.
    RecordingSink sink;
    ScopedUnresolvedHandleSink scope{&sink};
};

// Takes one box per type through its life: 0, live, asked for as another type, then deleted. The
// order matters, because the wrong-type deletes must run while the box is live to show that they
// leave it alone.
TEST_F(VkBoxFunctionsTest, EveryTypeResolvesOnlyItsOwnLiveValues) {
    // Pins the length of the two handle type lists; adding a type means changing this number.
    ASSERT_EQ(39u, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // The next row, wrapping at the end: with 39 rows, row 38 is paired with row 0.
        const Row& other = rows[(i + 1) % rows.size()];
        SCOPED_TRACE(r.name);
        // The one exception among the stale checks: the member unbox of a deleted VkFence neither
        // prints nor marks.
        const bool fence = std::string(r.name) == "VkFence";
        // Each row gets its own host value, 0x7000 for row 0 up to 0x7026 for row 38, so a reverse
        // lookup cannot be answered by another row's box.
        const uint64_t host = 0x7000 + i;

        // 0: null everywhere, silently, except the member unbox of non-dispatchable types.
        EXPECT_EQ("", quietly([&] {
                      EXPECT_EQ(0u, r.unbox(0));
                      EXPECT_EQ(0u, r.tryUnbox(0));
                      r.del(0);
                  }));
        EXPECT_TRUE(sink.marks.empty());
        // The impl's unbox prints the not-found line even for 0, where the free function returns
        // silently, but it leaves no mark either.
        if (!r.dispatchable) {
            const std::string line = quietly([&] { EXPECT_EQ(0u, r.implUnbox(0)); });
            EXPECT_NE(std::string::npos,
                      line.find(std::string("unbox_") + r.name + ": Unbox " + pointerText(0) +
                                " failed, not found."))
                << line;
            EXPECT_TRUE(sink.marks.empty()) << "0 is never marked";
        }

        uint64_t b = 0;
        EXPECT_EQ("", quietly([&] { b = r.box(host); }));
        EXPECT_EQ(r.tag, boxedHandleTypeTag(b));
        EXPECT_EQ(host, r.unbox(b));
        EXPECT_EQ(host, r.memberUnbox(b));
        EXPECT_EQ(host, r.tryUnbox(b));
        EXPECT_EQ(b, r.toBoxed(host));
        // The handle with its table, in one read: as unbox_<T> and dispatch_<T> give them; a
        // value that does not resolve gives no table, and is marked as unbox_<T> marks it.
        const auto withDispatch = [](const Row& row, uint64_t v) {
            // Starts from a non-null dummy that is never dereferenced, so a null table afterwards
            // proves that the function wrote null and did not just leave the variable alone.
            VulkanDispatch* table = reinterpret_cast<VulkanDispatch*>(uintptr_t{1});
            const uint64_t got = row.unboxWithDispatch(v, &table);
            return std::make_pair(got, table);
        };
        if (r.dispatchable) {
            EXPECT_NE(nullptr, r.dispatch(b));
            EXPECT_EQ(r.dispatch(b), r.memberDispatch(b));
            EXPECT_EQ(std::make_pair(host, r.dispatch(b)), withDispatch(r, b));
            EXPECT_EQ("", quietly([&] {
                          EXPECT_EQ(std::make_pair(uint64_t{0}, (VulkanDispatch*)nullptr),
                                    withDispatch(r, 0));
                      }));
            EXPECT_TRUE(sink.marks.empty()) << "0 is never marked";
        }
        // Runs only when the neighbour is dispatchable, since only those rows have
        // unboxWithDispatch. The box is live but of type r, so the neighbour must refuse it
        // without printing.
        if (other.dispatchable) {
            EXPECT_EQ("", quietly([&] {
                          EXPECT_EQ(std::make_pair(uint64_t{0}, (VulkanDispatch*)nullptr),
                                    withDispatch(other, b));
                      }));
            // The mark names the type that was asked for, not the type the box belongs to.
            EXPECT_EQ((std::vector<std::pair<std::string, uint64_t>>{{other.name, b}}),
                      sink.marks);
        }

        // Another type's unbox does not take it, and marks it.
        const std::string wrongType = quietly([&] { EXPECT_EQ(0u, other.unbox(b)); });
        EXPECT_EQ((std::vector<std::pair<std::string, uint64_t>>{{other.name, b}}), sink.marks);
        // Dispatchable types refuse silently; non-dispatchable ones print a line. The mark is left
        // in both cases.
        EXPECT_EQ(other.dispatchable, wrongType.empty()) << wrongType;
        // Nor does its delete.
        other.del(b);
        other.memberDel(b);
        // Still resolves, so neither wrong-type delete removed the entry.
        EXPECT_EQ(host, r.unbox(b));

        // Deleted (twice, the second time a no-op): stale.
        EXPECT_EQ("", quietly([&] {
                      r.del(b);
                      r.memberDel(b);
                  }));
        // Deleting the box also removes the entry from host to boxed value.
        EXPECT_EQ(0u, r.toBoxed(host));
        const std::string unboxLine =
            std::string("unbox_") + r.name + ": Unbox " + pointerText(b) + " failed, not found.";

        // A stale box is marked for both sets, but only non-dispatchable types print the line.
        std::string err = quietly([&] { EXPECT_EQ(0u, r.unbox(b)); });
        EXPECT_EQ(markOf(r, b), sink.marks);
        if (r.dispatchable) {
            EXPECT_EQ("", err);
        } else {
            EXPECT_NE(std::string::npos, err.find(unboxLine)) << err;
        }

        err = quietly([&] { EXPECT_EQ(0u, r.memberUnbox(b)); });
        if (fence) {
            EXPECT_EQ("", err);
            EXPECT_TRUE(sink.marks.empty());
        } else {
            EXPECT_EQ(markOf(r, b), sink.marks);
            // One comparison covers both sets: for a dispatchable type the line must be absent,
            // for any other it must be present.
            EXPECT_EQ(r.dispatchable, err.find(unboxLine) == std::string::npos) << err;
        }

        // The try form is the quiet one: the same stale box gives 0 with neither line nor mark.
        EXPECT_EQ("", quietly([&] { EXPECT_EQ(0u, r.tryUnbox(b)); }));
        EXPECT_TRUE(sink.marks.empty());

        if (r.dispatchable) {
            EXPECT_EQ("", quietly([&] {
                          EXPECT_EQ(std::make_pair(uint64_t{0}, (VulkanDispatch*)nullptr),
                                    withDispatch(r, b));
                      }));
            EXPECT_EQ(markOf(r, b), sink.marks);
            // dispatch_<T> prints a line of its own for a stale box, unlike unbox_dispatch_<T>
            // just above, which only marks it.
            err = quietly([&] { EXPECT_EQ(nullptr, r.dispatch(b)); });
            EXPECT_NE(std::string::npos,
                      err.find(std::string("dispatch_") + r.name + ": err not found boxed " +
                               pointerText(b)))
                << err;
            EXPECT_EQ(markOf(r, b), sink.marks);
        }
    }
}

TEST_F(VkBoxFunctionsTest, MarksGoToTheCurrentSinkOfTheThread) {
    RecordingSink inner;
    {
        // Takes over from the fixture's sink until the end of this block, when the fixture's sink
        // becomes current again.
        ScopedUnresolvedHandleSink nested(&inner);
        // This value was made by hand and never registered, so unboxing it fails and leaves the
        // single mark expected below.
        unbox_VkImage(handleFromU64<VkImage>(makeBoxedHandle(Tag_VkImage, 2, 9)));
        // The current sink belongs to a thread, so the new thread does not inherit `nested`. It is
        // joined inside the block, before `inner` is read.
        std::thread([] {
            // No sink on this thread: the line stays, the mark is dropped.
            EXPECT_EQ(nullptr, currentUnresolvedHandleSink());
            try_unbox_VkImage(handleFromU64<VkImage>(makeBoxedHandle(Tag_VkImage, 2, 9)));
        }).join();
    }
    EXPECT_EQ(1u, inner.marks.size());
    EXPECT_EQ(&sink, currentUnresolvedHandleSink());
    EXPECT_TRUE(sink.marks.empty());
}

// Runs one operation of `m` on `in`, giving the input array afterwards and the output (the
// input itself for the in-place kind).
std::pair<U64s, U64s> run(const Row& r, VulkanHandleMapping& m, int kind, U64s in) {
    // Every output slot starts as 0xEE, which no test here uses as a handle, so a slot that was
    // not written can be told from one set to 0.
    U64s out(in.size(), 0xEE);
    r.map(m, kind, in, out);
    // `in` is this function's own copy, so in-place results reach the caller only through the
    // returned pair.
    if (kind == 0) out = in;
    return {in, out};
}

// Runs the five mappings in turn on each type and kind. A dispatchable box survives them all and
// is reused until the end of the pass; a non-dispatchable one is dropped by each deleting mapping
// and boxed again for the next.
TEST_F(VkBoxFunctionsTest, MappingsOverEveryType) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    BoxedHandleUnwrapMapping unwrap(state);
    BoxedHandleCreateMapping create(state);
    BoxedHandleDestroyMapping destroy(state);
    BoxedHandleUnwrapAndDeleteMapping unwrapAndDelete(state);
    BoxedHandleUnwrapAndDeletePreserveBoxedMapping preserve(state);
    tavoro::base::BumpPool pool;
    // setup() takes this variable's address, and each later operation of `preserve` stores the
    // array it publishes here.
    uint64_t* preserved = nullptr;
    preserve.setup(&pool, &preserved);
    // What a two-element output looks like when the mapping wrote nothing.
    const U64s untouched = {0xEE, 0xEE};

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const bool fence = std::string(r.name) == "VkFence";
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(std::string(r.name) + " kind " + std::to_string(kind));
            // Unique for each row and kind: row 2, kind 1 gives 0x9021. Adding 0x100000 for the
            // create step stays clear of all these values.
            const uint64_t host = 0x9000 + i * 16 + kind;
            const uint64_t b = r.box(host);

            // Count 0 touches nothing, whatever the pointers.
            for (VulkanHandleMapping* m : std::initializer_list<VulkanHandleMapping*>{
                     &unwrap, &create, &destroy, &unwrapAndDelete, &preserve}) {
                U64s none;
                r.map(*m, kind, none, none);
            }

            // Unwrap: {0, b} -> {0, host}, the registry unchanged.
            EXPECT_EQ((U64s{0, host}), run(r, unwrap, kind, {0, b}).second);
            // The box still resolves, so unwrapping did not consume it.
            EXPECT_EQ(host, r.unbox(b));

            // Create: non-dispatchable host handles (0 too) get new boxes; dispatchable ones are
            // left as they are.
            auto [createIn, created] = run(r, create, kind, {0, host + 0x100000});
            if (r.dispatchable) {
                // In place, an untouched array still shows the inputs; the other two kinds show
                // the sentinels.
                EXPECT_EQ(kind == 0 ? (U64s{0, host + 0x100000}) : untouched, created);
                EXPECT_EQ(0u, r.toBoxed(host + 0x100000));
            } else {
                // Host 0 is not skipped: it gets a box of its own, with the type's tag, that
                // unboxes to 0.
                EXPECT_NE(created[0], created[1]);
                EXPECT_EQ(r.tag, boxedHandleTypeTag(created[0]));
                EXPECT_EQ(r.tag, boxedHandleTypeTag(created[1]));
                EXPECT_EQ(0u, r.unbox(created[0]));
                EXPECT_EQ(host + 0x100000, r.unbox(created[1]));
                r.del(created[0]);
                r.del(created[1]);
            }

            // Destroy: drops non-dispatchable boxes, never writes its output.
            auto [destroyIn, destroyed] = run(r, destroy, kind, {b, 0});
            // For kind 0 this is the mapped array itself, so the dropped handle's value stays in
            // it.
            EXPECT_EQ((U64s{b, 0}), destroyIn);
            if (kind != 0) {
                EXPECT_EQ(untouched, destroyed);
            }
            // Run quietly because a dropped non-dispatchable box prints the not-found line when
            // unboxed.
            quietly([&] { EXPECT_EQ(r.dispatchable ? host : 0u, r.unbox(b)); });

            // Unwrap and delete, twice: the second time the box is gone.
            const uint64_t b2 = r.dispatchable ? b : r.box(host);
            U64s first = run(r, unwrapAndDelete, kind, {0, b2}).second;
            std::string err;
            U64s second;
            if (r.dispatchable) {
                // Dispatchable handles are not even unwrapped here: in place the boxed value
                // stays. The preserving mapping below differs and does give their host handles.
                EXPECT_EQ(kind == 0 ? (U64s{0, b2}) : untouched, first);
            } else {
                EXPECT_EQ((U64s{0, host}), first);
                err = quietly([&] { second = run(r, unwrapAndDelete, kind, {b2}).second; });
                EXPECT_EQ((U64s{0}), second);
                // The second lookup fails and prints a line, except for VkFence, which fails
                // silently as its member unbox does.
                EXPECT_EQ(fence, err.empty()) << err;
            }

            // Preserving unwrap-and-delete: the boxed inputs are kept; non-dispatchable boxes
            // are dropped, so the second occurrence of one gives 0.
            const uint64_t b3 = r.dispatchable ? b : r.box(host);
            U64s kept;
            err = quietly([&] {
                const U64s out = run(r, preserve, kind, {0, b3, b3}).second;
                // Copied at once, because the next operation of `preserve` points `preserved` at
                // another array.
                kept.assign(preserved, preserved + 3);
                // {0, b3, b3} becomes {0, host, host} for a dispatchable type and {0, host, 0} for
                // the others, whose first b3 already dropped the box.
                EXPECT_EQ((U64s{0, host, r.dispatchable ? host : 0}), out);
            });
            EXPECT_EQ((U64s{0, b3, b3}), kept);
            EXPECT_EQ(r.dispatchable || fence, err.empty()) << err;
            quietly([&] { EXPECT_EQ(r.dispatchable ? host : 0u, r.unbox(b3)); });
            // No mapping removes a dispatchable box, so it is deleted by hand before the next
            // kind.
            if (r.dispatchable) r.del(b);
        }
    }
}

TEST_F(VkBoxFunctionsTest, PreservingMappingPublishesOneArrayPerOperation) {
    BoxedHandleUnwrapAndDeletePreserveBoxedMapping preserve(VkDecoderGlobalState::get());
    VkBuffer buffers[2] = {new_boxed_non_dispatchable_VkBuffer(handleFromU64<VkBuffer>(0x41)),
                           new_boxed_non_dispatchable_VkBuffer(handleFromU64<VkBuffer>(0x42))};
    // The in-place calls below overwrite `buffers`, so the boxed values are kept here for
    // comparison.
    const VkBuffer boxed[2] = {buffers[0], buffers[1]};
    // Not set up: still maps, publishes nothing.
    preserve.mapHandles_VkBuffer(buffers, 1);
    EXPECT_EQ(0x41u, handleToU64(buffers[0]));

    tavoro::base::BumpPool pool;
    uint64_t* preserved = nullptr;
    preserve.setup(&pool, &preserved);
    preserve.mapHandles_VkBuffer(nullptr, 0);
    EXPECT_NE(nullptr, preserved);  // a zero-length array, published all the same
    preserve.mapHandles_VkBuffer(buffers + 1, 1);
    // Keeps the address of the first array to show that a later operation neither reuses nor
    // changes it.
    uint64_t* earlier = preserved;
    EXPECT_EQ(handleToU64(boxed[1]), earlier[0]);
    EXPECT_EQ(0x42u, handleToU64(buffers[1]));
    EXPECT_EQ(VK_NULL_HANDLE, unboxed_to_boxed_VkBuffer(handleFromU64<VkBuffer>(0x42)));
    // A second run publishes a second array and leaves the first as it was.
    ::testing::internal::CaptureStderr();
    // buffers[1] now holds the host value 0x42, which is not a box, so the lookup fails and its
    // output is captured. The published array still records 0x42, the input as it was given.
    preserve.mapHandles_VkBuffer(buffers + 1, 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(earlier, preserved);
    EXPECT_EQ(0x42u, preserved[0]);
    EXPECT_EQ(handleToU64(boxed[1]), earlier[0]);
}

}  // namespace
}  // namespace zandle_vk
