#pragma once

// The GL compositor: draws the layers of a composition request into the texture of the target
// color buffer through the texture drawer and a framebuffer object of its own, in the context
// of the display surface it is bound to.

#include <GLES2/gl2.h>

#include <atomic>

#include "stream-servers/Compositor.h"
#include "stream-servers/DisplaySurface.h"

namespace nimbrel {

class TextureDraw;

class CompositorGl : public Compositor, public DisplaySurfaceUser {
public:
    // The drawer is not owned and must outlive the compositor.
    explicit CompositorGl(TextureDraw* textureDraw);
    ~CompositorGl() override = default;

    // Draws nothing (and runs no callback) while unbound, without a usable context or without a
    // target; a device layer without a source is skipped. Always returns a satisfied future.
    CompositionFinishedWaitable compose(const CompositionRequest& request) override;

    void setUseBoundSurfaceContext(bool use) { mUseBoundSurfaceContext.store(use); }
    bool exchangeUseBoundSurfaceContext(bool use) { return mUseBoundSurfaceContext.exchange(use); }

protected:
    void onSurfaceBound(DisplaySurface* surface) override;
    void onSurfaceUpdated(DisplaySurface*) override {}
    void onSurfaceUnbound() override;

private:
    GLuint mComposeFramebuffer = 0;
    TextureDraw* mTextureDraw;
    std::atomic<bool> mUseBoundSurfaceContext{true};
};

}  // namespace nimbrel
