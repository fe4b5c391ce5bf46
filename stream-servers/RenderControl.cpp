/*
 * Carries out the rc* commands a guest sends and, in initRenderControlContext, enters their
 * handlers into the decoder's function table. The handlers are stateless functions: they reach
 * shared state through the frame buffer singleton, the PalloxSync gate and the calling thread's
 * RenderThreadInfo and RenderThreadInfoGl. Without a frame buffer, commands that need one do
 * nothing or answer a failure value such as 0 or -1. Paths that touch pixels check the guest's
 * byte count first, then call updateGlColorBufferFromVk before the GL work; window flushes and
 * colour buffer updates follow a success with updateVkColorBufferFromGl. Results meant for guest
 * memory are built in locals and copied out with memcpy, so those areas need no particular
 * alignment.
 */
#include "stream-servers/RenderControl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Tracing.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/PalloxSync.h"
#include "stream-servers/RenderControlStrings.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/apigen-codec-common/glUtils.h"
#include "stream-servers/decoders/ChecksumCalculator.h"
#include "stream-servers/decoders/TriggerWait.h"
#include "stream-servers/gl/EmulatedEglConfig.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace nimbrel {

namespace {

// Answer to a client wait on a handle that names no fence: such a fence counts as already
// signalled, so the guest goes on instead of seeing an error.
constexpr int32_t kConditionSatisfied = EGL_CONDITION_SATISFIED_KHR;  // 0x30F6
// Wraps to 0xFFFFFFAB. rcCreateDisplay puts it into the in/out id before asking for a display, so
// it is what the guest gets back if the id is not replaced.
constexpr uint32_t kRequestFreeDisplayId = static_cast<uint32_t>(-85);

// The result may be null, so callers test it before use and choose the failure value that suits
// their command.
FrameBuffer* fb() { return FrameBuffer::getFB(); }

// The frame buffer when it runs with GL emulation; otherwise none, after a line naming the call.
FrameBuffer* glFrameBuffer(const char* call) {
    FrameBuffer* frameBuffer = fb();
    // A null frame buffer skips this test and is returned below without a line; only a frame
    // buffer lacking GL emulation is logged.
    if (frameBuffer && !frameBuffer->hasEmulationGl()) {
        ERR("%s: GL/EGL emulation not enabled", call);
        return nullptr;
    }
    return frameBuffer;
}

// Rows of w x h pixels of the format and type, tightly packed, in bytes (64-bit); 0 for an
// unknown format or type, or a negative size.
uint64_t packedPixelBytes(int32_t width, int32_t height, uint32_t format, uint32_t type) {
    // Must come before the conversions to uint64_t below, where -1 would turn into 2^64 - 1.
    if (width < 0 || height < 0) return 0;
    const int32_t bits = glUtilsPixelBitSize(format, type);
    if (bits <= 0) return 0;
    // Each row is rounded up to whole bytes on its own: 5 pixels of 12 bits are 60 bits, (60 + 7)
    // / 8 = 8 bytes. The operands are widened before multiplying because 32 bits are too few:
    // 40000 x 40000 pixels of 32 bits need 6,400,000,000 bytes.
    const uint64_t rowBytes = (uint64_t(width) * uint64_t(bits) + 7) / 8;
    return rowBytes * uint64_t(height);
}

// Whether a pixel rectangle of the format and type fits in `bytes`; a line when it does not.
bool pixelsFit(const char* call, int32_t width, int32_t height, uint32_t format, uint32_t type,
               uint64_t bytes) {
    const uint64_t needed = packedPixelBytes(width, height, format, type);
    // A zero total has two meanings. 0 x 10 pixels need no bytes and may pass, but 4 x 4 of an
    // unknown format, or -1 x 4, also yields 0 and must be refused here, because 0 would satisfy
    // the size comparison below.
    if (needed == 0 && (width != 0 && height != 0)) {
        ERR("%s: refused: %dx%d pixels of format 0x%x type 0x%x have no known size", call, width,
            height, format, type);
        return false;
    }
    // An exact fit passes: 16 x 16 pixels of 32 bits need 1024 bytes, so 1024 are accepted and
    // 1023 refused.
    if (needed > bytes) {
        ERR("%s: refused: %dx%d pixels need %llu bytes, the guest sent %llu", call, width, height,
            static_cast<unsigned long long>(needed), static_cast<unsigned long long>(bytes));
        return false;
    }
    return true;
}

// ---- Handlers.

int32_t rcGetRendererVersion() {
    // The answer is a constant; both calls are made for their effects, and the gate that get()
    // returns is dropped. rcCreateSyncKHR registers the trigger wait too, so registration has to
    // tolerate being repeated.
    cindra::registerTriggerWait();
    PalloxSync::get();
    return 1;
}

// Both outputs must point to at least 4 writable bytes, as neither is tested for null. When
// EGL_FALSE is answered they are left untouched.
int32_t rcGetEGLVersion(void* major, void* minor) {
    FrameBuffer* frameBuffer = glFrameBuffer("rcGetEGLVersion");
    if (!frameBuffer) return EGL_FALSE;
    EGLint eglMajor = 0;
    EGLint eglMinor = 0;
    frameBuffer->getEmulationGl().getEglVersion(&eglMajor, &eglMinor);
    std::memcpy(major, &eglMajor, sizeof(eglMajor));
    std::memcpy(minor, &eglMinor, sizeof(eglMinor));
    return EGL_TRUE;
}

int32_t rcQueryEGLString(uint32_t name, void* buffer, int32_t bufferSize) {
    return renderControlQueryEglString(name, buffer, bufferSize);
}

int32_t rcGetGLString(uint32_t name, void* buffer, int32_t bufferSize) {
    return renderControlGetGlString(name, buffer, bufferSize);
}

// Answers the same text as rcGetGLString does for GL_EXTENSIONS; the two differ in how the guest
// passes the buffer size.
int32_t rcGetHostExtensionsString(uint32_t bufferSize, void* buffer) {
    // The string helper takes a signed size. 0x80000000 would become negative in a plain cast, so
    // anything above INT32_MAX is lowered to 2147483647.
    const int32_t size = bufferSize > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(bufferSize);
    return renderControlGetGlString(GL_EXTENSIONS, buffer, size);
}

// The config count is the return value and the number of attributes goes out through numAttribs,
// which may be null. Without GL emulation the answer is 0 and numAttribs is not written.
int32_t rcGetNumConfigs(void* numAttribs) {
    FrameBuffer* frameBuffer = glFrameBuffer("rcGetNumConfigs");
    if (!frameBuffer) return 0;
    EGLint numConfigs = 0;
    EGLint attributes = 0;
    frameBuffer->getConfigs().getPackInfo(&numConfigs, &attributes);
    if (numAttribs) std::memcpy(numAttribs, &attributes, sizeof(attributes));
    return numConfigs;
}

int32_t rcGetConfigs(uint32_t bufSize, void* buffer) {
    FrameBuffer* frameBuffer = glFrameBuffer("rcGetConfigs");
    if (!frameBuffer) return 0;
    // The packer copies bytes (no word stores), so it writes into the guest's area itself, and
    // only when the area holds the whole table; the rest of the area stays as the decoder made it.
    const uint32_t bytes = bufSize & ~3u;
    // Only whole 4-byte words are offered: a bufSize of 1003 becomes 1000. A size of 3 becomes 0,
    // and then a null pointer is passed instead of the guest's area.
    return frameBuffer->getConfigs().packConfigs(
        bytes, buffer && bytes ? static_cast<uint32_t*>(buffer) : nullptr);
}

// attribsSize is in bytes, while configsSize counts 32-bit ids, so configs must have room for 4 *
// configsSize bytes. The guest's list and the result both go through local vectors, which gives
// chooseConfig aligned storage and a list that is sure to end.
int32_t rcChooseConfig(const void* attribs, uint32_t attribsSize, void* configs,
                       uint32_t configsSize) {
    FrameBuffer* frameBuffer = glFrameBuffer("rcChooseConfig");
    if (!frameBuffer) return 0;
    // A terminated copy of the guest's list, never longer than the bytes it sent.
    std::vector<EGLint> list(attribsSize / sizeof(EGLint) + 1, EGL_NONE);
    // Copies whole attributes only. 18 bytes hold four of them, so the list has five entries: the
    // last keeps its EGL_NONE and the two odd bytes are ignored.
    if (attribs && attribsSize >= sizeof(EGLint)) {
        std::memcpy(list.data(), attribs, (attribsSize / sizeof(EGLint)) * sizeof(EGLint));
    }
    // No more than every guest config can be chosen: the host area is never larger than that,
    // whatever count the guest claims; the rest of its area stays as the decoder made it.
    const size_t capacity = std::min<size_t>(configsSize, frameBuffer->getConfigs().size() + 1);
    // Starts out as zeros. With 20 configs and a configsSize of 1000 the capacity is 21 ids, so 84
    // bytes are the most that get copied back.
    std::vector<uint32_t> chosen(capacity);
    // Null when the guest gave no area or room for no ids; chooseConfig then has nowhere to write
    // and only its return value reaches the guest.
    uint32_t* out = configs && capacity > 0 ? chosen.data() : nullptr;
    if (attribsSize == 0 && out) chosen[0] = 0;
    const EGLint result = frameBuffer->getConfigs().chooseConfig(
        list.data(), static_cast<EGLint>(list.size()), out, static_cast<EGLint>(capacity));
    // The whole capacity is copied whatever the result says, so entries chooseConfig did not fill
    // reach the guest as zeros.
    if (out) std::memcpy(configs, chosen.data(), capacity * sizeof(uint32_t));
    return result;
}

// Even the constant answers need a frame buffer. A parameter not listed gets 0, which the guest
// cannot tell from the answer given when there is no frame buffer.
int32_t rcGetFBParam(uint32_t param) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return 0;
    switch (param) {
        case 1: return frameBuffer->getWidth();
        case 2: return frameBuffer->getHeight();
        case 3:
        case 4: return 72;
        case 5: return 60;
        case 6:
        case 7: return 1;
        default: return 0;
    }
}

uint32_t rcCreateContext(uint32_t config, uint32_t share, uint32_t glVersion) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return 0;
    return frameBuffer->createEmulatedEglContext(config, share,
                                                 static_cast<GlesApiLevel>(glVersion));
}

void rcDestroyContext(uint32_t context) {
    if (FrameBuffer* frameBuffer = fb()) frameBuffer->destroyEmulatedEglContext(context);
}

uint32_t rcCreateWindowSurface(uint32_t config, uint32_t width, uint32_t height) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer ? frameBuffer->createEmulatedEglWindowSurface(config, width, height) : 0;
}

void rcDestroyWindowSurface(uint32_t surface) {
    if (FrameBuffer* frameBuffer = fb()) frameBuffer->destroyEmulatedEglWindowSurface(surface);
}

// Shared by rcCreateColorBuffer, which has no framework format to pass and uses 0, and
// rcCreateColorBufferDMA, which passes the guest's. Answers 0 when there is no frame buffer.
uint32_t createColorBuffer(uint32_t width, uint32_t height, uint32_t internalFormat,
                           int32_t frameworkFormat) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return 0;
    return frameBuffer->createColorBuffer(static_cast<int>(width), static_cast<int>(height),
                                          internalFormat,
                                          static_cast<FrameworkFormat>(frameworkFormat));
}

uint32_t rcCreateColorBuffer(uint32_t width, uint32_t height, uint32_t internalFormat) {
    return createColorBuffer(width, height, internalFormat, 0);
}

void rcOpenColorBuffer(uint32_t colorBuffer) {
    if (FrameBuffer* frameBuffer = fb()) frameBuffer->openColorBuffer(colorBuffer);
}

// Does the same work as rcOpenColorBuffer but reports the result, with -1 standing for a missing
// frame buffer.
int32_t rcOpenColorBuffer2(uint32_t colorBuffer) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer ? frameBuffer->openColorBuffer(colorBuffer) : -1;
}

void rcCloseColorBuffer(uint32_t colorBuffer) {
    if (FrameBuffer* frameBuffer = fb()) frameBuffer->closeColorBuffer(colorBuffer);
}

void rcSetWindowColorBuffer(uint32_t surface, uint32_t colorBuffer) {
    FrameBuffer* frameBuffer = fb();
    // The command has no reply, so an unknown surface or colour buffer shows up only as this log
    // line and the guest is not told.
    if (frameBuffer && !frameBuffer->setEmulatedEglWindowSurfaceColorBuffer(surface, colorBuffer)) {
        ERR("rcSetWindowColorBuffer: surface 0x%x or colour buffer 0x%x unknown", surface,
            colorBuffer);
    }
}

// The one path behind all three flush commands. The hold is taken first and lives until the
// function returns, so it spans both Vulkan/GL updates as well as the flush, on failing paths too.
// Answers 0 on success and -1 otherwise.
int32_t windowFlush(uint32_t surface) {
    PalloxSync::FlushHold hold(PalloxSync::get());
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return -1;
    // Comes before the flush so that GL works on the colour buffer's current contents and not on
    // what it had before Vulkan last wrote.
    updateGlColorBufferFromVk(frameBuffer->getEmulatedEglWindowSurfaceColorBufferHandle(surface));
    // Returning here skips the update towards Vulkan, so a failed flush is not passed on as if it
    // were a new frame.
    if (!frameBuffer->flushEmulatedEglWindowSurfaceColorBuffer(surface)) return -1;
    // The handle is asked for again instead of being kept from before the flush, so the update
    // goes to whichever colour buffer the surface has now.
    updateVkColorBufferFromGl(frameBuffer->getEmulatedEglWindowSurfaceColorBufferHandle(surface));
    return 0;
}

int32_t rcFlushWindowColorBuffer(uint32_t surface) { return windowFlush(surface); }
// Asynchronous for the guest only, which gets no result; the flush still runs to its end on the
// calling thread before this returns.
void rcFlushWindowColorBufferAsync(uint32_t surface) { windowFlush(surface); }
void rcFlushWindowColorBufferAsyncWithFrameNumber(uint32_t surface, uint32_t frameNumber) {
    // The frame number goes to the trace and plays no part in the flush.
    traceCounter("nimbrelFrameNumber", frameNumber);
    windowFlush(surface);
}

// Answers 1 when the binding succeeded; a refused binding and a missing frame buffer both give 0.
// rcMakeCurrentAsync does the same work and drops this answer.
int32_t rcMakeCurrent(uint32_t context, uint32_t draw, uint32_t read) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer && frameBuffer->bindContext(context, draw, read) ? 1 : 0;
}
void rcMakeCurrentAsync(uint32_t context, uint32_t draw, uint32_t read) {
    rcMakeCurrent(context, draw, read);
}

void rcFBPost(uint32_t colorBuffer) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return;
    // Has to precede the post, or a buffer last written by Vulkan would be shown with its older GL
    // contents.
    updateGlColorBufferFromVk(colorBuffer);
    frameBuffer->post(colorBuffer, 0, true);
}

// Accepted without effect: the interval the guest asks for is ignored.
void rcFBSetSwapInterval(int32_t) {}

// Like rcBindRenderbuffer below, updates the GL side before binding, so that GL commands using the
// binding start from what Vulkan last wrote.
void rcBindTexture(uint32_t colorBuffer) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return;
    updateGlColorBufferFromVk(colorBuffer);
    frameBuffer->bindColorBufferToTexture(colorBuffer);
}

void rcBindRenderbuffer(uint32_t colorBuffer) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return;
    updateGlColorBufferFromVk(colorBuffer);
    frameBuffer->bindColorBufferToRenderbuffer(colorBuffer);
}

// Opens a preparation for this connection on the gate. updateColorBuffer closes it, so the two
// halves sit in separate guest commands and must use the same threadConnection() key. The
// arguments are ignored and the answer is always 0.
int32_t rcColorBufferCacheFlush(uint32_t, int32_t, int32_t) {
    PalloxSync::get().beginPreparation(PalloxSync::threadConnection());
    return 0;
}

// Common part of the two pixel reads. `done` may be null; otherwise the caller must set it to
// false beforehand, because a refused rectangle or missing frame buffer returns without writing
// it. The size check comes first, so a refused read leaves `pixels` alone.
void readColorBuffer(const char* call, uint32_t colorBuffer, int32_t x, int32_t y,
                     int32_t width, int32_t height, uint32_t format, uint32_t type, void* pixels,
                     uint64_t bytes, bool* done) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer || !pixelsFit(call, width, height, format, type, bytes)) return;
    updateGlColorBufferFromVk(colorBuffer);
    const bool read =
        frameBuffer->readColorBuffer(colorBuffer, x, y, width, height, format, type, pixels, bytes);
    if (done) *done = read;
}

void rcReadColorBuffer(uint32_t colorBuffer, int32_t x, int32_t y, int32_t width, int32_t height,
                       uint32_t format, uint32_t type, void* pixels, uint32_t pixelsBytes) {
    readColorBuffer("rcReadColorBuffer", colorBuffer, x, y, width, height, format, type, pixels,
                    pixelsBytes, nullptr);
}

int32_t rcReadColorBufferDMA(uint32_t colorBuffer, int32_t x, int32_t y, int32_t width,
                             int32_t height, uint32_t format, uint32_t type, void* pixels,
                             uint32_t pixelsSize) {
    if (!fb()) return -1;
    bool done = false;
    readColorBuffer("rcReadColorBufferDMA", colorBuffer, x, y, width, height, format, type,
                    pixels, pixelsSize, &done);
    return done ? 0 : -1;
}

void rcReadColorBufferYUV(uint32_t colorBuffer, int32_t x, int32_t y, int32_t width,
                          int32_t height, void* pixels, uint32_t pixelsSize) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return;
    // A YUV 4:2:0 frame holds 12 bits per pixel.
    const uint64_t needed = width < 0 || height < 0 ? 0 : uint64_t(width) * uint64_t(height) * 3 / 2;
    // This command carries no format or type, so pixelsFit cannot serve it. A 640 x 480 frame
    // needs 307200 * 3 / 2 = 460800 bytes; one byte less in pixelsSize and the read is refused.
    if (needed > pixelsSize) {
        ERR("rcReadColorBufferYUV: refused: %dx%d need %llu bytes, the guest sent %u", width,
            height, static_cast<unsigned long long>(needed), pixelsSize);
        return;
    }
    frameBuffer->readColorBufferYUV(colorBuffer, x, y, width, height, pixels, pixelsSize);
}

// Common part of both update commands, with `call` naming the command in log lines. Whatever the
// outcome, it ends the preparation that rcColorBufferCacheFlush opened for this connection; a new
// early return must do so too. Answers 0 only when the pixels were taken.
int32_t updateColorBuffer(const char* call, uint32_t colorBuffer, int32_t x, int32_t y,
                          int32_t width, int32_t height, uint32_t format, uint32_t type,
                          const void* pixels, uint64_t bytes) {
    PalloxSync& gate = PalloxSync::get();
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer || !pixelsFit(call, width, height, format, type, bytes)) {
        // A refused update still ends the preparation; otherwise it would stay open with no update
        // left to close it.
        gate.endPreparation(PalloxSync::threadConnection());
        return -1;
    }
    // The rectangle may cover just part of the buffer, and the update back to Vulkan below names
    // the buffer without a rectangle. The pixels outside it therefore have to be current in GL
    // first.
    updateGlColorBufferFromVk(colorBuffer);
    const bool updated = frameBuffer->updateColorBuffer(colorBuffer, x, y, width, height, format,
                                                        type, pixels, bytes);
    // Placed before the result is examined, so one call covers success and failure alike.
    gate.endPreparation(PalloxSync::threadConnection());
    if (!updated) return -1;
    updateVkColorBufferFromGl(colorBuffer);
    return 0;
}

int32_t rcUpdateColorBuffer(uint32_t colorBuffer, int32_t x, int32_t y, int32_t width,
                            int32_t height, uint32_t format, uint32_t type, const void* pixels,
                            uint32_t pixelsBytes) {
    return updateColorBuffer("rcUpdateColorBuffer", colorBuffer, x, y, width, height, format,
                             type, pixels, pixelsBytes);
}

int32_t rcUpdateColorBufferDMA(uint32_t colorBuffer, int32_t x, int32_t y, int32_t width,
                               int32_t height, uint32_t format, uint32_t type, void* pixels,
                               uint32_t pixelsSize) {
    return updateColorBuffer("rcUpdateColorBufferDMA", colorBuffer, x, y, width, height, format,
                             type, pixels, pixelsSize);
}

uint32_t rcCreateClientImage(uint32_t context, uint32_t target, uint32_t buffer) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer ? frameBuffer->createEmulatedEglImage(context, target, buffer) : 0;
}

int32_t rcDestroyClientImage(uint32_t image) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer && frameBuffer->destroyEmulatedEglImage(image) ? 1 : 0;
}

void rcSelectChecksumHelper(uint32_t protocol, uint32_t) {
    if (!setThreadChecksumVersion(protocol)) {
        // There is no reply to carry a failure, so an unknown version leaves only this line.
        ERR("rcSelectChecksumHelper: unknown checksum version %u", protocol);
    }
}

// The attribute list is ignored. Both outputs must have room for 8 bytes and are written on every
// path.
void rcCreateSyncKHR(uint32_t type, const void*, uint32_t, int32_t destroyWhenSignaled,
                     void* glsyncOut, void* syncthreadOut) {
    cindra::registerTriggerWait();
    // Without GL emulation these zeros are what the guest receives as its handles.
    uint64_t fence = 0;
    uint64_t syncThread = 0;
    if (FrameBuffer* frameBuffer = glFrameBuffer("rcCreateSyncKHR")) {
        frameBuffer->createEmulatedEglFenceSync(type, destroyWhenSignaled, &fence, &syncThread);
    }
    std::memcpy(glsyncOut, &fence, sizeof(fence));
    std::memcpy(syncthreadOut, &syncThread, sizeof(syncThread));
}

// Makes a context current on the calling thread when it has none; false (with a line) when the
// thread has no GL state.
bool prepareSyncWait(const char* call) {
    RenderThreadInfoGl* gl = RenderThreadInfoGl::get();
    if (!gl) {
        ERR("%s: refused: render thread GL not available", call);
        return false;
    }
    // A context that is already current stays as it is, so waiting does not disturb the guest's
    // own binding. Otherwise a new context is bound with one surface serving for both drawing and
    // reading.
    if (!gl->currentContext) {
        FrameBuffer* frameBuffer = fb();
        if (!frameBuffer) return false;
        uint32_t context = 0;
        uint32_t surface = 0;
        frameBuffer->createSharedContextAndSurface(0, &context, &surface);
        frameBuffer->bindContext(context, surface, surface);
    }
    return true;
}

// The order of the checks decides the answer: a thread without GL state gets EGL_FALSE even for an
// unknown handle, while a thread that has it gets the satisfied code for such a handle.
int32_t rcClientWaitSyncKHR(uint64_t sync, uint32_t, uint64_t timeout) {
    if (!RenderThreadInfoGl::get()) {
        ERR("rcClientWaitSyncKHR: refused: render thread GL not available");
        return EGL_FALSE;
    }
    // This reference is kept for the whole wait, so the fence survives if the guest destroys its
    // handle from another connection meanwhile.
    EmulatedEglFenceSync::Ref fence = EmulatedEglFenceSync::getFromHandle(sync);
    if (!fence) return kConditionSatisfied;
    // Done only once there is a fence to wait for, so an unknown handle does not cause a context
    // to be created.
    if (!prepareSyncWait("rcClientWaitSyncKHR")) return EGL_FALSE;
    return fence->wait(timeout);
}

void rcWaitSyncKHR(uint64_t sync, uint32_t) {
    if (!RenderThreadInfoGl::get()) {
        ERR("rcWaitSyncKHR: refused: render thread GL not available");
        return;
    }
    EmulatedEglFenceSync::Ref fence = EmulatedEglFenceSync::getFromHandle(sync);
    // An unknown handle ends the command silently, in line with rcClientWaitSyncKHR treating it as
    // signalled; a thread without GL state was logged above.
    if (!fence || !prepareSyncWait("rcWaitSyncKHR")) return;
    fence->waitAsync();
}

// The guest's reference goes once, however often it asks; the last reference frees the fence.
void releaseSync(uint64_t sync) {
    // The local reference keeps the fence alive during the call on it. If the guest held the last
    // other reference, the fence is freed when this one goes out of scope. An unknown handle does
    // nothing.
    if (EmulatedEglFenceSync::Ref fence = EmulatedEglFenceSync::getFromHandle(sync)) {
        fence->releaseGuestReference();
    }
}

// Answers 0 whether or not the handle named a fence the guest still held.
int32_t rcDestroySyncKHR(uint64_t sync) {
    releaseSync(sync);
    return 0;
}
void rcDestroySyncKHRAsync(uint64_t sync) { releaseSync(sync); }

int32_t rcIsSyncSignaled(uint64_t sync) {
    EmulatedEglFenceSync::Ref fence = EmulatedEglFenceSync::getFromHandle(sync);
    // A handle without a fence counts as signalled, so a guest polling a fence that is gone does
    // not poll for ever.
    if (!fence) return 1;
    return fence->isSignaled() ? 1 : 0;
}

void rcSetPuid(uint64_t puid) {
    RenderThreadInfo* info = RenderThreadInfo::get();
    if (!info) return;
    // A connection's process is told once: what it made and took is owned by that process, so
    // a connection that could change it would reach another process's objects, and a process
    // clean-up could wait on a connection that is not its own.
    const uint64_t current = info->m_puid.load();
    // Repeating the same id is harmless and not logged. It also ends a call with 0 on a connection
    // not yet claimed, since 0 stands for no process.
    if (current == puid) return;
    if (current != 0) {
        ERR("rcSetPuid: this connection belongs to process %llu already; %llu refused",
            static_cast<unsigned long long>(current), static_cast<unsigned long long>(puid));
        return;
    }
    // Reached only by the first nonzero id. If 42 is stored here, a later 42 returns quietly
    // above, while 43 or 0 is refused with a line and 42 stays.
    info->m_puid = puid;
}

uint32_t rcCreateColorBufferDMA(uint32_t width, uint32_t height, uint32_t internalFormat,
                                int32_t frameworkFormat) {
    return createColorBuffer(width, height, internalFormat, frameworkFormat);
}

// Has three answers: 1 for success, 0 for a failed composition and -1 without a frame buffer.
// Success is therefore not 0 here, unlike in the flush and update commands. The asynchronous
// variants drop the answer.
int32_t compose(uint32_t bufferSize, const void* buffer, bool post) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return -1;
    return frameBuffer->compose(bufferSize, buffer, post) ? 1 : 0;
}
int32_t rcCompose(uint32_t bufferSize, const void* buffer) {
    return compose(bufferSize, buffer, true);
}
void rcComposeAsync(uint32_t bufferSize, const void* buffer) { compose(bufferSize, buffer, true); }
int32_t rcComposeWithoutPost(uint32_t bufferSize, const void* buffer) {
    return compose(bufferSize, buffer, false);
}
void rcComposeAsyncWithoutPost(uint32_t bufferSize, const void* buffer) {
    compose(bufferSize, buffer, false);
}

// The id is copied out whatever the result, so it means something only when the returned code
// reports success. Without a frame buffer displayIdOut is not written.
int32_t rcCreateDisplay(void* displayIdOut) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return -1;
    uint32_t displayId = kRequestFreeDisplayId;
    const int result = frameBuffer->createDisplay(&displayId);
    std::memcpy(displayIdOut, &displayId, sizeof(displayId));
    return result;
}

int32_t rcDestroyDisplay(uint32_t displayId) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer ? frameBuffer->destroyDisplay(displayId) : -1;
}

int32_t rcSetDisplayColorBuffer(uint32_t displayId, uint32_t colorBuffer) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer ? frameBuffer->setDisplayColorBuffer(displayId, colorBuffer) : -1;
}

int32_t rcGetDisplayColorBuffer(uint32_t displayId, void* colorBufferOut) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return -1;
    // Starts at 0 so that a lookup that sets nothing hands the guest 0 and not stale stack
    // contents; rcGetColorBufferDisplay does likewise.
    uint32_t colorBuffer = 0;
    const int result = frameBuffer->getDisplayColorBuffer(displayId, &colorBuffer);
    std::memcpy(colorBufferOut, &colorBuffer, sizeof(colorBuffer));
    return result;
}

int32_t rcGetColorBufferDisplay(uint32_t colorBuffer, void* displayIdOut) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return -1;
    uint32_t displayId = 0;
    const int result = frameBuffer->getColorBufferDisplay(colorBuffer, &displayId);
    std::memcpy(displayIdOut, &displayId, sizeof(displayId));
    return result;
}

int32_t rcGetDisplayPose(uint32_t displayId, void* x, void* y, void* w, void* h) {
    FrameBuffer* frameBuffer = fb();
    if (!frameBuffer) return -1;
    // The four values start at 0 and are copied out even when the call fails, so all four pointers
    // must be valid and the guest has to look at the result first.
    int32_t px = 0;
    int32_t py = 0;
    uint32_t pw = 0;
    uint32_t ph = 0;
    const int result = frameBuffer->getDisplayPose(displayId, &px, &py, &pw, &ph);
    std::memcpy(x, &px, 4);
    std::memcpy(y, &py, 4);
    std::memcpy(w, &pw, 4);
    std::memcpy(h, &ph, 4);
    return result;
}

int32_t rcSetDisplayPoseDpi(uint32_t displayId, int32_t x, int32_t y, uint32_t w, uint32_t h,
                            uint32_t dpi) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer ? frameBuffer->setDisplayPose(displayId, x, y, w, h, dpi) : -1;
}

// This command carries no dpi, so 0 is passed in its place.
int32_t rcSetDisplayPose(uint32_t displayId, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    return rcSetDisplayPoseDpi(displayId, x, y, w, h, 0);
}

int32_t rcCreateDisplayById(uint32_t displayId) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer ? frameBuffer->createDisplayWithId(displayId) : -1;
}

// The steps run in order and the first to fail ends the chain: compatibility, then the image, then
// the mode. The mode is thus never set on a buffer whose image could not be set up. Only a mode of
// exactly 1 passes true to setupVkColorBuffer, while setColorBufferVulkanMode gets the number
// itself.
int32_t rcSetColorBufferVulkanMode2(uint32_t colorBuffer, uint32_t mode, uint32_t memoryProperty) {
    // Doubles as the failure flag and as the format of the one fprintf below. A new message must
    // take the same arguments in the same order: the call's name as %s, then the handle as %x.
    const char* failure = nullptr;
    if (!isColorBufferVulkanCompatible(colorBuffer)) {
        failure = "%s: error: colorBuffer 0x%x is not Vulkan compatible\n";
    } else if (!setupVkColorBuffer(colorBuffer, mode == 1, memoryProperty, nullptr, nullptr,
                                   nullptr, nullptr)) {
        failure = "%s: error: failed to create VkImage for colorBuffer 0x%x\n";
    } else if (!setColorBufferVulkanMode(colorBuffer, mode)) {
        failure = "%s: error: failed to set Vulkan mode for colorBuffer 0x%x\n";
    }
    if (!failure) return 0;
    std::fprintf(stderr, failure, "rcSetColorBufferVulkanMode2", colorBuffer);
    return -1;
}

// Carries no memory property and supplies 1, the same value rcCreateBuffer uses.
int32_t rcSetColorBufferVulkanMode(uint32_t colorBuffer, uint32_t mode) {
    return rcSetColorBufferVulkanMode2(colorBuffer, mode, 1);
}

void rcCreateColorBufferWithHandle(uint32_t width, uint32_t height, uint32_t internalFormat,
                                   uint32_t handle) {
    FrameBuffer* frameBuffer = fb();
    // The guest names the handle itself and gets no reply, so a result of 0, meaning no buffer was
    // made, can only be logged.
    if (frameBuffer &&
        frameBuffer->createColorBufferWithHandle(static_cast<int>(width), static_cast<int>(height),
                                                 internalFormat, FrameworkFormat(0),
                                                 handle) == 0) {
        ERR("rcCreateColorBufferWithHandle: no colour buffer 0x%x was made", handle);
    }
}

uint32_t rcCreateBuffer2(uint64_t size, uint32_t memoryProperty) {
    FrameBuffer* frameBuffer = fb();
    return frameBuffer ? frameBuffer->createBuffer(size, memoryProperty) : 0;
}

uint32_t rcCreateBuffer(uint32_t size) { return rcCreateBuffer2(size, 1); }

void rcCloseBuffer(uint32_t buffer) {
    if (FrameBuffer* frameBuffer = fb()) frameBuffer->closeBuffer(buffer);
}

// Only negative results count as failures and are logged; the result goes back to the guest
// unchanged either way. rcMapGpaToBufferHandle has no size to give and passes 0.
int32_t mapGpa(const char* call, uint32_t buffer, uint64_t gpa, uint64_t size) {
    const int32_t result = mapGpaToBufferHandle(buffer, gpa, size);
    if (result < 0) {
        std::fprintf(stderr, "%s: error: failed to map gpa %llx to buffer handle 0x%x: %d\n", call,
                     static_cast<unsigned long long>(gpa), buffer, result);
    }
    return result;
}

int32_t rcMapGpaToBufferHandle(uint32_t buffer, uint64_t gpa) {
    return mapGpa("rcMapGpaToBufferHandle", buffer, gpa, 0);
}
int32_t rcMapGpaToBufferHandle2(uint32_t buffer, uint64_t gpa, uint64_t size) {
    return mapGpa("rcMapGpaToBufferHandle2", buffer, gpa, size);
}

void rcSetTracingForPuid(uint64_t, uint32_t, uint64_t) {}

// The display-configuration commands: the host offers no display configurations.
int32_t rcGetFBDisplayConfigsCount() { return 0; }
int32_t rcGetFBDisplayConfigsParam(int32_t, uint32_t) { return 0; }
int32_t rcGetFBDisplayActiveConfig() { return 0; }

void rcSetProcessMetadata(const void* key, const void* value, uint32_t) {
    // The decoder hands over only texts that end within their bytes.
    if (!key || !value) return;
    // Other keys are dropped without a line. The third argument is not needed because both texts
    // are terminated.
    if (std::strcmp(static_cast<const char*>(key), "process_name") != 0) return;
    if (RenderThreadInfo* info = RenderThreadInfo::get()) {
        // The string takes its own copy, so the name does not depend on the decoder's bytes after
        // this command.
        info->m_processName = std::string(static_cast<const char*>(value));
    }
}

}  // namespace

// Fills the table the decoder calls through, so it has to run before commands are decoded with
// `c`. A new handler takes effect only once it is assigned here; an entry not assigned keeps what
// `c` already held. The compiler rejects a handler of the wrong signature, but not a swap of two
// alike, such as rcDestroyContext and rcCloseColorBuffer, which both take one uint32_t and return
// nothing.
void initRenderControlContext(renderControl_decoder_context_t* c) {
    c->rcGetRendererVersion = rcGetRendererVersion;
    c->rcGetEGLVersion = rcGetEGLVersion;
    c->rcQueryEGLString = rcQueryEGLString;
    c->rcGetGLString = rcGetGLString;
    c->rcGetNumConfigs = rcGetNumConfigs;
    c->rcGetConfigs = rcGetConfigs;
    c->rcChooseConfig = rcChooseConfig;
    c->rcGetFBParam = rcGetFBParam;
    c->rcCreateContext = rcCreateContext;
    c->rcDestroyContext = rcDestroyContext;
    c->rcCreateWindowSurface = rcCreateWindowSurface;
    c->rcDestroyWindowSurface = rcDestroyWindowSurface;
    c->rcCreateColorBuffer = rcCreateColorBuffer;
    c->rcOpenColorBuffer = rcOpenColorBuffer;
    c->rcCloseColorBuffer = rcCloseColorBuffer;
    c->rcSetWindowColorBuffer = rcSetWindowColorBuffer;
    c->rcFlushWindowColorBuffer = rcFlushWindowColorBuffer;
    c->rcMakeCurrent = rcMakeCurrent;
    c->rcFBPost = rcFBPost;
    c->rcFBSetSwapInterval = rcFBSetSwapInterval;
    c->rcBindTexture = rcBindTexture;
    c->rcBindRenderbuffer = rcBindRenderbuffer;
    c->rcColorBufferCacheFlush = rcColorBufferCacheFlush;
    c->rcReadColorBuffer = rcReadColorBuffer;
    c->rcUpdateColorBuffer = rcUpdateColorBuffer;
    c->rcOpenColorBuffer2 = rcOpenColorBuffer2;
    c->rcCreateClientImage = rcCreateClientImage;
    c->rcDestroyClientImage = rcDestroyClientImage;
    c->rcSelectChecksumHelper = rcSelectChecksumHelper;
    c->rcCreateSyncKHR = rcCreateSyncKHR;
    c->rcClientWaitSyncKHR = rcClientWaitSyncKHR;
    c->rcFlushWindowColorBufferAsync = rcFlushWindowColorBufferAsync;
    c->rcDestroySyncKHR = rcDestroySyncKHR;
    c->rcSetPuid = rcSetPuid;
    c->rcUpdateColorBufferDMA = rcUpdateColorBufferDMA;
    c->rcCreateColorBufferDMA = rcCreateColorBufferDMA;
    c->rcWaitSyncKHR = rcWaitSyncKHR;
    c->rcCompose = rcCompose;
    c->rcCreateDisplay = rcCreateDisplay;
    c->rcDestroyDisplay = rcDestroyDisplay;
    c->rcSetDisplayColorBuffer = rcSetDisplayColorBuffer;
    c->rcGetDisplayColorBuffer = rcGetDisplayColorBuffer;
    c->rcGetColorBufferDisplay = rcGetColorBufferDisplay;
    c->rcGetDisplayPose = rcGetDisplayPose;
    c->rcSetDisplayPose = rcSetDisplayPose;
    c->rcSetColorBufferVulkanMode = rcSetColorBufferVulkanMode;
    c->rcReadColorBufferYUV = rcReadColorBufferYUV;
    c->rcIsSyncSignaled = rcIsSyncSignaled;
    c->rcCreateColorBufferWithHandle = rcCreateColorBufferWithHandle;
    c->rcCreateBuffer = rcCreateBuffer;
    c->rcCloseBuffer = rcCloseBuffer;
    c->rcSetColorBufferVulkanMode2 = rcSetColorBufferVulkanMode2;
    c->rcMapGpaToBufferHandle = rcMapGpaToBufferHandle;
    c->rcCreateBuffer2 = rcCreateBuffer2;
    c->rcMapGpaToBufferHandle2 = rcMapGpaToBufferHandle2;
    c->rcFlushWindowColorBufferAsyncWithFrameNumber = rcFlushWindowColorBufferAsyncWithFrameNumber;
    c->rcSetTracingForPuid = rcSetTracingForPuid;
    c->rcMakeCurrentAsync = rcMakeCurrentAsync;
    c->rcComposeAsync = rcComposeAsync;
    c->rcDestroySyncKHRAsync = rcDestroySyncKHRAsync;
    c->rcComposeWithoutPost = rcComposeWithoutPost;
    c->rcComposeAsyncWithoutPost = rcComposeAsyncWithoutPost;
    c->rcCreateDisplayById = rcCreateDisplayById;
    c->rcSetDisplayPoseDpi = rcSetDisplayPoseDpi;
    c->rcReadColorBufferDMA = rcReadColorBufferDMA;
    c->rcGetFBDisplayConfigsCount = rcGetFBDisplayConfigsCount;
    c->rcGetFBDisplayConfigsParam = rcGetFBDisplayConfigsParam;
    c->rcGetFBDisplayActiveConfig = rcGetFBDisplayActiveConfig;
    c->rcSetProcessMetadata = rcSetProcessMetadata;
    c->rcGetHostExtensionsString = rcGetHostExtensionsString;
}

}  // namespace nimbrel
