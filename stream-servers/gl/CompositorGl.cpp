/*
 * Draws the layers of a request into the target's texture, in request order, so later layers land
 * on earlier ones. Binding a surface creates a framebuffer object, compose() attaches the target
 * to it and hands each layer to the texture drawer, and unbinding deletes it. Framebuffer objects
 * belong to one context, so all three steps bind through the same surface and stop if that fails.
 */
#include "stream-servers/gl/CompositorGl.h"

#include "base/Log.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/TextureDraw.h"

namespace nimbrel {

CompositorGl::CompositorGl(TextureDraw* textureDraw) : mTextureDraw(textureDraw) {}

void CompositorGl::onSurfaceBound(DisplaySurface* surface) {
    ScopedSurfaceContextBind bind(surface, mUseBoundSurfaceContext.load());
    if (!bind.isOk()) return;
    s_gles2.glGenFramebuffers(1, &mComposeFramebuffer);
}

void CompositorGl::onSurfaceUnbound() {
    // Relies on the surface still being reported as bound during this callback, since its context
    // is needed for the delete.
    if (!getBoundSurface()) return;
    ScopedSurfaceContextBind bind(getBoundSurface(), mUseBoundSurfaceContext.load());
    if (!bind.isOk()) return;
    if (mComposeFramebuffer) {
        s_gles2.glDeleteFramebuffers(1, &mComposeFramebuffer);
        mComposeFramebuffer = 0;
    }
}

Compositor::CompositionFinishedWaitable CompositorGl::compose(const CompositionRequest& request) {
    if (!getBoundSurface()) return getCompletedFuture();
    ScopedSurfaceContextBind bind(getBoundSurface(), mUseBoundSurfaceContext.load());
    if (!bind.isOk()) return getCompletedFuture();

    const auto* target = dynamic_cast<const BorrowedImageInfoGl*>(request.target.get());
    // Null for a missing target and for one of another kind. No GL state has changed yet, so
    // nothing needs restoring.
    if (!target) {
        ERR("CompositorGl did not find BorrowedImageInfoGl");
        return getCompletedFuture();
    }
    GLint viewport[4] = {};
    s_gles2.glGetIntegerv(GL_VIEWPORT, viewport);
    const int width = int(target->width), height = int(target->height);
    s_gles2.glViewport(0, 0, width, height);
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, mComposeFramebuffer);
    s_gles2.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                                   target->texture, 0);
    mTextureDraw->prepareForDrawLayer();
    for (const CompositionRequestLayer& layer : request.layers) {
        if (layer.props.composeMode != kComposeModeDevice) {
            // These layers have no image, so a 1x1 source and texture 0 are passed.
            mTextureDraw->drawLayer(layer.props, width, height, 1, 1, 0);
            continue;
        }
        const auto* source = dynamic_cast<const BorrowedImageInfoGl*>(layer.source.get());
        if (!source) {
            ERR("CompositorGl did not find BorrowedImageInfoGl");
            continue;
        }
        mTextureDraw->drawLayer(layer.props, width, height, int(source->width),
                                int(source->height), source->texture);
    }
    s_gles2.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_gles2.glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    mTextureDraw->cleanupForDrawLayer();
    // The commands have been issued by now, but the GPU may not have finished them.
    if (target->onCommandsIssued) target->onCommandsIssued();
    return getCompletedFuture();
}

}  // namespace nimbrel
