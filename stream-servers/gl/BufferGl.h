#pragma once

// The GL record of a guest data buffer: its handle, its size and, unless its bytes live in the
// Vulkan storage, the bytes themselves in host memory. It owns no GL object.

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace nimbrel {

class ContextHelper;

class BufferGl {
public:
    // Null (without a message) when the helper's context cannot be made current. Without a
    // helper (no GL emulation) no context is bound. A record that keeps its bytes starts zeroed
    // and holds at most as many as the host's largest colour buffer; a larger size, or host
    // memory that cannot be had, gives null with a log line.
    static std::unique_ptr<BufferGl> create(uint64_t size, uint32_t handle, ContextHelper* helper,
                                            bool keepsBytes = true);

    uint32_t getHandle() const { return mHandle; }
    uint64_t getSize() const { return mSize; }

    // False, with the caller's bytes untouched, for a range outside the buffer. A record whose
    // bytes live elsewhere zero-fills a read, so no stale host memory reaches a reply, and keeps
    // nothing of an update.
    bool read(uint64_t offset, uint64_t size, void* destination) const;
    bool subUpdate(uint64_t offset, uint64_t size, const void* source);

private:
    struct FreeBytes {
        void operator()(uint8_t* bytes) const { std::free(bytes); }
    };

    BufferGl(uint64_t size, uint32_t handle) : mHandle(handle), mSize(size) {}
    bool inRange(const char* what, uint64_t offset, uint64_t size) const;

    uint32_t mHandle;
    uint64_t mSize;
    std::unique_ptr<uint8_t, FreeBytes> mBytes;  // null when empty or kept elsewhere
};

}  // namespace nimbrel
