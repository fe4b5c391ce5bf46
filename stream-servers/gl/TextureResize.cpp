/*
 * Shrinks a GL texture for display in one of two ways. The one-argument update compares the
 * object's size with the current viewport, picks a factor of 2, 4, 8 or 16, and averages that many
 * texels along rows into one pass texture, then along columns into a second, which it returns. If
 * no shrinking is needed or GL reports an error, the caller's own texture comes back. Pass
 * textures and programs are kept until the factor changes. The other update draws a quad at a
 * given size and quarter turn through a helper made on first use. A context has to be current
 * throughout, construction and destruction included.
 */
#include "stream-servers/gl/TextureResize.h"

#include <GLES2/gl2ext.h>
#include <GLES3/gl3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Log.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/gl/GlHelpers.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {

namespace {

// One coordinate per averaged texel, shared by both shader stages so that their declarations
// match. The nested conditions give 2, 4, 8 or 16 varyings, so FACTOR has to be one of these: a
// factor of 3 would add up four samples and divide by three. Sixteen vec2 pack into eight vec4
// slots, the least a GLES 2 implementation must offer.
const char kVaryings[] = R"(
precision mediump float;
varying vec2 vUV00;
varying vec2 vUV01;
#if FACTOR > 2
varying vec2 vUV02;
varying vec2 vUV03;
#if FACTOR > 4
varying vec2 vUV04;
varying vec2 vUV05;
varying vec2 vUV06;
varying vec2 vUV07;
#if FACTOR > 8
varying vec2 vUV08;
varying vec2 vUV09;
varying vec2 vUV10;
varying vec2 vUV11;
varying vec2 vUV12;
varying vec2 vUV13;
varying vec2 vUV14;
varying vec2 vUV15;
#endif
#endif
#endif
)";

// The position range -1 to 1 becomes texture range 0 to 1, and the further coordinates step by
// whole source texels along the averaged direction: with kDimension.x at 1920, vUV03 lies 3/1920
// to the right of vUV00. The steps are the same at every vertex, so interpolation preserves them
// and the fragment shader can sample without computing coordinates.
const char kVertexBody[] = R"(
attribute vec2 aPosition;
void main() {
  gl_Position = vec4(aPosition, 0, 1);
  vec2 uv = ((aPosition + 1.0) / 2.0) + 0.5 / kDimension;
  vUV00 = uv;
#ifdef HORIZONTAL
  vUV01 = uv + vec2(1.0 / kDimension.x, 0);
#if FACTOR > 2
  vUV02 = uv + vec2(2.0 / kDimension.x, 0);
  vUV03 = uv + vec2(3.0 / kDimension.x, 0);
#if FACTOR > 4
  vUV04 = uv + vec2(4.0 / kDimension.x, 0);
  vUV05 = uv + vec2(5.0 / kDimension.x, 0);
  vUV06 = uv + vec2(6.0 / kDimension.x, 0);
  vUV07 = uv + vec2(7.0 / kDimension.x, 0);
#if FACTOR > 8
  vUV08 = uv + vec2(8.0 / kDimension.x, 0);
  vUV09 = uv + vec2(9.0 / kDimension.x, 0);
  vUV10 = uv + vec2(10.0 / kDimension.x, 0);
  vUV11 = uv + vec2(11.0 / kDimension.x, 0);
  vUV12 = uv + vec2(12.0 / kDimension.x, 0);
  vUV13 = uv + vec2(13.0 / kDimension.x, 0);
  vUV14 = uv + vec2(14.0 / kDimension.x, 0);
  vUV15 = uv + vec2(15.0 / kDimension.x, 0);
#endif
#endif
#endif
#else
  vUV01 = uv + vec2(0, 1.0 / kDimension.y);
#if FACTOR > 2
  vUV02 = uv + vec2(0, 2.0 / kDimension.y);
  vUV03 = uv + vec2(0, 3.0 / kDimension.y);
#if FACTOR > 4
  vUV04 = uv + vec2(0, 4.0 / kDimension.y);
  vUV05 = uv + vec2(0, 5.0 / kDimension.y);
  vUV06 = uv + vec2(0, 6.0 / kDimension.y);
  vUV07 = uv + vec2(0, 7.0 / kDimension.y);
#if FACTOR > 8
  vUV08 = uv + vec2(0, 8.0 / kDimension.y);
  vUV09 = uv + vec2(0, 9.0 / kDimension.y);
  vUV10 = uv + vec2(0, 10.0 / kDimension.y);
  vUV11 = uv + vec2(0, 11.0 / kDimension.y);
  vUV12 = uv + vec2(0, 12.0 / kDimension.y);
  vUV13 = uv + vec2(0, 13.0 / kDimension.y);
  vUV14 = uv + vec2(0, 14.0 / kDimension.y);
  vUV15 = uv + vec2(0, 15.0 / kDimension.y);
#endif
#endif
#endif
#endif
}
)";

// Averages in linear light across the two passes: the horizontal pass decodes with power 2.2 as it
// reads, and the vertical pass encodes with 1/2.2 after its sum. Texels 0 and 1 thus average to
// 0.5 in the intermediate texture and leave as about 0.73. Changing one conversion without the
// other shifts the brightness of the result. Source alpha is dropped; the output is opaque.
const char kFragmentBody[] = R"(
uniform sampler2D uTexture;
vec3 read(vec2 uv) {
  vec3 r = texture2D(uTexture, uv).rgb;
#ifdef HORIZONTAL
  r.rgb = pow(r.rgb, vec3(2.2));
#endif
  return r;
}
void main() {
  vec3 sum = read(vUV00) + read(vUV01);
#if FACTOR > 2
  sum += read(vUV02) + read(vUV03);
#if FACTOR > 4
  sum += read(vUV04) + read(vUV05) + read(vUV06) + read(vUV07);
#if FACTOR > 8
  sum += read(vUV08) + read(vUV09) + read(vUV10) + read(vUV11);
  sum += read(vUV12) + read(vUV13) + read(vUV14) + read(vUV15);
#endif
#endif
#endif
  sum /= float(FACTOR);
#ifdef VERTICAL
  sum.rgb = pow(sum.rgb, vec3(1.0 / 2.2));
#endif
  gl_FragColor = vec4(sum.rgb, 1.0);
}
)";

const char kGenericVertexShader[] = R"(
attribute vec2 position;
attribute vec2 inCoord;
varying vec2 outCoord;
void main(void) {
  gl_Position = vec4(position.x, position.y, 0.0, 1.0);
  outCoord = inCoord;
}
)";

// Copies the sample unchanged. GenericResizer draws into RGB storage, so the alpha written here is
// not kept.
const char kGenericFragmentShader[] = R"(
precision mediump float;
uniform sampler2D texSampler;
varying vec2 outCoord;
void main(void) {
  gl_FragColor = texture2D(texSampler, outCoord);
}
)";

// The pass textures' storage for a pixel type: the float types as sized RGBA (an unsized
// float RGB image is no render target on a GLES host), bytes as RGB.
struct PassStorage {
    GLint internalFormat;
    GLenum format;
    GLenum type;
};

PassStorage passStorage(GLenum passType) {
    switch (passType) {
        case GL_FLOAT:
            return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
        case GL_HALF_FLOAT_OES:
            // The pass type is held as the OES token, but a sized GL_RGBA16F image takes the core
            // GL_HALF_FLOAT token, which has a different value.
            return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
        default:
            return {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE};
    }
}

// One step down the fallback order: float, half float, bytes. Bytes map to themselves, so a
// caller's loop has to stop there by its own test.
GLenum nextPassType(GLenum passType) {
    return passType == GL_FLOAT ? GL_HALF_FLOAT_OES : GL_UNSIGNED_BYTE;
}

// Detaches and deletes up to two shaders, the number buildPassProgram attaches. That method keeps
// no shader names of its own, so the program is asked for them. A program without shaders gives a
// count of 0 and nothing happens.
void deleteAttachedShaders(GLuint program) {
    GLuint shaders[2] = {};
    GLsizei count = 0;
    s_gles2.glGetAttachedShaders(program, 2, &count, shaders);
    if (s_gles2.glGetError() != GL_NO_ERROR) return;
    for (GLsizei i = 0; i < count && i < 2; ++i) {
        s_gles2.glDetachShader(program, shaders[i]);
        // A shader deleted while attached is gone once detached.
        if (s_gles2.glIsShader(shaders[i])) s_gles2.glDeleteShader(shaders[i]);
    }
}

}  // namespace

// Compiles the pieces as one source, joined in list order, so defines have to come before the text
// that tests them. The null length array means each piece is zero-terminated. Returns 0 on
// failure, after logging the compiler's message if there is one.
GLuint compileResizeShader(GLenum shaderType, std::initializer_list<const char*> sources) {
    const std::vector<const GLchar*> strings(sources.begin(), sources.end());
    std::string log;
    const GLuint shader = compileGlShader(shaderType, static_cast<GLsizei>(strings.size()),
                                          strings.data(), nullptr, &log);
    if (!shader && !log.empty()) {
        ERR("%s shader compile failed:\n%s",
            shaderType == GL_VERTEX_SHADER ? "Vertex" : "Fragment", log.c_str());
    }
    return shader;
}

TextureResize::TextureResize(GLuint width, GLuint height) : m_width(width), m_height(height) {
    const GLubyte* ext = s_gles2.glGetString(GL_EXTENSIONS);
    // glGetString gives null on an error, so the searches below are handed a real string in that
    // case.
    const char* extensions = ext ? reinterpret_cast<const char*>(ext) : "";
    // The host renderer counts as able to render to float without naming the extension. This is
    // only a first guess: allocatePassTextures checks the framebuffers, and setupFramebuffers
    // lowers the type if they are incomplete.
    const bool hasFloatRenderTargets =
        cindra::getRenderer() == SELECTED_RENDERER_HOST ||
        cindra::hasExtension(extensions, "GL_EXT_color_buffer_float");
    const bool hasHalfFloatRenderTargets =
        cindra::hasExtension(extensions, "GL_EXT_color_buffer_half_float");
    const bool hasFloatTextures = cindra::hasExtension(extensions, "GL_OES_texture_float");
    const bool hasHalfFloatTextures =
        cindra::hasExtension(extensions, "GL_OES_texture_half_float");
    const bool hasFloatLinear = cindra::hasExtension(extensions, "GL_OES_texture_float_linear");
    // Rendering to a type and having textures of that type are separate extensions, so both are
    // required. With neither pair present, the member keeps its initial value.
    if (hasFloatRenderTargets && hasFloatTextures) {
        m_passType = GL_FLOAT;
    } else if (hasHalfFloatRenderTargets && hasHalfFloatTextures) {
        m_passType = GL_HALF_FLOAT_OES;
    }
    // Linear filtering of float textures is an extension of its own. Without it a float texture
    // with a linear filter would be incomplete and sample as black, hence nearest.
    if (hasFloatTextures || hasHalfFloatTextures) {
        m_passFilter = hasFloatLinear ? GL_LINEAR : GL_NEAREST;
    }

    const auto makePassTexture = [](GLuint* texture, GLenum filter) {
        s_gles2.glGenTextures(1, texture);
        s_gles2.glBindTexture(GL_TEXTURE_2D, *texture);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    };
    // The vertical pass reads this texture one texel per sample, so it stays nearest. The second
    // texture is the one handed to the caller and takes the filter chosen above.
    makePassTexture(&m_horizontalPass.texture, GL_NEAREST);
    makePassTexture(&m_verticalPass.texture, m_passFilter);
    s_gles2.glGenFramebuffers(1, &m_horizontalPass.framebuffer);
    s_gles2.glGenFramebuffers(1, &m_verticalPass.framebuffer);
    // The programs are empty for now. Their source depends on the factor, which is first known in
    // update, and buildPassProgram then links into these same names.
    m_horizontalPass.program = s_gles2.glCreateProgram();
    m_verticalPass.program = s_gles2.glCreateProgram();

    // A single triangle that covers the whole viewport: its long edge runs through (1, 1), and
    // what lies outside the -1 to 1 square is clipped.
    static const GLfloat kTriangle[] = {-1, -1, 3, -1, -1, 3};
    m_vertexBuffer = createStaticGlBuffer(GL_ARRAY_BUFFER, kTriangle, sizeof(kTriangle));
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, 0);
}

TextureResize::~TextureResize() {
    s_gles2.glDeleteFramebuffers(1, &m_horizontalPass.framebuffer);
    s_gles2.glDeleteFramebuffers(1, &m_verticalPass.framebuffer);
    s_gles2.glDeleteTextures(1, &m_horizontalPass.texture);
    s_gles2.glDeleteTextures(1, &m_verticalPass.texture);
    // The shaders have to be fetched through their programs, so this comes before the programs are
    // deleted.
    deleteAttachedShaders(m_horizontalPass.program);
    deleteAttachedShaders(m_verticalPass.program);
    s_gles2.glDeleteProgram(m_horizontalPass.program);
    s_gles2.glDeleteProgram(m_verticalPass.program);
    s_gles2.glDeleteBuffers(1, &m_vertexBuffer);
    m_genericResizer.reset();
}

// Finds the largest factor up to 16 that leaves both sides at least as large as the viewport, so
// that the final draw does not have to enlarge. A 1920x1080 texture in a 480x270 viewport gives 4:
// dividing by 4 fits exactly, while 8 would leave 240, less than 480. The result 1 means no
// shrinking.
unsigned int TextureResize::downscaleFactor(GLint viewportWidth, GLint viewportHeight) const {
    const bool landscape = m_width >= m_height;
    const bool viewportPortrait = viewportWidth < viewportHeight;
    GLuint targetWidth = static_cast<GLuint>(viewportWidth);
    GLuint targetHeight = static_cast<GLuint>(viewportHeight);
    // The two flags are equal when the orientations differ, as for a landscape texture shown
    // turned in a portrait viewport. A 270x480 viewport is then compared as 480x270.
    if (landscape == viewportPortrait) std::swap(targetWidth, targetHeight);
    // An empty viewport shows nothing: there is no size to scale to.
    if (targetWidth == 0 || targetHeight == 0) return 1;
    // With both targets at least 1, passing this test and those in the loop also means that the
    // divided sizes never reach zero, so the pass textures always have storage.
    if (m_width / 2 < targetWidth || m_height / 2 < targetHeight) return 1;

    unsigned int factor = 2;
    for (unsigned int next : {4u, 8u, 16u}) {
        if (m_width / next < targetWidth || m_height / next < targetHeight) break;
        factor = next;
    }
    return factor;
}

// The viewport is an input here: it has to be set to the final display size before the call. The
// returned texture may be this object's own, which the next shrinking call overwrites, so the
// caller must not delete it.
GLuint TextureResize::update(GLuint texture) {
    GLint viewport[4] = {};
    s_gles2.glGetIntegerv(GL_VIEWPORT, viewport);
    const unsigned int factor = downscaleFactor(viewport[2], viewport[3]);
    if (factor == 1) return texture;
    // Reads off an error left by earlier calls, so that the check at the end is not decided by it.
    s_gles2.glGetError();
    setupFramebuffers(factor);
    resize(texture);
    // The passes set viewports of their own, so the caller's is put back before its final draw.
    s_gles2.glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    return s_gles2.glGetError() == GL_NO_ERROR ? m_verticalPass.texture : texture;
}

// Unlike the other overload, this one does not fall back to the input: it returns 0 when the
// helper has no program. The helper's GL objects belong to the context current at the first call.
GLuint TextureResize::update(GLuint texture, int width, int height, int rotation) {
    if (!m_genericResizer) m_genericResizer = std::make_unique<GenericResizer>();
    return m_genericResizer->draw(texture, width, height, rotation);
}

// Gives both pass textures storage for the factor and reports whether the current pass type can be
// rendered to. For 1920x1080 and a factor of 4, the horizontal result is 480x1080 and the vertical
// one 480x270.
bool TextureResize::allocatePassTextures(unsigned int factor) {
    const PassStorage storage = passStorage(m_passType);
    const struct {
        ResizePass& pass;
        GLuint height;
    } passes[] = {{m_horizontalPass, m_height}, {m_verticalPass, m_height / factor}};
    bool complete = true;
    for (const auto& p : passes) {
        s_gles2.glBindTexture(GL_TEXTURE_2D, p.pass.texture);
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, storage.internalFormat,
                             static_cast<GLsizei>(m_width / factor),
                             static_cast<GLsizei>(p.height), 0, storage.format, storage.type,
                             nullptr);
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, p.pass.framebuffer);
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       p.pass.texture, 0);
        // After a first failure the status is no longer queried, but the loop still allocates the
        // second texture.
        complete = complete && s_gles2.glCheckFramebufferStatus(GL_FRAMEBUFFER) ==
                                   GL_FRAMEBUFFER_COMPLETE;
        // Nothing stays attached between uses; resize attaches the texture again before it draws.
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    }
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return complete;
}

void TextureResize::setupFramebuffers(unsigned int factor) {
    // Storage and shader text depend only on the fixed size, the pass type and the factor, so an
    // unchanged factor needs no work.
    if (factor == m_factor) return;
    // A pass type the host cannot render to drops to the next one.
    while (!allocatePassTextures(factor) && m_passType != GL_UNSIGNED_BYTE) {
        // The lower type is kept for good, so a later factor starts from it. The loop ends at
        // bytes whether or not their framebuffers are complete.
        m_passType = nextPassType(m_passType);
    }
    // The errors of the probing are not the resize's.
    s_gles2.glGetError();

    // The programs are reused for each factor, so the shaders of the previous one have to come off
    // before new ones are attached.
    deleteAttachedShaders(m_horizontalPass.program);
    deleteAttachedShaders(m_verticalPass.program);
    const std::string factorDefine = "#define FACTOR " + std::to_string(factor) + "\n";
    // Both passes get the full source size, not their output size: the horizontal one steps
    // through m_width columns of the source, and the vertical one through the m_height rows that
    // the horizontal pass leaves intact.
    buildPassProgram(m_horizontalPass, factorDefine.c_str(), "#define HORIZONTAL\n", m_width,
                     m_height);
    buildPassProgram(m_verticalPass, factorDefine.c_str(), "#define VERTICAL\n", m_width,
                     m_height);
    m_factor = factor;
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
}

// Builds one pass from shared text, where the direction define picks the sampling axis and the
// side of the gamma conversion. The size is written into the source as a constant, for example
// vec2(1920, 1080), so a program fits only one source size.
void TextureResize::buildPassProgram(ResizePass& pass, const char* factorDefine,
                                     const char* dirDefine, GLuint width, GLuint height) {
    const std::string dimension = "const vec2 kDimension = vec2(" + std::to_string(width) +
                                  ", " + std::to_string(height) + ");\n";
    const GLuint vertexShader = compileResizeShader(
        GL_VERTEX_SHADER, {factorDefine, dirDefine, kVaryings, dimension.c_str(), kVertexBody});
    const GLuint fragmentShader = compileResizeShader(
        GL_FRAGMENT_SHADER, {factorDefine, dirDefine, kVaryings, kFragmentBody});
    // Either stage may have failed alone, so the one that compiled is freed here; it was never
    // attached and deleteAttachedShaders would not find it.
    if (!vertexShader || !fragmentShader) {
        if (vertexShader) s_gles2.glDeleteShader(vertexShader);
        if (fragmentShader) s_gles2.glDeleteShader(fragmentShader);
        return;
    }
    s_gles2.glAttachShader(pass.program, vertexShader);
    s_gles2.glAttachShader(pass.program, fragmentShader);
    s_gles2.glLinkProgram(pass.program);
    s_gles2.glUseProgram(pass.program);
    // Linking may assign new locations, so both are asked for again after every link.
    pass.positionLocation = s_gles2.glGetAttribLocation(pass.program, "aPosition");
    pass.inputUniformLocation = s_gles2.glGetUniformLocation(pass.program, "uTexture");
}

// Runs the two passes with the storage and programs of m_factor, so setupFramebuffers has to come
// first. It changes the viewport, which update restores, and leaves the vertical program in use.
void TextureResize::resize(GLuint texture) {
    // Stays bound across both passes, since the attribute pointer set in each refers to the buffer
    // bound at that moment.
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    s_gles2.glActiveTexture(GL_TEXTURE0);
    const auto runPass = [this](ResizePass& pass, GLuint input, GLuint outHeight,
                                bool nearestInput) {
        s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, pass.framebuffer);
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                       pass.texture, 0);
        s_gles2.glClear(GL_COLOR_BUFFER_BIT);
        s_gles2.glViewport(0, 0, static_cast<GLsizei>(m_width / m_factor),
                           static_cast<GLsizei>(outHeight));
        s_gles2.glUseProgram(pass.program);
        const GLuint position = static_cast<GLuint>(pass.positionLocation);
        s_gles2.glEnableVertexAttribArray(position);
        s_gles2.glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        s_gles2.glBindTexture(GL_TEXTURE_2D, input);
        GLint mag = GL_LINEAR, min = GL_LINEAR;
        // The source texture is the caller's, so its filters are saved and put back after the
        // draw. Nearest makes each sample a single texel; a linear filter could blend neighbours
        // before the gamma decoding.
        if (nearestInput) {
            s_gles2.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
            s_gles2.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
            s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        }
        s_gles2.glUniform1i(pass.inputUniformLocation, 0);
        s_gles2.glDrawArrays(GL_TRIANGLES, 0, 3);
        if (nearestInput) {
            s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag);
            s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min);
        }
        s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    };
    runPass(m_horizontalPass, texture, m_height, true);
    // Reads what the pass above has just written, so the order is fixed. That texture was created
    // with nearest filters and needs no switching.
    runPass(m_verticalPass, m_horizontalPass.texture, m_height / m_factor, false);
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, 0);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
    s_gles2.glDisableVertexAttribArray(static_cast<GLuint>(m_horizontalPass.positionLocation));
    s_gles2.glDisableVertexAttribArray(static_cast<GLuint>(m_verticalPass.positionLocation));
}

TextureResize::GenericResizer::GenericResizer() {
    const GLuint vertexShader = compileResizeShader(GL_VERTEX_SHADER, {kGenericVertexShader});
    const GLuint fragmentShader =
        compileResizeShader(GL_FRAGMENT_SHADER, {kGenericFragmentShader});
    std::string log;
    m_program = linkGlProgram(vertexShader, fragmentShader, &log);
    // Once linking is done the names are not needed: GL keeps a shader that is still attached
    // alive until it is detached.
    if (vertexShader) s_gles2.glDeleteShader(vertexShader);
    if (fragmentShader) s_gles2.glDeleteShader(fragmentShader);
    if (!m_program) {
        fprintf(stderr, "Could not create/link program: %.256s\n", log.c_str());
        // Stops before the buffers, texture and framebuffer are made; draw then returns 0 and the
        // destructor tests each name.
        return;
    }
    m_positionLocation = s_gles2.glGetAttribLocation(m_program, "position");
    m_inCoordLocation = s_gles2.glGetAttribLocation(m_program, "inCoord");
    m_texSamplerLocation = s_gles2.glGetUniformLocation(m_program, "texSampler");

    // Four orientations over the corners (1, -1), (1, 1), (-1, 1), (-1, -1): x, y, s, t.
    static const GLfloat kVertices[] = {
        +1, -1, 1, 0, +1, +1, 1, 1, -1, +1, 0, 1, -1, -1, 0, 0,  //
        +1, -1, 0, 0, +1, +1, 1, 0, -1, +1, 1, 1, -1, -1, 0, 1,  //
        +1, -1, 0, 1, +1, +1, 0, 0, -1, +1, 1, 0, -1, -1, 1, 1,  //
        +1, -1, 1, 1, +1, +1, 0, 1, -1, +1, 0, 0, -1, -1, 1, 0,
    };
    // Two triangles for each orientation, six indices over its own four vertices. The second
    // orientation uses vertices 4 to 7, where the lower right corner (1, -1) shows texture corner
    // (0, 0), a quarter turn.
    static const GLubyte kIndices[] = {0,  1,  2,  2,  3,  0,  4,  5,  6,  6,  7,  4,
                                       8,  9,  10, 10, 11, 8,  12, 13, 14, 14, 15, 12};
    m_vertexBuffer = createStaticGlBuffer(GL_ARRAY_BUFFER, kVertices, sizeof(kVertices));
    m_indexBuffer = createStaticGlBuffer(GL_ELEMENT_ARRAY_BUFFER, kIndices, sizeof(kIndices));
    // Only the name and sampling state are set here; draw gives the texture its storage once a
    // size is known.
    s_gles2.glGenTextures(1, &m_texture);
    s_gles2.glBindTexture(GL_TEXTURE_2D, m_texture);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    s_gles2.glGenFramebuffers(1, &m_frameBuffer);
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, 0);
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

TextureResize::GenericResizer::~GenericResizer() {
    if (m_frameBuffer) s_gles2.glDeleteFramebuffers(1, &m_frameBuffer);
    if (m_texture) s_gles2.glDeleteTextures(1, &m_texture);
    if (m_program) deleteAttachedShaders(m_program);
    // A program in use would only be marked for deletion, so it is released first.
    s_gles2.glUseProgram(0);
    if (m_program) s_gles2.glDeleteProgram(m_program);
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, 0);
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    if (m_vertexBuffer) s_gles2.glDeleteBuffers(1, &m_vertexBuffer);
    if (m_indexBuffer) s_gles2.glDeleteBuffers(1, &m_indexBuffer);
}

// Draws the texture into m_texture, stretched to width by height, and returns that texture, which
// stays owned by this object and is overwritten by the next draw. The size is that of the turned
// result: nothing here swaps the sides for a quarter turn.
GLuint TextureResize::GenericResizer::draw(GLuint texture, int width, int height, int rotation) {
    if (!m_program) return 0;
    // Storage is replaced only on a size change, so repeated draws at one size reuse it.
    if (width != m_width || height != m_height) {
        m_width = width;
        m_height = height;
        s_gles2.glBindTexture(GL_TEXTURE_2D, m_texture);
        s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB,
                             GL_UNSIGNED_BYTE, nullptr);
    }
    GLint viewport[4] = {};
    s_gles2.glGetIntegerv(GL_VIEWPORT, viewport);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, m_frameBuffer);
    s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_texture,
                                   0);
    s_gles2.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    s_gles2.glViewport(0, 0, width, height);
    s_gles2.glUseProgram(m_program);
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
    const GLuint position = static_cast<GLuint>(m_positionLocation);
    const GLuint inCoord = static_cast<GLuint>(m_inCoordLocation);
    s_gles2.glEnableVertexAttribArray(position);
    s_gles2.glEnableVertexAttribArray(inCoord);
    // Each vertex is four floats, 16 bytes: x and y first, then s and t from byte 8.
    s_gles2.glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    s_gles2.glVertexAttribPointer(inCoord, 2, GL_FLOAT, GL_FALSE, 16,
                                  reinterpret_cast<const void*>(8));
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
    s_gles2.glActiveTexture(GL_TEXTURE0);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    s_gles2.glUniform1i(m_texSamplerLocation, 0);
    // A byte offset into the index buffer, equal to the index position because indices are single
    // bytes. Rotation counts quarter turns: 2 starts at 12 and uses vertices 8 to 11. Any value
    // but 1, 2 or 3 draws unturned, so 90 acts like 0.
    const uintptr_t offset = rotation == 1 ? 6 : rotation == 2 ? 12 : rotation == 3 ? 18 : 0;
    s_gles2.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE,
                           reinterpret_cast<const void*>(offset));
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, 0);
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_gles2.glBindTexture(GL_TEXTURE_2D, 0);
    s_gles2.glDisableVertexAttribArray(position);
    s_gles2.glDisableVertexAttribArray(inCoord);
    // Back to the caller's viewport, read before the change. The program and texture unit 0 stay
    // selected.
    s_gles2.glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    return m_texture;
}

}  // namespace nimbrel
