#pragma once

// A guest's Vulkan encoder for tests: a function table shaped like the host's VulkanDispatch
// whose entries write each command as a guest driver does (header, sequence number when the
// connection orders its packets, parameters in declaration order) and read its reply into the
// caller's outputs. The entries are generated (gen_vk_guest_encoder.py); what they share is here.
//
// An entry runs on the encoder the calling thread made current (VkGuestEncoder::Current). Every
// encoder of one guest process shares that process's sequence counter (VkGuestProcess), so the
// threads of a guest can each have their own connection, as a guest's threads have.
//
// Guest copies of mapped memory: vkMapMemory gives the caller guest memory of the mapping's
// size; vkFlushMappedMemoryRanges sends each range's bytes after the ranges (a u64 length, then
// the bytes), vkInvalidateMappedMemoryRanges reads them back after its result.
//
// Deferred recording (an option, for a host that offers deferred commands): a command buffer's
// begin opens a stream of its own, which takes the asynchronous begin, every command the
// command buffer's stream can carry (packets without sequence number and without the command
// buffer) and the asynchronous end; nothing of it is sent until the command buffer is submitted,
// when vkQueueFlushCommandsBRONTEL carries each ended stream ahead of the submission. A reset
// drops what is not sent and goes as the asynchronous reset.

#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "stream-servers/IOStream.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/VulkanStream.h"

namespace nimbrel::testing {

// Where an encoder's packets go and its replies come from.
class VkGuestTransport {
public:
    virtual ~VkGuestTransport() = default;
    // Hands one whole packet to the host; false when the connection is gone.
    virtual bool send(const uint8_t* packet, size_t size) = 0;
    // Reads exactly `size` reply bytes; false when the connection cannot give them.
    virtual bool receive(void* out, size_t size) = 0;
};

// One guest process: its sequence counter, shared by every thread (every encoder) of it.
struct VkGuestProcess {
    std::atomic<uint32_t> lastSequence{0};
    uint32_t nextSequence() { return lastSequence.fetch_add(1, std::memory_order_relaxed) + 1; }
};

struct VkGuestEncoderOptions {
    // Packets of the ordered opcode ranges carry a sequence number (the host's ordering feature).
    bool sequenced = false;
    // Command buffers are recorded into streams of their own and flushed at submission. Set only
    // where the host offers deferred commands (the feature string
    // "TAVORO_EMU_deferred_vulkan_commands"; the decoder state's host feature record).
    bool deferredRecording = false;
    // vkQueueSubmit goes as the asynchronous submission, answered VK_SUCCESS without waiting
    // for the host, as a guest driver sends it where the host offers it (the feature string
    // "TAVORO_EMU_vulkan_async_queue_submit").
    bool asyncQueueSubmit = false;
};

namespace vkenc {
// Whether a command can travel inside a command buffer's own stream.
enum class Carried { InPackets, InCommandStreams };
}  // namespace vkenc

class VkGuestEncoder {
public:
    // The encoder's stream reads the stream feature bits when it is made: make it under the same
    // bits as the decoder it talks to (optional strings behind markers with bit 1).
    VkGuestEncoder(VkGuestTransport& transport, VkGuestProcess& process,
                   VkGuestEncoderOptions options = {});
    ~VkGuestEncoder();

    VkGuestEncoder(const VkGuestEncoder&) = delete;
    VkGuestEncoder& operator=(const VkGuestEncoder&) = delete;

    // The encoder the calling thread's entries run on.
    static VkGuestEncoder* current();
    class Current {
    public:
        explicit Current(VkGuestEncoder& encoder);
        ~Current();

    private:
        VkGuestEncoder* mPrevious;
    };

    // False once a packet could not be sent or a reply was short; every entry then answers
    // without talking to the host (VK_ERROR_DEVICE_LOST where it returns a result).
    bool ok() const { return !mBroken; }
    // Every packet this encoder sent, whole, when keepPackets is set (golden-byte tests).
    bool keepPackets = false;
    std::vector<std::vector<uint8_t>> packets;

    // The guest copies of mapped memory, by memory handle.
    struct Mapping {
        VkDeviceSize allocationSize = 0;
        std::vector<uint8_t> bytes;   // empty until mapped
        bool mapped = false;
    };
    std::map<uint64_t, Mapping>& mappings() { return mMappings; }

    // The command buffers being recorded, or recorded and not yet submitted, in deferred mode:
    // each one's stream as it stands, and whether it is still open.
    struct Recording {
        std::vector<uint8_t> stream;
        bool open = false;
        uint64_t pool = 0;
    };
    bool deferredRecording() const { return mOptions.deferredRecording; }
    bool asyncQueueSubmit() const { return mOptions.asyncQueueSubmit; }
    std::map<uint64_t, Recording>& recordings() { return mRecordings; }
    // Every stream this encoder flushed, whole, when keepPackets is set.
    std::vector<std::vector<uint8_t>> flushedStreams;

    // Used by the entries.
    zandle_vk::VulkanStream* stream() { return mStream.get(); }
    void beginPacket(uint32_t opcode, vkenc::Carried carried = vkenc::Carried::InPackets);
    bool sendPacket();
    bool readReply(void* out, size_t size);
    uint32_t featureBits() const;

private:
    class Io;
    VkGuestTransport& mTransport;
    VkGuestProcess& mProcess;
    VkGuestEncoderOptions mOptions;
    std::unique_ptr<Io> mIo;
    std::unique_ptr<zandle_vk::VulkanStream> mStream;
    uint32_t mOpcode = 0;
    vkenc::Carried mCarried = vkenc::Carried::InPackets;
    bool mBroken = false;
    std::map<uint64_t, Mapping> mMappings;
    std::map<uint64_t, Recording> mRecordings;
};

// The guest's table: every command the encoder carries (null entries: commands it cannot).
const zandle_vk::VulkanDispatch& vkGuestDispatch();
// The generated entries alone (the mapped-memory commands as the generic rule writes them).
void fillGeneratedVkGuestEncoder(zandle_vk::VulkanDispatch* table);

namespace vkenc {

template <class T>
uint64_t bits(const T& v) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    } else {
        return static_cast<uint64_t>(v);
    }
}
template <class T>
T fromBits(uint64_t v) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(v));
    } else {
        return static_cast<T>(v);
    }
}

// Copies the contents of every structure of the reply's chain into the structure of the same
// type in the guest's chain (which the reply reader does not fill: it reads into pool memory).
void keepChain(void* guestChain, const void* replyChain, VkStructureType rootType);

// Reads an output structure through `read`, its extension chain into the guest's structures.
template <class T, class Read>
void readChained(T* out, Read read) {
    void* chain = const_cast<void*>(static_cast<const void*>(out->pNext));
    read(out);
    const void* got = out->pNext;
    out->pNext = static_cast<decltype(out->pNext)>(chain);
    keepChain(chain, got, out->sType);
}

// One command on the current encoder: the parameters as the entry writes them, the packet sent,
// the reply read.
class Call {
public:
    explicit Call(uint32_t opcode, Carried carried = Carried::InPackets);
    zandle_vk::VulkanStream* stream() { return mEncoder->stream(); }
    bool ok() const { return mEncoder && mEncoder->ok(); }

    void raw(const void* data, size_t size) { stream()->write(data, size); }
    template <class T>
    void value(const T& v) {
        raw(&v, sizeof(v));
    }
    void u64(uint64_t v) { value(v); }
    void be64(uint64_t v) { stream()->writeBe64(v); }
    // A presence marker: the guest's pointer value, big-endian.
    void marker(const void* p) { be64(bits(p)); }
    void byte(const void* p) { value(p ? *static_cast<const uint8_t*>(p) : uint8_t{0}); }
    void string(const char* s);
    void optionalString(const char* s);

    bool send();
    // Reply bytes; a short reply breaks the encoder and zeroes the rest of `out`. A null `out`
    // discards them.
    void read(void* out, size_t size);
    uint64_t readU64() {
        uint64_t v = 0;
        read(&v, 8);
        return v;
    }
    uint64_t readBe64();
    bool replyMarker() { return readBe64() != 0; }

private:
    VkGuestEncoder* mEncoder;
};

}  // namespace vkenc

}  // namespace nimbrel::testing
