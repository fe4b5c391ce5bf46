// nimbrel-demo: loads the backend library the way a virtual machine monitor does and reports
// what it offers, then renders a red triangle on a 64x64 pbuffer through the library's own EGL
// and GLES 2/3 translators (linked in: the library does not export them yet) and writes it as
// a PNG. It runs headless, on the surfaceless platform.
//
//   nimbrel-demo [--library PATH] [--output PATH]
//
// Without --library the library is looked up next to the executable (../lib); without
// --output the image goes to demo.png in the current directory.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

struct Export {
    const char* name;
    const char* what;
};

// The entry points a monitor resolves, with what each one gives it.
const std::vector<Export> kExports = {
    {"cindra_crash_reporter", "crash reporting"},
};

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

// Renders the scene and writes it to `output`; 0 on success.
int renderAndWrite(const std::string& output) {
    using namespace nimbrel::demo;
    const SceneResult scene = renderTriangleScene();
    if (!scene.error.empty()) {
        std::fprintf(stderr, "nimbrel-demo: rendering failed: %s\n", scene.error.c_str());
        return 1;
    }
    std::printf("nimbrel-demo: rendered a red triangle over a blue clear on a %dx%d pbuffer\n",
                kSceneSize, kSceneSize);
    std::printf("  through the EGL and GLES 3 translators on %s\n",
                scene.renderer.empty() ? "an unnamed renderer" : scene.renderer.c_str());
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

    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "nimbrel-demo: cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    std::printf("nimbrel-demo: loaded %s\n", path.c_str());

    int missing = 0;
    for (const auto& e : kExports) {
        bool present = dlsym(lib, e.name) != nullptr;
        std::printf("  %-32s %s (%s)\n", e.name, present ? "present" : "MISSING", e.what);
        if (!present) ++missing;
    }
    std::printf("nimbrel-demo: %zu of %zu entry points present\n", kExports.size() - missing,
                kExports.size());
    dlclose(lib);
    const int rendered = renderAndWrite(output);
    return missing == 0 && rendered == 0 ? 0 : 1;
}
