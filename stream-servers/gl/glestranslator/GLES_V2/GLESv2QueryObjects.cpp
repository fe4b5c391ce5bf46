// Query objects of the GLES 2/3 translator: names of the share group, each with a host query;
// the translator keeps no record and forwards with the host name.
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv30Imp.cpp"

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2QueryObjects.h"

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// Needs a non-null share group; the callers check for one before asking.
GLuint hostQuery(GLESv2Context* ctx, GLuint id) {
    return ctx->shareGroup()->getGlobalName(NamedObjectType::QUERY, id);
}

}  // namespace

// A negative n is an error, while n of 0 passes and generates nothing.
void glGenQueries(GLsizei n, GLuint* ids) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !ids) return;
    for (GLsizei i = 0; i < n; ++i) {
        ids[i] = static_cast<GLuint>(group->genName(NamedObjectType::QUERY, 0, true));
    }
}

void glDeleteQueries(GLsizei n, const GLuint* ids) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !ids) return;
    for (GLsizei i = 0; i < n; ++i) {
        // Zero is skipped because GL ignores it silently in delete calls.
        if (ids[i]) group->deleteName(NamedObjectType::QUERY, ids[i]);
    }
}

void glBeginQuery(GLenum target, GLuint id) {
    GLES2_CTX_OR_RETURN();
    // The host entry point is a pointer that may be null, so it is tested before the call and its
    // absence reported as an error.
    GLES2_ERROR_IF(!D::glBeginQuery, GL_INVALID_OPERATION);
    if (!ctx->shareGroup()) return;
    D::glBeginQuery(target, hostQuery(ctx, id));
}

// The host tracks the active query by target, so no name has to be translated and no share group
// is needed.
void glEndQuery(GLenum target) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glEndQuery, GL_INVALID_OPERATION);
    D::glEndQuery(target);
}

void glGetQueryiv(GLenum target, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    if (!params) return;
    // Cleared ahead of the entry point check, so the error path also leaves 0.
    params[0] = 0;
    GLES2_ERROR_IF(!D::glGetQueryiv, GL_INVALID_OPERATION);
    D::glGetQueryiv(target, pname, params);
    // The host has just written its own query name into params, and it is replaced in place by the
    // guest's. Other pnames return counts such as counter bits and must stay as they are.
    if (pname == GL_CURRENT_QUERY) {
        const ShareGroupPtr& group = ctx->shareGroup();
        params[0] = group ? static_cast<GLint>(group->getLocalName(
                                NamedObjectType::QUERY, static_cast<GLuint>(params[0])))
                          : 0;
    }
}

void glGetQueryObjectuiv(GLuint id, GLenum pname, GLuint* params) {
    GLES2_CTX_OR_RETURN();
    if (!params) return;
    params[0] = 0;
    GLES2_ERROR_IF(!D::glGetQueryObjectuiv, GL_INVALID_OPERATION);
    // Without a share group the id cannot be translated, and the result remains the 0 stored
    // above.
    if (!ctx->shareGroup()) return;
    D::glGetQueryObjectuiv(hostQuery(ctx, id), pname, params);
}

GLboolean glIsQuery(GLuint id) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    // A missing host function gives GL_FALSE without raising an error, unlike the begin, end and
    // get calls.
    if (!ctx->shareGroup() || !D::glIsQuery) return GL_FALSE;
    return D::glIsQuery(hostQuery(ctx, id));
}

}  // namespace translator::gles2
