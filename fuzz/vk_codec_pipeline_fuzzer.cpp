// Guest packets through the whole structure pipeline of a decoded command: the reserved reader,
// the transforms to host terms (the decoder state's bodies), the deep copy (the source's pool
// then released), the transforms back to guest terms, the writer (host handles boxed again as
// the guest's values) and the reserved reader once more. The reader must take what the writer
// gave, and a second trip from there must give the same bytes again: the conversions between
// guest and host terms may lose what a guest sent (its opaque handle types, for one), but what
// they give back to the guest is already in guest terms, so a second trip changes nothing. That
// also holds every member that no conversion touches to the first trip's value, through the
// reader, the deep copy and the writer.
//
// The input format is that of the reserved readers' target, whose seeds this one shares: the
// first two bytes (LE16) pick the structure, the third gives the stream feature bits, the rest
// is the packet; one live handle of each type is registered first, as tag << 48 | 2 << 32 | i.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/BumpPool.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/VulkanHandleMapping.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopyTable.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingFill.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshalingIndex.h"
#include "stream-servers/vulkan/codec/VulkanTransformsTable.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VulkanStreamFeatureBits.h"

namespace {

using namespace zandle_vk;
constexpr VkStructureType kRoot = VK_STRUCTURE_TYPE_MAX_ENUM;

void registerLiveHandles() {
    uint64_t index = 0;
#define NIMBREL_LIVE_DISPATCHABLE(T, tag)                                                     \
    VkDecoderGlobalState::get()->new_boxed_##T(handleFromU64<T>(0x1000 + index++), nullptr,   \
                                               false);
#define NIMBREL_LIVE_NON_DISPATCHABLE(T, tag) \
    new_boxed_non_dispatchable_##T(handleFromU64<T>(0x1000 + index++));
    NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(NIMBREL_LIVE_DISPATCHABLE)
    NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(NIMBREL_LIVE_NON_DISPATCHABLE)
#undef NIMBREL_LIVE_DISPATCHABLE
#undef NIMBREL_LIVE_NON_DISPATCHABLE
}

// Host handles back to the boxed values registered for them (null for none), as the guest
// named them; nothing new is boxed, so the registry does not grow from input to input.
class RegisteredBoxMapping : public DefaultHandleMapping {
public:
#define NIMBREL_TO_REGISTERED_BOX(T, tag)                                                   \
    void mapHandles_##T(T* handles, uint64_t count) override {                             \
        for (uint64_t i = 0; i < count; ++i) handles[i] = unboxed_to_boxed_##T(handles[i]); \
    }                                                                                      \
    void mapHandlesToU64_##T(const T* handles, uint64_t* out, uint64_t count) override {   \
        for (uint64_t i = 0; i < count; ++i) {                                             \
            out[i] = handleToU64(unboxed_to_boxed_##T(handles[i]));                        \
        }                                                                                  \
    }
    NIMBREL_VK_HANDLE_TYPES(NIMBREL_TO_REGISTERED_BOX)
#undef NIMBREL_TO_REGISTERED_BOX
};

// The bytes the structure's writer gives for `value` (through `mapping`, null: as they are);
// false when the writer fails.
bool written(const testing::StructCodec& codec, const void* value, VulkanHandleMapping* mapping,
             std::vector<uint8_t>* out) {
    nimbrel::testing::MemoryIOStream connection;
    VulkanStream stream(&connection);
    if (mapping) stream.setHandleMapping(mapping);
    codec.marshal(&stream, value);
    stream.commitWrite();
    out->assign(connection.written.begin(), connection.written.end());
    return !stream.failed();
}

// Reads the structure whole from `bytes` into `out`; false when the reader refuses it.
bool readWhole(const testing::ReservedReader& reader, VulkanMemReadingStream* in,
               std::vector<uint8_t>& bytes, void* out) {
    uint8_t* cursor = bytes.data();
    {
        ScopedUnresolvedHandleSink sink(in);
        reader.read(in, kRoot, out, &cursor);
    }
    if (cursor < bytes.data() || cursor > bytes.data() + bytes.size()) __builtin_trap();
    return !in->failed();
}

// With ignored handles (bit 2) a graphics pipeline's encoding carries, ahead of the structure,
// whether it rasterizes and whether it tessellates, and leaves out the states Vulkan ignores when
// it does not: the writer judges by the structure, the reader trusts the guest's words. States the
// guest sent under words the structure contradicts are ignored by Vulkan all the same; here they
// are dropped from the first read as the writer drops them, so that the reads compare.
void dropIgnoredPipelineStates(const char* name, uint32_t bits, void* tree) {
    if (!(bits & 2) || std::strcmp(name, "VkGraphicsPipelineCreateInfo") != 0) return;
    auto* info = static_cast<VkGraphicsPipelineCreateInfo*>(tree);
    const bool rasterizes =
        info->pRasterizationState && !info->pRasterizationState->rasterizerDiscardEnable;
    bool tessellates = false;
    for (uint32_t i = 0; info->pStages && i < info->stageCount; ++i) {
        // As the guest sent it: any 32-bit value, not only a stage the enumeration names.
        uint32_t stage = 0;
        std::memcpy(&stage, &info->pStages[i].stage, sizeof(stage));
        tessellates |= stage == VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT ||
                       stage == VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    }
    if (!tessellates) info->pTessellationState = nullptr;
    if (!rasterizes) {
        info->pViewportState = nullptr;
        info->pMultisampleState = nullptr;
        info->pDepthStencilState = nullptr;
        info->pColorBlendState = nullptr;
    }
}

[[noreturn]] void mismatch(const char* name, const char* what) {
    std::fprintf(stderr, "%s: %s\n", name, what);
    __builtin_trap();
}

// The four tables are taken by one index: they must list the same structures in one order.
bool tablesAgree() {
    const auto& readers = testing::reservedReaders();
    const auto& codecs = testing::structCodecs();
    const auto& copies = testing::structDeepcopies();
    const auto& transforms = testing::structTransforms();
    if (codecs.size() != readers.size() || copies.size() != readers.size() ||
        transforms.size() != readers.size()) {
        return false;
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        const char* name = readers[i].name;
        if (std::strcmp(codecs[i].name, name) || std::strcmp(copies[i].name, name) ||
            std::strcmp(transforms[i].name, name)) {
            std::fprintf(stderr, "structure %zu is %s to the readers\n", i, name);
            return false;
        }
    }
    return true;
}

// One trip of `packet` through the pipeline, the guest's bytes of the result in `out`; false
// when the reader refuses the packet or the writer cannot carry what it read.
bool trip(const testing::ReservedReader& reader, const testing::StructCodec& codec,
          const testing::StructDeepcopy& copy, const testing::StructTransform& transform,
          uint32_t streamBits, std::vector<uint8_t> bytes, std::vector<uint8_t>* out) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    // The packet alone in its own allocation, so that a read past it is caught.
    const size_t words = (reader.size + 7) / 8;
    std::vector<uint64_t> tree(words);
    VulkanMemReadingStream in(bytes.data(), bytes.size());
    if (!readWhole(reader, &in, bytes, tree.data())) return false;
    dropIgnoredPipelineStates(codec.name, streamBits, tree.data());
    std::vector<uint8_t> plain;
    // A tree the writer cannot carry has nothing to compare with.
    if (!written(codec, tree.data(), nullptr, &plain)) return false;

    transform.tohost(state, tree.data());
    std::vector<uint64_t> copied(words);
    tavoro::base::BumpPool pool;
    copy.copy(&pool, kRoot, tree.data(), copied.data());
    // Release the source: nothing of the copy may lead into it.
    std::memset(tree.data(), 0xa5, words * 8);
    in.clearPool();
    transform.fromhost(state, copied.data());

    RegisteredBoxMapping boxes;
    if (!written(codec, copied.data(), &boxes, out)) mismatch(codec.name, "the copy does not write");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = tablesAgree() && (registerLiveHandles(), true);
    if (!ready) mismatch("the structure tables", "they do not list the same structures");
    if (size < 3) return 0;
    const auto& readers = testing::reservedReaders();
    const size_t pick = (data[0] | size_t{data[1]} << 8) % readers.size();
    const auto& reader = readers[pick];
    const auto& codec = testing::structCodecs()[pick];
    const auto& copy = testing::structDeepcopies()[pick];
    const auto& transform = testing::structTransforms()[pick];
    nimbrel::testing::setProcessVulkanStreamFeatureBits(data[2] & 7u);

    std::vector<uint8_t> once;
    if (!trip(reader, codec, copy, transform, data[2] & 7u,
              std::vector<uint8_t>(data + 3, data + size), &once)) {
        return 0;
    }
    std::vector<uint8_t> twice;
    if (!trip(reader, codec, copy, transform, data[2] & 7u, once, &twice)) {
        mismatch(codec.name, "what the copy wrote does not read and write again");
    }
    if (twice != once) mismatch(codec.name, "a second trip changes what the first gave");
    return 0;
}
