#include "stream-servers/gl/GlesDecoderHandlers.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace nimbrel {

void handlerLog(const char* handler, const char* format, ...) {
    static std::atomic<uint64_t> lines{0};
    const uint64_t n = lines.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > 32 && n % 1000 != 0) return;
    std::fprintf(stderr, "%s: ", handler);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace nimbrel
