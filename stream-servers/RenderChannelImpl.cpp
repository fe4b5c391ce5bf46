#include "stream-servers/RenderChannelImpl.h"

#include <algorithm>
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

void moveChannelBuffer(ChannelBuffer& dst, ChannelBuffer& src, bool keepSpare) {
    if (!src.isInline()) {
        if (!keepSpare || dst.isInline() ||
            dst.capacity() > RenderChannelImpl::kMaxSpareCapacity) {
            dst = std::move(src);
            return;
        }
        dst.clear();
        ChannelBuffer spare(std::move(dst));
        dst = std::move(src);
        src = std::move(spare);
        return;
    }
    // Inline contents fit any heap block and the inline bytes alike.
    const size_t size = src.size();
    dst.clear();
    dst.resize(size);
    std::memcpy(dst.data(), src.data(), size);
    src.clear();
}

void RenderChannelImpl::PacketQueue::relayout(size_t size) {
    std::vector<ChannelBuffer> grown(size);
    for (int32_t i = 0; i < count; ++i) {
        grown[static_cast<size_t>(i)] = std::move(queued(i));
    }
    slots = std::move(grown);
    readIndex = 0;
}

IoResult RenderChannelImpl::PacketQueue::push(ChannelBuffer&& buffer, Wakes* wakes) {
    if (closed) {
        return IoResult::Closed;
    }
    if (full()) {
        if (!snapshotPaused || limit >= kMaxQueueCapacity) {
            return IoResult::TryAgain;
        }
        limit *= 2;
    }
    if (static_cast<size_t>(count) == slots.size()) {
        relayout(std::min(slots.size() * 2, static_cast<size_t>(limit)));
    }
    moveChannelBuffer(queued(count), buffer, recycleBlocks);
    if (count++ == 0 && emptyWaiters > 0) {
        wakes->add(&notEmpty);
    }
    publish();
    return IoResult::Ok;
}

IoResult RenderChannelImpl::PacketQueue::pop(ChannelBuffer* buffer, Wakes* wakes) {
    if (count == 0) {
        return closed || snapshotPaused ? IoResult::Closed : IoResult::TryAgain;
    }
    moveChannelBuffer(*buffer, queued(0), recycleBlocks);
    readIndex = static_cast<int32_t>(static_cast<size_t>(readIndex + 1) % slots.size());
    if (count-- == limit && fullWaiters > 0) {
        wakes->add(&notFull);
    }
    publish();
    return IoResult::Ok;
}

bool RenderChannelImpl::PacketQueue::waitReadable(tavoro::base::Lock& lock, Deadline deadline) {
    while (!wouldNotWait()) {
        if (deadline && tavoro::base::ConditionVariable::Clock::now() >= *deadline) {
            return false;
        }
        ++emptyWaiters;
        if (deadline) {
            notEmpty.waitUntil(lock, *deadline);
        } else {
            notEmpty.wait(lock);
        }
        --emptyWaiters;
    }
    return true;
}

void RenderChannelImpl::PacketQueue::close() {
    closed = true;
    publish();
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
    publish();
}

void RenderChannelImpl::PacketQueue::save(tavoro::base::Stream* stream,
                                          const ChannelBuffer* staged,
                                          size_t stagedCount) const {
    stream->writeByte(closed ? 1 : 0);
    if (closed) {
        return;
    }
    stream->writeBe32(static_cast<uint32_t>(stagedCount + static_cast<size_t>(count)));
    for (size_t i = 0; i < stagedCount; ++i) {
        tavoro::base::saveBuffer(stream, staged[i].data(), staged[i].size());
    }
    for (int32_t i = 0; i < count; ++i) {
        tavoro::base::saveBuffer(stream, queued(i).data(), queued(i).size());
    }
}

bool RenderChannelImpl::PacketQueue::load(tavoro::base::Stream* stream) {
    closed = stream->readByte() != 0;
    readIndex = 0;
    count = 0;
    publish();
    if (closed) {
        return true;
    }
    const uint32_t stored = stream->readBe32();
    if (stored > static_cast<uint32_t>(kMaxQueueCapacity)) {
        ERR("Corrupt render channel snapshot: %u queued buffers", stored);
        return false;
    }
    // The slot array grows with the buffers that are there, not with the count claimed.
    limit = std::max(limit, static_cast<int32_t>(stored));
    for (uint32_t i = 0; i < stored; ++i) {
        if (i == slots.size()) {
            relayout(std::min<size_t>(slots.size() * 2, stored));
        }
        if (!tavoro::base::loadSmallBuffer(stream, &slots[i])) {
            ERR("Corrupt render channel snapshot: queued buffer %u of %u", i, stored);
            reset();
            return false;
        }
        count = static_cast<int32_t>(i + 1);
    }
    publish();
    return true;
}

bool RenderChannelImpl::spinUntilReadable(PacketQueue& queue, uint64_t limitUs,
                                          uint64_t* startUs) {
    *startUs = 0;
    if (queue.readable.load(std::memory_order_acquire)) {
        return true;
    }
    const uint64_t budgetUs =
        std::min<uint64_t>(limitUs, queue.spinBudgetUs.load(std::memory_order_relaxed));
    const uint64_t start = tavoro::base::monotonicUs();
    *startUs = start;
    if (budgetUs == 0) {
        return false;
    }
    for (;;) {
        for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (queue.readable.load(std::memory_order_acquire)) {
                return true;
            }
        }
        if (tavoro::base::monotonicUs() - start >= budgetUs) {
            return false;
        }
    }
}

void RenderChannelImpl::noteBlockedWait(PacketQueue& queue, uint64_t startUs) {
    if (startUs == 0) {
        return;
    }
    const uint64_t waitedUs = tavoro::base::monotonicUs() - startUs;
    const uint32_t budgetUs = queue.spinBudgetUs.load(std::memory_order_relaxed);
    // A wait the whole spin would have covered: spin in full again. A longer one: the spin
    // only burnt a core the other side may need; halve it, down to none.
    const uint32_t next = waitedUs <= kSpinBeforeBlockingUs ? uint32_t{kSpinBeforeBlockingUs}
                                                            : budgetUs / 2;
    if (next != budgetUs) {
        queue.spinBudgetUs.store(next, std::memory_order_relaxed);
    }
}

RenderChannelImpl::RenderChannelImpl(tavoro::base::Stream* loadStream) {
    mFromGuest.publish();
    mToGuest.publish();
    {
        AutoLock lock(mLock);
        if (loadStream && !loadLocked(loadStream)) {
            // A channel that cannot be restored starts closed; its thread ends at its first read.
            mFromGuest.reset();
            mToGuest.reset();
            mFromGuest.close();
            mToGuest.close();
            mWanted = Empty;
            loadStream = nullptr;
        }
        updateStateLocked();
    }
    mRenderThread = std::make_unique<RenderThread>(this, loadStream);
    mRenderThread->start();
}

RenderChannelImpl::~RenderChannelImpl() { mRenderThread->wait(); }

bool RenderChannelImpl::loadLocked(tavoro::base::Stream* stream) {
    if (!mFromGuest.load(stream) || !mToGuest.load(stream)) {
        return false;
    }
    // The state bits follow from the queues just restored (updateStateLocked); what was stored
    // is not trusted.
    stream->readBe32();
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
    Wakes wakes;
    ChannelLock lock(this);
    const IoResult result = mFromGuest.push(std::move(buffer), &wakes);
    updateStateLocked();
    lock.unlock();
    wakes.signal();
    return result;
}

IoResult RenderChannelImpl::tryRead(ChannelBuffer* buffer) {
    Wakes wakes;
    ChannelLock lock(this);
    const IoResult result = mToGuest.pop(buffer, &wakes);
    updateStateLocked();
    lock.unlock();
    wakes.signal();
    return result;
}

IoResult RenderChannelImpl::readWithDeadline(ChannelBuffer* buffer, uint64_t deadlineUs) {
    // Deadlines beyond any real wait (UINT64_MAX, INT64_MAX: "forever") are clamped, so that
    // neither the difference nor the clock's time point can overflow.
    constexpr uint64_t kMaxWaitUs = uint64_t{100} * 365 * 24 * 3600 * 1000000;
    const uint64_t now = tavoro::base::monotonicUs();
    const uint64_t waitUs = deadlineUs > now ? std::min(deadlineUs - now, kMaxWaitUs) : 0;
    // monotonicUs and the condition's clock both read the monotonic clock.
    const auto deadline =
        tavoro::base::ConditionVariable::Clock::now() + std::chrono::microseconds(waitUs);
    uint64_t spinStartUs = 0;
    const bool spun = waitUs > 0 &&
                      spinUntilReadable(mToGuest, std::min(waitUs, kSpinBeforeBlockingUs),
                                        &spinStartUs);
    Wakes wakes;
    ChannelLock lock(this);
    const bool ready = mToGuest.waitReadable(mLock, deadline);
    if (!spun && ready) noteBlockedWait(mToGuest, spinStartUs);
    const IoResult result = ready ? mToGuest.count > 0 || mToGuest.snapshotPaused
                                        ? mToGuest.pop(buffer, &wakes)
                                        : IoResult::Closed
                                  : IoResult::Timeout;
    updateStateLocked();
    lock.unlock();
    wakes.signal();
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
        mFromGuest.save(stream, mStaged.data() + mStagedNext, mStaged.size() - mStagedNext);
        mToGuest.save(stream, nullptr, 0);
        stream->writeBe32(mState);
        stream->writeBe32(mWanted);
    }
    mRenderThread->saveSnapshot(stream);
}

bool RenderChannelImpl::pushToGuest(ChannelBuffer&& buffer) {
    Wakes wakes;
    ChannelLock lock(this);
    while (mToGuest.full() && !mToGuest.closed &&
           !(mToGuest.snapshotPaused && mToGuest.capacity() < kMaxQueueCapacity)) {
        ++mToGuest.fullWaiters;
        mToGuest.notFull.wait(mLock);
        --mToGuest.fullWaiters;
    }
    const bool queued = mToGuest.push(std::move(buffer), &wakes) == IoResult::Ok;
    updateStateLocked();
    fireLocked();
    lock.unlock();
    wakes.signal();
    return queued;
}

IoResult RenderChannelImpl::pullFromGuest(ChannelBuffer* buffer, bool blocking) {
    if (mStagedNext < mStaged.size()) {
        moveChannelBuffer(*buffer, mStaged[mStagedNext++]);
        return IoResult::Ok;
    }
    uint64_t spinStartUs = 0;
    const bool spun = blocking && spinUntilReadable(mFromGuest, kSpinBeforeBlockingUs, &spinStartUs);
    Wakes wakes;
    ChannelLock lock(this);
    if (blocking) {
        mFromGuest.waitReadable(mLock, std::nullopt);
        if (!spun) noteBlockedWait(mFromGuest, spinStartUs);
    }
    const IoResult result = mFromGuest.pop(buffer, &wakes);
    if (result == IoResult::Ok && mFromGuest.count > 0) {
        // What else is queued comes out under the same lock, for the next reads.
        mStaged.clear();
        mStagedNext = 0;
        const size_t batch = std::min(static_cast<size_t>(mFromGuest.count), kMaxStaged);
        mStaged.reserve(batch);
        while (mStaged.size() < batch) {
            mFromGuest.pop(&mStaged.emplace_back(), &wakes);
        }
    }
    updateStateLocked();
    fireLocked();
    lock.unlock();
    wakes.signal();
    return result;
}

void RenderChannelImpl::stopFromHost() {
    {
        ChannelLock lock(this);
        mFromGuest.close();
        mToGuest.close();
        mState |= Stopped;
        fireLocked();
        mCallback = nullptr;
    }
    if (mRenderThread) {
        mRenderThread->requestStop();
    }
}

bool RenderChannelImpl::isStopped() {
    ChannelLock lock(this);
    return (mState & Stopped) != 0;
}

void RenderChannelImpl::pauseForSnapshot() {
    ChannelLock lock(this);
    for (PacketQueue* queue : {&mFromGuest, &mToGuest}) {
        queue->snapshotPaused = true;
        queue->publish();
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
    for (PacketQueue* queue : {&mFromGuest, &mToGuest}) {
        queue->snapshotPaused = false;
        queue->publish();
    }
}

}  // namespace cindra
