// Colour buffers' Vulkan side when the frame buffer drops them from its table, on a real frame
// buffer (our GL translator over llvmpipe, the Vulkan emulation on lavapipe): every buffer a
// snapshot load or the finalisation drops loses its image, memory and guest mapping, so a buffer
// made later under the same handle is new throughout. Each case runs in a process of its own.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/MemStream.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderControl.h"
#include "stream-servers/vulkan/VkColorBuffer.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "tests/support/FakeAddressSpaceMonitor.h"
#include "tests/support/FrameBufferGuestThread.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/MemTextureSnapshotIo.h"

namespace {

using nimbrel::testing::FakeAddressSpaceMonitor;
using nimbrel::testing::GuestThread;
using tavoro::base::MemStream;

class VkColorBufferDropsTest : public nimbrel::testing::VulkanFrameBufferTest {
protected:
    static constexpr uint32_t kHostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;

    void SetUp() override {
        FrameBufferTest::SetUp();
        ASSERT_NE(getGlobalVkEmulation(), nullptr) << "the Vulkan emulation is not live";
        setExternalMemoryGuestMap(FakeAddressSpaceMonitor::vmOps()->mapGuestRange);
        setExternalMemoryGuestUnmap(FakeAddressSpaceMonitor::vmOps()->unmapGuestRange);
        nimbrel::initRenderControlContext(&rc);
    }

    std::vector<char> save() {
        MemStream stream;
        fb().onSave(&stream, std::make_shared<nimbrel::test::MemTextureSaver>(files));
        std::vector<char> bytes(size_t(stream.bufferedBytes()));
        stream.read(bytes.data(), bytes.size());
        return bytes;
    }
    bool load(const std::vector<char>& bytes) {
        MemStream stream{std::vector<char>(bytes)};
        return fb().onLoad(&stream, std::make_shared<nimbrel::test::MemTextureLoader>(files));
    }
    // A guest's Vulkan-only colour buffer in host-visible memory, mapped at `gpa`; 0 on failure.
    uint32_t makeMappedBuffer(uint64_t gpa) {
        const uint32_t handle =
            fb().createColorBuffer(64, 64, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
        if (!handle || rc.rcSetColorBufferVulkanMode2(handle, 1, kHostVisible) != 0 ||
            rc.rcMapGpaToBufferHandle(handle, gpa) < 0) {
            ADD_FAILURE() << "no mapped colour buffer";
            return 0;
        }
        return handle;
    }
    static bool hasVulkanRecord(uint32_t handle) {
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        return getGlobalVkEmulation()->colorBuffers.count(handle) == 1;
    }

    renderControl_decoder_context_t rc;
    std::shared_ptr<nimbrel::test::TextureFiles> files =
        std::make_shared<nimbrel::test::TextureFiles>();
};

// A guest's Vulkan-only buffer, mapped into guest memory, dropped by loading a snapshot that
// does not hold it: by the load's disposal when no process owns anything, and as a stale buffer
// after the per-process clean-up when a guest process owns another one.
TEST_F(VkColorBufferDropsTest, ALoadEndsTheVulkanSideOfTheBuffersItDrops) {
    FakeAddressSpaceMonitor monitor;
    constexpr uint64_t kGpa = 0x40000000;
    const std::vector<char> withoutIt = save();

    const struct {
        const char* owners;
        uint64_t otherBufferProcess;  // 0: no process owns anything
    } cases[] = {
        {"no process owns anything", 0},
        {"a guest process owns another buffer", (uint64_t(1) << 32) + 5},
    };
    size_t unmaps = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owners);
        const uint32_t handle = makeMappedBuffer(kGpa);
        ASSERT_NE(handle, 0u);
        ASSERT_NE(monitor.hostPointerFor(kGpa), nullptr);
        if (c.otherBufferProcess) {
            const uint32_t other =
                fb().createColorBuffer(64, 64, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
            GuestThread guest(c.otherBufferProcess);
            guest.run([&] { EXPECT_EQ(fb().openColorBuffer(other), 0); });
        }

        ASSERT_TRUE(load(withoutIt));
        EXPECT_FALSE(hasVulkanRecord(handle));
        EXPECT_EQ(monitor.unmapLog().size(), ++unmaps) << "the guest mapping stays";
        EXPECT_EQ(monitor.hostPointerFor(kGpa), nullptr);

        // A buffer made now under the handle gets an image of its own size and mode, and may
        // take the guest address the dropped one had.
        ASSERT_EQ(fb().createColorBufferWithHandle(32, 16, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE,
                                                   handle),
                  handle);
        ASSERT_TRUE(setupVkColorBuffer(handle, false, kHostVisible, nullptr, nullptr, nullptr,
                                       nullptr));
        const VkEmulation::ColorBufferInfo info = getColorBufferInfo(handle);
        EXPECT_EQ(info.imageCreateInfo.extent.width, 32u);
        EXPECT_EQ(info.imageCreateInfo.extent.height, 16u);
        EXPECT_EQ(info.vulkanMode, 0u);
        EXPECT_EQ(info.memory.sizeToPage, 0u);
        ASSERT_GE(rc.rcMapGpaToBufferHandle(handle, kGpa), 0);

        // It goes with the next load too, and leaves nothing behind.
        ASSERT_TRUE(load(withoutIt));
        EXPECT_EQ(monitor.unmapLog().size(), ++unmaps);
        std::lock_guard<tavoro::base::Lock> guard(getGlobalVkEmulationLock());
        EXPECT_TRUE(getGlobalVkEmulation()->colorBuffers.empty());
        EXPECT_TRUE(getGlobalVkEmulation()->occupiedGpas.empty());
    }
}

// Finalising the frame buffer, as the renderer's stop does, ends the Vulkan side of the buffers
// it still holds while the emulation is live, guest mappings included: the emulation's own
// teardown later frees no colour buffer.
TEST_F(VkColorBufferDropsTest, FinalizeEndsTheVulkanSideOfTheBuffersLeft) {
    FakeAddressSpaceMonitor monitor;
    constexpr uint64_t kGpa = 0x40000000;
    const uint32_t handle = makeMappedBuffer(kGpa);
    ASSERT_NE(handle, 0u);
    fb().finalize();
    EXPECT_FALSE(hasVulkanRecord(handle));
    EXPECT_EQ(monitor.unmapLog(), std::vector<uint64_t>{kGpa});
}

}  // namespace
