#pragma once

// A single-producer, single-consumer byte ring in memory shared between the guest and the host.
// One side only advances write_pos, the other only read_pos; each reads the other's position with
// an acquire load and publishes its own after the copy. Positions are free-running 32-bit counters;
// the data lives inline (2048 bytes) or, through a view, in an external power-of-two buffer.
// Positions written by the other side are masked before use, so a misbehaving peer can never make
// an operation here touch memory outside the ring's data area.

#include <cstddef>
#include <cstdint>

struct shared_ring {
    uint32_t host_version;
    uint32_t guest_version;
    uint32_t write_pos;
    uint32_t write_pos_padding[13];  // keeps the read side on its own 64-byte line
    uint32_t read_pos;
    uint32_t read_live_count;
    uint32_t read_yield_count;
    uint32_t read_sleep_us_count;
    uint32_t read_pos_padding[12];
    uint8_t buf[2048];
    uint32_t state;
};

static_assert(sizeof(shared_ring) == 2180, "shared_ring is a fixed shared layout");
static_assert(offsetof(shared_ring, host_version) == 0);
static_assert(offsetof(shared_ring, guest_version) == 4);
static_assert(offsetof(shared_ring, write_pos) == 8);
static_assert(offsetof(shared_ring, read_pos) == 64);
static_assert(offsetof(shared_ring, read_live_count) == 68);
static_assert(offsetof(shared_ring, read_yield_count) == 72);
static_assert(offsetof(shared_ring, read_sleep_us_count) == 76);
static_assert(offsetof(shared_ring, buf) == 128);
static_assert(offsetof(shared_ring, state) == 2176);

// An external data area for a ring (host memory).
struct shared_ring_view {
    uint8_t* buf;
    uint32_t size;  // a power of two
    uint32_t mask;  // size - 1
};

inline constexpr uint32_t kSharedRingInlineSize = 2048;
// errno value of a step-wise operation that stopped early.
inline constexpr int kSharedRingTryAgain = -11;
// A wait timeout that never expires.
inline constexpr uint64_t kSharedRingNoTimeout = ~uint64_t(0);

enum SharedRingSyncState : uint32_t {
    SHARED_RING_SYNC_IDLE = 0,
    SHARED_RING_SYNC_PRODUCER_ACTIVE = 1,
    SHARED_RING_SYNC_CONSUMER_HANGING_UP = 2,
    SHARED_RING_SYNC_HUNG_UP = 3,
};

void shared_ring_init(shared_ring* r);
// Valid sizes are 1 to 2^31; the view takes the largest power of two not above `size`.
uint32_t shared_ring_view_init(shared_ring_view* v, uint8_t* buf, uint32_t size);
void shared_ring_init_with_view(shared_ring* r, shared_ring_view* v, uint8_t* buf, uint32_t size);
uint32_t shared_ring_log2(uint32_t size);
uint32_t shared_ring_view_offset(const shared_ring_view* v, uint32_t position);

bool shared_ring_can_write(const shared_ring* r, uint32_t n);
bool shared_ring_can_read(const shared_ring* r, uint32_t n);
bool shared_ring_view_can_write(const shared_ring* r, const shared_ring_view* v, uint32_t n);
bool shared_ring_view_can_read(const shared_ring* r, const shared_ring_view* v, uint32_t n);
uint32_t shared_ring_available_read(const shared_ring* r, const shared_ring_view* v);
uint32_t shared_ring_available_write(const shared_ring* r, const shared_ring_view* v);

// Step-wise transfers: the number of whole steps done; errno is kSharedRingTryAgain when they
// stopped early, 0 when all were done.
long shared_ring_write(shared_ring* r, const void* data, uint32_t step_size, uint32_t steps);
long shared_ring_read(shared_ring* r, void* data, uint32_t step_size, uint32_t steps);
long shared_ring_view_write(shared_ring* r, const shared_ring_view* v, const void* data,
                            uint32_t step_size, uint32_t steps);
long shared_ring_view_read(shared_ring* r, const shared_ring_view* v, void* data,
                           uint32_t step_size, uint32_t steps);
long shared_ring_advance_write(shared_ring* r, uint32_t step_size, uint32_t steps);
long shared_ring_advance_read(shared_ring* r, uint32_t step_size, uint32_t steps);

// Copies n readable bytes without consuming them: 0, or -1 when fewer are readable.
int shared_ring_copy_contents(const shared_ring* r, const shared_ring_view* v, uint32_t n,
                              void* dest);

void shared_ring_yield();

// Wait until n bytes fit (are readable), escalating from pause instructions to 2 ms sleeps;
// false once timeout_us (monotonic clock) has passed. kSharedRingNoTimeout never expires.
bool shared_ring_wait_write(const shared_ring* r, const shared_ring_view* v, uint32_t n,
                            uint64_t timeout_us);
bool shared_ring_wait_read(shared_ring* r, const shared_ring_view* v, uint32_t n,
                           uint64_t timeout_us);

// Whole transfers in chunks (half the view, or 1024 bytes inline); the bytes moved. The abort
// forms give up, also while waiting, once *abort_ptr equals abort_value.
uint32_t shared_ring_write_fully(shared_ring* r, const shared_ring_view* v, const void* data,
                                 uint32_t bytes);
uint32_t shared_ring_read_fully(shared_ring* r, const shared_ring_view* v, void* data,
                                uint32_t bytes);
uint32_t shared_ring_write_fully_with_abort(shared_ring* r, const shared_ring_view* v,
                                            const void* data, uint32_t bytes, int32_t abort_value,
                                            const uint32_t* abort_ptr);
uint32_t shared_ring_read_fully_with_abort(shared_ring* r, const shared_ring_view* v, void* data,
                                           uint32_t bytes, int32_t abort_value,
                                           const uint32_t* abort_ptr);

// Hang-up agreement on the state word.
void shared_ring_sync_init(shared_ring* r);
bool shared_ring_producer_acquire(shared_ring* r);
bool shared_ring_producer_acquire_from_hangup(shared_ring* r);
void shared_ring_producer_wait_hangup(shared_ring* r);
void shared_ring_producer_idle(shared_ring* r);
bool shared_ring_consumer_hangup(shared_ring* r);
void shared_ring_consumer_wait_producer_idle(shared_ring* r);
void shared_ring_consumer_hung_up(shared_ring* r);

// Atomic access to words of shared memory that the other side writes concurrently.
inline uint32_t shared_ring_load_acquire(const uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
inline void shared_ring_store_release(uint32_t* word, uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
