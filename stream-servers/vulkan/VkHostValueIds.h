#pragma once

// Host values a guest holds by id rather than by value: objects that are not boxed handles (a
// private-data slot, for one) get an id of one process-wide table, which keeps the host device
// the object belongs to and the host object itself. The guest never sees the host value and an
// id it invents resolves to nothing. Ids are never reused.
//
// Also here: an object handle given with its VkObjectType (private data, debug names) turned into
// the host handle through the box registry.

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zandle_vk {

enum class HostValueKind : uint8_t {
    PrivateDataSlot = 1,
    // Host objects of commands that hand them out as plain values (VkDecoderHostIds.h), keyed
    // by the function table of the command's first handle instead of a host device.
    HostObject = 2,
};

class HostValueIds {
public:
    // The table of the process.
    static HostValueIds& get();

    // A new id for `hostObject` of `hostDevice`; 0 when the ids are used up.
    uint64_t add(HostValueKind kind, VkDevice hostDevice, uint64_t hostObject);
    // The host object of `id` when the id is of `kind` and belongs to `hostDevice`.
    bool find(uint64_t id, HostValueKind kind, VkDevice hostDevice, uint64_t* hostObject) const;
    // As find, and the id is gone.
    bool remove(uint64_t id, HostValueKind kind, VkDevice hostDevice, uint64_t* hostObject);
    // Drops every id of `hostDevice` of `kind`; gives their host objects.
    std::vector<uint64_t> removeDevice(HostValueKind kind, VkDevice hostDevice);
    size_t size() const;

private:
    struct Entry {
        HostValueKind kind;
        VkDevice device;
        uint64_t object;
    };
    mutable std::mutex mLock;
    std::unordered_map<uint64_t, Entry> mEntries;
    uint64_t mNext = 1;
};

// The host handle of a guest's `objectHandle` of `objectType`: true with it in `host` when the
// value is a live boxed handle of that type; false for 0, an unknown or mistyped value, or a type
// the registry does not box.
bool hostObjectOfType(VkObjectType objectType, uint64_t objectHandle, uint64_t* host);

}  // namespace zandle_vk
