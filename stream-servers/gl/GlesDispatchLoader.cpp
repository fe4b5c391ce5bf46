#include "stream-servers/gl/GlesDispatchLoader.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

GLESv1Dispatch s_gles1;
GLESv2Dispatch s_gles2;

static_assert(offsetof(GLESv1Dispatch, initialized) == kGLESv1DispatchSlotCount * sizeof(void*));
static_assert(offsetof(GLESv2Dispatch, initialized) == kGLESv2DispatchSlotCount * sizeof(void*));

namespace {

template <class Table, size_t N>
void* findProc(const Table& table, const char* const (&names)[N], const char* name) {
    if (!name) return nullptr;
    void* found = nullptr;
    const char* slots = reinterpret_cast<const char*>(&table);
    for (size_t i = 0; i < N; ++i) {
        if (std::strcmp(names[i], name) == 0) {
            std::memcpy(&found, slots + i * sizeof(void*), sizeof(found));
        }
    }
    return found;
}

// Prints a stub's line: every call up to the first kFreeLines, then one line per kEvery calls
// with the running count, so a guest that calls unknown entry points cannot flood the log.
void reportUnimplemented(std::atomic<uint64_t>& calls, const char* line, const char* api) {
    constexpr uint64_t kFreeLines = 10;
    constexpr uint64_t kEvery = 1000;
    const uint64_t n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= kFreeLines) {
        std::fputs(line, stderr);
    } else if (n % kEvery == 0) {
        std::fprintf(stderr, "Called unimplemented %s API (%llu calls)\n", api,
                     static_cast<unsigned long long>(n));
    }
}

// The translator's bounded forms, which take the byte count of the caller's memory behind a
// pointer. They are no slots of the dispatch tables, but the decoder objects ask for them by
// name so that guest bytes reach the translator with their count.
struct NamedEntry {
    const char* name;
    void* entry;
};
template <class F>
void* entryOf(F* function) {
    return reinterpret_cast<void*>(function);
}
const NamedEntry kGles2BoundedEntries[] = {
    {"glTexImage2DWithDataSize", entryOf(&translator::gles2::glTexImage2DWithDataSize)},
    {"glTexSubImage2DWithDataSize", entryOf(&translator::gles2::glTexSubImage2DWithDataSize)},
    {"glTexImage3DWithDataSize", entryOf(&translator::gles2::glTexImage3DWithDataSize)},
    {"glTexSubImage3DWithDataSize", entryOf(&translator::gles2::glTexSubImage3DWithDataSize)},
    {"glCompressedTexImage2DWithDataSize",
     entryOf(&translator::gles2::glCompressedTexImage2DWithDataSize)},
    {"glCompressedTexSubImage2DWithDataSize",
     entryOf(&translator::gles2::glCompressedTexSubImage2DWithDataSize)},
    {"glCompressedTexImage3DWithDataSize",
     entryOf(&translator::gles2::glCompressedTexImage3DWithDataSize)},
    {"glCompressedTexSubImage3DWithDataSize",
     entryOf(&translator::gles2::glCompressedTexSubImage3DWithDataSize)},
    {"glReadPixelsWithDataSize", entryOf(&translator::gles2::glReadPixelsWithDataSize)},
    {"glDrawElementsWithDataSize", entryOf(&translator::gles2::glDrawElementsWithDataSize)},
    {"glDrawElementsInstancedWithDataSize",
     entryOf(&translator::gles2::glDrawElementsInstancedWithDataSize)},
    {"glDrawRangeElementsWithDataSize",
     entryOf(&translator::gles2::glDrawRangeElementsWithDataSize)},
    {"glShaderSourceWithDataSize", entryOf(&translator::gles2::glShaderSourceWithDataSize)},
};

// The translator keeps no byte count for these two arrays: the bounded names take the count and
// set the array as it stands.
void matrixIndexPointerWithDataSize(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer,
                                    GLsizei) {
    translator::gles1::glMatrixIndexPointerOES(size, type, stride, pointer);
}
void weightPointerWithDataSize(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer,
                               GLsizei) {
    translator::gles1::glWeightPointerOES(size, type, stride, pointer);
}

const NamedEntry kGles1BoundedEntries[] = {
    {"glTexImage2DWithDataSize", entryOf(&translator::gles1::glTexImage2DWithDataSize)},
    {"glTexSubImage2DWithDataSize", entryOf(&translator::gles1::glTexSubImage2DWithDataSize)},
    {"glCompressedTexImage2DWithDataSize",
     entryOf(&translator::gles1::glCompressedTexImage2DWithDataSize)},
    {"glCompressedTexSubImage2DWithDataSize",
     entryOf(&translator::gles1::glCompressedTexSubImage2DWithDataSize)},
    {"glReadPixelsWithDataSize", entryOf(&translator::gles1::glReadPixelsWithDataSize)},
    {"glDrawElementsWithDataSize", entryOf(&translator::gles1::glDrawElementsWithDataSize)},
    {"glVertexPointerWithDataSize", entryOf(&translator::gles1::glVertexPointerWithDataSize)},
    {"glColorPointerWithDataSize", entryOf(&translator::gles1::glColorPointerWithDataSize)},
    {"glNormalPointerWithDataSize", entryOf(&translator::gles1::glNormalPointerWithDataSize)},
    {"glTexCoordPointerWithDataSize", entryOf(&translator::gles1::glTexCoordPointerWithDataSize)},
    {"glPointSizePointerOESWithDataSize",
     entryOf(&translator::gles1::glPointSizePointerOESWithDataSize)},
    {"glMatrixIndexPointerOESWithDataSize", entryOf(&matrixIndexPointerWithDataSize)},
    {"glWeightPointerOESWithDataSize", entryOf(&weightPointerWithDataSize)},
};

// The bounded form named `name` once its table is filled, or null.
template <size_t N>
void* findBounded(const NamedEntry (&entries)[N], bool initialized, const char* name) {
    if (!name || !initialized) return nullptr;
    for (const NamedEntry& bounded : entries) {
        if (std::strcmp(bounded.name, name) == 0) return bounded.entry;
    }
    return nullptr;
}

std::atomic<uint64_t> s_gles1StubCalls{0};
std::atomic<uint64_t> s_gles2StubCalls{0};

}  // namespace

extern "C" long gles1_unimplemented() {
    reportUnimplemented(s_gles1StubCalls, "Called unimplemented GLESv1 API\n", "GLESv1");
    return 0;
}

extern "C" long gles2_unimplemented() {
    reportUnimplemented(s_gles2StubCalls, "Called unimplemented GLES API\n", "GLES");
    return 0;
}

bool gles1_dispatch_init(GLESv1Dispatch& table) {
    if (table.initialized) return true;
    gles1_dispatch_fill(table);
    table.initialized = true;
    return true;
}

bool gles2_dispatch_init(GLESv2Dispatch& table) {
    if (table.initialized) return true;
    gles2_dispatch_fill(table);
    table.initialized = true;
    return true;
}

void* gles1_dispatch_find_proc(const char* name) {
    if (void* slot = findProc(s_gles1, kGles1DispatchNames, name)) return slot;
    return findBounded(kGles1BoundedEntries, s_gles1.initialized, name);
}

void* gles2_dispatch_find_proc(const char* name) {
    if (void* slot = findProc(s_gles2, kGles2DispatchNames, name)) return slot;
    return findBounded(kGles2BoundedEntries, s_gles2.initialized, name);
}

void* gles1_dispatch_proc_or_stub(const char* name) {
    void* found = gles1_dispatch_find_proc(name);
    return found ? found : reinterpret_cast<void*>(&gles1_unimplemented);
}

void* gles2_dispatch_proc_or_stub(const char* name) {
    void* found = gles2_dispatch_find_proc(name);
    return found ? found : reinterpret_cast<void*>(&gles2_unimplemented);
}

Gles1DispatchLoader::Gles1DispatchLoader() {
    EglDispatchLoader::get();
    mOk = gles1_dispatch_init(s_gles1);
}

const GLESv1Dispatch* Gles1DispatchLoader::get() {
    static Gles1DispatchLoader* const loader = new Gles1DispatchLoader();
    return loader->mOk ? &s_gles1 : nullptr;
}

Gles2DispatchLoader::Gles2DispatchLoader() {
    EglDispatchLoader::get();
    mOk = gles2_dispatch_init(s_gles2);
}

const GLESv2Dispatch* Gles2DispatchLoader::get() {
    static Gles2DispatchLoader* const loader = new Gles2DispatchLoader();
    return loader->mOk ? &s_gles2 : nullptr;
}
