// The monitor's exports that read the host: the host GPU's renderer name, readback of the last
// recorded frame, the Vulkan GPU queries and platform images in colour buffers.
#include "stream-servers/VirtioGpuGpuQueries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/Export.h"
#include "base/Log.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace cindra {
namespace {

// Both UUIDs have to agree, so the same hardware under another driver counts as a different GPU.
// The compare does not look at supportsIdProperties: a device without ID properties can still
// match here, and matchBestVulkanGpu tests that flag later, on the picker's choice.
bool sameGpu(const DeviceSupportInfo& device, const VulkanGpuId& gpu) {
    return memcmp(device.idProperties.deviceUUID, gpu.device_uuid, VK_UUID_SIZE) == 0 &&
           memcmp(device.idProperties.driverUUID, gpu.driver_uuid, VK_UUID_SIZE) == 0;
}

// Compares by value rather than by address, so a picker may return a pointer that does not point
// into the list it was given.
bool sameIds(const DeviceSupportInfo& a, const DeviceSupportInfo& b) {
    return memcmp(a.idProperties.deviceUUID, b.idProperties.deviceUUID, VK_UUID_SIZE) == 0 &&
           memcmp(a.idProperties.driverUUID, b.idProperties.driverUUID, VK_UUID_SIZE) == 0;
}

}  // namespace

void copyRendererName(std::string_view name, char* buf, size_t size, size_t* length) {
    if (!buf || size == 0) {
        if (length) *length = name.size();
        return;
    }
    // One byte is kept for the terminator, and size is at least 1 here, so size - 1 cannot wrap.
    // For "N/A" and size 3, min(3, 2) copies "N/" and the reported length is 2.
    const size_t copied = std::min(name.size(), size - 1);
    // An empty view may carry a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (copied) memcpy(buf, name.data(), copied);
    buf[copied] = '\0';
    if (length) *length = copied;
}

bool fillVulkanSupportedGpus(const std::vector<DeviceSupportInfo>& devices, VulkanGpuId* gpus,
                             uint64_t* count) {
    if (!count) return false;
    const uint64_t n = devices.size();
    if (gpus) {
        // On entry *count is the array's capacity, and it is overwritten with the total only after
        // both loops have used it. With two devices and a capacity of 5, entries 0 and 1 are
        // filled and 2 to 4 zeroed; with a capacity of 1, one entry is written and the returned 2
        // tells the caller that the list was cut short.
        const uint64_t filled = std::min<uint64_t>(*count, n);
        for (uint64_t i = 0; i < filled; ++i) {
            memcpy(gpus[i].device_uuid, devices[i].idProperties.deviceUUID, VK_UUID_SIZE);
            memcpy(gpus[i].driver_uuid, devices[i].idProperties.driverUUID, VK_UUID_SIZE);
        }
        for (uint64_t i = filled; i < *count; ++i) gpus[i] = VulkanGpuId{};
    }
    *count = n;
    return true;
}

int matchBestVulkanGpu(const std::vector<DeviceSupportInfo>& devices,
                       const VulkanDevicePicker& pickBest, const VulkanGpuId* gpus,
                       uint64_t count) {
    // This test has to stay ahead of any use of pickBest: getBestVulkanGpu passes an empty picker
    // when the arguments are bad, and calling an empty std::function throws.
    if (!gpus || count == 0) {
        WARN("Invalid parameters passed to getBestVulkanGpu");
        return -EINVAL;
    }
    std::vector<DeviceSupportInfo> matched;
    // Bounded by the device count because count comes from the caller. Repeated candidates can
    // still push more entries than reserved, and the vector then grows.
    matched.reserve(std::min<uint64_t>(count, devices.size()));
    for (uint64_t i = 0; i < count; ++i) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const DeviceSupportInfo& d) { return sameGpu(d, gpus[i]); });
        if (it == devices.end()) {
            WARN("Could not find a matching supported GPU for index: %d\n", static_cast<int>(i));
            return -EINVAL;
        }
        // One entry is added per candidate, in order, and a candidate without a device ends the
        // call instead of being skipped. So matched[i] belongs to gpus[i], and an index into one
        // is valid for the other.
        matched.push_back(*it);
    }
    // The result may point into matched, which must therefore stay unchanged until the lookup
    // below is done.
    const DeviceSupportInfo* best = pickBest(matched);
    if (!best) {
        WARN("Could not pick the best GPU.");
        return -EINVAL;
    }
    if (best->supportsIdProperties) {
        for (size_t i = 0; i < matched.size(); ++i) {
            // The first equal entry wins, so a device listed twice gives the lower index.
            if (matched[i].supportsIdProperties && sameIds(matched[i], *best)) {
                return static_cast<int>(i);
            }
        }
    }
    WARN("Could not find the best GPU in the GPUs provided");
    return -EINVAL;
}

bool PipeVirglRenderer::getVulkanSupportedGpus(VulkanGpuId* gpus, uint64_t* count) {
    if (!count) return false;
    // The selection stays alive until the return expression has been evaluated, so the device list
    // is read while it still exists. A missing count is turned away before this instance is built.
    VkGpuSelection selection;
    return fillVulkanSupportedGpus(selection.getRenderingDevices(), gpus, count);
}

int PipeVirglRenderer::getBestVulkanGpu(const VulkanGpuId* gpus, uint64_t count) {
    // Bad arguments still go through the shared function, for its warning and error code, but
    // without the cost of a selection instance.
    if (!gpus || count == 0) return matchBestVulkanGpu({}, nullptr, gpus, count);
    VkGpuSelection selection;
    // The lambda holds the selection by reference and is called before matchBestVulkanGpu returns,
    // so the local outlives its use.
    return matchBestVulkanGpu(
        selection.getRenderingDevices(),
        [&](const std::vector<DeviceSupportInfo>& matched) {
            return selection.getBestRenderingDevice(matched);
        },
        gpus, count);
}

int PipeVirglRenderer::platformImportResource(uint32_t resId, uint32_t resType,
                                              uint64_t resource) {
    // Held over both the lookup and the table call, so no other holder of mLock can remove the
    // resource in between.
    std::lock_guard<std::mutex> lock(mLock);
    if (!mResources.count(resId)) {
        ERR("platformImportResource: no resource %u\n", resId);
        return -1;
    }
    return mOps->platformImportResource(resId, resType, resource) ? 0 : -1;
}

int PipeVirglRenderer::platformResourceInfo(uint32_t resId, int* width, int* height,
                                            int* internalFormat) {
    if (!width || !height || !internalFormat) return -1;
    std::lock_guard<std::mutex> lock(mLock);
    if (!mResources.count(resId)) {
        ERR("platformResourceInfo: no resource %u\n", resId);
        return -1;
    }
    // The entry gives the frame buffer's success as non-zero.
    return mOps->getColorBufferInfo(resId, width, height, internalFormat) != 0 ? 0 : -1;
}

}  // namespace cindra

using cindra::PipeVirglRenderer;

extern "C" {

NIMBREL_EXPORT void nimbrel_backend_getrender(char* buf, size_t buf_size, size_t* len) {
    // The scope is used directly, not through the entry macro, because the outputs have to be
    // written even when nothing is served: buf then gets an empty string and len gets 0.
    cindra::VirtioGpuEntryScope scope(__func__, __LINE__);
    // Not serving (before start-up or after tear-down): the empty name, the frame buffer left
    // alone.
    FrameBuffer* fb = scope.running() ? FrameBuffer::getFB() : nullptr;
    cindra::copyRendererName(fb ? std::string_view(fb->graphicsAdapterName()) : std::string_view(),
                             buf, buf_size, len);
}

NIMBREL_EXPORT void get_pixels(void* pixels, uint32_t bytes) {
    VIRTIO_GPU_ENTRY();
    // Without a read function the pixels are left as they were, and the caller gets no sign of it.
    if (cindra::VirtioGpuReadPixelsFn readPixels = PipeVirglRenderer::get()->readPixelsFn()) {
        readPixels(pixels, bytes, 0);
    }
}

NIMBREL_EXPORT bool stream_renderer_get_vulkan_supported_gpus(VulkanGpuId* gpus,
                                                              uint64_t* count) {
    VIRTIO_GPU_ENTRY(false);
    return PipeVirglRenderer::get()->getVulkanSupportedGpus(gpus, count);
}

NIMBREL_EXPORT int stream_renderer_get_vulkan_best_gpu(const VulkanGpuId* gpus, uint64_t count) {
    // The same code that the query gives for its own failures, where the other int exports here
    // use -1.
    VIRTIO_GPU_ENTRY(-EINVAL);
    return PipeVirglRenderer::get()->getBestVulkanGpu(gpus, count);
}

NIMBREL_EXPORT int stream_renderer_platform_import_resource(uint32_t res_handle,
                                                            uint32_t res_type,
                                                            uint64_t resource) {
    VIRTIO_GPU_ENTRY(-1);
    return PipeVirglRenderer::get()->platformImportResource(res_handle, res_type, resource);
}

NIMBREL_EXPORT int stream_renderer_platform_resource_info(uint32_t res_handle, int* width,
                                                          int* height, int* internal_format) {
    VIRTIO_GPU_ENTRY(-1);
    return PipeVirglRenderer::get()->platformResourceInfo(res_handle, width, height,
                                                          internal_format);
}

NIMBREL_EXPORT void* stream_renderer_platform_create_shared_egl_context(void) {
    VIRTIO_GPU_ENTRY(nullptr);
    return PipeVirglRenderer::get()->ops()->platformCreateSharedEglContext();
}

NIMBREL_EXPORT int stream_renderer_platform_destroy_shared_egl_context(void* context) {
    VIRTIO_GPU_ENTRY(-1);
    return PipeVirglRenderer::get()->ops()->platformDestroySharedEglContext(context) ? 0 : -1;
}

}  // extern "C"
