#include "base/MemoryCopy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavoro::base {
namespace {

// Every length around the 64-byte steps, between blocks placed alike and unlike (the
// destination just past the source, modulo a page, among them): the bytes copied are the
// source's, and nothing outside them is touched.
TEST(CopyBytesTest, CopiesExactlyTheBytesWhateverThePlacement) {
    std::vector<unsigned char> source(4096 + 128);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + 1);
    for (size_t count : {0u, 1u, 63u, 255u, 256u, 257u, 319u, 383u, 384u, 1000u, 4096u}) {
        for (size_t from : {0u, 1u, 8u, 13u}) {
            for (size_t to : {0u, 1u, 3u, 16u, 40u, 77u}) {
                std::vector<unsigned char> out(4096 + 128, 0xee);
                copyBytes(out.data() + to, source.data() + from, count);
                SCOPED_TRACE(testing::Message() << count << " bytes, " << from << " -> " << to);
                EXPECT_EQ(0, std::memcmp(out.data() + to, source.data() + from, count));
                for (size_t i = 0; i < to; ++i) ASSERT_EQ(0xee, out[i]);
                for (size_t i = to + count; i < out.size(); ++i) ASSERT_EQ(0xee, out[i]);
            }
        }
    }
}

}  // namespace
}  // namespace tavoro::base
