#pragma once

// The Vulkan packet loop of one render thread (or of one snapshot replay). It frames the guest's
// packets {u32 opcode, u32 length, [u32 sequence number], parameters}, waits for each packet's
// turn in the guest process's sequence order, hands the packet to its command case and moves on
// by the packet's length. It stops before a packet that is not complete yet and before one whose
// opcode it does not know, which leaves GLES and renderControl packets to the other decoders.
//
// A packet that cannot be taken as it stands (a length outside [8, the render thread's cap], a
// case that finds its command past the packet, an unknown opcode that carries a sequence number,
// a sequence number that never comes up, a case that throws) faults the connection: the call
// returns the bytes before that packet and every later call returns 0, so the render thread
// closes the connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"

class VulkanDecoder final : public VkDecoder {
public:
    // `lookup` finds the command case of an opcode (null for an opcode without one).
    explicit VulkanDecoder(zandle_vk::VkCommandLookup lookup);
    ~VulkanDecoder() override;

    VulkanDecoder(const VulkanDecoder&) = delete;
    VulkanDecoder& operator=(const VulkanDecoder&) = delete;

    uint64_t decode(void* buffer, size_t length, IOStream* stream,
                    std::atomic<uint32_t>* sequenceNumber,
                    const VkDecoderContext& context) override;

    // Snapshot replay: every buffer starts with the list of handles to reuse, and sequence
    // numbers are never waited for.
    void setForSnapshotLoad(bool forSnapshotLoad);

    // Ends a sequence wait of this decoder, now or when one starts, and faults the connection.
    // For the teardown of the decoder's thread; callable from any thread.
    void requestExit() override;

    // Whether the connection is faulted (every call returns 0 from then on).
    bool faulted() const;

    // How long a sequence wait may go without the counter moving (10 s unless changed).
    void setSequenceWaitLimit(std::chrono::nanoseconds limit);

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

// The production decoder is made with the generated lookup; tests give a table of their own.
std::unique_ptr<VulkanDecoder> makeVulkanDecoder(zandle_vk::VkCommandLookup lookup);
