/*
 * Backs a guest's swapchain-style image with a host image, memory and, where needed, a staging
 * buffer, then carries the image between guest and colour buffer. Preparation fills a
 * TavoroNativeBufferInfo and decides between two modes: direct access to the colour buffer's
 * memory, or a staging copy on release. A release records and submits a barrier or copy on the
 * guest's queue and remembers that queue's family; the next acquire uses the remembered family to
 * pick its queue. Both draw command buffers from small per-family lists that are reused once their
 * fences signal. Teardown idles those queues before it destroys anything, and a failed preparation
 * goes through the same teardown.
 */
#include "stream-servers/vulkan/VkNativeBuffer.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/BumpPool.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/SyncThread.h"
#include "stream-servers/vulkan/MemoryAllocatorVk.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkDebugMarkers.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkEnumNames.h"
#include "stream-servers/vulkan/VkExternalMemory.h"
#include "stream-servers/vulkan/VkFormatLayouts.h"
#include "stream-servers/vulkan/VkImageSupport.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanDeepcopySupport.h"
#include "stream-servers/vulkan/codec/VulkanTypes.h"
#include "utils/GfxApiLogger.h"

// The native buffer's messages go straight to the standard error stream, with the function,
// the source file and the line.
#define NATIVE_BUFFER_MESSAGE(function, format, ...)                                      \
    fprintf(stderr, "%s(%s:%d): VK_TAVORO_native_buffer: " format "\n", function, __FILE__, \
            __LINE__, ##__VA_ARGS__)

namespace zandle_vk {

namespace {

// The preparation's helpers print under this name too, so that their messages show the entry point
// and not the helper that failed.
constexpr const char* kPrepare = "prepareTavoroNativeBufferImage";
constexpr uint32_t kAcquireMarker = 300000002;
constexpr uint32_t kReleaseMarker = 300000001;
// Begin and end are passed as the marker's location and bracket the commands recorded between
// them, in the acquire as in the release.
constexpr int32_t kMarkerBegin = 0;
constexpr int32_t kMarkerEnd = 1;

// The host index of the guest's memory type `guestIndex`, the types of `removed` being absent
// from the guest's list; 32 when there is none.
uint32_t hostMemoryTypeIndex(uint32_t guestIndex, uint32_t removed) {
    // Counts the types the guest still sees. With removed = 0b0010 and guestIndex = 1, host type 0
    // is kept as guest 0, host type 1 is skipped, and host type 2 is guest 1, so 2 is returned.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        if (removed & (1u << i)) continue;
        if (kept++ == guestIndex) return i;
    }
    // 32 is one past the last valid bit, so it cannot be mistaken for a real index; it must not be
    // used as a shift count on a 32-bit mask.
    return 32;
}

// Hands the logger two 32-bit words, eight bytes in all, starting with the opcode. Without a
// logger nothing is recorded, so callers need no check of their own.
void recordMarkerPacket(cindra::ApiStreamLogger* apiLogger, uint32_t opcode) {
    if (!apiLogger) return;
    const uint32_t packet[2] = {opcode, 8};
    apiLogger->record(packet, sizeof(packet), false);
}

// Debug markers are optional: with a null manager the command buffer is left as it is, and the
// callers can bracket their commands unconditionally.
void addDebugMarker(GuestDebugMarkerManager* markers, VkCommandBuffer commandBuffer,
                    int32_t location, const VulkanDispatch* vk,
                    cindra::ApiStreamLogger* apiLogger) {
    if (markers) markers->AddDebugMarker(commandBuffer, location, vk, apiLogger);
}

// A command buffer of the kind whose last submission finished (its fence reset), a new one while
// fewer than the cap exist, else null.
TavoroNativeBufferInfo::CommandBufferSlot* freeSlot(
    VulkanDispatch* vk, VkDevice device, VkCommandPool commandPool,
    std::vector<TavoroNativeBufferInfo::CommandBufferSlot>& slots) {
    // The first usable slot wins, so the list grows just when each earlier one is lost or still in
    // flight. The status query does not block; a fence that is not ready sends the search on to
    // the next slot.
    for (auto& slot : slots) {
        // A lost slot has a fence that no submission will signal, so it is passed over for good.
        // It still counts towards the cap and is destroyed with its queue state.
        if (slot.lost) continue;
        // Covers slots handed out earlier whose recording or submission failed: they were not
        // marked submitted, so their fence is still unsignalled and needs no reset.
        if (!slot.submitted) return &slot;
        // Both calls must succeed before the slot is reused, since Vulkan requires an unsignalled
        // fence at the next submission. If the reset fails, the slot stays marked as submitted and
        // is tried again later.
        if (vk->vkGetFenceStatus(device, slot.fence) == VK_SUCCESS &&
            vk->vkResetFences(device, 1, &slot.fence) == VK_SUCCESS) {
            slot.submitted = false;
            return &slot;
        }
    }
    if (slots.size() >= TavoroNativeBufferInfo::kMaxCommandBuffersInFlight) return nullptr;
    TavoroNativeBufferInfo::CommandBufferSlot slot;
    VkCommandBufferAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocateInfo.commandPool = commandPool;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    if (vk->vkAllocateCommandBuffers(device, &allocateInfo, &slot.commandBuffer) != VK_SUCCESS) {
        return nullptr;
    }
    // Created unsignalled, as markSubmitted needs it. Status is queried just for slots marked
    // submitted, so a fresh fence is not mistaken for a pending one.
    VkFenceCreateInfo fenceInfo{};
    fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vk->vkCreateFence(device, &fenceInfo, nullptr, &slot.fence) != VK_SUCCESS) {
        // The slot is not in the list yet, so teardown would not know its fence or count it; the
        // command buffer goes back to the pool here.
        vk->vkFreeCommandBuffers(device, commandPool, 1, &slot.commandBuffer);
        return nullptr;
    }
    slots.push_back(slot);
    // The pointer leads into the vector and is good until the next push_back on the same list.
    // Callers use it for one recording and submission and do not store it.
    return &slots.back();
}

// After the slot's command buffer went to the queue (the caller holds the queue's lock): its
// fence follows the queue's work so far.
void markSubmitted(VulkanDispatch* vk, VkQueue queue,
                   TavoroNativeBufferInfo::CommandBufferSlot* slot) {
    // Set before the fence is submitted: the command buffer is already on the queue, so the slot
    // must count as busy whether or not the fence follows it.
    slot->submitted = true;
    // An empty submission whose fence signals once the work submitted earlier to this queue is
    // done. The slot needs its own fence because the one on the real submission belongs to the
    // guest or to the wait fence pool. If this fails, completion can no longer be observed and the
    // slot is given up.
    if (vk->vkQueueSubmit(queue, 0, nullptr, slot->fence) != VK_SUCCESS) slot->lost = true;
}

// The slots' command buffers are recorded anew for each use. Beginning one that was recorded
// before resets it implicitly, which Vulkan allows because setUpQueueState creates the pool with
// the reset flag.
VkResult beginOneTime(VulkanDispatch* vk, VkCommandBuffer commandBuffer) {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return vk->vkBeginCommandBuffer(commandBuffer, &begin);
}

// Builds a barrier without recording it. Passing VK_QUEUE_FAMILY_IGNORED for both families gives a
// plain layout transition; different families make it one half of an ownership transfer.
VkImageMemoryBarrier imageBarrier(VkImage image, VkAccessFlags src, VkAccessFlags dst,
                                  VkImageLayout oldLayout, VkImageLayout newLayout,
                                  uint32_t srcFamily, uint32_t dstFamily) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src;
    barrier.dstAccessMask = dst;
    barrier.oldLayout = oldLayout;
    barrier.newLayout = newLayout;
    barrier.srcQueueFamilyIndex = srcFamily;
    barrier.dstQueueFamilyIndex = dstFamily;
    barrier.image = image;
    // Covers the colour aspect of mip level 0 and array layer 0, which is also the part that the
    // release copies to staging.
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

// Waits on all commands and blocks all commands, so the barrier is correct whatever stages the
// guest used before or will use after it; the access masks alone differ between callers.
void recordBarrier(VulkanDispatch* vk, VkCommandBuffer commandBuffer,
                   const VkImageMemoryBarrier& barrier) {
    vk->vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
}

// Signals the semaphore (when not null) and the fence on the queue, with no work.
VkResult signalOnly(VulkanDispatch* vk, VkQueue queue, std::mutex* queueLock,
                    VkSemaphore semaphore, VkFence fence) {
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    // A null semaphore must not reach the submit info, so the count drops to 0 with it. The
    // submission then still signals the fence, if there is one.
    submit.signalSemaphoreCount = semaphore ? 1 : 0;
    submit.pSignalSemaphores = semaphore ? &semaphore : nullptr;
    // Vulkan demands external synchronisation of a queue, so each submission here is made under
    // the lock that belongs to that queue.
    std::lock_guard<std::mutex> hold(*queueLock);
    return vk->vkQueueSubmit(queue, 1, &submit, fence);
}

// The staging copy's byte count for the extent: one plane of width x height texels, packed.
uint64_t stagingCopyBytes(VkFormat format, const VkExtent3D& extent) {
    VkDeviceSize size = 0;
    std::vector<VkBufferImageCopy> regions;
    // The size and the copy regions come from the same layout query, so the checks below judge
    // exactly the bytes that the size counts.
    if (!getFormatTransferInfo(format, extent.width, extent.height, &size, &regions)) return 0;
    const uint64_t texels = uint64_t(extent.width) * extent.height;
    // The release copies one region with a row length of extent.width, so layouts with several
    // planes, padded rows or subsampled sizes yield 0. For example, 64 x 32 texels at 4 bytes give
    // 2048 texels and 8192 bytes; the remainder is 0 and 8192 is returned.
    if (regions.size() != 1 || regions[0].bufferRowLength != extent.width ||
        regions[0].imageExtent.width != extent.width ||
        regions[0].imageExtent.height != extent.height || texels == 0 || size % texels) {
        return 0;
    }
    return size;
}

// Why the colour buffer cannot back an image of the create info, or null.
const char* colorBufferMismatch(uint32_t colorBuffer, const VkImageCreateInfo& createInfo) {
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    int width = 0, height = 0;
    GLint internalFormat = 0;
    if (!frameBuffer ||
        !frameBuffer->getColorBufferInfo(colorBuffer, &width, &height, &internalFormat)) {
        return "unknown colour buffer";
    }
    // Depth must be 1 as well, because the byte count and the copy treat the image as a single
    // two-dimensional plane.
    if (createInfo.extent.width != uint32_t(width) || createInfo.extent.height != uint32_t(height) ||
        createInfo.extent.depth != 1) {
        return "the image's extent differs from its colour buffer's";
    }
    // The colour buffer stores a GL internal format, so it is converted before the comparison.
    // Equal formats matter because the release hands over raw bytes without conversion.
    if (glFormatToVkFormat(uint32_t(internalFormat)) != createInfo.format) {
        return "the image's format differs from its colour buffer's";
    }
    return nullptr;
}

// A guest's create info the preparation refuses; its lines are rate-limited.
VkResult refusePreparation(const char* why) {
    // The limiter is shared by all callers in the process and is guarded by its own mutex.
    // Printing happens after the lock is dropped, and the error is returned whether or not the
    // line was printed.
    static std::mutex sLock;
    static tavoro::base::RateLimiter sLimiter("native buffer refusal", 20, std::chrono::seconds(1));
    bool print = false;
    {
        std::lock_guard<std::mutex> hold(sLock);
        print = sLimiter.tryAcquire();
    }
    if (print) NATIVE_BUFFER_MESSAGE(kPrepare, "%s", why);
    return VK_ERROR_INITIALIZATION_FAILED;
}

// The tag names the allocation's purpose to the allocator. Memory obtained here has to go back
// through the same allocator's free, as the teardown does, and not straight to Vulkan.
VkResult allocateTagged(const MemoryAllocatorVk* allocator, const char* tag, VkDeviceSize size,
                        uint32_t typeIndex, VkDeviceMemory* memory) {
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.allocationSize = size;
    allocateInfo.memoryTypeIndex = typeIndex;
    MemoryAllocatorVk::AllocationRequest request{AllocationTag::plain(tag), &allocateInfo, nullptr};
    return allocator->allocate(request, nullptr, memory);
}

// Steps 4 and 5 of the preparation: the image with its memory, and the offset to bind it at.
VkResult createImageWithMemory(VulkanDispatch* vk, VkDevice device, tavoro::base::BumpPool* pool,
                               const VkImageCreateInfo& createInfo, const uint32_t* removed,
                               TavoroNativeBufferInfo* info, VkDeviceSize* bindOffset) {
    // Without direct access the image will be the source of a copy in syncImageToColorBuffer,
    // which requires the transfer source usage added further down.
    const bool staging = !info->directColorBufferAccess;
    // First case: the image gets memory of its own. Handles are stored in info as soon as they
    // exist, so that on a later failure the preparation's teardown can find and release them.
    if (!info->importsColorBufferMemory) {
        VkImageCreateInfo copy = createInfo;
        // The guest's chain holds the native buffer structure, which the host driver is not meant
        // to see. Nothing else of the chain is carried over in this case.
        copy.pNext = nullptr;
        copy.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VkResult result = vk->vkCreateImage(device, &copy, nullptr, &info->image);
        if (result != VK_SUCCESS) {
            // Vulkan leaves the output undefined for many failures, so the handle is set to null
            // before teardown tests it. The other handles in the preparation are treated the same
            // way.
            info->image = VK_NULL_HANDLE;
            return result;
        }
        vk->vkGetImageMemoryRequirements(device, info->image, &info->memoryRequirements);
        // Types hidden from the guest are not used for its image either. With memoryTypeBits
        // 0b0110 and excluded 0b0010, the loop passes type 1 and settles on type 2, the lowest
        // that is left.
        const uint32_t excluded = removed ? *removed : 0;
        uint32_t type = 32;
        for (uint32_t i = 0; i < 32; ++i) {
            if ((info->memoryRequirements.memoryTypeBits & (1u << i)) && !(excluded & (1u << i))) {
                type = i;
                break;
            }
        }
        if (type == 32) {
            NATIVE_BUFFER_MESSAGE(kPrepare, "could not obtain image memory type index");
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        info->imageMemoryTypeIndex = type;
        if (allocateTagged(info->allocator, "prepareTavoroNativeBufferImage: image memory",
                           info->memoryRequirements.size, type, &info->imageMemory) != VK_SUCCESS) {
            info->imageMemory = VK_NULL_HANDLE;
            NATIVE_BUFFER_MESSAGE(kPrepare, "could not allocate image memory. requested size: %zu",
                                  size_t(info->memoryRequirements.size));
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        *bindOffset = 0;
        return VK_SUCCESS;
    }

    // The colour buffer's memory, imported: the chain loses the native buffer and names the
    // descriptor's handle type instead.
    VkImageCreateInfo* copy = static_cast<VkImageCreateInfo*>(
        deepcopy_support::allocate(pool, sizeof(VkImageCreateInfo)));
    *copy = createInfo;
    // The loop below unlinks a structure, so the chain has to be a copy: the caller's create info
    // stays untouched. The copies live in the pool, which must outlast the vkCreateImage call.
    copy->pNext = deepcopy_support::copyChain(pool, VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                              createInfo.pNext);
    bool sawNativeBuffer = false;
    // Walks by the address of each link rather than by node, so that removing the first structure
    // and removing a later one are the same operation.
    for (auto** link = reinterpret_cast<VkBaseOutStructure**>(const_cast<void**>(&copy->pNext));
         *link;) {
        const VkStructureType type = (*link)->sType;
        if (type == VK_STRUCTURE_TYPE_NATIVE_BUFFER_TAVORO) {
            sawNativeBuffer = true;
            *link = (*link)->pNext;
            // The link already points at the following structure, so it is examined without
            // advancing; two native buffer structures in a row would both be removed.
            continue;
        }
        // Vulkan allows one structure of a type in a chain, and one of this type is put in front
        // below, so a guest's own cannot be kept beside it.
        if (type == VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO) {
            return refusePreparation("Unhandled VkExternalMemoryImageCreateInfo in the pNext chain.");
        }
        link = &(*link)->pNext;
    }
    if (!sawNativeBuffer) {
        return refusePreparation(
            "VkNativeBufferTAVORO is required to be included in the pNext chain of the "
            "VkImageCreateInfo when importing a pallox buffer.");
    }
    auto* external = static_cast<VkExternalMemoryImageCreateInfo*>(
        deepcopy_support::allocate(pool, sizeof(VkExternalMemoryImageCreateInfo)));
    *external = {};
    external->sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    // The image must be declared with the kind of handle its memory is imported from, otherwise
    // binding the imported memory to it is not valid.
    external->handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    external->pNext = copy->pNext;
    copy->pNext = external;
    if (staging) copy->usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkResult result = vk->vkCreateImage(device, copy, nullptr, &info->image);
    if (result != VK_SUCCESS) {
        info->image = VK_NULL_HANDLE;
        return result;
    }
    // Read after setupVkColorBuffer has succeeded, since importsColorBufferMemory is set just
    // then; this is where the memory's size, offset and type come from.
    const VkEmulation::ColorBufferInfo colorBuffer = getColorBufferInfo(info->colorBuffer);
    vk->vkGetImageMemoryRequirements(device, info->image, &info->memoryRequirements);
    // The tests run in an order that matters: the first keeps the unsigned subtraction from
    // wrapping, and the range check on typeIndex keeps the shift valid. With 4096 bytes allocated
    // and offset 1024, 3072 remain, so an image needing 3500 is refused.
    const ExternalMemoryInfo& memory = colorBuffer.memory;
    // The image must lie inside the colour buffer's memory, in a type that memory has.
    if (memory.allocationSize < memory.bindOffset ||
        info->memoryRequirements.size > memory.allocationSize - memory.bindOffset ||
        memory.typeIndex >= 32 ||
        !(info->memoryRequirements.memoryTypeBits & (1u << memory.typeIndex))) {
        return refusePreparation("the image needs more or other memory than its colour buffer has");
    }
    // The recorded size grows to the whole allocation: an image needing 8192 bytes in an
    // allocation of 12288 records 12288. In staging mode the staging buffer is sized from this
    // value as well.
    info->memoryRequirements.size =
        std::max<VkDeviceSize>(info->memoryRequirements.size, memory.allocationSize);
    // A dedicated import names the image it is for, which is why the image is created before its
    // memory is imported.
    const bool imported =
        memory.dedicatedAllocation
            ? importExternalMemoryDedicatedImage(vk, *info->allocator, &memory, info->image,
                                                 &info->imageMemory)
            : importExternalMemory(vk, *info->allocator, &memory, &info->imageMemory);
    if (!imported) {
        info->imageMemory = VK_NULL_HANDLE;
        if (memory.dedicatedAllocation) {
            NATIVE_BUFFER_MESSAGE(kPrepare, "Failed to import external memory (dedicated)");
        } else {
            NATIVE_BUFFER_MESSAGE(kPrepare, "Failed to import external memory");
        }
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *bindOffset = memory.bindOffset;
    // The memory is not bound here. The caller binds at bindOffset, which is 0 for memory of the
    // image's own and the colour buffer's offset for imported memory.
    return VK_SUCCESS;
}

// Step 7: the host-visible staging buffer a release copies the image into.
VkResult createStaging(VulkanDispatch* vk, VkDevice device,
                       const VkPhysicalDeviceMemoryProperties* memoryProperties,
                       const uint32_t* removed, TavoroNativeBufferInfo* info) {
    // When types were removed, the index found is taken as a position in the guest's list and
    // translated to the host's; otherwise it is used as it stands.
    uint32_t typeIndex = 0;
    if (!getStagingMemoryTypeIndex(vk, device, memoryProperties, removed, &typeIndex)) {
        NATIVE_BUFFER_MESSAGE(kPrepare, "could not obtain staging memory type index");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    info->stagingMemoryTypeIndex = removed ? hostMemoryTypeIndex(typeIndex, *removed) : typeIndex;
    // Sized by the image's memory rather than by the bytes to copy; the preparation checks
    // afterwards that the copy fits.
    const VkDeviceSize size = info->memoryRequirements.size;
    const VkResult result = allocateTagged(info->allocator,
                                           "prepareTavoroNativeBufferImage: staging memory", size,
                                           info->stagingMemoryTypeIndex, &info->stagingMemory);
    if (result != VK_SUCCESS) {
        info->stagingMemory = VK_NULL_HANDLE;
        NATIVE_BUFFER_MESSAGE(kPrepare, "could not allocate staging memory. res = %d. requested size: %zu",
                              int(result), size_t(size));
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = size;
    bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Vulkan wants at least two families for concurrent sharing, so a list of one leaves the
    // buffer exclusive. The pointer leads into info's own copy of the list, not to the guest's
    // create info.
    if (info->queueFamilyIndices.size() > 1) {
        bufferInfo.sharingMode = VK_SHARING_MODE_CONCURRENT;
        bufferInfo.queueFamilyIndexCount = uint32_t(info->queueFamilyIndices.size());
        bufferInfo.pQueueFamilyIndices = info->queueFamilyIndices.data();
    }
    if (vk->vkCreateBuffer(device, &bufferInfo, nullptr, &info->stagingBuffer) != VK_SUCCESS) {
        info->stagingBuffer = VK_NULL_HANDLE;
        NATIVE_BUFFER_MESSAGE(kPrepare, "could not create staging buffer.");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (vk->vkBindBufferMemory(device, info->stagingBuffer, info->stagingMemory, 0) != VK_SUCCESS) {
        NATIVE_BUFFER_MESSAGE(kPrepare, "could not bind staging buffer to staging memory.");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Mapped once and kept mapped until teardown, so each release can read the copied bytes
    // through mappedStagingAddress without mapping again.
    if (vk->vkMapMemory(device, info->stagingMemory, 0, size, 0, &info->mappedStagingAddress) !=
        VK_SUCCESS) {
        info->mappedStagingAddress = nullptr;
        NATIVE_BUFFER_MESSAGE(kPrepare, "could not map staging buffer.");
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return VK_SUCCESS;
}

// Also accepts an entry without a queue, which is what the gaps in queueStates are. The state is
// reset at the end, so nothing in it can be destroyed twice.
void teardownQueueState(VulkanDispatch* vk, VkDevice device,
                        TavoroNativeBufferInfo::QueueState& state) {
    if (state.queue) {
        // The wait comes first because fences and command buffers may not be destroyed while in
        // use. It covers lost slots too, whose completion their fence cannot report.
        std::lock_guard<std::mutex> hold(*state.queueLock);
        vk->vkQueueWaitIdle(state.queue);
    }
    for (auto* slots : {&state.releaseCommandBuffers, &state.acquireCommandBuffers}) {
        for (auto& slot : *slots) vk->vkDestroyFence(device, slot.fence, nullptr);
    }
    // The pool frees its command buffers.
    if (state.commandPool) vk->vkDestroyCommandPool(device, state.commandPool, nullptr);
    state = {};
}

// The queue is stored last, after the pool exists, because a non-null queue is what marks the
// state as ready. After a failure it stays null and the next release on this family tries again.
bool setUpQueueState(VulkanDispatch* vk, VkDevice device, VkQueue queue, std::mutex* queueLock,
                     uint32_t family, TavoroNativeBufferInfo::QueueState* state) {
    VkCommandPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = family;
    if (vk->vkCreateCommandPool(device, &poolInfo, nullptr, &state->commandPool) != VK_SUCCESS) {
        state->commandPool = VK_NULL_HANDLE;
        return false;
    }
    state->queue = queue;
    state->queueLock = queueLock;
    state->queueFamilyIndex = family;
    return true;
}

// A failed submission on the acquire or release path: a lost device takes the result check's
// road; anything else goes back to the guest.
VkResult submissionFailed(const char* function, VkResult result) {
    // Also receives failures from beginning or ending a command buffer, so the log line can appear
    // although nothing reached the queue.
    ERR("%s: submission failed: %s", function, vkEnumText(result));
    if (result == VK_ERROR_DEVICE_LOST) NIMBREL_VK_CHECK(result);
    return result;
}

}  // namespace

TavoroNativeBufferInfo::~TavoroNativeBufferInfo() {
    // Image destruction and device tear-down take the host objects first. A record still
    // prepared here was dropped with the decoder state's tables (a snapshot load's clearing),
    // whose devices and tables may be gone already: its host objects are left alone.
    if (vk) {
        // A non-null vk marks a record that was prepared and not torn down, since teardown clears
        // it. The fence pool is told to abandon its fences before it is destroyed, so that it
        // makes no calls on a device that may be gone.
        ERR("A native buffer of colour buffer %u goes without its tear-down; its host objects "
            "are left", colorBuffer);
        if (qsriWaitFencePool) qsriWaitFencePool->abandon();
    }
    qsriTimeline.reset();
    qsriWaitFencePool.reset();
}

// Runs the steps in order with one shared result: after a failure the later ones are skipped and
// the end of the function tears down whatever exists. The info must be unprepared on entry, and
// pCreateInfo and pNativeBufferInfo must not be null.
VkResult prepareTavoroNativeBufferImage(VulkanDispatch* vk, VkDevice device,
                                        tavoro::base::BumpPool* pool,
                                        const VkImageCreateInfo* pCreateInfo,
                                        const VkNativeBufferTAVORO* pNativeBufferInfo,
                                        const VkPhysicalDeviceMemoryProperties* memoryProperties,
                                        const uint32_t* removedMemoryTypes,
                                        const MemoryAllocatorVk* allocator,
                                        TavoroNativeBufferInfo* info) {
    // Tested before anything is stored in info, so this early return leaves nothing to tear down.
    if (!pNativeBufferInfo->handle) return refusePreparation("no colour buffer handle");
    // From here on the record counts as prepared: with vk set, the teardown acts on it and the
    // destructor reports it if the teardown was left out.
    info->vk = vk;
    info->device = device;
    info->allocator = allocator;
    info->vkFormat = pCreateInfo->format;
    info->extent = pCreateInfo->extent;
    info->usage = pCreateInfo->usage;
    info->queueFamilyIndices.clear();
    // The index list belongs to the caller, so it is copied; createStaging gives the staging
    // buffer the same families. With exclusive sharing the list stays empty.
    if (pCreateInfo->sharingMode == VK_SHARING_MODE_CONCURRENT &&
        pCreateInfo->pQueueFamilyIndices) {
        info->queueFamilyIndices.assign(
            pCreateInfo->pQueueFamilyIndices,
            pCreateInfo->pQueueFamilyIndices + pCreateInfo->queueFamilyIndexCount);
    }
    info->format = pNativeBufferInfo->format;
    info->stride = pNativeBufferInfo->stride;
    info->colorBuffer = *pNativeBufferInfo->handle;

    VkResult result = VK_SUCCESS;
    if (const char* why = colorBufferMismatch(info->colorBuffer, *pCreateInfo)) {
        result = refusePreparation(why);
    }
    info->stagingCopyBytes = stagingCopyBytes(pCreateInfo->format, pCreateInfo->extent);
    // Applies in both modes, since the choice between direct access and staging is made further
    // down.
    if (result == VK_SUCCESS && info->stagingCopyBytes == 0) {
        result = refusePreparation("a format the staging copy cannot hand over");
    }
    VkEmulation* emulation = getGlobalVkEmulation();
    // Tests the pointer first, and the later uses of emulation stand behind live, so a process
    // without a Vulkan emulation falls through to an image with its own memory and a staging copy.
    const bool live = emulation && emulation->live;
    bool sharedWithGl = false;
    if (result == VK_SUCCESS && live && isColorBufferVulkanCompatible(info->colorBuffer) &&
        emulation->deviceInfo.supportsExternalMemory) {
        if (!setupVkColorBuffer(info->colorBuffer, emulation->guestUsesMorvel, 0, &sharedWithGl,
                                nullptr, nullptr, nullptr)) {
            NATIVE_BUFFER_MESSAGE(kPrepare, "Failed to create vk color buffer. format:%d width:%u "
                                  "height:%u depth:%u", int(pCreateInfo->format),
                                  pCreateInfo->extent.width, pCreateInfo->extent.height,
                                  pCreateInfo->extent.depth);
            result = VK_ERROR_INITIALIZATION_FAILED;
        } else {
            releaseColorBufferForGuestUse(info->colorBuffer);
            // Set after the setup succeeded, because it makes createImageWithMemory import the
            // colour buffer's memory instead of allocating.
            info->importsColorBufferMemory = true;
        }
    }
    // Separate from importing: an image can lie in the colour buffer's memory and still need the
    // staging copy, when GL does not share that memory and guestUsesMorvel is false.
    info->directColorBufferAccess = live && (emulation->guestUsesMorvel || sharedWithGl);

    VkDeviceSize bindOffset = 0;
    if (result == VK_SUCCESS) {
        result = createImageWithMemory(vk, device, pool, *pCreateInfo, removedMemoryTypes, info,
                                       &bindOffset);
    }
    if (result == VK_SUCCESS &&
        vk->vkBindImageMemory(device, info->image, info->imageMemory, bindOffset) != VK_SUCCESS) {
        NATIVE_BUFFER_MESSAGE(kPrepare, "could not bind image memory.");
        result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (result == VK_SUCCESS && !info->directColorBufferAccess) {
        result = createStaging(vk, device, memoryProperties, removedMemoryTypes, info);
        // The release passes stagingCopyBytes from the mapped address to the colour buffer, and
        // the mapping is memoryRequirements.size long, so a larger copy would read past its end.
        // 40000 bytes of texels in 40960 bytes of memory pass.
        if (result == VK_SUCCESS && info->stagingCopyBytes > info->memoryRequirements.size) {
            result = refusePreparation("the staging copy is larger than the image's memory");
        }
    }
    if (result != VK_SUCCESS) {
        teardownTavoroNativeBufferImage(info);
        return result;
    }
    // Made last, when nothing can fail any more. The release uses both without a null check, so it
    // may be called just on a record whose preparation succeeded.
    info->qsriWaitFencePool = std::make_unique<QsriWaitFencePool>(vk, device);
    info->qsriTimeline = std::make_unique<VkQsriTimeline>();
    return VK_SUCCESS;
}

void teardownTavoroNativeBufferImage(TavoroNativeBufferInfo* info) {
    VulkanDispatch* vk = info->vk;
    const VkDevice device = info->device;
    // A record that was not prepared, or was torn down already, has no vk, so a second call does
    // nothing.
    if (!vk) return;
    // The queues go idle first: nothing of this buffer is in flight afterwards.
    for (auto& state : info->queueStates) teardownQueueState(vk, device, state);
    info->queueStates.clear();
    // The pool is closed but not destroyed, and the timeline is kept as well: a release's task may
    // still be queued and reaches both through its shared pointer to this record.
    if (info->qsriWaitFencePool) info->qsriWaitFencePool->close();
    // The image and the buffer go before the memory they are bound to, and the staging memory is
    // unmapped before it is freed.
    if (info->image) vk->vkDestroyImage(device, info->image, nullptr);
    if (info->imageMemory) info->allocator->free(info->imageMemory, nullptr);
    if (info->stagingBuffer) vk->vkDestroyBuffer(device, info->stagingBuffer, nullptr);
    if (info->mappedStagingAddress) vk->vkUnmapMemory(device, info->stagingMemory);
    if (info->stagingMemory) info->allocator->free(info->stagingMemory, nullptr);
    info->allocator = nullptr;
    // Clearing vk tells the destructor that the host objects are gone. The handles below are
    // cleared so that no stale one remains in the record.
    info->vk = nullptr;
    info->device = VK_NULL_HANDLE;
    info->imageMemory = VK_NULL_HANDLE;
    info->stagingMemory = VK_NULL_HANDLE;
    info->stagingBuffer = VK_NULL_HANDLE;
    info->mappedStagingAddress = nullptr;
    info->image = VK_NULL_HANDLE;
}

// Makes the guest's semaphore and fence signal once the image may be used. Either may be null.
// There are three ways: the default queue before any release, an empty submission in staging mode,
// and an ownership barrier with direct access.
VkResult setTavoroNativeImageSemaphoreSignaled(VulkanDispatch* vk, VkDevice device,
                                               VkQueue defaultQueue, uint32_t,
                                               std::mutex* defaultQueueLock, VkSemaphore semaphore,
                                               VkFence fence, TavoroNativeBufferInfo* info,
                                               GuestDebugMarkerManager* debugMarkers,
                                               cindra::ApiStreamLogger* apiLogger) {
    static const char* const kFunction = "setTavoroNativeImageSemaphoreSignaled";
    info->everAcquired = true;
    VkResult result = VK_SUCCESS;
    // True until a release has set up its family's queue. A first release on family 2 leaves three
    // entries, of which 0 and 1 have no queue, so both the size and the queue have to be tested.
    if (info->queueStates.size() <= info->lastQueueFamilyIndex ||
        !info->queueStates[info->lastQueueFamilyIndex].queue) {
        result = signalOnly(vk, defaultQueue, defaultQueueLock, semaphore, fence);
    } else if (!info->directColorBufferAccess) {
        auto& state = info->queueStates[info->lastQueueFamilyIndex];
        // In staging mode the image stays with the guest's queue families and the release restores
        // its layout, so no commands are needed before signalling.
        result = signalOnly(vk, state.queue, state.queueLock, semaphore, fence);
    } else {
        auto& state = info->queueStates[info->lastQueueFamilyIndex];
        auto* slot = freeSlot(vk, device, state.commandPool, state.acquireCommandBuffers);
        if (!slot) {
            ERR("%s: every acquire command buffer is still in flight", kFunction);
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        if (FrameBuffer* frameBuffer = FrameBuffer::getFB()) {
            frameBuffer->setColorBufferInUse(info->colorBuffer, true);
        }
        const VkCommandBuffer cb = slot->commandBuffer;
        result = beginOneTime(vk, cb);
        if (result != VK_SUCCESS) return submissionFailed(kFunction, result);
        addDebugMarker(debugMarkers, cb, kMarkerBegin, vk, apiLogger);
        recordMarkerPacket(apiLogger, kAcquireMarker);
        // The acquiring half of the ownership transfer that the last release began: from external
        // back to the family that released. Vulkan wants both halves to name the same families and
        // layouts, so a change here must be matched in syncImageToColorBuffer.
        recordBarrier(vk, cb,
                      imageBarrier(info->image, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                                   VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                   VK_QUEUE_FAMILY_EXTERNAL, info->lastQueueFamilyIndex));
        addDebugMarker(debugMarkers, cb, kMarkerEnd, vk, apiLogger);
        result = vk->vkEndCommandBuffer(cb);
        if (result != VK_SUCCESS) return submissionFailed(kFunction, result);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        submit.signalSemaphoreCount = semaphore ? 1 : 0;
        submit.pSignalSemaphores = semaphore ? &semaphore : nullptr;
        // Held across both submissions, so that no other holder of this lock can put work between
        // the command buffer and the slot's fence. It is released before a failure is reported
        // below.
        std::lock_guard<std::mutex> hold(*state.queueLock);
        result = vk->vkQueueSubmit(state.queue, 1, &submit, fence);
        if (result == VK_SUCCESS) markSubmitted(vk, state.queue, slot);
    }
    if (result != VK_SUCCESS) return submissionFailed(kFunction, result);
    return VK_SUCCESS;
}

// Hands a finished image back to its colour buffer. With staging it blocks until the bytes are
// copied; with direct access it returns after the submission and leaves the wait to the sync
// thread. The shared pointer keeps the record alive until that wait ends.
VkResult syncImageToColorBuffer(VulkanDispatch* vk, uint32_t queueFamilyIndex, VkQueue queue,
                                std::mutex* queueLock, uint32_t waitSemaphoreCount,
                                const VkSemaphore* pWaitSemaphores, int* pNativeFenceFd,
                                std::shared_ptr<TavoroNativeBufferInfo> info,
                                GuestDebugMarkerManager* debugMarkers,
                                cindra::ApiStreamLogger* apiLogger) {
    static const char* const kFunction = "syncImageToColorBuffer";
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    // No other value is written to it, so the caller gets no descriptor to wait on.
    if (pNativeFenceFd) *pNativeFenceFd = -1;
    // Whatever happens below, the release completes: its callbacks run.
    VkResult result = VK_SUCCESS;
    VkFence fence = VK_NULL_HANDLE;
    TavoroNativeBufferInfo::QueueState* state = nullptr;
    TavoroNativeBufferInfo::CommandBufferSlot* slot = nullptr;
    // Held from here to the end of the submission. There is no return in between: failures travel
    // in result, so the unlock below is reached on each path.
    if (frameBuffer) frameBuffer->lock();
    info->everReleased = true;
    info->lastQueueFamilyIndex = queueFamilyIndex;
    // Resizing can move the states, so the pointer is taken afterwards. Family 2 on an empty list
    // makes three entries, and those for 0 and 1 stay empty until a release uses them.
    if (info->queueStates.size() <= queueFamilyIndex) info->queueStates.resize(queueFamilyIndex + 1);
    state = &info->queueStates[queueFamilyIndex];
    // Done once per family. Later releases on the same family submit to the queue and lock stored
    // the first time, not to the ones passed in.
    if (!state->queue &&
        !setUpQueueState(vk, info->device, queue, queueLock, queueFamilyIndex, state)) {
        result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (result == VK_SUCCESS) {
        slot = freeSlot(vk, info->device, state->commandPool, state->releaseCommandBuffers);
        if (!slot) {
            ERR("%s: every release command buffer is still in flight", kFunction);
            result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
    }
    if (result == VK_SUCCESS) result = beginOneTime(vk, slot->commandBuffer);
    if (result == VK_SUCCESS) {
        const VkCommandBuffer cb = slot->commandBuffer;
        addDebugMarker(debugMarkers, cb, kMarkerBegin, vk, apiLogger);
        recordMarkerPacket(apiLogger, kReleaseMarker);
        if (!info->directColorBufferAccess) {
            // The image moves to the transfer layout for the copy and back again afterwards, so
            // the guest and the next release find it in the layout they expect.
            recordBarrier(vk, cb,
                          imageBarrier(info->image, 0, VK_ACCESS_TRANSFER_READ_BIT,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED));
            VkBufferImageCopy region{};
            // Rows are packed at the image's width, the same layout that stagingCopyBytes
            // accepted, so the buffer can be handed to the colour buffer without repacking.
            region.bufferRowLength = info->extent.width;
            region.bufferImageHeight = info->extent.height;
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = info->extent;
            vk->vkCmdCopyImageToBuffer(cb, info->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       info->stagingBuffer, 1, &region);
            recordBarrier(vk, cb,
                          imageBarrier(info->image, VK_ACCESS_TRANSFER_READ_BIT, 0,
                                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                       VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED));
        } else {
            // The releasing half of the ownership transfer, from this family to external. The next
            // acquire records the matching half with lastQueueFamilyIndex, which was set above.
            recordBarrier(vk, cb,
                          imageBarrier(info->image, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                                       VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, queueFamilyIndex,
                                       VK_QUEUE_FAMILY_EXTERNAL));
        }
        addDebugMarker(debugMarkers, cb, kMarkerEnd, vk, apiLogger);
        result = vk->vkEndCommandBuffer(cb);
    }
    if (result == VK_SUCCESS) {
        // Fetched after recording has succeeded, so that a recording failure has no fence to give
        // back.
        fence = info->qsriWaitFencePool->getFenceFromPool();
        if (!fence) result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (result == VK_SUCCESS) {
        // Vulkan reads one stage mask per wait semaphore, so the vector has the same length; with
        // no semaphores it is empty and is not read.
        std::vector<VkPipelineStageFlags> stages(waitSemaphoreCount,
                                                 VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = waitSemaphoreCount;
        submit.pWaitSemaphores = pWaitSemaphores;
        submit.pWaitDstStageMask = stages.data();
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &slot->commandBuffer;
        std::lock_guard<std::mutex> hold(*state->queueLock);
        // The pool's fence goes with this submission and serves the wait below, while
        // markSubmitted adds the slot's own fence, which tells freeSlot when the command buffer
        // can be reused.
        result = vk->vkQueueSubmit(state->queue, 1, &submit, fence);
        if (result == VK_SUCCESS) markSubmitted(vk, state->queue, slot);
    }
    // Unlocked before any wait on the GPU, so that other users of the frame buffer are not held up
    // while the copy runs.
    if (frameBuffer) frameBuffer->unlock();

    if (result != VK_SUCCESS) {
        // No wait on a fence nothing will signal: the fence goes back, the release completes.
        if (fence) info->qsriWaitFencePool->returnFence(fence);
        // Still advances the timeline, so that callbacks waiting for this release run even though
        // nothing was submitted.
        info->qsriTimeline->signalNextPresentAndPoll();
        return submissionFailed(kFunction, result);
    }
    if (!info->directColorBufferAccess) {
        // The mapped bytes are complete only once the copy has finished, so the calling thread
        // waits here.
        waitForQsriFence(*info->qsriWaitFencePool, fence);
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = info->stagingMemory;
        range.size = VK_WHOLE_SIZE;
        // Makes the GPU's writes visible to the host when the memory is not coherent. It has to
        // come after the fence wait and before the colour buffer reads the mapping.
        vk->vkInvalidateMappedMemoryRanges(info->device, 1, &range);
        if (!frameBuffer ||
            !frameBuffer->replaceColorBufferContents(info->colorBuffer, info->mappedStagingAddress,
                                                     info->stagingCopyBytes)) {
            // The failure is logged and the release still completes with success, so the timeline
            // moves on and the guest is not left waiting.
            ERR("%s: colour buffer %u did not take the %llu released bytes", kFunction,
                info->colorBuffer, static_cast<unsigned long long>(info->stagingCopyBytes));
        }
        info->qsriTimeline->signalNextPresentAndPoll();
        return VK_SUCCESS;
    }
    if (frameBuffer) frameBuffer->setColorBufferInUse(info->colorBuffer, false);
    // Captures info by value: the shared pointer keeps the fence pool and the timeline alive until
    // the task has run, even if the guest destroys the image first.
    auto task = [info, fence] {
        waitForQsriFence(*info->qsriWaitFencePool, fence);
        // Signalled after the fence wait, so the callbacks run when the GPU has finished with the
        // image and not merely when the work was queued.
        info->qsriTimeline->signalNextPresentAndPoll();
    };
    if (SyncThread* syncThread = SyncThread::get()) {
        syncThread->triggerGeneral(std::move(task), "wait for the guest Qsri VkFence signaled");
    } else {
        // Without a sync thread the wait happens on the calling thread, so the release blocks but
        // its callbacks still run.
        task();
    }
    return VK_SUCCESS;
}

}  // namespace zandle_vk
