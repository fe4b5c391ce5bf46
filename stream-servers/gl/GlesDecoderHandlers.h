#pragma once

// What the GLES decoder objects' handlers share: their log line, the widening of a 32-bit
// buffer offset into GL's pointer argument and the EGL-image entries.

#include <cstdint>

#include "stream-servers/gl/EmulatedEglImage.h"

namespace nimbrel {

// A handler's line on standard error, after its name. A guest can provoke these at will, so
// past the first lines only every 1000th is written.
void handlerLog(const char* handler, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// An offset into the bound buffer object as GL's pointer argument.
inline const void* offsetPointer(uint32_t offset) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(offset));
}

// The entries that make an EGL image a texture's or a renderbuffer's storage, over the table
// `*Shared` fills: an image the guest's process may not use is passed on as an unknown one.
template <auto* Shared>
struct GuestEglImageEntries {
    static void texture(unsigned int target, void* image) {
        (*Shared)->glEGLImageTargetTexture2DOES(
            target, guestEglImage("glEGLImageTargetTexture2DOES", image));
    }
    static void renderbuffer(unsigned int target, void* image) {
        (*Shared)->glEGLImageTargetRenderbufferStorageOES(
            target, guestEglImage("glEGLImageTargetRenderbufferStorageOES", image));
    }
    template <class Table>
    static void install(Table& table) {
        table.glEGLImageTargetTexture2DOES = &texture;
        table.glEGLImageTargetRenderbufferStorageOES = &renderbuffer;
    }
};

}  // namespace nimbrel
