#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "host-common/AddressSpaceService.h"

// The process-wide issuer of 64-bit ids for host memory: ranges of host memory (an address and
// a size) and exportable memory held by a file descriptor. Ranges and descriptors draw their
// ids from one counter.
class HostmemIdRegistry {
public:
    using Registration = AddressSpaceHostMemoryEntry;

    // What a range lookup returns; every field zero when the id names no range.
    struct Entry {
        uint64_t id = 0;
        uint64_t hva = 0;
        uint64_t size = 0;
        uint32_t caching = 0;
    };

    // A file descriptor, with whether this record owns (and so closes) it, and one word the
    // producer carries along. Moving moves the ownership.
    class Descriptor {
    public:
        Descriptor() = default;
        Descriptor(int64_t handle, bool owned, uintptr_t extra = 0)
            : mHandle(handle), mOwned(owned), mExtra(extra) {}
        static Descriptor own(int fd) { return Descriptor(fd, true); }
        Descriptor(Descriptor&& other) noexcept { *this = std::move(other); }
        Descriptor& operator=(Descriptor&& other) noexcept;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor() { reset(); }

        int64_t handle() const { return mHandle; }
        bool owned() const { return mOwned; }
        uintptr_t extra() const { return mExtra; }
        // Gives up the ownership; the caller closes the descriptor.
        int64_t release();

    private:
        void reset();

        int64_t mHandle = -1;
        bool mOwned = false;
        uintptr_t mExtra = 0;
    };

    // Handle types chosen by the producers.
    static constexpr uint32_t kHandleTypeOpaqueFd = 3;
    static constexpr uint32_t kHandleTypeSharedMemory = 4;

    struct VulkanInfo {
        uint32_t memoryIndex = 0;
        uint8_t deviceUUID[16] = {};
        uint8_t driverUUID[16] = {};
    };

    struct DescriptorInfo {
        Descriptor descriptor;
        uint32_t handleType = 0;
        uint32_t caching = 0;
        std::optional<VulkanInfo> vulkanInfo;
    };

    static HostmemIdRegistry& get();

    // The id the range is registered under; 0 when nothing was registered: an empty range, a
    // fixed id of 0, or a fixed id that already names a range (the earlier range stays).
    uint64_t add(const Registration& registration);
    // Takes the descriptor's ownership and returns its new id.
    uint64_t addDescriptorInfo(Descriptor descriptor, uint32_t handleType, uint32_t caching,
                               std::optional<VulkanInfo> vulkanInfo);
    // Gives the range registered under `id` an owner of its host pages: whoever looks the
    // range up with `getEntry(id, &hold)` shares it, so the pages outlive the range's removal
    // while a share is held. False when the id names no range of that address and size.
    bool holdRange(uint64_t id, uint64_t hva, uint64_t size, std::shared_ptr<void> owner);
    // Removes a range (and the registry's share of its owner); descriptors are not touched.
    void remove(uint64_t id);
    Entry getEntry(uint64_t id);
    // The same, with a share of the range's owner (null when it has none).
    Entry getEntry(uint64_t id, std::shared_ptr<void>* hold);
    // Hands the descriptor, with its ownership, to the caller, once.
    std::optional<DescriptorInfo> takeDescriptorInfo(uint64_t id);
    // Empties both tables, closing the descriptors the table still owns.
    void clear();

    HostmemIdRegistry() = default;

private:
    std::mutex mIdLock;
    uint64_t mNextId = 1;
    std::mutex mRangeLock;
    std::unordered_map<uint64_t, Entry> mRanges;
    std::unordered_map<uint64_t, std::shared_ptr<void>> mRangeOwners;
    std::mutex mDescriptorLock;
    std::unordered_map<uint64_t, DescriptorInfo> mDescriptors;
};

// The VM-operation entries over the process-wide registry.
uint64_t vmOps_hostmemRegister(const HostmemIdRegistry::Registration* registration);
void vmOps_hostmemUnregister(uint64_t id);
HostmemIdRegistry::Entry vmOps_hostmemGetInfo(uint64_t id);
