#include "stream-servers/vulkan/ReadStreamPool.h"

#include "stream-servers/vulkan/BoxedHandleManager.h"

namespace zandle_vk {

namespace {
void giveBackToPool(VulkanMemReadingStream* stream) { ReadStreamPool::get().push(stream); }
}  // namespace

ReadStreamPool& ReadStreamPool::get() {
    // Never destroyed: a render thread may still give a stream back while the process exits.
    // From its first use on, the registry hands it the streams of deleted command buffers; a
    // box gets a stream only from here, so none is deleted before that.
    static ReadStreamPool* pool = [] {
        ReadStreamPool* made = new ReadStreamPool;
        boxedHandleManager().setReadStreamRelease(&giveBackToPool);
        return made;
    }();
    return *pool;
}

ReadStreamPool::ReadStreamPool() { mStreams.reserve(kMaxIdleStreams); }

ReadStreamPool::~ReadStreamPool() = default;

VulkanMemReadingStream* ReadStreamPool::pop() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mStreams.empty()) {
            VulkanMemReadingStream* stream = mStreams.back().release();
            mStreams.pop_back();
            return stream;
        }
    }
    return new VulkanMemReadingStream(nullptr);
}

void ReadStreamPool::push(VulkanMemReadingStream* stream) {
    if (!stream) return;
    std::unique_ptr<VulkanMemReadingStream> owned(stream);
    owned->setBuf(nullptr, 0);
    owned->clearPool();
    owned->unsetHandleMapping();
    std::lock_guard<std::mutex> lock(mLock);
    if (mStreams.size() < kMaxIdleStreams) mStreams.push_back(std::move(owned));
    // else: destroyed on the way out, after the lock is released
}

size_t ReadStreamPool::idleCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStreams.size();
}

}  // namespace zandle_vk
