/*
 * Decides whether GL enumerants and image sizes are acceptable, as stateless functions that only
 * return true or false. Most compare against fixed values or ranges; pixelType and pixelFormat
 * also consult the capability record, which can only add accepted values to their base lists.
 * pixelOp checks a format and type as a pair and does not validate either alone.
 */
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"

#include "stream-servers/gl/glestranslator/GLcommon/GLSupport.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"

bool GLESvalidate::pixelType(const GLSupport* caps, GLenum type) {
    // GL_UNSIGNED_INT_24_8 is missing from the switch below, so without this capability it ends in
    // the default and is refused.
    if (caps && type == GL_UNSIGNED_INT_24_8 && caps->packedDepthStencil) {
        return true;
    }
    switch (type) {
        case GL_UNSIGNED_BYTE:
        case GL_FLOAT:
        case GL_UNSIGNED_SHORT_4_4_4_4:
        case GL_UNSIGNED_SHORT_5_5_5_1:
        case GL_UNSIGNED_SHORT_5_6_5:
            return true;
        // The core and OES names have different values, so both need a case; either capability
        // flag admits both.
        case GL_HALF_FLOAT:
        case GL_HALF_FLOAT_OES:
            return caps && (caps->halfFloatPixel || caps->nvHalfFloat);
        default:
            return false;
    }
}

bool GLESvalidate::pixelOp(GLenum format, GLenum type) {
    switch (type) {
        case GL_UNSIGNED_SHORT_4_4_4_4:
        case GL_UNSIGNED_SHORT_5_5_5_1:
            return format == GL_RGBA;
        case GL_UNSIGNED_SHORT_5_6_5:
            return format == GL_RGB;
        // Types without a packed layout pass with any format, even an unknown one, so pixelType
        // and pixelFormat must be asked separately.
        default:
            return true;
    }
}

bool GLESvalidate::pixelFormat(const GLSupport* caps, GLenum format) {
    if (caps) {
        if (format == GL_BGRA_EXT && caps->bgra) {
            return true;
        }
        if (format == GL_DEPTH_STENCIL && caps->packedDepthStencil) {
            return true;
        }
    }
    switch (format) {
        case GL_ALPHA:
        case GL_RGB:
        case GL_RGBA:
        case GL_LUMINANCE:
        case GL_LUMINANCE_ALPHA:
            return true;
        default:
            return false;
    }
}

bool GLESvalidate::bufferTarget(GLenum target) {
    return target == GL_ARRAY_BUFFER || target == GL_ELEMENT_ARRAY_BUFFER;
}

bool GLESvalidate::bufferUsage(GLenum usage) {
    return usage == GL_STREAM_DRAW || usage == GL_STATIC_DRAW || usage == GL_DYNAMIC_DRAW;
}

bool GLESvalidate::bufferParam(GLenum pname) {
    return pname == GL_BUFFER_SIZE || pname == GL_BUFFER_USAGE;
}

bool GLESvalidate::drawMode(GLenum mode) {
    // GLenum is unsigned, so -1 becomes a huge value and is refused without a lower bound.
    return mode <= GL_TRIANGLE_FAN;  // GL_POINTS (0) .. GL_TRIANGLE_FAN (6)
}

bool GLESvalidate::drawType(GLenum type) {
    return type == GL_UNSIGNED_BYTE || type == GL_UNSIGNED_SHORT || type == GL_UNSIGNED_INT;
}

bool GLESvalidate::textureTarget(GLenum target) {
    return target == GL_TEXTURE_2D || target == GL_TEXTURE_CUBE_MAP;
}

bool GLESvalidate::texture2DTarget(GLenum target) { return target == GL_TEXTURE_2D; }

bool GLESvalidate::textureImageTarget(GLenum target) {
    return target == GL_TEXTURE_2D || isCubeMapFaceTarget(target);
}

bool GLESvalidate::blendEquationMode(GLenum mode) {
    return mode == GL_FUNC_ADD || mode == GL_FUNC_SUBTRACT || mode == GL_FUNC_REVERSE_SUBTRACT;
}

bool GLESvalidate::framebufferTarget(GLenum target) { return target == GL_FRAMEBUFFER; }

bool GLESvalidate::framebufferAttachment(GLenum attachment) {
    return attachment == GL_COLOR_ATTACHMENT0 || attachment == GL_DEPTH_ATTACHMENT ||
           attachment == GL_STENCIL_ATTACHMENT;
}

bool GLESvalidate::framebufferAttachmentParam(GLenum pname) {
    // The range covers 0x8CD0 to 0x8CD3: object type, object name, texture level and cube map
    // face. The texture layer, 0x8CD4, falls just outside.
    return pname >= GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE &&
           pname <= GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE;
}

bool GLESvalidate::renderbufferTarget(GLenum target) { return target == GL_RENDERBUFFER; }

bool GLESvalidate::renderbufferParam(GLenum pname) {
    // Two ranges, because the values between 0x8D44 (internal format) and 0x8D50 (red size) are
    // not accepted.
    return (pname >= GL_RENDERBUFFER_WIDTH && pname <= GL_RENDERBUFFER_INTERNAL_FORMAT) ||
           (pname >= GL_RENDERBUFFER_RED_SIZE && pname <= GL_RENDERBUFFER_STENCIL_SIZE);
}

bool GLESvalidate::textureImageSize(int32_t width, int32_t height, int32_t limit) {
    // The sign tests come before isPowerOf2, so short-circuiting keeps negative sizes away from
    // it.
    return height <= limit && width >= 0 && height >= 0 && width <= limit && isPowerOf2(width) &&
           isPowerOf2(height);
}
