#include "base/MemoryCopy.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavoro::base {

#if defined(__x86_64__)
namespace {

// Blocks up to this size are copied with the vector loops below when the processor has them;
// larger ones go to the C library, whose copy of blocks past the caches is at least as fast.
constexpr size_t kVectorCopyLimit = 1u << 20;

// Asked while the library loads, which may be before the processor model is known otherwise.
bool processorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = processorHasAvx2();

// 128 bytes per step, unaligned 32-byte loads and stores: as fast from an odd source as from an
// aligned one, where the C library's copy of a few KiB from an odd source runs about a quarter
// slower than between aligned blocks.
__attribute__((target("avx2"))) void copyAvx2(unsigned char* out, const unsigned char* in,
                                              size_t count) {
    size_t done = 0;
    for (; done + 128 <= count; done += 128) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done + 64), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done + 96), d);
    }
    if (done < count) std::memcpy(out + done, in + done, count - done);
}

void copySse2(unsigned char* out, const unsigned char* in, size_t count) {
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
}

}  // namespace
#endif

void copyBytes(void* destination, const void* source, size_t count) {
#if defined(__x86_64__)
    // The C library copies mid-sized blocks with the string-move instruction, which runs about
    // ten times slower when the destination lies less than a cache line past the source modulo
    // a page (a guest's odd in-buffer and its aligned copy, a guest page and a host block each
    // behind an allocator's header). Unaligned vector loads and stores keep such a copy at the
    // speed of any other.
    auto* out = static_cast<unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    if (count >= 256) {
        const uintptr_t distance =
            (reinterpret_cast<uintptr_t>(out) - reinterpret_cast<uintptr_t>(in)) & 4095;
        const bool near = distance != 0 && distance < 64;
        if (kHasAvx2 && (near || count <= kVectorCopyLimit)) {
            copyAvx2(out, in, count);
            return;
        }
        if (near) {
            copySse2(out, in, count);
            return;
        }
    }
#endif
    std::memcpy(destination, source, count);
}

}  // namespace tavoro::base
