#pragma once

// The generational table behind boxed Vulkan handles. A boxed handle is the 64-bit value
//   type tag << 48 | generation << 32 | index
// that the guest holds in place of a host handle. Indices 0-15999 are the fixed range, a
// preallocated array read without a lock (a sequence counter per entry brackets every change of
// it, and readers retry while one is in progress); indices from 16000 on live in a locked hash
// map. What a lookup reads of an entry fits 16 bytes: the boxed value the entry carries and the
// item's first word, which one aligned load takes together where the processor makes that load
// atomic; elsewhere the read goes through the sequence window.
//
// A value resolves only while the entry it names is live and holds exactly that value: a stale
// generation, another type's tag or a value from before a clear does not resolve, in either range
// (overflow values carry generation 1 until the first clear, and the next one after each).
// Readers get a copy of the item taken inside the sequence window, so a racing removal or reuse
// gives them the old item or nothing, never a mix of two.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "base/Log.h"
#include "stream-servers/vulkan/VkGuestLimits.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIMBREL_BOXED_STORE_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NIMBREL_BOXED_STORE_UNDER_TSAN 1
#endif
// The one-load read of an entry's lookup half: x86-64, and not where ThreadSanitizer must see
// every access as an atomic one.
#if defined(__x86_64__) && !defined(NIMBREL_BOXED_STORE_UNDER_TSAN)
#define NIMBREL_BOXED_STORE_WIDE_READ 1
#include <cpuid.h>
#include <emmintrin.h>
#endif

namespace zandle_vk {

inline constexpr uint32_t kBoxedHandleFixedCount = 16000;
// The highest type tag a boxed handle carries.
inline constexpr uint16_t kBoxedHandleMaxTypeTag = 39;

constexpr uint32_t boxedHandleIndex(uint64_t handle) { return static_cast<uint32_t>(handle); }
constexpr uint16_t boxedHandleGeneration(uint64_t handle) {
    return static_cast<uint16_t>(handle >> 32);
}
constexpr uint16_t boxedHandleTypeTag(uint64_t handle) {
    return static_cast<uint16_t>(handle >> 48);
}
constexpr uint64_t makeBoxedHandle(uint16_t typeTag, uint64_t generation, uint64_t index) {
    return uint64_t{typeTag} << 48 | (generation & 0xFFFF) << 32 | (index & 0xFFFFFFFF);
}

#if NIMBREL_BOXED_STORE_WIDE_READ
namespace detail {
// Whether an aligned 16-byte SSE load is single-copy atomic: the vendors guarantee it on
// processors that have AVX.
inline bool wideReadsAtomic() {
    static const bool atomic = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_AVX) != 0;
    }();
    return atomic;
}
}  // namespace detail
#endif

template <class Item>
class BoxedHandleStore {
    static_assert(std::is_trivially_copyable_v<Item>, "items are copied word by word");

public:
    static constexpr size_t kItemWords = (sizeof(Item) + 7) / 8;

    // The lookup half of the entries sits inside the store (256 KiB), so that a lookup reaches
    // it from the store's address without loading a pointer: make stores on the heap.
    BoxedHandleStore() : mCold(new Cold[kBoxedHandleFixedCount + 1]) {
        for (uint32_t i = 0; i <= kBoxedHandleFixedCount; ++i) {
            mHot[i].value.store(makeBoxedHandle(0, 1, i), std::memory_order_relaxed);
        }
        initEntries();
    }
    ~BoxedHandleStore() { clear(); }

    BoxedHandleStore(const BoxedHandleStore&) = delete;
    BoxedHandleStore& operator=(const BoxedHandleStore&) = delete;

    // Registers a copy of `item` under a new value of the type tag (1-39). 0 when the tag is out
    // of range or every index is taken (the creator then answers VK_ERROR_OUT_OF_HOST_MEMORY).
    uint64_t add(const Item& item, uint16_t typeTag) {
        if (typeTag == 0 || typeTag > kBoxedHandleMaxTypeTag) return 0;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mFreeHead < kBoxedHandleFixedCount) {
                const uint64_t head = mFreeHead;
                const uint64_t handle = addLocked(item, typeTag);
                if (boxedHandleIndex(handle) != head) {
                    fprintf(stderr, "%s: fatal: handle indices mismatch. wanted 0x%llx got 0x%llx\n",
                            "add", static_cast<unsigned long long>(head),
                            static_cast<unsigned long long>(boxedHandleIndex(handle)));
                    abort();
                }
                return handle;
            }
        }
        std::lock_guard<std::mutex> lock(mOverflowLock);
        uint64_t index = mNextOverflow ? mNextOverflow : kBoxedHandleFixedCount;
        // addFixed may have moved the next index back over live entries: never overwrite one.
        while (index <= kMaxBoxedHandleIndex && mOverflow.count(static_cast<uint32_t>(index))) {
            ++index;
        }
        if (index > kMaxBoxedHandleIndex) {
            mNextOverflow = index;
            return 0;
        }
        const uint64_t handle = makeBoxedHandle(typeTag, mOverflowGeneration, index);
        mOverflow[static_cast<uint32_t>(index)] = OverflowEntry{handle, item};
        mNextOverflow = index + 1;
        return handle;
    }

    // Registers `item` under exactly `handle`, a value handed out before (a snapshot's, or one
    // just removed). Refuses with 0 and a line a value whose tag is not `typeTag`, whose
    // generation is 0 or whose entry is live.
    uint64_t addFixed(uint64_t handle, const Item& item, uint16_t typeTag) {
        const char* refusal = nullptr;
        if (typeTag == 0 || typeTag > kBoxedHandleMaxTypeTag ||
            boxedHandleTypeTag(handle) != typeTag) {
            refusal = "its type tag is not the type's";
        } else if (boxedHandleGeneration(handle) == 0) {
            refusal = "its generation is 0";
        } else if (boxedHandleIndex(handle) >= kBoxedHandleFixedCount) {
            std::lock_guard<std::mutex> lock(mOverflowLock);
            const uint32_t index = boxedHandleIndex(handle);
            if (mOverflow.count(index)) {
                refusal = "its entry is live";
            } else {
                mOverflow[index] = OverflowEntry{handle, item};
                mNextOverflow = uint64_t{index} + 1;
                return handle;
            }
        } else {
            std::lock_guard<std::mutex> lock(mLock);
            if (addFixedLocked(handle, item)) return handle;
            refusal = "its entry is live";
        }
        ERR("addFixed: refused boxed handle 0x%llx of type tag %u: %s",
            static_cast<unsigned long long>(handle), typeTag, refusal);
        return 0;
    }

    // A copy of the item `handle` stands for; false (and *out untouched) when it does not
    // resolve.
    bool get(uint64_t handle, Item* out) const {
        uint64_t words[kItemWords];
        if (!readWords(handle, 0, kItemWords, words)) return false;
        memcpy(static_cast<void*>(out), words, sizeof(Item));
        return true;
    }
    std::optional<Item> get(uint64_t handle) const {
        Item item;
        if (!get(handle, &item)) return std::nullopt;
        return item;
    }
    // One 8-byte word of the item (word w holds bytes 8w to 8w + 7): the hot path's read of a
    // single field.
    [[gnu::always_inline]] bool getWord(uint64_t handle, size_t w, uint64_t* out) const {
        if (w >= kItemWords || !live(handle)) return false;  // no live entry carries tag 0
#if NIMBREL_BOXED_STORE_WIDE_READ
        const uint32_t index = boxedHandleIndex(handle);
        // The constant bound first: the compiler then knows the entry is inside the array.
        if (w == 0 && index < kBoxedHandleFixedCount && index < mWideReadEnd) [[likely]] {
            // Value and first word in one load. An entry mid-change carries no value (the
            // window's opening store clears its tag), so one compare covers the tag, the
            // generation, the index and the window.
            const __m128i pair = loadHot(mHot[index]);
            if (static_cast<uint64_t>(_mm_cvtsi128_si64(pair)) == handle) [[likely]] {
                *out = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pair, pair)));
                return true;
            }
            // Not carried, or a change in progress: the windowed read tells which.
        }
#endif
        return readWords(handle, w, 1, out);
    }

    // Item words `first` to `first + count - 1`, read together (a consistent copy); false (and
    // *out untouched) when the handle does not resolve or the range passes the item's end.
    bool getWords(uint64_t handle, size_t first, size_t count, uint64_t* out) const {
        if (count == 0 || first >= kItemWords || count > kItemWords - first) return false;
        return readWords(handle, first, count, out);
    }

    // As getWords for a count known where it is called: the read is inline, for the hot path's
    // reads of a few fields together.
    template <size_t Count>
    [[gnu::always_inline]] bool getWordsInline(uint64_t handle, size_t first,
                                               uint64_t* out) const {
        static_assert(Count >= 1 && Count <= kItemWords);
        if (first > kItemWords - Count) return false;
        return readWordsInline(handle, first, Count, out);
    }

    // Replaces the item of a live handle; false when the handle does not resolve.
    bool update(uint64_t handle, const Item& item) {
        const uint32_t index = boxedHandleIndex(handle);
        if (index >= kBoxedHandleFixedCount) {
            std::lock_guard<std::mutex> lock(mOverflowLock);
            auto it = mOverflow.find(index);
            if (it == mOverflow.end() || it->second.handle != handle) return false;
            it->second.item = item;
            return true;
        }
        std::lock_guard<std::mutex> lock(mLock);
        if (!resolvesLocked(index, handle)) return false;
        WriteWindow window(entry(index));
        storeItem(index, item);
        return true;
    }

    // Frees the handle's entry and gives back its item; nothing for a value that does not
    // resolve. Of two threads removing one handle, exactly one gets the item.
    std::optional<Item> take(uint64_t handle) {
        const uint32_t index = boxedHandleIndex(handle);
        if (index >= kBoxedHandleFixedCount) {
            std::lock_guard<std::mutex> lock(mOverflowLock);
            auto it = mOverflow.find(index);
            if (it == mOverflow.end() || it->second.handle != handle) return std::nullopt;
            Item item = it->second.item;
            mOverflow.erase(it);
            return item;
        }
        std::lock_guard<std::mutex> lock(mLock);
        if (!resolvesLocked(index, handle)) return std::nullopt;
        const Item item = loadItem(index);
        WriteWindow(entry(index)).carry(freeValue(handle));
        mCold[index].nextFree = mFreeHead;
        mFreeHead = index;
        --mLiveCount;
        return item;
    }
    // `take` without the item: unregistered, stale or already removed values are ignored.
    void remove(uint64_t handle) { (void)take(handle); }

    // Frees every entry: every value handed out before stops resolving, the next add starts at
    // index 0 and overflow indices start again at 16000.
    void clear() {
        clear([](const Item&) {});
    }
    // The same, handing each item that was live to `dropped` first (under the store's locks:
    // it must not call back into the store).
    template <class Dropped>
    void clear(Dropped&& dropped) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            for (uint64_t i = 0; i < kBoxedHandleFixedCount; ++i) {
                if (live(mHot[i].value.load(std::memory_order_relaxed))) dropped(loadItem(i));
            }
            initEntries();
        }
        std::lock_guard<std::mutex> lock(mOverflowLock);
        for (const auto& entry : mOverflow) dropped(entry.second.item);
        mOverflow.clear();
        mNextOverflow = 0;
        mOverflowGeneration = nextGeneration(mOverflowGeneration);
    }

    // State, for tests and metrics.
    uint64_t liveFixedCount() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mLiveCount;
    }
    uint64_t freeHead() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mFreeHead;
    }
    size_t overflowCount() const {
        std::lock_guard<std::mutex> lock(mOverflowLock);
        return mOverflow.size();
    }
    // The index the next overflow add tries first.
    uint64_t nextOverflowIndex() const {
        std::lock_guard<std::mutex> lock(mOverflowLock);
        return mNextOverflow ? mNextOverflow : kBoxedHandleFixedCount;
    }

private:
    // An entry is split in two: what every lookup reads and the rest. Every field a lock-free
    // reader touches is atomic; `nextFree` is read and written only under the store lock.
    // `value` is the boxed value the entry carries while live; a free entry carries tag 0, the
    // generation its next handle gets and its index. `sequence` brackets every change of the
    // entry: odd while one is in progress. Each entry has its own, so writers on other entries
    // never send a reader round again.
    struct alignas(16) Hot {
        std::atomic<uint64_t> value{0};
        std::atomic<uint64_t> word0{0};
    };
    static_assert(sizeof(Hot) == 16);
#if NIMBREL_BOXED_STORE_WIDE_READ
    // One aligned 16-byte load (atomic where wideReadsAtomic says so). In assembly, so that
    // the compiler can neither split it into two loads nor keep it out of a retry loop; the
    // clobber keeps later reads after it, as an acquire load would.
    static __m128i loadHot(const Hot& hot) {
        __m128i pair;
        asm volatile("movdqa %1, %0" : "=x"(pair) : "m"(hot) : "memory");
        return pair;
    }
#endif
    struct Cold {
        std::atomic<uint32_t> sequence{0};
        uint64_t nextFree = 0;
        std::atomic<uint64_t> words[kItemWords > 1 ? kItemWords - 1 : 1] = {};
    };
    struct OverflowEntry {
        uint64_t handle;
        Item item;
    };
    struct EntryRef {
        Hot& hot;
        Cold& cold;
    };
    EntryRef entry(uint64_t index) { return {mHot[index], mCold[index]}; }
    // Brackets one change of an entry (under the store lock): the sequence turns odd and the
    // entry carries no value; when the window closes the entry carries the value `carry` gave
    // (else the one it had) and the sequence turns even. Every store in between is a release
    // store, so a windowed reader that sees one of them sees the sequence odd, or moved, on its
    // second read, and a reader that takes value and first word in one load sees either both
    // from before the window or both from after it.
    class WriteWindow {
    public:
        explicit WriteWindow(EntryRef entry)
            : mEntry(entry),
              mBefore(entry.hot.value.load(std::memory_order_relaxed)),
              mValue(mBefore),
              mSequence(entry.cold.sequence.load(std::memory_order_relaxed)) {
            mEntry.cold.sequence.store(mSequence + 1, std::memory_order_release);
            mEntry.hot.value.store(mBefore & ~(uint64_t{0xFFFF} << 48), std::memory_order_release);
        }
        ~WriteWindow() {
            mEntry.hot.value.store(mValue, std::memory_order_release);
            mEntry.cold.sequence.store(mSequence + 2, std::memory_order_release);
        }
        WriteWindow(const WriteWindow&) = delete;
        WriteWindow& operator=(const WriteWindow&) = delete;
        // The boxed value (or free value) the entry carries once the window closes.
        void carry(uint64_t value) { mValue = value; }

    private:
        EntryRef mEntry;
        const uint64_t mBefore;
        uint64_t mValue;
        const uint32_t mSequence;
    };

    static uint64_t nextGeneration(uint64_t g) {
        ++g;
        return (g == 0 || g >= 65536) ? 1 : g;
    }
    static bool live(uint64_t handleField) { return boxedHandleTypeTag(handleField) != 0; }
    // The free value of an entry whose handle was `handle`: the generation advances.
    static uint64_t freeValue(uint64_t handle) {
        return makeBoxedHandle(0, nextGeneration(boxedHandleGeneration(handle)),
                               boxedHandleIndex(handle));
    }
    bool resolvesLocked(uint64_t index, uint64_t handle) const {
        return live(handle) && mHot[index].value.load(std::memory_order_relaxed) == handle;
    }
    std::atomic<uint64_t>& word(uint64_t index, size_t w) {
        return w == 0 ? mHot[index].word0 : mCold[index].words[w - 1];
    }
    const std::atomic<uint64_t>& word(uint64_t index, size_t w) const {
        return w == 0 ? mHot[index].word0 : mCold[index].words[w - 1];
    }
    void storeItem(uint64_t index, const Item& item) {
        uint64_t words[kItemWords] = {};
        memcpy(words, static_cast<const void*>(&item), sizeof(Item));
        for (size_t w = 0; w < kItemWords; ++w) {
            word(index, w).store(words[w], std::memory_order_release);
        }
    }
    Item loadItem(uint64_t index) const {
        Item item;
        uint64_t words[kItemWords];
        for (size_t w = 0; w < kItemWords; ++w) {
            words[w] = word(index, w).load(std::memory_order_relaxed);
        }
        memcpy(static_cast<void*>(&item), words, sizeof(Item));
        return item;
    }

    // The lock-free read: copies `count` item words from `first` on when `handle` resolves.
    __attribute__((noinline)) bool readOverflowWords(uint64_t handle, size_t first, size_t count,
                                                     uint64_t* out) const {
        std::lock_guard<std::mutex> lock(mOverflowLock);
        auto it = mOverflow.find(boxedHandleIndex(handle));
        if (it == mOverflow.end() || it->second.handle != handle) return false;
        uint64_t words[kItemWords] = {};
        memcpy(words, static_cast<const void*>(&it->second.item), sizeof(Item));
        memcpy(out, words + first, count * 8);
        return true;
    }

    bool readWords(uint64_t handle, size_t first, size_t count, uint64_t* out) const {
        return readWordsInline(handle, first, count, out);
    }
    // The windowed read itself; inline where the count is a constant (getWordsInline).
    [[gnu::always_inline]] bool readWordsInline(uint64_t handle, size_t first, size_t count,
                                                uint64_t* out) const {
        const uint32_t index = boxedHandleIndex(handle);
        if (index >= kBoxedHandleFixedCount) return readOverflowWords(handle, first, count, out);
        if (!live(handle)) return false;  // no live entry carries type tag 0
        uint64_t copy[kItemWords];
        const std::atomic<uint32_t>& sequence = mCold[index].sequence;
        for (;;) {
            const uint32_t before = sequence.load(std::memory_order_acquire);
            if (before & 1) [[unlikely]] continue;
            // Acquire loads of what writers store with release: a load that sees a change
            // in progress orders the second counter read after that change's first store.
            const uint64_t value = mHot[index].value.load(std::memory_order_acquire);
            for (size_t w = 0; w < count; ++w) {
                copy[w] = word(index, first + w).load(std::memory_order_acquire);
            }
            if (sequence.load(std::memory_order_acquire) != before) [[unlikely]] continue;
            if (value != handle) return false;
            // Word by word through a register: a wide copy would load the words back before
            // their narrow stores reach the cache, and wait for them.
            for (size_t w = 0; w < count; ++w) {
                uint64_t v = copy[w];
                asm("" : "+r"(v));
                out[w] = v;
            }
            return true;
        }
    }

    // Caller holds the store lock; the free head is below 16000.
    uint64_t addLocked(const Item& item, uint16_t typeTag) {
        const uint64_t i = mFreeHead;
        const uint64_t free = mHot[i].value.load(std::memory_order_relaxed);
        const uint64_t handle = makeBoxedHandle(typeTag, boxedHandleGeneration(free), i);
        {
            WriteWindow window(entry(i));
            storeItem(i, item);
            window.carry(handle);
        }
        mFreeHead = mCold[i].nextFree;
        ++mLiveCount;
        return handle;
    }

    // Caller holds the store lock; `handle` is in the fixed range with a generation of 1-65535.
    // False when its entry is live.
    bool addFixedLocked(uint64_t handle, const Item& item) {
        const uint64_t index = boxedHandleIndex(handle);
        if (live(mHot[index].value.load(std::memory_order_relaxed))) return false;
        if (mFreeHead == index) {
            mFreeHead = mCold[index].nextFree;
        } else {
            // Unlink the entry from the free list.
            uint64_t at = mFreeHead;
            while (at < kBoxedHandleFixedCount && mCold[at].nextFree != index) {
                at = mCold[at].nextFree;
            }
            if (at >= kBoxedHandleFixedCount) return false;  // not on the list: cannot happen
            mCold[at].nextFree = mCold[index].nextFree;
        }
        {
            WriteWindow window(entry(index));
            storeItem(index, item);
            window.carry(handle);
        }
        ++mLiveCount;
        return true;
    }

    // Caller holds the store lock (or is the constructor). Every entry becomes free, its
    // generation advances, and the free list runs 0, 1, 2, ...
    void initEntries() {
        for (uint64_t i = 0; i <= kBoxedHandleFixedCount; ++i) {
            const uint64_t value = mHot[i].value.load(std::memory_order_relaxed);
            WriteWindow(entry(i)).carry(freeValue(value));
            mCold[i].nextFree = i + 1;
        }
        mFreeHead = 0;
        mLiveCount = 0;
    }

    Hot mHot[kBoxedHandleFixedCount + 1];
#if NIMBREL_BOXED_STORE_WIDE_READ
    // Fixed-range indices below this take the one-load read: all of them where that load is
    // atomic, none elsewhere. Beside the array, whose address the lookup has at hand.
    const uint32_t mWideReadEnd = detail::wideReadsAtomic() ? kBoxedHandleFixedCount : 0;
#endif
    std::unique_ptr<Cold[]> mCold;
    uint64_t mFreeHead = 0;
    uint64_t mLiveCount = 0;
    std::unordered_map<uint32_t, OverflowEntry> mOverflow;
    uint64_t mNextOverflow = 0;  // 0 stands for 16000
    // The generation of new overflow values: 1 until the first clear, then advanced by each,
    // so an overflow value from before a clear never names an entry made after it.
    uint64_t mOverflowGeneration = 1;
    mutable std::mutex mLock;
    mutable std::mutex mOverflowLock;
};

}  // namespace zandle_vk
