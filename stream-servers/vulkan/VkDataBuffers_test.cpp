// Data buffers in Vulkan and their guest mapping on lavapipe, behind the real frame buffer over
// headless Mesa. The suite runs under the validation layer with synchronisation validation on,
// except in the sanitizer builds.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "stream-servers/RenderControl.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/FakeAddressSpaceMonitor.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/VulkanDispatchOverrides.h"

namespace {

using nimbrel::testing::FakeAddressSpaceMonitor;

constexpr uint32_t kHostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;

// The validation layer runs in the plain builds only: its own allocations outlive the address
// sanitizer's checks, and it fails under the thread sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kValidated = false;
#else
constexpr bool kValidated = true;
#endif

std::string gValidationLog;

std::string stderrOf(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    return ::testing::internal::GetCapturedStderr();
}

class VkDataBuffersTest : public nimbrel::testing::FrameBufferTest {
protected:
    static void SetUpTestSuite() {
        if (kValidated) enableValidation();
        // The default feature set: Vulkan on, the guest rendering GLES itself, no native
        // swapchain.
        tavoro::featurecontrol::setFeatureBit(tavoro::featurecontrol::Vulkan, true);
        FrameBufferTest::SetUpTestSuite();
    }
    static void enableValidation() {
        static char dir[] = "/tmp/vkdatabuffers-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        gValidationLog = std::string(dir) + "/messages.txt";
        std::ofstream settings(std::string(dir) + "/vk_layer_settings.txt");
        settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                 << "khronos_validation.log_filename = " << gValidationLog << "\n"
                 << "khronos_validation.report_flags = error,warn\n"
                 << "khronos_validation.enables = "
                    "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
        settings.close();
        setenv("VK_LAYER_SETTINGS_PATH", dir, 1);
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    }

    void SetUp() override {
        FrameBufferTest::SetUp();
        mEmulation = getGlobalVkEmulation();
        ASSERT_NE(mEmulation, nullptr) << "the Vulkan emulation is not live";
    }
    void TearDown() override {
        for (uint32_t handle : mBuffers) fb().closeBuffer(handle);
    }

    uint32_t createBuffer(uint64_t size, uint32_t memoryProperty = kHostVisible) {
        const uint32_t handle = fb().createBuffer(size, memoryProperty);
        if (handle) mBuffers.push_back(handle);
        return handle;
    }
    void closeBuffer(uint32_t handle) {
        fb().closeBuffer(handle);
        std::erase(mBuffers, handle);
    }
    bool hasRecord(uint32_t handle) {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        return mEmulation->buffers.count(handle) == 1;
    }

    VkEmulation* mEmulation = nullptr;
    std::vector<uint32_t> mBuffers;
};

// Runs the emulation over a copy of its device table whose members a test replaces.
class OverriddenDeviceTable {
public:
    explicit OverriddenDeviceTable(VkEmulation& e)
        : mEmulation(e), mSaved(e.deviceDispatch), overrides(*e.deviceDispatch) {
        e.deviceDispatch = overrides.table();
    }
    ~OverriddenDeviceTable() { mEmulation.deviceDispatch = mSaved; }

private:
    VkEmulation& mEmulation;
    zandle_vk::VulkanDispatch* mSaved;

public:
    nimbrel::test::VulkanDispatchOverrides overrides;
};

TEST_F(VkDataBuffersTest, SetupGivesTheFrameBufferSizeAndASecondSetupTheFirstMemory) {
    const uint32_t handle = createBuffer(10000);
    ASSERT_NE(handle, 0u);
    const VkEmulation::BufferInfo info = getBufferInfo(handle);
    EXPECT_EQ(info.handle, handle);
    EXPECT_EQ(info.size, 10000u);
    EXPECT_EQ(info.usageFlags, 0xEBu);
    EXPECT_NE(info.buffer, VK_NULL_HANDLE);
    EXPECT_NE(info.memory.mappedPointer, nullptr);
    EXPECT_GE(info.memory.size, 10000u);
    EXPECT_EQ(info.memory.bindOffset,
              info.memory.pageOffset ? 4096 - info.memory.pageOffset : 0u);
    EXPECT_EQ(getBufferExtMemoryHandle(handle), info.memory.exportedHandle);

    bool exported = true;
    VkDeviceSize allocationSize = 0;
    uint32_t typeIndex = 99;
    EXPECT_TRUE(setupVkBuffer(handle, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &exported,
                              &allocationSize, &typeIndex));
    EXPECT_EQ(allocationSize, info.memory.size);
    EXPECT_EQ(typeIndex, info.memory.typeIndex);
    EXPECT_TRUE(exported) << "a second set-up leaves the flag alone";
    EXPECT_EQ(getBufferInfo(handle).buffer, info.buffer);

    const std::string log =
        stderrOf([&] { EXPECT_FALSE(setupVkBuffer(handle + 1000, false, 0, nullptr, nullptr, nullptr)); });
    EXPECT_NE(log.find("Data buffers should be vulkanOnly. Setup failed."), std::string::npos);
    EXPECT_FALSE(hasRecord(handle + 1000));

    EXPECT_EQ(getBufferInfo(0xDEAD).memory.exportedHandle, -1);
    EXPECT_EQ(getBufferExtMemoryHandle(0xDEAD), -1);
}

// Sizes the device cannot back are refused before anything is created: none, and anything past
// its largest heap (here made 1 MiB).
TEST_F(VkDataBuffersTest, SizesOutsideOneByteToTheDeviceLimitAreRefused) {
    VkPhysicalDeviceMemoryProperties& properties = mEmulation->deviceInfo.memoryProperties;
    const VkPhysicalDeviceMemoryProperties saved = properties;
    for (uint32_t i = 0; i < properties.memoryHeapCount; ++i) properties.memoryHeaps[i].size = 1 << 20;
    OverriddenDeviceTable table(*mEmulation);
    int creates = 0;
    table.overrides.override<&zandle_vk::VulkanDispatch::vkCreateBuffer>(
        [&](VkDevice d, const VkBufferCreateInfo* info, const VkAllocationCallbacks* a,
            VkBuffer* out) {
            ++creates;
            return table.overrides.underlying().vkCreateBuffer(d, info, a, out);
        });
    const struct {
        uint64_t size;
        bool made;
    } cases[] = {{0, false}, {1, true}, {1 << 20, true}, {(1 << 20) + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        creates = 0;
        EXPECT_EQ(createBuffer(c.size) != 0, c.made);
        EXPECT_EQ(creates, c.made ? 1 : 0);
    }
    properties = saved;
}

// Counts the device memory allocated and not freed again while it lives, by patching the
// emulation's own device table (the memory allocator calls through it).
class LiveMemoryCount {
public:
    explicit LiveMemoryCount(zandle_vk::VulkanDispatch* table) : mTable(table) {
        sAllocate = table->vkAllocateMemory;
        sFree = table->vkFreeMemory;
        sLive = 0;
        table->vkAllocateMemory = [](VkDevice d, const VkMemoryAllocateInfo* i,
                                     const VkAllocationCallbacks* a, VkDeviceMemory* m) {
            const VkResult result = sAllocate(d, i, a, m);
            if (result == VK_SUCCESS) ++sLive;
            return result;
        };
        table->vkFreeMemory = [](VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a) {
            if (m != VK_NULL_HANDLE) --sLive;
            sFree(d, m, a);
        };
    }
    ~LiveMemoryCount() {
        mTable->vkAllocateMemory = sAllocate;
        mTable->vkFreeMemory = sFree;
    }
    static int live() { return sLive; }

private:
    zandle_vk::VulkanDispatch* mTable;
    static inline PFN_vkAllocateMemory sAllocate = nullptr;
    static inline PFN_vkFreeMemory sFree = nullptr;
    static inline std::atomic<int> sLive{0};
};

// A set-up that fails on the way destroys the buffer and frees the memory it made: when no
// allowed memory type has the asked properties, and when the bind fails.
TEST_F(VkDataBuffersTest, AFailedSetupLeavesNothingBehind) {
    LiveMemoryCount memory(mEmulation->deviceDispatch);
    OverriddenDeviceTable table(*mEmulation);
    auto& o = table.overrides;
    int buffers = 0;
    o.override<&zandle_vk::VulkanDispatch::vkCreateBuffer>(
        [&](VkDevice d, const VkBufferCreateInfo* i, const VkAllocationCallbacks* a, VkBuffer* b) {
            ++buffers;
            return o.underlying().vkCreateBuffer(d, i, a, b);
        });
    o.override<&zandle_vk::VulkanDispatch::vkDestroyBuffer>(
        [&](VkDevice d, VkBuffer b, const VkAllocationCallbacks* a) {
            if (b != VK_NULL_HANDLE) --buffers;
            o.underlying().vkDestroyBuffer(d, b, a);
        });

    VkPhysicalDeviceMemoryProperties& properties = mEmulation->deviceInfo.memoryProperties;
    const VkPhysicalDeviceMemoryProperties saved = properties;
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        properties.memoryTypes[i].propertyFlags = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }
    EXPECT_EQ(createBuffer(4096, kHostVisible), 0u);
    properties = saved;
    EXPECT_EQ(buffers, 0);
    EXPECT_EQ(LiveMemoryCount::live(), 0);

    o.fail<&zandle_vk::VulkanDispatch::vkBindBufferMemory>(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    const std::string log = stderrOf([&] { EXPECT_EQ(createBuffer(4096, kHostVisible), 0u); });
    EXPECT_NE(log.find("setupVkBuffer: Failed to bind buffer memory. -2"), std::string::npos);
    EXPECT_EQ(buffers, 0);
    EXPECT_EQ(LiveMemoryCount::live(), 0);
}

// A range moves between `bytes` + offset and the buffer's bytes at offset, nothing else.
TEST_F(VkDataBuffersTest, ReadsAndUpdatesMoveOnlyTheirRange) {
    const uint32_t handle = createBuffer(64);
    ASSERT_NE(handle, 0u);
    std::vector<uint8_t> whole(64, 0xAA);
    ASSERT_TRUE(updateBufferFromBytes(handle, 0, 64, whole.data(), whole.size()));
    std::vector<uint8_t> in(64, 0x11);
    for (int i = 16; i < 20; ++i) in[i] = uint8_t(i);
    ASSERT_TRUE(updateBufferFromBytes(handle, 16, 4, in.data(), in.size()));

    std::vector<uint8_t> out(64, 0x55);
    ASSERT_TRUE(readBufferToBytes(handle, 16, 4, out.data(), out.size()));
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i], i >= 16 && i < 20 ? uint8_t(i) : 0x55) << i;
    }
    ASSERT_TRUE(readBufferToBytes(handle, 0, 64, out.data(), out.size()));
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(out[i], i >= 16 && i < 20 ? uint8_t(i) : 0xAA) << i;
    }

    // Through the frame buffer, as a guest that uses Vulkan reaches it.
    FrameBufferTestPeer::setGuestUsesMorvel(fb(), true);
    std::vector<uint8_t> viaFrameBuffer(64, 0);
    fb().readBuffer(handle, 0, 64, viaFrameBuffer.data());
    FrameBufferTestPeer::setGuestUsesMorvel(fb(), false);
    EXPECT_EQ(viaFrameBuffer, out);
}

// Ranges past the buffer or the caller's memory, wrapping ones included, are refused with the
// caller's bytes untouched; so is a read larger than the staging buffer (here made 64 KiB).
TEST_F(VkDataBuffersTest, RangesPastTheBufferTheCallerOrTheStagingBufferAreRefused) {
    constexpr uint64_t kStaging = 64 << 10;
    const uint32_t handle = createBuffer(kStaging + 16);
    ASSERT_NE(handle, 0u);
    const uint64_t savedStaging = mEmulation->stagingBufferSize;
    mEmulation->stagingBufferSize = kStaging;
    const struct {
        uint64_t offset, size, callerBytes;
        bool accepted;
        const char* line;
    } cases[] = {
        {0, kStaging, kStaging, true, nullptr},
        {16, kStaging, kStaging + 16, true, nullptr},
        {0, kStaging + 1, kStaging + 1, false, "staging buffer too small."},
        {17, kStaging, kStaging + 17, false, "pass its"},
        {kStaging + 16, 0, 0, true, nullptr},
        {kStaging + 17, 0, kStaging + 17, false, "pass its"},
        {UINT64_MAX - 1, 4, UINT64_MAX, false, "pass its"},
        {8, UINT64_MAX - 4, UINT64_MAX, false, "pass its"},
        {8, 100, 107, false, "pass the caller's"},
        {200, 4, 100, false, "pass the caller's"},
    };
    std::vector<uint8_t> memory(kStaging + 32, 0x5A);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " " << c.size << " " << c.callerBytes);
        for (bool read : {true, false}) {
            std::fill(memory.begin(), memory.end(), 0x5A);
            bool ok = false;
            const std::string log = stderrOf([&] {
                ok = read ? readBufferToBytes(handle, c.offset, c.size, memory.data(), c.callerBytes)
                          : updateBufferFromBytes(handle, c.offset, c.size, memory.data(),
                                                  c.callerBytes);
            });
            EXPECT_EQ(ok, c.accepted) << (read ? "read" : "update");
            if (c.line) {
                EXPECT_NE(log.find(c.line), std::string::npos) << log;
            }
            if (!ok && read) {
                EXPECT_EQ(std::count(memory.begin(), memory.end(), 0x5A), long(memory.size()));
            }
        }
    }
    mEmulation->stagingBufferSize = savedStaging;
    EXPECT_FALSE(readBufferToBytes(0xDEAD, 0, 1, memory.data(), 1));
    EXPECT_FALSE(updateBufferFromBytes(0xDEAD, 0, 1, memory.data(), 1));
}

// The guest mapping through the monitor's VM operations, in the order a guest meets it.
TEST_F(VkDataBuffersTest, GuestMappingRefusesTakenAddressesAndMemoryAndUnmapsOnce) {
    FakeAddressSpaceMonitor monitor;
    setExternalMemoryGuestMap(FakeAddressSpaceMonitor::vmOps()->mapGuestRange);
    setExternalMemoryGuestUnmap(FakeAddressSpaceMonitor::vmOps()->unmapGuestRange);
    const uint32_t a = createBuffer(0x2800);
    const uint32_t b = createBuffer(0x2800);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    const VkEmulation::BufferInfo infoA = getBufferInfo(a);
    // Exported memory is mapped at a page boundary: 0x2800 bytes show as 0x3000 from there.
    ASSERT_EQ(infoA.memory.pageOffset, 0u);
    const GuestWindow whole = guestMappingWindow(infoA.memory, 0);
    EXPECT_EQ(whole.pages, 0x3000u);
    EXPECT_EQ(whole.hva, reinterpret_cast<uint64_t>(infoA.memory.mappedPointer));

    // The guest asks through renderControl.
    renderControl_decoder_context_t rc;
    nimbrel::initRenderControlContext(&rc);
    constexpr uint64_t kGpa = 0x40000000;
    EXPECT_EQ(rc.rcMapGpaToBufferHandle(a, kGpa), int32_t(infoA.memory.pageOffset));
    EXPECT_EQ(monitor.mappingCount(), 1u);
    EXPECT_EQ(monitor.hostPointerFor(kGpa), reinterpret_cast<void*>(whole.hva));
    EXPECT_NE(monitor.hostPointerFor(kGpa + whole.pages - 1), nullptr);
    EXPECT_EQ(monitor.hostPointerFor(kGpa + whole.pages), nullptr);

    const struct {
        uint32_t handle;
        uint64_t gpa;
        int32_t result;
    } refused[] = {
        {b, kGpa, VK_ERROR_MEMORY_MAP_FAILED},            // the address is taken
        {b, kGpa + 0x1000, VK_ERROR_MEMORY_MAP_FAILED},   // inside a's mapping
        {b, 0x50000800, VK_ERROR_MEMORY_MAP_FAILED},      // not page aligned
        {a, 0x60000000, VK_ERROR_MEMORY_MAP_FAILED},      // a is mapped already
        {0xDEAD, 0x70000000, VK_ERROR_INVALID_EXTERNAL_HANDLE},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << c.handle << " " << c.gpa);
        EXPECT_EQ(mapGpaToBufferHandle(c.handle, c.gpa, 0), c.result);
    }
    EXPECT_EQ(monitor.mappingCount(), 1u);
    EXPECT_EQ(getBufferInfo(b).memory.gpa, 0u) << "a refusal writes nothing";
    EXPECT_EQ(getBufferInfo(b).memory.sizeToPage, 0u);
    EXPECT_EQ(getBufferInfo(a).memory.gpa, kGpa);

    // A smaller size maps only its pages.
    constexpr uint64_t kGpaB = 0x80000000;
    EXPECT_GE(rc.rcMapGpaToBufferHandle2(b, kGpaB, 0x1000), 0);
    EXPECT_EQ(getBufferInfo(b).memory.sizeToPage, 0x1000u);
    EXPECT_EQ(monitor.hostPointerFor(kGpaB + 0x1000), nullptr);

    // Closing a mapped buffer unmaps its range once; a buffer never mapped unmaps nothing.
    const uint32_t never = createBuffer(0x1000);
    closeBuffer(a);
    closeBuffer(never);
    EXPECT_EQ(monitor.unmapLog(), std::vector<uint64_t>{kGpa});
    EXPECT_EQ(monitor.hostPointerFor(kGpaB), reinterpret_cast<void*>(getBufferInfo(b).memory.pageAlignedHva));
    closeBuffer(b);
    EXPECT_EQ(monitor.unmapLog(), (std::vector<uint64_t>{kGpa, kGpaB}));
    EXPECT_EQ(monitor.mappingCount(), 0u);

    // Without the emulation live.
    mEmulation->live = false;
    EXPECT_EQ(mapGpaToBufferHandle(0xDEAD, kGpa, 0), VK_ERROR_DEVICE_LOST);
    mEmulation->live = true;
    setExternalMemoryGuestMap(nullptr);
    setExternalMemoryGuestUnmap(nullptr);
}

// Colour-buffer memory is mapped when no data buffer has the handle; memory without a host
// mapping is refused, and memory whose mapping starts inside a page shows only whole pages of
// the allocation.
TEST_F(VkDataBuffersTest, GuestMappingOfColourBufferMemoryStaysInsideTheAllocation) {
    FakeAddressSpaceMonitor monitor;
    setExternalMemoryGuestMap(FakeAddressSpaceMonitor::vmOps()->mapGuestRange);
    alignas(4096) static uint8_t host[0x4000];
    constexpr uint32_t kUnmapped = 0x7000001;
    constexpr uint32_t kShifted = 0x7000002;
    {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        mEmulation->colorBuffers[kUnmapped].memory.size = 0x1000;
        ExternalMemoryInfo& shifted = mEmulation->colorBuffers[kShifted].memory;
        // A dedicated allocation of 0x2000 bytes whose mapping starts 0x100 into a page.
        shifted.size = shifted.allocationSize = 0x2000;
        shifted.mappedPointer = host + 0x100;
        shifted.pageOffset = 0x100;
        shifted.bindOffset = 0xF00;
    }
    EXPECT_EQ(mapGpaToBufferHandle(kUnmapped, 0x90000000, 0), VK_ERROR_MEMORY_MAP_FAILED);
    EXPECT_EQ(mapGpaToBufferHandle(kShifted, 0x90000000, 0), 0x100);
    EXPECT_EQ(monitor.hostPointerFor(0x90000000), host + 0x1000);
    EXPECT_NE(monitor.hostPointerFor(0x90000FFF), nullptr);
    EXPECT_EQ(monitor.hostPointerFor(0x90001000), nullptr) << "past the allocation";
    {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        mEmulation->colorBuffers.erase(kUnmapped);
        mEmulation->colorBuffers.erase(kShifted);
        mEmulation->occupiedGpas.erase(0x90000000);
    }
    setExternalMemoryGuestMap(nullptr);
}

// Render threads creating, filling, reading and closing buffers at once each read their own
// bytes back.
TEST_F(VkDataBuffersTest, ThreadsMovingBytesThroughTheirOwnBuffers) {
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                const uint32_t handle = fb().createBuffer(4096 + 512 * t, kHostVisible);
                if (!handle) {
                    ++mismatches;
                    continue;
                }
                std::vector<uint8_t> in(4096 + 512 * t, uint8_t(t * 16 + round));
                std::vector<uint8_t> out(in.size(), 0);
                if (!updateBufferFromBytes(handle, 0, in.size(), in.data(), in.size()) ||
                    !readBufferToBytes(handle, 0, out.size(), out.data(), out.size()) || in != out) {
                    ++mismatches;
                }
                fb().closeBuffer(handle);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Set-up, transfers and tear-down give the validation layer nothing to say, synchronisation
// included.
TEST_F(VkDataBuffersTest, TransfersAreSilentUnderSynchronisationValidation) {
    if (!kValidated) GTEST_SKIP() << "no validation layer under the sanitizers";
    const uint32_t handle = createBuffer(1 << 20);
    ASSERT_NE(handle, 0u);
    std::vector<uint8_t> bytes(1 << 20, 7);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(updateBufferFromBytes(handle, 4096, 8192, bytes.data(), bytes.size()));
        ASSERT_TRUE(readBufferToBytes(handle, 0, bytes.size(), bytes.data(), bytes.size()));
    }
    closeBuffer(handle);
    std::ifstream in(gValidationLog);
    std::stringstream messages;
    messages << in.rdbuf();
    EXPECT_TRUE(messages.str().empty()) << messages.str();
}

// A buffer still open when the emulation goes is destroyed with it, before its device. (Ends the
// emulation: the suite's last case.)
TEST_F(VkDataBuffersTest, TeardownOfTheEmulationDestroysTheBuffersLeft) {
    if (!kValidated) GTEST_SKIP() << "no validation layer under the sanitizers";
    FakeAddressSpaceMonitor monitor;
    setExternalMemoryGuestMap(FakeAddressSpaceMonitor::vmOps()->mapGuestRange);
    setExternalMemoryGuestUnmap(FakeAddressSpaceMonitor::vmOps()->unmapGuestRange);
    const uint32_t handle = createBuffer(4096);
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(mapGpaToBufferHandle(handle, 0xA0000000, 0), 0);
    teardownGlobalVkEmulation();
    EXPECT_EQ(monitor.unmapLog(), std::vector<uint64_t>{0xA0000000});
    std::ifstream in(gValidationLog);
    std::stringstream messages;
    messages << in.rdbuf();
    EXPECT_EQ(messages.str().find("has not been destroyed"), std::string::npos) << messages.str();
    setExternalMemoryGuestMap(nullptr);
    setExternalMemoryGuestUnmap(nullptr);
}

}  // namespace
