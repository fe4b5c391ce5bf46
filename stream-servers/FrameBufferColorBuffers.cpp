// The frame buffer's colour buffers (creation, guest reference counts, delayed closes), their
// contents (reads, updates, YUV plane textures, binds, size queries) and its data buffers.
//
// Every argument here may come from a guest. A failure a guest can cause refuses the request
// with an error line (handle 0, false, nothing done) and leaves every other object as it was.
// Vulkan images are torn down only while m_lock is free, since the Vulkan side calls back into
// the frame buffer.

#include <GLES3/gl3.h>

#include <algorithm>
#include <cinttypes>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Log.h"
#include "base/System.h"
#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/YUVConverter.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace {

using tavoro::base::AutoLock;
namespace fc = tavoro::featurecontrol;

// Vulkan memory that lives on the device.
constexpr uint32_t kDeviceLocalMemory = 1;

// Colour buffers created now keep their first reference for the creating process (guests of
// API levels 1 to 25 do not open the buffers they create).
bool earlyGuest() {
    int apiLevel = -1;
    cindra::getPemviInfo(nullptr, &apiLevel);
    return apiLevel >= 1 && apiLevel <= 25;
}

bool vulkanTwinsWanted(bool guestUsesMorvel) {
    return guestUsesMorvel || fc::isEnabled(fc::VulkanNativeSwapchain);
}

// Removes one reference of `handle` from a process's multiset; false when it held none.
bool dropProcessReference(std::unordered_map<uint64_t, std::unordered_multiset<uint32_t>>& owned,
                          uint64_t puid, uint32_t handle) {
    auto process = owned.find(puid);
    if (process == owned.end()) return false;
    auto element = process->second.find(handle);
    if (element == process->second.end()) return false;
    process->second.erase(element);
    return true;
}

// Records a color buffer reference the calling thread took: against its guest process, else
// (a render thread without a process id) against the thread. The host's own references have
// no owner.
void recordCallerReference(std::unordered_map<uint64_t, std::unordered_multiset<uint32_t>>& owned,
                           uint32_t handle) {
    RenderThreadInfo* info = RenderThreadInfo::get();
    if (!info) return;
    if (const uint64_t puid = info->m_puid.load()) {
        owned[puid].insert(handle);
    } else {
        info->m_colorBufferReferences.insert(handle);
    }
}

// Takes one reference of `handle` the calling thread holds out of its records; false when it
// holds none. The host holds all (nothing is recorded for it); a render thread holds what its
// process took and what the thread took before it had a process id.
bool takeCallerReference(std::unordered_map<uint64_t, std::unordered_multiset<uint32_t>>& owned,
                         uint32_t handle) {
    RenderThreadInfo* info = RenderThreadInfo::get();
    if (!info) return true;
    if (const uint64_t puid = info->m_puid.load();
        puid && dropProcessReference(owned, puid, handle)) {
        return true;
    }
    auto element = info->m_colorBufferReferences.find(handle);
    if (element == info->m_colorBufferReferences.end()) return false;
    info->m_colorBufferReferences.erase(element);
    return true;
}

// Plane textures one YUV frame of `format` has here: 3 (Y, U, V), 2 (Y, UV) or none.
uint32_t planesPerFrame(uint32_t format) {
    switch (format) {
        case FRAMEWORK_FORMAT_YUV_420_888:
            return 3;
        case FRAMEWORK_FORMAT_NV12:
            return 2;
        default:
            return 0;
    }
}

}  // namespace

// ---- Colour buffers: creation.

uint32_t FrameBuffer::createColorBuffer(int width, int height, GLenum internalFormat,
                                        FrameworkFormat frameworkFormat) {
    std::vector<uint32_t> swept;
    uint32_t handle = 0;
    {
        AutoLock lock(m_lock);
        processPendingColorBufferDestroys();
        swept = takeColorBuffersToTearDownLocked();
        AutoLock mapLock(m_colorBufferMapLock);
        handle = createColorBufferWithHandleLocked(width, height, internalFormat, frameworkFormat,
                                                   nextFreeHandleLocked());
    }
    teardownVkColorBuffers(swept);
    return handle;
}

uint32_t FrameBuffer::createColorBufferWithHandle(int width, int height, GLenum internalFormat,
                                                  FrameworkFormat frameworkFormat,
                                                  uint32_t handle) {
    std::vector<uint32_t> swept;
    std::shared_ptr<ColorBuffer> made;
    {
        AutoLock lock(m_lock);
        processPendingColorBufferDestroys();
        swept = takeColorBuffersToTearDownLocked();
        AutoLock mapLock(m_colorBufferMapLock);
        if (handle == 0) {
            // 0 is the answer for a failure: a buffer under it could never be told apart.
            ERR("FB: createColorBufferWithHandle refused handle 0");
        } else if (m_colorBuffers.count(handle)) {
            ERR("FB: createColorBufferWithHandle cb handle %#x already exists", handle);
            handle = 0;
        } else {
            handle = createColorBufferWithHandleLocked(width, height, internalFormat,
                                                       frameworkFormat, handle);
            if (handle) made = m_colorBuffers[handle].cb;
        }
    }
    teardownVkColorBuffers(swept);
    if (!handle || !vulkanTwinsWanted(m_guestUsesMorvel)) return handle;

    // The Vulkan side reads the buffer's size and formats back through getColorBufferInfo, so
    // m_lock stays free while it makes the image.
    if (setupVkColorBuffer(handle, m_guestUsesMorvel, kDeviceLocalMemory, nullptr, nullptr,
                           nullptr, nullptr)) {
        return handle;
    }
    ERR("Failed to set up color buffer, Format:%u Width:%d Height:%d", internalFormat, width,
        height);
    AutoLock lock(m_lock);
    AutoLock mapLock(m_colorBufferMapLock);
    auto entry = m_colorBuffers.find(handle);
    if (entry != m_colorBuffers.end() && entry->second.cb == made) {
        cancelDelayedCloseLocked(handle, entry->second);
        m_colorBuffers.erase(entry);
        if (!m_refCountPipeEnabled && earlyGuest()) {
            takeCallerReference(m_procOwnedColorBuffers, handle);
        }
    }
    return 0;
}

uint32_t FrameBuffer::createColorBufferWithHandleLocked(int width, int height,
                                                        GLenum internalFormat,
                                                        FrameworkFormat frameworkFormat,
                                                        uint32_t handle) {
    EGLDisplay display = EGL_NO_DISPLAY;
    nimbrel::ContextHelper* helper = nullptr;
    nimbrel::TextureDraw* textureDraw = nullptr;
    bool fastBlit = false;
    if (!m_emulationGl && !m_guestUsesMorvel) {
        ERR("Failed to create color buffer %#x: no GL emulation to hold it.", handle);
        return 0;
    }
    if (m_emulationGl) {
        display = m_emulationGl->getEGLDisplay();
        helper = getPbufferSurfaceContextHelper();
        textureDraw = m_emulationGl->getTextureDraw();
        fastBlit = m_emulationGl->isFastBlitSupported();
    }
    // Negative sizes are refused by the colour buffer as the huge sizes they become.
    std::shared_ptr<ColorBuffer> cb =
        ColorBuffer::create(display, uint32_t(width), uint32_t(height), internalFormat,
                            frameworkFormat, handle, helper, textureDraw, fastBlit,
                            m_guestUsesMorvel);
    if (!cb) {
        ERR("Failed to create color buffer. format:%u width:%d height:%d", internalFormat, width,
            height);
        return 0;
    }

    const bool early = !m_refCountPipeEnabled && earlyGuest();
    ColorBufferRef entry;
    entry.cb = std::move(cb);
    entry.refcount = (m_refCountPipeEnabled || early) ? 1 : 0;
    if (!m_refCountPipeEnabled && !early) entry.creatorPuid = RenderThreadInfo::currentPuid();
    if (!m_colorBuffers.try_emplace(handle, std::move(entry)).second) {
        ERR("FB: createColorBufferWithHandleLocked cb handle %#x already exists", handle);
        return 0;
    }
    if (early) recordCallerReference(m_procOwnedColorBuffers, handle);
    return handle;
}

// ---- Colour buffers: references and closes.

void FrameBuffer::cancelDelayedCloseLocked(uint32_t handle, ColorBufferRef& entry) {
    if (entry.closedTs == 0) return;
    auto record = std::lower_bound(
        m_colorBufferDelayedCloseList.begin(), m_colorBufferDelayedCloseList.end(),
        entry.closedTs,
        [](const ColorBufferCloseInfo& info, uint64_t ts) { return info.ts < ts; });
    for (; record != m_colorBufferDelayedCloseList.end() && record->ts == entry.closedTs;
         ++record) {
        if (record->cbHandle == handle) {
            record->cbHandle = 0;
            break;
        }
    }
    entry.closedTs = 0;
}

void FrameBuffer::markColorBufferOpenedLocked(uint32_t handle, ColorBufferRef& entry) {
    entry.opened = true;
    cancelDelayedCloseLocked(handle, entry);
}

int FrameBuffer::openColorBuffer(uint32_t handle) {
    if (m_refCountPipeEnabled) return 0;
    AutoLock lock(m_lock);
    {
        AutoLock mapLock(m_colorBufferMapLock);
        auto entry = m_colorBuffers.find(handle);
        if (entry == m_colorBuffers.end()) {
            ERR("FB: openColorBuffer cb handle %#x not found", handle);
            return -1;
        }
        if (entry->second.refcount == UINT32_MAX) {
            ERR("FB: openColorBuffer cb handle %#x has too many references", handle);
            return -1;
        }
        ++entry->second.refcount;
        markColorBufferOpenedLocked(handle, entry->second);
    }
    recordCallerReference(m_procOwnedColorBuffers, handle);
    return 0;
}

void FrameBuffer::closeColorBuffer(uint32_t handle) {
    if (m_refCountPipeEnabled) return;
    std::vector<uint32_t> teardown;
    {
        AutoLock lock(m_lock);
        // Color buffers are shared by handle, but a guest connection drops only a reference it
        // took itself.
        bool closed = false;
        if (takeCallerReference(m_procOwnedColorBuffers, handle)) {
            closed = closeColorBufferLocked(handle, false);
        } else {
            ERR("FB: closeColorBuffer cb handle %#x: this guest connection holds no reference "
                "to it; refused (process %llu)",
                handle, static_cast<unsigned long long>(RenderThreadInfo::currentPuid()));
        }
        teardown = takeColorBuffersToTearDownLocked();
        if (closed) teardown.push_back(handle);
    }
    teardownVkColorBuffers(teardown);
}

bool FrameBuffer::closeColorBufferLocked(uint32_t handle, bool forced) {
    if (m_refCountPipeEnabled) return false;
    // One reading of the clock serves the close and its sweep, so a close queued now is due at
    // the next sweep at the earliest, never at its own.
    const uint64_t now = tavoro::base::wallClockUs();
    bool erased = false;
    {
        AutoLock mapLock(m_colorBufferMapLock);
        const bool closeNow = m_noDelayCloseColorBufferEnabled || forced;
        auto entry = m_colorBuffers.find(handle);
        if (entry == m_colorBuffers.end()) return false;
        ColorBufferRef& ref = entry->second;
        if (ref.refcount == 0) {
            // Counts never wrap: a close without a reference would keep the buffer for good.
            ERR("FB: closeColorBuffer cb handle %#x closed with no reference left", handle);
        } else if (--ref.refcount == 0) {
            if (closeNow) {
                cancelDelayedCloseLocked(handle, ref);
                m_colorBuffers.erase(entry);
                erased = true;
            } else {
                ref.closedTs = now;
                m_colorBufferDelayedCloseList.push_back({now, handle});
            }
        }
    }
    sweepDelayedColorBufferClosesLocked(false, now);
    return erased;
}

void FrameBuffer::performDelayedColorBufferCloseLocked(bool forced) {
    sweepDelayedColorBufferClosesLocked(forced, tavoro::base::wallClockUs());
}

void FrameBuffer::sweepDelayedColorBufferClosesLocked(bool forced, uint64_t now) {
    AutoLock mapLock(m_colorBufferMapLock);
    auto record = m_colorBufferDelayedCloseList.begin();
    for (; record != m_colorBufferDelayedCloseList.end() && (forced || record->ts + 1 <= now);
         ++record) {
        if (record->cbHandle != 0 && m_colorBuffers.erase(record->cbHandle)) {
            m_colorBuffersToTearDown.push_back(record->cbHandle);
        }
    }
    m_colorBufferDelayedCloseList.erase(m_colorBufferDelayedCloseList.begin(), record);
}

std::vector<uint32_t> FrameBuffer::takeColorBuffersToTearDownLocked() {
    std::vector<uint32_t> handles;
    handles.swap(m_colorBuffersToTearDown);
    return handles;
}

void FrameBuffer::teardownVkColorBuffers(const std::vector<uint32_t>& handles) {
    for (uint32_t handle : handles) teardownVkColorBuffer(handle);
}

void FrameBuffer::teardownVkColorBuffersOutsideLock(const std::vector<uint32_t>& handles) {
    if (handles.empty()) return;
    m_lock.unlock();
    teardownVkColorBuffers(handles);
    m_lock.lock();
}

std::vector<uint32_t> FrameBuffer::takeAllColorBuffersLocked() {
    std::vector<uint32_t> handles;
    handles.reserve(m_colorBuffers.size());
    for (const auto& [handle, ref] : m_colorBuffers) handles.push_back(handle);
    m_colorBuffers.clear();
    return handles;
}

void FrameBuffer::setGuestOwnsColorBufferLifetime(bool guestManaged) {
    AutoLock lock(m_lock);
    m_guestManagedColorBufferLifetime = guestManaged;
}

// ---- Colour buffer contents.

template <class Op>
auto FrameBuffer::withColorBufferLocked(uint32_t handle, Op&& op) -> decltype(op(
    std::declval<ColorBuffer&>())) {
    using Result = decltype(op(std::declval<ColorBuffer&>()));
    AutoLock lock(m_lock);
    std::shared_ptr<ColorBuffer> cb = findColorBuffer(handle);
    if (!cb) {
        if constexpr (std::is_void_v<Result>) {
            return;
        } else {
            return Result{};
        }
    }
    return op(*cb);
}

bool FrameBuffer::checkVulkanImageCopy(const char* what, uint32_t handle, int x, int y,
                                       int width, int height, const void* pixels,
                                       uint64_t bytes) {
    std::shared_ptr<ColorBuffer> cb = findColorBuffer(handle);
    if (!cb) {
        ERR("Failed to %s ColorBuffer:%d, not found.", what, handle);
        return false;
    }
    if (x != 0 || y != 0 || width < 0 || height < 0 || uint32_t(width) != cb->getWidth() ||
        uint32_t(height) != cb->getHeight()) {
        ERR("Failed to %s ColorBuffer:%d, unhandled subrect.", what, handle);
        return false;
    }
    if (!pixels || bytes < cb->getNumBytes()) {
        ERR("Failed to %s ColorBuffer:%d, %" PRIu64 " bytes cannot hold its %zu.", what, handle,
            bytes, cb->getNumBytes());
        return false;
    }
    return true;
}

bool FrameBuffer::readVulkanImage(uint32_t handle, int x, int y, int width, int height,
                                  void* pixels, uint64_t pixelsSize) {
    return checkVulkanImageCopy("read from", handle, x, y, width, height, pixels, pixelsSize) &&
           readColorBufferToBytes(handle, x, y, uint32_t(width), uint32_t(height), pixels,
                                  pixelsSize);
}

bool FrameBuffer::readColorBuffer(uint32_t handle, int x, int y, int width, int height,
                                  GLenum format, GLenum type, void* pixels, uint64_t pixelsSize) {
    if (m_guestUsesMorvel) return readVulkanImage(handle, x, y, width, height, pixels, pixelsSize);
    return withColorBufferLocked(handle, [&](ColorBuffer& cb) {
        return cb.readPixels(x, y, width, height, format, type, pixels, pixelsSize);
    });
}

void FrameBuffer::readColorBufferYUV(uint32_t handle, int x, int y, int width, int height,
                                     void* pixels, uint64_t pixelsSize) {
    if (m_guestUsesMorvel) {
        // The Vulkan image is read whole, in its own layout, as for any other read.
        readVulkanImage(handle, x, y, width, height, pixels, pixelsSize);
        return;
    }
    withColorBufferLocked(handle, [&](ColorBuffer& cb) {
        cb.readPixelsYUVCached(x, y, width, height, pixels, pixelsSize);
    });
}

bool FrameBuffer::updateColorBuffer(uint32_t handle, int x, int y, int width, int height,
                                    GLenum format, GLenum type, const void* pixels,
                                    uint64_t pixelsSize) {
    if (width == 0 || height == 0) return false;
    if (m_guestUsesMorvel) {
        uint32_t bufferWidth = 0;
        uint32_t bufferHeight = 0;
        FrameworkFormat frameworkFormat = FRAMEWORK_FORMAT_GL_COMPATIBLE;
        {
            AutoLock lock(m_lock);
            std::shared_ptr<ColorBuffer> cb = findColorBuffer(handle);
            if (!cb) return false;
            bufferWidth = cb->getWidth();
            bufferHeight = cb->getHeight();
            frameworkFormat = cb->getFrameworkFormat();
        }
        if (frameworkFormat != FRAMEWORK_FORMAT_GL_COMPATIBLE) {
            // A whole frame of the buffer's size is converted from the caller's bytes.
            const uint64_t frame =
                nimbrel::getYUVLayoutSize(int(bufferWidth), int(bufferHeight), frameworkFormat);
            if (!pixels || frame == 0 || pixelsSize < frame) {
                ERR("Failed to update ColorBuffer:%d, %" PRIu64
                    " bytes cannot hold its %" PRIu64 "-byte frame.",
                    handle, pixelsSize, frame);
                return false;
            }
            return subUpdateVkYuv(handle, bufferWidth, bufferHeight, pixels, pixelsSize,
                                  int32_t(frameworkFormat));
        }
        if (!checkVulkanImageCopy("update", handle, x, y, width, height, pixels, pixelsSize)) {
            return false;
        }
        return updateColorBufferFromBytes(handle, x, y, uint32_t(width), uint32_t(height),
                                          pixels, pixelsSize);
    }
    return withColorBufferLocked(handle, [&](ColorBuffer& cb) {
        return cb.subUpdate(x, y, width, height, format, type, pixels, pixelsSize);
    });
}

bool FrameBuffer::replaceColorBufferContents(uint32_t handle, const void* bytes, size_t size) {
    return withColorBufferLocked(
        handle, [&](ColorBuffer& cb) { return cb.replaceContents(bytes, size); });
}

bool FrameBuffer::readColorBufferContents(uint32_t handle, size_t* size, void* bytes) {
    return withColorBufferLocked(
        handle, [&](ColorBuffer& cb) { return cb.readContents(size, bytes); });
}

bool FrameBuffer::waitColorBufferGlWork(uint32_t handle, uint64_t timeoutNs) {
    return withColorBufferLocked(
        handle, [&](ColorBuffer& cb) { return cb.waitForGlWork(timeoutNs); });
}

bool FrameBuffer::getColorBufferInfo(uint32_t handle, int* width, int* height,
                                     GLint* internalFormat, FrameworkFormat* frameworkFormat) {
    return withColorBufferLocked(handle, [&](ColorBuffer& cb) {
        *width = int(cb.getWidth());
        *height = int(cb.getHeight());
        *internalFormat = GLint(cb.getInternalFormat());
        if (frameworkFormat) *frameworkFormat = cb.getFrameworkFormat();
        return true;
    });
}

bool FrameBuffer::bindColorBufferToTexture(uint32_t handle) {
    return withColorBufferLocked(handle, [](ColorBuffer& cb) { return cb.bindToTexture(); });
}

bool FrameBuffer::bindColorBufferImageToTexture2D(uint32_t handle) {
    return withColorBufferLocked(handle,
                                 [](ColorBuffer& cb) { return cb.bindToCurrentTexture(); });
}

bool FrameBuffer::bindColorBufferToRenderbuffer(uint32_t handle) {
    return withColorBufferLocked(handle, [](ColorBuffer& cb) { return cb.bindToRenderbuffer(); });
}

// ---- YUV plane textures, made and used in the frame buffer's own context.

template <class Op>
void FrameBuffer::withPbufferContextLocked(const char* what, Op&& op) {
    AutoLock lock(m_lock);
    if (!m_emulationGl) {
        ERR("%s: no GL emulation.", what);
        return;
    }
    nimbrel::ScopedContextBind bind(getPbufferSurfaceContextHelper());
    if (!bind.isOk()) {
        ERR("%s: the frame buffer's context cannot be made current.", what);
        return;
    }
    op();
}

void FrameBuffer::createYuvPlaneTextures(uint32_t type, uint32_t count, int width, int height,
                                         uint32_t* names, uint64_t namesCapacity) {
    const uint32_t planes = planesPerFrame(type);
    if (planes == 0) return;
    if (!names || uint64_t(count) * planes > namesCapacity) {
        ERR("createYuvPlaneTextures: %u frames of %u planes do not fit in %" PRIu64 " names",
            count, planes, namesCapacity);
        return;
    }
    withPbufferContextLocked("createYuvPlaneTextures", [&] {
        const auto format = FrameworkFormat(type);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t* frame = names + uint64_t(i) * planes;
            nimbrel::createYUVPlaneTexture(GL_TEXTURE0, width, height, format,
                                           nimbrel::YUVPlane::Y, frame);
            if (planes == 3) {
                nimbrel::createYUVPlaneTexture(GL_TEXTURE1, width / 2, height / 2, format,
                                               nimbrel::YUVPlane::U, frame + 1);
                nimbrel::createYUVPlaneTexture(GL_TEXTURE2, width / 2, height / 2, format,
                                               nimbrel::YUVPlane::V, frame + 2);
            } else {
                nimbrel::createYUVPlaneTexture(GL_TEXTURE1, width / 2, height / 2, format,
                                               nimbrel::YUVPlane::UV, frame + 1);
            }
        }
    });
}

void FrameBuffer::destroyYuvPlaneTextures(uint32_t type, uint32_t count, const uint32_t* names,
                                          uint64_t namesCount) {
    const uint32_t planes = planesPerFrame(type);
    if (planes == 0) return;
    const uint64_t total = uint64_t(count) * planes;
    if (!names || total > namesCount || total > uint64_t(INT32_MAX)) {
        ERR("destroyYuvPlaneTextures: %u frames of %u planes do not fit in %" PRIu64 " names",
            count, planes, namesCount);
        return;
    }
    withPbufferContextLocked("destroyYuvPlaneTextures",
                             [&] { s_gles2.glDeleteTextures(GLsizei(total), names); });
}

void FrameBuffer::uploadYuvPlaneTextures(uint32_t type, const uint32_t* textures, void* privData,
                                         YuvPlaneUpdater updater) {
    const uint32_t planes = planesPerFrame(type);
    if (!updater || (planes && !textures)) return;
    withPbufferContextLocked("uploadYuvPlaneTextures", [&] {
        uint32_t hostNames[3] = {0, 0, 0};
        for (uint32_t i = 0; i < planes; ++i) hostNames[i] = s_gles2.glGetGlobalTexName(textures[i]);
        updater(privData, type, hostNames);
    });
}

void FrameBuffer::swapYuvPlaneTexturesIntoColorBuffer(uint32_t handle, int x, int y, int width,
                                                      int height, GLenum format, GLenum type,
                                                      uint32_t textureType, uint32_t* textures) {
    const bool found = withColorBufferLocked(handle, [&](ColorBuffer& cb) {
        cb.swapYUVTextures(FrameworkFormat(textureType), textures);
        return true;
    });
    // Redraws the buffer from the planes just swapped in.
    if (found) updateColorBuffer(handle, x, y, width, height, format, type, nullptr, 0);
}

// ---- Data buffers.

uint32_t FrameBuffer::createBufferWithHandleLocked(uint64_t size, uint32_t handle) {
    if (handle == 0) {
        ERR("Buffer refused handle 0");
        return 0;
    }
    if (m_buffers.count(handle)) {
        ERR("Buffer already exists with handle %u", handle);
        return 0;
    }
    // Without a GL emulation there is no context to bind. The record keeps the bytes unless
    // reads and updates go to the Vulkan storage.
    nimbrel::ContextHelper* helper = m_emulationGl ? getPbufferSurfaceContextHelper() : nullptr;
    std::shared_ptr<Buffer> buffer = Buffer::create(size, handle, helper, !m_guestUsesMorvel);
    if (!buffer) {
        ERR("Create buffer failed.");
        return 0;
    }
    BufferRef& entry = m_buffers[handle];
    entry.buffer = std::move(buffer);
    if (RenderThreadInfo* info = RenderThreadInfo::get()) {
        entry.ownerPuid = info->m_puid.load();
        if (!entry.ownerPuid) entry.ownerThread = info->m_serial;
    }
    return handle;
}

uint32_t FrameBuffer::createBuffer(uint64_t size, uint32_t memoryProperty) {
    uint32_t handle = 0;
    {
        AutoLock lock(m_lock);
        AutoLock mapLock(m_colorBufferMapLock);
        handle = createBufferWithHandleLocked(size, nextFreeHandleLocked());
    }
    if (!handle) return 0;
    return setupVkBufferOrForget(handle, size, memoryProperty) ? handle : 0;
}

uint32_t FrameBuffer::createBufferWithHandle(uint64_t size, uint32_t handle) {
    {
        AutoLock lock(m_lock);
        AutoLock mapLock(m_colorBufferMapLock);
        handle = createBufferWithHandleLocked(size, handle);
    }
    if (!handle || !vulkanTwinsWanted(m_guestUsesMorvel)) return handle;
    return setupVkBufferOrForget(handle, size, kDeviceLocalMemory) ? handle : 0;
}

bool FrameBuffer::setupVkBufferOrForget(uint32_t handle, uint64_t size, uint32_t memoryProperty) {
    std::shared_ptr<Buffer> made = findBuffer(handle);
    // The Vulkan side reads the size back through getBufferInfo: m_lock stays free meanwhile.
    if (setupVkBuffer(handle, true, memoryProperty, nullptr, nullptr, nullptr)) return true;
    ERR("Failed to set up vk buffer size: %" PRIu64, size);
    AutoLock lock(m_lock);
    AutoLock mapLock(m_colorBufferMapLock);
    auto entry = m_buffers.find(handle);
    if (entry != m_buffers.end() && entry->second.buffer == made) m_buffers.erase(entry);
    return false;
}

void FrameBuffer::closeBuffer(uint32_t handle) {
    AutoLock lock(m_lock);
    auto entry = m_buffers.find(handle);
    if (entry == m_buffers.end()) {
        ERR("closeBuffer: buffer %u not found.", handle);
        return;
    }
    // The host closes any buffer; a guest connection only one its process (or, without a
    // process id, the connection itself) made.
    if (RenderThreadInfo* info = RenderThreadInfo::get()) {
        const uint64_t puid = info->m_puid.load();
        const BufferRef& ref = entry->second;
        const bool owner = (ref.ownerPuid && ref.ownerPuid == puid) ||
                           (ref.ownerThread && ref.ownerThread == info->m_serial);
        if (!owner) {
            ERR("closeBuffer: buffer %u belongs to another guest connection; refused (process "
                "%llu)",
                handle, static_cast<unsigned long long>(puid));
            return;
        }
    }
    teardownVkBuffer(handle);
    AutoLock mapLock(m_colorBufferMapLock);
    m_buffers.erase(handle);
}

std::shared_ptr<Buffer> FrameBuffer::findBuffer(uint32_t handle) {
    AutoLock mapLock(m_colorBufferMapLock);
    auto entry = m_buffers.find(handle);
    return entry == m_buffers.end() ? nullptr : entry->second.buffer;
}

std::shared_ptr<Buffer> FrameBuffer::findBufferInRange(const char* what, uint32_t handle,
                                                       uint64_t offset, uint64_t size) {
    std::shared_ptr<Buffer> buffer = findBuffer(handle);
    if (!buffer) {
        ERR("Failed to %s buffer: buffer %d not found.", what, handle);
        return nullptr;
    }
    if (offset > buffer->getSize() || size > buffer->getSize() - offset) {
        ERR("Failed to %s buffer: %" PRIu64 " bytes at %" PRIu64
            " lie outside buffer %d of %" PRIu64 " bytes.",
            what, size, offset, handle, buffer->getSize());
        return nullptr;
    }
    return buffer;
}

void FrameBuffer::readBuffer(uint32_t handle, uint64_t offset, uint64_t size, void* bytes) {
    if (m_guestUsesMorvel) {
        // The caller's memory holds the buffer up to the range's end.
        if (findBufferInRange("read", handle, offset, size)) {
            readBufferToBytes(handle, offset, size, bytes, offset + size);
        }
        return;
    }
    AutoLock lock(m_lock);
    if (std::shared_ptr<Buffer> buffer = findBufferInRange("read", handle, offset, size)) {
        buffer->read(offset, size, bytes);
    }
}

bool FrameBuffer::updateBuffer(uint32_t handle, uint64_t offset, uint64_t size,
                               const void* bytes) {
    if (m_guestUsesMorvel) {
        return findBufferInRange("update", handle, offset, size) &&
               updateBufferFromBytes(handle, offset, size, bytes, offset + size);
    }
    AutoLock lock(m_lock);
    std::shared_ptr<Buffer> buffer = findBufferInRange("update", handle, offset, size);
    return buffer && buffer->subUpdate(offset, size, bytes);
}

bool FrameBuffer::getBufferInfo(uint32_t handle, int32_t* size) {
    AutoLock lock(m_lock);
    std::shared_ptr<Buffer> buffer = findBuffer(handle);
    if (!buffer) return false;
    if (buffer->getSize() > uint64_t(INT32_MAX)) {
        ERR("getBufferInfo: buffer %u of %" PRIu64 " bytes is too large to report.", handle,
            buffer->getSize());
        return false;
    }
    *size = int32_t(buffer->getSize());
    return true;
}
