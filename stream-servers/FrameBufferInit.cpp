// Frame buffer initialisation: the GL and Vulkan emulations the features ask for, the compositor
// and the users of surface 0, the description of the host GPU, the sync thread, and the
// publication that releases the waiting render threads.

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <string>

#include "base/Log.h"
#include "base/SharedLibrary.h"
#include "base/System.h"
#include "base/Tracing.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/SyncThread.h"
#include "stream-servers/gl/CompositorGl.h"
#include "stream-servers/gl/DisplayGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "utils/CrashReporting.h"

namespace fc = tavoro::featurecontrol;
using tavoro::base::getEnvironmentVariable;

namespace {

// Where RenderDoc's library is looked for.
constexpr char kRenderDocLibrary[] = "librenderdoc.so";

// A variable that is set to an empty string counts as not set; any other value, "0" included,
// counts as set.
bool envSet(const char* name) { return !getEnvironmentVariable(name).empty(); }

// 0 none, 1 CPU, 2 GPU.
int32_t getAstcEmulationMode() {
    if (!fc::isEnabled(fc::VulkanAstcLdrEmulation)) return 0;
    // Tested before transcoding, so with both features on the GPU mode wins and the fatal branch
    // isn't reached.
    if (fc::isEnabled(fc::VulkanAstcLdrGpuDecompression)) return 2;
    if (fc::isEnabled(fc::VulkanAstcTranscoding)) {
        // Ends the process instead of falling back to mode 1.
        NIMBREL_FATAL_GENERIC() << "ASTC transcoding on the CPU is not available";
    }
    return 1;
}

std::string joinExtensionNames(const std::vector<VkExtensionProperties>& extensions) {
    std::string names;
    for (const VkExtensionProperties& extension : extensions) {
        // The space goes in front of each name but the first, so there is none at either end, and
        // an empty list gives an empty string.
        if (!names.empty()) names += ' ';
        names += extension.extensionName;
    }
    return names;
}

std::string vulkanVersionText(uint32_t version) {
    // Unpacks major, minor and patch. 4206842 is (1 << 22) + (3 << 12) + 250: the shifts and masks
    // give 1, 3 and 250, hence "1.3.250". The 0x7f mask drops the variant held in the top three
    // bits.
    return std::to_string((version >> 22) & 0x7f) + "." + std::to_string((version >> 12) & 0x3ff) +
           "." + std::to_string(version & 0xfff);
}

}  // namespace

// Makes a display on the global Vulkan emulation and adds it to the users of the surface. Without
// an emulation, or when the surface already has a display, nothing is registered and the log line
// reports 0.
void FrameBuffer::createDisplayVkForSurface(uint32_t surfaceId) {
    VkEmulation* emulation = getGlobalVkEmulation();
    std::unique_ptr<DisplayVk> display = emulation ? createDisplayVk(*emulation) : nullptr;
    DisplayVk* inserted = nullptr;
    if (display && !m_displaysVk.count(surfaceId)) {
        // Taken before the move: the map then owns the display, and the users' list holds this
        // plain pointer, so an entry must not outlive its display in the map.
        inserted = display.get();
        m_displaysVk.emplace(surfaceId, std::move(display));
    }
    INFO("Creating new DisplayVk for surface id %d. Success? %d", surfaceId, inserted ? 1 : 0);
    if (inserted) m_displaySurfaceUsers[surfaceId].push_back(inserted);
}

// Builds the whole frame buffer privately and publishes it as the last act, so other threads see
// either none or a complete one. Returns true at once if one is already published, whatever size
// is asked for. It returns false when the GL emulation is wanted and can't be made, or when Vulkan
// composition is wanted and there is no Vulkan compositor.
bool FrameBuffer::initialize(int width, int height, bool useSubWindow, bool egl2egl) {
    if (s_frameBuffer.load(std::memory_order_acquire)) return true;
    registerTraceCategories();

    // Held here until it is published; every failure below destroys it, and its destructor
    // releases what was made (the global Vulkan emulation and the sync thread included).
    std::unique_ptr<FrameBuffer> fb(new FrameBuffer(width, height, useSubWindow));

    // Declared out here because it is made early and handed over with the Vulkan features much
    // later. It works on the API object that the frame buffer keeps, and stays null when RenderDoc
    // isn't asked for or can't be loaded; the start goes on either way.
    std::unique_ptr<MultiInstanceRenderDoc> guestRenderDoc;
    if (envSet("TAVORO_EMU_RENDERDOC")) {
        fb->m_renderDoc = loadRenderDocApi(tavoro::base::SharedLibrary::open(kRenderDocLibrary));
        if (fb->m_renderDoc) {
            INFO("RenderDoc integration enabled.");
            guestRenderDoc = std::make_unique<MultiInstanceRenderDoc>(fb->m_renderDoc.get());
        }
    }

    // Comes before the Vulkan emulation, which is given a plain pointer to it.
    fb->m_gfxApiLogger = std::make_unique<cindra::GfxApiLogger>(cindra::CrashReporting::get());

    const bool vulkan = fc::isEnabled(fc::Vulkan);
    const bool nativeSwapchain = fc::isEnabled(fc::VulkanNativeSwapchain);
    VkEmulation* vkEmulation = nullptr;
    if (vulkan) {
        vkEmulation =
            createGlobalVkEmulation(vkDispatch(false), fb->m_gfxApiLogger.get(), fb->m_logger.get());
        // Not fatal here: the pointer stays null, the later uses test it, and the start can still
        // succeed on GL. With Vulkan composition it ends at the missing compositor.
        if (!vkEmulation) {
            ERR("Failed to initialize global Vulkan emulation. Disable the Vulkan support.");
        } else {
            if (nativeSwapchain) fb->m_vkInstance = vkEmulation->instance;
            if (vkEmulation->deviceInfo.supportsIdProperties) {
                fprintf(stderr, "%s: Supports id properties, got a vulkan device UUID\n",
                        "initialize");
                // Kept for the comparison with the GL device's UUID that decides on memory
                // sharing.
                std::copy(std::begin(vkEmulation->deviceInfo.idProperties.deviceUUID),
                          std::end(vkEmulation->deviceInfo.idProperties.deviceUUID),
                          fb->m_vulkanUUID.begin());
            } else {
                fprintf(stderr, "%s: Doesn't support id properties, no vulkan device UUID\n",
                        "initialize");
            }
        }
    }

    // The EGL platform: surfaceless unless sub-windows are wanted (then X11 when DISPLAY names
    // a server), and a null back-end when the native swapchain presents. This host reaches its
    // GL through EGL alone: the desktop GL back-end is a development stand-in on which guests'
    // GLSL ES shaders do not compile, so a start with EGL-on-EGL off runs on host EGL as well.
    (void)egl2egl;
    EglDispatchLoader::get();
    // The entry point may be absent, in which case the selection is left alone. With a sub-window
    // and no native swapchain the second argument is false; either condition the other way makes
    // it true.
    if (s_egl.eglSelectOsEglBackend) {
        s_egl.eglSelectOsEglBackend(1, nativeSwapchain || !useSubWindow);
    }

    const bool guestUsesMorvel = fc::isEnabled(fc::GuestUsesMorvel);
    // With this feature on, m_emulationGl stays null for the life of the frame buffer, so the code
    // after this tests it before use.
    if (!guestUsesMorvel) {
        // The GL emulation runs on the translators' function tables.
        if (Gles2DispatchLoader::get()) {
            fb->m_emulationGl = nimbrel::EmulationGl::create(width, height, useSubWindow);
        }
        // Covers both a missing GLES function table and a failed creation.
        if (!fb->m_emulationGl) {
            ERR("Failed to initialize GL emulation.");
            return false;
        }
    }
    fb->m_guestUsesMorvel = guestUsesMorvel;
    // Implies a rule used further down: when this is false, the guest doesn't use Morvel, so the
    // GL emulation exists.
    fb->m_useVulkanComposition = guestUsesMorvel || nativeSwapchain;

    auto features = std::make_unique<VkEmulationFeatures>();
    // The variables switch things off, so an unset one leaves the feature on.
    features->useDeferredCommands = !envSet("TAVORO_EMU_VK_DISABLE_DEFERRED_COMMANDS");
    features->createResourceWithRequirements =
        !envSet("TAVORO_EMU_VK_DISABLE_USE_CREATE_RESOURCES_WITH_REQUIREMENTS");
    features->useVulkanComposition = fb->m_useVulkanComposition;
    features->useVulkanNativeSwapchain = nativeSwapchain;
    features->guestRenderDoc = std::move(guestRenderDoc);
    features->astcLdrEmulationMode = getAstcEmulationMode();
    features->enableEtc2Emulation = fc::isEnabled(fc::VulkanEtc2Emulation);
    features->enableYcbcrEmulation = fc::isEnabled(fc::VulkanYcbcrEmulation);
    features->guestUsesMorvel = fb->m_guestUsesMorvel;
    features->healthMonitor = fb->m_healthMonitor.get();

    // The Vulkan description needs all three conditions. With the native swapchain but a guest on
    // the GL emulation, the strings come from GL; with Morvel but no swapchain, neither source
    // applies and all five become "N/A".
    if (vkEmulation && nativeSwapchain && fb->m_guestUsesMorvel) {
        const cindra::DeviceSupportInfo& device = vkEmulation->deviceInfo;
        fb->m_graphicsAdapterVendor = device.driverVendor;
        fb->m_graphicsAdapterName = device.physicalDeviceProperties.deviceName;
        fb->m_graphicsApiVersion = "Vulkan " +
                                   vulkanVersionText(vkEmulation->vulkanInstanceVersion) + " " +
                                   device.driverVendor + " " + device.driverVersion;
        fb->m_graphicsApiExtensions = joinExtensionNames(vkEmulation->instanceExtensions);
        fb->m_graphicsDeviceExtensions = joinExtensionNames(device.extensions);
    } else if (fb->m_emulationGl) {
        fb->m_graphicsAdapterVendor = fb->m_emulationGl->getGlesVendor();
        fb->m_graphicsAdapterName = fb->m_emulationGl->getGlesRenderer();
        fb->m_graphicsApiVersion = fb->m_emulationGl->getGlesVersionString();
        fb->m_graphicsApiExtensions = fb->m_emulationGl->getGlesExtensionsString();
        fb->m_graphicsDeviceExtensions = "N/A";
    } else {
        fb->m_graphicsAdapterVendor = fb->m_graphicsAdapterName = fb->m_graphicsApiVersion =
            fb->m_graphicsApiExtensions = fb->m_graphicsDeviceExtensions = "N/A";
    }

    // The conditional yields a temporary optional, and binding it to a const reference keeps it
    // alive to the end of the function.
    const auto& glUuid =
        fb->m_emulationGl ? fb->m_emulationGl->getGlesDeviceUuid() : std::nullopt;
    // Memory is shared only if both APIs report the same device. The null tests come first because
    // the later operands dereference those pointers and the optional. Equal UUIDs still give false
    // when the ICD variable is "corvane".
    fb->m_vulkanInteropSupported =
        vkEmulation && vkEmulation->deviceInfo.supportsIdProperties && fb->m_emulationGl &&
        fb->m_emulationGl->isGlesVulkanInteropSupported() && glUuid &&
        *glUuid == fb->m_vulkanUUID && getEnvironmentVariable("TAVORO_EMU_VK_ICD") != "corvane";
    // Has to be set before the features are moved away just below.
    features->glInteropSupported = fb->m_vulkanInteropSupported;

    // Depends on the feature, not on the emulation: the settings are handed over even when its
    // creation failed.
    if (vulkan) {
        initVkEmulationFeatures(std::move(features));
        if (nativeSwapchain) {
            if (!fb->m_displaysVk.empty()) {
                WARN("FrameBuffer::initialize: m_displaysVk wasn't empty. This indicates a "
                     "potential memory leak.");
                fb->m_displaysVk.clear();
            }
            // Runs before the GL users are added, so on surface 0 the Vulkan display stands ahead
            // of the GL display.
            fb->createDisplayVkForSurface(0);
        }
    }

    if (fb->m_useVulkanComposition) {
        // Borrowed from the global Vulkan emulation, which goes on owning it. Unlike the GL
        // compositor, it isn't added to the users of surface 0.
        fb->m_compositor = vkEmulation ? vkEmulation->compositorVk.get() : nullptr;
        if (!fb->m_compositor) {
            ERR("Failed to get CompositorVk from VkEmulation.");
            return false;
        }
    } else {
        // The GL emulation can't be null here: without Vulkan composition it was created above or
        // the start has already failed.
        nimbrel::CompositorGl* compositor = fb->m_emulationGl->getCompositor();
        fb->m_compositor = compositor;
        fb->m_displaySurfaceUsers[0].push_back(compositor);
    }
    if (fb->m_emulationGl) {
        fb->m_displayGl = fb->m_emulationGl->getDisplay();
        fb->m_displaySurfaceUsers[0].push_back(fb->m_displayGl);
    }

    INFO("Graphics Adapter Vendor %s", fb->m_graphicsAdapterVendor.c_str());
    INFO("Graphics Adapter %s", fb->m_graphicsAdapterName.c_str());
    INFO("Graphics API Version %s", fb->m_graphicsApiVersion.c_str());
    INFO("Graphics API Extensions %s", fb->m_graphicsApiExtensions.c_str());
    INFO("Graphics Device Extensions %s", fb->m_graphicsDeviceExtensions.c_str());

    // Started after the last failure return, so a failed start doesn't leave one running.
    SyncThread::initialize(nativeSwapchain, fb->m_healthMonitor.get());
    fb->serveRenderThreadGl();

    // The release store pairs with the acquire load at the top: a thread that sees the pointer
    // also sees the fields written before it. Ownership leaves the unique_ptr here.
    s_frameBuffer.store(fb.release(), std::memory_order_release);
    // Follows the store, so that a thread released by it finds the frame buffer published.
    setInitialized(true);
    return true;
}
