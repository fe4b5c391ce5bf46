#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <utility>

namespace tavoro::base {

// A bounded key-value cache that remembers the order of use. When it is full, putting a new
// entry first drops the least recently used tenth of it. Not thread-safe by itself.
template <class K, class V, class Less = std::less<K>>
class MruCache {
public:
    class MruCacheObserver {
    public:
        // An entry was inserted; `forceFlatten` when it replaced an existing one.
        virtual void cacheChanged(bool forceFlatten) = 0;
        virtual ~MruCacheObserver() = default;
    };

    class CacheFlattener {
    public:
        virtual size_t getFlattenedSize(const MruCache& cache) = 0;
        virtual bool handleFlatten(const MruCache& cache, void* buffer, size_t size) = 0;
        virtual bool handleUnflatten(MruCache& cache, const void* buffer, size_t size) = 0;
        virtual ~CacheFlattener() = default;
    };

    using Map = std::map<K, V, Less>;

    explicit MruCache(size_t maxEntries, CacheFlattener* flattener = nullptr)
        : m_maxEntries(maxEntries), m_flattener(flattener) {}

    // Inserts or replaces; the key becomes the most recently used. True when inserted.
    bool put(const K& key, V&& value) {
        if (m_maxEntries > 0 && m_recency.size() >= m_maxEntries) evict();
        bool replaced = false;
        auto found = m_entries.find(key);
        if (found == m_entries.end()) {
            m_recency.push_front(key);
            m_entries.emplace(key, Entry{std::move(value), m_recency.begin()});
        } else {
            m_recency.splice(m_recency.begin(), m_recency, found->second.recency);
            found->second.value = std::move(value);
            replaced = true;
        }
        if (m_observer) m_observer->cacheChanged(replaced);
        return true;
    }

    // The stored value, and the key becomes the most recently used; false when absent.
    bool get(const K& key, const V** value) {
        auto found = m_entries.find(key);
        if (found == m_entries.end()) return false;
        m_recency.splice(m_recency.begin(), m_recency, found->second.recency);
        *value = &found->second.value;
        return true;
    }

    bool contains(const K& key) const { return m_entries.count(key) != 0; }
    size_t size() const { return m_entries.size(); }
    size_t maxEntries() const { return m_maxEntries; }

    // Every entry in key order.
    template <class Fn>
    void forEach(Fn fn) const {
        for (const auto& [key, entry] : m_entries) fn(key, entry.value);
    }

    void setObserver(MruCacheObserver* observer) { m_observer = observer; }
    CacheFlattener* flattener() const { return m_flattener; }
    void setFlattener(CacheFlattener* flattener) { m_flattener = flattener; }

private:
    struct Entry {
        V value;
        typename std::list<K>::iterator recency;
    };

    // Drops least recently used keys until nine tenths of the count are left.
    void evict() {
        const size_t n = m_recency.size();
        size_t count = n;
        while (count > 0 && static_cast<double>(count) > 0.9 * static_cast<double>(n)) {
            m_entries.erase(m_recency.back());
            m_recency.pop_back();
            --count;
        }
    }

    std::map<K, Entry, Less> m_entries;
    size_t m_maxEntries;
    std::list<K> m_recency;  // most recently used first
    MruCacheObserver* m_observer = nullptr;
    CacheFlattener* m_flattener = nullptr;
};

}  // namespace tavoro::base
