/*
 * Moves bytes between a render thread and the guest over shared-memory rings: commands come in
 * through readRaw, and replies prepared in reserveBuffer's storage go out through commitBuffer. A
 * pass of readRaw first hands over bytes left from an earlier descriptor, then looks at the small
 * ring, then at the large one, and the read returns as soon as it has something. Protocol errors
 * and exits seen by readRaw end up in mShouldExit, which is not cleared again; once leftover bytes
 * are gone, it makes readRaw return null. The host state word is written through publishHostState,
 * which keeps an exit found there.
 */
#include "stream-servers/RingStream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/Log.h"
#include "base/Tracing.h"
#include "stream-servers/BufferedStreamState.h"
#include "stream-servers/DmaCallbacks.h"

namespace cindra {

namespace {

uint32_t loadAcquire(const uint32_t* word) { return shared_ring_load_acquire(word); }

}  // namespace

RingStream::RingStream(const asg_context& context,
                       const tavoro::emulation::asg::ConsumerCallbacks& callbacks,
                       size_t bufferSize)
    : IOStream(bufferSize), mContext(context), mCallbacks(callbacks) {}

// The storage only grows here, and growing can move it, so a pointer from an earlier call must not
// be used after this one.
void* RingStream::reserveBuffer(size_t size) {
    if (mWriteBuffer.size() < size) {
        mWriteBuffer.resize(size);
    }
    return mWriteBuffer.data();
}

// Sends what fits on each pass and returns the bytes sent, which is less than size when an exit
// cuts the reply short. Exit is looked at only when the ring has no room, so bytes that still fit
// go out even after an exit was announced.
int RingStream::commitBuffer(size_t size) {
    asg_ring_with_view& out = mContext.from_host_large_xfer;
    size_t sent = 0;
    uint64_t passes = 1;
    size_t backoffs = 0;
    auto pause = std::chrono::microseconds(10);
    while (sent < size) {
        const uint32_t room = shared_ring_available_write(out.ring, &out.view);
        if (room > 0) {
            const uint32_t chunk =
                static_cast<uint32_t>(std::min<size_t>(size - sent, room));
            if (shared_ring_view_write(out.ring, &out.view, mWriteBuffer.data() + sent, chunk,
                                       1) == 1) {
                sent += chunk;
            }
        } else {
            // The context is exiting, or this stream is finished: the reply is cut short. The
            // host's own flag decides; host_state is only the guest-visible copy.
            if (hostExiting()) {
                mShouldExit = true;
            }
            if (mShouldExit || loadAcquire(mContext.host_state) == kAsgHostStateExit) {
                break;
            }
            shared_ring_yield();
            if (passes > kCommitSpinPasses) {
                // The guest is not draining its replies: back off, up to 1 ms a pass.
                std::this_thread::sleep_for(pause);
                // The sleep doubles from 10 microseconds through 20 and 40 up to 640, then stays
                // at 1000 because 1280 is capped.
                pause = std::min(pause * 2, std::chrono::microseconds(1000));
                ++backoffs;
            }
        }
        ++passes;
    }
    if (backoffs > 0) {
        std::fprintf(stderr, "%s: warning: backed off %zu times due to guest slowness.\n",
                     "commitBuffer", backoffs);
    }
    return static_cast<int>(sent);
}

const unsigned char* RingStream::readFully(void*, size_t) {
    NIMBREL_FATAL_GENERIC() << "not intended for use with RingStream";
}

void* RingStream::mapDmaForReading(uint64_t guestPhysicalAddress) {
    return dmaGetHostAddr(guestPhysicalAddress);
}

void* RingStream::mapDmaRegionForReading(uint64_t guestPhysicalAddress, uint64_t* regionSize) {
    return dmaGetHostRegion(guestPhysicalAddress, regionSize);
}

void RingStream::releaseDma(uint64_t guestPhysicalAddress) { dmaUnlock(guestPhysicalAddress); }

bool RingStream::publishHostState(uint32_t value) {
    uint32_t current = loadAcquire(mContext.host_state);
    // A failed exchange reloads current, so both tests run again on the newer value, and an exit
    // written in between is seen and kept.
    do {
        if (current == kAsgHostStateExit) {
            return false;
        }
        if (current == value) {
            return true;  // no write: the line stays shared with the guest
        }
    } while (!__atomic_compare_exchange_n(mContext.host_state, &current, value, false,
                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return true;
}

void RingStream::failProtocol() {
    mProtocolError = true;
    mShouldExit = true;
}

bool RingStream::strayPass(const char* what, uint32_t bytes) {
    // The count runs on across passes and calls, and goes back to zero when a transfer is taken or
    // an empty pass goes on to yield. With the limit at 65536, that many stray passes are let
    // through and the next one ends the stream.
    if (++mStrayPasses <= kStrayPassLimit) {
        shared_ring_yield();
        return true;
    }
    ERR("RingStream: %u bytes on the %s ring that transfer mode %u cannot take: closing the "
        "connection",
        bytes, what, loadAcquire(&mContext.ring_config->transfer_mode));
    failProtocol();
    return false;
}

bool RingStream::type1Read(uint32_t available, char* out, size_t room, size_t* delivered) {
    ScopedTrace trace("RingStream::type1Read");
    asg_type1_xfer descriptor;
    if (available < sizeof(descriptor)) {
        return strayPass("to-host", available);  // a descriptor is always written whole
    }
    // The descriptor is copied without advancing the ring, so the checks and the copy below work
    // on one local value that the guest cannot change in between.
    if (shared_ring_copy_contents(mContext.to_host, nullptr, sizeof(descriptor), &descriptor) !=
        0) {
        return true;
    }
    // Checked against the buffer the host allocated, in 64-bit arithmetic.
    const uint64_t bufferSize = mContext.buffer_size;
    // The offset test comes first so that the subtraction cannot go below zero. In a buffer of
    // 1000 bytes, offset 990 with size 11 is refused since only 10 bytes are left, while size 10
    // passes.
    if (descriptor.offset > bufferSize || descriptor.size > bufferSize - descriptor.offset) {
        ERR("RingStream: transfer descriptor {offset %u, size %u} outside the %llu-byte transfer "
            "buffer: closing the connection",
            descriptor.offset, descriptor.size, static_cast<unsigned long long>(bufferSize));
        failProtocol();
        return false;
    }
    const uint8_t* source = mContext.buffer + descriptor.offset;
    if (descriptor.size <= room) {
        std::memcpy(out + *delivered, source, descriptor.size);
        *delivered += descriptor.size;
    } else {
        // Too big for the caller's room: the payload is parked whole, and the next pass of readRaw
        // hands out the first part of it.
        mReadBuffer.resize(descriptor.size);
        std::memcpy(mReadBuffer.data(), source, descriptor.size);
        mReadBufferLeft = descriptor.size;
    }
    // The payload has been copied by now, so a guest that reuses the space once these positions
    // move cannot spoil it.
    shared_ring_advance_read(mContext.to_host, sizeof(descriptor), 1);
    __atomic_fetch_add(&mContext.ring_config->host_consumed_pos, descriptor.size,
                       __ATOMIC_SEQ_CST);
    mStrayPasses = 0;
    return true;
}

const unsigned char* RingStream::readRaw(void* buffer, size_t* length) {
    ScopedTrace trace("RingStream::readRaw");
    char* out = static_cast<char*>(buffer);
    const size_t want = *length;
    size_t delivered = 0;
    uint32_t emptyPasses = 0;
    uint32_t largePolls = 0;
    bool inLargeXfer = true;
    asg_ring_config* config = mContext.ring_config;
    asg_ring_with_view& large = mContext.to_host_large_xfer;

    // An exit found here does not return yet: bytes left over from an earlier descriptor are still
    // delivered first.
    if (!publishHostState(1)) {
        mShouldExit = true;
    }
    while (delivered < want) {
        if (mReadBufferLeft > 0) {
            const size_t n = std::min(mReadBufferLeft, want - delivered);
            // What is left is the tail of mReadBuffer, so it is addressed from the end: with 5000
            // bytes stored and 4000 left, copying starts at byte 1000.
            std::memcpy(out + delivered, mReadBuffer.end() - mReadBufferLeft, n);
            mReadBufferLeft -= n;
            delivered += n;
            if (delivered == want) break;
        }
        // mReadBufferLeft is zero at this point, since a copy that leaves bytes over has filled
        // the request and left the loop above.
        mReadBuffer.clear();
        if (delivered > 0) break;  // a read never waits once it has something

        if (!publishHostState(1) || hostExiting()) {
            mShouldExit = true;
        }
        if (mShouldExit) {
            *length = 0;
            return nullptr;
        }

        const uint32_t small = shared_ring_available_read(mContext.to_host, nullptr);
        const uint32_t largeBytes = shared_ring_available_read(large.ring, &large.view);
        if (small > 0) {
            const uint32_t mode = loadAcquire(&config->transfer_mode);
            if (mode == kAsgTransferModeDescriptors) {
                // The result can be ignored: a protocol error has set mShouldExit, and the next
                // pass returns null on it.
                type1Read(small, out, want - delivered, &delivered);
            } else if (mode != kAsgTransferModeLarge) {
                ERR("RingStream: unsupported transfer mode %u: closing the connection", mode);
                failProtocol();
            } else {
                strayPass("to-host", small);
            }
            inLargeXfer = false;
            continue;
        }
        if (largeBytes > 0) {
            ScopedTrace largeTrace("RingStream::type3Read");
            const uint32_t announced = loadAcquire(&config->transfer_size);
            if (announced == 0) {
                strayPass("large-transfer", largeBytes);
                continue;
            }
            // n becomes the smallest of the announced size, the caller's room and the bytes on the
            // ring. With 5000 announced, room for 1000 and 3000 on the ring, 1000 are taken and
            // transfer_size drops to 4000.
            const size_t room = std::min<size_t>(want - delivered, UINT32_MAX);
            const uint32_t n = static_cast<uint32_t>(
                std::min<size_t>({static_cast<size_t>(announced), room, largeBytes}));
            __atomic_fetch_sub(&config->transfer_size, n, __ATOMIC_SEQ_CST);
            if (shared_ring_view_read(large.ring, &large.view, out + delivered, n, 1) != 1) {
                ERR("RingStream: the large-transfer ring lost %u announced bytes: closing the "
                    "connection",
                    n);
                failProtocol();
                continue;
            }
            delivered += n;
            mStrayPasses = 0;
            inLargeXfer = loadAcquire(&config->transfer_size) != 0;
            continue;
        }
        // Nothing readable. While a large transfer is under way, poll without yielding, but not
        // for ever.
        if (inLargeXfer && loadAcquire(&config->transfer_size) != 0 &&
            ++largePolls < kLargeTransferPollLimit) {
            continue;
        }
        inLargeXfer = false;
        largePolls = 0;
        mStrayPasses = 0;
        if (++emptyPasses < kEmptyPassesBeforeCallback) {
            shared_ring_yield();
            continue;
        }
        // A snapshot pause needs both halves: the context's -2 and the render thread's own mark
        // through setSnapshotPause. Unlike mShouldExit it is not final, as -3 clears it.
        if (mShouldExit || (mShouldExitForSnapshot && mInSnapshotOperation.load())) {
            *length = 0;
            return nullptr;
        }
        switch (mCallbacks.onUnavailableRead()) {
            case -1:
                mShouldExit = true;
                break;
            case -2:
                mShouldExitForSnapshot = true;
                break;
            case -3:
                mShouldExitForSnapshot = false;
                break;
            default:
                break;
        }
        emptyPasses = 0;
    }
    *length = delivered;
    // Bytes already taken are still returned when the context has said exit; a later read returns
    // null once no leftover bytes remain.
    if (!publishHostState(kAsgHostStateRendering)) {
        mShouldExit = true;
    }
    return static_cast<const unsigned char*>(buffer);
}

void RingStream::saveState(tavoro::base::Stream* stream) {
    saveBufferedState(stream, mReadBuffer, mReadBufferLeft, mWriteBuffer);
}

unsigned char* RingStream::loadState(tavoro::base::Stream* stream) {
    return loadBufferedState(stream, &mReadBuffer, &mReadBufferLeft, &mWriteBuffer);
}

uint32_t RingStream::getFlushInterval() const {
    return loadAcquire(&mContext.ring_config->flush_interval);
}

}  // namespace cindra
