#include "stream-servers/decoders/DecoderFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace nimbrel::decoders {
namespace {

// Every length around the 64-byte steps, between blocks placed alike and unlike: the bytes
// copied are the source's, and nothing past the end is touched.
TEST(CopyBytesTest, CopiesExactlyTheBytesWhateverThePlacement) {
    std::vector<unsigned char> source(4096 + 64);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + 1);
    for (size_t count : {0u, 1u, 15u, 63u, 64u, 65u, 127u, 128u, 1000u, 4096u}) {
        for (size_t from : {0u, 1u, 8u, 13u}) {
            for (size_t to : {0u, 1u, 3u, 16u}) {
                std::vector<unsigned char> out(4096 + 64, 0xee);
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
}  // namespace nimbrel::decoders
