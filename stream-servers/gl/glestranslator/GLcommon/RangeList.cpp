#include "stream-servers/gl/glestranslator/GLcommon/RangeList.h"

#include <algorithm>

bool Range::intersect(const Range& other, Range& result) const {
    const int a = m_start, b = m_end, c = other.m_start, d = other.m_end;
    if (d < a || b < c) return false;
    const int start = std::max(a, c);
    const int end = std::min(b, d);
    if (start == end) return false;  // only touching
    result.setRange(start, end - start);
    return true;
}

bool Range::unite(const Range& other, Range& result) const {
    const int a = m_start, b = m_end, c = other.m_start, d = other.m_end;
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
    for (const Range& range : list.m_list) add(range);
}

void RangeList::remove(const Range& range, RangeList& removed) {
    if (range.isEmpty()) return;
    for (size_t i = 0; i < m_list.size();) {
        const Range entry = m_list[i];
        Range common;
        if (!entry.intersect(range, common)) {
            ++i;
            continue;
        }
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
    bool merged = true;
    while (merged && m_list.size() >= 2) {
        merged = false;
        for (size_t p = 0; p < m_list.size() && !merged; ++p) {
            for (size_t q = p + 1; q < m_list.size(); ++q) {
                Range cover;
                if (m_list[p].unite(m_list[q], cover)) {
                    m_list[p] = cover;
                    m_list.erase(m_list.begin() + static_cast<long>(q));
                    merged = true;
                    break;
                }
            }
        }
    }
}

void RangeList::removeAt(unsigned int index) {
    if (index < m_list.size()) m_list.erase(m_list.begin() + index);
}
