#pragma once

// Typed stand-ins for the GLES 2/3 lookup's unimplemented stub. The lookup answers one untyped
// function for every name it does not serve; a table that stores it in a pointer of another
// signature and calls it there calls it through the wrong type. A table filled by name stores,
// instead, the stub of the entry's own type, and tells an absent entry by comparing with that.

#include <type_traits>

#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {

template <class F>
struct Gles2TypedStub;

template <class R, class... Args>
struct Gles2TypedStub<R (*)(Args...)> {
    // Writes the lookup stub's line and returns a zero value.
    static R call(Args...) {
        gles2_unimplemented();
        if constexpr (!std::is_void_v<R>) return R{};
    }
};

// What a table entry of type F holds for a lookup answer: the typed stub when the lookup
// answered its unimplemented stub, else the answer itself.
template <class F>
F gles2EntryFromLookup(void* answer) {
    if (answer == reinterpret_cast<void*>(&gles2_unimplemented)) return &Gles2TypedStub<F>::call;
    return reinterpret_cast<F>(answer);
}

// Whether a table entry is the typed stub, that is, the lookup did not serve its name.
template <class F>
bool gles2EntryAbsent(F entry) {
    return entry == &Gles2TypedStub<F>::call;
}

}  // namespace nimbrel
