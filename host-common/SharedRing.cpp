/*
 * Moves bytes through a single-producer, single-consumer ring, either step by step or as whole
 * transfers that wait for room or data. The transfer calls end in moveSteps, which checks the
 * room, copies, and then advances the position owned by the calling side. A null view selects the
 * ring's inline buffer, a view its external one. The blocking transfers pair waitUntil with a
 * one-step transfer per chunk. The state word settles which side may go on around a hang-up; the
 * transfers do not look at it.
 */
#include "host-common/SharedRing.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

// 2047 for the 2048-byte buffer: position & 2047 is the index, and the same number is the most
// bytes the inline ring holds.
constexpr uint32_t kInlineMask = kSharedRingInlineSize - 1;

uint32_t loadOwn(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }

// The data area positions are taken modulo: inline, or the view's.
struct Area {
    uint8_t* data;
    uint32_t mask;
};

Area areaOf(shared_ring* r, const shared_ring_view* v) {
    return v ? Area{v->buf, v->mask} : Area{r->buf, kInlineMask};
}

uint32_t maskOf(const shared_ring_view* v) { return v ? v->mask : kInlineMask; }

// Unsigned subtraction survives the wrap of the counters: write_pos 149 minus read_pos 0xffffffcd
// is 200. The mask then bounds the result, whatever the other side stored.
uint32_t readable(const shared_ring* r, uint32_t mask) {
    return (shared_ring_load_acquire(&r->write_pos) - shared_ring_load_acquire(&r->read_pos)) &
           mask;
}

// One byte stays free, so that equal positions can only mean empty. An empty inline ring gives (0
// - 1) & 2047 = 2047, one holding 2047 bytes gives -2048 & 2047 = 0.
uint32_t writable(const shared_ring* r, uint32_t mask) {
    return (shared_ring_load_acquire(&r->read_pos) - shared_ring_load_acquire(&r->write_pos) - 1) &
           mask;
}

// Copies one step into or out of the area at `index`, wrapping at its end. `step` never exceeds
// the mask, so both pieces stay inside the area.
void copyIn(const Area& area, uint32_t index, const uint8_t* data, uint32_t step) {
    if (step == 0) return;  // a caller with nothing to copy may pass no buffer
    const uint32_t size = area.mask + 1;
    // Index 2000 with a step of 100 in 2048 bytes puts 48 bytes at the end and 52 at the start.
    // Without a wrap, first equals step and the second copy has length 0.
    const uint32_t first = step < size - index ? step : size - index;
    std::memcpy(area.data + index, data, first);
    std::memcpy(area.data, data + first, step - first);
}

void copyOut(const Area& area, uint32_t index, uint8_t* data, uint32_t step) {
    if (step == 0) return;
    const uint32_t size = area.mask + 1;
    const uint32_t first = step < size - index ? step : size - index;
    std::memcpy(data, area.data + index, first);
    std::memcpy(data + first, area.data, step - first);
}

// One side's step-wise transfer: the writer copies in and advances write_pos, the reader copies
// out and advances read_pos; each reads the other side's position with an acquire load.
template <bool kWrite>
long moveSteps(shared_ring* r, const shared_ring_view* v, uint8_t* data, uint32_t step,
               uint32_t steps, bool copy) {
    const Area area = areaOf(r, v);
    uint32_t* own = kWrite ? &r->write_pos : &r->read_pos;
    const uint32_t* other = kWrite ? &r->read_pos : &r->write_pos;
    for (uint32_t i = 0; i < steps; ++i) {
        const uint32_t pos = loadOwn(own);
        // Loaded afresh for each step, so room or data that the other side provides during the
        // call still counts. The acquire pairs with its position update: its copy is complete
        // before this side touches the bytes.
        const uint32_t peer = shared_ring_load_acquire(other);
        const uint32_t fits = (kWrite ? peer - pos - 1 : peer - pos) & area.mask;
        if (fits < step) {
            errno = kSharedRingTryAgain;
            return i;
        }
        // The advance calls arrive with copy false and a null data, so the pointer must be neither
        // used nor moved.
        if (copy) {
            if (kWrite) {
                copyIn(area, pos & area.mask, data, step);
            } else {
                copyOut(area, pos & area.mask, data, step);
            }
            data += step;
        }
        // Must follow the copy: it hands the written bytes to the reader, or the freed space to
        // the writer. Advanced earlier, the other side could read bytes not yet stored or
        // overwrite bytes not yet read.
        __atomic_fetch_add(own, step, __ATOMIC_SEQ_CST);
    }
    errno = 0;
    return steps;
}

long writeSteps(shared_ring* r, const shared_ring_view* v, const uint8_t* data, uint32_t step,
                uint32_t steps, bool copy) {
    return moveSteps<true>(r, v, const_cast<uint8_t*>(data), step, steps, copy);
}

long readSteps(shared_ring* r, const shared_ring_view* v, uint8_t* data, uint32_t step,
               uint32_t steps, bool copy) {
    return moveSteps<false>(r, v, data, step, steps, copy);
}

uint64_t monotonicNowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void addCounter(uint32_t* counter, uint32_t value) {
    __atomic_fetch_add(counter, value, __ATOMIC_RELAXED);
}

// A null pointer means the wait cannot be aborted. The word is compared as signed, so an abort
// value of -1 matches 0xffffffff.
bool aborted(int32_t abortValue, const uint32_t* abortPtr) {
    return abortPtr &&
           static_cast<int32_t>(shared_ring_load_acquire(abortPtr)) == abortValue;
}

// The waiting of Algorithm "wait": pause, an extra pause after 1 ms, 2 ms sleeps after 2 ms.
// Deadlines are on the monotonic clock. Gives up on the timeout, or when aborted.
bool waitUntil(shared_ring* r, const shared_ring_view* v, uint32_t n, bool readSide,
               uint64_t timeoutUs, int32_t abortValue, const uint32_t* abortPtr) {
    const uint32_t mask = maskOf(v);
    // n must not exceed the mask, or this never becomes true: an inline ring has at most 2047
    // bytes to offer.
    auto fits = [&] { return (readSide ? readable(r, mask) : writable(r, mask)) >= n; };
    const uint64_t start = monotonicNowUs();
    bool ok = fits();
    while (!ok) {
        shared_ring_yield();
        const uint64_t elapsed = monotonicNowUs() - start;
        if (elapsed >= 1001) {
            shared_ring_yield();
            if (readSide) addCounter(&r->read_yield_count, 1);
        }
        if (elapsed >= 2001) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (readSide) addCounter(&r->read_sleep_us_count, 2000);
        }
        // elapsed was taken before the sleep, so a wait can outlast its timeout. With 3000 us, a
        // pass at 2001 us sleeps and goes on; the next, near 4001 us, sleeps once more and then
        // gives up.
        if ((timeoutUs != kSharedRingNoTimeout && elapsed > timeoutUs) ||
            aborted(abortValue, abortPtr)) {
            return false;
        }
        ok = fits();
    }
    if (readSide) addCounter(&r->read_live_count, 1);
    return true;
}

// Half of a 4096-byte view can fit, as up to 4095 bytes are free; a chunk of the full 4096 never
// would, because one byte stays unused.
uint32_t chunkLimit(const shared_ring_view* v) {
    if (!v) return 1024;
    return v->size >= 2 ? v->size / 2 : 1;
}

}  // namespace

// Resetting both positions discards whatever the ring held, so neither side may be transferring.
// guest_version and the bytes in buf are left alone, and state ends at 0, which is
// SHARED_RING_SYNC_IDLE.
void shared_ring_init(shared_ring* r) {
    r->host_version = 1;
    __atomic_store_n(&r->write_pos, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&r->read_pos, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&r->read_live_count, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&r->read_yield_count, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&r->read_sleep_us_count, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&r->state, 0, __ATOMIC_SEQ_CST);
}

uint32_t shared_ring_log2(uint32_t size) {
    if (size == 0) return 0;
    // Rounds down: 4095 has 20 leading zero bits, giving 11, and 4096 has 19, giving 12.
    return 31u - static_cast<uint32_t>(__builtin_clz(size));
}

uint32_t shared_ring_view_init(shared_ring_view* v, uint8_t* buf, uint32_t size) {
    // Rounding a nonzero size down keeps the view within the caller's buffer: 3000 becomes 2048
    // and the last 952 bytes go unused. Only with a power of two does & mask act as a modulo.
    const uint32_t viewSize = size == 0 ? 1 : (1u << shared_ring_log2(size));
    v->buf = buf;
    v->size = viewSize;
    v->mask = viewSize - 1;
    return v->mask;
}

void shared_ring_init_with_view(shared_ring* r, shared_ring_view* v, uint8_t* buf, uint32_t size) {
    shared_ring_init(r);
    shared_ring_view_init(v, buf, size);
}

uint32_t shared_ring_view_offset(const shared_ring_view* v, uint32_t position) {
    return position & v->mask;
}

bool shared_ring_can_write(const shared_ring* r, uint32_t n) {
    return writable(r, kInlineMask) >= n;
}
bool shared_ring_can_read(const shared_ring* r, uint32_t n) {
    return readable(r, kInlineMask) >= n;
}
bool shared_ring_view_can_write(const shared_ring* r, const shared_ring_view* v, uint32_t n) {
    return writable(r, v->mask) >= n;
}
bool shared_ring_view_can_read(const shared_ring* r, const shared_ring_view* v, uint32_t n) {
    return readable(r, v->mask) >= n;
}
uint32_t shared_ring_available_read(const shared_ring* r, const shared_ring_view* v) {
    return readable(r, maskOf(v));
}
uint32_t shared_ring_available_write(const shared_ring* r, const shared_ring_view* v) {
    return writable(r, maskOf(v));
}

long shared_ring_write(shared_ring* r, const void* data, uint32_t step_size, uint32_t steps) {
    return writeSteps(r, nullptr, static_cast<const uint8_t*>(data), step_size, steps, true);
}
long shared_ring_read(shared_ring* r, void* data, uint32_t step_size, uint32_t steps) {
    return readSteps(r, nullptr, static_cast<uint8_t*>(data), step_size, steps, true);
}
long shared_ring_view_write(shared_ring* r, const shared_ring_view* v, const void* data,
                            uint32_t step_size, uint32_t steps) {
    return writeSteps(r, v, static_cast<const uint8_t*>(data), step_size, steps, true);
}
long shared_ring_view_read(shared_ring* r, const shared_ring_view* v, void* data,
                           uint32_t step_size, uint32_t steps) {
    return readSteps(r, v, static_cast<uint8_t*>(data), step_size, steps, true);
}
// Publishes the bytes without storing them, so their content must already be in the area from the
// write position on.
long shared_ring_advance_write(shared_ring* r, uint32_t step_size, uint32_t steps) {
    return writeSteps(r, nullptr, nullptr, step_size, steps, false);
}
long shared_ring_advance_read(shared_ring* r, uint32_t step_size, uint32_t steps) {
    return readSteps(r, nullptr, nullptr, step_size, steps, false);
}

int shared_ring_copy_contents(const shared_ring* r, const shared_ring_view* v, uint32_t n,
                              void* dest) {
    const uint32_t mask = maskOf(v);
    if (readable(r, mask) < n) {
        return -1;
    }
    const Area area = v ? Area{v->buf, v->mask} : Area{const_cast<uint8_t*>(r->buf), kInlineMask};
    // The relaxed load of read_pos makes this a call for the reading side, the one that moves that
    // position. It is not advanced here, so a later read returns the same bytes.
    copyOut(area, loadOwn(&r->read_pos) & mask, static_cast<uint8_t*>(dest), n);
    return 0;
}

void shared_ring_yield() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool shared_ring_wait_write(const shared_ring* r, const shared_ring_view* v, uint32_t n,
                            uint64_t timeout_us) {
    // waitUntil updates counters for the read side only, so the ring stays unmodified here despite
    // the cast.
    return waitUntil(const_cast<shared_ring*>(r), v, n, false, timeout_us, 0, nullptr);
}

bool shared_ring_wait_read(shared_ring* r, const shared_ring_view* v, uint32_t n,
                           uint64_t timeout_us) {
    return waitUntil(r, v, n, true, timeout_us, 0, nullptr);
}

uint32_t shared_ring_write_fully_with_abort(shared_ring* r, const shared_ring_view* v,
                                            const void* data, uint32_t bytes, int32_t abort_value,
                                            const uint32_t* abort_ptr) {
    if (bytes == 0) return 0;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    const uint32_t limit = chunkLimit(v);
    uint32_t total = 0;
    // The body runs before the first abort check, so a chunk that fits at once is written even if
    // the abort word is already set.
    do {
        const uint32_t chunk = bytes - total < limit ? bytes - total : limit;
        if (waitUntil(r, v, chunk, false, kSharedRingNoTimeout, abort_value, abort_ptr)) {
            total += static_cast<uint32_t>(writeSteps(r, v, src + total, chunk, 1, true)) * chunk;
        }
    } while (!aborted(abort_value, abort_ptr) && total < bytes);
    return total;
}

uint32_t shared_ring_read_fully_with_abort(shared_ring* r, const shared_ring_view* v, void* data,
                                           uint32_t bytes, int32_t abort_value,
                                           const uint32_t* abort_ptr) {
    if (bytes == 0) return 0;
    uint8_t* dst = static_cast<uint8_t*>(data);
    const uint32_t limit = chunkLimit(v);
    uint32_t total = 0;
    do {
        shared_ring_yield();
        const uint32_t chunk = bytes - total < limit ? bytes - total : limit;
        // Bytes are consumed chunk by chunk, so an aborted read has already taken the returned
        // count out of the ring.
        if (waitUntil(r, v, chunk, true, kSharedRingNoTimeout, abort_value, abort_ptr)) {
            total += static_cast<uint32_t>(readSteps(r, v, dst + total, chunk, 1, true)) * chunk;
        }
    } while (!aborted(abort_value, abort_ptr) && total < bytes);
    return total;
}

uint32_t shared_ring_write_fully(shared_ring* r, const shared_ring_view* v, const void* data,
                                 uint32_t bytes) {
    return shared_ring_write_fully_with_abort(r, v, data, bytes, 0, nullptr);
}

uint32_t shared_ring_read_fully(shared_ring* r, const shared_ring_view* v, void* data,
                                uint32_t bytes) {
    return shared_ring_read_fully_with_abort(r, v, data, bytes, 0, nullptr);
}

namespace {
bool exchangeState(shared_ring* r, uint32_t from, uint32_t to) {
    // On failure the builtin stores the observed value in from, a local copy here, so callers
    // learn only that the state differed.
    return __atomic_compare_exchange_n(&r->state, &from, to, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
// Spins without a timeout or sleep until it sees exactly this value.
void waitState(shared_ring* r, uint32_t value) {
    while (__atomic_load_n(&r->state, __ATOMIC_SEQ_CST) != value) {
        shared_ring_yield();
    }
}
// Unconditional, unlike exchangeState: it overwrites any state, so the caller must be the side
// whose turn it is.
void setState(shared_ring* r, uint32_t value) {
    __atomic_exchange_n(&r->state, value, __ATOMIC_SEQ_CST);
}
}  // namespace

void shared_ring_sync_init(shared_ring* r) { setState(r, SHARED_RING_SYNC_IDLE); }
// This and shared_ring_consumer_hangup both start from IDLE with a compare-and-exchange, so when
// they race one wins and the other gets false.
bool shared_ring_producer_acquire(shared_ring* r) {
    return exchangeState(r, SHARED_RING_SYNC_IDLE, SHARED_RING_SYNC_PRODUCER_ACTIVE);
}
// A hang-up takes the state through 0, 2 and 3; this call takes it from 3 to 1, where
// shared_ring_producer_acquire would fail.
bool shared_ring_producer_acquire_from_hangup(shared_ring* r) {
    return exchangeState(r, SHARED_RING_SYNC_HUNG_UP, SHARED_RING_SYNC_PRODUCER_ACTIVE);
}
void shared_ring_producer_wait_hangup(shared_ring* r) { waitState(r, SHARED_RING_SYNC_HUNG_UP); }
void shared_ring_producer_idle(shared_ring* r) { setState(r, SHARED_RING_SYNC_IDLE); }
bool shared_ring_consumer_hangup(shared_ring* r) {
    return exchangeState(r, SHARED_RING_SYNC_IDLE, SHARED_RING_SYNC_CONSUMER_HANGING_UP);
}
void shared_ring_consumer_wait_producer_idle(shared_ring* r) {
    waitState(r, SHARED_RING_SYNC_IDLE);
}
void shared_ring_consumer_hung_up(shared_ring* r) { setState(r, SHARED_RING_SYNC_HUNG_UP); }
