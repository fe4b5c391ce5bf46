#pragma once

// Ids for the host objects guests hold as plain 64-bit values (deferred operations, NVX modules
// and functions, INTEL performance configurations): the guest gets an id, never the driver's
// value, and a value it sends back reaches the driver only as the object it was handed for the
// same device. Process-wide, behind one lock; an id is never given out twice, and one that was
// never given out, or was released, or belongs to another device, finds nothing.

#include <cstdint>

namespace zandle_vk::vkids {

// The device an id belongs to: the function table of the command's first handle (a device and
// its queues share one).
using Owner = const void*;

// A new id for `host` made on `owner`; 0 for a null host value.
uint64_t add(Owner owner, uint64_t host);
// The host value of `id` on `owner`: 0 gives 0 (true); an id not live there gives false.
bool find(Owner owner, uint64_t id, uint64_t* host);
template <class T>
bool find(Owner owner, uint64_t id, T* host) {
    uint64_t value = 0;
    const bool found = find(owner, id, &value);
    *host = (T)(uintptr_t)value;
    return found;
}
// Releases `id` (nothing for 0 or an id not live on `owner`).
void remove(Owner owner, uint64_t id);
// Ids live, process-wide.
uint64_t liveCount();

}  // namespace zandle_vk::vkids
