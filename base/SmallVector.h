#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/Log.h"

namespace tavoro::base {

// A growable array that keeps up to N elements in storage inside the object and moves to the
// heap when it needs more. Growth takes max(capacity + capacity / 2, needed) elements, so a
// vector with 512 inline bytes that grows goes to at least 768. Moving a vector that lives on the
// heap hands its block over and leaves the source empty on its inline storage; a vector on its
// inline storage has its elements moved one by one. Running out of memory ends the process.
template <class T, size_t N>
class SmallVector {
    static_assert(std::is_nothrow_move_constructible_v<T>, "elements must move without throwing");

public:
    using value_type = T;
    using size_type = size_t;
    using iterator = T*;
    using const_iterator = const T*;
    using reference = T&;
    using const_reference = const T&;

    static constexpr size_t kInlineCapacity = N;

    // User-provided so that value-initialisation (e.g. std::vector<SmallVector>(n)) leaves the
    // inline storage alone instead of zero-filling it.
    SmallVector() noexcept {}
    explicit SmallVector(size_t count) { resize(count); }
    SmallVector(const SmallVector& other) { appendCopies(other.begin(), other.end()); }
    SmallVector(SmallVector&& other) noexcept { takeFrom(other); }
    ~SmallVector() {
        std::destroy(mBegin, mEnd);
        freeHeap();
    }

    SmallVector& operator=(const SmallVector& other) {
        if (this != &other) {
            clear();
            appendCopies(other.begin(), other.end());
        }
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept {
        if (this != &other) {
            clear();
            freeHeap();
            mBegin = inlineData();
            mEnd = mBegin;
            mCapacity = N;
            takeFrom(other);
        }
        return *this;
    }

    size_t size() const { return static_cast<size_t>(mEnd - mBegin); }
    size_t capacity() const { return mCapacity; }
    bool empty() const { return mBegin == mEnd; }
    // True while the elements live in the storage inside the object.
    bool isInline() const { return mBegin == inlineData(); }

    T* data() { return mBegin; }
    const T* data() const { return mBegin; }
    iterator begin() { return mBegin; }
    iterator end() { return mEnd; }
    const_iterator begin() const { return mBegin; }
    const_iterator end() const { return mEnd; }
    T& operator[](size_t i) { return mBegin[i]; }
    const T& operator[](size_t i) const { return mBegin[i]; }
    T& front() { return *mBegin; }
    T& back() { return *(mEnd - 1); }

    // Makes room for `count` elements; a larger storage follows the growth rule.
    void reserve(size_t count) {
        if (count > mCapacity) {
            grow(count);
        }
    }

    // New elements are value-initialised (zero for bytes). Shrinking keeps the storage.
    void resize(size_t count) {
        const size_t old = size();
        if (count <= old) {
            std::destroy(mBegin + count, mEnd);
        } else {
            reserve(count);
            std::uninitialized_value_construct(mBegin + old, mBegin + count);
        }
        mEnd = mBegin + count;
    }
    void resize(size_t count, const T& value) {
        const size_t old = size();
        if (count <= old) {
            std::destroy(mBegin + count, mEnd);
        } else if (count > mCapacity) {
            // Copy first: `value` may be an element that growing would move away.
            const T fill(value);
            grow(count);
            std::uninitialized_fill(mBegin + old, mBegin + count, fill);
        } else {
            std::uninitialized_fill(mBegin + old, mBegin + count, value);
        }
        mEnd = mBegin + count;
    }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size() == mCapacity) {
            // Build first: an argument may refer to an element that growing would move.
            T value(std::forward<Args>(args)...);
            grow(mCapacity + 1);
            ::new (static_cast<void*>(mEnd)) T(std::move(value));
        } else {
            ::new (static_cast<void*>(mEnd)) T(std::forward<Args>(args)...);
        }
        return *mEnd++;
    }
    void pop_back() {
        --mEnd;
        std::destroy_at(mEnd);
    }

    // Destroys the elements and keeps the storage.
    void clear() {
        std::destroy(mBegin, mEnd);
        mEnd = mBegin;
    }

private:
    T* inlineData() { return reinterpret_cast<T*>(mInline); }
    const T* inlineData() const { return reinterpret_cast<const T*>(mInline); }

    void freeHeap() {
        if (!isInline()) {
            ::operator delete(static_cast<void*>(mBegin), std::align_val_t(alignof(T)));
        }
    }

    void grow(size_t needed) {
        constexpr size_t kMaxElements = SIZE_MAX / sizeof(T);
        if (needed > kMaxElements) {
            NIMBREL_FATAL_GENERIC() << "SmallVector of " << needed << " elements is too large";
        }
        const size_t growth = mCapacity / 2 <= kMaxElements - mCapacity
                                  ? mCapacity + mCapacity / 2
                                  : kMaxElements;
        const size_t newCapacity = std::max(growth, needed);
        void* block = ::operator new(newCapacity * sizeof(T), std::align_val_t(alignof(T)),
                                     std::nothrow);
        if (!block) {
            NIMBREL_FATAL_GENERIC() << "out of memory for a SmallVector of " << newCapacity
                                    << " elements";
        }
        T* fresh = static_cast<T*>(block);
        const size_t count = size();
        std::uninitialized_move(mBegin, mEnd, fresh);
        std::destroy(mBegin, mEnd);
        freeHeap();
        mBegin = fresh;
        mEnd = fresh + count;
        mCapacity = newCapacity;
    }

    template <class It>
    void appendCopies(It first, It last) {
        reserve(size() + static_cast<size_t>(last - first));
        mEnd = std::uninitialized_copy(first, last, mEnd);
    }

    // Expects this vector empty on its inline storage.
    void takeFrom(SmallVector& other) noexcept {
        if (!other.isInline()) {
            mBegin = other.mBegin;
            mEnd = other.mEnd;
            mCapacity = other.mCapacity;
            other.mBegin = other.inlineData();
            other.mEnd = other.mBegin;
            other.mCapacity = N;
            return;
        }
        // Inline contents hold at most N elements, which this vector's inline storage holds too.
        const size_t count = std::min(other.size(), N);
        mEnd = std::uninitialized_move(other.mBegin, other.mBegin + count, mBegin);
        other.clear();
    }

    T* mBegin = inlineData();
    T* mEnd = inlineData();
    size_t mCapacity = N;
    alignas(T) unsigned char mInline[N == 0 ? 1 : N * sizeof(T)];
};

}  // namespace tavoro::base
