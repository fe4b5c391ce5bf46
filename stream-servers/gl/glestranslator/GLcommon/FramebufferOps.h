#pragma once

// Steps on framebuffer objects, renderbuffers and EGL image targets that both translators take
// the same way: renderbuffer records in the share group, the host framebuffer standing in for
// the guest's default one, the read-back of a multisampled default framebuffer and the EGL
// image a guest handle names.

#include <GLES3/gl32.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "stream-servers/gl/glestranslator/GLcommon/FramebufferData.h"
#include "stream-servers/gl/glestranslator/GLcommon/ShareGroup.h"

class GLEScontext;
class TextureData;
struct EGLiface;
struct EglImage;

// The host framebuffer standing in for the guest's default framebuffer on a binding (0: the
// window system's own).
GLuint defaultHostFramebuffer(const GLEScontext* ctx, GLenum target);
// The host name of a guest framebuffer name on a binding; 0 is the default framebuffer.
GLuint hostFramebufferOf(const GLEScontext* ctx, GLuint framebuffer, GLenum target);

// The record of a renderbuffer name of the context's share group, or null.
RenderbufferData* renderbufferRecordOf(const GLEScontext* ctx, GLuint name);
// A renderbuffer name first met in a bind or an attachment: the very name is registered with a
// record that counts as bound.
ObjectDataPtr registerRenderbuffer(const ShareGroupPtr& group, GLuint name);
// A parameter of a renderbuffer whose storage is an EGL image, answered by level 0 of the
// image's texture (0 for a parameter a texture has no counterpart of). False, with nothing
// written, when the renderbuffer has no image storage.
bool queryEglImageRenderbuffer(const RenderbufferData& rb, GLenum pname, GLint* params);
// A renderbuffer takes an image's texture (and its saveable form, marked dirty) as storage;
// the framebuffer it is attached to gets that texture at the renderbuffer's point, and both
// bindings come back to what the guest bound. Nothing happens for an image without a texture.
void useEglImageAsRenderbufferStorage(GLEScontext* ctx, RenderbufferData* rb,
                                      const EglImage& img);

// The host's glReadPixels of the rectangle, cut in 64 bits to where a framebuffer can lie:
// pixels outside it are not read and leave the caller's memory as it was, those inside land
// where the pack state puts them within the whole rectangle.
void hostReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                    GLvoid* pixels);
// The host read of a multisampled default framebuffer bound for reading: it is blitted into a
// single-sample copy (host objects only, no guest name changes) and read from it; every
// temporary object goes and the renderbuffer, draw and read bindings and the scissor test come
// back as they were.
void readResolvedDefaultFramebuffer(GLEScontext* ctx, GLint x, GLint y, GLsizei width,
                                    GLsizei height, GLenum format, GLenum type, GLvoid* pixels);
// True when a read must go through readResolvedDefaultFramebuffer.
bool readsMultisampledDefault(const GLEScontext* ctx);

// The image behind the pointer-sized handle of an EGL image target entry: its low 32 bits (a
// wider value is reported with "(file:line) CinDRA:WARNING: bad generic pointer"). Null when
// no image has that handle.
std::shared_ptr<EglImage> eglImageOfHandle(const EGLiface* iface, const void* image,
                                           unsigned int* handleOut, const char* file, int line);
// A texture record takes level 0 of the image.
void takeEglImageLevel0(TextureData* rec, const EglImage& img, unsigned int handle);
// A texture whose name now stands for the image's host texture: level 0 of the image, the
// image's host name and its saveable form, which texture and image share from now on.
void textureTakesEglImage(TextureData* rec, const EglImage& img, unsigned int handle);
// The image's host texture name, 0 without one.
GLuint eglImageHostTexture(const EglImage& img);

// The common body of glEGLImageTargetTexture2DOES after its checks: the texture bound to
// `target` takes the image (a back-end image through the host's own entry; a texture image by
// its name standing for the image's host texture from now on). `record` gives the bound
// texture's record once the name was replaced. True when the texture took the image (the host
// must then wait for the image's sync); false with *noRecord set when the record is missing
// (GL_INVALID_OPERATION; the name replacement stays), false alone when there was nothing to do
// (no share group, a texture image without a texture).
bool targetTextureAtEglImage(GLEScontext* ctx, GLenum target, const EglImage& img,
                             unsigned int handle, const std::function<TextureData*()>& record,
                             bool* noRecord);
