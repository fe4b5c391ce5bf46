/*
 * Answers GL state queries for the guest by choosing, for each pname, between the context's own
 * records, a host name translated back to the guest's, and the host's plain answer. stateQuery
 * tries the object bindings first through bindingAnswer, then its switch of special cases, then
 * the framebuffer bit depths, and passes what is left to the host. booleanStateQuery draws on the
 * same helpers but reduces the answer to true or false, while indexedStateQuery serves the
 * per-index bindings and returns the error for its caller to raise. The hostQuery overloads let
 * the templates pick the host getter from the element type.
 */
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Queries.h"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

constexpr GLenum kAliasedPointSizeRange = 0x846D;
constexpr GLenum kPointSizeRange = 0x0B12;

void hostQuery(GLenum pname, GLint* out) { D::glGetIntegerv(pname, out); }
void hostQuery(GLenum pname, GLfloat* out) { D::glGetFloatv(pname, out); }
// The 64-bit getter may be absent on the host. The output then keeps what it held, which is why
// local buffers passed here start zeroed.
void hostQuery(GLenum pname, GLint64* out) {
    if (D::glGetInteger64v) D::glGetInteger64v(pname, out);
}

// The host's answer to a name query as an unsigned integer.
template <class T>
GLuint hostNameQuery(GLenum pname) {
    // Four zeroed elements leave room for a pname that writes several values, and a query the host
    // refuses reads as name 0.
    T value[4] = {};
    hostQuery(pname, value);
    if constexpr (std::is_floating_point_v<T>) {
        // Converting a negative or NaN float to an unsigned integer is undefined, so both return 0
        // here. The negated comparison is what catches NaN, for which value >= 0 is false.
        if (!(value[0] >= 0.0f) || value[0] > 4294967295.0f) return 0;
    }
    return static_cast<GLuint>(value[0]);
}

// A guest name stored as T: zero-extended.
template <class T>
void putName(T* params, GLuint name) {
    // Because name is unsigned, 0xFFFFFFFF stored as GLint64 becomes 4294967295, where putInt
    // would give -1.
    params[0] = static_cast<T>(name);
}

// A signed value (viewport, count, enum) stored as T: sign-extended.
template <class T>
void putInt(T* params, GLint value) {
    // A viewport x of -5 stays -5 as GLint64 or GLfloat; sent through putName it would turn into
    // 4294967291 as GLint64.
    params[0] = static_cast<T>(value);
}

// Dereferences the share group unchecked, so each caller tests it for null first.
GLuint localOf(GLESv2Context* ctx, NamedObjectType type, GLuint hostName) {
    return static_cast<GLuint>(ctx->shareGroup()->getLocalName(type, hostName));
}

// Relies on the red, green, blue, alpha, depth and stencil enums being consecutive values.
bool isBitsQuery(GLenum pname) { return pname >= GL_RED_BITS && pname <= GL_STENCIL_BITS; }

// The buffer binding a binding query reads, 0 when the pname is none.
GLenum bufferTargetOfBindingQuery(GLenum pname) {
    // Zero can stand for "not a buffer binding" because no buffer target has that value;
    // bindingAnswer uses the result directly as its condition.
    switch (pname) {
        case GL_ARRAY_BUFFER_BINDING: return GL_ARRAY_BUFFER;
        case GL_ELEMENT_ARRAY_BUFFER_BINDING: return GL_ELEMENT_ARRAY_BUFFER;
        case GL_PIXEL_PACK_BUFFER_BINDING: return GL_PIXEL_PACK_BUFFER;
        case GL_PIXEL_UNPACK_BUFFER_BINDING: return GL_PIXEL_UNPACK_BUFFER;
        case GL_UNIFORM_BUFFER_BINDING: return GL_UNIFORM_BUFFER;
        case GL_TEXTURE_BUFFER_BINDING: return GL_TEXTURE_BUFFER;
        case GL_TRANSFORM_FEEDBACK_BUFFER_BINDING: return GL_TRANSFORM_FEEDBACK_BUFFER;
        case GL_COPY_READ_BUFFER_BINDING: return GL_COPY_READ_BUFFER;
        case GL_COPY_WRITE_BUFFER_BINDING: return GL_COPY_WRITE_BUFFER;
        case GL_DRAW_INDIRECT_BUFFER_BINDING: return GL_DRAW_INDIRECT_BUFFER;
        case GL_SHADER_STORAGE_BUFFER_BINDING: return GL_SHADER_STORAGE_BUFFER;
        case GL_DISPATCH_INDIRECT_BUFFER_BINDING: return GL_DISPATCH_INDIRECT_BUFFER;
        case GL_ATOMIC_COUNTER_BUFFER_BINDING: return GL_ATOMIC_COUNTER_BUFFER;
        default: return 0;
    }
}

// The texture target a binding query reads, 0 when the pname is none.
GLenum textureTargetOfBindingQuery(GLenum pname) {
    switch (pname) {
        case GL_TEXTURE_BINDING_2D: return GL_TEXTURE_2D;
        case GL_TEXTURE_BINDING_3D: return GL_TEXTURE_3D;
        case GL_TEXTURE_BINDING_CUBE_MAP: return GL_TEXTURE_CUBE_MAP;
        case GL_TEXTURE_BINDING_2D_ARRAY: return GL_TEXTURE_2D_ARRAY;
        case GL_TEXTURE_BINDING_BUFFER: return GL_TEXTURE_BUFFER;
        case GL_TEXTURE_BINDING_2D_MULTISAMPLE: return GL_TEXTURE_2D_MULTISAMPLE;
        default: return 0;
    }
}

// The guest-name answers both the typed and the boolean queries give; false for a pname that
// is none of them. Without a share group the share-group answers are 0.
template <class HostT>
bool bindingAnswer(GLESv2Context* ctx, GLenum pname, GLuint* out) {
    // Buffer and texture bindings are kept by the context in guest names, so neither the host nor
    // the share group is consulted.
    if (GLenum target = bufferTargetOfBindingQuery(pname)) {
        *out = ctx->getBoundBuffer(target);
        return true;
    }
    if (GLenum target = textureTargetOfBindingQuery(pname)) {
        *out = ctx->getBoundTexture(target);
        return true;
    }
    const bool group = ctx->shareGroup() != nullptr;
    switch (pname) {
        // Vertex arrays and framebuffers are translated by the context itself, so these cases need
        // no share group, unlike samplers and renderbuffers below.
        case GL_VERTEX_ARRAY_BINDING:
            *out = ctx->getVAOLocalName(hostNameQuery<HostT>(pname));
            return true;
        case GL_DRAW_FRAMEBUFFER_BINDING:
        case GL_READ_FRAMEBUFFER_BINDING:
            *out = ctx->getFramebufferLocalName(hostNameQuery<HostT>(pname));
            return true;
        case GL_SAMPLER_BINDING:
            *out = group ? localOf(ctx, NamedObjectType::SAMPLER, hostNameQuery<HostT>(pname)) : 0;
            return true;
        case GL_RENDERBUFFER_BINDING:
            *out = group ? localOf(ctx, NamedObjectType::RENDERBUFFER, hostNameQuery<HostT>(pname))
                         : 0;
            return true;
        case GL_TRANSFORM_FEEDBACK_BINDING:
            *out = static_cast<GLuint>(ctx->getTransformFeedbackBinding());
            return true;
        // On false, out is untouched; both callers start it at 0 and go on to their other cases.
        default: return false;
    }
}

}  // namespace

GLint normalizedFloatToInt(GLfloat value) {
    // The product is taken in double because a float cannot hold 2147483647 exactly. 1.0 gives
    // 2147483647 and 0.5 gives 1073741823 after truncation.
    const double scaled = static_cast<double>(value) * 2147483647.0;
    int64_t wide = 0;
    // NaN and out-of-range values must be sorted out before the cast to int64_t, which is
    // undefined for them. The upper limit rounds to 2^63 as a double, hence >= rather than >.
    if (std::isnan(scaled)) {
        wide = 0;
    } else if (scaled >= 9223372036854775807.0) {
        wide = INT64_MAX;
    } else if (scaled <= -9223372036854775808.0) {
        wide = INT64_MIN;
    } else {
        wide = static_cast<int64_t>(scaled);
    }
    // Keeping the low 32 bits means values beyond 1.0 wrap: 2.0 scales to 4294967294, which comes
    // out as -2. The saturated extremes end as -1 for INT64_MAX and 0 for INT64_MIN.
    return static_cast<GLint>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

// T also selects the host getter used for binding names. Cases that hand params straight to the
// host need room for as many values as the pname has, and they leave params as the caller set it
// if the host refuses; clearQueryOutput exists to prepare for that.
template <class T>
void stateQuery(GLESv2Context* ctx, GLenum pname, T* params, bool es2Emulation) {
    const bool core = ::isCoreProfile();
    const bool group = ctx->shareGroup() != nullptr;
    GLuint name = 0;
    if (pname != GL_CURRENT_PROGRAM && bindingAnswer<T>(ctx, pname, &name)) {
        putName(params, name);
        return;
    }
    switch (pname) {
        case GL_STENCIL_VALUE_MASK:
        case GL_STENCIL_WRITEMASK:
        case GL_STENCIL_BACK_VALUE_MASK:
        case GL_STENCIL_BACK_WRITEMASK: {
            // Reading into a zeroed local means params[0] becomes 0, not a leftover, when the host
            // writes nothing.
            T value[4] = {};
            hostQuery(pname, value);
            params[0] = value[0];
            return;
        }
        case GL_VIEWPORT: {
            GLint viewport[4] = {0, 0, 0, 0};
            ctx->getViewport(viewport);
            for (int i = 0; i < 4; ++i) putInt(params + i, viewport[i]);
            return;
        }
        case GL_READ_BUFFER:
        case GL_DRAW_BUFFER0: {
            if (!group) {
                params[0] = 0;
                return;
            }
            T value[4] = {};
            hostQuery(pname, value);
            const GLenum fb = ctx->getFramebufferBinding(
                pname == GL_READ_BUFFER ? GL_READ_FRAMEBUFFER : GL_DRAW_FRAMEBUFFER);
            // The guest's default framebuffer has no colour attachments in GLES terms, so a host
            // answer of GL_COLOR_ATTACHMENT0 while guest framebuffer 0 is bound is reported as
            // GL_BACK. For any other framebuffer the host's value stands.
            if (fb == 0 && value[0] == static_cast<T>(GL_COLOR_ATTACHMENT0)) {
                value[0] = static_cast<T>(GL_BACK);
            }
            params[0] = value[0];
            return;
        }
        case GL_GENERATE_MIPMAP_HINT:
            // Core profiles dropped this hint, so there the value comes from the context's record.
            if (core) {
                putInt(params, static_cast<GLint>(ctx->getHint(pname)));
            } else {
                hostQuery(pname, params);
            }
            return;
        // A core host is asked under the other enum. The answer is a minimum and a maximum, so
        // params must hold two elements.
        case kAliasedPointSizeRange: hostQuery(core ? kPointSizeRange : pname, params); return;
        case GL_NUM_COMPRESSED_TEXTURE_FORMATS: putInt(params, getCompressedFormats(2, nullptr)); return;
        case GL_COMPRESSED_TEXTURE_FORMATS: {
            // The call with a null pointer yields the count, and the second fills the list. The
            // formats go through a GLint vector because T may be wider or floating point. With a
            // count below 1 params is not written at all.
            const int count = getCompressedFormats(2, nullptr);
            if (count < 1) return;
            std::vector<GLint> formats(static_cast<size_t>(count), 0);
            getCompressedFormats(2, formats.data());
            for (int i = 0; i < count; ++i) putInt(params + i, formats[static_cast<size_t>(i)]);
            return;
        }
        // A fixed 16 is reported whatever the host's own limit is.
        case GL_MAX_VERTEX_ATTRIBS: putInt(params, 16); return;
        case GL_CURRENT_PROGRAM:
            putName(params, group ? ctx->getCurrentProgram() : 0);
            return;
        case GL_SHADER_BINARY_FORMATS:
        case GL_NUM_SHADER_BINARY_FORMATS:
        case GL_SHADER_COMPILER:
        case GL_MAX_VERTEX_UNIFORM_VECTORS:
        case GL_MAX_VARYING_VECTORS:
        case GL_MAX_FRAGMENT_UNIFORM_VECTORS:
            // The fixed values need both the caller's request and a host lacking ES2
            // compatibility; otherwise these pnames are ordinary host queries.
            if (es2Emulation && !ctx->getCaps()->es2Compatibility) {
                switch (pname) {
                    case GL_SHADER_BINARY_FORMATS: break;  // none: nothing to write
                    case GL_NUM_SHADER_BINARY_FORMATS: putInt(params, 0); break;
                    case GL_SHADER_COMPILER: putInt(params, GL_TRUE); break;
                    case GL_MAX_VERTEX_UNIFORM_VECTORS: putInt(params, 128); break;
                    case GL_MAX_VARYING_VECTORS: putInt(params, 8); break;
                    // Reached for GL_MAX_FRAGMENT_UNIFORM_VECTORS, the one outer case not named
                    // above.
                    default: putInt(params, 16); break;
                }
                return;
            }
            hostQuery(pname, params);
            return;
        default: break;
    }
    // Core profiles no longer accept the bit-depth pnames, so the depths are worked out from the
    // framebuffer bound for drawing.
    if (isBitsQuery(pname) && core) {
        putInt(params, ctx->queryFramebufferBits(ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER),
                                                 pname));
        return;
    }
    hostQuery(pname, params);
}

// The template body lives in this source file, so a type not instantiated here would fail to link
// in other files.
template void stateQuery<GLint>(GLESv2Context*, GLenum, GLint*, bool);
template void stateQuery<GLfloat>(GLESv2Context*, GLenum, GLfloat*, bool);
template void stateQuery<GLint64>(GLESv2Context*, GLenum, GLint64*, bool);

void booleanStateQuery(GLESv2Context* ctx, GLenum pname, GLboolean* params) {
    const bool core = ::isCoreProfile();
    GLuint value = 0;
    if (isBitsQuery(pname) && core) {
        value = static_cast<GLuint>(ctx->queryFramebufferBits(
            ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER), pname));
    } else if (pname == GL_GENERATE_MIPMAP_HINT && core) {
        value = ctx->getHint(pname);
    } else if (pname == kAliasedPointSizeRange && core) {
        // Returns at once because the host has already written both booleans; the shared last line
        // would overwrite the first with GL_FALSE.
        D::glGetBooleanv(kPointSizeRange, params);
        return;
    } else if (pname == GL_CURRENT_PROGRAM) {
        // The name is read with the integer getter, since a boolean query would return 0 or 1
        // instead of a name that can be translated.
        value = ctx->shareGroup() ? localOf(ctx, NamedObjectType::SHADER_OR_PROGRAM,
                                            hostNameQuery<GLint>(pname))
                                  : 0;
    } else if (!bindingAnswer<GLint>(ctx, pname, &value)) {
        D::glGetBooleanv(pname, params);
        return;
    }
    params[0] = value != 0 ? GL_TRUE : GL_FALSE;
}

// Buffer bindings come from the context's indexed table in guest names; other targets go to the
// host. One element of data is written on every path.
template <class T>
GLenum indexedStateQuery(GLESv2Context* ctx, GLenum target, GLuint index, T* data) {
    GLenum bufferTarget = 0;
    switch (target) {
        case GL_UNIFORM_BUFFER_BINDING: bufferTarget = GL_UNIFORM_BUFFER; break;
        case GL_TRANSFORM_FEEDBACK_BUFFER_BINDING: bufferTarget = GL_TRANSFORM_FEEDBACK_BUFFER; break;
        case GL_SHADER_STORAGE_BUFFER_BINDING: bufferTarget = GL_SHADER_STORAGE_BUFFER; break;
        case GL_ATOMIC_COUNTER_BUFFER_BINDING: bufferTarget = GL_ATOMIC_COUNTER_BUFFER; break;
        default: break;
    }
    if (bufferTarget) {
        // Cleared before the checks, so both error returns leave 0 behind.
        data[0] = 0;
        // A context without a transform feedback record (GLES 2) has no table to answer from.
        if (bufferTarget == GL_TRANSFORM_FEEDBACK_BUFFER && !ctx->boundTransformFeedbackData()) {
            return GL_INVALID_OPERATION;
        }
        // With a table of 4 bindings, indices 0 to 3 pass and 4 is refused before the table is
        // read.
        if (index >= ctx->indexedBufferCount(bufferTarget)) return GL_INVALID_VALUE;
        putName(data, ctx->getIndexedBuffer(bufferTarget, index));
        return GL_NO_ERROR;
    }
    // Stays zero if the host lacks the getter or refuses the target, and GL_NO_ERROR is still
    // returned.
    T value[4] = {};
    if constexpr (std::is_same_v<T, GLint>) {
        if (D::glGetIntegeri_v) D::glGetIntegeri_v(target, index, value);
    } else {
        if (D::glGetInteger64i_v) D::glGetInteger64i_v(target, index, value);
    }
    // The host reports its own texture name here, which the guest must not see untranslated.
    if (target == GL_IMAGE_BINDING_NAME) {
        const GLuint host = static_cast<GLuint>(value[0]);
        putName(data, ctx->shareGroup() ? localOf(ctx, NamedObjectType::TEXTURE, host) : 0);
        return GL_NO_ERROR;
    }
    data[0] = value[0];
    return GL_NO_ERROR;
}

// No GLfloat form exists: the type test above would send it to the 64-bit getter.
template GLenum indexedStateQuery<GLint>(GLESv2Context*, GLenum, GLuint, GLint*);
template GLenum indexedStateQuery<GLint64>(GLESv2Context*, GLenum, GLuint, GLint64*);

}  // namespace translator::gles2
