/* A minimal monitor built against an installed nimbrel: it links the library, starts the renderer
   headless, opens and closes one context, and tears the renderer down. Exit status 0 on success. */
#include <stdint.h>
#include <stdio.h>

#include <nimbrel/sync_device.h>
#include <nimbrel/virtio_gpu.h>

static void on_fence(void* cookie, const VirtioGpuFenceRecord* fence) {
    (void)cookie;
    (void)fence;
}

int main(void) {
    const StreamRendererParam params[] = {
        {STREAM_RENDERER_PARAM_USER_DATA, 0},
        {STREAM_RENDERER_PARAM_RENDERER_FLAGS,
         STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL |
             STREAM_RENDERER_FLAGS_SURFACELESS | STREAM_RENDERER_FLAGS_VULKAN_DISABLED},
        {STREAM_RENDERER_PARAM_FENCE_CALLBACK, (uint64_t)(uintptr_t)&on_fence},
    };
    if (stream_renderer_init(params, sizeof(params) / sizeof(params[0])) != 0) {
        fprintf(stderr, "monitor: stream_renderer_init failed\n");
        return 1;
    }
    int status = 0;
    if (stream_renderer_context_create(1, 4, "monitor", 0) != 0) {
        fprintf(stderr, "monitor: stream_renderer_context_create failed\n");
        status = 1;
    } else {
        stream_renderer_context_destroy(1);
    }
    stream_renderer_teardown();
    if (status == 0) printf("monitor: started and tore down the renderer\n");
    return status;
}
