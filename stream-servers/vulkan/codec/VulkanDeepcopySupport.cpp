/*
 * Supplies the memory for deep copies and copies their variable-length parts. All requests pass
 * through allocate, which ends the process if it gets no memory. copyChain and
 * deepcopy_extension_struct call each other: one finds the next carried structure, the other fills
 * it and comes back for its pNext, with a per-thread depth limiting the recursion.
 */
#include "stream-servers/vulkan/codec/VulkanDeepcopySupport.h"

#include "base/Log.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/codec/VkExtensionStructs.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopy.h"

namespace zandle_vk {
namespace deepcopy_support {

namespace {

// The chain levels the copy on this thread is inside: each chained structure copies the rest
// of its chain from its own copy function.
thread_local uint32_t tChainDepth = 0;

// Lowers the depth on each way out of copyChain, including the cut; a missed decrement would
// shorten later chains on this thread.
struct ChainLevel {
    ChainLevel() { ++tChainDepth; }
    ~ChainLevel() { --tChainDepth; }
    ChainLevel(const ChainLevel&) = delete;
    ChainLevel& operator=(const ChainLevel&) = delete;
};

void chainTooLong(uint32_t sType) {
    ERR("Vulkan deep copy: an extension chain goes on past %u structures; it is cut before a "
        "structure of type %u",
        kMaxExtensionChainLength, sType);
}

}  // namespace

void* allocate(tavoro::base::Allocator* alloc, uint64_t size) {
    void* p = size <= std::numeric_limits<size_t>::max() ? alloc->alloc(static_cast<size_t>(size))
                                                          : nullptr;
    if (!p && size) {
        NIMBREL_FATAL_GENERIC() << "Vulkan deep copy: the allocator has no " << size
                                << " bytes";
    }
    return p;
}

void* copyBytes(tavoro::base::Allocator* alloc, const void* from, uint64_t size) {
    void* to = allocate(alloc, size);
    // With size 0 either pointer may be null, which memcpy does not allow.
    if (size) std::memcpy(to, from, static_cast<size_t>(size));
    return to;
}

const char* copyString(tavoro::base::Allocator* alloc, const char* from) {
    if (!from) return nullptr;
    return static_cast<const char*>(copyBytes(alloc, from, uint64_t{std::strlen(from)} + 1));
}

const char* const* copyStringArray(tavoro::base::Allocator* alloc, const char* const* from,
                                   uint32_t count) {
    if (!from || !count) return nullptr;
    auto** to = allocateArray<const char*>(alloc, count);
    for (uint32_t i = 0; i < count; ++i) to[i] = copyString(alloc, from[i]);
    return to;
}

void* copyChain(tavoro::base::Allocator* alloc, VkStructureType rootType, const void* from) {
    ChainLevel level;
    size_t size = 0;
    for (uint32_t passed = 0; from; ++passed) {
        // Depth counts the copied levels including this one, passed the structures skipped in this
        // call. In a chain of known types the outermost test sees 1, so exactly
        // kMaxExtensionChainLength get through.
        if (passed + tChainDepth > kMaxExtensionChainLength) {
            chainTooLong(extension_struct_type(from));
            return nullptr;
        }
        size = extension_struct_size(rootType, from);
        if (size) break;
        from = static_cast<const VkBaseInStructure*>(from)->pNext;
    }
    if (!from) return nullptr;
    void* to = allocate(alloc, size);
    deepcopy_extension_struct(alloc, rootType, from, to);
    return to;
}

}  // namespace deepcopy_support
}  // namespace zandle_vk
