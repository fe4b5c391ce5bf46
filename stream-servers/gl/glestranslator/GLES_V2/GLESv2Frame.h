#pragma once

// What every GLES 2/3 entry point does first: find the calling thread's GLES 2/3 context and
// report a failed argument check.

#include <atomic>
#include <cstdio>

#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLcommon/CurrentContext.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

namespace translator::gles2 {

namespace detail {
// The EGL layer's interface, as the last interface-table fetch gave it.
extern std::atomic<EGLiface*> g_eglIface;
}  // namespace detail

inline EGLiface* eglIface() { return detail::g_eglIface.load(std::memory_order_acquire); }
// Stores the EGL layer's interface (replacing an earlier one) and returns the translator's
// interface table.
GLESiface* takeEglIface(const EGLiface* iface);

// The "null s_eglIface" or "null ctx" line; returns null.
[[gnu::cold]] GLESv2Context* frameContextMissing(const char* file, const char* function,
                                                 int line, bool noIface);

// The calling thread's current GLES 2/3 context, or null after the "null s_eglIface" or
// "null ctx" line (a thread whose current context belongs to another translator, or whose
// context could not be set up, has none either).
inline GLESv2Context* frameContext(const char* file, const char* function, int line) {
    EGLiface* iface = eglIface();
    if (iface) [[likely]] {
        GLEScontext* current = ::translator::current::context(iface);
        if (current && current->entryKind() == GLEScontext::EntryKind::Gles2) [[likely]] {
            return static_cast<GLESv2Context*>(current);
        }
    }
    return frameContextMissing(file, function, line, iface == nullptr);
}

// The "error 0x%x" line, then the code becomes the context's pending error.
[[gnu::cold]] void frameError(GLESv2Context* ctx, const char* file, const char* function,
                              int line, GLenum error);

// The host buffer behind a guest buffer name; 0 without a share group or for an unknown name.
GLuint hostBufferName(GLESv2Context* ctx, GLuint buffer);

}  // namespace translator::gles2

// The file named in log lines; a file holding entries of another source file names that one.
#ifndef GLES2_SOURCE_FILE
#define GLES2_SOURCE_FILE __FILE__
#endif

#define GLES2_CTX_OR_RETURN(...)                                                    \
    GLESv2Context* ctx =                                                           \
        ::translator::gles2::frameContext(GLES2_SOURCE_FILE, __func__, __LINE__);  \
    if (!ctx) return __VA_ARGS__

#define GLES2_ERROR_IF(condition, error, ...)                                           \
    do {                                                                                \
        if (condition) [[unlikely]] {                                                   \
            ::translator::gles2::frameError(ctx, GLES2_SOURCE_FILE, __func__, __LINE__, (error)); \
            return __VA_ARGS__;                                                         \
        }                                                                               \
    } while (0)
