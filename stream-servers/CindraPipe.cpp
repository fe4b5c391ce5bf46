/*
 * Connects a guest pipe to a render channel: guest sends become channel buffers, and replies are
 * copied out as the guest's buffers have room. createPipe builds both fresh and restored pipes,
 * and channel events come back through onChannelEvents as wakes or a close. mReplyLock keeps
 * mDataBuffer and mPending in step between receive, poll and save, while mValid turns away sends
 * and events once the guest closes.
 */
#include "stream-servers/CindraPipe.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "base/System.h"
#include "host-common/CheckedStreamReader.h"
#include "stream-servers/GLProcessPipe.h"
#include "stream-servers/PipeRendererServices.h"
#include "stream-servers/RenderThread.h"

namespace tavoro::opengl {
namespace {

using cindra::RenderChannel;
using IoResult = RenderChannel::IoResult;

std::atomic<int32_t> sRecvMode{0};

}  // namespace

void setPipeRecvMode(int32_t mode) { sRecvMode.store(mode, std::memory_order_relaxed); }

CindraPipe::CindraPipe(void* hwPipe, TavoroPipe::Service* service, int32_t openFlags)
    : TavoroPipe(hwPipe, service, {}, openFlags) {}

CindraPipe::~CindraPipe() = default;

// Returns null when there is no renderer, the saved data is corrupt or the channel cannot be used;
// the unique_ptr then frees the half-built pipe. Fields are read in the order saveToStream writes
// them.
CindraPipe* CindraPipe::Service::createPipe(void* hwPipe, TavoroPipe::Service* service,
                                            int32_t openFlags, base::Stream* loadStream) {
    cindra::PipeRendererServices* renderer = cindra::pipeRendererServices();
    if (!renderer) {
        return nullptr;
    }
    std::unique_ptr<CindraPipe> pipe(new CindraPipe(hwPipe, service, openFlags));
    bool valid = true;
    if (loadStream) {
        base::CheckedStreamReader reader(loadStream);
        // A pipe saved as closed is not refused yet: its buffer and channel state must still be
        // read, so that the stream is left at the end of this pipe's data.
        valid = reader.be32() != 0;
        const bool buffered = reader.ok() && base::loadSmallBuffer(loadStream, &pipe->mDataBuffer);
        const uint32_t pending = reader.be32();
        // handleGuestRecv counts mPending back from the buffer's end, so 12 pending bytes of a
        // 10-byte reply would start 2 bytes before it.
        if (!buffered || !reader.ok() || pending > pipe->mDataBuffer.size()) {
            ERR("Saved \"opengles\" pipe is corrupt (%u pending bytes of a %zu-byte reply)",
                pending, pipe->mDataBuffer.size());
            return nullptr;
        }
        pipe->mPending = static_cast<int32_t>(pending);
    }
    pipe->mChannel = renderer->createRenderChannel(loadStream);
    if (!pipe->mChannel) {
        return nullptr;
    }
    if (loadStream && (pipe->mChannel->state() & RenderChannel::Stopped)) {
        // A channel whose saved state could not be restored starts closed.
        ERR("Saved \"opengles\" pipe's render channel could not be restored");
        valid = false;
    }
    if (!valid) {
        pipe->mChannel->stop();
        return nullptr;
    }
    // Set before the callback is installed, because onChannelEvents drops events while it is
    // false.
    pipe->mValid.store(true);
    CindraPipe* raw = pipe.get();
    raw->mChannel->setStateCallback(
        [raw](RenderChannel::State events) { raw->onChannelEvents(events); });
    return pipe.release();
}

void CindraPipe::onChannelEvents(RenderChannel::State events) {
    if (!mValid.load(std::memory_order_acquire)) {
        return;
    }
    if (events & RenderChannel::Stopped) {
        closeFromHost();
    } else if (events & (RenderChannel::CanRead | RenderChannel::CanWrite)) {
        // Relies on each channel bit sitting one place below its wake flag: 1 becomes read (2), 2
        // becomes write (4).
        signalWake((uint32_t(events) << 1) & (kPipeWakeRead | kPipeWakeWrite));
    }
}

void CindraPipe::handleGuestClose(int32_t) {
    // Cleared first, so the stop below does not come back as closeFromHost. Queued notifications
    // are dropped before the object goes, as they name a hardware pipe the guest is done with.
    mValid.store(false, std::memory_order_release);
    mChannel->stop();
    abortPendingOperation();
    delete this;
}

uint32_t CindraPipe::handleGuestPoll() {
    std::lock_guard<std::mutex> guard(mReplyLock);
    const uint32_t state = mChannel->state();
    // The channel's write and stopped bits are used directly as poll bits. Leftover reply bytes
    // count as readable even when the channel has nothing queued.
    const uint32_t result = state & (kPipePollOut | kPipePollHup);
    if (mPending > 0 || (state & RenderChannel::CanRead)) {
        return result | kPipePollIn;
    }
    return result;
}

// Returns 0 once a reply, possibly empty, is in mDataBuffer; any other value is what
// handleGuestRecv must return. Try-only mode goes on to further replies: 4 leftover bytes and a
// queued 6-byte reply fill a 10-byte buffer in one call. The waiting modes return the 4 at once,
// so bytes already copied are not held up by a wait.
int CindraPipe::fetchReply(int total) {
    IoResult result;
    if (sRecvMode.load(std::memory_order_relaxed) == kRecvModeTryOnly) {
        for (int attempt = 0;; ++attempt) {
            result = mChannel->tryRead(&mDataBuffer);
            if (result == IoResult::Ok) break;
            // Checked before Closed, so bytes already copied are reported and a later call meets
            // the error.
            if (total > 0) return total;
            if (result == IoResult::Closed) return kPipeErrorIo;
            if (attempt + 1 == kRecvTries) return kPipeErrorAgain;
        }
    } else {
        if (total > 0) return total;
        const uint64_t wait =
            sRecvMode.load(std::memory_order_relaxed) == kRecvModeShortWait ? kShortWaitUs
                                                                            : kLongWaitUs;
        result = mChannel->readWithDeadline(&mDataBuffer, base::monotonicUs() + wait);
        if (result == IoResult::Closed) return kPipeErrorIo;
        if (result != IoResult::Ok) return kPipeErrorAgain;
    }
    mPending = static_cast<int32_t>(mDataBuffer.size());
    return 0;
}

int CindraPipe::handleGuestRecv(TavoroPipeBuffer* buffers, int count) {
    std::lock_guard<std::mutex> guard(mReplyLock);
    int total = 0;
    for (int i = 0; i < count; ++i) {
        uint8_t* out = buffers[i].data;
        uint64_t room = buffers[i].size;
        while (room > 0) {
            if (mPending == 0) {
                // Empty replies deliver nothing; the next one is fetched in the same way.
                if (const int stop = fetchReply(total); stop != 0) {
                    return stop;
                }
                continue;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(room, uint64_t(mPending)));
            // The unread part is the tail: with 4 of 10 bytes pending, copying starts at offset 6.
            std::memcpy(out, mDataBuffer.data() + (mDataBuffer.size() - size_t(mPending)), n);
            mPending -= static_cast<int32_t>(n);
            out += n;
            room -= n;
            total += static_cast<int>(n);
        }
    }
    return total;
}

int CindraPipe::handleGuestSend(const TavoroPipeBuffer* buffers, int count, TavoroPipe**) {
    if (!mValid.load(std::memory_order_acquire)) {
        return kPipeErrorIo;
    }
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += buffers[i].size;
        if (total > cindra::RenderThread::kMaxPacketSize) {
            ERR("Guest send of more than %u bytes refused", cindra::RenderThread::kMaxPacketSize);
            return kPipeErrorIo;
        }
    }
    cindra::ChannelBuffer buffer;
    buffer.resize(static_cast<size_t>(total));
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        if (buffers[i].size > 0) {
            std::memcpy(buffer.data() + offset, buffers[i].data, size_t(buffers[i].size));
            offset += size_t(buffers[i].size);
        }
    }
    // The guest is told either the full count or an error, never a part, so after "again" it has
    // to repeat the whole send.
    switch (mChannel->tryWrite(std::move(buffer))) {
        case IoResult::Ok:
            return static_cast<int>(total);
        case IoResult::Closed:
            return kPipeErrorIo;
        default:
            return kPipeErrorAgain;
    }
}

void CindraPipe::handleGuestWakeRequest(uint32_t wakeFlags) {
    // Flags 6 give wanted 3. If only writing (2) is possible now, a write wake (4) goes out at
    // once and reading (1) is left with the channel to report later.
    const uint32_t wanted = (wakeFlags >> 1) & (RenderChannel::CanRead | RenderChannel::CanWrite);
    const uint32_t state = mChannel->state();
    const uint32_t ready = wanted & state;
    if (ready) {
        signalWake(ready << 1);
    }
    if (const uint32_t later = wanted & ~state) {
        mChannel->addWantedEvents(static_cast<RenderChannel::State>(later));
    }
}

void CindraPipe::saveToStream(base::Stream* stream) {
    std::lock_guard<std::mutex> guard(mReplyLock);
    stream->writeBe32(mValid.load() ? 1 : 0);
    base::saveBuffer(stream, mDataBuffer.data(), mDataBuffer.size());
    stream->writeBe32(static_cast<uint32_t>(mPending));
    mChannel->saveState(stream);
}

TavoroPipe* CindraPipe::Service::create(void* hwPipe, const char*, int32_t openFlags) {
    return createPipe(hwPipe, this, openFlags, nullptr);
}

void CindraPipe::Service::postLoad(base::Stream*) {
    if (cindra::PipeRendererServices* renderer = cindra::pipeRendererServices()) {
        renderer->resumeAll();
    }
}

void CindraPipe::Service::postSave(base::Stream* stream) { postLoad(stream); }

// The open flags are not in the saved form, so a restored pipe starts with 0.
TavoroPipe* CindraPipe::Service::load(void* hwPipe, const char*, base::Stream* stream) {
    return createPipe(hwPipe, this, 0, stream);
}

// The service list takes over the new service; call this at start-up, before a guest can name it
// in a connect string.
void registerGraphicsPipeServices() {
    registerPipeService(new CindraPipe::Service());
    registerGLProcessPipeService();
}

}  // namespace tavoro::opengl
