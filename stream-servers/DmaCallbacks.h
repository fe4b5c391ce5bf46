#pragma once

#include <cstdint>

namespace cindra {

// The host's DMA callbacks, installed by start-up. Without a callback a lookup gives null and an
// unlock does nothing.
using cindra_dma_get_host_addr_t = void* (*)(uint64_t guestPhysicalAddress);
// The same lookup, also giving the size of the registered region behind the address.
using cindra_dma_get_host_region_t = void* (*)(uint64_t guestPhysicalAddress, uint64_t* size);
using cindra_dma_unlock_t = void (*)(uint64_t guestPhysicalAddress);

void set_cindra_dma_get_host_addr(cindra_dma_get_host_addr_t callback);
void set_cindra_dma_get_host_region(cindra_dma_get_host_region_t callback);
void set_cindra_dma_unlock(cindra_dma_unlock_t callback);

void* dmaGetHostAddr(uint64_t guestPhysicalAddress);
// The host pointer and region size; with only the address callback installed the size is 0.
void* dmaGetHostRegion(uint64_t guestPhysicalAddress, uint64_t* size);
void dmaUnlock(uint64_t guestPhysicalAddress);

}  // namespace cindra
