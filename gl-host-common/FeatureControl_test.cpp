/*
 * Exercises the flag set through its public calls: stored bits at word and range edges, an
 * override that hides them, the name table, the start-up defaults and swaps under concurrent
 * queries. The flags and the override belong to the process, so the fixture resets both after each
 * test and the tests can then start from an all-clear set.
 */
#include "gl-host-common/FeatureControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavoro::featurecontrol {
namespace {

// Every test leaves the set clear and the override removed.
class FeatureControlTest : public ::testing::Test {
protected:
    // Without this a bit or an override left by one test would change the answers in the next.
    void TearDown() override {
        installEnabledOverride({});
        for (int f = 0; f < kFeatureBitCount; ++f) clearFeatureBit(static_cast<Feature>(f));
    }
};

TEST_F(FeatureControlTest, FreshSetIsAllOffAndUnnamedBitsHoldValues) {
    // ASSERT stops at the first wrong bit instead of printing up to 1024 failures.
    for (int f = 0; f < kFeatureBitCount; ++f) {
        ASSERT_FALSE(isEnabled(static_cast<Feature>(f))) << f;
    }
    // Neighbours in one word keep their own bits; bits past the named ones work too.
    for (int f : {31, 32, 98, 1023}) setFeatureBit(static_cast<Feature>(f), true);
    // 31 is the last bit of word 0 and 32 the first of word 1, so a wrong shift or index would mix
    // them up.
    EXPECT_TRUE(isEnabled(static_cast<Feature>(31)));
    EXPECT_TRUE(isEnabled(static_cast<Feature>(32)));
    EXPECT_FALSE(isEnabled(static_cast<Feature>(33)));
    EXPECT_TRUE(isEnabled(static_cast<Feature>(98)));
    EXPECT_TRUE(isEnabled(static_cast<Feature>(1023)));
    clearFeatureBit(static_cast<Feature>(32));
    EXPECT_FALSE(isEnabled(static_cast<Feature>(32)));
    EXPECT_TRUE(isEnabled(static_cast<Feature>(31)));
}

TEST_F(FeatureControlTest, ValuesOutsideTheSetReadFalseAndSetNothing) {
    // 1024 + 5 and -1024 + 5 would land on bit 5 if the word index wrapped.
    for (int f : {1024 + 5, -1024 + 5, -1, 2048}) {
        setFeatureBit(static_cast<Feature>(f), true);
        EXPECT_FALSE(isEnabled(static_cast<Feature>(f))) << f;
    }
    // Checking the queries above is not enough, since they would refuse the value anyway; the
    // sweep finds a write that landed on some valid bit.
    for (int f = 0; f < kFeatureBitCount; ++f) {
        ASSERT_FALSE(isEnabled(static_cast<Feature>(f))) << f;
    }
}

TEST_F(FeatureControlTest, OverrideAnswersAndRemovalBringsBackBitsSetMeanwhile) {
    setFeatureBit(Vulkan, true);
    installEnabledOverride([](Feature) { return true; });
    EXPECT_TRUE(isEnabled(GLPipeChecksum));
    // The override is also asked about bits that have no name, as long as they are inside the set.
    EXPECT_TRUE(isEnabled(static_cast<Feature>(500)));
    setFeatureBit(ExternalBlob, true);
    clearFeatureBit(Vulkan);
    EXPECT_TRUE(isEnabled(Vulkan));  // the override still answers

    // Replaces the first override directly, without removing it in between.
    installEnabledOverride([](Feature f) { return f == GLDMA; });
    EXPECT_TRUE(isEnabled(GLDMA));
    // The stored bit is on by now, so a false here shows that the override replaces the bits and
    // is not combined with them.
    EXPECT_FALSE(isEnabled(ExternalBlob));

    installEnabledOverride({});
    // The set and the clear made under the first override both reached the stored bits and show
    // only now.
    EXPECT_TRUE(isEnabled(ExternalBlob));
    EXPECT_FALSE(isEnabled(Vulkan));
    EXPECT_FALSE(isEnabled(GLPipeChecksum));
    EXPECT_FALSE(isEnabled(GLDMA));
}

TEST_F(FeatureControlTest, Names) {
    const struct {
        int value;
        const char* name;
    } cases[] = {{0, "GLPipeChecksum"},   {21, "Vulkan"},
                 {35, "NativeTextureDecompression"},
                 {96, "VsockSnapshotLoadFixed_b231345789"},
                 {97, "DownloadableSnapshot"}, {98, "InvalidFeature"},
                 {-1, "InvalidFeature"},  {1023, "InvalidFeature"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(featureName(static_cast<Feature>(c.value)), c.name) << c.value;
    }
    // Compares the pointers, not the text: both calls must return the same stored string.
    EXPECT_EQ(featureName(Vulkan), featureName(Vulkan));  // one table, kept
}

TEST_F(FeatureControlTest, StreamRendererDefaults) {
    // Switched on first, so that the defaults have to clear it; on a fresh set the check for off
    // would pass even if they did nothing.
    setFeatureBit(VulkanEtc2Emulation, true);
    setStreamRendererFeatureDefaults();
    EXPECT_TRUE(isEnabled(VulkanYcbcrEmulation));
    EXPECT_FALSE(isEnabled(VulkanEtc2Emulation));
    // Pins the numbers as well, so inserting a feature in the middle of the list is noticed.
    EXPECT_EQ(static_cast<int>(VulkanYcbcrEmulation), 45);
    EXPECT_EQ(static_cast<int>(VulkanEtc2Emulation), 46);
}

// Four threads query while a fifth installs and removes an override; under ThreadSanitizer
// this shows the swap is no race and no reader calls a freed override.
TEST_F(FeatureControlTest, ConcurrentQueriesWhileOverrideIsSwapped) {
    setFeatureBit(Vulkan, true);
    std::atomic<bool> stop{false};
    // Holds back the swaps until all four readers are running, otherwise the loop could finish
    // before any query overlaps it.
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            ready.fetch_add(1);
            uint64_t overridden = 0;
            // Relaxed order is enough, because the flag carries no other data and join does the
            // final synchronising.
            while (!stop.load(std::memory_order_relaxed)) {
                // Only the override turns ExternalBlob on.
                overridden += isEnabled(ExternalBlob) ? 1 : 0;
                (void)isEnabled(Vulkan);
            }
            (void)overridden;
        });
    }
    while (ready.load() < 4) std::this_thread::yield();
    for (int i = 0; i < 10000; ++i) {
        const std::string tag = "override " + std::to_string(i);  // captured heap state
        // Answers true for everything except Vulkan, the opposite of the stored bits for the two
        // features that the readers query.
        installEnabledOverride([tag](Feature f) { return f != Vulkan && !tag.empty(); });
        installEnabledOverride({});
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    // The last swap removed the override, so the stored bits answer again.
    EXPECT_TRUE(isEnabled(Vulkan));
    EXPECT_FALSE(isEnabled(ExternalBlob));
}

}  // namespace
}  // namespace tavoro::featurecontrol
