// Writing the answers of the properties queries into the reply stream against a memcpy of the
// same number of bytes, measured side by side in each run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "stream-servers/vulkan/codec/VulkanMarshaling.h"
#include "tests/support/MemoryIOStream.h"

namespace {

using Clock = std::chrono::steady_clock;
// Spreads the two clock reads around a stretch over 256 replies; it also sizes the copy target, so
// both sides handle the same number of replies.
constexpr int kBatch = 256;  // replies per measured stretch

// Converts to fractional nanoseconds, so sums and divisions later lose nothing to integer
// rounding.
double nsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// VkPhysicalDeviceProperties2 with ten property structures chained, and the memory properties.
struct Answers {
    // Every member is value-initialised: fields the constructor leaves alone stay zero, and the
    // null pNext left in timeline ends the chain.
    VkPhysicalDeviceVulkan11Properties v11{};
    VkPhysicalDeviceVulkan12Properties v12{};
    VkPhysicalDeviceDriverProperties driver{};
    VkPhysicalDeviceIDProperties id{};
    VkPhysicalDeviceMaintenance3Properties m3{};
    VkPhysicalDeviceMultiviewProperties multiview{};
    VkPhysicalDevicePointClippingProperties clipping{};
    VkPhysicalDeviceSubgroupProperties subgroup{};
    VkPhysicalDeviceProtectedMemoryProperties protectedMemory{};
    VkPhysicalDeviceTimelineSemaphoreProperties timeline{};
    VkPhysicalDeviceProperties2 properties{};
    VkPhysicalDeviceMemoryProperties2 memory{};

    // The chain points into this object's own members, so a copied Answers would still link to the
    // original's structures. Each sType must be set, because a structure reached through a void
    // pNext is recognised by it alone.
    Answers() {
        v11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES;
        v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES;
        driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
        id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
        multiview.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_PROPERTIES;
        clipping.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_POINT_CLIPPING_PROPERTIES;
        subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
        protectedMemory.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROTECTED_MEMORY_PROPERTIES;
        timeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_PROPERTIES;
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        memory.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        void** links[] = {&properties.pNext, &v11.pNext, &v12.pNext, &driver.pNext, &id.pNext,
                          &m3.pNext, &multiview.pNext, &clipping.pNext, &subgroup.pNext,
                          &protectedMemory.pNext};
        // Entry i is what links[i] gets: properties points to v11, v11 to v12, and so on until
        // protectedMemory points to timeline. A further structure needs an entry in both arrays
        // and a higher loop bound.
        void* next[] = {&v11, &v12, &driver, &id, &m3, &multiview, &clipping, &subgroup,
                        &protectedMemory, &timeline};
        for (int i = 0; i < 10; ++i) *links[i] = next[i];
        std::strcpy(properties.properties.deviceName, "llvmpipe");
        memory.memoryProperties.memoryTypeCount = 2;
        memory.memoryProperties.memoryHeapCount = 1;
    }
};

void BM_PropertiesRepliesAgainstMemcpy(benchmark::State& state) {
    Answers answers;
    nimbrel::testing::MemoryIOStream connection;
    connection.keepEvents = false;
    zandle_vk::VulkanStream stream(&connection);
    // Marshals both answers into the stream without committing, so the caller decides when the
    // bytes leave the buffer.
    auto writeReply = [&] {
        zandle_vk::marshal_VkPhysicalDeviceProperties2(&stream, VK_STRUCTURE_TYPE_MAX_ENUM,
                                                        &answers.properties);
        zandle_vk::marshal_VkPhysicalDeviceMemoryProperties2(&stream, VK_STRUCTURE_TYPE_MAX_ENUM,
                                                              &answers.memory);
    };
    // One untimed reply gives the size and the bytes to copy. The size is read while the reply is
    // still pending, and the commit comes before keepReplies is switched off because source is
    // filled from connection.written.
    writeReply();
    const size_t replyBytes = stream.pendingBytes();
    stream.commitWrite();
    connection.keepReplies = false;
    // The copies take the reply's own bytes where the replies go: one after the other into a
    // buffer of the batch.
    const std::vector<uint8_t> source(connection.written.begin(), connection.written.end());
    std::vector<uint8_t> target(replyBytes * kBatch);

    double codecNs = 0, copyNs = 0;
    for (auto _ : state) {
        // The replies pile up in the stream's buffer; their commit is the connection's cost.
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) writeReply();
        codecNs += nsSince(start);
        // Runs after codecNs is taken, so it counts for neither side, and keeps one batch's
        // replies from piling onto the next.
        stream.commitWrite();

        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // Reply i lands at i * replyBytes, so the last one, i = 255, ends exactly at the end
            // of target.
            std::memcpy(target.data() + i * replyBytes, source.data(), replyBytes);
            // Nothing reads target afterwards; these two calls keep the compiler from dropping or
            // merging the copies.
            benchmark::DoNotOptimize(target.data());
            benchmark::ClobberMemory();
        }
        copyNs += nsSince(start);
    }
    // For example, 1000 iterations make 256000 replies on each side.
    const double replies = static_cast<double>(state.iterations()) * kBatch;
    state.counters["reply_bytes"] = static_cast<double>(replyBytes);
    state.counters["codec_ns_per_reply"] = codecNs / replies;
    state.counters["memcpy_ns_per_reply"] = copyNs / replies;
    // Both sums cover the same replies, so they divide directly: 2.0 means marshaling took twice
    // as long as copying.
    state.counters["codec_over_memcpy"] = codecNs / copyNs;
}
// The framework's own time covers both stretches and the commit, so the comparison is in the
// counters.
BENCHMARK(BM_PropertiesRepliesAgainstMemcpy);

}  // namespace
