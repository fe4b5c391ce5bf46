#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Lock.h"
#include "base/MemStream.h"
#include "base/Stream.h"
#include "base/Thread.h"

struct asg_context;
class ChecksumCalculator;
class IOStream;
class ReadBuffer;
class RenderThreadInfo;
class VkDecoder;
struct ProcessResources;

namespace tavoro::emulation::asg {
struct ConsumerCallbacks;
}

namespace cindra {

class ApiStreamLogger;
class ChannelStream;
class RenderChannelImpl;
class RingStream;

// Serves one guest connection: buffers the guest's command bytes and offers whole packets, in a
// fixed order, to the Vulkan, GLES 1.x, GLES 2/3 and renderControl decoders, which write replies
// through the same stream. Between a snapshot pause and resume it saves its buffered state into a
// memory stream, or restores it from one, on its own thread.
class RenderThread : public tavoro::base::Thread {
public:
    enum class SnapshotState {
        None = 0,
        StartSaving = 1,
        StartLoading = 2,
        InProgress = 3,
        Finished = 4,
    };

    static constexpr int kStackSize = 0x200000;
    static constexpr size_t kReadBufferSize = 0x20000;
    static constexpr size_t kChannelStreamBufferSize = 512;
    // Packets claim their own size; anything outside [8, kMaxPacketSize] ends the connection.
    static constexpr uint32_t kMinPacketSize = 8;
    static constexpr uint32_t kMaxPacketSize = 256u << 20;

    // Serves `channel` (which owns the thread), or nothing when it is null: such a thread only
    // builds its per-thread state and ends. With a load stream the thread's saved state is read.
    RenderThread(RenderChannelImpl* channel, tavoro::base::Stream* loadStream = nullptr);
    // Consumes an address-space-graphics instance through a ring stream over `context`.
    RenderThread(const asg_context& context, tavoro::base::Stream* loadStream,
                 const tavoro::emulation::asg::ConsumerCallbacks& callbacks, uint32_t contextId,
                 uint32_t capsetId, std::optional<std::string> name = std::nullopt);
    ~RenderThread() override;

    intptr_t main() override;

    void pauseForSnapshot();
    void resumeAfterSnapshot();
    // Waits until the thread's save step has finished, then writes 1 and the saved state, or 0
    // for a thread that has exited.
    void saveSnapshot(tavoro::base::Stream* stream);
    // Waits until the thread has finished its snapshot step or has exited.
    void waitForSnapshotStep();
    // True once the thread body has finished or can no longer run.
    bool isFinished();
    // The connection is being torn down: a decoder of the thread that waits for a packet's turn
    // stops waiting (now, or as soon as the decoder exists). Callable from any thread.
    void requestStop();
    // The address-space-graphics ids the thread was created with (0 for a channel thread).
    uint32_t contextId() const { return mContextId; }
    uint32_t capsetId() const { return mCapsetId; }

private:
    // The objects a snapshot step saves or loads.
    struct SnapshotObjects {
        RenderThreadInfo* threadInfo;
        ChecksumCalculator* checksum;
        ChannelStream* channelStream;
        RingStream* ringStream;  // null for a channel thread
        ReadBuffer* readBuffer;
    };
    enum class StepKind { Save, Load };
    enum class Outcome { Running, StreamEnded, ProtocolError, LoadFailed };

    // Runs with the lock held on entry and on return; parks the thread until resumed. False when a
    // load found the saved state corrupt.
    bool runSnapshotStep(tavoro::base::AutoLock& lock, const SnapshotObjects& objects,
                         StepKind kind);
    // True when the stream is finished for good; false after a save step, to go on reading.
    bool streamEnded(const SnapshotObjects& objects);
    void markExited();
    // Reads the saved thread a constructor is given: state StartLoading, or exited.
    void readLoadStream(tavoro::base::Stream* loadStream);

    RenderChannelImpl* const mChannel;
    std::unique_ptr<RingStream> mRingStream;
    SnapshotState mState = SnapshotState::None;
    bool mFinished = false;
    tavoro::base::Lock mLock;
    tavoro::base::ConditionVariable mCondVar;
    std::optional<tavoro::base::MemStream> mStream;
    const bool mRunInLimitedMode;
    // The thread's Vulkan decoder while it lives, for requestStop from other threads.
    tavoro::base::Lock mVkDecoderLock;
    VkDecoder* mVkDecoder = nullptr;
    bool mStopRequested = false;
    const uint32_t mCapsetId = 0;
    const uint32_t mContextId = 0;
};

}  // namespace cindra
