#pragma once

// Checks a sub-allocator through its saved form: its records tile its region from offset 0 to
// its size, in order, each at least one byte, and its allocation count is the number of
// allocated records. Reads nothing but what save writes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/MemStream.h"
#include "host-common/SubAllocator.h"

namespace nimbrel::fuzz {

struct SubAllocatorFacts {
    uint32_t records = 0;
    uint32_t allocated = 0;
    uint64_t totalSize = 0;
};

inline SubAllocatorFacts checkSubAllocatorTiles(const tavoro::base::SubAllocator& allocator,
                                                const char* who) {
    auto fail = [who](const char* what) {
        std::fprintf(stderr, "%s: %s\n", who, what);
        std::abort();
    };
    tavoro::base::MemStream saved;
    allocator.save(&saved);
    SubAllocatorFacts facts;
    facts.records = saved.readBe32();
    saved.readBe32();  // capacity
    saved.readBe64();  // reset size
    uint64_t expected = 0;
    for (uint32_t i = 0; i < facts.records; ++i) {
        const uint64_t offset = saved.readBe64();
        const uint64_t field = saved.readBe64();
        const uint64_t bytes = field & ~(uint64_t(1) << 63);
        if (offset != expected) fail("sub-allocator records leave a gap or overlap");
        if (bytes == 0 && allocator.totalSize() != 0) fail("an empty sub-allocator record");
        if ((field >> 63) == 0) ++facts.allocated;
        expected += bytes;
    }
    saved.readBe64();  // page size
    facts.totalSize = saved.readBe64();
    const uint32_t allocations = saved.readBe32();
    if (expected != allocator.totalSize() || facts.totalSize != allocator.totalSize()) {
        fail("sub-allocator records do not end at the region's end");
    }
    if (allocations != facts.allocated) fail("allocation count differs from allocated records");
    return facts;
}

}  // namespace nimbrel::fuzz
