// The host driver's shader blob cache: flat image format, eviction, the two callbacks and their
// use from many threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/Crc32.h"
#include "stream-servers/gl/glestranslator/EGL/ShaderCache.h"

namespace {

using nimbrel::egl::Blob;
using nimbrel::egl::ShaderCache;

void setString(ShaderCache& cache, const std::string& key, const std::string& value) {
    cache.set(key.data(), static_cast<ssize_t>(key.size()), value.data(),
              static_cast<ssize_t>(value.size()));
}

Blob blob(const std::string& s) { return Blob(s.begin(), s.end()); }

// memcpy copes with an unaligned offset but reads in the host's byte order, so the comparisons
// hold on a little-endian host.
uint32_t le32At(const std::vector<uint8_t>& image, size_t offset) {
    uint32_t v = 0;
    memcpy(&v, image.data() + offset, 4);
    return v;
}

TEST(ShaderCache, Crc32MatchesTheStandardCheckValue) {
    EXPECT_EQ(tavoro::base::crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(tavoro::base::crc32(nullptr, 0), 0u);
}

TEST(ShaderCache, FlatImageLayout) {
    ShaderCache cache;
    std::vector<uint8_t> empty = cache.flatten();
    ASSERT_EQ(empty.size(), 20u);
    const std::vector<uint8_t> zeros(16, 0);
    EXPECT_EQ(std::vector<uint8_t>(empty.begin(), empty.begin() + 16), zeros);
    EXPECT_EQ(le32At(empty, 16), tavoro::base::crc32(zeros.data(), 16));

    // The entry takes 8 + 3 + 6 = 17 bytes, padded to 20, so the image has 16 + 20 + 4 = 40. The
    // lengths sit at 16 and 20, the key at 24, the value at 27, the padding at 33 to 35 and the
    // CRC at 36.
    setString(cache, "abc", "vwxyz!");
    std::vector<uint8_t> one = cache.flatten();
    ASSERT_EQ(one.size(), 40u);
    EXPECT_EQ(le32At(one, 0), 1u);  // count
    EXPECT_EQ(le32At(one, 16), 3u);
    EXPECT_EQ(le32At(one, 20), 6u);
    EXPECT_EQ(std::string(one.begin() + 24, one.begin() + 33), "abcvwxyz!");
    EXPECT_EQ(std::vector<uint8_t>(one.begin() + 33, one.begin() + 36),
              std::vector<uint8_t>(3, 0));
    EXPECT_EQ(le32At(one, 36), tavoro::base::crc32(one.data(), 36));

    ShaderCache reloaded;
    EXPECT_TRUE(reloaded.unflatten(one.data(), one.size()));
    char out[6] = {};
    EXPECT_EQ(reloaded.get("abc", 3, out, sizeof(out)), 6);
    EXPECT_EQ(std::string(out, 6), "vwxyz!");
}

TEST(ShaderCache, CorruptImagesLoadNothingOrKeepEarlierEntries) {
    ShaderCache source;
    setString(source, "k1", "first");
    setString(source, "k2", "second");
    const std::vector<uint8_t> image = source.flatten();

    // A wrong CRC loads nothing.
    std::vector<uint8_t> badCrc = image;
    // Flips one bit of the stored CRC and leaves the entries intact, so only the checksum
    // comparison can refuse the image.
    badCrc.back() ^= 1;
    ShaderCache a;
    EXPECT_FALSE(a.unflatten(badCrc.data(), badCrc.size()));
    EXPECT_EQ(a.size(), 0u);

    // Shorter than header and CRC: refused without reading.
    ShaderCache b;
    // For 0 and 3, subtracting the 4 CRC bytes would wrap, so the size check has to come first. 19
    // is one byte below the smallest image.
    for (size_t size : {0u, 3u, 4u, 19u}) EXPECT_FALSE(b.unflatten(image.data(), size));
    EXPECT_EQ(b.size(), 0u);

    // The second entry claims a value far past the image (also past 32-bit sums); the first
    // stays loaded.
    for (uint32_t hugeValue : {100u, 0xFFFFFFF8u}) {
        std::vector<uint8_t> overflow = image;
        // The first entry gives 2 + 5 + 11 = 18, rounded down to 16, so the second starts at 32
        // and its value length is at 36.
        const size_t second = 16 + ((2 + 5 + 11) & ~3u);
        memcpy(overflow.data() + second + 4, &hugeValue, 4);
        // The CRC is made valid again; otherwise the image would be refused before the walk
        // reaches the bad length.
        const uint32_t crc = tavoro::base::crc32(overflow.data(), overflow.size() - 4);
        memcpy(overflow.data() + overflow.size() - 4, &crc, 4);
        ShaderCache c;
        EXPECT_TRUE(c.unflatten(overflow.data(), overflow.size()));
        EXPECT_EQ(c.size(), 1u);
        EXPECT_TRUE(c.contains(blob("k1")));
    }
}

TEST(ShaderCache, FullCacheDropsTheLeastRecentlyUsedTenth) {
    ShaderCache cache;
    for (int i = 0; i < 3200; ++i) {
        const uint32_t key = static_cast<uint32_t>(i);
        cache.set(&key, 4, &key, 4);
    }
    // Key 0 is the oldest but fetched now, so it is among the most recently used.
    const uint32_t zero = 0;
    uint32_t out = 99;
    EXPECT_EQ(cache.get(&zero, 4, &out, 4), 4);
    EXPECT_EQ(out, 0u);
    const uint32_t extra = 5000;
    cache.set(&extra, 4, &extra, 4);
    // The insert into the full cache drops 3200 / 10 = 320 entries and adds one: 3200 - 320 + 1 =
    // 2881. As key 0 was just fetched, the oldest are keys 1 to 320, and 321 is the first
    // survivor.
    EXPECT_EQ(cache.size(), 2881u);
    // Asks only for the length, which is 4 for each stored key here. The lookups alter the recency
    // order, but nothing is inserted afterwards, so they cannot change what was dropped.
    auto has = [&](uint32_t k) { return cache.get(&k, 4, nullptr, 0) != 0; };
    EXPECT_TRUE(has(0));
    EXPECT_TRUE(has(5000));
    EXPECT_TRUE(has(3199));
    for (uint32_t k = 1; k <= 320; ++k) EXPECT_FALSE(has(k)) << k;
    EXPECT_TRUE(has(321));
}

TEST(ShaderCache, GetCopiesOnlyWhenTheBufferFits) {
    ShaderCache cache;
    setString(cache, "key", "value");
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(cache.get("key", 3, small, sizeof(small)), 5);
    EXPECT_EQ(std::string(small, 4), "xxxx");
    EXPECT_EQ(cache.get("nokey", 5, small, sizeof(small)), 0);
    // Replacing keeps one entry with the new value.
    setString(cache, "key", "other!");
    char out[6] = {};
    EXPECT_EQ(cache.get("key", 3, out, sizeof(out)), 6);
    EXPECT_EQ(std::string(out, 6), "other!");
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ShaderCache, ConcurrentSetAndGet) {
    ShaderCache cache;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (uint32_t i = 0; i < 2000; ++i) {
                // Each thread has its own 500 keys, as key modulo 4 is t, and writes each one four
                // times. That makes 2000 distinct keys in all, below the limit of 3200, so nothing
                // is evicted and the final size does not depend on scheduling.
                const uint32_t key = (i % 500) * 4 + static_cast<uint32_t>(t);
                cache.set(&key, 4, &i, 4);
                uint32_t out = 0;
                cache.get(&key, 4, &out, 4);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache.size(), 2000u);
    // Each entry takes 8 + 4 + 4 = 16 bytes and needs no padding; the 20 are the header and the
    // CRC.
    EXPECT_EQ(cache.flatten().size(), 20u + 2000u * 16u);
}

TEST(ShaderCache, ProcessCacheServesTheHostCallbacks) {
    const char key[] = "host-key";
    nimbrel::egl::blobCacheSet(key, 8, "blob", 4);
    char out[4] = {};
    EXPECT_EQ(nimbrel::egl::blobCacheGet(key, 8, out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "blob");
}

}  // namespace
