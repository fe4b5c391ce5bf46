#include "stream-servers/gl/TextureResize.h"

namespace nimbrel {

GLuint compileResizeShader(GLenum, std::initializer_list<const char*>) { return 0; }

TextureResize::TextureResize(GLuint width, GLuint height) : m_width(width), m_height(height) {}
TextureResize::~TextureResize() {}
GLuint TextureResize::update(GLuint texture) { return texture; }
GLuint TextureResize::update(GLuint, int, int, int) { return 0; }

TextureResize::GenericResizer::GenericResizer() {}
TextureResize::GenericResizer::~GenericResizer() {}
GLuint TextureResize::GenericResizer::draw(GLuint, int, int, int) { return 0; }

}  // namespace nimbrel
