#include "host-common/AddressSpaceHostMemoryAllocatorContext.h"

#include <cinttypes>

#include "base/Log.h"
#include "host-common/AddressSpaceSettings.h"
#include "host-common/HostMemoryContents.h"

namespace tavoro::emulation {
namespace {

std::atomic<uint64_t> sTotalBytesHeld{0};

}  // namespace

AddressSpaceHostMemoryAllocatorContext::AddressSpaceHostMemoryAllocatorContext(
    const address_space_device_control_ops* ops)
    : mOps(ops) {}

AddressSpaceHostMemoryAllocatorContext::~AddressSpaceHostMemoryAllocatorContext() { releaseAll(); }

uint64_t AddressSpaceHostMemoryAllocatorContext::totalBytesHeld() { return sTotalBytesHeld.load(); }

bool AddressSpaceHostMemoryAllocatorContext::withinLimits(uint64_t size) const {
    const AddressSpaceSettings& settings = getAddressSpaceSettings();
    const uint64_t total = sTotalBytesHeld.load();
    if (size > settings.hostMemoryPerContextLimit ||
        mBytesHeld > settings.hostMemoryPerContextLimit - size ||
        size > settings.hostMemoryTotalLimit || total > settings.hostMemoryTotalLimit - size) {
        ERR("Host memory: %" PRIu64 " more bytes would pass the limits (%" PRIu64
            " held by the context, %" PRIu64 " in all)",
            size, mBytesHeld, total);
        return false;
    }
    return true;
}

void AddressSpaceHostMemoryAllocatorContext::record(uint64_t gpa, void* memory, uint64_t size) {
    mAllocations.emplace(gpa, Allocation{memory, size});
    mBytesHeld += size;
    sTotalBytesHeld += size;
}

void AddressSpaceHostMemoryAllocatorContext::forget(uint64_t gpa) {
    auto it = mAllocations.find(gpa);
    mBytesHeld -= it->second.size;
    sTotalBytesHeld -= it->second.size;
    mAllocations.erase(it);
}

void* AddressSpaceHostMemoryAllocatorContext::allocate(uint64_t gpa, uint64_t size) {
    uint64_t rounded = 0;
    if (!roundUpToHostPage(size, &rounded) || rounded == 0) {
        ERR("Host memory: an allocation of %" PRIu64 " bytes at 0x%" PRIx64 " is refused", size,
            gpa);
        return nullptr;
    }
    if (mAllocations.count(gpa) || !withinLimits(rounded)) {
        return nullptr;
    }
    void* memory = allocateHostPages(rounded);
    record(gpa, memory, rounded);
    if (!mOps->addressSpaceMapMemory(gpa, memory, rounded)) {
        forget(gpa);
        freeHostPages(memory);
        return nullptr;
    }
    return memory;
}

bool AddressSpaceHostMemoryAllocatorContext::release(uint64_t gpa) {
    const Allocation allocation = mAllocations.at(gpa);
    if (!mOps->addressSpaceUnmapMemory(gpa, allocation.memory, allocation.size)) {
        return false;
    }
    forget(gpa);
    freeHostPages(allocation.memory);
    return true;
}

void AddressSpaceHostMemoryAllocatorContext::releaseAll() {
    // A refused unmap means the device no longer maps that memory (it is the only road to the
    // guest's address space), so the memory goes in any case.
    for (const auto& [gpa, allocation] : mAllocations) {
        mOps->addressSpaceUnmapMemory(gpa, allocation.memory, allocation.size);
        freeHostPages(allocation.memory);
    }
    sTotalBytesHeld -= mBytesHeld;
    mBytesHeld = 0;
    mAllocations.clear();
}

void AddressSpaceHostMemoryAllocatorContext::handlePing(AddressSpaceDevicePingInfo* info) {
    switch (static_cast<uint32_t>(info->metadata)) {
        case Allocate:
            info->metadata = allocate(info->phys_addr, info->size) ? 0 : kAddressSpacePingFailed;
            break;
        case Unallocate:
            info->metadata = mAllocations.count(info->phys_addr) && release(info->phys_addr)
                                 ? 0
                                 : kAddressSpacePingFailed;
            break;
        default:
            info->metadata = kAddressSpacePingFailed;
            break;
    }
}

void AddressSpaceHostMemoryAllocatorContext::save(tavoro::base::Stream* stream) const {
    stream->writeBe32(static_cast<uint32_t>(mAllocations.size()));
    for (const auto& [gpa, allocation] : mAllocations) {
        stream->writeBe64(gpa);
        stream->writeBe64(allocation.size);
        stream->write(allocation.memory, static_cast<size_t>(allocation.size));
    }
}

bool AddressSpaceHostMemoryAllocatorContext::load(tavoro::base::Stream* stream) {
    releaseAll();
    tavoro::base::CheckedStreamReader in(stream);
    const uint32_t count = in.be32();
    for (uint32_t i = 0; in.ok() && i < count; ++i) {
        const uint64_t gpa = in.be64();
        const uint64_t size = in.be64();
        uint64_t rounded = 0;
        if (!in.ok()) break;
        if (!roundUpToHostPage(size, &rounded) || rounded == 0 || mAllocations.count(gpa) ||
            !withinLimits(rounded)) {
            ERR("Host memory load: an allocation of %" PRIu64 " bytes at 0x%" PRIx64
                " cannot be restored",
                size, gpa);
            return false;
        }
        void* memory = loadHostPages(in, size, rounded);
        if (!memory) break;
        record(gpa, memory, rounded);
        if (!mOps->addressSpaceMapMemory(gpa, memory, rounded)) {
            forget(gpa);
            freeHostPages(memory);
            ERR("Host memory load: the mapping at 0x%" PRIx64 " is refused", gpa);
            return false;
        }
    }
    if (!in.ok()) {
        ERR("Host memory load: the saved allocations are cut short");
        return false;
    }
    return true;
}

}  // namespace tavoro::emulation
