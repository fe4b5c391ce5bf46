#pragma once

// Host fences a guest exported as sync files, kept for reuse once the guest resets or destroys
// them: the sync thread may still be waiting on such a fence, so it is never reset or destroyed
// on the guest's behalf while it may be unsignaled. A pooled fence goes back into use only once
// it has signaled.

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace zandle_vk {

struct VulkanDispatch;

class ExternalFencePool {
public:
    // The device's table and host device; the pool logs each new largest size past
    // `initialMaxSize`, and holds at most `cap` fences that are not in use.
    static constexpr size_t kDefaultCap = 64;
    ExternalFencePool(VulkanDispatch* vk, VkDevice device, size_t initialMaxSize = 5,
                      size_t cap = kDefaultCap);
    // The pool must have been emptied (popAll) first: ending with fences still pooled is a
    // fault of its owner and ends the process.
    ~ExternalFencePool();
    ExternalFencePool(const ExternalFencePool&) = delete;
    ExternalFencePool& operator=(const ExternalFencePool&) = delete;

    // Pools the fence. Past the cap the oldest pooled fence `inUse` does not claim (every one
    // without it) leaves the pool and is returned for the caller to destroy; null otherwise.
    // `inUse` is called with the pool's lock held and takes no lock but leaf ones.
    VkFence add(VkFence fence, const std::function<bool(VkFence)>& inUse = nullptr);
    // The first pooled fence that has signaled, taken out of the pool and reset unless
    // `createInfo` asks for a signaled fence; null when none has signaled. A lost device ends
    // the process through the checked-result path; any other failed host call leaves the fence
    // pooled and answers null.
    VkFence pop(const VkFenceCreateInfo* createInfo);
    // Every pooled fence in the order added; the pool is left empty.
    std::vector<VkFence> popAll();
    size_t size() const;

private:
    VulkanDispatch* const mVk;
    const VkDevice mDevice;
    mutable std::mutex mLock;
    std::vector<VkFence> mFences;
    size_t mMaxSize;
    const size_t mCap;
};

}  // namespace zandle_vk
