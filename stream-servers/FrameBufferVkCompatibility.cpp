// Whether a colour buffer can get Vulkan storage: its GL format, as the frame buffer keeps it,
// against the Vulkan emulation's image-support table.

#include "stream-servers/FrameBuffer.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkImageSupport.h"

bool isColorBufferVulkanCompatible(uint32_t colorBufferHandle) {
    if (!getGlobalVkEmulation()) return false;
    FrameBuffer* frameBuffer = FrameBuffer::getFB();
    int width = 0;
    int height = 0;
    GLint internalFormat = 0;
    if (!frameBuffer ||
        !frameBuffer->getColorBufferInfo(colorBufferHandle, &width, &height, &internalFormat)) {
        return false;
    }
    const VkEmulation* emulation = getGlobalVkEmulation();
    return emulation &&
           imageSupportTableHasFormat(emulation->imageSupportInfo,
                                      glFormatToVkFormat(static_cast<uint32_t>(internalFormat)));
}
