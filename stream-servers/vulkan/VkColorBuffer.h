#pragma once

// The Vulkan side of colour buffers, beyond what the seam gives the frame buffer: the records,
// the rule that decides whether GL and Vulkan copies are kept in step by copying, the locked
// transfers, the lent images and the hand-back to the guest.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>

#include "stream-servers/BorrowedImage.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkObjectShares.h"

// A colour buffer's Vulkan image, view and memory as its borrowers hold them: a teardown that
// meets a borrow leaves their destroy to the last borrower's release (VkObjectShares.h).
struct ColorBufferImageLife : zandle_vk::ObjectLife {
    VkImage image = VK_NULL_HANDLE;
    VkImageView imageView = VK_NULL_HANDLE;
    ExternalMemoryInfo memory;
};

// A colour buffer's Vulkan image lent to a display or the compositor: where it stands when lent
// and where the borrower must leave it, and the share that keeps the image until the borrower is
// done with it.
struct BorrowedImageInfoVk : public nimbrel::BorrowedImageInfo {
    zandle_vk::Share<ColorBufferImageLife> life;
    VkImage image = VK_NULL_HANDLE;
    VkImageView imageView = VK_NULL_HANDLE;
    VkImageCreateInfo imageCreateInfo{};
    VkImageLayout preBorrowLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    uint32_t preBorrowQueueFamilyIndex = 0;
    VkImageLayout postBorrowLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    uint32_t postBorrowQueueFamilyIndex = 0;
};

// A copy of the record, or the default record (no image, exportedHandle -1, owned by the
// external queue family) for an unknown handle or without an emulation.
VkEmulation::ColorBufferInfo getColorBufferInfo(uint32_t colorBufferHandle);
// The record's exported descriptor (still owned by the record), or -1.
int getColorBufferExtMemoryHandle(uint32_t colorBufferHandle);
// The layout a guest release leaves the image in; an unknown handle is logged.
void setColorBufferCurrentLayout(uint32_t colorBufferHandle, VkImageLayout layout);
// Always null: no Metal textures on this host.
void* getColorBufferMTLTexture(uint32_t colorBufferHandle);

// Whether the GL and Vulkan copies must be kept in step by copying: not for Vulkan-only buffers,
// nor for GL-compatible ones whose memory GL imported.
bool needsGlVulkanCopy(const VkEmulation::ColorBufferInfo& info);

// The whole-image transfers with the VkEmulation lock held; `bytes` is what the caller's memory
// holds.
bool readColorBufferToBytesLocked(uint32_t colorBufferHandle, int32_t x, int32_t y,
                                  uint32_t width, uint32_t height, void* pixels, uint64_t bytes);
bool updateColorBufferFromBytesLocked(uint32_t colorBufferHandle, int32_t x, int32_t y,
                                      uint32_t width, uint32_t height, const void* pixels,
                                      uint64_t bytes);

// Moves the image to SHADER_READ_ONLY_OPTIMAL and releases it to the external queue family, on
// the host queue, waiting for the work; nothing is submitted when it is there already. Without
// a live emulation the process ends ("Host Vulkan device lost").
void releaseColorBufferForGuestUse(uint32_t colorBufferHandle);
