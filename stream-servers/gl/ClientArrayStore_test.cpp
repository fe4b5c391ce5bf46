// The per-context client-array bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream-servers/gl/ClientArrayStore.h"

namespace {

using nimbrel::ClientArrayStore;

TEST(ClientArrayStore, UploadsReplaceBytesAndSmallerOnesKeepTheAddress) {
    ClientArrayStore store;
    // These 64 bytes set the capacity, so the 16 that follow need no new storage and the address
    // must stay.
    const std::vector<uint8_t> big(64, 0xAB);
    const std::vector<uint8_t> small = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const void* first = store.upload(5, big.data(), big.size());
    ASSERT_NE(first, nullptr);
    const void* second = store.upload(5, small.data(), small.size());
    EXPECT_EQ(second, first);
    EXPECT_EQ(store.bytes(5), small);
    // Other locations are untouched; an empty upload empties the location.
    EXPECT_TRUE(store.bytes(4).empty());
    // A null source goes with length 0, since upload then copies nothing.
    store.upload(5, nullptr, 0);
    EXPECT_TRUE(store.bytes(5).empty());
}

TEST(ClientArrayStore, LocationsPastTheLastStoreNothing) {
    ClientArrayStore store;
    const uint8_t byte = 7;
    // 15 is the last valid location, one below kLocations.
    EXPECT_NE(store.upload(15, &byte, 1), nullptr);
    // 16 and 17 lie just past the end; the largest uint32_t would show a bound tested on a
    // narrowed value.
    for (uint32_t location : {16u, 17u, 0xFFFFFFFFu}) {
        EXPECT_EQ(store.upload(location, &byte, 1), nullptr) << location;
        EXPECT_TRUE(store.bytes(location).empty());
    }
}

}  // namespace
