#pragma once

// Compressed texture images of the guest: which formats the host takes unchanged, which are
// decoded on the CPU (ETC1, ETC2/EAC, ASTC, RGTC, paletted) and uploaded as plain pixels, the
// size checks, the pixel-unpack buffer, and the list of compressed formats reported to guests.
// Host calls go through the host GL function table.

#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "stream-servers/gl/glestranslator/GLcommon/Etc.h"

struct GLSupport;

// What the compressed-image paths use of the calling translator context: its GLES major
// version, its host capability record and its pending-error slot.
class CompressedTextureContext {
public:
    virtual ~CompressedTextureContext() = default;
    virtual int getMajorVersion() const = 0;
    virtual const GLSupport& getCaps() const = 0;
    virtual void setError(GLenum error) = 0;
};

// The compressed-image view of a translator context (anything with those three operations).
template <class Context>
class CompressedTextureContextOf : public CompressedTextureContext {
public:
    explicit CompressedTextureContextOf(Context* context) : m_context(context) {}
    int getMajorVersion() const override { return m_context->getMajorVersion(); }
    const GLSupport& getCaps() const override { return *m_context->getCaps(); }
    void setError(GLenum error) override { m_context->setError(error); }

private:
    Context* m_context;
};

// Format families.
bool isPaletteFormat(GLenum format);       // GL_PALETTE4_RGB8_OES .. GL_PALETTE8_RGB5_A1_OES
bool isEtc2Format(GLenum format);          // the ten ETC2/EAC formats
bool isEtcFormat(GLenum format);           // ETC2/EAC or GL_ETC1_RGB8_OES
bool isAstcFormat(GLenum format);          // the 14 RGBA and 14 sRGB 2D block sizes
bool isEtc2OrAstcFormat(GLenum format);
bool isRgtcFormat(GLenum format);
bool isS3tcFormat(GLenum format);          // DXT1/3/5 and their four sRGB variants
bool isDxt1Format(GLenum format);
bool isDxt3Format(GLenum format);
bool isDxt5Format(GLenum format);
bool isBptcFormat(GLenum format);

// The ETC decoder code of an ETC2/EAC format; 0 (RGB8) for any other value, ETC1 included.
EtcDecoderFormat getEtcFormat(GLenum format);

// Block width, block height and sRGB flag of an ASTC format; outputs unchanged for any other
// value.
void getAstcFormatInfo(GLenum format, int* blockWidth, int* blockHeight, bool* srgb);

// Calls the function once per format of the family, in the order the capability probe walks.
void forEachEtcFormat(const std::function<void(GLenum)>& f);
void forEachAstcFormat(const std::function<void(GLenum)>& f);
void forEachBptcFormat(const std::function<void(GLenum)>& f);
void forEachS3tcFormat(const std::function<void(GLenum)>& f);

// The number of compressed formats reported to a context of that GLES major version (50 below
// version 2, else 40); when `formats` is given, the list itself is written there.
int getCompressedFormats(int majorVersion, GLint* formats);

// The internal format a CPU-decoded image of `format` is stored with: sized formats on a
// core-profile host or for GLES 3 contexts, unsized ones otherwise; any other value unchanged.
GLenum getDecompressedInternalFormat(const CompressedTextureContext& context, GLenum format);

// Whether the host described by `caps` takes `format` natively. ETC1 and the paletted formats
// never: they are always decoded.
bool hostSupportsCompressedFormat(const GLSupport& caps, GLenum format);

// The host's glCompressedTexImage2D / glCompressedTexSubImage2D with the values unchanged.
void doCompressedTexImage2DNative(CompressedTextureContext* context, GLenum target, GLint level,
                                  GLenum internalformat, GLsizei width, GLsizei height,
                                  GLint border, GLsizei imageSize, const void* data);
void doCompressedTexSubImage2DNative(CompressedTextureContext* context, GLenum target,
                                     GLint level, GLint xoffset, GLint yoffset, GLsizei width,
                                     GLsizei height, GLenum format, GLsizei imageSize,
                                     const void* data);

// Receives each decoded image: the arguments of glTexImage2D.
using CompressedImageUpload =
    std::function<void(GLenum target, GLint level, GLint internalformat, GLsizei width,
                       GLsizei height, GLint border, GLenum format, GLenum type,
                       const GLvoid* pixels)>;

// Decodes an image the host cannot take and hands the pixels to `upload`. With a pixel-unpack
// buffer bound (GLES 3 contexts), `data` is a byte offset into that buffer. Errors go to the
// context's error slot; nothing is uploaded then. The host's unpack state is the same after the
// call as before it.
void doCompressedTexImage2D(CompressedTextureContext* context, GLenum target, GLint level,
                            GLenum internalformat, GLsizei width, GLsizei height, GLint border,
                            GLsizei imageSize, const void* data, CompressedImageUpload upload);

// Decodes a width x height ASTC image of blockWidth x blockHeight blocks into RGBA8 through the
// process-wide CPU ASTC decompressor; false (with a warning line) when the output cannot hold
// the image or the decompressor refuses the data.
bool astcDecompress(const uint8_t* data, size_t dataSize, uint32_t width, uint32_t height,
                    int blockWidth, int blockHeight, uint8_t* output, size_t outputSize);
