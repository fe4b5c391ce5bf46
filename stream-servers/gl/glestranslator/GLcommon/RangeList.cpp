/*
 * Does the interval arithmetic for half-open byte ranges and for two containers of them. RangeList
 * takes entries in any order and sorts only when coalesced, so its removal has to visit every
 * entry. RangeSet keeps its entries sorted and apart after each change, which is what lets adding
 * and claiming find their place by binary search. Claimed bytes leave the set and go into a
 * RangeList. When the set grows past its limit, neighbours are merged and exactness is given up
 * for a bounded size.
 */
#include "stream-servers/gl/glestranslator/GLcommon/RangeList.h"

#include <algorithm>

bool Range::intersect(const Range& other, Range& result) const {
    // All four ends are copied before `result` is written, so `result` may be one of the two
    // operands. When the answer is false, `result` is left as it was.
    const int a = m_start, b = m_end, c = other.m_start, d = other.m_end;
    if (d < a || b < c) return false;
    const int start = std::max(a, c);
    const int end = std::min(b, d);
    // Touching ranges get past the test above: [0, 10) and [10, 15) give start = end = 10. An
    // empty range lying inside the other ends here too.
    if (start == end) return false;  // only touching
    result.setRange(start, end - start);
    return true;
}

bool Range::unite(const Range& other, Range& result) const {
    const int a = m_start, b = m_end, c = other.m_start, d = other.m_end;
    // The comparisons are strict so that touching ranges join: [0, 4) and [4, 8) become [0, 8),
    // while a gap of one byte refuses.
    if (d < a || b < c) return false;
    const int start = std::min(a, c);
    const int end = std::max(b, d);
    if (start == end) return false;
    result.setRange(start, end - start);
    return true;
}

void RangeList::add(const Range& range) {
    if (!range.isEmpty()) m_list.push_back(range);
}

void RangeList::addAll(const RangeList& list) {
    // `list` must be a different object, since growing m_list would invalidate the iterators of
    // this loop.
    for (const Range& range : list.m_list) add(range);
}

void RangeList::remove(const Range& range, RangeList& removed) {
    if (range.isEmpty()) return;
    for (size_t i = 0; i < m_list.size();) {
        // A copy, because the entry is erased below while its ends are still needed. Removing [4,
        // 6) from [0, 10) leaves [0, 4) and [6, 10) in the list and appends [4, 6) to `removed`.
        // Bytes held by two overlapping entries are appended once for each.
        const Range entry = m_list[i];
        Range common;
        if (!entry.intersect(range, common)) {
            ++i;
            continue;
        }
        // The index is not advanced after an erase. Pieces put at the front may shift entries
        // already passed back to position i, but neither they nor the pieces meet the range any
        // more, so they are stepped over and the loop ends.
        m_list.erase(m_list.begin() + static_cast<long>(i));
        if (entry.getStart() < common.getStart()) {
            m_list.insert(m_list.begin(),
                          Range(entry.getStart(), common.getStart() - entry.getStart()));
        }
        if (entry.getEnd() > common.getEnd()) {
            m_list.insert(m_list.begin(), Range(common.getEnd(), entry.getEnd() - common.getEnd()));
        }
        removed.add(common);
    }
}

void RangeList::removeAll(const RangeList& list, RangeList& removed) {
    for (const Range& range : list.m_list) remove(range, removed);
}

void RangeList::coalesce() {
    // Sorted by start, every entry that overlaps or touches the one being built joins it.
    if (m_list.size() < 2) return;
    std::sort(m_list.begin(), m_list.end(), [](const Range& a, const Range& b) {
        return a.getStart() < b.getStart() ||
               (a.getStart() == b.getStart() && a.getEnd() < b.getEnd());
    });
    // Entries up to `out` are finished, except that the one at `out` may still grow. Since `out`
    // stays below i, writing there cannot overwrite an entry not yet read. [6, 9), [0, 4), [4, 6)
    // sort and then fold into [0, 9).
    size_t out = 0;
    for (size_t i = 1; i < m_list.size(); ++i) {
        Range cover;
        if (m_list[out].unite(m_list[i], cover)) {
            m_list[out] = cover;
        } else {
            m_list[++out] = m_list[i];
        }
    }
    m_list.resize(out + 1);
}

void RangeList::removeAt(unsigned int index) {
    if (index < m_list.size()) m_list.erase(m_list.begin() + index);
}

// ---- RangeSet.

namespace {

// The first entry that ends at or after `start`: it is the first that can touch a range
// beginning there.
std::vector<Range>::iterator firstReaching(std::vector<Range>& ranges, int start) {
    // The search by end is valid because entries that are sorted by start and do not overlap are
    // sorted by end as well.
    return std::lower_bound(ranges.begin(), ranges.end(), start,
                            [](const Range& r, int at) { return r.getEnd() < at; });
}

}  // namespace

void RangeSet::addRange(const Range& range) {
    if (range.isEmpty()) return;
    auto first = firstReaching(m_ranges, range.getStart());
    int start = range.getStart();
    int end = range.getEnd();
    // Already inside one entry: the usual rewrite of bytes still pending.
    if (first != m_ranges.end() && first->getStart() <= start && end <= first->getEnd()) return;
    auto last = first;
    // Takes in every entry the range overlaps or touches. With [0, 4), [8, 12), [20, 24) in the
    // set, adding [4, 9) joins the first two into [0, 12) and stops at 20.
    while (last != m_ranges.end() && last->getStart() <= end) {
        start = std::min(start, last->getStart());
        end = std::max(end, last->getEnd());
        ++last;
    }
    const Range merged(start, end - start);
    if (first == last) {
        // Nothing was touched, so the range goes in front of the first entry beyond it, which
        // keeps the order. This is the only path here that raises the count, hence the limit
        // check.
        m_ranges.insert(first, merged);
        if (m_ranges.size() > kMaxEntries) bound();
        return;
    }
    *first = merged;
    m_ranges.erase(first + 1, last);
}

void RangeSet::bound() {
    // Halve the entry count: each pair of neighbours becomes the range covering both.
    size_t out = 0;
    for (size_t i = 0; i < m_ranges.size(); i += 2, ++out) {
        if (i + 1 < m_ranges.size()) {
            // [0, 4) and [10, 12) become [0, 12), which adds bytes 4 to 9. The gaps between pairs
            // remain, so the entries stay sorted and apart; an odd last entry is carried over, and
            // 257 entries become 129.
            const int start = m_ranges[i].getStart();
            m_ranges[out] = Range(start, m_ranges[i + 1].getEnd() - start);
        } else {
            m_ranges[out] = m_ranges[i];
        }
    }
    m_ranges.resize(out);
}

void RangeSet::claim(const RangeList& requested, RangeList& result) {
    for (const Range& r : requested.ranges()) {
        if (m_ranges.empty()) break;
        if (r.isEmpty()) continue;
        // Entries ending at r's start only touch it.
        auto first = std::upper_bound(m_ranges.begin(), m_ranges.end(), r.getStart(),
                                      [](int at, const Range& e) { return at < e.getEnd(); });
        auto last = first;
        while (last != m_ranges.end() && last->getStart() < r.getEnd()) {
            Range common;
            if (last->intersect(r, common)) result.add(common);
            ++last;
        }
        if (first == last) continue;
        // What is left of the first and the last entry met, outside r.
        Range pieces[2];
        // Both pieces can come from one entry: claiming [4, 6) from [0, 10) leaves [0, 4) and [6,
        // 10), so a claim can raise the count by one.
        int n = 0;
        if (first->getStart() < r.getStart()) {
            pieces[n++] = Range(first->getStart(), r.getStart() - first->getStart());
        }
        // Refers into m_ranges, so it has to be used before the erase below.
        const Range& tail = *(last - 1);
        if (tail.getEnd() > r.getEnd()) {
            pieces[n++] = Range(r.getEnd(), tail.getEnd() - r.getEnd());
        }
        auto at = m_ranges.erase(first, last);
        m_ranges.insert(at, pieces, pieces + n);
    }
    // Done after the loop, so that gap bytes brought in by merging are not handed to a later
    // requested range.
    if (m_ranges.size() > kMaxEntries) bound();
    result.coalesce();
}
