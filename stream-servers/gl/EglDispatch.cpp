#include "stream-servers/gl/EglDispatch.h"

#include <cstring>
#include <type_traits>

#include "stream-servers/gl/glestranslator/EGL/EglImp.h"
#include "stream-servers/gl/glestranslator/EGL/EglSnapshot.h"

EGLDispatch s_egl;

const char* const kEglDispatchNames[kEGLDispatchSlotCount] = {
#define NIMBREL_EGL_NAME(ret, name, params) #name,
    NIMBREL_EGL_DISPATCH_SLOTS(NIMBREL_EGL_NAME)
#undef NIMBREL_EGL_NAME
};

namespace translator {
// Stand-ins found by the lookups below for the entries the translator does not have.
namespace {
#define NIMBREL_EGL_ABSENT(ret, name, params) [[maybe_unused]] constexpr std::nullptr_t name = nullptr;
NIMBREL_EGL_DISPATCH_SLOTS(NIMBREL_EGL_ABSENT)
#undef NIMBREL_EGL_ABSENT
}  // namespace

namespace egl {
namespace {

// The table's pre-save slot takes the stream the other context slots take; the translator's
// pre-save writes nothing. Found by the binding below before the translator's own entry.
EGLBoolean EGLAPIENTRY eglPreSaveContext(EGLDisplay display, EGLContext context,
                                         tavoro::base::Stream*) {
    return translator::egl::eglPreSaveContext(display, context);
}

template <class Slot, class Entry>
void bindSlot(Slot& slot, Entry entry) {
    if constexpr (std::is_null_pointer_v<Entry>) {
        slot = nullptr;
    } else {
        slot = entry;
    }
}

// The slots the translator's own eglGetProcAddress is asked for first.
constexpr size_t kLookedUpFirst = 22;
constexpr size_t kLookedUpLast = 40;

void fillDispatch(EGLDispatch& table) {
#define NIMBREL_EGL_BIND(ret, name, params) bindSlot(table.name, name);
    NIMBREL_EGL_DISPATCH_SLOTS(NIMBREL_EGL_BIND)
#undef NIMBREL_EGL_BIND
    if (!table.eglGetProcAddress) return;
    char* slots = reinterpret_cast<char*>(&table);
    for (size_t i = kLookedUpFirst; i <= kLookedUpLast; ++i) {
        if (void* found = table.eglGetProcAddress(kEglDispatchNames[i])) {
            std::memcpy(slots + i * sizeof(void*), &found, sizeof(found));
        }
    }
}

}  // namespace
}  // namespace egl
}  // namespace translator

static_assert(offsetof(EGLDispatch, initialized) == kEGLDispatchSlotCount * sizeof(void*),
              "the slot list and the slot count differ");

bool init_egl_dispatch() {
    if (s_egl.initialized) return true;
    translator::egl::fillDispatch(s_egl);
    s_egl.initialized = true;
    return true;
}

EglDispatchLoader::EglDispatchLoader() : mOk(init_egl_dispatch()) {}

const EGLDispatch* EglDispatchLoader::get() {
    static EglDispatchLoader* const loader = new EglDispatchLoader();
    return loader->mOk ? &s_egl : nullptr;
}
