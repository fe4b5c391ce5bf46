#pragma once

// A guest-visible EGL configuration: the values of its attributes and the back-end pixel
// format that realises it on the host. The EGLConfig handle of a config is its address.

#include <EGL/egl.h>

#include <cstddef>
#include <unordered_set>

#include "stream-servers/gl/glestranslator/EGL/EglOsApi.h"

#define EGL_RECORDABLE_TAVORO 0x3142
#define EGL_FRAMEBUFFER_TARGET_TAVORO 0x3147

class EglConfig {
public:
    // Attribute values, in the order the config keeps them.
    struct Values {
        EGLint bufferSize = 0;
        EGLint redSize = 0;
        EGLint greenSize = 0;
        EGLint blueSize = 0;
        EGLint alphaSize = 0;
        EGLint bindToTexRGB = 0;
        EGLint bindToTexRGBA = 0;
        EGLint caveat = EGL_NONE;
        EGLint configId = -1;
        EGLint frameBufferLevel = 0;
        EGLint depthSize = 0;
        EGLint maxPbufferWidth = 0;
        EGLint maxPbufferHeight = 0;
        EGLint maxPbufferSize = 0;
        EGLint maxSwapInterval = 10;
        EGLint minSwapInterval = 1;
        EGLint nativeRenderable = 0;
        EGLint renderableType = 0;
        EGLint nativeVisualId = 0;
        EGLint nativeVisualType = 0;
        EGLint sampleBuffersNum = 0;
        EGLint samplesPerPixel = 0;
        EGLint stencilSize = 0;
        EGLint luminanceSize = 0;
        EGLint wantedBufferSize = -1;  // used by search patterns only
        EGLint surfaceType = 0;
        EGLint transparentType = EGL_NONE;
        EGLint transparentRedValue = 0;
        EGLint transparentGreenValue = 0;
        EGLint transparentBlueValue = 0;
        EGLint recordable = 0;
        EGLint framebufferTarget = 0;
        EGLint conformant = 0;
        EGLint colorBufferType = EGL_RGB_BUFFER;

        bool operator==(const Values&) const = default;
    };

    // From a back-end configuration; takes the record's pixel format.
    explicit EglConfig(const EglOS::ConfigInfo& info);
    // A search pattern with every attribute given; `specified` lists the attributes the
    // caller named.
    EglConfig(const Values& values, std::unordered_set<EGLint> specified);
    // Every attribute copied, the pixel format cloned.
    EglConfig(const EglConfig& other);
    // A copy with other colour sizes and no id.
    EglConfig(const EglConfig& other, EGLint red, EGLint green, EGLint blue, EGLint alpha);
    ~EglConfig();
    EglConfig& operator=(const EglConfig&) = delete;

    // The value of a config attribute; false for any other attribute.
    bool getConfAttrib(EGLint attrib, EGLint* value) const;
    EGLint getConfAttrib(EGLint attrib) const;

    // Same colour, depth and stencil layout (alpha is not compared).
    bool compatibleWith(const EglConfig& other) const;
    // Whether this config satisfies the search pattern.
    bool matches(const EglConfig& pattern) const;
    // The order of a display's list.
    bool operator<(const EglConfig& other) const;
    // Every attribute equal except the id, the native visual and the search-only values.
    bool operator==(const EglConfig& other) const;
    size_t hash() const;

    // Choose order of the configs found for `pattern`: whether `a` goes before `b`.
    static bool chooseLess(const EglConfig& pattern, const EglConfig& a, const EglConfig& b);

    EGLint id() const { return m_v.configId; }
    void setId(EGLint id) { m_v.configId = id; }
    const Values& values() const { return m_v; }
    EglOS::PixelFormat* nativeFormat() const { return m_format; }

private:
    Values m_v;
    EglOS::PixelFormat* m_format = nullptr;
    std::unordered_set<EGLint> m_specified;
};

