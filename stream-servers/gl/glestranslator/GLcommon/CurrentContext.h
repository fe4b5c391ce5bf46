#pragma once

// The calling thread's current translator context, as the entry points of both GLES
// translators find it on every call: through the address the EGL layer keeps it at, fetched
// once per thread, rather than through a call into the EGL layer.

#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

namespace translator::current {

namespace detail {
// The slot the calling thread last fetched, and the interface function that gave it (an
// interface that answers with another function has other slots).
struct Slot {
    GLEScontext* const* (*fetch)() = nullptr;
    GLEScontext* const* slot = nullptr;
};
inline thread_local Slot t_slot;

[[gnu::noinline]] inline GLEScontext* contextFetchingSlot(const EGLiface* iface) {
    if (!iface->getGLESContextSlot) {
        return iface->getGLESContext ? iface->getGLESContext() : nullptr;
    }
    GLEScontext* const* slot = iface->getGLESContextSlot();
    t_slot = Slot{iface->getGLESContextSlot, slot};
    return slot ? *slot : nullptr;
}
}  // namespace detail

// The context current on the calling thread according to `iface` (not null), or null.
inline GLEScontext* context(const EGLiface* iface) {
    const detail::Slot& cached = detail::t_slot;
    if (cached.slot && cached.fetch == iface->getGLESContextSlot) [[likely]] return *cached.slot;
    return detail::contextFetchingSlot(iface);
}

}  // namespace translator::current
