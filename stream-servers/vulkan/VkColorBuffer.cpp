// The Vulkan side of colour buffers: set-up (with the GL import of its memory when the two can
// share it), the records' accessors and the guest's Vulkan mode.

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/Log.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"

namespace {

// Gives a colour buffer a Vulkan image, bound memory and a view, and keeps the result as a record
// in the emulation's map under the buffer's handle. setupVkColorBuffer asks the frame buffer for
// size and format, then takes the VkEmulation lock and lets setupLocked build the parts in order:
// image, memory type, allocation, bind, view, GL import. A record enters the map only once the
// whole set-up has succeeded; earlier failures undo what was made. The accessors after it look the
// handle up under the same lock.
constexpr uint32_t kPageSize = 4096;

// The image format of a colour buffer from its framework format.
VkFormat imageFormat(int32_t frameworkFormat, uint32_t internalFormat) {
    // Format 0 follows the GL internal format, while 1 to 4 fix the Vulkan format whatever the
    // internal format says: framework format 2 gives R8G8B8A8 even if the GL side names something
    // else. Unknown values fall back to the GL rule with a warning.
    switch (frameworkFormat) {
        case 0:
            return glFormatToVkFormat(internalFormat);
        case 1:
        case 2:
        case 3:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case 4:
            return VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16;
        default: {
            const VkFormat format = glFormatToVkFormat(internalFormat);
            fprintf(stderr, "WARNING: unsupported framework format %d -> vkFormat %d\n",
                    frameworkFormat, int(format));
            return format;
        }
    }
}

// The highest memory type the requirements allow that has one of the wanted properties (any
// allowed type when none is wanted); false when there is none.
bool pickMemoryType(const VkPhysicalDeviceMemoryProperties& properties, uint32_t memoryTypeBits,
                    VkMemoryPropertyFlags wanted, uint32_t* typeIndex) {
    // The index is signed so that the countdown can end below zero. With memoryTypeBits 0b1011 and
    // three memory types, bit 3 is skipped as past the count, bit 2 is not allowed, and type 1 is
    // tried before type 0.
    for (int32_t i = 31; i >= 0; --i) {
        if (!(memoryTypeBits & (1u << i)) || uint32_t(i) >= properties.memoryTypeCount) continue;
        // One shared bit is enough: asking for device-local and host-visible together accepts a
        // type that has just one of them.
        if (wanted && !(properties.memoryTypes[i].propertyFlags & wanted)) continue;
        *typeIndex = uint32_t(i);
        return true;
    }
    return false;
}

void fillOutputs(const VkEmulation::ColorBufferInfo& info, bool* exported,
                 VkDeviceSize* allocationSize, uint32_t* memoryTypeIndex, void** mappedPointer) {
    // Callers pass null for outputs they do not need.
    if (exported) *exported = info.exportedToGl;
    if (allocationSize) *allocationSize = info.memory.size;
    if (memoryTypeIndex) *memoryTypeIndex = info.memory.typeIndex;
    if (mappedPointer) *mappedPointer = info.memory.mappedPointer;
}

// Destroys what a set-up made before it failed; every handle may be null.
void destroyPartial(VkEmulation& e, VkEmulation::ColorBufferInfo& info) {
    // The view goes before the image it was made from, and the memory last, after the image bound
    // to it. The handles are then nulled so that the record no longer names destroyed objects.
    const zandle_vk::VulkanDispatch* vk = e.deviceDispatch;
    if (info.imageView != VK_NULL_HANDLE) vk->vkDestroyImageView(e.device, info.imageView, nullptr);
    if (info.image != VK_NULL_HANDLE) vk->vkDestroyImage(e.device, info.image, nullptr);
    freeExternalMemoryLocked(externalMemoryDevice(e), vk, &info.memory);
    info.imageView = VK_NULL_HANDLE;
    info.image = VK_NULL_HANDLE;
}

// Set-up proper under the VkEmulation lock, once the handle is known to be new.
bool setupLocked(VkEmulation& e, uint32_t handle, bool vulkanOnly, uint32_t memoryProperty,
                 uint32_t width, uint32_t height, uint32_t internalFormat,
                 int32_t frameworkFormat, VkEmulation::ColorBufferInfo* out) {
    const zandle_vk::VulkanDispatch* vk = e.deviceDispatch;
    VkEmulation::ColorBufferInfo info;
    info.handle = handle;
    info.frameworkFormat = frameworkFormat;
    const VkFormat format = imageFormat(frameworkFormat, internalFormat);
    // Host-visible memory is meant to be reached through a mapped pointer, so its image is linear,
    // with texels laid out in plain rows; other images take the driver's optimal tiling.
    const bool hostVisible = memoryProperty & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    const VkImageTiling tiling = hostVisible ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
    std::unique_ptr<VkImageCreateInfo> createInfo =
        generateColorBufferVkImageCreateInfo_locked(format, width, height, tiling);
    // Nothing has been created yet, so there is nothing to undo.
    if (!createInfo) return false;
    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    createInfo->sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    createInfo->queueFamilyIndexCount = 0;
    createInfo->pQueueFamilyIndices = nullptr;
    createInfo->initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The image must be declared exportable at creation if its memory is to be shared as a file
    // descriptor. The chained struct lives on this stack frame, so the pointer must be cleared
    // before the create info is kept.
    createInfo->pNext = e.deviceInfo.supportsExternalMemory ? &external : nullptr;
    if (vk->vkCreateImage(e.device, createInfo.get(), nullptr, &info.image) != VK_SUCCESS) {
        info.image = VK_NULL_HANDLE;
        return false;
    }

    // Zeroed, so prefersDedicatedAllocation stays false when the older query below is used, which
    // cannot fill it in; the allocation then names no image.
    VkMemoryDedicatedRequirements dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS;
    VkMemoryRequirements2 requirements{};
    requirements.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    requirements.pNext = &dedicated;
    if (e.deviceInfo.getImageMemoryRequirements2Func) {
        VkImageMemoryRequirementsInfo2 query{};
        query.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2;
        query.image = info.image;
        e.deviceInfo.getImageMemoryRequirements2Func(e.device, &query, &requirements);
    } else {
        vk->vkGetImageMemoryRequirements(e.device, info.image, &requirements.memoryRequirements);
    }
    info.memoryRequirements = requirements.memoryRequirements;
    info.memory.size = info.memoryRequirements.size;

    if (!pickMemoryType(e.deviceInfo.memoryProperties, info.memoryRequirements.memoryTypeBits,
                        memoryProperty & (VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT),
                        &info.memory.typeIndex)) {
        ERR("setupVkColorBuffer: no memory type of colour buffer %u has the properties 0x%x",
            handle, memoryProperty);
        destroyPartial(e, info);
        return false;
    }
    const bool prefersDedicated = dedicated.prefersDedicatedAllocation == VK_TRUE;
    // The allocation gets the image's alignment only when host-visible, and the image itself only
    // when the driver prefers dedicated memory.
    if (!allocExternalMemory(externalMemoryDevice(e), vk, &info.memory, /*actuallyExternal=*/true,
                             hostVisible ? std::optional<uint64_t>(info.memoryRequirements.alignment)
                                         : std::nullopt,
                             std::nullopt,
                             prefersDedicated ? std::optional<VkImage>(info.image)
                                              : std::nullopt)) {
        destroyPartial(e, info);
        return false;
    }
    // A mapping may start inside a page, and the image is then moved up to the next page boundary.
    // A pointer ending in 0x010 gives pageOffset 16 and bindOffset 4096 - 16 = 4080. Unmapped
    // memory has a null pointer, hence offset 0 for both.
    info.memory.pageOffset =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.memory.mappedPointer) % kPageSize);
    // Dedicated memory holds the image alone, from its start.
    info.memory.bindOffset = info.memory.pageOffset && !info.memory.dedicatedAllocation
                                 ? kPageSize - info.memory.pageOffset
                                 : 0;
    const VkResult bound =
        vk->vkBindImageMemory(e.device, info.image, info.memory.memory, info.memory.bindOffset);
    if (bound != VK_SUCCESS) {
        fprintf(stderr, "%s: Failed to bind image memory. %d\n", "setupVkColorBuffer", int(bound));
        destroyPartial(e, info);
        return false;
    }

    VkImageViewCreateInfo viewInfo{};
    viewInfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    viewInfo.image = info.image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = createInfo->format;
    viewInfo.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                           VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    viewInfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The view can be made only after the bind, since Vulkan wants a non-sparse image backed by
    // memory first. On failure the handle is reset so that destroyPartial skips it.
    if (vk->vkCreateImageView(e.device, &viewInfo, nullptr, &info.imageView) != VK_SUCCESS) {
        info.imageView = VK_NULL_HANDLE;
        destroyPartial(e, info);
        return false;
    }

    // The record outlives this call, so its copy of the create info must not point at the local
    // export struct.
    createInfo->pNext = nullptr;
    info.imageCreateInfo = *createInfo;
    info.exportedToGl = false;
    // GL shares the memory only for GL-compatible buffers that are not Vulkan-only, and only when
    // a descriptor was exported. Otherwise exportedToGl stays false, and the set-up still
    // succeeds.
    if (e.deviceInfo.supportsExternalMemory && e.deviceInfo.glInteropSupported &&
        frameworkFormat == 0 && !vulkanOnly && info.memory.exportedHandle >= 0) {
        // The record keeps its own descriptor, so the import is handed a duplicate; without a
        // frame buffer to take it, the duplicate is closed here.
        const int duplicate = duplicateExternalMemoryHandle(info.memory.exportedHandle);
        FrameBuffer* frameBuffer = FrameBuffer::getFB();
        if (duplicate >= 0 && frameBuffer) {
            // The frame buffer owns the duplicate from here, whether the import takes it or not.
            // GL's memory object is the whole allocation.
            info.exportedToGl = frameBuffer->importMemoryToColorBuffer(
                nimbrel::ManagedExternalMemory{duplicate}, info.memory.allocationSize,
                /*dedicated=*/false, vulkanOnly, handle, info.image, info.imageCreateInfo);
        } else if (duplicate >= 0) {
            ::close(duplicate);
        }
    }
    info.vulkanMode = vulkanOnly ? 1 : 0;
    // A new image has no defined contents or layout, and starts out owned by the emulation's own
    // queue family.
    info.currentLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    info.currentQueueFamilyIndex = e.queueFamilyIndex;
    *out = info;
    return true;
}

}  // namespace

bool setupVkColorBuffer(uint32_t colorBufferHandle, bool vulkanOnly, uint32_t memoryProperty,
                        bool* exported, VkDeviceSize* allocationSize, uint32_t* memoryTypeIndex,
                        void** mappedPointer) {
    VkEmulation* e = getGlobalVkEmulation();
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    if (!e || !frameBuffer) return false;
    int width = 0;
    int height = 0;
    GLint internalFormat = 0;
    FrameworkFormat frameworkFormat = FRAMEWORK_FORMAT_GL_COMPATIBLE;
    // The frame buffer is asked before the VkEmulation lock is taken. An unknown handle or an
    // empty size ends the set-up with no outputs written.
    if (!frameBuffer->getColorBufferInfo(colorBufferHandle, &width, &height, &internalFormat,
                                         &frameworkFormat) ||
        width <= 0 || height <= 0) {
        return false;
    }
    if (!imageSupportTableHasFormat(e->imageSupportInfo,
                                    glFormatToVkFormat(uint32_t(internalFormat)))) {
        return false;
    }
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    // Checked under the lock, so that the answer still holds while the image is made.
    if (!e->live) return false;
    auto it = e->colorBuffers.find(colorBufferHandle);
    // A repeated set-up succeeds with the existing record's values; the new mode and memory
    // properties are ignored.
    if (it != e->colorBuffers.end()) {
        fillOutputs(it->second, exported, allocationSize, memoryTypeIndex, mappedPointer);
        return true;
    }
    VkEmulation::ColorBufferInfo info;
    if (!setupLocked(*e, colorBufferHandle, vulkanOnly, memoryProperty, uint32_t(width),
                     uint32_t(height), uint32_t(internalFormat), int32_t(frameworkFormat),
                     &info)) {
        return false;
    }
    fillOutputs(info, exported, allocationSize, memoryTypeIndex, mappedPointer);
    // The lock has been held since the lookup, so the handle is still absent and the insertion
    // takes effect.
    e->colorBuffers.emplace(colorBufferHandle, info);
    return true;
}

VkEmulation::ColorBufferInfo getColorBufferInfo(uint32_t colorBufferHandle) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return {};
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    return it == e->colorBuffers.end() ? VkEmulation::ColorBufferInfo{} : it->second;
}

int getColorBufferExtMemoryHandle(uint32_t colorBufferHandle) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return -1;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    return it == e->colorBuffers.end() ? -1 : it->second.memory.exportedHandle;
}

// Without an emulation there is no mode to keep and the call counts as done; with one, a handle
// that has no record gives false.
bool setColorBufferVulkanMode(uint32_t colorBufferHandle, uint32_t mode) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return true;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    if (it == e->colorBuffers.end()) return false;
    it->second.vulkanMode = mode;
    return true;
}

void setColorBufferCurrentLayout(uint32_t colorBufferHandle, VkImageLayout layout) {
    VkEmulation* e = getGlobalVkEmulation();
    if (!e) return;
    std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
    auto it = e->colorBuffers.find(colorBufferHandle);
    if (it == e->colorBuffers.end()) {
        ERR("Invalid ColorBuffer handle %d.", colorBufferHandle);
        return;
    }
    // Only the record changes: no barrier is submitted, so the caller must name the layout the
    // image is really in.
    it->second.currentLayout = layout;
}

void* getColorBufferMTLTexture(uint32_t) { return nullptr; }
