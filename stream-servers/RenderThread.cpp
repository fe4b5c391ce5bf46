#include "stream-servers/RenderThread.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/HealthWatchdog.h"
#include "base/Log.h"
#include "base/System.h"
#include "stream-servers/ChannelStream.h"
#include "stream-servers/ReadBuffer.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/RenderThreadServices.h"
#include "stream-servers/RingStream.h"
#include "utils/GfxApiLogger.h"

namespace cindra {

using tavoro::base::AutoLock;

namespace {

// Channel threads on hosts with few processors serialise their GL and renderControl work on it.
tavoro::base::Lock renderThreadLimiterLock;

uint32_t readLe32(const unsigned char* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;  // guest packets are little-endian, as is the host
}

// What one decode pass works with.
struct DecodePass {
    RenderThreadInfo& threadInfo;
    ChecksumCalculator* checksum;
    IOStream* stream;
    ReadBuffer& readBuffer;
    FrameBufferServices& frameBuffer;
    ApiStreamLogger* apiLogger;
    bool limited;
    // The record of the thread's process while it is current: looked up by the thread's process
    // id, again whenever the id differs from the one it was found for or the record has left
    // the frame buffer's table (the process went, a snapshot load replaced it).
    std::shared_ptr<ProcessResources> processResources = nullptr;
    uint64_t processResourcesPuid = 0;

    // The guest process name as the hang annotations of the passes quote it.
    LastingHangText hangProcessName = LastingHangText();

    // Offers the buffered bytes to every decoder once; true when one of them consumed some.
    bool run();

private:
    // Consumes what a decoder reports; a decoder never reports more than it was given.
    bool consumed(uint64_t n) {
        NIMBREL_CHECK(n <= readBuffer.validData()) << "a decoder consumed " << n << " of "
                                                    << readBuffer.validData() << " bytes";
        if (n == 0) {
            return false;
        }
        readBuffer.consume(static_cast<size_t>(n));
        return true;
    }
};

bool DecodePass::run() {
    HealthMonitor<>* monitor = frameBuffer.healthMonitor();
    const char* processName = nullptr;
    std::optional<HealthWatchdog> watchdog;
    if (monitor) {
        if (threadInfo.m_processName) processName = threadInfo.m_processName->c_str();
        // The hang report's annotations describe the pass as it began; the map is built only if
        // the pass hangs, which saves building it on every pass. The callback quotes the process
        // name through a lasting text, looked up again only when the name changes, so setting
        // up a pass neither allocates nor counts a reference.
        const std::optional<std::string>& name = threadInfo.m_processName;
        if (!name) {
            hangProcessName = LastingHangText();
        } else if (!hangProcessName || *hangProcessName.get() != *name) {
            hangProcessName = LastingHangText(*name);
        }
        std::optional<uint32_t> firstOpcode;
        if (readBuffer.validData() >= 4) firstOpcode = readLe32(readBuffer.buf());
        auto annotations = [process = hangProcessName, firstOpcode,
                            length = readBuffer.validData()] {
            auto annotations = std::make_unique<HangAnnotations>();
            if (process) (*annotations)["renderthread_guest_process"] = *process.get();
            if (firstOpcode) (*annotations)["first_opcode"] = std::to_string(*firstOpcode);
            (*annotations)["buffer_length"] = std::to_string(length);
            return annotations;
        };
        watchdog.emplace(monitor,
                         HangEventMetadata(__FILE__, "main", "RenderThread decode operation",
                                           __LINE__, kHangTypeRenderThread),
                         OnHangCallback(std::move(annotations)), kDefaultHealthWatchdogTimeoutMs);
    }

    const uint64_t puid = threadInfo.m_puid.load();
    if (puid == 0) {
        processResources.reset();
    } else if (!processResources || processResources->retired.load() ||
               processResourcesPuid != puid) {
        processResources = frameBuffer.getProcessResources(puid);
        processResourcesPuid = puid;
    }

    bool progress = false;
    if (threadInfo.m_vkInfo && threadInfo.m_vkInfo->m_vkDec) {
        const VkDecoderContext context{processName, apiLogger, monitor,
                                       frameBuffer.metricsLogger()};
        const uint64_t n = threadInfo.m_vkInfo->m_vkDec->decode(
            readBuffer.buf(), readBuffer.validData(), stream,
            processResources ? &processResources->sequenceNumber : nullptr, context);
        if (n > 0 && !processResources) {
            ERR("Processed some Vulkan packets without process resources created. That's "
                "problematic.");
        }
        progress |= consumed(n);
    }

    if (limited) {
        renderThreadLimiterLock.lock();
    }
    if (threadInfo.m_glInfo) {
        tavoro::base::AutoReadLock contextLock(frameBuffer.contextStructureLock());
        progress |= consumed(threadInfo.m_glInfo->m_glDec.decode(
            readBuffer.buf(), readBuffer.validData(), stream, checksum));
        progress |= consumed(threadInfo.m_glInfo->m_gl2Dec.decode(
            readBuffer.buf(), readBuffer.validData(), stream, checksum));
    }
    progress |= consumed(
        threadInfo.m_rcDec.decode(readBuffer.buf(), readBuffer.validData(), stream, checksum));
    if (limited) {
        renderThreadLimiterLock.unlock();
    }
    return progress;
}

uint64_t monotonicMs() { return tavoro::base::monotonicUs() / 1000; }

}  // namespace

RenderThread::RenderThread(RenderChannelImpl* channel, tavoro::base::Stream* loadStream)
    : tavoro::base::Thread(tavoro::base::kThreadFlagMaskSignals, kStackSize),
      mChannel(channel),
      mRunInLimitedMode(tavoro::base::processorCount() < 5) {
    readLoadStream(loadStream);
}

RenderThread::RenderThread(const asg_context& context, tavoro::base::Stream* loadStream,
                           const tavoro::emulation::asg::ConsumerCallbacks& callbacks,
                           uint32_t contextId, uint32_t capsetId, std::optional<std::string> name)
    : tavoro::base::Thread(tavoro::base::kThreadFlagMaskSignals, kStackSize, std::move(name)),
      mChannel(nullptr),
      mRingStream(std::make_unique<RingStream>(context, callbacks, kReadBufferSize)),
      mRunInLimitedMode(false),
      mCapsetId(capsetId),
      mContextId(contextId) {
    readLoadStream(loadStream);
}

void RenderThread::readLoadStream(tavoro::base::Stream* loadStream) {
    if (!loadStream) {
        return;
    }
    if (loadStream->readByte() == 1) {
        mStream.emplace();
        if (tavoro::base::loadStream(loadStream, &*mStream)) {
            mState = SnapshotState::StartLoading;
            return;
        }
        mStream.reset();
    }
    mFinished = true;
}

RenderThread::~RenderThread() = default;

bool RenderThread::isFinished() {
    AutoLock lock(mLock);
    return mFinished;
}

void RenderThread::requestStop() {
    AutoLock lock(mVkDecoderLock);
    mStopRequested = true;
    if (mVkDecoder) {
        mVkDecoder->requestExit();
    }
}

void RenderThread::markExited() {
    // Stopped before the exit is seen, so a snapshot of the exited thread finds its channel
    // closed too.
    if (mChannel) {
        mChannel->stopFromHost();
    }
    {
        // The decoder goes with the thread's info once the body returns.
        AutoLock lock(mVkDecoderLock);
        mVkDecoder = nullptr;
    }
    AutoLock lock(mLock);
    mFinished = true;
    lock.unlock();
    mCondVar.broadcast();
}

void RenderThread::pauseForSnapshot() {
    AutoLock lock(mLock);
    mStream.emplace(512);
    mState = SnapshotState::StartSaving;
    if (mRingStream) {
        mRingStream->setSnapshotPause(true);
    }
    if (mChannel) {
        mChannel->pauseForSnapshot();  // thread lock before channel lock
        lock.unlock();
        mCondVar.broadcast();
    }
}

void RenderThread::resumeAfterSnapshot() {
    AutoLock lock(mLock);
    if (mState == SnapshotState::None) {
        return;
    }
    if (mRingStream) {
        mRingStream->setSnapshotPause(false);
    }
    if (mState != SnapshotState::Finished) {
        mCondVar.wait(lock, [this] { return mState == SnapshotState::Finished || mFinished; });
    }
    mStream.reset();
    mState = SnapshotState::None;
    if (mChannel) {
        mChannel->resumeAfterSnapshot();
    }
    if (mRingStream) {
        mRingStream->setSnapshotPause(false);
    }
    lock.unlock();
    mCondVar.broadcast();
}

void RenderThread::waitForSnapshotStep() {
    AutoLock lock(mLock);
    mCondVar.wait(lock, [this] { return mState == SnapshotState::Finished || mFinished; });
}

void RenderThread::saveSnapshot(tavoro::base::Stream* stream) {
    AutoLock lock(mLock);
    mCondVar.wait(lock, [this] { return mState == SnapshotState::Finished || mFinished; });
    if (mState != SnapshotState::Finished || !mStream) {
        lock.unlock();
        stream->writeByte(0);
        return;
    }
    // Written under the lock, so a concurrent resume cannot drop the stream meanwhile.
    stream->writeByte(1);
    tavoro::base::saveStream(stream, &*mStream);
}

bool RenderThread::runSnapshotStep(AutoLock& lock, const SnapshotObjects& objects, StepKind kind) {
    mState = SnapshotState::InProgress;
    tavoro::base::MemStream* snapshot = &*mStream;
    lock.unlock();
    mCondVar.broadcast();

    bool ok = true;
    if (kind == StepKind::Save) {
        objects.readBuffer->save(snapshot);
        objects.channelStream->save(snapshot);
        if (objects.ringStream) {
            objects.ringStream->save(snapshot);
        }
        objects.checksum->save(snapshot);
        objects.threadInfo->save(snapshot);
    } else {
        ok = objects.readBuffer->load(snapshot) && objects.channelStream->load(snapshot) &&
             (!objects.ringStream || objects.ringStream->load(snapshot));
        if (ok) {
            objects.checksum->load(snapshot);
            ok = objects.threadInfo->load(snapshot);
        }
        if (!ok) {
            ERR("Error: fail loading a RenderThread @%p", static_cast<void*>(this));
        }
    }

    lock.lock();
    mState = SnapshotState::Finished;
    mCondVar.broadcast();
    mCondVar.wait(lock, [this] { return mState == SnapshotState::None; });
    return ok;
}

bool RenderThread::streamEnded(const SnapshotObjects& objects) {
    AutoLock lock(mLock);
    if (mState != SnapshotState::StartSaving) {
        return true;
    }
    runSnapshotStep(lock, objects, StepKind::Save);
    return false;
}

intptr_t RenderThread::main() {
    // Every way out of here goes through markExited, which stops the channel: however the thread
    // ends, its guest learns that the connection is gone instead of waiting for replies.
    if (isFinished()) {
        ERR("Error: fail loading a RenderThread @%p", static_cast<void*>(this));
        markExited();
        return 0;
    }

    RenderThreadServices& services = renderThreadServices();
    RenderThreadInfo threadInfo;
    ChecksumCalculator* checksum = threadChecksumCalculator();
    if (!services.guestUsesMorvel()) {
        threadInfo.createGlPart();
    }
    services.initRenderControlContext(&threadInfo.m_rcDec);
    if (!mChannel && !mRingStream) {
        markExited();
        return 0;
    }

    ChannelStream channelStream(mChannel, kChannelStreamBufferSize);
    IOStream* stream = mChannel ? static_cast<IOStream*>(&channelStream) : mRingStream.get();
    ReadBuffer readBuffer(kReadBufferSize);
    if (!mChannel) {
        readBuffer.setMinGrowth(0);
    }
    const SnapshotObjects objects{&threadInfo, checksum, &channelStream, mRingStream.get(),
                                  &readBuffer};

    FrameBufferServices& frameBuffer = *services.frameBuffer();
    frameBuffer.waitUntilInitialized();
    if (services.vulkanEmulationAvailable()) {
        threadInfo.m_vkInfo.emplace(RenderThreadInfoVk{services.createVkDecoder()});
        AutoLock lock(mVkDecoderLock);
        mVkDecoder = threadInfo.m_vkInfo->m_vkDec.get();
        if (mVkDecoder && mStopRequested) {
            mVkDecoder->requestExit();
        }
    }

    bool needRebind = false;
    Outcome outcome = Outcome::Running;
    {
        AutoLock lock(mLock);
        if (mState == SnapshotState::StartLoading) {
            if (!runSnapshotStep(lock, objects, StepKind::Load)) {
                outcome = Outcome::LoadFailed;
            }
            needRebind = true;
        } else {
            lock.unlock();
            // Every connection starts with a 32-bit word, read and discarded.
            for (;;) {
                uint32_t flags = 0;
                size_t length = sizeof(flags);
                if (stream->readRaw(&flags, &length) && length == sizeof(flags)) {
                    break;
                }
                if (streamEnded(objects)) {
                    markExited();
                    return 0;
                }
            }
        }
    }

    uint64_t statsStartMs = monotonicMs();
    const bool statsOn =
        tavoro::base::getEnvironmentVariable("TAVORO_CINDRA_RENDERTHREAD_STATS") == "1";
    uint64_t statsBytes = 0;
    std::unique_ptr<ApiStreamLogger> apiLogger;
    if (GfxApiLogger* gfxApiLogger = frameBuffer.gfxApiLogger()) {
        apiLogger = std::make_unique<ApiStreamLogger>(*gfxApiLogger);
    }
    DecodePass pass{threadInfo,  checksum,        stream,
                    readBuffer,  frameBuffer,     apiLogger.get(),
                    mRunInLimitedMode};

    while (outcome == Outcome::Running) {
        size_t needed = kMinPacketSize;
        if (readBuffer.validData() >= kMinPacketSize) {
            const uint32_t size = readLe32(readBuffer.buf() + 4);
            if (size < kMinPacketSize || size > kMaxPacketSize) {
                ERR("Guest packet with opcode %u claims %u bytes (allowed %u to %u): closing the "
                    "connection",
                    readLe32(readBuffer.buf()), size, kMinPacketSize, kMaxPacketSize);
                if (tavoro::base::MetricsLogger* metrics = frameBuffer.metricsLogger()) {
                    metrics->recordEvent(tavoro::base::BadPacketLengthMetric{size});
                }
                outcome = Outcome::ProtocolError;
                break;
            }
            needed = size;
        }

        if (readBuffer.validData() < needed) {
            if (readBuffer.fillFrom(stream, needed) < 1) {
                if (streamEnded(objects)) {
                    outcome = Outcome::StreamEnded;
                }
                continue;
            }
            if (needRebind) {
                threadInfo.rebindAfterLoad();
                needRebind = false;
            }
            if (statsOn) {
                statsBytes += readBuffer.validData();
                const uint64_t elapsedMs = monotonicMs() - statsStartMs;
                if (elapsedMs > 1000) {
                    const float seconds = static_cast<float>(elapsedMs) / 1000.0f;
                    std::printf("Used Bandwidth %5.3f MB/s, time in progress %f ms total %f ms\n",
                                static_cast<float>(statsBytes) / seconds / 1048576.0f, 0.0,
                                static_cast<double>(elapsedMs));
                    readBuffer.printStats();
                    statsStartMs = monotonicMs();
                    statsBytes = 0;
                }
            }
            continue;  // size the first packet again with what has arrived
        }

        bool firstPass = true;
        while (readBuffer.validData() > 0 && pass.run()) {
            firstPass = false;
        }
        if (firstPass && readBuffer.validData() >= needed) {
            // A whole packet that no decoder takes: reading more cannot help.
            ERR("No decoder accepts the guest packet with opcode %u and size %zu: closing the "
                "connection",
                readLe32(readBuffer.buf()), needed);
            outcome = Outcome::ProtocolError;
        }
    }

    channelStream.stopChannel();  // before the drain, so the guest need not wait for it
    if (threadInfo.m_glInfo) {
        frameBuffer.drainGlRenderThreadResources();
    }
    markExited();
    return 0;
}

}  // namespace cindra
