#include "stream-servers/gl/BufferGl.h"

#include <GLES2/gl2.h>

#include <cinttypes>
#include <cstring>
#include <optional>

#include "base/Log.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {

namespace {

// Without a helper (no GL emulation) there is no context to bind.
class OptionalContextBind {
public:
    explicit OptionalContextBind(ContextHelper* helper) {
        if (helper) mBind.emplace(helper);
    }
    bool isOk() const { return !mBind || mBind->isOk(); }

private:
    std::optional<ScopedContextBind> mBind;
};

// The widest colour buffer pixel (RGBA16F) and the side assumed without a host GL to ask.
constexpr uint64_t kWidestPixelBytes = 8;
constexpr uint64_t kSideWithoutGl = 16384;

// The bytes of the host's largest colour buffer: its largest texture side squared, times the
// widest pixel.
uint64_t largestColorBufferBytes(bool haveGl) {
    uint64_t side = kSideWithoutGl;
    if (haveGl) {
        GLint maxSize = 0;
        s_gles2.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
        if (maxSize > 0) side = uint64_t(maxSize);
    }
    return side * side * kWidestPixelBytes;
}

}  // namespace

std::unique_ptr<BufferGl> BufferGl::create(uint64_t size, uint32_t handle, ContextHelper* helper,
                                           bool keepsBytes) {
    OptionalContextBind bind(helper);
    if (!bind.isOk()) return nullptr;
    std::unique_ptr<BufferGl> buffer(new BufferGl(size, handle));
    if (!keepsBytes || size == 0) return buffer;
    const uint64_t cap = largestColorBufferBytes(helper != nullptr);
    if (size > cap) {
        ERR("Buffer %u of %" PRIu64 " bytes refused: the largest colour buffer holds %" PRIu64,
            handle, size, cap);
        return nullptr;
    }
    // calloc leaves fresh pages untouched until the guest writes them.
    buffer->mBytes.reset(static_cast<uint8_t*>(std::calloc(size_t(size), 1)));
    if (!buffer->mBytes) {
        ERR("Buffer %u refused: no host memory for %" PRIu64 " bytes", handle, size);
        return nullptr;
    }
    return buffer;
}

bool BufferGl::inRange(const char* what, uint64_t offset, uint64_t size) const {
    if (offset <= mSize && size <= mSize - offset) return true;
    ERR("Buffer %u: %s of %" PRIu64 " bytes at %" PRIu64 " refused, it holds %" PRIu64, mHandle,
        what, size, offset, mSize);
    return false;
}

bool BufferGl::read(uint64_t offset, uint64_t size, void* destination) const {
    if (!inRange("read", offset, size)) return false;
    if (!destination || size == 0) return true;
    if (mBytes) {
        std::memcpy(destination, mBytes.get() + offset, size_t(size));
    } else {
        std::memset(destination, 0, size_t(size));
    }
    return true;
}

bool BufferGl::subUpdate(uint64_t offset, uint64_t size, const void* source) {
    if (!inRange("update", offset, size)) return false;
    if (mBytes && source && size) std::memcpy(mBytes.get() + offset, source, size_t(size));
    return true;
}

}  // namespace nimbrel
