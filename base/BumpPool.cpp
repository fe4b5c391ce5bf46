/*
 * Holds the slow paths of the pool: refused requests, heap overflow and the resizing of the block
 * between cycles. An overflow sets mGrowAtRelease, and the next releaseAll then comes through
 * resizeAtRelease, which resizes the block, frees the heap pieces and restarts the counts.
 */
#include "base/BumpPool.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/Log.h"

namespace tavoro::base {

// Rounds down to whole words: 4100 bytes give 4096. Below 8 the usable size is 0, yet one word is
// allocated.
BumpPool::BumpPool(size_t blockBytes)
    : mBlock(new uint64_t[std::max<size_t>(blockBytes / 8, 1)]),
      mBlockBytes(blockBytes / 8 * 8),
      mFirstBlockBytes(mBlockBytes) {}

BumpPool::~BumpPool() { freeOverflow(); }

void* BumpPool::refuse(size_t wantedSize) {
    ERR("BumpPool: refusing an allocation of %zu bytes (limit %zu)", wantedSize,
        kMaxBumpAllocation);
    return nullptr;
}

void* BumpPool::allocOverflow(uint64_t wanted) {
    // Set before malloc, so a failed request also makes the block grow.
    mGrowAtRelease = true;
    void* result = std::malloc(wanted);
    if (!result) {
        ERR("BumpPool: out of memory for %llu bytes", static_cast<unsigned long long>(wanted));
        return nullptr;
    }
    mOverflow.insert(result);
    return result;
}

void BumpPool::replaceBlock(uint64_t bytes) {
    if (bytes == mBlockBytes) {
        return;
    }
    // The old block is replaced only once the new one exists, so failure leaves a usable pool.
    uint64_t* block = new (std::nothrow) uint64_t[std::max<uint64_t>(bytes / 8, 1)];
    if (!block) {
        ERR("BumpPool: out of memory for a block of %llu bytes; keeping %llu",
            static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(mBlockBytes));
        return;
    }
    mBlock.reset(block);
    mBlockBytes = bytes;
}

void BumpPool::freeOverflow() {
    for (void* p : mOverflow) {
        std::free(p);
    }
    mOverflow.clear();
}

void BumpPool::resizeAtRelease() {
    mPosition = 0;
    if (mGrowAtRelease) {
        mGrowAtRelease = false;
        // Capping before doubling keeps the result within kMaxBumpBlockBytes.
        replaceBlock(std::min<uint64_t>(mTotalWanted, kMaxBumpBlockBytes / 2) * 2);
        freeOverflow();
        mQuietReleases = 0;
        mQuietPeak = 0;
    } else if (mBlockBytes > mFirstBlockBytes && mTotalWanted <= mBlockBytes / 4) {
        mQuietPeak = std::max(mQuietPeak, mTotalWanted);
        if (++mQuietReleases >= kQuietReleasesBeforeShrink) {
            replaceBlock(std::max(mFirstBlockBytes, mQuietPeak * 2));
            mQuietReleases = 0;
            mQuietPeak = 0;
        }
    } else {
        mQuietReleases = 0;
        mQuietPeak = 0;
    }
    mTotalWanted = 0;
}

}  // namespace tavoro::base
