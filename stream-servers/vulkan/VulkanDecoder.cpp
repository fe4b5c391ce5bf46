// The Vulkan packet loop (being built).
#include "stream-servers/vulkan/VkDecoderCommands.h"
