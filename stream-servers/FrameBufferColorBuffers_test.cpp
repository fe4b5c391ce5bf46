// The frame buffer's colour buffers, their contents and its data buffers, on headless Mesa
// through the library's own translators, with the Vulkan storage replaced by a recording double.
//
// The frame buffer reads some features once, when it is made: tests that vary them make a frame
// buffer of their own per test; the others share the suite's initialised one.

#include <gtest/gtest.h>

#include <GLES3/gl3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "gl-host-common/RenderSettings.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/EmulationGl.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/vulkan/VkEmulation.h"
#include "tests/support/FrameBufferTest.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/RecordingVkDecoderState.h"
#include "tests/support/RecordingVkStorage.h"

namespace fc = tavoro::featurecontrol;
using nimbrel::testing::RecordingVkEmulation;
using nimbrel::testing::RecordingVkStorage;

// What start-up has done before the frame buffer is made: the translators' dispatch tables are
// loaded and the host EGL back-end chosen.
static bool loadDispatchTables() {
    if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) return false;
    s_egl.eglSelectOsEglBackend(1, 0);
    return true;
}

// Reaches the tables the operations keep.
class FrameBufferColorBuffersTestPeer {
public:
    // A frame buffer of its own over a GL emulation (or, without `gl`, none: the guest renders
    // GLES itself), published as the instance: for tests whose features differ from case to
    // case, since the frame buffer reads them when it is made.
    static FrameBuffer* make(bool gl) {
        FrameBufferTestPeer::prepareProcess();
        auto* fb = new FrameBuffer(64, 64, false);
        if (gl) {
            if (!loadDispatchTables()) return nullptr;
            fb->m_emulationGl = nimbrel::EmulationGl::create(64, 64, false);
            if (!fb->m_emulationGl) return nullptr;
        } else {
            fb->m_guestUsesMorvel = true;
        }
        FrameBuffer::s_frameBuffer.store(fb);
        return fb;
    }
    static bool hasColorBuffer(FrameBuffer& fb, uint32_t handle) {
        tavoro::base::AutoLock lock(fb.m_colorBufferMapLock);
        return fb.m_colorBuffers.count(handle) != 0;
    }
    static uint32_t refcount(FrameBuffer& fb, uint32_t handle) {
        tavoro::base::AutoLock lock(fb.m_colorBufferMapLock);
        return fb.m_colorBuffers.at(handle).refcount;
    }
    static size_t pendingCloses(FrameBuffer& fb) {
        tavoro::base::AutoLock lock(fb.m_colorBufferMapLock);
        size_t live = 0;
        for (const ColorBufferCloseInfo& info : fb.m_colorBufferDelayedCloseList) {
            live += info.cbHandle != 0;
        }
        return live;
    }
    static size_t processReferences(FrameBuffer& fb, uint64_t puid, uint32_t handle) {
        tavoro::base::AutoLock lock(fb.m_lock);
        auto process = fb.m_procOwnedColorBuffers.find(puid);
        return process == fb.m_procOwnedColorBuffers.end() ? 0 : process->second.count(handle);
    }
    // Whether another thread could take m_lock at this moment.
    static bool lockIsFree(FrameBuffer& fb) {
        return std::async(std::launch::async, [&fb] {
                   if (!fb.m_lock.tryLock()) return false;
                   fb.m_lock.unlock();
                   return true;
               }).get();
    }
};

namespace {

using Peer = FrameBufferColorBuffersTestPeer;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

// A render thread's state on the test thread, carrying a guest process id.
struct GuestProcessThread {
    explicit GuestProcessThread(uint64_t puid) { info.m_puid = puid; }
    RenderThreadInfo info;
};

void resetDoubles() {
    RecordingVkStorage::reset();
    RecordingVkEmulation::reset();
}

uint32_t newRgba(FrameBuffer& fb, int width = 8, int height = 8) {
    return fb.createColorBuffer(width, height, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
}

// Tests on the suite's initialised frame buffer, with the Vulkan storage recorded.
class ColorBuffersTest : public nimbrel::testing::FrameBufferTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(loadDispatchTables());
        nimbrel::testing::FrameBufferTest::SetUpTestSuite();
    }
    void SetUp() override {
        resetDoubles();
        nimbrel::testing::FrameBufferTest::SetUp();
    }
    uint32_t rgba(int width = 8, int height = 8) { return newRgba(fb(), width, height); }
};

// Tests whose frame buffer is made per test, after the test's features are set.
class OwnFrameBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetDoubles();
        setFeatures();
        mFrameBuffer = Peer::make(withGl());
        ASSERT_NE(mFrameBuffer, nullptr);
    }
    void TearDown() override {
        if (mFrameBuffer) mFrameBuffer->finalize();
    }
    virtual void setFeatures() {}
    virtual bool withGl() { return true; }
    FrameBuffer& fb() { return *mFrameBuffer; }
    uint32_t rgba(int width = 8, int height = 8) { return newRgba(fb(), width, height); }

private:
    FrameBuffer* mFrameBuffer = nullptr;
};

// ---- Contents.

TEST_F(ColorBuffersTest, UpdateThenReadRoundTripsRgbaAndNv12) {
    struct Case {
        const char* name;
        FrameworkFormat format;
        size_t bytes;  // of an 8 x 8 buffer in its guest layout
    };
    for (const Case& c : {Case{"RGBA8", FRAMEWORK_FORMAT_GL_COMPATIBLE, 8 * 8 * 4},
                          Case{"NV12", FRAMEWORK_FORMAT_NV12, 8 * 8 * 3 / 2}}) {
        SCOPED_TRACE(c.name);
        const uint32_t handle = fb().createColorBuffer(8, 8, GL_RGBA, c.format);
        ASSERT_NE(handle, 0u);
        auto readBack = [&] {
            Bytes read(c.bytes, 0xEE);
            if (c.format == FRAMEWORK_FORMAT_GL_COMPATIBLE) {
                fb().readColorBuffer(handle, 0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE, read.data(),
                                     read.size());
            } else {
                fb().readColorBufferYUV(handle, 0, 0, 8, 8, read.data(), read.size());
            }
            return read;
        };
        const Bytes written = pattern(c.bytes, 3);
        ASSERT_TRUE(fb().updateColorBuffer(handle, 0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                           written.data(), written.size()));
        EXPECT_EQ(readBack(), written);

        // An empty region is refused and changes nothing.
        const Bytes other = pattern(c.bytes, 90);
        EXPECT_FALSE(fb().updateColorBuffer(handle, 0, 0, 0, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                            other.data(), other.size()));
        EXPECT_FALSE(fb().updateColorBuffer(handle, 0, 0, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                                            other.data(), other.size()));
        EXPECT_EQ(readBack(), written);
    }
    // A rectangle past the buffer is refused by both, and the refusal is answered.
    const uint32_t handle = fb().createColorBuffer(8, 8, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    Bytes pixels(8 * 8 * 4, 0x33);
    EXPECT_FALSE(fb().updateColorBuffer(handle, 4, 4, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                        pixels.data(), pixels.size()));
    EXPECT_FALSE(fb().readColorBuffer(handle, -1, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                      pixels.data(), pixels.size()));
    EXPECT_TRUE(fb().readColorBuffer(handle, 0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                     pixels.data(), pixels.size()));
}

TEST_F(ColorBuffersTest, InfoAndAbsentHandles) {
    const uint32_t handle = fb().createColorBuffer(16, 4, GL_RGBA, FRAMEWORK_FORMAT_NV12);
    int width = 0, height = 0;
    GLint internalFormat = 0;
    EXPECT_TRUE(fb().getColorBufferInfo(handle, &width, &height, &internalFormat));
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 4);
    EXPECT_EQ(internalFormat, GL_RGBA);
    FrameworkFormat format = FRAMEWORK_FORMAT_GL_COMPATIBLE;
    EXPECT_TRUE(fb().getColorBufferInfo(handle, &width, &height, &internalFormat, &format));
    EXPECT_EQ(format, FRAMEWORK_FORMAT_NV12);

    // Unknown handles on the GL route: false or nothing, without a log line.
    testing::internal::CaptureStderr();
    Bytes bytes(64, 0xEE);
    EXPECT_FALSE(fb().getColorBufferInfo(999, &width, &height, &internalFormat));
    EXPECT_FALSE(fb().updateColorBuffer(999, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE,
                                        bytes.data(), bytes.size()));
    EXPECT_FALSE(fb().readColorBuffer(999, 0, 0, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data(),
                                      bytes.size()));
    EXPECT_FALSE(fb().bindColorBufferToTexture(999));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(bytes, Bytes(64, 0xEE));
}

// Vulkan storage for a colour buffer is possible when the emulation's table supports the
// Vulkan form of its GL format, in any tiling.
TEST_F(ColorBuffersTest, VulkanCompatibilityFollowsTheImageSupportTable) {
    const uint32_t rgba8 = fb().createColorBuffer(8, 8, GL_RGBA8, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    const uint32_t rgb = fb().createColorBuffer(8, 8, GL_RGB, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    ASSERT_NE(rgba8, 0u);
    ASSERT_NE(rgb, 0u);
    EXPECT_FALSE(isColorBufferVulkanCompatible(rgba8));  // no emulation

    VkEmulation emulation;
    emulation.imageSupportInfo = makeImageSupportTable();
    for (VkEmulation::ImageSupportInfo& entry : emulation.imageSupportInfo) {
        entry.supported = entry.format == VK_FORMAT_R8G8B8A8_UNORM &&
                          entry.tiling == VK_IMAGE_TILING_OPTIMAL;
    }
    emulation.live = true;
    setGlobalVkEmulationRecord(&emulation);
    EXPECT_TRUE(isColorBufferVulkanCompatible(rgba8));
    EXPECT_FALSE(isColorBufferVulkanCompatible(rgb));
    EXPECT_FALSE(isColorBufferVulkanCompatible(999));
    setGlobalVkEmulationRecord(nullptr);
    fb().closeColorBuffer(rgba8);
    fb().closeColorBuffer(rgb);
}

// ---- Creation refusals.

// Vulkan presents: colour buffers and data buffers made under a caller's handle get their Vulkan
// storage (read when they are made).
class VulkanTwinsTest : public ColorBuffersTest {
protected:
    void SetUp() override {
        fc::setFeatureBit(fc::VulkanNativeSwapchain, true);
        ColorBuffersTest::SetUp();
    }
    void TearDown() override { fc::setFeatureBit(fc::VulkanNativeSwapchain, false); }
};

TEST_F(VulkanTwinsTest, RefusedCreationsKeepEveryOtherObject) {
    const uint32_t kept = fb().createColorBufferWithHandle(8, 8, GL_RGBA,
                                                           FRAMEWORK_FORMAT_GL_COMPATIBLE, 40);
    ASSERT_EQ(kept, 40u);
    const std::shared_ptr<ColorBuffer> original = fb().findColorBuffer(40);

    struct Case {
        const char* name;
        int width;
        GLenum format;
        uint32_t handle;
        bool twinFails;
        const char* line;
    };
    for (const Case& c : {
             Case{"bad format", 8, 0x1234, 41, false,
                  "Failed to create color buffer. format:4660 width:8 height:8"},
             Case{"zero width", 0, GL_RGBA, 42, false,
                  "Failed to create color buffer. format:6408 width:0 height:8"},
             Case{"handle in use", 8, GL_RGBA, 40, false, "cb handle 0x28 already exists"},
             Case{"handle 0, the failure answer", 8, GL_RGBA, 0, false, "refused handle 0"},
             Case{"Vulkan image fails", 8, GL_RGBA, 43, true,
                  "Failed to set up color buffer, Format:6408 Width:8 Height:8"},
         }) {
        SCOPED_TRACE(c.name);
        RecordingVkStorage::setSetupColorBufferResult(!c.twinFails);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fb().createColorBufferWithHandle(c.width, 8, c.format,
                                                   FRAMEWORK_FORMAT_GL_COMPATIBLE, c.handle),
                  0u);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.line), std::string::npos);
        if (c.handle != 40) {
            EXPECT_FALSE(Peer::hasColorBuffer(fb(), c.handle));
        }
    }
    EXPECT_EQ(fb().findColorBuffer(40), original);
    // The fresh-handle form refuses a failed creation the same way.
    EXPECT_EQ(fb().createColorBuffer(8, 8, 0x1234, FRAMEWORK_FORMAT_GL_COMPATIBLE), 0u);
}

// ---- Lifetimes.

struct Regime {
    const char* name;
    bool refCountPipe;
    bool noDelayClose;
    int apiLevel;
};
void PrintTo(const Regime& regime, std::ostream* os) { *os << regime.name; }

class LifetimeTest : public OwnFrameBufferTest, public testing::WithParamInterface<Regime> {
protected:
    void setFeatures() override {
        fc::setFeatureBit(fc::RefCountPipe, GetParam().refCountPipe);
        fc::setFeatureBit(fc::NoDelayCloseColorBuffer, GetParam().noDelayClose);
        fc::setFeatureBit(fc::VulkanNativeSwapchain, true);
        cindra::setPemviInfo(true, GetParam().apiLevel);
    }
    // Lets the closes queued so far come due, then runs a sweep: the close of a buffer of its
    // own (which finds its entry) sweeps the delayed closes.
    void sweep() {
        std::this_thread::sleep_for(std::chrono::microseconds(5));
        const uint32_t handle = rgba();
        ASSERT_EQ(fb().openColorBuffer(handle), 0);
        fb().closeColorBuffer(handle);
    }
    uint32_t twin(uint32_t handle) {
        return fb().createColorBufferWithHandle(8, 8, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE,
                                                handle);
    }
};

TEST_P(LifetimeTest, CountsClosesAndTeardowns) {
    const Regime& regime = GetParam();
    RecordingVkStorage::setProbe([this] { return Peer::lockIsFree(fb()); });
    std::mutex teardownsLock;
    std::vector<std::pair<uint32_t, bool>> teardowns;  // handle, m_lock free
    RecordingVkEmulation::setTeardownProbe([&](uint32_t handle) {
        const bool free = Peer::lockIsFree(fb());
        std::lock_guard<std::mutex> guard(teardownsLock);
        teardowns.emplace_back(handle, free);
    });
    constexpr uint64_t kPuid = 77;
    std::optional<GuestProcessThread> process(std::in_place, kPuid);

    ASSERT_EQ(twin(10), 10u);
    const bool early = !regime.refCountPipe && regime.apiLevel <= 25;
    EXPECT_EQ(Peer::refcount(fb(), 10), (regime.refCountPipe || early) ? 1u : 0u);
    EXPECT_EQ(Peer::processReferences(fb(), kPuid, 10), early ? 1u : 0u);

    EXPECT_EQ(fb().openColorBuffer(10), 0);
    fb().closeColorBuffer(10);
    if (regime.refCountPipe) {
        // Open and close change nothing; only the pipe's notice, drained by the next create,
        // ends the buffer.
        EXPECT_EQ(Peer::refcount(fb(), 10), 1u);
        fb().onColorBufferLastReferenceDropped(10);
        EXPECT_TRUE(Peer::hasColorBuffer(fb(), 10));
        ASSERT_NE(rgba(), 0u);
        EXPECT_FALSE(Peer::hasColorBuffer(fb(), 10));
    } else {
        if (early) {
            EXPECT_EQ(Peer::refcount(fb(), 10), 1u);
            fb().closeColorBuffer(10);  // the creating process's own reference
        }
        if (regime.noDelayClose) {
            EXPECT_FALSE(Peer::hasColorBuffer(fb(), 10));
        } else {
            // Queued, then revived by an open before the sweep.
            EXPECT_EQ(Peer::pendingCloses(fb()), 1u);
            EXPECT_EQ(fb().openColorBuffer(10), 0);
            EXPECT_EQ(Peer::pendingCloses(fb()), 0u);
            sweep();
            ASSERT_TRUE(Peer::hasColorBuffer(fb(), 10));
            EXPECT_EQ(Peer::refcount(fb(), 10), 1u);
            // Closed again: a later close's sweep ends it.
            fb().closeColorBuffer(10);
            sweep();
            EXPECT_FALSE(Peer::hasColorBuffer(fb(), 10));
        }
    }
    process.reset();

    if (!regime.refCountPipe && !early) {
        // A close with no reference left logs and never wraps the count, so the buffer still
        // ends with its last close.
        ASSERT_EQ(twin(12), 12u);
        testing::internal::CaptureStderr();
        fb().closeColorBuffer(12);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("no reference left"),
                  std::string::npos);
        EXPECT_EQ(Peer::refcount(fb(), 12), 0u);
        EXPECT_EQ(fb().openColorBuffer(12), 0);
        fb().closeColorBuffer(12);
        sweep();
        EXPECT_FALSE(Peer::hasColorBuffer(fb(), 12));
    }

    // Every buffer that left the table had its Vulkan image torn down, with m_lock free.
    RecordingVkEmulation::setTeardownProbe(nullptr);
    auto tornDown = [&](uint32_t handle) {
        for (const auto& [torn, free] : teardowns) {
            if (torn == handle) return true;
        }
        return false;
    };
    EXPECT_TRUE(tornDown(10));
    if (!regime.refCountPipe && !early) {
        EXPECT_TRUE(tornDown(12));
    }
    for (const auto& [handle, free] : teardowns) EXPECT_TRUE(free) << handle;
    const auto setups = RecordingVkStorage::calls("setupVkColorBuffer");
    ASSERT_FALSE(setups.empty());
    for (const auto& call : setups) {
        EXPECT_TRUE(call.probe);
        EXPECT_FALSE(call.vulkanOnly);
        EXPECT_EQ(call.memoryProperty, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Regimes, LifetimeTest,
                         testing::Values(Regime{"Pipe", true, false, 30},
                                         Regime{"EarlyGuest", false, false, 23},
                                         Regime{"CurrentGuest", false, false, 30},
                                         Regime{"NoDelayClose", false, true, 30}),
                         [](const testing::TestParamInfo<Regime>& info) {
                             return std::string(info.param.name);
                         });

class RefCountPipeTest : public ColorBuffersTest {
protected:
    static void SetUpTestSuite() {
        fc::setFeatureBit(fc::RefCountPipe, true);
        ColorBuffersTest::SetUpTestSuite();
    }
};

TEST_F(RefCountPipeTest, NoticesPastTheChannelAreNotLost) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        std::vector<uint32_t> handles;
        for (int i = 0; i < 2000; ++i) handles.push_back(rgba(1, 1));
        testing::internal::CaptureStderr();
        for (uint32_t handle : handles) fb().onColorBufferLastReferenceDropped(handle);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(rgba(1, 1), 0u);  // drains every notice
        for (uint32_t handle : handles) ASSERT_FALSE(Peer::hasColorBuffer(fb(), handle)) << handle;
    });
}

TEST_F(ColorBuffersTest, HandlesStartAtOneAndSkipZeroAndKeysInUse) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        EXPECT_EQ(rgba(), 1u);
        ASSERT_EQ(fb().createBufferWithHandle(16, 0xFFFFFFFFu), 0xFFFFFFFFu);
        FrameBufferTestPeer::setLastHandle(0xFFFFFFFDu);
        EXPECT_EQ(rgba(), 0xFFFFFFFEu);
        EXPECT_EQ(rgba(), 2u);  // past the buffer, 0 and colour buffer 1
        EXPECT_EQ(fb().createBuffer(16, 1), 3u);
    });
}

TEST_F(ColorBuffersTest, OpenAtTheLargestCountIsRefused) {
    const uint32_t handle = rgba();
    {
        tavoro::base::AutoLock lock(FrameBufferTestPeer::colorBufferMapLock(fb()));
        FrameBufferTestPeer::colorBuffers(fb()).at(handle).refcount = UINT32_MAX;
    }
    EXPECT_EQ(fb().openColorBuffer(handle), -1);
    EXPECT_EQ(Peer::refcount(fb(), handle), UINT32_MAX);
}

TEST(ColorBuffersUninitialized, AFrameBufferWithoutStorageRefusesColorBuffers) {
    resetDoubles();
    std::unique_ptr<FrameBuffer> fb = FrameBufferTestPeer::makeUninitialized();
    EXPECT_EQ(newRgba(*fb), 0u);
    EXPECT_EQ(fb->createBufferWithHandle(16, 3), 3u);  // data buffers need no GL
}

// ---- The Vulkan route.

TEST_F(ColorBuffersTest, VulkanRouteServesWholeImagesThatFitTheCallersBytes) {
    const uint32_t handle = rgba(8, 8);
    const uint32_t yuv = fb().createColorBuffer(8, 8, GL_RGBA, FRAMEWORK_FORMAT_NV12);
    FrameBufferTestPeer::setGuestUsesMorvel(fb(), true);
    constexpr uint64_t kWhole = 8 * 8 * 4;
    Bytes bytes(kWhole + 16, 0);

    struct Case {
        const char* name;
        int x, width;
        uint64_t size;
        bool served;
    };
    for (const Case& c : {Case{"whole", 0, 8, kWhole, true},
                          Case{"more bytes than needed", 0, 8, kWhole + 16, true},
                          Case{"offset region", 1, 7, kWhole, false},
                          Case{"narrow region", 0, 4, kWhole, false},
                          Case{"bytes short", 0, 8, kWhole - 1, false}}) {
        SCOPED_TRACE(c.name);
        RecordingVkStorage::reset();
        testing::internal::CaptureStderr();
        EXPECT_EQ(fb().updateColorBuffer(handle, c.x, 0, c.width, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                         bytes.data(), c.size),
                  c.served);
        EXPECT_EQ(fb().readColorBuffer(handle, c.x, 0, c.width, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                       bytes.data(), c.size),
                  c.served);
        const std::string log = testing::internal::GetCapturedStderr();
        const auto calls = RecordingVkStorage::calls();
        if (c.served) {
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].name, "updateColorBufferFromBytes");
            EXPECT_EQ(calls[1].name, "readColorBufferToBytes");
            EXPECT_EQ(calls[1].size, c.size);
        } else {
            EXPECT_TRUE(calls.empty());
            EXPECT_NE(log.find("ColorBuffer:" + std::to_string(handle)), std::string::npos);
        }
    }

    // A YUV buffer is converted whole, from bytes that hold a whole frame.
    RecordingVkStorage::reset();
    const Bytes frame(8 * 8 * 3 / 2, 0x40);
    EXPECT_FALSE(fb().updateColorBuffer(yuv, 0, 0, 8, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                        frame.data(), frame.size() - 1));
    EXPECT_TRUE(fb().updateColorBuffer(yuv, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE,
                                       frame.data(), frame.size()));
    // An empty region is refused before the Vulkan side is asked.
    EXPECT_FALSE(fb().updateColorBuffer(handle, 0, 0, 0, 8, GL_RGBA, GL_UNSIGNED_BYTE,
                                        bytes.data(), kWhole));
    const auto calls = RecordingVkStorage::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "subUpdateVkYuv");
    EXPECT_EQ(calls[0].width, 8u);
    EXPECT_EQ(calls[0].frameworkFormat, int32_t(FRAMEWORK_FORMAT_NV12));
}

// ---- YUV plane textures.

TEST_F(ColorBuffersTest, YuvPlaneTexturesFitTheCallersNames) {
    struct Case {
        uint32_t format;
        uint32_t count;
        uint32_t capacity;
        uint32_t written;
    };
    for (const Case& c : {Case{2, 2, 6, 6}, Case{3, 2, 4, 4}, Case{1, 2, 6, 0},
                          Case{2, 3, 8, 0}, Case{3, 0x80000001u, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " count " << c.count);
        std::vector<uint32_t> names(c.capacity + 1, 0);
        fb().createYuvPlaneTextures(c.format, c.count, 16, 16, names.data(), c.capacity);
        for (uint32_t i = 0; i < c.written; ++i) EXPECT_NE(names[i], 0u) << i;
        for (uint32_t i = c.written; i <= c.capacity; ++i) EXPECT_EQ(names[i], 0u) << i;
        fb().destroyYuvPlaneTextures(c.format, c.count, names.data(), c.capacity);
    }
}

// ---- Data buffers.

TEST_F(ColorBuffersTest, DataBuffersCheckTheirRangesAndKeepTheirBytesOnGl) {
    // In a process of its own: the state earlier cases leave would answer instead.
    nimbrel::testing::runInOwnProcess([&] {
        ASSERT_EQ(fb().createBufferWithHandle(16, 7), 7u);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fb().createBufferWithHandle(32, 7), 0u);
        EXPECT_NE(
            testing::internal::GetCapturedStderr().find("Buffer already exists with handle 7"),
            std::string::npos);
        int32_t size = 0;
        ASSERT_TRUE(fb().getBufferInfo(7, &size));
        EXPECT_EQ(size, 16);  // the first buffer was kept

        struct Case {
            const char* name;
            uint64_t offset, size;
            bool inRange;
        };
        Bytes contents(16, 0);  // a new buffer reads as zeros
        uint8_t seed = 0;
        for (const Case& c :
             {Case{"whole", 0, 16, true}, Case{"tail", 12, 4, true}, Case{"middle", 3, 5, true},
              Case{"past the end", 12, 8, false}, Case{"offset past the end", 17, 0, false},
              Case{"wrapping sum", UINT64_MAX - 1, 4, false}}) {
            SCOPED_TRACE(c.name);
            const Bytes written = pattern(16, ++seed);
            Bytes bytes(16, 0xEE);
            testing::internal::CaptureStderr();
            EXPECT_EQ(fb().updateBuffer(7, c.offset, c.size, written.data()), c.inRange);
            fb().readBuffer(7, c.offset, std::min<uint64_t>(c.size, 16), bytes.data());
            const std::string log = testing::internal::GetCapturedStderr();
            if (c.inRange) {
                EXPECT_EQ(log, "");
                std::copy_n(written.begin(), c.size, contents.begin() + c.offset);
                Bytes expected(16, 0xEE);
                std::copy_n(written.begin(), c.size, expected.begin());
                EXPECT_EQ(bytes, expected);
            } else {
                EXPECT_NE(log.find("lie outside buffer 7"), std::string::npos);
                EXPECT_EQ(bytes, Bytes(16, 0xEE));  // refused: untouched
            }
        }
        Bytes whole(16);
        fb().readBuffer(7, 0, 16, whole.data());
        EXPECT_EQ(whole, contents);

        // Sizes the 32-bit answer cannot hold are not reported (2 GiB: the largest colour buffer
        // here holds as much).
        ASSERT_EQ(fb().createBufferWithHandle(uint64_t(1) << 31, 8), 8u);
        EXPECT_FALSE(fb().getBufferInfo(8, &size));

        fb().closeBuffer(7);
        EXPECT_FALSE(fb().getBufferInfo(7, &size));
        testing::internal::CaptureStderr();
        fb().closeBuffer(7);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("7"), std::string::npos);
        EXPECT_EQ(RecordingVkStorage::calls("teardownVkBuffer").size(), 1u);
    });
}

TEST_F(ColorBuffersTest, DataBuffersWithoutTheirVulkanBufferAreRefused) {
    RecordingVkStorage::setSetupBufferResult(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fb().createBuffer(16, 6), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to set up vk buffer size: 16"),
              std::string::npos);
    const auto setups = RecordingVkStorage::calls("setupVkBuffer");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_TRUE(setups[0].vulkanOnly);
    EXPECT_EQ(setups[0].memoryProperty, 6u);
    EXPECT_FALSE(fb().findBuffer(setups[0].handle));

    RecordingVkStorage::setSetupBufferResult(true);
    const uint32_t handle = fb().createBuffer(16, 6);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(fb().findBuffer(handle));
}

TEST_F(VulkanTwinsTest, DataBufferWhoseVulkanBufferFailsIsForgotten) {
    RecordingVkStorage::setSetupBufferResult(false);
    EXPECT_EQ(fb().createBufferWithHandle(16, 9), 0u);
    EXPECT_FALSE(fb().findBuffer(9));
    RecordingVkStorage::setSetupBufferResult(true);
    EXPECT_EQ(fb().createBufferWithHandle(16, 9), 9u);
    const auto setups = RecordingVkStorage::calls("setupVkBuffer");
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_EQ(setups[1].memoryProperty, 1u);
}

// ---- Without a GL emulation (the guest renders GLES itself).

class WithoutGlTest : public OwnFrameBufferTest {
protected:
    bool withGl() override { return false; }
};

TEST_F(WithoutGlTest, BuffersLiveInVulkanAndGlWorkIsRefused) {
    // No context helper is asked for: a data buffer and a Vulkan-only colour buffer are made.
    ASSERT_EQ(fb().createBufferWithHandle(16, 5), 5u);
    ASSERT_EQ(fb().createColorBufferWithHandle(8, 8, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE, 6),
              6u);
    auto setups = RecordingVkStorage::calls("setupVkColorBuffer");
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_TRUE(setups[0].vulkanOnly);

    Bytes bytes(16, 0xEE);
    RecordingVkStorage::setReadFill(0x5A);
    fb().readBuffer(5, 4, 8, bytes.data());
    const auto reads = RecordingVkStorage::calls("readBufferToBytes");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].offset, 4u);
    EXPECT_EQ(reads[0].size, 8u);
    EXPECT_EQ(bytes[4], 0x5A);
    EXPECT_TRUE(fb().updateBuffer(5, 0, 16, bytes.data()));
    EXPECT_FALSE(fb().updateBuffer(5, 8, 9, bytes.data()));
    EXPECT_EQ(RecordingVkStorage::calls("updateBufferFromBytes").size(), 1u);

    // GL-only work is refused with a log line instead of ending the process.
    uint32_t names[2] = {0, 0};
    testing::internal::CaptureStderr();
    fb().createYuvPlaneTextures(FRAMEWORK_FORMAT_NV12, 1, 8, 8, names, 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no GL emulation"), std::string::npos);
    EXPECT_EQ(names[0], 0u);
}

}  // namespace

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Runs `body` as a render thread of its own (a connection other than the test thread's).
void onOtherConnection(uint64_t puid, const std::function<void()>& body) {
    std::thread([&] {
        GuestProcessThread connection(puid);
        body();
    }).join();
}

}  // namespace

TEST_F(ColorBuffersTest, AGuestConnectionClosesOnlyReferencesItTook) {
    const uint32_t shared = rgba();
    ASSERT_EQ(fb().openColorBuffer(shared), 0);  // the host's own
    {
        GuestProcessThread owner(1);
        ASSERT_EQ(fb().openColorBuffer(shared), 0);
    }
    ASSERT_EQ(Peer::refcount(fb(), shared), 2u);

    // Neither another process nor a connection without a process id drops a reference it never
    // took; the buffer stays shareable: either may open it and close what it opened.
    testing::internal::CaptureStderr();
    onOtherConnection(2, [&] { fb().closeColorBuffer(shared); });
    onOtherConnection(0, [&] { fb().closeColorBuffer(shared); });
    EXPECT_EQ(Peer::refcount(fb(), shared), 2u);
    onOtherConnection(0, [&] {
        ASSERT_EQ(fb().openColorBuffer(shared), 0);
        fb().closeColorBuffer(shared);
        fb().closeColorBuffer(shared);  // refused: its one reference went already
    });
    EXPECT_EQ(Peer::refcount(fb(), shared), 2u);
    {
        GuestProcessThread owner(1);
        fb().closeColorBuffer(shared);
        fb().closeColorBuffer(shared);  // refused likewise
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Peer::refcount(fb(), shared), 1u);
    EXPECT_EQ(occurrences(log, "holds no reference to it; refused"), 4u) << log;
    EXPECT_EQ(Peer::processReferences(fb(), 1, shared), 0u);
    fb().closeColorBuffer(shared);  // the host's, as ever
    EXPECT_EQ(Peer::pendingCloses(fb()), 1u);
}

TEST_F(ColorBuffersTest, DataBuffersAreClosedOnlyByTheConnectionThatMadeThem) {
    const uint32_t hostMade = fb().createBuffer(16, 1);
    uint32_t processMade = 0;
    {
        GuestProcessThread owner(5);
        processMade = fb().createBuffer(16, 1);
    }
    ASSERT_TRUE(hostMade && processMade);

    testing::internal::CaptureStderr();
    onOtherConnection(6, [&] { fb().closeBuffer(processMade); });
    onOtherConnection(0, [&] { fb().closeBuffer(processMade); });
    onOtherConnection(5, [&] { fb().closeBuffer(hostMade); });
    onOtherConnection(0, [&] {
        const uint32_t threadMade = fb().createBuffer(16, 1);
        ASSERT_NE(threadMade, 0u);
        // Another connection without a process id is a stranger too.
        onOtherConnection(0, [&] { fb().closeBuffer(threadMade); });
        EXPECT_NE(fb().findBuffer(threadMade), nullptr);
        fb().closeBuffer(threadMade);
        EXPECT_EQ(fb().findBuffer(threadMade), nullptr);
    });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(log, "belongs to another guest connection; refused"), 4u) << log;
    EXPECT_NE(fb().findBuffer(processMade), nullptr);
    EXPECT_NE(fb().findBuffer(hostMade), nullptr);

    // Another connection of the process that made it closes it; the host closes any.
    onOtherConnection(5, [&] { fb().closeBuffer(processMade); });
    fb().closeBuffer(hostMade);
    EXPECT_EQ(fb().findBuffer(processMade), nullptr);
    EXPECT_EQ(fb().findBuffer(hostMade), nullptr);
}
