#pragma once

#include <cstdint>
#include <functional>

#include "base/SmallVector.h"
#include "base/Stream.h"

namespace cindra {

// The bytes of one guest send or one reply: up to 512 bytes inline, larger ones on the heap
// (handed over without a copy when moved).
using ChannelBuffer = tavoro::base::SmallVector<char, 512>;

// The guest side of a render channel: it writes the guest's command bytes and reads replies
// without blocking, and is told through a callback when wanted state bits become true.
class RenderChannel {
public:
    // State bits.
    enum State : uint32_t {
        Empty = 0,
        CanRead = 1,   // the host-to-guest queue holds a buffer
        CanWrite = 2,  // the guest-to-host queue is open and not full
        Stopped = 4,   // the host-to-guest queue is closed
    };

    enum class IoResult : int32_t {
        Ok = 0,
        TryAgain = 1,
        Closed = 2,  // also an empty queue that is paused for a snapshot
        Timeout = 3,
    };

    // Runs with the channel's lock held (except when installed through setStateCallback), so it
    // must not call back into the channel.
    using StateCallback = std::function<void(State)>;

    virtual ~RenderChannel() = default;

    // Replaces the callback, then reports wanted bits that are already true.
    virtual void setStateCallback(StateCallback callback) = 0;
    // Asks to be told once when any of `state` becomes true.
    virtual void addWantedEvents(State state) = 0;
    virtual State state() = 0;
    // Queues a guest send; on Ok the buffer has been taken, otherwise it is left as it was.
    virtual IoResult tryWrite(ChannelBuffer&& buffer) = 0;
    virtual IoResult tryRead(ChannelBuffer* buffer) = 0;
    // Waits for a reply until `deadlineUs`, in microseconds of the monotonic clock
    // (tavoro::base::monotonicUs).
    virtual IoResult readWithDeadline(ChannelBuffer* buffer, uint64_t deadlineUs) = 0;
    // The guest closed its connection: closes both queues; no callback is called afterwards.
    virtual void stop() = 0;
    // Writes both queues, the state bits and the render thread's snapshot.
    virtual void saveState(tavoro::base::Stream* stream) = 0;
};

}  // namespace cindra
