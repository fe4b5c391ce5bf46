// A guest's Vulkan scene through the backend library as a monitor loads it: the guest's encoder
// writes each command into a pipe connection, the library's render thread decodes it onto
// lavapipe and the replies come back through the pipe. The same scene run on lavapipe directly
// in this process is what the guest is expected to see.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/VulkanLoader.h"
#include "tests/support/MonitorHarness.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkCubeScene.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkPipeGuest.h"
#include "tests/testdata/CubeScene_frag.spv.h"
#include "tests/testdata/CubeScene_vert.spv.h"
#include "tools/demo/GuestScene.h"

namespace {

using nimbrel::testing::MonitorHarness;
using nimbrel::testing::VkGuestEncoder;

constexpr uint32_t kFlags = STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL;

// Starts the library, opens a guest process's pipe and a rendering connection naming it, as a
// guest's first packets do, and runs `scene` on a guest encoder over that connection (given the
// library, whose other exports a guest's host calls meanwhile); then closes everything. Returns
// the guest process's last sequence number.
uint32_t throughTheLibrary(const std::function<void(MonitorHarness&)>& scene) {
    MonitorHarness m;
    EXPECT_EQ(m.start(kFlags), 0);
    EXPECT_EQ(m.lib.stream_renderer_context_create(1, 2, "vk", 0), 0);
    EXPECT_EQ(m.lib.stream_renderer_context_create(2, 7, "process", 0), 0);
    uint32_t last = 0;
    {
        // The guest process's pipe (on a context of its own) hands out its id.
        nimbrel::demo::PipeGuestStream processPipe(m.lib, 2, 99);
        const uint64_t puid = nimbrel::testing::openGuestProcessPipe(processPipe);
        EXPECT_NE(puid, 0u);

        nimbrel::testing::VkGuestProcess process;
        nimbrel::testing::VkPipeConnection connection(
            m.lib, 1, 100, puid, process, nimbrel::testing::VkGuestEncoderOptions{true});
        EXPECT_EQ(connection.error, "");
        VkGuestEncoder::Current current(connection.encoder);
        if (connection.error.empty()) scene(m);
        EXPECT_TRUE(connection.encoder.ok());
        EXPECT_EQ(connection.stream.error, "");
        last = process.lastSequence.load();
    }
    m.lib.stream_renderer_resource_unref(100);
    m.lib.stream_renderer_resource_unref(99);
    m.lib.stream_renderer_context_destroy(1);
    m.lib.stream_renderer_context_destroy(2);
    m.lib.stream_renderer_teardown();
    return last;
}

TEST(MonitorVulkanScene, TheGuestsSceneThroughARenderThreadSeesWhatTheDriverShows) {
    // The library orders a guest's packets and puts optional strings behind markers by default;
    // the guest's encoder in this process writes them the same way.
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
    });
    // The driver is unloaded with the direct scene's instance; kept mapped, what it keeps for the
    // process stays attributed to it at exit, where the leak check's suppression names it.
    static void* const sDriverPinned = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    (void)sDriverPinned;
    const nimbrel::testing::VkSceneSeen direct = nimbrel::testing::runVkScene(*cindra::vkDispatch(false));
    ASSERT_EQ(direct.failure, "") << "no Vulkan driver here";

    nimbrel::testing::VkSceneSeen guest;
    const uint32_t last = throughTheLibrary([&](MonitorHarness&) {
        nimbrel::testing::VkSceneOptions options;
        // Through the library guests map memory directly (virtio-gpu blobs): no bytes travel
        // with flushes and invalidates, and this encoder keeps copies of its own.
        options.readBack = false;
        guest = nimbrel::testing::runVkScene(nimbrel::testing::vkGuestDispatch(), options);
    });
    EXPECT_GT(last, 30u);

    EXPECT_EQ(guest.failure, "");
    EXPECT_EQ(guest.physicalDevices.size(), direct.physicalDevices.size());
    EXPECT_STREQ(guest.properties.deviceName, direct.properties.deviceName);
    EXPECT_EQ(guest.properties.vendorID, direct.properties.vendorID);
    EXPECT_LE(guest.properties.apiVersion, VK_API_VERSION_1_1);
    EXPECT_EQ(std::memcmp(&guest.properties.limits, &direct.properties.limits,
                          sizeof(VkPhysicalDeviceLimits)),
              0);
    EXPECT_EQ(guest.memory.memoryTypeCount, direct.memory.memoryTypeCount);
    EXPECT_EQ(guest.queueFamilies.size(), direct.queueFamilies.size());
    EXPECT_EQ(guest.bufferRequirements.size, direct.bufferRequirements.size);
    EXPECT_EQ(guest.imageRequirements.size, direct.imageRequirements.size);
    EXPECT_EQ(guest.waitResult, VK_SUCCESS);
    EXPECT_EQ(guest.fenceStatus, VK_SUCCESS);
}

// The host-visible memory a guest reads through the exports as a guest on a virtio-gpu host
// does: the memory's host memory id from the decoder, a blob resource over that id, the
// blob's mapping; unmapped and released once read. Returns "" or what failed.
std::string readThroughABlob(MonitorHarness& m, uint32_t context, uint32_t resource,
                             VkDevice device, VkDeviceMemory memory, VkDeviceSize size,
                             void* out) {
    uint64_t offset = 0, length = 0, id = 0;
    const VkResult got = nimbrel::testing::vkGuestDispatch().vkGetMemoryHostAddressInfoBRONTEL(
        device, memory, &offset, &length, &id);
    if (got != VK_SUCCESS) return "no host memory id: " + std::to_string(static_cast<int>(got));
    if (id == 0 || offset + size > length) return "the host memory id names too little";
    constexpr uint32_t kHost3d = 2;  // blob memory the host allocated
    const VirtioGpuBlobCreateArgs args{kHost3d, STREAM_BLOB_FLAG_USE_MAPPABLE, id, length};
    if (m.lib.stream_renderer_create_blob(context, resource, &args, nullptr, 0, nullptr) != 0) {
        return "the blob was refused";
    }
    std::string failure;
    void* hva = nullptr;
    uint64_t mapped = 0;
    if (m.lib.stream_renderer_resource_map(resource, &hva, &mapped) != 0 || !hva) {
        failure = "the map was refused";
    } else if (mapped != length) {
        failure = "the mapping is " + std::to_string(mapped) + " bytes, not " +
                  std::to_string(length);
    } else {
        std::memcpy(out, static_cast<const uint8_t*>(hva) + offset, size);
    }
    if (m.lib.stream_renderer_resource_unmap(resource) != 0 && failure.empty()) {
        failure = "the unmap was refused";
    }
    m.lib.stream_renderer_resource_unref(resource);
    return failure;
}

// A blob over a guest's host-visible memory, mapped by the monitor, stays over live pages that
// hold that memory alone when the guest frees the memory, destroys its device or ends: the
// monitor's writes and reads through the mapping (watched by the sanitizers) stay in memory
// the host has not freed, until the blob goes.
TEST(MonitorVulkanScene, ABlobOutlivesTheMemoryItMapsAndThenLetsItsPagesGo) {
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
    });
    const zandle_vk::VulkanDispatch& vk = nimbrel::testing::vkGuestDispatch();
    constexpr VkDeviceSize kSize = 5000;
    struct Mapped {
        uint8_t* hva = nullptr;
        uint64_t size = 0;
    };
    Mapped leftAtTearDown;
    throughTheLibrary([&](MonitorHarness& m) {
        // A device, host-visible memory of kSize bytes on it, and a blob over it as `resource`,
        // mapped by the monitor.
        auto blobOverNewMemory = [&](nimbrel::testing::VkSceneDevice* d, VkDeviceMemory* memory,
                                     uint32_t resource, Mapped* mapped) {
            ASSERT_EQ(nimbrel::testing::bringUpVkSceneDevice(vk, d, "blobs", VK_API_VERSION_1_1),
                      "");
            VkPhysicalDeviceMemoryProperties props{};
            vk.vkGetPhysicalDeviceMemoryProperties(d->physical, &props);
            const uint32_t type = nimbrel::testing::sceneMemoryType(
                props, ~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
            ASSERT_NE(type, UINT32_MAX);
            const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                            kSize, type};
            ASSERT_EQ(vk.vkAllocateMemory(d->device, &info, nullptr, memory), VK_SUCCESS);
            uint64_t offset = 1, length = 0, id = 0;
            ASSERT_EQ(vk.vkGetMemoryHostAddressInfoBRONTEL(d->device, *memory, &offset, &length,
                                                           &id),
                      VK_SUCCESS);
            // Whole pages, the contents at the first byte.
            EXPECT_EQ(offset, 0u);
            EXPECT_EQ(length, 8192u);
            const VirtioGpuBlobCreateArgs args{2, STREAM_BLOB_FLAG_USE_MAPPABLE, id, length};
            ASSERT_EQ(m.lib.stream_renderer_create_blob(1, resource, &args, nullptr, 0, nullptr),
                      0);
            void* hva = nullptr;
            ASSERT_EQ(m.lib.stream_renderer_resource_map(resource, &hva, &mapped->size), 0);
            ASSERT_EQ(mapped->size, length);
            mapped->hva = static_cast<uint8_t*>(hva);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(hva) & 0xfff, 0u);
        };
        // The monitor still reaches the pages it mapped until it lets the blob go.
        auto stillServedUntilReleased = [&](uint32_t resource, const Mapped& mapped) {
            std::memset(mapped.hva, 0xa5, mapped.size);
            EXPECT_EQ(mapped.hva[0] + mapped.hva[mapped.size - 1], 2 * 0xa5);
            EXPECT_EQ(m.lib.stream_renderer_resource_unmap(resource), 0);
            m.lib.stream_renderer_resource_unref(resource);
        };

        nimbrel::testing::VkSceneDevice d;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        Mapped mapped;
        {
            SCOPED_TRACE("memory freed under the blob");
            blobOverNewMemory(&d, &memory, 201, &mapped);
            if (HasFatalFailure()) return;
            vk.vkFreeMemory(d.device, memory, nullptr);
            // A command with a reply: the free has been decoded.
            EXPECT_EQ(vk.vkDeviceWaitIdle(d.device), VK_SUCCESS);
            stillServedUntilReleased(201, mapped);
            nimbrel::testing::tearDownVkSceneDevice(vk, &d);
        }
        {
            SCOPED_TRACE("device destroyed under the blob");
            blobOverNewMemory(&d, &memory, 202, &mapped);
            if (HasFatalFailure()) return;
            vk.vkDestroyDevice(d.device, nullptr);
            d.device = VK_NULL_HANDLE;
            uint32_t count = 0;
            EXPECT_EQ(vk.vkEnumeratePhysicalDevices(d.instance, &count, nullptr), VK_SUCCESS);
            stillServedUntilReleased(202, mapped);
            nimbrel::testing::tearDownVkSceneDevice(vk, &d);
        }
        // The guest process ends with its memory, device and instance alive, and the blob
        // stays through the tear-down.
        SCOPED_TRACE("guest process ended under the blob");
        blobOverNewMemory(&d, &memory, 203, &leftAtTearDown);
    });
    ASSERT_NE(leftAtTearDown.hva, nullptr);
    std::memset(leftAtTearDown.hva, 0x3c, leftAtTearDown.size);
}

// A hostile guest's recordings through the same road: a secondary that executes itself, a
// primary that executes it, and that primary's submission. Each is refused (the host would run
// the secondary within itself for good), and the library goes on answering the guest.
TEST(MonitorVulkanScene, ASecondaryExecutingItselfIsRefusedAndTheHostGoesOn) {
    namespace fc = tavoro::featurecontrol;
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
    });
    const zandle_vk::VulkanDispatch& vk = nimbrel::testing::vkGuestDispatch();
    throughTheLibrary([&](MonitorHarness&) {
        nimbrel::testing::VkSceneDevice d;
        ASSERT_EQ(nimbrel::testing::bringUpVkSceneDevice(vk, &d, "hostile secondaries",
                                                         VK_API_VERSION_1_1),
                  "");
        VkCommandPoolCreateInfo poolInfo{};
        poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        VkCommandPool pool = VK_NULL_HANDLE;
        ASSERT_EQ(vk.vkCreateCommandPool(d.device, &poolInfo, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = pool;
        alloc.commandBufferCount = 1;
        VkCommandBuffer primary = VK_NULL_HANDLE, secondary = VK_NULL_HANDLE;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ASSERT_EQ(vk.vkAllocateCommandBuffers(d.device, &alloc, &primary), VK_SUCCESS);
        alloc.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        ASSERT_EQ(vk.vkAllocateCommandBuffers(d.device, &alloc, &secondary), VK_SUCCESS);
        VkCommandBufferInheritanceInfo inheritance{};
        inheritance.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO;
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.pInheritanceInfo = &inheritance;
        ASSERT_EQ(vk.vkBeginCommandBuffer(secondary, &begin), VK_SUCCESS);
        vk.vkCmdExecuteCommands(secondary, 1, &secondary);
        EXPECT_NE(vk.vkEndCommandBuffer(secondary), VK_SUCCESS);
        ASSERT_EQ(vk.vkBeginCommandBuffer(primary, &begin), VK_SUCCESS);
        vk.vkCmdExecuteCommands(primary, 1, &secondary);
        EXPECT_NE(vk.vkEndCommandBuffer(primary), VK_SUCCESS);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &primary;
        vk.vkQueueSubmit(d.queue, 1, &submit, VK_NULL_HANDLE);
        EXPECT_EQ(vk.vkQueueWaitIdle(d.queue), VK_SUCCESS);
        // A clean recording of the same command buffers runs.
        ASSERT_EQ(vk.vkResetCommandPool(d.device, pool, 0), VK_SUCCESS);
        ASSERT_EQ(vk.vkBeginCommandBuffer(secondary, &begin), VK_SUCCESS);
        EXPECT_EQ(vk.vkEndCommandBuffer(secondary), VK_SUCCESS);
        ASSERT_EQ(vk.vkBeginCommandBuffer(primary, &begin), VK_SUCCESS);
        vk.vkCmdExecuteCommands(primary, 1, &secondary);
        EXPECT_EQ(vk.vkEndCommandBuffer(primary), VK_SUCCESS);
        vk.vkQueueSubmit(d.queue, 1, &submit, VK_NULL_HANDLE);
        EXPECT_EQ(vk.vkQueueWaitIdle(d.queue), VK_SUCCESS);
        vk.vkDestroyCommandPool(d.device, pool, nullptr);
        vk.vkDestroyDevice(d.device, nullptr);
        vk.vkDestroyInstance(d.instance, nullptr);
    });
    fc::installEnabledOverride({});
}

// The textured cube's stream through the same road: every command of its frames (render pass,
// pipeline, descriptors, uploads inside command buffers, semaphores and fences) is answered as
// the driver answers it, and each frame, read by the guest through a blob over the memory it was
// copied into, holds the pixels of the same scene run on the driver directly. With a render pass
// and framebuffer, and with dynamic rendering and the extended dynamic state.
class MonitorVulkanCube : public ::testing::TestWithParam<bool> {};

TEST_P(MonitorVulkanCube, FramesThroughARenderThreadAreTheDriversPixels) {
    namespace fc = tavoro::featurecontrol;
    // The library's streams also skip the handles Vulkan ignores and carry the 16-bit float
    // shader features: the guest's encoder writes its pipelines the same way.
    fc::installEnabledOverride([](fc::Feature f) {
        return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings ||
               f == fc::VulkanIgnoredHandles || f == fc::VulkanShaderFloat16Int8;
    });
    // See the scene above: the driver stays mapped past the direct scene's instance.
    static void* const sDriverPinned = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    (void)sDriverPinned;
    nimbrel::testing::VkCubeOptions options;
    options.dynamic = GetParam();
    options.vertexCode = CubeScene_vert;
    options.vertexBytes = sizeof(CubeScene_vert);
    options.fragmentCode = CubeScene_frag;
    options.fragmentBytes = sizeof(CubeScene_frag);
    const nimbrel::testing::VkCubeSeen direct =
        nimbrel::testing::runVkCubeScene(*cindra::vkDispatch(false), options);
    ASSERT_EQ(direct.failure, "") << "no Vulkan driver here";
    ASSERT_EQ(direct.frames.size(), options.frames);

    nimbrel::testing::VkCubeSeen guest;
    std::string readFailure;
    const uint32_t last = throughTheLibrary([&](MonitorHarness& m) {
        options.readMemory = [&](VkDevice device, VkDeviceMemory memory, VkDeviceSize size,
                                 void* out) {
            const std::string failed = readThroughABlob(m, 1, 200, device, memory, size, out);
            if (readFailure.empty()) readFailure = failed;
            return failed.empty();
        };
        guest = nimbrel::testing::runVkCubeScene(nimbrel::testing::vkGuestDispatch(), options);
    });
    EXPECT_GT(last, 100u);
    EXPECT_EQ(readFailure, "");
    EXPECT_EQ(guest.failure, "");
    ASSERT_EQ(guest.frames.size(), direct.frames.size());
    for (size_t i = 0; i < direct.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_TRUE(guest.frames[i] == direct.frames[i]) << "the guest's frame differs";
    }
    // The frames differ from each other: the cube turns, and every frame is read anew.
    EXPECT_NE(direct.frames.front(), direct.frames.back());
}

INSTANTIATE_TEST_SUITE_P(Cube, MonitorVulkanCube, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "DynamicRendering" : "RenderPass";
                         });

}  // namespace
