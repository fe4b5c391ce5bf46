#include "stream-servers/vulkan/VkBorrowedImageBarriers.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr VkAccessFlags kMemRW = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
constexpr uint32_t kIgnored = VK_QUEUE_FAMILY_IGNORED;
constexpr uint32_t kExternal = VK_QUEUE_FAMILY_EXTERNAL;
constexpr VkImageLayout kUndefined = VK_IMAGE_LAYOUT_UNDEFINED;
constexpr VkImageLayout kTransferSrc = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
constexpr VkImageLayout kTransferDst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
constexpr VkImageLayout kShaderRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

struct Lent {
    VkImageLayout preLayout;
    uint32_t preFamily;
    VkImageLayout postLayout;
    uint32_t postFamily;
};
struct Use {
    uint32_t family;
    VkImageLayout initialLayout;
    VkImageLayout finalLayout;
    VkAccessFlags access;
};
struct Expected {
    VkAccessFlags srcAccess;
    VkAccessFlags dstAccess;
    VkImageLayout oldLayout;
    VkImageLayout newLayout;
    uint32_t srcFamily;
    uint32_t dstFamily;
};
using Maybe = std::optional<Expected>;

struct Case {
    std::string name;
    Lent lent;
    Use use;
    Maybe preTransfer, preTransition, postTransition, postTransfer;
};

// The display blits from the image on its compositor family; the compositor writes its target
// and samples each layer on its own family.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Use kDisplay{0, kTransferSrc, kTransferSrc, VK_ACCESS_TRANSFER_READ_BIT};
constexpr Use kCompositorTarget{1, kUndefined, kTransferSrc, VK_ACCESS_MEMORY_WRITE_BIT};
constexpr Use kCompositorLayer{0, kShaderRead, kShaderRead, VK_ACCESS_SHADER_READ_BIT};

const Case kCases[] = {
    {"EmulationImageToDisplay", {kTransferDst, 0, kShaderRead, kExternal}, kDisplay,
     std::nullopt,
     Expected{kMemRW, VK_ACCESS_TRANSFER_READ_BIT, kTransferDst, kTransferSrc, kIgnored, kIgnored},
     Expected{VK_ACCESS_TRANSFER_READ_BIT, kMemRW, kTransferSrc, kShaderRead, kIgnored, kIgnored},
     Expected{kMemRW, kMemRW, kShaderRead, kShaderRead, 0, kExternal}},
    {"EmulationImageAlreadyTransferSource", {kTransferSrc, 0, kShaderRead, kExternal}, kDisplay,
     std::nullopt, std::nullopt,
     Expected{VK_ACCESS_TRANSFER_READ_BIT, kMemRW, kTransferSrc, kShaderRead, kIgnored, kIgnored},
     Expected{kMemRW, kMemRW, kShaderRead, kShaderRead, 0, kExternal}},
    // Rule 2 skips UNDEFINED even though the pre-borrow layout differs; the transfers keep
    // their layouts.
    {"CompositorTargetOnAnotherFamily", {kShaderRead, 0, kShaderRead, kExternal},
     kCompositorTarget, Expected{kMemRW, kMemRW, kShaderRead, kShaderRead, 0, 1}, std::nullopt,
     Expected{VK_ACCESS_MEMORY_WRITE_BIT, kMemRW, kTransferSrc, kShaderRead, kIgnored, kIgnored},
     Expected{kMemRW, kMemRW, kShaderRead, kShaderRead, 1, kExternal}},
    {"LayerAlreadyWhereTheCompositorWantsIt", {kShaderRead, 0, kShaderRead, 0}, kCompositorLayer,
     std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    // Rule 3 has no exception for UNDEFINED.
    {"FinalLayoutUndefinedStillTransitions", {kShaderRead, 0, kShaderRead, 0},
     {0, kShaderRead, kUndefined, VK_ACCESS_SHADER_READ_BIT}, std::nullopt, std::nullopt,
     Expected{VK_ACCESS_SHADER_READ_BIT, kMemRW, kUndefined, kShaderRead, kIgnored, kIgnored},
     std::nullopt},
    // Only the families decide the transfers: acquire from 2, release to 3.
    {"AcquireAndReleaseBetweenThreeFamilies", {kTransferSrc, 2, kTransferSrc, 3}, kDisplay,
     Expected{kMemRW, kMemRW, kTransferSrc, kTransferSrc, 2, 0}, std::nullopt, std::nullopt,
     Expected{kMemRW, kMemRW, kTransferSrc, kTransferSrc, 0, 3}},
};

const VkImage kImage = reinterpret_cast<VkImage>(uintptr_t{0x5150});

BorrowedImageInfoVk lend(const Lent& l) {
    BorrowedImageInfoVk info;
    info.image = kImage;
    info.preBorrowLayout = l.preLayout;
    info.preBorrowQueueFamilyIndex = l.preFamily;
    info.postBorrowLayout = l.postLayout;
    info.postBorrowQueueFamilyIndex = l.postFamily;
    return info;
}

void expectList(const char* list, const std::vector<VkImageMemoryBarrier>& got,
                const Maybe& want) {
    SCOPED_TRACE(list);
    ASSERT_EQ(got.size(), want ? 1u : 0u);
    if (!want) return;
    const VkImageMemoryBarrier& b = got[0];
    EXPECT_EQ(b.sType, VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    EXPECT_EQ(b.pNext, nullptr);
    EXPECT_EQ(b.image, kImage);
    EXPECT_EQ(b.subresourceRange.aspectMask, VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT});
    EXPECT_EQ(b.subresourceRange.baseMipLevel, 0u);
    EXPECT_EQ(b.subresourceRange.levelCount, 1u);
    EXPECT_EQ(b.subresourceRange.baseArrayLayer, 0u);
    EXPECT_EQ(b.subresourceRange.layerCount, 1u);
    EXPECT_EQ(b.srcAccessMask, want->srcAccess);
    EXPECT_EQ(b.dstAccessMask, want->dstAccess);
    EXPECT_EQ(b.oldLayout, want->oldLayout);
    EXPECT_EQ(b.newLayout, want->newLayout);
    EXPECT_EQ(b.srcQueueFamilyIndex, want->srcFamily);
    EXPECT_EQ(b.dstQueueFamilyIndex, want->dstFamily);
}

class BorrowedImageBarriersTest : public testing::TestWithParam<Case> {};

TEST_P(BorrowedImageBarriersTest, AppendsTheBarriersOfEachRule) {
    const Case& c = GetParam();
    std::vector<VkImageMemoryBarrier> preTransfer, preTransition, postTransition, postTransfer;
    addBorrowedImageBarriers(lend(c.lent), c.use.family, c.use.initialLayout, c.use.finalLayout,
                             c.use.access, &preTransfer, &preTransition, &postTransition,
                             &postTransfer);
    expectList("pre-use queue transfer", preTransfer, c.preTransfer);
    expectList("pre-use layout transition", preTransition, c.preTransition);
    expectList("post-use layout transition", postTransition, c.postTransition);
    expectList("post-use queue transfer", postTransfer, c.postTransfer);
}

INSTANTIATE_TEST_SUITE_P(Rules, BorrowedImageBarriersTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The compositor gathers the barriers of every image of a composition in one set of lists:
// nothing already there is dropped and a repeated image is not merged.
TEST(BorrowedImageBarriers, SecondCallAppendsAgain) {
    const BorrowedImageInfoVk image = lend({kShaderRead, 0, kShaderRead, kExternal});
    VkImageMemoryBarrier earlier{};
    earlier.srcAccessMask = 0x7;
    std::vector<VkImageMemoryBarrier> preTransfer{earlier}, preTransition, postTransition,
        postTransfer;
    for (int i = 0; i < 2; ++i) {
        addBorrowedImageBarriers(image, kCompositorTarget.family, kCompositorTarget.initialLayout,
                                 kCompositorTarget.finalLayout, kCompositorTarget.access,
                                 &preTransfer, &preTransition, &postTransition, &postTransfer);
    }
    ASSERT_EQ(preTransfer.size(), 3u);
    EXPECT_EQ(preTransfer[0].srcAccessMask, 0x7u);
    EXPECT_EQ(preTransfer[1].dstQueueFamilyIndex, 1u);
    EXPECT_EQ(preTransfer[2].dstQueueFamilyIndex, 1u);
    EXPECT_TRUE(preTransition.empty());
    EXPECT_EQ(postTransition.size(), 2u);
    EXPECT_EQ(postTransfer.size(), 2u);
}

}  // namespace
