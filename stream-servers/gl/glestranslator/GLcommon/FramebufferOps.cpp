/*
 * Maps guest framebuffer, renderbuffer and EGL-image names to host objects and carries out the
 * operations that need several host calls. The guest's bindings are read from the context, and
 * helpers that move host bindings use them, or a queried value, to put the host back. For
 * read-back, readsMultisampledDefault decides whether readResolvedDefaultFramebuffer is needed;
 * that one resolves into a temporary framebuffer and ends in hostReadPixels. For EGL images, a
 * handle is first turned into an image, which then becomes the storage of a renderbuffer or a
 * texture, with the guest-side record updated to match. The host calls act on the current host
 * context.
 */
#include "stream-servers/gl/glestranslator/GLcommon/FramebufferOps.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/ObjectData.h"
#include "stream-servers/gl/glestranslator/GLcommon/SaveableTexture.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorIfaces.h"

using D = GLDispatch;

// Targets other than GL_READ_FRAMEBUFFER, GL_FRAMEBUFFER included, get the draw default.
GLuint defaultHostFramebuffer(const GLEScontext* ctx, GLenum target) {
    return target == GL_READ_FRAMEBUFFER ? ctx->getDefaultReadFBOGlobalName()
                                         : ctx->getDefaultFBOGlobalName();
}

// Guest name 0 is the default framebuffer, which may itself be a nonzero framebuffer object on the
// host, so 0 must not be passed to the host as it is.
GLuint hostFramebufferOf(const GLEScontext* ctx, GLuint framebuffer, GLenum target) {
    return framebuffer ? ctx->getFramebufferGlobalName(framebuffer)
                       : defaultHostFramebuffer(ctx, target);
}

// Null for name 0, without a share group, without a record or for a record of another kind. The
// kind check is what makes the downcast valid. The pointer does not keep the record alive.
RenderbufferData* renderbufferRecordOf(const GLEScontext* ctx, GLuint name) {
    const ShareGroupPtr& group = ctx->shareGroup();
    if (!group || !name) return nullptr;
    ObjectData* data = group->getObjectData(NamedObjectType::RENDERBUFFER, name);
    return data && data->getDataType() == RENDERBUFFER_DATA ? static_cast<RenderbufferData*>(data)
                                                            : nullptr;
}

// Enters a name the caller supplies into the share group and attaches a fresh record, already
// marked as bound. The group must not be null.
ObjectDataPtr registerRenderbuffer(const ShareGroupPtr& group, GLuint name) {
    group->genName(NamedObjectType::RENDERBUFFER, name, false);
    auto record = std::make_shared<RenderbufferData>();
    record->everBound = true;
    group->setObjectData(NamedObjectType::RENDERBUFFER, name, record);
    return record;
}

// False means that the renderbuffer has no image and the caller has to ask elsewhere. True means
// that the answer is in `params`, which is 0 for a parameter the table does not list.
bool queryEglImageRenderbuffer(const RenderbufferData& rb, GLenum pname, GLint* params) {
    if (!rb.eglImageTexture) return false;
    static constexpr std::pair<GLenum, GLenum> kTexturePnames[] = {
        {GL_RENDERBUFFER_WIDTH, GL_TEXTURE_WIDTH},
        {GL_RENDERBUFFER_HEIGHT, GL_TEXTURE_HEIGHT},
        {GL_RENDERBUFFER_INTERNAL_FORMAT, GL_TEXTURE_INTERNAL_FORMAT},
        {GL_RENDERBUFFER_RED_SIZE, GL_TEXTURE_RED_SIZE},
        {GL_RENDERBUFFER_GREEN_SIZE, GL_TEXTURE_GREEN_SIZE},
        {GL_RENDERBUFFER_BLUE_SIZE, GL_TEXTURE_BLUE_SIZE},
        {GL_RENDERBUFFER_ALPHA_SIZE, GL_TEXTURE_ALPHA_SIZE},
        {GL_RENDERBUFFER_DEPTH_SIZE, GL_TEXTURE_DEPTH_SIZE},
    };
    *params = 0;
    for (const auto& [rbPname, texPname] : kTexturePnames) {
        if (rbPname != pname) continue;
        // The query goes through the GL_TEXTURE_2D binding of the active unit, so the host's own
        // value is saved and put back. For an image 256 wide, GL_RENDERBUFFER_WIDTH is asked as
        // GL_TEXTURE_WIDTH of level 0 and gives 256.
        GLint saved = 0;
        D::glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved);
        D::glBindTexture(GL_TEXTURE_2D, rb.eglImageTexture->getGlobalName());
        D::glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, texPname, params);
        D::glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved));
        break;
    }
    return true;
}

void useEglImageAsRenderbufferStorage(GLEScontext* ctx, RenderbufferData* rec,
                                      const EglImage& img) {
    // An image without a host texture leaves the record and the host untouched.
    if (!img.globalTexObj) return;
    rec->eglImageTexture = img.globalTexObj;
    rec->eglImageSaveable = img.saveableTexture;
    if (img.saveableTexture) img.saveableTexture->makeDirty();
    const RenderbufferData& rb = *rec;
    const GLuint imageTexture = eglImageHostTexture(img);
    // While the renderbuffer is attached nowhere, the links in the record are enough; there is no
    // host attachment to replace.
    if (rb.attachedFramebuffer == 0) return;
    const GLuint drawFb = ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER);
    const GLuint readFb = ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER);
    // Attaching through GL_FRAMEBUFFER acts on the draw binding, so that is the one compared. With
    // the renderbuffer on framebuffer 7, draw on 3 and read on 5, the host binds 7, attaches,
    // binds 3 to both targets and then 5 to read.
    const bool rebind = rb.attachedFramebuffer != drawFb;
    if (rebind) {
        D::glBindFramebuffer(GL_FRAMEBUFFER, ctx->getFramebufferGlobalName(rb.attachedFramebuffer));
    }
    D::glFramebufferTexture2D(GL_FRAMEBUFFER, rb.attachedPoint, GL_TEXTURE_2D, imageTexture, 0);
    if (rebind || readFb != drawFb) {
        // Binding GL_FRAMEBUFFER moved both bindings: both go back to what the guest bound.
        D::glBindFramebuffer(GL_FRAMEBUFFER, hostFramebufferOf(ctx, drawFb, GL_DRAW_FRAMEBUFFER));
        if (readFb != drawFb) {
            D::glBindFramebuffer(GL_READ_FRAMEBUFFER,
                                 hostFramebufferOf(ctx, readFb, GL_READ_FRAMEBUFFER));
        }
    }
}

namespace {

// Restores, on leaving the multisample read-back, what it changed on the host.
class ResolveScope {
public:
    explicit ResolveScope(GLEScontext* ctx) : m_ctx(ctx) {}
    // The temporary objects are deleted first, because deleting a bound object resets its binding
    // to 0; the bindings set afterwards are the ones that last. Names still 0 were never created
    // and are skipped, so this also serves an early return.
    ~ResolveScope() {
        if (m_framebuffer) D::glDeleteFramebuffers(1, &m_framebuffer);
        if (m_renderbuffer) D::glDeleteRenderbuffers(1, &m_renderbuffer);
        const ShareGroupPtr& group = m_ctx->shareGroup();
        const GLuint rb = m_ctx->getRenderbufferBinding();
        D::glBindRenderbuffer(GL_RENDERBUFFER,
                              group && rb ? group->getGlobalName(NamedObjectType::RENDERBUFFER, rb)
                                          : rb);
        const GLuint draw = m_ctx->getFramebufferBinding(GL_DRAW_FRAMEBUFFER);
        D::glBindFramebuffer(GL_DRAW_FRAMEBUFFER,
                             hostFramebufferOf(m_ctx, draw, GL_DRAW_FRAMEBUFFER));
        // The read target goes back to the default framebuffer because this path is for a guest
        // read binding of 0.
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER,
                             defaultHostFramebuffer(m_ctx, GL_READ_FRAMEBUFFER));
        if (m_scissorWasOn) D::glEnable(GL_SCISSOR_TEST);
    }
    // A copy would delete the same host names a second time.
    ResolveScope(const ResolveScope&) = delete;
    ResolveScope& operator=(const ResolveScope&) = delete;

    GLuint m_framebuffer = 0;
    GLuint m_renderbuffer = 0;
    bool m_scissorWasOn = false;

private:
    GLEScontext* m_ctx;
};

}  // namespace

namespace {

// No host framebuffer is this wide or high: a read is cut to it before the host clips it again
// to the framebuffer, so that the host's own clipping (x + width and the like, in 32 bits)
// never overflows.
constexpr int64_t kReadExtent = int64_t{1} << 16;

}  // namespace

// Reads a rectangle that may reach outside the framebuffer. With x = -10, width = 100 and default
// pack state, columns 0 to 89 are read with a row length of 100 and 10 skipped pixels, so they
// land where the full rectangle would have put them.
void hostReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                    GLvoid* pixels) {
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    // The sums are made in 64 bits, as x + width can exceed the 32-bit range.
    const int64_t x1 = std::min<int64_t>(int64_t{x} + width, kReadExtent);
    const int64_t y1 = std::min<int64_t>(int64_t{y} + height, kReadExtent);
    // A rectangle the limits leave unchanged goes straight to the host, and so does an empty or
    // negative size, which leaves its handling to GL.
    if (width <= 0 || height <= 0 || (x0 == x && y0 == y && x1 == int64_t{x} + width &&
                                      y1 == int64_t{y} + height)) {
        D::glReadPixels(x, y, width, height, format, type, pixels);
        return;
    }
    // Nothing of the rectangle lies in a framebuffer: the caller's memory is left as it is.
    if (x1 <= x0 || y1 <= y0) return;
    // The part that may lie in one goes where the whole rectangle's pixels would: the pack
    // state moves it by the pixels and rows cut off, and keeps the rows as long as the
    // rectangle's.
    GLint rowLength = 0, skipPixels = 0, skipRows = 0;
    D::glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
    D::glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);
    D::glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
    const int64_t movedPixels = int64_t{skipPixels} + (x0 - x);
    const int64_t movedRows = int64_t{skipRows} + (y0 - y);
    // The part cut off is smaller than the width or height and so fits a GLint; it is a large skip
    // already set by the guest that can push the sum over.
    if (movedPixels > INT32_MAX || movedRows > INT32_MAX) {
        fprintf(stderr, "glReadPixels: a read at (%d, %d) lies past any destination; nothing read\n",
                x, y);
        return;
    }
    // A row length of 0 means the width of the read, which is now the smaller one, so the original
    // width has to be set explicitly.
    D::glPixelStorei(GL_PACK_ROW_LENGTH, rowLength ? rowLength : width);
    D::glPixelStorei(GL_PACK_SKIP_PIXELS, static_cast<GLint>(movedPixels));
    D::glPixelStorei(GL_PACK_SKIP_ROWS, static_cast<GLint>(movedRows));
    D::glReadPixels(static_cast<GLint>(x0), static_cast<GLint>(y0),
                    static_cast<GLsizei>(x1 - x0), static_cast<GLsizei>(y1 - y0), format, type,
                    pixels);
    // The queried values go back unchanged, a row length of 0 included, since later reads depend
    // on this state.
    D::glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
    D::glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
    D::glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
}

// GL refuses glReadPixels on a multisampled framebuffer object, so this case needs a resolve
// first. It applies when the guest reads its default framebuffer, that is a host framebuffer
// object with samples, and the host has the blit.
bool readsMultisampledDefault(const GLEScontext* ctx) {
    return ctx->getFramebufferBinding(GL_READ_FRAMEBUFFER) == 0 &&
           defaultHostFramebuffer(ctx, GL_READ_FRAMEBUFFER) != 0 &&
           ctx->getDefaultFBOSamples() > 0 && D::glBlitFramebuffer;
}

void readResolvedDefaultFramebuffer(GLEScontext* ctx, GLint x, GLint y, GLsizei width,
                                    GLsizei height, GLenum format, GLenum type, GLvoid* pixels) {
    const GLint w = ctx->getDefaultFBOWidth();
    const GLint h = ctx->getDefaultFBOHeight();
    // Created before the first host change, so that every way out below, including the failed
    // allocation, restores the state.
    ResolveScope scope(ctx);
    D::glGenRenderbuffers(1, &scope.m_renderbuffer);
    D::glGenFramebuffers(1, &scope.m_framebuffer);
    if (!scope.m_renderbuffer || !scope.m_framebuffer) return;
    D::glBindRenderbuffer(GL_RENDERBUFFER, scope.m_renderbuffer);
    // Single-sampled storage with the colour format and size of the default framebuffer, because a
    // resolving blit can require matching formats and equal rectangles.
    D::glRenderbufferStorage(GL_RENDERBUFFER, ctx->getDefaultFBOColorFormat(), w, h);
    D::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, scope.m_framebuffer);
    D::glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                 scope.m_renderbuffer);
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, defaultHostFramebuffer(ctx, GL_READ_FRAMEBUFFER));
    // The scissor test also clips blits, so leaving it on would keep pixels outside the scissor
    // box from being resolved.
    scope.m_scissorWasOn = D::glIsEnabled(GL_SCISSOR_TEST);
    if (scope.m_scissorWasOn) D::glDisable(GL_SCISSOR_TEST);
    D::glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    // The copy has the same size and origin as the source, so the caller's x and y apply to it
    // unchanged.
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, scope.m_framebuffer);
    hostReadPixels(x, y, width, height, format, type, pixels);
}

// The guest's image pointer carries a 32-bit handle. A wider value is reported with the caller's
// file and line and cut to its low half: 0x100000005 becomes handle 5. The handle is written even
// when no image is found.
std::shared_ptr<EglImage> eglImageOfHandle(const EGLiface* iface, const void* image,
                                           unsigned int* handleOut, const char* file, int line) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(image);
    if (value > UINT32_MAX) {
        fprintf(stderr, "(%s:%d) CinDRA:WARNING: bad generic pointer %p\n", file, line, image);
    }
    const auto handle = static_cast<unsigned int>(value & UINT32_MAX);
    *handleOut = handle;
    // Null without an interface or when the interface does not supply the lookup function.
    return iface && iface->getEGLImage ? iface->getEGLImage(handle) : nullptr;
}

// Copies just the description of level 0 and the handle. The host name and the snapshot form are
// left alone, which lets both the native and the shared case use it.
void takeEglImageLevel0(TextureData* rec, const EglImage& img, unsigned int handle) {
    rec->width = img.width;
    rec->height = img.height;
    rec->border = img.border;
    rec->internalFormat = img.internalFormat;
    rec->format = img.format;
    rec->type = img.type;
    rec->storageLevels = img.texStorageLevels;
    rec->hasImage = true;
    rec->eglImageHandle = handle;
}

// For an image backed by a translator texture, the record also takes over the image's host name
// and saveable texture, so both refer to the same contents.
void textureTakesEglImage(TextureData* rec, const EglImage& img, unsigned int handle) {
    takeEglImageLevel0(rec, img, handle);
    rec->setGlobalName(eglImageHostTexture(img));
    rec->setSaveableTexture(std::shared_ptr<SaveableTexture>(img.saveableTexture));
}

GLuint eglImageHostTexture(const EglImage& img) {
    return img.globalTexObj ? img.globalTexObj->getGlobalName() : 0;
}

// True when a record was updated. On false, `noRecord` tells a callback that returned null from an
// image or share group that cannot be used. The callback is run after the host side has been
// changed.
bool targetTextureAtEglImage(GLEScontext* ctx, GLenum target, const EglImage& img,
                             unsigned int handle, const std::function<TextureData*()>& record,
                             bool* noRecord) {
    *noRecord = false;
    const ShareGroupPtr& group = ctx->shareGroup();
    if (img.isNative) {
        if (D::glEGLImageTargetTexture2DOES) {
            D::glEGLImageTargetTexture2DOES(target, img.nativeImage);
        } else {
            fprintf(stderr, "%s: warning, glEGLImageTargetTexture2DOES not found\n",
                    "glEGLImageTargetTexture2DOES");
        }
        if (!group) return false;
        TextureData* rec = record();
        *noRecord = rec == nullptr;
        // The texture keeps its own host name and snapshot form.
        if (rec) takeEglImageLevel0(rec, img, handle);
        return rec != nullptr;
    }
    // Checked before anything is changed, so a refusal here leaves the guest's texture name and
    // the host binding as they were.
    if (!img.globalTexObj || !group) return false;
    const uint64_t key = ctx->getTextureLocalName(target, ctx->getBoundTexture(target));
    // From now on the texture name stands for the image's host texture.
    group->replaceGlobalObject(NamedObjectType::TEXTURE, key, img.globalTexObj);
    // The host still has the earlier texture bound, so the new one is bound for the guest's next
    // calls to reach it. The host target is GL_TEXTURE_2D whatever target the guest named.
    D::glBindTexture(GL_TEXTURE_2D, eglImageHostTexture(img));
    TextureData* rec = record();
    *noRecord = rec == nullptr;
    if (rec) textureTakesEglImage(rec, img, handle);
    return rec != nullptr;
}
