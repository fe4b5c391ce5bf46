#pragma once

// A small stand-in for the monitor and the address-space device as the address-space-graphics
// code sees them: guest physical memory mapped to host memory, the shared host region handed out
// in pieces, registered host memory, the hardware-functions record, the device's control table and
// the DMA callbacks. One monitor is current at a time (the tables are process-wide).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "host-common/AddressSpaceService.h"

namespace nimbrel::testing {

class FakeAddressSpaceMonitor {
public:
    // Guest physical address at which the shared host region starts.
    static constexpr uint64_t kRegionStart = 0x200000000ull;

    explicit FakeAddressSpaceMonitor(uint64_t regionSize = 256ull << 20);
    ~FakeAddressSpaceMonitor();

    static const address_space_device_control_ops* controlOps();
    static const AddressSpaceHardwareFunctions* hardwareFuncs();

    // Host pointer for a guest physical address inside a mapping, else null.
    void* hostPointerFor(uint64_t gpa);
    size_t mappingCount();
    size_t regionPieceCount();
    size_t hostMemoryCount();
    bool hostMemoryRegistered(uint64_t id);

    // The DMA callbacks: a mapped guest address and a counted unlock.
    static void* dmaGetHostAddr(uint64_t gpa);
    static void dmaUnlock(uint64_t gpa);
    int dmaUnlocks() { return mDmaUnlocks.load(); }

    // Failure injection.
    std::atomic<bool> refuseRegion{false};
    std::atomic<bool> refuseMap{false};
    std::atomic<bool> refuseHostMemory{false};

private:
    struct Mapping {
        void* host;
        uint64_t size;
    };
    static FakeAddressSpaceMonitor* current();

    int allocRegion(uint64_t size, uint64_t* offset);
    int allocRegionAt(uint64_t size, uint64_t offset);
    int freeRegion(uint64_t offset);
    int map(uint64_t gpa, void* host, uint64_t size);
    int unmap(uint64_t gpa, uint64_t size);
    uint64_t addHostMemory(const AddressSpaceHostMemoryEntry* entry);
    void removeHostMemory(uint64_t id);

    std::mutex mLock;
    const uint64_t mRegionSize;
    std::map<uint64_t, uint64_t> mPieces;     // region offset -> size
    std::map<uint64_t, Mapping> mMappings;    // guest physical address -> host range
    std::map<uint64_t, Mapping> mHostMemory;  // id -> host range
    uint64_t mNextHostMemoryId = 1;
    std::atomic<int> mDmaUnlocks{0};
};

}  // namespace nimbrel::testing
