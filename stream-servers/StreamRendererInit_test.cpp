/*
 * Starts the renderer through stream_renderer_init with lists of key and value records, then
 * checks the return code, the captured log and the process-wide state that start-up leaves behind:
 * features, environment variables and cindra settings. The log serves as a trace of how far a
 * start got, so a refused start is told apart by which lines are present and which are missing.
 * Cases that leave a renderer running use the StreamRendererRunning fixture or call the tear-down
 * themselves; refused starts use plain TEST. The StartupFeatures cases at the end skip the
 * renderer and drive AstcChoice and setStartupFeatures directly with tables of expected values.
 */
#include "stream-servers/StreamRendererInit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Metrics.h"
#include "gl-host-common/CindraConfig.h"
#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/opengles.h"
#include "nimbrel/virtio_gpu.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/Renderer.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkHostSettings.h"
#include "tests/support/OwnProcess.h"
#include "tools/demo/GuestScene.h"
#include "tools/demo/TriangleScene.h"

namespace nimbrel::startup {
namespace {

using namespace tavoro::featurecontrol;

// Each case runs in a process of its own (ctest runs them one by one), so the process-wide state
// start-up writes is fresh in every case.

// The Vulkan driver stays loaded for the life of the process: the loader unloads it once the host
// GPU probe's temporary instance is gone, and the driver's one-time allocations would then show
// as leaks in the sanitizer build.
const bool kVulkanDriverKept =
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE) != nullptr;

// Cases that start the renderer tear it down again, as a monitor does before it exits.
class StreamRendererRunning : public ::testing::Test {
protected:
    // Runs after the test body even when an ASSERT ended it early, so a case that fails halfway
    // still tears its renderer down. Locals of the body, such as a held RendererPtr, are already
    // gone by then.
    void TearDown() override { stream_renderer_teardown(); }
};

// Only the address matters: it gives the user data record a value that is not zero and points at
// something that outlives the renderer.
int fenceCookie;
void fenceCallback(void*, const VirtioGpuFenceRecord*) {}

// Builds the smallest list that start-up accepts. The order is relied on: the flags record sits at
// index 1, where MissingOneKeyNamesOnlyThatKey erases it, and further records are appended behind
// these three. The flags are the only part that varies between cases.
std::vector<StreamRendererParam> requiredParams(uint64_t flags) {
    return {{1, reinterpret_cast<uint64_t>(&fenceCookie)},
            {2, flags},
            {3, reinterpret_cast<uint64_t>(&fenceCallback)}};
}

// The return code and the log of the same call, kept together so that a failed check can print the
// log that the capture took away from the console.
struct InitResult {
    int result;
    std::string log;
};

// Runs one start with stderr redirected. The capture has to be collected before another one
// begins, so calls to this helper cannot be nested, and it does not suit a death test, which has
// to see the child's stderr itself.
InitResult init(const std::vector<StreamRendererParam>& params) {
    ::testing::internal::CaptureStderr();
    // The result is stored first because the log is complete only once the call has returned.
    const int result = stream_renderer_init(params.data(), params.size());
    return {result, ::testing::internal::GetCapturedStderr()};
}

// Checks that every line of `lines` appears in `log`, in this order.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    // Offset just behind the last match. Since each search begins here, two equal entries in the
    // list need two occurrences in the log, and text between the expected lines is ignored.
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        // A fatal failure in a helper leaves only the helper. The calling test goes on with its
        // next statement, so later checks still report.
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line
                                            << "\n" << log;
        at = found + line.size();
    }
}

// The severity letter that starts the log line holding `text`; 0 when there is none.
char severityOf(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return 0;
    const size_t start = log.rfind('\n', at);
    return log[start == std::string::npos ? 0 : start + 1];
}

// Tells whether feature set-up has run at all. The list mixes features that are on whatever the
// flags, such as GLESDynamicVersion and HostComposition, with flag-driven ones, so even a start
// with unusual flags would show up. It depends on the process being fresh, because features set by
// an earlier start would answer as well.
bool anyStartupFeatureSet() {
    for (Feature f : {GLESDynamicVersion, MarketbayImage, NoDelayCloseColorBuffer, Vulkan,
                      HostComposition, VirtioGpuNext, VulkanAstcLdrEmulation, VulkanYcbcrEmulation,
                      ExternalBlob, SystemBlob}) {
        if (isEnabled(f)) return true;
    }
    return false;
}

// With no records at all, the parameter pass still opens and closes in the log, and only then are
// the missing keys reported.
TEST(StreamRendererInit, EmptyListNamesTheThreeRequiredKeys) {
    const InitResult r = init({});
    EXPECT_EQ(r.result, -1);
    expectInOrder(r.log, {"Reading stream renderer parameters:", "Finished reading parameters",
                          "Missing required parameters:"});
    // The three names are looked up one at a time, so their order is left open. The leading
    // bracket and the trailing newline make the name fill the rest of its line, which keeps an
    // echo with a value, such as "] RENDERER_FLAGS - 2048", from matching.
    for (const char* name : {"] USER_DATA\n", "] RENDERER_FLAGS\n", "] FENCE_CALLBACK\n"}) {
        EXPECT_NE(r.log.find(name), std::string::npos) << name << "\n" << r.log;
    }
    // Each call of expectInOrder searches from the beginning again, so this one only ties the
    // closing message to a place after the heading.
    expectInOrder(r.log, {"Missing required parameters:", "Failing initialization intentionally"});
    EXPECT_EQ(severityOf(r.log, "Missing required parameters:"), 'E');
    // The summary of dimensions and flags is logged once the required keys are known to be there.
    // Its absence shows that the start ended before that point.
    EXPECT_EQ(r.log.find("start. display"), std::string::npos);
    EXPECT_FALSE(anyStartupFeatureSet());

    // A null list with a count is the same.
    EXPECT_EQ(stream_renderer_init(nullptr, 3), -1);
}

// Index 1 of the required list is the flags record, so user data and the fence callback are still
// supplied.
TEST(StreamRendererInit, MissingOneKeyNamesOnlyThatKey) {
    std::vector<StreamRendererParam> params = requiredParams(0x800000);
    params.erase(params.begin() + 1);
    const InitResult r = init(params);
    EXPECT_EQ(r.result, -1);
    expectInOrder(r.log, {"Missing required parameters:", "] RENDERER_FLAGS\n",
                          "Failing initialization intentionally"});
    // USER_DATA was supplied and is therefore echoed earlier in the log. Cutting the log at the
    // heading leaves that echo out, so the next check looks only at the names reported as missing.
    const std::string errors = r.log.substr(r.log.find("Missing required parameters:"));
    EXPECT_EQ(errors.find("] USER_DATA\n"), std::string::npos) << errors;
}

// The echo of each record, the unknown keys, and the system blob refusal, which comes after the
// parameters and the environment and before any feature.
TEST(StreamRendererInit, SystemBlobWithoutExternalBlobIsRefusedBeforeAnyFeature) {
    // Both variables are cleared because either one, when inherited from the shell, would turn on
    // EGL on EGL and change the "egl2egl enabled? 0" line expected below.
    unsetenv("TAVORO_EGL_ON_EGL");
    unsetenv("TAVORO_NIMBREL_EGL");
    // Key 3 appears twice to show both forms of its echo. 0x100000800 is 4294969344, echoed in
    // full, while the summary shows the low half, 0x800. In the same way 0x100000040 is echoed as
    // 4294967360 and becomes a width of 64. No height is given, so it stays 0.
    std::vector<StreamRendererParam> params = {
        {1, reinterpret_cast<uint64_t>(&fenceCookie)},
        {2, 0x100000800ull},  // only the low 32 bits are flags; the echo shows all 64
        {3, 4096},            // at most 4096: echoed as a number
        {7, 5},
        {3, 4097},  // a pointer: the name alone
        {4, 0x100000040ull},
        {1100004, reinterpret_cast<uint64_t>("gameA, gameB")},
    };
    const InitResult r = init(params);
    // This refusal has its own code, -2, where missing keys and a second start give -1.
    EXPECT_EQ(r.result, -2);
    expectInOrder(r.log, {
                             "Reading stream renderer parameters:",
                             "] USER_DATA\n",
                             "] RENDERER_FLAGS - 4294969344\n",
                             "] FENCE_CALLBACK - 4096\n",
                             "] Unknown param with key=7 - 5\n",
                             "Skipping unknown parameter key: 7. May need to upgrade nimbrel.",
                             "] FENCE_CALLBACK\n",
                             "] WIN0_WIDTH - 4294967360\n",
                             "] NATIVE_VULKAN_BLOCKLIST - gameA, gameB\n",
                             "Finished reading parameters",
                             "start. display dimensions: width 64 height 0, renderer flags: 0x800",
                             "Vulkan enabled? 1",
                             "egl2egl enabled? 0",
                             "surfaceless? 0",
                             "OpenGL ES 3.1 enabled? 0",
                             "use external blob? 0",
                             "use system blob? 1",
                             "guest using MORVEL? 0",
                             "use Vulkan native swapchain on the host? 0",
                             "sending compose commands over virtio-gpu? 0",
                             "USE_EXTERNAL_BLOB must be on with USE_SYSTEM_BLOB",
                         });
    // An unknown key is logged as an error but does not end the start: the records after it are
    // still read, and the result comes from the blob flags alone.
    EXPECT_EQ(severityOf(r.log, "Skipping unknown parameter key"), 'E');
    EXPECT_EQ(severityOf(r.log, "USE_EXTERNAL_BLOB must be on"), 'I');
    EXPECT_FALSE(anyStartupFeatureSet());
    // Settings read from the records stay in place although the start was refused. The list is
    // split at the comma and the space after it does not become part of the second name.
    EXPECT_EQ(cindra::nativeVulkanBlocklist(), (std::vector<std::string>{"gameA", "gameB"}));
    EXPECT_EQ(std::string(getenv("TAVORO_EMU_HEADLESS")), "1");
    // With EGL on EGL off, start-up leaves this variable unset rather than exporting a "0".
    EXPECT_EQ(getenv("TAVORO_NIMBREL_EGL"), nullptr);
}

// The flags 0x800 make the start end with -2 after the environment has been handled, so the export
// can be checked without a running renderer and without a tear-down.
TEST(StreamRendererInit, EglOnEglFromTheEnvironmentIsLoggedAndExported) {
    setenv("TAVORO_EGL_ON_EGL", "1", 1);
    unsetenv("TAVORO_NIMBREL_EGL");
    const InitResult r = init(requiredParams(0x800));
    EXPECT_EQ(r.result, -2);
    expectInOrder(r.log, {"egl2egl enabled? 1"});
    EXPECT_EQ(std::string(getenv("TAVORO_NIMBREL_EGL")), "1");
}

// The reverse direction of the case above: here TAVORO_NIMBREL_EGL is the input, and the variable
// that was the input there is one of the outputs, next to two log variables.
TEST(StreamRendererInit, NimbrelEglTurnsOnEglOnEglAndTheLogVariables) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        unsetenv("TAVORO_EGL_ON_EGL");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        const InitResult r = init(requiredParams(0x800));
        EXPECT_EQ(r.result, -2);
        expectInOrder(r.log, {"egl2egl enabled? 1"});
        for (const char* name :
             {"TAVORO_EGL_ON_EGL", "TAVORO_CINDRA_LOG_PRINT", "TAVORO_CINDRA_VERBOSE"}) {
            // Building a std::string from a null pointer is undefined, so a missing variable has
            // to end the lambda before the comparison.
            ASSERT_NE(getenv(name), nullptr) << name;
            EXPECT_EQ(std::string(getenv(name)), "1") << name;
        }
    });
}

// The nine flag lines, in their order, for flags that set none of their bits.
const std::vector<std::string> kClearFlagLines = {
    "Vulkan enabled? 1",
    "egl2egl enabled? 0",
    "surfaceless? 0",
    "OpenGL ES 3.1 enabled? 0",
    "use external blob? 0",
    "use system blob? 0",
    "guest using MORVEL? 0",
    "use Vulkan native swapchain on the host? 0",
    "sending compose commands over virtio-gpu? 0",
};

// The plain successful start: the log from the first line to the last, then the state behind it.
// 0x800000 is 8388608 in the echo and touches none of the nine flag lines, so kClearFlagLines fits
// unchanged.
TEST_F(StreamRendererRunning, RequiredKeysStartTheRenderer) {
    unsetenv("TAVORO_EGL_ON_EGL");
    unsetenv("TAVORO_NIMBREL_EGL");
    const InitResult r = init(requiredParams(0x800000));
    ASSERT_EQ(r.result, 0) << r.log;
    std::vector<std::string> lines = {
        "Reading stream renderer parameters:",
        "] USER_DATA\n",
        "] RENDERER_FLAGS - 8388608\n",
        "] FENCE_CALLBACK\n",
        "Finished reading parameters",
        "start. display dimensions: width 0 height 0, renderer flags: 0x800000",
    };
    // The flag lines follow the summary and come before the GL strings and the closing message.
    // Appending in this sequence matters because expectInOrder checks positions and not just
    // presence.
    lines.insert(lines.end(), kClearFlagLines.begin(), kClearFlagLines.end());
    lines.insert(lines.end(), {"GL strings; [", "Started renderer"});
    expectInOrder(r.log, lines);
    EXPECT_EQ(r.log.find("Skipping unknown"), std::string::npos);

    EXPECT_TRUE(tavoro_getRendererHolder());
    EXPECT_NE(::FrameBuffer::getFB(), nullptr);
    // The host renderer is what a start picks when EGL on EGL is off, which is why both variables
    // are cleared first. EglOnEglFromTheEnvironmentSelectsTheIndirectBackend covers the other
    // choice.
    EXPECT_EQ(cindraConfig_getCurrentRenderer(), SELECTED_RENDERER_HOST);
    EXPECT_EQ(std::string(getenv("TAVORO_EMU_HEADLESS")), "1");
    // A sample across both kinds of features. VirtioGpuFenceContexts is on because of the flag
    // 0x800000, the blob features are off because their bits are clear, and the ASTC values are
    // those of a start without a mode record.
    for (auto [feature, on] : std::initializer_list<std::pair<Feature, bool>>{
             {GLESDynamicVersion, true}, {MarketbayImage, true}, {Vulkan, true},
             {VirtioGpuFenceContexts, true}, {VulkanAstcLdrEmulation, true},
             {VulkanAstcLdrGpuDecompression, true}, {VulkanAstcTranscoding, false},
             {ExternalBlob, false}, {SystemBlob, false}, {VulkanYcbcrEmulation, true}}) {
        // The feature's name is added to the message because the loop would otherwise report the
        // same source line for all of them.
        EXPECT_EQ(isEnabled(feature), on) << featureName(feature);
    }
}

// A second start while the renderer runs is refused and changes nothing.
TEST_F(StreamRendererRunning, SecondStartWhileRunningIsRefused) {
    ASSERT_EQ(init(requiredParams(0x800000)).result, 0);
    // Holding the pointer keeps the first renderer alive, so the comparison at the end cannot
    // succeed through a new renderer placed at the same address.
    const cindra::RendererPtr first = tavoro_getRendererHolder().get();
    StreamRendererHostVisibleMemoryMaskEntry entry{};
    StreamRendererHostVisibleMemoryMask masks{&entry, 1};
    // The second list is chosen to leave traces if it were applied: 0x20 would turn Vulkan off,
    // 0xC00 would turn the blob features on, and the mask record would fill the list of host
    // visible memory masks. The checks below look for each of these traces.
    std::vector<StreamRendererParam> params = requiredParams(0x20 | 0xC00);
    params.push_back({STREAM_RENDERER_PARAM_HOST_VISIBLE_MEMORY_MASK,
                      reinterpret_cast<uint64_t>(&masks)});
    const InitResult second = init(params);
    EXPECT_EQ(second.result, -1);
    EXPECT_EQ(severityOf(second.log, "a renderer is running already"), 'E') << second.log;
    // The refusal comes before the records are read, so the parameter echo must be missing
    // altogether.
    EXPECT_EQ(second.log.find("Reading stream renderer parameters:"), std::string::npos);
    EXPECT_TRUE(isEnabled(Vulkan));
    EXPECT_FALSE(isEnabled(ExternalBlob));
    EXPECT_TRUE(cindra::hostVisibleMemoryMasks().empty());
    EXPECT_EQ(tavoro_getRendererHolder().get(), first);
}

// The names of this process's threads, sorted.
std::vector<std::string> threadNames() {
    // Linux lists each thread of the process as a directory under /proc/self/task, with the
    // thread's name in its comm file. A thread that ends between the listing and the read gives an
    // empty name but is still counted.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The exports linked into this test, held as a monitor holds the library's.
void linkExports(nimbrel::demo::BackendLibrary* lib) {
// The export list applies this macro to each name it holds, so stream_renderer_context_create
// becomes an assignment of &::stream_renderer_context_create to the member of the same name. The
// leading :: selects the global function from inside this namespace.
#define NIMBREL_LINK_EXPORT(name) lib->name = &::name;
    NIMBREL_BACKEND_EXPORTS(NIMBREL_LINK_EXPORT)
#undef NIMBREL_LINK_EXPORT
}

// Draws the demo scene through a pipe of context 1 into colour buffer resource 101 (memory
// `frame`), both left alive as a monitor leaves them at tear-down; the pixels read back.
std::vector<uint8_t> drawScene(nimbrel::demo::BackendLibrary& lib,
                               nimbrel::demo::GuestMemory& frame) {
    using nimbrel::demo::kSceneSize;
    // The context comes first because the attach call and the scene both refer to it by its id, 1.
    EXPECT_EQ(lib.stream_renderer_context_create(1, 5, "scene", 0), 0);
    VirtioGpuResourceCreateArgs args{};
    args.handle = 101;
    args.target = 2;
    args.format = 67;  // RGBA8
    args.bind = 0x2;
    args.width = kSceneSize;
    args.height = kSceneSize;
    args.depth = 1;
    args.array_size = 1;
    // The guest memory is handed over here as the resource's backing. The read back at the end
    // depends on it.
    EXPECT_EQ(lib.stream_renderer_resource_create(&args, frame.iovecs.data(), frame.count()), 0);
    // The resource has to be attached before the scene is streamed, since the scene is drawn
    // through context 1 into resource 101.
    lib.stream_renderer_ctx_attach_resource(1, 101);
    EXPECT_EQ(nimbrel::demo::streamTriangleScene(lib, 1, 100, 101), "");
    VirtioGpuBox box{0, 0, 0, kSceneSize, kSceneSize, 1};
    // No iovecs are passed with the transfer, so the pixels land in the backing given at creation.
    // That is why the function can return the bytes of `frame`. The box covers the whole surface.
    EXPECT_EQ(lib.stream_renderer_transfer_read_iov(101, 1, 0, 0, 0, &box, 0, nullptr, 0), 0);
    return frame.bytes;
}

// After tear-down a start begins afresh, with the new parameters, and renders the same scene
// into the same resource ids; tear-down with live channels joins their render threads (and,
// under the sanitizer build, leaks nothing).
TEST(StreamRendererInit, StartAfterTeardownBeginsAfresh) {
    using nimbrel::demo::kSceneSize;
    nimbrel::demo::BackendLibrary lib;
    linkExports(&lib);
    // Four bytes for each pixel. The two frames are built with different second arguments, yet the
    // pixels read back through them are expected to be equal.
    nimbrel::demo::GuestMemory firstFrame(kSceneSize * kSceneSize * 4, {1, 4095});
    nimbrel::demo::GuestMemory secondFrame(kSceneSize * kSceneSize * 4, {7});

    ASSERT_EQ(init(requiredParams(0x800000)).result, 0);
    const std::vector<uint8_t> firstScene = drawScene(lib, firstFrame);
    // The triangle's red over the blue clear.
    const size_t centre = (kSceneSize / 2 * kSceneSize + kSceneSize / 2) * 4;
    EXPECT_EQ(std::vector<uint8_t>(firstScene.begin() + centre, firstScene.begin() + centre + 4),
              (std::vector<uint8_t>{255, 0, 0, 255}));
    EXPECT_EQ(std::vector<uint8_t>(firstScene.begin(), firstScene.begin() + 4),
              (std::vector<uint8_t>{0, 0, 255, 255}));
    // Three more channels are opened and kept open, so the tear-down has to deal with channels
    // that are still in use.
    cindra::RendererPtr first = tavoro_getRendererHolder().get();
    std::vector<std::shared_ptr<cindra::RenderChannelImpl>> channels;
    for (int i = 0; i < 3; ++i) channels.push_back(first->createRenderChannel(nullptr));
    ASSERT_TRUE(channels.back());

    // The weak pointer observes the renderer without keeping it alive. The local strong pointer
    // must be dropped as well, or the renderer could not go away and the expired() check below
    // would fail.
    const std::weak_ptr<cindra::Renderer> firstAlive = first;
    first.reset();
    stream_renderer_teardown();
    EXPECT_FALSE(tavoro_getRendererHolder());
    // The test's own channel references outlive the tear-down and are released only here, before
    // the renderer is expected to be gone.
    channels.clear();
    EXPECT_TRUE(firstAlive.expired());
    // Baseline for the second round. Some threads outlive a tear-down, so the later comparison is
    // made against this list and not against zero.
    const std::vector<std::string> threadsAfterTeardown = threadNames();

    // The new flags differ from the first ones in both directions: they set the blob bits and drop
    // 0x800000. ExternalBlob on and VirtioGpuFenceContexts off then show that nothing of the first
    // start's parameters remained.
    const InitResult again = init(requiredParams(0xC00));
    ASSERT_EQ(again.result, 0) << again.log;
    expectInOrder(again.log, {"Reading stream renderer parameters:", "use external blob? 1",
                              "Started renderer"});
    EXPECT_TRUE(tavoro_getRendererHolder());
    EXPECT_NE(::FrameBuffer::getFB(), nullptr);
    EXPECT_TRUE(isEnabled(ExternalBlob));
    EXPECT_FALSE(isEnabled(VirtioGpuFenceContexts));
    // Uses context 1 and resource 101 again. Creating them would be expected to succeed only if
    // the first tear-down had released these ids.
    EXPECT_EQ(drawScene(lib, secondFrame), firstScene);
    // The second renderer's channels are joined too: nothing is left beyond what the first
    // tear-down left (the frame buffer's and Mesa's own threads).
    cindra::RendererPtr second = tavoro_getRendererHolder().get();
    for (int i = 0; i < 3; ++i) channels.push_back(second->createRenderChannel(nullptr));
    ASSERT_TRUE(channels.back());
    second.reset();
    // Proves that the thread count reacts to a running renderer with open channels. Without this
    // check, the equality after the tear-down could hold for a count that never changes.
    EXPECT_GT(threadNames().size(), threadsAfterTeardown.size());
    stream_renderer_teardown();
    channels.clear();
    EXPECT_EQ(threadNames().size(), threadsAfterTeardown.size());
}

// The accepted counterpart of the -2 refusal: 0xC00 is 0x800 together with 0x400, and the added
// bit is the external blob flag that the system blob flag needs.
TEST_F(StreamRendererRunning, BothBlobFlagsTurnOnBothBlobFeatures) {
    const InitResult r = init(requiredParams(0xC00));
    ASSERT_EQ(r.result, 0) << r.log;
    expectInOrder(r.log, {"use external blob? 1", "use system blob? 1", "Started renderer"});
    EXPECT_TRUE(isEnabled(ExternalBlob));
    EXPECT_TRUE(isEnabled(SystemBlob));
    EXPECT_FALSE(isEnabled(VirtioGpuFenceContexts));
}

// Goes on to a full start, unlike the refused case with the same environment, because the backend
// choice is read after the start has succeeded.
TEST_F(StreamRendererRunning, EglOnEglFromTheEnvironmentSelectsTheIndirectBackend) {
    setenv("TAVORO_EGL_ON_EGL", "1", 1);
    unsetenv("TAVORO_NIMBREL_EGL");
    const InitResult r = init(requiredParams(0x800000));
    ASSERT_EQ(r.result, 0) << r.log;
    expectInOrder(r.log, {"egl2egl enabled? 1", "Started renderer"});
    EXPECT_EQ(cindraConfig_getCurrentRenderer(), SELECTED_RENDERER_CORVANE_INDIRECT);
    EXPECT_EQ(std::string(getenv("TAVORO_NIMBREL_EGL")), "1");
}

// Never counted on to run: the test compares its address with the one stored in the metrics
// callbacks.
void countInstantEvent(int64_t) {}

// Every optional key takes effect on a start that succeeds.
TEST_F(StreamRendererRunning, OptionalKeysTakeEffect) {
    // Two entries with different masks, so that the lookup by UUID further down has to pick the
    // right one. Device bytes of 1 and driver bytes of 2 match the first entry, which gives 0x3
    // and not 0x10.
    StreamRendererHostVisibleMemoryMaskEntry entries[2] = {};
    memset(entries[0].deviceUUID, 1, 16);
    memset(entries[0].driverUUID, 2, 16);
    entries[0].memoryTypeMask = 0x3;
    entries[1].memoryTypeMask = 0x10;
    StreamRendererHostVisibleMemoryMask masks{entries, 2};
    // One block of 32 bytes carries two UUIDs: bytes 0 to 15 are the device's and bytes 16 to 31
    // the driver's. Filling it with its own indices makes the split visible, so the device's last
    // byte must be 15 and the driver's first byte 16.
    uint8_t gpu[32];
    for (int i = 0; i < 32; ++i) gpu[i] = static_cast<uint8_t>(i);
    std::vector<StreamRendererParam> params = requiredParams(0x200 | 0x8);
    // Several records carry the address of a local or of a literal as their value. Those objects
    // have to stay alive while start-up reads them, which the scope of this test ensures.
    params.insert(params.end(), {
        {STREAM_RENDERER_PARAM_WIN0_WIDTH, 320},
        {STREAM_RENDERER_PARAM_WIN0_HEIGHT, 240},
        {STREAM_RENDERER_PARAM_HOST_VISIBLE_MEMORY_MASK, reinterpret_cast<uint64_t>(&masks)},
        {STREAM_RENDERER_PARAM_RENDERING_GPU, reinterpret_cast<uint64_t>(gpu)},
        {STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT,
         reinterpret_cast<uint64_t>(&countInstantEvent)},
        {STREAM_RENDERER_PARAM_ASTC_EMULATION_MODE, 1},
        {STREAM_RENDERER_PARAM_ENABLE_ASTC_EMULATION_IN_MORVEL, 1},
        {STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH,
         reinterpret_cast<uint64_t>("/tmp/gpu-memory-report")},
        {STREAM_RENDERER_PARAM_NATIVE_VULKAN_BLOCKLIST, reinterpret_cast<uint64_t>("x y")},
    });
    const InitResult r = init(params);
    ASSERT_EQ(r.result, 0) << r.log;
    expectInOrder(r.log, {"] WIN0_WIDTH - 320\n", "] WIN0_HEIGHT - 240\n",
                          "] STREAM_RENDERER_PARAM_HOST_VISIBLE_MEMORY_MASK\n",
                          "HOST_VISIBLE_MEMORY_MASK: 0 - 0x3", "HOST_VISIBLE_MEMORY_MASK: 1 - 0x10",
                          "] STREAM_RENDERER_PARAM_RENDERING_GPU\n",
                          "] ASTC_EMULATION_MODE - 1\n",
                          "] STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH\n",
                          "] NATIVE_VULKAN_BLOCKLIST - x y\n",
                          "start. display dimensions: width 320 height 240, renderer flags: 0x208",
                          "surfaceless? 1", "OpenGL ES 3.1 enabled? 1",
                          "Started renderer"});
    EXPECT_EQ(cindra::hostVisibleMemoryMasks().size(), 2u);
    uint8_t device[16], driver[16];
    memset(device, 1, 16);
    memset(driver, 2, 16);
    EXPECT_EQ(cindra::hostVisibleMemoryMaskFor(device, driver), 0x3u);
    // The optional has to hold a value before it is dereferenced in the next two checks.
    ASSERT_TRUE(cindra::preferredDeviceUuid());
    EXPECT_EQ((*cindra::preferredDeviceUuid())[15], 15);
    EXPECT_EQ((*cindra::preferredDriverUuid())[0], 16);
    EXPECT_EQ(tavoro::base::metricsCallbacks().addInstantEvent.load(), &countInstantEvent);
    EXPECT_EQ(cindra::vkAbortMemoryLogPath(), "/tmp/gpu-memory-report");
    EXPECT_TRUE(cindra::isOnNativeVulkanBlocklist("y"));
    // ASTC mode 1 turns the emulation off and leaves GPU decompression on, as the "1" row of
    // AstcModes shows. The emulation in MORVEL comes from a record of its own.
    EXPECT_FALSE(isEnabled(VulkanAstcLdrEmulation));
    EXPECT_TRUE(isEnabled(VulkanAstcLdrGpuDecompression));
    EXPECT_TRUE(isEnabled(VulkanAstcLdrEmulationInMORVEL));
    EXPECT_FALSE(isEnabled(MarketbayImage));
    EXPECT_FALSE(isEnabled(VirtioGpuFenceContexts));
}

// 0x400020 combines 0x400000, which asks for the native swapchain, with 0x20, which turns Vulkan
// off. The call is made directly and not through init(), because EXPECT_DEATH matches the message
// against the child's stderr. The start runs in that child, so no renderer is left here to tear
// down.
TEST(StreamRendererInitDeathTest, NativeSwapchainWithVulkanDisabledEndsTheProcess) {
    const std::vector<StreamRendererParam> params = requiredParams(0x400020);
    EXPECT_DEATH(stream_renderer_init(params.data(), params.size()),
                 "can't enable vulkan native swapchain, Vulkan is disabled");
}

TEST(StartupFeatures, AstcModes) {
    struct Row {
        const char* name;
        std::vector<uint64_t> modes;
        bool emulation, gpuDecompression, transcoding;
    };
    // Modes add up within a row instead of replacing one another. In "4 then 1", mode 4 turns
    // transcoding on and mode 1 then clears only the emulation, giving false, true, true. In "2
    // then 1", mode 2 has already cleared GPU decompression and mode 1 does not bring it back.
    // Values outside 1 to 4 leave the defaults.
    const Row rows[] = {
        {"absent", {}, true, true, false},
        {"1", {1}, false, true, false},
        {"2", {2}, true, false, false},
        {"3", {3}, true, true, false},
        {"4", {4}, true, true, true},
        {"5 ignored", {5}, true, true, false},
        {"0 ignored", {0}, true, true, false},
        {"4 then 1", {4, 1}, false, true, true},
        {"2 then 1", {2, 1}, false, false, false},
    };
    for (const Row& row : rows) {
        AstcChoice choice;
        for (uint64_t mode : row.modes) choice.applyMode(mode);
        EXPECT_EQ(choice.emulation, row.emulation) << row.name;
        EXPECT_EQ(choice.gpuDecompression, row.gpuDecompression) << row.name;
        EXPECT_EQ(choice.transcoding, row.transcoding) << row.name;

        // The same choice is passed on to the features. All rows share one process, so this also
        // checks that features are cleared again: transcoding is on after "4 then 1" and has to be
        // off after "2 then 1".
        FeatureInputs inputs;
        inputs.astc = choice;
        setStartupFeatures(inputs);
        EXPECT_EQ(isEnabled(VulkanAstcLdrEmulation), row.emulation) << row.name;
        EXPECT_EQ(isEnabled(VulkanAstcLdrGpuDecompression), row.gpuDecompression) << row.name;
        EXPECT_EQ(isEnabled(VulkanAstcTranscoding), row.transcoding) << row.name;
    }
}

// Every feature start-up sets, for flags that turn each flag-driven one on and off.
TEST(StartupFeatures, TableValuesByFlags) {
    // Features whose value does not depend on the flags. They are checked again for each row
    // below, so a flag that disturbed one of them would be noticed.
    const std::vector<std::pair<Feature, bool>> fixed = {
        {GLPipeChecksum, false},       {GLESDynamicVersion, true},
        {GLDMA, false},                {GLAsyncSwap, false},
        {RefCountPipe, false},         {NoDelayCloseColorBuffer, true},
        {NativeTextureDecompression, false}, {GLDirectMem, false},
        {VulkanSnapshots, false},      {VulkanNullOptionalStrings, true},
        {VulkanShaderFloat16Int8, true}, {HostComposition, true},
        {VulkanIgnoredHandles, true},  {VirtioGpuNext, true},
        {VirtioGpuNativeSync, true},   {VulkanQueueSubmitWithCommands, true},
        {VulkanBatchedDescriptorSetUpdate, true}, {VulkanAuxCommandMemory, false},
        {VulkanYcbcrEmulation, true},  {VulkanEtc2Emulation, false},
    };
    struct Row {
        uint32_t flags;
        bool marketbay, vulkan, morvel, swapchain, fenceContexts, compose, external, system;
    };
    // One flag may drive more than one feature: 0x400000 turns on the native swapchain and compose
    // together. Others work downwards, as 0x200 clears MarketbayImage and 0x20 clears Vulkan. The
    // columns follow the order of the bool members in Row.
    const Row rows[] = {
        {0x0, true, true, false, false, false, false, false, false},
        {0x200, false, true, false, false, false, false, false, false},
        {0x20, true, false, false, false, false, false, false, false},
        {0x200000, true, true, true, false, false, false, false, false},
        {0x400000, true, true, false, true, false, true, false, false},
        {0x800000, true, true, false, false, true, false, false, false},
        {0xC00, true, true, false, false, false, false, true, true},
        {0x400, true, true, false, false, false, false, true, false},
    };
    // Bits start-up does not decide are left alone.
    setFeatureBit(ForceMORVEL, true);
    // The rows run one after another on the same feature state, so each call must also switch off
    // what the row before switched on.
    for (const Row& row : rows) {
        FeatureInputs inputs;
        inputs.rendererFlags = row.flags;
        // This input is separate from the flags. It is tied to the 0x200 row only so that one row
        // has it on and the others off.
        inputs.astcEmulationInGuestDriver = row.flags == 0x200;
        setStartupFeatures(inputs);
        const std::string at = "flags " + std::to_string(row.flags);
        for (const auto& [feature, on] : fixed) {
            EXPECT_EQ(isEnabled(feature), on) << featureName(feature) << " " << at;
        }
        EXPECT_EQ(isEnabled(MarketbayImage), row.marketbay) << at;
        EXPECT_EQ(isEnabled(Vulkan), row.vulkan) << at;
        EXPECT_EQ(isEnabled(GuestUsesMorvel), row.morvel) << at;
        EXPECT_EQ(isEnabled(VulkanNativeSwapchain), row.swapchain) << at;
        EXPECT_EQ(isEnabled(VirtioGpuFenceContexts), row.fenceContexts) << at;
        EXPECT_EQ(isEnabled(VirtioGpuCompose), row.compose) << at;
        EXPECT_EQ(isEnabled(ExternalBlob), row.external) << at;
        EXPECT_EQ(isEnabled(SystemBlob), row.system) << at;
        EXPECT_EQ(isEnabled(VulkanAstcLdrEmulationInMORVEL), row.flags == 0x200) << at;
        EXPECT_TRUE(isEnabled(ForceMORVEL)) << at;
    }
}

}  // namespace
}  // namespace nimbrel::startup
