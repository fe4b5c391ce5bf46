#pragma once

// The ring through which memory events pass from the allocating threads to the consumer's worker:
// each event is copied by value into consecutive fixed slots of a block taken once, so that a
// hand-over allocates nothing, takes no lock and reads nothing the worker wrote except the
// worker's read position.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "stream-servers/vulkan/MemoryAllocationEvents.h"

namespace zandle_vk {

// Any number of threads put, one thread takes. Events come out in the order their puts claimed
// their slots, which keeps each thread's own order and orders a put that finished before another
// began ahead of it.
class MemoryEventRing {
public:
    static constexpr size_t kSlotBytes = 64;
    // A tag's text is carried up to this length; a longer one is cut (with a warning).
    static constexpr size_t kMaxTagBytes = 4096;

    enum class PutResult {
        Written,
        // Written, and the ring is now at least half full.
        WrittenHalfFull,
        // No room: nothing written.
        Full,
        // Closed: nothing written, nor will be.
        Closed,
    };
    enum class TakeResult {
        Taken,
        Empty,
        // The next event's slots are claimed but its writer has not finished yet.
        Pending,
    };

    // `slotCount` is rounded up to a power of two (at least 64).
    explicit MemoryEventRing(size_t slotCount);
    MemoryEventRing(const MemoryEventRing&) = delete;
    MemoryEventRing& operator=(const MemoryEventRing&) = delete;

    // Any thread. Never waits. A free event's tag id is not carried (the worker sets it).
    PutResult put(const MemoryEvent& event, uint64_t timestamp);
    // Later puts give Closed. Returns the end of what was claimed before: the position the
    // taker reaches once it has every event put before the close.
    uint64_t close();
    bool closed() const;

    // The taking thread only. Taken: `event` points to the event, which stays the ring's and
    // valid until the next take (the ring makes each kind again in one place, keeping its
    // members' room).
    TakeResult take(MemoryEvent*& event, uint64_t& timestamp);
    // The position after the last event taken.
    uint64_t readPosition() const { return mReadPosition; }
    // The end of the slots claimed so far (published or not).
    uint64_t claimedEnd() const;
    // Lets the writers reuse the slots of the events taken so far. take() does so now and then by
    // itself; the taker calls it when it stops taking for a while.
    void releaseTaken();

    size_t slotCount() const { return mSlotCount; }

private:
    struct alignas(kSlotBytes) Slot {
        // One more than the position of the event that starts in this slot, once it is written.
        std::atomic<uint64_t> published{0};
        unsigned char payload[kSlotBytes - sizeof(uint64_t)];
    };
    static constexpr size_t kPayloadBytes = sizeof(Slot::payload);
    static constexpr uint64_t kClosedBit = uint64_t{1} << 63;

    Slot& slotAt(uint64_t position) { return mSlots[position & (mSlotCount - 1)]; }

    const size_t mSlotCount;
    std::unique_ptr<Slot[]> mSlots;
    // Written by the writers.
    alignas(kSlotBytes) std::atomic<uint64_t> mClaimed{0};
    // Written by the taker when it lets slots go; read by the writers.
    alignas(kSlotBytes) std::atomic<uint64_t> mReleased{0};
    // The taker's own.
    alignas(kSlotBytes) uint64_t mReadPosition = 0;
    std::vector<unsigned char> mRecord;
    MemoryEvent mTaken[std::variant_size_v<MemoryEvent>];
};

}  // namespace zandle_vk
