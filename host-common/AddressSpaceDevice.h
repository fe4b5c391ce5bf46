#pragma once

// The address-space device: the registry of contexts by handle, the guest physical ranges mapped
// to host memory, the callbacks run when the guest frees an address, and the 16-entry control
// table through which the monitor, the renderer and the contexts reach it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host-common/AddressSpaceService.h"

struct QTavoroVmOperations;

namespace tavoro::emulation {

// The factory of device types 0, 1, 5, 6 and 10; null for any other type.
std::unique_ptr<AddressSpaceDeviceContext> addressSpaceCreateContext(
    const AddressSpaceCreateInfo& create);

class AddressSpaceDeviceRegistry {
public:
    // Process-wide, created on first use and never destroyed.
    static AddressSpaceDeviceRegistry& get();

    uint32_t newHandle();
    void releaseHandle(uint32_t handle);
    void setPingInfo(uint32_t handle, uint64_t pingInfoGpa);
    void ping(uint32_t handle);
    void pingWithHostInfo(uint32_t handle, AddressSpaceDevicePingInfo* info);
    void newContextFromInfo(const AddressSpaceCreateInfo& create);
    AddressSpaceDeviceContext* contextFor(uint32_t handle);
    void reset();

    int mapMemory(uint64_t gpa, void* host, uint64_t size);
    int unmapMemory(uint64_t gpa, uint64_t size);
    void* hostPointerFor(uint64_t gpa);

    void addFreeCallback(void* context, uint64_t gpa, address_space_free_callback_t callback);
    void runFreeCallbacks(uint64_t gpa);

    // 0.
    int save(tavoro::base::Stream* stream);
    // 0 on success; 1, with the device left empty, when the saved state cannot be restored.
    int load(tavoro::base::Stream* stream);

private:
    struct Entry {
        void* pingInfo = nullptr;
        uint64_t pingInfoGpa = 0;
        std::unique_ptr<AddressSpaceDeviceContext> context;
    };
    struct Mapping {
        void* host;
        uint64_t size;
    };
    struct FreeCallback {
        void* context;
        address_space_free_callback_t callback;
    };
    using Contexts = std::unordered_map<uint32_t, Entry>;

    void pingLocked(Entry& entry, AddressSpaceDevicePingInfo* info);
    bool loadEntries(tavoro::base::Stream* stream, uint32_t* nextHandle, Contexts* contexts);

    std::mutex mContextsLock;
    uint32_t mNextHandle = 1;
    Contexts mContexts;
    std::map<uint64_t, std::vector<FreeCallback>> mFreeCallbacks;
    std::mutex mMappingsLock;
    std::map<uint64_t, Mapping> mMappings;
};

}  // namespace tavoro::emulation

// The control table the monitor and the renderer use.
const address_space_device_control_ops* addressSpaceDeviceOps();

// Set by the monitor's side before the first guest connects.
void addressSpaceSetVmOps(const QTavoroVmOperations* vmOps);
const QTavoroVmOperations* addressSpaceVmOps();
// Returns the record installed before.
const AddressSpaceHardwareFunctions* addressSpaceSetHardwareFuncs(
    const AddressSpaceHardwareFunctions* funcs);
const AddressSpaceHardwareFunctions* addressSpaceHardwareFuncs();
