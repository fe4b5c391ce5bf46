#pragma once

// Process-wide flags that say what kind of host GL the translators run on. They are written when
// the EGL layer is set up and whenever a context is created or initialised, and never reset. All
// contexts of one process run on the same kind of host, so concurrent writers store one value.

// The translators run on a host GLES library through an EGL back-end, not on desktop GL.
void setGles2Gles(bool enable);
bool isGles2Gles();

// The host context is a desktop core profile: legacy formats and fixed-function state are emulated.
void setCoreProfile(bool enable);
bool isCoreProfile();

// Host glDepthRange with the precision the host takes: the single-precision entry on a GLES host
// (whose double-precision entry may hold the single-precision function), doubles elsewhere.
void setHostDepthRange(float zNear, float zFar);
