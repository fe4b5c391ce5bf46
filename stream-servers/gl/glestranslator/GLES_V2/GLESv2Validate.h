#pragma once

// Argument checks of the GLES 2/3 entry points. Each predicate answers true (accepted) or false;
// the calling entry point decides which GL error a refusal becomes. Where the answer depends on
// the GLES version, the predicate takes the calling context and reads its major and minor
// version (and, for a few, its capability record); the GLES 2/3 context is a GLEScontext, so it
// is passed as one. The context must not be null. The lists of accepted values are exhaustive:
//   ES2   any context
//   ES3   major 3 or more
//   ES3.1 major 3 or more and minor 1 or more
//   ES3.2 major 3 or more and minor 2 or more
// Values the GLES 1.x checks already decide are left to GLESvalidate.

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"

class GLEScontext;

struct GLESv2Validate : public GLESvalidate {
    // The targets added after GLES 2.0, by the context's level.
    static bool laterBufferTarget(const GLEScontext* ctx, GLenum target);
    static bool laterFramebufferTarget(const GLEScontext* ctx, GLenum target);
    static bool laterTextureTarget(const GLEScontext* ctx, GLenum target);
    // The targets every draw binds are answered inline; the rest by level.
    static bool bufferTarget(const GLEScontext* ctx, GLenum target) {
        return target == GL_ARRAY_BUFFER || target == GL_ELEMENT_ARRAY_BUFFER ||
               laterBufferTarget(ctx, target);
    }
    static bool bufferUsage(const GLEScontext* ctx, GLenum usage);
    static bool bufferParam(const GLEScontext* ctx, GLenum pname);
    static bool framebufferTarget(const GLEScontext* ctx, GLenum target) {
        return target == GL_FRAMEBUFFER || laterFramebufferTarget(ctx, target);
    }
    static bool framebufferAttachment(const GLEScontext* ctx, GLenum attachment);
    static bool renderbufferParam(const GLEScontext* ctx, GLenum pname);
    static bool blendEquationMode(const GLEScontext* ctx, GLenum mode);
    // Source and destination factors take the same set (GL_SRC_ALPHA_SATURATE included).
    static bool blendSrc(GLenum factor);
    static bool blendDst(GLenum factor);
    static bool hintValue(GLenum target, GLenum mode);
    static bool pixelStoreParam(const GLEScontext* ctx, GLenum pname);
    static bool textureTarget(const GLEScontext* ctx, GLenum target) {
        return target == GL_TEXTURE_2D || target == GL_TEXTURE_CUBE_MAP ||
               laterTextureTarget(ctx, target);
    }
    static bool textureParams(const GLEScontext* ctx, GLenum pname);
    static bool textureImageTarget(const GLEScontext* ctx, GLenum target);
    static bool cubeMapFace(GLenum target);
    static bool pixelType(const GLEScontext* ctx, GLenum type);
    static bool pixelFormat(const GLEScontext* ctx, GLenum format);
    static bool pixelInternalFormat(const GLEScontext* ctx, GLenum internalformat);
    // Whether an image of (format, type) may be stored with that internal format.
    static bool pixelCombination(const GLEScontext* ctx, GLenum internalformat, GLenum format,
                                 GLenum type);
    // S3TC (and sRGB), ETC1, RGTC, BPTC, ETC2/EAC and the ASTC 2D formats; not the paletted ones.
    static bool isCompressedFormat(GLenum internalformat);
    static bool shaderType(const GLEScontext* ctx, GLenum type);
    static bool precisionType(GLenum type);
    static bool programParam(const GLEScontext* ctx, GLenum pname);
    // False for a name beginning with "gl_" (reserved), and for no name at all.
    static bool attribName(const char* name);
    // 0 <= index < limit.
    static bool attribIndex(int index, int limit);
    // Below the context's maximum vertex attributes (compared unsigned).
    static bool arrayIndex(const GLEScontext* ctx, GLuint index);

    // The pixel format and type that go with a sized internal format; for any other value both
    // outputs are left as they are.
    static void formatAndTypeForSizedFormat(GLenum internalformat, GLenum* format, GLenum* type);
};

// The byte size of a GL data or uniform type. An unknown type is logged and counted as 4 bytes.
int sizeOfType(GLenum type);
