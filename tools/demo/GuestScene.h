#pragma once

// The demo's scene as a guest sends it: renderControl and GLES 2 packets, with the stream
// checksum on, written through a PIPE resource of a virtio-gpu context into the backend
// library's exports, drawing into a COLOR_BUFFER resource.

#include <cstdint>
#include <string>
#include <vector>

#include "decoders/renderControl_enc.h"
#include "tests/support/Gles2GuestPackets.h"
#include "tools/demo/BackendLibrary.h"

namespace nimbrel::demo {

// Guest memory of `size` bytes, handed over as iovecs that break at the given offsets.
class GuestMemory {
public:
    GuestMemory(size_t size, std::vector<size_t> breaks);
    int32_t count() const { return static_cast<int32_t>(iovecs.size()); }

    std::vector<uint8_t> bytes;
    std::vector<VirtioGpuIovec> iovecs;
};

// A guest's byte stream to the host's render thread and back. The first failure is kept in
// `error`.
class GuestByteStream {
public:
    virtual ~GuestByteStream() = default;
    virtual bool write(const void* data, size_t size) = 0;
    // `size` bytes, or fewer after a failure.
    virtual std::vector<uint8_t> read(size_t size) = 0;

    std::string error;
};

// A byte stream through a PIPE resource attached to a context: what is written goes into the
// context's host pipe, replies are read back out of it, both through the resource's guest
// memory (1 MiB, its iovecs split at odd offsets).
class PipeGuestStream final : public GuestByteStream {
public:
    static constexpr uint32_t kSize = 1 << 20;

    PipeGuestStream(BackendLibrary& lib, uint32_t context, uint32_t resource);
    PipeGuestStream(const PipeGuestStream&) = delete;
    PipeGuestStream& operator=(const PipeGuestStream&) = delete;

    bool write(const void* data, size_t size) override;
    std::vector<uint8_t> read(size_t size) override;

private:
    BackendLibrary& mLib;
    uint32_t mResource;
    GuestMemory mMemory;
};

// A guest's GLES connection over a stream: the service name (on a pipe), the client flags and
// the checksum selected; renderControl and GLES packets share one packet sequence. Checksum or
// length faults of replies land in `error`.
class GlesGuestConnection {
public:
    GlesGuestConnection(GuestByteStream& stream, const char* service);

    // Appends GLES packets after the packets encoded so far.
    template <class Body>
    void gles(Body body) {
        // Written in place after the encoded bytes, into the buffer that keeps its capacity
        // from one hand-over to the next, as a guest encoder's buffer does.
        nimbrel::testing::Gles2GuestPackets gl(0);
        gl.checksum = rc.sendChecksum;
        gl.stream.swap(rc.bytes);
        body(gl);
        rc.bytes.swap(gl.stream);
        rc.sendChecksum = gl.checksum;
    }
    // Sends what was encoded; returns the 32-bit results of the renderControl replies, their
    // output areas appended to `outputs` when given.
    std::vector<int32_t> exchange(std::vector<std::vector<uint8_t>>* outputs = nullptr);
    // Sends the GLES packets `body` appends, the last of which has a 32-bit reply, and returns
    // that reply. Earlier renderControl replies are read first.
    template <class Body>
    uint32_t glesU32(Body body) {
        gles(body);
        return readGlesU32();
    }

    nimbrel::testing::renderControlEncoder rc;
    std::string error;

private:
    uint32_t readGlesU32();

    GuestByteStream& mStream;
    size_t mRepliesRead = 0;
};

// Draws the demo scene (TriangleScene.h) over the connection into the colour buffer
// `colorBuffer` of kSceneSize x kSceneSize pixels. Returns "" or what failed.
std::string drawTriangleScene(GlesGuestConnection& c, uint32_t colorBuffer);

// The same through a new PIPE resource `pipeResource` of `context` over "pipe:opengles",
// removed again afterwards.
std::string streamTriangleScene(BackendLibrary& lib, uint32_t context, uint32_t pipeResource,
                                uint32_t colorBuffer);

}  // namespace nimbrel::demo
