/*
 * Turns Vulkan calls into packets for a VkGuestTransport and reads their replies back from it. A
 * vkenc::Call picks up the thread's current encoder and opens a packet; what is written to the
 * stream gathers in Io's payload until sendPacket either frames it and hands it to the transport
 * or appends it to an open command buffer recording. Above that sits a dispatch table: generated
 * entries, with those replaced that need guest-side state, namely mapped memory copies and
 * deferred recordings. An encoder has to be made current on the thread before an entry is called,
 * and once a send or read fails it stays broken.
 */
#include "tests/support/VkGuestEncoder.h"

#include <cstdio>
#include <cstdlib>

#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/codec/VkExtensionStructs.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"

namespace nimbrel::testing {

namespace {

// Per thread, so encoders on different threads do not disturb each other; null until a Current is
// constructed on this thread.
thread_local VkGuestEncoder* tCurrent = nullptr;

// Both ranges are half open: 20000 and 29999 are sequenced, 30000 is not. Opcodes outside them go
// out without a number even when sequencing is on.
bool sequencedOpcode(uint32_t opcode) {
    return (opcode >= 20000 && opcode < 30000) || (opcode >= 200000000 && opcode < 300000000);
}

}  // namespace

// The encoder's side of its stream: what the stream commits is the packet's payload; what it
// reads comes from the transport.
class VkGuestEncoder::Io : public IOStream {
public:
    explicit Io(VkGuestTransport& transport) : IOStream(4096), mTransport(transport) {}
    // The storage only grows, and growing may move it, so a pointer handed out earlier is good
    // only until the next reserve.
    void* reserveBuffer(size_t size) override {
        if (mStorage.size() < size) mStorage.resize(size);
        return mStorage.data();
    }
    // Appends instead of replacing, so a packet committed in several pieces ends up whole and in
    // order. Each piece is taken from the start of the storage.
    int commitBuffer(size_t size) override {
        payload.insert(payload.end(), mStorage.begin(), mStorage.begin() + size);
        return static_cast<int>(size);
    }
    // All or nothing: the caller gets its own buffer back when the transport filled all of it,
    // otherwise null.
    const unsigned char* readFully(void* buffer, size_t length) override {
        return mTransport.receive(buffer, length) ? static_cast<unsigned char*>(buffer) : nullptr;
    }
    void* mapDmaForReading(uint64_t) override { return nullptr; }
    void releaseDma(uint64_t) override {}
    const unsigned char* readRaw(void*, size_t* length) override {
        *length = 0;
        return nullptr;
    }
    void saveState(tavoro::base::Stream*) override {}
    unsigned char* loadState(tavoro::base::Stream*) override { return nullptr; }
    size_t writeStorageSize() const override { return mStorage.size(); }

    // Everything committed since beginPacket, without the packet header; sendPacket reads and
    // empties it.
    std::vector<uint8_t> payload;

private:
    VkGuestTransport& mTransport;
    std::vector<uint8_t> mStorage;
};

// The stream is built on a raw pointer to mIo, so mIo has to exist first and must outlive it.
VkGuestEncoder::VkGuestEncoder(VkGuestTransport& transport, VkGuestProcess& process,
                               VkGuestEncoderOptions options)
    : mTransport(transport),
      mProcess(process),
      mOptions(options),
      mIo(std::make_unique<Io>(transport)),
      mStream(std::make_unique<zandle_vk::VulkanStream>(mIo.get())) {}

// Defined here because destroying the owned Io needs its complete type, which only this source
// file has.
VkGuestEncoder::~VkGuestEncoder() = default;

VkGuestEncoder* VkGuestEncoder::current() { return tCurrent; }

// Remembers the encoder that was current, so scopes nest; they have to end in reverse order, on
// the thread that opened them.
VkGuestEncoder::Current::Current(VkGuestEncoder& encoder) : mPrevious(tCurrent) {
    tCurrent = &encoder;
}
VkGuestEncoder::Current::~Current() { tCurrent = mPrevious; }

uint32_t VkGuestEncoder::featureBits() const { return mStream->getFeatureBits(); }

// Opcode and carrier are only noted here; sendPacket needs them once the payload size is known.
// Clearing the payload keeps bytes of a packet that was begun but never sent out of this one.
void VkGuestEncoder::beginPacket(uint32_t opcode, vkenc::Carried carried) {
    mOpcode = opcode;
    mCarried = carried;
    mIo->payload.clear();
    mStream->clearPool();
}

// True means the packet was taken, either by the transport or by an open recording; in the second
// case nothing has reached the decoder yet.
bool VkGuestEncoder::sendPacket() {
    // Has to come before the payload is looked at: bytes the stream still buffers are not in it,
    // and the length would be short.
    mStream->commitWrite();
    if (mBroken || mStream->failed()) {
        mBroken = true;
        return false;
    }
    const std::vector<uint8_t>& payload = mIo->payload;
    if (mCarried == vkenc::Carried::InCommandStreams && mOptions.deferredRecording &&
        payload.size() >= 8) {
        // The command buffer is the first parameter; an open recording of it takes the command
        // into its stream, without it.
        uint64_t commandBuffer = 0;
        // The payload opens with the 8 handle bytes, copied out in host byte order to match the
        // map's key.
        std::memcpy(&commandBuffer, payload.data(), 8);
        auto it = mRecordings.find(commandBuffer);
        if (it != mRecordings.end() && it->second.open) {
            // An entry is opcode, length, then the parameters after the handle. The 8-byte header
            // takes the place of the 8-byte handle, so the entry is as long as the payload: 20
            // payload bytes (handle plus 12) give 4 + 4 + 12 = 20.
            std::vector<uint8_t>& stream = it->second.stream;
            const uint32_t length = static_cast<uint32_t>(payload.size());  // 8 + the rest
            const size_t at = stream.size();
            stream.resize(at + length);
            std::memcpy(stream.data() + at, &mOpcode, 4);
            std::memcpy(stream.data() + at + 4, &length, 4);
            std::memcpy(stream.data() + at + 8, payload.data() + 8, payload.size() - 8);
            mIo->payload.clear();
            return true;
        }
    }
    // Reached only by packets that really go out; commands put into a recording returned above and
    // use up no sequence number.
    const bool withSequence = mOptions.sequenced && sequencedOpcode(mOpcode);
    std::vector<uint8_t> packet(8 + (withSequence ? 4 : 0));
    // The length counts the header too: a payload of 24 bytes gives 8 + 4 + 24 = 36 with a
    // sequence number and 32 without.
    const uint32_t length = static_cast<uint32_t>(packet.size() + mIo->payload.size());
    std::memcpy(packet.data(), &mOpcode, 4);
    std::memcpy(packet.data() + 4, &length, 4);
    if (withSequence) {
        // The number comes from the process object, not the encoder, so encoders built on the same
        // VkGuestProcess draw from a common source.
        const uint32_t number = mProcess.nextSequence();
        std::memcpy(packet.data() + 8, &number, 4);
    }
    packet.insert(packet.end(), mIo->payload.begin(), mIo->payload.end());
    mIo->payload.clear();
    // Kept before the send, so a packet the transport refuses is in the list as well.
    if (keepPackets) packets.push_back(packet);
    if (!mTransport.send(packet.data(), packet.size())) mBroken = true;
    return !mBroken;
}

// On failure the output is zeroed, so callers never see stale bytes. A zeroed VkResult reads as
// VK_SUCCESS, though, so whoever reads a result must also check that the encoder is still ok.
bool VkGuestEncoder::readReply(void* out, size_t size) {
    if (size == 0) return !mBroken;
    if (!mBroken && !mTransport.receive(out, size)) mBroken = true;
    if (mBroken) std::memset(out, 0, size);
    return !mBroken;
}

namespace vkenc {

// Without a current encoder there is nowhere to write, and the generated entries have no common
// way to report it, so the process stops here with the opcode.
Call::Call(uint32_t opcode, Carried carried) : mEncoder(VkGuestEncoder::current()) {
    if (!mEncoder) {
        fprintf(stderr, "guest Vulkan entry %u called without a current encoder\n", opcode);
        abort();
    }
    mEncoder->beginPacket(opcode, carried);
}

// Big-endian length, then the characters without their terminator. Null and "" both become a bare
// length of 0.
void Call::string(const char* s) {
    const uint32_t length = s ? static_cast<uint32_t>(strlen(s)) : 0;
    stream()->writeBe32(length);
    if (length) raw(s, length);
}

// With the lowest feature bit set, a marker for the pointer goes first and a null string writes
// nothing after it, which keeps null apart from "". Without the bit the two look the same on the
// wire.
void Call::optionalString(const char* s) {
    if (mEncoder->featureBits() & 1) {
        marker(s);
        if (s) string(s);
    } else {
        string(s);
    }
}

bool Call::send() { return mEncoder->sendPacket(); }

// A null `out` still consumes `size` bytes, so the next read starts at the right place in the
// reply.
void Call::read(void* out, size_t size) {
    if (out) {
        mEncoder->readReply(out, size);
        return;
    }
    std::vector<uint8_t> sink(size);
    mEncoder->readReply(sink.data(), size);
}

// Most significant byte first: six zero bytes followed by 01 02 give 0x0102, or 258. A failed read
// leaves zeros and so yields 0.
uint64_t Call::readBe64() {
    uint8_t b[8];
    read(b, 8);
    uint64_t v = 0;
    for (uint8_t byte : b) v = (v << 8) | byte;
    return v;
}

// Copies the bodies of reply structures into the guest's chain, matched by sType, whatever order
// the reply has them in. Guest structures without a match stay as they were, and two of the same
// type both receive the first match.
void keepChain(void* guestChain, const void* replyChain, VkStructureType rootType) {
    // Chains longer than this are taken as looping back.
    constexpr int kMaxChain = 64;
    constexpr size_t kHeader = sizeof(VkBaseOutStructure);
    auto* guest = static_cast<VkBaseOutStructure*>(guestChain);
    for (int i = 0; guest && i < kMaxChain; ++i, guest = guest->pNext) {
        const auto* reply = static_cast<const VkBaseInStructure*>(replyChain);
        for (int j = 0; reply && j < kMaxChain && reply->sType != guest->sType; ++j) {
            reply = reply->pNext;
        }
        // The type is compared again because the search may also have stopped at kMaxChain, on a
        // structure that does not match.
        if (!reply || reply->sType != guest->sType) continue;
        const size_t size = zandle_vk::extension_struct_size_of_type(rootType, guest->sType);
        // Only what follows the header is copied: sType and pNext stay the guest's, or its chain
        // would lead into the reply's memory. The test also keeps an unknown type of size 0 from
        // wrapping the subtraction.
        if (size > kHeader) {
            std::memcpy(reinterpret_cast<uint8_t*>(guest) + kHeader,
                        reinterpret_cast<const uint8_t*>(reply) + kHeader, size - kHeader);
        }
    }
}

}  // namespace vkenc

// ---- Mapped memory: guest copies of the mappings, carried by flushes and invalidates.

namespace {

// Built once and left unmodified, so the replacements below can call the generated entry without
// ending up in themselves.
zandle_vk::VulkanDispatch& generated() {
    static zandle_vk::VulkanDispatch table = [] {
        zandle_vk::VulkanDispatch t{};
        fillGeneratedVkGuestEncoder(&t);
        return t;
    }();
    return table;
}

// Requires a current encoder on this thread; the pointer is dereferenced unchecked.
VkGuestEncoder& encoder() { return *VkGuestEncoder::current(); }

// The bytes of a range in the guest's copy: [offset, offset + size) within the allocation, an
// empty span when the memory has no copy or the range lies outside it.
std::pair<uint8_t*, size_t> rangeBytes(const VkMappedMemoryRange& range) {
    auto& maps = encoder().mappings();
    auto it = maps.find(vkenc::bits(range.memory));
    if (it == maps.end() || !it->second.mapped) return {nullptr, 0};
    std::vector<uint8_t>& bytes = it->second.bytes;
    if (range.offset > bytes.size()) return {nullptr, 0};
    // A range reaching past the end is clipped: with 100 bytes and offset 40, VK_WHOLE_SIZE or a
    // size of 80 gives 60 bytes, a size of 20 gives 20. Offset 100 gives none.
    size_t size = bytes.size() - range.offset;
    if (range.size != VK_WHOLE_SIZE && range.size < size) size = range.size;
    return {bytes.data() + range.offset, size};
}

VKAPI_ATTR VkResult VKAPI_CALL allocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkDeviceMemory* memory) {
    const VkResult result = generated().vkAllocateMemory(device, info, allocator, memory);
    if (result == VK_SUCCESS && info) {
        // Only the size is noted, for mapMemory to check ranges against and to size the copy; the
        // bytes themselves wait for the first map.
        encoder().mappings()[vkenc::bits(*memory)].allocationSize = info->allocationSize;
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL freeMemory(VkDevice device, VkDeviceMemory memory,
                                      const VkAllocationCallbacks* allocator) {
    generated().vkFreeMemory(device, memory, allocator);
    // Frees the guest's copy as well, so pointers obtained from mapMemory end here.
    encoder().mappings().erase(vkenc::bits(memory));
}

VKAPI_ATTR VkResult VKAPI_CALL mapMemory(VkDevice device, VkDeviceMemory memory,
                                         VkDeviceSize offset, VkDeviceSize size,
                                         VkMemoryMapFlags flags, void** data) {
    // The address the reply carries is not passed on; the application gets a pointer into the
    // guest's copy instead.
    void* host = nullptr;
    const VkResult result = generated().vkMapMemory(device, memory, offset, size, flags, &host);
    if (result != VK_SUCCESS) return result;
    auto& maps = encoder().mappings();
    auto it = maps.find(vkenc::bits(memory));
    // Subtracting instead of adding offset and size avoids overflow, and testing the offset first
    // keeps the subtraction from wrapping. With 100 bytes allocated and offset 60, a size of 40
    // passes and 41 fails.
    if (it == maps.end() || offset > it->second.allocationSize ||
        (size != VK_WHOLE_SIZE && size > it->second.allocationSize - offset)) {
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    VkGuestEncoder::Mapping& m = it->second;
    // The copy spans the whole allocation, not just the mapped part, so offsets in a
    // VkMappedMemoryRange index it directly. It starts as zeros and survives unmapping; host
    // contents arrive only through an invalidate.
    if (m.bytes.size() != m.allocationSize) m.bytes.assign(m.allocationSize, 0);
    m.mapped = true;
    if (data) *data = m.bytes.data() + offset;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL unmapMemory(VkDevice device, VkDeviceMemory memory) {
    generated().vkUnmapMemory(device, memory);
    auto& maps = encoder().mappings();
    auto it = maps.find(vkenc::bits(memory));
    // Only the flag changes. The bytes stay for a later map, while rangeBytes treats the memory as
    // having no copy.
    if (it != maps.end()) it->second.mapped = false;
}

void writeRanges(vkenc::Call& c, VkDevice device, uint32_t count,
                 const VkMappedMemoryRange* ranges) {
    c.u64(vkenc::bits(device));
    c.value(count);
    for (uint32_t i = 0; ranges && i < count; ++i) {
        marshal_VkMappedMemoryRange(c.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, ranges + i);
    }
}

VKAPI_ATTR VkResult VKAPI_CALL flushRanges(VkDevice device, uint32_t count,
                                           const VkMappedMemoryRange* ranges) {
    vkenc::Call c(zandle_vk::OP_vkFlushMappedMemoryRanges);
    writeRanges(c, device, count, ranges);
    for (uint32_t i = 0; ranges && i < count; ++i) {
        // One size per range, 0 included: a range without a copy still writes its size, so the
        // sizes stay in step with the ranges before them.
        const auto [bytes, size] = rangeBytes(ranges[i]);
        c.u64(size);
        if (size) c.raw(bytes, size);
    }
    if (!c.send()) return VK_ERROR_DEVICE_LOST;
    VkResult result = VK_SUCCESS;
    c.read(&result, sizeof(result));
    // A failed read leaves `result` at zero, which is VK_SUCCESS, hence the check of the encoder
    // itself.
    return c.ok() ? result : VK_ERROR_DEVICE_LOST;
}

VKAPI_ATTR VkResult VKAPI_CALL invalidateRanges(VkDevice device, uint32_t count,
                                                const VkMappedMemoryRange* ranges) {
    vkenc::Call c(zandle_vk::OP_vkInvalidateMappedMemoryRanges);
    writeRanges(c, device, count, ranges);
    if (!c.send()) return VK_ERROR_DEVICE_LOST;
    VkResult result = VK_SUCCESS;
    c.read(&result, sizeof(result));
    for (uint32_t i = 0; ranges && i < count && c.ok(); ++i) {
        // The reply gives each range its own length. If 100 bytes were sent and the copy has room
        // for 60, 60 are stored and 40 discarded, which leaves the stream at the next range's
        // length.
        const uint64_t sent = c.readU64();
        const auto [bytes, size] = rangeBytes(ranges[i]);
        // What the guest has no room for is read and dropped.
        const uint64_t kept = sent < size ? sent : size;
        if (kept) c.read(bytes, kept);
        if (sent > kept) c.read(nullptr, sent - kept);
    }
    return c.ok() ? result : VK_ERROR_DEVICE_LOST;
}

// ---- Deferred recording: command buffers recorded into streams of their own, flushed when
// they are submitted.

VkGuestEncoder::Recording* deferredRecording(VkCommandBuffer commandBuffer) {
    // Null tells the callers to take the immediate path, either because deferral is off or because
    // the command buffer is not a known one.
    if (!encoder().deferredRecording()) return nullptr;
    auto& recordings = encoder().recordings();
    auto it = recordings.find(vkenc::bits(commandBuffer));
    return it == recordings.end() ? nullptr : &it->second;
}

VKAPI_ATTR VkResult VKAPI_CALL allocateCommandBuffers(VkDevice device,
                                                      const VkCommandBufferAllocateInfo* info,
                                                      VkCommandBuffer* commandBuffers) {
    const VkResult result = generated().vkAllocateCommandBuffers(device, info, commandBuffers);
    if (result != VK_SUCCESS || !info || !encoder().deferredRecording()) return result;
    for (uint32_t i = 0; i < info->commandBufferCount; ++i) {
        // Noting the pool lets forgetPool find the command buffers that go with it.
        encoder().recordings()[vkenc::bits(commandBuffers[i])].pool = vkenc::bits(info->commandPool);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL freeCommandBuffers(VkDevice device, VkCommandPool pool, uint32_t count,
                                              const VkCommandBuffer* commandBuffers) {
    generated().vkFreeCommandBuffers(device, pool, count, commandBuffers);
    for (uint32_t i = 0; commandBuffers && i < count; ++i) {
        encoder().recordings().erase(vkenc::bits(commandBuffers[i]));
    }
}

// What the guest has not sent of the pool's command buffers is dropped with the pool (or its
// reset).
void forgetPool(VkCommandPool pool, bool destroyed) {
    auto& recordings = encoder().recordings();
    for (auto it = recordings.begin(); it != recordings.end();) {
        if (it->second.pool != vkenc::bits(pool)) {
            ++it;
        } else if (destroyed) {
            // After a destroy the handles are gone, so their entries go too; after a reset the
            // command buffers still exist and only their recordings are emptied. The erase already
            // yields the next entry, so this branch does not advance.
            it = recordings.erase(it);
        } else {
            it->second.stream.clear();
            it->second.open = false;
            ++it;
        }
    }
}

VKAPI_ATTR void VKAPI_CALL destroyCommandPool(VkDevice device, VkCommandPool pool,
                                              const VkAllocationCallbacks* allocator) {
    generated().vkDestroyCommandPool(device, pool, allocator);
    forgetPool(pool, true);
}

VKAPI_ATTR VkResult VKAPI_CALL resetCommandPool(VkDevice device, VkCommandPool pool,
                                                VkCommandPoolResetFlags flags) {
    forgetPool(pool, false);
    return generated().vkResetCommandPool(device, pool, flags);
}

VKAPI_ATTR VkResult VKAPI_CALL beginCommandBuffer(VkCommandBuffer commandBuffer,
                                                  const VkCommandBufferBeginInfo* info) {
    VkGuestEncoder::Recording* r = deferredRecording(commandBuffer);
    if (!r) return generated().vkBeginCommandBuffer(commandBuffer, info);
    // A begin resets the command buffer: what an earlier recording left unsent goes.
    r->stream.clear();
    // Set before the call below, so that sendPacket puts the begin itself into the stream as its
    // first command.
    r->open = true;
    generated().vkBeginCommandBufferAsyncBRONTEL(commandBuffer, info);
    // The async entry brings back no result, so success only says that the encoder is still
    // working.
    return encoder().ok() ? VK_SUCCESS : VK_ERROR_DEVICE_LOST;
}

VKAPI_ATTR VkResult VKAPI_CALL endCommandBuffer(VkCommandBuffer commandBuffer) {
    VkGuestEncoder::Recording* r = deferredRecording(commandBuffer);
    if (!r) return generated().vkEndCommandBuffer(commandBuffer);
    // Issued while the recording is still open, so the end becomes the stream's last command.
    // Closing it afterwards is what lets flushRecordings send it.
    generated().vkEndCommandBufferAsyncBRONTEL(commandBuffer);
    r->open = false;
    return encoder().ok() ? VK_SUCCESS : VK_ERROR_DEVICE_LOST;
}

VKAPI_ATTR VkResult VKAPI_CALL resetCommandBuffer(VkCommandBuffer commandBuffer,
                                                  VkCommandBufferResetFlags flags) {
    VkGuestEncoder::Recording* r = deferredRecording(commandBuffer);
    if (!r) return generated().vkResetCommandBuffer(commandBuffer, flags);
    r->stream.clear();
    r->open = false;
    // Not open: the reset goes as a packet of its own, for the host's recording.
    generated().vkResetCommandBufferAsyncBRONTEL(commandBuffer, flags);
    return encoder().ok() ? VK_SUCCESS : VK_ERROR_DEVICE_LOST;
}

// Sends every ended stream not sent yet ahead of a submission: those of command buffers the
// submission does not name first (secondaries it may execute), then its own.
void flushRecordings(VkQueue queue, const std::vector<VkCommandBuffer>& submitted) {
    if (!encoder().deferredRecording()) return;
    auto& recordings = encoder().recordings();
    auto flush = [&](uint64_t handle, VkGuestEncoder::Recording& r) {
        // An open recording is still missing its end, and an empty one has nothing new; a command
        // buffer submitted again without being recorded anew therefore sends nothing.
        if (r.open || r.stream.empty()) return;
        if (encoder().keepPackets) encoder().flushedStreams.push_back(r.stream);
        generated().vkQueueFlushCommandsBRONTEL(queue, vkenc::fromBits<VkCommandBuffer>(handle),
                                                r.stream.size(), r.stream.data());
        // Emptied only after the call, which reads straight from this storage.
        r.stream.clear();
    };
    for (auto& [handle, r] : recordings) {
        bool named = false;
        for (VkCommandBuffer cb : submitted) named = named || vkenc::bits(cb) == handle;
        if (!named) flush(handle, r);
    }
    // In submission order. A command buffer named twice is sent once, because the first flush
    // leaves its stream empty.
    for (VkCommandBuffer cb : submitted) {
        auto it = recordings.find(vkenc::bits(cb));
        if (it != recordings.end()) flush(it->first, it->second);
    }
}

// Flattens the batches in order; duplicates stay, and null arrays count as empty.
std::vector<VkCommandBuffer> submittedBuffers(uint32_t count, const VkSubmitInfo* submits) {
    std::vector<VkCommandBuffer> out;
    for (uint32_t i = 0; submits && i < count; ++i) {
        for (uint32_t j = 0; submits[i].pCommandBuffers && j < submits[i].commandBufferCount; ++j) {
            out.push_back(submits[i].pCommandBuffers[j]);
        }
    }
    return out;
}

VKAPI_ATTR VkResult VKAPI_CALL queueSubmit(VkQueue queue, uint32_t count,
                                           const VkSubmitInfo* submits, VkFence fence) {
    // The recordings have to go ahead of the submission that executes them.
    flushRecordings(queue, submittedBuffers(count, submits));
    if (!encoder().asyncQueueSubmit()) {
        return generated().vkQueueSubmit(queue, count, submits, fence);
    }
    // No reply is awaited here, so an error from the submission itself does not show in the
    // returned result.
    generated().vkQueueSubmitAsyncBRONTEL(queue, count, submits, fence);
    return encoder().ok() ? VK_SUCCESS : VK_ERROR_DEVICE_LOST;
}

// Callers that use the async entry directly need the same flush, which the generated entry does
// not get from queueSubmit.
VKAPI_ATTR void VKAPI_CALL queueSubmitAsync(VkQueue queue, uint32_t count,
                                            const VkSubmitInfo* submits, VkFence fence) {
    flushRecordings(queue, submittedBuffers(count, submits));
    generated().vkQueueSubmitAsyncBRONTEL(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL queueSubmit2(VkQueue queue, uint32_t count,
                                            const VkSubmitInfo2* submits, VkFence fence) {
    // VkSubmitInfo2 wraps each command buffer in an info structure of its own, so submittedBuffers
    // cannot gather them. This path waits for the result whatever asyncQueueSubmit says.
    std::vector<VkCommandBuffer> named;
    for (uint32_t i = 0; submits && i < count; ++i) {
        for (uint32_t j = 0;
             submits[i].pCommandBufferInfos && j < submits[i].commandBufferInfoCount; ++j) {
            named.push_back(submits[i].pCommandBufferInfos[j].commandBuffer);
        }
    }
    flushRecordings(queue, named);
    return generated().vkQueueSubmit2KHR(queue, count, submits, fence);
}

}  // namespace

// A copy of the generated table with the stateful entries replaced. One table serves all encoders,
// since each entry looks up the current one when it is called.
const zandle_vk::VulkanDispatch& vkGuestDispatch() {
    static const zandle_vk::VulkanDispatch table = [] {
        zandle_vk::VulkanDispatch t = generated();
        t.vkAllocateMemory = allocateMemory;
        t.vkFreeMemory = freeMemory;
        t.vkMapMemory = mapMemory;
        t.vkUnmapMemory = unmapMemory;
        t.vkFlushMappedMemoryRanges = flushRanges;
        t.vkInvalidateMappedMemoryRanges = invalidateRanges;
        t.vkAllocateCommandBuffers = allocateCommandBuffers;
        t.vkFreeCommandBuffers = freeCommandBuffers;
        t.vkDestroyCommandPool = destroyCommandPool;
        t.vkResetCommandPool = resetCommandPool;
        t.vkBeginCommandBuffer = beginCommandBuffer;
        t.vkEndCommandBuffer = endCommandBuffer;
        t.vkResetCommandBuffer = resetCommandBuffer;
        t.vkQueueSubmit = queueSubmit;
        t.vkQueueSubmitAsyncBRONTEL = queueSubmitAsync;
        t.vkQueueSubmit2KHR = queueSubmit2;
        return t;
    }();
    return table;
}

}  // namespace nimbrel::testing
