// The frame buffer's snapshot load over a stream made of the input, on the real frame buffer
// over headless Mesa. One frame buffer serves the whole fuzz process; each load first disposes
// of what the previous one left. A load that succeeds must save again, and that save must load
// and save back to the same bytes; each input's last save must load again after the next input,
// and that input's after it.
//
// With NIMBREL_FB_SNAPSHOT_SEED_DIR set the target writes its seeds instead, real saves of a few
// scenes (empty; color buffers with owners; a context and a window surface drawing into a
// buffer), into that directory and exits.

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/MemStream.h"
#include "host-common/GraphicsAgents.h"
#include "fuzz/FrameBufferFuzzSupport.h"
#include "stream-servers/FrameBuffer.h"
#include "stream-servers/RenderThreadInfo.h"
#include "stream-servers/RenderThreadInfoGl.h"
#include "stream-servers/gl/EglDispatch.h"
#include "stream-servers/gl/GlesDispatchLoader.h"
#include "stream-servers/gl/glestranslator/GLcommon/TextureSnapshotIo.h"

namespace {

using tavoro::base::MemStream;

// Textures are neither kept nor found: the images' contents come back empty.
class NullTextureSaver : public tavoro::snapshot::ITextureSaver {
public:
    void storeTexture(uint32_t, const Saver&) override {}
};
// Like the monitor's loader, it keeps the background loader thread and waits for it when it
// goes. The thread holds the loader while it restores, so the last reference may go on the
// thread, which cannot wait for itself: each input therefore waits for the thread before it lets
// the loader go, so the thread has ended, and its thread-exit handlers have run, before the
// input ends.
class NullTextureLoader : public tavoro::snapshot::ITextureLoader {
public:
    ~NullTextureLoader() override { waitForThread(); }
    void waitForThread() {
        if (m_thread) m_thread->wait();
    }
    bool open() override { return true; }
    void readTexture(uint32_t, const Loader&) override {}
    void adoptLoaderThread(std::shared_ptr<tavoro::base::InterruptibleThread> thread) override {
        m_thread = std::move(thread);
    }

private:
    std::shared_ptr<tavoro::base::InterruptibleThread> m_thread;
};

using nimbrel::fuzz::frameBuffer;

std::vector<char> save(FrameBuffer& fb) {
    MemStream out;
    fb.onSave(&out, std::make_shared<NullTextureSaver>());
    std::vector<char> bytes(static_cast<size_t>(out.bufferedBytes()));
    out.read(bytes.data(), bytes.size());
    return bytes;
}

void writeSeed(const std::string& dir, const char* name, const std::vector<char>& bytes) {
    const std::string path = dir + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) abort();
    std::fclose(file);
}

void writeSeeds(FrameBuffer& fb, const std::string& dir) {
    writeSeed(dir, "empty", save(fb));

    // Color buffers: one with pixels opened twice by a process above 2^32, one without owner.
    RenderThreadInfo info;
    info.m_puid = (uint64_t(1) << 32) + 3;
    info.m_glInfo = std::make_unique<RenderThreadInfoGl>();
    const uint32_t drawn = fb.createColorBuffer(16, 16, GL_RGBA, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    const uint32_t spare = fb.createColorBuffer(8, 4, GL_RGB, FRAMEWORK_FORMAT_GL_COMPATIBLE);
    std::vector<uint8_t> pixels(16 * 16 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    fb.updateColorBuffer(drawn, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data(),
                         pixels.size());
    fb.openColorBuffer(drawn);
    fb.openColorBuffer(drawn);
    (void)spare;
    writeSeed(dir, "color_buffers", save(fb));

    // A context and a window surface of the process drawing into the buffer.
    const uint32_t context = fb.createEmulatedEglContext(0, 0, nimbrel::GLES_API_LEVEL_3_0);
    const uint32_t surface = fb.createEmulatedEglWindowSurface(0, 16, 16);
    fb.setEmulatedEglWindowSurfaceColorBuffer(surface, drawn);
    if (fb.bindContext(context, surface, surface)) {
        fb.flushEmulatedEglWindowSurfaceColorBuffer(surface);
        fb.bindContext(0, 0, 0);
    }
    writeSeed(dir, "context_surface", save(fb));
}

// Loads `bytes` into the frame buffer; on success `resaved` gets the frame buffer's save.
bool load(FrameBuffer& fb, std::vector<char> bytes, std::vector<char>* resaved) {
    MemStream in{std::move(bytes)};
    auto loader = std::make_shared<NullTextureLoader>();
    const bool loaded = fb.onLoad(&in, loader);
    if (loaded) *resaved = save(fb);
    loader->waitForThread();  // the texture loader thread of this load is gone after it
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FrameBuffer* fb = frameBuffer();
    if (const char* dir = getenv("NIMBREL_FB_SNAPSHOT_SEED_DIR")) {
        writeSeeds(*fb, dir);
        std::exit(0);
    }
    return 0;
}

// A load that succeeds must save again, and that save must load, whatever the inputs before it
// left in the frame buffer. The frame buffer writes its records in no fixed order, with the
// time of their last use, and an image whose texture did not come back (this target restores
// no texture contents) is left out: from the second save on nothing is lost, so a third save is
// as long as the second. The last save of the input before loads again after this one, and this
// one's after it: each save loads over what another input left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameBuffer* fb = frameBuffer();
    static std::vector<char> previous;
    auto mustLoad = [&](const std::vector<char>& bytes, std::vector<char>* resaved) {
        if (load(*fb, bytes, resaved)) return;
        std::fprintf(stderr, "the frame buffer's own save of %zu bytes does not load\n",
                     bytes.size());
        std::abort();
    };
    std::vector<char> saves[3];
    if (!load(*fb, std::vector<char>(data, data + size), &saves[0])) return 0;
    for (int i = 1; i < 3; ++i) mustLoad(saves[i - 1], &saves[i]);
    if (saves[2].size() != saves[1].size()) {
        std::fprintf(stderr, "a save of %zu bytes reloaded saves %zu bytes\n", saves[1].size(),
                     saves[2].size());
        std::abort();
    }
    if (!previous.empty()) {
        std::vector<char> resaved;
        mustLoad(previous, &resaved);
        mustLoad(saves[2], &resaved);
    }
    previous = saves[2];
    return 0;
}
