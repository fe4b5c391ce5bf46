#pragma once

// The backend library for the benchmarks that drive its exports: loaded with dlopen and started
// once for the process as a monitor starts it (asynchronous fences, EGL on EGL, a fence callback
// that keeps nothing). It is never torn down: it stays loaded for the life of the process, as in
// a monitor.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/demo/BackendLibrary.h"

namespace nimbrel::bench {

inline void ignoreFence(void*, const VirtioGpuFenceRecord*) {}

// The started library, or null with `error` set.
inline nimbrel::demo::BackendLibrary* startedBackendLibrary(std::string* error) {
    static std::string startError;
    static nimbrel::demo::BackendLibrary* lib = [] {
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
        auto* l = new nimbrel::demo::BackendLibrary();
        if (!l->load(NIMBREL_BACKEND_LIBRARY)) {
            startError = l->error();
            return static_cast<nimbrel::demo::BackendLibrary*>(nullptr);
        }
        const StreamRendererParam params[] = {
            {STREAM_RENDERER_PARAM_USER_DATA, 0},
            {STREAM_RENDERER_PARAM_RENDERER_FLAGS,
             STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL},
            {STREAM_RENDERER_PARAM_FENCE_CALLBACK, reinterpret_cast<uint64_t>(&ignoreFence)},
        };
        if (l->stream_renderer_init(params, 3) != 0) {
            startError = "stream_renderer_init failed";
            return static_cast<nimbrel::demo::BackendLibrary*>(nullptr);
        }
        return l;
    }();
    if (!lib) *error = startError;
    return lib;
}

}  // namespace nimbrel::bench
