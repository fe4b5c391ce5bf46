#pragma once

// For tests of the structure codecs: structures filled from a seeded source (counts from 0 to 3
// that agree with their arrays, pool-held pointees, optional members sometimes null), and the
// table of every structure's writer and reader.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "stream-servers/vulkan/VulkanStream.h"

namespace zandle_vk {
namespace testing {

class Filler {
public:
    explicit Filler(uint32_t seed) : mRandom(seed) {}

    uint64_t u64() { return mRandom(); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(mRandom() % n); }
    uint32_t count() { return below(4); }
    void bytes(void* out, size_t size) {
        auto* p = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(mRandom());
    }
    template <typename T>
    T handle() {
        return reinterpret_cast<T>(static_cast<uintptr_t>(1 + below(1u << 30)));
    }
    // Storage for `n` elements that lives as long as the filler; null for 0.
    template <typename T>
    T* array(uint64_t n) {
        if (n == 0) return nullptr;
        mBlocks.emplace_back((n * sizeof(T) + 7) / 8, 0);
        return reinterpret_cast<T*>(mBlocks.back().data());
    }
    const char* text() {
        std::string s;
        for (uint32_t i = below(6); i > 0; --i) s.push_back(static_cast<char>('a' + below(26)));
        mTexts.push_back(s);
        return mTexts.back().c_str();
    }
    const char* const* texts(uint64_t n) {
        auto** out = array<const char*>(n);
        for (uint64_t i = 0; i < n; ++i) out[i] = text();
        return out;
    }

private:
    std::mt19937_64 mRandom;
    std::deque<std::vector<uint64_t>> mBlocks;
    std::deque<std::string> mTexts;
};

struct StructCodec {
    const char* name;
    size_t size;
    bool hasStype;
    void (*fill)(Filler&, void*);
    void (*marshal)(VulkanStream*, const void*);
    void (*unmarshal)(VulkanStream*, void*);
};

// Every structure the codec family carries, in family order.
const std::vector<StructCodec>& structCodecs();

}  // namespace testing
}  // namespace zandle_vk
