#pragma once

// The Vulkan snapshot recorder: after each decoded command that makes, changes, binds or
// destroys a guest object, the command case hands it here, and the recorder files it in the
// reconstruction so that a snapshot can make the objects again by decoding the same packets.
// Only what succeeded is filed: a create whose result is not VK_SUCCESS, or that boxed
// nothing, leaves no record. A record's created handles are every handle its command boxed, in
// boxing order (a device and its queues), so that a replay hands each boxing its own value.
//
// Recording calls come from every render thread; each takes the recorder's lock, inside which
// only the reconstruction and the boxed-handle registry are entered.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "stream-servers/vulkan/VkDecoder.h"
#include "stream-servers/vulkan/VkReconstruction.h"

namespace zandle_vk {

struct VkCommandFrame;

// The opcode of the saved record of which guest process each instance belongs to: no command
// of the decoder, and taken out of the trace before a load replays it.
inline constexpr uint32_t kVkSnapshotInstanceOwnersRecord = 0x7fff0001u;

class VkDecoderSnapshot {
public:
    // The process's recorder, made with the decoder state.
    static VkDecoderSnapshot* get();
    // Whether commands are recorded: the VulkanSnapshots feature (each decoder reads it when it
    // is made).
    static bool enabled();

    // A create: `out` the command's output handles (boxed), `parent` the object they belong to
    // (0: none), `boxed` every handle the command boxed, in order. Handles the command boxed
    // beyond its outputs (a device's queues) are filed under its first output.
    // `freeOpcode`, `device` and `pool` say how a replay destroys objects of the record that the
    // guest destroyed before the save (several made by one command, one freed).
    void recordCreate(const VkCommandFrame& f, size_t traceBytes, const uint64_t* out,
                      uint32_t count, uint64_t parent, const std::vector<uint64_t>& boxed,
                      uint32_t freeOpcode = 0, uint64_t device = 0, uint64_t pool = 0);
    // A change of a live object after its creation (a memory's mapping into guest memory): only
    // the latest one per object is kept.
    void recordModify(const VkCommandFrame& f, size_t traceBytes, uint64_t handle);
    // A bind of `object` to memory, replayed after the object and the memory exist. `packet`
    // holds its parameters (the trace's own bytes, or a single-object packet made from one
    // entry of a two-form bind).
    void recordBind(uint32_t opcode, const uint8_t* params, size_t paramBytes, uint64_t object);
    // The trace's leading sequence number, when the packet carried one (for bind packets made
    // here).
    static std::vector<uint8_t> sequencePrefix(const VkCommandFrame& f);
    void recordDestroy(const uint64_t* handles, uint32_t count);

    // The snapshot's Vulkan part: the records of the live objects and their handle values.
    void save(tavoro::base::Stream* stream);
    VkReconstruction::Saved saveBuffers();
    // Reads a save, destroys every object of the live state, and makes the saved ones again
    // by replaying their packets, each boxing under its saved value. False, with the state as
    // after a fresh start, when the save is corrupt or its replay does not make every object.
    bool load(tavoro::base::Stream* stream, const VkDecoderContext& context);
    // Destroys every instance and what it holds, forgets every box and record.
    void resetState();
    // Tests read the filed state.
    VkReconstruction& reconstruction() { return mReconstruction; }
    std::mutex& lock() { return mLock; }

private:
    std::mutex mLock;
    VkReconstruction mReconstruction;
};

// While alive, every handle boxed on this thread is appended to `sink` (null: none).
class BoxedHandleWatch {
public:
    explicit BoxedHandleWatch(std::vector<uint64_t>* sink);
    ~BoxedHandleWatch();
    BoxedHandleWatch(const BoxedHandleWatch&) = delete;
    BoxedHandleWatch& operator=(const BoxedHandleWatch&) = delete;

private:
    std::vector<uint64_t>* mPrevious;
};

}  // namespace zandle_vk
