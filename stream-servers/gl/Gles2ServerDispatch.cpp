// Fills the GLES 2/3 server context by name from a lookup.

#include <string>

#include "decoders/gles2_server_context.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

int gles2_server_context_t::initDispatchByName(void* (*getProc)(const char* name, void* data),
                                               void* data) {
    // A fresh context holds every entry's typed stub.
    static const gles2_server_context_t kStubs;
    const void* const untypedStub = reinterpret_cast<void*>(&gles2_unimplemented);
    std::string name;
    for (const gles2_command_info& command : gles2_commands) {
        // A sized entry takes the translator's bounded form, which has its own name.
        name = command.name;
        if (command.sized) name += "WithDataSize";
        void* proc = getProc(name.c_str(), data);
        // The lookup's one untyped stub is never called through an entry's type.
        if (!proc || proc == untypedStub) proc = kStubs.entry(command.position);
        setEntry(command.position, proc);
    }
    return 0;
}
