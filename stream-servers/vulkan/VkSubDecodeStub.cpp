/*
 * Keeps one process-wide hook behind a mutex; reading it returns a copy, so a caller can run the
 * hook without holding the lock.
 */
#include "stream-servers/vulkan/VkSubDecodeStub.h"

#include <mutex>

namespace zandle_vk {

namespace {
std::mutex gHookLock;
SubDecodeHook gHook;
}  // namespace

SubDecodeHook setSubDecodeHook(SubDecodeHook hook) {
    std::lock_guard<std::mutex> hold(gHookLock);
    std::swap(hook, gHook);
    return hook;
}

SubDecodeHook currentSubDecodeHook() {
    std::lock_guard<std::mutex> hold(gHookLock);
    return gHook;
}

}  // namespace zandle_vk
