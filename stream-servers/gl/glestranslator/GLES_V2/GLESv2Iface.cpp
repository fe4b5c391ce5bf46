// The interface getter alone in its object: a program that brings its own getter (the EGL
// layer's tests) links the rest of the translator without it.
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

GLESiface* static_translator_glesv2_getIfaces(const EGLiface* eglIface) {
    return translator::gles2::takeEglIface(eglIface);
}
