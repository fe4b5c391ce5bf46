/*
 * Keeps fences in a vector in the order they were added, under one mutex. Callers hand a fence
 * over with add and take one back with pop, which polls the host for each fence's status and
 * doesn't wait. A fence returned by add, pop or popAll has left the vector, so the caller owns it
 * from then on.
 */
#include "stream-servers/vulkan/ExternalFencePool.h"

#include "base/Log.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {

ExternalFencePool::ExternalFencePool(VulkanDispatch* vk, VkDevice device, size_t initialMaxSize,
                                     size_t cap)
    : mVk(vk), mDevice(device), mMaxSize(initialMaxSize), mCap(cap) {}

ExternalFencePool::~ExternalFencePool() {
    if (!mFences.empty()) {
        NIMBREL_FATAL_GENERIC() << "External fence pool for device " << mDevice
                                << " destroyed but " << mFences.size()
                                << " fences still not destroyed.";
    }
}

VkFence ExternalFencePool::add(VkFence fence, const std::function<bool(VkFence)>& inUse) {
    std::lock_guard<std::mutex> hold(mLock);
    mFences.push_back(fence);
    if (mFences.size() > mCap) {
        // The new fence is already at the back, so it is itself returned when all older ones are
        // in use. With a cap of 3 and only the oldest of four busy, the second leaves.
        for (auto it = mFences.begin(); it != mFences.end(); ++it) {
            if (inUse && inUse(*it)) continue;
            const VkFence evicted = *it;
            mFences.erase(it);
            return evicted;
        }
    }
    // Reached only when nothing was evicted. Starting from 5, the sixth fence logs and raises the
    // mark to 6; shrinking and refilling to 6 stays silent.
    if (mFences.size() > mMaxSize) {
        INFO("External fence pool for %p has increased to size %d", mDevice,
             static_cast<int>(mFences.size()));
        mMaxSize = mFences.size();
    }
    return VK_NULL_HANDLE;
}

VkFence ExternalFencePool::pop(const VkFenceCreateInfo* createInfo) {
    VkFence fence = VK_NULL_HANDLE;
    {
        std::lock_guard<std::mutex> hold(mLock);
        for (auto it = mFences.begin(); it != mFences.end(); ++it) {
            const VkResult status = mVk->vkGetFenceStatus(mDevice, *it);
            if (status == VK_SUCCESS) {
                fence = *it;
                // Once erased, the fence can't be picked by a concurrent pop, so the reset below
                // runs without the lock.
                mFences.erase(it);
                break;
            }
            if (status == VK_NOT_READY) continue;
            if (status == VK_ERROR_DEVICE_LOST) {
                ::cindra::checkVkResult(status, __FILE__, "operator()", __LINE__);
            }
            ERR("External fence pool for %p: status of fence %p failed: %d", mDevice,
                reinterpret_cast<void*>(*it), status);
        }
    }
    if (!fence) return VK_NULL_HANDLE;
    if (createInfo && (createInfo->flags & VK_FENCE_CREATE_SIGNALED_BIT)) return fence;
    const VkResult reset = mVk->vkResetFences(mDevice, 1, &fence);
    if (reset == VK_SUCCESS) return fence;
    if (reset == VK_ERROR_DEVICE_LOST) ::cindra::checkVkResult(reset, __FILE__, "pop", __LINE__);
    ERR("External fence pool for %p: reset of fence %p failed: %d", mDevice,
        reinterpret_cast<void*>(fence), reset);
    std::lock_guard<std::mutex> hold(mLock);
    // At the front, it is the first fence the next pop checks.
    mFences.insert(mFences.begin(), fence);
    return VK_NULL_HANDLE;
}

std::vector<VkFence> ExternalFencePool::popAll() {
    std::lock_guard<std::mutex> hold(mLock);
    std::vector<VkFence> out;
    out.swap(mFences);
    return out;
}

size_t ExternalFencePool::size() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mFences.size();
}

}  // namespace zandle_vk
