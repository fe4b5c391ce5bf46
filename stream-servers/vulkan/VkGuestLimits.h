#pragma once

// Limits on what one guest may make the Vulkan side spend, shared by the structure readers, the
// decoder, the command-buffer sub-decoder and snapshot replay. Each is a bound that no valid
// guest program reaches.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace zandle_vk {

// The decode pool of one command holds at most 16 x the packet's bytes + 1 MiB: every decoded
// structure comes from bytes of the packet, so a larger demand comes from a forged count.
inline constexpr uint64_t kDecodePoolPacketFactor = 16;
inline constexpr uint64_t kDecodePoolSlackBytes = uint64_t{1} << 20;

// The pool cap of a packet of `packetBytes` bytes; saturates instead of wrapping.
constexpr uint64_t decodePoolCapForPacket(uint64_t packetBytes) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (packetBytes > (kMax - kDecodePoolSlackBytes) / kDecodePoolPacketFactor) return kMax;
    return packetBytes * kDecodePoolPacketFactor + kDecodePoolSlackBytes;
}

// An extension chain holds at most as many structures as there are chainable structure types
// the codec knows: a valid chain names each type at most once.
inline constexpr uint32_t kKnownChainStructureTypeCount = 312;
inline constexpr uint32_t kMaxExtensionChainLength = kKnownChainStructureTypeCount;

// Boxed handles beyond the fixed range carry a 32-bit index; past the last one no handle is
// made and the creating command answers VK_ERROR_OUT_OF_HOST_MEMORY.
inline constexpr uint64_t kMaxBoxedHandleIndex = std::numeric_limits<uint32_t>::max();

// Sizes Vulkan gives no device limit for, past which the command is refused before the driver
// allocates for it: the largest descriptor binding number (drivers size a layout by it), the
// descriptors of one binding where the device's own per-set limit does not hold it (inline
// uniform bytes, update-after-bind layouts, types without a limit), the sets and the
// descriptors of each type of one pool, the queries of one pool and the SPIR-V bytes of one
// shader module.
inline constexpr uint32_t kMaxDescriptorBindingNumber = 4095;
inline constexpr uint32_t kMaxDescriptorCountPerBinding = uint32_t{1} << 20;
inline constexpr uint32_t kMaxDescriptorPoolSets = uint32_t{1} << 20;
inline constexpr uint32_t kMaxDescriptorPoolDescriptors = uint32_t{1} << 22;
inline constexpr uint32_t kMaxQueryPoolQueries = uint32_t{1} << 20;
inline constexpr uint64_t kMaxShaderCodeBytes = uint64_t{64} << 20;

// How deep secondaries may execute secondaries (the host runs them within each other), and how
// many executions a check follows through the secondaries a recording executed, so that each
// check stays short whatever a guest records.
inline constexpr uint32_t kMaxExecutionDepth = 8;
inline constexpr size_t kMaxExecutionsFollowed = 4096;

// A wait for a queue's or command buffer's sequence number ends after this long without the
// counter moving: the guest connection is then closed, with a line and a metric.
inline constexpr std::chrono::seconds kSequenceWaitLimit{10};

}  // namespace zandle_vk
