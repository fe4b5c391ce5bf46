#include "host-common/SubAllocator.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/Log.h"
#include "base/StringFormat.h"
#include "host-common/CheckedStreamReader.h"

namespace tavoro::base {

SubAllocator::SubAllocator(void* region, uint64_t totalSize, uint64_t pageSize)
    : mRegion(static_cast<char*>(region)),
      mTotalSize(totalSize),
      mPageSize(pageSize == 0 ? 1 : pageSize),
      mBase(mRegion),
      mEnd(mRegion ? mRegion + totalSize : nullptr),
      mResetSize(totalSize) {
    reset(totalSize);
}

void SubAllocator::reset(uint64_t freeSize) {
    mRecords.clear();
    mRecords.push_back({0, freeSize | kFreeBit});
    mCapacity = kInitialCapacity;
    mAllocationCount = 0;
}

void SubAllocator::releaseAll() {
    reset(mResetSize);
}

bool SubAllocator::alignedSize(size_t size, uint64_t* aligned) const {
    const uint64_t pages = size / mPageSize + (size % mPageSize != 0 ? 1 : 0);
    if (pages > mTotalSize / mPageSize + 1) {
        return false;  // larger than the region whatever the rounding
    }
    *aligned = pages * mPageSize;
    return true;
}

void SubAllocator::ensureCapacity(size_t needed, size_t grownTo) {
    // Only the saved form keeps the capacity; the vector grows by itself.
    if (needed > mCapacity) {
        mCapacity = grownTo > needed ? grownTo : needed;
    }
}

void* SubAllocator::alloc(size_t size) {
    uint64_t aligned = 0;
    if (size == 0 || mRecords.empty() || !alignedSize(size, &aligned)) {
        return nullptr;
    }
    size_t best = mRecords.size();
    for (size_t i = 0; i < mRecords.size(); ++i) {
        const Block& block = mRecords[i];
        if (block.isFree() && block.size() >= aligned &&
            (best == mRecords.size() || block.size() < mRecords[best].size())) {
            best = i;
        }
    }
    if (best == mRecords.size()) {
        return nullptr;
    }
    uint64_t offset = mRecords[best].offset;
    if (mRecords[best].size() == aligned) {
        mRecords[best].sizeField = aligned;
    } else {
        if (mRecords.size() == mCapacity) {
            ensureCapacity(mCapacity + 1, mRecords.size() * 2);
        }
        const uint64_t remaining = mRecords[best].size() - aligned;
        mRecords[best].sizeField = remaining | kFreeBit;
        offset += remaining;
        mRecords.insert(mRecords.begin() + static_cast<ptrdiff_t>(best) + 1, {offset, aligned});
    }
    ++mAllocationCount;
    return mBase + offset;
}

void* SubAllocator::allocAtOffset(size_t size, uint64_t offset) {
    uint64_t aligned = 0;
    if (size == 0 || !alignedSize(size, &aligned) || offset > mTotalSize ||
        aligned > mTotalSize - offset) {
        return nullptr;
    }
    const uint64_t end = offset + aligned;
    for (size_t i = 0; i < mRecords.size(); ++i) {
        const Block block = mRecords[i];
        if (block.size() == 0) {
            break;
        }
        const uint64_t blockEnd = block.offset + block.size();
        if (!block.isFree() || offset < block.offset || end > blockEnd) {
            continue;
        }
        const bool head = offset > block.offset;
        const bool tail = end < blockEnd;
        const size_t added = (head ? 1 : 0) + (tail ? 1 : 0);
        if (mRecords.size() + added > mCapacity) {
            ensureCapacity(mRecords.size() + added,
                           added == 2 ? (mCapacity + 1) * 2 : mCapacity * 2);
        }
        std::vector<Block> pieces;
        if (head) pieces.push_back({block.offset, (offset - block.offset) | kFreeBit});
        pieces.push_back({offset, aligned});
        if (tail) pieces.push_back({end, (blockEnd - end) | kFreeBit});
        mRecords.erase(mRecords.begin() + static_cast<ptrdiff_t>(i));
        mRecords.insert(mRecords.begin() + static_cast<ptrdiff_t>(i), pieces.begin(),
                        pieces.end());
        ++mAllocationCount;
        return mBase + offset;
    }
    return nullptr;
}

uint64_t SubAllocator::allocatedSizeAt(uint64_t offset) const {
    for (const Block& record : mRecords) {
        if (record.offset == offset) return record.isFree() ? 0 : record.size();
        if (record.offset > offset) break;
    }
    return 0;
}

bool SubAllocator::free(void* ptr) {
    if (!ptr) {
        return false;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
    const uintptr_t base = reinterpret_cast<uintptr_t>(mBase);
    const uintptr_t end = reinterpret_cast<uintptr_t>(mEnd);
    if (address < base || address > end) {
        const std::string text = formatString(
            "SubAllocator free: Out of range: 0x%" PRIxPTR " Range: 0x%" PRIxPTR " 0x%" PRIxPTR,
            address, base, end);
        std::fprintf(stderr, "%s: range check failed: [%s]\n", "rangeCheck", text.c_str());
    }
    const uint64_t offset = static_cast<uint64_t>(address - base);
    size_t i = 0;
    while (i < mRecords.size() && mRecords[i].offset != offset) {
        ++i;
    }
    if (i == mRecords.size() || mRecords[i].isFree()) {
        return false;
    }
    mRecords[i].sizeField |= kFreeBit;
    const bool nextFree = i + 1 < mRecords.size() && mRecords[i + 1].isFree();
    if (i > 0 && mRecords[i - 1].isFree()) {
        const size_t last = nextFree ? i + 1 : i;
        uint64_t merged = mRecords[i - 1].size();
        for (size_t j = i; j <= last; ++j) merged += mRecords[j].size();
        mRecords[i - 1].sizeField = merged | kFreeBit;
        mRecords.erase(mRecords.begin() + static_cast<ptrdiff_t>(i),
                       mRecords.begin() + static_cast<ptrdiff_t>(last) + 1);
    } else if (nextFree) {
        mRecords[i].sizeField = (mRecords[i].size() + mRecords[i + 1].size()) | kFreeBit;
        mRecords.erase(mRecords.begin() + static_cast<ptrdiff_t>(i) + 1);
    }
    --mAllocationCount;
    return true;
}

bool SubAllocator::save(Stream* stream) const {
    stream->writeBe32(static_cast<uint32_t>(mRecords.size()));
    stream->writeBe32(static_cast<uint32_t>(mCapacity));
    stream->writeBe64(mResetSize);
    for (const Block& block : mRecords) {
        stream->writeBe64(block.offset);
        stream->writeBe64(block.sizeField);
    }
    stream->writeBe64(mPageSize);
    stream->writeBe64(mTotalSize);
    stream->writeBe32(mAllocationCount);
    return true;
}

bool SubAllocator::load(Stream* stream) {
    reset(mTotalSize);
    mResetSize = mTotalSize;
    CheckedStreamReader in(stream);
    const uint32_t count = in.be32();
    const uint32_t capacity = in.be32();
    const uint64_t resetSize = in.be64();
    // Every record covers at least one byte of the region, so the region bounds the count.
    const uint64_t maxRecords = mTotalSize == 0 ? 1 : mTotalSize;
    if (!in.ok() || count == 0 || count > maxRecords || count > (1u << 24) ||
        resetSize > mTotalSize) {
        ERR("SubAllocator load: corrupt header: %u records, capacity %u, reset size %" PRIu64
            " in a region of %" PRIu64 " bytes%s",
            count, capacity, resetSize, mTotalSize, in.ok() ? "" : " (cut short)");
        return false;
    }
    // The records grow as they arrive: a count the stream does not back costs nothing.
    std::vector<Block> records;
    uint64_t expectedOffset = 0;
    uint32_t allocated = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Block block{in.be64(), in.be64()};
        if (!in.ok()) {
            ERR("SubAllocator load: %u records stored, the stream ends in record %u", count, i);
            return false;
        }
        // The records tile the region without gaps, in offset order.
        if (block.offset != expectedOffset || block.size() > mTotalSize - block.offset ||
            (block.size() == 0 && mTotalSize != 0)) {
            ERR("SubAllocator load: record %u {offset %" PRIu64 ", size %" PRIu64
                "} does not continue the region at %" PRIu64 " of %" PRIu64 " bytes",
                i, block.offset, block.size(), expectedOffset, mTotalSize);
            return false;
        }
        expectedOffset += block.size();
        if (!block.isFree()) ++allocated;
        records.push_back(block);
    }
    const uint64_t pageSize = in.be64();
    const uint64_t totalSize = in.be64();
    const uint32_t allocationCount = in.be32();
    if (!in.ok() || expectedOffset != mTotalSize || pageSize != mPageSize ||
        totalSize != mTotalSize || allocationCount != allocated) {
        ERR("SubAllocator load: records end at %" PRIu64 ", page size %" PRIu64
            ", total %" PRIu64 ", %u allocations (%u allocated records); this region has %" PRIu64
            " bytes in pages of %" PRIu64 "%s",
            expectedOffset, pageSize, totalSize, allocationCount, allocated, mTotalSize,
            mPageSize, in.ok() ? "" : " (cut short)");
        return false;
    }
    mRecords = std::move(records);
    // The saved capacity is only a hint: at most twice the records that arrived.
    const size_t hintCap = std::max<size_t>(kInitialCapacity, size_t(count) * 2);
    mCapacity = std::clamp<size_t>(capacity, count, std::max<size_t>(count, hintCap));
    mResetSize = resetSize;
    mAllocationCount = allocationCount;
    return true;
}

bool SubAllocator::rebaseAfterLoad(void* newRegion) {
    mRegion = static_cast<char*>(newRegion);
    mBase = mRegion;
    mEnd = mRegion ? mRegion + mTotalSize : nullptr;
    return true;
}

}  // namespace tavoro::base
