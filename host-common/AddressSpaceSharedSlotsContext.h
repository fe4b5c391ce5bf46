#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "host-common/AddressSpaceService.h"

namespace tavoro::emulation {

// One shared block of host memory, placed once in the monitor's shared host region and mapped
// there; shared-slot contexts carve page-granular slots out of it. Moved, never copied.
class SharedSlotsBlock {
public:
    struct FreeRange {
        // Changed in place only where the range keeps its place among its neighbours.
        mutable uint32_t offset;
        mutable uint32_t size;
        bool operator<(const FreeRange& other) const { return offset < other.offset; }
    };

    SharedSlotsBlock() = default;
    SharedSlotsBlock(SharedSlotsBlock&& other) noexcept { *this = std::move(other); }
    SharedSlotsBlock& operator=(SharedSlotsBlock&& other) noexcept;
    ~SharedSlotsBlock() { destroy(); }

    // A fresh block of `size` bytes with one free range; one without place (no memory, guest
    // address 0) when the region or the mapping refuses it.
    static SharedSlotsBlock create(const address_space_device_control_ops* ops,
                                   const AddressSpaceHardwareFunctions* hw, uint32_t size);

    // The guest address of a slot of `size` bytes (a multiple of the page size), or 0.
    uint64_t takeSlot(uint32_t size);
    void giveBack(uint64_t gpa, uint32_t size);
    bool isEmpty() const;
    bool placed() const { return mMemory && mGuestAddress; }

    uint64_t guestAddress() const { return mGuestAddress; }
    uint64_t savedGuestAddress() const { return mSavedGuestAddress; }
    uint32_t size() const { return mSize; }
    void* memory() const { return mMemory; }
    const std::set<FreeRange>& freeRanges() const { return mFreeRanges; }

private:
    friend class SharedSlotsGlobalState;
    void destroy();

    const address_space_device_control_ops* mOps = nullptr;
    const AddressSpaceHardwareFunctions* mHw = nullptr;
    uint64_t mGuestAddress = 0;
    uint64_t mSavedGuestAddress = 0;
    void* mMemory = nullptr;
    uint32_t mSize = 0;
    std::set<FreeRange> mFreeRanges;
};

// Device type 6: page-granular slots of host memory out of blocks of at least 64 MiB that all
// contexts of this type share. Ping codes: 1 allocate (size; answers the slot's offset in the
// shared region in phys_addr and its size), 2 release the slot at phys_addr (its full guest
// address), 3 probe.
class AddressSpaceSharedSlotsHostMemoryAllocatorContext : public AddressSpaceDeviceContext {
public:
    static constexpr uint32_t kMinBlockSize = 64u << 20;
    enum Request : uint32_t { Allocate = 1, Release = 2, Probe = 3 };

    AddressSpaceSharedSlotsHostMemoryAllocatorContext(const address_space_device_control_ops* ops,
                                                      const AddressSpaceHardwareFunctions* hw);
    ~AddressSpaceSharedSlotsHostMemoryAllocatorContext() override;

    void handlePing(AddressSpaceDevicePingInfo* info) override;
    AddressSpaceDeviceType deviceType() const override {
        return AddressSpaceDeviceType::SharedSlotsHostMemoryAllocator;
    }
    void save(tavoro::base::Stream* stream) const override;
    bool load(tavoro::base::Stream* stream) override;

    // False when no slot could be had; otherwise the record holds the slot's offset and size.
    bool allocate(AddressSpaceDevicePingInfo* info);
    bool releaseSlot(uint64_t gpa);
    void releaseAllSlots();

    // The blocks every context of this type shares, for the device's save, load and reset.
    static void saveSharedBlocks(tavoro::base::Stream* stream);
    static bool loadSharedBlocks(tavoro::base::Stream* stream,
                                 const address_space_device_control_ops* ops,
                                 const AddressSpaceHardwareFunctions* hw);
    static void clearSharedBlocks();

    // Inspection: the blocks by guest address, and this context's slots by guest address.
    static std::map<uint64_t, uint32_t> blockSizes();
    static std::set<SharedSlotsBlock::FreeRange> freeRangesOf(uint64_t blockGuestAddress);
    std::map<uint64_t, uint32_t> slots() const;

private:
    struct Slot {
        uint32_t size;
        SharedSlotsBlock* block;
    };

    std::unordered_map<uint64_t, Slot> mSlots;
    std::unordered_map<uint64_t, Slot>::node_type mSpareSlot;
    const address_space_device_control_ops* mOps;
    const AddressSpaceHardwareFunctions* mHw;
};

}  // namespace tavoro::emulation
