// The GL emulation's snapshot loaders over a stream made of the input, on the scripted EGL: the
// emulated context record, the fence store, the color buffer record and the window surface
// record. Corrupt data must fail cleanly; a context record that loads must save to the bytes it
// was read from; a window surface loads only within the host's largest pbuffer.
//
// Input: one selector byte, then the stream.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/MemStream.h"
#include "fuzz/FuzzSupport.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EmulatedEglContext.h"
#include "stream-servers/gl/EmulatedEglFenceSync.h"
#include "stream-servers/gl/EmulatedEglWindowSurface.h"
#include "stream-servers/gl/FakeEgl.h"

namespace {

using tavoro::base::MemStream;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gl_emulation_load_fuzzer: %s\n", what);
    std::abort();
}

void loadContext(const uint8_t* data, size_t size) {
    nimbrel::testing::FakeEgl fake;
    fake.configs = {{}};
    cindra::setGlesVersion(3, (size & 1) ? 1 : 0);
    MemStream in = nimbrel::fuzz::memStreamOf(data, size);
    auto context = nimbrel::EmulatedEglContext::onLoad(&in, reinterpret_cast<EGLDisplay>(1));
    if (!context) {
        if (fake.liveContexts != 0) fail("a failed load left a context");
        return;
    }
    if (size < 8) fail("a context loaded from a short record");
    MemStream out;
    context->onSave(&out);
    std::vector<char> saved(static_cast<size_t>(out.bufferedBytes()));
    out.read(saved.data(), saved.size());
    if (saved.size() != 8 || std::memcmp(saved.data(), data, 8) != 0) {
        fail("a loaded context saved other bytes");
    }
}

void loadFenceStore(const uint8_t* data, size_t size) {
    MemStream in = nimbrel::fuzz::memStreamOf(data, size);
    const bool ok = nimbrel::EmulatedEglFenceSync::onLoad(&in);
    if (ok && size < 4) fail("a store loaded without its count");
    if (nimbrel::EmulatedEglFenceSync::getFromHandle(0)) fail("handle 0 resolved");
    if (size >= 12) {
        uint64_t first = 0;
        for (size_t i = 4; i < 12; ++i) first = (first << 8) | data[i];
        if (nimbrel::EmulatedEglFenceSync::getFromHandle(first)) fail("a restored id resolved");
    }
}

// A helper whose context never binds: a record without an image (a fresh buffer) then loads
// to nothing, without a GL call.
class UnboundHelper : public nimbrel::ContextHelper {
public:
    bool setupContext() override { return false; }
    void teardownContext() override {}
    bool isBound() override { return false; }
};

void loadColorBuffer(const uint8_t* data, size_t size) {
    nimbrel::testing::FakeEgl fake;
    UnboundHelper helper;
    MemStream in = nimbrel::fuzz::memStreamOf(data, size);
    auto cb = nimbrel::ColorBufferGl::onLoad(&in, reinterpret_cast<EGLDisplay>(1), &helper,
                                             nullptr, false);
    if (!cb) return;
    if (size < 32) fail("a color buffer loaded from a short record");
    if (!cb->needsRestore()) fail("a loaded color buffer not waiting for its restore");
    if (cb->getWidth() == 0 || cb->getHeight() == 0) fail("an empty color buffer loaded");
    MemStream out;
    cb->onSave(&out);
    std::vector<char> saved(static_cast<size_t>(out.bufferedBytes()));
    out.read(saved.data(), saved.size());
    // The format word may come back rewritten (0x6AF9 is kept as GL_RGB10_A2), the flag as 0/1.
    if (saved.size() != 32 || std::memcmp(saved.data(), data, 12) != 0 ||
        std::memcmp(saved.data() + 16, data + 16, 12) != 0) {
        fail("a loaded color buffer saved other bytes");
    }
}

constexpr EGLint kLargestPbuffer = 4096;

EGLBoolean pbufferLimits(EGLDisplay, EGLConfig, EGLint attribute, EGLint* value) {
    if (attribute != EGL_MAX_PBUFFER_WIDTH && attribute != EGL_MAX_PBUFFER_HEIGHT) {
        return EGL_FALSE;
    }
    *value = kLargestPbuffer;
    return EGL_TRUE;
}

// A config record is one 32-bit id; any id names the one config.
EGLConfig loadConfig(EGLDisplay, tavoro::base::Stream* stream) {
    uint32_t id = 0;
    return stream->read(&id, sizeof(id)) == sizeof(id) ? reinterpret_cast<EGLConfig>(1) : nullptr;
}

void loadWindowSurface(const uint8_t* data, size_t size) {
    nimbrel::testing::FakeEgl fake;
    fake.configs = {{}};
    fake.table().eglGetConfigAttrib = pbufferLimits;
    fake.table().eglLoadConfig = loadConfig;
    cindra::setGlesVersion(3, 0);
    const EGLDisplay display = reinterpret_cast<EGLDisplay>(1);
    nimbrel::EmulatedEglContextTable contexts;
    contexts[1] = nimbrel::EmulatedEglContext::create(display, reinterpret_cast<EGLConfig>(1),
                                                      EGL_NO_CONTEXT, 1,
                                                      nimbrel::GLES_API_LEVEL_2);
    MemStream in = nimbrel::fuzz::memStreamOf(data, size);
    auto surface = nimbrel::EmulatedEglWindowSurface::onLoad(&in, display, {}, contexts);
    if (!surface) {
        if (fake.liveSurfaces != 0) fail("a failed load left a pbuffer");
        return;
    }
    if (size < 28) fail("a window surface loaded from a short record");
    if (surface->getWidth() > uint32_t(kLargestPbuffer) ||
        surface->getHeight() > uint32_t(kLargestPbuffer)) {
        fail("a window surface above the largest pbuffer loaded");
    }
    if (surface->getAttachedColorBuffer()) fail("a color buffer resolved from an empty table");
    if (surface->getReadContext() && surface->getReadContext() != contexts[1]) {
        fail("a read context resolved to another entry");
    }
    surface.reset();
    if (fake.liveSurfaces != 0) fail("a destroyed window surface left its pbuffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    switch (selector % 4) {
        case 0: loadContext(data, size); break;
        case 1: loadFenceStore(data, size); break;
        case 2: loadColorBuffer(data, size); break;
        default: loadWindowSurface(data, size); break;
    }
    return 0;
}
