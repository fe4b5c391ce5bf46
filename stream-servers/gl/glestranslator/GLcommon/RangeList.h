#pragma once

#include <cstddef>
#include <vector>

// The bytes from `start` up to, not including, `end`; `size` is always end - start.
class Range {
public:
    Range() = default;
    Range(int start, int size) : m_start(start), m_end(start + size), m_size(size) {}

    int getStart() const { return m_start; }
    int getEnd() const { return m_end; }
    int getSize() const { return m_size; }
    void setRange(int start, int size) {
        m_start = start;
        m_end = start + size;
        m_size = size;
    }
    bool isEmpty() const { return m_size == 0; }

    // True, with the common part, when the two share at least one byte.
    bool intersect(const Range& other, Range& result) const;
    // True, with the covering range, when the two overlap or touch and the cover is not empty.
    bool unite(const Range& other, Range& result) const;

    bool operator==(const Range& other) const {
        return m_start == other.m_start && m_end == other.m_end;
    }

private:
    int m_start = 0;
    int m_end = 0;
    int m_size = 0;
};

// Ranges in no particular order; they may overlap unless just coalesced.
class RangeList {
public:
    void add(const Range& range);
    void addAll(const RangeList& list);
    // Removes the range's bytes, appending what was removed to `removed`.
    void remove(const Range& range, RangeList& removed);
    void removeAll(const RangeList& list, RangeList& removed);
    // Merges entries until no two overlap or touch.
    void coalesce();
    int count() const { return static_cast<int>(m_list.size()); }
    bool isEmpty() const { return m_list.empty(); }
    void clear() { m_list.clear(); }
    // An index not below the count changes nothing.
    void removeAt(unsigned int index);
    const Range& operator[](unsigned int index) const { return m_list[index]; }
    const std::vector<Range>& ranges() const { return m_list; }

private:
    std::vector<Range> m_list;
};

// Byte ranges kept sorted, with no two entries overlapping or touching. At most kMaxEntries are
// kept: past that, neighbours are merged across their gaps, so the set may grow to cover bytes
// that were never added (its users must tolerate a superset). Adding and claiming cost a binary
// search plus the entries they touch.
class RangeSet {
public:
    static constexpr size_t kMaxEntries = 256;

    void add(const Range& range) {
        // The usual cases, inline: bytes at or past the start of the last entry, as a buffer
        // written front to back gives them. A rewrite of bytes still pending there changes
        // nothing, a range reaching into or touching it extends it, one past it follows it.
        if (!m_ranges.empty() && m_ranges.back().getStart() <= range.getStart()) {
            Range& last = m_ranges.back();
            if (range.getEnd() <= last.getEnd()) return;
            if (range.getStart() <= last.getEnd()) {
                last.setRange(last.getStart(), range.getEnd() - last.getStart());
                return;
            }
            if (!range.isEmpty() && m_ranges.size() < kMaxEntries) {
                // Made in place from its fields: a copy of the caller's object, just written
                // field by field, would stall on reading it back whole.
                m_ranges.emplace_back(range.getStart(), range.getSize());
                return;
            }
        }
        addRange(range);
    }
    // Moves the bytes of `requested` that are in the set into `result`, merged.
    void claim(const RangeList& requested, RangeList& result);
    void clear() { m_ranges.clear(); }
    bool isEmpty() const { return m_ranges.empty(); }
    size_t count() const { return m_ranges.size(); }
    const std::vector<Range>& ranges() const { return m_ranges; }

private:
    void addRange(const Range& range);
    void bound();

    std::vector<Range> m_ranges;
};
