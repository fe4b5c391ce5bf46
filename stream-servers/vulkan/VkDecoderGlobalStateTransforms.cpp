// The decoder state's structure transform hooks: external-memory handle types between the
// guest's terms and the host's one opaque fd type, and the check of image create infos that
// import a colour buffer. None takes the decoder state's lock. Only these hooks live in this
// file, so a test's double of them replaces it whole.

#include <chrono>
#include <memory>
#include <mutex>

#include "base/Log.h"
#include "base/Metrics.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VkExternalMemoryTransforms.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"

using zandle_vk::kWantedGuestHandleTypes;
using zandle_vk::transformExternalMemoryHandleTypeFlags_fromhost;
using zandle_vk::transformExternalMemoryHandleTypeFlags_tohost;
using zandle_vk::transformExternalMemoryProperties_fromhost;
using zandle_vk::transformExternalMemoryProperties_tohost;
using zandle_vk::vkEnumText;
using zandle_vk::vkFlagsText;

namespace {

void toHost(VkExternalMemoryHandleTypeFlags* bits) {
    *bits = transformExternalMemoryHandleTypeFlags_tohost(*bits);
}
void toGuest(VkExternalMemoryHandleTypeFlags* bits) {
    *bits = transformExternalMemoryHandleTypeFlags_fromhost(*bits, kWantedGuestHandleTypes);
}
// The handle-type enum members hold a single bit; a mask that becomes no request gives 0.
template <class Bit>
void toHost(Bit* bit) {
    *bit = static_cast<Bit>(transformExternalMemoryHandleTypeFlags_tohost(*bit));
}
template <class Bit>
void toGuest(Bit* bit) {
    *bit = static_cast<Bit>(
        transformExternalMemoryHandleTypeFlags_fromhost(*bit, kWantedGuestHandleTypes));
}

// A guest can send any number of mismatching create infos: the lines are rate-limited.
bool mayLog() {
    static std::mutex sLock;
    static tavoro::base::RateLimiter sLimiter("image import check", 20, std::chrono::seconds(1));
    std::lock_guard<std::mutex> hold(sLock);
    return sLimiter.tryAcquire();
}
#define CHECK_ERR(...)               \
    do {                             \
        if (mayLog()) ERR(__VA_ARGS__); \
    } while (0)

VkFormat comparisonFormat(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8_SRGB:
            return VK_FORMAT_R8_UNORM;
        case VK_FORMAT_R8G8B8_SRGB:
            return VK_FORMAT_R8G8B8_UNORM;
        case VK_FORMAT_R8G8B8A8_SRGB:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_B8G8R8A8_SRGB:
            return VK_FORMAT_B8G8R8A8_UNORM;
        default:
            return format;
    }
}

template <class T>
const T* findInChain(const void* chain, VkStructureType type) {
    for (auto* s = static_cast<const VkBaseInStructure*>(chain); s; s = s->pNext) {
        if (s->sType == type) return reinterpret_cast<const T*>(s);
    }
    return nullptr;
}

void checkImageCreateInfo(VkImageCreateInfo* info) {
    // A guest value no format has (the decoders refuse it first) is left for the handler's
    // own checks; it is never read as a VkFormat here.
    if (zandle_vk::marshal_support::rawValue(info->format) > 0x7FFFFFFFu) return;
    if (info->format == VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM ||
        info->format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM) {
        info->format = VK_FORMAT_R8G8B8A8_UNORM;
    }
    const VkFormat format = comparisonFormat(info->format);
    const char* source = nullptr;
    bool fromNativeBuffer = false;
    std::unique_ptr<VkImageCreateInfo> expected;
    const auto* external = findInChain<VkExternalMemoryImageCreateInfo>(
        info->pNext, VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
    const auto* nativeBuffer =
        findInChain<VkNativeBufferTAVORO>(info->pNext, VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO);
    // Both need the emulation's colour buffer parameters; without it there is nothing to check
    // against.
    if (!getGlobalVkEmulation()) return;
    if (external && (external->handleTypes & zandle_vk::kGuestHardwareBufferHandleType)) {
        source = "TavoroHardwareBuffer";
        expected = generateColorBufferVkImageCreateInfo(format, info->extent.width,
                                                        info->extent.height, info->tiling);
    } else if (nativeBuffer) {
        source = "NativeBufferTAVORO";
        fromNativeBuffer = true;
        const uint32_t handle = nativeBuffer->handle ? *nativeBuffer->handle : 0;
        const VkEmulation::ColorBufferInfo colorBuffer = getColorBufferInfo(handle);
        if (handle == 0 || colorBuffer.handle != handle) {
            CHECK_ERR("Unknown ColorBuffer handle: %u.", handle);
            return;
        }
        expected = std::make_unique<VkImageCreateInfo>(colorBuffer.imageCreateInfo);
    } else {
        return;
    }
    if (!expected) return;  // a format colour buffers cannot have: nothing to compare with

    info->format = format;
    if (info->flags & ~expected->flags) {
        CHECK_ERR("The VkImageCreateInfo to import %s contains unsupported VkImageCreateFlags. "
                  "All supported VkImageCreateFlags are %s, the input VkImageCreateInfo requires "
                  "support for %s.",
                  source, vkFlagsText<VkImageCreateFlagBits>(expected->flags).c_str(),
                  vkFlagsText<VkImageCreateFlagBits>(info->flags).c_str());
    }
    info->flags |= expected->flags;
    if (info->imageType != expected->imageType) {
        CHECK_ERR("The VkImageCreateInfo to import %s has an unexpected VkImageType: %s, %s "
                  "expected.",
                  source, vkEnumText(info->imageType), vkEnumText(expected->imageType));
    }
    if (info->extent.depth != expected->extent.depth) {
        CHECK_ERR("The VkImageCreateInfo to import %s has an unexpected VkExtent::depth: %u, %u "
                  "expected.",
                  source, info->extent.depth, expected->extent.depth);
    }
    if (info->mipLevels != expected->mipLevels) {
        CHECK_ERR("The VkImageCreateInfo to import %s has an unexpected mipLevels: %u, %u "
                  "expected.",
                  source, info->mipLevels, expected->mipLevels);
    }
    if (info->arrayLayers != expected->arrayLayers) {
        CHECK_ERR("The VkImageCreateInfo to import %s has an unexpected arrayLayers: %u, %u "
                  "expected.",
                  source, info->arrayLayers, expected->arrayLayers);
    }
    if (info->samples != expected->samples) {
        CHECK_ERR("The VkImageCreateInfo to import %s has an unexpected VkSampleCountFlagBits: "
                  "%s, %s expected.",
                  source, vkEnumText(info->samples), vkEnumText(expected->samples));
    }
    if (info->usage & ~expected->usage) {
        CHECK_ERR("The VkImageCreateInfo to import %s contains unsupported VkImageUsageFlags. "
                  "All supported VkImageUsageFlags are %s, the input VkImageCreateInfo requires "
                  "support for %s.",
                  source, vkFlagsText<VkImageUsageFlagBits>(expected->usage).c_str(),
                  vkFlagsText<VkImageUsageFlagBits>(info->usage).c_str());
    }
    info->usage |= expected->usage;
    if (!fromNativeBuffer) return;
    if (info->format != expected->format) {
        CHECK_ERR("The VkImageCreateInfo to import %s contains unexpected VkFormat: %s. %s "
                  "expected.",
                  source, vkEnumText(info->format), vkEnumText(expected->format));
    }
    if (info->extent.width != expected->extent.width) {
        CHECK_ERR("The VkImageCreateInfo to import %s contains unexpected VkExtent::width: %u. "
                  "%u expected.",
                  source, info->extent.width, expected->extent.width);
    }
    if (info->extent.height != expected->extent.height) {
        CHECK_ERR("The VkImageCreateInfo to import %s contains unexpected VkExtent::height: %u. "
                  "%u expected.",
                  source, info->extent.height, expected->extent.height);
    }
    if (info->tiling != expected->tiling) {
        CHECK_ERR("The VkImageCreateInfo to import %s contains unexpected VkImageTiling: %s. %s "
                  "expected.",
                  source, vkEnumText(info->tiling), vkEnumText(expected->tiling));
    }
    if (info->sharingMode != expected->sharingMode) {
        CHECK_ERR("The VkImageCreateInfo to import %s contains unexpected VkSharingMode: %s. %s "
                  "expected.",
                  source, vkEnumText(info->sharingMode), vkEnumText(expected->sharingMode));
    }
}

}  // namespace

void VkDecoderGlobalState::transformImpl_VkImageCreateInfo_tohost(VkImageCreateInfo* infos,
                                                                  uint32_t count) {
    for (uint32_t i = 0; infos && i < count; ++i) checkImageCreateInfo(&infos[i]);
}

// No reply carries an image create info back to the guest.
void VkDecoderGlobalState::transformImpl_VkImageCreateInfo_fromhost(VkImageCreateInfo*,
                                                                    uint32_t) {}

// One to-host and one to-guest hook per structure, each over the fields that hold handle types.
#define NIMBREL_VK_HANDLE_TYPE_HOOKS(T, APPLY)                                          \
    void VkDecoderGlobalState::transformImpl_##T##_tohost(T* s, uint32_t count) {       \
        for (uint32_t i = 0; s && i < count; ++i) APPLY(toHost, s[i]);                  \
    }                                                                                   \
    void VkDecoderGlobalState::transformImpl_##T##_fromhost(T* s, uint32_t count) {     \
        for (uint32_t i = 0; s && i < count; ++i) APPLY(toGuest, s[i]);                 \
    }
#define NIMBREL_VK_HANDLE_TYPE_BIT(f, s) f(&(s).handleType)
#define NIMBREL_VK_HANDLE_TYPE_MASK(f, s) f(&(s).handleTypes)
#define NIMBREL_VK_PROPERTIES(f, s)                \
    do {                                           \
        f(&(s).exportFromImportedHandleTypes);     \
        f(&(s).compatibleHandleTypes);             \
    } while (0)
#define NIMBREL_VK_NESTED_PROPERTIES(f, s) NIMBREL_VK_PROPERTIES(f, (s).externalMemoryProperties)

NIMBREL_VK_HANDLE_TYPE_HOOKS(VkPhysicalDeviceExternalImageFormatInfo, NIMBREL_VK_HANDLE_TYPE_BIT)
NIMBREL_VK_HANDLE_TYPE_HOOKS(VkPhysicalDeviceExternalBufferInfo, NIMBREL_VK_HANDLE_TYPE_BIT)
NIMBREL_VK_HANDLE_TYPE_HOOKS(VkExternalMemoryImageCreateInfo, NIMBREL_VK_HANDLE_TYPE_MASK)
NIMBREL_VK_HANDLE_TYPE_HOOKS(VkExternalMemoryBufferCreateInfo, NIMBREL_VK_HANDLE_TYPE_MASK)
NIMBREL_VK_HANDLE_TYPE_HOOKS(VkExportMemoryAllocateInfo, NIMBREL_VK_HANDLE_TYPE_MASK)
NIMBREL_VK_HANDLE_TYPE_HOOKS(VkExternalMemoryProperties, NIMBREL_VK_PROPERTIES)
NIMBREL_VK_HANDLE_TYPE_HOOKS(VkExternalImageFormatProperties, NIMBREL_VK_NESTED_PROPERTIES)
NIMBREL_VK_HANDLE_TYPE_HOOKS(VkExternalBufferProperties, NIMBREL_VK_NESTED_PROPERTIES)

// Memory handles, offsets, sizes and type indices pass unchanged: the allocation handler turns
// a guest memory type index into the host's.
void VkDecoderGlobalState::transformImpl_VkDeviceMemory_tohost(VkDeviceMemory*, uint32_t,
                                                               VkDeviceSize*, uint32_t,
                                                               VkDeviceSize*, uint32_t, uint32_t*,
                                                               uint32_t, uint32_t*, uint32_t) {}

void VkDecoderGlobalState::transformImpl_VkDeviceMemory_fromhost(VkDeviceMemory*, uint32_t,
                                                                 VkDeviceSize*, uint32_t,
                                                                 VkDeviceSize*, uint32_t,
                                                                 uint32_t*, uint32_t, uint32_t*,
                                                                 uint32_t) {}
