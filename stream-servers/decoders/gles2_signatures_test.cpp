// The GLES 2/3 table's named entries against what fills them: every entry with a GL signature
// has the type of the GLES 2/3 dispatch slot of its name (where the dispatch has one), and every
// entry that also takes a byte count has the type of the translator's WithDataSize form.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "decoders/gles2_server_context.h"
#include "decoders/gles2_test_tables.h"
#include "stream-servers/gl/GlesDispatch.h"
#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h"

namespace {

// 1: the dispatch has a slot of the entry's name and type; -1: of another type; 0: no slot.
#define SLOT_MATCH(name)                                                                   \
    template <typename Dispatch>                                                           \
    constexpr int slot_##name() {                                                          \
        if constexpr (requires { Dispatch::name; }) {                                      \
            return std::is_same_v<decltype(Dispatch::name), name##_server_proc_t> ? 1 : -1; \
        } else {                                                                           \
            return 0;                                                                      \
        }                                                                                  \
    }
GLES2_PLAIN_ENTRIES(SLOT_MATCH)
#undef SLOT_MATCH

#define SIZED_MATCH(name)                                                                    \
    static_assert(std::is_same_v<decltype(&translator::gles2::name##WithDataSize),         \
                                 name##_server_proc_t>,                                    \
                  #name " does not take the translator's " #name "WithDataSize arguments");
GLES2_SIZED_ENTRIES(SIZED_MATCH)
#undef SIZED_MATCH

TEST(Gles2Signatures, NamedEntriesTakeTheDispatchSlotTypes) {
    int matched = 0;
    std::vector<std::string> mismatched;
#define COUNT(name)                                          \
    switch (slot_##name<GLESv2Dispatch>()) {                 \
        case 1: ++matched; break;                            \
        case -1: mismatched.push_back(#name); break;         \
        default: break;                                      \
    }
    GLES2_PLAIN_ENTRIES(COUNT)
#undef COUNT
    std::string names;
    for (const std::string& n : mismatched) names += n + " ";
    EXPECT_TRUE(mismatched.empty()) << names;
    // Most entries are served by the dispatch; the rest are own commands or stubs.
    EXPECT_GT(matched, 300);
}

}  // namespace
