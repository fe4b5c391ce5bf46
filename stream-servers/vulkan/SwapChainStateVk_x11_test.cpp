// The swapchain state on a real window: an Xlib surface over the X server, lavapipe, and the
// validation layer watching every call.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macros collide with test and Vulkan names.
#undef None
#undef Bool
#undef Status
#undef Success
#include <vulkan/vulkan.h>
#include <vulkan/vulkan_xlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stream-servers/vulkan/SwapChainStateVk.h"
#include "stream-servers/vulkan/VulkanDispatchLoad.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/X11WindowPixel.h"

namespace {

using testing::HasSubstr;

// The window's size, and with it the only size that its surface serves in these tests.
constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 240;

// Global because the messenger is created once for the process and reports across tests; the
// fixture empties it around each test.
std::vector<std::string> gValidationMessages;

VKAPI_ATTR VkBool32 VKAPI_CALL onValidationMessage(
    VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // A message without text still adds an entry, so it fails the check for an empty list.
    gValidationMessages.emplace_back(data->pMessage ? data->pMessage : "?");
    // VK_TRUE would ask the layer to abort the call that caused the message.
    return VK_FALSE;
}

// Each test gets its own window, surface and device, on an instance that all tests share.
// Swapchain states are local to the test body, so they are gone before TearDown destroys the
// device.
class SwapChainStateVkX11Test : public testing::Test {
protected:
    void SetUp() override {
        // Xlib wants this ahead of its other calls; it prepares the library for use from several
        // threads.
        XInitThreads();
        mDisplay = XOpenDisplay(nullptr);
        // A fatal failure in SetUp skips the test body but not TearDown, which is why the handles
        // start out null and are tested there.
        ASSERT_NE(mDisplay, nullptr) << "no X server (run under Xvfb)";
        const int screen = DefaultScreen(mDisplay);
        mWindow = XCreateSimpleWindow(mDisplay, RootWindow(mDisplay, screen), 0, 0, kWidth, kHeight,
                                      0, 0, BlackPixel(mDisplay, screen));
        XMapWindow(mDisplay, mWindow);
        // Sends the buffered requests and waits until the server has processed them, so the window
        // exists there before a surface is made on it.
        XSync(mDisplay, False);

        Instance& shared = sharedInstance();
        ASSERT_TRUE(shared.init()) << "no Vulkan instance with the surface extensions";
        mInstance = shared.instance;
        mVk = shared.table;

        // Room for one device only. If there are more, the call fills one and answers
        // VK_INCOMPLETE, which is accepted below; a count of 0 is not.
        uint32_t count = 1;
        const VkResult r = mVk.vkEnumeratePhysicalDevices(mInstance, &count, &mPhysicalDevice);
        ASSERT_TRUE((r == VK_SUCCESS || r == VK_INCOMPLETE) && count == 1);

        // Not a member of the table: resolved through the instance.
        auto createXlibSurface = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
            mVk.vkGetInstanceProcAddr(mInstance, "vkCreateXlibSurfaceKHR"));
        ASSERT_NE(createXlibSurface, nullptr);
        VkXlibSurfaceCreateInfoKHR surfaceInfo{};
        surfaceInfo.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
        surfaceInfo.dpy = mDisplay;
        surfaceInfo.window = mWindow;
        ASSERT_EQ(createXlibSurface(mInstance, &surfaceInfo, nullptr, &mSurface), VK_SUCCESS);

        const float priority = 1.0f;
        // The zeroed family index selects family 0, the same one that the queue fetch, the command
        // pool and the create info use.
        VkDeviceQueueCreateInfo queueInfo{};
        queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        std::vector<std::string> deviceNames = SwapChainStateVk::getRequiredDeviceExtensions();
        std::vector<const char*> deviceExtensions;
        // The pointers lead into `deviceNames`, which therefore has to live, unchanged, until the
        // device is created.
        for (const std::string& name : deviceNames) deviceExtensions.push_back(name.c_str());
        VkDeviceCreateInfo deviceInfo{};
        deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        deviceInfo.enabledExtensionCount = static_cast<uint32_t>(deviceExtensions.size());
        deviceInfo.ppEnabledExtensionNames = deviceExtensions.data();
        ASSERT_EQ(mVk.vkCreateDevice(mPhysicalDevice, &deviceInfo, nullptr, &mDevice), VK_SUCCESS);
        zandle_vk::loadDeviceDispatch(&mVk, mDevice, &mDeviceVk);
        mDeviceVk.vkGetDeviceQueue(mDevice, 0, 0, &mQueue);
        // Messages from the setup are dropped, so TearDown judges only the test body and the
        // clean-up.
        gValidationMessages.clear();
    }

    void TearDown() override {
        // The device goes before the surface. The messages are checked only after both, so
        // anything the layer reports during destruction counts too, such as objects left alive on
        // the device.
        if (mDevice) mDeviceVk.vkDestroyDevice(mDevice, nullptr);
        if (mSurface) mVk.vkDestroySurfaceKHR(mInstance, mSurface, nullptr);
        EXPECT_THAT(gValidationMessages, testing::IsEmpty());
        gValidationMessages.clear();
        if (mDisplay) {
            // The window is destroyed after the surface that was made on it.
            XDestroyWindow(mDisplay, mWindow);
            XCloseDisplay(mDisplay);
        }
    }

    // One instance for the process, never destroyed: destroying the last one unloads the
    // driver, whose allocations the leak checker could then not attribute.
    struct Instance {
        VkInstance instance = VK_NULL_HANDLE;
        zandle_vk::VulkanDispatch table{};
        VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
        std::vector<std::string> names;
        bool made = false;

        bool init() {
            if (made) return instance != VK_NULL_HANDLE;
            // Set before the attempt, so a failed creation is not repeated; later tests get the
            // same negative answer from the null handle.
            made = true;
            create();
            return instance != VK_NULL_HANDLE;
        }
        // Reports failure by leaving `instance` null, which init() then reads.
        void create() {
            zandle_vk::VulkanDispatch* loader = cindra::vkDispatch(false);
            if (!loader) return;
            if (!zandle_vk::VulkanDispatch::hasLoaderEntryPoints(*loader)) return;
            std::vector<const char*> extensions;
            for (const std::string& name : SwapChainStateVk::getRequiredInstanceExtensions()) {
                names.push_back(name);
            }
            // Pointers are taken only once `names` is complete. Growing the vector could move the
            // strings and leave earlier pointers dangling.
            for (const std::string& name : names) extensions.push_back(name.c_str());
            std::vector<const char*> layers;
            // The layer is optional. Without it neither the debug extension nor the messenger is
            // requested, and the tests run with no messages to collect.
            if (hasValidationLayer(loader)) {
                layers.push_back("VK_LAYER_KHRONOS_validation");
                extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
            }
            VkDebugUtilsMessengerCreateInfoEXT messengerInfo{};
            messengerInfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                            VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
            messengerInfo.pfnUserCallback = onValidationMessage;
            VkApplicationInfo app{};
            app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
            app.apiVersion = VK_API_VERSION_1_1;
            VkInstanceCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
            // Chaining the messenger info here covers the creation of the instance itself, when no
            // messenger object can exist yet. Without the layer the debug extension is not
            // enabled, so the chain stays empty.
            info.pNext = layers.empty() ? nullptr : &messengerInfo;
            info.pApplicationInfo = &app;
            info.enabledLayerCount = static_cast<uint32_t>(layers.size());
            info.ppEnabledLayerNames = layers.data();
            info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
            info.ppEnabledExtensionNames = extensions.data();
            if (loader->vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
                // The handle is reset so that init() cannot mistake a value left by the failed
                // call for an instance.
                instance = VK_NULL_HANDLE;
                return;
            }
            // The messenger function belongs to the instance, so the table has to be loaded before
            // it is called below.
            zandle_vk::loadInstanceDispatch(loader, instance, &table);
            if (!layers.empty()) {
                table.vkCreateDebugUtilsMessengerEXT(instance, &messengerInfo, nullptr, &messenger);
            }

        }
    };
    static Instance& sharedInstance() {
        // Constructed on the first call and kept until the process exits. The struct has no
        // destructor of its own, so that exit makes no Vulkan call.
        static Instance shared;
        return shared;
    }

    static bool hasValidationLayer(zandle_vk::VulkanDispatch* loader) {
        uint32_t n = 0;
        // The first call yields the number of layers, which sizes the array for the second.
        loader->vkEnumerateInstanceLayerProperties(&n, nullptr);
        std::vector<VkLayerProperties> layers(n);
        loader->vkEnumerateInstanceLayerProperties(&n, layers.data());
        for (const VkLayerProperties& layer : layers) {
            if (std::strcmp(layer.layerName, "VK_LAYER_KHRONOS_validation") == 0) return true;
        }
        return false;
    }

    // Asks for family 0 alone, the one the device's queue comes from, so the images are exclusive
    // to it.
    std::optional<SwapchainCreateInfoWrapper> createCi(uint32_t width, uint32_t height) {
        return SwapChainStateVk::createSwapChainCi(&mVk, mSurface, mPhysicalDevice, width, height,
                                                   {0});
    }

    // Acquires an image of the swapchain, clears it to red with a transfer and presents it.
    void presentRed(const SwapChainStateVk& state) {
        // One fence serves twice, first for the acquire and then for the submission, hence the
        // reset in between. A failing ASSERT leaves only this function, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        VkFence fence = VK_NULL_HANDLE;
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
        ASSERT_EQ(mDeviceVk.vkCreateFence(mDevice, &fenceInfo, nullptr, &fence), VK_SUCCESS);
        uint32_t index = 0;
        ASSERT_EQ(mDeviceVk.vkAcquireNextImageKHR(mDevice, state.getSwapChain(), UINT64_MAX,
                                                  VK_NULL_HANDLE, fence, &index),
                  VK_SUCCESS);
        // Waiting here on the CPU until the image is available takes the place of a semaphore, so
        // the submission has nothing to wait for.
        ASSERT_EQ(mDeviceVk.vkWaitForFences(mDevice, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
        ASSERT_EQ(mDeviceVk.vkResetFences(mDevice, 1, &fence), VK_SUCCESS);

        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        VkCommandPool pool = VK_NULL_HANDLE;
        ASSERT_EQ(mDeviceVk.vkCreateCommandPool(mDevice, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo allocateInfo{};
        allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocateInfo.commandPool = pool;
        allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocateInfo.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        ASSERT_EQ(mDeviceVk.vkAllocateCommandBuffers(mDevice, &allocateInfo, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        mDeviceVk.vkBeginCommandBuffer(cb, &begin);
        const VkImage image = state.getVkImages()[index];
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // Undefined as the old layout discards the contents. That fits a new image as well as a
        // reused one, since the clear overwrites all of it.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        mDeviceVk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                                       1, &barrier);
        const VkClearColorValue red{{1.0f, 0.0f, 0.0f, 1.0f}};
        mDeviceVk.vkCmdClearColorImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &red, 1,
                                       &barrier.subresourceRange);
        // The same barrier struct is reused for the way back: the clear's writes finish before the
        // image changes to the layout that presentation requires. No destination access is needed,
        // as the present operation makes the writes visible to the presentation engine.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = 0;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        mDeviceVk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                       VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0,
                                       nullptr, 1, &barrier);
        mDeviceVk.vkEndCommandBuffer(cb);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        ASSERT_EQ(mDeviceVk.vkQueueSubmit(mQueue, 1, &submit, fence), VK_SUCCESS);
        // The clear is complete after this wait, so the present needs no semaphore either.
        ASSERT_EQ(mDeviceVk.vkWaitForFences(mDevice, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
        const VkSwapchainKHR swapchain = state.getSwapChain();
        VkPresentInfoKHR present{};
        present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &index;
        ASSERT_EQ(mDeviceVk.vkQueuePresentKHR(mQueue, &present), VK_SUCCESS);
        // The queue has to be idle before the pool and fence go; destroying the pool also frees
        // its command buffer.
        ASSERT_EQ(mDeviceVk.vkQueueWaitIdle(mQueue), VK_SUCCESS);
        mDeviceVk.vkDestroyCommandPool(mDevice, pool, nullptr);
        mDeviceVk.vkDestroyFence(mDevice, fence, nullptr);
    }

    Display* mDisplay = nullptr;
    Window mWindow = 0;
    VkInstance mInstance = VK_NULL_HANDLE;
    // The instance's functions, copied from the shared table; calls on the device go through
    // `mDeviceVk`, which is loaded for that device.
    zandle_vk::VulkanDispatch mVk{};
    VkPhysicalDevice mPhysicalDevice = VK_NULL_HANDLE;
    VkSurfaceKHR mSurface = VK_NULL_HANDLE;
    VkDevice mDevice = VK_NULL_HANDLE;
    zandle_vk::VulkanDispatch mDeviceVk{};
    VkQueue mQueue = VK_NULL_HANDLE;
};

TEST_F(SwapChainStateVkX11Test, SwapchainOnTheWindowPresentsAndIsReplaced) {
    EXPECT_TRUE(SwapChainStateVk::validateQueueFamilyProperties(&mVk, mPhysicalDevice, mSurface, 0));
    auto ci = createCi(kWidth, kHeight);
    ASSERT_TRUE(ci.has_value());
    const VkSwapchainCreateInfoKHR& info = ci->toVkSwapchainCreateInfoKHR();
    EXPECT_EQ(info.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(info.imageColorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    EXPECT_EQ(info.presentMode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(info.imageExtent.width, kWidth);
    EXPECT_EQ(info.imageExtent.height, kHeight);
    // The minimum of 3 plus one.
    EXPECT_EQ(info.minImageCount, 4u);  // lavapipe asks for at least 3

    auto state = SwapChainStateVk::createSwapChainVk(&mDeviceVk, mDevice, info);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->getVkImages().size(), 4u);
    EXPECT_EQ(state->getVkImageViews().size(), 4u);
    EXPECT_EQ(state->getImageExtent().width, kWidth);
    ASSERT_NO_FATAL_FAILURE(presentRed(*state));
    // A presented image reaches the window with a delay, so the middle pixel (160, 120) is polled.
    // The window's background is black, so a non-zero value shows that the image has arrived.
    const WindowPixel p = readWindowPixelUntil(mDisplay, mWindow, kWidth / 2, kHeight / 2,
                                               [](const WindowPixel& px) { return px.pixel != 0; });
    // Comparing through the window's channel masks avoids assuming where each channel lies. With a
    // red mask of 0xff0000, a pixel of 0xff0000 passes both checks.
    EXPECT_EQ(p.pixel & p.redMask, p.redMask);
    EXPECT_EQ(p.pixel & (p.greenMask | p.blueMask), 0u);

    // The display's rebuild: the new swapchain retires the old one, which goes afterwards.
    ci->toVkSwapchainCreateInfoKHR().oldSwapchain = state->getSwapChain();
    auto replacement = SwapChainStateVk::createSwapChainVk(&mDeviceVk, mDevice,
                                                           ci->toVkSwapchainCreateInfoKHR());
    ASSERT_NE(replacement, nullptr);
    // Both swapchains are alive here, so equal handles would mean that no new one was made.
    EXPECT_NE(replacement->getSwapChain(), state->getSwapChain());
    state.reset();
    // Presenting again after the old state is gone shows that the replacement does not depend on
    // it.
    ASSERT_NO_FATAL_FAILURE(presentRed(*replacement));
}

// A size that is not the window's (a resize the surface has not caught up with) is refused
// with a line, not fatal.
TEST_F(SwapChainStateVkX11Test, SizeOtherThanTheWindowsIsRefused) {
    testing::internal::CaptureStderr();
    // Asks for 640x480 on a 320x240 window. An Xlib surface reports the window's size as its
    // current, minimum and maximum extent, so no other size lies within the limits.
    const auto ci = createCi(2 * kWidth, 2 * kHeight);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ci.has_value());
    EXPECT_THAT(err, HasSubstr("Fail to create swapchain: extent(640x480) not supported."));
}

}  // namespace
