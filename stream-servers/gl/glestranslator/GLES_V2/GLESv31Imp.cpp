// The GLES 3.1 entry points of state and queries. A host below GLES 3.1 leaves their host
// entries null: they then set GL_INVALID_OPERATION.
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

using D = GLDispatch;

namespace translator::gles2 {

void glSampleMaski(GLuint maskNumber, GLbitfield mask) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glSampleMaski, GL_INVALID_OPERATION);
    D::glSampleMaski(maskNumber, mask);
}

void glGetBooleani_v(GLenum target, GLuint index, GLboolean* data) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetBooleani_v, GL_INVALID_OPERATION);
    D::glGetBooleani_v(target, index, data);
}

void glGetMultisamplefv(GLenum pname, GLuint index, GLfloat* val) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!D::glGetMultisamplefv, GL_INVALID_OPERATION);
    D::glGetMultisamplefv(pname, index, val);
}

}  // namespace translator::gles2
