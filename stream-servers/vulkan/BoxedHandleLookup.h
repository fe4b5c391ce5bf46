#pragma once

// The lookup every handle of every decoded command takes, inline: a tag compare and the store's
// lock-free read of the host handle; the failure report stays out of line.

#include <cstddef>
#include <cstdint>

#include "stream-servers/vulkan/BoxedHandleManager.h"

namespace zandle_vk {

// The shared steps of the box functions. `typeTag` is the type's tag, `function` the calling
// box function's name (for its line), `typeName` the type's name (for the mark).
enum class UnboxFailure {
    Silent,      // null, nothing else
    Mark,        // null and a mark on the decoding thread's sink
    LineAndMark,           // null, the unbox error line and a mark
    LineAndMarkUnlessNull,  // as LineAndMark, but 0 gives null and nothing else
    Required                // as LineAndMark, and 0 (a handle Vulkan requires) is marked too
};
// The null handles refused where Vulkan requires one (UnboxFailure::Required), process-wide.
uint64_t requiredNullHandleCount();
// Reports an unbox that found nothing, as `failure` says; gives 0.
[[gnu::cold]] uint64_t unboxFailed(uint64_t boxed, UnboxFailure failure, const char* function,
                                   const char* typeName);
// The host handle of `boxed` when it resolves as a handle of the tag's type; otherwise 0 and
// what `failure` says (a 0 value is marked only when required). Always inline: every handle of
// every command passes here, and an out-of-line call per handle costs more than the lookup.
[[gnu::always_inline]] inline uint64_t unboxHandle(uint64_t boxed, uint16_t typeTag, UnboxFailure failure,
                            const char* function, const char* typeName) {
    // The tag compare also turns 0 away (tags start at 1), so a lookup that succeeds takes one
    // branch before the store's. No registry yet means nothing was ever boxed.
    uint64_t underlying;
    const BoxedHandleManager* manager =
        detail::gBoxedHandleManager.load(std::memory_order_acquire);
    if (boxedHandleTypeTag(boxed) == typeTag && manager &&
        manager->store.getWord(boxed, offsetof(BoxedHandleInfo, underlying) / 8, &underlying))
        [[likely]] {
        return underlying;
    }
    return unboxFailed(boxed, failure, function, typeName);
}

// As unboxHandle, for a dispatchable handle whose dispatch table the caller needs too: the host
// handle and the table are read together (one consistent copy of the entry), so a command names
// its host handle and finds its table with one read of the store. *dispatch is the table when
// the handle resolves, else null.
[[gnu::always_inline]] inline uint64_t unboxHandleAndDispatch(uint64_t boxed, uint16_t typeTag,
                                                              UnboxFailure failure,
                                                              const char* function,
                                                              const char* typeName,
                                                              VulkanDispatch** dispatch) {
    static_assert(offsetof(BoxedHandleInfo, underlying) == 0 &&
                  offsetof(BoxedHandleInfo, dispatch) == 8);
    uint64_t words[2];
    const BoxedHandleManager* manager =
        detail::gBoxedHandleManager.load(std::memory_order_acquire);
    if (boxedHandleTypeTag(boxed) == typeTag && manager &&
        manager->store.getWordsInline<2>(boxed, 0, words)) [[likely]] {
        *dispatch = reinterpret_cast<VulkanDispatch*>(static_cast<uintptr_t>(words[1]));
        return words[0];
    }
    *dispatch = nullptr;
    return unboxFailed(boxed, failure, function, typeName);
}

}  // namespace zandle_vk
