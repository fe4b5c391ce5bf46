#pragma once

// The memory an address-space-graphics instance shares with the guest, and the host-side record
// through which its consumer (a render thread's ring stream) reaches it. The guest driver writes
// the same layout from its side, so every offset here is fixed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "host-common/SharedRing.h"

// Seven words right behind the to-host ring.
struct asg_ring_config {
    uint32_t buffer_size;
    uint32_t flush_interval;
    uint32_t host_consumed_pos;
    uint32_t guest_write_pos;
    uint32_t transfer_mode;
    uint32_t transfer_size;
    uint32_t in_error;
};

struct asg_ring_storage {
    shared_ring to_host;  // its state word is the host state
    asg_ring_config ring_config;
    uint8_t reserved0[1888];
    shared_ring to_host_large_xfer;
    uint8_t reserved1[1916];
    shared_ring from_host_large_xfer;
    uint8_t reserved2[1916];
};

static_assert(sizeof(asg_ring_config) == 28);
static_assert(offsetof(asg_ring_config, buffer_size) == 0);
static_assert(offsetof(asg_ring_config, flush_interval) == 4);
static_assert(offsetof(asg_ring_config, host_consumed_pos) == 8);
static_assert(offsetof(asg_ring_config, guest_write_pos) == 12);
static_assert(offsetof(asg_ring_config, transfer_mode) == 16);
static_assert(offsetof(asg_ring_config, transfer_size) == 20);
static_assert(offsetof(asg_ring_config, in_error) == 24);
static_assert(sizeof(asg_ring_storage) == 12288);
static_assert(offsetof(asg_ring_storage, to_host) == 0);
static_assert(offsetof(asg_ring_storage, to_host) + offsetof(shared_ring, state) == 2176);
static_assert(offsetof(asg_ring_storage, ring_config) == 2180);
static_assert(offsetof(asg_ring_storage, reserved0) == 2208);
static_assert(offsetof(asg_ring_storage, to_host_large_xfer) == 4096);
static_assert(offsetof(asg_ring_storage, reserved1) == 6276);
static_assert(offsetof(asg_ring_storage, from_host_large_xfer) == 8192);
static_assert(offsetof(asg_ring_storage, reserved2) == 10372);

inline constexpr uint32_t kAsgRingStorageSize = sizeof(asg_ring_storage);

// Transfer modes (ring_config.transfer_mode).
inline constexpr uint32_t kAsgTransferModeDescriptors = 1;  // 8-byte {offset, size} on to_host
inline constexpr uint32_t kAsgTransferModeLarge = 3;        // raw bytes on to_host_large_xfer

// Host state values written by the graphics context; the ring stream writes 1 and 4 itself.
inline constexpr uint32_t kAsgHostStateNeedNotify = 0;
inline constexpr uint32_t kAsgHostStateCanConsume = 1;
inline constexpr uint32_t kAsgHostStateExit = 2;
inline constexpr uint32_t kAsgHostStateRendering = 4;

// A transfer descriptor (mode 1), little-endian on to_host.
struct asg_type1_xfer {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(asg_type1_xfer) == 8);

struct asg_ring_with_view {
    shared_ring* ring;
    shared_ring_view view;
};

// Host memory; handed to the consumer by value.
struct asg_context {
    shared_ring* to_host;
    uint8_t* buffer;
    uint32_t* host_state;
    asg_ring_config* ring_config;
    asg_ring_with_view to_host_large_xfer;
    asg_ring_with_view from_host_large_xfer;
    // The transfer buffer's size as the host allocated it. Descriptors are checked against this,
    // never against ring_config->buffer_size, which the guest can rewrite.
    uint32_t buffer_size;
    // The host's own word for "the context is going away", in host memory, set before the guest
    // is told through host_state (which the guest can rewrite). Null when there is no context.
    const std::atomic<uint32_t>* host_exiting;
};

namespace tavoro::emulation::asg {

using OnUnavailableReadCallback = std::function<int()>;
using GetPtrCallback = std::function<char*(uint64_t)>;

struct ConsumerCallbacks {
    OnUnavailableReadCallback onUnavailableRead;
    GetPtrCallback getHostPointer;
};

}  // namespace tavoro::emulation::asg
