/*
 * Loads an optional library at run time and forwards memory ranges to the two functions found in
 * it. The constructor resolves them in order and stops at the first failure; each call then checks
 * its own pointer, so a library with only add_memory_range still gets its ranges although loaded()
 * is false.
 */
#include "utils/CrashReporting.h"

#include <dlfcn.h>

#include "base/Log.h"

namespace cindra {

CrashReporting* CrashReporting::get() {
    // Never deleted, so the pointer stays valid for code that runs during static destruction.
    static CrashReportingImpl* const sReporter = new CrashReportingImpl();
    return sReporter;
}

CrashReportingImpl::CrashReportingImpl(const char* libraryName) {
    // A plain dlopen of the file name; the library is optional.
    mLibrary = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (!mLibrary) {
        ERR("Failed to load CrashReporting.dll");
        return;
    }
    mAddMemoryRange = reinterpret_cast<RangeFunction>(dlsym(mLibrary, "add_memory_range"));
    if (!mAddMemoryRange) {
        ERR("Could not find function `add_memory_range` in CrashReporting.dll");
        return;
    }
    mRemoveMemoryRange = reinterpret_cast<RangeFunction>(dlsym(mLibrary, "remove_memory_range"));
    if (!mRemoveMemoryRange) {
        ERR("Could not find function `remove_memory_range` in CrashReporting.dll");
        return;
    }
    mLoaded = true;
}

CrashReportingImpl::~CrashReportingImpl() {
    if (mLibrary) dlclose(mLibrary);
}

int CrashReportingImpl::addMemoryRange(const void* start, size_t size) {
    return mAddMemoryRange ? mAddMemoryRange(start, size) : 0;
}

int CrashReportingImpl::removeMemoryRange(const void* start, size_t size) {
    return mRemoveMemoryRange ? mRemoveMemoryRange(start, size) : 0;
}

}  // namespace cindra
