#include "tests/support/VkGuestEncoder.h"

#include <cstdio>
#include <cstdlib>

#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/codec/VkExtensionStructs.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"

namespace nimbrel::testing {

namespace {

thread_local VkGuestEncoder* tCurrent = nullptr;

bool sequencedOpcode(uint32_t opcode) {
    return (opcode >= 20000 && opcode < 30000) || (opcode >= 200000000 && opcode < 300000000);
}

}  // namespace

// The encoder's side of its stream: what the stream commits is the packet's payload; what it
// reads comes from the transport.
class VkGuestEncoder::Io : public IOStream {
public:
    explicit Io(VkGuestTransport& transport) : IOStream(4096), mTransport(transport) {}
    void* reserveBuffer(size_t size) override {
        if (mStorage.size() < size) mStorage.resize(size);
        return mStorage.data();
    }
    int commitBuffer(size_t size) override {
        payload.insert(payload.end(), mStorage.begin(), mStorage.begin() + size);
        return static_cast<int>(size);
    }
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

    std::vector<uint8_t> payload;

private:
    VkGuestTransport& mTransport;
    std::vector<uint8_t> mStorage;
};

VkGuestEncoder::VkGuestEncoder(VkGuestTransport& transport, VkGuestProcess& process,
                               VkGuestEncoderOptions options)
    : mTransport(transport),
      mProcess(process),
      mOptions(options),
      mIo(std::make_unique<Io>(transport)),
      mStream(std::make_unique<zandle_vk::VulkanStream>(mIo.get())) {}

VkGuestEncoder::~VkGuestEncoder() = default;

VkGuestEncoder* VkGuestEncoder::current() { return tCurrent; }

VkGuestEncoder::Current::Current(VkGuestEncoder& encoder) : mPrevious(tCurrent) {
    tCurrent = &encoder;
}
VkGuestEncoder::Current::~Current() { tCurrent = mPrevious; }

uint32_t VkGuestEncoder::featureBits() const { return mStream->getFeatureBits(); }

void VkGuestEncoder::beginPacket(uint32_t opcode) {
    mOpcode = opcode;
    mIo->payload.clear();
    mStream->clearPool();
}

bool VkGuestEncoder::sendPacket() {
    mStream->commitWrite();
    if (mBroken || mStream->failed()) {
        mBroken = true;
        return false;
    }
    const bool withSequence = mOptions.sequenced && sequencedOpcode(mOpcode);
    std::vector<uint8_t> packet(8 + (withSequence ? 4 : 0));
    const uint32_t length = static_cast<uint32_t>(packet.size() + mIo->payload.size());
    std::memcpy(packet.data(), &mOpcode, 4);
    std::memcpy(packet.data() + 4, &length, 4);
    if (withSequence) {
        const uint32_t number = mProcess.nextSequence();
        std::memcpy(packet.data() + 8, &number, 4);
    }
    packet.insert(packet.end(), mIo->payload.begin(), mIo->payload.end());
    mIo->payload.clear();
    if (keepPackets) packets.push_back(packet);
    if (!mTransport.send(packet.data(), packet.size())) mBroken = true;
    return !mBroken;
}

bool VkGuestEncoder::readReply(void* out, size_t size) {
    if (size == 0) return !mBroken;
    if (!mBroken && !mTransport.receive(out, size)) mBroken = true;
    if (mBroken) std::memset(out, 0, size);
    return !mBroken;
}

namespace vkenc {

Call::Call(uint32_t opcode) : mEncoder(VkGuestEncoder::current()) {
    if (!mEncoder) {
        fprintf(stderr, "guest Vulkan entry %u called without a current encoder\n", opcode);
        abort();
    }
    mEncoder->beginPacket(opcode);
}

void Call::string(const char* s) {
    const uint32_t length = s ? static_cast<uint32_t>(strlen(s)) : 0;
    stream()->writeBe32(length);
    if (length) raw(s, length);
}

void Call::optionalString(const char* s) {
    if (mEncoder->featureBits() & 1) {
        marker(s);
        if (s) string(s);
    } else {
        string(s);
    }
}

bool Call::send() { return mEncoder->sendPacket(); }

void Call::read(void* out, size_t size) {
    if (out) {
        mEncoder->readReply(out, size);
        return;
    }
    std::vector<uint8_t> sink(size);
    mEncoder->readReply(sink.data(), size);
}

uint64_t Call::readBe64() {
    uint8_t b[8];
    read(b, 8);
    uint64_t v = 0;
    for (uint8_t byte : b) v = (v << 8) | byte;
    return v;
}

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
        if (!reply || reply->sType != guest->sType) continue;
        const size_t size = zandle_vk::extension_struct_size_of_type(rootType, guest->sType);
        if (size > kHeader) {
            std::memcpy(reinterpret_cast<uint8_t*>(guest) + kHeader,
                        reinterpret_cast<const uint8_t*>(reply) + kHeader, size - kHeader);
        }
    }
}

}  // namespace vkenc

// ---- Mapped memory: guest copies of the mappings, carried by flushes and invalidates.

namespace {

zandle_vk::VulkanDispatch& generated() {
    static zandle_vk::VulkanDispatch table = [] {
        zandle_vk::VulkanDispatch t{};
        fillGeneratedVkGuestEncoder(&t);
        return t;
    }();
    return table;
}

VkGuestEncoder& encoder() { return *VkGuestEncoder::current(); }

// The bytes of a range in the guest's copy: [offset, offset + size) within the allocation, an
// empty span when the memory has no copy or the range lies outside it.
std::pair<uint8_t*, size_t> rangeBytes(const VkMappedMemoryRange& range) {
    auto& maps = encoder().mappings();
    auto it = maps.find(vkenc::bits(range.memory));
    if (it == maps.end() || !it->second.mapped) return {nullptr, 0};
    std::vector<uint8_t>& bytes = it->second.bytes;
    if (range.offset > bytes.size()) return {nullptr, 0};
    size_t size = bytes.size() - range.offset;
    if (range.size != VK_WHOLE_SIZE && range.size < size) size = range.size;
    return {bytes.data() + range.offset, size};
}

VKAPI_ATTR VkResult VKAPI_CALL allocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkDeviceMemory* memory) {
    const VkResult result = generated().vkAllocateMemory(device, info, allocator, memory);
    if (result == VK_SUCCESS && info) {
        encoder().mappings()[vkenc::bits(*memory)].allocationSize = info->allocationSize;
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL freeMemory(VkDevice device, VkDeviceMemory memory,
                                      const VkAllocationCallbacks* allocator) {
    generated().vkFreeMemory(device, memory, allocator);
    encoder().mappings().erase(vkenc::bits(memory));
}

VKAPI_ATTR VkResult VKAPI_CALL mapMemory(VkDevice device, VkDeviceMemory memory,
                                         VkDeviceSize offset, VkDeviceSize size,
                                         VkMemoryMapFlags flags, void** data) {
    void* host = nullptr;
    const VkResult result = generated().vkMapMemory(device, memory, offset, size, flags, &host);
    if (result != VK_SUCCESS) return result;
    auto& maps = encoder().mappings();
    auto it = maps.find(vkenc::bits(memory));
    if (it == maps.end() || offset > it->second.allocationSize ||
        (size != VK_WHOLE_SIZE && size > it->second.allocationSize - offset)) {
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    VkGuestEncoder::Mapping& m = it->second;
    if (m.bytes.size() != m.allocationSize) m.bytes.assign(m.allocationSize, 0);
    m.mapped = true;
    if (data) *data = m.bytes.data() + offset;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL unmapMemory(VkDevice device, VkDeviceMemory memory) {
    generated().vkUnmapMemory(device, memory);
    auto& maps = encoder().mappings();
    auto it = maps.find(vkenc::bits(memory));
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
        const auto [bytes, size] = rangeBytes(ranges[i]);
        c.u64(size);
        if (size) c.raw(bytes, size);
    }
    if (!c.send()) return VK_ERROR_DEVICE_LOST;
    VkResult result = VK_SUCCESS;
    c.read(&result, sizeof(result));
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
        const uint64_t sent = c.readU64();
        const auto [bytes, size] = rangeBytes(ranges[i]);
        // What the guest has no room for is read and dropped.
        const uint64_t kept = sent < size ? sent : size;
        if (kept) c.read(bytes, kept);
        if (sent > kept) c.read(nullptr, sent - kept);
    }
    return c.ok() ? result : VK_ERROR_DEVICE_LOST;
}

}  // namespace

const zandle_vk::VulkanDispatch& vkGuestDispatch() {
    static const zandle_vk::VulkanDispatch table = [] {
        zandle_vk::VulkanDispatch t = generated();
        t.vkAllocateMemory = allocateMemory;
        t.vkFreeMemory = freeMemory;
        t.vkMapMemory = mapMemory;
        t.vkUnmapMemory = unmapMemory;
        t.vkFlushMappedMemoryRanges = flushRanges;
        t.vkInvalidateMappedMemoryRanges = invalidateRanges;
        return t;
    }();
    return table;
}

}  // namespace nimbrel::testing
