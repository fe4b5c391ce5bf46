/*
 * Stores byte-blob pairs in a bounded in-memory cache and converts that cache to and from one
 * contiguous, checksummed image. Calls from the host arrive at blobCacheSet and blobCacheGet, go
 * to the single ShaderCache and take its lock before they touch the entries. The flattener writes
 * and parses images, and entrySize gives both directions the same entry length. When told of a
 * change, the observer may have the flattener build an image, which it queues under a second mutex
 * of its own. It ignores changes until the constructor has finished preloading.
 */
#include "stream-servers/gl/glestranslator/EGL/ShaderCache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/Crc32.h"
#include "base/Tracing.h"

namespace nimbrel::egl {

namespace {

void putLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getLe32(const uint8_t* at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
    return value;
}

// 8 + K + V rounded up to a multiple of 4, in 64 bits.
uint64_t entrySize(uint64_t keySize, uint64_t valueSize) {
    // The 11 is the 8 bytes of the two length words plus 3 for rounding up: a 3-byte key and a
    // 6-byte value give 20, which is 17 bytes used and 3 of padding. Two 32-bit lengths cannot
    // wrap a 64-bit sum, and the bounds check in handleUnflatten relies on that.
    return (keySize + valueSize + 11) & ~uint64_t{3};
}

}  // namespace

// ---- Flat image.

size_t VectorCacheFlattener::getFlattenedSize(const BlobCache& cache) {
    uint64_t size = kFlatImageMinSize;
    cache.forEach([&](const Blob& key, const Blob& value) { size += entrySize(key.size(), value.size()); });
    return static_cast<size_t>(size);
}

// The CRC goes right after the last entry, while handleUnflatten looks for it in the last 4 bytes,
// so size has to equal getFlattenedSize for the image to read back. On false, the buffer may
// already hold a header and some entries.
bool VectorCacheFlattener::handleFlatten(const BlobCache& cache, void* buffer, size_t size) {
    ScopedTrace trace("shaderCache handleFlatten");
    if (size < kFlatImageMinSize) return false;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const uint64_t count = cache.size();
    putLe32(bytes, static_cast<uint32_t>(count));
    putLe32(bytes + 4, static_cast<uint32_t>(count >> 32));
    putLe32(bytes + 8, 0);
    putLe32(bytes + 12, 0);
    uint64_t offset = kFlatImageHeaderSize;
    bool fits = true;
    cache.forEach([&](const Blob& key, const Blob& value) {
        if (!fits) return;
        const uint64_t length = entrySize(key.size(), value.size());
        // The last 4 bytes are kept for the CRC. The subtraction cannot wrap, because size is at
        // least 20 here.
        if (offset + length > size - 4) {
            fprintf(stderr, "%s not enough room in buffer\n", "handleFlatten");
            fits = false;
            return;
        }
        uint8_t* at = bytes + offset;
        putLe32(at, static_cast<uint32_t>(key.size()));
        putLe32(at + 4, static_cast<uint32_t>(value.size()));
        if (!key.empty()) memcpy(at + 8, key.data(), key.size());
        if (!value.empty()) memcpy(at + 8 + key.size(), value.data(), value.size());
        const uint64_t used = 8 + key.size() + value.size();
        // The padding is covered by the CRC and the caller's buffer may hold anything, so it has
        // to be zeroed for equal entries to give equal images.
        memset(at + used, 0, static_cast<size_t>(length - used));
        offset += length;
    });
    if (!fits) return false;
    putLe32(bytes + offset, tavoro::base::crc32(bytes, static_cast<size_t>(offset)));
    return true;
}

// Entries are added to what the cache already holds, as nothing is cleared first. The count in the
// header is not consulted: the walk ends where the CRC begins.
bool VectorCacheFlattener::handleUnflatten(BlobCache& cache, const void* buffer, size_t size) {
    if (size < kFlatImageMinSize) {
        fprintf(stderr, "Error: shader cache image of %zu bytes is shorter than its header\n",
                size);
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const uint64_t end = size - 4;
    const uint32_t stored = getLe32(bytes + end);
    const uint32_t computed = tavoro::base::crc32(bytes, static_cast<size_t>(end));
    if (stored != computed) {
        fprintf(stderr, "Error: CRC wrong (%d v %d)\n", static_cast<int>(stored),
                static_cast<int>(computed));
        return false;
    }
    uint64_t offset = kFlatImageHeaderSize;
    while (offset < end) {
        if (offset + 8 > end) {
            fprintf(stderr, "%s: current entry overflows buffer\n", "handleUnflatten");
            break;
        }
        const uint64_t keySize = getLe32(bytes + offset);
        const uint64_t valueSize = getLe32(bytes + offset + 4);
        const uint64_t length = entrySize(keySize, valueSize);
        // A value length of 0xFFFFFFF8 with a 2-byte key gives 0x100000004 here and is refused. A
        // 32-bit sum would wrap to 4 and let the copy below run past the buffer.
        if (offset + length > end) {
            fprintf(stderr, "%s: current entry overflows buffer\n", "handleUnflatten");
            break;
        }
        const uint8_t* key = bytes + offset + 8;
        cache.put(Blob(key, key + keySize), Blob(key + keySize, key + keySize + valueSize));
        offset += length;
    }
    return true;
}

// ---- Observer.

CacheObserver::CacheObserver(BlobCache* cache, std::string cacheFile, std::string backupFile)
    : m_cache(cache), m_cacheFile(std::move(cacheFile)), m_backupFile(std::move(backupFile)) {}

size_t CacheObserver::queuedImages() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waiting.size();
}

void CacheObserver::cacheChanged(bool forceFlatten) {
    if (m_cacheFile.empty() || m_loading) return;
    std::error_code error;
    const bool fileExists = std::filesystem::exists(m_cacheFile, error);
    ++m_changeCount;
    // With the interval of 500, changes 500, 1000 and so on get through. A forced one passes at
    // any count and, once its image is queued, restarts the count.
    if (m_changeCount % m_flattenInterval != 0 && !forceFlatten) return;
    ScopedTrace trace("shaderCache flatten");
    if (fileExists && !m_backupFile.empty()) {
        std::filesystem::copy_file(m_cacheFile, m_backupFile,
                                   std::filesystem::copy_options::overwrite_existing, error);
        if (error) fprintf(stderr, "failed to backup cache file: %s\n", error.message().c_str());
    }
    BlobCache::CacheFlattener* flattener = m_cache->flattener();
    const size_t size = flattener ? flattener->getFlattenedSize(*m_cache) : 0;
    if (size == 0) {
        fprintf(stderr, "Cache changed but size is 0, skipping flattening.\n");
        return;
    }
    Image image{std::make_unique<uint8_t[]>(size), size};
    if (flattener->handleFlatten(*m_cache, image.bytes.get(), size)) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_waiting.push_back(std::move(image));
        }
        m_cv.notify_one();
        if (forceFlatten) m_changeCount = 0;
    } else {
        fprintf(stderr, "%s: flattening failed, not saving shaders\n", "cacheChanged");
    }
    if (fileExists && !m_backupFile.empty()) {
        std::filesystem::remove(m_backupFile, error);
        if (error) {
            fprintf(stderr, "%s: failed to remove fallback shader cache: %s\n", "cacheChanged",
                    error.message().c_str());
        }
    }
}

// ---- The locked cache.

ShaderCache::ShaderCache(std::string cacheFile)
    : m_cache(kShaderCacheMaxEntries, &m_flattener),
      m_observer(&m_cache, cacheFile, cacheFile.empty() ? std::string() : cacheFile + ".bak") {
    m_cache.setObserver(&m_observer);
    std::error_code error;
    if (!cacheFile.empty() && std::filesystem::exists(cacheFile, error)) {
        const auto fileSize = std::filesystem::file_size(cacheFile, error);
        // On an error file_size returns the largest possible value, so the file is not opened and
        // that size never reaches the vector below.
        FILE* file = error ? nullptr : fopen(cacheFile.c_str(), "rb");
        if (!file) {
            fprintf(stderr, "failed to open shader cache file (%d)\n", errno);
        } else {
            std::vector<uint8_t> image(static_cast<size_t>(fileSize));
            if (fread(image.data(), 1, image.size(), file) == image.size()) {
                m_flattener.handleUnflatten(m_cache, image.data(), image.size());
            }
            fclose(file);
        }
    } else {
        fprintf(stderr, "Not preloading shader cache.\n");
    }
    // Reached on each path, a missing or refused file included. Until this call cacheChanged
    // returns at once, so preloaded entries are neither counted nor flattened.
    m_observer.setLoading(false);
}

void ShaderCache::set(const void* key, ssize_t keySize, const void* value, ssize_t valueSize) {
    if (!key || !value || keySize < 0 || valueSize < 0) return;
    const auto* k = static_cast<const uint8_t*>(key);
    const auto* v = static_cast<const uint8_t*>(value);
    std::lock_guard<std::mutex> guard(m_lock);
    m_cache.put(Blob(k, k + keySize), Blob(v, v + valueSize));
}

// A lookup also marks the entry as recently used, so even a read changes the cache and needs the
// lock. The copy stays under it too, because value points at a blob that another thread's set
// could replace or evict. An entry with an empty value returns 0, the same as a missing key.
ssize_t ShaderCache::get(const void* key, ssize_t keySize, void* out, ssize_t outSize) {
    if (!key || keySize < 0) return 0;
    const auto* k = static_cast<const uint8_t*>(key);
    std::lock_guard<std::mutex> guard(m_lock);
    const Blob* value = nullptr;
    if (!m_cache.get(Blob(k, k + keySize), &value)) return 0;
    const auto length = static_cast<ssize_t>(value->size());
    if (out && outSize >= length && length > 0) memcpy(out, value->data(), value->size());
    return length;
}

std::vector<uint8_t> ShaderCache::flatten() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Measuring and filling happen under one lock, so no entry can be added in between and the
    // size is exact.
    std::vector<uint8_t> image(m_flattener.getFlattenedSize(m_cache));
    if (!m_flattener.handleFlatten(m_cache, image.data(), image.size())) image.clear();
    return image;
}

bool ShaderCache::unflatten(const void* buffer, size_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_flattener.handleUnflatten(m_cache, buffer, size);
}

size_t ShaderCache::size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cache.size();
}

bool ShaderCache::contains(const Blob& key) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cache.contains(key);
}

ShaderCache& shaderCache() {
    static ShaderCache* cache = new ShaderCache();  // process lifetime; callbacks may come late
    return *cache;
}

// The blob-cache callbacks carry no user pointer, so they reach their cache through the
// process-wide instance.
void blobCacheSet(const void* key, ssize_t keySize, const void* value, ssize_t valueSize) {
    shaderCache().set(key, keySize, value, valueSize);
}

ssize_t blobCacheGet(const void* key, ssize_t keySize, void* value, ssize_t valueSize) {
    return shaderCache().get(key, keySize, value, valueSize);
}

}  // namespace nimbrel::egl
