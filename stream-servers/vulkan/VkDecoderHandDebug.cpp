// Hand-written cases of debug callbacks, messages and object names.
//
// The two creates give the driver a host callback and no user data in place of the guest's; the
// name, tag and message commands give it the host handle of every object value the guest names,
// found through the registry by the object's type. A nonzero value the registry does not hold
// refuses the command: it never reaches the driver as it came.

#include "stream-servers/vulkan/VkDecoderHandDebug.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/Log.h"
#include "base/Metrics.h"
#include "base/Stream.h"
#include "stream-servers/vulkan/BoxedHandleLookup.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCases.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkHandleTypes.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanTransforms.h"
#include "stream-servers/vulkan/codec/VulkanValueChecks.h"

namespace zandle_vk {

namespace vkdebug {

namespace {

// Counts each message that reaches noteMessage, logged or not. It is atomic because drivers may
// call back from several threads at once, and relaxed ordering is enough since the number guards
// no other data.
std::atomic<uint64_t> gHostMessages{0};

// At most 10 driver messages a second reach the log.
bool mayLogMessage() {
    // The one limiter is shared by both callbacks, so its use is serialised here. Both statics are
    // built on the first call, which C++ makes thread-safe.
    static std::mutex sLock;
    static tavoro::base::RateLimiter sLimiter("Vulkan host debug message", 10,
                                              std::chrono::seconds(1));
    std::lock_guard<std::mutex> hold(sLock);
    return sLimiter.tryAcquire();
}

// The registry's tag of an object type; 0 for a type it does not keep.
uint16_t tagOf(VkObjectType type) {
    // A type without a case here cannot be named by the guest with a nonzero value: hostObject
    // turns the 0 into a refusal. When the registry starts keeping a new kind of handle, its case
    // must be added here as well.
    switch (type) {
        case VK_OBJECT_TYPE_INSTANCE: return Tag_VkInstance;
        case VK_OBJECT_TYPE_PHYSICAL_DEVICE: return Tag_VkPhysicalDevice;
        case VK_OBJECT_TYPE_DEVICE: return Tag_VkDevice;
        case VK_OBJECT_TYPE_QUEUE: return Tag_VkQueue;
        case VK_OBJECT_TYPE_SEMAPHORE: return Tag_VkSemaphore;
        case VK_OBJECT_TYPE_COMMAND_BUFFER: return Tag_VkCommandBuffer;
        case VK_OBJECT_TYPE_FENCE: return Tag_VkFence;
        case VK_OBJECT_TYPE_DEVICE_MEMORY: return Tag_VkDeviceMemory;
        case VK_OBJECT_TYPE_BUFFER: return Tag_VkBuffer;
        case VK_OBJECT_TYPE_IMAGE: return Tag_VkImage;
        case VK_OBJECT_TYPE_EVENT: return Tag_VkEvent;
        case VK_OBJECT_TYPE_QUERY_POOL: return Tag_VkQueryPool;
        case VK_OBJECT_TYPE_BUFFER_VIEW: return Tag_VkBufferView;
        case VK_OBJECT_TYPE_IMAGE_VIEW: return Tag_VkImageView;
        case VK_OBJECT_TYPE_SHADER_MODULE: return Tag_VkShaderModule;
        case VK_OBJECT_TYPE_PIPELINE_CACHE: return Tag_VkPipelineCache;
        case VK_OBJECT_TYPE_PIPELINE_LAYOUT: return Tag_VkPipelineLayout;
        case VK_OBJECT_TYPE_RENDER_PASS: return Tag_VkRenderPass;
        case VK_OBJECT_TYPE_PIPELINE: return Tag_VkPipeline;
        case VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT: return Tag_VkDescriptorSetLayout;
        case VK_OBJECT_TYPE_SAMPLER: return Tag_VkSampler;
        case VK_OBJECT_TYPE_DESCRIPTOR_POOL: return Tag_VkDescriptorPool;
        case VK_OBJECT_TYPE_DESCRIPTOR_SET: return Tag_VkDescriptorSet;
        case VK_OBJECT_TYPE_FRAMEBUFFER: return Tag_VkFramebuffer;
        case VK_OBJECT_TYPE_COMMAND_POOL: return Tag_VkCommandPool;
        case VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION: return Tag_VkSamplerYcbcrConversion;
        case VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE: return Tag_VkDescriptorUpdateTemplate;
        case VK_OBJECT_TYPE_SURFACE_KHR: return Tag_VkSurfaceKHR;
        case VK_OBJECT_TYPE_SWAPCHAIN_KHR: return Tag_VkSwapchainKHR;
        case VK_OBJECT_TYPE_DISPLAY_KHR: return Tag_VkDisplayKHR;
        case VK_OBJECT_TYPE_DISPLAY_MODE_KHR: return Tag_VkDisplayModeKHR;
        case VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT: return Tag_VkDebugReportCallbackEXT;
        case VK_OBJECT_TYPE_DEBUG_UTILS_MESSENGER_EXT: return Tag_VkDebugUtilsMessengerEXT;
        case VK_OBJECT_TYPE_VALIDATION_CACHE_EXT: return Tag_VkValidationCacheEXT;
        case VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR: return Tag_VkAccelerationStructureKHR;
        case VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_NV: return Tag_VkAccelerationStructureNV;
        case VK_OBJECT_TYPE_INDIRECT_COMMANDS_LAYOUT_NV: return Tag_VkIndirectCommandsLayoutNV;
        case VK_OBJECT_TYPE_CU_MODULE_NVX: return Tag_VkCuModuleNVX;
        case VK_OBJECT_TYPE_CU_FUNCTION_NVX: return Tag_VkCuFunctionNVX;
        default: return 0;
    }
}

// The object type of a debug-report object type (the first 26 values are the core types').
VkObjectType objectTypeOf(VkDebugReportObjectTypeEXT type) {
    // The cast to unsigned sends a negative value past the range test below and into the switch,
    // where it ends as unknown.
    const uint32_t v = static_cast<uint32_t>(type);
    // VK_DEBUG_REPORT_OBJECT_TYPE_COMMAND_POOL_EXT is 25, and up to there both enumerations use
    // the same numbers. A buffer, for example, is 9 in each, so the value is simply cast.
    if (v <= static_cast<uint32_t>(VK_DEBUG_REPORT_OBJECT_TYPE_COMMAND_POOL_EXT)) {
        return static_cast<VkObjectType>(v);
    }
    // Past 25 the numberings part: a surface is 26 as a debug-report type but 1000000000 as a
    // VkObjectType. Each of these needs its own case, as a cast would give a number that means
    // nothing in VkObjectType.
    switch (type) {
        case VK_DEBUG_REPORT_OBJECT_TYPE_SURFACE_KHR_EXT: return VK_OBJECT_TYPE_SURFACE_KHR;
        case VK_DEBUG_REPORT_OBJECT_TYPE_SWAPCHAIN_KHR_EXT: return VK_OBJECT_TYPE_SWAPCHAIN_KHR;
        case VK_DEBUG_REPORT_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT_EXT:
            return VK_OBJECT_TYPE_DEBUG_REPORT_CALLBACK_EXT;
        case VK_DEBUG_REPORT_OBJECT_TYPE_DISPLAY_KHR_EXT: return VK_OBJECT_TYPE_DISPLAY_KHR;
        case VK_DEBUG_REPORT_OBJECT_TYPE_DISPLAY_MODE_KHR_EXT: return VK_OBJECT_TYPE_DISPLAY_MODE_KHR;
        case VK_DEBUG_REPORT_OBJECT_TYPE_VALIDATION_CACHE_EXT_EXT:
            return VK_OBJECT_TYPE_VALIDATION_CACHE_EXT;
        case VK_DEBUG_REPORT_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION_EXT:
            return VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION;
        case VK_DEBUG_REPORT_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_EXT:
            return VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE;
        case VK_DEBUG_REPORT_OBJECT_TYPE_CU_MODULE_NVX_EXT: return VK_OBJECT_TYPE_CU_MODULE_NVX;
        case VK_DEBUG_REPORT_OBJECT_TYPE_CU_FUNCTION_NVX_EXT: return VK_OBJECT_TYPE_CU_FUNCTION_NVX;
        case VK_DEBUG_REPORT_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR_EXT:
            return VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR;
        case VK_DEBUG_REPORT_OBJECT_TYPE_ACCELERATION_STRUCTURE_NV_EXT:
            return VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_NV;
        // tagOf has no case for the unknown type, so a nonzero object value that comes with it is
        // refused in hostObject.
        default: return VK_OBJECT_TYPE_UNKNOWN;
    }
}

void noteMessage(const char* what, const char* message) {
    // fetch_add returns the count before this message, so adding 1 gives the message its own
    // ordinal, starting at 1. Counting comes before the rate limit so that the number in the log
    // also reveals messages that were not printed: if one line ends in 10 and the next in 40, 29
    // were dropped between them.
    const uint64_t n = gHostMessages.fetch_add(1, std::memory_order_relaxed) + 1;
    if (mayLogMessage()) {
        // A null message is replaced because passing null to %s is undefined. The cast makes the
        // argument match %llu on platforms where uint64_t is unsigned long.
        WARN("Vulkan host %s: %s (%llu so far)", what, message ? message : "(no message)",
             static_cast<unsigned long long>(n));
    }
}

}  // namespace

// Runs on whichever thread made the Vulkan call that raised the message, possibly several at once.
// It therefore touches only the atomic counter and the locked limiter. The user data is ignored,
// which agrees with the null that decodeCallbackCreate registers.
VKAPI_ATTR VkBool32 VKAPI_CALL hostMessengerCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    noteMessage("debug message", data ? data->pMessage : nullptr);
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would ask for it to be
    // aborted.
    return VK_FALSE;
}

// The older extension's counterpart of hostMessengerCallback, feeding the same counter and the
// same log limit. Its signature must stay that of PFN_vkDebugReportCallbackEXT, since its address
// is handed to the driver.
VKAPI_ATTR VkBool32 VKAPI_CALL hostReportCallback(VkDebugReportFlagsEXT, VkDebugReportObjectTypeEXT,
                                                  uint64_t, size_t, int32_t, const char*,
                                                  const char* message, void*) {
    noteMessage("debug report", message);
    return VK_FALSE;
}

// Includes messages the rate limit kept out of the log. A relaxed load may lag slightly behind
// callbacks running on other threads.
uint64_t hostMessageCount() { return gHostMessages.load(std::memory_order_relaxed); }

// Returns false only when a nonzero value has no host handle, and *host is then 0. The value
// arrives by copy, so host may point at the very field it was read from: clearing *host first does
// not lose it.
bool hostObject(VkObjectType type, uint64_t boxed, uint64_t* host) {
    *host = 0;
    // Null is an allowed object value and stays null. This test comes before the type lookup, so 0
    // passes even with a type the registry does not keep, such as VK_OBJECT_TYPE_UNKNOWN, while 5
    // with that type is refused.
    if (boxed == 0) return true;
    const uint16_t tag = tagOf(type);
    if (tag == 0) return false;
    *host = unboxHandle(boxed, tag, UnboxFailure::Silent, "hostObject", "debug object");
    // A lookup that yields 0 counts as not found. The lookup is asked to be silent, so the caller
    // is the one that reports the refusal.
    return *host != 0;
}

// Used for the debug marker infos and vkDebugReportMessageEXT, which carry the debug-report
// enumeration. The debug utils structures carry VkObjectType and pick the other overload directly.
bool hostObject(VkDebugReportObjectTypeEXT type, uint64_t boxed, uint64_t* host) {
    return hostObject(objectTypeOf(type), boxed, host);
}

}  // namespace vkdebug

namespace {

using vkdebug::hostObject;

// Rewrites the object field in place, so it must run once per decoded info: a second pass would
// look up a host handle as though it were the guest's value. On failure the field is left 0.
bool translate(VkDebugMarkerObjectTagInfoEXT* info) {
    return hostObject(info->objectType, info->object, &info->object);
}
bool translate(VkDebugMarkerObjectNameInfoEXT* info) {
    return hostObject(info->objectType, info->object, &info->object);
}
// The object type is a VkObjectType here, so no conversion between enumerations takes place.
bool translate(VkDebugUtilsObjectNameInfoEXT* info) {
    return hostObject(info->objectType, info->objectHandle, &info->objectHandle);
}
bool translate(VkDebugUtilsObjectTagInfoEXT* info) {
    return hostObject(info->objectType, info->objectHandle, &info->objectHandle);
}
// The objects of a message's callback data live in the decode pool: translated in place.
bool translate(VkDebugUtilsMessengerCallbackDataEXT* data) {
    // The Vulkan structure declares the array const, yet its elements have to be overwritten with
    // host handles before the driver sees them.
    auto* objects = const_cast<VkDebugUtilsObjectNameInfoEXT*>(data->pObjects);
    // A count without an array is refused, as the loop would read through null. A count of 0
    // passes with or without an array.
    if (data->objectCount && !objects) return false;
    for (uint32_t i = 0; i < data->objectCount; ++i) {
        // Stops at the first object that is not found. With three objects and an unknown second,
        // the first already holds its host handle, the second holds 0 and the third is still the
        // guest's value. Such a half-translated array must not be used, and the caller refuses the
        // command.
        if (!translate(objects + i)) return false;
    }
    return true;
}

// Ends a command that returns nothing to the guest. It comes after the driver call because
// clearing the pool gives up the decoded structures the call reads.
VkCommandOutcome finishCase(VkCommandFrame& f) {
    f.readStream->clearPool();
    f.advanceSequence();
    return VkCommandOutcome::Done;
}

// Ends a command whose whole reply is one VkResult, and passes on the outcome of committing that
// reply.
VkCommandOutcome replyResult(VkCommandFrame& f, VkResult result) {
    VkCommandOutcome outcome;
    {
        // The inner block ends the Reply's life before the pool is cleared and the sequence
        // advances.
        vkdec::Reply out(f);
        out.value(result);
        outcome = out.commit();
    }
    f.readStream->clearPool();
    f.advanceSequence();
    return outcome;
}

// Holds the info's enumerations and flags to their types' values; true (the reader marked)
// when one is not.
template <class Info>
bool checkValues(vkdec::PacketReader& in, Info* info) {
    // Beware of the sense: true means a bad value, so callers convert the info with toHost only on
    // false. The answer is the reader's own mark, which a caller later hands to hostCallRefusal to
    // stop the driver call.
    if (info && !value_checks::check(info)) in.refuseValue();
    return in.badValue();
}

// A device command of one name or tag info that answers a VkResult: the info's object value
// becomes the host handle before the call.
template <class Info, class Entry>
VkCommandOutcome decodeObjectInfo(VkCommandFrame& f, const char* name, uint32_t opcode,
                                  void (*read)(VulkanStream*, VkStructureType, Info*, uint8_t**),
                                  void (*toHost)(VkDecoderGlobalState*, Info*),
                                  Entry VulkanDispatch::*entry) {
    // The name and tag commands differ only in the info type, its read and conversion functions
    // and the dispatch entry, which come in as parameters. The reads below must follow the
    // packet's order: device first, then the info.
    vkdec::CaseScope scope(f, name);
    vkdec::PacketReader in(f);
    VkDevice device = in.value<VkDevice>();
    VkDevice deviceHost = unbox_VkDevice(device);
    Info* info = in.storage<Info>(1);
    // The info is read only if storage was obtained and nothing before it failed. The cursor is
    // shared with the reader, so the bytes consumed here count when finish closes the packet.
    if (info && !in.failed()) read(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, info, in.cursor());
    in.finish();
    // A malformed packet leaves here, before any conversion, logging or driver call, and takes the
    // framing fault path instead of a refusal with a VkResult.
    if (in.failed()) return vkdec::framingFault(f, name);
    if (!checkValues(in, info)) toHost(f.globalState, info);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(device), vkdec::logValue(info)};
        vkdec::logCall(f, name, values, 2);
    }
    // The dispatch table is looked up by the guest's handle, whereas the call itself takes
    // deviceHost. When the device is null or did not resolve, vk stays null and hostCallRefusal is
    // given that to judge.
    VulkanDispatch* vk = !in.unresolved() && device ? dispatch_VkDevice(device) : nullptr;
    vkdec::Refusal refusal = vkdec::hostCallRefusal(in, vk, entry, in.badValue());
    // Translation comes last and only if nothing else refused the command, because it overwrites
    // the info. An object that is not found turns into a refusal of its own kind.
    if (refusal == vkdec::Refusal::None && !translate(info)) refusal = vkdec::Refusal::UnknownHandle;
    VkResult result;
    if (refusal == vkdec::Refusal::None) {
        // The entry is a pointer to a dispatch table member, so this one line calls whichever of
        // the four functions the caller chose.
        result = (vk->*entry)(deviceHost, info);
        vkdec::checkResult(f, result, opcode);
    } else {
        vkdec::noteRefusal(f, name, refusal);
        // A refused command still answers the guest, with a VkResult derived from the reason.
        // checkResult is skipped since the driver gave no result.
        result = vkdec::refusalResult(refusal);
    }
    return replyResult(f, result);
}

// The creates of a report callback or a messenger: the host callback and no user data reach the
// driver, the new handle is boxed on VK_SUCCESS and kept as a child of its instance.
template <class Info, class Handle, class Entry, class Callback>
VkCommandOutcome decodeCallbackCreate(VkCommandFrame& f, const char* name, uint32_t opcode,
                                      void (*read)(VulkanStream*, VkStructureType, Info*, uint8_t**),
                                      void (*toHost)(VkDecoderGlobalState*, Info*),
                                      Entry VulkanDispatch::*entry, Callback Info::*callback,
                                      Callback hostCallback,
                                      void (VulkanHandleMapping::*map)(Handle*, size_t)) {
    // Both creates share this path and differ in their types, the info field that holds the
    // callback, and the mapping function that boxes the handle. Packet order is instance, info,
    // optional allocator, then the handle slot.
    vkdec::CaseScope scope(f, name);
    vkdec::PacketReader in(f);
    VkInstance instance = in.value<VkInstance>();
    VkInstance instanceHost = unbox_VkInstance(instance);
    Info* info = in.storage<Info>(1);
    if (info && !in.failed()) read(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, info, in.cursor());
    VkAllocationCallbacks* allocator = nullptr;
    // The marker tells whether an allocator follows. It has to be decoded to move the cursor past
    // it, but it is only logged: the driver gets null below, since the guest's function pointers
    // cannot be called in the host.
    if (in.marker()) {
        allocator = in.storage<VkAllocationCallbacks>(1);
        if (allocator) {
            reservedunmarshal_VkAllocationCallbacks(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM,
                                                    allocator, in.cursor());
        }
    }
    // This slot starts with what the guest sent, receives the driver's new handle, is boxed in
    // place and finally becomes the first part of the reply.
    Handle* made = in.copy<Handle>(1);
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, name);
    // The handles this command boxes, in order, while the snapshot recorder watches.
    std::vector<uint64_t> boxedByCommand;
    // The watch must exist before the reply block, where the new handle is boxed, so that
    // recordCreate finds it in the list. Without a snapshot it gets null and there is no list to
    // fill.
    BoxedHandleWatch boxWatch(f.snapshot ? &boxedByCommand : nullptr);
    if (!checkValues(in, info)) toHost(f.globalState, info);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(instance), vkdec::logValue(info),
                                   vkdec::logValue(allocator), vkdec::logValue(made)};
        vkdec::logCall(f, name, values, 4);
    }
    // Whatever the guest sent, the driver calls the host and never the guest.
    info->*callback = hostCallback;
    // The guest's pointer has no meaning in the host process, and neither host callback reads its
    // user data.
    info->pUserData = nullptr;
    VulkanDispatch* vk = !in.unresolved() && instance ? dispatch_VkInstance(instance) : nullptr;
    const vkdec::Refusal refusal = vkdec::hostCallRefusal(in, vk, entry, in.badValue());
    VkResult result;
    if (refusal == vkdec::Refusal::None) {
        result = (vk->*entry)(instanceHost, info, nullptr, made);
        vkdec::checkResult(f, result, opcode);
    } else {
        vkdec::noteRefusal(f, name, refusal);
        result = vkdec::refusalResult(refusal);
        // Without this the reply would echo the bytes the guest sent as if they were a handle. A
        // refused create therefore answers with a null handle.
        std::memset(static_cast<void*>(made), 0, sizeof(*made));
    }
    VkCommandOutcome outcome;
    {
        vkdec::Reply out(f);
        // Only a handle the driver really made is registered and boxed; after a refusal the slot
        // holds nothing but zeros.
        if (result == VK_SUCCESS && refusal == vkdec::Refusal::None) {
            // Kept by its host value under the instance, before the mapping boxes it in place.
            VkDecoderGlobalState::keepChildren(instanceHost, made, 1);
            // The create mapping is in force only while the handle is boxed and written. It turns
            // the host handle into the value the guest will know it by.
            out.stream()->setHandleMapping(f.createMapping);
            (out.stream()->handleMapping()->*map)(made, 1);
        }
        // Handle and result are both written whether the create succeeded or not, so the reply has
        // one layout. The bytes go out raw because boxing is already done.
        out.raw(made, sizeof(*made));
        // Puts the unwrap mapping back, so that the create mapping does not stay on the stream for
        // whatever uses it next.
        out.stream()->setHandleMapping(f.unwrapMapping);
        out.value(result);
        outcome = out.commit();
    }
    f.readStream->clearPool();
    f.advanceSequence();
    // Only a create the driver completed is recorded; a refused or failed one left no object that
    // a snapshot would need to rebuild.
    if (f.snapshot && refusal == vkdec::Refusal::None && result == VK_SUCCESS) {
        f.snapshot->recordCreate(f, in.traceBytes(), vkdec::handleValues(made), 1, 0,
                                 boxedByCommand);
    }
    return outcome;
}

}  // namespace

VkCommandOutcome decode_vkCreateDebugReportCallbackEXT(VkCommandFrame& f) {
    // Only the info and handle types are spelled out; the rest is deduced from the arguments. The
    // static_cast ties the host function to the extension's callback type, so a signature that
    // drifts apart fails to compile.
    return decodeCallbackCreate<VkDebugReportCallbackCreateInfoEXT, VkDebugReportCallbackEXT>(
        f, "vkCreateDebugReportCallbackEXT", OP_vkCreateDebugReportCallbackEXT,
        reservedunmarshal_VkDebugReportCallbackCreateInfoEXT,
        transform_tohost_VkDebugReportCallbackCreateInfoEXT,
        &VulkanDispatch::vkCreateDebugReportCallbackEXT,
        &VkDebugReportCallbackCreateInfoEXT::pfnCallback,
        static_cast<PFN_vkDebugReportCallbackEXT>(vkdebug::hostReportCallback),
        &VulkanHandleMapping::mapHandles_VkDebugReportCallbackEXT);
}

VkCommandOutcome decode_vkCreateDebugUtilsMessengerEXT(VkCommandFrame& f) {
    // Takes the same path as the report callback, but the field replaced is pfnUserCallback and
    // the messages arrive in hostMessengerCallback.
    return decodeCallbackCreate<VkDebugUtilsMessengerCreateInfoEXT, VkDebugUtilsMessengerEXT>(
        f, "vkCreateDebugUtilsMessengerEXT", OP_vkCreateDebugUtilsMessengerEXT,
        reservedunmarshal_VkDebugUtilsMessengerCreateInfoEXT,
        transform_tohost_VkDebugUtilsMessengerCreateInfoEXT,
        &VulkanDispatch::vkCreateDebugUtilsMessengerEXT,
        &VkDebugUtilsMessengerCreateInfoEXT::pfnUserCallback,
        static_cast<PFN_vkDebugUtilsMessengerCallbackEXT>(vkdebug::hostMessengerCallback),
        &VulkanHandleMapping::mapHandles_VkDebugUtilsMessengerEXT);
}

VkCommandOutcome decode_vkDebugMarkerSetObjectTagEXT(VkCommandFrame& f) {
    // The marker infos hold debug-report object types, so the object passes through objectTypeOf
    // before its registry tag is found.
    return decodeObjectInfo<VkDebugMarkerObjectTagInfoEXT>(
        f, "vkDebugMarkerSetObjectTagEXT", OP_vkDebugMarkerSetObjectTagEXT,
        reservedunmarshal_VkDebugMarkerObjectTagInfoEXT,
        transform_tohost_VkDebugMarkerObjectTagInfoEXT,
        &VulkanDispatch::vkDebugMarkerSetObjectTagEXT);
}

VkCommandOutcome decode_vkDebugMarkerSetObjectNameEXT(VkCommandFrame& f) {
    return decodeObjectInfo<VkDebugMarkerObjectNameInfoEXT>(
        f, "vkDebugMarkerSetObjectNameEXT", OP_vkDebugMarkerSetObjectNameEXT,
        reservedunmarshal_VkDebugMarkerObjectNameInfoEXT,
        transform_tohost_VkDebugMarkerObjectNameInfoEXT,
        &VulkanDispatch::vkDebugMarkerSetObjectNameEXT);
}

VkCommandOutcome decode_vkSetDebugUtilsObjectNameEXT(VkCommandFrame& f) {
    // Here the info holds a VkObjectType, which goes to tagOf unchanged. Only the object handle is
    // rewritten by translate; the name reaches the driver as decoded.
    return decodeObjectInfo<VkDebugUtilsObjectNameInfoEXT>(
        f, "vkSetDebugUtilsObjectNameEXT", OP_vkSetDebugUtilsObjectNameEXT,
        reservedunmarshal_VkDebugUtilsObjectNameInfoEXT,
        transform_tohost_VkDebugUtilsObjectNameInfoEXT,
        &VulkanDispatch::vkSetDebugUtilsObjectNameEXT);
}

VkCommandOutcome decode_vkSetDebugUtilsObjectTagEXT(VkCommandFrame& f) {
    // The tag's bytes are plain data to this code: the handle in the info is translated, while
    // values inside the tag are not looked up.
    return decodeObjectInfo<VkDebugUtilsObjectTagInfoEXT>(
        f, "vkSetDebugUtilsObjectTagEXT", OP_vkSetDebugUtilsObjectTagEXT,
        reservedunmarshal_VkDebugUtilsObjectTagInfoEXT,
        transform_tohost_VkDebugUtilsObjectTagInfoEXT,
        &VulkanDispatch::vkSetDebugUtilsObjectTagEXT);
}

// The arguments arrive one by one instead of in a structure, so this command cannot use
// decodeObjectInfo and calls hostObject itself. It returns no VkResult, which is why a refusal is
// noted in the host but not answered.
VkCommandOutcome decode_vkDebugReportMessageEXT(VkCommandFrame& f) {
    static constexpr const char* kName = "vkDebugReportMessageEXT";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    VkInstance instance = in.value<VkInstance>();
    VkInstance instanceHost = unbox_VkInstance(instance);
    VkDebugReportFlagsEXT flags = in.value<VkDebugReportFlagsEXT>();
    VkDebugReportObjectTypeEXT objectType = in.value<VkDebugReportObjectTypeEXT>();
    uint64_t object = in.value<uint64_t>();
    // The location travels as 64 bits whatever the width of size_t, so the cast narrows it on a
    // 32-bit host.
    size_t location = static_cast<size_t>(in.be64());
    int32_t messageCode = in.value<int32_t>();
    char* layerPrefix = in.string();
    char* message = in.string();
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(instance), vkdec::logValue(flags),
                                   vkdec::logValue(objectType), vkdec::logValue(object),
                                   vkdec::logValue(location), vkdec::logValue(messageCode),
                                   vkdec::logValue(layerPrefix), vkdec::logValue(message)};
        vkdec::logCall(f, kName, values, 8);
    }
    VulkanDispatch* vk = !in.unresolved() && instance ? dispatch_VkInstance(instance) : nullptr;
    vkdec::Refusal refusal =
        vkdec::hostCallRefusal(in, vk, &VulkanDispatch::vkDebugReportMessageEXT,
                               in.badValue());
    // The host handle gets its own variable, and object keeps the guest's value. The driver
    // receives hostValue together with the original debug-report type, as its parameter uses that
    // enumeration.
    uint64_t hostValue = 0;
    // The lookup is skipped once another reason has refused the command, so the first reason is
    // the one noted. An object of 0 passes and reaches the driver as 0.
    if (refusal == vkdec::Refusal::None && !hostObject(objectType, object, &hostValue)) {
        refusal = vkdec::Refusal::UnknownHandle;
    }
    if (refusal == vkdec::Refusal::None) {
        vk->vkDebugReportMessageEXT(instanceHost, flags, objectType, hostValue, location,
                                    messageCode, layerPrefix, message);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
    }
    // Nothing is written to the reply stream for this command; it is only left without a handle
    // mapping.
    f.replyStream->unsetHandleMapping();
    return finishCase(f);
}

// Submitting a message makes the driver call the instance's messengers, so hostMessengerCallback
// can run on this thread before the call returns. The message then shows up in the host's count
// and log.
VkCommandOutcome decode_vkSubmitDebugUtilsMessageEXT(VkCommandFrame& f) {
    static constexpr const char* kName = "vkSubmitDebugUtilsMessageEXT";
    vkdec::CaseScope scope(f, kName);
    vkdec::PacketReader in(f);
    VkInstance instance = in.value<VkInstance>();
    VkInstance instanceHost = unbox_VkInstance(instance);
    auto severity = in.value<VkDebugUtilsMessageSeverityFlagBitsEXT>();
    auto types = in.value<VkDebugUtilsMessageTypeFlagsEXT>();
    auto* data = in.storage<VkDebugUtilsMessengerCallbackDataEXT>(1);
    if (data && !in.failed()) {
        reservedunmarshal_VkDebugUtilsMessengerCallbackDataEXT(
            in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, data, in.cursor());
    }
    in.finish();
    if (in.failed()) return vkdec::framingFault(f, kName);
    // The conversion runs only on checked values. It comes before translate, which later replaces
    // the object handles in the same structure.
    if (!checkValues(in, data)) transform_tohost_VkDebugUtilsMessengerCallbackDataEXT(f.globalState, data);
    if (f.logCalls) {
        const uint64_t values[] = {vkdec::logValue(instance), vkdec::logValue(severity),
                                   vkdec::logValue(types), vkdec::logValue(data)};
        vkdec::logCall(f, kName, values, 4);
    }
    VulkanDispatch* vk = !in.unresolved() && instance ? dispatch_VkInstance(instance) : nullptr;
    vkdec::Refusal refusal =
        vkdec::hostCallRefusal(in, vk, &VulkanDispatch::vkSubmitDebugUtilsMessageEXT,
                               in.badValue());
    // One unknown object among those listed refuses the entire message. The driver is not given a
    // shortened list or a null in its place.
    if (refusal == vkdec::Refusal::None && !translate(data)) refusal = vkdec::Refusal::UnknownHandle;
    if (refusal == vkdec::Refusal::None) {
        vk->vkSubmitDebugUtilsMessageEXT(instanceHost, severity, types, data);
    } else {
        vkdec::noteRefusal(f, kName, refusal);
    }
    // As with vkDebugReportMessageEXT there is no reply to send, so a refusal is visible only
    // through noteRefusal.
    f.replyStream->unsetHandleMapping();
    return finishCase(f);
}

}  // namespace zandle_vk
