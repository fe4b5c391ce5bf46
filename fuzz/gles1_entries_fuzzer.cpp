// The client-array, draw, draw-texture, upload, parameter, framebuffer-object and pixel-read
// entries of the GLES 1.x translator
// on headless Mesa (a GLES host, so draws go through the fixed-function engine), driven with
// fuzzed arguments and data sizes. The bounded forms are always given the true size of the bytes
// behind their pointer: any read past them is a fault the sanitizers report.
//
// An upload that breaks a rule must set its error and change nothing; an accepted one must read
// back unchanged (GlTextureRoundTrip.h).
//
// Input: a sequence of operations, each an operation byte followed by its arguments.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/GlTextureRoundTrip.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmContext.h"
#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLDispatch.h"
#include "stream-servers/gl/glestranslator/GLcommon/GlobalNameSpace.h"
#include "tests/support/EglTestHarness.h"
#include "tests/support/TestEglIface.h"

namespace gles1 = translator::gles1;

namespace {

// The first input builds one headless GL session, kept for the whole process; each input then gets
// a fresh translator context on it and runs up to 48 operations. session() must come first,
// because it makes the host context current and loads the dispatch table that InputContext and the
// entries work through. The pick and size helpers mix valid arguments with ones GL refuses. Client
// memory handed to the array calls stays alive until the input ends, since a later draw may read
// it.
GLESiface* session() {
    static GLESiface* gles = [] {
        // Set before the host context is created, so that Mesa sees it when it starts; without its
        // shader cache on disk, one run leaves nothing there for the next.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        const EGLiface* iface = nimbrel::test::testEglIface(HostGlLibrary::Kind::Gles);
        // Static, so the host context outlives this lambda and stays available to later inputs.
        static auto host = nimbrel::test::EglTestContext::create(
            nimbrel::test::contextKindFor(HostGlLibrary::Kind::Gles), 16, 16);
        // Aborting is deliberate: without a current host context no entry could be exercised, and
        // the function table is loaded right after this.
        if (!host || !host->makeCurrent()) abort();
        static GLDispatch dispatch;
        if (!dispatch.loadFunctions(GLES_3_0, iface->getGlLibrary(),
                                    iface->getProcAddressThroughEngine)) {
            abort();
        }
        GLESiface* g = static_translator_glescm_getIfaces(iface);
        g->initGles2GlesMode(true);
        return g;
    }();
    return gles;
}

// Each input gets a translator context and share group of its own.
struct InputContext {
    // Declared before the group, so it is destroyed after it; both the share group and the context
    // are given its address.
    GlobalNameSpace globalNameSpace;
    ShareGroupPtr group;
    // A raw pointer, made by createGLESContext and given back through deleteGLESContext in the
    // destructor.
    GLEScmContext* ctx = nullptr;
    GLESiface* gles;

    explicit InputContext(GLESiface* iface) : gles(iface) {
        group = std::make_shared<ShareGroup>(&globalNameSpace, 1);
        ctx = static_cast<GLEScmContext*>(gles->createGLESContext(1, 1, &globalNameSpace, nullptr));
        if (!ctx) abort();
        // The context becomes the current one before initContext runs, and stays so for all the
        // operations of the input.
        nimbrel::test::setTestCurrentGLESContext(ctx);
        gles->initContext(ctx, group);
    }
    // Teardown runs while the host context is still current. The context goes first, then the
    // current pointer to it is cleared so that it does not dangle, then this struct's hold on the
    // share group is dropped while the name space it was built on still exists.
    ~InputContext() {
        gles->deleteGLESContext(ctx);
        nimbrel::test::setTestCurrentGLESContext(nullptr);
        group.reset();
        // The host context is shared by all inputs, so its pending errors are drained here;
        // otherwise one input's error could be reported in the next. glGetError clears one flag
        // per call, hence the loop.
        while (GLDispatch::glGetError() != GL_NO_ERROR) {
        }
    }
};

// N is deduced from the table, so entries can be added without touching the callers. Spent input
// selects the first entry.
template <class T, size_t N>
T pick(FuzzedDataProvider& in, const T (&values)[N]) {
    return values[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// One table serves several pointer calls that accept different types: GL_UNSIGNED_BYTE suits
// colors but not normals, for instance, so refusals are reached as well as accepted arrays.
constexpr GLenum kArrayTypes[] = {GL_BYTE, GL_UNSIGNED_BYTE, GL_SHORT, GL_FLOAT, GL_FIXED, 0x1234};
// GL_FLOAT is not an index type and is here to be refused.
constexpr GLenum kIndexTypes[] = {GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT, GL_UNSIGNED_INT, GL_FLOAT};
constexpr GLenum kClientStates[] = {GL_VERTEX_ARRAY, GL_NORMAL_ARRAY, GL_COLOR_ARRAY,
                                    GL_TEXTURE_COORD_ARRAY, GL_POINT_SIZE_ARRAY_OES};
constexpr GLenum kCaps[] = {GL_LIGHTING, GL_LIGHT0, GL_FOG, GL_TEXTURE_2D, GL_TEXTURE_CUBE_MAP_OES,
                            GL_ALPHA_TEST, GL_CLIP_PLANE0, GL_POINT_SPRITE_OES,
                            GL_TEXTURE_GEN_STR_OES, GL_COLOR_MATERIAL, GL_NORMALIZE};
constexpr GLenum kFormats[] = {GL_RGBA, GL_RGB, GL_ALPHA, GL_LUMINANCE, GL_LUMINANCE_ALPHA, 0x1234};
constexpr GLenum kTypes[] = {GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT_5_6_5, GL_UNSIGNED_SHORT_4_4_4_4,
                             GL_FLOAT};
// A GL_PALETTE8_RGBA8_OES palette alone takes 256 * 4 = 1024 bytes, more than the 512 a block can
// hold, so that format comes with too little data.
constexpr GLenum kCompressed[] = {GL_ETC1_RGB8_OES, GL_PALETTE4_RGB8_OES, GL_PALETTE8_RGBA8_OES,
                                  GL_PALETTE4_R5_G6_B5_OES, 0x1234};
// GL_TEXTURE_CROP_RECT_OES takes four values and the other names GL defines here take one, which
// is why the caller passes an array of four.
constexpr GLenum kTexParams[] = {GL_TEXTURE_MIN_FILTER, GL_GENERATE_MIPMAP,
                                 GL_TEXTURE_CROP_RECT_OES, GL_TEXTURE_WRAP_S, 0x1234};
constexpr GLenum kEnvParams[] = {GL_TEXTURE_ENV_MODE, GL_COMBINE_RGB, GL_COMBINE_ALPHA,
                                 GL_SRC0_RGB, GL_OPERAND0_RGB, GL_RGB_SCALE, GL_COORD_REPLACE_OES};
// Modes, combine functions, sources and scales are mixed and drawn apart from the parameter name,
// so many pairs do not match.
constexpr GLint kEnvValues[] = {GL_MODULATE, GL_REPLACE, GL_DECAL, GL_BLEND, GL_ADD, GL_COMBINE,
                                GL_INTERPOLATE, GL_DOT3_RGBA, GL_TEXTURE, GL_TEXTURE3, 2, -1};

constexpr GLenum kFramebufferTargets[] = {GL_FRAMEBUFFER_OES, GL_RENDERBUFFER_OES, 0x8CA8};
constexpr GLenum kAttachments[] = {GL_COLOR_ATTACHMENT0_OES, GL_DEPTH_ATTACHMENT_OES,
                                   GL_STENCIL_ATTACHMENT_OES, 0x8CE1};
// GL_RGBA is unsized, and renderbuffer storage takes sized formats, so it reaches the refusal
// path.
constexpr GLenum kRenderbufferFormats[] = {GL_RGBA4_OES, GL_RGB565_OES, GL_RGBA8_OES,
                                           GL_DEPTH_COMPONENT16_OES, GL_STENCIL_INDEX8_OES,
                                           GL_DEPTH24_STENCIL8_OES, GL_RGBA};

// Two of the five cases give -4 to 70; the others give the extremes or an arbitrary value, to
// stress arithmetic on strides, counts and offsets.
GLint smallInt(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: return in.ConsumeIntegral<GLint>();
        case 1: return INT32_MIN;
        case 2: return INT32_MAX;
        default: return in.ConsumeIntegralInRange(-4, 70);
    }
}

// Image sizes: small, negative or past every limit, never a valid size whose storage alone is
// hundreds of megabytes (the host would make it, as GL allows).
GLsizei sizeArg(FuzzedDataProvider& in) {
    // Unlike smallInt there is no arbitrary case: it could give 8192 x 8192, which at four bytes a
    // pixel is 268435456 bytes that a host may well accept.
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: return INT32_MIN;
        case 1: return INT32_MAX;
        case 2: return 1 << 20;
        default: return in.ConsumeIntegralInRange(-4, 70);
    }
}

// A level for an image of w x h: the given one, unless the level-0 image it implies would be
// larger than 1024 on a side, when it becomes one past every limit. The host sizes the whole
// chain from the implied level 0, which GL allows up to the maximum texture size (gigabytes).
GLint boundedLevel(GLint level, GLsizei w, GLsizei h) {
    // Levels outside 0 to 30 and empty or negative sizes imply no image to bound, so they pass
    // unchanged. The test also keeps the shift below in range: a side under 2^31 shifted by at
    // most 30 stays under 2^61.
    if (level < 0 || level > 30 || w <= 0 || h <= 0) return level;
    const int64_t side = static_cast<int64_t>(std::max(w, h)) << level;
    // A side of 70 at level 3 implies 560 and is kept; at level 4 it implies 1120, so the level
    // becomes 68.
    return side > 1024 ? level + 64 : level;
}

// Hands the 1.x entries to textureRoundTrip as a template argument, under names without the OES
// and WithDataSize endings. The upload and read members are the bounded forms.
struct Gles1Entries {
    static constexpr auto genTextures = gles1::glGenTextures;
    static constexpr auto bindTexture = gles1::glBindTexture;
    static constexpr auto deleteTextures = gles1::glDeleteTextures;
    static constexpr auto texImage2D = gles1::glTexImage2DWithDataSize;
    static constexpr auto texSubImage2D = gles1::glTexSubImage2DWithDataSize;
    static constexpr auto genFramebuffers = gles1::glGenFramebuffersOES;
    static constexpr auto bindFramebuffer = gles1::glBindFramebufferOES;
    static constexpr auto framebufferTexture2D = gles1::glFramebufferTexture2DOES;
    static constexpr auto checkFramebufferStatus = gles1::glCheckFramebufferStatusOES;
    static constexpr auto deleteFramebuffers = gles1::glDeleteFramebuffersOES;
    static constexpr auto readPixels = gles1::glReadPixelsWithDataSize;
    static constexpr auto getError = gles1::glGetError;
    // Puts both row alignments back to GL's initial 4, under which a row of three GL_RGB byte
    // pixels takes 12 bytes rather than 9.
    static void resetPixelStore() {
        gles1::glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        gles1::glPixelStorei(GL_PACK_ALIGNMENT, 4);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size_) {
    GLESiface* gles = session();
    InputContext input(gles);
    FuzzedDataProvider in(data, size_);
    // One client block per array, of exactly the size each bounded call is told.
    std::vector<std::vector<uint8_t>> blocks;
    // Growing the outer vector moves the inner ones but not their heap storage, so pointers
    // already given to the translator stay valid. The returned reference does not survive a
    // further call, so each operation takes at most one block.
    auto block = [&]() -> std::vector<uint8_t>& {
        blocks.emplace_back(in.ConsumeIntegralInRange<size_t>(0, 512));
        // Spent input gives zeros here, so the block always has the size it was made with.
        for (auto& b : blocks.back()) b = in.ConsumeIntegral<uint8_t>();
        return blocks.back();
    };
    // data() of an empty vector may or may not be null; this makes an empty block a null pointer
    // with size 0 every time.
    auto ptr = [](std::vector<uint8_t>& b) { return b.empty() ? nullptr : b.data(); };
    auto sz = [](const std::vector<uint8_t>& b) { return static_cast<GLsizei>(b.size()); };
    // Covers the 16 x 16 surface the host context was created with.
    gles1::glViewport(0, 0, 16, 16);

    // Bounds the time one input can take, and the client memory it holds: at most 48 * 512 = 24576
    // bytes of blocks.
    int budget = 48;
    while (in.remaining_bytes() > 0 && budget-- > 0) {
        // The range must grow with the cases: a new operation numbered 22 would not be reached
        // while the upper bound is 21.
        switch (in.ConsumeIntegralInRange(0, 21)) {
            case 0: {
                auto& b = block();
                // Setting the pointer does not consume the array; a later draw does, which is why
                // the block is kept and its true size goes along.
                gles1::glVertexPointerWithDataSize(smallInt(in), pick(in, kArrayTypes),
                                                   smallInt(in), ptr(b), sz(b));
                break;
            }
            case 1: {
                auto& b = block();
                // GLES 1.x accepts just 4 as the size of a color array, so the fuzzing goes into
                // type, stride and data.
                gles1::glColorPointerWithDataSize(4, pick(in, kArrayTypes), smallInt(in), ptr(b),
                                                  sz(b));
                break;
            }
            case 2: {
                auto& b = block();
                gles1::glNormalPointerWithDataSize(pick(in, kArrayTypes), smallInt(in), ptr(b),
                                                   sz(b));
                break;
            }
            case 3: {
                // glTexCoordPointer acts on the active client unit, so the unit is chosen first.
                // Drawing from five units spreads the arrays and may go past the supported count.
                gles1::glClientActiveTexture(GL_TEXTURE0 + in.ConsumeIntegralInRange(0, 4));
                auto& b = block();
                gles1::glTexCoordPointerWithDataSize(smallInt(in), pick(in, kArrayTypes),
                                                     smallInt(in), ptr(b), sz(b));
                break;
            }
            case 4: {
                auto& b = block();
                gles1::glPointSizePointerOESWithDataSize(pick(in, kArrayTypes), smallInt(in),
                                                         ptr(b), sz(b));
                break;
            }
            case 5:
                // Enabling is independent of setting pointers, so a draw can meet an enabled array
                // that was never given one.
                if (in.ConsumeBool()) {
                    gles1::glEnableClientState(pick(in, kClientStates));
                } else {
                    gles1::glDisableClientState(pick(in, kClientStates));
                }
                break;
            case 6:
                // Modes 0 to 6 are GL_POINTS to GL_TRIANGLE_FAN; 7 is not a GLES 1.x primitive and
                // must be refused.
                gles1::glDrawArrays(in.ConsumeIntegralInRange<GLenum>(0, 7), smallInt(in),
                                    smallInt(in));
                break;
            case 7: {
                auto& b = block();
                // The modes are all valid here, leaving the count, the index type and the indices
                // to go wrong. The indices are raw fuzz bytes, so they may name vertices far past
                // the arrays.
                gles1::glDrawElementsWithDataSize(in.ConsumeIntegralInRange<GLenum>(0, 6),
                                                  smallInt(in), pick(in, kIndexTypes), ptr(b),
                                                  sz(b));
                break;
            }
            case 8: {
                // A buffer-backed array or element list, at a fuzzed offset.
                GLuint buffer = 0;
                gles1::glGenBuffers(1, &buffer);
                const GLenum target = in.ConsumeBool() ? GL_ARRAY_BUFFER : GL_ELEMENT_ARRAY_BUFFER;
                gles1::glBindBuffer(target, buffer);
                auto& b = block();
                gles1::glBufferData(target, sz(b), ptr(b), GL_STATIC_DRAW);
                // With a buffer bound, the pointer argument is a byte offset into it. Offsets go
                // up to 600 while the buffer holds at most 512 bytes, so some start past its end.
                const auto offset = reinterpret_cast<const void*>(
                    static_cast<uintptr_t>(in.ConsumeIntegralInRange(0, 600)));
                if (target == GL_ARRAY_BUFFER) {
                    gles1::glVertexPointer(in.ConsumeIntegralInRange(2, 4), pick(in, kArrayTypes),
                                           smallInt(in), offset);
                    // The vertex array keeps the buffer that was bound when its pointer was set.
                    // Unbinding matters for the next operations, whose client pointers would
                    // otherwise be taken as offsets.
                    gles1::glBindBuffer(GL_ARRAY_BUFFER, 0);
                } else {
                    gles1::glDrawElements(GL_TRIANGLES, smallInt(in), pick(in, kIndexTypes),
                                          offset);
                    // Left bound, this buffer would turn the client index pointer of a later
                    // glDrawElementsWithDataSize into an offset.
                    gles1::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
                }
                // The vertex array may still refer to the buffer, so later draws can meet an array
                // whose buffer was deleted; when it is kept, they read from it.
                if (in.ConsumeBool()) gles1::glDeleteBuffers(1, &buffer);
                break;
            }
            case 9:
                if (in.ConsumeBool()) {
                    gles1::glEnable(pick(in, kCaps));
                } else {
                    gles1::glDisable(pick(in, kCaps));
                }
                break;
            case 10: {
                GLuint t = 0;
                gles1::glGenTextures(1, &t);
                gles1::glActiveTexture(GL_TEXTURE0 + in.ConsumeIntegralInRange(0, 4));
                // Binding 0 returns to the default texture, so later uploads hit either a fresh
                // object or the default one. The chosen unit stays active for them.
                gles1::glBindTexture(in.ConsumeBool() ? GL_TEXTURE_2D : GL_TEXTURE_CUBE_MAP_OES,
                                     in.ConsumeBool() ? t : 0);
                break;
            }
            case 11: {
                auto& b = block();
                const GLenum format = pick(in, kFormats);
                // One cube face is ever uploaded here, so these operations alone leave a cube map
                // incomplete.
                const GLenum target =
                    in.ConsumeBool() ? GL_TEXTURE_2D : GL_TEXTURE_CUBE_MAP_POSITIVE_X_OES;
                const GLint level = smallInt(in);
                const GLsizei w = sizeArg(in);
                const GLsizei h = sizeArg(in);
                // The internal format repeats the format, as GLES 1.x requires them to match; the
                // level is bounded because this call allocates storage.
                gles1::glTexImage2DWithDataSize(target, boundedLevel(level, w, h),
                                                static_cast<GLint>(format), w, h, 0, format,
                                                pick(in, kTypes), ptr(b), sz(b));
                break;
            }
            case 12: {
                auto& b = block();
                // The level needs no bound here: a sub-image update writes into existing storage
                // and allocates none.
                gles1::glTexSubImage2DWithDataSize(GL_TEXTURE_2D, smallInt(in), smallInt(in),
                                                   smallInt(in), sizeArg(in), sizeArg(in),
                                                   pick(in, kFormats), pick(in, kTypes), ptr(b),
                                                   sz(b));
                break;
            }
            case 13: {
                auto& b = block();
                const GLenum format = pick(in, kCompressed);
                if (in.ConsumeBool()) {
                    const GLint level = smallInt(in);
                    const GLsizei w = sizeArg(in);
                    const GLsizei h = sizeArg(in);
                    // The first size is the one claimed for the image, which may be a lie; the
                    // last is the true extent of the block. When they differ, the claim must not
                    // lead to a read past the block.
                    gles1::glCompressedTexImage2DWithDataSize(
                        GL_TEXTURE_2D, boundedLevel(level, w, h), format, w, h, 0,
                        in.ConsumeBool() ? sz(b) : smallInt(in), ptr(b), sz(b));
                } else {
                    gles1::glCompressedTexSubImage2DWithDataSize(
                        GL_TEXTURE_2D, smallInt(in), smallInt(in), smallInt(in), sizeArg(in),
                        sizeArg(in), format, in.ConsumeBool() ? sz(b) : smallInt(in), ptr(b),
                        sz(b));
                }
                break;
            }
            case 14: {
                // Four values are supplied whatever the name, because the vector form reads four
                // for the crop rectangle and one for the other known names.
                const GLint values[4] = {smallInt(in), smallInt(in), smallInt(in), smallInt(in)};
                const GLenum pname = pick(in, kTexParams);
                if (in.ConsumeBool()) {
                    gles1::glTexParameteriv(GL_TEXTURE_2D, pname, values);
                } else {
                    // The scalar form gets just the first value, even when the name is the crop
                    // rectangle, which needs four.
                    gles1::glTexParameterx(GL_TEXTURE_2D, pname, values[0]);
                }
                break;
            }
            case 15: {
                const GLint value = in.ConsumeBool() ? pick(in, kEnvValues) : smallInt(in);
                // GL_COORD_REPLACE_OES belongs to GL_POINT_SPRITE_OES and the other names to
                // GL_TEXTURE_ENV; drawing target and name apart gives mismatched pairs too.
                gles1::glTexEnvi(in.ConsumeBool() ? GL_TEXTURE_ENV : GL_POINT_SPRITE_OES,
                                 pick(in, kEnvParams), value);
                break;
            }
            case 16: {
                // INT32_MAX rounds up to 2147483648.0f as a float, one more than a GLint can hold,
                // so the draw also meets coordinates that do not convert back to an integer.
                const GLfloat f = static_cast<GLfloat>(smallInt(in));
                gles1::glDrawTexfOES(f, f, in.ConsumeFloatingPoint<GLfloat>(),
                                     static_cast<GLfloat>(smallInt(in)),
                                     static_cast<GLfloat>(smallInt(in)));
                break;
            }
            case 17:
                gles1::glGenerateMipmapOES(GL_TEXTURE_2D);
                // The size stays positive, since GL refuses zero and below; it affects later
                // GL_POINTS draws that have no point size array enabled.
                gles1::glPointSize(static_cast<GLfloat>(in.ConsumeIntegralInRange(1, 64)));
                break;
            case 18: {  // framebuffer objects and renderbuffers over a few names
                // The same four numbers name framebuffers, renderbuffers and textures, so that
                // separate operations meet on the same objects. The binds need no generated name,
                // and 0 unbinds or detaches.
                const GLuint name = in.ConsumeIntegralInRange<GLuint>(0, 3);
                switch (in.ConsumeIntegralInRange(0, 5)) {
                    case 0: gles1::glBindFramebufferOES(pick(in, kFramebufferTargets), name); break;
                    case 1: gles1::glBindRenderbufferOES(GL_RENDERBUFFER_OES, name); break;
                    case 2: {
                        // Sizes past the host's limit are refused; valid ones stay small.
                        const GLsizei w = sizeArg(in), h = sizeArg(in);
                        gles1::glRenderbufferStorageOES(GL_RENDERBUFFER_OES,
                                                        pick(in, kRenderbufferFormats), w, h);
                        break;
                    }
                    case 3:
                        gles1::glFramebufferTexture2DOES(GL_FRAMEBUFFER_OES,
                                                         pick(in, kAttachments), GL_TEXTURE_2D,
                                                         name, smallInt(in));
                        break;
                    case 4:
                        gles1::glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES,
                                                            pick(in, kAttachments),
                                                            GL_RENDERBUFFER_OES, name);
                        break;
                    default:
                        // The object may still be bound or attached when it is deleted, so later
                        // operations run into those leftovers. Deleting name 0 is silently
                        // ignored.
                        if (in.ConsumeBool()) {
                            gles1::glDeleteFramebuffersOES(1, &name);
                        } else {
                            gles1::glDeleteRenderbuffersOES(1, &name);
                        }
                        break;
                }
                break;
            }
            case 19: {  // a read into exactly the bytes it is told of
                auto& b = block();
                // The block is the destination here. A full 16 x 16 read as GL_RGBA bytes needs
                // 1024 bytes and cannot fit, while 16 x 8 needs exactly the 512 a block may have.
                gles1::glReadPixelsWithDataSize(smallInt(in), smallInt(in), sizeArg(in),
                                                sizeArg(in), pick(in, kFormats), pick(in, kTypes),
                                                ptr(b), sz(b));
                break;
            }
            case 20: {
                GLint value = 0;
                // Offsets 0 to 3 give the object type, name, texture level and cube face; 4 goes
                // one past those.
                gles1::glGetFramebufferAttachmentParameterivOES(
                    GL_FRAMEBUFFER_OES, pick(in, kAttachments),
                    GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_OES + in.ConsumeIntegralInRange(0, 4),
                    &value);
                // Offsets 0 to 2 give the width, height and internal format; 3 goes one past
                // those.
                gles1::glGetRenderbufferParameterivOES(
                    GL_RENDERBUFFER_OES, GL_RENDERBUFFER_WIDTH_OES + in.ConsumeIntegralInRange(0, 3),
                    &value);
                gles1::glCheckFramebufferStatusOES(GL_FRAMEBUFFER_OES);
                // No image has these handles.
                const auto handle = reinterpret_cast<GLeglImageOES>(
                    static_cast<uintptr_t>(in.ConsumeIntegral<uint64_t>()));
                gles1::glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, handle);
                gles1::glEGLImageTargetRenderbufferStorageOES(GL_RENDERBUFFER_OES, handle);
                break;
            }
            case 21:
                // Runs in the same context as the other operations, so it starts from whatever
                // bindings they left, and it draws its own arguments from the same input.
                nimbrel::fuzz::textureRoundTrip<Gles1Entries>(in);
                break;
        }
    }
    // Refused arguments are expected, so the error is read and dropped, not checked. Host errors
    // are drained separately when the InputContext is destroyed.
    gles1::glGetError();
    return 0;
}
