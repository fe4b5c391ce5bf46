#pragma once

// The process-wide GLES function tables of the GL emulation: GLESv1Dispatch for GLES 1.x
// contexts and GLESv2Dispatch for GLES 2.0-3.2 contexts, bound slot by slot to the translators
// linked into the library, and the by-name lookups the GLES decoders build their own tables
// with.

#include "stream-servers/gl/GlesDispatch.h"

// The two tables, zero until filled.
extern GLESv1Dispatch s_gles1;
extern GLESv2Dispatch s_gles2;

// Fill a table once (a second call changes nothing); return true.
bool gles1_dispatch_init(GLESv1Dispatch& table);
bool gles2_dispatch_init(GLESv2Dispatch& table);

// The current value of the slot named exactly `name`, or null (no such slot, or not filled).
// Once its table is filled, each lookup also answers the names of its translator's
// bounded forms (glTexImage2DWithDataSize, glReadPixelsWithDataSize, glDrawElementsWithDataSize,
// glShaderSourceWithDataSize and the like).
void* gles1_dispatch_find_proc(const char* name);
void* gles2_dispatch_find_proc(const char* name);
// The find result, or the table's stub when it is null.
void* gles1_dispatch_proc_or_stub(const char* name);
void* gles2_dispatch_proc_or_stub(const char* name);

// The stubs: callable in place of any entry point (the x86-64 and AArch64 calling conventions
// let a caller pass arguments a callee ignores); each writes its line to standard error (the
// first few calls, then every 1000th with a count) and returns zero in the integer result
// register, whatever the caller's signature.
extern "C" long gles1_unimplemented();
extern "C" long gles2_unimplemented();

class Gles1DispatchLoader {
public:
    // The filled table, or null when filling failed. Fills the EGL table first.
    static const GLESv1Dispatch* get();

private:
    Gles1DispatchLoader();
    bool mOk = false;
};

class Gles2DispatchLoader {
public:
    static const GLESv2Dispatch* get();

private:
    Gles2DispatchLoader();
    bool mOk = false;
};
