#pragma once

// The GLES 1.x decoder object of a render thread: the generated decoder with its table of entry
// points, filled by name once per process and copied into every object, and its own handlers
// installed over the entries of the commands no GL function takes as they are: client arrays
// sent as bytes (the *Data commands and the plain array commands, whose bytes the packet holds
// only during the call), offsets into the bound buffer (the *Offset commands), a finish that
// replies, the compressed-format query, and the companion entries, which forward to the plain
// ones.
//
// Client-array bytes are copied into the store of the GLES 1.x context current on the thread,
// never pointed into the packet, and reach the translator through its bounded forms with their
// count. The decoder has checked each *Data command's bytes against its data length.

#include <GLES/gl.h>
#include <GLES/glext.h>

#include <cstdint>
#include <memory>

#include "decoders/gles1_dec.h"
#include "stream-servers/decoders/GuestDecoders.h"

namespace nimbrel {

class ClientArrayStore;

// The decoder object's lookup: getProc(name, data) gives the entry point to store for a name.
using Gles1GetProc = void* (*)(const char* name, void* data);
// The GLES 1.x dispatch lookup in that form (data unused).
void* gles1DispatchGetProc(const char* name, void* data);

class GLESv1Decoder;

// A render thread's GLES 1.x decoder, as its GL part holds it: the GLES 1.x dispatch is filled
// from the translator first (once per process, so that the object's table, built once per
// process, is not built from an empty one), then the object is initialised from that dispatch's
// lookup. The caller points it at the client arrays of the context it binds
// (RenderThreadInfoGl::bindClientArrayStore).
std::unique_ptr<GLESv1Decoder> createRenderThreadGles1Decoder();

// The bounded forms of the client-array calls, which take the byte count of the array data.
struct Gles1ArrayEntries {
    glVertexPointer_server_proc_t vertex = nullptr;
    glColorPointer_server_proc_t color = nullptr;
    glNormalPointer_server_proc_t normal = nullptr;
    glTexCoordPointer_server_proc_t texCoord = nullptr;
    glPointSizePointerOES_server_proc_t pointSize = nullptr;
    glMatrixIndexPointerOES_server_proc_t matrixIndex = nullptr;
    glWeightPointerOES_server_proc_t weight = nullptr;
};

class GLESv1Decoder : public gles1_decoder_context_t, public PacketDecoder {
public:
    // The store locations of the client arrays; texture unit u uses kTexCoordLocation + u.
    enum Location : uint32_t {
        kVertexLocation = 0,
        kNormalLocation = 1,
        kColorLocation = 2,
        kPointSizeLocation = 3,
        kTexCoordLocation = 4,
        kMatrixIndexLocation = 12,
        kWeightLocation = 13,
    };
    // Texture units whose coordinates have a location of their own.
    static constexpr int64_t kTexCoordUnits = 4;

    GLESv1Decoder() = default;
    GLESv1Decoder(const GLESv1Decoder&) = delete;
    GLESv1Decoder& operator=(const GLESv1Decoder&) = delete;

    // Fills this object's table from the process-wide copy, which the first call in the process
    // builds with its getProc under the class lock (later getProcs are not used), and installs
    // the handlers. Returns 0.
    int initGL(Gles1GetProc getProc, void* data);

    uint64_t decode(void* buffer, size_t length, IOStream* stream,
                    ChecksumCalculator* checksum) override;

    // The client-array store of the GLES 1.x context current on this thread, or null. Whoever
    // binds contexts on the thread keeps it pointing at a live store only.
    void setClientArrayStore(ClientArrayStore* store) override { m_store = store; }
    ClientArrayStore* clientArrayStore() const { return m_store; }

    const Gles1ArrayEntries& arrays() const { return m_arrays; }

    // ---- Offsets into the bound buffer object.
    static void s_glVertexPointerOffset(void* self, GLint size, GLenum type, GLsizei stride,
                                        GLuint offset);
    static void s_glColorPointerOffset(void* self, GLint size, GLenum type, GLsizei stride,
                                       GLuint offset);
    static void s_glNormalPointerOffset(void* self, GLenum type, GLsizei stride, GLuint offset);
    static void s_glPointSizePointerOffset(void* self, GLenum type, GLsizei stride, GLuint offset);
    static void s_glTexCoordPointerOffset(void* self, GLint size, GLenum type, GLsizei stride,
                                          GLuint offset);
    static void s_glWeightPointerOffset(void* self, GLint size, GLenum type, GLsizei stride,
                                        GLuint offset);
    static void s_glMatrixIndexPointerOffset(void* self, GLint size, GLenum type, GLsizei stride,
                                             GLuint offset);
    static void s_glDrawElementsOffset(void* self, GLenum mode, GLsizei count, GLenum type,
                                       GLuint offset);

    // ---- Client arrays sent tightly packed, copied into the current context's store.
    static void s_glVertexPointerData(void* self, GLint size, GLenum type, GLsizei stride,
                                      const void* data, GLuint datalen);
    static void s_glColorPointerData(void* self, GLint size, GLenum type, GLsizei stride,
                                     const void* data, GLuint datalen);
    static void s_glNormalPointerData(void* self, GLenum type, GLsizei stride, const void* data,
                                      GLuint datalen);
    static void s_glTexCoordPointerData(void* self, GLint unit, GLint size, GLenum type,
                                        GLsizei stride, const void* data, GLuint datalen);
    static void s_glPointSizePointerData(void* self, GLenum type, GLsizei stride,
                                         const void* data, GLuint datalen);
    static void s_glWeightPointerData(void* self, GLint size, GLenum type, GLsizei stride,
                                      const void* data, GLuint datalen);
    static void s_glMatrixIndexPointerData(void* self, GLint size, GLenum type, GLsizei stride,
                                           const void* data, GLuint datalen);
    static void s_glDrawElementsData(void* self, GLenum mode, GLsizei count, GLenum type,
                                     const void* data, GLuint datalen);

    // ---- The plain array commands, with the guest's stride: into the store of the decoder
    // decoding on this thread, since GL reads the arrays at draw time, after the packet.
    static void s_glVertexPointer(GLint size, GLenum type, GLsizei stride, const void* pointer,
                                  GLsizei pointerBytes);
    static void s_glColorPointer(GLint size, GLenum type, GLsizei stride, const void* pointer,
                                 GLsizei pointerBytes);
    static void s_glNormalPointer(GLenum type, GLsizei stride, const void* pointer,
                                  GLsizei pointerBytes);
    static void s_glTexCoordPointer(GLint size, GLenum type, GLsizei stride, const void* pointer,
                                    GLsizei pointerBytes);
    static void s_glPointSizePointerOES(GLenum type, GLsizei stride, const void* pointer,
                                        GLsizei pointerBytes);
    static void s_glWeightPointerOES(GLint size, GLenum type, GLsizei stride, const void* pointer,
                                     GLsizei pointerBytes);
    static void s_glMatrixIndexPointerOES(GLint size, GLenum type, GLsizei stride,
                                          const void* pointer, GLsizei pointerBytes);

    // ---- Commands that exist for their reply.
    static GLint s_glFinishRoundTrip(void* self);
    // Writes as many of the host's compressed formats as `count` holds.
    static void s_glGetCompressedTextureFormats(void* self, GLint count, GLint* formats);

private:
    void installHandlers();
    // Copies `length` bytes of a client array into `location` of the current context's store.
    // False, and nothing stored, without a store, for a negative length, or with an array
    // buffer bound (GL would take the pointer for an offset into it); else *copy is where the
    // bytes now start.
    bool storeArray(const char* handler, uint32_t location, const void* data, int64_t length,
                    const void** copy);
    // The location of the texture coordinates of the context's client-active unit, or false.
    bool texCoordLocation(const char* handler, uint32_t* location);

    Gles1ArrayEntries m_arrays;
    ClientArrayStore* m_store = nullptr;
};

}  // namespace nimbrel
