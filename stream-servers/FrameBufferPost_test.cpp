// Posts, compositions, recorded displays and screenshots of a real frame buffer on headless
// Mesa, through our translators. Without an X server the GL display and compositor draw into the
// emulation's own window surface; a test gives the frame buffer a stand-in sub-window entry
// where a post has to reach the post thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/SyncThread.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/OwnProcess.h"

class FrameBufferPostTestPeer {
public:
    // A sub-window entry for the surface id; the post thread then draws posts to it.
    static void addSubWindow(FrameBuffer& fb, uint32_t surfaceId) {
        tavoro::base::AutoLock lock(fb.m_lock);
        fb.m_subWindows[surfaceId] = 1;
    }
};

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;
using Rgba = std::array<uint8_t, 4>;
using Result = FrameBuffer::PostResult;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

std::vector<uint8_t> le32(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : values) {
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    }
    return bytes;
}

ComposeLayer layerOf(uint32_t handle, int32_t mode, ComposeRect frame, ComposeRectF crop,
                     ComposeColor color = {}) {
    ComposeLayer layer{};
    layer.cbHandle = handle;
    layer.composeMode = mode;
    layer.displayFrame = frame;
    layer.crop = crop;
    layer.blendMode = kBlendModeNone;
    layer.alpha = 1.0f;
    layer.color = color;
    return layer;
}

// A compose record: the header words, then the layers.
std::vector<uint8_t> composeRecord(std::initializer_list<uint32_t> header,
                                   const std::vector<ComposeLayer>& layers) {
    std::vector<uint8_t> record = le32(header);
    const auto* bytes = reinterpret_cast<const uint8_t*>(layers.data());
    record.insert(record.end(), bytes, bytes + layers.size() * sizeof(ComposeLayer));
    return record;
}

// The threads of the sync thread's workers: enough jobs to reach each of them.
std::set<std::thread::id> syncWorkerThreads() {
    std::mutex lock;
    std::set<std::thread::id> ids;
    std::vector<std::promise<void>> done(2 * SyncThread::kNumWorkerThreads);
    for (auto& promise : done) {
        SyncThread::get()->triggerGeneral(
            [&] {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    ids.insert(std::this_thread::get_id());
                }
                promise.set_value();
            },
            "test");
    }
    for (auto& promise : done) promise.get_future().wait();
    return ids;
}

// Where and how often a completion callback ran.
struct CallbackRecord {
    std::mutex lock;
    std::vector<std::thread::id> threads;
    std::promise<void> first;

    FrameBuffer::CompletionCallback callback() {
        return [this](std::shared_future<void> waitForGpu) {
            waitForGpu.wait();
            bool isFirst = false;
            {
                std::lock_guard<std::mutex> hold(lock);
                threads.push_back(std::this_thread::get_id());
                isFirst = threads.size() == 1;
            }
            // Last: the owner may drop the record as soon as it hears of the first call.
            if (isFirst) first.set_value();
        };
    }
    size_t calls() {
        std::lock_guard<std::mutex> hold(lock);
        return threads.size();
    }
};

class FrameBufferPostTest : public FrameBufferTest {
protected:
    static uint32_t solidBuffer(Rgba color, int width = kWidth, int height = kHeight) {
        const uint32_t handle =
            fb().createColorBuffer(width, height, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        EXPECT_NE(handle, 0u);
        std::vector<uint8_t> pixels(size_t(width) * height * 4);
        for (size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], color.data(), 4);
        EXPECT_TRUE(fb().updateColorBuffer(handle, 0, 0, width, height, GL_RGBA,
                                           GL_UNSIGNED_BYTE, pixels.data(), pixels.size()));
        return handle;
    }
    static std::vector<uint8_t> contents(uint32_t handle, int width = kWidth,
                                         int height = kHeight) {
        std::vector<uint8_t> pixels(size_t(width) * height * 4);
        fb().readColorBuffer(handle, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                             pixels.data(), pixels.size());
        return pixels;
    }
    static Rgba pixelAt(const std::vector<uint8_t>& pixels, int width, int x, int y,
                        int channels = 4) {
        Rgba p{0, 0, 0, 255};
        std::memcpy(p.data(), &pixels[(size_t(y) * width + x) * channels], channels);
        return p;
    }
};

TEST_F(FrameBufferPostTest, PostWithCallbackCallsBackOnceInEveryCase) {
    FrameBufferPostTestPeer::addSubWindow(fb(), 0);
    const uint32_t shown = solidBuffer(kRed);
    const std::set<std::thread::id> workers = syncWorkerThreads();
    struct Case {
        const char* name;
        uint32_t handle;
        uint32_t displayId;
        bool onSyncWorker;  // else at once, on the calling thread
    };
    for (const Case& c : {Case{"absent buffer", 0xBAD, 0, false},
                          Case{"no sub-window", shown, 3, false},
                          Case{"posted", shown, 0, true}}) {
        SCOPED_TRACE(c.name);
        CallbackRecord record;
        fb().postWithCallback(c.handle, c.displayId, record.callback(), true);
        ASSERT_EQ(record.first.get_future().wait_for(10s), std::future_status::ready);
        // A synchronous post behind it: whatever the first post still owed has run by then.
        EXPECT_TRUE(fb().post(shown, 0, true));
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(record.calls(), 1u);
        EXPECT_EQ(workers.count(record.threads[0]) == 1, c.onSyncWorker);
        if (!c.onSyncWorker) {
            EXPECT_EQ(record.threads[0], std::this_thread::get_id());
        }
    }
    EXPECT_EQ(fb().getLastPostedColorBuffer(), shown);
}

// The first item of the process starts the post thread; callers that race it wait for the start
// rather than having their items dropped.
TEST_F(FrameBufferPostTest, EightThreadsRacingTheFirstPostAllHaveTheirPostsRun) {
    FrameBufferPostTestPeer::addSubWindow(fb(), 0);
    const uint32_t shown = solidBuffer(kGreen);
    const std::shared_ptr<ColorBuffer> cb = fb().findColorBuffer(shown);
    const std::set<std::thread::id> workers = syncWorkerThreads();
    constexpr int kThreads = 8;
    std::vector<CallbackRecord> records(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Post post;
            post.cmd = PostCmd::Post;
            post.cb = cb;
            post.displayId = 0;
            post.completionCallback =
                std::make_unique<FrameBuffer::CompletionCallback>(records[i].callback());
            ++ready;
            while (ready.load() < kThreads) {
            }
            fb().sendPostWorkerCmd(std::move(post));
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(records[i].first.get_future().wait_for(10s), std::future_status::ready) << i;
        EXPECT_EQ(records[i].calls(), 1u) << i;
        EXPECT_EQ(workers.count(records[i].threads[0]), 1u) << "thread " << i << " was not run";
    }
}

// While the post thread is held nothing is drawn; a hold whose signal's promise goes away
// unfulfilled releases it like a fulfilled one.
TEST_F(FrameBufferPostTest, AHeldPostThreadResumesWhenTheSignalIsFulfilledOrBroken) {
    FrameBufferPostTestPeer::addSubWindow(fb(), 0);
    const uint32_t shown = solidBuffer(kBlue);
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "broken" : "fulfilled");
        auto signal = std::make_unique<std::promise<void>>();
        std::future<void> held = fb().blockPostWorker(signal->get_future().share());
        ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
        CallbackRecord record;
        fb().postWithCallback(shown, 0, record.callback(), true);
        std::future<void> first = record.first.get_future();
        EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
        if (broken) {
            signal.reset();
        } else {
            signal->set_value();
        }
        EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
    }
}

// A repost goes to the display the buffer was last posted to: with that display's sub-window
// held, the repost waits for it.
TEST_F(FrameBufferPostTest, PostLastColorBufferRepostsToTheDisplayOfTheLastPost) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        EXPECT_FALSE(fb().postLastColorBuffer(1));  // nothing posted yet
        FrameBufferPostTestPeer::addSubWindow(fb(), 0);
        const uint32_t shown = solidBuffer(kRed);
        ASSERT_TRUE(fb().post(shown, 0, true));

        std::promise<void> signal;
        ASSERT_EQ(fb().blockPostWorker(signal.get_future().share()).wait_for(10s),
                  std::future_status::ready);
        std::atomic<bool> returned{false};
        std::thread repost([&] {
            EXPECT_TRUE(fb().postLastColorBuffer(1));
            returned = true;
        });
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(returned.load()) << "the repost did not go to display 0";
        signal.set_value();
        repost.join();
        EXPECT_TRUE(returned.load());
    });
}

// Version 1 and version 2 for display 0 compose a device layer and a solid-colour layer into
// the target; with a post the target is the last posted buffer.
TEST_F(FrameBufferPostTest, ComposeDrawsADeviceAndASolidColourLayerAndPosts) {
    FrameBufferPostTestPeer::addSubWindow(fb(), 0);
    const uint32_t source = solidBuffer(kRed, 32, 32);
    const std::vector<ComposeLayer> layers = {
        layerOf(source, kComposeModeDevice, {0, 0, 32, 64}, {0, 32, 32, 0}),
        layerOf(0, kComposeModeSolidColor, {32, 0, 64, 64}, {}, {0, 255, 0, 255}),
    };
    for (uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        const uint32_t target = solidBuffer(kBlue);
        const auto record = version == 1 ? composeRecord({1, target, 2}, layers)
                                         : composeRecord({2, 0, target, 2}, layers);
        ASSERT_TRUE(fb().compose(uint32_t(record.size()), record.data(), true));
        const auto pixels = contents(target);
        for (int y : {1, 32, 62}) {
            EXPECT_EQ(pixelAt(pixels, kWidth, 8, y), kRed) << y;
            EXPECT_EQ(pixelAt(pixels, kWidth, 56, y), kGreen) << y;
        }
        EXPECT_EQ(fb().getLastPostedColorBuffer(), target);
    }
}

// A layer whose buffer is unknown is left out; an unknown target composes nothing. Either way
// the callback runs once: for version 2 on a sync worker, for version 1 where the post worker
// calls it.
TEST_F(FrameBufferPostTest, ComposeLeavesOutUnknownBuffersAndStillCallsBack) {
    const uint32_t target = solidBuffer(kBlue);
    const std::set<std::thread::id> workers = syncWorkerThreads();
    struct Case {
        const char* name;
        uint32_t version;
        uint32_t target;
        uint32_t layerHandle;
    };
    for (const Case& c : {Case{"unknown layer", 2, target, 0xBAD},
                          Case{"unknown target", 2, 0xBAD, 0},
                          Case{"version 1, unknown layer", 1, target, 0xBAD}}) {
        SCOPED_TRACE(c.name);
        const std::vector<ComposeLayer> layers = {
            layerOf(c.layerHandle, kComposeModeDevice, {0, 0, 64, 64}, {0, 64, 64, 0}),
            layerOf(0, kComposeModeSolidColor, {0, 0, 32, 64}, {}, {0, 255, 0, 255})};
        const auto record = c.version == 2 ? composeRecord({2, 0, c.target, 2}, layers)
                                           : composeRecord({1, c.target, 2}, layers);
        CallbackRecord called;
        EXPECT_EQ(fb().composeWithCallback(uint32_t(record.size()), record.data(),
                                           called.callback()),
                  Result::Scheduled);
        ASSERT_EQ(called.first.get_future().wait_for(10s), std::future_status::ready);
        Post clear;
        clear.cmd = PostCmd::Clear;
        fb().sendPostWorkerCmd(std::move(clear)).wait();
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(called.calls(), 1u);
        EXPECT_EQ(workers.count(called.threads[0]), c.version == 2 ? 1u : 0u);
        EXPECT_NE(called.threads[0], std::this_thread::get_id());
    }
    // The solid layer was drawn without the left-out one (which would have covered it).
    EXPECT_EQ(pixelAt(contents(target), kWidth, 8, 8), kGreen);
}

// A guest closes the target and every source of a composition while the post thread composes
// them: the composition finishes on the buffers it borrowed, and the buffers go once it has.
TEST_F(FrameBufferPostTest, ClosingEveryBufferOfARunningCompositionIsSafe) {
    constexpr int kSources = 6;
    constexpr int kLayersPerSource = 8;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint32_t> handles = {solidBuffer(kBlue)};
        std::vector<ComposeLayer> layers;
        for (int s = 0; s < kSources; ++s) {
            handles.push_back(solidBuffer(s % 2 ? kRed : kGreen, 32, 32));
            for (int i = 0; i < kLayersPerSource; ++i) {
                layers.push_back(
                    layerOf(handles.back(), kComposeModeDevice, {0, 0, 64, 64}, {0, 32, 32, 0}));
            }
        }
        for (uint32_t handle : handles) ASSERT_EQ(fb().openColorBuffer(handle), 0);
        const auto record =
            composeRecord({2, 0, handles[0], uint32_t(layers.size())}, layers);

        // The post thread is held while the composition is queued; the closes start as it is
        // let go, so that they meet the composition at a different point each round.
        std::promise<void> signal;
        ASSERT_EQ(fb().blockPostWorker(signal.get_future().share()).wait_for(10s),
                  std::future_status::ready);
        CallbackRecord composed;
        ASSERT_EQ(fb().composeWithCallback(uint32_t(record.size()), record.data(),
                                           composed.callback()),
                  Result::Scheduled);
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 6)));
            // The target first on even rounds, last on odd ones.
            if (round % 2) std::rotate(handles.begin(), handles.begin() + 1, handles.end());
            for (uint32_t handle : handles) fb().closeColorBuffer(handle);
        });
        signal.set_value();
        closer.join();
        ASSERT_EQ(composed.first.get_future().wait_for(10s), std::future_status::ready);
        // A close that waited for a sweep comes due with the next one.
        std::this_thread::sleep_for(5ms);
        const uint32_t sweeper = solidBuffer(kRed);
        ASSERT_EQ(fb().openColorBuffer(sweeper), 0);
        fb().closeColorBuffer(sweeper);
        for (uint32_t handle : handles) EXPECT_EQ(fb().findColorBuffer(handle), nullptr);
    }
    // The post thread still draws.
    FrameBufferPostTestPeer::addSubWindow(fb(), 0);
    EXPECT_TRUE(fb().post(solidBuffer(kGreen), 0, true));
}

TEST_F(FrameBufferPostTest, ComposeVersion2ForAnotherDisplayOnlyTellsTheMonitor) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        ASSERT_EQ(fb().createDisplayWithId(4), 0);
        const uint32_t target = solidBuffer(kBlue);
        const auto record = composeRecord({2, 4, target, 0}, {});
        EXPECT_TRUE(fb().compose(uint32_t(record.size()), record.data(), true));
        uint32_t shown = 0;
        EXPECT_EQ(fb().getDisplayColorBuffer(4, &shown), 0);
        EXPECT_EQ(shown, target);
        EXPECT_EQ(fb().getLastPostedColorBuffer(), 0u);  // nothing was posted
        EXPECT_EQ(fb().destroyDisplay(4), 0);
    });
}

// Records are checked against their size before anything is queued: refused with a line, and
// the callback is not called.
TEST_F(FrameBufferPostTest, MalformedComposeRecordsAreRefused) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        const uint32_t target = solidBuffer(kBlue);
        const ComposeLayer layer = layerOf(0, kComposeModeSolidColor, {0, 0, 8, 8}, {});
        struct Case {
            const char* name;
            std::vector<uint8_t> record;
            const char* line;
        };
        const std::vector<uint8_t> tooMany =
            composeRecord({1, target, kMaxComposeLayers + 1},
                          std::vector<ComposeLayer>(kMaxComposeLayers + 1, layer));
        const Case cases[] = {
            {"version 3", composeRecord({3, target, 1}, {layer}),
             "yet to handle composition device version: 3"},
            {"version 0", composeRecord({0, target, 0}, {}),
             "yet to handle composition device version: 0"},
            {"no version", {1, 0}, "holds no version"},
            {"v1 cut header", le32({1, target}), "hold no header"},
            {"v2 cut header", le32({2, 0, target}), "hold no header"},
            {"v1 count past the record", composeRecord({1, target, 2}, {layer}), "do not fit"},
            {"v2 huge count", composeRecord({2, 0, target, 0xFFFFFFFFu}, {layer}), "do not fit"},
            {"count above the cap", tooMany, "do not fit"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CallbackRecord called;
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(fb().composeWithCallback(uint32_t(c.record.size()), c.record.data(),
                                               called.callback()),
                      Result::Failed);
            EXPECT_FALSE(fb().compose(uint32_t(c.record.size()), c.record.data(), true));
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            EXPECT_EQ(called.calls(), 0u);
        }
        EXPECT_EQ(fb().getLastPostedColorBuffer(), 0u);
    });
}

TEST_F(FrameBufferPostTest, ScreenshotsOfDisplay0ReturnThePostedPixels) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        uint32_t width = 1;
        uint32_t height = 1;
        uint64_t bytes = 1 << 20;
        std::vector<uint8_t> pixels(bytes, 0xCD);
        // Nothing posted yet: no buffer to read.
        EXPECT_EQ(fb().getScreenshot(4, &width, &height, pixels.data(), &bytes, 0, 0, 0, 0), -1);
        EXPECT_EQ(width + height + bytes, 0u);

        // Left half red, right half green.
        const uint32_t shown = solidBuffer(kRed);
        const std::vector<uint8_t> green(32 * kHeight * 4, 0);
        std::vector<uint8_t> right(green);
        for (size_t i = 0; i < right.size(); i += 4) std::memcpy(&right[i], kGreen.data(), 4);
        ASSERT_TRUE(fb().updateColorBuffer(shown, 32, 0, 32, kHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                                           right.data(), right.size()));
        EXPECT_TRUE(fb().post(shown, 0, true));  // no sub-window: posted all the same

        bytes = pixels.size();
        ASSERT_EQ(fb().getScreenshot(4, &width, &height, pixels.data(), &bytes, 0, 0, 0, 0), 0);
        EXPECT_EQ(width, uint32_t(kWidth));
        EXPECT_EQ(height, uint32_t(kHeight));
        EXPECT_EQ(bytes, uint64_t(kWidth) * kHeight * 4);
        EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + bytes), contents(shown));

        // Three channels; a desired size turned a quarter swaps the outputs.
        bytes = pixels.size();
        ASSERT_EQ(fb().getScreenshot(3, &width, &height, pixels.data(), &bytes, 0, 32, 16, 1), 0);
        EXPECT_EQ(width, 16u);
        EXPECT_EQ(height, 32u);
        EXPECT_EQ(bytes, 3u * 32 * 16);
        std::set<Rgba> seen;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) seen.insert(pixelAt(pixels, int(width), x, y, 3));
        }
        EXPECT_EQ(seen, (std::set<Rgba>{kRed, kGreen}));
        // The halves are now top and bottom.
        EXPECT_NE(pixelAt(pixels, int(width), 8, 2, 3), pixelAt(pixels, int(width), 8, 29, 3));
        EXPECT_EQ(pixelAt(pixels, int(width), 2, 2, 3), pixelAt(pixels, int(width), 13, 2, 3));
    });
}

TEST_F(FrameBufferPostTest, ScreenshotRefusals) {
    const uint32_t shown = solidBuffer(kRed);
    ASSERT_TRUE(fb().post(shown, 0, true));
    struct Case {
        const char* name;
        uint32_t channels;
        uint32_t displayId;
        uint32_t desiredWidth;
        uint32_t desiredHeight;
        uint64_t bytes;
        int result;
        uint32_t width, height;
        uint64_t bytesOut;
        const char* line;
    };
    const Case cases[] = {
        {"two channels", 2, 0, 0, 0, 1 << 20, -1, 0, 0, 0,
         "Screenshot only support 3(RGB) or 4(RGBA) channels"},
        {"unknown display", 4, 7, 0, 0, 1 << 20, -1, 0, 0, 0, "Screenshot of invalid display 7"},
        {"short byte count", 4, 0, 0, 0, 100, -2, kWidth, kHeight, 4u * kWidth * kHeight, ""},
        {"short at 1920x1080", 4, 0, 1920, 1080, 100, -2, 1920, 1080, 4ull * 1920 * 1080, ""},
        {"size past 32 bits", 4, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, ~0ull, -1, 0, 0, 0, "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t width = 5;
        uint32_t height = 5;
        uint64_t bytes = c.bytes;
        uint8_t pixel = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fb().getScreenshot(c.channels, &width, &height, &pixel, &bytes, c.displayId,
                                     c.desiredWidth, c.desiredHeight, 0),
                  c.result);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(bytes, c.bytesOut);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

TEST_F(FrameBufferPostTest, ScreenshotWithTheVulkanSwapchainIsRefused) {
    const uint32_t shown = solidBuffer(kRed);
    ASSERT_TRUE(fb().post(shown, 0, true));
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) { return f == fc::VulkanNativeSwapchain; });
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytes = 1 << 20;
    std::vector<uint8_t> pixels(bytes);
    ::testing::internal::CaptureStderr();
    const int result = fb().getScreenshot(4, &width, &height, pixels.data(), &bytes, 0, 0, 0, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    fc::installEnabledOverride(nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(bytes, 0u);
    EXPECT_NE(log.find("Screenshot not supported with native Vulkan swapchain enabled."),
              std::string::npos);
}

// With SHOW_FPS_STATS in the environment at construction, the first post prints a frame-rate
// line and later ones within the second print none.
class FrameBufferFpsTest : public FrameBufferPostTest {
protected:
    static void SetUpTestSuite() {
        s_fresh = FrameBuffer::getFB() == nullptr;
        setenv("SHOW_FPS_STATS", "", 1);
        FrameBufferTest::SetUpTestSuite();
        unsetenv("SHOW_FPS_STATS");
    }
    static inline bool s_fresh = false;
};

TEST_F(FrameBufferFpsTest, TheFirstPostPrintsAFrameRateLine) {
    if (!s_fresh) GTEST_SKIP() << "the frame buffer was made before the variable was set";
    const uint32_t shown = solidBuffer(kRed);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fb().post(shown, 0, true));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("FPS: "), 0u) << out;
    EXPECT_EQ(out.find("FPS: ", 1), std::string::npos) << out;
}

// What the monitor's recorder sees: the readback pipeline holds a whole frame from the fourth
// post on, then each post calls back; the recorded pixels are the frame before the newest, and
// a flush makes the newest readable.
struct Recorder {
    std::atomic<int> calls{0};
    std::atomic<int> nullPixelCalls{0};
    static void onPost(void* context, uint32_t displayId, int width, int height, int ydir,
                       int format, int type, unsigned char* pixels) {
        auto* self = static_cast<Recorder*>(context);
        EXPECT_EQ(displayId, 0u);
        EXPECT_EQ(width, 64);
        EXPECT_EQ(height, 64);
        EXPECT_EQ(ydir, -1);
        EXPECT_EQ(format, GL_RGBA);
        EXPECT_EQ(type, GL_UNSIGNED_BYTE);
        ++self->calls;
        if (!pixels) ++self->nullPixelCalls;
    }
};

TEST_F(FrameBufferPostTest, ARecordedDisplayGetsEachFrame) {
    Recorder recorder;
    ::testing::internal::CaptureStderr();
    fb().setOnPostCallback(Recorder::onPost, &recorder, 9, false);
    fb().setOnPostCallback(Recorder::onPost, &recorder, 0, false);
    fb().setOnPostCallback(Recorder::onPost, &recorder, 0, false);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("display 9 not exist, cancelling OnPost callback"), std::string::npos);
    EXPECT_NE(log.find("display 0 already configured for recording"), std::string::npos);

    // A second recorded display that shows no buffer is skipped on every post, with a line.
    ASSERT_EQ(fb().createDisplayWithId(2), 0);
    ASSERT_EQ(fb().setDisplayPose(2, 0, 0, 16, 16, 0), 0);
    fb().setOnPostCallback(Recorder::onPost, &recorder, 2, false);

    const Rgba colors[] = {{10, 0, 0, 255}, {20, 0, 0, 255}, {30, 0, 0, 255},
                           {40, 0, 0, 255}, {50, 0, 0, 255}, {60, 0, 0, 255}};
    std::vector<uint8_t> pixels(kWidth * kHeight * 4);
    for (int frame = 0; frame < 6; ++frame) {
        const uint32_t shown = solidBuffer(colors[frame]);
        ::testing::internal::CaptureStderr();
        fb().postWithCallback(shown, 0, [](std::shared_future<void>) {}, true);
        log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Failed to find colorbuffer 0, skip onPost"), std::string::npos);
        EXPECT_EQ(recorder.calls.load(), frame < 3 ? 0 : frame - 2) << frame;
        if (frame >= 3) {
            fb().readRecordedPixels(pixels.data(), uint32_t(pixels.size()), 0);
            EXPECT_EQ(pixelAt(pixels, kWidth, 5, 5), colors[frame - 1]) << frame;
        }
    }
    fb().flushRecordedReadback(0);
    EXPECT_EQ(recorder.nullPixelCalls.load(), 1);
    fb().readRecordedPixels(pixels.data(), uint32_t(pixels.size()), 0);
    EXPECT_EQ(pixelAt(pixels, kWidth, 5, 5), colors[5]);
    // A short destination gets what fits.
    std::vector<uint8_t> few(8, 0xEE);
    fb().readRecordedPixels(few.data(), 4, 0);
    EXPECT_EQ(std::vector<uint8_t>(few.begin(), few.begin() + 4),
              std::vector<uint8_t>(colors[5].begin(), colors[5].end()));
    EXPECT_EQ(few[4], 0xEE);

    fb().setOnPostCallback(nullptr, nullptr, 0, false);
    fb().setOnPostCallback(nullptr, nullptr, 2, false);
    std::fill(pixels.begin(), pixels.end(), 0xAB);
    ::testing::internal::CaptureStderr();
    fb().readRecordedPixels(pixels.data(), uint32_t(pixels.size()), 0);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Display 0 not configured for recording yet"), std::string::npos);
    EXPECT_EQ(pixels[0], 0xAB);
    const int calls = recorder.calls.load();
    fb().postWithCallback(solidBuffer(kRed), 0, [](std::shared_future<void>) {}, true);
    EXPECT_EQ(recorder.calls.load(), calls);
}

// A half-float buffer of ones reaches the monitor's recorder white, not black: the readbacks
// read it as the host allows and convert.
TEST_F(FrameBufferPostTest, ARecordedHalfFloatBufferShowsItsPixels) {
    Recorder recorder;
    fb().setOnPostCallback(Recorder::onPost, &recorder, 0, false);
    for (GLenum internalFormat : {GL_RGBA16F, GL_RGB16F}) {
        SCOPED_TRACE(internalFormat);
        const uint32_t shown = fb().createColorBuffer(kWidth, kHeight, internalFormat,
                                                      FRAMEWORK_FORMAT_GL_COMPATIBLE);
        ASSERT_NE(shown, 0u);
        const size_t channels = internalFormat == GL_RGBA16F ? 4 : 3;
        const std::vector<uint16_t> ones(size_t(kWidth) * kHeight * channels, 0x3C00);
        ASSERT_TRUE(fb().updateColorBuffer(shown, 0, 0, kWidth, kHeight,
                                           channels == 4 ? GL_RGBA : GL_RGB, GL_HALF_FLOAT,
                                           ones.data(), ones.size() * 2));
        for (int i = 0; i < 4; ++i) {
            fb().postWithCallback(shown, 0, [](std::shared_future<void>) {}, true);
        }
        std::vector<uint8_t> pixels(kWidth * kHeight * 4, 0);
        fb().readRecordedPixels(pixels.data(), uint32_t(pixels.size()), 0);
        EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 255));
    }
    fb().setOnPostCallback(nullptr, nullptr, 0, false);
}

}  // namespace

namespace {

// Finalising with sub-windows stops the post thread before anything it draws into goes: items
// queued before run, a later one does not, and its callback still runs once, at once.
TEST(FrameBufferPostFinalize, StopsThePostThreadFirstAndLaterItemsStillCallBack) {
    for (bool shuttingDown : {false, true}) {
        SCOPED_TRACE(shuttingDown ? "shutting down" : "plain");
        std::unique_ptr<FrameBuffer> fb = FrameBufferTestPeer::makeUninitialized(64, 64, true);
        std::promise<void> signal;
        std::future<void> held = fb->blockPostWorker(signal.get_future().share());
        ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
        signal.set_value();
        if (shuttingDown) fb->setShuttingDown();
        fb->finalize();

        int calls = 0;
        std::thread::id where;
        Post post;
        post.cmd = PostCmd::Compose;
        post.completionCallback = std::make_unique<FrameBuffer::CompletionCallback>(
            [&](std::shared_future<void> waitForGpu) {
                EXPECT_EQ(waitForGpu.wait_for(0s), std::future_status::ready);
                ++calls;
                where = std::this_thread::get_id();
            });
        fb->sendPostWorkerCmd(std::move(post)).wait();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(where, std::this_thread::get_id());
    }
}

}  // namespace
}  // namespace nimbrel::testing
