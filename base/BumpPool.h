#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

namespace tavoro::base {

// Allocation interface of the generated stream readers. Memory it hands out stays valid until the
// allocator releases everything at once; callers never free single allocations.
class Allocator {
public:
    virtual ~Allocator() {}
    virtual void* alloc(size_t wantedSize) = 0;
};

// Largest single request a pool accepts; larger ones get null and an error line.
inline constexpr size_t kMaxBumpAllocation = 256u << 20;
// Largest block a pool grows to; demand beyond it keeps going to the heap.
inline constexpr size_t kMaxBumpBlockBytes = 512u << 20;
// A pool grown beyond its first block drops back after this many releases in a row whose
// demand was at most a quarter of the block.
inline constexpr uint32_t kQuietReleasesBeforeShrink = 256;

// Bump allocator: every request, padded to a multiple of 8, is taken from one 8-byte aligned block
// by moving a position; a request that does not fit goes to the heap and makes the next
// releaseAll replace the block by one of twice the bytes requested in the cycle.
class BumpPool final : public Allocator {
public:
    explicit BumpPool(size_t blockBytes = 4096);
    ~BumpPool() override;

    BumpPool(const BumpPool&) = delete;
    BumpPool& operator=(const BumpPool&) = delete;

    // A request of 0 bytes returns the current position without taking space.
    [[gnu::always_inline]] void* alloc(size_t wantedSize) override {
        if (wantedSize > kMaxBumpAllocation) [[unlikely]] {
            return refuse(wantedSize);
        }
        const uint64_t wanted = (static_cast<uint64_t>(wantedSize) + 7) & ~uint64_t{7};
        mTotalWanted += wanted;
        if (mPosition + wanted <= mBlockBytes) [[likely]] {
            void* result = reinterpret_cast<char*>(mBlock.get()) + mPosition;
            mPosition += wanted;
            return result;
        }
        return allocOverflow(wanted);
    }

    // Releases every allocation at once. Inline for the usual case, a block at its first size
    // that is not to grow: only the counts restart.
    void releaseAll() {
        if (!mGrowAtRelease && mBlockBytes <= mFirstBlockBytes) [[likely]] {
            mPosition = 0;
            mTotalWanted = 0;
            mQuietReleases = 0;
            mQuietPeak = 0;
            return;
        }
        resizeAtRelease();
    }

    size_t blockBytes() const { return mBlockBytes; }
    size_t overflowCount() const { return mOverflow.size(); }
    bool growsAtRelease() const { return mGrowAtRelease; }

private:
    void* refuse(size_t wantedSize);
    void* allocOverflow(uint64_t wanted);
    void replaceBlock(uint64_t bytes);
    void freeOverflow();
    // releaseAll() of a block that grows or may shrink back.
    void resizeAtRelease();

    std::unique_ptr<uint64_t[]> mBlock;
    uint64_t mBlockBytes = 0;
    std::unordered_set<void*> mOverflow;
    uint64_t mPosition = 0;
    uint64_t mTotalWanted = 0;
    bool mGrowAtRelease = false;
    // Shrinking back after a spike.
    uint64_t mFirstBlockBytes = 0;
    uint64_t mQuietPeak = 0;
    uint32_t mQuietReleases = 0;
};

}  // namespace tavoro::base
