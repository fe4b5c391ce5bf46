#pragma once

// Draws a GL texture as a textured quad into the bound framebuffer with one small program:
// posts of a colour buffer (optionally with the screen mask on top) and layers of a guest
// composition. Every method but setScreenMask runs with a context current that shares objects
// with the one the drawer was made in; GL calls go through the GLES 2/3 dispatch table.

#include <GLES3/gl3.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "stream-servers/ComposeLayerInfo.h"

namespace nimbrel {

class TextureDraw {
public:
    // Compiles the program and makes the buffers; on failure the drawer exists without a
    // program and draws nothing.
    TextureDraw();
    ~TextureDraw();
    TextureDraw(const TextureDraw&) = delete;
    TextureDraw& operator=(const TextureDraw&) = delete;

    // Clears the bound framebuffer to opaque black and draws `texture` over it, turned by
    // `rotation` degrees (quarter turns) and moved by (dx, dy); with `wantOverlay` the screen
    // mask is drawn on top. False when there is no program.
    bool drawImpl(GLuint texture, float rotation, float dx, float dy, bool wantOverlay);

    // Takes a new screen mask (RGBA8, rows packed); any thread, no context needed. An empty
    // size or no pixels hides the mask.
    void setScreenMask(int width, int height, const unsigned char* rgbaPixels);

    // Layer drawing: prepareForDrawLayer, drawLayer once per layer, cleanupForDrawLayer.
    void prepareForDrawLayer();
    void drawLayer(const ComposeLayerInfo& layer, int frameWidth, int frameHeight,
                   int sourceWidth, int sourceHeight, GLuint texture);
    void cleanupForDrawLayer();

    bool hasProgram() const { return mProgram != 0; }

private:
    // Uses the program with both vertex arrays pointed into the quad buffer, and undoes it.
    void bindQuadArrays();
    void unbindQuadArrays();
    // Unscaled, unmoved, opaque texture sampling; the program must be in use.
    void resetUniforms();

    GLuint mVertexShader = 0;
    GLuint mFragmentShader = 0;
    GLuint mProgram = 0;
    GLint mAlphaSlot = -1;
    GLint mComposeModeSlot = -1;
    GLint mColorSlot = -1;
    GLint mCoordTranslationSlot = -1;
    GLint mCoordScaleSlot = -1;
    GLint mPositionSlot = -1;
    GLint mInCoordSlot = -1;
    GLint mScaleSlot = -1;
    GLint mTextureSlot = -1;
    GLint mTranslationSlot = -1;
    GLuint mVertexBuffer = 0;
    GLuint mIndexBuffer = 0;

    std::mutex mMaskLock;
    GLuint mMaskTexture = 0;
    int mMaskWidth = 0;
    int mMaskHeight = 0;
    int mMaskTextureWidth = 0;
    int mMaskTextureHeight = 0;
    bool mMaskIsUploadPending = false;
    bool mShouldShowMask = false;
    bool mMaskTextureNeedsRealloc = true;
    std::vector<unsigned char> mMaskPixels;

    bool mBlendResetNeeded = false;
};

}  // namespace nimbrel
