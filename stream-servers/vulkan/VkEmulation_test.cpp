// The Vulkan emulation's creation, features and teardown on lavapipe. Creation is process-wide,
// so every scenario runs in a process of its own (a death test that must exit with 0) and
// reports its own failed checks on standard error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/VkCheckCallbacks.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanLoader.h"

namespace {

using zandle_vk::VulkanDispatch;

// ---- Checks inside a scenario's process.

int gFailures = 0;

// A failed check is counted and printed but does not stop the scenario, so one run can report
// several failures. Code that would go on to dereference a null pointer therefore has to test it
// separately and leave through finish().
void check(bool ok, const char* what, int line) {
    if (ok) return;
    ++gFailures;
    fprintf(stderr, "check failed at line %d: %s\n", line, what);
}
// The text of the condition becomes the message. Inside a capture() callback that message would
// land in the captured string instead of the process's own output, though the failure would still
// be counted.
#define CHECK(cond) check((cond), #cond, __LINE__)
// The text has to be a string literal, because it is pasted between other literals to build the
// message. The match is a substring search anywhere in the log.
#define CHECK_LOG(log, text) \
    check((log).find(text) != std::string::npos, "log has \"" text "\"", __LINE__)

// Ends the scenario's process with the two things SCENARIO looks for: the exit code and the
// closing line. Every path through a scenario must end here, because a death test whose body
// returns counts as failed. It also serves as the early way out once a needed pointer is null.
[[noreturn]] void finish() {
    fprintf(stderr, gFailures ? "SCENARIO FAILED\n" : "SCENARIO OK\n");
    fflush(stderr);
    // _exit() skips static destructors and exit handlers, so leftover global state cannot change
    // the outcome; that is also why the stream is flushed first.
    _exit(gFailures ? 1 : 0);
}

// The body runs in a child process, so the counters, recorded lists and switches below begin at
// their initial values in each scenario, and nothing a scenario sets reaches the next one. Both
// the exit code 0 and the closing line are required.
#define SCENARIO(body) EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "SCENARIO OK")

// Standard error is redirected while the work runs, and gtest holds one such capture at a time, so
// calls cannot be nested. The work must not call finish(), whose closing line would then go to the
// capture and not to the parent process.
std::string capture(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    fflush(stdout);
    return ::testing::internal::GetCapturedStderr();
}

// ---- A copy of the host's loader table whose entries can be watched or replaced.

VulkanDispatch* realLoader() { return cindra::vkDispatch(false); }

// Filled by watchedLoader(). It has static storage, so the address handed to the emulation stays
// valid for the whole process.
VulkanDispatch gLoader{};
// What the watched entries saw.
int gInstanceCreations = 0;
// Versions pile up over all instance creations, whereas the two extension lists keep just the
// latest call's names.
std::vector<uint32_t> gInstanceApiVersions;
std::vector<std::string> gInstanceExtensions;
std::vector<std::string> gDeviceExtensions;
// Read when an entry point is looked up, so it has to be set before the emulation is created.
bool gHideExternalMemory = false;
// Any value other than VK_SUCCESS is returned by watchedCreateInstance() in place of a real
// creation.
VkResult gCreateInstanceResult = VK_SUCCESS;

// Copies the names, as the create info's pointers belong to the caller and need not outlive the
// call. A count of zero gives an empty list, even with a null array.
std::vector<std::string> names(uint32_t count, const char* const* list) {
    return std::vector<std::string>(list, list + count);
}

// Records the request before looking at the forced result, so a refused creation is counted as
// well. The create info must carry an application info, which is read here unconditionally.
VKAPI_ATTR VkResult VKAPI_CALL watchedCreateInstance(const VkInstanceCreateInfo* info,
                                                     const VkAllocationCallbacks* allocator,
                                                     VkInstance* instance) {
    ++gInstanceCreations;
    gInstanceApiVersions.push_back(info->pApplicationInfo->apiVersion);
    gInstanceExtensions = names(info->enabledExtensionCount, info->ppEnabledExtensionNames);
    if (gCreateInstanceResult != VK_SUCCESS) return gCreateInstanceResult;
    // Goes through the host's table: the entry in gLoader is this very function, and calling that
    // would recurse without end.
    return realLoader()->vkCreateInstance(info, allocator, instance);
}

// Both pointers are filled by watched() at the moment it hands out the matching hook, so they are
// set before a hook obtained that way can run.
PFN_vkCreateDevice gRealCreateDevice = nullptr;
PFN_vkEnumerateDeviceExtensionProperties gRealEnumerateDeviceExtensions = nullptr;

// Device creation is a pass-through that notes the enabled extensions, whether or not the host
// then accepts them.
VKAPI_ATTR VkResult VKAPI_CALL watchedCreateDevice(VkPhysicalDevice physicalDevice,
                                                   const VkDeviceCreateInfo* info,
                                                   const VkAllocationCallbacks* allocator,
                                                   VkDevice* device) {
    gDeviceExtensions = names(info->enabledExtensionCount, info->ppEnabledExtensionNames);
    return gRealCreateDevice(physicalDevice, info, allocator, device);
}

// Without external memory: the device offers no VK_KHR_external_memory_fd.
VKAPI_ATTR VkResult VKAPI_CALL filteredDeviceExtensions(VkPhysicalDevice physicalDevice,
                                                        const char* layer, uint32_t* count,
                                                        VkExtensionProperties* out) {
    // The usual two calls: a null array asks for the number, then a vector of that size takes the
    // entries. The filter needs the full host list whatever room the caller has.
    uint32_t n = 0;
    gRealEnumerateDeviceExtensions(physicalDevice, layer, &n, nullptr);
    std::vector<VkExtensionProperties> all(n);
    gRealEnumerateDeviceExtensions(physicalDevice, layer, &n, all.data());
    std::vector<VkExtensionProperties> kept;
    for (const VkExtensionProperties& e : all) {
        if (strcmp(e.extensionName, "VK_KHR_external_memory_fd") != 0) kept.push_back(e);
    }
    // The caller's own two-call protocol is answered from the filtered list, so the count it
    // allocates for already leaves out the hidden extension.
    if (!out) {
        *count = static_cast<uint32_t>(kept.size());
        return VK_SUCCESS;
    }
    // With 99 entries kept and room for 10, ten are copied, the count becomes 10 and the result is
    // VK_INCOMPLETE; with room for 99 or more, all are copied and the result is VK_SUCCESS.
    const uint32_t written = std::min<uint32_t>(*count, static_cast<uint32_t>(kept.size()));
    std::copy(kept.begin(), kept.begin() + written, out);
    *count = written;
    return written < kept.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// Declared ahead because watched() hands out its address while its body calls watched().
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL watchedGetInstanceProcAddr(VkInstance instance,
                                                                   const char* name);

// Looks a name up in the host first, then swaps in a hook for the few names of interest and
// returns the host's pointer for the rest. A name the host lacks stays null, so a hook never
// pretends that an entry point exists.
PFN_vkVoidFunction watched(VkInstance instance, const char* name) {
    PFN_vkVoidFunction real = realLoader()->vkGetInstanceProcAddr(instance, name);
    if (!real) return nullptr;
    // Code that fetches the lookup function by name gets the watched one back; with the host's
    // pointer, its later lookups would slip past the hooks.
    if (strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&watchedGetInstanceProcAddr);
    }
    if (strcmp(name, "vkCreateDevice") == 0) {
        gRealCreateDevice = reinterpret_cast<PFN_vkCreateDevice>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(&watchedCreateDevice);
    }
    // With the switch off the host's own function is returned, and the extension list is
    // unfiltered.
    if (gHideExternalMemory && strcmp(name, "vkEnumerateDeviceExtensionProperties") == 0) {
        gRealEnumerateDeviceExtensions =
            reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(&filteredDeviceExtensions);
    }
    return real;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL watchedGetInstanceProcAddr(VkInstance instance,
                                                                   const char* name) {
    return watched(instance, name);
}

// The watched copy of the loader table; `withoutInstanceVersion` removes
// vkEnumerateInstanceVersion, as a Vulkan 1.0 loader has none.
VulkanDispatch* watchedLoader(bool withoutInstanceVersion = false) {
    // A fresh copy each time brings back an entry that an earlier call removed. The counters and
    // recorded lists are not reset, which lets a scenario compare them across several creations.
    gLoader = *realLoader();
    gLoader.vkCreateInstance = &watchedCreateInstance;
    gLoader.vkGetInstanceProcAddr = &watchedGetInstanceProcAddr;
    if (withoutInstanceVersion) gLoader.vkEnumerateInstanceVersion = nullptr;
    return &gLoader;
}

// Compares whole names, so VK_KHR_external_memory is not found in a list that holds only
// VK_KHR_external_memory_fd.
bool has(const std::vector<std::string>& list, const char* name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// ---- Scenarios.

void createsOnLavapipe() {
    VkEmulation* e = nullptr;
    const std::string log =
        capture([&] { e = createGlobalVkEmulation(watchedLoader(), nullptr, nullptr); });
    CHECK(e != nullptr);
    // The checks below dereference the pointer; leaving here reports the failure instead of a
    // crash.
    if (!e) finish();
    CHECK(e->live);
    CHECK(getGlobalVkEmulation() == e);
    CHECK(gInstanceCreations == 1);
    // Vulkan packs the major version from bit 22 and the minor from bit 12: (1 << 22) + (1 << 12)
    // is 0x401000, version 1.1.
    CHECK(e->vulkanInstanceVersion == 0x401000);
    CHECK(gInstanceApiVersions == std::vector<uint32_t>{0x401000});
    // Vector equality makes order and repeats count: an extra, missing or reordered extension
    // fails.
    CHECK(gInstanceExtensions ==
          (std::vector<std::string>{"VK_KHR_external_memory_capabilities",
                                    "VK_KHR_get_physical_device_properties2", "VK_KHR_surface",
                                    "VK_KHR_xlib_surface"}));
    // The names actually enabled, joined into one string, serve as the failure message, since the
    // text of the condition would not show them.
    std::string joined;
    for (const std::string& name : gDeviceExtensions) joined += name + " ";
    check(gDeviceExtensions ==
          (std::vector<std::string>{"VK_KHR_dedicated_allocation",
                                    "VK_KHR_get_memory_requirements2", "VK_KHR_external_memory",
                                    "VK_KHR_external_memory_fd", "VK_KHR_swapchain"}),
          joined.c_str(), __LINE__);
    CHECK_LOG(log, "Nimbrel chose best rendering GPU: llvmpipe");
    CHECK_LOG(log, "No extension-based logging enabled.");
    // No preferred GPU was set in this process, so neither of the lines about a caller's GPU may
    // appear.
    CHECK(log.find("Caller") == std::string::npos);
    CHECK(e->instanceSupportsExternalMemoryCapabilities);
    CHECK(e->getImageFormatProperties2Func && e->getPhysicalDeviceProperties2Func &&
          e->getPhysicalDeviceFeatures2Func);
    CHECK(e->deviceInfo.getMemoryWin32HandleFunc && e->deviceInfo.getImageMemoryRequirements2Func &&
          e->deviceInfo.getBufferMemoryRequirements2Func);
    CHECK(e->deviceDispatch && e->deviceDispatch->vkQueueSubmit && e->queue && e->queueLock);
    CHECK(e->commandPool && e->commandBuffer && e->commandBufferFence);
    CHECK(e->memoryAllocator && e->memoryAllocationEventConsumer && e->yuvConverter);
    CHECK(!e->compositorVk);
    CHECK(e->debugMarkerManager.mode() == cindra::DebugMarkerMode::None);

    // The table: 17 formats x 2 tilings x 5 usages, in that nesting order.
    CHECK(e->imageSupportInfo.size() == 170);
    // Guards the indexing below, which would run past the end of a shorter table.
    if (e->imageSupportInfo.size() == 170) {
        const VkImageUsageFlags usages[] = {0x10, 0x80, 0x4, 0x1, 0x2};
        for (size_t i = 0; i < 170; ++i) {
            const VkEmulation::ImageSupportInfo& entry = e->imageSupportInfo[i];
            // Usage changes fastest, then tiling, then format. Entry 7 has 7 / 5 = 1, odd, hence
            // optimal tiling, and 7 % 5 = 2, hence usage 0x4; entry 10 has 10 / 5 = 2, even, so it
            // is back to linear tiling.
            CHECK(entry.tiling == ((i / 5) % 2 ? VK_IMAGE_TILING_OPTIMAL : VK_IMAGE_TILING_LINEAR));
            CHECK(entry.usageFlags == usages[i % 5]);
        }
        // Each format takes 2 x 5 = 10 entries, so the second format starts at 10 and entry 169 =
        // 16 x 10 + 9 is the last one of the seventeenth.
        CHECK(e->imageSupportInfo[0].format == VK_FORMAT_R8G8B8A8_UNORM);
        CHECK(e->imageSupportInfo[10].format == VK_FORMAT_R8G8B8_UNORM);
        CHECK(e->imageSupportInfo[169].format ==
              VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16);
        // R8G8B8A8, optimal, sampled: supported and exportable.
        CHECK(e->imageSupportInfo[7].supported && e->imageSupportInfo[7].supportsExternalMemory);
    }

    // 128 MiB of staging memory, in lavapipe's one memory type, mapped.
    CHECK(e->stagingBufferSize == 0x8000000);
    CHECK(e->stagingBuffer != VK_NULL_HANDLE);
    CHECK(e->stagingMemory.memory != VK_NULL_HANDLE);
    // At least, not exactly, the buffer's size: a buffer's memory requirement may be larger than
    // the buffer itself.
    CHECK(e->stagingMemory.size >= 0x8000000);
    CHECK(e->stagingMemory.typeIndex == 0);
    CHECK(e->stagingMemory.mappedPointer != nullptr);
    CHECK(e->stagingMemory.exportedHandle == -1);

    // No Vulkan window surface is made yet: the display-surface hook says so.
    std::unique_ptr<nimbrel::DisplaySurface> surface;
    const std::string surfaceLog = capture([&] { surface = createDisplaySurfaceVk(1, 64, 64); });
    CHECK(!surface);
    CHECK_LOG(surfaceLog, "Failed to create DisplaySurfaceVk.");

    // A second call returns the record untouched.
    const VkInstance instance = e->instance;
    // watchedLoader() rewrites the shared table with the same entries here, but leaves the
    // creation counter alone, so a count still at 1 shows that no second instance was made.
    CHECK(createGlobalVkEmulation(watchedLoader(), nullptr, nullptr) == e);
    CHECK(gInstanceCreations == 1 && e->instance == instance);

    teardownGlobalVkEmulation();
    CHECK(getGlobalVkEmulation() == nullptr);
    CHECK(getGlobalVkEmulationRecord() == nullptr);
    finish();
}

// A loader without vkEnumerateInstanceVersion: a 1.0 instance, which reports 1.1, is made again
// as a 1.1 instance.
void reCreatesTheInstanceAsVulkan11() {
    VkEmulation* e = createGlobalVkEmulation(watchedLoader(true), nullptr, nullptr);
    CHECK(e != nullptr);
    // Both attempts pass through watchedCreateInstance(), so they are listed in order: 0x400000 is
    // 1 << 22, version 1.0, and the second adds 1 << 12 for 1.1.
    CHECK(gInstanceApiVersions == (std::vector<uint32_t>{0x400000, 0x401000}));
    CHECK(e && e->vulkanInstanceVersion == 0x401000);
    teardownGlobalVkEmulation();
    finish();
}

// Host failures leave nothing behind, and a later creation succeeds.
void hostFailuresLeaveNoRecord() {
    VkEmulation* e = nullptr;
    // A table without a single entry point has to be turned down before anything is called through
    // it.
    VulkanDispatch none{};
    std::string log = capture([&] { e = createGlobalVkEmulation(&none, nullptr, nullptr); });
    CHECK(e == nullptr && getGlobalVkEmulationRecord() == nullptr);
    CHECK_LOG(log, "Dispatch is invalid.");

    // This failure comes later than the one above: the table is valid, and the instance hook
    // returns the error without reaching the host.
    gCreateInstanceResult = VK_ERROR_INITIALIZATION_FAILED;
    log = capture([&] { e = createGlobalVkEmulation(watchedLoader(), nullptr, nullptr); });
    CHECK(e == nullptr && getGlobalVkEmulationRecord() == nullptr);
    CHECK_LOG(log, "Failed to create Vulkan instance. Error VK_ERROR_INITIALIZATION_FAILED.");
    CHECK_LOG(log, "VkEmulation initialization fails.");

    // Creation now has to succeed in the same process, which shows that the two failures left no
    // state that blocks it.
    gCreateInstanceResult = VK_SUCCESS;
    e = createGlobalVkEmulation(watchedLoader(), nullptr, nullptr);
    CHECK(e != nullptr && e->live);
    teardownGlobalVkEmulation();
    finish();
}

void withoutExternalMemoryNothingIsExportable() {
    // Set before creation, since the hook is chosen during the entry point lookup.
    gHideExternalMemory = true;
    VkEmulation* e = createGlobalVkEmulation(watchedLoader(), nullptr, nullptr);
    CHECK(e != nullptr);
    if (!e) finish();
    CHECK(!e->deviceInfo.supportsExternalMemory);
    CHECK(!has(gDeviceExtensions, "VK_KHR_external_memory_fd"));
    // The filter hides just the _fd extension, yet the base extension must not be enabled either.
    CHECK(!has(gDeviceExtensions, "VK_KHR_external_memory"));
    CHECK(has(gDeviceExtensions, "VK_KHR_swapchain"));
    CHECK(e->deviceInfo.getMemoryWin32HandleFunc == nullptr);
    CHECK(e->imageSupportInfo.size() == 170);
    // One exportable entry is enough to fail the first check. The second proves that probing still
    // found usable formats, so the first cannot pass merely because nothing was probed.
    bool anyExportable = false, anySupported = false;
    for (const auto& entry : e->imageSupportInfo) {
        anyExportable |= entry.supportsExternalMemory;
        anySupported |= entry.supported;
    }
    CHECK(!anyExportable);
    CHECK(anySupported);
    CHECK(e->stagingMemory.memory != VK_NULL_HANDLE);
    teardownGlobalVkEmulation();
    finish();
}

// The caller's GPU, when present; otherwise the best-ranked one after an error line.
void preferredGpu() {
    // The selection object lives only inside the lambda; the device list is returned by value and
    // so outlives it.
    const std::vector<cindra::DeviceSupportInfo> devices = [] {
        cindra::VkGpuSelection selection;
        return selection.getRenderingDevices();
    }();
    CHECK(!devices.empty());
    if (devices.empty()) finish();
    // The preference is process-wide and has to be in place before the creation that reads it.
    cindra::setPreferredRenderingGpu(devices[0].idProperties.deviceUUID,
                                     devices[0].idProperties.driverUUID);
    std::string log = capture([] { createGlobalVkEmulation(watchedLoader(), nullptr, nullptr); });
    CHECK(getGlobalVkEmulation() != nullptr);
    CHECK_LOG(log, "Caller provided rendering GPU: llvmpipe");
    CHECK(log.find("chose best") == std::string::npos);
    teardownGlobalVkEmulation();

    uint8_t other[VK_UUID_SIZE];
    memcpy(other, devices[0].idProperties.deviceUUID, VK_UUID_SIZE);
    // Flipping all bits of one byte, say 0x12 to 0xed, always gives a UUID different from this
    // device's. The driver UUID is left as it was, so a mismatch in the device UUID alone must be
    // enough to reject the match.
    other[0] ^= 0xff;
    cindra::setPreferredRenderingGpu(other, devices[0].idProperties.driverUUID);
    log = capture([] { createGlobalVkEmulation(watchedLoader(), nullptr, nullptr); });
    CHECK(getGlobalVkEmulation() != nullptr);
    CHECK_LOG(log, "Caller-provided GPU not present on system.");
    CHECK_LOG(log, "Nimbrel chose best rendering GPU: llvmpipe");
    teardownGlobalVkEmulation();
    finish();
}

// A compositor the features' composition asks for; counts the live ones.
std::atomic<int> gLiveCompositors{0};
// The count rises and falls with the object's lifetime, which makes a leaked or prematurely
// destroyed compositor visible to the scenario.
struct CountingCompositor : CompositorVk {
    CountingCompositor() { ++gLiveCompositors; }
    ~CountingCompositor() override { --gLiveCompositors; }
    // Returns a future that is already complete, so a waiter would not block.
    CompositionFinishedWaitable compose(const CompositionRequest&) override {
        return nimbrel::getCompletedFuture();
    }
};

void featuresAreLoggedAndCopied() {
    // Builds a new object per call because initVkEmulationFeatures() takes ownership of it. Only
    // the ASTC mode and composition vary; the other settings stay fixed across calls.
    auto features = [](int32_t astc, bool composition) {
        auto f = std::make_unique<VkEmulationFeatures>();
        f->glInteropSupported = true;
        f->useDeferredCommands = true;
        f->useVulkanComposition = composition;
        f->astcLdrEmulationMode = astc;
        f->enableEtc2Emulation = true;
        // Built around a null pointer: the scenario needs the object to be present, not to capture
        // anything.
        f->guestRenderDoc = std::make_unique<MultiInstanceRenderDoc>(nullptr);
        return f;
    };
    // Called before any creation: the error is logged and the feature listing must not start.
    std::string log = capture([&] { initVkEmulationFeatures(features(1, false)); });
    CHECK_LOG(log, "VkEmulation is either not initialized or destroyed.");
    CHECK(log.find("Initializing") == std::string::npos);

    VkEmulation* e = createGlobalVkEmulation(realLoader(), nullptr, nullptr);
    CHECK(e != nullptr);
    if (!e) finish();
    // Mode 3 has no name of its own: it is logged as Unknown, but the number itself is still
    // copied into the record.
    log = capture([&] { initVkEmulationFeatures(features(3, false)); });
    const char* lines[] = {"Initializing VkEmulation features:\n",
                           "    glInteropSupported: true\n",
                           "    useDeferredCommands: true\n",
                           "    createResourceWithRequirements: false\n",
                           "    useVulkanComposition: false\n",
                           "    useVulkanNativeSwapchain: false\n",
                           "    enable guestRenderDoc: true\n",
                           "    ASTC LDR emulation mode: Unknown\n",
                           "    enable ETC2 emulation: true\n",
                           "    enable Ycbcr emulation: false\n",
                           "    guestUsesMorvel: false\n"};
    // Each search starts where the previous line was found, which enforces the order of the
    // listing. A missing line leaves the position unchanged, so the lines after it are still
    // checked.
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = log.find(line, at);
        check(found != std::string::npos, line, __LINE__);
        if (found != std::string::npos) at = found;
    }
    CHECK(e->deviceInfo.glInteropSupported && e->useDeferredCommands && e->enableEtc2Emulation);
    CHECK(e->astcLdrEmulationMode == 3 && e->guestRenderDoc != nullptr);
    CHECK(!e->compositorVk);

    // Composition makes the compositor; a second call replaces it.
    CompositorVk::setFactoryForTesting([](auto&&...) -> std::unique_ptr<CompositorVk> {
        return std::make_unique<CountingCompositor>();
    });
    log = capture([&] { initVkEmulationFeatures(features(2, true)); });
    CHECK_LOG(log, "    ASTC LDR emulation mode: Gpu");
    // The emulation had no compositor before this call, so there was nothing to reset.
    CHECK(log.find("Reset VkEmulation::compositorVk.") == std::string::npos);
    CHECK(e->compositorVk && gLiveCompositors == 1);
    // If the replaced compositor were leaked, the live count would be 2 after this call instead of
    // 1.
    log = capture([&] { initVkEmulationFeatures(features(0, true)); });
    CHECK_LOG(log, "    ASTC LDR emulation mode: Disabled");
    CHECK_LOG(log, "Reset VkEmulation::compositorVk.");
    CHECK(e->compositorVk && gLiveCompositors == 1);
    // A compositor that cannot be made is a logged error, and the emulation goes on without one.
    CompositorVk::setFactoryForTesting([](auto&&...) -> std::unique_ptr<CompositorVk> {
        throw std::runtime_error("no memory type");
    });
    log = capture([&] { initVkEmulationFeatures(features(0, true)); });
    CHECK_LOG(log, "Failed to create the Vulkan compositor: no memory type");
    // The previous compositor is gone as well: a failed replacement does not fall back to it.
    CHECK(!e->compositorVk && gLiveCompositors == 0);

    teardownGlobalVkEmulation();
    CHECK(gLiveCompositors == 0);
    CompositorVk::setFactoryForTesting(nullptr);
    // After teardown the call meets the same error as before the first creation.
    log = capture([&] { initVkEmulationFeatures(features(1, true)); });
    CHECK_LOG(log, "VkEmulation is either not initialized or destroyed.");
    finish();
}

// Under the validation layer, creation, features and teardown are silent; a second teardown does
// nothing and a new creation is live.
void silentUnderValidation() {
    // mkdtemp() writes the unique suffix into this buffer, so it has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/vkemulation-validation-XXXXXX";
    CHECK(mkdtemp(dir) != nullptr);
    const std::string logFile = std::string(dir) + "/messages.txt";
    {
        // The stream closes at the end of this block, so the settings are on disk before the layer
        // reads them.
        std::ofstream settings(std::string(dir) + "/vk_layer_settings.txt");
        settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                 << "khronos_validation.log_filename = " << logFile << "\n"
                 << "khronos_validation.report_flags = error,warn,perf\n";
    }
    // Both variables must be set before this process creates its first instance, which is when the
    // layer is loaded and configured.
    setenv("VK_LAYER_SETTINGS_PATH", dir, 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);

    VkEmulation* e = createGlobalVkEmulation(realLoader(), nullptr, nullptr);
    CHECK(e != nullptr);
    auto features = std::make_unique<VkEmulationFeatures>();
    // Composition is switched on without a test factory, so the compositor's own creation and
    // destruction are under validation too.
    features->useVulkanComposition = true;
    initVkEmulationFeatures(std::move(features));
    teardownGlobalVkEmulation();
    CHECK(getGlobalVkEmulation() == nullptr);
    teardownGlobalVkEmulation();
    CHECK(getGlobalVkEmulationRecord() == nullptr);

    std::ifstream in(logFile);
    std::stringstream messages;
    messages << in.rdbuf();
    // A file that never came into being would also read as empty; requiring it to open tells
    // silence apart from a layer that was not running.
    CHECK(in.is_open());
    // The layer's messages themselves are the failure text.
    check(messages.str().empty(), messages.str().c_str(), __LINE__);

    e = createGlobalVkEmulation(realLoader(), nullptr, nullptr);
    CHECK(e != nullptr && e->live);
    teardownGlobalVkEmulation();
    finish();
}

// Teardown waits for whoever works under the VkEmulation lock, and nobody finds the record live
// once it has begun.
void teardownWaitsForTheLockHolder() {
    VkEmulation* e = createGlobalVkEmulation(realLoader(), nullptr, nullptr);
    CHECK(e != nullptr);
    if (!e) finish();
    std::atomic<bool> done{false};
    // Taken before the thread starts, so the teardown is certain to find the lock held.
    getGlobalVkEmulationLock().lock();
    std::thread teardown([&] {
        teardownGlobalVkEmulation();
        done = true;
    });
    // Gives the teardown time to run into the lock. A thread that starts late cannot make the next
    // check fail, as it is not done either.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CHECK(!done);
    // While the lock is held, the record and its device must still exist, because the holder may
    // be using them.
    CHECK(getGlobalVkEmulationRecord() == e && e->device != VK_NULL_HANDLE);
    // Must come before join(): the thread is waiting for this lock, and joining first would
    // deadlock.
    getGlobalVkEmulationLock().unlock();
    teardown.join();
    CHECK(getGlobalVkEmulation() == nullptr && getGlobalVkEmulationRecord() == nullptr);
    finish();
}

// The parent process creates no emulation itself; it judges the child by its exit code and output.
TEST(VkEmulationCreation, OnLavapipe) { SCENARIO(createsOnLavapipe); }
TEST(VkEmulationCreation, OldLoaderGetsAVulkan11Instance) {
    SCENARIO(reCreatesTheInstanceAsVulkan11);
}
TEST(VkEmulationCreation, HostFailuresLeaveNoRecord) { SCENARIO(hostFailuresLeaveNoRecord); }
TEST(VkEmulationCreation, WithoutExternalMemory) {
    SCENARIO(withoutExternalMemoryNothingIsExportable);
}
TEST(VkEmulationCreation, PreferredGpu) { SCENARIO(preferredGpu); }
TEST(VkEmulationFeatures, LoggedCopiedAndCompositorReplaced) {
    SCENARIO(featuresAreLoggedAndCopied);
}
TEST(VkEmulationTeardown, WaitsForTheLockHolder) { SCENARIO(teardownWaitsForTheLockHolder); }
TEST(VkEmulationTeardown, SilentUnderValidationAndRepeatable) {
    SCENARIO(silentUnderValidation);
}

}  // namespace
