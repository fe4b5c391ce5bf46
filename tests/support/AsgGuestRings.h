#pragma once

// The guest's side of one address-space-graphics instance, for tests and benchmarks: ring storage
// and a transfer buffer in host memory, initialised as the graphics context does, and the guest
// driver's ways of sending commands (descriptors into the transfer buffer, or large transfers)
// and of reading replies, all through the shared ring functions.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "host-common/AddressSpaceGraphicsTypes.h"

namespace nimbrel::testing {

class AsgGuestRings {
public:
    explicit AsgGuestRings(uint32_t bufferSize = 1048576)
        : mStorage(std::make_unique<asg_ring_storage>()),
          mOwnedBuffer(bufferSize),
          mBuffer(mOwnedBuffer.data()),
          mBufferSize(bufferSize) {
        std::memset(mStorage.get(), 0, sizeof(asg_ring_storage));
        shared_ring_init(&mStorage->to_host);
        context.to_host = &mStorage->to_host;
        context.buffer = mBuffer;
        context.host_state = &mStorage->to_host.state;
        context.ring_config = &mStorage->ring_config;
        context.to_host_large_xfer.ring = &mStorage->to_host_large_xfer;
        shared_ring_init_with_view(&mStorage->to_host_large_xfer, &context.to_host_large_xfer.view,
                                   mBuffer, bufferSize);
        context.from_host_large_xfer.ring = &mStorage->from_host_large_xfer;
        shared_ring_init_with_view(&mStorage->from_host_large_xfer,
                                   &context.from_host_large_xfer.view, mBuffer, bufferSize);
        context.buffer_size = bufferSize;
        config().buffer_size = bufferSize;
        config().flush_interval = 262144;
        config().transfer_mode = kAsgTransferModeDescriptors;
    }

    // The guest's side of rings a graphics context set up in its own memory.
    explicit AsgGuestRings(const asg_context& host)
        : context(host), mBuffer(host.buffer), mBufferSize(host.buffer_size) {}

    asg_ring_config& config() { return *context.ring_config; }
    uint32_t bufferSize() const { return mBufferSize; }

    // Posts a raw descriptor, waiting for room on the to-host ring.
    void postDescriptor(uint32_t offset, uint32_t size) {
        const asg_type1_xfer descriptor{offset, size};
        while (shared_ring_write(context.to_host, &descriptor, sizeof(descriptor), 1) != 1) {
            shared_ring_yield();
        }
    }

    // Copies `bytes` into the transfer buffer at a rolling offset and posts its descriptor. The
    // offset wraps once the host has consumed everything before it (as the guest driver does,
    // through host_consumed_pos).
    void sendDescriptor(const void* bytes, uint32_t size) {
        if (mWriteOffset + size > mBufferSize) {
            while (__atomic_load_n(&config().host_consumed_pos, __ATOMIC_ACQUIRE) != mPosted) {
                shared_ring_yield();
            }
            mWriteOffset = 0;
        }
        std::memcpy(mBuffer + mWriteOffset, bytes, size);
        postDescriptor(mWriteOffset, size);
        mWriteOffset += size;
        mPosted += size;
    }

    // A large transfer: announced in transfer_size, bytes through the to-host large ring.
    void sendLarge(const void* bytes, uint32_t size) {
        while (__atomic_load_n(&config().host_consumed_pos, __ATOMIC_ACQUIRE) != mPosted) {
            shared_ring_yield();  // descriptors first: the buffer is shared with the large ring
        }
        __atomic_store_n(&config().transfer_mode, kAsgTransferModeLarge, __ATOMIC_RELEASE);
        __atomic_fetch_add(&config().transfer_size, size, __ATOMIC_SEQ_CST);
        shared_ring_write_fully(context.to_host_large_xfer.ring, &context.to_host_large_xfer.view,
                                bytes, size);
        while (__atomic_load_n(&config().transfer_size, __ATOMIC_ACQUIRE) != 0) {
            shared_ring_yield();
        }
        __atomic_store_n(&config().transfer_mode, kAsgTransferModeDescriptors, __ATOMIC_RELEASE);
        mWriteOffset = 0;
        mPosted = __atomic_load_n(&config().host_consumed_pos, __ATOMIC_ACQUIRE);
    }

    std::vector<char> readReply(uint32_t size) {
        std::vector<char> reply(size);
        shared_ring_read_fully(context.from_host_large_xfer.ring,
                               &context.from_host_large_xfer.view, reply.data(), size);
        return reply;
    }

    asg_context context{};

private:
    std::unique_ptr<asg_ring_storage> mStorage;
    std::vector<uint8_t> mOwnedBuffer;
    uint8_t* mBuffer;
    uint32_t mBufferSize;
    uint64_t mWriteOffset = 0;
    uint32_t mPosted = 0;
};

}  // namespace nimbrel::testing
