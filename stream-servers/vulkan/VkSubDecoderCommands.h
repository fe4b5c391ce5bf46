#pragma once

// Where the command-buffer sub-decoder's loop (VkSubDecoder.cpp) meets its generated cases. A
// deferred stream is a run of packets {u32 opcode, u32 length with the 8-byte header, parameters}
// of recording commands, without sequence numbers and without the command buffer, which is the
// stream's own.

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>

#include "stream-servers/vulkan/VkDecoderCommands.h"

namespace zandle_vk {

// How one command of a stream was left.
enum class SubCommandOutcome : uint8_t {
    Done,           // run (or its driver error left to the driver)
    Refused,        // not run: the host cannot run it as sent
    Malformed,      // its parameters do not fit its packet
    UnknownHandle,  // it names a handle that does not resolve
};

// What one case works with: the frame of the packet (its read stream is the command buffer's,
// pointed at the packet's parameters; no reply stream, no sequence counter) and the command
// buffer.
struct SubCommandFrame {
    VkCommandFrame frame;
    VkCommandBuffer boxed = VK_NULL_HANDLE;
    VkCommandBuffer host = VK_NULL_HANDLE;
    VulkanDispatch* vk = nullptr;
};

using SubCommandDecodeFn = SubCommandOutcome (*)(SubCommandFrame& frame);

struct SubCommandEntry {
    uint32_t opcode;
    const char* name;
    // The name of the trace slice the loop opens around the case.
    const char* traceName;
    SubCommandDecodeFn decode;
    // Begins, ends, resets or orders the command buffer itself: runs after a refusal too.
    bool keeps;
};

// The case of an opcode, or null for one the sub-decoder does not know (generated).
const SubCommandEntry* findVkSubCommand(uint32_t opcode);
// Every case, in opcode order.
const SubCommandEntry* subCommandEntries(size_t* count);

// Process-wide counts: streams stopped before their end (a malformed packet, an unknown opcode
// or handle) and pool releases of streams (every 1000 commands, at a high-water mark, at the end).
uint64_t subDecodeStoppedStreams();
uint64_t subDecodePoolReleases();

}  // namespace zandle_vk
