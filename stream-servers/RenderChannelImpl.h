#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/Lock.h"
#include "base/Stream.h"
#include "stream-servers/RenderChannel.h"

namespace cindra {

class RenderThread;

// A render channel joins one guest connection to one render thread: the guest side writes into
// the guest-to-host queue and reads the host-to-guest queue without blocking, the host side (the
// render thread's channel stream) blocks on them. Constructing a channel creates and starts its
// render thread; it must be stopped before it is destroyed, since destruction waits for the thread.
class RenderChannelImpl final : public RenderChannel {
public:
    static constexpr int32_t kGuestToHostCapacity = 1024;
    static constexpr int32_t kHostToGuestCapacity = 16;
    // While paused for a snapshot a full queue grows, up to this many buffers; snapshot loads
    // accept no more either.
    static constexpr int32_t kMaxQueueCapacity = 1 << 16;
    // How long a blocking read polls before it sleeps, at most.
    static constexpr uint64_t kSpinBeforeBlockingUs = 50;
    // A recycled heap block larger than this is freed instead of being kept for reuse.
    static constexpr size_t kMaxSpareCapacity = size_t{1} << 20;

    // With a load stream, the queues and then the render thread are restored from it.
    explicit RenderChannelImpl(tavoro::base::Stream* loadStream = nullptr);
    ~RenderChannelImpl() override;

    // Guest side.
    void setStateCallback(StateCallback callback) override;
    void addWantedEvents(State state) override;
    State state() override;
    IoResult tryWrite(ChannelBuffer&& buffer) override;
    IoResult tryRead(ChannelBuffer* buffer) override;
    IoResult readWithDeadline(ChannelBuffer* buffer, uint64_t deadlineUs) override;
    void stop() override;
    void saveState(tavoro::base::Stream* stream) override;

    // Host side. Queues a reply, waiting while the host-to-guest queue is full; false when the
    // queue is closed and the buffer was dropped.
    bool pushToGuest(ChannelBuffer&& buffer);
    // Takes the oldest guest send; blocking waits for one.
    IoResult pullFromGuest(ChannelBuffer* buffer, bool blocking);
    void stopFromHost();
    bool isStopped();
    RenderThread* renderThread() { return mRenderThread.get(); }

    // While paused, full queues accept more and empty queues answer Closed, so neither side waits.
    void pauseForSnapshot();
    void resumeAfterSnapshot();

    // The guest side's current spin before it blocks for a reply, in microseconds.
    uint32_t guestSpinBudgetUs() const {
        return mToGuest.spinBudgetUs.load(std::memory_order_relaxed);
    }

private:
    // Condition variables to signal once the channel lock is released, so that a woken thread
    // does not block at once on the lock its waker still holds.
    class Wakes {
    public:
        void add(tavoro::base::ConditionVariable* condition) { mPending[mCount++] = condition; }
        void signal() {
            for (int i = 0; i < mCount; ++i) mPending[i]->signal();
        }

    private:
        tavoro::base::ConditionVariable* mPending[2] = {};
        int mCount = 0;
    };

    struct PacketQueue {
        // `recycle`: heap blocks go back and forth between the queue and its users instead of
        // being freed (the host-to-guest queue: replies reuse the blocks the guest returns).
        PacketQueue(int32_t capacity, bool recycle)
            : limit(capacity),
              slots(static_cast<size_t>(std::min(capacity, kInitialSlots))),
              recycleBlocks(recycle) {}
        int32_t capacity() const { return limit; }
        bool full() const { return count == limit; }
        // The i-th queued buffer from the oldest.
        ChannelBuffer& queued(int32_t i) {
            return slots[static_cast<size_t>(readIndex + i) % slots.size()];
        }
        const ChannelBuffer& queued(int32_t i) const {
            return slots[static_cast<size_t>(readIndex + i) % slots.size()];
        }
        // Lays the queued buffers out from slot 0 in a slot array of `size` (>= count) slots.
        void relayout(size_t size);

        IoResult push(ChannelBuffer&& buffer, Wakes* wakes);
        IoResult pop(ChannelBuffer* buffer, Wakes* wakes);
        // Waits with `lock` (the channel's) held until a pop would not wait: a buffer is queued,
        // the queue is paused or closed. False when the deadline passed first.
        using Deadline = std::optional<tavoro::base::ConditionVariable::Clock::time_point>;
        bool waitReadable(tavoro::base::Lock& lock, Deadline deadline);
        bool wouldNotWait() const { return count > 0 || closed || snapshotPaused; }
        // Keeps `readable` in step; called after every change, under the channel lock.
        void publish() { readable.store(wouldNotWait(), std::memory_order_release); }
        void close();
        // Drops every queued buffer.
        void reset();
        // `staged`: buffers taken out of the queue that the reader has not used yet; they come
        // first on the stream.
        void save(tavoro::base::Stream* stream, const ChannelBuffer* staged,
                  size_t stagedCount) const;
        bool load(tavoro::base::Stream* stream);

        // The queue holds at most `limit` buffers; the slot array grows with the buffers that
        // are queued, up to the limit, so an idle connection holds a few slots only.
        static constexpr int32_t kInitialSlots = 16;
        int32_t limit;
        int32_t readIndex = 0;
        int32_t count = 0;
        bool closed = false;
        bool snapshotPaused = false;
        std::vector<ChannelBuffer> slots;
        tavoro::base::ConditionVariable notFull;
        tavoro::base::ConditionVariable notEmpty;
        // Threads blocked on each condition: nobody is signalled while nobody waits.
        int32_t fullWaiters = 0;
        int32_t emptyWaiters = 0;
        // wouldNotWait(), readable without the lock, for the spin before blocking.
        std::atomic<bool> readable{false};
        // The reader's current spin before blocking, in microseconds: it shrinks while spins
        // end without the queue becoming readable and the waits that follow them last longer
        // than a spin could, and goes back to the whole spin once a wait is that short again.
        std::atomic<uint32_t> spinBudgetUs{kSpinBeforeBlockingUs};
        const bool recycleBlocks;
    };

    // Takes the channel lock; refuses (fatally) a call from the channel's own state callback,
    // which would deadlock on the lock it runs under.
    class ChannelLock;

    // Polls `queue` without the lock for a short, bounded time (at most `limitUs` and the
    // queue's spin budget); a blocked thread takes tens of microseconds to wake, far longer than
    // the other side usually needs to answer. True when the queue became readable; else the
    // time the spin started, for noteBlockedWait.
    static bool spinUntilReadable(PacketQueue& queue, uint64_t limitUs, uint64_t* startUs);
    // After a spin that did not succeed and the wait that followed it (from `startUs` to now):
    // a spin is kept only while it would have covered such waits.
    static void noteBlockedWait(PacketQueue& queue, uint64_t startUs);

    void updateStateLocked();
    void fireLocked();
    bool loadLocked(tavoro::base::Stream* stream);

    StateCallback mCallback;
    std::unique_ptr<RenderThread> mRenderThread;
    tavoro::base::Lock mLock;
    uint32_t mState = Empty;
    uint32_t mWanted = Empty;
    PacketQueue mFromGuest{kGuestToHostCapacity, false};
    PacketQueue mToGuest{kHostToGuestCapacity, true};
    // Guest sends the host took out of mFromGuest in one go and has not read yet; only the
    // render thread touches them (and a snapshot while that thread is parked).
    static constexpr size_t kMaxStaged = 64;
    std::vector<ChannelBuffer> mStaged;
    size_t mStagedNext = 0;
};

// Moves `src` into `dst` the way the queues do: a heap block is handed over, inline contents are
// copied (into dst's heap block when it has one). `src` is left empty. With `keepSpare`, a heap
// block dst held is not freed but left to `src` (empty), for its owner to fill again.
void moveChannelBuffer(ChannelBuffer& dst, ChannelBuffer& src, bool keepSpare = false);

}  // namespace cindra
