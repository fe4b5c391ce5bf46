#include "stream-servers/RenderChannelImpl.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "base/Log.h"
#include "base/System.h"
#include "stream-servers/RenderThread.h"

namespace cindra {

using tavoro::base::AutoLock;
using IoResult = RenderChannel::IoResult;

namespace {
// The channel whose state callback is running on this thread.
thread_local const RenderChannelImpl* tFiringChannel = nullptr;
}  // namespace

class RenderChannelImpl::ChannelLock : public AutoLock {
public:
    explicit ChannelLock(RenderChannelImpl* channel) : AutoLock(checked(channel)->mLock) {}

private:
    static RenderChannelImpl* checked(RenderChannelImpl* channel) {
        if (tFiringChannel == channel) {
            NIMBREL_FATAL_GENERIC() << "a render channel's state callback called into its channel";
        }
        return channel;
    }
};

void moveChannelBuffer(ChannelBuffer& dst, ChannelBuffer& src) {
    if (!src.isInline()) {
        dst = std::move(src);
        return;
    }
    // Inline contents fit any heap block and the inline bytes alike.
    const size_t size = src.size();
    dst.clear();
    dst.resize(size);
    std::memcpy(dst.data(), src.data(), size);
    src.clear();
}

IoResult RenderChannelImpl::PacketQueue::push(ChannelBuffer&& buffer) {
    if (closed) {
        return IoResult::Closed;
    }
    if (full()) {
        if (!snapshotPaused || capacity() >= kMaxQueueCapacity) {
            return IoResult::TryAgain;
        }
        std::vector<ChannelBuffer> grown(static_cast<size_t>(capacity()) * 2);
        for (int32_t i = 0; i < count; ++i) {
            grown[static_cast<size_t>(i)] =
                std::move(slots[static_cast<size_t>((readIndex + i) % capacity())]);
        }
        slots = std::move(grown);
        readIndex = 0;
    }
    moveChannelBuffer(slots[static_cast<size_t>((readIndex + count) % capacity())], buffer);
    if (count++ == 0) {
        notEmpty.signal();
    }
    return IoResult::Ok;
}

IoResult RenderChannelImpl::PacketQueue::pop(ChannelBuffer* buffer) {
    if (count == 0) {
        return closed || snapshotPaused ? IoResult::Closed : IoResult::TryAgain;
    }
    moveChannelBuffer(*buffer, slots[static_cast<size_t>(readIndex)]);
    readIndex = (readIndex + 1) % capacity();
    if (count-- == capacity()) {
        notFull.signal();
    }
    return IoResult::Ok;
}

IoResult RenderChannelImpl::PacketQueue::popWaiting(tavoro::base::Lock& lock,
                                                    ChannelBuffer* buffer, Deadline deadline) {
    for (;;) {
        if (count > 0 || snapshotPaused) {
            return pop(buffer);
        }
        if (closed) {
            return IoResult::Closed;
        }
        if (!deadline) {
            notEmpty.wait(lock);
        } else if (tavoro::base::ConditionVariable::Clock::now() >= *deadline) {
            return IoResult::Timeout;
        } else {
            notEmpty.waitUntil(lock, *deadline);
        }
    }
}

void RenderChannelImpl::PacketQueue::close() {
    closed = true;
    if (full()) {
        notFull.broadcast();
    }
    if (count == 0) {
        notEmpty.broadcast();
    }
}

void RenderChannelImpl::PacketQueue::reset() {
    for (ChannelBuffer& slot : slots) {
        slot = ChannelBuffer();
    }
    readIndex = 0;
    count = 0;
}

void RenderChannelImpl::PacketQueue::save(tavoro::base::Stream* stream) const {
    stream->writeByte(closed ? 1 : 0);
    if (closed) {
        return;
    }
    stream->writeBe32(static_cast<uint32_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const ChannelBuffer& slot = slots[static_cast<size_t>((readIndex + i) % capacity())];
        tavoro::base::saveBuffer(stream, slot.data(), slot.size());
    }
}

bool RenderChannelImpl::PacketQueue::load(tavoro::base::Stream* stream) {
    closed = stream->readByte() != 0;
    readIndex = 0;
    count = 0;
    if (closed) {
        return true;
    }
    const uint32_t stored = stream->readBe32();
    if (stored > static_cast<uint32_t>(kMaxQueueCapacity)) {
        ERR("Corrupt render channel snapshot: %u queued buffers", stored);
        return false;
    }
    if (stored > slots.size()) {
        slots.resize(stored);
    }
    for (uint32_t i = 0; i < stored; ++i) {
        if (!tavoro::base::loadSmallBuffer(stream, &slots[i])) {
            ERR("Corrupt render channel snapshot: queued buffer %u of %u", i, stored);
            reset();
            return false;
        }
    }
    count = static_cast<int32_t>(stored);
    return true;
}

RenderChannelImpl::RenderChannelImpl(tavoro::base::Stream* loadStream) {
    {
        AutoLock lock(mLock);
        if (loadStream && !loadLocked(loadStream)) {
            // A channel that cannot be restored starts closed; its thread ends at its first read.
            mFromGuest.reset();
            mToGuest.reset();
            mFromGuest.closed = mToGuest.closed = true;
            mWanted = Empty;
            updateStateLocked();
            loadStream = nullptr;
        } else if (!loadStream) {
            updateStateLocked();
        }
    }
    mRenderThread = std::make_unique<RenderThread>(this, loadStream);
    mRenderThread->start();
}

RenderChannelImpl::~RenderChannelImpl() { mRenderThread->wait(); }

bool RenderChannelImpl::loadLocked(tavoro::base::Stream* stream) {
    if (!mFromGuest.load(stream) || !mToGuest.load(stream)) {
        return false;
    }
    mState = stream->readBe32() & (CanRead | CanWrite | Stopped);
    mWanted = stream->readBe32() & (CanRead | CanWrite | Stopped);
    return true;
}

void RenderChannelImpl::updateStateLocked() {
    uint32_t state = Empty;
    if (mToGuest.count > 0) {
        state |= CanRead;
    }
    if (!mFromGuest.closed && mFromGuest.count < mFromGuest.capacity()) {
        state |= CanWrite;
    }
    if (mToGuest.closed) {
        state |= Stopped;
    }
    mState = state;
}

void RenderChannelImpl::fireLocked() {
    const uint32_t events = mState & (mWanted | Stopped);
    if (events == Empty || !mCallback) {
        return;
    }
    mWanted &= ~mState;
    tFiringChannel = this;
    mCallback(static_cast<State>(events));
    tFiringChannel = nullptr;
}

void RenderChannelImpl::setStateCallback(StateCallback callback) {
    StateCallback toCall;
    uint32_t events = Empty;
    {
        ChannelLock lock(this);
        mCallback = std::move(callback);
        events = mState & (mWanted | Stopped);
        if (events != Empty && mCallback) {
            mWanted &= ~mState;
            toCall = mCallback;
        }
    }
    // Called without the lock: the installer may hold locks the callback takes.
    if (toCall) {
        toCall(static_cast<State>(events));
    }
}

void RenderChannelImpl::addWantedEvents(State state) {
    ChannelLock lock(this);
    mWanted |= state;
    fireLocked();
}

RenderChannel::State RenderChannelImpl::state() {
    ChannelLock lock(this);
    return static_cast<State>(mState);
}

IoResult RenderChannelImpl::tryWrite(ChannelBuffer&& buffer) {
    ChannelLock lock(this);
    const IoResult result = mFromGuest.push(std::move(buffer));
    updateStateLocked();
    return result;
}

IoResult RenderChannelImpl::tryRead(ChannelBuffer* buffer) {
    ChannelLock lock(this);
    const IoResult result = mToGuest.pop(buffer);
    updateStateLocked();
    return result;
}

IoResult RenderChannelImpl::readWithDeadline(ChannelBuffer* buffer, uint64_t deadlineUs) {
    using std::chrono::microseconds;
    // monotonicUs and the condition's clock both read the monotonic clock.
    const auto deadline = tavoro::base::ConditionVariable::Clock::now() +
                          microseconds(static_cast<int64_t>(deadlineUs) -
                                       static_cast<int64_t>(tavoro::base::monotonicUs()));
    ChannelLock lock(this);
    const IoResult result = mToGuest.popWaiting(mLock, buffer, deadline);
    updateStateLocked();
    return result;
}

void RenderChannelImpl::stop() {
    ChannelLock lock(this);
    mFromGuest.close();
    mToGuest.close();
    mCallback = nullptr;
}

void RenderChannelImpl::saveState(tavoro::base::Stream* stream) {
    // The queues are written once the thread has stopped taking buffers from them.
    mRenderThread->waitForSnapshotStep();
    {
        ChannelLock lock(this);
        mFromGuest.save(stream);
        mToGuest.save(stream);
        stream->writeBe32(mState);
        stream->writeBe32(mWanted);
    }
    mRenderThread->saveSnapshot(stream);
}

bool RenderChannelImpl::pushToGuest(ChannelBuffer&& buffer) {
    ChannelLock lock(this);
    while (mToGuest.full() && !mToGuest.closed &&
           !(mToGuest.snapshotPaused && mToGuest.capacity() < kMaxQueueCapacity)) {
        mToGuest.notFull.wait(mLock);
    }
    const bool queued = mToGuest.push(std::move(buffer)) == IoResult::Ok;
    updateStateLocked();
    fireLocked();
    return queued;
}

IoResult RenderChannelImpl::pullFromGuest(ChannelBuffer* buffer, bool blocking) {
    ChannelLock lock(this);
    const IoResult result =
        blocking ? mFromGuest.popWaiting(mLock, buffer, std::nullopt) : mFromGuest.pop(buffer);
    updateStateLocked();
    fireLocked();
    return result;
}

void RenderChannelImpl::stopFromHost() {
    ChannelLock lock(this);
    mFromGuest.close();
    mToGuest.close();
    mState |= Stopped;
    fireLocked();
    mCallback = nullptr;
}

bool RenderChannelImpl::isStopped() {
    ChannelLock lock(this);
    return (mState & Stopped) != 0;
}

void RenderChannelImpl::pauseForSnapshot() {
    ChannelLock lock(this);
    for (PacketQueue* queue : {&mFromGuest, &mToGuest}) {
        queue->snapshotPaused = true;
        if (!queue->closed) {
            if (queue->full()) {
                queue->notFull.broadcast();
            }
            if (queue->count == 0) {
                queue->notEmpty.broadcast();
            }
        }
    }
}

void RenderChannelImpl::resumeAfterSnapshot() {
    ChannelLock lock(this);
    mFromGuest.snapshotPaused = false;
    mToGuest.snapshotPaused = false;
}

}  // namespace cindra
