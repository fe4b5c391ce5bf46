/*
 * Hands out number ids for host objects and resolves an id only for the kind and device it was
 * added with; apart from that table, it turns a typed object handle into its host handle through
 * the box registry. An id is made by add, may be looked up by find many times, and ends with
 * remove or removeDevice. The entries are read and changed under one mutex. Removal gives the host
 * objects back to the caller and destroys none of them.
 */
#include "stream-servers/vulkan/VkHostValueIds.h"

#include "stream-servers/vulkan/BoxedHandleLookup.h"
#include "stream-servers/vulkan/VkHandleTypes.h"

namespace zandle_vk {

// The first call builds the table, and C++ runs the initializer of a local static once even when
// threads race to it. Nothing deletes the table, so no destructor runs at process exit.
HostValueIds& HostValueIds::get() {
    static HostValueIds* table = new HostValueIds;   // outlives every decoder thread
    return *table;
}

uint64_t HostValueIds::add(HostValueKind kind, VkDevice hostDevice, uint64_t hostObject) {
    std::lock_guard<std::mutex> hold(mLock);
    // Ids start at 1, so the counter is 0 only after wrapping past the largest 64-bit value. It
    // then stays 0 and each further add fails; counting on would give out ids that may still be in
    // the map.
    if (mNext == 0) return 0;
    const uint64_t id = mNext++;
    mEntries.emplace(id, Entry{kind, hostDevice, hostObject});
    return id;
}

// An unknown id, a wrong kind and a wrong device all give the same false, and `hostObject` is then
// left unwritten.
bool HostValueIds::find(uint64_t id, HostValueKind kind, VkDevice hostDevice,
                         uint64_t* hostObject) const {
    std::lock_guard<std::mutex> hold(mLock);
    auto it = mEntries.find(id);
    if (it == mEntries.end() || it->second.kind != kind || it->second.device != hostDevice) {
        return false;
    }
    *hostObject = it->second.object;
    return true;
}

bool HostValueIds::remove(uint64_t id, HostValueKind kind, VkDevice hostDevice,
                           uint64_t* hostObject) {
    std::lock_guard<std::mutex> hold(mLock);
    // The check and the erase share one hold of the lock, so of two threads removing the same id
    // just one gets true and the object. A mismatch leaves the entry in place.
    auto it = mEntries.find(id);
    if (it == mEntries.end() || it->second.kind != kind || it->second.device != hostDevice) {
        return false;
    }
    *hostObject = it->second.object;
    mEntries.erase(it);
    return true;
}

// Walks the whole table, so the cost grows with the ids of all devices. The objects come back in
// no set order, and ids of another kind on the same device stay until a call for that kind.
std::vector<uint64_t> HostValueIds::removeDevice(HostValueKind kind, VkDevice hostDevice) {
    std::vector<uint64_t> objects;
    std::lock_guard<std::mutex> hold(mLock);
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        if (it->second.kind == kind && it->second.device == hostDevice) {
            objects.push_back(it->second.object);
            // erase gives the next valid iterator; the erased one must not be incremented, which
            // is why the step forward is in the other branch.
            it = mEntries.erase(it);
        } else {
            ++it;
        }
    }
    return objects;
}

size_t HostValueIds::size() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mEntries.size();
}

namespace {

// The registry's type tag of the handles of `objectType`; 0 for a type it does not box.
uint16_t tagOfObjectType(VkObjectType objectType) {
    // Each macro row becomes a case that returns the pasted tag name: the fence row reads as
    // VK_OBJECT_TYPE_FENCE returning Tag_VkFence.
    switch (objectType) {
#define NIMBREL_OBJECT_TAG(E, T) \
    case E:                      \
        return Tag_##T;
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_INSTANCE, VkInstance)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_PHYSICAL_DEVICE, VkPhysicalDevice)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DEVICE, VkDevice)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_QUEUE, VkQueue)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_SEMAPHORE, VkSemaphore)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_COMMAND_BUFFER, VkCommandBuffer)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_FENCE, VkFence)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DEVICE_MEMORY, VkDeviceMemory)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_BUFFER, VkBuffer)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_IMAGE, VkImage)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_EVENT, VkEvent)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_QUERY_POOL, VkQueryPool)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_BUFFER_VIEW, VkBufferView)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_IMAGE_VIEW, VkImageView)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_SHADER_MODULE, VkShaderModule)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_PIPELINE_CACHE, VkPipelineCache)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_PIPELINE_LAYOUT, VkPipelineLayout)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_RENDER_PASS, VkRenderPass)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_PIPELINE, VkPipeline)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, VkDescriptorSetLayout)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_SAMPLER, VkSampler)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DESCRIPTOR_POOL, VkDescriptorPool)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DESCRIPTOR_SET, VkDescriptorSet)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_FRAMEBUFFER, VkFramebuffer)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_COMMAND_POOL, VkCommandPool)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION, VkSamplerYcbcrConversion)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE, VkDescriptorUpdateTemplate)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_SURFACE_KHR, VkSurfaceKHR)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_SWAPCHAIN_KHR, VkSwapchainKHR)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DISPLAY_KHR, VkDisplayKHR)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DISPLAY_MODE_KHR, VkDisplayModeKHR)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT, VkDebugReportCallbackEXT)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT, VkDebugUtilsMessengerEXT)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_VALIDATION_CACHE_EXT, VkValidationCacheEXT)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR, VkAccelerationStructureKHR)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_NV, VkAccelerationStructureNV)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_INDIRECT_COMMANDS_LAYOUT_NV, VkIndirectCommandsLayoutNV)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_CU_MODULE_NVX, VkCuModuleNVX)
        NIMBREL_OBJECT_TAG(VK_OBJECT_TYPE_CU_FUNCTION_NVX, VkCuFunctionNVX)
#undef NIMBREL_OBJECT_TAG
        default:
            // Types without a row end here, VK_OBJECT_TYPE_PRIVATE_DATA_SLOT among them.
            return 0;
    }
}

}  // namespace

bool hostObjectOfType(VkObjectType objectType, uint64_t objectHandle, uint64_t* host) {
    const uint16_t tag = tagOfObjectType(objectType);
    // Both cases return before the registry is asked and leave `host` unwritten. A failed lookup
    // below writes 0 instead, so `host` has a meaning only when the result is true.
    if (tag == 0 || objectHandle == 0) return false;
    *host = unboxHandle(objectHandle, tag, UnboxFailure::Silent, "hostObjectOfType",
                        "VkObjectType handle");
    return *host != 0;
}

}  // namespace zandle_vk
