#pragma once

// What a native buffer keeps to learn when its queue-signal-release work is done: a pool of host
// fences for the release submissions, and a timeline that counts finished releases and runs the
// callbacks registered against them.

#include <vulkan/vulkan_core.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace zandle_vk {

struct VulkanDispatch;

// Host fences of one device, reused from one release to the next: a fence is reset when it is
// taken again, not when it comes back. A leaf lock guards the pool.
class QsriWaitFencePool {
public:
    QsriWaitFencePool(VulkanDispatch* vk, VkDevice device);
    ~QsriWaitFencePool();
    QsriWaitFencePool(const QsriWaitFencePool&) = delete;
    QsriWaitFencePool& operator=(const QsriWaitFencePool&) = delete;

    // An unsignalled fence now in use; a pooled fence whose reset fails is replaced by a new one.
    // Null when the host cannot make a fence or the pool was closed.
    VkFence getFenceFromPool();
    // Ends the process for a fence the pool did not hand out (after close(), fences are gone and
    // returns are ignored).
    void returnFence(VkFence fence);
    // Waits for a fence in use up to the timeout; VK_SUCCESS at once once the pool is closed.
    VkResult waitForFence(VkFence fence, uint64_t timeoutNs);
    // With the device's queues idle: lets the waits in progress end, then destroys every fence,
    // in use or not. The pool hands out nothing afterwards.
    void close();
    // Forgets every fence without a host call (the device's table may go next); waits that
    // start afterwards return VK_SUCCESS at once, one in progress no longer reads the table.
    // Inline: the decoder state's tables call it from the library below this one's.
    void abandon() {
        std::lock_guard<std::mutex> hold(mLock);
        mClosed = true;
        mAvailable.clear();
        mInUse.clear();
    }
    size_t inUseCount();

private:
    std::mutex mLock;
    std::condition_variable mWaitersGone;
    VulkanDispatch* mVk;
    VkDevice mDevice;
    std::vector<VkFence> mAvailable;
    std::unordered_set<VkFence> mInUse;
    uint32_t mWaiters = 0;
    bool mClosed = false;
};

// The releases of one native buffer that finished, and the callbacks waiting for the next ones.
// The k-th registered callback (from 0) runs once k + 1 releases finished: at the release that
// completes it, or during its registration when they finished before. Callbacks run in
// registration order, never under the timeline's lock, so one may register again.
class VkQsriTimeline {
public:
    using Callback = std::function<void()>;
    VkQsriTimeline() = default;
    // Runs the callbacks still waiting, with one error line naming their request numbers.
    ~VkQsriTimeline();
    VkQsriTimeline(const VkQsriTimeline&) = delete;
    VkQsriTimeline& operator=(const VkQsriTimeline&) = delete;

    void registerCallbackForNextPresent(Callback callback);
    // One more release finished.
    void signalNextPresentAndPoll();

private:
    // Moves the callbacks that are due into the delivery queue; the lock is held.
    void pollLocked();
    // Runs the delivery queue unless another call up the stack or on another thread does.
    void deliver(std::unique_lock<std::mutex>& lock);

    std::mutex mLock;
    std::map<uint64_t, Callback> mPendingCallbacks;
    std::deque<Callback> mDue;
    bool mDelivering = false;
    uint64_t mPresentCount = 0;
    uint64_t mRequestCount = 0;
};

// The release's fence-wait step: waits up to 3 s for the release fence (a timeout is printed and
// passes; a lost device ends the process, other failures are logged), then gives the fence back.
void waitForQsriFence(QsriWaitFencePool& pool, VkFence fence);
constexpr uint64_t kQsriFenceWaitNs = 3000000000ull;

}  // namespace zandle_vk
