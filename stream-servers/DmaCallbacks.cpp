/*
 * Sends DMA lookups and unlocks to the callback the host installed, or else to the installed DMA
 * map operations. Each callback has its own atomic pointer, so a setter may run while other
 * threads look up, and storing null brings the fallback back.
 */
#include "stream-servers/DmaCallbacks.h"

#include <atomic>

#include "base/Log.h"
#include "host-common/DmaMap.h"
// The public declarations of the setters must name the same functions as ours.
#include "stream-servers/include/nimbrel/virtio_gpu.h"

namespace cindra {
namespace {
std::atomic<cindra_dma_get_host_addr_t> sGetHostAddr{nullptr};
std::atomic<cindra_dma_get_host_region_t> sGetHostRegion{nullptr};
std::atomic<cindra_dma_unlock_t> sUnlock{nullptr};
std::atomic<bool> sToldRegionMissing{false};
}  // namespace

void set_cindra_dma_get_host_addr(cindra_dma_get_host_addr_t callback) {
    sGetHostAddr.store(callback);
}
void set_cindra_dma_get_host_region(cindra_dma_get_host_region_t callback) {
    sGetHostRegion.store(callback);
}
void set_cindra_dma_unlock(cindra_dma_unlock_t callback) { sUnlock.store(callback); }

void* dmaGetHostAddr(uint64_t guestPhysicalAddress) {
    // Loaded once, so the test and the call use the same pointer even if a setter runs in between.
    cindra_dma_get_host_addr_t callback = sGetHostAddr.load();
    return callback ? callback(guestPhysicalAddress)
                    : tavoro::dmaMapOps()->dmaGetHostAddr(guestPhysicalAddress);
}

void* dmaGetHostRegion(uint64_t guestPhysicalAddress, uint64_t* size) {
    *size = 0;
    if (cindra_dma_get_host_region_t callback = sGetHostRegion.load()) {
        void* host = callback(guestPhysicalAddress, size);
        // A failed lookup reports size 0 whatever the callback wrote there.
        if (!host) *size = 0;
        return host;
    }
    // The exchange returns the old value, so only the first caller logs, even when several threads
    // arrive together.
    if (!sToldRegionMissing.exchange(true)) {
        ERR("DMA commands are refused: the monitor set no region callback "
            "(cindra::set_cindra_dma_get_host_region), so no guest memory size is known");
    }
    // An installed address callback still answers here; the size stays 0.
    return dmaGetHostAddr(guestPhysicalAddress);
}

void dmaUnlock(uint64_t guestPhysicalAddress) {
    if (cindra_dma_unlock_t callback = sUnlock.load()) {
        callback(guestPhysicalAddress);
    } else {
        tavoro::dmaMapOps()->dmaUnlock(guestPhysicalAddress);
    }
}

}  // namespace cindra
