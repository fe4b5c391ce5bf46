// Transform feedback objects of the GLES 2/3 translator: names in the context's own name
// space, a record per bound name with its indexed buffer bindings and its capture state, and
// the entry points over them.
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv30Imp.cpp"

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2TransformFeedback.h"

#include <memory>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/TransformFeedbackData.h"
#include "stream-servers/gl/glestranslator/GLcommon/NameSpace.h"

using D = GLDispatch;

// ---- The context's names and records.

namespace {

TransformFeedbackData* recordIn(const NameSpace* names, uint64_t name) {
    ObjectData* data = names ? names->findObjectData(name) : nullptr;
    return data && data->getDataType() == TRANSFORM_FEEDBACK_DATA
               ? static_cast<TransformFeedbackData*>(data)
               : nullptr;
}

std::shared_ptr<TransformFeedbackData> newTransformFeedbackRecord(const GLSupport* caps) {
    auto record = std::make_shared<TransformFeedbackData>();
    const int32_t limit = caps ? caps->maxTransformFeedbackSeparateAttribs : 0;
    record->setMaxBindings(limit > 0 ? static_cast<size_t>(limit) : 0);
    return record;
}

}  // namespace

void GLESv2Context::initDefaultTransformFeedback() {
    genTransformFeedbackName(0, false);
    m_transformFeedbackNameSpace->setObjectData(0, newTransformFeedbackRecord(getCaps()));
    // The host starts on its own default object: bind the one that stands for name 0, so the
    // bindings made now are still there when the guest comes back to name 0.
    if (D::glBindTransformFeedback) {
        D::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, getTransformFeedbackGlobalName(0));
    }
}

GLuint GLESv2Context::genTransformFeedbackName(GLuint name, bool genLocal) {
    return static_cast<GLuint>(m_transformFeedbackNameSpace->genName(
        GenNameInfo(NamedObjectType::TRANSFORM_FEEDBACK), name, genLocal));
}

void GLESv2Context::bindTransformFeedback(GLuint name) {
    if (m_transformFeedbackDeletePending && name != m_bindTransformFeedback) {
        m_transformFeedbackNameSpace->deleteName(m_bindTransformFeedback);
        m_transformFeedbackDeletePending = false;
    }
    m_bindTransformFeedback = name;
    if (name == 0) return;
    if (!getTransformFeedbackGlobalName(name)) genTransformFeedbackName(name, false);
    if (!m_transformFeedbackNameSpace->findObjectData(name)) {
        m_transformFeedbackNameSpace->setObjectData(name, newTransformFeedbackRecord(getCaps()));
    }
}

void GLESv2Context::deleteTransformFeedback(GLuint name) {
    if (name == 0) return;  // the default object stays
    if (name == m_bindTransformFeedback) {
        m_transformFeedbackDeletePending = true;
        return;
    }
    m_transformFeedbackNameSpace->deleteName(name);
}

bool GLESv2Context::isTransformFeedback(GLuint name) const {
    return name != 0 && m_transformFeedbackNameSpace->findObjectData(name) != nullptr;
}

TransformFeedbackData* GLESv2Context::boundTransformFeedbackData() const {
    return recordIn(m_transformFeedbackNameSpace.get(), m_bindTransformFeedback);
}

// ---- Entry points.

namespace translator::gles2 {

void glGenTransformFeedbacks(GLsizei n, GLuint* ids) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    if (!ids) return;
    for (GLsizei i = 0; i < n; ++i) ids[i] = ctx->genTransformFeedbackName(0, true);
}

void glDeleteTransformFeedbacks(GLsizei n, const GLuint* ids) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    if (!ids) return;
    // An active object (bound, or paused and then unbound) is not deleted, nor is any other.
    for (GLsizei i = 0; i < n; ++i) {
        const TransformFeedbackData* record =
            ids[i] ? recordIn(ctx->transformFeedbackNameSpace(), ids[i]) : nullptr;
        GLES2_ERROR_IF(record && record->active, GL_INVALID_OPERATION);
    }
    for (GLsizei i = 0; i < n; ++i) {
        const GLuint name = ids[i];
        if (!name) continue;
        if (name == ctx->getTransformFeedbackBinding()) {
            // The host falls back to its own default object; name 0 stands for another one.
            ctx->bindTransformFeedback(0);
            if (D::glBindTransformFeedback) {
                D::glBindTransformFeedback(GL_TRANSFORM_FEEDBACK,
                                           ctx->getTransformFeedbackGlobalName(0));
            }
        }
        ctx->deleteTransformFeedback(name);
    }
}

void glBindTransformFeedback(GLenum target, GLuint id) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(target != GL_TRANSFORM_FEEDBACK, GL_INVALID_ENUM);
    GLES2_ERROR_IF(!D::glBindTransformFeedback, GL_INVALID_OPERATION);
    const GLuint host = ctx->getTransformFeedbackGlobalName(id);
    GLES2_ERROR_IF(id != 0 && host == 0, GL_INVALID_OPERATION);
    // The host keeps the running capture's object bound: so does the record.
    const TransformFeedbackData* bound = ctx->boundTransformFeedbackData();
    GLES2_ERROR_IF(bound && bound->active && !bound->paused, GL_INVALID_OPERATION);
    ctx->bindTransformFeedback(id);
    D::glBindTransformFeedback(target, host);
}

GLboolean glIsTransformFeedback(GLuint id) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    return ctx->isTransformFeedback(id) ? GL_TRUE : GL_FALSE;
}

void glBeginTransformFeedback(GLenum primitiveMode) {
    GLES2_CTX_OR_RETURN();
    TransformFeedbackData* record = ctx->boundTransformFeedbackData();
    GLES2_ERROR_IF(!record || !D::glBeginTransformFeedback, GL_INVALID_OPERATION);
    record->active = true;
    record->paused = false;
    D::glBeginTransformFeedback(primitiveMode);
    // A begin the host refuses (no capturing program, no buffer) starts nothing; the record
    // must not then hold back binds and deletes.
    GLint active = GL_TRUE;
    D::glGetIntegerv(GL_TRANSFORM_FEEDBACK_ACTIVE, &active);
    record->active = active != GL_FALSE;
}

void glEndTransformFeedback() {
    GLES2_CTX_OR_RETURN();
    TransformFeedbackData* record = ctx->boundTransformFeedbackData();
    GLES2_ERROR_IF(!record || !D::glEndTransformFeedback, GL_INVALID_OPERATION);
    record->active = false;
    D::glEndTransformFeedback();
}

void glPauseTransformFeedback() {
    GLES2_CTX_OR_RETURN();
    TransformFeedbackData* record = ctx->boundTransformFeedbackData();
    GLES2_ERROR_IF(!record || !D::glPauseTransformFeedback, GL_INVALID_OPERATION);
    record->paused = true;
    D::glPauseTransformFeedback();
}

void glResumeTransformFeedback() {
    GLES2_CTX_OR_RETURN();
    TransformFeedbackData* record = ctx->boundTransformFeedbackData();
    GLES2_ERROR_IF(!record || !D::glResumeTransformFeedback, GL_INVALID_OPERATION);
    record->paused = false;
    D::glResumeTransformFeedback();
}

}  // namespace translator::gles2
