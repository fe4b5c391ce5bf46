// The monitor's exports that reach the renderer through its facade: the renderer's sub-window
// on the monitor's window, the screen mask, and tear-down.
#include <cstdint>

#include "base/Export.h"
#include "gl-host-common/opengles.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

using cindra::PipeVirglRenderer;

namespace {

void addWindow(NimbrelNativeWindow window, int32_t displayIndex, int32_t x, int32_t y,
               int32_t width, int32_t height, int32_t fbWidth, int32_t fbHeight) {
    tavoro_showRendererWindow(window, static_cast<uint32_t>(displayIndex), x, y, width, height,
                              fbWidth, fbHeight, 1.0f, 0.0f, false, false);
}

}  // namespace

extern "C" {

NIMBREL_EXPORT void nimbrel_backend_setup_window(NimbrelNativeWindow window, int32_t x,
                                                 int32_t y, int32_t width, int32_t height,
                                                 int32_t fb_width, int32_t fb_height) {
    VIRTIO_GPU_ENTRY();
    addWindow(window, 0, x, y, width, height, fb_width, fb_height);
}

NIMBREL_EXPORT void nimbrel_backend_add_window(NimbrelNativeWindow window, int32_t display_index,
                                               int32_t x, int32_t y, int32_t width,
                                               int32_t height, int32_t fb_width,
                                               int32_t fb_height) {
    VIRTIO_GPU_ENTRY();
    addWindow(window, display_index, x, y, width, height, fb_width, fb_height);
}

NIMBREL_EXPORT void nimbrel_backend_remove_window(int32_t display_index) {
    VIRTIO_GPU_ENTRY();
    tavoro_hideRendererWindow(static_cast<uint32_t>(display_index));
}

NIMBREL_EXPORT void nimbrel_backend_set_screen_mask(int32_t width, int32_t height,
                                                    const unsigned char* rgba) {
    VIRTIO_GPU_ENTRY();
    tavoro_setRendererScreenMask(width, height, rgba);
}

NIMBREL_EXPORT void stream_renderer_teardown(void) {
    PipeVirglRenderer* renderer = PipeVirglRenderer::get();
    {
        // The watchdog belongs to the frame buffer, which the final stop below destroys: its
        // scope ends first.
        cindra::VirtioGpuEntryScope scope(__func__, __LINE__, false);
        if (!renderer->running()) return;
        // From here on every export refuses at once; the ones in flight are waited for.
        renderer->stopServing();
        // The guests' render threads are the renderer's: their connections end first.
        renderer->endGuestConnections();
        tavoro_finishOpenglesRenderer();
    }
    tavoro_stopOpenglesRenderer(true);
}

}  // extern "C"
