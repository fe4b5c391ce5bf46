#pragma once

// The GLES 2/3 decoder object of a render thread: the generated decoder with its table of entry
// points, filled by name once per process and copied into every object, the entries its own
// handlers call (filled the same way), and those handlers, installed over the table's entries
// of the commands they serve and in every companion entry. The handlers serve
// the wire commands that have no GL function of the same shape: client vertex arrays and index
// data sent inline, buffer offsets sent as 32-bit integers, strings packed into one, buffer
// mappings across the guest/host boundary, syncs carried as 64-bit integers and commands that
// exist for their reply. Each turns its command into calls of the entries on the thread's
// current context.
//
// A handler takes the decoder object and then the command's fields in wire order. The decoder
// has checked each buffer's count against the field that sizes it (a data length, a mapped
// length, a name count) before the call, so the handler reads and writes no more than that
// field says; a negative one is refused here. Guest bytes reach the translator only through its
// bounded forms, with their count.

#include <GLES3/gl32.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "decoders/gles2_dec.h"
#include "stream-servers/decoders/GuestDecoders.h"
#include "stream-servers/gl/Gles2TypedStub.h"

namespace nimbrel {

class ClientArrayStore;

// The entries the handlers call: name, result, parameters. Besides table slots, the list holds
// the translator's bounded forms, which the GLES 2/3 lookup serves by name too.
#define NIMBREL_GLES2_DECODER_ENTRIES(X)                                                          \
    X(glMapBufferRange, void*, (GLenum, GLintptr, GLsizeiptr, GLbitfield))                        \
    X(glUnmapBuffer, GLboolean, (GLenum))                                                         \
    X(glFlushMappedBufferRange, void, (GLenum, GLintptr, GLsizeiptr))                             \
    X(glBufferData, void, (GLenum, GLsizeiptr, const void*, GLenum))                              \
    X(glVertexAttribPointer, void, (GLuint, GLint, GLenum, GLboolean, GLsizei, const void*))      \
    X(glVertexAttribIPointer, void, (GLuint, GLint, GLenum, GLsizei, const void*))                \
    X(glVertexAttribPointerWithDataSize, void,                                                    \
      (GLuint, GLint, GLenum, GLboolean, GLsizei, const void*, GLsizei))                          \
    X(glVertexAttribIPointerWithDataSize, void,                                                   \
      (GLuint, GLint, GLenum, GLsizei, const void*, GLsizei))                                     \
    X(glDrawElementsWithDataSize, void, (GLenum, GLsizei, GLenum, const void*, GLsizei))          \
    X(glDrawElementsNullQUARN, void, (GLenum, GLsizei, GLenum, const void*))                      \
    X(glDrawElementsInstancedWithDataSize, void,                                                  \
      (GLenum, GLsizei, GLenum, const void*, GLsizei, GLsizei))                                   \
    X(glDrawRangeElementsWithDataSize, void,                                                      \
      (GLenum, GLuint, GLuint, GLsizei, GLenum, const void*, GLsizei))                            \
    X(glDrawArraysIndirect, void, (GLenum, const void*))                                          \
    X(glDrawElementsIndirect, void, (GLenum, GLenum, const void*))                                \
    X(glReadPixelsWithDataSize, void,                                                             \
      (GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*, GLsizei))                           \
    X(glTexImage2DWithDataSize, void,                                                             \
      (GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*, GLsizei))      \
    X(glTexSubImage2DWithDataSize, void,                                                          \
      (GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*, GLsizei))      \
    X(glCompressedTexImage2DWithDataSize, void,                                                   \
      (GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei, const void*, GLsizei))            \
    X(glCompressedTexSubImage2DWithDataSize, void,                                                \
      (GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLsizei, const void*, GLsizei))     \
    X(glTexImage3DWithDataSize, void,                                                             \
      (GLenum, GLint, GLint, GLsizei, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*,       \
       GLsizei))                                                                                  \
    X(glTexSubImage3DWithDataSize, void,                                                          \
      (GLenum, GLint, GLint, GLint, GLint, GLsizei, GLsizei, GLsizei, GLenum, GLenum,             \
       const void*, GLsizei))                                                                     \
    X(glCompressedTexImage3DWithDataSize, void,                                                   \
      (GLenum, GLint, GLenum, GLsizei, GLsizei, GLsizei, GLint, GLsizei, const void*, GLsizei))   \
    X(glCompressedTexSubImage3DWithDataSize, void,                                                \
      (GLenum, GLint, GLint, GLint, GLint, GLsizei, GLsizei, GLsizei, GLenum, GLsizei,            \
       const void*, GLsizei))                                                                     \
    X(glShaderSourceWithDataSize, void,                                                           \
      (GLuint, GLsizei, const GLchar* const*, const GLint*, const size_t*))                       \
    X(glCreateShaderProgramv, GLuint, (GLenum, GLsizei, const GLchar* const*))                    \
    X(glGetUniformIndices, void, (GLuint, GLsizei, const GLchar* const*, GLuint*))                \
    X(glTransformFeedbackVaryings, void, (GLuint, GLsizei, const GLchar* const*, GLenum))         \
    X(glGetIntegerv, void, (GLenum, GLint*))                                                      \
    X(glFenceSync, GLsync, (GLenum, GLbitfield))                                                  \
    X(glClientWaitSync, GLenum, (GLsync, GLbitfield, GLuint64))                                   \
    X(glWaitSync, void, (GLsync, GLbitfield, GLuint64))                                           \
    X(glIsSync, GLboolean, (GLsync))                                                              \
    X(glGetSynciv, void, (GLsync, GLenum, GLsizei, GLsizei*, GLint*))                             \
    X(glDeleteSync, void, (GLsync))                                                               \
    X(glFinish, void, ())

struct Gles2DecoderEntries {
#define NIMBREL_GLES2_ENTRY_MEMBER(name, result, params) result(*name) params = nullptr;
    NIMBREL_GLES2_DECODER_ENTRIES(NIMBREL_GLES2_ENTRY_MEMBER)
#undef NIMBREL_GLES2_ENTRY_MEMBER
};

// The decoder objects' lookup: getProc(name, data) gives the entry point to store for a name.
using Gles2GetProc = void* (*)(const char* name, void* data);
// The GLES 2/3 dispatch lookup in that form (data unused).
void* gles2DispatchGetProc(const char* name, void* data);

class GLESv2Decoder;

// A render thread's GLES 2/3 decoder, as its GL part holds it: the GLES 2/3 dispatch is filled
// from the translator first (once per process, so that the object's table is not built from an
// empty one), then the object is initialised from that dispatch's lookup. The caller points it
// at the client arrays of the context it binds (RenderThreadInfoGl::bindClientArrayStore).
std::unique_ptr<GLESv2Decoder> createRenderThreadGles2Decoder();

class GLESv2Decoder : public gles2_decoder_context_t, public PacketDecoder {
public:
    GLESv2Decoder() = default;
    // Removes the guest mappings of buffers still mapped directly.
    ~GLESv2Decoder();
    GLESv2Decoder(const GLESv2Decoder&) = delete;
    GLESv2Decoder& operator=(const GLESv2Decoder&) = delete;

    // Fills this object's table and entries from the process-wide copies, which the first call
    // in the process builds with its getProc under the class lock (later getProcs are not
    // used), and installs the handlers. Returns 0.
    int initGL(Gles2GetProc getProc, void* data);

    uint64_t decode(void* buffer, size_t length, IOStream* stream,
                    ChecksumCalculator* checksum) override;

    const Gles2DecoderEntries& entries() const { return m_entries; }

    // The client-array store of the GLES 2/3 context current on this thread, or null. Whoever
    // binds contexts on the thread keeps it pointing at a live store only.
    void setClientArrayStore(ClientArrayStore* store) override { m_store = store; }
    ClientArrayStore* clientArrayStore() const { return m_store; }

    // Direct buffer mappings hand the guest the pages of a host mapping; that is sound only
    // where the driver's mappings are dedicated page-aligned memory, which the Mesa drivers do
    // not promise. Off unless the host turns it on; a direct map is refused while it is off.
    static void setDirectMappingAllowed(bool allowed);
    static bool directMappingAllowed();

    // The context whose store is given goes away: its direct mappings leave the guest.
    void onContextDestroyed(ClientArrayStore* store);

    // ---- Buffer mapping, stream strategy: the bytes travel in the packets.
    static void s_glMapBufferRangeQUARN(void* self, GLenum target, GLintptr offset,
                                        GLsizeiptr length, GLbitfield access, void* mapped);
    static void s_glUnmapBufferQUARN(void* self, GLenum target, GLintptr offset,
                                     GLsizeiptr length, GLbitfield access, const void* guest_buffer,
                                     GLboolean* out_res);
    static void s_glFlushMappedBufferRangeQUARN(void* self, GLenum target, GLintptr offset,
                                                GLsizeiptr length, GLbitfield access,
                                                const void* guest_buffer);
    // ---- DMA strategy: the bytes lie in a guest memory region the DMA callbacks know.
    static void s_glMapBufferRangeDMA(void* self, GLenum target, GLintptr offset,
                                      GLsizeiptr length, GLbitfield access, GLuint64 paddr);
    static void s_glUnmapBufferDMA(void* self, GLenum target, GLintptr offset, GLsizeiptr length,
                                   GLbitfield access, GLuint64 paddr, GLboolean* out_res);
    // ---- Direct strategy: the host mapping's pages are mapped into guest physical memory.
    // The map returns the offset of the data into the first page (0 on failure).
    static GLuint64 s_glMapBufferRangeDirect(void* self, GLenum target, GLintptr offset,
                                             GLsizeiptr length, GLbitfield access,
                                             GLuint64 paddr);
    static void s_glUnmapBufferDirect(void* self, GLenum target, GLintptr offset,
                                      GLsizeiptr length, GLbitfield access, GLuint64 paddr,
                                      GLuint64 guest_ptr, GLboolean* out_res);
    static void s_glFlushMappedBufferRangeDirect(void* self, GLenum target, GLintptr offset,
                                                 GLsizeiptr length, GLbitfield access);

    // ---- Client vertex arrays, copied into the current context's store.
    static void s_glVertexAttribPointerData(void* self, GLuint indx, GLint size, GLenum type,
                                            GLboolean normalized, GLsizei stride,
                                            const void* data, GLuint datalen);
    static void s_glVertexAttribIPointerDataQUARN(void* self, GLuint index, GLint size,
                                                  GLenum type, GLsizei stride, const void* data,
                                                  GLuint datalen);
    // The plain commands, whose array bytes come in the packet too: into the store of the
    // decoder decoding on this thread, since GL reads them at draw time, after the packet.
    static void s_glVertexAttribPointer(GLuint index, GLint size, GLenum type,
                                        GLboolean normalized, GLsizei stride, const void* pointer,
                                        GLsizei pointerBytes);
    static void s_glVertexAttribIPointer(GLuint index, GLint size, GLenum type, GLsizei stride,
                                         const void* pointer, GLsizei pointerBytes);

    // ---- Offsets into the bound buffer object, and data sent inline.
    static void s_glVertexAttribPointerOffset(void* self, GLuint indx, GLint size, GLenum type,
                                              GLboolean normalized, GLsizei stride,
                                              GLuint offset);
    static void s_glVertexAttribIPointerOffsetQUARN(void* self, GLuint index, GLint size,
                                                    GLenum type, GLsizei stride, GLuint offset);
    static void s_glDrawElementsOffset(void* self, GLenum mode, GLsizei count, GLenum type,
                                       GLuint offset);
    static void s_glDrawElementsData(void* self, GLenum mode, GLsizei count, GLenum type,
                                     const void* data, GLuint datalen);
    static void s_glDrawElementsOffsetNullQUARN(void* self, GLenum mode, GLsizei count,
                                                GLenum type, GLuint offset);
    static void s_glDrawElementsDataNullQUARN(void* self, GLenum mode, GLsizei count,
                                              GLenum type, const void* data, GLuint datalen);
    static void s_glDrawElementsInstancedOffsetQUARN(void* self, GLenum mode, GLsizei count,
                                                     GLenum type, GLuint offset,
                                                     GLsizei primcount);
    static void s_glDrawElementsInstancedDataQUARN(void* self, GLenum mode, GLsizei count,
                                                   GLenum type, const void* indices,
                                                   GLsizei primcount, GLsizei datalen);
    static void s_glDrawRangeElementsOffsetQUARN(void* self, GLenum mode, GLuint start,
                                                 GLuint end, GLsizei count, GLenum type,
                                                 GLuint offset);
    static void s_glDrawRangeElementsDataQUARN(void* self, GLenum mode, GLuint start, GLuint end,
                                               GLsizei count, GLenum type, const void* indices,
                                               GLsizei datalen);
    static void s_glDrawArraysIndirectOffsetQUARN(void* self, GLenum mode, GLuint offset);
    static void s_glDrawArraysIndirectDataQUARN(void* self, GLenum mode, const void* indirect,
                                                GLuint datalen);
    static void s_glDrawElementsIndirectOffsetQUARN(void* self, GLenum mode, GLenum type,
                                                    GLuint offset);
    static void s_glDrawElementsIndirectDataQUARN(void* self, GLenum mode, GLenum type,
                                                  const void* indirect, GLuint datalen);
    static void s_glReadPixelsOffsetQUARN(void* self, GLint x, GLint y, GLsizei width,
                                          GLsizei height, GLenum format, GLenum type,
                                          GLuint offset);
    static void s_glTexImage2DOffsetQUARN(void* self, GLenum target, GLint level,
                                          GLint internalformat, GLsizei width, GLsizei height,
                                          GLint border, GLenum format, GLenum type,
                                          GLuint offset);
    static void s_glTexSubImage2DOffsetQUARN(void* self, GLenum target, GLint level,
                                             GLint xoffset, GLint yoffset, GLsizei width,
                                             GLsizei height, GLenum format, GLenum type,
                                             GLuint offset);
    static void s_glCompressedTexImage2DOffsetQUARN(void* self, GLenum target, GLint level,
                                                    GLenum internalformat, GLsizei width,
                                                    GLsizei height, GLint border,
                                                    GLsizei imageSize, GLuint offset);
    static void s_glCompressedTexSubImage2DOffsetQUARN(void* self, GLenum target, GLint level,
                                                       GLint xoffset, GLint yoffset,
                                                       GLsizei width, GLsizei height,
                                                       GLenum format, GLsizei imageSize,
                                                       GLuint offset);
    static void s_glTexImage3DOffsetQUARN(void* self, GLenum target, GLint level,
                                          GLint internalFormat, GLsizei width, GLsizei height,
                                          GLsizei depth, GLint border, GLenum format,
                                          GLenum type, GLuint offset);
    static void s_glTexSubImage3DOffsetQUARN(void* self, GLenum target, GLint level,
                                             GLint xoffset, GLint yoffset, GLint zoffset,
                                             GLsizei width, GLsizei height, GLsizei depth,
                                             GLenum format, GLenum type, GLuint offset);
    static void s_glCompressedTexImage3DOffsetQUARN(void* self, GLenum target, GLint level,
                                                    GLenum internalformat, GLsizei width,
                                                    GLsizei height, GLsizei depth, GLint border,
                                                    GLsizei imageSize, GLuint offset);
    static void s_glCompressedTexSubImage3DOffsetQUARN(void* self, GLenum target, GLint level,
                                                       GLint xoffset, GLint yoffset,
                                                       GLint zoffset, GLsizei width,
                                                       GLsizei height, GLsizei depth,
                                                       GLenum format, GLsizei imageSize,
                                                       GLuint offset);

    // ---- Strings: one source string, or names joined with ";".
    static void s_glShaderString(void* self, GLuint shader, const GLchar* string, GLsizei len);
    static GLuint s_glCreateShaderProgramvQUARN(void* self, GLenum type, GLsizei count,
                                                const GLchar* packedStrings, GLsizei packedLen);
    static void s_glGetUniformIndicesQUARN(void* self, GLuint program, GLsizei uniformCount,
                                           const GLchar* packedNames, GLsizei packedLen,
                                           GLuint* uniformIndices);
    static void s_glTransformFeedbackVaryingsQUARN(void* self, GLuint program, GLsizei count,
                                                   const GLchar* packedVaryings,
                                                   GLuint packedVaryingsLen, GLenum bufferMode);

    // ---- The host's compressed formats, when the guest asks for enough of them.
    static void s_glGetCompressedTextureFormats(void* self, GLint count, GLint* formats);

    // ---- Syncs as 64-bit integers: the translator's sync names, looked up in the calling
    // context's share group.
    static GLuint64 s_glFenceSyncQUARN(void* self, GLenum condition, GLbitfield flags);
    static GLenum s_glClientWaitSyncQUARN(void* self, GLuint64 wait_on, GLbitfield flags,
                                          GLuint64 timeout);
    static void s_glWaitSyncQUARN(void* self, GLuint64 wait_on, GLbitfield flags,
                                  GLuint64 timeout);
    static void s_glDeleteSyncQUARN(void* self, GLuint64 to_delete);
    static GLboolean s_glIsSyncQUARN(void* self, GLuint64 sync);
    static void s_glGetSyncivQUARN(void* self, GLuint64 sync, GLenum pname, GLsizei bufSize,
                                   GLsizei* length, GLint* values);

    // ---- Commands that exist for their reply.
    static GLint s_glFinishRoundTrip(void* self);
    static GLboolean s_glBufferDataSyncQUARN(void* self, GLenum target, GLsizeiptr size,
                                             const void* data, GLenum usage);

    // ---- Buffer deletion: a buffer mapped directly leaves the guest with it.
    static void s_glDeleteBuffers(void* self, GLsizei n, const GLuint* buffers);

private:
    struct DirectMapping {
        ClientArrayStore* context;
        GLuint buffer;
        uint64_t pageBase;
        uint64_t size;
    };

    void installHandlers();
    void uploadClientArray(const char* handler, bool integer, GLuint index, GLint size,
                           GLenum type, GLboolean normalized, GLsizei stride, const void* data,
                           int64_t length);
    // The name bound to a buffer binding point of the current context (0 for none).
    GLint boundBuffer(GLenum binding) const;
    void removeDirectMapping(std::map<uint64_t, DirectMapping>::iterator it);

    Gles2DecoderEntries m_entries;
    ClientArrayStore* m_store = nullptr;
    // Direct mappings live in the guest, by guest physical address.
    std::map<uint64_t, DirectMapping> m_directMappings;
};

}  // namespace nimbrel
