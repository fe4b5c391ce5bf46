// Guest compose records through the real frame buffer over headless Mesa: a record is refused
// before anything is queued, or composed on the post thread (and posted), and in either case the
// completion callback runs as promised (never for a refusal, otherwise within a bound), within a
// bound. One frame buffer serves the whole fuzz process, with three color buffers the records
// may name (handles 1 to 3, the first 64 x 64, the others 16 x 16).
//
// Input: one selector byte (bit 0: compose and post to display 0 and wait; else compose with a
// callback), then the record.

#include <GLES2/gl2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "host-common/GraphicsAgents.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "compose_record_fuzzer: %s\n", what);
    std::abort();
}

FrameBuffer& frameBuffer() {
    static FrameBuffer* fb = [] {
        unsetenv("DISPLAY");
        setenv("TAVORO_NIMBREL_EGL", "1", 1);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        tavoro::emulation::installGraphicsAgents(tavoro::emulation::NimbrelGraphicsAgentFactory());
        if (!EglDispatchLoader::get() || !Gles2DispatchLoader::get()) fail("no GL tables");
        if (!FrameBuffer::initialize(64, 64, false, true)) fail("no frame buffer");
        FrameBuffer* created = FrameBuffer::getFB();
        for (int side : {64, 16, 16}) {
            if (!created->createColorBuffer(side, side, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE)) {
                fail("no color buffer");
            }
        }
        return created;
    }();
    return *fb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FrameBuffer& fb = frameBuffer();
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
