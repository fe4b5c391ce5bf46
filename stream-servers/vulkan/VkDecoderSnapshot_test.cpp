// The snapshot recorder behind the decoder: a guest's scene on lavapipe through the encoder and
// the decoder, with snapshots on, files the creating commands of its live objects in recording
// order, each bind with its object, and nothing of what it destroyed.

#include "stream-servers/vulkan/VkDecoderSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "base/MemStream.h"
#include "gl-host-common/FeatureControl.h"
#include "stream-servers/vulkan/BoxedHandleManager.h"
#include "stream-servers/vulkan/MemoryAllocationEvents.h"
#include "stream-servers/vulkan/MemoryAllocationRecordVk.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderGlobalStateCommon.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VkOpcodes.h"
#include "tests/support/VkGuestScene.h"
#include "tests/support/VkInProcessTransport.h"
#include "tests/support/VkStateHarness.h"

namespace {

using nimbrel::testing::VkGuestEncoder;
using nimbrel::testing::VkGuestEncoderOptions;
using nimbrel::testing::VkGuestProcess;
using zandle_vk::VkDecoderSnapshot;
using zandle_vk::VkReconstruction;
using namespace zandle_vk;  // the opcodes
using ::VkDecoderGlobalState;
using zandle_vk::VulkanDispatch;

std::vector<uint32_t> opcodes(const VkReconstruction::Saved& s) {
    std::vector<uint32_t> ops;
    for (size_t at = 0; at + 8 <= s.packets.size();) {
        uint32_t op, len;
        memcpy(&op, s.packets.data() + at, 4);
        memcpy(&len, s.packets.data() + at + 4, 4);
        ops.push_back(op);
        at += len;
    }
    return ops;
}

std::vector<uint64_t> handles(const VkReconstruction::Saved& s) {
    std::vector<uint64_t> hs(s.handles.size() / 8);
    if (!hs.empty()) memcpy(hs.data(), s.handles.data(), s.handles.size());
    return hs;
}

struct VkDecoderSnapshotTest : ::testing::Test {
    static void SetUpTestSuite() {
        namespace fc = tavoro::featurecontrol;
        fc::installEnabledOverride([](fc::Feature f) {
            return f == fc::VulkanQueueSubmitWithCommands || f == fc::VulkanNullOptionalStrings ||
                   f == fc::VulkanSnapshots;
        });
    }
    void SetUp() override {
        if (!nimbrel::test::VkStateHarness::liveEmulation()) GTEST_SKIP() << "no Vulkan here";
        ASSERT_TRUE(VkDecoderSnapshot::enabled());
    }
    VkReconstruction::Saved saved() {
        std::lock_guard<std::mutex> hold(VkDecoderSnapshot::get()->lock());
        return VkDecoderSnapshot::get()->reconstruction().saveBuffers();
    }
    std::atomic<uint32_t> hostCounter{0};
    VkGuestProcess process;
};

TEST_F(VkDecoderSnapshotTest, TheScenesLiveObjectsAreFiledInRecordingOrderAndGoWithTheirDestroys) {
    nimbrel::testing::VkInProcessTransport transport(&hostCounter);
    VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);
    const size_t before = saved().packets.size();
    ASSERT_EQ(before, 0u);

    VkReconstruction::Saved during;
    nimbrel::testing::VkSceneOptions options;
    options.readBack = false;
    options.beforeTeardown = [&] { during = saved(); };
    const auto seen = nimbrel::testing::runVkScene(nimbrel::testing::vkGuestDispatch(), options);
    ASSERT_EQ(seen.failure, "");

    // Creates in recording order; the memory binds right after the memories they name; the
    // count-only enumeration and the queue fetch (its queue was boxed by the device) left no
    // record of their own.
    const std::vector<uint32_t> expected = {
        OP_vkCreateInstance,    OP_vkEnumeratePhysicalDevices, OP_vkCreateDevice,
        OP_vkCreateBuffer,      OP_vkCreateImage,              OP_vkAllocateMemory,
        OP_vkAllocateMemory,    OP_vkBindBufferMemory,         OP_vkBindImageMemory,
        OP_vkCreateCommandPool, OP_vkAllocateCommandBuffers,   OP_vkCreateFence};
    EXPECT_EQ(opcodes(during), expected);
    // The device record's handles are the device and the queue it boxed, so that a replay
    // gives both their values back.
    const std::vector<uint64_t> hs = handles(during);
    ASSERT_GE(hs.size(), 4u);
    EXPECT_EQ(hs[1], reinterpret_cast<uint64_t>(seen.physicalDevices[0]));
    EXPECT_EQ(hs.size(), 11u) << "instance, physical device, device, queue, buffer, image, two "
                                 "memories, pool, command buffer, fence";

    // Everything destroyed: nothing is left to save.
    EXPECT_EQ(saved().packets.size(), 0u);
    EXPECT_EQ(VkDecoderSnapshot::get()->reconstruction().liveApiCount(), 0u);
}

std::vector<uint8_t> bytesOf(tavoro::base::MemStream& stream) {
    std::vector<uint8_t> bytes(static_cast<size_t>(stream.unreadBytes()));
    stream.read(bytes.data(), bytes.size());
    return bytes;
}

// Save, load into the live state, save again: the same bytes, and the guest's handles name
// working objects again (the scene goes on to destroy them all through the decoder with no
// refusal).
TEST_F(VkDecoderSnapshotTest, ALoadByReplayGivesEveryHandleItsObjectBackAndSavesTheSameBytes) {
    nimbrel::testing::VkInProcessTransport transport(&hostCounter);
    VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger logger{apiLogger};
    std::vector<uint8_t> first, second;
    bool loaded = false;
    uint64_t refusedBefore = 0;
    nimbrel::testing::VkSceneOptions options;
    options.readBack = false;
    options.beforeTeardown = [&] {
        tavoro::base::MemStream a;
        state->save(&a);
        first = bytesOf(a);
        tavoro::base::MemStream in;
        in.write(first.data(), first.size());
        loaded = state->load(&in, logger, nullptr);
        tavoro::base::MemStream b;
        state->save(&b);
        second = bytesOf(b);
        refusedBefore = VkDecoderGlobalState::refusedCommands();
    };
    const auto seen = nimbrel::testing::runVkScene(nimbrel::testing::vkGuestDispatch(), options);
    ASSERT_EQ(seen.failure, "");
    EXPECT_TRUE(loaded);
    EXPECT_GT(first.size(), 8u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(VkDecoderGlobalState::refusedCommands(), refusedBefore);
    EXPECT_TRUE(encoder.ok());
    EXPECT_EQ(saved().packets.size(), 0u);
}

// A guest's instance and device through the decoder (Vulkan 1.1: its device memory is described
// to the memory event consumer).
struct GuestDevice {
    const VulkanDispatch& vk = nimbrel::testing::vkGuestDispatch();
    nimbrel::testing::VkSceneDevice d;
    bool up() {
        const std::string why =
            nimbrel::testing::bringUpVkSceneDevice(vk, &d, "snapshot", VK_API_VERSION_1_1);
        EXPECT_EQ(why, "");
        return why.empty();
    }
    ~GuestDevice() { nimbrel::testing::tearDownVkSceneDevice(vk, &d); }
};

// While alive, the emulation's memory event consumer books the devices' allocations and frees
// at once, with the consumer's own bookkeeping: the live total of the device memory that the
// decoder's allocators hold on the host. Devices made meanwhile must be gone before it goes.
class LiveDeviceMemory {
public:
    LiveDeviceMemory() : mEmulation(nimbrel::test::VkStateHarness::liveEmulation()) {
        auto consumer = std::make_unique<Consumer>();
        mConsumer = consumer.get();
        mSaved = std::move(mEmulation->memoryAllocationEventConsumer);
        mEmulation->memoryAllocationEventConsumer = std::move(consumer);
    }
    ~LiveDeviceMemory() { mEmulation->memoryAllocationEventConsumer = std::move(mSaved); }
    LiveDeviceMemory(const LiveDeviceMemory&) = delete;
    LiveDeviceMemory& operator=(const LiveDeviceMemory&) = delete;

    uint64_t bytes() {
        std::lock_guard<std::mutex> hold(mConsumer->lock);
        uint64_t total = 0;
        for (uint32_t heap = 0; heap < VK_MAX_MEMORY_HEAPS; ++heap) {
            total += mConsumer->record.getHeapBytes(heap);
        }
        return total;
    }

private:
    struct Consumer : zandle_vk::MemoryAllocationEventConsumerVk {
        void consumeEvent(std::unique_ptr<zandle_vk::MemoryEvent> event) override {
            std::lock_guard<std::mutex> hold(lock);
            if (const auto* a = std::get_if<zandle_vk::AllocationEvent>(event.get())) {
                record.recordAllocation(*a, a->memory, a->heapIndex, a->allocationSize);
            } else if (const auto* f = std::get_if<zandle_vk::FreeEvent>(event.get())) {
                record.recordFree(f->memory);
            }
        }
        void requestReport() override {}
        void setReportPath(std::string) override {}
        std::mutex lock;
        zandle_vk::MemoryAllocationRecordVk record;
    };
    VkEmulation* mEmulation;
    std::unique_ptr<zandle_vk::MemoryAllocationEventConsumerVk> mSaved;
    Consumer* mConsumer = nullptr;
};

bool saveAndLoad(std::vector<uint8_t>* bytes) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger logger{apiLogger};
    tavoro::base::MemStream out;
    state->save(&out);
    *bytes = bytesOf(out);
    tavoro::base::MemStream in;
    in.write(bytes->data(), bytes->size());
    return state->load(&in, logger, nullptr);
}

// Three sets of one allocation, one freed: the other two come back, the freed value does not;
// the layout's immutable sampler is made before the layout. Ten cycles into the live state
// leave as many objects as one, and as much device memory on the host.
TEST_F(VkDecoderSnapshotTest, SetsOfOneAllocationAndAnImmutableSamplerSurviveRepeatedLoads) {
    LiveDeviceMemory deviceMemory;
    nimbrel::testing::VkInProcessTransport transport(&hostCounter);
    VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);
    GuestDevice g;
    ASSERT_TRUE(g.up());
    const VulkanDispatch& vk = g.vk;

    VkMemoryAllocateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mi.allocationSize = 1 << 16;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkAllocateMemory(g.d.device, &mi, nullptr, &memory), VK_SUCCESS);

    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    VkSampler sampler = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateSampler(g.d.device, &si, nullptr, &sampler), VK_SUCCESS);
    VkDescriptorSetLayoutBinding binding{};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    binding.pImmutableSamplers = &sampler;
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &binding;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateDescriptorSetLayout(g.d.device, &li, nullptr, &layout), VK_SUCCESS);
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = 3;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateDescriptorPool(g.d.device, &pi, nullptr, &pool), VK_SUCCESS);
    const VkDescriptorSetLayout layouts[3] = {layout, layout, layout};
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 3;
    ai.pSetLayouts = layouts;
    VkDescriptorSet sets[3] = {};
    ASSERT_EQ(vk.vkAllocateDescriptorSets(g.d.device, &ai, sets), VK_SUCCESS);
    ASSERT_EQ(vk.vkFreeDescriptorSets(g.d.device, pool, 1, &sets[1]), VK_SUCCESS);

    const uint64_t liveBytes = deviceMemory.bytes();
    std::vector<uint8_t> first;
    ASSERT_TRUE(saveAndLoad(&first));
    EXPECT_EQ(deviceMemory.bytes(), liveBytes);
    EXPECT_NE(zandle_vk::try_unbox_VkDescriptorSet(sets[0]), VK_NULL_HANDLE);
    EXPECT_NE(zandle_vk::try_unbox_VkDescriptorSet(sets[2]), VK_NULL_HANDLE);
    EXPECT_EQ(zandle_vk::try_unbox_VkDescriptorSet(sets[1]), VK_NULL_HANDLE);
    EXPECT_NE(zandle_vk::try_unbox_VkDescriptorSetLayout(layout), VK_NULL_HANDLE);
    // What the loads could leak: the API records' allocator (its live total and its slots),
    // the registry's boxes, their host entries and the tables it owns, the state's set records,
    // and the host's device memory.
    const auto totals = [&deviceMemory] {
        const auto& apis = VkDecoderSnapshot::get()->reconstruction().apiRecords();
        zandle_vk::BoxedHandleManager& registry = zandle_vk::boxedHandleManager();
        return std::vector<uint64_t>{apis.liveCount(),
                                     apis.slotCount(),
                                     registry.store.liveFixedCount(),
                                     registry.reverseCount(),
                                     registry.ownedDispatchCount(),
                                     zandle_vk::decoder_state::records().descriptorSetInfo.size(),
                                     deviceMemory.bytes()};
    };
    const std::vector<uint64_t> before = totals();
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> again;
        ASSERT_TRUE(saveAndLoad(&again)) << i;
        EXPECT_EQ(again, first) << i;
    }
    EXPECT_EQ(totals(), before);
    EXPECT_EQ(before[5], 2u);
    EXPECT_GE(liveBytes, mi.allocationSize);
    // The restored objects work: the survivors free, the layout and sampler go.
    const uint64_t refused = VkDecoderGlobalState::refusedCommands();
    const VkDescriptorSet survivors[2] = {sets[0], sets[2]};
    EXPECT_EQ(vk.vkFreeDescriptorSets(g.d.device, pool, 2, survivors), VK_SUCCESS);
    vk.vkDestroyDescriptorPool(g.d.device, pool, nullptr);
    vk.vkDestroyDescriptorSetLayout(g.d.device, layout, nullptr);
    vk.vkDestroySampler(g.d.device, sampler, nullptr);
    vk.vkFreeMemory(g.d.device, memory, nullptr);
    EXPECT_EQ(VkDecoderGlobalState::refusedCommands(), refused);
    EXPECT_EQ(deviceMemory.bytes(), liveBytes - mi.allocationSize);
}

// A create the driver refuses files nothing.
TEST_F(VkDecoderSnapshotTest, AFailedCreateFilesNothing) {
    nimbrel::testing::VkInProcessTransport transport(&hostCounter);
    VkGuestEncoder encoder(transport, process, VkGuestEncoderOptions{true});
    VkGuestEncoder::Current current(encoder);
    GuestDevice g;
    ASSERT_TRUE(g.up());
    const size_t before = saved().packets.size();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = uint64_t{1} << 62;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    ASSERT_NE(g.vk.vkCreateBuffer(g.d.device, &bi, nullptr, &buffer), VK_SUCCESS);
    EXPECT_EQ(saved().packets.size(), before);
}

// Corrupt snapshots fail the load before anything is replayed, and a replay that cannot make
// the saved objects fails it after: either way the state starts empty.
TEST_F(VkDecoderSnapshotTest, CorruptSnapshotsFailTheLoadAndLeaveNoObject) {
    VkDecoderGlobalState* state = VkDecoderGlobalState::get();
    cindra::GfxApiLogger apiLogger{nullptr};
    cindra::ApiStreamLogger logger{apiLogger};
    // Lengths big-endian, packets as the decoder reads them.
    const uint64_t h = (uint64_t{1} << 48) | 77;
    std::vector<uint8_t> oneInstance = {0, 0, 0, 8};
    for (int i = 0; i < 8; ++i) oneInstance.push_back(static_cast<uint8_t>(h >> (8 * i)));
    // One handle for an instance whose create carries nothing the decoder can read.
    const std::vector<uint8_t> createPacket = {0, 0, 0, 12, 0x20, 0x4e, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0};
    oneInstance.insert(oneInstance.end(), createPacket.begin(), createPacket.end());
    const std::vector<std::vector<uint8_t>> corrupt = {
        {0, 0, 0, 64},                                 // cut short
        {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0},          // a handle list that is no multiple of 8
        oneInstance,
        // A record of instance owners whose count its length cannot hold.
        {0, 0, 0, 0, 0, 0, 0, 12, 0x01, 0x00, 0xff, 0x7f, 12, 0, 0, 0, 1, 0, 0, 0},
    };
    for (const auto& bytes : corrupt) {
        tavoro::base::MemStream in;
        in.write(bytes.data(), bytes.size());
        EXPECT_FALSE(state->load(&in, logger, nullptr));
        EXPECT_EQ(saved().packets.size(), 0u);
    }
}

}  // namespace
