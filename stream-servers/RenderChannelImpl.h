#pragma once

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

private:
    struct PacketQueue {
        explicit PacketQueue(int32_t capacity) : slots(static_cast<size_t>(capacity)) {}
        int32_t capacity() const { return static_cast<int32_t>(slots.size()); }
        bool full() const { return count == capacity(); }

        IoResult push(ChannelBuffer&& buffer);
        IoResult pop(ChannelBuffer* buffer);
        // Pops once a buffer is queued, the queue is paused, or it is closed (Closed); with a
        // deadline, Timeout when it passes first. Waits with `lock` (the channel's) held.
        using Deadline = std::optional<tavoro::base::ConditionVariable::Clock::time_point>;
        IoResult popWaiting(tavoro::base::Lock& lock, ChannelBuffer* buffer, Deadline deadline);
        void close();
        // Drops every queued buffer.
        void reset();
        void save(tavoro::base::Stream* stream) const;
        bool load(tavoro::base::Stream* stream);

        int32_t readIndex = 0;
        int32_t count = 0;
        bool closed = false;
        bool snapshotPaused = false;
        std::vector<ChannelBuffer> slots;
        tavoro::base::ConditionVariable notFull;
        tavoro::base::ConditionVariable notEmpty;
    };

    // Takes the channel lock; refuses (fatally) a call from the channel's own state callback,
    // which would deadlock on the lock it runs under.
    class ChannelLock;

    void updateStateLocked();
    void fireLocked();
    bool loadLocked(tavoro::base::Stream* stream);

    StateCallback mCallback;
    std::unique_ptr<RenderThread> mRenderThread;
    tavoro::base::Lock mLock;
    uint32_t mState = Empty;
    uint32_t mWanted = Empty;
    PacketQueue mFromGuest{kGuestToHostCapacity};
    PacketQueue mToGuest{kHostToGuestCapacity};
};

// Moves `src` into `dst` the way the queues do: a heap block is handed over, inline contents are
// copied (into dst's heap block when it has one). `src` is left empty.
void moveChannelBuffer(ChannelBuffer& dst, ChannelBuffer& src);

}  // namespace cindra
