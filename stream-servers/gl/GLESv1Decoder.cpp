/*
 * Routes decoded GLES 1.x commands to the host's entry points, putting handlers in front of those
 * that need more than a plain call. initGL copies one shared table into the decoder, keeps the
 * bounded array entries in m_arrays, then installs the handlers over the copy. During decode a
 * handler finds its decoder through its self argument or, for plain commands, through the
 * thread-local t_decoding. Client array bytes pass through storeArray into m_store before m_arrays
 * gets the copy's address, while offsets go to m_arrays directly. Until setClientArrayStore
 * supplies a store, client array data is dropped.
 */
#include "stream-servers/gl/GLESv1Decoder.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "stream-servers/gl/ClientArrayStore.h"
#include "stream-servers/gl/GlesDecoderHandlers.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {
namespace {

// The decoder hands its handlers its own context as the first argument.
GLESv1Decoder* decoder(void* self) {
    // The cast goes back through gles1_decoder_context_t because that is the type the void pointer
    // was made from. GLESv1Decoder has a second base, so the step down to the derived class must
    // be left to the compiler.
    return static_cast<GLESv1Decoder*>(static_cast<gles1_decoder_context_t*>(self));
}

// initGL holds this for its whole run, so a second thread waits until the shared table is
// completely filled before copying from it.
std::mutex s_initLock;
// Null until the first initGL, then kept for the rest of the process. Decoders copy its entries;
// installing handlers changes the copy in the object, not this table.
gles1_server_context_t* s_sharedTable = nullptr;

// A companion: the command's plain entry, called with the same arguments.
template <auto Member,
          class F = std::remove_reference_t<decltype(std::declval<gles1_server_context_t&>().*Member)>>
struct Companion;
// Matches entries that are plain function pointers and deduces the argument list from the member
// itself, so a companion differs from its entry only by the leading self.
template <auto Member, class R, class... Args>
struct Companion<Member, R (*)(Args...)> {
    // The entry is read from the decoder at call time. For example, glGenBuffers_dec(self, n, ids)
    // ends up as decoder(self)->glGenBuffers(n, ids).
    static R call(void* self, Args... args) { return (decoder(self)->*Member)(args...); }
};

// The decoder decoding on this thread, for the handlers of plain commands, which get no
// decoder object.
thread_local GLESv1Decoder* t_decoding = nullptr;

}  // namespace

void* gles1DispatchGetProc(const char* name, void*) { return gles1_dispatch_proc_or_stub(name); }

std::unique_ptr<GLESv1Decoder> createRenderThreadGles1Decoder() {
    // This has to come before initGL: the first initGL in the process fixes the shared table, and
    // later calls do not look the names up again.
    if (!Gles1DispatchLoader::get()) {
        // A failure is logged but not returned: the caller still gets a non-null, initialised
        // decoder.
        ERR("The GLES 1.x dispatch could not be filled: every GLES 1.x command is refused");
    }
    auto decoder = std::make_unique<GLESv1Decoder>();
    decoder->initGL(&gles1DispatchGetProc, nullptr);
    return decoder;
}

int GLESv1Decoder::initGL(Gles1GetProc getProc, void* data) {
    std::lock_guard<std::mutex> lock(s_initLock);
    if (!s_sharedTable) {
        auto* table = new gles1_server_context_t;
        table->initDispatchByName(getProc, data);
        s_sharedTable = table;
    }
    // Copying all positions also undoes handlers left by an earlier initGL on this object, so
    // m_arrays below picks up the bounded entries again and not the handlers.
    for (uint32_t position = 0; position < kEntryCount; ++position) {
        setEntry(position, s_sharedTable->entry(position));
    }
    // The array commands' entries are the bounded forms; the handlers that replace them call
    // those.
    m_arrays = {glVertexPointer, glColorPointer, glNormalPointer, glTexCoordPointer,
                glPointSizePointerOES, glMatrixIndexPointerOES, glWeightPointerOES};
    // Must stay after m_arrays is filled. In the other order m_arrays.vertex would hold
    // s_glVertexPointer, which calls m_arrays.vertex, and the handler would call itself without
    // end. The initialiser above also has to follow the field order of Gles1ArrayEntries: several
    // entries share one signature, so a swap would still compile.
    installHandlers();
    return 0;
}

void GLESv1Decoder::installHandlers() {
// The name is used twice: glFinishRoundTrip becomes this->glFinishRoundTrip =
// &GLESv1Decoder::s_glFinishRoundTrip. A handler whose signature differs from its entry does not
// compile.
#define NIMBREL_INSTALL_HANDLER(name) this->name = &GLESv1Decoder::s_##name;
    NIMBREL_INSTALL_HANDLER(glVertexPointerOffset)
    NIMBREL_INSTALL_HANDLER(glColorPointerOffset)
    NIMBREL_INSTALL_HANDLER(glNormalPointerOffset)
    NIMBREL_INSTALL_HANDLER(glPointSizePointerOffset)
    NIMBREL_INSTALL_HANDLER(glTexCoordPointerOffset)
    NIMBREL_INSTALL_HANDLER(glWeightPointerOffset)
    NIMBREL_INSTALL_HANDLER(glMatrixIndexPointerOffset)
    NIMBREL_INSTALL_HANDLER(glDrawElementsOffset)
    NIMBREL_INSTALL_HANDLER(glVertexPointerData)
    NIMBREL_INSTALL_HANDLER(glColorPointerData)
    NIMBREL_INSTALL_HANDLER(glNormalPointerData)
    NIMBREL_INSTALL_HANDLER(glTexCoordPointerData)
    NIMBREL_INSTALL_HANDLER(glPointSizePointerData)
    NIMBREL_INSTALL_HANDLER(glWeightPointerData)
    NIMBREL_INSTALL_HANDLER(glMatrixIndexPointerData)
    NIMBREL_INSTALL_HANDLER(glDrawElementsData)
    NIMBREL_INSTALL_HANDLER(glVertexPointer)
    NIMBREL_INSTALL_HANDLER(glColorPointer)
    NIMBREL_INSTALL_HANDLER(glNormalPointer)
    NIMBREL_INSTALL_HANDLER(glTexCoordPointer)
    NIMBREL_INSTALL_HANDLER(glPointSizePointerOES)
    NIMBREL_INSTALL_HANDLER(glWeightPointerOES)
    NIMBREL_INSTALL_HANDLER(glMatrixIndexPointerOES)
    NIMBREL_INSTALL_HANDLER(glFinishRoundTrip)
    NIMBREL_INSTALL_HANDLER(glGetCompressedTextureFormats)
#undef NIMBREL_INSTALL_HANDLER
#define NIMBREL_INSTALL_COMPANION(name) \
    this->name##_dec = &Companion<&gles1_server_context_t::name>::call;
    NIMBREL_INSTALL_COMPANION(glDeleteBuffers)
    NIMBREL_INSTALL_COMPANION(glDeleteTextures)
    NIMBREL_INSTALL_COMPANION(glGenBuffers)
    NIMBREL_INSTALL_COMPANION(glGenTextures)
    NIMBREL_INSTALL_COMPANION(glDeleteRenderbuffersOES)
    NIMBREL_INSTALL_COMPANION(glGenRenderbuffersOES)
    NIMBREL_INSTALL_COMPANION(glDeleteFramebuffersOES)
    NIMBREL_INSTALL_COMPANION(glGenFramebuffersOES)
    NIMBREL_INSTALL_COMPANION(glDeleteVertexArraysOES)
    NIMBREL_INSTALL_COMPANION(glGenVertexArraysOES)
#undef NIMBREL_INSTALL_COMPANION
    GuestEglImageEntries<&s_sharedTable>::install(*this);
}

uint64_t GLESv1Decoder::decode(void* buffer, size_t length, IOStream* stream,
                               ChecksumCalculator* checksum) {
    // The previous value is kept, not assumed null, so a decode nested inside another on the same
    // thread gives the outer decoder back to the outer call's remaining plain commands.
    GLESv1Decoder* const outer = t_decoding;
    t_decoding = this;
    const uint64_t consumed = gles1_decoder_context_t::decode(buffer, length, stream, checksum);
    t_decoding = outer;
    return consumed;
}

bool GLESv1Decoder::storeArray(const char* handler, uint32_t location, const void* data,
                               int64_t length, const void** copy) {
    // Without a current GLES 1.x context the array is dropped.
    if (!m_store) return false;
    // The length is 64-bit so that both callers' types arrive unchanged: an unsigned 2147483648 is
    // seen as too large and a signed -1 as negative. Passing this check is what lets callers cast
    // the length to GLsizei without changing it. Null data is accepted with length 0.
    if (length < 0 || length > INT32_MAX || (!data && length)) {
        handlerLog(handler, "bad data length %lld\n", static_cast<long long>(length));
        return false;
    }
    // Starts at 0 so that a query which writes nothing reads as no buffer bound.
    GLint arrayBuffer = 0;
    this->glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    if (arrayBuffer != 0) {
        handlerLog(handler, "client array data with an array buffer bound\n");
        return false;
    }
    *copy = m_store->upload(location, data, static_cast<size_t>(length));
    return true;
}

bool GLESv1Decoder::texCoordLocation(const char* handler, uint32_t* location) {
    // The host sets the array of the client-active unit: its bytes live in that unit's
    // location, so no other unit's array is left on storage a later upload releases.
    GLint active = GL_TEXTURE0;
    this->glGetIntegerv(GL_CLIENT_ACTIVE_TEXTURE, &active);
    // GL_TEXTURE0 is 0x84C0, so an active value of 0x84C2 gives unit 2 and location 4 + 2 = 6.
    const int64_t unit = static_cast<int64_t>(active) - GL_TEXTURE0;
    // Units 0 to 3 take locations 4 to 7, which stay below kMatrixIndexLocation at 12.
    if (unit < 0 || unit >= kTexCoordUnits) {
        handlerLog(handler, "no location for texture unit %lld\n", static_cast<long long>(unit));
        return false;
    }
    *location = kTexCoordLocation + static_cast<uint32_t>(unit);
    return true;
}

// ---- Offsets: the bounded forms with no client bytes.

void GLESv1Decoder::s_glVertexPointerOffset(void* self, GLint size, GLenum type, GLsizei stride,
                                            GLuint offset) {
    // Goes through m_arrays because the glVertexPointer entry now leads to s_glVertexPointer,
    // whose storeArray refuses the call while an array buffer is bound, which is just when an
    // offset has meaning.
    decoder(self)->m_arrays.vertex(size, type, stride, offsetPointer(offset), 0);
}

void GLESv1Decoder::s_glColorPointerOffset(void* self, GLint size, GLenum type, GLsizei stride,
                                           GLuint offset) {
    decoder(self)->m_arrays.color(size, type, stride, offsetPointer(offset), 0);
}

void GLESv1Decoder::s_glNormalPointerOffset(void* self, GLenum type, GLsizei stride,
                                            GLuint offset) {
    decoder(self)->m_arrays.normal(type, stride, offsetPointer(offset), 0);
}

void GLESv1Decoder::s_glPointSizePointerOffset(void* self, GLenum type, GLsizei stride,
                                               GLuint offset) {
    decoder(self)->m_arrays.pointSize(type, stride, offsetPointer(offset), 0);
}

void GLESv1Decoder::s_glTexCoordPointerOffset(void* self, GLint size, GLenum type,
                                              GLsizei stride, GLuint offset) {
    // The command carries no unit, so the offset applies to whichever unit is client-active on the
    // host.
    decoder(self)->m_arrays.texCoord(size, type, stride, offsetPointer(offset), 0);
}

void GLESv1Decoder::s_glWeightPointerOffset(void* self, GLint size, GLenum type, GLsizei stride,
                                            GLuint offset) {
    decoder(self)->m_arrays.weight(size, type, stride, offsetPointer(offset), 0);
}

void GLESv1Decoder::s_glMatrixIndexPointerOffset(void* self, GLint size, GLenum type,
                                                 GLsizei stride, GLuint offset) {
    decoder(self)->m_arrays.matrixIndex(size, type, stride, offsetPointer(offset), 0);
}

void GLESv1Decoder::s_glDrawElementsOffset(void* self, GLenum mode, GLsizei count, GLenum type,
                                           GLuint offset) {
    // No handler replaces glDrawElements, so the object's own entry is still the bounded form and
    // can be called directly.
    decoder(self)->glDrawElements(mode, count, type, offsetPointer(offset), 0);
}

// ---- Data commands: tightly packed, so the guest's stride does not apply.

void GLESv1Decoder::s_glVertexPointerData(void* self, GLint size, GLenum type, GLsizei,
                                          const void* data, GLuint datalen) {
    GLESv1Decoder* d = decoder(self);
    const void* copy = nullptr;
    // On refusal the handler returns before touching GL, so the array pointer set earlier stays in
    // effect. The other array handlers do the same.
    if (!d->storeArray("glVertexPointerData", kVertexLocation, data, datalen, &copy)) return;
    // Stride 0 means tightly packed to GL: three GL_FLOAT components are read every 12 bytes,
    // whatever stride the guest named.
    d->m_arrays.vertex(size, type, 0, copy, static_cast<GLsizei>(datalen));
}

void GLESv1Decoder::s_glColorPointerData(void* self, GLint size, GLenum type, GLsizei,
                                         const void* data, GLuint datalen) {
    GLESv1Decoder* d = decoder(self);
    const void* copy = nullptr;
    if (!d->storeArray("glColorPointerData", kColorLocation, data, datalen, &copy)) return;
    d->m_arrays.color(size, type, 0, copy, static_cast<GLsizei>(datalen));
}

void GLESv1Decoder::s_glNormalPointerData(void* self, GLenum type, GLsizei, const void* data,
                                          GLuint datalen) {
    GLESv1Decoder* d = decoder(self);
    const void* copy = nullptr;
    if (!d->storeArray("glNormalPointerData", kNormalLocation, data, datalen, &copy)) return;
    // No size is passed because GL fixes normals at three components.
    d->m_arrays.normal(type, 0, copy, static_cast<GLsizei>(datalen));
}

void GLESv1Decoder::s_glTexCoordPointerData(void* self, GLint unit, GLint size, GLenum type,
                                            GLsizei, const void* data, GLuint datalen) {
    static const char kHandler[] = "glTexCoordPointerData";
    GLESv1Decoder* d = decoder(self);
    // A unit past the texture-coordinate locations would alias the matrix-index and weight
    // arrays: refused.
    const int64_t guestUnit = unit;
    // The guest's unit is only checked for range. The storage location comes from the
    // client-active unit, since that is the one the host call below changes.
    if (guestUnit < 0 || guestUnit >= kTexCoordUnits) {
        handlerLog(kHandler, "texture unit %lld refused\n", static_cast<long long>(guestUnit));
        return;
    }
    // storeArray would refuse this too, but texCoordLocation queries GL first, and that should not
    // happen without a current context.
    if (!d->m_store) return;
    uint32_t location = 0;
    if (!d->texCoordLocation(kHandler, &location)) return;
    const void* copy = nullptr;
    if (!d->storeArray(kHandler, location, data, datalen, &copy)) return;
    d->m_arrays.texCoord(size, type, 0, copy, static_cast<GLsizei>(datalen));
}

void GLESv1Decoder::s_glPointSizePointerData(void* self, GLenum type, GLsizei, const void* data,
                                             GLuint datalen) {
    GLESv1Decoder* d = decoder(self);
    const void* copy = nullptr;
    if (!d->storeArray("glPointSizePointerData", kPointSizeLocation, data, datalen, &copy)) return;
    d->m_arrays.pointSize(type, 0, copy, static_cast<GLsizei>(datalen));
}

void GLESv1Decoder::s_glWeightPointerData(void* self, GLint size, GLenum type, GLsizei,
                                          const void* data, GLuint datalen) {
    GLESv1Decoder* d = decoder(self);
    const void* copy = nullptr;
    if (!d->storeArray("glWeightPointerData", kWeightLocation, data, datalen, &copy)) return;
    d->m_arrays.weight(size, type, 0, copy, static_cast<GLsizei>(datalen));
}

void GLESv1Decoder::s_glMatrixIndexPointerData(void* self, GLint size, GLenum type, GLsizei,
                                               const void* data, GLuint datalen) {
    GLESv1Decoder* d = decoder(self);
    const void* copy = nullptr;
    if (!d->storeArray("glMatrixIndexPointerData", kMatrixIndexLocation, data, datalen, &copy)) {
        return;
    }
    d->m_arrays.matrixIndex(size, type, 0, copy, static_cast<GLsizei>(datalen));
}

void GLESv1Decoder::s_glDrawElementsData(void* self, GLenum mode, GLsizei count, GLenum type,
                                         const void* data, GLuint datalen) {
    // The indices are read during the call: the bounded form with their count.
    if (datalen > INT32_MAX) {
        // Above INT32_MAX the cast below would turn the length negative.
        handlerLog("glDrawElementsData", "bad data length %u\n", datalen);
        return;
    }
    // The indices go straight from the packet, without the store or the array-buffer check the
    // vertex arrays need.
    decoder(self)->glDrawElements(mode, count, type, data, static_cast<GLsizei>(datalen));
}

// ---- Plain array commands: the bytes the packet carries, with the guest's stride.

void GLESv1Decoder::s_glVertexPointer(GLint size, GLenum type, GLsizei stride,
                                      const void* pointer, GLsizei pointerBytes) {
    // Null when the entry is called outside decode; the call is then ignored.
    GLESv1Decoder* d = t_decoding;
    const void* copy = nullptr;
    if (!d || !d->storeArray("glVertexPointer", kVertexLocation, pointer, pointerBytes, &copy)) {
        return;
    }
    // The stride is kept because the copied bytes still contain the guest's gaps: three floats at
    // stride 16 occupy 12 bytes followed by 4 unused ones, so stride 0 would misread the second
    // vertex.
    d->m_arrays.vertex(size, type, stride, copy, pointerBytes);
}

void GLESv1Decoder::s_glColorPointer(GLint size, GLenum type, GLsizei stride,
                                     const void* pointer, GLsizei pointerBytes) {
    GLESv1Decoder* d = t_decoding;
    const void* copy = nullptr;
    if (!d || !d->storeArray("glColorPointer", kColorLocation, pointer, pointerBytes, &copy)) {
        return;
    }
    d->m_arrays.color(size, type, stride, copy, pointerBytes);
}

void GLESv1Decoder::s_glNormalPointer(GLenum type, GLsizei stride, const void* pointer,
                                      GLsizei pointerBytes) {
    GLESv1Decoder* d = t_decoding;
    const void* copy = nullptr;
    if (!d || !d->storeArray("glNormalPointer", kNormalLocation, pointer, pointerBytes, &copy)) {
        return;
    }
    d->m_arrays.normal(type, stride, copy, pointerBytes);
}

void GLESv1Decoder::s_glTexCoordPointer(GLint size, GLenum type, GLsizei stride,
                                        const void* pointer, GLsizei pointerBytes) {
    GLESv1Decoder* d = t_decoding;
    uint32_t location = 0;
    const void* copy = nullptr;
    // The order matters: the decoder and its store are checked before texCoordLocation queries GL,
    // and the location must be known before storeArray can use it.
    if (!d || !d->m_store || !d->texCoordLocation("glTexCoordPointer", &location) ||
        !d->storeArray("glTexCoordPointer", location, pointer, pointerBytes, &copy)) {
        return;
    }
    d->m_arrays.texCoord(size, type, stride, copy, pointerBytes);
}

void GLESv1Decoder::s_glPointSizePointerOES(GLenum type, GLsizei stride, const void* pointer,
                                            GLsizei pointerBytes) {
    GLESv1Decoder* d = t_decoding;
    const void* copy = nullptr;
    if (!d || !d->storeArray("glPointSizePointerOES", kPointSizeLocation, pointer, pointerBytes,
                             &copy)) {
        return;
    }
    d->m_arrays.pointSize(type, stride, copy, pointerBytes);
}

void GLESv1Decoder::s_glWeightPointerOES(GLint size, GLenum type, GLsizei stride,
                                         const void* pointer, GLsizei pointerBytes) {
    GLESv1Decoder* d = t_decoding;
    const void* copy = nullptr;
    if (!d || !d->storeArray("glWeightPointerOES", kWeightLocation, pointer, pointerBytes,
                             &copy)) {
        return;
    }
    d->m_arrays.weight(size, type, stride, copy, pointerBytes);
}

void GLESv1Decoder::s_glMatrixIndexPointerOES(GLint size, GLenum type, GLsizei stride,
                                              const void* pointer, GLsizei pointerBytes) {
    GLESv1Decoder* d = t_decoding;
    const void* copy = nullptr;
    if (!d || !d->storeArray("glMatrixIndexPointerOES", kMatrixIndexLocation, pointer,
                             pointerBytes, &copy)) {
        return;
    }
    // Matrix indices and weights have separate locations, 12 and 13, so uploading one does not
    // replace the other's bytes.
    d->m_arrays.matrixIndex(size, type, stride, copy, pointerBytes);
}

// ---- Replies.

GLint GLESv1Decoder::s_glFinishRoundTrip(void* self) {
    // The reply value carries no information. What counts is that it is produced after glFinish
    // has returned.
    decoder(self)->glFinish();
    return 0;
}

void GLESv1Decoder::s_glGetCompressedTextureFormats(void* self, GLint count, GLint* formats) {
    GLESv1Decoder* d = decoder(self);
    GLint hostCount = 0;
    d->glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS, &hostCount);
    // A negative count would become a huge size_t in the allocation below.
    hostCount = std::max(hostCount, 0);
    // The host's list goes to a host area; the reply gets what the guest's count holds.
    std::vector<GLint> scratch(static_cast<size_t>(hostCount) + 1, 0);
    // GL writes its whole list here whatever the guest's count, so it cannot write straight into
    // the reply. The extra element keeps data() pointing at real storage when the host reports no
    // formats.
    d->glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS, scratch.data());
    // With 10 host formats, a count of 4 copies 4, a count of 20 copies 10 and a count of -1
    // copies none. Elements of formats past that number are not written here.
    const GLint fit = std::min(std::max(count, 0), hostCount);
    if (formats && fit > 0) {
        std::memcpy(formats, scratch.data(), static_cast<size_t>(fit) * sizeof(GLint));
    }
}

}  // namespace nimbrel
