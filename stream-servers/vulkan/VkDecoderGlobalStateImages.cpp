// The decoder state's handlers of buffers, images, their memory bindings and requirements,
// image views, samplers and Y'CbCr conversions, the linear-layout queries, the combined
// create-with-requirements commands and the external semaphore capabilities.
//
// Every handler resolves its boxed device and finds the records of the objects it names, each
// of which must belong to that device, before any host call. A command that fails that, or
// whose arguments the host could not take safely (a bind past its memory, host-block memory,
// an image beyond the device's limits), is refused: no host call, outputs zeroed, a
// rate-limited line and a count in refusedCommands().

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateImpl.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VkHostSettings.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopy.h"
#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"

using zandle_vk::VulkanDispatch;

using namespace zandle_vk::decoder_state;
using Impl = VkDecoderGlobalState::Impl;
using zandle_vk::marshal_support::rawValue;

namespace zandle_vk {

// Renumbers a mask of the host's memory types to the numbering the guest sees once the removed
// types are gone. `i` walks the host's numbers while `k` is the place the current type holds in
// the shrinking mask, so `k` advances only past a type that stays. Host bits 0b1011 with type 1
// removed become 0b101: type 0 keeps its place, type 1 goes and host type 3 is the guest's type 2.
uint32_t guestMemoryTypeBits(uint32_t hostBits, uint32_t removedTypes) {
    // Held in 64 bits because k + 1 reaches 32 when k is 31, and shifting a 32-bit value by 32 is
    // undefined.
    uint64_t bits = hostBits;
    uint32_t k = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        if (removedTypes & (1u << i)) {
            // Bit k goes; the bits above it move down one place.
            bits = (bits & ((uint64_t{1} << k) - 1)) | ((bits >> (k + 1)) << k);
        } else {
            ++k;
        }
    }
    return static_cast<uint32_t>(bits);
}

}  // namespace zandle_vk

namespace {

// Memory whose record carries this index is a host block; bindRefusal lets no buffer or image be
// bound to it.
constexpr uint32_t kHostBlockMemoryIndex = VkDecoderGlobalState::kHostBlockMemoryTypeIndex;
// A guest's enumeration member holds any 32 bits; only values of the enumeration's range are
// read as the enumeration.
constexpr uint32_t kEnumRange = 0x7FFFFFFF;
// The underlying value of a conversion handle while the emulation handles Y'CbCr itself; no
// host object has it, and it never reaches the driver.
constexpr uint64_t kYcbcrPlaceholder = 0xFFFF0000u;

// Host Y'CbCr conversions, with the device that made them: conversions have no record of their
// own, and a command of another device must not reach one. Under the global lock.
std::unordered_map<VkSamplerYcbcrConversion, VkDevice>& conversionDevices() {
    // Allocated once and never freed, so the map stays valid while other statics are destroyed at
    // process exit. Entries come from on_vkCreateSamplerYcbcrConversion and leave through the
    // destroy handler or teardownSamplersLocked; an emulated conversion has no entry.
    static auto* map = new std::unordered_map<VkSamplerYcbcrConversion, VkDevice>();
    return *map;
}

// The formats each device has made images of, for the format manifest. Under the global lock.
std::set<std::pair<VkDevice, VkFormat>>& manifestFormats() {
    // The pairs are ordered by device first, which lets teardownImagesLocked drop one device's
    // formats as a single range.
    static auto* set = new std::set<std::pair<VkDevice, VkFormat>>();
    return *set;
}

// `text` must take two unsigned values and then the result, in that order, as the arguments are
// passed on as they come. There is one limiter for the whole process, so a burst of failures on
// one device also uses up the lines of the others.
void warnLimited(const char* text, uint32_t width, uint32_t height, VkResult result) {
    static std::mutex sLock;
    static tavoro::base::RateLimiter sLimiter("linear layout warning", 10,
                                              std::chrono::seconds(1));
    bool log = false;
    {
        // The mutex guards the limiter alone. The line is written after it is released, so slow
        // logging does not hold up another caller.
        std::lock_guard<std::mutex> hold(sLock);
        log = sLimiter.tryAcquire();
    }
    if (log) WARN(text, width, height, result);
}

// True only when emulation is turned on and the host lacks conversions of its own. The create
// handler then gives out the placeholder and the destroy handler must not pass it to the driver;
// both ask here instead of looking at the handle, so they have to keep using the same test.
bool ycbcrEmulated() {
    VkEmulation* emulation = getGlobalVkEmulation();
    return emulation && emulation->enableYcbcrEmulation &&
           !emulation->deviceInfo.supportsSamplerYcbcrConversion;
}

// The device's physical device record and the instance-level table that reaches it; false when
// either is gone.
bool physicalDeviceOf(const ResolvedDevice& d, Impl::PhysicalDeviceInfo** record,
                      VulkanDispatch** instanceTable) {
    // The record pointer leads into the map, so the caller must hold the StateLock for as long as
    // it uses it. A null `instanceTable` skips the dispatch lookup, for callers that need the
    // record alone.
    auto it = records().physicalDeviceInfo.find(d.record->physicalDevice);
    if (it == records().physicalDeviceInfo.end()) return false;
    *record = &it->second;
    if (instanceTable) {
        *instanceTable = zandle_vk::dispatch_VkPhysicalDevice(
            reinterpret_cast<VkPhysicalDevice>(it->second.boxedHandle));
        if (!*instanceTable) return false;
    }
    return true;
}

// Goes by the version the physical device reports. When its record is gone the answer is false, so
// the caller turns to an extension entry or refuses the command.
bool deviceApiAtLeast11(const ResolvedDevice& d) {
    Impl::PhysicalDeviceInfo* p = nullptr;
    return physicalDeviceOf(d, &p, nullptr) && p->properties.apiVersion >= kVersion11;
}

// A disjoint image has its planes measured and bound one by one. The bind check and both
// requirement queries branch on this.
bool isDisjoint(const Impl::ImageInfo& image) {
    return (image.flags & VK_IMAGE_CREATE_DISJOINT_BIT) != 0;
}

// The guest's numbering of memory types, where the host hides some of them from the guest.
void translateMemoryTypeBits(const ResolvedDevice& d, uint32_t* bits) {
    // The mask is rewritten in place and a second pass would drop further places, so this must run
    // exactly once on a mask that came from the host. The bind checks do without it: they compare
    // the host's own mask with the index in the memory's record.
    Impl::PhysicalDeviceInfo* p = nullptr;
    if (!physicalDeviceOf(d, &p, nullptr) || p->removedMemoryTypes == 0) return;
    VkEmulation* emulation = getGlobalVkEmulation();
    // Having removed types is not enough. The mask changes only where a host-visible mask exists
    // for this device and driver UUID, or where the vendor falls under the NVIDIA restriction;
    // elsewhere the guest gets the host's bits as they are.
    const bool applies =
        cindra::hostVisibleMemoryMaskFor(emulation->deviceInfo.idProperties.deviceUUID,
                                         emulation->deviceInfo.idProperties.driverUUID)
            .has_value() ||
        zandle_vk::shouldApplyNvidiaHostVisibleRestriction(p->properties.vendorID);
    if (applies) *bits = zandle_vk::guestMemoryTypeBits(*bits, p->removedMemoryTypes);
}

// Unlinks every Y'CbCr conversion info from the chain.
void removeYcbcrConversionInfos(const void** chain) {
    // `link` points at the pointer that leads to the current structure, so the head and the middle
    // of the chain are unlinked alike. After an unlink it stays where it is, since the next
    // structure may be another conversion info: in a chain A, Y, Y, B both Y go and A then leads
    // to B. The structures are edited in place, so the chain must be one the caller may write to.
    auto** link = reinterpret_cast<VkBaseOutStructure**>(const_cast<void**>(chain));
    while (*link) {
        if ((*link)->sType == VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO) {
            *link = (*link)->pNext;
        } else {
            link = &(*link)->pNext;
        }
    }
}

// What a bind of an object of `requirements` at `offset` needs of the memory: a record of the
// command's device, device memory (not a host block), the object's size within the
// allocation, the object's alignment and one of its memory types. The reason, or null.
const char* bindRefusal(const ResolvedDevice& d, VkDeviceMemory memory, VkDeviceSize offset,
                        const VkMemoryRequirements& requirements) {
    const Impl::MemoryInfo* m = recordOfDevice(records().memoryInfo, memory, d.host);
    if (!m) return "memory without a record of this device";
    if (m->memoryIndex == kHostBlockMemoryIndex || m->hostBlock) return "host-block memory";
    // The offset is compared first so that the subtraction cannot wrap; a sum of offset and size
    // could overflow with a huge offset. In a 4096-byte allocation an object of 3072 bytes fits at
    // offset 1024 and is refused at 1025.
    if (offset > m->size || requirements.size > m->size - offset) {
        return "the object does not fit in the memory past the offset";
    }
    // An alignment of zero counts as no demand, as the remainder by zero is undefined.
    if (requirements.alignment && offset % requirements.alignment) return "a misaligned offset";
    // The index is held below 32 before it serves as a shift count, since a larger shift is
    // undefined. With type bits 0b0110, memory of type 0 is refused while types 1 and 2 pass.
    if (m->memoryIndex >= 32 || !(requirements.memoryTypeBits & (1u << m->memoryIndex))) {
        return "a memory type the object cannot use";
    }
    return nullptr;
}

// Gives the reason a bind must not reach the host, or null when it may. Both records are looked up
// before the requirements are asked for, because that query already hands the buffer to the
// driver. bindRefusal then finds the memory again to read its size and type.
const char* checkBufferBind(const ResolvedDevice& d, VkBuffer buffer, VkDeviceMemory memory,
                            VkDeviceSize offset) {
    if (!memory) return "no memory";
    if (!recordOfDevice(records().bufferInfo, buffer, d.host)) {
        return "buffer without a record of this device";
    }
    if (!recordOfDevice(records().memoryInfo, memory, d.host)) {
        return "memory without a record of this device";
    }
    VkMemoryRequirements requirements{};
    d.vk->vkGetBufferMemoryRequirements(d.host, buffer, &requirements);
    return bindRefusal(d, memory, offset, requirements);
}

// A plane of a disjoint image is bound on its own and needs that plane's requirements.
const char* checkImageBind(const ResolvedDevice& d, VkImage image, VkDeviceMemory memory,
                           VkDeviceSize offset, const void* chain) {
    if (!memory) return "no memory";
    const Impl::ImageInfo* record = recordOfDevice(records().imageInfo, image, d.host);
    if (!record) return "image without a record of this device";
    if (!recordOfDevice(records().memoryInfo, memory, d.host)) {
        return "memory without a record of this device";
    }
    const auto* plane = findInChain<VkBindImagePlaneMemoryInfo>(
        chain, VK_STRUCTURE_TYPE_BIND_IMAGE_PLANE_MEMORY_INFO);
    // The chain and the image must agree both ways: a plane structure needs a disjoint image, and
    // a disjoint image needs a plane structure. Comparing the two as booleans catches either
    // mismatch in one test.
    if (static_cast<bool>(plane) != isDisjoint(*record)) {
        return plane ? "a plane bind of an image that is not disjoint"
                     : "a disjoint image bound without its plane";
    }
    VkMemoryRequirements requirements{};
    if (plane) {
        // The aspect is compared as a raw number before it is cast, so a value outside the
        // enumeration is never read as one. A combination such as planes 0 and 1 together is
        // refused too.
        const uint32_t aspect = rawValue(plane->planeAspect);
        if (aspect != VK_IMAGE_ASPECT_PLANE_0_BIT && aspect != VK_IMAGE_ASPECT_PLANE_1_BIT &&
            aspect != VK_IMAGE_ASPECT_PLANE_2_BIT) {
            return "not a plane aspect";
        }
        // The size of a single plane comes only from the second-version query. Without it the bind
        // cannot be measured against the memory, so it is refused.
        if (!deviceApiAtLeast11(d) || !d.vk->vkGetImageMemoryRequirements2) {
            return "the host lacks the plane requirements entry";
        }
        // The host sees a fresh structure with the checked aspect and nothing chained after it,
        // not the guest's own.
        VkImagePlaneMemoryRequirementsInfo planeInfo{};
        planeInfo.sType = VK_STRUCTURE_TYPE_IMAGE_PLANE_MEMORY_REQUIREMENTS_INFO;
        planeInfo.planeAspect = static_cast<VkImageAspectFlagBits>(aspect);
        VkImageMemoryRequirementsInfo2 info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
        info.pNext = &planeInfo;
        info.image = image;
        VkMemoryRequirements2 out{};
        out.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
        d.vk->vkGetImageMemoryRequirements2(d.host, &info, &out);
        requirements = out.memoryRequirements;
    } else if (record->cmpInfo.outputImage == image) {
        // The mip images follow the output image in the same memory.
        requirements = record->cmpInfo.getMemoryRequirements();
    } else {
        d.vk->vkGetImageMemoryRequirements(d.host, image, &requirements);
    }
    // However they were obtained, the requirements still carry the host's memory type bits here,
    // not the renumbered ones the guest is shown by the requirement queries.
    return bindRefusal(d, memory, offset, requirements);
}

// Limits of the create info the device must meet before the host sees it.
const char* imageCreateRefusal(const Impl::PhysicalDeviceInfo& p, const VkImageCreateInfo& info) {
    // Returns the first reason found, or null. The order counts: the enumerations are checked as
    // raw numbers before formatEmulatedOn or imageSupportRefusal reads them, and the extent is
    // bounded before the mip count is derived from it.
    const VkPhysicalDeviceLimits& limits = p.properties.limits;
    const uint32_t samples = rawValue(info.samples);
    // A power of two shares no bit with the number below it: 4 & 3 is 0 and passes, 6 & 5 is 4 and
    // is refused. Zero would slip through that test and is caught on its own.
    if (samples == 0 || (samples & (samples - 1)) || samples > VK_SAMPLE_COUNT_64_BIT) {
        return "not one sample count";
    }
    if (rawValue(info.format) > kEnumRange) return "not a format";
    const uint32_t tiling = rawValue(info.tiling);
    if (tiling != VK_IMAGE_TILING_OPTIMAL && tiling != VK_IMAGE_TILING_LINEAR) {
        return "a tiling the host is not asked for";
    }
    if (rawValue(info.sharingMode) > VK_SHARING_MODE_CONCURRENT) return "not a sharing mode";
    // Core Vulkan lets a new image start in these two layouts only; a later layout needs a
    // barrier.
    const uint32_t layout = rawValue(info.initialLayout);
    if (layout != VK_IMAGE_LAYOUT_UNDEFINED && layout != VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return "not an initial layout";
    }
    const VkExtent3D& e = info.extent;
    if (e.width == 0 || e.height == 0 || e.depth == 0) return "an empty extent";
    uint32_t maxDimension = 0;
    // The type picks the one limit that all three sides are then held to. For 1D and 2D images the
    // sides they do not use are pinned to 1 first, so only a 3D image has its depth measured
    // against the limit in earnest.
    switch (rawValue(info.imageType)) {
        case VK_IMAGE_TYPE_1D:
            maxDimension = limits.maxImageDimension1D;
            if (e.height != 1 || e.depth != 1) return "a 1D image of more than one row";
            break;
        case VK_IMAGE_TYPE_2D:
            maxDimension = limits.maxImageDimension2D;
            if (e.depth != 1) return "a 2D image of more than one slice";
            break;
        case VK_IMAGE_TYPE_3D:
            maxDimension = limits.maxImageDimension3D;
            break;
        default:
            return "an unknown image type";
    }
    if (e.width > maxDimension || e.height > maxDimension || e.depth > maxDimension) {
        return "an extent beyond the device's limits";
    }
    // A full mip chain halves the largest side down to 1, so the count equals the number of bits
    // in that side: 256 and 300 both give 9 levels, and 1 gives 1. The side has already passed the
    // device's limit, which bounds the loop.
    const uint32_t largest = std::max({e.width, e.height, e.depth});
    uint32_t levels = 1;
    while ((largest >> levels) != 0) ++levels;
    if (info.mipLevels == 0 || info.mipLevels > levels) return "a mip level count past the extent";
    if (info.arrayLayers == 0 || info.arrayLayers > limits.maxImageArrayLayers) {
        return "an array layer count beyond the device's limits";
    }
    return nullptr;
}

// What the host says it can make of the format, type, tiling, usage and flags, against the
// create info's extent, levels, layers and samples. The enumerations passed the limits first.
const char* imageSupportRefusal(const ResolvedDevice& d, const VkImageCreateInfo& info) {
    // The format query takes the physical device, so it needs the instance-level table and not the
    // device's own.
    Impl::PhysicalDeviceInfo* p = nullptr;
    VulkanDispatch* instance = nullptr;
    if (!physicalDeviceOf(d, &p, &instance)) return "device without a physical device record";
    VkImageFormatProperties props{};
    if (instance->vkGetPhysicalDeviceImageFormatProperties(
            d.record->physicalDevice, info.format, info.imageType, info.tiling, info.usage,
            info.flags, &props) != VK_SUCCESS) {
        return "a format, usage or flags the host does not support";
    }
    // `samples` is known to be a single bit by now, so one AND tells whether the host offers that
    // count: 4 against a supported set of 1 and 4 passes, 8 does not.
    if (info.extent.width > props.maxExtent.width || info.extent.height > props.maxExtent.height ||
        info.extent.depth > props.maxExtent.depth || info.mipLevels > props.maxMipLevels ||
        info.arrayLayers > props.maxArrayLayers || !(info.samples & props.sampleCounts)) {
        return "an extent, level, layer or sample count the host does not support";
    }
    return nullptr;
}

// Each format family has its own switch on the device. on_vkCreateImage asks with the image's
// format and emulatedViewRefusal with the view's; both need the same test, or a view would be
// matched against the wrong kind of host image.
bool formatEmulatedOn(const Impl::DeviceInfo& device, VkFormat format) {
    return (isEtc2Format(format) && device.emulateTextureEtc2) ||
           (isAstcLdrFormat(format) && device.emulateTextureAstc);
}

// An emulated image's objects go with its emulation record; any other image is the host's one.
// A new image record of the guest's create info: what the decoder's bounds checks read of it.
void startImageRecord(Impl::ImageInfo* record, VkDevice device, const VkImageCreateInfo& info) {
    *record = {};
    // The record keeps what the guest asked for, not what the host was given: an emulated image
    // has its compressed format here, and emulatedViewRefusal compares view formats with it. The
    // device is the host handle that later lookups must match. As the record has just been reset,
    // the caller sets cmpInfo and nativeBufferInfo after this call, never before.
    record->device = device;
    record->imageType = info.imageType;
    record->format = info.format;
    record->extent = info.extent;
    record->mipLevels = info.mipLevels;
    record->arrayLayers = info.arrayLayers;
    record->samples = info.samples;
    record->flags = info.flags;
}

// Releases what the image owns but leaves the record in the map for the caller to erase. For an
// emulated image cmpInfo has been moved out by then, so nothing should read the record between
// this call and the erase.
void destroyImageObjects(VkDevice device, VulkanDispatch* vk, VkImage image,
                         Impl::ImageInfo* record) {
    // A colour buffer's image goes at once: the guest sees its memory and its colour buffer.
    if (destroyNativeBufferImageLocked(*record)) return;
    if (record->cmpInfo.outputImage == image) {
        // The emulated image's own images and their decode objects go with it, after the record.
        auto info = std::make_shared<zandle_vk::CompressedImageInfo>(std::move(record->cmpInfo));
        // The work may run after the record is erased, so it owns the moved info through a shared
        // pointer and captures no reference to the record. The dispatch table is captured as a
        // plain pointer and has to outlive the work.
        zandle_vk::runPastDriverCalls([info, vk] { info->destroy(vk); });
    } else {
        destroyPastDriverCalls(vk->vkDestroyImage, device, image);
    }
}

// After the output image of an emulated image is bound, its mip images follow it.
VkResult bindEmulatedMipmaps(const ResolvedDevice& d, VkImage image, VkDeviceMemory memory,
                             VkDeviceSize memoryOffset) {
    // `at` relies on checkImageBind having found the record earlier under the same lock. An image
    // that is not emulated has nothing to follow it, and success is returned so that callers need
    // not tell the two kinds apart.
    Impl::ImageInfo& record = records().imageInfo.at(image);
    if (record.cmpInfo.outputImage != image) return VK_SUCCESS;
    return record.cmpInfo.bindCompressedMipmapsMemory(d.vk, memory, memoryOffset);
}

// An emulated image needs room for its output and mip images, in the memory types all of them
// can use; it is never better off alone in its allocation.
void adjustEmulatedRequirements(const ResolvedDevice& d, const Impl::ImageInfo& record,
                                VkMemoryRequirements* requirements,
                                VkMemoryRequirements2* withChain) {
    // The host's answer covers the output image alone, so for an emulated image it is replaced as
    // a whole. The new mask is in the host's numbering again, which is why it is translated here
    // although the caller has already translated the one it replaces.
    if (!record.cmpInfo.outputImage) return;
    *requirements = record.cmpInfo.getMemoryRequirements();
    translateMemoryTypeBits(d, &requirements->memoryTypeBits);
    if (!withChain) return;
    auto* dedicated = findInChain<VkMemoryDedicatedRequirements>(
        withChain->pNext, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
    if (!dedicated) return;
    if (dedicated->requiresDedicatedAllocation) {
        WARN("Dedicated allocation was required for emulated compressed texture");
    }
    // Only the preference is cleared. A requirement stays as the driver stated it and is logged,
    // since the guest would otherwise not learn of it.
    dedicated->prefersDedicatedAllocation = VK_FALSE;
}

// A format counts as known when images of it have features in either tiling; one with buffer
// features alone does not. Without the physical device's record or table the answer is false and
// the view is refused.
bool formatKnown(const ResolvedDevice& d, VkFormat format) {
    Impl::PhysicalDeviceInfo* p = nullptr;
    VulkanDispatch* instance = nullptr;
    if (!physicalDeviceOf(d, &p, &instance)) return false;
    VkFormatProperties props{};
    instance->vkGetPhysicalDeviceFormatProperties(d.record->physicalDevice, format, &props);
    return props.linearTilingFeatures || props.optimalTilingFeatures;
}

// The host form of a view of an emulated image, written into `copy`: in an emulated format, a
// view of the output image in its format; in another, a view of the base level's mip image,
// which has one level and takes its texel format. The reason, or null.
const char* emulatedViewRefusal(const Impl::DeviceInfo& device, const Impl::ImageInfo& image,
                                VkImageViewCreateInfo* copy) {
    using zandle_vk::CompressedImageInfo;
    // `copy` is written only after the last check of its branch, so a refusal leaves it as it
    // came.
    const CompressedImageInfo& cmp = image.cmpInfo;
    const VkFormat format = copy->format;
    // Compared with the guest's format of the image, before a host format is put in. Another
    // format needs the mutable flag, and even then it must pass the tests of its branch below.
    if (format != image.format && !(image.flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT)) {
        return "a view format the image cannot take";
    }
    if (formatEmulatedOn(device, format)) {
        const VkFormat output =
            CompressedImageInfo::getOutputFormat(format, device.transcodeAstcToBc3);
        const auto rgba8 = [](VkFormat f) {
            return f == VK_FORMAT_R8G8B8A8_UNORM || f == VK_FORMAT_R8G8B8A8_SRGB;
        };
        // The view's output format must be the one the output image was made in, except that the
        // two RGBA8 encodings stand in for each other: an R8G8B8A8_SRGB view of an R8G8B8A8_UNORM
        // output passes, while RGBA8 against a BC3 output is refused.
        if (output != cmp.outputFormat && !(rgba8(output) && rgba8(cmp.outputFormat))) {
            return "a view format the image cannot take";
        }
        copy->format = output;
        copy->image = cmp.outputImage;
        return nullptr;
    }
    VkImageSubresourceRange& range = copy->subresourceRange;
    // The level becomes an index into the compressed mip images, so it is bounded before
    // compressedMipmap is called with it.
    if (range.baseMipLevel >= cmp.compressedMipmaps.size()) {
        return "a level past the image's compressed levels";
    }
    // Each compressed level is an image of its own, so a view cannot span two of them.
    // VK_REMAINING_MIP_LEVELS is taken as the base level alone.
    if (range.levelCount != 1 && range.levelCount != VK_REMAINING_MIP_LEVELS) {
        return "more than one compressed level in a view";
    }
    if (CompressedImageInfo::getCompressedMipmapsFormat(format) != cmp.compressedMipmapsFormat) {
        return "a view format the image cannot take";
    }
    // The image is picked by the guest's level before that level is reset, so these lines cannot
    // change places. A view of level 3 becomes a view of level 0 of the mip image made for level
    // 3; its layer range stays as the guest gave it.
    copy->image = cmp.compressedMipmap(range.baseMipLevel);
    range.baseMipLevel = 0;
    range.levelCount = 1;
    return nullptr;
}

// Views keep to the image's levels and layers.
bool rangeWithin(uint32_t base, uint32_t count, uint32_t total) {
    // VK_REMAINING_MIP_LEVELS and VK_REMAINING_ARRAY_LAYERS have the same value, so one test
    // serves levels and layers. With the base below the total, `total - base` cannot wrap: of 5
    // levels, base 3 takes a count of 1 or 2 and refuses 0 and 3.
    if (base >= total) return false;
    return count == VK_REMAINING_MIP_LEVELS || (count != 0 && count <= total - base);
}

}  // namespace

// ---- Buffers.

VkResult VkDecoderGlobalState::on_vkCreateBuffer(Pool* pool, VkDevice device,
                                                 const VkBufferCreateInfo* pCreateInfo,
                                                 const VkAllocationCallbacks*, VkBuffer* pBuffer) {
    // Makes the host buffer, boxes its handle for the guest and records it under the host handle,
    // in that order. The output is nulled first and filled last, so the guest finds a null handle
    // after a failure.
    static const char* const kFunction = "on_vkCreateBuffer";
    if (pBuffer) *pBuffer = VK_NULL_HANDLE;
    if (!pCreateInfo || !pBuffer) {
        refuse(kFunction, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Taken before the device is resolved and held to the return, so another handler cannot remove
    // the device or a record while this one still uses it.
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    if (pCreateInfo->size == 0) {
        refuse(kFunction, "an empty buffer");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkBufferCreateInfo copy = *pCreateInfo;
    // Only the copy gets the chain that goes to the host; the guest's create info stays as it was
    // sent.
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, pCreateInfo->pNext);
    VkBuffer buffer = VK_NULL_HANDLE;
    const VkResult result = d.vk->vkCreateBuffer(d.host, &copy, nullptr, &buffer);
    if (result != VK_SUCCESS) return result;
    // When no box can be made the host buffer is destroyed at once: the guest has no handle for it
    // and no record names it yet, so nothing later would free it.
    const VkBuffer boxed = new_boxed_non_dispatchable_VkBuffer(buffer);
    if (!boxed) {
        d.vk->vkDestroyBuffer(d.host, buffer, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // The key is the host handle, which is also what later commands look up. The size kept is the
    // one the guest asked for, not the possibly larger one of the memory requirements.
    Impl::BufferInfo& record = records().bufferInfo[buffer];
    record = {};
    record.device = d.host;
    record.size = pCreateInfo->size;
    record.usage = pCreateInfo->usage;
    *pBuffer = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyBuffer(Pool*, VkDevice device, VkBuffer buffer,
                                              const VkAllocationCallbacks*) {
    // Follows the same steps as the destroy handlers of images, views and samplers: establish that
    // the object belongs to the device, hand over its destruction, then erase the record. A null
    // handle is no error in Vulkan and returns before the device is even resolved.
    static const char* const kFunction = "on_vkDestroyBuffer";
    if (buffer == VK_NULL_HANDLE) return;
    // Declared before the lock so that it is destroyed after it. Locals go in reverse order, so
    // the StateLock is released first and the drain runs without it; swapping the two lines would
    // drain with the lock held.
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    if (!recordOfDevice(records().bufferInfo, buffer, d.host)) {
        return refuse(kFunction, "buffer without a record of this device");
    }
    destroyPastDriverCalls(d.vk->vkDestroyBuffer, d.host, buffer);
    records().bufferInfo.erase(buffer);
}

VkResult VkDecoderGlobalState::on_vkBindBufferMemory(Pool*, VkDevice device, VkBuffer buffer,
                                                     VkDeviceMemory memory,
                                                     VkDeviceSize memoryOffset) {
    static const char* const kFunction = "on_vkBindBufferMemory";
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    if (const char* why = checkBufferBind(d, buffer, memory, memoryOffset)) {
        refuse(kFunction, why);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = d.vk->vkBindBufferMemory(d.host, buffer, memory, memoryOffset);
    if (result != VK_SUCCESS) return result;
    // The record learns of the memory only once the host has accepted the bind. `at` finds the
    // entry because checkBufferBind did so under this same lock.
    Impl::BufferInfo& record = records().bufferInfo.at(buffer);
    record.memory = memory;
    record.memoryOffset = memoryOffset;
    return VK_SUCCESS;
}

namespace {

// Serves the core and the KHR command. With `khr` the extension's entry comes first if the device
// enabled the extension, and the core entry fills in when there is none; the core command looks at
// the core entry alone. The host gets the infos in one call, hence the separate loop of checks
// ahead of it.
VkResult bindBufferMemory2(const char* function, bool khr, VkDevice device, uint32_t count,
                           const VkBindBufferMemoryInfo* infos) {
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, function, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    // A null array is accepted with a count of zero, as nothing is read from it.
    if (count && !infos) {
        refuse(function, "no bind infos");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Every info passes before the host binds any.
    for (uint32_t i = 0; i < count; ++i) {
        if (const char* why =
                checkBufferBind(d, infos[i].buffer, infos[i].memory, infos[i].memoryOffset)) {
            refuse(function, why);
            return VK_ERROR_INITIALIZATION_FAILED;
        }
    }
    PFN_vkBindBufferMemory2 entry = nullptr;
    if (khr && records().isDeviceExtensionEnabledLocked(d.host, "VK_KHR_bind_memory2")) {
        entry = d.vk->vkBindBufferMemory2KHR;
    }
    if (!entry && deviceApiAtLeast11(d)) entry = d.vk->vkBindBufferMemory2;
    if (!entry) {
        refuse(function, "the host lacks the entry");
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    const VkResult result = entry(d.host, count, infos);
    if (result != VK_SUCCESS) return result;
    // The records are written only after the whole call has succeeded, in a second pass over the
    // same infos.
    for (uint32_t i = 0; i < count; ++i) {
        Impl::BufferInfo& record = records().bufferInfo.at(infos[i].buffer);
        record.memory = infos[i].memory;
        record.memoryOffset = infos[i].memoryOffset;
    }
    return VK_SUCCESS;
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkBindBufferMemory2(Pool*, VkDevice device,
                                                      uint32_t bindInfoCount,
                                                      const VkBindBufferMemoryInfo* pBindInfos) {
    return bindBufferMemory2("on_vkBindBufferMemory2", false, device, bindInfoCount, pBindInfos);
}

VkResult VkDecoderGlobalState::on_vkBindBufferMemory2KHR(Pool*, VkDevice device,
                                                         uint32_t bindInfoCount,
                                                         const VkBindBufferMemoryInfo* pBindInfos) {
    return bindBufferMemory2("on_vkBindBufferMemory2KHR", true, device, bindInfoCount,
                             pBindInfos);
}

void VkDecoderGlobalState::on_vkGetBufferMemoryRequirements(
    Pool*, VkDevice device, VkBuffer buffer, VkMemoryRequirements* pMemoryRequirements) {
    // The output is cleared before the device or the buffer is looked up, so a refused query reads
    // as size 0 with no memory type allowed.
    static const char* const kFunction = "on_vkGetBufferMemoryRequirements";
    if (!pMemoryRequirements) return refuse(kFunction, "no output");
    *pMemoryRequirements = {};
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    if (!recordOfDevice(records().bufferInfo, buffer, d.host)) {
        return refuse(kFunction, "buffer without a record of this device");
    }
    d.vk->vkGetBufferMemoryRequirements(d.host, buffer, pMemoryRequirements);
    // The guest picks a memory type from this mask, so it has to be in the guest's numbering.
    translateMemoryTypeBits(d, &pMemoryRequirements->memoryTypeBits);
}

// ---- Images.

VkResult VkDecoderGlobalState::on_vkCreateImage(Pool* pool, VkDevice device,
                                                const VkImageCreateInfo* pCreateInfo,
                                                const VkAllocationCallbacks*, VkImage* pImage) {
    // After the shared checks an image is made in one of three ways: on a native buffer, as the
    // output image of an emulated ETC2 or ASTC image, or as a plain host image. Each way ends with
    // a box and a record under the host handle, and what the record then holds steers later binds,
    // views and destruction.
    static const char* const kFunction = "on_vkCreateImage";
    if (pImage) *pImage = VK_NULL_HANDLE;
    if (!pCreateInfo || !pImage) {
        refuse(kFunction, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    Impl::PhysicalDeviceInfo* p = nullptr;
    if (!physicalDeviceOf(d, &p, nullptr)) {
        refuse(kFunction, "device without a physical device record");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // A swapchain image backed by a colour buffer names it in the chain, never in place of the
    // create info.
    if (pCreateInfo->sType == VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO) {
        // A structure tagged as a native buffer is not laid out as a create info, so it is turned
        // away before the fields are read as one.
        refuse(kFunction, "a native buffer in place of the create info");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (const auto* nativeBuffer = findInChain<const VkNativeBufferTAVORO>(
            pCreateInfo->pNext, VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO)) {
        // The guest's create info is checked as it stands. A compressed format is not replaced by
        // an output format on this way, so the host itself must support it.
        const char* refusal = imageCreateRefusal(*p, *pCreateInfo);
        if (!refusal) refusal = imageSupportRefusal(d, *pCreateInfo);
        if (refusal) {
            refuse(kFunction, refusal);
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        std::shared_ptr<zandle_vk::TavoroNativeBufferInfo> info;
        const VkResult prepared =
            createNativeBufferImageLocked(pool, d, *p, *pCreateInfo, *nativeBuffer, &info);
        if (prepared != VK_SUCCESS) return prepared;
        const VkImage boxed = new_boxed_non_dispatchable_VkImage(info->image);
        if (!boxed) return VK_ERROR_OUT_OF_HOST_MEMORY;
        Impl::ImageInfo& record = records().imageInfo[info->image];
        // The record is reset first and then given an info made from the device alone, to which no
        // output image is assigned. The buffer info is moved in last, after its image has served
        // as the box's handle and as the record's key.
        startImageRecord(&record, d.host, *pCreateInfo);
        record.cmpInfo = zandle_vk::CompressedImageInfo(d.host);
        record.nativeBufferInfo = std::move(info);
        *pImage = boxed;
        return VK_SUCCESS;
    }
    // An emulated image is made as its output image, in a format the host samples.
    const char* why = imageCreateRefusal(*p, *pCreateInfo);
    // The format is read as an enumeration only if the limits passed, hence the test of `why` in
    // front. After a failure the steps up to the refusal work on a plain info and ask nothing of
    // the host.
    const bool emulated = !why && formatEmulatedOn(*d.record, pCreateInfo->format);
    zandle_vk::CompressedImageInfo cmpInfo =
        emulated ? zandle_vk::CompressedImageInfo(d.host, *pCreateInfo,
                                                  d.record->decompPipelineManager.get())
                 : zandle_vk::CompressedImageInfo(d.host);
    VkImageCreateInfo copy = emulated ? cmpInfo.getOutputCreateInfo(*pCreateInfo) : *pCreateInfo;
    // For an emulated image the host is asked about the output image's create info, since it need
    // not support the compressed format at all.
    if (!why) why = imageSupportRefusal(d, copy);
    if (why) {
        refuse(kFunction, why);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The chain comes from the guest's create info for emulated and plain images alike and
    // replaces whatever the copy carried.
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, pCreateInfo->pNext);
    VkImage image = VK_NULL_HANDLE;
    VkResult result = d.vk->vkCreateImage(d.host, &copy, nullptr, &image);
    if (result != VK_SUCCESS) return result;
    // The output image is stored in the info before the mip images are made. Once both exist, the
    // info stands for the whole set, and a single cmpInfo.destroy is what releases it from here
    // on.
    if (emulated) {
        cmpInfo.outputImage = image;
        result = cmpInfo.createCompressedMipmapImages(d.vk, copy);
        if (result != VK_SUCCESS) {
            d.vk->vkDestroyImage(d.host, image, nullptr);
            return result;
        }
        // CPU decoding is set up only for ASTC images on a device that uses it; an ETC2 image
        // skips this whatever the device's flag says.
        if (cmpInfo.isAstc() && d.record->useAstcCpuDecompression) {
            cmpInfo.initAstcCpuDecompression(d.vk, d.record->physicalDevice,
                                             d.record->memoryAllocator.get());
        }
    }
    const VkImage boxed = new_boxed_non_dispatchable_VkImage(image);
    if (!boxed) {
        // An emulated image is more than its output image: destroying that handle alone would
        // leave the mip images behind.
        if (emulated) {
            cmpInfo.destroy(d.vk);
        } else {
            d.vk->vkDestroyImage(d.host, image, nullptr);
        }
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Each format the device makes images of is named once.
    if (manifestFormats().emplace(d.host, pCreateInfo->format).second) {
        // emplace reports whether the pair of device and format is new, so a second image of the
        // same format on the device logs nothing. The format named is the guest's, even when the
        // image is emulated.
        INFO("nimbrel_texture_format_manifest: %s", zandle_vk::vkEnumText(pCreateInfo->format));
    }
    Impl::ImageInfo& record = records().imageInfo[image];
    // startImageRecord clears the record, so the info has to be moved in after it; moved in
    // before, it would be lost together with the handles it holds.
    startImageRecord(&record, d.host, *pCreateInfo);
    record.cmpInfo = std::move(cmpInfo);
    *pImage = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyImage(Pool*, VkDevice device, VkImage image,
                                             const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyImage";
    if (image == VK_NULL_HANDLE) return;
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    Impl::ImageInfo* record = recordOfDevice(records().imageInfo, image, d.host);
    if (!record) return refuse(kFunction, "image without a record of this device");
    // The record is still needed here, to tell native, emulated and plain images apart, so the
    // erase comes second. It also ends the life of what `record` points at.
    destroyImageObjects(d.host, d.vk, image, record);
    records().imageInfo.erase(image);
}

VkResult VkDecoderGlobalState::on_vkBindImageMemory(Pool*, VkDevice device, VkImage image,
                                                    VkDeviceMemory memory,
                                                    VkDeviceSize memoryOffset) {
    static const char* const kFunction = "on_vkBindImageMemory";
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    // This command has no chain to name a plane in, so the check gets a null one and thereby
    // refuses a disjoint image.
    if (const char* why = checkImageBind(d, image, memory, memoryOffset, nullptr)) {
        refuse(kFunction, why);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = d.vk->vkBindImageMemory(d.host, image, memory, memoryOffset);
    if (result != VK_SUCCESS) return result;
    // The output image is bound before its mip images are. A failure of theirs is returned as the
    // command's own result, so success means the whole set is bound.
    return bindEmulatedMipmaps(d, image, memory, memoryOffset);
}

VkResult VkDecoderGlobalState::on_vkBindImageMemory2(Pool*, VkDevice device,
                                                     uint32_t bindInfoCount,
                                                     const VkBindImageMemoryInfo* pBindInfos) {
    static const char* const kFunction = "on_vkBindImageMemory2";
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    if (bindInfoCount && !pBindInfos) {
        refuse(kFunction, "no bind infos");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // All infos are checked before the first is bound, so a bad last info cannot leave earlier
    // images bound by a refused command. Each info's own chain goes to the check, as a plane
    // structure may sit in it.
    for (uint32_t i = 0; i < bindInfoCount; ++i) {
        const VkBindImageMemoryInfo& info = pBindInfos[i];
        if (const char* why =
                checkImageBind(d, info.image, info.memory, info.memoryOffset, info.pNext)) {
            refuse(kFunction, why);
            return VK_ERROR_INITIALIZATION_FAILED;
        }
    }
    // The core entry is preferred and the extension's is used only if the device enabled it.
    // Unlike bindBufferMemory2, this command accepts either one.
    PFN_vkBindImageMemory2 entry = deviceApiAtLeast11(d) ? d.vk->vkBindImageMemory2 : nullptr;
    if (!entry && records().isDeviceExtensionEnabledLocked(d.host, "VK_KHR_bind_memory2")) {
        entry = d.vk->vkBindImageMemory2KHR;
    }
    if (!entry) {
        refuse(kFunction, "the host lacks the entry");
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    bool anyEmulated = false;
    for (uint32_t i = 0; i < bindInfoCount && !anyEmulated; ++i) {
        // One emulated image is enough to give up the single host call. `at` finds each record
        // because every image has passed checkImageBind above.
        anyEmulated = records().imageInfo.at(pBindInfos[i].image).cmpInfo.outputImage != 0;
    }
    // Each info keeps its chain (planes, swapchain images).
    if (!anyEmulated) return entry(d.host, bindInfoCount, pBindInfos);
    // With an emulated image among them the infos are bound one at a time, each emulated one
    // with its mip images after it.
    for (uint32_t i = 0; i < bindInfoCount; ++i) {
        // For a plain image A, an emulated B and a plain C the calls are A, B, B's mip images,
        // then C. The first failure ends the loop, and what came before it stays bound.
        const VkBindImageMemoryInfo& info = pBindInfos[i];
        VkResult result = entry(d.host, 1, &info);
        if (result == VK_SUCCESS) {
            result = bindEmulatedMipmaps(d, info.image, info.memory, info.memoryOffset);
        }
        if (result != VK_SUCCESS) return result;
    }
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkGetImageMemoryRequirements(
    Pool*, VkDevice device, VkImage image, VkMemoryRequirements* pMemoryRequirements) {
    static const char* const kFunction = "on_vkGetImageMemoryRequirements";
    if (!pMemoryRequirements) return refuse(kFunction, "no output");
    *pMemoryRequirements = {};
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    const Impl::ImageInfo* record = recordOfDevice(records().imageInfo, image, d.host);
    if (!record) return refuse(kFunction, "image without a record of this device");
    // Only the second-version query can name a plane, so for a disjoint image there is no answer
    // to give here and the output stays zeroed.
    if (isDisjoint(*record)) return refuse(kFunction, "a disjoint image asked for as a whole");
    d.vk->vkGetImageMemoryRequirements(d.host, image, pMemoryRequirements);
    translateMemoryTypeBits(d, &pMemoryRequirements->memoryTypeBits);
    // Runs last because for an emulated image it overwrites the whole answer, mask included; run
    // earlier, its mask would be translated a second time.
    adjustEmulatedRequirements(d, *record, pMemoryRequirements, nullptr);
}

void VkDecoderGlobalState::on_vkGetImageMemoryRequirements2(
    Pool*, VkDevice device, const VkImageMemoryRequirementsInfo2* pInfo,
    VkMemoryRequirements2* pMemoryRequirements) {
    static const char* const kFunction = "on_vkGetImageMemoryRequirements2";
    if (!pMemoryRequirements || !pInfo) {
        // Only the requirements are cleared, here and below: sType and pNext belong to the caller,
        // whose chain receives further answers.
        if (pMemoryRequirements) pMemoryRequirements->memoryRequirements = {};
        return refuse(kFunction, "no info or output");
    }
    pMemoryRequirements->memoryRequirements = {};
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    const Impl::ImageInfo* record = recordOfDevice(records().imageInfo, pInfo->image, d.host);
    if (!record) return refuse(kFunction, "image without a record of this device");
    // There are three ways to the answer, tried in order: the core entry, the extension's entry if
    // the device enabled it, and the first-version query, which fills only the size, alignment and
    // type bits and leaves chained output structures as they were.
    PFN_vkGetImageMemoryRequirements2 entry =
        deviceApiAtLeast11(d) ? d.vk->vkGetImageMemoryRequirements2 : nullptr;
    if (!entry &&
        records().isDeviceExtensionEnabledLocked(d.host, "VK_KHR_get_memory_requirements2")) {
        entry = d.vk->vkGetImageMemoryRequirements2KHR;
    }
    if (entry) {
        entry(d.host, pInfo, pMemoryRequirements);
    } else {
        // Without the entry a plane cannot be asked for.
        if (isDisjoint(*record)) return refuse(kFunction, "the host lacks the entry");
        // The first-version query takes no chain, so the command warns and answers without it.
        if (pInfo->pNext) {
            WARN(
                "Trying to use extension struct in VkMemoryRequirements2 without having enabled "
                "the extension!");
        }
        d.vk->vkGetImageMemoryRequirements(d.host, pInfo->image,
                                           &pMemoryRequirements->memoryRequirements);
    }
    translateMemoryTypeBits(d, &pMemoryRequirements->memoryRequirements.memoryTypeBits);
    // The outer structure goes along so that a chained dedicated-allocation answer is adjusted
    // together with the size.
    adjustEmulatedRequirements(d, *record, &pMemoryRequirements->memoryRequirements,
                               pMemoryRequirements);
}

// ---- Image views.

VkResult VkDecoderGlobalState::on_vkCreateImageView(Pool* pool, VkDevice device,
                                                    const VkImageViewCreateInfo* pCreateInfo,
                                                    const VkAllocationCallbacks*,
                                                    VkImageView* pView) {
    // Checks the guest's view against the image's record, turns a copy of the create info into one
    // the host's image can take, and notes in the view's record whether sampling through it needs
    // emulated alpha.
    static const char* const kFunction = "on_vkCreateImageView";
    if (pView) *pView = VK_NULL_HANDLE;
    if (!pCreateInfo || !pView) {
        refuse(kFunction, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    const Impl::ImageInfo* image = recordOfDevice(records().imageInfo, pCreateInfo->image, d.host);
    if (!image) {
        refuse(kFunction, "image without a record of this device");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkImageSubresourceRange& range = pCreateInfo->subresourceRange;
    // Both ranges are held to the counts the guest created the image with. A view of levels 2 to 4
    // of a 4-level image, base 2 and count 3, is refused, as only 2 levels are left from there.
    if (!rangeWithin(range.baseMipLevel, range.levelCount, image->mipLevels) ||
        !rangeWithin(range.baseArrayLayer, range.layerCount, image->arrayLayers)) {
        refuse(kFunction, "levels or layers the image lacks");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (rawValue(pCreateInfo->format) > kEnumRange) {
        refuse(kFunction, "not a format");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkImageViewCreateInfo copy = *pCreateInfo;
    // The 4:2:0 images are RGBA8 on the host, and so are their views.
    if (copy.format == VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM ||
        copy.format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM) {
        copy.format = VK_FORMAT_R8G8B8A8_UNORM;
    }
    const zandle_vk::CompressedImageInfo& cmp = image->cmpInfo;
    bool needEmulatedAlpha = false;
    // Declared out here and not in the branch that fills it, because the chain of `copy` may point
    // at it until vkCreateImageView returns.
    VkImageViewUsageCreateInfo viewUsage{};
    if (cmp.outputImage) {
        // A view of an emulated image reads its output image, or one of its mip images as the
        // blocks themselves.
        if (const char* why = emulatedViewRefusal(*d.record, *image, &copy)) {
            refuse(kFunction, why);
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        // emulatedViewRefusal has set copy.image, which tells the kind of view it chose. For the
        // output image the alpha question is put to the guest's format, as copy.format already
        // names the host's. Such a view is chained to the usage kept in cmpInfo in place of the
        // guest's chain; a view of a mip image keeps the chain from hostChain.
        if (copy.image == cmp.outputImage) {
            needEmulatedAlpha = zandle_vk::CompressedImageInfo::isEtc2RgbWithoutAlpha(
                pCreateInfo->format);
            viewUsage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
            viewUsage.usage = cmp.usage;
            copy.pNext = &viewUsage;
        } else {
            copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                   pCreateInfo->pNext);
        }
    } else {
        // Another format than the image's only for a mutable image, and one the host knows.
        if (copy.format != image->format &&
            (!(image->flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) ||
             !formatKnown(d, copy.format))) {
            refuse(kFunction, "a view format the image cannot take");
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, pCreateInfo->pNext);
    }
    // Done after the branches, so it covers whichever chain was built and the host's view is made
    // without a conversion. The samplers lose theirs in the same way in on_vkCreateSampler.
    removeYcbcrConversionInfos(&copy.pNext);
    VkImageView view = VK_NULL_HANDLE;
    const VkResult result = d.vk->vkCreateImageView(d.host, &copy, nullptr, &view);
    if (result != VK_SUCCESS) return result;
    const VkImageView boxed = new_boxed_non_dispatchable_VkImageView(view);
    if (!boxed) {
        d.vk->vkDestroyImageView(d.host, view, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Impl::ImageViewInfo& record = records().imageViewInfo[view];
    record = {};
    record.device = d.host;
    // The sampler's record has a flag of the same name. This one depends on the image format and
    // that one on the border, so each covers a different half of the question.
    record.needEmulatedAlpha = needEmulatedAlpha;
    *pView = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroyImageView(Pool*, VkDevice device, VkImageView imageView,
                                                 const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroyImageView";
    if (imageView == VK_NULL_HANDLE) return;
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    if (!recordOfDevice(records().imageViewInfo, imageView, d.host)) {
        return refuse(kFunction, "image view without a record of this device");
    }
    destroyPastDriverCalls(d.vk->vkDestroyImageView, d.host, imageView);
    records().imageViewInfo.erase(imageView);
}

// ---- Samplers.

namespace {

// True when the border can be sampled and its colour may have an alpha other than 1. One axis in
// clamp-to-border mode is enough: with transparent black and U clamped to the border the answer is
// true, with all three axes repeating it is false. The opaque border colours have alpha 1 already,
// so they need no help on a format without alpha; custom colours count as needing it because their
// alpha is not looked at.
bool samplerNeedsEmulatedAlpha(const VkSamplerCreateInfo& info) {
    const uint32_t clamp = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    const bool border = rawValue(info.addressModeU) == clamp ||
                        rawValue(info.addressModeV) == clamp ||
                        rawValue(info.addressModeW) == clamp;
    switch (rawValue(info.borderColor)) {
        case VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK:
        case VK_BORDER_COLOR_INT_TRANSPARENT_BLACK:
        case VK_BORDER_COLOR_FLOAT_CUSTOM_EXT:
        case VK_BORDER_COLOR_INT_CUSTOM_EXT:
            return border;
        default:
            return false;
    }
}

// Hands over the sampler and its border twin and then erases the record; the twin is read from the
// record, so the erase must come last. A null twin is harmless, as Vulkan ignores a null handle in
// vkDestroySampler. The box is left alone: teardownSamplersLocked deletes it itself.
void destroySamplerLocked(VkDevice device, VulkanDispatch* vk, VkSampler sampler) {
    auto it = records().samplerInfo.find(sampler);
    if (it == records().samplerInfo.end()) return;
    destroyPastDriverCalls(vk->vkDestroySampler, device, sampler);
    destroyPastDriverCalls(vk->vkDestroySampler, device, it->second.emulatedBorderSampler);
    records().samplerInfo.erase(it);
}

}  // namespace

VkResult VkDecoderGlobalState::on_vkCreateSampler(Pool* pool, VkDevice device,
                                                  const VkSamplerCreateInfo* pCreateInfo,
                                                  const VkAllocationCallbacks*,
                                                  VkSampler* pSampler) {
    static const char* const kFunction = "on_vkCreateSampler";
    if (pSampler) *pSampler = VK_NULL_HANDLE;
    if (!pCreateInfo || !pSampler) {
        refuse(kFunction, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    VkSamplerCreateInfo copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO, pCreateInfo->pNext);
    // Taken off here as from the views. Vulkan wants a sampler and the view it is used with to
    // name the same conversion, so removing it from one of them alone would break the pair.
    removeYcbcrConversionInfos(&copy.pNext);
    VkSampler sampler = VK_NULL_HANDLE;
    const VkResult result = d.vk->vkCreateSampler(d.host, &copy, nullptr, &sampler);
    if (result != VK_SUCCESS) return result;
    const VkSampler boxed = new_boxed_non_dispatchable_VkSampler(sampler);
    if (!boxed) {
        d.vk->vkDestroySampler(d.host, sampler, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    Impl::SamplerInfo& record = records().samplerInfo[sampler];
    record = {};
    record.device = d.host;
    record.needEmulatedAlpha = samplerNeedsEmulatedAlpha(*pCreateInfo);
    // The record owns the pool that backs the deep copy, chain included, so the create info
    // outlives this command's pool. `createInfo` must not be read once the record's pool is gone.
    // What is kept is the host's version, without conversion infos.
    record.pool = std::make_unique<tavoro::base::BumpPool>();
    zandle_vk::deepcopy_VkSamplerCreateInfo(record.pool.get(), VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
                                            &copy, &record.createInfo);
    *pSampler = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroySampler(Pool*, VkDevice device, VkSampler sampler,
                                               const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroySampler";
    if (sampler == VK_NULL_HANDLE) return;
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    if (!recordOfDevice(records().samplerInfo, sampler, d.host)) {
        return refuse(kFunction, "sampler without a record of this device");
    }
    destroySamplerLocked(d.host, d.vk, sampler);
}

// ---- Y'CbCr conversions.

VkResult VkDecoderGlobalState::on_vkCreateSamplerYcbcrConversion(
    Pool* pool, VkDevice device, const VkSamplerYcbcrConversionCreateInfo* pCreateInfo,
    const VkAllocationCallbacks*, VkSamplerYcbcrConversion* pYcbcrConversion) {
    // Gives the guest either a boxed placeholder, when the emulation handles conversions itself,
    // or a boxed host conversion entered in conversionDevices. Later commands see the same kind of
    // boxed handle in both cases.
    static const char* const kFunction = "on_vkCreateSamplerYcbcrConversion";
    if (pYcbcrConversion) *pYcbcrConversion = VK_NULL_HANDLE;
    if (!pCreateInfo || !pYcbcrConversion) {
        refuse(kFunction, "no create info or output");
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return VK_ERROR_INITIALIZATION_FAILED;
    // Each emulated conversion has the same underlying value, so the value cannot tell two of them
    // apart. No device is noted for it and the driver is not called, which also means there is
    // nothing to release later.
    if (ycbcrEmulated()) {
        const VkSamplerYcbcrConversion boxed = new_boxed_non_dispatchable_VkSamplerYcbcrConversion(
            reinterpret_cast<VkSamplerYcbcrConversion>(kYcbcrPlaceholder));
        if (!boxed) return VK_ERROR_OUT_OF_HOST_MEMORY;
        *pYcbcrConversion = boxed;
        return VK_SUCCESS;
    }
    PFN_vkCreateSamplerYcbcrConversion entry =
        deviceApiAtLeast11(d) ? d.vk->vkCreateSamplerYcbcrConversion : nullptr;
    if (!entry) {
        refuse(kFunction, "the host lacks the entry");
        return VK_ERROR_EXTENSION_NOT_PRESENT;
    }
    VkSamplerYcbcrConversionCreateInfo copy = *pCreateInfo;
    copy.pNext = hostChain(pool, VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO,
                           pCreateInfo->pNext);
    VkSamplerYcbcrConversion conversion = VK_NULL_HANDLE;
    const VkResult result = entry(d.host, &copy, nullptr, &conversion);
    if (result != VK_SUCCESS) return result;
    const VkSamplerYcbcrConversion boxed =
        new_boxed_non_dispatchable_VkSamplerYcbcrConversion(conversion);
    // As with the other objects, a conversion that cannot be boxed is destroyed directly. It is
    // entered in the map only after this point, so no entry is left to take back.
    if (!boxed) {
        d.vk->vkDestroySamplerYcbcrConversion(d.host, conversion, nullptr);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // This entry is the only tie between the conversion and its device. Without it the destroy
    // handler would refuse the handle and teardownSamplersLocked would pass it over.
    conversionDevices()[conversion] = d.host;
    *pYcbcrConversion = boxed;
    return VK_SUCCESS;
}

void VkDecoderGlobalState::on_vkDestroySamplerYcbcrConversion(
    Pool*, VkDevice device, VkSamplerYcbcrConversion ycbcrConversion,
    const VkAllocationCallbacks*) {
    static const char* const kFunction = "on_vkDestroySamplerYcbcrConversion";
    // With emulation on, the handle is the placeholder and has no host object behind it, so the
    // command ends before any lookup; going on would only end in a refusal.
    if (ycbcrConversion == VK_NULL_HANDLE || ycbcrEmulated()) return;
    zandle_vk::DrainPastDriverCallsOnExit drain;
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    auto it = conversionDevices().find(ycbcrConversion);
    // A conversion of another device is refused just like one that was never made, since passing
    // it to this device's driver would be invalid use.
    if (it == conversionDevices().end() || it->second != d.host) {
        return refuse(kFunction, "conversion not made on this device");
    }
    destroyPastDriverCalls(d.vk->vkDestroySamplerYcbcrConversion, d.host, ycbcrConversion);
    conversionDevices().erase(it);
}

// ---- Linear image layouts.

namespace {

// `rowPitchAlignment` is the largest power of two that divides the row pitch, not a value the
// driver states. Left at its defaults, the struct is what a refused query writes out.
struct LinearLayout {
    uint64_t offset = 0;
    uint64_t rowPitchAlignment = 0;
};

// Holds the fields of the create info that the cached layout is looked up by. The format is kept
// as a raw number, so a guest's value can be put in a key before it has been checked.
struct LinearLayoutKey {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t format;
    uint32_t usage;
    bool operator==(const LinearLayoutKey&) const = default;
};

// Folds the five fields one after another into the seed. Each step also mixes in the seed so far,
// so the position of a value counts and 64 x 128 does not simply hash like 128 x 64. A field added
// to the key has to be added here too, or keys that differ only in it would share a bucket.
struct LinearLayoutKeyHash {
    size_t operator()(const LinearLayoutKey& k) const {
        size_t seed = 0;
        for (uint32_t field : {k.width, k.height, k.depth, k.format, k.usage}) {
            seed ^= std::hash<uint32_t>()(field) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
        }
        return seed;
    }
};

// Both caches are shared by every device and guest and are never emptied by a state clear;
// the create-info one starts over once it holds this many keys, since a guest chooses them.
constexpr size_t kMaxCreateInfoLayouts = 4096;

// Filled by on_vkGetLinearImageLayoutBRONTEL with one result per raw format. The format check
// there bounds its size, so unlike the other cache it needs no limit.
std::unordered_map<uint32_t, LinearLayout>& layoutsByFormat() {
    static auto* map = new std::unordered_map<uint32_t, LinearLayout>();
    return *map;
}

std::unordered_map<LinearLayoutKey, LinearLayout, LinearLayoutKeyHash>& layoutsByCreateInfo() {
    static auto* map = new std::unordered_map<LinearLayoutKey, LinearLayout, LinearLayoutKeyHash>();
    return *map;
}

// Single-plane colour formats of Vulkan 1.0: the only ones whose first texel a colour-aspect
// layout query can place.
bool linearLayoutFormat(uint32_t format) {
    // Works on the numeric order of the core formats: VK_FORMAT_UNDEFINED lies below the range,
    // the multi-planar formats of later extensions far above it, and the depth and stencil formats
    // form one run inside it that is cut out.
    return format >= VK_FORMAT_R4G4_UNORM_PACK8 && format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK &&
           !(format >= VK_FORMAT_D16_UNORM && format <= VK_FORMAT_D32_SFLOAT_S8_UINT);
}

// The low eight usage bits. on_vkGetLinearImageLayout2BRONTEL refuses a usage with a bit outside
// them, so 0x3 passes and 0x100 does not.
constexpr uint32_t kCoreImageUsage = 0xFF;

// Whether the host can make a 2D linear image of the key; the result the check stands for.
VkResult linearImageSupported(const ResolvedDevice& d, const LinearLayoutKey& key) {
    Impl::PhysicalDeviceInfo* p = nullptr;
    VulkanDispatch* instance = nullptr;
    if (!physicalDeviceOf(d, &p, &instance)) return VK_ERROR_INITIALIZATION_FAILED;
    VkImageFormatProperties props{};
    const VkResult result = instance->vkGetPhysicalDeviceImageFormatProperties(
        d.record->physicalDevice, static_cast<VkFormat>(key.format), VK_IMAGE_TYPE_2D,
        VK_IMAGE_TILING_LINEAR, key.usage, 0, &props);
    if (result != VK_SUCCESS) return result;
    // Depth, levels and layers need no test, because the images asked for have one of each. An
    // image that is too large is reported as an unsupported format, which gives the caller one
    // kind of failure to log.
    return key.width <= props.maxExtent.width && key.height <= props.maxExtent.height
               ? VK_SUCCESS
               : VK_ERROR_FORMAT_NOT_SUPPORTED;
}

// The layout of the key's linear image, from the cache or a throw-away host image (checked
// first, so the driver only sees images it supports). False, with a rate-limited warning and
// nothing cached, when the host cannot make it.
bool linearLayoutOf(const ResolvedDevice& d, const LinearLayoutKey& key, bool checked,
                    LinearLayout* out) {
    auto& cache = layoutsByCreateInfo();
    // A hit returns before the host is asked anything, so a key known from one device is answered
    // for another without a check on that device.
    if (auto it = cache.find(key); it != cache.end()) {
        *out = it->second;
        return true;
    }
    // `checked` is for a caller that has already asked about the largest image it will request and
    // so covered the smaller ones. If the check fails, the create call is skipped and its result
    // goes to the same warning.
    VkResult result = checked ? VK_SUCCESS : linearImageSupported(d, key);
    VkImage image = VK_NULL_HANDLE;
    if (result == VK_SUCCESS) {
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = static_cast<VkFormat>(key.format);
        info.extent = {key.width, key.height, key.depth};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_LINEAR;
        info.usage = key.usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        result = d.vk->vkCreateImage(d.host, &info, nullptr, &image);
    }
    if (result != VK_SUCCESS) {
        warnLimited("vkCreateImage failed. size: (%u x %u) result: %d", key.width, key.height,
                    result);
        return false;
    }
    // The layout is read before the image is destroyed; no memory is needed, as Vulkan answers
    // this query for an unbound image. Level 0 and layer 0 are the only ones the image has.
    VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout{};
    d.vk->vkGetImageSubresourceLayout(d.host, image, &subresource, &layout);
    d.vk->vkDestroyImage(d.host, image, nullptr);
    // ANDing a number with its two's complement keeps its lowest set bit: a pitch of 1280 gives
    // 256, as 1280 is 5 x 256, and a pitch of 1024 gives 1024. A pitch of 0 gives 0.
    const uint64_t pitch = layout.rowPitch;
    *out = {layout.offset, pitch & (~pitch + 1)};
    // Emptied before the insert, so the new key always survives and the cache never holds more
    // than 4096. The key is known to be absent here, since a hit has returned above.
    if (cache.size() >= kMaxCreateInfoLayouts) cache.clear();
    cache[key] = *out;
    return true;
}

void writeLayout(const LinearLayout& layout, VkDeviceSize* pOffset,
                 VkDeviceSize* pRowPitchAlignment) {
    // Either output may be null, in which case the guest simply does not get that value.
    if (pOffset) *pOffset = layout.offset;
    if (pRowPitchAlignment) *pRowPitchAlignment = layout.rowPitchAlignment;
}

}  // namespace

// Answers for a format as a whole, where the guest gives no size: it tries each width from 64 to
// 256 at height 64 and keeps the smallest row pitch alignment found, so the answer holds for all
// the widths tried. Outputs are zeroed first and stay so on a refusal.
void VkDecoderGlobalState::on_vkGetLinearImageLayoutBRONTEL(Pool*, VkDevice device,
                                                            VkFormat format,
                                                            VkDeviceSize* pOffset,
                                                            VkDeviceSize* pRowPitchAlignment) {
    static const char* const kFunction = "on_vkGetLinearImageLayoutBRONTEL";
    writeLayout({}, pOffset, pRowPitchAlignment);
    StateLock hold;
    ResolvedDevice d;
    if (!resolveDevice(device, kFunction, &d)) return;
    const uint32_t raw = rawValue(format);
    if (!linearLayoutFormat(raw)) return refuse(kFunction, "not a single-plane colour format");
    auto& cache = layoutsByFormat();
    if (auto it = cache.find(raw); it != cache.end()) {
        return writeLayout(it->second, pOffset, pRowPitchAlignment);
    }
    constexpr uint32_t kUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    constexpr uint64_t kNoAlignment = 0xFFFFFFFF;
    // Starts at the largest 32-bit value so that the first measured width replaces it through
    // std::min. `run` starts there too, so a width that fails does not lower the result.
    LinearLayout result{0, kNoAlignment};
    // A format the host cannot make linear images of fails every width alike.
    const VkResult supported = linearImageSupported(d, {256, 64, 1, raw, kUsage});
    // The support query was made for width 256, the largest in the loop, so the loop can pass
    // `checked` as true and spare a query per width. One warning stands for all widths of an
    // unsupported format.
    if (supported != VK_SUCCESS) {
        warnLimited("vkCreateImage failed. size: (%u x %u) result: %d", 256, 64, supported);
    } else {
        // Suppose a driver pads rows of 4-byte texels to 64 bytes. Width 64 has a pitch of 256 and
        // an alignment of 256, width 65 a pitch of 320 and an alignment of 64, so the result drops
        // to 64; a single width would have promised too much. A first query may add 193 keys to
        // the create-info cache.
        for (uint32_t width = 64; width <= 256; ++width) {
            LinearLayout run{0, kNoAlignment};
            linearLayoutOf(d, {width, 64, 1, raw, kUsage}, true, &run);
            result.offset = run.offset;
            result.rowPitchAlignment = std::min(result.rowPitchAlignment, run.rowPitchAlignment);
        }
    }
    // An unsupported format is cached as well, with offset 0 and the starting alignment, so later
    // queries get that answer without asking the host again.
    cache[raw] = result;
    writeLayout(result, pOffset, pRowPitchAlignment);
}

void VkDecoderGlobalState::on_vkGetLinearImageLayout2BRONTEL(Pool*, VkDevice device,
                                                             const VkImageCreateInfo* pCreateInfo,
                                                             VkDeviceSize* pOffset,
                                                             VkDeviceSize* pRowPitchAlignment) {
    static const char* const kFunction = "on_vkGetLinearImageLayout2BRONTEL";
    if (!pCreateInfo) {
        writeLayout({}, pOffset, pRowPitchAlignment);
        return refuse(kFunction, "no create info");
    }
    StateLock hold;
    ResolvedDevice d;
    Impl::PhysicalDeviceInfo* p = nullptr;
    const char* why = nullptr;
    // Only these five fields count. Levels, layers, tiling, samples and flags of the create info
    // are not looked at: the answer is for a linear 2D image with one level, one layer and one
    // sample.
    const LinearLayoutKey key{pCreateInfo->extent.width, pCreateInfo->extent.height,
                              pCreateInfo->extent.depth, rawValue(pCreateInfo->format),
                              pCreateInfo->usage};
    // The order of the tests matters: `p` is null until physicalDeviceOf has succeeded, and the
    // last test reads its limits. The format and usage are settled before linearLayoutOf casts
    // them for the driver.
    if (!resolveDevice(device, kFunction, &d)) {
        why = "";
    } else if (!physicalDeviceOf(d, &p, nullptr)) {
        why = "device without a physical device record";
    } else if (!linearLayoutFormat(key.format)) {
        why = "not a single-plane colour format";
    } else if (key.usage == 0 || (key.usage & ~kCoreImageUsage)) {
        why = "an image usage the query does not take";
    } else if (key.depth != 1 || key.width == 0 || key.height == 0 ||
               key.width > p->properties.limits.maxImageDimension2D ||
               key.height > p->properties.limits.maxImageDimension2D) {
        why = "an extent beyond the device's 2D limits";
    }
    if (why) {
        writeLayout({}, pOffset, pRowPitchAlignment);
        if (*why) refuse(kFunction, why);
        return;
    }
    LinearLayout layout;
    // Passes `checked` as false, since the limits tested above are the device's general ones and
    // the host has not yet been asked about this format and usage.
    if (linearLayoutOf(d, key, false, &layout)) writeLayout(layout, pOffset, pRowPitchAlignment);
}

// ---- Creates with requirements.

VkResult VkDecoderGlobalState::on_vkCreateImageWithRequirementsBRONTEL(
    Pool* pool, VkDevice device, const VkImageCreateInfo* pCreateInfo,
    const VkAllocationCallbacks* pAllocator, VkImage* pImage,
    VkMemoryRequirements* pMemoryRequirements) {
    // Joins two handlers and takes no lock itself, as each of them takes the StateLock on its own.
    // The requirements are zeroed up front because a failed create never reaches the second
    // handler.
    if (pMemoryRequirements) *pMemoryRequirements = {};
    const VkResult result = on_vkCreateImage(pool, device, pCreateInfo, pAllocator, pImage);
    if (result == VK_SUCCESS && pMemoryRequirements) {
        // The create handler writes a boxed handle while the query expects the host's, so it is
        // unboxed in between. A disjoint image is created but refused by this query, so its
        // requirements stay zero.
        on_vkGetImageMemoryRequirements(pool, device, zandle_vk::try_unbox_VkImage(*pImage),
                                        pMemoryRequirements);
    }
    return result;
}

VkResult VkDecoderGlobalState::on_vkCreateBufferWithRequirementsBRONTEL(
    Pool* pool, VkDevice device, const VkBufferCreateInfo* pCreateInfo,
    const VkAllocationCallbacks* pAllocator, VkBuffer* pBuffer,
    VkMemoryRequirements* pMemoryRequirements) {
    if (pMemoryRequirements) *pMemoryRequirements = {};
    const VkResult result = on_vkCreateBuffer(pool, device, pCreateInfo, pAllocator, pBuffer);
    if (result == VK_SUCCESS && pMemoryRequirements) {
        // Unboxed for the same reason as the image above. Going through the handler also brings
        // the memory type bits into the guest's numbering, which a direct driver call would not
        // do.
        on_vkGetBufferMemoryRequirements(pool, device, zandle_vk::try_unbox_VkBuffer(*pBuffer),
                                         pMemoryRequirements);
    }
    return result;
}

// ---- External semaphore capabilities.

void VkDecoderGlobalState::on_vkGetPhysicalDeviceExternalSemaphoreProperties(
    Pool*, VkPhysicalDevice physicalDevice,
    const VkPhysicalDeviceExternalSemaphoreInfo* pExternalSemaphoreInfo,
    VkExternalSemaphoreProperties* pExternalSemaphoreProperties) {
    static const char* const kFunction = "on_vkGetPhysicalDeviceExternalSemaphoreProperties";
    if (!pExternalSemaphoreProperties) return refuse(kFunction, "no output");
    VkExternalSemaphoreProperties& out = *pExternalSemaphoreProperties;
    // Cleared field by field, so that sType and pNext stay the caller's. All zero means that
    // nothing can be exported or imported, and each early return below leaves that answer.
    out.exportFromImportedHandleTypes = 0;
    out.compatibleHandleTypes = 0;
    out.externalSemaphoreFeatures = 0;
    if (!pExternalSemaphoreInfo) return refuse(kFunction, "no semaphore info");
    StateLock hold;
    ResolvedPhysicalDevice p;
    if (!resolvePhysicalDevice(physicalDevice, kFunction, &p)) return;
    const uint32_t raw = rawValue(pExternalSemaphoreInfo->handleType);
    // Other handle types are valid questions with the answer that nothing is supported, so they
    // return without a refusal being counted.
    if (raw != VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT &&
        raw != VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT) {
        return;
    }
    const auto type = static_cast<VkExternalSemaphoreHandleTypeFlagBits>(raw);
    // The gate chooses between the core entry and the KHR one for this physical device; when
    // neither may be used the zeroed answer stands.
    const Gate gate = versionGate(p);
    auto entry = gatedEntry(gate, p.vk->vkGetPhysicalDeviceExternalSemaphoreProperties,
                            p.vk->vkGetPhysicalDeviceExternalSemaphorePropertiesKHR);
    if (!entry) return;
    // The host's answer for the type alone; a semaphore type in the guest's chain goes along.
    VkPhysicalDeviceExternalSemaphoreInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO;
    info.handleType = type;
    // Outside the `if` so that it still exists when `entry` follows the chain.
    VkSemaphoreTypeCreateInfo semaphoreType{};
    if (const auto* guestType = findInChain<VkSemaphoreTypeCreateInfo>(
            pExternalSemaphoreInfo->pNext, VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO)) {
        semaphoreType = *guestType;
        // Cut off from the rest of the guest's chain, so the host sees the semaphore type and
        // nothing behind it.
        semaphoreType.pNext = nullptr;
        info.pNext = &semaphoreType;
    }
    VkExternalSemaphoreProperties host{};
    host.sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES;
    entry(p.host, &info, &host);
    const VkExternalSemaphoreFeatureFlags features =
        host.externalSemaphoreFeatures & (VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT |
                                          VK_EXTERNAL_SEMAPHORE_FEATURE_IMPORTABLE_BIT);
    // A type that can only be imported is reported as not supported at all; the import bit gets
    // through only together with the export bit.
    if (!(features & VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT)) return;
    // Both sets are narrowed to the type asked for: if the host names opaque FD and sync FD as
    // compatible in answer to a sync FD question, the guest is told of sync FD alone.
    out.exportFromImportedHandleTypes = host.exportFromImportedHandleTypes & type;
    out.compatibleHandleTypes = host.compatibleHandleTypes & type;
    out.externalSemaphoreFeatures = features;
}

// ---- Tear-down steps of a device's objects.

namespace zandle_vk::decoder_state {

void teardownSamplersLocked(VkDevice device, VulkanDispatch* vk) {
    std::vector<VkSampler> samplers;
    // The samplers are gathered first because destroySamplerLocked erases from this same map, and
    // erasing the current entry inside the loop would invalidate its iterator.
    for (const auto& [sampler, record] : records().samplerInfo) {
        if (record.device == device) samplers.push_back(sampler);
    }
    for (VkSampler sampler : samplers) {
        destroySamplerLocked(device, vk, sampler);
        deleteBox(u64(sampler), Tag_VkSampler);
    }
    // The conversions the samplers used go after them.
    for (auto it = conversionDevices().begin(); it != conversionDevices().end();) {
        if (it->second != device) {
            ++it;
            continue;
        }
        // The entry is missing on a host without conversions, so it is tested before use; the box
        // and the map entry go in any case.
        if (vk->vkDestroySamplerYcbcrConversion) {
            vk->vkDestroySamplerYcbcrConversion(device, it->first, nullptr);
        }
        deleteBox(u64(it->first), Tag_VkSamplerYcbcrConversion);
        // The box is deleted first, since `it->first` cannot be read after the erase. erase
        // returns the next entry, so the loop goes on without an increment.
        it = conversionDevices().erase(it);
    }
}

void teardownBuffersLocked(VkDevice device, VulkanDispatch* vk) {
    // The destruction goes straight to the driver, not through destroyPastDriverCalls as in
    // on_vkDestroyBuffer.
    destroyRecordsOfDevice(records().bufferInfo, device, Tag_VkBuffer,
                           [&](VkBuffer b) { vk->vkDestroyBuffer(device, b, nullptr); });
}

void teardownImageViewsLocked(VkDevice device, VulkanDispatch* vk) {
    destroyRecordsOfDevice(records().imageViewInfo, device, Tag_VkImageView,
                           [&](VkImageView v) { vk->vkDestroyImageView(device, v, nullptr); });
}

void teardownImagesLocked(VkDevice device, VulkanDispatch* vk) {
    destroyRecordsOfDevice(records().imageInfo, device, Tag_VkImage, [&](VkImage i) {
        // Shares destroyImageObjects with on_vkDestroyImage, so native and emulated images are
        // released alike. `at` needs the record to be in the map still when this callback runs, so
        // destroyRecordsOfDevice must not erase it beforehand.
        destroyImageObjects(device, vk, i, &records().imageInfo.at(i));
    });
    auto& formats = manifestFormats();
    // The set is ordered by device and then format, so the range from (device, 0) up to (device +
    // 1, 0) holds exactly this device's pairs: for a handle 0x1000 it ends before (0x1001, 0). If
    // they stayed, a later device given the same handle value would find its formats already
    // marked as logged.
    formats.erase(formats.lower_bound({device, VkFormat(0)}),
                  formats.lower_bound({reinterpret_cast<VkDevice>(u64(device) + 1), VkFormat(0)}));
}

}  // namespace zandle_vk::decoder_state
