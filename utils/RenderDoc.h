#pragma once

// Frame capture with RenderDoc, an outside debugging tool loaded at run time when asked for.

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tavoro::base {
class SharedLibrary;
}  // namespace tavoro::base

// RenderDoc's API table (its version 1.4.2 layout), called under the wrapper's mutex.
struct RenderDoc {
    using Api = void;
    std::mutex mutex;
    Api* api = nullptr;

    // Calls one entry of the table with the arguments, under the mutex.
    template <class Entry, class... Args>
    auto call(Entry entry, Args&&... args) {
        std::lock_guard<std::mutex> guard(mutex);
        return entry(api, std::forward<Args>(args)...);
    }
};

// The RenderDoc API version asked for: 1.4.2.
inline constexpr int kRenderDocApiVersion = 10402;

// The wrapper over the library's API table, or none with an error line (no library, no
// RENDERDOC_GetAPI, or the call refused).
std::unique_ptr<RenderDoc> loadRenderDocApi(tavoro::base::SharedLibrary* library);

// The capture state shared by every guest Vulkan instance.
struct MultiInstanceRenderDoc {
    explicit MultiInstanceRenderDoc(RenderDoc* renderDoc) : renderDoc(renderDoc) {}
    // A guest frame of the instance ended (a queue-signal-release). Without the library's API
    // nothing happens; with it, captures are not taken on this host (one line says so).
    void onFrameDelimiter(void* instance);
    std::mutex mutex;
    std::unordered_map<void*, int> instances;  // per guest instance
    RenderDoc* renderDoc;                      // not owned
};
