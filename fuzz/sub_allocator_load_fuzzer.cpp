// SubAllocator::load over a saved form made of the input, for a region whose size and page size
// the first bytes choose; then allocations and frees. A load either fails and leaves one free
// piece, or gives records that tile the region; every later allocation lies inside the region,
// on a page, apart from every other live one, and the records keep tiling the region.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <vector>

#include "base/MemStream.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/SubAllocatorCheck.h"
#include "host-common/SubAllocator.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sub_allocator_load_fuzzer: %s\n", what);
    std::abort();
}

constexpr const char* kWho = "sub_allocator_load_fuzzer";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint64_t page = uint64_t(1) << (data[0] % 13);  // 1 to 4096 bytes
    const uint64_t regionSize = page * (1 + data[1] % 64);
    std::vector<char> region(regionSize);
    tavoro::base::SubAllocator allocator(region.data(), regionSize, page);
    tavoro::base::MemStream saved = nimbrel::fuzz::memStreamOf(data + 2, size - 2);
    const bool loaded = allocator.load(&saved);
    const auto facts = nimbrel::fuzz::checkSubAllocatorTiles(allocator, kWho);
    if (!loaded && (facts.records != 1 || facts.allocated != 0)) {
        fail("a failed load left more than one free piece");
    }

    // What the loaded records say is taken stays taken; the rest of the input allocates and
    // frees, and the model of live pieces must never overlap.
    std::map<uint64_t, uint64_t> live;  // offset -> rounded size
    FuzzedDataProvider in(data + 2, size - 2);
    while (in.remaining_bytes() > 0) {
        if (in.ConsumeBool() || live.empty()) {
            const size_t want = in.ConsumeIntegralInRange<size_t>(0, regionSize + page);
            const bool atOffset = in.ConsumeBool();
            const uint64_t offset = page * in.ConsumeIntegralInRange<uint64_t>(0, regionSize / page);
            void* piece = atOffset ? allocator.allocAtOffset(want, offset) : allocator.alloc(want);
            if (!piece) continue;
            const uint64_t at = allocator.offsetOf(piece);
            const uint64_t rounded = (want + page - 1) / page * page;
            if (want == 0 || at % page != 0 || at > regionSize || rounded > regionSize - at) {
                fail("an allocation lies off a page or outside the region");
            }
            if (atOffset && at != offset) fail("allocAtOffset gave another offset");
            auto next = live.lower_bound(at);
            if ((next != live.end() && next->first < at + rounded) ||
                (next != live.begin() && std::prev(next)->first + std::prev(next)->second > at)) {
                fail("two live allocations overlap");
            }
            live[at] = rounded;
        } else {
            auto it = live.begin();
            std::advance(it, in.ConsumeIntegralInRange<size_t>(0, live.size() - 1));
            if (!allocator.free(region.data() + it->first)) fail("a live allocation did not free");
            live.erase(it);
        }
        nimbrel::fuzz::checkSubAllocatorTiles(allocator, kWho);
    }
    return 0;
}
