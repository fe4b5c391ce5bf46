#pragma once

// The Vulkan emulation's display and composition pieces in one include: the compositor, the YUV
// converter, the swapchain state (with the surface and swapchain extension names) and the
// display surface.

#include "stream-servers/vulkan/CompositorVk.h"
#include "stream-servers/vulkan/DisplaySurfaceVk.h"
#include "stream-servers/vulkan/SwapChainStateVk.h"
#include "stream-servers/vulkan/YUVConverterVk.h"
