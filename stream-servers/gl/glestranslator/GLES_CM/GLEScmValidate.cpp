#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmValidate.h"

#include <algorithm>
#include <initializer_list>

#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"

namespace {

bool oneOf(GLenum value, std::initializer_list<GLenum> list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// value - base below limit, in unsigned arithmetic (a value below base is refused).
bool indexBelow(GLenum value, GLenum base, int limit) {
    return limit > 0 && value - base < static_cast<GLenum>(limit);
}

bool oneOfTypes(GLenum type) { return oneOf(type, {GL_BYTE, GL_SHORT, GL_FLOAT, GL_FIXED}); }

}  // namespace

bool GLEScmValidate::checkCapability(GLenum cap, int maxLights, int maxClipPlanes) {
    switch (cap) {
        case GL_POINT_SMOOTH:
        case GL_LINE_SMOOTH:
        case GL_CULL_FACE:
        case GL_LIGHTING:
        case GL_COLOR_MATERIAL:
        case GL_FOG:
        case GL_DEPTH_TEST:
        case GL_STENCIL_TEST:
        case GL_NORMALIZE:
        case GL_ALPHA_TEST:
        case GL_DITHER:
        case GL_BLEND:
        case GL_COLOR_LOGIC_OP:
        case GL_SCISSOR_TEST:
        case GL_TEXTURE_2D:
        case GL_POLYGON_OFFSET_FILL:
        case GL_RESCALE_NORMAL:
        case GL_VERTEX_ARRAY:
        case GL_NORMAL_ARRAY:
        case GL_COLOR_ARRAY:
        case GL_TEXTURE_COORD_ARRAY:
        case GL_MULTISAMPLE:
        case GL_SAMPLE_ALPHA_TO_COVERAGE:
        case GL_SAMPLE_ALPHA_TO_ONE:
        case GL_SAMPLE_COVERAGE:
        case GL_POINT_SPRITE_OES:
        case GL_POINT_SIZE_ARRAY_OES:
        case GL_TEXTURE_GEN_STR_OES: return true;
        default: break;
    }
    return checkLight(cap, maxLights) || checkClipPlane(cap, maxClipPlanes);
}

bool GLEScmValidate::checkLight(GLenum light, int maxLights) {
    return indexBelow(light, GL_LIGHT0, maxLights);
}

bool GLEScmValidate::checkClipPlane(GLenum plane, int maxClipPlanes) {
    return indexBelow(plane, GL_CLIP_PLANE0, maxClipPlanes);
}

bool GLEScmValidate::checkAlphaTestFunc(GLenum func) { return func >= GL_NEVER && func <= GL_ALWAYS; }

bool GLEScmValidate::checkBlendSrcFactor(GLenum factor) {
    return oneOf(factor, {GL_ZERO, GL_ONE, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA,
                          GL_ONE_MINUS_DST_ALPHA, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR,
                          GL_SRC_ALPHA_SATURATE});
}

bool GLEScmValidate::checkBlendDstFactor(GLenum factor) {
    return oneOf(factor, {GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA,
                          GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA});
}

bool GLEScmValidate::checkStencilOp(GLenum op) {
    return oneOf(op, {GL_ZERO, GL_INVERT, GL_KEEP, GL_REPLACE, GL_INCR, GL_DECR, GL_INCR_WRAP,
                      GL_DECR_WRAP});
}

bool GLEScmValidate::checkHint(GLenum target, GLenum mode) {
    return oneOf(target, {GL_PERSPECTIVE_CORRECTION_HINT, GL_POINT_SMOOTH_HINT,
                          GL_LINE_SMOOTH_HINT, GL_FOG_HINT, GL_GENERATE_MIPMAP_HINT}) &&
           oneOf(mode, {GL_DONT_CARE, GL_FASTEST, GL_NICEST});
}

bool GLEScmValidate::checkClientArray(GLenum array) {
    return oneOf(array, {GL_VERTEX_ARRAY, GL_NORMAL_ARRAY, GL_COLOR_ARRAY,
                         GL_TEXTURE_COORD_ARRAY, GL_POINT_SIZE_ARRAY_OES});
}

bool GLEScmValidate::checkTexParameter(GLenum target, GLenum pname) {
    return oneOf(pname, {GL_TEXTURE_MAG_FILTER, GL_TEXTURE_MIN_FILTER, GL_TEXTURE_WRAP_S,
                         GL_TEXTURE_WRAP_T, GL_GENERATE_MIPMAP, GL_TEXTURE_MAX_ANISOTROPY_EXT,
                         GL_TEXTURE_CROP_RECT_OES}) &&
           oneOf(target, {GL_TEXTURE_2D, GL_TEXTURE_CUBE_MAP_OES});
}

bool GLEScmValidate::checkTexEnvParameter(GLenum target, GLenum pname) {
    const bool pnameOk =
        oneOf(pname, {GL_TEXTURE_ENV_MODE, GL_TEXTURE_ENV_COLOR, GL_ALPHA_SCALE, GL_COMBINE_RGB,
                      GL_COMBINE_ALPHA, GL_RGB_SCALE, GL_COORD_REPLACE_OES}) ||
        (pname >= GL_SRC0_RGB && pname <= GL_SRC2_RGB) ||
        (pname >= GL_SRC0_ALPHA && pname <= GL_SRC2_ALPHA) ||
        (pname >= GL_OPERAND0_RGB && pname <= GL_OPERAND2_RGB) ||
        (pname >= GL_OPERAND0_ALPHA && pname <= GL_OPERAND2_ALPHA);
    return pnameOk && oneOf(target, {GL_TEXTURE_ENV, GL_POINT_SPRITE_OES});
}

bool GLEScmValidate::checkTexGenParameter(GLenum coord, GLenum pname) {
    return coord == GL_TEXTURE_GEN_STR_OES && pname == GL_TEXTURE_GEN_MODE_OES;
}

bool GLEScmValidate::checkPaletteFormat(GLenum format) {
    return format >= GL_PALETTE4_RGB8_OES && format <= GL_PALETTE8_RGB5_A1_OES;
}

bool GLEScmValidate::checkRenderbufferFormat(GLEScontext* context, GLenum internalformat) {
    if (oneOf(internalformat,
              {GL_RGB8_OES, GL_RGBA4_OES, GL_RGB5_A1_OES, GL_RGBA8_OES, GL_DEPTH_COMPONENT16_OES,
               GL_DEPTH_COMPONENT24_OES, GL_DEPTH_COMPONENT32_OES, GL_STENCIL_INDEX1_OES,
               GL_STENCIL_INDEX4_OES, GL_STENCIL_INDEX8_OES, GL_RGB565_OES})) {
        return true;
    }
    if (internalformat != GL_DEPTH24_STENCIL8_OES || !context) return false;
    const GLSupport* caps = context->getCaps();
    return caps && caps->packedDepthStencil;
}

bool GLEScmValidate::checkVertexArrayFormat(GLint size, GLsizei stride) {
    return size >= 2 && size <= 4 && stride >= 0;
}

bool GLEScmValidate::checkColorArrayFormat(GLint size, GLsizei stride) {
    return size == 4 && stride >= 0;
}

bool GLEScmValidate::checkTexCoordArrayFormat(GLint size, GLsizei stride) {
    return checkVertexArrayFormat(size, stride);
}

bool GLEScmValidate::checkVertexArrayType(GLenum type) { return oneOfTypes(type); }

bool GLEScmValidate::checkNormalArrayType(GLenum type) { return oneOfTypes(type); }

bool GLEScmValidate::checkTexCoordArrayType(GLenum type) { return oneOfTypes(type); }

bool GLEScmValidate::checkColorArrayType(GLenum type) {
    return oneOf(type, {GL_UNSIGNED_BYTE, GL_FLOAT, GL_FIXED});
}

bool GLEScmValidate::checkPointSizeArrayType(GLenum type) {
    return type == GL_FLOAT || type == GL_FIXED;
}
