// Presents through the guest's encoder and the whole packet loop on lavapipe, to a swapchain of
// an Xlib surface over the test's X server: a present waits on its semaphores on the queue as a
// submission does, so the decoder follows the signals it takes.

#include <X11/Xlib.h>
// Xlib's macros collide with test and Vulkan names.
#undef None
#undef Bool
#undef Status
#undef Success

#include <vulkan/vulkan.h>
#include <vulkan/vulkan_xlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "tests/support/VkDecoderConnection.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkStateHarness.h"

namespace {

using namespace std::chrono_literals;
using nimbrel::testing::VkDecoderTransport;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestProcess;

class VkDecoderPresentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace fc = tavoro::featurecontrol;
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
        });
    }
    static void TearDownTestSuite() { tavoro::featurecontrol::installEnabledOverride({}); }
    void SetUp() override {
        if (!h.emulation) GTEST_SKIP() << "no Vulkan emulation on this host";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr) << "no X server (run under Xvfb)";
        const int screen = DefaultScreen(display);
        window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 64, 64, 0, 0,
                                     BlackPixel(display, screen));
        XMapWindow(display, window);
        XSync(display, False);
        instance = h.createInstance(VK_API_VERSION_1_1, nullptr,
                                    {VK_KHR_SURFACE_EXTENSION_NAME,
                                     VK_KHR_XLIB_SURFACE_EXTENSION_NAME});
        ASSERT_NE(instance, VK_NULL_HANDLE);
        device = h.createDevice(h.physicalDevice(instance), {VK_KHR_SWAPCHAIN_EXTENSION_NAME});
        ASSERT_NE(device, VK_NULL_HANDLE);
        h.state->on_vkGetDeviceQueue(&h.pool, device, 0, 0, &queue);
        ASSERT_NE(queue, VK_NULL_HANDLE);
        // The guest has no road to a window of the host: the surface is made on the host and
        // handed to the guest boxed.
        zandle_vk::VulkanDispatch* vk = h.tableOf(instance);
        const VkInstance host = zandle_vk::try_unbox_VkInstance(instance);
        auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
            vk->vkGetInstanceProcAddr(host, "vkCreateXlibSurfaceKHR"));
        ASSERT_NE(create, nullptr);
        VkXlibSurfaceCreateInfoKHR info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR, nullptr, 0,
                                        display, window};
        VkSurfaceKHR hostSurface = VK_NULL_HANDLE;
        ASSERT_EQ(create(host, &info, nullptr, &hostSurface), VK_SUCCESS);
        surface = zandle_vk::new_boxed_non_dispatchable_VkSurfaceKHR(hostSurface);
    }
    void TearDown() override {
        if (instance) h.state->on_vkDestroyInstance(&h.pool, instance, nullptr);
        if (display) {
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }

    nimbrel::test::CommandHarness h;
    Display* display = nullptr;
    Window window = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;  // boxed
};

// The present takes the signal the acquire left, so that a second wait on the semaphore, which
// lavapipe would block on for good, is refused (a present's or a submission's); a submission's
// signal is taken by the present after it.
TEST_F(VkDecoderPresentTest, APresentTakesTheSignalsItWaitsOn) {
    // The guest runs on a thread of its own: a call that blocks in the host fails the test
    // instead of hanging it.
    auto guestDone = std::make_shared<std::promise<void>>();
    std::future<void> finished = guestDone->get_future();
    std::thread guestThread([&, guestDone] {
        VkDecoderTransport transport;
        VkGuestProcess process;
        VkGuestEncoder encoder(transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
        VkGuestEncoder::Current current(encoder);
        const zandle_vk::VulkanDispatch& guest = nimbrel::testing::vkGuestDispatch();
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        VkSemaphore semaphore = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        const auto run = [&] {
            VkSurfaceCapabilitiesKHR caps{};
            ASSERT_EQ(guest.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(h.physicalDevice(instance),
                                                                      surface, &caps),
                      VK_SUCCESS);
            VkSwapchainCreateInfoKHR info{};
            info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
            info.surface = surface;
            info.minImageCount = caps.minImageCount + 1;
            info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
            info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
            info.imageExtent = caps.currentExtent;
            info.imageArrayLayers = 1;
            info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
            info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
            info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
            info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
            ASSERT_EQ(guest.vkCreateSwapchainKHR(device, &info, nullptr, &swapchain), VK_SUCCESS);
            VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr,
                                                0};
            ASSERT_EQ(guest.vkCreateSemaphore(device, &semaphoreInfo, nullptr, &semaphore),
                      VK_SUCCESS);
            VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
            ASSERT_EQ(guest.vkCreateFence(device, &fenceInfo, nullptr, &fence), VK_SUCCESS);
            uint32_t index = 0;
            const auto present = [&] {
                VkPresentInfoKHR p{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 1, &semaphore, 1,
                                   &swapchain, &index, nullptr};
                return guest.vkQueuePresentKHR(queue, &p);
            };
            const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
            const auto submit = [&](bool wait) {
                VkSubmitInfo s{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, wait, &semaphore, &stage,
                               0, nullptr, !wait, &semaphore};
                return guest.vkQueueSubmit(queue, 1, &s, VK_NULL_HANDLE);
            };
            const uint64_t refused = h.refusals();
            ASSERT_EQ(guest.vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, semaphore,
                                                  VK_NULL_HANDLE, &index),
                      VK_SUCCESS);
            EXPECT_EQ(present(), VK_SUCCESS);
            // The present took the acquire's signal: neither a present nor a submission may
            // wait on the semaphore again.
            EXPECT_EQ(present(), VK_ERROR_INITIALIZATION_FAILED);
            EXPECT_EQ(submit(true), VK_ERROR_INITIALIZATION_FAILED);
            EXPECT_EQ(h.refusals(), refused + 2);
            // A submission's signal, taken by the present after it.
            ASSERT_EQ(guest.vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, VK_NULL_HANDLE,
                                                  fence, &index),
                      VK_SUCCESS);
            ASSERT_EQ(guest.vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
            ASSERT_EQ(submit(false), VK_SUCCESS);
            EXPECT_EQ(present(), VK_SUCCESS);
            EXPECT_EQ(present(), VK_ERROR_INITIALIZATION_FAILED);
            // The next acquire's signal is there for the next present.
            ASSERT_EQ(guest.vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, semaphore,
                                                  VK_NULL_HANDLE, &index),
                      VK_SUCCESS);
            EXPECT_EQ(present(), VK_SUCCESS);
            EXPECT_EQ(guest.vkQueueWaitIdle(queue), VK_SUCCESS);
        };
        run();
        if (fence) guest.vkDestroyFence(device, fence, nullptr);
        if (semaphore) guest.vkDestroySemaphore(device, semaphore, nullptr);
        if (swapchain) guest.vkDestroySwapchainKHR(device, swapchain, nullptr);
        guest.vkDestroySurfaceKHR(instance, surface, nullptr);
        EXPECT_TRUE(encoder.ok());
        EXPECT_FALSE(transport.connection.decoder->faulted());
        guestDone->set_value();
    });
    if (finished.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "a guest call blocked in the host";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    guestThread.join();
}

}  // namespace
