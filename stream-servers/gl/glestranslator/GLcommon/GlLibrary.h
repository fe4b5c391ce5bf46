#pragma once

// The host GL library that the EGL translator opened. The translators borrow it and never
// free it.
class GlLibrary {
public:
    virtual ~GlLibrary() = default;
    // Address of the library's entry point of that name, or null when the library does not
    // have it. Logs nothing.
    virtual void* findSymbol(const char* name) = 0;
};
