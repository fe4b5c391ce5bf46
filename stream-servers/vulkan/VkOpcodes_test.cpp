// The names of the Vulkan command opcodes: the consecutive range with its unassigned numbers,
// the derived range's search, and every enumerator back to its own name.

#include "stream-servers/vulkan/VkOpcodes.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zandle_vk {
namespace {

constexpr const char* kUnknown = "OP_UNKNOWN_API_CALL";

struct Entry {
    const char* name;
    int32_t opcode;
    int32_t enumerator;
};

const std::vector<Entry>& allOpcodes() {
#define NIMBREL_OPCODE_ENTRY(name, value) {#name, value, OP_##name},
    static const std::vector<Entry> entries = {NIMBREL_VK_OPCODES(NIMBREL_OPCODE_ENTRY)};
#undef NIMBREL_OPCODE_ENTRY
    return entries;
}

TEST(VkOpcodesTest, NamesOfTellingOpcodes) {
    const std::pair<int32_t, const char*> cases[] = {
        {20000, "OP_vkCreateInstance"},
        {20340, "OP_vkQueueFlushCommandsBRONTEL"},
        {200651584, "OP_vkCmdEndRenderingKHR"},
        {213659202, "OP_vkCollectDescriptorPoolIdsBRONTEL"},
        {299567883, "OP_vkCmdSetPrimitiveRestartEnableEXT"},
        // A core command and its extension form are two opcodes with two names.
        {20138, "OP_vkBindBufferMemory2"},
        {20246, "OP_vkBindBufferMemory2KHR"},
        {221297834, "OP_vkCmdEndRenderPass2"},
        {20228, "OP_vkCmdEndRenderPass2KHR"},
    };
    for (const auto& [opcode, name] : cases) {
        EXPECT_STREQ(name, api_opcode_to_string(opcode)) << opcode;
    }
}

TEST(VkOpcodesTest, ValuesThatAreNoOpcodeAreUnknown) {
    // Past both ends of the consecutive range, unassigned numbers inside it, next to the ends of
    // the derived range, and values outside every range.
    const int32_t cases[] = {20341, 19999, 0, -1, 20187, 20195, 20267, 20306,
                             200651583, 299567884, 200000000, 299999999, INT32_MIN, INT32_MAX};
    for (int32_t opcode : cases) {
        EXPECT_STREQ(kUnknown, api_opcode_to_string(opcode)) << opcode;
    }
}

TEST(VkOpcodesTest, EveryEnumeratorNamesItsCommand) {
    const auto& entries = allOpcodes();
    ASSERT_EQ(static_cast<size_t>(kVkOpcodeCount), entries.size());
    std::set<int32_t> values;
    for (const Entry& e : entries) {
        EXPECT_EQ(e.opcode, e.enumerator) << e.name;
        EXPECT_EQ(std::string("OP_") + e.name, api_opcode_to_string(e.enumerator));
        values.insert(e.opcode);
    }
    EXPECT_EQ(entries.size(), values.size());

    // Every neighbour of an opcode that is no opcode itself is unknown: the dense table holds
    // nothing at the unassigned numbers and the search matches exact values only.
    int32_t unknownInRange = 0;
    for (int32_t v = 20000; v <= 20340; ++v) {
        if (!values.count(v)) {
            EXPECT_STREQ(kUnknown, api_opcode_to_string(v)) << v;
            ++unknownInRange;
        }
    }
    EXPECT_EQ(25, unknownInRange);
    for (int32_t v : values) {
        for (int32_t n : {v - 1, v + 1}) {
            if (!values.count(n)) {
                EXPECT_STREQ(kUnknown, api_opcode_to_string(n)) << n;
            }
        }
    }
}

}  // namespace
}  // namespace zandle_vk
