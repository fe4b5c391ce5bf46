// The reserved readers over packets: what each encoding consumes, the import structures under
// both numberings and roots, the feature-bit encodings, how handles resolve through the real
// registry, and that no packet, however short or forged, is read past its end.

#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingFill.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshalingIndex.h"
#include "stream-servers/vulkan/codec/VulkanReservedTestSupport.h"

namespace zandle_vk {
namespace {

// The root given to the readers wherever a test does not care about it; VK_STRUCTURE_TYPE_MAX_ENUM
// is no real structure's sType. The root matters for sType values that carry two meanings, as in
// the import rows, where the same bytes read differently under
// VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO.
constexpr VkStructureType kRoot = VK_STRUCTURE_TYPE_MAX_ENUM;

using FeatureBits = testing::ScopedFeatureBits;
using testing::BoxingMapping;
using testing::written;

// Packet bytes, written field by field.
struct Bytes {
    std::vector<uint8_t> b;
    // Host byte order, for Vulkan values and counts. The be32 and be64 writers swap first, which
    // on a little-endian host gives big-endian bytes, used for chain sizes, presence markers and
    // string lengths. A packet mixes both orders, so picking the wrong writer turns a length of 1
    // into 0x01000000.
    Bytes& u32(uint32_t v) { return raw(&v, 4); }
    Bytes& u64(uint64_t v) { return raw(&v, 8); }
    Bytes& be32(uint32_t v) { return u32(__builtin_bswap32(v)); }
    Bytes& be64(uint64_t v) { return u64(__builtin_bswap64(v)); }
    Bytes& u8s(std::initializer_list<uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
    Bytes& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes& raw(const void* p, size_t n) {
        const auto* q = static_cast<const uint8_t*>(p);
        b.insert(b.end(), q, q + n);
        return *this;
    }
    // A big-endian length followed by the characters, with no terminating zero: str("a") is five
    // bytes, 00 00 00 01 61.
    Bytes& str(const std::string& s) { return be32(static_cast<uint32_t>(s.size())).raw(s.data(), s.size()); }
    // Appends another packet's bytes. The argument must be a different object, because the source
    // range may not lie inside the vector that grows.
    Bytes& then(const Bytes& o) { return raw(o.b.data(), o.b.size()); }
    // Head of a structure with an empty chain.
    Bytes& head(uint32_t sType) { return u32(sType).be32(0); }
};

// Builds the name map on the first call and keeps it for the life of the process. It stores
// pointers to the elements of reservedReaders(), so that vector must stay in place. An unknown
// name throws std::out_of_range from at() rather than giving a null reader.
const testing::ReservedReader& readerOf(const std::string& name) {
    static const auto* byName = [] {
        auto* m = new std::map<std::string, const testing::ReservedReader*>;
        for (const auto& r : testing::reservedReaders()) (*m)[r.name] = &r;
        return m;
    }();
    return *byName->at(name);
}

// A stream over a copy of the packet, with its feature bits; kept alive with what it read.
struct Packet {
    // The stream reads from the member `data`, not from the caller's vector, so a temporary may be
    // passed. The feature guard ends with the constructor, so the bits are in force while the
    // stream is built and no longer when read() runs.
    Packet(const std::vector<uint8_t>& bytes, uint32_t bits) : data(bytes) {
        FeatureBits features(bits);
        stream = std::make_unique<VulkanMemReadingStream>(data.data(), data.size());
    }
    // Reads with the reader named, into `out`; returns the bytes consumed.
    size_t read(const std::string& name, void* out, VkStructureType root = kRoot) {
        // Starts a fresh cursor at the packet's first byte and measures how far the reader moved
        // it. A failed read also moves the cursor, to the end of the packet, so the count alone
        // does not tell success from failure; check failed() too.
        uint8_t* p = stream->getBuf();
        readerOf(name).read(stream.get(), root, out, &p);
        return static_cast<size_t>(p - stream->getBuf());
    }
    bool failed() const { return stream->failed(); }
    // Backs the stream: it must not be resized or replaced once the constructor has run. It is
    // declared before `stream`, so it is destroyed after it.
    std::vector<uint8_t> data;
    std::unique_ptr<VulkanMemReadingStream> stream;
};

// Storage for any structure of the index.
struct Out {
    // Raw storage, left uninitialised, so a check may look only at members the reader has set.
    // Nothing compares the reader's size with 4096; a structure larger than that needs a larger
    // array.
    alignas(16) uint8_t bytes[4096];
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(bytes);
    }
};

class RecordingSink : public UnresolvedHandleSink {
public:
    void markUnresolvedHandle(const char* typeName, uint64_t boxed) override {
        // Appends without dropping duplicates, so a test that expects exactly one entry also
        // proves that the handle was not marked twice.
        marks.emplace_back(typeName, boxed);
    }
    std::vector<std::pair<std::string, uint64_t>> marks;
};

// Bytes that end right before an inaccessible page: a reader that ran past them would fault.
class GuardedBytes {
public:
    GuardedBytes() {
        mPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Maps one page more than the usable span and then takes away access to that last page.
        // Data that must be guarded therefore has to end exactly at mBase + span(); data placed at
        // the start of the mapping would have slack behind it.
        mBase = static_cast<uint8_t*>(mmap(nullptr, kSpanPages * mPage + mPage,
                                           PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(mBase, MAP_FAILED);
        EXPECT_EQ(0, mprotect(mBase + span(), mPage, PROT_NONE));
    }
    ~GuardedBytes() { munmap(mBase, span() + mPage); }
    size_t span() const { return kSpanPages * mPage; }
    // Every prefix of `bytes` fails the stream and leaves the cursor at its end.
    void expectEveryPrefixFails(const std::vector<uint8_t>& bytes, uint32_t bits,
                                const testing::ReservedReader& reader) {
        ASSERT_LE(bytes.size(), span());
        // Rounds the size up to whole 64-bit words, which also aligns the storage to eight bytes:
        // a 20-byte structure gets (20 + 7) / 8 = 3 words, or 24 bytes.
        std::vector<uint64_t> out((reader.size + 7) / 8);
        // Runs from the empty prefix up to one byte short of the packet. The full packet is left
        // out because it is expected to succeed.
        for (size_t length = 0; length < bytes.size(); ++length) {
            // Moves the start so that the prefix ends at the protected page: a prefix of 5 bytes
            // fills the last 5 bytes of the span, and reading a sixth would fault. For many
            // lengths `start` is unaligned, so readers have to cope with unaligned input as well.
            uint8_t* start = mBase + span() - length;
            std::memcpy(start, bytes.data(), length);
            // Unlike in Packet, this guard also spans the read itself. It is renewed in each round
            // together with the stream.
            FeatureBits features(bits);
            VulkanMemReadingStream in(start, length);
            uint8_t* p = start;
            reader.read(&in, kRoot, out.data(), &p);
            ASSERT_TRUE(in.failed()) << "prefix of " << length;
            ASSERT_EQ(start + length, p);
        }
    }

private:
    // Limits the packets that can be tested: with 4096-byte pages the span is 65536 bytes, and the
    // ASSERT_LE above stops on anything longer.
    static constexpr size_t kSpanPages = 16;
    size_t mPage = 0;
    uint8_t* mBase = nullptr;
};

// ---- what the catalogue's encodings consume

struct Consumption {
    const char* name;
    uint32_t bits;
    Bytes bytes;
    // Stated by hand next to the bytes, so that a miscounted row is caught before the reader runs,
    // and a reader that takes too few or too many bytes is caught after it.
    size_t consumed;
    // The telling fields, checked on the structure read.
    std::function<void(void*)> check;
};

// Boxes of made-up host objects for the handles the catalogue's structures require, dropped
// with the catalogue.
struct RequiredStandIns {
    // Registers the boxes in the global registry, so an instance must be created after the
    // fixture's SetUp has cleared it and must stay alive for as long as packets holding these
    // values are read.
    RequiredStandIns()
        : memory(handleToU64(new_boxed_non_dispatchable_VkDeviceMemory(
              handleFromU64<VkDeviceMemory>(0x7000)))),
          renderPass(handleToU64(
              new_boxed_non_dispatchable_VkRenderPass(handleFromU64<VkRenderPass>(0x7010)))),
          structure(handleToU64(new_boxed_non_dispatchable_VkAccelerationStructureKHR(
              handleFromU64<VkAccelerationStructureKHR>(0x7020)))) {}
    ~RequiredStandIns() {
        delete_VkDeviceMemory(handleFromU64<VkDeviceMemory>(memory));
        delete_VkRenderPass(handleFromU64<VkRenderPass>(renderPass));
        delete_VkAccelerationStructureKHR(handleFromU64<VkAccelerationStructureKHR>(structure));
    }
    // Copying is deleted because two instances would each delete the same three boxes.
    RequiredStandIns(const RequiredStandIns&) = delete;
    RequiredStandIns& operator=(const RequiredStandIns&) = delete;
    const uint64_t memory;
    const uint64_t renderPass;
    const uint64_t structure;
};

// The rows hold the boxed values of `live` as plain bytes, so `live` has to outlive the reads, not
// just this call. Most sums below start with 8, the sType and the empty chain word of head().
std::vector<Consumption> consumptionCases(const RequiredStandIns& live) {
    std::vector<Consumption> c;
    // 8 + 4 for the count, 4 for the one index, and two zero counts of 4 make 24. Here the count
    // alone decides whether elements follow: no marker is written, and a count of zero leaves the
    // pointer null.
    c.push_back({"VkDeviceGroupSubmitInfo", 0,
                 Bytes().head(1000060005).u32(1).u32(7).u32(0).u32(0), 24, [](void* v) {
                     auto* s = static_cast<VkDeviceGroupSubmitInfo*>(v);
                     ASSERT_NE(nullptr, s->pWaitSemaphoreDeviceIndices);
                     EXPECT_EQ(7u, s->pWaitSemaphoreDeviceIndices[0]);
                     EXPECT_EQ(nullptr, s->pCommandBufferDeviceMasks);
                 }});
    // The marker is 5 rather than 1, so any reader that compared it with 1 would fail here. 8 + 8
    // + 4 + 12 + 16 = 48; the next row has a zero marker, drops the 4 bytes of the value and comes
    // to 44.
    c.push_back({"VkNativeBufferTAVORO", 0,
                 Bytes().head(1000010000).be64(5).u32(42).zeros(12).zeros(16), 48, [](void* v) {
                     auto* s = static_cast<VkNativeBufferTAVORO*>(v);
                     ASSERT_NE(nullptr, s->handle);
                     EXPECT_EQ(42u, *s->handle);
                 }});
    c.push_back({"VkNativeBufferTAVORO", 0, Bytes().head(1000010000).be64(0).zeros(28), 44,
                 [](void* v) { EXPECT_EQ(nullptr, static_cast<VkNativeBufferTAVORO*>(v)->handle); }});
    // Bit 1 puts an 8-byte marker before the string, and zero there gives a null name: 8 + 4 + 8 +
    // 8 = 28. Without the bit, as in the next row, only a 4-byte length is written, so a length of
    // zero gives an empty string, not null, in 24 bytes.
    c.push_back({"VkDebugUtilsObjectNameInfoEXT", 1,
                 Bytes().head(1000128000).u32(0).u64(0).be64(0), 28, [](void* v) {
                     EXPECT_EQ(nullptr, static_cast<VkDebugUtilsObjectNameInfoEXT*>(v)->pObjectName);
                 }});
    c.push_back({"VkDebugUtilsObjectNameInfoEXT", 0,
                 Bytes().head(1000128000).u32(0).u64(0).be32(0), 24, [](void* v) {
                     auto* s = static_cast<VkDebugUtilsObjectNameInfoEXT*>(v);
                     ASSERT_NE(nullptr, s->pObjectName);
                     EXPECT_STREQ("", s->pObjectName);
                 }});
    // Both counts are 8-byte big-endian values, and the packet ends with the second one. The
    // counts 3 and 2 announce elements that are not sent, so the reader must leave both pointers
    // null instead of consuming anything for them.
    c.push_back({"VkCuLaunchInfoNVX", 0, Bytes().head(1000029002).zeros(8 + 28).be64(3).be64(2),
                 60, [](void* v) {
                     auto* s = static_cast<VkCuLaunchInfoNVX*>(v);
                     EXPECT_EQ(3u, s->paramCount);
                     EXPECT_EQ(nullptr, s->pParams);
                     EXPECT_EQ(nullptr, s->pExtras);
                 }});
    // Two acquires and one release, with the arrays packed by count: 8 + 4 + 16 + 16 + 8 for the
    // first group and 4 + 8 + 8 for the second make 72. The three handles are live because an
    // unresolved one would leave a mark and break the check at the end of the test.
    c.push_back({"VkWin32KeyedMutexAcquireReleaseInfoNV", 0,
                 Bytes().head(1000058000).u32(2).u64(live.memory).u64(live.memory).zeros(16 + 8)
                     .u32(1).u64(live.memory).zeros(8),
                 72,
                 nullptr});
    c.push_back({"VkPipelineCreationFeedbackCreateInfoEXT", 0,
                 Bytes().head(1000192000).u32(1).u64(9).u32(0), 24, [](void* v) {
                     auto* s = static_cast<VkPipelineCreationFeedbackCreateInfoEXT*>(v);
                     ASSERT_NE(nullptr, s->pPipelineCreationFeedback);
                     EXPECT_EQ(9u, s->pPipelineCreationFeedback->duration);
                     EXPECT_EQ(nullptr, s->pPipelineStageCreationFeedbacks);
                 }});
    // Three 4-byte members and one 2-byte member, with no padding behind the last: 8 + 12 + 2 =
    // 22, although the C structure is padded.
    c.push_back({"VkPipelineRasterizationLineStateCreateInfoEXT", 0,
                 Bytes().head(1000259001).zeros(12).zeros(2), 22, nullptr});
    c.push_back({"VkDeviceDeviceMemoryReportCreateInfoEXT", 0,
                 Bytes().head(1000284001).u32(0).be64(0x1234).zeros(1), 21, [](void* v) {
                     EXPECT_NE(nullptr, static_cast<VkDeviceDeviceMemoryReportCreateInfoEXT*>(v)->pUserData);
                 }});
    // 68 bytes: 8 + 4 + 8 + 44 + 4. The geometry type is 1, which is AABBs in Vulkan, while the
    // union's bytes carry the sType and the 44 bytes of the triangles member. The size of the
    // whole depends on that layout of the union.
    const Bytes geometry =
        Bytes().head(1000150006).u32(1).head(1000150005).zeros(4 + 8 + 8 + 4 + 4 + 8 + 8).u32(0);
    c.push_back({"VkAccelerationStructureGeometryKHR", 0, geometry, 68, nullptr});
    // 8 + 12 + 16 + 4 + 8 + 8 = 56, with one marker for pGeometries and nothing at all on the wire
    // for ppGeometries, which comes back null. The next row adds one geometry of 68 bytes to reach
    // 124; the one after sets the marker with a count of zero and still gets null.
    c.push_back({"VkAccelerationStructureBuildGeometryInfoKHR", 0,
                 Bytes().head(1000150000).zeros(12 + 16).u32(0).be64(0).u64(0), 56, [](void* v) {
                     auto* s = static_cast<VkAccelerationStructureBuildGeometryInfoKHR*>(v);
                     EXPECT_EQ(nullptr, s->pGeometries);
                     EXPECT_EQ(nullptr, s->ppGeometries);
                 }});
    c.push_back({"VkAccelerationStructureBuildGeometryInfoKHR", 0,
                 Bytes().head(1000150000).zeros(12 + 16).u32(1).be64(1).then(geometry).u64(0), 124,
                 [](void* v) {
                     auto* s = static_cast<VkAccelerationStructureBuildGeometryInfoKHR*>(v);
                     EXPECT_NE(nullptr, s->pGeometries);
                     EXPECT_EQ(nullptr, s->ppGeometries);
                 }});
    c.push_back({"VkAccelerationStructureBuildGeometryInfoKHR", 0,
                 Bytes().head(1000150000).zeros(12 + 16).u32(0).be64(1).u64(0), 56, [](void* v) {
                     EXPECT_EQ(nullptr,
                               static_cast<VkAccelerationStructureBuildGeometryInfoKHR*>(v)->pGeometries);
                 }});
    c.push_back({"VkRayTracingShaderGroupCreateInfoKHR", 0,
                 Bytes().head(1000150016).zeros(20).be64(1).u8s({0x5a}), 37, [](void* v) {
                     auto* s = static_cast<VkRayTracingShaderGroupCreateInfoKHR*>(v);
                     ASSERT_NE(nullptr, s->pShaderGroupCaptureReplayHandle);
                     EXPECT_EQ(0x5a, *static_cast<const uint8_t*>(s->pShaderGroupCaptureReplayHandle));
                 }});
    c.push_back({"VkRayTracingShaderGroupCreateInfoKHR", 0,
                 Bytes().head(1000150016).zeros(20).be64(0), 36, nullptr});
    // A count of 3 with its marker set brings 3 * 8 = 24 bytes of handles, here zero: 8 + 4 + 8 +
    // 24 = 44. The next row clears the marker; the count stays 3 while the pointer is null, so
    // code that uses the structure must test the pointer and not only the count.
    c.push_back({"VkWriteDescriptorSetAccelerationStructureKHR", 0,
                 Bytes().head(1000150007).u32(3).be64(1).zeros(24), 44, nullptr});
    c.push_back({"VkWriteDescriptorSetAccelerationStructureKHR", 0,
                 Bytes().head(1000150007).u32(3).be64(0), 20, [](void* v) {
                     auto* s = static_cast<VkWriteDescriptorSetAccelerationStructureKHR*>(v);
                     EXPECT_EQ(3u, s->accelerationStructureCount);
                     EXPECT_EQ(nullptr, s->pAccelerationStructures);
                 }});
    c.push_back({"VkCopyMemoryToAccelerationStructureInfoKHR", 0,
                 Bytes().head(1000150011).u64(0).u64(live.structure).u32(0), 28, nullptr});
    // The version data is a fixed block of twice VK_UUID_SIZE, 32 bytes, sent without a count or
    // marker.
    c.push_back({"VkAccelerationStructureVersionInfoKHR", 0, Bytes().head(1000150009).zeros(32),
                 40, [](void* v) {
                     EXPECT_NE(nullptr, static_cast<VkAccelerationStructureVersionInfoKHR*>(v)->pVersionData);
                 }});
    c.push_back({"VkSubpassEndInfo", 0, Bytes().head(1000109006), 8, nullptr});
    // Each element takes 12 bytes on the wire, so 3 * 12 = 36 follow the marker.
    c.push_back({"VkPresentTimesInfoBRONTEL", 0,
                 Bytes().head(1000092000).u32(3).be64(1).zeros(36), 56, nullptr});
    // Nested counts: two lists, the first with the single type 6, the second with the three types
    // 6, 7 and 8. Seven 4-byte words after the head give 8 + 28 = 36.
    c.push_back({"VkMutableDescriptorTypeCreateInfoVALVE", 0,
                 Bytes().head(1000351002).u32(2).u32(1).u32(6).u32(3).u32(6).u32(7).u32(8), 36,
                 nullptr});
    // codeSize is in bytes but the code is sent in whole 4-byte words: 10 / 4 rounds down to 2
    // words, so 8 bytes follow and the total is 8 + 4 + 8 + 8 = 28. The member itself keeps the
    // value 10.
    c.push_back({"VkShaderModuleCreateInfo", 0,
                 Bytes().head(16).u32(0).be64(10).u32(0x07230203).u32(0x10000), 28,
                 [](void* v) {
                     auto* s = static_cast<VkShaderModuleCreateInfo*>(v);
                     EXPECT_EQ(10u, s->codeSize);
                     ASSERT_NE(nullptr, s->pCode);
                     EXPECT_EQ(0x07230203u, s->pCode[0]);
                 }});
    c.push_back({"VkAllocationCallbacks", 0, Bytes().be64(1).u8s({0x77}).zeros(40), 49,
                 [](void* v) {
                     auto* s = static_cast<VkAllocationCallbacks*>(v);
                     ASSERT_NE(nullptr, s->pUserData);
                     EXPECT_EQ(0x77, *static_cast<uint8_t*>(s->pUserData));
                 }});
    // The arrays are sent at their full fixed length whatever the counts say. One memory type is
    // announced, yet 32 types of 8 bytes, the heap count and 16 heaps of 12 bytes follow: 256 + 4
    // + 192 = 452.
    c.push_back({"VkPhysicalDeviceMemoryProperties", 0, Bytes().u32(1).zeros(452), 456, nullptr});
    // Feature-bit encodings: descriptor types 6 and 10, imageless framebuffers.
    const auto write = [](uint32_t type) {
        return Bytes().head(35).u64(0).u32(0).u32(0).u32(1).u32(type);
    };
    // With bit 2 the descriptor type decides which array has content. For type 6 the image and
    // texel markers are set, but no elements follow them and both pointers are null; only the
    // buffer info is sent: 32 + 8 + 8 + 24 + 8 = 80. The next row does the same for type 10, with
    // the image info as the one array sent.
    c.push_back({"VkWriteDescriptorSet", 2,
                 write(6).be64(1).be64(1).u64(0).u64(0).u64(256).be64(1), 80, [](void* v) {
                     auto* s = static_cast<VkWriteDescriptorSet*>(v);
                     EXPECT_EQ(nullptr, s->pImageInfo);
                     ASSERT_NE(nullptr, s->pBufferInfo);
                     EXPECT_EQ(256u, s->pBufferInfo->range);
                     EXPECT_EQ(nullptr, s->pTexelBufferView);
                 }});
    c.push_back({"VkWriteDescriptorSet", 2, write(10).be64(1).zeros(20).be64(1).be64(1), 76,
                 [](void* v) {
                     auto* s = static_cast<VkWriteDescriptorSet*>(v);
                     EXPECT_NE(nullptr, s->pImageInfo);
                     EXPECT_EQ(nullptr, s->pBufferInfo);
                     EXPECT_EQ(nullptr, s->pTexelBufferView);
                 }});
    // Without bit 2 the type is not consulted and each set marker is followed by its element, so
    // the same type 10 takes 108 bytes instead of 76.
    c.push_back({"VkWriteDescriptorSet", 0,
                 write(10).be64(1).zeros(20).be64(1).zeros(24).be64(1).zeros(8), 32 + 28 + 32 + 16,
                 nullptr});
    // 24 bytes with the flag value 1, imageless in Vulkan, and two attachments. With bit 2 no
    // attachment handles follow, the count stays 2 and the pointer is null: 24 + 12 = 36. Without
    // the bit the two 8-byte handles are still on the wire: 24 + 16 + 12 = 52.
    const auto framebuffer = Bytes().head(37).u32(1).u64(live.renderPass).u32(2);
    c.push_back({"VkFramebufferCreateInfo", 2, Bytes(framebuffer).zeros(12), 36, [](void* v) {
                     auto* s = static_cast<VkFramebufferCreateInfo*>(v);
                     EXPECT_EQ(2u, s->attachmentCount);
                     EXPECT_EQ(nullptr, s->pAttachments);
                 }});
    c.push_back({"VkFramebufferCreateInfo", 0, Bytes(framebuffer).zeros(16 + 12), 52, nullptr});
    // The pipeline without rasterization or tessellation: markers alone.
    c.push_back({"VkGraphicsPipelineCreateInfo", 2,
                 Bytes().be32(0).be32(0).head(28).u32(0).u32(0).be64(0).be64(0).be64(1).be64(1)
                     .be64(0).be64(1).be64(1).be64(1).be64(0).u64(0).u64(0).u32(0).u64(0xdead)
                     .u32(0),
                 128, [](void* v) {
                     auto* s = static_cast<VkGraphicsPipelineCreateInfo*>(v);
                     EXPECT_EQ(nullptr, s->pTessellationState);
                     EXPECT_EQ(nullptr, s->pViewportState);
                     EXPECT_EQ(nullptr, s->pMultisampleState);
                     EXPECT_EQ(nullptr, s->pColorBlendState);
                     EXPECT_EQ(VK_NULL_HANDLE, s->basePipelineHandle);
                 }});
    return c;
}

class VulkanReservedTest : public ::testing::Test {
protected:
    // The registry is global to the process, so it is emptied on both sides of each test; a box
    // left over from another test could otherwise resolve where a failure is expected.
    void SetUp() override { VkDecoderGlobalState::get()->impl()->clear(); }
    void TearDown() override { VkDecoderGlobalState::get()->impl()->clear(); }
    RecordingSink sink;
    // Declared after `sink` so that it is destroyed first, and the scope never outlasts the object
    // it points to.
    ScopedUnresolvedHandleSink scope{&sink};
};

TEST_F(VulkanReservedTest, CatalogueEncodingsConsumeTheirBytes) {
    GuardedBytes guarded;
    const RequiredStandIns live;
    for (const auto& row : consumptionCases(live)) {
        SCOPED_TRACE(std::string(row.name) + " of " + std::to_string(row.consumed));
        std::vector<uint8_t> bytes = row.bytes.b;
        // Checks the row itself before the reader: the expected size and the hand-written bytes
        // must agree.
        ASSERT_EQ(row.consumed, bytes.size());
        bytes.resize(bytes.size() + 64, 0xEE);  // whatever follows is not taken
        Packet p(bytes, row.bits);
        Out out;
        EXPECT_EQ(row.consumed, p.read(row.name, out.bytes));
        EXPECT_FALSE(p.failed()) << p.stream->failureName();
        if (row.check) row.check(out.bytes);
        // Uses the bytes of the row without the 0xEE padding; with the padding, longer prefixes
        // would hold a complete structure and succeed.
        guarded.expectEveryPrefixFails(row.bytes.b, row.bits, readerOf(row.name));
    }
    // Covers the truncated reads as well as the complete ones, since both run under the same sink.
    // A short packet must therefore not mark a handle that it holds only in part.
    EXPECT_TRUE(sink.marks.empty());
}

// ---- the own imports under both numberings

Bytes allocateInfo(const Bytes& chain) {
    // The chain stands between the sType and the allocation's own members. The non-zero word
    // before it announces a chained structure; it is 24 for each chain used here, including the
    // address import, whose members alone take 28 bytes. The two members behind the chain add 12
    // bytes.
    return Bytes().u32(5).be32(24).then(chain).u64(4096).u32(1);
}
// A chained structure starts with a selector that picks the type to read, followed by its own
// sType and the word for the next link. A nested structure comes before the handle of the outer
// one, so the outer handle is the last thing written.
Bytes colourImport(uint32_t selector, uint32_t own, uint32_t handle, const Bytes* next = nullptr) {
    Bytes b = Bytes().u32(selector).u32(own);
    if (next) {
        b.be32(24).then(*next);
    } else {
        b.be32(0);
    }
    return b.u32(handle);
}

TEST_F(VulkanReservedTest, ImportsTakeTheirTypeFromTheSelectorAndTheRoot) {
    struct Row {
        const char* what;
        Bytes chain;
        VkStructureType root;
        uint32_t want;  // the sType the chain member has after the reader
        size_t memberBytes;
    };
    // Each member gets a different value, so members read in the wrong order would show in the
    // checks below. The members take 8 + 8 + 4 + 4 + 4 = 28 bytes.
    const Bytes address = Bytes().u32(1000385001).u32(1000385001).be32(0).u64(1).u64(2).u32(3).u32(4).u32(5);
    const Row rows[] = {
        {"new colour import", colourImport(1000385000, 1000385000, 77), kRoot, 1000385000, 4},
        {"old colour import", colourImport(1000218000, 1000218000, 77), kRoot, 1000385000, 4},
        {"selector unlike its own sType", colourImport(1000218000, 0x12345678, 77), kRoot,
         1000385000, 4},
        {"old buffer import", colourImport(1000218002, 1000218002, 77), kRoot, 1000385003, 4},
        {"new buffer import", colourImport(1000385003, 1, 77), kRoot, 1000385003, 4},
        {"address import", address, kRoot, 1000385001, 28},
        // Root 3: the old value is the fragment-density-map features, three 32-bit members.
        {"old value under root 3", Bytes(colourImport(1000218000, 1000218000, 77)).zeros(8),
         VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, 1000218000, 12},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Packet p(allocateInfo(row.chain).b, 0);
        VkMemoryAllocateInfo info;
        // 8 for the allocation's head, 12 for the selector, sType and next word of the chain
        // member, its own members, then 12 for the size and type index. A colour import gives 36,
        // the address import 60 and the features under root 3 give 44.
        EXPECT_EQ(8 + 12 + row.memberBytes + 12, p.read("VkMemoryAllocateInfo", &info, row.root));
        ASSERT_FALSE(p.failed()) << p.stream->failureName();
        ASSERT_NE(nullptr, info.pNext);
        // Whatever the packet held as the member's own sType, even 0x12345678, must be replaced by
        // the number of the type that was read, as later code walks the chain by this field.
        EXPECT_EQ(row.want, static_cast<const VkBaseInStructure*>(info.pNext)->sType);
        EXPECT_EQ(4096u, info.allocationSize);
        if (row.want == 1000385000) {
            EXPECT_EQ(77u, static_cast<const VkImportColorBufferInfoBRONTEL*>(info.pNext)->colorBuffer);
        }
        if (row.want == 1000385001) {
            const auto* a = static_cast<const VkImportAddressInfoBRONTEL*>(info.pNext);
            EXPECT_EQ(1u, a->address);
            EXPECT_EQ(5u, a->param3);
        }
    }
}

TEST_F(VulkanReservedTest, AnImportBehindAnImportKeepsTheAllocationRoot) {
    // Both links use the old numbers, which mean imports only under a suitable root. If the reader
    // passed the outer import's type down as the root instead of the allocation's, the inner
    // 1000218002 might not become 1000385003. On the wire the inner handle 9 comes before the
    // outer handle 8.
    const Bytes inner = colourImport(1000218002, 1000218002, 9);
    Packet p(allocateInfo(colourImport(1000218000, 1000218000, 8, &inner)).b, 0);
    VkMemoryAllocateInfo info;
    p.read("VkMemoryAllocateInfo", &info);
    ASSERT_FALSE(p.failed());
    const auto* colour = static_cast<const VkImportColorBufferInfoBRONTEL*>(info.pNext);
    ASSERT_NE(nullptr, colour);
    EXPECT_EQ(1000385000u, colour->sType);
    EXPECT_EQ(8u, colour->colorBuffer);
    const auto* buffer = static_cast<const VkImportBufferInfoBRONTEL*>(colour->pNext);
    ASSERT_NE(nullptr, buffer);
    EXPECT_EQ(1000385003u, buffer->sType);
    EXPECT_EQ(9u, buffer->buffer);
}

// ---- refusals that fail the stream, not the process

TEST_F(VulkanReservedTest, ForgedPacketsFailTheStream) {
    struct Row {
        const char* what;
        const char* reader;
        uint32_t bits;
        Bytes bytes;
        VulkanStreamFailure failure;
    };
    // A string array carries its own big-endian count apart from the structure's count member,
    // which lets the two disagree. The three names take 4 + 3 * 5 = 19 bytes.
    const Bytes names3 = Bytes().be32(3).str("a").str("b").str("c");
    const auto instance = [](uint32_t count, const Bytes& names) {
        return Bytes().head(1).u32(0).be64(0).u32(0).be32(0).u32(count).then(names);
    };
    // The lengths and counts are chosen at the edges: 0x40000000 eight-byte handles would need 8
    // GiB where 64 bytes follow, and that product is 0 in 32 bits; a codeSize of all ones wraps as
    // soon as anything is added to it. Each must be refused by comparing with the bytes left.
    const Row rows[] = {
        {"a string length of 0xFFFFFFFF", "VkDebugUtilsObjectNameInfoEXT", 0,
         Bytes().head(1000128000).u32(0).u64(0).be32(0xFFFFFFFFu), VulkanStreamFailure::StringLength},
        {"a count past the bytes", "VkSemaphoreWaitInfo", 0,
         Bytes().head(1000207004).u32(0).u32(0x40000000).zeros(64), VulkanStreamFailure::Malformed},
        {"a size_t length past the bytes", "VkShaderModuleCreateInfo", 0,
         Bytes().head(16).u32(0).be64(~uint64_t{0}).zeros(16), VulkanStreamFailure::Malformed},
        {"a chain sType of size 0", "VkMemoryAllocateInfo", 0,
         allocateInfo(Bytes().u32(1000385002).u32(1000385002).be32(0)), VulkanStreamFailure::Malformed},
        {"a chain sType no structure has", "VkMemoryAllocateInfo", 0,
         allocateInfo(Bytes().u32(0x7654321).u32(0).be32(0)), VulkanStreamFailure::Malformed},
        {"the 16-bit float features without their bit", "VkPhysicalDeviceFeatures2", 0,
         Bytes().u32(1000059000).be32(24).u32(1000082000).head(1000082000).u32(1).u32(1).zeros(220),
         VulkanStreamFailure::Malformed},
        {"a structure type with the top bit set", "VkSubpassEndInfo", 0,
         Bytes().head(0x9C00CE00u), VulkanStreamFailure::Malformed},
        {"fewer names than enabledExtensionCount", "VkInstanceCreateInfo", 0,
         instance(4, names3), VulkanStreamFailure::Malformed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Packet p(row.bytes.b, row.bits);
        Out out;
        EXPECT_EQ(row.bytes.b.size(), p.read(row.reader, out.bytes)) << "the cursor moves to the end";
        EXPECT_TRUE(p.failed());
        // The kind of failure is compared too, so a packet refused for some other reason than the
        // one the row describes does not pass.
        EXPECT_EQ(row.failure, p.stream->failure()) << p.stream->failureName();
    }
    // More names than the count are kept: the count member says how many the driver reads.
    Packet p(instance(2, names3).b, 0);
    VkInstanceCreateInfo info;
    p.read("VkInstanceCreateInfo", &info);
    EXPECT_FALSE(p.failed());
    EXPECT_EQ(2u, info.enabledExtensionCount);
    EXPECT_STREQ("b", info.ppEnabledExtensionNames[1]);
    // The same feature structure with its bit is read like any other.
    Packet with(Bytes().u32(1000059000).be32(24).u32(1000082000).head(1000082000).u32(1).u32(1)
                    .zeros(220).b,
                4);
    Out out;
    // 8 for the outer sType and size word, 4 for the selector, 16 for the chained structure with
    // its two flags, and 220 for the 55 features of 4 bytes each.
    EXPECT_EQ(8u + 4 + 16 + 220, with.read("VkPhysicalDeviceFeatures2", out.bytes));
    EXPECT_FALSE(with.failed());
}

// A cursor that does not stand inside the packet reads nothing: the stream fails, the cursor stays
// and the structure is zero. One at the very end is inside, and fails at its first take.
TEST_F(VulkanReservedTest, ACursorOutsideThePacketReadsNothing) {
    const Bytes viewport = Bytes().zeros(24);
    struct Row {
        const char* what;
        ptrdiff_t offset;  // from the packet's first byte; INT32_MIN for a null cursor
    };
    const Row rows[] = {{"null", INT32_MIN}, {"one byte before", -1},
                        {"far before", -4096},  {"one byte past the end", 25},
                        {"at the end", 24}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Packet p(viewport.b, 0);
        uint8_t* first = p.stream->getBuf();
        // Goes through uintptr_t because pointer arithmetic outside the packet is undefined. A
        // negative offset wraps on conversion and wraps back in the sum, so -1 lands one byte
        // before the first. INT32_MIN stands for null and is never added.
        uint8_t* cursor = row.offset == INT32_MIN
                              ? nullptr
                              : reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(first) +
                                                           static_cast<uintptr_t>(row.offset));
        uint8_t* const before = cursor;
        VkViewport out;
        // Fills the structure with a non-zero pattern, so that the zeros checked below can only
        // come from the reader.
        std::memset(&out, 0x5a, sizeof(out));
        // Called directly because Packet::read always starts its cursor at the beginning of the
        // packet.
        reservedunmarshal_VkViewport(p.stream.get(), kRoot, &out, &cursor);
        EXPECT_TRUE(p.failed());
        EXPECT_EQ(VulkanStreamFailure::ReadPastEnd, p.stream->failure());
        // At offset 24 the cursor is valid and merely has nothing left, so only the failure is
        // checked there; the untouched cursor and the zeroed structure are promised for the
        // outside positions.
        if (row.offset == 24) continue;
        EXPECT_EQ(before, cursor);
        EXPECT_EQ(0.0f, out.width);
        EXPECT_EQ(0.0f, out.maxDepth);
    }
}

// A chain of `n` priority structures under an allocation.
Bytes priorityChain(uint32_t n) {
    // Each structure writes its chain before its own members, so the headers come first in order
    // and the priorities, each 1.0f, follow after the last header. The size is 20 + 16 * n: two
    // links make 52 bytes. For n of 0 the chain word is zero and no link is written.
    Bytes b = Bytes().u32(5).be32(n ? 16 : 0);
    for (uint32_t i = 0; i < n; ++i) b.u32(1000238001).u32(1000238001).be32(i + 1 < n ? 16 : 0);
    for (uint32_t i = 0; i < n; ++i) b.u32(0x3f800000);
    return b.u64(64).u32(0);
}

TEST_F(VulkanReservedTest, AChainAtTheCapReadsAndOneLongerFails) {
    Packet atCap(priorityChain(kMaxExtensionChainLength).b, 0);
    VkMemoryAllocateInfo info;
    EXPECT_EQ(atCap.data.size(), atCap.read("VkMemoryAllocateInfo", &info));
    EXPECT_FALSE(atCap.failed());
    uint32_t length = 0;
    // Counts the links in the result: a reader that dropped the tail of the chain while consuming
    // its bytes would pass the size check but not this one.
    for (auto* e = static_cast<const VkBaseInStructure*>(info.pNext); e; e = e->pNext) ++length;
    EXPECT_EQ(kMaxExtensionChainLength, length);

    Packet longer(priorityChain(kMaxExtensionChainLength + 1).b, 0);
    longer.read("VkMemoryAllocateInfo", &info);
    EXPECT_TRUE(longer.failed());
    // A chain over the cap is not cut to the allowed length: the structure ends up with no chain
    // at all.
    EXPECT_EQ(nullptr, info.pNext);
}

// ---- handles

TEST_F(VulkanReservedTest, HandlesResolveByHowVulkanUsesThem) {
    auto* state = VkDecoderGlobalState::get();
    const VkBuffer hostBuffer = handleFromU64<VkBuffer>(0x5000);
    const VkBuffer live = new_boxed_non_dispatchable_VkBuffer(hostBuffer);
    const VkBuffer stale = new_boxed_non_dispatchable_VkBuffer(handleFromU64<VkBuffer>(0x5001));
    // The value was a valid box and is now unregistered, which tests a handle used after its
    // deletion. `image` below is the other bad case, a live box of a different type.
    delete_VkBuffer(stale);
    const VkImage image = new_boxed_non_dispatchable_VkImage(handleFromU64<VkImage>(0x6000));
    (void)state;
    const auto addressInfo = [](uint64_t buffer) { return Bytes().head(1000244001).u64(buffer).b; };

    VkBufferDeviceAddressInfo info;
    {
        Packet p(addressInfo(handleToU64(live)), 0);
        p.read("VkBufferDeviceAddressInfo", &info);
        EXPECT_EQ(hostBuffer, info.buffer);
        EXPECT_TRUE(sink.marks.empty());
    }
    for (uint64_t bad : {handleToU64(stale), handleToU64(image)}) {
        // Cleared in each round, since the assertions below expect exactly one mark for the handle
        // just read.
        sink.marks.clear();
        ::testing::internal::CaptureStderr();
        Packet p(addressInfo(bad), 0);
        p.read("VkBufferDeviceAddressInfo", &info);
        // Ends the capture before the assertions, so that their messages reach the real stderr; a
        // capture has to be closed before the next one starts.
        const std::string line = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(VK_NULL_HANDLE, info.buffer);
        EXPECT_FALSE(p.failed()) << "a handle marks; the bytes were sound";
        ASSERT_EQ(1u, sink.marks.size());
        EXPECT_EQ("VkBuffer", sink.marks[0].first);
        EXPECT_EQ(bad, sink.marks[0].second);
        EXPECT_NE(std::string::npos, line.find("failed, not found.")) << line;
    }

    // An unregistered command buffer of a submit is null, silently.
    sink.marks.clear();
    ::testing::internal::CaptureStderr();
    // 0x12345 was never boxed. The null result keeps its place in the array, so the command buffer
    // count of 1 still matches the number of entries.
    Packet submit(Bytes().head(4).u32(0).u32(1).u64(0x12345).u32(0).b, 0);
    VkSubmitInfo si;
    submit.read("VkSubmitInfo", &si);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    ASSERT_NE(nullptr, si.pCommandBuffers);
    EXPECT_EQ(VK_NULL_HANDLE, si.pCommandBuffers[0]);
    EXPECT_TRUE(sink.marks.empty());

    // A base pipeline a pipeline does not derive from passes as null; one it derives from marks.
    // The module and layout it requires are live.
    const VkShaderModule module =
        new_boxed_non_dispatchable_VkShaderModule(handleFromU64<VkShaderModule>(0x6100));
    const VkPipelineLayout layout =
        new_boxed_non_dispatchable_VkPipelineLayout(handleFromU64<VkPipelineLayout>(0x6200));
    // A compute stage with an empty name and no specialization, then the layout, the unregistered
    // base pipeline 0xbad0 and the base index. Only flags and index vary between the rounds, so a
    // difference in marks can come only from them.
    const auto compute = [&](uint32_t flags, int32_t index) {
        return Bytes().head(29).u32(flags).head(18).u32(0).u32(0x20).u64(handleToU64(module))
            .be32(0).be64(0).u64(handleToU64(layout)).u64(0xbad0)
            .u32(static_cast<uint32_t>(index)).b;
    };
    VkComputePipelineCreateInfo cp;
    // Flag 4 is Vulkan's derivative bit. Without it the base is ignored; with it and index 2 the
    // parent is named by index and the handle is unused; with index -1 the handle names the
    // parent, so failing to resolve it must leave a mark. The handle becomes null in the three
    // cases.
    for (auto [flags, index, marked] : {std::tuple{0u, -1, false}, std::tuple{4u, 2, false},
                                        std::tuple{4u, -1, true}}) {
        sink.marks.clear();
        ::testing::internal::CaptureStderr();
        Packet p(compute(flags, index), 0);
        p.read("VkComputePipelineCreateInfo", &cp);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(p.failed()) << p.stream->failureName();
        EXPECT_EQ(VK_NULL_HANDLE, cp.basePipelineHandle);
        EXPECT_EQ(marked, !sink.marks.empty()) << "flags " << flags << " index " << index;
        EXPECT_EQ(handleFromU64<VkShaderModule>(0x6100), cp.stage.module);
        EXPECT_EQ(handleFromU64<VkPipelineLayout>(0x6200), cp.layout);
    }
    delete_VkShaderModule(module);
    delete_VkPipelineLayout(layout);

    // The member a descriptor type does not use passes; the one it uses marks.
    Packet attachment(Bytes().head(35).u64(0).u32(0).u32(0).u32(1).u32(10).be64(1)
                          .u64(0xbad1).u64(0xbad2).u32(0).be64(0).be64(0).b,
                      0);
    sink.marks.clear();
    ::testing::internal::CaptureStderr();
    VkWriteDescriptorSet w;
    attachment.read("VkWriteDescriptorSet", &w);
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, w.pImageInfo);
    // Type 10 is an input attachment, which uses the image view but no sampler. Both handles in
    // the packet are unregistered, so one mark means that the sampler 0xbad1 passed silently and
    // only the view 0xbad2 was reported.
    ASSERT_EQ(1u, sink.marks.size());
    EXPECT_EQ("VkImageView", sink.marks[0].first);
    EXPECT_EQ(0xbad2u, sink.marks[0].second);
}

// ---- guest values

TEST(VulkanReservedGuestValues, TheTableNamesEveryGuestValue) {
    size_t count = 0;
    const GuestValueMember* rows = guestValueMembers(&count);
    std::map<std::string, GuestValueKind> named;
    for (size_t i = 0; i < count; ++i) {
        // Joins structure and member into one key. If the table held the same pair twice, the
        // later row's kind would win.
        named[std::string(rows[i].structure) + "." + rows[i].member] = rows[i].kind;
    }
    // The comparison runs one way: each member listed here must be in the table with this kind,
    // while extra rows in the table go unnoticed. A new guest value therefore needs an entry here
    // to be covered.
    const std::pair<const char*, GuestValueKind> want[] = {
        {"VkImportMemoryFdInfoKHR.fd", GuestValueKind::FileDescriptor},
        {"VkImportSemaphoreFdInfoKHR.fd", GuestValueKind::FileDescriptor},
        {"VkImportFenceFdInfoKHR.fd", GuestValueKind::FileDescriptor},
        {"VkImportMemoryHostPointerInfoEXT.pHostPointer", GuestValueKind::HostPointer},
        {"VkDeviceOrHostAddressKHR.hostAddress", GuestValueKind::HostAddress},
        {"VkDeviceOrHostAddressConstKHR.hostAddress", GuestValueKind::HostAddress},
        {"VkDebugUtilsMessengerCreateInfoEXT.pfnUserCallback", GuestValueKind::Callback},
        {"VkDebugReportCallbackCreateInfoEXT.pfnCallback", GuestValueKind::Callback},
        {"VkDeviceDeviceMemoryReportCreateInfoEXT.pfnUserCallback", GuestValueKind::Callback},
        {"VkAllocationCallbacks.pfnAllocation", GuestValueKind::Callback},
        {"VkAllocationCallbacks.pUserData", GuestValueKind::UserData},
        {"VkDeviceDeviceMemoryReportCreateInfoEXT.pUserData", GuestValueKind::UserData},
        {"VkWin32SurfaceCreateInfoKHR.hwnd", GuestValueKind::Win32Value},
        {"VkImportMemoryWin32HandleInfoKHR.handle", GuestValueKind::Win32Value},
        {"VkExportMemoryWin32HandleInfoKHR.pAttributes", GuestValueKind::Win32Value},
        {"VkSurfaceFullScreenExclusiveWin32InfoEXT.hmonitor", GuestValueKind::Win32Value},
    };
    for (const auto& [member, kind] : want) {
        // Uses find() instead of operator[], which would insert a missing member with a default
        // kind and hide its absence.
        auto it = named.find(member);
        ASSERT_NE(named.end(), it) << member;
        EXPECT_EQ(kind, it->second) << member;
    }

    // The chain query finds a guest fd behind a structure without one.
    VkImportMemoryFdInfoKHR fd{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, nullptr,
                               VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT, 3};
    VkMemoryPriorityAllocateInfoEXT priority{VK_STRUCTURE_TYPE_MEMORY_PRIORITY_ALLOCATE_INFO_EXT,
                                             &fd, 1.0f};
    // The query starts at the priority structure, which has no guest value, and must go on along
    // pNext to reach the fd. Cutting the link then shows that the result came from the chain and
    // not from the priority structure.
    const GuestValueMember* found = chainGuestValue(&priority);
    ASSERT_NE(nullptr, found);
    EXPECT_STREQ("fd", found->member);
    priority.pNext = nullptr;
    EXPECT_EQ(nullptr, chainGuestValue(&priority));
}

// ---- every structure: written with boxed handles, read back as host handles

TEST_F(VulkanReservedTest, EveryStructureTripsThroughBoxedHandles) {
    const auto& codecs = testing::structCodecs();
    const auto& readers = testing::reservedReaders();
    // A fixed count makes a structure that disappears from both lists visible, which the
    // comparison of the two sizes would miss. It has to be changed whenever structures are added
    // or removed.
    ASSERT_EQ(646u, readers.size());
    ASSERT_EQ(codecs.size(), readers.size());
    GuardedBytes guarded;
    BoxingMapping boxing;
    // 5 sets bits 1 and 4, the null-string encoding and the 16-bit float features. Bit 2 is
    // covered by the descriptor, framebuffer and pipeline rows of the catalogue.
    for (uint32_t bits : {0u, 5u}) {
        for (size_t i = 0; i < codecs.size(); ++i) {
            const auto& codec = codecs[i];
            const auto& reader = readers[i];
            // The lists are paired by index, so they must keep the same order; a mismatch stops
            // here instead of reading one structure's bytes with another's reader.
            ASSERT_STREQ(codec.name, reader.name);
            SCOPED_TRACE(std::string(codec.name) + " bits " + std::to_string(bits));
            for (uint32_t seed = 1; seed <= 4; ++seed) {
                testing::Filler filler(seed);
                std::vector<uint64_t> value((codec.size + 7) / 8);
                codec.fill(filler, value.data());
                // The reference bytes, with the host handles written as they are. The same value
                // is then written with its handles boxed, and reading that must lead back to these
                // bytes.
                const auto plain =
                    written([&](VulkanStream* s) { codec.marshal(s, value.data()); }, bits, nullptr);
                auto boxed =
                    written([&](VulkanStream* s) { codec.marshal(s, value.data()); }, bits, &boxing);
                std::vector<uint8_t> again;
                {
                    FeatureBits features(bits);
                    VulkanMemReadingStream in(boxed.data(), boxed.size());
                    std::vector<uint64_t> back((codec.size + 7) / 8);
                    uint8_t* p = boxed.data();
                    reader.read(&in, kRoot, back.data(), &p);
                    ASSERT_FALSE(in.failed()) << in.failureName() << " seed " << seed;
                    ASSERT_EQ(boxed.size(), static_cast<size_t>(p - boxed.data())) << "seed " << seed;
                    // Marshals the structure again while the stream is still alive, since pointers
                    // in `back` may refer to memory the stream holds. Comparing bytes instead of
                    // structures avoids differences in padding and pointer values.
                    again = written([&](VulkanStream* s) { codec.marshal(s, back.data()); }, bits,
                                    nullptr);
                }
                ASSERT_EQ(plain, again) << "seed " << seed;
                // Only for the first seed, as the cost grows with the square of the packet's
                // length. It must run before the registry is cleared, or the boxes in the packet
                // would no longer resolve and would leave marks.
                if (seed == 1) guarded.expectEveryPrefixFails(boxed, bits, reader);
                VkDecoderGlobalState::get()->impl()->clear();
            }
        }
    }
    // Checked once for the whole run: each boxed handle, in complete and truncated packets alike,
    // must have resolved or not been reached.
    EXPECT_TRUE(sink.marks.empty());
}

}  // namespace
}  // namespace zandle_vk
