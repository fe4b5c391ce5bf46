#pragma once

// Where an unbox that fails leaves its mark. A boxed handle the guest names that is not
// registered, is of another type or is stale resolves to null; the box functions then tell the
// sink of the command being decoded on this thread, and the decoder (or the command-buffer
// sub-decoder) refuses that command instead of calling the host with a null handle.
//
// The sink is per thread: a decoder makes its Vulkan stream the current sink for the packets it
// decodes (ScopedUnresolvedHandleSink), so handles unboxed inside the stream's structure readers
// and in the handlers of that command mark the same stream. With no current sink the mark is
// dropped (the error line of the unbox stays).

#include <cstdint>

namespace zandle_vk {

class UnresolvedHandleSink {
public:
    virtual ~UnresolvedHandleSink() = default;
    // `typeName` is the Vulkan handle type's name (static storage), `boxed` the value that did
    // not resolve. Called on the thread that set the sink current; it must not call back into
    // the box functions.
    virtual void markUnresolvedHandle(const char* typeName, uint64_t boxed) = 0;
};

// This thread's current sink, or null.
UnresolvedHandleSink* currentUnresolvedHandleSink();
// Makes `sink` (may be null) this thread's current sink; returns the one it replaces.
UnresolvedHandleSink* setCurrentUnresolvedHandleSink(UnresolvedHandleSink* sink);
// Marks the current sink, if there is one.
void markUnresolvedHandle(const char* typeName, uint64_t boxed);

// Makes a sink current for a scope and restores the earlier one when it ends.
class ScopedUnresolvedHandleSink {
public:
    explicit ScopedUnresolvedHandleSink(UnresolvedHandleSink* sink)
        : mPrevious(setCurrentUnresolvedHandleSink(sink)) {}
    ~ScopedUnresolvedHandleSink() { setCurrentUnresolvedHandleSink(mPrevious); }
    ScopedUnresolvedHandleSink(const ScopedUnresolvedHandleSink&) = delete;
    ScopedUnresolvedHandleSink& operator=(const ScopedUnresolvedHandleSink&) = delete;

private:
    UnresolvedHandleSink* mPrevious;
};

}  // namespace zandle_vk
