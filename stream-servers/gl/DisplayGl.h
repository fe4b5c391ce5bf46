#pragma once

// Shows color buffers on the display surface it is bound to: each frame layer is drawn by its
// color buffer (composed or as a plain post), in the surface's context, then swapped.

#include <EGL/egl.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <vector>

#include "stream-servers/ComposeLayerInfo.h"
#include "stream-servers/DisplaySurface.h"

namespace nimbrel {

class ColorBufferGl;
class TextureDraw;

class DisplayGl : public Display {
public:
    struct PostWithOverlay {
        float rotation = 0;  // degrees
        float dx = 0;
        float dy = 0;
    };
    struct FrameLayer {
        ColorBufferGl* colorBuffer = nullptr;  // not owned
        std::optional<ComposeLayerInfo> composeOptions;
        std::optional<PostWithOverlay> overlayOptions;
    };
    struct PostFrame {
        uint32_t frameWidth = 0;
        uint32_t frameHeight = 0;
        std::vector<FrameLayer> layers;
    };

    // The drawer prepares the surface for layer posts; it is not owned. Without one, layers
    // with composition options draw on whatever state the caller set up.
    explicit DisplayGl(TextureDraw* textureDraw = nullptr) : mTextureDraw(textureDraw) {}
    ~DisplayGl() override = default;

    // Draws the layers and swaps; nothing while unbound or without a usable context. The
    // future is always satisfied.
    std::shared_future<void> post(const PostFrame& frame);
    // The size is kept also while unbound.
    void viewport(int width, int height);
    void clear();

    void setUseBoundSurfaceContext(bool use) { mUseBoundSurfaceContext.store(use); }
    bool exchangeUseBoundSurfaceContext(bool use) { return mUseBoundSurfaceContext.exchange(use); }
    int getViewportWidth() const { return mViewportWidth; }
    int getViewportHeight() const { return mViewportHeight; }

protected:
    void onSurfaceBound(DisplaySurface*) override {}
    void onSurfaceUpdated(DisplaySurface*) override {}
    void onSurfaceUnbound() override {}

private:
    void swapBoundSurface();

    TextureDraw* mTextureDraw;
    int mViewportWidth = 0;
    int mViewportHeight = 0;
    std::atomic<bool> mUseBoundSurfaceContext{true};
};

}  // namespace nimbrel
