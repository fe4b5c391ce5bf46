// Packing of strided vertex data with guest-supplied strides and lengths.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "stream-servers/apigen-codec-common/glUtils.h"

namespace {

std::vector<unsigned char> sequence(size_t n) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

TEST(glUtilsPackPointerData, CopiesElementsAndNeverWritesPastDataLength) {
    struct Case {
        const char* what;
        int size;
        GLenum type;
        uint32_t stride, datalen;
        std::vector<size_t> sourceOffsets;  // where each packed byte comes from
    } cases[] = {
        {"three floats, stride 16, two elements", 3, GL_FLOAT, 16, 24, {}},
        {"tight stride copies at once", 2, GL_SHORT, 4, 10, {}},
        {"stride 0 copies at once", 4, GL_UNSIGNED_BYTE, 0, 7, {}},
        {"partial last element is cut", 2, GL_SHORT, 6, 6, {}},
        {"nothing to copy", 3, GL_FLOAT, 16, 0, {}},
    };
    // Expected source offsets: element i starts at i * stride (or tightly packed).
    for (Case& c : cases) {
        const uint32_t element = uint32_t(c.size) * glUtilsTypeSize(c.type);
        const uint32_t step = c.stride == 0 ? element : c.stride;
        for (uint32_t i = 0; i < c.datalen; ++i) {
            c.sourceOffsets.push_back(size_t(i / element) * step + i % element);
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t sourceSize = c.sourceOffsets.empty() ? 1 : c.sourceOffsets.back() + 1;
        const std::vector<unsigned char> src = sequence(sourceSize);
        // Exactly datalen bytes of destination on the heap: an overrun shows under ASan.
        std::vector<unsigned char> dst(c.datalen);
        glUtilsPackPointerData(dst.data(), src.data(), c.size, c.type, c.stride, c.datalen);
        for (size_t i = 0; i < c.datalen; ++i) {
            EXPECT_EQ(dst[i], src[c.sourceOffsets[i]]) << "byte " << i;
        }
    }
}

TEST(glUtilsPackPointerData, NoDataNeedsNoPointers) {
    // Found by fuzzing: an empty copy was handed to memcpy with null pointers.
    for (uint32_t stride : {0u, 12u, 5u}) {
        glUtilsPackPointerData(nullptr, nullptr, 3, GL_FLOAT, stride, 0);
    }
}

TEST(glUtilsPackPointerData, ComponentCountWithoutElementCopiesNothing) {
    const std::vector<unsigned char> src = sequence(64);
    for (int size : {0, -1, -3}) {
        std::vector<unsigned char> dst(16, 0xEE);
        testing::internal::CaptureStderr();
        glUtilsPackPointerData(dst.data(), src.data(), size, GL_FLOAT, 8, 16);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << size;
        EXPECT_EQ(dst, std::vector<unsigned char>(16, 0xEE)) << size;
    }
}

}  // namespace
