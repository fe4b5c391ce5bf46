#include "stream-servers/vulkan/VkSubDecodeStub.h"

#include <mutex>

#include "base/Log.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"

namespace zandle_vk {

namespace {
std::mutex gHookLock;
SubDecodeHook gHook;
}  // namespace

SubDecodeHook setSubDecodeHook(SubDecodeHook hook) {
    std::lock_guard<std::mutex> hold(gHookLock);
    std::swap(hook, gHook);
    return hook;
}

}  // namespace zandle_vk

size_t VkDecoderGlobalState::Impl::subDecode(zandle_vk::VulkanMemReadingStream* readStream,
                                             zandle_vk::VulkanDispatch* vk,
                                             uint64_t boxedCommandBuffer,
                                             VkCommandBuffer commandBuffer, VkDeviceSize dataSize,
                                             const void* pData, const VkDecoderContext& context) {
    zandle_vk::SubDecodeHook hook;
    {
        std::lock_guard<std::mutex> hold(zandle_vk::gHookLock);
        hook = zandle_vk::gHook;
    }
    if (!hook) {
        static std::once_flag sOnce;
        std::call_once(sOnce, [] { ERR("subDecode: no command-buffer sub-decoder in this build"); });
        return 0;
    }
    return hook({readStream, vk, boxedCommandBuffer, commandBuffer, dataSize, pData, &context});
}
