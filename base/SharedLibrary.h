#pragma once

#include <cstddef>

#include "base/Export.h"

namespace tavoro::base {

// A dynamic library loaded once per process. Objects come from open(), which caches them by the
// name exactly as given; a library stays loaded for the life of the process (the destructor does
// not unload it).
class NIMBREL_EXPORT SharedLibrary {
public:
    using HandleType = void*;

    // Wraps a module handle that is already loaded. Public because the backend's export table
    // carries it; inside the library objects come only from open().
    explicit SharedLibrary(HandleType lib);
    // Copies share the module handle and nothing else.
    SharedLibrary(const SharedLibrary& other);
    SharedLibrary& operator=(const SharedLibrary& other);

    // Address of the exported symbol, or null (null name, no module, or not exported).
    virtual void* findSymbol(const char* symbolName) const;
    virtual ~SharedLibrary();

    // Opens the library, or returns the object cached under this name. Null on failure; a
    // failure is not cached. A name without an extension gets ".so".
    static SharedLibrary* open(const char* libraryName);
    // As above; a failed load writes the system's error text into the buffer when its size is
    // not 0 (cut to size - 1 characters, always terminated).
    static SharedLibrary* open(const char* libraryName, char* errorBuffer, size_t errorBufferSize);

    // Appends a directory to the process-wide list tried, in order, when a library does not
    // load by its plain name.
    static void addLibrarySearchPath(const char* path);

private:
    // The load itself, without the cache.
    static SharedLibrary* do_open(const char* libraryName, char* errorBuffer,
                                  size_t errorBufferSize);

    HandleType m_lib = nullptr;
};

}  // namespace tavoro::base
