// The post worker on headless Mesa (the emulation's GL display posting into its fake-window
// surface), and in Vulkan mode against recording doubles of the Vulkan display and compositor.

#include "stream-servers/PostWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host-common/GraphicsAgents.h"
#include "stream-servers/Compositor.h"
#include "stream-servers/gl/ColorBufferGl.h"
#include "stream-servers/gl/CompositorGl.h"
#include "stream-servers/gl/DisplaySurfaceGl.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/GlEmulationTest.h"

using namespace nimbrel;

namespace {

using test::Rgba;

constexpr int kSize = 64;  // the fake-window surface of the suite's emulation

// An empty future counts as not ready: `valid()` comes first because waiting on a future without
// shared state is undefined. The zero timeout polls, so a pending completion gives false at once
// instead of hanging the test.
bool isReady(const std::shared_future<void>& future) {
    return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Each search restarts one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The frame buffer as the post worker sees it: buffers by handle, either GL buffers or bare
// handles that only lend images.
class FakeFrameBuffer : public PostWorkerFrameBuffer {
public:
    // A handle listed just in `handles` gives null here, which is how `borrow` tells bare handles
    // from GL buffers.
    ColorBufferGl* findColorBuffer(uint32_t handle) override {
        auto it = glBuffers.find(handle);
        return it == glBuffers.end() ? nullptr : it->second;
    }
    // Counted before the lookup, so a borrow that finds nothing counts as well. The Vulkan cases
    // read this as the number of attempts.
    std::unique_ptr<BorrowedImageInfo> borrowColorBufferForDisplay(uint32_t handle) override {
        ++displayBorrows;
        return borrow(handle);
    }
    // Records the request before the lookup, absent handles included, and keeps the order of the
    // calls, which the compose test compares as a whole.
    std::unique_ptr<BorrowedImageInfo> borrowColorBufferForComposition(uint32_t handle,
                                                                       bool isTarget) override {
        compositionBorrows.push_back({handle, isTarget});
        return borrow(handle);
    }
    PostGeometry postGeometry() override { return geometry; }
    const QTavoroEmulatorWindowAgent* windowAgent() override { return window; }
    const QTavoroMultiDisplayAgent* multiDisplayAgent() override { return multiDisplay; }

    // The pointers are not owned; a test keeps its buffers alive for as long as the worker may
    // look them up.
    std::map<uint32_t, ColorBufferGl*> glBuffers;
    std::set<uint32_t> handles;
    PostGeometry geometry;
    const QTavoroEmulatorWindowAgent* window = nullptr;
    const QTavoroMultiDisplayAgent* multiDisplay = nullptr;
    int displayBorrows = 0;
    std::vector<std::pair<uint32_t, bool>> compositionBorrows;

private:
    // A GL buffer lends its own image. A bare handle lends an image with nothing but the id filled
    // in, enough for the recording doubles, and an unknown handle lends null.
    std::unique_ptr<BorrowedImageInfo> borrow(uint32_t handle) {
        if (ColorBufferGl* buffer = findColorBuffer(handle)) return buffer->getBorrowedImageInfo();
        if (!handles.count(handle)) return nullptr;
        auto image = std::make_unique<BorrowedImageInfo>();
        image->id = handle;
        return image;
    }
};

// Every completion a test's callbacks were given.
struct Completions {
    // The callback holds a pointer to this object, so the object must stay in place until the
    // worker has run it, which matters when the task is queued for later.
    PostWorker::CompletionCallback callback() {
        return [this](std::shared_future<void> done) { futures.push_back(done); };
    }
    std::vector<std::shared_future<void>> futures;
};

// ---- Vulkan mode.

class RecordingDisplayVk : public DisplayVk {
public:
    // The id is pushed first, so the size less one is the index of this post. With the script
    // {false, true} the first post reads entry 0 and fails with an empty future, the second reads
    // entry 1 and hands out `completion`, and a third would be past the end and succeed.
    PostResult post(const BorrowedImageInfo* image) override {
        postedIds.push_back(image ? image->id : 0);
        const bool ok = postedIds.size() <= script.size() ? script[postedIds.size() - 1] : true;
        return {ok, ok ? completion : std::shared_future<void>()};
    }
    std::vector<bool> script;  // the result of each post in turn; true past its end
    std::vector<uint32_t> postedIds;
    // Must stay declared before `completion`, whose initializer takes the future from it; a
    // promise gives out its future once.
    std::promise<void> finish;
    std::shared_future<void> completion = finish.get_future().share();
};

struct VkPostCase {
    const char* name;
    uint32_t surfaceId;
    std::vector<bool> script;
    // Calls that reach the display, while `borrows` counts how often the buffer was asked for; the
    // two differ when a post stops before the display.
    size_t posts;
    int borrows;
    bool displaysFuture;  // the callback gets the display's own completion
    const char* line;
};

// The two counts show where each post ends. A retry borrows the buffer again (2 posts, 2 borrows),
// while an unknown surface or an absent buffer ends after one borrow with no post at all.
TEST(PostWorkerVulkanTest, PostsToTheSurfacesDisplayWithOneRetry) {
    const VkPostCase cases[] = {
        {"first post shows", 1, {true}, 1, 1, true, nullptr},
        {"retried once", 1, {false, true}, 2, 2, true, nullptr},
        {"fails twice",
         1,
         {false, false},
         2,
         2,
         false,
         "Failed to post ColorBuffer after 2 retries."},
        {"unknown surface, no retry",
         7,
         {},
         0,
         1,
         false,
         "PostWorker::postImpl: DisplayVk not found for surfaceId 7"},
        {"absent buffer", 1, {}, 0, 1, false, "no color buffer 99 to post"},
    };
    for (const VkPostCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFrameBuffer fb;
        fb.handles = {5};
        PostWorker::VkDisplayTable displays;
        auto display = std::make_unique<RecordingDisplayVk>();
        // Kept because the table takes ownership below; it stays valid while `displays` lives,
        // that is, to the end of this case.
        RecordingDisplayVk* vk = display.get();
        vk->script = c.script;
        displays[1] = std::move(display);
        // The non-null table alone selects Vulkan mode, so the compositor and the GL display can
        // be null here.
        PostWorker worker(&fb, false, nullptr, nullptr, &displays);
        Completions done;

        testing::internal::CaptureStderr();
        // The absent buffer is chosen by the case's name, so the string here and the one in the
        // table must change together. Handle 99 is not in `fb.handles`; 5 is.
        worker.post(std::string(c.name) == "absent buffer" ? 99 : 5, c.surfaceId, done.callback());
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(vk->postedIds.size(), c.posts);
        for (uint32_t id : vk->postedIds) EXPECT_EQ(id, 5u);
        EXPECT_EQ(fb.displayBorrows, c.borrows);
        ASSERT_EQ(done.futures.size(), 1u) << "the callback runs exactly once";
        // Being pending before `set_value` and ready after it proves that the callback got the
        // display's own future and not a ready substitute.
        if (c.displaysFuture) {
            EXPECT_FALSE(isReady(done.futures[0])) << "the display's completion is handed on";
            vk->finish.set_value();
            EXPECT_TRUE(isReady(done.futures[0]));
        } else {
            // `isReady` is false for an empty future, so this also proves that the failed
            // display's empty result was not passed on.
            EXPECT_TRUE(isReady(done.futures[0]));
        }
        if (c.line) {
            // Exactly one line is expected, even where both attempts failed.
            EXPECT_EQ(countOf(log, c.line), 1u) << log;
        }
    }
}

TEST(PostWorkerVulkanTest, ViewportIsIgnoredAndScreenshotsAreRefused) {
    FakeFrameBuffer fb;
    // With a ratio of 2, a viewport that was not ignored would read 1600 by 1200 below instead of
    // staying 0.
    fb.geometry.dpr = 2;
    PostWorker::VkDisplayTable displays;
    PostWorker worker(&fb, false, nullptr, nullptr, &displays);
    worker.viewport(800, 600);
    EXPECT_EQ(worker.viewportWidth(), 0);
    EXPECT_EQ(worker.viewportHeight(), 0);

    // 2 x 2 RGBA pixels take 16 bytes, so the size given is right and the refusal is due to the
    // mode.
    uint8_t pixels[16] = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        worker.screenshot(nullptr, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, 0, pixels, sizeof(pixels)));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Screenshot not supported with native Vulkan swapchain enabled."),
              std::string::npos);
}

TEST(PostWorkerDeathTest, HostMisuseEndsTheProcess) {
    // This style runs the test binary anew for each death statement instead of continuing in a
    // bare fork, which matters when the process already has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeFrameBuffer fb;
    PostWorker::VkDisplayTable displays;
    // The worker is built inside the statement, so it lives and dies in the child process. The
    // text is matched against the child's stderr.
    EXPECT_DEATH(PostWorker(&fb, false, nullptr, nullptr, &displays).clear(),
                 "PostWorker with Vulkan doesn't support clear");
    // With neither a Vulkan table nor a GL display, the first call that needs the display ends the
    // process; building the worker is not expected to.
    EXPECT_DEATH(PostWorker(&fb, false, nullptr, nullptr, nullptr).viewport(1, 1),
                 "PostWorker missing DisplayGl.");
}

// ---- Compositions, with a recording compositor.

class RecordingCompositor : public Compositor {
public:
    struct Seen {
        uint32_t target;
        std::vector<std::pair<uint32_t, int32_t>> layers;  // source id (0: none), compose mode
    };
    // Copies ids and modes out of the request, so that the record does not depend on the borrowed
    // images after the call. The target is read without a check: the worker must not compose
    // without one.
    CompositionFinishedWaitable compose(const CompositionRequest& request) override {
        Seen seen{request.target->id, {}};
        for (const auto& layer : request.layers) {
            seen.layers.push_back({layer.source ? layer.source->id : 0, layer.props.composeMode});
        }
        composed.push_back(seen);
        // `exchange` empties `next` as it hands it out, so one pending future serves one
        // composition and the following ones are ready at once.
        return next.valid() ? std::exchange(next, {}) : getCompletedFuture();
    }
    std::vector<Seen> composed;
    std::shared_future<void> next;  // the completion of the next composition; ready when unset
};

// The braces zero the fields that are not set here.
ComposeLayer layerOf(uint32_t handle, int32_t mode) {
    ComposeLayer layer{};
    layer.cbHandle = handle;
    layer.composeMode = mode;
    return layer;
}

// Of the five layers, 11 stays, handle 0 in device mode is dropped, handle 0 as a solid colour
// stays without a source, 404 is dropped with a log line, and 12 stays with its source although it
// is a solid colour too.
TEST(PostWorkerComposeTest, LayersWithoutImagesAreLeftOut) {
    FakeFrameBuffer fb;
    fb.handles = {10, 11, 12};
    RecordingCompositor compositor;
    PostWorker worker(&fb, false, &compositor, nullptr, nullptr);
    Completions done;

    FlatComposeRequest request;
    request.targetHandle = 10;
    request.layers = {layerOf(11, kComposeModeDevice), layerOf(0, kComposeModeDevice),
                      layerOf(0, kComposeModeSolidColor), layerOf(404, kComposeModeDevice),
                      layerOf(12, kComposeModeSolidColor)};
    testing::internal::CaptureStderr();
    worker.compose(request, done.callback());
    const std::string log = testing::internal::GetCapturedStderr();

    ASSERT_EQ(compositor.composed.size(), 1u);
    EXPECT_EQ(compositor.composed[0].target, 10u);
    using L = std::vector<std::pair<uint32_t, int32_t>>;
    // An id of 0 in the second entry means that the layer reached the compositor with no source.
    EXPECT_EQ(
        compositor.composed[0].layers,
        (L{{11, kComposeModeDevice}, {0, kComposeModeSolidColor}, {12, kComposeModeSolidColor}}));
    // The target is borrowed first and flagged as such. Handle 0 is absent from the list because
    // neither of its layers asks for a buffer; 404 is in it because absence shows up only in the
    // borrow.
    EXPECT_EQ(fb.compositionBorrows, (std::vector<std::pair<uint32_t, bool>>{
                                         {10, true}, {11, false}, {404, false}, {12, false}}));
    EXPECT_EQ(countOf(log, "skipped a layer of absent color buffer 404"), 1u) << log;
    ASSERT_EQ(done.futures.size(), 1u);
    EXPECT_TRUE(isReady(done.futures[0]));

    // Without its target nothing is composed, and the callback still runs once.
    request.targetHandle = 405;
    testing::internal::CaptureStderr();
    worker.compose(request, done.callback());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no target color buffer 405"),
              std::string::npos);
    // Still the one composition from before.
    EXPECT_EQ(compositor.composed.size(), 1u);
    ASSERT_EQ(done.futures.size(), 2u);
    EXPECT_TRUE(isReady(done.futures[1]));
}

// The compositor leaves the first composition into target 10 pending. Later requests for 10 are
// composed all the same but log the busy line, until the promise is satisfied.
TEST(PostWorkerComposeTest, BusyTargetKeepsItsFirstCompositionUntilItFinishes) {
    FakeFrameBuffer fb;
    fb.handles = {10, 20};
    RecordingCompositor compositor;
    PostWorker worker(&fb, false, &compositor, nullptr, nullptr);
    Completions done;
    const char* kBusy = "The last composition on the target buffer hasn't completed.";
    // Composes an empty layer list into `target` and returns how often that one call logged the
    // busy line.
    auto composeInto = [&](uint32_t target) {
        FlatComposeRequest request;
        request.targetHandle = target;
        testing::internal::CaptureStderr();
        worker.compose(request, done.callback());
        return countOf(testing::internal::GetCapturedStderr(), kBusy);
    };

    std::promise<void> first;
    // Applies to the next composition alone; the later ones are given ready futures by the
    // compositor.
    compositor.next = first.get_future().share();
    EXPECT_EQ(composeInto(10), 0u);
    EXPECT_EQ(composeInto(20), 0u) << "another target is not busy";
    EXPECT_EQ(composeInto(10), 1u) << "composed anyway";
    // The composition just before had a ready future. Had it replaced the pending one in the
    // worker's record, this call would count 0.
    EXPECT_EQ(composeInto(10), 1u) << "the first, unfinished, future is still the recorded one";
    // Targets 10, 20, 10 and 10: the busy ones were not held back.
    EXPECT_EQ(compositor.composed.size(), 4u);
    first.set_value();
    EXPECT_EQ(composeInto(10), 0u);
    // One callback for each of the five requests, busy or not.
    EXPECT_EQ(done.futures.size(), 5u);
}

// ---- Blocks and the main-thread runner.

TEST(PostWorkerBlockTest, ParksTheThreadUntilReleased) {
    FakeFrameBuffer fb;
    PostWorker worker(&fb, false, nullptr, nullptr, nullptr);
    for (bool releaseByBreaking : {false, true}) {
        SCOPED_TRACE(releaseByBreaking ? "promise dropped" : "promise kept");
        std::promise<void> scheduled;
        // Taken before the thread starts, because the promise is moved into `block` there.
        std::future<void> isScheduled = scheduled.get_future();
        // Held by pointer so that one round can destroy the promise before it is satisfied, which
        // breaks it.
        auto proceed = std::make_unique<std::promise<void>>();
        std::atomic<bool> returned{false};
        // The future is taken on this thread while the closure is built, so the later reset cannot
        // race with it. `mutable` lets the body move the captured future out.
        std::thread postThread([&, future = proceed->get_future()]() mutable {
            worker.block(std::move(scheduled), std::move(future));
            returned = true;
        });
        isScheduled.wait();
        // Gives a `block` that wrongly returns early time to show itself. A slow machine cannot
        // make the check below fail, since nothing has released the thread yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(returned.load());
        // A requester that goes away leaves a broken promise: that releases the thread too,
        // without an exception on it.
        if (releaseByBreaking)
            proceed.reset();
        else
            proceed->set_value();
        // After the join the flag must be set. An exception leaving `block` would have ended the
        // whole process through the thread.
        postThread.join();
        EXPECT_TRUE(returned.load());
    }
}

// At namespace scope because the agent's lambda captures nothing and can reach just such state.
// The test empties it again after use.
std::vector<std::pair<void (*)(void*), void*>> sMainThreadWork;

// Composing merely queues a function and its context. The callback stays unrun until the test
// plays the main thread and calls that function.
TEST(PostWorkerUiThreadTest, TasksGoToTheMainThreadRunner) {
    QTavoroEmulatorWindowAgent agent{};
    agent.runOnMainThread = [](void (*work)(void*), void* context, bool wait) {
        // The post thread must not wait for the main thread; the queued work is picked up later.
        EXPECT_FALSE(wait);
        sMainThreadWork.push_back({work, context});
    };
    FakeFrameBuffer fb;
    fb.window = &agent;
    fb.handles = {10};
    RecordingCompositor compositor;
    PostWorker worker(&fb, true, &compositor, nullptr, nullptr);
    Completions done;
    FlatComposeRequest request;
    request.targetHandle = 10;
    worker.compose(request, done.callback());
    EXPECT_TRUE(done.futures.empty());
    ASSERT_EQ(sMainThreadWork.size(), 1u);
    // `done`, `fb` and `compositor` must still be alive here, since the deferred task composes and
    // calls back now.
    sMainThreadWork[0].first(sMainThreadWork[0].second);
    sMainThreadWork.clear();
    EXPECT_EQ(done.futures.size(), 1u);
    EXPECT_EQ(compositor.composed.size(), 1u);
}

// ---- What a GL post draws.

int32_t sRegion[4];
// Read by the agent's captureless lambdas along with `sRegion`, and set back to false when the
// test ends so that nothing carries over.
bool sHasRegion = false;

struct SubAreaCase {
    float zRot;
    int32_t transform;
};

// The same region is posted under six rotations. The turn changes the layer's transform, while the
// crop and the display frame stay as they are.
TEST(PostWorkerGlFrameTest, PostRegionGivesOneCroppedLayerTurnedByTheRotation) {
    QTavoroEmulatorWindowAgent agent{};
    agent.hasPostRegion = [] { return sHasRegion; };
    agent.getPostRegion = [](int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
        *x = sRegion[0], *y = sRegion[1], *w = sRegion[2], *h = sRegion[3];
        return true;
    };
    sHasRegion = true;
    sRegion[0] = 2, sRegion[1] = 3, sRegion[2] = 10, sRegion[3] = 20;
    FakeFrameBuffer fb;
    fb.window = &agent;
    fb.geometry.windowWidth = 320;
    fb.geometry.windowHeight = 240;
    // A made-up address that must not be dereferenced; it works because `glPostFrame` hands the
    // pointer on when a post region is set.
    auto* posted = reinterpret_cast<ColorBufferGl*>(0x1000);  // only passed on
    // Of the angles tried, the three quarter turns select a transform; 45, 0 and 360 all give 0.
    for (const SubAreaCase& c : {SubAreaCase{90, 7}, SubAreaCase{180, 3}, SubAreaCase{270, 4},
                                 SubAreaCase{45, 0}, SubAreaCase{0, 0}, SubAreaCase{360, 0}}) {
        SCOPED_TRACE(c.zRot);
        fb.geometry.zRot = c.zRot;
        PostWorker worker(&fb, false, nullptr, nullptr, nullptr);
        const DisplayGl::PostFrame frame = worker.glPostFrame(posted);
        ASSERT_EQ(frame.layers.size(), 1u);
        const DisplayGl::FrameLayer& layer = frame.layers[0];
        EXPECT_EQ(layer.colorBuffer, posted);
        ASSERT_TRUE(layer.composeOptions.has_value());
        EXPECT_FALSE(layer.overlayOptions.has_value());
        EXPECT_EQ(layer.composeOptions->transform, c.transform);
        EXPECT_EQ(layer.composeOptions->composeMode, kComposeModeDevice);
        EXPECT_EQ(layer.composeOptions->blendMode, kBlendModeNone);
        const ComposeRect& box = layer.composeOptions->displayFrame;
        // The layer fills the whole window of 320 by 240, not an area of the region's own size.
        EXPECT_EQ((std::vector<int32_t>{box.left, box.top, box.right, box.bottom}),
                  (std::vector<int32_t>{0, 0, 320, 240}));
        const ComposeRectF& crop = layer.composeOptions->crop;
        // The region is x 2, y 3, width 10, height 20. Left is 2 and right 2 + 10 = 12; top is 3 +
        // 20 = 23 and bottom 3.
        EXPECT_EQ((std::vector<float>{crop.left, crop.top, crop.right, crop.bottom}),
                  (std::vector<float>{2, 23, 12, 3}))
            << "top and bottom exchanged";
    }
    sHasRegion = false;
}

TEST(PostWorkerGlFrameTest, PlainPostIsTurnedAndShiftedByTheFrameBuffer) {
    FakeFrameBuffer fb;
    // In field order: rotation 45.7 degrees, pixel ratio 2, window 100 by 50, offsets 0.5 and
    // -0.25.
    fb.geometry = {45.7f, 2, 100, 50, 0.5f, -0.25f};
    auto* posted = reinterpret_cast<ColorBufferGl*>(0x1000);
    PostWorker worker(&fb, false, nullptr, nullptr, nullptr);
    // Before any viewport there is nothing to shift against.
    DisplayGl::PostFrame frame = worker.glPostFrame(posted);
    ASSERT_EQ(frame.layers.size(), 1u);
    ASSERT_TRUE(frame.layers[0].overlayOptions.has_value());
    EXPECT_FALSE(frame.layers[0].composeOptions.has_value());
    // The fraction is cut off, not rounded: 45.7 becomes 45, where rounding would give 46.
    EXPECT_EQ(frame.layers[0].overlayOptions->rotation, 45.0f);
    // The offset formula divides by the viewport size, which is still 0 here, so the shift must
    // come out as 0 although px is 0.5.
    EXPECT_EQ(frame.layers[0].overlayOptions->dx, 0.0f);
    EXPECT_EQ(frame.layers[0].overlayOptions->dy, 0.0f);
    // A plain overlay post sets no frame size; the multi-display frame does.
    EXPECT_EQ(frame.frameWidth, 0u);
}

// ---- On Mesa.

struct AgentDisplay {
    uint32_t id, width, height, colorBuffer;
    int32_t x, y;
};
// The fake agent walks these in order, so their order here is the order of the resulting layers.
std::vector<AgentDisplay> sDisplays;

class PostWorkerGlTest : public test::GlEmulationTest {
protected:
    // The base set-up comes first because the buffer and the worker are built from `s_emulation`.
    // A failed assertion here keeps the test body from running.
    void SetUp() override {
        GlEmulationTest::SetUp();
        mRed = filledBuffer(1, {255, 0, 0, 255}, kSize, kSize);
        ASSERT_NE(mRed, nullptr);
        mFrameBuffer.glBuffers[1] = mRed.get();
        mWorker = std::make_unique<PostWorker>(&mFrameBuffer, false, s_emulation->getCompositor(),
                                               s_emulation->getDisplay(), nullptr);
        // The ratio is still 1, so the viewport matches the surface and a post covers all of it.
        mWorker->viewport(kSize, kSize);
    }

    static std::unique_ptr<ColorBufferGl> filledBuffer(uint32_t handle, Rgba colour, int width,
                                                       int height) {
        return test::makeFilledColorBuffer(s_emulation, handle, width, height, colour);
    }

    // What the fake-window surface shows, alpha left out.
    static Rgba shownAt(int x, int y) {
        // The cast holds because the emulation's fake-window surface is a GL one.
        auto* surface =
            static_cast<DisplaySurfaceGl*>(s_emulation->getFakeWindowSurface()->getImpl());
        // `glReadPixels` reads from the current context, so the surface's own must be bound; the
        // scoped bind lets go of it on return.
        ScopedContextBind bind(surface->getContextHelper());
        EXPECT_TRUE(bind.isOk());
        Rgba pixel{};
        s_gles2.glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
        // Alpha is forced so that the comparisons depend on the colour alone.
        pixel[3] = 255;
        return pixel;
    }

    FakeFrameBuffer mFrameBuffer;
    std::unique_ptr<ColorBufferGl> mRed;
    // Declared last and so destroyed first, while the frame buffer and the buffer it refers to
    // still exist.
    std::unique_ptr<PostWorker> mWorker;
};

// Reads two opposite corners, so a post that covered just part of the surface would fail. The
// surface id 0 has no effect in GL mode.
TEST_F(PostWorkerGlTest, PostShowsTheBufferAndClearShowsBlack) {
    Completions done;
    mWorker->post(1, 0, done.callback());
    EXPECT_EQ(shownAt(3, 3), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(shownAt(kSize - 1, kSize - 1), (Rgba{255, 0, 0, 255}));
    mWorker->clear();
    EXPECT_EQ(shownAt(3, 3), (Rgba{0, 0, 0, 255}));

    // A buffer the frame buffer no longer has: nothing shown, one ready completion.
    testing::internal::CaptureStderr();
    mWorker->post(77, 0, done.callback());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no color buffer 77 to post"),
              std::string::npos);
    // Still black from the clear: the failed post drew nothing.
    EXPECT_EQ(shownAt(3, 3), (Rgba{0, 0, 0, 255}));
    ASSERT_EQ(done.futures.size(), 2u);
    EXPECT_TRUE(isReady(done.futures[0]));
    EXPECT_TRUE(isReady(done.futures[1]));
}

// The scaled size must reach both the worker's own record and the display.
TEST_F(PostWorkerGlTest, ViewportIsScaledByTheDevicePixelRatio) {
    mFrameBuffer.geometry.dpr = 2;
    mWorker->viewport(800, 600);
    EXPECT_EQ(mWorker->viewportWidth(), 1600);
    EXPECT_EQ(mWorker->viewportHeight(), 1200);
    EXPECT_EQ(s_emulation->getDisplay()->getViewportWidth(), 1600);
    EXPECT_EQ(s_emulation->getDisplay()->getViewportHeight(), 1200);

    // The plain post is shifted against that viewport.
    mFrameBuffer.geometry = {0, 2, 700, 500, 0.5f, -1};
    const DisplayGl::PostFrame frame = mWorker->glPostFrame(mRed.get());
    ASSERT_TRUE(frame.layers.at(0).overlayOptions.has_value());
    // The window is 700 x 2 = 1400 pixels wide in a viewport of 1600, so dx is 2 * 200 / 1600 *
    // 0.5 = 0.125. For dy it is 2 * 200 / 1200 * -1, about -0.33.
    EXPECT_FLOAT_EQ(frame.layers[0].overlayOptions->dx, 2 * (1600 - 1400) / 1600.0f * 0.5f);
    EXPECT_FLOAT_EQ(frame.layers[0].overlayOptions->dy, 2 * (1200 - 1000) / 1200.0f * -1);
    // The ratio goes back first, or the next call would set 128 instead of 64 on the display,
    // which belongs to the emulation and not to this worker.
    mFrameBuffer.geometry.dpr = 1;
    mWorker->viewport(kSize, kSize);
}

TEST_F(PostWorkerGlTest, MultiDisplayGivesALayerPerShownDisplay) {
    // Its 40 by 30 differs from the display's 20 by 15 below, so the crop check can tell which
    // size was used.
    std::unique_ptr<ColorBufferGl> wide = filledBuffer(2, {0, 255, 0, 255}, 40, 30);
    ASSERT_NE(wide, nullptr);
    mFrameBuffer.glBuffers[2] = wide.get();
    QTavoroMultiDisplayAgent agent{};
    agent.isMultiDisplayEnabled = [] { return true; };
    agent.getNextMultiDisplay = [](int32_t start, uint32_t* id, int32_t* x, int32_t* y, uint32_t* w,
                                   uint32_t* h, uint32_t*, uint32_t*, uint32_t* colorBuffer) {
        // A start of -1 begins at the first entry. Any other value is the id last returned, and
        // the walk goes on behind it: id 1 sits at index 1, so index 2 is next. An unknown id runs
        // past the end and finishes the walk.
        size_t i = 0;
        if (start != -1) {
            while (i < sDisplays.size() && sDisplays[i].id != uint32_t(start)) ++i;
            ++i;
        }
        if (i >= sDisplays.size()) return false;
        const AgentDisplay& d = sDisplays[i];
        *id = d.id, *x = d.x, *y = d.y, *w = d.width, *h = d.height, *colorBuffer = d.colorBuffer;
        return true;
    };
    mFrameBuffer.multiDisplay = &agent;

    // No size, no buffer, a buffer that is gone: no layers.
    sDisplays = {{0, 0, 10, 1, 0, 0}, {1, 10, 10, 0, 0, 0}, {2, 10, 10, 99, 0, 0}};
    // The empty result also shows that a multi-display setup does not fall back to a plain post of
    // the buffer passed in.
    EXPECT_TRUE(mWorker->glPostFrame(mRed.get()).layers.empty());

    sDisplays.push_back({6, 20, 15, 2, 5, 7});
    sDisplays.push_back({7, 8, 8, 1, 0, 0});
    const DisplayGl::PostFrame frame = mWorker->glPostFrame(mRed.get());
    ASSERT_EQ(frame.layers.size(), 2u);
    // Display 6 reaches 5 + 20 = 25 across and 7 + 15 = 22 down; display 7 ends at 8 and does not
    // widen the frame.
    EXPECT_EQ(frame.frameWidth, 25u) << "the frame covers every shown display";
    EXPECT_EQ(frame.frameHeight, 22u);
    // The layer draws the buffer its display names, here handle 2, not the one handed to
    // `glPostFrame`.
    EXPECT_EQ(frame.layers[0].colorBuffer, wide.get());
    EXPECT_EQ(frame.layers[1].colorBuffer, mRed.get());
    const ComposeLayer& first = *frame.layers[0].composeOptions;
    EXPECT_EQ((std::vector<int32_t>{first.displayFrame.left, first.displayFrame.top,
                                    first.displayFrame.right, first.displayFrame.bottom}),
              (std::vector<int32_t>{5, 7, 25, 22}));
    // The crop takes in the whole 40 by 30 buffer, with top and bottom exchanged as for a post
    // region.
    EXPECT_EQ(
        (std::vector<float>{first.crop.left, first.crop.top, first.crop.right, first.crop.bottom}),
        (std::vector<float>{0, 30, 40, 0}));
    EXPECT_EQ(first.transform, 0);
    sDisplays.clear();
}

TEST_F(PostWorkerGlTest, ScreenshotReadsTheBufferScaled) {
    // 8 x 4 pixels of 4 bytes make 128. They start as zero, so the red found below was written by
    // the read.
    std::vector<uint8_t> pixels(8 * 4 * 4, 0);
    EXPECT_TRUE(mWorker->screenshot(mRed.get(), 8, 4, GL_RGBA, GL_UNSIGNED_BYTE, 0, pixels.data(),
                                    pixels.size()));
    EXPECT_EQ((Rgba{pixels[0], pixels[1], pixels[2], pixels[3]}), (Rgba{255, 0, 0, 255}));
    // Bytes 124 to 127 are the last pixel, which shows that the scaled image fills the destination
    // to its end.
    EXPECT_EQ((Rgba{pixels[124], pixels[125], pixels[126], pixels[127]}), (Rgba{255, 0, 0, 255}));
    // A destination too small is refused by the buffer, not overrun.
    EXPECT_FALSE(mWorker->screenshot(mRed.get(), 8, 4, GL_RGBA, GL_UNSIGNED_BYTE, 0, pixels.data(),
                                     pixels.size() - 1));
}

// A post of the monitor's post region draws the posted buffer as an opaque layer.
TEST_F(PostWorkerGlTest, PostRegionShowsTheBuffer) {
    QTavoroEmulatorWindowAgent agent{};
    agent.hasPostRegion = [] { return true; };
    agent.getPostRegion = [](int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
        *x = 0, *y = 0, *w = kSize, *h = kSize;
        return true;
    };
    mFrameBuffer.window = &agent;
    // The layer's display frame comes from the window size, which is 0 by default and would leave
    // nothing to draw.
    mFrameBuffer.geometry.windowWidth = kSize;
    mFrameBuffer.geometry.windowHeight = kSize;
    // Starts from black, so the red read below comes from this post.
    mWorker->clear();
    Completions done;
    mWorker->post(1, 0, done.callback());
    EXPECT_EQ(shownAt(10, 10), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(shownAt(kSize - 2, kSize - 2), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(done.futures.size(), 1u);
}

}  // namespace
