#pragma once

// A test-only stand-in for the services the EGL translator gives the GLES translators: the
// current translator context per thread, the host GL library, eglGetProcAddress, auxiliary
// contexts on the headless test display and a small registry of EGL images.

#include <memory>

#include "stream-servers/gl/glestranslator/GLcommon/HostGlLibrary.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"
#include "tests/support/EglTestHarness.h"

namespace nimbrel::test {

// The interface table for a host of that kind. The first call fixes the kind for the process
// (the host GL library is process-wide); later calls return the same table.
const EGLiface* testEglIface(HostGlLibrary::Kind kind);

// The kind of context the table's host kind gets from the test display.
GlContextKind contextKindFor(HostGlLibrary::Kind kind);

// What getGLESContext answers on the calling thread.
void setTestCurrentGLESContext(GLEScontext* context);

// Registers (or, with an empty image, removes) the image answered for `handle`.
void setTestEglImage(unsigned int handle, std::shared_ptr<EglImage> image);

}  // namespace nimbrel::test
