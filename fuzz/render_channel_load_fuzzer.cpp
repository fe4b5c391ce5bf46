// A render channel restored from a snapshot made of the input: both queues, the state bits and
// the render thread's own record (its read buffer, channel stream, checksum and GL part). A
// restored thread then decodes what it restored with the decoder fakes and the real renderControl
// decoder until the guest closes the connection. Corrupt data must fail the load cleanly; nothing
// may crash or hang, and however the thread ends the guest must see the connection stopped: a
// snapshot the thread cannot run from (its record missing, flagged exited or cut short) stops the
// channel without the guest's help.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/MemStream.h"
#include "fuzz/FuzzRenderServices.h"
#include "fuzz/FuzzSupport.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "render_channel_load_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nimbrel::fuzz::forgetRenderControlCalls();
    tavoro::base::MemStream snapshot = nimbrel::fuzz::memStreamOf(data, size);
    auto channel = std::make_unique<cindra::RenderChannelImpl>(&snapshot);
    cindra::RenderThread* thread = channel->renderThread();
    if (thread->isFinished()) {
        // Nothing to run from: the thread ends at once and must stop the channel itself.
        if (!thread->wait()) fail("thread not joined");
        if (!channel->isStopped()) fail("a thread that could not be restored left its channel open");
    }
    thread->resumeAfterSnapshot();
    cindra::ChannelBuffer reply;
    while (channel->tryRead(&reply) == cindra::RenderChannel::IoResult::Ok) {
    }
    channel->stop();
    if (!thread->wait()) fail("thread not joined");
    if (!channel->isStopped()) fail("a render thread ended without stopping its channel");
    return 0;
}
