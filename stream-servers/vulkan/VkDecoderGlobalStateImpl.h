#pragma once

// The decoder state's implementation object, as the boxed-handle registry meets it: the
// registration of every box (with the snapshot load's list of values to reuse), the clearing
// before a load, and the member box functions it holds itself.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleLookup.h"
#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace zandle_vk {

// The shared steps of the box functions that create, delete and dispatch (the lookup's are in
// BoxedHandleLookup.h).
// The box's function table; null, the dispatch line and a mark when it does not resolve.
VulkanDispatch* dispatchOfHandle(uint64_t boxed, uint16_t typeTag, const char* function,
                                 const char* typeName);
// A dispatchable box: the table (a new zero-filled one when null) and a new ordering record.
uint64_t newBoxedDispatchable(uint64_t underlying, VulkanDispatch* dispatch, bool ownDispatch,
                              uint16_t typeTag);
uint64_t newBoxedNonDispatchable(uint64_t underlying, uint16_t typeTag);
// Drops the box when `boxed` resolves as a handle of the tag's type; otherwise nothing.
void deleteHandle(uint64_t boxed, uint16_t typeTag);

}  // namespace zandle_vk

#define NIMBREL_VK_IMPL_BOX_DISPATCHABLE(T, tag) void delete_##T(T boxed);
#define NIMBREL_VK_IMPL_BOX_NON_DISPATCHABLE(T, tag) T unbox_##T(T boxed);

struct VkDecoderGlobalState::Impl {
    // Registers a box: under the next value of the snapshot load's list while one is left,
    // otherwise under a new value. 0 when the store refuses.
    uint64_t newGlobalHandle(const zandle_vk::BoxedHandleInfo& info, uint16_t typeTag);

    size_t setCreatedHandlesForSnapshotLoad(const uint8_t* buffer, size_t length);
    void clearCreatedHandlesForSnapshotLoad();
    // Before a snapshot load: the list's cursor goes back to its start and the registry forgets
    // every box.
    void clear();

    // The member unbox of non-dispatchable types (the line for 0 as well) and the member delete
    // of dispatchable ones.
    NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(NIMBREL_VK_IMPL_BOX_DISPATCHABLE)
    NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(NIMBREL_VK_IMPL_BOX_NON_DISPATCHABLE)

private:
    std::mutex mSnapshotLock;
    std::vector<uint64_t> mCreatedHandlesForSnapshotLoad;
    size_t mCreatedHandlesForSnapshotLoadIndex = 0;
};
