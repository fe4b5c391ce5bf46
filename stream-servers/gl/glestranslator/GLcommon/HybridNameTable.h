#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

// A map from an unsigned key to a value, split at kDenseLimit: smaller keys live in a vector
// indexed by the key (each slot with a live flag), larger ones in a hash map. Setting a key at
// or past the vector's end grows it to 2 x key + 2 slots; so does a lookup made in order to
// change the entry. The vector never shrinks.
template <class T>
class HybridNameTable {
public:
    static constexpr uint64_t kDenseLimit = 10000;

    void set(uint64_t key, T value) {
        if (key < kDenseLimit) {
            growFor(key);
            m_dense[key] = Slot{true, std::move(value)};
        } else {
            m_sparse[key] = std::move(value);
        }
    }

    // A plain lookup: null when absent.
    const T* find(uint64_t key) const {
        if (key < kDenseLimit) {
            return key < m_dense.size() && m_dense[key].live ? &m_dense[key].value : nullptr;
        }
        auto it = m_sparse.find(key);
        return it == m_sparse.end() ? nullptr : &it->second;
    }

    // A lookup in order to change the entry: grows the vector like set; null when absent.
    T* findForChange(uint64_t key) {
        if (key < kDenseLimit) {
            growFor(key);
            return m_dense[key].live ? &m_dense[key].value : nullptr;
        }
        auto it = m_sparse.find(key);
        return it == m_sparse.end() ? nullptr : &it->second;
    }

    void remove(uint64_t key) {
        if (key < kDenseLimit) {
            if (key < m_dense.size()) m_dense[key] = Slot{};
        } else {
            m_sparse.erase(key);
        }
    }

    size_t denseSlots() const { return m_dense.size(); }
    size_t sparseCount() const { return m_sparse.size(); }

private:
    struct Slot {
        bool live = false;
        T value{};
    };

    void growFor(uint64_t key) {
        if (key >= m_dense.size()) m_dense.resize(2 * key + 2);
    }

    std::vector<Slot> m_dense;
    std::unordered_map<uint64_t, T> m_sparse;
};
