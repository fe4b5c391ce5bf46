// A guest process that goes away loses the Vulkan instances it made, with their devices, through
// the frame buffer's process clean-up; other processes keep theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "base/MemStream.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderCommands.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::test::VkStateHarness;
using zandle_vk::VkDecoderSnapshot;

class VkDecoderGlobalStateProcessTest : public nimbrel::testing::VulkanFrameBufferTest {};

// Made on a render thread of process `puid`.
struct MadeByProcess {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
};

MadeByProcess makeAs(VkStateHarness& h, uint64_t puid) {
    RenderThreadInfo info;
    info.m_puid = puid;
    MadeByProcess made;
    made.instance = h.createInstance();
    if (made.instance) made.physicalDevice = h.physicalDevice(made.instance);
    if (made.physicalDevice) made.device = h.createDevice(made.physicalDevice);
    return made;
}

TEST_F(VkDecoderGlobalStateProcessTest, DepartedProcessLosesItsInstancesAndTheirDevices) {
    VkStateHarness h;
    ASSERT_NE(nullptr, h.emulation);
    const MadeByProcess gone = makeAs(h, 41);
    const MadeByProcess gone2 = makeAs(h, 41);
    const MadeByProcess stays = makeAs(h, 42);
    for (const MadeByProcess* m : {&gone, &gone2, &stays}) ASSERT_NE(VK_NULL_HANDLE, m->device);
    const VkInstance goneHost = zandle_vk::try_unbox_VkInstance(gone.instance);
    const VkDevice goneDevice = zandle_vk::try_unbox_VkDevice(gone.device);
    const VkInstance staysHost = zandle_vk::try_unbox_VkInstance(stays.instance);

    fb().cleanupProcGLObjects(41);
    for (const MadeByProcess* m : {&gone, &gone2}) {
        EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkInstance(m->instance));
        EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkPhysicalDevice(m->physicalDevice));
        EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDevice(m->device));
    }
    {
        VkDecoderGlobalState::Impl& im = h.records();
        std::lock_guard<VkDecoderGlobalState> hold(*h.state);
        EXPECT_EQ(0u, im.instanceInfo.count(goneHost));
        EXPECT_EQ(0u, im.deviceInfo.count(goneDevice));
        EXPECT_EQ(1u, im.instanceInfo.count(staysHost));
    }
    // The other process's objects still work.
    VkQueue queue = VK_NULL_HANDLE;
    h.state->on_vkGetDeviceQueue(&h.pool, stays.device, 0, 0, &queue);
    EXPECT_NE(VK_NULL_HANDLE, queue);

    // The guest's own destroy of a cleaned-up instance is refused, and a second clean-up finds
    // nothing.
    const uint64_t refused = h.refusals();
    h.state->on_vkDestroyInstance(&h.pool, gone.instance, nullptr);
    EXPECT_EQ(refused + 1, h.refusals());
    fb().cleanupProcGLObjects(41);

    // A destroyed instance's clean-up is gone with it.
    h.state->on_vkDestroyInstance(&h.pool, stays.instance, nullptr);
    EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkInstance(stays.instance));
    fb().cleanupProcGLObjects(42);
}

// Two processes' instances in one snapshot, made through the decoder as each guest sends them.
class VkDecoderGlobalStateProcessSnapshotTest : public VkDecoderGlobalStateProcessTest {
protected:
    static void SetUpTestSuite() {
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::VulkanSnapshots, true);
        VkDecoderGlobalStateProcessTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        VkDecoderGlobalStateProcessTest::TearDownTestSuite();
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::VulkanSnapshots, false);
    }

    // Runs `body` as a guest of process `puid` does, its commands sent through the decoder.
    template <class Body>
    static void asGuestOf(uint64_t puid, Body body) {
        RenderThreadInfo info;
        info.m_puid = puid;
        std::atomic<uint32_t> counter{0};
        nimbrel::testing::VkGuestProcess process;
        nimbrel::testing::VkInProcessTransport transport(&counter);
        nimbrel::testing::VkGuestEncoder encoder(transport, process,
                                                 nimbrel::testing::VkGuestEncoderOptions{});
        nimbrel::testing::VkGuestEncoder::Current current(encoder);
        body(nimbrel::testing::vkGuestDispatch());
    }

    // An instance a guest of process `puid` makes.
    static VkInstance sendCreate(uint64_t puid) {
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "app";
        app.pEngineName = "engine";
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo create{};
        create.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        create.pApplicationInfo = &app;
        VkInstance instance = VK_NULL_HANDLE;
        asGuestOf(puid, [&](const zandle_vk::VulkanDispatch& vk) {
            EXPECT_EQ(VK_SUCCESS, vk.vkCreateInstance(&create, nullptr, &instance));
        });
        return instance;
    }

    static std::vector<uint8_t> save() {
        tavoro::base::MemStream out;
        VkDecoderGlobalState::get()->save(&out);
        std::vector<uint8_t> bytes(static_cast<size_t>(out.unreadBytes()));
        out.read(bytes.data(), bytes.size());
        return bytes;
    }

    // Loads on this thread, as the render thread of process `loader` (0: as a thread that is
    // no render thread).
    static bool load(const std::vector<uint8_t>& bytes, uint64_t loader) {
        std::optional<RenderThreadInfo> info;
        if (loader) info.emplace().m_puid = loader;
        cindra::GfxApiLogger apiLogger{nullptr};
        cindra::ApiStreamLogger logger{apiLogger};
        tavoro::base::MemStream in;
        in.write(bytes.data(), bytes.size());
        return VkDecoderGlobalState::get()->load(&in, logger, nullptr);
    }
};

uint32_t be32At(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           uint32_t{b[at + 3]};
}

// The save without its record of owners, as saves were made before it.
std::vector<uint8_t> withoutOwners(const std::vector<uint8_t>& saved) {
    const size_t packetsAt = 4 + be32At(saved, 0);
    const uint32_t packetBytes = be32At(saved, packetsAt);
    std::vector<uint8_t> packets(saved.begin() + packetsAt + 4, saved.end());
    EXPECT_EQ(packets.size(), packetBytes);
    for (size_t at = 0; at + 8 <= packets.size();) {
        uint32_t opcode, length;
        memcpy(&opcode, packets.data() + at, 4);
        memcpy(&length, packets.data() + at + 4, 4);
        if (opcode == zandle_vk::kVkSnapshotInstanceOwnersRecord) {
            packets.erase(packets.begin() + at, packets.begin() + at + length);
        } else {
            at += length;
        }
    }
    std::vector<uint8_t> out(saved.begin(), saved.begin() + packetsAt);
    const uint32_t n = static_cast<uint32_t>(packets.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), packets.begin(), packets.end());
    return out;
}

// After a load, each restored instance goes with the process that made it, whichever thread
// loads; a save made without the owners gives them all to the loading thread's process.
TEST_F(VkDecoderGlobalStateProcessSnapshotTest, ALoadedInstanceGoesWithTheProcessThatMadeIt) {
    VkStateHarness h;
    ASSERT_NE(nullptr, h.emulation);
    ASSERT_EQ(nullptr, zandle_vk::findVkCommand(zandle_vk::kVkSnapshotInstanceOwnersRecord));
    const VkInstance a1 = sendCreate(41);
    const VkInstance a2 = sendCreate(41);
    const VkInstance b = sendCreate(42);
    for (VkInstance i : {a1, a2, b}) ASSERT_NE(VK_NULL_HANDLE, i);
    const std::vector<uint8_t> saved = save();
    auto live = [](VkInstance i) { return zandle_vk::try_unbox_VkInstance(i) != VK_NULL_HANDLE; };

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t loader;
        uint64_t first;    // the process that leaves first
        bool a, b;         // what is left after it left
        uint64_t second;   // then the process that takes the rest
    } cases[] = {
        {"owners kept, loaded off a render thread", saved, 0, 41, false, true, 42},
        {"owners kept, loaded by a third process", saved, 43, 42, true, false, 41},
        {"a save without owners", withoutOwners(saved), 43, 41, true, true, 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(load(c.bytes, c.loader));
        for (VkInstance i : {a1, a2, b}) EXPECT_TRUE(live(i));
        fb().cleanupProcGLObjects(c.first);
        EXPECT_EQ(c.a, live(a1));
        EXPECT_EQ(c.a, live(a2));
        EXPECT_EQ(c.b, live(b));
        fb().cleanupProcGLObjects(c.second);
        for (VkInstance i : {a1, a2, b}) EXPECT_FALSE(live(i));
        // Saved again after the load, the owners are the same.
        if (c.loader == 0) {
            ASSERT_TRUE(load(c.bytes, 0));
            EXPECT_EQ(saved, save());
            VkDecoderSnapshot::get()->resetState();
        }
    }
}

// The guest handles a save holds (its first buffer).
std::vector<uint64_t> savedHandles(const std::vector<uint8_t>& saved) {
    std::vector<uint64_t> handles(be32At(saved, 0) / 8);
    if (!handles.empty()) memcpy(handles.data(), saved.data() + 4, handles.size() * 8);
    return handles;
}

// A messenger, which the snapshot files under no parent, on an instance of its own.
void makeMessenger(const zandle_vk::VulkanDispatch& vk, VkInstance* instance,
                   VkDebugUtilsMessengerEXT* messenger) {
    const char* debugUtils = "VK_EXT_debug_utils";
    VkInstanceCreateInfo instanceInfo{};
    instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instanceInfo.enabledExtensionCount = 1;
    instanceInfo.ppEnabledExtensionNames = &debugUtils;
    ASSERT_EQ(VK_SUCCESS, vk.vkCreateInstance(&instanceInfo, nullptr, instance));
    VkDebugUtilsMessengerCreateInfoEXT messengerInfo{};
    messengerInfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messengerInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    messengerInfo.pfnUserCallback = [](VkDebugUtilsMessageSeverityFlagBitsEXT,
                                       VkDebugUtilsMessageTypeFlagsEXT,
                                       const VkDebugUtilsMessengerCallbackDataEXT*,
                                       void*) { return VkBool32{VK_FALSE}; };
    ASSERT_EQ(VK_SUCCESS,
              vk.vkCreateDebugUtilsMessengerEXT(*instance, &messengerInfo, nullptr, messenger));
}

// A departed process's instance, its device (with the queue) and a buffer, and its other
// instance's messenger, leave the reconstruction with the clean-up: a save holds none of them, and loading it brings none back.
// Another process's instance stays saved. A load of a save made before the clean-up restores
// them, owned by their process again, and its next clean-up forgets them again.
TEST_F(VkDecoderGlobalStateProcessSnapshotTest, ADepartedProcessLeavesNothingToSave) {
    VkStateHarness h;
    ASSERT_NE(nullptr, h.emulation);
    VkDecoderSnapshot::get()->resetState();
    const std::vector<uint8_t> empty = save();

    std::vector<uint64_t> made;
    asGuestOf(41, [&](const zandle_vk::VulkanDispatch& vk) {
        nimbrel::testing::VkSceneDevice d;
        ASSERT_EQ("", nimbrel::testing::bringUpVkSceneDevice(vk, &d, "departs", VK_API_VERSION_1_1));
        VkBufferCreateInfo bufferInfo{};
        bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bufferInfo.size = 256;
        bufferInfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        ASSERT_EQ(VK_SUCCESS, vk.vkCreateBuffer(d.device, &bufferInfo, nullptr, &buffer));
        VkInstance withMessenger = VK_NULL_HANDLE;
        VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
        makeMessenger(vk, &withMessenger, &messenger);
        made = {reinterpret_cast<uint64_t>(d.instance), reinterpret_cast<uint64_t>(d.physical),
                reinterpret_cast<uint64_t>(d.device), reinterpret_cast<uint64_t>(d.queue),
                reinterpret_cast<uint64_t>(buffer), reinterpret_cast<uint64_t>(withMessenger),
                reinterpret_cast<uint64_t>(messenger)};
    });
    ASSERT_EQ(7u, made.size());
    const VkInstance stays = sendCreate(42);
    ASSERT_NE(VK_NULL_HANDLE, stays);
    const std::vector<uint8_t> before = save();
    for (uint64_t handle : made) {
        EXPECT_TRUE(VkDecoderSnapshot::get()->reconstruction().hasHandle(handle)) << handle;
    }

    auto expectForgotten = [&](const char* when) {
        SCOPED_TRACE(when);
        const std::vector<uint8_t> after = save();
        const std::vector<uint64_t> kept = savedHandles(after);
        EXPECT_EQ((std::vector<uint64_t>{reinterpret_cast<uint64_t>(stays)}), kept);
        for (uint64_t handle : made) {
            EXPECT_FALSE(VkDecoderSnapshot::get()->reconstruction().hasHandle(handle)) << handle;
        }
        // Loading it brings none of them back.
        ASSERT_TRUE(load(after, 0));
        EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkInstance(reinterpret_cast<VkInstance>(made[0])));
        EXPECT_EQ(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDevice(reinterpret_cast<VkDevice>(made[2])));
        EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkInstance(stays));
        std::lock_guard<VkDecoderGlobalState> hold(*h.state);
        EXPECT_EQ(1u, h.records().instanceInfo.size());
        EXPECT_TRUE(h.records().deviceInfo.empty());
        EXPECT_TRUE(h.records().bufferInfo.empty());
    };
    fb().cleanupProcGLObjects(41);
    expectForgotten("after the clean-up");

    ASSERT_TRUE(load(before, 0));
    EXPECT_NE(VK_NULL_HANDLE, zandle_vk::try_unbox_VkDevice(reinterpret_cast<VkDevice>(made[2])));
    fb().cleanupProcGLObjects(41);
    expectForgotten("after the clean-up of a loaded save");

    fb().cleanupProcGLObjects(42);
    EXPECT_EQ(empty, save());
}

// A guest that destroys an instance with its messenger still on it leaves nothing to save either:
// a saved messenger would name an instance no replay makes, and the whole load would fail.
TEST_F(VkDecoderGlobalStateProcessSnapshotTest, AnInstanceDestroyedWithItsMessengerLeavesNothing) {
    VkStateHarness h;
    ASSERT_NE(nullptr, h.emulation);
    VkDecoderSnapshot::get()->resetState();
    const std::vector<uint8_t> empty = save();
    asGuestOf(43, [&](const zandle_vk::VulkanDispatch& vk) {
        VkInstance instance = VK_NULL_HANDLE;
        VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
        makeMessenger(vk, &instance, &messenger);
        vk.vkDestroyInstance(instance, nullptr);
    });
    EXPECT_EQ(empty, save());
}

}  // namespace
