#pragma once

// Where the Vulkan packet loop meets the command cases. The loop frames each packet, waits for
// its turn in the guest's sequence order and hands the command case a VkCommandFrame; the case
// reads the parameters within the packet, runs the command (or refuses it with its whole reply
// written) and tells the loop how the packet was left. The command cases and the opcode lookup
// are generated; the loop is written by hand (VkDecoder.cpp).

#include <atomic>
#include <cstdint>

#include "stream-servers/vulkan/VkDecoder.h"

class IOStream;
class VkDecoderGlobalState;

namespace tavoro::base {
class BumpPool;
}  // namespace tavoro::base

namespace zandle_vk {

class VulkanStream;
class VulkanMemReadingStream;
struct DriverCallSlot;
class BoxedHandleUnwrapMapping;
class BoxedHandleCreateMapping;
class VkDecoderSnapshot;
struct VulkanDispatch;

// How a command case left its packet.
enum class VkCommandOutcome : uint8_t {
    // The packet is consumed: the command ran, or was refused with every reply byte written.
    Done,
    // The packet does not hold the command (parameters past its end, a count over what the
    // packet can carry): nothing ran, nothing was written, and the connection is to be closed.
    Framing,
    // The reply could not be handed to the connection: it is out of step and is to be closed.
    ConnectionLost,
};

// What one command case works with. The loop fills it for every packet; a case changes only the
// streams' state and `sequenceAdvanced`.
struct VkCommandFrame {
    // The packet's read stream: its buffer is the payload (everything after the 8-byte header),
    // the read position past the sequence number when the packet carries one, the trace begun
    // at the payload start, the unwrap mapping current.
    VulkanMemReadingStream* readStream = nullptr;
    // The reply stream, bound to the connection.
    VulkanStream* replyStream = nullptr;
    BoxedHandleUnwrapMapping* unwrapMapping = nullptr;
    BoxedHandleCreateMapping* createMapping = nullptr;
    // Lent to the decoder state's handlers and the snapshot recorder.
    tavoro::base::BumpPool* decoderPool = nullptr;
    // The loader-level table for the commands without a dispatchable handle (null without a
    // loader: those commands are refused).
    VulkanDispatch* hostDispatch = nullptr;
    VkDecoderGlobalState* globalState = nullptr;
    const VkDecoderContext* context = nullptr;
    // The connection the replies go to (printed by the call log line).
    IOStream* ioStream = nullptr;

    uint32_t opcode = 0;
    // The packet, header included, and its length from the header (at least 8, within the
    // buffer the loop was given).
    uint8_t* packet = nullptr;
    uint32_t packetLength = 0;

    bool logCalls = false;
    bool snapshotLoad = false;
    // The read stream is this thread's unresolved-handle sink for the whole of the case (the
    // loop made it so for its call): the case need not make it current again.
    bool readStreamIsSink = false;
    // The packet's payload starts with its 4-byte sequence number.
    bool carriesSequence = false;
    // The snapshot recorder, null while snapshots are off.
    VkDecoderSnapshot* snapshot = nullptr;

    // The guest's sequence counter when this packet takes a sequence step (the ordering feature
    // is on, the opcode lies in a sequenced range and the loop was given a counter); null
    // otherwise. A case advances it once through advanceSequence: early for the commands that
    // wait or flush, else after its reply and recording. The loop advances it after the case
    // when the case did not (a refused or framed packet still moves the guest's order on).
    std::atomic<uint32_t>* sequence = nullptr;
    bool sequenceAdvanced = false;

    // The decoding thread's slot for the windows of direct driver calls (null: the window
    // looks it up).
    DriverCallSlot* driverCallSlot = nullptr;

    // Set when the render thread that decodes this packet is asked to end (null: never): a
    // command that waits on the host for a guest's timeout waits in slices and stops early.
    const std::atomic<bool>* exitRequested = nullptr;

    void advanceSequence() {
        if (sequence && !sequenceAdvanced) {
            sequenceAdvanced = true;
            sequence->fetch_add(1, std::memory_order_acq_rel);
            sequence->notify_all();
        }
    }
};

using VkCommandDecodeFn = VkCommandOutcome (*)(VkCommandFrame& frame);

struct VkCommandEntry {
    uint32_t opcode;
    const char* name;   // "vkCreateInstance"
    VkCommandDecodeFn decode;
};

// The command case of an opcode, or null for an opcode without one (generated).
const VkCommandEntry* findVkCommand(uint32_t opcode);

// The opcode lookup the loop uses; tests give the loop a table of their own.
using VkCommandLookup = const VkCommandEntry* (*)(uint32_t opcode);

}  // namespace zandle_vk
