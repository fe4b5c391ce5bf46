#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "host-common/AddressSpaceService.h"

namespace tavoro::emulation {

// Device type 5: backs guest physical ranges with fresh host memory on request (ping code 1,
// phys_addr and size) and releases them again (code 2, phys_addr). The memory is mapped into the
// guest through the device's mapping entries and travels with snapshots. What one context and all
// of them may hold is limited by the address-space settings.
class AddressSpaceHostMemoryAllocatorContext : public AddressSpaceDeviceContext {
public:
    enum Request : uint32_t { Allocate = 1, Unallocate = 2 };

    explicit AddressSpaceHostMemoryAllocatorContext(const address_space_device_control_ops* ops);
    ~AddressSpaceHostMemoryAllocatorContext() override;

    void handlePing(AddressSpaceDevicePingInfo* info) override;
    AddressSpaceDeviceType deviceType() const override {
        return AddressSpaceDeviceType::HostMemoryAllocator;
    }
    void save(tavoro::base::Stream* stream) const override;
    bool load(tavoro::base::Stream* stream) override;

    // Allocates, records and maps `size` bytes (rounded up to whole pages) at `gpa`; null when
    // the size is refused, the address is taken or the mapping is refused.
    void* allocate(uint64_t gpa, uint64_t size);

    uint64_t bytesHeld() const { return mBytesHeld; }
    // Bytes held by every context of this type in the process.
    static uint64_t totalBytesHeld();

private:
    struct Allocation {
        void* memory;
        uint64_t size;
    };
    // False, with an error line, when `size` more bytes would pass a limit.
    bool withinLimits(uint64_t size) const;
    void record(uint64_t gpa, void* memory, uint64_t size);
    void forget(uint64_t gpa);
    // Unmaps and frees one allocation; false (the record kept) when the unmap is refused.
    bool release(uint64_t gpa);
    void releaseAll();

    std::unordered_map<uint64_t, Allocation> mAllocations;
    const address_space_device_control_ops* mOps;
    uint64_t mBytesHeld = 0;
};

}  // namespace tavoro::emulation
