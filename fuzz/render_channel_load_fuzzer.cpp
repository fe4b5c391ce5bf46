// A render channel restored from a snapshot made of the input: both queues, the state bits and
// the render thread's own record (its read buffer, channel stream, checksum and GL part). A
// restored thread then decodes what it restored with the decoder fakes until the guest closes
// the connection. Corrupt data must fail the load cleanly; nothing may crash or hang.

#include <cstdint>
#include <memory>

#include "base/MemStream.h"
#include "fuzz/FuzzRenderServices.h"
#include "fuzz/FuzzSupport.h"
#include "stream-servers/RenderChannelImpl.h"
#include "stream-servers/RenderThread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nimbrel::fuzz::renderServices();
    tavoro::base::MemStream snapshot = nimbrel::fuzz::memStreamOf(data, size);
    auto channel = std::make_unique<cindra::RenderChannelImpl>(&snapshot);
    channel->renderThread()->resumeAfterSnapshot();
    cindra::ChannelBuffer reply;
    while (channel->tryRead(&reply) == cindra::RenderChannel::IoResult::Ok) {
    }
    channel->stop();
    return 0;
}
