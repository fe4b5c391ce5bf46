/*
 * Gives a render thread a byte stream over a render channel. Reads drain mReadBuffer, whose unread
 * bytes are its last mReadBufferLeft bytes, and take the next guest buffer only when none are
 * left. Replies are built in mWriteBuffer and moved to the channel on commit. DMA requests go past
 * the channel to the DMA callbacks.
 */
#include "stream-servers/ChannelStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/Log.h"
#include "stream-servers/BufferedStreamState.h"
#include "stream-servers/DmaCallbacks.h"
#include "stream-servers/RenderChannelImpl.h"

namespace cindra {

ChannelStream::ChannelStream(RenderChannelImpl* channel, size_t bufferSize)
    : IOStream(bufferSize), mChannel(channel) {
    if (bufferSize > 0) {
        mWriteBuffer.resize(bufferSize);
    }
}

void* ChannelStream::reserveBuffer(size_t size) {
    if (mWriteBuffer.size() < size) {
        mWriteBuffer.resize(size);
    }
    return mWriteBuffer.data();
}

int ChannelStream::commitBuffer(size_t size) {
    // The write storage itself goes to the guest: inline bytes are copied into the queue's slot,
    // a heap block is handed over, and the block the slot held before (one the guest has finished
    // with) comes back as the next write storage, so replies allocate nothing once blocks circulate.
    mWriteBuffer.resize(size);
    if (mChannel) {
        mChannel->pushToGuest(std::move(mWriteBuffer));
    }
    // The block that came back may have a size of its own; clearing it makes the next
    // reserveBuffer size it afresh.
    mWriteBuffer.clear();
    return static_cast<int>(size);
}

const unsigned char* ChannelStream::readFully(void*, size_t) {
    NIMBREL_FATAL_GENERIC() << "not intended for use with ChannelStream";
}

void* ChannelStream::mapDmaForReading(uint64_t guestPhysicalAddress) {
    return dmaGetHostAddr(guestPhysicalAddress);
}

void* ChannelStream::mapDmaRegionForReading(uint64_t guestPhysicalAddress, uint64_t* regionSize) {
    return dmaGetHostRegion(guestPhysicalAddress, regionSize);
}

void ChannelStream::releaseDma(uint64_t guestPhysicalAddress) { dmaUnlock(guestPhysicalAddress); }

bool ChannelStream::nextGuestBuffer(bool blocking) {
    while (mReadBufferLeft == 0) {
        if (!mChannel ||
            mChannel->pullFromGuest(&mReadBuffer, blocking) != RenderChannel::IoResult::Ok) {
            return false;
        }
        mReadBufferLeft = mReadBuffer.size();
    }
    return true;
}

// Waits only for the first byte and then takes what is already queued. Asked for 10 bytes with one
// 4-byte buffer queued and nothing after it, it returns with a length of 4. Null with length 0
// means the channel delivered nothing.
const unsigned char* ChannelStream::readRaw(void* buffer, size_t* length) {
    const size_t want = *length;
    if (want == 0) {
        return static_cast<const unsigned char*>(buffer);
    }
    size_t delivered = 0;
    char* out = static_cast<char*>(buffer);
    while (delivered < want) {
        if (!nextGuestBuffer(delivered == 0)) {
            *length = delivered;
            return delivered == 0 ? nullptr : static_cast<const unsigned char*>(buffer);
        }
        const size_t n = std::min(mReadBufferLeft, want - delivered);
        std::memcpy(out + delivered, mReadBuffer.end() - mReadBufferLeft, n);
        mReadBufferLeft -= n;
        delivered += n;
    }
    *length = delivered;
    return static_cast<const unsigned char*>(buffer);
}

bool ChannelStream::readInPlace(unsigned char** bytes, size_t* length, size_t minLent) {
    *bytes = nullptr;
    *length = 0;
    if (!nextGuestBuffer(true)) {
        return false;
    }
    // Lent bytes count as read but stay in mReadBuffer, which the next read refills, so the caller
    // must be done with them first. Fewer than minLent bytes are not lent: the result is then true
    // with null bytes, and readRaw still delivers them.
    if (mReadBufferLeft >= minLent) {
        *bytes = reinterpret_cast<unsigned char*>(mReadBuffer.end() - mReadBufferLeft);
        *length = mReadBufferLeft;
        mReadBufferLeft = 0;
    }
    return true;
}

// Only the unread tail is saved: with 6 of 16 bytes left, the restored buffer is 6 bytes, all
// unread.
void ChannelStream::saveState(tavoro::base::Stream* stream) {
    saveBufferedState(stream, mReadBuffer, mReadBufferLeft, mWriteBuffer);
}

unsigned char* ChannelStream::loadState(tavoro::base::Stream* stream) {
    return loadBufferedState(stream, &mReadBuffer, &mReadBufferLeft, &mWriteBuffer);
}

void ChannelStream::stopChannel() {
    if (mChannel) {
        mChannel->stopFromHost();
    }
}

}  // namespace cindra
