/*
 * Backs the decoder's command cases with their failure accounting, packet reading, reply commit,
 * call logging and result checks. A case reads its parameters through the packet reader, which
 * fails the read stream on a short packet or an oversized array; the case then ends in a framing
 * fault, or in a refusal when the packet was whole but the command may not run. Both paths bump
 * process-wide atomic counters and share one rate limiter for their log lines. The remaining
 * helpers serve a command that did run, or file its binds with the snapshot recorder.
 */
#include "stream-servers/vulkan/VkDecoderSupport.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Metrics.h"
#include "base/Stream.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace zandle_vk::vkdec {

namespace {

// Indexed by the numeric value of Refusal, so kRefusalCount must stay one past the last
// enumerator: OutOfPlace is 9, the array holds 10. The counters order no other memory, hence the
// relaxed accesses.
std::atomic<uint64_t> gRefusals[kRefusalCount];
std::atomic<uint64_t> gFramingFaults{0};

// At most 20 lines a second across the process: a guest repeating a bad command cannot flood
// the log.
bool mayLog() {
    // Render threads share the one limiter, so its state is only touched under this lock.
    static std::mutex sLock;
    static tavoro::base::RateLimiter sLimiter("Vulkan decoder refusal", 20, std::chrono::seconds(1));
    std::lock_guard<std::mutex> hold(sLock);
    return sLimiter.tryAcquire();
}

}  // namespace

const VkDecoderContext& contextOf(const VkCommandFrame& frame) {
    // Static because a reference is returned: it must outlive the call when the frame carries no
    // context.
    static const VkDecoderContext kNone{};
    return frame.context ? *frame.context : kNone;
}

const char* refusalName(Refusal refusal) {
    // No default label, so a compiler can warn when a new enumerator has no text here; a value
    // outside the enumeration falls through to "?".
    switch (refusal) {
        case Refusal::None: return "none";
        case Refusal::UnknownHandle: return "an unknown handle";
        case Refusal::NoDispatch: return "no dispatch";
        case Refusal::MissingEntry: return "the host driver lacks the entry point";
        case Refusal::HostOnly: return "not offered to guests on this host";
        case Refusal::OverCap: return "a count past its cap";
        case Refusal::CannotDecode: return "a parameter the decoder does not carry";
        case Refusal::NullPointer: return "a required pointer sent as absent";
        case Refusal::BadValue: return "an enumeration or flags value its type does not define";
        case Refusal::OutOfPlace:
            return "a render pass step out of place, or a command without the render pass, "
                   "attachment or pipeline it needs";
    }
    return "?";
}

VulkanDispatch* deviceTableOf(VkDevice device) { return dispatch_VkDevice(device); }

bool exitRequested(const VkCommandFrame& frame) {
    return frame.exitRequested && frame.exitRequested->load(std::memory_order_acquire);
}

// Steady rather than wall-clock time: waitInSlices subtracts two of these readings, and a clock
// set back between them would wrap the unsigned difference.
uint64_t monotonicNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

VkResult refusalResult(Refusal refusal) {
    switch (refusal) {
        case Refusal::MissingEntry:
        case Refusal::HostOnly:
        case Refusal::CannotDecode:
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        // None lands here too, so ask only once a command has really been refused.
        default:
            return VK_ERROR_INITIALIZATION_FAILED;
    }
}

uint64_t refusalCount(Refusal refusal) {
    return gRefusals[static_cast<size_t>(refusal)].load(std::memory_order_relaxed);
}

uint64_t framingFaultCount() { return gFramingFaults.load(std::memory_order_relaxed); }

void noteRefusal(const VkCommandFrame& frame, const char* command, Refusal refusal) {
    // Counted before the rate limit is asked, so the "so far" number in a printed line includes
    // refusals whose own lines were dropped.
    const uint64_t n =
        gRefusals[static_cast<size_t>(refusal)].fetch_add(1, std::memory_order_relaxed) + 1;
    if (!mayLog()) return;
    if (refusal == Refusal::UnknownHandle && frame.readStream &&
        frame.readStream->hasUnresolvedHandle()) {
        ERR("%s refused: %s (%s 0x%" PRIx64 "; %" PRIu64 " so far)", command,
            refusalName(refusal), frame.readStream->unresolvedHandleType(),
            frame.readStream->unresolvedHandleValue(), n);
    } else {
        ERR("%s refused: %s (%" PRIu64 " so far)", command, refusalName(refusal), n);
    }
}

VkCommandOutcome framingFault(VkCommandFrame& frame, const char* command) {
    const uint64_t n = gFramingFaults.fetch_add(1, std::memory_order_relaxed) + 1;
    if (mayLog()) {
        ERR("%s: the packet of %u bytes does not hold the command (%s; %" PRIu64 " so far)",
            command, frame.packetLength, frame.readStream->failureName(), n);
    }
    frame.readStream->clearPool();
    return VkCommandOutcome::Framing;
}

void markRecordingRefused(const VkCommandFrame& frame, VkCommandBuffer commandBuffer) {
    if (frame.globalState && commandBuffer) frame.globalState->markRecordingRefused(commandBuffer);
}

void PacketReader::failPastEnd(VulkanMemReadingStream* stream) {
    // The first failure is kept: the reader also comes here when the stream had already failed,
    // and an earlier cause such as AllocOverCap must still be the one logged.
    if (!stream->failed()) {
        stream->fail(VulkanStreamFailure::ReadPastEnd, "a command's parameters past its packet");
    }
}

void copyBytesOutOfLine(void* to, const void* from, size_t size) { std::memcpy(to, from, size); }

void* PacketReader::poolStorage(VulkanMemReadingStream* stream, uint64_t count,
                                size_t elemSize) {
    // Checked by division, since the product itself could wrap: with 8-byte elements a count of
    // 2^61 would multiply to 0 and ask for an empty block. UINT64_MAX / 8 is 2^61 - 1, so that
    // count fails here.
    if (elemSize != 0 && count > UINT64_MAX / elemSize) {
        stream->fail(VulkanStreamFailure::AllocOverCap, "a command's array size overflows");
        return nullptr;
    }
    void* out = nullptr;
    stream->alloc(&out, static_cast<size_t>(count * elemSize));
    return out;
}

char* PacketReader::string() {
    char* out = nullptr;
    // The cursor goes in by address so that the load can move it past the string.
    mStream->loadStringInPlaceWithStreamPtr(&out, &mCur, mEnd);
    return out;
}

char* PacketReader::optionalString() {
    // The marker is on the wire only with this feature bit; reading one without it would swallow
    // the string's first 8 bytes. A marker cut short by the packet's end reads as 0, giving null
    // with the stream failed.
    if (mStream->getFeatureBits() & kVulkanStreamFeatureNullOptionalStrings) {
        if (!marker()) return nullptr;
    }
    return string();
}

VkCommandOutcome Reply::commit() {
    mStream->commitWrite();
    // Just these two failures mean that the reply did not go out; another failure recorded on the
    // stream still answers Done.
    return mStream->failure() == VulkanStreamFailure::CommitFailed ||
                   mStream->failure() == VulkanStreamFailure::WriteOverCap
               ? VkCommandOutcome::ConnectionLost
               : VkCommandOutcome::Done;
}

void logCall(const VkCommandFrame& frame, const char* name, const uint64_t* values, size_t count) {
    char head[160];
    // A name too long for the buffer is cut, not overrun.
    std::snprintf(head, sizeof(head), "stream %p: call %s", static_cast<void*>(frame.ioStream),
                  name);
    std::string line(head);
    for (size_t i = 0; i < count; ++i) {
        // Room for the longest word: a space, "0x", 16 hex digits and the terminator make 20.
        char word[24];
        std::snprintf(word, sizeof(word), " 0x%llx", static_cast<unsigned long long>(values[i]));
        line += word;
    }
    line += " \n";
    std::fputs(line.c_str(), stderr);
}

void* inPageOffset(const void* address) {
    static const uintptr_t kPageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
    // Page sizes are powers of two, so size - 1 masks the offset: with 4096-byte pages, 0x12345
    // becomes 0x345.
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & kPageMask);
}

void zeroStructs(void* structs, size_t size, uint64_t count, bool chained) {
    if (!structs) return;
    auto* bytes = static_cast<uint8_t*>(structs);
    for (uint64_t i = 0; i < count; ++i, bytes += size) {
        // The size test keeps the header copy inside the element; a smaller structure is zeroed
        // whole even when chained.
        if (chained && size >= sizeof(VkBaseOutStructure)) {
            VkBaseOutStructure head;
            std::memcpy(&head, bytes, sizeof(head));
            std::memset(bytes, 0, size);
            std::memcpy(bytes, &head, sizeof(head));
        } else {
            std::memset(bytes, 0, size);
        }
    }
}

void checkResult(const VkCommandFrame& frame, VkResult result, uint32_t opcode) {
    if (!frame.globalState) return;
    if (result == VK_ERROR_DEVICE_LOST) frame.globalState->on_DeviceLost();
    frame.globalState->checkOutOfMemoryResult(result, opcode, contextOf(frame));
}

void recordSingleBind(const VkCommandFrame& f, uint32_t opcode, uint64_t device, uint64_t object,
                      uint64_t memory, uint64_t offset) {
    if (!f.snapshot) return;
    std::vector<uint8_t> params = VkDecoderSnapshot::sequencePrefix(f);
    for (uint64_t v : {device, object, memory, offset}) {
        // Appended behind the optional sequence number, so a value may start unaligned and is
        // copied bytewise. Without a prefix the parameters come to 32 bytes.
        const size_t at = params.size();
        params.resize(at + 8);
        std::memcpy(params.data() + at, &v, 8);
    }
    f.snapshot->recordBind(opcode, params.data(), params.size(), object);
}

bool viewportRangeFits(uint32_t first, uint32_t count) {
    // Without an emulation there is no device whose limit holds (tables injected by a test).
    VkEmulation* emulation = getGlobalVkEmulation();
    if (!emulation) return true;
    const uint32_t most = emulation->deviceInfo.physicalDeviceProperties.limits.maxViewports;
    // Written without first + count, which could wrap: 1 + UINT32_MAX is 0. Testing first <= most
    // beforehand keeps the subtraction from wrapping. With a limit of 16, first 15 and count 1
    // fit, count 2 does not, and first 16 passes only with count 0.
    return first <= most && count <= most - first;
}

}  // namespace zandle_vk::vkdec
