#pragma once

#include <atomic>
#include <cstdint>

// Process-wide flags that say what kind of host GL the translators run on. They are written when
// the EGL layer is set up and whenever a context is created or initialised, and never reset. All
// contexts of one process run on the same kind of host, so concurrent writers store one value.

namespace translator_flags {
// Single bytes, zero at load. Relaxed atomics cost the same as plain bytes and keep the
// unsynchronised writes of several render threads well defined.
extern std::atomic<uint8_t> g_gles2Gles;
}  // namespace translator_flags

// The translators run on a host GLES library through an EGL back-end, not on desktop GL. Asked
// by every bind: read inline.
void setGles2Gles(bool enable);
inline bool isGles2Gles() {
    return translator_flags::g_gles2Gles.load(std::memory_order_relaxed) != 0;
}

// The host context is a desktop core profile: legacy formats and fixed-function state are emulated.
void setCoreProfile(bool enable);
bool isCoreProfile();

// Host glDepthRange with the precision the host takes: the single-precision entry on a GLES host
// (whose double-precision entry may hold the single-precision function), doubles elsewhere.
void setHostDepthRange(float zNear, float zFar);
