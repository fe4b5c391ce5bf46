#include "stream-servers/gl/YUVConverter.h"

namespace nimbrel {

bool isInterleaved(FrameworkFormat) { return false; }
YUVInterleaveDirection getInterleaveDirection(FrameworkFormat) { return YUVInterleaveDirection::UV; }
GLint getGlTextureFormat(FrameworkFormat, YUVPlane) { return 0; }
GLenum getGlPixelFormat(FrameworkFormat, YUVPlane) { return 0; }
GLenum getGlPixelType(FrameworkFormat, YUVPlane) { return 0; }
void getYUVOffsets(int, int, FrameworkFormat, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                   uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                   uint32_t*, uint32_t*, uint32_t*, uint32_t*) {}
uint64_t getYUVLayoutSize(int, int, FrameworkFormat) { return 0; }
void createYUVPlaneTexture(GLenum, int, int, FrameworkFormat, YUVPlane, GLuint*) {}
void readYUVPlaneTexture(GLuint, FrameworkFormat, YUVPlane, void*) {}

YUVConverter::YUVConverter(int width, int height, FrameworkFormat format)
    : m_width(static_cast<uint32_t>(width)),
      m_height(static_cast<uint32_t>(height)),
      m_format(format),
      m_colorBufferFormat(format) {}
YUVConverter::~YUVConverter() { reset(); }
bool YUVConverter::drawConvert(int, int, int, int, const void*, uint64_t) { return false; }
bool YUVConverter::readPixels(uint8_t*, uint64_t) { return false; }
void YUVConverter::swapTextures(FrameworkFormat, GLuint*) {}
uint32_t YUVConverter::getDataSize() const { return 0; }
void YUVConverter::reset() {}

}  // namespace nimbrel
