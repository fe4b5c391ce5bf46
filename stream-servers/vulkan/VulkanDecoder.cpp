#include "stream-servers/vulkan/VulkanDecoder.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <semaphore>  // the timed atomic wait
#include <string>
#include <thread>

#include "base/BumpPool.h"
#include "base/HealthWatchdog.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "base/System.h"
#include "base/Thread.h"
#include "base/Tracing.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/RenderThread.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/VulkanStream.h"
#include "utils/GfxApiLogger.h"

using zandle_vk::VkCommandEntry;
using zandle_vk::VkCommandFrame;
using zandle_vk::VkCommandOutcome;

namespace {

constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kSequenceNumberBytes = 4;
// The opcode of vkQueueFlushCommandsBRONTEL: the API logger keeps only its first 36 bytes
// (header, sequence number, queue, command buffer and data size), never its command data.
constexpr uint32_t kOpcodeQueueFlushCommands = 20340;
constexpr uint32_t kQueueFlushCommandsLoggedBytes = 36;
// How often a blocked sequence wait looks for an exit request it may have missed.
constexpr std::chrono::milliseconds kExitPollInterval{50};
// Pause instructions before a sequence wait blocks (a few microseconds to tens of them).
constexpr int kSequenceSpinCount = 1024;

uint32_t readLe32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// The two opcode ranges whose packets carry a sequence number when the feature is on.
bool inSequencedRange(uint32_t opcode) {
    return (opcode >= 20000 && opcode < 30000) || (opcode >= 200000000 && opcode < 300000000);
}

// What a packet's hang report says of it: "packet_length", "opcode",
// "renderthread_guest_process" (with a process name), "previous_seqno" (once the decoder has
// waited for a number) and "seqno" (for a packet that carries one).
struct PacketHangFacts {
    // Set only in a watchdog's copy of the facts; a watch takes the decoder's text itself.
    cindra::LastingHangText process;
    uint32_t packetLength : 30 = 0;  // at most a packet's greatest length
    uint32_t hasPrevious : 1 = 0;
    uint32_t hasSequence : 1 = 0;
    uint32_t opcode = 0;
    uint32_t previous = 0;
    uint32_t sequence = 0;

    std::unique_ptr<cindra::HangAnnotations> annotations() const {
        return annotationsOf(process.get(), packetLength, opcode, hasPrevious, previous,
                             hasSequence, sequence);
    }
    static std::unique_ptr<cindra::HangAnnotations> annotationsOf(
        const std::string* process, uint32_t packetLength, uint32_t opcode, bool hasPrevious,
        uint32_t previous, bool hasSequence, uint32_t sequence) {
        auto map = std::make_unique<cindra::HangAnnotations>();
        map->emplace("packet_length", std::to_string(packetLength));
        map->emplace("opcode", std::to_string(opcode));
        if (process) map->emplace("renderthread_guest_process", *process);
        if (hasPrevious) map->emplace("previous_seqno", std::to_string(previous));
        if (hasSequence) map->emplace("seqno", std::to_string(sequence));
        return map;
    }

    // A copy for a watchdog's callback, which keeps the process name with it.
    PacketHangFacts held(const cindra::LastingHangText* text) const {
        PacketHangFacts copy = *this;
        if (text) copy.process = *text;
        return copy;
    }

    // The facts with the process name `text` (null for none) as a command watch's words; false
    // when the name does not last (the monitor may read the words after the packet is gone).
    bool pack(const cindra::LastingHangText* text, cindra::HealthWatchFacts* words) const {
        if (text && *text && !text->lasting()) return false;
        (*words)[0] = uint64_t{packetLength} | uint64_t{hasPrevious} << 30 |
                      uint64_t{hasSequence} << 31 | uint64_t{opcode} << 32;
        (*words)[1] = uint64_t{previous} | uint64_t{sequence} << 32;
        (*words)[2] = reinterpret_cast<uintptr_t>(text ? text->get() : nullptr);
        (*words)[3] = 0;
        return true;
    }
    static std::unique_ptr<cindra::HangAnnotations> unpack(const cindra::HealthWatchFacts& words) {
        return annotationsOf(reinterpret_cast<const std::string*>(words[2]),
                             static_cast<uint32_t>(words[0] & ((1u << 30) - 1)),
                             static_cast<uint32_t>(words[0] >> 32), (words[0] >> 30) & 1,
                             static_cast<uint32_t>(words[1]), (words[0] >> 31) & 1,
                             static_cast<uint32_t>(words[1] >> 32));
    }
};

// A command runs under a watch of the monitor, whose hang report carries the packet's facts: a
// few plain stores a packet, where a watchdog's task would queue an event.
constexpr cindra::HealthWatchSite kCommandWatch = {
    __FILE__, "RenderThread VkDecoder command execution", cindra::kHangTypeRenderThread,
    cindra::kDefaultHealthWatchdogTimeoutMs, &PacketHangFacts::unpack};
// A watch touches no task, as a command's watchdog touched its parent: the thread's innermost
// watchdog (the render thread's decode pass) is touched as a packet starts once this long has
// passed since the last touch, so the pass stays alive while its packets make progress (a
// command that starts later than this after a touch and runs nearly a timeout long may still
// find the pass reported, the watchdog's own timeout short of this).
constexpr uint64_t kPassTouchIntervalUs = 100 * 1000;
static_assert(cindra::RenderThread::kMaxPacketSize < (1u << 30));
// The most packets of one wall-clock reading: a run of recording commands this long takes a few
// microseconds, below the coarse clock's step.
constexpr uint32_t kPacketsPerStamp = 64;

// Whether the command only records into a command buffer (vkCmd*), never waiting on the host.
bool isRecordingCommand(const VkCommandEntry& entry) {
    const char* n = entry.name;
    return n && n[0] == 'v' && n[1] == 'k' && n[2] == 'C' && n[3] == 'm' && n[4] == 'd';
}
// Both watchdogs' callbacks (the facts, and the counter for the sequence wait) are kept inside
// the watchdogs, without an allocation.
static_assert(sizeof(PacketHangFacts) + sizeof(void*) <= 48);

// A packet's record in its logger, until it is written (at the latest when the packet's turn
// in the loop ends).
struct PendingRecord {
    cindra::ApiStreamLogger* logger = nullptr;  // null once written
    const uint8_t* packet = nullptr;
    uint32_t bytes = 0;
    uint64_t stampUs = 0;

    void flush() {
        if (logger) logger->recordPacket(packet, bytes, stampUs);
        logger = nullptr;
    }
    ~PendingRecord() { flush(); }
};

enum class Turn { Ready, Past, Timeout, Exit };

// Where `ahead` (the packet's number minus the counter, modulo 2^32) puts the packet: its turn
// (1), already run or passed (0, or a wrapped difference), or still to come.
std::optional<Turn> turnOf(uint32_t ahead) {
    if (ahead == 1) return Turn::Ready;
    if (static_cast<int32_t>(ahead) <= 0) return Turn::Past;
    return std::nullopt;
}

// Blocks until the counter no longer holds `old`, it is notified, or `until` passes. The cases
// advance the counter with fetch_add + notify_all, and the standard library's wait has no
// deadline: this is its futex wait with one, entered as one of its waiters so that notify_all
// wakes it.
void waitForChangeUntil(std::atomic<uint32_t>* counter, uint32_t old,
                        std::chrono::steady_clock::time_point until) {
#if defined(__GLIBCXX__) && defined(_GLIBCXX_HAVE_PLATFORM_TIMED_WAIT)
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(std::__detail::__platform_wait_t));
    std::__detail::__enters_timed_wait waiter{reinterpret_cast<const uint32_t*>(counter)};
    waiter._M_w._M_do_wait_until(waiter._M_addr,
                                 static_cast<std::__detail::__platform_wait_t>(old), until);
#else
    while (counter->load(std::memory_order_acquire) == old &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
#endif
}

}  // namespace

struct VulkanDecoder::Impl {
    explicit Impl(zandle_vk::VkCommandLookup lookup)
        : lookup(lookup),
          logCalls(tavoro::base::getEnvironmentVariable("TAVORO_EMU_VK_LOG_CALLS") == "1"),
          hostDispatch(loaderDispatch()),
          globalState(VkDecoderGlobalState::get()),
          snapshot(zandle_vk::VkDecoderSnapshot::enabled() ? zandle_vk::VkDecoderSnapshot::get()
                                                           : nullptr),
          replyStream(nullptr),
          unwrapMapping(globalState),
          createMapping(globalState) {}

    ~Impl() {
        decoderPool.releaseAll();
        readStream.clearPool();
        replyStream.clearPool();
    }

    static zandle_vk::VulkanDispatch* loaderDispatch() {
        zandle_vk::VulkanDispatch* dispatch = vkDispatch(false);
        if (!dispatch || !zandle_vk::VulkanDispatch::hasLoaderEntryPoints(*dispatch)) {
            return nullptr;
        }
        return dispatch;
    }

    uint64_t decode(uint8_t* buffer, size_t length, IOStream* stream,
                    std::atomic<uint32_t>* sequenceNumber, const VkDecoderContext& context);

    // The packet is refused and the connection with it: `line` is logged, `metric` recorded.
    void fault(const VkDecoderContext& context, tavoro::base::MetricEventType metric,
               const char* line, uint32_t opcode, uint32_t packetLength);
    Turn waitForTurn(std::atomic<uint32_t>* counter, uint32_t sequence);
    // The process name as the hang reports quote it; looked up again only when it changes.
    const cindra::LastingHangText& hangProcessText(const char* name) {
        if (!name) {
            hangProcessName = cindra::LastingHangText();
        } else if (!hangProcessName || *hangProcessName.get() != name) {
            hangProcessName = cindra::LastingHangText(name);
        }
        return hangProcessName;
    }

    // The command of an opcode, as `lookup` gives it, and whether it only records (vkCmd*):
    // the last opcodes found are kept, one per slot, so that a stream of a few commands looks
    // each up once.
    struct FoundCommand {
        uint32_t opcode = 0;
        bool recording = false;
        const VkCommandEntry* entry = nullptr;  // null: the slot holds nothing
    };
    static constexpr size_t kFoundCommandSlots = 64;
    const FoundCommand& commandOf(uint32_t opcode) {
        FoundCommand& slot = foundCommands[opcode % kFoundCommandSlots];
        if (slot.entry && slot.opcode == opcode) [[likely]] return slot;
        const VkCommandEntry* entry = lookup ? lookup(opcode) : nullptr;
        slot = FoundCommand{opcode, entry && isRecordingCommand(*entry), entry};
        return slot;
    }

    const zandle_vk::VkCommandLookup lookup;
    FoundCommand foundCommands[kFoundCommandSlots];
    const bool logCalls;
    bool forSnapshotLoad = false;
    zandle_vk::VulkanDispatch* const hostDispatch;
    VkDecoderGlobalState* const globalState;
    // The snapshot recorder while snapshots are on (as they were when the decoder was made).
    zandle_vk::VkDecoderSnapshot* const snapshot;
    zandle_vk::VulkanStream replyStream;
    zandle_vk::VulkanMemReadingStream readStream;
    zandle_vk::BoxedHandleUnwrapMapping unwrapMapping;
    zandle_vk::BoxedHandleCreateMapping createMapping;
    tavoro::base::BumpPool decoderPool;
    std::optional<uint32_t> previousSequence;
    cindra::LastingHangText hangProcessName;

    std::atomic<bool> isFaulted{false};
    std::atomic<bool> exitRequested{false};
    std::chrono::nanoseconds sequenceWaitLimit = zandle_vk::kSequenceWaitLimit;
    // The counter a blocked wait sleeps on, so that an exit request can wake it; guarded by
    // waiterLock (the waiter clears it before the counter can go away).
    std::mutex waiterLock;
    std::atomic<uint32_t>* waitingOn = nullptr;
};

void VulkanDecoder::Impl::fault(const VkDecoderContext& context,
                                tavoro::base::MetricEventType metric, const char* line,
                                uint32_t opcode, uint32_t packetLength) {
    ERR("Vulkan packet with opcode %u and length %u: %s; closing the connection", opcode,
        packetLength, line);
    if (context.metricsLogger && !std::holds_alternative<std::monostate>(metric)) {
        context.metricsLogger->recordEvent(metric);
    }
    isFaulted.store(true, std::memory_order_release);
}

Turn VulkanDecoder::Impl::waitForTurn(std::atomic<uint32_t>* counter, uint32_t sequence) {
    uint32_t value = counter->load(std::memory_order_acquire);
    for (int spin = 0;; ++spin) {
        if (std::optional<Turn> turn = turnOf(sequence - value)) return *turn;
        if (spin == kSequenceSpinCount) break;
        _mm_pause();
        value = counter->load(std::memory_order_acquire);
    }

    {
        std::lock_guard<std::mutex> lock(waiterLock);
        waitingOn = counter;
    }
    struct Unregister {
        Impl* impl;
        ~Unregister() {
            std::lock_guard<std::mutex> lock(impl->waiterLock);
            impl->waitingOn = nullptr;
        }
    } unregister{this};

    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + sequenceWaitLimit;
    for (;;) {
        if (exitRequested.load(std::memory_order_acquire)) return Turn::Exit;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return Turn::Timeout;
        waitForChangeUntil(counter, value, std::min(deadline, now + kExitPollInterval));
        const uint32_t next = counter->load(std::memory_order_acquire);
        if (next != value) {
            value = next;
            if (std::optional<Turn> turn = turnOf(sequence - value)) return *turn;
            deadline = Clock::now() + sequenceWaitLimit;
        }
    }
}

uint64_t VulkanDecoder::Impl::decode(uint8_t* buffer, size_t length, IOStream* stream,
                                     std::atomic<uint32_t>* sequenceNumber,
                                     const VkDecoderContext& context) {
    // Whatever the way out, the handlers' memory of this call goes with it.
    struct ReleasePool {
        tavoro::base::BumpPool& pool;
        ~ReleasePool() { pool.releaseAll(); }
    } releasePool{decoderPool};
    // The host destroys this call's packets give wait past the direct driver calls together:
    // one barrier for the run, when it returns.
    zandle_vk::DrainPastDriverCallsBatch destroysPastDriverCalls;

    if (length < kHeaderBytes || isFaulted.load(std::memory_order_acquire)) return 0;

    const bool sequenced =
        tavoro::featurecontrol::isEnabled(tavoro::featurecontrol::VulkanQueueSubmitWithCommands);
    cindra::ApiStreamLogger* const apiLogger = context.gfxApiLogger;
    // The owner's packets are recorded straight into its ring; any other thread's go through
    // record(), which refuses them with its error line.
    const bool ownLogger = apiLogger && apiLogger->ownedByCaller();
    const cindra::HealthMonitorRef monitor(context.healthMonitor);
    // A coarse wall-clock reading stamps the packets' records and paces the pass touches. It is
    // taken for a run of packets: again after a command that may have waited (anything but a
    // recording command), after a sequence wait and at least every kPacketsPerStamp packets.
    const bool stamping = apiLogger || monitor;
    uint64_t stampUs = stamping ? tavoro::base::coarseWallClockUs() : 0;
    uint64_t lastTouchUs = stampUs;
    uint32_t stampedPackets = 0;
    // The process name of the call's hang reports, looked up once for all its packets.
    const cindra::LastingHangText* const processText =
        monitor ? &hangProcessText(context.processName) : nullptr;

    size_t position = 0;
    if (forSnapshotLoad) {
        position = globalState->setCreatedHandlesForSnapshotLoad(buffer, length);
        if (position == 0 || position > length) {
            ERR("Vulkan snapshot replay: the list of handles to reuse does not fit in the %zu "
                "bytes given",
                length);
            globalState->clearCreatedHandlesForSnapshotLoad();
            isFaulted.store(true, std::memory_order_release);
            return 0;
        }
    }

    // The command frame: what stays the same for the call is set once (the cases change only
    // the streams' state and the sequence step), the packet's part per packet.
    VkCommandFrame frame;
    frame.readStream = &readStream;
    frame.replyStream = &replyStream;
    frame.unwrapMapping = &unwrapMapping;
    frame.createMapping = &createMapping;
    frame.decoderPool = &decoderPool;
    frame.hostDispatch = hostDispatch;
    frame.globalState = globalState;
    frame.context = &context;
    frame.ioStream = stream;
    frame.logCalls = logCalls;
    frame.snapshotLoad = forSnapshotLoad;
    frame.snapshot = snapshot;
    frame.exitRequested = &exitRequested;
    frame.driverCallSlot = zandle_vk::threadDriverCallSlot();

    zandle_vk::ScopedUnresolvedHandleSink sink(&readStream);
    frame.readStreamIsSink = true;
    // The commands' watch: it stays open from one command to the next, renewed with each one's
    // facts (for the monitor a watch of its own), and closes for a sequence wait and when the
    // call returns.
    cindra::HealthWatch watch;
    for (;;) {
        const size_t remaining = length - position;
        if (remaining < kHeaderBytes) {
            if (forSnapshotLoad) globalState->clearCreatedHandlesForSnapshotLoad();
            return position;
        }
        uint8_t* const packet = buffer + position;
        const uint32_t opcode = readLe32(packet);
        const uint32_t packetLength = readLe32(packet + 4);
        if (packetLength < cindra::RenderThread::kMinPacketSize ||
            packetLength > cindra::RenderThread::kMaxPacketSize) {
            WARN("Bad packet length %d detected, decode may fail", static_cast<int>(packetLength));
            fault(context, tavoro::base::BadPacketLengthMetric{packetLength},
                  "the length is outside what a packet may have", opcode, packetLength);
            return position;
        }
        if (remaining < packetLength) return position;

        if (stamping && ++stampedPackets > kPacketsPerStamp) {
            stampUs = tavoro::base::coarseWallClockUs();
            stampedPackets = 1;
        }
        if (monitor && stampUs - lastTouchUs >= kPassTouchIntervalUs) {
            cindra::touchInnermostWatchdog(monitor);
            lastTouchUs = stampUs;
        }
        // The packet is whole and its length within the logger's limits: one record, written
        // with the marker's unless something comes between them (a wait, or the packet's end).
        PendingRecord pending;
        if (ownLogger) {
            pending.logger = apiLogger;
            pending.packet = packet;
            pending.bytes =
                opcode == kOpcodeQueueFlushCommands
                    ? std::min(kQueueFlushCommandsLoggedBytes, packetLength)
                    : std::min<uint32_t>(packetLength, cindra::kApiLogMaxRecordedPacketBytes);
            pending.stampUs = stampUs;
        } else if (apiLogger) {
            if (opcode == kOpcodeQueueFlushCommands) {
                apiLogger->record(packet, std::min<size_t>(kQueueFlushCommandsLoggedBytes,
                                                           packetLength),
                                  true);
            } else {
                apiLogger->record(packet, packetLength, false);
            }
        }

        replyStream.setStream(stream);
        readStream.setBuf(packet + kHeaderBytes, packetLength - kHeaderBytes);
        readStream.beginTrace();
        readStream.setHandleMapping(&unwrapMapping);

        // The hang annotations describe the packet as it began; the map is built only if a
        // watchdog of the packet hangs (its callback), so a packet neither allocates nor
        // formats numbers for them.
        PacketHangFacts facts;
        if (monitor) {
            facts.packetLength = packetLength;
            facts.opcode = opcode;
            facts.hasPrevious = previousSequence.has_value();
            if (previousSequence) facts.previous = *previousSequence;
        }

        const bool carriesSequence = sequenced && inSequencedRange(opcode);
        std::atomic<uint32_t>* stepCounter = nullptr;
        if (carriesSequence) {
            uint32_t sequence = 0;
            if (packetLength < kHeaderBytes + kSequenceNumberBytes) {
                fault(context, tavoro::base::BadPacketLengthMetric{packetLength},
                      "the packet is too short for its sequence number", opcode, packetLength);
                return position;
            }
            std::memcpy(&sequence, packet + kHeaderBytes, sizeof(sequence));
            readStream.setReadPos(kSequenceNumberBytes);
            facts.hasSequence = true;
            facts.sequence = sequence;

            bool duplicateReported = false;
            if (previousSequence && *previousSequence == sequence) {
                WARN("Seqno %d is the same as previously processed on thread %d. It might be a "
                     "duplicate command.",
                     static_cast<int>(sequence),
                     static_cast<int>(tavoro::base::currentThreadId()));
                if (context.metricsLogger) {
                    context.metricsLogger->recordEvent(
                        tavoro::base::DuplicateSequenceMetric{opcode});
                }
                duplicateReported = true;
            }

            if (sequenceNumber && !forSnapshotLoad) {
                // A number whose turn has come waits for nothing: no watchdog for it.
                std::optional<Turn> immediate =
                    turnOf(sequence - sequenceNumber->load(std::memory_order_acquire));
                Turn turn;
                if (immediate) {
                    turn = *immediate;
                } else {
                    pending.flush();
                    watch.end();
                    std::optional<cindra::HealthWatchdog> watchdog;
                    if (monitor) {
                        watchdog.emplace(
                            monitor,
                            cindra::HangEventMetadata(__FILE__, "decode",
                                                      "RenderThread seqno loop", __LINE__,
                                                      cindra::kHangTypeRenderThread),
                            cindra::OnHangCallback([held = facts.held(processText),
                                                    sequenceNumber] {
                                auto annotations = held.annotations();
                                annotations->emplace(
                                    "seqnoPtr",
                                    std::to_string(
                                        sequenceNumber->load(std::memory_order_relaxed)));
                                return annotations;
                            }),
                            cindra::kDefaultHealthWatchdogTimeoutMs);
                    }
                    turn = waitForTurn(sequenceNumber, sequence);
                    if (stamping) {
                        stampUs = tavoro::base::coarseWallClockUs();
                        stampedPackets = 1;
                    }
                }
                // Made only for a fault: the packet's turn has come almost always.
                const auto sequenceMetric = [duplicateReported, opcode] {
                    return duplicateReported ? tavoro::base::MetricEventType{}
                                             : tavoro::base::MetricEventType{
                                                   tavoro::base::DuplicateSequenceMetric{opcode}};
                };
                switch (turn) {
                    case Turn::Ready:
                        break;
                    case Turn::Past:
                        ERR("Sequence number %u is not ahead of the counter (%u)", sequence,
                            sequenceNumber->load(std::memory_order_relaxed));
                        fault(context, sequenceMetric(), "its sequence number has already passed",
                              opcode, packetLength);
                        return position;
                    case Turn::Timeout:
                        ERR("Sequence number %u waited %lld ms with the counter at %u", sequence,
                            static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    sequenceWaitLimit)
                                    .count()),
                            sequenceNumber->load(std::memory_order_relaxed));
                        fault(context, sequenceMetric(), "its sequence number never came up",
                              opcode, packetLength);
                        return position;
                    case Turn::Exit:
                        fault(context, {}, "the decoder's thread is exiting", opcode,
                              packetLength);
                        return position;
                }
                previousSequence = sequence;
            }
            stepCounter = sequenceNumber;
        }

        if (pending.logger) {
            pending.logger->recordPacketAndMarkerInline(packet, pending.bytes, stampUs);
            pending.logger = nullptr;
        } else if (ownLogger) {
            apiLogger->recordMarkerPacket(stampUs);
        } else if (apiLogger) {
            apiLogger->recordMarkerPacket();
        }

        // The command's watch (the last command's renewed), or its watchdog where a watch
        // cannot carry the facts or the thread has a watch open already.
        std::optional<cindra::HealthWatchdog> watchdog;
        if (monitor) {
            cindra::HealthWatchFacts words;
            if (!facts.pack(processText, &words)) {
                watch.end();
            } else if (!watch.renew(&words)) {
                watch.begin(monitor, kCommandWatch, "decode", __LINE__, &words);
            }
        }
        if (monitor && !watch.open()) {
            watchdog.emplace(monitor,
                             cindra::HangEventMetadata(__FILE__, "decode",
                                                       "RenderThread VkDecoder command execution",
                                                       __LINE__, cindra::kHangTypeRenderThread),
                             cindra::OnHangCallback(
                                 [held = facts.held(processText)] { return held.annotations(); }),
                             cindra::kDefaultHealthWatchdogTimeoutMs);
        }

        frame.sequence = stepCounter;
        frame.sequenceAdvanced = false;
        const FoundCommand& command = commandOf(opcode);
        const VkCommandEntry* const entry = command.entry;
        const bool recording = command.recording;
        if (!entry || !entry->decode) {
            if (carriesSequence) {
                // Its number was waited for: the guest's order moves on past it.
                frame.advanceSequence();
                fault(context, tavoro::base::BadPacketLengthMetric{packetLength},
                      "no command has this opcode", opcode, packetLength);
            }
            return position;
        }

        frame.opcode = opcode;
        frame.packet = packet;
        frame.packetLength = packetLength;
        frame.carriesSequence = carriesSequence;

        VkCommandOutcome outcome;
        try {
            // (Each case opens its own "vkX decode" trace slice.)
            outcome = entry->decode(frame);
        } catch (const std::exception& e) {
            frame.advanceSequence();
            readStream.clearPool();
            fault(context, {}, e.what(), opcode, packetLength);
            return position;
        } catch (...) {
            frame.advanceSequence();
            readStream.clearPool();
            fault(context, {}, "its command threw", opcode, packetLength);
            return position;
        }
        frame.advanceSequence();
        // A recording command only appends to its command buffer: the next packet keeps the
        // stamp.
        if (stamping && !recording) stampedPackets = kPacketsPerStamp;
        switch (outcome) {
            case VkCommandOutcome::Done:
                break;
            case VkCommandOutcome::Framing:
                readStream.clearPool();
                fault(context, tavoro::base::BadPacketLengthMetric{packetLength},
                      "the command does not fit in the packet", opcode, packetLength);
                return position;
            case VkCommandOutcome::ConnectionLost:
                readStream.clearPool();
                fault(context, {}, "its reply could not be sent", opcode, packetLength);
                return position;
        }
        position += packetLength;
    }
}

VulkanDecoder::VulkanDecoder(zandle_vk::VkCommandLookup lookup)
    : mImpl(std::make_unique<Impl>(lookup)) {}

VulkanDecoder::~VulkanDecoder() = default;

uint64_t VulkanDecoder::decode(void* buffer, size_t length, IOStream* stream,
                               std::atomic<uint32_t>* sequenceNumber,
                               const VkDecoderContext& context) {
    return mImpl->decode(static_cast<uint8_t*>(buffer), length, stream, sequenceNumber, context);
}

void VulkanDecoder::setForSnapshotLoad(bool forSnapshotLoad) {
    mImpl->forSnapshotLoad = forSnapshotLoad;
}

void VulkanDecoder::requestExit() {
    mImpl->exitRequested.store(true, std::memory_order_release);
    mImpl->isFaulted.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mImpl->waiterLock);
    if (mImpl->waitingOn) mImpl->waitingOn->notify_all();
}

bool VulkanDecoder::faulted() const { return mImpl->isFaulted.load(std::memory_order_acquire); }

void VulkanDecoder::setSequenceWaitLimit(std::chrono::nanoseconds limit) {
    mImpl->sequenceWaitLimit = limit;
}

std::unique_ptr<VulkanDecoder> makeVulkanDecoder(zandle_vk::VkCommandLookup lookup) {
    return std::make_unique<VulkanDecoder>(lookup);
}
