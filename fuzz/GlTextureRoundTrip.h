#pragma once

// What the GLES translator fuzz targets check of a texture upload: an upload that breaks one
// rule sets the error GL gives for that rule and leaves the texture as it was; an accepted upload
// (whole image, then a sub-image) reads back through a framebuffer with exactly its bytes.
//
// `Gl` names the translator's entries of one API: genTextures, bindTexture, deleteTextures,
// texImage2D and texSubImage2D (their WithDataSize forms), genFramebuffers, bindFramebuffer,
// framebufferTexture2D, checkFramebufferStatus, deleteFramebuffers, readPixels (WithDataSize),
// getError and resetPixelStore (every pixel-store parameter back to its initial value).

#include <fuzzer/FuzzedDataProvider.h>

#include <GLES2/gl2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace nimbrel::fuzz {

[[noreturn]] inline void textureFault(const char* what, unsigned long a, unsigned long b) {
    std::fprintf(stderr, "texture round trip: %s (0x%lx, expected 0x%lx)\n", what, a, b);
    std::abort();
}

template <typename Gl>
void expectGlError(GLenum expected, const char* what) {
    const GLenum got = Gl::getError();
    if (got != expected) textureFault(what, got, expected);
}

// One upload that breaks a single rule, and the error it must set.
struct RefusedUpload {
    const char* rule;
    GLenum error;
    GLenum target;
    GLint level;
    GLsizei width;
    GLint border;
    GLenum format;
    GLenum type;
    GLsizei shortBy;  // bytes fewer than the image needs
};

inline constexpr RefusedUpload kRefusedUploads[] = {
    {"negative width", GL_INVALID_VALUE, GL_TEXTURE_2D, 0, -1, 0, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {"width past every limit", GL_INVALID_VALUE, GL_TEXTURE_2D, 0, 1 << 20, 0, GL_RGBA,
     GL_UNSIGNED_BYTE, 0},
    {"negative level", GL_INVALID_VALUE, GL_TEXTURE_2D, -1, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {"border", GL_INVALID_VALUE, GL_TEXTURE_2D, 0, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {"target", GL_INVALID_ENUM, 0x1234, 0, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {"format", GL_INVALID_ENUM, GL_TEXTURE_2D, 0, 4, 0, 0x1234, GL_UNSIGNED_BYTE, 0},
    {"type", GL_INVALID_ENUM, GL_TEXTURE_2D, 0, 4, 0, GL_RGBA, 0x1234, 0},
    {"format and internal format differ", GL_INVALID_OPERATION, GL_TEXTURE_2D, 0, 4, 0, GL_RGB,
     GL_UNSIGNED_BYTE, 0},
    {"fewer bytes than the image", GL_INVALID_OPERATION, GL_TEXTURE_2D, 0, 4, 0, GL_RGBA,
     GL_UNSIGNED_BYTE, 1},
};

template <typename Gl>
std::vector<uint8_t> readBack(GLsizei w, GLsizei h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    Gl::readPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data(),
                   static_cast<GLsizei>(out.size()));
    expectGlError<Gl>(GL_NO_ERROR, "read back");
    return out;
}

template <typename Gl>
void textureRoundTrip(FuzzedDataProvider& in) {
    Gl::resetPixelStore();
    for (int i = 0; i < 8 && Gl::getError() != GL_NO_ERROR; ++i) {
    }
    const GLsizei w = in.ConsumeIntegralInRange<GLsizei>(1, 16);
    const GLsizei h = in.ConsumeIntegralInRange<GLsizei>(1, 16);
    std::vector<uint8_t> image(static_cast<size_t>(w) * h * 4);
    for (uint8_t& b : image) b = in.ConsumeIntegral<uint8_t>();

    GLuint texture = 0, framebuffer = 0;
    Gl::genTextures(1, &texture);
    Gl::bindTexture(GL_TEXTURE_2D, texture);
    Gl::texImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.data(),
                   static_cast<GLsizei>(image.size()));
    expectGlError<Gl>(GL_NO_ERROR, "image upload");
    Gl::genFramebuffers(1, &framebuffer);
    Gl::bindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    Gl::framebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const GLenum status = Gl::checkFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) textureFault("framebuffer", status, GL_FRAMEBUFFER_COMPLETE);
    if (readBack<Gl>(w, h) != image) textureFault("image read back", 0, 0);

    // A sub-image inside the image, or one reaching past it, which changes nothing.
    const GLint x = in.ConsumeIntegralInRange<GLint>(0, w - 1);
    const GLint y = in.ConsumeIntegralInRange<GLint>(0, h - 1);
    const bool outside = in.ConsumeBool();
    const GLsizei sw = outside ? w - x + 1 : in.ConsumeIntegralInRange<GLsizei>(1, w - x);
    const GLsizei sh = in.ConsumeIntegralInRange<GLsizei>(1, h - y);
    std::vector<uint8_t> sub(static_cast<size_t>(sw) * sh * 4);
    for (uint8_t& b : sub) b = in.ConsumeIntegral<uint8_t>();
    Gl::texSubImage2D(GL_TEXTURE_2D, 0, x, y, sw, sh, GL_RGBA, GL_UNSIGNED_BYTE, sub.data(),
                      static_cast<GLsizei>(sub.size()));
    expectGlError<Gl>(outside ? GL_INVALID_VALUE : GL_NO_ERROR, "sub-image upload");
    if (!outside) {
        for (GLsizei row = 0; row < sh; ++row) {
            for (size_t i = 0; i < static_cast<size_t>(sw) * 4; ++i) {
                image[(static_cast<size_t>(y + row) * w + x) * 4 + i] = sub[row * sw * 4 + i];
            }
        }
    }
    if (readBack<Gl>(w, h) != image) textureFault("sub-image read back", x, y);

    // An image upload that breaks one rule leaves the texture as it was.
    const RefusedUpload& r =
        kRefusedUploads[in.ConsumeIntegralInRange<size_t>(0, std::size(kRefusedUploads) - 1)];
    const GLsizei rw = r.width, rh = 4;
    std::vector<uint8_t> bytes(rw > 0 && rw <= 16 ? static_cast<size_t>(rw) * rh * 4 - r.shortBy : 16);
    Gl::texImage2D(r.target, r.level, r.format == GL_RGB ? GL_RGBA : static_cast<GLint>(r.format),
                   rw, rh, r.border, r.format, r.type, bytes.data(),
                   static_cast<GLsizei>(bytes.size()));
    const GLenum got = Gl::getError();
    if (got != r.error) {
        std::fprintf(stderr, "refused upload: %s\n", r.rule);
        textureFault("error", got, r.error);
    }
    if (readBack<Gl>(w, h) != image) textureFault("image after a refused upload", 0, 0);

    Gl::bindFramebuffer(GL_FRAMEBUFFER, 0);
    Gl::deleteFramebuffers(1, &framebuffer);
    Gl::bindTexture(GL_TEXTURE_2D, 0);
    Gl::deleteTextures(1, &texture);
}

}  // namespace nimbrel::fuzz
