/*
 * Draws textures with one shader program and eight prebuilt quads that differ in texture
 * orientation. drawImpl paints a single texture, with an optional mask over it; layers go through
 * prepareForDrawLayer, then drawLayer for each one, then cleanupForDrawLayer. Both paths use the
 * same uniforms, which keep their values between draws, so the layer path resets them at its end.
 * setScreenMask makes no GL calls: it stores the pixels under mMaskLock, and the next drawImpl
 * that wants the overlay uploads them. The other methods need the GL context to be current.
 */
#include "stream-servers/gl/TextureDraw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "stream-servers/gl/GlHelpers.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace nimbrel {

namespace {

// The translation is subtracted, not added, so drawLayer passes the centre of its rectangle
// negated.
const char kVertexShaderSource[] =
    "attribute vec4 position;\n"
    "attribute vec2 inCoord;\n"
    "varying vec2 outCoord;\n"
    "uniform vec2 translation;\n"
    "uniform vec2 scale;\n"
    "uniform vec2 coordTranslation;\n"
    "uniform vec2 coordScale;\n"
    "void main(void) {\n"
    "  gl_Position.xy = position.xy * scale.xy - translation.xy;\n"
    "  gl_Position.zw = position.zw;\n"
    "  outCoord = inCoord * coordScale + coordTranslation;\n"
    "}\n";

// The 2 must equal the C++ kComposeModeDevice, which is what the composeMode uniform is given.
// alpha scales all four channels, so the output stays premultiplied, as the GL_ONE blending of the
// layer path expects.
const char kFragmentShaderSource[] =
    "#define kComposeModeDevice 2\n"
    "precision mediump float;\n"
    "varying lowp vec2 outCoord;\n"
    "uniform sampler2D tex;\n"
    "uniform float alpha;\n"
    "uniform int composeMode;\n"
    "uniform vec4 color ;\n"
    "void main(void) {\n"
    "  if (composeMode == kComposeModeDevice) {\n"
    "    gl_FragColor = alpha * texture2D(tex, outCoord);\n"
    "  } else {\n"
    "    gl_FragColor = alpha * color;\n"
    "  }\n"
    "}\n";

// Eight quads over the same corners (1, -1), (1, 1), (-1, 1), (-1, -1), each vertex
// (x, y, z, s, t), differing only in where the texture lands.
constexpr GLfloat kCorners[4][2] = {{1, -1}, {1, 1}, {-1, 1}, {-1, -1}};
// Rows 0 to 3 are the four quarter turns, each starting one corner later in the same cycle; rows 4
// to 7 run the cycle backwards and so are mirrored. Row 0 puts t = 0 at the bottom edge, row 5 at
// the top. The row number is the quad number chosen in drawImpl and drawLayer, so the order must
// not change.
constexpr GLfloat kQuadCoords[8][4][2] = {
    {{1, 0}, {1, 1}, {0, 1}, {0, 0}},  //
    {{1, 1}, {0, 1}, {0, 0}, {1, 0}},  //
    {{0, 1}, {0, 0}, {1, 0}, {1, 1}},  //
    {{0, 0}, {1, 0}, {1, 1}, {0, 1}},  //
    {{0, 0}, {0, 1}, {1, 1}, {1, 0}},  //
    {{1, 1}, {1, 0}, {0, 0}, {0, 1}},  //
    {{0, 1}, {1, 1}, {1, 0}, {0, 0}},  //
    {{1, 0}, {0, 0}, {0, 1}, {1, 1}},
};

// Uploaded as it stands. The highest index is 8 * 4 - 1 = 31, so a byte per index is enough.
struct QuadData {
    GLfloat vertices[8 * 4 * 5];
    GLubyte indices[8 * 6];
};

// Quad 5, vertex 2 starts at float (5 * 4 + 2) * 5 = 110 and holds (-1, 1, 0, 0, 0). The indices
// of quad 5 are 20, 21, 22, 22, 23, 20, stored at positions 30 to 35.
QuadData makeQuadData() {
    QuadData data{};
    for (int q = 0; q < 8; ++q) {
        for (int v = 0; v < 4; ++v) {
            GLfloat* out = &data.vertices[(q * 4 + v) * 5];
            out[0] = kCorners[v][0];
            out[1] = kCorners[v][1];
            out[2] = 0;
            out[3] = kQuadCoords[q][v][0];
            out[4] = kQuadCoords[q][v][1];
        }
        const GLubyte base = static_cast<GLubyte>(4 * q);
        const GLubyte order[6] = {0, 1, 2, 2, 3, 0};
        for (int i = 0; i < 6; ++i) data.indices[q * 6 + i] = static_cast<GLubyte>(base + order[i]);
    }
    return data;
}

// Returns 0 on failure, and prints the log and source only if the compiler left a log.
GLuint createShader(GLenum type, const char* source) {
    const GLint length = static_cast<GLint>(std::strlen(source));
    std::string log;
    const GLuint shader = compileGlShader(type, 1, &source, &length, &log);
    if (shader || log.empty()) return shader;
    fprintf(stderr, "%s: TextureDraw shader compile failed.\n", "createShader");
    fprintf(stderr, "%s: Info log:\n%s\n", "createShader", log.c_str());
    fprintf(stderr, "%s: Source:\n%s\n", "createShader", source);
    return 0;
}

// With an element buffer bound, the pointer argument is a byte offset. Indices are one byte each,
// so quad 5 starts at byte 30.
void drawQuad(int quad) {
    s_gles2.glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE,
                           reinterpret_cast<const void*>(static_cast<uintptr_t>(6 * quad)));
}

}  // namespace

TextureDraw::TextureDraw() {
    mVertexShader = createShader(GL_VERTEX_SHADER, kVertexShaderSource);
    mFragmentShader = createShader(GL_FRAGMENT_SHADER, kFragmentShaderSource);
    std::string log;
    mProgram = linkGlProgram(mVertexShader, mFragmentShader, &log);
    // Without a program the buffers and mask texture are not made, and the zero mProgram makes
    // drawImpl, prepareForDrawLayer and cleanupForDrawLayer return early.
    if (!mProgram) {
        fprintf(stderr, "%s: Could not create/link program: %.256s\n", "TextureDraw",
                log.c_str());
        return;
    }
    // glUniform calls act on the program in use, so this has to come before resetUniforms.
    s_gles2.glUseProgram(mProgram);
    mPositionSlot = s_gles2.glGetAttribLocation(mProgram, "position");
    mInCoordSlot = s_gles2.glGetAttribLocation(mProgram, "inCoord");
    s_gles2.glEnableVertexAttribArray(static_cast<GLuint>(mPositionSlot));
    s_gles2.glEnableVertexAttribArray(static_cast<GLuint>(mInCoordSlot));
    mAlphaSlot = s_gles2.glGetUniformLocation(mProgram, "alpha");
    mComposeModeSlot = s_gles2.glGetUniformLocation(mProgram, "composeMode");
    mColorSlot = s_gles2.glGetUniformLocation(mProgram, "color");
    mCoordTranslationSlot = s_gles2.glGetUniformLocation(mProgram, "coordTranslation");
    mCoordScaleSlot = s_gles2.glGetUniformLocation(mProgram, "coordScale");
    mScaleSlot = s_gles2.glGetUniformLocation(mProgram, "scale");
    mTranslationSlot = s_gles2.glGetUniformLocation(mProgram, "translation");
    mTextureSlot = s_gles2.glGetUniformLocation(mProgram, "tex");
    resetUniforms();

    // Built once and shared by all instances; each instance uploads its own buffers from it.
    static const QuadData kData = makeQuadData();
    mVertexBuffer =
        createStaticGlBuffer(GL_ARRAY_BUFFER, kData.vertices, sizeof(kData.vertices));
    mIndexBuffer =
        createStaticGlBuffer(GL_ELEMENT_ARRAY_BUFFER, kData.indices, sizeof(kData.indices));

    s_gles2.glUseProgram(0);
    s_gles2.glDisableVertexAttribArray(static_cast<GLuint>(mPositionSlot));
    s_gles2.glDisableVertexAttribArray(static_cast<GLuint>(mInCoordSlot));
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, 0);
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    // Reserves the name only; drawImpl gives the texture its storage with the first mask it
    // uploads.
    s_gles2.glGenTextures(1, &mMaskTexture);
}

TextureDraw::~TextureDraw() {
    if (mIndexBuffer) s_gles2.glDeleteBuffers(1, &mIndexBuffer);
    if (mVertexBuffer) s_gles2.glDeleteBuffers(1, &mVertexBuffer);
    // A shader still attached to a program is only marked here and goes when the program is
    // deleted.
    if (mFragmentShader) s_gles2.glDeleteShader(mFragmentShader);
    if (mVertexShader) s_gles2.glDeleteShader(mVertexShader);
    if (mProgram) s_gles2.glDeleteProgram(mProgram);
    if (mMaskTexture) s_gles2.glDeleteTextures(1, &mMaskTexture);
}

// Leaves the index buffer to the caller, which must bind it before drawQuad.
void TextureDraw::bindQuadArrays() {
    s_gles2.glUseProgram(mProgram);
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, mVertexBuffer);
    s_gles2.glEnableVertexAttribArray(static_cast<GLuint>(mPositionSlot));
    s_gles2.glEnableVertexAttribArray(static_cast<GLuint>(mInCoordSlot));
    // The vertex buffer must already be bound, because the last argument is an offset into it. A
    // vertex is five floats, 20 bytes, with s and t after the first three, at byte 12.
    s_gles2.glVertexAttribPointer(static_cast<GLuint>(mPositionSlot), 3, GL_FLOAT, GL_FALSE, 20,
                                  nullptr);
    s_gles2.glVertexAttribPointer(static_cast<GLuint>(mInCoordSlot), 2, GL_FLOAT, GL_FALSE, 20,
                                  reinterpret_cast<const void*>(12));
}

// Sets only the texture, translation and, for the mask, the scale. Alpha, compose mode and the
// coordinate uniforms are used as last left, which is why the layer path has to end with
// cleanupForDrawLayer.
bool TextureDraw::drawImpl(GLuint texture, float rotation, float dx, float dy,
                           bool wantOverlay) {
    if (!mProgram) {
        fprintf(stderr, "%s: no program\n", "drawImpl");
        return false;
    }
    bindQuadArrays();
    s_gles2.glActiveTexture(GL_TEXTURE0);
    s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    s_gles2.glUniform1i(mTextureSlot, 0);
    s_gles2.glUniform2f(mTranslationSlot, dx, dy);
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mIndexBuffer);

    // Whole quarter turns only; anything else (a full turn, a negative angle) is unturned.
    const int quarterTurns = static_cast<int>(rotation) / 90;
    int quad = 0;
    // The division truncates, so 135 degrees counts as one quarter turn and draws quad 7. The
    // quads for 0 to 3 turns are all from the mirrored half of the table; quad 5 shows the
    // texture's t = 0 row at the top.
    switch (quarterTurns) {
        case 0: quad = 5; break;
        case 1: quad = 7; break;
        case 2: quad = 4; break;
        case 3: quad = 6; break;
        default: quad = 0; break;
    }
    s_gles2.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    s_gles2.glClear(GL_COLOR_BUFFER_BIT);
    drawQuad(quad);

    GLfloat savedScale[2] = {1.0f, 1.0f};
    // Read back from the program so that the mask can be scaled relative to it and the value
    // restored afterwards.
    s_gles2.glGetUniformfv(mProgram, mScaleSlot, savedScale);

    GLfloat overlayScale[2] = {1.0f, 1.0f};
    bool showMask = false;
    {
        std::lock_guard<std::mutex> lock(mMaskLock);
        // The upload waits for a draw that wants the overlay; until then the pixels stay pending.
        if (wantOverlay && mMaskIsUploadPending) {
            GLint alignment = 4;
            s_gles2.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
            s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            s_gles2.glBindTexture(GL_TEXTURE_2D, mMaskTexture);
            s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            s_gles2.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            if (mMaskTextureNeedsRealloc) {
                // The texture only ever grows, each side on its own: a 150 x 100 mask on a 100 x
                // 200 texture makes it 150 x 200. glTexImage2D then reads 150 * 200 * 4 bytes,
                // which setScreenMask has made room for in mMaskPixels.
                mMaskTextureWidth = std::max(mMaskTextureWidth, mMaskWidth);
                mMaskTextureHeight = std::max(mMaskTextureHeight, mMaskHeight);
                s_gles2.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, mMaskTextureWidth,
                                     mMaskTextureHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                     mMaskPixels.data());
                mMaskTextureNeedsRealloc = false;
            }
            // Centres the mask in a texture that may be larger: a mask 100 wide in a texture 200
            // wide starts at column 50.
            s_gles2.glTexSubImage2D(GL_TEXTURE_2D, 0, (mMaskTextureWidth - mMaskWidth) / 2,
                                    (mMaskTextureHeight - mMaskHeight) / 2, mMaskWidth,
                                    mMaskHeight, GL_RGBA, GL_UNSIGNED_BYTE, mMaskPixels.data());
            s_gles2.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
            s_gles2.glEnable(GL_BLEND);
            s_gles2.glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
            mMaskIsUploadPending = false;
            mShouldShowMask = true;
        }
        // Guards the divisions before any mask has been set. Enlarging the quad by texture size
        // over mask size makes the centred mask fill the area: at 200 over 100 the quad spans -2
        // to 2, so the middle half covers -1 to 1 and the rest is clipped.
        if (mMaskWidth > 0 && mMaskHeight > 0) {
            overlayScale[0] = static_cast<float>(mMaskTextureWidth) / mMaskWidth * savedScale[0];
            overlayScale[1] = static_cast<float>(mMaskTextureHeight) / mMaskHeight * savedScale[1];
        }
        // Copied out so that the lock is not held during the overlay draw.
        showMask = mShouldShowMask;
    }
    if (showMask && wantOverlay) {
        if (mBlendResetNeeded) {
            s_gles2.glEnable(GL_BLEND);
            mBlendResetNeeded = false;
        }
        s_gles2.glUniform2f(mScaleSlot, overlayScale[0], overlayScale[1]);
        s_gles2.glBindTexture(GL_TEXTURE_2D, mMaskTexture);
        drawQuad(quad);
        s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
        // The scale lives on in the program, so leaving the mask's value would enlarge the next
        // texture drawn.
        s_gles2.glUniform2f(mScaleSlot, savedScale[0], savedScale[1]);
    }
    unbindQuadArrays();
    return true;
}

void TextureDraw::unbindQuadArrays() {
    s_gles2.glUseProgram(0);
    s_gles2.glDisableVertexAttribArray(static_cast<GLuint>(mPositionSlot));
    s_gles2.glDisableVertexAttribArray(static_cast<GLuint>(mInCoordSlot));
    s_gles2.glBindBuffer(GL_ARRAY_BUFFER, 0);
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// Copies the pixels, so the caller's array, which must hold width * height * 4 bytes, is not
// needed afterwards. A null array or a size that is not positive hides the mask.
void TextureDraw::setScreenMask(int width, int height, const unsigned char* rgbaPixels) {
    std::lock_guard<std::mutex> lock(mMaskLock);
    if (width <= 0 || height <= 0 || !rgbaPixels) {
        mShouldShowMask = false;
        return;
    }
    mMaskTextureNeedsRealloc = mMaskTextureWidth < width || mMaskTextureHeight < height;
    // Sized for the larger of texture and mask on each side, because a reallocation in drawImpl
    // reads a whole texture's worth from this array.
    const size_t arrayWidth = static_cast<size_t>(std::max(mMaskTextureWidth, width));
    const size_t arrayHeight = static_cast<size_t>(std::max(mMaskTextureHeight, height));
    mMaskPixels.resize(arrayWidth * arrayHeight * 4);
    std::memcpy(mMaskPixels.data(), rgbaPixels,
                static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    mMaskIsUploadPending = true;
    mMaskWidth = width;
    mMaskHeight = height;
}

void TextureDraw::prepareForDrawLayer() {
    if (!mProgram) {
        fprintf(stderr, "%s: no program\n", "prepareForDrawLayer");
        return;
    }
    bindQuadArrays();
    s_gles2.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mIndexBuffer);
    // drawLayer relies on this mode for textured layers and puts it back after each solid colour
    // layer.
    s_gles2.glUniform1i(mComposeModeSlot, kComposeModeDevice);
    s_gles2.glActiveTexture(GL_TEXTURE0);
    s_gles2.glUniform1i(mTextureSlot, 0);
    s_gles2.glEnable(GL_BLEND);
    // Source colours count as already multiplied by alpha, hence GL_ONE.
    s_gles2.glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    s_gles2.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

// Expects the state left by prepareForDrawLayer. A layer with an unknown compose or blend mode is
// logged and skipped, with the compose mode restored for the next one.
void TextureDraw::drawLayer(const ComposeLayerInfo& layer, int frameWidth, int frameHeight,
                            int sourceWidth, int sourceHeight, GLuint texture) {
    if (layer.composeMode == kComposeModeDevice) {
        s_gles2.glBindTexture(GL_TEXTURE_2D, texture);
    } else if (layer.composeMode == kComposeModeSolidColor) {
        s_gles2.glUniform1i(mComposeModeSlot, layer.composeMode);
        s_gles2.glUniform4f(mColorSlot, layer.color.r / 255.0f, layer.color.g / 255.0f,
                            layer.color.b / 255.0f, layer.color.a / 255.0f);
    } else {
        fprintf(stderr, "%s: invalid composition mode %d", "drawLayer", layer.composeMode);
        return;
    }
    if (layer.blendMode == kBlendModeNone) {
        s_gles2.glDisable(GL_BLEND);
        mBlendResetNeeded = true;
    } else if (layer.blendMode != kBlendModePremultiplied) {
        fprintf(stderr, "%s: invalid blendMode %d", "drawLayer", layer.blendMode);
        if (layer.composeMode != kComposeModeDevice) {
            s_gles2.glUniform1i(mComposeModeSlot, kComposeModeDevice);
        }
        return;
    }
    s_gles2.glUniform1f(mAlphaSlot, layer.alpha);

    const double w = frameWidth, h = frameHeight;
    // Maps pixels to clip space, with row 0 at y = -1. In a 1000 x 500 frame, a rectangle from (0,
    // 0) to (500, 250) gives left -1, right 0, top -1, bottom 0, so the translation is (0.5, 0.5)
    // and the scale (0.5, -0.5). The negative scale turns the quad over.
    const ComposeRect& f = layer.displayFrame;
    const float right = static_cast<float>(1.0 - 2.0 * (w - f.right) / w);
    const float left = static_cast<float>(1.0 - 2.0 * (w - f.left) / w);
    const float top = static_cast<float>(1.0 - 2.0 * (h - f.top) / h);
    const float bottom = static_cast<float>(1.0 - 2.0 * (h - f.bottom) / h);
    s_gles2.glUniform2f(mTranslationSlot, -(right + left) / 2, -(top + bottom) / 2);
    s_gles2.glUniform2f(mScaleSlot, (right - left) / 2, (top - bottom) / 2);
    const float sw = static_cast<float>(sourceWidth), sh = static_cast<float>(sourceHeight);
    // Starts at crop.bottom with a negative t scale, to match the turned quad: for a source 100
    // high and a crop from 0 to 50, t = 0 samples 0.5 and t = 1 samples 0, so the frame's top edge
    // shows the crop's top.
    s_gles2.glUniform2f(mCoordTranslationSlot, layer.crop.left / sw, layer.crop.bottom / sh);
    s_gles2.glUniform2f(mCoordScaleSlot, layer.crop.right / sw - layer.crop.left / sw,
                        layer.crop.top / sh - layer.crop.bottom / sh);

    int quad = 0;
    // 1 mirrors left to right, 2 top to bottom and 3 both; 4 and 7 are opposite quarter turns, and
    // 5 and 6 are quarter turns with a mirror. Zero and unknown values draw unturned.
    switch (layer.transform) {
        case 1: quad = 4; break;
        case 2: quad = 5; break;
        case 3: quad = 2; break;
        case 4: quad = 1; break;
        case 5: quad = 6; break;
        case 6: quad = 7; break;
        case 7: quad = 3; break;
        default: quad = 0; break;
    }
    drawQuad(quad);

    if (layer.composeMode != kComposeModeDevice) {
        s_gles2.glUniform1i(mComposeModeSlot, kComposeModeDevice);
    }
    // Puts premultiplied blending back, since the next layer does not set it.
    if (layer.blendMode != kBlendModePremultiplied) {
        s_gles2.glEnable(GL_BLEND);
        mBlendResetNeeded = false;
        s_gles2.glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
}

// Selects the program again because other code may have changed it since the last layer, and
// leaves it in use.
void TextureDraw::cleanupForDrawLayer() {
    if (!mProgram) return;
    s_gles2.glUseProgram(mProgram);
    resetUniforms();
}

// With these values the vertex shader passes positions and coordinates through unchanged. The
// program must be in use.
void TextureDraw::resetUniforms() {
    s_gles2.glUniform1f(mAlphaSlot, 1.0f);
    s_gles2.glUniform1i(mComposeModeSlot, kComposeModeDevice);
    s_gles2.glUniform2f(mTranslationSlot, 0.0f, 0.0f);
    s_gles2.glUniform2f(mScaleSlot, 1.0f, 1.0f);
    s_gles2.glUniform2f(mCoordTranslationSlot, 0.0f, 0.0f);
    s_gles2.glUniform2f(mCoordScaleSlot, 1.0f, 1.0f);
}

}  // namespace nimbrel
