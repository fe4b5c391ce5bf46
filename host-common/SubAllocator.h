#pragma once

#include <cstdint>
#include <vector>

#include "base/Stream.h"

namespace tavoro::base {

// Hands out page-granular pieces of one host memory region that the caller owns: best fit, cut
// from the end of the chosen free piece, neighbours merged on free. Its bookkeeping is saved and
// restored so that a restored region hands out the same offsets. Takes no lock: the owner
// serialises calls.
class SubAllocator {
public:
    // `region` may be null for a loader that reads the bookkeeping before the memory exists;
    // rebaseAfterLoad then gives it the memory before anything is allocated.
    SubAllocator(void* region, uint64_t totalSize, uint64_t pageSize);

    SubAllocator(const SubAllocator&) = delete;
    SubAllocator& operator=(const SubAllocator&) = delete;

    // Null for size 0 or when nothing fits.
    void* alloc(size_t size);
    // The piece [offset, offset + size rounded up to pages) when it lies in one free piece.
    void* allocAtOffset(size_t size, uint64_t offset);
    // True when a piece starting at `ptr` was freed.
    bool free(void* ptr);
    // The size of the allocated piece that starts at `offset`, or 0 when none starts there.
    uint64_t allocatedSizeAt(uint64_t offset) const;
    void releaseAll();
    bool isEmpty() const { return mAllocationCount == 0; }
    uint64_t offsetOf(const void* ptr) const {
        return static_cast<uint64_t>(static_cast<const char*>(ptr) - mBase);
    }

    bool save(Stream* stream) const;
    // False, with an error line and the allocator left as one free piece, when the saved records
    // do not tile this region or the stream ends first. Records take memory only as they arrive;
    // the saved capacity is a hint, kept up to twice the records.
    bool load(Stream* stream);
    bool rebaseAfterLoad(void* newRegion);

    uint64_t totalSize() const { return mTotalSize; }
    uint64_t pageSize() const { return mPageSize; }
    uint32_t allocationCount() const { return mAllocationCount; }
    size_t recordCount() const { return mRecords.size(); }
    size_t recordCapacity() const { return mCapacity; }

private:
    static constexpr uint64_t kFreeBit = uint64_t(1) << 63;
    static constexpr uint64_t kSizeMask = kFreeBit - 1;
    static constexpr size_t kInitialCapacity = 32;

    struct Block {
        uint64_t offset;
        uint64_t sizeField;  // bits 0-62 size, bit 63 free
        uint64_t size() const { return sizeField & kSizeMask; }
        bool isFree() const { return (sizeField & kFreeBit) != 0; }
    };

    void ensureCapacity(size_t needed, size_t grownTo);
    void reset(uint64_t freeSize);
    // Null when the size rounds past what the region can hold.
    bool alignedSize(size_t size, uint64_t* aligned) const;

    char* mRegion;
    uint64_t mTotalSize;
    uint64_t mPageSize;
    char* mBase;
    char* mEnd;
    std::vector<Block> mRecords;
    size_t mCapacity = kInitialCapacity;  // the saved form keeps the record array's capacity
    uint64_t mResetSize;
    uint32_t mAllocationCount = 0;
};

}  // namespace tavoro::base
