#pragma once

// A swapchain on a window surface with its images and one view per image, and the checks that
// decide whether a surface can be served at a size by a set of queue families. The swapchain
// always uses B8G8R8A8_UNORM in the sRGB non-linear colour space, FIFO presentation, and images
// that transfers can write (the display blits into them) and that can be colour attachments.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "stream-servers/vulkan/VulkanDispatch.h"

// A self-contained copy of a swapchain create info: `pNext` is always null, and
// `pQueueFamilyIndices` points at the wrapper's own array (null when it is empty) with
// `queueFamilyIndexCount` its length, also after a copy.
class SwapchainCreateInfoWrapper {
public:
    // A create info with a non-null pNext ends the process.
    explicit SwapchainCreateInfoWrapper(const VkSwapchainCreateInfoKHR& createInfo);
    SwapchainCreateInfoWrapper(const SwapchainCreateInfoWrapper& other);
    SwapchainCreateInfoWrapper& operator=(const SwapchainCreateInfoWrapper& other);
    ~SwapchainCreateInfoWrapper() = default;

    void setQueueFamilyIndices(const std::vector<uint32_t>& queueFamilyIndices);

    // The held create info; callers may change its plain fields (the display writes
    // oldSwapchain), not its queue-family pointer or pNext.
    const VkSwapchainCreateInfoKHR& toVkSwapchainCreateInfoKHR() const { return mCreateInfo; }
    VkSwapchainCreateInfoKHR& toVkSwapchainCreateInfoKHR() { return mCreateInfo; }

private:
    void swap(SwapchainCreateInfoWrapper& other) noexcept;
    void pointAtOwnIndices();

    VkSwapchainCreateInfoKHR mCreateInfo{};
    std::vector<uint32_t> mQueueFamilyIndices;
};

class SwapChainStateVk {
public:
    static std::vector<std::string> getRequiredInstanceExtensions();
    static std::vector<std::string> getRequiredDeviceExtensions();

    // Whether the queue family can present to the surface.
    static bool validateQueueFamilyProperties(const zandle_vk::VulkanDispatch* vk,
                                              VkPhysicalDevice physicalDevice,
                                              VkSurfaceKHR surface, uint32_t queueFamilyIndex);
    // The create info of a swapchain of width x height on the surface shared by the queue
    // families; empty, with a line on the standard error stream, when the surface cannot serve
    // it. A failing query ends the process.
    static std::optional<SwapchainCreateInfoWrapper> createSwapChainCi(
        const zandle_vk::VulkanDispatch* vk, VkSurfaceKHR surface,
        VkPhysicalDevice physicalDevice, uint32_t width, uint32_t height,
        const std::unordered_set<uint32_t>& queueFamilyIndices);
    // A complete swapchain state, or null when the driver answers
    // VK_ERROR_INITIALIZATION_FAILED; any other failure ends the process.
    static std::unique_ptr<SwapChainStateVk> createSwapChainVk(
        const zandle_vk::VulkanDispatch* vk, VkDevice device,
        const VkSwapchainCreateInfoKHR& createInfo);

    // An empty state: no swapchain, no images.
    SwapChainStateVk(const zandle_vk::VulkanDispatch* vk, VkDevice device);
    ~SwapChainStateVk();
    SwapChainStateVk(const SwapChainStateVk&) = delete;
    SwapChainStateVk& operator=(const SwapChainStateVk&) = delete;

    // Always B8G8R8A8_UNORM: the image views have it whatever the create info said.
    static VkFormat getFormat() { return VK_FORMAT_B8G8R8A8_UNORM; }
    const VkExtent2D& getImageExtent() const { return mImageExtent; }
    const std::vector<VkImage>& getVkImages() const { return mImages; }
    const std::vector<VkImageView>& getVkImageViews() const { return mImageViews; }
    VkSwapchainKHR getSwapChain() const { return mSwapChain; }

private:
    VkResult initSwapChainStateVk(const VkSwapchainCreateInfoKHR& createInfo);

    const zandle_vk::VulkanDispatch* mVk;
    VkDevice mDevice;
    VkSwapchainKHR mSwapChain = VK_NULL_HANDLE;
    VkExtent2D mImageExtent{};
    std::vector<VkImage> mImages;
    std::vector<VkImageView> mImageViews;
};
