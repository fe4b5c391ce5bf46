/*
 * Collects what a decoder sends back: a reservation hands out `storage`, and a commit appends its
 * first bytes to `written`. DMA lookups search `regions`, which the test fills with host memory it
 * keeps alive. Commits, lookups and releases are also noted in `events`, in order, while
 * `keepEvents` is set. The reading side supplies no data.
 */
#pragma once

// An IOStream that keeps every committed reply byte, for decoder tests, fuzz targets and
// benchmarks. Reservations can be made to fail; guest memory for DMA is a list of regions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream-servers/IOStream.h"

namespace nimbrel::testing {

class MemoryIOStream : public IOStream {
public:
    struct Region {
        uint64_t address;
        unsigned char* host;
        uint64_t size;
    };

    explicit MemoryIOStream(size_t bufferSize = 16384) : IOStream(bufferSize) {}

    void* reserveBuffer(size_t size) override {
        if (failReservations) return nullptr;
        // Grows but never shrinks. Each reservation starts at the same first byte, so one made
        // before the commit overwrites the last, and growth can invalidate the earlier pointer.
        if (storage.size() < size) storage.resize(size);
        return storage.data();
    }
    int commitBuffer(size_t size) override {
        // `size` must not exceed what was reserved, as the copy runs that far into `storage`.
        if (keepReplies) written.insert(written.end(), storage.begin(), storage.begin() + size);
        if (keepEvents) events.push_back("commit");
        return static_cast<int>(size);
    }
    const unsigned char* readFully(void*, size_t) override { return nullptr; }
    void* mapDmaForReading(uint64_t address) override {
        uint64_t size = 0;
        return mapDmaRegionForReading(address, &size);
    }
    void* mapDmaRegionForReading(uint64_t address, uint64_t* size) override {
        if (keepEvents) events.push_back("map");
        for (const Region& r : regions) {
            // Subtracting instead of adding address and size avoids overflow near the top of the
            // range. For a region at 0x1000 of size 0x100, address 0x1040 gives `host` + 0x40 with
            // 0xC0 bytes left, and 0x1100 is already outside.
            if (address >= r.address && address - r.address < r.size) {
                *size = r.size - (address - r.address);
                return r.host + (address - r.address);
            }
        }
        *size = 0;
        return nullptr;
    }
    void releaseDma(uint64_t) override {
        if (keepEvents) events.push_back("release");
    }
    const unsigned char* readRaw(void*, size_t* length) override {
        *length = 0;
        return nullptr;
    }
    void saveState(tavoro::base::Stream*) override {}
    unsigned char* loadState(tavoro::base::Stream*) override { return nullptr; }
    size_t writeStorageSize() const override { return storage.size(); }

    std::vector<unsigned char> storage;
    std::vector<unsigned char> written;
    std::vector<std::string> events;
    std::vector<Region> regions;
    bool failReservations = false;
    bool keepReplies = true;
    bool keepEvents = true;
};

}  // namespace nimbrel::testing
