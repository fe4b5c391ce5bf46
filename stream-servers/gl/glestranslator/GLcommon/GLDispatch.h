#pragma once

#include <functional>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatchEntries.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLESVersion.h"

class GlLibrary;

// The host GL function table. Every host GL call of the translators goes through one of the
// process-wide entries (static members named like the host entry points, inherited from
// GLDispatchEntries); the object itself holds only the loaded flag and the version of the
// first completed load. A null entry must never be called.
class GLDispatch : public GLDispatchEntries {
public:
    using GetProcAddressFunc = std::function<void*(const char*)>;

    GLDispatch();

    // Fills the table once per process; the calling thread has a host context current.
    // Groups 1 to 6 are always resolved, the GLES 3.0 group when `version` is GLES_3_0 or
    // more or the host has GLES 3.0 entry points, the GLES 3.1 group likewise. Entries already
    // set are kept. Returns true when the table is loaded (now or before); false when the
    // host lacks entry points every context needs, in which case the table stays unloaded
    // and the next call resumes. An empty `getProcAddress` meeting an extension-kind name
    // that the library lacks throws std::bad_function_call, leaving the table unloaded.
    bool loadFunctions(GLESVersion version, GlLibrary* glLib, GetProcAddressFunc getProcAddress);

    // The version passed to the first completed load; GLES_NONE before it.
    GLESVersion getGLESVersion() const { return m_version; }
    bool isLoaded() const;

    // Highest GLES version whose entry points a host has, from its GL_VERSION string:
    // "OpenGL ES <major>.<minor>..." for a GLES host, "<major>.<minor>..." for desktop GL
    // (3.0 brings the GLES 3.0 entry points, 4.3 those of GLES 3.1). GLES_NONE when the string
    // is null or unreadable.
    static GLESVersion hostGlesVersion(const char* versionString);

private:
    bool m_isLoaded = false;
    GLESVersion m_version = GLES_NONE;
};
