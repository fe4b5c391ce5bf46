#pragma once

// The "opengles" pipe service: each guest graphics connection that arrives through a host pipe
// gets its own render channel, and so its own render thread. The pipe turns the monitor's pipe
// operations into non-blocking channel operations and channel events into pipe wake-ups.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host-common/TavoroPipe.h"
#include "stream-servers/RenderChannel.h"

namespace tavoro::opengl {

class CindraPipe final : public TavoroPipe {
public:
    class Service;

    // How a receive waits when nothing is pending.
    static constexpr int32_t kRecvModeTryOnly = 0;  // up to 20 immediate tries
    static constexpr int32_t kRecvModeShortWait = 1;  // one wait of 100 us
    static constexpr int kRecvTries = 20;
    static constexpr uint64_t kShortWaitUs = 100;
    static constexpr uint64_t kLongWaitUs = 10000;

    ~CindraPipe() override;

    void handleGuestClose(int32_t reason) override;
    uint32_t handleGuestPoll() override;
    int handleGuestRecv(TavoroPipeBuffer* buffers, int count) override;
    int handleGuestSend(const TavoroPipeBuffer* buffers, int count,
                        TavoroPipe** pipeSlot) override;
    void handleGuestWakeRequest(uint32_t wakeFlags) override;
    void saveToStream(base::Stream* stream) override;

private:
    CindraPipe(void* hwPipe, TavoroPipe::Service* service, int32_t openFlags);
    // Gets the next channel buffer into the data buffer; 0 on success, else the result code to
    // return (or `total` when some bytes were already delivered).
    int fetchReply(int total);
    void onChannelEvents(cindra::RenderChannel::State events);

    std::shared_ptr<cindra::RenderChannel> mChannel;
    // Read by the channel's state callback on the render thread.
    std::atomic<bool> mValid{false};
    // Guards the reply being delivered against receives, polls and saves on other threads; a
    // receive holds it across its one bounded wait.
    std::mutex mReplyLock;
    int32_t mPending = 0;
    cindra::ChannelBuffer mDataBuffer;
};

class CindraPipe::Service final : public TavoroPipe::Service {
public:
    Service() : TavoroPipe::Service("opengles") {}

    TavoroPipe* create(void* hwPipe, const char* args, int32_t openFlags) override;
    void postLoad(base::Stream* stream) override;
    void postSave(base::Stream* stream) override;
    bool supportsLoad() const override { return true; }
    TavoroPipe* load(void* hwPipe, const char* args, base::Stream* stream) override;

    // Null when there is no renderer, no channel, or the saved pipe was closed or is corrupt.
    static CindraPipe* createPipe(void* hwPipe, TavoroPipe::Service* service, int32_t openFlags,
                                  base::Stream* loadStream);
};

// Registers "opengles", then "GLProcessPipe".
void registerGraphicsPipeServices();
void setPipeRecvMode(int32_t mode);

}  // namespace tavoro::opengl
