#pragma once

// Counts the heap bytes the process holds, for tests that bound the memory an input may cost.
// Linking this in replaces the allocator's entry points with counting ones (under a sanitizer
// its allocation hooks are used instead), so every malloc, new and aligned allocation of every
// thread is seen.

#include <cstddef>
#include <cstdint>

namespace nimbrel::testing {

class AllocationCounter {
public:
    // Bytes held now, and the most held since the last resetPeak.
    static int64_t current();
    static int64_t peak();
    // Blocks handed out so far to the calling thread.
    static int64_t threadAllocations();
    // Starts a new peak at what is held now.
    static void resetPeak();
};

// The peak of the heap above what was held when it was built, over its lifetime.
class PeakHeapScope {
public:
    PeakHeapScope() : mStart(AllocationCounter::current()) { AllocationCounter::resetPeak(); }
    int64_t peakAboveStart() const { return AllocationCounter::peak() - mStart; }

private:
    int64_t mStart;
};

}  // namespace nimbrel::testing
