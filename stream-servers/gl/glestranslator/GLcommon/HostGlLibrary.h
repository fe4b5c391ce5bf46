#pragma once

#include "stream-servers/gl/glestranslator/GLcommon/GlLibrary.h"

namespace tavoro::base {
class SharedLibrary;
}

// A GlLibrary over the host's GL shared libraries, opened with dlopen.
//  - GLES host: libGLESv2.so.2, and libGLESv1_CM.so.1 for the GLES 1 names the former lacks;
//  - desktop host: libGL.so.1.
class HostGlLibrary : public GlLibrary {
public:
    enum class Kind { Gles, Desktop };

    // Opens the libraries of that host kind. When none opens, writes an error line and every
    // lookup misses.
    explicit HostGlLibrary(Kind kind);

    void* findSymbol(const char* name) override;

    Kind kind() const { return m_kind; }
    // True when at least the main library of the kind opened.
    bool isOpen() const { return m_main != nullptr; }

private:
    Kind m_kind;
    tavoro::base::SharedLibrary* m_main = nullptr;
    tavoro::base::SharedLibrary* m_extra = nullptr;  // GLES 1 library of a GLES host
};
