#include "gl-host-common/FeatureControl.h"

#include <atomic>
#include <cstdint>

namespace tavoro::featurecontrol {
namespace {

// 1024 bits; feature f is bit (f % 32) of word (f / 32). Relaxed atomics keep the lock-free
// reads well defined and cost what plain words do.
std::atomic<uint32_t> sBits[32];

}  // namespace

bool isEnabled(Feature feature) {
    const unsigned value = static_cast<unsigned>(feature);
    return (sBits[(value >> 5) & 31].load(std::memory_order_relaxed) >> (value & 31)) & 1u;
}

void setFeatureBit(Feature feature, bool on) {
    const unsigned value = static_cast<unsigned>(feature);
    const uint32_t mask = 1u << (value & 31);
    std::atomic<uint32_t>& word = sBits[(value >> 5) & 31];
    if (on) {
        word.fetch_or(mask, std::memory_order_relaxed);
    } else {
        word.fetch_and(~mask, std::memory_order_relaxed);
    }
}

}  // namespace tavoro::featurecontrol
