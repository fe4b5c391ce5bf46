#pragma once

// Argument checks of the GLES 2/3 entry points: the values each accepts per context version.

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"

struct GLESv2Validate {
    static bool isEs3(const GLESv2Context* ctx) { return ctx->getMajorVersion() >= 3; }
    static bool isEs31(const GLESv2Context* ctx) {
        return ctx->getMajorVersion() >= 3 && ctx->getMinorVersion() >= 1;
    }
    static bool isEs32(const GLESv2Context* ctx) {
        return ctx->getMajorVersion() >= 3 && ctx->getMinorVersion() >= 2;
    }

    static bool bufferTarget(const GLESv2Context* ctx, GLenum target) {
        switch (target) {
            case GL_ARRAY_BUFFER:
            case GL_ELEMENT_ARRAY_BUFFER: return true;
            case GL_PIXEL_PACK_BUFFER:
            case GL_PIXEL_UNPACK_BUFFER:
            case GL_UNIFORM_BUFFER:
            case GL_TRANSFORM_FEEDBACK_BUFFER:
            case GL_COPY_READ_BUFFER:
            case GL_COPY_WRITE_BUFFER: return isEs3(ctx);
            case GL_DRAW_INDIRECT_BUFFER:
            case GL_SHADER_STORAGE_BUFFER:
            case GL_DISPATCH_INDIRECT_BUFFER:
            case GL_ATOMIC_COUNTER_BUFFER: return isEs31(ctx);
            case GL_TEXTURE_BUFFER: {
                if (isEs32(ctx)) return true;
                const GLSupport* caps = ctx->getCaps();
                return isEs31(ctx) && caps && (caps->oesTextureBuffer || caps->extTextureBuffer);
            }
            default: return false;
        }
    }

    static bool bufferUsage(const GLESv2Context* ctx, GLenum usage) {
        switch (usage) {
            case GL_STREAM_DRAW:
            case GL_STATIC_DRAW:
            case GL_DYNAMIC_DRAW: return true;
            case GL_STREAM_READ:
            case GL_STREAM_COPY:
            case GL_STATIC_READ:
            case GL_STATIC_COPY:
            case GL_DYNAMIC_READ:
            case GL_DYNAMIC_COPY: return isEs3(ctx);
            default: return false;
        }
    }

    static bool bufferParam(const GLESv2Context* ctx, GLenum pname) {
        switch (pname) {
            case GL_BUFFER_SIZE:
            case GL_BUFFER_USAGE: return true;
            case GL_BUFFER_MAPPED:
            case GL_BUFFER_ACCESS_FLAGS:
            case GL_BUFFER_MAP_LENGTH:
            case GL_BUFFER_MAP_OFFSET: return isEs3(ctx);
            default: return false;
        }
    }

    static bool blendEquationMode(const GLESv2Context* ctx, GLenum mode) {
        switch (mode) {
            case GL_FUNC_ADD:
            case GL_FUNC_SUBTRACT:
            case GL_FUNC_REVERSE_SUBTRACT: return true;
            case GL_MIN:
            case GL_MAX: return isEs3(ctx);
            default: return false;
        }
    }

    static bool blendSrc(GLenum factor) {
        return factor == GL_ZERO || factor == GL_ONE ||
               (factor >= GL_SRC_COLOR && factor <= GL_SRC_ALPHA_SATURATE) ||
               (factor >= GL_CONSTANT_COLOR && factor <= GL_ONE_MINUS_CONSTANT_ALPHA);
    }
    static bool blendDst(GLenum factor) { return blendSrc(factor); }

    static bool hintValue(GLenum target, GLenum mode) {
        return (target == GL_FRAGMENT_SHADER_DERIVATIVE_HINT || target == GL_GENERATE_MIPMAP_HINT) &&
               (mode == GL_DONT_CARE || mode == GL_FASTEST || mode == GL_NICEST);
    }

    static bool pixelStoreParam(const GLESv2Context* ctx, GLenum pname) {
        switch (pname) {
            case GL_UNPACK_ALIGNMENT:
            case GL_PACK_ALIGNMENT: return true;
            case GL_UNPACK_ROW_LENGTH:
            case GL_UNPACK_SKIP_ROWS:
            case GL_UNPACK_SKIP_PIXELS:
            case GL_PACK_ROW_LENGTH:
            case GL_PACK_SKIP_ROWS:
            case GL_PACK_SKIP_PIXELS:
            case GL_UNPACK_SKIP_IMAGES:
            case GL_UNPACK_IMAGE_HEIGHT: return isEs3(ctx);
            default: return false;
        }
    }
};
