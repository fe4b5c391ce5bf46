/*
 * Works out how a swapchain for a surface must be created, then creates it with one image view per
 * image. createSwapChainCi queries the surface and returns a filled SwapchainCreateInfoWrapper, or
 * nothing if a needed feature is absent; the VkSwapchainCreateInfoKHR inside it can then go to
 * createSwapChainVk, which returns the object owning the swapchain and views. The wrapper owns the
 * queue family list that the Vulkan struct points to, so it has to outlive each use of that
 * struct. Both halves rely on the same fixed image format.
 */
#include "stream-servers/vulkan/SwapChainStateVk.h"

#include <cstdio>
#include <utility>

#include "base/Log.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkEnumNames.h"

namespace {

// Used for the surface query and again for the image views. The views take this value and not
// createInfo.imageFormat, so a create info passed to createSwapChainVk has to use this format too.
constexpr VkFormat kFormat = VK_FORMAT_B8G8R8A8_UNORM;
constexpr VkColorSpaceKHR kColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;

// fmt must be a string literal, because it is joined with the prefix and the newline at compile
// time. __VA_OPT__ drops the comma when a message has no arguments, and the do/while makes the
// macro a single statement after an if.
#define SWAPCHAIN_ERROR(fmt, ...)                                                          \
    do {                                                                                   \
        std::fprintf(stderr, "%s(%s:%d): " fmt "\n", __func__, __FILE__,                    \
                     __LINE__ __VA_OPT__(, ) __VA_ARGS__);                                 \
        std::fflush(stderr);                                                               \
    } while (0)

// The wrapper copies the struct member by member, so a pNext chain would go on pointing at
// structures the caller owns.
void rejectPNext(const VkSwapchainCreateInfoKHR& createInfo) {
    if (createInfo.pNext) {
        tavoro::base::FatalMessage(__FILE__, "SwapchainCreateInfoWrapper", __LINE__,
                                   tavoro::base::FatalErrorCode())
            << "VkSwapchainCreateInfoKHR with pNext in the chain is not supported.";
    }
}

}  // namespace

SwapchainCreateInfoWrapper::SwapchainCreateInfoWrapper(const VkSwapchainCreateInfoKHR& createInfo)
    : mCreateInfo(createInfo) {
    rejectPNext(createInfo);
    // The indices are copied, so the caller's array may go away after construction. A null pointer
    // or a zero count leaves the list empty, and the call below then sets both fields to match:
    // null with a count of 3 becomes null with 0.
    if (createInfo.pQueueFamilyIndices && createInfo.queueFamilyIndexCount > 0) {
        mQueueFamilyIndices.assign(
            createInfo.pQueueFamilyIndices,
            createInfo.pQueueFamilyIndices + createInfo.queueFamilyIndexCount);
    }
    pointAtOwnIndices();
}

SwapchainCreateInfoWrapper::SwapchainCreateInfoWrapper(const SwapchainCreateInfoWrapper& other)
    : mCreateInfo(other.mCreateInfo), mQueueFamilyIndices(other.mQueueFamilyIndices) {
    rejectPNext(other.mCreateInfo);
    // Until this call the copied struct still points into the other wrapper's vector, which would
    // dangle once that wrapper is destroyed.
    pointAtOwnIndices();
}

SwapchainCreateInfoWrapper& SwapchainCreateInfoWrapper::operator=(
    const SwapchainCreateInfoWrapper& other) {
    // The copy is made before anything here changes, so an allocation failure leaves this object
    // as it was, and self-assignment works. The old list is freed with the local.
    SwapchainCreateInfoWrapper copy(other);
    swap(copy);
    return *this;
}

void SwapchainCreateInfoWrapper::swap(SwapchainCreateInfoWrapper& other) noexcept {
    std::swap(mCreateInfo, other.mCreateInfo);
    std::swap(mQueueFamilyIndices, other.mQueueFamilyIndices);
    // Both sides derive pointer and count again from the vector they now hold.
    pointAtOwnIndices();
    other.pointAtOwnIndices();
}

void SwapchainCreateInfoWrapper::setQueueFamilyIndices(
    const std::vector<uint32_t>& queueFamilyIndices) {
    // The assignment may reallocate the vector, which leaves the old pointer invalid until the
    // next line.
    mQueueFamilyIndices = queueFamilyIndices;
    pointAtOwnIndices();
}

// Keeps the wrapper's invariant: the struct's count and pointer describe mQueueFamilyIndices. It
// has to run after each change to that vector. Two indices give a count of 2 and the vector's
// data; an empty list gives 0 and null, as data() on an empty vector need not be null.
void SwapchainCreateInfoWrapper::pointAtOwnIndices() {
    mCreateInfo.queueFamilyIndexCount = static_cast<uint32_t>(mQueueFamilyIndices.size());
    mCreateInfo.pQueueFamilyIndices =
        mQueueFamilyIndices.empty() ? nullptr : mQueueFamilyIndices.data();
}

std::vector<std::string> SwapChainStateVk::getRequiredInstanceExtensions() {
    return {"VK_KHR_surface", "VK_KHR_xlib_surface"};
}

// Enabled when the device is created, unlike the surface extensions above, which belong to the
// instance.
std::vector<std::string> SwapChainStateVk::getRequiredDeviceExtensions() {
    return {"VK_KHR_swapchain"};
}

// Present support depends on the surface as well as the family, so an answer for one surface does
// not carry over to another.
bool SwapChainStateVk::validateQueueFamilyProperties(const zandle_vk::VulkanDispatch* vk,
                                                     VkPhysicalDevice physicalDevice,
                                                     VkSurfaceKHR surface,
                                                     uint32_t queueFamilyIndex) {
    VkBool32 supported = VK_FALSE;
    NIMBREL_VK_CHECK(vk->vkGetPhysicalDeviceSurfaceSupportKHR(physicalDevice, queueFamilyIndex,
                                                              surface, &supported));
    return supported != VK_FALSE;
}

// Each unmet requirement logs its reason and returns nullopt, while failed Vulkan calls go to
// NIMBREL_VK_CHECK. Width and height are the wanted size in pixels; queueFamilyIndices names the
// families that will use the images and decides the sharing mode.
std::optional<SwapchainCreateInfoWrapper> SwapChainStateVk::createSwapChainCi(
    const zandle_vk::VulkanDispatch* vk, VkSurfaceKHR surface, VkPhysicalDevice physicalDevice,
    uint32_t width, uint32_t height, const std::unordered_set<uint32_t>& queueFamilyIndices) {
    uint32_t formatCount = 0;
    NIMBREL_VK_CHECK(
        vk->vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &formatCount, nullptr));
    std::vector<VkSurfaceFormatKHR> formats(formatCount);
    // The result is kept and not checked at once, because VK_INCOMPLETE has its own handling: the
    // list can grow between the counting call and this one.
    VkResult result = vk->vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface,
                                                               &formatCount, formats.data());
    if (result == VK_INCOMPLETE) {
        // formatCount now holds the number of entries written, so 3 becomes 8. The added 2 keeps
        // the retry array from being empty when the count was 0.
        formatCount = 2 * formatCount + 2;
        INFO("VK_INCOMPLETE returned by vkGetPhysicalDeviceSurfaceFormatsKHR. A possible driver "
             "bug. Retry with *pSurfaceFormatCount = %u.",
             formatCount);
        formats.resize(formatCount);
        result = vk->vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &formatCount,
                                                          formats.data());
        // A count above the array would be a driver fault; never read past what was written.
        if (formatCount < formats.size()) formats.resize(formatCount);
        if (result == VK_INCOMPLETE) {
            INFO("VK_INCOMPLETE still returned by vkGetPhysicalDeviceSurfaceFormatsKHR with "
                 "retry. A possible driver bug.");
            // The entries that were written are still valid, so the search goes on with a partial
            // list.
            result = VK_SUCCESS;
        }
    } else if (formatCount < formats.size()) {
        formats.resize(formatCount);
    }
    NIMBREL_VK_CHECK(result);

    // Points into formats, which therefore must not be resized from here on.
    const VkSurfaceFormatKHR* picked = nullptr;
    for (const VkSurfaceFormatKHR& format : formats) {
        if (format.format == kFormat && format.colorSpace == kColorSpace) {
            picked = &format;
            break;
        }
    }
    if (!picked) {
        // The casts match the %llx conversions. The format is 44 and prints as 0x2c; the color
        // space is 0 and prints as plain 0, since # adds no prefix to zero.
        SWAPCHAIN_ERROR(
            "Fail to create swapchain: the format(%#llx) with color space(%#llx) not supported.",
            static_cast<unsigned long long>(kFormat), static_cast<unsigned long long>(kColorSpace));
        return std::nullopt;
    }

    uint32_t modeCount = 0;
    NIMBREL_VK_CHECK(vk->vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface,
                                                                   &modeCount, nullptr));
    std::vector<VkPresentModeKHR> modes(modeCount);
    NIMBREL_VK_CHECK(vk->vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface,
                                                                   &modeCount, modes.data()));
    if (modeCount < modes.size()) modes.resize(modeCount);
    const std::unordered_set<VkPresentModeKHR> modeSet(modes.begin(), modes.end());
    if (!modeSet.count(VK_PRESENT_MODE_FIFO_KHR)) {
        SWAPCHAIN_ERROR("Fail to create swapchain: FIFO present mode not supported.");
        return std::nullopt;
    }

    VkFormatProperties formatProperties{};
    vk->vkGetPhysicalDeviceFormatProperties(physicalDevice, kFormat, &formatProperties);
    // This asks whether the format can be a blit target at all. The usage flags checked further
    // down are a separate limit that the surface sets on its own images, so both have to pass.
    if (!(formatProperties.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT)) {
        SWAPCHAIN_ERROR(
            "The format %s with the optimal tiling doesn't support "
            "VK_FORMAT_FEATURE_BLIT_DST_BIT. The supported features are %s.",
            "VK_FORMAT_B8G8R8A8_UNORM",
            zandle_vk::vkFlagsText<VkFormatFeatureFlagBits>(formatProperties.optimalTilingFeatures)
                .c_str());
        return std::nullopt;
    }

    VkSurfaceCapabilitiesKHR capabilities{};
    NIMBREL_VK_CHECK(
        vk->vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &capabilities));
    if (!(capabilities.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
        SWAPCHAIN_ERROR(
            "The supported usage flags of the presentable images is %s, and don't contain "
            "VK_IMAGE_USAGE_TRANSFER_DST_BIT.",
            zandle_vk::vkFlagsText<VkImageUsageFlagBits>(capabilities.supportedUsageFlags)
                .c_str());
        return std::nullopt;
    }

    VkExtent2D extent{width, height};
    // A width of 0xFFFFFFFF is Vulkan's mark for a surface whose size is set by the swapchain.
    const bool currentDefined = capabilities.currentExtent.width != 0xFFFFFFFFu;
    const bool matchesCurrent = capabilities.currentExtent.width == width &&
                                capabilities.currentExtent.height == height;
    // A mismatch with a defined current extent is not refused outright; the range decides. With
    // minimum and maximum both 800x600, a request for 1024x768 fails, while with a maximum of
    // 4096x4096 it passes and is used as given.
    if (!(currentDefined && matchesCurrent)) {
        const bool within = capabilities.minImageExtent.width <= width &&
                            width <= capabilities.maxImageExtent.width &&
                            capabilities.minImageExtent.height <= height &&
                            height <= capabilities.maxImageExtent.height;
        if (!within) {
            SWAPCHAIN_ERROR("Fail to create swapchain: extent(%llux%llu) not supported.",
                            static_cast<unsigned long long>(width),
                            static_cast<unsigned long long>(height));
            return std::nullopt;
        }
    } else {
        extent = capabilities.currentExtent;
    }

    // One image above the minimum leaves room to acquire another while the surface holds its own.
    // A maximum of 0 means no limit: minimum 2 gives 3 with maximum 0 or 8, but 2 with maximum 2.
    uint32_t imageCount = capabilities.minImageCount + 1;
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < imageCount) {
        imageCount = capabilities.maxImageCount;
    }

    VkSwapchainCreateInfoKHR createInfo{};
    createInfo.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    createInfo.pNext = nullptr;
    createInfo.flags = 0;
    createInfo.surface = surface;
    createInfo.minImageCount = imageCount;
    createInfo.imageFormat = picked->format;
    createInfo.imageColorSpace = picked->colorSpace;
    createInfo.imageExtent = extent;
    createInfo.imageArrayLayers = 1;
    // Transfer destination was checked above; Vulkan guarantees color attachment usage for
    // surfaces in FIFO mode.
    createInfo.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    createInfo.preTransform = capabilities.currentTransform;
    createInfo.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    createInfo.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    createInfo.clipped = VK_TRUE;
    createInfo.oldSwapchain = VK_NULL_HANDLE;

    SwapchainCreateInfoWrapper wrapper(createInfo);
    if (queueFamilyIndices.empty()) {
        SWAPCHAIN_ERROR("Fail to create swapchain: no Vulkan queue family specified.");
        return std::nullopt;
    }
    // Concurrent sharing needs at least two distinct families, and the set rules out duplicates.
    // {0} gives exclusive mode with an empty list; {0, 2} gives concurrent mode with a count of 2,
    // in no particular order.
    if (queueFamilyIndices.size() == 1) {
        wrapper.toVkSwapchainCreateInfoKHR().imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        wrapper.setQueueFamilyIndices({});
    } else {
        wrapper.toVkSwapchainCreateInfoKHR().imageSharingMode = VK_SHARING_MODE_CONCURRENT;
        wrapper.setQueueFamilyIndices(
            std::vector<uint32_t>(queueFamilyIndices.begin(), queueFamilyIndices.end()));
    }
    return wrapper;
}

// Returns null when the driver reports VK_ERROR_INITIALIZATION_FAILED. The half-built state is
// then destroyed with a null swapchain and no views, so its destructor makes no Vulkan calls.
std::unique_ptr<SwapChainStateVk> SwapChainStateVk::createSwapChainVk(
    const zandle_vk::VulkanDispatch* vk, VkDevice device,
    const VkSwapchainCreateInfoKHR& createInfo) {
    auto state = std::make_unique<SwapChainStateVk>(vk, device);
    if (state->initSwapChainStateVk(createInfo) != VK_SUCCESS) return nullptr;
    return state;
}

// Neither the dispatch table nor the device is owned; both are used again in the destructor and
// must outlive this object.
SwapChainStateVk::SwapChainStateVk(const zandle_vk::VulkanDispatch* vk, VkDevice device)
    : mVk(vk), mDevice(device) {}

// The views go first because they refer to images of the swapchain. The images belong to the
// swapchain and are released with it, so they are not destroyed here.
SwapChainStateVk::~SwapChainStateVk() {
    for (VkImageView view : mImageViews) mVk->vkDestroyImageView(mDevice, view, nullptr);
    if (mSwapChain != VK_NULL_HANDLE) mVk->vkDestroySwapchainKHR(mDevice, mSwapChain, nullptr);
}

// Meant to run once per object: a second run would overwrite mSwapChain and append to the existing
// views.
VkResult SwapChainStateVk::initSwapChainStateVk(const VkSwapchainCreateInfoKHR& createInfo) {
    const VkResult created = mVk->vkCreateSwapchainKHR(mDevice, &createInfo, nullptr, &mSwapChain);
    if (created == VK_ERROR_INITIALIZATION_FAILED) {
        // The handle is reset so that the destructor does not pass on whatever the failed call
        // left in it.
        mSwapChain = VK_NULL_HANDLE;
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    NIMBREL_VK_CHECK(created);
    uint32_t imageCount = 0;
    // minImageCount is a lower bound, so the driver may create more images than requested; the
    // real number has to be asked for.
    NIMBREL_VK_CHECK(mVk->vkGetSwapchainImagesKHR(mDevice, mSwapChain, &imageCount, nullptr));
    mImageExtent = createInfo.imageExtent;
    mImages.resize(imageCount);
    NIMBREL_VK_CHECK(
        mVk->vkGetSwapchainImagesKHR(mDevice, mSwapChain, &imageCount, mImages.data()));
    if (imageCount < mImages.size()) mImages.resize(imageCount);
    // Views are added in image order, so mImageViews[i] belongs to mImages[i].
    for (VkImage image : mImages) {
        VkImageViewCreateInfo viewInfo{};
        viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        viewInfo.pNext = nullptr;
        viewInfo.flags = 0;
        viewInfo.image = image;
        viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        viewInfo.format = kFormat;
        viewInfo.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                               VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
        // One mip level and one layer, matching the single array layer requested in
        // createSwapChainCi.
        viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        NIMBREL_VK_CHECK(mVk->vkCreateImageView(mDevice, &viewInfo, nullptr, &view));
        mImageViews.push_back(view);
    }
    return VK_SUCCESS;
}
