#include "base/SharedLibrary.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Log.h"
#include "base/PathUtils.h"

namespace tavoro::base {

namespace {

// Libraries opened so far, by the name given to open(). Destroyed at exit; the modules stay.
struct LibraryCache {
    std::mutex lock;
    std::unordered_map<std::string, std::unique_ptr<SharedLibrary>> libraries;
};

LibraryCache& libraryCache() {
    static LibraryCache cache;
    return cache;
}

// Extra directories tried when a library does not load by its plain name. Never freed, so a
// library opened during exit still sees it.
struct SearchPaths {
    std::mutex lock;
    std::vector<std::string> paths;
};

SearchPaths& librarySearchPaths() {
    static SearchPaths* paths = new SearchPaths();
    return *paths;
}

// The file the platform loads for `name`: a name without an extension gets ".so".
std::string platformLibraryName(const char* name) {
    std::string file(name);
    if (pathExtension(file, kHostType).empty()) {
        file += ".so";
    }
    return file;
}

void* loadLibrary(const std::string& file, std::string* error) {
    void* lib = dlopen(file.c_str(), RTLD_NOW);
    if (!lib) {
        const char* text = dlerror();
        *error = text ? text : "";
    }
    return lib;
}

// Copies `text` into the caller's buffer, cut to fit, without one final newline and then one
// final carriage return.
void copyErrorText(const std::string& text, char* buffer, size_t size) {
    snprintf(buffer, size, "%.*s", static_cast<int>(std::min(text.size(), size - 1)),
             text.c_str());
    size_t len = strlen(buffer);
    if (len > 0 && buffer[len - 1] == '\n') {
        buffer[--len] = '\0';
    }
    if (len > 0 && buffer[len - 1] == '\r') {
        buffer[--len] = '\0';
    }
}

}  // namespace

SharedLibrary::SharedLibrary(HandleType lib) : m_lib(lib) {}

SharedLibrary::SharedLibrary(const SharedLibrary& other) : m_lib(other.m_lib) {}

SharedLibrary& SharedLibrary::operator=(const SharedLibrary& other) {
    m_lib = other.m_lib;
    return *this;
}

SharedLibrary::~SharedLibrary() = default;

void* SharedLibrary::findSymbol(const char* symbolName) const {
    if (!symbolName || !m_lib) {
        return nullptr;
    }
    return dlsym(m_lib, symbolName);
}

SharedLibrary* SharedLibrary::open(const char* libraryName) {
    INFO("SharedLibrary::open for [%s]\n", libraryName);
    char error[1];
    return open(libraryName, error, sizeof(error));
}

SharedLibrary* SharedLibrary::open(const char* libraryName, char* errorBuffer,
                                   size_t errorBufferSize) {
    if (!libraryName) {
        return nullptr;
    }
    LibraryCache& cache = libraryCache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto it = cache.libraries.find(libraryName);
        if (it != cache.libraries.end()) {
            return it->second.get();
        }
    }
    INFO("SharedLibrary::open for [%s]: not found in map, open for the first time\n",
         libraryName);
    // The load runs without the lock: library constructors may open libraries themselves.
    std::unique_ptr<SharedLibrary> lib(do_open(libraryName, errorBuffer, errorBufferSize));
    if (!lib) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(cache.lock);
    auto it = cache.libraries.try_emplace(libraryName, std::move(lib)).first;
    // When another thread stored the name meanwhile, its object stays: callers may hold it.
    // Both wrap the same module, which is never unloaded.
    return it->second.get();
}

SharedLibrary* SharedLibrary::do_open(const char* libraryName, char* errorBuffer,
                                      size_t errorBufferSize) {
    if (!errorBuffer) {
        errorBufferSize = 0;
    }
    const std::string file = platformLibraryName(libraryName);
    std::string error;

    INFO("SharedLibrary::open for [%s]: call LoadLibrary\n", libraryName);
    void* lib = loadLibrary(file, &error);
    // The name the loader was given when it succeeded. The loader's own record of the file is
    // not read: another thread's load of the same module may still be filling it.
    std::string loadedFrom = file;
    if (!lib) {
        INFO("SharedLibrary::open for [%s] can't find in default path. Searching "
             "alternatives...\n",
             libraryName);
        std::vector<std::string> paths;
        {
            SearchPaths& search = librarySearchPaths();
            std::lock_guard<std::mutex> guard(search.lock);
            paths = search.paths;
        }
        for (const std::string& dir : paths) {
            const std::string path = joinTwoPaths(dir, file, kHostType);
            INFO("SharedLibrary::open for [%s]: trying [%s]\n", libraryName, path.c_str());
            lib = loadLibrary(path, &error);
            INFO("SharedLibrary::open for [%s]: trying [%s]. found? %d\n", libraryName,
                 path.c_str(), lib ? 1 : 0);
            if (lib) {
                loadedFrom = path;
                break;
            }
        }
    }
    if (!lib) {
        if (errorBufferSize == 0) {
            INFO("SharedLibrary::open for [%s] failed, but no error\n", libraryName);
        } else {
            copyErrorText(error, errorBuffer, errorBufferSize);
            INFO("Failed to load [%s]. Error string: [%s]\n", libraryName, errorBuffer);
        }
        return nullptr;
    }

    INFO("SharedLibrary::open succeeded for [%s]. File name: [%s]\n", libraryName,
         loadedFrom.c_str());
    return new SharedLibrary(lib);
}

void SharedLibrary::addLibrarySearchPath(const char* path) {
    if (!path) {
        return;
    }
    SearchPaths& search = librarySearchPaths();
    std::lock_guard<std::mutex> guard(search.lock);
    search.paths.emplace_back(path);
}

}  // namespace tavoro::base
