/* The monitor's interface of libnimbrel_backend.so: the start-up parameters, the records the
   virtio-gpu exports exchange, and every exported function. Plain C; every record has a fixed
   size and layout (little-endian x86-64), asserted below. */
#ifndef NIMBREL_VIRTIO_GPU_H
#define NIMBREL_VIRTIO_GPU_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Start-up parameters ------------------------------------------------------------------ */

/* One {key, value} record of stream_renderer_init; the value is an integer or a pointer. */
typedef struct StreamRendererParam {
    uint64_t key;
    uint64_t value;
} StreamRendererParam;

/* Required: the cookie handed back with every fence. */
#define STREAM_RENDERER_PARAM_USER_DATA 1
/* Required: the renderer flags below (low 32 bits). */
#define STREAM_RENDERER_PARAM_RENDERER_FLAGS 2
/* Required: a StreamRendererFenceCallback. */
#define STREAM_RENDERER_PARAM_FENCE_CALLBACK 3
#define STREAM_RENDERER_PARAM_WIN0_WIDTH 4
#define STREAM_RENDERER_PARAM_WIN0_HEIGHT 5
/* A pointer to a StreamRendererHostVisibleMemoryMask. */
#define STREAM_RENDERER_PARAM_HOST_VISIBLE_MEMORY_MASK 8
/* A pointer to 32 bytes: the device UUID, then the driver UUID. */
#define STREAM_RENDERER_PARAM_RENDERING_GPU 9
#define STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT 1024
#define STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR 1025
#define STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC 1026
#define STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT 1027
#define STREAM_RENDERER_PARAM_METRICS_CALLBACK_SET_ANNOTATION 1028
/* A pointer to a function without arguments or result, called instead of abort(). */
#define STREAM_RENDERER_PARAM_METRICS_CALLBACK_ABORT 1029
/* 1 to 4. */
#define STREAM_RENDERER_PARAM_ASTC_EMULATION_MODE 1100001
#define STREAM_RENDERER_PARAM_ENABLE_ASTC_EMULATION_IN_MORVEL 1100002
/* A pointer to a NUL-terminated path. */
#define STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH 1100003
/* A pointer to a NUL-terminated string. */
#define STREAM_RENDERER_PARAM_NATIVE_VULKAN_BLOCKLIST 1100004

/* Renderer flags (STREAM_RENDERER_PARAM_RENDERER_FLAGS). */
#define STREAM_RENDERER_FLAGS_EGL2EGL 0x1u
#define STREAM_RENDERER_FLAGS_SURFACELESS 0x8u
#define STREAM_RENDERER_FLAGS_VULKAN_DISABLED 0x20u
#define STREAM_RENDERER_FLAGS_GLES31_ENABLED 0x200u
#define STREAM_RENDERER_FLAGS_USE_EXTERNAL_BLOB 0x400u
#define STREAM_RENDERER_FLAGS_USE_SYSTEM_BLOB 0x800u
#define STREAM_RENDERER_FLAGS_GUEST_USING_MORVEL 0x200000u
#define STREAM_RENDERER_FLAGS_HOST_NATIVE_SWAPCHAIN 0x400000u
/* Fences are reported; without it none ever is. */
#define STREAM_RENDERER_FLAGS_ASYNC_FENCES 0x800000u

/* One entry of the host-visible memory override list: 36 bytes, packed. */
#pragma pack(push, 1)
typedef struct StreamRendererHostVisibleMemoryMaskEntry {
    uint8_t deviceUUID[16];
    uint8_t driverUUID[16];
    uint32_t memoryTypeMask;
} StreamRendererHostVisibleMemoryMaskEntry;
#pragma pack(pop)

typedef struct StreamRendererHostVisibleMemoryMask {
    const StreamRendererHostVisibleMemoryMaskEntry* entries;
    uint64_t count;
} StreamRendererHostVisibleMemoryMask;

/* ---- Records ------------------------------------------------------------------------------ */

/* A piece of guest memory mapped into the host process. */
typedef struct VirtioGpuIovec {
    uint64_t address;
    uint64_t length;
} VirtioGpuIovec;

typedef struct VirtioGpuResourceCreateArgs {
    uint32_t handle; /* the resource id */
    uint32_t target;
    uint32_t format; /* virgl format number */
    uint32_t bind;   /* virgl bind flags */
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t array_size;
    uint32_t last_level;
    uint32_t nr_samples;
    uint32_t flags;
} VirtioGpuResourceCreateArgs;

typedef struct VirtioGpuResourceInfo {
    uint32_t handle;
    uint32_t virgl_format;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t flags;
    uint32_t tiling;
    uint32_t stride;
    uint32_t drm_fourcc;
} VirtioGpuResourceInfo;

/* A transfer box; only x, y, width and height are used. */
typedef struct VirtioGpuBox {
    uint32_t x;
    uint32_t y;
    uint32_t z;
    uint32_t w;
    uint32_t h;
    uint32_t d;
} VirtioGpuBox;

/* Blob flags. */
#define STREAM_BLOB_FLAG_USE_MAPPABLE 1u
#define STREAM_BLOB_FLAG_USE_SHAREABLE 2u
#define STREAM_BLOB_FLAG_USE_CROSS_DEVICE 4u

typedef struct VirtioGpuBlobCreateArgs {
    uint32_t blob_mem;
    uint32_t blob_flags;
    uint64_t blob_id;
    uint64_t size;
} VirtioGpuBlobCreateArgs;

/* Handle type of an exported shared-memory blob: the handle is a file descriptor the caller
   owns and closes. */
#define STREAM_MEM_HANDLE_TYPE_SHM 4u

typedef struct VirtioGpuExportHandle {
    int64_t os_handle;
    uint32_t handle_type;
} VirtioGpuExportHandle;

/* Map caching value of a blob the renderer allocated itself. */
#define STREAM_RENDERER_MAP_CACHE_CACHED 1u

typedef struct VirtioGpuVulkanInfo {
    uint32_t memory_index;
    uint8_t device_uuid[16];
    uint8_t driver_uuid[16];
} VirtioGpuVulkanInfo;

/* Fence record flags: a fence; context id and ring index name its ring. */
#define STREAM_RENDERER_FLAG_FENCE 1u
#define STREAM_RENDERER_FLAG_FENCE_RING_IDX 2u

/* 24 bytes: flags, 4 zero bytes, fence id, context id, ring index, 3 zero bytes. */
typedef struct VirtioGpuFenceRecord {
    uint32_t flags;
    uint32_t pad0;
    uint64_t fence_id;
    uint32_t ctx_id;
    uint8_t ring_idx;
    uint8_t pad1[3];
} VirtioGpuFenceRecord;

/* Called once per fence, in order per ring, on whichever thread completed the last work before
   it; no renderer lock is held, so it may call the exports. */
typedef void (*StreamRendererFenceCallback)(void* cookie, const VirtioGpuFenceRecord* fence);

/* A Vulkan physical device: its device UUID, then its driver UUID. */
typedef struct VulkanGpuId {
    uint8_t device_uuid[16];
    uint8_t driver_uuid[16];
} VulkanGpuId;

/* An X11 Window (XID) of the monitor. */
typedef unsigned long NimbrelNativeWindow;

/* ---- Start-up and tear-down --------------------------------------------------------------- */

/* 0 started; -1 a required parameter is missing or a renderer runs already; -2 contradicting
   flags. A start raises the C library's heap thresholds to the ceilings of its own
   adaptive rule (blocks under 32 MiB from the heap, up to 64 MiB kept free), so that the host
   driver's per-frame memory is reused rather than faulted in again each frame; a monitor that
   tunes its allocator through GLIBC_TUNABLES (glibc.malloc.*) or the MALLOC_*_ variables keeps
   its own settings. */
int stream_renderer_init(const StreamRendererParam* params, uint64_t num_params);
void stream_renderer_teardown(void);

/* ---- Resources, contexts and attachments -------------------------------------------------- */

/* Results of the resource and transfer exports: 0, 2 (no such resource id) or 22 (a refused
   argument). */
int stream_renderer_resource_create(VirtioGpuResourceCreateArgs* args, VirtioGpuIovec* iov,
                                    int32_t num_iovs);
void stream_renderer_resource_unref(uint32_t res_handle);
int stream_renderer_resource_attach_iov(uint32_t res_handle, VirtioGpuIovec* iov, int32_t num_iovs);
/* Reports the count of the iovecs that were attached and writes null through `iov`; the monitor
   keeps its array. */
void stream_renderer_resource_detach_iov(uint32_t res_handle, VirtioGpuIovec** iov,
                                         int32_t* num_iovs);
int stream_renderer_resource_get_info(uint32_t res_handle, VirtioGpuResourceInfo* info);
/* 0; -1 when the id is in use or no host pipe could be opened. */
int stream_renderer_context_create(uint32_t ctx_id, uint32_t nlen, const char* name,
                                   uint32_t context_init);
void stream_renderer_context_destroy(uint32_t ctx_id);
void stream_renderer_ctx_attach_resource(uint32_t ctx_id, uint32_t res_handle);
void stream_renderer_ctx_detach_resource(uint32_t ctx_id, uint32_t res_handle);
/* Capability sets are not offered: both ignore their arguments and write nothing. */
void stream_renderer_get_cap_set(uint32_t set, uint32_t* max_ver, uint32_t* max_size);
void stream_renderer_fill_caps(uint32_t set, uint32_t version, void* caps);

/* ---- Transfers ---------------------------------------------------------------------------- */

/* 0; 22 for an unknown resource or a refused box; 5 when the host pipe fails or does not answer
   in time; -1 for a pipe resource without a pipe. With a non-zero `iovec_cnt` the call uses
   `iov` in place of the resource's own iovecs. */
int stream_renderer_transfer_read_iov(uint32_t handle, uint32_t ctx_id, uint32_t level,
                                      uint32_t stride, uint32_t layer_stride, VirtioGpuBox* box,
                                      uint64_t offset, VirtioGpuIovec* iov, int32_t iovec_cnt);
int stream_renderer_transfer_write_iov(uint32_t handle, uint32_t ctx_id, uint32_t level,
                                       uint32_t stride, uint32_t layer_stride, VirtioGpuBox* box,
                                       uint64_t offset, VirtioGpuIovec* iovec,
                                       int32_t iovec_cnt);
void stream_renderer_flush_resource_and_readback(uint32_t res_handle, uint32_t x, uint32_t y,
                                                 uint32_t width, uint32_t height, void* pixels,
                                                 uint32_t max_bytes);
void stream_renderer_flush_resource_and_readback_2(uint32_t res_handle, uint32_t display_index,
                                                   uint32_t x, uint32_t y, uint32_t width,
                                                   uint32_t height, void* pixels,
                                                   uint32_t max_bytes);

/* ---- Blobs and mapping -------------------------------------------------------------------- */

int stream_renderer_create_blob(uint32_t ctx_id, uint32_t res_handle,
                                const VirtioGpuBlobCreateArgs* create_blob,
                                const VirtioGpuIovec* iovecs, uint32_t num_iovs,
                                const VirtioGpuExportHandle* handle);
int stream_renderer_export_blob(uint32_t res_handle, VirtioGpuExportHandle* handle);
int stream_renderer_resource_map(uint32_t res_handle, void** hva, uint64_t* size);
int stream_renderer_resource_unmap(uint32_t res_handle);
int stream_renderer_resource_map_info(uint32_t res_handle, uint32_t* map_info);
int stream_renderer_vulkan_info(uint32_t res_handle, VirtioGpuVulkanInfo* vulkan_info);

/* ---- Commands and fences ------------------------------------------------------------------ */

/* `buffer` holds `dword_count` little-endian 32-bit words; 0 handled, -1 refused. */
int stream_renderer_submit_cmd(void* buffer, uint32_t ctx_id, int32_t dword_count);
int stream_renderer_create_fence(const VirtioGpuFenceRecord* fence);

/* ---- Vulkan GPU queries ------------------------------------------------------------------- */

bool stream_renderer_get_vulkan_supported_gpus(VulkanGpuId* gpus, uint64_t* count);
/* The index of the best candidate, or -22. */
int stream_renderer_get_vulkan_best_gpu(const VulkanGpuId* gpus, uint64_t count);

/* ---- Platform ----------------------------------------------------------------------------- */

int stream_renderer_platform_import_resource(uint32_t res_handle, uint32_t res_type,
                                             uint64_t resource);
int stream_renderer_platform_resource_info(uint32_t res_handle, int* width, int* height,
                                           int* internal_format);
void* stream_renderer_platform_create_shared_egl_context(void);
int stream_renderer_platform_destroy_shared_egl_context(void* context);

/* ---- Window and readback ------------------------------------------------------------------ */

void nimbrel_backend_setup_window(NimbrelNativeWindow window, int32_t x, int32_t y,
                                  int32_t width, int32_t height, int32_t fb_width,
                                  int32_t fb_height);
void nimbrel_backend_add_window(NimbrelNativeWindow window, int32_t display_index, int32_t x,
                                int32_t y, int32_t width, int32_t height, int32_t fb_width,
                                int32_t fb_height);
void nimbrel_backend_remove_window(int32_t display_index);
void nimbrel_backend_set_screen_mask(int32_t width, int32_t height, const unsigned char* rgba);
/* Writes the host GPU's renderer name, always NUL-terminated, when `buf` and `buf_size` allow;
   `len` (optional) gets the length written, or the name's full length without a buffer. */
void nimbrel_backend_getrender(char* buf, size_t buf_size, size_t* len);
/* Copies the last frame recorded for display 0. */
void get_pixels(void* pixels, uint32_t bytes);

#ifdef __cplusplus
}
#endif

/* ---- DMA callbacks (C++ names) ------------------------------------------------------------ */

#ifdef __cplusplus
namespace cindra {
/* Guest physical address -> host pointer, or null. stream_renderer_init installs the library's
   own: a monitor's replaces it when set afterwards. */
typedef void* (*cindra_dma_get_host_addr_t)(uint64_t guestPhysicalAddress);
/* The same, also writing through `size` how many bytes from the returned pointer on are mapped.
   The DMA commands (renderControl colour-buffer updates and reads, GLES DMA buffer maps) move
   bytes only within that size: without this callback every one of them is refused. */
typedef void* (*cindra_dma_get_host_region_t)(uint64_t guestPhysicalAddress, uint64_t* size);
void set_cindra_dma_get_host_addr(cindra_dma_get_host_addr_t callback);
void set_cindra_dma_get_host_region(cindra_dma_get_host_region_t callback);
}  // namespace cindra
#endif

#ifdef __cplusplus
#define NIMBREL_VIRTIO_GPU_ASSERT_SIZE(type, size) static_assert(sizeof(type) == (size), #type)
#else
#define NIMBREL_VIRTIO_GPU_ASSERT_SIZE(type, size) _Static_assert(sizeof(type) == (size), #type)
#endif
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(StreamRendererParam, 16);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(StreamRendererHostVisibleMemoryMaskEntry, 36);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(StreamRendererHostVisibleMemoryMask, 16);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(VirtioGpuIovec, 16);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(VirtioGpuResourceCreateArgs, 44);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(VirtioGpuResourceInfo, 36);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(VirtioGpuBox, 24);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(VirtioGpuBlobCreateArgs, 24);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(VirtioGpuExportHandle, 16);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(VirtioGpuVulkanInfo, 36);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(VirtioGpuFenceRecord, 24);
NIMBREL_VIRTIO_GPU_ASSERT_SIZE(VulkanGpuId, 32);
#undef NIMBREL_VIRTIO_GPU_ASSERT_SIZE
#ifdef __cplusplus
static_assert(offsetof(VirtioGpuFenceRecord, fence_id) == 8, "fence id");
static_assert(offsetof(VirtioGpuFenceRecord, ctx_id) == 16, "context id");
static_assert(offsetof(VirtioGpuFenceRecord, ring_idx) == 20, "ring index");
static_assert(offsetof(VirtioGpuBlobCreateArgs, blob_id) == 8, "blob id");
static_assert(offsetof(VirtioGpuVulkanInfo, device_uuid) == 4, "device UUID");
#endif

#endif /* NIMBREL_VIRTIO_GPU_H */
