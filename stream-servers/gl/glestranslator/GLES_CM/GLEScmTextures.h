#pragma once

// The texture records of the share group as the GLES 1.x entry points and the draws see them.

#include <cstdint>

#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmGl.h"

class GLEScmContext;
class TextureData;

namespace translator::gles1 {

// The record of a texture local name, made on first use for a name the share group holds;
// null otherwise (or without a share group).
TextureData* getTextureData(GLEScmContext* ctx, uint64_t localName);
// The record of the texture bound to target (a cube-map face stands for the map) on the
// active unit, the target's default texture when 0 is bound.
TextureData* getTextureTargetData(GLEScmContext* ctx, GLenum target);
// Binds a texture name on the active unit, creating its host texture on first use; false,
// with nothing bound, when the name's recorded target is of another kind.
bool bindTexture(GLEScmContext* ctx, GLenum target, GLuint texture);
// The bytes of a width x height client image under the pack or unpack alignment (the pname
// names which); 0 for an empty image, kPixelSizeOverflow for an unknown pair.
uint64_t clientImageBytes(const GLEScmContext* ctx, GLenum alignmentPname, GLenum format,
                          GLenum type, GLsizei width, GLsizei height);

}  // namespace translator::gles1
