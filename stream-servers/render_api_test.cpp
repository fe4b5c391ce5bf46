// The render library: its settings and tables before and after the setters, what its own
// operations pass on, and the one renderer it creates on Mesa.

#include "stream-servers/render_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/GLObjectCounter.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/Renderer.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/OwnProcess.h"

namespace {

namespace fc = tavoro::featurecontrol;

// Compares the whole table byte by byte with a value-initialised one, so a single entry that is
// set, whichever it is, makes the answer false. This suits tables of plain pointers and needs no
// change when a table gains an entry.
template <class Table>
bool allEmpty(const Table& table) {
    static const Table kEmpty{};
    return std::memcmp(&table, &kEmpty, sizeof(Table)) == 0;
}

// The settings belong to the process, not to a `RenderLib` object, so these defaults can be seen
// only while no setter has run in the same process.
TEST(RenderLib, DefaultsBeforeAnySetter) {
    EXPECT_EQ(cindra::getRenderer(), SELECTED_RENDERER_HOST);
    // The starting values differ from the expected defaults (-5 against 2 and 0, true against
    // false, 0 against -1), so a getter that wrote nothing would fail here.
    int major = -5, minor = -5, level = 0;
    bool phone = true;
    cindra::getGlesVersion(&major, &minor);
    cindra::getPemviInfo(&phone, &level);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    EXPECT_FALSE(phone);
    EXPECT_EQ(level, -1);

    EXPECT_FALSE(cindra::cindra_sync_device_exists());
    EXPECT_EQ(cindra::getCpuUsage(), nullptr);
    EXPECT_EQ(cindra::getMemoryTracker(), nullptr);
    EXPECT_TRUE(allEmpty(cindra::get_cindra_window_operations()));
    EXPECT_TRUE(allEmpty(cindra::get_cindra_multi_display_operations()));
    EXPECT_TRUE(allEmpty(get_cindra_vm_operations()));
    EXPECT_TRUE(allEmpty(get_cindra_address_space_device_control_ops()));

    // Asked twice, because the fallback has to be one lasting counter: a new one for each call
    // would lose the counts.
    tavoro::base::GLObjectCounter* counter = cindra::getGLObjectCounter();
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(cindra::getGLObjectCounter(), counter);
    tavoro::base::GLObjectCounter own;
    cindra::setGLObjectCounter(&own);
    EXPECT_EQ(cindra::getGLObjectCounter(), &own);
}

// The tables hold plain function pointers, which cannot carry captured state, so the fakes read
// what they report from statics.
int32_t sWindowWidth = 0;
bool fakeWindowSize(int32_t* width, int32_t* height) {
    *width = sWindowWidth;
    *height = 7;
    return true;
}
void* sHostPointer = nullptr;
void* fakeHostAddress(uint64_t) { return sHostPointer; }
// The result shows which argument arrived: timeline 1 with point 5 gives 105, while swapped
// arguments would give 101.
int fakeCreateFence(uint64_t, uint32_t point) { return static_cast<int>(point) + 100; }
bool fakeDeviceExists() { return true; }
bool everyFeatureOn(fc::Feature) { return true; }
uint32_t fakeNewHandle() { return 42; }

// Values go in through the object and are read back through the free functions, which shows that
// both reach the same process-wide storage.
TEST(RenderLib, PassesSettingsAndTablesOnAsCopies) {
    cindra::RenderLibImpl lib;
    lib.setRenderer(SELECTED_RENDERER_CORVANE_INDIRECT);
    lib.setPemviInfo(true, 28);
    EXPECT_EQ(cindra::getRenderer(), SELECTED_RENDERER_CORVANE_INDIRECT);
    bool phone = false;
    int level = 0;
    cindra::getPemviInfo(&phone, &level);
    EXPECT_TRUE(phone);
    EXPECT_EQ(level, 28);

    QTavoroEmulatorWindowAgent window{};
    window.getWindowSize = fakeWindowSize;
    QTavoroMultiDisplayAgent multiDisplay{};
    lib.setWindowOps(window, multiDisplay);
    window.getWindowSize = nullptr;  // the library keeps its own copy
    ASSERT_EQ(cindra::get_cindra_window_operations().getWindowSize, fakeWindowSize);

    QTavoroVmOperations vm{};
    vm.hostAddressOfGuest = fakeHostAddress;
    lib.setVmOps(vm);
    EXPECT_EQ(get_cindra_vm_operations().hostAddressOfGuest, fakeHostAddress);

    address_space_device_control_ops ops{};
    ops.addressSpaceNewHandle = fakeNewHandle;
    lib.setAddressSpaceDeviceControlOps(&ops);
    EXPECT_EQ(get_cindra_address_space_device_control_ops().addressSpaceNewHandle(), 42u);
    // A real entry is stored just before, so an empty table afterwards shows that null clears the
    // copy instead of being ignored.
    lib.setAddressSpaceDeviceControlOps(nullptr);
    EXPECT_TRUE(allEmpty(get_cindra_address_space_device_control_ops()));

    lib.setSyncDeviceCallbacks(nullptr, fakeCreateFence, nullptr, nullptr, nullptr,
                               fakeDeviceExists);
    EXPECT_EQ(cindra::cindra_sync_create_fence(1, 5), 105);
    EXPECT_TRUE(cindra::cindra_sync_device_exists());

    // The fake ignores the guest address 0x1000; getting the address of this local back shows that
    // the call went through the installed callback.
    int host = 0;
    sHostPointer = &host;
    lib.setDmaCallbacks({fakeHostAddress, nullptr});
    EXPECT_EQ(cindra::dmaGetHostAddr(0x1000), &host);

    // Fatal if it fails: were the feature on already, the override below would prove nothing.
    ASSERT_FALSE(fc::isEnabled(fc::Vulkan));
    lib.setFeatureOverride(everyFeatureOn);
    EXPECT_TRUE(fc::isEnabled(fc::Vulkan));
    lib.setFeatureOverride(nullptr);
    EXPECT_FALSE(fc::isEnabled(fc::Vulkan));

    // Only pointer values are compared, so two ints stand in for the objects. Their addresses
    // differ, which would expose a swap of the two arguments.
    int usage = 0, tracker = 0;
    lib.setUsageObjects(reinterpret_cast<tavoro::base::CpuUsage*>(&usage),
                        reinterpret_cast<tavoro::base::MemoryTracker*>(&tracker));
    EXPECT_EQ(cindra::getCpuUsage(), reinterpret_cast<tavoro::base::CpuUsage*>(&usage));
    EXPECT_EQ(cindra::getMemoryTracker(),
              reinterpret_cast<tavoro::base::MemoryTracker*>(&tracker));

    // Addresses are compared: callers get the process's own dispatch tables, not copies.
    EXPECT_EQ(lib.getEglDispatchTable(), &s_egl);
    EXPECT_EQ(lib.getGles2DispatchTable(), &s_gles2);
}

class RenderLibRendererTest : public ::testing::Test {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so no case goes on without the
    // GLES dispatch table.
    void SetUp() override {
        FrameBufferTestPeer::prepareProcess();
        ASSERT_NE(Gles2DispatchLoader::get(), nullptr);
    }
    // Holds its renderer weakly, so the pointer a test keeps decides how long the renderer lives.
    cindra::RenderLibImpl m_lib;
};

TEST_F(RenderLibRendererTest, OneRendererAtATime) {
    cindra::RendererPtr first = m_lib.createRenderer(64, 64, false, true);
    ASSERT_NE(first, nullptr);
    FrameBuffer* fb = FrameBuffer::getFB();
    ASSERT_NE(fb, nullptr);
    // The refused call must also leave the running frame buffer in place, hence the pointer
    // comparison that follows.
    EXPECT_EQ(m_lib.createRenderer(64, 64, false, true), nullptr);
    EXPECT_EQ(FrameBuffer::getFB(), fb);

    // Headless, the window surface is the frame buffer's own off-screen one.
    cindra::FrameBufferEglObjects objects;
    EXPECT_TRUE(m_lib.getFrameBufferEglObjects(&objects));
    EXPECT_EQ(objects.display, fb->getDisplay());
    EXPECT_EQ(objects.windowSurface, fb->getWindowSurface());
    EXPECT_EQ(objects.config, fb->getConfig());

    // Once the renderer is gone, another one can be made.
    first.reset();
    // The test keeps no share of this second renderer beyond the statement.
    EXPECT_NE(m_lib.createRenderer(64, 64, false, true), nullptr);
}

TEST(RenderLib, WithoutAFrameBufferNoEglObjectsAndNoRelease) {
    ASSERT_EQ(FrameBuffer::getFB(), nullptr);
    cindra::RenderLibImpl lib;
    // A non-null address tells an untouched field from one that was cleared.
    int marker = 0;
    cindra::FrameBufferEglObjects untouched;
    untouched.display = &marker;
    EXPECT_FALSE(lib.getFrameBufferEglObjects(&untouched));
    EXPECT_EQ(untouched.display, &marker);
    // There is no result to check: the callback only has to return when no frame buffer exists.
    lib.getColorBufferReleaseCallback()(1);

    // One without GL emulation has none to give either (and the query does not end the process).
    std::unique_ptr<FrameBuffer> fb = FrameBufferTestPeer::makeUninitialized();
    // Publishing passes a raw pointer while `fb` stays the owner, so it is withdrawn below before
    // `fb` goes out of scope.
    FrameBufferTestPeer::publish(fb.get());
    EXPECT_FALSE(lib.getFrameBufferEglObjects(&untouched));
    EXPECT_EQ(untouched.display, &marker);
    FrameBufferTestPeer::publish(nullptr);
}

TEST_F(RenderLibRendererTest, AFrameBufferThatCannotInitialiseLeavesNothing) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        // Mesa cannot load a driver from here: the host EGL display does not come up.
        setenv("LIBGL_DRIVERS_PATH", "/nonexistent", 1);
        // Both variables have to be set before `createRenderer`, which is what brings the display
        // up.
        setenv("MESA_LOADER_DRIVER_OVERRIDE", "nonexistent", 1);
        EXPECT_EQ(m_lib.createRenderer(64, 64, false, true), nullptr);
        EXPECT_EQ(FrameBuffer::getFB(), nullptr);
    });
}

}  // namespace
