#pragma once

// The stub Vulkan library's own services, which its generated entries call: call records and
// injected results, reading and clearing what pointers carry, fresh handle values.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES   // the stub defines the loader's symbols itself
#endif

#include <cstddef>
#include <cstdint>

// The Khronos core and Win32 structures and the protocol's own ones.
#include "stream-servers/vulkan/codec/VulkanTypes.h"

#define VKSTUB_EXPORT __attribute__((visibility("default")))

namespace vkstub {

// A longer extension chain than this is no valid chain: its walk stops.
inline constexpr int kMaxChain = 256;
inline constexpr uint32_t kMaxEntries = 1024;

// Counts the chain walks a walk is nested in (a chained structure's walker walks its own chain),
// so that a chain that loops back ends after kMaxChain structures, as a long one does.
struct ChainDepth {
    explicit ChainDepth(int* depth) : depth(depth) { ++*depth; }
    ~ChainDepth() { --*depth; }
    ChainDepth(const ChainDepth&) = delete;
    ChainDepth& operator=(const ChainDepth&) = delete;
    int* depth;
};

struct EntryInfo {
    const char* name;
    PFN_vkVoidFunction function;
    bool hasResult;   // returns a VkResult
    uint32_t index;   // in table order
};

// Sorted by name (generated).
extern const EntryInfo kEntries[];
extern const uint32_t kEntryCount;

const EntryInfo* findEntry(const char* name);

// Counts a call of the entry at `index`; VK_SUCCESS, or the result injected for its next call.
VkResult recordCall(uint32_t index);

// Reads every byte of [p, p + n), so that AddressSanitizer reports a short buffer.
void touchBytes(const void* p, size_t n);
// Reads a string and its terminator.
void touchString(const char* s);
// Writes zeros over [p, p + n).
void clearBytes(void* p, size_t n);
// A pointer the command needs was null: counted and logged, nothing read or written there.
void nullRequired(const char* entry, const char* param);

// Nonzero, never handed out before in this process.
uint64_t nextHandleValue();
template <typename T>
T freshHandle() {
    return reinterpret_cast<T>(static_cast<uintptr_t>(nextHandleValue()));
}

}  // namespace vkstub
