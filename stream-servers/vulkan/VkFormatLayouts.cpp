#include "stream-servers/vulkan/VkFormatLayouts.h"

#include "base/Log.h"
#include "stream-servers/vulkan/VkEnumNames.h"

bool getFormatTransferInfo(VkFormat format, uint32_t width, uint32_t height,
                           VkDeviceSize* stagingSize, std::vector<VkBufferImageCopy>* regions) {
    static const std::unordered_map<uint32_t, FormatLayout>* const sTable =
        new std::unordered_map<uint32_t, FormatLayout>(buildFormatPlaneLayoutMap());
    const auto it = sTable->find(static_cast<uint32_t>(format));
    if (it == sTable->end()) {
        ERR("Unhandled format: %s", zandle_vk::vkEnumText(format));
        return false;
    }
    const FormatLayout& layout = it->second;
    const uint64_t alignedWidth =
        (uint64_t(width) + layout.widthAlignment - 1) & ~uint64_t(layout.widthAlignment - 1);
    uint64_t offset = 0;
    for (const PlaneLayout& plane : layout.planes) {
        const uint64_t rowLength = alignedWidth / plane.widthDivisor;
        const uint32_t planeHeight = height / plane.heightDivisor;
        if (regions) {
            VkBufferImageCopy region{};
            region.bufferOffset = offset;
            region.bufferRowLength = static_cast<uint32_t>(rowLength);
            region.bufferImageHeight = 0;
            region.imageSubresource = {plane.aspect, 0, 0, 1};
            region.imageOffset = {0, 0, 0};
            // The plane of the image itself is no wider than width / divisor.
            const uint32_t imageWidth = width / plane.widthDivisor;
            region.imageExtent = {
                rowLength < imageWidth ? static_cast<uint32_t>(rowLength) : imageWidth,
                planeHeight, 1};
            regions->push_back(region);
        }
        offset += rowLength * planeHeight * plane.bytesPerTexelBlock;
    }
    if (stagingSize) *stagingSize = offset;
    return true;
}
