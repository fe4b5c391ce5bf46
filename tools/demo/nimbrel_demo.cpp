// nimbrel-demo: drives the backend library the way a virtual machine monitor does, through its
// exports only: it starts the renderer, opens a virtio-gpu context over "pipe:opengles", sends a
// guest's renderControl and GLES 2 stream of a red triangle over a blue clear through a PIPE
// resource into a 64x64 COLOR_BUFFER resource, reads the frame back with a transfer, writes it
// as a PNG and tears the renderer down. It runs headless, on the surfaceless platform.
//
//   nimbrel-demo [--library PATH] [--output PATH]
//
// Without --library the library is looked up next to the executable (../lib); without
// --output the image goes to demo.png in the current directory.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/demo/BackendLibrary.h"
#include "tools/demo/GuestScene.h"
#include "tools/demo/PngWriter.h"
#include "tools/demo/TriangleScene.h"

namespace {

std::string defaultLibraryPath() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return "libnimbrel_backend.so";
    exe[n] = '\0';
    std::string dir(exe);
    dir.erase(dir.rfind('/'));
    return dir + "/../lib/libnimbrel_backend.so";
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return path;
    return std::string(cwd) + "/" + path;
}

std::string formatPixel(const std::vector<uint8_t>& p) {
    if (p.size() != 4) return "?";
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
           std::to_string(p[3]);
}

void onFence(void*, const VirtioGpuFenceRecord*) {}

// Runs the scene through the library's exports into `frame` (top row first); "" or what failed.
std::string renderThroughExports(nimbrel::demo::BackendLibrary& lib, std::vector<uint8_t>* frame) {
    using namespace nimbrel::demo;
    const StreamRendererParam params[] = {
        {STREAM_RENDERER_PARAM_USER_DATA, 0},
        {STREAM_RENDERER_PARAM_RENDERER_FLAGS,
         STREAM_RENDERER_FLAGS_ASYNC_FENCES | STREAM_RENDERER_FLAGS_EGL2EGL},
        {STREAM_RENDERER_PARAM_FENCE_CALLBACK, reinterpret_cast<uint64_t>(&onFence)},
    };
    if (lib.stream_renderer_init(params, 3) != 0) return "stream_renderer_init failed";
    char renderer[256] = {};
    lib.nimbrel_backend_getrender(renderer, sizeof(renderer), nullptr);
    std::printf("nimbrel-demo: the renderer runs on %s\n", renderer[0] ? renderer : "?");

    constexpr uint32_t kContext = 1, kFrame = 2, kPipe = 3;
    std::string error;
    if (lib.stream_renderer_context_create(kContext, 4, "demo", 0) != 0) {
        error = "stream_renderer_context_create failed";
    }
    GuestMemory memory(size_t(kSceneSize) * kSceneSize * 4, {});
    VirtioGpuResourceCreateArgs args{};
    args.handle = kFrame;
    args.target = 2;  // a 2D texture
    args.format = 67;  // R8G8B8A8
    args.bind = 0x2;   // a render target
    args.width = kSceneSize;
    args.height = kSceneSize;
    args.depth = 1;
    args.array_size = 1;
    if (error.empty() &&
        lib.stream_renderer_resource_create(&args, memory.iovecs.data(), memory.count()) != 0) {
        error = "stream_renderer_resource_create failed";
    }
    if (error.empty()) {
        lib.stream_renderer_ctx_attach_resource(kContext, kFrame);
        error = streamTriangleScene(lib, kContext, kPipe, kFrame);
    }
    VirtioGpuBox box{0, 0, 0, uint32_t(kSceneSize), uint32_t(kSceneSize), 1};
    if (error.empty() &&
        lib.stream_renderer_transfer_read_iov(kFrame, kContext, 0, 0, 0, &box, 0, nullptr, 0) != 0) {
        error = "stream_renderer_transfer_read_iov failed";
    }
    if (error.empty()) *frame = memory.bytes;
    lib.stream_renderer_resource_unref(kFrame);
    lib.stream_renderer_context_destroy(kContext);
    lib.stream_renderer_teardown();
    return error;
}

// Renders the scene through the library and writes it to `output`; 0 on success.
int renderAndWrite(nimbrel::demo::BackendLibrary& lib, const std::string& output) {
    using namespace nimbrel::demo;
    SceneResult scene;
    const std::string error = renderThroughExports(lib, &scene.pixels);
    if (!error.empty()) {
        std::fprintf(stderr, "nimbrel-demo: rendering failed: %s\n", error.c_str());
        return 1;
    }
    std::printf("nimbrel-demo: a guest stream drew a red triangle over a blue clear into a %dx%d "
                "colour buffer resource\n",
                kSceneSize, kSceneSize);
    std::printf("  centre pixel %s, top-left corner %s (RGBA)\n",
                formatPixel(scene.pixel(kSceneSize / 2, kSceneSize / 2)).c_str(),
                formatPixel(scene.pixel(0, 0)).c_str());
    if (!writePng(output, scene.pixels, kSceneSize, kSceneSize)) {
        std::fprintf(stderr, "nimbrel-demo: cannot write %s: %s\n", output.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("nimbrel-demo: wrote %s\n", absolutePath(output).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Keep Mesa from writing shader caches into the home directory.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    std::string path = defaultLibraryPath();
    std::string output = "demo.png";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
            output = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--library PATH] [--output PATH]\n", argv[0]);
            return 2;
        }
    }

    nimbrel::demo::BackendLibrary lib;
    if (!lib.load(path)) {
        std::fprintf(stderr, "nimbrel-demo: %s\n", lib.error().c_str());
        return 1;
    }
    std::printf("nimbrel-demo: loaded %s\n", path.c_str());
    return renderAndWrite(lib, output);
}
