// Blobs: resources whose storage is host memory the guest maps directly. A blob stands either
// for memory another part of the system registered under a blob id (a host range, or a file
// descriptor when external blobs are on), or for fresh memory of its own (blob id 0): a shared
// memory region the monitor maps through its descriptor, or a page-aligned private mapping the
// monitor maps by address.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/Export.h"
#include "base/Log.h"
#include "base/SharedMemory.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"

namespace cindra {
namespace {

using tavoro::featurecontrol::ExternalBlob;
using tavoro::featurecontrol::isEnabled;

constexpr uint64_t kBlobAlignment = 4096;
constexpr uint32_t kSharedMemoryPermissions = 0600;

// The shared memory region of a blob of this process. Region names are global to the host, so
// the process id keeps two renderer processes apart.
std::string blobSharedMemoryName(uint32_t resId) {
    return "shared-memory-" + std::to_string(getpid()) + "-" + std::to_string(resId);
}

// Zero-filled, 4096-aligned memory of `size` bytes, released with the last share; null when it
// cannot be had. A fresh anonymous mapping never shows the guest earlier host bytes.
std::shared_ptr<void> allocateBlobMemory(uint64_t size) {
    if (size > UINT64_MAX - (kBlobAlignment - 1)) return nullptr;
    const uint64_t mapped = (size + kBlobAlignment - 1) & ~(kBlobAlignment - 1);
    if (mapped > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
    void* memory =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    return std::shared_ptr<void>(memory, [mapped](void* p) { munmap(p, mapped); });
}

// The blob's own memory for blob id 0: 0, or a negative error code.
int createOwnBlobMemory(uint32_t resId, uint64_t size, VirtioGpuResourceEntry* entry) {
    if (isEnabled(ExternalBlob)) {
        // The name is predictable and region names are global to the host: a region left under
        // it (by a crashed process of the same id, or by anybody else) is neither the guest's
        // nor zeroed. Ours goes first; one that stays is refused.
        auto region =
            std::make_shared<tavoro::base::SharedMemory>(blobSharedMemoryName(resId), size);
        shm_unlink(("/" + region->name()).c_str());
        int err = region->create(kSharedMemoryPermissions);
        if (err == 0 && !region->createdHere()) {
            region->close();
            err = -EEXIST;
        }
        if (err != 0) {
            ERR("createBlob: shared memory for resource %u (%llu bytes) failed: %d\n", resId,
                static_cast<unsigned long long>(size), err);
            return err < 0 ? err : -err;
        }
        entry->hva = reinterpret_cast<uint64_t>(region->get());
        entry->hostMemory = std::shared_ptr<void>(region, region->get());
        entry->sharedMemory = std::move(region);
    } else {
        entry->hostMemory = allocateBlobMemory(size);
        if (!entry->hostMemory) {
            ERR("createBlob: cannot allocate %llu bytes for resource %u\n",
                static_cast<unsigned long long>(size), resId);
            return -ENOMEM;
        }
        entry->hva = reinterpret_cast<uint64_t>(entry->hostMemory.get());
    }
    entry->hvaSize = size;
    entry->hvaOwned = true;
    entry->caching = STREAM_RENDERER_MAP_CACHE_CACHED;
    return 0;
}

// The memory registered under a blob id: 0, or -EINVAL when the id names nothing.
int takeRegisteredBlobMemory(uint32_t resId, uint64_t blobId, VirtioGpuResourceEntry* entry) {
    HostmemIdRegistry& registry = HostmemIdRegistry::get();
    if (isEnabled(ExternalBlob)) {
        // The registry forgets the descriptor: one blob per id.
        std::optional<HostmemIdRegistry::DescriptorInfo> info =
            registry.takeDescriptorInfo(blobId);
        if (!info) {
            ERR("createBlob: no descriptor registered under blob id %llu (resource %u)\n",
                static_cast<unsigned long long>(blobId), resId);
            return -EINVAL;
        }
        entry->caching = info->caching;
        entry->descriptor = std::make_shared<HostmemIdRegistry::DescriptorInfo>(std::move(*info));
        return 0;
    }
    // The blob shares the range's host pages where their producer handed them over, so they
    // stay the blob's until it goes, whenever the producer lets go of them.
    const HostmemIdRegistry::Entry range = registry.getEntry(blobId, &entry->registeredMemory);
    if (range.hva == 0 || range.size == 0) {
        ERR("createBlob: no host memory registered under blob id %llu (resource %u)\n",
            static_cast<unsigned long long>(blobId), resId);
        return -EINVAL;
    }
    entry->hva = range.hva;
    entry->hvaSize = range.size;
    entry->caching = range.caching;
    entry->args.width = static_cast<uint32_t>(range.size);
    return 0;
}

}  // namespace

int PipeVirglRenderer::createBlob(uint32_t /*ctxId*/, uint32_t resId,
                                  const VirtioGpuBlobCreateArgs& args) {
    // Refused before anything is made: a live id keeps its entry, and the shared memory name
    // of a live blob is never opened a second time.
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mResources.count(resId)) {
            ERR("createBlob: resource id %u is in use\n", resId);
            return -EINVAL;
        }
    }
    if (args.blob_id == 0 && args.size == 0) {
        ERR("createBlob: resource %u: a blob of 0 bytes\n", resId);
        return -EINVAL;
    }

    VirtioGpuResourceEntry entry;
    entry.kind = VirtioGpuResourceKind::BLOB;
    const int err = args.blob_id != 0 ? takeRegisteredBlobMemory(resId, args.blob_id, &entry)
                                      : createOwnBlobMemory(resId, args.size, &entry);
    if (err != 0) return err;
    entry.blobId = args.blob_id;
    entry.blobMem = args.blob_mem;
    entry.blobFlags = args.blob_flags;

    std::lock_guard<std::mutex> lock(mLock);
    if (!mResources.emplace(resId, std::move(entry)).second) {
        // Another creation took the id meanwhile; this blob's memory goes with `entry`.
        ERR("createBlob: resource id %u is in use\n", resId);
        return -EINVAL;
    }
    return 0;
}

int PipeVirglRenderer::exportBlob(uint32_t resId, VirtioGpuExportHandle* handle) {
    if (!handle) return -EINVAL;
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    if (it == mResources.end()) {
        ERR("exportBlob: no resource %u\n", resId);
        return -EINVAL;
    }
    VirtioGpuResourceEntry& entry = it->second;
    if (entry.sharedMemory) {
        // The descriptor moves to the caller; the host keeps its view of the region.
        const int fd = entry.sharedMemory->releaseHandle();
        if (fd < 0) {
            ERR("exportBlob: resource %u was exported already\n", resId);
            return -EINVAL;
        }
        handle->os_handle = fd;
        handle->handle_type = STREAM_MEM_HANDLE_TYPE_SHM;
        return 0;
    }
    if (entry.descriptor) {
        if (entry.blobFlags & (STREAM_BLOB_FLAG_USE_SHAREABLE | STREAM_BLOB_FLAG_USE_CROSS_DEVICE)) {
            ERR("exportBlob: resource %u is shareable or cross-device\n", resId);
            return -EINVAL;
        }
        HostmemIdRegistry::Descriptor& descriptor = entry.descriptor->descriptor;
        if (!descriptor.owned() || descriptor.handle() < 0) {
            ERR("exportBlob: resource %u was exported already\n", resId);
            return -EINVAL;
        }
        handle->handle_type = entry.descriptor->handleType;
        handle->os_handle = descriptor.release();
        return 0;
    }
    ERR("exportBlob: resource %u has nothing to export\n", resId);
    return -EINVAL;
}

int PipeVirglRenderer::resourceMap(uint32_t resId, void** hvaOut, uint64_t* sizeOut) {
    // Blobs of external memory are mapped through their exported descriptor.
    if (isEnabled(ExternalBlob)) return -EINVAL;
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    const bool found = it != mResources.end();
    if (hvaOut) *hvaOut = found ? reinterpret_cast<void*>(it->second.hva) : nullptr;
    if (sizeOut) *sizeOut = found ? it->second.hvaSize : 0;
    return found ? 0 : -1;
}

int PipeVirglRenderer::resourceUnmap(uint32_t resId) {
    // The memory stays until the resource goes.
    std::lock_guard<std::mutex> lock(mLock);
    return mResources.count(resId) ? 0 : -1;
}

int PipeVirglRenderer::resourceMapInfo(uint32_t resId, uint32_t* mapInfo) {
    if (!mapInfo) return -EINVAL;
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    if (it == mResources.end()) return -1;
    *mapInfo = it->second.caching;
    return 0;
}

int PipeVirglRenderer::vulkanInfo(uint32_t resId, VirtioGpuVulkanInfo* info) {
    if (!info) return -EINVAL;
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mResources.find(resId);
    if (it == mResources.end() || !it->second.descriptor ||
        !it->second.descriptor->vulkanInfo) {
        return -EINVAL;
    }
    const HostmemIdRegistry::VulkanInfo& vk = *it->second.descriptor->vulkanInfo;
    info->memory_index = vk.memoryIndex;
    memcpy(info->device_uuid, vk.deviceUUID, sizeof(info->device_uuid));
    memcpy(info->driver_uuid, vk.driverUUID, sizeof(info->driver_uuid));
    return 0;
}

}  // namespace cindra

using cindra::PipeVirglRenderer;

extern "C" {

NIMBREL_EXPORT int stream_renderer_create_blob(uint32_t ctx_id, uint32_t res_handle,
                                               const VirtioGpuBlobCreateArgs* create_blob,
                                               const VirtioGpuIovec* /*iovecs*/,
                                               uint32_t /*num_iovs*/,
                                               const VirtioGpuExportHandle* /*handle*/) {
    VIRTIO_GPU_ENTRY(-EINVAL);
    if (!create_blob) return -EINVAL;
    return PipeVirglRenderer::get()->createBlob(ctx_id, res_handle, *create_blob);
}

NIMBREL_EXPORT int stream_renderer_export_blob(uint32_t res_handle,
                                               VirtioGpuExportHandle* handle) {
    VIRTIO_GPU_ENTRY(-EINVAL);
    return PipeVirglRenderer::get()->exportBlob(res_handle, handle);
}

NIMBREL_EXPORT int stream_renderer_resource_map(uint32_t res_handle, void** hva,
                                                uint64_t* size) {
    VIRTIO_GPU_ENTRY(-1);
    return PipeVirglRenderer::get()->resourceMap(res_handle, hva, size);
}

NIMBREL_EXPORT int stream_renderer_resource_unmap(uint32_t res_handle) {
    VIRTIO_GPU_ENTRY(-1);
    return PipeVirglRenderer::get()->resourceUnmap(res_handle);
}

NIMBREL_EXPORT int stream_renderer_resource_map_info(uint32_t res_handle, uint32_t* map_info) {
    VIRTIO_GPU_ENTRY(-1);
    return PipeVirglRenderer::get()->resourceMapInfo(res_handle, map_info);
}

NIMBREL_EXPORT int stream_renderer_vulkan_info(uint32_t res_handle,
                                               VirtioGpuVulkanInfo* vulkan_info) {
    VIRTIO_GPU_ENTRY(-EINVAL);
    return PipeVirglRenderer::get()->vulkanInfo(res_handle, vulkan_info);
}

}  // extern "C"
