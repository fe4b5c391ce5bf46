#pragma once

// Stand-ins for the neighbours of the render thread: decoders that consume packets by opcode
// range, a Vulkan decoder, a checksum, a GL part (the real one over the fake decoders) and a frame
// buffer holding process resources, without contexts or surfaces.
//
// Fake packet protocol of the GLES and Vulkan families: {u32 opcode, u32 size, payload}. A packet
// whose payload starts with a u32 R gets a reply of R bytes, byte i being (opcode + i) & 0xff.
// renderControl packets are real ones, decoded by the thread's generated decoder with recording
// handlers (see FakeRenderThreadServices::rcRecording).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/HealthMonitor.h"
#include "base/Metrics.h"
#include "decoders/renderControl_enc.h"
#include "stream-servers/RenderThreadServices.h"

namespace nimbrel::testing {

enum class PacketFamily { Gles1, Gles2, RenderControl, Vulkan };

struct OpcodeRange {
    uint32_t first;
    uint32_t last;
};
inline constexpr OpcodeRange kGles1Opcodes{1024, 1316};
inline constexpr OpcodeRange kGles2Opcodes{2048, 2486};
inline constexpr OpcodeRange kRenderControlOpcodes{10000, 10069};
inline constexpr OpcodeRange kFakeVulkanOpcodes{20000, 20999};

// Builds a packet of `size` bytes (at least 8); with `replySize` the payload asks for a reply.
std::vector<char> makePacket(uint32_t opcode, uint32_t size, uint32_t replySize = 0);
// The expected reply bytes of a packet.
std::vector<char> expectedReply(uint32_t opcode, uint32_t replySize);
// Real renderControl packets: rcGetHostExtensionsString asking for `replySize` bytes, answered
// by the recording handlers with those bytes, (10069 + i) & 0xff, and the result 70; and rcSetPuid.
std::vector<char> makeRcPacket(uint32_t replySize);
std::vector<char> expectedRcReply(uint32_t replySize);
std::vector<char> makeRcSetPuidPacket(uint64_t puid);

// Shared record of every decoder call, across all render threads.
class DecoderLog {
public:
    // One per decode call of the fakes; one per handled packet for renderControl, whose decoder
    // is the real one (its opcode, no byte counts, one packet).
    struct Call {
        PacketFamily family;
        uint32_t firstOpcode;  // 0 when fewer than 4 bytes were offered
        uint64_t offered;
        uint64_t consumed;
        uint64_t packets;        // whole packets consumed
        bool hadSequenceNumber;  // Vulkan only
        const void* bytes;       // where the offered bytes lay
    };

    void add(const Call& call);
    std::vector<Call> calls();
    std::vector<Call> calls(PacketFamily family);
    uint64_t packetsConsumed();
    // Waits (up to a generous limit, so a broken test fails instead of hanging) until at least
    // `packets` packets were consumed in total.
    bool waitForPackets(uint64_t packets);
    void clear();
    // Count only; calls are not kept (benchmarks).
    void setKeepCalls(bool keep) { mKeepCalls = keep; }
    // Packets asking for a longer reply get none (fuzzing, where sizes are arbitrary).
    void setMaxReplySize(uint32_t size) { mMaxReplySize = size; }
    uint32_t maxReplySize() const { return mMaxReplySize; }
    // Each packet's bytes are copied out as they are decoded, as a real decoder's reads touch
    // them (benchmarks: the consumer does the work of the baseline's reader).
    void setTouchPayload(bool touch) { mTouchPayload = touch; }
    bool touchPayload() const { return mTouchPayload; }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Call> mCalls;
    uint64_t mPackets = 0;
    std::atomic<bool> mKeepCalls{true};
    std::atomic<uint32_t> mMaxReplySize{UINT32_MAX};
    std::atomic<bool> mTouchPayload{false};
};

// A frame buffer that only holds what render threads ask of it.
class FakeFrameBuffer : public FrameBufferServices {
public:
    FakeFrameBuffer();
    ~FakeFrameBuffer() override;

    void waitUntilInitialized() override;
    cindra::HealthMonitor<>* healthMonitor() override { return mHealthMonitor.get(); }
    tavoro::base::MetricsLogger* metricsLogger() override { return &mMetrics; }
    cindra::GfxApiLogger* gfxApiLogger() override { return mGfxApiLogger.get(); }
    tavoro::base::ReadWriteLock& contextStructureLock() override { return mContextLock; }
    std::shared_ptr<ProcessResources> getProcessResources(uint64_t puid) override;
    void drainGlRenderThreadResources() override { ++drains; }

    void addProcessResources(uint64_t puid);
    std::shared_ptr<ProcessResources> takeProcessResources(uint64_t puid);
    void setInitialized(bool initialized);
    // Gives the frame buffer a health monitor with a long heartbeat.
    void enableHealthMonitor();
    int64_t badPacketLengthEvents() { return mMetrics.badPacketLengths.load(); }

    std::atomic<int> drains{0};
    // Calls of waitUntilInitialized so far: a render thread that made one has set itself up.
    std::atomic<int> initWaits{0};

private:
    struct CountingMetrics : tavoro::base::MetricsLogger {
        void recordEvent(tavoro::base::MetricEventType event) override;
        void annotateCrash(const char*, const char*) override {}
        std::atomic<int64_t> badPacketLengths{0};
    };

    std::mutex m_lock;
    ProcessResourcesTable m_procOwnedResources;
    std::condition_variable mInitCond;
    bool mInitialized = true;
    CountingMetrics mMetrics;
    std::unique_ptr<cindra::HealthMonitor<>> mHealthMonitor;
    std::unique_ptr<cindra::GfxApiLogger> mGfxApiLogger;
    tavoro::base::ReadWriteLock mContextLock;
};

// Installs itself as the render thread services, and its GL frame buffer as the GL parts' one,
// for its lifetime.
class FakeRenderThreadServices : public cindra::RenderThreadServices {
public:
    FakeRenderThreadServices();
    ~FakeRenderThreadServices() override;

    bool guestUsesMorvel() override { return guestRendersGles; }
    void initRenderControlContext(renderControl_decoder_context_t* context) override;
    std::unique_ptr<RenderThreadInfoGl> createRenderThreadInfoGl() override;
    bool vulkanEmulationAvailable() override { return vulkan; }
    std::unique_ptr<VkDecoder> createVkDecoder() override;
    FrameBufferServices* frameBuffer() override { return &fb; }

    DecoderLog log;
    FakeFrameBuffer fb;
    std::atomic<bool> guestRendersGles{false};
    std::atomic<bool> vulkan{false};
    // Makes the threads' Vulkan decoders in place of the fake one when set (before connecting).
    std::function<std::unique_ptr<VkDecoder>()> vkDecoderFactory;
    std::atomic<int> glPartsCreated{0};
    // The GL parts' make-current calls (their rebinds after a snapshot load).
    std::atomic<int> rebinds{0};
    // Every renderControl handler records its call here and logs the packet; rcSetPuid also sets
    // the thread's process id, and rcSelectChecksumHelper selects the thread's checksum.
    renderControlRecording rcRecording;

private:
    // No contexts or surfaces; make-current only counts.
    class GlFrameBuffer : public RenderThreadGlFrameBuffer {
    public:
        explicit GlFrameBuffer(std::atomic<int>* binds) : mBinds(binds) {}
        void lock() override;
        void unlock() override;
        std::shared_ptr<nimbrel::EmulatedEglContext> findEmulatedEglContext(uint32_t) override {
            return nullptr;
        }
        std::shared_ptr<nimbrel::EmulatedEglWindowSurface> findEmulatedEglWindowSurface(
            uint32_t) override {
            return nullptr;
        }
        bool bindContext(uint32_t, uint32_t, uint32_t) override;

    private:
        std::mutex mLock;
        std::atomic<int>* mBinds;
    };

    renderControl_server_context_t mRcHandlers{};  // the recording handlers, filled once
    GlFrameBuffer mGlFrameBuffer{&rebinds};
};

}  // namespace nimbrel::testing
