// Fills the GLES 2/3 server context by name from a lookup.

#include "decoders/gles2_server_context.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/GlesServerDispatch.h"

int gles2_server_context_t::initDispatchByName(void* (*getProc)(const char* name, void* data),
                                               void* data) {
    return nimbrel::fillServerContextByName(this, gles2_commands, getProc, data,
                                            reinterpret_cast<void*>(&gles2_unimplemented));
}
