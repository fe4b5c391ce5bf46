#pragma once

// What the generated command cases of the Vulkan decoder share: the bounded reader of a packet's
// parameters, the reply writer, the call log line, the result checks and the two ways a command
// fails (VkDecoderCommands.h):
//  - a framing fault: the packet does not hold the command (parameters past its end, a length
//    the bytes left cannot meet, an allocation over the read stream's cap). Nothing runs and
//    nothing is written; the case answers VkCommandOutcome::Framing.
//  - a refusal: the packet holds the command but it is not run (an unknown handle, no dispatch,
//    a host entry the driver lacks, a host-only command, a count past its cap). No driver or
//    handler call; the reply is written whole with zeroed outputs and the refusal's result.
// Both leave a rate-limited line and are counted.

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/Stream.h"
#include "base/Tracing.h"
#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/VkHandleTypes.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/VulkanStream.h"

namespace zandle_vk::vkdec {

// Why a command was refused.
enum class Refusal : uint8_t {
    None = 0,
    UnknownHandle,   // a handle that does not resolve (the read stream's mark)
    NoDispatch,      // no table to run it through
    MissingEntry,    // the host driver lacks the entry point
    HostOnly,        // not offered to guests on this host
    OverCap,         // a count or size past its rule
    CannotDecode,    // a parameter the decoder does not carry yet
    NullPointer,     // a pointer Vulkan requires, sent as absent
    BadValue,        // an enumeration or flags value its type does not define
    OutOfPlace,      // a render pass step, or a command that needs a render pass or a
                     // pipeline, where the recording has none (an end with no begin, a clear
                     // outside any or past its attachments, a draw with no pipeline bound)
};
inline constexpr size_t kRefusalCount = 10;

const char* refusalName(Refusal refusal);
// VK_ERROR_EXTENSION_NOT_PRESENT for a missing entry, a host-only command and a parameter the
// decoder cannot carry; VK_ERROR_INITIALIZATION_FAILED for the rest.
VkResult refusalResult(Refusal refusal);
// The result a guest gets from a command it asked to defer (a nonzero deferred operation id)
// that ran at once: the driver was given no deferred operation, since the command's arguments
// live in its pool, which is released when the command returns. VK_SUCCESS becomes
// VK_OPERATION_NOT_DEFERRED_KHR (done without deferring); other results pass through.
inline VkResult notDeferred(uint64_t operationId, VkResult result) {
    return operationId != 0 && result == VK_SUCCESS ? VK_OPERATION_NOT_DEFERRED_KHR : result;
}
// Process-wide counts.
uint64_t refusalCount(Refusal refusal);
uint64_t framingFaultCount();

// Counts the refusal and logs it (rate-limited).
void noteRefusal(const VkCommandFrame& frame, const char* command, Refusal refusal);
// Counts and logs a packet that does not hold its command, releases what its parameters took
// from the pool and answers Framing. Nothing is written to the reply stream.
VkCommandOutcome framingFault(VkCommandFrame& frame, const char* command);
// A recording command that was not recorded: the command buffer (boxed, as the guest sent it)
// is marked in the decoder state, so its end answers an error and no submission runs it until
// a begin or reset. Nothing for a value that names no command buffer.
void markRecordingRefused(const VkCommandFrame& frame, VkCommandBuffer commandBuffer);

// The parts of a case that last from its first step to its last: the trace slice and the read
// stream as the sink of handles that do not resolve (made current here unless the frame says it
// is already).
class CaseScope {
public:
    CaseScope(VkCommandFrame& frame, const char* traceName)
        : mTrace(traceName), mSetsSink(!frame.readStreamIsSink) {
        if (mSetsSink) mPrevious = setCurrentUnresolvedHandleSink(frame.readStream);
    }
    // A case run outside the decoder's loop (whose run drains once at its end) runs the host
    // destroys it gave once no window holds them back.
    ~CaseScope() {
        if (!mSetsSink) return;
        setCurrentUnresolvedHandleSink(mPrevious);
        drainPastDriverCallsOrBatch();
    }
    CaseScope(const CaseScope&) = delete;
    CaseScope& operator=(const CaseScope&) = delete;

private:
    ScopedTrace mTrace;
    const bool mSetsSink;
    UnresolvedHandleSink* mPrevious = nullptr;
};

// A copy of parameter bytes. A size only known to be small (a local array of a few handles)
// would be copied with a string instruction, whose start-up costs more than the copy: sizes
// up to 16 bytes are copied as two overlapping words, longer ones by the library.
void copyBytesOutOfLine(void* to, const void* from, size_t size);
[[gnu::always_inline]] inline void copyBytes(void* to, const void* from, size_t size) {
    if (__builtin_constant_p(size)) {
        std::memcpy(to, from, size);
    } else if (size >= 8 && size <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, static_cast<const uint8_t*>(from) + size - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(static_cast<uint8_t*>(to) + size - 8, &tail, 8);
    } else if (size != 0) {
        copyBytesOutOfLine(to, from, size);
    }
}

// The parameters of one packet, read from the read stream's position up to the end of its
// buffer (the packet's end). A read past the end fails the stream (ReadPastEnd) and yields
// zeros; storage comes from the stream's pool under its cap.
class PacketReader {
public:
    explicit PacketReader(VkCommandFrame& frame)
        : mStream(frame.readStream),
          mCur(frame.readStream->getBuf() + frame.readStream->readPos()),
          mEnd(frame.readStream->getBufEnd()) {}

    VulkanMemReadingStream* stream() const { return mStream; }
    uint8_t** cursor() { return &mCur; }
    bool failed() const { return mStream->failed(); }
    bool unresolved() const { return mStream->hasUnresolvedHandle(); }

    [[gnu::always_inline]] bool take(void* out, size_t size) {
        if (!mStream->failed() && static_cast<size_t>(mEnd - mCur) >= size) [[likely]] {
            copyBytes(out, mCur, size);
            mCur += size;
            return true;
        }
        std::memset(out, 0, size);
        pastEnd();
        return false;
    }
    template <class T>
    T value() {
        if constexpr (kCheckedEnum<T>) {
            uint32_t raw = 0;
            take(&raw, sizeof(raw));
            return enumValue<T>(raw);
        } else {
            T v;
            take(&v, sizeof(v));
            return v;
        }
    }
    // Whether the next `size` bytes lie in the packet (and the stream has not failed): a run of
    // values of that many bytes may then be read by `fixedValue`, without a check per value.
    bool holds(size_t size) const {
        return !mStream->failed() && static_cast<size_t>(mEnd - mCur) >= size;
    }
    // The next value of a run that `holds` vouched for; what `value` gives for the same bytes.
    template <class T>
    T fixedValue() {
        if constexpr (kCheckedEnum<T>) {
            uint32_t raw;
            std::memcpy(&raw, mCur, sizeof(raw));
            mCur += sizeof(raw);
            return enumValue<T>(raw);
        } else {
            T v;
            std::memcpy(&v, mCur, sizeof(v));
            mCur += sizeof(v);
            return v;
        }
    }
    // Whether an enumeration or flags value was one its type does not define.
    bool badValue() const { return mBadValue; }
    // Marks such a value (found by the value checks after the parameters were read).
    void refuseValue() { mBadValue = true; }
    // A big-endian 64-bit value (markers, size_t values).
    uint64_t be64() {
        uint64_t v = 0;
        if (!take(&v, sizeof(v))) return 0;
        return tavoro::base::swapBe64InPlace(&v);
    }
    // A presence marker: true when the pointee follows.
    bool marker() { return be64() != 0; }

    // `count` elements of `elemSize` bytes of pool memory, not filled; null for none (and on
    // failure, which fails the stream).
    void* storage(uint64_t count, size_t elemSize) {
        if (count == 0 || mStream->failed()) return nullptr;
        return poolStorage(mStream, count, elemSize);
    }
    template <class T>
    T* storage(uint64_t count) {
        return static_cast<T*>(storage(count, sizeof(T)));
    }
    // The same, filled with the next count x elemSize bytes of the packet.
    void* copy(uint64_t count, size_t elemSize) {
        if (count == 0 || mStream->failed()) return nullptr;
        // The bytes must be in the packet before anything is allocated for them.
        if (elemSize != 0 && (count > UINT64_MAX / elemSize ||
                              count * elemSize > static_cast<uint64_t>(mEnd - mCur))) {
            pastEnd();
            return nullptr;
        }
        void* out = poolStorage(mStream, count, elemSize);
        if (!out) return nullptr;
        const size_t size = static_cast<size_t>(count * elemSize);
        std::memcpy(out, mCur, size);
        mCur += size;
        return out;
    }
    template <class T>
    T* copy(uint64_t count) {
        return static_cast<T*>(copy(count, sizeof(T)));
    }
    // The next `count` bytes where they lie in the packet (input bytes a command only reads,
    // taken without a copy); null for none.
    const uint8_t* view(uint64_t count) {
        if (count == 0 || mStream->failed()) return nullptr;
        if (count > static_cast<uint64_t>(mEnd - mCur)) {
            pastEnd();
            return nullptr;
        }
        const uint8_t* at = mCur;
        mCur += count;
        return at;
    }
    // A second copy in the pool of `count` elements already decoded (the boxed values of
    // handles a command frees).
    template <class T>
    T* duplicate(const T* from, uint64_t count) {
        T* to = storage<T>(count);
        if (to && from) std::memcpy(static_cast<void*>(to), from, count * sizeof(T));
        return to;
    }
    char* string();
    // With the stream's feature bit 1 behind a marker (null when absent), else always there.
    char* optionalString();

    // Makes the stream's read position the cursor's (the trace byte count counts to it).
    void finish() { mStream->setReadPos(static_cast<uint64_t>(mCur - mStream->getBuf())); }
    // The payload bytes the command consumed, from the first byte after the packet header.
    size_t traceBytes() {
        finish();
        return mStream->endTrace();
    }

private:
    template <class T>
    static constexpr bool kCheckedEnum = std::is_enum_v<T> && !std::is_same_v<T, VkResult>;
    // The enumerations of the commands hold values up to 0x7FFFFFFF only; another value cannot
    // be held by the type and refuses the command.
    template <class T>
    T enumValue(uint32_t raw) {
        if (raw > 0x7FFFFFFFu) {
            mBadValue = true;
            raw = 0;
        }
        return static_cast<T>(raw);
    }
    // The cursor goes to the end and the stream fails (once). The part that fails the stream
    // takes no reader, so that a case's reader can live in registers.
    [[gnu::always_inline]] void pastEnd() {
        failPastEnd(mStream);
        mCur = const_cast<uint8_t*>(mEnd);
    }
    [[gnu::cold]] static void failPastEnd(VulkanMemReadingStream* stream);
    // Pool memory for count x elemSize bytes (count > 0, the stream not failed): null when the
    // size overflows or passes the stream's cap, either of which fails the stream.
    static void* poolStorage(VulkanMemReadingStream* stream, uint64_t count, size_t elemSize);

    VulkanMemReadingStream* mStream;
    uint8_t* mCur;
    const uint8_t* mEnd;
    bool mBadValue = false;
};

// One command's reply: the identity mapping current first, the bytes buffered, one commit.
class Reply {
public:
    explicit Reply(VkCommandFrame& frame) : mStream(frame.replyStream) {
        mStream->unsetHandleMapping();
    }
    VulkanStream* stream() const { return mStream; }
    void raw(const void* data, size_t size) { mStream->write(data, size); }
    template <class T>
    void value(const T& v) {
        raw(&v, sizeof(v));
    }
    void be64(uint64_t v) { mStream->writeBe64(v); }
    // A reply marker: 1 when the output is there (guests test it for zero), else 0.
    void marker(const void* p) { be64(p ? 1 : 0); }
    // Commits the reply; ConnectionLost when the connection refused it.
    VkCommandOutcome commit();

private:
    VulkanStream* mStream;
};

// A 64-bit value of the call log line: integers widened (signed ones sign-extended), floats
// truncated toward zero, pointers and handles as addresses.
template <class T>
uint64_t logValue(const T& v) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!(v == v)) return 0;
        if (v >= 9.2e18) return static_cast<uint64_t>(INT64_MAX);
        if (v <= -9.2e18) return static_cast<uint64_t>(INT64_MIN);
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(v)));
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
        return static_cast<uint64_t>(v);
    }
}
// "stream %p: call <name> 0x%llx ... \n" on the standard error stream, one write.
void logCall(const VkCommandFrame& frame, const char* name, const uint64_t* values, size_t count);

// A value carried as a big-endian 64-bit word, as the parameter's type.
template <class T>
T fromU64(uint64_t v) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(v));
    } else {
        return static_cast<T>(v);
    }
}
template <class T>
uint64_t toU64(const T& v) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else {
        return static_cast<uint64_t>(v);
    }
}

// The refusal of a hand-written case that calls the host through `vk`, in the generated cases'
// order: a handle that did not resolve, a value out of its range, no table, no entry.
template <class Entry>
Refusal hostCallRefusal(const PacketReader& in, VulkanDispatch* vk, Entry VulkanDispatch::*entry,
                        bool badValue = false) {
    if (in.unresolved()) return Refusal::UnknownHandle;
    if (badValue) return Refusal::BadValue;
    if (!vk) return Refusal::NoDispatch;
    if (!(vk->*entry)) return Refusal::MissingEntry;
    return Refusal::None;
}

// The table of the device a command names (null without one).
VulkanDispatch* deviceTableOf(VkDevice device);

// The same for a command whose first handle is a device; its table goes to *vk (null when the
// handle did not resolve).
template <class Entry>
Refusal deviceCallRefusal(const PacketReader& in, VkDevice device, VulkanDispatch** vk,
                          Entry VulkanDispatch::*entry, bool badValue = false) {
    *vk = !in.unresolved() && device ? deviceTableOf(device) : nullptr;
    return hostCallRefusal(in, *vk, entry, badValue);
}

// Whether queries [first, first + count) lie within the query pool the guest's box names, by the
// count the box keeps: one lock-free lookup, as an unbox takes. False for a value that is not a
// live query pool.
inline bool queryRangeInPool(VkQueryPool boxed, uint32_t first, uint32_t count) {
    constexpr size_t kAt = offsetof(BoxedHandleInfo, queryCount);
    const auto value = reinterpret_cast<uint64_t>(boxed);
    const BoxedHandleManager* manager =
        zandle_vk::detail::gBoxedHandleManager.load(std::memory_order_acquire);
    uint64_t word = 0;
    if (boxedHandleTypeTag(value) != Tag_VkQueryPool || !manager ||
        !manager->store.getWord(value, kAt / 8, &word)) {
        return false;
    }
    const auto queries = static_cast<uint32_t>(word >> (kAt % 8 * 8));
    return first <= queries && count <= queries - first;
}

// Whether [first, first + count) lies within the viewports (and scissors) of the emulation's
// device, which drivers keep in arrays of that many; true without an emulation.
bool viewportRangeFits(uint32_t first, uint32_t count);

// The steps of a recording into and out of a render pass (a render pass object's or dynamic
// rendering's), and the commands that need one or a bound pipeline, which drivers take on trust:
// an end with nothing begun, a clear of attachments outside any or past its colour attachments,
// or a dispatch or draw with no pipeline bound, reads what is not there.
enum class RenderPassStep : uint8_t {
    BeginPass,      // vkCmdBeginRenderPass[2]: outside any
    NextSubpass,    // vkCmdNextSubpass[2]: inside a render pass with a subpass left
    EndPass,        // vkCmdEndRenderPass[2]: inside a render pass
    BeginRendering, // vkCmdBeginRendering: outside any; `count` is its colour attachment count
    EndRendering,   // vkCmdEndRendering: inside dynamic rendering
    Inside,         // vkCmdClearAttachments: inside either, with `count` (the colour attachments
                    // the clear names, clearedColourCount) within the current subpass's or
                    // rendering's, or in a secondary (whose render pass is that of the primary
                    // that executes it); takes no step
    Compute,        // the dispatch commands: a compute pipeline bound, or in a secondary (which
                    // may inherit nothing known here); takes no step
    Graphics,       // the draw commands: a graphics pipeline bound, or in a secondary
};
// Whether the command buffer (host handle) may take the step, and if so takes it in its record;
// `renderPass` (host handle) is the one a begin names. True for a command buffer without a record.
bool renderPassStep(VkCommandBuffer commandBuffer, RenderPassStep step,
                    VkRenderPass renderPass = VK_NULL_HANDLE, uint32_t count = 0);
// The colour attachments a clear of `attachments` needs the current subpass to have: one past
// the highest colour attachment index it names (UINT32_MAX past the range), 0 for none.
uint32_t clearedColourCount(uint32_t count, const VkClearAttachment* attachments);

// A handle as the 64-bit value the snapshot recorder files; an array of handles as such values
// (handles are 8 bytes on the hosts this builds for).
template <class T>
uint64_t handleValue(T h) {
    return toU64(h);
}
template <class T>
const uint64_t* handleValues(const T* handles) {
    static_assert(sizeof(T) == sizeof(uint64_t));
    return reinterpret_cast<const uint64_t*>(handles);
}
// Files one entry of a two-form bind as the single-object bind `opcode` (device, object,
// memory, offset), with the packet's sequence number in front when it carried one.
void recordSingleBind(const VkCommandFrame& f, uint32_t opcode, uint64_t device, uint64_t object,
                      uint64_t memory, uint64_t offset);

// A host address as what the guest may see of it: its offset within its page, as a pointer
// value.
void* inPageOffset(const void* address);

// Zeroes `count` output structures of `size` bytes; a structure with an extension chain keeps
// its sType and pNext, so that its writer still writes the chain the guest asked for.
void zeroStructs(void* structs, size_t size, uint64_t count, bool chained);

// After a host call or handler: a lost device goes to the decoder state (which does not return
// once the loss is confirmed); every result then to its out-of-memory check.
void checkResult(const VkCommandFrame& frame, VkResult result, uint32_t opcode);

// The context of the decode call (an empty one when the frame has none), and its API stream
// logger, for the handlers that take them.
const VkDecoderContext& contextOf(const VkCommandFrame& frame);
inline cindra::ApiStreamLogger* apiLogger(const VkCommandFrame& frame) {
    return frame.context ? frame.context->gfxApiLogger : nullptr;
}

// The decoder's own table, or null: the commands that carry no dispatchable handle.
inline VulkanDispatch* ownDispatch(const VkCommandFrame& frame) { return frame.hostDispatch; }

// A host wait of up to `timeout` nanoseconds in total, made in slices: `wait(slice)` is called
// again while it times out, the total is not reached and the decoder's thread is not asked to
// exit. An exit ends it with VK_TIMEOUT, so that a teardown never waits for a guest's timeout.
inline constexpr uint64_t kWaitSliceNs = 50'000'000;
bool exitRequested(const VkCommandFrame& frame);
uint64_t monotonicNs();
template <class Wait>
VkResult waitInSlices(const VkCommandFrame& frame, uint64_t timeout, Wait&& wait) {
    if (timeout <= kWaitSliceNs) return wait(timeout);
    const uint64_t start = monotonicNs();
    for (;;) {
        const uint64_t spent = monotonicNs() - start;
        const uint64_t left = timeout > spent ? timeout - spent : 0;
        const VkResult result = wait(left < kWaitSliceNs ? left : kWaitSliceNs);
        if (result != VK_TIMEOUT || left <= kWaitSliceNs || exitRequested(frame)) return result;
    }
}

}  // namespace zandle_vk::vkdec
