#pragma once

// How a whole image of a format lies in the staging buffer: its planes tightly packed one after
// the other, rows at the plane width (the image width aligned up to the format's alignment),
// and one copy region per plane.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

struct PlaneLayout {
    uint32_t widthDivisor = 1;
    uint32_t heightDivisor = 1;
    uint32_t bytesPerTexelBlock = 0;
    uint32_t aspect = VK_IMAGE_ASPECT_COLOR_BIT;  // the plane's aspect in a copy
};

struct FormatLayout {
    uint32_t widthAlignment = 1;  // a power of two, in pixels
    std::vector<PlaneLayout> planes;  // plane 0 first, never empty
};

// The table of every format the staging transfers handle, keyed by VkFormat (generated from the
// registry's block sizes). Built once, on the first lookup.
std::unordered_map<uint32_t, FormatLayout> buildFormatPlaneLayoutMap();

// The packed size of a whole width x height image and its copy regions (appended, one per
// plane). A region's extent never passes the image: where the aligned row is wider than the
// plane, the extent is the plane's own width while the row length and the size keep the
// alignment. False, with the line "Unhandled format: <name>", for a format the table lacks;
// the outputs are then untouched. Either output may be null.
bool getFormatTransferInfo(VkFormat format, uint32_t width, uint32_t height,
                           VkDeviceSize* stagingSize, std::vector<VkBufferImageCopy>* regions);
