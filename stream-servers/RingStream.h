#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host-common/AddressSpaceGraphicsTypes.h"
#include "stream-servers/IOStream.h"
#include "stream-servers/RenderChannel.h"

namespace cindra {

// The IOStream of a render thread that consumes an address-space-graphics instance. The guest
// writes its commands as 8-byte descriptors into the transfer buffer (transfer mode 1) or as raw
// bytes through the large-transfer ring (mode 3); replies go back through the second large ring.
// The stream polls, yields while the rings are empty, and after 30 empty passes asks the context
// (onUnavailableRead) whether to keep waiting, exit, pause or resume.
//
// Everything on the rings is written by the guest concurrently and is untrusted: a descriptor
// outside the host's transfer buffer, an unsupported transfer mode or bytes the stream cannot
// take end the stream with an error line. The context's own exit flag (host memory, set before
// the guest is told through host_state) ends every wait, so a guest that rewrites host_state and
// stops draining its replies cannot hold the render thread.
class RingStream : public IOStream {
public:
    // Empty passes before onUnavailableRead is asked; yields in between.
    static constexpr uint32_t kEmptyPassesBeforeCallback = 30;
    // Passes that may see bytes the stream cannot take (a guest switching modes) before the
    // stream gives up on the connection.
    static constexpr uint32_t kStrayPassLimit = 1u << 16;
    // Passes spent polling an announced large transfer whose bytes do not come, before the
    // stream goes back to yielding and asking onUnavailableRead.
    static constexpr uint32_t kLargeTransferPollLimit = 1u << 20;
    // commitBuffer's empty passes before it starts to sleep between them.
    static constexpr uint64_t kCommitSpinPasses = 10000000;

    RingStream(const asg_context& context,
               const tavoro::emulation::asg::ConsumerCallbacks& callbacks, size_t bufferSize);

    void* reserveBuffer(size_t size) override;
    int commitBuffer(size_t size) override;
    const unsigned char* readFully(void* buffer, size_t length) override;
    void* mapDmaForReading(uint64_t guestPhysicalAddress) override;
    void releaseDma(uint64_t guestPhysicalAddress) override;
    void* mapDmaRegionForReading(uint64_t guestPhysicalAddress, uint64_t* regionSize) override;
    const unsigned char* readRaw(void* buffer, size_t* length) override;
    void saveState(tavoro::base::Stream* stream) override;
    unsigned char* loadState(tavoro::base::Stream* stream) override;
    size_t writeStorageSize() const override { return mWriteBuffer.size(); }

    // Set and cleared by the render thread around a snapshot.
    void setSnapshotPause(bool paused) { mInSnapshotOperation.store(paused); }
    uint32_t getFlushInterval() const;
    // True once the guest broke the protocol; the stream then delivers nothing.
    bool protocolError() const { return mProtocolError; }

private:
    // Writes the host state word unless the context has set it to exit (2), which is never
    // overwritten; false when it found exit.
    bool publishHostState(uint32_t value);
    // Takes one descriptor; false on a protocol error.
    bool type1Read(uint32_t available, char* out, size_t room, size_t* delivered);
    // Bytes the stream cannot take; false once they have persisted for too long.
    bool strayPass(const char* what, uint32_t bytes);
    void failProtocol();
    // True once the context has said it is going away, through host memory the guest cannot
    // touch; every wait of the stream ends on it.
    bool hostExiting() const {
        return mContext.host_exiting &&
               mContext.host_exiting->load(std::memory_order_acquire) != 0;
    }

    asg_context mContext;
    tavoro::emulation::asg::ConsumerCallbacks mCallbacks;
    ChannelBuffer mReadBuffer;
    ChannelBuffer mWriteBuffer;
    size_t mReadBufferLeft = 0;
    bool mShouldExit = false;
    bool mShouldExitForSnapshot = false;
    std::atomic<bool> mInSnapshotOperation{false};
    bool mProtocolError = false;
    uint32_t mStrayPasses = 0;
};

}  // namespace cindra
