#pragma once

#include <cstdint>

#include "base/Export.h"

namespace cindra {

// The host's DMA callbacks. Without one installed, the address-space device's DMA operations
// answer: a lookup gives the device's mapping or the installed DMA map's buffer (else null), and
// an unlock wakes the buffer's pipe (else nothing).
using cindra_dma_get_host_addr_t = void* (*)(uint64_t guestPhysicalAddress);
// The same lookup, also giving the size of the registered region behind the address.
using cindra_dma_get_host_region_t = void* (*)(uint64_t guestPhysicalAddress, uint64_t* size);
using cindra_dma_unlock_t = void (*)(uint64_t guestPhysicalAddress);

NIMBREL_EXPORT void set_cindra_dma_get_host_addr(cindra_dma_get_host_addr_t callback);
NIMBREL_EXPORT void set_cindra_dma_get_host_region(cindra_dma_get_host_region_t callback);
NIMBREL_EXPORT void set_cindra_dma_unlock(cindra_dma_unlock_t callback);

void* dmaGetHostAddr(uint64_t guestPhysicalAddress);
// The host pointer and region size; without the region callback the size is 0 (every DMA
// command is then refused, with one log line in the process's life saying why).
void* dmaGetHostRegion(uint64_t guestPhysicalAddress, uint64_t* size);
void dmaUnlock(uint64_t guestPhysicalAddress);

}  // namespace cindra
