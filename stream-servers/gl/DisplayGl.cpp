/*
 * Draws frames, sets the viewport and clears on the bound surface. Each operation returns early
 * without a surface, then holds a ScopedSurfaceContextBind around its GL calls, which makes the
 * surface's own context current or, with the flag off, keeps the caller's. Posting and clearing
 * end in a buffer swap; setting the viewport does not.
 */
#include "stream-servers/gl/DisplayGl.h"

#include <GLES2/gl2.h>

#include <algorithm>

#include "stream-servers/Compositor.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/TextureDraw.h"

namespace nimbrel {

std::shared_future<void> DisplayGl::post(const PostFrame& frame) {
    if (!getBoundSurface()) return getCompletedFuture();
    ScopedSurfaceContextBind bind(getBoundSurface(), mUseBoundSurfaceContext.load());
    if (!bind.isOk()) return getCompletedFuture();
    // Layers with composition options are drawn by the drawer, which is set up once for them.
    const bool drawsLayers =
        mTextureDraw && std::any_of(frame.layers.begin(), frame.layers.end(), [](const auto& l) {
            // Same test as in the loop below, so a frame with only overlay layers, or whose
            // composed layers lack a buffer, skips the drawer's setup and cleanup.
            return l.colorBuffer && l.composeOptions;
        });
    if (drawsLayers) mTextureDraw->prepareForDrawLayer();
    for (const FrameLayer& layer : frame.layers) {
        if (!layer.colorBuffer) continue;
        // Composition options win when both are set; a layer with neither draws nothing.
        if (layer.composeOptions) {
            layer.colorBuffer->postLayer(*layer.composeOptions, int(frame.frameWidth),
                                         int(frame.frameHeight));
        } else if (layer.overlayOptions) {
            layer.colorBuffer->postWithOverlay(layer.colorBuffer->scaledTextureForPost(),
                                               layer.overlayOptions->rotation,
                                               layer.overlayOptions->dx,
                                               layer.overlayOptions->dy);
        }
    }
    if (drawsLayers) mTextureDraw->cleanupForDrawLayer();
    // Swapped before bind goes out of scope, while the context that drew the layers is still
    // current.
    swapBoundSurface();
    return getCompletedFuture();
}

void DisplayGl::viewport(int width, int height) {
    mViewportWidth = width;
    mViewportHeight = height;
    if (!getBoundSurface()) return;
    ScopedSurfaceContextBind bind(getBoundSurface(), mUseBoundSurfaceContext.load());
    if (!bind.isOk()) return;
    // The viewport is state of the current context, so it holds for later posts there.
    s_gles2.glViewport(0, 0, width, height);
}

void DisplayGl::clear() {
    if (!getBoundSurface()) return;
    ScopedSurfaceContextBind bind(getBoundSurface(), mUseBoundSurfaceContext.load());
    if (!bind.isOk()) return;
    s_gles2.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    swapBoundSurface();
}

void DisplayGl::swapBoundSurface() {
    const auto* surface = static_cast<const DisplaySurfaceGl*>(getBoundSurface()->getImpl());
    s_egl.eglSwapBuffers(surface->getDisplay(), surface->getSurface());
}

}  // namespace nimbrel
