// Objects destroyed on one connection while another uses them out of the decoder state's lock,
// one row per pair, on lavapipe: devices under queue work, instances under device creation,
// fences and semaphores under waits, memory under maps, flushes, invalidates and a blob's map.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "host-common/AddressSpaceDevice.h"
#include "host-common/GraphicsAgents.h"
#include "host-common/HostmemIdRegistry.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkLifetimeRace.h"
#include "tests/support/VkWireBytes.h"

namespace {

using nimbrel::test::registryVmOps;

namespace fc = tavoro::featurecontrol;
using nimbrel::test::CommandHarness;
using nimbrel::test::LifetimeRaceObjects;
using nimbrel::test::LifetimeRaceRow;
using nimbrel::test::LifetimeRaceUser;
using Bytes = nimbrel::testing::VkWireBytes;
using Connection = nimbrel::testing::VkDecoderConnection;

template <class T>
T as(uint64_t v) {
    return reinterpret_cast<T>(v);
}
template <class T>
uint64_t u64(T h) {
    return reinterpret_cast<uint64_t>(h);
}

// The answer of a packet whose reply is its result alone (or ends with it).
VkResult sendForResult(Connection& c, uint32_t opcode, const Bytes& params) {
    if (!c.send(opcode, params)) return VK_ERROR_UNKNOWN;
    return Connection::resultAtEnd(c.reply());
}

class VkLifetimeRaceTest : public ::testing::TestWithParam<LifetimeRaceRow> {
protected:
    static void SetUpTestSuite() {
        // Packets carry sequence numbers, as the ordering feature has them; memory bytes travel
        // in the stream.
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
        });
    }
    static void TearDownTestSuite() { fc::installEnabledOverride({}); }
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    }
    CommandHarness h;
};

TEST_P(VkLifetimeRaceTest, TheHostStaysSoundAndALaterUseIsRefused) {
    nimbrel::test::runLifetimeRace(h, GetParam());
}

constexpr VkResult kRefused = VK_ERROR_INITIALIZATION_FAILED;
// Rows that make a device each round (tens of milliseconds on lavapipe under the sanitizers)
// run fewer rounds than the default, so that the table stays within a minute there.
constexpr int kDeviceRounds = 50;

// ---- Devices under queue work, and instances under device creation.

// A device of the fixture's instance with its first queue.
bool newDevice(CommandHarness& h, LifetimeRaceObjects& o, std::vector<const char*> extensions = {},
               const void* chain = nullptr) {
    o.device = h.createDevice(h.physicalDevice(h.instance), extensions, nullptr, {}, nullptr,
                              chain);
    if (!o.device) return false;
    h.state->on_vkGetDeviceQueue(&h.pool, o.device, 0, 0, &o.queue);
    return o.queue != VK_NULL_HANDLE;
}

void destroyDevice(CommandHarness& h, LifetimeRaceObjects& o) {
    h.state->on_vkDestroyDevice(&h.pool, o.device, nullptr);
}

bool newSynchronization2Device(CommandHarness& h, LifetimeRaceObjects& o) {
    VkPhysicalDeviceSynchronization2Features sync2{};
    sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
    sync2.synchronization2 = VK_TRUE;
    return newDevice(h, o, {VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME}, &sync2);
}

const LifetimeRaceRow kDeviceRows[] = {
    {"DeviceDestroyVsQueueSubmit",
     [](CommandHarness& h, LifetimeRaceObjects& o) { return newDevice(h, o); },
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         VkSubmitInfo submit{};
         submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
         return u.state->on_vkQueueSubmit(&u.pool, o.queue, 1, &submit, VK_NULL_HANDLE);
     },
     destroyDevice, kRefused, {}, kDeviceRounds},
    {"DeviceDestroyVsQueueSubmit2",
     newSynchronization2Device,
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         VkSubmitInfo2 submit{};
         submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
         return u.state->on_vkQueueSubmit2KHR(&u.pool, o.queue, 1, &submit, VK_NULL_HANDLE);
     },
     destroyDevice, kRefused, {}, kDeviceRounds},
    {"DeviceDestroyVsQueueWaitIdle",
     [](CommandHarness& h, LifetimeRaceObjects& o) { return newDevice(h, o); },
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         return u.state->on_vkQueueWaitIdle(&u.pool, o.queue);
     },
     destroyDevice, kRefused, {}, kDeviceRounds},
    {"DeviceDestroyVsDeviceWaitIdle",
     [](CommandHarness& h, LifetimeRaceObjects& o) { return newDevice(h, o); },
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         return u.state->on_vkDeviceWaitIdle(&u.pool, o.device);
     },
     destroyDevice, kRefused, {}, kDeviceRounds},
    {"InstanceDestroyVsDeviceCreation",
     [](CommandHarness& h, LifetimeRaceObjects& o) {
         o.instance = h.createInstance(VK_API_VERSION_1_1);
         o.physicalDevice = o.instance ? h.physicalDevice(o.instance) : VK_NULL_HANDLE;
         return o.physicalDevice != VK_NULL_HANDLE;
     },
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         VkResult result = VK_SUCCESS;
         const VkDevice device = u.createDevice(o.physicalDevice, {}, nullptr, {}, &result);
         // Made before the destroy: the instance's destroy takes it, or this one does.
         if (device) u.state->on_vkDestroyDevice(&u.pool, device, nullptr);
         return result;
     },
     [](CommandHarness& h, LifetimeRaceObjects& o) {
         h.state->on_vkDestroyInstance(&h.pool, o.instance, nullptr);
     },
     // An instance and a device each round: fewer still.
     kRefused, {}, kDeviceRounds / 2},
    // A snapshot's load (or the state's reset) destroys every instance and clears the records
    // and tables: a device still waited on goes first, with its user's share.
    {"StateResetVsQueueWaitIdle",
     [](CommandHarness& h, LifetimeRaceObjects& o) {
         o.instance = h.createInstance(VK_API_VERSION_1_1);
         o.physicalDevice = o.instance ? h.physicalDevice(o.instance) : VK_NULL_HANDLE;
         o.device = o.physicalDevice ? h.createDevice(o.physicalDevice) : VK_NULL_HANDLE;
         if (!o.device) return false;
         h.state->on_vkGetDeviceQueue(&h.pool, o.device, 0, 0, &o.queue);
         return o.queue != VK_NULL_HANDLE;
     },
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         return u.state->on_vkQueueWaitIdle(&u.pool, o.queue);
     },
     [](CommandHarness&, LifetimeRaceObjects&) {
         zandle_vk::VkDecoderSnapshot::get()->resetState();
     },
     kRefused, {}, kDeviceRounds / 2},
};
INSTANTIATE_TEST_SUITE_P(Devices, VkLifetimeRaceTest, ::testing::ValuesIn(kDeviceRows),
                         [](const auto& info) { return info.param.name; });

// ---- Fences and semaphores under waits.

// A fence of the fixture's device that a submission signals soon after.
bool newSubmittedFence(CommandHarness& h, LifetimeRaceObjects& o) {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence boxed = VK_NULL_HANDLE;
    if (h.state->on_vkCreateFence(&h.pool, h.device, &info, nullptr, &boxed) != VK_SUCCESS) {
        return false;
    }
    o.object = u64(boxed);
    o.host = u64(zandle_vk::try_unbox_VkFence(boxed));
    return h.state->on_vkQueueSubmit(&h.pool, h.queue, 0, nullptr, as<VkFence>(o.host)) ==
           VK_SUCCESS;
}

// As the decoder destroys: the handler, then the box.
void destroyFence(CommandHarness& h, LifetimeRaceObjects& o) {
    h.state->on_vkDestroyFence(&h.pool, h.device, as<VkFence>(o.host), nullptr);
    zandle_vk::delete_VkFence(as<VkFence>(o.object));
}

// A timeline semaphore of a device made for it (the fixture's has no timelines); the round's
// tear-down destroys the device.
bool newTimelineSemaphore(CommandHarness& h, LifetimeRaceObjects& o) {
    VkPhysicalDeviceTimelineSemaphoreFeatures timeline{};
    timeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
    timeline.timelineSemaphore = VK_TRUE;
    if (!newDevice(h, o, {VK_KHR_TIMELINE_SEMAPHORE_EXTENSION_NAME}, &timeline)) return false;
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                   VK_SEMAPHORE_TYPE_TIMELINE, 0};
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
    VkSemaphore boxed = VK_NULL_HANDLE;
    if (h.state->on_vkCreateSemaphore(&h.pool, o.device, &info, nullptr, &boxed) != VK_SUCCESS) {
        return false;
    }
    o.object = u64(boxed);
    o.host = u64(zandle_vk::try_unbox_VkSemaphore(boxed));
    return true;
}

// The guest's own road on the user thread: an encoder over a decoder connection of its own.
struct GuestRoad {
    nimbrel::testing::VkDecoderTransport transport;
    nimbrel::testing::VkGuestProcess process;
    nimbrel::testing::VkGuestEncoder encoder{transport, process,
                                             nimbrel::testing::VkGuestEncoderOptions{true}};
    nimbrel::testing::VkGuestEncoder::Current current{encoder};
};

// The guest's wait for the semaphore's first value, through its own road; a timeout is an answer
// as good as a signal.
VkResult waitTimelineSemaphore(LifetimeRaceUser&, const LifetimeRaceObjects& o) {
    thread_local GuestRoad road;
    const VkSemaphore semaphore = as<VkSemaphore>(o.object);
    const uint64_t value = 1;
    VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1, &semaphore,
                             &value};
    const VkResult result =
        nimbrel::testing::vkGuestDispatch().vkWaitSemaphores(o.device, &wait, 1'000'000);
    return result == VK_TIMEOUT ? VK_SUCCESS : result;
}

void destroySemaphore(CommandHarness& h, LifetimeRaceObjects& o) {
    h.state->on_vkDestroySemaphore(&h.pool, o.device, as<VkSemaphore>(o.host), nullptr);
    zandle_vk::delete_VkSemaphore(as<VkSemaphore>(o.object));
}

const LifetimeRaceRow kSyncRows[] = {
    {"FenceDestroyVsWaitForFences",
     newSubmittedFence,
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         Bytes p;
         p.handle(o.device).u32(1).u64(o.object).u32(VK_TRUE).u64(1'000'000);
         return sendForResult(u.connection, zandle_vk::OP_vkWaitForFences, p);
     },
     destroyFence},
    {"FenceDestroyVsGetFenceStatus",
     newSubmittedFence,
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         Bytes p;
         p.handle(o.device).u64(o.object);
         return sendForResult(u.connection, zandle_vk::OP_vkGetFenceStatus, p);
     },
     destroyFence},
    // The sync thread's wait takes a fence that went as signalled.
    {"FenceDestroyVsSyncThreadWait",
     newSubmittedFence,
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         return u.state->waitForFence(o.object, 1'000'000);
     },
     destroyFence, VK_SUCCESS},
    // A wait that names one device with another's fence holds nothing and is refused, so the
    // device it names can go under it.
    {"DeviceDestroyVsWaitForFencesWithAnotherDevicesFence",
     [](CommandHarness& h, LifetimeRaceObjects& o) {
         return newSubmittedFence(h, o) && newDevice(h, o);
     },
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         Bytes p;
         p.handle(o.device).u32(1).u64(o.object).u32(VK_TRUE).u64(1'000'000);
         return sendForResult(u.connection, zandle_vk::OP_vkWaitForFences, p);
     },
     destroyDevice, kRefused, destroyFence, kDeviceRounds},
    {"SemaphoreDestroyVsWaitSemaphores",
     newTimelineSemaphore,
     waitTimelineSemaphore, destroySemaphore, kRefused, destroyDevice, kDeviceRounds},
    // The device's destroy takes its semaphores with it, after the wait's share.
    {"DeviceDestroyVsWaitSemaphores",
     newTimelineSemaphore, waitTimelineSemaphore, destroyDevice, kRefused, {}, kDeviceRounds},
    // The semaphore's destroy, left to the wait, runs before the device's that follows it.
    {"SemaphoreThenDeviceDestroyVsWaitSemaphores",
     newTimelineSemaphore, waitTimelineSemaphore,
     [](CommandHarness& h, LifetimeRaceObjects& o) {
         destroySemaphore(h, o);
         destroyDevice(h, o);
     },
     kRefused, {}, kDeviceRounds},
};
INSTANTIATE_TEST_SUITE_P(Sync, VkLifetimeRaceTest, ::testing::ValuesIn(kSyncRows),
                         [](const auto& info) { return info.param.name; });

// A guest's wait that lasts holds back no other object's destroy: what the wait uses is held,
// so it runs past the window of the direct driver calls.
class VkLongWaitTest : public VkLifetimeRaceTest {};

TEST_F(VkLongWaitTest, DestroysElsewhereRunWhileAFenceWaitLasts) {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(VK_SUCCESS, h.state->on_vkCreateFence(&h.pool, h.device, &info, nullptr, &fence));
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
    VkResult waited = VK_SUCCESS;
    std::thread waiter([&] {
        LifetimeRaceUser user;
        Bytes p;
        p.handle(h.device).u32(1).u64(u64(fence)).u32(VK_TRUE).u64(4'000'000'000ull);
        waiting.store(true);
        waited = sendForResult(user.connection, zandle_vk::OP_vkWaitForFences, p);
        done.store(true);
    });
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const VkCommandPool pool = h.createPool();
    ASSERT_NE(VK_NULL_HANDLE, pool);
    h.state->on_vkDestroyCommandPool(&h.pool, h.device, pool, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (zandle_vk::stepsPastDriverCalls() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(0u, zandle_vk::stepsPastDriverCalls());
    EXPECT_FALSE(done.load()) << "the wait ended before the destroy was looked at";
    waiter.join();
    EXPECT_EQ(VK_TIMEOUT, waited);
    h.state->on_vkDestroyFence(&h.pool, h.device, zandle_vk::try_unbox_VkFence(fence), nullptr);
    zandle_vk::delete_VkFence(fence);
}

// ---- Memory under maps, flushes, invalidates and a blob's map.

constexpr VkDeviceSize kMemoryBytes = 8192;

uint32_t hostVisibleType(CommandHarness& h) {
    const auto& physical = h.records().physicalDeviceInfo.at(
        h.records().deviceInfo.at(h.hostDevice).physicalDevice);
    for (uint32_t i = 0; i < physical.memoryProperties.memoryTypeCount; ++i) {
        if (physical.memoryProperties.memoryTypes[i].propertyFlags &
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
            return i;
        }
    }
    return UINT32_MAX;
}

bool newMemory(CommandHarness& h, LifetimeRaceObjects& o) {
    const uint32_t type = hostVisibleType(h);
    if (type == UINT32_MAX) return false;
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, kMemoryBytes, type};
    VkDeviceMemory boxed = VK_NULL_HANDLE;
    if (h.state->on_vkAllocateMemory(&h.pool, h.device, &info, nullptr, &boxed, h.context) !=
        VK_SUCCESS) {
        return false;
    }
    o.object = u64(boxed);
    o.host = u64(zandle_vk::try_unbox_VkDeviceMemory(boxed));
    return true;
}

void freeMemory(CommandHarness& h, LifetimeRaceObjects& o) {
    h.state->on_vkFreeMemory(&h.pool, h.device, as<VkDeviceMemory>(o.host), nullptr);
    zandle_vk::delete_VkDeviceMemory(as<VkDeviceMemory>(o.object));
}

const QTavoroVmOperations* gSavedVmOps = nullptr;

// Memory whose pages a blob may map: its range id in `other`.
bool newBlobMemory(CommandHarness& h, LifetimeRaceObjects& o) {
    if (addressSpaceVmOps() != registryVmOps()) gSavedVmOps = addressSpaceVmOps();
    addressSpaceSetVmOps(registryVmOps());
    if (!newMemory(h, o)) return false;
    uint64_t offset = 0, size = 0, id = 0;
    if (h.state->on_vkGetMemoryHostAddressInfoBRONTEL(&h.pool, h.device,
                                                      as<VkDeviceMemory>(o.host), &offset, &size,
                                                      &id) != VK_SUCCESS) {
        return false;
    }
    o.other = id;
    return size == kMemoryBytes;
}

// Bytes of every page, through the flush: all of the memory.
Bytes flushPacket(const LifetimeRaceObjects& o) {
    static const std::vector<uint8_t> bytes(kMemoryBytes, 0x3c);
    Bytes p;
    p.handle(o.device).u32(1);
    p.head(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE).u64(o.object).u64(0).u64(kMemoryBytes);
    p.u64(kMemoryBytes).raw(bytes.data(), bytes.size());
    return p;
}

const LifetimeRaceRow kMemoryRows[] = {
    {"MemoryFreeVsMap",
     newMemory,
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         void* data = nullptr;
         return u.state->on_vkMapMemory(&u.pool, o.device, as<VkDeviceMemory>(o.host), 0,
                                        VK_WHOLE_SIZE, 0, &data);
     },
     freeMemory},
    {"MemoryFreeVsFlush",
     newMemory,
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         return sendForResult(u.connection, zandle_vk::OP_vkFlushMappedMemoryRanges,
                              flushPacket(o));
     },
     freeMemory},
    {"MemoryFreeVsInvalidate",
     newMemory,
     [](LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
         Bytes p;
         p.handle(o.device).u32(1);
         p.head(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE).u64(o.object).u64(0).u64(VK_WHOLE_SIZE);
         if (!u.connection.send(zandle_vk::OP_vkInvalidateMappedMemoryRanges, p)) {
             return VK_ERROR_UNKNOWN;
         }
         // The result comes first, then the bytes.
         const std::vector<uint8_t> reply = u.connection.reply();
         VkResult result = VK_ERROR_UNKNOWN;
         if (reply.size() >= 4) std::memcpy(&result, reply.data(), 4);
         return result;
     },
     freeMemory},
    {"MemoryFreeVsBlobMap",
     newBlobMemory,
     [](LifetimeRaceUser&, const LifetimeRaceObjects& o) {
         std::shared_ptr<void> share;
         const HostmemIdRegistry::Entry entry = HostmemIdRegistry::get().getEntry(o.other, &share);
         if (!share || !entry.hva) return VK_ERROR_INITIALIZATION_FAILED;
         // Through the blob's mapping, whole: the sanitizer sees any freed byte.
         std::memset(reinterpret_cast<void*>(entry.hva), 0x5a, kMemoryBytes);
         return VK_SUCCESS;
     },
     freeMemory, kRefused,
     [](CommandHarness&, LifetimeRaceObjects&) { addressSpaceSetVmOps(gSavedVmOps); }},
};
INSTANTIATE_TEST_SUITE_P(Memory, VkLifetimeRaceTest, ::testing::ValuesIn(kMemoryRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
