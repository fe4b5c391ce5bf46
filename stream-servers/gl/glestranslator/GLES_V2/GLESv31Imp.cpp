// The GLES 3.1 entry points of state and queries. A host below GLES 3.1 leaves their host
// entries null: they then set GL_INVALID_OPERATION.
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/ProgramData.h"

using D = GLDispatch;

namespace translator::gles2 {

// maskNumber picks a 32-bit word of the sample mask: sample 35 is bit 3 of word 1.
void glSampleMaski(GLuint maskNumber, GLbitfield mask) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glSampleMaski, GL_INVALID_OPERATION);
    D::glSampleMaski(maskNumber, mask);
}

void glGetBooleani_v(GLenum target, GLuint index, GLboolean* data) {
    GLES2_CTX_OR_RETURN();
    if (!data) return;
    data[0] = GL_FALSE;  // what a query the host refuses answers
    GLES2_ERROR_IF(!D::glGetBooleani_v, GL_INVALID_OPERATION);
    D::glGetBooleani_v(target, index, data);
}

void glGetMultisamplefv(GLenum pname, GLuint index, GLfloat* val) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetMultisamplefv, GL_INVALID_OPERATION);
    D::glGetMultisamplefv(pname, index, val);
}

}  // namespace translator::gles2

// ---- Program pipelines, separable programs, program resources and compute. Pipeline names
// are the host's; program and texture names are translated.

#define GLES31_NEED(entry, ...) GLES2_ERROR_IF(D::entry == nullptr, GL_INVALID_OPERATION, __VA_ARGS__)

namespace translator::gles2 {
namespace {

// Shaders and programs share one name space, so one object type serves both. The share group is
// dereferenced without a test here: each caller checks ctx->shareGroup() first.
GLuint hostProgramOf(GLESv2Context* ctx, GLuint program) {
    return ctx->shareGroup()->getGlobalName(NamedObjectType::SHADER_OR_PROGRAM, program);
}

}  // namespace

void glMemoryBarrier(GLbitfield barriers) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glMemoryBarrier);
    D::glMemoryBarrier(barriers);
}

void glMemoryBarrierByRegion(GLbitfield barriers) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glMemoryBarrierByRegion);
    D::glMemoryBarrierByRegion(barriers);
}

void glGenProgramPipelines(GLsizei n, GLuint* pipelines) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glGenProgramPipelines);
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    // The host writes its own names straight into the guest's array, so the pipeline entries below
    // pass a pipeline name on without translating it.
    D::glGenProgramPipelines(n, pipelines);
}

void glDeleteProgramPipelines(GLsizei n, const GLuint* pipelines) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glDeleteProgramPipelines);
    GLES2_ERROR_IF(n < 0, GL_INVALID_VALUE);
    D::glDeleteProgramPipelines(n, pipelines);
}

void glBindProgramPipeline(GLuint pipeline) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glBindProgramPipeline);
    D::glBindProgramPipeline(pipeline);
}

void glGetProgramPipelineiv(GLuint pipeline, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glGetProgramPipelineiv);
    D::glGetProgramPipelineiv(pipeline, pname, params);
    // For these four names the answer is a program, even for the shader stages, since a pipeline
    // takes its stages from programs. It arrives as the host's name and is rewritten in place: if
    // the guest's program 5 is the host's 12, params[0] goes from 12 to 5. Other answers, such as
    // GL_INFO_LOG_LENGTH, are not names and stay as they are.
    switch (pname) {
        case GL_ACTIVE_PROGRAM:
        case GL_VERTEX_SHADER:
        case GL_FRAGMENT_SHADER:
        case GL_COMPUTE_SHADER:
            if (ctx->shareGroup()) {
                params[0] = static_cast<GLint>(ctx->shareGroup()->getLocalName(
                    NamedObjectType::SHADER_OR_PROGRAM, static_cast<unsigned int>(params[0])));
            }
            break;
        default: break;
    }
}

void glGetProgramPipelineInfoLog(GLuint pipeline, GLsizei bufSize, GLsizei* length,
                                 GLchar* infoLog) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glGetProgramPipelineInfoLog);
    D::glGetProgramPipelineInfoLog(pipeline, bufSize, length, infoLog);
}

void glValidateProgramPipeline(GLuint pipeline) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glValidateProgramPipeline);
    D::glValidateProgramPipeline(pipeline);
}

GLboolean glIsProgramPipeline(GLuint pipeline) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    GLES31_NEED(glIsProgramPipeline, GL_FALSE);
    return D::glIsProgramPipeline(pipeline);
}

void glUseProgramStages(GLuint pipeline, GLbitfield stages, GLuint program) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glUseProgramStages);
    // Without a share group no host name can be found, so the call ends with no GL error and no
    // host call. The entries below that take a program name do the same.
    if (!ctx->shareGroup()) return;
    D::glUseProgramStages(pipeline, stages, hostProgramOf(ctx, program));
}

void glActiveShaderProgram(GLuint pipeline, GLuint program) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glActiveShaderProgram);
    if (!ctx->shareGroup()) return;
    D::glActiveShaderProgram(pipeline, hostProgramOf(ctx, program));
}

// The host compiles and links in one call, so the guest never sees a shader object. The result is
// then given a guest name and a ProgramData record, so that it can be looked up by name like a
// program built step by step.
GLuint glCreateShaderProgramv(GLenum type, GLsizei count, const GLchar* const* strings) {
    GLES2_CTX_OR_RETURN(0);
    GLES31_NEED(glCreateShaderProgramv, 0);
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group) return 0;
    const GLuint hostProgram = D::glCreateShaderProgramv(type, count, strings);
    GLint status = 0;
    // With host program 0 the query is skipped and status stays 0, which the record keeps as a
    // failed link.
    if (hostProgram) D::glGetProgramiv(hostProgram, GL_LINK_STATUS, &status);
    const GLuint name = static_cast<GLuint>(
        group->genShaderOrProgramName(ShaderProgramType::PROGRAM, 0, true, hostProgram));
    auto record = std::make_shared<ProgramData>(ctx->getMajorVersion(), ctx->getMinorVersion());
    // Read back through the group, so the record holds the same host name that hostProgramOf finds
    // for this guest name.
    record->hostProgram = group->getGlobalName(NamedObjectType::SHADER_OR_PROGRAM, name);
    // Must come before setLinkStatus, which reads the host status to decide whether to keep or
    // drop the data of the link.
    record->setHostLinkStatus(status);
    // The guest sees the host's link result: a failed link is not reported as a success.
    record->setLinkStatus(status);
    // Registered last, when the record is filled in, since from here on other contexts of the
    // share group can look it up.
    group->setObjectData(NamedObjectType::SHADER_OR_PROGRAM, name, record);
    return name;
}

void glGetProgramInterfaceiv(GLuint program, GLenum programInterface, GLenum pname,
                             GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glGetProgramInterfaceiv);
    if (!ctx->shareGroup()) return;
    D::glGetProgramInterfaceiv(hostProgramOf(ctx, program), programInterface, pname, params);
}

// Only the program name is translated; index, props and the values written to params are the
// host's own. An index is meaningful only for the program it was obtained from, by
// glGetProgramResourceIndex or by counting up to GL_ACTIVE_RESOURCES.
void glGetProgramResourceiv(GLuint program, GLenum programInterface, GLuint index,
                            GLsizei propCount, const GLenum* props, GLsizei bufSize,
                            GLsizei* length, GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glGetProgramResourceiv);
    if (!ctx->shareGroup()) return;
    D::glGetProgramResourceiv(hostProgramOf(ctx, program), programInterface, index, propCount,
                              props, bufSize, length, params);
}

GLuint glGetProgramResourceIndex(GLuint program, GLenum programInterface, const GLchar* name) {
    GLES2_CTX_OR_RETURN(0);
    GLES31_NEED(glGetProgramResourceIndex, 0);
    if (!ctx->shareGroup()) return 0;
    return D::glGetProgramResourceIndex(hostProgramOf(ctx, program), programInterface, name);
}

GLint glGetProgramResourceLocation(GLuint program, GLenum programInterface,
                                   const GLchar* name) {
    GLES2_CTX_OR_RETURN(0);
    GLES31_NEED(glGetProgramResourceLocation, 0);
    if (!ctx->shareGroup()) return 0;
    return D::glGetProgramResourceLocation(hostProgramOf(ctx, program), programInterface, name);
}

void glGetProgramResourceName(GLuint program, GLenum programInterface, GLuint index,
                              GLsizei bufSize, GLsizei* length, GLchar* name) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glGetProgramResourceName);
    if (!ctx->shareGroup()) return;
    D::glGetProgramResourceName(hostProgramOf(ctx, program), programInterface, index, bufSize,
                                length, name);
}

void glBindImageTexture(GLuint unit, GLuint texture, GLint level, GLboolean layered,
                        GLint layer, GLenum access, GLenum format) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glBindImageTexture);
    if (!ctx->shareGroup()) return;
    // The guest numbers textures in its own way, so the name must be translated; level, layer,
    // access and format pass as given.
    D::glBindImageTexture(unit, ctx->shareGroup()->getGlobalName(NamedObjectType::TEXTURE, texture),
                          level, layered, layer, access, format);
}

// The arguments count work groups, not invocations: 4 x 2 x 1 groups with a local size of 8 x 8 x
// 1 run 512 invocations.
void glDispatchCompute(GLuint numGroupsX, GLuint numGroupsY, GLuint numGroupsZ) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glDispatchCompute);
    D::glDispatchCompute(numGroupsX, numGroupsY, numGroupsZ);
}

// indirect is a byte offset into the buffer bound to GL_DISPATCH_INDIRECT_BUFFER, where three
// GLuint group counts are read; it is not a client pointer.
void glDispatchComputeIndirect(GLintptr indirect) {
    GLES2_CTX_OR_RETURN();
    GLES31_NEED(glDispatchComputeIndirect);
    D::glDispatchComputeIndirect(indirect);
}

}  // namespace translator::gles2
