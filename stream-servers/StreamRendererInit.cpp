// The monitor's start-up call: reads the parameters, refuses contradictory renderer flags, and
// brings the renderer up in one fixed order.

#include "stream-servers/StreamRendererInit.h"

#include <cstdlib>
#include <cstring>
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
#include "gl-host-common/opengles.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/AsgSettings.h"
#include "host-common/GraphicsAgents.h"
#include "nimbrel/virtio_gpu.h"
#include "stream-servers/CindraPipe.h"
#include "stream-servers/NimbrelBackendInitOverride.h"
#include "stream-servers/PipeRendererServices.h"
#include "stream-servers/RefcountPipe.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"
#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkHostSettings.h"

namespace nimbrel::startup {

// Modes 2 to 4 set all three fields, so they don't depend on what was there before. Mode 1 clears
// only emulation: applied to the defaults it leaves true for GPU decompression and false for
// transcoding, and setStartupFeatures passes those on as they stand. Mode 3 restates the defaults.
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

// The flag bits start-up reads.
constexpr uint32_t kEgl2Egl = STREAM_RENDERER_FLAGS_EGL2EGL;
constexpr uint32_t kSurfaceless = STREAM_RENDERER_FLAGS_SURFACELESS;
constexpr uint32_t kVulkanDisabled = STREAM_RENDERER_FLAGS_VULKAN_DISABLED;
constexpr uint32_t kGles31Enabled = STREAM_RENDERER_FLAGS_GLES31_ENABLED;
constexpr uint32_t kUseExternalBlob = STREAM_RENDERER_FLAGS_USE_EXTERNAL_BLOB;
constexpr uint32_t kUseSystemBlob = STREAM_RENDERER_FLAGS_USE_SYSTEM_BLOB;
constexpr uint32_t kGuestUsingMorvel = STREAM_RENDERER_FLAGS_GUEST_USING_MORVEL;
constexpr uint32_t kHostNativeSwapchain = STREAM_RENDERER_FLAGS_HOST_NATIVE_SWAPCHAIN;
constexpr uint32_t kAsyncFences = STREAM_RENDERER_FLAGS_ASYNC_FENCES;

// The parameter reader copies mask entries from the monitor's type to the renderer's with memcpy,
// sizeof the target at a time. With unequal sizes that copy would run past an entry or leave part
// of one behind. Only the size is checked here; the field order of the two types has to be kept
// equal by hand.
static_assert(sizeof(StreamRendererHostVisibleMemoryMaskEntry) ==
              sizeof(cindra::HostVisibleMemoryMaskEntry));

}  // namespace

// Turns the flag bits and the ASTC choice into one table of feature and value, then writes it from
// top to bottom. It reads nothing but its argument, so tests can call it without starting a
// renderer.
void setStartupFeatures(const FeatureInputs& in) {
    using namespace tavoro::featurecontrol;
    const uint32_t flags = in.rendererFlags;
    // Two bits work in reverse: kGles31Enabled turns MarketbayImage off, and kVulkanDisabled turns
    // Vulkan off. With flags of 0 both features are therefore on, while ExternalBlob and
    // SystemBlob are off. kHostNativeSwapchain drives two entries, VulkanNativeSwapchain and
    // VirtioGpuCompose, which have to stay in step.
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

// Compares the whole text, so "true" or "01" counts as off.
bool isOne(const char* name) { return tavoro::base::getEnvironmentVariable(name) == "1"; }

// Values up to this one are echoed as numbers: no pointer of the monitor's lies that low.
constexpr uint64_t kLargestNumberValue = 4096;

// The environment variables start-up writes, with what each held before start-up wrote it, so
// that a later start reads the monitor's own environment rather than what an earlier start left
// there (its TAVORO_NIMBREL_EGL would turn the GL log's printing on from the second start on).
class StartupEnvironment {
public:
    // Several steps of one start may write the same variable. The monitor's value is saved at the
    // first write only, since by the second the environment already holds start-up's own text. The
    // written value is renewed each time, because restore compares against the latest write.
    void set(const char* name, const char* value) {
        auto [write, first] = mWrites.try_emplace(name);
        // Has to run before the variable is overwritten below; afterwards the monitor's value
        // could no longer be read.
        if (first) write->second.before = tavoro::base::getEnvironmentVariable(name);
        write->second.written = std::string(value);
        tavoro::base::setEnvironmentVariable(name, value);
    }
    // Puts back the monitor's value of every variable that still holds start-up's write; one
    // the monitor changed since keeps the monitor's value.
    void restore() {
        for (const auto& [name, write] : mWrites) {
            if (tavoro::base::getEnvironmentVariable(name) == write.written) {
                tavoro::base::setEnvironmentVariable(name, write.before);
            }
        }
        // Forgetting the writes makes the next set of each name count as a first one again, so it
        // saves what the monitor holds at that time.
        mWrites.clear();
    }

private:
    // The pair restore needs: what to put back, and what the variable must still hold for putting
    // it back to be right.
    struct Write {
        std::string before;
        std::string written;
    };
    std::map<std::string, Write> mWrites;
};

// The record has to outlast a single call, because one start's writes are undone by the next. It
// is allocated once and not deleted, so no destructor runs for it at process exit. The map has no
// lock of its own; stream_renderer_init uses it while holding startLock.
StartupEnvironment& startupEnvironment() {
    static StartupEnvironment* const sEnvironment = new StartupEnvironment();
    return *sEnvironment;
}

}  // namespace

// Returns 0 once the renderer runs. It returns -1 when a renderer is already up, a data pointer is
// implausibly low, a required key is missing or no renderer came up, and -2 for a system blob
// without an external one. Cookie, flags, fence callback and window size are gathered first and
// used later, while masks, GPU choice, callbacks and blocklist are handed on as their records are
// read.
extern "C" NIMBREL_EXPORT int stream_renderer_init(const StreamRendererParam* params,
                                                   uint64_t numParams) {
    // No renderer is required to be running here, as this is the call that brings one up.
    cindra::VirtioGpuEntryScope scope("stream_renderer_init", __LINE__, /*requireRunning=*/false);
    // Start-up runs once per renderer: a second call while one runs would repeat every step
    // under the live renderer. Tear-down empties the holder, after which a start begins afresh.
    static std::mutex startLock;
    // Held until the call returns, so of two calls made at once the second waits, then finds the
    // holder filled by the first and is refused. Checking the holder before taking the lock would
    // let both through.
    std::lock_guard<std::mutex> startGuard(startLock);
    if (tavoro_getRendererHolder()) {
        ERR("stream_renderer_init: a renderer is running already; tear it down first");
        return -1;
    }

    // The parameter tables.
    std::set<uint64_t> missing = {STREAM_RENDERER_PARAM_USER_DATA, STREAM_RENDERER_PARAM_RENDERER_FLAGS, STREAM_RENDERER_PARAM_FENCE_CALLBACK};
    // Used for the log only, with one tie to keep: the report of missing keys looks names up with
    // at(), which throws for an absent key. Any key added to the required set needs an entry here
    // too.
    const std::map<uint64_t, const char*> names = {
        {STREAM_RENDERER_PARAM_USER_DATA, "USER_DATA"},
        {STREAM_RENDERER_PARAM_RENDERER_FLAGS, "RENDERER_FLAGS"},
        {STREAM_RENDERER_PARAM_FENCE_CALLBACK, "FENCE_CALLBACK"},
        {STREAM_RENDERER_PARAM_WIN0_WIDTH, "WIN0_WIDTH"},
        {STREAM_RENDERER_PARAM_WIN0_HEIGHT, "WIN0_HEIGHT"},
        {STREAM_RENDERER_PARAM_HOST_VISIBLE_MEMORY_MASK, "STREAM_RENDERER_PARAM_HOST_VISIBLE_MEMORY_MASK"},
        {STREAM_RENDERER_PARAM_RENDERING_GPU, "STREAM_RENDERER_PARAM_RENDERING_GPU"},
        {STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT, "METRICS_CALLBACK_ADD_INSTANT_EVENT"},
        {STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR,
         "METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR"},
        {STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC,
         "METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC"},
        {STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT,
         "METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT"},
        {STREAM_RENDERER_PARAM_METRICS_CALLBACK_SET_ANNOTATION, "METRICS_CALLBACK_SET_ANNOTATION"},
        {STREAM_RENDERER_PARAM_METRICS_CALLBACK_ABORT, "METRICS_CALLBACK_ABORT"},
        {STREAM_RENDERER_PARAM_ASTC_EMULATION_MODE, "ASTC_EMULATION_MODE"},
        {STREAM_RENDERER_PARAM_ENABLE_ASTC_EMULATION_IN_MORVEL, "ENABLE_ASTC_EMULATION_IN_MORVEL"},
        {STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH, "STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH"},
        {STREAM_RENDERER_PARAM_NATIVE_VULKAN_BLOCKLIST, "NATIVE_VULKAN_BLOCKLIST"},
    };
    // These are printed as numbers however large they are. Without the entry, a flags value such
    // as 8388608 would pass 4096, be taken for a pointer and be logged by name alone.
    const std::set<uint64_t> integerKeys = {STREAM_RENDERER_PARAM_RENDERER_FLAGS, STREAM_RENDERER_PARAM_WIN0_WIDTH, STREAM_RENDERER_PARAM_WIN0_HEIGHT};
    const std::set<uint64_t> stringKeys = {STREAM_RENDERER_PARAM_NATIVE_VULKAN_BLOCKLIST};
    // The keys whose value start-up reads as a pointer to the monitor's data.
    const std::set<uint64_t> dataPointerKeys = {
        STREAM_RENDERER_PARAM_HOST_VISIBLE_MEMORY_MASK, STREAM_RENDERER_PARAM_RENDERING_GPU,
        STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH,
        STREAM_RENDERER_PARAM_NATIVE_VULKAN_BLOCKLIST};

    // What holds when no record names the key: a size of 0 by 0 and the ASTC defaults. The flags
    // and the fence callback are required, so their zeros don't outlive the missing-key check
    // unless the monitor passed zero itself.
    void* cookie = nullptr;
    uint32_t flags = 0;
    uint64_t fenceCallback = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    FeatureInputs features;

    // The records, in the order given.
    INFO("Reading stream renderer parameters:");
    // A null array is read as empty whatever the count says, which leaves the required keys
    // missing and ends in -1. When a key is repeated, a plain value such as the width is taken
    // from the last record.
    for (uint64_t i = 0; params && i < numParams; ++i) {
        const uint64_t key = params[i].key;
        const uint64_t value = params[i].value;
        const auto named = names.find(key);
        const std::string name = named != names.end()
                                     ? std::string(named->second)
                                     : "Unknown param with key=" + std::to_string(key);
        // Small values and integer keys are echoed as numbers, the blocklist as its text, and the
        // rest by name only, so the monitor's addresses stay out of the log.
        if (integerKeys.count(key) || value <= kLargestNumberValue) {
            INFO("%s - %llu", name.c_str(), static_cast<unsigned long long>(value));
        } else if (stringKeys.count(key)) {
            // A string is followed only when its value is above 4096, the same bound the pointer
            // check below applies, so a number passed by mistake isn't read as text.
            INFO("%s - %s", name.c_str(), reinterpret_cast<const char*>(value));
        } else {
            INFO("%s", name.c_str());
        }
        // Presence is what counts, not the value: a USER_DATA record holding 0 meets the
        // requirement.
        missing.erase(key);
        // Must come before the switch, which follows these pointers. Values 1 to 4096 are refused
        // and 4097 passes. Zero passes as well and means "not given": the mask, GPU and log path
        // cases then do nothing.
        if (dataPointerKeys.count(key) && value != 0 && value <= kLargestNumberValue) {
            ERR("%s refused: %llu is no pointer. Failing initialization", name.c_str(),
                static_cast<unsigned long long>(value));
            return -1;
        }

        switch (key) {
            case STREAM_RENDERER_PARAM_USER_DATA:
                cookie = reinterpret_cast<void*>(value);
                break;
            case STREAM_RENDERER_PARAM_RENDERER_FLAGS:
                // Keeps the low 32 bits, the width of the flag masks.
                flags = static_cast<uint32_t>(value);
                break;
            case STREAM_RENDERER_PARAM_FENCE_CALLBACK:
                fenceCallback = value;
                break;
            case STREAM_RENDERER_PARAM_WIN0_WIDTH:
                width = static_cast<uint32_t>(value);
                break;
            case STREAM_RENDERER_PARAM_WIN0_HEIGHT:
                height = static_cast<uint32_t>(value);
                break;
            case STREAM_RENDERER_PARAM_HOST_VISIBLE_MEMORY_MASK: {
                const auto* list =
                    reinterpret_cast<const StreamRendererHostVisibleMemoryMask*>(value);
                // A null list, a null entries pointer and a count of 0 all leave the masks
                // untouched.
                for (uint64_t e = 0; list && list->entries && e < list->count; ++e) {
                    cindra::HostVisibleMemoryMaskEntry entry;
                    memcpy(&entry, &list->entries[e], sizeof(entry));
                    cindra::addHostVisibleMemoryMask(entry);
                    INFO("HOST_VISIBLE_MEMORY_MASK: %d - %#x", static_cast<int>(e),
                         list->entries[e].memoryTypeMask);
                }
                break;
            }
            case STREAM_RENDERER_PARAM_RENDERING_GPU:
                if (value) {
                    const auto* uuids = reinterpret_cast<const uint8_t*>(value);
                    // The value points at two UUIDs laid end to end, so the monitor's buffer must
                    // hold twice VK_UUID_SIZE, 32 bytes.
                    cindra::setPreferredRenderingGpu(uuids, uuids + VK_UUID_SIZE);
                }
                break;
            case STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT:
            case STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_DESCRIPTOR:
            case STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_INSTANT_EVENT_WITH_METRIC:
            case STREAM_RENDERER_PARAM_METRICS_CALLBACK_ADD_VULKAN_OUT_OF_MEMORY_EVENT:
            case STREAM_RENDERER_PARAM_METRICS_CALLBACK_SET_ANNOTATION:
            case STREAM_RENDERER_PARAM_METRICS_CALLBACK_ABORT:
                // The six metrics keys share one path; the key goes along to tell which callback
                // the pointer is for.
                tavoro::base::installMetricsCallback(key, reinterpret_cast<void*>(value));
                break;
            case STREAM_RENDERER_PARAM_ASTC_EMULATION_MODE:
                features.astc.applyMode(value);
                break;
            case STREAM_RENDERER_PARAM_ENABLE_ASTC_EMULATION_IN_MORVEL:
                features.astcEmulationInGuestDriver = value != 0;
                break;
            case STREAM_RENDERER_PARAM_VK_ABORT_MEMORY_LOG_PATH:
                if (!value) break;  // no path: no report
                cindra::setVkAbortMemoryLogPath(reinterpret_cast<const char*>(value));
                tavoro::base::addFatalCallback([] { cindra::requestVkMemoryReportOnAbort(); });
                break;
            case STREAM_RENDERER_PARAM_NATIVE_VULKAN_BLOCKLIST:
                cindra::setNativeVulkanBlocklist(reinterpret_cast<const char*>(value));
                break;
            default:
                // An unknown key is reported and passed over, not refused, so a monitor that knows
                // more keys than this renderer can still start it.
                ERR("Skipping unknown parameter key: %llu. May need to upgrade nimbrel.",
                    static_cast<unsigned long long>(key));
                break;
        }
    }
    INFO("Finished reading parameters");

    // The required keys.
    if (!missing.empty()) {
        ERR("Missing required parameters:");
        for (uint64_t key : missing) ERR("%s", names.at(key));
        ERR("Failing initialization intentionally");
        return -1;
    }

    // The Vulkan error callbacks and the crash-time hooks.
    auto vkCallbacks = std::make_unique<cindra::VkCheckCallbacks>();
    vkCallbacks->onOutOfMemory = cindra::forwardVkOutOfMemory;
    vkCallbacks->onOutOfMemoryOnAllocation = cindra::forwardVkOutOfMemoryOnAllocation;
    // Ownership moves to the callee, so the callbacks must be filled in before this line;
    // vkCallbacks is null after it.
    cindra::setVkCheckCallbacks(std::move(vkCallbacks));
    cindra::installCrashHandlerOverride();

    INFO("start. display dimensions: width %u height %u, renderer flags: 0x%x", width, height,
         flags);

    // The environment, as the monitor set it.
    StartupEnvironment& environment = startupEnvironment();
    // Must precede every read below. Otherwise a first start with the kEgl2Egl bit would leave
    // TAVORO_EGL_ON_EGL at 1, and a second start without the bit would still come up as EGL on
    // EGL.
    environment.restore();
    // Read before the same variable is written further down, so the two log variables follow the
    // monitor's wish alone and not the kEgl2Egl bit.
    if (isOne("TAVORO_NIMBREL_EGL")) {
        for (const char* name :
             {"TAVORO_EGL_ON_EGL", "TAVORO_CINDRA_LOG_PRINT", "TAVORO_CINDRA_VERBOSE"}) {
            environment.set(name, "1");
        }
    }
    environment.set("TAVORO_EMU_HEADLESS", "1");
    // Either source is enough. A monitor that set TAVORO_NIMBREL_EGL arrives here with
    // TAVORO_EGL_ON_EGL already written by the loop above, so this read has to stay after it.
    const bool eglOnEgl = isOne("TAVORO_EGL_ON_EGL") || (flags & kEgl2Egl);
    if (eglOnEgl) {
        environment.set("TAVORO_NIMBREL_EGL", "1");
        environment.set("TAVORO_EGL_ON_EGL", "1");
    }

    // The nine flag lines.
    const auto bit = [flags](uint32_t mask) { return (flags & mask) ? 1 : 0; };
    INFO("Vulkan enabled? %d", 1 - bit(kVulkanDisabled));
    INFO("egl2egl enabled? %d", eglOnEgl ? 1 : 0);
    INFO("surfaceless? %d", bit(kSurfaceless));
    INFO("OpenGL ES 3.1 enabled? %d", bit(kGles31Enabled));
    INFO("use external blob? %d", bit(kUseExternalBlob));
    INFO("use system blob? %d", bit(kUseSystemBlob));
    INFO("guest using MORVEL? %d", bit(kGuestUsingMorvel));
    INFO("use Vulkan native swapchain on the host? %d", bit(kHostNativeSwapchain));
    // Repeats the swapchain bit on purpose: setStartupFeatures derives VirtioGpuCompose from that
    // same bit.
    INFO("sending compose commands over virtio-gpu? %d", bit(kHostNativeSwapchain));

    // Stands ahead of setStartupFeatures, so a refused pair of blob flags doesn't reach the
    // feature bits.
    if ((flags & kUseSystemBlob) && !(flags & kUseExternalBlob)) {
        INFO("USE_EXTERNAL_BLOB must be on with USE_SYSTEM_BLOB");
        return -2;
    }

    // The feature flags.
    features.rendererFlags = flags;
    setStartupFeatures(features);
    if ((flags & kHostNativeSwapchain) && (flags & kVulkanDisabled)) {
        NIMBREL_FATAL_GENERIC() << "can't enable vulkan native swapchain, Vulkan is disabled";
    }
    // The Vulkan loader, the ring sizes, the agents and the GPU mode.
    vkDispatch(false);
    // Filled by position: the numbers must follow the order of the fields in the settings type.
    tavoro::emulation::asg::getAsgSettings() = {1048576, 262144, 524288, 10000};
    // The agents have to be installed before currentGraphicsAgents is asked for them below, as the
    // renderer start takes its vm, window and display agents from there.
    tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
    CindraConfig config{};
    // The GPU mode follows eglOnEgl rather than the raw flag, so a choice made through the
    // environment counts too: "corvane_indirect" with it, "host" without.
    cindraConfig_init(&config, true, "auto", eglOnEgl ? "corvane_indirect" : "host", 64,
                      (flags & kSurfaceless) != 0, false, false, 0, true);
    cindraConfig_exportBackendEnv(&config);

    // The GL log, the render library and the renderer. A software host driver's scene memory
    // stays with the process from frame to frame.
    initCindraLogging();
    tavoro::base::keepFreedHeapForReuse();
    // Being static, the library is set up by the first start that gets this far and shared by
    // later ones. It also keeps ownership for the life of the process, which the raw pointer
    // handed over below relies on.
    static const cindra::RenderLibPtr renderLib = initLibrary();
    if (renderLib) {
        tavoro_setRenderLib(renderLib.get(), renderLib->getEglDispatchTable(),
                            renderLib->getGles2DispatchTable());
    }
    const tavoro::emulation::GraphicsAgents* agents = tavoro::emulation::currentGraphicsAgents();
    int glesMajor = 0;
    int glesMinor = 0;
    // The outcome is not taken from this call but from the renderer holder, which is read once the
    // GL strings are logged.
    tavoro_startOpenglesRenderer(static_cast<int>(width), static_cast<int>(height), true, 28,
                                 agents->vm, agents->window, agents->multiDisplay, &glesMajor,
                                 &glesMinor);

    // The strings come back as heap memory this call must free. Starting from null covers one that
    // isn't filled in: the log shows it as empty, and free accepts null.
    char* vendor = nullptr;
    char* rendererName = nullptr;
    char* version = nullptr;
    tavoro_buildGlStrings(&vendor, &rendererName, &version);
    INFO("GL strings; [%s] [%s] [%s].\n", vendor ? vendor : "", rendererName ? rendererName : "",
         version ? version : "");
    free(vendor);
    free(rendererName);
    free(version);

    cindra::RendererPtr renderer = tavoro_getRendererHolder().get();
    if (!renderer) {
        // The host cannot serve what the flags ask (a Vulkan compositor without a Vulkan driver,
        // a GL emulation without GL): the monitor hears it, its process goes on.
        ERR("No renderer started: the host cannot serve the renderer flags 0x%x. Failing "
            "initialization",
            flags);
        return -1;
    }

    // The address-space device, the pipe services and the virtio-gpu object.
    addressSpaceSetVmOps(agents->vm);
    // Set on each successful start, unlike the registrations below, which last for the process and
    // so run once.
    cindra::setPipeRendererServices(tavoro_getPipeRendererServices());
    // The registry keeps services for the life of the process; a start after tear-down finds
    // them there.
    static std::once_flag pipeServicesOnce;
    std::call_once(pipeServicesOnce, [] {
        tavoro::opengl::registerGraphicsPipeServices();
        tavoro::opengl::setPipeRecvMode(2);
        tavoro::emulation::registerRefcountPipeService();
    });
    // Left until the renderer is known to exist, so a refused start never passes the monitor's
    // cookie and fence callback on. The callback, carried as an integer since its record was read,
    // gets its function type back here.
    cindra::PipeVirglRenderer::get()->init(
        cookie, flags, reinterpret_cast<StreamRendererFenceCallback>(fenceCallback),
        tavoro_getVirtioGpuOpTable(), tavoro_getReadPixelsFunc(), addressSpaceDeviceOps());

    INFO("Started renderer");
    return 0;
}
