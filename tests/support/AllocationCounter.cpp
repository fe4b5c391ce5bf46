/*
 * Feeds heap allocations and releases, as signed byte changes, into one function that keeps a
 * process-wide total, its peak and a per-thread count. Under a sanitizer the changes come from
 * hooks registered during static initialisation. Otherwise they come from the malloc family
 * defined at the end, which forwards to the C library's internal allocator. The counters use
 * relaxed atomics, so a reading is a snapshot that other threads may already have moved on.
 */
#include "tests/support/AllocationCounter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NIMBREL_COUNT_WITH_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NIMBREL_COUNT_WITH_SANITIZER_HOOKS 1
#endif
#endif

#ifdef NIMBREL_COUNT_WITH_SANITIZER_HOOKS
// The sanitizer runtime's allocator interface (not every compiler ships its header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace nimbrel::testing {
namespace {

std::atomic<int64_t> gCurrent{0};
std::atomic<int64_t> gPeak{0};
thread_local int64_t tAllocations = 0;  // zero-initialised: taking it allocates nothing

// Runs inside malloc and free, so it must not allocate, or it would call itself again. fetch_add
// returns the old total, hence the added bytes: 100 held plus 50 gives 150. A failed exchange
// reloads the peak, so the loop ends once another thread has stored one at least as high.
void counted(int64_t bytes) {
    if (bytes > 0) ++tAllocations;
    const int64_t now = gCurrent.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    int64_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

#ifdef NIMBREL_COUNT_WITH_SANITIZER_HOOKS
void onMalloc(const volatile void*, size_t size) { counted(static_cast<int64_t>(size)); }
void onFree(const volatile void* p) {
    if (p) counted(-static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}
[[maybe_unused]] const bool gHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
#endif

}  // namespace

int64_t AllocationCounter::current() { return gCurrent.load(std::memory_order_relaxed); }
int64_t AllocationCounter::peak() { return gPeak.load(std::memory_order_relaxed); }
int64_t AllocationCounter::threadAllocations() { return tAllocations; }
void AllocationCounter::resetPeak() { gPeak.store(current(), std::memory_order_relaxed); }

}  // namespace nimbrel::testing

#ifndef NIMBREL_COUNT_WITH_SANITIZER_HOOKS
// The C library's own allocator under its internal names; each entry point counts the usable
// size of the blocks it hands out and takes back.
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
void* track(void* p) {
    if (p) nimbrel::testing::counted(static_cast<int64_t>(malloc_usable_size(p)));
    return p;
}
void untrack(void* p) {
    if (p) nimbrel::testing::counted(-static_cast<int64_t>(malloc_usable_size(p)));
}
}  // namespace

extern "C" {
void* malloc(size_t size) { return track(__libc_malloc(size)); }
void free(void* p) {
    // The size has to be read while the block is still allocated.
    untrack(p);
    __libc_free(p);
}
void* calloc(size_t count, size_t size) { return track(__libc_calloc(count, size)); }
void* realloc(void* p, size_t size) {
    const size_t before = p ? malloc_usable_size(p) : 0;
    void* moved = __libc_realloc(p, size);
    if (moved) {
        // Only the difference is counted: growing from 64 to 128 usable bytes adds 64 and one to
        // the thread's count, while shrinking leaves that count alone.
        nimbrel::testing::counted(static_cast<int64_t>(malloc_usable_size(moved)) -
                                  static_cast<int64_t>(before));
    } else if (size == 0) {
        // Null for size zero means the old block was freed; null for any other size leaves it
        // allocated, so nothing is subtracted.
        nimbrel::testing::counted(-static_cast<int64_t>(before));
    }
    return moved;
}
void* memalign(size_t alignment, size_t size) { return track(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    // A power of two shares no bits with its predecessor: 64 & 63 is 0, but 24 & 23 is 16 and is
    // refused.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t size) { return memalign(4096, size); }
}
#endif
