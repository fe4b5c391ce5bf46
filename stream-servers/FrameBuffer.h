#pragma once

// The frame buffer: the one host object through which every guest connection reaches host
// images and displays. It maps the guests' 32-bit handles to color buffers, data buffers,
// emulated EGL contexts, window surfaces and EGL images, records what each guest process owns,
// and holds the GL emulation (or, when the guest renders GLES itself, only the Vulkan side), the
// displays and display surfaces, the post and readback threads, a metrics logger and a health
// monitor. At most one exists at a time, reached through FrameBuffer::s_frameBuffer; the renderer
// that made it destroys it when it goes, so that a later start makes a new one.
//
// Lock order, outermost first: s_initLock, m_lock, m_contextStructureLock,
// m_colorBufferMapLock. Operations whose names end in "Locked" expect m_lock held.

#include <EGL/egl.h>
#include <vulkan/vulkan_core.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/HealthMonitor.h"
#include "base/Lock.h"
#include "base/MessageChannel.h"
#include "base/Metrics.h"
#include "base/WorkerThread.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/DisplaySurface.h"
#include "stream-servers/FrameBufferServices.h"
#include "stream-servers/ProcessResources.h"
#include "stream-servers/gl/BufferGl.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulatedEglImage.h"
#include "stream-servers/gl/EmulatedEglWindowSurface.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureSnapshotIo.h"
#include "utils/GfxApiLogger.h"
#include "utils/RenderDoc.h"

namespace nimbrel {
class ContextHelper;
class DisplayGl;
class EmulationGl;
class ReadbackWorkerGl;
}  // namespace nimbrel

class DisplayVk;
class PostWorker;

// Contexts, window surfaces, images and fences: what their declarations name.
enum GLESDispatchMaxVersion : int32_t;
namespace nimbrel {
class EmulatedEglConfigList;
class TextureDraw;
}  // namespace nimbrel

// The GL back-end's objects serve as the frame buffer's color buffers and data buffers.
using ColorBuffer = nimbrel::ColorBufferGl;
using Buffer = nimbrel::BufferGl;

// A host window (an X11 window id); 0 is none.
using FBNativeWindowType = uint64_t;

class RenderThreadInfoGl;

// A color buffer table entry.
struct ColorBufferRef {
    std::shared_ptr<ColorBuffer> cb;
    uint32_t refcount = 0;  // references the table holds for guests
    bool opened = false;    // opened, posted or attached at least once
    uint64_t closedTs = 0;  // wall-clock microseconds of a deferred close; 0 = none
    // The process that made a buffer with no reference of its own (the current guests'
    // regime); until a guest opens it, that process's clean-up ends it. 0 = none.
    uint64_t creatorPuid = 0;
};

struct BufferRef {
    std::shared_ptr<Buffer> buffer;
    // Who made it: a guest process (its id), else a render thread (its serial); both 0 for a
    // buffer the host made or a snapshot restored.
    uint64_t ownerPuid = 0;
    uint64_t ownerThread = 0;
};

// One deferred close; a handle of 0 marks a cancelled record.
struct ColorBufferCloseInfo {
    uint64_t ts = 0;
    uint32_t cbHandle = 0;
};

// A display whose posted frames are read back for a host callback.
struct OnPostEntry {
    using Callback = void (*)(void* context, uint32_t displayId, int width, int height, int ydir,
                              int format, int type, unsigned char* pixels);
    Callback callback = nullptr;
    void* context = nullptr;
    uint32_t displayId = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::unique_ptr<unsigned char[]> img;  // width x height x 4 bytes
    bool readBgra = false;
};

// An EGL context and surface made for an outside caller.
struct PlatformEglContextInfo {
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
};

// The kinds of post items.
enum class PostCmd : uint32_t {
    Post = 0,
    Viewport = 1,
    Compose = 2,
    Clear = 3,
    Screenshot = 4,
    Exit = 5,
    Block = 6,
};

// The post thread's item; moved into the queue, never copied.
struct Post {
    using CompletionCallback = std::function<void(std::shared_future<void> waitForGpu)>;
    struct Block {
        std::promise<void> scheduledSignal;
        std::shared_future<void> continueSignal;
    };

    PostCmd cmd = PostCmd::Post;
    int32_t composeVersion = 0;
    std::vector<uint8_t> composeBuffer;
    std::unique_ptr<CompletionCallback> completionCallback;
    std::unique_ptr<Block> block;
    uint32_t displayId = 0;
    // Post and Screenshot: a share, so that a buffer the guest closes meanwhile stays valid
    // until the item has run.
    std::shared_ptr<ColorBuffer> cb;
    int32_t width = 0;  // Viewport
    int32_t height = 0;
    int32_t screenWidth = 0;  // Screenshot
    int32_t screenHeight = 0;
    uint32_t format = 0;
    uint32_t type = 0;
    int32_t rotation = 0;
    void* pixels = nullptr;
};

class FrameBuffer {
public:
    // The kinds of readback items.
    enum class ReadbackCmd : uint32_t {
        Init = 0,
        GetPixels = 1,
        AddRecordDisplay = 2,
        DelRecordDisplay = 3,
        Exit = 4,
    };
    // The readback thread's item.
    struct Readback {
        ReadbackCmd cmd = ReadbackCmd::Init;
        uint32_t displayId = 0;
        void* pixelsOut = nullptr;
        uint32_t bytes = 0;
        uint32_t width = 0;
        uint32_t height = 0;
    };

    // ---- The instance and its readiness.

    // Creates the instance: true when a frame buffer exists afterwards (also when one existed
    // already); false when initialisation failed, and then nothing is published and everything
    // made is released again.
    static bool initialize(int width, int height, bool useSubWindow, bool egl2egl);
    // Blocks until the frame buffer is ready (or finalised).
    static void waitUntilInitialized();
    // The published instance, or null.
    static FrameBuffer* getFB() { return s_frameBuffer.load(std::memory_order_acquire); }

    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    // Reached when initialize fails after construction, and through destroy. Releases what is
    // left in the tables (also after a stop) while the GL emulation it was made on exists.
    ~FrameBuffer();
    // Destroys the published instance, finalised by its render window, once nothing of its
    // renderer runs on it any more; the next initialize starts from nothing.
    static void destroy();

    // Makes the object quiescent before the process or the renderer goes away: releases every
    // waiter, releases the platform EGL contexts and, unless shutting down, the tables.
    void finalize();
    // Set by the renderer when it stops: finalize then skips the table clean-up.
    void setShuttingDown() { m_shuttingDown = true; }

    // ---- Core operations.

    // A fresh handle, never 0 and never a key of the context, window-surface, color-buffer or
    // buffer tables. The caller holds m_lock.
    uint32_t nextFreeHandleLocked();
    // Releases the color buffers whose last outside reference was dropped. The caller holds
    // m_lock; it is released around each Vulkan tear-down.
    void processPendingColorBufferDestroys();
    // The color buffer, empty when absent.
    std::shared_ptr<ColorBuffer> findColorBuffer(uint32_t handle);
    // Called on any thread when the last outside reference of a color buffer goes away; takes no
    // frame-buffer lock. Notices the channel cannot hold wait in an overflow list, drained with
    // it. (Defined with the core, beside the drain.)
    void onColorBufferLastReferenceDropped(uint32_t handle);
    // Backs the color buffer with memory the Vulkan side exported; the descriptor's fd is closed
    // unless the import takes it. The image is not used.
    bool importMemoryToColorBuffer(nimbrel::ManagedExternalMemory descriptor, uint64_t size,
                                   bool dedicated, bool vulkanOnly, uint32_t colorBufferHandle,
                                   VkImage image, const VkImageCreateInfo& imageCi);
    void setColorBufferInUse(uint32_t colorBufferHandle, bool inUse);
    // Forward to the multi-display agent and return its result.
    int createDisplay(uint32_t* displayId);
    int setDisplayPose(uint32_t displayId, int32_t x, int32_t y, uint32_t width, uint32_t height,
                       uint32_t dpi);
    // Hands the record to the EGL translator's usage report when it has one.
    void collectGlesUsage(void* usage);
    // Releases one context and surface made for an outside caller.
    void destroyPlatformEglContext(EGLContext context, EGLSurface surface);
    // The helper that makes the frame buffer's own GL context current; fatal without a GL
    // emulation or its pbuffer surface.
    nimbrel::ContextHelper* getPbufferSurfaceContextHelper() const;
    // The GL emulation's EGL display; fatal without a GL emulation.
    EGLDisplay getDisplay() const;

    bool hasEmulationGl() const { return m_emulationGl != nullptr; }
    nimbrel::EmulationGl& getEmulationGl() const;
    bool isVulkanInteropSupported() const { return m_vulkanInteropSupported; }
    bool guestUsesMorvel() const { return m_guestUsesMorvel; }
    bool useVulkanComposition() const { return m_useVulkanComposition; }
    int getWidth() const { return m_framebufferWidth; }
    int getHeight() const { return m_framebufferHeight; }
    const std::string& graphicsAdapterVendor() const { return m_graphicsAdapterVendor; }
    const std::string& graphicsAdapterName() const { return m_graphicsAdapterName; }
    const std::string& graphicsApiVersion() const { return m_graphicsApiVersion; }
    const std::string& graphicsApiExtensions() const { return m_graphicsApiExtensions; }
    const std::string& graphicsDeviceExtensions() const { return m_graphicsDeviceExtensions; }
    cindra::HealthMonitor<>* getHealthMonitor() const { return m_healthMonitor.get(); }
    tavoro::base::MetricsLogger& getMetricsLogger() const { return *m_logger; }
    cindra::GfxApiLogger* getGfxApiLogger() const { return m_gfxApiLogger.get(); }
    tavoro::base::ReadWriteLock& contextStructureLock() { return m_contextStructureLock; }
    // The users bound to a display surface, in binding order.
    std::vector<nimbrel::DisplaySurfaceUser*> displaySurfaceUsers(uint32_t surfaceId);

    // ---- Start of the colour-buffer block.
    // Colour buffers and data buffers.
    //
    // Handles, sizes, formats, offsets and counts may all come from a guest: a request that
    // cannot be served is refused with an error line (handle 0, false, -1 or nothing done) and
    // leaves the other objects as they were. Reads and updates take the number of bytes the
    // caller's memory holds.

    // A colour buffer under a fresh handle (no Vulkan image); 0 when it cannot be made.
    uint32_t createColorBuffer(int width, int height, GLenum internalFormat,
                               FrameworkFormat frameworkFormat);
    // A colour buffer under the caller's handle, with its Vulkan image when Vulkan presents or
    // the guest renders GLES itself; 0 when it cannot be made, when the handle is in use (the
    // existing buffer is kept) or when the Vulkan image fails (nothing is kept).
    uint32_t createColorBufferWithHandle(int width, int height, GLenum internalFormat,
                                         FrameworkFormat frameworkFormat, uint32_t handle);
    // The same under m_lock and m_colorBufferMapLock, held by the caller; no Vulkan image.
    uint32_t createColorBufferWithHandleLocked(int width, int height, GLenum internalFormat,
                                               FrameworkFormat frameworkFormat,
                                               uint32_t handle);
    // One more guest reference (for the calling process, or the calling render thread when it
    // has no process id); -1 when the handle is not known.
    int openColorBuffer(uint32_t handle);
    // Drops one reference the calling process (or render thread without a process id) took;
    // refused, with a line, when it took none. Off a render thread, drops any reference.
    void closeColorBuffer(uint32_t handle);
    // Drops one reference under m_lock; true when the entry left the table now, so that the
    // caller tears its Vulkan image down once m_lock is released. Entries a due delayed close
    // erased meanwhile wait in takeColorBuffersToTearDownLocked. A close with no reference left
    // only logs: counts never wrap.
    bool closeColorBufferLocked(uint32_t handle, bool forced = false);
    // The handles whose entries delayed closes have erased since the last call: their Vulkan
    // images are to be torn down once m_lock is released.
    std::vector<uint32_t> takeColorBuffersToTearDownLocked();
    // Ends the Vulkan side of colour buffers that have left the table. The Vulkan side calls
    // back into the frame buffer, so the caller holds no m_lock.
    static void teardownVkColorBuffers(const std::vector<uint32_t>& handles);
    // The same from under m_lock, which is released for the tear-downs and taken again.
    void teardownVkColorBuffersOutsideLock(const std::vector<uint32_t>& handles);
    // Colour buffers then end by guest reference counting alone.
    void setGuestOwnsColorBufferLifetime(bool guestManaged);

    // Contents. On the Vulkan route (the guest renders GLES itself) only whole-image copies
    // whose bytes fit in the caller's memory are served.
    // False when the buffer is unknown or refused the read (the pixels are then zeros, or
    // untouched on the Vulkan route).
    bool readColorBuffer(uint32_t handle, int x, int y, int width, int height, GLenum format,
                         GLenum type, void* pixels, uint64_t pixelsSize);
    void readColorBufferYUV(uint32_t handle, int x, int y, int width, int height, void* pixels,
                            uint64_t pixelsSize);
    // False for an empty region or an unknown handle.
    bool updateColorBuffer(uint32_t handle, int x, int y, int width, int height, GLenum format,
                           GLenum type, const void* pixels, uint64_t pixelsSize);
    // The whole GL storage in its own format (the halves of copies between GL and Vulkan).
    bool replaceColorBufferContents(uint32_t handle, const void* bytes, size_t size);
    bool readColorBufferContents(uint32_t handle, size_t* size, void* bytes);
    // Waits, at most `timeoutNs`, for the GL writes to the buffer to finish (before Vulkan
    // reads memory the two share); false for an unknown handle or a wait that failed.
    bool waitColorBufferGlWork(uint32_t handle, uint64_t timeoutNs);
    // False for an unknown handle; `frameworkFormat` may be null.
    bool getColorBufferInfo(uint32_t handle, int* width, int* height, GLint* internalFormat,
                            FrameworkFormat* frameworkFormat = nullptr);
    bool bindColorBufferToTexture(uint32_t handle);
    bool bindColorBufferImageToTexture2D(uint32_t handle);
    bool bindColorBufferToRenderbuffer(uint32_t handle);

    // YUV plane textures of video decoding (layouts 2: Y, U, V and 3: Y, UV), in the frame
    // buffer's own context. `count` frames must fit in the caller's names.
    using YuvPlaneUpdater = void (*)(void* privData, uint32_t type, uint32_t* textures);
    void createYuvPlaneTextures(uint32_t type, uint32_t count, int width, int height,
                                uint32_t* names, uint64_t namesCapacity);
    void destroyYuvPlaneTextures(uint32_t type, uint32_t count, const uint32_t* names,
                                 uint64_t namesCount);
    // Hands the updater the host names of the guest's plane textures.
    void uploadYuvPlaneTextures(uint32_t type, const uint32_t* textures, void* privData,
                                YuvPlaneUpdater updater);
    void swapYuvPlaneTexturesIntoColorBuffer(uint32_t handle, int x, int y, int width,
                                             int height, GLenum format, GLenum type,
                                             uint32_t textureType, uint32_t* textures);

    // Data buffers: their bytes live in Vulkan; without a GL emulation no context is bound.
    // A fresh handle with its Vulkan buffer; 0 when either cannot be made (without Vulkan).
    uint32_t createBuffer(uint64_t size, uint32_t memoryProperty);
    // Under the caller's handle; 0 when the handle is in use or a buffer cannot be made.
    uint32_t createBufferWithHandle(uint64_t size, uint32_t handle);
    // The caller holds m_lock and m_colorBufferMapLock; no Vulkan buffer.
    uint32_t createBufferWithHandleLocked(uint64_t size, uint32_t handle);
    // A render thread closes only a buffer its process (or, without a process id, the thread
    // itself) made; refused, with a line, otherwise. Off a render thread, any buffer.
    void closeBuffer(uint32_t handle);
    // [offset, offset + size) must lie inside the buffer. On GL the bytes read as zeros.
    void readBuffer(uint32_t handle, uint64_t offset, uint64_t size, void* bytes);
    bool updateBuffer(uint32_t handle, uint64_t offset, uint64_t size, const void* bytes);
    std::shared_ptr<Buffer> findBuffer(uint32_t handle);
    // False for an unknown handle or a size above INT32_MAX.
    bool getBufferInfo(uint32_t handle, int32_t* size);
    // ---- End of the colour-buffer block.

    // ---- Start of the process block.
    // Process resources and platform resources.

    // The record of a guest process, made when it opens its process pipe: a second one for an
    // id is discarded with a warning. Take hands it to the process's clean-up (none, with a
    // warning, when absent); get leaves it with the table (null, with an error line).
    void addProcessResources(uint64_t puid);
    std::shared_ptr<ProcessResources> takeProcessResources(uint64_t puid);
    std::shared_ptr<ProcessResources> getProcessResources(uint64_t puid);

    // A callback run when the calling render thread's process is cleaned up, stored under its
    // key (replacing one stored before). On other threads nothing is stored or removed.
    void registerProcessCleanupCallback(void* key, std::function<void()> callback);
    void unregisterProcessCleanupCallback(void* key);
    // The same for the process `puid`, whichever thread calls (an object a snapshot load
    // restored for its process).
    void registerProcessCleanupCallback(void* key, uint64_t puid, std::function<void()> callback);
    void unregisterProcessCleanupCallback(void* key, uint64_t puid);
    // Waits until no live render thread carries the process id (a wait past 5 s is reported
    // once, and as a hang; past 30 s it goes on without them), then releases what the process owns; Vulkan tear-downs and the
    // process's callbacks run after m_lock is released, on the calling thread.
    void cleanupProcGLObjects(uint64_t puid);
    // The release in a fixed order: window surfaces (with their color buffer references),
    // color buffer references, EGL images, contexts. Returns the color buffers whose Vulkan
    // storage the caller tears down once m_lock is released. With `forced` (snapshot load)
    // counts reaching 0 end their buffers at once.
    [[nodiscard]] std::vector<uint32_t> cleanupProcGLObjectsLocked(uint64_t puid,
                                                                   bool forced = false);
    // The report threshold of the clean-up wait for tests; 0 restores 5 s.
    static void setCleanupWaitReportMsForTesting(uint32_t ms);
    // The bound of the clean-up wait for tests; 0 restores 30 s.
    static void setCleanupWaitLimitMsForTesting(uint32_t ms);

    // Imports a host image into a color buffer. Flags: bits 0-3 the type (1 native pixmap,
    // 2 native image), bit 4 keeps the current contents. A null resource, an absent color
    // buffer or another type is refused with an error line.
    bool platformImportResource(uint32_t handle, uint32_t flags, void* resource);
    // An EGL context sharing with the frame buffer's own, for an outside caller, named by the
    // host's native context behind it; null (and nothing kept) when there is none.
    void* platformCreateSharedEglContext();
    // False, with an error line, for a pointer not handed out (or already destroyed).
    bool platformDestroySharedEglContext(void* nativeContext);
    // A context sharing with the global context and a 1x1 pbuffer surface on the first guest
    // config, for the GLES version of start-up; the outputs stay untouched without configs.
    void createPlatformEglContext(EGLContext* contextOut, EGLSurface* surfaceOut);

    // A color buffer's image lent for one composition or one display (the Vulkan emulation's
    // with Vulkan composition); none, with an error line on the GL road, when absent. Neither
    // takes m_lock.
    std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForComposition(
        uint32_t handle, bool isCompositionTarget);
    std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferForDisplay(uint32_t handle);

    // Hands a Vulkan out-of-memory result to the metrics logger.
    void logVulkanOutOfMemory(VkResult result, const char* function, int line,
                              std::optional<uint64_t> allocationSize = std::nullopt);

    // Take and release m_lock for a caller that looks several objects up in a row; it must not
    // call the operations that take m_lock themselves meanwhile.
    void lock();
    void unlock();
    // ---- End of the process block.

    // ---- Start of the EGL block.
    // Contexts, window surfaces, images and fences.
    //
    // Handles come from guests: an unknown one is refused with an error line (0, false or
    // nothing done). Without a GL emulation every guest entry point below refuses with its line
    // and zeroed outputs; the accessors keep their fatal for host callers, who check
    // hasEmulationGl() first.

    // A guest context (GLES level as EmulatedEglContext takes it) sharing with `shareContext`
    // (0 = none), owned by the calling process, or by the calling render thread when it has no
    // process id; 0 when it cannot be made.
    uint32_t createEmulatedEglContext(uint32_t config, uint32_t shareContext,
                                      nimbrel::GlesApiLevel version);
    void destroyEmulatedEglContext(uint32_t handle);
    // A guest window surface (a pbuffer of that size) owned as a context is; 0 on failure.
    uint32_t createEmulatedEglWindowSurface(uint32_t config, uint32_t width, uint32_t height);
    // Drops the surface's reference of its color buffer and its row in the surface-to-buffer
    // table; the Vulkan twin of a buffer that went is torn down once m_lock is released.
    void destroyEmulatedEglWindowSurface(uint32_t handle);
    // The same under m_lock: returns the color buffers whose Vulkan twins are to be torn down.
    std::vector<uint32_t> destroyEmulatedEglWindowSurfaceLocked(uint32_t handle);
    // A GLES 2 context of config 0 and a 1x1 surface; either output may be 0.
    void createSharedContextAndSurface(uint32_t shareContext, uint32_t* contextHandle,
                                       uint32_t* surfaceHandle);
    // Makes the context and surfaces current on the calling render thread; all three 0 unbind.
    // False, with the thread's current objects unchanged, when a handle is unknown or belongs
    // to another guest connection, or EGL refuses. Contexts and window surfaces serve (and are
    // destroyed by) only the process that made them, or the render thread itself for one made
    // without a process id.
    bool bindContext(uint32_t contextHandle, uint32_t drawHandle, uint32_t readHandle);
    // Attaches the color buffer to the surface: the new buffer gains the surface's reference,
    // the previous one loses it (unless lifetimes are guest-managed).
    bool setEmulatedEglWindowSurfaceColorBuffer(uint32_t surfaceHandle, uint32_t colorBufferHandle);
    // The color buffer last attached to the surface, 0 when none.
    uint32_t getEmulatedEglWindowSurfaceColorBufferHandle(uint32_t surfaceHandle);
    // Copies the surface's pbuffer into its color buffer. False for an unknown surface, after a
    // graphics reset, or when the copy could not be made.
    bool flushEmulatedEglWindowSurfaceColorBuffer(uint32_t surfaceHandle);
    // Table look-ups without a lock: the caller holds m_lock, or nothing else changes the tables.
    std::shared_ptr<nimbrel::EmulatedEglContext> findEmulatedEglContext(uint32_t handle);
    std::shared_ptr<nimbrel::EmulatedEglWindowSurface> findEmulatedEglWindowSurface(
        uint32_t handle);
    // Makes this frame buffer the one whose tables render threads' GL state looks handles up in
    // (snapshot loads) and whose bindContext it rebinds through.
    void serveRenderThreadGl();
    // A render thread's exit: unbinds, releases the thread's own surfaces and contexts.
    void drainGlRenderThreadResources();
    void drainGlRenderThreadSurfaces();
    void drainGlRenderThreadContexts();

    // A guest EGL image of a GL object in the context (0 = none), under the image's own handle;
    // 0 on failure.
    uint32_t createEmulatedEglImage(uint32_t contextHandle, EGLenum target, uint32_t buffer);
    bool destroyEmulatedEglImage(uint32_t imageHandle);
    // A fence sync in the calling thread's current context (a GLES 2 context and a 1x1 surface
    // are made and bound first when it has none). `fence` receives the fence's handle, which the
    // caller then owns; without it the fence is released at once. `syncThread` receives the
    // opaque value guests hand back with their waits. Both are 0 when no fence was made.
    void createEmulatedEglFenceSync(EGLenum type, int destroyWhenSignaled, uint64_t* fence,
                                    uint64_t* syncThread);
    // The waits take guest values as keys of the fence registry or the Vulkan decoder only.
    using FenceCompletionCallback = std::function<void()>;
    // Blocks until the sync thread has waited for the fence; an unknown one returns at once.
    void waitForGpuFence(uint64_t fenceHandle);
    void waitForVkFence(uint64_t device, uint64_t fenceHandle);
    // The callback runs once on a sync worker, also (after an error line) for an unknown fence.
    void asyncWaitForGpuFenceWithCallback(uint64_t fenceHandle, FenceCompletionCallback callback);
    void asyncWaitForVkFenceWithCallback(uint64_t device, uint64_t fenceHandle,
                                         FenceCompletionCallback callback);
    void asyncWaitForVkQsriWithCallback(uint64_t image, FenceCompletionCallback callback);
    // Returns once the sync worker that takes this empty job has run what was queued to it.
    void blockOnSyncThread();

    // The GL emulation's objects; fatal without one (getGlesVersionLimit and
    // isAsyncReadbackAvailable answer GLES 2 and false instead).
    EGLConfig getConfig() const;
    const nimbrel::EmulatedEglConfigList& getConfigs() const;
    EGLContext getGlobalEGLContext() const;
    // The EGL surface of the emulation's window display surface, or none.
    EGLSurface getWindowSurface() const;
    nimbrel::TextureDraw* getTextureDraw() const;
    bool isFastBlitSupported() const;
    void disableFastBlitForTesting();
    GLESDispatchMaxVersion getGlesVersionLimit() const;
    bool isAsyncReadbackAvailable() const;
    // ---- End of the EGL block.
    // ---- Start of the post block.
    // Posts, compositions, readback and screenshots.

    using CompletionCallback = Post::CompletionCallback;
    // What the asynchronous post and compose entry points report. A call succeeded unless
    // Failed; the callback is called for Scheduled and FailedScheduled only.
    enum class PostResult : uint32_t {
        Scheduled = 0,        // the post thread's completion path calls the callback
        NoSubWindow = 1,      // the buffer exists, but no sub-window shows the display
        FailedScheduled = 2,  // never produced here
        Failed = 3,           // no such color buffer, or a compose record that is refused
    };

    // Queues one post item, in call order; the first item of the process creates the post
    // worker and starts the post thread, and every other caller waits until it runs. Ready once
    // the item has run. An item that cannot run still calls its completion callback once, with
    // a ready future.
    std::future<void> sendPostWorkerCmd(Post post);
    // Parks the post thread until `continueSignal` is ready (or its promise is gone); the result
    // is ready once every earlier item is done.
    std::future<void> blockPostWorker(std::shared_future<void> continueSignal);
    // Posts and waits until the post's GPU work is done; false only for an unknown buffer.
    // Never call it on the post thread or a sync worker.
    bool postImplSync(uint32_t colorBufferHandle, uint32_t displayId, bool needLockAndBind,
                      bool repaint);
    // The GL emulation's readback worker; fatal without a GL emulation.
    nimbrel::ReadbackWorkerGl* ensureReadbackWorker();
    // Registers (callback non-null) or removes the on-post callback of a display.
    void setOnPostCallback(OnPostEntry::Callback callback, void* context, uint32_t displayId,
                           bool readBgra);

    // Shows a color buffer on the sub-window of `displayId` and feeds the recorded displays.
    // Without needLockAndBind the caller holds m_lock.
    PostResult postImpl(uint32_t colorBufferHandle, uint32_t displayId,
                        CompletionCallback callback, bool needLockAndBind, bool repaint);
    bool post(uint32_t colorBufferHandle, uint32_t displayId, bool needLockAndBind);
    // Calls the callback exactly once in every case (at once when nothing was queued).
    void postWithCallback(uint32_t colorBufferHandle, uint32_t displayId,
                          CompletionCallback callback, bool needLockAndBind);
    // Reposts the last posted buffer to the display it was posted to. The argument is kept for
    // its callers and not used.
    bool postLastColorBuffer(uint8_t unused);
    // A guest compose record of `size` bytes (little-endian): version 1 {1, target, count,
    // layers} or version 2 {2, display id, target, count, layers}, with 56-byte layers. A record
    // shorter than its header or its layers, with too many layers or of another version is
    // refused (Failed, a line, no callback). Version 2 for a display other than 0 only tells the
    // monitor that the display shows the target.
    PostResult composeWithCallback(uint32_t size, const void* record,
                                   CompletionCallback callback);
    // Composes, waits for the composition and, with needPost, posts the target to display 0.
    bool compose(uint32_t size, const void* record, bool needPost);
    // Calls the display's on-post callback with `pixels` (may be null).
    void runOnPostCallback(unsigned char* pixels, uint32_t displayId);

    // A screenshot of a display into `pixels`, resized to the desired size (the display's when
    // 0) and turned by `rotation` quarter turns. 0; -1 with zero outputs for an unknown display,
    // a channel count other than 3 or 4, nothing posted, an impossible size or the Vulkan
    // swapchain; -2 when *byteCount is below the size needed, which it then holds.
    int getScreenshot(uint32_t channels, uint32_t* width, uint32_t* height, uint8_t* pixels,
                      uint64_t* byteCount, uint32_t displayId, uint32_t desiredWidth,
                      uint32_t desiredHeight, int32_t rotation);
    // The last frame recorded for the display (at most `bytes` bytes, the rest zeroed).
    void readRecordedPixels(void* pixels, uint32_t bytes, uint32_t displayId);
    // Makes the newest recorded frame of the display readable at once.
    void flushRecordedReadback(uint32_t displayId);
    using ReadRecordedPixelsFn = void (*)(void* pixels, uint32_t bytes, uint32_t displayId);
    using FlushRecordedReadbackFn = void (*)(uint32_t displayId);
    // Plain functions over the published frame buffer, for the monitor.
    static ReadRecordedPixelsFn getReadRecordedPixelsFn();
    static FlushRecordedReadbackFn getFlushRecordedReadbackFn();
    // Forward to the multi-display agent and return its result.
    int getDisplayColorBuffer(uint32_t displayId, uint32_t* colorBufferHandle);
    int setDisplayColorBuffer(uint32_t displayId, uint32_t colorBufferHandle);
    int createDisplayWithId(uint32_t displayId);
    int destroyDisplay(uint32_t displayId);
    int getColorBufferDisplay(uint32_t colorBufferHandle, uint32_t* displayId);
    int getDisplayPose(uint32_t displayId, int32_t* x, int32_t* y, uint32_t* width,
                       uint32_t* height);
    // The buffer posted last; 0 = none.
    uint32_t getLastPostedColorBuffer();
    // ---- End of the post block.

    // ---- Start of the sub-window block.
    // Sub-windows and the render window.
    //
    // The frame buffer's frames show in native child windows of a host window the monitor
    // gives, one per surface id. Set-up takes m_lock first, then holds the post thread while it
    // changes a window; nothing that runs on the post thread takes m_lock.

    // Creates the sub-window of `surfaceId` at (wx, wy), ww x wh, inside `parent` (again with
    // deleteExisting), or moves and resizes it; the guest frame of fbw x fbh is drawn scaled by
    // `dpr` and turned by `zRot` degrees. True when the sub-window exists and is up to date.
    // Identical arguments a second time return true at once, holding nothing.
    bool setupSubWindow(FBNativeWindowType parent, uint32_t surfaceId, int wx, int wy, int ww,
                        int wh, int fbw, int fbh, float dpr, float zRot, bool deleteExisting,
                        bool hideWindow);
    // Store the rotation of the frame in degrees, or its translation, that the post thread draws
    // with (written under m_lock while a started post thread is held: its posts read them
    // without m_lock). False when the value is already the stored one.
    bool setDisplayRotation(float zRot);
    bool setDisplayTranslation(float px, float py);
    // Unmaps the sub-window; false when the surface id has none.
    bool hideSubWindow(uint32_t surfaceId);
    // Removes every sub-window; render threads not yet past waitUntilInitialized wait for the
    // next set-up.
    void removeSubWindow();
    // The same, and one of them, with m_lock held by the caller. Each removal holds the post
    // thread, so nothing draws on a surface while it goes. The GL display and compositor stay
    // users of their surface id across removal; only a Vulkan display leaves with its window.
    void removeAllSubWindowsLocked();
    bool removeSubWindow_locked(uint32_t surfaceId);
    // A copy of the users of the surface id (m_lock held by the caller).
    std::vector<nimbrel::DisplaySurfaceUser*> getDisplaySurfaceUsers(uint32_t surfaceId);
    // The repaint callback of every sub-window: reposts the last posted buffer to the surface
    // id of the window being repainted. `target` is the window's record.
    static void subWindowRepaint(void* target);
    // ---- End of the sub-window block.

    // ---- Start of the snapshot block.
    // Snapshot.
    //
    // The frame buffer's section of a renderer snapshot: frame geometry and statistics, the
    // contexts, color buffers and window surfaces with their own records, the per-process
    // tables, around them the EGL translator's images, the Vulkan decoder state and the fence
    // syncs. Both are fatal without a GL emulation.
    void onSave(tavoro::base::Stream* stream,
                const std::shared_ptr<tavoro::snapshot::ITextureSaver>& textureSaver);
    // Disposes of every object held (running the process clean-ups and their callbacks), then
    // reads the section. The stream is untrusted: a short read, a count above its cap or a
    // record its loader refuses ends the load with an error line and false, and leaves the
    // object tables and per-process tables empty.
    bool onLoad(tavoro::base::Stream* stream,
                const std::shared_ptr<tavoro::snapshot::ITextureLoader>& textureLoader);
    // The GL emulation's own EGL context (may be none); fatal without a GL emulation.
    EGLContext getContext() const;

    // Caps on the counts a snapshot may claim.
    static constexpr int32_t kMaxSnapshotObjects = 1 << 16;          // N, M, S and K
    static constexpr int32_t kMaxSnapshotHandlesPerProcess = 1 << 20;  // n
    // ---- End of the snapshot block.

    // Main lock (taken by renderControl, virtio-gpu and snapshot paths as well).
    tavoro::base::Lock m_lock;

private:
    friend class FrameBufferTestPeer;
    friend class FrameBufferFuzzPeer;
    friend class FrameBufferServicesAdapter;

    FrameBuffer(int width, int height, bool useSubWindow);

    // The item functions of the post and readback threads. This frame buffer starts
    // neither thread; they only end a thread on Exit.
    tavoro::base::WorkerProcessingResult postWorkerFunc(Post&& post);
    tavoro::base::WorkerProcessingResult readbackWorkerFunc(Readback&& readback);
    // The steps of finalize that belong to posts, readback and sub-windows: what to remove while
    // the tables are cleared, and what to release when shutting down.
    void finalizeSubWindowsLocked();
    void finalizeForShutdownLocked();

    // Decrements a color buffer's count under m_colorBufferMapLock (never below 0: a drop at 0
    // logs) and erases the entry at 0; true when the entry left the table. (Defined with the
    // core, beside the drain.)
    bool dropColorBufferReferenceLocked(uint32_t handle);
    // The next last-reference notice: the channel's first, then the overflow list's.
    bool nextOutstandingDestroy(uint32_t* handle);
    // Makes the Vulkan display of a surface id (replacing one it held).
    void createDisplayVkForSurface(uint32_t surfaceId);
    // Sets the ready flag under s_initLock and wakes all waiters.
    static void setInitialized(bool initialized);

    // ---- Start of the private colour-buffer block.
    // Colour buffers and data buffers.
    friend class FrameBufferColorBuffersTestPeer;

    // Marks the entry opened and cancels its pending delayed close (m_colorBufferMapLock held).
    void markColorBufferOpenedLocked(uint32_t handle, ColorBufferRef& entry);
    void cancelDelayedCloseLocked(uint32_t handle, ColorBufferRef& entry);
    // Erases the entries whose delayed close is due (all with `forced`) and keeps their handles
    // for takeColorBuffersToTearDownLocked.
    void performDelayedColorBufferCloseLocked(bool forced);
    // The same at the wall-clock time `now`, in microseconds.
    void sweepDelayedColorBufferClosesLocked(bool forced, uint64_t now);
    // Runs `op` on the colour buffer under m_lock; a default result when the handle is unknown.
    template <class Op>
    auto withColorBufferLocked(uint32_t handle, Op&& op)
        -> decltype(op(std::declval<ColorBuffer&>()));
    // Under m_lock with the frame buffer's own context current; nothing without a GL emulation.
    template <class Op>
    void withPbufferContextLocked(const char* what, Op&& op);
    // Whether a Vulkan-route copy covers the whole image and fits in the caller's bytes.
    bool checkVulkanImageCopy(const char* what, uint32_t handle, int x, int y, int width,
                              int height, const void* pixels, uint64_t bytes);
    // The Vulkan-route read of both colour-buffer reads.
    bool readVulkanImage(uint32_t handle, int x, int y, int width, int height, void* pixels,
                         uint64_t pixelsSize);
    // Makes the Vulkan buffer of a new entry, or erases the entry again.
    bool setupVkBufferOrForget(uint32_t handle, uint64_t size, uint32_t memoryProperty);
    // The buffer when [offset, offset + size) lies inside it; none with an error line.
    std::shared_ptr<Buffer> findBufferInRange(const char* what, uint32_t handle, uint64_t offset,
                                              uint64_t size);

    // Handles whose entries delayed closes erased, until their Vulkan images are torn down
    // (m_lock).
    std::vector<uint32_t> m_colorBuffersToTearDown;
    // ---- End of the private colour-buffer block.

    // ---- Start of the private process block.
    // Process resources and platform resources.
    friend class FrameBufferProcessTestPeer;

    void waitForProcessRenderThreads(uint64_t puid);
    std::unique_ptr<nimbrel::BorrowedImageInfo> borrowColorBufferGl(uint32_t handle);
    // ---- End of the private process block.

    // ---- Start of the private EGL block.
    // Contexts, window surfaces, images and fences.

    // A guest entry point's test: false, with the refusal's line, without a GL emulation.
    bool hasEmulationGlOrLog(const char* refusal) const;
    // Whether the calling thread (whose GL part is `threadGl`, or null) may use or destroy the
    // context or window surface: its process or the thread itself made it, or the caller is no
    // render thread.
    bool callerOwnsContextLocked(RenderThreadInfoGl* threadGl, uint32_t handle) const;
    bool callerOwnsWindowSurfaceLocked(RenderThreadInfoGl* threadGl, uint32_t handle) const;
    // Whether the calling guest connection would reach an image another guest process made.
    bool imageOfAnotherProcessLocked(uint32_t handle) const;
    // The guest check of an image a GLES command names: false, with the refusal's line, when
    // the image is another process's.
    bool guestMayNameEmulatedEglImage(const char* operation, uint32_t handle) const;
    // Drops the reference a window surface holds on its attached color buffer (none for handle
    // 0 or guest-managed lifetimes) and adds the handles whose entries went, the delayed closes'
    // too, to `tearDowns`.
    void dropWindowSurfaceColorBufferLocked(uint32_t colorBufferHandle,
                                            std::vector<uint32_t>* tearDowns);
    // ---- End of the private EGL block.
    // ---- Start of the private post block.
    // Posts, compositions, readback and screenshots.
    friend class FrameBufferPostTestPeer;
    class PostWorkerServices;

    // postImpl with m_lock held; `markGuestPosted` sets m_guestPostedAFrame unless Failed.
    PostResult postImplLocked(uint32_t colorBufferHandle, uint32_t displayId,
                              CompletionCallback callback, bool repaint, bool markGuestPosted);
    // The FPS line and the recorded displays of one post (m_lock held).
    void countFrameLocked();
    void feedRecordedDisplaysLocked(const std::shared_ptr<ColorBuffer>& posted, bool repaint);
    // Creates the post worker and starts the post thread, once.
    void startPostThread();
    // Stops the post thread (Exit, join) and destroys the post worker.
    void stopPostThread();

    std::once_flag m_postThreadOnce;
    std::shared_ptr<PostWorkerServices> m_postWorkerServices;  // complete only in its own file
    // The display of the last post; reposts go there.
    uint32_t m_lastPostedDisplay = 0;
    // Guards the entries of m_onPost for lookups made without m_lock (recorded pixels, flushes,
    // which the on-post callback itself may call); changes take m_lock, then this.
    std::mutex m_onPostLock;
    // ---- End of the private post block.

    // ---- Start of the private sub-window block.
    // Sub-windows and the render window.
    friend class RenderWindow;
    friend struct RenderWindowMessage;
    friend class FrameBufferSubWindowTestPeer;
    class PostThreadHold;

    // What a sub-window's repaint callback is given: one per surface id ever set up, kept for
    // the frame buffer's life, since a repaint already running when its window goes may still
    // read it (m_lock).
    struct SubWindowRepaintTarget {
        FrameBuffer* frameBuffer;
        uint32_t surfaceId;
    };
    SubWindowRepaintTarget* repaintTargetLocked(uint32_t surfaceId);
    // Removal with the post thread already held.
    void removeSubWindowHeldLocked(uint32_t surfaceId);

    std::unordered_map<uint32_t, std::unique_ptr<SubWindowRepaintTarget>>
        m_subWindowRepaintTargets;
    // ---- End of the private sub-window block.

    // ---- Start of the private snapshot block.
    // Snapshot.
    using ProcHandleSets = std::unordered_map<uint64_t, std::unordered_set<uint32_t>>;
    void saveProcOwnedCollection(tavoro::base::Stream* stream, const ProcHandleSets& table);
    // False (with the table holding what was read) on a short stream or a count above its cap.
    bool loadProcOwnedCollection(tavoro::base::Stream* stream, ProcHandleSets* table);
    // Load's first step: every object and per-process record goes, the process clean-ups and
    // their callbacks run (m_lock is released around the Vulkan tear-downs and callbacks).
    void disposeObjectsForLoadLocked();
    // Leaves the object and per-process tables empty after a refused load; returns the colour
    // buffers dropped, whose Vulkan side the caller ends once m_lock is released.
    [[nodiscard]] std::vector<uint32_t> clearTablesAfterFailedLoadLocked();
    // Empties the colour-buffer table (under m_colorBufferMapLock) and returns the handles it
    // held, for the Vulkan tear-downs after m_lock is released.
    [[nodiscard]] std::vector<uint32_t> takeAllColorBuffersLocked();
    // The section after the images, items 2 to 21, read under m_lock; false when refused.
    bool loadTablesLocked(tavoro::base::Stream* stream);
    // ---- End of the private snapshot block.

    // ---- Process-wide statics.
    static std::atomic<FrameBuffer*> s_frameBuffer;
    static uint32_t s_nextHandle;  // last handle given out (m_lock)
    static std::atomic<bool> s_initialized;
    // s_initLock and s_initCondition, made on first use and never destroyed.
    struct InitRecord {
        std::mutex s_initLock;
        std::condition_variable s_initCondition;
        // Counts the settings of the flag to true, so that a waiter also leaves when the flag
        // was set and cleared again while it slept (finalisation of a failed initialisation).
        uint64_t releases = 0;
        uint32_t waiting = 0;  // threads asleep in waitUntilInitialized
    };
    static InitRecord& initRecord();

    // ---- Members, in declaration order.
    int32_t m_windowX = 0;
    int32_t m_windowY = 0;
    int32_t m_framebufferWidth;
    int32_t m_framebufferHeight;
    std::atomic<int32_t> m_windowWidth;
    std::atomic<int32_t> m_windowHeight;
    float m_dpr = 0;
    bool m_useSubWindow;
    bool m_showFpsStats;
    int32_t m_fpsFrameCount = 0;
    int64_t m_fpsStartTimeMs = 0;
    // (m_lock is declared with the public operations.)
    // Shared by render threads while they decode GLES; exclusive while contexts are created or
    // destroyed and while an EGL image is created.
    tavoro::base::ReadWriteLock m_contextStructureLock;
    // Guards m_colorBuffers and m_colorBufferDelayedCloseList.
    tavoro::base::Lock m_colorBufferMapLock;
    FBNativeWindowType m_nativeWindow = 0;
    std::unordered_map<uint32_t, std::shared_ptr<nimbrel::EmulatedEglContext>> m_contexts;
    std::unordered_map<uint32_t, std::shared_ptr<nimbrel::EmulatedEglImage>> m_images;
    // Window surfaces with the handle of the attached color buffer (0 = none).
    std::unordered_map<uint32_t,
                       std::pair<std::shared_ptr<nimbrel::EmulatedEglWindowSurface>, uint32_t>>
        m_windowSurfaces;
    std::unordered_map<uint32_t, ColorBufferRef> m_colorBuffers;
    std::unordered_map<uint32_t, BufferRef> m_buffers;
    std::unordered_map<uint32_t, uint32_t> m_windowSurfaceToColorBuffer;
    std::vector<ColorBufferCloseInfo> m_colorBufferDelayedCloseList;  // in time order
    std::unordered_map<uint32_t, FBNativeWindowType> m_subWindows;
    uint32_t m_lastPostedColorBuffer = 0;
    // The frame's rotation and translation: written under m_lock with a started post thread
    // held, read under either.
    float m_zRot = 0;
    float m_px = 0;
    float m_py = 0;
    bool m_guestPostedAFrame = false;
    std::map<uint32_t, OnPostEntry> m_onPost;
    nimbrel::ReadbackWorkerGl* m_readbackWorker = nullptr;
    tavoro::base::WorkerThread<Readback> m_readbackThread;
    std::atomic<bool> m_readbackThreadStarted{false};
    std::string m_graphicsAdapterVendor;
    std::string m_graphicsAdapterName;
    std::string m_graphicsApiVersion;
    std::string m_graphicsApiExtensions;
    std::string m_graphicsDeviceExtensions;
    std::unordered_map<uint64_t, std::unordered_multiset<uint32_t>> m_procOwnedColorBuffers;
    // Changed under m_lock and m_procOwnedImagesLock; read under either. Render threads check a
    // guest's image in the middle of a packet, under the context structure lock, which m_lock
    // precedes: they take only the small lock.
    std::unordered_map<uint64_t, std::unordered_set<uint32_t>> m_procOwnedEmulatedEglImages;
    mutable tavoro::base::Lock m_procOwnedImagesLock;
    std::unordered_map<uint64_t, std::unordered_set<uint32_t>> m_procOwnedEmulatedEglContexts;
    std::unordered_map<uint64_t, std::unordered_set<uint32_t>>
        m_procOwnedEmulatedEglWindowSurfaces;
    std::unordered_map<uint64_t, std::unordered_map<void*, std::function<void()>>>
        m_procOwnedCleanupCallbacks;
    ProcessResourcesTable m_procOwnedResources;
    bool m_shuttingDown = false;
    const bool m_refCountPipeEnabled;
    const bool m_noDelayCloseColorBufferEnabled;
    std::unique_ptr<PostWorker> m_postWorker;
    std::atomic<bool> m_postThreadStarted{false};
    tavoro::base::WorkerThread<Post> m_postThread;
    bool m_vulkanInteropSupported = false;
    bool m_guestUsesMorvel = false;
    bool m_guestManagedColorBufferLifetime = false;
    static constexpr size_t kOutstandingColorBufferDestroysCapacity = 1024;
    tavoro::base::MessageChannel<uint32_t, kOutstandingColorBufferDestroysCapacity>
        m_outstandingColorBufferDestroys;
    // Notices the channel could not hold, drained with it.
    std::mutex m_overflowDestroysLock;
    std::vector<uint32_t> m_overflowColorBufferDestroys;
    size_t m_overflowDestroysNext = 0;  // the first notice of the list not drained yet
    std::unique_ptr<nimbrel::EmulationGl> m_emulationGl;
    nimbrel::DisplayGl* m_displayGl = nullptr;
    nimbrel::Compositor* m_compositor = nullptr;
    bool m_useVulkanComposition = false;
    std::unordered_map<uint32_t, std::unique_ptr<DisplayVk>> m_displaysVk;
    VkInstance m_vkInstance = VK_NULL_HANDLE;
    std::unique_ptr<RenderDoc> m_renderDoc;
    std::unordered_map<uint32_t, std::unique_ptr<nimbrel::DisplaySurface>> m_displaySurfaces;
    std::unordered_map<uint32_t, std::vector<nimbrel::DisplaySurfaceUser*>>
        m_displaySurfaceUsers;
    std::array<uint8_t, 16> m_vulkanUUID{};
    std::unordered_map<void*, PlatformEglContextInfo> m_platformEglContexts;
    std::unique_ptr<tavoro::base::MetricsLogger> m_logger;
    std::unique_ptr<cindra::HealthMonitor<>> m_healthMonitor;
    std::unique_ptr<cindra::GfxApiLogger> m_gfxApiLogger;
};

// What render threads use of the frame buffer: a process-wide adapter that waits for readiness,
// then reaches FrameBuffer::s_frameBuffer.
FrameBufferServices& frameBufferServices();
