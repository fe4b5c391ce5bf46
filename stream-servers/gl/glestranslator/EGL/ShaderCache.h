#pragma once

// The host driver's compiled-shader cache: the host EGL stores opaque key/value blobs here
// through two callbacks and fetches them again. Entries live in memory in a bounded cache that
// can be turned into a flat, CRC-checked image (the format of a cache file) and read back.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/MruCache.h"

namespace nimbrel::egl {

using Blob = std::vector<uint8_t>;
// Byte-wise lexicographic order, spelled out: GCC 12 at -O3 misjudges the bound of the memcmp
// inside std::vector's own comparison and stops the build.
struct BlobLess {
    bool operator()(const Blob& a, const Blob& b) const {
        const size_t common = a.size() < b.size() ? a.size() : b.size();
        const int order = common ? std::memcmp(a.data(), b.data(), common) : 0;
        return order != 0 ? order < 0 : a.size() < b.size();
    }
};
using BlobCache = tavoro::base::MruCache<Blob, Blob, BlobLess>;

inline constexpr size_t kShaderCacheMaxEntries = 3200;
inline constexpr int kShaderCacheFlattenInterval = 500;
// Count, a zero word, a reserved word, then the CRC-32 at the end.
inline constexpr size_t kFlatImageHeaderSize = 16;
inline constexpr size_t kFlatImageMinSize = kFlatImageHeaderSize + 4;

// Flat image, little-endian: u64 entry count, u32 0, u32 reserved, the entries in key order
// (u32 K, u32 V, key, value, zero padding to a multiple of 4), then the CRC-32 of everything
// before it.
class VectorCacheFlattener : public BlobCache::CacheFlattener {
public:
    size_t getFlattenedSize(const BlobCache& cache) override;
    bool handleFlatten(const BlobCache& cache, void* buffer, size_t size) override;
    // Puts every entry of the image into the cache. False, loading nothing, when the image is
    // shorter than its header and CRC or the CRC is wrong. An entry that runs past the image
    // stops the walk; the entries before it stay loaded (true).
    bool handleUnflatten(BlobCache& cache, const void* buffer, size_t size) override;
};

// Turns the cache into a flat image every kShaderCacheFlattenInterval changes (at once when an
// entry was replaced) and queues the images for a cache file writer. Without a cache file path
// it does nothing.
class CacheObserver : public BlobCache::MruCacheObserver {
public:
    CacheObserver(BlobCache* cache, std::string cacheFile, std::string backupFile);
    void cacheChanged(bool forceFlatten) override;
    void setLoading(bool loading) { m_loading = loading; }
    size_t queuedImages() const;

private:
    struct Image {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
    };
    BlobCache* m_cache;
    std::string m_cacheFile;
    std::string m_backupFile;
    int m_flattenInterval = kShaderCacheFlattenInterval;
    int m_changeCount = 0;
    bool m_loading = true;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Image> m_waiting;
};

// The cache with its lock: the host driver calls set and get from any thread that compiles or
// links programs.
class ShaderCache {
public:
    explicit ShaderCache(std::string cacheFile = {});
    ShaderCache(const ShaderCache&) = delete;
    ShaderCache& operator=(const ShaderCache&) = delete;

    void set(const void* key, ssize_t keySize, const void* value, ssize_t valueSize);
    // 0 when absent; otherwise the value's length, copied into `out` only when it fits.
    ssize_t get(const void* key, ssize_t keySize, void* out, ssize_t outSize);

    // The flat image of the whole cache.
    std::vector<uint8_t> flatten();
    bool unflatten(const void* buffer, size_t size);
    size_t size() const;
    bool contains(const Blob& key) const;

private:
    mutable std::mutex m_lock;
    VectorCacheFlattener m_flattener;
    BlobCache m_cache;
    CacheObserver m_observer;
};

// The process-wide cache, set up on first use. Its cache file path is empty, so nothing is
// read from or written to disk.
ShaderCache& shaderCache();

// The two callbacks handed to a host EGL that offers the blob-cache extension.
void blobCacheSet(const void* key, ssize_t keySize, const void* value, ssize_t valueSize);
ssize_t blobCacheGet(const void* key, ssize_t keySize, void* value, ssize_t valueSize);

}  // namespace nimbrel::egl
