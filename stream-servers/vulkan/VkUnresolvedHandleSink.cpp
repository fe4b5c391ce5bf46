/*
 * Holds one non-owning sink pointer per thread, so no lock guards it; a sink must stop being
 * current before it is destroyed, or a later mark would dangle.
 */
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"

namespace zandle_vk {
namespace {
thread_local UnresolvedHandleSink* tCurrentSink = nullptr;
}  // namespace

UnresolvedHandleSink* currentUnresolvedHandleSink() { return tCurrentSink; }

UnresolvedHandleSink* setCurrentUnresolvedHandleSink(UnresolvedHandleSink* sink) {
    UnresolvedHandleSink* previous = tCurrentSink;
    tCurrentSink = sink;
    return previous;
}

void markUnresolvedHandle(const char* typeName, uint64_t boxed) {
    if (tCurrentSink) tCurrentSink->markUnresolvedHandle(typeName, boxed);
}

}  // namespace zandle_vk
