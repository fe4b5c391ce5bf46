// The decoder state's handlers of query pools: the pool is made on the host and boxed here, and
// its query count, type and statistics stay with its host handle until it is destroyed, so that
// a guest's query range or result buffer can be checked before the driver sees it.

#include <bit>
#include <cstdint>
#include <unordered_map>

#include "base/Log.h"
#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkGuestLimits.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"

using namespace zandle_vk::decoder_state;
using zandle_vk::marshal_support::rawValue;

namespace {

struct QueryPoolShape {
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queryCount = 0;
    uint32_t valuesPerQuery = 1;   // the results of one query, availability not counted
};

// Guarded by the state lock.
std::unordered_map<VkQueryPool, QueryPoolShape>& queryPools() {
    static auto* pools = new std::unordered_map<VkQueryPool, QueryPoolShape>();
    return *pools;
}

uint32_t valuesPerQuery(const VkQueryPoolCreateInfo& info) {
    switch (rawValue(info.queryType)) {
        case VK_QUERY_TYPE_PIPELINE_STATISTICS:
            return static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(info.pipelineStatistics)));
        case VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT:
            return 2;
        default:
            return 1;
    }
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkCreateQueryPool(Pool*, VkDevice device,
                                                    const VkQueryPoolCreateInfo* pCreateInfo,
                                                    const VkAllocationCallbacks*,
                                                    VkQueryPool* pQueryPool) {
    static const char* const kFunction = "on_vkCreateQueryPool";
    if (!pCreateInfo || !pQueryPool) {
        if (pQueryPool) *pQueryPool = VK_NULL_HANDLE;
        refuse(kFunction, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Drivers make room for every query of a pool when it is created.
    if (pCreateInfo->queryCount > zandle_vk::kMaxQueryPoolQueries) {
        *pQueryPool = VK_NULL_HANDLE;
        refuse(kFunction, "more queries than a pool may hold");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    ResolvedDevice d;
    {
        StateLock hold;
        if (!resolveDevice(device, kFunction, &d)) {
            *pQueryPool = VK_NULL_HANDLE;
            return VK_ERROR_INITIALIZATION_FAILED;
        }
    }
    if (!d.vk->vkCreateQueryPool || !d.vk->vkDestroyQueryPool) {
        *pQueryPool = VK_NULL_HANDLE;
        refuse(kFunction, "the host lacks query pools");
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    // A failed create hands the guest what the driver left in its placeholder.
    VkQueryPool host = *pQueryPool;
    const VkResult result = d.vk->vkCreateQueryPool(d.host, pCreateInfo, nullptr, &host);
    if (result != VK_SUCCESS) {
        *pQueryPool = host;
        return result;
    }
    StateLock hold;
    const VkQueryPool boxed = zandle_vk::new_boxed_non_dispatchable_VkQueryPool(host);
    if (!boxed) {
        d.vk->vkDestroyQueryPool(d.host, host, nullptr);
        *pQueryPool = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    queryPools()[host] = {d.host, pCreateInfo->queryCount, valuesPerQuery(*pCreateInfo)};
    // The box keeps the count too, for the recording commands, which read it without the lock.
    zandle_vk::boxedHandleManager().setQueryCount(reinterpret_cast<uint64_t>(boxed),
                                                  pCreateInfo->queryCount);
    *pQueryPool = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyQueryPool(Pool*, VkDevice device, VkQueryPool queryPool,
                                                 const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyQueryPool";
    if (queryPool == VK_NULL_HANDLE) return;
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    auto it = queryPools().find(queryPool);
    if (it == queryPools().end() || it->second.device != d.host) {
        return refuse(kFunction, "a query pool without a record of this device");
    }
    queryPools().erase(it);
    destroyPastDriverCalls(d.vk->vkDestroyQueryPool, d.host, queryPool);
}

bool VkDecoderGlobalState::queryRangeFits(VkQueryPool queryPool, uint32_t firstQuery,
                                          uint32_t queryCount) {
    StateLock hold;
    auto it = queryPools().find(queryPool);
    return it != queryPools().end() && firstQuery <= it->second.queryCount &&
           queryCount <= it->second.queryCount - firstQuery;
}

bool VkDecoderGlobalState::queryResultsFit(VkQueryPool queryPool, uint32_t firstQuery,
                                           uint32_t queryCount, size_t dataSize,
                                           VkDeviceSize stride, VkQueryResultFlags flags) {
    uint32_t values = 0;
    {
        StateLock hold;
        auto it = queryPools().find(queryPool);
        if (it == queryPools().end() || firstQuery > it->second.queryCount ||
            queryCount > it->second.queryCount - firstQuery) {
            return false;
        }
        values = it->second.valuesPerQuery;
    }
    if (queryCount == 0) return true;
    if (flags & (VK_QUERY_RESULT_WITH_AVAILABILITY_BIT | VK_QUERY_RESULT_WITH_STATUS_BIT_KHR)) {
        ++values;
    }
    const uint64_t word = (flags & VK_QUERY_RESULT_64_BIT) ? 8 : 4;
    const uint64_t one = values * word;
    if (stride % word != 0) return false;
    // (queryCount - 1) x stride + one, without overflow: the counts are 32-bit, the stride is
    // bounded by the data size it must fit in.
    if (stride > dataSize) return queryCount == 1 && one <= dataSize;
    return static_cast<uint64_t>(queryCount - 1) * stride + one <= dataSize;
}

namespace zandle_vk::decoder_state {

void teardownQueryPoolsLocked(VkDevice device, VulkanDispatch* vk) {
    destroyRecordsOfDevice(queryPools(), device, Tag_VkQueryPool, [&](VkQueryPool pool) {
        if (vk && vk->vkDestroyQueryPool) vk->vkDestroyQueryPool(device, pool, nullptr);
    });
}

}  // namespace zandle_vk::decoder_state
