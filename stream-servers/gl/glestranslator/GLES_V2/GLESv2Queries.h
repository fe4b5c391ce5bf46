#pragma once

// The state queries shared by glGetIntegerv, glGetFloatv, glGetInteger64v, glGetBooleanv and
// their indexed forms: bindings in guest names, emulated values, the rest from the host.

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"

namespace translator::gles2 {

// A normalized float as the integer queries report it: value x 2147483647, truncated toward
// zero, low 32 bits. NaN gives 0; values beyond the 64-bit range saturate first.
GLint normalizedFloatToInt(GLfloat value);

// Answers one non-indexed query of type T (GLint, GLfloat or GLint64). `es2Emulation` gives
// the emulated shader limits of a host without ES2 compatibility (the integer query only).
template <class T>
void stateQuery(GLESv2Context* ctx, GLenum pname, T* params, bool es2Emulation);

void booleanStateQuery(GLESv2Context* ctx, GLenum pname, GLboolean* params);

// Zeroes the first output of a non-indexed query before it is answered, so a query the host
// refuses (an unknown pname) leaves no stale value behind. The two list queries may write
// nothing at all and are left alone.
template <class T>
void clearQueryOutput(GLenum pname, T* params) {
    if (pname != GL_COMPRESSED_TEXTURE_FORMATS && pname != GL_SHADER_BINARY_FORMATS) {
        params[0] = T(0);
    }
}

// The indexed query of type T (GLint or GLint64); the error the caller raises, with params
// zeroed: GL_INVALID_VALUE for an index past the context's binding table,
// GL_INVALID_OPERATION for a transform feedback binding on a context with no record.
template <class T>
GLenum indexedStateQuery(GLESv2Context* ctx, GLenum target, GLuint index, T* data);

}  // namespace translator::gles2
