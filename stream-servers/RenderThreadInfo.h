#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/Stream.h"
#include "stream-servers/decoders/GuestDecoders.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/vulkan/VkDecoder.h"

// The Vulkan part of a render thread's state.
struct RenderThreadInfoVk {
    std::unique_ptr<VkDecoder> m_vkDec;
};

// The state of one render thread that the decoders and the frame buffer reach without being
// handed it. Lives on the render thread for as long as its body runs; while it exists it is the
// thread's current info and a member of the process-wide set of live infos.
class RenderThreadInfo {
public:
    RenderThreadInfo();
    ~RenderThreadInfo();

    RenderThreadInfo(const RenderThreadInfo&) = delete;
    RenderThreadInfo& operator=(const RenderThreadInfo&) = delete;

    // The calling thread's current info, or null on threads that are not render threads.
    static RenderThreadInfo* get();
    // Calls `callback` for every live info while holding the set's lock: the callback must not
    // create or destroy a render thread's info.
    static void visitAll(const std::function<void(RenderThreadInfo*)>& callback);
    // The guest process of the calling render thread; 0 when none or on any other thread.
    static uint64_t currentPuid() {
        RenderThreadInfo* info = get();
        return info ? info->m_puid.load() : 0;
    }
    // Whether the calling thread serves a guest connection (it has a render thread's record or
    // GL part); other callers are the host's own.
    static bool onGuestConnection() { return get() || RenderThreadInfoGl::get(); }

    // Replaces the GL part by a new one from the installed render thread services.
    void createGlPart();
    void save(tavoro::base::Stream* stream);
    // False when the GL part's record is refused.
    bool load(tavoro::base::Stream* stream);
    void rebindAfterLoad();

    renderControl_decoder_context_t m_rcDec;
    // Set by the thread itself (rcSetPuid, snapshot load); read by other threads too (process
    // clean-up visits every live info).
    std::atomic<uint64_t> m_puid{0};
    // Names this thread among all render threads of the program, never reused; not 0.
    const uint64_t m_serial;
    // The color buffer references this thread took while it had no process id, one element per
    // reference; only its own closes drop them. Used under the frame buffer's m_lock.
    std::unordered_multiset<uint32_t> m_colorBufferReferences;
    std::optional<std::string> m_processName;
    std::unique_ptr<RenderThreadInfoGl> m_glInfo;
    std::optional<RenderThreadInfoVk> m_vkInfo;
};
