/*
 * Keeps the process-wide feature flags as bits in atomic words, next to an optional callable that
 * answers queries in their place. Setters touch only the words; a query loads the override pointer
 * first and reads a bit only when that pointer is null. Installing an override stores its holder
 * in a keeper under a lock and then publishes the pointer, so queries never take the lock.
 */
#include "gl-host-common/FeatureControl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavoro::featurecontrol {

namespace detail {

// Relaxed atomics keep the lock-free reads well defined and cost what plain words do.
std::atomic<uint32_t> gFeatureBits[kFeatureBitCount / 32];

// Holders are immutable once published and never freed while the process runs, so a reader
// needs one acquire load and no reference count.
struct OverrideHolder {
    std::function<bool(Feature)> fn;
};
std::atomic<const OverrideHolder*> gFeatureOverride{nullptr};

bool askOverride(const OverrideHolder* holder, Feature feature) { return holder->fn(feature); }

}  // namespace detail

namespace {

using detail::gFeatureBits;
using detail::gFeatureOverride;
using detail::OverrideHolder;

// Every holder ever installed, kept alive until exit; also serialises installers.
struct OverrideKeeper {
    std::mutex lock;
    std::vector<std::unique_ptr<OverrideHolder>> holders;
};

OverrideKeeper& overrideKeeper() {
    // Never deleted, so no destructor at exit can free a holder that a running thread is still
    // calling.
    static OverrideKeeper* keeper = new OverrideKeeper;
    return *keeper;
}

bool inSet(Feature feature) {
    // The cast turns a negative value into a huge one (-1 becomes 4294967295), so one comparison
    // guards both ends.
    return static_cast<unsigned>(feature) < static_cast<unsigned>(kFeatureBitCount);
}

}  // namespace

void setFeatureBit(Feature feature, bool on) {
    if (!inSet(feature)) return;
    const unsigned value = static_cast<unsigned>(feature);
    // Feature 45, for example, is bit 13 of word 1.
    const uint32_t mask = 1u << (value & 31);
    std::atomic<uint32_t>& word = gFeatureBits[value >> 5];
    if (on) {
        // An atomic read-modify-write, so threads changing different bits of one word do not lose
        // each other's change.
        word.fetch_or(mask, std::memory_order_relaxed);
    } else {
        word.fetch_and(~mask, std::memory_order_relaxed);
    }
}

void clearFeatureBit(Feature feature) { setFeatureBit(feature, false); }

void installEnabledOverride(std::function<bool(Feature)> isEnabledOverride) {
    OverrideKeeper& keeper = overrideKeeper();
    std::lock_guard<std::mutex> lock(keeper.lock);
    if (!isEnabledOverride) {
        gFeatureOverride.store(nullptr, std::memory_order_release);
        return;
    }
    keeper.holders.push_back(std::make_unique<OverrideHolder>(
        OverrideHolder{std::move(isEnabledOverride)}));
    // The release store pairs with the acquire load in isEnabled, so a reader that sees the
    // pointer sees a finished callable. The vector may move its pointers as it grows, but the
    // holders stay where they are.
    gFeatureOverride.store(keeper.holders.back().get(), std::memory_order_release);
}

const char* featureName(Feature feature) {
    // Built on the first call and never changed or freed, which keeps the returned pointers valid.
    // Names are found by position, so the feature list must run in value order without gaps.
    static const std::vector<std::string>* names = [] {
        auto* list = new std::vector<std::string>;
        list->reserve(kFeatureCount);
#define NIMBREL_FEATURE_NAME(name, value) list->emplace_back(#name);
        NIMBREL_FEATURE_LIST(NIMBREL_FEATURE_NAME)
#undef NIMBREL_FEATURE_NAME
        return list;
    }();
    const int value = static_cast<int>(feature);
    if (value < 0 || value >= kFeatureCount) return "InvalidFeature";
    return (*names)[static_cast<size_t>(value)].c_str();
}

}  // namespace tavoro::featurecontrol

void setStreamRendererFeatureDefaults() {
    using namespace tavoro::featurecontrol;
    setFeatureBit(VulkanYcbcrEmulation, true);
    setFeatureBit(VulkanEtc2Emulation, false);
}
