#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

#include <atomic>
#include <cstdint>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

namespace {

// Single bytes, zero at load. Relaxed atomics cost the same as plain bytes and keep the
// unsynchronised writes of several render threads well defined.
std::atomic<uint8_t> sGles2Gles{0};
std::atomic<uint8_t> sCoreProfile{0};

}  // namespace

void setGles2Gles(bool enable) { sGles2Gles.store(enable ? 1 : 0, std::memory_order_relaxed); }

bool isGles2Gles() { return sGles2Gles.load(std::memory_order_relaxed) != 0; }

void setCoreProfile(bool enable) { sCoreProfile.store(enable ? 1 : 0, std::memory_order_relaxed); }

bool isCoreProfile() { return sCoreProfile.load(std::memory_order_relaxed) != 0; }

void setHostDepthRange(float zNear, float zFar) {
    if (isGles2Gles() && GLDispatch::glDepthRangef) {
        GLDispatch::glDepthRangef(zNear, zFar);
    } else if (GLDispatch::glDepthRange) {
        GLDispatch::glDepthRange(zNear, zFar);
    }
}
