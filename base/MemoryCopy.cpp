#include "base/MemoryCopy.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tavoro::base {

void copyBytes(void* destination, const void* source, size_t count) {
#if defined(__x86_64__)
    // The C library copies mid-sized blocks with the string-move instruction, which runs about
    // ten times slower when the destination lies less than a cache line past the source modulo
    // a page (a guest's odd in-buffer and its aligned copy, a guest page and a host block each
    // behind an allocator's header). Unaligned vector loads and stores keep such a copy at the
    // speed of any other.
    auto* out = static_cast<unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    const uintptr_t distance =
        (reinterpret_cast<uintptr_t>(out) - reinterpret_cast<uintptr_t>(in)) & 4095;
    if (count >= 256 && distance != 0 && distance < 64) {
        size_t done = 0;
        for (; done + 64 <= count; done += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 48));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 16), b);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 32), c);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 48), d);
        }
        if (done < count) std::memcpy(out + done, in + done, count - done);
        return;
    }
#endif
    std::memcpy(destination, source, count);
}

}  // namespace tavoro::base
