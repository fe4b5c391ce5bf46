// The flat table of frame-buffer entry points through which the virtio-gpu renderer object
// reaches colour buffers, data buffers, posting, composition and fence waits. The renderer holds
// one constant instance; every entry forwards to the process-wide frame buffer, which exists
// whenever a renderer does. Reads and updates carry the number of bytes the caller's memory
// holds, so the frame buffer never touches memory past it.
#pragma once

#include <cstdint>
#include <functional>
#include <future>

namespace cindra {

// Called once when an asynchronous post or composition has been scheduled; the future is ready
// once its GPU work is done.
using VirtioGpuPostCallback = std::function<void(std::shared_future<void> waitForGpu)>;
// Called once on a sync worker when a fence wait has finished.
using VirtioGpuFenceCallback = std::function<void()>;
// Hands the updater the host names of a guest's YUV plane textures.
using VirtioGpuYuvUpdater = void (*)(void* privData, uint32_t type, uint32_t* textures);

// Framework formats are the frame buffer's `FrameworkFormat` values.
struct VirtioGpuOpTable {
    // 0
    // The handle, or 0 when the frame buffer refused the buffer.
    uint32_t (*createBufferWithHandle)(uint64_t size, uint32_t handle);
    uint32_t (*createColorBufferWithHandle)(uint32_t width, uint32_t height,
                                            uint32_t internalFormat, uint32_t frameworkFormat,
                                            uint32_t handle);
    int (*openColorBuffer)(uint32_t handle);
    void (*closeBuffer)(uint32_t handle);
    void (*closeColorBuffer)(uint32_t handle);
    // 5
    bool (*updateBuffer)(uint32_t handle, uint64_t offset, uint64_t size, const void* bytes);
    bool (*updateColorBuffer)(uint32_t handle, int x, int y, int width, int height,
                              uint32_t format, uint32_t type, const void* pixels,
                              uint64_t pixelsSize);
    void (*readBuffer)(uint32_t handle, uint64_t offset, uint64_t size, void* bytes);
    void (*readColorBuffer)(uint32_t handle, int x, int y, int width, int height, uint32_t format,
                            uint32_t type, void* pixels, uint64_t pixelsSize);
    void (*readColorBufferYUV)(uint32_t handle, int x, int y, int width, int height, void* pixels,
                               uint32_t pixelsSize);
    // 10
    bool (*postColorBuffer)(uint32_t handle, uint32_t displayId);
    void (*asyncPostColorBuffer)(uint32_t handle, uint32_t displayId,
                                 VirtioGpuPostCallback callback);
    bool (*postLastColorBuffer)();
    void (*createYuvPlaneTextures)(uint32_t type, uint32_t count, int width, int height,
                                   uint32_t* names, uint64_t namesCapacity);
    void (*destroyYuvPlaneTextures)(uint32_t type, uint32_t count, const uint32_t* names,
                                    uint64_t namesCount);
    // 15
    void (*uploadYuvPlaneTextures)(uint32_t type, const uint32_t* textures, void* privData,
                                   VirtioGpuYuvUpdater updater);
    void (*swapYuvPlaneTexturesIntoColorBuffer)(uint32_t handle, int x, int y, int width,
                                                int height, uint32_t format, uint32_t type,
                                                uint32_t textureType, uint32_t* textures);
    uint32_t (*getLastPostedColorBufferHandle)();
    bool (*bindColorBufferImageToTexture2D)(uint32_t handle);
    void* (*getGlobalEGLContext)();
    // 20
    void (*waitForGpuFence)(uint64_t eglSync);
    void (*waitForVkFence)(uint64_t device, uint64_t fence);
    void (*setGuestOwnsColorBufferLifetime)(bool guestManaged);
    void (*asyncWaitForGpuFenceWithCallback)(uint64_t eglSync, VirtioGpuFenceCallback callback);
    void (*asyncWaitForVkFenceWithCallback)(uint64_t device, uint64_t fence,
                                            VirtioGpuFenceCallback callback);
    // 25
    void (*asyncWaitForVkQsriWithCallback)(uint64_t image, VirtioGpuFenceCallback callback);
    void (*blockOnSyncThread)(uint64_t image);
    // The frame buffer's post result (0 scheduled, 1 no sub-window, 3 refused); the callback
    // runs only when the result is 0.
    uint32_t (*composeWithCallback)(uint32_t size, const void* request,
                                    VirtioGpuPostCallback callback);
    bool (*compose)(uint32_t size, const void* request);
    // Kept empty; never called.
    void (*unused29)();
    // 30
    bool (*platformImportResource)(uint32_t handle, uint32_t type, uint64_t resource);
    int (*getColorBufferInfo)(uint32_t handle, int* width, int* height, int* internalFormat);
    void* (*platformCreateSharedEglContext)();
    bool (*platformDestroySharedEglContext)(void* context);
};

static_assert(sizeof(VirtioGpuOpTable) == 34 * sizeof(void*), "34 positions");

}  // namespace cindra
