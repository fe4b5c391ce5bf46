// Every debug, window-system, ray-tracing and vendor command, sent by the guest encoder with
// zeroed arguments (null handles but the first, counts 0, zeroed structures) and decoded by the
// decoder on lavapipe: each answers exactly the layout the encoder reads, the connection stays
// in step and the process lives.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VulkanDecoder.h"
#include "tests/support/MemoryIOStream.h"
#include "tests/support/VkGuestEncoder.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"

namespace {

using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::vkGuestDispatch;

// Each packet decoded at once by this thread's decoder; the replies kept for the encoder.
struct LoopbackTransport : nimbrel::testing::VkGuestTransport {
    explicit LoopbackTransport(std::atomic<uint32_t>* sequence)
        : decoder(makeVulkanDecoder(zandle_vk::findVkCommand)), sequence(sequence) {
        context.gfxApiLogger = &streamLogger;
    }
    bool send(const uint8_t* packet, size_t size) override {
        buffer.assign(packet, packet + size);
        const uint64_t used = decoder->decode(buffer.data(), buffer.size(), &io, sequence, context);
        reply.insert(reply.end(), io.written.begin(), io.written.end());
        io.written.clear();
        return used == size;
    }
    bool receive(void* out, size_t size) override {
        if (reply.size() - at < size) return false;
        std::memcpy(out, reply.data() + at, size);
        at += size;
        return true;
    }
    // Reply bytes no entry read.
    size_t unread() const { return reply.size() - at; }
    void forget() {
        reply.clear();
        at = 0;
    }
    std::unique_ptr<VulkanDecoder> decoder;
    std::atomic<uint32_t>* sequence;
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger streamLogger{apiLogger};
    VkDecoderContext context{};
    nimbrel::testing::MemoryIOStream io;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> reply;
    size_t at = 0;
};

// The arguments of one call: the first dispatchable handle the test's, every other handle null,
// every pointer the same zeroed block, every value 0.
struct ZeroArguments {
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkQueue queue;
    alignas(16) uint8_t block[1 << 16];

    template <class T>
    T get() {
        if constexpr (std::is_same_v<T, VkInstance>) {
            return instance;
        } else if constexpr (std::is_same_v<T, VkPhysicalDevice>) {
            return physicalDevice;
        } else if constexpr (std::is_same_v<T, VkDevice>) {
            return device;
        } else if constexpr (std::is_same_v<T, VkQueue>) {
            return queue;
        } else if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(block);
        } else {
            return T{};
        }
    }
    template <class R, class... A>
    void call(R (*entry)(A...)) {
        std::memset(block, 0, sizeof(block));
        if constexpr (std::is_void_v<R>) {
            entry(get<A>()...);
        } else {
            (void)entry(get<A>()...);
        }
    }
};

#define NIMBREL_WSI_COMMANDS(f) \
    f(vkBindAccelerationStructureMemoryNV) \
    f(vkCreateRayTracingPipelinesNV) \
    f(vkGetRayTracingShaderGroupStackSizeKHR) \
    f(vkGetAccelerationStructureBuildSizesKHR) \
    f(vkGetAccelerationStructureMemoryRequirementsNV) \
    f(vkGetRayTracingCaptureReplayShaderGroupHandlesKHR) \
    f(vkGetAccelerationStructureDeviceAddressKHR) \
    f(vkDestroyAccelerationStructureKHR) \
    f(vkGetRayTracingShaderGroupHandlesNV) \
    f(vkCopyAccelerationStructureKHR) \
    f(vkBuildAccelerationStructuresKHR) \
    f(vkCreateRayTracingPipelinesKHR) \
    f(vkDestroyAccelerationStructureNV) \
    f(vkCopyAccelerationStructureToMemoryKHR) \
    f(vkCreateAccelerationStructureKHR) \
    f(vkCreateAccelerationStructureNV) \
    f(vkCopyMemoryToAccelerationStructureKHR) \
    f(vkGetDeviceAccelerationStructureCompatibilityKHR) \
    f(vkGetAccelerationStructureHandleNV) \
    f(vkGetRayTracingShaderGroupHandlesKHR) \
    f(vkWriteAccelerationStructuresPropertiesKHR) \
    f(vkInitializePerformanceApiINTEL) \
    f(vkGetDeferredOperationMaxConcurrencyKHR) \
    f(vkGetImageViewHandleNVX) \
    f(vkCreateCuFunctionNVX) \
    f(vkGetImageViewAddressNVX) \
    f(vkGetPerformanceParameterINTEL) \
    f(vkDestroyDeferredOperationKHR) \
    f(vkDeferredOperationJoinKHR) \
    f(vkGetDeviceSubpassShadingMaxWorkgroupSizeHUAWEI) \
    f(vkCreateCuModuleNVX) \
    f(vkAcquirePerformanceConfigurationINTEL) \
    f(vkGetGeneratedCommandsMemoryRequirementsNV) \
    f(vkReleasePerformanceConfigurationINTEL) \
    f(vkDestroyCuFunctionNVX) \
    f(vkGetDeferredOperationResultKHR) \
    f(vkGetPipelineExecutablePropertiesKHR) \
    f(vkGetPipelineExecutableStatisticsKHR) \
    f(vkDestroyCuModuleNVX) \
    f(vkGetPipelineExecutableInternalRepresentationsKHR) \
    f(vkCreateDeferredOperationKHR) \
    f(vkCompileDeferredNV) \
    f(vkCreateIndirectCommandsLayoutNV) \
    f(vkDestroyIndirectCommandsLayoutNV) \
    f(vkQueueSetPerformanceConfigurationINTEL) \
    f(vkUninitializePerformanceApiINTEL) \
    f(vkCreateDebugReportCallbackEXT) \
    f(vkDestroyDebugReportCallbackEXT) \
    f(vkDebugReportMessageEXT) \
    f(vkDebugMarkerSetObjectTagEXT) \
    f(vkDebugMarkerSetObjectNameEXT) \
    f(vkGetShaderInfoAMD) \
    f(vkSetDebugUtilsObjectNameEXT) \
    f(vkSetDebugUtilsObjectTagEXT) \
    f(vkQueueBeginDebugUtilsLabelEXT) \
    f(vkQueueEndDebugUtilsLabelEXT) \
    f(vkQueueInsertDebugUtilsLabelEXT) \
    f(vkCreateDebugUtilsMessengerEXT) \
    f(vkDestroyDebugUtilsMessengerEXT) \
    f(vkSubmitDebugUtilsMessageEXT) \
    f(vkCreateValidationCacheEXT) \
    f(vkDestroyValidationCacheEXT) \
    f(vkMergeValidationCachesEXT) \
    f(vkGetValidationCacheDataEXT) \
    f(vkGetQueueCheckpointDataNV) \
    f(vkGetPhysicalDeviceToolPropertiesEXT) \
    f(vkGetQueueCheckpointData2NV) \
    f(vkDestroySurfaceKHR) \
    f(vkGetPhysicalDeviceSurfaceSupportKHR) \
    f(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) \
    f(vkGetPhysicalDeviceSurfaceFormatsKHR) \
    f(vkGetPhysicalDeviceSurfacePresentModesKHR) \
    f(vkCreateSwapchainKHR) \
    f(vkDestroySwapchainKHR) \
    f(vkGetSwapchainImagesKHR) \
    f(vkAcquireNextImageKHR) \
    f(vkQueuePresentKHR) \
    f(vkGetDeviceGroupPresentCapabilitiesKHR) \
    f(vkGetDeviceGroupSurfacePresentModesKHR) \
    f(vkGetPhysicalDevicePresentRectanglesKHR) \
    f(vkAcquireNextImage2KHR) \
    f(vkGetPhysicalDeviceDisplayPropertiesKHR) \
    f(vkGetPhysicalDeviceDisplayPlanePropertiesKHR) \
    f(vkGetDisplayPlaneSupportedDisplaysKHR) \
    f(vkGetDisplayModePropertiesKHR) \
    f(vkCreateDisplayModeKHR) \
    f(vkGetDisplayPlaneCapabilitiesKHR) \
    f(vkCreateDisplayPlaneSurfaceKHR) \
    f(vkCreateSharedSwapchainsKHR) \
    f(vkCreateWin32SurfaceKHR) \
    f(vkGetPhysicalDeviceWin32PresentationSupportKHR) \
    f(vkGetSwapchainStatusKHR) \
    f(vkGetPhysicalDeviceSurfaceCapabilities2KHR) \
    f(vkGetPhysicalDeviceSurfaceFormats2KHR) \
    f(vkGetPhysicalDeviceDisplayProperties2KHR) \
    f(vkGetPhysicalDeviceDisplayPlaneProperties2KHR) \
    f(vkGetDisplayModeProperties2KHR) \
    f(vkGetDisplayPlaneCapabilities2KHR) \
    f(vkReleaseDisplayEXT) \
    f(vkGetPhysicalDeviceSurfaceCapabilities2EXT) \
    f(vkDisplayPowerControlEXT) \
    f(vkRegisterDeviceEventEXT) \
    f(vkRegisterDisplayEventEXT) \
    f(vkGetSwapchainCounterEXT) \
    f(vkGetRefreshCycleDurationBRONTEL) \
    f(vkGetPastPresentationTimingBRONTEL) \
    f(vkSetHdrMetadataEXT) \
    f(vkAcquireFullScreenExclusiveModeEXT) \
    f(vkGetDeviceGroupSurfacePresentModes2EXT) \
    f(vkAcquireDrmDisplayEXT) \
    f(vkReleaseFullScreenExclusiveModeEXT) \
    f(vkWaitForPresentKHR) \
    f(vkSetLocalDimmingAMD) \
    f(vkGetPhysicalDeviceSurfacePresentModes2EXT) \
    f(vkAcquireWinrtDisplayNV) \
    f(vkGetDrmDisplayEXT) \
    f(vkGetWinrtDisplayNV) \
    f(vkCreateHeadlessSurfaceEXT)

struct Entry {
    const char* name;
    bool encoded;   // the guest encoder carries it
    std::function<void(ZeroArguments&)> call;
};

std::vector<Entry> entries() {
    std::vector<Entry> out;
#define NIMBREL_WSI_ENTRY(name)                                         \
    out.push_back({#name, vkGuestDispatch().name != nullptr,            \
                   [](ZeroArguments& a) { a.call(vkGuestDispatch().name); }});
    NIMBREL_WSI_COMMANDS(NIMBREL_WSI_ENTRY)
#undef NIMBREL_WSI_ENTRY
    return out;
}

TEST(VkDecoderWsiTableTest, EveryCommandAnswersItsWholeLayoutAndTheStreamStaysInStep) {
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
    });
    nimbrel::test::CommandHarness h;
    if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    std::atomic<uint32_t> counter{0};
    nimbrel::testing::VkGuestProcess process;
    LoopbackTransport transport(&counter);
    VkGuestEncoder encoder(transport, process, nimbrel::testing::VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);

    auto args = std::make_unique<ZeroArguments>();
    args->instance = h.instance;
    args->physicalDevice = h.physicalDevice(h.instance);
    args->device = h.device;
    args->queue = h.queue;
    const std::vector<Entry> all = entries();
    EXPECT_EQ(all.size(), 118u);
    size_t carried = 0;
    for (const Entry& e : all) {
        SCOPED_TRACE(e.name);
        if (!e.encoded) continue;   // by hand below
        transport.forget();
        e.call(*args);
        ASSERT_TRUE(encoder.ok()) << e.name << ": the reply was short or the packet not taken";
        EXPECT_EQ(transport.unread(), 0u) << e.name << ": reply bytes left over";
        // The connection is still in step: a plain command after it answers.
        transport.forget();
        ASSERT_EQ(vkGuestDispatch().vkDeviceWaitIdle(h.device), VK_SUCCESS) << e.name;
        ++carried;
    }
    // The host-only commands the guest encoder does not carry (Win32 and WinRT types), by hand:
    // each refused with its whole reply, the result last.
    using Bytes = nimbrel::testing::VkWireBytes;
    struct HostOnly {
        uint32_t opcode;
        Bytes params;
        size_t replySize;
        bool result;   // the reply ends in a VkResult (else in a 0 VkBool32)
    } hostOnly[] = {
        {zandle_vk::OP_vkCreateWin32SurfaceKHR,
         Bytes().handle(h.instance).head(VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR).u32(0)
             .u64(0x1000).u64(0x2000).be64(0).u64(0),
         12, true},
        {zandle_vk::OP_vkGetPhysicalDeviceWin32PresentationSupportKHR,
         Bytes().handle(args->physicalDevice).u32(0), 4, false},
        {zandle_vk::OP_vkAcquireFullScreenExclusiveModeEXT, Bytes().handle(h.device).u64(0), 4,
         true},
        {zandle_vk::OP_vkReleaseFullScreenExclusiveModeEXT, Bytes().handle(h.device).u64(0), 4,
         true},
        {zandle_vk::OP_vkGetDeviceGroupSurfacePresentModes2EXT,
         Bytes().handle(h.device).head(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR)
             .u64(0).be64(1).u32(0),
         16, true},
        {zandle_vk::OP_vkGetPhysicalDeviceSurfacePresentModes2EXT,
         Bytes().handle(args->physicalDevice)
             .head(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR).u64(0).be64(1).u32(3)
             .be64(0),
         24, true},
        {zandle_vk::OP_vkAcquireWinrtDisplayNV, Bytes().handle(args->physicalDevice).u64(0), 4,
         true},
        {zandle_vk::OP_vkGetWinrtDisplayNV, Bytes().handle(args->physicalDevice).u32(0).u64(0),
         12, true},
    };
    for (const HostOnly& c : hostOnly) {
        SCOPED_TRACE(c.opcode);
        transport.forget();
        const uint32_t number = process.nextSequence();
        Bytes packet;
        packet.u32(c.opcode).u32(static_cast<uint32_t>(12 + c.params.b.size())).u32(number);
        packet.raw(c.params.b.data(), c.params.b.size());
        ASSERT_TRUE(transport.send(packet.b.data(), packet.b.size()));
        ASSERT_EQ(transport.reply.size(), c.replySize);
        int32_t last = 0;
        std::memcpy(&last, transport.reply.data() + c.replySize - 4, 4);
        EXPECT_EQ(last, c.result ? VK_ERROR_EXTENSION_NOT_PRESENT : 0);
        transport.forget();
        ASSERT_EQ(vkGuestDispatch().vkDeviceWaitIdle(h.device), VK_SUCCESS);
        ++carried;
    }
    EXPECT_EQ(carried, all.size());
}

}  // namespace
