#pragma once

// Forwarding of client-API extension functions. eglGetProcAddress hands out one wrapper per
// name, valid whatever context is current later; at call time the wrapper runs the function
// that the translator of the calling thread's current context supplied for that name, or does
// nothing (returning 0) when there is no current context or the translator has none.

#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

namespace ClientAPIExts {

constexpr int kFunctionCount = 48;
// One table per GLES version 1 to 4, at index version - 1.
constexpr int kTableCount = 4;

struct FunctionRow {
    const char* name;
    void* wrapper;
};
// The names and their wrappers in row order (generated).
extern const FunctionRow kFunctions[kFunctionCount];

// The wrapper of the name (exact match), or null.
void* getProcAddress(const char* name);
// Fills the table at `index` from the translator's lookup, one row after another; a row the
// translator does not know stays null. The caller serialises fills.
void initClientFuncs(const GLESiface* iface, int index);
// The function of `row` in the table of the calling thread's current context's version, or
// null.
void* entryOfCurrentContext(int row);

}  // namespace ClientAPIExts
