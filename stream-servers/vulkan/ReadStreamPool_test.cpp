/*
 * Tests the stream pool on its own and through the command-buffer boxes that feed it. The first
 * test uses the process-wide pool, whose contents outlast a test, and so compares counts with an
 * earlier reading; the others fill a local pool that starts empty. A popped stream belongs to the
 * caller until it is pushed or handed to a box, so each test accounts for the streams it takes.
 */
#include "stream-servers/vulkan/ReadStreamPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace zandle_vk {
namespace {

// host is a bare number cast to a handle. The return value is the box, which firstFlush casts back
// to the key of the handle store.
VkCommandBuffer newCommandBuffer(uint64_t host) {
    return VkDecoderGlobalState::get()->new_boxed_VkCommandBuffer(
        reinterpret_cast<VkCommandBuffer>(static_cast<uintptr_t>(host)), nullptr, false);
}

// What a flush handler does on a command buffer's first flush: take a stream, keep it in the box.
VulkanMemReadingStream* firstFlush(VkCommandBuffer commandBuffer) {
    const uint64_t boxed = reinterpret_cast<uintptr_t>(commandBuffer);
    std::optional<BoxedHandleInfo> info = boxedHandleManager().store.get(boxed);
    if (!info) return nullptr;
    info->readStream = ReadStreamPool::get().pop();
    // info is a local object, so the stream reaches the box through this update. Without it,
    // deleting the command buffer would find no stream to give back.
    boxedHandleManager().store.update(boxed, *info);
    return info->readStream;
}

TEST(ReadStreamPoolTest, ADeletedCommandBuffersStreamServesTheNextFirstFlush) {
    ReadStreamPool& pool = ReadStreamPool::get();
    const VkCommandBuffer flushed = newCommandBuffer(0xC1);
    const VkCommandBuffer neverFlushed = newCommandBuffer(0xC2);
    VulkanMemReadingStream* stream = firstFlush(flushed);
    ASSERT_NE(stream, nullptr);
    // Read after the pop, so at most 99 streams are idle and the cap cannot swallow the one given
    // back below.
    const size_t idle = pool.idleCount();

    VkDecoderGlobalState::get()->delete_VkCommandBuffer(neverFlushed);
    EXPECT_EQ(pool.idleCount(), idle);  // nothing to give back
    delete_VkCommandBuffer(flushed);
    EXPECT_EQ(pool.idleCount(), idle + 1);

    const VkCommandBuffer next = newCommandBuffer(0xC3);
    EXPECT_EQ(firstFlush(next), stream);
    delete_VkCommandBuffer(next);
}

TEST(ReadStreamPoolTest, GivesBackTheLastStreamReturnedResetToANewStreamsState) {
    ReadStreamPool pool;
    VulkanMemReadingStream* first = pool.pop();  // empty pool: a new stream
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getBuf(), nullptr);

    // Leave traces of use: a buffer, a failure, a mark, pool memory and a foreign mapping.
    std::vector<uint8_t> commands(16);
    DefaultHandleMapping foreign;
    first->setBuf(commands.data(), commands.size());
    void* block = nullptr;
    first->alloc(&block, 64);
    // Position 17 is past the end of the 16-byte buffer; this is the failure that push has to
    // clear.
    first->setReadPos(17);
    first->markUnresolvedHandle("VkBuffer", 5);
    first->setHandleMapping(&foreign);

    // first is still out, so this is another new stream. Pushing it before first leaves first on
    // top.
    VulkanMemReadingStream* second = pool.pop();
    pool.push(second);
    pool.push(first);
    EXPECT_EQ(pool.idleCount(), 2u);
    EXPECT_EQ(pool.pop(), first);  // last in, first out
    EXPECT_EQ(first->getBuf(), nullptr);
    EXPECT_FALSE(first->failed());
    EXPECT_FALSE(first->hasUnresolvedHandle());
    EXPECT_EQ(first->poolBytesUsed(), 0u);
    EXPECT_NE(first->handleMapping(), &foreign);
    EXPECT_EQ(pool.pop(), second);
    EXPECT_EQ(pool.idleCount(), 0u);

    pool.push(nullptr);
    EXPECT_EQ(pool.idleCount(), 0u);
    // Both streams were popped again, so the pool no longer owns them and its destructor will not
    // free them.
    delete first;
    delete second;
    EXPECT_EQ(&ReadStreamPool::get(), &ReadStreamPool::get());
}

TEST(ReadStreamPoolTest, KeepsAtMostItsCapOfIdleStreams) {
    ReadStreamPool pool;
    std::vector<VulkanMemReadingStream*> taken;
    // The pool starts empty, so these are 120 separate new streams. Once pushed, the pointers in
    // taken must not be used: the last 20 dangle and the rest belong to the pool.
    for (size_t i = 0; i < ReadStreamPool::kMaxIdleStreams + 20; ++i) taken.push_back(pool.pop());
    for (VulkanMemReadingStream* s : taken) pool.push(s);  // the 20 beyond the cap are destroyed
    EXPECT_EQ(pool.idleCount(), ReadStreamPool::kMaxIdleStreams);
}

TEST(ReadStreamPoolTest, ThreadsTakeAndReturnStreamsWithoutSharingOne) {
    ReadStreamPool pool;
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                VulkanMemReadingStream* stream = pool.pop();
                // A stream handed to two threads at once would see the other's mark.
                if (stream->hasUnresolvedHandle()) ++shared;
                stream->markUnresolvedHandle("VkCommandBuffer", 1);
                if (stream->unresolvedHandleValue() != 1) ++shared;
                stream->clearUnresolvedHandle();
                pool.push(stream);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared.load(), 0);
    // A thread holds one stream at a time and pop builds one only when none is idle, so eight
    // threads never need more than eight.
    EXPECT_LE(pool.idleCount(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace zandle_vk
