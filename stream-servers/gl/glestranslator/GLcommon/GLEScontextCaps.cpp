// Host capabilities and the strings reported to guests.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/Log.h"
#include "base/StringFormat.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/gl/glestranslator/GLcommon/CompressedTextures.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace {

// One set of reported strings, built once: every build of a set gives the same texts for one
// host, so readers without the lock only ever see one value.
struct ReportedStrings {
    std::mutex buildLock;
    std::atomic<bool> built{false};
    std::string vendor;
    std::string renderer;
    std::string version;
};

ReportedStrings& reportedStrings(GLEScontext::CapsKind kind) {
    static ReportedStrings sets[3];
    return sets[static_cast<int>(kind)];
}

bool hasExtension(const char* extensions, const char* name) {
    return extensions && std::strstr(extensions, name) != nullptr;
}

// A whole space-separated name of the list: "GL_EXT_semaphore" is not found in a list that
// holds only "GL_EXT_semaphore_fd".
bool hasExtensionToken(const char* extensions, const char* name) {
    return tavoro::base::hasSpaceSeparatedWord(extensions, name);
}

const char* orNotAvailable(const char* text) { return text ? text : "N/A"; }

// Compares the host's compressed formats with every format of both families; false flags for
// a family with any format missing.
void probeNativeCompressedFormats(GLSupport& caps) {
    GLint count = 0;
    D::glGetIntegerv(GL_NUM_COMPRESSED_TEXTURE_FORMATS, &count);
    if (count < 1) {
        caps.allEtc2Native = false;
        caps.allAstcNative = false;
        return;
    }
    std::map<GLenum, bool> found;
    int knownEtc2 = 0;
    int knownAstc = 0;
    forEachEtcFormat([&](GLenum format) {
        found[format] = false;
        ++knownEtc2;
    });
    forEachAstcFormat([&](GLenum format) {
        found[format] = false;
        ++knownAstc;
    });
    std::vector<GLint> formats(static_cast<size_t>(count), 0);
    D::glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS, formats.data());
    int foundEtc2 = 0;
    int foundAstc = 0;
    for (GLint value : formats) {
        const GLenum format = static_cast<GLenum>(value);
        if (isEtc2Format(format)) {
            found[format] = true;
            ++foundEtc2;
        } else if (isAstcFormat(format)) {
            found[format] = true;
            ++foundAstc;
        }
    }
    auto reportMissing = [&found]() {
        for (const auto& [format, present] : found) {
            if (!present) ERR("Not found: 0x%x", format);
        }
    };
    if (foundEtc2 != knownEtc2) {
        ERR("Not supporting etc2: %d vs %d", foundEtc2, knownEtc2);
        reportMissing();
    }
    if (foundAstc != knownAstc) {
        ERR("Not supporting astc: %d vs %d", foundAstc, knownAstc);
        reportMissing();
    }
    caps.allEtc2Native = foundEtc2 == knownEtc2;
    caps.allAstcNative = foundAstc == knownAstc;
}

}  // namespace

GLSupport& GLEScontext::capsOfKind(CapsKind kind) {
    static GLSupport records[3];
    return records[static_cast<int>(kind)];
}

std::string& GLEScontext::extensionStringSlot(CapsKind kind) {
    static std::string* strings[3] = {};
    std::string*& slot = strings[static_cast<int>(kind)];
    if (!slot) slot = new std::string();  // lives for the process
    return *slot;
}

GLEScontext::CapsKind GLEScontext::capsKind(bool isGles1) const {
    if (isGles1) return CapsKind::Gles1;
    return m_glesMajorVersion == 3 && m_glesMinorVersion == 1 ? CapsKind::Gles31
                                                              : CapsKind::Gles2;
}

std::string GLEScontext::getHostExtensionsString(GLDispatch*) {
    std::string result;
    GLint count = 0;
    if (D::glGetStringi) {
        D::glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        if (D::glGetError() == GL_NO_ERROR) {
            for (GLint i = 0; i < count; ++i) {
                const char* name = reinterpret_cast<const char*>(
                    D::glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
                if (!name) continue;
                if (!result.empty()) result += ' ';
                result += name;
            }
        }
    }
    if (!D::glGetStringi || count == 0) {
        const char* all = reinterpret_cast<const char*>(D::glGetString(GL_EXTENSIONS));
        if (all) result = all;
    }
    if (!result.empty()) {
        if (result.front() != ' ') result.insert(result.begin(), ' ');
        if (result.back() != ' ') result += ' ';
    }
    return result;
}

void GLEScontext::initCapsLocked(const char* ext, GLSupport& caps) {
    constexpr GLenum kMaxLights = 0x0D31;
    constexpr GLenum kMaxClipPlanes = 0x0D32;
    constexpr GLenum kMaxTextureUnits = 0x84E2;
    D::glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &caps.maxVertexAttribs);
    if (caps.maxVertexAttribs > 16) caps.maxVertexAttribs = 16;
    D::glGetIntegerv(kMaxClipPlanes, &caps.maxClipPlanes);
    D::glGetIntegerv(kMaxLights, &caps.maxLights);
    D::glGetIntegerv(GL_MAX_TEXTURE_SIZE, &caps.maxTexSize);
    D::glGetIntegerv(kMaxTextureUnits, &caps.maxTexUnits);
    const bool coreOrGles = ::isCoreProfile() || isGles2Gles();
    if (coreOrGles && caps.maxTexUnits == 0) caps.maxTexUnits = 8;
    D::glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &caps.maxTexImageUnits);
    D::glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &caps.maxCombinedTexImageUnits);
    D::glGetIntegerv(GL_MAX_TRANSFORM_FEEDBACK_SEPARATE_ATTRIBS,
                     &caps.maxTransformFeedbackSeparateAttribs);
    D::glGetIntegerv(GL_MAX_UNIFORM_BUFFER_BINDINGS, &caps.maxUniformBufferBindings);
    D::glGetIntegerv(GL_MAX_ATOMIC_COUNTER_BUFFER_BINDINGS, &caps.maxAtomicCounterBufferBindings);
    D::glGetIntegerv(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS, &caps.maxShaderStorageBufferBindings);
    D::glGetIntegerv(GL_MAX_DRAW_BUFFERS, &caps.maxDrawBuffers);
    D::glGetIntegerv(GL_MAX_VERTEX_ATTRIB_BINDINGS, &caps.maxVertexAttribBindings);

    if (tavoro::featurecontrol::isEnabled(tavoro::featurecontrol::NativeTextureDecompression)) {
        probeNativeCompressedFormats(caps);
    }

    D::glGetError();  // queries this host does not know
    caps.glslVersion =
        Version(reinterpret_cast<const char*>(D::glGetString(GL_SHADING_LANGUAGE_VERSION)));
    const Version hostVersion(reinterpret_cast<const char*>(D::glGetString(GL_VERSION)));

    if (hasExtension(ext, "GL_EXT_bgra ")) {
        caps.bgra = true;
    } else if (isGles2Gles()) {
        if (hasExtension(ext, "GL_EXT_texture_format_BGRA8888")) caps.bgra = true;
    } else if (hostVersion >= Version(1, 2, 0)) {
        caps.bgra = true;
    }

    auto set = [](bool& flag, bool condition) {
        if (condition) flag = true;
    };
    const bool core = ::isCoreProfile();
    set(caps.framebufferObjects, core || hasExtension(ext, "GL_EXT_framebuffer_object "));
    set(caps.vertexBlend, hasExtension(ext, "GL_ARB_vertex_blend "));
    set(caps.matrixPalette, hasExtension(ext, "GL_ARB_matrix_palette "));
    set(caps.packedDepthStencil, hasExtension(ext, "GL_EXT_packed_depth_stencil ") ||
                                     hasExtension(ext, "GL_OES_packed_depth_stencil "));
    set(caps.readFormat, hasExtension(ext, "GL_OES_read_format "));
    set(caps.halfFloatPixel, hasExtension(ext, "GL_ARB_half_float_pixel ") ||
                                 hasExtension(ext, "GL_OES_texture_half_float "));
    set(caps.nvHalfFloat, hasExtension(ext, "GL_NV_half_float "));
    set(caps.halfFloatVertex, hasExtension(ext, "GL_ARB_half_float_vertex ") ||
                                  hasExtension(ext, "GL_OES_vertex_half_float "));
    set(caps.generateMipmap, hasExtension(ext, "GL_SGIS_generate_mipmap "));
    set(caps.es2Compatibility, hasExtension(ext, "GL_ARB_ES2_compatibility ") || isGles2Gles());
    set(caps.standardDerivatives, hasExtension(ext, "GL_OES_standard_derivatives "));
    set(caps.npotTextures, core || hasExtension(ext, "GL_ARB_texture_non_power_of_two") ||
                               hasExtension(ext, "GL_OES_texture_npot"));
    set(caps.colorBufferFloat, core || hasExtension(ext, "GL_ARB_color_buffer_float") ||
                                   hasExtension(ext, "GL_EXT_color_buffer_float"));
    set(caps.colorBufferHalfFloat, core || hasExtension(ext, "GL_EXT_color_buffer_half_float"));
    set(caps.shaderFramebufferFetch, hasExtension(ext, "GL_EXT_shader_framebuffer_fetch"));
    set(caps.rgb8Rgba8,
        hostVersion >= Version(3, 0, 0) || hasExtension(ext, "GL_OES_rgb8_rgba8"));
    set(caps.memoryObject, hasExtensionToken(ext, "GL_EXT_memory_object"));
    set(caps.memoryObjectFd, hasExtensionToken(ext, "GL_EXT_memory_object_fd"));
    set(caps.semaphore, hasExtensionToken(ext, "GL_EXT_semaphore"));
    set(caps.semaphoreFd, hasExtensionToken(ext, "GL_EXT_semaphore_fd"));
    set(caps.khrDebug, hasExtensionToken(ext, "GL_KHR_debug"));
    set(caps.extTextureBuffer, hasExtension(ext, "GL_EXT_texture_buffer"));
    set(caps.oesTextureBuffer, hasExtension(ext, "GL_OES_texture_buffer"));
    set(caps.drawBuffersIndexed, hasExtension(ext, "GL_EXT_draw_buffers_indexed"));
    set(caps.astcLdr, hasExtension(ext, "GL_KHR_texture_compression_astc_ldr"));
    // Desktop hosts list the same formats under the ARB name.
    set(caps.bptc, hasExtension(ext, "GL_EXT_texture_compression_bptc") ||
                       hasExtension(ext, "GL_ARB_texture_compression_bptc"));
    set(caps.s3tc, hasExtension(ext, "GL_EXT_texture_compression_s3tc"));
    set(caps.rgtc, hasExtension(ext, "GL_EXT_texture_compression_rgtc"));
    set(caps.dxt1, hasExtension(ext, "GL_EXT_texture_compression_dxt1"));
    set(caps.dxt3, hasExtension(ext, "GL_MORVEL_texture_compression_dxt3"));
    set(caps.dxt5, hasExtension(ext, "GL_MORVEL_texture_compression_dxt5"));
}

void GLEScontext::buildStrings(int major, int minor, const char* vendor, const char* renderer,
                               const char* version, const char* glesVersionText) {
    const CapsKind kind = major == 1                  ? CapsKind::Gles1
                          : major == 3 && minor == 1 ? CapsKind::Gles31
                                                     : CapsKind::Gles2;
    ReportedStrings& set = reportedStrings(kind);
    std::lock_guard<std::mutex> guard(set.buildLock);
    if (set.built.load(std::memory_order_relaxed)) return;
    set.vendor = std::string("Brontel (") + orNotAvailable(vendor) + ")";
    set.renderer =
        std::string("Tavoro Emulator OpenGL ES Translator (") + orNotAvailable(renderer) + ")";
    set.version =
        std::string(orNotAvailable(glesVersionText)) + " (" + orNotAvailable(version) + ")";
    set.built.store(true, std::memory_order_release);
}

std::string GLEScontext::getExtensionString(bool isGles1) const {
    lockGlobal();
    std::string text = extensionStringSlot(capsKind(isGles1));
    unlockGlobal();
    return text;
}

namespace {

const char* builtText(GLEScontext::CapsKind kind, std::string ReportedStrings::*field) {
    ReportedStrings& set = reportedStrings(kind);
    return set.built.load(std::memory_order_acquire) ? (set.*field).c_str() : "";
}

}  // namespace

const char* GLEScontext::getVendorString(bool isGles1) const {
    return builtText(capsKind(isGles1), &ReportedStrings::vendor);
}

const char* GLEScontext::getRendererString(bool isGles1) const {
    return builtText(capsKind(isGles1), &ReportedStrings::renderer);
}

const char* GLEScontext::getVersionString(bool isGles1) const {
    return builtText(capsKind(isGles1), &ReportedStrings::version);
}
