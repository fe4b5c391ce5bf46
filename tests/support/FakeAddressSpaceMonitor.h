#pragma once

// A small stand-in for the monitor's side of the address-space device: guest physical memory
// (RAM and the host ranges the device maps into it), the shared host region handed out in
// pieces, registered host memory, and the VM operations and hardware-functions record that
// reach them. While it lives, its tables are the ones installed in the device; one monitor is
// current at a time (the tables are process-wide).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host-common/AddressSpaceService.h"
#include "host-common/GraphicsAgents.h"

namespace nimbrel::testing {

class FakeAddressSpaceMonitor {
public:
    // Guest physical address at which the shared host region starts.
    static constexpr uint64_t kRegionStart = 0x200000000ull;

    // Installs the VM operations and the hardware functions in the device.
    explicit FakeAddressSpaceMonitor(uint64_t regionSize = 256ull << 20);
    // Resets the device, then uninstalls the tables.
    ~FakeAddressSpaceMonitor();

    static const QTavoroVmOperations* vmOps();
    static const AddressSpaceHardwareFunctions* hardwareFuncs();

    // Zeroed guest RAM of `size` bytes at `gpa`; its host pointer.
    void* addGuestRam(uint64_t gpa, uint64_t size);
    // Host pointer for a guest physical address in RAM or in a mapped range, else null.
    void* hostPointerFor(uint64_t gpa);
    size_t mappingCount();
    // The guest addresses the device unmapped, in call order.
    std::vector<uint64_t> unmapLog();
    size_t regionPieceCount();
    size_t hostMemoryCount();
    bool hostMemoryRegistered(uint64_t id);

    // Failure injection.
    std::atomic<bool> refuseRegion{false};
    std::atomic<bool> refuseHostMemory{false};

private:
    struct Range {
        void* host;
        uint64_t size;
    };
    static FakeAddressSpaceMonitor* current();

    int allocRegion(uint64_t size, uint64_t* offset);
    int allocRegionAt(uint64_t size, uint64_t offset);
    int freeRegion(uint64_t offset);
    void map(uint64_t gpa, void* host, uint64_t size);
    void unmap(uint64_t gpa, uint64_t size);
    uint64_t addHostMemory(const AddressSpaceHostMemoryEntry* entry);
    void removeHostMemory(uint64_t id);

    std::mutex mLock;
    const uint64_t mRegionSize;
    std::map<uint64_t, uint64_t> mPieces;    // region offset -> size
    std::map<uint64_t, Range> mMappings;     // guest physical address -> host range
    std::map<uint64_t, Range> mRam;          // guest physical address -> RAM
    std::vector<std::unique_ptr<char[]>> mRamBlocks;
    std::vector<uint64_t> mUnmapLog;
    std::map<uint64_t, Range> mHostMemory;   // id -> host range
    uint64_t mNextHostMemoryId = 1;
};

}  // namespace nimbrel::testing
