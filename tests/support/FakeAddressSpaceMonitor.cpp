#include "tests/support/FakeAddressSpaceMonitor.h"

#include <cstdlib>

namespace nimbrel::testing {
namespace {

std::atomic<FakeAddressSpaceMonitor*> sCurrent{nullptr};

}  // namespace

FakeAddressSpaceMonitor::FakeAddressSpaceMonitor(uint64_t regionSize) : mRegionSize(regionSize) {
    FakeAddressSpaceMonitor* expected = nullptr;
    if (!sCurrent.compare_exchange_strong(expected, this)) {
        std::abort();  // one monitor at a time
    }
}

FakeAddressSpaceMonitor::~FakeAddressSpaceMonitor() { sCurrent.store(nullptr); }

FakeAddressSpaceMonitor* FakeAddressSpaceMonitor::current() { return sCurrent.load(); }

const address_space_device_control_ops* FakeAddressSpaceMonitor::controlOps() {
    static const address_space_device_control_ops ops = [] {
        address_space_device_control_ops table{};
        table.addressSpaceMapMemory = [](uint64_t gpa, void* host, uint64_t size) {
            return current() ? current()->map(gpa, host, size) : 0;
        };
        table.addressSpaceUnmapMemory = [](uint64_t gpa, void*, uint64_t size) {
            return current() ? current()->unmap(gpa, size) : 0;
        };
        table.addressSpaceHostPointerFor = [](uint64_t gpa) {
            return current() ? current()->hostPointerFor(gpa) : nullptr;
        };
        table.addressSpaceAddHostMemory = [](const AddressSpaceHostMemoryEntry* entry) {
            return current() ? current()->addHostMemory(entry) : uint64_t(0);
        };
        table.addressSpaceRemoveHostMemory = [](uint64_t id) {
            if (current()) current()->removeHostMemory(id);
        };
        table.addressSpaceHardwareFuncs = [] { return hardwareFuncs(); };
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
        if (offset < start + length && start < offset + size) return -1;
    }
    mPieces[offset] = size;
    return 0;
}

int FakeAddressSpaceMonitor::freeRegion(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mLock);
    return mPieces.erase(offset) == 1 ? 0 : -1;
}

int FakeAddressSpaceMonitor::map(uint64_t gpa, void* host, uint64_t size) {
    if (refuseMap) return 0;
    std::lock_guard<std::mutex> lock(mLock);
    return mMappings.emplace(gpa, Mapping{host, size}).second ? 1 : 0;
}

int FakeAddressSpaceMonitor::unmap(uint64_t gpa, uint64_t size) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mMappings.find(gpa);
    if (it == mMappings.end() || it->second.size != size) return 0;
    mMappings.erase(it);
    return 1;
}

void* FakeAddressSpaceMonitor::hostPointerFor(uint64_t gpa) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mMappings.upper_bound(gpa);
    if (it == mMappings.begin()) return nullptr;
    --it;
    if (gpa - it->first >= it->second.size) return nullptr;
    return static_cast<char*>(it->second.host) + (gpa - it->first);
}

size_t FakeAddressSpaceMonitor::mappingCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mMappings.size();
}

size_t FakeAddressSpaceMonitor::regionPieceCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mPieces.size();
}

uint64_t FakeAddressSpaceMonitor::addHostMemory(const AddressSpaceHostMemoryEntry* entry) {
    if (refuseHostMemory || entry->size == 0) return 0;
    std::lock_guard<std::mutex> lock(mLock);
    const uint64_t id = entry->register_fixed ? entry->fixed_id : mNextHostMemoryId++;
    mHostMemory[id] = Mapping{entry->hva, entry->size};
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

void* FakeAddressSpaceMonitor::dmaGetHostAddr(uint64_t gpa) {
    return current() ? current()->hostPointerFor(gpa) : nullptr;
}

void FakeAddressSpaceMonitor::dmaUnlock(uint64_t) {
    if (current()) ++current()->mDmaUnlocks;
}

}  // namespace nimbrel::testing
