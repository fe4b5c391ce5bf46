#pragma once

// What the address-space device and its contexts share: the abstract context, the device types,
// the guest's ping record, the create info, and the 16-entry control table through which contexts
// reach the device at run time.

#include <cstddef>
#include <cstdint>

#include "base/Stream.h"

struct AddressSpaceHardwareFunctions;

namespace tavoro::emulation {

enum class AddressSpaceDeviceType : uint32_t {
    Graphics = 0,
    Media = 1,
    HostMemoryAllocator = 5,
    SharedSlotsHostMemoryAllocator = 6,
    VirtioGpuGraphics = 10,
};

// Lives in guest memory (entry 11 takes one in host memory); little-endian.
struct AddressSpaceDevicePingInfo {
    uint64_t phys_addr;
    uint64_t size;
    uint64_t metadata;
};
static_assert(sizeof(AddressSpaceDevicePingInfo) == 24);

// A ping answer that means failure.
inline constexpr uint64_t kAddressSpacePingFailed = ~uint64_t(0);

struct AddressSpaceCreateInfo {
    uint32_t handle = 0;
    uint32_t type = 0;
    uint64_t physAddr = 0;
    bool fromSnapshot = false;
    bool createRenderThread = false;
    void* externalAddr = nullptr;
    uint64_t externalAddrSize = 0;
    uint32_t virtioGpuContextId = 0;
    uint32_t virtioGpuCapsetId = 0;
    const char* contextName = nullptr;
    uint32_t contextNameSize = 0;
};

class AddressSpaceDeviceContext {
public:
    virtual ~AddressSpaceDeviceContext() = default;
    // Performs the request and writes the answer into the record.
    virtual void handlePing(AddressSpaceDevicePingInfo* info) = 0;
    virtual AddressSpaceDeviceType deviceType() const = 0;
    virtual void save(tavoro::base::Stream* stream) const = 0;
    virtual bool load(tavoro::base::Stream* stream) = 0;
    virtual void preSave() const {}
    virtual void postSave() const {}
};

}  // namespace tavoro::emulation

// The host-memory entry of control entry 9, also the host memory id registry's registration;
// the layout is shared with the monitor.
struct AddressSpaceHostMemoryEntry {
    void* hva;
    uint64_t size;
    uint32_t register_fixed;  // non-zero: register under fixed_id
    uint64_t fixed_id;
    uint32_t caching;
};
static_assert(offsetof(AddressSpaceHostMemoryEntry, hva) == 0);
static_assert(offsetof(AddressSpaceHostMemoryEntry, size) == 8);
static_assert(offsetof(AddressSpaceHostMemoryEntry, register_fixed) == 16);
static_assert(offsetof(AddressSpaceHostMemoryEntry, fixed_id) == 24);
static_assert(offsetof(AddressSpaceHostMemoryEntry, caching) == 32);
static_assert(sizeof(AddressSpaceHostMemoryEntry) == 40);

using address_space_free_callback_t = void (*)(void* context, uint64_t guestPhysicalAddress);

struct address_space_device_control_ops {
    uint32_t (*addressSpaceNewHandle)();
    void (*addressSpaceReleaseHandle)(uint32_t handle);
    void (*addressSpaceSetPingInfo)(uint32_t handle, uint64_t pingInfoGpa);
    void (*addressSpacePing)(uint32_t handle);
    // 1 mapped, 0 refused.
    int (*addressSpaceMapMemory)(uint64_t gpa, void* ptr, uint64_t size);
    // 1 unmapped, 0 not found.
    int (*addressSpaceUnmapMemory)(uint64_t gpa, void* ptr, uint64_t size);
    void* (*addressSpaceHostPointerFor)(uint64_t gpa);
    tavoro::emulation::AddressSpaceDeviceContext* (*addressSpaceContextFor)(uint32_t handle);
    void (*addressSpaceReset)();
    // The registered id; 0 for an empty range (or a refusal).
    uint64_t (*addressSpaceAddHostMemory)(const AddressSpaceHostMemoryEntry* entry);
    void (*addressSpaceRemoveHostMemory)(uint64_t id);
    void (*addressSpacePingWithHostInfo)(uint32_t handle,
                                         tavoro::emulation::AddressSpaceDevicePingInfo* info);
    void (*addressSpaceAddFreeCallback)(void* context, uint64_t gpa,
                                        address_space_free_callback_t callback);
    void (*addressSpaceRunFreeCallbacks)(uint64_t gpa);
    const AddressSpaceHardwareFunctions* (*addressSpaceHardwareFuncs)();
    void (*addressSpaceNewContextFromInfo)(const tavoro::emulation::AddressSpaceCreateInfo* info);
};

// The monitor's hardware-functions record, addressed by position. Entries 0, 1 and 4 are not
// called by this library.
struct AddressSpaceHardwareFunctions {
    void* entry0;
    void* entry1;
    // Allocates a piece of the shared host region; 0 on success, the piece's offset in *offset.
    int (*allocSharedHostRegion)(uint64_t size, uint64_t* offset);
    // Frees the piece that starts at `offset`; 0 on success.
    int (*freeSharedHostRegion)(uint64_t offset);
    void* entry4;
    // Guest physical address at which the shared host region starts.
    uint64_t (*getPhysAddrStart)();
    // Allocates the piece at a given offset (a restore); 0 on success.
    int (*allocSharedHostRegionFixed)(uint64_t size, uint64_t offset);
};
