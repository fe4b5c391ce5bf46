#include "stream-servers/vulkan/VkBorrowedImageBarriers.h"

namespace {

constexpr VkAccessFlags kMemoryReadWrite = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

VkImageMemoryBarrier barrier(VkImage image, VkAccessFlags srcAccess, VkAccessFlags dstAccess,
                             VkImageLayout oldLayout, VkImageLayout newLayout,
                             uint32_t srcQueueFamily, uint32_t dstQueueFamily) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.pNext = nullptr;
    b.srcAccessMask = srcAccess;
    b.dstAccessMask = dstAccess;
    b.oldLayout = oldLayout;
    b.newLayout = newLayout;
    b.srcQueueFamilyIndex = srcQueueFamily;
    b.dstQueueFamilyIndex = dstQueueFamily;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return b;
}

}  // namespace

void addBorrowedImageBarriers(const BorrowedImageInfoVk& image, uint32_t usedQueueFamilyIndex,
                              VkImageLayout usedInitialLayout, VkImageLayout usedFinalLayout,
                              VkAccessFlags usedAccessMask,
                              std::vector<VkImageMemoryBarrier>* preUseQueueTransferBarriers,
                              std::vector<VkImageMemoryBarrier>* preUseLayoutTransitionBarriers,
                              std::vector<VkImageMemoryBarrier>* postUseLayoutTransitionBarriers,
                              std::vector<VkImageMemoryBarrier>* postUseQueueTransferBarriers) {
    if (usedQueueFamilyIndex != image.preBorrowQueueFamilyIndex) {
        preUseQueueTransferBarriers->push_back(
            barrier(image.image, kMemoryReadWrite, kMemoryReadWrite, image.preBorrowLayout,
                    image.preBorrowLayout, image.preBorrowQueueFamilyIndex, usedQueueFamilyIndex));
    }
    if (usedInitialLayout != VK_IMAGE_LAYOUT_UNDEFINED &&
        usedInitialLayout != image.preBorrowLayout) {
        preUseLayoutTransitionBarriers->push_back(
            barrier(image.image, kMemoryReadWrite, usedAccessMask, image.preBorrowLayout,
                    usedInitialLayout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED));
    }
    if (usedFinalLayout != image.postBorrowLayout) {
        postUseLayoutTransitionBarriers->push_back(
            barrier(image.image, usedAccessMask, kMemoryReadWrite, usedFinalLayout,
                    image.postBorrowLayout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED));
    }
    if (usedQueueFamilyIndex != image.postBorrowQueueFamilyIndex) {
        postUseQueueTransferBarriers->push_back(
            barrier(image.image, kMemoryReadWrite, kMemoryReadWrite, image.postBorrowLayout,
                    image.postBorrowLayout, usedQueueFamilyIndex,
                    image.postBorrowQueueFamilyIndex));
    }
}
