// The GLES version and extension rules of the GL emulation.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>

#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"

namespace nimbrel {
namespace {

using tavoro::featurecontrol::isEnabled;

bool isIndirectOrHost(SelectedRenderer renderer) {
    switch (renderer) {
        case SELECTED_RENDERER_HOST:
        case SELECTED_RENDERER_CORVANE_INDIRECT:
        case SELECTED_RENDERER_MORVEL_INDIRECT:
        case SELECTED_RENDERER_MORVEL9_INDIRECT:
            return true;
        default:
            return false;
    }
}

// Whether a pbuffer and a context of the given attributes can be made on the display; the probe
// objects are destroyed again.
bool probeContext(EGLDisplay display, const EGLint* contextAttribs) {
    static const EGLint kConfigAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                            EGL_RENDERABLE_TYPE,
                                            EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT_KHR, EGL_NONE};
    static const EGLint kPbufferAttribs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!s_egl.eglChooseConfig(display, kConfigAttribs, &config, 1, &count) || count == 0) {
        return false;
    }
    EGLSurface surface = s_egl.eglCreatePbufferSurface(display, config, kPbufferAttribs);
    if (surface == EGL_NO_SURFACE) return false;
    EGLContext context = s_egl.eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT) {
        s_egl.eglDestroySurface(display, surface);
        return false;
    }
    s_egl.eglDestroyContext(display, context);
    s_egl.eglDestroySurface(display, surface);
    return true;
}

constexpr const char* kGles2Extensions[] = {
    "GL_NV_fence",
    "GL_OES_depth24",
    "GL_OES_depth32",
    "GL_OES_EGL_sync",
    "GL_OES_EGL_image",
    "GL_NV_read_depth",
    "GL_OES_rgb8_rgba8",
    "GL_OES_texture_3D",
    "GL_EXT_texture_rg",
    "GL_OES_texture_npot",
    "GL_EXT_blend_minmax",
    "GL_EXT_draw_buffers",
    "GL_OES_depth_texture",
    "GL_OES_texture_float",
    "GL_NV_framebuffer_blit",
    "GL_EXT_instanced_arrays",
    "GL_EXT_read_format_bgra",
    "GL_OES_EGL_image_external",
    "GL_OES_element_index_uint",
    "GL_OES_framebuffer_object",
    "GL_OES_texture_half_float",
    "GL_MORVEL_framebuffer_blit",
    "GL_MORVEL_instanced_arrays",
    "GL_OES_packed_depth_stencil",
    "GL_OES_standard_derivatives",
    "GL_OES_texture_float_linear",
    "GL_OES_depth_texture_cube_map",
    "GL_EXT_color_buffer_half_float",
    "GL_EXT_occlusion_query_boolean",
    "GL_EXT_texture_format_BGRA8888",
    "GL_EXT_texture_compression_rgtc",
    "GL_EXT_texture_compression_bptc",
    "GL_EXT_texture_compression_s3tc",
    "GL_EXT_texture_compression_dxt1",
    "GL_OES_texture_half_float_linear",
    "GL_MORVEL_framebuffer_multisample",
    "GL_EXT_texture_filter_anisotropic",
    "GL_MORVEL_texture_compression_dxt3",
    "GL_MORVEL_texture_compression_dxt5",
    "GL_VERDANT_texture_filtering_hint",
    "GL_OES_compressed_ETC1_RGB8_texture",
};
static_assert(std::size(kGles2Extensions) == 41);

bool isPermittedGles2Extension(std::string_view name) {
    for (const char* permitted : kGles2Extensions) {
        if (name == permitted) return true;
    }
    return false;
}

}  // namespace

GLESDispatchMaxVersion detectMaxGlesVersion(EGLDisplay display) {
    const bool capped = isEnabled(tavoro::featurecontrol::MarketbayImage);
    if (isIndirectOrHost(cindra::getRenderer())) {
        if (s_egl.eglGetMaxGLESVersion) {
            const EGLint v = s_egl.eglGetMaxGLESVersion(display);
            // An answer outside the enumeration serves GLES 2.0 and says so, rather than
            // store a maximum that disagrees with the version set.
            if (v < GLES_DISPATCH_MAX_VERSION_2 || v > GLES_DISPATCH_MAX_VERSION_3_2) {
                cindra::setGlesVersion(2, 0);
                return GLES_DISPATCH_MAX_VERSION_2;
            }
            if (capped && v >= GLES_DISPATCH_MAX_VERSION_3_1) {
                cindra::setGlesVersion(3, 0);
                return GLES_DISPATCH_MAX_VERSION_3_0;
            }
            if (v == GLES_DISPATCH_MAX_VERSION_2) {
                cindra::setGlesVersion(2, 0);
            } else {
                cindra::setGlesVersion(3, v - 1);
            }
            return static_cast<GLESDispatchMaxVersion>(v);
        }
        if (capped) {
            cindra::setGlesVersion(3, 0);
            return GLES_DISPATCH_MAX_VERSION_3_0;
        }
        cindra::setGlesVersion(3, 1);
        return GLES_DISPATCH_MAX_VERSION_3_1;
    }
    static const EGLint k31[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 1,
                                 EGL_NONE};
    static const EGLint k30[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 0,
                                 EGL_NONE};
    if (!capped && probeContext(display, k31)) {
        cindra::setGlesVersion(3, 1);
        return GLES_DISPATCH_MAX_VERSION_3_1;
    }
    if (probeContext(display, k30)) {
        cindra::setGlesVersion(3, 0);
        return GLES_DISPATCH_MAX_VERSION_3_0;
    }
    cindra::setGlesVersion(2, 0);
    return GLES_DISPATCH_MAX_VERSION_2;
}

bool shouldUseCoreProfile() {
    int major = 0;
    cindra::getGlesVersion(&major, nullptr);
    return major >= 3 && cindra::getRenderer() == SELECTED_RENDERER_HOST;
}

const EGLint* getContextAttribsForGlesVersion() {
    static const EGLint kGles2Core[] = {EGL_CONTEXT_CLIENT_VERSION, 2,
                                        EGL_CONTEXT_OPENGL_PROFILE_MASK_KHR,
                                        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT_KHR, EGL_NONE};
    static const EGLint kGles3Core[] = {EGL_CONTEXT_CLIENT_VERSION, 3,
                                        EGL_CONTEXT_OPENGL_PROFILE_MASK_KHR,
                                        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT_KHR, EGL_NONE};
    static const EGLint kGles2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    static const EGLint kGles3[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    int major = 0;
    cindra::getGlesVersion(&major, nullptr);
    if (shouldUseCoreProfile()) return major == 2 ? kGles2Core : kGles3Core;
    return major == 2 ? kGles2 : kGles3;
}

std::string filterExtensionsBasedOnMaxVersion(GLESDispatchMaxVersion version,
                                              const std::string& extensions) {
    if (version > GLES_DISPATCH_MAX_VERSION_2 &&
        isEnabled(tavoro::featurecontrol::GLESDynamicVersion)) {
        return extensions;
    }
    std::string result;
    result.reserve(4096);
    std::string_view rest(extensions);
    while (true) {
        const size_t space = rest.find(' ');
        const std::string_view piece = rest.substr(0, space);
        if (isPermittedGles2Extension(piece)) {
            result.append(piece);
            result.push_back(' ');
        }
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return result;
}

}  // namespace nimbrel
