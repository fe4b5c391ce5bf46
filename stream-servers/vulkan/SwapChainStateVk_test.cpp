/*
 * Checks the building of swapchain create infos, the create-info wrapper and the life of a
 * swapchain state without a driver. The Vulkan functions are lambdas placed in an otherwise empty
 * dispatch table. One fake answers the surface queries from public fields, so a test first changes
 * a field and then asks for a create info; the other hands out fixed handles and records what is
 * created and destroyed. Requests that the surface cannot serve are checked by the exact line on
 * the standard error stream, and fatal failures run as death tests.
 */
#include "stream-servers/vulkan/SwapChainStateVk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::test::VulkanDispatchOverrides;
using testing::HasSubstr;
using testing::MatchesRegex;
using zandle_vk::VulkanDispatch;

// Makes a recognisable handle that the fakes only compare or record and never follow. The cast
// relies on non-dispatchable Vulkan handles being pointers, as they are on 64-bit targets.
template <class H>
H fakeHandle(uintptr_t value) {
    return reinterpret_cast<H>(value);
}

// The fake queries ignore both handles. The surface's value matters only where a test checks that
// it reached the create info.
const VkSurfaceKHR kSurface = fakeHandle<VkSurfaceKHR>(0x5u);
const VkPhysicalDevice kPhysicalDevice = fakeHandle<VkPhysicalDevice>(0x6u);

// Format and colour space have to match together; the rejection test offers each half in a
// separate entry and expects a refusal.
constexpr VkSurfaceFormatKHR kWanted{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};

// A surface whose answers each test sets; the queries go through an otherwise empty table.
class FakeSurface {
public:
    // The defaults describe a surface that serves 320x240, so a test has to change only what it is
    // about. The lambdas capture `this`, so the object must stay where it was constructed.
    FakeSurface() : mOverrides(VulkanDispatch{}) {
        capabilities.minImageCount = 2;
        // Zero means that the surface sets no upper limit on the number of images.
        capabilities.maxImageCount = 0;
        capabilities.currentExtent = {320, 240};
        capabilities.minImageExtent = {1, 1};
        capabilities.maxImageExtent = {4096, 4096};
        capabilities.maxImageArrayLayers = 1;
        capabilities.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        capabilities.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        capabilities.supportedUsageFlags =
            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

        // Follows Vulkan's two-call pattern: a null array asks for the count, a second call with
        // an array fills it. Only filling calls are recorded and numbered.
        mOverrides.override<&VulkanDispatch::vkGetPhysicalDeviceSurfaceFormatsKHR>(
            [this](VkPhysicalDevice, VkSurfaceKHR, uint32_t* count, VkSurfaceFormatKHR* out) {
                if (!out) {
                    *count = static_cast<uint32_t>(formats.size());
                    return VK_SUCCESS;
                }
                // Stored before the count is overwritten below, so a test sees the capacity that
                // the caller offered and not the number of entries written.
                askedFormatCounts.push_back(*count);
                const size_t call = askedFormatCounts.size() - 1;
                const uint32_t n = std::min<uint32_t>(
                    *count, call < formatsPerCall.size() ? formatsPerCall[call]
                                                         : static_cast<uint32_t>(formats.size()));
                std::copy_n(formats.begin(), n, out);
                *count = n;
                return call < incompleteCalls ? VK_INCOMPLETE : VK_SUCCESS;
            });
        mOverrides.override<&VulkanDispatch::vkGetPhysicalDeviceSurfacePresentModesKHR>(
            [this](VkPhysicalDevice, VkSurfaceKHR, uint32_t* count, VkPresentModeKHR* out) {
                if (out) std::copy_n(modes.begin(), std::min<size_t>(*count, modes.size()), out);
                *count = static_cast<uint32_t>(modes.size());
                return VK_SUCCESS;
            });
        // An expectation that fails in here marks the test as failed but lets the query return
        // normally.
        mOverrides.override<&VulkanDispatch::vkGetPhysicalDeviceFormatProperties>(
            [this](VkPhysicalDevice, VkFormat format, VkFormatProperties* out) {
                EXPECT_EQ(format, VK_FORMAT_B8G8R8A8_UNORM);
                *out = {};
                // The linear and buffer features stay zero, so a check that looked at the wrong
                // tiling would find no blit support.
                out->optimalTilingFeatures = optimalFeatures;
            });
        mOverrides.override<&VulkanDispatch::vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
            [this](VkPhysicalDevice, VkSurfaceKHR, VkSurfaceCapabilitiesKHR* out) {
                *out = capabilities;
                return VK_SUCCESS;
            });
    }

    // The default is a single family, which leads to exclusive sharing; tests of sharing pass
    // their own set.
    std::optional<SwapchainCreateInfoWrapper> createCi(uint32_t width, uint32_t height,
                                                       std::unordered_set<uint32_t> families = {
                                                           0}) {
        return SwapChainStateVk::createSwapChainCi(mOverrides.table(), kSurface, kPhysicalDevice,
                                                   width, height, families);
    }
    // The create info, and everything written to the standard error stream meanwhile.
    std::string createCiError(uint32_t width, uint32_t height,
                              std::unordered_set<uint32_t> families = {0}) {
        // The capture is ended before the expectation runs. GoogleTest allows one standard error
        // capture at a time, so one left open would break the next test that starts its own.
        testing::internal::CaptureStderr();
        const auto ci = createCi(width, height, std::move(families));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ci.has_value());
        return err;
    }
    // Lets a test replace a single answer after construction while the other queries keep reading
    // the fields.
    VulkanDispatchOverrides& overrides() { return mOverrides; }

    // The wanted pair comes second, so code that looked only at the first entry would reject this
    // surface.
    std::vector<VkSurfaceFormatKHR> formats{{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                            kWanted};
    size_t incompleteCalls = 0;               // how many filling calls answer VK_INCOMPLETE
    std::vector<uint32_t> formatsPerCall;     // entries written per filling call (else all)
    std::vector<uint32_t> askedFormatCounts;  // the count each filling call was given
    // FIFO is not the first mode either, so it has to be searched for.
    std::vector<VkPresentModeKHR> modes{VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
    VkFormatFeatureFlags optimalFeatures =
        VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    VkSurfaceCapabilitiesKHR capabilities{};

private:
    // Declared last and therefore destroyed first, before the fields that its lambdas read through
    // `this`.
    VulkanDispatchOverrides mOverrides;
};

// "createSwapChainCi(<file>:<line>): <message>\n", one line.
testing::Matcher<std::string> rejection(const std::string& message) {
    std::string escaped;
    for (char c : message) {
        // Characters with a meaning in a regular expression are escaped so that they match
        // themselves: "extent(640x0)" becomes "extent\(640x0\)", and the "|" between flag names
        // does not turn into an alternative.
        if (std::string("()[]{}.*+?^$|\\").find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    // MatchesRegex has to match the whole text, so any further output makes the check fail. The
    // path may vary as long as it holds no colon, and the line number may be any digits.
    return MatchesRegex("createSwapChainCi\\([^:]*SwapChainStateVk\\.cpp:[0-9]+\\): " + escaped +
                        "\n");
}

// Uses the default surface apart from its transform and checks the create info field by field.
TEST(SwapChainCreateInfo, BuildsTheSwapchainOfTheSurface) {
    FakeSurface s;
    // A rotation differs from the identity default, so the later check proves that preTransform
    // follows currentTransform and is not a constant.
    s.capabilities.currentTransform = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    const auto ci = s.createCi(320, 240);
    ASSERT_TRUE(ci.has_value());
    const VkSwapchainCreateInfoKHR& info = ci->toVkSwapchainCreateInfoKHR();
    EXPECT_EQ(info.sType, VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    EXPECT_EQ(info.pNext, nullptr);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.surface, kSurface);
    // One more than the surface's minimum of 2, which the absent maximum allows.
    EXPECT_EQ(info.minImageCount, 3u);
    EXPECT_EQ(info.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(info.imageColorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    EXPECT_EQ(info.imageExtent.width, 320u);
    EXPECT_EQ(info.imageExtent.height, 240u);
    EXPECT_EQ(info.imageArrayLayers, 1u);
    // 0x12 is transfer destination (0x2) together with colour attachment (0x10).
    EXPECT_EQ(info.imageUsage, 0x12u);
    EXPECT_EQ(info.preTransform, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR);
    EXPECT_EQ(info.compositeAlpha, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
    EXPECT_EQ(info.presentMode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(info.clipped, VK_TRUE);
    EXPECT_EQ(info.oldSwapchain, VK_NULL_HANDLE);
}

// A driver that answers VK_INCOMPLETE to a count it gave itself gets one retry with 2n + 2.
TEST(SwapChainCreateInfo, IncompleteFormatsAreAskedAgainOnce) {
    struct Row {
        size_t incompleteCalls;
        bool stillLine;
    };
    // With one incomplete answer the retry succeeds; with two the retry is incomplete as well,
    // which adds a second line but still yields a create info.
    for (const Row row : {Row{1, false}, Row{2, true}}) {
        SCOPED_TRACE(row.incompleteCalls);
        FakeSurface s;
        // The wanted pair is the fifth entry and the first answer stops after three, so a create
        // info can only come from the entries of the retry.
        s.formats = {{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                     {VK_FORMAT_R8G8B8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                     {VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                     {VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                     kWanted};
        s.incompleteCalls = row.incompleteCalls;
        // Three entries counted and written, short of the wanted one; the retry gets all five.
        s.overrides().override<&VulkanDispatch::vkGetPhysicalDeviceSurfaceFormatsKHR>(
            [&s](VkPhysicalDevice, VkSurfaceKHR, uint32_t* count, VkSurfaceFormatKHR* out) {
                if (!out) {
                    *count = 3;
                    return VK_SUCCESS;
                }
                // Replacing the query bypasses the recording in the constructor's lambda, so this
                // one has to keep the list itself.
                s.askedFormatCounts.push_back(*count);
                const size_t call = s.askedFormatCounts.size() - 1;
                // The first filling call offers 3 and gets 3. The retry offers 2 * 3 + 2 = 8 and
                // gets min(8, 5) = 5.
                const uint32_t n = std::min<uint32_t>(*count, call == 0 ? 3 : 5);
                std::copy_n(s.formats.begin(), n, out);
                *count = n;
                // `call` counts from zero: with incompleteCalls = 1 only call 0 is incomplete,
                // with 2 calls 0 and 1 are.
                return call < s.incompleteCalls ? VK_INCOMPLETE : VK_SUCCESS;
            });
        testing::internal::CaptureStderr();
        const auto ci = s.createCi(320, 240);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ci.has_value()) << err;
        // Two entries also prove that there is no third attempt, even when the retry is incomplete
        // again.
        EXPECT_EQ(s.askedFormatCounts, (std::vector<uint32_t>{3, 8}));
        EXPECT_THAT(err, HasSubstr("VK_INCOMPLETE returned by vkGetPhysicalDeviceSurfaceFormatsKHR. "
                                   "A possible driver bug. Retry with *pSurfaceFormatCount = 8."));
        // Comparing the search result with the flag checks both directions: the line must be
        // absent in the first row and present in the second.
        EXPECT_EQ(err.find("VK_INCOMPLETE still returned by vkGetPhysicalDeviceSurfaceFormatsKHR "
                           "with retry. A possible driver bug.") != std::string::npos,
                  row.stillLine);
    }
}

// Each block takes a fresh servable surface and breaks one property, so the expected line shows
// which check refused it.
TEST(SwapChainCreateInfo, RejectsWhatTheSurfaceCannotServe) {
    {
        FakeSurface s;
        // One entry has the right format in another colour space, the other the right colour space
        // with another format. In the message 0x2c is the value of VK_FORMAT_B8G8R8A8_UNORM and 0
        // that of the sRGB non-linear space.
        s.formats = {{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT},
                     {VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
        EXPECT_THAT(s.createCiError(320, 240),
                    rejection("Fail to create swapchain: the format(0x2c) with color space(0) "
                              "not supported."));
    }
    {
        FakeSurface s;
        // Neither of the other modes is taken as a substitute for FIFO.
        s.modes = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
        EXPECT_THAT(s.createCiError(320, 240),
                    rejection("Fail to create swapchain: FIFO present mode not supported."));
    }
    {
        FakeSurface s;
        // Being a blit source is not enough, because the images are blitted into. The extra
        // sampled bit checks that the message lists the features that do exist, joined by "|".
        s.optimalFeatures = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_BLIT_SRC_BIT;
        EXPECT_THAT(s.createCiError(320, 240),
                    rejection("The format VK_FORMAT_B8G8R8A8_UNORM with the optimal tiling "
                              "doesn't support VK_FORMAT_FEATURE_BLIT_DST_BIT. The supported "
                              "features are VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT|"
                              "VK_FORMAT_FEATURE_BLIT_SRC_BIT."));
    }
    // The second row has no usage bits at all, for which the flag text falls back to a fixed
    // phrase instead of an empty list.
    for (const auto& [usage, text] :
         {std::pair<VkImageUsageFlags, std::string>{VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                                    "VK_IMAGE_USAGE_TRANSFER_SRC_BIT|"
                                                    "VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT"},
          {0, "Unhandled VkImageUsageFlagBits"}}) {
        FakeSurface s;
        s.capabilities.supportedUsageFlags = usage;
        EXPECT_THAT(s.createCiError(320, 240),
                    rejection("The supported usage flags of the presentable images is " + text +
                              ", and don't contain VK_IMAGE_USAGE_TRANSFER_DST_BIT."));
    }
    {
        FakeSurface s;
        // The surface itself could serve this request; the empty set of families alone causes the
        // refusal.
        EXPECT_THAT(s.createCiError(320, 240, {}),
                    rejection("Fail to create swapchain: no Vulkan queue family specified."));
    }
}

TEST(SwapChainCreateInfo, ExtentFollowsTheSurfaceOrItsLimits) {
    // Vulkan's special current extent, with which the surface leaves the size to the swapchain.
    constexpr uint32_t kAny = 0xFFFFFFFFu;
    struct Row {
        const char* what;
        VkExtent2D current, min, max, requested;
        bool served;
    };
    // The rows fit one rule: a size equal to the current extent is accepted without looking at the
    // limits, and any other size needs both dimensions within minimum and maximum, ends included.
    // So 320x240 passes against limits of 400 to 500 when it is the current extent, while 5000x480
    // fails on its width alone and 640x0 on its height alone.
    const Row rows[] = {
        {"undefined current, within limits", {kAny, kAny}, {1, 1}, {4096, 4096}, {640, 480},
         true},
        {"undefined current, too wide", {kAny, kAny}, {1, 1}, {4096, 4096}, {5000, 480}, false},
        {"undefined current, too low", {kAny, kAny}, {1, 1}, {4096, 4096}, {640, 0}, false},
        {"limits inclusive", {kAny, kAny}, {640, 480}, {640, 480}, {640, 480}, true},
        {"equal to current, outside limits", {320, 240}, {400, 400}, {500, 500}, {320, 240},
         true},
        {"differs from current, within limits", {320, 240}, {1, 1}, {4096, 4096}, {640, 480},
         true},
        {"differs from current, outside limits", {320, 240}, {320, 240}, {320, 240}, {640, 480},
         false},
        {"minimised window", {0, 0}, {0, 0}, {0, 0}, {320, 240}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeSurface s;
        s.capabilities.currentExtent = row.current;
        s.capabilities.minImageExtent = row.min;
        s.capabilities.maxImageExtent = row.max;
        if (row.served) {
            const auto ci = s.createCi(row.requested.width, row.requested.height);
            ASSERT_TRUE(ci.has_value());
            // The requested size is what goes into the create info, also where it differs from the
            // current extent.
            EXPECT_EQ(ci->toVkSwapchainCreateInfoKHR().imageExtent.width, row.requested.width);
            EXPECT_EQ(ci->toVkSwapchainCreateInfoKHR().imageExtent.height, row.requested.height);
        } else {
            EXPECT_THAT(s.createCiError(row.requested.width, row.requested.height),
                        rejection("Fail to create swapchain: extent(" +
                                  std::to_string(row.requested.width) + "x" +
                                  std::to_string(row.requested.height) + ") not supported."));
        }
    }
}

TEST(SwapChainCreateInfo, OneImageMoreThanTheMinimumWithinTheMaximum) {
    struct Row {
        uint32_t min, max, expected;
    };
    // The count is the minimum plus one, cut to the maximum unless that is 0. For 2..0 and 2..8
    // this gives 3; for 2..2 the sum 3 is cut to 2, and for 3..3 the sum 4 is cut to 3.
    for (const Row row : {Row{2, 0, 3}, Row{2, 2, 2}, Row{2, 8, 3}, Row{3, 3, 3}}) {
        SCOPED_TRACE(testing::Message() << row.min << ".." << row.max);
        FakeSurface s;
        s.capabilities.minImageCount = row.min;
        s.capabilities.maxImageCount = row.max;
        const auto ci = s.createCi(320, 240);
        ASSERT_TRUE(ci.has_value());
        EXPECT_EQ(ci->toVkSwapchainCreateInfoKHR().minImageCount, row.expected);
    }
}

TEST(SwapChainCreateInfo, QueueFamiliesDecideSharing) {
    FakeSurface s;
    // A single family needs no sharing, so its index is left out of the create info altogether;
    // Vulkan reads the list only for concurrent sharing.
    const auto one = s.createCi(320, 240, {2});
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->toVkSwapchainCreateInfoKHR().imageSharingMode, VK_SHARING_MODE_EXCLUSIVE);
    EXPECT_EQ(one->toVkSwapchainCreateInfoKHR().queueFamilyIndexCount, 0u);
    EXPECT_EQ(one->toVkSwapchainCreateInfoKHR().pQueueFamilyIndices, nullptr);

    auto two = s.createCi(320, 240, {0, 2});
    ASSERT_TRUE(two.has_value());
    // `info` and its index pointer refer into `two`, which has to stay alive and unchanged while
    // they are read.
    const VkSwapchainCreateInfoKHR& info = two->toVkSwapchainCreateInfoKHR();
    EXPECT_EQ(info.imageSharingMode, VK_SHARING_MODE_CONCURRENT);
    // Fatal on a mismatch, because the next statement reads exactly two elements through the
    // pointer.
    ASSERT_EQ(info.queueFamilyIndexCount, 2u);
    std::vector<uint32_t> families(info.pQueueFamilyIndices, info.pQueueFamilyIndices + 2);
    // The families come from an unordered set, whose order is unspecified, so they are sorted
    // before the comparison.
    std::sort(families.begin(), families.end());
    EXPECT_EQ(families, (std::vector<uint32_t>{0, 2}));
}

// Each copy points at its own array, which outlives the wrapper it was copied from.
TEST(SwapchainCreateInfoWrapper, QueueFamilyPointerIsTheWrappersOwn) {
    std::vector<uint32_t> callers{4, 1, 7};
    VkSwapchainCreateInfoKHR raw{};
    raw.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    raw.queueFamilyIndexCount = 3;
    raw.pQueueFamilyIndices = callers.data();
    // Held by a pointer so that the test can destroy the original while its copies live on.
    auto original = std::make_unique<SwapchainCreateInfoWrapper>(raw);
    // Three values fit the existing storage, so the raw pointer stays valid but now leads to
    // nines. A wrapper that had kept the caller's pointer would show them.
    callers.assign({9, 9, 9});

    // Reads the indices through the create info's own pointer and count, as a Vulkan driver would.
    const auto own = [](const SwapchainCreateInfoWrapper& w) {
        const VkSwapchainCreateInfoKHR& i = w.toVkSwapchainCreateInfoKHR();
        return std::vector<uint32_t>(i.pQueueFamilyIndices,
                                     i.pQueueFamilyIndices + i.queueFamilyIndexCount);
    };
    SwapchainCreateInfoWrapper copied(*original);
    SwapchainCreateInfoWrapper assigned(VkSwapchainCreateInfoKHR{});
    assigned = *original;
    EXPECT_NE(copied.toVkSwapchainCreateInfoKHR().pQueueFamilyIndices,
              original->toVkSwapchainCreateInfoKHR().pQueueFamilyIndices);
    EXPECT_NE(assigned.toVkSwapchainCreateInfoKHR().pQueueFamilyIndices,
              original->toVkSwapchainCreateInfoKHR().pQueueFamilyIndices);
    // From here on a copy that still pointed into the original's array would read freed memory;
    // the copies have to yield 4, 1, 7 from their own.
    original.reset();
    EXPECT_EQ(own(copied), (std::vector<uint32_t>{4, 1, 7}));
    EXPECT_EQ(own(assigned), (std::vector<uint32_t>{4, 1, 7}));

    // An empty list resets count and pointer together, so the create info never announces indices
    // that it does not have.
    copied.setQueueFamilyIndices({});
    EXPECT_EQ(copied.toVkSwapchainCreateInfoKHR().queueFamilyIndexCount, 0u);
    EXPECT_EQ(copied.toVkSwapchainCreateInfoKHR().pQueueFamilyIndices, nullptr);

    // A count without a pointer leaves nothing to copy.
    VkSwapchainCreateInfoKHR dangling{};
    dangling.queueFamilyIndexCount = 2;
    const SwapchainCreateInfoWrapper empty(dangling);
    EXPECT_EQ(empty.toVkSwapchainCreateInfoKHR().queueFamilyIndexCount, 0u);
    EXPECT_EQ(empty.toVkSwapchainCreateInfoKHR().pQueueFamilyIndices, nullptr);
}

// The "DeathTest" ending makes GoogleTest run this suite ahead of the ordinary ones.
TEST(SwapchainCreateInfoWrapperDeathTest, ExtensionChainIsRefused) {
    VkSwapchainCounterCreateInfoEXT counter{};
    counter.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_COUNTER_CREATE_INFO_EXT;
    VkSwapchainCreateInfoKHR raw{};
    raw.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    raw.pNext = &counter;
    // The braces matter: with parentheses the statement would declare a variable named `raw`
    // instead of constructing a wrapper from the existing one.
    EXPECT_DEATH(SwapchainCreateInfoWrapper{raw},
                 "FATAL in SwapchainCreateInfoWrapper.*VkSwapchainCreateInfoKHR with pNext in "
                 "the chain is not supported\\.");
}

TEST(SwapChainCreateInfoDeathTest, FailingQueryEndsTheProcess) {
    FakeSurface s;
    // A surface that cannot serve a request gives an empty result, but a query that itself returns
    // an error is fatal. Everything else about the surface is servable, so the error is the only
    // reason to stop.
    s.overrides().fail<&VulkanDispatch::vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
        VK_ERROR_SURFACE_LOST_KHR);
    EXPECT_DEATH(s.createCi(320, 240), "FATAL in createSwapChainCi");
}

// A swapchain of three images through a table that records what is made and destroyed.
class FakeSwapchain {
public:
    FakeSwapchain() : mOverrides(VulkanDispatch{}) {
        mOverrides.override<&VulkanDispatch::vkCreateSwapchainKHR>(
            [this](VkDevice, const VkSwapchainCreateInfoKHR*, const VkAllocationCallbacks*,
                   VkSwapchainKHR* out) {
                // Leaves before the output handle is written, so the caller keeps whatever value
                // it had put there.
                if (createResult != VK_SUCCESS) return createResult;
                *out = fakeHandle<VkSwapchainKHR>(0x77u);
                return VK_SUCCESS;
            });
        mOverrides.override<&VulkanDispatch::vkGetSwapchainImagesKHR>(
            [](VkDevice, VkSwapchainKHR, uint32_t* count, VkImage* out) {
                if (out) {
                    // Bounded by the caller's capacity as well as by the three images, whose
                    // handles are 0x100 to 0x102.
                    for (uint32_t i = 0; i < *count && i < 3; ++i) {
                        out[i] = fakeHandle<VkImage>(0x100u + i);
                    }
                }
                *count = 3;
                return VK_SUCCESS;
            });
        mOverrides.override<&VulkanDispatch::vkCreateImageView>(
            [this](VkDevice, const VkImageViewCreateInfo* info, const VkAllocationCallbacks*,
                   VkImageView* out) {
                // Recorded before the handle is computed, so the size is already 1 for the first
                // view and the handles run from 0x201 to 0x203.
                viewFormats.push_back(info->format);
                viewImages.push_back(info->image);
                *out = fakeHandle<VkImageView>(0x200u + viewFormats.size());
                return VK_SUCCESS;
            });
        mOverrides.override<&VulkanDispatch::vkDestroyImageView>(
            [this](VkDevice, VkImageView view, const VkAllocationCallbacks*) {
                // Views and swapchain go as plain numbers into one list, which keeps the order of
                // destruction across both functions.
                destroyed.push_back(reinterpret_cast<uintptr_t>(view));
            });
        mOverrides.override<&VulkanDispatch::vkDestroySwapchainKHR>(
            [this](VkDevice, VkSwapchainKHR swapchain, const VkAllocationCallbacks*) {
                destroyed.push_back(reinterpret_cast<uintptr_t>(swapchain));
            });
    }
    const VulkanDispatch* table() { return mOverrides.table(); }

    VkResult createResult = VK_SUCCESS;
    std::vector<VkFormat> viewFormats;
    std::vector<VkImage> viewImages;
    std::vector<uintptr_t> destroyed;

private:
    // Destroyed before the recording vectors. A state made from this table calls into it when
    // destroyed, so the fake has to outlive the state.
    VulkanDispatchOverrides mOverrides;
};

TEST(SwapChainStateVk, ViewsAreB8G8R8A8WhateverTheCreateInfoSays) {
    FakeSwapchain f;
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    // Deliberately another format than the state reports, to show that the views do not take
    // theirs from here.
    info.imageFormat = VK_FORMAT_R8G8B8A8_UNORM;
    info.imageExtent = {640, 480};
    auto state =
        SwapChainStateVk::createSwapChainVk(f.table(), fakeHandle<VkDevice>(0x9u), info);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->getSwapChain(), fakeHandle<VkSwapchainKHR>(0x77u));
    EXPECT_EQ(state->getImageExtent().width, 640u);
    EXPECT_EQ(state->getImageExtent().height, 480u);
    EXPECT_EQ(state->getFormat(), VK_FORMAT_B8G8R8A8_UNORM);
    ASSERT_EQ(state->getVkImages().size(), 3u);
    EXPECT_EQ(state->getVkImageViews().size(), 3u);
    // Equal vectors mean one view per image, created in the order of the images.
    EXPECT_EQ(f.viewImages, state->getVkImages());
    EXPECT_THAT(f.viewFormats, testing::Each(VK_FORMAT_B8G8R8A8_UNORM));
    state.reset();
    // Views in order, then the swapchain; the images are the swapchain's.
    EXPECT_EQ(f.destroyed, (std::vector<uintptr_t>{0x201, 0x202, 0x203, 0x77}));
}

TEST(SwapChainStateVk, InitializationFailureGivesNone) {
    FakeSwapchain f;
    f.createResult = VK_ERROR_INITIALIZATION_FAILED;
    const VkSwapchainCreateInfoKHR info{};
    // This one error is returned to the caller as a null state instead of ending the process.
    EXPECT_EQ(SwapChainStateVk::createSwapChainVk(f.table(), fakeHandle<VkDevice>(0x9u), info),
              nullptr);
    // Nothing was created, so nothing may be destroyed: a destroy call with a null swapchain would
    // also be recorded and fail this check.
    EXPECT_TRUE(f.destroyed.empty());
    EXPECT_TRUE(f.viewFormats.empty());
}

TEST(SwapChainStateVkDeathTest, OtherCreationFailureEndsTheProcess) {
    FakeSwapchain f;
    // Any error other than VK_ERROR_INITIALIZATION_FAILED serves here. The expected text names the
    // initialising method, so the process has to end there.
    f.createResult = VK_ERROR_SURFACE_LOST_KHR;
    const VkSwapchainCreateInfoKHR info{};
    EXPECT_DEATH(SwapChainStateVk::createSwapChainVk(f.table(), fakeHandle<VkDevice>(0x9u), info),
                 "FATAL in initSwapChainStateVk");
}

}  // namespace
