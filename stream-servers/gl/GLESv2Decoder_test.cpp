// The GLES 2/3 decoder object's handlers over a recording lookup: which GL calls each makes, with
// what, and what it refuses. The entries are filled once per process, so every test here uses
// the same lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host-common/AddressSpaceDevice.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/DmaCallbacks.h"
#include "stream-servers/gl/ClientArrayStore.h"
#include "stream-servers/gl/GLESv2Decoder.h"
#include "stream-servers/RenderThreadInfoGl.h"

namespace {

using nimbrel::ClientArrayStore;
using nimbrel::GLESv2Decoder;

// What the fake entries saw and answer.
struct Recording {
    // Names of the recorded entries in call order. fakeGetIntegerv adds nothing here, so a test
    // can require an empty list even when the handler queried a binding before it refused.
    std::vector<std::string> calls;
    // Answers for glGetIntegerv, keyed by the queried name. A name with no answer reads as a
    // single 0, which for a binding query means that no buffer is bound.
    std::map<GLenum, std::vector<GLint>> integers;
    // Null by default, so a host map fails unless the test supplies memory or an address for it.
    void* mapResult = nullptr;
    GLboolean unmapResult = GL_TRUE;
    GLbitfield mapAccess = 0;
    // The pointer argument of the latest call that records one. Many fakes share this field, so it
    // has to be checked before the next such call overwrites it.
    const void* pointer = nullptr;
    // Starts at -1, as dataSize and flushOffset do, because 0 is a value the tests expect. An
    // entry that was not called therefore cannot pass for one that was called with 0.
    GLsizei stride = -1;
    GLsizei dataSize = -1;
    GLintptr flushOffset = -1;
    std::vector<std::string> names;
    uintptr_t sync = 0;

    // Compares whole strings. glAttachShader is recorded with its arguments appended, so its bare
    // name would not match here.
    bool called(const std::string& name) const {
        for (const std::string& call : calls) {
            if (call == name) return true;
        }
        return false;
    }
};
// Global because the GL entries are plain function pointers with no context argument through which
// a fake could reach a test's own state.
Recording rec;

// Only the access bits are kept. Offset and length go unrecorded, so the tests judge them by which
// bytes of mapResult were read or written.
void* fakeMapBufferRange(GLenum, GLintptr, GLsizeiptr, GLbitfield access) {
    rec.calls.push_back("glMapBufferRange");
    rec.mapAccess = access;
    return rec.mapResult;
}
GLboolean fakeUnmapBuffer(GLenum) {
    rec.calls.push_back("glUnmapBuffer");
    return rec.unmapResult;
}
// Keeps the offset because a flush counts from the start of the mapped range, not from the start
// of the buffer.
void fakeFlushMappedBufferRange(GLenum, GLintptr offset, GLsizeiptr) {
    rec.calls.push_back("glFlushMappedBufferRange");
    rec.flushOffset = offset;
}
void fakeBufferData(GLenum, GLsizeiptr, const void* data, GLenum) {
    rec.calls.push_back("glBufferData");
    rec.pointer = data;
}
void fakeVertexAttribPointer(GLuint, GLint, GLenum, GLboolean, GLsizei stride, const void* p) {
    rec.calls.push_back("glVertexAttribPointer");
    rec.stride = stride;
    rec.pointer = p;
}
void fakeVertexAttribPointerWithDataSize(GLuint, GLint, GLenum, GLboolean, GLsizei stride,
                                         const void* p, GLsizei dataSize) {
    rec.calls.push_back("glVertexAttribPointerWithDataSize");
    rec.stride = stride;
    rec.pointer = p;
    rec.dataSize = dataSize;
}
void fakeVertexAttribIPointer(GLuint, GLint, GLenum, GLsizei stride, const void* p) {
    rec.calls.push_back("glVertexAttribIPointer");
    rec.stride = stride;
    rec.pointer = p;
}
// Writes as many values as the test stored for the name, with no bound of its own, so the
// handler's destination must hold them all. A stored vector of three writes 12 bytes.
void fakeGetIntegerv(GLenum pname, GLint* out) {
    auto it = rec.integers.find(pname);
    if (it == rec.integers.end()) {
        *out = 0;
        return;
    }
    std::memcpy(out, it->second.data(), it->second.size() * sizeof(GLint));
}
void fakeDrawElementsWithDataSize(GLenum, GLsizei, GLenum, const void* p, GLsizei dataSize) {
    rec.calls.push_back("glDrawElementsWithDataSize");
    rec.pointer = p;
    rec.dataSize = dataSize;
}
void fakeDrawElementsNull(GLenum, GLsizei, GLenum, const void* p) {
    rec.calls.push_back("glDrawElementsNullQUARN");
    rec.pointer = p;
}
void fakeDrawArraysIndirect(GLenum, const void* p) {
    rec.calls.push_back("glDrawArraysIndirect");
    rec.pointer = p;
}
void fakeReadPixelsWithDataSize(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void* p,
                                GLsizei dataSize) {
    rec.calls.push_back("glReadPixelsWithDataSize");
    rec.pointer = p;
    rec.dataSize = dataSize;
}
// The names are copied into strings during the call, since the pointers may not outlive it. The
// indices start at 100 rather than 0, so a result array that was never filled can be told from one
// that was.
void fakeGetUniformIndices(GLuint, GLsizei count, const GLchar* const* names, GLuint* indices) {
    rec.calls.push_back("glGetUniformIndices");
    rec.names.assign(names, names + count);
    for (GLsizei i = 0; i < count; ++i) indices[i] = 100 + i;
}
void fakeTransformFeedbackVaryings(GLuint, GLsizei count, const GLchar* const* names, GLenum) {
    rec.calls.push_back("glTransformFeedbackVaryings");
    rec.names.assign(names, names + count);
}
// Reads the first string only, and no further than its available byte count, because the text need
// not end in a NUL.
void fakeShaderSourceWithDataSize(GLuint, GLsizei, const GLchar* const* strings, const GLint*,
                                  const size_t* available) {
    rec.calls.push_back("glShaderSourceWithDataSize");
    rec.names = {std::string(strings[0], strnlen(strings[0], available[0]))};
}
// The handle is turned back into a number and never dereferenced, so a test can use small made-up
// values such as 7.
GLenum fakeClientWaitSync(GLsync sync, GLbitfield, GLuint64) {
    rec.calls.push_back("glClientWaitSync");
    rec.sync = reinterpret_cast<uintptr_t>(sync);
    return GL_ALREADY_SIGNALED;
}
void fakeFinish() { rec.calls.push_back("glFinish"); }
// The arguments are part of the recorded string, so one comparison proves both the call and the
// order of program and shader.
void fakeAttachShader(GLuint program, GLuint shader) {
    rec.calls.push_back("glAttachShader " + std::to_string(program) + " " + std::to_string(shader));
}

// Built on first use, which the language makes thread-safe, and only read afterwards, so two
// threads may search it at once. It has no glVertexAttribIPointerWithDataSize, and that gap is
// what makes the integer attribute handler fall back to the plain entry in a later test.
const std::map<std::string, void*>& fakes() {
    static const std::map<std::string, void*> table = {
        {"glMapBufferRange", reinterpret_cast<void*>(&fakeMapBufferRange)},
        {"glUnmapBuffer", reinterpret_cast<void*>(&fakeUnmapBuffer)},
        {"glFlushMappedBufferRange", reinterpret_cast<void*>(&fakeFlushMappedBufferRange)},
        {"glBufferData", reinterpret_cast<void*>(&fakeBufferData)},
        {"glVertexAttribPointer", reinterpret_cast<void*>(&fakeVertexAttribPointer)},
        {"glVertexAttribPointerWithDataSize",
         reinterpret_cast<void*>(&fakeVertexAttribPointerWithDataSize)},
        {"glVertexAttribIPointer", reinterpret_cast<void*>(&fakeVertexAttribIPointer)},
        {"glGetIntegerv", reinterpret_cast<void*>(&fakeGetIntegerv)},
        {"glDrawElementsWithDataSize", reinterpret_cast<void*>(&fakeDrawElementsWithDataSize)},
        {"glDrawElementsNullQUARN", reinterpret_cast<void*>(&fakeDrawElementsNull)},
        {"glDrawArraysIndirect", reinterpret_cast<void*>(&fakeDrawArraysIndirect)},
        {"glReadPixelsWithDataSize", reinterpret_cast<void*>(&fakeReadPixelsWithDataSize)},
        {"glGetUniformIndices", reinterpret_cast<void*>(&fakeGetUniformIndices)},
        {"glTransformFeedbackVaryings", reinterpret_cast<void*>(&fakeTransformFeedbackVaryings)},
        {"glShaderSourceWithDataSize", reinterpret_cast<void*>(&fakeShaderSourceWithDataSize)},
        {"glClientWaitSync", reinterpret_cast<void*>(&fakeClientWaitSync)},
        {"glFinish", reinterpret_cast<void*>(&fakeFinish)},
        {"glAttachShader", reinterpret_cast<void*>(&fakeAttachShader)},
    };
    return table;
}

// The recording lookup: a fake where there is one, else the lookup's unimplemented stub. Two
// copies, so that two threads' lookups can be told apart.
std::atomic<int> lookups[2];
// Plain vectors without a lock. This works because each of the two racing threads passes its own
// lookup and so appends to its own slot.
std::vector<std::string> lookedUp[2];
// Counts and records the name before searching, so names without a fake are part of the totals
// too.
void* lookup(int which, const char* name) {
    ++lookups[which];
    lookedUp[which].push_back(name);
    auto it = fakes().find(name);
    return it != fakes().end() ? it->second : reinterpret_cast<void*>(&gles2_unimplemented);
}
void* lookupA(const char* name, void*) { return lookup(0, name); }
void* lookupB(const char* name, void*) { return lookup(1, name); }

// The list macro expands the counting macro once per entry, giving 0 +1 +1 and so on. The expected
// number of lookups therefore follows the entry list without being kept by hand.
constexpr int kEntryCount = 0
#define NIMBREL_COUNT_ENTRY(name, result, params) +1
    NIMBREL_GLES2_DECODER_ENTRIES(NIMBREL_COUNT_ENTRY)
#undef NIMBREL_COUNT_ENTRY
    ;

// Kept first: the entries are built by the first initGL of the process.
TEST(GLESv2DecoderInit, ConcurrentObjectsShareOneFillAndUnservedNamesGetTypedStubs) {
    // Two objects are initialised at the same time with different lookups, so the slot that was
    // used tells which thread did the filling.
    GLESv2Decoder first, second;
    std::thread a([&] { EXPECT_EQ(first.initGL(&lookupA, nullptr), 0); });
    std::thread b([&] { EXPECT_EQ(second.initGL(&lookupB, nullptr), 0); });
    a.join();
    b.join();
    // One lookup filled every entry, once, in table order; both objects hold the same entries.
    EXPECT_EQ(lookups[0] + lookups[1], gles2_server_context_t::kCommandCount + kEntryCount);
    // The sum above would also hold if both lookups had shared the work. This demands that one of
    // them did all of it, without fixing which thread wins.
    EXPECT_TRUE(lookups[0] == 0 || lookups[1] == 0);
    const std::vector<std::string>& names = lookups[0] ? lookedUp[0] : lookedUp[1];
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"glActiveTexture", "glAttachShader", "glBindAttribLocation",
                                        "glBindBuffer"}));
    // The commands are looked up first and the decoder's other entries after them, so the last
    // command sits at kCommandCount - 1 in the list of names.
    EXPECT_EQ(names[gles2_server_context_t::kCommandCount - 1], "glIsEnablediEXT");
    // Sized entries ask for the bounded forms; no name asks for a host-only entry.
    EXPECT_NE(std::find(names.begin(), names.end(), "glTexImage2DWithDataSize"), names.end());
    for (const std::string& name : names) {
        for (const char* hostOnly : {"HOST", "Callback", "Import", "Semaphore", "MemoryObject"}) {
            EXPECT_EQ(name.find(hostOnly), std::string::npos) << name;
        }
    }
    // Walks kEntryCount positions, not kCommandCount, because companions take positions of their
    // own beside the commands.
    for (uint32_t i = 0; i < gles2_server_context_t::kEntryCount; ++i) {
        EXPECT_EQ(first.entry(i), second.entry(i)) << i;
    }
    // Comparing the raw bytes covers each member of the entries struct without listing them, so a
    // newly added one is included at once.
    EXPECT_EQ(std::memcmp(&first.entries(), &second.entries(), sizeof(nimbrel::Gles2DecoderEntries)),
              0);
    // Sized entries hold the bounded forms, served names the lookup's answer, the others their
    // typed stub; handlers replace the own entries and fill every companion.
    EXPECT_EQ(first.glDrawElements, &fakeDrawElementsWithDataSize);
    EXPECT_EQ(first.glAttachShader, &fakeAttachShader);
    EXPECT_EQ(first.glActiveTexture, &gles2_stubs::glActiveTexture);
    EXPECT_EQ(first.glMapBufferRangeQUARN, &GLESv2Decoder::s_glMapBufferRangeQUARN);
    // A context that never went through initGL holds just its stubs and serves as the baseline: a
    // position that differs from it was replaced by a looked-up entry or a handler.
    const gles2_server_context_t stubs;
    for (const gles2_command_info& command : gles2_commands) {
        if (command.target == gles2_target::own) {
            EXPECT_NE(first.entry(command.position), stubs.entry(command.position)) << command.name;
        }
        // A companion command has its handler one position after its own. The last command is at
        // 548, so 548 may still hold its stub while 549 must not.
        if (command.target == gles2_target::companion) {
            EXPECT_NE(first.entry(command.position + 1), stubs.entry(command.position + 1))
                << command.name;
        }
    }
    // The last command and its companion close the table.
    EXPECT_EQ(gles2_commands[gles2_server_context_t::kCommandCount - 1].position, 548);
    EXPECT_EQ(first.entry(548), stubs.entry(548));
    EXPECT_NE(first.entry(549), stubs.entry(549));
    // Goes through the decoding wrapper to the entry it holds. The exact comparison below works
    // because nothing was recorded earlier: this test runs first and never resets the recording.
    first.glAttachShader_dec(static_cast<gles2_decoder_context_t*>(&first), 3, 4);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"glAttachShader 3 4"});
    // A later object with another lookup gets the same entries without asking it.
    GLESv2Decoder third;
    // Taken before the third initGL so that the check needs only the difference: no further
    // lookup, whichever one filled the entries.
    const int before = lookups[0] + lookups[1];
    third.initGL(&lookupA, nullptr);
    EXPECT_EQ(lookups[0] + lookups[1], before);
    EXPECT_EQ(third.entry(2), first.entry(2));
    EXPECT_EQ(third.entries().glMapBufferRange, &fakeMapBufferRange);
    // An unserved name holds its own type's stub, never the untyped one or null.
    EXPECT_TRUE(nimbrel::gles2EntryAbsent(third.entries().glVertexAttribIPointerWithDataSize));
    EXPECT_FALSE(nimbrel::gles2EntryAbsent(third.entries().glVertexAttribPointerWithDataSize));
    // The stub reports itself on stderr, so the output is captured around the call and compared in
    // full. The call also shows that the stub can be used through the entry's own signature and
    // yields GL_FALSE.
    testing::internal::CaptureStderr();
    EXPECT_EQ(third.entries().glIsSync(nullptr), GL_FALSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Called unimplemented GLES API\n");
}

// Gives each test a fresh decoder and a clean recording. The entries behind the decoder are still
// the ones shared by the whole process, so no test may count on its own lookup being asked.
class GLESv2DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        rec = Recording();
        // The lookup matters only when this is the first initGL of the process, as when a filter
        // runs one of these tests alone. Otherwise the entries are already there.
        decoder.initGL(&lookupA, nullptr);
    }
    GLESv2Decoder decoder;
};

// Each access value goes through the stream handler and the DMA handler in turn, since the two do
// not decide alike on whether to touch the host buffer.
TEST_F(GLESv2DecoderTest, StreamAndDmaMapsFollowTheAccessBits) {
    struct Case {
        GLbitfield access;
        bool streamMaps;
        bool dmaMaps;
    };
    // By the GL bit values 0x1 is read, 0x2 write, 0x4 invalidate range, 0x8 invalidate buffer and
    // 0x10 explicit flush. Write with an invalidate bit (0x6, 0xA) maps in neither handler, and
    // read with invalidate (0x5) maps in the stream handler only.
    const Case cases[] = {
        {0x1, true, true},   {0x2, true, true},   {0x3, true, true},  {0x6, false, false},
        {0xA, false, false}, {0x5, true, false},  {0x0, false, false}, {0x12, true, true},
    };
    std::vector<uint8_t> region(64, 0);
    static std::vector<uint8_t>* s_region = nullptr;
    s_region = &region;
    // The hook takes a plain function, so the lambda cannot capture and reaches the region through
    // the static pointer. The region's 64 bytes exceed the 32 mapped, so its size never limits a
    // copy here.
    cindra::set_cindra_dma_get_host_region([](uint64_t, uint64_t* size) -> void* {
        *size = s_region->size();
        return s_region->data();
    });
    std::vector<uint8_t> host(32, 0x5A);
    for (const Case& c : cases) {
        // The reset also clears mapResult, which is why it is set again before each handler runs.
        rec = Recording();
        rec.mapResult = host.data();
        // Filled with 0xEE, which is neither the host's 0x5A nor zero, so a byte the handler
        // failed to write would show.
        std::vector<uint8_t> reply(32, 0xEE);
        GLESv2Decoder::s_glMapBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 0, 32, c.access,
                                               reply.data());
        EXPECT_EQ(rec.called("glMapBufferRange"), c.streamMaps) << c.access;
        // The reply holds the mapping or zeros, never what was in the buffer before.
        EXPECT_EQ(reply, std::vector<uint8_t>(32, c.streamMaps ? 0x5A : 0)) << c.access;
        // Without a map call the recorded access stays 0, so comparing it makes sense only for the
        // cases that map.
        if (c.streamMaps) {
            EXPECT_EQ(rec.mapAccess, c.access);
        }

        rec = Recording();
        rec.mapResult = host.data();
        GLESv2Decoder::s_glMapBufferRangeDMA(&decoder, GL_ARRAY_BUFFER, 0, 32, c.access, 0x1000);
        EXPECT_EQ(rec.called("glMapBufferRange"), c.dmaMaps) << c.access;
        EXPECT_EQ(rec.called("glUnmapBuffer"), c.dmaMaps) << c.access;
    }
    // Unmaps without the write bit answer GL_TRUE and never map.
    for (GLbitfield access : {0x0u, 0x1u, 0x4u}) {
        rec = Recording();
        // Neither GL_TRUE nor GL_FALSE, so the check proves that the handler wrote its answer.
        GLboolean result = 7;
        const uint8_t bytes[4] = {};
        GLESv2Decoder::s_glUnmapBufferQUARN(&decoder, GL_ARRAY_BUFFER, 0, 4, access, bytes,
                                            &result);
        EXPECT_EQ(result, GL_TRUE);
        result = 7;
        GLESv2Decoder::s_glUnmapBufferDMA(&decoder, GL_ARRAY_BUFFER, 0, 4, access, 0x1000,
                                          &result);
        EXPECT_EQ(result, GL_TRUE);
        // The calls are not cleared between the two unmaps, so this one check covers both
        // handlers.
        EXPECT_TRUE(rec.calls.empty()) << access;
    }
    // The hook belongs to the process, and the lambda points at a local vector. Left in place, it
    // would hand later tests memory that no longer exists.
    cindra::set_cindra_dma_get_host_region(nullptr);
}

// Follows one host buffer through map, unmap and flush, then lets the host map fail. Different
// fill values (0x11 host, 0xEE reply, 0x77 guest) tell which copy wrote a byte.
TEST_F(GLESv2DecoderTest, StreamCopiesMoveTheLengthAndFailuresSaySo) {
    std::vector<uint8_t> host(64, 0x11);
    rec.mapResult = host.data();
    // Eight bytes for the reply and eight as a guard: with a length of 8, index 7 must change and
    // index 8 must not.
    std::vector<uint8_t> reply(8 + 8, 0xEE);
    GLESv2Decoder::s_glMapBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 0, 8, GL_MAP_READ_BIT,
                                           reply.data());
    EXPECT_EQ(reply[7], 0x11);
    EXPECT_EQ(reply[8], 0xEE);
    // The guest's bytes on unmap and flush: the length of them.
    const std::vector<uint8_t> sent(8, 0x77);
    GLboolean result = GL_FALSE;
    GLESv2Decoder::s_glUnmapBufferQUARN(&decoder, GL_ARRAY_BUFFER, 0, 8, GL_MAP_WRITE_BIT,
                                        sent.data(), &result);
    EXPECT_EQ(result, GL_TRUE);
    EXPECT_EQ(host[7], 0x77);
    EXPECT_EQ(host[8], 0x11);
    // Clears only the calls, so the sequence checked next is the flush's own while mapResult keeps
    // pointing at the host buffer.
    rec.calls.clear();
    GLESv2Decoder::s_glFlushMappedBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 16, 4,
                                                   GL_MAP_WRITE_BIT, sent.data());
    // The order matters: the guest's bytes have to be copied between the map and the flush, and
    // the flush has to come while the range is still mapped.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"glMapBufferRange", "glFlushMappedBufferRange",
                                                   "glUnmapBuffer"}));
    // The flush maps just the range it needs, so the guest's offset of 16 becomes offset 0 inside
    // that new mapping.
    EXPECT_EQ(rec.flushOffset, 0);
    // The fake returns the same start whatever the offset, so the four flushed bytes land at
    // host[0] to host[3]. Index 9 lies beyond both the flush and the earlier eight-byte unmap.
    EXPECT_EQ(host[3], 0x77);
    EXPECT_EQ(host[4], 0x77);  // written before, by the unmap
    EXPECT_EQ(host[9], 0x11);

    // A host map that fails: zeros back, and an unmap that lost the guest's writes says so.
    rec.mapResult = nullptr;
    std::vector<uint8_t> failed(16, 0xEE);
    testing::internal::CaptureStderr();
    GLESv2Decoder::s_glMapBufferRangeQUARN(&decoder, GL_ARRAY_BUFFER, 0, 16, GL_MAP_READ_BIT,
                                           failed.data());
    GLESv2Decoder::s_glUnmapBufferQUARN(&decoder, GL_ARRAY_BUFFER, 0, 8, GL_MAP_WRITE_BIT,
                                        sent.data(), &result);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed, std::vector<uint8_t>(16, 0));
    // The successful unmap above left GL_TRUE in this variable, so GL_FALSE can come only from the
    // failed one.
    EXPECT_EQ(result, GL_FALSE);
    EXPECT_NE(log.find("s_glMapBufferRangeQUARN: error: could not map host gpu buffer"),
              std::string::npos);
    EXPECT_NE(log.find("s_glUnmapBufferQUARN: could not get host gpu pointer!"), std::string::npos);
}

// The fake region can be shrunk or withdrawn between calls, which shows that the region's size
// limits the copy and that a missing region stops the handler before it calls GL.
TEST_F(GLESv2DecoderTest, DmaCopiesOnlyWithinAKnownRegion) {
    // Static because the hook's lambda cannot capture. Statics outlive the test, so both are
    // assigned again before they are used.
    static std::vector<uint8_t> s_guest;
    static bool s_known;
    s_guest.assign(8, 0x33);
    cindra::set_cindra_dma_get_host_region([](uint64_t, uint64_t* size) -> void* {
        *size = s_known ? s_guest.size() : 0;
        return s_known ? s_guest.data() : nullptr;
    });
    std::vector<uint8_t> host(64, 0x44);
    rec.mapResult = host.data();
    s_known = true;
    // 64 bytes asked, 8 in the region: 8 move each way.
    GLESv2Decoder::s_glMapBufferRangeDMA(&decoder, GL_ARRAY_BUFFER, 0, 64, GL_MAP_READ_BIT, 0x2000);
    EXPECT_EQ(s_guest, std::vector<uint8_t>(8, 0x44));
    // A third fill value, so the bytes the unmap moves to the host cannot be confused with those
    // the map has just brought over.
    s_guest.assign(8, 0x55);
    GLboolean result = GL_FALSE;
    GLESv2Decoder::s_glUnmapBufferDMA(&decoder, GL_ARRAY_BUFFER, 0, 64, GL_MAP_WRITE_BIT, 0x2000,
                                      &result);
    EXPECT_EQ(result, GL_TRUE);
    EXPECT_EQ(host[7], 0x55);
    // The first byte past the region's eight keeps its old value, although the guest asked for 64.
    EXPECT_EQ(host[8], 0x44);
    // No region behind the address: no host map, and the unmap reports the lost write.
    s_known = false;
    rec.calls.clear();
    testing::internal::CaptureStderr();
    GLESv2Decoder::s_glMapBufferRangeDMA(&decoder, GL_ARRAY_BUFFER, 0, 64, GL_MAP_READ_BIT, 0x2000);
    GLESv2Decoder::s_glUnmapBufferDMA(&decoder, GL_ARRAY_BUFFER, 0, 64, GL_MAP_WRITE_BIT, 0x2000,
                                      &result);
    // The text is dropped: the empty call list and the result carry the check. The result was
    // GL_TRUE from the unmap before, so the GL_FALSE below is newly written.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(result, GL_FALSE);
    cindra::set_cindra_dma_get_host_region(nullptr);
}

// The guest mappings the fake VM operations were asked for.
struct GuestMap {
    // One recorded guest mapping. The host address is kept as a number because the tests use
    // made-up addresses that must never be dereferenced.
    uint64_t gpa;
    uintptr_t host;
    uint64_t size;
};
std::vector<GuestMap> guestMaps;
// Guest address and size of each unmap, in order. The tests follow this list's growing length to
// see when a mapping is removed.
std::vector<std::pair<uint64_t, uint64_t>> guestUnmaps;

// Adds what direct mapping needs: VM operations that only record, the process-wide switch turned
// on, and a bound array buffer.
class GLESv2DecoderDirectTest : public GLESv2DecoderTest {
protected:
    void SetUp() override {
        // Must come first, because it replaces the whole recording and would wipe the buffer
        // binding set below.
        GLESv2DecoderTest::SetUp();
        guestMaps.clear();
        guestUnmaps.clear();
        // Value-initialised, so the operations not assigned below are null.
        ops = QTavoroVmOperations{};
        ops.mapGuestRange = [](uint64_t gpa, void* hva, uint64_t size) {
            guestMaps.push_back({gpa, reinterpret_cast<uintptr_t>(hva), size});
        };
        ops.unmapGuestRange = [](uint64_t gpa, uint64_t size) { guestUnmaps.push_back({gpa, size}); };
        // Passes a pointer to this fixture's member, so it must be taken back in TearDown, before
        // the fixture is destroyed.
        addressSpaceSetVmOps(&ops);
        GLESv2Decoder::setDirectMappingAllowed(true);
        // Buffer 7 counts as bound, so mappings made from here on belong to it. The deletion
        // checks depend on that name.
        rec.integers[GL_ARRAY_BUFFER_BINDING] = {7};
    }
    // Both settings outlive the fixture, so they are put back here. Otherwise later tests would
    // run with direct mapping on and operations that no longer exist.
    void TearDown() override {
        GLESv2Decoder::setDirectMappingAllowed(false);
        addressSpaceSetVmOps(nullptr);
    }
    QTavoroVmOperations ops;
};

// Maps four ranges and leaves them all in place, because the unmap, deletion and context checks
// after the loop use them up one step at a time.
TEST_F(GLESv2DecoderDirectTest, PagesCoverTheMappingAndOnlyTheInPageOffsetReturns) {
    struct Case {
        uintptr_t host;
        GLsizeiptr length;
        // The in-page offset plus the length, rounded up to whole 4096-byte pages. With host
        // 0x10000FFF and length 2 that is 4095 + 2 = 4097, so two pages, 8192 bytes; with length 1
        // it is exactly 4096.
        uint64_t mappedBytes;
    };
    const Case cases[] = {
        {0x10000FFF, 1, 4096}, {0x10000FFF, 2, 8192}, {0x20000000, 4096, 4096},
        {0x20000000, 4097, 8192},
    };
    // Starts above 4 GiB, so an address cut to 32 bits would show. Each case moves on by 0x100000,
    // which keeps the live mappings apart.
    uint64_t gpa = 0x100000000ull;
    for (const Case& c : cases) {
        guestMaps.clear();
        rec.mapResult = reinterpret_cast<void*>(c.host);
        // The handler returns only the low 12 bits of the host address, 0xFFF for 0x10000FFF and 0
        // for 0x20000000, so the rest of that address is not disclosed to the guest.
        EXPECT_EQ(GLESv2Decoder::s_glMapBufferRangeDirect(&decoder, GL_ARRAY_BUFFER, 0, c.length,
                                                          GL_MAP_WRITE_BIT, gpa),
                  c.host & 0xFFF);
        // An assertion rather than an expectation, because the lines below index the first
        // element.
        ASSERT_EQ(guestMaps.size(), 1u);
        EXPECT_EQ(guestMaps[0].gpa, gpa);
        EXPECT_EQ(guestMaps[0].host, c.host & ~uintptr_t{0xFFF});
        EXPECT_EQ(guestMaps[0].size, c.mappedBytes) << c.length;
        gpa += 0x100000;
    }
    // The unmap removes what the map recorded, whatever host pointer the guest hands back.
    GLboolean result = GL_FALSE;
    // Removes the first case's mapping, which was recorded as 4096 bytes. The made-up host pointer
    // 0xDEAD0000 has no influence on what is unmapped.
    GLESv2Decoder::s_glUnmapBufferDirect(&decoder, GL_ARRAY_BUFFER, 0, 1, GL_MAP_WRITE_BIT,
                                         0x100000000ull, 0xDEAD0000, &result);
    EXPECT_EQ(result, GL_TRUE);
    ASSERT_EQ(guestUnmaps.size(), 1u);
    EXPECT_EQ(guestUnmaps[0], std::make_pair(uint64_t{0x100000000ull}, uint64_t{4096}));
    // Nothing mapped there any more.
    GLESv2Decoder::s_glUnmapBufferDirect(&decoder, GL_ARRAY_BUFFER, 0, 1, GL_MAP_WRITE_BIT,
                                         0x100000000ull, 0, &result);
    // The first unmap used up the record for this address, so a second one finds nothing and must
    // not report success.
    EXPECT_EQ(result, GL_FALSE);
    // A deleted buffer's mapping leaves the guest with it; another buffer's deletion keeps it.
    const GLuint other = 8, mapped = 7;
    decoder.glDeleteBuffers_dec(static_cast<gles2_decoder_context_t*>(&decoder), 1, &other);
    EXPECT_EQ(guestUnmaps.size(), 1u);
    // From here buffer 9 is bound, so the next mapping belongs to it and has to survive the
    // deletion of buffer 7.
    rec.integers[GL_ARRAY_BUFFER_BINDING] = {9};
    rec.mapResult = reinterpret_cast<void*>(uintptr_t{0x40000000});
    GLESv2Decoder::s_glMapBufferRangeDirect(&decoder, GL_ARRAY_BUFFER, 0, 16, GL_MAP_READ_BIT,
                                            0x900000000ull);
    decoder.glDeleteBuffers_dec(static_cast<gles2_decoder_context_t*>(&decoder), 1, &mapped);
    // One explicit unmap plus the three mappings buffer 7 still had makes 4. Buffer 9's mapping is
    // not among them.
    EXPECT_EQ(guestUnmaps.size(), 4u);
    // The mappings left go with their context.
    decoder.onContextDestroyed(nullptr);
    // Buffer 9's mapping was the last one left, so destroying the context raises the count by
    // exactly one.
    EXPECT_EQ(guestUnmaps.size(), 5u);
}

// Each refusal is judged by its absence from the recorded GL calls or guest mappings, with one
// successful map in between as the state for the duplicate check.
TEST_F(GLESv2DecoderDirectTest, RefusedMapsTouchNeitherGlNorTheGuest) {
    // A page-aligned address that would map successfully, so a refusal below cannot be blamed on a
    // failed host map.
    rec.mapResult = reinterpret_cast<void*>(uintptr_t{0x30000000});
    GLboolean result = GL_FALSE;
    // Access without read or write: nothing at all, and the unmap answers GL_TRUE.
    EXPECT_EQ(GLESv2Decoder::s_glMapBufferRangeDirect(&decoder, GL_ARRAY_BUFFER, 0, 16, 0x4,
                                                      0x200000000ull),
              0u);
    GLESv2Decoder::s_glUnmapBufferDirect(&decoder, GL_ARRAY_BUFFER, 0, 16, 0, 0x200000000ull, 0,
                                         &result);
    EXPECT_EQ(result, GL_TRUE);
    testing::internal::CaptureStderr();
    // A guest address inside a page, and one already mapped.
    EXPECT_EQ(GLESv2Decoder::s_glMapBufferRangeDirect(&decoder, GL_ARRAY_BUFFER, 0, 16,
                                                      GL_MAP_READ_BIT, 0x200000010ull),
              0u);
    EXPECT_EQ(guestMaps.size(), 0u);
    // This one succeeds and occupies the address. Its calls are cleared afterwards, so that
    // whatever the refused maps might do would stand out.
    GLESv2Decoder::s_glMapBufferRangeDirect(&decoder, GL_ARRAY_BUFFER, 0, 16, GL_MAP_READ_BIT,
                                            0x200000000ull);
    EXPECT_EQ(guestMaps.size(), 1u);
    rec.calls.clear();
    GLESv2Decoder::s_glMapBufferRangeDirect(&decoder, GL_ARRAY_BUFFER, 0, 16, GL_MAP_READ_BIT,
                                            0x200000000ull);
    // Turned off, as on a host whose mappings are not page-backed.
    GLESv2Decoder::setDirectMappingAllowed(false);
    // Uses an address that is aligned and not mapped yet, so the switch is the only reason left to
    // refuse.
    GLESv2Decoder::s_glMapBufferRangeDirect(&decoder, GL_ARRAY_BUFFER, 0, 16, GL_MAP_READ_BIT,
                                            0x300000000ull);
    testing::internal::GetCapturedStderr();
    // Covers both the duplicate address and the disabled switch. The duplicate has to be caught
    // before glMapBufferRange is called, or the host buffer would be left mapped.
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(guestMaps.size(), 1u);
}

// The handlers copy the guest's array into the store and hand GL a pointer to that copy, because
// GL reads a client array at draw time, after the command's own bytes may be gone.
TEST_F(GLESv2DecoderTest, ClientArraysGoIntoTheStoreTightlyPacked) {
    ClientArrayStore store;
    // The second array is shorter than the first, so storing it at the same index shows both that
    // the memory is reused and that the stored length shrinks.
    const std::vector<uint8_t> big(64, 1), small(16, 2);
    // No store: no call.
    GLESv2Decoder::s_glVertexAttribPointerData(&decoder, 2, 4, GL_FLOAT, GL_FALSE, 16, big.data(), 64);
    EXPECT_TRUE(rec.calls.empty());
    decoder.setClientArrayStore(&store);
    GLESv2Decoder::s_glVertexAttribPointerData(&decoder, 2, 4, GL_FLOAT, GL_FALSE, 16, big.data(), 64);
    const void* first = rec.pointer;
    EXPECT_EQ(rec.calls, std::vector<std::string>{"glVertexAttribPointerWithDataSize"});
    // The guest's stride of 16 is not passed on. The bytes arrive already packed, so 0, GL's value
    // for tightly packed, describes the copy.
    EXPECT_EQ(rec.stride, 0);
    EXPECT_EQ(rec.dataSize, 64);
    GLESv2Decoder::s_glVertexAttribPointerData(&decoder, 2, 4, GL_FLOAT, GL_FALSE, 16,
                                               small.data(), 16);
    EXPECT_EQ(rec.pointer, first);
    EXPECT_EQ(store.bytes(2), small);
    // Index 16: nothing stored, a null pointer with no bytes.
    GLESv2Decoder::s_glVertexAttribPointerData(&decoder, 16, 4, GL_FLOAT, GL_FALSE, 0,
                                               small.data(), 16);
    // The GL call is still made for the index the store does not take, but with null and zero
    // bytes, so no guest pointer reaches the entry.
    EXPECT_EQ(rec.pointer, nullptr);
    EXPECT_EQ(rec.dataSize, 0);
    // Without the bounded entry the plain one is called.
    rec = Recording();
    rec.integers[GL_ARRAY_BUFFER_BINDING] = {0};
    // The bounded integer entry has only its stub here, so the handler picks the plain entry,
    // which takes no byte count. The pointer is still the store's copy, not the guest's buffer.
    GLESv2Decoder::s_glVertexAttribIPointerDataQUARN(&decoder, 3, 1, GL_INT, 4, small.data(), 16);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"glVertexAttribIPointer"});
    EXPECT_EQ(rec.stride, 0);
    EXPECT_EQ(rec.pointer, store.bytes(3).data());
    EXPECT_EQ(store.bytes(3), small);

    // Refused: a length past GLsizei, and data while an array buffer is bound.
    rec = Recording();
    testing::internal::CaptureStderr();
    // 0x80000000 is one more than the largest GLsizei and would turn negative when converted. It
    // must be refused before copying, as the source holds only 16 bytes.
    GLESv2Decoder::s_glVertexAttribPointerData(&decoder, 2, 4, GL_FLOAT, GL_FALSE, 0,
                                               small.data(), 0x80000000u);
    // With an array buffer bound, GL takes the pointer argument as an offset into that buffer, so
    // a host address must not be passed.
    rec.integers[GL_ARRAY_BUFFER_BINDING] = {5};
    GLESv2Decoder::s_glVertexAttribPointerData(&decoder, 2, 4, GL_FLOAT, GL_FALSE, 0,
                                               small.data(), 16);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rec.calls.empty());
    // The refused calls left the 16 bytes stored earlier as they were, so the checks come before
    // the store is changed.
    EXPECT_EQ(store.bytes(2), small);
}

// Inline draws carry their indices in the command, while offset draws name a place in a bound
// buffer. The handlers have to keep the two apart, because GL uses one pointer argument for both.
TEST_F(GLESv2DecoderTest, InlineAndOffsetDrawsAreBounded) {
    const uint16_t indices[3] = {0, 1, 2};
    testing::internal::CaptureStderr();
    struct Case {
        const char* what;
        GLint elementBuffer;
        GLsizei count;
        GLuint datalen;
        bool drawn;
    };
    const Case cases[] = {
        {"fits", 0, 3, 6, true},
        {"length past GLsizei", 0, 3, 0x80000000u, false},
        {"element buffer bound", 4, 3, 6, false},
        {"indices past the data", 0, 4, 6, false},
    };
    for (const Case& c : cases) {
        rec = Recording();
        rec.integers[GL_ELEMENT_ARRAY_BUFFER_BINDING] = {c.elementBuffer};
        // This entry takes no byte count, so the handler has to do the check itself: 4 indices of
        // 2 bytes need 8 bytes, and only 6 came.
        GLESv2Decoder::s_glDrawElementsDataNullQUARN(&decoder, GL_TRIANGLES, c.count,
                                                     GL_UNSIGNED_SHORT, indices, c.datalen);
        EXPECT_EQ(rec.called("glDrawElementsNullQUARN"), c.drawn) << c.what;
        // Clears the calls but keeps the element buffer binding, so the second handler runs under
        // the same conditions.
        rec.calls.clear();
        GLESv2Decoder::s_glDrawElementsData(&decoder, GL_TRIANGLES, c.count, GL_UNSIGNED_SHORT,
                                            indices, c.datalen);
        // The bounded entry checks the indices against the byte count itself.
        const bool boundedDrawn = c.elementBuffer == 0 && c.datalen <= INT32_MAX;
        EXPECT_EQ(rec.called("glDrawElementsWithDataSize"), boundedDrawn) << c.what;
        if (boundedDrawn) {
            EXPECT_EQ(rec.dataSize, static_cast<GLsizei>(c.datalen));
        }
    }
    // Offsets: the bounded entries with no client bytes; the unbounded ones need the buffer.
    rec = Recording();
    // The offset travels as a pointer value, and the size of 0 tells the bounded entry that no
    // client memory stands behind it.
    GLESv2Decoder::s_glDrawElementsOffset(&decoder, GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, 0x20);
    EXPECT_EQ(rec.pointer, reinterpret_cast<const void*>(uintptr_t{0x20}));
    EXPECT_EQ(rec.dataSize, 0);
    GLESv2Decoder::s_glReadPixelsOffsetQUARN(&decoder, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE,
                                             0xFFFFFFF0u);
    // The offset has its top bit set and must be widened as unsigned. Sign extension on a 64-bit
    // host would turn 0xFFFFFFF0 into 0xFFFFFFFFFFFFFFF0.
    EXPECT_EQ(rec.pointer, reinterpret_cast<const void*>(uintptr_t{0xFFFFFFF0u}));
    EXPECT_EQ(rec.dataSize, 0);
    rec.calls.clear();
    GLESv2Decoder::s_glDrawElementsOffsetNullQUARN(&decoder, GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, 0);
    GLESv2Decoder::s_glVertexAttribPointerOffset(&decoder, 0, 2, GL_FLOAT, GL_FALSE, 8, 0);
    GLESv2Decoder::s_glDrawArraysIndirectOffsetQUARN(&decoder, GL_TRIANGLES, 0);
    // With no buffer bound, GL would read each offset as a host address. These three entries take
    // no byte count, so their handlers must not call at all.
    EXPECT_TRUE(rec.calls.empty());
    // The two handlers tried again below depend on different bindings, so each needs its own
    // answer.
    rec.integers[GL_ARRAY_BUFFER_BINDING] = {1};
    rec.integers[GL_DRAW_INDIRECT_BUFFER_BINDING] = {2};
    GLESv2Decoder::s_glVertexAttribPointerOffset(&decoder, 0, 2, GL_FLOAT, GL_FALSE, 8, 12);
    // An offset draw reads the guest's own buffer layout, so the stride passes through unchanged,
    // unlike the 0 used for packed client arrays.
    EXPECT_EQ(rec.stride, 8);
    EXPECT_EQ(rec.pointer, reinterpret_cast<const void*>(uintptr_t{12}));
    GLESv2Decoder::s_glDrawArraysIndirectOffsetQUARN(&decoder, GL_TRIANGLES, 16);
    EXPECT_TRUE(rec.called("glDrawArraysIndirect"));
    // Inline indirect records: whole, and with no indirect buffer bound.
    const uint32_t record[4] = {3, 1, 0, 0};
    rec = Recording();
    // A record is four 32-bit words, 16 bytes, so 12 bytes are not a whole one. The next call
    // sends all 16 but with an indirect buffer bound, and the empty call list covers both.
    GLESv2Decoder::s_glDrawArraysIndirectDataQUARN(&decoder, GL_TRIANGLES, record, 12);
    rec.integers[GL_DRAW_INDIRECT_BUFFER_BINDING] = {2};
    GLESv2Decoder::s_glDrawArraysIndirectDataQUARN(&decoder, GL_TRIANGLES, record, 16);
    EXPECT_TRUE(rec.calls.empty());
    rec.integers[GL_DRAW_INDIRECT_BUFFER_BINDING] = {0};
    GLESv2Decoder::s_glDrawArraysIndirectDataQUARN(&decoder, GL_TRIANGLES, record, 16);
    // The entry gets the address of the inline record itself, so no copy was made on the way.
    EXPECT_EQ(rec.pointer, record);
    testing::internal::GetCapturedStderr();
}

// Each packed string goes through both handlers that share the format, with names ended by
// semicolons and limited by the byte count that came with them.
TEST_F(GLESv2DecoderTest, PackedNamesSplitWithinTheirBytes) {
    struct Case {
        const char* packed;
        size_t bytes;
        GLsizei count;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a;b;", 5, 2, {"a", "b"}},
        {";;", 3, 2, {"", ""}},
        {"a", 2, 3, {"a", "", ""}},
        // The bytes end before the text's NUL would.
        {"abc;def", 5, 2, {"abc", "d"}},
    };
    for (const Case& c : cases) {
        rec = Recording();
        std::vector<GLuint> indices(c.names.size(), 0);
        // The count decides how many names come out and the bytes decide their text. Five bytes of
        // "abc;def" are "abc;d", giving "abc" and "d", and a count beyond the names present is
        // filled up with empty strings.
        GLESv2Decoder::s_glGetUniformIndicesQUARN(&decoder, 1, c.count, c.packed,
                                                  static_cast<GLsizei>(c.bytes), indices.data());
        EXPECT_EQ(rec.names, c.names) << c.packed;
        EXPECT_EQ(indices[0], 100u);
        rec = Recording();
        GLESv2Decoder::s_glTransformFeedbackVaryingsQUARN(&decoder, 1, c.count, c.packed,
                                                          static_cast<GLuint>(c.bytes),
                                                          GL_INTERLEAVED_ATTRIBS);
        EXPECT_EQ(rec.names, c.names) << c.packed;
    }
    // Refused: more names than the bytes could separate, a negative count or length.
    rec = Recording();
    testing::internal::CaptureStderr();
    GLuint index = 0;
    // Four bytes cannot separate 0x7FFFFFFF names, so the count is refused before an array of that
    // size is built.
    GLESv2Decoder::s_glGetUniformIndicesQUARN(&decoder, 1, 0x7FFFFFFF, "a;b", 4, &index);
    // As an unsigned number a length of -1 would become the largest possible one and lift the
    // limit on reading. The varyings handler takes an unsigned length, so there only the count is
    // tried negative.
    GLESv2Decoder::s_glGetUniformIndicesQUARN(&decoder, 1, 1, "a;b", -1, &index);
    GLESv2Decoder::s_glTransformFeedbackVaryingsQUARN(&decoder, 1, -1, "a", 2,
                                                      GL_INTERLEAVED_ATTRIBS);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rec.calls.empty());

    // One shader string, read no further than the bytes that came.
    const char source[] = {'v', 'o', 'i', 'd', 'X'};
    // The array has no NUL and an extra X after the four announced bytes, so reading one byte too
    // far would give "voidX".
    GLESv2Decoder::s_glShaderString(&decoder, 3, source, 4);
    EXPECT_EQ(rec.names, std::vector<std::string>{"void"});
}

// The handler has to compare the guest's number with the one GL reports before it queries the
// list, because that query writes every format whatever the guest's array can hold.
TEST_F(GLESv2DecoderTest, CompressedFormatsOnlyWhenTheGuestAsksForEnough) {
    rec.integers[GL_NUM_COMPRESSED_TEXTURE_FORMATS] = {3};
    rec.integers[GL_COMPRESSED_TEXTURE_FORMATS] = {0x9274, 0x9275, 0x9276};
    std::vector<GLint> formats(3, -1);
    GLESv2Decoder::s_glGetCompressedTextureFormats(&decoder, 3, formats.data());
    EXPECT_EQ(formats, (std::vector<GLint>{0x9274, 0x9275, 0x9276}));
    // One fewer asked for: the message, nothing written.
    for (GLint ask : {2, -1}) {
        // Room for all three formats although fewer are asked for, so a mistaken write would stay
        // inside the vector and show up as a changed -1.
        std::vector<GLint> few(3, -1);
        testing::internal::CaptureStderr();
        GLESv2Decoder::s_glGetCompressedTextureFormats(&decoder, ask, few.data());
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "s_glGetCompressedTextureFormats: GetCompressedTextureFormats: The requested "
                      "number of formats does not match the number that is reported by OpenGL"),
                  std::string::npos);
        EXPECT_EQ(few, std::vector<GLint>(3, -1));
    }
}

TEST_F(GLESv2DecoderTest, SyncsAreNamesAndRoundTripsAnswerAtOnce) {
    EXPECT_EQ(GLESv2Decoder::s_glClientWaitSyncQUARN(&decoder, 7, 0, 0), GLenum{GL_ALREADY_SIGNALED});
    EXPECT_EQ(rec.sync, 7u);
    // A value no 32-bit name can have reaches nothing.
    rec = Recording();
    // Cut to 32 bits this value would be 7, the very name accepted above. The handler must look at
    // all 64 bits and answer GL_WAIT_FAILED itself.
    EXPECT_EQ(GLESv2Decoder::s_glClientWaitSyncQUARN(&decoder, 0x100000007ull, 0, 0),
              GLenum{GL_WAIT_FAILED});
    EXPECT_TRUE(rec.calls.empty());

    // The 0 comes back only after glFinish was called, so a guest that waits for the answer knows
    // its earlier commands are complete.
    EXPECT_EQ(GLESv2Decoder::s_glFinishRoundTrip(&decoder), 0);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"glFinish"});
    rec = Recording();
    const uint8_t bytes[8] = {};
    EXPECT_EQ(GLESv2Decoder::s_glBufferDataSyncQUARN(&decoder, GL_ARRAY_BUFFER, 8, bytes,
                                                     GL_STATIC_DRAW),
              GL_TRUE);
    // The data pointer reaches glBufferData unchanged, which copies the bytes during the call, so
    // no copy is needed beforehand.
    EXPECT_EQ(rec.pointer, bytes);
}

// A binding on the render thread points the decoder of the context's level at its client
// arrays and takes the other decoder's away.
TEST(GLESv2DecoderStore, BindsFollowTheContextLevel) {
    // Stands in for the GLES 1 decoder and only remembers the store it was given. Its decode
    // consumes nothing, as no packets are sent in this test.
    struct Gles1Decoder : PacketDecoder {
        uint64_t decode(void*, size_t, IOStream*, ChecksumCalculator*) override { return 0; }
        void setClientArrayStore(ClientArrayStore* s) override { store = s; }
        ClientArrayStore* store = nullptr;
    };
    RenderThreadInfoGl record;
    auto gles1 = std::make_unique<Gles1Decoder>();
    auto gles2 = std::make_unique<GLESv2Decoder>();
    // Raw pointers are taken before ownership moves into the record, and they stay valid as long
    // as the record keeps the decoders. No initGL is needed, since binding a store makes no GL
    // call.
    Gles1Decoder* gles1Decoder = gles1.get();
    GLESv2Decoder* gles2Decoder = gles2.get();
    record.m_glDec.setDecoder(std::move(gles1));
    record.m_gl2Dec.setDecoder(std::move(gles2));
    ClientArrayStore first, second;

    record.bindClientArrayStore(&first, 3);
    EXPECT_EQ(gles2Decoder->clientArrayStore(), &first);
    EXPECT_EQ(gles1Decoder->store, nullptr);
    // Level 1 moves the arrays to the other decoder. The first one has to lose its store here, or
    // it would go on writing into arrays of a context that is no longer current.
    record.bindClientArrayStore(&second, 1);
    EXPECT_EQ(gles2Decoder->clientArrayStore(), nullptr);
    EXPECT_EQ(gles1Decoder->store, &second);
    // Binds at level 2, which shares a decoder with level 3, so that the null bind after it has
    // something to take away. That last bind must leave both decoders without a store.
    record.bindClientArrayStore(&first, 2);
    record.bindClientArrayStore(nullptr, 0);
    EXPECT_EQ(gles2Decoder->clientArrayStore(), nullptr);
    EXPECT_EQ(gles1Decoder->store, nullptr);
}

}  // namespace
