#include "stream-servers/StreamRendererInit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkHostSettings.h"

struct StreamRendererParam {
    uint64_t key;
    uint64_t value;
};
extern "C" int stream_renderer_init(const StreamRendererParam* params, uint64_t numParams);

namespace nimbrel::startup {
namespace {

using namespace tavoro::featurecontrol;

// Each case runs in a process of its own (ctest runs them one by one), so the process-wide state
// start-up writes is fresh in every case.

int fenceCookie;
void fenceCallback(void*, const void*) {}

std::vector<StreamRendererParam> requiredParams(uint64_t flags) {
    return {{1, reinterpret_cast<uint64_t>(&fenceCookie)},
            {2, flags},
            {3, reinterpret_cast<uint64_t>(&fenceCallback)}};
}

struct InitResult {
    int result;
    std::string log;
};

InitResult init(const std::vector<StreamRendererParam>& params) {
    testing::internal::CaptureStderr();
    const int result = stream_renderer_init(params.data(), params.size());
    return {result, testing::internal::GetCapturedStderr()};
}

// Checks that every line of `lines` appears in `log`, in this order.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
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

bool anyStartupFeatureSet() {
    for (Feature f : {GLESDynamicVersion, MarketbayImage, NoDelayCloseColorBuffer, Vulkan,
                      HostComposition, VirtioGpuNext, VulkanAstcLdrEmulation, VulkanYcbcrEmulation,
                      ExternalBlob, SystemBlob}) {
        if (isEnabled(f)) return true;
    }
    return false;
}

TEST(StreamRendererInit, EmptyListNamesTheThreeRequiredKeys) {
    const InitResult r = init({});
    EXPECT_EQ(r.result, -1);
    expectInOrder(r.log, {"Reading stream renderer parameters:", "Finished reading parameters",
                          "Missing required parameters:"});
    for (const char* name : {"] USER_DATA\n", "] RENDERER_FLAGS\n", "] FENCE_CALLBACK\n"}) {
        EXPECT_NE(r.log.find(name), std::string::npos) << name << "\n" << r.log;
    }
    expectInOrder(r.log, {"Missing required parameters:", "Failing initialization intentionally"});
    EXPECT_EQ(severityOf(r.log, "Missing required parameters:"), 'E');
    EXPECT_EQ(r.log.find("start. display"), std::string::npos);
    EXPECT_FALSE(anyStartupFeatureSet());

    // A null list with a count is the same.
    EXPECT_EQ(stream_renderer_init(nullptr, 3), -1);
}

TEST(StreamRendererInit, MissingOneKeyNamesOnlyThatKey) {
    std::vector<StreamRendererParam> params = requiredParams(0x800000);
    params.erase(params.begin() + 1);
    const InitResult r = init(params);
    EXPECT_EQ(r.result, -1);
    expectInOrder(r.log, {"Missing required parameters:", "] RENDERER_FLAGS\n",
                          "Failing initialization intentionally"});
    const std::string errors = r.log.substr(r.log.find("Missing required parameters:"));
    EXPECT_EQ(errors.find("] USER_DATA\n"), std::string::npos) << errors;
}

// The echo of each record, the unknown keys, and the system blob refusal, which comes after the
// parameters and the environment and before any feature.
TEST(StreamRendererInit, SystemBlobWithoutExternalBlobIsRefusedBeforeAnyFeature) {
    unsetenv("TAVORO_EGL_ON_EGL");
    unsetenv("TAVORO_NIMBREL_EGL");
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
    EXPECT_EQ(severityOf(r.log, "Skipping unknown parameter key"), 'E');
    EXPECT_EQ(severityOf(r.log, "USE_EXTERNAL_BLOB must be on"), 'I');
    EXPECT_FALSE(anyStartupFeatureSet());
    EXPECT_EQ(cindra::nativeVulkanBlocklist(), (std::vector<std::string>{"gameA", "gameB"}));
    EXPECT_EQ(std::string(getenv("TAVORO_EMU_HEADLESS")), "1");
    EXPECT_EQ(getenv("TAVORO_NIMBREL_EGL"), nullptr);
}

TEST(StreamRendererInit, EglOnEglFromTheEnvironmentIsLoggedAndExported) {
    setenv("TAVORO_EGL_ON_EGL", "1", 1);
    unsetenv("TAVORO_NIMBREL_EGL");
    const InitResult r = init(requiredParams(0x800));
    EXPECT_EQ(r.result, -2);
    expectInOrder(r.log, {"egl2egl enabled? 1"});
    EXPECT_EQ(std::string(getenv("TAVORO_NIMBREL_EGL")), "1");
}

TEST(StreamRendererInit, NimbrelEglTurnsOnEglOnEglAndTheLogVariables) {
    unsetenv("TAVORO_EGL_ON_EGL");
    setenv("TAVORO_NIMBREL_EGL", "1", 1);
    const InitResult r = init(requiredParams(0x800));
    EXPECT_EQ(r.result, -2);
    expectInOrder(r.log, {"egl2egl enabled? 1"});
    for (const char* name : {"TAVORO_EGL_ON_EGL", "TAVORO_CINDRA_LOG_PRINT", "TAVORO_CINDRA_VERBOSE"}) {
        ASSERT_NE(getenv(name), nullptr) << name;
        EXPECT_EQ(std::string(getenv(name)), "1") << name;
    }
}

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
    for (const Row& row : rows) {
        FeatureInputs inputs;
        inputs.rendererFlags = row.flags;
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
