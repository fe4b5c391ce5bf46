// Command pools and command buffers destroyed on one connection while another still records into
// them, begins, ends or submits them, on lavapipe: rows of the race table (VkLifetimeRace.h), in
// which no round may corrupt the host (the sanitizer builds watch the memory) and the guest's use
// after the destroy is refused as an unknown handle; then the device destroyed under a flush, and
// a long flush against its pool's destroy. The rows of single packets the decoder sends straight
// to the driver also watch the driver's table: no host destroy of what such a call names may land
// while the call is inside the driver.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "stream-servers/vulkan/testdata/PipelineBind_comp.spv.h"
#include "tests/support/VkLifetimeRace.h"
#include "tests/support/VkStateHarness.h"
#include "tests/support/VkWireBytes.h"

namespace {

using Bytes = nimbrel::testing::VkWireBytes;
using nimbrel::test::CommandHarness;

// `count` packets of vkCmdSetViewport with one viewport each.
std::vector<uint8_t> viewportStream(uint32_t count) {
    Bytes params;
    params.u32(0).u32(1).f32(0).f32(0).f32(64).f32(64).f32(0).f32(1);
    const Bytes packet = Bytes::packet(zandle_vk::OP_vkCmdSetViewport, params);
    std::vector<uint8_t> out;
    out.reserve(packet.b.size() * count);
    for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), packet.b.begin(), packet.b.end());
    return out;
}

using nimbrel::test::LifetimeRaceObjects;
using nimbrel::test::LifetimeRaceRow;
using nimbrel::test::LifetimeRaceUser;

// The user thread's own stream logger, and the guest's shared block for the flushes from memory:
// host memory standing in for a device memory (its record is made by the fixture).
cindra::GfxApiLogger gUserApiLogger{nullptr};
cindra::ApiStreamLogger gUserStreamLogger{gUserApiLogger};
const std::vector<uint8_t> gStream = viewportStream(200);
std::vector<uint8_t> gBlock;
const auto kMemory = reinterpret_cast<VkDeviceMemory>(0x5eed0001);

// A pool with one primary command buffer, begun (and ended, for a submission): the row's object
// is the boxed command buffer, its host handle `host`, the host pool `other`.
LifetimeRaceRow::SetUp recording(bool ended) {
    return [ended](CommandHarness& h, LifetimeRaceObjects& o) {
        const VkCommandPool pool = h.createPool();
        if (!pool) return false;
        const std::vector<VkCommandBuffer> buffers = h.allocate(pool, 1);
        if (buffers.size() != 1 || h.begin(buffers[0]) != VK_SUCCESS) return false;
        if (ended && h.end(buffers[0]) != VK_SUCCESS) return false;
        o.object = reinterpret_cast<uint64_t>(buffers[0]);
        o.host = reinterpret_cast<uint64_t>(CommandHarness::host(buffers[0]));
        o.other = reinterpret_cast<uint64_t>(pool);
        return true;
    };
}

VkCommandBuffer boxedOf(const LifetimeRaceObjects& o) {
    return reinterpret_cast<VkCommandBuffer>(o.object);
}
VkCommandPool poolOf(const LifetimeRaceObjects& o) {
    return reinterpret_cast<VkCommandPool>(o.other);
}

// A void command answers a refusal when it made one.
template <class F>
VkResult refusalOf(F&& command) {
    const uint64_t before = VkDecoderGlobalState::refusedCommands();
    command();
    return VkDecoderGlobalState::refusedCommands() > before ? VK_ERROR_INITIALIZATION_FAILED
                                                            : VK_SUCCESS;
}

VkResult flush(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    static const VkDecoderContext context{};
    return refusalOf([&] {
        u.state->on_vkQueueFlushCommandsBRONTEL(&u.pool, o.queue, boxedOf(o), gStream.size(),
                                                gStream.data(), context);
    });
}

VkResult flushFromMemory(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    static const VkDecoderContext context{};
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(gBlock.data())).store(1);
    return refusalOf([&] {
        u.state->on_vkQueueFlushCommandsFromAuxMemoryBRONTEL(&u.pool, o.queue, boxedOf(o),
                                                             kMemory, 0, gStream.size(), context);
    });
}

VkResult begin(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    return u.state->on_vkBeginCommandBuffer(&u.pool, boxedOf(o), &info, gUserStreamLogger);
}

VkResult end(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    return u.state->on_vkEndCommandBuffer(&u.pool, boxedOf(o), gUserStreamLogger);
}

// As the decoder hands it over: the host handle the guest's value unboxed to. Each submission is
// waited for, so that the queue holds no pile of them when the destroy waits for it.
VkResult submit(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    VkCommandBuffer host = reinterpret_cast<VkCommandBuffer>(o.host);
    VkSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.commandBufferCount = 1;
    info.pCommandBuffers = &host;
    const VkResult result = u.state->on_vkQueueSubmit(&u.pool, o.queue, 1, &info, VK_NULL_HANDLE);
    u.state->on_vkQueueWaitIdle(&u.pool, o.queue);
    return result;
}

void destroyPool(CommandHarness& h, LifetimeRaceObjects& o) {
    h.state->on_vkDestroyCommandPool(&h.pool, h.device, poolOf(o), nullptr);
}

void freeBuffer(CommandHarness& h, LifetimeRaceObjects& o) {
    const VkCommandBuffer host = reinterpret_cast<VkCommandBuffer>(o.host);
    h.state->on_vkFreeCommandBuffers(&h.pool, h.device, poolOf(o), 1, &host);
}

// After the round: nothing of the command buffer is left, and a free's pool goes too.
LifetimeRaceRow::Step afterRound(bool freed) {
    return [freed](CommandHarness& h, LifetimeRaceObjects& o) {
        EXPECT_EQ(0u, h.records().commandBufferInfo.count(reinterpret_cast<VkCommandBuffer>(o.host)));
        if (freed) destroyPool(h, o);
        EXPECT_EQ(0u, h.records().commandPoolInfo.count(poolOf(o)));
    };
}

// ---- Single packets the decoder sends straight to the driver.

// The rows' direct calls inside the driver, each held there a moment, and the host destroys of
// what they name that land while one is inside (there must be none). Put in the device's table in
// place; restored at the end unless the table goes with its device.
struct DriverCallWatch {
    DriverCallWatch(zandle_vk::VulkanDispatch* target, bool restore)
        : target(target), saved(*target), o(saved), restore(restore) {
        using zandle_vk::VulkanDispatch;
        o.override<&VulkanDispatch::vkCmdSetViewport>(
            [this](VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport* v) {
                Inside in(*this);
                saved.vkCmdSetViewport(cb, first, count, v);
            });
        o.override<&VulkanDispatch::vkTrimCommandPool>(
            [this](VkDevice device, VkCommandPool pool, VkCommandPoolTrimFlags flags) {
                Inside in(*this);
                saved.vkTrimCommandPool(device, pool, flags);
            });
        o.override<&VulkanDispatch::vkCmdBindVertexBuffers>(
            [this](VkCommandBuffer cb, uint32_t first, uint32_t count, const VkBuffer* buffers,
                   const VkDeviceSize* offsets) {
                Inside in(*this);
                saved.vkCmdBindVertexBuffers(cb, first, count, buffers, offsets);
            });
        o.override<&VulkanDispatch::vkCmdSetEvent>(
            [this](VkCommandBuffer cb, VkEvent event, VkPipelineStageFlags stages) {
                Inside in(*this);
                saved.vkCmdSetEvent(cb, event, stages);
            });
        o.override<&VulkanDispatch::vkCmdBindPipeline>(
            [this](VkCommandBuffer cb, VkPipelineBindPoint point, VkPipeline pipeline) {
                Inside in(*this);
                saved.vkCmdBindPipeline(cb, point, pipeline);
            });
        o.override<&VulkanDispatch::vkCmdBindDescriptorSets>(
            [this](VkCommandBuffer cb, VkPipelineBindPoint point, VkPipelineLayout layout,
                   uint32_t first, uint32_t count, const VkDescriptorSet* sets,
                   uint32_t offsetCount, const uint32_t* offsets) {
                Inside in(*this);
                saved.vkCmdBindDescriptorSets(cb, point, layout, first, count, sets, offsetCount,
                                              offsets);
            });
        o.override<&VulkanDispatch::vkFreeDescriptorSets>(
            [this](VkDevice device, VkDescriptorPool pool, uint32_t n, const VkDescriptorSet* s) {
                noteDestroy();
                return saved.vkFreeDescriptorSets(device, pool, n, s);
            });
        o.override<&VulkanDispatch::vkDestroyPipeline>(
            [this](VkDevice device, VkPipeline pipeline, const VkAllocationCallbacks* a) {
                noteDestroy();
                saved.vkDestroyPipeline(device, pipeline, a);
            });
        o.override<&VulkanDispatch::vkDestroyBuffer>(
            [this](VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* a) {
                noteDestroy();
                saved.vkDestroyBuffer(device, buffer, a);
            });
        o.override<&VulkanDispatch::vkDestroyEvent>(
            [this](VkDevice device, VkEvent event, const VkAllocationCallbacks* a) {
                noteDestroy();
                saved.vkDestroyEvent(device, event, a);
            });
        o.override<&VulkanDispatch::vkDestroyCommandPool>(
            [this](VkDevice device, VkCommandPool pool, const VkAllocationCallbacks* a) {
                noteDestroy();
                saved.vkDestroyCommandPool(device, pool, a);
            });
        o.override<&VulkanDispatch::vkFreeCommandBuffers>(
            [this](VkDevice device, VkCommandPool pool, uint32_t n, const VkCommandBuffer* b) {
                noteDestroy();
                saved.vkFreeCommandBuffers(device, pool, n, b);
            });
        o.override<&VulkanDispatch::vkDestroyDevice>(
            [this](VkDevice device, const VkAllocationCallbacks* a) {
                noteDestroy();
                saved.vkDestroyDevice(device, a);
            });
        *target = *o.table();
    }
    ~DriverCallWatch() {
        if (restore) *target = saved;
    }

    struct Inside {
        explicit Inside(DriverCallWatch& w) : w(w) {
            w.inside.fetch_add(1);
            w.calls.fetch_add(1);
            // A moment in the driver, so that a destroy has room to land inside.
            for (int i = 0; i < 2000; ++i) w.spin.fetch_add(1, std::memory_order_relaxed);
        }
        ~Inside() { w.inside.fetch_sub(1); }
        DriverCallWatch& w;
    };
    void noteDestroy() {
        if (inside.load() != 0) overlaps.fetch_add(1);
    }

    zandle_vk::VulkanDispatch* const target;
    const zandle_vk::VulkanDispatch saved;
    nimbrel::test::VulkanDispatchOverrides o;
    const bool restore;
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    std::atomic<int> overlaps{0};
    std::atomic<uint64_t> spin{0};
};
std::unique_ptr<DriverCallWatch> gWatch;

// A packet on the user's connection (no sequence number) that answers no result: a refusal of
// the command as an unknown handle answers VK_ERROR_INITIALIZATION_FAILED.
VkResult sendDirect(LifetimeRaceUser& u, uint32_t opcode, const Bytes& params) {
    using zandle_vk::vkdec::Refusal;
    const uint64_t before = zandle_vk::vkdec::refusalCount(Refusal::UnknownHandle);
    u.connection.sequenced = false;
    if (!u.connection.send(opcode, params)) return VK_ERROR_UNKNOWN;
    return zandle_vk::vkdec::refusalCount(Refusal::UnknownHandle) > before
               ? VK_ERROR_INITIALIZATION_FAILED
               : VK_SUCCESS;
}

VkResult recordViewport(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    Bytes p;
    p.handle(boxedOf(o)).u32(0).u32(1).f32(0).f32(0).f32(64).f32(64).f32(0).f32(1);
    return sendDirect(u, zandle_vk::OP_vkCmdSetViewport, p);
}

// The row's object is the pool's box.
VkResult trimPool(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    Bytes p;
    p.handle(o.device).u64(o.object).u32(0);
    return sendDirect(u, zandle_vk::OP_vkTrimCommandPool, p);
}

// The fixture's device watched; with `boxedPool` the row's object is the pool's box.
LifetimeRaceRow::SetUp watchedRecording(bool boxedPool = false) {
    return [boxedPool](CommandHarness& h, LifetimeRaceObjects& o) {
        if (!recording(false)(h, o)) return false;
        if (boxedPool) o.object = h.records().commandPoolInfo.at(poolOf(o)).boxedHandle;
        gWatch = std::make_unique<DriverCallWatch>(h.vk, true);
        return true;
    };
}

// A device of its own with a pool and a begun command buffer, its table watched.
bool watchedRecordingOnOwnDevice(CommandHarness& h, LifetimeRaceObjects& o) {
    o.device = h.createDevice(h.physicalDevice(h.instance));
    if (!o.device) return false;
    const VkCommandPool pool = h.createPool(o.device);
    if (!pool) return false;
    const std::vector<VkCommandBuffer> buffers =
        h.allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY, o.device);
    if (buffers.size() != 1 || h.begin(buffers[0]) != VK_SUCCESS) return false;
    o.object = reinterpret_cast<uint64_t>(buffers[0]);
    o.host = reinterpret_cast<uint64_t>(CommandHarness::host(buffers[0]));
    o.other = reinterpret_cast<uint64_t>(pool);
    // The table goes with the device.
    gWatch = std::make_unique<DriverCallWatch>(zandle_vk::dispatch_VkDevice(o.device), false);
    return true;
}

// No destroy landed inside a direct call, and the round made some; then `then`.
LifetimeRaceRow::Step watchedAfterRound(LifetimeRaceRow::Step then) {
    return [then](CommandHarness& h, LifetimeRaceObjects& o) {
        EXPECT_EQ(0, gWatch->overlaps.load());
        EXPECT_LT(0, gWatch->calls.load());
        gWatch.reset();
        if (then) then(h, o);
    };
}

void destroyOwnDevice(CommandHarness& h, LifetimeRaceObjects& o) {
    h.state->on_vkDestroyDevice(&h.pool, o.device, nullptr);
}

// ---- Objects a recording names, destroyed by packets of the main thread's connection.

// The main thread's own connection (no sequence numbers).
nimbrel::testing::VkDecoderConnection& destroyingConnection() {
    static nimbrel::testing::VkDecoderConnection* const c = [] {
        auto* made = new nimbrel::testing::VkDecoderConnection();
        made->sequenced = false;
        return made;
    }();
    return *c;
}

// The boxed buffer or event the round's recording names.
uint64_t gNamed = 0;

// A watched recording and a buffer (or an event, made by a packet) for it to name.
LifetimeRaceRow::SetUp watchedRecordingNaming(bool event) {
    return [event](CommandHarness& h, LifetimeRaceObjects& o) {
        if (!watchedRecording()(h, o)) return false;
        if (event) {
            Bytes p;
            p.handle(h.device).head(VK_STRUCTURE_TYPE_EVENT_CREATE_INFO).u32(0).be64(0).u64(0);
            auto& c = destroyingConnection();
            if (!c.send(zandle_vk::OP_vkCreateEvent, p)) return false;
            gNamed = nimbrel::testing::VkDecoderConnection::handleAt(c.reply());
            return gNamed != 0;
        }
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = 256;
        info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        VkBuffer boxed = VK_NULL_HANDLE;
        if (h.state->on_vkCreateBuffer(&h.pool, h.device, &info, nullptr, &boxed) != VK_SUCCESS) {
            return false;
        }
        gNamed = reinterpret_cast<uint64_t>(boxed);
        return true;
    };
}

// A watched recording and a compute pipeline, made and boxed as the decoder makes them.
bool watchedRecordingWithPipeline(CommandHarness& h, LifetimeRaceObjects& o) {
    if (!watchedRecording()(h, o)) return false;
    VkShaderModuleCreateInfo m{};
    m.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    m.codeSize = sizeof(PipelineBind_comp);
    m.pCode = PipelineBind_comp;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipelineLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (h.vk->vkCreateShaderModule(h.hostDevice, &m, nullptr, &module) != VK_SUCCESS ||
        h.vk->vkCreatePipelineLayout(h.hostDevice, &layoutInfo, nullptr, &layout) != VK_SUCCESS) {
        return false;
    }
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult made =
        h.vk->vkCreateComputePipelines(h.hostDevice, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline);
    h.vk->vkDestroyPipelineLayout(h.hostDevice, layout, nullptr);
    h.vk->vkDestroyShaderModule(h.hostDevice, module, nullptr);
    if (made != VK_SUCCESS) return false;
    h.records().pipelineInfo[pipeline].device = h.hostDevice;
    gNamed = reinterpret_cast<uint64_t>(zandle_vk::new_boxed_non_dispatchable_VkPipeline(pipeline));
    return gNamed != 0;
}

// A watched recording and a descriptor set of a pool that frees sets, made as the decoder makes
// them, with a pipeline layout of the set's layout to bind it through (host objects in gSetPool,
// gSetLayout and gPipelineLayout; the boxed layout in gBoxedPipelineLayout).
VkDescriptorPool gSetPool = VK_NULL_HANDLE;
VkDescriptorSetLayout gSetLayout = VK_NULL_HANDLE;
VkPipelineLayout gPipelineLayout = VK_NULL_HANDLE;
uint64_t gBoxedPipelineLayout = 0;

bool watchedRecordingWithSet(CommandHarness& h, LifetimeRaceObjects& o) {
    if (!watchedRecording()(h, o)) return false;
    VkDescriptorSetLayoutBinding binding{};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
    VkDescriptorSetLayoutCreateInfo layoutInfo{};
    layoutInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layoutInfo.bindingCount = 1;
    layoutInfo.pBindings = &binding;
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = 1;
    poolInfo.pPoolSizes = &size;
    VkDescriptorSetLayout boxedLayout = VK_NULL_HANDLE;
    VkDescriptorPool boxedPool = VK_NULL_HANDLE;
    if (h.state->on_vkCreateDescriptorSetLayout(&h.pool, h.device, &layoutInfo, nullptr,
                                                &boxedLayout) != VK_SUCCESS ||
        h.state->on_vkCreateDescriptorPool(&h.pool, h.device, &poolInfo, nullptr, &boxedPool) !=
            VK_SUCCESS) {
        return false;
    }
    gSetLayout = zandle_vk::try_unbox_VkDescriptorSetLayout(boxedLayout);
    gSetPool = zandle_vk::try_unbox_VkDescriptorPool(boxedPool);
    o.other = reinterpret_cast<uint64_t>(boxedPool);
    VkDescriptorSetAllocateInfo setInfo{};
    setInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    setInfo.descriptorPool = gSetPool;
    setInfo.descriptorSetCount = 1;
    setInfo.pSetLayouts = &gSetLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (h.state->on_vkAllocateDescriptorSets(&h.pool, h.device, &setInfo, &set) != VK_SUCCESS) {
        return false;
    }
    gNamed = reinterpret_cast<uint64_t>(set);
    VkPipelineLayoutCreateInfo pipelineLayoutInfo{};
    pipelineLayoutInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pipelineLayoutInfo.setLayoutCount = 1;
    pipelineLayoutInfo.pSetLayouts = &gSetLayout;
    if (h.vk->vkCreatePipelineLayout(h.hostDevice, &pipelineLayoutInfo, nullptr,
                                     &gPipelineLayout) != VK_SUCCESS) {
        return false;
    }
    gBoxedPipelineLayout = reinterpret_cast<uint64_t>(
        zandle_vk::new_boxed_non_dispatchable_VkPipelineLayout(gPipelineLayout));
    return true;
}

VkResult bindSet(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    Bytes p;
    p.handle(boxedOf(o)).u32(VK_PIPELINE_BIND_POINT_GRAPHICS).u64(gBoxedPipelineLayout);
    p.u32(0).u32(1).u64(gNamed).u32(0);
    return sendDirect(u, zandle_vk::OP_vkCmdBindDescriptorSets, p);
}

// The free as the guest sends it.
void freeSet(CommandHarness& h, LifetimeRaceObjects& o) {
    Bytes p;
    p.handle(h.device).u64(o.other).u32(1).be64(1).u64(gNamed);
    EXPECT_TRUE(destroyingConnection().send(zandle_vk::OP_vkFreeDescriptorSets, p));
    destroyingConnection().reply();
}

void destroySetObjects(CommandHarness& h, LifetimeRaceObjects& o) {
    destroyPool(h, o);
    h.state->on_vkDestroyDescriptorPool(&h.pool, h.device, gSetPool, nullptr);
    h.state->on_vkDestroyDescriptorSetLayout(&h.pool, h.device, gSetLayout, nullptr);
    zandle_vk::delete_VkPipelineLayout(reinterpret_cast<VkPipelineLayout>(gBoxedPipelineLayout));
    h.vk->vkDestroyPipelineLayout(h.hostDevice, gPipelineLayout, nullptr);
}

// Through the decoder state's handler, which calls the driver without the lock.
VkResult bindPipeline(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    Bytes p;
    p.handle(boxedOf(o)).u32(VK_PIPELINE_BIND_POINT_COMPUTE).u64(gNamed);
    return sendDirect(u, zandle_vk::OP_vkCmdBindPipeline, p);
}

VkResult bindVertexBuffer(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    Bytes p;
    p.handle(boxedOf(o)).u32(0).u32(1).u64(gNamed).u64(0);
    return sendDirect(u, zandle_vk::OP_vkCmdBindVertexBuffers, p);
}

VkResult setEvent(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    Bytes p;
    p.handle(boxedOf(o)).u64(gNamed).u32(VK_PIPELINE_STAGE_TRANSFER_BIT);
    return sendDirect(u, zandle_vk::OP_vkCmdSetEvent, p);
}

// The destroy as the guest sends it: the decoder drops the box, the host destroy follows.
LifetimeRaceRow::Step destroyNamed(uint32_t opcode) {
    return [opcode](CommandHarness& h, LifetimeRaceObjects&) {
        Bytes p;
        p.handle(h.device).u64(gNamed).be64(0);
        EXPECT_TRUE(destroyingConnection().send(opcode, p));
        destroyingConnection().reply();
    };
}

// ---- An instance destroyed while another connection queries one of its physical devices.

// An instance of its own; `other` is its host handle, the row's object its physical device.
bool ownInstance(CommandHarness& h, LifetimeRaceObjects& o) {
    o.instance = h.createInstance(VK_API_VERSION_1_1);
    if (!o.instance) return false;
    o.physicalDevice = h.physicalDevice(o.instance);
    o.other = reinterpret_cast<uint64_t>(zandle_vk::try_unbox_VkInstance(o.instance));
    o.object = reinterpret_cast<uint64_t>(o.physicalDevice);
    return o.physicalDevice != VK_NULL_HANDLE;
}

// The query straight to the driver (a count only).
VkResult queryQueueFamilies(LifetimeRaceUser& u, const LifetimeRaceObjects& o) {
    Bytes p;
    p.handle(o.physicalDevice).be64(1).u32(0).be64(0);
    return sendDirect(u, zandle_vk::OP_vkGetPhysicalDeviceQueueFamilyProperties, p);
}

void destroyOwnInstance(CommandHarness& h, LifetimeRaceObjects& o) {
    h.state->on_vkDestroyInstance(&h.pool, o.instance, nullptr);
}

class CommandLifetimeRace : public ::testing::TestWithParam<LifetimeRaceRow> {
protected:
    void SetUp() override {
        if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
        // The ends record the rendering monitor's commands, under the command buffer's share.
        ASSERT_NE(nullptr, h.records().deviceInfo.at(h.hostDevice).monitorTimestamp);
        gBlock.assign(8 + gStream.size(), 0);
        std::memcpy(gBlock.data() + 8, gStream.data(), gStream.size());
        auto& memory = h.records().memoryInfo[kMemory];
        memory.device = h.hostDevice;
        memory.hostAddress = gBlock.data();
        memory.size = gBlock.size();
    }
    void TearDown() override {
        if (!h.emulation) return;
        // The submissions' work is done before the device goes.
        EXPECT_EQ(VK_SUCCESS, h.vk->vkQueueWaitIdle(zandle_vk::try_unbox_VkQueue(h.queue)));
        h.records().memoryInfo.erase(kMemory);
    }
    CommandHarness h;
};

TEST_P(CommandLifetimeRace, TheHostStaysSoundAndALaterUseIsRefused) {
    nimbrel::test::runLifetimeRace(h, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLifetimeRace,
    ::testing::Values(
        LifetimeRaceRow("PoolDestroyVsFlush", recording(false), flush, destroyPool,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("FreeVsFlush", recording(false), flush, freeBuffer,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(true)),
        LifetimeRaceRow("PoolDestroyVsFlushFromMemory", recording(false), flushFromMemory,
                        destroyPool, VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("PoolDestroyVsBegin", recording(false), begin, destroyPool,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("PoolDestroyVsEnd", recording(false), end, destroyPool,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("FreeVsEnd", recording(false), end, freeBuffer,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(true)),
        LifetimeRaceRow("PoolDestroyVsSubmit", recording(true), submit, destroyPool,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(false)),
        LifetimeRaceRow("FreeVsSubmit", recording(true), submit, freeBuffer,
                        VK_ERROR_INITIALIZATION_FAILED, afterRound(true)),
        LifetimeRaceRow("PoolDestroyVsSinglePacketRecording", watchedRecording(), recordViewport,
                        destroyPool, VK_ERROR_INITIALIZATION_FAILED,
                        watchedAfterRound(afterRound(false))),
        LifetimeRaceRow("FreeVsSinglePacketRecording", watchedRecording(), recordViewport,
                        freeBuffer, VK_ERROR_INITIALIZATION_FAILED,
                        watchedAfterRound(afterRound(true))),
        LifetimeRaceRow("PoolDestroyVsTrim", watchedRecording(true), trimPool, destroyPool,
                        VK_ERROR_INITIALIZATION_FAILED, watchedAfterRound(afterRound(false))),
        // A device each round: fewer rounds.
        LifetimeRaceRow("DeviceDestroyVsSinglePacketRecording", watchedRecordingOnOwnDevice,
                        recordViewport, destroyOwnDevice, VK_ERROR_INITIALIZATION_FAILED,
                        watchedAfterRound([](CommandHarness& h, LifetimeRaceObjects& o) {
                            EXPECT_EQ(0u, h.records().commandPoolInfo.count(poolOf(o)));
                        }),
                        50),
        LifetimeRaceRow("BufferDestroyVsSinglePacketVertexBind", watchedRecordingNaming(false),
                        bindVertexBuffer, destroyNamed(zandle_vk::OP_vkDestroyBuffer),
                        VK_ERROR_INITIALIZATION_FAILED, watchedAfterRound(destroyPool)),
        LifetimeRaceRow("PipelineDestroyVsSinglePacketBind", watchedRecordingWithPipeline,
                        bindPipeline, destroyNamed(zandle_vk::OP_vkDestroyPipeline),
                        VK_ERROR_INITIALIZATION_FAILED, watchedAfterRound(destroyPool)),
        LifetimeRaceRow("DescriptorSetFreeVsSinglePacketBind", watchedRecordingWithSet, bindSet,
                        freeSet, VK_ERROR_INITIALIZATION_FAILED,
                        watchedAfterRound(destroySetObjects)),
        LifetimeRaceRow("EventDestroyVsSinglePacketSetEvent", watchedRecordingNaming(true),
                        setEvent, destroyNamed(zandle_vk::OP_vkDestroyEvent),
                        VK_ERROR_INITIALIZATION_FAILED, watchedAfterRound(destroyPool)),
        // An instance each round: fewer rounds.
        LifetimeRaceRow("InstanceDestroyVsPhysicalDeviceQuery", ownInstance, queryQueueFamilies,
                        destroyOwnInstance, VK_ERROR_INITIALIZATION_FAILED,
                        [](CommandHarness& h, LifetimeRaceObjects& o) {
                            zandle_vk::waitPastDriverCalls();
                            EXPECT_EQ(0u, h.records().instanceInfo.count(
                                              reinterpret_cast<VkInstance>(o.other)));
                        },
                        50)),
    [](const ::testing::TestParamInfo<LifetimeRaceRow>& info) { return info.param.name; });

// The device itself destroyed while a flush records into one of its command buffers: the device,
// its pool and command buffer go once the flush is done, and the guest's next use is refused.
TEST(CommandLifetimeDevice, ADeviceDestroyedUnderAFlushGoesAfterIt) {
    CommandHarness h;
    if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    const std::vector<uint8_t> stream = viewportStream(2000);
    VkDecoderContext context{};
    for (int round = 0; round < 100; ++round) {
        const VkDevice device = h.createDevice(h.physicalDevice(h.instance));
        ASSERT_NE(VK_NULL_HANDLE, device);
        const VkCommandPool pool = h.createPool(device);
        const VkCommandBuffer boxed = h.allocate(pool, 1, VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 device)[0];
        ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
        std::atomic<bool> go{false};
        std::thread flush([&] {
            go.store(true);
            h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, boxed, stream.size(),
                                                    stream.data(), context);
        });
        while (!go.load()) std::this_thread::yield();
        h.state->on_vkDestroyDevice(&h.pool, device, nullptr);
        flush.join();
        EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.begin(boxed)) << "round " << round;
        EXPECT_EQ(0u, h.records().commandPoolInfo.count(pool));
    }
}

// A flush of 60 000 viewports, and the pool's destroy on the next sequence number (from another
// connection, at once): the host destroys the pool only once the last viewport is recorded, and
// the guest's next use of the command buffer is refused at once.
TEST(CommandLifetimeReproducer, APoolDestroyedUnderAFlushGoesWhenTheFlushIsDone) {
    CommandHarness h;
    if (!h.start()) GTEST_SKIP() << "no Vulkan emulation on this host";
    constexpr uint32_t kViewports = 60000;
    static std::atomic<uint32_t> recorded{0};
    static std::atomic<uint32_t> recordedAtDestroy{0};
    static std::atomic<bool> flushing{false};
    static PFN_vkCmdSetViewport setViewport = h.vk->vkCmdSetViewport;
    static PFN_vkDestroyCommandPool destroyPool = h.vk->vkDestroyCommandPool;
    recorded = 0;
    recordedAtDestroy = 0;
    nimbrel::test::InPlaceOverrides table(h.vk);
    table.o.override<&zandle_vk::VulkanDispatch::vkCmdSetViewport>(
        [](VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport* viewports) {
            flushing.store(true);
            recorded.fetch_add(1);
            setViewport(cb, first, count, viewports);
        });
    table.o.override<&zandle_vk::VulkanDispatch::vkDestroyCommandPool>(
        [](VkDevice device, VkCommandPool pool, const VkAllocationCallbacks* allocator) {
            recordedAtDestroy.store(recorded.load());
            destroyPool(device, pool, allocator);
        });
    table.apply();

    const VkCommandPool pool = h.createPool();
    const VkCommandBuffer boxed = h.allocate(pool, 1)[0];
    ASSERT_EQ(VK_SUCCESS, h.begin(boxed));
    const std::vector<uint8_t> stream = viewportStream(kViewports);
    VkDecoderContext context{};
    flushing = false;
    std::thread flush([&] {
        h.state->on_vkQueueFlushCommandsBRONTEL(&h.pool, h.queue, boxed, stream.size(),
                                                stream.data(), context);
    });
    while (!flushing.load()) std::this_thread::yield();
    h.state->on_vkDestroyCommandPool(&h.pool, h.device, pool, nullptr);
    // The box went at once: the guest's next use is refused.
    EXPECT_EQ(VK_ERROR_INITIALIZATION_FAILED, h.begin(boxed));
    flush.join();
    EXPECT_EQ(kViewports, recorded.load());
    EXPECT_EQ(kViewports, recordedAtDestroy.load());
}

}  // namespace
