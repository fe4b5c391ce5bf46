#pragma once

// The Vulkan side of a display surface: a VK_KHR_xlib_surface surface over one X11 window,
// made on an Xlib connection of the object's own so that presentation traffic never shares a
// connection with the sub-window's event thread.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>

#include "stream-servers/DisplaySurface.h"
#include "stream-servers/vulkan/VulkanDispatch.h"

class DisplaySurfaceVk : public nimbrel::DisplaySurfaceImpl {
public:
    // A surface for the window `nativeWindow` (an X11 window id) of the X server named by
    // DISPLAY; none, with an error line, when the server cannot be reached, the window does not
    // exist there or the driver refuses the surface. X errors on the connection, while it is
    // open, are caught and logged, never left to Xlib's default handler.
    static std::unique_ptr<DisplaySurfaceVk> create(const zandle_vk::VulkanDispatch* vk,
                                                    VkInstance instance, uint64_t nativeWindow);
    // Destroys the surface, then closes the connection.
    ~DisplaySurfaceVk() override;
    DisplaySurfaceVk(const DisplaySurfaceVk&) = delete;
    DisplaySurfaceVk& operator=(const DisplaySurfaceVk&) = delete;

    VkSurfaceKHR getSurface() const { return mSurface; }

private:
    DisplaySurfaceVk(const zandle_vk::VulkanDispatch* vk, VkInstance instance,
                     VkSurfaceKHR surface, void* connection)
        : mVk(vk), mInstance(instance), mSurface(surface), mConnection(connection) {}

    const zandle_vk::VulkanDispatch* mVk;
    VkInstance mInstance;
    VkSurfaceKHR mSurface;
    void* mConnection;  // the Xlib Display of this surface
};
