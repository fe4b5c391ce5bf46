#include "stream-servers/vulkan/VkQsriTimeline.h"

#include <cstdio>
#include <string>

#include "base/Log.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {

QsriWaitFencePool::QsriWaitFencePool(VulkanDispatch* vk, VkDevice device)
    : mVk(vk), mDevice(device) {}

QsriWaitFencePool::~QsriWaitFencePool() {
    std::lock_guard<std::mutex> hold(mLock);
    if (mClosed) return;
    if (!mInUse.empty()) {
        fprintf(stderr, "%s(%s:%d): %zu VkFences are still being used when destroying the Qsri "
                "fence pool.\n", "~QsriWaitFencePool", __FILE__, __LINE__, mInUse.size());
    }
    for (VkFence fence : mAvailable) mVk->vkDestroyFence(mDevice, fence, nullptr);
}

VkFence QsriWaitFencePool::getFenceFromPool() {
    std::lock_guard<std::mutex> hold(mLock);
    if (mClosed) return VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    if (!mAvailable.empty()) {
        fence = mAvailable.back();
        mAvailable.pop_back();
        const VkResult result = mVk->vkResetFences(mDevice, 1, &fence);
        if (result != VK_SUCCESS) {
            // A fence that cannot be reset is not used again: a new one takes its place.
            ERR("Fail to reset Qsri VkFence: %d(%s); making a new fence.", int(result),
                vkEnumText(result));
            mVk->vkDestroyFence(mDevice, fence, nullptr);
            fence = VK_NULL_HANDLE;
        }
    }
    if (fence == VK_NULL_HANDLE) {
        VkFenceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        if (mVk->vkCreateFence(mDevice, &info, nullptr, &fence) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
    }
    mInUse.insert(fence);
    return fence;
}

void QsriWaitFencePool::returnFence(VkFence fence) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mClosed) return;
    if (!mInUse.erase(fence)) {
        NIMBREL_FATAL_GENERIC() << "Return an unmanaged Qsri VkFence back to the pool.";
    }
    mAvailable.push_back(fence);
}

VkResult QsriWaitFencePool::waitForFence(VkFence fence, uint64_t timeoutNs) {
    PFN_vkWaitForFences wait = nullptr;
    {
        // The table is read under the lock: once abandon() returned, no wait reaches it.
        std::lock_guard<std::mutex> hold(mLock);
        if (mClosed || !mInUse.count(fence)) return VK_SUCCESS;
        wait = mVk->vkWaitForFences;
        ++mWaiters;
    }
    const VkResult result = wait(mDevice, 1, &fence, VK_FALSE, timeoutNs);
    std::lock_guard<std::mutex> hold(mLock);
    if (--mWaiters == 0) mWaitersGone.notify_all();
    return result;
}

void QsriWaitFencePool::close() {
    std::unique_lock<std::mutex> lock(mLock);
    if (mClosed) return;
    mClosed = true;
    // The queues are idle, so the waits in progress end at once.
    mWaitersGone.wait(lock, [this] { return mWaiters == 0; });
    for (VkFence fence : mAvailable) mVk->vkDestroyFence(mDevice, fence, nullptr);
    for (VkFence fence : mInUse) mVk->vkDestroyFence(mDevice, fence, nullptr);
    mAvailable.clear();
    mInUse.clear();
}

size_t QsriWaitFencePool::inUseCount() {
    std::lock_guard<std::mutex> hold(mLock);
    return mInUse.size();
}

VkQsriTimeline::~VkQsriTimeline() {
    std::map<uint64_t, Callback> pending;
    {
        std::lock_guard<std::mutex> hold(mLock);
        pending.swap(mPendingCallbacks);
    }
    if (pending.empty()) return;
    std::string line = std::to_string(pending.size()) +
                       " pending QSRI callbacks found when destroying the timeline, waiting for: ";
    for (auto& [request, callback] : pending) {
        line += std::to_string(request) + ", ";
        if (callback) callback();
    }
    line += "just call all of callbacks.";
    ERR("%s", line.c_str());
}

void VkQsriTimeline::registerCallbackForNextPresent(Callback callback) {
    std::unique_lock<std::mutex> lock(mLock);
    mPendingCallbacks.emplace(mRequestCount++, std::move(callback));
    pollLocked();
    deliver(lock);
}

void VkQsriTimeline::signalNextPresentAndPoll() {
    std::unique_lock<std::mutex> lock(mLock);
    ++mPresentCount;
    pollLocked();
    deliver(lock);
}

void VkQsriTimeline::pollLocked() {
    auto end = mPendingCallbacks.lower_bound(mPresentCount);
    for (auto it = mPendingCallbacks.begin(); it != end; ++it) mDue.push_back(std::move(it->second));
    mPendingCallbacks.erase(mPendingCallbacks.begin(), end);
}

void VkQsriTimeline::deliver(std::unique_lock<std::mutex>& lock) {
    if (mDelivering) return;
    mDelivering = true;
    while (!mDue.empty()) {
        Callback callback = std::move(mDue.front());
        mDue.pop_front();
        lock.unlock();
        if (callback) callback();
        lock.lock();
    }
    mDelivering = false;
}

void waitForQsriFence(QsriWaitFencePool& pool, VkFence fence) {
    const VkResult result = pool.waitForFence(fence, kQsriFenceWaitNs);
    if (result == VK_TIMEOUT) {
        fprintf(stderr, "%s(%s:%d): Timeout when waiting for the Qsri fence.\n", "operator()",
                __FILE__, __LINE__);
    } else if (result != VK_SUCCESS) {
        ERR("Failed to wait for QSRI fence: %s\n", vkEnumText(result));
        // Only a lost device ends the process; the release still completes otherwise.
        if (result == VK_ERROR_DEVICE_LOST) NIMBREL_VK_CHECK(result);
    }
    pool.returnFence(fence);
}

}  // namespace zandle_vk
