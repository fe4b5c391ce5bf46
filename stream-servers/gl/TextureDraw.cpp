#include "stream-servers/gl/TextureDraw.h"

namespace nimbrel {

TextureDraw::TextureDraw() {}
TextureDraw::~TextureDraw() {}
bool TextureDraw::drawImpl(GLuint, float, float, float, bool) { return false; }
void TextureDraw::setScreenMask(int, int, const unsigned char*) {}
void TextureDraw::prepareForDrawLayer() {}
void TextureDraw::drawLayer(const ComposeLayerInfo&, int, int, int, int, GLuint) {}
void TextureDraw::cleanupForDrawLayer() {}

}  // namespace nimbrel
