/*
 * Plays the monitor's side of the address-space device with in-memory maps. The constructor claims
 * a process-wide slot and installs two function tables; their entries look up the monitor in that
 * slot and forward to its private methods, which record region pieces, mappings and host memory
 * under one mutex. Tests add RAM and read the records back through the public methods. Teardown
 * order matters: the device is reset while the tables still lead here, then they are removed, and
 * the slot is freed last.
 */
#include "tests/support/FakeAddressSpaceMonitor.h"

#include <cstdlib>

#include "host-common/AddressSpaceDevice.h"

namespace nimbrel::testing {
namespace {

// The table entries are plain functions with no user pointer, so this is how they find their
// monitor.
std::atomic<FakeAddressSpaceMonitor*> sCurrent{nullptr};


// Finds the range holding gpa: upper_bound gives the first range starting above it, so the one
// before is the only candidate. With a range at 0x1000 of size 0x100, 0x10ff gives host + 0xff,
// while 0x1100 has offset 0x100 and gives null. The caller holds mLock.
template <class Map>
void* find(const Map& ranges, uint64_t gpa) {
    auto it = ranges.upper_bound(gpa);
    if (it == ranges.begin()) return nullptr;
    --it;
    if (gpa - it->first >= it->second.size) return nullptr;
    return static_cast<char*>(it->second.host) + (gpa - it->first);
}

}  // namespace

FakeAddressSpaceMonitor::FakeAddressSpaceMonitor(uint64_t regionSize) : mRegionSize(regionSize) {
    FakeAddressSpaceMonitor* expected = nullptr;
    if (!sCurrent.compare_exchange_strong(expected, this)) {
        std::abort();  // one monitor at a time
    }
    addressSpaceSetVmOps(vmOps());
    addressSpaceSetHardwareFuncs(hardwareFuncs());
}

FakeAddressSpaceMonitor::~FakeAddressSpaceMonitor() {
    addressSpaceDeviceOps()->addressSpaceReset();
    addressSpaceSetVmOps(nullptr);
    addressSpaceSetHardwareFuncs(nullptr);
    sCurrent.store(nullptr);
}

FakeAddressSpaceMonitor* FakeAddressSpaceMonitor::current() { return sCurrent.load(); }

const QTavoroVmOperations* FakeAddressSpaceMonitor::vmOps() {
    // Built once and kept for the process, since the device is handed its address. With no current
    // monitor the entries do nothing, or return null or 0.
    static const QTavoroVmOperations ops = [] {
        QTavoroVmOperations table{};
        table.mapGuestRange = [](uint64_t gpa, void* host, uint64_t size) {
            if (current()) current()->map(gpa, host, size);
        };
        table.unmapGuestRange = [](uint64_t gpa, uint64_t size) {
            if (current()) current()->unmap(gpa, size);
        };
        table.hostAddressOfGuest = [](uint64_t gpa) {
            return current() ? current()->hostPointerFor(gpa) : nullptr;
        };
        table.hostmemRegister = [](const AddressSpaceHostMemoryEntry* entry) {
            return current() ? current()->addHostMemory(entry) : uint64_t(0);
        };
        table.hostmemUnregister = [](uint64_t id) {
            if (current()) current()->removeHostMemory(id);
        };
        return table;
    }();
    return &ops;
}

const AddressSpaceHardwareFunctions* FakeAddressSpaceMonitor::hardwareFuncs() {
    static const AddressSpaceHardwareFunctions funcs = [] {
        AddressSpaceHardwareFunctions table{};
        table.allocSharedHostRegion = [](uint64_t size, uint64_t* offset) {
            return current() ? current()->allocRegion(size, offset) : -1;
        };
        table.freeSharedHostRegion = [](uint64_t offset) {
            return current() ? current()->freeRegion(offset) : -1;
        };
        table.getPhysAddrStart = [] { return kRegionStart; };
        table.allocSharedHostRegionFixed = [](uint64_t size, uint64_t offset) {
            return current() ? current()->allocRegionAt(size, offset) : -1;
        };
        return table;
    }();
    return &funcs;
}

// First fit over the pieces in ascending offset. With pieces at 0..0x1000 and 0x3000..0x4000, a
// request for 0x1000 lands in the gap at 0x1000, and one for 0x3000 goes to 0x4000. The offset is
// written only on success.
int FakeAddressSpaceMonitor::allocRegion(uint64_t size, uint64_t* offset) {
    if (refuseRegion) return -1;
    std::lock_guard<std::mutex> lock(mLock);
    uint64_t candidate = 0;
    for (const auto& [start, length] : mPieces) {
        if (candidate + size <= start) break;
        candidate = start + length;
    }
    if (candidate + size > mRegionSize) return -1;
    mPieces[candidate] = size;
    *offset = candidate;
    return 0;
}

int FakeAddressSpaceMonitor::allocRegionAt(uint64_t size, uint64_t offset) {
    if (refuseRegion) return -1;
    std::lock_guard<std::mutex> lock(mLock);
    if (offset + size > mRegionSize) return -1;
    for (const auto& [start, length] : mPieces) {
        // Ranges are half-open, so touching is allowed: next to a piece at 0x1000..0x2000, a
        // request at 0x2000 fits and one at 0x1fff is refused.
        if (offset < start + length && start < offset + size) return -1;
    }
    mPieces[offset] = size;
    return 0;
}

int FakeAddressSpaceMonitor::freeRegion(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mLock);
    // Only the exact start of a piece frees it, and it is freed whole; another offset gives -1.
    return mPieces.erase(offset) == 1 ? 0 : -1;
}

void FakeAddressSpaceMonitor::map(uint64_t gpa, void* host, uint64_t size) {
    std::lock_guard<std::mutex> lock(mLock);
    mMappings[gpa] = Range{host, size};
}

void FakeAddressSpaceMonitor::unmap(uint64_t gpa, uint64_t) {
    std::lock_guard<std::mutex> lock(mLock);
    // The entry is found by its start address alone and the size is ignored. The log records the
    // call even when nothing was mapped there.
    mMappings.erase(gpa);
    mUnmapLog.push_back(gpa);
}

void* FakeAddressSpaceMonitor::addGuestRam(uint64_t gpa, uint64_t size) {
    std::lock_guard<std::mutex> lock(mLock);
    // make_unique zeroes the block. Growing the vector moves the owning pointers, not the blocks,
    // so returned addresses hold until the monitor is destroyed.
    mRamBlocks.push_back(std::make_unique<char[]>(size));
    mRam[gpa] = Range{mRamBlocks.back().get(), size};
    return mRamBlocks.back().get();
}

void* FakeAddressSpaceMonitor::hostPointerFor(uint64_t gpa) {
    std::lock_guard<std::mutex> lock(mLock);
    // Mappings are searched before RAM, so a mapped range hides RAM at the same address.
    if (void* host = find(mMappings, gpa)) return host;
    return find(mRam, gpa);
}

size_t FakeAddressSpaceMonitor::mappingCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mMappings.size();
}

std::vector<uint64_t> FakeAddressSpaceMonitor::unmapLog() {
    std::lock_guard<std::mutex> lock(mLock);
    return mUnmapLog;
}

size_t FakeAddressSpaceMonitor::regionPieceCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mPieces.size();
}

uint64_t FakeAddressSpaceMonitor::addHostMemory(const AddressSpaceHostMemoryEntry* entry) {
    if (refuseHostMemory || entry->size == 0) return 0;
    std::lock_guard<std::mutex> lock(mLock);
    // Ids count from 1 because 0 is the refusal value. A fixed id is used as given and leaves the
    // counter alone.
    const uint64_t id = entry->register_fixed ? entry->fixed_id : mNextHostMemoryId++;
    mHostMemory[id] = Range{entry->hva, entry->size};
    return id;
}

void FakeAddressSpaceMonitor::removeHostMemory(uint64_t id) {
    std::lock_guard<std::mutex> lock(mLock);
    mHostMemory.erase(id);
}

size_t FakeAddressSpaceMonitor::hostMemoryCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mHostMemory.size();
}

bool FakeAddressSpaceMonitor::hostMemoryRegistered(uint64_t id) {
    std::lock_guard<std::mutex> lock(mLock);
    return mHostMemory.count(id) == 1;
}

}  // namespace nimbrel::testing
