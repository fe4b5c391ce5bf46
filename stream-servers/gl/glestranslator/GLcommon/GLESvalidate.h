#pragma once

// Argument checks shared by the GLES 1.x and GLES 2/3 entry points. Each answers true (accepted)
// or false; the calling entry point decides which GL error a refusal becomes. The lists of
// accepted values are exhaustive.

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstdint>

struct GLSupport;

struct GLESvalidate {
    // GL_TEXTURE0 <= unit < GL_TEXTURE0 + maxUnits.
    static bool textureUnit(GLenum unit, int maxUnits) {
        // Unsigned: a unit below GL_TEXTURE0 wraps to a huge offset and is refused too.
        return unit - GL_TEXTURE0 < static_cast<GLenum>(maxUnits < 0 ? 0 : maxUnits);
    }
    // The two checks below read the capability record of the calling context (its getCaps());
    // without one (null) only their base lists apply.
    static bool pixelType(const GLSupport* caps, GLenum type);
    static bool pixelFormat(const GLSupport* caps, GLenum format);
    // The packed 16-bit types only with the format they describe.
    static bool pixelOp(GLenum format, GLenum type);
    static bool bufferTarget(GLenum target);
    static bool bufferUsage(GLenum usage);
    static bool bufferParam(GLenum pname);
    static bool drawMode(GLenum mode);
    static bool drawType(GLenum type);
    static bool textureTarget(GLenum target);
    static bool texture2DTarget(GLenum target);
    static bool textureImageTarget(GLenum target);
    static bool blendEquationMode(GLenum mode);
    static bool framebufferTarget(GLenum target);
    static bool framebufferAttachment(GLenum attachment);
    static bool framebufferAttachmentParam(GLenum pname);
    static bool renderbufferTarget(GLenum target);
    static bool renderbufferParam(GLenum pname);
    // The size rule of paletted images: both sizes in [0, limit] and powers of two (0 passes).
    static bool textureImageSize(int32_t width, int32_t height, int32_t limit);
};
