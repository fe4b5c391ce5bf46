/*
 * Turns host Vulkan handles into boxed handles, resolves boxes back to their function tables, and
 * empties the decoder's records before a snapshot load. Both box makers go through
 * newGlobalHandle, which takes the next saved value while a snapshot list has one left and reports
 * the new box to the calling thread's sink. Lookups and deletes compare the type tag before they
 * touch the registry. The snapshot list and its cursor are shared by the threads that box handles
 * and have their own lock, apart from the records' global lock.
 */
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/Log.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkNativeBuffer.h"
#include "stream-servers/vulkan/VkUnresolvedHandleSink.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

namespace zandle_vk {

namespace {
// Item words the hot paths read alone.
constexpr size_t kDispatchWord = offsetof(BoxedHandleInfo, dispatch) / 8;
// The store is read by 8-byte word index, so a field at an offset that is no multiple of 8 would
// be read from the wrong place: offset 12 would give word 1, which starts at byte 8.
static_assert(offsetof(BoxedHandleInfo, underlying) % 8 == 0 &&
              offsetof(BoxedHandleInfo, dispatch) % 8 == 0);

bool lookupWord(uint64_t boxed, uint16_t typeTag, size_t word, uint64_t* out) {
    return boxed != 0 && boxedHandleTypeTag(boxed) == typeTag &&
           boxedHandleManager().store.getWord(boxed, word, out);
}
}  // namespace

namespace {
// Relaxed order is enough because the counter is a tally and publishes no other data.
std::atomic<uint64_t> gRequiredNullHandles{0};
}  // namespace

uint64_t requiredNullHandleCount() {
    return gRequiredNullHandles.load(std::memory_order_relaxed);
}

// Returns 0 on every path; `failure` decides only what is logged and marked. For a null box,
// Required counts, logs and marks it, LineAndMark logs without marking, and LineAndMarkUnlessNull
// does neither.
uint64_t unboxFailed(uint64_t boxed, UnboxFailure failure, const char* function,
                     const char* typeName) {
    if (failure == UnboxFailure::Required && boxed == 0) {
        gRequiredNullHandles.fetch_add(1, std::memory_order_relaxed);
        ERR("%s: a null %s where Vulkan requires one.", function, typeName);
        markUnresolvedHandle(typeName, 0);
        return 0;
    }
    if (failure == UnboxFailure::LineAndMark || failure == UnboxFailure::Required ||
        (failure == UnboxFailure::LineAndMarkUnlessNull && boxed != 0)) {
        ERR("%s: Unbox %p failed, not found.", function, reinterpret_cast<void*>(boxed));
    }
    if (failure != UnboxFailure::Silent && boxed != 0) markUnresolvedHandle(typeName, boxed);
    return 0;
}

// Reads just the dispatch word, not the whole item. A null box fails the lookup too, so it is
// logged and marked like an unknown one.
VulkanDispatch* dispatchOfHandle(uint64_t boxed, uint16_t typeTag, const char* function,
                                 const char* typeName) {
    uint64_t table = 0;
    if (lookupWord(boxed, typeTag, kDispatchWord, &table)) {
        return reinterpret_cast<VulkanDispatch*>(static_cast<uintptr_t>(table));
    }
    ERR("%s: err not found boxed %p", function, reinterpret_cast<void*>(boxed));
    markUnresolvedHandle(typeName, boxed);
    return nullptr;
}

// With a null `dispatch` the box owns the new table whatever `ownDispatch` says.
uint64_t newBoxedDispatchable(uint64_t underlying, VulkanDispatch* dispatch, bool ownDispatch,
                              uint16_t typeTag) {
    VulkanDispatch* made = nullptr;
    if (!dispatch) {
        dispatch = made = new VulkanDispatch{};
        ownDispatch = true;
    }
    BoxedHandleInfo info;
    info.underlying = underlying;
    info.dispatch = dispatch;
    info.ownDispatch = ownDispatch;
    info.ordering = new OrderingRecord();
    const uint64_t boxed = VkDecoderGlobalState::get()->impl()->newGlobalHandle(info, typeTag);
    // The registry refused the box, so nothing else holds the ordering record or the table made
    // here. A table passed in stays with the caller, even with `ownDispatch` set; `made` is null
    // then and the delete does nothing.
    if (boxed == 0) {
        releaseOrderingRecord(info.ordering);
        delete made;
    }
    return boxed;
}

uint64_t newBoxedNonDispatchable(uint64_t underlying, uint16_t typeTag) {
    BoxedHandleInfo info;
    info.underlying = underlying;
    return VkDecoderGlobalState::get()->impl()->newGlobalHandle(info, typeTag);
}

// Returns a reference so that a caller can set or reset the pointer. It is per thread: boxes made
// on other threads do not reach this list.
std::vector<uint64_t>*& boxedHandleSink() {
    thread_local std::vector<uint64_t>* tSink = nullptr;
    return tSink;
}

std::atomic<DestroyedHandlesSink>& destroyedHandlesSink() {
    static std::atomic<DestroyedHandlesSink> sSink{nullptr};
    return sSink;
}

// A box whose tag names another type is left in place.
void deleteHandle(uint64_t boxed, uint16_t typeTag) {
    if (boxed != 0 && boxedHandleTypeTag(boxed) == typeTag) {
        boxedHandleManager().removeHandle(boxed);
    }
}

}  // namespace zandle_vk

using zandle_vk::BoxedHandleInfo;

VkDecoderGlobalState::Impl* VkDecoderGlobalState::impl() {
    // One per process, like the state itself; never destroyed.
    static Impl* const sImpl = new Impl();
    return sImpl;
}

size_t VkDecoderGlobalState::setCreatedHandlesForSnapshotLoad(const uint8_t* buffer,
                                                              size_t length) {
    return impl()->setCreatedHandlesForSnapshotLoad(buffer, length);
}

void VkDecoderGlobalState::clearCreatedHandlesForSnapshotLoad() {
    impl()->clearCreatedHandlesForSnapshotLoad();
}

// Saved values are handed out strictly in order, so a replay has to create its boxes in the order
// of the list. With two values left, two calls take them and the third gets a new one.
uint64_t VkDecoderGlobalState::Impl::newGlobalHandle(const BoxedHandleInfo& info,
                                                     uint16_t typeTag) {
    std::optional<uint64_t> fixed;
    {
        std::lock_guard<std::mutex> lock(mSnapshotLock);
        if (mCreatedHandlesForSnapshotLoadIndex < mCreatedHandlesForSnapshotLoad.size()) {
            fixed = mCreatedHandlesForSnapshotLoad[mCreatedHandlesForSnapshotLoadIndex++];
        }
    }
    // Runs after the snapshot lock is released. The cursor has already moved, so a refused
    // registration still uses up its saved value.
    const uint64_t boxed = zandle_vk::boxedHandleManager().registerHandle(info, typeTag, fixed);
    if (std::vector<uint64_t>* sink = zandle_vk::boxedHandleSink(); sink && boxed) {
        sink->push_back(boxed);
    }
    return boxed;
}

// Reads a 32-bit byte count followed by 8-byte handles and returns the bytes consumed: a count of
// 16 gives two handles and returns 20. An empty list returns 4, which tells it apart from a
// failure's 0. The old list is dropped first, so a failure leaves none.
size_t VkDecoderGlobalState::Impl::setCreatedHandlesForSnapshotLoad(const uint8_t* buffer,
                                                                    size_t length) {
    std::lock_guard<std::mutex> lock(mSnapshotLock);
    mCreatedHandlesForSnapshotLoad.clear();
    mCreatedHandlesForSnapshotLoadIndex = 0;
    uint32_t bytes = 0;
    if (!buffer || length < sizeof(bytes)) {
        ERR("snapshot load: the list of boxed handles needs 4 bytes, the buffer has %zu",
            length);
        return 0;
    }
    memcpy(&bytes, buffer, sizeof(bytes));
    // `length` is at least 4 here, so the subtraction cannot wrap.
    if (bytes > length - sizeof(bytes)) {
        ERR("snapshot load: the list of boxed handles claims %u bytes, the buffer has %zu",
            bytes, length - sizeof(bytes));
        return 0;
    }
    const size_t count = bytes / 8;
    mCreatedHandlesForSnapshotLoad.resize(count);
    // Copied with memcpy because the values start 4 bytes into the buffer and may not be aligned
    // for uint64_t.
    if (count) memcpy(mCreatedHandlesForSnapshotLoad.data(), buffer + sizeof(bytes), count * 8);
    return sizeof(bytes) + count * 8;
}

void VkDecoderGlobalState::Impl::clearCreatedHandlesForSnapshotLoad() {
    std::lock_guard<std::mutex> lock(mSnapshotLock);
    mCreatedHandlesForSnapshotLoad.clear();
    mCreatedHandlesForSnapshotLoadIndex = 0;
}

void VkDecoderGlobalState::Impl::waitForFinalSteps() {
    // A final step may give a host destroy that waits past the direct driver calls, and such a
    // destroy may retire another life.
    do {
        // Both waits repeat until nothing is pending, since a destroy finished in the second wait
        // can queue a new final step after the first has returned.
        pendingFinalSteps.waitForAll();
        zandle_vk::waitPastDriverCalls();
    } while (pendingFinalSteps.pending() != 0);
}

void VkDecoderGlobalState::Impl::clear() {
    // What a retired life left to its last user needs these records and tables: it runs first
    // (the caller holds no lock).
    waitForFinalSteps();
    // The records go with the boxes; the host objects are the snapshot's to make again.
    // Staging buffers of CPU-decoded uploads free their memory through their device's
    // allocator, so they go while the devices' records are still there.
    for (auto& entry : commandBufferInfo) entry.second.astcStagingBuffers.clear();
    // Native-buffer release work still queued on the sync thread keeps its record, but not
    // the device table it would wait through, which goes with the boxes.
    for (auto& entry : imageInfo) {
        // Null for images that are not backed by a native buffer.
        if (entry.second.nativeBufferInfo) {
            zandle_vk::abandonTavoroNativeBufferImage(entry.second.nativeBufferInfo.get());
        }
    }
    instanceInfo.clear();
    physicalDeviceInfo.clear();
    deviceInfo.clear();
    imageInfo.clear();
    imageViewInfo.clear();
    samplerInfo.clear();
    shaderModuleInfo.clear();
    pipelineCacheInfo.clear();
    pipelineInfo.clear();
    pipelineLayoutDevice.clear();
    renderPassInfo.clear();
    framebufferInfo.clear();
    commandBufferInfo.clear();
    commandPoolInfo.clear();
    deviceToPhysicalDevice.clear();
    physicalDeviceToInstance.clear();
    queueInfo.clear();
    bufferInfo.clear();
    // Each record's stamp raises memoryRecordGeneration as it goes, which makes the answers that
    // memory queries keep per thread stale.
    memoryInfo.clear();
    // Destroying a record closes the exported fd it owns.
    semaphoreInfo.clear();
    fenceInfo.clear();
    externalSemaphoresById.clear();
    nextSemaphoreId = 1;
    descriptorUpdateTemplateInfo.clear();
    descriptorSetInfo.clear();
    descriptorPoolInfo.clear();
    descriptorSetLayoutInfo.clear();
    bufferViewInfo.clear();
    {
        std::lock_guard<std::mutex> lock(mSnapshotLock);
        // Only the cursor is rewound; the values stay, so a list set before this call serves the
        // boxes made after it from its first entry.
        mCreatedHandlesForSnapshotLoadIndex = 0;
    }
    // Comes after the records because dropping them can still call the registry: the end of a
    // DeviceLife releases its function table there.
    zandle_vk::boxedHandleManager().clear();
}
