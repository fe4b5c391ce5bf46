/*
 * Keeps two process-wide flags that threads may set and read without a lock; relaxed ordering
 * means they publish no other data. The depth range setter uses one flag to choose the host entry
 * point.
 */
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

#include <atomic>
#include <cstdint>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

namespace translator_flags {
std::atomic<uint8_t> g_gles2Gles{0};
}  // namespace translator_flags

namespace {

std::atomic<uint8_t> sCoreProfile{0};

}  // namespace

void setGles2Gles(bool enable) {
    translator_flags::g_gles2Gles.store(enable ? 1 : 0, std::memory_order_relaxed);
}

void setCoreProfile(bool enable) { sCoreProfile.store(enable ? 1 : 0, std::memory_order_relaxed); }

bool isCoreProfile() { return sCoreProfile.load(std::memory_order_relaxed) != 0; }

void setHostDepthRange(float zNear, float zFar) {
    // With the flag set but glDepthRangef null, glDepthRange is tried; if that is null too,
    // nothing happens.
    if (isGles2Gles() && GLDispatch::glDepthRangef) {
        GLDispatch::glDepthRangef(zNear, zFar);
    } else if (GLDispatch::glDepthRange) {
        GLDispatch::glDepthRange(zNear, zFar);
    }
}
