#pragma once

// A guest process's Vulkan connections through the backend library as a monitor loads it: the
// process's pipe hands out its id, and each rendering connection (a PIPE resource on a context of
// its own, named for the process with rcSetPuid) carries a guest encoder whose replies come back
// through the pipe.

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/PipeVkTransport.h"
#include "tests/support/VkGuestEncoder.h"
#include "tools/demo/GuestScene.h"

namespace nimbrel::testing {

// Opens the guest process's pipe over `pipe` and returns the id it hands out (0 when it did not).
inline uint64_t openGuestProcessPipe(nimbrel::demo::GuestByteStream& pipe) {
    const char kProcessPipe[] = "pipe:GLProcessPipe";
    const uint32_t ask = 0;
    if (!pipe.write(kProcessPipe, sizeof(kProcessPipe)) || !pipe.write(&ask, sizeof(ask))) {
        return 0;
    }
    const std::vector<uint8_t> id = pipe.read(8);
    uint64_t puid = 0;
    if (id.size() == 8) std::memcpy(&puid, id.data(), 8);
    return puid;
}

// One rendering connection of process `puid` on `context`, its stream in PIPE resource
// `resource`, with a guest encoder of `process` over it. `error` is "" once it is open.
struct VkPipeConnection {
    VkPipeConnection(nimbrel::demo::BackendLibrary& lib, uint32_t context, uint32_t resource,
                     uint64_t puid, VkGuestProcess& process, VkGuestEncoderOptions options)
        : stream(lib, context, resource),
          connection(stream, "pipe:opengles"),
          transport(stream),
          encoder(transport, process, options) {
        connection.rc.rcSetPuid(puid);
        connection.exchange();
        error = connection.error;
    }
    nimbrel::demo::PipeGuestStream stream;
    nimbrel::demo::GlesGuestConnection connection;
    PipeVkTransport transport;
    VkGuestEncoder encoder;
    std::string error;
};

}  // namespace nimbrel::testing
