#pragma once

#include <cstdint>

namespace tavoro::emulation {

// Process-wide limits on the host memory that address-space device contexts hand to a guest.
// Start-up may lower or raise them before the first guest connects; the defaults leave room for
// any real guest driver.
struct AddressSpaceSettings {
    // Host memory allocator contexts: bytes one context may hold, and all of them together.
    uint64_t hostMemoryPerContextLimit = uint64_t(8) << 30;
    uint64_t hostMemoryTotalLimit = uint64_t(32) << 30;
    // Largest shared slot one request may ask for (a block of its own above 64 MiB).
    uint32_t sharedSlotLimit = uint32_t(1) << 30;
};

AddressSpaceSettings& getAddressSpaceSettings();

}  // namespace tavoro::emulation
