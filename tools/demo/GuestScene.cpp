/*
 * Plays a guest that draws one triangle through the backend library: packets are encoded into a
 * buffer, sent in bulk through a pipe resource's guest memory, and their replies read back in the
 * order of the calls. Encoding alone sends nothing; the bytes leave when exchange() runs, directly
 * or through glesU32(). Later steps need ids out of earlier replies, so the scene alternates
 * between encoding and exchanging. The stream's error is sticky: after a failed transfer, further
 * writes and reads do nothing and the connection reports the short reply.
 */
#include "tools/demo/GuestScene.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <cstring>

#include "tools/demo/TriangleScene.h"

namespace nimbrel::demo {

using nimbrel::testing::Gles2GuestPackets;

// Each break is the end offset of one iovec, and `size` is added as the last end. Breaks must
// ascend and stay within `size`, because `end - at` is unsigned and would wrap. Breaks {3, 4097,
// 65537} in 1 MiB give lengths 3, 4094, 61440 and 983039. The iovecs hold raw addresses into
// `bytes`, which must not be reallocated afterwards.
GuestMemory::GuestMemory(size_t size, std::vector<size_t> breaks) : bytes(size) {
    size_t at = 0;
    breaks.push_back(size);
    for (size_t end : breaks) {
        iovecs.push_back({reinterpret_cast<uint64_t>(bytes.data() + at), end - at});
        at = end;
    }
}

PipeGuestStream::PipeGuestStream(BackendLibrary& lib, uint32_t context, uint32_t resource)
    : mLib(lib), mResource(resource), mMemory(kSize, {3, 4097, 65537}) {
    VirtioGpuResourceCreateArgs args{};
    args.handle = resource;
    args.target = 0;  // a pipe resource: a byte stream, one byte per pixel
    args.format = 64;
    args.width = kSize;
    args.height = 1;
    // A failure here sets `error`, which keeps write() and read() from starting any transfer.
    if (mLib.stream_renderer_resource_create(&args, mMemory.iovecs.data(), mMemory.count()) != 0) {
        error = "cannot create the pipe resource";
    }
    mLib.stream_renderer_ctx_attach_resource(context, resource);
}

bool PipeGuestStream::write(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (error.empty() && size > 0) {
        // Each round reuses the guest memory from offset 0, so 2.5 MiB goes out as 1 MiB, 1 MiB
        // and 512 KiB.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, kSize));
        std::memcpy(mMemory.bytes.data(), p, n);
        VirtioGpuBox box{0, 0, 0, n, 1, 1};
        const int result =
            mLib.stream_renderer_transfer_write_iov(mResource, 0, 0, 0, 0, &box, 0, nullptr, 0);
        if (result != 0) error = "the pipe write answered " + std::to_string(result);
        p += n;
        size -= n;
    }
    return error.empty();
}

std::vector<uint8_t> PipeGuestStream::read(size_t size) {
    std::vector<uint8_t> out;
    while (error.empty() && out.size() < size) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - out.size(), kSize));
        // Cleared so that bytes of an earlier transfer cannot pass for a reply if the host fills
        // in fewer than `n`.
        std::memset(mMemory.bytes.data(), 0, n);
        VirtioGpuBox box{0, 0, 0, n, 1, 1};
        const int result =
            mLib.stream_renderer_transfer_read_iov(mResource, 0, 0, 0, 0, &box, 0, nullptr, 0);
        if (result != 0) {
            error = "the pipe read answered " + std::to_string(result);
            break;
        }
        out.insert(out.end(), mMemory.bytes.begin(), mMemory.bytes.begin() + n);
    }
    return out;
}

GlesGuestConnection::GlesGuestConnection(GuestByteStream& stream, const char* service)
    : mStream(stream) {
    // The terminating NUL is sent too: "pipe:opengles" takes 14 bytes, ahead of the four flag
    // bytes.
    if (service) mStream.write(service, std::strlen(service) + 1);
    const uint32_t clientFlags = 0;
    mStream.write(&clientFlags, sizeof(clientFlags));
    // The order matters: the selecting packet is encoded under the previous checksum setting, and
    // what follows under the new one.
    rc.rcSelectChecksumHelper(1, 0);
    rc.setChecksumVersion(1);
}

std::vector<int32_t> GlesGuestConnection::exchange(std::vector<std::vector<uint8_t>>* outputs) {
    mStream.write(rc.bytes.data(), rc.bytes.size());
    rc.bytes.clear();
    std::vector<int32_t> results;
    // mRepliesRead persists between calls, so replies already consumed are not awaited again. A
    // missing reply ends the loop without advancing it, and the caller sees fewer results than it
    // expects.
    for (; mRepliesRead < rc.replies.size(); ++mRepliesRead) {
        const auto& expected = rc.replies[mRepliesRead];
        const std::vector<uint8_t> reply = mStream.read(expected.size());
        if (reply.size() != expected.size()) {
            error = "a renderControl reply is missing: " + mStream.error;
            break;
        }
        if (!rc.checkReply(reply.data(), expected) && error.empty()) {
            error = "renderControl reply " + std::to_string(expected.opcode) + ": bad checksum";
        }
        size_t at = 0;
        for (uint32_t n : expected.outputs) {
            if (outputs) outputs->emplace_back(reply.begin() + at, reply.begin() + at + n);
            at += n;
        }
        int32_t result = 0;
        // The result follows the output areas: after one 4-byte output it sits at bytes 4 to 7. A
        // reply without a 4-byte result still adds a 0, which keeps one entry per reply.
        if (expected.resultBytes == 4) std::memcpy(&result, reply.data() + at, 4);
        results.push_back(result);
    }
    return results;
}

uint32_t GlesGuestConnection::readGlesU32() {
    // Sends the packets just appended and takes pending renderControl replies out of the stream,
    // which would otherwise be read as the GLES value.
    exchange();
    const size_t checksumBytes = rc.receiveChecksum.checksumByteSize();
    const std::vector<uint8_t> reply = mStream.read(4 + checksumBytes);
    if (reply.size() != 4 + checksumBytes) {
        error = "a GLES reply is missing: " + mStream.error;
        return 0;
    }
    // A bad checksum is recorded but the value is still returned, so callers must look at `error`
    // as well as the value.
    if (!validateChecksumForPacket(&rc.receiveChecksum, reply.data(), 4, reply.data() + 4,
                                   checksumBytes) &&
        error.empty()) {
        error = "a GLES reply has a bad checksum";
    }
    uint32_t value = 0;
    std::memcpy(&value, reply.data(), 4);
    return value;
}

std::string drawTriangleScene(GlesGuestConnection& c, uint32_t colorBuffer) {
    auto failed = [&](const std::string& what) {
        return c.error.empty() ? what : what + " (" + c.error + ")";
    };

    // An RGBA8888 config, a GLES 3 context and a window surface that shows the colour buffer.
    const EGLint attribs[] = {EGL_RED_SIZE,  8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                              EGL_ALPHA_SIZE, 8, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    // The output area has room for one 4-byte config, which is read from outputs[0] below.
    c.rc.rcChooseConfig(attribs, sizeof(attribs), sizeof(attribs), 4, 1);
    std::vector<std::vector<uint8_t>> outputs;
    std::vector<int32_t> r = c.exchange(&outputs);
    if (r.size() != 1 || r[0] < 1 || outputs.empty()) return failed("rcChooseConfig found none");
    uint32_t config = 0;
    std::memcpy(&config, outputs[0].data(), 4);
    c.rc.rcCreateContext(config, 0, 3);
    c.rc.rcCreateWindowSurface(config, kSceneSize, kSceneSize);
    r = c.exchange();
    if (r.size() != 2 || r[0] == 0 || r[1] == 0) return failed("no context or surface");
    const uint32_t glContext = static_cast<uint32_t>(r[0]);
    const uint32_t surface = static_cast<uint32_t>(r[1]);
    c.rc.rcSetWindowColorBuffer(surface, colorBuffer);
    c.rc.rcMakeCurrent(glContext, surface, surface);
    r = c.exchange();
    // rcMakeCurrent was encoded last, so its answer is the last result, whatever the call before
    // it adds.
    if (r.empty() || r.back() != 1) return failed("rcMakeCurrent failed");

    // The program.
    uint32_t shaders[2];
    const char* sources[2] = {kSceneVertexShader, kSceneFragmentShader};
    for (int i = 0; i < 2; ++i) {
        shaders[i] = c.glesU32([&](Gles2GuestPackets& g) {
            g.begin(2074).u32(i == 0 ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER).end();
        });
        const uint32_t length = static_cast<uint32_t>(std::strlen(sources[i]) + 1);
        // glesU32() reads a single value, so only the last packet of a batch may have a reply;
        // here that is the compile status.
        const uint32_t compiled = c.glesU32([&](Gles2GuestPackets& g) {
            g.begin(2254).u32(shaders[i]).in(sources[i], length).u32(length).end();  // glShaderString
            g.begin(2068).u32(shaders[i]).end();                                   // glCompileShader
            g.begin(2115).u32(shaders[i]).u32(GL_COMPILE_STATUS).out(4).end();     // glGetShaderiv
        });
        if (shaders[i] == 0 || compiled != GL_TRUE) return failed("a shader did not compile");
    }
    const uint32_t program =
        c.glesU32([](Gles2GuestPackets& g) { g.begin(2073).end(); });  // glCreateProgram
    const uint32_t linked = c.glesU32([&](Gles2GuestPackets& g) {
        for (uint32_t shader : shaders) g.begin(2049).u32(program).u32(shader).end();
        g.begin(2137).u32(program).end();                             // glLinkProgram
        g.begin(2112).u32(program).u32(GL_LINK_STATUS).out(4).end();  // glGetProgramiv
    });
    if (linked != GL_TRUE) return failed("the program did not link");

    // The draw, from client arrays sent with the draw's packets.
    const uint32_t glError = c.glesU32([&](Gles2GuestPackets& g) {
        g.begin(2178).u32(program).end();                                   // glUseProgram
        g.begin(2189).u32(0).u32(0).u32(kSceneSize).u32(kSceneSize).end();  // glViewport
        g.begin(2064).f32(0).f32(0).f32(1).f32(1).end();                    // glClearColor
        g.begin(2063).u32(GL_COLOR_BUFFER_BIT).end();                       // glClear
        g.begin(2091).u32(0).end();  // glEnableVertexAttribArray
        g.begin(2091).u32(1).end();
        // glVertexAttribPointerData: the colours, then the positions.
        g.begin(2249).u32(0).u32(4).u32(GL_FLOAT).u8(GL_FALSE).u32(0);
        g.in(kSceneColors, sizeof(kSceneColors)).u32(sizeof(kSceneColors)).end();
        // Attribute 0 takes four floats per vertex and attribute 1 two, both tightly packed
        // (stride 0). GL_FALSE goes as one byte, unlike the 32-bit arguments around it.
        g.begin(2249).u32(1).u32(2).u32(GL_FLOAT).u8(GL_FALSE).u32(0);
        g.in(kScenePositions, sizeof(kScenePositions)).u32(sizeof(kScenePositions)).end();
        g.begin(2088).u32(GL_TRIANGLES).u32(0).u32(3).end();  // glDrawArrays
        // Placed last, so this one reply covers errors raised by the whole batch.
        g.begin(2108).end();                                  // glGetError
    });
    // A missing reply also reads as 0, which equals GL_NO_ERROR; `c.error` then holds the failure.
    if (glError != GL_NO_ERROR) return failed("the draw failed with " + std::to_string(glError));
    c.rc.rcFlushWindowColorBuffer(surface);
    r = c.exchange();
    if (r.size() != 1 || r[0] != 0) return failed("rcFlushWindowColorBuffer failed");

    // No reply belongs to this packet, hence gles() and not glesU32(). It goes out with the
    // exchange below, while the context is still current.
    c.gles([&](Gles2GuestPackets& g) { g.begin(2078).u32(program).end(); });  // glDeleteProgram
    c.rc.rcMakeCurrent(0, 0, 0);
    c.rc.rcDestroyWindowSurface(surface);
    c.rc.rcDestroyContext(glContext);
    c.exchange();
    return c.error;
}

std::string streamTriangleScene(BackendLibrary& lib, uint32_t context, uint32_t pipeResource,
                                uint32_t colorBuffer) {
    PipeGuestStream stream(lib, context, pipeResource);
    GlesGuestConnection c(stream, "pipe:opengles");
    std::string error = drawTriangleScene(c, colorBuffer);
    // Catches a failed write that no awaited reply brought to light, such as one during the
    // teardown.
    if (error.empty()) error = stream.error;
    // `stream` is still alive here, so the memory behind the resource's iovecs outlasts this call.
    lib.stream_renderer_resource_unref(pipeResource);
    return error;
}

}  // namespace nimbrel::demo
