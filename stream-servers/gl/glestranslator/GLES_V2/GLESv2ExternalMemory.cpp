// External memory objects of the host and the texture snapshot slots of the interface table.
// Memory object names are host names and the translator keeps no record of them; whether the
// host has the extensions is decided from its extension string.
#define GLES2_SOURCE_FILE "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.cpp"

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Frame.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"

using D = GLDispatch;

namespace translator::gles2 {
namespace {

// Tells whether the host has the base extension. Entries test this and also their own function
// pointer, so a missing entry point ends in GL_INVALID_OPERATION and not in a call through null.
bool hostHasMemoryObjects(GLESv2Context* ctx) { return ctx->getCaps()->memoryObject; }

}  // namespace

// Descriptor import is a separate capability on top of memory objects, hence the second flag in
// the test.
void glImportMemoryFdEXT(GLuint memory, GLuint64 size, GLenum handleType, GLint fd) {
    GLES2_CTX_OR_RETURN();
    // On success the host owns the descriptor; a refused import (here, or the host's error left
    // pending for the caller's glGetError) leaves it with the caller.
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !ctx->getCaps()->memoryObjectFd ||
                       !D::glImportMemoryFdEXT,
                   GL_INVALID_OPERATION);
    // Size and handle type go on unchanged; the host judges them.
    D::glImportMemoryFdEXT(memory, size, handleType, fd);
}

void glImportMemoryWin32HandleEXT(GLuint, GLuint64, GLenum, void*) {
    // Handles on this host are descriptors.
    GLES2_CTX_OR_RETURN();
    // The condition is constant, so with a current context every call ends in this error and the
    // handle is never looked at.
    GLES2_ERROR_IF(true, GL_INVALID_OPERATION);
}

void glCreateMemoryObjectsEXT(GLsizei n, GLuint* memoryObjects) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !D::glCreateMemoryObjectsEXT,
                   GL_INVALID_OPERATION);
    // The host writes its names straight into the caller's array, which is why the entries below
    // can pass them back without translating them.
    D::glCreateMemoryObjectsEXT(n, memoryObjects);
}

// With no record kept, deleting is only the host call; there is no translator state to drop.
void glDeleteMemoryObjectsEXT(GLsizei n, const GLuint* memoryObjects) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !D::glDeleteMemoryObjectsEXT,
                   GL_INVALID_OPERATION);
    D::glDeleteMemoryObjectsEXT(n, memoryObjects);
}

// GL_FALSE is returned both for a name that is no memory object and when the call is refused; only
// the refusal also raises an error.
GLboolean glIsMemoryObjectEXT(GLuint memoryObject) {
    GLES2_CTX_OR_RETURN(GL_FALSE);
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !D::glIsMemoryObjectEXT, GL_INVALID_OPERATION,
                   GL_FALSE);
    return D::glIsMemoryObjectEXT(memoryObject);
}

// Parameters such as GL_DEDICATED_MEMORY_OBJECT_EXT have to be set before the import, because a
// successful import makes the memory object immutable.
void glMemoryObjectParameterivEXT(GLuint memoryObject, GLenum pname, const GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !D::glMemoryObjectParameterivEXT,
                   GL_INVALID_OPERATION);
    D::glMemoryObjectParameterivEXT(memoryObject, pname, params);
}

// A refused call leaves params unwritten, so callers should initialise it.
void glGetMemoryObjectParameterivEXT(GLuint memoryObject, GLenum pname, GLint* params) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !D::glGetMemoryObjectParameterivEXT,
                   GL_INVALID_OPERATION);
    D::glGetMemoryObjectParameterivEXT(memoryObject, pname, params);
}

// Runs the translator's texture storage checks before the host sees the call. prepareTexStorage2D
// also fills in the texture's record and picks the format for the host. For an 8 x 8 texture the
// chain is 8, 4, 2, 1, so levels = 5 is refused with GL_INVALID_VALUE and the record keeps its
// zero size.
void glTexStorageMem2DEXT(GLenum target, GLsizei levels, GLenum internalFormat, GLsizei width,
                          GLsizei height, GLuint memory, GLuint64 offset) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !D::glTexStorageMem2DEXT, GL_INVALID_OPERATION);
    // Starts as the caller's format, so it holds a usable value even where the callee leaves it
    // alone.
    GLenum hostInternal = internalFormat;
    const GLenum error =
        prepareTexStorage2D(ctx, target, levels, internalFormat, width, height, &hostInternal);
    // GL_NO_ERROR is 0, so the returned code serves as both the condition and the error to raise.
    GLES2_ERROR_IF(error, error);
    D::glTexStorageMem2DEXT(target, levels, hostInternal, width, height, memory, offset);
}

// Past the extension test, the arguments reach the host as given, and its errors stay pending
// there.
void glTexStorageMem2DMultisampleEXT(GLenum target, GLsizei samples, GLenum internalFormat,
                                     GLsizei width, GLsizei height,
                                     GLboolean fixedSampleLocations, GLuint memory,
                                     GLuint64 offset) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !D::glTexStorageMem2DMultisampleEXT,
                   GL_INVALID_OPERATION);
    D::glTexStorageMem2DMultisampleEXT(target, samples, internalFormat, width, height,
                                       fixedSampleLocations, memory, offset);
}

void glTexStorageMem3DEXT(GLenum target, GLsizei levels, GLenum internalFormat, GLsizei width,
                          GLsizei height, GLsizei depth, GLuint memory, GLuint64 offset) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !D::glTexStorageMem3DEXT, GL_INVALID_OPERATION);
    // For array targets depth is the number of layers, not a size that shrinks with each level.
    D::glTexStorageMem3DEXT(target, levels, internalFormat, width, height, depth, memory, offset);
}

void glTexStorageMem3DMultisampleEXT(GLenum target, GLsizei samples, GLenum internalFormat,
                                     GLsizei width, GLsizei height, GLsizei depth,
                                     GLboolean fixedSampleLocations, GLuint memory,
                                     GLuint64 offset) {
    GLES2_CTX_OR_RETURN();
    GLES2_ERROR_IF(!hostHasMemoryObjects(ctx) || !D::glTexStorageMem3DMultisampleEXT,
                   GL_INVALID_OPERATION);
    D::glTexStorageMem3DMultisampleEXT(target, samples, internalFormat, width, height, depth,
                                       fixedSampleLocations, memory, offset);
}

// ---- Texture snapshot slots: no frame, they work on the objects they are given.

void saveTexturePreSave() { SaveableTexture::preSave(); }

// Closes the bracket that saveTexturePreSave opens: the viewport and the read framebuffer are put
// back. Without an open bracket it changes nothing.
void saveTexturePostSave() { SaveableTexture::postSave(); }

// Meant to run between the pre-save and post-save slots. A null texture or stream makes it do
// nothing.
void saveTexture(SaveableTexture* texture, tavoro::base::Stream* stream) {
    if (texture && stream) texture->onSave(stream);
}

// The loader is moved into the new object and doesn't run yet; the texture starts with its restore
// pending. The caller owns the returned pointer.
SaveableTexture* createTexture(GlobalNameSpace* globalNameSpace,
                               std::function<void(SaveableTexture*)> loader) {
    return new SaveableTexture(globalNameSpace, std::move(loader));
}

// Runs the pending loader at most once, also when two threads ask for the same texture. Null is
// ignored.
void restoreTexture(SaveableTexture* texture) {
    if (texture) texture->restoreIfPending();
}

}  // namespace translator::gles2
