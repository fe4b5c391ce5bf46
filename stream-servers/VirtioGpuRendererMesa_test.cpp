// Colour buffer resources of the virtio-gpu object on a real frame buffer over Mesa: guest bytes
// go through both transfers and come back exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream-servers/FrameBuffer.h"
#include "stream-servers/virtio-gpu-nimbrel-renderer.h"
#include "tests/support/FakeVirtioGpuHost.h"
#include "tests/support/FrameBufferTest.h"

namespace {

using cindra::PipeVirglRenderer;
using nimbrel::testing::GuestMemory;

FrameBuffer* fb() { return FrameBuffer::getFB(); }

// The colour-buffer entries of the operation table, forwarding to the frame buffer.
const cindra::VirtioGpuOpTable* frameBufferOps() {
    static const cindra::VirtioGpuOpTable ops = [] {
        cindra::VirtioGpuOpTable t = *nimbrel::testing::fakeVirtioGpuOps();
        t.createColorBufferWithHandle = [](uint32_t w, uint32_t h, uint32_t format, uint32_t fw,
                                           uint32_t handle) {
            return fb()->createColorBufferWithHandle(static_cast<int>(w), static_cast<int>(h),
                                                     format, static_cast<FrameworkFormat>(fw),
                                                     handle);
        };
        t.openColorBuffer = [](uint32_t handle) { return fb()->openColorBuffer(handle); };
        t.closeColorBuffer = [](uint32_t handle) { fb()->closeColorBuffer(handle); };
        t.setGuestOwnsColorBufferLifetime = [](bool owns) {
            fb()->setGuestOwnsColorBufferLifetime(owns);
        };
        t.updateColorBuffer = [](uint32_t handle, int x, int y, int w, int h, uint32_t format,
                                 uint32_t type, const void* pixels, uint64_t size) {
            return fb()->updateColorBuffer(handle, x, y, w, h, format, type, pixels, size);
        };
        t.readColorBuffer = [](uint32_t handle, int x, int y, int w, int h, uint32_t format,
                               uint32_t type, void* pixels, uint64_t size) {
            fb()->readColorBuffer(handle, x, y, w, h, format, type, pixels, size);
        };
        t.readColorBufferYUV = [](uint32_t handle, int x, int y, int w, int h, void* pixels,
                                  uint32_t size) {
            fb()->readColorBufferYUV(handle, x, y, w, h, pixels, size);
        };
        return t;
    }();
    return &ops;
}

class VirtioGpuRendererMesaTest : public nimbrel::testing::FrameBufferTest {
protected:
    void SetUp() override {
        FrameBufferTest::SetUp();
        ASSERT_EQ(0, PipeVirglRenderer::get()->init(this, 0, nullptr, frameBufferOps(),
                                                    nimbrel::testing::fakeReadPixels,
                                                    nimbrel::testing::fakeAddressSpaceOps()));
    }
    void TearDown() override { PipeVirglRenderer::get()->stopServing(); }

    static int transfer(bool write, uint32_t id, VirtioGpuBox box, GuestMemory* memory) {
        return write ? stream_renderer_transfer_write_iov(id, 0, 0, 0, 0, &box, 0,
                                                          memory ? memory->iovs.data() : nullptr,
                                                          memory ? memory->count() : 0)
                     : stream_renderer_transfer_read_iov(id, 0, 0, 0, 0, &box, 0,
                                                         memory ? memory->iovs.data() : nullptr,
                                                         memory ? memory->count() : 0);
    }
};

TEST_F(VirtioGpuRendererMesaTest, ColorBufferBytesRoundTripExactly) {
    struct Case {
        uint32_t format;
        size_t size;  // of a 16x8 image in the linear layout
    };
    const Case cases[] = {{1, 16 * 8 * 4}, {67, 16 * 8 * 4}, {166, 16 * 8 + 16 * 4}};
    uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        GuestMemory guest(c.size, {3, 101, 131});
        for (size_t i = 0; i < c.size; ++i) guest.bytes[i] = static_cast<uint8_t>(i * 13 + 5);
        VirtioGpuResourceCreateArgs args = {};
        args.handle = ++id;
        args.target = 2;
        args.format = c.format;
        args.width = 16;
        args.height = 8;
        ASSERT_EQ(0, stream_renderer_resource_create(&args, guest.iovs.data(), guest.count()));
        ASSERT_EQ(0, transfer(true, id, {0, 0, 0, 16, 8, 1}, nullptr));

        GuestMemory back(c.size, {1, 77, 190});
        ASSERT_EQ(0, transfer(false, id, {0, 0, 0, 16, 8, 1}, &back));
        EXPECT_EQ(guest.bytes, back.bytes);
        stream_renderer_resource_unref(id);
    }
}

TEST_F(VirtioGpuRendererMesaTest, AWriteBoxReplacesOnlyItsPixels) {
    GuestMemory guest(4 * 4 * 4, {7});
    std::memset(guest.bytes.data(), 0x11, guest.bytes.size());
    VirtioGpuResourceCreateArgs args = {};
    args.handle = 7;
    args.target = 2;
    args.format = 67;
    args.width = 4;
    args.height = 4;
    ASSERT_EQ(0, stream_renderer_resource_create(&args, guest.iovs.data(), guest.count()));
    ASSERT_EQ(0, transfer(true, 7, {0, 0, 0, 4, 4, 1}, nullptr));
    // The guest changes every byte, but transfers only pixel (2, 1).
    std::memset(guest.bytes.data(), 0x77, guest.bytes.size());
    ASSERT_EQ(0, transfer(true, 7, {2, 1, 0, 1, 1, 1}, nullptr));

    GuestMemory back(64, {});
    ASSERT_EQ(0, transfer(false, 7, {0, 0, 0, 4, 4, 1}, &back));
    for (size_t i = 0; i < back.bytes.size(); ++i) {
        const bool inBox = i / 4 == 1 * 4 + 2;
        EXPECT_EQ(inBox ? 0x77 : 0x11, back.bytes[i]) << "byte " << i;
    }
}

}  // namespace
