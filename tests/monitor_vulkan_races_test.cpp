// One connection of a guest process destroying what another connection of the same process is
// using, through the library's exports as a monitor loads it: per row, a destroying thread makes
// an object, hands it over and destroys it as soon as the using thread has taken it, for
// hundreds of rounds, each thread on a rendering connection (a context) of its own. The library
// must stay sound whatever the guest's late uses answer: no fault, no hang, no connection
// closed, and the process's Vulkan still works afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "tests/support/MonitorHarness.h"
#include "tests/support/VkGuestEncoder.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkPipeGuest.h"

namespace {

using nimbrel::testing::MonitorHarness;
using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkPipeConnection;

constexpr uint32_t kFlags = STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL;
constexpr int kRounds = 200;
constexpr VkDeviceSize kMemorySize = 4096;

const zandle_vk::VulkanDispatch& vk() { return nimbrel::testing::vkGuestDispatch(); }

template <class T>
T as(uint64_t v) {
    return reinterpret_cast<T>(v);
}
template <class T>
uint64_t bits(T h) {
    return reinterpret_cast<uint64_t>(h);
}

// What every row starts from, made on the destroying connection.
struct Base {
    nimbrel::testing::VkSceneDevice d;
    uint32_t hostVisibleType = UINT32_MAX;
};

// The objects one round hands over.
struct Objects {
    uint64_t a = 0, b = 0;
};

// What the using thread runs on its own connection (its encoder, the library).
struct User {
    MonitorHarness& m;
    VkPipeConnection& connection;
    uint32_t context;
    uint32_t blobResource;
};

struct Row {
    const char* name;
    bool deferred;  // the using connection records command buffers into streams of their own
    std::function<Objects(const Base&)> make;
    std::function<void(const Base&, const Objects&)> destroy;
    std::function<void(const Base&, const Objects&, User&)> use;
};

VkCommandPool makePool(const Base& b) {
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    VkCommandPool pool = VK_NULL_HANDLE;
    vk().vkCreateCommandPool(b.d.device, &info, nullptr, &pool);
    return pool;
}

Objects poolWithCommandBuffer(const Base& b) {
    const VkCommandPool pool = makePool(b);
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (pool) vk().vkAllocateCommandBuffers(b.d.device, &info, &cb);
    return {bits(pool), bits(cb)};
}

void submitAndWait(VkQueue queue, const VkCommandBuffer* cb, VkFence fence = VK_NULL_HANDLE) {
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = cb ? 1 : 0;
    submit.pCommandBuffers = cb;
    vk().vkQueueSubmit(queue, 1, &submit, fence);
    vk().vkQueueWaitIdle(queue);
}

// Begin, many recorded commands, end and submit on the base queue (deferred: one flush of
// them all, sub-decoded on the host, ahead of the submission).
void recordAndSubmit(const Base& b, const Objects& o, User& u) {
    const auto cb = as<VkCommandBuffer>(o.b);
    if (u.connection.encoder.deferredRecording()) {
        u.connection.encoder.recordings()[o.b].pool = o.a;
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vk().vkBeginCommandBuffer(cb, &begin);
    const VkViewport viewport{0, 0, 16, 16, 0, 1};
    for (int i = 0; i < 2000; ++i) vk().vkCmdSetViewport(cb, 0, 1, &viewport);
    vk().vkEndCommandBuffer(cb);
    submitAndWait(b.d.queue, &cb);
}

// Map, flush and unmap the memory, then map it through a blob the monitor maps and write a
// byte there, as a virtio-gpu guest does. (A guest of this library maps memory directly: its
// flush carries no bytes, and its invalidate, whose reply would carry them to the copy this
// encoder keeps, is left out.)
void mapFlushAndBlob(const Base& b, const Objects& o, User& u) {
    const auto memory = as<VkDeviceMemory>(o.a);
    void* data = nullptr;
    // The encoder keeps no copy of memory another connection allocated: the host maps it all
    // the same, and the flush names it without bytes.
    vk().vkMapMemory(b.d.device, memory, 0, kMemorySize, 0, &data);
    const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0,
                                    kMemorySize};
    vk().vkFlushMappedMemoryRanges(b.d.device, 1, &range);
    vk().vkUnmapMemory(b.d.device, memory);
    uint64_t offset = 0, length = 0, id = 0;
    if (vk().vkGetMemoryHostAddressInfoBRONTEL(b.d.device, memory, &offset, &length, &id) !=
            VK_SUCCESS ||
        id == 0) {
        return;
    }
    const VirtioGpuBlobCreateArgs args{2, STREAM_BLOB_FLAG_USE_MAPPABLE, id, length};
    if (u.m.lib.stream_renderer_create_blob(u.context, u.blobResource, &args, nullptr, 0,
                                            nullptr) != 0) {
        return;
    }
    void* hva = nullptr;
    uint64_t mapped = 0;
    if (u.m.lib.stream_renderer_resource_map(u.blobResource, &hva, &mapped) == 0 && hva &&
        mapped >= offset + 1) {
        volatile uint8_t* p = static_cast<uint8_t*>(hva) + offset;
        *p = static_cast<uint8_t>(*p + 1);
        u.m.lib.stream_renderer_resource_unmap(u.blobResource);
    }
    u.m.lib.stream_renderer_resource_unref(u.blobResource);
}

VkDevice makeDevice(VkPhysicalDevice physical) {
    VkDevice device = VK_NULL_HANDLE;
    if (nimbrel::testing::createVkSceneDevice(vk(), physical, &device) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return device;
}

std::vector<Row> rows() {
    const auto destroyPool = [](const Base& b, const Objects& o) {
        vk().vkDestroyCommandPool(b.d.device, as<VkCommandPool>(o.a), nullptr);
    };
    const auto freeBufferThenPool = [](const Base& b, const Objects& o) {
        const auto cb = as<VkCommandBuffer>(o.b);
        vk().vkFreeCommandBuffers(b.d.device, as<VkCommandPool>(o.a), 1, &cb);
        vk().vkDestroyCommandPool(b.d.device, as<VkCommandPool>(o.a), nullptr);
    };
    return {
        {"device destroy vs queue submit and wait-idle", false,
         [](const Base& b) {
             const VkDevice device = makeDevice(b.d.physical);
             VkQueue queue = VK_NULL_HANDLE;
             if (device) vk().vkGetDeviceQueue(device, 0, 0, &queue);
             return Objects{bits(device), bits(queue)};
         },
         [](const Base&, const Objects& o) {
             vk().vkDestroyDevice(as<VkDevice>(o.a), nullptr);
         },
         [](const Base&, const Objects& o, User&) {
             for (int i = 0; i < 3; ++i) submitAndWait(as<VkQueue>(o.b), nullptr);
         }},
        {"pool destroy vs begin, record, end and submit", false, poolWithCommandBuffer,
         destroyPool, recordAndSubmit},
        {"buffer free vs begin, record, end and submit", false, poolWithCommandBuffer,
         freeBufferThenPool, recordAndSubmit},
        {"pool destroy vs flush and sub-decode", true, poolWithCommandBuffer, destroyPool,
         recordAndSubmit},
        {"buffer free vs flush and sub-decode", true, poolWithCommandBuffer, freeBufferThenPool,
         recordAndSubmit},
        {"fence destroy vs submit and wait", false,
         [](const Base& b) {
             VkFenceCreateInfo info{};
             info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
             VkFence fence = VK_NULL_HANDLE;
             vk().vkCreateFence(b.d.device, &info, nullptr, &fence);
             return Objects{bits(fence), 0};
         },
         [](const Base& b, const Objects& o) {
             vk().vkDestroyFence(b.d.device, as<VkFence>(o.a), nullptr);
         },
         [](const Base& b, const Objects& o, User&) {
             const auto fence = as<VkFence>(o.a);
             submitAndWait(b.d.queue, nullptr, fence);
             vk().vkWaitForFences(b.d.device, 1, &fence, VK_TRUE, 100000000);
             vk().vkGetFenceStatus(b.d.device, fence);
             vk().vkResetFences(b.d.device, 1, &fence);
         }},
        {"semaphore destroy vs submits that signal and wait it", false,
         [](const Base& b) {
             VkSemaphoreCreateInfo info{};
             info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
             VkSemaphore semaphore = VK_NULL_HANDLE;
             vk().vkCreateSemaphore(b.d.device, &info, nullptr, &semaphore);
             return Objects{bits(semaphore), 0};
         },
         [](const Base& b, const Objects& o) {
             vk().vkDestroySemaphore(b.d.device, as<VkSemaphore>(o.a), nullptr);
         },
         [](const Base& b, const Objects& o, User&) {
             const auto semaphore = as<VkSemaphore>(o.a);
             const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
             VkSubmitInfo submits[2]{};
             submits[0].sType = submits[1].sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
             submits[0].signalSemaphoreCount = 1;
             submits[0].pSignalSemaphores = &semaphore;
             submits[1].waitSemaphoreCount = 1;
             submits[1].pWaitSemaphores = &semaphore;
             submits[1].pWaitDstStageMask = &stage;
             vk().vkQueueSubmit(b.d.queue, 2, submits, VK_NULL_HANDLE);
             vk().vkQueueWaitIdle(b.d.queue);
         }},
        {"memory free vs map, flush and a blob's map", false,
         [](const Base& b) {
             const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr,
                                             kMemorySize, b.hostVisibleType};
             VkDeviceMemory memory = VK_NULL_HANDLE;
             vk().vkAllocateMemory(b.d.device, &info, nullptr, &memory);
             return Objects{bits(memory), 0};
         },
         [](const Base& b, const Objects& o) {
             vk().vkFreeMemory(b.d.device, as<VkDeviceMemory>(o.a), nullptr);
         },
         mapFlushAndBlob},
        {"instance destroy vs device creation", false,
         [](const Base&) {
             nimbrel::testing::VkSceneDevice d;
             nimbrel::testing::bringUpVkSceneInstance(vk(), &d, "races", VK_API_VERSION_1_1);
             return Objects{bits(d.instance), bits(d.physical)};
         },
         [](const Base&, const Objects& o) {
             vk().vkDestroyInstance(as<VkInstance>(o.a), nullptr);
         },
         [](const Base&, const Objects& o, User&) {
             if (const VkDevice device = makeDevice(as<VkPhysicalDevice>(o.b))) {
                 vk().vkDestroyDevice(device, nullptr);
             }
         }},
    };
}

// One row per test, so that each runs in a library (and a process) of its own.
class MonitorVulkanRaces : public ::testing::TestWithParam<size_t> {
protected:
    static void SetUpTestSuite() {
        // The library orders a guest's packets and puts optional strings behind markers by
        // default; the guest's encoders in this process write them the same way.
        namespace fc = tavoro::featurecontrol;
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings;
        });
    }
    static void TearDownTestSuite() { tavoro::featurecontrol::installEnabledOverride({}); }
};

// Runs the row's rounds on two connections of one guest process, each on its own context.
void raceThroughTheExports(MonitorHarness& m, const Row& row) {
    constexpr uint32_t kProcessContext = 1, kDestroyerContext = 2, kUserContext = 3;
    constexpr uint32_t kProcessPipe = 99, kDestroyerPipe = 100, kUserPipe = 101, kBlob = 102;
    ASSERT_EQ(m.lib.stream_renderer_context_create(kProcessContext, 7, "process", 0), 0);
    ASSERT_EQ(m.lib.stream_renderer_context_create(kDestroyerContext, 9, "destroyer", 0), 0);
    ASSERT_EQ(m.lib.stream_renderer_context_create(kUserContext, 4, "user", 0), 0);
    {
        nimbrel::demo::PipeGuestStream processPipe(m.lib, kProcessContext, kProcessPipe);
        const uint64_t puid = nimbrel::testing::openGuestProcessPipe(processPipe);
        ASSERT_NE(puid, 0u);
        nimbrel::testing::VkGuestProcess process;
        VkPipeConnection destroyer(m.lib, kDestroyerContext, kDestroyerPipe, puid, process,
                                   nimbrel::testing::VkGuestEncoderOptions{true, false});
        VkPipeConnection user(m.lib, kUserContext, kUserPipe, puid, process,
                              nimbrel::testing::VkGuestEncoderOptions{true, row.deferred});
        ASSERT_EQ(destroyer.error, "");
        ASSERT_EQ(user.error, "");

        Base base;
        {
            VkGuestEncoder::Current current(destroyer.encoder);
            ASSERT_EQ(nimbrel::testing::bringUpVkSceneDevice(vk(), &base.d, "races",
                                                             VK_API_VERSION_1_1),
                      "");
            VkPhysicalDeviceMemoryProperties props{};
            vk().vkGetPhysicalDeviceMemoryProperties(base.d.physical, &props);
            base.hostVisibleType = nimbrel::testing::sceneMemoryType(
                props, ~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
        }

        // The round handed over, and the last round the user has taken.
        std::mutex lock;
        Objects handed;
        std::atomic<int> offered{0}, taken{0};
        std::atomic<bool> done{false};
        std::thread userThread([&] {
            VkGuestEncoder::Current current(user.encoder);
            User u{m, user, kUserContext, kBlob};
            int last = 0;
            while (!done.load()) {
                const int round = offered.load();
                if (round == last) {
                    std::this_thread::yield();
                    continue;
                }
                Objects o;
                {
                    std::lock_guard<std::mutex> hold(lock);
                    o = handed;
                }
                taken.store(round);
                last = round;
                row.use(base, o, u);
            }
        });
        {
            VkGuestEncoder::Current current(destroyer.encoder);
            for (int round = 1; round <= kRounds; ++round) {
                const Objects o = row.make(base);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    handed = o;
                }
                offered.store(round);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (taken.load() != round && std::chrono::steady_clock::now() < until) {
                    std::this_thread::yield();
                }
                row.destroy(base, o);
            }
        }
        done.store(true);
        userThread.join();

        // Both connections still answer: the user's makes and ends a device on the base
        // instance, the destroyer's takes the base down.
        {
            VkGuestEncoder::Current current(user.encoder);
            const VkDevice device = makeDevice(base.d.physical);
            EXPECT_NE(device, VK_NULL_HANDLE);
            if (device) vk().vkDestroyDevice(device, nullptr);
        }
        {
            VkGuestEncoder::Current current(destroyer.encoder);
            vk().vkDestroyDevice(base.d.device, nullptr);
            vk().vkDestroyInstance(base.d.instance, nullptr);
        }
        EXPECT_TRUE(destroyer.encoder.ok());
        EXPECT_TRUE(user.encoder.ok());
        EXPECT_EQ(destroyer.stream.error, "");
        EXPECT_EQ(user.stream.error, "");
    }
    m.lib.stream_renderer_resource_unref(kDestroyerPipe);
    m.lib.stream_renderer_resource_unref(kUserPipe);
    m.lib.stream_renderer_resource_unref(kProcessPipe);
    for (uint32_t context : {kDestroyerContext, kUserContext, kProcessContext}) {
        m.lib.stream_renderer_context_destroy(context);
    }
}

TEST_P(MonitorVulkanRaces, NoFaultWhileOneConnectionDestroysWhatAnotherUses) {
    const Row row = rows().at(GetParam());
    SCOPED_TRACE(row.name);
    MonitorHarness m;
    ASSERT_EQ(m.start(kFlags), 0);
    raceThroughTheExports(m, row);
    m.lib.stream_renderer_teardown();
}

INSTANTIATE_TEST_SUITE_P(Rows, MonitorVulkanRaces, ::testing::Range(size_t{0}, rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (const char* c = rows().at(info.param).name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                                 else if (!name.empty() && name.back() != '_') name += '_';
                             }
                             return name;
                         });

}  // namespace
