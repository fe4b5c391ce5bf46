/*
 * Holds what the Vulkan structure writers and readers share: room in the stream, strings, arrays
 * and pNext chains. Writers put bytes through a WriteScope; where a pointer is null they log it
 * and write zeros, so the encoding keeps its shape. Readers check counts before they allocate, and
 * record errors on the stream, so callers look at stream->failed() rather than at a return code
 * alone. readChain hands each chained structure to unmarshal_extension_struct, and a depth count
 * per thread bounds the nesting.
 */
#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "base/Log.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/codec/VkExtensionStructs.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"

namespace zandle_vk {
namespace marshal_support {
namespace {

// Number of ChainDepthGuard objects alive on this thread. Being thread-local, it keeps streams
// decoded on other threads out of the count.
thread_local uint32_t tChainDepth = 0;

// The first few, then one in a thousand.
bool shouldLog(std::atomic<uint64_t>& counter) {
    // fetch_add returns the old value, so the first call gets n = 1. Calls 1 to 16 log, then 1000,
    // 2000 and so on. Relaxed order is enough because the counter guards no other data.
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return n <= 16 || n % 1000 == 0;
}

}  // namespace

// Closes the open piece at mCursor, so that the stream learns how much was written, before asking
// for a new one.
bool WriteScope::makeRoom(size_t size) {
    if (mAppending) mStream->endAppend(mCursor);
    mCursor = mStream->beginAppend(size, &mLimit);
    mAppending = mCursor != nullptr;
    // With cursor and limit equal there are zero bytes of room, and mAppending stays false, so the
    // next call does not end an append that never began.
    if (!mAppending) mCursor = mLimit = mNoRoom;
    return mAppending;
}

__attribute__((noinline)) void WriteScope::copyOut(uint8_t* to, const void* from, size_t size) {
    std::memcpy(to, from, size);
}

// Works in pieces of at most 256 bytes: 600 zeros go out as 256, 256 and 88.
void WriteScope::putZeros(uint64_t bytes) {
    static const uint8_t kZeros[256] = {};
    while (bytes > 0) {
        const uint64_t n = bytes < sizeof(kZeros) ? bytes : sizeof(kZeros);
        put(kZeros, n);
        bytes -= n;
    }
}

// The text must not be null; writeString handles that case. The length leaves out the terminator:
// "abc" becomes 00 00 00 03 and three bytes.
void WriteScope::putCString(const char* text) {
    const size_t length = std::strlen(text);
    putBe32(static_cast<uint32_t>(length));
    put(text, length);
}

// The type is read as raw bytes in host order, unlike the big-endian counts. The 0 returned on
// failure is also a real type, VK_STRUCTURE_TYPE_APPLICATION_INFO, so callers must check
// stream->failed().
uint32_t readStructureType(VulkanStream* stream) {
    uint32_t sType = 0;
    stream->read(&sType, sizeof(sType));
    if (sType > 0x7FFFFFFFu) {
        stream->fail(VulkanStreamFailure::Malformed, "a structure type out of range");
        return 0;
    }
    return sType;
}

bool countFits(VulkanStream* stream, uint64_t count, uint64_t elementWireBytes, const char* what) {
    if (stream->failed()) return false;
    if (count == 0 || elementWireBytes == 0) return true;
    // Dividing avoids the overflow that count * elementWireBytes could have. With 100 bytes left
    // and 8 per element, 12 pass and 13 fail.
    if (count > stream->bytesLeftToRead() / elementWireBytes) {
        stream->fail(VulkanStreamFailure::Malformed, what);
        return false;
    }
    return true;
}

// Null means either a count of 0 or a failure; only stream->failed() tells them apart. elementSize
// must not be 0, as it is a divisor below.
void* allocArray(VulkanStream* stream, uint64_t count, size_t elementSize) {
    if (count == 0 || stream->failed()) return nullptr;
    if (count > std::numeric_limits<size_t>::max() / elementSize) {
        stream->fail(VulkanStreamFailure::AllocOverCap, "an array larger than memory");
        return nullptr;
    }
    void* out = nullptr;
    if (!stream->alloc(&out, count * elementSize)) return nullptr;
    // Zeroed so that pointers in the elements are null until a reader sets them.
    std::memset(out, 0, count * elementSize);
    return out;
}

// Only logs; the caller writes the zeros. One counter serves all structures and members.
void noteNullMember(const char* structure, const char* member) {
    static std::atomic<uint64_t> sLogged{0};
    if (shouldLog(sLogged)) {
        ERR("Vulkan structure writer: %s::%s is null where the encoding needs it; written as "
            "zeros",
            structure, member);
    }
}

void noteGuestValue(const char* structure, const char* member) {
    static std::atomic<uint64_t> sLogged{0};
    if (shouldLog(sLogged)) {
        ERR("Vulkan structure writer: %s::%s is a guest value, not host memory; its byte is "
            "written as 0",
            structure, member);
    }
}

void noteChainMemberLeftOut(uint32_t sType) {
    static std::atomic<uint64_t> sLogged{0};
    if (shouldLog(sLogged)) {
        ERR("Vulkan structure writer: no writer for the chained structure type %u; it is left "
            "out of the chain",
            sType);
    }
}

// A null text is written as length 0, just like an empty string, so the reader cannot tell the two
// apart.
void writeString(WriteScope& scope, const char* text, const char* structure, const char* member) {
    if (!text) {
        noteNullMember(structure, member);
        scope.putBe32(0);
        return;
    }
    scope.putCString(text);
}

void writeStringArray(WriteScope& scope, const char* const* strings, uint32_t count,
                      const char* structure, const char* member) {
    scope.putBe32(count);
    // A null array still yields count entries, to match the count already written: for 3, three
    // zero lengths follow.
    if (!strings && count) noteNullMember(structure, member);
    for (uint32_t i = 0; i < count; ++i) {
        writeString(scope, strings ? strings[i] : nullptr, structure, member);
    }
}

void readStringArray(VulkanStream* stream, uint32_t count, const char* const** out,
                     const char* structure, const char* member) {
    *out = nullptr;
    // The array carries its own count, which must equal the one the caller passes in.
    const uint32_t stored = stream->readBe32();
    if (stream->failed()) return;
    if (stored != count) {
        static std::atomic<uint64_t> sLogged{0};
        if (shouldLog(sLogged)) {
            ERR("Vulkan structure reader: %s::%s holds %u strings, its count says %u", structure,
                member, stored, count);
        }
        stream->fail(VulkanStreamFailure::Malformed, "a string array unlike its count");
        return;
    }
    // Each string takes at least its 4-byte length word, so 3 strings need 12 bytes or more. This
    // bounds the allocation by the input left.
    if (!countFits(stream, count, 4, "a string array longer than the bytes left")) return;
    auto** strings = static_cast<char**>(allocArray(stream, count, sizeof(char*)));
    if (!strings) return;
    for (uint32_t i = 0; i < count; ++i) stream->loadStringInPlace(&strings[i]);
    *out = strings;
}

// The increment comes first, so exactly kMaxExtensionChainLength nested guards pass. A guard that
// is too deep has counted as well, and its destructor takes that back.
ChainDepthGuard::ChainDepthGuard() : mTooDeep(++tChainDepth > kMaxExtensionChainLength) {}
ChainDepthGuard::~ChainDepthGuard() { --tChainDepth; }

void readChain(VulkanStream* stream, VkStructureType rootType, const void** pNext) {
    *pNext = nullptr;
    // Only zero or nonzero matters here: zero ends the chain. The size to allocate comes from the
    // lookup by type below, not from this word.
    const uint32_t sizeWord = stream->readBe32();
    if (sizeWord == 0 || stream->failed()) return;
    uint32_t sType = 0;
    stream->read(&sType, sizeof(sType));
    if (stream->failed()) return;
    const size_t size = extension_struct_size_of_type_with_stream_features(
        stream->getFeatureBits(), static_cast<uint32_t>(rootType), sType);
    if (size == 0) {
        // The format gives no length for the member's body: nothing after it can be parsed.
        stream->fail(VulkanStreamFailure::Malformed,
                     "an extension structure this stream does not carry");
        return;
    }
    // Lives until the function returns, so it still counts while unmarshal_extension_struct reads
    // the member and any chain behind it.
    ChainDepthGuard depth;
    if (depth.tooDeep()) {
        stream->fail(VulkanStreamFailure::Malformed,
                     "an extension chain longer than the known structure types");
        return;
    }
    void* member = allocArray(stream, 1, size);
    if (!member) return;
    // unmarshal_extension_struct gets no type argument besides the root's, so the member must
    // already carry its sType.
    std::memcpy(member, &sType, sizeof(sType));
    unmarshal_extension_struct(stream, rootType, member);
    // Linked only after a complete read, so a failure leaves *pNext null instead of pointing to a
    // half-filled structure.
    if (!stream->failed()) *pNext = member;
}

}  // namespace marshal_support
}  // namespace zandle_vk
