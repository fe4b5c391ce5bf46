/*
 * Asks the Vulkan driver which combinations of format, tiling and usage it supports, and uses the
 * answers to describe images for colour buffers. probeImageSupportInfo makes a blank table and
 * fills it in place, entry by entry; the later lookups only read it. A GL format is mapped to a
 * VkFormat, which makeColorBufferVkImageCreateInfo looks up in the table to derive the image's
 * usage from the stored feature bits. The table has to be filled first: blank entries are
 * unsupported, so each format would be refused.
 */
#include "stream-servers/vulkan/VkImageSupport.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/Log.h"
#include "base/Metrics.h"
#include "stream-servers/vulkan/VkEnumNames.h"

namespace {

// The first bit allows views in another compatible format, the second allows usages that only such
// a view's format supports. Together they are 0x8 | 0x100 = 0x108, the value seen in the failure
// lines.
constexpr VkImageCreateFlags kMutableExtended =
    VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;

// `createFlags` serves twice: the driver is asked with these flags, and the image is later created
// with the same ones.
struct FormatRow {
    VkFormat format;
    VkImageCreateFlags createFlags;
};
// The order of the rows fixes the order of the table, ten entries to a row, so the third row
// starts at entry 20. A format without a row counts as unsupported, as VK_FORMAT_R16_UNORM does
// although the GL map can return it.
constexpr FormatRow kFormatRows[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, kMutableExtended},
    {VK_FORMAT_R8G8B8_UNORM, kMutableExtended},
    {VK_FORMAT_R5G6B5_UNORM_PACK16, 0},
    {VK_FORMAT_R16G16B16A16_SFLOAT, 0},
    {VK_FORMAT_R16G16B16_SFLOAT, 0},
    {VK_FORMAT_B8G8R8A8_UNORM, kMutableExtended},
    {VK_FORMAT_R8_UNORM, kMutableExtended},
    {VK_FORMAT_A2R10G10B10_UINT_PACK32, 0},
    {VK_FORMAT_A2R10G10B10_UNORM_PACK32, 0},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 0},
    {VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK, 0},
    {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 0},
    {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 0},
    {VK_FORMAT_G8_B8R8_2PLANE_422_UNORM, 0},
    {VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM, 0},
    {VK_FORMAT_G8_B8_R8_3PLANE_422_UNORM, 0},
    {VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16, 0},
};
constexpr VkImageTiling kTilings[] = {VK_IMAGE_TILING_LINEAR, VK_IMAGE_TILING_OPTIMAL};
// Each entry asks for a single usage, so a format that lacks one of them can still be supported
// for the others.
constexpr VkImageUsageFlagBits kUsages[] = {
    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT,
    VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_USAGE_TRANSFER_SRC_BIT, VK_IMAGE_USAGE_TRANSFER_DST_BIT};

constexpr char kProbeFunction[] = "getImageFormatExternalMemorySupportInfo";

// Unknown GL formats come from guests: at most this many lines in any window.
constexpr uint64_t kUnhandledFormatLines = 10;
constexpr auto kUnhandledFormatWindow = std::chrono::seconds(10);

}  // namespace

std::vector<ImageSupportInfo> makeImageSupportTable() {
    std::vector<ImageSupportInfo> table;
    // 17 * 2 * 5 = 170 entries, so the vector never grows while it is filled.
    table.reserve(std::size(kFormatRows) * std::size(kTilings) * std::size(kUsages));
    for (const FormatRow& row : kFormatRows) {
        for (VkImageTiling tiling : kTilings) {
            // Usage varies fastest, then tiling, then format: an entry's index is row * 10 +
            // tiling * 5 + usage, counted from 0. The first format in optimal tiling as a colour
            // attachment is 0 + 5 + 0 = 5.
            for (VkImageUsageFlagBits usage : kUsages) {
                ImageSupportInfo entry;
                entry.format = row.format;
                entry.type = VK_IMAGE_TYPE_2D;
                entry.tiling = tiling;
                entry.usageFlags = usage;
                entry.createFlags = row.createFlags;
                table.push_back(entry);
            }
        }
    }
    return table;
}

// Takes one of two routes, by whether the "2" query is given. On either route, VK_SUCCESS sets
// `supported` and VK_ERROR_FORMAT_NOT_SUPPORTED clears it. Another failure is printed and leaves
// the flag as it came in, which is false for an entry fresh from makeImageSupportTable.
void getImageFormatExternalMemorySupportInfo(
    const zandle_vk::VulkanDispatch& instanceDispatch, VkPhysicalDevice physicalDevice,
    PFN_vkGetPhysicalDeviceImageFormatProperties2 getImageFormatProperties2,
    bool deviceSupportsExternalMemory, ImageSupportInfo* entry) {
    entry->formatProps2 = {};
    entry->formatProps2.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
    // This query takes only the device and the format, so the ten entries of a format get the same
    // features. makeColorBufferVkImageCreateInfo relies on that when it reads them from whichever
    // entry it finds.
    instanceDispatch.vkGetPhysicalDeviceFormatProperties(physicalDevice, entry->format,
                                                         &entry->formatProps2.formatProperties);
    // Clearing the struct also drops a pNext left by an earlier probe of the same entry.
    entry->imageFormatProps2 = {};
    entry->imageFormatProps2.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    entry->extFormatProps = {};

    if (getImageFormatProperties2) {
        VkPhysicalDeviceExternalImageFormatInfo externalInfo{};
        externalInfo.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO;
        externalInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
        VkPhysicalDeviceImageFormatInfo2 formatInfo{};
        formatInfo.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
        // A device without external memory refuses every format asked with a handle type.
        formatInfo.pNext = deviceSupportsExternalMemory ? &externalInfo : nullptr;
        formatInfo.format = entry->format;
        formatInfo.type = entry->type;
        formatInfo.tiling = entry->tiling;
        formatInfo.usage = entry->usageFlags;
        formatInfo.flags = entry->createFlags;
        VkExternalImageFormatProperties externalProps{};
        externalProps.sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES;
        VkImageFormatProperties2 props{};
        props.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
        // The question and the place for its answer are chained together or not at all; with no
        // handle type asked, `externalProps` has no answer to hold.
        props.pNext = deviceSupportsExternalMemory ? &externalProps : nullptr;
        const VkResult result = getImageFormatProperties2(physicalDevice, &formatInfo, &props);
        if (result == VK_SUCCESS) {
            entry->supported = true;
            // Only the inner properties are copied. The whole `props` would bring along a pNext to
            // `externalProps`, which ends with this call.
            entry->imageFormatProps2.imageFormatProperties = props.imageFormatProperties;
            if (deviceSupportsExternalMemory) {
                const VkExternalMemoryProperties& memory =
                    externalProps.externalMemoryProperties;
                // All three are needed. Memory that can be exported but not imported gives false.
                entry->supportsExternalMemory =
                    (memory.compatibleHandleTypes & VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT) &&
                    (memory.externalMemoryFeatures &
                     VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT) &&
                    (memory.externalMemoryFeatures & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT);
                entry->requiresDedicatedAllocation =
                    memory.externalMemoryFeatures &
                    VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT;
                entry->extFormatProps = externalProps;
                entry->extFormatProps.pNext = nullptr;
                // The address belongs to this very entry, so a copy of the entry would still point
                // into the one it was copied from.
                entry->imageFormatProps2.pNext = &entry->extFormatProps;
            }
        } else if (result == VK_ERROR_FORMAT_NOT_SUPPORTED) {
            entry->supported = false;
        } else {
            fprintf(stderr,
                    "%s: vkGetPhysicalDeviceImageFormatProperties2KHR query failed for format "
                    "0x%x type 0x%x usage 0x%x flags 0x%x\n",
                    kProbeFunction, entry->format, entry->type, entry->usageFlags,
                    entry->createFlags);
        }
        // Leaves before the 1.0 query, which would overwrite the answer and clear the
        // external-memory flags.
        return;
    }

    // The 1.0 query cannot name a handle type, so nothing is claimed here even when
    // `deviceSupportsExternalMemory` is true.
    entry->supportsExternalMemory = false;
    entry->requiresDedicatedAllocation = false;
    const VkResult result = instanceDispatch.vkGetPhysicalDeviceImageFormatProperties(
        physicalDevice, entry->format, entry->type, entry->tiling, entry->usageFlags,
        entry->createFlags, &entry->imageFormatProps2.imageFormatProperties);
    if (result == VK_SUCCESS) {
        entry->supported = true;
    } else if (result == VK_ERROR_FORMAT_NOT_SUPPORTED) {
        entry->supported = false;
    } else {
        fprintf(stderr,
                "%s: vkGetPhysicalDeviceImageFormatProperties query failed with %d for format "
                "0x%x type 0x%x usage 0x%x flags 0x%x\n",
                kProbeFunction, result, entry->format, entry->type, entry->usageFlags,
                entry->createFlags);
    }
}

std::vector<ImageSupportInfo> probeImageSupportInfo(
    const zandle_vk::VulkanDispatch& instanceDispatch, VkPhysicalDevice physicalDevice,
    PFN_vkGetPhysicalDeviceImageFormatProperties2 getImageFormatProperties2,
    bool deviceSupportsExternalMemory) {
    std::vector<ImageSupportInfo> table = makeImageSupportTable();
    // By reference, so the answers land in the table itself. The vector is not resized afterwards
    // and returning it keeps its storage, so the pNext pointers into its entries stay valid.
    for (ImageSupportInfo& entry : table) {
        getImageFormatExternalMemorySupportInfo(instanceDispatch, physicalDevice,
                                                getImageFormatProperties2,
                                                deviceSupportsExternalMemory, &entry);
    }
    return table;
}

VkFormat glFormatToVkFormat(uint32_t glFormat) {
    // The signed value matters only to the log line, where 0x8052 is printed as 32850. The case
    // labels all lie below 2^31, so matching is the same either way.
    const int32_t glInternalFormat = static_cast<int32_t>(glFormat);
    switch (glInternalFormat) {
        case 0x1907:  // GL_RGB
        case 0x8051:  // GL_RGB8
            return VK_FORMAT_R8G8B8_UNORM;
        case 0x1908:  // GL_RGBA
        case 0x8058:  // GL_RGBA8
            return VK_FORMAT_R8G8B8A8_UNORM;
        // Luminance has a single channel, which is kept in red.
        case 0x1909:  // GL_LUMINANCE
        case 0x8229:  // GL_R8
            return VK_FORMAT_R8_UNORM;
        case 0x8056:  // GL_RGBA4
            return VK_FORMAT_R4G4B4A4_UNORM_PACK16;
        case 0x8057:  // GL_RGB5_A1
            return VK_FORMAT_R5G5B5A1_UNORM_PACK16;
        case 0x8059:  // GL_RGB10_A2
        case 0x8DF6:  // GL_UNSIGNED_INT_10_10_10_2_OES
            return VK_FORMAT_A2R10G10B10_UNORM_PACK32;
        case 0x6AF9:
            return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
        case 0x80E1:  // GL_BGRA_EXT
        case 0x93A1:  // GL_BGRA8_EXT
            return VK_FORMAT_B8G8R8A8_UNORM;
        case 0x822A:  // GL_R16
            return VK_FORMAT_R16_UNORM;
        case 0x822B:  // GL_RG8
            return VK_FORMAT_R8G8_UNORM;
        case 0x881A:  // GL_RGBA16F
            return VK_FORMAT_R16G16B16A16_SFLOAT;
        case 0x881B:  // GL_RGB16F
            return VK_FORMAT_R16G16B16_SFLOAT;
        case 0x8D62:  // GL_RGB565
            return VK_FORMAT_R5G6B5_UNORM_PACK16;
        default: {
            // One limiter serves all threads and all unknown formats together, so a stream of
            // different bad values still shares the ten lines of a window. The lock covers only
            // the request for a line; the logging happens after it is released.
            static std::mutex lock;
            static tavoro::base::RateLimiter limiter("unhandled GL format", kUnhandledFormatLines,
                                                     kUnhandledFormatWindow);
            bool log;
            {
                std::lock_guard<std::mutex> hold(lock);
                log = limiter.tryAcquire();
            }
            if (log) {
                ERR("Unhandled format %d, falling back to VK_FORMAT_R8G8B8A8_UNORM",
                    glInternalFormat);
            }
            // Returned whether or not the line was logged.
            return VK_FORMAT_R8G8B8A8_UNORM;
        }
    }
}

bool imageSupportTableHasFormat(const std::vector<ImageSupportInfo>& table, VkFormat format) {
    for (const ImageSupportInfo& entry : table) {
        // The same test as the lookup in makeColorBufferVkImageCreateInfo, so true here means that
        // lookup succeeds. The create info can still be refused for its extent or tiling.
        if (entry.format == format && entry.supported) return true;
    }
    return false;
}

std::unique_ptr<VkImageCreateInfo> makeColorBufferVkImageCreateInfo(
    const std::vector<ImageSupportInfo>& table, uint32_t maxImageDimension2D, VkFormat format,
    uint32_t width, uint32_t height, VkImageTiling tiling) {
    const ImageSupportInfo* found = nullptr;
    // The first supported entry will do, even if its tiling is not the one asked for: the format's
    // entries share their features and create flags, and the tiling is judged by the features
    // below.
    for (const ImageSupportInfo& entry : table) {
        if (entry.format == format && entry.supported) {
            found = &entry;
            break;
        }
    }
    if (!found) {
        ERR("Format %s is not supported.", zandle_vk::vkEnumText(format));
        return nullptr;
    }
    // The limit itself is allowed: with a limit of 4096, a width of 4096 passes and 4097 is
    // refused.
    if (width == 0 || height == 0 || width > maxImageDimension2D ||
        height > maxImageDimension2D) {
        ERR("Image of %ux%u is outside the device's 2D limit of %u.", width, height,
            maxImageDimension2D);
        return nullptr;
    }
    const VkFormatProperties& props = found->formatProps2.formatProperties;
    // A tiling other than optimal is read as linear.
    const VkFormatFeatureFlags features =
        tiling == VK_IMAGE_TILING_OPTIMAL ? props.optimalTilingFeatures : props.linearTilingFeatures;
    VkImageUsageFlags usage = 0;
    // One feature gives two usages, 0x10 | 0x80 = 0x90, since an input attachment reads a format
    // that can be a colour attachment.
    if (features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) {
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
    }
    if (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    // Either feature is enough, because the source image of a blit needs the transfer-source usage
    // as well.
    if (features & (VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_BLIT_SRC_BIT)) {
        usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    }
    if (features & VK_FORMAT_FEATURE_TRANSFER_DST_BIT) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Vulkan does not accept an image without any usage, so the request stops here rather than at
    // image creation.
    if (usage == 0) {
        ERR("Format %s has no image usage with tiling %s.", zandle_vk::vkEnumText(format),
            zandle_vk::vkEnumText(tiling));
        return nullptr;
    }

    auto info = std::make_unique<VkImageCreateInfo>();
    info->sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info->pNext = nullptr;
    info->flags = found->createFlags;
    info->imageType = VK_IMAGE_TYPE_2D;
    info->format = format;
    info->extent = {width, height, 1};
    info->mipLevels = 1;
    info->arrayLayers = 1;
    info->samples = VK_SAMPLE_COUNT_1_BIT;
    info->tiling = tiling;
    info->usage = usage;
    // This and `initialLayout` below are not values vkCreateImage accepts, so both must be
    // replaced first. A caller that chooses concurrent sharing must fill in the two queue-family
    // fields too.
    info->sharingMode = VK_SHARING_MODE_MAX_ENUM;
    info->queueFamilyIndexCount = 0;
    info->pQueueFamilyIndices = nullptr;
    info->initialLayout = VK_IMAGE_LAYOUT_MAX_ENUM;
    return info;
}
