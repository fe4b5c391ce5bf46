#pragma once

// Fills a generated GLES server context by name from a lookup: each command's named entry in
// table order (a sized entry takes the translator's bounded form, which has its own name); a
// name the lookup does not serve, or answers with its one untyped stub, keeps the entry's typed
// stub, so that the untyped stub is never called through an entry's type. Companion entries are
// left as they are.

#include <string>

namespace nimbrel {

template <class Context, class Commands>
int fillServerContextByName(Context* context, const Commands& commands,
                            void* (*getProc)(const char* name, void* data), void* data,
                            const void* untypedStub) {
    // A fresh context holds every entry's typed stub.
    static const Context kStubs;
    std::string name;
    for (const auto& command : commands) {
        name = command.name;
        if (command.sized) name += "WithDataSize";
        void* proc = getProc(name.c_str(), data);
        if (!proc || proc == untypedStub) proc = kStubs.entry(command.position);
        context->setEntry(command.position, proc);
    }
    return 0;
}

}  // namespace nimbrel
