#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlLibrary.h"

namespace {

constexpr GLenum kGlRenderer = 0x1F01;  // GL_RENDERER
constexpr GLenum kGlVersion = 0x1F02;   // GL_VERSION

// Serialises loads; serves this table alone.
std::mutex& loadLock() {
    static std::mutex lock;
    return lock;
}

// Desktop double-precision entries and their GLES single-precision counterparts.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"glDepthRange", "glDepthRangef"},
    {"glDepthRangef", "glDepthRange"},
    {"glClearDepth", "glClearDepthf"},
    {"glClearDepthf", "glClearDepth"},
};

const char* aliasOf(const char* name) {
    for (const auto& [from, to] : kAliases) {
        if (std::strcmp(from, name) == 0) return to;
    }
    return nullptr;
}

class LibraryResolver final : public GLDispatchResolver {
public:
    LibraryResolver(GlLibrary* lib, GLDispatch::GetProcAddressFunc& getProcAddress)
        : m_lib(lib), m_getProcAddress(getProcAddress) {}

    void* resolve(GLDispatchKind kind, const char* name) override {
        if (void* p = find(name)) return p;
        if (kind == GLDispatchKind::Extension) {
            return m_getProcAddress(name);  // same plain name; null is stored as null
        }
        std::string suffixed(name);
        const size_t base = suffixed.size();
        for (const char* suffix : {"OES", "EXT", "ARB"}) {
            suffixed.resize(base);
            suffixed += suffix;
            if (void* p = find(suffixed.c_str())) return p;
        }
        if (const char* alias = aliasOf(name)) return find(alias);
        return nullptr;
    }

    void* find(const char* name) { return m_lib ? m_lib->findSymbol(name) : nullptr; }

private:
    GlLibrary* m_lib;
    GLDispatch::GetProcAddressFunc& m_getProcAddress;
};

// Entries that every translator context calls without testing them first.
const char* missingMinimumEntry() {
    const std::pair<const char*, bool> required[] = {
        {"glGetString", GLDispatch::glGetString != nullptr},
        {"glGetIntegerv", GLDispatch::glGetIntegerv != nullptr},
        {"glGetError", GLDispatch::glGetError != nullptr},
        {"glBindTexture", GLDispatch::glBindTexture != nullptr},
        {"glGenTextures", GLDispatch::glGenTextures != nullptr},
        {"glDeleteTextures", GLDispatch::glDeleteTextures != nullptr},
        {"glTexImage2D", GLDispatch::glTexImage2D != nullptr},
        {"glTexParameteri", GLDispatch::glTexParameteri != nullptr},
        {"glPixelStorei", GLDispatch::glPixelStorei != nullptr},
        {"glReadPixels", GLDispatch::glReadPixels != nullptr},
        {"glEnable", GLDispatch::glEnable != nullptr},
        {"glDisable", GLDispatch::glDisable != nullptr},
        {"glViewport", GLDispatch::glViewport != nullptr},
        {"glClear", GLDispatch::glClear != nullptr},
        {"glClearColor", GLDispatch::glClearColor != nullptr},
        {"glDrawArrays", GLDispatch::glDrawArrays != nullptr},
        {"glFlush", GLDispatch::glFlush != nullptr},
        {"glFinish", GLDispatch::glFinish != nullptr},
    };
    for (const auto& [name, present] : required) {
        if (!present) return name;
    }
    return nullptr;
}

}  // namespace

GLDispatch::GLDispatch() : m_isLoaded(false) {}

bool GLDispatch::isLoaded() const {
    std::lock_guard<std::mutex> guard(loadLock());
    return m_isLoaded;
}

GLESVersion GLDispatch::hostGlesVersion(const char* versionString) {
    if (!versionString) return GLES_NONE;
    static constexpr char kEsPrefix[] = "OpenGL ES";
    const char* p = versionString;
    const bool es = std::strncmp(p, kEsPrefix, sizeof(kEsPrefix) - 1) == 0;
    if (es) {
        p += sizeof(kEsPrefix) - 1;
        if (std::strncmp(p, "-CM", 3) == 0 || std::strncmp(p, "-CL", 3) == 0) p += 3;
        while (*p == ' ') ++p;
    }
    int major = 0;
    int minor = 0;
    if (std::sscanf(p, "%d.%d", &major, &minor) != 2) return GLES_NONE;
    if (es) {
        if (major >= 3) return minor >= 1 || major > 3 ? GLES_3_1 : GLES_3_0;
        return major == 2 ? GLES_2_0 : GLES_1_0;
    }
    if (major > 4 || (major == 4 && minor >= 3)) return GLES_3_1;
    if (major >= 3) return GLES_3_0;
    return GLES_2_0;
}

bool GLDispatch::loadFunctions(GLESVersion version, GlLibrary* glLib,
                               GetProcAddressFunc getProcAddress) {
    // Our copy of the callable goes when this returns or throws.
    GetProcAddressFunc callable = std::move(getProcAddress);
    std::lock_guard<std::mutex> guard(loadLock());
    if (m_isLoaded) return true;

    LibraryResolver resolver(glLib, callable);
    for (unsigned group = 1; group <= 6; ++group) {
        resolveGroup(group, resolver);
    }
    // The GLES 3.0 and 3.1 entries are resolved whenever the host has them, so that a guest
    // version raised after this load never meets a null entry.
    GLESVersion gate = version;
    if (glGetString) {
        const GLESVersion host =
            hostGlesVersion(reinterpret_cast<const char*>(glGetString(kGlVersion)));
        if (host > gate) gate = host;
    }
    if (gate >= GLES_3_0) resolveGroup(7, resolver);
    if (gate >= GLES_3_1) resolveGroup(8, resolver);

    if (glGetString) {
        const char* renderer = reinterpret_cast<const char*>(glGetString(kGlRenderer));
        static constexpr char kMorvel[] = "MORVEL";
        if (renderer && std::strncmp(renderer, kMorvel, sizeof(kMorvel) - 1) == 0) {
            if (void* p = resolver.find("glGetTexImageMORVEL")) {
                glGetTexImage = reinterpret_cast<decltype(glGetTexImage)>(p);
            }
        }
    }

    if (const char* missing = missingMinimumEntry()) {
        ERR("GLDispatch::loadFunctions: the host GL library lacks %s; the function table is "
            "not loaded",
            missing);
        return false;
    }
    m_isLoaded = true;
    m_version = version;
    return true;
}
