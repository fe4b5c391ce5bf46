// The default framebuffer, framebuffer queries and the copies the context draws on the host.
#include <vector>

#include "base/Log.h"
#include "stream-servers/gl/glestranslator/GLcommon/GLEScontext.h"
#include "stream-servers/gl/glestranslator/GLcommon/ScopedGLState.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureUtils.h"
#include "stream-servers/gl/glestranslator/GLcommon/TranslatorFlags.h"

using D = GLDispatch;

namespace {

// Corners come from gl_VertexID, so the draw needs no vertex buffer, just six vertices. Corner
// (0,0) lands at clip position (-1,-1) and samples (0,0), so the image keeps its orientation.
// There is no #version line here: blitShaderHeader supplies it, and it has to come first in the
// source.
const char kQuadVertexBody[] =
    "\nprecision highp float;\nout vec2 v_texcoord;\nvoid main() {\n    const vec2 quad_pos[6] = "
    "vec2[6](\n        vec2(0.0, 0.0),\n        vec2(0.0, 1.0),\n        vec2(1.0, 0.0),\n        "
    "vec2(0.0, 1.0),\n        vec2(1.0, 0.0),\n        vec2(1.0, 1.0));\n\n    gl_Position = "
    "vec4((quad_pos[gl_VertexID] * 2.0) - 1.0, 0.0, 1.0);\n    v_texcoord = "
    "quad_pos[gl_VertexID];\n}";
// Corners come from attribute 0, and the vertical texture coordinate is reversed: a_pos.y = 0 is
// drawn at the bottom edge (-1) but samples v = 1, the top row of the source.
const char kFlippedVertexBody[] =
    "\nprecision highp float;\nlayout (location = 0) in vec2 a_pos;\nout vec2 v_texcoord;\nvoid "
    "main() {\n    gl_Position = vec4((a_pos.xy) * 2.0 - 1.0, 0.0, 1.0);\n    v_texcoord = "
    "a_pos;\n    v_texcoord.y = 1.0 - v_texcoord.y;\n}";
// Shared by both blit programs. The sampler applies the source texture's swizzle, which is how
// copyTexImageWithEmulation rearranges channels without a shader of its own.
const char kFragmentBody[] =
    "\nprecision highp float;\nuniform sampler2D source_tex;\nin vec2 v_texcoord;\nout vec4 "
    "color;\nvoid main() {\n   color = texture(source_tex, v_texcoord);\n}";

// Capabilities a full-screen copy turns off; blending is handled with the colour mask.
constexpr GLenum kBlitDisabled[] = {GL_SCISSOR_TEST,  GL_DEPTH_TEST,
                                    GL_STENCIL_TEST,  GL_SAMPLE_ALPHA_TO_COVERAGE,
                                    GL_SAMPLE_COVERAGE, GL_CULL_FACE,
                                    GL_POLYGON_OFFSET_FILL, GL_RASTERIZER_DISCARD};

// Acts on whatever texture is bound to the target. The filter matters beyond quality: the default
// minifying filter expects mipmaps, and a texture with just level 0 would be incomplete and sample
// as black.
void setNearestClampToEdge(GLenum target) {
    D::glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    D::glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    D::glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    D::glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Sets the swizzle of the texture currently bound to the target, so the caller must bind first.
void setSwizzle(GLenum target, const TextureSwizzle& swizzle) {
    D::glTexParameteri(target, GL_TEXTURE_SWIZZLE_R, static_cast<GLint>(swizzle.toRed));
    D::glTexParameteri(target, GL_TEXTURE_SWIZZLE_G, static_cast<GLint>(swizzle.toGreen));
    D::glTexParameteri(target, GL_TEXTURE_SWIZZLE_B, static_cast<GLint>(swizzle.toBlue));
    D::glTexParameteri(target, GL_TEXTURE_SWIZZLE_A, static_cast<GLint>(swizzle.toAlpha));
}

// Logs the info log of a shader or program that failed.
template <class GetIv, class GetLog>
void logInfo(GLuint object, GetIv getIv, GetLog getLog, const char* format) {
    // Starts at zero so that a query which writes nothing is treated as an empty log.
    GLint length = 0;
    getIv(object, GL_INFO_LOG_LENGTH, &length);
    // One zeroed byte more than the reported length keeps the text terminated, and gives a valid
    // empty string when the length is 0.
    std::vector<char> log(static_cast<size_t>(length > 0 ? length : 0) + 1, 0);
    getLog(object, length > 0 ? length : 0, nullptr, log.data());
    ERR(format, log.data());
}

}  // namespace

// ---- Framebuffer objects and the default framebuffer.

void GLEScontext::validateBoundFramebuffer() {
    // Name 0 is the default framebuffer, which has no FramebufferData to validate.
    if (!m_drawFramebuffer) return;
    if (FramebufferData* fbData = getFramebufferData(m_drawFramebuffer)) fbData->validate(this);
}

// Attaches a surface's renderbuffers to the context's default framebuffer, creating whatever is
// still lacking. The renderbuffer names live with the caller: a zero behind the pointer means
// generate and allocate, while a nonzero name is attached with the storage it already has. The
// guest's own framebuffer and renderbuffer bindings are put back afterwards.
void GLEScontext::initDefaultFramebuffer(GLint width, GLint height, GLenum colorFormat,
                                         GLenum depthStencilFormat, GLint samples,
                                         GLuint* drawColorRb, GLuint* drawDepthStencilRb,
                                         GLint readWidth, GLint readHeight,
                                         GLenum readColorFormat, GLenum readDepthStencilFormat,
                                         GLint readSamples, GLuint* readColorRb,
                                         GLuint* readDepthStencilRb) {
    if (m_entryKind == EntryKind::Unusable) return;  // no host function table to call
    // Compares the pointers, not the names behind them: two different surfaces may both still hold
    // 0.
    const bool separateRead = drawColorRb != readColorRb;
    // The read framebuffer starts as an alias of the draw one and gets a name of its own the first
    // time a separate read surface arrives.
    if (!m_defaultFBO) {
        D::glGenFramebuffers(1, &m_defaultFBO);
        m_defaultReadFBO = m_defaultFBO;
    }
    if (separateRead && m_defaultReadFBO == m_defaultFBO) {
        D::glGenFramebuffers(1, &m_defaultReadFBO);
    }
    // Has to be noted before the names are generated, because by the time storage is allocated
    // below the zero is gone.
    const bool newDraw = *drawColorRb == 0;
    if (newDraw) {
        D::glGenRenderbuffers(1, drawColorRb);
        D::glGenRenderbuffers(1, drawDepthStencilRb);
    }
    const bool newRead = separateRead && *readColorRb == 0;
    if (newRead) {
        D::glGenRenderbuffers(1, readColorRb);
        D::glGenRenderbuffers(1, readDepthStencilRb);
    }
    // Recorded for reused renderbuffers too. The read-buffer queries and the copies below work
    // from these fields while the guest has no framebuffer of its own bound.
    m_defaultFBOWidth = width;
    m_defaultFBOHeight = height;
    m_defaultFBOColorFormat = colorFormat;
    m_defaultFBOSamples = samples;

    // Setting up storage rebinds GL_RENDERBUFFER, so the guest's binding is saved here and
    // restored once the attachments are made.
    GLint previousRb = 0;
    D::glGetIntegerv(GL_RENDERBUFFER_BINDING, &previousRb);
    if (newDraw) {
        setupDefaultRenderbufferStorage(width, height, colorFormat, depthStencilFormat, samples,
                                        *drawColorRb, *drawDepthStencilRb);
    }
    if (newRead) {
        setupDefaultRenderbufferStorage(readWidth, readHeight, readColorFormat,
                                        readDepthStencilFormat, readSamples, *readColorRb,
                                        *readDepthStencilRb);
    }
    // One renderbuffer serves both depth and stencil, so its format is expected to be a combined
    // one.
    auto attach = [](GLenum target, GLuint color, GLuint depthStencil) {
        D::glFramebufferRenderbuffer(target, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color);
        D::glFramebufferRenderbuffer(target, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depthStencil);
        D::glFramebufferRenderbuffer(target, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                     depthStencil);
    };
    D::glBindFramebuffer(GL_FRAMEBUFFER, m_defaultFBO);
    attach(GL_FRAMEBUFFER, *drawColorRb, *drawDepthStencilRb);
    // The draw buffer belongs to the framebuffer object, and a new object starts at
    // GL_COLOR_ATTACHMENT0; another choice by the guest has to be applied again.
    if (m_defaultFBODrawBuffer != GL_COLOR_ATTACHMENT0 && D::glDrawBuffers) {
        D::glDrawBuffers(1, &m_defaultFBODrawBuffer);
    }
    if (m_defaultFBOReadBuffer != GL_COLOR_ATTACHMENT0 && D::glReadBuffer) {
        D::glReadBuffer(m_defaultFBOReadBuffer);
    }
    // Comes after the draw side because binding GL_FRAMEBUFFER replaces the read binding as well.
    if (separateRead) {
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, m_defaultReadFBO);
        attach(GL_READ_FRAMEBUFFER, *readColorRb, *readDepthStencilRb);
    }
    D::glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(previousRb));

    if (m_drawFramebuffer) {
        D::glBindFramebuffer(GL_FRAMEBUFFER, getFramebufferGlobalName(m_drawFramebuffer));
    }
    // Follows the draw binding for the same reason: GL_FRAMEBUFFER has just set both targets.
    if (m_readFramebuffer) {
        D::glBindFramebuffer(GL_READ_FRAMEBUFFER, getFramebufferGlobalName(m_readFramebuffer));
    }
    // Until the guest picks a viewport of its own, it follows the surface size. The shadow and the
    // host are updated together so that later restores from the shadow agree with the host.
    if (!m_isViewport) {
        setViewport(0, 0, width, height);
        D::glViewport(0, 0, width, height);
    }
    if (!m_isScissor) {
        setScissor(0, 0, width, height);
        D::glScissor(0, 0, width, height);
    }
}

// Allocates colour and depth-stencil storage of one size and sample count. It leaves the
// depth-stencil renderbuffer bound; restoring the binding is up to initDefaultFramebuffer.
void GLEScontext::setupDefaultRenderbufferStorage(GLint width, GLint height, GLenum colorFormat,
                                                  GLenum depthStencilFormat, GLint samples,
                                                  GLuint colorRb, GLuint depthStencilRb) {
    const std::pair<GLuint, GLenum> storages[] = {{colorRb, colorFormat},
                                                  {depthStencilRb, depthStencilFormat}};
    for (const auto& [renderbuffer, format] : storages) {
        D::glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
        if (samples > 0) {
            D::glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, format, width, height);
            // A failed multisample allocation is logged and setup carries on.
            const GLenum error = D::glGetError();
            if (error != GL_NO_ERROR) ERR("error setting up multisampled RBO! 0x%x", error);
        } else {
            D::glRenderbufferStorage(GL_RENDERBUFFER, format, width, height);
        }
    }
}

// Finds the formats behind the framebuffer first and turns them into bit counts at the end. For a
// nonzero name without FramebufferData the three formats stay 0.
GLint GLEScontext::queryFramebufferBits(GLuint framebuffer, GLenum pname) {
    GLenum color = 0;
    GLenum depth = 0;
    GLenum stencil = 0;
    if (framebuffer) {
        if (FramebufferData* fbData = getFramebufferData(framebuffer)) {
            const GLSupport* caps = getCaps();
            const GLint drawBuffers = caps ? caps->maxDrawBuffers : 1;
            // Looks at 16 colour attachments at most, and at just the first when the capabilities
            // are not there.
            for (GLint i = 0; i < drawBuffers && i < 16; ++i) {
                const GLenum format = static_cast<GLenum>(
                    fbData->getAttachmentInternalFormat(this, GL_COLOR_ATTACHMENT0 + i));
                // Gaps are allowed. GL_RGBA8 on attachments 0 and 2 with nothing on 1 still counts
                // as one format, while GL_RGB565 on attachment 2 would make the formats mixed.
                if (!format) continue;
                if (!color) {
                    color = format;
                } else if (format != color) {
                    color = 0;  // mixed colour formats report no colour bits
                    break;
                }
            }
            const GLenum depthStencil = static_cast<GLenum>(
                fbData->getAttachmentInternalFormat(this, GL_DEPTH_STENCIL_ATTACHMENT));
            // A combined attachment answers for both; otherwise depth and stencil are looked up
            // separately and either may be absent.
            if (depthStencil) {
                depth = stencil = depthStencil;
            } else {
                depth = static_cast<GLenum>(
                    fbData->getAttachmentInternalFormat(this, GL_DEPTH_ATTACHMENT));
                stencil = static_cast<GLenum>(
                    fbData->getAttachmentInternalFormat(this, GL_STENCIL_ATTACHMENT));
            }
        }
    } else {
        color = m_defaultFBOColorFormat;
        // With no depth or stencil format recorded, the default framebuffer is reported as
        // GL_DEPTH24_STENCIL8.
        depth = m_defaultFBODepthFormat ? m_defaultFBODepthFormat : GL_DEPTH24_STENCIL8;
        stencil = m_defaultFBOStencilFormat ? m_defaultFBOStencilFormat : GL_DEPTH24_STENCIL8;
    }
    FormatBits bits;
    getFormatBits(bits, color, depth, stencil);
    switch (pname) {
        case GL_RED_BITS: return bits.red;
        case GL_GREEN_BITS: return bits.green;
        case GL_BLUE_BITS: return bits.blue;
        case GL_ALPHA_BITS: return bits.alpha;
        case GL_DEPTH_BITS: return bits.depth;
        case GL_STENCIL_BITS: return bits.stencil;
        default: return 0;
    }
}

// Samples of the attachment the guest reads from. An unknown framebuffer gives 0, the same answer
// as a single-sampled one. setupImageBlitProgram uses this to decide between a resolve and a plain
// copy.
GLint GLEScontext::getReadBufferSamples() {
    if (!m_readFramebuffer) return m_defaultFBOSamples;
    FramebufferData* fbData = getFramebufferData(m_readFramebuffer);
    return fbData ? fbData->getAttachmentSamples(this, fbData->getReadBuffer()) : 0;
}

// Follows the selected read buffer, not attachment 0, and gives 0 when the framebuffer is unknown.
GLint GLEScontext::getReadBufferInternalFormat() {
    if (!m_readFramebuffer) return static_cast<GLint>(m_defaultFBOColorFormat);
    FramebufferData* fbData = getFramebufferData(m_readFramebuffer);
    return fbData ? fbData->getAttachmentInternalFormat(this, fbData->getReadBuffer()) : 0;
}

// Writes nothing when the bound read framebuffer has no data, so callers should initialise both
// values.
void GLEScontext::getReadBufferDimensions(GLint* width, GLint* height) {
    if (!m_readFramebuffer) {
        *width = m_defaultFBOWidth;
        *height = m_defaultFBOHeight;
        return;
    }
    if (FramebufferData* fbData = getFramebufferData(m_readFramebuffer)) {
        fbData->getAttachmentDimensions(this, fbData->getReadBuffer(), width, height);
    }
}

// ---- Blit programs.

// A GLES host takes GLSL ES whatever profile the guest context emulates.
const char* GLEScontext::blitShaderHeader() const {
    // Both versions accept what the bodies use: in and out variables, an explicit location on a
    // vertex input, array constructors and gl_VertexID.
    return m_coreProfile && !isGles2Gles() ? "#version 330 core\n" : "#version 300 es\n";
}

// Returns the shader name even when compilation fails. The failure is logged here and surfaces
// again when linkBlitProgram tries to link.
GLuint GLEScontext::compileBlitShader(GLenum shaderType, const char* source) {
    const GLuint shader = D::glCreateShader(shaderType);
    // The null length array tells GL that the source is zero-terminated.
    D::glShaderSource(shader, 1, &source, nullptr);
    D::glCompileShader(shader);
    GLint status = 0;
    D::glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status != GL_TRUE) {
        logInfo(shader, D::glGetShaderiv, D::glGetShaderInfoLog, "fail to compile. infolog %s");
    }
    return shader;
}

// Takes over both shaders: the caller must not use their names afterwards. A failed link is logged
// and the program name is still returned.
GLuint GLEScontext::linkBlitProgram(GLuint vertexShader, GLuint fragmentShader) {
    const GLuint program = D::glCreateProgram();
    D::glAttachShader(program, vertexShader);
    D::glAttachShader(program, fragmentShader);
    D::glLinkProgram(program);
    GLint status = 0;
    D::glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status != GL_TRUE) {
        logInfo(program, D::glGetProgramiv, D::glGetProgramInfoLog,
                "fail to link program. infolog: %s");
    }
    // An attached shader is only marked for deletion and goes away with the program, so nothing
    // has to keep the two names.
    D::glDeleteShader(vertexShader);
    D::glDeleteShader(fragmentShader);
    return program;
}

namespace {

// The header goes in front of both bodies so that the two stages share one GLSL version. The
// temporary strings need to live only through the compile calls, since glShaderSource copies the
// text.
GLuint buildBlitProgram(GLEScontext* ctx, const char* header, const char* vertexBody) {
    const std::string vs = std::string(header) + vertexBody;
    const std::string fs = std::string(header) + kFragmentBody;
    const GLuint vertexShader = ctx->compileBlitShader(GL_VERTEX_SHADER, vs.c_str());
    const GLuint fragmentShader = ctx->compileBlitShader(GL_FRAGMENT_SHADER, fs.c_str());
    return ctx->linkBlitProgram(vertexShader, fragmentShader);
}

// The state a full-screen copy needs: nothing culled, tested or masked, the whole target.
void setBlitRasterState(GLint width, GLint height) {
    // Changes the host and not the context's shadow. That is what lets drawFlippedQuad ask
    // isEnabled afterwards which capabilities the guest had on.
    for (GLenum cap : kBlitDisabled) D::glDisable(cap);
    D::glViewport(0, 0, width, height);
    setHostDepthRange(0.0f, 1.0f);
}

}  // namespace

// Builds the objects of copyTexImageWithEmulation on first use. The program name doubles as the
// marker that they exist.
void GLEScontext::setupBlitProgram() {
    if (m_blitState_program) return;
    m_blitState_program = buildBlitProgram(this, blitShaderHeader(), kQuadVertexBody);
    m_blitState_samplerLoc = D::glGetUniformLocation(m_blitState_program, "source_tex");
    D::glGenFramebuffers(1, &m_blitState_framebuffer);
    D::glGenTextures(2, m_blitState_textures);
    // Stays without attributes, since the vertex shader makes its own corners, but a core profile
    // refuses to draw with no vertex array bound.
    D::glGenVertexArrays(1, &m_blitState_vao);
}

// Copies from the read framebuffer into a guest texture whose format the host emulates. The pixels
// go through two scratch textures: texture 0 receives them as they are, a draw writes them to
// texture 1 through the packing swizzle, and a second copy moves them from there to the guest
// texture.
void GLEScontext::copyTexImageWithEmulation(TextureData* texData, bool isSubImage, GLenum target,
                                            GLint level, GLenum internalFormat, GLint xoffset,
                                            GLint yoffset, GLint x, GLint y, GLsizei width,
                                            GLsizei height, GLint border) {
    setupBlitProgram();
    ScopedGLState state;
    state.pushForTextureEmulation();

    // The scratch textures take the format of the source, so the first copy converts nothing. A
    // guest framebuffer is judged by its colour attachment 0.
    GLenum readFormat = m_defaultFBOColorFormat;
    if (m_readFramebuffer) {
        FramebufferData* fbData = getFramebufferData(m_readFramebuffer);
        readFormat = fbData ? static_cast<GLenum>(
                                  fbData->getAttachmentInternalFormat(this, GL_COLOR_ATTACHMENT0))
                            : 0;
    }

    D::glBindTexture(GL_TEXTURE_2D, m_blitState_textures[0]);
    // Must run while the guest's read framebuffer is still bound; the blit framebuffer replaces it
    // further down.
    D::glCopyTexImage2D(GL_TEXTURE_2D, 0, readFormat, x, y, width, height, 0);
    // Takes effect when the draw samples texture 0, putting the channels where the emulated format
    // stores them. Without texture data the swizzle for GL_RGBA is used.
    setSwizzle(GL_TEXTURE_2D,
               getPackingSwizzleForEmulatedFormat(texData ? texData->internalFormat : GL_RGBA));
    D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);

    D::glBindTexture(GL_TEXTURE_2D, m_blitState_textures[1]);
    // Allocates without uploading: the draw needs a render target with the same size and format as
    // the source.
    D::glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(readFormat), width, height, 0,
                    baseFormatOfInternalFormat(readFormat),
                    accurateTypeOfInternalFormat(readFormat), nullptr);
    D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Binds draw and read together on purpose: the draw writes to texture 1 through this
    // framebuffer, and the final copy then reads from it.
    D::glBindFramebuffer(GL_FRAMEBUFFER, m_blitState_framebuffer);
    D::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                              m_blitState_textures[1], 0);

    D::glDisable(GL_BLEND);
    setBlitRasterState(width, height);
    D::glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    // Texture 1 was bound while it was being set up; the draw has to sample texture 0, or it would
    // read its own target.
    D::glBindTexture(GL_TEXTURE_2D, m_blitState_textures[0]);
    GLint activeUnit = GL_TEXTURE0;
    D::glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit);
    D::glUseProgram(m_blitState_program);
    // The uniform takes a unit index, not the enum: with GL_TEXTURE3 active it is set to 3.
    D::glUniform1i(m_blitState_samplerLoc, activeUnit - GL_TEXTURE0);
    D::glBindVertexArray(m_blitState_vao);
    D::glDrawArrays(GL_TRIANGLES, 0, 6);

    // Into the guest texture, from the blit framebuffer, which is still bound.
    GLuint hostTexture = shareGroupGlobalName(
        NamedObjectType::TEXTURE, getTextureLocalName(target, getBoundTexture(target)));
    // Falls back on the texture data's own host name when the share group has none for the bound
    // texture.
    if (!hostTexture && texData) hostTexture = texData->getGlobalName();
    // A cube map face is no binding point. The cube map is bound here, while the copy below still
    // names the face.
    D::glBindTexture(isCubeMapFaceTarget(target) ? GL_TEXTURE_CUBE_MAP : target, hostTexture);
    if (isSubImage) {
        // Reads from 0, 0 because x and y were already used up by the first copy. With x = 10 and
        // xoffset = 4, source column 10 sits in scratch column 0 and lands in guest column 4.
        D::glCopyTexSubImage2D(target, level, xoffset, yoffset, 0, 0, width, height);
    } else {
        D::glCopyTexImage2D(target, level, internalFormat, 0, 0, width, height, border);
    }
}

// Prepares the flipped draw. The sample counts are refreshed on every call, ahead of the early
// return, because copyReadBufferToBlitTexture compares the last two to see whether its texture
// must be set up again.
void GLEScontext::setupImageBlitProgram() {
    m_prevReadBufferSamples = m_readBufferSamples;
    m_readBufferSamples = getReadBufferSamples();
    if (m_textureEmulationProg) return;
    m_textureEmulationProg = buildBlitProgram(this, blitShaderHeader(), kFlippedVertexBody);
    m_textureEmulationSamplerLoc = D::glGetUniformLocation(m_textureEmulationProg, "source_tex");
    D::glGenFramebuffers(1, &m_textureEmulationFBO);
    D::glGenFramebuffers(1, &m_textureEmulationResolveFBO);
    D::glGenTextures(1, m_textureEmulationTextures);
    D::glGenVertexArrays(1, &m_textureEmulationVAO);
    D::glGenBuffers(1, &m_textureEmulationVBO);

    // Two triangles over the unit square: (0,0) (1,0) (0,1), then (1,0) (1,1) (0,1).
    static constexpr GLfloat kVertices[] = {0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1};
    GLint previousBuffer = 0;
    D::glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previousBuffer);
    GLint previousVao = 0;
    D::glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousVao);
    // Bound before the attribute calls so that they are recorded in this vertex array and not in
    // the guest's.
    D::glBindVertexArray(m_textureEmulationVAO);
    D::glBindBuffer(GL_ARRAY_BUFFER, m_textureEmulationVBO);
    D::glBufferData(GL_ARRAY_BUFFER, sizeof(kVertices), kVertices, GL_STATIC_DRAW);
    // The attribute remembers the buffer bound at this moment, which is why the draw later binds
    // the vertex array alone.
    D::glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(GLfloat), nullptr);
    D::glEnableVertexAttribArray(0);
    D::glBindVertexArray(static_cast<GLuint>(previousVao));
    // The array buffer binding is not part of the vertex array, so restoring the vertex array does
    // not bring it back.
    D::glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(previousBuffer));
}

// Fills the flip texture from the default framebuffer. It expects that texture to be bound to
// GL_TEXTURE_2D. On success it leaves the read binding changed, and the draw binding too after a
// resolve, so the caller has to rebind the guest's framebuffers.
bool GLEScontext::copyReadBufferToBlitTexture(GLint width, GLint height, GLenum internalFormat) {
    if (isIntegerInternalFormat(m_defaultFBOColorFormat) ||
        m_defaultFBOColorFormat == GL_RGB10_A2) {
        // Integer colours cannot be sampled as floats: the copy is refused.
        D::glTexImage2D(GL_TEXTURE_2D, 0, internalFormat == GL_RGB ? GL_RGB8 : GL_RGBA8, width,
                        height, 0, baseFormatOfInternalFormat(internalFormat), GL_UNSIGNED_BYTE,
                        nullptr);
        return false;
    }
    const bool multisampled = m_readBufferSamples > 0;
    // Storage is set up again only when size, format or sample count differ from the last copy. A
    // second 256x256 copy of the same kind goes straight to copying pixels.
    if (width != m_textureEmulationWidth || height != m_textureEmulationHeight ||
        internalFormat != m_textureEmulationInternalFormat ||
        m_readBufferSamples != m_prevReadBufferSamples) {
        m_textureEmulationWidth = width;
        m_textureEmulationHeight = height;
        m_textureEmulationInternalFormat = internalFormat;
        D::glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(m_defaultFBOColorFormat), width,
                        height, 0, baseFormatOfInternalFormat(m_defaultFBOColorFormat),
                        GL_UNSIGNED_BYTE, nullptr);
        if (multisampled) {
            // For a multisampled surface the texture is also made the colour target of the resolve
            // framebuffer, since a multisampled source cannot be copied with glCopyTexSubImage2D.
            D::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_textureEmulationResolveFBO);
            D::glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                      m_textureEmulationTextures[0], 0);
        }
        setNearestClampToEdge(GL_TEXTURE_2D);
    }
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, m_defaultFBO);
    if (multisampled) {
        // The texture is the destination of the resolve, so it is unbound meanwhile and bound
        // again for the caller.
        D::glBindTexture(GL_TEXTURE_2D, 0);
        D::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_textureEmulationResolveFBO);
        // Source and destination rectangles are identical because GLES demands that of a
        // multisampled source. The flip therefore has to wait for the draw.
        D::glBlitFramebuffer(0, 0, m_defaultFBOWidth, m_defaultFBOHeight, 0, 0, m_defaultFBOWidth,
                             m_defaultFBOHeight, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        D::glBindTexture(GL_TEXTURE_2D, m_textureEmulationTextures[0]);
    } else {
        D::glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, width, height);
    }
    return true;
}

// With no image given, drawFlippedQuad may take the single blit and writes directly to
// hostTexture.
void GLEScontext::blitFromReadBufferToTextureFlipped(GLuint hostTexture, GLint width,
                                                     GLint height, GLenum internalFormat) {
    drawFlippedQuad(hostTexture, width, height, internalFormat, nullptr);
}

// Passes 0 as the destination: drawFlippedQuad attaches the image to a texture of its own and
// draws into that.
void GLEScontext::blitFromReadBufferToEGLImage(GLeglImageOES image, GLenum internalFormat,
                                               GLint width, GLint height) {
    drawFlippedQuad(0, width, height, internalFormat, image);
}

namespace {

// Unsigned normalised colour formats: a blit between any two of them converts as a draw that
// samples one and writes the other would.
bool isPlainNormalizedColorFormat(GLenum format) {
    // Anything not listed takes the slower draw. GL_RGB10_A2, for instance, falls to the default.
    switch (format) {
        case GL_RGBA:
        case GL_RGB:
        case GL_RGBA8:
        case GL_RGB8:
        case GL_RGB565:
        case GL_RGBA4:
        case GL_RGB5_A1:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Draw and read are bound separately because the guest may have two different framebuffers. Guest
// name 0 stands for the context's default framebuffer objects, not for host name 0.
void GLEScontext::rebindGuestFramebuffers() {
    D::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_drawFramebuffer
                                                  ? getFramebufferGlobalName(m_drawFramebuffer)
                                                  : m_defaultFBO);
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, m_readFramebuffer
                                                  ? getFramebufferGlobalName(m_readFramebuffer)
                                                  : m_defaultReadFBO);
}

// Tries to do the flipped copy in one blit. It returns false before touching any host state when
// the blit does not qualify, so drawFlippedQuad can still take the long way.
bool GLEScontext::blitDefaultFramebufferFlipped(GLuint destinationTexture, GLint width,
                                                GLint height, GLenum internalFormat) {
    // A multisampled source is ruled out because resolving and flipping cannot share one blit.
    if (m_defaultFBOSamples > 0 || !D::glBlitFramebuffer ||
        !isPlainNormalizedColorFormat(m_defaultFBOColorFormat) ||
        !isPlainNormalizedColorFormat(internalFormat)) {
        return false;
    }
    if (!m_textureEmulationFBO) D::glGenFramebuffers(1, &m_textureEmulationFBO);
    D::glBindFramebuffer(GL_READ_FRAMEBUFFER, m_defaultFBO);
    D::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_textureEmulationFBO);
    D::glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                              destinationTexture, 0);
    // Of the fragment operations only the scissor test applies to a blit.
    const bool scissor = isEnabled(GL_SCISSOR_TEST);
    if (scissor) D::glDisable(GL_SCISSOR_TEST);
    // The destination's Y range runs backwards, which makes the blit flip: with a height of 4,
    // source rows 0, 1, 2, 3 land in rows 3, 2, 1, 0.
    D::glBlitFramebuffer(0, 0, width, height, 0, height, width, 0, GL_COLOR_BUFFER_BIT,
                         GL_NEAREST);
    if (scissor) D::glEnable(GL_SCISSOR_TEST);
    rebindGuestFramebuffers();
    // Hands the queued commands to the host without waiting for them to finish.
    D::glFlush();
    return true;
}

// Copies the default framebuffer, upside down, into a texture or, when image is not null, into
// that EGL image. Guest state changed by the draw is restored from the context's own record of it
// rather than by querying the host for each value.
void GLEScontext::drawFlippedQuad(GLuint destinationTexture, GLint width, GLint height,
                                  GLenum internalFormat, GLeglImageOES image) {
    // One pass where a blit can flip the surface's pixels into the destination as they are;
    // otherwise a copy into a texture and a flipped draw of it.
    if (!image && blitDefaultFramebufferFlipped(destinationTexture, width, height,
                                                internalFormat)) {
        return;
    }
    // Taken before setBlitRasterState replaces the host viewport with the size of the destination.
    GLint savedViewport[4] = {};
    getViewport(savedViewport);
    // Must come before the texture is bound and filled: it creates the texture and refreshes the
    // sample counts the copy depends on.
    setupImageBlitProgram();
    GLint savedTexture = 0;
    // Asked of the host for the early exits below, which put the binding back without going
    // through the shadow.
    D::glGetIntegerv(GL_TEXTURE_BINDING_2D, &savedTexture);
    D::glBindTexture(GL_TEXTURE_2D, m_textureEmulationTextures[0]);
    if (!copyReadBufferToBlitTexture(width, height, internalFormat)) {
        D::glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(savedTexture));
        return;
    }
    // Level 0 is the only one with storage, so the range is closed there to keep the texture
    // complete.
    D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    D::glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    setNearestClampToEdge(GL_TEXTURE_2D);
    if (image) {
        if (!D::glEGLImageTargetTexture2DOES) {
            ERR("blitFromReadBufferToEGLImage: the host cannot attach EGL images to textures");
            D::glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(savedTexture));
            return;
        }
        // Created for the first image and kept; later calls point the same texture at another
        // image.
        if (!m_eglImageTexture) D::glGenTextures(1, &m_eglImageTexture);
        D::glBindTexture(GL_TEXTURE_2D, m_eglImageTexture);
        D::glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
        // The active unit must hold the source again, because attaching the image bound the
        // destination texture there.
        D::glBindTexture(GL_TEXTURE_2D, m_textureEmulationTextures[0]);
        destinationTexture = m_eglImageTexture;
    }
    D::glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_textureEmulationFBO);
    D::glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                              destinationTexture, 0);

    const GLSupport* caps = getCaps();
    // Decides how blending and the colour mask are switched. The draw writes to draw buffer 0
    // alone, and the indexed calls leave the guest's settings for the other draw buffers
    // untouched. The restore below has to take the same branch.
    const bool indexed = caps && caps->drawBuffersIndexed && D::glDisableiEXT &&
                         D::glEnableiEXT && D::glColorMaskiEXT;
    setBlitRasterState(width, height);
    if (indexed) {
        D::glDisableiEXT(GL_BLEND, 0);
        D::glColorMaskiEXT(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    } else {
        D::glDisable(GL_BLEND);
        D::glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    }
    D::glUseProgram(m_textureEmulationProg);
    // The source texture is bound on the guest's active unit, so the sampler is pointed at that
    // unit.
    D::glUniform1i(m_textureEmulationSamplerLoc, static_cast<GLint>(m_activeTexture));
    D::glBindVertexArray(m_textureEmulationVAO);
    D::glDrawArrays(GL_TRIANGLES, 0, 6);

    // Back to the guest's state, from the shadow.
    D::glUseProgram(shareGroupGlobalName(NamedObjectType::SHADER_OR_PROGRAM, m_useProgram));
    D::glBindVertexArray(getVAOGlobalName(m_currVaoName));
    D::glBindTexture(GL_TEXTURE_2D,
                     shareGroupGlobalName(NamedObjectType::TEXTURE,
                                          getTextureLocalName(GL_TEXTURE_2D,
                                                              getBoundTexture(GL_TEXTURE_2D))));
    rebindGuestFramebuffers();
    for (GLenum cap : kBlitDisabled) {
        // Every listed capability was turned off for the draw, so those the guest has enabled are
        // turned on and the rest are already right.
        if (isEnabled(cap)) D::glEnable(cap);
    }
    D::glViewport(savedViewport[0], savedViewport[1], savedViewport[2], savedViewport[3]);
    setHostDepthRange(m_zNear, m_zFar);
    if (!m_blendStates.empty()) {
        const BlendState& blend = m_blendStates[0];
        if (indexed) {
            // Blending was disabled for the draw, so a guest that has it off needs no call. The
            // mask was opened fully and is always written back.
            if (blend.enable) D::glEnableiEXT(GL_BLEND, 0);
            D::glColorMaskiEXT(0, blend.colorMask[0], blend.colorMask[1], blend.colorMask[2],
                               blend.colorMask[3]);
        } else {
            if (blend.enable) D::glEnable(GL_BLEND);
            D::glColorMask(blend.colorMask[0], blend.colorMask[1], blend.colorMask[2],
                           blend.colorMask[3]);
        }
    }
    D::glFlush();
}

// Lets a pixel format that the core profile lacks be stored in another one: the replacement
// formats go out through the pointers, and a swizzle on the bound texture makes it sample as the
// guest expects. For other formats it returns at once and leaves both outputs as the caller set
// them.
void GLEScontext::prepareCoreProfileEmulatedTexture(TextureData* texData, bool is3d,
                                                    GLenum target, GLenum format, GLenum type,
                                                    GLint* internalFormatOut, GLenum* formatOut) {
    if (!isCoreProfileEmulatedFormat(format)) return;
    // Swizzles are set on a whole texture, never on one face, so a face target is replaced by the
    // cube map, or the cube map array for 3D calls.
    GLenum swizzleTarget = target;
    if (isCubeMapFaceTarget(target)) {
        swizzleTarget = is3d ? GL_TEXTURE_CUBE_MAP_ARRAY : GL_TEXTURE_CUBE_MAP;
    }
    TextureSwizzle guest;
    // Without texture data the swizzle keeps its initial value.
    if (texData) {
        guest.toRed = static_cast<GLenum>(texData->getSwizzle(GL_TEXTURE_SWIZZLE_R));
        guest.toGreen = static_cast<GLenum>(texData->getSwizzle(GL_TEXTURE_SWIZZLE_G));
        guest.toBlue = static_cast<GLenum>(texData->getSwizzle(GL_TEXTURE_SWIZZLE_B));
        guest.toAlpha = static_cast<GLenum>(texData->getSwizzle(GL_TEXTURE_SWIZZLE_A));
    }
    // The guest's swizzle is combined with the emulation's, since the host texture holds one
    // swizzle and writing either alone would lose the other.
    setSwizzle(swizzleTarget, composeSwizzle(getSwizzleForEmulatedFormat(format), guest));
    // Either output may be null. The type matters for the internal format but not for the pixel
    // format.
    if (formatOut) *formatOut = getCoreProfileEmulatedFormat(format);
    if (internalFormatOut) *internalFormatOut = getCoreProfileEmulatedInternalFormat(format, type);
}
