#include "stream-servers/gl/glestranslator/GLcommon/HostGlLibrary.h"

#include "base/Log.h"
#include "base/SharedLibrary.h"

using tavoro::base::SharedLibrary;

namespace {

SharedLibrary* openLibrary(const char* name, bool required) {
    char error[256] = {};
    SharedLibrary* lib = SharedLibrary::open(name, error, sizeof(error));
    if (!lib && required) {
        ERR("%s: Could not open GL library %s [%s]", "HostGlLibrary", name, error);
    }
    return lib;
}

}  // namespace

HostGlLibrary::HostGlLibrary(Kind kind) : m_kind(kind) {
    if (kind == Kind::Gles) {
        m_main = openLibrary("libGLESv2.so.2", true);
        m_extra = openLibrary("libGLESv1_CM.so.1", false);
    } else {
        m_main = openLibrary("libGL.so.1", true);
    }
}

void* HostGlLibrary::findSymbol(const char* name) {
    if (!name) return nullptr;
    if (m_main) {
        if (void* p = m_main->findSymbol(name)) return p;
    }
    if (m_extra) return m_extra->findSymbol(name);
    return nullptr;
}
