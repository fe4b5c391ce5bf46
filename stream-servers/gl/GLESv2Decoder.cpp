/*
 * Carries out the GLES 2/3 commands whose arguments need work before the host's GL can take them:
 * buffer mappings, client arrays, offsets, inline indices, packed strings and syncs. initGL() must
 * run first. It fills a process-wide table once, copies it into the decoder and then puts the
 * static s_ handlers over some of its slots. decode() runs the base class's loop, which calls
 * those handlers, and they reach the host through m_entries. Handlers share the current context's
 * client array store, m_store, and the record of guest ranges mapped onto host buffers,
 * m_directMappings.
 */
#include "stream-servers/gl/GLESv2Decoder.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/DmaCallbacks.h"
#include "stream-servers/gl/ClientArrayStore.h"
#include "stream-servers/gl/GlesDecoderHandlers.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {
namespace {

// The low 12 bits of an address, its place within a 4 KiB page. Clearing them rounds an address
// down to its page.
constexpr uint64_t kPageMask = 0xFFF;
// With either bit the caller gives up the old contents of the range, so there is nothing worth
// copying to the guest.
constexpr GLbitfield kInvalidateBits = GL_MAP_INVALIDATE_RANGE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT;
constexpr GLbitfield kReadWriteBits = GL_MAP_READ_BIT | GL_MAP_WRITE_BIT;
// The record sizes of the indirect draws.
constexpr size_t kDrawArraysIndirectBytes = 16;
// Five 32-bit words, one more than an array draw's record, because an indexed draw also has a base
// vertex.
constexpr size_t kDrawElementsIndirectBytes = 20;

// One switch for the whole process, off until it is set. It is atomic because it can be set on one
// thread while render threads read it.
std::atomic<bool> s_directMappingAllowed{false};

// The decoder hands its handlers its own context as the first argument.
GLESv2Decoder* decoder(void* self) {
    // The void pointer was made from the base class, so it has to go back to that type before the
    // downcast. A direct cast would give a wrong address if the base did not lie at the start of
    // the object.
    return static_cast<GLESv2Decoder*>(static_cast<gles2_decoder_context_t*>(self));
}
// These are the host's entries and not the decoder's slots of the same names, some of which hold
// the handlers below. A handler that called through its own slot would call itself.
const Gles2DecoderEntries& gl(void* self) { return decoder(self)->entries(); }

// The bytes a copy between a mapping of `length` bytes and a guest area of `available` moves.
size_t copyLength(GLsizeiptr length, size_t available) {
    // Tested before the cast, since a negative length would turn into a huge unsigned one.
    // Otherwise the smaller size wins: a length of 8192 against 4096 available bytes copies 4096.
    if (length <= 0) return 0;
    return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), available));
}

// Whether a command's data length is one GL can take: the decoder has checked that as many
// bytes came; a negative length or one past GLsizei is refused.
bool dataLengthFits(const char* handler, int64_t claimed) {
    // The parameter is 64 bits wide so that callers with a GLuint and callers with a GLsizei can
    // both pass their value unchanged. A GLuint of 0x80000000 arrives as 2147483648 and is
    // refused, where a cast to GLsizei would have made it negative.
    if (claimed < 0 || claimed > INT32_MAX) {
        handlerLog(handler, "bad data length %lld\n", static_cast<long long>(claimed));
        return false;
    }
    return true;
}

// The size of one index, or 0 for a type that is not an index type, which the caller must treat as
// a refusal and not as indices that need no bytes.
uint64_t indexBytes(GLenum type) {
    switch (type) {
        case GL_UNSIGNED_BYTE: return 1;
        case GL_UNSIGNED_SHORT: return 2;
        case GL_UNSIGNED_INT: return 4;
        default: return 0;
    }
}

// A sync as the guest holds it: the translator's name, which its entries look up in the calling
// context's share group. Names are 32-bit; a larger value names no sync.
bool syncFromGuest(uint64_t value, GLsync* sync) {
    // Checked before the cast, which on a host with 32-bit pointers would cut the value down to
    // some other name. When it returns false, *sync is not set.
    if (value > UINT32_MAX) return false;
    *sync = reinterpret_cast<GLsync>(static_cast<uintptr_t>(value));
    return true;
}

// The names in `packed`, `count` of them, each ending at the next ";" (dropped), the text ending
// at its bytes' end or a NUL. Names the text lacks are empty. False, and nothing split, for a
// negative count or more names than the bytes could separate.
bool splitPacked(const char* handler, const char* packed, size_t packedBytes, GLsizei count,
                 std::vector<std::string>* names) {
    // n bytes hold at most n separators and so n + 1 names. This ties the allocation below to the
    // size of the packet and not to a number the guest made up: 1000 names in 4 bytes are refused
    // before a vector is sized for them.
    if (count < 0 || static_cast<uint64_t>(count) > packedBytes + 1) {
        handlerLog(handler, "%d names cannot be packed in %zu bytes\n", count, packedBytes);
        return false;
    }
    const size_t textBytes = packed ? strnlen(packed, packedBytes) : 0;
    // The vector has its full count from the start, so the caller can hand GL that many pointers
    // even if the text runs out early.
    names->assign(static_cast<size_t>(count), std::string());
    size_t at = 0;
    for (std::string& name : *names) {
        // Reached when the text is used up, which leaves the remaining names empty. With "ab;c;"
        // and a count of 3, the first name ends at 2 and the next starts at 3, "c" ends at 4 and
        // the next would start at 5, the text's length, so the third name stays empty.
        if (at >= textBytes) break;
        const char* start = packed + at;
        const void* semicolon = std::memchr(start, ';', textBytes - at);
        const size_t end =
            semicolon ? static_cast<size_t>(static_cast<const char*>(semicolon) - packed) : textBytes;
        name.assign(start, end - at);
        // Steps over the separator. After a last name without one, this lands one past the text,
        // and the check at the top of the loop ends the split.
        at = end + 1;
    }
    return true;
}

// The pointers borrow from the strings, so the names must outlive the result and must not be
// changed or resized while it is in use.
std::vector<const GLchar*> namePointers(const std::vector<std::string>& names) {
    std::vector<const GLchar*> pointers;
    pointers.reserve(names.size());
    for (const std::string& name : names) pointers.push_back(name.c_str());
    return pointers;
}

// The binding point a buffer target's bound name is read from; 0 for an unknown target.
GLenum bindingOf(GLenum target) {
    // The mapping code needs this because GL maps by target while a direct mapping is recorded by
    // buffer name. A target that is missing here cannot be mapped directly.
    switch (target) {
        case GL_ARRAY_BUFFER: return GL_ARRAY_BUFFER_BINDING;
        case GL_ELEMENT_ARRAY_BUFFER: return GL_ELEMENT_ARRAY_BUFFER_BINDING;
        case GL_COPY_READ_BUFFER: return GL_COPY_READ_BUFFER_BINDING;
        case GL_COPY_WRITE_BUFFER: return GL_COPY_WRITE_BUFFER_BINDING;
        case GL_PIXEL_PACK_BUFFER: return GL_PIXEL_PACK_BUFFER_BINDING;
        case GL_PIXEL_UNPACK_BUFFER: return GL_PIXEL_UNPACK_BUFFER_BINDING;
        case GL_TRANSFORM_FEEDBACK_BUFFER: return GL_TRANSFORM_FEEDBACK_BUFFER_BINDING;
        case GL_UNIFORM_BUFFER: return GL_UNIFORM_BUFFER_BINDING;
        case GL_SHADER_STORAGE_BUFFER: return GL_SHADER_STORAGE_BUFFER_BINDING;
        case GL_ATOMIC_COUNTER_BUFFER: return GL_ATOMIC_COUNTER_BUFFER_BINDING;
        case GL_DRAW_INDIRECT_BUFFER: return GL_DRAW_INDIRECT_BUFFER_BINDING;
        case GL_DISPATCH_INDIRECT_BUFFER: return GL_DISPATCH_INDIRECT_BUFFER_BINDING;
        case GL_TEXTURE_BUFFER: return GL_TEXTURE_BUFFER_BINDING;
        default: return 0;
    }
}

// Both callbacks are required before one mapping is made, since a range that could be mapped but
// not unmapped would stay with the guest after its buffer had gone.
const QTavoroVmOperations* vmOpsForDirectMapping() {
    const QTavoroVmOperations* ops = addressSpaceVmOps();
    return ops && ops->mapGuestRange && ops->unmapGuestRange ? ops : nullptr;
}

// Guards the filling of the two shared tables below, as decoders may be set up on several threads
// at once. Once set, the tables are neither replaced nor freed.
std::mutex s_initLock;
gles2_server_context_t* s_sharedTable = nullptr;
Gles2DecoderEntries* s_sharedEntries = nullptr;

// The commands whose companion entry receives the decoder object's forwarder.
#define NIMBREL_GLES2_COMPANIONS(X) X(glAttachShader) X(glBindAttribLocation) X(glCompileShader) \
    X(glCreateProgram) X(glCreateShader) X(glDeleteBuffers) X(glDeleteFramebuffers) \
    X(glDeleteProgram) X(glDeleteRenderbuffers) X(glDeleteShader) X(glDeleteTextures) \
    X(glDetachShader) X(glGenBuffers) X(glGenFramebuffers) X(glGenRenderbuffers) X(glGenTextures) \
    X(glGetActiveAttrib) X(glGetActiveUniform) X(glGetAttachedShaders) X(glGetAttribLocation) \
    X(glGetProgramiv) X(glGetProgramInfoLog) X(glGetShaderiv) X(glGetShaderInfoLog) \
    X(glGetShaderSource) X(glGetUniformfv) X(glGetUniformiv) X(glGetUniformLocation) \
    X(glIsProgram) X(glIsShader) X(glLinkProgram) X(glUseProgram) X(glValidateProgram) \
    X(glGetProgramBinaryOES) X(glProgramBinaryOES) X(glDeleteVertexArraysOES) \
    X(glGenVertexArraysOES) X(glGenVertexArrays) X(glDeleteVertexArrays) X(glUniformBlockBinding) \
    X(glGetUniformBlockIndex) X(glGetActiveUniformBlockiv) X(glGetActiveUniformBlockName) \
    X(glGetUniformuiv) X(glGetActiveUniformsiv) X(glGenTransformFeedbacks) \
    X(glDeleteTransformFeedbacks) X(glTransformFeedbackVaryings) X(glGetTransformFeedbackVarying) \
    X(glGenSamplers) X(glDeleteSamplers) X(glGenQueries) X(glDeleteQueries) X(glProgramParameteri) \
    X(glProgramBinary) X(glGetProgramBinary) X(glGetFragDataLocation) X(glGenProgramPipelines) \
    X(glDeleteProgramPipelines) X(glUseProgramStages) X(glActiveShaderProgram) \
    X(glProgramUniform1f) X(glProgramUniform2f) X(glProgramUniform3f) X(glProgramUniform4f) \
    X(glProgramUniform1i) X(glProgramUniform2i) X(glProgramUniform3i) X(glProgramUniform4i) \
    X(glProgramUniform1ui) X(glProgramUniform2ui) X(glProgramUniform3ui) X(glProgramUniform4ui) \
    X(glProgramUniform1fv) X(glProgramUniform2fv) X(glProgramUniform3fv) X(glProgramUniform4fv) \
    X(glProgramUniform1iv) X(glProgramUniform2iv) X(glProgramUniform3iv) X(glProgramUniform4iv) \
    X(glProgramUniform1uiv) X(glProgramUniform2uiv) X(glProgramUniform3uiv) \
    X(glProgramUniform4uiv) X(glProgramUniformMatrix2fv) X(glProgramUniformMatrix3fv) \
    X(glProgramUniformMatrix4fv) X(glProgramUniformMatrix2x3fv) X(glProgramUniformMatrix3x2fv) \
    X(glProgramUniformMatrix2x4fv) X(glProgramUniformMatrix4x2fv) X(glProgramUniformMatrix3x4fv) \
    X(glProgramUniformMatrix4x3fv) X(glGetProgramInterfaceiv) X(glGetProgramResourceiv) \
    X(glGetProgramResourceIndex) X(glGetProgramResourceLocation) X(glGetProgramResourceName) \
    X(glTexBufferOES) X(glTexBufferRangeOES) X(glTexBufferEXT) X(glTexBufferRangeEXT) \
    X(glEnableiEXT) X(glDisableiEXT) X(glBlendEquationiEXT) X(glBlendEquationSeparateiEXT) \
    X(glBlendFunciEXT) X(glBlendFuncSeparateiEXT) X(glColorMaskiEXT) X(glIsEnablediEXT)

// A companion: the command's plain entry, called with the same arguments.
template <auto Member,
          class F = std::remove_reference_t<decltype(std::declval<gles2_server_context_t&>().*Member)>>
struct Companion;
// Takes the entry's function pointer type apart to get its result and parameters, so that one
// template fits every companion and gives it the same signature with the decoder in front.
template <auto Member, class R, class... Args>
struct Companion<Member, R (*)(Args...)> {
    // The slot is read at the time of the call and not at installation, so the companion uses
    // whatever the decoder's slot holds by then.
    static R call(void* self, Args... args) { return (decoder(self)->*Member)(args...); }
};

}  // namespace

// The fallback to a stub means that a name the dispatch lacks still yields something to call.
void* gles2DispatchGetProc(const char* name, void*) { return gles2_dispatch_proc_or_stub(name); }

std::unique_ptr<GLESv2Decoder> createRenderThreadGles2Decoder() {
    // A failure is logged and no more: the caller still gets a decoder.
    if (!Gles2DispatchLoader::get()) {
        ERR("The GLES 2/3 dispatch could not be filled: every GLES 2/3 command is refused");
    }
    auto decoder = std::make_unique<GLESv2Decoder>();
    decoder->initGL(&gles2DispatchGetProc, nullptr);
    return decoder;
}

// Guest ranges that point at host memory must not outlive the decoder that keeps track of them.
// Each removal erases the first entry, so the loop ends when the map is empty.
GLESv2Decoder::~GLESv2Decoder() {
    while (!m_directMappings.empty()) removeDirectMapping(m_directMappings.begin());
}

// Sets up this decoder and, on the first call in the process, the shared tables. The lookup
// function and its data matter for that first call alone: later calls copy what it found and
// ignore their own arguments.
int GLESv2Decoder::initGL(Gles2GetProc getProc, void* data) {
    std::lock_guard<std::mutex> lock(s_initLock);
    if (!s_sharedTable) {
        auto* table = new gles2_server_context_t;
        table->initDispatchByName(getProc, data);
        // Published after the table has been filled, so the test above finds either nothing or a
        // complete table.
        s_sharedTable = table;
        auto* shared = new Gles2DecoderEntries;
#define NIMBREL_GLES2_ENTRY_LOAD(name, result, params) \
    shared->name = gles2EntryFromLookup<decltype(shared->name)>(getProc(#name, data));
        // Looks up each entry of the list by its name, with the member's own type as the type of
        // the function. Adding an entry to the list is enough to have it loaded here.
        NIMBREL_GLES2_DECODER_ENTRIES(NIMBREL_GLES2_ENTRY_LOAD)
#undef NIMBREL_GLES2_ENTRY_LOAD
        s_sharedEntries = shared;
    }
    // Gives this decoder its own copy of each slot, so that replacing some of them next does not
    // touch the shared table or other decoders.
    for (uint32_t position = 0; position < kEntryCount; ++position) {
        setEntry(position, s_sharedTable->entry(position));
    }
    // A second set of host entries, apart from the slots. The handlers call through it, so it
    // keeps pointing at the host after installHandlers() has replaced slots.
    m_entries = *s_sharedEntries;
    // Has to follow the copying above, which writes every slot and would wipe out the handlers.
    installHandlers();
    return 0;
}

// Points slots at the s_ functions below, then the _dec slots at the companions. The order at the
// end matters: glDeleteBuffers is in the companion list too, and its _dec slot is assigned again
// afterwards so that the handler which also drops direct mappings wins.
void GLESv2Decoder::installHandlers() {
#define NIMBREL_INSTALL_HANDLER(name) this->name = &GLESv2Decoder::s_##name;
    NIMBREL_INSTALL_HANDLER(glMapBufferRangeQUARN)
    NIMBREL_INSTALL_HANDLER(glUnmapBufferQUARN)
    NIMBREL_INSTALL_HANDLER(glFlushMappedBufferRangeQUARN)
    NIMBREL_INSTALL_HANDLER(glMapBufferRangeDMA)
    NIMBREL_INSTALL_HANDLER(glUnmapBufferDMA)
    NIMBREL_INSTALL_HANDLER(glMapBufferRangeDirect)
    NIMBREL_INSTALL_HANDLER(glUnmapBufferDirect)
    NIMBREL_INSTALL_HANDLER(glFlushMappedBufferRangeDirect)
    NIMBREL_INSTALL_HANDLER(glVertexAttribPointerData)
    NIMBREL_INSTALL_HANDLER(glVertexAttribIPointerDataQUARN)
    NIMBREL_INSTALL_HANDLER(glVertexAttribPointerOffset)
    NIMBREL_INSTALL_HANDLER(glVertexAttribIPointerOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawElementsOffset)
    NIMBREL_INSTALL_HANDLER(glDrawElementsData)
    NIMBREL_INSTALL_HANDLER(glDrawElementsOffsetNullQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawElementsDataNullQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawElementsInstancedOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawElementsInstancedDataQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawRangeElementsOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawRangeElementsDataQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawArraysIndirectOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawArraysIndirectDataQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawElementsIndirectOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glDrawElementsIndirectDataQUARN)
    NIMBREL_INSTALL_HANDLER(glReadPixelsOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glTexImage2DOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glTexSubImage2DOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glCompressedTexImage2DOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glCompressedTexSubImage2DOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glTexImage3DOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glTexSubImage3DOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glCompressedTexImage3DOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glCompressedTexSubImage3DOffsetQUARN)
    NIMBREL_INSTALL_HANDLER(glShaderString)
    NIMBREL_INSTALL_HANDLER(glCreateShaderProgramvQUARN)
    NIMBREL_INSTALL_HANDLER(glGetUniformIndicesQUARN)
    NIMBREL_INSTALL_HANDLER(glTransformFeedbackVaryingsQUARN)
    NIMBREL_INSTALL_HANDLER(glGetCompressedTextureFormats)
    NIMBREL_INSTALL_HANDLER(glFenceSyncQUARN)
    NIMBREL_INSTALL_HANDLER(glClientWaitSyncQUARN)
    NIMBREL_INSTALL_HANDLER(glWaitSyncQUARN)
    NIMBREL_INSTALL_HANDLER(glDeleteSyncQUARN)
    NIMBREL_INSTALL_HANDLER(glIsSyncQUARN)
    NIMBREL_INSTALL_HANDLER(glGetSyncivQUARN)
    NIMBREL_INSTALL_HANDLER(glFinishRoundTrip)
    NIMBREL_INSTALL_HANDLER(glBufferDataSyncQUARN)
    NIMBREL_INSTALL_HANDLER(glVertexAttribPointer)
    NIMBREL_INSTALL_HANDLER(glVertexAttribIPointer)
#undef NIMBREL_INSTALL_HANDLER
#define NIMBREL_INSTALL_COMPANION(name) \
    this->name##_dec = &Companion<&gles2_server_context_t::name>::call;
    NIMBREL_GLES2_COMPANIONS(NIMBREL_INSTALL_COMPANION)
#undef NIMBREL_INSTALL_COMPANION
    this->glDeleteBuffers_dec = &GLESv2Decoder::s_glDeleteBuffers;
    // Takes the address of the shared table pointer as a template argument, which is possible
    // because that pointer has static storage.
    GuestEglImageEntries<&s_sharedTable>::install(*this);
}

// Affects later map requests only. Mappings that exist already stay until they are unmapped or
// their buffer, context or decoder goes.
void GLESv2Decoder::setDirectMappingAllowed(bool allowed) { s_directMappingAllowed = allowed; }
bool GLESv2Decoder::directMappingAllowed() { return s_directMappingAllowed; }

// Asks the host for the binding each time and keeps no copy. The name starts at 0, so if GL
// rejects the query and writes nothing, the answer is that no buffer is bound.
GLint GLESv2Decoder::boundBuffer(GLenum binding) const {
    GLint name = 0;
    m_entries.glGetIntegerv(binding, &name);
    return name;
}

// Takes the range from the guest and forgets it, but leaves the host buffer mapped: calling
// glUnmapBuffer is up to the caller. The iterator is dead afterwards, so loops must fetch the next
// one first. The entry is erased even if the callbacks are no longer there.
void GLESv2Decoder::removeDirectMapping(std::map<uint64_t, DirectMapping>::iterator it) {
    if (const QTavoroVmOperations* ops = vmOpsForDirectMapping()) {
        ops->unmapGuestRange(it->first, it->second.size);
    }
    m_directMappings.erase(it);
}

// The store's address serves as the identity of its context, so this must be called while that
// address cannot yet belong to a new store. Otherwise a new context could be taken for the owner
// of old mappings.
void GLESv2Decoder::onContextDestroyed(ClientArrayStore* store) {
    for (auto it = m_directMappings.begin(); it != m_directMappings.end();) {
        // Erasing from a std::map invalidates the erased iterator alone, so the successor fetched
        // here stays good.
        auto next = std::next(it);
        if (it->second.context == store) removeDirectMapping(it);
        it = next;
    }
    // If the dying context is the current one, later uploads find no store and are dropped instead
    // of being written to freed memory.
    if (m_store == store) m_store = nullptr;
}

// ---- Stream strategy.

void GLESv2Decoder::s_glMapBufferRangeQUARN(void* self, GLenum target, GLintptr offset,
                                            GLsizeiptr length, GLbitfield access, void* mapped) {
    // The area for the reply is as long as the range asked for. A missing area or a length of 0 or
    // less makes it 0, and nothing is copied or cleared.
    const size_t mappedBytes = mapped ? copyLength(length, SIZE_MAX) : 0;
    size_t copied = 0;
    // The contents are fetched for a read, and for a write that keeps the old data, because the
    // guest later sends the whole range back and must not overwrite untouched bytes with garbage.
    // A write with an invalidate bit fails the comparison, since that bit survives the mask, and
    // so skips the host and gets zeros.
    const bool acts =
        (access & GL_MAP_READ_BIT) || (access & (GL_MAP_WRITE_BIT | kInvalidateBits)) == GL_MAP_WRITE_BIT;
    if (acts) {
        if (void* host = gl(self).glMapBufferRange(target, offset, length, access)) {
            copied = mapped ? copyLength(length, mappedBytes) : 0;
            if (copied) std::memcpy(mapped, host, copied);
            // The guest works on its own copy, so the host mapping lasts only for the time of the
            // copying. The unmap command maps the range again.
            gl(self).glUnmapBuffer(target);
        } else {
            std::fprintf(stderr, "%s: error: could not map host gpu buffer\n",
                         "s_glMapBufferRangeQUARN");
        }
    }
    // What the host did not fill goes back as zeros.
    if (mapped && mappedBytes > copied) {
        std::memset(static_cast<char*>(mapped) + copied, 0, mappedBytes - copied);
    }
}

void GLESv2Decoder::s_glUnmapBufferQUARN(void* self, GLenum target, GLintptr offset,
                                         GLsizeiptr length, GLbitfield access,
                                         const void* guest_buffer, GLboolean* out_res) {
    GLboolean unmapped = GL_TRUE;
    // A mapping that was only read has nothing to bring back. As the host's side was unmapped long
    // ago, the answer is GL_TRUE without a GL call.
    if ((access & GL_MAP_WRITE_BIT) && guest_buffer) {
        if (void* host = gl(self).glMapBufferRange(target, offset, length, access)) {
            const size_t n = copyLength(length, SIZE_MAX);
            if (n) std::memcpy(host, guest_buffer, n);
            // GL itself can report that the buffer's contents were lost while it was mapped, and
            // that answer goes on to the guest.
            unmapped = gl(self).glUnmapBuffer(target);
        } else {
            std::fprintf(stderr, "%s: could not get host gpu pointer!\n", "s_glUnmapBufferQUARN");
            // The guest's writes are lost: say so.
            unmapped = GL_FALSE;
        }
    }
    // The guest waits for this result on each path, including those that never reached the host.
    if (out_res) *out_res = unmapped;
}

void GLESv2Decoder::s_glFlushMappedBufferRangeQUARN(void* self, GLenum target, GLintptr offset,
                                                    GLsizeiptr length, GLbitfield access,
                                                    const void* guest_buffer) {
    if (!guest_buffer) return;
    void* host = gl(self).glMapBufferRange(target, offset, length, access);
    if (!host) {
        std::fprintf(stderr, "%s: error: could not map host gpu buffer\n",
                     "s_glFlushMappedBufferRangeQUARN");
        return;
    }
    const size_t n = copyLength(length, SIZE_MAX);
    if (n) std::memcpy(host, guest_buffer, n);
    // The offset is 0 because GL counts it from the start of the mapping, not of the buffer. With
    // an offset of 256 and a length of 64, the buffer's bytes 256 to 319 are mapped, and the flush
    // covers bytes 0 to 63 of that.
    gl(self).glFlushMappedBufferRange(target, 0, length);
    gl(self).glUnmapBuffer(target);
}

// ---- DMA strategy.

void GLESv2Decoder::s_glMapBufferRangeDMA(void* self, GLenum target, GLintptr offset,
                                          GLsizeiptr length, GLbitfield access, GLuint64 paddr) {
    // The map step exists to bring the buffer's present contents to the guest. With neither read
    // nor write access, or with an invalidate bit, there is nothing to bring and the guest memory
    // is left as it is.
    if (!(access & kReadWriteBits) || (access & kInvalidateBits)) return;
    uint64_t regionBytes = 0;
    // The lookup also gives the region's size, which bounds the copy below. An address without a
    // region, or with an empty one, stops the command before the host buffer is mapped.
    void* guest = cindra::dmaGetHostRegion(paddr, &regionBytes);
    if (!guest || !regionBytes) {
        handlerLog("s_glMapBufferRangeDMA", "no guest memory region at 0x%llx\n",
                   static_cast<unsigned long long>(paddr));
        return;
    }
    void* host = gl(self).glMapBufferRange(target, offset, length, access);
    if (!host) {
        std::fprintf(stderr, "%s: error: could not map host gpu buffer\n",
                     "s_glMapBufferRangeDMA");
        return;
    }
    // The length comes from the guest and may exceed the region behind its address, so the smaller
    // of the two is copied.
    const size_t n = copyLength(length, regionBytes);
    if (n) std::memcpy(guest, host, n);
    // As in the stream strategy the mapping is over at once, because the guest goes on working in
    // its own memory.
    gl(self).glUnmapBuffer(target);
}

void GLESv2Decoder::s_glUnmapBufferDMA(void* self, GLenum target, GLintptr offset,
                                       GLsizeiptr length, GLbitfield access, GLuint64 paddr,
                                       GLboolean* out_res) {
    GLboolean unmapped = GL_TRUE;
    // Without write access there is nothing to copy back. An address of 0 names no guest memory
    // and is treated the same way, so both answer GL_TRUE.
    if ((access & GL_MAP_WRITE_BIT) && paddr) {
        uint64_t regionBytes = 0;
        const void* guest = cindra::dmaGetHostRegion(paddr, &regionBytes);
        // Stays null if either the region or the host mapping is missing. Both cases then meet in
        // the one branch that answers GL_FALSE, since the guest's writes did not reach the buffer.
        void* host = nullptr;
        if (!guest || !regionBytes) {
            handlerLog("s_glUnmapBufferDMA", "no guest memory region at 0x%llx\n",
                       static_cast<unsigned long long>(paddr));
        } else {
            host = gl(self).glMapBufferRange(target, offset, length, access);
            if (!host) {
                std::fprintf(stderr, "%s: could not get host gpu pointer!\n", "s_glUnmapBufferDMA");
            }
        }
        if (host) {
            const size_t n = copyLength(length, regionBytes);
            if (n) std::memcpy(host, guest, n);
            unmapped = gl(self).glUnmapBuffer(target);
        } else {
            unmapped = GL_FALSE;
        }
    }
    if (out_res) *out_res = unmapped;
}

// ---- Direct strategy.

GLuint64 GLESv2Decoder::s_glMapBufferRangeDirect(void* self, GLenum target, GLintptr offset,
                                                 GLsizeiptr length, GLbitfield access,
                                                 GLuint64 paddr) {
    // The matching unmap command makes the same test, so a request that maps nothing here is not
    // looked for there.
    if (!(access & kReadWriteBits)) return 0;
    GLESv2Decoder* d = decoder(self);
    const QTavoroVmOperations* ops = vmOpsForDirectMapping();
    if (!s_directMappingAllowed || !ops) {
        handlerLog("s_glMapBufferRangeDirect", "direct buffer mapping is not offered\n");
        return 0;
    }
    // Memory can be mapped into the guest in whole pages only, so the guest's address must begin
    // one. The length must be positive before it is cast to unsigned below.
    if ((paddr & kPageMask) || length <= 0) {
        handlerLog("s_glMapBufferRangeDirect", "bad range at 0x%llx, %lld bytes\n",
                   static_cast<unsigned long long>(paddr), static_cast<long long>(length));
        return 0;
    }
    // A guest range already holding a mapping is not mapped over.
    const uint64_t mostBytes = (static_cast<uint64_t>(length) + 2 * kPageMask) & ~kPageMask;
    // The host pointer's place in its page is not known yet, so mostBytes assumes the worst, the
    // last byte. For a length of 4096 it is (4096 + 8190) rounded down to a page, 8192: two pages,
    // which is what 4096 bytes starting at byte 4095 of a page touch. Testing before the host maps
    // means that a refusal has nothing to undo.
    auto after = d->m_directMappings.lower_bound(paddr);
    // Ranges do not overlap, so the two neighbours are enough to look at. The next one must start
    // at least mostBytes further on, and the one before must end at or before paddr. Both tests
    // subtract the smaller address from the larger, so no sum can wrap around.
    if ((after != d->m_directMappings.end() && after->first - paddr < mostBytes) ||
        (after != d->m_directMappings.begin() &&
         paddr - std::prev(after)->first < std::prev(after)->second.size)) {
        handlerLog("s_glMapBufferRangeDirect", "0x%llx is mapped already\n",
                   static_cast<unsigned long long>(paddr));
        return 0;
    }
    // The mapping is kept with its buffer, so that deleting the buffer takes it from the guest.
    const GLenum binding = bindingOf(target);
    // An unknown target or an unbound one gives 0 and so no mapping. Without a buffer name, the
    // mapping could not be found again when its buffer is deleted.
    const GLint buffer = binding ? d->boundBuffer(binding) : 0;
    // Unlike in the other two strategies, this host mapping stays open, because the guest is going
    // to read and write the host's memory itself.
    void* host = buffer ? d->m_entries.glMapBufferRange(target, offset, length, access) : nullptr;
    if (!host) {
        std::fprintf(stderr, "%s: error: could not map host gpu buffer\n",
                     "s_glMapBufferRangeDirect");
        return 0;
    }
    // GL may return a pointer in the middle of a page, so the range is widened to whole pages. For
    // a pointer ending in 0x2340 and a length of 0x2000, inPage is 0x340, the mapping starts at
    // the address ending in 0x2000, and 0x2000 + 0x340 rounded up gives a size of 0x3000.
    const uint64_t p = reinterpret_cast<uintptr_t>(host);
    const uint64_t inPage = p & kPageMask;
    const uint64_t size = (static_cast<uint64_t>(length) + inPage + kPageMask) & ~kPageMask;
    ops->mapGuestRange(paddr, reinterpret_cast<void*>(p & ~kPageMask), size);
    // Keyed by the guest address, which is how the unmap command refers to it. The store tells
    // which context owns the buffer, because buffer names alone can repeat between contexts.
    d->m_directMappings[paddr] =
        DirectMapping{d->m_store, static_cast<GLuint>(buffer), p & ~kPageMask, size};
    // The guest's page begins where the host's page does, so the buffer's first byte lies this far
    // behind paddr.
    return inPage;
}

void GLESv2Decoder::s_glUnmapBufferDirect(void* self, GLenum target, GLintptr, GLsizeiptr,
                                          GLbitfield access, GLuint64 paddr, GLuint64,
                                          GLboolean* out_res) {
    GLboolean unmapped = GL_TRUE;
    if (access & kReadWriteBits) {
        GLESv2Decoder* d = decoder(self);
        // Found by the guest address alone. The offset, length and final value that come with the
        // command are ignored in favour of what was recorded when the range was mapped.
        auto it = d->m_directMappings.find(paddr);
        if (it == d->m_directMappings.end()) {
            handlerLog("s_glUnmapBufferDirect", "nothing is mapped at 0x%llx\n",
                       static_cast<unsigned long long>(paddr));
            unmapped = GL_FALSE;
        } else {
            // The guest loses the range before GL unmaps the buffer. In the other order the guest
            // could for a moment still touch memory that GL had already taken back.
            d->removeDirectMapping(it);
            unmapped = d->m_entries.glUnmapBuffer(target);
        }
    }
    if (out_res) *out_res = unmapped;
}

void GLESv2Decoder::s_glFlushMappedBufferRangeDirect(void* self, GLenum target, GLintptr offset,
                                                     GLsizeiptr length, GLbitfield) {
    // The buffer is still mapped from the map command, so there is no copying and no second
    // mapping, and the offset is passed on as relative to that mapping.
    gl(self).glFlushMappedBufferRange(target, offset, length);
}

// GL unmaps a mapped buffer when it is deleted, which would leave the guest looking at memory that
// is no longer the buffer's. The ranges are therefore withdrawn first and the names go to GL last.
void GLESv2Decoder::s_glDeleteBuffers(void* self, GLsizei n, const GLuint* buffers) {
    GLESv2Decoder* d = decoder(self);
    if (buffers && n > 0) {
        for (auto it = d->m_directMappings.begin(); it != d->m_directMappings.end();) {
            auto next = std::next(it);
            // The same number can name different buffers in different contexts, so only mappings
            // made under the current store are compared with the list.
            if (it->second.context == d->m_store &&
                std::find(buffers, buffers + n, it->second.buffer) != buffers + n) {
                d->removeDirectMapping(it);
            }
            it = next;
        }
    }
    // The decoder's own slot, called with the unchanged arguments. A null list or a count of 0 or
    // less skips the search above, but the call still goes through for GL to judge.
    d->glDeleteBuffers(n, buffers);
}

// ---- Client vertex arrays.

static thread_local GLESv2Decoder* t_decoding = nullptr;

// The pointer is kept per thread, so render threads decoding at the same time each find their own
// decoder. The previous value is put back and not just cleared, so that a decode() running inside
// another one leaves the outer one's handlers working.
uint64_t GLESv2Decoder::decode(void* buffer, size_t length, IOStream* stream,
                               ChecksumCalculator* checksum) {
    // The handlers of plain commands, which get no decoder object, find it here.
    GLESv2Decoder* const outer = t_decoding;
    t_decoding = this;
    const uint64_t consumed = gles2_decoder_context_t::decode(buffer, length, stream, checksum);
    t_decoding = outer;
    return consumed;
}

// The common end of the four commands that send vertex data. It copies the bytes into the current
// context's store and points GL at that copy, because GL reads client arrays at the draw call and
// the packet's memory is not kept until then. The checks come first, so a refused command leaves
// the array stored earlier as it was.
void GLESv2Decoder::uploadClientArray(const char* handler, bool integer, GLuint index, GLint size,
                                      GLenum type, GLboolean normalized, GLsizei stride,
                                      const void* data, int64_t length) {
    // Without a current GLES 2/3 context the upload is dropped.
    if (!m_store) return;
    // A length of 0 without data passes as an empty upload, while a null pointer that claims to
    // have bytes is dropped.
    if (!dataLengthFits(handler, length) || (!data && length)) return;
    // With an array buffer bound GL would take the pointer for an offset into it.
    if (boundBuffer(GL_ARRAY_BUFFER_BINDING)) {
        handlerLog(handler, "client array data with an array buffer bound\n");
        return;
    }
    // The store may answer with no pointer. The byte count then becomes 0 too, so that the pair
    // handed to GL still agrees.
    const void* pointer = m_store->upload(index, data, static_cast<size_t>(length));
    const GLsizei pointerBytes = pointer ? static_cast<GLsizei>(length) : 0;
    if (integer) {
        // The form with a byte count is preferred, as it tells the host how far the array reaches.
        // The plain entry is the fallback for a host that lacks it.
        if (!gles2EntryAbsent(m_entries.glVertexAttribIPointerWithDataSize)) {
            m_entries.glVertexAttribIPointerWithDataSize(index, size, type, stride, pointer,
                                                         pointerBytes);
        } else {
            m_entries.glVertexAttribIPointer(index, size, type, stride, pointer);
        }
    } else if (!gles2EntryAbsent(m_entries.glVertexAttribPointerWithDataSize)) {
        m_entries.glVertexAttribPointerWithDataSize(index, size, type, normalized, stride, pointer,
                                                    pointerBytes);
    } else {
        m_entries.glVertexAttribPointer(index, size, type, normalized, stride, pointer);
    }
}

// The Data commands' bytes arrive tightly packed: the guest's stride does not apply.
void GLESv2Decoder::s_glVertexAttribPointerData(void* self, GLuint indx, GLint size, GLenum type,
                                                GLboolean normalized, GLsizei, const void* data,
                                                GLuint datalen) {
    // The stride goes on as 0, for which GL works out the distance from size and type. Three
    // floats per vertex in a guest array with stride 32 arrive as 12 bytes each, and 0 makes GL
    // step by 12, where 32 would skip most of the data.
    decoder(self)->uploadClientArray("s_glVertexAttribPointerData", false, indx, size, type,
                                     normalized, 0, data, datalen);
}

void GLESv2Decoder::s_glVertexAttribIPointerDataQUARN(void* self, GLuint index, GLint size,
                                                      GLenum type, GLsizei, const void* data,
                                                      GLuint datalen) {
    // The true flag selects the integer entry, which has no normalized parameter, so the GL_FALSE
    // is just a filler.
    decoder(self)->uploadClientArray("s_glVertexAttribIPointerDataQUARN", true, index, size, type,
                                     GL_FALSE, 0, data, datalen);
}

// The plain commands carry the guest's array as it lies, stride and all.
void GLESv2Decoder::s_glVertexAttribPointer(GLuint index, GLint size, GLenum type,
                                            GLboolean normalized, GLsizei stride,
                                            const void* pointer, GLsizei pointerBytes) {
    // Set only while decode() is running on this thread. Called at any other time, the handler
    // does nothing, as there is no decoder whose store could take the bytes.
    if (t_decoding) {
        t_decoding->uploadClientArray("glVertexAttribPointer", false, index, size, type,
                                      normalized, stride, pointer, pointerBytes);
    }
}

void GLESv2Decoder::s_glVertexAttribIPointer(GLuint index, GLint size, GLenum type,
                                             GLsizei stride, const void* pointer,
                                             GLsizei pointerBytes) {
    if (t_decoding) {
        t_decoding->uploadClientArray("glVertexAttribIPointer", true, index, size, type, GL_FALSE,
                                      stride, pointer, pointerBytes);
    }
}

// ---- Offsets and inline data.

void GLESv2Decoder::s_glVertexAttribPointerOffset(void* self, GLuint indx, GLint size,
                                                  GLenum type, GLboolean normalized,
                                                  GLsizei stride, GLuint offset) {
    GLESv2Decoder* d = decoder(self);
    // Without an array buffer GL would take the offset for a client address.
    if (!d->boundBuffer(GL_ARRAY_BUFFER_BINDING)) {
        handlerLog("s_glVertexAttribPointerOffset", "no array buffer bound\n");
        return;
    }
    d->m_entries.glVertexAttribPointer(indx, size, type, normalized, stride,
                                       offsetPointer(offset));
}

void GLESv2Decoder::s_glVertexAttribIPointerOffsetQUARN(void* self, GLuint index, GLint size,
                                                        GLenum type, GLsizei stride,
                                                        GLuint offset) {
    GLESv2Decoder* d = decoder(self);
    // The same rule as for the float form: an offset has a meaning only with a buffer to count it
    // from.
    if (!d->boundBuffer(GL_ARRAY_BUFFER_BINDING)) {
        handlerLog("s_glVertexAttribIPointerOffsetQUARN", "no array buffer bound\n");
        return;
    }
    d->m_entries.glVertexAttribIPointer(index, size, type, stride, offsetPointer(offset));
}

namespace {

// Inline indices are client memory: refused while an element buffer is bound, under which GL
// would read the pointer as an offset into it.
bool inlineIndicesAllowed(const char* handler, GLint elementBuffer, int64_t datalen) {
    // The length is tested first, so its callers can cast datalen to GLsizei without changing its
    // value.
    if (!dataLengthFits(handler, datalen)) return false;
    if (elementBuffer) {
        handlerLog(handler, "inline indices with an element buffer bound\n");
        return false;
    }
    return true;
}

}  // namespace

void GLESv2Decoder::s_glDrawElementsOffset(void* self, GLenum mode, GLsizei count, GLenum type,
                                           GLuint offset) {
    // There is no check for a bound element buffer here. The count of 0 client bytes tells the
    // entry that the pointer has no client memory behind it, which is what a plain draw could not
    // say.
    gl(self).glDrawElementsWithDataSize(mode, count, type, offsetPointer(offset), 0);
}

void GLESv2Decoder::s_glDrawElementsData(void* self, GLenum mode, GLsizei count, GLenum type,
                                         const void* data, GLuint datalen) {
    // The indices are used straight from the packet with no copy in the store, because GL is done
    // with client indices when the draw call returns.
    GLESv2Decoder* d = decoder(self);
    if (!inlineIndicesAllowed("s_glDrawElementsData",
                              d->boundBuffer(GL_ELEMENT_ARRAY_BUFFER_BINDING), datalen)) {
        return;
    }
    d->m_entries.glDrawElementsWithDataSize(mode, count, type, data,
                                            static_cast<GLsizei>(datalen));
}

void GLESv2Decoder::s_glDrawElementsOffsetNullQUARN(void* self, GLenum mode, GLsizei count,
                                                    GLenum type, GLuint offset) {
    GLESv2Decoder* d = decoder(self);
    // Needed here and not in the ordinary offset draw, because this entry has no byte count to
    // carry the 0.
    if (!d->boundBuffer(GL_ELEMENT_ARRAY_BUFFER_BINDING)) {
        handlerLog("s_glDrawElementsOffsetNullQUARN", "no element buffer bound\n");
        return;
    }
    d->m_entries.glDrawElementsNullQUARN(mode, count, type, offsetPointer(offset));
}

void GLESv2Decoder::s_glDrawElementsDataNullQUARN(void* self, GLenum mode, GLsizei count,
                                                  GLenum type, const void* data,
                                                  GLuint datalen) {
    GLESv2Decoder* d = decoder(self);
    if (!inlineIndicesAllowed("s_glDrawElementsDataNullQUARN",
                              d->boundBuffer(GL_ELEMENT_ARRAY_BUFFER_BINDING), datalen)) {
        return;
    }
    // This entry takes no byte count: the indices must lie within the data here.
    const uint64_t typeBytes = indexBytes(type);
    // Six indices of GL_UNSIGNED_SHORT need 12 bytes, so a datalen of 10 is refused. The product
    // is formed in 64 bits, since a large count times 4 would wrap in 32. An unknown type has size
    // 0 and is refused by the second test, as the third would let it through.
    if (count < 0 || !typeBytes || static_cast<uint64_t>(count) * typeBytes > datalen) {
        handlerLog("s_glDrawElementsDataNullQUARN", "%d indices of type 0x%x exceed %u bytes\n",
                   count, type, datalen);
        return;
    }
    d->m_entries.glDrawElementsNullQUARN(mode, count, type, data);
}

void GLESv2Decoder::s_glDrawElementsInstancedOffsetQUARN(void* self, GLenum mode, GLsizei count,
                                                         GLenum type, GLuint offset,
                                                         GLsizei primcount) {
    // The last two arguments are the instance count and the client byte count, in that order. The
    // 0 marks the pointer as an offset, as in the draw without instances.
    gl(self).glDrawElementsInstancedWithDataSize(mode, count, type, offsetPointer(offset),
                                                 primcount, 0);
}

void GLESv2Decoder::s_glDrawElementsInstancedDataQUARN(void* self, GLenum mode, GLsizei count,
                                                       GLenum type, const void* indices,
                                                       GLsizei primcount, GLsizei datalen) {
    GLESv2Decoder* d = decoder(self);
    // The datalen is signed in this command, so a negative one can come in. It is refused by the
    // length check before the host sees it.
    if (!inlineIndicesAllowed("s_glDrawElementsInstancedDataQUARN",
                              d->boundBuffer(GL_ELEMENT_ARRAY_BUFFER_BINDING), datalen)) {
        return;
    }
    d->m_entries.glDrawElementsInstancedWithDataSize(mode, count, type, indices, primcount,
                                                     datalen);
}

void GLESv2Decoder::s_glDrawRangeElementsOffsetQUARN(void* self, GLenum mode, GLuint start,
                                                     GLuint end, GLsizei count, GLenum type,
                                                     GLuint offset) {
    // The start and end of the index range pass unchecked; just the pointer is marked as having no
    // client bytes.
    gl(self).glDrawRangeElementsWithDataSize(mode, start, end, count, type, offsetPointer(offset),
                                             0);
}

void GLESv2Decoder::s_glDrawRangeElementsDataQUARN(void* self, GLenum mode, GLuint start,
                                                   GLuint end, GLsizei count, GLenum type,
                                                   const void* indices, GLsizei datalen) {
    GLESv2Decoder* d = decoder(self);
    if (!inlineIndicesAllowed("s_glDrawRangeElementsDataQUARN",
                              d->boundBuffer(GL_ELEMENT_ARRAY_BUFFER_BINDING), datalen)) {
        return;
    }
    // The byte count goes along with the pointer, so the check that count indices fit is left to
    // this entry, unlike in the null draw above.
    d->m_entries.glDrawRangeElementsWithDataSize(mode, start, end, count, type, indices, datalen);
}

namespace {

// An indirect record sent inline: whole, and with no indirect buffer bound (GL would read the
// pointer as an offset into it).
bool inlineIndirectAllowed(const char* handler, GLint indirectBuffer, GLuint datalen,
                           size_t recordBytes) {
    if (!dataLengthFits(handler, datalen)) return false;
    // GL takes no length for an indirect record and simply reads a whole one, so a short one has
    // to be stopped here. A 16-byte record is enough for an array draw but is refused for an
    // indexed one, which needs 20. Bytes beyond the record are accepted and not used.
    if (datalen < recordBytes) {
        handlerLog(handler, "%u bytes hold no %zu-byte record\n", datalen, recordBytes);
        return false;
    }
    if (indirectBuffer) {
        handlerLog(handler, "inline record with an indirect buffer bound\n");
        return false;
    }
    return true;
}

}  // namespace

void GLESv2Decoder::s_glDrawArraysIndirectOffsetQUARN(void* self, GLenum mode, GLuint offset) {
    GLESv2Decoder* d = decoder(self);
    // The indirect entries have no form with a byte count, so without this check a small offset
    // would be read as the address of a record.
    if (!d->boundBuffer(GL_DRAW_INDIRECT_BUFFER_BINDING)) {
        handlerLog("s_glDrawArraysIndirectOffsetQUARN", "no indirect buffer bound\n");
        return;
    }
    d->m_entries.glDrawArraysIndirect(mode, offsetPointer(offset));
}

void GLESv2Decoder::s_glDrawArraysIndirectDataQUARN(void* self, GLenum mode,
                                                    const void* indirect, GLuint datalen) {
    GLESv2Decoder* d = decoder(self);
    // The record size passed along is that of the array draw; the indexed draw below passes its
    // own, larger one.
    if (!inlineIndirectAllowed("s_glDrawArraysIndirectDataQUARN",
                               d->boundBuffer(GL_DRAW_INDIRECT_BUFFER_BINDING), datalen,
                               kDrawArraysIndirectBytes)) {
        return;
    }
    d->m_entries.glDrawArraysIndirect(mode, indirect);
}

void GLESv2Decoder::s_glDrawElementsIndirectOffsetQUARN(void* self, GLenum mode, GLenum type,
                                                        GLuint offset) {
    GLESv2Decoder* d = decoder(self);
    if (!d->boundBuffer(GL_DRAW_INDIRECT_BUFFER_BINDING)) {
        handlerLog("s_glDrawElementsIndirectOffsetQUARN", "no indirect buffer bound\n");
        return;
    }
    d->m_entries.glDrawElementsIndirect(mode, type, offsetPointer(offset));
}

void GLESv2Decoder::s_glDrawElementsIndirectDataQUARN(void* self, GLenum mode, GLenum type,
                                                      const void* indirect, GLuint datalen) {
    GLESv2Decoder* d = decoder(self);
    // Only the record comes inline. The indices themselves are read from the bound element buffer,
    // as they are in any indirect indexed draw.
    if (!inlineIndirectAllowed("s_glDrawElementsIndirectDataQUARN",
                               d->boundBuffer(GL_DRAW_INDIRECT_BUFFER_BINDING), datalen,
                               kDrawElementsIndirectBytes)) {
        return;
    }
    d->m_entries.glDrawElementsIndirect(mode, type, indirect);
}

// The pixel and image commands with an offset: the bounded forms with no client bytes, so that
// without a pixel buffer bound nothing is read or written.

void GLESv2Decoder::s_glReadPixelsOffsetQUARN(void* self, GLint x, GLint y, GLsizei width,
                                              GLsizei height, GLenum format, GLenum type,
                                              GLuint offset) {
    // GL declares this parameter as memory to write to, hence the cast. No host memory is written
    // through it: with a pack buffer bound the value is a position in that buffer.
    gl(self).glReadPixelsWithDataSize(x, y, width, height, format, type,
                                      const_cast<void*>(offsetPointer(offset)), 0);
}

void GLESv2Decoder::s_glTexImage2DOffsetQUARN(void* self, GLenum target, GLint level,
                                              GLint internalformat, GLsizei width,
                                              GLsizei height, GLint border, GLenum format,
                                              GLenum type, GLuint offset) {
    gl(self).glTexImage2DWithDataSize(target, level, internalformat, width, height, border,
                                      format, type, offsetPointer(offset), 0);
}

void GLESv2Decoder::s_glTexSubImage2DOffsetQUARN(void* self, GLenum target, GLint level,
                                                 GLint xoffset, GLint yoffset, GLsizei width,
                                                 GLsizei height, GLenum format, GLenum type,
                                                 GLuint offset) {
    gl(self).glTexSubImage2DWithDataSize(target, level, xoffset, yoffset, width, height, format,
                                         type, offsetPointer(offset), 0);
}

void GLESv2Decoder::s_glCompressedTexImage2DOffsetQUARN(void* self, GLenum target, GLint level,
                                                        GLenum internalformat, GLsizei width,
                                                        GLsizei height, GLint border,
                                                        GLsizei imageSize, GLuint offset) {
    // Two sizes with different meanings: imageSize is how much compressed data the image takes
    // from the bound buffer, and the 0 at the end is how much client memory lies behind the
    // pointer.
    gl(self).glCompressedTexImage2DWithDataSize(target, level, internalformat, width, height,
                                                border, imageSize, offsetPointer(offset), 0);
}

void GLESv2Decoder::s_glCompressedTexSubImage2DOffsetQUARN(void* self, GLenum target,
                                                           GLint level, GLint xoffset,
                                                           GLint yoffset, GLsizei width,
                                                           GLsizei height, GLenum format,
                                                           GLsizei imageSize, GLuint offset) {
    gl(self).glCompressedTexSubImage2DWithDataSize(target, level, xoffset, yoffset, width,
                                                   height, format, imageSize,
                                                   offsetPointer(offset), 0);
}

void GLESv2Decoder::s_glTexImage3DOffsetQUARN(void* self, GLenum target, GLint level,
                                              GLint internalformat, GLsizei width,
                                              GLsizei height, GLsizei depth, GLint border,
                                              GLenum format, GLenum type, GLuint offset) {
    gl(self).glTexImage3DWithDataSize(target, level, internalformat, width, height, depth,
                                      border, format, type, offsetPointer(offset), 0);
}

void GLESv2Decoder::s_glTexSubImage3DOffsetQUARN(void* self, GLenum target, GLint level,
                                                 GLint xoffset, GLint yoffset, GLint zoffset,
                                                 GLsizei width, GLsizei height, GLsizei depth,
                                                 GLenum format, GLenum type, GLuint offset) {
    gl(self).glTexSubImage3DWithDataSize(target, level, xoffset, yoffset, zoffset, width, height,
                                         depth, format, type, offsetPointer(offset), 0);
}

void GLESv2Decoder::s_glCompressedTexImage3DOffsetQUARN(void* self, GLenum target, GLint level,
                                                        GLenum internalformat, GLsizei width,
                                                        GLsizei height, GLsizei depth,
                                                        GLint border, GLsizei imageSize,
                                                        GLuint offset) {
    // As in the 2D form, imageSize keeps the guest's value and only the client byte count is 0.
    gl(self).glCompressedTexImage3DWithDataSize(target, level, internalformat, width, height,
                                                depth, border, imageSize, offsetPointer(offset),
                                                0);
}

void GLESv2Decoder::s_glCompressedTexSubImage3DOffsetQUARN(
    void* self, GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset,
    GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLsizei imageSize,
    GLuint offset) {
    gl(self).glCompressedTexSubImage3DWithDataSize(target, level, xoffset, yoffset, zoffset,
                                                   width, height, depth, format, imageSize,
                                                   offsetPointer(offset), 0);
}

// ---- Strings.

void GLESv2Decoder::s_glShaderString(void* self, GLuint shader, const GLchar* string,
                                     GLsizei len) {
    static const GLchar kEmpty[] = "";
    // A missing string or a length of 0 or less becomes the empty source, so the entry gets a real
    // pointer in each case and the shader is set to nothing instead of keeping its old source.
    const GLchar* source = string && len > 0 ? string : kEmpty;
    // The source ends at its NUL or after the len bytes that came, whichever is first.
    const size_t available = string && len > 0 ? static_cast<size_t>(len) : 0;
    // One string is passed, so the addresses of single variables serve as arrays of one. The null
    // stands for GL's own length array, and the limit comes from available.
    gl(self).glShaderSourceWithDataSize(shader, 1, &source, nullptr, &available);
}

GLuint GLESv2Decoder::s_glCreateShaderProgramvQUARN(void* self, GLenum type, GLsizei,
                                                    const GLchar* packedStrings,
                                                    GLsizei packedLen) {
    // Copied because glCreateShaderProgramv takes no lengths and reads up to a NUL, which the
    // packet's bytes need not contain. The text is cut at its first NUL or at packedLen. The count
    // in the command is not used: the guest's strings arrive joined and go on as one.
    const std::string source =
        packedStrings && packedLen > 0
            ? std::string(packedStrings, strnlen(packedStrings, static_cast<size_t>(packedLen)))
            : std::string();
    const GLchar* text = source.c_str();
    return gl(self).glCreateShaderProgramv(type, 1, &text);
}

void GLESv2Decoder::s_glGetUniformIndicesQUARN(void* self, GLuint program, GLsizei uniformCount,
                                               const GLchar* packedNames, GLsizei packedLen,
                                               GLuint* uniformIndices) {
    std::vector<std::string> names;
    // The sign is tested before the cast, which would turn -1 into an enormous size and defeat the
    // limit inside splitPacked(). A refused command leaves uniformIndices untouched.
    if (packedLen < 0 || !splitPacked("s_glGetUniformIndicesQUARN", packedNames,
                                      static_cast<size_t>(packedLen), uniformCount, &names)) {
        return;
    }
    if (!uniformIndices && !names.empty()) return;
    // The host writes into scratch; the reply gets the uniformCount indices it holds.
    const std::vector<const GLchar*> pointers = namePointers(names);
    // One element more than needed, so that data() is a usable pointer even for zero names. The
    // zeros are what the guest gets if GL fails and writes nothing.
    std::vector<GLuint> indices(names.size() + 1, 0);
    gl(self).glGetUniformIndices(program, uniformCount, pointers.data(), indices.data());
    if (!names.empty()) std::memcpy(uniformIndices, indices.data(), names.size() * sizeof(GLuint));
}

void GLESv2Decoder::s_glTransformFeedbackVaryingsQUARN(void* self, GLuint program, GLsizei count,
                                                       const GLchar* packedVaryings,
                                                       GLuint packedVaryingsLen,
                                                       GLenum bufferMode) {
    std::vector<std::string> names;
    // The length is unsigned in this command, so no test for a negative one is needed. The
    // splitting itself refuses a bad count.
    if (!splitPacked("s_glTransformFeedbackVaryingsQUARN", packedVaryings, packedVaryingsLen,
                     count, &names)) {
        return;
    }
    const std::vector<const GLchar*> pointers = namePointers(names);
    // After a successful split the vector holds exactly count pointers. The strings stay alive in
    // names until this call has returned, and GL keeps its own copy of them.
    gl(self).glTransformFeedbackVaryings(program, count, pointers.data(), bufferMode);
}

// ---- Compressed formats.

void GLESv2Decoder::s_glGetCompressedTextureFormats(void* self, GLint count, GLint* formats) {
    GLint hostCount = 0;
    gl(self).glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS, &hostCount);
    // The host's number is used as a size below, so a negative answer is turned into 0.
    hostCount = std::max(hostCount, 0);
    // The list is sent whole or not at all: with 3 host formats, a count of 2 writes nothing,
    // while a count of 5 writes 3 and leaves the last two entries alone. A null array is accepted
    // only when there is nothing to write.
    if (hostCount > count || (!formats && hostCount)) {
        std::fprintf(stderr,
                     "%s: GetCompressedTextureFormats: The requested number of formats does not "
                     "match the number that is reported by OpenGL\n",
                     "s_glGetCompressedTextureFormats");
        return;
    }
    // GL writes as many formats as it has and takes no limit, so it writes into a buffer sized
    // from its own count. The extra element keeps the pointer usable when that count is 0.
    std::vector<GLint> scratch(static_cast<size_t>(hostCount) + 1, 0);
    gl(self).glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS, scratch.data());
    if (hostCount) {
        std::memcpy(formats, scratch.data(), static_cast<size_t>(hostCount) * sizeof(GLint));
    }
}

// ---- Syncs.

GLuint64 GLESv2Decoder::s_glFenceSyncQUARN(void* self, GLenum condition, GLbitfield flags) {
    // The pointer is only a name in a pointer's clothing, so it travels as a 64-bit number and is
    // turned back by syncFromGuest() when the guest sends it in a later command.
    return static_cast<GLuint64>(reinterpret_cast<uintptr_t>(gl(self).glFenceSync(condition, flags)));
}

GLenum GLESv2Decoder::s_glClientWaitSyncQUARN(void* self, GLuint64 wait_on, GLbitfield flags,
                                              GLuint64 timeout) {
    GLsync sync;
    // The guest reads a result from this command, so a value that cannot be a sync gets the answer
    // GL gives when a wait goes wrong.
    if (!syncFromGuest(wait_on, &sync)) return GL_WAIT_FAILED;
    return gl(self).glClientWaitSync(sync, flags, timeout);
}

void GLESv2Decoder::s_glWaitSyncQUARN(void* self, GLuint64 wait_on, GLbitfield flags,
                                      GLuint64 timeout) {
    GLsync sync;
    // No result is expected here, so a value that names no sync is dropped without a word.
    if (syncFromGuest(wait_on, &sync)) gl(self).glWaitSync(sync, flags, timeout);
}

void GLESv2Decoder::s_glDeleteSyncQUARN(void* self, GLuint64 to_delete) {
    GLsync sync;
    if (syncFromGuest(to_delete, &sync)) gl(self).glDeleteSync(sync);
}

GLboolean GLESv2Decoder::s_glIsSyncQUARN(void* self, GLuint64 value) {
    GLsync sync;
    // A value too large to be a name is answered here, since cutting it to 32 bits might hit a
    // sync that does exist.
    return syncFromGuest(value, &sync) ? gl(self).glIsSync(sync) : GL_FALSE;
}

void GLESv2Decoder::s_glGetSyncivQUARN(void* self, GLuint64 value, GLenum pname, GLsizei bufSize,
                                       GLsizei* length, GLint* values) {
    GLsync sync;
    if (!syncFromGuest(value, &sync)) return;
    // The host writes into scratch; the reply gets the bufSize values it has room for.
    const size_t fit = values && bufSize > 0 ? static_cast<size_t>(bufSize) : 0;
    std::vector<GLint> scratch(fit + 1, 0);
    GLsizei written = 0;
    gl(self).glGetSynciv(sync, pname, bufSize, &written, scratch.data());
    // All the entries that fit are copied, not just those GL filled. The rest are zeros from the
    // scratch buffer, so the reply has defined contents throughout, and the length written next
    // tells how many count.
    if (fit) std::memcpy(values, scratch.data(), fit * sizeof(GLint));
    if (length) *length = written;
}

// ---- Round trips.

GLint GLESv2Decoder::s_glFinishRoundTrip(void* self) {
    // glFinish returns once the host has completed all earlier work of the context, and the reply
    // is not produced until then. The guest that reads the 0 therefore knows that its commands are
    // done; the number itself says nothing.
    gl(self).glFinish();
    return 0;
}

GLboolean GLESv2Decoder::s_glBufferDataSyncQUARN(void* self, GLenum target, GLsizeiptr size,
                                                 const void* data, GLenum usage) {
    gl(self).glBufferData(target, size, data, usage);
    // The reply tells the guest that glBufferData has returned and is the same whatever GL made of
    // the call. An error such as a lack of memory is reported by glGetError as usual.
    return GL_TRUE;
}

}  // namespace nimbrel
