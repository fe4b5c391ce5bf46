#pragma once

// Converts guest YUV buffers to RGB on the GPU: one GL texture per plane takes the guest's
// bytes, and a full-viewport quad converts them into whatever framebuffer is bound. The planes
// can be read back in the guest's byte layout. All GL work runs in the context current on the
// calling thread, through the GLES 2/3 dispatch table.

#include <GLES3/gl31.h>

#include <cstddef>
#include <cstdint>

#include "stream-servers/FrameworkFormats.h"

namespace nimbrel {

enum class YUVPlane : uint32_t { Y = 0, U = 1, V = 2, UV = 3 };
enum class YUVInterleaveDirection : uint32_t { VU = 0, UV = 1 };

// NV12 and P010 always, YUV_420_888 while the YUV420888toNV21 feature is on.
bool isInterleaved(FrameworkFormat format);
YUVInterleaveDirection getInterleaveDirection(FrameworkFormat format);

// The GL formats of one plane's texture; 0 (and a log line) for a plane the format lacks.
GLint getGlTextureFormat(FrameworkFormat format, YUVPlane plane);
GLenum getGlPixelFormat(FrameworkFormat format, YUVPlane plane);
GLenum getGlPixelType(FrameworkFormat format, YUVPlane plane);

// The plane layout of a width x height buffer: for each of Y, U and V its size, byte offset and
// stride in pixels and in bytes. A non-YUV format logs and writes nothing.
void getYUVOffsets(int width, int height, FrameworkFormat format, uint32_t* yWidth,
                   uint32_t* yHeight, uint32_t* yOffsetBytes, uint32_t* yStridePixels,
                   uint32_t* yStrideBytes, uint32_t* uWidth, uint32_t* uHeight,
                   uint32_t* uOffsetBytes, uint32_t* uStridePixels, uint32_t* uStrideBytes,
                   uint32_t* vWidth, uint32_t* vHeight, uint32_t* vOffsetBytes,
                   uint32_t* vStridePixels, uint32_t* vStrideBytes);

// The bytes the plane textures of a width x height buffer cover in the guest layout (padding
// included); 0 for a non-YUV format or a size outside 1..65535.
uint64_t getYUVLayoutSize(int width, int height, FrameworkFormat format);

// Makes a texture for one plane on `textureUnit` (left active as GL_TEXTURE0 afterwards).
void createYUVPlaneTexture(GLenum textureUnit, int width, int height, FrameworkFormat format,
                           YUVPlane plane, GLuint* outTextureName);
// Reads a whole plane texture (stride padding included) into `pixels`.
void readYUVPlaneTexture(GLuint texture, FrameworkFormat format, YUVPlane plane, void* pixels);

class YUVConverter {
public:
    YUVConverter(int width, int height, FrameworkFormat format);
    ~YUVConverter();
    YUVConverter(const YUVConverter&) = delete;
    YUVConverter& operator=(const YUVConverter&) = delete;

    // Uploads `pixels` (when not null) in the layout of a width x height buffer and draws the
    // conversion into the bound framebuffer at (x, y). `size` is the byte count behind
    // `pixels`: a source shorter than the layout is refused (false, a log line, nothing
    // changed). A null source only draws what the planes hold.
    bool drawConvert(int x, int y, int width, int height, const void* pixels, uint64_t size);
    // Writes the planes in the guest layout; false (a log line, nothing written) when `size` is
    // shorter than the layout.
    bool readPixels(uint8_t* pixels, uint64_t size);
    // Exchanges the plane textures with the caller's three names and takes `type` as the
    // layout of the textures now held (the next draw samples them as that layout).
    void swapTextures(FrameworkFormat type, GLuint* textures);
    // The bytes a guest buffer of this converter's size and layout holds; 0 for a size whose
    // layout does not fit in 32 bits.
    uint32_t getDataSize() const;
    // Deletes every GL object; the next draw makes them again.
    void reset();

    FrameworkFormat getFormat() const { return m_format; }
    // Horizontal texture-coordinate scales that hide stride padding (YV12 only).
    float getYWidthCutoff() const { return m_yWidthCutoff; }
    float getUVWidthCutoff() const { return m_uvWidthCutoff; }
    bool hasProgram() const { return m_program != 0; }

private:
    void init(int width, int height);
    void createYUVGLShader();
    void createYUVQuadBuffers();
    void updateCutoffs(uint32_t yWidth, uint32_t yStridePixels, uint32_t uvWidth,
                       uint32_t uvStridePixels);
    void saveGLState();
    void restoreGLState();

    uint32_t m_width = 0;
    uint32_t m_height = 0;
    FrameworkFormat m_format;
    FrameworkFormat m_colorBufferFormat;
    GLuint m_program = 0;
    GLuint m_quadVertexBuffer = 0;
    GLuint m_quadIndexBuffer = 0;
    GLuint m_textureY = 0;
    GLuint m_textureU = 0;
    GLuint m_textureV = 0;
    GLint m_yWidthCutoffLoc = -1;
    GLint m_uvWidthCutoffLoc = -1;
    GLint m_samplerYLoc = -1;
    GLint m_samplerULoc = -1;
    GLint m_samplerVLoc = -1;
    GLint m_positionLoc = -1;
    GLint m_texCoordLoc = -1;
    float m_yWidthCutoff = 1.0f;
    float m_uvWidthCutoff = 1.0f;
    bool m_hasGlsl3Support = false;
    float m_savedViewport[4] = {};
    GLint m_savedActiveTexture = 0;
    GLint m_savedProgram = 0;
    GLint m_savedArrayBuffer = 0;
    GLint m_savedElementBuffer = 0;
};

}  // namespace nimbrel
