#pragma once

// Fence syncs of the GLES 2/3 translator. Callers of the GL entry points see a sync as a small
// integer name: names are unique in the process, but a name is found only from the share group
// that made it, and the group's syncs go with it. The `internal_` functions work on host sync
// objects directly and serve the EGL layer.

#include <GLES3/gl32.h>

#include <cstddef>
#include <cstdint>

namespace translator::gles2 {

// Live syncs one share group may hold; a fence beyond that gives name 0 and GL_OUT_OF_MEMORY.
constexpr size_t kMaxSyncsPerShareGroup = 65536;
// What the fence functions return on a host without sync objects.
inline GLsync fakeHostSync() { return reinterpret_cast<GLsync>(static_cast<uintptr_t>(0x42)); }

GLsync glFenceSync(GLenum condition, GLbitfield flags);
GLenum glClientWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout);
void glWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout);
void glDeleteSync(GLsync sync);
GLboolean glIsSync(GLsync sync);
void glGetSynciv(GLsync sync, GLenum pname, GLsizei bufSize, GLsizei* length, GLint* values);

// On host sync objects. A host without sync objects finishes instead of fencing and reports
// every fence signalled.
GLsync internal_glFenceSync(GLenum condition, GLbitfield flags);
GLenum internal_glClientWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout);
void internal_glWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout);
void internal_glDeleteSync(GLsync sync);
void internal_glGetSynciv(GLsync sync, GLenum pname, GLsizei bufSize, GLsizei* length,
                          GLint* values);

// Whether the host has sync objects (GLES 3.0 or later), decided once from its version.
bool hostHasFences();

// Test hooks: the name the next fence gets; whether the host is taken to have sync objects
// (-1 goes back to asking the host); the live syncs of all groups.
void setNextSyncNameForTesting(uint32_t name);
void setHostFencesForTesting(int present);
size_t liveSyncCountForTesting();

}  // namespace translator::gles2
