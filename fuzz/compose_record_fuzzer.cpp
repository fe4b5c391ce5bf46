// Guest compose records through the real frame buffer over headless Mesa: a record is refused
// before anything is queued, or composed on the post thread (and posted), and in either case the
// completion callback runs as promised (never for a refusal, otherwise within a bound), within a
// bound. The frame buffer holds three color buffers the records may name (handles 1 to 3, the
// first 64 x 64, the others 16 x 16). It runs in one of two configurations, made on first use
// and remade whenever an input asks for the other: the GL emulation with its compositor, or the
// guest rendering over Vulkan with the host's native swapchain (lavapipe: no GL emulation, the
// color buffers Vulkan images only, the Vulkan compositor, a Vulkan display without a window).
//
// Input: one selector byte (bit 0: compose and post to display 0 and wait; else compose with a
// callback; bit 1: the Vulkan configuration), then the record.

#include <GLES2/gl2.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "gl-host-common/FeatureControl.h"
#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace {

namespace fc = tavoro::featurecontrol;

constexpr char kLavapipeLibrary[] = "libvulkan_lvp.so";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "compose_record_fuzzer: %s\n", what);
    std::abort();
}

FrameBuffer& frameBuffer(bool vulkan) {
    static const bool prepared = [] {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        setenv("VK_ICD_FILENAMES", NIMBREL_LAVAPIPE_ICD, 0);
        // The Vulkan driver stays mapped across the emulation's tear-downs, so that what it
        // keeps of its own is still known to the leak check (and its suppression).
        dlopen(kLavapipeLibrary, RTLD_NOW | RTLD_NODELETE);
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) fail("no GL tables");
        fc::setFeatureBit(fc::RefCountPipe, false);
        return true;
    }();
    (void)prepared;
    static int current = -1;
    if (current == int(vulkan)) return *FrameBuffer::getFB();
    if (current != -1) FrameBuffer::destroy();
    for (fc::Feature feature : {fc::Vulkan, fc::GuestUsesMorvel, fc::VulkanNativeSwapchain}) {
        fc::setFeatureBit(feature, vulkan);
    }
    if (!FrameBuffer::initialize(64, 64, false, true)) fail("no frame buffer");
    FrameBuffer* created = FrameBuffer::getFB();
    uint32_t handle = 0;
    for (int side : {64, 16, 16}) {
        ++handle;
        if (created->createColorBufferWithHandle(side, side, GL_RGBA,
                                                 FRAMEWORK_FORMAT_GL_COMPATIBLE,
                                                 handle) != handle) {
            fail("no color buffer");
        }
    }
    current = int(vulkan);
    return *created;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FrameBuffer& fb = frameBuffer(data[0] & 2);
    const bool post = data[0] & 1;
    // A copy of exactly the record's bytes, so that any read past it is caught.
    const std::vector<uint8_t> record(data + 1, data + size);
    const uint32_t length = uint32_t(record.size());

    if (post) {
        // Returns only once the composition (and the post) is done; a hang is a failure.
        fb.compose(length, record.data(), true);
        return 0;
    }
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto called = std::make_shared<std::promise<void>>();
    std::future<void> done = called->get_future();
    const FrameBuffer::PostResult result = fb.composeWithCallback(
        length, record.data(), [calls, called](std::shared_future<void> waitForGpu) {
            waitForGpu.wait();
            if (calls->fetch_add(1) == 0) called->set_value();
        });
    if (result == FrameBuffer::PostResult::Failed) {
        if (calls->load() != 0) fail("a refused record called back");
        return 0;
    }
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        fail("an accepted record never called back");
    }
    return 0;
}
