// The command-buffer sub-decoder: records a deferred stream of recording commands into its
// command buffer at once.
//
// Per stream: packets back to back {u32 opcode, u32 length with the 8-byte header, parameters};
// a length the bytes left cannot meet ends the stream there (the bytes consumed before it are
// answered). A length below 8, parameters past their packet, an opcode that is not a recording
// command or a handle that does not resolve stop the stream (a line and a count): what was
// recorded so far stays, and the command buffer is marked refused, so that its end answers an
// error and no submission runs the half-recorded buffer. A command the host cannot run (a driver
// without the entry point, a count past its rule) is refused the same way; the commands that
// begin, end, reset or order the command buffer still run after it, everything else is skipped
// until a begin or reset starts over.
//
// The decoded parameters live in the command buffer's read stream's pool, released every 1000
// commands, whenever it passes a high-water mark, and at the end. Flushes of one command buffer
// never overlap: they take a lock of the command buffer's (one of a fixed set, by handle).

#include <array>
#include <chrono>
#include <cstring>
#include <atomic>
#include <cinttypes>
#include <mutex>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "base/Tracing.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkSubDecodeStub.h"
#include "stream-servers/vulkan/VkSubDecoderCases.h"
#include "stream-servers/vulkan/VkSubDecoderCommands.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "utils/GfxApiLogger.h"

namespace zandle_vk {

namespace {

constexpr uint32_t kPoolReleaseEvery = 1000;
// Past this many pool bytes the parameters of the commands already run are let go early, so
// that the per-command cap of the next packet holds for its own parameters.
constexpr uint64_t kPoolHighWaterBytes = 256 * 1024;
constexpr uint32_t kLargestPlausiblePayload = 0x18FFFFF8;  // 400 MiB less the header

std::atomic<uint64_t> gStoppedStreams{0};
std::atomic<uint64_t> gPoolReleases{0};

// The flush locks: a command buffer always maps to the same one.
std::array<std::mutex, 64>& flushLocks() {
    static std::array<std::mutex, 64> locks;
    return locks;
}
std::mutex& flushLockOf(uint64_t boxed) {
    return flushLocks()[(boxed ^ (boxed >> 17)) % flushLocks().size()];
}

// Whether a command of the buffer's recording was refused (by a packet, a handler or an earlier
// stream).
bool recordingRefused(decoder_state::Impl& state, VkCommandBuffer host) {
    decoder_state::StateLock hold;
    auto it = state.commandBufferInfo.find(host);
    return it != state.commandBufferInfo.end() && it->second.refused;
}

// The parameters of the commands run so far are let go.
void releaseStreamPools(VulkanMemReadingStream* readStream, tavoro::base::BumpPool& handlerPool) {
    readStream->clearPool();
    handlerPool.releaseAll();
    gPoolReleases.fetch_add(1, std::memory_order_relaxed);
}

bool mayLog() {
    // At most 20 lines a second across streams.
    static std::mutex sLock;
    static tavoro::base::RateLimiter sLimiter("Vulkan stream stop", 20, std::chrono::seconds(1));
    std::lock_guard<std::mutex> hold(sLock);
    return sLimiter.tryAcquire();
}

}  // namespace

uint64_t subDecodeStoppedStreams() { return gStoppedStreams.load(std::memory_order_relaxed); }
uint64_t subDecodePoolReleases() { return gPoolReleases.load(std::memory_order_relaxed); }

}  // namespace zandle_vk

size_t VkDecoderGlobalState::Impl::subDecode(zandle_vk::VulkanMemReadingStream* readStream,
                                             zandle_vk::VulkanDispatch* vk,
                                             uint64_t boxedCommandBuffer,
                                             VkCommandBuffer commandBuffer, VkDeviceSize dataSize,
                                             const void* pData, const VkDecoderContext& context) {
    using namespace zandle_vk;
    if (SubDecodeHook hook = currentSubDecodeHook()) {
        return hook({readStream, vk, boxedCommandBuffer, commandBuffer, dataSize, pData, &context});
    }
    if (!readStream || !vk) return 0;
    std::lock_guard<std::mutex> flushing(flushLockOf(boxedCommandBuffer));
    // The stream's commands go straight to the driver with what they name: the whole stream is
    // inside one window, which the host destroys of those objects wait past.
    DriverCallWindow window(nullptr);

    // For the handlers of the few commands that go through the decoder state; it takes its
    // first block only when one of them allocates (a block per stream is a heap allocation
    // large enough to make the heap consolidate what the driver freed).
    tavoro::base::BumpPool handlerPool(0);
    if (dataSize < 8 || !pData) {
        releaseStreamPools(readStream, handlerPool);
        return 0;
    }

    SubCommandFrame s;
    s.frame.readStream = readStream;
    s.frame.decoderPool = &handlerPool;
    s.frame.globalState = VkDecoderGlobalState::get();
    // Handles inside structures resolve through the stream's mapping, as on the packet path.
    BoxedHandleUnwrapMapping unwrap(s.frame.globalState);
    s.frame.unwrapMapping = &unwrap;
    s.frame.context = &context;
    s.boxed = reinterpret_cast<VkCommandBuffer>(boxedCommandBuffer);
    s.host = commandBuffer;
    s.vk = vk;

    // Handles that do not resolve mark the read stream, whatever reads them (the cases, the
    // structure readers, the handlers); setBuf clears the mark for every packet.
    ScopedUnresolvedHandleSink sink(readStream);

    // The API stream logger gets every whole packet the loop reaches: the run is told how far
    // the loop got (with the packets and their bytes past what a record keeps) at each pool
    // release and where the stream ends, and writes the packets to the logger's ring (only the
    // records the ring keeps) a megabyte or so at a time, with one time stamp each.
    uint8_t* const data = static_cast<uint8_t*>(const_cast<void*>(pData));
    cindra::ApiPacketRun logged(context.gfxApiLogger, data);
    uint64_t handed = 0;    // the packets before the current thousand
    uint64_t cutBytes = 0;  // the packet bytes past what a record keeps

    // The loop's state lives in locals that nothing takes the address of, so that it stays in
    // registers across the cases' calls.
    uint8_t* at = data;
    uint8_t* const end = data + dataSize;
    uint32_t untilRelease = kPoolReleaseEvery;  // commands until the next pool release
    bool skipping = zandle_vk::recordingRefused(*this, commandBuffer);
    const char* stopped = nullptr;
    uint32_t stoppedOpcode = 0;
    uint32_t stoppedLength = 0;

    while (end - at >= 8) {
        uint32_t opcode = 0;
        uint32_t length = 0;
        std::memcpy(&opcode, at, 4);
        std::memcpy(&length, at + 4, 4);
        if (length - 8u > kLargestPlausiblePayload) [[unlikely]] {
            if (context.metricsLogger) {
                context.metricsLogger->recordEvent(
                    tavoro::base::BadPacketLengthMetric{static_cast<int64_t>(length)});
            }
            if (length < 8) {
                stopped = "a packet length below its header";
                stoppedOpcode = opcode;
                stoppedLength = length;
                break;
            }
            WARN("Bad packet length %u detected, subdecode may fail", length);
        }
        if (static_cast<uint64_t>(end - at) < length) break;  // cut: it is not consumed
        if (length > cindra::kApiLogMaxRecordedPacketBytes) [[unlikely]] {
            cutBytes += length - cindra::kApiLogMaxRecordedPacketBytes;
        }

        const SubCommandEntry* entry = findVkSubCommandInline(opcode);
        if (!entry) [[unlikely]] {
            stopped = "an opcode that is not a recording command";
            stoppedOpcode = opcode;
            stoppedLength = length;
            break;
        }
        if (!skipping || entry->keeps) [[likely]] {
            if (readStream->poolBytesUsed() > kPoolHighWaterBytes) [[unlikely]] {
                releaseStreamPools(readStream, handlerPool);
            }
            readStream->setBuf(at + 8, length - 8);  // the trace starts there too
            readStream->setHandleMapping(&unwrap);
            s.frame.opcode = opcode;
            s.frame.packet = at;
            s.frame.packetLength = length;
            SubCommandOutcome outcome;
            if (tracing_detail::gfxTracingOn()) [[unlikely]] {
                ScopedTrace trace(entry->traceName);
                outcome = entry->decode(s);
            } else {
                outcome = entry->decode(s);
            }
            if (outcome != SubCommandOutcome::Done) [[unlikely]] {
                if (outcome != SubCommandOutcome::Refused) {
                    stopped = outcome == SubCommandOutcome::Malformed
                                  ? "parameters past the end of their packet"
                                  : "a handle that does not resolve";
                    stoppedOpcode = opcode;
                    stoppedLength = length;
                    break;
                }
                decoder_state::markCommandBufferRefused(commandBuffer);
                skipping = true;
            } else if (entry->keeps) {
                // Begin and reset start over; a handler may have refused as well.
                skipping = zandle_vk::recordingRefused(*this, commandBuffer);
            }
        }
        at += length;
        if (--untilRelease == 0) [[unlikely]] {
            releaseStreamPools(readStream, handlerPool);
            untilRelease = kPoolReleaseEvery;
            handed += kPoolReleaseEvery;
            logged.reach({static_cast<size_t>(at - data), handed, cutBytes});
        }
    }
    const uint64_t consumed = static_cast<uint64_t>(at - data);
    const uint64_t packets = handed + (kPoolReleaseEvery - untilRelease);
    if (!stopped) {
        logged.reach({static_cast<size_t>(consumed), packets, cutBytes});
    } else if (stoppedLength < 8) {
        // A length below its header is handed to the logger as its header.
        logged.reach({static_cast<size_t>(consumed) + 8, packets, cutBytes});
    } else {
        // The stopping packet was reached: the logger gets it too.
        logged.reach({static_cast<size_t>(consumed) + stoppedLength, packets + 1, cutBytes});
    }

    if (stopped) {
        const uint64_t n = gStoppedStreams.fetch_add(1, std::memory_order_relaxed) + 1;
        if (zandle_vk::mayLog()) {
            ERR("subDecode: the stream of command buffer 0x%" PRIx64 " stops at byte %" PRIu64
                " (opcode %u, length %u): %s; the recording is refused (%" PRIu64 " so far)",
                boxedCommandBuffer, consumed, stoppedOpcode, stoppedLength, stopped, n);
        }
        decoder_state::markCommandBufferRefused(commandBuffer);
    }
    releaseStreamPools(readStream, handlerPool);
    return static_cast<size_t>(consumed);
}
