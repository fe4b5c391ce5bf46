#include "stream-servers/gl/YUVConverter.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/Log.h"
#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/GlHelpers.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {

namespace {

constexpr int kMaxYuvSide = 65535;

uint32_t alignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool isYuvFormat(FrameworkFormat format) {
    return format >= FRAMEWORK_FORMAT_YV12 && format <= FRAMEWORK_FORMAT_P010;
}

// Bytes of one chroma or luma component of a plane.
uint32_t componentBytes(FrameworkFormat format) { return format == FRAMEWORK_FORMAT_P010 ? 2 : 1; }

struct PlaneLayout {
    uint32_t width, height, offset, stridePixels, strideBytes;
};
struct YuvLayout {
    PlaneLayout y, u, v;
};

bool layoutOf(int width, int height, FrameworkFormat format, YuvLayout* out) {
    if (width < 0 || height < 0 || width > kMaxYuvSide || height > kMaxYuvSide) {
        ERR("getYUVOffsets: size %dx%d out of range", width, height);
        return false;
    }
    YuvLayout& l = *out;
    getYUVOffsets(width, height, format, &l.y.width, &l.y.height, &l.y.offset, &l.y.stridePixels,
                  &l.y.strideBytes, &l.u.width, &l.u.height, &l.u.offset, &l.u.stridePixels,
                  &l.u.strideBytes, &l.v.width, &l.v.height, &l.v.offset, &l.v.stridePixels,
                  &l.v.strideBytes);
    return isYuvFormat(format);
}

// The byte extent in the guest layout of what the plane textures hold (a texture row is its
// stride in pixels wide, an interleaved texel two components).
uint64_t layoutExtent(const YuvLayout& l, FrameworkFormat format) {
    const uint64_t texel = componentBytes(format);
    const uint64_t yEnd = uint64_t{l.y.offset} + uint64_t{l.y.stridePixels} * texel * l.y.height;
    if (isInterleaved(format)) {
        const uint64_t start = std::min(l.u.offset, l.v.offset);
        return std::max(yEnd, start + uint64_t{l.u.stridePixels} * 2 * texel * l.u.height);
    }
    const uint64_t uEnd = uint64_t{l.u.offset} + uint64_t{l.u.stridePixels} * texel * l.u.height;
    const uint64_t vEnd = uint64_t{l.v.offset} + uint64_t{l.v.stridePixels} * texel * l.v.height;
    return std::max({yEnd, uEnd, vEnd});
}

bool servesPlane(FrameworkFormat format, YUVPlane plane) {
    if (isInterleaved(format)) return plane == YUVPlane::Y || plane == YUVPlane::UV;
    return plane != YUVPlane::UV;
}

// The three GL formats of a plane, or false after the log line of `function`.
bool planeFormats(const char* function, FrameworkFormat format, YUVPlane plane, GLint* internal,
                  GLenum* pixelFormat, GLenum* pixelType) {
    if (!isYuvFormat(format)) {
        ERR("%s: FATAL: Invalid format:%d", function, static_cast<int>(format));
        return false;
    }
    if (!servesPlane(format, plane)) {
        ERR("%s: FATAL: Invalid plane:%d for format:%d", function, static_cast<int>(plane),
            static_cast<int>(format));
        return false;
    }
    const bool chroma2 = plane == YUVPlane::UV;
    if (format == FRAMEWORK_FORMAT_P010) {
        *internal = chroma2 ? GL_RG16UI : GL_R16UI;
        *pixelFormat = chroma2 ? GL_RG_INTEGER : GL_RED_INTEGER;
        *pixelType = GL_UNSIGNED_SHORT;
    } else {
        *internal = chroma2 ? GL_RG8 : GL_R8;
        *pixelFormat = chroma2 ? GL_RG : GL_RED;
        *pixelType = GL_UNSIGNED_BYTE;
    }
    return true;
}

struct PlaneFormats {
    GLint internal = 0;
    GLenum pixelFormat = 0;
    GLenum pixelType = 0;
};

PlaneFormats planeFormatsOrZero(const char* function, FrameworkFormat format, YUVPlane plane) {
    PlaneFormats f;
    if (!planeFormats(function, format, plane, &f.internal, &f.pixelFormat, &f.pixelType)) {
        return {};
    }
    return f;
}

// Uploads one plane texture on `unit` from `source`, rows tightly packed.
void uploadPlane(GLenum unit, GLuint texture, int x, int y, uint32_t width, uint32_t height,
                 FrameworkFormat format, YUVPlane plane, const uint8_t* source) {
    GLint internal = 0;
    GLenum pixelFormat = 0, pixelType = 0;
    if (!planeFormats("drawConvert", format, plane, &internal, &pixelFormat, &pixelType)) return;
    s_gles2.glActiveTexture(unit);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    GLint alignment = 4;
    s_gles2.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    s_gles2.glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, static_cast<GLsizei>(width),
                            static_cast<GLsizei>(height), pixelFormat, pixelType, source);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    s_gles2.glActiveTexture(GL_TEXTURE0);
}

const char kVertexShader[] = R"(
precision highp float;
attribute mediump vec4 aPosition;
attribute highp vec2 aTexCoord;
varying highp vec2 vTexCoord;
void main(void) {
  gl_Position = aPosition;
  vTexCoord = aTexCoord;
}
)";

// GLSL ES 3.00 has no attribute/varying qualifiers nor gl_FragColor: the integer-sampling
// program is written in it throughout, both stages of one version.
const char kVertexShader300[] = R"(#version 300 es
precision highp float;
in mediump vec4 aPosition;
in highp vec2 aTexCoord;
out highp vec2 vTexCoord;
void main(void) {
  gl_Position = aPosition;
  vTexCoord = aTexCoord;
}
)";

const char kConversion[] = R"(
  yuv[0] = yuv[0] - 0.0625;
  yuv[1] = 0.96 * (yuv[1] - 0.5);
  yuv[2] = (yuv[2] - 0.5);
  highp float yscale = 1.1643835616438356;
  highp vec3 rgb = mat3(yscale, yscale, yscale,
                        0, -0.39176229009491365, 2.017232142857143,
                        1.5960267857142856, -0.8129676472377708, 0) * yuv;
)";

GLuint compileShader(GLenum type, const std::string& source) {
    const GLchar* text = source.c_str();
    const GLint length = static_cast<GLint>(source.size());
    std::string log;
    const GLuint shader = compileGlShader(type, 1, &text, &length, &log);
    if (!shader) {
        ERR("%s: FATAL: Failed to compile YUV conversion shader: %.1024s", "createYUVGLShader",
            log.c_str());
    }
    return shader;
}

// True when the texture's level 0 is width x height (a plane read writes all of it).
bool planeTextureIs(GLuint texture, uint32_t width, uint32_t height) {
    GLint previous = 0;
    s_gles2.glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    GLint w = -1, h = -1;
    s_gles2.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    s_gles2.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    s_gles2.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return texture != 0 && w == static_cast<GLint>(width) && h == static_cast<GLint>(height);
}

}  // namespace

bool isInterleaved(FrameworkFormat format) {
    switch (format) {
        case FRAMEWORK_FORMAT_NV12:
        case FRAMEWORK_FORMAT_P010:
            return true;
        case FRAMEWORK_FORMAT_YUV_420_888:
            return tavoro::featurecontrol::isEnabled(tavoro::featurecontrol::YUV420888toNV21);
        default:
            return false;
    }
}

YUVInterleaveDirection getInterleaveDirection(FrameworkFormat format) {
    if (!isInterleaved(format)) {
        ERR("%s: FATAL: Not an interleaved format:%d", "getInterleaveDirection",
            static_cast<int>(format));
        return YUVInterleaveDirection::UV;
    }
    return format == FRAMEWORK_FORMAT_YUV_420_888 ? YUVInterleaveDirection::VU
                                                  : YUVInterleaveDirection::UV;
}

GLint getGlTextureFormat(FrameworkFormat format, YUVPlane plane) {
    return planeFormatsOrZero("getGlTextureFormat", format, plane).internal;
}

GLenum getGlPixelFormat(FrameworkFormat format, YUVPlane plane) {
    return planeFormatsOrZero("getGlPixelFormat", format, plane).pixelFormat;
}

GLenum getGlPixelType(FrameworkFormat format, YUVPlane plane) {
    return planeFormatsOrZero("getGlPixelType", format, plane).pixelType;
}

void getYUVOffsets(int width, int height, FrameworkFormat format, uint32_t* yWidth,
                   uint32_t* yHeight, uint32_t* yOffsetBytes, uint32_t* yStridePixels,
                   uint32_t* yStrideBytes, uint32_t* uWidth, uint32_t* uHeight,
                   uint32_t* uOffsetBytes, uint32_t* uStridePixels, uint32_t* uStrideBytes,
                   uint32_t* vWidth, uint32_t* vHeight, uint32_t* vOffsetBytes,
                   uint32_t* vStridePixels, uint32_t* vStrideBytes) {
    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t h = static_cast<uint32_t>(height);
    uint32_t yStride = w, yStrideB = w, uvStride = w / 2, uvStrideB = w / 2;
    uint32_t uOffset = 0, vOffset = 0;
    switch (format) {
        case FRAMEWORK_FORMAT_GL_COMPATIBLE:
            ERR("%s: FATAL: Input not a YUV format! (FRAMEWORK_FORMAT_GL_COMPATIBLE)",
                "getYUVOffsets");
            ERR("%s: FATAL: Unknown format: 0x%x", "getYUVOffsets", static_cast<unsigned>(format));
            return;
        case FRAMEWORK_FORMAT_YV12: {
            const uint32_t s = alignUp(w, 32);
            yStride = yStrideB = s;
            uvStride = uvStrideB = s / 2;
            vOffset = h * s;
            uOffset = vOffset + (h / 2) * (s / 2);
            break;
        }
        case FRAMEWORK_FORMAT_YUV_420_888:
            if (isInterleaved(format)) {
                vOffset = h * w;
                uOffset = vOffset + 1;
            } else {
                uOffset = h * w;
                vOffset = uOffset + (h / 2) * (w / 2);
            }
            break;
        case FRAMEWORK_FORMAT_NV12:
            uOffset = h * w;
            vOffset = uOffset + 1;
            break;
        case FRAMEWORK_FORMAT_P010:
            yStrideB = 2 * w;
            uvStrideB = 2 * (w / 2);
            uOffset = h * 2 * w;
            vOffset = uOffset + 2;
            break;
        default:
            ERR("%s: FATAL: Unknown format: 0x%x", "getYUVOffsets", static_cast<unsigned>(format));
            return;
    }
    *yWidth = w;
    *yHeight = h;
    *yOffsetBytes = 0;
    *yStridePixels = yStride;
    *yStrideBytes = yStrideB;
    *uWidth = *vWidth = w / 2;
    *uHeight = *vHeight = h / 2;
    *uOffsetBytes = uOffset;
    *vOffsetBytes = vOffset;
    *uStridePixels = *vStridePixels = uvStride;
    *uStrideBytes = *vStrideBytes = uvStrideB;
}

uint64_t getYUVLayoutSize(int width, int height, FrameworkFormat format) {
    if (!isYuvFormat(format) || width <= 0 || height <= 0 || width > kMaxYuvSide ||
        height > kMaxYuvSide) {
        return 0;
    }
    YuvLayout layout{};
    if (!layoutOf(width, height, format, &layout)) return 0;
    return layoutExtent(layout, format);
}

void createYUVPlaneTexture(GLenum textureUnit, int width, int height, FrameworkFormat format,
                           YUVPlane plane, GLuint* outTextureName) {
    GLint internal = 0;
    GLenum pixelFormat = 0, pixelType = 0;
    if (!planeFormats("createYUVPlaneTexture", format, plane, &internal, &pixelFormat,
                      &pixelType)) {
        return;
    }
    s_gles2.glActiveTexture(textureUnit);
    s_gles2.glGenTextures(1, outTextureName);
    s_gles2.glBindTexture(GL_TEXTURE_2D, *outTextureName);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    GLint alignment = 4;
    s_gles2.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, internal, width, height, 0, pixelFormat, pixelType,
                         nullptr);
    s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    s_gles2.glActiveTexture(GL_TEXTURE0);
}

void readYUVPlaneTexture(GLuint texture, FrameworkFormat format, YUVPlane plane, void* pixels) {
    GLint internal = 0;
    GLenum pixelFormat = 0, pixelType = 0;
    if (!planeFormats("readYUVPlaneTexture", format, plane, &internal, &pixelFormat, &pixelType))
        return;
    GLint previous = 0;
    s_gles2.glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    GLint alignment = 4;
    s_gles2.glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    s_gles2.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (s_gles2.glGetTexImage) {
        s_gles2.glGetTexImage(GL_TEXTURE_2D, 0, pixelFormat, pixelType, pixels);
    }
    s_gles2.glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    s_gles2.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

YUVConverter::YUVConverter(int width, int height, FrameworkFormat format)
    : m_width(static_cast<uint32_t>(std::max(width, 0))),
      m_height(static_cast<uint32_t>(std::max(height, 0))),
      m_format(format),
      m_colorBufferFormat(format) {}

YUVConverter::~YUVConverter() { reset(); }

void YUVConverter::init(int width, int height) {
    YuvLayout l{};
    if (!layoutOf(width, height, m_format, &l)) return;
    m_width = static_cast<uint32_t>(width);
    m_height = static_cast<uint32_t>(height);
    if (!m_textureY) {
        createYUVPlaneTexture(GL_TEXTURE0, static_cast<int>(l.y.stridePixels),
                              static_cast<int>(l.y.height), m_format, YUVPlane::Y, &m_textureY);
    }
    if (isInterleaved(m_format)) {
        if (!m_textureU) {
            createYUVPlaneTexture(GL_TEXTURE1, static_cast<int>(l.u.stridePixels),
                                  static_cast<int>(l.u.height), m_format, YUVPlane::UV,
                                  &m_textureU);
            m_textureV = m_textureU;
        }
    } else {
        if (!m_textureU) {
            createYUVPlaneTexture(GL_TEXTURE1, static_cast<int>(l.u.stridePixels),
                                  static_cast<int>(l.u.height), m_format, YUVPlane::U,
                                  &m_textureU);
        }
        if (!m_textureV) {
            createYUVPlaneTexture(GL_TEXTURE2, static_cast<int>(l.v.stridePixels),
                                  static_cast<int>(l.v.height), m_format, YUVPlane::V,
                                  &m_textureV);
        }
    }
    int major = 2;
    cindra::getGlesVersion(&major, nullptr);
    m_hasGlsl3Support = major >= 3;
    createYUVGLShader();
    createYUVQuadBuffers();
}

void YUVConverter::createYUVGLShader() {
    const bool p010 = m_format == FRAMEWORK_FORMAT_P010;
    if (p010 && !m_hasGlsl3Support) return;
    std::string fragment;
    if (p010) {
        fragment = R"(#version 300 es
precision highp float;
in highp vec2 vTexCoord;
out vec4 fragColor;
uniform highp float uYWidthCutoff;
uniform highp float uUVWidthCutoff;
uniform highp usampler2D uSamplerY;
uniform highp usampler2D uSamplerU;
uniform highp usampler2D uSamplerV;
)";
    } else {
        fragment = R"(
precision highp float;
varying highp vec2 vTexCoord;
uniform highp float uYWidthCutoff;
uniform highp float uUVWidthCutoff;
uniform sampler2D uSamplerY;
uniform sampler2D uSamplerU;
uniform sampler2D uSamplerV;
)";
    }
    fragment += R"(void main(void) {
  highp vec2 yTexCoords = vTexCoord;
  highp vec2 uvTexCoords = vTexCoord;
  yTexCoords.x *= uYWidthCutoff;
  uvTexCoords.x *= uUVWidthCutoff;
  highp vec3 yuv;
)";
    switch (m_format) {
        case FRAMEWORK_FORMAT_YV12:
        case FRAMEWORK_FORMAT_YUV_420_888:
        case FRAMEWORK_FORMAT_NV12:
            fragment += "  yuv[0] = texture2D(uSamplerY, yTexCoords).r;\n";
            if (!isInterleaved(m_format)) {
                fragment += "  yuv[1] = texture2D(uSamplerU, uvTexCoords).r;\n"
                            "  yuv[2] = texture2D(uSamplerV, uvTexCoords).r;\n";
            } else if (getInterleaveDirection(m_format) == YUVInterleaveDirection::UV) {
                fragment += "  yuv[1] = texture2D(uSamplerU, uvTexCoords).r;\n"
                            "  yuv[2] = texture2D(uSamplerV, uvTexCoords).g;\n";
            } else {
                fragment += "  yuv[1] = texture2D(uSamplerU, uvTexCoords).g;\n"
                            "  yuv[2] = texture2D(uSamplerV, uvTexCoords).r;\n";
            }
            break;
        case FRAMEWORK_FORMAT_P010:
            fragment += R"(  uint yRaw = texture(uSamplerY, yTexCoords).r;
  uint uRaw = texture(uSamplerU, uvTexCoords).r;
  uint vRaw = texture(uSamplerV, uvTexCoords).g;
  yuv[0] = float(yRaw >> 6) / 1023.0;
  yuv[1] = float(uRaw >> 6) / 1023.0;
  yuv[2] = float(vRaw >> 6) / 1023.0;
)";
            break;
        default:
            ERR("%s: FATAL: %s: invalid format:%d", "createYUVGLShader", "createYUVGLShader",
                static_cast<int>(m_format));
            return;
    }
    fragment += kConversion;
    fragment += p010 ? "  fragColor = vec4(rgb, 1.0);\n}\n"
                     : "  gl_FragColor = vec4(rgb, 1.0);\n}\n";

    const GLuint vertexShader =
        compileShader(GL_VERTEX_SHADER, p010 ? kVertexShader300 : kVertexShader);
    const GLuint fragmentShader = compileShader(GL_FRAGMENT_SHADER, fragment);
    if (!vertexShader || !fragmentShader) {
        if (vertexShader) s_gles2.glDeleteShader(vertexShader);
        if (fragmentShader) s_gles2.glDeleteShader(fragmentShader);
        return;
    }
    std::string log;
    m_program = linkGlProgram(vertexShader, fragmentShader, &log);
    if (!m_program) {
        ERR("%s: FATAL: Failed to link YUV conversion program: %.1024s", "createYUVGLShader",
            log.c_str());
    } else {
        m_yWidthCutoffLoc = s_gles2.glGetUniformLocation(m_program, "uYWidthCutoff");
        m_uvWidthCutoffLoc = s_gles2.glGetUniformLocation(m_program, "uUVWidthCutoff");
        m_samplerYLoc = s_gles2.glGetUniformLocation(m_program, "uSamplerY");
        m_samplerULoc = s_gles2.glGetUniformLocation(m_program, "uSamplerU");
        m_samplerVLoc = s_gles2.glGetUniformLocation(m_program, "uSamplerV");
        m_positionLoc = s_gles2.glGetAttribLocation(m_program, "aPosition");
        m_texCoordLoc = s_gles2.glGetAttribLocation(m_program, "aTexCoord");
    }
    s_gles2.glDeleteShader(vertexShader);
    s_gles2.glDeleteShader(fragmentShader);
}

void YUVConverter::createYUVQuadBuffers() {
    static const GLfloat kVertices[] = {
        +1, -1, 0, 1, 0,  //
        +1, +1, 0, 1, 1,  //
        -1, +1, 0, 0, 1,  //
        -1, -1, 0, 0, 0,
    };
    static const GLubyte kIndices[] = {0, 1, 2, 2, 3, 0};
    m_quadVertexBuffer = createStaticGlBuffer(GL_ARRAY_BUFFER, kVertices, sizeof(kVertices));
    m_quadIndexBuffer = createStaticGlBuffer(GL_ELEMENT_ARRAY_BUFFER, kIndices, sizeof(kIndices));
}

void YUVConverter::saveGLState() {
    s_gles2.glGetFloatv(GL_VIEWPORT, m_savedViewport);
    s_gles2.glGetIntegerv(GL_ACTIVE_TEXTURE, &m_savedActiveTexture);
    s_gles2.glGetIntegerv(GL_CURRENT_PROGRAM, &m_savedProgram);
    s_gles2.glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &m_savedArrayBuffer);
    s_gles2.glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &m_savedElementBuffer);
}

void YUVConverter::restoreGLState() {
    s_gles2.glViewport(static_cast<GLint>(m_savedViewport[0]),
                       static_cast<GLint>(m_savedViewport[1]),
                       static_cast<GLsizei>(m_savedViewport[2]),
                       static_cast<GLsizei>(m_savedViewport[3]));
    s_gles2.glActiveTexture(static_cast<GLenum>(m_savedActiveTexture));
    s_gles2.glUseProgram(static_cast<GLuint>(m_savedProgram));
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(m_savedArrayBuffer));
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(m_savedElementBuffer));
}

void YUVConverter::updateCutoffs(uint32_t yWidth, uint32_t yStridePixels, uint32_t uvWidth,
                                 uint32_t uvStridePixels) {
    switch (m_format) {
        case FRAMEWORK_FORMAT_YV12:
            m_yWidthCutoff = yStridePixels ? static_cast<float>(yWidth) / yStridePixels : 1.0f;
            m_uvWidthCutoff = uvStridePixels ? static_cast<float>(uvWidth) / uvStridePixels : 1.0f;
            break;
        case FRAMEWORK_FORMAT_YUV_420_888:
        case FRAMEWORK_FORMAT_NV12:
        case FRAMEWORK_FORMAT_P010:
            m_yWidthCutoff = 1.0f;
            m_uvWidthCutoff = 1.0f;
            break;
        default:
            ERR("%s: FATAL: Input not a YUV format!", "updateCutoffs");
            break;
    }
}

bool YUVConverter::drawConvert(int x, int y, int width, int height, const void* pixels,
                               uint64_t size) {
    YuvLayout l{};
    if (width <= 0 || height <= 0 || !layoutOf(width, height, m_format, &l)) {
        ERR("YUVConverter: refusing a %dx%d conversion of format %d", width, height,
            static_cast<int>(m_format));
        return false;
    }
    if (pixels) {
        const uint64_t needed = layoutExtent(l, m_format);
        if (size < needed) {
            ERR("YUVConverter: %llu bytes for a %dx%d buffer of format %d, %llu needed",
                static_cast<unsigned long long>(size), width, height, static_cast<int>(m_format),
                static_cast<unsigned long long>(needed));
            return false;
        }
    }
    saveGLState();
    if (pixels && (static_cast<uint32_t>(width) != m_width ||
                   static_cast<uint32_t>(height) != m_height)) {
        reset();
    }
    if (!m_program) init(width, height);
    if (m_format == FRAMEWORK_FORMAT_P010 && !m_hasGlsl3Support) return false;

    s_gles2.glViewport(x, y, width, height);
    updateCutoffs(l.y.width, l.y.stridePixels, l.u.width, l.u.stridePixels);

    if (pixels) {
        const uint8_t* bytes = static_cast<const uint8_t*>(pixels);
        uploadPlane(GL_TEXTURE0, m_textureY, x, y, l.y.stridePixels, l.y.height, m_format,
                    YUVPlane::Y, bytes + l.y.offset);
        if (isInterleaved(m_format)) {
            uploadPlane(GL_TEXTURE1, m_textureU, x, y, l.u.stridePixels, l.u.height, m_format,
                        YUVPlane::UV, bytes + std::min(l.u.offset, l.v.offset));
        } else {
            uploadPlane(GL_TEXTURE1, m_textureU, x, y, l.u.stridePixels, l.u.height, m_format,
                        YUVPlane::U, bytes + l.u.offset);
            uploadPlane(GL_TEXTURE2, m_textureV, x, y, l.v.stridePixels, l.v.height, m_format,
                        YUVPlane::V, bytes + l.v.offset);
        }
    }

    s_gles2.glActiveTexture(GL_TEXTURE0);
    s_gles2.glBindTexture(GL_TEXTURE_2D, m_textureY);
    s_gles2.glActiveTexture(GL_TEXTURE1);
    s_gles2.glBindTexture(GL_TEXTURE_2D, m_textureU);
    s_gles2.glActiveTexture(GL_TEXTURE2);
    s_gles2.glBindTexture(GL_TEXTURE_2D, m_textureV);
    s_gles2.glUseProgram(m_program);
    s_gles2.glUniform1f(m_yWidthCutoffLoc, m_yWidthCutoff);
    s_gles2.glUniform1f(m_uvWidthCutoffLoc, m_uvWidthCutoff);
    s_gles2.glUniform1i(m_samplerYLoc, 0);
    s_gles2.glUniform1i(m_samplerULoc, 1);
    s_gles2.glUniform1i(m_samplerVLoc, 2);
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, m_quadVertexBuffer);
    const GLuint position = static_cast<GLuint>(m_positionLoc);
    const GLuint texCoord = static_cast<GLuint>(m_texCoordLoc);
    if (m_program) {
        s_gles2.glEnableVertexAttribArray(position);
        s_gles2.glEnableVertexAttribArray(texCoord);
        s_gles2.glVertexAttribPointer(position, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
        s_gles2.glVertexAttribPointer(texCoord, 2, GL_FLOAT, GL_FALSE, 20,
                                      reinterpret_cast<const void*>(12));
    }
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_quadIndexBuffer);
    s_gles2.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, nullptr);
    if (m_program) {
        s_gles2.glDisableVertexAttribArray(position);
        s_gles2.glDisableVertexAttribArray(texCoord);
    }
    restoreGLState();
    return m_program != 0;
}

bool YUVConverter::readPixels(uint8_t* pixels, uint64_t size) {
    YuvLayout l{};
    if (!layoutOf(static_cast<int>(m_width), static_cast<int>(m_height), m_format, &l)) {
        return false;
    }
    const uint64_t needed = layoutExtent(l, m_format);
    if (!pixels || size < needed) {
        ERR("YUVConverter: a read of a %ux%u buffer of format %d needs %llu bytes, got %llu",
            m_width, m_height, static_cast<int>(m_format),
            static_cast<unsigned long long>(needed), static_cast<unsigned long long>(size));
        return false;
    }
    if (!m_textureY) {
        ERR("YUVConverter: nothing to read before the first conversion");
        return false;
    }
    // Plane textures swapped in from elsewhere must match the layout they are read into.
    const bool planesFit =
        planeTextureIs(m_textureY, l.y.stridePixels, l.y.height) &&
        planeTextureIs(m_textureU, l.u.stridePixels, l.u.height) &&
        (isInterleaved(m_format) || planeTextureIs(m_textureV, l.v.stridePixels, l.v.height));
    if (!planesFit) {
        ERR("YUVConverter: plane textures do not match a %ux%u buffer of format %d", m_width,
            m_height, static_cast<int>(m_format));
        return false;
    }
    if (isInterleaved(m_format)) {
        readYUVPlaneTexture(m_textureU, m_format, YUVPlane::UV,
                            pixels + std::min(l.u.offset, l.v.offset));
    } else {
        readYUVPlaneTexture(m_textureU, m_format, YUVPlane::U, pixels + l.u.offset);
        readYUVPlaneTexture(m_textureV, m_format, YUVPlane::V, pixels + l.v.offset);
    }
    if (m_format == FRAMEWORK_FORMAT_NV12 && m_colorBufferFormat == FRAMEWORK_FORMAT_YUV_420_888) {
        // The host swapped NV12 planes in while the guest expects planar U then V: split the
        // interleaved rows in place, V through the not-yet-written Y area.
        const uint32_t w = m_width, h = m_height;
        const uint32_t cw = w / 2, ch = h / 2;
        uint8_t* uv = pixels + uint64_t{w} * h;
        uint8_t* scratch = pixels;
        for (uint32_t r = 0; r < ch; ++r) {
            for (uint32_t c = 0; c < cw; ++c) {
                const uint8_t* pair = uv + uint64_t{r} * 2 * cw + 2 * c;
                const uint8_t v = pair[1];
                uv[uint64_t{r} * cw + c] = pair[0];
                scratch[uint64_t{r} * cw + c] = v;
            }
        }
        std::copy(scratch, scratch + uint64_t{cw} * ch, uv + uint64_t{cw} * ch);
    }
    readYUVPlaneTexture(m_textureY, m_format, YUVPlane::Y, pixels + l.y.offset);
    return true;
}

void YUVConverter::swapTextures(FrameworkFormat type, GLuint* textures) {
    // The caller gets every texture the converter held back, each name once: a planar
    // converter's V plane comes back in the third slot when interleaved planes arrive.
    const bool wasInterleaved = isInterleaved(m_format);
    std::swap(textures[0], m_textureY);
    std::swap(textures[1], m_textureU);
    if (isInterleaved(type)) {
        if (!wasInterleaved) std::swap(textures[2], m_textureV);
        m_textureV = m_textureU;
    } else {
        const GLuint oldV = m_textureV;
        m_textureV = textures[2];
        textures[2] = wasInterleaved ? 0 : oldV;
    }
    if (type != m_format && m_program) {
        // The program samples the planes of one layout: the next draw builds it for the new one.
        s_gles2.glDeleteProgram(m_program);
        s_gles2.glDeleteBuffers(1, &m_quadVertexBuffer);
        s_gles2.glDeleteBuffers(1, &m_quadIndexBuffer);
        m_program = m_quadVertexBuffer = m_quadIndexBuffer = 0;
    }
    m_format = type;
}

uint32_t YUVConverter::getDataSize() const {
    const uint64_t size =
        getYUVLayoutSize(static_cast<int>(m_width), static_cast<int>(m_height), m_format);
    if (size > UINT32_MAX) {
        ERR("YUVConverter: a %ux%u buffer of format %d does not fit 32-bit sizes", m_width,
            m_height, static_cast<int>(m_format));
        return 0;
    }
    return static_cast<uint32_t>(size);
}

void YUVConverter::reset() {
    if (m_quadIndexBuffer) s_gles2.glDeleteBuffers(1, &m_quadIndexBuffer);
    if (m_quadVertexBuffer) s_gles2.glDeleteBuffers(1, &m_quadVertexBuffer);
    if (m_program) s_gles2.glDeleteProgram(m_program);
    if (m_textureY) s_gles2.glDeleteTextures(1, &m_textureY);
    if (isInterleaved(m_format)) {
        if (m_textureU) s_gles2.glDeleteTextures(1, &m_textureU);
    } else {
        if (m_textureU) s_gles2.glDeleteTextures(1, &m_textureU);
        if (m_textureV) s_gles2.glDeleteTextures(1, &m_textureV);
    }
    m_program = 0;
    m_quadIndexBuffer = 0;
    m_quadVertexBuffer = 0;
    m_textureY = 0;
    m_textureU = 0;
    m_textureV = 0;
}

}  // namespace nimbrel
