// nimbrel-demo: loads the backend library the way a virtual machine monitor does and reports
// what it offers.
//
//   nimbrel-demo [--library PATH]
//
// Without --library the library is looked up next to the executable (../lib).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    std::string path = defaultLibraryPath();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--library PATH]\n", argv[0]);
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
    std::printf("nimbrel-demo: the library does not render yet: no frame written\n");
    dlclose(lib);
    return missing == 0 ? 0 : 1;
}
