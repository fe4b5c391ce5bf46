#pragma once

// Query object entry points of the GLES 2/3 translator: share-group names over host queries.
// The getters zero their first output before asking the host, so a refused query reports 0.

#include <GLES3/gl32.h>

namespace translator::gles2 {

void glGenQueries(GLsizei n, GLuint* ids);
void glDeleteQueries(GLsizei n, const GLuint* ids);
void glBeginQuery(GLenum target, GLuint id);
void glEndQuery(GLenum target);
// GL_CURRENT_QUERY answers the guest's name of the active query.
void glGetQueryiv(GLenum target, GLenum pname, GLint* params);
void glGetQueryObjectuiv(GLuint id, GLenum pname, GLuint* params);
GLboolean glIsQuery(GLuint id);

}  // namespace translator::gles2
