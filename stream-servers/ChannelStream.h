#pragma once

#include <cstddef>
#include <cstdint>

#include "stream-servers/IOStream.h"
#include "stream-servers/RenderChannel.h"

namespace cindra {

class RenderChannelImpl;

// The IOStream of a render thread whose guest connection is a render channel: reads take the
// guest's buffers out of the guest-to-host queue, commits hand replies to the host-to-guest
// queue. Used only by its render thread.
class ChannelStream : public IOStream {
public:
    // `channel` may be null for a thread without one; it then delivers nothing.
    ChannelStream(RenderChannelImpl* channel, size_t bufferSize);

    void* reserveBuffer(size_t size) override;
    int commitBuffer(size_t size) override;
    const unsigned char* readFully(void* buffer, size_t length) override;
    void* mapDmaForReading(uint64_t guestPhysicalAddress) override;
    void releaseDma(uint64_t guestPhysicalAddress) override;
    void* mapDmaRegionForReading(uint64_t guestPhysicalAddress, uint64_t* regionSize) override;
    const unsigned char* readRaw(void* buffer, size_t* length) override;
    // Lends the rest of the guest buffer last taken from the channel (or the next one).
    bool readsInPlace() const override { return true; }
    bool readInPlace(unsigned char** bytes, size_t* length, size_t minLent) override;
    void saveState(tavoro::base::Stream* stream) override;
    unsigned char* loadState(tavoro::base::Stream* stream) override;
    size_t writeStorageSize() const override { return mWriteBuffer.size(); }

    // Stops the channel from the host side.
    void stopChannel();

private:
    // Makes sure unread bytes are there, taking guest buffers from the channel (skipping empty
    // ones); false when the channel has none (blocking: it is closed or paused).
    bool nextGuestBuffer(bool blocking);

    RenderChannelImpl* mChannel;
    ChannelBuffer mWriteBuffer;
    ChannelBuffer mReadBuffer;
    size_t mReadBufferLeft = 0;
};

}  // namespace cindra
