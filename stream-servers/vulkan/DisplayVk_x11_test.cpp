// The Vulkan display on a real X server (Xvfb) and lavapipe, over the live emulation behind a
// real frame buffer: window surfaces, colour buffers posted into a window and read back, swapchain
// rebuilds on resizes, images refused, results the driver may answer, and posts waited on from
// other threads.

#include <chrono>
#include <dirent.h>

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/DisplaySurfaceVk.h"
#include "stream-servers/vulkan/DisplayVk.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VulkanDispatchOverrides.h"
// Xlib last: its macros clash with names above.
#include "tests/support/X11WindowPixel.h"

namespace {

using nimbrel::test::VulkanDispatchOverrides;
using Dispatch = zandle_vk::VulkanDispatch;
using Rgb = std::array<uint8_t, 3>;

VkEmulation& emulation() { return *getGlobalVkEmulation(); }

int openFds() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

size_t countOf(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

constexpr Rgb kRed = {255, 0, 0}, kGreen = {0, 255, 0}, kBlue = {0, 0, 255},
              kYellow = {255, 255, 0};

// RGBA bytes with the four quadrants red, green (top), blue, yellow (bottom).
std::vector<uint8_t> quadrants(uint32_t width, uint32_t height) {
    std::vector<uint8_t> out;
    out.reserve(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const bool right = x >= width / 2, bottom = y >= height / 2;
            const Rgb c = bottom ? (right ? kYellow : kBlue) : (right ? kGreen : kRed);
            out.insert(out.end(), {c[0], c[1], c[2], 255});
        }
    }
    return out;
}

// The virtual server turns a connection away while it resets after its last client left (the
// test process before this one) or is busy with the last test's windows: a few tries, a short
// wait apart.
::Display* openX() {
    ::Display* x = nullptr;
    for (int attempt = 0; attempt < 50 && !x; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        x = XOpenDisplay(nullptr);
    }
    return x;
}

class DisplayVkTest : public nimbrel::testing::VulkanFrameBufferTest {
protected:
    static void SetUpTestSuite() {
        const char* display = getenv("DISPLAY");
        if (display) sDisplayName = display;
        // The frame buffer renders headless; the display surfaces go to the X server.
        VulkanFrameBufferTest::SetUpTestSuite();
        if (sDisplayName.empty()) return;
        setenv("DISPLAY", sDisplayName.c_str(), 1);
        XInitThreads();
        // The X server resets when its last client leaves, and a connection opened meanwhile
        // fails: one stays open for the suite.
        sKeepServer = openX();
    }
    static void TearDownTestSuite() {
        if (sKeepServer) XCloseDisplay(sKeepServer);
        sKeepServer = nullptr;
        FrameBufferTest::TearDownTestSuite();
    }
    void SetUp() override {
        if (sDisplayName.empty()) GTEST_SKIP() << "needs an X server: run under xvfb-run -a";
        FrameBufferTest::SetUp();
        ASSERT_NE(getGlobalVkEmulation(), nullptr);
        ASSERT_NE(sKeepServer, nullptr);
        mX = openX();
        ASSERT_NE(mX, nullptr);
    }
    void TearDown() override {
        releaseDisplay();
        if (mX) {
            for (Window w : mWindows) destroyWindow(mX, w);
            XCloseDisplay(mX);
        }
    }

    void releaseDisplay() {
        if (mDisplay && mDisplay->getBoundSurface()) mDisplay->unbindFromSurface();
        mDisplay.reset();
        mSurface.reset();
    }
    // A display made with a test's table calls through it until it is gone, its unbind
    // included, and the test functions in that table reach the test's locals: declared after
    // them, this ends the display before they end, on every way out of the test.
    struct DisplayScope {
        DisplayVkTest* test;
        ~DisplayScope() { test->releaseDisplay(); }
    };
    [[nodiscard]] DisplayScope displayScope() { return DisplayScope{this}; }

    Window window(unsigned width, unsigned height) {
        mWindows.push_back(createMappedWindow(mX, width, height));
        return mWindows.back();
    }
    // A window, its surface and a display of the emulation bound to it; `table` replaces the
    // display's function table.
    void bindDisplay(unsigned width, unsigned height, const Dispatch* table = nullptr) {
        mWindow = window(width, height);
        mSurface = createDisplaySurfaceVk(mWindow, width, height);
        ASSERT_NE(mSurface, nullptr);
        if (table) {
            VkEmulation& e = emulation();
            mDisplay = std::make_unique<DisplayVk>(*table, e.physicalDevice, e.queueFamilyIndex,
                                                   e.queueFamilyIndex, e.device, e.queue,
                                                   e.queueLock, e.queue, e.queueLock,
                                                   &e.debugMarkerManager, nullptr);
        } else {
            mDisplay = createDisplayVk(emulation());
        }
        ASSERT_NE(mDisplay, nullptr);
        mDisplay->bindToSurface(mSurface.get());
    }
    // A Vulkan-only colour buffer holding the quadrants.
    static uint32_t quadrantBuffer(uint32_t width, uint32_t height) {
        const uint32_t handle = fb().createColorBuffer(int(width), int(height), GL_RGBA,
                                                       FRAMEWORK_FORMAT_GL_COMPATIBLE);
        EXPECT_TRUE(setupVkColorBuffer(handle, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                       nullptr, nullptr, nullptr, nullptr));
        const std::vector<uint8_t> bytes = quadrants(width, height);
        EXPECT_TRUE(updateColorBufferFromBytes(handle, 0, 0, width, height, bytes.data(),
                                               bytes.size()));
        return handle;
    }
    nimbrel::Display::PostResult postBuffer(uint32_t handle) {
        std::unique_ptr<nimbrel::BorrowedImageInfo> image = borrowColorBufferForDisplay(handle);
        EXPECT_NE(image, nullptr);
        return mDisplay->post(image.get());
    }
    // The colours at the quadrants' centres of the window once they are the expected ones.
    std::vector<Rgb> centres(unsigned width, unsigned height) {
        const std::array<std::pair<unsigned, unsigned>, 4> at = {
            {{width / 4, height / 4},
             {3 * width / 4, height / 4},
             {width / 4, 3 * height / 4},
             {3 * width / 4, 3 * height / 4}}};
        auto pick = [&](const std::vector<Rgb>& rgb) {
            std::vector<Rgb> out;
            for (auto [x, y] : at) out.push_back(rgb.empty() ? Rgb{} : rgb[y * width + x]);
            return out;
        };
        const std::vector<Rgb> expected = {kRed, kGreen, kBlue, kYellow};
        return pick(readWindowImageUntil(mX, mWindow, width, height,
                                         [&](const auto& rgb) { return pick(rgb) == expected; }));
    }

    static inline std::string sDisplayName;
    static inline ::Display* sKeepServer = nullptr;
    ::Display* mX = nullptr;
    std::vector<Window> mWindows;
    Window mWindow = 0;
    std::unique_ptr<nimbrel::DisplaySurface> mSurface;
    std::unique_ptr<DisplayVk> mDisplay;
};

const std::vector<Rgb> kQuadrants = {kRed, kGreen, kBlue, kYellow};

// A surface has a connection of its own, closed with it; a window that does not exist, or no
// window at all, gives none and a line, and the process goes on.
TEST_F(DisplayVkTest, SurfacesComeAndGoWithTheirConnection) {
    const Window w = window(64, 48);
    const int fdsBefore = openFds();
    {
        std::unique_ptr<nimbrel::DisplaySurface> surface = createDisplaySurfaceVk(w, 64, 48);
        ASSERT_NE(surface, nullptr);
        auto* vk = dynamic_cast<DisplaySurfaceVk*>(surface->getImpl());
        ASSERT_NE(vk, nullptr);
        EXPECT_NE(vk->getSurface(), VK_NULL_HANDLE);
        EXPECT_EQ(surface->getWidth(), 64u);
        EXPECT_GT(openFds(), fdsBefore);
    }
    EXPECT_EQ(openFds(), fdsBefore);

    const Window gone = window(16, 16);
    destroyWindow(mX, gone);
    mWindows.pop_back();
    for (uint64_t bad : {uint64_t(gone), uint64_t(0), uint64_t(1) << 40}) {
        SCOPED_TRACE(bad);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(createDisplaySurfaceVk(bad, 16, 16), nullptr);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Failed to create DisplaySurfaceVk."), std::string::npos) << log;
    }
    EXPECT_EQ(openFds(), fdsBefore);
}

// The quadrants show exactly in the window; the buffer is left where the emulation lent it to
// (shader-read, released to the external family); a smaller buffer is stretched over the
// whole window.
TEST_F(DisplayVkTest, APostedBufferShowsInTheWindow) {
    VulkanDispatchOverrides overrides(*makeDisplayDispatch(emulation()));
    uint32_t images = 0;
    overrides.override<&Dispatch::vkGetSwapchainImagesKHR>(
        [&](VkDevice d, VkSwapchainKHR s, uint32_t* count, VkImage* out) {
            const VkResult r = overrides.underlying().vkGetSwapchainImagesKHR(d, s, count, out);
            if (out) images = *count;
            return r;
        });
    const DisplayScope scope = displayScope();
    bindDisplay(320, 240, overrides.table());
    const uint32_t full = quadrantBuffer(320, 240);
    nimbrel::Display::PostResult result = postBuffer(full);
    ASSERT_TRUE(result.success);
    ASSERT_TRUE(result.completion.valid());
    result.completion.wait();
    EXPECT_EQ(centres(320, 240), kQuadrants);
    EXPECT_EQ(images, 4u);
    EXPECT_EQ(getColorBufferInfo(full).currentLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(getColorBufferInfo(full).currentQueueFamilyIndex, VK_QUEUE_FAMILY_EXTERNAL);

    const uint32_t small = quadrantBuffer(160, 120);
    result = postBuffer(small);
    ASSERT_TRUE(result.success);
    result.completion.wait();
    EXPECT_EQ(centres(320, 240), kQuadrants);
    fb().closeColorBuffer(full);
    fb().closeColorBuffer(small);
}

// A resize rebuilds the swapchain at the next post from the old one, which goes only after the
// new one exists; a 0x0 surface shows nothing without ending the process, and the next valid
// size shows again.
TEST_F(DisplayVkTest, ResizesRebuildTheSwapchainAndAnEmptySizeIsNotFatal) {
    VulkanDispatchOverrides overrides(*makeDisplayDispatch(emulation()));
    std::vector<std::string> events;
    overrides.override<&Dispatch::vkCreateSwapchainKHR>(
        [&](VkDevice d, const VkSwapchainCreateInfoKHR* info, const VkAllocationCallbacks* a,
            VkSwapchainKHR* out) {
            const VkResult r = overrides.underlying().vkCreateSwapchainKHR(d, info, a, out);
            events.push_back(std::string("create ") + (info->oldSwapchain ? "from old" : "new"));
            return r;
        });
    overrides.override<&Dispatch::vkDestroySwapchainKHR>(
        [&](VkDevice d, VkSwapchainKHR s, const VkAllocationCallbacks* a) {
            overrides.underlying().vkDestroySwapchainKHR(d, s, a);
            events.push_back("destroy");
        });
    const DisplayScope scope = displayScope();
    bindDisplay(320, 240, overrides.table());
    const uint32_t buffer = quadrantBuffer(320, 240);
    ASSERT_TRUE(postBuffer(buffer).success);

    XResizeWindow(mX, mWindow, 640, 480);
    XSync(mX, False);
    mSurface->updateSize(640, 480);
    ::testing::internal::CaptureStderr();
    nimbrel::Display::PostResult result = postBuffer(buffer);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.success) << log;
    result.completion.wait();
    size_t at = 0;
    for (const char* line : {"Recreating swapchain...", "Creating swapchain with size 640x480.",
                             "Recreating swapchain completed.",
                             "Recreating swapchain post finished."}) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(events, (std::vector<std::string>{"create new", "create from old", "destroy"}));
    EXPECT_EQ(centres(640, 480), kQuadrants);

    mSurface->updateSize(0, 0);
    ::testing::internal::CaptureStderr();
    result = postBuffer(buffer);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result.success);
    EXPECT_NE(log.find("Failed to create Swapchain. w:0 h:0"), std::string::npos) << log;
    // Still to be rebuilt: a later post with a valid size shows.
    mSurface->updateSize(640, 480);
    result = postBuffer(buffer);
    ASSERT_TRUE(result.success);
    result.completion.wait();
    EXPECT_EQ(centres(640, 480), kQuadrants);
    fb().closeColorBuffer(buffer);
}

// Images the swapchain cannot take are refused with their reason; the post still counts as
// done and nothing is blitted.
TEST_F(DisplayVkTest, ImagesThatCannotBePostedAreRefused) {
    VulkanDispatchOverrides overrides(*makeDisplayDispatch(emulation()));
    int blits = 0;
    overrides.override<&Dispatch::vkCmdBlitImage>(
        [&](VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl,
            uint32_t n, const VkImageBlit* r, VkFilter f) {
            ++blits;
            overrides.underlying().vkCmdBlitImage(cb, s, sl, d, dl, n, r, f);
        });
    const DisplayScope scope = displayScope();
    bindDisplay(64, 48, overrides.table());
    struct Case {
        const char* name;
        VkFormat format;
        VkSampleCountFlagBits samples;
        const char* reason;
    };
    const Case cases[] = {
        {"signed integer", VK_FORMAT_R8G8B8A8_SINT, VK_SAMPLE_COUNT_1_BIT,
         "either of the formats is a signed integer VkFormat"},
        {"multisampled", VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT,
         "The samples value is VK_SAMPLE_COUNT_4_BIT."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lent and returned in one layout on the display's family: no barrier names the image.
        BorrowedImageInfoVk image;
        image.width = 64;
        image.height = 48;
        image.imageCreateInfo.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image.imageCreateInfo.format = c.format;
        image.imageCreateInfo.extent = {64, 48, 1};
        image.imageCreateInfo.samples = c.samples;
        image.imageCreateInfo.tiling = VK_IMAGE_TILING_OPTIMAL;
        image.imageCreateInfo.usage =
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        image.preBorrowLayout = image.postBorrowLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        image.preBorrowQueueFamilyIndex = image.postBorrowQueueFamilyIndex =
            emulation().queueFamilyIndex;
        ::testing::internal::CaptureStderr();
        const nimbrel::Display::PostResult result = mDisplay->post(&image);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(result.success);
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find("): Can't post ColorBuffer."), std::string::npos) << log;
    }
    EXPECT_EQ(blits, 0);
}

// The blit filters linearly where the buffer's format allows it, else nearest with a note that
// is written once per process, whichever display posts.
TEST_F(DisplayVkTest, TheBlitFilterFollowsTheFormatsFeatures) {
    VulkanDispatchOverrides overrides(*makeDisplayDispatch(emulation()));
    std::vector<VkFilter> filters;
    overrides.override<&Dispatch::vkCmdBlitImage>(
        [&](VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl,
            uint32_t n, const VkImageBlit* r, VkFilter f) {
            filters.push_back(f);
            overrides.underlying().vkCmdBlitImage(cb, s, sl, d, dl, n, r, f);
        });
    bool withoutLinear = false;
    overrides.override<&Dispatch::vkGetPhysicalDeviceFormatProperties>(
        [&](VkPhysicalDevice p, VkFormat f, VkFormatProperties* out) {
            overrides.underlying().vkGetPhysicalDeviceFormatProperties(p, f, out);
            if (withoutLinear && f == VK_FORMAT_R8G8B8A8_UNORM) {
                out->optimalTilingFeatures &= ~VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
            }
        });
    const DisplayScope scope = displayScope();
    bindDisplay(64, 48, overrides.table());
    const uint32_t buffer = quadrantBuffer(64, 48);
    ASSERT_TRUE(postBuffer(buffer).success);
    EXPECT_EQ(filters, std::vector<VkFilter>{VK_FILTER_LINEAR});

    // Format properties are cached per display: a new display reads them again.
    mDisplay->unbindFromSurface();
    withoutLinear = true;
    filters.clear();
    ::testing::internal::CaptureStderr();
    for (int display = 0; display < 2; ++display) {
        VkEmulation& e = emulation();
        mDisplay = std::make_unique<DisplayVk>(*overrides.table(), e.physicalDevice,
                                               e.queueFamilyIndex, e.queueFamilyIndex, e.device,
                                               e.queue, e.queueLock, e.queue, e.queueLock,
                                               &e.debugMarkerManager, nullptr);
        mDisplay->bindToSurface(mSurface.get());
        for (int post = 0; post < 2; ++post) ASSERT_TRUE(postBuffer(buffer).success);
        mDisplay->unbindFromSurface();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(filters, std::vector<VkFilter>(4, VK_FILTER_NEAREST));
    EXPECT_EQ(countOf(log, "The format of the display buffer, VK_FORMAT_R8G8B8A8_UNORM, with the "
                           "tiling, VK_IMAGE_TILING_OPTIMAL, doesn't support "
                           "VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT"),
              1u)
        << log;
    fb().closeColorBuffer(buffer);
}

// What the driver may answer: a suboptimal present or an out-of-date acquire fail the post
// (the next one rebuilds and shows); busy queues are waited for again; fences that never read
// as signalled do not stall a post.
TEST_F(DisplayVkTest, DriverAnswersFailPostsWithoutEndingTheProcess) {
    VulkanDispatchOverrides overrides(*makeDisplayDispatch(emulation()));
    // What the test functions below record.
    bool presented = false;
    VkSemaphore outOfDate = VK_NULL_HANDLE;
    std::vector<std::string> order;
    int timeouts = 4;
    const DisplayScope scope = displayScope();
    bindDisplay(64, 48, overrides.table());
    const uint32_t buffer = quadrantBuffer(64, 48);
    ASSERT_TRUE(postBuffer(buffer).success);

    // Suboptimal present: the frame was queued, its fence is waited for, the post fails.
    overrides.override<&Dispatch::vkQueuePresentKHR>([&](VkQueue q, const VkPresentInfoKHR* p) {
        overrides.underlying().vkQueuePresentKHR(q, p);
        presented = true;
        return VK_SUBOPTIMAL_KHR;
    });
    nimbrel::Display::PostResult result = postBuffer(buffer);
    EXPECT_TRUE(presented);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.completion.valid());
    overrides.restore<&Dispatch::vkQueuePresentKHR>();
    ASSERT_TRUE(postBuffer(buffer).success);

    // Out-of-date acquire: the resource's semaphore may still be signalled, so it is destroyed
    // only after the rebuild drained the queues.
    overrides.override<&Dispatch::vkAcquireNextImageKHR>(
        [&](VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore s, VkFence, uint32_t*) {
            outOfDate = s;
            return VK_ERROR_OUT_OF_DATE_KHR;
        });
    overrides.override<&Dispatch::vkQueueWaitIdle>([&](VkQueue q) {
        order.push_back("idle");
        return overrides.underlying().vkQueueWaitIdle(q);
    });
    overrides.override<&Dispatch::vkDestroySemaphore>(
        [&](VkDevice d, VkSemaphore s, const VkAllocationCallbacks* a) {
            if (s == outOfDate) order.push_back("destroy");
            overrides.underlying().vkDestroySemaphore(d, s, a);
        });
    EXPECT_FALSE(postBuffer(buffer).success);
    overrides.restore<&Dispatch::vkAcquireNextImageKHR>();
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(postBuffer(buffer).success);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "idle");
    EXPECT_EQ(std::count(order.begin(), order.end(), "destroy"), 1);
    overrides.restore<&Dispatch::vkDestroySemaphore>();

    // Four timeouts of a queue wait, then success: four lines, the drain goes on.
    overrides.override<&Dispatch::vkQueueWaitIdle>([&](VkQueue q) {
        if (timeouts > 0) {
            --timeouts;
            return VK_TIMEOUT;
        }
        return overrides.underlying().vkQueueWaitIdle(q);
    });
    ::testing::internal::CaptureStderr();
    mDisplay->drainQueues();
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (unsigned attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_NE(log.find("VK_TIMEOUT returned from vkQueueWaitIdle with " +
                           std::to_string(attempt) +
                           " attempt. Wait for 4ms before another attempt."),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(countOf(log, "VK_TIMEOUT returned"), 4u);
    overrides.restore<&Dispatch::vkQueueWaitIdle>();

    // No fence status reads as signalled: each take of a borrow resource waits on one the post
    // does not hold, and the posts end.
    overrides.override<&Dispatch::vkGetFenceStatus>([](VkDevice, VkFence) { return VK_NOT_READY; });
    for (int i = 0; i < 3; ++i) {
        result = postBuffer(buffer);
        ASSERT_TRUE(result.success);
        result.completion.wait();
    }
    overrides.restore<&Dispatch::vkGetFenceStatus>();
    EXPECT_EQ(centres(64, 48), kQuadrants);
    fb().closeColorBuffer(buffer);
}

// Two posts in a row on one blit-done semaphore: the driver never hands one post resource to
// consecutive posts, so here every post resource gets the same one. Each post after the first
// of a swapchain notes it, ten times at most per swapchain, and every post still shows.
TEST_F(DisplayVkTest, ConsecutivePostsOnOneSemaphoreAreNotedTenTimesPerSwapchain) {
    VulkanDispatchOverrides overrides(*makeDisplayDispatch(emulation()));
    // A post resource makes its image-acquired semaphore, then its blit-done one: every second
    // semaphore is the shared one, destroyed with the last resource that holds it.
    VkSemaphore shared = VK_NULL_HANDLE;
    int made = 0, holders = 0;
    overrides.override<&Dispatch::vkCreateSemaphore>(
        [&](VkDevice d, const VkSemaphoreCreateInfo* info, const VkAllocationCallbacks* a,
            VkSemaphore* out) {
            if (made++ % 2 == 0) return overrides.underlying().vkCreateSemaphore(d, info, a, out);
            if (holders == 0) {
                const VkResult r = overrides.underlying().vkCreateSemaphore(d, info, a, &shared);
                if (r != VK_SUCCESS) return r;
            }
            ++holders;
            *out = shared;
            return VK_SUCCESS;
        });
    overrides.override<&Dispatch::vkDestroySemaphore>(
        [&](VkDevice d, VkSemaphore s, const VkAllocationCallbacks* a) {
            if (s != shared || s == VK_NULL_HANDLE) {
                overrides.underlying().vkDestroySemaphore(d, s, a);
            } else if (--holders == 0) {
                overrides.underlying().vkDestroySemaphore(d, s, a);
                shared = VK_NULL_HANDLE;
            }
        });
    const DisplayScope scope = displayScope();
    bindDisplay(64, 48, overrides.table());
    const uint32_t buffer = quadrantBuffer(64, 48);
    const std::string line = "Continuous post use same semaphore.";
    auto posts = [&](int count) {
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < count; ++i) {
            const nimbrel::Display::PostResult result = postBuffer(buffer);
            EXPECT_TRUE(result.success) << i;
            if (result.completion.valid()) result.completion.wait();
        }
        return countOf(::testing::internal::GetCapturedStderr(), line);
    };
    EXPECT_EQ(posts(1), 0u);
    EXPECT_EQ(posts(3), 3u);
    EXPECT_EQ(posts(12), 7u);
    EXPECT_EQ(centres(64, 48), kQuadrants);

    // A rebuilt swapchain notes again from its second post on.
    XResizeWindow(mX, mWindow, 96, 72);
    XSync(mX, False);
    mSurface->updateSize(96, 72);
    EXPECT_EQ(posts(4), 3u);
    EXPECT_EQ(centres(96, 72), kQuadrants);
    fb().closeColorBuffer(buffer);
}

// Posts whose completions other threads wait on, with a resize among them; the unbind waits for
// every post.
TEST_F(DisplayVkTest, CompletionsAreWaitedOnOtherThreads) {
    bindDisplay(128, 96);
    const uint32_t buffer = quadrantBuffer(128, 96);
    std::vector<std::shared_future<void>> completions;
    std::atomic<size_t> waited{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 200; ++i) {
        if (i == 100) {
            XResizeWindow(mX, mWindow, 160, 120);
            XSync(mX, False);
            mSurface->updateSize(160, 120);
        }
        nimbrel::Display::PostResult result = postBuffer(buffer);
        if (!result.success) result = postBuffer(buffer);
        ASSERT_TRUE(result.success);
        completions.push_back(result.completion);
        if (completions.size() == 50) {
            waiters.emplace_back([list = std::move(completions), &waited] {
                for (const auto& c : list) {
                    c.wait();
                    ++waited;
                }
            });
            completions.clear();
        }
    }
    mDisplay->unbindFromSurface();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(waited.load(), 200u);
    fb().closeColorBuffer(buffer);
}

// Each pooled resource makes and frees its Vulkan objects in a fixed order: an image-borrow
// resource its command buffer and then its signalled fence; a post resource its fence, its two
// semaphores and then its command buffer. Both free the command buffer first and the fence
// next (a post resource then its semaphores); the post resources go at the unbind, the
// image-borrow resources with the display.
TEST_F(DisplayVkTest, PooledResourcesAreMadeAndFreedInOrder) {
    VulkanDispatchOverrides overrides(*makeDisplayDispatch(emulation()));
    std::string trace;
    overrides.override<&Dispatch::vkAllocateCommandBuffers>(
        [&](VkDevice d, const VkCommandBufferAllocateInfo* info, VkCommandBuffer* out) {
            trace += "C";
            return overrides.underlying().vkAllocateCommandBuffers(d, info, out);
        });
    overrides.override<&Dispatch::vkFreeCommandBuffers>(
        [&](VkDevice d, VkCommandPool pool, uint32_t count, const VkCommandBuffer* cbs) {
            trace += "-C";
            overrides.underlying().vkFreeCommandBuffers(d, pool, count, cbs);
        });
    overrides.override<&Dispatch::vkCreateFence>(
        [&](VkDevice d, const VkFenceCreateInfo* info, const VkAllocationCallbacks* a,
            VkFence* out) {
            trace += (info->flags & VK_FENCE_CREATE_SIGNALED_BIT) ? "F" : "f";
            return overrides.underlying().vkCreateFence(d, info, a, out);
        });
    overrides.override<&Dispatch::vkDestroyFence>(
        [&](VkDevice d, VkFence f, const VkAllocationCallbacks* a) {
            trace += "-f";
            overrides.underlying().vkDestroyFence(d, f, a);
        });
    overrides.override<&Dispatch::vkCreateSemaphore>(
        [&](VkDevice d, const VkSemaphoreCreateInfo* info, const VkAllocationCallbacks* a,
            VkSemaphore* out) {
            trace += "s";
            return overrides.underlying().vkCreateSemaphore(d, info, a, out);
        });
    overrides.override<&Dispatch::vkDestroySemaphore>(
        [&](VkDevice d, VkSemaphore s, const VkAllocationCallbacks* a) {
            trace += "-s";
            overrides.underlying().vkDestroySemaphore(d, s, a);
        });
    const DisplayScope scope = displayScope();
    bindDisplay(64, 48, overrides.table());
    EXPECT_EQ(trace, "CFCFCFCFCFCFCFCFCFCF");
    trace.clear();
    const uint32_t buffer = quadrantBuffer(64, 48);
    nimbrel::Display::PostResult result = postBuffer(buffer);
    ASSERT_TRUE(result.success);
    result.completion.wait();
    // Four swapchain images: five post resources.
    EXPECT_EQ(trace, "fssCfssCfssCfssCfssC");
    trace.clear();
    mDisplay->unbindFromSurface();
    EXPECT_EQ(trace, "-C-f-s-s-C-f-s-s-C-f-s-s-C-f-s-s-C-f-s-s");
    trace.clear();
    mDisplay.reset();
    EXPECT_EQ(trace, "-C-f-C-f-C-f-C-f-C-f-C-f-C-f-C-f-C-f-C-f");
    fb().closeColorBuffer(buffer);
}

using DisplayVkDeathTest = DisplayVkTest;

TEST_F(DisplayVkDeathTest, DestroyingABoundDisplayEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            bindDisplay(32, 32);
            mDisplay.reset();
        },
        "Failed to unbind a DisplaySurface before DisplaySurfaceUser destruction.");
}

// A queue that stays busy past the four retries of a drain: the fifth timeout ends the process
// through the result check of the drain.
TEST_F(DisplayVkDeathTest, AFifthQueueWaitTimeoutEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            VulkanDispatchOverrides overrides(*makeDisplayDispatch(emulation()));
            overrides.override<&Dispatch::vkQueueWaitIdle>([](VkQueue) { return VK_TIMEOUT; });
            bindDisplay(32, 32, overrides.table());
            mDisplay->drainQueues();
        },
        "with 4 attempt(.|\n)*drainQueues");
}

}  // namespace
