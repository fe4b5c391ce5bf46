// A crash-reporting stand-in that lacks remove_memory_range.
#include <cstddef>

extern "C" __attribute__((visibility("default"))) int add_memory_range(const void*, size_t) {
    return 1;
}
