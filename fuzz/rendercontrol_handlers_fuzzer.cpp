// The renderControl decoder with the real handlers over a headless frame buffer on Mesa, as a
// render thread with GL state runs them. One frame buffer serves the whole fuzz process; what an
// input makes on the thread is released after it.
//
// Input: one configuration byte (bit 0: checksum version 1 from the start), then the guest bytes.
// Before decoding, the sizes of images and data buffers the packets ask for are bounded (256 x
// 256, 64 KiB) and sync-wait timeouts cut to 1 ms, so an input runs fast; with the checksum on a
// packet changed so is refused, as a corrupted one would be.
//
// After each input the guest process is cleaned up as a monitor's process exit does (its record
// taken back, its objects released); the frame buffer must then hold no object of it: its colour
// buffers are gone or only wait for their delayed close, and its data buffers, contexts, window
// surfaces, images and per-process records are gone.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders/renderControl_dec.h"
#include "fuzz/DecoderFuzzSupport.h"
#include "fuzz/FrameBufferFuzzSupport.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderControl.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/decoders/ChecksumCalculator.h"

// What the frame buffer holds, for the checks after each input.
class FrameBufferFuzzPeer {
public:
    struct Counts {
        size_t colorBuffers = 0;  // not waiting for a delayed close
        size_t buffers = 0;
        size_t contexts = 0;
        size_t windowSurfaces = 0;
        size_t images = 0;
        size_t processRecords = 0;  // entries of the per-process tables
        bool operator==(const Counts&) const = default;
    };

    static Counts counts(FrameBuffer& fb) {
        tavoro::base::AutoLock lock(fb.m_lock);
        Counts c;
        {
            tavoro::base::AutoLock mapLock(fb.m_colorBufferMapLock);
            for (const auto& [handle, ref] : fb.m_colorBuffers) {
                if (ref.refcount != 0 || ref.closedTs == 0) ++c.colorBuffers;
            }
        }
        c.buffers = fb.m_buffers.size();
        c.contexts = fb.m_contexts.size();
        c.windowSurfaces = fb.m_windowSurfaces.size();
        c.images = fb.m_images.size();
        c.processRecords = fb.m_procOwnedColorBuffers.size() +
                           fb.m_procOwnedEmulatedEglWindowSurfaces.size() +
                           fb.m_procOwnedEmulatedEglContexts.size() +
                           fb.m_procOwnedEmulatedEglImages.size() +
                           fb.m_procOwnedCleanupCallbacks.size() +
                           fb.m_procOwnedResources.size();
        return c;
    }

    // Ends the delayed closes now, as the next sweep would (there are no Vulkan twins here).
    static void sweepDelayedCloses(FrameBuffer& fb) {
        tavoro::base::AutoLock lock(fb.m_lock);
        fb.performDelayedColorBufferCloseLocked(true);
        fb.takeColorBuffersToTearDownLocked();
    }
};

namespace {

constexpr size_t kMaxInput = 16 << 10;
constexpr uint32_t kMaxImageSide = 256;
constexpr uint64_t kMaxBufferBytes = 64 << 10;
constexpr uint64_t kMaxWaitNs = 1'000'000;
constexpr uint64_t kPuid = 0x51;

alignas(8) unsigned char sGuestMemory[1 << 16];

FrameBuffer* frameBuffer() { return nimbrel::fuzz::frameBuffer(); }

template <typename T>
void clampAt(std::vector<unsigned char>& bytes, size_t at, T limit) {
    if (at + sizeof(T) > bytes.size()) return;
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    value = std::min(value, limit);
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// Bounds the sizes and timeouts of the packets as they lie in the bytes.
void boundPackets(std::vector<unsigned char>& bytes) {
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        uint32_t opcode, length;
        std::memcpy(&opcode, bytes.data() + at, 4);
        std::memcpy(&length, bytes.data() + at + 4, 4);
        if (length < 8 || length > bytes.size() - at) return;
        const std::vector<unsigned char>::size_type a = at + 8;
        switch (opcode) {
            case 10010:  // rcCreateWindowSurface(config, width, height)
                clampAt<uint32_t>(bytes, a + 4, kMaxImageSide);
                clampAt<uint32_t>(bytes, a + 8, kMaxImageSide);
                break;
            case 10012:  // the colour-buffer creations: width, height first
            case 10035:
            case 10048:
                clampAt<uint32_t>(bytes, a, kMaxImageSide);
                clampAt<uint32_t>(bytes, a + 4, kMaxImageSide);
                break;
            case 10049:  // rcCreateBuffer(u32 size)
                clampAt<uint32_t>(bytes, a, kMaxBufferBytes);
                break;
            case 10053:  // rcCreateBuffer2(u64 size, ...)
                clampAt<uint64_t>(bytes, a, kMaxBufferBytes);
                break;
            case 10030:  // rcClientWaitSyncKHR(sync, flags, timeout)
                clampAt<uint64_t>(bytes, a + 12, kMaxWaitNs);
                break;
            default:
                break;
        }
        at += length;
    }
}

[[noreturn]] void fail(const char* what, const FrameBufferFuzzPeer::Counts& c) {
    std::fprintf(stderr,
                 "rendercontrol_handlers_fuzzer: %s (colour buffers %zu, buffers %zu, contexts "
                 "%zu, window surfaces %zu, images %zu, process records %zu)\n",
                 what, c.colorBuffers, c.buffers, c.contexts, c.windowSurfaces, c.images,
                 c.processRecords);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    FrameBuffer* fb = frameBuffer();
    // What the host itself holds before any guest bytes.
    static const FrameBufferFuzzPeer::Counts sHostOwn = FrameBufferFuzzPeer::counts(*fb);
    const uint8_t config = data[0];
    std::vector<unsigned char> bytes(data + 1, data + size);
    boundPackets(bytes);

    // The thread is a render thread of one guest process, with GL state, for this input.
    RenderThreadInfo info;
    info.m_puid = kPuid;
    fb->addProcessResources(kPuid);
    info.m_glInfo = std::make_unique<RenderThreadInfoGl>();
    nimbrel::initRenderControlContext(&info.m_rcDec);

    nimbrel::fuzz::BoundedStream stream;
    stream.keepReplies = false;
    stream.keepEvents = false;
    stream.regions.push_back({0x40000, sGuestMemory, sizeof(sGuestMemory)});
    ChecksumCalculator checksum;
    if (config & 1) checksum.setVersion(1);
    nimbrel::fuzz::decodeUntilStuck(info.m_rcDec, bytes, &stream, &checksum);

    // What the input made goes with the thread and its guest process.
    fb->drainGlRenderThreadResources();
    info.m_glInfo.reset();
    const uint64_t claimed = info.m_puid;
    info.m_puid = 0;  // a clean-up waits for the live threads of its process
    // As a monitor's process exit: the record goes, then the objects.
    auto cleanUp = [fb](uint64_t puid) {
        fb->takeProcessResources(puid);
        fb->cleanupProcGLObjects(puid);
    };
    cleanUp(kPuid);
    if (claimed != kPuid && claimed != 0) cleanUp(claimed);
    const FrameBufferFuzzPeer::Counts left = FrameBufferFuzzPeer::counts(*fb);
    if (!(left == sHostOwn)) fail("the guest process's objects outlive its clean-up", left);
    FrameBufferFuzzPeer::sweepDelayedCloses(*fb);
    return 0;
}
