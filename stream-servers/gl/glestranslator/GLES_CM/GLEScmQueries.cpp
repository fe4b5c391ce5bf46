// The GLES 1.x queries: errors, strings, capabilities, the state queries in four types and the
// per-object getters.

// Log lines name the entry points' source, as for every GLES 1.x entry.
#define GLES1_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.cpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmFrame.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmUtils.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmValidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESbuffer.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESvalidate.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles1 {
namespace {

// A state value the record answers on a host without the fixed-function API, with how its
// floats become integers.
struct RecordedState {
    // The kind decides which array holds the values and how integer queries convert them. Int uses
    // ints as they stand; the other three use floats, where Float is rounded, Color goes through
    // the colour mapping and AlphaRef through truncatedAlphaRef.
    enum class Kind { Int, Float, Color, AlphaRef };
    Kind kind = Kind::Int;
    int count = 0;
    // Sixteen entries hold the largest state value, a 4x4 matrix. setFloats does not check its
    // count against this size.
    GLint ints[16] = {};
    GLfloat floats[16] = {};
};

// Maps an alpha reference to the full integer range by multiplying with 2^31 and dropping the
// fraction: 0.5 gives 1073741824 and -1.0 gives INT32_MIN.
GLint truncatedAlphaRef(GLfloat ref) {
    const GLfloat scaled = ref * 2147483648.0f;
    // The negated test catches two cases at once. 1.0 scales to exactly 2^31, one more than a
    // GLint holds, and becomes 0x7FFFFFFF; NaN fails every comparison and becomes 0. Casting
    // either directly would be undefined.
    if (!(scaled < 2147483648.0f)) return std::isnan(scaled) ? 0 : 0x7FFFFFFF;
    if (scaled <= -2147483648.0f) return INT32_MIN;
    return static_cast<GLint>(scaled);
}

void setInt(RecordedState& s, GLint value) {
    s.kind = RecordedState::Kind::Int;
    s.count = 1;
    s.ints[0] = value;
}

// The values are copied, so callers may pass a local array that ends with their block, as the
// current colour and normal do.
void setFloats(RecordedState& s, RecordedState::Kind kind, const GLfloat* values, int count) {
    s.kind = kind;
    s.count = count;
    for (int k = 0; k < count; ++k) s.floats[k] = values[k];
}

// These are the arrays switched with glEnableClientState. Their on or off state is kept with the
// vertex attributes, so it has to be read with isVertexAttribEnabled and not with isEnabled.
bool isClientArray(GLenum cap) {
    return cap == GL_VERTEX_ARRAY || cap == GL_NORMAL_ARRAY || cap == GL_COLOR_ARRAY ||
           cap == GL_TEXTURE_COORD_ARRAY || cap == GL_POINT_SIZE_ARRAY_OES;
}

// The fixed-function state of the record, for a host that has no such state to ask.
bool recordedState(GLEScmContext* ctx, GLenum pname, RecordedState& s) {
    using Kind = RecordedState::Kind;
    // The work falls into three steps: named state in the switch, then client arrays, then
    // capabilities the host lacks. A name that none of them takes returns false with s untouched,
    // and the caller goes on to the host.
    const RasterFixedState& raster = ctx->rasterFixedState();
    switch (pname) {
        case GL_MODELVIEW_MATRIX:
            setFloats(s, Kind::Float, ctx->modelviewMatrix().data(), 16);
            return true;
        case GL_PROJECTION_MATRIX:
            setFloats(s, Kind::Float, ctx->projectionMatrix().data(), 16);
            return true;
        // Unlike the other two matrices there is one texture matrix per unit; textureMatrix takes
        // no unit, so the choice is left to the context.
        case GL_TEXTURE_MATRIX:
            setFloats(s, Kind::Float, ctx->textureMatrix().data(), 16);
            return true;
        case GL_MODELVIEW_STACK_DEPTH:
            setInt(s, static_cast<GLint>(ctx->stackDepth(GL_MODELVIEW)));
            return true;
        case GL_PROJECTION_STACK_DEPTH:
            setInt(s, static_cast<GLint>(ctx->stackDepth(GL_PROJECTION)));
            return true;
        case GL_TEXTURE_STACK_DEPTH:
            setInt(s, static_cast<GLint>(ctx->stackDepth(GL_TEXTURE)));
            return true;
        case GL_MAX_MODELVIEW_STACK_DEPTH:
        case GL_MAX_PROJECTION_STACK_DEPTH:
        case GL_MAX_TEXTURE_STACK_DEPTH:
            setInt(s, static_cast<GLint>(GLEScmContext::kMaxStackDepth));
            return true;
        case GL_MATRIX_MODE: setInt(s, static_cast<GLint>(ctx->getMatrixMode())); return true;
        case GL_CURRENT_COLOR: {
            GLfloat c[4];
            // asFloat gives each component as a float, so this code need not know which type the
            // colour was set with.
            for (int k = 0; k < 4; ++k) c[k] = ctx->currentColor().asFloat(k);
            setFloats(s, Kind::Color, c, 4);
            return true;
        }
        case GL_CURRENT_NORMAL: {
            GLfloat n[3];
            for (int k = 0; k < 3; ++k) n[k] = ctx->currentNormal().asFloat(k);
            // Normals are tagged as Color because integer queries map their components by the same
            // rule as colour components, not by rounding.
            setFloats(s, Kind::Color, n, 3);
            return true;
        }
        case GL_CURRENT_TEXTURE_COORDS: {
            // The remainder keeps the index inside the coordinate records even when the active
            // unit lies beyond them. With eight units, for instance, unit 9 would read the
            // coordinates of unit 1.
            const GLuint unit = ctx->getActiveTextureUnit() % GLEScmContext::kMaxTexUnits;
            setFloats(s, Kind::Float, ctx->currentTexCoords(static_cast<int>(unit)).data(), 4);
            return true;
        }
        case GL_LIGHT_MODEL_AMBIENT:
            setFloats(s, Kind::Color, ctx->lightModelState().color, 4);
            return true;
        // twoSided is a flag, stored as an integer so that the integer query returns it without
        // rounding.
        case GL_LIGHT_MODEL_TWO_SIDE: setInt(s, ctx->lightModelState().twoSided); return true;
        case GL_FOG_MODE: setInt(s, static_cast<GLint>(ctx->fogState().mode)); return true;
        case GL_FOG_DENSITY: setFloats(s, Kind::Float, &ctx->fogState().density, 1); return true;
        case GL_FOG_START: setFloats(s, Kind::Float, &ctx->fogState().start, 1); return true;
        case GL_FOG_END: setFloats(s, Kind::Float, &ctx->fogState().end, 1); return true;
        case GL_FOG_COLOR: setFloats(s, Kind::Color, ctx->fogState().color, 4); return true;
        case GL_ALPHA_TEST_FUNC: setInt(s, static_cast<GLint>(raster.alphaFunc)); return true;
        // The reference has a kind of its own because its integer form is scaled and truncated,
        // while point sizes and fog distances are merely rounded.
        case GL_ALPHA_TEST_REF: setFloats(s, Kind::AlphaRef, &raster.alphaRef, 1); return true;
        case GL_POINT_SIZE: setFloats(s, Kind::Float, &raster.pointSize, 1); return true;
        case GL_POINT_SIZE_MIN: setFloats(s, Kind::Float, &raster.pointSizeMin, 1); return true;
        case GL_POINT_SIZE_MAX: setFloats(s, Kind::Float, &raster.pointSizeMax, 1); return true;
        case GL_POINT_FADE_THRESHOLD_SIZE:
            setFloats(s, Kind::Float, &raster.pointFadeThreshold, 1);
            return true;
        case GL_POINT_DISTANCE_ATTENUATION:
            setFloats(s, Kind::Float, raster.pointDistanceAttenuation, 3);
            return true;
        case GL_LOGIC_OP_MODE: setInt(s, static_cast<GLint>(raster.logicOp)); return true;
        case GL_SHADE_MODEL: setInt(s, static_cast<GLint>(ctx->getShadeModel())); return true;
        // The light and clip plane limits come from the context's caps, the same source
        // glIsEnabled validates against, so the reported limit and the accepted names agree.
        case GL_MAX_LIGHTS: setInt(s, ctx->getCaps()->maxLights); return true;
        case GL_MAX_CLIP_PLANES: setInt(s, ctx->getCaps()->maxClipPlanes); return true;
        case GL_MAX_TEXTURE_UNITS: setInt(s, GLEScmContext::kMaxTexUnits); return true;
        case GL_CLIENT_ACTIVE_TEXTURE:
            // The context keeps a zero-based index while GL reports an enumerant: unit 2 becomes
            // GL_TEXTURE0 + 2.
            setInt(s, static_cast<GLint>(GL_TEXTURE0 + ctx->clientActiveTextureUnit()));
            return true;
        case GL_PERSPECTIVE_CORRECTION_HINT:
        case GL_POINT_SMOOTH_HINT:
        case GL_LINE_SMOOTH_HINT:
        case GL_FOG_HINT:
        case GL_GENERATE_MIPMAP_HINT: setInt(s, static_cast<GLint>(ctx->getHint(pname))); return true;
        default: break;
    }
    if (isClientArray(pname)) {
        setInt(s, ctx->isVertexAttribEnabled(pname) ? 1 : 0);
        return true;
    }
    // This test sees whatever name is left over. A parameter reaches the host only if hostHasCap
    // answers true for it; otherwise it is reported as a switch, 0 or 1.
    if (!ctx->hostHasCap(pname)) {
        setInt(s, ctx->isEnabled(pname) ? 1 : 0);
        return true;
    }
    return false;
}

// The record's answer, for a host without the fixed-function API; false when the host answers.
bool fromRecord(GLEScmContext* ctx, GLenum pname, RecordedState& s) {
    // forwardsToHost is tested first, so on a host with the fixed-function API the record is not
    // consulted and s stays empty. Callers may read s only after true.
    return !ctx->forwardsToHost() && recordedState(ctx, pname, s);
}

// k must be below s.count; entries past it are just the zeros of the initializer. A recorded alpha
// reference of 0.5 takes the AlphaRef branch and gives 1073741824, where rounding would lose it.
GLint recordedInt(const RecordedState& s, int k) {
    switch (s.kind) {
        case RecordedState::Kind::Int: return s.ints[k];
        case RecordedState::Kind::Color: return colorComponentToInt(s.floats[k]);
        case RecordedState::Kind::AlphaRef: return truncatedAlphaRef(s.floats[k]);
        default: return roundedInt(s.floats[k]);
    }
}

GLfloat recordedFloat(const RecordedState& s, int k) {
    // Colours and references need no mapping here because they are recorded as floats already;
    // only the integer kind is converted.
    return s.kind == RecordedState::Kind::Int ? static_cast<GLfloat>(s.ints[k]) : s.floats[k];
}

// The number of values of a state parameter the fixed-point query converts.
int paramValueCount(GLenum pname) {
    // The counts must not exceed the 16 floats glGetFixedv sets aside, and a parameter with
    // several values has to be listed, because for the default only the first value reaches the
    // caller.
    switch (pname) {
        case GL_MODELVIEW_MATRIX:
        case GL_PROJECTION_MATRIX:
        case GL_TEXTURE_MATRIX: return 16;
        case GL_COLOR_CLEAR_VALUE:
        case GL_COLOR_WRITEMASK:
        case GL_CURRENT_COLOR:
        case GL_CURRENT_TEXTURE_COORDS:
        case GL_FOG_COLOR:
        case GL_LIGHT_MODEL_AMBIENT:
        case GL_SCISSOR_BOX:
        case GL_VIEWPORT: return 4;
        case GL_CURRENT_NORMAL:
        case GL_POINT_DISTANCE_ATTENUATION: return 3;
        case GL_ALIASED_LINE_WIDTH_RANGE:
        case GL_ALIASED_POINT_SIZE_RANGE:
        case GL_DEPTH_RANGE:
        case GL_MAX_VIEWPORT_DIMS:
        case GL_SMOOTH_LINE_WIDTH_RANGE:
        case GL_SMOOTH_POINT_SIZE_RANGE: return 2;
        default: return 1;
    }
}

// Runs a context getter; true when it refused the request (its error is then pending, and an
// earlier pending error is kept otherwise).
template <class Getter>
bool refusedBy(GLEScmContext* ctx, Getter getter) {
    // The earlier error is saved and cleared before the getter runs. Without the reset, an error
    // left by a previous call would look like a refusal of this one, and the caller's output would
    // wrongly be left unwritten.
    const GLenum before = ctx->getError();
    ctx->setError(GL_NO_ERROR);
    getter();
    if (ctx->getError() != GL_NO_ERROR) return true;
    // On success the earlier error is put back, so glGetError still reports it. On refusal the
    // getter's own error stays in its place.
    ctx->setError(before);
    return false;
}

// The share group's record of a name when it is of the kind asked for; null otherwise.
template <class Record>
Record* recordOf(GLEScmContext* ctx, NamedObjectType type, ObjectDataType kind, uint64_t name) {
    // Names are looked up in the share group, so without one no object can be found and the caller
    // sees null.
    if (!ctx->shareGroup()) return nullptr;
    ObjectData* data = ctx->shareGroup()->getObjectData(type, name);
    // The kind is checked before the cast because static_cast does no check of its own: a record
    // of another class under the same name must give null, not a wrongly typed pointer.
    return data && data->getDataType() == kind ? static_cast<Record*>(data) : nullptr;
}

int compressedFormatList(std::vector<GLint>& formats) {
    // The list is fetched in two calls: with a null pointer the function only counts, and the
    // second call fills a vector sized from that count. When nothing is listed, the vector is left
    // as passed and 0 is returned.
    const int count = getCompressedFormats(1, nullptr);
    if (count <= 0) return 0;
    formats.assign(static_cast<size_t>(count), 0);
    getCompressedFormats(1, formats.data());
    return count;
}

}  // namespace

GLenum glGetError() {
    GLES1_CTX_OR_RETURN(GL_NO_ERROR);
    // The translator's own error comes before the host's. If both are pending, this call returns
    // and clears the context's, and the next one reaches the host's, so neither is lost.
    const GLenum pending = ctx->getError();
    if (pending != GL_NO_ERROR) {
        ctx->setError(GL_NO_ERROR);
        return pending;
    }
    return D::glGetError();
}

const GLubyte* glGetString(GLenum name) {
    GLES1_CTX_OR_RETURN(nullptr);
    switch (name) {
        case GL_VENDOR: return reinterpret_cast<const GLubyte*>(ctx->getVendorString(true));
        case GL_RENDERER: return reinterpret_cast<const GLubyte*>(ctx->getRendererString(true));
        case GL_VERSION: return reinterpret_cast<const GLubyte*>(ctx->getVersionString(true));
        case GL_EXTENSIONS: {
            // Each thread keeps its own copy, valid until its next call.
            static thread_local std::string text;
            // The assignment runs on each request, as the thread may have made another context
            // current since the last one. An initializer on the static would run only once per
            // thread and keep the first context's list.
            text = ctx->getExtensionString(true);
            return reinterpret_cast<const GLubyte*>(text.c_str());
        }
        default: break;
    }
    GLES1_ERROR_IF(true, GL_INVALID_ENUM, nullptr);
    return nullptr;
}

GLboolean glIsEnabled(GLenum cap) {
    GLES1_CTX_OR_RETURN(GL_FALSE);
    // The limits of the GLES 1 record.
    const GLSupport* caps = ctx->getCaps();
    // The light and clip plane limits take part in the check, so which names are accepted depends
    // on the context.
    GLES1_ERROR_IF(!GLEScmValidate::checkCapability(cap, caps->maxLights, caps->maxClipPlanes),
                   GL_INVALID_ENUM, GL_FALSE);
    // Point size arrays are an OES addition that a desktop host does not know, so the answer comes
    // from the context even when other capabilities are forwarded.
    if (cap == GL_POINT_SIZE_ARRAY_OES) {
        return ctx->isVertexAttribEnabled(cap) ? GL_TRUE : GL_FALSE;
    }
    RecordedState s;
    // Reading ints[0] without checking the kind relies on recordedState storing client arrays and
    // capabilities through setInt.
    if (fromRecord(ctx, cap, s)) return s.ints[0] ? GL_TRUE : GL_FALSE;
    // GLES treats S, T and R generation as one switch while the host has three. The combined
    // switch counts as on only when all three are on.
    if (cap == GL_TEXTURE_GEN_STR_OES) {
        return D::glIsEnabled(GL_TEXTURE_GEN_S) && D::glIsEnabled(GL_TEXTURE_GEN_T) &&
                       D::glIsEnabled(GL_TEXTURE_GEN_R)
                   ? GL_TRUE
                   : GL_FALSE;
    }
    return D::glIsEnabled(cap);
}

GLboolean glIsBuffer(GLuint buffer) {
    GLES1_CTX_OR_RETURN(GL_FALSE);
    if (buffer == 0) return GL_FALSE;
    const auto* data =
        recordOf<GLESbuffer>(ctx, NamedObjectType::VERTEXBUFFER, BUFFER_DATA, buffer);
    // A record may exist from the moment a name is generated, but a name becomes a buffer object
    // only when first bound, so both conditions are needed.
    return data && data->wasEverBound() ? GL_TRUE : GL_FALSE;
}

GLboolean glIsTexture(GLuint texture) {
    GLES1_CTX_OR_RETURN(GL_FALSE);
    if (texture == 0) return GL_FALSE;
    const auto* data =
        recordOf<TextureData>(ctx, NamedObjectType::TEXTURE, TEXTURE_DATA, texture);
    // As with buffers, a generated but unbound name gives GL_FALSE.
    return data && data->everBound ? GL_TRUE : GL_FALSE;
}

void glGetIntegerv(GLenum pname, GLint* params) {
    GLES1_CTX_OR_RETURN();
    // The sources are asked in a fixed order: the context, then the record, then the host cases
    // below that need translating, and finally the host unchanged. The first that answers ends the
    // call.
    if (ctx->glGetIntegerv(pname, params)) return;
    RecordedState s;
    if (fromRecord(ctx, pname, s)) {
        for (int k = 0; k < s.count; ++k) params[k] = recordedInt(s, k);
        return;
    }
    const bool core = ::isCoreProfile();
    switch (pname) {
        case GL_ALPHA_TEST_REF: {
            GLfloat ref = 0.0f;
            // The host is asked for the float and the conversion is done here, so the integer is
            // the same whether the reference comes from the host or from the record.
            D::glGetFloatv(pname, &ref);
            params[0] = truncatedAlphaRef(ref);
            return;
        }
        case GL_READ_BUFFER:
        case GL_DRAW_BUFFER0: {
            if (!ctx->shareGroup()) return;
            D::glGetIntegerv(pname, params);
            const GLenum target = pname == GL_READ_BUFFER ? GL_READ_FRAMEBUFFER : GL_DRAW_FRAMEBUFFER;
            // The caller's framebuffer 0 can be backed by a host framebuffer object, whose buffer
            // is then named GL_COLOR_ATTACHMENT0. That name means nothing for a default
            // framebuffer, so it is reported as GL_BACK; for the caller's own framebuffers it
            // stays.
            if (params[0] == GL_COLOR_ATTACHMENT0 && ctx->getFramebufferBinding(target) == 0) {
                params[0] = GL_BACK;
            }
            return;
        }
        case GL_MAX_CLIP_PLANES:
            D::glGetIntegerv(pname, params);
            // Larger host limits are cut down to 6, so a host with 8 planes reports 6; smaller
            // limits pass unchanged.
            if (params[0] > 6) params[0] = 6;
            return;
        case GL_RED_BITS:
        case GL_GREEN_BITS:
        case GL_BLUE_BITS:
        case GL_ALPHA_BITS:
        case GL_DEPTH_BITS:
        case GL_STENCIL_BITS:
            // A core profile no longer accepts the bit depth queries, so the depth is worked out
            // from the bound draw framebuffer. Other hosts break out and answer directly.
            if (core) {
                params[0] = ctx->queryFramebufferBits(ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER),
                                                      pname);
                return;
            }
            break;
        case GL_GENERATE_MIPMAP_HINT:
            if (core) {
                params[0] = static_cast<GLint>(ctx->getHint(pname));
                return;
            }
            break;
        // The count and the list come from the translator's own function, not from the host, so
        // they stay consistent with each other. The list call writes straight into params, which
        // must hold the full count.
        case GL_NUM_COMPRESSED_TEXTURE_FORMATS: params[0] = getCompressedFormats(1, nullptr); return;
        case GL_COMPRESSED_TEXTURE_FORMATS: getCompressedFormats(1, params); return;
        case GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS:
            D::glGetIntegerv(pname, params);
            if (params[0] > 16) params[0] = 16;
            return;
        case GL_FRAMEBUFFER_BINDING_OES: {
            GLint host = 0;
            D::glGetIntegerv(pname, &host);
            // The host knows the framebuffer by its own name, which is turned back into the
            // caller's. If host name 7 was created for local name 2, the answer is 2.
            params[0] = static_cast<GLint>(ctx->getFramebufferLocalName(static_cast<GLuint>(host)));
            return;
        }
        case GL_RENDERBUFFER_BINDING_OES: {
            // Renderbuffer names belong to the share group, unlike framebuffer names, which the
            // context maps itself. Without a group there is nothing to translate with, and params
            // is left untouched.
            if (!ctx->shareGroup()) return;
            GLint host = 0;
            D::glGetIntegerv(pname, &host);
            params[0] = static_cast<GLint>(ctx->shareGroup()->getLocalName(
                NamedObjectType::RENDERBUFFER, static_cast<GLuint>(host)));
            return;
        }
        case GL_TEXTURE_GEN_STR_OES: D::glGetIntegerv(GL_TEXTURE_GEN_S, params); return;
        default: break;
    }
    D::glGetIntegerv(pname, params);
}

void glGetBooleanv(GLenum pname, GLboolean* params) {
    GLES1_CTX_OR_RETURN();
    if (ctx->glGetBooleanv(pname, params)) return;
    RecordedState s;
    if (fromRecord(ctx, pname, s)) {
        for (int k = 0; k < s.count; ++k) {
            // Zero is tested on the stored type. Converting to an integer first would turn a small
            // nonzero value such as 0.25 into 0 and report GL_FALSE.
            params[k] = (s.kind == RecordedState::Kind::Int ? s.ints[k] != 0 : s.floats[k] != 0.0f)
                            ? GL_TRUE
                            : GL_FALSE;
        }
        return;
    }
    const bool core = ::isCoreProfile();
    switch (pname) {
        case GL_RED_BITS:
        case GL_GREEN_BITS:
        case GL_BLUE_BITS:
        case GL_ALPHA_BITS:
        case GL_DEPTH_BITS:
        case GL_STENCIL_BITS:
            if (core) {
                // The comparison matters: it reduces a depth such as 24 to 1, so the boolean holds
                // only 0 or 1.
                params[0] = ctx->queryFramebufferBits(ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER),
                                                      pname) != 0;
                return;
            }
            break;
        case GL_GENERATE_MIPMAP_HINT:
            if (core) {
                params[0] = ctx->getHint(pname) != 0;
                return;
            }
            break;
        case GL_NUM_COMPRESSED_TEXTURE_FORMATS:
            params[0] = getCompressedFormats(1, nullptr) != 0;
            return;
        case GL_COMPRESSED_TEXTURE_FORMATS: {
            // The formats go through a temporary list because the caller's array has one byte per
            // entry, too small for the integers the list function writes.
            std::vector<GLint> formats;
            const int count = compressedFormatList(formats);
            for (int k = 0; k < count; ++k) params[k] = formats[static_cast<size_t>(k)] != 0;
            return;
        }
        case GL_FRAMEBUFFER_BINDING_OES:
        case GL_RENDERBUFFER_BINDING_OES: {
            GLint value = 0;
            // This is the translator's own glGetIntegerv, found first inside the namespace. It
            // maps host names to local ones, so the test for zero is made on the name the caller
            // knows.
            glGetIntegerv(pname, &value);
            params[0] = value != 0;
            return;
        }
        case GL_TEXTURE_GEN_STR_OES: {
            GLboolean s = 0, t = 0, r = 0;
            // The three host switches are read separately and combined, as in glIsEnabled, so one
            // disabled coordinate makes the result GL_FALSE.
            D::glGetBooleanv(GL_TEXTURE_GEN_S, &s);
            D::glGetBooleanv(GL_TEXTURE_GEN_T, &t);
            D::glGetBooleanv(GL_TEXTURE_GEN_R, &r);
            params[0] = s && t && r ? GL_TRUE : GL_FALSE;
            return;
        }
        default: break;
    }
    D::glGetBooleanv(pname, params);
}

void glGetFloatv(GLenum pname, GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    if (ctx->glGetFloatv(pname, params)) return;
    RecordedState s;
    if (fromRecord(ctx, pname, s)) {
        // Enumerants and counts become floats of the same value; they are small enough for a float
        // to hold exactly.
        for (int k = 0; k < s.count; ++k) params[k] = recordedFloat(s, k);
        return;
    }
    switch (pname) {
        case GL_NUM_COMPRESSED_TEXTURE_FORMATS:
            params[0] = static_cast<GLfloat>(getCompressedFormats(1, nullptr));
            return;
        case GL_COMPRESSED_TEXTURE_FORMATS: {
            std::vector<GLint> formats;
            const int count = compressedFormatList(formats);
            for (int k = 0; k < count; ++k) {
                params[k] = static_cast<GLfloat>(formats[static_cast<size_t>(k)]);
            }
            return;
        }
        case GL_FRAMEBUFFER_BINDING_OES:
        case GL_RENDERBUFFER_BINDING_OES:
        case GL_TEXTURE_GEN_STR_OES: {
            GLint value = 0;
            // The integer query already does the name translation, so its result is only
            // converted. Asking the host for floats would return the host's names.
            glGetIntegerv(pname, &value);
            params[0] = static_cast<GLfloat>(value);
            return;
        }
        default: break;
    }
    D::glGetFloatv(pname, params);
}

void glGetFixedv(GLenum pname, GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    if (ctx->glGetFixedv(pname, params)) return;
    RecordedState s;
    if (fromRecord(ctx, pname, s)) {
        // Integers and floats take the same path through a float: a point size of 2.5 becomes
        // 163840 and a stack depth of 1 becomes 65536.
        for (int k = 0; k < s.count; ++k) params[k] = floatToFixed(recordedFloat(s, k));
        return;
    }
    switch (pname) {
        case GL_NUM_COMPRESSED_TEXTURE_FORMATS:
            params[0] = static_cast<GLfixed>(
                static_cast<uint32_t>(getCompressedFormats(1, nullptr)) << 16);
            return;
        case GL_COMPRESSED_TEXTURE_FORMATS: {
            std::vector<GLint> formats;
            const int count = compressedFormatList(formats);
            for (int k = 0; k < count; ++k) {
                // Format enumerants fill the upper half of the result: 0x8D64 becomes 0x8D640000,
                // which sets the sign bit. Shifting as unsigned keeps that well defined, and the
                // caller can recover the enumerant from the upper 16 bits.
                params[k] = static_cast<GLfixed>(
                    static_cast<uint32_t>(formats[static_cast<size_t>(k)]) << 16);
            }
            return;
        }
        default: break;
    }
    // Lists of host-chosen length are no GLES 1.x state and would overrun the local buffer.
    GLES1_ERROR_IF(pname == GL_PROGRAM_BINARY_FORMATS || pname == GL_SHADER_BINARY_FORMATS,
                   GL_INVALID_ENUM);
    // The host writes here without knowing the size, so 16 must cover the longest answer that gets
    // this far. The zeros matter as well: if the host refuses the name, the caller receives zeros
    // and not stack contents.
    GLfloat values[16] = {};
    if (pname == GL_FRAMEBUFFER_BINDING_OES || pname == GL_RENDERBUFFER_BINDING_OES ||
        pname == GL_TEXTURE_GEN_STR_OES) {
        // These names go through the translator's own float query, which returns local object
        // names; the host's query in the other branch would not.
        glGetFloatv(pname, values);
    } else {
        D::glGetFloatv(pname, values);
    }
    const int count = paramValueCount(pname);
    for (int k = 0; k < count; ++k) params[k] = floatToFixed(values[k]);
}

void glGetBufferParameteriv(GLenum target, GLenum pname, GLint* params) {
    GLES1_CTX_OR_RETURN();
    GLES1_ERROR_IF(!GLESvalidate::bufferTarget(target) || !GLESvalidate::bufferParam(pname),
                   GL_INVALID_ENUM);
    // Size and usage belong to the buffer bound to target, so there must be one. Both are then
    // answered by the context, without a call to the host.
    GLES1_ERROR_IF(!ctx->isBufferBound(target), GL_INVALID_OPERATION);
    if (pname == GL_BUFFER_SIZE) {
        ctx->getBufferSize(target, params);
    } else if (pname == GL_BUFFER_USAGE) {
        ctx->getBufferUsage(target, params);
    }
}

namespace {

// A plane's coefficients from the host, or from the record on a host without clip planes
// (false for a plane it does not have).
bool clipPlaneEquation(GLEScmContext* ctx, GLenum plane, GLdouble out[4]) {
    if (ctx->forwardsToHost()) {
        // The host's getter exists only for doubles, which is why the helper works in doubles for
        // both sources. The plane is not checked here, so refusing a bad one is left to the host.
        D::glGetClipPlane(plane, out);
        return true;
    }
    // The subtraction is unsigned, so a name below GL_CLIP_PLANE0 wraps to a huge index. One
    // upper-bound test then rejects names on both sides: GL_CLIP_PLANE0 - 1 becomes 0xFFFFFFFF.
    const GLenum index = plane - GL_CLIP_PLANE0;
    if (index >= static_cast<GLenum>(GLEScmContext::kMaxClipPlanes)) return false;
    for (int k = 0; k < 4; ++k) out[k] = ctx->rasterFixedState().clipPlanes[index][k];
    return true;
}

}  // namespace

void glGetClipPlanef(GLenum plane, GLfloat* equation) {
    GLES1_CTX_OR_RETURN();
    // Starts at zero so that the copy below has defined values even when the host refuses the
    // plane and writes nothing.
    GLdouble e[4] = {};
    GLES1_ERROR_IF(!clipPlaneEquation(ctx, plane, e), GL_INVALID_ENUM);
    for (int k = 0; k < 4; ++k) equation[k] = static_cast<GLfloat>(e[k]);
}

void glGetClipPlanex(GLenum plane, GLfixed* equation) {
    GLES1_CTX_OR_RETURN();
    GLdouble e[4] = {};
    GLES1_ERROR_IF(!clipPlaneEquation(ctx, plane, e), GL_INVALID_ENUM);
    for (int k = 0; k < 4; ++k) equation[k] = floatToFixed(e[k]);
}

void glGetLightfv(GLenum light, GLenum pname, GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    ctx->getLightfv(light, pname, params);
}

void glGetLightxv(GLenum light, GLenum pname, GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    int count = 0;
    // The range tests rely on the GL values being consecutive: ambient, diffuse, specular and
    // position, then the spot direction, then the five scalars from the spot exponent to the
    // quadratic attenuation.
    if (pname >= GL_AMBIENT && pname <= GL_POSITION) {
        count = 4;
    } else if (pname == GL_SPOT_DIRECTION) {
        count = 3;
    } else if (pname >= GL_SPOT_EXPONENT && pname <= GL_QUADRATIC_ATTENUATION) {
        count = 1;
    }
    GLfloat values[4] = {};
    // The float getter validates light and pname and fills a local array, so params is written
    // only after it has accepted both.
    if (refusedBy(ctx, [&] { ctx->getLightfv(light, pname, values); })) return;
    // The getter accepted a name that has no known length here. It is refused instead of
    // converting a guessed number of values.
    if (count == 0) {
        ctx->setError(GL_INVALID_ENUM);
        return;
    }
    for (int k = 0; k < count; ++k) params[k] = floatToFixed(values[k]);
}

void glGetMaterialfv(GLenum face, GLenum pname, GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    ctx->getMaterialfv(face, pname, params);
}

void glGetMaterialxv(GLenum face, GLenum pname, GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    GLfloat values[4] = {};
    if (refusedBy(ctx, [&] { ctx->getMaterialfv(face, pname, values); })) return;
    int count = 0;
    // The range stops at specular because the next value, GL_POSITION, is a light parameter.
    // Emission has a value apart from the others and needs its own test.
    if ((pname >= GL_AMBIENT && pname <= GL_SPECULAR) || pname == GL_EMISSION) {
        count = 4;
    } else if (pname == GL_SHININESS) {
        count = 1;
    } else {
        ctx->setError(GL_INVALID_ENUM);
        return;
    }
    for (int k = 0; k < count; ++k) params[k] = floatToFixed(values[k]);
}

void glGetPointerv(GLenum pname, GLvoid** params) {
    GLES1_CTX_OR_RETURN();
    const GLESpointer* p = ctx->getVertexAttribPointer(pname);
    // The lookup returns null for a name that stands for no array pointer, which makes it the
    // validity check too.
    if (!p) {
        ctx->setError(GL_INVALID_ENUM);
        return;
    }
    switch (p->getAttribType()) {
        // For an array in a buffer there is no client address. The offset is returned in pointer
        // form, just as it was passed to the pointer call, and must not be dereferenced.
        case GLESpointer::BUFFER:
            *params = reinterpret_cast<GLvoid*>(static_cast<uintptr_t>(p->getBufferOffset()));
            break;
        case GLESpointer::ARRAY: *params = const_cast<GLvoid*>(p->getArrayData()); break;
        default: break;
    }
}

void glGetTexEnvfv(GLenum target, GLenum pname, GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    ctx->getTexEnvfv(target, pname, params);
}

void glGetTexEnviv(GLenum target, GLenum pname, GLint* params) {
    GLES1_CTX_OR_RETURN();
    ctx->getTexEnviv(target, pname, params);
}

void glGetTexEnvxv(GLenum target, GLenum pname, GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    GLfloat values[4] = {};
    ctx->getTexEnvfv(target, pname, values);
    if (pname == GL_TEXTURE_ENV_MODE) {
        // The mode is an enumerant and is copied unscaled: GL_MODULATE stays 0x2100, where
        // fixed-point scaling would turn it into 0x21000000.
        params[0] = static_cast<GLfixed>(values[0]);
    } else if (pname == GL_TEXTURE_ENV_COLOR) {
        for (int k = 0; k < 4; ++k) params[k] = floatToFixed(values[k]);
    } else {
        params[0] = floatToFixed(values[0]);
    }
}

namespace {

// The record of the texture bound to target on the active unit; null without one.
TextureData* boundTextureData(GLEScmContext* ctx, GLenum target) {
    // Records are keyed by local name, so the bound texture's name is mapped before the lookup.
    const uint64_t name = ctx->getTextureLocalName(target, ctx->getBoundTexture(target));
    return recordOf<TextureData>(ctx, NamedObjectType::TEXTURE, TEXTURE_DATA, name);
}

}  // namespace

void glGetTexParameterfv(GLenum target, GLenum pname, GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        // The crop rectangle is an OES parameter that a desktop host does not know, so it is kept
        // in the texture's record and handled before the host is asked.
        const TextureData* data = boundTextureData(ctx, target);
        GLES1_ERROR_IF(!data, GL_INVALID_OPERATION);
        for (int k = 0; k < 4; ++k) params[k] = static_cast<GLfloat>(data->cropRect[k]);
        return;
    }
    D::glGetTexParameterfv(target, pname, params);
}

void glGetTexParameteriv(GLenum target, GLenum pname, GLint* params) {
    GLES1_CTX_OR_RETURN();
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        const TextureData* data = boundTextureData(ctx, target);
        GLES1_ERROR_IF(!data, GL_INVALID_OPERATION);
        for (int k = 0; k < 4; ++k) params[k] = data->cropRect[k];
        return;
    }
    D::glGetTexParameteriv(target, pname, params);
}

void glGetTexParameterxv(GLenum target, GLenum pname, GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    if (pname == GL_TEXTURE_CROP_RECT_OES) {
        const TextureData* data = boundTextureData(ctx, target);
        GLES1_ERROR_IF(!data, GL_INVALID_OPERATION);
        // The rectangle is stored as whole texels and scaled here: a width of 64 becomes 4194304.
        for (int k = 0; k < 4; ++k) params[k] = intToFixed(data->cropRect[k]);
        return;
    }
    // Texture parameters are enumerants or counts: the value itself, not 16.16.
    GLfloat value = 0.0f;
    D::glGetTexParameterfv(target, pname, &value);
    // The fraction is dropped before the conversion, so roundedInt cannot round up: 2.75 gives 2.
    // Whole values such as enumerants pass through unchanged.
    params[0] = roundedInt(std::trunc(value));
}

void glGetTexGenfvOES(GLenum coord, GLenum pname, GLfloat* params) {
    GLES1_CTX_OR_RETURN();
    ctx->getTexGenfv(coord, pname, params);
}

void glGetTexGenivOES(GLenum coord, GLenum pname, GLint* params) {
    GLES1_CTX_OR_RETURN();
    ctx->getTexGeniv(coord, pname, params);
}

void glGetTexGenxvOES(GLenum coord, GLenum pname, GLfixed* params) {
    GLES1_CTX_OR_RETURN();
    // The float getter gets room for four values, although only the first is handed on. The zeros
    // give a defined result if it writes nothing.
    GLfloat values[4] = {};
    ctx->getTexGenfv(coord, pname, values);
    params[0] = floatToFixed(values[0]);
}

}  // namespace translator::gles1
