#pragma once

#include <cstddef>

namespace cindra {

// Registers memory that crash reports should contain.
class CrashReporting {
public:
    virtual int addMemoryRange(const void* start, size_t size) = 0;
    virtual int removeMemoryRange(const void* start, size_t size) = 0;

    // The process-wide reporter over the optional crash-reporting library, created on first use.
    static CrashReporting* get();

protected:
    ~CrashReporting() = default;  // never deleted through this interface
};

// The file name the process-wide reporter loads.
inline constexpr const char* kCrashReportingLibraryName = "CrashReporting.so";

// Forwards to the library's add_memory_range / remove_memory_range. Without the library, or
// without one of the functions, the matching operation does nothing and returns 0.
class CrashReportingImpl final : public CrashReporting {
public:
    explicit CrashReportingImpl(const char* libraryName = kCrashReportingLibraryName);
    ~CrashReportingImpl();
    CrashReportingImpl(const CrashReportingImpl&) = delete;
    CrashReportingImpl& operator=(const CrashReportingImpl&) = delete;

    int addMemoryRange(const void* start, size_t size) override;
    int removeMemoryRange(const void* start, size_t size) override;

    bool loaded() const { return mLoaded; }

private:
    using RangeFunction = int (*)(const void* start, size_t size);

    bool mLoaded = false;
    void* mLibrary = nullptr;
    RangeFunction mAddMemoryRange = nullptr;
    RangeFunction mRemoveMemoryRange = nullptr;
};

}  // namespace cindra
