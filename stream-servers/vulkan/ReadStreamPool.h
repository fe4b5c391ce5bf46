#pragma once

// Idle reading streams for the command-buffer sub-decoder. The first flush of a command buffer's
// deferred commands takes a stream from here (or a new one) and keeps it with the command
// buffer's boxed handle; deleting that handle gives the stream back for the next command buffer,
// so flushing many short-lived command buffers does not build a stream for each.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "stream-servers/vulkan/VulkanStream.h"

namespace zandle_vk {

class ReadStreamPool {
public:
    // Idle streams kept at most; a stream given back beyond that is destroyed, so a guest that
    // once had many command buffers in flight does not pin their streams for the life of the
    // process.
    static constexpr size_t kMaxIdleStreams = 100;

    // The process-wide pool; it lives until the process ends. It receives the read streams of
    // the command buffers the registry deletes.
    static ReadStreamPool& get();

    ReadStreamPool();
    ~ReadStreamPool();
    ReadStreamPool(const ReadStreamPool&) = delete;
    ReadStreamPool& operator=(const ReadStreamPool&) = delete;

    // The stream given back last, or a new one with no buffer when none is idle. The caller owns
    // it until it gives it back with push.
    VulkanMemReadingStream* pop();
    // Takes the stream back (null is ignored): it is reset to a new stream's state (no buffer,
    // empty pool, its own mapping, no failure or mark) and kept for the next pop.
    void push(VulkanMemReadingStream* stream);

    size_t idleCount() const;

private:
    mutable std::mutex mLock;
    std::vector<std::unique_ptr<VulkanMemReadingStream>> mStreams;
};

}  // namespace zandle_vk
