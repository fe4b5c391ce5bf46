/*
 * Checks the handle-type mask conversions with tables of literal masks, one per direction, and
 * then the property conversions that apply them to a whole structure. No Vulkan device is needed.
 */
#include "stream-servers/vulkan/VkExternalMemoryTransforms.h"

#include <gtest/gtest.h>

namespace zandle_vk {
namespace {

// Both guest memory types collapse into one host bit, so 0xC00 gives the same 0x1 as 0x400 alone.
// In 0x410 the bit 0x10 survives beside the converted one, giving 0x11.
TEST(VkExternalMemoryTransformsTest, MasksToHost) {
    struct Case {
        VkExternalMemoryHandleTypeFlags guest, host;
    } cases[] = {
        {0x400, 0x1},  // hardware buffer
        {0x801, 0x1},  // memory object; the guest's own fd bit is dropped
        {0xC00, 0x1},
        {0x1, 0x0},    // a guest naming an opaque host type gets nothing
        {0x2, 0x0},
        {0x4, 0x0},
        {0x0, 0x0},
        {0x10, 0x10},  // other types pass through
        {0x410, 0x11},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transformExternalMemoryHandleTypeFlags_tohost(c.guest), c.host)
            << std::hex << "guest 0x" << c.guest;
    }
}

// Only the descriptor bit 0x1 stands for host memory here: 0x3 expands to 0xC00 because it
// contains that bit, while 0x2 and 0x4 vanish without bringing in any guest type.
TEST(VkExternalMemoryTransformsTest, MasksFromHost) {
    struct Case {
        VkExternalMemoryHandleTypeFlags host, wanted, guest;
    } cases[] = {
        {0x1, kWantedGuestHandleTypes, 0xC00},
        {0x3, kWantedGuestHandleTypes, 0xC00},
        {0x2, kWantedGuestHandleTypes, 0x0},
        {0x4, kWantedGuestHandleTypes, 0x0},
        {0x0, kWantedGuestHandleTypes, 0x0},
        {0x11, kWantedGuestHandleTypes, 0xC10},
        // Opaque types asked for are still never handed out.
        {0x1, 0x7 | 0x400, 0x400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transformExternalMemoryHandleTypeFlags_fromhost(c.host, c.wanted), c.guest)
            << std::hex << "host 0x" << c.host << " wanted 0x" << c.wanted;
    }
}

// The initialisers run in the order features, export-from-imported mask, compatible mask. The two
// masks differ in each structure, so swapping them would show: 0x810 becomes 0x11 while 0x400
// becomes 0x1.
TEST(VkExternalMemoryTransformsTest, PropertiesTransformEachMaskAndKeepFeatures) {
    const VkExternalMemoryProperties guest{0x7, 0x400, 0x810};
    const VkExternalMemoryProperties host = transformExternalMemoryProperties_tohost(guest);
    EXPECT_EQ(host.externalMemoryFeatures, 0x7u);
    EXPECT_EQ(host.exportFromImportedHandleTypes, 0x1u);
    EXPECT_EQ(host.compatibleHandleTypes, 0x11u);

    const VkExternalMemoryProperties answer{0x6, 0x10, 0x1};
    const VkExternalMemoryProperties back =
        transformExternalMemoryProperties_fromhost(answer, kWantedGuestHandleTypes);
    EXPECT_EQ(back.externalMemoryFeatures, 0x6u);
    EXPECT_EQ(back.exportFromImportedHandleTypes, 0x10u);
    EXPECT_EQ(back.compatibleHandleTypes, 0xC00u);
}

}  // namespace
}  // namespace zandle_vk
