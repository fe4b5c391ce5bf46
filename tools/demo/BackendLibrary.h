#pragma once

// The backend library as a monitor reaches it: loaded with dlopen, every export resolved with
// dlsym under the signature the public header declares.

#include <dlfcn.h>

#include <string>

#include "nimbrel/virtio_gpu.h"

namespace nimbrel::demo {

#define NIMBREL_BACKEND_EXPORTS(X)                                                           \
    X(stream_renderer_init)                                                                  \
    X(stream_renderer_teardown)                                                              \
    X(stream_renderer_resource_create)                                                       \
    X(stream_renderer_resource_unref)                                                        \
    X(stream_renderer_resource_attach_iov)                                                   \
    X(stream_renderer_resource_detach_iov)                                                   \
    X(stream_renderer_resource_get_info)                                                     \
    X(stream_renderer_context_create)                                                        \
    X(stream_renderer_context_destroy)                                                       \
    X(stream_renderer_ctx_attach_resource)                                                   \
    X(stream_renderer_ctx_detach_resource)                                                   \
    X(stream_renderer_transfer_read_iov)                                                     \
    X(stream_renderer_transfer_write_iov)                                                    \
    X(stream_renderer_flush_resource_and_readback)                                           \
    X(stream_renderer_create_blob)                                                           \
    X(stream_renderer_export_blob)                                                           \
    X(stream_renderer_resource_map)                                                          \
    X(stream_renderer_resource_unmap)                                                        \
    X(stream_renderer_resource_map_info)                                                     \
    X(stream_renderer_submit_cmd)                                                            \
    X(stream_renderer_create_fence)                                                          \
    X(nimbrel_backend_setup_window)                                                          \
    X(nimbrel_backend_getrender)

class BackendLibrary {
public:
    BackendLibrary() = default;
    BackendLibrary(const BackendLibrary&) = delete;
    BackendLibrary& operator=(const BackendLibrary&) = delete;
    // The library stays loaded for the life of the process, as it does in a monitor: its
    // threads and atexit handlers may outlive this object.

    // Loads `path` and resolves every export; false with `error()` set when one is missing.
    bool load(const std::string& path) {
        // The renderer's start probes the host GPU through the Vulkan loader, which loads and
        // later unloads the driver: lavapipe stays loaded for the life of the process instead,
        // so that its one-time allocations stay reachable for the leak checker.
        static const bool kVulkanDriverKept =
            dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE) != nullptr;
        (void)kVulkanDriverKept;
        mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!mHandle) {
            const char* why = dlerror();
            mError = "cannot load " + path + ": " + (why ? why : "unknown error");
            return false;
        }
#define NIMBREL_BACKEND_RESOLVE(name)                                            \
    name = reinterpret_cast<decltype(&::name)>(dlsym(mHandle, #name));            \
    if (!name) {                                                                  \
        mError = "missing export " #name;                                        \
        return false;                                                             \
    }
        NIMBREL_BACKEND_EXPORTS(NIMBREL_BACKEND_RESOLVE)
#undef NIMBREL_BACKEND_RESOLVE
        return true;
    }
    const std::string& error() const { return mError; }

#define NIMBREL_BACKEND_MEMBER(name) decltype(&::name) name = nullptr;
    NIMBREL_BACKEND_EXPORTS(NIMBREL_BACKEND_MEMBER)
#undef NIMBREL_BACKEND_MEMBER

private:
    void* mHandle = nullptr;
    std::string mError;
};

}  // namespace nimbrel::demo
