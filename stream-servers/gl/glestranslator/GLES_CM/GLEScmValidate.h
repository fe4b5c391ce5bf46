#pragma once

// Stateless checks of the GLES 1.x entry points' enum and size arguments. Each answers true
// (accepted) or false; the caller turns a refusal into its GL error and changes nothing.

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmGl.h"

class GLEScontext;

struct GLEScmValidate {
    // The capabilities glIsEnabled knows, lights and clip planes below the given limits.
    static bool checkCapability(GLenum cap, int maxLights, int maxClipPlanes);
    static bool checkLight(GLenum light, int maxLights);
    static bool checkClipPlane(GLenum plane, int maxClipPlanes);
    static bool checkAlphaTestFunc(GLenum func);
    static bool checkBlendSrcFactor(GLenum factor);
    static bool checkBlendDstFactor(GLenum factor);
    static bool checkStencilOp(GLenum op);
    static bool checkHint(GLenum target, GLenum mode);
    static bool checkClientArray(GLenum array);
    static bool checkTexParameter(GLenum target, GLenum pname);
    static bool checkTexEnvParameter(GLenum target, GLenum pname);
    static bool checkTexGenParameter(GLenum coord, GLenum pname);
    static bool checkPaletteFormat(GLenum format);
    // The packed depth-stencil format only when the context's capability record has it.
    static bool checkRenderbufferFormat(GLEScontext* context, GLenum internalformat);
    static bool checkVertexArrayFormat(GLint size, GLsizei stride);
    static bool checkColorArrayFormat(GLint size, GLsizei stride);
    static bool checkTexCoordArrayFormat(GLint size, GLsizei stride);
    static bool checkVertexArrayType(GLenum type);
    static bool checkNormalArrayType(GLenum type);
    static bool checkTexCoordArrayType(GLenum type);
    static bool checkColorArrayType(GLenum type);
    static bool checkPointSizeArrayType(GLenum type);
};
