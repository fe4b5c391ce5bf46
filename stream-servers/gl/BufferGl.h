#pragma once

// The GL record of a guest data buffer: its handle and size. Its bytes live in the Vulkan
// storage; this record owns no GL object and moves no bytes.

#include <cstdint>
#include <memory>

namespace nimbrel {

class ContextHelper;

class BufferGl {
public:
    // Null (without a message) when the helper's context cannot be made current. Without a
    // helper (no GL emulation) no context is bound, here or later.
    static std::unique_ptr<BufferGl> create(uint64_t size, uint32_t handle,
                                            ContextHelper* helper);

    uint32_t getHandle() const { return mHandle; }
    uint64_t getSize() const { return mSize; }

    // The record holds no bytes: a read zero-fills the `size` bytes at `destination`, so no
    // stale host memory reaches a reply.
    void read(uint64_t offset, uint64_t size, void* destination);
    void subUpdate(uint64_t offset, uint64_t size, const void* source);

private:
    BufferGl(uint64_t size, uint32_t handle, ContextHelper* helper)
        : mHandle(handle), mSize(size), mHelper(helper) {}

    uint32_t mHandle;
    uint64_t mSize;
    ContextHelper* mHelper;
};

}  // namespace nimbrel
