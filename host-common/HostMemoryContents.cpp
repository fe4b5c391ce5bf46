#include "host-common/HostMemoryContents.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/AlignedAlloc.h"
#include "base/Stream.h"

namespace tavoro::emulation {

void* allocateHostPages(uint64_t size) {
    void* memory = tavoro::base::alignedAlloc(kHostPageSize, static_cast<size_t>(size));
    std::memset(memory, 0, static_cast<size_t>(size));
    return memory;
}

void freeHostPages(void* memory) { tavoro::base::alignedFree(memory); }

void* loadHostPages(tavoro::base::CheckedStreamReader& in, uint64_t size, uint64_t capacity) {
    std::vector<std::unique_ptr<char[]>> pieces;
    for (uint64_t done = 0; done < size; done += tavoro::base::kStreamLoadChunk) {
        const size_t piece =
            static_cast<size_t>(std::min<uint64_t>(size - done, tavoro::base::kStreamLoadChunk));
        pieces.push_back(std::make_unique<char[]>(piece));
        if (!in.bytes(pieces.back().get(), piece)) return nullptr;
    }
    char* memory = static_cast<char*>(
        tavoro::base::alignedAlloc(kHostPageSize, static_cast<size_t>(capacity)));
    uint64_t done = 0;
    for (const auto& piece : pieces) {
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(size - done, tavoro::base::kStreamLoadChunk));
        std::memcpy(memory + done, piece.get(), length);
        done += length;
    }
    std::memset(memory + size, 0, static_cast<size_t>(capacity - size));
    return memory;
}

}  // namespace tavoro::emulation
