#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "gl-host-common/FeatureList.h"

// The process-wide feature flags. Start-up writes them before the renderer's threads start;
// every layer reads them without locks afterwards. A host may install an override that answers
// every query instead of the stored bits.

namespace tavoro::featurecontrol {

enum Feature : int {
#define NIMBREL_FEATURE_ENUMERATOR(name, value) name = value,
    NIMBREL_FEATURE_LIST(NIMBREL_FEATURE_ENUMERATOR)
#undef NIMBREL_FEATURE_ENUMERATOR
};

// Named features; the stored set has room for 1024 bits.
inline constexpr int kFeatureCount = 98;
inline constexpr int kFeatureBitCount = 1024;
static_assert(DownloadableSnapshot == kFeatureCount - 1);

namespace detail {
// The stored set (feature f is bit f % 32 of word f / 32) and the installed override; inline
// so that a query costs one pointer test and one word read.
struct OverrideHolder;
extern std::atomic<uint32_t> gFeatureBits[kFeatureBitCount / 32];
extern std::atomic<const OverrideHolder*> gFeatureOverride;
bool askOverride(const OverrideHolder* holder, Feature feature);
}  // namespace detail

// With an override installed, what the override answers; otherwise the stored bit. Values
// outside 0 to 1023 read false. All bits are clear at load.
inline bool isEnabled(Feature feature) {
    const unsigned value = static_cast<unsigned>(feature);
    if (value >= static_cast<unsigned>(kFeatureBitCount)) return false;
    const detail::OverrideHolder* holder =
        detail::gFeatureOverride.load(std::memory_order_acquire);
    if (__builtin_expect(holder != nullptr, 0)) return detail::askOverride(holder, feature);
    return (detail::gFeatureBits[value >> 5].load(std::memory_order_relaxed) >> (value & 31)) &
           1u;
}
// Sets or clears the stored bit; the override is not touched, so while one is installed the
// change shows only once it is removed. Values outside 0 to 1023 set nothing.
void setFeatureBit(Feature feature, bool on);
void clearFeatureBit(Feature feature);

// Replaces the override; an empty callable removes it, after which the stored bits answer
// again. Safe while other threads query: a replaced override stays alive until the process
// ends, so a reader that picked it up just before the swap still calls a live object.
void installEnabledOverride(std::function<bool(Feature)> isEnabledOverride);

// The feature's name; "InvalidFeature" for a value below 0 or of 98 or more. The text stays
// valid for the life of the process.
const char* featureName(Feature feature);

}  // namespace tavoro::featurecontrol

// The defaults the virtio-gpu start-up applies after its own settings: YCbCr emulation on,
// ETC2 emulation off.
void setStreamRendererFeatureDefaults();
