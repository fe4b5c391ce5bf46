// Sampler objects of the GLES 2/3 translator: names and records in the share group, the
// sampler bound per texture unit in the context, and the parameters recorded for snapshots.
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv30Imp.cpp"

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Samplers.h"

#include <memory>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/SamplerData.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// A result of 0 means there is no share group or no host sampler for the name. Sampler 0 is also a
// valid argument when unbinding, so glBindSampler has to tell the cases apart.
GLuint hostSampler(GLESv2Context* ctx, GLuint sampler) {
    const ShareGroupPtr& group = ctx->shareGroup();
    return group ? group->getGlobalName(NamedObjectType::SAMPLER, sampler) : 0;
}

// The type tag is checked before the downcast, so data of another kind yields null. The pointer is
// borrowed from the share group and must not be kept past a deletion of the name.
SamplerData* samplerRecord(GLESv2Context* ctx, GLuint sampler) {
    const ShareGroupPtr& group = ctx->shareGroup();
    ObjectData* data = group ? group->getObjectData(NamedObjectType::SAMPLER, sampler) : nullptr;
    return data && data->getDataType() == SAMPLER_DATA ? static_cast<SamplerData*>(data)
                                                       : nullptr;
}

}  // namespace

void glGenSamplers(GLsizei n, GLuint* samplers) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !samplers) return;
    for (GLsizei i = 0; i < n; ++i) {
        samplers[i] = static_cast<GLuint>(group->genName(NamedObjectType::SAMPLER, 0, true));
        // The record is attached as soon as the name exists, so that later parameter calls find
        // somewhere to store their values.
        group->setObjectData(NamedObjectType::SAMPLER, samplers[i],
                             std::make_shared<SamplerData>());
    }
}

void glDeleteSamplers(GLsizei n, const GLuint* samplers) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !samplers) return;
    for (GLsizei i = 0; i < n; ++i) {
        // Zero means "no sampler"; letting it through would also make the loop below match units
        // that are already unbound.
        if (!samplers[i]) continue;
        group->deleteName(NamedObjectType::SAMPLER, samplers[i]);
        // As the host does for the current context: its units no longer name the sampler.
        for (auto& [unit, bound] : ctx->samplerBindings()) {
            // Entries are set to 0 rather than erased, which keeps the iteration valid. Bindings
            // held by other contexts of the share group are not touched.
            if (bound == samplers[i]) bound = 0;
        }
    }
}

void glBindSampler(GLuint unit, GLuint sampler) {
    GLES2_CTX_OR_RETURN();
    // Checked before the binding map is indexed by unit. With 32 combined units, 0 to 31 are
    // accepted and 32 is refused.
    GLES2_ERROR_IF(unit >= static_cast<GLuint>(ctx->getMaxCombinedTexUnits()), GL_INVALID_VALUE);
    if (!ctx->shareGroup()) return;
    const GLuint host = hostSampler(ctx, sampler);
    // Sampler 0 passes with host 0 and unbinds the unit; a nonzero name without a host sampler is
    // an error and leaves the recorded binding unchanged.
    GLES2_ERROR_IF(sampler && !host, GL_INVALID_OPERATION);
    // The context stores the guest name, the form glDeleteSamplers compares against, while the
    // host receives its own.
    ctx->samplerBindings()[unit] = sampler;
    D::glBindSampler(unit, host);
}

void glSamplerParameteri(GLuint sampler, GLenum pname, GLint param) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    const GLuint host = hostSampler(ctx, sampler);
    GLES2_ERROR_IF(!host, GL_INVALID_OPERATION);
    // Recording comes after the name check, so an unknown sampler changes nothing. A missing
    // record skips the recording but the host still gets the parameter.
    if (SamplerData* rec = samplerRecord(ctx, sampler)) rec->setParami(pname, param);
    D::glSamplerParameteri(host, pname, param);
}

void glSamplerParameterf(GLuint sampler, GLenum pname, GLfloat param) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    const GLuint host = hostSampler(ctx, sampler);
    GLES2_ERROR_IF(!host, GL_INVALID_OPERATION);
    // Recorded through the float setter, so a fractional value such as an LOD limit of 0.5 is not
    // truncated.
    if (SamplerData* rec = samplerRecord(ctx, sampler)) rec->setParamf(pname, param);
    D::glSamplerParameterf(host, pname, param);
}

// The vector setters record the first value of a one-value parameter, so snapshots keep it;
// the border colour (four values) reaches only the host.
void glSamplerParameteriv(GLuint sampler, GLenum pname, const GLint* params) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    // The null test must come before params[0] is read for the record.
    GLES2_ERROR_IF(!params, GL_INVALID_VALUE);
    SamplerData* rec = samplerRecord(ctx, sampler);
    if (rec && pname != GL_TEXTURE_BORDER_COLOR_EXT) rec->setParami(pname, params[0]);
    // The full array is forwarded, because the host reads four values for the border colour and
    // one for the other parameters.
    D::glSamplerParameteriv(hostSampler(ctx, sampler), pname, params);
}

void glSamplerParameterfv(GLuint sampler, GLenum pname, const GLfloat* params) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup()) return;
    GLES2_ERROR_IF(!params, GL_INVALID_VALUE);
    SamplerData* rec = samplerRecord(ctx, sampler);
    if (rec && pname != GL_TEXTURE_BORDER_COLOR_EXT) rec->setParamf(pname, params[0]);
    D::glSamplerParameterfv(hostSampler(ctx, sampler), pname, params);
}

void glGetSamplerParameteriv(GLuint sampler, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup() || !params) return;
    // The answer comes from the host, not from the record, so the border colour can be read back
    // too; params then needs room for four values.
    D::glGetSamplerParameteriv(hostSampler(ctx, sampler), pname, params);
}

void glGetSamplerParameterfv(GLuint sampler, GLenum pname, GLfloat* params) {
    GLES2_CTX_OR_RETURN();
    if (!ctx->shareGroup() || !params) return;
    D::glGetSamplerParameterfv(hostSampler(ctx, sampler), pname, params);
}

// The host decides, using the translated name; without a share group there is nothing to translate
// and the answer is GL_FALSE.
GLboolean glIsSampler(GLuint sampler) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    if (!ctx->shareGroup()) return GL_FALSE;
    return D::glIsSampler(hostSampler(ctx, sampler));
}

}  // namespace translator::gles2
