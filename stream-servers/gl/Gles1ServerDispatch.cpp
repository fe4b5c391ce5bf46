// Fills the GLES 1.x server context by name from a lookup.

#include "decoders/gles1_server_context.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/GlesServerDispatch.h"

int gles1_server_context_t::initDispatchByName(void* (*getProc)(const char* name, void* data),
                                               void* data) {
    return nimbrel::fillServerContextByName(this, gles1_commands, getProc, data,
                                            reinterpret_cast<void*>(&gles1_unimplemented));
}
