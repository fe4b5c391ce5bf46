// The texture, compressed-image, read-back, parameter, sampler, framebuffer and renderbuffer
// entries of the GLES 2/3 translator on headless Mesa, driven with fuzzed arguments, pixel-store
// state, data sizes, draw-buffer and invalidation lists, over a default framebuffer of the
// context's own that may be multisampled.
// The bounded forms are always given the true size of the bytes they may touch: any read or
// write past them is a fault the sanitizers report.
//
// An upload that breaks a rule must set its error and change nothing; an accepted one must read
// back unchanged (GlTextureRoundTrip.h).
//
// Input: a sequence of operations, each an operation byte followed by its arguments.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/Gles2MesaSession.h"
#include "fuzz/GlTextureRoundTrip.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Context.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace gles2 = translator::gles2;

namespace {

using Session = nimbrel::fuzz::Gles2MesaSession;
using nimbrel::fuzz::gles2MesaSession;

// One input's whole world: name space, share group, host context and translator context, built by
// the constructor and taken down by the destructor. Members are destroyed in reverse order of
// declaration, so the name space that the share group was given a pointer to goes last.
struct InputContext {
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    GLESv2Context* ctx = nullptr;
    GLESiface* gles;

    // Owned here and destroyed after the destructor's body has run, so that body can still make
    // host GL calls.
    std::unique_ptr<nimbrel::test::EglTestContext> host;

    // The order matters: the host context is current first, then the share group and translator
    // context are made, and the context is set as current before initContext().
    explicit InputContext(GLESiface* iface) : gles(iface) {
        // A host context of its own too: Mesa keeps state of its own per context.
        host = nimbrel::test::EglTestContext::create(
            nimbrel::test::contextKindFor(HostGlLibrary::Kind::Gles), 16, 16);
        // A failed setup aborts: without a current host context no operation below would test
        // anything.
        if (!host || !host->makeCurrent()) abort();
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = static_cast<GLESv2Context*>(
            gles->createGLESContext(3, 1, &globalNameSpace, nullptr));
        // A static_cast keeps a null pointer null, so the check after the cast still catches a
        // failed creation.
        if (!ctx) abort();
        nimbrel::test::setTestCurrentGLESContext(ctx);
        gles->initContext(ctx, group);
    }
    // The default framebuffer as make-current gives a pbuffer; its renderbuffers are the
    // surface's.
    void initDefaultFramebuffer(GLint samples) {
        // Draw and read sides get the same size, formats, sample count and renderbuffer names, so
        // both are one 16x16 surface.
        ctx->initDefaultFramebuffer(16, 16, GL_RGBA8, GL_DEPTH24_STENCIL8, samples, &surface[0],
                                    &surface[1], 16, 16, GL_RGBA8, GL_DEPTH24_STENCIL8, samples,
                                    &surface[0], &surface[1]);
        gles2::glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    // Both stay zero if initDefaultFramebuffer() is not called. glDeleteRenderbuffers ignores zero
    // names, so the destructor can pass the pair either way.
    GLuint surface[2] = {};

    // Everything that may reach the driver is released while the host context is still current.
    // The translator context goes first, then the surface renderbuffers, which are deleted through
    // the host dispatch because they belong to this struct.
    ~InputContext() {
        gles->deleteGLESContext(ctx);
        GLDispatch::glDeleteRenderbuffers(2, surface);
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        // Dropped by hand: left to member destruction, this reference would go only after
        // releaseCurrent(), when there is no current context for any GL clean-up.
        group.reset();
        // Reads the host's error flags, not the translator's. One call returns one flag, so it
        // repeats until none is left, and it needs the context that the next step releases.
        while (GLDispatch::glGetError() != GL_NO_ERROR) {
        }
        // The host context is destroyed as a member after this body, by which time it is no longer
        // current.
        nimbrel::test::EglTestContext::releaseCurrent();
    }
};

// One list serves every entry point that takes a texture target, so a value right for one is wrong
// for another: a cube face suits a 2D upload but not a bind, the whole cube map the reverse.
constexpr GLenum kTargets[] = {GL_TEXTURE_2D, GL_TEXTURE_CUBE_MAP, GL_TEXTURE_CUBE_MAP_POSITIVE_X,
                               GL_TEXTURE_3D, GL_TEXTURE_2D_ARRAY, GL_TEXTURE_2D_MULTISAMPLE,
                               GL_TEXTURE_BUFFER, 0x1234};
constexpr GLenum kFormats[] = {GL_RGBA, GL_RGB, GL_ALPHA, GL_LUMINANCE, GL_LUMINANCE_ALPHA,
                               GL_RED, GL_RG, GL_RGBA_INTEGER, GL_DEPTH_COMPONENT, 0x1234};
constexpr GLenum kTypes[] = {GL_UNSIGNED_BYTE, GL_FLOAT, GL_HALF_FLOAT, GL_UNSIGNED_SHORT_5_6_5,
                             GL_UNSIGNED_SHORT_4_4_4_4, GL_UNSIGNED_INT, 0x1234};
// Sized and unsized formats together: GL_RGBA is valid for glTexImage2D but must be refused by
// glTexStorage2D, which accepts only sized formats.
constexpr GLenum kInternalFormats[] = {GL_RGBA, GL_RGBA8, GL_RGB8, GL_R8, GL_RGBA32F,
                                       GL_LUMINANCE, GL_DEPTH_COMPONENT16, 0x1234};
// The formats differ in how many bytes an image needs. For 20x20 texels, ETC1 takes 5x5 blocks of
// 8 bytes, 200 in all; ASTC 8x8 takes 3x3 blocks of 16, 144 in all; PALETTE4_RGBA8 takes a 64-byte
// palette plus 200 bytes of indices.
constexpr GLenum kCompressed[] = {GL_ETC1_RGB8_OES, GL_COMPRESSED_RGBA8_ETC2_EAC,
                                  GL_COMPRESSED_R11_EAC, GL_COMPRESSED_RGBA_ASTC_4x4_KHR,
                                  GL_COMPRESSED_RGBA_ASTC_8x8_KHR, GL_PALETTE4_RGBA8_OES,
                                  GL_PALETTE8_RGB8_OES, 0x8DBB /* RGTC red */, 0x1234};
// Also the list that resetPixelStore() walks, so a store added here is fuzzed and reset together.
// That function knows only two defaults, 4 for the alignments and 0 for the rest.
constexpr GLenum kStores[] = {GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS,
                              GL_UNPACK_SKIP_PIXELS, GL_UNPACK_IMAGE_HEIGHT,
                              GL_UNPACK_SKIP_IMAGES, GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH,
                              GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS};
// Used for textures and samplers alike. Swizzle and mipmap level bounds are not sampler state, so
// the sampler calls must refuse them. The border colour has four components, which is why the
// vector calls pass arrays of four.
constexpr GLenum kParams[] = {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S,
                              GL_TEXTURE_SWIZZLE_R, GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_MAX_LEVEL,
                              GL_TEXTURE_MAX_LOD, GL_TEXTURE_BORDER_COLOR_EXT, 0x1234};

constexpr GLenum kFramebufferTargets[] = {GL_FRAMEBUFFER, GL_READ_FRAMEBUFFER,
                                          GL_DRAW_FRAMEBUFFER, GL_RENDERBUFFER, 0x1234};
// Attachment points, the default framebuffer's buffer names and values past both.
constexpr GLenum kAttachments[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1,
                                   GL_COLOR_ATTACHMENT7, GL_COLOR_ATTACHMENT15,
                                   GL_COLOR_ATTACHMENT0 + 31, GL_DEPTH_ATTACHMENT,
                                   GL_STENCIL_ATTACHMENT, GL_DEPTH_STENCIL_ATTACHMENT,
                                   GL_BACK, GL_NONE, GL_COLOR, GL_DEPTH, GL_STENCIL, 0x1234};
constexpr GLenum kAttachmentPnames[] = {GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                        GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL,
                                        GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, 0x1234};
constexpr GLenum kRenderbufferPnames[] = {GL_RENDERBUFFER_WIDTH, GL_RENDERBUFFER_INTERNAL_FORMAT,
                                          GL_RENDERBUFFER_SAMPLES, GL_RENDERBUFFER_STENCIL_SIZE,
                                          0x1234};
// Colour, depth and packed depth-stencil formats, so that attachments can match their attachment
// point or contradict it.
constexpr GLenum kRenderbufferFormats[] = {GL_RGBA8, GL_RGBA4, GL_RGB565, GL_DEPTH24_STENCIL8,
                                           GL_DEPTH_COMPONENT16, 0x81A6 /* DEPTH_COMPONENT32 */,
                                           GL_SRGB8_ALPHA8, 0x1234};

// N is deduced from the array, so a list can grow without touching its callers. Once the input is
// used up the provider returns the low end of a range, and this gives the first element.
template <class T, size_t N>
T pick(FuzzedDataProvider& in, const T (&values)[N]) {
    return values[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// Mostly small sizes (the host allocates what is accepted); sometimes a value every check must
// refuse.
GLint size(FuzzedDataProvider& in) {
    // Six of the eight choices give 0 to 20, the other two give extremes. On exhausted input the
    // choice is 0 and the bool false, so the result is -1. Callers use it for offsets and layers
    // as well as for widths and heights.
    switch (in.ConsumeIntegralInRange(0, 7)) {
        // Values next to INT32_MIN overflow when negated or when something is subtracted from
        // them, which -1 does not show.
        case 0: return in.ConsumeBool() ? INT32_MIN + in.ConsumeIntegral<uint8_t>() : -1;
        // Large enough to break 32-bit arithmetic: a width and height of 1 << 24 multiply to 2^48,
        // which is 0 in 32 bits and would look like an empty image.
        case 1: return in.ConsumeIntegralInRange<GLint>(1 << 24, INT32_MAX);
        // Includes zero, sizes that are not a multiple of a compression block, and sizes beyond
        // the 16x16 default framebuffer.
        default: return in.ConsumeIntegralInRange<GLint>(0, 20);
    }
}

// One time in eight any 32-bit value, negative ones included; otherwise 0 to 5. A 20-texel texture
// has levels 0 to 4 (20, 10, 5, 2, 1), so 5 is just past the largest ordinary size.
GLint level(FuzzedDataProvider& in) {
    return in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<GLint>()
                                                : in.ConsumeIntegralInRange(0, 5);
}

// The same values serve alignments and lengths: 3 is a valid row length but not a valid alignment,
// and 0 the same. A row length of 100 makes a 20x20 RGBA byte image span 19 * 400 + 80 = 7680
// bytes, more than the client memory ever holds; INT32_MAX overflows a 32-bit row size.
GLint storeValue(FuzzedDataProvider& in) {
    static constexpr GLint kValues[] = {0, 1, 2, 3, 4, 8, 7, 100, 1 << 20, INT32_MAX, -1};
    return pick(in, kValues);
}

// Puts each store of kStores back to its GL default. It runs at the end of an input and is also
// handed to the round trip through Gles2Entries.
void resetPixelStore() {
    for (GLenum store : kStores) {
        // Zero is not a legal alignment: glPixelStorei would set an error and leave the fuzzed
        // value in place.
        const bool alignment = store == GL_UNPACK_ALIGNMENT || store == GL_PACK_ALIGNMENT;
        gles2::glPixelStorei(store, alignment ? 4 : 0);
    }
}

// The entry points as compile-time constants, passed as a template argument to textureRoundTrip().
// The member names are what that template refers to, so they cannot be renamed here alone. Uploads
// and read-back use the forms that are told a data size.
struct Gles2Entries {
    static constexpr auto genTextures = gles2::glGenTextures;
    static constexpr auto bindTexture = gles2::glBindTexture;
    static constexpr auto deleteTextures = gles2::glDeleteTextures;
    static constexpr auto texImage2D = gles2::glTexImage2DWithDataSize;
    static constexpr auto texSubImage2D = gles2::glTexSubImage2DWithDataSize;
    static constexpr auto genFramebuffers = gles2::glGenFramebuffers;
    static constexpr auto bindFramebuffer = gles2::glBindFramebuffer;
    static constexpr auto framebufferTexture2D = gles2::glFramebufferTexture2D;
    static constexpr auto checkFramebufferStatus = gles2::glCheckFramebufferStatus;
    static constexpr auto deleteFramebuffers = gles2::glDeleteFramebuffers;
    static constexpr auto readPixels = gles2::glReadPixelsWithDataSize;
    static constexpr auto getError = gles2::glGetError;
    // The global qualifier is needed because the plain name inside this struct means the member
    // being declared; members of the unnamed namespace can be found through the global one.
    static constexpr auto resetPixelStore = &::resetPixelStore;
};

}  // namespace

// The parameter is size_ so that it does not hide the size() helper used throughout the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size_) {
    Session* s = gles2MesaSession();
    // Declared first and so destroyed last: the context is still current when the deletions at the
    // end of the function run.
    InputContext input(s->gles);
    // The provider takes integers from the back of the data, which matters when an input is
    // written by hand.
    FuzzedDataProvider in(data, size_);
    // Client memory of exactly the size each bounded call is told.
    std::vector<uint8_t> bytes(in.ConsumeIntegralInRange<size_t>(0, 4096));
    // Each byte held costs a byte of input, leaving fewer for operations. If the input ends here
    // the rest are zeros and the loop below does not run.
    for (auto& b : bytes) b = in.ConsumeIntegral<uint8_t>();
    // Any length up to the memory held, so a call may be told less than there is but never more.
    auto heldSize = [&] {
        return static_cast<GLsizei>(in.ConsumeIntegralInRange<size_t>(0, bytes.size()));
    };
    // A length of zero goes with a null pointer, which glTexImage2D takes as a request for storage
    // without contents.
    auto held = [&](GLsizei n) { return n ? static_cast<void*>(bytes.data()) : nullptr; };

    // Otherwise the context keeps no default framebuffer of this surface, and operations on
    // framebuffer 0 meet that state instead.
    if (in.ConsumeBool()) input.initDefaultFramebuffer(in.ConsumeBool() ? 4 : 0);
    // A list of guest enumerants; entry points are never told it holds more than it does.
    auto enumList = [&] {
        std::vector<GLenum> list(in.ConsumeIntegralInRange<size_t>(0, 40));
        for (GLenum& e : list) {
            e = in.ConsumeBool() ? pick(in, kAttachments) : in.ConsumeIntegral<GLenum>();
        }
        return list;
    };
    // Two choices of six give a negative count, the rest one no larger than the list. An empty
    // list therefore comes only with a count of zero or less, which is what allows its callers to
    // pass null for it.
    auto listCount = [&](const std::vector<GLenum>& list) {
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0: return static_cast<GLsizei>(-in.ConsumeIntegralInRange(1, 3));
            // Has no positive counterpart: negating it, or multiplying it by the size of an
            // enumerant, overflows 32 bits.
            case 1: return static_cast<GLsizei>(INT32_MIN);
            default:
                return static_cast<GLsizei>(in.ConsumeIntegralInRange<size_t>(0, list.size()));
        }
    };

    // Only names generated here are kept. Other operations may delete some of them first, which is
    // harmless at the end because GL ignores unknown names when deleting.
    std::vector<GLuint> textures, samplers, framebuffers, renderbuffers;  // released at the end
    int budget = 64;
    // At most 64 operations, which bounds the time one input can take. An operation that runs out
    // of input midway still completes, with the low end of each range for the values left.
    while (in.remaining_bytes() > 0 && budget-- > 0) {
        // The default case is number 27. A new case needs a higher upper bound, and renumbering
        // cases changes what saved inputs do.
        switch (in.ConsumeIntegralInRange(0, 27)) {
            case 0: {
                GLuint t = 0;
                gles2::glGenTextures(1, &t);
                textures.push_back(t);
                // A one-byte name can land on a texture made earlier, on zero or on a name never
                // generated.
                gles2::glBindTexture(pick(in, kTargets), in.ConsumeBool() ? t : in.ConsumeIntegral<uint8_t>());
                break;
            }
            case 1: {
                // The name may be bound or attached to a framebuffer at this point, so deletion of
                // objects in use is covered too.
                const GLuint t = in.ConsumeIntegral<uint8_t>();
                gles2::glDeleteTextures(1, &t);
                gles2::glIsTexture(in.ConsumeIntegral<GLuint>());
                break;
            }
            case 2:
                gles2::glActiveTexture(GL_TEXTURE0 + in.ConsumeIntegralInRange(0, 40));
                break;
            case 3:
                // The setting persists, so it changes how many bytes later uploads and read-backs
                // need.
                gles2::glPixelStorei(pick(in, kStores), storeValue(in));
                break;
            case 4: {
                // Drawn before the call because pointer and length must agree, and C++ does not
                // fix the order in which arguments are evaluated. The other uploads do the same.
                const GLsizei n = heldSize();
                // GLES requires a border of 0, so 1 must be refused. With the default alignment of
                // 4, a 5x3 RGB byte image needs 16 + 16 + 15 = 47 bytes: a length of 46 is too
                // short.
                gles2::glTexImage2DWithDataSize(pick(in, kTargets), level(in),
                                                static_cast<GLint>(pick(in, kInternalFormats)),
                                                size(in), size(in), in.ConsumeIntegralInRange(0, 1),
                                                pick(in, kFormats), pick(in, kTypes), held(n), n);
                break;
            }
            case 5: {
                const GLsizei n = heldSize();
                // Offsets come from size() too, so they can be negative, and offset plus extent
                // can overflow.
                gles2::glTexSubImage2DWithDataSize(pick(in, kTargets), level(in), size(in),
                                                   size(in), size(in), size(in),
                                                   pick(in, kFormats), pick(in, kTypes), held(n),
                                                   n);
                break;
            }
            case 6: {
                const GLsizei n = heldSize();
                gles2::glTexImage3DWithDataSize(pick(in, kTargets), level(in),
                                                static_cast<GLint>(pick(in, kInternalFormats)),
                                                size(in), size(in), size(in), 0,
                                                pick(in, kFormats), pick(in, kTypes), held(n), n);
                break;
            }
            case 7: {
                const GLsizei n = heldSize();
                gles2::glTexSubImage3DWithDataSize(pick(in, kTargets), level(in), size(in),
                                                   size(in), size(in), size(in), size(in),
                                                   size(in), pick(in, kFormats),
                                                   pick(in, kTypes), held(n), n);
                break;
            }
            case 8: {
                const GLsizei n = heldSize();
                // The image size the guest claims is the true length only half the time; otherwise
                // it may be negative or far larger, say 1 << 24 with 16 bytes held. The last
                // argument is always the real bound.
                gles2::glCompressedTexImage2DWithDataSize(
                    pick(in, kTargets), level(in), pick(in, kCompressed), size(in), size(in), 0,
                    in.ConsumeBool() ? n : size(in), held(n), n);
                break;
            }
            case 9: {
                const GLsizei n = heldSize();
                gles2::glCompressedTexSubImage2DWithDataSize(
                    pick(in, kTargets), level(in), size(in), size(in), size(in), size(in),
                    pick(in, kCompressed), in.ConsumeBool() ? n : size(in), held(n), n);
                break;
            }
            case 10: {
                const GLsizei n = heldSize();
                gles2::glCompressedTexImage3DWithDataSize(
                    pick(in, kTargets), level(in), pick(in, kCompressed), size(in), size(in),
                    size(in), 0, in.ConsumeBool() ? n : size(in), held(n), n);
                break;
            }
            case 11: {
                const GLsizei n = heldSize();
                gles2::glCompressedTexSubImage3DWithDataSize(
                    pick(in, kTargets), level(in), size(in), size(in), size(in), size(in),
                    size(in), size(in), pick(in, kCompressed), in.ConsumeBool() ? n : size(in),
                    held(n), n);
                break;
            }
            case 12: {
                // Allocated anew at exactly the length the call is told, so a write one byte too
                // far leaves the allocation.
                std::vector<uint8_t> out(in.ConsumeIntegralInRange<size_t>(0, 4096));
                // Negative origins are legal for a read-back and, like sizes over 16, reach
                // outside the default framebuffer.
                gles2::glReadPixelsWithDataSize(size(in), size(in), size(in), size(in),
                                                pick(in, kFormats), pick(in, kTypes),
                                                out.empty() ? nullptr : out.data(),
                                                static_cast<GLsizei>(out.size()));
                break;
            }
            case 13: {
                std::vector<uint8_t> out(in.ConsumeIntegralInRange<size_t>(0, 4096));
                gles2::glGetTexImageWithDataSize(pick(in, kTargets), level(in),
                                                 pick(in, kFormats), pick(in, kTypes),
                                                 out.empty() ? nullptr : out.data(),
                                                 static_cast<GLsizei>(out.size()));
                break;
            }
            case 14: {
                // Drawn once so that whichever form is chosen below gets the same target,
                // parameter and value.
                const GLenum target = pick(in, kTargets);
                const GLenum pname = pick(in, kParams);
                const GLint value = in.ConsumeIntegral<GLint>();
                // The conversion rounds large values: INT32_MAX becomes 2147483648.0f, which no
                // longer fits a GLint if it is converted back.
                const GLfloat values[4] = {static_cast<GLfloat>(value), 0, 0, 0};
                const GLint ivalues[4] = {value, 0, 0, 0};
                switch (in.ConsumeIntegralInRange(0, 4)) {
                    case 0: gles2::glTexParameteri(target, pname, value); break;
                    case 1: gles2::glTexParameterf(target, pname, in.ConsumeFloatingPoint<float>()); break;
                    case 2: gles2::glTexParameteriv(target, pname, ivalues); break;
                    case 3: gles2::glTexParameterfv(target, pname, values); break;
                    default: {
                        // Four elements, because a border colour query writes four values; the
                        // other queries write one.
                        GLint out[4] = {};
                        gles2::glGetTexParameteriv(target, pname, out);
                        gles2::glGetTexLevelParameteriv(target, level(in), GL_TEXTURE_INTERNAL_FORMAT, out);
                    }
                }
                break;
            }
            case 15: {
                GLuint sampler = 0;
                gles2::glGenSamplers(1, &sampler);
                samplers.push_back(sampler);
                // A sampler unit is a plain index, not an offset from GL_TEXTURE0 as for
                // glActiveTexture. Half the draws are any 32-bit value.
                gles2::glBindSampler(in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 40)
                                                      : in.ConsumeIntegral<GLuint>(),
                                     in.ConsumeBool() ? sampler : in.ConsumeIntegral<uint8_t>());
                break;
            }
            case 16: {
                const GLuint sampler = in.ConsumeIntegral<uint8_t>();
                const GLenum pname = pick(in, kParams);
                const GLint value = in.ConsumeIntegral<GLint>();
                const GLint ivalues[4] = {value, value, value, value};
                const GLfloat fvalues[4] = {1, 0, 0, 1};
                switch (in.ConsumeIntegralInRange(0, 5)) {
                    case 0: gles2::glSamplerParameteri(sampler, pname, value); break;
                    case 1: gles2::glSamplerParameterf(sampler, pname, in.ConsumeFloatingPoint<float>()); break;
                    case 2: gles2::glSamplerParameteriv(sampler, pname, ivalues); break;
                    case 3: gles2::glSamplerParameterfv(sampler, pname, fvalues); break;
                    // May delete a sampler that is still bound to a unit. Its name stays in the
                    // list for the final deletion, which then ignores it.
                    case 4: gles2::glDeleteSamplers(1, &sampler); break;
                    default: {
                        GLint out[4] = {};
                        gles2::glGetSamplerParameteriv(sampler, pname, out);
                    }
                }
                break;
            }
            case 17:
                gles2::glGenerateMipmap(pick(in, kTargets));
                break;
            case 18:
                // The format list serves as the internal format here, so the copy can ask for
                // components the read framebuffer does not have.
                gles2::glCopyTexImage2D(pick(in, kTargets), level(in), pick(in, kFormats),
                                        size(in), size(in), size(in), size(in), 0);
                break;
            case 19:
                if (in.ConsumeBool()) {
                    gles2::glCopyTexSubImage2D(pick(in, kTargets), level(in), size(in), size(in),
                                               size(in), size(in), size(in), size(in));
                } else {
                    gles2::glCopyTexSubImage3D(pick(in, kTargets), level(in), size(in), size(in),
                                               size(in), size(in), size(in), size(in), size(in));
                }
                break;
            case 20: {
                GLuint fb = 0;
                // Either a new framebuffer or a one-byte name. Zero goes back to the default
                // framebuffer, so later operations can switch between the two kinds.
                if (in.ConsumeBool()) {
                    gles2::glGenFramebuffers(1, &fb);
                    framebuffers.push_back(fb);
                } else {
                    fb = in.ConsumeIntegral<uint8_t>();
                }
                gles2::glBindFramebuffer(pick(in, kFramebufferTargets), fb);
                break;
            }
            case 21: {
                GLuint rb = 0;
                if (in.ConsumeBool()) {
                    gles2::glGenRenderbuffers(1, &rb);
                    renderbuffers.push_back(rb);
                } else {
                    rb = in.ConsumeIntegral<uint8_t>();
                }
                gles2::glBindRenderbuffer(GL_RENDERBUFFER, rb);
                // Drawn whichever form is used below. -1 must be refused, and 0 asks for
                // single-sampled storage.
                const GLsizei samples = in.ConsumeIntegralInRange(-1, 8);
                if (in.ConsumeBool()) {
                    gles2::glRenderbufferStorage(GL_RENDERBUFFER, pick(in, kRenderbufferFormats),
                                                 size(in), size(in));
                } else {
                    gles2::glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples,
                                                            pick(in, kRenderbufferFormats),
                                                            size(in), size(in));
                }
                break;
            }
            case 22: {
                const GLenum target = pick(in, kFramebufferTargets);
                const GLenum attachment = pick(in, kAttachments);
                // Textures and renderbuffers have separate name spaces, so the same number may
                // exist in one and not in the other. Zero detaches.
                const GLuint name = in.ConsumeIntegral<uint8_t>();
                switch (in.ConsumeIntegralInRange(0, 2)) {
                    case 0:
                        gles2::glFramebufferRenderbuffer(target, attachment, GL_RENDERBUFFER, name);
                        break;
                    case 1:
                        gles2::glFramebufferTexture2D(target, attachment, pick(in, kTargets), name,
                                                      level(in));
                        break;
                    default:
                        // The layer comes from size(), so it may be negative or far beyond the
                        // texture's depth.
                        gles2::glFramebufferTextureLayer(target, attachment, name, level(in),
                                                         size(in));
                }
                break;
            }
            case 23: {
                const std::vector<GLenum> list = enumList();
                const GLsizei n = listCount(list);
                // The list and count are drawn even when glReadBuffer, which takes a single
                // enumerant, is chosen.
                if (in.ConsumeBool()) {
                    gles2::glDrawBuffers(n, list.empty() ? nullptr : list.data());
                } else {
                    gles2::glReadBuffer(pick(in, kAttachments));
                }
                break;
            }
            case 24: {
                const std::vector<GLenum> list = enumList();
                const GLsizei n = listCount(list);
                const GLenum target = pick(in, kFramebufferTargets);
                if (in.ConsumeBool()) {
                    gles2::glInvalidateFramebuffer(target, n, list.empty() ? nullptr : list.data());
                } else {
                    gles2::glInvalidateSubFramebuffer(target, n,
                                                      list.empty() ? nullptr : list.data(),
                                                      size(in), size(in), size(in), size(in));
                }
                break;
            }
            case 25: {
                GLint out[4] = {};
                const GLenum target = pick(in, kFramebufferTargets);
                gles2::glCheckFramebufferStatus(target);
                gles2::glGetFramebufferAttachmentParameteriv(target, pick(in, kAttachments),
                                                             pick(in, kAttachmentPnames), out);
                gles2::glGetRenderbufferParameteriv(GL_RENDERBUFFER, pick(in, kRenderbufferPnames),
                                                    out);
                gles2::glIsFramebuffer(in.ConsumeIntegral<uint8_t>());
                gles2::glIsRenderbuffer(in.ConsumeIntegral<uint8_t>());
                // Deleting before the blit lets the blit run after a bound framebuffer or an
                // attached renderbuffer has gone.
                const GLuint name = in.ConsumeIntegral<uint8_t>();
                if (in.ConsumeBool()) {
                    gles2::glDeleteFramebuffers(1, &name);
                } else {
                    gles2::glDeleteRenderbuffers(1, &name);
                }
                // The eight values are corners, not sizes, so a second corner below the first asks
                // for a mirrored copy.
                gles2::glBlitFramebuffer(size(in), size(in), size(in), size(in), size(in),
                                         size(in), size(in), size(in), GL_COLOR_BUFFER_BIT,
                                         GL_NEAREST);
                break;
            }
            case 26:
                // Runs in the same context as the other operations, with whatever bindings and
                // objects they left, and draws its own arguments from the same input.
                nimbrel::fuzz::textureRoundTrip<Gles2Entries>(in);
                break;
            default:
                if (in.ConsumeBool()) {
                    // level() is a count of levels here: 0 must be refused, and 5 is right for a
                    // 16x16 texture but one too many for 8x8, which has only 8, 4, 2 and 1.
                    gles2::glTexStorage2D(pick(in, kTargets), level(in), pick(in, kInternalFormats),
                                          size(in), size(in));
                } else {
                    gles2::glTexStorage3D(pick(in, kTargets), level(in), pick(in, kInternalFormats),
                                          size(in), size(in), size(in));
                }
                break;
        }
        // GL keeps an error until it is read. Taking it after each operation keeps a refused call
        // from being blamed on the next one, above all on a round trip that checks errors.
        gles2::glGetError();
    }
    // These deletions need the context that the InputContext destructor takes down when the
    // function returns. An empty list passes a count of zero, so its data pointer is not read.
    gles2::glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    gles2::glDeleteSamplers(static_cast<GLsizei>(samplers.size()), samplers.data());
    gles2::glDeleteFramebuffers(static_cast<GLsizei>(framebuffers.size()), framebuffers.data());
    gles2::glDeleteRenderbuffers(static_cast<GLsizei>(renderbuffers.size()),
                                 renderbuffers.data());
    resetPixelStore();
    return 0;
}
