/*
 * Consumes guest packets by opcode range, answers them with computable bytes and records what was
 * consumed in one DecoderLog that the render threads share. FakeRenderThreadServices ties the
 * parts together: it installs itself, then gives threads their GL part, Vulkan decoder and
 * renderControl handlers, which report to its log unless a test supplies its own Vulkan decoder. A
 * test builds packets with the make functions, waits on the log for their number and compares
 * replies with the expected functions. The services must outlive the render threads, because the
 * decoders keep a plain pointer to the log.
 */
#include "tests/support/FakeRenderNeighbours.h"

#include <chrono>
#include <cstring>

#include "stream-servers/IOStream.h"
#include "stream-servers/RenderThreadInfo.h"

namespace nimbrel::testing {
namespace {

// Copying through memcpy allows any alignment, since a packet may start at any byte of the buffer.
uint32_t readU32(const char* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

void putU32(std::vector<char>& bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// Walks the complete packets of its range at the start of the buffer.
class RangeDecoder {
public:
    RangeDecoder(PacketFamily family, OpcodeRange range, DecoderLog* log)
        : mFamily(family), mRange(range), mLog(log) {}

    // Returns the number of bytes taken, whole packets only. With a 12-byte packet of opcode 2048
    // followed by 6 bytes of the next, the Gles2 range takes 12 and leaves the 6 for a later call.
    // A packet of another range at the front gives 0.
    uint64_t decode(void* buffer, size_t length, IOStream* stream, bool hadSequenceNumber) {
        const char* bytes = static_cast<const char*>(buffer);
        uint64_t done = 0;
        uint64_t packets = 0;
        bool replied = false;
        while (length - done >= 8) {
            const uint32_t opcode = readU32(bytes + done);
            const uint32_t size = readU32(bytes + done + 4);
            // A size below 8 could not cover its own header, and a size of 0 would loop forever.
            // Comparing with length - done cannot wrap, since done never exceeds length.
            if (opcode < mRange.first || opcode > mRange.last || size < 8 ||
                size > length - done) {
                break;
            }
            if (mLog->touchPayload()) {
                if (mSink.size() < size) {
                    mSink.resize(size);
                }
                std::memcpy(mSink.data(), bytes + done, size);
            }
            if (size >= 12) {
                const uint32_t replySize = readU32(bytes + done + 8);
                if (replySize > 0 && replySize <= mLog->maxReplySize()) {
                    unsigned char* out = stream->alloc(replySize);
                    if (out) {
                        for (uint32_t i = 0; i < replySize; ++i) {
                            out[i] = static_cast<unsigned char>((opcode + i) & 0xff);
                        }
                        replied = true;
                    }
                }
            }
            done += size;
            ++packets;
        }
        if (replied) {
            // One flush covers the replies of the whole call. It comes before the log entry, so
            // once waitForPackets sees these packets their replies have been flushed.
            stream->flush();
        }
        mLog->add({mFamily, length >= 4 ? readU32(bytes) : 0, length, done, packets,
                   hadSequenceNumber, buffer});
        return done;
    }

private:
    PacketFamily mFamily;
    OpcodeRange mRange;
    DecoderLog* mLog;
    std::vector<char> mSink;
};

class FakePacketDecoder : public PacketDecoder {
public:
    FakePacketDecoder(PacketFamily family, OpcodeRange range, DecoderLog* log)
        : mDecoder(family, range, log) {}
    uint64_t decode(void* buffer, size_t length, IOStream* stream, ChecksumCalculator*) override {
        return mDecoder.decode(buffer, length, stream, false);
    }

private:
    RangeDecoder mDecoder;
};

class FakeVkDecoder : public VkDecoder {
public:
    explicit FakeVkDecoder(DecoderLog* log) : mDecoder(PacketFamily::Vulkan, kFakeVulkanOpcodes, log) {}
    uint64_t decode(void* buffer, size_t length, IOStream* stream,
                    std::atomic<uint32_t>* sequenceNumber, const VkDecoderContext&) override {
        const uint64_t n = mDecoder.decode(buffer, length, stream, sequenceNumber != nullptr);
        if (n > 0 && sequenceNumber) {
            // The counter rises once per call that consumed something, not per packet: three
            // packets in one buffer add 1.
            sequenceNumber->fetch_add(1);
        }
        return n;
    }

private:
    RangeDecoder mDecoder;
};

}  // namespace

std::vector<char> makePacket(uint32_t opcode, uint32_t size, uint32_t replySize) {
    // A size below 8 is still written into the header as given, over 8 real bytes, so a test can
    // build a malformed packet that the fake decoders refuse.
    std::vector<char> bytes(size < 8 ? 8 : size, 0);
    putU32(bytes, 0, opcode);
    putU32(bytes, 4, size);
    if (size >= 12) {
        putU32(bytes, 8, replySize);
    }
    return bytes;
}

std::vector<char> makeRcPacket(uint32_t replySize) {
    renderControlEncoder e;
    e.rcGetHostExtensionsString(replySize, replySize);
    return std::vector<char>(e.bytes.begin(), e.bytes.end());
}

std::vector<char> expectedRcReply(uint32_t replySize) {
    // For replySize 2 the reply is 85, 86 (10069 & 0xff is 85) and then 70 as a four-byte integer,
    // six bytes in all.
    std::vector<char> reply = expectedReply(10069, replySize);
    const uint32_t result = 10069 - 10000 + 1;
    reply.resize(reply.size() + 4);
    std::memcpy(reply.data() + replySize, &result, 4);
    return reply;
}

std::vector<char> makeRcSetPuidPacket(uint64_t puid) {
    renderControlEncoder e;
    e.rcSetPuid(puid);
    return std::vector<char>(e.bytes.begin(), e.bytes.end());
}

std::vector<char> expectedReply(uint32_t opcode, uint32_t replySize) {
    std::vector<char> bytes(replySize);
    for (uint32_t i = 0; i < replySize; ++i) {
        bytes[i] = static_cast<char>((opcode + i) & 0xff);
    }
    return bytes;
}

void DecoderLog::add(const Call& call) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The total grows even when calls are not kept, so waitForPackets works in both modes.
        if (mKeepCalls) {
            mCalls.push_back(call);
        }
        mPackets += call.packets;
    }
    if (call.packets > 0) {
        mCond.notify_all();
    }
}

std::vector<DecoderLog::Call> DecoderLog::calls() {
    std::lock_guard<std::mutex> lock(mLock);
    return mCalls;
}

std::vector<DecoderLog::Call> DecoderLog::calls(PacketFamily family) {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<Call> result;
    for (const Call& call : mCalls) {
        if (call.family == family) {
            result.push_back(call);
        }
    }
    return result;
}

uint64_t DecoderLog::packetsConsumed() {
    std::lock_guard<std::mutex> lock(mLock);
    return mPackets;
}

bool DecoderLog::waitForPackets(uint64_t packets) {
    std::unique_lock<std::mutex> lock(mLock);
    // The count is the total since construction or the last clear(), not what arrives after this
    // call, so packets already logged satisfy it at once. False means 30 seconds passed.
    return mCond.wait_for(lock, std::chrono::seconds(30), [&] { return mPackets >= packets; });
}

void DecoderLog::clear() {
    std::lock_guard<std::mutex> lock(mLock);
    mCalls.clear();
    mPackets = 0;
}

void FakeFrameBuffer::CountingMetrics::recordEvent(tavoro::base::MetricEventType event) {
    if (std::holds_alternative<tavoro::base::BadPacketLengthMetric>(event)) {
        ++badPacketLengths;
    }
}

FakeFrameBuffer::FakeFrameBuffer() : mGfxApiLogger(std::make_unique<cindra::GfxApiLogger>(nullptr)) {}

FakeFrameBuffer::~FakeFrameBuffer() = default;

void FakeFrameBuffer::waitUntilInitialized() {
    // Counted before the wait, so a test can see that a thread has arrived here while
    // setInitialized(false) still holds it back.
    ++initWaits;
    std::unique_lock<std::mutex> lock(m_lock);
    mInitCond.wait(lock, [this] { return mInitialized; });
}

void FakeFrameBuffer::setInitialized(bool initialized) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        mInitialized = initialized;
    }
    mInitCond.notify_all();
}

void FakeFrameBuffer::enableHealthMonitor() {
    // The monitor takes mMetrics, which is declared ahead of it and therefore outlives it. Until
    // this runs healthMonitor() gives null; the pointer has no lock, so call this before render
    // threads read it.
    mHealthMonitor = cindra::CreateHealthMonitor(mMetrics, 1000);
}

std::shared_ptr<ProcessResources> FakeFrameBuffer::getProcessResources(uint64_t puid) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_procOwnedResources.get(puid);
}

void FakeFrameBuffer::addProcessResources(uint64_t puid) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_procOwnedResources.add(puid);
}

std::shared_ptr<ProcessResources> FakeFrameBuffer::takeProcessResources(uint64_t puid) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_procOwnedResources.take(puid);
}

namespace {

// The recording handlers of the two commands whose effect the render thread relies on.
rcSelectChecksumHelper_server_proc_t sRecordSelectChecksum = nullptr;
// Both pointers are static because the lambdas that use them become plain function pointers and
// cannot capture. Each new FakeRenderThreadServices overwrites them, so only one should exist at a
// time.
rcSetPuid_server_proc_t sRecordSetPuid = nullptr;

}  // namespace

void FakeRenderThreadServices::GlFrameBuffer::lock() { mLock.lock(); }

void FakeRenderThreadServices::GlFrameBuffer::unlock() { mLock.unlock(); }

bool FakeRenderThreadServices::GlFrameBuffer::bindContext(uint32_t, uint32_t, uint32_t) {
    ++*mBinds;
    return true;
}

FakeRenderThreadServices::FakeRenderThreadServices() {
    rcRecording.onCall = [this](uint32_t opcode) {
        log.add({PacketFamily::RenderControl, opcode, 0, 0, 1, false, nullptr});
    };
    // The handlers are installed once, here, before any render thread runs; each thread copies
    // them, so no thread writes what another reads.
    installRenderControlRecordingHandlers(&mRcHandlers, &rcRecording);
    sRecordSelectChecksum = mRcHandlers.rcSelectChecksumHelper;
    sRecordSetPuid = mRcHandlers.rcSetPuid;
    cindra::setRenderThreadServices(this);
    setRenderThreadGlFrameBuffer(&mGlFrameBuffer);
}

FakeRenderThreadServices::~FakeRenderThreadServices() {
    setRenderThreadGlFrameBuffer(nullptr);
    cindra::setRenderThreadServices(nullptr);
}

void FakeRenderThreadServices::initRenderControlContext(renderControl_decoder_context_t* context) {
    // The cast limits the assignment to the handler table, leaving the rest of the context alone.
    // It has to come before the two replacements below, which it would otherwise overwrite.
    static_cast<renderControl_server_context_t&>(*context) = mRcHandlers;
    // The checksum choice and the process id take effect, as the real handlers make them.
    context->rcSelectChecksumHelper = [](uint32_t protocol, uint32_t reserved) {
        sRecordSelectChecksum(protocol, reserved);
        setThreadChecksumVersion(protocol);
    };
    context->rcSetPuid = [](uint64_t puid) {
        sRecordSetPuid(puid);
        // On a thread without a RenderThreadInfo the call is recorded and nothing else happens.
        if (RenderThreadInfo* info = RenderThreadInfo::get()) info->m_puid = puid;
    };
}

std::unique_ptr<RenderThreadInfoGl> FakeRenderThreadServices::createRenderThreadInfoGl() {
    ++glPartsCreated;
    auto part = std::make_unique<RenderThreadInfoGl>();
    part->m_glDec.setDecoder(
        std::make_unique<FakePacketDecoder>(PacketFamily::Gles1, kGles1Opcodes, &log));
    part->m_gl2Dec.setDecoder(
        std::make_unique<FakePacketDecoder>(PacketFamily::Gles2, kGles2Opcodes, &log));
    return part;
}

std::unique_ptr<VkDecoder> FakeRenderThreadServices::createVkDecoder() {
    if (vkDecoderFactory) return vkDecoderFactory();
    return std::make_unique<FakeVkDecoder>(&log);
}

}  // namespace nimbrel::testing
