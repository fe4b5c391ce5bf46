#pragma once

// What every GLES 1.x entry point does first: find the calling thread's GLES 1.x context and
// report a failed argument check.

#include <atomic>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLcommon/CurrentContext.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

namespace translator::gles1 {

namespace detail {
// The EGL layer's interface, as the last interface-table fetch gave it.
extern std::atomic<EGLiface*> g_eglIface;
}  // namespace detail

inline EGLiface* eglIface() { return detail::g_eglIface.load(std::memory_order_acquire); }
// Stores the EGL layer's interface (replacing an earlier one) and returns the translator's
// interface table.
GLESiface* takeEglIface(const EGLiface* iface);

// The "null s_eglIface" or "null ctx" line; returns null.
[[gnu::cold]] GLEScmContext* frameContextMissing(const char* file, const char* function,
                                                 int line, bool noIface);

// The calling thread's current GLES 1.x context, or null after the "null s_eglIface" or
// "null ctx" line (a context of the other translator, or one that could not be set up, counts
// as none).
inline GLEScmContext* frameContext(const char* file, const char* function, int line) {
    EGLiface* iface = eglIface();
    if (iface) [[likely]] {
        GLEScontext* current = ::translator::current::context(iface);
        if (current && current->entryKind() == GLEScontext::EntryKind::Gles1) [[likely]] {
            auto* ctx = static_cast<GLEScmContext*>(current);
            ctx->countEntry();
            return ctx;
        }
    }
    return frameContextMissing(file, function, line, iface == nullptr);
}

// The "error 0x%x" line, then the code becomes the context's pending error.
[[gnu::cold]] void frameError(GLEScmContext* ctx, const char* file, const char* function,
                              int line, GLenum error);

}  // namespace translator::gles1

#ifndef GLES1_SOURCE_FILE
#define GLES1_SOURCE_FILE __FILE__
#endif

#define GLES1_CTX_OR_RETURN(...)                                                   \
    GLEScmContext* ctx =                                                          \
        ::translator::gles1::frameContext(GLES1_SOURCE_FILE, __func__, __LINE__); \
    if (!ctx) return __VA_ARGS__

#define GLES1_ERROR_IF(condition, error, ...)                                                 \
    do {                                                                                      \
        if (condition) [[unlikely]] {                                                         \
            ::translator::gles1::frameError(ctx, GLES1_SOURCE_FILE, __func__, __LINE__, (error)); \
            return __VA_ARGS__;                                                               \
        }                                                                                     \
    } while (0)
