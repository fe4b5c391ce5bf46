#include "stream-servers/vulkan/DisplaySurfaceVk.h"

#include <X11/Xlib.h>
#include <vulkan/vulkan_xlib.h>

#include <mutex>
#include <unordered_map>

#include "base/Log.h"

namespace {

// X errors of the surfaces' own connections, also those the driver's presentation requests
// draw later, are caught by one handler installed while any such connection is open: Xlib's
// default handler would end the process. Errors of other connections go on to the handler that
// was in place.
std::mutex gConnectionsLock;
std::unordered_map<::Display*, int> gConnectionErrors;  // errors seen per connection
XErrorHandler gPreviousHandler = nullptr;

int catchSurfaceErrors(::Display* display, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> hold(gConnectionsLock);
        auto found = gConnectionErrors.find(display);
        if (found != gConnectionErrors.end()) {
            // The driver's probes of extensions the server lacks fail on every swapchain:
            // the first error of a connection is logged.
            if (++found->second == 1) {
                ERR("X error %d (request %d) on a Vulkan window surface's connection.",
                    int(event->error_code), int(event->request_code));
            }
            return 0;
        }
        previous = gPreviousHandler;
    }
    return previous && previous != catchSurfaceErrors ? previous(display, event) : 0;
}

void watchConnection(::Display* display) {
    std::lock_guard<std::mutex> hold(gConnectionsLock);
    if (gConnectionErrors.empty()) gPreviousHandler = XSetErrorHandler(catchSurfaceErrors);
    gConnectionErrors[display] = 0;
}

// Called once the connection is closed (closing waits for its last answers).
void forgetConnection(::Display* display) {
    std::lock_guard<std::mutex> hold(gConnectionsLock);
    gConnectionErrors.erase(display);
    if (!gConnectionErrors.empty()) return;
    const XErrorHandler current = XSetErrorHandler(gPreviousHandler);
    // Someone installed a handler after ours: theirs stays.
    if (current != catchSurfaceErrors) XSetErrorHandler(current);
}

// Waits for the server's answers so far; true when none of them was an error.
bool noErrors(::Display* display) {
    XSync(display, False);
    std::lock_guard<std::mutex> hold(gConnectionsLock);
    return gConnectionErrors[display] == 0;
}

void closeConnection(::Display* display) {
    XCloseDisplay(display);
    forgetConnection(display);
}

}  // namespace

std::unique_ptr<DisplaySurfaceVk> DisplaySurfaceVk::create(const zandle_vk::VulkanDispatch* vk,
                                                           VkInstance instance,
                                                           uint64_t nativeWindow) {
    if (!vk || !vk->vkGetInstanceProcAddr || !vk->vkDestroySurfaceKHR || !instance) {
        ERR("No Vulkan instance to make a window surface with.");
        return nullptr;
    }
    if (nativeWindow == 0 || nativeWindow > 0x1fffffffu) {  // X ids have 29 bits
        ERR("Not an X11 window: 0x%llx.", static_cast<unsigned long long>(nativeWindow));
        return nullptr;
    }
    const auto createXlibSurface = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
        vk->vkGetInstanceProcAddr(instance, "vkCreateXlibSurfaceKHR"));
    if (!createXlibSurface) {
        ERR("The Vulkan instance has no vkCreateXlibSurfaceKHR.");
        return nullptr;
    }
    ::Display* x = XOpenDisplay(nullptr);
    if (!x) {
        ERR("Cannot open the X display for a Vulkan window surface.");
        return nullptr;
    }
    watchConnection(x);
    const ::Window window = static_cast<::Window>(nativeWindow);
    XWindowAttributes attributes = {};
    if (!XGetWindowAttributes(x, window, &attributes) || !noErrors(x)) {
        ERR("No X11 window 0x%llx.", static_cast<unsigned long long>(nativeWindow));
        closeConnection(x);
        return nullptr;
    }
    const VkXlibSurfaceCreateInfoKHR info = {VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR,
                                             nullptr, 0, x, window};
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    const VkResult result = createXlibSurface(instance, &info, nullptr, &surface);
    if (result != VK_SUCCESS || surface == VK_NULL_HANDLE || !noErrors(x)) {
        ERR("vkCreateXlibSurfaceKHR for window 0x%llx failed: %d.",
            static_cast<unsigned long long>(nativeWindow), static_cast<int>(result));
        if (surface != VK_NULL_HANDLE) vk->vkDestroySurfaceKHR(instance, surface, nullptr);
        closeConnection(x);
        return nullptr;
    }
    return std::unique_ptr<DisplaySurfaceVk>(new DisplaySurfaceVk(vk, instance, surface, x));
}

DisplaySurfaceVk::~DisplaySurfaceVk() {
    if (mSurface != VK_NULL_HANDLE) mVk->vkDestroySurfaceKHR(mInstance, mSurface, nullptr);
    if (mConnection) closeConnection(static_cast<::Display*>(mConnection));
}
