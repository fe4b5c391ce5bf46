#pragma once

// The image barriers that hand a lent colour-buffer image to its borrower before the borrower's
// commands and back to its owner after them.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <vector>

#include "stream-servers/vulkan/VkColorBuffer.h"

// Appends at most one barrier to each list, never clears one:
// - a queue-family acquire in the pre-borrow layout when the borrower's queue family differs
//   from the pre-borrow one;
// - a transition from the pre-borrow layout to `usedInitialLayout`, unless that is UNDEFINED or
//   already the pre-borrow layout;
// - a transition from `usedFinalLayout` to the post-borrow layout when they differ;
// - a queue-family release in the post-borrow layout when the borrower's queue family differs
//   from the post-borrow one.
// Record the pre-use lists (queue transfer, then layout transition) before the borrower's
// commands and the post-use lists (layout transition, then queue transfer) after them.
void addBorrowedImageBarriers(const BorrowedImageInfoVk& image, uint32_t usedQueueFamilyIndex,
                              VkImageLayout usedInitialLayout, VkImageLayout usedFinalLayout,
                              VkAccessFlags usedAccessMask,
                              std::vector<VkImageMemoryBarrier>* preUseQueueTransferBarriers,
                              std::vector<VkImageMemoryBarrier>* preUseLayoutTransitionBarriers,
                              std::vector<VkImageMemoryBarrier>* postUseLayoutTransitionBarriers,
                              std::vector<VkImageMemoryBarrier>* postUseQueueTransferBarriers);
