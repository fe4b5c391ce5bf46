// The monitor's start-up call: reads the parameters, refuses contradictory renderer flags, and
// brings the renderer up in one fixed order.

#include "stream-servers/StreamRendererInit.h"

#include <cinttypes>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/Export.h"
#include "base/Log.h"
#include "base/Metrics.h"
#include "base/System.h"
#include "gl-host-common/CindraConfig.h"
#include "gl-host-common/FeatureControl.h"
#include "host-common/AsgSettings.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/NimbrelBackendInitOverride.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkHostSettings.h"

namespace nimbrel::startup {

using tavoro::featurecontrol::Feature;

void AstcChoice::applyMode(uint64_t mode) {
    switch (mode) {
        case 1:
            emulation = false;
            break;
        case 2:
            emulation = true;
            gpuDecompression = false;
            transcoding = false;
            break;
        case 3:
            emulation = true;
            gpuDecompression = true;
            transcoding = false;
            break;
        case 4:
            emulation = true;
            gpuDecompression = true;
            transcoding = true;
            break;
        default:
            break;
    }
}

namespace {

// Renderer flag bits start-up reads.
constexpr uint32_t kEgl2Egl = 0x1;
constexpr uint32_t kSurfaceless = 0x8;
constexpr uint32_t kVulkanDisabled = 0x20;
constexpr uint32_t kGles31Enabled = 0x200;
constexpr uint32_t kUseExternalBlob = 0x400;
constexpr uint32_t kUseSystemBlob = 0x800;
constexpr uint32_t kGuestUsingMorvel = 0x200000;
constexpr uint32_t kHostNativeSwapchain = 0x400000;
constexpr uint32_t kAsyncFences = 0x800000;

// Parameter keys.
enum Key : uint64_t {
    kUserData = 1,
    kRendererFlags = 2,
    kFenceCallback = 3,
    kWin0Width = 4,
    kWin0Height = 5,
    kHostVisibleMemoryMask = 8,
    kRenderingGpu = 9,
    kAstcEmulationMode = 1100001,
    kAstcEmulationInGuestDriver = 1100002,
    kVkAbortMemoryLogPath = 1100003,
    kNativeVulkanBlocklist = 1100004,
};

struct HostVisibleMemoryMaskList {
    const cindra::HostVisibleMemoryMaskEntry* entries;
    uint64_t count;
};

}  // namespace

void setStartupFeatures(const FeatureInputs& in) {
    using namespace tavoro::featurecontrol;
    const uint32_t flags = in.rendererFlags;
    const std::pair<Feature, bool> values[] = {
        {GLPipeChecksum, false},
        {GLESDynamicVersion, true},
        {MarketbayImage, !(flags & kGles31Enabled)},
        {GLDMA, false},
        {GLAsyncSwap, false},
        {RefCountPipe, false},
        {NoDelayCloseColorBuffer, true},
        {NativeTextureDecompression, false},
        {GLDirectMem, false},
        {Vulkan, !(flags & kVulkanDisabled)},
        {VulkanSnapshots, false},
        {VulkanNullOptionalStrings, true},
        {VulkanShaderFloat16Int8, true},
        {HostComposition, true},
        {VulkanIgnoredHandles, true},
        {VirtioGpuNext, true},
        {VirtioGpuNativeSync, true},
        {GuestUsesMorvel, (flags & kGuestUsingMorvel) != 0},
        {VulkanQueueSubmitWithCommands, true},
        {VulkanNativeSwapchain, (flags & kHostNativeSwapchain) != 0},
        {VulkanBatchedDescriptorSetUpdate, true},
        {VirtioGpuFenceContexts, (flags & kAsyncFences) != 0},
        {VirtioGpuCompose, (flags & kHostNativeSwapchain) != 0},
        {VulkanAstcLdrEmulation, in.astc.emulation},
        {VulkanAstcLdrEmulationInMORVEL, in.astcEmulationInGuestDriver},
        {VulkanAstcLdrGpuDecompression, in.astc.gpuDecompression},
        {VulkanAstcTranscoding, in.astc.transcoding},
        {ExternalBlob, (flags & kUseExternalBlob) != 0},
        {SystemBlob, (flags & kUseSystemBlob) != 0},
        {VulkanAuxCommandMemory, false},
    };
    for (const auto& [feature, on] : values) setFeatureBit(feature, on);
    setStreamRendererFeatureDefaults();
}

}  // namespace nimbrel::startup

namespace {

using namespace nimbrel::startup;

bool isOne(const char* name) { return tavoro::base::getEnvironmentVariable(name) == "1"; }

}  // namespace

struct StreamRendererParam {
    uint64_t key;
    uint64_t value;
};

extern "C" NIMBREL_EXPORT int stream_renderer_init(const StreamRendererParam* params,
                                                   uint64_t numParams) {
    // Step 2: the parameter tables.
    std::set<uint64_t> missing = {kUserData, kRendererFlags, kFenceCallback};
    const std::map<uint64_t, const char*> names = {
        {kUserData, "USER_DATA"},
        {kRendererFlags, "RENDERER_FLAGS"},
        {kFenceCallback, "FENCE_CALLBACK"},
        {kWin0Width, "WIN0_WIDTH"},
        {kWin0Height, "WIN0_HEIGHT"},
        {kHostVisibleMemoryMask, "STREAM_RENDERER_PARAM_HOST_VISIBLE_MEMORY_MASK"},
        {kRenderingGpu, "STREAM_RENDERER_PARAM_RENDERING_GPU"},
        {tavoro::base::METRICS_CALLBACK_ADD_INSTANT_EVENT, "METRICS_CALLBACK_ADD_INSTANT_EVENT"},
        {tavoro::base::METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR,
         "METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR"},
        {tavoro::base::METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC,
         "METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC"},
        {tavoro::base::METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT,
         "METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT"},
        {tavoro::base::METRICS_CALLBACK_SET_ANNOTATION, "METRICS_CALLBACK_SET_ANNOTATION"},
        {tavoro::base::METRICS_CALLBACK_ABORT, "METRICS_CALLBACK_ABORT"},
        {kAstcEmulationMode, "ASTC_EMULATION_MODE"},
        {kAstcEmulationInGuestDriver, "ENABLE_ASTC_EMULATION_IN_MORVEL"},
        {kVkAbortMemoryLogPath, "STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH"},
        {kNativeVulkanBlocklist, "NATIVE_VULKAN_BLOCKLIST"},
    };
    const std::set<uint64_t> integerKeys = {kRendererFlags, kWin0Width, kWin0Height};
    const std::set<uint64_t> stringKeys = {kNativeVulkanBlocklist};

    void* cookie = nullptr;
    uint32_t flags = 0;
    uint64_t fenceCallback = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    FeatureInputs features;

    // Steps 3 to 5: read the records in the order given.
    INFO("Reading stream renderer parameters:");
    for (uint64_t i = 0; params && i < numParams; ++i) {
        const uint64_t key = params[i].key;
        const uint64_t value = params[i].value;
        const auto named = names.find(key);
        const std::string name = named != names.end()
                                     ? std::string(named->second)
                                     : "Unknown param with key=" + std::to_string(key);
        if (integerKeys.count(key) || value <= 4096) {
            INFO("%s - %llu", name.c_str(), static_cast<unsigned long long>(value));
        } else if (stringKeys.count(key)) {
            INFO("%s - %s", name.c_str(), reinterpret_cast<const char*>(value));
        } else {
            INFO("%s", name.c_str());
        }
        missing.erase(key);

        switch (key) {
            case kUserData:
                cookie = reinterpret_cast<void*>(value);
                break;
            case kRendererFlags:
                flags = static_cast<uint32_t>(value);
                break;
            case kFenceCallback:
                fenceCallback = value;
                break;
            case kWin0Width:
                width = static_cast<uint32_t>(value);
                break;
            case kWin0Height:
                height = static_cast<uint32_t>(value);
                break;
            case kHostVisibleMemoryMask: {
                const auto* list = reinterpret_cast<const HostVisibleMemoryMaskList*>(value);
                for (uint64_t e = 0; list && list->entries && e < list->count; ++e) {
                    cindra::addHostVisibleMemoryMask(list->entries[e]);
                    INFO("HOST_VISIBLE_MEMORY_MASK: %d - %#x", static_cast<int>(e),
                         list->entries[e].memoryTypeMask);
                }
                break;
            }
            case kRenderingGpu:
                if (value) {
                    const auto* uuids = reinterpret_cast<const uint8_t*>(value);
                    cindra::setPreferredRenderingGpu(uuids, uuids + VK_UUID_SIZE);
                }
                break;
            case tavoro::base::METRICS_CALLBACK_ADD_INSTANT_EVENT:
            case tavoro::base::METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR:
            case tavoro::base::METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC:
            case tavoro::base::METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT:
            case tavoro::base::METRICS_CALLBACK_SET_ANNOTATION:
            case tavoro::base::METRICS_CALLBACK_ABORT:
                tavoro::base::installMetricsCallback(key, reinterpret_cast<void*>(value));
                break;
            case kAstcEmulationMode:
                features.astc.applyMode(value);
                break;
            case kAstcEmulationInGuestDriver:
                features.astcEmulationInGuestDriver = value != 0;
                break;
            case kVkAbortMemoryLogPath:
                cindra::setVkAbortMemoryLogPath(value ? reinterpret_cast<const char*>(value)
                                                      : "");
                tavoro::base::addFatalCallback([] { cindra::requestVkMemoryReportOnAbort(); });
                break;
            case kNativeVulkanBlocklist:
                cindra::setNativeVulkanBlocklist(reinterpret_cast<const char*>(value));
                break;
            default:
                ERR("Skipping unknown parameter key: %llu. May need to upgrade nimbrel.",
                    static_cast<unsigned long long>(key));
                break;
        }
    }
    INFO("Finished reading parameters");

    // Step 6.
    if (!missing.empty()) {
        ERR("Missing required parameters:");
        for (uint64_t key : missing) ERR("%s", names.at(key));
        ERR("Failing initialization intentionally");
        return -1;
    }

    // Steps 7 and 8: the Vulkan error callbacks and the crash-time hooks.
    auto vkCallbacks = std::make_unique<cindra::VkCheckCallbacks>();
    vkCallbacks->onOutOfMemory = cindra::forwardVkOutOfMemory;
    vkCallbacks->onOutOfMemoryOnAllocation = cindra::forwardVkOutOfMemoryOnAllocation;
    cindra::setVkCheckCallbacks(std::move(vkCallbacks));
    cindra::installCrashHandlerOverride();

    INFO("start. display dimensions: width %u height %u, renderer flags: 0x%x", width, height,
         flags);

    // Step 10: the environment.
    if (isOne("TAVORO_NIMBREL_EGL")) {
        for (const char* name :
             {"TAVORO_EGL_ON_EGL", "TAVORO_CINDRA_LOG_PRINT", "TAVORO_CINDRA_VERBOSE"}) {
            tavoro::base::setEnvironmentVariable(name, "1");
        }
    }
    tavoro::base::setEnvironmentVariable("TAVORO_EMU_HEADLESS", "1");
    const bool eglOnEgl = isOne("TAVORO_EGL_ON_EGL") || (flags & kEgl2Egl);
    if (eglOnEgl) {
        tavoro::base::setEnvironmentVariable("TAVORO_NIMBREL_EGL", "1");
        tavoro::base::setEnvironmentVariable("TAVORO_EGL_ON_EGL", "1");
    }

    // Step 11: the nine flag lines.
    const auto bit = [flags](uint32_t mask) { return (flags & mask) ? 1 : 0; };
    INFO("Vulkan enabled? %d", 1 - bit(kVulkanDisabled));
    INFO("egl2egl enabled? %d", eglOnEgl ? 1 : 0);
    INFO("surfaceless? %d", bit(kSurfaceless));
    INFO("OpenGL ES 3.1 enabled? %d", bit(kGles31Enabled));
    INFO("use external blob? %d", bit(kUseExternalBlob));
    INFO("use system blob? %d", bit(kUseSystemBlob));
    INFO("guest using MORVEL? %d", bit(kGuestUsingMorvel));
    INFO("use Vulkan native swapchain on the host? %d", bit(kHostNativeSwapchain));
    INFO("sending compose commands over virtio-gpu? %d", bit(kHostNativeSwapchain));

    // Step 12.
    if ((flags & kUseSystemBlob) && !(flags & kUseExternalBlob)) {
        INFO("USE_EXTERNAL_BLOB must be on with USE_SYSTEM_BLOB");
        return -2;
    }

    // Steps 13 and 14.
    features.rendererFlags = flags;
    setStartupFeatures(features);
    if ((flags & kHostNativeSwapchain) && (flags & kVulkanDisabled)) {
        NIMBREL_FATAL_GENERIC() << "can't enable vulkan native swapchain, Vulkan is disabled";
    }

    // Steps 15 to 18: the Vulkan loader, the ring sizes, the agents and the GPU mode.
    vkDispatch(false);
    tavoro::emulation::asg::getAsgSettings() = {1048576, 262144, 524288, 10000};
    tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
    CindraConfig config{};
    cindraConfig_init(&config, true, "auto", eglOnEgl ? "corvane_indirect" : "host", 64,
                      (flags & kSurfaceless) != 0, false, false, 0, true);
    cindraConfig_exportBackendEnv(&config);

    (void)cookie;
    (void)fenceCallback;
    INFO("Started renderer");
    return 0;
}
